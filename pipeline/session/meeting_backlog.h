// What a meeting has heard that its file does not hold yet, for the quit, which ends the
// process within moments: the pieces still queued on the "translate" worker and the words
// shown but not flushed would be lost. The worker gets a short time for the queued ones,
// then `write_at_quit` appends the rest untranslated and seals the file, so no entry is
// written twice; the audio no word covers goes from the meeting's copy to a WAV.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/session/meeting_audio.h"
#include "pipeline/session/meeting_audio_writer.h"
#include "pipeline/translate/meeting_file.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

class MeetingBacklog : public std::enable_shared_from_this<MeetingBacklog> {
 public:
  using Clock = std::chrono::steady_clock;

  // `audio`: the meeting's copy of what the microphone delivered, or null when it has none.
  explicit MeetingBacklog(SharedMeetingWriter writer, SharedMeetingAudio audio = nullptr)
      : writer_(std::move(writer)), audio_(std::move(audio)) {}

  // Times are on the stream clock; an `end` is that of the text's last committed word (0
  // for none). Numbers a flushed piece and keeps it until its turn at the file, its job
  // queued once it is shown; `rest` becomes the unflushed words in the same step, so the
  // quit never finds a word in both.
  uint64_t reserve_segment(std::string text, float start, float end, std::string rest,
                           float rest_start, float rest_end);
  // The words on screen that no entry holds yet (committed text not flushed, then the
  // engine's tentative text) and the stream time where they start.
  void set_unflushed(std::string text, float start, float end);
  // A failed step: the words not flushed are lost, and the audio they were heard in
  // goes to the WAV with the rest.
  void drop_unflushed();
  // The end of the last committed word that an entry holds or the quit will write;
  // nothing when no word was committed.
  std::optional<float> committed_end() const;

  // The meeting-finish job has run: its file holds everything it will get.
  bool finished() const { return writer_->finished; }
  // Queued pieces whose turn at the file has not come yet.
  bool has_queued() const { return writer_->written < writer_->queued; }
  // The `after` of the session's meeting-finish job, once it has worked through all its
  // audio: until the job has run or been dropped, the quit waits for it rather than seal
  // a file whose last words are on their way.
  std::function<void()> finish_job_after();
  // The session's finish job is queued and has neither run nor been dropped.
  bool finish_coming() const {
    return finish_queued_.load(std::memory_order_acquire) && !finished();
  }
  // Work of this meeting that still has its turn on the "translate" worker: a piece or
  // the finish.
  bool has_turns_coming() const { return has_queued() || finish_coming(); }
  // Set by the session as it ends, after its last piece and its finish were queued (or
  // its step failed).
  void mark_session_ended() { session_ended_.store(true, std::memory_order_release); }
  // Every word the meeting will ever hear has had its turn at the file: the finish ran,
  // or the session ended without one coming and nothing of it is still queued.
  bool written_out() const {
    // The session's end first: what it queued before it ended is seen then.
    const bool ended = session_ended_.load(std::memory_order_acquire);
    return finished() || (ended && !has_turns_coming());
  }

  // Appends every queued piece whose turn has not come, then the unflushed words, each
  // untranslated, and seals the file; false when its lock was not had by `deadline`. A
  // failed write is said on standard error, and the WAV starts from the last piece saved.
  bool write_at_quit(Clock::time_point deadline);

  const SharedMeetingAudio &audio() const { return audio_; }
  // The copy's writer, set before the relay starts: the quit asks it whether the disk
  // still has chunks to take.
  void set_audio_writer(SharedMeetingAudioWriter writer);
  // The copy's writer has written every chunk the relay passed on (or given up after a
  // failed write): nothing more will be appended.
  void mark_audio_relayed();
  bool audio_relayed() const { return relayed_.load(std::memory_order_acquire); }
  // Runs `write_tail` once the copy holds every chunk (at once when it does already): a
  // session that ends with an error has no finish job and queues its tail's job so, and
  // a finish after a failed append writes its tail so.
  void once_audio_relayed(std::function<void()> write_tail);

