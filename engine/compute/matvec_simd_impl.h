// The 256-bit kernels of the quantised products, written once for every x86-64
// instruction set of the fast path. Included only by the per-set files
// (matvec_avx2.cpp, matvec_avxvnni.cpp, matvec_avx512vnni.cpp), each compiled for its
// set. Each file defines, in an anonymous namespace, a struct of static functions
// and builds its table with make_kernels<ThatStruct>:
//
//   __m256i signed_step(__m256i acc, __m256i levels, __m256i act)
//       acc + the products levels x act, four bytes summed into each 32-bit lane;
//       act within [-127, 127] (the sign trick: |levels| unsigned times act with the
//       sign of levels cannot saturate).
//   kBiased, __m256i level_step(__m256i acc, __m256i levels, __m256i act)
//       the step for levels looked up in a table: signed_step when kBiased is false;
//       when true the tables hold level + 128 as unsigned bytes and level_step is the
//       plain unsigned x signed product, corrected by 128 x the activation sum.
//   __m256i exact_bias(__m256i v), __m256i exact_mac(__m256i acc, __m256i biased_u,
//   __m256i s), __m256i exact_corr(__m256i corr, __m256i s),
//   int32_t exact_finish(__m256i acc, __m256i corr)
//       an int8 dot product exact for any int8 values, as mac over steps then finish.
//
// Everything here has internal linkage and uses no inline function of the standard
// library: a weak copy compiled for this set must never be picked for baseline code.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/compute/matvec_kernels.h"

namespace velmor {
namespace {

inline __m256i load32(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline __m256i table32(const int8_t *table) { return _mm256_broadcastsi128_si256(load16(table)); }

inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// The four lane totals of a, b, c, d.
inline __m128i hsum4(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(a, b), _mm256_hadd_epi32(c, d));
  return _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

inline void store4(int32_t *sums, int32_t g, __m128i s) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + 4 * g), s);
}

// Level tables as the set's level_step wants them: plain int8, or biased by +128 to
// unsigned (then every group sum is short by 128 x the group's activation sum).
template <class Isa>
inline __m256i level_table(const int8_t *table) {
  const __m256i t = table32(table);
  return Isa::kBiased ? _mm256_xor_si256(t, _mm256_set1_epi8(-128)) : t;
}

template <class Isa>
inline int8_t level_byte(int8_t level) {
  return Isa::kBiased ? static_cast<int8_t>(level ^ 0x80) : level;
}

// What the biased levels add to a group sum: 128 x the sum of the group's B codes.
template <class Isa>
inline int32_t level_bias(const int8_t *act, int32_t B, const int32_t *act_sums, int32_t g) {
  if constexpr (!Isa::kBiased) {
    return 0;
  } else {
    if (act_sums != nullptr) return static_cast<int32_t>(128u * static_cast<uint32_t>(act_sums[g]));
    __m256i s = _mm256_setzero_si256();
    for (int32_t i = 0; i < B; i += 32)
      s = Isa::level_step(s, _mm256_set1_epi8(1), load32(act + i));
    return static_cast<int32_t>(128u * static_cast<uint32_t>(hsum(s)));
  }
}

inline int32_t unbias(int32_t sum, int32_t bias) {
  return static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(bias));
}

inline __m128i unbias4(__m128i sums, int32_t bias) {
  return _mm_sub_epi32(sums, _mm_set1_epi32(bias));
}

// 4-bit: 32 code bytes give the levels of 32 first-half positions (low nibbles) and of
// the same 32 positions of the second half (high nibbles).
inline __m256i q4_low_levels(__m256i tbl, __m256i bytes) {
  return _mm256_shuffle_epi8(tbl, _mm256_and_si256(bytes, _mm256_set1_epi8(0x0F)));
}
inline __m256i q4_high_levels(__m256i tbl, __m256i bytes) {
  return _mm256_shuffle_epi8(tbl,
                             _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F)));
}
inline void q4_levels(__m256i tbl, const uint8_t *c, __m256i &lo, __m256i &hi) {
  const __m256i bytes = load32(c);
  lo = q4_low_levels(tbl, bytes);
  hi = q4_high_levels(tbl, bytes);
}

