// SiLU and the four-lane exponential built with FMA (silu_avx2.cpp); silu.cpp calls
// them when use_fma_kernels() says so.
#pragma once

#include <cstdint>

namespace velmor {

void exp4_fma(const float t[4], float out[4]);
void silu4_fma(float v[4]);
void silu_row_fma(float *x, int64_t n);

}  // namespace velmor
