/*
 * Checks the quantized matrix products at three levels: raw integer group sums from the kernel
 * tables, fused 4-bit forms, and whole matvec and matmul calls. Expected values come from slow
 * bit-by-bit loops, from a double-precision reference within a tolerance, or from the portable
 * path, whose bits the fast paths must reproduce exactly. The product tests follow one order:
 * select a kernel path for the scope, quantize the activations into a record held by the model,
 * then run products that read that record using the group count the quantizer returned. A later
 * quantize call of the same kind replaces the record, so it has to be made again after a path
 * change or another product's setup.
 */
#include "engine/compute/matvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/compute/matvec_kernels.h"
#include "engine/compute/quantize.h"
#include "engine/format/speech_model.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/qelt_writer.h"
#include "tests/support/quant_fixture.h"

namespace velmor {
namespace {

using testing::available_kernel_paths;
using testing::KernelPath;
using testing::make_quant_model;
using testing::make_quant_tensor;
using testing::random_floats;
using testing::reference_quantize;
using testing::ScopedKernelPath;

// Seeded, so a failing case repeats on the next run. The default range leaves out -128, matching
// the activation codes the quantizer makes. The distribution works on int because the standard
// does not allow int8_t as its type.
std::vector<int8_t> random_codes(size_t n, uint32_t seed, int lo = -127, int hi = 127) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int8_t> v(n);
  for (int8_t &c : v) c = static_cast<int8_t>(d(rng));
  return v;
}

// Natural-order activation groups laid out for a class.
std::vector<int8_t> lay_out(const std::vector<int8_t> &natural, int32_t B, int32_t cpb) {
  // Only whole groups of B are moved; a tail shorter than B would stay zero. Callers pass
  // multiples of 128, and activation_position gives the slot inside the group for natural element
  // j.
  std::vector<int8_t> out(natural.size());
  for (size_t g = 0; g < natural.size() / B; ++g)
    for (int32_t j = 0; j < B; ++j)
      out[g * B + activation_position(j, B, cpb)] = natural[g * B + j];
  return out;
}

// Weight widths used by the table test and by both parameterised suites, so a width added here
// reaches all of them, including the kernel choice by width below.
const int32_t kWidths[] = {1, 2, 3, 4, 5};

// ---- Integer group sums of every kernel table against the bit-level reference ----

TEST(QuantKernelTables, GroupSumsEqualReferenceOnEveryPath) {
  auto model = make_quant_model(1);
  for (const KernelPath &path : available_kernel_paths()) {
    const QuantKernels &k = kernels_for_isa(path.isa);
    // Guards against a lookup that answers with another path's table; the comparisons below would
    // then pass or fail under the wrong name.
    ASSERT_EQ(k.isa, path.isa);
    for (int32_t w : kWidths)
      // 4-bit twice: with a -128 level, so the sign trick's edge is exercised, and with
      // levels within [-127, 127] like every bound checkpoint's, which lets the fast
      // sets take the sign from the activations instead.
      for (int32_t variant = 0; variant < (w == 4 ? 2 : 1); ++variant) {
        // An odd number of groups, so a kernel that works on groups in pairs also has to finish a
        // single one.
        const int32_t G = 5;
        int8_t table[16];
        // Starts from the model's own levels for this width. Only width 4 then has its two end
        // levels overwritten.
        kernel_level_table(*model, w, table);
        if (w == 4) {
          table[0] = variant == 0 ? -128 : -127;
          table[15] = 127;
        }
        auto t = make_quant_tensor(4, G * 128, w, 300 + w);
        const std::vector<int8_t> natural = random_codes(G * 128, 11 * w);
        const std::vector<int8_t> act = lay_out(natural, 128, activation_cpb(w));
        // The codes of a row are G packed groups with nothing between them, so row r, group g
        // starts at r * row_bytes + g * gb.
        const int64_t row_bytes = G * group_code_bytes(w, 128);
        const int64_t gb = group_code_bytes(w, 128);
        std::vector<int32_t> expect(4 * G);
        for (int32_t r = 0; r < 4; ++r)
          for (int32_t g = 0; g < G; ++g) {
            // Sums in natural order, straight from the packed bits, while the kernel gets the
            // laid-out copy; a wrong lane order therefore shows up as a wrong sum. The largest
            // magnitude is 128 * 128 * 127 = 2080768, far inside int32.
            int32_t s = 0;
            for (int32_t j = 0; j < 128; ++j) {
              const uint32_t code =
                  testing::reference_code(t->view.data + r * row_bytes + g * gb, j, w);
              s += table[code] * natural[g * 128 + j];
            }
            expect[r * G + g] = s;
          }
        // Widths 2 and 5 both fall through to the q2 kernel; the level table passed to it is what
        // tells them apart.
        GroupSumsRow row = w == 1 ? k.q1_row : w == 3 ? k.q3_row : w == 4 ? k.q4_row : k.q2_row;
        for (int32_t r = 0; r < 4; ++r) {
          std::vector<int32_t> sums(G);
          row(t->view.data + r * row_bytes, act.data(), nullptr, table, G, 128, sums.data());
          for (int32_t g = 0; g < G; ++g)
            ASSERT_EQ(sums[g], expect[r * G + g]) << path.name << " w " << w << " r " << r;
        }
        // Width 3 is given no four-row form here, and a table may leave its pointer null, so the
        // check below skips it in both cases.
        GroupSumsX4 x4 = w == 1 ? k.q1_x4 : w == 3 ? nullptr : w == 4 ? k.q4_x4 : k.q2_x4;
        if (x4 != nullptr) {
          // The four-row form interleaves rows within each group, unlike expect, which is row by
          // row. With G = 5, row 3 of group 2 is sums[4 * 2 + 3] = sums[11] but expect[3 * 5 + 2]
          // = expect[17].
          std::vector<int32_t> sums(4 * G);
          x4(t->view.data, row_bytes, act.data(), nullptr, table, G, 128, sums.data());
          for (int32_t r = 0; r < 4; ++r)
            for (int32_t g = 0; g < G; ++g)
              ASSERT_EQ(sums[4 * g + r], expect[r * G + g])
                  << path.name << " x4 w " << w << " variant " << variant;
        }
      }
  }
}

TEST(QuantKernelTables, TileSumsAndPlainInt8AreExactForAnyBytes) {
  for (const KernelPath &path : available_kernel_paths()) {
    const QuantKernels &k = kernels_for_isa(path.isa);
    // Tiles of levels (any int8) against codes in [-127, 127].
    const std::vector<int8_t> tiles = random_codes(4 * 128, 5, -128, 127);
    const std::vector<int8_t> act = random_codes(128, 6);
    int32_t out[4];
    k.q4_tile_sums(tiles.data(), act.data(), 128, out);
    for (int32_t i = 0; i < 4; ++i) {
      // A tile interleaves four rows in runs of four levels, so each 16-byte step t meets four
      // activation codes. For t = 2, row 1, e = 3 the level at 32 + 4 + 3 = 39 multiplies code 4 *
      // 2 + 3 = 11.
      int32_t s = 0;
      for (int32_t t = 0; t < 32; ++t)
        for (int32_t e = 0; e < 4; ++e) s += tiles[16 * t + 4 * i + e] * act[4 * t + e];
      EXPECT_EQ(out[i], s) << path.name;
    }
    // Lengths sit on and to each side of 16 and 32 to reach vector tails, and 0 must give a sum of
    // 0. Vectors hold n + 1 elements, so even the empty case passes a real pointer, and a read of
    // the extra element changes the sum unless its product is zero.
    for (int64_t n : {0, 1, 15, 16, 17, 31, 32, 33, 64, 100, 1000}) {
      // Both operands span the full int8 range, -128 included.
      std::vector<int8_t> x = random_codes(n + 1, 7 + n, -128, 127);
      std::vector<std::vector<int8_t>> r;
      for (int i = 0; i < 4; ++i) r.push_back(random_codes(n + 1, 20 + i + n, -128, 127));
      // Forces -128 * -128 = 16384 into the first product of rows 0 and 1. The magnitude of -128
      // does not fit in int8, so a kernel that takes absolute values or moves signs must handle
      // it. For n = 1 this product is the whole expected sum.
      if (n > 0) x[0] = r[0][0] = r[1][0] = -128;
      const auto ref = [&](const std::vector<int8_t> &a, const std::vector<int8_t> &b) {
        // Accumulates in 64 bits and narrows at the end. At n = 1000 the magnitude is at most 1000
        // * 16384 = 16384000, so the narrowing loses nothing.
        int64_t s = 0;
        for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
        return static_cast<int32_t>(s);
      };
      EXPECT_EQ(k.dot_i8(x.data(), r[0].data(), n), ref(x, r[0])) << path.name << " n " << n;
      int32_t x4[4];
      k.dot_i8_x4(x.data(), r[0].data(), r[1].data(), r[2].data(), r[3].data(), n, x4);
      const int8_t *w4[4] = {r[0].data(), r[1].data(), r[2].data(), r[3].data()};
      int32_t aligned[4];
      k.dot_i8_x4_aligned(x.data(), w4, n, aligned);
      // The left operands mix x with three of the weight rows in reverse order, so a tile result
      // with its rows swapped or transposed does not match by accident.
      const int8_t *a4[4] = {x.data(), r[3].data(), r[2].data(), r[1].data()};
      int32_t tile[4][4];
      k.dot_i8_tile4x4(a4, w4, n, tile);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x4[i], ref(x, r[i])) << path.name << " n " << n;
        EXPECT_EQ(aligned[i], ref(x, r[i])) << path.name << " n " << n;
        // Must list the same vectors in the same order as a4. For example tile[1][3] is the
        // product of r[3] with itself.
        const std::vector<int8_t> *rows[4] = {&x, &r[3], &r[2], &r[1]};
        for (int b = 0; b < 4; ++b) EXPECT_EQ(tile[i][b], ref(*rows[i], r[b])) << path.name;
      }
    }
  }
}

