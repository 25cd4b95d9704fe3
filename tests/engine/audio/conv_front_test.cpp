/*
 * Checks the convolution front end bit for bit against a direct computation of the same stages
 * over the whole sequence. FrontFixture owns random weights, and its linear() callback supplies
 * the matrix product to both sides, finding each matrix by the address of its TensorView. Because
 * the comparison with the reference is on raw bytes, both sides must round and accumulate in the
 * same order. Further tests cover size rounding, refused weights, the two settings of the CPU
 * feature flag, thread counts and reused buffers.
 */
#include "engine/audio/conv_front.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/layers/silu.h"

namespace velmor {
namespace {

// Each call advances the caller's generator, so the values depend on the seed and on the order of
// the calls before it.
std::vector<float> random_vector(size_t n, std::mt19937 &rng, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float &x : v) x = dist(rng);
  return v;
}

// Front weights with float matrices standing in for the quantised ones, and a product
// that is exact per row (so tiling cannot change it).
struct FrontFixture {
  // Holds raw pointers into the members below, and the matrices are keyed by addresses inside
  // views, so the fixture has to stay where it was built; a copy would still point at the
  // original.
  ConvFrontWeights weights;
  std::vector<float> stage1;
  // Indexed by stage number from 2 upwards, hence the extra element. In views the slot after the
  // last stage belongs to the projection.
  std::vector<float> depthwise[kMaxConvStages + 1];
  TensorView views[kMaxConvStages + 2];
  std::map<const TensorView *, std::vector<float>> matrices;
  std::vector<bool> batched_calls;

  FrontFixture(int32_t A, int32_t St, int32_t B0, int32_t d, std::mt19937 &rng) {
    weights.channels = A;
    weights.stages = St;
    weights.mel_bands = B0;
    weights.d_model = d;
    // Nine taps for each channel, stored tap first: tap (i, j) of channel c is at (3 * i + j) * A
    // + c.
    stage1 = random_vector(9 * A, rng, 0.6f);
    weights.stage1_kernel = stage1.data();
    // Only the bin counts are used here, so a single frame is enough.
    const ConvSizes sizes = conv_front_sizes(1, B0, St);
    for (int32_t s = 2; s <= St; ++s) {
      depthwise[s] = random_vector(9 * A, rng, 0.6f);
      weights.depthwise[s] = depthwise[s].data();
      views[s].kind = kTensorQuantized;
      views[s].dims[0] = A;
      views[s].dims[1] = A;
      matrices[&views[s]] = random_vector(size_t(A) * A, rng, 0.5f);
      weights.pointwise[s] = &views[s];
    }
    TensorView &proj = views[kMaxConvStages + 1];
    proj.kind = kTensorQuantized;
    proj.dims[0] = d;
    // One input for each channel and remaining bin: 80 bands after two stages leave 20 bins, so 16
    // channels give 320 inputs.
    proj.dims[1] = static_cast<uint32_t>(A * sizes.bins[St]);
    matrices[&proj] = random_vector(size_t(d) * proj.dims[1], rng, 0.3f);
    weights.projection = &proj;
  }

  ConvLinear linear() {
    // The callable captures the fixture by pointer and must not outlive it.
    return [this](const float *x, const TensorView &w, float *y, int32_t rows, bool batched) {
      // Only projection calls are recorded. The push_back takes no lock, so these calls must not
      // overlap.
      if (&w == weights.projection) batched_calls.push_back(batched);
      const auto &m = matrices.at(&w);
      const int32_t out = w.dims[0], in = w.dims[1];
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t o = 0; o < out; ++o) {
          // Each output starts from zero and adds its columns in ascending order with one rounding
          // per step. It reads only its own row, so the number of rows in a call cannot change the
          // bits.
          float acc = 0.0f;
          for (int32_t c = 0; c < in; ++c)
            acc = std::fma(m[size_t(o) * in + c], x[size_t(r) * in + c], acc);
          y[size_t(r) * out + o] = acc;
        }
    };
  }
};

