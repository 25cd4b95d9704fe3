#include "engine/compute/cpu_features.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace velmor {

namespace {

#if defined(__x86_64__)
uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t{edx} << 32) | eax;
}

CpuIsa detect_x86() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return CpuIsa::portable;
  const bool osxsave = ecx & bit_OSXSAVE;
  const bool fma = ecx & bit_FMA;
  const bool f16c = ecx & bit_F16C;
  if (!osxsave || !fma || !f16c) return CpuIsa::portable;
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;           // SSE and AVX registers
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;         // plus opmask and upper ZMM
  if (!ymm_state) return CpuIsa::portable;
  if (__get_cpuid_max(0, nullptr) < 7) return CpuIsa::portable;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool avx2 = ebx & bit_AVX2;
  const bool bmi2 = ebx & bit_BMI2;
  const bool avx512f = ebx & bit_AVX512F;
  const bool avx512bw = ebx & bit_AVX512BW;
  const bool avx512vl = ebx & bit_AVX512VL;
  const bool avx512dq = ebx & bit_AVX512DQ;
  const bool avx512vnni = ecx & bit_AVX512VNNI;
  if (!avx2 || !bmi2) return CpuIsa::portable;
  if (zmm_state && avx512f && avx512bw && avx512vl && avx512dq && avx512vnni)
    return CpuIsa::avx512_vnni;
  unsigned eax1, ebx1, ecx1, edx1;
  __cpuid_count(7, 1, eax1, ebx1, ecx1, edx1);
  if (eax1 & (1u << 4)) return CpuIsa::avx_vnni;
  return CpuIsa::avx2;
}
#endif

CpuIsa detected_isa() {
  static const CpuIsa isa = detect_cpu_isa();
  return isa;
}

int rank(CpuIsa isa) { return static_cast<int>(isa); }

}  // namespace

CpuIsa detect_cpu_isa() {
#if defined(__x86_64__)
  return detect_x86();
#elif defined(__aarch64__)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) ? CpuIsa::neon_dotprod : CpuIsa::portable;
#else
  return CpuIsa::portable;
#endif
}

CpuIsa cpu_isa = detected_isa();
bool cpu_feature_flag = detected_isa() != CpuIsa::portable;

bool set_cpu_feature_flag(bool enabled) {
  if (enabled && detected_isa() == CpuIsa::portable) return false;
  cpu_feature_flag = enabled;
  return true;
}

bool set_cpu_isa(CpuIsa isa) {
  if (isa == CpuIsa::portable || rank(isa) > rank(detected_isa())) return false;
#if defined(__x86_64__)
  if (isa == CpuIsa::neon_dotprod) return false;
#endif
  cpu_isa = isa;
  return true;
}

}  // namespace velmor
