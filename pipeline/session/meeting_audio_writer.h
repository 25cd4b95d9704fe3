// The writer of a meeting's audio copy: a "meeting-audio-w" thread with a queue of its
// own, so that a data folder that stalls (a network home, a failing USB disk) holds up
// only the copy, never the chunks on their way to the live transcript.
//
// The relay hands each chunk over with `write`, which never waits for the disk, and
// says it has no more with `close`; the thread appends them in order, asks the disk to
// keep them at most every `MEETING_AUDIO_SYNC_INTERVAL`, and ends once it has written
// the last. A failed append is reported and ends the copy where it stands: a gap would
// put the rest at the wrong time. A queue that grows past a minute of audio is said once
// on standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/error.h"
#include "pipeline/audio/recorder.h"
#include "pipeline/session/meeting_audio.h"

namespace brenvik {

// A power cut loses at most about this much of the copy.
inline constexpr std::chrono::seconds MEETING_AUDIO_SYNC_INTERVAL{5};

struct MeetingAudioWriterHooks {
  std::function<void(const Error &)> failed;  // the append or sync that failed, once
  std::function<void()> written;              // after the last chunk: the copy is complete
  MeetingAudioWrite write;                    // the copy's bytes (empty: `pwrite`)
};

class MeetingAudioWriter {
 public:
  // Starts the thread for `audio`; "couldn't start the meeting audio thread" when none
  // could start. The hooks run on the thread.
  static Result<std::shared_ptr<MeetingAudioWriter>> start(SharedMeetingAudio audio,
                                                           MeetingAudioWriterHooks hooks);
  MeetingAudioWriter(const MeetingAudioWriter &) = delete;
  MeetingAudioWriter &operator=(const MeetingAudioWriter &) = delete;
  ~MeetingAudioWriter() { close(); }

  // The relay's side, from one thread: queues a chunk, and ends the queue.
  void write(AudioChunk chunk);
  void close();

  // Samples handed over and not written yet, the one being written among them: more than
  // none at a quit's deadline means a disk that has not taken them.
  uint64_t unwritten() const { return unwritten_->load(std::memory_order_acquire); }

 private:
  MeetingAudioWriter(ChunkSender chunks, std::shared_ptr<std::atomic<uint64_t>> unwritten,
                     uint32_t rate, std::filesystem::path copy)
      : chunks_(std::move(chunks)),
        unwritten_(std::move(unwritten)),
        rate_(rate),
        copy_(std::move(copy)) {}

  ChunkSender chunks_;
  std::shared_ptr<std::atomic<uint64_t>> unwritten_;  // shared with the thread
  uint32_t rate_ = 0;
  std::filesystem::path copy_;
  bool said_behind_ = false;
};

using SharedMeetingAudioWriter = std::shared_ptr<MeetingAudioWriter>;

}  // namespace brenvik
