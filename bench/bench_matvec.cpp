// The quantised products on the portable and the fast kernels, on 1 and 4 threads.
//
// Every case reports weight_bytes/s (code and scale bytes of the matrix read per
// second) and int8_ops/s (two operations, multiply and add, per weight level times
// activation code, padding included). The fast path is the best instruction set the
// processor has (cpu_isa at start-up). BM_ReadBandwidth is the yardstick: how fast the
// same threads can merely read memory of the matrices' size and far beyond the caches.
//
// The product cases also carry their own yardsticks, measured in the same run on the
// same pool: read_ratio is the case's weight bytes/s over a streaming read of the very
// same bytes (the widest vector loads the processor has, unrolled, one slice per
// thread), and peak_ratio its int8_ops/s over a multiply-add loop of the widest int8
// instruction set the processor has (AVX-512 VNNI, AVX-512BW, AVX-VNNI or AVX2), on as
// many threads. A scalar reference would understate the limit several times over.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "engine/compute/compute_pool.h"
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

// ---- Reference loops ----

// Sums every byte of [p, p + n) with 64-byte loads, four in flight; n a multiple of 256
// is read whole, the tail bytes one by one.
__attribute__((target("avx512f,avx512bw"))) uint64_t stream_read_avx512(const uint8_t *p,
                                                                        size_t n) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 256 <= n; i += 256) {
    a0 = _mm512_add_epi64(a0, _mm512_loadu_si512(p + i));
    a1 = _mm512_add_epi64(a1, _mm512_loadu_si512(p + i + 64));
    a2 = _mm512_add_epi64(a2, _mm512_loadu_si512(p + i + 128));
    a3 = _mm512_add_epi64(a3, _mm512_loadu_si512(p + i + 192));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a0, a1), _mm512_add_epi64(a2, a3)));
  uint64_t s = 0;
  for (uint64_t lane : lanes) s += lane;
  for (; i < n; ++i) s += p[i];
  return s;
}

__attribute__((target("avx2"))) uint64_t stream_read_avx2(const uint8_t *p, size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 64)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 96)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3)));
  uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) s += p[i];
  return s;
}

// One vpmaddubsw + vpmaddwd + vpaddd per step (the engine's own int8 step: a vector of
// products summed into 32-bit lanes), eight independent chains.
__attribute__((target("avx512f,avx512bw"))) int64_t int8_peak_avx512bw(int64_t steps) {
  const __m512i ones = _mm512_set1_epi16(1);
  // Eight distinct operand pairs, kept opaque to the optimiser, so no product is shared
  // between chains or hoisted out of the loop.
  __m512i u0 = _mm512_set1_epi8(3), u1 = _mm512_set1_epi8(5), u2 = _mm512_set1_epi8(7),
          u3 = _mm512_set1_epi8(9), s0 = _mm512_set1_epi8(-2), s1 = _mm512_set1_epi8(4);
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0;
  for (int64_t i = 0; i < steps; i += 8) {
    asm volatile("" : "+v"(u0), "+v"(u1), "+v"(u2), "+v"(u3), "+v"(s0), "+v"(s1));
    a0 = _mm512_add_epi32(a0, _mm512_madd_epi16(_mm512_maddubs_epi16(u0, s0), ones));
    a1 = _mm512_add_epi32(a1, _mm512_madd_epi16(_mm512_maddubs_epi16(u1, s0), ones));
    a2 = _mm512_add_epi32(a2, _mm512_madd_epi16(_mm512_maddubs_epi16(u2, s0), ones));
    a3 = _mm512_add_epi32(a3, _mm512_madd_epi16(_mm512_maddubs_epi16(u3, s0), ones));
    a4 = _mm512_add_epi32(a4, _mm512_madd_epi16(_mm512_maddubs_epi16(u0, s1), ones));
    a5 = _mm512_add_epi32(a5, _mm512_madd_epi16(_mm512_maddubs_epi16(u1, s1), ones));
    a6 = _mm512_add_epi32(a6, _mm512_madd_epi16(_mm512_maddubs_epi16(u2, s1), ones));
    a7 = _mm512_add_epi32(a7, _mm512_madd_epi16(_mm512_maddubs_epi16(u3, s1), ones));
  }
  const __m512i t =
      _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)),
                       _mm512_add_epi32(_mm512_add_epi32(a4, a5), _mm512_add_epi32(a6, a7)));
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, t);
  benchmark::DoNotOptimize(lanes[0] + lanes[15]);
  return steps;
}

