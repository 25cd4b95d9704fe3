// The "session" thread of a main-window recording: reads the microphone chunks until
// their channel closes and turns them into text, either as one hold-to-talk
// transcription or as a live stream (live and meeting). Ends with "level" 0 and
// "session-ended" whatever happened, and always stops its recorder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pipeline/audio/recorder.h"
#include "pipeline/session/meeting_backlog.h"
#include "pipeline/session/recording_holds.h"
#include "core/events.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/translate/meeting_file.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

inline constexpr auto LEVEL_INTERVAL = std::chrono::milliseconds(50);
inline constexpr uint64_t HOLD_SECONDS = 30;
inline constexpr size_t HOLD_MIN_SAMPLES = 4000;  // 0.25 s at 16 kHz

struct SessionParams {
  AppHandle app;
  SpeechJobs speech_jobs;
  TranslateJobs translate_jobs;
  ChunkReceiver audio_chunks;
  Sender<StopMessage> recorder_stop;
  std::string to;
  std::optional<std::string> from;
  bool live = false;
  SharedMeetingWriter meeting_writer;  // a meeting exactly when set
  SharedMeetingBacklog backlog;        // with `meeting_writer`: what its file lacks
  uint32_t sample_rate = 0;
  // Given back, and marked ended, just before "session-ended", so the recording that
  // owns this session can be told apart from one that still runs.
  SharedRecordingHolds holds;
};

void run_session(SessionParams params);

// Root mean square in 32-bit float arithmetic; 0 for no samples.
float chunk_level(std::span<const float> samples);

}  // namespace brenvik
