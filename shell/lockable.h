// A value behind its own mutex: locked, read or replaced, unlocked again.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "core/lock_until.h"

namespace brenvik {

template <class T>
class Lockable {
 public:
  class Guard {
   public:
    Guard(std::mutex &m, T &v) : lock_(m), value_(&v) {}
    Guard(std::unique_lock<std::mutex> lock, T &v) : lock_(std::move(lock)), value_(&v) {}
    T &operator*() const { return *value_; }
    T *operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T *value_;
  };

  Lockable() = default;
  explicit Lockable(T value) : value_(std::move(value)) {}
  Lockable(const Lockable &) = delete;
  Lockable &operator=(const Lockable &) = delete;

  Guard lock() { return Guard(mutex_, value_); }
  // For a caller that must not wait for a holder that may never let go: nothing once
  // `deadline` has passed.
  std::optional<Guard> try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock_until(lock, deadline)) return std::nullopt;
    return Guard(std::move(lock), value_);
  }

  // A copy taken under the lock.
  T get() {
    std::lock_guard g(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard g(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace brenvik
