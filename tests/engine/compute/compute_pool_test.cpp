/*
 * Drives a compute pool through start, jobs and stop, and checks how parallel_for splits a range,
 * which threads run the parts and what the caller sees afterwards. A typical test starts a local
 * pool, passes parallel_for a callback that records its range, then reads the pool's counters. The
 * generation counter tells a job published to the workers from one run inline, and sleepers shows
 * when idle workers are asleep.
 */
#include "engine/compute/compute_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/compute/scratch.h"

namespace velmor {
namespace {

// Ordering by begin alone is enough because the parts of one job do not overlap.
struct Part {
  int32_t begin, end;
  std::thread::id thread;
  int32_t depth;
  bool operator<(const Part &o) const { return begin < o.begin; }
};

// Job callback that logs its calls. Parts arrive in finishing order and from several threads at
// once, hence the lock. The mutex makes the type non-copyable, so parallel_for has to work on the
// caller's own object.
struct Recorder {
  std::mutex mutex;
  std::vector<Part> parts;
  void operator()(int32_t b, int32_t e) {
    std::lock_guard lock(mutex);
    parts.push_back({b, e, std::this_thread::get_id(), pool_nesting_depth});
  }
  // Takes no lock, so call it only after parallel_for has returned.
  std::vector<Part> sorted() {
    std::sort(parts.begin(), parts.end());
    return parts;
  }
};

// Polls until count workers are asleep, giving up after 20 seconds so that a stuck pool fails
// instead of hanging. The fatal assertion leaves only this helper; the calling test carries on.
void wait_for_sleepers(ComputePool &pool, int32_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pool.sleepers.load() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pool.sleepers.load(), count);
}

// Boundary i falls at i * n / parts, rounded down, with parts = min(n, 4): for n = 10 the cuts are
// 0, 2, 5, 7, 10. An empty range still gives one call, with (0, 0).
TEST(ComputePool, PartBounds) {
  ComputePool pool;
  start_compute_pool(pool, 4);
  ASSERT_EQ(pool.thread_count, 4);
  struct {
    int32_t n;
    std::vector<std::pair<int32_t, int32_t>> parts;
  } cases[] = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {2, {{0, 1}, {1, 2}}},
      {3, {{0, 1}, {1, 2}, {2, 3}}},
      {10, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
  };
  for (const auto &c : cases) {
    Recorder rec;
    const uint64_t before = pool.generation.load();
    parallel_for(pool, c.n, rec);
    const std::vector<Part> parts = rec.sorted();
    ASSERT_EQ(parts.size(), c.parts.size()) << "n=" << c.n;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].begin, c.parts[i].first) << "n=" << c.n;
      EXPECT_EQ(parts[i].end, c.parts[i].second) << "n=" << c.n;
    }
    // Part 0 always runs on the caller; small jobs never wake the workers.
    EXPECT_EQ(parts[0].thread, std::this_thread::get_id());
    if (c.n < 2) {
      EXPECT_EQ(pool.generation.load(), before);
      EXPECT_EQ(parts[0].depth, 0);
    } else {
      EXPECT_EQ(pool.generation.load(), before + 1);
      EXPECT_EQ(parts[0].depth, 2);  // publishing + running part 0
      std::set<std::thread::id> threads;
      for (const Part &p : parts) threads.insert(p.thread);
      EXPECT_EQ(threads.size(), parts.size());
    }
  }
  EXPECT_EQ(pool_nesting_depth, 0);
  stop_compute_pool(pool);
}

// Two parts occupy the caller and one worker, yet the other two workers must also have marked the
// job's generation as done by the time parallel_for returns.
TEST(ComputePool, EveryWorkerReportsEvenWithoutAPart) {
  ComputePool pool;
  start_compute_pool(pool, 4);
  Recorder rec;
  parallel_for(pool, 2, rec);
  const uint64_t g = pool.generation.load();
  for (int32_t i = 1; i < 4; ++i) EXPECT_EQ(pool.done_slots[i].generation.load(), g) << i;
  EXPECT_EQ(pool.part_count, 2);
  stop_compute_pool(pool);
}