// The fused batched 4-bit forms give the bits of the reference's sums then its combine,
// with and without a -128 level (which turns the activation-side sign trick off), for
// every count of activation rows a pass takes and for two weight rows at a time.
TEST(QuantKernelTables, FusedFourBitRowsEqualSumsThenCombine) {
  auto model = make_quant_model(1);
  const QuantKernels &ref = portable_kernels();
  // Index 2 selects the 4-bit codebook, and the same scale goes to the reference combine and to
  // the fused kernels; a different value on either side would break the bit comparison.
  const float L = model->codebook_scale[2];
  for (const KernelPath &path : available_kernel_paths()) {
    const QuantKernels &k = kernels_for_isa(path.isa);
    // A path without the fused forms has nothing to compare here.
    if (k.q4_row_acts == nullptr) continue;
    for (int32_t G : {1, 5})
      for (int variant = 0; variant < 2; ++variant) {
        const std::string what = std::string(path.name) + " G " + std::to_string(G) +
                                 (variant == 0 ? " with -128" : " within 127");
        int8_t table[16];
        kernel_level_table(*model, 4, table);
        table[0] = variant == 0 ? -128 : -127;
        table[15] = 127;
        auto t = make_quant_tensor(4, G * 128, 4, 700 + G);
        const int64_t row_bytes = G * group_code_bytes(4, 128);
        // The weight scales follow the codes of all four rows, two bytes per group, so the scales
        // of row r begin r * G * 2 bytes further on.
        const uint8_t *wscales = t->view.data + 4 * row_bytes;
        std::vector<std::vector<int8_t>> natural, laid;
        std::vector<std::vector<float>> ascales;
        for (int32_t i = 0; i < kQ4ActRows; ++i) {
          natural.push_back(random_codes(size_t(G) * 128, 40 * G + i));
          // The reference q4_row wants its activations in the 2-codes-per-byte layout, while
          // q4_lay_act_row below reads the natural order; both copies are therefore kept.
          laid.push_back(lay_out(natural.back(), 128, 2));
          ascales.push_back(random_floats(G, 50 * G + i, 0.1f));
        }
        // Reference: row r against activation row i.
        const auto expected = [&](int32_t r, int32_t i) {
          std::vector<int32_t> sums(G);
          ref.q4_row(t->view.data + r * row_bytes, laid[i].data(), nullptr, table, G, 128,
                     sums.data());
          // Combining starts from 0.0f and must use the same order of float operations as the
          // fused kernels, because the results are compared for equality and not within a
          // tolerance.
          return ref.combine(0.0f, sums.data(), wscales + r * G * 2, ascales[i].data(), L, G);
        };
        // The pass layout, built here from its description, and the kernel's own.
        const int64_t steps = G * 2;
        // A step covers 64 natural codes, so a group of 128 takes two. Within a step each
        // activation row owns 128 bytes: 32 even elements, 32 odd ones, then the magnitudes of
        // both. Element 70 of row 3 has s = 1 and e = 3, so it lands 384 + 3 bytes into step 1,
        // with its magnitude 64 bytes later.
        std::vector<int8_t> pass(size_t(steps) * kQ4ActStepBytes, 0), laid_by_kernel = pass;
        std::vector<float> scales(size_t(G) * kQ4ActRows);
        for (int32_t i = 0; i < kQ4ActRows; ++i) {
          for (int64_t s = 0; s < steps; ++s)
            for (int32_t e = 0; e < 32; ++e) {
              int8_t *slot = pass.data() + s * kQ4ActStepBytes + 128 * i;
              const int8_t even = natural[i][64 * s + 2 * e], odd = natural[i][64 * s + 2 * e + 1];
              slot[e] = even;
              slot[32 + e] = odd;
              // The magnitude fits in int8 because random_codes was called with its default lower
              // end of -127.
              slot[64 + e] = static_cast<int8_t>(std::abs(even));
              slot[96 + e] = static_cast<int8_t>(std::abs(odd));
            }
          // Lays one activation row at a time: the pointer is moved to that row's 128 bytes in
          // step 0, and the kernel itself strides over the other rows' bytes to reach later steps.
          k.q4_lay_act_row(natural[i].data(), G, 128, laid_by_kernel.data() + 128 * i);
          // Scales are grouped by activation group first, so the scales of all rows for one group
          // lie next to each other.
          for (int32_t g = 0; g < G; ++g) scales[g * kQ4ActRows + i] = ascales[i][g];
        }
        // Compares the whole buffer, so a kernel that writes into a neighbouring row's slots is
        // caught as well. The products below then read the copy built by hand.
        ASSERT_EQ(laid_by_kernel, pass) << what;
        const Q4ActRows rows{pass.data(), scales.data(), kQ4ActRows};
        for (int32_t count = 1; count <= kQ4ActRows; ++count)
          for (int32_t r = 0; r < 4; ++r) {
            // Left unset on purpose of the count: only the first count results are defined and
            // compared.
            float out[kQ4ActRows];
            k.q4_row_acts(t->view.data + r * row_bytes, wscales + r * G * 2, rows, count, table, L,
                          G, 128, out);
            for (int32_t i = 0; i < count; ++i)
              ASSERT_EQ(out[i], expected(r, i)) << what << " count " << count << " row " << r;
          }
        // Two weight rows against either half of the pass.
        for (int32_t h = 0; h < 2; ++h)
          for (int32_t r = 0; r < 4; r += 2) {
            // A half is four activation rows, so the second starts 4 * 128 = 512 bytes into the
            // step and 4 scales into the group. The stride stays kQ4ActRows because the groups'
            // scales are still a whole pass apart.
            const Q4ActRows four{pass.data() + 512 * h, scales.data() + 4 * h, kQ4ActRows};
            float out[8];
            // Receives the byte strides to the second weight row's codes and scales. Results come
            // out by weight row and then activation row: out[4 * 1 + 2] is row r + 1 against the
            // third activation row of this half.
            k.q4_rows2_acts4(t->view.data + r * row_bytes, row_bytes, wscales + r * G * 2, G * 2,
                             four, table, L, G, 128, out);
            for (int32_t i = 0; i < 2; ++i)
              for (int32_t a = 0; a < 4; ++a)
                ASSERT_EQ(out[4 * i + a], expected(r + i, 4 * h + a))
                    << what << " pair of rows " << r << " half " << h;
          }
      }
  }
}

