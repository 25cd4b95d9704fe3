// The writer of a meeting's audio copy: a "meeting-audio-w" thread with a queue of its
// own, so that a data folder that stalls (a network home, a failing USB disk) holds up
// only the copy, never the chunks on their way to the live transcript.
//
// The relay hands each chunk over with `write`, which never waits for the disk, and
// says it has no more with `close`; the thread appends them in order, asks the disk to
// keep them at most every `MEETING_AUDIO_SYNC_INTERVAL`, and ends once it has written
// the last. A failed append is reported and ends the copy where it stands: a gap would
// put the rest at the wrong time. A queue that grows past a minute of audio is said once
// on standard error; one that would grow past `MEETING_AUDIO_QUEUE_LIMIT` is a disk that
// does not answer: the queue is dropped, the copy ends where the disk left it, and the
// meeting goes on without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "pipeline/audio/recorder.h"
#include "pipeline/session/meeting_audio.h"

namespace brenvik {

// A power cut loses at most about this much of the copy.
inline constexpr std::chrono::seconds MEETING_AUDIO_SYNC_INTERVAL{5};
// The most audio the queue holds for a disk that has stopped taking it: 23 MB at 48 kHz.
inline constexpr std::chrono::seconds MEETING_AUDIO_QUEUE_LIMIT{120};
// The reason given when the queue is dropped.
inline constexpr std::string_view MEETING_AUDIO_STALLED =
    "its disk has not taken the last two minutes; the meeting goes on without it.";

struct MeetingAudioWriterHooks {
  using Clock = std::chrono::steady_clock;
  // The append or sync that failed, or the queue dropped (on the relay's thread then);
  // once in all.
  std::function<void(const Error &)> failed;
  std::function<void()> written;  // after the last chunk: the copy is complete
  MeetingAudioWrite write;        // the copy's bytes (empty: `pwrite`)
  MeetingAudioSync sync;          // the copy's syncs (empty: `sync_data`)
  std::function<Clock::time_point()> now;  // the time between syncs (empty: the clock's)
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

  // Asked by the thread after each chunk until it answers: from where the meeting file's
  // words may be missing (nothing while every append was saved). The thread then notes it
  // in the copy's header, so that neither the session nor the "translate" worker waits on
  // the copy's disk for it.
  void watch_words(std::function<std::optional<float>()> words_missing_from);

  // Samples handed over and not written yet, the one being written among them: more than
  // none at a quit's deadline means a disk that has not taken them.
  uint64_t unwritten() const { return state_->unwritten.load(std::memory_order_acquire); }
  // The queue was dropped: the copy ends where its disk stopped.
  bool given_up() const { return state_->given_up.load(std::memory_order_acquire); }

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<AudioChunk> queue;
    bool closed = false;
    std::function<std::optional<float>()> words_missing_from;
    std::atomic<uint64_t> unwritten{0};
    std::atomic<bool> given_up{false};
    std::atomic<bool> reported{false};  // the one failure said
  };

 private:
  MeetingAudioWriter(std::shared_ptr<State> state, std::function<void(const Error &)> failed,
                     uint32_t rate, std::filesystem::path copy)
      : state_(std::move(state)), failed_(std::move(failed)), rate_(rate), copy_(std::move(copy)) {}

  std::shared_ptr<State> state_;  // shared with the thread
  std::function<void(const Error &)> failed_;  // the relay's, until it closes
  uint32_t rate_ = 0;
  std::filesystem::path copy_;
  bool said_behind_ = false;
};

using SharedMeetingAudioWriter = std::shared_ptr<MeetingAudioWriter>;

}  // namespace brenvik
