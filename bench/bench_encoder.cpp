// The audio encoder for 30 s of audio on the real-size synthetic checkpoint (d_model
// 512, 8 heads over 2 kv heads, 7 layers of 2 streams, M = 1024): the convolution front
// and the layers over its 750 rows, with the model's pool at 1 and at 4 threads. The
// features are computed once, outside the timed loop.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "engine/audio/encoder.h"
#include "engine/audio/features.h"
#include "engine/compute/compute_pool.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/speech_checkpoint.h"

namespace {

struct RealModel {
  std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  std::unique_ptr<velmor::EngineModel> model = std::make_unique<velmor::EngineModel>();
  bool ok = false;
  explicit RealModel(int32_t threads) {
    velmor::init_speech_model(*model);
    velmor::stop_compute_pool(model->pool);
    velmor::start_compute_pool(model->pool, threads);
    ok = velmor::bind_speech_model(*model, image.data(), image.size());
  }
};

void BM_Encoder30s(benchmark::State &state) {
  RealModel real(static_cast<int32_t>(state.range(0)));
  if (!real.ok) {
    state.SkipWithError("the real-size checkpoint did not bind");
    return;
  }
  velmor::EngineModel &m = *real.model;
  auto x = velmor::testing::tone_burst(30 * 16000, 16000, 20 * 16000, 440.0, 0.3);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (float &v : x) v += noise(rng);
  m.front_end.feature_frames =
      velmor::compute_features(m, m.pool, m.front_end, x.data(), static_cast<int64_t>(x.size()));
  int32_t rows = 0;
  for (auto _ : state) {
    rows = velmor::encode_audio(m, m, m);
    benchmark::DoNotOptimize(m.encoder_output.data());
  }
  if (rows < 1) state.SkipWithError("the encoder failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["threads"] = static_cast<double>(m.pool.thread_count);
}
BENCHMARK(BM_Encoder30s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
