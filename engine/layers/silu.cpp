/*
 * Chooses on each call between the FMA build and the baseline build of the same exponential and
 * SiLU kernels; outside x86-64 only the baseline call is compiled in.
 */
#include "engine/layers/silu.h"

#include "engine/compute/cpu_features.h"
#include "engine/layers/silu_kernels.inl"
#include "engine/layers/silu_variants.h"

namespace velmor {

void exp4(const float t[4], float out[4]) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return exp4_fma(t, out);
#endif
  exp4_kernel(t, out);
}

void silu4(float v[4]) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return silu4_fma(v);
#endif
  silu4_kernel(v);
}

void silu_row(float *x, int64_t n) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return silu_row_fma(x, n);
#endif
  silu_row_kernel(x, n);
}

}  // namespace velmor
