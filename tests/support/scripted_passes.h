// Scripted transcription passes for the whole-recording and stream paths: a pass
// provider that answers with prepared words and records what it was asked, and a
// speech model record whose vocabulary spells a fixed set of words.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/model/engine_model.h"
#include "engine/transcribe/pass.h"

namespace velmor::testing {

// What one pass was given. Tests fill their audio with the sample index as the value,
// so first_sample tells where the span began.
struct PassCall {
  size_t sample_count = 0;
  float first_sample = -1.0f;  // -1 for an empty span
  PassOptions options;
  std::string phrases;  // copy of options.phrases ("" when null)
};

struct ScriptedPasses {
  // Outcomes in call order; once they run out every pass is silent.
  std::vector<PassOutcome> script;
  // When set, answers every pass instead of the script.
  std::function<PassOutcome(const PassCall &)> respond;
  // The pass with this index (0-based) throws std::bad_alloc.
  int throw_on_call = -1;

  std::vector<PassCall> calls;
  std::vector<std::string> phrase_updates;  // "<null>" for a null list

  PassProvider provider();
};

// A decoded pass with these words and that language (token ids are not needed by the
// stream and the long form).
PassOutcome decoded_pass(std::vector<EngineWord> words, int32_t language = 0);

// The vocabulary of a speech model whose words are whole tokens: for every word W the
// special pieces "W" and "\xE2\x96\x81W" (so encode_text gives one id per word of a
// space-separated text), with the leading marker set, then the language pieces.
std::vector<uint8_t> word_vocabulary_blob(const std::vector<std::string> &words,
                                          const std::vector<std::string> &languages);

// A speech model record (no weights; its compute pool not started) with that vocabulary
// and language list, installed as the engine's speech model while it lives.
struct ScriptedSpeechModel {
  explicit ScriptedSpeechModel(const std::vector<std::string> &words,
                               std::vector<std::string> languages = {"en", "de", "fr"});
  ~ScriptedSpeechModel();
  ScriptedSpeechModel(const ScriptedSpeechModel &) = delete;
  ScriptedSpeechModel &operator=(const ScriptedSpeechModel &) = delete;

  // The ids of the spaced pieces of these words.
  std::vector<int32_t> tokens(const std::vector<std::string> &words) const;

  EngineModel model;
  EngineModel *saved = nullptr;
};

}  // namespace velmor::testing
