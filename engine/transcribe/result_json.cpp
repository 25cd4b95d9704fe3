#include "engine/transcribe/result_json.h"

#include <charconv>
#include <cmath>

namespace velmor {
namespace {

void append_member(std::string &out, std::string_view prefix, std::string_view name) {
  out += '"';
  out += prefix;
  out += name;
  out += "\":";
}

void append_string(std::string &out, std::string_view text) {
  out += '"';
  out += json_escape(text);
  out += '"';
}

void append_words(std::string &out, const std::vector<EngineWord> &words) {
  out += '[';
  for (size_t i = 0; i < words.size(); ++i) {
    const EngineWord &w = words[i];
    if (i > 0) out += ',';
    out += "{\"word\":";
    append_string(out, w.text);
    out += ",\"start\":";
    append_fixed(out, w.start, 2);
    out += ",\"end\":";
    append_fixed(out, w.end, 2);
    out += ",\"probability\":";
    append_fixed(out, w.probability, 3);
    out += '}';
  }
  out += ']';
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are
// not one (a stray continuation byte, a cut or overlong sequence, a surrogate).
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  return length;
}

}  // namespace

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else if (byte < 0x80) {
          out += static_cast<char>(byte);
        } else if (const size_t n = utf8_sequence_length(text, i); n > 0) {
          out.append(text.substr(i, n));
          i += n - 1;
        } else {
          // A byte token can decode to a lone byte; JSON text must be UTF-8, so such a
          // byte becomes U+FFFD rather than making the whole result unreadable.
          out += "\xEF\xBF\xBD";
        }
    }
  }
  return out;
}

std::string join_words_text(const std::vector<EngineWord> &words) {
  std::string text;
  for (const EngineWord &w : words) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

void append_fixed(std::string &out, double value, int decimals) {
  // to_chars is the C locale's fixed-point formatting, whatever the process locale is;
  // a non-finite figure would not be JSON at all.
  if (!std::isfinite(value)) value = 0.0;
  char buffer[400];  // the largest double has 309 integer digits
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec == std::errc())
    out.append(buffer, end);
  else
    out += '0';
}

std::string_view language_code(const EngineModel &model, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= model.language_codes.size()) return {};
  return model.language_codes[static_cast<size_t>(index)];
}

std::string write_result_json(const EngineModel &model, std::string_view text,
                              const DecodeResult &result, bool with_words,
                              std::string_view key_prefix, double ttft_seconds) {
  std::string out = "{";
  append_member(out, key_prefix, "text");
  append_string(out, text);
  out += ',';
  // Codes come from vocabulary pieces: escaped like any other text of the checkpoint.
  append_member(out, key_prefix, "language");
  append_string(out, language_code(model, result.language));
  out += ',';
  if (with_words) {
    append_member(out, key_prefix, "words");
    append_words(out, result.words);
    out += ',';
  }
  append_member(out, key_prefix, "ttft_ms");
  append_fixed(out, ttft_seconds * 1000.0, 1);
  out += ',';
  append_member(out, key_prefix, "decode_tps");
  const double tps = result.decode_seconds > 0.0 ? result.token_count / result.decode_seconds : 0.0;
  append_fixed(out, tps, 1);
  out += '}';
  return out;
}

std::string write_stream_json(const EngineModel &model, const StreamResult &result,
                              int32_t language, double received_seconds) {
  std::string out = "{\"text\":";
  append_string(out, join_words_text(result.words));
  out += ",\"words\":";
  append_words(out, result.words);
  out += ",\"pending\":";
  append_string(out, result.pending_text);
  out += ",\"language\":";
  append_string(out, language_code(model, language));
  out += ",\"received\":";
  append_fixed(out, received_seconds, 2);
  out += ",\"pass_ms\":";
  append_fixed(out, result.pass_seconds * 1000.0, 1);
  out += '}';
  return out;
}

}  // namespace velmor
