#include "pipeline/session/meeting_backlog.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/lock_until.h"
#include "pipeline/session/session_events.h"

namespace brenvik {

uint64_t MeetingBacklog::reserve_segment(std::string text, float start, float end, std::string rest,
                                         float rest_start, float rest_end) {
  std::lock_guard lock(mutex_);
  settle_locked();
  const uint64_t number = reserve_meeting_segment(*writer_);
  queued_.push_back(Piece{number, std::move(text), start, end});
  flushed_end_ = std::max(flushed_end_, end);
  unflushed_ = Piece{0, std::move(rest), rest_start, rest_end};
  return number;
}

void MeetingBacklog::set_unflushed(std::string text, float start, float end) {
  std::lock_guard lock(mutex_);
  unflushed_ = Piece{0, std::move(text), start, end};
}

void MeetingBacklog::drop_unflushed() {
  std::lock_guard lock(mutex_);
  unflushed_ = Piece{};
}

void MeetingBacklog::settle_locked() {
  while (!queued_.empty()) {
    const Piece &piece = queued_.front();
    if (piece.number <= writer_->saved)
      saved_end_ = std::max(saved_end_, piece.end);
    // A piece whose turn has come but is not saved yet may still be being written; once an
    // append has failed, none after it counts.
    else if (!writer_->failed || piece.number > writer_->written)
      break;
    queued_.pop_front();
  }
}

std::optional<float> MeetingBacklog::saved_end_locked() {
  settle_locked();
  if (!(saved_end_ > 0)) return std::nullopt;
  return saved_end_;
}

std::optional<float> MeetingBacklog::committed_end_locked() const {
  const float end = std::max(flushed_end_, unflushed_.end);
  if (!(end > 0)) return std::nullopt;
  return end;
}

std::optional<float> MeetingBacklog::committed_end() const {
  std::lock_guard lock(mutex_);
  return committed_end_locked();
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
  Result<void> appended;
  if (!entries.empty()) appended = writer_->append(last + 1, entries);
  writer_->sealed = true;
  // Where the file's words stop: a failed append (this one or one before it) ends them at
  // the last piece saved, and the audio from there goes to the WAV.
  sealed_end_ = writer_->failed ? saved_end_locked() : committed_end_locked();
  // After the session's last step every word it will ever commit has been flushed, so the
  // seal wrote them all.
  sealed_caught_up_ = !writer_->failed && stream_ended_.load(std::memory_order_acquire);
  if (!appended) {
    const std::string kept =
        audio_ && !audio_->removed()
            ? "they are in its audio from " +
                  meeting_entry_time(sealed_end_->value_or(0.0f) - MEETING_AUDIO_MARGIN_SECONDS) +
                  " on"
            : "it keeps no audio, so they are lost";
    std::fprintf(stderr, "meeting: couldn't save the last words of %s: %s; %s\n",
                 writer_->path.c_str(), appended.error().chain().c_str(), kept.c_str());
  }
  return true;
}

void MeetingBacklog::set_audio_writer(SharedMeetingAudioWriter writer) {
  if (writer) {
    // From the first failed append on, the copy's own thread notes in the copy where the
    // file's words may stop, for a start after a kill: no one else waits on its disk.
    writer->watch_words([meeting = weak_from_this()]() -> std::optional<float> {
      auto backlog = meeting.lock();
      if (!backlog || !backlog->writer_->failed) return std::nullopt;
      std::lock_guard lock(backlog->mutex_);
      return backlog->saved_end_locked().value_or(0.0f);
    });
    std::lock_guard file(writer_->mutex);
    writer_->on_failed = [audio_writer = std::weak_ptr(writer)] {
      if (auto w = audio_writer.lock()) w->words_failed();
    };
  }
  std::lock_guard lock(mutex_);
  audio_writer_ = std::move(writer);
}

void MeetingBacklog::retire_audio_writer() {
  SharedMeetingAudioWriter writer;
  {
    std::lock_guard lock(mutex_);
    writer = audio_writer_;
  }
  if (writer) writer->retire();
}

void MeetingBacklog::mark_audio_relayed() {
  std::function<void()> tail;
  {
    std::lock_guard lock(mutex_);
    relayed_.store(true, std::memory_order_release);
    tail = std::move(after_relay_);
    after_relay_ = nullptr;
  }
  if (tail) tail();
}

void MeetingBacklog::once_audio_relayed(std::function<void()> write_tail) {
  {
    std::lock_guard lock(mutex_);
    if (!relayed_.load(std::memory_order_acquire)) {
      after_relay_ = std::move(write_tail);
      return;
    }
  }
  write_tail();
}

std::function<void()> MeetingBacklog::finish_job_after() {
  // Goes with the job's last copy, whether the job ran or was dropped unrun.
  struct Coming {
    SharedMeetingBacklog meeting;
    explicit Coming(SharedMeetingBacklog m) : meeting(std::move(m)) {
      meeting->stream_ended_.store(true, std::memory_order_release);
      meeting->finish_queued_.store(true, std::memory_order_release);
    }
    Coming(const Coming &) = delete;
    Coming &operator=(const Coming &) = delete;
    ~Coming() { meeting->finish_queued_.store(false, std::memory_order_release); }
  };
  return [coming = std::make_shared<Coming>(shared_from_this())] {
    coming->meeting->on_finished();
  };
}

void MeetingBacklog::on_finished() {
  // The seal and the finish both happen under the file's lock, and a quit that comes
  // after the finish does not seal: a seal seen here came first.
  if (!audio_ || writer_->sealed) return;
  // Words whose entry could not be written are only in the audio: it goes to the WAV.
  // The writer may still be behind the session: the tail waits for its last chunk.
  if (writer_->failed) {
    once_audio_relayed([meeting = weak_from_this()] {
      if (auto backlog = meeting.lock())
        write_meeting_audio_tail(*backlog, Clock::now(), MeetingAudioEnd::stopped_with_error);
    });
    return;
  }
  audio_->remove();
  retire_audio_writer();
}

void MeetingBacklog::remove_audio() {
  if (!audio_) return;
  audio_->remove();
  retire_audio_writer();
}

Result<std::optional<std::filesystem::path>> MeetingBacklog::write_audio_tail(
    Clock::time_point deadline, MeetingAudioEnd why) {
  if (!audio_) return std::nullopt;
  // Whatever comes of it, no append of the file is left to fail.
  struct Retire {
    MeetingBacklog &backlog;
    ~Retire() { backlog.retire_audio_writer(); }
  } retire{*this};
  if (audio_->removed()) return std::nullopt;
  bool caught_up = false;
  {
    std::lock_guard lock(mutex_);
    // The finish came before any seal, or the seal after the session's last step: the
    // file holds every word the session heard.
    caught_up = sealed_end_ ? sealed_caught_up_ : finished() && !writer_->failed;
  }
  if (caught_up) {
    audio_->remove();
    return std::nullopt;
  }
  // Polled rather than waited for: the quit's timed waits stay visible to the race
  // detector (see lock_until), and a millisecond is nothing here.
  while (!audio_relayed() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::optional<float> end;
  SharedMeetingAudioWriter writer;
  {
    std::lock_guard lock(mutex_);
    if (sealed_end_)
      end = *sealed_end_;
    else
      end = writer_->failed ? saved_end_locked() : committed_end_locked();
    writer = audio_writer_;
  }
  if (writer && writer->given_up())
    std::fprintf(stderr, "meeting: %s\n",
                 meeting_audio_cut_text(audio_->path(), writer_->path, audio_->samples(),
                                        audio_->rate(), MeetingAudioCut::disk_stopped)
                     .c_str());
  // The tail would read the copy from that same disk, and the quit would never end.
  if (!audio_relayed() && writer && writer->unwritten() > 0)
    return fail("the disk of its copy has not taken the audio by the quit's deadline");
  return audio_->write_tail(end ? *end - MEETING_AUDIO_MARGIN_SECONDS : 0.0f, why);
}

namespace {

void report_unwritten_tail(const MeetingAudio &audio, const Error &error) {
  std::fprintf(stderr,
               "meeting: couldn't write the audio not transcribed of %s: %s; it is kept in %s "
               "for the next start\n",
               audio.meeting_file().c_str(), error.chain().c_str(), audio.path().c_str());
}

}  // namespace

void write_meeting_audio_tail(MeetingBacklog &meeting, MeetingBacklog::Clock::time_point deadline,
                              MeetingAudioEnd why) {
  const auto started = MeetingBacklog::Clock::now();
  auto written = meeting.write_audio_tail(deadline, why);
  if (!written) {
    report_unwritten_tail(*meeting.audio(), written.error());
    return;
  }
  if (*written)
    std::fprintf(
        stderr, "meeting: the audio not transcribed is in %s (%.0f ms)\n", (*written)->c_str(),
        std::chrono::duration<double, std::milli>(MeetingBacklog::Clock::now() - started).count());
}

namespace {

void pause_between_looks(const QuitPause &pause) {
  if (pause)
    pause();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

bool wait_until_written_out(const std::function<bool()> &ready,
                            const std::function<std::vector<SharedMeetingBacklog>()> &meetings,
                            MeetingBacklog::Clock::time_point deadline, const QuitPause &pause) {
  // Polled, as the relay's end is in `write_audio_tail`.
  const auto written_out = [&] {
    return std::ranges::all_of(meetings(), [](const auto &m) { return !m || m->written_out(); });
  };
  for (;;) {
    if ((!ready || ready()) && written_out()) return true;
    if (MeetingBacklog::Clock::now() >= deadline) return false;
    pause_between_looks(pause);
  }
}

void save_meetings_at_quit(const std::vector<SharedMeetingBacklog> &meetings,
                           MeetingBacklog::Clock::time_point grace_end,
                           MeetingBacklog::Clock::time_point deadline, const QuitPause &pause) {
  // Each piece numbered so far has its turn on the worker, in order, and a finish already
  // queued comes after them. A piece just shown may not have its job queued yet, so the
  // quit waits for the pieces' own turns, not for a job of its own that could overtake
  // them.
  const auto waiting = [&] {
    return std::ranges::any_of(meetings,
                               [](const auto &m) { return m && m->has_turns_coming(); });
  };
  while (waiting() && MeetingBacklog::Clock::now() < grace_end) pause_between_looks(pause);
  // Every text first: they are short, and what was said is safer in words than in audio.
  std::vector<bool> saved;
  for (const auto &meeting : meetings) saved.push_back(meeting && meeting->write_at_quit(deadline));
  for (size_t i = 0; i < meetings.size(); ++i) {
    const auto &meeting = meetings[i];
    if (!meeting || !meeting->audio() || meeting->audio()->removed()) continue;
    // A file whose lock the quit did not get may still be written to: its audio waits for
    // the next start, which writes it after the file's last entry.
    if (!saved[i]) {
      report_unwritten_tail(*meeting->audio(), Error("its meeting file is still being written"));
      continue;
    }
    write_meeting_audio_tail(*meeting, deadline, MeetingAudioEnd::program_ended);
  }
}

}  // namespace brenvik
