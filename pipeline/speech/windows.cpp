// Whole recordings of any length: 30-second windows, each next one starting at the last
// word of the one before, so no word is cut in half at a border.
#include <algorithm>
#include <string_view>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/speech/whisper_path.h"

namespace brenvik {

namespace {

constexpr size_t MIN_WINDOW_ADVANCE = 16000;  // 1 s

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

}  // namespace

Result<Transcript> transcribe_recording(SpeechWorkerState &state, const float *samples,
                                        size_t count, const std::optional<std::string> &language) {
  if (language && *language == "ar") return transcribe_with_whisper(state, samples, count, false);

  std::vector<std::string> pieces;
  std::string detected;
  float ttft = 0;
  size_t start = 0;
  while (start < count) {
    const size_t end = std::min(count, start + std::min(TRANSCRIPT_WINDOW, count - start));
    const bool more_after = count - start > TRANSCRIPT_WINDOW;
    std::optional<std::string> window_language = language;
    if (!window_language && !detected.empty()) window_language = detected;

    auto t = transcribe_window(state, samples + start, end - start, window_language, more_after);
    if (!t) return std::unexpected(t.error());
    if (detected.empty()) {
      detected = t->language;
      ttft = t->ttft_ms;
    }

    if (more_after && t->words.size() >= 2) {
      std::string piece;
      for (size_t i = 0; i + 1 < t->words.size(); ++i) {
        if (i > 0) piece += ' ';
        piece += trim_unicode_space(t->words[i].word);
      }
      pieces.push_back(std::move(piece));
      // The last word is heard again at the head of the next window; a word time that is
      // negative, not a number or past the end still moves at least one second on.
      const size_t last = seconds_to_samples(t->words.back().start, count - start);
      start += std::max(MIN_WINDOW_ADVANCE, last);
    } else {
      pieces.push_back(std::move(t->text));
      start = end;
    }
  }

  Transcript out;
  for (auto &piece : pieces) {
    if (is_blank(piece)) continue;
    if (!out.text.empty()) out.text += ' ';
    out.text += piece;
  }
  out.language = std::move(detected);
  out.ttft_ms = ttft;
  return out;
}

}  // namespace brenvik
