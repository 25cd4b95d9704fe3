// Meeting transcript files: one Markdown file per meeting, appended to by the
// "translate" worker only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/translate/translate_worker.h"

namespace brenvik {

// The one writer of a meeting file. Pieces are numbered as they are queued, and the
// number of the last piece that had its turn at the file is set under the lock: whoever
// writes later knows exactly which pieces the file holds, whatever else changed it (the
// user may edit the open file).
struct MeetingWriter {
  std::mutex mutex;
  std::filesystem::path path;
  std::FILE *file = nullptr;  // open for appending, unbuffered; closed with the last holder
  std::atomic<uint64_t> queued{0};    // the last piece numbered
  std::atomic<uint64_t> written{0};   // the last piece that had its turn
  std::atomic<bool> finished{false};  // the meeting-finish job has run
  // Set by the quit once it has written the rest: nothing more is appended.
  std::atomic<bool> sealed{false};
  // The last piece of the unbroken run of appends from the start: the file holds every
  // word up to its end. A failed append ends the run for good (`failed`), even when a
  // later one succeeds, since the words of the failed one are in no entry.
  std::atomic<uint64_t> saved{0};
  std::atomic<bool> failed{false};
  // Run under the lock when an append first fails: the meeting's audio copy then notes
  // where the words stop, and must not make the appender wait on its disk.
  std::function<void()> on_failed;
  ~MeetingWriter();

  // Lock held for both. Whether the pieces up to `last` still have their turn.
  bool due(uint64_t last) const { return !sealed && last > written; }
  // Appends `entries` as the turn of the pieces up to `last` when it is due (every byte,
  // interrupted writes retried); a failed write still takes the turn, and sets `failed`.
  Result<void> append(uint64_t last, std::string_view entries);
};

using SharedMeetingWriter = std::shared_ptr<MeetingWriter>;

// Creates `folder` (with its parents) and in it a new meeting file named after `start`
// in the process's time zone ("Meeting 2025-03-07 14.05.md", then " (2)", " (3)" …),
// never opening an existing entry, and writes both header lines. `spoken` absent or
// empty means the language is detected automatically. Failures: "couldn't create {}"
// with the folder or file and the system's reason; a failed header write gives the
// system's reason alone and leaves the file with what was written.
Result<SharedMeetingWriter> create_meeting_file(const std::filesystem::path &folder,
                                                std::chrono::system_clock::time_point start,
                                                const std::optional<std::string> &spoken,
                                                const std::string &target);

// "Meeting 2025-03-07 14.05" for that local time.
std::string meeting_file_stem(const std::tm &local);

// Whether `name` is one that `create_meeting_file` gives: a stem of `meeting_file_stem`
// (a real date and time) followed by ".md", or by " (n).md" with n = 2, 3, 4 …
bool is_meeting_file_name(std::string_view name);

// Both header lines, each followed by its empty line.
std::string meeting_header(const std::tm &local, const std::optional<std::string> &spoken,
                           std::string_view target);

// HH:MM:SS of a piece starting `start` seconds into the stream: negative and NaN are 0,
// hours are not wrapped, and a far-off value saturates instead of overflowing.
std::string meeting_entry_time(float start);

// "**[time]** text\n", "> translation\n" when there is a non-blank one, then "\n".
std::string meeting_entry(float start, std::string_view text,
                          const std::optional<std::string> &translation);

// The first line of an entry as read back: its time in whole seconds and the text after
// it (cut at `MEETING_ENTRY_LINE_KEPT` bytes).
struct MeetingEntryLine {
  float start = 0;
  std::string text;
};
inline constexpr size_t MEETING_ENTRY_LINE_KEPT = 1024;

// "**[HH:MM:SS]** text" (hours of any length, at least two digits) at the start of `line`.
std::optional<MeetingEntryLine> parse_meeting_entry_line(std::string_view line);

// The last entry of the meeting file open at `fd`: read from the file's end back to that
// entry's first line, in blocks, skipping holes, so a huge file costs no more than its
// last entry. Nothing for a file without entries; a failed read gives the system's
// reason. `read` reads exactly `size` bytes at `offset` as `read_all_at` does, and
// answers as it does (empty: `read_all_at`).
using MeetingFileRead = std::function<int(int fd, void *out, size_t size, uint64_t offset)>;
Result<std::optional<MeetingEntryLine>> last_meeting_entry(int fd,
                                                           const MeetingFileRead &read = {});

// The number of the next flushed piece, taken before the piece is shown so that a quit
// which follows the screen knows of it; its job is queued with `send_meeting_segment`.
uint64_t reserve_meeting_segment(MeetingWriter &writer);

// Queues the job of the piece numbered `number`: translated, appended, "translation"
// emitted. Pieces are sent in the order of their numbers; a job the worker refuses is
// dropped.
void send_meeting_segment(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                          std::string spoken, std::string target, float start, uint64_t number,
                          SharedMeetingWriter writer);

// Both at once, for a piece that is not shown first. Gives the piece's number (given also
// when the worker is gone and the job is dropped).
uint64_t queue_meeting_segment(AppHandle app, const TranslateJobs &translate_jobs, std::string text,
                               std::string spoken, std::string target, float start,
                               SharedMeetingWriter writer);

// After the last piece: emits "meeting-saved" with the file's path and seals the file;
// then runs `after` on the worker.
void queue_meeting_finish(AppHandle app, const TranslateJobs &translate_jobs,
                          SharedMeetingWriter writer, std::function<void()> after = {});

}  // namespace brenvik