template <class Isa>
void q4_row(const uint8_t *codes, const int8_t *act, const int32_t *act_sums, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const __m256i tbl = level_table<Isa>(table);
  const int32_t half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * half;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int32_t i = 0; i < half; i += 32) {
      __m256i lo, hi;
      q4_levels(tbl, c + i, lo, hi);
      acc0 = Isa::level_step(acc0, lo, load32(a + i));
      acc1 = Isa::level_step(acc1, hi, load32(a + half + i));
    }
    sums[g] = unbias(hsum(_mm256_add_epi32(acc0, acc1)), level_bias<Isa>(a, B, act_sums, g));
  }
}

template <class Isa>
inline __m256i q4_accumulate(__m256i acc, __m256i tbl, const uint8_t *c, __m256i alo, __m256i ahi) {
  __m256i lo, hi;
  q4_levels(tbl, c, lo, hi);
  return Isa::level_step(Isa::level_step(acc, lo, alo), hi, ahi);
}

// Sets whose step is an unsigned x signed byte product (unsigned_step) can take the
// sign trick on the activation side instead: |act| once per step for all four rows,
// then each row's levels take the activation's sign, one operation where the level
// side needs two. Exact as long as no level is -128 (its negation wraps); the tables
// of a bound checkpoint lie within [-127, 127], others take the level-side form.
template <class Isa>
constexpr bool kActivationSign = requires(__m256i v) {
  Isa::unsigned_step(v, v, v);
};

// Asked once per call of a few groups: three instructions, not a loop of sixteen.
inline bool levels_negate_exactly(const int8_t *table) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(load16(table), _mm_set1_epi8(-128))) == 0;
}

template <class Isa>
inline __m256i q4_accumulate_signed_act(__m256i acc, __m256i tbl, const uint8_t *c, __m256i alo,
                                        __m256i ulo, __m256i ahi, __m256i uhi) {
  __m256i lo, hi;
  q4_levels(tbl, c, lo, hi);
  acc = Isa::unsigned_step(acc, ulo, _mm256_sign_epi8(lo, alo));
  return Isa::unsigned_step(acc, uhi, _mm256_sign_epi8(hi, ahi));
}

template <class Isa>
void q4_x4_signed_act(const uint8_t *codes, int64_t row_bytes, const int8_t *act,
                      const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  const __m256i tbl = table32(table);
  const int32_t half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * half;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int32_t i = 0; i < half; i += 32) {
      const __m256i alo = load32(a + i), ahi = load32(a + half + i);
      const __m256i ulo = _mm256_abs_epi8(alo), uhi = _mm256_abs_epi8(ahi);
      acc0 = q4_accumulate_signed_act<Isa>(acc0, tbl, c + i, alo, ulo, ahi, uhi);
      acc1 = q4_accumulate_signed_act<Isa>(acc1, tbl, c + row_bytes + i, alo, ulo, ahi, uhi);
      acc2 = q4_accumulate_signed_act<Isa>(acc2, tbl, c + 2 * row_bytes + i, alo, ulo, ahi, uhi);
      acc3 = q4_accumulate_signed_act<Isa>(acc3, tbl, c + 3 * row_bytes + i, alo, ulo, ahi, uhi);
    }
    store4(sums, g, hsum4(acc0, acc1, acc2, acc3));
  }
}

// The four rows' accumulators are named one by one so they stay in registers.
template <class Isa>
void q4_x4(const uint8_t *codes, int64_t row_bytes, const int8_t *act, const int32_t *act_sums,
           const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  if constexpr (kActivationSign<Isa> && !Isa::kBiased) {
    if (levels_negate_exactly(table)) {
      q4_x4_signed_act<Isa>(codes, row_bytes, act, table, G, B, sums);
      return;
    }
  }
  const __m256i tbl = level_table<Isa>(table);
  const int32_t half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * half;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int32_t i = 0; i < half; i += 32) {
      const __m256i alo = load32(a + i), ahi = load32(a + half + i);
      acc0 = q4_accumulate<Isa>(acc0, tbl, c + i, alo, ahi);
      acc1 = q4_accumulate<Isa>(acc1, tbl, c + row_bytes + i, alo, ahi);
      acc2 = q4_accumulate<Isa>(acc2, tbl, c + 2 * row_bytes + i, alo, ahi);
      acc3 = q4_accumulate<Isa>(acc3, tbl, c + 3 * row_bytes + i, alo, ahi);
    }
    store4(sums, g, unbias4(hsum4(acc0, acc1, acc2, acc3), level_bias<Isa>(a, B, act_sums, g)));
  }
}

