#include "engine/layers/silu.h"

#include "engine/layers/silu_kernels.inl"
#include "engine/compute/cpu_features.h"

namespace velmor {

// The same kernels built with FMA (silu_avx2.cpp).
void exp4_fma(const float t[4], float out[4]);
void silu4_fma(float v[4]);
void silu_row_fma(float *x, int64_t n);

namespace {

bool use_fma_kernels() {
#if defined(__x86_64__)
  return cpu_feature_flag && cpu_isa != CpuIsa::portable;
#else
  return false;
#endif
}

}  // namespace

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
