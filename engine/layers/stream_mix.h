// Residual stream mixing around every layer of both transformer stacks.
//
// Each token row carries S residual streams of d values (stream k at [k*d, (k+1)*d)).
// Before a layer, mix_streams_in folds them into the one row the layer works on, with
// weights that favour the layer's own stream; after it, mix_streams_out adds the
// layer's contribution to every stream with its own weight and remixes the old
// streams through a doubly stochastic S x S matrix. All weights are projections of one
// int8 snapshot of the RMS-normalised streams, taken by mix_streams_in and reused by
// mix_streams_out of the same layer. Rows are independent: callers spread them over
// the pool.
#pragma once

#include <cstdint>

#include "engine/format/stream_mix_weights.h"

namespace velmor {

inline constexpr int32_t kMaxStreams = 8;
inline constexpr int32_t kSinkhornIterations = 20;

// Writes the row's snapshot (S*d codes and one scale) and its layer_input (d values).
// S outside 1..8 leaves everything untouched.
void mix_streams_in(const StreamMixWeights &view, int32_t own_stream, const float *streams,
                    int32_t S, int32_t d, int8_t *stream_codes, float *stream_scale,
                    float *layer_input);

// Updates streams (S*d values) in place from the snapshot of mix_streams_in and the
// layer's output row.
void mix_streams_out(const StreamMixWeights &view, int32_t own_stream, const int8_t *stream_codes,
                     float stream_scale, const float *layer_output, const float *layer_input,
                     float *streams, int32_t S, int32_t d);

// out[r] = (act_scale * row_scales[r]) * sum_i codes[i] * rows[r * n + i], the sum
// exact in 32 bits; zeros when n <= 0.
void matvec_i8(const int8_t *codes, const int8_t *rows, const float *row_scales, int32_t n,
               int32_t n_rows, float *out, float act_scale);

// Sinkhorn-Knopp over S x S row-major logits: every column of the result sums to 1 and
// every row nearly so. S = 4 runs on exponentials in double, other S in the log domain
// in single precision; both are exposed so that they can be compared.
void sinkhorn_normalize(const float *logits, float *out, int32_t S, int32_t iterations);
void sinkhorn_exp_f64(const float *logits, float *out, int32_t S, int32_t iterations);
void sinkhorn_log_f32(const float *logits, float *out, int32_t S, int32_t iterations);

// Pool job bodies of the encoder: row r uses streams and codes at r * stride,
// stream_scale[r] and layer_input at r * d; mix_streams_out also reads the layer's
// output rows (hidden, r * d).
struct StreamMixJob {
  const StreamMixWeights *view = nullptr;
  int32_t own_stream = 0;
  int32_t S = 0;
  int32_t d = 0;
  int64_t stride = 0;  // S * d
  float *streams = nullptr;
  int8_t *stream_codes = nullptr;
  float *stream_scale = nullptr;
  float *layer_input = nullptr;
  const float *hidden = nullptr;
  // When set, mixing in also copies each row's layer input here (the layer's working
  // rows), inside the same job rather than in a serial pass after it.
  float *working_rows = nullptr;
};
void mix_streams_in_entry(void *context, int32_t begin, int32_t end);
void mix_streams_out_entry(void *context, int32_t begin, int32_t end);

}  // namespace velmor
