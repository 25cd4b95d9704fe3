#include "engine/format/tokenizer.h"

namespace velmor {

// The blob reader arrives with the speech model's binding; until then no vocabulary
// is accepted, so no checkpoint can complete its load.
bool load_vocabulary(Tokenizer &tokenizer, const uint8_t *, uint64_t, uint32_t) {
  tokenizer.pieces.clear();
  return false;
}

std::string_view token_to_text(const Tokenizer &tokenizer, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= tokenizer.pieces.size()) return {};
  return tokenizer.pieces[static_cast<size_t>(id)];
}

void destroy_tokenizer(Tokenizer &tokenizer) { std::vector<std::string>().swap(tokenizer.pieces); }

}  // namespace velmor
