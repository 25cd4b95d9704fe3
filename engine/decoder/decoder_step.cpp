/*
 * Carries a batch of hypotheses through one position, from the newest token of each history to a
 * row of logits. decode_step checks the call, moves the rotary angles and slot tables to p, sizes
 * the work rows, embeds the tokens and reads the n-gram memories, then calls run_layer for the
 * active layers in list order. A layer mixes the streams into one row, adds self-attention,
 * cross-attention and the mixer output to it, and writes the result back into the streams; their
 * normalised mean is projected to logits. Stages hand rows on through DecoderWork and reuse
 * several of them within a layer, so their order is fixed.
 */
#include "engine/decoder/decoder_step.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/compute/compute_pool.h"
#include "engine/compute/dequantize.h"
#include "engine/compute/layer_kernels.h"
#include "engine/compute/matvec.h"
#include "engine/compute/matvec_multi.h"
#include "engine/compute/quantize.h"
#include "engine/compute/scratch.h"
#include "engine/decoder/cross_memory.h"
#include "engine/decoder/decoder_state.h"
#include "engine/decoder/ngram_memory.h"
#include "engine/format/speech_model.h"
#include "engine/layers/attention.h"
#include "engine/layers/mixer.h"
#include "engine/layers/stream_mix.h"

namespace velmor {

namespace {

// More hypotheses than any search keeps; a longer list is a caller's fault.
constexpr size_t kMaxStepItems = 256;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Widths of one item's rows.
struct StepDims {
  int64_t d = 0, h = 0, kv = 0, hd = 0, vd = 0, S = 0, V = 0;
  int64_t query = 0, key = 0, value = 0, gate = 0;  // h hd, kv hd, kv vd, h vd
  int64_t taps = 0;                                 // C = query + key + value
};

// With h = 8, kv = 2, hd = 64 and vd = 32 the rows are query 512, key 128, value 64 and gate 256
// wide, and taps is 704. The gate does not count towards taps, because only q, k and v are
// convolved.
StepDims step_dims(const SpeechWeights &model) {
  StepDims s;
  s.d = model.d_model;
  s.h = model.n_heads;
  s.kv = model.n_kv_heads;
  s.hd = model.head_dim;
  s.vd = model.v_head_dim;
  s.S = model.stream_count;
  s.V = model.vocab_size;
  s.query = s.h * s.hd;
  s.key = s.kv * s.hd;
  s.value = s.kv * s.vd;
  s.gate = s.h * s.vd;
  s.taps = s.query + s.key + s.value;
  return s;
}

// Has to run before embed_tokens writes the first rows. layer_input and residual must come out
// equally long, since run_layer copies one over the other from begin to end. lookup_key and
// lookup_value are left out because lookup_ngram_memory sizes them itself.
void size_work(DecoderWork &w, const StepDims &s, size_t n, size_t memories) {
  const size_t d = size_t(s.d);
  w.streams.resize(n * size_t(s.S) * d);
  w.stream_codes.resize(n * size_t(s.S) * d);
  w.stream_scale.resize(n);
  w.layer_input.resize(n * d);
  w.residual.resize(n * d);
  w.attention_input.resize(n * d);
  w.query.resize(n * size_t(s.query));
  w.key.resize(n * size_t(s.key));
  w.value.resize(n * size_t(s.value));
  w.gate.resize(n * size_t(s.gate));
  w.attention.resize(n * size_t(s.gate));
  w.projected.resize(n * d);
  w.hidden.resize(n * d);
  w.cross_input.resize(n * d);
  w.mixer_input.resize(n * d);
  w.layer_output.resize(n * d);
  w.final_rows.resize(n * d);
  w.embedding_row.resize(d);
  w.ngram_keys.resize(memories);
  w.ngram_values.resize(memories);
  for (size_t m = 0; m < memories; ++m) {
    w.ngram_keys[m].resize(n * d);
    w.ngram_values[m].resize(n * d);
  }
}

// The bit width a single-row activation is quantised for: the matrix's, 0 read as 4.
int32_t activation_width(const TensorView &matrix) { return matrix.bits == 0 ? 4 : matrix.bits; }

// outputs[k] = rows x matrices[k]^T for the n input rows of d values. One activation
// quantisation serves every matrix: the single-row record and one multi-matrix job for
// one row, the batched record for several.
void project_rows(const SpeechWeights &model, DecoderRunState &run, const float *rows, int32_t n,
                  const TensorView *const *matrices, float *const *outputs, int32_t count) {
  const int32_t d = static_cast<int32_t>(model.d_model);
  if (n == 1) {
    // The first matrix alone sets the width for the whole list. Only G is handed to the product,
    // so the quantised row itself travels through the compute context and the two calls belong
    // together.
    const int32_t G = quantize_activation_row(compute_context(model, run), rows, d,
                                              activation_width(*matrices[0]));
    matvec_quantized_multi(compute_context(model, run), matrices, outputs, count, G);
    return;
  }
  const int32_t G = quantize_activation_rows(compute_context(model, run), rows, d, n);
  matmul_batched_multi(compute_context(model, run), matrices, outputs, count, n, G);
}

// x_j = x_j / (1 + e^-g_j): full groups of four through the four-lane exponential.
void gate_row(float *x, const float *g, int64_t n) {
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const std::array<float, 4> e = vector_exp({-g[j], -g[j + 1], -g[j + 2], -g[j + 3]});
    for (int64_t k = 0; k < 4; ++k) x[j + k] = x[j + k] / (1.0f + e[size_t(k)]);
  }
  // Takes the up to three values left over: with n = 10 the loop above covers 0 to 7 and this one
  // 8 and 9. A gate value of 0 halves x, a strongly negative one sends it towards 0.
  for (; j < n; ++j) x[j] = x[j] / (1.0f + std::exp(-g[j]));
}

// Turns the pairs x[i], x[i + half] in place: with n = 4 the pairs are 0 with 2 and 1 with 3. For
// cos 0 and sin 1 a pair (a, b) becomes (-b, a). Both values are read before either is written,
// since the second result still needs the old x[i].
void rotate_head(float *x, const float *cos_row, const float *sin_row, int64_t n) {
  const int64_t half = n / 2;
  for (int64_t i = 0; i < half; ++i) {
    const float a = x[i], b = x[i + half];
    x[i] = a * cos_row[i] - b * sin_row[i];
    x[i + half] = b * cos_row[i] + a * sin_row[i];
  }
}

// The 3-tap causal convolution of one part of the q/k/v projections: columns
// [offset, offset + count) of the layer's taps and history rows (row 0 = p - 2,
// row 1 = p - 1). The history keeps the raw projections.
void convolve_part(const float *taps, float *history, int64_t C, float *x, int64_t count,
                   int64_t offset) {
  float *older = history, *newer = history + C;
  for (int64_t c = 0; c < count; ++c) {
    const int64_t col = offset + c;
    const float raw = x[c];
    const float y1 = newer[col], y2 = older[col];
    // Taps row 0 weighs the current value, row 1 the one before and row 2 the one before that.
    // With taps 1, 0.5 and 0.25, raw 4, y1 = 2 and y2 = 8 the result is 4 + 1 + 2 = 7, and the
    // history then holds 2 and 4.
    x[c] = std::fma(y2, taps[2 * C + col], std::fma(y1, taps[C + col], taps[col] * raw));
    older[col] = y1;
    newer[col] = raw;
  }
}

// The layer's short convolution on the current item's q, k and v rows.
void short_convolution(const SpeechWeights &model, SpeechDecoderState &decoder, const StepDims &s,
                       int32_t layer, int32_t p, float *q, float *k, float *v) {
  const float *taps = model.decoder_layers[size_t(layer)].qkv_taps;
  KvState &current = decoder.kv_cache.current_kv;
  const uint64_t C = uint64_t(s.taps);
  const uint64_t need = uint64_t(model.n_layers) * 2 * C;
  // The history fits only if this state's last completed step was p - 1. decode_step moves
  // history_position after the last layer, so the layers of one step see the same answer and each
  // clears its own two rows after a jump.
  bool stale = current.history_position != p;
  if (current.qkv_history.size() < need) {
    // A state that never held a history (a fresh record) starts from zeros.
    current.qkv_history.assign(need, 0.0f);
    stale = true;
  }
  // Each layer owns two rows of C values: with C = 704, layer 3 starts at 4224.
  float *history = current.qkv_history.data() + uint64_t(layer) * 2 * C;
  if (stale) std::fill(history, history + 2 * C, 0.0f);
  // The three parts take adjoining column ranges of the same rows; with widths 512, 128 and 64
  // they begin at 0, 512 and 640 and together fill the C columns.
  convolve_part(taps, history, s.taps, q, s.query, 0);
  convolve_part(taps, history, s.taps, k, s.key, s.query);
  convolve_part(taps, history, s.taps, v, s.value, s.query + s.key);
}

// Gives a swapped-in state back on every way out of its scope, so that a fault in
// its attention cannot leave one hypothesis's cache in another's record.
struct CurrentState {
  const SpeechWeights &model;
  SpeechDecoderState &decoder;
  KvState &state;
  CurrentState(const SpeechWeights &m, SpeechDecoderState &d, KvState &s)
      : model(m), decoder(d), state(s) {
    swap_kv_state(model, decoder.kv_cache, state);
  }
  // The same swap a second time puts the item's state back into its record, also on the early
  // returns of self_attention and read_ngram_memories.
  ~CurrentState() { swap_kv_state(model, decoder.kv_cache, state); }
  // A copy would swap once more when destroyed and leave the states exchanged.
  CurrentState(const CurrentState &) = delete;
  CurrentState &operator=(const CurrentState &) = delete;
};

// Whether a step can run soundly; checked before anything is touched.
bool step_is_runnable(const SpeechWeights &model, const SpeechDecoderState &decoder,
                      std::span<KvState *const> items, int32_t p,
                      const std::vector<float> *capture) {
  const KvCache &cache = decoder.kv_cache;
  const size_t n = items.size();
  // Captured weights are appended without an item index, so a capture is accepted for a single
  // hypothesis only.
  if (n == 0 || n > kMaxStepItems || (capture != nullptr && n != 1)) return false;
  // history_position becomes p + 1 after the step, which would overflow at INT32_MAX.
  if (p < 0 || p == INT32_MAX) return false;
  if (model.embedding == nullptr || model.final_norm == nullptr || model.active_layers.empty() ||
      model.decoder_layers.size() != model.n_layers || model.stream_count < 1 ||
      model.stream_count > uint32_t(kMaxStreams) || model.vocab_size == 0 || model.d_model == 0)
    return false;
  if (!decoder.memory_ready || decoder.cross_memories.size() != model.n_layers) return false;
  if (cache.arena_length == 0 || cache.layer_views.size() != model.n_layers ||
      cache.layer_slots.size() != model.n_layers || cache.global_slots.empty())
    return false;
  if (model.ngram_layer_count > 16 || model.ngram_memories.size() < model.ngram_layer_count)
    return false;
  // Layer numbers index decoder_layers, cross_memories, layer_views and layer_slots, so one out of
  // range has to be caught here. The memory must also match the model's head count and the
  // position count of the current preparation.
  for (const int32_t l : model.active_layers) {
    if (l < 0 || uint32_t(l) >= model.n_layers) return false;
    const KvBuffer &memory = decoder.cross_memories[size_t(l)];
    if (memory.heads != int32_t(model.n_heads) || memory.positions != decoder.memory_positions)
      return false;
    // The same slot computation as in self_attention, done ahead for all active layers so that a
    // position outside a ring is refused before any key is stored.
    const int32_t slot = slot_of(p, layer_ring_length(model, l), cache.sink_positions);
    if (slot < 0 || slot >= cache.layer_slots[size_t(l)]) return false;
  }
  for (const KvState *item : items) {
    if (item == nullptr || (n > 1 && item == &cache.current_kv)) return false;
    // Entry p must be the last one: lookup_ngram_memory yields one row per token from p on, so a
    // length of p + 1 gives exactly the single row that read_ngram_memories copies.
    if (item->token_history.size() != size_t(p) + 1) return false;
    const int32_t token = item->token_history[size_t(p)];
    if (token < 0 || uint32_t(token) >= model.vocab_size) return false;
    if (item->arena.address == nullptr || item->arena.length < cache.arena_length) return false;
  }
  return true;
}

// Every job below writes only its own items' rows.

void parallel_mix_streams_in_decoder(DecoderRunState &run, SpeechDecoderState &decoder,
                                     const StepDims &s, int32_t n, const StreamMixWeights &weights,
                                     int32_t own) {
  DecoderWork &w = decoder.decoder_work;
  parallel_for(run.pool, n, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const int64_t row = int64_t{i} * s.S * s.d;
      // Leaves codes and a scale behind that ffn_block_rows passes to mix_streams_out at the end
      // of the same layer; the next layer overwrites them.
      mix_streams_in(weights, own, w.streams.data() + row, int32_t(s.S), int32_t(s.d),
                     w.stream_codes.data() + row, &w.stream_scale[size_t(i)],
                     w.layer_input.data() + int64_t{i} * s.d);
    }
  });
}

