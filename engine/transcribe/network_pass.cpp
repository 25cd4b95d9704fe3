#include "engine/transcribe/network_pass.h"

#include <chrono>

#include "engine/format/tokenizer.h"

namespace velmor {
namespace {

// The front end, encoder, phrase trie and search are bound here once they exist; until
// then nothing is ever decoded, which every caller already handles as silence.
void update_network_phrases(EngineModel &, const char *) {}

// Joins the token texts; replaced by the vocabulary's own decoder when it lands.
std::string decode_network_tokens(const EngineModel &model, std::span<const int32_t> tokens) {
  std::string text;
  for (int32_t id : tokens) text += token_to_text(model.tokenizer, id);
  return text;
}

// Only reached with text from decoded words, which silent passes never produce.
int64_t count_network_tokens(const EngineModel &, std::string_view) { return 0; }

}  // namespace

PassOutcome run_network_pass(EngineModel &, std::span<const float>, const PassOptions &) {
  return PassOutcome{};
}

const PassProvider &network_pass_provider() {
  static const PassProvider provider{run_network_pass, update_network_phrases,
                                     decode_network_tokens, count_network_tokens};
  return provider;
}

}  // namespace velmor
