// Every engine test starts from the process state a fresh program has: the kernel
// choice the processor gives, and (from one suite to the next) no loaded model, no
// stream and no last error. A test that switches paths or loads a model and fails
// midway would otherwise hand its state to whatever runs next.
#include <gtest/gtest.h>

#include "engine/compute/cpu_features.h"
#include "engine/engine_state.h"

namespace velmor {
namespace {

class EngineStateReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo &) override {
    cpu_isa = detect_cpu_isa();
    cpu_feature_flag = cpu_isa != CpuIsa::portable;
  }
  void OnTestSuiteEnd(const ::testing::TestSuite &) override {
    delete speech_model;
    speech_model = nullptr;
    delete text_model;
    text_model = nullptr;
    reset_stream_state();
    last_error.clear();
  }
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EngineStateReset);
  return true;
}();

TEST(EngineStateReset, PathSwitchesDoNotOutliveATest) {
  ASSERT_TRUE(kInstalled);
  // Switched here on purpose; the next test sees the processor's own choice again.
  set_cpu_feature_flag(false);
}

TEST(EngineStateReset, ThePreviousTestsSwitchIsUndone) {
  EXPECT_EQ(cpu_feature_flag, detect_cpu_isa() != CpuIsa::portable);
  EXPECT_EQ(cpu_isa, detect_cpu_isa());
}

}  // namespace
}  // namespace velmor
