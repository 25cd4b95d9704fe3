// White space and code points of UTF-8 text, the Unicode way: the white-space set is
// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Bytes that start no valid sequence count as one ordinary character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

struct Decoded {
  char32_t c;   // U+FFFD for a byte that starts no valid sequence
  size_t size;  // bytes taken, at least 1
};

// The code point at byte `i` of `s` (i < s.size()).
Decoded decode_at(std::string_view s, size_t i);

bool is_unicode_space(char32_t c);

// `text` without leading and trailing white space.
std::string_view trim_unicode_space(std::string_view text);

// Every run of white space becomes one blank; none is kept at either end.
std::string collapse_unicode_space(std::string_view text);

// The pieces between runs of white space.
std::vector<std::string> split_unicode_space(std::string_view text);

// The byte length of the white-space character that ends at `end`, or 0.
size_t space_before(std::string_view s, size_t end);

}  // namespace brenvik
