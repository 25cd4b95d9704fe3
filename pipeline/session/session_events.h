// The events a recording or a file transcription sends to every window, and the report
// of one final result. Payloads are compact JSON; a failed delivery is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/speech/transcript.h"
#include "pipeline/translate/translate_worker.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

inline constexpr std::string_view kLimitNotice = "Stopped at Brenvik's 30-second limit.";
inline constexpr std::string_view kTooShortNotice =
    "Hold the button (or the space bar) while you speak.";
inline constexpr std::string_view kNothingHeardNotice =
    "Didn't catch that. Try again a little closer to the microphone.";

struct TranscriptEvent {
  std::string text;
  bool append = false;
  std::string pending;
  std::string language;  // the chosen, else the detected language; "" when neither
  bool done = false;
  float ttft_ms = 0;
};

// The "transcript" payload: the six keys in field order.
std::string transcript_event_json(const TranscriptEvent &event);

void emit_transcript(const AppHandle &app, const TranscriptEvent &event);
void emit_notice(const AppHandle &app, std::string_view message);
void emit_level(const AppHandle &app, float level);
// "error" with the failure and its causes.
void emit_error(const AppHandle &app, const Error &error);
void emit_session_ended(const AppHandle &app);

// A final result of a hold recording or a file: "transcript", then its translation
// queued, or the nothing-heard notice when the text is blank.
void finish_transcript(const AppHandle &app, const TranslateJobs &translate_jobs,
                       const Transcript &transcript, const std::optional<std::string> &from,
                       const std::string &to);

// Leading and trailing white space removed.
std::string_view trim_text(std::string_view text);

}  // namespace brenvik
