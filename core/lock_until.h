// Taking a lock with a deadline, for a caller that must not wait for a holder that may
// never let go (the quit, which ends the process after a few seconds whatever happens).
//
// It polls `try_lock` instead of a timed wait: the standard library's timed lock on the
// steady clock goes through pthread_mutex_clocklock, which the race detector of our
// compiler does not intercept, so it would report every unlock of such a lock as an
// unlock of a mutex nobody held. A millisecond's delay is nothing at a quit.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace brenvik {

// Locks `lock` (which holds its mutex unlocked) unless `deadline` passes first.
template <class Mutex>
bool lock_until(std::unique_lock<Mutex> &lock, std::chrono::steady_clock::time_point deadline) {
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brenvik