// ---- Products against the scalar reference, on every path ----

struct ProductCase {
  uint32_t rows;
  uint32_t cols;
};

// Row counts lie around 4 and 64 to leave remainders for kernels and splits that work in such
// blocks. Columns of 32 fill part of one group, 200 pads the second group with 56 zeros, and 512
// is exactly four groups.
std::vector<ProductCase> product_cases() {
  std::vector<ProductCase> cases;
  for (uint32_t rows : {1u, 3u, 4u, 6u, 63u, 64u, 65u, 100u})
    for (uint32_t cols : {32u, 200u, 512u}) cases.push_back({rows, cols});
  return cases;
}

// The tolerance scales with the bound the reference gives for that row, and the 1e-30 keeps it
// above zero when the bound is zero. A failed ASSERT_NEAR leaves only this helper; the calling
// test carries on.
void expect_near_reference(const std::vector<float> &y, const std::vector<double> &ref,
                           const std::vector<double> &bound, const std::string &what) {
  for (size_t r = 0; r < ref.size(); ++r)
    ASSERT_NEAR(y[r], ref[r], 2e-6 * bound[r] + 1e-30) << what << " row " << r;
}

// The parameter is the weight width. These tests build their model with 4 where the others use 1,
// the value that keeps all the work on the calling thread.
class ThreadedQuantProducts : public ::testing::TestWithParam<int32_t> {};

