#include "pipeline/session/meeting_audio_recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/regular_file.h"
#include "core/unique_fd.h"
#include "pipeline/audio/wav_writer.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/translate/meeting_file.h"

namespace brenvik {

namespace fs = std::filesystem;

namespace {

void report(const std::string &line) {
  std::fprintf(stderr, "start-up: %s\n", line.c_str());
  std::fflush(stderr);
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

// Why a copy may not be trusted with what its header says: nothing for a regular file of
// the effective user that no one else may write.
std::optional<std::string> copy_fault(const struct stat &st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by others";
  return std::nullopt;
}

// What a start cut off while it wrote a WAV the slow way left: no start uses the name again.
void remove_hidden_temporaries(const fs::path &folder, const std::string &stem) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (is_hidden_wav_temporary(it->path().filename().string(), stem)) found.push_back(it->path());
  for (const auto &path : found) (void)::unlink(path.c_str());
  if (!found.empty()) (void)sync_folder(folder);
}

// The WAV that this copy's own tail went to, when a quit or a start was cut off after
// naming it: the one the copy's record names, holding exactly the copy's samples from the
// record's point to `samples`. The program's own WAV is never a link; a WAV that only
// looks like it (the user's own, of silence that ends like the copy, or another copy's
// of the same meeting) is never it, nor any WAV of a copy without a record.
std::optional<fs::path> own_tail_wav(const fs::path &meeting_file, int copy,
                                     const MeetingAudioHeader &header, uint64_t samples) {
  if (!header.tail || header.tail->from >= samples) return std::nullopt;
  fs::path wav = meeting_file.parent_path() /
                 numbered_wav_name(meeting_file.stem().string(), header.tail->number);
  UniqueFd file(::open(wav.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto same =
      is_pcm16_wav_of(file.get(), Pcm16Run{.fd = copy,
                                           .offset = header.data_offset + header.tail->from * 2,
                                           .samples = samples - header.tail->from,
                                           .rate = header.rate});
  if (!same || !*same) return std::nullopt;
  return wav;
}

void recover_copy(const fs::path &path, const fs::path &meetings, MeetingAudioRecovery &outcome) {
  const auto refuse = [&](const std::string &why) {
    report("the meeting audio " + path.string() + " " + why + "; it is left as it is");
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;  // gone since the folder was read
  if (auto fault = copy_fault(st)) return refuse(*fault);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    report("couldn't open the meeting audio " + path.string() + ": " + system_reason(errno));
    return;
  }
  if (::fstat(fd.get(), &st) != 0) return;
  if (auto fault = copy_fault(st)) return refuse(*fault);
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
  // Nothing past where its header says it stopped taking audio, whatever a late write put
  // there.
  const uint64_t held = (size - header->data_offset) / 2;
  const uint64_t samples = header->ended_at ? std::min(held, *header->ended_at) : held;
  const auto keep = [&](const std::string &why) {
    report("couldn't write the meeting audio " + path.string() + " beside " +
           header->meeting_file.string() + ": " + why + "; it is kept for the next start");
    outcome.kept.push_back({header->meeting_file, why});
  };

  // Only a meeting file of this start's meetings folder: a header may name any file the
  // user can write, through any link.
  const std::string name = header->meeting_file.filename().string();
  if (!is_meeting_file_name(name)) return keep("that is not the name of a meeting file");
  struct stat in_meetings;
  if (::stat(meetings.c_str(), &in_meetings) != 0) {
    if (errno == ENOENT) return keep("the meeting file and its folder are gone");
    return keep("couldn't look at " + meetings.string() + ": " + system_reason(errno));
  }
  struct stat beside;
  if (::stat(header->meeting_file.parent_path().c_str(), &beside) != 0 ||
      beside.st_dev != in_meetings.st_dev || beside.st_ino != in_meetings.st_ino)
    return keep("it is not in the meetings folder " + meetings.string());
  const fs::path meeting_file = meetings / name;
  remove_hidden_temporaries(meetings, meeting_file.stem().string());

  std::optional<MeetingEntryLine> last;
  if (auto meeting = open_regular_file(meeting_file)) {
    auto found = last_meeting_entry(meeting->fd.get());
    if (!found) return keep(found.error().chain());
    last = std::move(*found);
  } else if (meeting.error().fault != FileFault::system || meeting.error().error_number != ENOENT) {
    return keep(meeting.error().text());
  }
  const auto own = own_tail_wav(meeting_file, fd.get(), *header, samples);
  // Its tail and the entry that names it were written, and only the copy's removal was
  // cut short.
  if (own && last && meeting_audio_entry_wav(last->text) == own->filename().string()) {
    (void)::unlink(path.c_str());
    return;
  }

  // A failed append left words in no entry from its point on, however many entries came
  // after it; otherwise the file holds every word up to its last entry.
  float from_seconds = 0;
  if (header->words_missing_from)
    from_seconds = std::max(0.0f, *header->words_missing_from - MEETING_AUDIO_MARGIN_SECONDS);
  else if (last)
    from_seconds = std::max(0.0f, last->start - MEETING_AUDIO_MARGIN_SECONDS);

  // A copy whose disk stopped taking the audio ends early, and says so. One that stopped
  // without a word (its disk never came back) shows it by ending before the last entry.
  if (header->ended_at)
    report(meeting_audio_cut_text(path, meeting_file, samples, header->rate,
                                  MeetingAudioCut::disk_stopped));
  else if (last && meeting_audio_sample_at(last->start, header->rate) > samples + header->rate)
    report(meeting_audio_cut_text(path, meeting_file, samples, header->rate,
                                  MeetingAudioCut::before_last_entry));

  const uint64_t from = std::min(meeting_audio_sample_at(from_seconds, header->rate), samples);
  if (own) {
    const float at = static_cast<float>(static_cast<double>(header->tail->from) / header->rate);
    if (const int err = append_meeting_closing_entry(meeting_file, own->filename().string(),
                                                     header->spoken, at, header->tail->why);
        err != 0)
      return keep(system_reason(err));
    outcome.written.push_back(*own);
  } else if (from < samples) {
    auto wav = write_meeting_tail_files(MeetingAudioTail{.fd = fd.get(),
                                                         .data_offset = header->data_offset,
                                                         .from = from,
                                                         .end = samples,
                                                         .rate = header->rate,
                                                         .meeting_file = meeting_file,
                                                         .spoken = header->spoken,
                                                         .from_seconds = from_seconds,
                                                         .keeps_record = header->keeps_records});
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
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || copy_fault(st) || st.st_size == 0) return;
  if (lock_left_behind(fd.get(), path)) (void)::unlink(path.c_str());
}

}  // namespace

MeetingAudioRecovery recover_meeting_audio(const fs::path &folder, const fs::path &meetings) {
  MeetingAudioRecovery outcome;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT)
      report("couldn't look for meeting audio in " + folder.string() + ": " + system_reason(errno));
    return outcome;
  }
  if (auto fault = meeting_audio_folder_fault(folder)) {
    report("the meeting audio in " + folder.string() + " is left as it is: " + *fault);
    return outcome;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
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
  for (const auto &path : copies) recover_copy(path, meetings, outcome);
  for (const auto &path : unnamed) drop_unnamed(path);
  return outcome;
}

}  // namespace brenvik
