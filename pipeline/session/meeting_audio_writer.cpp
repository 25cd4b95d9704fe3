#include "pipeline/session/meeting_audio_writer.h"

#include <cstdio>
#include <utility>

#include "pipeline/workers/worker.h"

namespace brenvik {

namespace {

using Clock = std::chrono::steady_clock;

void run_writer(ChunkReceiver chunks, SharedMeetingAudio audio, MeetingAudioWriterHooks hooks,
                std::shared_ptr<std::atomic<uint64_t>> unwritten) {
  bool writing = true;
  auto synced = Clock::now();
  while (auto chunk = chunks.recv()) {
    if (writing) {
      auto written = audio->append(*chunk, hooks.write);
      if (written && Clock::now() - synced >= MEETING_AUDIO_SYNC_INTERVAL) {
        written = audio->sync();
        synced = Clock::now();
      }
      if (!written) {
        writing = false;
        if (hooks.failed) hooks.failed(written.error());
      }
    }
    unwritten->fetch_sub(chunk->size(), std::memory_order_acq_rel);
  }
  if (hooks.written) hooks.written();
}

}  // namespace

Result<SharedMeetingAudioWriter> MeetingAudioWriter::start(SharedMeetingAudio audio,
                                                           MeetingAudioWriterHooks hooks) {
  auto [to_writer, from_relay] = make_channel<AudioChunk>();
  auto unwritten = std::make_shared<std::atomic<uint64_t>>(0);
  SharedMeetingAudioWriter writer(
      new MeetingAudioWriter(std::move(to_writer), unwritten, audio->rate(), audio->path()));
  if (!spawn_named_thread("meeting-audio-w",
                          [from = std::move(from_relay), audio = std::move(audio),
                           hooks = std::move(hooks), unwritten = std::move(unwritten)]() mutable {
                            run_writer(std::move(from), std::move(audio), std::move(hooks),
                                       std::move(unwritten));
                          }))
    return fail("couldn't start the meeting audio thread");
  return writer;
}

void MeetingAudioWriter::write(AudioChunk chunk) {
  if (!chunks_) return;
  const uint64_t size = chunk.size();
  // Counted before it is queued, so the thread never takes away more than was given.
  const uint64_t behind = unwritten_->fetch_add(size, std::memory_order_acq_rel) + size;
  if (!chunks_.send(std::move(chunk))) {
    unwritten_->fetch_sub(size, std::memory_order_acq_rel);
    return;
  }
  if (!said_behind_ && behind > uint64_t{rate_} * 60) {
    said_behind_ = true;
    std::fprintf(stderr,
                 "meeting: the copy of the meeting audio in %s is more than a minute behind the "
                 "microphone: its disk is slow or does not answer\n",
                 copy_.c_str());
  }
}

void MeetingAudioWriter::close() { chunks_.reset(); }

}  // namespace brenvik