// ---- Batched 4-bit rows with their scales folded in ----
//
// The group sums stay in registers and go straight into the float accumulation, with
// the very operations of combine: coefficient (fp16 weight scale x activation scale)
// x level scale, then one fused multiply-add per group in increasing group order.

// Lane i of the result is the total of the eight lanes of v[i].
inline __m256i hsum8(const __m256i v[8]) {
  const auto pairs = [](__m256i a, __m256i b) {
    return _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
  };
  const auto quads = [](__m256i a, __m256i b) {
    return _mm256_add_epi32(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  };
  const __m256i q0 = quads(pairs(v[0], v[1]), pairs(v[2], v[3]));
  const __m256i q1 = quads(pairs(v[4], v[5]), pairs(v[6], v[7]));
  return _mm256_add_epi32(_mm256_permute2x128_si256(q0, q1, 0x20),
                          _mm256_permute2x128_si256(q0, q1, 0x31));
}

// One weight row against Rows activation rows: each 32-byte step of codes is looked up
// once for all of them. With ActSign the activations' absolute values come from the
// record and each level takes its activation's sign (exact while no level is -128);
// otherwise the levels' absolute values meet the activations with the levels' sign.
// The low-nibble levels are used up before the high ones are made, so that the eight
// accumulators stay in registers.
template <class Isa, int32_t Rows, bool ActSign>
inline void q4_acts_half(__m256i acc[8], __m256i levels, const int8_t *p) {
  if constexpr (ActSign) {
#pragma GCC unroll 8
    for (int32_t k = 0; k < Rows; ++k) {
      acc[k] = Isa::unsigned_step(acc[k], load32(p + 128 * k + 64),
                                  _mm256_sign_epi8(levels, load32(p + 128 * k)));
      // Keeps the compiler from regrouping the two halves' sums, which would hold eight
      // partial sums besides the accumulators and spill them.
      asm("" : "+x"(acc[k]));
    }
  } else {
    const __m256i u = _mm256_abs_epi8(levels);
#pragma GCC unroll 8
    for (int32_t k = 0; k < Rows; ++k) {
      acc[k] = Isa::unsigned_step(acc[k], u, _mm256_sign_epi8(load32(p + 128 * k), levels));
      asm("" : "+x"(acc[k]));
    }
  }
}

template <class Isa, int32_t Rows, bool ActSign>
void q4_row_acts(const uint8_t *codes, const uint8_t *wscales, const Q4ActRows &act,
                 const int8_t *table, float L, int32_t G, int32_t B, float *out) {
  const __m256i tbl = table32(table);
  const __m256 level = _mm256_set1_ps(L);
  const int32_t steps = B / 64;
  const int8_t *p = act.steps;
  __m256 accf = _mm256_setzero_ps();
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * (B / 2);
    __m256i acc[8];
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) acc[k] = _mm256_setzero_si256();
    for (int32_t s = 0; s < steps; ++s, p += kQ4ActStepBytes) {
      __m256i lo, hi;
      q4_levels(tbl, c + 32 * s, lo, hi);
      q4_acts_half<Isa, Rows, ActSign>(acc, lo, p);
      q4_acts_half<Isa, Rows, ActSign>(acc, hi, p + 32);
    }
    uint16_t h;
    std::memcpy(&h, wscales + 2 * int64_t{g}, 2);
    const __m256 ascale = _mm256_loadu_ps(act.scales + g * act.scale_stride);
    const __m256 coef = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(h)), ascale), level);
    accf = _mm256_fmadd_ps(coef, _mm256_cvtepi32_ps(hsum8(acc)), accf);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, accf);
  for (int32_t k = 0; k < Rows; ++k) out[k] = lanes[k];
}

// Two weight rows against four activation rows: each activation load serves both
// weight rows. Sums in lanes [row 0: activations 0..3 | row 1: activations 0..3].
template <class Isa, bool ActSign>
[[gnu::always_inline]] inline void q4_pair_half(__m256i acc[8], __m256i lo0, __m256i lo1,
                                                const int8_t *p) {
  if constexpr (ActSign) {
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; ++k) {
      const __m256i a = load32(p + 128 * k), u = load32(p + 128 * k + 64);
      acc[k] = Isa::unsigned_step(acc[k], u, _mm256_sign_epi8(lo0, a));
      acc[4 + k] = Isa::unsigned_step(acc[4 + k], u, _mm256_sign_epi8(lo1, a));
      asm("" : "+x"(acc[k]), "+x"(acc[4 + k]));
    }
  } else {
    const __m256i u0 = _mm256_abs_epi8(lo0), u1 = _mm256_abs_epi8(lo1);
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; ++k) {
      const __m256i a = load32(p + 128 * k);
      acc[k] = Isa::unsigned_step(acc[k], u0, _mm256_sign_epi8(a, lo0));
      acc[4 + k] = Isa::unsigned_step(acc[4 + k], u1, _mm256_sign_epi8(a, lo1));
      asm("" : "+x"(acc[k]), "+x"(acc[4 + k]));
    }
  }
}

