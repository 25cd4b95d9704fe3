// The speech worker "stt": the only thread that calls the speech engine and whisper.cpp.
//
// It owns `SpeechWorkerState`; every other thread reaches it by sending a `SpeechJob`.
// This file holds the state, the thread body, the model load and the one-window
// transcription that every non-streaming engine call goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/speech/engine_api.h"
#include "pipeline/speech/transcript.h"
#include "pipeline/workers/job_reply.h"
#include "pipeline/workers/worker.h"

namespace brenvik {

class WhisperContext;
class WhisperStream;

inline constexpr size_t ENGINE_OUTPUT_SIZE = 262144;
inline constexpr size_t TRANSCRIPT_WINDOW = 480000;  // 30 s at 16 kHz

struct SpeechWorkerState {
  std::vector<char> output_buffer = std::vector<char>(ENGINE_OUTPUT_SIZE, 0);
  std::filesystem::path speech_dir;
  std::shared_ptr<WhisperStream> whisper_stream;    // while an Arabic live stream is open
  std::shared_ptr<WhisperContext> whisper_context;  // loaded on first Arabic use
  bool brenvik_loaded = false;
  const EngineApi *engine = &velmor_engine();
};

using SpeechJob = WorkerJob<SpeechWorkerState>;
using SpeechJobs = JobSender<SpeechWorkerState>;

// Creates the channel and starts the detached "stt" thread; its sender, or the failure
// to start the thread.
Result<SpeechJobs> start_speech_worker(std::filesystem::path speech_dir,
                                       const EngineApi *engine = &velmor_engine());

// The thread body: state, log hooks, run loop.
void run_speech_worker(JobReceiver<SpeechWorkerState> jobs, std::filesystem::path speech_dir,
                       const EngineApi *engine = &velmor_engine());

// No code: the engine detects the language; an engine code: itself; otherwise
// "Brenvik does not support language '{}'".
Result<std::optional<std::string>> language_cstring(const std::optional<std::string> &code);

// What a model-load job tells whoever queued it: when it last kept a copy that did not
// load because a process still held it open for writing (that copy is tried again once
// it has been left alone for a while: its writer may have closed it unfinished).
class ModelLoadNote {
 public:
  void kept_open();
  std::optional<std::chrono::steady_clock::time_point> kept_open_at() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> kept_open_at_;
};

// Queues the load of `brenvik.qelt` at `model_path`; a failed push is ignored.
void queue_model_load(AppHandle app, const SpeechJobs &speech_jobs,
                      std::filesystem::path model_path,
                      std::shared_ptr<ModelLoadNote> note = nullptr);

void run_model_load_job(const AppHandle &app, const std::filesystem::path &model_path,
                        SpeechWorkerState &state, ModelLoadNote *note = nullptr);

// One transcription of at most 30 s (Arabic: any length, through Whisper).
Result<Transcript> transcribe_window(SpeechWorkerState &state, const float *samples,
                                     size_t count, const std::optional<std::string> &language,
                                     bool want_words);

// The readiness job: whether the Brenvik model is loaded. Waits behind queued work.
Result<bool> ask_brenvik_loaded(const SpeechJobs &speech_jobs);

}  // namespace brenvik
