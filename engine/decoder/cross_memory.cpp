/*
 * Turns encoder output into the per-layer keys and values that decoder cross-attention reads, and
 * can record the attention weights over them. Preparation adds gated sinusoidal positions to the
 * encoder rows once, then projects that one memory through each active layer's key and value
 * matrices, normalises the keys and stores both in that layer's buffer. The float key and value
 * buffers are shared by the layers, so one layer must be stored before the next is projected. The
 * ready flag goes up only after every active layer has succeeded.
 */
#include "engine/decoder/cross_memory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "engine/compute/compute_pool.h"
#include "engine/compute/layer_kernels.h"
#include "engine/compute/matvec.h"
#include "engine/compute/quantize.h"
#include "engine/compute/scratch.h"
#include "engine/decoder/decoder_state.h"
#include "engine/format/speech_model.h"
#include "engine/layers/attention.h"

namespace velmor {

namespace {

// The largest memory any buffer of the pass may hold, in floats (512 MiB): far beyond
// 30 s of audio at any model width.
constexpr uint64_t kMemoryFloatLimit = uint64_t{1} << 27;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// memory row[t] = E[t] + g x (sin(w_j t) | cos(w_j t)), w_j = e^(j f), for t in
// [begin, end).
void add_positions_rows(const float *encoder_rows, float *rows, int32_t d, float f, float g,
                        int32_t begin, int32_t end) {
  // Sines fill the first half of a row and cosines the second, both using the same frequency for a
  // given j. With d = 8, sin(w_1 t) lands in column 1 and cos(w_1 t) in column 5.
  const int32_t half = d / 2;
  for (int32_t t = begin; t < end; ++t) {
    const float a = static_cast<float>(t);
    const float *e = encoder_rows + int64_t{t} * d;
    float *row = rows + int64_t{t} * d;
    for (int32_t j = 0; j < half; ++j) {
      const float w = std::exp(static_cast<float>(j) * f);
      const float angle = w * a;
      const float sn = std::sin(angle), cs = std::cos(angle);
      row[j] = std::fma(sn, g, e[j]);
      row[j + half] = std::fma(g, cs, e[j + half]);
    }
  }
}

// Needs memory_rows already sized to T x d, because the raw pointer is taken once and shared by
// the workers. Each t writes only its own row, so the ranges need no locking.
void parallel_add_positions(const SpeechWeights &model, DecoderRunState &run,
                            SpeechDecoderState &decoder, const float *encoder_rows, int32_t T,
                            float f, float g) {
  const int32_t d = static_cast<int32_t>(model.d_model);
  float *rows = decoder.memory_rows.data();
  parallel_for(run.pool, T, [&](int32_t begin, int32_t end) {
    add_positions_rows(encoder_rows, rows, d, f, g, begin, end);
  });
}

// Borrowed pointers and the destination view for storing one layer; a fresh one is built per layer
// because key_norm and view change with it.
struct StoreCrossContext {
  const SpeechWeights *model = nullptr;
  SpeechDecoderState *decoder = nullptr;
  const uint8_t *key_norm = nullptr;
  KvView view;
  int32_t heads = 0;
};

// Keys and values arrive as [T][heads][head width], so with 8 heads, position 2 of head 3 is row 2
// x 8 + 3 = 19. The key is normalised in place before it is stored, while the value is stored as
// projected.
void store_cross_kv_rows(const StoreCrossContext &c, int32_t begin, int32_t end) {
  const SpeechWeights &model = *c.model;
  const int64_t hd = model.head_dim, vd = model.v_head_dim;
  float *keys = c.decoder->memory_keys.data();
  float *values = c.decoder->memory_values.data();
  for (int32_t t = begin; t < end; ++t) {
    for (int32_t k = 0; k < c.heads; ++k) {
      const int64_t row = int64_t{t} * c.heads + k;
      float *key = keys + row * hd;
      rms_norm_row(key, c.key_norm, key, static_cast<int32_t>(hd));
      store_kv_entry(model, c.view, k, t, key, values + row * vd);
    }
  }
}

void store_cross_kv_entry(void *context, int32_t begin, int32_t end) {
  store_cross_kv_rows(*static_cast<const StoreCrossContext *>(context), begin, end);
}

// The context lives on the caller's stack and is passed by address, so the workers must be done
// with it when parallel_for returns.
void parallel_store_cross_kv(DecoderRunState &run, StoreCrossContext &context, int32_t T) {
  if (parallel_for_runs_inline(run.pool, T)) {
    store_cross_kv_rows(context, 0, T);
    return;
  }
  parallel_for(run.pool, T, store_cross_kv_entry, &context);
}

// Elements of a [T][width] buffer; false beyond the memory limit.
bool memory_elements(int32_t T, uint64_t width, uint64_t &out) {
  uint64_t n = 0;
  // The overflow test comes first, so a wrapped product cannot slip under the limit. At width 512
  // the limit admits T up to 2^27 / 512 = 262144.
  if (__builtin_mul_overflow(static_cast<uint64_t>(T), width, &n) || n > kMemoryFloatLimit)
    return false;
  out = n;
  return true;
}

// Whether the matrix is one the shared quantisation of rows of d values can feed.
bool takes_rows_of(const TensorView &matrix, uint64_t d) {
  return matrix.rank == 2 && matrix.dims[1] == d;
}

// Every step of the preparation; false on the first that cannot run.
bool fill_cross_memory(const SpeechWeights &model, DecoderRunState &run,
                       SpeechDecoderState &decoder, const float *encoder_rows, int32_t T) {
  const uint64_t d = model.d_model, h = model.n_heads;
  const uint64_t hd = model.head_dim, vd = model.v_head_dim;
  uint64_t row_count = 0, key_count = 0, value_count = 0;
  // T < 0 is rejected before memory_elements casts it to unsigned. Requiring d >= 4 keeps d/2 - 1
  // at 1 or more, so the division for f is defined.
  if (T < 0 || (T > 0 && encoder_rows == nullptr) || d < 4 || h == 0 ||
      model.decoder_layers.size() != model.n_layers || !memory_elements(T, d, row_count) ||
      !memory_elements(T, h * hd, key_count) || !memory_elements(T, h * vd, value_count))
    return false;

  // f = -ln(10000) / (d/2 - 1), formed in double and rounded once.
  const uint64_t steps = d / 2 - 1;
  // Frequencies fall geometrically from 1 to 1/10000: with d = 8, steps is 3, f is about -3.07,
  // and the last one is e^(3f) = 0.0001.
  const float f = static_cast<float>(-9.210340371976184 / static_cast<double>(steps));
  const float g = sigmoid(model.position_gate);
  decoder.memory_rows.resize(row_count);
  parallel_add_positions(model, run, decoder, encoder_rows, T, f, g);

  // One slot per layer of the model, not per active layer, since the slots are indexed by layer
  // number.
  decoder.cross_memories.resize(model.n_layers);
  decoder.memory_keys.resize(key_count);
  decoder.memory_values.resize(value_count);
  // Every layer projects the same memory rows: one batched quantisation serves the keys
  // and values of all layers, each layer's pair running as one product. A layer whose
  // matrices take other rows quantises for itself and leaves the shared record stale.
  int32_t G = 0;
  bool record_stale = true;
  for (const int32_t l : model.active_layers) {
    if (l < 0 || uint32_t(l) >= model.n_layers) return false;
    const DecoderLayerWeights &layer = model.decoder_layers[size_t(l)];
    if (layer.cross_wk == nullptr || layer.cross_wv == nullptr || layer.cross_k_norm == nullptr)
      return false;
    KvBuffer &buffer = decoder.cross_memories[size_t(l)];
    if (!size_kv_buffer(model, buffer, static_cast<int32_t>(h), T)) return false;
    // An empty memory still gets its buffers sized and counts as success, with nothing to project
    // or store.
    if (T == 0) continue;
    // A single row, or a pair in which either matrix expects another width, takes the apply_linear
    // path instead.
    if (T >= 2 && takes_rows_of(*layer.cross_wk, d) && takes_rows_of(*layer.cross_wv, d)) {
      if (record_stale) {
        G = quantize_activation_rows(compute_context(model, run), decoder.memory_rows.data(),
                                     static_cast<int32_t>(d), T);
        record_stale = false;
      }
      const TensorView *matrices[2] = {layer.cross_wk, layer.cross_wv};
      float *outputs[2] = {decoder.memory_keys.data(), decoder.memory_values.data()};
      matmul_batched_multi(compute_context(model, run), matrices, outputs, 2, T, G);
    } else {
      apply_linear(compute_context(model, run), decoder.memory_rows.data(), *layer.cross_wk,
                   decoder.memory_keys.data(), T);
      apply_linear(compute_context(model, run), decoder.memory_rows.data(), *layer.cross_wv,
                   decoder.memory_values.data(), T);
      record_stale = true;
    }
    StoreCrossContext context{&model, &decoder, layer.cross_k_norm->data, kv_buffer_view(buffer),
                              static_cast<int32_t>(h)};
    parallel_store_cross_kv(run, context, T);
  }
  return true;
}

}  // namespace

bool prepare_cross_memory(const SpeechWeights &model, DecoderRunState &run,
                          SpeechDecoderState &decoder, const float *encoder_rows, int32_t T) {
  // Readiness is withdrawn before any buffer is touched, so a failure halfway, with some layers
  // already rewritten, leaves the memory marked unusable.
  decoder.memory_ready = false;
  decoder.memory_positions = 0;
  try {
    if (!fill_cross_memory(model, run, decoder, encoder_rows, T)) return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  decoder.memory_positions = T;
  decoder.memory_ready = true;
  return true;
}

// Appends a heads x T block of softmax weights to capture, one row per head, keeping what is
// already there. q holds the heads' queries back to back, hd floats each. T <= 0 appends nothing.
void record_cross_weights(const DecoderTables &model, const KvView &view, int32_t T, const float *q,
                          std::vector<float> &capture, float scale) {
  const int32_t heads = static_cast<int32_t>(model.n_heads);
  const int64_t hd = model.head_dim;
  const size_t base = capture.size();
  capture.resize(base + size_t(heads) * size_t(std::max(T, 0)), 0.0f);
  if (T <= 0) return;
  std::vector<int32_t> &positions = tls_key_index;
  positions.resize(size_t(T));
  for (int32_t t = 0; t < T; ++t) positions[size_t(t)] = t;
  for (int32_t j = 0; j < heads; ++j) {
    // Taken after the resize, which may move the storage; capture does not grow again inside the
    // loop.
    float *scores = capture.data() + base + size_t(j) * size_t(T);
    const float top =
        score_lowbit_keys(model, view, j, positions.data(), T, q + j * hd, scores, scale);
    float sum = 0.0f;
    int32_t t = 0;
    for (; t + 4 <= T; t += 4) {
      // Subtracting the same top from every score cancels out in the final division. Scores 2 and
      // 1 with top 2 become 1 and 0.368, sum 1.368, giving weights 0.731 and 0.269.
      const std::array<float, 4> e = vector_exp(
          {scores[t] - top, scores[t + 1] - top, scores[t + 2] - top, scores[t + 3] - top});
      for (int32_t k = 0; k < 4; ++k) {
        scores[t + k] = e[size_t(k)];
        sum += e[size_t(k)];
      }
    }
    // Handles the up to three positions left after the groups of four: with T = 10, these are 8
    // and 9.
    for (; t < T; ++t) {
      scores[t] = std::exp(scores[t] - top);
      sum += scores[t];
    }
    const float inverse = 1.0f / sum;
    for (t = 0; t < T; ++t) scores[t] *= inverse;
  }
}

}  // namespace velmor
