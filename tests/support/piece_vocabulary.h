// A small stand-in vocabulary for search tests: pieces by id with "▁" for a word start,
// greedy longest-match encoding, and the per-token texts the word assembly reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

struct PieceVocabulary {
  std::vector<std::string> pieces;  // by id, "▁" marks a word start
  std::vector<uint8_t> types;       // by id; missing entries are normal tokens

  // Appends a piece (spaces written as ' ' become "▁") and returns its id.
  int32_t add(std::string_view piece, uint8_t type = 0);
  int32_t id(std::string_view piece) const;  // -1 when absent

  // Spaces become "▁", then the longest piece at each position is taken; a byte that
  // starts no piece gives -1, as a vocabulary without that byte token would.
  std::vector<int32_t> encode(std::string_view text) const;
  // The piece with "▁" turned back into a space; "" for unknown ids and silent types.
  std::string text(int32_t id) const;
};

}  // namespace velmor::testing
