#include "pipeline/session/meeting_audio_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

std::string system_reason(int error) { return std::strerror(error); }

void report(const std::string &line) {
  std::fprintf(stderr, "start-up: %s\n", line.c_str());
  std::fflush(stderr);
}

// The WAV named by a closing entry, when that entry is there and so is the file: the
// tail was written out, and only the copy's removal was cut short.
bool tail_already_written(const MeetingEntryLine &entry, const fs::path &folder) {
  const auto name = meeting_audio_entry_wav(entry.text);
  std::error_code ec;
  return name && fs::is_regular_file(folder / *name, ec);
}

// A copy is ours to write out once no running program holds its lock, and only while it
// still has its name: a start that took it over after another had removed it would
// write it twice.
bool lock_left_behind(int fd, const fs::path &path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void recover_copy(const fs::path &path, MeetingAudioRecovery &outcome) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    report("couldn't open the meeting audio " + path.string() + ": " + system_reason(errno));
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!lock_left_behind(fd.get(), path)) return;

  const auto size = static_cast<uint64_t>(st.st_size);
  std::vector<unsigned char> head(
      static_cast<size_t>(std::min<uint64_t>(size, MEETING_AUDIO_HEADER_MAX)));
  if (const int err = read_all_at(fd.get(), head.data(), head.size(), 0); err != 0) {
    report("couldn't read the meeting audio " + path.string() + ": " +
           (err < 0 ? std::string("it ended early") : system_reason(err)));
    return;
  }
  auto header = parse_meeting_audio_header(head);
  if (!header) {
    report("the meeting audio " + path.string() + " is damaged (" + header.error().chain() +
           "); it is left as it is");
    return;
  }
  const uint64_t samples = (size - header->data_offset) / 2;
  const fs::path &meeting_file = header->meeting_file;
  const fs::path folder = meeting_file.parent_path();
  const auto keep = [&](const std::string &why) {
    report("couldn't write the meeting audio " + path.string() + " beside " +
           meeting_file.string() + ": " + why + "; it is kept for the next start");
    outcome.kept.push_back({meeting_file, why});
  };

  float from_seconds = 0;
  auto meeting = open_regular_file(meeting_file);
  if (meeting) {
    auto last = last_meeting_entry(meeting->fd.get());
    if (!last) return keep(last.error().chain());
    if (*last && tail_already_written(**last, folder)) {
      (void)::unlink(path.c_str());
      return;
    }
    if (*last) from_seconds = std::max(0.0f, (*last)->start - MEETING_AUDIO_MARGIN_SECONDS);
  } else if (meeting.error().fault != FileFault::system || meeting.error().error_number != ENOENT) {
    return keep(meeting.error().text());
  } else {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return keep("the meeting file and its folder are gone");
  }
  if (meeting) meeting->fd = UniqueFd(-1);

  const uint64_t from = std::min(meeting_audio_sample_at(from_seconds, header->rate), samples);
  if (from < samples) {
    auto wav = write_meeting_tail_files(MeetingAudioTail{.fd = fd.get(),
                                     .data_offset = header->data_offset,
                                     .from = from,
                                     .end = samples,
                                     .rate = header->rate,
                                     .meeting_file = meeting_file,
                                     .spoken = header->spoken,
                                     .from_seconds = from_seconds});
    if (!wav)
      return keep(wav.error().causes.empty() ? wav.error().message : wav.error().causes.back());
    outcome.written.push_back(std::move(*wav));
  }
  (void)::unlink(path.c_str());
  (void)sync_folder(path.parent_path());
}

// A copy cut off between being made and being named: it holds no audio yet. One that is
// still empty may be its writer's, not locked yet, and stays.
void drop_unnamed(const fs::path &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return;
  if (lock_left_behind(fd.get(), path)) (void)::unlink(path.c_str());
}

}  // namespace

MeetingAudioRecovery recover_meeting_audio(const fs::path &folder) {
  MeetingAudioRecovery outcome;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory)
      report("couldn't look for meeting audio in " + folder.string() + ": " + ec.message());
    return outcome;
  }
  std::vector<fs::path> copies;
  std::vector<fs::path> unnamed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(MEETING_AUDIO_PREFIX)) continue;
    if (name.ends_with(MEETING_AUDIO_SUFFIX)) copies.push_back(it->path());
    if (name.ends_with(MEETING_AUDIO_NEW_SUFFIX)) unnamed.push_back(it->path());
  }
  std::sort(copies.begin(), copies.end());
  for (const auto &path : copies) recover_copy(path, outcome);
  for (const auto &path : unnamed) drop_unnamed(path);
  return outcome;
}

}  // namespace brenvik
