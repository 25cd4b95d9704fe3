/*
 * Tests for the mixer block and the parts it is built from: the two-sided matrix transform, its
 * 32-column kernel, the eight-way gate and SiLU. Random inputs from fixed seeds go to the code
 * under test and to a slow double-precision reference, compared within a tolerance, while two
 * float paths for the same work, such as threaded against general or fast against portable, must
 * agree in every bit. A compute pool is started before it is used. The weights and permutations
 * reach the block as plain pointers into vectors held by the test, so those vectors must outlive
 * the call.
 */
#include "engine/layers/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/layers/silu.h"

namespace velmor {
namespace {

// Draws n values between -scale and scale. The generator comes in by reference and moves on with
// each value, so a test's data depends on its seed and on the order of its draws; adding one early
// changes all that follow.
std::vector<float> random_vector(size_t n, std::mt19937 &rng, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float &x : v) x = dist(rng);
  return v;
}

std::vector<float> identity(int32_t n) {
  std::vector<float> v(static_cast<size_t>(n) * n, 0.0f);
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i) * n + i] = 1.0f;
  return v;
}

// A^T V B in double.
std::vector<double> kron_reference(const std::vector<float> &v, const std::vector<float> &A,
                                   const std::vector<float> &B, int32_t a, int32_t b) {
  // Two passes through tmp: first tmp = A^T V, where A is read as [u * a + i] so that its column i
  // weighs the rows of V, then out = tmp B. Both must start at zero because the terms are added in
  // place.
  std::vector<double> tmp(static_cast<size_t>(a) * b, 0.0), out(tmp.size(), 0.0);
  for (int32_t i = 0; i < a; ++i)
    for (int32_t k = 0; k < b; ++k)
      for (int32_t u = 0; u < a; ++u) tmp[i * b + k] += double{A[u * a + i]} * v[u * b + k];
  for (int32_t i = 0; i < a; ++i)
    for (int32_t j = 0; j < b; ++j)
      for (int32_t k = 0; k < b; ++k) out[i * b + j] += tmp[i * b + k] * B[k * b + j];
  return out;
}

// Stricter than ==, since +0 and -0 differ here and a NaN matches only the same NaN pattern.
// Comparing the sizes first keeps memcmp inside both buffers.
bool same_bits(const std::vector<float> &x, const std::vector<float> &y) {
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

TEST(KronTransform, MatchesDoubleReferenceAndTransposesTheLeftFactor) {
  std::mt19937 rng(1);
  const std::pair<int32_t, int32_t> shapes[] = {{1, 2},   {2, 4},   {4, 4},
                                                {16, 32}, {32, 32}, {32, 64}};
  for (auto [a, b] : shapes) {
    const auto v = random_vector(size_t(a) * b, rng);
    const auto A = random_vector(size_t(a) * a, rng);
    const auto B = random_vector(size_t(b) * b, rng);
    std::vector<float> tmp(v.size()), out(v.size());
    kron_transform(v.data(), A.data(), B.data(), a, b, tmp.data(), out.data());
    const auto ref = kron_reference(v, A, B, a, b);
    // An output sums over a terms and then over b terms, so the allowed error grows with a + b:
    // 3e-4 for 1 x 2 and 9.6e-3 for 32 x 64.
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], ref[i], 1e-4 * (a + b)) << a << "x" << b << " at " << i;
    // Writing over the input gives the same values.
    auto in_place = v;
    kron_transform(in_place.data(), A.data(), B.data(), a, b, tmp.data(), in_place.data());
    EXPECT_TRUE(same_bits(in_place, out));
  }
  // A = [[0, 1], [0, 0]] (row-major) maps V's row 0 to output row 1: A enters transposed.
  const std::vector<float> v = {1, 2, 3, 4}, A = {0, 1, 0, 0}, B = identity(2);
  std::vector<float> tmp(4), out(4);
  kron_transform(v.data(), A.data(), B.data(), 2, 2, tmp.data(), out.data());
  // With V = [[1, 2], [3, 4]], the single nonzero A[0][1] gives output row 1 = 1 * [1, 2]. An
  // untransposed A would give {3, 4, 0, 0} instead.
  EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2}));
}

// One run with the right factor fixed at 32 x 32: a is the size of the left factor, so the buffers
// hold a * 32 floats, and threads is the size of the pool.
struct Kron32Case {
  int32_t a;
  int32_t threads;
};

