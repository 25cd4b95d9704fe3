// The decoder step and its cross memory on bound speech checkpoints, driven through the
// search's decoder interface as the beam search and the word-timing pass drive it.
#include "engine/decoder/decoder_step.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "engine/compute/compute_pool.h"
#include "engine/compute/cpu_features.h"
#include "engine/compute/dequantize.h"
#include "engine/compute/layer_kernels.h"
#include "engine/decoder/cross_memory.h"
#include "engine/format/fp16.h"
#include "engine/layers/mixer.h"
#include "engine/layers/stream_mix.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"
#include "engine/search/beam_search.h"
#include "engine/search/search_model.h"
#include "engine/transcribe/search_adapter.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/speech_checkpoint.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This test needs its own #if, because a preprocessor that lacks __has_feature cannot parse the
// call even behind a defined() check on the same line.
#define VELMOR_UNDER_SANITIZER 1
#endif
#endif

namespace velmor {
namespace {

using Logits = std::vector<float>;
using History = std::vector<int32_t>;

// Remembers the processor-path flag at construction and puts it back when the scope ends,
// including when a failed ASSERT returns early, so a test that forces one path does not change the
// tests that run after it.
struct FeatureFlagGuard {
  bool saved = cpu_feature_flag;
  ~FeatureFlagGuard() { set_cpu_feature_flag(saved); }
};

std::vector<float> random_rows(uint32_t seed, size_t count, float amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> v(count);
  for (float &x : v) x = u(rng);
  return v;
}

// A bound speech model with a prepared cross memory of T rows.
struct Decoder {
  // The members are initialised in the order they are declared, so the model must be allocated
  // here before the reference below binds to it.
  std::unique_ptr<EngineModel> owned = std::make_unique<EngineModel>();
  EngineModel &model = *owned;
  std::vector<uint8_t> image;
  std::vector<float> encoder_rows;
  // The decoder behind `search` reports a failed pass by setting this member, so a Decoder has to
  // stay where it was built. The flag stays set until a test clears it by hand.
  bool failed = false;
  SearchDecoder search;

  explicit Decoder(const testing::SpeechCheckpointConfig &config, int32_t T = 9,
                   int32_t threads = 0)
      : image(testing::speech_checkpoint_image(config)) {
    init_speech_model(model);
    // Zero keeps the pool that init_speech_model leaves. A positive count stops that pool before
    // starting one of the requested size.
    if (threads > 0) {
      stop_compute_pool(model.pool);
      start_compute_pool(model.pool, threads);
    }
    // Binding has to come before the cross memory, which is computed from the projections of the
    // bound layers.
    EXPECT_TRUE(bind_speech_model(model, image.data(), image.size()));
    // T rows of d_model values from a fixed seed. They are kept in the struct so that a test can
    // compute the expected memory from the same rows or prepare it again.
    encoder_rows = random_rows(77, size_t(T) * config.d_model, 1.0f);
    EXPECT_TRUE(prepare_cross_memory(model, model, model, encoder_rows.data(), T));
    search = search_decoder_of(model, failed);
  }

