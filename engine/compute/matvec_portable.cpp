// The reference kernels: plain loops with widening multiplies, for any group size
// the layouts allow and for processors without the fast instruction sets.
#include <cmath>
#include <cstring>

#include "engine/compute/matvec_kernels.h"
#include "engine/format/fp16.h"

namespace velmor {

namespace {

// Sums level x activation for each group, leaving the scales to combine. The low nibble of byte i
// meets position i and the high nibble position B/2 + i, so with B = 128 byte 5 serves positions 5
// and 69. The unnamed parameter, the activation sums, goes unused because the levels are
// multiplied as plain signed values and need no bias correction.
void q4_row(const uint8_t *codes, const int8_t *act, const int32_t *, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const int32_t half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * half;
    const int8_t *a = act + int64_t{g} * B;
    int32_t lo = 0, hi = 0;
    for (int32_t i = 0; i < half; ++i) {
      lo += int32_t{table[c[i] & 15]} * a[i];
      hi += int32_t{table[c[i] >> 4]} * a[half + i];
    }
    sums[g] = lo + hi;
  }
}

// 2-bit and ternary: field k of byte i meets position k * B/4 + i.
void q2_row(const uint8_t *codes, const int8_t *act, const int32_t *, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const int32_t quarter = B / 4;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * quarter;
    const int8_t *a = act + int64_t{g} * B;
    int32_t sum = 0;
    // With B = 64 a quarter is 16 positions, so field 2 of byte 3 (bits 4 and 5) meets position 2
    // * 16 + 3 = 35.
    for (int32_t i = 0; i < quarter; ++i)
      for (int32_t k = 0; k < 4; ++k)
        sum += int32_t{table[(c[i] >> (2 * k)) & 3]} * a[k * quarter + i];
    sums[g] = sum;
  }
}

// 1-bit: bit b of byte m meets position 4m + b/2 + (B/2)(b mod 2).
void q1_row(const uint8_t *codes, const int8_t *act, const int32_t *, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const int32_t bytes = B / 8, half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * bytes;
    const int8_t *a = act + int64_t{g} * B;
    int32_t sum = 0;
    // With B = 64, bit 3 of byte 1 meets position 4 + 1 + 32 = 37: even bits feed the first half
    // of the group, odd bits the second.
    for (int32_t m = 0; m < bytes; ++m)
      for (int32_t b = 0; b < 8; ++b)
        sum += int32_t{table[(c[m] >> b) & 1]} * a[4 * m + b / 2 + half * (b & 1)];
    sums[g] = sum;
  }
}

// 3-bit: code j is the 3 bits at bit 3j of the group (little-endian bit string) and
// meets the even/odd position j/2 + (B/2)(j mod 2).
void q3_row(const uint8_t *codes, const int8_t *act, const int32_t *, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const int32_t bytes = 3 * B / 8, half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * bytes;
    const int8_t *a = act + int64_t{g} * B;
    int32_t sum = 0;
    for (int32_t j = 0; j < B; ++j) {
      const int32_t bit = 3 * j;
      uint32_t v = c[bit >> 3];
      // A code starting at bit 6 or 7 of its byte runs into the next one: code 2 starts at bit 6
      // and needs bit 8 too. The next byte is read only then; the last code of a group starts at
      // bit 5 when B is a multiple of 8, so nothing past the group is touched.
      if ((bit & 7) > 5) v |= uint32_t{c[(bit >> 3) + 1]} << 8;
      sum += int32_t{table[(v >> (bit & 7)) & 7]} * a[j / 2 + half * (j & 1)];
    }
    sums[g] = sum;
  }
}

// Builds a four-row kernel from a single-row one by calling it for one group at a time. Width is
// the bits per code, which gives the group's byte offset. Sums come out interleaved, row i of
// group g at 4 * g + i, the order combine_x4 reads. Passing null activation sums works because the
// portable row kernels ignore them.
template <GroupSumsRow Row, int32_t Width>
void x4_of(const uint8_t *codes, int64_t row_bytes, const int8_t *act, const int32_t *,
           const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  const int64_t group_bytes = Width * int64_t{B} / 8;
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t g = 0; g < G; ++g)
      Row(codes + i * row_bytes + g * group_bytes, act + int64_t{g} * B, nullptr, table, 1, B,
          sums + 4 * g + i);
}

