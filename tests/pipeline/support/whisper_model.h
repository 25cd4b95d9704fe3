// A tiny ggml Whisper model written from scratch, for tests on the real whisper.cpp.
//
// State 64, 4 heads, one encoder and one decoder layer, f16 weights and the full
// multilingual vocabulary of 51,865 tokens (50,257 stored, the rest are the special
// tokens the library adds itself) by default; the shape can be that of a real model
// (base: 512 state, 8 heads, 6 + 6 layers; large-v3-turbo: 1280, 20, 32 + 4, 128 mel
// bands, 51,866 tokens) and the weights quantised as whisper.cpp's own files are. Token 220 is a single space, as the library expects;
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
  int32_t mels = 80;
  int32_t vocab = 51865;
  // The matrices' type: 1 f16, 7 q8_0, 8 q5_0 (0 = all f32, which the library cannot run).
  int32_t ftype = 1;
  uint32_t seed = 7;
};

// The shapes the benchmarks measure: Whisper base, and large-v3-turbo as the catalogue
// ships it (q5_0).
WhisperModelShape base_whisper_shape(int32_t ftype = 1);
WhisperModelShape large_v3_turbo_shape();

std::string make_whisper_model(const WhisperModelShape &shape = {});

}  // namespace brenvik::testing