  // The meeting's finish job has run: every word is in the file and the copy goes, unless
  // the quit sealed the file first (the words after the seal are only in the audio). A
  // meeting one of whose appends failed writes its tail instead, from the last piece
  // saved, its closing entry saying the recording stopped with an error.
  void on_finished();
  // The copy goes: its meeting heard nothing.
  void remove_audio();
  // The audio no entry covers, from `MEETING_AUDIO_MARGIN_SECONDS` before the last word
  // the file holds (after a failed append, the last piece saved), as a WAV with the
  // closing entry saying `why`. Waits until `deadline` at most for the copy's writer; one
  // still holding chunks then is a disk that does not answer: an error, and the copy
  // stays for the next start, as on any failure. A meeting that caught up (every append
  // saved, and its finish or a seal after its last step) only removes the copy.
  Result<std::optional<std::filesystem::path>> write_audio_tail(Clock::time_point deadline,
                                                                MeetingAudioEnd why);

 private:
  struct Piece {
    uint64_t number = 0;
    std::string text;
    float start = 0;
    float end = 0;
  };
  std::optional<float> committed_end_locked() const;
  // Drops the pieces whose turn has come, keeping the end of those saved.
  void settle_locked();
  // The end of the last piece of the file's unbroken run of saved appends.
  std::optional<float> saved_end_locked();
  // The copy is gone or written out: its writer's thread need not stay for a failure.
  void retire_audio_writer();

  SharedMeetingWriter writer_;
  SharedMeetingAudio audio_;
  mutable std::mutex mutex_;
  std::deque<Piece> queued_;  // oldest first; those whose turn has come are dropped lazily
  Piece unflushed_;
  float flushed_end_ = 0;  // of the last word of the pieces numbered so far
  float saved_end_ = 0;    // of the last word of the pieces saved in the file's unbroken run
  // Where the quit's save left the file: its words end here, whatever the session does
  // after the seal.
  std::optional<std::optional<float>> sealed_end_;
  // Set when the seal came after the session had worked through all its audio: the seal
  // wrote every word that was still on its way, so the audio holds nothing more.
  bool sealed_caught_up_ = false;
  std::atomic<bool> stream_ended_{false};  // the session's last step is done: its finish comes
  std::atomic<bool> finish_queued_{false};  // that finish is queued and not run or dropped
  std::atomic<bool> session_ended_{false};
  std::atomic<bool> relayed_{false};
  SharedMeetingAudioWriter audio_writer_;
  std::function<void()> after_relay_;  // the failed session's tail, until the relay ends
};

using SharedMeetingBacklog = std::shared_ptr<MeetingBacklog>;

// What the quit's waits do between two looks at the meetings; empty: a millisecond's
// sleep. A test's pause lets a held worker go on once the quit is waiting.
using QuitPause = std::function<void()>;

// The quit's wait for the meetings to work through what they heard: returns true once
// `ready()` holds and each meeting that `meetings()` gives (asked again on every look, as
// a stop adds one) is written out, false at `deadline`.
bool wait_until_written_out(const std::function<bool()> &ready,
                            const std::function<std::vector<SharedMeetingBacklog>()> &meetings,
                            MeetingBacklog::Clock::time_point deadline,
                            const QuitPause &pause = {});

// The quit's save of each unfinished meeting in `meetings`, oldest first: the worker gets
// until `grace_end` for the pieces numbered so far and a finish already queued, then each
// writes the rest by `deadline`, then its audio no word covers goes to its WAV (seconds
// for a long backlog, after the deadline). A tail not written is said on standard error.
void save_meetings_at_quit(const std::vector<SharedMeetingBacklog> &meetings,
                           MeetingBacklog::Clock::time_point grace_end,
                           MeetingBacklog::Clock::time_point deadline, const QuitPause &pause = {});

// `write_audio_tail` of one meeting, its outcome on standard error: the WAV written and
// how long its copy took, or the failure and where the copy is kept.
void write_meeting_audio_tail(MeetingBacklog &meeting, MeetingBacklog::Clock::time_point deadline,
                              MeetingAudioEnd why);

}  // namespace brenvik
