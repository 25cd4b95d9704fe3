// Builds vocabulary blobs for tests: the entries and special ids as fields, written in
// the checkpoint's little-endian packed form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

inline constexpr std::string_view kSpaceMarker = "\xE2\x96\x81";

struct VocabEntry {
  std::string piece;
  float score = 0.0f;
  uint8_t type = 0;  // 0 normal, 1/2 silent, 3 special, 4 byte
};

struct VocabBlob {
  std::vector<VocabEntry> entries;
  std::optional<uint32_t> count;  // written count; default: entries.size()
  uint32_t reserved_token = 0;
  uint32_t end_token = 0;
  uint32_t start_token = 0;
  uint32_t unknown_token = 0;
  uint8_t leading_marker = 0;
  uint8_t byte_fallback = 0;

  // Appends an entry and returns its id.
  uint32_t add(std::string piece, float score = 0.0f, uint8_t type = 0);
  // Appends <0x00> .. <0xFF>; returns the id of <0x00>.
  uint32_t add_byte_tokens();
  std::vector<uint8_t> build() const;
};

// The vocabulary of a speech checkpoint with exactly `size` entries: <|endoftext|>
// (end), <|startoftranscript|> (start), <unk>, <|reserved|>, the 256 byte tokens, the
// letters, "▁" and merged word pieces with falling scores, filler pieces, and the
// language tokens <|xx|> as the last entries (the first of them is the language
// token base). Byte fallback and the leading marker are on.
VocabBlob speech_vocabulary(uint32_t size, std::span<const std::string> languages);

}  // namespace velmor::testing
