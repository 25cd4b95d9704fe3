/*
 * Encodes computed audio features into one row per encoder frame. encode_audio checks the feature
 * matrix, runs the convolution front and hands its rows to run_encoder_layers, which turns
 * allocation failures into a false result. The layers work in place on conv_front.encoder_hidden,
 * while encoder_stream_rows carries the parallel streams from layer to layer. A layer is a fixed
 * chain of passes over the T rows; a pass must finish before the next starts, because attention
 * and convolution read rows that other threads wrote. The streams are finally averaged and
 * normalised into encoder_output, which is left empty on failure.
 */
#include "engine/audio/encoder.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <span>
#include <stdexcept>

#include "engine/audio/conv_front.h"
#include "engine/audio/encoder_kernels.inl"
#include "engine/audio/encoder_variants.h"
#include "engine/compute/compute_pool.h"
#include "engine/compute/cpu_features.h"
#include "engine/compute/layer_kernels.h"
#include "engine/compute/matvec.h"
#include "engine/compute/quantize.h"
#include "engine/compute/scratch.h"
#include "engine/format/speech_model.h"
#include "engine/layers/attention.h"
#include "engine/layers/mixer.h"
#include "engine/layers/silu.h"
#include "engine/layers/stream_mix.h"

namespace velmor {

namespace {

// Chooses the kernel build at run time; outside x86-64 the baseline kernel is the only one.
// fma_taps below does the same.
void fma_row(float *x, const float *a, float s, int64_t n) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return encoder_fma_row_fma(x, a, s, n);
#endif
  fma_row_kernel(x, a, s, n);
}

void fma_taps(float *y, const float *taps, const float *source, int64_t n) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return encoder_fma_taps_fma(y, taps, source, n);
#endif
  fma_taps_kernel(y, taps, source, n);
}

// Widths of the encoder's rows, all from the model.
struct EncoderDims {
  // Held in 64 bits so that the widths below and row offsets such as t * width are not formed in
  // 32-bit arithmetic. With 8 heads, 4 key/value heads and a head_dim of 32, q_width is 256 and
  // k_width is 128.
  int64_t d = 0, h = 0, kv = 0, hd = 0, vd = 0;
  int64_t S = 0, K = 0, E = 0;
  int64_t q_width = 0;   // h x hd
  int64_t k_width = 0;   // kv x hd
  int64_t v_width = 0;   // kv x vd
  int64_t hv_width = 0;  // h x vd
};

EncoderDims encoder_dims(const SpeechWeights &m) {
  EncoderDims e;
  e.d = m.d_model;
  e.h = m.n_heads;
  e.kv = m.n_kv_heads;
  e.hd = m.head_dim;
  e.vd = m.v_head_dim;
  e.S = m.encoder_stream_count;
  e.K = m.depthwise_kernel;
  e.E = m.encoder_layer_count;
  e.q_width = e.h * e.hd;
  e.k_width = e.kv * e.hd;
  e.v_width = e.kv * e.vd;
  e.hv_width = e.h * e.vd;
  return e;
}

// Rows are the outputs and columns the inputs of the product. A null view or a weight width of 0
// fails the test, so callers may pass unbound tensors.
bool matrix_is(const TensorView *w, int64_t rows, int64_t cols) {
  return w != nullptr && w->kind == kTensorQuantized && w->rank == 2 && w->data != nullptr &&
         w->dims[0] == uint64_t(rows) && w->dims[1] == uint64_t(cols) && weight_width(w->bits) != 0;
}

// The values are 16 bits wide, so a norm of 512 needs at least 1024 bytes; a longer tensor is
// accepted.
bool norm_is(const TensorView *n, int64_t count) {
  return n != nullptr && n->kind == kTensorFp16 && n->data != nullptr &&
         n->byte_size >= 2 * uint64_t(count);
}

// Tests that the arrays are present; their lengths are not looked at here.
bool mixer_ready(const MixerWeights &w) {
  const float *arrays[] = {w.in_scale, w.gate_mul, w.gate_bias,   w.mid_scale, w.out_scale,
                           w.kron_a1,  w.kron_b1,  w.kron_a2,     w.kron_b2,   w.kron_a3,
                           w.kron_b3,  w.router_w, w.router_basis};
  return std::all_of(std::begin(arrays), std::end(arrays), [](const float *p) { return p; });
}

