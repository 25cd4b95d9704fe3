/*
 * Stands in for the transcription passes and the speech model. The closures from provider() log a
 * request before answering it, while ScriptedSpeechModel builds a vocabulary blob, loads it and
 * puts its own record in the global speech_model. Those closures point back to the ScriptedPasses
 * object, so it must outlive them and not move.
 */
#include "tests/support/scripted_passes.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/engine_state.h"
#include "engine/format/tokenizer.h"

namespace velmor::testing {
namespace {

constexpr const char *kMarker = "\xE2\x96\x81";

// Writes the low byte first whatever the host: 258 comes out as 2, 1, 0, 0.
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_piece(std::vector<uint8_t> &out, const std::string &piece, uint8_t type) {
  const float score = 0.0f;
  uint8_t bytes[4];
  std::memcpy(bytes, &score, 4);
  out.insert(out.end(), bytes, bytes + 4);
  out.push_back(type);
  // The length takes two bytes, low one first, so a piece must be shorter than 65536 bytes.
  out.push_back(static_cast<uint8_t>(piece.size()));
  out.push_back(static_cast<uint8_t>(piece.size() >> 8));
  out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace

PassProvider ScriptedPasses::provider() {
  PassProvider p;
  p.run_pass = [this](EngineModel &, std::span<const float> samples, const PassOptions &options) {
    PassCall call;
    call.sample_count = samples.size();
    if (!samples.empty()) call.first_sample = samples.front();
    call.options = options;
    if (options.phrases != nullptr) call.phrases = options.phrases;
    const size_t index = calls.size();
    // Recorded before the throw, so a failing pass still counts and the next one gets the
    // following index.
    calls.push_back(call);
    if (static_cast<int>(index) == throw_on_call) throw std::bad_alloc();
    if (respond) return respond(call);
    return index < script.size() ? script[index] : PassOutcome{};
  };
  p.update_phrases = [this](EngineModel &, const char *phrases) {
    phrase_updates.emplace_back(phrases != nullptr ? phrases : "<null>");
  };
  return p;
}

PassOutcome decoded_pass(std::vector<EngineWord> words, int32_t language) {
  PassOutcome outcome;
  outcome.decoded = true;
  outcome.result.words = std::move(words);
  outcome.result.language = language;
  return outcome;
}

std::vector<uint8_t> word_vocabulary_blob(const std::vector<std::string> &words,
                                          const std::vector<std::string> &languages) {
  // Two special pieces, two per word, then the languages: two words and three languages make 9
  // pieces, with the languages starting at position 6.
  const auto n = static_cast<uint32_t>(2 + 2 * words.size() + languages.size());
  std::vector<uint8_t> blob;
  put_u32(blob, n);
  put_u32(blob, 0);   // reserved
  put_u32(blob, 0);   // end
  put_u32(blob, 1);   // start
  put_u32(blob, 0);   // unknown
  blob.push_back(1);  // leading marker
  blob.push_back(0);  // no byte fallback
  blob.push_back(0);
  blob.push_back(0);
  put_piece(blob, "<|endoftext|>", kTokenSpecial);
  put_piece(blob, "<|startoftranscript|>", kTokenSpecial);
  for (const std::string &w : words) {
    put_piece(blob, kMarker + w, kTokenSpecial);
    put_piece(blob, w, kTokenSpecial);
  }
  for (const std::string &code : languages) put_piece(blob, "<|" + code + "|>", kTokenSpecial);
  return blob;
}

ScriptedSpeechModel::ScriptedSpeechModel(const std::vector<std::string> &words,
                                         std::vector<std::string> languages)
    : saved(speech_model) {
  const std::vector<uint8_t> blob = word_vocabulary_blob(words, languages);
  if (!load_vocabulary(model.tokenizer, blob.data(), blob.size(), 0))
    throw std::runtime_error("scripted vocabulary refused");
  model.language_token_base = static_cast<uint32_t>(2 + 2 * words.size());
  model.language_codes = std::move(languages);
  // Installed last, so a refused vocabulary throws with the global still unchanged; the destructor
  // would not run in that case.
  speech_model = &model;
}

ScriptedSpeechModel::~ScriptedSpeechModel() { speech_model = saved; }

std::vector<int32_t> ScriptedSpeechModel::tokens(const std::vector<std::string> &words) const {
  std::vector<int32_t> ids;
  for (const std::string &w : words) {
    // Only the marked spelling is looked up, so the id of the word's plain piece is not returned.
    const std::string piece = kMarker + w;
    ids.push_back(piece_to_id(model.tokenizer, piece.data(), piece.size()));
  }
  return ids;
}

}  // namespace velmor::testing
