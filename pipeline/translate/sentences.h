// Sentences as translation and the live transcript see them, in Unicode white space
// (core/unicode_text.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/unicode_text.h"

namespace brenvik {

// A sentence ends after ".", "!", "?" or "…" when white space follows; each sentence is
// trimmed and non-empty, and the rest after the last split is the last sentence.
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace brenvik