TEST(MixerThreaded, Kron32KernelEqualsGeneralPathBitForBit) {
  std::mt19937 rng(2);
  const Kron32Case cases[] = {{16, 1}, {16, 2}, {16, 3}, {16, 4},
                              {32, 1}, {32, 2}, {32, 3}, {32, 4}};
  for (const auto &c : cases) {
    ComputePool pool;
    start_compute_pool(pool, c.threads);
    const int32_t m = c.a * 32;
    const auto v = random_vector(m, rng), A = random_vector(size_t(c.a) * c.a, rng),
               B = random_vector(32 * 32, rng);
    std::vector<float> tmp(m), general(m), fast(m);
    kron_transform(v.data(), A.data(), B.data(), c.a, 32, tmp.data(), general.data());
    // The permutations are null, so the transform must work without reading them; d equals m, so
    // nothing is padded.
    MixerDims dims{m, m, c.a, 32, nullptr, nullptr};
    // Repeated on one pool because a fault in thread timing may not show in a single run. Clearing
    // the output each time keeps the previous result from hiding rows that were not written.
    for (int rep = 0; rep < 20; ++rep) {
      std::fill(fast.begin(), fast.end(), 0.0f);
      mixer_transform(pool, dims, v.data(), A.data(), B.data(), tmp.data(), fast.data());
      ASSERT_TRUE(same_bits(fast, general)) << "a=" << c.a << " threads=" << c.threads;
    }
    // In place: the barrier keeps every part from overwriting rows others still read.
    for (int rep = 0; rep < 20; ++rep) {
      // A fresh copy is needed each time, as the call overwrites its own input.
      auto buf = v;
      mixer_transform(pool, dims, buf.data(), A.data(), B.data(), tmp.data(), buf.data());
      ASSERT_TRUE(same_bits(buf, general)) << "in place a=" << c.a << " threads=" << c.threads;
    }
  }
}

TEST(MixerThreaded, Kron32BarrierWaitsOnlyForRunningParts) {
  // Parts the pool cannot run at once (more than its threads) or an uneven split of the
  // units: the call still finishes with the general path's bits.
  std::mt19937 rng(3);
  const int32_t a = 32, m = a * 32;
  const auto v = random_vector(m, rng), A = random_vector(a * a, rng), B = random_vector(1024, rng);
  std::vector<float> tmp(m), general(m);
  kron_transform(v.data(), A.data(), B.data(), a, 32, tmp.data(), general.data());
  for (int32_t threads : {1, 2, 4}) {
    // The 16 units cover 32 rows, two rows each. Three parts cannot share them evenly (6, 5 and 5,
    // say), while 16 parts get one unit each. With one thread and several parts, a part that
    // waited for one not yet started would never return.
    for (int32_t parts : {1, 3, 4, 7, 16}) {
      ComputePool pool;
      start_compute_pool(pool, threads);
      std::vector<float> out(m);
      // The parts share this context and the tmp buffer behind it, so everything it points to must
      // stay alive until the call returns.
      Kron32Context context;
      context.v = v.data();
      context.A = A.data();
      context.a = a;
      context.tmp = tmp.data();
      context.B = B.data();
      context.out = out.data();
      context.units = a / 2;
      parallel_kron_transform_32(pool, parts, context);
      EXPECT_TRUE(same_bits(out, general)) << threads << " threads, " << parts << " parts";
    }
  }
}

TEST(MatmulRows32, RowRangesAndEmptySums) {
  std::mt19937 rng(4);
  const auto X = random_vector(8 * 32, rng), A = random_vector(8 * 8, rng);
  std::vector<float> all(8 * 32), pieces(8 * 32, 5.0f);
  // The fourth argument is the number of terms in a sum, the fifth the row to stop before and the
  // last the first row. Output is addressed from row 0 in each call, so a range starting at row 3
  // still gets the unshifted pointer.
  matmul_rows_32(X.data(), A.data(), 8, 8, 8, all.data(), 0);
  matmul_rows_32(X.data(), A.data(), 8, 8, 3, pieces.data(), 0);  // one pair and a single
  matmul_rows_32(X.data(), A.data(), 8, 8, 8, pieces.data(), 3);
  EXPECT_TRUE(same_bits(all, pieces));
  matmul_rows_32(X.data(), A.data(), 8, 0, 8, pieces.data(), 2);  // no terms: zero rows
  // Rows 2 to 7 must become zero instead of keeping their earlier sums, and rows 0 and 1, outside
  // the range, must stay as they were.
  for (size_t i = 2 * 32; i < pieces.size(); ++i) ASSERT_EQ(pieces[i], 0.0f);
  for (size_t i = 0; i < 2 * 32; ++i) ASSERT_EQ(pieces[i], all[i]);
}

