// What a meeting has heard that its file does not hold yet, for the quit.
//
// The file grows only on the "translate" worker, one entry per flushed piece, and the
// text not yet flushed lives on the "session" thread. When the application quits, the
// process ends at once: the pieces still queued on the worker and the words shown but
// not yet flushed would be gone. `write_at_quit` appends them as the last entries, then
// keeps the file locked, so that no entry is written twice.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pipeline/translate/meeting_file.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

class MeetingBacklog : public std::enable_shared_from_this<MeetingBacklog> {
 public:
  explicit MeetingBacklog(SharedMeetingWriter writer);

  // Queues a flushed piece's segment job, then a job behind it that takes the piece off
  // the backlog once its entry is in the file; `rest` becomes the unflushed words in the
  // same step, so the quit never finds a word in both. Only on a backlog owned by a
  // shared_ptr.
  void queue_segment(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                     std::string spoken, std::string target, float start, std::string rest,
                     float rest_start);
  // The words on screen that no entry holds yet (committed text not flushed, then the
  // engine's tentative text) and the stream time where they start.
  void set_unflushed(std::string text, float start);

  // Appends, oldest first, every queued piece whose entry is not in the file and then the
  // unflushed words, each as an entry without a translation (waiting for one would hold
  // up the quit). The returned hold keeps the file locked: the caller keeps it until the
  // process ends. A failed write is given up: there is no one left to tell.
  std::shared_ptr<void> write_at_quit();

 private:
  struct Piece {
    std::string text;
    float start = 0;
  };
  void piece_written();
  off_t file_size() const;

  SharedMeetingWriter writer_;
  std::mutex mutex_;
  std::deque<Piece> queued_;
  // The file's size when the last queued piece was written: a larger file means the
  // oldest queued piece's entry is in it, its job not yet done.
  off_t written_size_ = 0;
  Piece unflushed_;
};

using SharedMeetingBacklog = std::shared_ptr<MeetingBacklog>;

}  // namespace brenvik
