// The writer of a meeting's audio copy: a "meeting-audio-w" thread with a queue of its
// own, so that a data folder that stalls (a network home, a failing USB disk) holds up
// only the copy, never the chunks on their way to the live transcript.
//
// The relay hands each chunk over with `write`, which never waits for the disk, and
// says it has no more with `close`; the thread appends them in order, asks the disk to
// keep them at most every `MEETING_AUDIO_SYNC_INTERVAL`, and after the last stays only
// to note a failed append of the meeting file, until `retire`. A failed append of the
// copy is reported and ends it where it stands: a gap would put the rest at the wrong
// time. A queue that grows past a minute of audio is said once on standard error; one
// that would grow past `MEETING_AUDIO_QUEUE_LIMIT` is a disk that does not answer: the
// queue is dropped, the copy ends where the disk left it, and the meeting goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  // could start. The hooks run on the thread, which lets go of all but `sync` and `now`
  // once the relay has ended.
  static Result<std::shared_ptr<MeetingAudioWriter>> start(SharedMeetingAudio audio,
                                                           MeetingAudioWriterHooks hooks);
  MeetingAudioWriter(const MeetingAudioWriter &) = delete;
  MeetingAudioWriter &operator=(const MeetingAudioWriter &) = delete;
  ~MeetingAudioWriter();

  // The relay's side, from one thread: queues a chunk, and ends the queue.
  void write(AudioChunk chunk);
  void close();

  // Asked by the thread after each chunk, and when `words_failed` says so, until it
  // answers: from where the meeting file's words may be missing (nothing while every
  // append was saved). The thread notes it in the copy's header, so that neither the
  // session nor the "translate" worker waits on the copy's disk for it.
  void watch_words(std::function<std::optional<float>()> words_missing_from);
  // An append of the meeting file failed: the thread asks at once, chunk or none, even
  // after the relay's end (a Stop, the worker still behind) or a give-up. Never waits.
  void words_failed();
  // Nothing can fail any more (the copy is gone or written out): once the relay has
  // ended, the thread does too.
  void retire();

  // Samples handed over and not written yet, the one being written among them: more than
  // none at a quit's deadline means a disk that has not taken them.
  uint64_t unwritten() const;
  // The queue was dropped: the copy ends where its disk stopped.
  bool given_up() const;

 private:
  struct State;
  // The thread's body.
  static void run(std::shared_ptr<State> state, SharedMeetingAudio audio,
                  MeetingAudioWriterHooks hooks);
  MeetingAudioWriter(std::shared_ptr<State> state, std::function<void(const Error &)> failed,
                     uint32_t rate, std::filesystem::path copy);

  std::shared_ptr<State> state_;  // shared with the thread
  std::function<void(const Error &)> failed_;  // the relay's, until it closes
  uint32_t rate_ = 0;
  std::filesystem::path copy_;
  bool said_behind_ = false;
};

using SharedMeetingAudioWriter = std::shared_ptr<MeetingAudioWriter>;

}  // namespace brenvik
