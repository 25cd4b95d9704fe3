#include "pipeline/session/meeting_backlog.h"

#include <future>

#include "core/lock_until.h"
#include "pipeline/session/session_events.h"

namespace brenvik {

uint64_t MeetingBacklog::reserve_segment(std::string text, float start, std::string rest,
                                         float rest_start) {
  std::lock_guard lock(mutex_);
  while (!queued_.empty() && queued_.front().number <= writer_->written) queued_.pop_front();
  const uint64_t number = reserve_meeting_segment(*writer_);
  queued_.push_back(Piece{number, std::move(text), start});
  unflushed_ = Piece{0, std::move(rest), rest_start};
  return number;
}

void MeetingBacklog::set_unflushed(std::string text, float start) {
  std::lock_guard lock(mutex_);
  unflushed_ = Piece{0, std::move(text), start};
}

bool MeetingBacklog::write_at_quit(Clock::time_point deadline) {
  std::unique_lock file(writer_->mutex, std::defer_lock);
  if (!lock_until(file, deadline)) return false;
  if (writer_->sealed || writer_->finished) return true;
  std::lock_guard lock(mutex_);
  std::string entries;
  uint64_t last = writer_->written;
  for (const auto &piece : queued_) {
    if (piece.number <= last) continue;
    entries += meeting_entry(piece.start, piece.text, std::nullopt);
    last = piece.number;
  }
  if (!trim_text(unflushed_.text).empty())
    entries += meeting_entry(unflushed_.start, unflushed_.text, std::nullopt);
  // The words not flushed take the turn after the last piece; the seal ends all turns.
  if (!entries.empty()) (void)writer_->append(last + 1, entries);
  writer_->sealed = true;
  return true;
}

void save_meetings_at_quit(const std::vector<SharedMeetingBacklog> &meetings,
                           const TranslateJobs &translate_jobs,
                           MeetingBacklog::Clock::time_point grace_end,
                           MeetingBacklog::Clock::time_point deadline) {
  bool waiting = false;
  for (const auto &meeting : meetings) waiting |= meeting && meeting->has_queued();
  // The worker runs its jobs in order: once this one runs, every entry queued before it
  // is in its file, with its translation.
  if (waiting) {
    auto turn = std::make_shared<std::promise<void>>();
    auto reached = turn->get_future();
    if (translate_jobs.send([turn](TranslateWorkerState &) { turn->set_value(); }))
      (void)reached.wait_until(grace_end);
  }
  for (const auto &meeting : meetings)
    if (meeting) (void)meeting->write_at_quit(deadline);
}

}  // namespace brenvik
