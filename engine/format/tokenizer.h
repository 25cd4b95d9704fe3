// The vocabulary of a checkpoint: token pieces read from its vocabulary blob, and the
// conversions between text and token ids.
//
// Text is encoded by a score-driven byte-pair merge over UTF-8 characters, after the
// special pieces have been matched literally. Pieces use U+2581 ("\xE2\x96\x81") in
// place of a space. Encoding and decoding never fail: unknown pieces become the
// unknown token or byte tokens, bad ids are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

enum TokenType : uint8_t {
  kTokenNormal = 0,
  kTokenSilent1 = 1,
  kTokenSilent2 = 2,
  kTokenSpecial = 3,  // matched literally in the input before the merge
  kTokenByte = 4,     // <0xHH>: stands for one byte
};

struct Tokenizer {
  std::vector<std::string> pieces;
  std::vector<float> scores;
  std::vector<uint8_t> token_types;
  std::vector<int32_t> sorted_ids;  // all ids ordered by piece, equal pieces by descending id
  std::vector<std::string> special_pieces;  // non-empty special pieces, longest first
  std::vector<int16_t> token_byte;          // the byte of a byte token, -1 otherwise
  int32_t byte_token[256] = {};             // each byte's byte token, -1 when none
  uint32_t reserved_token = 0;
  uint32_t end_token = 0;
  uint32_t start_token = 0;
  uint32_t unknown_token = 0;
  uint8_t leading_marker = 0;
  uint8_t byte_fallback = 0;
};

// Reads the vocabulary blob; false when it is malformed or, with `expected_count` not
// 0, does not hold exactly that many tokens.
bool load_vocabulary(Tokenizer &tokenizer, const uint8_t *blob, uint64_t size,
                     uint32_t expected_count);
// Token ids of `text`; a leading marker is added only when both the caller and the
// vocabulary ask for it.
std::vector<int32_t> encode_text(const Tokenizer &tokenizer, std::string_view text,
                                 bool add_leading_marker);
// The id of a piece, -1 when the vocabulary has none; the largest id among equal pieces.
int32_t piece_to_id(const Tokenizer &tokenizer, const char *bytes, size_t length);
// Appends the ids of one span that holds no special piece.
void bpe_encode_span(const Tokenizer &tokenizer, std::string_view span, std::vector<int32_t> &out);
// The text of token `id` with every marker turned into a space; empty for an id
// outside the vocabulary and for silent tokens.
std::string token_to_text(const Tokenizer &tokenizer, int32_t id);
// The text of a token sequence.
std::string decode_tokens(const Tokenizer &tokenizer, std::span<const int32_t> ids);
void destroy_tokenizer(Tokenizer &tokenizer);

}  // namespace velmor
