// The packs that make_test_packs.py built, and the interpreter they need.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "platform/python/python_runtime.h"

namespace brenvik::testing {

inline const std::filesystem::path BUILT_PACKS = TEST_PACKS_DIR;

inline void require_python() {
  auto started = start_python_runtime();
  ASSERT_TRUE(started.has_value()) << started.error().chain();
}

// A packs folder holding copies of the named built packs, to damage at will.
inline void copy_packs(const std::filesystem::path &to, std::initializer_list<std::string> keys) {
  std::filesystem::create_directories(to);
  for (const auto &key : keys)
    std::filesystem::copy(BUILT_PACKS / key, to / key, std::filesystem::copy_options::recursive);
}

}  // namespace brenvik::testing
