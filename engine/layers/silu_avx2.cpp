// SiLU and the four-lane exponential built with FMA: same bits as the baseline build.
#include "engine/layers/silu_kernels.inl"
#include "engine/layers/silu_variants.h"

namespace velmor {

void exp4_fma(const float t[4], float out[4]) { exp4_kernel(t, out); }
void silu4_fma(float v[4]) { silu4_kernel(v); }
void silu_row_fma(float *x, int64_t n) { silu_row_kernel(x, n); }

}  // namespace velmor