void ngram_memory_gates(const SpeechWeights &model, DecoderRunState &run,
                        SpeechDecoderState &decoder, const StepDims &s, int32_t n, int32_t layer) {
  DecoderWork &w = decoder.decoder_work;
  for (uint32_t m = 0; m < model.ngram_layer_count; ++m) {
    if (model.ngram_layers[m] != uint32_t(layer)) continue;
    // The gate compares the keys with layer_input, which stays as mixed, and not with residual.
    // Several memories on one layer therefore add up in residual without changing each other's
    // gates.
    NgramGateContext context{
        int32_t(s.d), w.layer_input.data(), w.ngram_keys[m].data(), w.ngram_values[m].data(),
        int32_t(m),   w.residual.data()};
    if (parallel_for_runs_inline(run.pool, n)) {
      ngram_memory_gate_rows(context, 0, n);
    } else {
      parallel_for(run.pool, n, ngram_memory_gate_entry, &context);
    }
  }
}

// Writes to a separate row because residual is still needed as the base of the sum in
// parallel_post_attention.
void parallel_rms_norm_decoder(DecoderRunState &run, SpeechDecoderState &decoder, const StepDims &s,
                               int32_t n, const uint8_t *weight) {
  DecoderWork &w = decoder.decoder_work;
  parallel_for(run.pool, n, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i)
      rms_norm_row(w.residual.data() + i * s.d, weight, w.attention_input.data() + i * s.d,
                   int32_t(s.d));
  });
}

