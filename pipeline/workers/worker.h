// Worker threads: one thread owns a state record and runs the jobs sent to it, one at
// a time, in arrival order.
//
// A job is a one-shot closure given the worker's state. A job that ends abnormally
// (any exception) is caught at the job boundary: "worker job panicked; continuing" goes
// to standard error, the job's captures (its reply sender among them) are released, and
// the next job runs against the state as the failed job left it. The loop ends when
// every sender of its channel is gone and the queue is drained.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "pipeline/workers/channel.h"

namespace brenvik {

template <class State>
using WorkerJob = std::move_only_function<void(State &)>;

template <class State>
using JobSender = Sender<WorkerJob<State>>;

template <class State>
using JobReceiver = Receiver<WorkerJob<State>>;

void report_job_fault() noexcept;

// Gives the calling thread its name (at most 15 bytes are kept).
void name_this_thread(const std::string &name) noexcept;

template <class State>
void run_worker_loop(JobReceiver<State> &jobs, State &state) {
  while (auto job = jobs.recv()) {
    // The job lives inside the try block, so a fault destroys its captures (and closes
    // its reply) before the handler runs.
    try {
      WorkerJob<State> run = std::move(*job);
      job.reset();
      run(state);
    } catch (...) {
      report_job_fault();
    }
  }
}

// Starts a detached named thread that runs `body`; false when no thread could start.
bool spawn_named_thread(std::string name, std::move_only_function<void()> body);

}  // namespace brenvik
