// The decoder of a crafted speech checkpoint: whatever binds must build a cross memory
// and run decode steps, with several hypotheses and with the cross-attention capture,
// without a crash, undefined behaviour or a runaway allocation, whatever the weights,
// gates, taps and n-gram tables hold. Seed it with the corpus of fuzz_speech_load
// (complete small speech checkpoints).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/decoder/cross_memory.h"
#include "engine/model/engine_model.h"
#include "engine/transcribe/search_adapter.h"
#include "tests/fuzz/fuzz_model.h"

namespace {

// Sizes a fuzz run can afford; larger models are skipped, not run.
bool small_enough(const velmor::EngineModel &m) {
  return m.d_model <= 1024 && m.mixer_width <= 4096 && m.n_layers <= 8 &&
         uint64_t{m.vocab_size} * m.d_model <= (uint64_t{1} << 22) &&
         uint64_t{m.n_heads} * m.head_dim <= 2048;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzSpeechModel fuzz(data, size);
  if (fuzz.bound && small_enough(*fuzz.model)) {
    velmor::EngineModel &m = *fuzz.model;
    constexpr int32_t kFrames = 5;
    std::vector<float> encoder(size_t(kFrames) * m.d_model);
    for (size_t i = 0; i < encoder.size(); ++i) encoder[i] = std::sin(0.37f * float(i));
    if (velmor::prepare_cross_memory(m, m, m, encoder.data(), kFrames)) {
      bool failed = false;
      const velmor::SearchDecoder decoder = velmor::search_decoder_of(m, failed);
      const int32_t vocab = int32_t(m.vocab_size);
      std::vector<float> logits, capture;
      // Two hypotheses for three positions, then the word-timing shape: one with capture.
      decoder.reset_cache(int32_t(m.max_context));
      while (decoder.slot_count() < 2) decoder.add_slot();
      decoder.swap_slot(0);
      decoder.clone_slot(0, 1, 0);
      const int32_t slots[2] = {1, 0};
      for (int32_t p = 0; p < 3 && !failed; ++p) {
        const int32_t inputs[2] = {(p * 31 + 7) % vocab, (p * 17 + 3) % vocab};
        decoder.step(slots, inputs, p, nullptr, logits);
      }
      failed = false;
      decoder.reset_cache(int32_t(m.max_context));
      decoder.swap_slot(0);
      const int32_t slot = 0;
      for (int32_t p = 0; p < 3 && !failed; ++p) {
        const int32_t input = (p * 11 + 1) % vocab;
        decoder.step({&slot, 1}, {&input, 1}, p, &capture, logits);
      }
    }
  }
  return 0;
}
