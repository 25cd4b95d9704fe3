/*
 * Assembles a vocabulary as a list of entries and packs it into bytes. An entry's id is its
 * position in that list, so the order of the add calls fixes the ids, and the special-token fields
 * hold ids returned by those calls. Packing leaves the list unchanged, so a test can edit it and
 * build again.
 */
#include "tests/support/vocab_writer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace velmor::testing {

namespace {

template <class T>
void append(std::vector<uint8_t> &out, T value) {
  // Entries have odd lengths, so a value may land on an unaligned offset; memcpy copes with that.
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

uint32_t VocabBlob::add(std::string piece, float score, uint8_t type) {
  entries.push_back({std::move(piece), score, type});
  return static_cast<uint32_t>(entries.size() - 1);
}

uint32_t VocabBlob::add_byte_tokens() {
  const uint32_t first = static_cast<uint32_t>(entries.size());
  for (int b = 0; b < 256; ++b) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "<0x%02X>", b);
    add(piece, 0.0f, 4);
  }
  return first;
}

std::vector<uint8_t> VocabBlob::build() const {
  std::vector<uint8_t> out;
  // A set count is written as it stands, so it can disagree with the entries that follow.
  append(out, count.value_or(static_cast<uint32_t>(entries.size())));
  append(out, reserved_token);
  append(out, end_token);
  append(out, start_token);
  append(out, unknown_token);
  out.push_back(leading_marker);
  out.push_back(byte_fallback);
  out.push_back(0);
  out.push_back(0);
  for (const VocabEntry &e : entries) {
    append(out, e.score);
    out.push_back(e.type);
    append(out, static_cast<uint16_t>(e.piece.size()));
    out.insert(out.end(), e.piece.begin(), e.piece.end());
  }
  return out;
}

VocabBlob speech_vocabulary(uint32_t size, std::span<const std::string> languages) {
  VocabBlob v;
  v.end_token = v.add("<|endoftext|>", 0.0f, 3);
  v.start_token = v.add("<|startoftranscript|>", 0.0f, 3);
  v.unknown_token = v.add("<unk>", 0.0f, 1);
  v.reserved_token = v.add("<|reserved|>", 0.0f, 3);
  v.leading_marker = 1;
  v.byte_fallback = 1;
  v.add_byte_tokens();
  const std::string marker(kSpaceMarker);
  v.add(marker, -1.0f);
  for (char c = 'a'; c <= 'z'; ++c) v.add(std::string(1, c), -2.0f);
  // Pieces of a few common words, every prefix present so that merges can reach them.
  static const char *const kWords[] = {"the",  "and", "hello", "world", "speech", "model", "test",
                                       "this", "is",  "a",     "of",    "to",     "in"};
  float score = -3.0f;
  for (const char *word : kWords) {
    std::string piece = marker;
    for (const char *p = word; *p; ++p) {
      piece.push_back(*p);
      bool known = false;
      for (const VocabEntry &e : v.entries) known = known || e.piece == piece;
      // The score drops only when a piece is added: "to" after "the" finds its first prefix
      // present and adds one piece.
      if (!known) v.add(piece, score -= 0.01f);
    }
  }
  // With fewer slots than languages this subtraction wraps around; the first test below rejects
  // that case before the loop uses the result.
  const size_t wanted = size - languages.size();
  if (size < languages.size() || wanted < v.entries.size())
    throw std::invalid_argument("vocabulary size too small for its fixed pieces");
  // Filler pieces of two letters, rarely merged.
  for (size_t i = 0; v.entries.size() < wanted; ++i) {
    std::string piece{static_cast<char>('a' + i % 26), static_cast<char>('a' + (i / 26) % 26)};
    // Two letters give 676 distinct pairs; from there the index keeps pieces unique, so 676 gives
    // "aa676".
    if (i >= 26 * 26) piece += std::to_string(i);
    v.add(piece, -20.0f - 0.001f * static_cast<float>(i));
  }
  for (const std::string &code : languages) v.add("<|" + code + "|>", 0.0f, 3);
  return v;
}

}  // namespace velmor::testing
