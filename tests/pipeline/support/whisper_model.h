// A tiny ggml Whisper model written from scratch, for tests on the real whisper.cpp.
//
// State 64, 4 heads, one encoder and one decoder layer, f16 weights and the full
// multilingual vocabulary of 51,865 tokens (50,257 stored, the rest are the special
// tokens the library adds itself). Token 220 is a single space, as the library expects;
// the other ordinary tokens are short Arabic letter pairs, so whatever the random weights
// decode reads as Arabic text.
#pragma once

#include <cstdint>
#include <string>

namespace brenvik::testing {

struct WhisperModelShape {
  int32_t state = 64;
  int32_t heads = 4;
  int32_t audio_layers = 1;
  int32_t text_layers = 1;
  int32_t ftype = 1;  // f16 (0 = all f32, which the library cannot run)
  uint32_t seed = 7;
};

std::string make_whisper_model(const WhisperModelShape &shape = {});

}  // namespace brenvik::testing
