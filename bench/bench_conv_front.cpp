// The convolution front on the real-size checkpoint's dimensions (128 channels, two
// stages, 80 mel bands, d_model 512): 30 s of audio, 3000 feature frames.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "engine/audio/conv_front.h"
#include "engine/audio/features.h"
#include "engine/model/binding.h"
#include "engine/model/engine_model.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/speech_checkpoint.h"

namespace {

// Times the convolution front alone. RealModel owns a synthetic checkpoint and the model bound to
// it; the benchmark turns a noisy tone into features once, then runs the front over those same
// features in each iteration, reusing one set of buffers.
struct RealModel {
  // Declared before the model and so destroyed after it: the bytes given to bind_speech_model
  // outlast the model.
  std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  std::unique_ptr<velmor::EngineModel> model = std::make_unique<velmor::EngineModel>();
  bool ok = false;
  RealModel() {
    velmor::init_speech_model(*model);
    // A constructor returns nothing, so a failed bind is kept here; check it before using the
    // model.
    ok = velmor::bind_speech_model(*model, image.data(), image.size());
  }
};

void BM_ConvFront30s(benchmark::State &state) {
  RealModel real;
  if (!real.ok) {
    state.SkipWithError("the real-size checkpoint did not bind");
    return;
  }
  auto x = velmor::testing::tone_burst(30 * 16000, 16000, 20 * 16000, 440.0, 0.3);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  // The fixed seed gives the same noise, and so the same input, in each run.
  for (float &v : x) v += noise(rng);
  velmor::FrontEndBuffers feats;
  const int32_t frames = velmor::compute_features(*real.model, real.model->pool, feats, x.data(),
                                                  static_cast<int64_t>(x.size()));
  velmor::ConvFrontBuffers buf;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmor::run_conv_frontend(
        *real.model, velmor::compute_context(*real.model), buf, feats.features.data(), frames));
  }
  // The output is a flat array of d_model floats per row: 384000 floats at 512 make 750 rows.
  state.counters["rows"] = static_cast<double>(buf.encoder_hidden.size() / real.model->d_model);
}
BENCHMARK(BM_ConvFront30s)->Unit(benchmark::kMillisecond);

}  // namespace
