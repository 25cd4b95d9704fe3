// What a main-window recording holds while it listens: the meeting's keep-awake and
// whatever its starter attached (the application's claim on the microphone).
//
// They are given back once, by the stop command or by the session when it ends by
// itself (the hold limit, a failed step, the microphone gone), whichever comes first:
// a recording that no longer listens must not keep the computer awake or the
// microphone from a dictation until someone presses stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/keep_awake/keep_awake.h"

namespace brenvik {

class RecordingHolds {
 public:
  RecordingHolds(std::unique_ptr<KeepAwake> keep_awake, std::function<void()> on_release)
      : keep_awake_(std::move(keep_awake)), on_release_(std::move(on_release)) {}

  // Lets the computer sleep again, then runs the starter's release; later calls do
  // nothing.
  void release() {
    std::unique_ptr<KeepAwake> awake;
    std::function<void()> on_release;
    {
      std::lock_guard lock(mutex_);
      awake = std::move(keep_awake_);
      on_release = std::move(on_release_);
      on_release_ = nullptr;
    }
    awake.reset();
    if (on_release) on_release();
  }
  // Called by the session as it ends: everything is given back before the recording
  // counts as ended, so whoever sees it ended finds the microphone free.
  void session_ended() {
    release();
    ended_.store(true, std::memory_order_release);
  }
  bool has_session_ended() const { return ended_.load(std::memory_order_acquire); }
  bool keeps_awake() const {
    std::lock_guard lock(mutex_);
    return keep_awake_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<KeepAwake> keep_awake_;
  std::function<void()> on_release_;
  std::atomic<bool> ended_{false};
};

using SharedRecordingHolds = std::shared_ptr<RecordingHolds>;

}  // namespace brenvik