template <class Isa, bool ActSign>
void q4_rows2_acts4(const uint8_t *codes, int64_t row_bytes, const uint8_t *wscales,
                    int64_t wstride, const Q4ActRows &act, const int8_t *table, float L, int32_t G,
                    int32_t B, float out[8]) {
  const __m256i tbl = table32(table);
  const __m256 level = _mm256_set1_ps(L);
  const int32_t steps = B / 64;
  const int8_t *p = act.steps;
  __m256 accf = _mm256_setzero_ps();
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * (B / 2);
    __m256i acc[8];
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) acc[k] = _mm256_setzero_si256();
    for (int32_t s = 0; s < steps; ++s, p += kQ4ActStepBytes) {
      // Levels of the high nibbles are formed only after the low half is summed: with
      // eight accumulators live, four level registers at once spill.
      const __m256i b0 = load32(c + 32 * s), b1 = load32(c + row_bytes + 32 * s);
      q4_pair_half<Isa, ActSign>(acc, q4_low_levels(tbl, b0), q4_low_levels(tbl, b1), p);
      q4_pair_half<Isa, ActSign>(acc, q4_high_levels(tbl, b0), q4_high_levels(tbl, b1), p + 32);
    }
    uint16_t h0, h1;
    std::memcpy(&h0, wscales + 2 * int64_t{g}, 2);
    std::memcpy(&h1, wscales + wstride + 2 * int64_t{g}, 2);
    const __m256 wscale = _mm256_setr_m128(_mm_set1_ps(_cvtsh_ss(h0)), _mm_set1_ps(_cvtsh_ss(h1)));
    const __m256 ascale =
        _mm256_broadcast_ps(reinterpret_cast<const __m128 *>(act.scales + g * act.scale_stride));
    const __m256 coef = _mm256_mul_ps(_mm256_mul_ps(wscale, ascale), level);
    accf = _mm256_fmadd_ps(coef, _mm256_cvtepi32_ps(hsum8(acc)), accf);
  }
  _mm256_storeu_ps(out, accf);
}

template <class Isa>
void q4_rows2_acts4_entry(const uint8_t *codes, int64_t row_bytes, const uint8_t *wscales,
                          int64_t wstride, const Q4ActRows &act, const int8_t *table, float L,
                          int32_t G, int32_t B, float out[8]) {
  if (levels_negate_exactly(table))
    q4_rows2_acts4<Isa, true>(codes, row_bytes, wscales, wstride, act, table, L, G, B, out);
  else
    q4_rows2_acts4<Isa, false>(codes, row_bytes, wscales, wstride, act, table, L, G, B, out);
}

// Per 64 codes: evens and odds apart within each 128-bit lane, then the lanes
// regrouped, absolute values beside them.
inline void q4_lay_act_row(const int8_t *codes, int32_t G, int32_t B, int8_t *slot) {
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0,
                                         2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const int64_t steps = int64_t{G} * (B / 64);
  for (int64_t s = 0; s < steps; ++s) {
    const __m256i v0 = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(load32(codes + 64 * s), split),
                                                0xD8);
    const __m256i v1 = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(load32(codes + 64 * s + 32), split), 0xD8);
    const __m256i even = _mm256_permute2x128_si256(v0, v1, 0x20);
    const __m256i odd = _mm256_permute2x128_si256(v0, v1, 0x31);
    int8_t *dst = slot + s * kQ4ActStepBytes;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), even);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 64), _mm256_abs_epi8(even));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 96), _mm256_abs_epi8(odd));
  }
}

