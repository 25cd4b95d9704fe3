// The audio encoder on a crafted speech checkpoint: whatever binds must run a whole
// encoder pass (convolution front, every layer, the merge) without a crash, undefined
// behaviour or a runaway allocation, whatever the weights, norms and gates hold, and
// must fail cleanly when its sizes do not fit. Seed it with the corpus of
// fuzz_speech_load (complete small speech checkpoints).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/encoder.h"
#include "engine/audio/features.h"
#include "engine/model/engine_model.h"
#include "tests/fuzz/fuzz_model.h"

namespace {

// Sizes a fuzz run can afford; larger models are skipped, not run.
bool small_enough(const velmor::EngineModel &m) {
  return m.d_model <= 512 && m.mixer_width <= 2048 && m.n_heads <= 16 &&
         m.encoder_layer_count <= 4 && m.depthwise_kernel <= 64 && m.conv_channels <= 128 &&
         m.mel_bands <= 128 && m.hop_length >= 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzSpeechModel fuzz(data, size);
  if (fuzz.bound && small_enough(*fuzz.model)) {
    velmor::EngineModel &m = *fuzz.model;
    std::vector<float> samples(6000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = (i > 1500 && i < 4000) ? 0.3f * std::sin(0.2f * static_cast<float>(i)) : 0.0f;
    m.front_end.feature_frames = velmor::compute_features(m, m.pool, m.front_end, samples.data(),
                                                          static_cast<int64_t>(samples.size()));
    if (m.front_end.feature_frames >= 0) {
      const int32_t rows = velmor::encode_audio(m, m, m);
      if (rows >= 0 && m.encoder_output.size() != static_cast<size_t>(rows) * m.d_model)
        __builtin_trap();
      // A second, shorter pass on the same buffers.
      m.front_end.feature_frames = m.front_end.feature_frames / 3;
      velmor::encode_audio(m, m, m);
    }
  }
  return 0;
}
