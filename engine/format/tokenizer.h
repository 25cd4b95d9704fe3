// The vocabulary of a checkpoint: token pieces read from its vocabulary blob, and the
// conversions between text and token ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct Tokenizer {
  std::vector<std::string> pieces;
};

// Reads the vocabulary blob; false when it is malformed or does not hold exactly
// `expected_count` tokens.
bool load_vocabulary(Tokenizer &tokenizer, const uint8_t *blob, uint64_t size,
                     uint32_t expected_count);
// The text of token `id`, empty for an id outside the vocabulary.
std::string_view token_to_text(const Tokenizer &tokenizer, int32_t id);
void destroy_tokenizer(Tokenizer &tokenizer);

}  // namespace velmor
