// Waiting, in a test, for what it checks rather than for a fixed time: a loaded machine
// may take far longer than an idle one, so the deadline is generous and only the
// failing case ever reaches it.
#pragma once

#include <chrono>
#include <thread>

namespace brenvik::testing {

// Polls `done` until it holds (true) or `limit` has passed (false, after one last look).
template <class Predicate>
bool wait_until(Predicate &&done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brenvik::testing