__attribute__((target("avx2"))) int64_t int8_peak_avx2(int64_t steps) {
  const __m256i ones = _mm256_set1_epi16(1);
  // Eight distinct operand pairs, kept opaque to the optimiser, so no product is shared
  // between chains or hoisted out of the loop.
  __m256i u0 = _mm256_set1_epi8(3), u1 = _mm256_set1_epi8(5), u2 = _mm256_set1_epi8(7),
          u3 = _mm256_set1_epi8(9), s0 = _mm256_set1_epi8(-2), s1 = _mm256_set1_epi8(4);
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0;
  for (int64_t i = 0; i < steps; i += 8) {
    asm volatile("" : "+x"(u0), "+x"(u1), "+x"(u2), "+x"(u3), "+x"(s0), "+x"(s1));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_maddubs_epi16(u0, s0), ones));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_maddubs_epi16(u1, s0), ones));
    a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_maddubs_epi16(u2, s0), ones));
    a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_maddubs_epi16(u3, s0), ones));
    a4 = _mm256_add_epi32(a4, _mm256_madd_epi16(_mm256_maddubs_epi16(u0, s1), ones));
    a5 = _mm256_add_epi32(a5, _mm256_madd_epi16(_mm256_maddubs_epi16(u1, s1), ones));
    a6 = _mm256_add_epi32(a6, _mm256_madd_epi16(_mm256_maddubs_epi16(u2, s1), ones));
    a7 = _mm256_add_epi32(a7, _mm256_madd_epi16(_mm256_maddubs_epi16(u3, s1), ones));
  }
  const __m256i t =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)),
                       _mm256_add_epi32(_mm256_add_epi32(a4, a5), _mm256_add_epi32(a6, a7)));
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), t);
  benchmark::DoNotOptimize(lanes[0] + lanes[7]);
  return steps;
}

// One vpdpbusd per step (products summed straight into 32-bit lanes), eight chains.
// Only reached where the processor reports the instruction set.
__attribute__((target("avx2,avxvnni"))) int64_t int8_peak_avxvnni(int64_t steps) {
  __m256i u0 = _mm256_set1_epi8(3), u1 = _mm256_set1_epi8(5), u2 = _mm256_set1_epi8(7),
          u3 = _mm256_set1_epi8(9), s0 = _mm256_set1_epi8(-2), s1 = _mm256_set1_epi8(4);
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0;
  for (int64_t i = 0; i < steps; i += 8) {
    asm volatile("" : "+x"(u0), "+x"(u1), "+x"(u2), "+x"(u3), "+x"(s0), "+x"(s1));
    a0 = _mm256_dpbusd_avx_epi32(a0, u0, s0);
    a1 = _mm256_dpbusd_avx_epi32(a1, u1, s0);
    a2 = _mm256_dpbusd_avx_epi32(a2, u2, s0);
    a3 = _mm256_dpbusd_avx_epi32(a3, u3, s0);
    a4 = _mm256_dpbusd_avx_epi32(a4, u0, s1);
    a5 = _mm256_dpbusd_avx_epi32(a5, u1, s1);
    a6 = _mm256_dpbusd_avx_epi32(a6, u2, s1);
    a7 = _mm256_dpbusd_avx_epi32(a7, u3, s1);
  }
  const __m256i t =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3)),
                       _mm256_add_epi32(_mm256_add_epi32(a4, a5), _mm256_add_epi32(a6, a7)));
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), t);
  benchmark::DoNotOptimize(lanes[0] + lanes[7]);
  return steps;
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) int64_t int8_peak_avx512vnni(int64_t steps) {
  __m512i u0 = _mm512_set1_epi8(3), u1 = _mm512_set1_epi8(5), u2 = _mm512_set1_epi8(7),
          u3 = _mm512_set1_epi8(9), s0 = _mm512_set1_epi8(-2), s1 = _mm512_set1_epi8(4);
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
          a7 = a0;
  for (int64_t i = 0; i < steps; i += 8) {
    asm volatile("" : "+v"(u0), "+v"(u1), "+v"(u2), "+v"(u3), "+v"(s0), "+v"(s1));
    a0 = _mm512_dpbusd_epi32(a0, u0, s0);
    a1 = _mm512_dpbusd_epi32(a1, u1, s0);
    a2 = _mm512_dpbusd_epi32(a2, u2, s0);
    a3 = _mm512_dpbusd_epi32(a3, u3, s0);
    a4 = _mm512_dpbusd_epi32(a4, u0, s1);
    a5 = _mm512_dpbusd_epi32(a5, u1, s1);
    a6 = _mm512_dpbusd_epi32(a6, u2, s1);
    a7 = _mm512_dpbusd_epi32(a7, u3, s1);
  }
  const __m512i t =
      _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3)),
                       _mm512_add_epi32(_mm512_add_epi32(a4, a5), _mm512_add_epi32(a6, a7)));
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, t);
  benchmark::DoNotOptimize(lanes[0] + lanes[15]);
  return steps;
}

bool has_avx512bw() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// The int8 peak loop of the widest set the processor has: 512-bit registers first,
// then the single-instruction dot product.
enum class PeakSet { avx2, avxvnni, avx512bw, avx512vnni };

PeakSet peak_set() {
  if (has_avx512bw() && __builtin_cpu_supports("avx512vnni")) return PeakSet::avx512vnni;
  if (has_avx512bw()) return PeakSet::avx512bw;
  if (__builtin_cpu_supports("avxvnni")) return PeakSet::avxvnni;
  return PeakSet::avx2;
}

