/*
 * Hands one job at a time to long-lived threads by means of a generation counter. The publisher
 * fills in the plain job fields and then stores the next generation; a worker that sees the change
 * runs its part, if it has one, and writes that number into its done slot. Because the publisher
 * waits for every started worker's slot, the job fields are never rewritten while a worker may
 * still read them. Workers that spin too long sleep on the condition variable, and the sleeper
 * count spares the publisher the mutex when none do.
 */
#include "engine/compute/compute_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <system_error>

namespace velmor {

// Above 0, parallel_for calls the job directly on this thread; publishing from inside a part would
// overwrite the job fields still in use.
thread_local int32_t pool_nesting_depth = 0;

namespace {

constexpr int kSpinIterations = 65536;

// Restores the nesting depth on every way out of a part, an exception included.
struct NestingGuard {
  explicit NestingGuard(int32_t step) : step(step) { pool_nesting_depth += step; }
  ~NestingGuard() { pool_nesting_depth -= step; }
  int32_t step;
};

void run_part(ComputePool &pool, int32_t i) {
  NestingGuard nested(1);
  // Neighbouring parts share a bound, so no item is lost or run twice: 10 items in 4 parts split
  // at 0, 2, 5, 7 and 10.
  pool.job(pool.job_context, part_bound(i, pool.item_count, pool.part_count),
           part_bound(i + 1, pool.item_count, pool.part_count));
}

}  // namespace

int32_t hardware_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported > 0 ? static_cast<int32_t>(std::min(reported, 1024u)) : 1;
}

int32_t default_pool_thread_count() {
  const int32_t hw = hardware_thread_count();
  return hw < 2 ? 1 : std::min(hw, 4);
}

// Call it only on a new or stopped pool, since done_slots is overwritten without being freed.
void start_compute_pool(ComputePool &pool, int32_t count) {
  const int32_t threads = std::max(count, int32_t{1});
  // Allocated before the count is set, so that a failure leaves a pool that runs inline.
  pool.workers.reserve(static_cast<size_t>(threads - 1));
  pool.done_slots = new DoneSlot[static_cast<size_t>(threads)];
  pool.thread_count = threads;
  // Must match the 0 that each new worker starts from; a value left from an earlier run would look
  // like a new job.
  pool.generation.store(0);
  pool.sleepers.store(0);
  pool.stop.store(false);
  pool.part_count = 1;
  pool.item_count = 0;
  pool.job = nullptr;
  pool.job_context = nullptr;
  for (int32_t i = 1; i < pool.thread_count; ++i) {
    try {
      pool.workers.emplace_back([&pool, i] { compute_pool_worker(pool, i); });
      char name[16];
      // Linux limits thread names to 15 characters plus the terminator; the remainder keeps the
      // number to two digits.
      std::snprintf(name, sizeof name, "velmor-%d", static_cast<int>(i % 100));
      pthread_setname_np(pool.workers.back().native_handle(), name);
    } catch (const std::system_error &) {
      // The system refused another thread: run with the ones that exist. The
      // publisher only waits on done slots of workers that were started.
      pool.thread_count = i;
      break;
    }
  }
}

void compute_pool_worker(ComputePool &pool, int32_t index) {
  uint64_t last = 0;
  for (;;) {
    if (pool.generation.load(std::memory_order_acquire) == last) {
      bool woke = false;
      for (int spin = 1; spin <= kSpinIterations; ++spin) {
        if (pool.stop.load(std::memory_order_acquire)) return;
        if (spin == kSpinIterations) break;
        cpu_relax();
        if (pool.generation.load(std::memory_order_acquire) != last) {
          woke = true;
          break;
        }
      }
      if (!woke) {
        // The worker announces itself before rechecking the generation, while the publisher stores
        // the generation before reading sleepers. With both sides sequentially consistent, at
        // least one sees the other, so no wake-up is lost.
        pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
        {
          std::unique_lock lock(pool.mutex);
          while (pool.generation.load(std::memory_order_seq_cst) == last &&
                 !pool.stop.load(std::memory_order_acquire))
            pool.wake.wait(lock);
        }
        pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      }
    }
    if (pool.stop.load(std::memory_order_acquire)) return;
    last = pool.generation.load(std::memory_order_acquire);
    DoneSlot &slot = pool.done_slots[index];
    // With 2 items and 4 threads, workers 2 and 3 have no part, yet they still report below
    // because the publisher waits for them too.
    if (index < pool.part_count) {
      try {
        run_part(pool, index);
      } catch (...) {
        slot.fault = std::current_exception();
      }
    }
    slot.generation.store(last, std::memory_order_release);
  }
}

void stop_compute_pool(ComputePool &pool) {
  if (pool.done_slots == nullptr) return;
  pool.stop.store(true, std::memory_order_release);
  {
    // Changing the generation under the mutex keeps the change from falling between a sleeper's
    // check and its wait, where the notification would be missed.
    std::lock_guard lock(pool.mutex);
    pool.generation.fetch_add(1, std::memory_order_seq_cst);
  }
  pool.wake.notify_all();
  for (std::thread &worker : pool.workers) worker.join();
  std::vector<std::thread>().swap(pool.workers);
  delete[] pool.done_slots;
  pool.done_slots = nullptr;
  pool.thread_count = 1;
}

ComputePool::~ComputePool() { stop_compute_pool(*this); }

void parallel_for(ComputePool &pool, int32_t n, PoolJob job, void *context) {
  if (parallel_for_runs_inline(pool, n)) {
    job(context, 0, n);
    return;
  }
  NestingGuard publishing(1);
  pool.job_context = context;
  pool.job = job;
  pool.item_count = n;
  pool.part_count = std::min(n, pool.thread_count);
  const uint64_t g = pool.generation.load(std::memory_order_relaxed) + 1;
  pool.generation.store(g, std::memory_order_seq_cst);
  if (pool.sleepers.load(std::memory_order_seq_cst) >= 1) {
    // Taking the mutex orders the notification after any sleeper's last check.
    { std::lock_guard lock(pool.mutex); }
    pool.wake.notify_all();
  }

  std::exception_ptr fault;
  try {
    run_part(pool, 0);
  } catch (...) {
    fault = std::current_exception();
  }
  // Every part must finish before the job's context may go away, fault or not.
  for (int32_t i = 1; i < pool.thread_count; ++i) {
    while (pool.done_slots[i].generation.load(std::memory_order_acquire) != g) cpu_relax();
  }
  // Part 0's exception wins, then that of the lowest worker index; others are dropped. Clearing
  // each slot keeps an old fault out of the next loop.
  for (int32_t i = 1; i < pool.thread_count; ++i) {
    if (pool.done_slots[i].fault) {
      if (!fault) fault = pool.done_slots[i].fault;
      pool.done_slots[i].fault = nullptr;
    }
  }
  if (fault) std::rethrow_exception(fault);
}

}  // namespace velmor
