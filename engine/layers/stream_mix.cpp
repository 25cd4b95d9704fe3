/*
 * Folds the S residual streams of a row into one layer input, and afterwards spreads the layer's
 * change back over them. mix_streams_in normalises and quantises the streams, projects the codes
 * with matvec_i8 and turns the results into one weight per stream. mix_streams_out projects the
 * same codes again, so it must run second, with that row's codes, scale and layer input still
 * intact; its S x S mixing matrix comes from sinkhorn_normalize. The two entry functions apply
 * these steps to a range of rows of one job.
 */
#include "engine/layers/stream_mix.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/compute/cpu_features.h"
#include "engine/compute/matvec.h"
#include "engine/compute/scratch.h"
#include "engine/format/fp16.h"

namespace velmor {

namespace {

constexpr float kInv127 = 0.007874016f;

// Round half away from zero and saturate to int8; NaN becomes 0.
inline int8_t to_code(float v) {
  // NaN has to be caught first: fmax and fmin drop a NaN operand, so it would otherwise come out
  // as -128.
  if (!(v == v)) return 0;
  const float r = std::round(std::fmin(std::fmax(v, -128.0f), 127.0f));
  return static_cast<int8_t>(r);
}

inline float sigmoid(float t) { return 1.0f / (1.0f + std::exp(-t)); }

// Exact while the row fits the 32-bit sums of the int8 kernels; wraps like them beyond.
int32_t dot_codes(const int8_t *x, const int8_t *y, int32_t n) {
  // Unsigned addition wraps by definition, where signed overflow would be undefined. A product is
  // at most 128 * 128 = 16384, so rows of up to 131071 codes cannot overflow.
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(int32_t{x[i]} * int32_t{y[i]});
  return static_cast<int32_t>(sum);
}

// S streams of d values fit the int32 row length the kernels take.
bool shape_usable(int32_t S, int32_t d) {
  // The product is taken in 64 bits, since S * d could overflow int32 before it is compared.
  return S >= 1 && S <= kMaxStreams && d >= 1 && int64_t{S} * d <= INT32_MAX;
}

inline float scaled(float act_scale, float row_scale, int32_t dot) {
  // The scales are multiplied together first, so the grouped, single-row and scalar paths round
  // alike.
  return (act_scale * row_scale) * static_cast<float>(dot);
}

}  // namespace

void matvec_i8(const int8_t *codes, const int8_t *rows, const float *row_scales, int32_t n,
               int32_t n_rows, float *out, float act_scale) {
  // Without columns each sum is empty; the max keeps a negative n_rows from forming a backwards
  // range.
  if (n <= 0) {
    std::fill(out, out + std::max(n_rows, int32_t{0}), 0.0f);
    return;
  }
  int32_t r = 0;
  if (cpu_feature_flag) {
    // Four rows share each load of the snapshot; the sums are exact either way.
    for (; r + 4 <= n_rows; r += 4) {
      // The offset is 64-bit because r * n can pass int32 even when n alone fits.
      const int8_t *row = rows + int64_t{r} * n;
      int32_t dots[4];
      dot_i8_x4(codes, row, row + n, row + 2 * int64_t{n}, row + 3 * int64_t{n}, n, dots);
      for (int32_t k = 0; k < 4; ++k) out[r + k] = scaled(act_scale, row_scales[r + k], dots[k]);
    }
    for (; r < n_rows; ++r)
      out[r] = scaled(act_scale, row_scales[r], dot_i8(codes, rows + int64_t{r} * n, n));
    return;
  }
  for (; r < n_rows; ++r)
    out[r] = scaled(act_scale, row_scales[r], dot_codes(codes, rows + int64_t{r} * n, n));
}

// Divides every row and then every column by its sum, once per iteration. The column step comes
// last, which is why columns sum to 1 and rows only approach it.
void sinkhorn_exp_f64(const float *logits, float *out, int32_t S, int32_t iterations) {
  double e[kMaxStreams * kMaxStreams];
  for (int32_t i = 0; i < S; ++i) {
    float m = -INFINITY;
    for (int32_t j = 0; j < S; ++j) {
      const float l = logits[i * S + j];
      m = l > m ? l : m;
    }
    // Subtracting the row maximum makes the largest entry exp(0) = 1, so finite logits cannot
    // overflow. It only scales the row, and the first row step divides that factor out again.
    for (int32_t j = 0; j < S; ++j) e[i * S + j] = std::exp(double{logits[i * S + j]} - m);
  }
  for (int32_t it = 0; it < iterations; ++it) {
    for (int32_t i = 0; i < S; ++i) {
      double sum = 0.0;
      for (int32_t j = 0; j < S; ++j) sum += e[i * S + j];
      const double inv = 1.0 / sum;
      for (int32_t j = 0; j < S; ++j) e[i * S + j] *= inv;
    }
    for (int32_t j = 0; j < S; ++j) {
      double sum = 0.0;
      for (int32_t i = 0; i < S; ++i) sum += e[i * S + j];
      const double inv = 1.0 / sum;
      for (int32_t i = 0; i < S; ++i) e[i * S + j] *= inv;
    }
  }
  for (int32_t k = 0; k < S * S; ++k) out[k] = static_cast<float>(e[k]);
}

// The same alternation on logarithms, where dividing by a sum becomes subtracting its logarithm;
// exponentials are taken relative to the maximum so they stay at or below 1.
void sinkhorn_log_f32(const float *logits, float *out, int32_t S, int32_t iterations) {
  float l[kMaxStreams * kMaxStreams];
  std::copy(logits, logits + S * S, l);
  for (int32_t it = 0; it < iterations; ++it) {
    for (int32_t i = 0; i < S; ++i) {
      float m = -1e30f;
      for (int32_t j = 0; j < S; ++j) m = std::max(m, l[i * S + j]);
      float s = 0.0f;
      for (int32_t j = 0; j < S; ++j) s += std::exp(l[i * S + j] - m);
      // For a row of two zeros, m = 0 and s = 2, so the shift is 0.693 and both entries end as
      // exp(-0.693) = 0.5.
      const float shift = m + std::log(s);
      for (int32_t j = 0; j < S; ++j) l[i * S + j] -= shift;
    }
    for (int32_t j = 0; j < S; ++j) {
      float m = -1e30f;
      for (int32_t i = 0; i < S; ++i) m = std::max(m, l[i * S + j]);
      float s = 0.0f;
      for (int32_t i = 0; i < S; ++i) s += std::exp(l[i * S + j] - m);
      const float shift = m + std::log(s);
      for (int32_t i = 0; i < S; ++i) l[i * S + j] -= shift;
    }
  }
  for (int32_t k = 0; k < S * S; ++k) out[k] = std::exp(l[k]);
}

void sinkhorn_normalize(const float *logits, float *out, int32_t S, int32_t iterations) {
  // Both variants work in arrays of kMaxStreams * kMaxStreams entries, so S is bounded here; a
  // refused S leaves out unwritten.
  if (S < 1 || S > kMaxStreams) return;
  if (S == 4)
    sinkhorn_exp_f64(logits, out, S, iterations);
  else
    sinkhorn_log_f32(logits, out, S, iterations);
}

void mix_streams_in(const StreamMixWeights &view, int32_t own_stream, const float *streams,
                    int32_t S, int32_t d, int8_t *stream_codes, float *stream_scale,
                    float *layer_input) {
  if (!shape_usable(S, d)) return;
  const int32_t n = S * d;
  float q = 0.0f;
  for (int32_t i = 0; i < n; ++i) q = std::fma(streams[i], streams[i], q);
  // One RMS covers all streams together, which keeps their relative sizes. The 1e-6 keeps the
  // divisor above zero for an all-zero row.
  const float r = 1.0f / std::sqrt(q / static_cast<float>(n) + 1e-6f);
  float *flat = scratch(tls_stream_flat, static_cast<size_t>(n)).data();
  float top = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    flat[i] = streams[i] * r;
    top = std::max(top, std::fabs(flat[i]));
  }
  // The largest magnitude lands on code 127 or -127. An all-zero row takes scale 1, which avoids
  // dividing by zero.
  const float scale = top > 0.0f ? top * kInv127 : 1.0f;
  const float inv = 1.0f / scale;
  for (int32_t i = 0; i < n; ++i) stream_codes[i] = to_code(flat[i] * inv);
  *stream_scale = scale;

