// One-shot reply channels: a job that has an answer carries the sending end, the
// requester waits on the receiving end.
//
// A reply sender destroyed without an answer (the job never ran, or it ended
// abnormally) makes the wait yield "internal error: the job crashed". An answer whose
// requester has gone is dropped without further effect.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"

namespace brenvik {

inline constexpr const char *kJobCrashed = "internal error: the job crashed";

namespace detail {

template <class T>
struct ReplyCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
};

}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}
  ReplySender(ReplySender &&) noexcept = default;
  ReplySender &operator=(ReplySender &&o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  ~ReplySender() { close(); }

  // Sends the answer once; later calls do nothing.
  void send(T value) {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->value.emplace(std::move(value));
      core_->closed = true;
    }
    core_->ready.notify_all();
    core_.reset();
  }

 private:
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    core_->ready.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyCore<T>> core) : core_(std::move(core)) {}

  // Blocks without a time limit; an unanswered close is "internal error: the job crashed".
  Result<T> wait() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return core_->closed; });
    if (!core_->value) return fail(kJobCrashed);
    return std::move(*core_->value);
  }

 private:
  std::shared_ptr<detail::ReplyCore<T>> core_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> job_reply() {
  auto core = std::make_shared<detail::ReplyCore<T>>();
  return {ReplySender<T>(core), ReplyReceiver<T>(core)};
}

// The answer of a job whose answer is itself a result: a crashed job and a failed one
// look alike to the requester.
template <class T>
Result<T> wait_result(ReplyReceiver<Result<T>> &receiver) {
  auto answer = receiver.wait();
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

}  // namespace brenvik
