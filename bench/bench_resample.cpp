// Resampling 60 s of microphone audio to 16 kHz on one core, for the common device
// rates and an odd one (a prime rate takes the Bluestein path); the aim is far under 1%
// of real time. Also one-second calls, the size of a live step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "pipeline/audio/resample.h"

namespace {

std::vector<float> speechlike(uint32_t rate, double seconds) {
  std::vector<float> x(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * 220 * t) * std::sin(2 * 3.14159265 * 3 * t) +
                              0.05 * std::sin(2 * 3.14159265 * 3100 * t));
  }
  return x;
}

// Args: input rate, seconds.
void BM_Resample(benchmark::State &state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const auto input = speechlike(rate, seconds);
  for (auto _ : state) {
    auto out = brenvik::resample_to_16k(input, rate);
    benchmark::DoNotOptimize(out);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resample)
    ->Args({48000, 60})
    ->Args({44100, 60})
    ->Args({8000, 60})
    ->Args({44101, 60})
    ->Args({48000, 1})
    ->Args({44100, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
