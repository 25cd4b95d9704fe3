// The "recorder" protocol shared by the main window's recordings and the dictation.
//
// A "recorder" thread opens the default input device, answers once on its ready reply
// with the device rate or an error, then waits for one stop message (or the closing of
// the stop channel). While it runs, the capture callback sends one mono chunk at the
// device rate per hardware buffer; the chunk channel closes when capture ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/workers/channel.h"
#include "pipeline/workers/job_reply.h"

namespace brenvik {

using AudioChunk = std::vector<float>;
using ChunkSender = Sender<AudioChunk>;
using ChunkReceiver = Receiver<AudioChunk>;
struct StopMessage {};

// An open input stream; destroying it stops the device and closes the chunk channel.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

struct OpenedMicrophone {
  std::unique_ptr<CaptureStream> stream;
  uint32_t sample_rate = 0;
};

// Opens the microphone; consumes the sender and the handle in every case (on failure
// the chunk channel is closed when the error is returned).
using MicrophoneOpener = std::function<Result<OpenedMicrophone>(ChunkSender, AppHandle)>;

// The main window's microphone: the default source of the sound server.
Result<OpenedMicrophone> open_microphone(ChunkSender chunks, AppHandle app);

// The dictation's microphone: the same device, formats and errors, and its callback
// also sends the widget a "level" at most every 50 ms, the first once 50 ms have passed
// since `level_from`. A failing stream is not reported as an event.
Result<OpenedMicrophone> open_dictation_microphone(ChunkSender chunks, AppHandle app,
                                                   std::chrono::steady_clock::time_point level_from);
// What a dictation opens its microphone with: `open_dictation_microphone`, or a
// stand-in. The press reads the level time itself, just before it starts the recorder.
using DictationMicrophoneOpener = std::function<Result<OpenedMicrophone>(
    ChunkSender, AppHandle, std::chrono::steady_clock::time_point level_from)>;

// Body of a "recorder" thread.
void run_recorder(ChunkSender chunks, AppHandle app, ReplySender<Result<uint32_t>> ready,
                  Receiver<StopMessage> stop, MicrophoneOpener open);

// A running "recorder" thread: releasing it sends the stop message and joins the thread.
class RecorderHandle {
 public:
  RecorderHandle() = default;
  RecorderHandle(Sender<StopMessage> stop, std::thread thread);
  RecorderHandle(RecorderHandle &&) noexcept = default;
  RecorderHandle &operator=(RecorderHandle &&o) noexcept;
  ~RecorderHandle() { release(); }

  // Stop and join now; a recorder that has already ended is no error.
  void release();
  // A sender of the stop message, for a session that ends its own recorder.
  Sender<StopMessage> stop_sender() const { return stop_; }

 private:
  Sender<StopMessage> stop_;
  std::thread thread_;
};

struct StartedRecorder {
  RecorderHandle handle;
  ChunkReceiver chunks;
  uint32_t sample_rate = 0;
};

// Starts a "recorder" thread and waits for its ready answer: the open microphone's
// error, or "the recorder thread stopped" when it ended without answering.
Result<StartedRecorder> start_recorder(AppHandle app, MicrophoneOpener open = open_microphone);

}  // namespace brenvik
