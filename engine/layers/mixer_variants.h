// The mixer kernels built with FMA and AVX2 (mixer_avx2.cpp); mixer.cpp calls them
// when use_fma_kernels() says so.
#pragma once

#include <cstdint>

namespace velmor {

void kron_transform_fma(const float *v, const float *A, const float *B, int32_t a, int32_t b,
                        float *tmp, float *out);
void matmul_rows_32_fma(const float *X, const float *A, int32_t step, int32_t count, int32_t end,
                        float *out, int32_t first);
void right_rows_32_fma(const float *tmp, const float *B, int32_t first, int32_t end, float *out);
void route_mixer_gate_fma(const float *x, int32_t d, const float *router_w,
                          const float *router_basis, float *gate, int32_t m);

}  // namespace velmor
