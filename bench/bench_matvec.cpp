// The quantised products on the portable and the fast kernels, on 1 and 4 threads.
//
// Every case reports weight_bytes/s (code and scale bytes of the matrix read per
// second) and int8_ops/s (two operations, multiply and add, per weight level times
// activation code, padding included). The fast path is the best instruction set the
// processor has (cpu_isa at start-up). BM_ReadBandwidth is the yardstick: how fast the
// same threads can merely read memory of the matrices' size and far beyond the caches.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/compute/matvec.h"
#include "engine/compute/matvec_multi.h"
#include "engine/compute/quantize.h"
#include "engine/format/speech_model.h"
#include "tests/support/quant_fixture.h"

namespace {

using velmor::EngineModel;
using velmor::testing::make_quant_model;
using velmor::testing::make_quant_tensor;
using velmor::testing::QuantTensor;
using velmor::testing::random_floats;

constexpr uint32_t kCols = 512;

// Selects the portable (0) or fast (1) kernels for one benchmark.
class PathScope {
 public:
  PathScope(benchmark::State &state, bool fast) : saved_(velmor::cpu_feature_flag) {
    if (!velmor::set_cpu_feature_flag(fast)) state.SkipWithError("no fast path on this CPU");
  }
  ~PathScope() { velmor::cpu_feature_flag = saved_; }

 private:
  bool saved_;
};

void report(benchmark::State &state, const velmor::TensorView &w, int64_t activation_rows) {
  const double groups = double(w.dims[0]) * ((w.dims[1] + 127) / 128);
  state.counters["weight_bytes/s"] =
      benchmark::Counter(double(w.byte_size), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1024);
  state.counters["int8_ops/s"] = benchmark::Counter(2.0 * groups * 128 * activation_rows,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// Args: width, rows, fast, threads.
void BM_Matvec(benchmark::State &state) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const uint32_t rows = static_cast<uint32_t>(state.range(1));
  PathScope path(state, state.range(2) != 0);
  auto model = make_quant_model(static_cast<int32_t>(state.range(3)));
  auto t = make_quant_tensor(rows, kCols, w, 1);
  const std::vector<float> x = random_floats(kCols, 2);
  std::vector<float> y(rows);
  const int32_t G = velmor::quantize_activation_row(compute_context(*model), x.data(), kCols, w);
  for (auto _ : state) {
    velmor::matvec_quantized(compute_context(*model), t->view, y.data(), G, 0);
    benchmark::DoNotOptimize(y.data());
  }
  report(state, t->view, 1);
}

void MatvecArgs(benchmark::internal::Benchmark *b) {
  b->ArgNames({"w", "rows", "fast", "threads"});
  for (int w : {1, 2, 3, 4, 5})
    for (int rows : {512, 1024, 2048, 4096})
      for (int fast : {0, 1})
        for (int threads : {1, 4}) b->Args({w, rows, fast, threads});
}
BENCHMARK(BM_Matvec)->Apply(MatvecArgs)->UseRealTime();

// Each fast instruction set on its own (laptops have AVX2 or AVX-VNNI, rarely
// AVX-512). Args: width, isa (1 AVX2, 2 AVX-VNNI, 3 AVX-512 VNNI), threads.
void BM_MatvecIsa(benchmark::State &state) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const auto isa = static_cast<velmor::CpuIsa>(state.range(1));
  const velmor::testing::KernelPath path{"isa", true, isa};
  if (!velmor::testing::isa_supported(isa)) {
    state.SkipWithError("instruction set not on this CPU");
    return;
  }
  velmor::testing::ScopedKernelPath scope(path);
  auto model = make_quant_model(static_cast<int32_t>(state.range(2)));
  auto t = make_quant_tensor(4096, kCols, w, 1);
  const std::vector<float> x = random_floats(kCols, 2);
  std::vector<float> y(4096);
  const int32_t G = velmor::quantize_activation_row(compute_context(*model), x.data(), kCols, w);
  for (auto _ : state) {
    velmor::matvec_quantized(compute_context(*model), t->view, y.data(), G, 0);
    benchmark::DoNotOptimize(y.data());
  }
  report(state, t->view, 1);
}
BENCHMARK(BM_MatvecIsa)
    ->ArgNames({"w", "isa", "threads"})
    ->ArgsProduct({{1, 2, 3, 4, 5}, {1, 2, 3}, {1, 4}})
    ->UseRealTime();

// The four decoder projections of one hypothesis: one multi product against four
// separate quantisations and products. Args: fast, threads.
struct Projections {
  std::unique_ptr<EngineModel> model;
  std::vector<std::unique_ptr<QuantTensor>> tensors;
  std::vector<const velmor::TensorView *> views;
  std::vector<std::vector<float>> outputs;
  std::vector<float *> out_ptrs;
  std::vector<float> x = random_floats(kCols, 3);
  int64_t bytes = 0;
  double groups = 0;

