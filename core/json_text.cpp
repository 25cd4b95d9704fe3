/*
 * Turns raw text and numbers into JSON fragments. Strings pass through two stages: a scan that
 * replaces malformed UTF-8, then an escaping loop that relies on that cleaning. Floats are reduced
 * to their significant digits and a decimal exponent, from which the point, the padding zeros or
 * the exponent are placed by hand.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace brenvik {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to the length of
// the maximal invalid subsequence there.
size_t utf8_sequence(std::string_view s, size_t i, size_t &bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could start only overlong forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // The offending byte is not counted, so the caller scans it again as a possible start: E2 41
      // gives one U+FFFD and then "A".
      bad = k;
      return 0;
    }
  }
  return n;
}

}  // namespace

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(text, i, bad);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string json_string(std::string_view raw) {
  const std::string text = to_valid_utf8(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Where `char` is signed, a UTF-8 byte would compare as negative and be escaped as a control
    // character without this cast.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string json_f32(float value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits in scientific form, then laid out as plain decimals
  // for exponents in [-5, 16) and as d.ddde±x outside, the way JSON writers commonly do.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  const int nd = static_cast<int>(digits.size());
  // Zero keeps its sign, so negative zero comes out as "-0.0".
  if (digits == "0") return out + "0.0";
  if (exp10 >= -5 && exp10 < 16) {
    if (exp10 < 0) {
      out += "0.";
      // For 0.00015 the digits are "15" and the exponent is -4, so three zeros go in between.
      out.append(static_cast<size_t>(-exp10 - 1), '0');
      out += digits;
    } else if (exp10 + 1 >= nd) {
      out += digits;
      // For 1500 the digits are "15" and the exponent is 3: two zeros pad it to "1500.0".
      out.append(static_cast<size_t>(exp10 + 1 - nd), '0');
      out += ".0";
    } else {
      // For 12.5 the digits "125" with exponent 1 split after the second one.
      out += digits.substr(0, static_cast<size_t>(exp10 + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp10 + 1));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (nd > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exp10);
  return out;
}

std::string json_optional_string(const std::optional<std::string> &text) {
  return text ? json_string(*text) : "null";
}

}  // namespace brenvik
