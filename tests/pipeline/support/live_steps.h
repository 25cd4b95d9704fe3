// Driving a live loop (a session's or a dictation's) step by step: a speech worker held
// by a gate job, and a capture that sends its chunks the way a worker that keeps up
// would see them.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "pipeline/workers/worker.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik::testing {

// Holds a worker with a job that waits until `open` (or the end of the test).
class WorkerGate {
 public:
  template <class State>
  explicit WorkerGate(const JobSender<State> &jobs) {
    jobs.send([opened = opened_](State &) { opened.wait(); });
  }
  ~WorkerGate() { open(); }
  WorkerGate(const WorkerGate &) = delete;
  WorkerGate &operator=(const WorkerGate &) = delete;
  void open() {
    if (!done_) promise_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  bool done_ = false;
};

// For a capture's hook before chunk i: waits until `steps_seen` counts every step that
// chunks 0..i-1 made due (a second or more since the last step), so no chunk is ever
// waiting when a step is cut. Gives up when `closed` is set or after 20 s.
inline std::function<void(size_t)> keeping_up(const std::vector<std::vector<float>> &chunks,
                                              uint32_t rate, std::function<size_t()> steps_seen,
                                              std::shared_ptr<Flag> closed) {
  std::vector<size_t> due(chunks.size() + 1, 0);
  size_t held = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    held += chunks[i].size();
    due[i + 1] = due[i];
    if (held >= rate) {
      ++due[i + 1];
      held = 0;
    }
  }
  return [due = std::move(due), steps_seen = std::move(steps_seen), closed](size_t index) {
    (void)wait_until([&] { return steps_seen() >= due[index] || closed->is_set(); });
  };
}

}  // namespace brenvik::testing
