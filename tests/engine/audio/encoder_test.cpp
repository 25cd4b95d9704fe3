// The audio encoder on bound speech checkpoints: a float reference of the layers
// (dequantised weights, exact softmax, plain loops), determinism, the fast and the
// portable kernels, and passes of different lengths on one model.
#include "engine/audio/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/audio/features.h"
#include "engine/compute/compute_pool.h"
#include "engine/compute/cpu_features.h"
#include "engine/compute/dequantize.h"
#include "engine/format/fp16.h"
#include "engine/layers/kv_store.h"
#include "engine/layers/mixer.h"
#include "engine/layers/stream_mix.h"
#include "engine/model/engine_model.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {

using testing::SpeechCheckpointConfig;

struct FeatureFlagGuard {
  bool saved = cpu_feature_flag;
  ~FeatureFlagGuard() { set_cpu_feature_flag(saved); }
};

bool fast_path_available() { return detect_cpu_isa() != CpuIsa::portable; }

std::vector<float> random_rows(uint32_t seed, size_t count, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(count);
  for (float &x : v) x = u(rng);
  return v;
}

// Runs the layers over given convolution-front rows.
std::vector<float> run_layers_on(EngineModel &m, const std::vector<float> &hidden, int32_t T) {
  m.conv_front.encoder_hidden = hidden;
  EXPECT_TRUE(run_encoder_layers(m, m, m, T));
  return m.encoder_output;
}

// ---- Float reference -------------------------------------------------------------

struct Dense {
  int64_t rows = 0, cols = 0;
  std::vector<float> w;
};

// The dequantised matrix as the products see it: their 2-, 3- and 4-bit levels are the
// int8 tables times their scale, not the float levels.
Dense dense(EngineModel &m, const TensorView *t) {
  const std::vector<float> levels = m.weight_codebooks;
  const int counts[3] = {4, 8, 16};
  for (int table = 0; table < 3; ++table)
    for (int c = 0; c < counts[table]; ++c)
      m.weight_codebooks[m.codebook_offset[table] + c] =
          float(m.codebook_i8[table][c]) * m.codebook_scale[table];
  Dense out;
  out.rows = t->dims[0];
  out.cols = t->dims[1];
  out.w.resize(size_t(out.rows * out.cols));
  for (int64_t r = 0; r < out.rows; ++r)
    dequantize_row(code_levels(m), *t, uint32_t(r), out.w.data() + r * out.cols);
  m.weight_codebooks = levels;
  return out;
}

// The engine keeps activations, keys and values as int8 (or codes); the reference
// rounds the same values the same way and otherwise computes in double, so that what
// remains between the two is summation order and the odd code that rounds the other way.

