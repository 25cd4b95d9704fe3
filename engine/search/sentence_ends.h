// Where sentences end in a list of recognised words: final punctuation, the
// abbreviations of the pass's language, initialisms and the capital of the next word.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/search/engine_word.h"

namespace velmor {

// The abbreviation list of a language code: "de", "fr", "es", "it", "nl" and "pl" have
// their own; every other code (also "" or longer ones) gets the default list. A list is
// one text of space-separated entries with a space at both ends; an entry ending in "#"
// counts only in front of a number.
std::string_view abbreviations_for_language(std::string_view code);

// True when `word` is an entry of `list` (as "word#" when `before_number`).
bool is_abbreviation(std::string_view list, std::string_view word, bool before_number);

// True when the first character after spaces and opening quotes and brackets is an
// uppercase letter (or, with `allow_digit`, an ASCII digit).
bool starts_with_capital(std::string_view text, bool allow_digit);

// Whether words[index] ends a sentence; reads the texts of words index and index + 1.
// An index past the end gives false.
bool word_ends_sentence(const std::vector<EngineWord> &words, size_t index, std::string_view list);

}  // namespace velmor
