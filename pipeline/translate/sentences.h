// Sentences and white space as translation sees them: Unicode white space throughout
// (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not UTF-8 count as other characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brenvik {

bool is_unicode_space(char32_t c);

// `text` without white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The words of `text` (split at runs of white space) joined with single spaces.
std::string collapse_unicode_space(std::string_view text);

// A sentence ends after ".", "!", "?" or "…" when white space follows; each sentence is
// trimmed and non-empty, and the rest after the last split is the last sentence.
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace brenvik
