// What the tests of the meeting audio copy and of its recovery share: a meeting file in a
// folder of its own, the copy's folder beside it, and a ramp of samples that shows each
// sample's position.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/translate/meeting_file.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

namespace fs = std::filesystem;

inline constexpr uint32_t RATE = 48000;
inline const std::string HEADER =
    "# Meeting, Thursday 17 December 2026, 12:07\n\n"
    "Transcribed offline by Brenvik Translator. Spoken: Arabic. Translated into: German.\n\n";

// Each sample shows its own position, and is a multiple of 1/32768, so it comes back
// from the WAV exactly.
inline float ramp(uint64_t i) {
  return static_cast<float>(static_cast<int>(i % 65536) - 32768) / 32768.0f;
}

inline void feed(MeetingAudio &audio, uint64_t first, uint64_t count, size_t chunk = 512) {
  std::vector<float> samples;
  for (uint64_t at = first; at < first + count; at += chunk) {
    samples.clear();
    for (uint64_t i = at; i < std::min(first + count, at + chunk); ++i) samples.push_back(ramp(i));
    ASSERT_TRUE(audio.append(samples));
  }
}

// The WAV holds exactly the ramp's samples [from, end), at `rate`.
inline void expect_ramp(const fs::path &wav, uint64_t from, uint64_t end, uint32_t rate = RATE) {
  auto read = read_wav(wav);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->sample_rate, rate);
  ASSERT_EQ(read->samples.size(), end - from);
  for (uint64_t i = 0; i < end - from; ++i)
    if (read->samples[i] != ramp(from + i)) {
      ADD_FAILURE() << "sample " << i << " of the WAV is " << read->samples[i] << ", not sample "
                    << from + i << "'s " << ramp(from + i);
      return;
    }
}

inline unsigned mode_of(const fs::path &path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::string closing(float from, const std::string &wav,
                           const std::optional<std::string> &spoken) {
  return meeting_entry(from, meeting_audio_entry_text(wav, spoken), std::nullopt);
}

struct Meeting {
  TempDir tmp;
  fs::path audio_dir = tmp / "data" / "brenvik" / "meeting-audio";
  fs::path docs = tmp / "Documents";
  fs::path file = docs / "Meeting 2026-12-17 12.07.md";
  std::string text = HEADER + "**[00:00:01]** Hello.\n\n";

  Meeting() { write_file(file, text); }
  std::shared_ptr<MeetingAudio> start(const std::optional<std::string> &spoken = "ar",
                                      uint32_t rate = RATE) {
    auto audio = MeetingAudio::create(audio_dir, file, rate, spoken);
    EXPECT_TRUE(audio) << audio.error().chain();
    return audio ? *audio : nullptr;
  }
};

// Writes a copy by hand as the program makes one: the folder 0700, the copy 0600, whatever
// the umask.
inline void write_copy(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace brenvik::testing
