// AVX2 kernels: vpmaddubsw + vpmaddwd with the sign trick for the level products, and
// sign-extended 16-bit products for the plain int8 kernels.
#include "engine/compute/matvec_simd_impl.h"

namespace velmor {
namespace {

struct Avx2 {
  static constexpr bool kBiased = false;
  static __m256i signed_step(__m256i acc, __m256i levels, __m256i act) {
    const __m256i pairs =
        _mm256_maddubs_epi16(_mm256_abs_epi8(levels), _mm256_sign_epi8(act, levels));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
  static __m256i level_step(__m256i acc, __m256i levels, __m256i act) {
    return signed_step(acc, levels, act);
  }
  // u unsigned (at most 127 here), s signed: the pair sums cannot saturate.
  static __m256i unsigned_step(__m256i acc, __m256i u, __m256i s) {
    return _mm256_add_epi32(acc,
                            _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)));
  }
  // No bias: both operands are widened to 16 bits, where every product and pair sum is
  // exact.
  static __m256i exact_bias(__m256i v) { return v; }
  static __m256i exact_mac(__m256i acc, __m256i u, __m256i s) {
    const __m256i u0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(u));
    const __m256i u1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(u, 1));
    const __m256i s0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(s));
    const __m256i s1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(s, 1));
    return _mm256_add_epi32(acc,
                            _mm256_add_epi32(_mm256_madd_epi16(u0, s0), _mm256_madd_epi16(u1, s1)));
  }
  static __m256i exact_corr(__m256i corr, __m256i) { return corr; }
  static int32_t exact_finish(__m256i acc, __m256i) { return hsum(acc); }
};

constexpr QuantKernels kAvx2 = make_kernels<Avx2>(CpuIsa::avx2);

}  // namespace

const QuantKernels &avx2_kernels() { return kAvx2; }

}  // namespace velmor
