// What a live or meeting session has heard so far, and the flush of finished sentences
// to translation (live) or to the meeting file (meeting).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/session/meeting_backlog.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/speech/transcript.h"
#include "pipeline/translate/meeting_file.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

struct LiveTranscript {
  AppHandle app;
  TranslateJobs translate_jobs;
  std::string sentence_buffer;  // committed, not yet flushed; pieces joined by one blank
  std::vector<Word> words;      // committed since the last flush, on the stream clock
  std::optional<std::string> language;  // chosen, else the first detected; never changes
  std::string target;
  SharedMeetingWriter meeting_writer;  // set for a meeting only
  // Set with `meeting_writer` by a meeting session: what the file lacks, for the quit.
  SharedMeetingBacklog backlog;
  bool heard_speech = false;
  float last_word_end = 0;  // of the latest committed word, on the stream clock
};

// One live step: the samples at the device rate go to the speech worker's stream and
// its answer is applied. A resampling error, a lost reply or the worker's error is
// returned unchanged and nothing is applied.
Result<void> stream_chunk(uint32_t sample_rate, const SpeechJobs &speech_jobs,
                          std::vector<float> samples, LiveTranscript &live);

// Applies one update: language, committed text, the "transcript" event, the flush of
// finished sentences. `final` flushes everything left.
void on_stream_update(LiveTranscript &live, StreamUpdate update, bool final);

}  // namespace brenvik
