// What a meeting has heard that its file does not hold yet, for the quit.
//
// The file grows only on the "translate" worker, one entry per flushed piece, and the
// text not yet flushed lives on the "session" thread. When the application quits, the
// process ends within moments: the pieces still queued on the worker and the words shown
// but not yet flushed would be gone. The quit gives the worker a short time to write the
// queued entries with their translations, then `write_at_quit` appends the rest, each as
// an entry without a translation, and seals the file so that no entry is written twice.
// What no word of the file covers then, the audio the session had not worked through,
// goes from the meeting's copy of its audio to a WAV file beside it.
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

  // The times below are on the stream clock; `end` is that of the last committed word the
  // text holds (0 for none: tentative words have no times).
  //
  // Numbers a flushed piece (its last word ending at `end`) and keeps it until its turn at
  // the file; `rest` becomes the unflushed words in the same step, so the quit never finds
  // a word in both. Its job is queued after the piece is shown (`send_meeting_segment`
  // with the number given), and a quit before that writes the piece from here.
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
  // The session has worked through all its audio and queues its meeting-finish job with
  // what this gives as the job's `after`: from now until that job has run, or has been
  // dropped unrun (the last copy of what this gives goes with it), the finish is coming,
  // and the quit waits for it rather than sealing a file whose last words are on their way.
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

  // Appends, oldest first, every queued piece whose turn has not come and then the
  // unflushed words, each as an entry without a translation, and seals the file. Waits
  // for the file's lock until `deadline` at most; false when it did not get it. A failed
  // write is said on standard error, and the file's words then end with the last piece
  // saved (the start when none was): the audio from there goes to the WAV.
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
  // The audio no entry covers, from `MEETING_AUDIO_MARGIN_SECONDS` before the end of the
  // last committed word (the start when none was committed; after a failed append, the
  // end of the last piece saved) to the last sample, as a WAV beside the meeting file with
  // the closing entry that says `why`; the copy is removed then. Waits until `deadline` at
  // most for the copy's writer to write the chunks delivered before the stop; a writer
  // that still has chunks in hand then is a disk that does not answer, and the copy stays
  // for the next start (an error: no tail is written). One that has none, only a relay
  // that has not ended, gives the tail of what it wrote. A meeting that caught up (every
  // append saved, and its finish ran before any seal or the seal came after the session's
  // last step) only removes its copy: what follows its last word is silence, or a rest
  // too short to be heard. Nothing when there is no copy or it is gone already; on a
  // failure the copy stays, for the next start.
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

// The quit's save of every meeting in `meetings` (oldest first) that is not finished: the
// "translate" worker gets until `grace_end` to write the pieces numbered so far and to run
// a finish already queued, then each meeting writes the rest; nothing waits past
// `deadline`. Then each meeting's audio that no word covers goes to its WAV
// (`write_audio_tail`): that copy may take seconds for a long backlog, after the
// deadline. A tail that cannot be written is reported on standard error with where its
// copy is kept.
void save_meetings_at_quit(const std::vector<SharedMeetingBacklog> &meetings,
                           MeetingBacklog::Clock::time_point grace_end,
                           MeetingBacklog::Clock::time_point deadline, const QuitPause &pause = {});

// `write_audio_tail` of one meeting, its outcome on standard error: the WAV written and
// how long its copy took, or the failure and where the copy is kept.
void write_meeting_audio_tail(MeetingBacklog &meeting, MeetingBacklog::Clock::time_point deadline,
                              MeetingAudioEnd why);

}  // namespace brenvik
