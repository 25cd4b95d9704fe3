// The convolution stage kernel, written once and compiled twice: for baseline x86-64
// in conv_front.cpp and with FMA and AVX2 in conv_front_avx2.cpp. Each sum is the same
// chain of std::fma over the taps in the same order, exact in both builds, so the two
// give the same bits. Each includer gets its own internal copy.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/audio/conv_front.h"
#include "engine/layers/silu_kernels.inl"
#include "engine/compute/isa_builtins.h"

namespace velmor {
namespace {

// acc[c] += w[c] * x[c] (depthwise) or w[c] * x (one input plane) over the channels,
// eight at a time with a fixed trip count so that they stay in vector registers.
inline void fma_channels(float *__restrict acc, const float *__restrict w,
                         const float *__restrict x, int32_t A) {
  int32_t c = 0;
  for (; c + 8 <= A; c += 8) {
    for (int32_t l = 0; l < 8; ++l) acc[c + l] = isa_fma(w[c + l], x[c + l], acc[c + l]);
  }
  for (; c < A; ++c) acc[c] = isa_fma(w[c], x[c], acc[c]);
}

inline void fma_channels(float *__restrict acc, const float *__restrict w, float x, int32_t A) {
  int32_t c = 0;
  for (; c + 8 <= A; c += 8) {
    for (int32_t l = 0; l < 8; ++l) acc[c + l] = isa_fma(w[c + l], x, acc[c + l]);
  }
  for (; c < A; ++c) acc[c] = isa_fma(w[c], x, acc[c]);
}

inline void conv_stage_rows_kernel(const ConvStageJob &job, int32_t begin, int32_t end) {
  const int32_t A = job.channels;
  const int64_t out_width = int64_t{job.out_bins} * A;
  const int64_t in_width = job.depthwise ? int64_t{job.input_bins} * A : job.input_bins;
  for (int32_t i = begin; i < end; ++i) {
    const int64_t t = job.tile_start + i;
    float *row = job.output + i * out_width;
    isa_fill(row, row + out_width, 0.0f);
    for (int32_t k = 0; k < job.out_bins; ++k) {
      float *acc = row + int64_t{k} * A;
      // Taps in time outer, bin inner; taps outside the input are zero padding.
      for (int32_t ti = 0; ti < 3; ++ti) {
        const int64_t f = 2 * t - 1 + ti;
        if (f < 0 || f >= job.input_frames) continue;
        const float *in_row = job.input + (f - job.input_offset) * in_width;
        for (int32_t bj = 0; bj < 3; ++bj) {
          const int64_t b = 2 * int64_t{k} - 1 + bj;
          if (b < 0 || b >= job.input_bins) continue;
          const float *w = job.kernel + (3 * ti + bj) * A;
          if (job.depthwise)
            fma_channels(acc, w, in_row + b * A, A);
          else
            fma_channels(acc, w, in_row[b], A);
        }
      }
    }
    // Stage 1 applies its SiLU while the frame is still in cache.
    if (job.first_stage) silu_row_kernel(row, out_width);
  }
}

}  // namespace
}  // namespace velmor