// Runs between self_attention and the output projection. The gate rows must be used up here,
// because the cross-attention projection of the same layer writes its own gates into them.
void parallel_gate_outputs(DecoderRunState &run, SpeechDecoderState &decoder, const StepDims &s,
                           int32_t n) {
  DecoderWork &w = decoder.decoder_work;
  parallel_for(run.pool, n, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i)
      gate_row(w.attention.data() + i * s.gate, w.gate.data() + i * s.gate, s.gate);
  });
}

void parallel_post_attention(DecoderRunState &run, SpeechDecoderState &decoder, const StepDims &s,
                             int32_t n, const DecoderLayerWeights &layer) {
  DecoderWork &w = decoder.decoder_work;
  const float gate = sigmoid(layer.attn_gate);
  parallel_for(run.pool, n, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      float *projected = w.projected.data() + i * s.d;
      float *hidden = w.hidden.data() + i * s.d;
      const float *residual = w.residual.data() + i * s.d;
      rms_norm_row(projected, layer.post_attn_norm->data, projected, int32_t(s.d));
      // An attn_gate of 0 gives a gate of 0.5, so projected 2 and residual 1 make 2. hidden is
      // kept for the next sum in ffn_block_rows; only its normalised copy goes into
      // cross-attention.
      for (int64_t j = 0; j < s.d; ++j) hidden[j] = std::fma(gate, projected[j], residual[j]);
      rms_norm_row(hidden, layer.cross_norm->data, w.cross_input.data() + i * s.d, int32_t(s.d));
    }
  });
}

