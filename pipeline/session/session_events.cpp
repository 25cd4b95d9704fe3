/*
 * Turns what happens in a session into named application events whose payloads are JSON text, and
 * closes a finished transcript. The emit functions keep no state and pass each payload straight to
 * `app->emit`. `finish_transcript` builds on them: it sends the final text first, then either
 * queues its translation or says that nothing was heard.
 */
#include "pipeline/session/session_events.h"

#include "core/json_text.h"

namespace brenvik {

std::string_view trim_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  // Blank text ends here; `substr` would throw on `npos`.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  // The result points into the caller's buffer and must not outlive it. For " hi " `first` is 1
  // and `last` is 2, so the length is 2.
  return text.substr(first, last - first + 1);
}

std::string transcript_event_json(const TranscriptEvent &event) {
  std::string out = "{\"text\":";
  out += json_string(event.text);
  out += ",\"append\":";
  out += json_bool(event.append);
  out += ",\"pending\":";
  out += json_string(event.pending);
  out += ",\"language\":";
  out += json_string(event.language);
  out += ",\"done\":";
  out += json_bool(event.done);
  out += ",\"ttft_ms\":";
  out += json_f32(event.ttft_ms);
  out += '}';
  return out;
}

void emit_transcript(const AppHandle &app, const TranscriptEvent &event) {
  app->emit("transcript", transcript_event_json(event));
}

void emit_notice(const AppHandle &app, std::string_view message) {
  app->emit("notice", json_string(message));
}

void emit_level(const AppHandle &app, float level) { app->emit("level", json_f32(level)); }

void emit_error(const AppHandle &app, const Error &error) {
  app->emit("error", json_string(error.chain()));
}

void emit_session_ended(const AppHandle &app) { app->emit("session-ended", "null"); }

void finish_transcript(const AppHandle &app, const TranslateJobs &translate_jobs,
                       const Transcript &transcript, const std::optional<std::string> &from,
                       const std::string &to) {
  // A language chosen by the user wins over the one in the transcript.
  const std::string language = from ? *from : transcript.language;
  emit_transcript(app, TranscriptEvent{.text = transcript.text,
                                       .append = false,
                                       .pending = "",
                                       .language = language,
                                       .done = true,
                                       .ttft_ms = transcript.ttft_ms});
  // Trimming only decides whether there is anything to translate; the text is queued as it was
  // heard. Blank text still had its `done` event above.
  if (!trim_text(transcript.text).empty()) {
    queue_translation(app, translate_jobs, transcript.text, language, to, false);
  } else {
    emit_notice(app, kNothingHeardNotice);
  }
}

}  // namespace brenvik
