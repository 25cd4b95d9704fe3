// What a meeting has heard that its file does not hold yet, for the quit.
//
// The file grows only on the "translate" worker, one entry per flushed piece, and the
// text not yet flushed lives on the "session" thread. When the application quits, the
// process ends within moments: the pieces still queued on the worker and the words shown
// but not yet flushed would be gone. The quit gives the worker a short time to write the
// queued entries with their translations, then `write_at_quit` appends the rest, each as
// an entry without a translation, and seals the file so that no entry is written twice.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/translate/meeting_file.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

class MeetingBacklog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MeetingBacklog(SharedMeetingWriter writer) : writer_(std::move(writer)) {}

  // Numbers a flushed piece and keeps it until its turn at the file; `rest` becomes the
  // unflushed words in the same step, so the quit never finds a word in both. Its job is
  // queued after the piece is shown (`send_meeting_segment` with the number given), and a
  // quit before that writes the piece from here.
  uint64_t reserve_segment(std::string text, float start, std::string rest, float rest_start);
  // The words on screen that no entry holds yet (committed text not flushed, then the
  // engine's tentative text) and the stream time where they start.
  void set_unflushed(std::string text, float start);

  // The meeting-finish job has run: its file holds everything it will get.
  bool finished() const { return writer_->finished; }
  // Queued pieces whose turn at the file has not come yet.
  bool has_queued() const { return writer_->written < writer_->queued; }
  // Set by the session as it ends, after its last piece was queued (or its step failed).
  void mark_session_ended() { session_ended_.store(true, std::memory_order_release); }
  // Every word the meeting will ever hear has had its turn at the file: the finish ran,
  // or the session ended without one and nothing of it is still queued.
  bool written_out() const {
    return finished() || (session_ended_.load(std::memory_order_acquire) && !has_queued());
  }

  // Appends, oldest first, every queued piece whose turn has not come and then the
  // unflushed words, each as an entry without a translation, and seals the file. Waits
  // for the file's lock until `deadline` at most; false when it did not get it. A failed
  // write is given up: there is no one left to tell.
  bool write_at_quit(Clock::time_point deadline);

 private:
  struct Piece {
    uint64_t number = 0;
    std::string text;
    float start = 0;
  };

  SharedMeetingWriter writer_;
  std::mutex mutex_;
  std::deque<Piece> queued_;  // oldest first; those whose turn has come are dropped lazily
  Piece unflushed_;
  std::atomic<bool> session_ended_{false};
};

using SharedMeetingBacklog = std::shared_ptr<MeetingBacklog>;

// The quit's save of every meeting in `meetings` (oldest first) that is not finished: the
// "translate" worker gets until `grace_end` to write what is queued on it, then each
// meeting writes the rest; nothing waits past `deadline`.
void save_meetings_at_quit(const std::vector<SharedMeetingBacklog> &meetings,
                           const TranslateJobs &translate_jobs,
                           MeetingBacklog::Clock::time_point grace_end,
                           MeetingBacklog::Clock::time_point deadline);

}  // namespace brenvik
