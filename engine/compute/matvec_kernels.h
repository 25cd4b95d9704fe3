// The integer kernels of the quantised products, one table per instruction set.
//
// Every table computes the same exact int32 group sums; the portable table is the
// reference and is always present. The products (matvec.cpp) choose a table in one
// place, kernels_for(); tests reach each table through kernels_for_isa() to compare
// them on the same inputs.
//
// Conventions shared by all kernels:
// - act points at the single-row layout of one row's groups (B bytes per group, the
//   layout of the weight width's class); for the batched kernels at natural-order codes.
// - Quantised-activation codes lie in [-127, 127] (the quantiser saturates there); the
//   weight levels may be any int8. The plain int8 kernels are exact for any int8 input.
// - table is the 16-byte level table of kernel_level_table().
// - sums receive one int32 per group; the x4 forms write group g of row i at
//   sums[4 g + i].
// - Products of n bytes wrap modulo 2^32 like the hardware lanes; they never overflow
//   for the group sizes in use.
#pragma once

#include <cstdint>

#include "engine/compute/cpu_features.h"

namespace velmor {

// act_sums, when not null, holds the sum of each group's activation codes (the same in
// every layout); kernels that need it take it from there instead of summing again.
using GroupSumsRow = void (*)(const uint8_t *codes, const int8_t *act, const int32_t *act_sums,
                              const int8_t *table, int32_t G, int32_t B, int32_t *sums);
using GroupSumsX4 = void (*)(const uint8_t *codes, int64_t row_bytes, const int8_t *act,
                             const int32_t *act_sums, const int8_t *table, int32_t G, int32_t B,
                             int32_t *sums);

// Up to kQ4ActRows activation rows of a batched 4-bit product, interleaved for one
// weight row's pass: for group g and step s (64 elements: 32 code bytes of the weight
// row), kQ4ActStepBytes bytes at steps + (g x B/64 + s) x kQ4ActStepBytes; in them, for
// row i at 128 i: the 32 codes met by the low nibbles (elements 2 (32 s + t)), the 32
// met by the high nibbles (the next odd elements), then the absolute values of both.
// Row i's scale of group g is scales[g x scale_stride + i]; eight consecutive entries
// from row 0 can be read.
struct Q4ActRows {
  const int8_t *steps = nullptr;
  const float *scales = nullptr;
  int64_t scale_stride = 0;
};

// The most activation rows q4_row_acts takes at once.
constexpr int32_t kQ4ActRows = 8;
constexpr int32_t kQ4ActStepBytes = 128 * kQ4ActRows;

struct QuantKernels {
  CpuIsa isa = CpuIsa::portable;
  // Single-row record against one weight row, per width (2-bit and ternary share one).
  GroupSumsRow q4_row, q3_row, q2_row, q1_row;
  // Single-row record against four consecutive weight rows.
  GroupSumsX4 q4_x4, q2_x4, q1_x4;
  // acc + sum over g of fp16(wscales, g) x ascales[g] x L x sums[g], one fused
  // multiply-add per group in increasing g. Identical bits in every table.
  float (*combine)(float acc, const int32_t *sums, const uint8_t *wscales, const float *ascales,
                   float L, int32_t n);
  // The same for four rows at once: acc[i] += the groups of row i, whose fp16 scales
  // start at wscales + i * wstride bytes; sums in the x4 layout.
  void (*combine_x4)(float acc[4], const int32_t *sums, const uint8_t *wscales, int64_t wstride,
                     const float *ascales, float L, int32_t n);
  // One 4-bit weight row against `count` (1 .. kQ4ActRows) activation rows, scales
  // folded in in the order of combine: out[i] for activation row i. Null where the set
  // has no such form; the batched products then unpack the weights.
  void (*q4_row_acts)(const uint8_t *codes, const uint8_t *wscales, const Q4ActRows &act,
                      int32_t count, const int8_t *table, float L, int32_t G, int32_t B,
                      float *out);
  // The same for two consecutive weight rows (the second's codes row_bytes on, its
  // scales wstride bytes on) against four activation rows: out[4 i + k] for weight row
  // i and activation row k. Null with q4_row_acts.
  void (*q4_rows2_acts4)(const uint8_t *codes, int64_t row_bytes, const uint8_t *wscales,
                         int64_t wstride, const Q4ActRows &act, const int8_t *table, float L,
                         int32_t G, int32_t B, float out[8]);
  // Lays the G natural-order groups of one activation row into its Q4ActRows slot
  // (slot = the pass's steps + 128 x its row in the pass). Null with q4_row_acts.
  void (*q4_lay_act_row)(const int8_t *codes, int32_t G, int32_t B, int8_t *slot);
  // Batched 4-bit tiles of one group (B/4 tiles of 16 bytes: 4 elements of rows 0..3)
  // against B natural-order activation codes: out[i] = sum for row i.
  void (*q4_tile_sums)(const int8_t *tiles, const int8_t *act, int32_t B, int32_t out[4]);
  // Plain int8 dot products, exact for any int8 values.
  int32_t (*dot_i8)(const int8_t *x, const int8_t *y, int64_t n);
  void (*dot_i8_x4)(const int8_t *x, const int8_t *r0, const int8_t *r1, const int8_t *r2,
                    const int8_t *r3, int64_t n, int32_t out[4]);
  void (*dot_i8_tile4x4)(const int8_t *const act[4], const int8_t *const w[4], int64_t n,
                         int32_t out[4][4]);
  void (*dot_i8_x4_aligned)(const int8_t *act, const int8_t *const w[4], int64_t n, int32_t out[4]);
};

const QuantKernels &portable_kernels();
#if defined(__x86_64__)
const QuantKernels &avx2_kernels();
const QuantKernels &avxvnni_kernels();
const QuantKernels &avx512vnni_kernels();
#endif

// The table of an instruction set (the portable one for sets not built here).
const QuantKernels &kernels_for_isa(CpuIsa isa);

// The table the products use now: the fast set of cpu_isa while cpu_feature_flag is
// set and B is a multiple of 128 (what the fast layouts step through), else portable.
const QuantKernels &kernels_for(int32_t B);

// The table for the plain int8 kernels, which take any length.
const QuantKernels &int8_kernels();

// One matrix against one single-row activation, as the row and 4-row products run it.
struct RowProduct {
  const QuantKernels *kernels = nullptr;
  GroupSumsRow row = nullptr;
  GroupSumsX4 x4 = nullptr;         // null for 3-bit
  const uint8_t *codes = nullptr;   // row 0
  const uint8_t *scales = nullptr;  // fp16 scales of row 0
  int64_t row_bytes = 0;
  int64_t group_bytes = 0;
  int32_t G = 0;
  int32_t B = 0;
  int32_t width = 0;
  const int8_t *act_codes = nullptr;
  const float *act_scales = nullptr;
  const int32_t *act_sums = nullptr;  // per group, or null
  int8_t table[16] = {};
  float level_scale = 1.0f;
};

// Kernels, level table and scale for width w (1..5); codes and scales start at row 0.
void make_row_product(RowProduct &p, const QuantKernels &kernels, const int8_t *table,
                      float level_scale, const uint8_t *codes, const uint8_t *scales, int32_t G,
                      int32_t B, int32_t w, int64_t row_bytes, const int8_t *act_codes,
                      const float *act_scales);
// Sums of each group's B activation codes, for RowProduct::act_sums.
void activation_group_sums(const int8_t *codes, int32_t G, int32_t B, int32_t *sums);
// Row r, and rows r .. r + 3 (only when p.x4 is set).
float row_value(const RowProduct &p, int64_t r);
void block_values(const RowProduct &p, int64_t r, float out[4]);
// True when the 4-row kernels of width w step through groups of B.
bool x4_fits(int32_t w, int32_t B);

}  // namespace velmor