// matvec_quantized: every path matches the reference, and the fast paths give the
// portable path's bits (same integer sums, same accumulation).
TEST_P(ThreadedQuantProducts, MatvecMatchesReferenceOnEveryPath) {
  const int32_t w = GetParam();
  auto model = make_quant_model(4);
  for (const ProductCase &c : product_cases()) {
    // Width 4 is stored as 0 here, which must be read as four bits, while the quantizer is still
    // told 4. The batched test below stores it as a plain 4.
    auto t = make_quant_tensor(c.rows, c.cols, w == 4 ? 0 : w, c.rows * 7 + c.cols);
    const std::vector<float> x = random_floats(c.cols, c.rows + c.cols, 2.0f);
    std::vector<double> ref, bound;
    testing::reference_product(*model, t->view, reference_quantize(x.data(), c.cols, 128), ref,
                               bound);
    // Filled by the path that is not fast, which therefore has to come first in
    // available_kernel_paths; a fast path ahead of it would be compared with an empty vector.
    std::vector<float> portable;
    for (const KernelPath &path : available_kernel_paths()) {
      ScopedKernelPath scope(path);
      // Quantizes again inside the scope, so the path's own quantizer is under test too and feeds
      // its own product. G is ceil(cols / 128), for example 2 for 200 columns.
      const int32_t G = quantize_activation_row(compute_context(*model), x.data(), c.cols, w);
      // Prefilled with -1 so that a row the product fails to write stands out against the
      // reference.
      std::vector<float> y(c.rows, -1.0f);
      matvec_quantized(compute_context(*model), t->view, y.data(), G, 0);
      const std::string what =
          std::string(path.name) + " " + std::to_string(c.rows) + "x" + std::to_string(c.cols);
      expect_near_reference(y, ref, bound, what);
      if (!path.fast)
        portable = y;
      else
        ASSERT_EQ(y, portable) << what;
    }
  }
}

