// The encoder's fused multiply-add row loops, written once and compiled twice: for
// baseline x86-64 in encoder.cpp and with FMA and AVX2 in encoder_avx2.cpp. std::fma is
// exact in both, so both builds give the same bits. Each includer gets its own copy.
#pragma once

#include <cmath>
#include <cstdint>
#include "engine/compute/isa_builtins.h"

namespace velmor {
namespace {

// x[i] = fma(a[i], s, x[i]).
inline void fma_row_kernel(float *x, const float *a, float s, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = isa_fma(a[i], s, x[i]);
}

// y[c] = fma(taps[c], source[c], y[c]): one tap of the depthwise time convolution.
inline void fma_taps_kernel(float *y, const float *taps, const float *source, int64_t n) {
  for (int64_t c = 0; c < n; ++c) y[c] = isa_fma(taps[c], source[c], y[c]);
}

}  // namespace
}  // namespace velmor
