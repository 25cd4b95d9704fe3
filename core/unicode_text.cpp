/*
 * Decodes UTF-8 one code point at a time and uses that to trim, collapse and split text at Unicode
 * white space. The forward loops advance by the size each decoding reports, while trimming the end
 * steps backwards with `space_before`. No text is altered beyond its spaces: malformed bytes count
 * as non-space and are copied as they are.
 */
#include "core/unicode_text.h"

#include <cstdint>

namespace brenvik {

// Needs `i` below `s.size()`. A malformed sequence gives U+FFFD with size 1, so a caller's loop
// moves on and tries the next byte.
Decoded decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // `i + need` is the index of the last byte: E2 82 alone has size 2 and needs index 2, so it is
  // cut short.
  if (i + need >= s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, need + 1};
}

size_t space_before(std::string_view s, size_t end) {
  // Three bytes are enough, as the highest space in the list, U+3000, takes three.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    const size_t start = end - len;
    if ((static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) continue;  // inside a sequence
    const auto d = decode_at(s, start);
    // The sequence must end exactly at `end`; for C2 A0 the first pass skips A0 and the second
    // returns 2.
    return d.size == len && is_unicode_space(d.c) ? len : 0;
  }
  return 0;
}


bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_at(text, begin);
    if (!is_unicode_space(d.c)) break;
    begin += d.size;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (is_unicode_space(d.c)) {
      // A space is written only once a later character follows, and none is noted before the
      // first, so both ends come out trimmed.
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  bool in_piece = false;
  for (size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    const bool space = is_unicode_space(d.c);
    if (space && in_piece) pieces.emplace_back(text.substr(begin, i - begin));
    if (!space && !in_piece) begin = i;
    in_piece = !space;
    i += d.size;
  }
  if (in_piece) pieces.emplace_back(text.substr(begin));
  return pieces;
}

}  // namespace brenvik
