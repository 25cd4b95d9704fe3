// Reading a command's arguments by key, with the argument errors the pages see:
//   "invalid args `{key}` for command `{command}`: {cause}"
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/state.h"

namespace brenvik {

// A call's payload: a JSON value (normally an object), or raw bytes, which no command
// takes.
struct CommandArgs {
  std::optional<nlohmann::json> json;  // nothing: the call carried a bytes payload

  static CommandArgs from_json(nlohmann::json value) { return CommandArgs{std::move(value)}; }
  static CommandArgs bytes() { return CommandArgs{std::nullopt}; }
};

class ArgReader {
 public:
  ArgReader(const CommandArgs &args, std::string_view command) : args_(args), command_(command) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // An absent key and JSON null are both none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // "spoken" or "translated", or a one-member object of that name whose value is null.
  Result<DictationMode> mode(std::string_view key) const;

 private:
  // The value at `key`, nothing for an absent key, or the argument error.
  Result<const nlohmann::json *> find(std::string_view key, bool optional) const;
  Error invalid(std::string_view key, std::string cause) const;

  const CommandArgs &args_;
  std::string_view command_;
};

// Reads one `DictationMode` argument (shared by `set_dictation` and `set_dictation_mode`).
Result<DictationMode> parse_dictation_mode(const CommandArgs &args, std::string_view command,
                                           std::string_view key);

}  // namespace brenvik
