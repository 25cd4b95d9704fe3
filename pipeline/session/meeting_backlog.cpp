#include "pipeline/session/meeting_backlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pipeline/session/session_events.h"

namespace brenvik {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Both locks until the process ends; the writer stays alive with them.
struct QuitHold {
  SharedMeetingWriter writer;
  std::unique_lock<std::mutex> file;
};

}  // namespace

MeetingBacklog::MeetingBacklog(SharedMeetingWriter writer) : writer_(std::move(writer)) {
  std::lock_guard file(writer_->mutex);
  written_size_ = file_size();
}

off_t MeetingBacklog::file_size() const {
  struct stat st {};
  if (!writer_->file || ::fstat(::fileno(writer_->file), &st) != 0) return 0;
  return st.st_size;
}

void MeetingBacklog::queue_segment(AppHandle app, const TranslateJobs &translate_jobs,
                                   std::string text, std::string spoken, std::string target,
                                   float start, std::string rest, float rest_start) {
  std::lock_guard lock(mutex_);
  queued_.push_back(Piece{text, start});
  unflushed_ = Piece{std::move(rest), rest_start};
  queue_meeting_segment(std::move(app), translate_jobs, std::move(text), std::move(spoken),
                        std::move(target), start, writer_);
  // Runs after the segment job (the worker keeps the order); a refused send leaves the
  // piece on the backlog, as its entry is never written.
  translate_jobs.send(
      [self = shared_from_this()](TranslateWorkerState &) { self->piece_written(); });
}

void MeetingBacklog::piece_written() {
  std::lock_guard file(writer_->mutex);
  std::lock_guard lock(mutex_);
  if (!queued_.empty()) queued_.pop_front();
  written_size_ = file_size();
}

void MeetingBacklog::set_unflushed(std::string text, float start) {
  std::lock_guard lock(mutex_);
  unflushed_ = Piece{std::move(text), start};
}

std::shared_ptr<void> MeetingBacklog::write_at_quit() {
  auto hold = std::make_shared<QuitHold>(QuitHold{writer_, std::unique_lock(writer_->mutex)});
  std::lock_guard lock(mutex_);
  std::deque<Piece> missing = queued_;
  if (!missing.empty() && file_size() > written_size_) missing.pop_front();
  if (!trim_text(unflushed_.text).empty()) missing.push_back(unflushed_);
  std::string entries;
  for (const auto &piece : missing) entries += meeting_entry(piece.start, piece.text, std::nullopt);
  if (!entries.empty() && writer_->file) (void)write_all(::fileno(writer_->file), entries);
  return hold;
}

}  // namespace brenvik