TEST(RouteMixerGate, EqualLogitsAndZeroBasis) {
  std::mt19937 rng(5);
  const int32_t d = 24, m = 32;
  const auto x = random_vector(d, rng);
  const std::vector<float> zero_w(d * 8, 0.0f);
  const auto basis = random_vector(8 * m, rng);
  std::vector<float> gate(m);
  // Zero weights make all eight logits equal whatever x holds, so each way gets a softmax share of
  // 1/8 = 0.125.
  route_mixer_gate(x.data(), d, zero_w.data(), basis.data(), gate.data(), m);
  for (int32_t j = 0; j < m; ++j) {
    float expect = 1.0f;
    // Exact equality needs the same rounding steps: start at 1 and do one fused multiply-add per
    // way, k from 0 to 7. Another order, or a separate multiply and add, could change the last
    // bits.
    for (int k = 0; k < 8; ++k) expect = std::fma(0.125f, basis[k * m + j], expect);
    ASSERT_EQ(gate[j], expect) << j;
  }
  const std::vector<float> zero_basis(8 * m, 0.0f);
  const auto w = random_vector(d * 8, rng, 3.0f);
  route_mixer_gate(x.data(), d, w.data(), zero_basis.data(), gate.data(), m);
  for (float g : gate) ASSERT_EQ(g, 1.0f);
  // One dominant way: its basis row decides the gate.
  std::vector<float> one_way(d * 8, 0.0f);
  std::vector<float> ones(d, 1.0f);
  for (int32_t i = 0; i < d; ++i) one_way[i * 8 + 5] = 10.0f;
  // Logit 5 is 24 * 10 = 240 and the other seven are 0, so the other ways' shares are too small to
  // matter within the tolerance.
  route_mixer_gate(ones.data(), d, one_way.data(), basis.data(), gate.data(), m);
  for (int32_t j = 0; j < m; ++j) EXPECT_NEAR(gate[j], 1.0f + basis[5 * m + j], 1e-5f);
}

// The 13 arrays of one block, owned by the test.
struct BlockArrays {
  // The order is fixed, as weights() fills its result by position: 0 to 4 are elementwise vectors
  // of length m, 5 to 10 three pairs of square factors (a x a, then b x b), 11 the d x 8 routing
  // weights and 12 the 8 x m basis.
  std::vector<float> arrays[13];
  // The returned pointers hold only while this object lives and its vectors are not resized or
  // replaced.
  MixerWeights weights() const {
    return MixerWeights{arrays[0].data(), arrays[1].data(), arrays[2].data(),  arrays[3].data(),
                        arrays[4].data(), arrays[5].data(), arrays[6].data(),  arrays[7].data(),
                        arrays[8].data(), arrays[9].data(), arrays[10].data(), arrays[11].data(),
                        arrays[12].data()};
  }
};

BlockArrays random_block(int32_t d, int32_t m, int32_t a, int32_t b, std::mt19937 &rng) {
  BlockArrays blk;
  for (int k = 0; k < 5; ++k) blk.arrays[k] = random_vector(m, rng);
  for (int t = 0; t < 3; ++t) {
    // Pair t fills slots 5 + 2t and 6 + 2t, so t = 2 lands in 9 and 10.
    blk.arrays[5 + 2 * t] = random_vector(size_t(a) * a, rng, 0.5f);
    blk.arrays[6 + 2 * t] = random_vector(size_t(b) * b, rng, 0.5f);
  }
  blk.arrays[11] = random_vector(size_t(d) * 8, rng, 0.3f);
  blk.arrays[12] = random_vector(size_t(8) * m, rng, 0.5f);
  return blk;
}

std::vector<int32_t> random_permutation(int32_t m, std::mt19937 &rng) {
  std::vector<int32_t> p(m);
  std::iota(p.begin(), p.end(), 0);
  std::shuffle(p.begin(), p.end(), rng);
  return p;
}

