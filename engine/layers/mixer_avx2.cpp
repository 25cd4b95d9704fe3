// The mixer kernels built with FMA and AVX2: std::fma becomes one instruction and
// the 32-wide rows vectorise, with the same bits as the baseline build.
#include "engine/layers/mixer_kernels.inl"
#include "engine/layers/mixer_variants.h"

namespace velmor {

void kron_transform_fma(const float *v, const float *A, const float *B, int32_t a, int32_t b,
                        float *tmp, float *out) {
  kron_transform_kernel(v, A, B, a, b, tmp, out);
}

void matmul_rows_32_fma(const float *X, const float *A, int32_t step, int32_t count, int32_t end,
                        float *out, int32_t first) {
  matmul_rows_32_kernel(X, A, step, count, end, out, first);
}

void right_rows_32_fma(const float *tmp, const float *B, int32_t first, int32_t end, float *out) {
  right_rows_32_kernel(tmp, B, first, end, out);
}

void route_mixer_gate_fma(const float *x, int32_t d, const float *router_w,
                          const float *router_basis, float *gate, int32_t m) {
  route_mixer_gate_kernel(x, d, router_w, router_basis, gate, m);
}

}  // namespace velmor
