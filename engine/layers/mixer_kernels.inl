// The mixer kernels (Kronecker transforms and the router gate), written once and compiled twice:
// for baseline x86-64 in mixer.cpp and with FMA and AVX2 in mixer_avx2.cpp. Every element is the
// same chain of std::fma in the same order, which is exact in both builds, so the two give the same
// bits. Each includer gets its own internal copy.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include "engine/compute/isa_builtins.h"

namespace velmor {
namespace {

constexpr int32_t kRow = 32;

// out rows [first, end) of a 32-wide product: out[i][k] = sum_j tmp[i][j] * B[j][k].
inline void right_rows_32_kernel(const float *tmp, const float *B, int32_t first, int32_t end,
                                 float *out) {
  int32_t i = first;
  for (; i + 2 <= end; i += 2) {
    float r0[kRow] = {}, r1[kRow] = {};
    const float *t0 = tmp + int64_t{i} * kRow;
    const float *t1 = t0 + kRow;
    for (int32_t j = 0; j < kRow; ++j) {
      const float *brow = B + j * kRow;
      const float c0 = t0[j], c1 = t1[j];
      for (int32_t k = 0; k < kRow; ++k) {
        r0[k] = isa_fma(c0, brow[k], r0[k]);
        r1[k] = isa_fma(c1, brow[k], r1[k]);
      }
    }
    isa_copy(r0, r0 + kRow, out + int64_t{i} * kRow);
    isa_copy(r1, r1 + kRow, out + int64_t{i + 1} * kRow);
  }
  for (; i < end; ++i) {
    float r0[kRow] = {};
    const float *t0 = tmp + int64_t{i} * kRow;
    for (int32_t j = 0; j < kRow; ++j) {
      const float *brow = B + j * kRow;
      for (int32_t k = 0; k < kRow; ++k) r0[k] = isa_fma(t0[j], brow[k], r0[k]);
    }
    isa_copy(r0, r0 + kRow, out + int64_t{i} * kRow);
  }
}

// y[k] = fma(c, x[k], y[k]) for k < n; blocks of 8 with a fixed trip count so that
// the compiler keeps them in vector registers.
inline void fma_row(float *__restrict y, const float *__restrict x, float c, int32_t n) {
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int32_t l = 0; l < 8; ++l) y[k + l] = isa_fma(c, x[k + l], y[k + l]);
  }
  for (; k < n; ++k) y[k] = isa_fma(c, x[k], y[k]);
}

inline void kron_transform_kernel(const float *v, const float *A, const float *B, int32_t a,
                                  int32_t b, float *tmp, float *out) {
  const int64_t size = int64_t{a} * b;
  isa_fill(tmp, tmp + size, 0.0f);
  for (int32_t u = 0; u < a; ++u) {
    const float *vrow = v + int64_t{u} * b;
    for (int32_t i = 0; i < a; ++i) fma_row(tmp + int64_t{i} * b, vrow, A[int64_t{u} * a + i], b);
  }
  // Every out row depends only on its own tmp row and pass 1 has read all of v, so out
  // may be v.
  for (int32_t r = 0; r < a; ++r) {
    float *orow = out + int64_t{r} * b;
    const float *trow = tmp + int64_t{r} * b;
    isa_fill(orow, orow + b, 0.0f);
    for (int32_t k = 0; k < b; ++k) fma_row(orow, B + int64_t{k} * b, trow[k], b);
  }
}

inline void matmul_rows_32_kernel(const float *X, const float *A, int32_t step, int32_t count,
                                  int32_t end, float *out, int32_t first) {
  int32_t i = first;
  if (count < 1) {
    isa_fill(out + int64_t{first} * kRow, out + int64_t{end} * kRow, 0.0f);
    return;
  }
  for (; i + 2 <= end; i += 2) {
    float r0[kRow] = {}, r1[kRow] = {};
    for (int32_t n = 0; n < count; ++n) {
      const float *xrow = X + int64_t{n} * kRow;
      const float c0 = A[int64_t{n} * step + i], c1 = A[int64_t{n} * step + i + 1];
      for (int32_t k = 0; k < kRow; ++k) {
        r0[k] = isa_fma(c0, xrow[k], r0[k]);
        r1[k] = isa_fma(c1, xrow[k], r1[k]);
      }
    }
    isa_copy(r0, r0 + kRow, out + int64_t{i} * kRow);
    isa_copy(r1, r1 + kRow, out + int64_t{i + 1} * kRow);
  }
  for (; i < end; ++i) {
    float r0[kRow] = {};
    for (int32_t n = 0; n < count; ++n) {
      const float *xrow = X + int64_t{n} * kRow;
      const float c0 = A[int64_t{n} * step + i];
      for (int32_t k = 0; k < kRow; ++k) r0[k] = isa_fma(c0, xrow[k], r0[k]);
    }
    isa_copy(r0, r0 + kRow, out + int64_t{i} * kRow);
  }
}

inline void route_mixer_gate_kernel(const float *x, int32_t d, const float *router_w,
                                    const float *router_basis, float *gate, int32_t m) {
  float logits[8] = {};
  for (int32_t i = 0; i < d; ++i) {
    const float *w = router_w + int64_t{i} * 8;
    for (int32_t k = 0; k < 8; ++k) logits[k] = isa_fma(x[i], w[k], logits[k]);
  }
  float top = -INFINITY;
  for (float l : logits) top = l > top ? l : top;  // a NaN logit never wins
  float e[8];
  float sum = 0.0f;
  for (int32_t k = 0; k < 8; ++k) {
    e[k] = isa_exp(logits[k] - top);
    sum += e[k];
  }
  const float inv = 1.0f / sum;
  float p[8];
  for (int32_t k = 0; k < 8; ++k) p[k] = e[k] * inv;
  for (int32_t j = 0; j < m; ++j) {
    float g = 1.0f;
    for (int32_t k = 0; k < 8; ++k) g = isa_fma(p[k], router_basis[int64_t{k} * m + j], g);
    gate[j] = g;
  }
}

}  // namespace
}  // namespace velmor
