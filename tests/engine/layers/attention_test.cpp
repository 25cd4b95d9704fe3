/*
 * Tests attention over a key/value store by comparing kernels with each other and with a
 * double-precision reference. fill_store sizes a buffer for a configured model, writes random rows
 * through its view and keeps float rows, which reference_attention then uses to compute the
 * expected output. Integer and fused kernels must equal their portable forms exactly; whole
 * attention results are compared within tolerances that leave room for rounding. The fast-path
 * switch is shared global state, so tests that change it hold a FlagGuard. The last test covers
 * the step before attention, where queries and keys are normalised and rotated and the rows are
 * stored.
 */
#include "engine/layers/attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/compute/cpu_features.h"
#include "engine/compute/dequantize.h"
#include "engine/layers/attention_kernels.h"
#include "engine/model/engine_model.h"
#include "tests/support/decoder_fixture.h"
#include "tests/support/qelt_writer.h"

namespace velmor {
namespace {

using testing::configure_decoder_model;
using testing::DecoderShape;
using testing::random_floats;

// Restores the fast-path switch a test changed.
struct FlagGuard {
  // Read when the guard is constructed, so the guard has to be declared before the first
  // set_cpu_feature_flag call of a test. The destructor then restores it on early returns from
  // ASSERT as well.
  bool saved = cpu_feature_flag;
  ~FlagGuard() { set_cpu_feature_flag(saved); }
};

// Asks what the processor offers, not how the switch is set, so the answer stays the same while a
// test flips the flag.
bool has_fast_path() { return detect_cpu_isa() != CpuIsa::portable; }

// A buffer of `positions` random key and value rows with their float originals (in
// the coded form, the originals are the stored rows read back).
struct Store {
  KvBuffer buffer;
  // Refers to the storage of buffer: fill_store writes through the view and reads the codes back
  // out of the buffer. It must be taken after sizing and is of no use once the buffer is gone.
  KvView view;
  std::vector<float> keys, values;  // [slot][head][dim]
};

// ASSERT needs a void function and returns only from here; the calling test goes on after a
// failure. value_amplitude scales the value rows, and 0 makes them all zero.
void fill_store(const EngineModel &model, Store &store, int32_t positions, uint32_t seed,
                float value_amplitude = 1.0f) {
  const int32_t kv = int32_t(model.n_kv_heads), hd = int32_t(model.head_dim);
  const int32_t vd = int32_t(model.v_head_dim);
  ASSERT_TRUE(size_kv_buffer(model, store.buffer, kv, positions));
  store.view = kv_buffer_view(store.buffer);
  store.keys = random_floats(seed, size_t(positions) * kv * hd, 2.0f);
  store.values = random_floats(seed + 1, size_t(positions) * kv * vd, value_amplitude);
  for (int32_t s = 0; s < positions; ++s)
    for (int32_t k = 0; k < kv; ++k) {
      // Row k of slot s starts at (s * kv + k) * hd; with 2 heads of 64, slot 3 head 1 starts at
      // 448. The row is copied out so the kept originals don't depend on what storing does to its
      // input.
      std::vector<float> key(store.keys.begin() + (s * kv + k) * hd,
                             store.keys.begin() + (s * kv + k + 1) * hd);
      std::vector<float> value(store.values.begin() + (s * kv + k) * vd,
                               store.values.begin() + (s * kv + k + 1) * vd);
      ASSERT_TRUE(store_kv_entry(model, store.view, k, s, key.data(), value.data()));
    }
  // In the int8 form the originals stay as the reference and the rounding is left to the
  // tolerances. Codes of 2 to 4 bits are too coarse for that, so below the reference becomes what
  // the store really holds.
  if (model.kv_bits == 0) return;
  // Coded rows read back: level x level scale x norm, transformed back.
  std::vector<int8_t> levels(256);
  // Unsigned 64-bit, which also widens the offset product below. A row takes hd * bits / 8 bytes,
  // 24 for 64 levels of 3 bits, so row 2 starts at byte 48.
  const uint64_t bits = uint64_t(model.kv_bits);
  for (int32_t r = 0; r < positions * kv; ++r) {
    unpack_kv_codes(model, store.buffer.key_codes.data() + r * hd * bits / 8, levels.data(), hd);
    float *key = store.keys.data() + int64_t{r} * hd;
    for (int32_t i = 0; i < hd; ++i)
      key[i] = float(levels[size_t(i)]) * model.kv_level_scale * store.buffer.key_scales[size_t(r)];
    fwht(key, hd);
    // The Walsh-Hadamard transform applied twice multiplies a row by its length. Scaling by
    // 1/sqrt(hd), 1/8 for 64, makes the transform its own inverse, so one more pass undoes the one
    // made when storing.
    for (int32_t i = 0; i < hd; ++i) key[i] *= 1.0f / std::sqrt(float(hd));
    unpack_kv_codes(model, store.buffer.value_codes.data() + r * vd * bits / 8, levels.data(), vd);
    float *value = store.values.data() + int64_t{r} * vd;
    for (int32_t i = 0; i < vd; ++i)
      value[i] =
          float(levels[size_t(i)]) * model.kv_level_scale * store.buffer.value_scales[size_t(r)];
    fwht(value, vd);
    for (int32_t i = 0; i < vd; ++i) value[i] *= 1.0f / std::sqrt(float(vd));
  }
}

// Softmax attention in double precision over the float rows.
std::vector<float> reference_attention(const EngineModel &model, const Store &store,
                                       const std::vector<int32_t> &slots,
                                       const std::vector<float> &query, float scale) {
  const int32_t h = int32_t(model.n_heads), kv = int32_t(model.n_kv_heads);
  const int32_t hd = int32_t(model.head_dim), vd = int32_t(model.v_head_dim);
  std::vector<float> out(size_t(h) * vd, 0.0f);
  for (int32_t head = 0; head < h; ++head) {
    // Neighbouring query heads share a key/value head. With 4 heads and 2 of those, heads 0 and 1
    // read k = 0, heads 2 and 3 read k = 1.
    const int32_t k = head / (h / kv);
    std::vector<double> scores;
    for (int32_t s : slots) {
      double dot = 0.0;
      for (int32_t i = 0; i < hd; ++i)
        dot += double(query[size_t(head * hd + i)]) * store.keys[size_t((s * kv + k) * hd + i)];
      scores.push_back(dot * scale);
    }
    // Taken off each score before exp, so the largest weight is exp(0) = 1 and nothing overflows;
    // the ratio of the weights is unchanged. max_element is dereferenced, so the slot list must
    // not be empty.
    const double top = *std::max_element(scores.begin(), scores.end());
    double total = 0.0;
    // Overwrites each score with its unnormalised weight while summing, so from here on scores
    // holds weights.
    for (double &v : scores) total += (v = std::exp(v - top));
    for (size_t i = 0; i < slots.size(); ++i)
      for (int32_t j = 0; j < vd; ++j)
        out[size_t(head * vd + j)] +=
            float(scores[i] / total * store.values[size_t((slots[i] * kv + k) * vd + j)]);
  }
  return out;
}

// Walks the length of a, so b must hold at least as many elements. Two empty vectors give 0.
float max_abs_difference(const std::vector<float> &a, const std::vector<float> &b) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

std::vector<int32_t> iota_slots(int32_t first, int32_t count) {
  std::vector<int32_t> slots(static_cast<size_t>(count));
  std::iota(slots.begin(), slots.end(), first);
  return slots;
}

TEST(AttentionKernels, FastIntegerSumsEqualPortableOnes) {
  if (!has_fast_path()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<int8_t> a(1024), b(1024);
  std::vector<float> fa = random_floats(3, 1024, 127.0f), fb = random_floats(4, 1024, 127.0f);
  for (size_t i = 0; i < 1024; ++i) {
    a[i] = int8_t(std::lround(fa[i]));
    b[i] = int8_t(std::lround(fb[i]));
  }
  // Both factors negative gives +16129, mixed signs give -16129, the largest magnitudes two such
  // codes can reach.
  a[0] = b[0] = -127;  // extremes of the sign trick
  a[1] = 127, b[1] = -127;
  // 0 is the empty sum, 15 never fills a block of 16, and 17, 31, 100 and 599 leave a remainder
  // after full blocks: 599 is 37 x 16 + 7.
  for (int32_t n : {0, 1, 15, 16, 17, 31, 32, 48, 64, 100, 256, 599})
    EXPECT_EQ(dot_i8_avx2(a.data(), b.data(), n), dot_i8_portable(a.data(), b.data(), n)) << n;

  // Scores of 3 query rows against 7 scattered key rows, for head widths 16..256.
  for (int32_t hd : {16, 48, 64, 256}) {
    std::vector<float> scales = random_floats(5, 64, 1.0f);
    std::vector<int32_t> slots = {5, 0, 9, 3, 1, 2, 8};
    std::vector<float> fast(3 * 256), slow(3 * 256);
    // The keys start one byte into b, so the kernel can't count on aligned loads. The slots are
    // out of order and have gaps, and each query row's scores are compared at a spacing of 256
    // floats, though only 7 are used.
    score_key_rows_avx2(a.data(), scales.data(), 3, hd, b.data() + 1, 30, scales.data() + 10, 2,
                        slots.data(), 7, fast.data());
    score_key_rows_portable(a.data(), scales.data(), 3, hd, b.data() + 1, 30, scales.data() + 10, 2,
                            slots.data(), 7, slow.data());
    for (int row = 0; row < 3; ++row)
      for (int i = 0; i < 7; ++i) EXPECT_EQ(fast[row * 256 + i], slow[row * 256 + i]) << hd;
  }

  // Digit sums: digits 0..127 against signed values, lengths 16 .. 272.
  std::vector<int8_t> digits(3 * 288);
  // The mask keeps digits within seven bits, so they are never negative: -127 becomes 127.
  for (size_t i = 0; i < digits.size(); ++i) digits[i] = int8_t(std::abs(a[i % 1024]) & 127);
  digits[0] = 127;
  std::vector<int8_t> columns(8 * 288);
  // 7 shares no factor with 1024, so the columns step through b in a different order from the
  // digits, which follow a directly.
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = b[(i * 7) % 1024];
  for (int32_t length : {16, 32, 48, 272}) {
    std::vector<float> fast(8), slow(8);
    // The three digit rows and the eight columns are each 288 apart while the longest sum is 272,
    // so a kernel that used the length as the spacing would read other data and differ.
    sum_weighted_values_avx2(digits.data(), digits.data() + 288, digits.data() + 576, length,
                             columns.data(), 288, 8, fast.data(), 0.25f);
    sum_weighted_values_portable(digits.data(), digits.data() + 288, digits.data() + 576, length,
                                 columns.data(), 288, 8, slow.data(), 0.25f);
    EXPECT_EQ(fast, slow) << length;
  }
}

TEST(AttentionKernels, FmaFormsAreBitIdenticalToPortableOnes) {
  if (!has_fast_path()) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<float> x = random_floats(7, 203, 60.0f);
  // Far below about -103, where exp already rounds to zero as a float, so the low end of the range
  // is compared too. The length 203 is 25 x 8 + 3 and leaves a tail for the vector form.
  x[3] = -200.0f;
  x[9] = NAN;
  x[10] = 1e-3f;
  std::vector<float> a = x, b = x;
  const float sum_a = exp_shifted_avx2(a.data(), 203, 5.0f);
  const float sum_b = exp_shifted_portable(b.data(), 203, 5.0f);
  for (size_t i = 0; i < a.size(); ++i) {
    // NaN never equals itself, so it is compared by kind. One NaN element also turns the sum into
    // NaN, which the check after the loop expects of both forms.
    if (std::isnan(b[i])) {
      EXPECT_TRUE(std::isnan(a[i])) << i;
    } else {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  EXPECT_TRUE(std::isnan(sum_a) && std::isnan(sum_b));
  std::vector<int8_t> v(37);
  // Cycles through codes within -127..127: i = 0 gives -127, i = 7 gives 259 % 255 - 127 = -123.
  for (size_t i = 0; i < v.size(); ++i) v[i] = int8_t(int(i * 37) % 255 - 127);
  // Both outputs start from the same random values because axpy adds to what is there. Exact
  // equality then needs the portable form to round each multiply-add once, as the fused
  // instruction does.
  std::vector<float> out_a = random_floats(8, 37), out_b = out_a;
  axpy_i8_avx2(0.3f, v.data(), out_a.data(), 37);
  axpy_i8_portable(0.3f, v.data(), out_b.data(), 37);
  EXPECT_EQ(out_a, out_b);
}

TEST(AttentionKernels, ChunkPlansFollowThreadsAndNesting) {
  struct Case {
    int32_t threads, heads, n;
    bool nested;
    int32_t chunks, chunk_len;
  };
  // Chunk lengths are rounded up to multiples of 16 and the last chunk takes what remains. 600
  // slots in 8 chunks are 75 each, rounded to 80, so seven chunks cover 560 and the last 40. 300
  // slots need two blocks of at most 256, so 150 each becomes 160.
  const Case cases[] = {
      {4, 2, 100, false, 1, 112},   // one chunk holds all, 2 jobs
      {4, 1, 600, false, 8, 80},    // split finer than 256 to feed 8 jobs
      {4, 2, 1000, false, 4, 256},  // blocks already enough
      {4, 2, 1000, true, 4, 256},   // nested: want 1
      {4, 1, 300, true, 2, 160},   {1, 1, 1, false, 1, 16},
      {4, 8, 70, false, 1, 80},  // many kv heads: want clamps to 1
  };
  for (const Case &c : cases) {
    const ChunkPlan plan = plan_attention_chunks(c.threads, c.nested, c.heads, c.n);
    EXPECT_EQ(plan.chunks, c.chunks) << c.n;
    EXPECT_EQ(plan.chunk_len, c.chunk_len) << c.n;
  }
}

struct AttentionCase {
  const char *name;
  std::vector<int32_t> slots;
  int32_t positions;
};

std::vector<AttentionCase> attention_cases() {
  // Slots 1 to 159 followed by 0: consecutive numbers up to one break, as when the oldest entry is
  // no longer at index 0.
  std::vector<int32_t> wrapped = iota_slots(1, 159);
  wrapped.push_back(0);  // a ring that wrapped: two runs
  std::vector<int32_t> scattered;
  // 0, 3, up to 297 makes 100 slots with no two adjacent, so no run is longer than one. positions
  // must exceed the largest slot, hence 300.
  for (int32_t s = 0; s < 300; s += 3) scattered.push_back(s);
  return {
      {"one slot", {7}, 20},
      {"short run", iota_slots(0, 37), 40},
      {"wrapped ring", wrapped, 160},
      {"scattered", scattered, 300},
      {"600 slots", iota_slots(0, 600), 600},
      {"1000 slots", iota_slots(0, 1000), 1000},
  };
}

TEST(Attention, Int8KernelMatchesPerHeadKernelAndFloatReference) {
  if (!has_fast_path()) GTEST_SKIP() << "no int8 fast path on this processor";
  FlagGuard guard;
  ASSERT_TRUE(set_cpu_feature_flag(true));
  EngineModel model;
  // Key and value widths differ, so a kernel that mixes up head_dim and v_head_dim gives wrong
  // results instead of passing by luck.
  configure_decoder_model(model, {.n_heads = 4, .n_kv_heads = 2, .head_dim = 64, .v_head_dim = 32});
  const float scale = 1.0f / 8.0f;
  for (const AttentionCase &c : attention_cases()) {
    Store store;
    fill_store(model, store, c.positions, 11);
    const std::vector<float> query = random_floats(17, 4 * 64, 3.0f);
    const int32_t n = int32_t(c.slots.size());
    std::vector<float> fast(4 * 32), per_head(4 * 32);
    ASSERT_TRUE(attend_i8(model, model.pool, store.view, c.slots.data(), n, query.data(),
                          fast.data(), scale));
    parallel_attend_heads(model, model.pool, store.view, c.slots.data(), n, query.data(),
                          per_head.data(), scale);
    const std::vector<float> expected = reference_attention(model, store, c.slots, query, scale);
    // Both kernels read the same int8 rows, so only float rounding separates them and the bound is
    // tight. The bounds against the reference are a thousand times wider, since that one works on
    // the floats from before quantisation.
    EXPECT_LT(max_abs_difference(fast, per_head), 2e-5f) << c.name;
    EXPECT_LT(max_abs_difference(fast, expected), 2e-2f) << c.name;
    EXPECT_LT(max_abs_difference(per_head, expected), 2e-2f) << c.name;
    std::vector<float> dispatched(4 * 32);
    attend(model, model.pool, store.view, c.slots.data(), n, query.data(), dispatched.data(),
           scale);
    // Exact, because with the flag set attend must pick the same int8 kernel; a result merely
    // close to it would point to the per-head one.
    EXPECT_EQ(dispatched, fast) << c.name;
  }
}

TEST(Attention, SingleSlotGivesItsValueRowAndEmptyListZeros) {
  FlagGuard guard;
  for (int32_t bits : {0, 4}) {
    for (bool fast : {false, true}) {
      if (fast && !has_fast_path()) continue;
      ASSERT_TRUE(set_cpu_feature_flag(fast));
      EngineModel model;
      configure_decoder_model(
          model,
          {.n_heads = 2, .n_kv_heads = 1, .head_dim = 32, .v_head_dim = 16, .kv_bits = bits});
      Store store;
      fill_store(model, store, 8, 23);
      const std::vector<float> query = random_floats(29, 64);
      const int32_t slot = 5;
      // Filled with 9 so that an output added to, or not written at all, shows up.
      std::vector<float> out(32, 9.0f);
      // Softmax over one score gives weight 1 whatever the score is, so both query heads must
      // return the value row of slot 5 unchanged.
      attend(model, model.pool, store.view, &slot, 1, query.data(), out.data(), 0.25f);
      for (int head = 0; head < 2; ++head)
        for (int j = 0; j < 16; ++j) {
          // int8 rows read back as code x scale; coded rows as decoded above.
          const float expected = bits == 0 ? float(store.buffer.value_i8[size_t(slot * 16 + j)]) *
                                                 store.buffer.value_scales[size_t(slot)]
                                           : store.values[size_t(slot * 16 + j)];
          EXPECT_NEAR(out[size_t(head * 16 + j)], expected, 1e-5f) << bits << fast;
        }
      std::fill(out.begin(), out.end(), 9.0f);
      attend(model, model.pool, store.view, nullptr, 0, query.data(), out.data(), 0.25f);
      EXPECT_EQ(out, std::vector<float>(32, 0.0f));
      // attend_i8 turns down an empty list, so the zeros above have to come from attend itself or
      // its other path.
      EXPECT_FALSE(
          attend_i8(model, model.pool, store.view, nullptr, 0, query.data(), out.data(), 0.25f));
    }
  }
}

TEST(Attention, CodedStoresAttendThroughThePerHeadKernel) {
  FlagGuard guard;
  for (int32_t bits : {2, 3, 4}) {
    EngineModel model;
    configure_decoder_model(
        model, {.n_heads = 4, .n_kv_heads = 2, .head_dim = 64, .v_head_dim = 64, .kv_bits = bits});
    Store store;
    fill_store(model, store, 200, 31);
    const std::vector<float> query = random_floats(37, 4 * 64, 2.0f);
    std::vector<int32_t> slots = iota_slots(0, 200);
    std::vector<float> out(4 * 64);
    attend(model, model.pool, store.view, slots.data(), 200, query.data(), out.data(), 0.125f);
    // Against the decoded rows; what remains is the query's int8 rounding.
    const std::vector<float> expected = reference_attention(model, store, slots, query, 0.125f);
    EXPECT_LT(max_abs_difference(out, expected), 1e-2f) << bits;
    // Both settings of the fast path take the same kernel here.
    if (has_fast_path()) {
      // The flipped setting carries over into the next round of bits, which does no harm as coded
      // stores use the same kernel either way; the guard restores the first setting at the end.
      ASSERT_TRUE(set_cpu_feature_flag(!cpu_feature_flag));
      std::vector<float> other(4 * 64);
      attend(model, model.pool, store.view, slots.data(), 200, query.data(), other.data(), 0.125f);
      EXPECT_EQ(other, out);
    }
  }
}

TEST(Attention, ClearFlagTakesThePerHeadKernel) {
  FlagGuard guard;
  ASSERT_TRUE(set_cpu_feature_flag(false));
  EngineModel model;
  configure_decoder_model(model, {.n_heads = 4, .n_kv_heads = 2, .head_dim = 32, .v_head_dim = 32});
  Store store;
  fill_store(model, store, 50, 41);
  const std::vector<float> query = random_floats(43, 4 * 32);
  const std::vector<int32_t> slots = iota_slots(0, 50);
  std::vector<float> out(4 * 32), heads(4 * 32);
  attend(model, model.pool, store.view, slots.data(), 50, query.data(), out.data(), 0.2f);
  // Each call handles one query head. h / 2 picks its key/value head, as 4 heads share 2, and the
  // offsets of h * 32 select that head's part of query and output.
  for (int32_t h = 0; h < 4; ++h)
    attend_heads_range(model, store.view, h / 2, slots.data(), 50, query.data() + h * 32,
                       heads.data() + h * 32, 0.2f);
  EXPECT_EQ(out, heads);
  const std::vector<float> expected = reference_attention(model, store, slots, query, 0.2f);
  EXPECT_LT(max_abs_difference(out, expected), 2e-2f);
}

TEST(Attention, ZeroValuesGiveZeroOutput) {
  FlagGuard guard;
  for (bool fast : {false, true}) {
    if (fast && !has_fast_path()) continue;
    ASSERT_TRUE(set_cpu_feature_flag(fast));
    EngineModel model;
    configure_decoder_model(model,
                            {.n_heads = 2, .n_kv_heads = 1, .head_dim = 16, .v_head_dim = 16});
    Store store;
    // Amplitude 0 makes each value row all zeros, so there is no largest magnitude to scale by. A
    // division by zero while quantising would surface here as NaN.
    fill_store(model, store, 40, 47, 0.0f);
    const std::vector<float> query = random_floats(53, 32);
    const std::vector<int32_t> slots = iota_slots(0, 40);
    std::vector<float> out(32, 1.0f);
    attend(model, model.pool, store.view, slots.data(), 40, query.data(), out.data(), 0.25f);
    EXPECT_EQ(out, std::vector<float>(32, 0.0f));
  }
}

TEST(AttentionThreaded, ChunkPlansForOneAndFourThreadsAgree) {
  if (!has_fast_path()) GTEST_SKIP() << "no int8 fast path on this processor";
  FlagGuard guard;
  ASSERT_TRUE(set_cpu_feature_flag(true));
  EngineModel one, four;
  const DecoderShape shape{.n_heads = 4, .n_kv_heads = 1, .head_dim = 64, .v_head_dim = 64};
  configure_decoder_model(one, shape);
  DecoderShape threaded = shape;
  threaded.pool_threads = 4;
  configure_decoder_model(four, threaded);
  for (int32_t n : {100, 600, 1000}) {
    Store store;
    // Filled once through the first model and read by both, which works because the two shapes
    // differ only in pool_threads.
    fill_store(one, store, n, 59);
    const std::vector<float> query = random_floats(61, 4 * 64, 2.0f);
    const std::vector<int32_t> slots = iota_slots(0, n);
    // One thread plans whole 256-slot blocks; four threads cut 600 into 8 chunks.
    if (n == 600) {
      EXPECT_NE(plan_attention_chunks(1, false, 1, n).chunks,
                plan_attention_chunks(4, false, 1, n).chunks);
    }
    std::vector<float> a(4 * 64), b(4 * 64), nested(4 * 64);
    attend(one, one.pool, store.view, slots.data(), n, query.data(), a.data(), 0.125f);
    attend(four, four.pool, store.view, slots.data(), n, query.data(), b.data(), 0.125f);
    // Another chunk plan adds the partial sums in another grouping, so the results agree closely
    // but need not be bit-identical.
    EXPECT_LT(max_abs_difference(a, b), 1e-4f) << n;
    // Called from inside a pool job everything runs on that thread.
    parallel_for(four.pool, 2, [&](int32_t begin, int32_t) {
      // Only the range that starts at 0 calls attend: nested is one shared output, and a second
      // call would write it at the same time.
      if (begin == 0)
        attend(four, four.pool, store.view, slots.data(), n, query.data(), nested.data(), 0.125f);
    });
    EXPECT_LT(max_abs_difference(a, nested), 1e-4f) << n;
    // The per-head kernel split over four threads equals its single-thread result.
    ASSERT_TRUE(set_cpu_feature_flag(false));
    std::vector<float> heads_one(4 * 64), heads_four(4 * 64);
    attend(one, one.pool, store.view, slots.data(), n, query.data(), heads_one.data(), 0.125f);
    attend(four, four.pool, store.view, slots.data(), n, query.data(), heads_four.data(), 0.125f);
    // Exact here, unlike above: the work is divided between heads, so the order of additions
    // inside a head does not depend on the thread count.
    EXPECT_EQ(heads_one, heads_four);
    // Needed for the next n, whose first comparison expects the int8 path again.
    ASSERT_TRUE(set_cpu_feature_flag(true));
  }
}

TEST(Attention, PrepareQkNormalisesRotatesAndStores) {
  EngineModel model;
  configure_decoder_model(model, {.n_heads = 2, .n_kv_heads = 1, .head_dim = 16, .v_head_dim = 16});
  const int32_t frames = 3, hd = 16, half = 8;
  model.angle_first_position = 0;
  model.angle_cos.resize(frames * half);
  model.angle_sin.resize(frames * half);
  for (int32_t t = 0; t < frames; ++t)
    for (int32_t i = 0; i < half; ++i) {
      // Row t of the table is position t, as the first position is 0. Frame 0 gets angle 0, so cos
      // is 1 and sin 0 and it is only normalised, while later frames turn too.
      model.angle_cos[size_t(t * half + i)] = std::cos(0.3f * float(t * (i + 1)));
      model.angle_sin[size_t(t * half + i)] = std::sin(0.3f * float(t * (i + 1)));
    }
  std::vector<uint8_t> q_norm(2 * hd), k_norm(2 * hd);
  const std::vector<float> qw = random_floats(67, hd, 0.5f), kw = random_floats(71, hd, 0.5f);
  for (int32_t i = 0; i < hd; ++i) {
    const uint16_t q = testing::float_to_half(qw[size_t(i)]);
    const uint16_t k = testing::float_to_half(kw[size_t(i)]);
    // The norm weights are passed as raw bytes holding half floats, so they are copied in bytewise
    // instead of being written through a cast pointer.
    std::memcpy(&q_norm[size_t(2 * i)], &q, 2);
    std::memcpy(&k_norm[size_t(2 * i)], &k, 2);
  }
  std::vector<float> queries = random_floats(73, frames * 2 * hd, 2.0f);
  std::vector<float> keys = random_floats(79, frames * hd, 2.0f);
  std::vector<float> values = random_floats(83, frames * hd, 2.0f);
  // prepare_qk_range works in place on queries and keys, so the inputs are saved for the expected
  // values.
  const std::vector<float> q0 = queries, k0 = keys, v0 = values;
  KvBuffer buffer;
  ASSERT_TRUE(size_kv_buffer(model, buffer, 1, frames));
  // Filled by position, so the order must match the struct. Queries advance by 2 * hd floats a
  // frame because they hold two heads; keys and values have one head and advance by hd.
  PrepareQkContext context{&model,
                           &model,
                           2,
                           1,
                           hd,
                           hd,
                           q_norm.data(),
                           k_norm.data(),
                           queries.data(),
                           2 * hd,
                           keys.data(),
                           hd,
                           values.data(),
                           hd,
                           kv_buffer_view(buffer)};
  prepare_qk_range(context, 0, frames);

  auto expected_head = [&](const float *x, const std::vector<float> &w, int32_t t) {
    std::vector<float> y(x, x + hd);
    float squares = 0.0f;
    for (float v : y) squares += v * v;
    // Divides by the root mean square of the row; the 1e-6 keeps an all-zero row finite. The
    // weight is an offset from 1, so a weight of 0 leaves the normalised value as it is, and it
    // goes through half precision to lose the same digits as the stored bytes.
    const float r = 1.0f / std::sqrt(squares / float(hd) + 1e-6f);
    for (int32_t i = 0; i < hd; ++i)
      y[size_t(i)] =
          y[size_t(i)] * r * (1.0f + testing::half_to_float(testing::float_to_half(w[size_t(i)])));
    std::vector<float> out = y;
    for (int32_t i = 0; i < half; ++i) {
      const float c = model.angle_cos[size_t(t * half + i)],
                  s = model.angle_sin[size_t(t * half + i)];
      // Elements i and i + 8 form a pair turned by one angle. Both results need both old values,
      // so they are read from y and written to out.
      out[size_t(i)] = y[size_t(i)] * c - y[size_t(i + half)] * s;
      out[size_t(i + half)] = y[size_t(i + half)] * c + y[size_t(i)] * s;
    }
    return out;
  };
  for (int32_t t = 0; t < frames; ++t) {
    for (int32_t h = 0; h < 2; ++h) {
      const std::vector<float> want = expected_head(q0.data() + (t * 2 + h) * hd, qw, t);
      for (int32_t i = 0; i < hd; ++i)
        EXPECT_NEAR(queries[size_t((t * 2 + h) * hd + i)], want[size_t(i)], 1e-5f);
    }
    std::vector<float> want_key = expected_head(k0.data() + t * hd, kw, t);
    std::vector<float> value(v0.begin() + t * hd, v0.begin() + (t + 1) * hd);
    std::vector<int8_t> codes(hd);
    // Quantises the keys as prepare_qk_range left them, which shows that the stored row is the
    // rotated one. The same function on the same floats gives the same codes and scale, so these
    // comparisons are exact.
    const float key_scale = quantize_row_i8(keys.data() + t * hd, hd, codes.data());
    EXPECT_EQ(buffer.key_scales[size_t(t)], key_scale);
    EXPECT_TRUE(std::equal(codes.begin(), codes.end(), buffer.key_i8.begin() + t * hd));
    for (int32_t i = 0; i < hd; ++i)
      EXPECT_NEAR(keys[size_t(t * hd + i)], want_key[size_t(i)], 1e-5f);
    // The value row comes from the saved input: values are stored without normalising or rotating.
    const float value_scale = quantize_row_i8(value.data(), hd, codes.data());
    EXPECT_EQ(buffer.value_scales[size_t(t)], value_scale);
  }
}

}  // namespace
}  // namespace velmor
