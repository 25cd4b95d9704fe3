// The audio parts on a bound speech model: the model's own tables, quantised products
// and converted mixer and stream-mix weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/audio/conv_front.h"
#include "engine/audio/features.h"
#include "engine/compute/cpu_features.h"
#include "engine/compute/dequantize.h"
#include "engine/compute/layer_kernels.h"
#include "engine/layers/mixer.h"
#include "engine/layers/silu.h"
#include "engine/layers/stream_mix.h"
#include "engine/model/engine_model.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {

// The tests' frame and row counts follow from these numbers: a hop of 160 samples turns 32000
// samples into 200 feature frames, and the two convolution stages together cut the frames by four,
// rounding up.
testing::SpeechCheckpointConfig audio_config() {
  testing::SpeechCheckpointConfig c;
  c.fft_size = 512;
  c.window_length = 400;
  c.hop_length = 160;
  c.mel_bands = 40;
  c.conv_channels = 16;
  c.conv_stages = 2;
  return c;
}

// Puts the process-wide flag back on leaving the scope, also when a failed ASSERT returns early,
// so forcing one kernel path does not carry over into later tests.
struct FeatureFlagGuard {
  bool saved = cpu_feature_flag;
  ~FeatureFlagGuard() { set_cpu_feature_flag(saved); }
};

// Noise is added to every sample, so the stretches without the tone are not digital silence. The
// seed fixes the signal: a failure can be repeated.
std::vector<float> noisy_tone(int64_t n, uint32_t seed) {
  auto x = testing::tone_burst(n, n / 4, n / 2, 600.0, 0.3);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float &v : x) v += noise(rng);
  return x;
}

TEST(AudioModelThreaded, FeaturesUseTheBoundTables) {
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  const auto x = noisy_tone(32000, 1);
  FrontEndBuffers buf;
  ASSERT_EQ(compute_features(*b.model, b.model->pool, buf, x.data(), x.size()), 200);
  EXPECT_TRUE(speech_gate_open(speech_level_spread(buf)));
  const std::vector<float> silence(32000, 0.0f);
  // The same buffers are used again on purpose: levels left over from the tone would keep the gate
  // open.
  ASSERT_EQ(compute_features(*b.model, b.model->pool, buf, silence.data(), silence.size()), 200);
  EXPECT_FALSE(speech_gate_open(speech_level_spread(buf)));
}