// Normalised Walsh-Hadamard transform of n values (its own inverse).
void rotate(float *v, int64_t n) {
  for (int64_t h = 1; h < n; h *= 2)
    for (int64_t i = 0; i < n; i += 2 * h)
      for (int64_t j = i; j < i + h; ++j) {
        const float a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
  const float r = 1.0f / std::sqrt(float(n));
  for (int64_t i = 0; i < n; ++i) v[i] *= r;
}

// absmax int8 round trip of n values.
void int8_round_trip(float *v, int64_t n) {
  float top = 0.0f;
  for (int64_t i = 0; i < n; ++i) top = std::max(top, std::fabs(v[i]));
  const float s = top > 0.0f ? top * 0.007874016f : 1.0f;
  const float inverse = 1.0f / s;
  for (int64_t i = 0; i < n; ++i) v[i] = std::round(v[i] * inverse) * s;
}

// What a projection sees of its input row: each group of 128 rotated, rounded to int8
// and rotated back.
std::vector<float> as_activation(const float *x, int64_t n) {
  const int64_t B = 128, G = (n + B - 1) / B;
  std::vector<float> v(size_t(G * B), 0.0f);
  std::copy(x, x + n, v.begin());
  for (int64_t g = 0; g < G; ++g) {
    rotate(&v[g * B], B);
    int8_round_trip(&v[g * B], B);
    rotate(&v[g * B], B);
  }
  v.resize(size_t(n));
  return v;
}

std::vector<float> times(const Dense &W, const float *x_in) {
  const std::vector<float> x = as_activation(x_in, W.cols);
  std::vector<float> y(size_t(W.rows));
  for (int64_t r = 0; r < W.rows; ++r) {
    double s = 0.0;
    for (int64_t c = 0; c < W.cols; ++c) s += double(W.w[r * W.cols + c]) * x[c];
    y[r] = float(s);
  }
  return y;
}

// What attention reads back of a stored key or value head.
void as_stored(const EngineModel &m, float *head, int64_t n) {
  if (m.kv_bits == 0) return int8_round_trip(head, n);
  std::vector<uint8_t> codes(static_cast<size_t>(n));
  std::vector<int8_t> levels(static_cast<size_t>(n));
  const float norm = hadamard_quantize(m, head, codes.data(), int32_t(n));
  unpack_kv_codes(m, codes.data(), levels.data(), int32_t(n));
  for (int64_t i = 0; i < n; ++i) head[i] = float(levels[i]) * m.kv_level_scale * norm;
  rotate(head, n);
}

// What the scores see of a query head: int8, in the coded form after the rotation.
void as_query(const EngineModel &m, float *head, int64_t n) {
  if (m.kv_bits == 0) return int8_round_trip(head, n);
  rotate(head, n);
  int8_round_trip(head, n);
  rotate(head, n);
}

void rms(const float *x, const TensorView *w, float *y, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  const double r = 1.0 / std::sqrt(s / n + 1e-6);
  for (int64_t i = 0; i < n; ++i) y[i] = float(x[i] * r * (1.0 + load_fp16(w->data, i)));
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// One pass of every layer written as plainly as possible. The mixer block and the
// stream mixing are the engine's own row functions: they are pure functions of their
// row, tested on their own, and the reference is about how the layer composes them.
std::vector<float> reference_layers(EngineModel &m, const std::vector<float> &hidden, int64_t T) {
  const int64_t d = m.d_model, h = m.n_heads, kv = m.n_kv_heads, hd = m.head_dim, vd = m.v_head_dim,
                S = m.encoder_stream_count, K = m.depthwise_kernel;
  const int64_t group = h / kv;
  std::vector<float> streams(size_t(T * S * d));
  for (int64_t t = 0; t < T; ++t)
    for (int64_t k = 0; k < S; ++k)
      for (int64_t i = 0; i < d; ++i) streams[(t * S + k) * d + i] = hidden[t * d + i];

  auto half_step = [&](std::vector<float> &x, const TensorView *norm, const MixerWeights &mixer) {
    std::vector<float> n(d), y(d);
    for (int64_t t = 0; t < T; ++t) {
      rms(&x[t * d], norm, n.data(), d);
      run_mixer_block(m, m.pool, n.data(), mixer, y.data());
      for (int64_t i = 0; i < d; ++i) x[t * d + i] += 0.5f * y[i];
    }
  };

  for (size_t e = 0; e < m.encoder_layers.size(); ++e) {
    const EncoderLayerWeights &w = m.encoder_layers[e];
    const int32_t own = int32_t(e % S);
    std::vector<float> input(size_t(T * d));
    std::vector<int8_t> codes(size_t(S * d));
    std::vector<float> scales(static_cast<size_t>(T));
    std::vector<std::vector<int8_t>> snapshots(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
      mix_streams_in(w.stream_mix, own, &streams[t * S * d], int32_t(S), int32_t(d), codes.data(),
                     &scales[t], &input[t * d]);
      snapshots[t] = codes;
    }
    std::vector<float> x = input;
    half_step(x, w.norms[0], w.mixer1);

    const Dense wq = dense(m, w.wq), wk = dense(m, w.wk), wv = dense(m, w.wv),
                wg = dense(m, w.wgate), wo = dense(m, w.wo), pw1 = dense(m, w.pointwise1),
                pw2 = dense(m, w.pointwise2);
    std::vector<std::vector<float>> q(T), k(T), v(T), g(T);
    std::vector<float> n(d);
    for (int64_t t = 0; t < T; ++t) {
      rms(&x[t * d], w.norms[1], n.data(), d);
      q[t] = times(wq, n.data());
      k[t] = times(wk, n.data());
      v[t] = times(wv, n.data());
      g[t] = times(wg, n.data());
      auto norm_rotate = [&](float *head, const TensorView *norm) {
        rms(head, norm, head, hd);
        for (int64_t i = 0; i < hd / 2; ++i) {
          const double freq = std::pow(double(m.rotary_theta), -2.0 * double(i) / double(hd));
          const double a = freq * double(t), c = std::cos(a), s = std::sin(a);
          const double x0 = head[i], x1 = head[i + hd / 2];
          head[i] = float(x0 * c - x1 * s);
          head[i + hd / 2] = float(x1 * c + x0 * s);
        }
      };
      for (int64_t j = 0; j < h; ++j) {
        norm_rotate(&q[t][j * hd], w.q_norm);
        as_query(m, &q[t][j * hd], hd);
      }
      for (int64_t j = 0; j < kv; ++j) {
        norm_rotate(&k[t][j * hd], w.k_norm);
        as_stored(m, &k[t][j * hd], hd);
        as_stored(m, &v[t][j * vd], vd);
      }
    }
    const double scale = 1.0 / std::sqrt(double(hd));
    const double gate = sigmoid(w.attn_gate);
    std::vector<float> c(size_t(T * d));
    for (int64_t t = 0; t < T; ++t) {
      std::vector<float> att(size_t(h * vd), 0.0f);
      for (int64_t j = 0; j < h; ++j) {
        const int64_t kh = j / group;
        std::vector<double> p(T);
        double top = -1e300, sum = 0.0;
        for (int64_t u = 0; u < T; ++u) {
          double s = 0.0;
          for (int64_t i = 0; i < hd; ++i) s += double(q[t][j * hd + i]) * k[u][kh * hd + i];
          p[u] = s * scale;
          top = std::max(top, p[u]);
        }
        for (int64_t u = 0; u < T; ++u) sum += (p[u] = std::exp(p[u] - top));
        for (int64_t i = 0; i < vd; ++i) {
          double o = 0.0;
          for (int64_t u = 0; u < T; ++u) o += p[u] * v[u][kh * vd + i];
          att[j * vd + i] = float(o / sum * sigmoid(g[t][j * vd + i]));
        }
      }
      std::vector<float> o = times(wo, att.data());
      rms(o.data(), w.norms[2], o.data(), d);
      for (int64_t i = 0; i < d; ++i) x[t * d + i] = float(x[t * d + i] + gate * o[i]);
      rms(&x[t * d], w.norms[3], n.data(), d);
      const std::vector<float> ab = times(pw1, n.data());
      for (int64_t i = 0; i < d; ++i) c[t * d + i] = float(ab[i] * sigmoid(ab[d + i]));
    }
    for (int64_t t = 0; t < T; ++t) {
      std::vector<float> y(d, 0.0f);
      for (int64_t i = 0; i < K; ++i) {
        const int64_t u = t + i - K / 2;
        if (u < 0 || u >= T) continue;
        for (int64_t ch = 0; ch < d; ++ch) y[ch] += w.depthwise_taps[i * d + ch] * c[u * d + ch];
      }
      rms(y.data(), w.norms[4], y.data(), d);
      for (float &yi : y) yi = float(yi * sigmoid(yi));
      const std::vector<float> z = times(pw2, y.data());
      for (int64_t i = 0; i < d; ++i) x[t * d + i] += z[i];
    }
    half_step(x, w.norms[5], w.mixer2);
    for (int64_t t = 0; t < T; ++t)
      mix_streams_out(w.stream_mix, own, snapshots[t].data(), scales[t], &x[t * d], &input[t * d],
                      &streams[t * S * d], int32_t(S), int32_t(d));
  }
  std::vector<float> out(size_t(T * d)), mean(d);
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t i = 0; i < d; ++i) {
      double s = 0.0;
      for (int64_t k = 0; k < S; ++k) s += streams[(t * S + k) * d + i];
      mean[i] = float(s / S);
    }
    rms(mean.data(), m.encoder_final_norm, &out[t * d], d);
  }
  return out;
}

