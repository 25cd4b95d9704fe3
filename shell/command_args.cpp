/*
 * Turns the members of a call's JSON payload into typed values, or into an error text that names
 * the key, the command and the cause. Each typed reader first asks `find` for the member, then
 * checks its JSON type before `get`, which would throw on a mismatch. A reader only borrows the
 * arguments and the command name, so both must outlive it.
 */
#include "shell/command_args.h"

namespace brenvik {

namespace {

using json = nlohmann::json;

// How a value that has the wrong type is named in the cause.
std::string describe(const json &v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      // By default `dump` throws on invalid UTF-8; `replace` puts U+FFFD there, so building an
      // error text does not itself fail on such a string.
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the number 5 where text is wanted: "invalid type: integer `5`, expected a string".
std::string mismatch(const json &v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

}  // namespace

Error ArgReader::invalid(std::string_view key, std::string cause) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + cause);
}

// The pointer leads into the borrowed arguments, nothing is copied. Null comes back only when
// `optional` is true; a bytes payload is an error even then.
Result<const json *> ArgReader::find(std::string_view key, bool optional) const {
  if (!args_.json)
    return fail(invalid(key, "command " + std::string(command_) + " expected a value for key " +
                                 std::string(key) + " but the IPC call used a bytes payload"));
  const json &object = *args_.json;
  // An array or a bare value has no keys, so it counts as lacking this one.
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  if (optional) return nullptr;
  return fail(invalid(key, "command " + std::string(command_) + " missing required key " +
                               std::string(key)));
}

Result<std::string> ArgReader::string(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  // A required key never yields a null pointer, so only the outer result needs a check before
  // `**v`.
  if (!(*v)->is_string()) return fail(invalid(key, mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<bool> ArgReader::boolean(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return fail(invalid(key, mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  // The pointer test must come first: an absent key has no value to ask `is_null` of.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid(key, mismatch(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<DictationMode> ArgReader::mode(std::string_view key) const {
  constexpr std::string_view variants = "`spoken` or `translated`";
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  const json &value = **v;
  if (value.is_string()) {
    const auto &name = value.get_ref<const std::string &>();
    if (auto m = parse_dictation_mode(name)) return *m;
    return fail(invalid(key, "unknown variant `" + name + "`" +
                                 ", expected " + std::string(variants)));
  }
  if (value.is_object()) {
    // An empty object must fail here, since `begin()` below needs a member to point at.
    if (value.size() != 1) return fail(invalid(key, "invalid value: map of " + std::to_string(value.size()) +
                                                        " entries, expected a map with a single key"));
    const std::string &name = value.begin().key();
    const json &member = value.begin().value();
    auto m = parse_dictation_mode(name);
    if (!m)
      return fail(invalid(key, "unknown variant `" + name + "`" +
                                   ", expected " + std::string(variants)));
    // `{"spoken": null}` passes, while `{"spoken": 1}` fails with "invalid type: integer `1`,
    // expected unit variant".
    if (!member.is_null()) return fail(invalid(key, mismatch(member, "unit variant")));
    return *m;
  }
  return fail(invalid(key, mismatch(value, "a string or a map naming " + std::string(variants))));
}

Result<DictationMode> parse_dictation_mode(const CommandArgs &args, std::string_view command,
                                           std::string_view key) {
  return ArgReader(args, command).mode(key);
}

}  // namespace brenvik