template <class Isa, bool ActSign>
void q4_row_acts_of(const uint8_t *codes, const uint8_t *wscales, const Q4ActRows &act,
                    int32_t count, const int8_t *table, float L, int32_t G, int32_t B,
                    float *out) {
  switch (count) {
    case 1:
      return q4_row_acts<Isa, 1, ActSign>(codes, wscales, act, table, L, G, B, out);
    case 2:
      return q4_row_acts<Isa, 2, ActSign>(codes, wscales, act, table, L, G, B, out);
    case 3:
      return q4_row_acts<Isa, 3, ActSign>(codes, wscales, act, table, L, G, B, out);
    case 4:
      return q4_row_acts<Isa, 4, ActSign>(codes, wscales, act, table, L, G, B, out);
    case 5:
      return q4_row_acts<Isa, 5, ActSign>(codes, wscales, act, table, L, G, B, out);
    case 6:
      return q4_row_acts<Isa, 6, ActSign>(codes, wscales, act, table, L, G, B, out);
    case 7:
      return q4_row_acts<Isa, 7, ActSign>(codes, wscales, act, table, L, G, B, out);
    default:
      return q4_row_acts<Isa, 8, ActSign>(codes, wscales, act, table, L, G, B, out);
  }
}

template <class Isa>
void q4_row_acts_entry(const uint8_t *codes, const uint8_t *wscales, const Q4ActRows &act,
                       int32_t count, const int8_t *table, float L, int32_t G, int32_t B,
                       float *out) {
  if (levels_negate_exactly(table))
    q4_row_acts_of<Isa, true>(codes, wscales, act, count, table, L, G, B, out);
  else
    q4_row_acts_of<Isa, false>(codes, wscales, act, count, table, L, G, B, out);
}

// 2-bit and ternary: field k of 32 code bytes gives the levels of 32 positions of
// quarter k.
template <int Shift>
inline __m256i q2_field(__m256i tbl, __m256i bytes) {
  const __m256i mask = _mm256_set1_epi8(3);
  return _mm256_shuffle_epi8(tbl, _mm256_and_si256(_mm256_srli_epi16(bytes, Shift), mask));
}

template <class Isa>
void q2_row(const uint8_t *codes, const int8_t *act, const int32_t *act_sums, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const __m256i tbl = level_table<Isa>(table);
  const int32_t quarter = B / 4;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * quarter;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (int32_t i = 0; i < quarter; i += 32) {
      const __m256i bytes = load32(c + i);
      acc0 = Isa::level_step(acc0, q2_field<0>(tbl, bytes), load32(a + i));
      acc1 = Isa::level_step(acc1, q2_field<2>(tbl, bytes), load32(a + quarter + i));
      acc0 = Isa::level_step(acc0, q2_field<4>(tbl, bytes), load32(a + 2 * quarter + i));
      acc1 = Isa::level_step(acc1, q2_field<6>(tbl, bytes), load32(a + 3 * quarter + i));
    }
    sums[g] = unbias(hsum(_mm256_add_epi32(acc0, acc1)), level_bias<Isa>(a, B, act_sums, g));
  }
}

template <class Isa>
inline __m256i q2_accumulate(__m256i acc, __m256i tbl, const uint8_t *c, __m256i a0, __m256i a1,
                             __m256i a2, __m256i a3) {
  const __m256i bytes = load32(c);
  acc = Isa::level_step(acc, q2_field<0>(tbl, bytes), a0);
  acc = Isa::level_step(acc, q2_field<2>(tbl, bytes), a1);
  acc = Isa::level_step(acc, q2_field<4>(tbl, bytes), a2);
  return Isa::level_step(acc, q2_field<6>(tbl, bytes), a3);
}

template <class Isa>
void q2_x4(const uint8_t *codes, int64_t row_bytes, const int8_t *act, const int32_t *act_sums,
           const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  const __m256i tbl = level_table<Isa>(table);
  const int32_t quarter = B / 4;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * quarter;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int32_t i = 0; i < quarter; i += 32) {
      const __m256i a0 = load32(a + i), a1 = load32(a + quarter + i);
      const __m256i a2 = load32(a + 2 * quarter + i), a3 = load32(a + 3 * quarter + i);
      acc0 = q2_accumulate<Isa>(acc0, tbl, c + i, a0, a1, a2, a3);
      acc1 = q2_accumulate<Isa>(acc1, tbl, c + row_bytes + i, a0, a1, a2, a3);
      acc2 = q2_accumulate<Isa>(acc2, tbl, c + 2 * row_bytes + i, a0, a1, a2, a3);
      acc3 = q2_accumulate<Isa>(acc3, tbl, c + 3 * row_bytes + i, a0, a1, a2, a3);
    }
    store4(sums, g, unbias4(hsum4(acc0, acc1, acc2, acc3), level_bias<Isa>(a, B, act_sums, g)));
  }
}