struct Difference {
  double max_abs = 0.0, rms = 0.0;
};

Difference compare(const std::vector<float> &a, const std::vector<float> &b) {
  Difference r;
  EXPECT_EQ(a.size(), b.size());
  double sum = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double e = std::fabs(double(a[i]) - b[i]);
    EXPECT_TRUE(std::isfinite(a[i]) && std::isfinite(b[i])) << i;
    r.max_abs = std::max(r.max_abs, e);
    sum += e * e;
  }
  r.rms = a.empty() ? 0.0 : std::sqrt(sum / double(a.size()));
  return r;
}

// ---- Tests -----------------------------------------------------------------------

struct LayerCase {
  const char *name;
  uint32_t layers, streams, kernel, kv_bits;
  std::vector<int32_t> lengths;
};

TEST(EncoderThreaded, LayersMatchAFloatReference) {
  // Lengths cover the single-row path (1), rows closer to both ends than the kernel
  // reaches, and more keys than one attention block of 256 holds.
  const LayerCase cases[] = {
      {"odd kernel", 1, 2, 5, 0, {1, 2, 7, 40, 300}},
      {"even kernel, one stream, two layers", 2, 1, 4, 0, {1, 3, 33}},
      {"kernel of one, three streams", 1, 3, 1, 0, {2, 17}},
      {"kernel longer than the sequence", 1, 2, 31, 0, {5, 20}},
      {"coded keys and values", 1, 2, 5, 4, {1, 24}},
  };
  FeatureFlagGuard guard;
  for (const LayerCase &c : cases) {
    SpeechCheckpointConfig config;
    config.encoder_layers = c.layers;
    config.encoder_stream_count = c.streams;
    config.depthwise_kernel = c.kernel;
    config.kv_bits = c.kv_bits;
    testing::BoundSpeechModel b(config);
    ASSERT_TRUE(b.ok) << c.name;
    for (bool fast : {false, true}) {
      if (fast && !fast_path_available()) continue;
      set_cpu_feature_flag(fast);
      for (int32_t T : c.lengths) {
        const auto hidden = random_rows(T, size_t(T) * b.model->d_model, 1.0f);
        const auto got = run_layers_on(*b.model, hidden, T);
        const auto want = reference_layers(*b.model, hidden, T);
        const Difference diff = compare(got, want);
        // The outputs are normalised rows of magnitude about 1. Short inputs agree to
        // float rounding; long ones see the odd int8 code round the other way.
        EXPECT_LT(diff.max_abs, 0.05) << c.name << " T=" << T << " fast=" << fast;
        EXPECT_LT(diff.rms, 0.005) << c.name << " T=" << T << " fast=" << fast;
      }
    }
  }
}