// The whole block in double precision.
std::vector<double> mixer_reference(const BlockArrays &blk, const MixerDims &dims,
                                    const std::vector<float> &x) {
  const int32_t d = dims.d, m = dims.m, a = dims.a, b = dims.b;
  const auto &w = blk.arrays;
  double logits[8] = {};
  for (int k = 0; k < 8; ++k)
    for (int32_t i = 0; i < d; ++i) logits[k] += double{x[i]} * w[11][i * 8 + k];
  double top = logits[0], sum = 0.0;
  for (double l : logits) top = std::max(top, l);
  double p[8];
  // Subtracting the largest logit keeps each exponent at or below 0, so exp cannot overflow, and
  // dividing by sum later cancels the shift. The inner assignment stores p[k] before it is added.
  for (int k = 0; k < 8; ++k) sum += p[k] = std::exp(logits[k] - top);
  std::vector<double> gate(m, 1.0);
  for (int32_t j = 0; j < m; ++j)
    for (int k = 0; k < 8; ++k) gate[j] += p[k] / sum * w[12][k * m + j];
  // Same product as kron_reference, but it takes doubles, so no value is rounded to float between
  // the three transforms.
  auto kron = [&](const std::vector<double> &v, const std::vector<float> &A,
                  const std::vector<float> &B) {
    std::vector<double> tmp(m, 0.0), out(m, 0.0);
    for (int32_t i = 0; i < a; ++i)
      for (int32_t k = 0; k < b; ++k)
        for (int32_t u = 0; u < a; ++u) tmp[i * b + k] += A[u * a + i] * v[u * b + k];
    for (int32_t i = 0; i < a; ++i)
      for (int32_t j = 0; j < b; ++j)
        for (int32_t k = 0; k < b; ++k) out[i * b + j] += tmp[i * b + k] * B[k * b + j];
    return out;
  };
  // Entries from d up to m stay zero, which is the padding when m is larger than d.
  std::vector<double> u(m, 0.0);
  for (int32_t i = 0; i < d; ++i) u[i] = double{w[0][i]} * x[i];
  const auto m1 = kron(u, w[5], w[6]);
  for (int32_t i = 0; i < m; ++i) {
    // The permutation gathers: position i takes m1[perm1[i]], while the gate and both weights are
    // indexed by i itself, after the reordering.
    const double v = w[2][i] + m1[dims.perm1[i]] * gate[i] * w[1][i];
    u[i] = v / (1.0 + std::exp(-v));
  }
  const auto m2 = kron(u, w[7], w[8]);
  for (int32_t i = 0; i < m; ++i) u[i] = m2[dims.perm2[i]] * w[3][i];
  const auto m3 = kron(u, w[9], w[10]);
  std::vector<double> y(d);
  // Only the first d of the m results are kept, undoing the padding.
  for (int32_t i = 0; i < d; ++i) y[i] = m3[i] * w[4][i];
  return y;
}

// The block needs a * b == m and d <= m; InconsistentDimensionsGiveZeros covers shapes that break
// this.
struct MixerShape {
  int32_t d, m, a, b;
};

TEST(MixerBlock, MatchesDoubleReference) {
  std::mt19937 rng(6);
  // 16 x 32 and 32 x 32 take the pool kernel; the others the general one. M > d pads.
  const MixerShape shapes[] = {
      {64, 64, 8, 8}, {48, 64, 8, 8}, {512, 512, 16, 32}, {384, 1024, 32, 32}, {100, 128, 8, 16}};
  ComputePool pool;
  start_compute_pool(pool, 3);
  for (const auto &s : shapes) {
    const auto blk = random_block(s.d, s.m, s.a, s.b, rng);
    const auto p1 = random_permutation(s.m, rng), p2 = random_permutation(s.m, rng);
    const MixerDims dims{s.d, s.m, s.a, s.b, p1.data(), p2.data()};
    const auto x = random_vector(s.d, rng);
    std::vector<float> y(s.d);
    run_mixer_block(pool, dims, x.data(), blk.weights(), y.data());
    const auto ref = mixer_reference(blk, dims, x);
    // The tolerance follows the largest output, because entries near zero can come from cancelling
    // larger terms and would fail a bound relative to themselves. The small constant covers a tiny
    // peak.
    double peak = 0.0;
    for (double r : ref) peak = std::max(peak, std::fabs(r));
    for (int32_t i = 0; i < s.d; ++i)
      ASSERT_NEAR(y[i], ref[i], 1e-4 * peak + 1e-6) << s.m << ":" << i;
  }
}

