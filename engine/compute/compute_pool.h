// A small fixed set of threads that splits index loops into contiguous parts.
//
// Built for many short jobs issued back to back by one thread: idle workers spin
// before they sleep, the publisher runs part 0 itself and spins on the workers' done
// slots. One thread publishes on a pool at a time; a parallel_for reached from inside
// a job runs inline. An exception thrown by any part is rethrown to the publisher
// after every part has finished.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor {

using PoolJob = void (*)(void *context, int32_t begin, int32_t end);

struct alignas(64) DoneSlot {
  std::atomic<uint64_t> generation{0};
  std::exception_ptr fault;  // written by the worker before its release store
};

struct ComputePool {
  int32_t thread_count = 1;
  std::vector<std::thread> workers;
  DoneSlot *done_slots = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  void *job_context = nullptr;
  PoolJob job = nullptr;
  int32_t item_count = 0;
  int32_t part_count = 1;
  std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};
  std::atomic<bool> stop{false};

  ComputePool() = default;
  ComputePool(const ComputePool &) = delete;
  ComputePool &operator=(const ComputePool &) = delete;
  ~ComputePool();
};

// Nesting depth of pool work on this thread; 0 outside any job.
extern thread_local int32_t pool_nesting_depth;

// Hardware threads this process may run on (its CPU affinity), at least 1.
int32_t hardware_thread_count();

// Threads of a model's pool: min(hardware threads, 4), counting the caller.
int32_t default_pool_thread_count();

// Builds the pool in place with max(count, 1) threads counting the caller. When the
// system refuses a thread, the pool keeps the workers it did start.
void start_compute_pool(ComputePool &pool, int32_t count);
void compute_pool_worker(ComputePool &pool, int32_t index);
// Stops and joins the workers; the pool may be started again afterwards.
void stop_compute_pool(ComputePool &pool);

// Runs job(context, begin, end) over contiguous parts tiling [0, n) and returns when
// all are done. A job must give the same result for any such split.
void parallel_for(ComputePool &pool, int32_t n, PoolJob job, void *context);

// True when parallel_for would call the job once with [0, n) on this thread.
inline bool parallel_for_runs_inline(const ComputePool &pool, int32_t n) {
  return n < 2 || pool.thread_count < 2 || pool_nesting_depth >= 1;
}

// The range-function form used throughout the engine: range_fn(begin, end). The
// inline case calls it directly; otherwise a trampoline reaches it through the pool.
template <class RangeFn>
void parallel_for(ComputePool &pool, int32_t n, RangeFn &&range_fn) {
  if (parallel_for_runs_inline(pool, n)) {
    range_fn(int32_t{0}, n);
    return;
  }
  using Fn = std::remove_reference_t<RangeFn>;
  parallel_for(
      pool, n,
      [](void *context, int32_t begin, int32_t end) { (*static_cast<Fn *>(context))(begin, end); },
      const_cast<void *>(static_cast<const void *>(&range_fn)));
}

// Part i of n items split into p parts: [i*n/p, (i+1)*n/p), products in 64 bits.
inline int32_t part_bound(int32_t i, int32_t n, int32_t p) {
  return static_cast<int32_t>(int64_t{i} * n / p);
}

// Processor hint inside spin loops.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace velmor