// 1-bit: 16 code bytes m0 .. m0+15 cover first-half positions 4 m0 .. 4 m0 + 63 (bits
// 0, 2, 4, 6) and the same second-half positions (bits 1, 3, 5, 7). Each code byte is
// spread over the four positions it feeds, then the selected bit picks a level.
struct Q1Consts {
  __m256i spread_lo, spread_hi, even_bits, odd_bits, level0, level1;
};

template <class Isa>
inline Q1Consts q1_consts(const int8_t *table) {
  return {_mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5,
                           6, 6, 6, 6, 7, 7, 7, 7),
          _mm256_setr_epi8(8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12,
                           13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15),
          _mm256_set1_epi32(0x40100401),
          _mm256_set1_epi32(static_cast<int32_t>(0x80200802u)),
          _mm256_set1_epi8(level_byte<Isa>(table[0])),
          _mm256_set1_epi8(level_byte<Isa>(table[1]))};
}

inline __m256i q1_levels(const Q1Consts &k, __m256i spread, __m256i bits) {
  const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bits), bits);
  return _mm256_blendv_epi8(k.level0, k.level1, set);
}

template <class Isa>
inline __m256i q1_step(const Q1Consts &k, __m256i acc, const uint8_t *c, const int8_t *a,
                       int32_t half) {
  const __m256i both = _mm256_broadcastsi128_si256(load16(c));
  const __m256i s0 = _mm256_shuffle_epi8(both, k.spread_lo);
  const __m256i s1 = _mm256_shuffle_epi8(both, k.spread_hi);
  acc = Isa::level_step(acc, q1_levels(k, s0, k.even_bits), load32(a));
  acc = Isa::level_step(acc, q1_levels(k, s1, k.even_bits), load32(a + 32));
  acc = Isa::level_step(acc, q1_levels(k, s0, k.odd_bits), load32(a + half));
  return Isa::level_step(acc, q1_levels(k, s1, k.odd_bits), load32(a + half + 32));
}

template <class Isa>
void q1_row(const uint8_t *codes, const int8_t *act, const int32_t *act_sums, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const Q1Consts k = q1_consts<Isa>(table);
  const int32_t bytes = B / 8, half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * bytes;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc = _mm256_setzero_si256();
    for (int32_t m = 0; m < bytes; m += 16) acc = q1_step<Isa>(k, acc, c + m, a + 4 * m, half);
    sums[g] = unbias(hsum(acc), level_bias<Isa>(a, B, act_sums, g));
  }
}

template <class Isa>
void q1_x4(const uint8_t *codes, int64_t row_bytes, const int8_t *act, const int32_t *act_sums,
           const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  const Q1Consts k = q1_consts<Isa>(table);
  const int32_t bytes = B / 8, half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * bytes;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int32_t m = 0; m < bytes; m += 16) {
      acc0 = q1_step<Isa>(k, acc0, c + m, a + 4 * m, half);
      acc1 = q1_step<Isa>(k, acc1, c + row_bytes + m, a + 4 * m, half);
      acc2 = q1_step<Isa>(k, acc2, c + 2 * row_bytes + m, a + 4 * m, half);
      acc3 = q1_step<Isa>(k, acc3, c + 3 * row_bytes + m, a + 4 * m, half);
    }
    store4(sums, g, unbias4(hsum4(acc0, acc1, acc2, acc3), level_bias<Isa>(a, B, act_sums, g)));
  }
}