TEST(ComputePool, SingleThreadPoolRunsInline) {
  ComputePool pool;
  start_compute_pool(pool, 0);  // raised to 1
  EXPECT_EQ(pool.thread_count, 1);
  // thread_count includes the caller, so a pool of one has no worker threads.
  EXPECT_TRUE(pool.workers.empty());
  Recorder rec;
  parallel_for(pool, 100, rec);
  ASSERT_EQ(rec.parts.size(), 1u);
  EXPECT_EQ(rec.parts[0].begin, 0);
  EXPECT_EQ(rec.parts[0].end, 100);
  EXPECT_EQ(pool.generation.load(), 0u);
  stop_compute_pool(pool);
}

TEST(ComputePool, NestedCallsRunInlineOnTheirThread) {
  ComputePool pool;
  start_compute_pool(pool, 4);
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::thread::id>> inner_threads;
  std::vector<int32_t> inner_sizes;
  const uint64_t before = pool.generation.load();
  // Four outer parts each start an inner job of 50. Run inline, an inner job is a single part of
  // 50 on the thread that started it, which gives four entries in all.
  parallel_for(pool, 4, [&](int32_t, int32_t) {
    Recorder inner;
    parallel_for(pool, 50, inner);
    std::lock_guard lock(mutex);
    for (const Part &p : inner.parts) {
      inner_threads.emplace_back(p.thread, std::this_thread::get_id());
      inner_sizes.push_back(p.end - p.begin);
    }
  });
  EXPECT_EQ(pool.generation.load(), before + 1);  // only the outer job published
  ASSERT_EQ(inner_threads.size(), 4u);
  for (auto [ran_on, outer] : inner_threads) EXPECT_EQ(ran_on, outer);
  for (int32_t size : inner_sizes) EXPECT_EQ(size, 50);
  stop_compute_pool(pool);
}

TEST(ComputePool, WorkersWakeAfterALongSleep) {
  ComputePool pool;
  start_compute_pool(pool, 4);
  wait_for_sleepers(pool, 3);
  std::vector<int32_t> out(1000, 0);
  parallel_for(pool, 1000, [&](int32_t b, int32_t e) {
    for (int32_t i = b; i < e; ++i) out[i] = i * 3;
  });
  for (int32_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], i * 3);
  // Many short jobs back to back, with sleeps between some of them.
  int64_t total = 0;
  for (int round = 0; round < 200; ++round) {
    if (round % 50 == 0) wait_for_sleepers(pool, 3);
    // Four items on four threads put one index in each part, so each element of sums has a single
    // writer.
    std::vector<int64_t> sums(4, 0);
    parallel_for(pool, 4, [&](int32_t b, int32_t e) {
      for (int32_t i = b; i < e; ++i) sums[i] += i + round;
    });
    for (int64_t s : sums) total += s;
  }
  int64_t expected = 0;
  // Per round the indices add 0 + 1 + 2 + 3 = 6 and round is added four times; over 200 rounds
  // that is 1200 + 4 * 19900 = 80800.
  for (int round = 0; round < 200; ++round) expected += 6 + 4 * round;
  EXPECT_EQ(total, expected);
  stop_compute_pool(pool);
}

TEST(ComputePool, StopInEveryWorkerState) {
  {  // spinning: stop right after start
    ComputePool pool;
    start_compute_pool(pool, 4);
    stop_compute_pool(pool);
    EXPECT_TRUE(pool.workers.empty());
  }
  {  // between jobs
    ComputePool pool;
    start_compute_pool(pool, 4);
    Recorder rec;
    parallel_for(pool, 8, rec);
    stop_compute_pool(pool);
  }
  {  // sleeping
    ComputePool pool;
    start_compute_pool(pool, 4);
    wait_for_sleepers(pool, 3);
    stop_compute_pool(pool);
    // A sleeping worker has to be woken before it can end, and none may still be counted
    // afterwards.
    EXPECT_EQ(pool.sleepers.load(), 0);
  }
  {  // the destructor stops a running pool, and a stopped pool can start again
    ComputePool pool;
    start_compute_pool(pool, 3);
    stop_compute_pool(pool);
    start_compute_pool(pool, 2);
    Recorder rec;
    parallel_for(pool, 2, rec);
    EXPECT_EQ(rec.parts.size(), 2u);
  }
}