// Every stage over the whole sequence at once, written out directly, then the
// projection of every frame.
std::vector<float> whole_sequence(FrontFixture &fx, const std::vector<float> &features,
                                  int32_t F0) {
  const auto &w = fx.weights;
  const int32_t A = w.channels;
  const ConvSizes sz = conv_front_sizes(F0, w.mel_bands, w.stages);
  std::vector<float> prev = features;  // stage 0: one channel
  int32_t prev_channels = 1;
  for (int32_t s = 1; s <= w.stages; ++s) {
    const int64_t F = sz.frames[s], Bn = sz.bins[s], Fi = sz.frames[s - 1], Bi = sz.bins[s - 1];
    const float *kernel = s == 1 ? w.stage1_kernel : w.depthwise[s];
    std::vector<float> out(size_t(F * Bn * A), 0.0f);
    for (int64_t t = 0; t < F; ++t)
      for (int64_t k = 0; k < Bn; ++k)
        for (int32_t c = 0; c < A; ++c) {
          float acc = 0.0f;
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
              // Stride 2 with one element of padding: output t reads inputs 2t-1 to 2t+1. With 5
              // input frames, t = 0 loses frame -1 and t = 2 loses frame 5; skipping them has the
              // effect of zero padding.
              const int64_t f = 2 * t - 1 + i, b = 2 * k - 1 + j;
              if (f < 0 || f >= Fi || b < 0 || b >= Bi) continue;
              // Stage 1 feeds its single input channel to all A outputs; later stages keep each
              // channel separate. When A is 1 both index forms give the same element.
              const float x = prev_channels == 1 ? prev[f * Bi + b] : prev[(f * Bi + b) * A + c];
              acc = std::fma(kernel[(3 * i + j) * A + c], x, acc);
            }
          out[(t * Bn + k) * A + c] = acc;
        }
    // From stage 2 on, every frame and bin position is one row of the channel product. The
    // activation comes only after this mixing, not between the two steps.
    if (s >= 2) {
      std::vector<float> mixed(out.size());
      fx.linear()(out.data(), *w.pointwise[s], mixed.data(), static_cast<int32_t>(F * Bn), false);
      out = mixed;
    }
    for (int64_t t = 0; t < F; ++t) silu_row(out.data() + t * Bn * A, Bn * A);
    prev = out;
    prev_channels = A;
  }
  const int64_t T = sz.frames[w.stages], Bo = sz.bins[w.stages];
  std::vector<float> flat(size_t(T * Bo * A));
  // Reorders each frame from bin-major to channel-major, the input order of the projection. With 4
  // channels and 20 bins, channel 1 of bin 3 moves from offset 13 to offset 23.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t k = 0; k < Bo; ++k)
      for (int32_t c = 0; c < A; ++c) flat[t * Bo * A + c * Bo + k] = prev[(t * Bo + k) * A + c];
  std::vector<float> hidden(size_t(T) * w.d_model);
  fx.linear()(flat.data(), *w.projection, hidden.data(), static_cast<int32_t>(T), true);
  return hidden;
}

struct FrontCase {
  int32_t F0, B0, A, St, d;
  // Expected output frames, F0 halved St times rounding up: 37 frames through three stages give
  // 19, 10, then 5.
  int32_t T;
};

class ConvFrontTiling : public ::testing::TestWithParam<FrontCase> {};

TEST_P(ConvFrontTiling, EqualsWholeSequenceComputation) {
  const FrontCase c = GetParam();
  std::mt19937 rng(c.F0 * 31 + c.B0);
  FrontFixture fx(c.A, c.St, c.B0, c.d, rng);
  const auto features = random_vector(size_t(c.F0) * c.B0, rng, 2.0f);
  ComputePool pool;
  start_compute_pool(pool, 2);
  ConvFrontBuffers buf;
  buf.encoder_hidden.assign(7, 1.0f);  // stale content from an earlier pass
  const int32_t T = run_conv_frontend(fx.weights, pool, buf, features.data(), c.F0, fx.linear());
  ASSERT_EQ(T, c.T);
  ASSERT_EQ(buf.encoder_hidden.size(), size_t(T) * c.d);
  // Copied before the reference runs, because whole_sequence calls the same projection and would
  // add its own entry.
  const auto projection_calls = fx.batched_calls;
  const auto ref = whole_sequence(fx, features, c.F0);
  ASSERT_EQ(ref.size(), buf.encoder_hidden.size());
  EXPECT_TRUE(ref.empty() ||
              std::memcmp(ref.data(), buf.encoder_hidden.data(), ref.size() * 4) == 0);
  // The projection always takes the several-row product, one call per tile.
  EXPECT_EQ(projection_calls.size(), size_t((T + 7) / 8));
  for (bool b : projection_calls) EXPECT_TRUE(b);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ConvFrontTiling,
    ::testing::Values(FrontCase{0, 8, 4, 2, 8, 0},        // no frame: nothing runs
                      FrontCase{1, 8, 3, 4, 8, 1},        // one frame through four stages
                      FrontCase{5, 5, 2, 1, 4, 3},        // odd count rounds up, one stage
                      FrontCase{16, 80, 4, 1, 8, 8},      // exactly one tile
                      FrontCase{64, 80, 16, 2, 16, 16},   // two whole tiles, A a multiple of 16
                      FrontCase{3000, 80, 4, 2, 8, 750},  // 94 tiles, the last of 6 frames
                      FrontCase{37, 13, 5, 3, 6, 5}, FrontCase{200, 81, 6, 4, 12, 13},
                      FrontCase{100, 1, 1, 2, 3, 25}),
    [](const auto &info) {
      const FrontCase &c = info.param;
      return "F" + std::to_string(c.F0) + "_B" + std::to_string(c.B0) + "_A" + std::to_string(c.A) +
             "_St" + std::to_string(c.St);
    });