bool stream_mix_ready(const StreamMixWeights &w) {
  return w.alpha_pre && w.alpha_post && w.alpha_res && w.bias_pre && w.bias_post && w.bias_res &&
         w.proj_pre && w.proj_post && w.proj_res && w.proj_pre_scales && w.proj_post_scales &&
         w.proj_res_scales;
}

// Binding guarantees all of this for a loaded checkpoint; the pass checks it again
// because every row loop below indexes by these widths.
bool encoder_weights_usable(const SpeechWeights &m, const EncoderDims &e) {
  // kv is tested before the remainder is taken, which would otherwise divide by zero. The query
  // heads must split evenly over the key/value heads, and head_dim must be even because the rotary
  // table holds one frequency per pair of values, hd / 2 in all.
  if (e.d < 1 || e.h < 1 || e.kv < 1 || e.h % e.kv != 0 || e.hd < 2 || e.hd % 2 != 0 || e.vd < 1 ||
      e.S < 1 || e.S > kMaxStreams || e.K < 1 || e.E < 1)
    return false;
  // The layer loop indexes encoder_layers up to E, so the vector must have exactly that length.
  if (m.encoder_layers.size() != uint64_t(e.E) || !norm_is(m.encoder_final_norm, e.d)) return false;
  if (m.rotary_freq.size() != uint64_t(e.hd / 2)) return false;
  if (m.mixer_width < m.d_model || m.mixer_perm1.size() != m.mixer_width ||
      m.mixer_perm2.size() != m.mixer_width)
    return false;
  for (const EncoderLayerWeights &w : m.encoder_layers) {
    for (const TensorView *n : w.norms)
      if (!norm_is(n, e.d)) return false;
    if (!norm_is(w.q_norm, e.hd) || !norm_is(w.k_norm, e.hd)) return false;
    // The shapes follow the data through a layer: the attention output is hv_width wide and wo
    // brings it back to d, while pointwise1 widens d to 2d because glu_rows uses half of it as
    // gates.
    if (!matrix_is(w.wq, e.q_width, e.d) || !matrix_is(w.wk, e.k_width, e.d) ||
        !matrix_is(w.wv, e.v_width, e.d) || !matrix_is(w.wgate, e.hv_width, e.d) ||
        !matrix_is(w.wo, e.d, e.hv_width) || !matrix_is(w.pointwise1, 2 * e.d, e.d) ||
        !matrix_is(w.pointwise2, e.d, e.d))
      return false;
    if (w.depthwise_taps.size() != uint64_t(e.K * e.d)) return false;
    if (!mixer_ready(w.mixer1) || !mixer_ready(w.mixer2) || !stream_mix_ready(w.stream_mix))
      return false;
  }
  return true;
}

// Sizes of one pass's buffers in elements, and whether their bytes stay in the limit.
struct EncoderPlan {
  // Counts are elements, not bytes. For T = 100, d = 512 and S = 4, rows_d is 51200 and streams is
  // 204800.
  uint64_t rows_d = 0;     // T x d
  uint64_t streams = 0;    // T x S x d
  uint64_t query = 0;      // T x h x hd
  uint64_t key = 0;        // T x kv x hd
  uint64_t value = 0;      // T x kv x vd
  uint64_t gate = 0;       // T x h x vd
  uint64_t pointwise = 0;  // T x 2d
  uint64_t angles = 0;     // T x hd: the rotary cos and sin tables
};