// Borrows pointers into run_layer's frame, so the job must have ended before run_layer goes on.
struct CrossAttentionContext {
  const SpeechWeights *model = nullptr;
  DecoderRunState *run = nullptr;
  SpeechDecoderState *decoder = nullptr;
  const StepDims *dims = nullptr;
  const DecoderLayerWeights *layer = nullptr;
  KvView view;
  int32_t T = 0;
  float scale = 1.0f;
  std::vector<float> *capture = nullptr;  // only with one item, which runs inline
};

// Normalises, attends and gates an item in one pass. Unlike in self_attention the queries are not
// rotated and no state is swapped in, because all items read the same memory; that lets them run
// in parallel.
void cross_attention_rows(const CrossAttentionContext &c, int32_t begin, int32_t end) {
  const SpeechWeights &model = *c.model;
  DecoderRunState &run = *c.run;
  SpeechDecoderState &decoder = *c.decoder;
  const StepDims &s = *c.dims;
  DecoderWork &w = decoder.decoder_work;
  for (int32_t i = begin; i < end; ++i) {
    float *query = w.query.data() + i * s.query;
    float *attention = w.attention.data() + i * s.gate;
    for (int64_t j = 0; j < s.h; ++j)
      rms_norm_row(query + j * s.hd, c.layer->cross_q_norm->data, query + j * s.hd, int32_t(s.hd));
    if (c.capture != nullptr) record_cross_weights(model, c.view, c.T, query, *c.capture, c.scale);
    std::span<int32_t> positions = scratch(tls_key_index, size_t(c.T));
    // An identity list, since every memory position is attended: T = 3 gives 0, 1, 2.
    for (int32_t t = 0; t < c.T; ++t) positions[size_t(t)] = t;
    attend(model, run.pool, c.view, positions.data(), c.T, query, attention, c.scale);
    gate_row(attention, w.gate.data() + i * s.gate, s.gate);
  }
}

