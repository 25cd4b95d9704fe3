// Round trip of the compute pool: publish a tiny job, run part 0, wait for the workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "engine/compute/compute_pool.h"

namespace {

// Args: threads, items.
void BM_ParallelForTinyJob(benchmark::State &state) {
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, static_cast<int32_t>(state.range(0)));
  const int32_t n = static_cast<int32_t>(state.range(1));
  std::atomic<int64_t> sink{0};
  for (auto _ : state) {
    velmor::parallel_for(
        pool, n, [&](int32_t b, int32_t e) { sink.fetch_add(e - b, std::memory_order_relaxed); });
  }
  benchmark::DoNotOptimize(sink.load());
  velmor::stop_compute_pool(pool);
}
BENCHMARK(BM_ParallelForTinyJob)
    ->ArgNames({"threads", "items"})
    ->ArgsProduct({{1, 2, 4}, {4, 128}})
    ->UseRealTime();

}  // namespace
