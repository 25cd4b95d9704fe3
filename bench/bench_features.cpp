// Front end over 30 s of audio: features, levels and the speech-gate spread.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/audio/features.h"
#include "tests/support/audio_fixture.h"

namespace {

// Times feature extraction and the level spread together, on a pool of as many threads as the
// argument says. The noisy input and the buffers are made once, outside the loop.
void BM_Features30s(benchmark::State &state) {
  const auto fx = velmor::testing::make_frontend_fixture(512, 400, 160, 80);
  auto x = velmor::testing::tone_burst(30 * 16000, 16000, 20 * 16000, 440.0, 0.3);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (float &v : x) v += noise(rng);
  velmor::ComputePool pool;
  velmor::start_compute_pool(pool, static_cast<int32_t>(state.range(0)));
  velmor::FrontEndBuffers buf;
  for (auto _ : state) {
    const int32_t frames =
        velmor::compute_features(fx.tables(), pool, buf, x.data(), static_cast<int64_t>(x.size()));
    benchmark::DoNotOptimize(frames);
    // Takes its input from buf, so it has to follow compute_features in the same iteration.
    benchmark::DoNotOptimize(velmor::speech_level_spread(buf));
  }
}
BENCHMARK(BM_Features30s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