void cross_attention_entry(void *context, int32_t begin, int32_t end) {
  cross_attention_rows(*static_cast<const CrossAttentionContext *>(context), begin, end);
}

void parallel_cross_attention(DecoderRunState &run, CrossAttentionContext &context, int32_t n) {
  if (parallel_for_runs_inline(run.pool, n)) {
    cross_attention_rows(context, 0, n);
    return;
  }
  parallel_for(run.pool, n, cross_attention_entry, &context);
}

// run_layer fills this by position in braces, so the order of the fields matters.
struct FfnBlockContext {
  const SpeechWeights *model = nullptr;
  DecoderRunState *run = nullptr;
  SpeechDecoderState *decoder = nullptr;
  const StepDims *dims = nullptr;
  const DecoderLayerWeights *layer = nullptr;
  int32_t own_stream = 0;
};

void ffn_block_rows(const FfnBlockContext &c, int32_t begin, int32_t end) {
  const SpeechWeights &model = *c.model;
  DecoderRunState &run = *c.run;
  SpeechDecoderState &decoder = *c.decoder;
  const StepDims &s = *c.dims;
  const DecoderLayerWeights &layer = *c.layer;
  DecoderWork &w = decoder.decoder_work;
  const float gate = sigmoid(layer.cross_gate);
  for (int32_t i = begin; i < end; ++i) {
    float *projected = w.projected.data() + i * s.d;
    float *hidden = w.hidden.data() + i * s.d;
    float *mixer_input = w.mixer_input.data() + i * s.d;
    float *output = w.layer_output.data() + i * s.d;
    rms_norm_row(projected, layer.cross_post_norm->data, projected, int32_t(s.d));
    // hidden already contains the self-attention sum and takes the gated cross-attention on top,
    // so this must follow parallel_post_attention and run once per layer.
    for (int64_t j = 0; j < s.d; ++j) hidden[j] = std::fma(gate, projected[j], hidden[j]);
    rms_norm_row(hidden, layer.pre_mixer_norm->data, mixer_input, int32_t(s.d));
    run_mixer_block(model, run.pool, mixer_input, layer.mixer, output);
    // The mixer's sum has no gate, unlike the two attention sums.
    for (int64_t j = 0; j < s.d; ++j) output[j] += hidden[j];
    const int64_t row = int64_t{i} * s.S * s.d;
    // Needs the codes and scale left by this layer's mix_streams_in, and layer_input still as that
    // call wrote it.
    mix_streams_out(layer.stream_mix, c.own_stream, w.stream_codes.data() + row,
                    w.stream_scale[size_t(i)], output, w.layer_input.data() + i * s.d,
                    w.streams.data() + row, int32_t(s.S), int32_t(s.d));
  }
}

