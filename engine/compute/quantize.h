// Activation rows in the int8 form the quantised products work on, and the code
// widths of the group-quantised weights.
//
// A weight group stores B = quant_block codes of one width and one fp16 scale, in the
// Walsh-Hadamard rotated domain. The products never de-rotate a weight: they rotate
// each activation group the same way, quantise it to int8 (absmax, one scale per
// group) and form exact integer sums of level x code per group.
//
// Two activation records live in the run's ActivationScratch:
// - the single-row record (act_codes, act_scales): one row, each group laid out so the
//   k-th code of every weight byte meets a contiguous run of activation bytes; the
//   layout depends on the weight width's class (codes per byte, see activation_cpb);
// - the batched record (batch_codes, batch_scales): several rows in natural order,
//   usable with every width.
#pragma once

#include <cstdint>

#include "engine/compute/compute_context.h"
#include "engine/format/checkpoint.h"

namespace velmor {

// Widths as stored in a kind-3 tensor's `bits`.
inline constexpr int32_t kTernaryWidth = 5;

// The width a `bits` value means (0 stands for 4), or 0 for one no kernel decodes.
inline int32_t weight_width(int32_t bits) {
  if (bits == 0) return 4;
  return bits >= 1 && bits <= 5 ? bits : 0;
}

// Row of codebook_i8 / codebook_scale / codebook_offset for a width: the tables are
// kept in the order 2, 3, 4, ternary, 1.
inline int32_t code_table_index(int32_t width) {
  switch (width) {
    case 2:
      return 0;
    case 3:
      return 1;
    case 5:
      return 3;
    case 1:
      return 4;
    default:
      return 2;
  }
}

// Codes per byte that decide the single-row layout: 4 for 2-bit and ternary weights,
// 2 for every other width. One single-row record serves all matrices of one class.
inline int32_t activation_cpb(int32_t width) {
  return width == 2 || width == kTernaryWidth ? 4 : 2;
}

// Code bytes of one group of B codes (B a multiple of 8).
inline int64_t group_code_bytes(int32_t width, int32_t B) {
  return width == kTernaryWidth ? B / 4 : int64_t{width} * B / 8;
}

// Group sizes the rotation and the layouts are defined for: powers of two in
// [16, 4096] (the checkpoints use 128).
inline bool valid_group_size(int64_t B) { return B >= 16 && B <= 4096 && (B & (B - 1)) == 0; }

// Position of element j of a group in the single-row layout of class cpb.
inline int32_t activation_position(int32_t j, int32_t B, int32_t cpb) {
  return j / cpb + (B / cpb) * (j % cpb);
}

// absmax scale of a group whose largest magnitude is m: m x (f32 nearest 1/127), 1.0
// when m is 0.
inline float absmax_scale(float m) { return m > 0.0f ? m * 0.007874016f : 1.0f; }

// x rounded to the nearest integer, ties away from zero, saturated to [-127, 127];
// NaN gives 0.
inline int8_t round_to_code(float x) {
  if (!(x == x)) return 0;
  if (x > 127.0f) x = 127.0f;
  if (x < -127.0f) x = -127.0f;
  // Truncation of x + 0.5 - ulp is round-half-away for |x| <= 127.5 and never reaches
  // the boundary cases floor(x + 0.5) gets wrong.
  return static_cast<int8_t>(static_cast<int32_t>(x + (x < 0.0f ? -0.49999997f : 0.49999997f)));
}

// Quantises x[0 .. n) into the single-row record for a weight of width w (callers pass
// the tensor's bits with 0 as 4). Returns the group count G = ceil(n / B); 0 when n is
// not positive or the context's group size is unusable (the record is then emptied).
int32_t quantize_activation_row(const ComputeContext &ctx, const float *x, int32_t n, int32_t w);

// Quantises `rows` rows of n floats (row k at x + k n) into the batched record, split
// over the context's pool. Returns G, or 0 as above.
int32_t quantize_activation_rows(const ComputeContext &ctx, const float *x, int32_t n,
                                 int32_t rows);

// Expands `count` consecutive groups of width-w codes (0 read as 4; an unknown width
// gives zeros) into int8 levels in natural order, B bytes per group:
// out[j] = codebook_i8[w][code_j] (ternary fields 0, 1, 3 -> the levels of 0, +t, -t;
// the unused field 2 decodes to 0).
void unpack_codes_i8(const WeightCodes &codes_of, const uint8_t *codes, int8_t *out, int64_t count,
                     int32_t B, int32_t w);

// Copies G groups of single-row codes from the layout of class from_cpb into the layout
// of class to_cpb (a permutation inside each group; the codes are unchanged).
void relayout_activation_codes(const int8_t *from, int8_t *to, int32_t G, int32_t B,
                               int32_t from_cpb, int32_t to_cpb);

// The 16-byte level table a kernel looks codes up in, for width w: 4-bit and 3-bit the
// width's own table; 2-bit and ternary indexed by the 2-bit field; 1-bit by the bit.
// Entries past the width's codes are 0.
void kernel_level_table(const WeightCodes &codes, int32_t w, int8_t table[16]);

}  // namespace velmor
