// AVX-512 VNNI kernels: the EVEX vpdpbusd on 256-bit registers (AVX512VL), with the
// sign trick for the level products and the bias correction of the AVX-VNNI set for
// the plain int8 kernels.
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

constexpr QuantKernels kAvx512Vnni = make_kernels<Avx512Vnni>(CpuIsa::avx512_vnni);

}  // namespace

const QuantKernels &avx512vnni_kernels() { return kAvx512Vnni; }

}  // namespace velmor