TEST_P(ThreadedQuantProducts, BatchedMatchReferenceOnEveryPath) {
  const int32_t w = GetParam();
  auto model = make_quant_model(4);
  for (const ProductCase &c : product_cases()) {
    auto t = make_quant_tensor(c.rows, c.cols, w, c.rows * 13 + c.cols);
    // Up to 16 activation rows the fast path runs row by row; 21 takes the unpacking
    // and tile kernels (with a 4-row remainder of 1).
    // The 4-bit passes take eight rows at a time: 8 and 9 fill one and start another.
    for (int32_t K : {1, 3, 5, 8, 9, 21}) {
      const std::vector<float> x = random_floats(size_t(K) * c.cols, K * 31 + c.cols, 2.0f);
      std::vector<std::vector<double>> ref(K), bound(K);
      for (int32_t k = 0; k < K; ++k)
        testing::reference_product(*model, t->view,
                                   reference_quantize(x.data() + size_t(k) * c.cols, c.cols, 128),
                                   ref[k], bound[k]);
      std::vector<float> portable;
      for (const KernelPath &path : available_kernel_paths()) {
        ScopedKernelPath scope(path);
        // One batched record serves both products below, so neither may change it.
        const int32_t G = quantize_activation_rows(compute_context(*model), x.data(), c.cols, K);
        // Both entry points run for all widths, not just 4, and must agree with each other bit for
        // bit as well as with the other paths.
        for (int q4 = 0; q4 < 2; ++q4) {
          std::vector<float> y(size_t(K) * c.rows, -1.0f);
          if (q4)
            matmul_q4_batched(compute_context(*model), t->view, y.data(), K, G);
          else
            matmul_quantized_batched(compute_context(*model), t->view, y.data(), K, G);
          const std::string what = std::string(path.name) + (q4 ? " q4 " : " i8 ") +
                                   std::to_string(c.rows) + "x" + std::to_string(c.cols) + " K " +
                                   std::to_string(K);
          for (int32_t k = 0; k < K; ++k)
            expect_near_reference(std::vector<float>(y.begin() + size_t(k) * c.rows,
                                                     y.begin() + size_t(k + 1) * c.rows),
                                  ref[k], bound[k], what);
          // The first result, from the i8 entry point on the first path, becomes the standard; the
          // q4 result of that same path is already compared with it.
          if (portable.empty())
            portable = y;
          else
            ASSERT_EQ(y, portable) << what;
        }
      }
    }
  }
}

// The product of one matrix over the batched record of x, on the portable path: the
// tile kernels, which never share code with the fused products of several matrices.
std::vector<float> portable_product(EngineModel &model, const TensorView &W,
                                    const std::vector<float> &x, int32_t K) {
  const auto paths = available_kernel_paths();
  const auto portable =
      std::find_if(paths.begin(), paths.end(), [](const KernelPath &p) { return !p.fast; });
  EXPECT_NE(portable, paths.end());
  ScopedKernelPath scope(*portable);
  const int32_t cols = int32_t(W.dims[1]);
  const int32_t G = quantize_activation_rows(compute_context(model), x.data(), cols, K);
  // The fill differs from the -1 used by the caller, so an element left unwritten by both products
  // cannot compare equal.
  std::vector<float> y(size_t(K) * W.dims[0], -2.0f);
  if (weight_width(W.bits) == 4)
    matmul_q4_batched(compute_context(model), W, y.data(), K, G);
  else
    matmul_quantized_batched(compute_context(model), W, y.data(), K, G);
  return y;
}

// Several matrices over one batched record in one call: each output is that matrix's
// own product, bit for bit, whether the call takes them together (all 4-bit) or one by
// one (a 2-bit matrix among them), with matrices of uneven block counts. The products
// of the matrices alone come from the portable path, as every path gives the same bits.
TEST(ThreadedBatchedMulti, EveryMatrixGetsItsOwnProductBits) {
  auto model = make_quant_model(4);
  struct Case {
    std::vector<uint32_t> rows;
    std::vector<int32_t> bits;
  };
  // The first case mixes row counts that do not divide evenly and stores one 4-bit matrix as width
  // 0. The last one pairs widths 4 and 2.
  const Case cases[] = {{{64, 17, 100, 3}, {4, 4, 0, 4}}, {{48, 48}, {4, 4}}, {{33, 64}, {4, 2}}};
  for (const Case &c : cases)
    for (int32_t K : {2, 5, 17, 21}) {
      std::vector<std::unique_ptr<testing::QuantTensor>> tensors;
      for (size_t k = 0; k < c.rows.size(); ++k)
        tensors.push_back(make_quant_tensor(c.rows[k], 512, c.bits[k], uint32_t(k * 5 + K)));
      const std::vector<float> x = random_floats(size_t(K) * 512, K + 3, 2.0f);
      std::vector<std::vector<float>> alone;
      for (const auto &t : tensors) alone.push_back(portable_product(*model, t->view, x, K));
      for (const KernelPath &path : available_kernel_paths()) {
        ScopedKernelPath scope(path);
        const std::string what = std::string(path.name) + " K " + std::to_string(K) + " " +
                                 std::to_string(c.rows.size()) + " matrices";
        // Computing the products alone has already replaced the batched record under the portable
        // path, so it is made again here for the path being tested.
        const int32_t G = quantize_activation_rows(compute_context(*model), x.data(), 512, K);
        std::vector<const TensorView *> matrices;
        std::vector<std::vector<float>> together;
        std::vector<float *> outputs;
        for (const auto &t : tensors) {
          matrices.push_back(&t->view);
          together.emplace_back(size_t(K) * t->view.dims[0], -1.0f);
          // The pointer stays valid while together grows: reallocating the outer vector moves the
          // inner ones, and a move keeps their buffers.
          outputs.push_back(together.back().data());
        }
        matmul_batched_multi(compute_context(*model), matrices.data(), outputs.data(),
                             int32_t(matrices.size()), K, G);
        for (size_t k = 0; k < tensors.size(); ++k)
          ASSERT_EQ(together[k], alone[k]) << what << ", matrix " << k;
      }
    }
}

