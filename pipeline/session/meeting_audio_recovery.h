// The start-up's recovery of meetings' audio that a kill, a crash or a power cut left in
// the meeting-audio folder (see meeting_audio.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brenvik {

// The start-up's look for copies left behind by a kill, a crash or a power cut: each copy
// in `folder` whose lock no running program holds is written as a WAV beside its meeting
// file, from `MEETING_AUDIO_MARGIN_SECONDS` before the start of that file's last entry
// (from the start when it has none; from before the point its header notes when an
// append of the file failed), up to where the copy ends or its header says it stopped
// taking audio (said on standard error), with the same closing entry, and then removed. A
// copy that cannot be written stays, and the reason goes to standard error; a damaged
// copy (not one of ours, cut short in its header) is reported and left alone.
//
// A copy is trusted only in a folder of its own that only the effective user may write
// (`meeting_audio_folder_fault`), and only as a regular file of that user that no one
// else may write; and it is written only for a meeting file with a meeting file's name
// (`is_meeting_file_name`) in `meetings`, the folder this start puts new meetings in,
// told apart on disk so that a link on the way to it does not matter. Any other copy is
// reported and left. The WAV that the copy's header names as its tail's, whose writer was
// cut off before its entry, gets that entry instead of a second WAV when it holds exactly
// the copy's samples from the tail's point on; no other WAV is ever taken for it.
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