TEST(EncoderThreaded, SingleRowProjectionsOfMixedWidthClasses) {
  // wq is 4-bit and wgate 2-bit: one row's activation record cannot serve both layouts,
  // so each class must be quantised for its own kernels. (With one row the keys do not
  // matter: a single key takes all the weight.)
  FeatureFlagGuard guard;
  SpeechCheckpointConfig config;
  testing::SpeechCheckpoint ck = testing::make_speech_checkpoint(config);
  const uint32_t rows = config.n_heads * config.v_head_dim;
  testing::QeltWriter scratch_writer;
  const auto values = random_rows(9, size_t(rows) * config.d_model, 0.2f);
  const size_t j = testing::add_quantized_matrix(scratch_writer, rows, config.d_model, 2, values);
  ck.writer.tensors[ck.at("encoder.0.wgate")] = scratch_writer.tensors[j];
  testing::BoundSpeechModel b(ck.build());
  ASSERT_TRUE(b.ok);
  ASSERT_EQ(b.model->encoder_layers[0].wgate->bits, 2);
  for (bool fast : {false, true}) {
    if (fast && !fast_path_available()) continue;
    set_cpu_feature_flag(fast);
    const auto hidden = random_rows(4, b.model->d_model, 1.0f);
    const Difference diff =
        compare(run_layers_on(*b.model, hidden, 1), reference_layers(*b.model, hidden, 1));
    EXPECT_LT(diff.max_abs, 0.05) << "fast=" << fast;
  }
}