bool checked_product(uint64_t a, uint64_t b, uint64_t &out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Works out the sizes before run_layers allocates its buffers, so an oversized input is turned
// down without a large allocation first. Overflow in a count, in a byte size or in the running
// total gives false, never a small wrapped number that would pass the limit.
bool plan_encoder(const EncoderDims &e, int64_t T, EncoderPlan &p) {
  const uint64_t t = uint64_t(T);
  if (!checked_product(t, uint64_t(e.d), p.rows_d) ||
      !checked_product(p.rows_d, uint64_t(e.S), p.streams) ||
      !checked_product(t, uint64_t(e.q_width), p.query) ||
      !checked_product(t, uint64_t(e.k_width), p.key) ||
      !checked_product(t, uint64_t(e.v_width), p.value) ||
      !checked_product(t, uint64_t(e.hv_width), p.gate) ||
      !checked_product(p.rows_d, 2, p.pointwise) || !checked_product(t, uint64_t(e.hd), p.angles))
    return false;
  // f32 buffers: streams, six [T][d] rows (layer input, norm rows, projected, conv,
  // output, hidden), query, key, value, gate and attention rows, pointwise rows, the
  // angle tables; then the int8 snapshot and the key/value store (int8 rows, transposed
  // values and scales).
  const uint64_t parts[] = {p.streams, p.rows_d, p.rows_d,    p.rows_d, p.rows_d,
                            p.rows_d,  p.rows_d, p.query,     p.key,    p.value,
                            p.gate,    p.gate,   p.pointwise, p.angles};
  uint64_t bytes = 0;
  // Adds count * size bytes to the total and fails if either the product or the sum overflows.
  const auto add = [&bytes](uint64_t count, uint64_t size) {
    uint64_t b = 0;
    return checked_product(count, size, b) && !__builtin_add_overflow(bytes, b, &bytes);
  };
  for (uint64_t n : parts)
    if (!add(n, 4)) return false;
  uint64_t kv_rows = 0;
  // Values count twice, for the int8 rows and their transposed copy. The v_width * 16 part does
  // not grow with T. The last part is 8 bytes per frame and key/value head: 100 frames with 4
  // heads add 3200 bytes.
  if (!add(p.streams, 1) || !add(p.key, 1) || !add(p.value, 2) || !add(uint64_t(e.v_width), 16) ||
      !checked_product(t, uint64_t(e.kv), kv_rows) || !add(kv_rows, 8))
    return false;
  return bytes <= kMaxEncoderBufferBytes;
}

void sized(std::vector<float> &v, uint64_t n) { v.resize(size_t(n)); }

// The pointer lasts only until the vector is next resized, so buffers must have their full size
// before a job starts.
float *row(std::vector<float> &v, int64_t t, int64_t width) { return v.data() + t * width; }

// The four projections of the attention input share one activation quantisation. A
// single row's record is laid out for one class of widths; a matrix of the other class
// gets its own quantisation of the same row, since reading a record of the wrong layout
// would pair codes with the wrong activations.
void project_attention_inputs(const SpeechWeights &m, DecoderRunState &run, EncoderRunState &s,
                              const EncoderLayerWeights &w, const EncoderDims &e, int32_t T) {
  // The order of mats and outs must match, since they are paired by index.
  const TensorView *mats[4] = {w.wq, w.wk, w.wv, w.wgate};
  float *outs[4] = {s.query_rows.data(), s.key_rows.data(), s.value_rows.data(),
                    s.gate_rows.data()};
  const float *x = s.encoder_norm_rows.data();
  const int32_t d = int32_t(e.d);
  if (T == 1) {
    // Class 0 stands for no record yet. If the four matrices had classes a, a, b, a, the row would
    // be quantised at the first, third and fourth: only the latest record is kept, so going back
    // to a means making it again.
    int32_t record_class = 0, G = 0;
    for (int k = 0; k < 4; ++k) {
      const int32_t width = weight_width(mats[k]->bits);
      if (activation_cpb(width) != record_class) {
        G = quantize_activation_row(compute_context(m, run), x, d, width);
        record_class = activation_cpb(width);
      }
      matvec_quantized(compute_context(m, run), *mats[k], outs[k], G, 0);
    }
    return;
  }
  // With several rows, one quantisation serves all four products in a single call. T is at least 2
  // here, as run_layers returns early for 0.
  const int32_t G = quantize_activation_rows(compute_context(m, run), x, d, T);
  matmul_batched_multi(compute_context(m, run), mats, outs, 4, T, G);
}

// These adapters turn the untyped context of parallel_for back into the job. The cast is
// unchecked, so a dispatcher must pass the type that its entry function expects.
void attention_rows_entry(void *context, int32_t begin, int32_t end) {
  encoder_attention_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}
void glu_rows_entry(void *context, int32_t begin, int32_t end) {
  glu_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}
void depthwise_conv_entry(void *context, int32_t begin, int32_t end) {
  depthwise_conv_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}
void add_rows_entry(void *context, int32_t begin, int32_t end) {
  add_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}
void merge_streams_entry(void *context, int32_t begin, int32_t end) {
  merge_streams_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}

// The dispatchers: one parallel_for over the T rows each (inline for T < 2, a pool of
// one thread, or a call from inside a job).
void parallel_mix_streams_in(DecoderRunState &run, StreamMixJob &job, int32_t T) {
  parallel_for(run.pool, T, mix_streams_in_entry, &job);
}
void parallel_mix_streams_out(DecoderRunState &run, StreamMixJob &job, int32_t T) {
  parallel_for(run.pool, T, mix_streams_out_entry, &job);
}
void parallel_ffn_half_step(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, ffn_half_step_entry, &job);
}
void parallel_rms_norm_rows(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, rms_norm_rows_entry, &job);
}
void parallel_prepare_qk(DecoderRunState &run, PrepareQkContext &context, int32_t T) {
  parallel_for(run.pool, T, prepare_qk_entry, &context);
}
void parallel_encoder_attention(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, attention_rows_entry, &job);
}
void parallel_gated_residual_norm(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, gated_residual_norm_entry, &job);
}
void parallel_glu_rows(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, glu_rows_entry, &job);
}
void parallel_depthwise_conv(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, depthwise_conv_entry, &job);
}
void parallel_add_rows(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, add_rows_entry, &job);
}
void parallel_merge_streams(EncoderRowsJob &job) {
  parallel_for(job.run->pool, job.T, merge_streams_entry, &job);
}

