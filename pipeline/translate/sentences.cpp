/*
 * Cuts text into trimmed sentences in one forward pass over its decoded characters, keeping each
 * end mark with the sentence it closes.
 */
#include "pipeline/translate/sentences.h"

#include <cstdint>

namespace brenvik {

namespace {

bool is_terminal_mark(char32_t c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  const std::string_view body = trim_unicode_space(text);
  std::vector<std::string> sentences;
  auto append = [&](std::string_view piece) {
    const auto sentence = trim_unicode_space(piece);
    if (!sentence.empty()) sentences.emplace_back(sentence);
  };
  size_t start = 0;
  size_t i = 0;
  while (i < body.size()) {
    const auto d = decode_at(body, i);
    const size_t after = i + d.size;
    // White space has to follow the mark, so "3.5" stays whole, and "Wait... what?" splits only
    // after the third dot.
    if (is_terminal_mark(d.c) && after < body.size() &&
        is_unicode_space(decode_at(body, after).c)) {
      append(body.substr(start, after - start));
      i = after;
      while (i < body.size()) {
        const auto s = decode_at(body, i);
        if (!is_unicode_space(s.c)) break;
        i += s.size;
      }
      start = i;
      continue;
    }
    i = after;
  }
  // For blank text this piece is empty and is dropped, so the result is empty.
  append(body.substr(start));
  return sentences;
}

}  // namespace brenvik