TEST(ConvFront, SizesHalveRoundingUp) {
  const ConvSizes s = conv_front_sizes(3000, 80, 2);
  EXPECT_EQ(s.frames[1], 1500);
  EXPECT_EQ(s.frames[2], 750);
  EXPECT_EQ(s.bins[1], 40);
  EXPECT_EQ(s.bins[2], 20);
  const ConvSizes odd = conv_front_sizes(5, 81, 2);
  EXPECT_EQ(odd.frames[1], 3);
  EXPECT_EQ(odd.frames[2], 2);
  EXPECT_EQ(odd.bins[2], 21);
  EXPECT_EQ(conv_front_sizes(1, 1, 4).frames[4], 1);
}

TEST(ConvFront, InconsistentWeightsAreRefused) {
  std::mt19937 rng(1);
  ComputePool pool;
  start_compute_pool(pool, 1);
  ConvFrontBuffers buf;
  const auto features = random_vector(40 * 8, rng);
  struct Break {
    const char *what;
    void (*apply)(FrontFixture &);
  };
  const Break breaks[] = {
      {"projection width", [](FrontFixture &f) { f.views[kMaxConvStages + 1].dims[1] += 1; }},
      {"projection rows", [](FrontFixture &f) { f.views[kMaxConvStages + 1].dims[0] = 7; }},
      {"pointwise shape", [](FrontFixture &f) { f.views[2].dims[1] = 5; }},
      {"missing depthwise kernel", [](FrontFixture &f) { f.weights.depthwise[2] = nullptr; }},
      {"five stages", [](FrontFixture &f) { f.weights.stages = 5; }},
      {"no channels", [](FrontFixture &f) { f.weights.channels = 0; }},
      {"absurd channels", [](FrontFixture &f) { f.weights.channels = 1 << 27; }},
  };
  // A new fixture for each entry keeps one broken field from hiding the effect of the next.
  for (const auto &b : breaks) {
    FrontFixture fx(4, 2, 8, 8, rng);
    b.apply(fx);
    EXPECT_EQ(run_conv_frontend(fx.weights, pool, buf, features.data(), 40, fx.linear()), -1)
        << b.what;
  }
  // The weights are intact here, so the negative frame count alone must cause the refusal.
  FrontFixture fx(4, 2, 8, 8, rng);
  EXPECT_EQ(run_conv_frontend(fx.weights, pool, buf, features.data(), -1, fx.linear()), -1);
}

TEST(ConvFront, FastAndPortableStagesAgreeBitForBit) {
  const bool saved = cpu_feature_flag;
  if (!set_cpu_feature_flag(true)) GTEST_SKIP() << "no fast path on this processor";
  std::mt19937 rng(3);
  ComputePool pool;
  start_compute_pool(pool, 1);
  // Channel counts below 16, equal to 16, and 16 with 8 left over.
  for (int32_t A : {5, 16, 24}) {
    FrontFixture fx(A, 3, 80, 8, rng);
    const auto features = random_vector(size_t(70) * 80, rng, 2.0f);
    ConvFrontBuffers fast, portable;
    set_cpu_feature_flag(true);
    // 70 frames become 35, 18, then 9.
    ASSERT_EQ(run_conv_frontend(fx.weights, pool, fast, features.data(), 70, fx.linear()), 9);
    set_cpu_feature_flag(false);
    ASSERT_EQ(run_conv_frontend(fx.weights, pool, portable, features.data(), 70, fx.linear()), 9);
    EXPECT_EQ(std::memcmp(fast.encoder_hidden.data(), portable.encoder_hidden.data(),
                          fast.encoder_hidden.size() * 4),
              0)
        << A;
  }
  set_cpu_feature_flag(saved);
}

TEST(ConvFrontThreaded, PoolSplitGivesTheSameBits) {
  std::mt19937 rng(2);
  FrontFixture fx(16, 3, 80, 16, rng);
  const auto features = random_vector(size_t(333) * 80, rng, 2.0f);
  ComputePool one, four;
  start_compute_pool(one, 1);
  start_compute_pool(four, 4);
  ConvFrontBuffers a, b;
  ASSERT_EQ(run_conv_frontend(fx.weights, one, a, features.data(), 333, fx.linear()), 42);
  ASSERT_EQ(run_conv_frontend(fx.weights, four, b, features.data(), 333, fx.linear()), 42);
  EXPECT_EQ(a.encoder_hidden, b.encoder_hidden);
  // Buffers reused by a shorter input give that input's rows.
  ASSERT_EQ(run_conv_frontend(fx.weights, four, b, features.data(), 20, fx.linear()), 3);
  ConvFrontBuffers fresh;
  run_conv_frontend(fx.weights, one, fresh, features.data(), 20, fx.linear());
  EXPECT_EQ(fresh.encoder_hidden, b.encoder_hidden);
}

}  // namespace
}  // namespace velmor
