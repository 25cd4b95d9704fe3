// Products of group-quantised weight matrices with int8 activation records.
//
// Every product is formed group by group: an exact int32 sum of weight levels times
// activation codes over the B elements of a group, then one fused multiply-add per
// group, in increasing group order, of fp16 weight scale x activation scale x level
// table scale x sum. The integer sums and the float accumulation are the same on the
// portable and the fast path, so both give the same bits; the rows are split over the
// context's compute pool.
//
// The single-row products read the record of the last quantize_activation_row, which
// must have been made for n = cols and for a width of the same layout class as the
// matrix (activation_cpb). The batched products read the record of the last
// quantize_activation_rows, which serves every width. A matrix or record that does not
// fit (wrong kind, width, size, or group count) gives zeros.
#pragma once

#include <cstdint>

#include "engine/compute/compute_context.h"
#include "engine/format/checkpoint.h"

namespace velmor {

// One activation row in the single-row layout: B codes and one scale per group.
struct ActivationRow {
  const int8_t *codes = nullptr;
  const float *scales = nullptr;
};

// A kind-3 tensor as the products read it.
struct QuantMatrix {
  int32_t width = 0;  // 1..4, 5 = ternary
  int32_t B = 0;
  int64_t rows = 0;
  int64_t cols = 0;
  int32_t G = 0;            // groups per row
  int64_t group_bytes = 0;  // code bytes per group
  int64_t row_bytes = 0;    // code bytes per row
  const uint8_t *codes = nullptr;
  const uint8_t *scales = nullptr;  // fp16 [rows][G], after the codes
};

// Fills m from a kind-3 view with group size B; false when the view is not a
// rank-2 group-quantised matrix whose data covers its codes and scales, or when its
// rows or groups do not fit the products' 32-bit indices.
bool describe_matrix(const TensorView &view, int32_t B, QuantMatrix &m);

// y[r] for r < R' (R' = limit when 0 < limit < rows, else rows) from the single-row
// record; G is what quantize_activation_row returned.
void matvec_quantized(const ComputeContext &ctx, const TensorView &W, float *y, int32_t G,
                      int32_t limit);

// Batched products over the K rows of the batched record: y[k * rows + r]. G is what
// quantize_activation_rows returned. matmul_q4_batched lays 4-bit codes out as 4-row
// tiles; for another width it runs matmul_quantized_batched. Where the fast set has the
// fused 4-bit form, both read 4-bit codes in place for several activation rows at once
// instead (the same sums and accumulation, so the same bits).
void matmul_q4_batched(const ComputeContext &ctx, const TensorView &W, float *y, int32_t K,
                       int32_t G);
void matmul_quantized_batched(const ComputeContext &ctx, const TensorView &W, float *y, int32_t K,
                              int32_t G);

// Most matrices one matmul_batched_multi call takes together.
inline constexpr int32_t kMaxBatchedMatrices = 4;

// outputs[k] = the products of matrices[k] over the K rows of the batched record, the
// values matmul_q4_batched (4-bit) or matmul_quantized_batched (any other width) give.
// When every matrix is 4-bit with the fused form and the record's groups, the rows are
// laid out once and one pool job covers the weight rows of all the matrices; otherwise
// the matrices run one after the other.
void matmul_batched_multi(const ComputeContext &ctx, const TensorView *const *matrices,
                          float *const *outputs, int32_t count, int32_t K, int32_t G);

// Four consecutive rows against the single-row record: codes of the first row, its
// fp16 scales (the next rows' follow at G each), row_bytes code bytes per row.
void dot_quantized_x4(const ComputeContext &ctx, const uint8_t *codes, const uint8_t *scales,
                      int32_t G, int32_t B, int32_t w, int64_t row_bytes, float out[4]);
void dot_quantized_x4(const WeightCodes &weight_codes, const ActivationRow &act,
                      const uint8_t *codes, const uint8_t *scales, int32_t G, int32_t B, int32_t w,
                      int64_t row_bytes, float out[4]);

// Row r against the single-row record: codes of row r and the matrix's fp16 scales.
float dot_quantized_row(const ComputeContext &ctx, const uint8_t *codes, const uint8_t *scales,
                        int64_t r, int32_t G, int32_t B, int32_t w);
float dot_quantized_row(const WeightCodes &weight_codes, const ActivationRow &act,
                        const uint8_t *codes, const uint8_t *scales, int64_t r, int32_t G,
                        int32_t B, int32_t w);

// The 4-bit one-row kernel with every input explicit.
struct Q4RowArgs {
  const uint8_t *codes = nullptr;     // the row's codes
  const int8_t *act_codes = nullptr;  // single-row layout of a 4-bit class
  const float *act_scales = nullptr;
  const uint8_t *scales = nullptr;  // the row's fp16 scales
  int32_t G = 0;
  int32_t B = 0;
  const int8_t *table = nullptr;  // the 16 4-bit levels
  float level_scale = 1.0f;       // L_4
};
float dot_q4_row(const Q4RowArgs &args);

// Plain int8 dot products, exact for any int8 values (sums wrap modulo 2^32).
int32_t dot_i8(const int8_t *x, const int8_t *y, int64_t n);
void dot_i8_x4(const int8_t *x, const int8_t *r0, const int8_t *r1, const int8_t *r2,
               const int8_t *r3, int64_t n, int32_t out[4]);
// n a multiple of 16 in the callers; any n gives the exact sums.
void dot_i8_tile4x4(const int8_t *const act[4], const int8_t *const w[4], int64_t n,
                    int32_t out[4][4]);
void dot_i8_x4_aligned(const int8_t *act, const int8_t *const w[4], int64_t n, int32_t out[4]);

}  // namespace velmor