// Maps 0 to 0.5. For a very negative x the exponential becomes infinite and the result is 0, not
// NaN.
float platform_sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The caller must have put the T rows of the convolution front into encoder_hidden. Checks come
// first, so a false from them leaves the rows untouched; after that the rows are overwritten layer
// by layer.
bool run_layers(const SpeechWeights &m, DecoderRunState &run, EncoderRunState &s, int32_t T) {
  const EncoderDims e = encoder_dims(m);
  EncoderPlan plan;
  if (!encoder_weights_usable(m, e) || !plan_encoder(e, T, plan)) return false;
  // The buffer may be larger than T x d, but a smaller one would be read past its end.
  if (s.conv_front.encoder_hidden.size() < plan.rows_d) return false;
  // No frames is a success with an empty output, not a failure.
  if (T == 0) {
    s.encoder_output.clear();
    return true;
  }
  const int64_t d = e.d, S = e.S;
  // Scales attention scores by one over the root of head_dim: 64 gives 0.125.
  const float attention_scale = 1.0f / std::sqrt(static_cast<float>(e.hd));

  sized(s.encoder_stream_rows, plan.streams);
  const float *hidden = s.conv_front.encoder_hidden.data();
  // All streams start as copies of the front's output. The layout is frame, then stream, then
  // value, so stream k of frame t begins at (t * S + k) * d.
  for (int64_t t = 0; t < T; ++t)
    for (int64_t k = 0; k < S; ++k)
      std::copy(hidden + t * d, hidden + (t + 1) * d,
                s.encoder_stream_rows.data() + (t * S + k) * d);

  // Everything the layers share is sized once, ahead of the loop. The jobs below keep raw pointers
  // into these vectors, and a resize between passes could leave them dangling.
  sized(s.layer_input, plan.rows_d);
  s.stream_codes.resize(size_t(plan.streams));
  sized(s.stream_scale, uint64_t(T));
  sized(s.encoder_norm_rows, plan.rows_d);
  sized(s.query_rows, plan.query);
  sized(s.key_rows, plan.key);
  sized(s.value_rows, plan.value);
  sized(s.gate_rows, plan.gate);
  sized(s.attention_rows, plan.gate);
  sized(s.projected_rows, plan.rows_d);
  sized(s.pointwise_rows, plan.pointwise);
  sized(s.conv_rows, plan.rows_d);
  if (!size_kv_buffer(m, s.encoder_kv, int32_t(e.kv), T)) return false;
  // The angles depend on position alone, so one table for positions 0 to T - 1 serves all layers.
  update_rotary_angles(m, run, 0, T);

  std::vector<float> &x = s.conv_front.encoder_hidden;
  for (int64_t layer = 0; layer < e.E; ++layer) {
    const EncoderLayerWeights &w = m.encoder_layers[size_t(layer)];
    // Layers take the streams in turn: with 4 streams, layer 5 owns stream 1.
    const int32_t own_stream = int32_t(layer % S);

    StreamMixJob mix;
    mix.view = &w.stream_mix;
    mix.own_stream = own_stream;
    mix.S = int32_t(S);
    mix.d = int32_t(d);
    // The distance in floats from one frame's streams to the next frame's.
    mix.stride = S * d;
    mix.streams = s.encoder_stream_rows.data();
    mix.stream_codes = s.stream_codes.data();
    mix.stream_scale = s.stream_scale.data();
    mix.layer_input = s.layer_input.data();
    mix.hidden = x.data();
    mix.working_rows = x.data();
    parallel_mix_streams_in(run, mix, T);
    // The same job is used again by mix_streams_out at the end of the layer, where working_rows
    // has to be null. hidden stays set and by then points at the layer's finished rows.
    mix.working_rows = nullptr;

    EncoderRowsJob job;
    job.model = &m;
    job.run = &run;
    job.state = &s;
    job.layer = &w;
    job.T = T;
    job.d = int32_t(d);
    job.attention_scale = attention_scale;

    // The six norms of a layer are used in order: 0 for the first feed-forward half step, 1 for
    // the attention input, 2 for its output, 3 for the convolution input, 4 after the depthwise
    // convolution and 5 for the second half step. Only the half steps read job.norm; the passes
    // between take theirs from job.layer.
    job.norm = w.norms[0]->data;
    job.mixer = &w.mixer1;
    parallel_ffn_half_step(job);

    // Writes the normalised rows to encoder_norm_rows, which the projections read next;
    // encoder_hidden keeps the unnormalised rows for the residual sum.
    parallel_rms_norm_rows(job);
    project_attention_inputs(m, run, s, w, e, T);

    PrepareQkContext qk;
    qk.model = &m;
    qk.angles = &run;
    qk.n_heads = int32_t(e.h);
    qk.n_kv_heads = int32_t(e.kv);
    qk.head_dim = int32_t(e.hd);
    qk.v_head_dim = int32_t(e.vd);
    qk.q_norm = w.q_norm->data;
    qk.k_norm = w.k_norm->data;
    qk.query_rows = s.query_rows.data();
    qk.query_stride = e.q_width;
    qk.key_rows = s.key_rows.data();
    qk.key_stride = e.k_width;
    qk.value_rows = s.value_rows.data();
    qk.value_stride = e.v_width;
    // The key/value store is refilled for each layer. A frame attends to the keys of all T frames,
    // so this pass must be complete before attention starts.
    qk.view = kv_buffer_view(s.encoder_kv);
    parallel_prepare_qk(run, qk, T);

    job.view = qk.view;
    parallel_encoder_attention(job);
    apply_linear(compute_context(m, run), s.attention_rows.data(), *w.wo, s.projected_rows.data(),
                 T);

    // The learned gate passes through a sigmoid, so the attention output is added with a weight
    // between 0 and 1.
    job.residual_gate = platform_sigmoid(w.attn_gate);
    parallel_gated_residual_norm(job);

    // encoder_norm_rows was rewritten by the pass above and now holds the convolution input. From
    // here the data goes to pointwise_rows (2d wide), conv_rows, back to encoder_norm_rows, to
    // conv_rows again and then onto encoder_hidden. The two buffers alternate because the
    // depthwise pass reads neighbouring rows and cannot write in place.
    apply_linear(compute_context(m, run), s.encoder_norm_rows.data(), *w.pointwise1,
                 s.pointwise_rows.data(), T);
    parallel_glu_rows(job);
    parallel_depthwise_conv(job);
    apply_linear(compute_context(m, run), s.encoder_norm_rows.data(), *w.pointwise2,
                 s.conv_rows.data(), T);
    parallel_add_rows(job);

    job.norm = w.norms[5]->data;
    job.mixer = &w.mixer2;
    parallel_ffn_half_step(job);

    parallel_mix_streams_out(run, mix, T);
  }

  sized(s.encoder_output, plan.rows_d);
  // Merging needs no layer or view; the final norm travels in job.norm.
  EncoderRowsJob merge;
  merge.model = &m;
  merge.run = &run;
  merge.state = &s;
  merge.T = T;
  merge.d = int32_t(d);
  merge.norm = m.encoder_final_norm->data;
  parallel_merge_streams(merge);
  return true;
}

}  // namespace

