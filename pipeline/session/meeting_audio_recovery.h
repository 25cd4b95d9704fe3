// The start-up's recovery of meetings' audio that a kill, a crash or a power cut left in
// the meeting-audio folder (see meeting_audio.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brenvik {

// The start-up's look for copies left behind in `folder`: each copy whose lock no running
// program holds is written as a WAV beside its meeting file, with the closing entry, and
// removed. The WAV starts `MEETING_AUDIO_MARGIN_SECONDS` before the file's last entry (or
// before the point of a failed append the copy noted; at the start for a file without
// entries) and ends where the copy ends or noted that it stopped taking audio (said on
// standard error). A copy that cannot be written stays, and a damaged one is left alone,
// each with its reason on standard error.
//
// A copy is trusted only in a folder of its own that only the effective user may write
// (`meeting_audio_folder_fault`), as a regular file of that user's that no one else may
// write, and only for a meeting file's name (`is_meeting_file_name`) in `meetings`, this
// start's folder of new meetings, told apart on disk. Any other is reported and left. The
// only WAV ever taken as a copy's tail is the one its header names, not a link, holding
// exactly the copy's samples from the tail's point on: a writer cut off before its
// closing entry gets that entry, one cut off after it only the copy's removal.
struct MeetingAudioRecovery {
  struct Kept {
    std::filesystem::path meeting_file;  // where its WAV would have gone
    std::string why;
  };
  std::vector<std::filesystem::path> written;  // the WAV files
  std::vector<Kept> kept;                      // the copies that could not be written
};
MeetingAudioRecovery recover_meeting_audio(const std::filesystem::path &folder,
                                           const std::filesystem::path &meetings);

}  // namespace brenvik
