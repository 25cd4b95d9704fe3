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
// (from the start when it has none), with the same closing entry, and then removed. A
// copy that cannot be written stays, and the reason goes to standard error; a damaged
// copy (not one of ours, cut short in its header) is reported and left alone.
struct MeetingAudioRecovery {
  struct Kept {
    std::filesystem::path meeting_file;  // where its WAV would have gone
    std::string why;
  };
  std::vector<std::filesystem::path> written;  // the WAV files
  std::vector<Kept> kept;                      // the copies that could not be written
};
MeetingAudioRecovery recover_meeting_audio(const std::filesystem::path &folder);


}  // namespace brenvik
