// The encoder's row loops built with FMA (encoder_avx2.cpp); encoder.cpp calls them
// when use_fma_kernels() says so.
#pragma once

#include <cstdint>

namespace velmor {

void encoder_fma_row_fma(float *x, const float *a, float s, int64_t n);
void encoder_fma_taps_fma(float *y, const float *taps, const float *source, int64_t n);

}  // namespace velmor