// One part of the reference work per pool thread: each reads its slice of the spans
// `reps` times, or runs `steps` peak steps.
struct ReferenceJob {
  std::vector<std::pair<const uint8_t *, size_t>> spans;
  size_t total = 0;
  int32_t parts = 1;
  int64_t reps = 1;
  int64_t steps = 0;
};

void read_part(const ReferenceJob &job, int32_t part) {
  const size_t from = size_t(velmor::part_bound(part, int32_t(job.total / 64), job.parts)) * 64;
  const size_t to =
      part + 1 == job.parts
          ? job.total
          : size_t(velmor::part_bound(part + 1, int32_t(job.total / 64), job.parts)) * 64;
  const bool wide = has_avx512bw();
  uint64_t sink = 0;
  for (int64_t r = 0; r < job.reps; ++r) {
    size_t base = 0;
    for (const auto &[p, n] : job.spans) {
      const size_t lo = std::max(from, base), hi = std::min(to, base + n);
      if (lo < hi)
        sink += wide ? stream_read_avx512(p + (lo - base), hi - lo)
                     : stream_read_avx2(p + (lo - base), hi - lo);
      base += n;
    }
  }
  benchmark::DoNotOptimize(sink);
}

void reference_entry(void *context, int32_t begin, int32_t end) {
  const auto &job = *static_cast<const ReferenceJob *>(context);
  for (int32_t part = begin; part < end; ++part) {
    if (job.steps > 0)
      switch (peak_set()) {
        case PeakSet::avx512vnni:
          int8_peak_avx512vnni(job.steps);
          break;
        case PeakSet::avx512bw:
          int8_peak_avx512bw(job.steps);
          break;
        case PeakSet::avxvnni:
          int8_peak_avxvnni(job.steps);
          break;
        case PeakSet::avx2:
          int8_peak_avx2(job.steps);
          break;
      }
    else
      read_part(job, part);
  }
}

// Best of five timings of the job on every thread of the pool, in seconds.
double time_reference(velmor::ComputePool &pool, ReferenceJob &job) {
  job.parts = pool.thread_count;
  double best = 1e30;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    velmor::parallel_for(pool, job.parts, reference_entry, &job);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Bytes per second of a streaming read of the spans on every thread of the pool; the
// whole set is read many times per timing so the pool's hand-off is negligible.
double reference_read_rate(velmor::ComputePool &pool,
                           std::vector<std::pair<const uint8_t *, size_t>> spans) {
  ReferenceJob job;
  job.spans = std::move(spans);
  for (const auto &s : job.spans) job.total += s.second;
  job.reps = std::max<int64_t>(4, (int64_t{256} << 20) / int64_t(std::max<size_t>(job.total, 1)));
  return double(job.total) * double(job.reps) / time_reference(pool, job);
}

// int8 operations (multiply and add) per second of the peak loop on every thread.
double reference_peak_rate(velmor::ComputePool &pool) {
  ReferenceJob job;
  job.steps = int64_t{1} << 24;
  const PeakSet set = peak_set();
  const double width = set == PeakSet::avx512vnni || set == PeakSet::avx512bw ? 64 : 32;
  return 2.0 * width * double(job.steps) * pool.thread_count / time_reference(pool, job);
}

// The ratio counters: the case's rates over the references (the counter's value is
// per iteration, so the rate it reports is the ratio itself).
void report_ratios(benchmark::State &state, velmor::ComputePool &pool, double bytes, double ops,
                   std::vector<std::pair<const uint8_t *, size_t>> spans) {
  state.counters["read_ratio"] =
      benchmark::Counter(bytes / reference_read_rate(pool, std::move(spans)),
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_ratio"] = benchmark::Counter(ops / reference_peak_rate(pool),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

double int8_ops(const velmor::TensorView &w, int64_t activation_rows) {
  const double groups = double(w.dims[0]) * ((w.dims[1] + 127) / 128);
  return 2.0 * groups * 128 * activation_rows;
}

void report(benchmark::State &state, velmor::ComputePool &pool, const velmor::TensorView &w,
            int64_t activation_rows) {
  state.counters["weight_bytes/s"] =
      benchmark::Counter(double(w.byte_size), benchmark::Counter::kIsIterationInvariantRate,
                         benchmark::Counter::kIs1024);
  state.counters["int8_ops/s"] = benchmark::Counter(int8_ops(w, activation_rows),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  report_ratios(state, pool, double(w.byte_size), int8_ops(w, activation_rows),
                {{w.data, size_t(w.byte_size)}});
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
  report(state, model->pool, t->view, 1);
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
  report(state, model->pool, t->view, 1);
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
  void report(benchmark::State &state) {
    state.counters["weight_bytes/s"] = benchmark::Counter(
        double(bytes), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
    state.counters["int8_ops/s"] =
        benchmark::Counter(2.0 * groups * 128, benchmark::Counter::kIsIterationInvariantRate);
    std::vector<std::pair<const uint8_t *, size_t>> spans;
    for (const auto *v : views) spans.emplace_back(v->data, size_t(v->byte_size));
    report_ratios(state, model->pool, double(bytes), 2.0 * groups * 128, std::move(spans));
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
  report(state, model->pool, t->view, K);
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
