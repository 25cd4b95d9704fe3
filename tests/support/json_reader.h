// A small strict JSON reader for checking the engine's output in tests: the whole text
// must be one value with nothing after it; strings keep their escapes decoded (\uXXXX
// below 0x80 only, which is all the engine writes); numbers are kept as text and value.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::testing {

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // a string's value, or a number as written
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // in written order

  // The member named `key`; throws std::out_of_range when absent or not an object.
  const JsonValue &operator[](std::string_view key) const;
  bool has(std::string_view key) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// nullopt when the text is not exactly one well-formed JSON value.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace velmor::testing