TEST(AudioModelThreaded, ConvFrontRowsDoNotDependOnTheInputLength) {
  // Output row t reads feature frames below 4 (t + 1) only (two stages): those rows of a
  // shortened input must come out with the same bits, through the real quantised
  // products, on both kernel paths.
  FeatureFlagGuard guard;
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  const auto x = noisy_tone(16000 * 3, 2);
  FrontEndBuffers feats;
  const int32_t F0 = compute_features(*b.model, b.model->pool, feats, x.data(), x.size());
  ASSERT_EQ(F0, 300);
  for (bool fast : {true, false}) {
    // A path that cannot be selected here is skipped, not failed.
    if (!set_cpu_feature_flag(fast)) continue;
    ConvFrontBuffers full, part;
    ASSERT_EQ(
        run_conv_frontend(*b.model, compute_context(*b.model), full, feats.features.data(), F0),
        75);
    // 61 frames are 15 full groups of four and one frame over, which still yields a row: (61 + 3)
    // / 4 = 16.
    ASSERT_EQ(
        run_conv_frontend(*b.model, compute_context(*b.model), part, feats.features.data(), 61),
        16);
    const size_t d = b.model->d_model;
    // This division rounds down, to 15. Row 14 reads frames below 60, which both inputs have; row
    // 15 may read up to frame 63, past the end of the short input, so it is left out.
    const size_t same_rows = 61 / 4;  // rows whose inputs lie inside both
    EXPECT_EQ(std::memcmp(full.encoder_hidden.data(), part.encoder_hidden.data(),
                          same_rows * d * sizeof(float)),
              0)
        << (fast ? "fast" : "portable");
    for (float v : full.encoder_hidden) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(AudioModelThreaded, ConvFrontMatchesDequantisedFloatComputation) {
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  EngineModel &m = *b.model;
  const auto x = noisy_tone(16000, 3);
  FrontEndBuffers feats;
  const int32_t F0 = compute_features(m, m.pool, feats, x.data(), x.size());
  ConvFrontBuffers out;
  const int32_t T = run_conv_frontend(m, compute_context(m), out, feats.features.data(), F0);
  ASSERT_EQ(T, (F0 + 3) / 4);
  // The same front with each quantised matrix dequantised to floats and multiplied
  // exactly: the int8 activations differ from it only by their rounding.
  const ConvLinear exact = [&m](const float *xr, const TensorView &W, float *y, int32_t rows,
                                bool) {
    // The matrix is stored as outputs by inputs. Each of its rows is dequantised once and then
    // applied to all the input rows, so only one row of floats is held at a time.
    const uint32_t o = W.dims[0], in = W.dims[1];
    std::vector<float> w(in);
    for (uint32_t r = 0; r < o; ++r) {
      dequantize_row(code_levels(m), W, r, w.data());
      for (int32_t k = 0; k < rows; ++k) {
        // Summing in double keeps the reference's own rounding far below the int8 error being
        // measured.
        double acc = 0.0;
        for (uint32_t c = 0; c < in; ++c) acc += double{w[c]} * xr[size_t(k) * in + c];
        y[size_t(k) * o + r] = static_cast<float>(acc);
      }
    }
  };
  ConvFrontBuffers ref;
  // Only the matrix product is swapped for the exact one; weights, pool and features are those of
  // the first run.
  ASSERT_EQ(run_conv_frontend(conv_front_weights(m), m.pool, ref, feats.features.data(), F0, exact),
            T);
  double peak = 0.0, worst = 0.0;
  for (size_t i = 0; i < ref.encoder_hidden.size(); ++i) {
    peak = std::max(peak, std::fabs(double(ref.encoder_hidden[i])));
    worst = std::max(worst, std::fabs(double(ref.encoder_hidden[i]) - out.encoder_hidden[i]));
  }
  EXPECT_GT(peak, 0.0);
  // The bound is relative to the largest reference value: a peak of 2.0 allows an error of 0.1 in
  // any element, also in one near zero.
  EXPECT_LT(worst, 0.05 * peak);
}

TEST(AudioModelThreaded, MixerBlocksOfTheModel) {
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  EngineModel &m = *b.model;
  const MixerDims dims = mixer_dims(m);
  // The Kronecker steps below view a flat vector of m entries as an a by b matrix, which needs
  // this product to hold.
  ASSERT_EQ(dims.a * dims.b, dims.m);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(dims.d), y(dims.d);
  for (float &v : x) v = u(rng);
  const MixerWeights &w = m.decoder_layers[0].mixer;
  run_mixer_block(m, m.pool, x.data(), w, y.data());
  // Reference: the block's formula in double on the same converted arrays.
  const int32_t d = dims.d, M = dims.m, a = dims.a, bb = dims.b;
  double logits[8] = {};
  for (int k = 0; k < 8; ++k)
    for (int32_t i = 0; i < d; ++i) logits[k] += double{x[i]} * w.router_w[i * 8 + k];
  // Softmax with the largest logit subtracted first, so no exponent is above 0 and exp cannot
  // overflow: logits 1000 and 999 give 1 and about 0.37. The entries of p stay unnormalised; they
  // are divided by the sum where they are used.
  double top = logits[0], sum = 0.0, p[8];
  for (double l : logits) top = std::max(top, l);
  for (int k = 0; k < 8; ++k) sum += p[k] = std::exp(logits[k] - top);
  // Applies the Kronecker product of A and B without building the M by M matrix: with v seen as an
  // a by b matrix V, tmp is A transposed times V, and o is tmp times B. For a = b = 16 that is
  // 8192 multiplications instead of 65536.
  auto kron = [&](const std::vector<double> &v, const float *A, const float *B) {
    std::vector<double> tmp(M, 0.0), o(M, 0.0);
    for (int32_t i = 0; i < a; ++i)
      for (int32_t k = 0; k < bb; ++k)
        for (int32_t n = 0; n < a; ++n) tmp[i * bb + k] += A[n * a + i] * v[n * bb + k];
    for (int32_t i = 0; i < a; ++i)
      for (int32_t j = 0; j < bb; ++j)
        for (int32_t k = 0; k < bb; ++k) o[i * bb + j] += tmp[i * bb + k] * B[k * bb + j];
    return o;
  };
  std::vector<double> v(M, 0.0);
  // Only the first d of the M entries are filled; the rest stay zero as padding.
  for (int32_t i = 0; i < d; ++i) v[i] = double{w.in_scale[i]} * x[i];
  const auto m1 = kron(v, w.kron_a1, w.kron_b1);
  // Each entry picks its permuted input and scales it by a gate of 1 plus the probability-weighted
  // sum of the eight basis rows; the last line is SiLU, t times sigmoid(t). Overwriting v is fine
  // because m1 is a separate vector.
  for (int32_t i = 0; i < M; ++i) {
    double g = 1.0;
    for (int k = 0; k < 8; ++k) g += p[k] / sum * w.router_basis[k * M + i];
    const double t = w.gate_bias[i] + m1[dims.perm1[i]] * g * w.gate_mul[i];
    v[i] = t / (1.0 + std::exp(-t));
  }
  const auto m2 = kron(v, w.kron_a2, w.kron_b2);
  for (int32_t i = 0; i < M; ++i) v[i] = m2[dims.perm2[i]] * w.mid_scale[i];
  const auto m3 = kron(v, w.kron_a3, w.kron_b3);
  double peak = 0.0;
  for (int32_t i = 0; i < d; ++i) peak = std::max(peak, std::fabs(m3[i] * w.out_scale[i]));
  // The output is the first d entries of the last product. The small constant keeps the tolerance
  // above zero should the whole reference be zero.
  for (int32_t i = 0; i < d; ++i) ASSERT_NEAR(y[i], m3[i] * w.out_scale[i], 1e-4 * peak + 1e-7);
  // Every block of the model runs and stays finite.
  for (const auto &layer : m.encoder_layers) {
    run_mixer_block(m, m.pool, x.data(), layer.mixer1, y.data());
    // Checked after each block, since the next call writes over y.
    for (float o : y) ASSERT_TRUE(std::isfinite(o));
    run_mixer_block(m, m.pool, x.data(), layer.mixer2, y.data());
    for (float o : y) ASSERT_TRUE(std::isfinite(o));
  }
}

TEST(AudioModelThreaded, StreamMixOfTheModelKeepsColumnSums) {
  // With an unchanged layer the streams are only remixed by H, whose columns sum to 1:
  // the sum over the streams of every element is kept.
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  EngineModel &m = *b.model;
  const int32_t S = static_cast<int32_t>(m.stream_count), d = static_cast<int32_t>(m.d_model);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t l = 0; l < m.decoder_layers.size(); ++l) {
    std::vector<float> streams(size_t(S) * d);
    for (float &v : streams) v = u(rng);
    // The streams are remixed in place, so the sums to compare with need a copy.
    const auto before = streams;
    std::vector<int8_t> codes(streams.size());
    std::vector<float> input(d);
    float scale = 0.0f;
    const StreamMixWeights &w = m.decoder_layers[l].stream_mix;
    // The stream index cycles with the layer: with four streams, layer 5 gets stream 1.
    const int32_t own = static_cast<int32_t>(l) % S;
    mix_streams_in(w, own, streams.data(), S, d, codes.data(), &scale, input.data());
    for (float v : input) ASSERT_TRUE(std::isfinite(v));
    // The codes and scale come from the mix-in call, so the two calls must keep this order.
    // Passing `input` as both the layer's input and its output is what makes the layer an
    // unchanged one.
    mix_streams_out(w, own, codes.data(), scale, input.data(), input.data(), streams.data(), S, d);
    for (int32_t j = 0; j < d; ++j) {
      double was = 0.0, now = 0.0;
      // Streams lie one after another, so element j of stream k is at k * d + j.
      for (int32_t k = 0; k < S; ++k) was += before[k * d + j], now += streams[k * d + j];
      ASSERT_NEAR(now, was, 1e-4) << l << ":" << j;
    }
  }
}

TEST(AudioModelThreaded, LaneExponentialIsTheSharedOne) {
  // The SiLU kernels carry their own copy of the four-lane exponential so that it can
  // be compiled with FMA next to them; it must agree with the shared one bit for bit.
  FeatureFlagGuard guard;
  for (bool fast : {true, false}) {
    if (!set_cpu_feature_flag(fast)) continue;
    // The sweep runs past about 88.7, where a float exponential overflows, and far enough below
    // zero for it to underflow, so the handling of both limits is compared too.
    for (float t = -120.0f; t <= 120.0f; t += 0.0137f) {
      // Four different lanes would expose a mix-up between them; the last stays within 1.2 of zero
      // and samples that range finely.
      const float lanes[4] = {t, -t, t * 0.5f, t * 0.01f};
      float mine[4];
      exp4(lanes, mine);
      const auto shared = vector_exp({lanes[0], lanes[1], lanes[2], lanes[3]});
      // Comparing bytes also tells 0.0 from -0.0, which == would not.
      for (int k = 0; k < 4; ++k) ASSERT_EQ(std::memcmp(&mine[k], &shared[k], 4), 0) << lanes[k];
    }
  }
}

}  // namespace
}  // namespace velmor