// 3-bit: 12 code bytes hold 32 codes (four little-endian runs of 24 bits); each run is
// deposited into eight bytes, looked up, and the levels are split into the even
// elements (first half of the group) and the odd ones (second half).
template <class Isa>
void q3_row(const uint8_t *codes, const int8_t *act, const int32_t *act_sums, const int8_t *table,
            int32_t G, int32_t B, int32_t *sums) {
  const __m256i tbl = level_table<Isa>(table);
  const __m256i evens_first =
      _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                       14, 1, 3, 5, 7, 9, 11, 13, 15);
  const uint64_t fields = 0x0707070707070707ull;
  const int32_t bytes = 3 * B / 8, half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * bytes;
    const int8_t *a = act + int64_t{g} * B;
    __m256i acc = _mm256_setzero_si256();
    for (int32_t s = 0; s < B / 32; ++s) {
      uint64_t lo;
      uint32_t hi;
      std::memcpy(&lo, c + 12 * s, 8);
      std::memcpy(&hi, c + 12 * s + 8, 4);
      const uint64_t run0 = lo & 0xFFFFFF, run1 = (lo >> 24) & 0xFFFFFF;
      const uint64_t run2 = ((lo >> 48) | (uint64_t{hi} << 16)) & 0xFFFFFF, run3 = hi >> 8;
      const __m256i idx = _mm256_set_epi64x(static_cast<int64_t>(_pdep_u64(run3, fields)),
                                            static_cast<int64_t>(_pdep_u64(run2, fields)),
                                            static_cast<int64_t>(_pdep_u64(run1, fields)),
                                            static_cast<int64_t>(_pdep_u64(run0, fields)));
      __m256i lv = _mm256_shuffle_epi8(_mm256_shuffle_epi8(tbl, idx), evens_first);
      lv = _mm256_permute4x64_epi64(lv, 0xD8);  // [evens 0-15, evens 16-31, odds 0-15, odds 16-31]
      const __m256i av = _mm256_set_m128i(load16(a + half + 16 * s), load16(a + 16 * s));
      acc = Isa::level_step(acc, lv, av);
    }
    sums[g] = unbias(hsum(acc), level_bias<Isa>(a, B, act_sums, g));
  }
}

float combine(float acc, const int32_t *sums, const uint8_t *wscales, const float *ascales, float L,
              int32_t n) {
  for (int32_t g = 0; g < n; ++g) {
    uint16_t h;
    std::memcpy(&h, wscales + 2 * g, 2);
    acc = __builtin_fmaf(_cvtsh_ss(h) * ascales[g] * L, static_cast<float>(sums[g]), acc);
  }
  return acc;
}

// The four rows' lanes side by side: the same multiplications and fused adds as
// combine, lane by lane.
void combine_x4(float acc[4], const int32_t *sums, const uint8_t *wscales, int64_t wstride,
                const float *ascales, float L, int32_t n) {
  __m128 a = _mm_loadu_ps(acc);
  const __m128 level = _mm_set1_ps(L);
  for (int32_t g = 0; g < n; ++g) {
    // Four scalar loads put straight into lanes: a narrow-store, wide-load round trip
    // through memory would stall on store forwarding every group.
    uint16_t h0, h1, h2, h3;
    std::memcpy(&h0, wscales + 2 * g, 2);
    std::memcpy(&h1, wscales + wstride + 2 * g, 2);
    std::memcpy(&h2, wscales + 2 * wstride + 2 * g, 2);
    std::memcpy(&h3, wscales + 3 * wstride + 2 * g, 2);
    const __m128 scale = _mm_cvtph_ps(
        _mm_setr_epi16(static_cast<int16_t>(h0), static_cast<int16_t>(h1), static_cast<int16_t>(h2),
                       static_cast<int16_t>(h3), 0, 0, 0, 0));
    const __m128 coef = _mm_mul_ps(_mm_mul_ps(scale, _mm_set1_ps(ascales[g])), level);
    const __m128 d =
        _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sums + 4 * g)));
    a = _mm_fmadd_ps(coef, d, a);
  }
  _mm_storeu_ps(acc, a);
}

// Two tiles (8 elements of 4 rows) per step against their 8 activation bytes, each
// group of four repeated across the four row lanes.
template <class Isa>
void q4_tile_sums(const int8_t *tiles, const int8_t *act, int32_t B, int32_t out[4]) {
  const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  __m256i acc = _mm256_setzero_si256();
  for (int32_t t = 0; t < B / 4; t += 2) {
    const __m256i a = _mm256_permutevar8x32_epi32(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(act + 4 * t))),
        spread);
    acc = Isa::signed_step(acc, load32(tiles + 16 * t), a);
  }
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), s);
}

uint32_t dot_tail(const int8_t *x, const int8_t *y, int64_t from, int64_t n) {
  uint32_t s = 0;
  for (int64_t i = from; i < n; ++i) s += static_cast<uint32_t>(int32_t{x[i]} * y[i]);
  return s;
}

template <class Isa>
int32_t dot_i8(const int8_t *x, const int8_t *y, int64_t n) {
  __m256i acc = _mm256_setzero_si256(), corr = _mm256_setzero_si256();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i yv = load32(y + i);
    acc = Isa::exact_mac(acc, Isa::exact_bias(load32(x + i)), yv);
    corr = Isa::exact_corr(corr, yv);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(Isa::exact_finish(acc, corr)) +
                              dot_tail(x, y, i, n));
}

