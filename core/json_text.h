// Small JSON writers for event payloads: compact, UTF-8, locale-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal bad
// subsequence); valid text is returned unchanged.
std::string to_valid_utf8(std::string_view text);

// A JSON string literal with standard escaping; invalid UTF-8 becomes U+FFFD.
std::string json_string(std::string_view text);

// The shortest decimal that reads back as the same 32-bit float, always with a decimal
// point or an exponent (0 is "0.0", 1e20 is "1e20"); "null" when not finite.
std::string json_f32(float value);

inline std::string json_bool(bool value) { return value ? "true" : "false"; }

// A JSON string, or null.
std::string json_optional_string(const std::optional<std::string> &text);

}  // namespace brenvik