// A -128 level turns the activation-side sign off in the fast 4-bit kernels: the
// products still give the portable path's bits, one row or many.
TEST(QuantProducts, FourBitMinus128LevelKeepsThePortableBits) {
  auto model = make_quant_model(4);
  // Changes the level of code 0 in the 4-bit codebook. Its scale is left alone, which does no harm
  // because the portable and fast paths read the same pair.
  model->codebook_i8[2][0] = -128;
  for (uint32_t rows : {7u, 33u, 100u}) {
    auto t = make_quant_tensor(rows, 640, 4, rows + 9);
    for (int32_t K : {1, 6, 21}) {
      const std::vector<float> x = random_floats(size_t(K) * 640, K + rows, 2.0f);
      // Kept per shape and K, and filled by the portable path, which again must be visited before
      // the fast ones. There is no scalar reference in this test, only equality of bits.
      std::vector<float> portable_row, portable_batch;
      for (const KernelPath &path : available_kernel_paths()) {
        ScopedKernelPath scope(path);
        const std::string what = std::string(path.name) + " " + std::to_string(rows) + " K " +
                                 std::to_string(K);
        const int32_t G1 = quantize_activation_row(compute_context(*model), x.data(), 640, 4);
        std::vector<float> y(rows);
        matvec_quantized(compute_context(*model), t->view, y.data(), G1, 0);
        const int32_t G = quantize_activation_rows(compute_context(*model), x.data(), 640, K);
        std::vector<float> yb(size_t(K) * rows);
        matmul_q4_batched(compute_context(*model), t->view, yb.data(), K, G);
        if (!path.fast) {
          portable_row = y;
          portable_batch = yb;
        } else {
          EXPECT_EQ(y, portable_row) << what;
          EXPECT_EQ(yb, portable_batch) << what;
        }
      }
    }
  }
}

// Names the instances w1 to w5, which keeps a failing width readable in the test name.
INSTANTIATE_TEST_SUITE_P(Widths, ThreadedQuantProducts, ::testing::ValuesIn(kWidths),
                         [](const auto &info) { return "w" + std::to_string(info.param); });

// Every kernel path this processor has, with every weight width.
class QuantProductsOnPath : public ::testing::TestWithParam<std::tuple<KernelPath, int32_t>> {};

// One activation row: the batched products and matvec give the same bits.
TEST_P(QuantProductsOnPath, OneRowBatchedEqualsMatvec) {
  const auto &[path, w] = GetParam();
  ScopedKernelPath scope(path);
  auto model = make_quant_model(1);
  auto t = make_quant_tensor(70, 300, w, 90 + w);
  const std::vector<float> x = random_floats(300, 91);
  std::vector<float> a(70), b(70);
  // The quantizer call sits in the argument list, so it has finished and filled the record before
  // the product starts. The batched call below fills a separate record with the same 300 values.
  matvec_quantized(compute_context(*model), t->view, a.data(),
                   quantize_activation_row(compute_context(*model), x.data(), 300, w), 0);
  matmul_quantized_batched(compute_context(*model), t->view, b.data(), 1,
                           quantize_activation_rows(compute_context(*model), x.data(), 300, 1));
  EXPECT_EQ(a, b) << path.name << " w " << w;
}

// A group of zeros quantizes to codes of 0 with scale 1, so its integer sums are 0 whatever the
// weights are. Running the same product before and after changing only that group's weight scales
// must give identical bits.
TEST_P(QuantProductsOnPath, ZeroActivationGroupContributesNothing) {
  const auto &[path, w] = GetParam();
  ScopedKernelPath scope(path);
  auto model = make_quant_model(1);
  auto t = make_quant_tensor(8, 256, w, 70 + w);
  std::vector<float> x = random_floats(256, 71);
  std::fill(x.begin() + 128, x.end(), 0.0f);
  std::vector<float> before(8), after(8);
  matvec_quantized(compute_context(*model), t->view, before.data(),
                   quantize_activation_row(compute_context(*model), x.data(), 256, w), 0);
  // The largest fp16 scale on every weight group 1: still no contribution.
  const int64_t codes = 8 * 2 * group_code_bytes(w, 128);
  // 65504 is the largest finite half-precision value. Infinity would not do, since infinity times
  // a zero sum is NaN.
  const uint16_t big = testing::float_to_half(65504.0f);
  // Scales are stored by row and then group, two bytes each, after all the codes. For row 3, group
  // 1 the offset is (3 * 2 + 1) * 2 = 14 bytes past them.
  for (int r = 0; r < 8; ++r) std::memcpy(t->bytes.data() + codes + (r * 2 + 1) * 2, &big, 2);
  matvec_quantized(compute_context(*model), t->view, after.data(),
                   quantize_activation_row(compute_context(*model), x.data(), 256, w), 0);
  EXPECT_EQ(before, after) << path.name << " w " << w;
}