  // A fresh decode with one state per history, listed in `order` (slot order[i] holds
  // history i); every history runs to its end. Returns each step's logits.
  std::vector<Logits> run(const std::vector<History> &histories, std::vector<int32_t> order = {},
                          std::vector<float> *capture = nullptr) {
    const size_t n = histories.size();
    // An empty order means the identity: three histories then use slots 0, 1 and 2.
    if (order.empty()) {
      order.resize(n);
      std::iota(order.begin(), order.end(), 0);
    }
    // Slots are added up to n but not removed. A run of one history after a run of five still has
    // five slots, and the surplus ones are simply not listed in `order`.
    search.reset_cache(int32_t(model.max_context));
    while (size_t(search.slot_count()) < n) search.add_slot();
    // The order matters: the cache is reset, slot 0 takes part in the swap, and the other slots
    // are then cloned from slot 0 with length 0, so that each history starts before position 0
    // with a state of its own.
    search.swap_slot(0);
    for (size_t s = 1; s < n; ++s) search.clone_slot(0, int32_t(s), 0);
    std::vector<Logits> steps;
    std::vector<int32_t> inputs(n);
    // The first history sets the number of steps, so the list must not be empty and the other
    // histories must be at least as long as the first.
    for (size_t p = 0; p < histories[0].size(); ++p) {
      // Inputs follow the list, not the slots: with order {3, 0, 4, 1, 2} the token of history 0
      // is inputs[0] and goes to the state in slot 3.
      for (size_t i = 0; i < n; ++i) inputs[i] = histories[i][p];
      Logits logits;
      search.step(order, inputs, int32_t(p), capture, logits);
      // A step that fails still adds its entry, an empty one, so the result has one element per
      // position even after a failure.
      steps.push_back(std::move(logits));
    }
    return steps;
  }
};

// With two query heads and one key/value head, both query heads share the same self-attention keys
// and values.
testing::SpeechCheckpointConfig small_config() {
  testing::SpeechCheckpointConfig c;
  c.d_model = 64;
  c.n_heads = 2;
  c.n_kv_heads = 1;
  c.head_dim = 32;
  c.v_head_dim = 32;
  c.decoder_layers = 2;
  c.stream_count = 2;
  c.mixer_width = 64;
  c.max_context = 64;
  return c;
}

// Every optional part of the decoder at once: short convolutions, a windowed layer
// beside a global one, and an n-gram memory on the windowed layer.
testing::SpeechCheckpointConfig full_config() {
  testing::SpeechCheckpointConfig c = small_config();
  c.n_heads = 4;
  c.n_kv_heads = 2;
  c.stream_count = 3;
  c.qkv_conv_taps = 3;
  c.local_window = 8;
  c.global_layer_mask = 1;
  c.ngram_layers = {1};
  c.ngram_heads = 2;
  c.ngram_row_width = 32;
  c.ngram_conv_taps = 2;
  c.ngram_conv_dilation = 2;
  return c;
}

// Draws ids from 0 to 299, both ends included. They must lie below the model's vocabulary size,
// since decode_step refuses a token at or beyond it.
std::vector<History> histories(size_t count, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> token(0, 299);
  std::vector<History> out(count, History(length));
  for (History &h : out) std::generate(h.begin(), h.end(), [&] { return token(rng); });
  return out;
}

// Row i of a step's logits.
Logits row_of(const Logits &logits, size_t i, size_t vocab) {
  return Logits(logits.begin() + i * vocab, logits.begin() + (i + 1) * vocab);
}

// Returns 0 for an empty vector, which makes a tolerance built from it fall back to its constant
// part.
float max_abs(const Logits &a) {
  float m = 0.0f;
  for (float v : a) m = std::max(m, std::fabs(v));
  return m;
}

// A size mismatch is recorded as a test failure, and the loop then stops at the shorter length so
// that it stays inside both vectors.
float max_diff(const Logits &a, const Logits &b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Sums in double to keep the many small squares, and divides by at least 1 so that an empty vector
// gives 0 instead of NaN.
float rms(const Logits &a) {
  double s = 0.0;
  for (float v : a) s += double(v) * v;
  return float(std::sqrt(s / double(std::max<size_t>(a.size(), 1))));
}

// The mean is taken over the length of `a`, so `a` and `b` are expected to have the same size. The
// caller below also runs max_diff on the same pair, which checks that.
float rms_diff(const Logits &a, const Logits &b) {
  Logits d(a.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d[i] = a[i] - b[i];
  return rms(d);
}

bool all_finite(const Logits &a) {
  return std::all_of(a.begin(), a.end(), [](float v) { return std::isfinite(v); });
}

// Both runs use one decoder, so equal bits also show that the reset leaves no trace of the first
// run in the second.
TEST(DecoderStepThreaded, FixedThreadCountGivesTheSameBits) {
  for (const int32_t items : {1, 5}) {
    Decoder decoder(full_config(), 9, 2);
    const std::vector<History> h = histories(size_t(items), 10, 3);
    const std::vector<Logits> first = decoder.run(h);
    const std::vector<Logits> second = decoder.run(h);
    ASSERT_FALSE(decoder.failed);
    ASSERT_EQ(first.size(), 10u);
    for (size_t p = 0; p < first.size(); ++p) {
      ASSERT_EQ(first[p].size(), size_t(items) * decoder.model.vocab_size);
      EXPECT_TRUE(all_finite(first[p]));
      EXPECT_EQ(first[p], second[p]) << "items " << items << " step " << p;
    }
  }
}

TEST(DecoderStepThreaded, OneAndFiveHypothesesGiveTheSameRows) {
  // Five different histories decoded together, their states in shuffled slots, against
  // each history decoded alone: row i always belongs to list entry i.
  Decoder decoder(full_config(), 9, 2);
  const size_t vocab = decoder.model.vocab_size;
  const std::vector<History> h = histories(5, 12, 5);
  // History 0 lives in slot 3, history 1 in slot 0, history 2 in slot 4 and so on. Results that
  // were ordered by slot instead of by list entry would land in the wrong rows here.
  const std::vector<Logits> together = decoder.run(h, {3, 0, 4, 1, 2});
  ASSERT_FALSE(decoder.failed);
  for (size_t i = 0; i < h.size(); ++i) {
    // Each lone run uses slot 0, so most histories also change slots between the two decodes.
    const std::vector<Logits> alone = decoder.run({h[i]});
    ASSERT_FALSE(decoder.failed);
    for (size_t p = 0; p < alone.size(); ++p) {
      const Logits row = row_of(together[p], i, vocab);
      // The tolerance is 2% of the largest logit plus a small constant for rows close to zero: a
      // largest logit of 10 allows a difference of 0.2001.
      EXPECT_LE(max_diff(row, alone[p]), 0.02f * max_abs(alone[p]) + 1e-4f)
          << "item " << i << " step " << p;
    }
  }
}

TEST(DecoderStepThreaded, FastAndPortablePathsAgree) {
  if (detect_cpu_isa() == CpuIsa::portable) GTEST_SKIP() << "no fast path on this processor";
  FeatureFlagGuard guard;
  for (const uint32_t kv_bits : {0u, 3u}) {
    testing::SpeechCheckpointConfig config = full_config();
    config.kv_bits = kv_bits;
    // The constructor prepares the cross memory before either path is forced, so both runs below
    // read the same memory and the comparison covers the decoder steps alone.
    Decoder decoder(config, 21, 2);
    for (const size_t items : {size_t{1}, size_t{5}}) {
      const std::vector<History> h = histories(items, 12, 9);
      // The flag is switched between runs and not within one, so each run fills its own cache with
      // the path under test.
      ASSERT_TRUE(set_cpu_feature_flag(true));
      const std::vector<Logits> fast = decoder.run(h);
      ASSERT_TRUE(set_cpu_feature_flag(false));
      const std::vector<Logits> portable = decoder.run(h);
      ASSERT_FALSE(decoder.failed);
      for (size_t p = 0; p < fast.size(); ++p)
        EXPECT_LE(max_diff(fast[p], portable[p]), 0.02f * max_abs(portable[p]) + 1e-4f)
            << "kv_bits " << kv_bits << " items " << items << " step " << p;
    }
  }
}

// Float reference of a one-layer, one-stream decoder: dequantised weights, float
// attention over float caches, the mixer and the stream mixing as the engine runs them.
struct Reference {
  const EngineModel &m;
  int64_t d, h, kv, hd, vd;
  std::vector<float> keys, values;  // per position: kv x hd, kv x vd
  // Filled once by the constructor: for each of the T frames, h heads of hd key values and h heads
  // of vd values. Unlike self-attention, the memory has a key/value head for every query head.
  std::vector<float> memory_keys, memory_values;
  int32_t T;

  Reference(EngineModel &model, const std::vector<float> &encoder, int32_t frames)
      : m(model),
        d(model.d_model),
        h(model.n_heads),
        kv(model.n_kv_heads),
        hd(model.head_dim),
        vd(model.v_head_dim),
        T(frames) {
    const DecoderLayerWeights &layer = model.decoder_layers[0];
    // The position gate is stored before its sigmoid: a stored 0 adds the sinusoid at half
    // strength.
    const float g = 1.0f / (1.0f + std::exp(-model.position_gate));
    std::vector<float> row(static_cast<size_t>(d));
    for (int32_t t = 0; t < T; ++t) {
      // The first half of a row gets sines and the second half cosines. The frequency falls
      // geometrically from 1 at j = 0 to 1/10000 at j = d/2 - 1; with d = 64 there are 32
      // frequencies and the divisor is 31. The width must be even and greater than 2, or the
      // divisor becomes zero.
      for (int64_t j = 0; j < d / 2; ++j) {
        const double w = std::exp(-std::log(10000.0) * double(j) / double(d / 2 - 1));
        row[size_t(j)] = encoder[size_t(t * d + j)] + g * float(std::sin(w * t));
        row[size_t(j + d / 2)] = encoder[size_t(t * d + j + d / 2)] + g * float(std::cos(w * t));
      }
      std::vector<float> k = linear(*layer.cross_wk, row), v = linear(*layer.cross_wv, row);
      // Each head of the key row is normalised by itself, in place. The values are stored as
      // projected.
      for (int64_t j = 0; j < h; ++j)
        rms_norm_row(k.data() + j * hd, layer.cross_k_norm->data, k.data() + j * hd, int32_t(hd));
      memory_keys.insert(memory_keys.end(), k.begin(), k.end());
      memory_values.insert(memory_values.end(), v.begin(), v.end());
    }
  }

  // The weight matrix is laid out as outputs by inputs. One row is dequantised at a time and its
  // dot product summed in double, so the result carries the rounding of the weights but none from
  // quantised activations.
  std::vector<float> linear(const TensorView &w, const std::vector<float> &x) const {
    std::vector<float> y(w.dims[0]), row(w.dims[1]);
    for (uint32_t r = 0; r < w.dims[0]; ++r) {
      dequantize_row(code_levels(m), w, r, row.data());
      double sum = 0.0;
      for (uint32_t c = 0; c < w.dims[1]; ++c) sum += double(row[c]) * x[c];
      y[r] = float(sum);
    }
    return y;
  }

  std::vector<float> norm(const std::vector<float> &x, const TensorView *w) const {
    std::vector<float> y(x.size());
    rms_norm_row(x.data(), w->data, y.data(), int32_t(x.size()));
    return y;
  }

  // Attention of query heads over rows of `count` positions (kv_heads per position).
  std::vector<float> attend(const std::vector<float> &q, const std::vector<float> &k,
                            const std::vector<float> &v, int64_t count, int64_t kv_heads) const {
    std::vector<float> out(size_t(h * vd), 0.0f);
    // The number of query heads must be a multiple of kv_heads. With four query heads and two
    // key/value heads the group is 2: heads 0 and 1 read key/value head 0, heads 2 and 3 read head
    // 1. For the cross memory the group is 1.
    const int64_t group = h / kv_heads;
    for (int64_t j = 0; j < h; ++j) {
      const int64_t c = j / group;
      std::vector<double> w(static_cast<size_t>(count));
      // `top` starts far below any score so that the first position replaces it. Subtracting it
      // before the exponential makes the largest term exp(0) = 1, so nothing overflows and the sum
      // cannot be zero.
      double top = -1e300, sum = 0.0;
      for (int64_t t = 0; t < count; ++t) {
        double s = 0.0;
        // Rows are stored position by position and then head by head: with two key/value heads,
        // position 3 and head 1 is row 3 * 2 + 1 = 7.
        for (int64_t i = 0; i < hd; ++i)
          s += double(q[j * hd + i]) * k[(t * kv_heads + c) * hd + i];
        w[size_t(t)] = s / std::sqrt(double(hd));
        top = std::max(top, w[size_t(t)]);
      }
      // The assignment inside the sum replaces each score with its exponential while adding it up.
      // The whole pass must finish before the next loop, which divides by the complete sum.
      for (double &x : w) sum += (x = std::exp(x - top));
      for (int64_t t = 0; t < count; ++t)
        for (int64_t i = 0; i < vd; ++i)
          out[j * vd + i] += float(w[size_t(t)] / sum * v[(t * kv_heads + c) * vd + i]);
    }
    return out;
  }

  // Appends the heads of `row`, each rounded through int8 absmax codes.
  static void store_int8_heads(const std::vector<float> &row, int64_t width,
                               std::vector<float> &out) {
    // Each head has a scale of its own, so a large value in one head does not coarsen the others.
    // The row length must be a multiple of `width`, because each pass reads a full head.
    std::vector<int8_t> codes(static_cast<size_t>(width));
    for (size_t head = 0; head < row.size(); head += size_t(width)) {
      const float scale = quantize_row_i8(row.data() + head, int32_t(width), codes.data());
      for (int8_t c : codes) out.push_back(scale * float(c));
    }
  }

  // Dividing by 1 + exp(-g) multiplies by the sigmoid of g, one gate per element: a gate of 0
  // halves the value. `g` must be at least as long as `x`.
  static void gate(std::vector<float> &x, const std::vector<float> &g) {
    for (size_t i = 0; i < x.size(); ++i) x[i] /= 1.0f + std::exp(-g[i]);
  }

  // Rotates value i together with value i + hd/2, not with its neighbour. Both are copied before
  // either is written, since the rotation works in place. At p = 0 the angle is 0 and the head
  // stays as it was.
  void rotate(float *x, int32_t p) const {
    for (int64_t i = 0; i < hd / 2; ++i) {
      const double a = double(m.rotary_freq[size_t(i)]) * p;
      const float c = float(std::cos(a)), s = float(std::sin(a));
      const float u = x[i], w = x[i + hd / 2];
      x[i] = u * c - w * s;
      x[i + hd / 2] = w * c + u * s;
    }
  }

  // Must be called with p = 0, 1, 2 and so on without gaps: each call appends one position to
  // `keys` and `values`, and the attention then reads p + 1 of them.
  Logits step(EngineModel &model, int32_t token, int32_t p) {
    const DecoderLayerWeights &layer = m.decoder_layers[0];
    std::vector<float> stream(static_cast<size_t>(d));
    dequantize_row(code_levels(m), *m.embedding, uint32_t(token), stream.data());
    // The embedding row is scaled by the square root of the width, a factor of 8 for d = 64,
    // before it enters the stream.
    for (float &x : stream) x *= std::sqrt(float(d));
    std::vector<int8_t> codes(static_cast<size_t>(d));
    float snapshot_scale = 0.0f;
    std::vector<float> x0(static_cast<size_t>(d));
    // `codes` and `snapshot_scale` filled here are read again by mix_streams_out at the end of the
    // step, so nothing between the two calls may change them.
    mix_streams_in(layer.stream_mix, 0, stream.data(), 1, int32_t(d), codes.data(), &snapshot_scale,
                   x0.data());
    const std::vector<float> a = norm(x0, layer.attn_norm);
    // Queries, keys, values and gates are all projected from the same normalised row; the gates
    // are applied later, to the attention result.
    std::vector<float> q = linear(*layer.wq, a), k = linear(*layer.wk, a);
    const std::vector<float> v = linear(*layer.wv, a), g = linear(*layer.wgate, a);
    // Each head is normalised first and rotated second. The norm has its own weights, so the two
    // steps cannot be exchanged. The same holds for the keys below, while the values are neither
    // normalised nor rotated.
    for (int64_t j = 0; j < h; ++j) {
      rms_norm_row(q.data() + j * hd, layer.q_norm->data, q.data() + j * hd, int32_t(hd));
      rotate(q.data() + j * hd, p);
    }
    for (int64_t j = 0; j < kv; ++j) {
      rms_norm_row(k.data() + j * hd, layer.k_norm->data, k.data() + j * hd, int32_t(hd));
      rotate(k.data() + j * hd, p);
    }
    // The cache holds int8 rows: the reference reads the same rounding.
    store_int8_heads(k, hd, keys);
    store_int8_heads(v, vd, values);
    // The current position's key and value were appended just above, so p + 1 positions include
    // the token being decoded: at p = 0 it attends to itself alone.
    std::vector<float> att = attend(q, keys, values, p + 1, kv);
    gate(att, g);
    std::vector<float> projected = norm(linear(*layer.wo, att), layer.post_attn_norm);
    std::vector<float> hidden(static_cast<size_t>(d));
    // A single learned gate per layer scales the whole normalised projection before it joins the
    // residual. The cross attention below has another gate of its own.
    const float s = 1.0f / (1.0f + std::exp(-layer.attn_gate));
    for (int64_t j = 0; j < d; ++j) hidden[size_t(j)] = x0[size_t(j)] + s * projected[size_t(j)];
    const std::vector<float> ci = norm(hidden, layer.cross_norm);
    std::vector<float> cq = linear(*layer.cross_wq, ci);
    const std::vector<float> cg = linear(*layer.cross_wgate, ci);
    // Cross queries are normalised but not rotated; the positions of the memory come from the
    // sinusoid added to its rows.
    for (int64_t j = 0; j < h; ++j)
      rms_norm_row(cq.data() + j * hd, layer.cross_q_norm->data, cq.data() + j * hd, int32_t(hd));
    // Passing h as the number of key/value heads pairs each query head with its own memory head.
    std::vector<float> cross = attend(cq, memory_keys, memory_values, T, h);
    gate(cross, cg);
    projected = norm(linear(*layer.cross_wo, cross), layer.cross_post_norm);
    const float c = 1.0f / (1.0f + std::exp(-layer.cross_gate));
    for (int64_t j = 0; j < d; ++j) hidden[size_t(j)] += c * projected[size_t(j)];
    const std::vector<float> mi = norm(hidden, layer.pre_mixer_norm);
    std::vector<float> out(static_cast<size_t>(d));
    // This calls the engine's own mixer, so a change in its result moves both sides of the
    // comparison alike. What the test checks is the arithmetic around it.
    run_mixer_block(model, model.pool, mi.data(), layer.mixer, out.data());
    for (int64_t j = 0; j < d; ++j) out[size_t(j)] += hidden[size_t(j)];
    // The mixer output already includes the residual `hidden` at this point. The call takes the
    // codes and scale saved at the start of the step along with `x0`, and the updated `stream` is
    // what the final norm reads.
    mix_streams_out(layer.stream_mix, 0, codes.data(), snapshot_scale, out.data(), x0.data(),
                    stream.data(), 1, int32_t(d));
    const std::vector<float> final_row = norm(stream, m.final_norm);
    // The embedding matrix also serves as the output projection: its row r against the final state
    // gives the logit of token r.
    return linear(*m.embedding, final_row);
  }
};

TEST(DecoderStep, OneLayerFollowsAFloatReference) {
  testing::SpeechCheckpointConfig config = small_config();
  // The reference models layer 0 and one stream, so the engine is cut down to match. Four query
  // heads over two key/value heads make the head grouping count.
  config.decoder_layers = 1;
  config.stream_count = 1;
  config.n_heads = 4;
  config.n_kv_heads = 2;
  const int32_t T = 6;
  Decoder decoder(config, T);
  const History h = {5, 17, 250, 3, 99};
  const std::vector<Logits> steps = decoder.run({h});
  ASSERT_FALSE(decoder.failed);
  // It takes the raw encoder rows and adds the sinusoid itself, so the engine's cross memory is
  // checked along with its steps.
  Reference reference(decoder.model, decoder.encoder_rows, T);
  for (size_t p = 0; p < h.size(); ++p) {
    const Logits expected = reference.step(decoder.model, h[p], int32_t(p));
    // The int8 activations of seven products stay within a few per cent; a wrong
    // rotation or an ungated residual is off by ten per cent or far more.
    EXPECT_LE(rms_diff(steps[p], expected), 0.06f * rms(expected)) << "step " << p;
    // The bound on a single logit is looser than the one on the root mean square, because one
    // element can stray further than the average does.
    EXPECT_LE(max_diff(steps[p], expected), 0.1f * max_abs(expected)) << "step " << p;
  }
}

TEST(DecoderStep, CrossMemoryAddsTheGatedSinusoid) {
  Decoder decoder(small_config(), 5);
  const EngineModel &m = decoder.model;
  const int64_t d = m.d_model;
  const float g = 1.0f / (1.0f + std::exp(-m.position_gate));
  ASSERT_EQ(m.memory_rows.size(), size_t(5 * d));
  // Row 0 has the sine of 0 in its first half and the cosine of 0 in its second. The first half
  // must therefore equal the encoder row exactly, and the second half must be that row plus the
  // gate, compared bit for bit.
  for (int64_t j = 0; j < d / 2; ++j) {
    EXPECT_EQ(m.memory_rows[size_t(j)], decoder.encoder_rows[size_t(j)]);
    EXPECT_EQ(m.memory_rows[size_t(j + d / 2)],
              std::fma(g, 1.0f, decoder.encoder_rows[size_t(j + d / 2)]));
  }
  // Column 0 turns at one radian per position, the last column about 10^4 times slower.
  for (int64_t t = 1; t < 5; ++t) {
    const float *row = m.memory_rows.data() + t * d;
    const float *e = decoder.encoder_rows.data() + t * d;
    EXPECT_NEAR(row[0], e[0] + g * std::sin(float(t)), 1e-5f);
    // Column d/2 - 1 is the slowest sine: at t = 4 its angle is only 0.0004, so a wrong divisor in
    // the frequency formula changes the expected value here.
    EXPECT_NEAR(row[d / 2 - 1], e[d / 2 - 1] + g * std::sin(float(t) * 1e-4f), 1e-5f);
  }
  for (const int32_t l : m.active_layers) {
    // The memory holds n_heads heads, two here, although self-attention in the same model has a
    // single key/value head.
    EXPECT_EQ(m.cross_memories[size_t(l)].heads, int32_t(m.n_heads));
    EXPECT_EQ(m.cross_memories[size_t(l)].positions, 5);
  }
}

TEST(DecoderStep, CaptureAppendsTheUpperLayersSoftmaxes) {
  struct Case {
    uint32_t layers;
    int32_t T;
    int32_t captured_layers;
  };
  // The captured layers are the upper half, rounded up: 2 of 4, 3 of 5, 1 of 1 and 1 of 2.
  for (const Case c : {Case{4, 7, 2}, Case{5, 7, 3}, Case{1, 7, 1}, Case{2, 1, 1}}) {
    testing::SpeechCheckpointConfig config = small_config();
    config.decoder_layers = c.layers;
    Decoder decoder(config, c.T);
    const int32_t h = int32_t(decoder.model.n_heads);
    std::vector<float> capture;
    const std::vector<Logits> steps = decoder.run({{1, 2, 3}}, {}, &capture);
    ASSERT_FALSE(decoder.failed);
    // The capture grows over all three steps of the run. The first case gives 3 steps * 2 layers *
    // 2 heads * 7 frames = 84 values.
    ASSERT_EQ(capture.size(), size_t(3 * c.captured_layers * h * c.T)) << "layers " << c.layers;
    // Each block of T values is the softmax of one head in one layer at one step, so it must sum
    // to 1. With a single frame the weight is exactly 1.
    for (size_t b = 0; b < capture.size(); b += size_t(c.T)) {
      float sum = 0.0f;
      for (int32_t t = 0; t < c.T; ++t) {
        EXPECT_GE(capture[b + size_t(t)], 0.0f);
        sum += capture[b + size_t(t)];
      }
      EXPECT_NEAR(sum, 1.0f, 1e-5f);
      if (c.T == 1) {
        EXPECT_EQ(capture[b], 1.0f);
      }
    }
    // The capture changes nothing of the logits.
    const std::vector<Logits> plain = decoder.run({{1, 2, 3}});
    for (size_t p = 0; p < steps.size(); ++p) EXPECT_EQ(steps[p], plain[p]);
  }
}

TEST(DecoderStep, PassThroughTapsLeaveTheProjectionsAndRecordThem) {
  testing::SpeechCheckpointConfig config = small_config();
  config.qkv_conv_taps = 3;
  Decoder decoder(config);
  EngineModel &m = decoder.model;
  // The columns that the taps cover are all queries, then one set of keys and values per key/value
  // head: 2 * 32 + 1 * (32 + 32) = 128 here.
  const size_t C = m.n_heads * m.head_dim + m.n_kv_heads * (m.head_dim + m.v_head_dim);
  for (uint32_t l = 0; l < m.n_layers; ++l) {
    // Each layer owns three rows of C taps. Ones in the first row and zeros in the other two keep
    // the current position and drop the earlier ones, so the convolution returns its input.
    float *taps = m.qkv_tap_store.data() + l * 3 * C;
    std::fill(taps, taps + 3 * C, 0.0f);
    std::fill(taps, taps + C, 1.0f);
  }
  const History h = {7, 8, 9, 10};
  const std::vector<Logits> identity = decoder.run({h});
  const KvState &state = m.kv_cache.beam_states[0];
  // The history names the position it is valid for next: after positions 0 to 3 that is 4.
  EXPECT_EQ(state.history_position, 4);
  // Three taps need the two previous rows, so each layer keeps 2 * C values: 2 * 128 * 2 layers =
  // 512.
  ASSERT_EQ(state.qkv_history.size(), 2 * C * m.n_layers);
  // Row 1 of each layer holds position 3's raw projections, row 0 position 2's.
  EXPECT_GT(max_abs(Logits(state.qkv_history.begin() + C, state.qkv_history.begin() + 2 * C)),
            0.0f);
  // Zero taps switch the convolution off on the same weights, which gives the output to compare
  // with. The count is restored afterwards so that it matches the model's tap store again.
  m.qkv_conv_taps = 0;
  const std::vector<Logits> plain = decoder.run({h});
  EXPECT_EQ(m.kv_cache.beam_states[0].history_position, 0);
  m.qkv_conv_taps = 3;
  ASSERT_FALSE(decoder.failed);
  for (size_t p = 0; p < h.size(); ++p) EXPECT_EQ(identity[p], plain[p]) << "step " << p;
}

TEST(DecoderStep, StaleHistoryIsZeroedBeforeUse) {
  testing::SpeechCheckpointConfig config = small_config();
  config.qkv_conv_taps = 3;
  Decoder decoder(config);
  EngineModel &m = decoder.model;
  const History h = {7, 8, 9};
  // Decodes h; before position 1 the history is overwritten with `fill` and claims
  // position `claimed`.
  auto run = [&](float fill, int32_t claimed) {
    // Repeats the setup of Decoder::run by hand, because the history has to be altered between two
    // steps. No slot is added here, so a normal run must have created slot 0 first.
    decoder.search.reset_cache(int32_t(m.max_context));
    decoder.search.swap_slot(0);
    KvState &state = m.kv_cache.beam_states[0];
    std::vector<Logits> steps(3);
    for (int32_t p = 0; p < 3; ++p) {
      // Step 0 has just written its own history, so the overwrite takes effect at position 1.
      if (p == 1) {
        std::fill(state.qkv_history.begin(), state.qkv_history.end(), fill);
        state.history_position = claimed;
      }
      const int32_t slot = 0, input = h[size_t(p)];
      decoder.search.step({&slot, 1}, {&input, 1}, p, nullptr, steps[size_t(p)]);
    }
    // Whatever position was claimed, the following steps write the history again and leave it
    // valid for position 3.
    EXPECT_EQ(state.history_position, 3);
    return steps;
  };
  const std::vector<Logits> fresh = decoder.run({h});
  // Claiming position 1 matches the step about to run, so the zeros are accepted as real history.
  // The second call claims position 17, which does not match.
  const std::vector<Logits> zeroed = run(0.0f, 1);
  const std::vector<Logits> stale = run(123.0f, 17);
  ASSERT_FALSE(decoder.failed);
  EXPECT_EQ(zeroed[0], fresh[0]);
  // Shows that step 1 really depends on the history; without this, the equality below could hold
  // for a decoder that ignores it.
  EXPECT_NE(zeroed[1], fresh[1]);
  // A history valid for another position is never read: it restarts from zeros.
  for (size_t p = 0; p < 3; ++p) EXPECT_EQ(stale[p], zeroed[p]) << "step " << p;
}

TEST(DecoderStep, AWindowedLayerForgetsTokensBehindItsWindow) {
  // One layer, window 4: at position p it attends p - 3 .. p, so histories that differ
  // only at positions 0 and 1 give the same bits from position 5 on. The same layer
  // made global remembers them.
  for (const uint64_t mask : {uint64_t{0}, uint64_t{1}}) {
    // Bit 0 of the mask makes layer 0 global, so a mask of 0 leaves the layer windowed and a mask
    // of 1 lifts the window.
    testing::SpeechCheckpointConfig config = small_config();
    config.decoder_layers = 1;
    config.local_window = 4;
    config.global_layer_mask = mask;
    Decoder decoder(config);
    ASSERT_EQ(decoder.model.kv_window, 4);
    const History a = {10, 11, 12, 13, 14, 15, 16, 17};
    const History b = {90, 91, 12, 13, 14, 15, 16, 17};
    const std::vector<Logits> x = decoder.run({a}), y = decoder.run({b});
    ASSERT_FALSE(decoder.failed);
    // At position 2 the window still reaches back over positions 0 and 1, so the two histories
    // must differ whichever mask is set.
    EXPECT_NE(x[2], y[2]);
    for (size_t p = 5; p < a.size(); ++p) {
      if (mask == 0) {
        EXPECT_EQ(x[p], y[p]) << "step " << p;
      } else {
        EXPECT_NE(x[p], y[p]) << "step " << p;
      }
    }
  }
}

TEST(DecoderStep, TheBeamSearchAndWordTimingRunOnTheModel) {
  Decoder decoder(small_config(), 9);
  EngineModel &m = decoder.model;
  const SearchVocabulary vocabulary = search_vocabulary_of(m);
  DecodeResult result;
  run_beam_search(result, vocabulary, decoder.search, {}, -1, true, 9,
                  std::chrono::steady_clock::now());
  ASSERT_FALSE(decoder.failed);
  // The language is an index counted from language_token_base, not a token id, hence the bound of
  // vocabulary size minus that base.
  EXPECT_GE(result.language, 0);
  EXPECT_LT(result.language, int32_t(m.vocab_size - m.language_token_base));
  for (const int32_t t : result.tokens) EXPECT_LT(uint32_t(t), m.language_token_base);
  EXPECT_LE(result.tokens.size(), size_t(m.max_context));
  // Several beams ran: their states persist in the model for the next pass.
  EXPECT_GE(m.kv_cache.beam_states.size(), 2u);
}

TEST(DecoderStep, RefusedCallsTouchNothing) {
  Decoder decoder(small_config());
  EngineModel &m = decoder.model;
  ASSERT_TRUE(reset_kv_cache(m, m.kv_cache, 64));
  // The states are resized before any pointer or reference to them is taken, since a later resize
  // could move them.
  m.kv_cache.beam_states.resize(2);
  swap_kv_state(m, m.kv_cache, m.kv_cache.beam_states[0]);
  ASSERT_TRUE(
      clone_kv_state(m, m.kv_cache, m.kv_cache.beam_states[0], m.kv_cache.beam_states[1], 0));
  KvState &a = m.kv_cache.beam_states[0];
  KvState &b = m.kv_cache.beam_states[1];
  // A default state that was never given a cache, used for the last case.
  KvState empty;
  std::vector<float> capture;
  Logits logits{1.0f};
  struct Case {
    const char *what;
    std::vector<KvState *> items;
    int32_t p;
    History history;
    std::vector<float> *capture;
  };
  // A state's history must hold exactly p + 1 tokens, the one being decoded included. The negative
  // position comes with an empty history, which satisfies that rule at p = -1, so the position
  // itself has to be refused.
  const Case cases[] = {
      {"no items", {}, 0, {1}, nullptr},
      {"capture with two items", {&a, &b}, 0, {1}, &capture},
      {"history too short", {&a}, 1, {1}, nullptr},
      {"history too long", {&a}, 0, {1, 2}, nullptr},
      {"token beyond the vocabulary", {&a}, 0, {int32_t(m.vocab_size)}, nullptr},
      {"negative token", {&a}, 0, {-1}, nullptr},
      {"negative position", {&a}, -1, {}, nullptr},
      {"state without a cache", {&empty}, 0, {1}, nullptr},
  };
  for (const Case &c : cases) {
    a.token_history = b.token_history = empty.token_history = c.history;
    // Starts with one element so that the emptiness check shows that the refused call cleared the
    // output.
    logits.assign(1, 1.0f);
    EXPECT_FALSE(decode_step(m, m, m, c.items, c.p, c.capture, logits)) << c.what;
    EXPECT_TRUE(logits.empty()) << c.what;
    EXPECT_TRUE(capture.empty()) << c.what;
    // Every entry must still be -1 after each refused call: no position was claimed in the cache.
    EXPECT_EQ(std::count(m.kv_cache.global_slots.begin(), m.kv_cache.global_slots.end(), -1),
              int64_t(m.kv_cache.global_slots.size()))
        << c.what;
  }
  // Without a prepared memory nothing runs either.
  a.token_history = {1};
  // A failed preparation also withdraws the memory that the constructor had prepared, so the step
  // below is refused although its arguments are valid. After a new preparation the same step
  // succeeds.
  EXPECT_FALSE(prepare_cross_memory(m, m, m, nullptr, 3));
  std::vector<KvState *> one{&a};
  EXPECT_FALSE(decode_step(m, m, m, one, 0, nullptr, logits));
  ASSERT_TRUE(prepare_cross_memory(m, m, m, decoder.encoder_rows.data(), 9));
  EXPECT_TRUE(decode_step(m, m, m, one, 0, nullptr, logits));
  EXPECT_EQ(logits.size(), size_t(m.vocab_size));
}

TEST(DecoderStep, UnmappableCacheFailsThePassAndTheModelRecovers) {
  Decoder decoder(small_config());
  EngineModel &m = decoder.model;
  const History h = {4, 5, 6};
  // Two histories, so that cloning a slot is also exercised when the reset fails.
  const std::vector<Logits> before = decoder.run({h, h});
  ASSERT_FALSE(decoder.failed);
  // A ring plan far beyond what one beam may map: the reset fails and every step
  // afterwards returns nothing instead of storing through a missing arena.
  const int32_t saved[3] = {m.kv_global_capacity, m.kv_max_positions, m.kv_local_capacity};
  m.kv_global_capacity = m.kv_max_positions = m.kv_local_capacity = 1 << 23;
  const uint32_t saved_context = m.max_context;
  // The context is raised with the capacities because Decoder::run passes it to reset_cache. All
  // four values are saved first and restored by hand below.
  m.max_context = 1u << 23;
  const std::vector<Logits> refused = decoder.run({h, h});
  EXPECT_TRUE(decoder.failed);
  for (const Logits &l : refused) EXPECT_TRUE(l.empty());
  EXPECT_EQ(m.kv_cache.beam_states[0].arena.address, nullptr);
  m.kv_global_capacity = saved[0];
  m.kv_max_positions = saved[1];
  m.kv_local_capacity = saved[2];
  m.max_context = saved_context;
  // A new pass with a new failure flag runs as before.
  decoder.failed = false;
  const std::vector<Logits> after = decoder.run({h, h});
  ASSERT_FALSE(decoder.failed);
  // Equality of bits, not closeness: the refused pass must leave nothing behind that alters a
  // later decode.
  EXPECT_EQ(after, before);
}

// The system refuses the cache mapping: the pass fails, nothing is stored through the
// missing arena, and once memory is there again the same model decodes as before. Runs
// in a child process whose address space is capped (sanitizers reserve too much
// address space to run under such a cap); its pool has one thread, since no worker
// survives the fork.
TEST(DecoderStep, RefusedMappingFailsThePassAndTheModelRecovers) {
#ifdef VELMOR_UNDER_SANITIZER
  GTEST_SKIP() << "address-space caps do not work under sanitizers";
#else
  // The child reports through its exit code: 2 if the first decode fails, 3 or 4 if a limit or the
  // memory size cannot be read or set, 5 if the capped pass is not refused as expected, 6 if the
  // decode afterwards differs. It leaves with _exit so that it does not run the parent's exit
  // handlers or return into the test runner.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    testing::SpeechCheckpointConfig config = small_config();
    config.max_context = 8192;  // an arena of about 2 MiB
    Decoder decoder(config, 9, 1);
    const History h = {4, 5, 6};
    const std::vector<Logits> before = decoder.run({h});
    if (decoder.failed || before.back().empty()) _exit(2);
    // Drop every mapping, then cap the address space at what is in use plus 1 MiB.
    decoder.model.kv_cache.beam_states.clear();
    // The current state is dropped as well as the beam states; an arena left in either could spare
    // the next reset a new mapping.
    decoder.model.kv_cache.current_kv = KvState{};
    rlimit saved{};
    if (getrlimit(RLIMIT_AS, &saved) != 0) _exit(3);
    FILE *statm = std::fopen("/proc/self/statm", "r");
    // The first field of statm is the total size of the address space in pages, the same quantity
    // that RLIMIT_AS limits.
    unsigned long pages = 0;
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) _exit(3);
    std::fclose(statm);
    rlimit cap = saved;
    // With pages counted as 4096 bytes, 50000 pages give a cap of 204800000 + 1048576 bytes. The
    // spare 1 MiB leaves room for small allocations but not for the arena of about 2 MiB. Only the
    // soft limit is lowered, so the child may raise it again.
    cap.rlim_cur = pages * 4096ul + (size_t{1} << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
    const std::vector<Logits> refused = decoder.run({h});
    // Evaluated before the cap is lifted, but acted on after it, so that the limit is back before
    // the child goes on or exits.
    const bool refused_ok = decoder.failed && refused.back().empty() &&
                            decoder.model.kv_cache.beam_states[0].arena.address == nullptr;
    if (setrlimit(RLIMIT_AS, &saved) != 0) _exit(4);
    if (!refused_ok) _exit(5);
    decoder.failed = false;
    const std::vector<Logits> after = decoder.run({h});
    _exit(!decoder.failed && after == before ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A crash, such as a store through the missing arena, ends the child by a signal and is reported
  // here, apart from the exit codes.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(DecoderStep, SteadyStateStepsKeepTheirStorage) {
  if (!testing::allocation_counting_available()) GTEST_SKIP() << "sanitizers keep their allocator";
  // Every step after warm-up makes the same allocations (those of the shared products,
  // which keep none of their own) and no buffer of the decoder moves: nothing grows.
  Decoder decoder(full_config(), 9, 2);
  EngineModel &m = decoder.model;
  for (const int32_t items : {1, 5}) {
    const std::vector<History> h = histories(size_t(items), 48, 11);
    // The slots are set up by hand instead of through Decoder::run, which would use fresh vectors
    // for its steps and hide whether `logits` keeps its storage.
    decoder.search.reset_cache(int32_t(m.max_context));
    while (decoder.search.slot_count() < items) decoder.search.add_slot();
    decoder.search.swap_slot(0);
    for (int32_t s = 1; s < items; ++s) decoder.search.clone_slot(0, s, 0);
    // Room for 64 tokens covers the 48 steps, so the growth of a token history does not show up as
    // an allocation. This comes after the cloning so that it applies to the states as they will be
    // used.
    for (KvState &state : m.kv_cache.beam_states) state.token_history.reserve(64);
    std::vector<int32_t> slots(static_cast<size_t>(items)), inputs(static_cast<size_t>(items));
    std::iota(slots.begin(), slots.end(), 0);
    Logits logits;
    // The inputs are filled before the counter is read, so the difference covers the step and
    // nothing else.
    auto step = [&](int32_t p) {
      for (size_t i = 0; i < size_t(items); ++i) inputs[i] = h[i][size_t(p)];
      const int64_t before = testing::thread_allocations();
      decoder.search.step(slots, inputs, p, nullptr, logits);
      return testing::thread_allocations() - before;
    };
    // Ten warm-up steps go past the window of 8 positions, so the windowed layer has already
    // wrapped its range when the counting starts.
    for (int32_t p = 0; p < 10; ++p) step(p);
    const DecoderWork &w = m.decoder_work;
    const std::vector<const void *> storage = {
        w.streams.data(), w.query.data(),      w.attention.data(),     w.layer_output.data(),
        w.slots.data(),   w.ngram_keys.data(), w.ngram_keys[0].data(), logits.data()};
    // Position 10 sets the expected count, and positions 11 to 47 must each repeat it.
    const int64_t per_step = step(10);
    for (int32_t p = 11; p < 48; ++p)
      EXPECT_EQ(step(p), per_step) << "items " << items << " step " << p;
    const std::vector<const void *> after = {
        w.streams.data(), w.query.data(),      w.attention.data(),     w.layer_output.data(),
        w.slots.data(),   w.ngram_keys.data(), w.ngram_keys[0].data(), logits.data()};
    // Equal addresses show that no listed buffer was reallocated during the counted steps, which
    // an unchanged allocation count alone would not prove.
    EXPECT_EQ(after, storage) << "items " << items;
    ASSERT_FALSE(decoder.failed);
    EXPECT_EQ(logits.size(), size_t(items) * m.vocab_size);
  }
}

}  // namespace
}  // namespace velmor