// Scales out in place by the sigmoid of gate, written as a division by 1 + exp(-gate), so a gate
// of 0 halves the value. Ten values take two groups of four and then two single steps. The
// grouping depends on n alone, so a row's result does not change with the way rows are shared
// among threads.
void sigmoid_gate_row(float *out, const float *gate, int64_t n) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float t[4] = {-gate[i], -gate[i + 1], -gate[i + 2], -gate[i + 3]};
    float e[4];
    exp4(t, e);
    for (int lane = 0; lane < 4; ++lane) out[i + lane] = out[i + lane] / (1.0f + e[lane]);
  }
  for (; i < n; ++i) out[i] = out[i] / (1.0f + std::exp(-gate[i]));
}

// Adds half of the mixer block's output to each row. The input is normalised into scratch, not in
// place, because the residual sum still needs the original row.
void ffn_half_step_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  const SpeechWeights &m = *job.model;
  EncoderRunState &s = *job.state;
  const int64_t d = job.d;
  std::span<float> normed = scratch(tls_norm_row, size_t(d));
  std::span<float> out = scratch(tls_ffn_out, size_t(d));
  for (int64_t t = begin; t < end; ++t) {
    float *x = row(s.conv_front.encoder_hidden, t, d);
    rms_norm_row(x, job.norm, normed.data(), job.d);
    run_mixer_block(m, job.run->pool, normed.data(), *job.mixer, out.data());
    fma_row(x, out.data(), 0.5f, d);
  }
}