void ffn_block_entry(void *context, int32_t begin, int32_t end) {
  ffn_block_rows(*static_cast<const FfnBlockContext *>(context), begin, end);
}

void parallel_ffn_block(DecoderRunState &run, FfnBlockContext &context, int32_t n) {
  if (parallel_for_runs_inline(run.pool, n)) {
    ffn_block_rows(context, 0, n);
    return;
  }
  parallel_for(run.pool, n, ffn_block_entry, &context);
}

// Embeds entry p of every item's history into all of its streams.
void embed_tokens(const SpeechWeights &model, SpeechDecoderState &decoder, const StepDims &s,
                  std::span<KvState *const> items, int32_t p) {
  DecoderWork &w = decoder.decoder_work;
  const float factor = std::sqrt(static_cast<float>(s.d));
  float *row = w.embedding_row.data();
  for (size_t i = 0; i < items.size(); ++i) {
    const int32_t token = items[i]->token_history[size_t(p)];
    dequantize_row(code_levels(model), *model.embedding, uint32_t(token), row);
    for (int64_t j = 0; j < s.d; ++j) row[j] *= factor;
    float *streams = w.streams.data() + int64_t(i) * s.S * s.d;
    // An item's streams start the step as equal copies and drift apart only through
    // mix_streams_out.
    for (int64_t k = 0; k < s.S; ++k) std::memcpy(streams + k * s.d, row, sizeof(float) * s.d);
  }
}

// The n-gram reads of position p, item by item with its state current; false when a
// lookup cannot run (its cache region is missing).
bool read_ngram_memories(const SpeechWeights &model, DecoderRunState &run,
                         SpeechDecoderState &decoder, const StepDims &s,
                         std::span<KvState *const> items, int32_t p) {
  DecoderWork &w = decoder.decoder_work;
  const uint32_t K = model.ngram_layer_count;
  if (K == 0) return true;
  for (size_t i = 0; i < items.size(); ++i) {
    CurrentState current(model, decoder, *items[i]);
    for (uint32_t m = 0; m < K; ++m) {
      // A memory whose layer is inactive is skipped, as no layer would read its rows. The binary
      // search needs active_layers in ascending order; otherwise a memory could be missed without
      // an error.
      if (!std::binary_search(model.active_layers.begin(), model.active_layers.end(),
                              int32_t(model.ngram_layers[m])))
        continue;
      // A lookup can succeed with empty outputs, when the history ends before p, so the sizes are
      // tested before d floats are copied.
      if (!lookup_ngram_memory(model, run, decoder.kv_cache, decoder.ngram_work, int32_t(m), p,
                               w.lookup_key, w.lookup_value) ||
          w.lookup_key.size() < size_t(s.d) || w.lookup_value.size() < size_t(s.d))
        return false;
      std::memcpy(w.ngram_keys[m].data() + int64_t(i) * s.d, w.lookup_key.data(),
                  sizeof(float) * s.d);
      std::memcpy(w.ngram_values[m].data() + int64_t(i) * s.d, w.lookup_value.data(),
                  sizeof(float) * s.d);
    }
  }
  return true;
}

