/*
 * Tests for mixing several parallel streams around a layer: the Sinkhorn normalisation, the int8
 * matrix-vector product and the two mixing steps that use them. mix_streams_in snapshots the
 * streams as int8 codes with one scale and blends them into the layer's input; mix_streams_out
 * then takes the same codes, scale and input, plus the layer's output, and updates the streams in
 * place. The two must run in that order, and a test that needs the old streams copies them first.
 * Expected values come from closed forms or from double-precision sums over the codes.
 */
#include "engine/layers/stream_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "tests/support/qelt_writer.h"

namespace velmor {
namespace {

using testing::float_to_half;
using testing::half_to_float;

std::vector<float> random_vector(size_t n, std::mt19937 &rng, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float &x : v) x = dist(rng);
  return v;
}

TEST(Sinkhorn, EqualLogitsGiveTheUniformMatrix) {
  // A constant matrix is already balanced once scaled, so each entry must be 1 / S whatever the
  // logit: 0.125 for S = 8.
  for (int32_t S = 1; S <= 8; ++S) {
    const std::vector<float> logits(S * S, 0.7f);
    std::vector<float> out(S * S);
    sinkhorn_normalize(logits.data(), out.data(), S, 20);
    for (float v : out) ASSERT_NEAR(v, 1.0f / S, 1e-6f) << S;
  }
  const std::vector<float> logits(16, -3.0f);
  std::vector<float> out(16);
  sinkhorn_normalize(logits.data(), out.data(), 4, 20);
  for (float v : out) EXPECT_EQ(v, 0.25f);
  float one = 0.0f;
  const float l = 5.0f;
  // A single entry is its own row and column, so it must be exactly 1 for any logit.
  sinkhorn_normalize(&l, &one, 1, 20);
  EXPECT_EQ(one, 1.0f);
}

TEST(Sinkhorn, RowsAndColumnsSumToOneAndBothFormsAgree) {
  std::mt19937 rng(1);
  for (int32_t S = 1; S <= 8; ++S) {
    const auto logits = random_vector(S * S, rng, 3.0f);
    std::vector<float> out(S * S), f64(S * S), f32(S * S);
    sinkhorn_normalize(logits.data(), out.data(), S, 20);
    for (int32_t i = 0; i < S; ++i) {
      double row = 0.0, col = 0.0;
      for (int32_t j = 0; j < S; ++j) {
        row += out[i * S + j];
        col += out[j * S + i];
        ASSERT_GT(out[i * S + j], 0.0f);
      }
      // Alternating normalisation leaves exact only the side done last, so columns are held to
      // 1e-5 while rows, still converging after 20 rounds, get 1e-3.
      EXPECT_NEAR(col, 1.0, 1e-5) << S;
      EXPECT_NEAR(row, 1.0, 1e-3) << S;
    }
    // The double exponential form and the float log form are called directly, so both are checked
    // at each size, whichever one sinkhorn_normalize picks.
    sinkhorn_exp_f64(logits.data(), f64.data(), S, 20);
    sinkhorn_log_f32(logits.data(), f32.data(), S, 20);
    for (int32_t k = 0; k < S * S; ++k) EXPECT_NEAR(f64[k], f32[k], 2e-5f) << S << ":" << k;
  }
}

TEST(Sinkhorn, ZeroIterationsGiveTheExponentials) {
  const std::vector<float> logits = {0.0f, 1.0f, -1.0f, 2.0f, 0.5f, 0.5f, 0.5f, 0.5f,
                                     3.0f, 0.0f, 0.0f,  0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<float> out(16);
  sinkhorn_normalize(logits.data(), out.data(), 4, 0);  // row-max shifted
  // With S = 4 each row has its maximum subtracted first. Row 0 has maximum 2, so its entries 2
  // and 0 become e^0 = 1 and e^-2; row 3 has maximum 4, so its last entry is 1.
  EXPECT_FLOAT_EQ(out[3], 1.0f);
  EXPECT_FLOAT_EQ(out[0], std::exp(-2.0f));
  EXPECT_FLOAT_EQ(out[15], 1.0f);
  const std::vector<float> three = {0.0f, 1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> out3(9);
  sinkhorn_normalize(three.data(), out3.data(), 3, 0);  // plain
  // With S = 3 no shift is applied, so logit 2 gives e^2 and logit 0 gives 1. Without iterations
  // the result therefore depends on the size, a difference that normalising would cancel.
  EXPECT_FLOAT_EQ(out3[2], std::exp(2.0f));
  EXPECT_FLOAT_EQ(out3[0], 1.0f);
}

TEST(MatvecI8, ExactSumsAndScales) {
  // The flag is global and is put back on the last line. The checks here are EXPECT, which carry
  // on after a failure, so that line is still reached.
  const bool saved = cpu_feature_flag;
  for (bool fast : {false, true}) {
    if (!set_cpu_feature_flag(fast)) continue;
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> code(-128, 127);
    // The lengths sit just below, at and above 16, and include one that leaves a remainder of 4,
    // so leftovers after blocks of 16 are covered.
    for (int32_t n : {1, 15, 16, 17, 100, 2048}) {
      std::vector<int8_t> x(n), rows(7 * n);
      for (auto &c : x) c = static_cast<int8_t>(code(rng));
      for (auto &c : rows) c = static_cast<int8_t>(code(rng));
      const std::vector<float> scales = {1.0f, 0.5f, 2.0f, 0.25f, 3.0f, 1.5f, 0.125f};
      std::vector<float> out(7);
      matvec_i8(x.data(), rows.data(), scales.data(), n, 7, out.data(), 0.75f);
      for (int r = 0; r < 7; ++r) {
        int64_t dot = 0;
        for (int i = 0; i < n; ++i) dot += int64_t{x[i]} * rows[r * n + i];
        // At n = 2048 a sum can reach 2048 * 128 * 128 = 2^25, which fits in 32 bits but is beyond
        // the 2^24 up to which float holds every integer. Equality thus needs an exact integer
        // sum, one conversion to float, and the two scales multiplied together first.
        EXPECT_EQ(out[r], (0.75f * scales[r]) * static_cast<float>(dot)) << n << ":" << r;
      }
    }
    std::vector<float> out(3, 9.0f);
    // With no columns the null pointers must not be read, yet the three outputs must still be set
    // to zero.
    matvec_i8(nullptr, nullptr, nullptr, 0, 3, out.data(), 1.0f);
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
  }
  set_cpu_feature_flag(saved);
}

// One layer's stream-mix weights, owned by the test; fp16 values rounded on entry.
struct MixLayer {
  int32_t S = 0, d = 0;
  // Alpha holds the pre, post and residual factors in that order. Zero bits are 0.0 in fp16, so a
  // new layer has no learned influence.
  std::vector<uint16_t> alpha{0, 0, 0}, bias_pre, bias_post, bias_res;
  std::vector<int8_t> pre, post, res;
  std::vector<float> pre_scales, post_scales, res_scales;

  MixLayer(int32_t S, int32_t d) : S(S), d(d) {
    bias_pre.assign(S, 0);
    bias_post.assign(S, 0);
    bias_res.assign(S * S, 0);
    // Each projection row spans the whole snapshot of S * d codes. Pre and post have one row per
    // stream, the residual one per pair of streams, hence S * S * S * d.
    pre.assign(size_t(S) * S * d, 0);
    post.assign(size_t(S) * S * d, 0);
    res.assign(size_t(S) * S * S * d, 0);
    pre_scales.assign(S, 1.0f);
    post_scales.assign(S, 1.0f);
    res_scales.assign(S * S, 1.0f);
  }
  void randomise(std::mt19937 &rng) {
    std::uniform_int_distribution<int> code(-127, 127);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Values are rounded to fp16 here, so references must read them back through half_to_float and
    // not reuse the drawn number.
    for (auto &a : alpha) a = float_to_half(u(rng));
    for (auto *v : {&bias_pre, &bias_post, &bias_res})
      for (auto &b : *v) b = float_to_half(u(rng));
    for (auto *v : {&pre, &post, &res})
      for (auto &c : *v) c = static_cast<int8_t>(code(rng));
    for (auto *v : {&pre_scales, &post_scales, &res_scales})
      for (auto &s : *v) s = 0.002f * (1.0f + u(rng) * 0.5f);
  }
  // Borrows the layer's storage, so the layer must outlive the view. randomise() writes in place
  // and leaves an earlier view valid.
  StreamMixWeights view() const {
    StreamMixWeights w;
    w.alpha_pre = reinterpret_cast<const uint8_t *>(&alpha[0]);
    w.alpha_post = reinterpret_cast<const uint8_t *>(&alpha[1]);
    w.alpha_res = reinterpret_cast<const uint8_t *>(&alpha[2]);
    w.bias_pre = reinterpret_cast<const uint8_t *>(bias_pre.data());
    w.bias_post = reinterpret_cast<const uint8_t *>(bias_post.data());
    w.bias_res = reinterpret_cast<const uint8_t *>(bias_res.data());
    w.proj_pre = pre.data();
    w.proj_post = post.data();
    w.proj_res = res.data();
    w.proj_pre_scales = pre_scales.data();
    w.proj_post_scales = post_scales.data();
    w.proj_res_scales = res_scales.data();
    return w;
  }
};

double sigmoid(double t) { return 1.0 / (1.0 + std::exp(-t)); }

TEST(StreamMix, ZeroStreamsAndZeroWeightsFavourTheOwnStream) {
  const int32_t S = 4, d = 8;
  MixLayer layer(S, d);
  std::vector<float> streams(S * d, 0.0f), input(d, 1.0f);
  std::vector<int8_t> codes(S * d, 9);
  float scale = 0.0f;
  // An all-zero snapshot has no largest value to scale by, so the scale must be 1 and the codes 0.
  // The initial 9s and 1s show that both outputs are really written.
  mix_streams_in(layer.view(), 2, streams.data(), S, d, codes.data(), &scale, input.data());
  EXPECT_EQ(scale, 1.0f);
  for (int8_t c : codes) EXPECT_EQ(c, 0);
  for (float v : input) EXPECT_EQ(v, 0.0f);
  // Distinct constant streams: the own stream weighs sigma(4), the others sigma(-4).
  for (int32_t k = 0; k < S; ++k)
    for (int32_t j = 0; j < d; ++j) streams[k * d + j] = float(k + 1);
  mix_streams_in(layer.view(), 2, streams.data(), S, d, codes.data(), &scale, input.data());
  // Own stream 2 holds 3, so the sum is 0.98201 * 3 + 0.01799 * 7, about 3.072.
  const double expect = sigmoid(4) * 3 + sigmoid(-4) * (1 + 2 + 4);
  for (float v : input) EXPECT_NEAR(v, expect, 1e-5);
  // An unchanged layer only remixes: equal residual logits make every stream the mean.
  auto before = streams;
  // Passing the input as the output makes the layer's change zero, leaving only the remix: (1 + 2
  // + 3 + 4) / 4 = 2.5.
  mix_streams_out(layer.view(), 2, codes.data(), scale, input.data(), input.data(), streams.data(),
                  S, d);
  for (float v : streams) EXPECT_NEAR(v, 2.5f, 1e-5f);
  // The layer's contribution enters the own stream at 2 sigma(0) = 1, others at 2 sigma(-4).
  streams = before;
  // The output is the input plus 1, so what each stream gains over 2.5 is its post weight itself:
  // 1 for stream 2 and about 0.036 for the others.
  std::vector<float> output(input);
  for (float &v : output) v += 1.0f;
  mix_streams_out(layer.view(), 2, codes.data(), scale, output.data(), input.data(), streams.data(),
                  S, d);
  for (int32_t k = 0; k < S; ++k) {
    const double post = k == 2 ? 1.0 : 2.0 * sigmoid(-4);
    EXPECT_NEAR(streams[k * d], 2.5 + post, 1e-5) << k;
  }
}

TEST(StreamMix, SingleStream) {
  std::mt19937 rng(3);
  const int32_t S = 1, d = 16;
  MixLayer layer(S, d);
  layer.randomise(rng);
  auto streams = random_vector(d, rng);
  const auto orig = streams;
  std::vector<int8_t> codes(d);
  std::vector<float> input(d);
  float scale = 0.0f;
  mix_streams_in(layer.view(), 0, streams.data(), S, d, codes.data(), &scale, input.data());
  float z[1], zp[1];
  // The gates are recomputed from the codes that mix_streams_in returned, not from the streams,
  // because both mixing steps work from that quantised snapshot.
  matvec_i8(codes.data(), layer.pre.data(), layer.pre_scales.data(), d, 1, z, scale);
  matvec_i8(codes.data(), layer.post.data(), layer.post_scales.data(), d, 1, zp, scale);
  const double pre =
      sigmoid(double(z[0]) * half_to_float(layer.alpha[0]) + 4 + half_to_float(layer.bias_pre[0]));
  for (int32_t j = 0; j < d; ++j) EXPECT_NEAR(input[j], pre * orig[j], 1e-5);
  auto output = random_vector(d, rng);
  mix_streams_out(layer.view(), 0, codes.data(), scale, output.data(), input.data(), streams.data(),
                  S, d);
  const double post = 2.0 * sigmoid(double(zp[0]) * half_to_float(layer.alpha[1]) +
                                    half_to_float(layer.bias_post[0]));
  for (int32_t j = 0; j < d; ++j)
    EXPECT_NEAR(streams[j], orig[j] + post * (output[j] - input[j]), 1e-5);
}

TEST(StreamMix, MatchesReferenceForRandomWeights) {
  std::mt19937 rng(4);
  for (int32_t S : {2, 3, 4, 8}) {
    const int32_t d = 24, n = S * d;
    MixLayer layer(S, d);
    layer.randomise(rng);
    auto streams = random_vector(n, rng, 2.0f);
    const auto orig = streams;
    std::vector<int8_t> codes(n);
    std::vector<float> input(d);
    float scale = 0.0f;
    const int32_t own = S - 1;
    mix_streams_in(layer.view(), own, streams.data(), S, d, codes.data(), &scale, input.data());
    // Snapshot: RMS normalised, absmax int8.
    double q = 0.0, top = 0.0;
    for (float v : orig) q += double(v) * v;
    // The mean square runs over all streams together, and the 1e-6 keeps the root away from zero.
    const double r = 1.0 / std::sqrt(q / n + 1e-6);
    for (float v : orig) top = std::max(top, std::fabs(v * r));
    EXPECT_NEAR(scale, top / 127.0, 1e-6 * top);
    // Rounding to the nearest code is off by at most half a step; the extra 0.0001 allows for
    // float error.
    for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(codes[i], orig[i] * r / scale, 0.5001) << i;
    // Sums in integers and scales afterwards, so the reference adds no rounding error of its own
    // to the dot product.
    auto dot = [&](const std::vector<int8_t> &rows, const std::vector<float> &rs, int row) {
      int64_t s = 0;
      for (int32_t i = 0; i < n; ++i) s += int64_t{codes[i]} * rows[size_t(row) * n + i];
      return double(scale) * rs[row] * double(s);
    };
    std::vector<double> pre(S);
    for (int32_t k = 0; k < S; ++k)
      pre[k] = sigmoid(dot(layer.pre, layer.pre_scales, k) * half_to_float(layer.alpha[0]) +
                       (k == own ? 4 : -4) + half_to_float(layer.bias_pre[k]));
    for (int32_t j = 0; j < d; ++j) {
      double ref = 0.0;
      for (int32_t k = 0; k < S; ++k) ref += pre[k] * orig[k * d + j];
      ASSERT_NEAR(input[j], ref, 1e-4);
    }
    const auto output = random_vector(d, rng);
    mix_streams_out(layer.view(), own, codes.data(), scale, output.data(), input.data(),
                    streams.data(), S, d);
    std::vector<float> logits(S * S), H(S * S);
    // Entry e = i * S + k is the weight that stream k has in the new stream i, the same layout H
    // is read with below.
    for (int32_t e = 0; e < S * S; ++e)
      logits[e] = float(dot(layer.res, layer.res_scales, e) * half_to_float(layer.alpha[2]) +
                        half_to_float(layer.bias_res[e]));
    // The reference uses the function under test for this step, so its correctness rests on the
    // Sinkhorn tests above.
    sinkhorn_normalize(logits.data(), H.data(), S, 20);
    for (int32_t i = 0; i < S; ++i) {
      const double post =
          2.0 * sigmoid(dot(layer.post, layer.post_scales, i) * half_to_float(layer.alpha[1]) +
                        (i == own ? 0 : -4) + half_to_float(layer.bias_post[i]));
      for (int32_t j = 0; j < d; ++j) {
        double ref = post * (double(output[j]) - input[j]);
        // The sum must read the streams from before the call, since mix_streams_out has already
        // overwritten them.
        for (int32_t k = 0; k < S; ++k) ref += double(H[i * S + k]) * orig[k * d + j];
        ASSERT_NEAR(streams[i * d + j], ref, 1e-4) << S << " " << i << "," << j;
      }
    }
  }
}

TEST(StreamMix, NonFiniteStreamsNeverMakeWildCodes) {
  const int32_t S = 2, d = 4;
  MixLayer layer(S, d);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The snapshot is normalised over both streams together, so one bad value could spread through
  // the RMS to the shared scale, which must stay finite.
  for (float bad : {nan, inf, -inf}) {
    std::vector<float> streams = {1, 2, 3, bad, 5, 6, 7, 8};
    std::vector<int8_t> codes(S * d);
    std::vector<float> input(d);
    float scale = 0.0f;
    mix_streams_in(layer.view(), 0, streams.data(), S, d, codes.data(), &scale, input.data());
    EXPECT_TRUE(std::isfinite(scale));
    for (int8_t c : codes) EXPECT_TRUE(c >= -128 && c <= 127);
  }
}

TEST(StreamMix, PoolEntriesRunEveryRow) {
  std::mt19937 rng(5);
  const int32_t S = 3, d = 8, rows = 5;
  MixLayer layer(S, d);
  layer.randomise(rng);
  const StreamMixWeights view = layer.view();
  auto streams = random_vector(size_t(rows) * S * d, rng);
  auto expect = streams;
  const auto hidden = random_vector(size_t(rows) * d, rng);
  std::vector<int8_t> codes(streams.size()), codes_ref(streams.size());
  std::vector<float> scales(rows), scales_ref(rows), input(rows * d), input_ref(rows * d);
  // Filled by position: the weights, own stream 1, the sizes, the distance S * d between rows,
  // then the buffers. The job only points at them, and hidden stands in for the layer's output.
  StreamMixJob job{
      &view,        1, S, d, S * d, streams.data(), codes.data(), scales.data(), input.data(),
      hidden.data()};
  // The input step covers the rows in two ranges and must finish for a row before that row's
  // output step, which reads its codes, scale and input.
  mix_streams_in_entry(&job, 0, 2);
  mix_streams_in_entry(&job, 2, rows);
  mix_streams_out_entry(&job, 0, rows);
  for (int32_t r = 0; r < rows; ++r) {
    float *s = expect.data() + r * S * d;
    // The reference finishes both steps for one row before the next. The results can match only
    // because rows share nothing but the weights.
    mix_streams_in(view, 1, s, S, d, codes_ref.data() + r * S * d, &scales_ref[r],
                   input_ref.data() + r * d);
    mix_streams_out(view, 1, codes_ref.data() + r * S * d, scales_ref[r], hidden.data() + r * d,
                    input_ref.data() + r * d, s, S, d);
  }
  EXPECT_EQ(streams, expect);
  EXPECT_EQ(codes, codes_ref);
}

}  // namespace
}  // namespace velmor
