// Waiting, in a test, for what it checks rather than for a fixed time: a loaded machine
// may take far longer than an idle one, so the deadline is generous and only the
// failing case ever reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A fact that becomes true once and stays so, for a thread that waits for it with no
// deadline of its own: a scripted capture that stays open until its stop.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace brenvik::testing