// Stores position p's keys and values of layer l and attends, item by item with its
// state current; false when a store is refused.
bool self_attention(const SpeechWeights &model, DecoderRunState &run, SpeechDecoderState &decoder,
                    const StepDims &s, std::span<KvState *const> items, int32_t p, int32_t l) {
  DecoderWork &w = decoder.decoder_work;
  const DecoderLayerWeights &layer = model.decoder_layers[size_t(l)];
  const int32_t slot = slot_of(p, layer_ring_length(model, l), decoder.kv_cache.sink_positions);
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.hd));
  const bool convolve = model.qkv_conv_taps != 0 && layer.qkv_taps != nullptr;
  const float *cos_row = run.angle_cos.data();
  const float *sin_row = run.angle_sin.data();
  for (size_t i = 0; i < items.size(); ++i) {
    CurrentState current(model, decoder, *items[i]);
    float *query = w.query.data() + int64_t(i) * s.query;
    float *key = w.key.data() + int64_t(i) * s.key;
    float *value = w.value.data() + int64_t(i) * s.value;
    // Comes before norm and rotation, because the history it combines with holds raw projections
    // of earlier positions.
    if (convolve) short_convolution(model, decoder, s, l, p, query, key, value);
    for (int64_t j = 0; j < s.h; ++j) {
      float *head = query + j * s.hd;
      rms_norm_row(head, layer.q_norm->data, head, int32_t(s.hd));
      rotate_head(head, cos_row, sin_row, s.hd);
    }
    const KvView &view = decoder.kv_cache.layer_views[size_t(l)];
    // Keys are rotated like the queries, so their products depend on the distance between
    // positions; values are stored without norm or rotation. All heads are stored before attend
    // runs, so the new entry is already in the cache when it is read.
    for (int64_t j = 0; j < s.kv; ++j) {
      float *head = key + j * s.hd;
      rms_norm_row(head, layer.k_norm->data, head, int32_t(s.hd));
      rotate_head(head, cos_row, sin_row, s.hd);
      if (!store_kv_entry(model, view, int32_t(j), slot, head, value + j * s.vd)) return false;
    }
    const int32_t count = list_kv_slots(model, decoder.kv_cache, l, p, w.slots);
    attend(model, run.pool, view, w.slots.data(), count, query,
           w.attention.data() + int64_t(i) * s.gate, scale);
  }
  return true;
}

// One decoder layer at list position `index` over all items.
bool run_layer(const SpeechWeights &model, DecoderRunState &run, SpeechDecoderState &decoder,
               const StepDims &s, std::span<KvState *const> items, int32_t p, size_t index,
               std::vector<float> *capture) {
  DecoderWork &w = decoder.decoder_work;
  const int32_t n = int32_t(items.size());
  const int32_t l = model.active_layers[index];
  const DecoderLayerWeights &layer = model.decoder_layers[size_t(l)];
  // The stream follows the place in the list, not the layer number: with S = 4 and active layers
  // 0, 2, 3, 5, 7, layer 7 at index 4 gets stream 0.
  const int32_t own = int32_t(index % size_t(s.S));

  parallel_mix_streams_in_decoder(run, decoder, s, n, layer.stream_mix, own);
  // From here residual collects the n-gram reads, while layer_input keeps the mixed row for the
  // gates and for mix_streams_out.
  std::copy(w.layer_input.begin(), w.layer_input.end(), w.residual.begin());
  ngram_memory_gates(model, run, decoder, s, n, l);
  parallel_rms_norm_decoder(run, decoder, s, n, layer.attn_norm->data);

  const TensorView *self_matrices[4] = {layer.wq, layer.wk, layer.wv, layer.wgate};
  float *self_outputs[4] = {w.query.data(), w.key.data(), w.value.data(), w.gate.data()};
  project_rows(model, run, w.attention_input.data(), n, self_matrices, self_outputs, 4);
  if (!self_attention(model, run, decoder, s, items, p, l)) return false;
  parallel_gate_outputs(run, decoder, s, n);
  apply_linear(compute_context(model, run), w.attention.data(), *layer.wo, w.projected.data(), n);
  parallel_post_attention(run, decoder, s, n, layer);

  const TensorView *cross_matrices[2] = {layer.cross_wq, layer.cross_wgate};
  // The self-attention queries and gates are spent by now, so their rows are reused.
  float *cross_outputs[2] = {w.query.data(), w.gate.data()};
  project_rows(model, run, w.cross_input.data(), n, cross_matrices, cross_outputs, 2);
  const size_t active = model.active_layers.size();
  CrossAttentionContext cross;
  cross.model = &model;
  cross.run = &run;
  cross.decoder = &decoder;
  cross.dims = &s;
  cross.layer = &layer;
  cross.view = kv_buffer_view(decoder.cross_memories[size_t(l)]);
  cross.T = decoder.cross_memories[size_t(l)].positions;
  cross.scale = 1.0f / std::sqrt(static_cast<float>(s.hd));
  // With 12 active layers indices 6 to 11 are captured, with 5 indices 2 to 4.
  cross.capture = capture != nullptr && index >= active / 2 ? capture : nullptr;
  parallel_cross_attention(run, cross, n);
  apply_linear(compute_context(model, run), w.attention.data(), *layer.cross_wo, w.projected.data(),
               n);

  FfnBlockContext ffn{&model, &run, &decoder, &s, &layer, own};
  parallel_ffn_block(run, ffn, n);
  return true;
}

}  // namespace

