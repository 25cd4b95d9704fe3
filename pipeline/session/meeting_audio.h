// The microphone's audio of a meeting, kept on disk from the first chunk on, so that what
// the session has not transcribed yet survives a quit that cannot wait for it, a failed
// session, and a kill or a power cut.
//
// Each meeting has a copy of its own in the application-data folder `meeting-audio/`
// (0700, each copy 0600): its rate, meeting file, spoken language and samples as 16-bit
// mono PCM. It is locked (flock) while its writer lives, so another copy of the program
// tells a running meeting's copy from one left behind.
//
// What a meeting's words do not cover becomes a WAV beside its meeting file ("Meeting ….md"
// gives "Meeting ….wav", then " (2)" …, never replacing a file, named only once whole),
// and the meeting file gets one closing entry that names it.
//
// The copy's header notes in place what a start after a kill needs beyond the samples:
// where the file's words may stop (its first failed append), which WAV its tail went to
// (only that one, never the user's, is taken as written), and where a stalled disk
// stopped it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace brenvik {

// How far before the end of the last word the file holds the rest of the audio starts:
// it covers the difference between the stream clock and the copy's samples.
inline constexpr float MEETING_AUDIO_MARGIN_SECONDS = 1.0f;

// The sample of a copy at `rate` that stream time `seconds` falls on: `seconds` x
// `rate`, rounded down; negative and NaN are sample 0. The stream clock (the live steps,
// each resampled to 16 kHz and rounded up) runs ahead of the copy by under one 16 kHz
// sample a step, about 60 samples a minute at 48 kHz, far within the margin.
uint64_t meeting_audio_sample_at(float seconds, uint32_t rate);

// HH:MM:SS of the copy's sample `sample` at `rate`, as an entry shows its time.
std::string meeting_audio_entry_time_of(uint64_t sample, uint32_t rate);

// The 16-bit value a sample is kept as: x 32768, rounded, clamped (NaN is 0), so that
// the WAV reader's x / 32768 gives back exactly a sample that is a multiple of 1/32768.
int16_t meeting_audio_pcm16(float sample);

// Why a meeting's words stop short of its audio, as its closing entry says.
enum class MeetingAudioEnd {
  program_ended,       // a quit, or the start after a kill or a crash
  stopped_with_error,  // a failed session, or words that could not be saved: the program runs on
};

// The closing entry's text for the WAV file `wav_name`; `spoken` absent or empty means
// the language was detected automatically (no "and choose …").
std::string meeting_audio_entry_text(const std::string &wav_name,
                                     const std::optional<std::string> &spoken,
                                     MeetingAudioEnd why = MeetingAudioEnd::program_ended);

// Why a copy's WAV ends before its meeting did.
enum class MeetingAudioCut {
  disk_stopped,       // the copy noted that its disk stopped taking the audio
  before_last_entry,  // it ends before the meeting file's last entry, without a note
};

// "the meeting audio {copy} of {meeting_file} ends at HH:MM:SS, where its disk stopped
// taking it: nothing after that is in its WAV", as the start-up and the quit say it.
std::string meeting_audio_cut_text(const std::filesystem::path &copy,
                                   const std::filesystem::path &meeting_file, uint64_t end,
                                   uint32_t rate, MeetingAudioCut why);

// The WAV file a closing entry's text (as `meeting_audio_entry_text` writes it, for
// either reason) names; nothing for any other text.
std::optional<std::string> meeting_audio_entry_wav(std::string_view text);

// A copy's name in the meeting-audio folder: "meeting-" + a tag + the suffix; while it is
// being made it has the other one.
inline constexpr std::string_view MEETING_AUDIO_PREFIX = "meeting-";
inline constexpr std::string_view MEETING_AUDIO_SUFFIX = ".audio";
inline constexpr std::string_view MEETING_AUDIO_NEW_SUFFIX = ".new";

// Why the meeting-audio folder `folder` may not hold copies: nothing when it is a folder
// of its own (not a link) owned by the effective user and writable by no one else, so
// that what the start-up finds in it can only be this user's; otherwise the reason
// ("… is a link, not a folder", "… belongs to another user", "others may write in …"),
// or the system's reason when it cannot be looked at.
std::optional<std::string> meeting_audio_folder_fault(const std::filesystem::path &folder);

// Asks the disk to keep what was written to the copy open at `fd`: 0 or the errno. The
// copy's own is `sync_data`; a test's counts them.
using MeetingAudioSync = std::function<int(int fd)>;

// What the tail of a copy needs to become a WAV and an entry: its samples `from` to
// `end` of the 16-bit samples starting at `data_offset` of `fd`.
struct MeetingAudioTail {
  int fd = -1;
  uint64_t data_offset = 0;
  uint64_t from = 0;
  uint64_t end = 0;
  uint32_t rate = 0;
  std::filesystem::path meeting_file;
  std::optional<std::string> spoken;
  float from_seconds = 0;  // the closing entry's time
  MeetingAudioEnd why = MeetingAudioEnd::program_ended;  // what the closing entry says
  // The copy's header has room for the record of its tail (a copy of the first version
  // has none), and `fd` is open for writing.
  bool keeps_record = false;
};

// Writes the tail as the WAV beside the meeting file and, when the meeting file is still
// there, appends its closing entry (synced); the WAV's path. A copy that keeps records
// notes the WAV's name and `from` in its header before the WAV is named. On a failure
// nothing of it stays behind: a half-written entry is cut off again and the WAV taken
// back out.
Result<std::filesystem::path> write_meeting_tail_files(const MeetingAudioTail &tail);