  float z[kMaxStreams];
  matvec_i8(stream_codes, view.proj_pre, view.proj_pre_scales, n, S, z, scale);
  const float alpha = load_fp16(view.alpha_pre);
  float pre[kMaxStreams];
  for (int32_t k = 0; k < S; ++k) {
    // With zero projection and bias, the own stream weighs sigmoid(4) = 0.982 and each other one
    // 0.018.
    const float own = k == own_stream ? 4.0f : -4.0f;
    pre[k] = sigmoid(std::fma(z[k], alpha, own) + load_fp16(view.bias_pre, k));
  }
  for (int32_t j = 0; j < d; ++j) {
    // The weights apply to the original streams, not to the normalised copy, and are not rescaled
    // to sum to 1.
    float acc = pre[0] * streams[j];
    for (int32_t k = 1; k < S; ++k) acc = std::fma(pre[k], streams[int64_t{k} * d + j], acc);
    layer_input[j] = acc;
  }
}

void mix_streams_out(const StreamMixWeights &view, int32_t own_stream, const int8_t *stream_codes,
                     float stream_scale, const float *layer_output, const float *layer_input,
                     float *streams, int32_t S, int32_t d) {
  if (!shape_usable(S, d)) return;
  const int32_t n = S * d;
  float z_post[kMaxStreams];
  float z_res[kMaxStreams * kMaxStreams];
  matvec_i8(stream_codes, view.proj_post, view.proj_post_scales, n, S, z_post, stream_scale);
  matvec_i8(stream_codes, view.proj_res, view.proj_res_scales, n, S * S, z_res, stream_scale);
  const float alpha_post = load_fp16(view.alpha_post);
  const float alpha_res = load_fp16(view.alpha_res);
  float post[kMaxStreams];
  for (int32_t k = 0; k < S; ++k) {
    // With zero projection and bias, the own stream gets 2 * 0.5 = 1, the layer's full change, and
    // the others 2 * 0.018 = 0.036.
    const float own = k == own_stream ? 0.0f : -4.0f;
    const float t = std::fma(z_post[k], alpha_post, own) + load_fp16(view.bias_post, k);
    post[k] = 2.0f / (1.0f + std::exp(-t));
  }
  float logits[kMaxStreams * kMaxStreams];
  for (int32_t e = 0; e < S * S; ++e)
    logits[e] = std::fma(z_res[e], alpha_res, load_fp16(view.bias_res, e));
  float H[kMaxStreams * kMaxStreams];
  sinkhorn_normalize(logits, H, S, kSinkhornIterations);

  // One buffer of (S + 1) * d floats: the first d hold the layer's change, the rest the S new
  // streams.
  float *coeffs = scratch(tls_stream_coeffs, static_cast<size_t>(S + 1) * d).data();
  float *delta = coeffs;
  // Only what the layer changed is added, so a layer that returns its input leaves just the remix
  // of the old streams.
  for (int32_t j = 0; j < d; ++j) delta[j] = layer_output[j] - layer_input[j];
  // Every new stream is built from the old ones, so they are only copied back at the end.
  float *fresh = coeffs + d;
  for (int32_t i = 0; i < S; ++i) {
    // Row i of H holds the weights of the old streams in new stream i.
    const float *h = H + i * S;
    float *row = fresh + int64_t{i} * d;
    for (int32_t j = 0; j < d; ++j) {
      float acc = post[i] * delta[j];
      for (int32_t k = 0; k < S; ++k) acc = std::fma(h[k], streams[int64_t{k} * d + j], acc);
      row[j] = acc;
    }
  }
  std::copy(fresh, fresh + n, streams);
}

