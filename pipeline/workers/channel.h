// An unbounded multi-producer, single-consumer FIFO channel.
//
// Senders are copied freely; the receiver is one. `recv` blocks until a value arrives,
// or returns nothing once every sender is gone and the queue is empty (values already
// queued are still delivered). `send` never blocks and fails only when the receiver is
// gone; the value is then destroyed at once, which closes any reply channel it carries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brenvik {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender &o) : core_(o.core_) { attach(); }
  Sender(Sender &&o) noexcept : core_(std::move(o.core_)) {}
  Sender &operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (or this sender is empty); the value is dropped.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return core_ != nullptr; }

  // Ends this sender's share of the channel now rather than at destruction.
  void reset() {
    release();
    core_.reset();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver &&) noexcept = default;
  Receiver &operator=(Receiver &&o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;
  ~Receiver() { close(); }

  // The next value, or nothing when the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(lock);
  }

  // As recv, but gives up after `timeout`; `closed` tells a closed channel from a
  // time-out.
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout, bool *closed = nullptr) {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout,
                          [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (closed) *closed = core_->queue.empty() && core_->senders == 0;
    return pop(lock);
  }

  // A value if one is queued now.
  std::optional<T> try_recv(bool *closed = nullptr) {
    std::unique_lock lock(core_->mutex);
    if (closed) *closed = core_->queue.empty() && core_->senders == 0;
    return pop(lock);
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex> &) {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return v;
  }
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    // Queued values die outside the lock: their destructors may close reply channels.
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace brenvik