// Adds the scaled group sums to acc, one fused step per group in increasing order. Reordering the
// groups or the coefficient's factors can change the rounding, and so break agreement with the
// vector kernels. As acc is carried in, a row may be combined in consecutive runs of groups.
float combine(float acc, const int32_t *sums, const uint8_t *wscales, const float *ascales, float L,
              int32_t n) {
  for (int32_t g = 0; g < n; ++g)
    acc = std::fma(load_fp16(wscales, g) * ascales[g] * L, static_cast<float>(sums[g]), acc);
  return acc;
}

// Does the same arithmetic as combine for four rows; wstride is the distance in bytes between
// their weight scales.
void combine_x4(float acc[4], const int32_t *sums, const uint8_t *wscales, int64_t wstride,
                const float *ascales, float L, int32_t n) {
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t g = 0; g < n; ++g)
      acc[i] = std::fma(load_fp16(wscales + i * wstride, g) * ascales[g] * L,
                        static_cast<float>(sums[4 * g + i]), acc[i]);
}

// Each 16-byte tile holds four consecutive elements of four rows, row after row, as levels that
// need no table. Element 5 of row 2 is in tile 1, at byte 16 + 4 * 2 + 1 = 25.
void q4_tile_sums(const int8_t *tiles, const int8_t *act, int32_t B, int32_t out[4]) {
  int32_t s[4] = {};
  for (int32_t t = 0; t < B / 4; ++t)
    for (int32_t i = 0; i < 4; ++i)
      for (int32_t e = 0; e < 4; ++e) s[i] += int32_t{tiles[16 * t + 4 * i + e]} * act[4 * t + e];
  for (int32_t i = 0; i < 4; ++i) out[i] = s[i];
}

// Unsigned accumulation wraps like the vector lanes instead of overflowing.
int32_t dot_i8(const int8_t *x, const int8_t *y, int64_t n) {
  uint32_t s = 0;
  // One product always fits in int32_t, but 131072 products of -128 by -128 already reach 2^31,
  // hence the unsigned sum.
  for (int64_t i = 0; i < n; ++i) s += static_cast<uint32_t>(int32_t{x[i]} * y[i]);
  return static_cast<int32_t>(s);
}

void dot_i8_x4(const int8_t *x, const int8_t *r0, const int8_t *r1, const int8_t *r2,
               const int8_t *r3, int64_t n, int32_t out[4]) {
  out[0] = dot_i8(x, r0, n);
  out[1] = dot_i8(x, r1, n);
  out[2] = dot_i8(x, r2, n);
  out[3] = dot_i8(x, r3, n);
}

void dot_i8_x4_aligned(const int8_t *act, const int8_t *const w[4], int64_t n, int32_t out[4]) {
  for (int32_t b = 0; b < 4; ++b) out[b] = dot_i8(act, w[b], n);
}

// The first index of out is the activation row, the second the weight row.
void dot_i8_tile4x4(const int8_t *const act[4], const int8_t *const w[4], int64_t n,
                    int32_t out[4][4]) {
  for (int32_t a = 0; a < 4; ++a) dot_i8_x4_aligned(act[a], w, n, out[a]);
}

// There is no four-row slot for 3-bit codes, so those go through q3_row. The null entries must be
// tested before a call.
const QuantKernels kPortable = {.isa = CpuIsa::portable,
                                .q4_row = q4_row,
                                .q3_row = q3_row,
                                .q2_row = q2_row,
                                .q1_row = q1_row,
                                .q4_x4 = x4_of<q4_row, 4>,
                                .q2_x4 = x4_of<q2_row, 2>,
                                .q1_x4 = x4_of<q1_row, 1>,
                                .combine = combine,
                                .combine_x4 = combine_x4,
                                // The reference keeps the sums and the combine apart.
                                .q4_row_acts = nullptr,
                                .q4_rows2_acts4 = nullptr,
                                .q4_lay_act_row = nullptr,
                                .q4_tile_sums = q4_tile_sums,
                                .dot_i8 = dot_i8,
                                .dot_i8_x4 = dot_i8_x4,
                                .dot_i8_tile4x4 = dot_i8_tile4x4,
                                .dot_i8_x4_aligned = dot_i8_x4_aligned};

}  // namespace

const QuantKernels &portable_kernels() { return kPortable; }

}  // namespace velmor