void ffn_half_step_entry(void *context, int32_t begin, int32_t end) {
  ffn_half_step_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}

void rms_norm_rows_entry(void *context, int32_t begin, int32_t end) {
  const EncoderRowsJob &job = *static_cast<const EncoderRowsJob *>(context);
  EncoderRunState &s = *job.state;
  // Taken from the layer, since job.norm still holds the norm of the half step before.
  const uint8_t *norm = job.layer->norms[1]->data;
  for (int64_t t = begin; t < end; ++t)
    rms_norm_row(row(s.conv_front.encoder_hidden, t, job.d), norm,
                 row(s.encoder_norm_rows, t, job.d), job.d);
}

void encoder_attention_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  const SpeechWeights &m = *job.model;
  EncoderRunState &s = *job.state;
  const int64_t q_width = int64_t{m.n_heads} * m.head_dim;
  const int64_t out_width = int64_t{m.n_heads} * m.v_head_dim;
  // Lists all frames 0 to T - 1, so a frame attends to later frames as well as earlier ones. The
  // list is the same for each row and is filled once per range.
  std::span<int32_t> keys = scratch(tls_key_index, size_t(job.T));
  std::iota(keys.begin(), keys.end(), 0);
  for (int64_t t = begin; t < end; ++t) {
    float *out = row(s.attention_rows, t, out_width);
    attend(m, job.run->pool, job.view, keys.data(), job.T, row(s.query_rows, t, q_width), out,
           job.attention_scale);
    // The gate row has the same width as the attention row, heads times v_head_dim, so gating is
    // value by value.
    sigmoid_gate_row(out, row(s.gate_rows, t, out_width), out_width);
  }
}

void gated_residual_norm_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  EncoderRunState &s = *job.state;
  const int64_t d = job.d;
  const uint8_t *out_norm = job.layer->norms[2]->data;
  const uint8_t *conv_norm = job.layer->norms[3]->data;
  for (int64_t t = begin; t < end; ++t) {
    float *o = row(s.projected_rows, t, d);
    float *x = row(s.conv_front.encoder_hidden, t, d);
    // The order matters: the attention output is normalised in place, then added to the hidden row
    // with its gate, and only the updated hidden row is normalised as input to the convolution.
    rms_norm_row(o, out_norm, o, job.d);
    fma_row(x, o, job.residual_gate, d);
    rms_norm_row(x, conv_norm, row(s.encoder_norm_rows, t, d), job.d);
  }
}

void gated_residual_norm_entry(void *context, int32_t begin, int32_t end) {
  gated_residual_norm_rows(*static_cast<const EncoderRowsJob *>(context), begin, end);
}

void glu_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  EncoderRunState &s = *job.state;
  const int64_t d = job.d;
  for (int64_t t = begin; t < end; ++t) {
    // The first half holds values and the second half their gates: with d = 4, value 1 is gated by
    // entry 5. The result is d wide.
    const float *ab = row(s.pointwise_rows, t, 2 * d);
    float *out = row(s.conv_rows, t, d);
    std::copy(ab, ab + d, out);
    sigmoid_gate_row(out, ab + d, d);
  }
}