  explicit Projections(int32_t threads) : model(make_quant_model(threads)) {
    for (uint32_t rows : {512u, 128u, 128u, 512u}) {
      tensors.push_back(make_quant_tensor(rows, kCols, 4, rows));
      views.push_back(&tensors.back()->view);
      outputs.emplace_back(rows);
      out_ptrs.push_back(outputs.back().data());
      bytes += static_cast<int64_t>(tensors.back()->view.byte_size);
      groups += rows * (kCols / 128.0);
    }
  }
  void report(benchmark::State &state) const {
    state.counters["weight_bytes/s"] = benchmark::Counter(
        double(bytes), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
    state.counters["int8_ops/s"] =
        benchmark::Counter(2.0 * groups * 128, benchmark::Counter::kIsIterationInvariantRate);
  }
};

void BM_MatvecMulti(benchmark::State &state) {
  PathScope path(state, state.range(0) != 0);
  Projections p(static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    const int32_t G =
        velmor::quantize_activation_row(compute_context(*p.model), p.x.data(), kCols, 4);
    velmor::matvec_quantized_multi(compute_context(*p.model), p.views.data(), p.out_ptrs.data(), 4,
                                   G);
    benchmark::DoNotOptimize(p.out_ptrs.data());
  }
  p.report(state);
}
BENCHMARK(BM_MatvecMulti)
    ->ArgNames({"fast", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->UseRealTime();

void BM_FourSeparateMatvecs(benchmark::State &state) {
  PathScope path(state, state.range(0) != 0);
  Projections p(static_cast<int32_t>(state.range(1)));
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      const int32_t G =
          velmor::quantize_activation_row(compute_context(*p.model), p.x.data(), kCols, 4);
      velmor::matvec_quantized(compute_context(*p.model), *p.views[k], p.out_ptrs[k], G, 0);
    }
    benchmark::DoNotOptimize(p.out_ptrs.data());
  }
  p.report(state);
}
BENCHMARK(BM_FourSeparateMatvecs)
    ->ArgNames({"fast", "threads"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->UseRealTime();

// Batched products over K activation rows (750 encoder rows, or the 5 beams) of a
// 512 x 512 matrix. Args: width, K, fast, threads, tiles (matmul_q4_batched).
void BM_Batched(benchmark::State &state) {
  const int32_t w = static_cast<int32_t>(state.range(0));
  const int32_t K = static_cast<int32_t>(state.range(1));
  PathScope path(state, state.range(2) != 0);
  auto model = make_quant_model(static_cast<int32_t>(state.range(3)));
  const bool tiles = state.range(4) != 0;
  auto t = make_quant_tensor(512, kCols, w, 4);
  const std::vector<float> x = random_floats(size_t(K) * kCols, 5);
  std::vector<float> y(size_t(K) * 512);
  const int32_t G = velmor::quantize_activation_rows(compute_context(*model), x.data(), kCols, K);
  for (auto _ : state) {
    if (tiles)
      velmor::matmul_q4_batched(compute_context(*model), t->view, y.data(), K, G);
    else
      velmor::matmul_quantized_batched(compute_context(*model), t->view, y.data(), K, G);
    benchmark::DoNotOptimize(y.data());
  }
  report(state, t->view, K);
}

void BatchedArgs(benchmark::internal::Benchmark *b) {
  b->ArgNames({"w", "K", "fast", "threads", "tiles"});
  for (int K : {750, 5})
    for (int fast : {0, 1})
      for (int threads : {1, 4}) {
        b->Args({4, K, fast, threads, 1});
        for (int w : {2, 3, 4}) b->Args({w, K, fast, threads, 0});
      }
}
BENCHMARK(BM_Batched)->Apply(BatchedArgs)->UseRealTime()->Unit(benchmark::kMicrosecond);

// quantize_activation_rows at 750 rows of 512. Args: threads.
void BM_QuantizeActivationRows(benchmark::State &state) {
  auto model = make_quant_model(static_cast<int32_t>(state.range(0)));
  const std::vector<float> x = random_floats(750 * kCols, 6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velmor::quantize_activation_rows(compute_context(*model), x.data(), kCols, 750));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 750 * kCols * 4);
}
BENCHMARK(BM_QuantizeActivationRows)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime();

void BM_QuantizeActivationRow(benchmark::State &state) {
  auto model = make_quant_model(1);
  const std::vector<float> x = random_floats(kCols, 7);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velmor::quantize_activation_row(compute_context(*model), x.data(), kCols, 4));
  state.SetBytesProcessed(int64_t(state.iterations()) * kCols * 4);
}
BENCHMARK(BM_QuantizeActivationRow);

// Plain sequential reads of `bytes` per thread, summed so they cannot be skipped. Args:
// bytes per thread; run on 1 and 4 threads like the products.
void BM_ReadBandwidth(benchmark::State &state) {
  const size_t words = static_cast<size_t>(state.range(0)) / sizeof(uint64_t);
  std::vector<uint64_t> data(words);
  std::iota(data.begin(), data.end(), uint64_t{1});
  for (auto _ : state) {
    uint64_t sum0 = 0, sum1 = 0, sum2 = 0, sum3 = 0;
    for (size_t i = 0; i + 4 <= words; i += 4) {
      sum0 += data[i];
      sum1 += data[i + 1];
      sum2 += data[i + 2];
      sum3 += data[i + 3];
    }
    benchmark::DoNotOptimize(sum0 + sum1 + sum2 + sum3);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(words * sizeof(uint64_t)));
}
BENCHMARK(BM_ReadBandwidth)
    ->ArgName("bytes")
    ->Arg(int64_t{1} << 20)
    ->Arg(int64_t{256} << 20)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
