/*
 * Checks how hashed token n-grams pick table rows, how those rows become keys and values, and how
 * a gate adds them to the residual. Most tests call build to make a small model, then compare the
 * engine with a plain reference written here, either exactly or within a tolerance. Data runs from
 * token history to hash, table row, gathered row, key and value projections, int8 value cache,
 * dilated convolution and finally the gate. Cache slots must be advanced to a position before its
 * values are stored, and a lookup needs that position's token already in the history.
 */
#include "engine/decoder/ngram_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/compute/dequantize.h"
#include "engine/format/checkpoint.h"
#include "engine/model/engine_model.h"
#include "tests/support/decoder_fixture.h"
#include "tests/support/qelt_writer.h"

namespace velmor {
namespace {

using testing::configure_decoder_model;
using testing::random_floats;

// A model with K n-gram memories whose table and projections are real group-quantised
// tensors of a built checkpoint, and a cache reset for decoding.
struct NgramModel {
  // The memories in model hold pointers into model.view.tensors, so a copied NgramModel would
  // still point at the source's tensors. Tests build it in place and pass it by reference.
  EngineModel model;
  // Kept beside the model so the bytes given to parse_checkpoint live as long as the view made
  // from them.
  std::vector<uint8_t> image;
  KvCache cache;
  NgramWork work;
};

// The defaults fill a row exactly: 4 heads x width 16 = 64 = d. Tests name just the fields they
// change, in declaration order as designated initialisers require.
struct NgramShape {
  uint32_t d = 64, heads = 4, rows = 10, width = 16, groups = 2;
  std::array<uint32_t, 4> orders{1, 3, 0, 0};
  uint32_t taps = 2, dilation = 4, memories = 1;
  uint32_t seed_stride = 0;
  int32_t window = 0;
};

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves build but not the calling
// test, which then goes on with a half-built model.
void build(NgramModel &n, const NgramShape &s) {
  configure_decoder_model(n.model, {.n_layers = 1,
                                    .n_heads = 2,
                                    .n_kv_heads = 1,
                                    .head_dim = 16,
                                    .v_head_dim = 16,
                                    .d_model = s.d,
                                    .local_window = uint32_t(s.window),
                                    .ngram_layer_count = s.memories,
                                    .kv_global_capacity = 160,
                                    .kv_window = s.window});
  EngineModel &m = n.model;
  m.ngram_heads = s.heads;
  m.ngram_rows = s.rows;
  m.ngram_row_width = s.width;
  m.ngram_order_groups = s.groups;
  for (int i = 0; i < 4; ++i) m.ngram_orders[i] = s.orders[size_t(i)];
  m.ngram_conv_taps = s.taps;
  m.ngram_conv_dilation = s.dilation;
  m.ngram_seed_stride = s.seed_stride;
  testing::QeltWriter writer;
  // Each memory adds three tensors in the order table, key projection, value projection. The
  // pointer setup below relies on it: memory 1 finds its tensors at 3, 4 and 5. The table has
  // heads x rows rows, 40 by default, because each head owns its own run of rows.
  for (uint32_t k = 0; k < s.memories; ++k) {
    writer.add_quantized_filled(s.heads * s.rows, s.width, 4, 10 + k);
    writer.add_quantized_filled(s.d, s.d, 4, 20 + k);
    writer.add_quantized_filled(s.d, s.d, 4, 30 + k);
  }
  n.image = writer.build();
  // Parsing must come before the tensor addresses are taken, as it is what fills view.tensors.
  ASSERT_TRUE(parse_checkpoint(m.view, n.image.data(), n.image.size()));
  m.ngram_memories.resize(s.memories);
  for (uint32_t k = 0; k < s.memories; ++k) {
    NgramMemoryWeights &w = m.ngram_memories[k];
    w.table = &m.view.tensors[3 * k];
    w.key_proj = &m.view.tensors[3 * k + 1];
    w.value_proj = &m.view.tensors[3 * k + 2];
    // One weight per tap and channel, with tap t starting at t * d; the defaults give 2 x 64 = 128
    // floats.
    w.taps = random_floats(40 + k, size_t(s.taps) * s.d, 1.0f);
  }
  // Runs last because the cache is laid out from the settings above; a window of 64, for example,
  // gives 64 cached value rows.
  ASSERT_TRUE(reset_kv_cache(m, n.cache, 160));
}

// The hash as written out: seed, newest token first, xor-shift.
uint32_t reference_hash(uint32_t group, uint32_t stride, uint32_t member, uint32_t order,
                        const std::vector<int32_t> &tokens, int32_t q) {
  // Unsigned arithmetic wraps modulo 2^32, which the hash depends on. The + 1 keeps the seed from
  // being zero for group 0, member 0. Group 1 with stride 7 and member 0 gives 8 times the
  // constant.
  uint32_t h = (group * stride + member + 1) * 0x9E3779B9u;
  // The index is 64-bit and signed so it can pass below zero. A position before the start
  // contributes token 0 but still costs a multiplication, so the order changes the hash even
  // there.
  for (int64_t i = q; i > int64_t{q} - order; --i)
    h = (h ^ (i < 0 ? 0u : uint32_t(tokens[size_t(i)]))) * 16777619u;
  // Multiplication carries bits upwards only, so this shift brings high bits down to where the
  // later modulo can feel them.
  return h ^ (h >> 15);
}

TEST(NgramMemory, KnownHashValues) {
  NgramModel n;
  build(n, {.heads = 4, .rows = 1000, .groups = 1, .orders = {1, 0, 0, 0}});
  const std::vector<int32_t> tokens = {5};
  // By hand: (0x9E3779B9 ^ 5) * 16777619 wraps to 0xCD54A2F4, and xor with itself shifted right by
  // 15 gives 0xCD55385D.
  EXPECT_EQ(ngram_hash(n.model, 0, tokens.data(), 0), 0xCD55385Du);
  // 0xCD55385D is 3444914269, which leaves 269 modulo 1000; head 0 adds no offset.
  EXPECT_EQ(ngram_table_row(n.model, 0, tokens.data(), 0), 269);
  // Head 1 starts from twice the seed and reads its own part of the table.
  EXPECT_EQ(ngram_table_row(n.model, 1, tokens.data(), 0),
            int64_t{reference_hash(0, 4, 1, 1, tokens, 0) % 1000} + 1000);
}

TEST(NgramMemory, HashFollowsGroupsOrdersAndSeedStride) {
  NgramModel n;
  // Four heads in two groups put heads 0 and 1 in group 0 with order 2, and heads 2 and 3 in group
  // 1 with order 3. The stride of 7 differs from the group size of 2, so mixing the two up would
  // change group 1's seeds.
  build(n, {.heads = 4, .rows = 997, .groups = 2, .orders = {2, 3, 0, 0}, .seed_stride = 7});
  const std::vector<int32_t> tokens = {11, -3, 250000, 42, 9};
  for (int32_t q = 0; q < 5; ++q) {
    for (int32_t u = 0; u < 4; ++u) {
      const uint32_t g = uint32_t(u) / 2, order = g == 0 ? 2 : 3;
      const int64_t row = ngram_table_row(n.model, u, tokens.data(), q);
      // An order-3 head has no row at q = 0 or 1 and gets its first at q = 2. From then on head u
      // stays within 997 * u to 997 * u + 996.
      if (q < int32_t(order) - 1) {
        EXPECT_EQ(row, -1) << q << " " << u;  // the n-gram would reach before position 0
        continue;
      }
      EXPECT_EQ(row,
                int64_t{reference_hash(g, 7, uint32_t(u) % 2, order, tokens, q) % 997} + 997 * u);
    }
  }
  // Order 3 at q = 2 hashes tokens 2, 1, 0 in that order.
  uint32_t h = (1 * 7 + 0 + 1) * 0x9E3779B9u;
  // The token -3 enters the hash as its 32-bit pattern, 0xFFFFFFFD.
  for (int32_t t : {250000, -3, 11}) h = (h ^ uint32_t(t)) * 16777619u;
  EXPECT_EQ(ngram_hash(n.model, 2, tokens.data(), 2), h ^ (h >> 15));

  // Positions before 0 read as token 0, however long the order; a huge order returns
  // at once instead of stepping billions of times.
  n.model.ngram_orders[0] = 6;
  // Order 6 at q = 2 covers positions 2 down to -3, so three real tokens are followed by three
  // zeros. The raw hash accepts this although the row lookup would answer -1.
  EXPECT_EQ(ngram_hash(n.model, 0, tokens.data(), 2), reference_hash(0, 7, 0, 6, tokens, 2));
  n.model.ngram_orders[0] = 0xFFFFFFFFu;
  // Read as int32 this order would be -1, and the test for too few tokens would wrongly pass.
  EXPECT_EQ(ngram_table_row(n.model, 0, tokens.data(), 4), -1);
  (void)ngram_hash(n.model, 0, tokens.data(), 4);
}

TEST(NgramMemory, LayoutCheckRefusesRowsWiderThanTheModel) {
  NgramModel n;
  build(n, {.d = 64, .heads = 4, .width = 16});
  EXPECT_TRUE(check_ngram_memory_layout(n.model));
  n.model.ngram_row_width = 17;  // 4 x 17 > 64
  EXPECT_FALSE(check_ngram_memory_layout(n.model));
  // 4 x 0x40000001 is 0x100000004, which becomes 4 in 32 bits and would pass as fitting into 64.
  n.model.ngram_row_width = 0x40000001u;  // the product must not wrap to something small
  EXPECT_FALSE(check_ngram_memory_layout(n.model));
  n.model.ngram_row_width = 16;
  // Headers the check refuses still hash without dividing by zero or leaving the
  // order table.
  const std::vector<int32_t> tokens = {1, 2, 3};
  n.model.ngram_order_groups = 0;
  EXPECT_FALSE(check_ngram_memory_layout(n.model));
  (void)ngram_table_row(n.model, 3, tokens.data(), 2);
  n.model.ngram_order_groups = 8;
  // With 64 heads in 8 groups, head 63 falls in group 7, while the order table has 4 entries.
  n.model.ngram_heads = 64;
  EXPECT_FALSE(check_ngram_memory_layout(n.model));
  (void)ngram_table_row(n.model, 63, tokens.data(), 2);
  n.model.ngram_rows = 0;
  // No rows means no valid modulo, so the answer is the same -1 as for an n-gram that starts too
  // early.
  EXPECT_EQ(ngram_table_row(n.model, 0, tokens.data(), 2), -1);
  n.model.ngram_layer_count = 0;
  // A model without memories passes even though the row and group settings are still the ones
  // refused above.
  EXPECT_TRUE(check_ngram_memory_layout(n.model));
}

TEST(NgramMemory, GatheredRowsAreTheHashedTableRows) {
  NgramModel n;
  // d = 96 leaves 32 floats after the 4 x 16 taken by the heads, so the padding can be checked
  // too.
  build(n, {.d = 96, .heads = 4, .rows = 10, .width = 16, .groups = 2, .orders = {1, 3, 0, 0}});
  const std::vector<int32_t> tokens = {3, 1, 4, 1};
  // The 7.0 filling shows that gathering writes the zeros itself, both for heads without a row and
  // for the tail.
  std::vector<float> rows(4 * 96, 7.0f), table_row;
  const NgramMemoryWeights &memory = n.model.ngram_memories[0];
  gather_ngram_rows(n.model, memory, tokens, 0, 4, rows.data(), table_row);
  std::vector<float> expected(16);
  for (int32_t q = 0; q < 4; ++q) {
    for (int32_t u = 0; u < 4; ++u) {
      const int64_t index = ngram_table_row(n.model, u, tokens.data(), q);
      if (index < 0) {
        std::fill(expected.begin(), expected.end(), 0.0f);
      } else {
        dequantize_row(code_levels(n.model), *memory.table, uint32_t(index), expected.data());
      }
      for (int32_t j = 0; j < 16; ++j)
        EXPECT_EQ(rows[size_t(q * 96 + u * 16 + j)], expected[size_t(j)]) << q << " " << u;
    }
    for (int32_t j = 64; j < 96; ++j) EXPECT_EQ(rows[size_t(q * 96 + j)], 0.0f);  // past H x Q
  }
  // Heads 2 and 3 (order 3) are zero at q = 0 and 1 and non-zero from q = 2.
  EXPECT_EQ(rows[size_t(1 * 96 + 2 * 16)], 0.0f);
  EXPECT_NE(rows[size_t(2 * 96 + 2 * 16)], 0.0f);

  // Heads whose slices would run past the row are never written.
  n.model.ngram_heads = 8;
  // 8 heads x 5 rows keeps table indices below 40, so the output width is the one thing out of
  // range. Heads 0 to 5 fill 6 x 16 = 96 floats exactly; head 6 would start at 96, right on the
  // guard values.
  n.model.ngram_rows = 5;  // same 40 table rows
  std::vector<float> guarded(96 + 16, 0.0f);
  std::fill(guarded.begin() + 96, guarded.end(), 123.0f);
  gather_ngram_rows(n.model, memory, tokens, 3, 1, guarded.data(), table_row);
  for (int32_t j = 96; j < 112; ++j) EXPECT_EQ(guarded[size_t(j)], 123.0f);
}

TEST(NgramMemory, CachedValuesRoundTripThroughInt8Blocks) {
  NgramModel n;
  build(n, {.d = 64});
  std::vector<float> values = random_floats(5, 64, 3.0f);
  // Blocks are 32 values long and each has its own scale, so d = 64 gives one ordinary and one
  // all-zero block.
  std::fill(values.begin() + 32, values.end(), 0.0f);  // a block of zeros
  advance_kv_slots(n.model, n.cache, 0);
  cache_ngram_values(n.model, n.cache, 0, 0, 1, values.data());
  float top = 0.0f;
  for (int j = 0; j < 32; ++j) top = std::max(top, std::fabs(values[size_t(j)]));
  // This scale puts the largest magnitude of the block at code 127 or -127, the int8 range used
  // here.
  EXPECT_FLOAT_EQ(n.cache.ngram_cache_scales[0], top * 0.007874016f);
  // A zero block has no largest value to scale by; a scale of 1 avoids dividing by zero and still
  // decodes to zeros.
  EXPECT_EQ(n.cache.ngram_cache_scales[1], 1.0f);
  for (int j = 0; j < 32; ++j)
    EXPECT_EQ(n.cache.ngram_cache[j],
              int8_t(std::lround(values[size_t(j)] / n.cache.ngram_cache_scales[0])));
  for (int j = 32; j < 64; ++j) EXPECT_EQ(n.cache.ngram_cache[j], 0);
}

// Stores value rows of positions 0 .. last directly and returns the convolution at q.
std::vector<float> convolve_at(NgramModel &n, int32_t last, int32_t q) {
  // Each position's row comes from seed 1000 + p, so expected_convolution can regenerate it
  // without reading the cache. Positions are written in ascending order, as in decoding, so newer
  // rows replace older ones once the ring is full.
  const int32_t d = int32_t(n.model.d_model);
  for (int32_t p = 0; p <= last; ++p) {
    advance_kv_slots(n.model, n.cache, p);
    std::vector<float> v = random_floats(uint32_t(1000 + p), size_t(d), 1.0f);
    cache_ngram_values(n.model, n.cache, 0, p, 1, v.data());
  }
  std::vector<float> out(static_cast<size_t>(d));
  convolve_ngram_values(n.model, n.cache, n.model.ngram_memories[0], 0, q, 1, out.data());
  return out;
}

// The convolution written out over the positions a test expects to contribute.
std::vector<float> expected_convolution(NgramModel &n,
                                        const std::vector<std::pair<int32_t, int32_t>> &taps) {
  const int32_t d = int32_t(n.model.d_model);
  std::vector<float> out(size_t(d), 0.0f);
  // Callers compare floats exactly, so the taps must be listed in the order the engine adds them,
  // tap 0 first.
  for (auto [tap, position] : taps) {
    std::vector<float> v = random_floats(uint32_t(1000 + position), size_t(d), 1.0f);
    for (int32_t b = 0; b < d / 32; ++b) {
      float top = 0.0f;
      for (int j = 0; j < 32; ++j) top = std::max(top, std::fabs(v[size_t(b * 32 + j)]));
      const float scale = top * 0.007874016f;
      for (int j = 0; j < 32; ++j) {
        // Rebuilds the int8 round trip, since the convolution sees decoded codes and not the
        // original floats. Multiplying by the reciprocal can round differently from dividing,
        // which matters under exact comparison.
        const float code = std::round(v[size_t(b * 32 + j)] * (1.0f / scale));
        const size_t at = size_t(b * 32 + j);
        // The fused operation rounds once; a separate multiply and add could differ in the last
        // bit.
        out[at] =
            std::fma(n.model.ngram_memories[0].taps[size_t(tap * d) + at], code * scale, out[at]);
      }
    }
  }
  return out;
}

TEST(NgramMemory, ConvolutionReadsDilatedPositionsStillInTheRing) {
  {
    NgramModel n;
    build(n, {.taps = 2, .dilation = 4});
    EXPECT_EQ(convolve_at(n, 9, 9), expected_convolution(n, {{0, 9}, {1, 5}}));
  }
  {
    NgramModel n;
    build(n, {.taps = 2, .dilation = 4});
    EXPECT_EQ(convolve_at(n, 3, 3), expected_convolution(n, {{0, 3}}));  // q < 4: tap 0 only
  }
  {
    // Window 64: at 100 with dilation 40 and 3 taps, 100 and 60 count; 20 left the ring.
    NgramModel n;
    // After position 100 the 64 rows hold positions 37 to 100, and tap 2 would need 100 - 80 = 20.
    build(n, {.taps = 3, .dilation = 40, .window = 64});
    EXPECT_EQ(n.cache.ngram_cache_rows, 64);
    EXPECT_EQ(convolve_at(n, 100, 100), expected_convolution(n, {{0, 100}, {1, 60}}));
  }
  {
    // Enormous tap counts and dilations stop at position 0.
    NgramModel n;
    build(n, {.taps = 2, .dilation = 0xFFFFFFFFu});
    // Raised after build, so the weights still have two rows. Tap 1 lies far below position 0 and
    // must end the loop before a third row is read. Taken as int32 the dilation would be -1 and
    // tap 1 would land on position 3.
    n.model.ngram_conv_taps = 0xFFFFFFFFu;
    EXPECT_EQ(convolve_at(n, 2, 2), expected_convolution(n, {{0, 2}}));
  }
}

TEST(NgramMemory, LookupProjectsCachesAndConvolves) {
  NgramModel n;
  build(n, {.d = 64,
            .heads = 4,
            .rows = 10,
            .width = 16,
            .groups = 1,
            .orders = {2, 0, 0, 0},
            .taps = 2,
            .dilation = 1});
  EngineModel &m = n.model;
  const NgramMemoryWeights &memory = m.ngram_memories[0];
  std::vector<float> key, value, keys_one_by_one, values_one_by_one;
  const std::vector<int32_t> tokens = {7, 8, 9};
  for (int32_t p = 0; p < 3; ++p) {
    advance_kv_slots(m, n.cache, p);
    // The history must hold position p before the lookup, which covers p to the end of the
    // history: one row of 64 here.
    n.cache.current_kv.token_history.push_back(tokens[size_t(p)]);
    ASSERT_TRUE(lookup_ngram_memory(m, m, n.cache, n.work, 0, p, key, value));
    ASSERT_EQ(key.size(), 64u);
    keys_one_by_one.insert(keys_one_by_one.end(), key.begin(), key.end());
    values_one_by_one.insert(values_one_by_one.end(), value.begin(), value.end());
  }
  // The key is the key projection of the concatenated rows, up to int8 activations.
  std::vector<float> concat(3 * 64), table_row, weights(64);
  gather_ngram_rows(m, memory, tokens, 0, 3, concat.data(), table_row);
  // Starts at 1 because position 0 has a zero row, which would fail the check that largest is
  // above zero.
  for (int32_t p = 1; p < 3; ++p) {
    float worst = 0.0f, largest = 0.0f;
    for (uint32_t r = 0; r < 64; ++r) {
      dequantize_row(code_levels(m), *memory.key_proj, r, weights.data());
      double dot = 0.0;
      for (int j = 0; j < 64; ++j) dot += double(weights[size_t(j)]) * concat[size_t(p * 64 + j)];
      worst = std::max(worst, std::fabs(float(dot) - keys_one_by_one[size_t(p * 64) + r]));
      largest = std::max(largest, std::fabs(float(dot)));
    }
    EXPECT_GT(largest, 0.0f);
    // The engine quantises the activations and this dot product does not, so the error is bounded
    // relative to the largest output.
    EXPECT_LT(worst, 0.02f * largest) << p;
  }
  // Position 0's order-2 n-gram reaches before the start: zero row, zero projections.
  for (int j = 0; j < 64; ++j) EXPECT_EQ(values_one_by_one[size_t(j)], 0.0f);

  // A second hypothesis reading all three positions at once gives the same rows.
  KvCache other;
  ASSERT_TRUE(reset_kv_cache(m, other, 160));
  for (int32_t p = 0; p < 3; ++p) advance_kv_slots(m, other, p);
  other.current_kv.token_history = tokens;
  NgramWork work;
  // Starting at 0 with three tokens in the history yields three rows in one call. With dilation 1,
  // positions 1 and 2 also need the value just before them, so the batch has to cache values
  // before it convolves.
  ASSERT_TRUE(lookup_ngram_memory(m, m, other, work, 0, 0, key, value));
  ASSERT_EQ(key.size(), 3u * 64);
  float largest = 0.0f;
  for (float v : keys_one_by_one) largest = std::max(largest, std::fabs(v));
  for (size_t i = 0; i < key.size(); ++i) {
    EXPECT_NEAR(key[i], keys_one_by_one[i], 1e-3f * largest) << i;
    // The bound for values is also scaled by the largest key.
    EXPECT_NEAR(value[i], values_one_by_one[i], 1e-2f * largest) << i;
  }
}

TEST(NgramMemory, LookupRefusesMissingPieces) {
  NgramModel n;
  build(n, {});
  // Filled beforehand so that the emptiness check below proves a refusal clears the outputs.
  std::vector<float> key{1.0f}, value{1.0f};
  n.cache.current_kv.token_history = {1};
  EXPECT_FALSE(
      lookup_ngram_memory(n.model, n.model, n.cache, n.work, 1, 0, key, value));  // no memory 1
  EXPECT_FALSE(
      lookup_ngram_memory(n.model, n.model, n.cache, n.work, 0, 2, key, value));  // past history
  EXPECT_TRUE(key.empty() && value.empty());
  n.model.ngram_row_width = 64;  // 4 x 64 > d
  EXPECT_FALSE(lookup_ngram_memory(n.model, n.model, n.cache, n.work, 0, 0, key, value));
  // Restored so the bad layout cannot be the cause of the next refusal.
  n.model.ngram_row_width = 16;
  KvState away;
  swap_kv_state(n.model, n.cache, away);  // no arena current
  // The swap exchanged the whole state, so the history is set again; otherwise a missing token
  // could explain the refusal.
  n.cache.current_kv.token_history = {1};
  EXPECT_FALSE(lookup_ngram_memory(n.model, n.model, n.cache, n.work, 0, 0, key, value));
}

TEST(NgramMemory, GateAddsEachMemoryFromTheSameLayerInput) {
  const int32_t d = 64;
  const std::vector<float> x0 = random_floats(1, 2 * d, 2.0f);
  const std::vector<float> k1 = random_floats(2, 2 * d), v1 = random_floats(3, 2 * d);
  const std::vector<float> k2 = random_floats(4, 2 * d), v2 = random_floats(5, 2 * d);
  // The residual is a separate copy, so the second gate still reads x0 after the first has added
  // its values. Sharing one buffer would make the result depend on the order of the memories.
  std::vector<float> residual = x0;
  NgramGateContext first{d, x0.data(), k1.data(), v1.data(), 0, residual.data()};
  NgramGateContext second{d, x0.data(), k2.data(), v2.data(), 1, residual.data()};
  ngram_memory_gate_rows(first, 0, 2);
  ngram_memory_gate_entry(&second, 0, 2);
  for (int item = 0; item < 2; ++item) {
    // The gate is a sigmoid of the dot product of both rows, each divided by its root mean square,
    // over sqrt(d). Identical rows of 64 give about 64 / 8 = 8 and a gate near 0.9997. The 1e-6
    // keeps a zero row from dividing by zero.
    auto gate = [&](const std::vector<float> &k) {
      double xs = 0, ks = 0, z = 0;
      for (int j = 0; j < d; ++j) {
        xs += double(x0[size_t(item * d + j)]) * x0[size_t(item * d + j)];
        ks += double(k[size_t(item * d + j)]) * k[size_t(item * d + j)];
      }
      const double xn = std::sqrt(xs / d + 1e-6), kn = std::sqrt(ks / d + 1e-6);
      for (int j = 0; j < d; ++j)
        z += x0[size_t(item * d + j)] / xn * (k[size_t(item * d + j)] / kn);
      return 1.0 / (1.0 + std::exp(-z / std::sqrt(double(d))));
    };
    const double g1 = gate(k1), g2 = gate(k2);
    for (int j = 0; j < d; ++j) {
      const size_t at = size_t(item * d + j);
      EXPECT_NEAR(residual[at], x0[at] + g1 * v1[at] + g2 * v2[at], 1e-5);
    }
  }
}

}  // namespace
}  // namespace velmor
