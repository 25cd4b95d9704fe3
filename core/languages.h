// The eight language codes of the system and their English names.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brenvik {

struct LanguageRow {
  std::string_view code;
  std::string_view name;
};

// In this order everywhere a list of languages is shown or walked.
inline constexpr std::array<LanguageRow, 8> LANGUAGE_NAMES{{
    {"en", "English"},
    {"de", "German"},
    {"fr", "French"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"nl", "Dutch"},
    {"pl", "Polish"},
    {"ar", "Arabic"},
}};

// The codes the speech engine recognises; "ar" always goes to Whisper.
inline constexpr std::array<std::string_view, 7> ENGINE_LANGUAGES{"en", "de", "fr", "es",
                                                                  "it", "nl", "pl"};

// The English name of a code of the table; any other code comes back unchanged.
std::string language_name(std::string_view code);

// The table's own copy of `code`, or nothing for a code outside the table. Paths and
// engine arguments are formed from what this returns, never from outside text, so a
// crafted code can never name a path.
std::optional<std::string_view> known_language(std::string_view code);

bool is_engine_language(std::string_view code);

// Accepts exactly the eight codes; otherwise "unsupported language '{}'".
Result<std::string_view> check_language_code(std::string_view code);

}  // namespace brenvik