template <class Isa>
void dot_i8_x4(const int8_t *x, const int8_t *r0, const int8_t *r1, const int8_t *r2,
               const int8_t *r3, int64_t n, int32_t out[4]) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, corr = a0;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i xv = load32(x + i);
    corr = Isa::exact_corr(corr, xv);
    a0 = Isa::exact_mac(a0, Isa::exact_bias(load32(r0 + i)), xv);
    a1 = Isa::exact_mac(a1, Isa::exact_bias(load32(r1 + i)), xv);
    a2 = Isa::exact_mac(a2, Isa::exact_bias(load32(r2 + i)), xv);
    a3 = Isa::exact_mac(a3, Isa::exact_bias(load32(r3 + i)), xv);
  }
  out[0] = static_cast<int32_t>(static_cast<uint32_t>(Isa::exact_finish(a0, corr)) +
                                dot_tail(x, r0, i, n));
  out[1] = static_cast<int32_t>(static_cast<uint32_t>(Isa::exact_finish(a1, corr)) +
                                dot_tail(x, r1, i, n));
  out[2] = static_cast<int32_t>(static_cast<uint32_t>(Isa::exact_finish(a2, corr)) +
                                dot_tail(x, r2, i, n));
  out[3] = static_cast<int32_t>(static_cast<uint32_t>(Isa::exact_finish(a3, corr)) +
                                dot_tail(x, r3, i, n));
}

template <class Isa>
void dot_i8_x4_aligned(const int8_t *act, const int8_t *const w[4], int64_t n, int32_t out[4]) {
  dot_i8_x4<Isa>(act, w[0], w[1], w[2], w[3], n, out);
}

// One activation row against four weight rows per pass, the accumulators named so
// they stay in registers.
template <class Isa>
void dot_i8_tile4x4(const int8_t *const act[4], const int8_t *const w[4], int64_t n,
                    int32_t out[4][4]) {
  for (int32_t a = 0; a < 4; ++a) dot_i8_x4<Isa>(act[a], w[0], w[1], w[2], w[3], n, out[a]);
}

// The fused 4-bit forms are built for the sets with an unsigned x signed byte step and
// plain level tables (AVX2); the others keep their own x4 kernels and combine.
template <class Isa>
constexpr auto fused_q4_row_acts() {
  if constexpr (kActivationSign<Isa> && !Isa::kBiased)
    return &q4_row_acts_entry<Isa>;
  else
    return static_cast<decltype(&q4_row_acts_entry<Isa>)>(nullptr);
}

template <class Isa>
constexpr auto fused_q4_rows2_acts4() {
  if constexpr (kActivationSign<Isa> && !Isa::kBiased)
    return &q4_rows2_acts4_entry<Isa>;
  else
    return static_cast<decltype(&q4_rows2_acts4_entry<Isa>)>(nullptr);
}

template <class Isa>
constexpr auto fused_q4_lay_act_row() {
  if constexpr (kActivationSign<Isa> && !Isa::kBiased)
    return &q4_lay_act_row;
  else
    return static_cast<decltype(&q4_lay_act_row)>(nullptr);
}

template <class Isa>
constexpr QuantKernels make_kernels(CpuIsa isa) {
  return {.isa = isa,
          .q4_row = q4_row<Isa>,
          .q3_row = q3_row<Isa>,
          .q2_row = q2_row<Isa>,
          .q1_row = q1_row<Isa>,
          .q4_x4 = q4_x4<Isa>,
          .q2_x4 = q2_x4<Isa>,
          .q1_x4 = q1_x4<Isa>,
          .combine = combine,
          .combine_x4 = combine_x4,
          .q4_row_acts = fused_q4_row_acts<Isa>(),
          .q4_rows2_acts4 = fused_q4_rows2_acts4<Isa>(),
          .q4_lay_act_row = fused_q4_lay_act_row<Isa>(),
          .q4_tile_sums = q4_tile_sums<Isa>,
          .dot_i8 = dot_i8<Isa>,
          .dot_i8_x4 = dot_i8_x4<Isa>,
          .dot_i8_tile4x4 = dot_i8_tile4x4<Isa>,
          .dot_i8_x4_aligned = dot_i8_x4_aligned<Isa>};
}

}  // namespace
}  // namespace velmor
