/*
 * Answers questions about language codes by exact, case-sensitive comparison with the header's
 * constant tables.
 */
#include "core/languages.h"

#include <algorithm>

namespace brenvik {

std::string language_name(std::string_view code) {
  for (const auto &row : LANGUAGE_NAMES)
    if (row.code == code) return std::string(row.name);
  return std::string(code);
}

// The returned view points into the constant table, so it stays valid after the buffer behind
// `code` is gone.
std::optional<std::string_view> known_language(std::string_view code) {
  for (const auto &row : LANGUAGE_NAMES)
    if (row.code == code) return row.code;
  return std::nullopt;
}

bool is_engine_language(std::string_view code) {
  return std::ranges::find(ENGINE_LANGUAGES, code) != ENGINE_LANGUAGES.end();
}

Result<std::string_view> check_language_code(std::string_view code) {
  if (auto known = known_language(code)) return *known;
  return fail("unsupported language '" + std::string(code) + "'");
}

}  // namespace brenvik
