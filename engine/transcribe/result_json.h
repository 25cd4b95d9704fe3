// The JSON texts of the engine: the result of a whole recording and the stream update.
// Written by hand, without white space, with a fixed member order and fixed number
// formats that do not depend on the process locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/engine_model.h"
#include "engine/search/engine_word.h"
#include "engine/transcribe/pass.h"

namespace velmor {

// What one stream call reports: the words it committed, the pending hypothesis of its
// last pass, and the wall-clock time its passes took.
struct StreamResult {
  std::vector<EngineWord> words;
  std::string pending_text;
  double pass_seconds = 0.0;
};

// Quotes, backslashes and control bytes escaped, valid UTF-8 sequences copied
// unchanged, and any byte that starts no valid sequence (a byte token can decode to a
// lone one) replaced by U+FFFD, so the result is always valid JSON text.
std::string json_escape(std::string_view text);

// The word texts separated by single spaces.
std::string join_words_text(const std::vector<EngineWord> &words);

// Fixed-point text of value with `decimals` digits, always with a period; values that
// are not finite are written as 0.
void append_fixed(std::string &out, double value, int decimals);

// The language code of index, or "" for a negative or unlisted index.
std::string_view language_code(const EngineModel &model, int32_t index);

// {"text", "language", ["words",] "ttft_ms", "decode_tps"}, each outer member name
// preceded by key_prefix.
std::string write_result_json(const EngineModel &model, std::string_view text,
                              const DecodeResult &result, bool with_words,
                              std::string_view key_prefix, double ttft_seconds);

// {"text", "words", "pending", "language", "received", "pass_ms"}; `received` is the
// stream time of the end of all audio received.
std::string write_stream_json(const EngineModel &model, const StreamResult &result,
                              int32_t language, double received_seconds);

}  // namespace velmor