// Appends the closing entry that names the WAV `wav_name` (its time `from_seconds`, its
// text saying `why`) to the meeting file, synced, when the file is still there. A
// half-written entry is cut off again. The errno on a failure.
int append_meeting_closing_entry(const std::filesystem::path &meeting_file,
                                 const std::string &wav_name,
                                 const std::optional<std::string> &spoken, float from_seconds,
                                 MeetingAudioEnd why = MeetingAudioEnd::program_ended);

// Puts every byte at `offset` of the copy open at `fd`: 0 or the errno. The copy's own
// is `pwrite`, retried until all is written; a test's may hold it back as a disk that
// stalls would.
using MeetingAudioWrite =
    std::function<int(int fd, std::span<const unsigned char> bytes, uint64_t offset)>;

class MeetingAudio {
 public:
  // Makes `folder` (0700, with its parents) and in it a new copy (0600) for the meeting
  // file `meeting_file`, locked for as long as the object lives. Failure: "couldn't save
  // the meeting audio" with the system's reason.
  static Result<std::shared_ptr<MeetingAudio>> create(const std::filesystem::path &folder,
                                                      const std::filesystem::path &meeting_file,
                                                      uint32_t rate,
                                                      const std::optional<std::string> &spoken);
  MeetingAudio(const MeetingAudio &) = delete;
  MeetingAudio &operator=(const MeetingAudio &) = delete;
  // Closes the copy (and gives up its lock); a copy not removed stays for the next start.
  ~MeetingAudio();

  // Appends the samples as 16-bit PCM (clamped), every byte or the system's reason; a
  // failed append leaves the copy as it was. `write_tail` and `remove` on other threads
  // never wait for it: a tail holds what was appended before it, and nothing is appended
  // once the copy is removed. `write` puts the bytes (empty: `pwrite`).
  Result<void> append(std::span<const float> samples, const MeetingAudioWrite &write = {});
  // Asks the disk to keep what was appended so far (`sync`, empty: `sync_data`), with
  // the system's reason when it cannot; beside tails and removals as `append` is.
  Result<void> sync(const MeetingAudioSync &sync = {});

  // Notes in the copy's header, synced, once, that the meeting file's words may be missing
  // from stream time `seconds` on: a start after a kill writes the WAV from there.
  Result<void> mark_words_missing_from(float seconds, const MeetingAudioSync &sync = {});
  // Ends the copy where it stands, noted in its header (synced) for the next start:
  // nothing is appended after it.
  Result<void> mark_ended(const MeetingAudioSync &sync = {});
  bool ended() const;

  // Writes the samples from `from_seconds` on as the WAV beside the meeting file, appends
  // the closing entry saying `why`, and removes the copy: the WAV's path, or nothing when
  // the copy was removed already or holds nothing from there (it goes then too). On a
  // failure the copy stays, and nothing with the final name is left half written.
  Result<std::optional<std::filesystem::path>> write_tail(
      float from_seconds, MeetingAudioEnd why = MeetingAudioEnd::program_ended);

  // Deletes the copy: its meeting's file holds every word (the meeting finished normally,
  // or caught up at the quit). Later appends and tails do nothing.
  void remove();
  bool removed() const;

  uint32_t rate() const { return rate_; }
  uint64_t samples() const;  // appended so far
  const std::filesystem::path &path() const { return path_; }
  const std::filesystem::path &meeting_file() const { return meeting_file_; }

 private:
  MeetingAudio(int fd, std::filesystem::path path, std::filesystem::path meeting_file,
               uint32_t rate, std::optional<std::string> spoken, uint64_t data_offset);

  // `fd_` after an append or a sync has let go of `mutex_` for its disk: closed by a
  // removal when none is under way, else by that append or sync.
  template <class Io>
  int outside_lock(Io &&io);

  std::mutex io_mutex_;  // one append or sync at a time; held across the disk's work
  mutable std::mutex mutex_;  // the state below; never held across an append's write
  int fd_ = -1;
  bool in_io_ = false;  // an append or sync has `fd_` in hand
  std::filesystem::path path_;
  std::filesystem::path meeting_file_;
  uint32_t rate_ = 0;
  std::optional<std::string> spoken_;
  uint64_t data_offset_ = 0;  // where the samples start in the copy
  uint64_t samples_ = 0;
  bool removed_ = false;
  bool words_marked_ = false;
  bool ended_ = false;
};

using SharedMeetingAudio = std::shared_ptr<MeetingAudio>;

// Which WAV a copy's tail went to: the `number`th of its meeting's numbered names,
// holding the copy's samples from `from` to its end.
struct MeetingAudioTailRecord {
  uint64_t from = 0;
  int number = 0;
  MeetingAudioEnd why = MeetingAudioEnd::program_ended;
};

// What a copy's header says, as `parse_meeting_audio_header` read it. A record in it
// that a cut-off write damaged reads as absent.
struct MeetingAudioHeader {
  uint32_t version = 0;
  uint32_t rate = 0;
  std::optional<std::string> spoken;   // one of the table's codes, or nothing
  std::filesystem::path meeting_file;  // absolute
  uint64_t data_offset = 0;            // where the samples start
  bool keeps_records = false;          // the version has room for the records below
  // Stream time from which the meeting file's words may be missing.
  std::optional<float> words_missing_from;
  std::optional<MeetingAudioTailRecord> tail;
  std::optional<uint64_t> ended_at;  // the sample where the copy stopped taking audio
};

// The header at the start of `bytes` (the first bytes of a copy; at most
// `MEETING_AUDIO_HEADER_MAX` are looked at). A copy that is not one of ours, cut short,
// damaged or crafted is refused with the reason ("the header is cut short", …); nothing
// it claims is trusted beyond `bytes`.
inline constexpr size_t MEETING_AUDIO_HEADER_MAX = 8192;
Result<MeetingAudioHeader> parse_meeting_audio_header(std::span<const unsigned char> bytes);

}  // namespace brenvik
