/*
 * Checks processor detection against the flags the kernel lists in /proc/cpuinfo, and the switches
 * that force one instruction set or another. The outcome lives in the globals cpu_feature_flag and
 * cpu_isa, which the first test expects to find as detection left them. A test that changes them
 * therefore has to put them back.
 */
#include "engine/compute/cpu_features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velmor {
namespace {

// The processor's flags as the kernel reports them.
std::set<std::string> proc_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line only: x86 kernels write flags, ARM ones Features. The first
    // processor's line is taken to stand for the others.
    if (line.rfind("flags", 0) == 0 || line.rfind("Features", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::set<std::string> flags;
      for (std::string w; words >> w;) flags.insert(w);
      return flags;
    }
  }
  return {};
}

TEST(CpuFeatures, DetectionAgreesWithTheKernel) {
  const std::set<std::string> flags = proc_cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const CpuIsa isa = detect_cpu_isa();
#if defined(__x86_64__)
  const bool avx2 = flags.count("avx2") && flags.count("fma") && flags.count("f16c") && flags.count("bmi2");
  EXPECT_EQ(isa != CpuIsa::portable, avx2);
  if (isa == CpuIsa::avx512_vnni) {
    EXPECT_TRUE(flags.count("avx512_vnni"));
  }
  EXPECT_EQ(cpu_isa_supported(CpuIsa::avx_vnni), avx2 && flags.count("avx_vnni") == 1);
  if (avx2 && flags.count("avx512_vnni") && flags.count("avx512bw") && flags.count("avx512vl")) {
    EXPECT_EQ(isa, CpuIsa::avx512_vnni);
  }
#else
  EXPECT_EQ(isa, CpuIsa::portable);
#endif
  EXPECT_EQ(cpu_feature_flag, isa != CpuIsa::portable);
  EXPECT_EQ(cpu_isa, isa);
}

TEST(CpuFeatures, TestSwitches) {
  // Saved here and written back directly at the end, since other tests in the same process read
  // the same globals.
  const bool saved_flag = cpu_feature_flag;
  const CpuIsa saved_isa = cpu_isa;
  EXPECT_TRUE(set_cpu_feature_flag(false));
  EXPECT_FALSE(cpu_feature_flag);
  const bool has_fast = detect_cpu_isa() != CpuIsa::portable;
  EXPECT_EQ(set_cpu_feature_flag(true), has_fast);
  EXPECT_EQ(cpu_feature_flag, has_fast);
  EXPECT_FALSE(set_cpu_isa(CpuIsa::portable));
  for (CpuIsa isa : {CpuIsa::avx2, CpuIsa::avx_vnni, CpuIsa::avx512_vnni}) {
    EXPECT_EQ(set_cpu_isa(isa), cpu_isa_supported(isa));
    if (cpu_isa_supported(isa)) {
      EXPECT_EQ(cpu_isa, isa);
    }
  }
  cpu_feature_flag = saved_flag;
  cpu_isa = saved_isa;
}

}  // namespace
}  // namespace velmor