bool decode_step(const SpeechWeights &model, DecoderRunState &run, SpeechDecoderState &decoder,
                 std::span<KvState *const> items, int32_t p, std::vector<float> *capture,
                 std::vector<float> &logits) {
  // Cleared first, so that every false return leaves logits empty.
  logits.clear();
  if (!step_is_runnable(model, decoder, items, p, capture)) return false;
  const StepDims s = step_dims(model);
  const int32_t n = int32_t(items.size());
  DecoderWork &w = decoder.decoder_work;

  update_rotary_angles(model, run, p, 1);
  // Moves the slot tables to p once for all items. It must precede the n-gram reads, which compare
  // a slot's table entry with the position they want and would not find p otherwise.
  advance_kv_slots(model, decoder.kv_cache, p);
  size_work(w, s, size_t(n), model.ngram_layer_count);
  // The attended lists grow with the position up to the longest ring: take that room
  // once instead of growing through it.
  if (w.slots.capacity() < size_t(decoder.kv_cache.kv_capacity))
    w.slots.reserve(size_t(decoder.kv_cache.kv_capacity));
  embed_tokens(model, decoder, s, items, p);
  if (!read_ngram_memories(model, run, decoder, s, items, p)) return false;
  for (size_t index = 0; index < model.active_layers.size(); ++index)
    if (!run_layer(model, run, decoder, s, items, p, index, capture)) return false;
  // Declares the histories to hold p - 1 and p, which a step at p + 1 expects. Set only after the
  // last layer, because each convolved layer compares the old value with p.
  if (model.qkv_conv_taps != 0)
    for (KvState *item : items) item->history_position = p + 1;

  const float inverse = 1.0f / static_cast<float>(s.S);
  for (int64_t i = 0; i < n; ++i) {
    const float *streams = w.streams.data() + i * s.S * s.d;
    float *row = w.final_rows.data() + i * s.d;
    for (int64_t j = 0; j < s.d; ++j) {
      float sum = 0.0f;
      // Sums one column over the streams for their mean: with S = 4 the values 1, 2, 3 and 6 sum
      // to 12 and give 3.
      for (int64_t k = 0; k < s.S; ++k) sum += streams[k * s.d + j];
      row[j] = sum * inverse;
    }
    rms_norm_row(row, model.final_norm->data, row, int32_t(s.d));
  }
  logits.assign(size_t(n) * size_t(s.V), 0.0f);
  // The embedding matrix serves a second time, as the output projection, so column t of a logits
  // row belongs to token t.
  apply_linear(compute_context(model, run), w.final_rows.data(), *model.embedding, logits.data(),
               n);
  return true;
}

}  // namespace velmor
