/*
 * Keeps a list of text pieces whose index is the token id, and converts between text and ids by
 * scanning it. Adding, looking up and encoding first turn spaces into the marker, and text() turns
 * markers back, so callers write plain spaces. Types run parallel to the pieces, and a missing one
 * counts as 0.
 */
#include "tests/support/piece_vocabulary.h"

namespace velmor::testing {
namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";

std::string with_markers(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ') {
      out += kMarker;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int32_t PieceVocabulary::add(std::string_view piece, uint8_t type) {
  pieces.push_back(with_markers(piece));
  // Pads with 0 for pieces pushed without a type, so that the new type lands at the new id.
  types.resize(pieces.size() - 1, 0);
  types.push_back(type);
  return static_cast<int32_t>(pieces.size() - 1);
}

int32_t PieceVocabulary::id(std::string_view piece) const {
  const std::string wanted = with_markers(piece);
  for (size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i] == wanted) return static_cast<int32_t>(i);
  return -1;
}

std::vector<int32_t> PieceVocabulary::encode(std::string_view text) const {
  const std::string s = with_markers(text);
  std::vector<int32_t> ids;
  size_t at = 0;
  while (at < s.size()) {
    int32_t best = -1;
    size_t best_length = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string &p = pieces[i];
      // Only a strictly longer match replaces the best, so the lower id wins between equal pieces.
      if (!p.empty() && p.size() > best_length && s.compare(at, p.size(), p) == 0) {
        best = static_cast<int32_t>(i);
        best_length = p.size();
      }
    }
    ids.push_back(best);
    // An unmatched position advances one byte, so an unknown two-byte character can give two -1
    // entries.
    at += best < 0 ? 1 : best_length;
  }
  return ids;
}

std::string PieceVocabulary::text(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return {};
  const uint8_t type = static_cast<size_t>(id) < types.size() ? types[id] : 0;
  if (type == 1 || type == 2) return {};
  std::string out;
  const std::string &p = pieces[static_cast<size_t>(id)];
  for (size_t i = 0; i < p.size();) {
    if (p.compare(i, kMarker.size(), kMarker) == 0) {
      out += ' ';
      i += kMarker.size();
    } else {
      out += p[i++];
    }
  }
  return out;
}

}  // namespace velmor::testing
