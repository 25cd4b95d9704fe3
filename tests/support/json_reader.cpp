/*
 * Parses JSON by recursive descent into a tree of JsonValue and looks up members in it. One cursor
 * moves through the text, and each parsing method returns false at the first error, which
 * parse_json turns into nullopt, so a half-filled value never reaches its caller. The tree holds
 * its own copies of strings and may outlive the parsed text.
 */
#include "tests/support/json_reader.h"

#include <charconv>
#include <stdexcept>

namespace velmor::testing {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Chooses the parser from the first character after white space. `out` must be a fresh value,
  // because strings and members are appended and the false branch relies on the default boolean.
  // The depth limit bounds the recursion: the outermost value is at 0, and a value at 65 is
  // refused.
  bool value(JsonValue &out, int depth) {
    if (depth > 64) return false;
    space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = JsonValue::Kind::string;
      return string(out.text);
    }
    if (word("true")) return out.kind = JsonValue::Kind::boolean, out.boolean = true, true;
    if (word("false")) return out.kind = JsonValue::Kind::boolean, true;
    if (word("null")) return out.kind = JsonValue::Kind::null, true;
    return number(out);
  }

  bool finished() {
    space();
    return at_ == s_.size();
  }

 private:
  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
      ++at_;
  }
  // Matches a prefix only; in truex the leftover x is refused by whatever reads next.
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool object(JsonValue &out, int depth) {
    out.kind = JsonValue::Kind::object;
    ++at_;
    space();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    // The empty object is handled above, so each pass requires a key and a trailing comma, as in
    // {"a":1,}, fails.
    for (;;) {
      space();
      std::string key;
      if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return false;
      space();
      if (at_ >= s_.size() || s_[at_++] != ':') return false;
      JsonValue v;
      if (!value(v, depth + 1)) return false;
      out.members.push_back({std::move(key), std::move(v)});
      space();
      if (at_ >= s_.size()) return false;
      const char c = s_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }
  bool array(JsonValue &out, int depth) {
    out.kind = JsonValue::Kind::array;
    ++at_;
    space();
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    // Each pass requires a value, so [1,] fails at the bracket.
    for (;;) {
      JsonValue v;
      if (!value(v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      space();
      if (at_ >= s_.size()) return false;
      const char c = s_[at_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool string(std::string &out) {
    ++at_;
    while (at_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up are not taken for control characters below 0x20; they
      // are copied unchanged.
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          unsigned code = 0;
          const auto r = std::from_chars(s_.data() + at_, s_.data() + at_ + 4, code, 16);
          if (r.ptr != s_.data() + at_ + 4 || code >= 0x80) return false;
          out.push_back(static_cast<char>(code));
          at_ += 4;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Checks the form before converting, since from_chars alone would also take inf, nan or a number
  // ending in its point.
  bool number(JsonValue &out) {
    const size_t first = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    auto digits = [&] {
      const size_t d = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ > d;
    };
    if (!digits()) return false;
    // The comma expression steps over the point and then requires a digit, so "1." fails.
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    out.kind = JsonValue::Kind::number;
    out.text = std::string(s_.substr(first, at_ - first));
    const auto r = std::from_chars(s_.data() + first, s_.data() + at_, out.number);
    // A well-formed number too large for a double, such as 1e999, fails here.
    return r.ec == std::errc();
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

// Searches in written order, so the first of several equal names is returned.
const JsonValue &JsonValue::operator[](std::string_view key) const {
  for (const auto &[name, value] : members)
    if (name == key) return value;
  throw std::out_of_range("no member " + std::string(key));
}

bool JsonValue::has(std::string_view key) const {
  for (const auto &[name, value] : members)
    if (name == key) return true;
  return false;
}

std::optional<JsonValue> parse_json(std::string_view text) {
  Reader reader(text);
  JsonValue v;
  if (!reader.value(v, 0) || !reader.finished()) return std::nullopt;
  return v;
}

}  // namespace velmor::testing
