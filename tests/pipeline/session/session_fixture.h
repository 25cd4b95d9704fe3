// What the session tests drive a recording with: a scripted microphone, a speech engine
// that answers from a script, and a view of the events without the meter's levels.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/audio/recorder.h"
#include "pipeline/speech/engine_api.h"
#include "tests/pipeline/support/live_steps.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/scripted_microphone.h"

namespace brenvik::testing {

inline std::vector<AudioChunk> constant_chunks(size_t count, size_t size, float value = 0.25f) {
  return std::vector<AudioChunk>(count, AudioChunk(size, value));
}

// The speech engine as a script, shared by every test of the binary; `reset` between
// tests. Stream answers are taken in order; an answer "!text" fails with that text.
struct ScriptedEngine {
  static inline std::mutex mutex;
  static inline std::string transcript_json;
  static inline std::deque<std::string> stream_answers;
  static inline std::deque<std::string> stop_answers;
  static inline std::string last_error_text;
  static inline std::vector<int> transcribe_counts, stream_counts;
  static inline std::vector<std::string> stream_languages;
  static inline int stops = 0;
  // Runs once, on the speech worker, before the next stream answer is given.
  static inline std::function<void()> before_next_stream;
  // Runs on the speech worker before stop answer number `before_stop_at` (counted from 1:
  // a session's opening stop is the first) is given.
  static inline std::function<void()> before_stop;
  static inline int before_stop_at = 0;

  static void reset() {
    std::lock_guard lock(mutex);
    transcript_json = R"({"text":"","language":""})";
    stream_answers.clear();
    stop_answers.clear();
    transcribe_counts.clear();
    stream_counts.clear();
    stream_languages.clear();
    stops = 0;
    before_next_stream = nullptr;
    before_stop = nullptr;
    before_stop_at = 0;
  }

  static int write(std::string answer, char *out, int cap) {
    if (!answer.empty() && answer[0] == '!') {
      last_error_text = answer.substr(1);
      return -1;
    }
    std::snprintf(out, static_cast<size_t>(cap), "%s", answer.c_str());
    return 0;
  }
  static std::string next(std::deque<std::string> &answers) {
    if (answers.empty()) return R"({"text":"","words":[],"pending":"","language":""})";
    auto a = answers.front();
    answers.pop_front();
    return a;
  }

  static int load(const void *, size_t) { return 0; }
  static int transcribe(const float *, int n, const char *, const char *, int, char *out,
                        int cap) {
    std::lock_guard lock(mutex);
    transcribe_counts.push_back(n);
    return write(transcript_json, out, cap);
  }
  static int process(const float *, int n, const char *language, const char *, char *out,
                     int cap) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = std::exchange(before_next_stream, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    stream_counts.push_back(n);
    stream_languages.push_back(language ? language : "(detect)");
    return write(next(stream_answers), out, cap);
  }
  static int stop(char *out, int cap) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      if (++stops == before_stop_at) hook = before_stop;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    return write(next(stop_answers), out, cap);
  }
  static const char *last_error() { return last_error_text.c_str(); }

  static const EngineApi *api() {
    static const EngineApi table{load, transcribe, process, stop, last_error};
    return &table;
  }
};

// One word of an engine answer's "words", from `start` to `end` seconds.
inline std::string word(const char *text, double start, double end) {
  return std::string(R"({"word":")") + text + R"(","start":)" + std::to_string(start) +
         R"(,"end":)" + std::to_string(end) + "}";
}

// The chunks of `mic` go one by one to a speech worker that keeps up: each live step
// holds exactly what arrived since the last one.
inline void keep_up_with_the_engine(ScriptedMicrophone &mic) {
  mic.before_chunk = keeping_up(
      mic.chunks, mic.rate,
      [] {
        std::lock_guard lock(ScriptedEngine::mutex);
        return ScriptedEngine::stream_counts.size();
      },
      mic.closed);
}

// The events of the session's own thread as "name payload" lines, without the meter's
// levels (their number depends on timing) and without the translation worker's events.
inline std::vector<std::string> session_events(const RecordingSink &sink) {
  std::vector<std::string> out;
  for (const auto &e : sink.events()) {
    if (e.event == "level" && e.payload != "0.0") continue;
    if (e.event == "translation" || e.event == "meeting-saved") continue;
    out.push_back(e.event + " " + e.payload);
  }
  return out;
}

}  // namespace brenvik::testing
