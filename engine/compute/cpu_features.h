// What the processor offers the fast kernels, decided once at start-up.
//
// cpu_feature_flag is true when the processor has a signed 8-bit dot product the fast
// kernels are written for: x86-64 with AVX2, FMA, F16C and BMI2. Only sets that have
// kernels are detected, so elsewhere the flag stays clear. cpu_isa names the best instruction set of that family, which the
// kernels' dispatch uses to choose among their per-set files.
#pragma once

namespace velmor {

enum class CpuIsa {
  portable,
  avx2,         // vpmaddubsw/vpmaddwd int8 products
  avx_vnni,     // vpdpbusd on 256-bit registers
  avx512_vnni,  // vpdpbusd on 512-bit registers
};

// The best instruction set the processor and the operating system support.
CpuIsa detect_cpu_isa();
// Whether the processor and the operating system support `isa`.
bool cpu_isa_supported(CpuIsa isa);

// Set at start-up from detect_cpu_isa(); kernels read it to pick their variant.
extern bool cpu_feature_flag;
// The instruction set the fast kernels use while cpu_feature_flag is set.
extern CpuIsa cpu_isa;

// The one choice behind every floating-point kernel family with a per-instruction-set
// build (convolution front, encoder rows, mixer, SiLU, attention): true when the fast
// path is on and the processor has the FMA/AVX2 set those builds need.
bool use_fma_kernels();

// Test switch: runs the portable (false) or fast (true) kernels. Returns false, and
// changes nothing, when the fast path is asked for on a processor without it.
bool set_cpu_feature_flag(bool enabled);
// Test switch: the fast kernels use `isa`; refused for a set the processor lacks.
bool set_cpu_isa(CpuIsa isa);

}  // namespace velmor