TEST(MixerBlock, IdentityFactorsGiveTheElementwiseFormula) {
  std::mt19937 rng(7);
  for (const MixerShape s : {MixerShape{512, 512, 16, 32}, MixerShape{40, 64, 8, 8}}) {
    auto blk = random_block(s.d, s.m, s.a, s.b, rng);
    for (int t = 0; t < 3; ++t) {
      // Identity factors and identity permutations make all three transforms return their input,
      // so each output depends only on its own index, the gate aside, and can be compared exactly.
      blk.arrays[5 + 2 * t] = identity(s.a);
      blk.arrays[6 + 2 * t] = identity(s.b);
    }
    std::vector<int32_t> same(s.m);
    std::iota(same.begin(), same.end(), 0);
    const MixerDims dims{s.d, s.m, s.a, s.b, same.data(), same.data()};
    ComputePool pool;
    start_compute_pool(pool, 2);
    const auto x = random_vector(s.d, rng, 2.0f);
    std::vector<float> y(s.d), gate(s.m);
    run_mixer_block(pool, dims, x.data(), blk.weights(), y.data());
    route_mixer_gate(x.data(), s.d, blk.arrays[11].data(), blk.arrays[12].data(), gate.data(), s.m);
    const auto &w = blk.arrays;
    for (int32_t i0 = 0; i0 < s.d; i0 += 4) {
      float v[4];
      for (int lane = 0; lane < 4; ++lane) {
        const int32_t i = i0 + lane;
        // The grouping must match the block's: two products first, then one fused multiply-add
        // with the bias as addend. Regrouping is equal in algebra but may round differently.
        v[lane] = std::fma(w[0][i] * x[i], gate[i] * w[1][i], w[2][i]);
      }
      silu4(v);
      for (int lane = 0; lane < 4 && i0 + lane < s.d; ++lane) {
        const int32_t i = i0 + lane;
        ASSERT_EQ(y[i], (v[lane] * w[3][i]) * w[4][i]) << i;
      }
    }
  }
}

TEST(MixerBlock, InconsistentDimensionsGiveZeros) {
  std::mt19937 rng(10);
  const auto blk = random_block(16, 32, 4, 8, rng);
  std::vector<int32_t> same(32);
  std::iota(same.begin(), same.end(), 0);
  ComputePool pool;
  start_compute_pool(pool, 1);
  const auto x = random_vector(16, rng);
  // In turn: a * b is 16 and not 32, d exceeds m, and the first permutation is null. x holds 16
  // values although the second case claims 40, so the shape must be rejected before x is read.
  const MixerDims broken[] = {{16, 32, 4, 4, same.data(), same.data()},
                              {40, 32, 4, 8, same.data(), same.data()},
                              {16, 32, 4, 8, nullptr, same.data()}};
  for (const auto &dims : broken) {
    std::vector<float> y(dims.d, 7.0f);
    run_mixer_block(pool, dims, x.data(), blk.weights(), y.data());
    for (float v : y) EXPECT_EQ(v, 0.0f);
  }
}

TEST(MixerBlock, VeryNegativeSiluArgumentStaysFinite) {
  // gate_bias of -200 with nothing else: SiLU(-200) through the clamped exponential is
  // -200 / (1 + e^88.37626), tiny and negative, never -0 from an infinite denominator.
  const int32_t d = 8, m = 8, a = 2, b = 4;
  BlockArrays blk;
  for (auto &arr : blk.arrays) arr.clear();
  // Zero input scales make the first transform return zeros, so the SiLU argument is the bias
  // alone; the unit weights and identity factors then carry its result to the output unchanged.
  blk.arrays[0].assign(m, 0.0f);
  blk.arrays[1].assign(m, 1.0f);
  blk.arrays[2].assign(m, -200.0f);
  blk.arrays[3].assign(m, 1.0f);
  blk.arrays[4].assign(m, 1.0f);
  for (int t = 0; t < 3; ++t) {
    blk.arrays[5 + 2 * t] = identity(a);
    blk.arrays[6 + 2 * t] = identity(b);
  }
  blk.arrays[11].assign(d * 8, 0.0f);
  blk.arrays[12].assign(8 * m, 0.0f);
  std::vector<int32_t> same(m);
  std::iota(same.begin(), same.end(), 0);
  const MixerDims dims{d, m, a, b, same.data(), same.data()};
  ComputePool pool;
  start_compute_pool(pool, 1);
  const std::vector<float> x(d, 1.0f);
  std::vector<float> y(d);
  run_mixer_block(pool, dims, x.data(), blk.weights(), y.data());
  for (float v : y) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LT(v, 0.0f);
    EXPECT_GT(v, -1e-35f);
  }
}

