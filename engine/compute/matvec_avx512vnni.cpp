// AVX-512 VNNI kernels: the 256-bit kernels with the EVEX vpdpbusd (AVX512VL), and
// 512-bit forms of the 4-bit products, where the 64 code bytes of a group's step fill
// one register: their low nibbles meet the 64 first-half activations, their high
// nibbles the 64 second-half ones.
#include "engine/compute/matvec_simd_impl.h"

namespace velmor {
namespace {

struct Avx512Vnni {
  static constexpr bool kBiased = true;
  static __m256i signed_step(__m256i acc, __m256i levels, __m256i act) {
    return _mm256_dpbusd_epi32(acc, _mm256_abs_epi8(levels), _mm256_sign_epi8(act, levels));
  }
  // Table levels arrive biased to unsigned: one instruction per 32 products.
  static __m256i level_step(__m256i acc, __m256i levels, __m256i act) {
    return _mm256_dpbusd_epi32(acc, levels, act);
  }
  static __m256i exact_bias(__m256i v) { return _mm256_xor_si256(v, _mm256_set1_epi8(-128)); }
  static __m256i exact_mac(__m256i acc, __m256i u, __m256i s) {
    return _mm256_dpbusd_epi32(acc, u, s);
  }
  static __m256i exact_corr(__m256i corr, __m256i s) {
    return _mm256_dpbusd_epi32(corr, _mm256_set1_epi8(1), s);
  }
  static int32_t exact_finish(__m256i acc, __m256i corr) {
    return static_cast<int32_t>(static_cast<uint32_t>(hsum(acc)) -
                                128u * static_cast<uint32_t>(hsum(corr)));
  }
};

inline __m512i load64(const void *p) { return _mm512_loadu_si512(p); }

// Biased 4-bit levels of 64 code bytes, low nibbles then high nibbles.
inline void q4_levels512(__m512i tbl, const uint8_t *c, __m512i &lo, __m512i &hi) {
  const __m512i mask = _mm512_set1_epi8(0x0F);
  const __m512i bytes = load64(c);
  lo = _mm512_shuffle_epi8(tbl, _mm512_and_si512(bytes, mask));
  hi = _mm512_shuffle_epi8(tbl, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), mask));
}

inline __m512i q4_table512(const int8_t *table) {
  return _mm512_xor_si512(_mm512_maskz_broadcast_i32x4(0xFFFF, load16(table)),
                          _mm512_set1_epi8(-128));
}

// The masked forms keep GCC's headers from reading an undefined register.
inline __m256i fold(__m512i v) {
  return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0),
                          _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
}

// 128 x the sum of a group's activation codes: what the biased levels add.
inline int32_t level_bias512(const int8_t *a, int32_t B, const int32_t *act_sums, int32_t g) {
  if (act_sums != nullptr) return static_cast<int32_t>(128u * static_cast<uint32_t>(act_sums[g]));
  __m512i s = _mm512_setzero_si512();
  for (int32_t i = 0; i < B; i += 64)
    s = _mm512_dpbusd_epi32(s, _mm512_set1_epi8(1), load64(a + i));
  return static_cast<int32_t>(128u * static_cast<uint32_t>(hsum(fold(s))));
}

void q4_row512(const uint8_t *codes, const int8_t *act, const int32_t *act_sums,
               const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  const __m512i tbl = q4_table512(table);
  const int32_t half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * half;
    const int8_t *a = act + int64_t{g} * B;
    __m512i acc = _mm512_setzero_si512();
    for (int32_t i = 0; i < half; i += 64) {
      __m512i lo, hi;
      q4_levels512(tbl, c + i, lo, hi);
      acc = _mm512_dpbusd_epi32(acc, lo, load64(a + i));
      acc = _mm512_dpbusd_epi32(acc, hi, load64(a + half + i));
    }
    sums[g] = unbias(hsum(fold(acc)), level_bias512(a, B, act_sums, g));
  }
}

inline __m512i q4_accumulate512(__m512i acc, __m512i tbl, const uint8_t *c, __m512i alo,
                                __m512i ahi) {
  __m512i lo, hi;
  q4_levels512(tbl, c, lo, hi);
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(acc, lo, alo), hi, ahi);
}

void q4_x4_512(const uint8_t *codes, int64_t row_bytes, const int8_t *act, const int32_t *act_sums,
               const int8_t *table, int32_t G, int32_t B, int32_t *sums) {
  const __m512i tbl = q4_table512(table);
  const int32_t half = B / 2;
  for (int32_t g = 0; g < G; ++g) {
    const uint8_t *c = codes + int64_t{g} * half;
    const int8_t *a = act + int64_t{g} * B;
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (int32_t i = 0; i < half; i += 64) {
      const __m512i alo = load64(a + i), ahi = load64(a + half + i);
      acc0 = q4_accumulate512(acc0, tbl, c + i, alo, ahi);
      acc1 = q4_accumulate512(acc1, tbl, c + row_bytes + i, alo, ahi);
      acc2 = q4_accumulate512(acc2, tbl, c + 2 * row_bytes + i, alo, ahi);
      acc3 = q4_accumulate512(acc3, tbl, c + 3 * row_bytes + i, alo, ahi);
    }
    store4(sums, g,
           unbias4(hsum4(fold(acc0), fold(acc1), fold(acc2), fold(acc3)),
                   level_bias512(a, B, act_sums, g)));
  }
}

constexpr QuantKernels with_512_bit_q4(QuantKernels k) {
  k.q4_row = q4_row512;
  k.q4_x4 = q4_x4_512;
  return k;
}

constexpr QuantKernels kAvx512Vnni = with_512_bit_q4(make_kernels<Avx512Vnni>(CpuIsa::avx512_vnni));

}  // namespace

const QuantKernels &avx512vnni_kernels() { return kAvx512Vnni; }

}  // namespace velmor
