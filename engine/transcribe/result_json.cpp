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

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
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
        } else {
          out += c;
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