// Restores the processor-feature switch when a test ends.
struct FeatureFlagGuard {
  // Reads the flag when the guard is created, so the guard must be declared before the first
  // change. The destructor also runs on a skip or a failed ASSERT.
  bool saved = cpu_feature_flag;
  ~FeatureFlagGuard() { set_cpu_feature_flag(saved); }
};

TEST(MixerBlock, FastAndPortableKernelsAgreeBitForBit) {
  FeatureFlagGuard guard;
  if (!set_cpu_feature_flag(true)) GTEST_SKIP() << "no fast path on this processor";
  std::mt19937 rng(9);
  ComputePool pool;
  start_compute_pool(pool, 2);
  for (const MixerShape s :
       {MixerShape{384, 1024, 32, 32}, MixerShape{200, 2048, 32, 64}, MixerShape{30, 32, 4, 8}}) {
    const auto blk = random_block(s.d, s.m, s.a, s.b, rng);
    const auto p1 = random_permutation(s.m, rng), p2 = random_permutation(s.m, rng);
    const MixerDims dims{s.d, s.m, s.a, s.b, p1.data(), p2.data()};
    const auto x = random_vector(s.d, rng);
    std::vector<float> fast(s.d), portable(s.d);
    set_cpu_feature_flag(true);
    run_mixer_block(pool, dims, x.data(), blk.weights(), fast.data());
    set_cpu_feature_flag(false);
    run_mixer_block(pool, dims, x.data(), blk.weights(), portable.data());
    EXPECT_TRUE(same_bits(fast, portable)) << s.m;
  }
  // The lane exponential and SiLU, over a sweep that crosses both clamps.
  std::vector<float> args;
  for (float t = -100.0f; t <= 100.0f; t += 0.37f) args.push_back(t);
  while (args.size() % 4) args.push_back(0.0f);
  for (bool flag : {true, false}) {
    set_cpu_feature_flag(flag);
    std::vector<float> e(args.size()), h = args;
    for (size_t i = 0; i < args.size(); i += 4) exp4(&args[i], &e[i]);
    // A length one short of a multiple of four leaves a partial last group, so the handling of the
    // tail is compared too.
    silu_row(h.data(), static_cast<int64_t>(h.size()) - 1);
    // Static so that the results of the first pass survive into the second; the loop must
    // therefore visit true before false.
    static std::vector<float> first_e, first_h;
    if (flag) {
      first_e = e, first_h = h;
    } else {
      EXPECT_TRUE(same_bits(first_e, e));
      EXPECT_TRUE(same_bits(first_h, h));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      ASSERT_TRUE(std::isfinite(e[i]));
      // Near the clamps the result no longer follows std::exp, so accuracy is checked only below
      // 80 in magnitude; finiteness is checked for the whole sweep.
      if (std::fabs(args[i]) >= 80.0f) continue;
      ASSERT_NEAR(e[i] / std::exp(double(args[i])), 1.0, 1e-6);
    }
  }
}

TEST(MixerThreaded, RowsFromPoolJobsMatchSingleRowCalls) {
  // Rows run inside a pool job take the inline transforms; a lone row spreads its
  // transforms over the pool. Both give the same bits.
  std::mt19937 rng(8);
  const MixerShape s{384, 1024, 32, 32};
  const auto blk = random_block(s.d, s.m, s.a, s.b, rng);
  const auto p1 = random_permutation(s.m, rng), p2 = random_permutation(s.m, rng);
  const MixerDims dims{s.d, s.m, s.a, s.b, p1.data(), p2.data()};
  const int32_t rows = 9;
  const auto x = random_vector(size_t(rows) * s.d, rng);
  ComputePool pool;
  start_compute_pool(pool, 4);
  std::vector<float> single(x.size()), batched(x.size());
  for (int32_t r = 0; r < rows; ++r)
    run_mixer_block(pool, dims, x.data() + r * s.d, blk.weights(), single.data() + r * s.d);
  const MixerWeights w = blk.weights();
  // Nine rows over four threads give uneven ranges. Each row writes only its own d outputs, so the
  // jobs need no locking between them.
  parallel_for(pool, rows, [&](int32_t begin, int32_t end) {
    for (int32_t r = begin; r < end; ++r)
      run_mixer_block(pool, dims, x.data() + r * s.d, w, batched.data() + r * s.d);
  });
  EXPECT_TRUE(same_bits(single, batched));
}

}  // namespace
}  // namespace velmor
