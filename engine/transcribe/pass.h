// One transcription pass over a span of samples, and the provider that runs it.
//
// A pass is features, speech gate, audio encoder and beam search over the samples it is
// given; the whole-recording and the stream paths differ only in which spans they hand
// over and in what they do with the words that come back. Both take the provider as an
// argument, so they run on the network in production and on scripted passes in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/model/engine_model.h"
#include "engine/search/beam_search.h"
#include "engine/search/engine_word.h"

namespace velmor {

// The result of a pass that decoded nothing: no words, no language, no figures.
inline DecodeResult fresh_decode_result() {
  DecodeResult result;
  result.language = -1;
  return result;
}

struct PassOptions {
  int32_t language = -1;  // negative: detect
  bool word_timestamps = true;
  // A whole short recording brings the phrase trie up to date inside its pass, after the
  // encoder and only when the gate opened; the other paths refresh it once per call.
  bool refresh_phrases = false;
  const char *phrases = nullptr;
};

struct PassOutcome {
  DecodeResult result = fresh_decode_result();  // fresh when the gate stayed shut
  bool decoded = false;                         // the speech gate let the audio through
  double setup_seconds = 0.0;  // from the pass's start until the encoder had finished
};

// What the transcription paths need of the model beyond their own bookkeeping. Spans
// shorter than the analysis window are padded with zeros by run_pass itself.
struct PassProvider {
  std::function<PassOutcome(EngineModel &, std::span<const float>, const PassOptions &)> run_pass;
  std::function<void(EngineModel &, const char *phrases)> update_phrases;
};

}  // namespace velmor
