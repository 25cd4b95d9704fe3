/*
 * Presents a loaded speech model to the search: numeric limits are copied, while the callables and
 * the token_types view keep reading from the model itself.
 */
#include "engine/search/search_model.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/format/tokenizer.h"
#include "engine/search/word_timing.h"

namespace velmor {
namespace {

// Saturates, so 4294967295 becomes 2147483647 where a plain cast would give a negative id or
// limit.
int32_t to_i32(uint32_t v) {
  return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
}

}  // namespace

SearchVocabulary search_vocabulary_of(const SpeechWeights &model) {
  SearchVocabulary v;
  v.vocab_size = to_i32(model.vocab_size);
  v.max_context = to_i32(model.max_context);
  v.language_token_base = to_i32(model.language_token_base);
  v.start_token = to_i32(model.tokenizer.start_token);
  v.end_token = to_i32(model.tokenizer.end_token);
  v.frame_seconds = encoder_frame_seconds(model.hop_length, model.conv_stages);
  v.token_text = [&model](int32_t id) { return token_to_text(model.tokenizer, id); };
  return v;
}

PhraseVocabulary phrase_vocabulary_of(const SpeechWeights &model) {
  PhraseVocabulary v;
  // No marker is requested because build_phrase_trie puts in the leading space itself.
  v.encode = [&model](std::string_view text) { return encode_text(model.tokenizer, text, false); };
  v.token_types = model.tokenizer.token_types;
  v.text_token_limit = to_i32(model.language_token_base);
  return v;
}

}  // namespace velmor
