// The machine's memory bandwidth, to set the products' weight bytes per second against:
// a read-only sum (what a product does with its weights) and the STREAM triad, over
// arrays far larger than the caches, split over the compute pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/compute/compute_pool.h"

namespace {

constexpr size_t kFloats = size_t{1} << 27;  // 512 MB per array

std::vector<float> &array(int which) {
  static std::vector<float> a(kFloats, 1.0f), b(kFloats, 2.0f), c(kFloats, 0.0f);
  return which == 0 ? a : which == 1 ? b : c;
}

// Args: threads.
void BM_StreamRead(benchmark::State &state) {
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, static_cast<int32_t>(state.range(0)));
  const float *a = array(0).data();
  const int32_t parts = 64;
  std::vector<float> partial(parts);
  for (auto _ : state) {
    velmor::parallel_for(pool, parts, [&](int32_t b, int32_t e) {
      for (int32_t p = b; p < e; ++p) {
        const size_t lo = kFloats / parts * p, hi = lo + kFloats / parts;
        float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (size_t i = lo; i < hi; i += 4) {
          s0 += a[i];
          s1 += a[i + 1];
          s2 += a[i + 2];
          s3 += a[i + 3];
        }
        partial[p] = s0 + s1 + s2 + s3;
      }
    });
    benchmark::DoNotOptimize(partial.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFloats * sizeof(float)));
  velmor::stop_compute_pool(pool);
}
BENCHMARK(BM_StreamRead)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StreamTriad(benchmark::State &state) {
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, static_cast<int32_t>(state.range(0)));
  float *a = array(2).data();
  const float *b = array(0).data(), *c = array(1).data();
  const int32_t parts = 64;
  for (auto _ : state) {
    velmor::parallel_for(pool, parts, [&](int32_t lo_p, int32_t hi_p) {
      const size_t lo = kFloats / parts * lo_p, hi = kFloats / parts * hi_p;
      for (size_t i = lo; i < hi; ++i) a[i] = b[i] + 3.0f * c[i];
    });
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(3 * kFloats * sizeof(float)));
  velmor::stop_compute_pool(pool);
}
BENCHMARK(BM_StreamTriad)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
