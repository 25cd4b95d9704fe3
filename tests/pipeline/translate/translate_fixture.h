// The packs that make_test_packs.py built, and the interpreter they need.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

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

// Runs `body` on a thread of its own and waits up to 30 s for it to end. False when it
// did not: the thread is left behind, stuck, and ends with the test binary. The main
// thread's interpreter state lasts as long as the process, so a fault in how a thread
// comes by the interpreter lock shows only on another thread.
inline bool ends_in_time(std::function<void()> body) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([body = std::move(body), ended] {
    body();
    ended->set_value();
  }).detach();
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

}  // namespace brenvik::testing
