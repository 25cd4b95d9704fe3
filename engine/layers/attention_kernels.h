// The integer kernels behind the attention entry points, once per instruction set.
// The portable and the fast forms give the same integer sums; the entry points in
// attention.h choose between them from cpu_feature_flag and cpu_isa.
#pragma once

#include <cstdint>

namespace velmor {

int32_t dot_i8_portable(const int8_t *x, const int8_t *y, int32_t n);
void score_key_rows_portable(const int8_t *query_rows, const float *query_scales, int32_t rows,
                             int32_t head_dim, const int8_t *key_rows, int64_t key_stride,
                             const float *key_scales, int64_t scale_stride, const int32_t *slots,
                             int32_t m, float *out);
void sum_weighted_values_portable(const int8_t *hi, const int8_t *mid, const int8_t *lo,
                                  int32_t length, const int8_t *rows, int64_t stride, int32_t count,
                                  float *out, float factor);

#if defined(__x86_64__)
// Any n; the sign trick keeps the products exact for values in [-127, 127].
int32_t dot_i8_avx2(const int8_t *x, const int8_t *y, int32_t n);
// head_dim a multiple of 16.
void score_key_rows_avx2(const int8_t *query_rows, const float *query_scales, int32_t rows,
                         int32_t head_dim, const int8_t *key_rows, int64_t key_stride,
                         const float *key_scales, int64_t scale_stride, const int32_t *slots,
                         int32_t m, float *out);
void sum_weighted_values_avx2(const int8_t *hi, const int8_t *mid, const int8_t *lo, int32_t length,
                              const int8_t *rows, int64_t stride, int32_t count, float *out,
                              float factor);
// The same arithmetic as exp_shifted_portable and axpy_i8_portable on FMA hardware;
// their results are bit-identical, so these serve both settings of the fast path.
float exp_shifted_avx2(float *x, int32_t n, float top);
void axpy_i8_avx2(float w, const int8_t *v, float *out, int32_t n);
#endif

// x_i = exp(x_i - top) (groups of four by vector_exp, the rest by the platform's exp);
// returns the sum of the results, added in index order.
float exp_shifted_portable(float *x, int32_t n, float top);
// out_j = fma(w, v_j, out_j).
void axpy_i8_portable(float w, const int8_t *v, float *out, int32_t n);

}  // namespace velmor