// Crafted scales (NaN, infinity, subnormal) stay in their own rows on every path.
TEST_P(QuantProductsOnPath, NonFiniteScalesStayInTheirRows) {
  const auto &[path, w] = GetParam();
  ScopedKernelPath scope(path);
  auto model = make_quant_model(1);
  auto t = make_quant_tensor(8, 256, w, 80 + w);
  const int64_t codes = 8 * 2 * group_code_bytes(w, 128);
  // Half-precision bit patterns: a quiet NaN, positive infinity and the smallest subnormal. They
  // go to row 1 group 1, row 5 group 0 and row 6 group 0.
  const uint16_t nan = 0x7E00, inf = 0x7C00, tiny = 0x0001;
  std::memcpy(t->bytes.data() + codes + (1 * 2 + 1) * 2, &nan, 2);
  std::memcpy(t->bytes.data() + codes + (5 * 2 + 0) * 2, &inf, 2);
  std::memcpy(t->bytes.data() + codes + (6 * 2 + 0) * 2, &tiny, 2);
  const std::vector<float> x = random_floats(256, 81);
  std::vector<float> y(8), yb(8);
  matvec_quantized(compute_context(*model), t->view, y.data(),
                   quantize_activation_row(compute_context(*model), x.data(), 256, w), 0);
  matmul_quantized_batched(compute_context(*model), t->view, yb.data(), 1,
                           quantize_activation_rows(compute_context(*model), x.data(), 256, 1));
  for (int r = 0; r < 8; ++r) {
    if (r == 1) {
      // NaN never compares equal to itself, so this row is tested with isnan and not by comparing
      // the two products.
      EXPECT_TRUE(std::isnan(y[r]) && std::isnan(yb[r])) << path.name;
    } else if (r == 5) {
      // Infinity times the group's sum may be infinite of either sign, or NaN when the sum is 0,
      // so only the lack of a finite value is required.
      EXPECT_FALSE(std::isfinite(y[r])) << path.name;
    } else {
      // Row 6 with its subnormal scale is checked here along with the untouched rows: it has to
      // stay finite and agree between both products.
      EXPECT_TRUE(std::isfinite(y[r])) << path.name << " row " << r;
      EXPECT_EQ(y[r], yb[r]) << path.name << " row " << r;
    }
  }
}

// The last argument of matvec_quantized is a row limit, where 0 means all rows. Six is not a
// multiple of four, so a kernel taking four rows at a time must not spill into rows 6 and 7; the
// 42 fill would show it.
TEST(QuantProducts, LimitComputesOnlyTheFirstRows) {
  auto model = make_quant_model(1);
  auto t = make_quant_tensor(10, 128, 4, 3);
  const std::vector<float> x = random_floats(128, 4);
  std::vector<float> all(10), some(10, 42.0f);
  const int32_t G = quantize_activation_row(compute_context(*model), x.data(), 128, 4);
  matvec_quantized(compute_context(*model), t->view, all.data(), G, 0);
  matvec_quantized(compute_context(*model), t->view, some.data(), G, 6);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(some[r], all[r]);
  for (int r = 6; r < 10; ++r) EXPECT_EQ(some[r], 42.0f);
}

// Shapes and records that do not fit give zeros and never read past the data.
TEST(QuantProducts, UnusableMatricesAndRecordsGiveZeros) {
  auto model = make_quant_model(1);
  const std::vector<float> x = random_floats(256, 4);
  struct Case {
    const char *what;
    void (*spoil)(TensorView &);
  };
  // Each entry alters only the view's description and leaves the bytes as they are. The 512-column
  // case implies four groups, while the record made from 256 values has two.
  const Case cases[] = {
      {"width 6", [](TensorView &v) { v.bits = 6; }},
      {"width -1", [](TensorView &v) { v.bits = -1; }},
      {"short data", [](TensorView &v) { v.byte_size -= 1; }},
      {"kind 1", [](TensorView &v) { v.kind = kTensorFp16; }},
      {"cols of another group count", [](TensorView &v) { v.dims[1] = 512; }},
  };
  for (const Case &c : cases) {
    auto t = make_quant_tensor(5, 256, 4, 8);
    c.spoil(t->view);
    // Prefilled with 7 so that the zeros have to be written by the product and cannot be left
    // over.
    std::vector<float> y(5, 7.0f), yb(10, 7.0f);
    matvec_quantized(compute_context(*model), t->view, y.data(),
                     quantize_activation_row(compute_context(*model), x.data(), 256, 4), 0);
    EXPECT_EQ(y, std::vector<float>(5, 0.0f)) << c.what;
    // This record also has a group count that does not fit: rows of 128 give one group, while the
    // matrix has at least two.
    matmul_quantized_batched(compute_context(*model), t->view, yb.data(), 2,
                             quantize_activation_rows(compute_context(*model), x.data(), 128, 2));
    EXPECT_EQ(yb, std::vector<float>(10, 0.0f)) << c.what;
  }
  // A record made for another row length.
  auto t = make_quant_tensor(5, 256, 4, 8);
  std::vector<float> y(5, 7.0f);
  // 100 values pad to one group, but 256 columns need two, so a sound matrix is still refused
  // because of its record.
  matvec_quantized(compute_context(*model), t->view, y.data(),
                   quantize_activation_row(compute_context(*model), x.data(), 100, 4), 0);
  EXPECT_EQ(y, std::vector<float>(5, 0.0f));
}

