// Loading speech checkpoints through the C interface: the copy, parse, layout check,
// conversions and vocabulary of a plausible real-size model and of a small one.
#include <benchmark/benchmark.h>

#include "engine/velmor.h"
#include "tests/support/speech_checkpoint.h"

namespace {

using velmor::testing::SpeechCheckpointConfig;

void load(benchmark::State &state, const std::vector<uint8_t> &image) {
  for (auto _ : state) {
    if (velmor_load(image.data(), image.size()) != 0) {
      state.SkipWithError(velmor_last_error());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
  state.counters["image_mb"] = static_cast<double>(image.size()) / (1 << 20);
}

void BM_LoadRealSize(benchmark::State &state) {
  static const std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  load(state, image);
}
BENCHMARK(BM_LoadRealSize)->Unit(benchmark::kMillisecond);

void BM_LoadSmall(benchmark::State &state) {
  static const std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(SpeechCheckpointConfig{});
  load(state, image);
}
BENCHMARK(BM_LoadSmall)->Unit(benchmark::kMillisecond);

}  // namespace