TEST(ComputePool, FaultsReachTheCallerAfterEveryPartFinished) {
  ComputePool pool;
  start_compute_pool(pool, 4);
  // Part 0 throws on the caller's own thread, parts 1 and 3 on workers; either way the exception
  // must surface from parallel_for.
  for (int32_t thrower : {0, 1, 3}) {
    std::vector<std::atomic<int>> finished(4);
    auto job = [&](int32_t b, int32_t) {
      if (b == thrower) throw std::runtime_error("part " + std::to_string(b));
      // The delay keeps the other parts running while one throws. If parallel_for returned at
      // once, finished would still read 0 below, and those parts would go on using job and
      // finished after their scope ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished[b].store(1);
    };
    try {
      parallel_for(pool, 4, job);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), "part " + std::to_string(thrower));
    }
    for (int32_t i = 0; i < 4; ++i)
      if (i != thrower) {
        EXPECT_EQ(finished[i].load(), 1) << "part " << i << " still running";
      }
    EXPECT_EQ(pool_nesting_depth, 0);
  }
  // The pool stays usable, and an earlier fault is not reported again.
  Recorder rec;
  EXPECT_NO_THROW(parallel_for(pool, 4, rec));
  EXPECT_EQ(rec.parts.size(), 4u);
  stop_compute_pool(pool);
}

TEST(ComputePool, DefaultSizeRule) {
  const int32_t n = default_pool_thread_count();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 4);
  // A count of 0 or 1 gives 1, 3 gives 3 and 16 gives 4.
  EXPECT_EQ(n, hardware_thread_count() < 2 ? 1 : std::min(hardware_thread_count(), 4));
}

// A program limited to some processors (taskset, a container's CPU set) runs a pool of
// that many threads, not one per processor of the machine. The limit is set on a thread
// of the test's own, which reads it as a whole process limited so would.
TEST(ComputePool, SizeCountsOnlyTheProcessorsThisProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> processors;
  // Collect the actual processor numbers, since an allowed set need not begin at 0.
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &allowed)) processors.push_back(i);
  for (const size_t limit : {size_t{2}, size_t{1}}) {
    if (processors.size() < limit) continue;  // a one-processor machine has no case of two
    int32_t counted = 0, pool_size = 0;
    bool limited = false;
    // The mask applies to the calling thread and is inherited by threads it creates, so the pool's
    // workers are limited too while the main test thread keeps its own mask. Results leave through
    // captured variables, read only after join.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < limit; ++i) CPU_SET(processors[i], &set);
      limited = sched_setaffinity(0, sizeof set, &set) == 0;
      counted = hardware_thread_count();
      // As a model starts its pool.
      ComputePool pool;
      start_compute_pool(pool, default_pool_thread_count());
      pool_size = pool.thread_count;
    }).join();
    ASSERT_TRUE(limited) << limit;
    EXPECT_EQ(counted, int32_t(limit));
    EXPECT_EQ(pool_size, int32_t(limit));
  }
}

TEST(ComputePoolScratch, CapacityOnlyGrowsAndNewThreadsStartEmpty) {
  std::span<float> big = scratch(tls_norm_row, 4096);
  EXPECT_EQ(big.size(), 4096u);
  big[100] = 7.0f;
  std::span<float> small = scratch(tls_norm_row, 16);
  EXPECT_EQ(small.size(), 16u);
  EXPECT_EQ(tls_norm_row.size(), 16u);
  EXPECT_GE(tls_norm_row.capacity(), 4096u);
  // Growing again zero-fills what was cut off.
  std::span<float> again = scratch(tls_norm_row, 4096);
  EXPECT_EQ(again[100], 0.0f);
  // Starts at 1 so that the expected 0 must come from the new thread's own row.
  size_t other_capacity = 1;
  std::thread([&] { other_capacity = tls_norm_row.capacity(); }).join();
  EXPECT_EQ(other_capacity, 0u);
}

}  // namespace
}  // namespace velmor
