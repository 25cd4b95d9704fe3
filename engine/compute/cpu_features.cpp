#include "engine/compute/cpu_features.h"

#include <cstdint>
#include <initializer_list>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velmor {

namespace {

// Bit i set: CpuIsa value i is usable (processor and operating-system support).
using IsaSet = unsigned;
constexpr IsaSet bit(CpuIsa isa) { return 1u << static_cast<unsigned>(isa); }

#if defined(__x86_64__)
uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t{edx} << 32) | eax;
}

IsaSet detect_x86() {
  const IsaSet none = bit(CpuIsa::portable);
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return none;
  const bool osxsave = ecx & bit_OSXSAVE;
  const bool fma = ecx & bit_FMA;
  const bool f16c = ecx & bit_F16C;
  if (!osxsave || !fma || !f16c) return none;
  const uint64_t xcr0 = read_xcr0();
  const bool ymm_state = (xcr0 & 0x6) == 0x6;    // SSE and AVX registers
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;  // plus opmask and upper ZMM
  if (!ymm_state || __get_cpuid_max(0, nullptr) < 7) return none;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  const bool avx2 = ebx & bit_AVX2;
  const bool bmi2 = ebx & bit_BMI2;
  const bool avx512 = (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ebx & bit_AVX512VL) &&
                      (ebx & bit_AVX512DQ) && (ecx & bit_AVX512VNNI);
  if (!avx2 || !bmi2) return none;
  IsaSet set = none | bit(CpuIsa::avx2);
  if (zmm_state && avx512) set |= bit(CpuIsa::avx512_vnni);
  // AVX-VNNI is a feature of its own: processors with the 512-bit form may lack it.
  unsigned eax1, ebx1, ecx1, edx1;
  __cpuid_count(7, 1, eax1, ebx1, ecx1, edx1);
  if (eax1 & (1u << 4)) set |= bit(CpuIsa::avx_vnni);
  return set;
}
#endif

IsaSet detect_isa_set() {
#if defined(__x86_64__)
  return detect_x86();
#else
  // Only x86-64 has fast kernels; elsewhere every product takes the portable path.
  return bit(CpuIsa::portable);
#endif
}

IsaSet supported_isas() {
  static const IsaSet set = detect_isa_set();
  return set;
}

}  // namespace

CpuIsa detect_cpu_isa() {
  // Best first.
  for (CpuIsa isa : {CpuIsa::avx512_vnni, CpuIsa::avx_vnni, CpuIsa::avx2})
    if (supported_isas() & bit(isa)) return isa;
  return CpuIsa::portable;
}

CpuIsa cpu_isa = detect_cpu_isa();
bool cpu_feature_flag = detect_cpu_isa() != CpuIsa::portable;

bool set_cpu_feature_flag(bool enabled) {
  if (enabled && detect_cpu_isa() == CpuIsa::portable) return false;
  cpu_feature_flag = enabled;
  return true;
}

bool set_cpu_isa(CpuIsa isa) {
  if (isa == CpuIsa::portable || !(supported_isas() & bit(isa))) return false;
  cpu_isa = isa;
  return true;
}

bool cpu_isa_supported(CpuIsa isa) { return (supported_isas() & bit(isa)) != 0; }

bool use_fma_kernels() {
#if defined(__x86_64__)
  return cpu_feature_flag && cpu_isa != CpuIsa::portable;
#else
  return false;
#endif
}

}  // namespace velmor
