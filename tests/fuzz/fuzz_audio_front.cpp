// The audio side of a crafted speech checkpoint: whatever binds must run the front
// end, the convolution front, the mixer blocks and the stream mixing without a crash,
// undefined behaviour or a runaway allocation, whatever the weights and tables hold.
// Seed it with the corpus of fuzz_speech_load (complete small speech checkpoints).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/conv_front.h"
#include "engine/audio/features.h"
#include "engine/layers/mixer.h"
#include "engine/layers/stream_mix.h"
#include "engine/model/engine_model.h"
#include "tests/fuzz/fuzz_model.h"

namespace {

// Sizes a fuzz run can afford; larger models are skipped, not run.
bool small_enough(const velmor::EngineModel &m) {
  return m.d_model <= 1024 && m.mixer_width <= 4096 && m.stream_count <= 8 &&
         m.conv_channels <= 256 && m.mel_bands <= 256 && m.hop_length >= 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzSpeechModel fuzz(data, size);
  if (fuzz.bound && small_enough(*fuzz.model)) {
    velmor::EngineModel &m = *fuzz.model;
    std::vector<float> samples(8000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = (i > 2000 && i < 5000) ? 0.3f * std::sin(0.2f * static_cast<float>(i)) : 0.0f;
    velmor::FrontEndBuffers front;
    const int32_t frames = velmor::compute_features(m, m.pool, front, samples.data(),
                                                    static_cast<int64_t>(samples.size()));
    velmor::speech_level_spread(front);
    if (frames > 0) {
      velmor::ConvFrontBuffers conv;
      velmor::run_conv_frontend(m, velmor::compute_context(m), conv, front.features.data(), frames);
    }
    const int32_t d = static_cast<int32_t>(m.d_model);
    std::vector<float> x(d, 0.5f), y(d);
    for (const auto &layer : m.decoder_layers)
      velmor::run_mixer_block(m, m.pool, x.data(), layer.mixer, y.data());
    for (const auto &layer : m.encoder_layers) {
      velmor::run_mixer_block(m, m.pool, x.data(), layer.mixer1, y.data());
      velmor::run_mixer_block(m, m.pool, x.data(), layer.mixer2, y.data());
    }
    const int32_t S = static_cast<int32_t>(m.stream_count);
    if (!m.decoder_layers.empty() && S >= 1) {
      std::vector<float> streams(static_cast<size_t>(S) * d, 0.25f), input(d);
      std::vector<int8_t> codes(streams.size());
      float scale = 0.0f;
      const auto &mix = m.decoder_layers[0].stream_mix;
      velmor::mix_streams_in(mix, 0, streams.data(), S, d, codes.data(), &scale, input.data());
      velmor::mix_streams_out(mix, 0, codes.data(), scale, y.data(), input.data(), streams.data(),
                              S, d);
    }
  }
  return 0;
}