TEST(EncoderThreaded, ResidualGateExtremes) {
  // attn_gate 0 weighs the attention block by exactly one half; a large negative gate
  // switches it off while the rest of the layer still runs.
  for (float gate : {0.0f, -30.0f}) {
    testing::SpeechCheckpoint ck = testing::make_speech_checkpoint({});
    const float one[1] = {gate};
    const uint32_t dims[1] = {1};
    testing::QeltWriter w;
    ck.writer.tensors[ck.at("encoder.0.attn_gate")] = w.tensors[w.add_fp16(dims, one)];
    testing::BoundSpeechModel b(ck.build());
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.model->encoder_layers[0].attn_gate, gate);
    const int32_t T = 6;
    const auto hidden = random_rows(5, size_t(T) * b.model->d_model, 1.0f);
    const Difference diff =
        compare(run_layers_on(*b.model, hidden, T), reference_layers(*b.model, hidden, T));
    EXPECT_LT(diff.max_abs, 0.05) << gate;
  }
}

SpeechCheckpointConfig audio_config() {
  SpeechCheckpointConfig c;
  c.fft_size = 512;
  c.window_length = 400;
  c.hop_length = 160;
  c.mel_bands = 40;
  c.conv_channels = 16;
  c.conv_stages = 2;
  c.encoder_layers = 2;
  return c;
}

std::vector<float> speech_like(int64_t n, uint32_t seed) {
  auto x = testing::tone_burst(n, n / 5, 4 * n / 5, 500.0, 0.3);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (float &v : x) v += noise(rng);
  return x;
}

int32_t encode_samples(EngineModel &m, const std::vector<float> &x) {
  m.front_end.feature_frames =
      compute_features(m, m.pool, m.front_end, x.data(), int64_t(x.size()));
  if (m.front_end.feature_frames < 0) return -1;
  return encode_audio(m, m, m);
}

TEST(EncoderThreaded, PassesAreDeterministicAndResizeWithTheInput) {
  // Two lengths on one model, interleaved: every buffer and the angle tables follow
  // the current pass, and a pass repeated on the same input gives the same bits; a
  // second model with the same thread count agrees with the first.
  FeatureFlagGuard guard;
  testing::BoundSpeechModel a(audio_config(), 4), other(audio_config(), 4);
  ASSERT_TRUE(a.ok && other.ok);
  const auto long_input = speech_like(16000, 1), short_input = speech_like(3200, 2);
  for (bool fast : {false, true}) {
    if (fast && !fast_path_available()) continue;
    set_cpu_feature_flag(fast);
    const int32_t T_long = encode_samples(*a.model, long_input);
    ASSERT_EQ(T_long, 25);  // 100 frames, two stride-2 stages
    const std::vector<float> first = a.model->encoder_output;
    ASSERT_EQ(first.size(), size_t(T_long) * a.model->d_model);

    const int32_t T_short = encode_samples(*a.model, short_input);
    ASSERT_EQ(T_short, 5);
    EXPECT_EQ(a.model->encoder_output.size(), size_t(T_short) * a.model->d_model);
    EXPECT_EQ(a.model->angle_last_position, T_short - 1);

    // Buffers keep their capacity: the longer pass again reuses the same storage.
    EngineModel &m = *a.model;
    const void *storage[] = {m.encoder_output.data(),    m.encoder_stream_rows.data(),
                             m.query_rows.data(),        m.pointwise_rows.data(),
                             m.encoder_kv.key_i8.data(), m.encoder_kv.value_columns.data()};
    ASSERT_EQ(encode_samples(m, long_input), T_long);
    EXPECT_EQ(m.encoder_output, first);
    const void *again[] = {m.encoder_output.data(),    m.encoder_stream_rows.data(),
                           m.query_rows.data(),        m.pointwise_rows.data(),
                           m.encoder_kv.key_i8.data(), m.encoder_kv.value_columns.data()};
    for (size_t i = 0; i < std::size(storage); ++i) EXPECT_EQ(storage[i], again[i]) << i;
    ASSERT_EQ(encode_samples(*other.model, long_input), T_long);
    EXPECT_EQ(other.model->encoder_output, first);
  }
}

