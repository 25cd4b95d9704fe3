#include "engine/transcribe/network_pass.h"

#include <algorithm>
#include <limits>

#include "engine/engine_state.h"
#include "engine/format/tokenizer.h"
#include "engine/search/phrase_trie.h"

namespace velmor {
namespace {

void update_network_phrases(EngineModel &model, const char *phrases) {
  PhraseVocabulary vocabulary;
  vocabulary.encode = [&model](std::string_view text) {
    return encode_text(model.tokenizer, text, false);
  };
  vocabulary.token_types = model.tokenizer.token_types;
  vocabulary.text_token_limit = static_cast<int32_t>(
      std::min<uint32_t>(model.language_token_base, std::numeric_limits<int32_t>::max()));
  update_phrase_trie(phrases, speech_model_serial, vocabulary);
}

}  // namespace

// The front end, encoder and search are bound here once they exist; until then nothing
// is ever decoded, which every caller already handles as silence.
PassOutcome run_network_pass(EngineModel &, std::span<const float>, const PassOptions &) {
  return PassOutcome{};
}

const PassProvider &network_pass_provider() {
  static const PassProvider provider{run_network_pass, update_network_phrases};
  return provider;
}

}  // namespace velmor