// Reads conv_rows and writes encoder_norm_rows. They must be different buffers, because other
// threads read the neighbours of row t while it is being written.
void depthwise_conv_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  const SpeechWeights &m = *job.model;
  EncoderRunState &s = *job.state;
  const int64_t d = job.d, K = m.depthwise_kernel, T = job.T;
  const float *taps = job.layer->depthwise_taps.data();
  const uint8_t *norm = job.layer->norms[4]->data;
  for (int64_t t = begin; t < end; ++t) {
    float *y = row(s.encoder_norm_rows, t, d);
    std::fill(y, y + d, 0.0f);
    // An odd kernel is centred on t; an even one reaches K/2 rows back and K/2 - 1
    // ahead. Rows outside the sequence contribute nothing.
    for (int64_t i = 0; i < K; ++i) {
      // For t = 10 a kernel of 5 covers rows 8 to 12 and a kernel of 4 covers rows 8 to 11. At t =
      // 0 a kernel of 5 skips its first two taps and uses the other three on rows 0 to 2.
      const int64_t u = t + i - K / 2;
      if (u < 0 || u >= T) continue;
      // Taps are stored as K rows of d, one weight per channel and position, so channels do not
      // mix here; pointwise2 mixes them afterwards.
      fma_taps(y, taps + i * d, row(s.conv_rows, u, d), d);
    }
    rms_norm_row(y, norm, y, job.d);
    silu_row(y, d);
  }
}

// The convolution's residual sum, added with full weight, unlike the gated attention output.
void add_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  EncoderRunState &s = *job.state;
  const int64_t d = job.d;
  for (int64_t t = begin; t < end; ++t) {
    float *x = row(s.conv_front.encoder_hidden, t, d);
    const float *c = row(s.conv_rows, t, d);
    for (int64_t i = 0; i < d; ++i) x[i] = x[i] + c[i];
  }
}

// Averages the S streams of a frame and normalises the mean. The first stream is copied over the
// scratch row, which clears what the previous frame left there; the rest are added and the sum is
// scaled, by 0.25 for 4 streams.
void merge_streams_rows(const EncoderRowsJob &job, int32_t begin, int32_t end) {
  const SpeechWeights &m = *job.model;
  EncoderRunState &s = *job.state;
  const int64_t d = job.d, S = m.encoder_stream_count;
  const float inverse = 1.0f / static_cast<float>(S);
  std::span<float> mean = scratch(tls_stream_mean, size_t(d));
  for (int64_t t = begin; t < end; ++t) {
    const float *streams = s.encoder_stream_rows.data() + t * S * d;
    std::copy(streams, streams + d, mean.begin());
    for (int64_t k = 1; k < S; ++k)
      for (int64_t i = 0; i < d; ++i) mean[i] += streams[k * d + i];
    for (int64_t i = 0; i < d; ++i) mean[i] *= inverse;
    rms_norm_row(mean.data(), job.norm, row(s.encoder_output, t, d), job.d);
  }
}

// Only the two exceptions a growing vector can throw become false; others pass through. The layers
// change encoder_hidden in place, so a further call needs fresh rows from the convolution front,
// even after a failure.
bool run_encoder_layers(const SpeechWeights &model, DecoderRunState &run, EncoderRunState &state,
                        int32_t T) {
  bool ok = false;
  try {
    ok = T >= 0 && run_layers(model, run, state, T);
  } catch (const std::bad_alloc &) {
    ok = false;
  } catch (const std::length_error &) {
    ok = false;
  }
  if (!ok) state.encoder_output.clear();
  return ok;
}

// Returns the number of encoded frames, or -1 with an empty output. 0 is a valid result for input
// without frames.
int32_t encode_audio(const SpeechWeights &model, DecoderRunState &run, EncoderRunState &state) {
  const FrontEndBuffers &front = state.front_end;
  const int64_t F0 = front.feature_frames;
  const int64_t bands = model.mel_bands;
  // The frame count is the caller's record of the last compute_features; it must not
  // claim more rows than the feature matrix holds.
  if (F0 < 0 || bands < 1 || uint64_t(F0) * uint64_t(bands) > front.features.size()) {
    state.encoder_output.clear();
    return -1;
  }
  // Starts at -1, and the handlers set it again, so an allocation failure in the front ends like
  // its own refusal.
  int32_t T = -1;
  try {
    T = run_conv_frontend(model, compute_context(model, run), state.conv_front,
                          front.features.data(), int32_t(F0));
  } catch (const std::bad_alloc &) {
    T = -1;
  } catch (const std::length_error &) {
    T = -1;
  }
  if (T < 0 || !run_encoder_layers(model, run, state, T)) {
    state.encoder_output.clear();
    return -1;
  }
  return T;
}

}  // namespace velmor