TEST(EncoderThreaded, FastAndPortablePathsAgree) {
  if (!fast_path_available()) GTEST_SKIP() << "no fast kernels on this processor";
  FeatureFlagGuard guard;
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  const auto x = speech_like(48000, 3);
  set_cpu_feature_flag(false);
  ASSERT_EQ(encode_samples(*b.model, x), 75);
  const std::vector<float> portable = b.model->encoder_output;
  set_cpu_feature_flag(true);
  ASSERT_EQ(encode_samples(*b.model, x), 75);
  const Difference diff = compare(b.model->encoder_output, portable);
  EXPECT_LT(diff.max_abs, 0.1);
  EXPECT_LT(diff.rms, 0.02);
}

TEST(EncoderThreaded, OneThreadAndFourThreadsAgree) {
  // Row splits never change a row; only the attention of a lone row may cut its keys
  // differently, which the merge makes exact up to rounding.
  testing::BoundSpeechModel one(audio_config(), 1), four(audio_config(), 4);
  ASSERT_TRUE(one.ok && four.ok);
  const auto x = speech_like(24000, 4);
  ASSERT_EQ(encode_samples(*one.model, x), 38);
  ASSERT_EQ(encode_samples(*four.model, x), 38);
  const Difference diff = compare(one.model->encoder_output, four.model->encoder_output);
  EXPECT_LT(diff.max_abs, 1e-3);
}

TEST(EncoderThreaded, EmptyAndShortInputs) {
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  // No frame at all: no rows, and nothing else runs.
  b.model->front_end.feature_frames = 0;
  b.model->front_end.features.clear();
  EXPECT_EQ(encode_audio(*b.model, *b.model, *b.model), 0);
  EXPECT_TRUE(b.model->encoder_output.empty());
  // One frame gives one row.
  b.model->front_end.feature_frames = 1;
  b.model->front_end.features.assign(size_t(b.model->mel_bands), 0.5f);
  ASSERT_EQ(encode_audio(*b.model, *b.model, *b.model), 1);
  ASSERT_EQ(b.model->encoder_output.size(), size_t(b.model->d_model));
  for (float v : b.model->encoder_output) EXPECT_TRUE(std::isfinite(v));
}

TEST(EncoderThreaded, InconsistentRequestsFailCleanly) {
  testing::BoundSpeechModel b(audio_config());
  ASSERT_TRUE(b.ok);
  const auto x = speech_like(8000, 5);
  ASSERT_EQ(encode_samples(*b.model, x), 13);

  // A frame count that claims more rows than the features hold.
  b.model->front_end.feature_frames += 1;
  EXPECT_EQ(encode_audio(*b.model, *b.model, *b.model), -1);
  EXPECT_TRUE(b.model->encoder_output.empty());
  b.model->front_end.feature_frames = -3;
  EXPECT_EQ(encode_audio(*b.model, *b.model, *b.model), -1);

  // Layers asked for more rows than the convolution front produced, or a negative count.
  b.model->conv_front.encoder_hidden.assign(size_t(4) * b.model->d_model, 0.1f);
  EXPECT_FALSE(run_encoder_layers(*b.model, *b.model, *b.model, 5));
  EXPECT_FALSE(run_encoder_layers(*b.model, *b.model, *b.model, -1));

  // The model stays usable.
  ASSERT_EQ(encode_samples(*b.model, x), 13);
  EXPECT_EQ(b.model->encoder_output.size(), size_t(13) * b.model->d_model);
}

}  // namespace
}  // namespace velmor
