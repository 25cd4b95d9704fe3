#include <gtest/gtest.h>

#include <chrono>

#include "engine/engine_state.h"
#include "engine/velmor.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {
using namespace velmor::testing;

TEST(SpeechLoad, Smoke) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<uint8_t> image = speech_checkpoint_image(SpeechCheckpointConfig{});
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(velmor_load(image.data(), image.size()), 0) << velmor_last_error();
  auto t2 = std::chrono::steady_clock::now();
  std::vector<uint8_t> big = speech_checkpoint_image(real_size_speech_config());
  auto t3 = std::chrono::steady_clock::now();
  EXPECT_EQ(velmor_load(big.data(), big.size()), 0) << velmor_last_error();
  auto t4 = std::chrono::steady_clock::now();
  printf("small %zu bytes build %.3f load %.3f; big %zu build %.3f load %.3f\n", image.size(),
         std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
         big.size(), std::chrono::duration<double>(t3 - t2).count(), std::chrono::duration<double>(t4 - t3).count());
}
}  // namespace
}  // namespace velmor