// context must point to a StreamMixJob; rows begin to end - 1 are handled, each writing only its
// own slots.
void mix_streams_in_entry(void *context, int32_t begin, int32_t end) {
  const StreamMixJob &job = *static_cast<const StreamMixJob *>(context);
  for (int32_t r = begin; r < end; ++r) {
    mix_streams_in(*job.view, job.own_stream, job.streams + r * job.stride, job.S, job.d,
                   job.stream_codes + r * job.stride, job.stream_scale + r,
                   job.layer_input + int64_t{r} * job.d);
    if (job.working_rows != nullptr)
      std::copy(job.layer_input + int64_t{r} * job.d, job.layer_input + int64_t{r + 1} * job.d,
                job.working_rows + int64_t{r} * job.d);
  }
}

// Needs the codes, scales and layer inputs that the mixing-in pass wrote for these rows, with
// hidden set.
void mix_streams_out_entry(void *context, int32_t begin, int32_t end) {
  const StreamMixJob &job = *static_cast<const StreamMixJob *>(context);
  for (int32_t r = begin; r < end; ++r) {
    mix_streams_out(*job.view, job.own_stream, job.stream_codes + r * job.stride,
                    job.stream_scale[r], job.hidden + int64_t{r} * job.d,
                    job.layer_input + int64_t{r} * job.d, job.streams + r * job.stride, job.S,
                    job.d);
  }
}

}  // namespace velmor
