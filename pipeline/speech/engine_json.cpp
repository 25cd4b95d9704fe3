/*
 * Turns the engine's JSON text into a Transcript or a StreamUpdate. Both readers pass a lambda to
 * read_object, which parses strictly, checks that the root is an object and runs the lambda on it.
 * The field helpers throw ReadFault; read_object turns that, the JSON library's exceptions and a
 * lack of memory into a failed Result, so callers get these as values.
 */
#include "pipeline/speech/engine_json.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenvik {

namespace {

using nlohmann::json;

struct ReadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON value and refuses an object that names a key twice.
json parse_strict(std::string_view text) {
  // One set of key names per object still open, innermost last. So {"a":{"a":1}} passes, as the
  // two keys sit in different sets, while {"a":1,"a":2} fails.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int, json::parse_event_t event, json &parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto &k = parsed.get_ref<const std::string &>();
        // Without this throw the library would accept the text and keep just one of the two
        // values.
        if (!keys.empty() && !keys.back().insert(k).second)
          throw ReadFault("duplicate field `" + k + "`");
        break;
      }
      default: break;
    }
    // True keeps the parsed value; the callback watches the keys and filters nothing out.
    return true;
  };
  return json::parse(text.begin(), text.end(), callback);
}

const char *type_name(const json &v) {
  if (v.is_string()) return "a string";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  if (v.is_array()) return "an array";
  return "an object";
}

[[noreturn]] void wrong_type(std::string_view key, const char *expected, const json &v) {
  throw ReadFault("invalid type for `" + std::string(key) + "`: " + type_name(v) +
                  ", expected " + expected);
}

std::string read_string(const json &obj, std::string_view key) {
  auto it = obj.find(key);
  // An absent key gives "", but a key that is present with null goes on to the type check and
  // fails.
  if (it == obj.end()) return {};
  if (!it->is_string()) wrong_type(key, "a string", *it);
  return it->get<std::string>();
}

float read_float(const json &v, std::string_view key) {
  if (!v.is_number()) wrong_type(key, "a number", v);
  // Integers pass too, so 3 and 3.0 both read as 3.0f; the double is then narrowed to float.
  return static_cast<float>(v.get<double>());
}

std::vector<Word> read_words(const json &obj) {
  std::vector<Word> words;
  auto it = obj.find("words");
  if (it == obj.end()) return words;
  if (!it->is_array()) wrong_type("words", "an array", *it);
  for (const auto &w : *it) {
    if (!w.is_object()) wrong_type("words", "an array of objects", w);
    Word word;
    // Checked before the at() calls, so a missing key is reported in this reader's words instead
    // of the library's. One bad word fails the whole text.
    for (const char *key : {"word", "start", "end"})
      if (!w.contains(key)) throw ReadFault(std::string("missing field `") + key + "` in a word");
    const auto &text = w.at("word");
    if (!text.is_string()) wrong_type("word", "a string", text);
    word.word = text.get<std::string>();
    word.start = read_float(w.at("start"), "start");
    word.end = read_float(w.at("end"), "end");
    words.push_back(std::move(word));
  }
  return words;
}

// The result type comes from what the body returns; the call inside decltype is never run.
template <class Body>
auto read_object(std::string_view text, Body body) -> Result<decltype(body(json()))> {
  try {
    json root = parse_strict(text);
    if (!root.is_object()) throw ReadFault(std::string("invalid type: ") + type_name(root) +
                                           ", expected an object");
    return body(root);
  } catch (const ReadFault &e) {
    return fail(e.what());
  } catch (const json::exception &e) {
    // Syntax errors from the parser arrive here, text after the closing brace included.
    return fail(e.what());
  } catch (const std::bad_alloc &) {
    return fail("out of memory");
  }
}

}  // namespace

Result<Transcript> read_engine_result(std::string_view text) {
  return read_object(text, [](const json &root) {
    Transcript t;
    t.text = read_string(root, "text");
    t.language = read_string(root, "language");
    if (auto it = root.find("ttft_ms"); it != root.end()) t.ttft_ms = read_float(*it, "ttft_ms");
    t.words = read_words(root);
    return t;
  });
}

Result<StreamUpdate> read_engine_stream(std::string_view text) {
  return read_object(text, [](const json &root) {
    StreamUpdate u;
    u.text = read_string(root, "text");
    u.words = read_words(root);
    u.pending = read_string(root, "pending");
    u.language = read_string(root, "language");
    return u;
  });
}

}  // namespace brenvik