// Once their thread scratch has grown, repeated products allocate nothing: the one-row
// product, the few-row path and the unpacking kernels with their 4-row remainder.
TEST(QuantProducts, RepeatedProductsAllocateNothing) {
  if (!testing::allocation_counting_available()) GTEST_SKIP() << "sanitizers keep their allocator";
  auto model = make_quant_model(1);  // every part runs on this thread, where it is counted
  for (const KernelPath &path : available_kernel_paths()) {
    ScopedKernelPath scope(path);
    for (int32_t w : {3, 4}) {
      auto t = make_quant_tensor(65, 300, w, 120 + w);
      for (int32_t K : {5, 21}) {
        const std::vector<float> x = random_floats(size_t(K) * 300, 121 + K);
        // The single-row and batched records live in separate buffers of the model, so both can be
        // prepared once and stay valid through all the rounds below. Quantizing is thereby kept
        // out of the count.
        const int32_t G1 = quantize_activation_row(compute_context(*model), x.data(), 300, w);
        const int32_t G = quantize_activation_rows(compute_context(*model), x.data(), 300, K);
        std::vector<float> y(size_t(K) * 65);
        const auto products = [&] {
          matvec_quantized(compute_context(*model), t->view, y.data(), G1, 0);
          matmul_quantized_batched(compute_context(*model), t->view, y.data(), K, G);
          matmul_q4_batched(compute_context(*model), t->view, y.data(), K, G);
        };
        // The uncounted first round lets the scratch grow for this path, width and K. The count is
        // read only afterwards, so any growth in the next three rounds fails the test.
        products();
        const int64_t before = testing::thread_allocations();
        for (int i = 0; i < 3; ++i) products();
        EXPECT_EQ(testing::thread_allocations(), before) << path.name << " w " << w << " K " << K;
      }
    }
  }
}

// The exported one-row and 4-row entries agree with the product they serve.
TEST_P(QuantProductsOnPath, RowEntriesAgreeWithMatvec) {
  const auto &[path, w] = GetParam();
  ScopedKernelPath scope(path);
  auto model = make_quant_model(1);
  auto t = make_quant_tensor(8, 384, w, 55 + w);
  const std::vector<float> x = random_floats(384, 56);
  const int32_t G = quantize_activation_row(compute_context(*model), x.data(), 384, w);
  std::vector<float> y(8);
  matvec_quantized(compute_context(*model), t->view, y.data(), G, 0);
  const int64_t row_bytes = G * group_code_bytes(w, 128);
  const uint8_t *scales = t->view.data + 8 * row_bytes;
  float four[4];
  // Both pointers are moved to row 4 by the caller: the codes by 4 * row_bytes and the scales by 4
  // * 3 * 2 = 24 bytes, as 384 columns make G = 3.
  dot_quantized_x4(compute_context(*model), t->view.data + 4 * row_bytes, scales + 4 * G * 2, G,
                   128, w, row_bytes, four);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four[i], y[4 + i]) << path.name << " w " << w;
  // Here the two pointers follow different rules: the codes already point at row 6, while scales
  // is the start of the matrix's scales and the row index 6 is passed beside it. Moving both would
  // apply the row offset twice.
  EXPECT_EQ(dot_quantized_row(compute_context(*model), t->view.data + 6 * row_bytes, scales, 6, G,
                              128, w),
            y[6]);
  if (w == 4) {
    // The arguments borrow the model's single-row record, so they are valid only until the next
    // quantize_activation_row. Codes and scales both point at row 2 already, the scales 2 * 3 * 2
    // = 12 bytes in.
    Q4RowArgs args;
    args.codes = t->view.data + 2 * row_bytes;
    args.act_codes = model->act_codes.data();
    args.act_scales = model->act_scales.data();
    args.scales = scales + 2 * G * 2;
    args.G = G;
    args.B = 128;
    args.table = model->codebook_i8[2];
    args.level_scale = model->codebook_scale[2];
    EXPECT_EQ(dot_q4_row(args), y[2]) << path.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PathsAndWidths, QuantProductsOnPath,
                         ::testing::Combine(::testing::ValuesIn(available_kernel_paths()),
                                            ::testing::ValuesIn(kWidths)),
                         [](const auto &info) {
                           // Joins the path's name and the width, as in a name ending in _w3. The
                           // list of paths comes from the processor, so the set of test names
                           // differs between machines.
                           return std::string(std::get<0>(info.param).name) + "_w" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace velmor
