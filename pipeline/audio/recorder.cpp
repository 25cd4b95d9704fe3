/*
 * Runs microphone capture on its own thread and gives the caller a handle that ends it.
 * start_recorder creates the channels, moves the thread's ends into it and blocks until
 * run_recorder answers with the sample rate or an error. After that run_recorder only holds the
 * stream open until it is told to stop.
 */
#include "pipeline/audio/recorder.h"

#include <pthread.h>

namespace brenvik {

RecorderHandle::RecorderHandle(Sender<StopMessage> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

RecorderHandle &RecorderHandle::operator=(RecorderHandle &&o) noexcept {
  if (this != &o) {
    // The old thread must be joined first: assigning over a joinable std::thread terminates the
    // process.
    release();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

// The stop goes out before the join, which would otherwise wait on a thread still capturing.
void RecorderHandle::release() {
  stop_.send(StopMessage{});
  stop_.reset();
  if (thread_.joinable()) thread_.join();
}

void run_recorder(ChunkSender chunks, AppHandle app, ReplySender<Result<uint32_t>> ready,
                  Receiver<StopMessage> stop, MicrophoneOpener open) {
  auto opened = open(std::move(chunks), std::move(app));
  if (!opened) {
    ready.send(std::unexpected(opened.error()));
    return;
  }
  ready.send(opened->sample_rate);
  // The first stop message, or every stop sender gone, ends capture.
  stop.recv();
  opened->stream.reset();
}

Result<StartedRecorder> start_recorder(AppHandle app, MicrophoneOpener open) {
  auto [chunk_sender, chunk_receiver] = make_channel<AudioChunk>();
  auto [stop_sender, stop_receiver] = make_channel<StopMessage>();
  auto [ready_sender, ready_receiver] = job_reply<Result<uint32_t>>();
  std::thread thread;
  try {
    thread = std::thread([chunks = std::move(chunk_sender), app = std::move(app),
                          ready = std::move(ready_sender), stop = std::move(stop_receiver),
                          open = std::move(open)]() mutable {
      pthread_setname_np(pthread_self(), "recorder");
      run_recorder(std::move(chunks), std::move(app), std::move(ready), std::move(stop),
                   std::move(open));
    });
  } catch (const std::system_error &e) {
    return fail(Error("the recorder thread stopped", {e.what()}));
  }
  // Owning the thread before the wait means the error returns below join it through the handle's
  // destructor.
  RecorderHandle handle(std::move(stop_sender), std::move(thread));
  auto ready = ready_receiver.wait();
  if (!ready) return fail("the recorder thread stopped");
  if (!*ready) return fail(ready->error());
  return StartedRecorder{std::move(handle), std::move(chunk_receiver), **ready};
}

}  // namespace brenvik
