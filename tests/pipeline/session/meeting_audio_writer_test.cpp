#include "pipeline/session/meeting_audio_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/audio/wav_reader.h"
#include "tests/pipeline/support/stalled_disk.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uint32_t RATE = 16000;

// Chunk k holds (k + 1) / 256 throughout, a multiple of 1/32768: the WAV gives it back
// exactly, and each second of it shows where it came from.
float level_of(size_t k) { return static_cast<float>(k % 255 + 1) / 256.0f; }

struct Copy {
  TempDir tmp;
  fs::path file = tmp / "Documents" / "Meeting 2026-12-17 12.07.md";
  SharedMeetingAudio audio;
  Copy() {
    testing::write_file(file, "# Meeting\n\n");
    auto made = MeetingAudio::create(tmp / "meeting-audio", file, RATE, "en");
    EXPECT_TRUE(made) << made.error().chain();
    if (made) audio = *made;
  }
};

// A disk that stalls past a minute of audio: the queue takes every chunk meanwhile, the
// copy's writer says so once on standard error, and once let go the copy holds every
// sample in order before the writer says it is done.
TEST(MeetingAudioWriterThreaded, AStalledDiskIsSaidOnceAndLosesNothing) {
  Copy copy;
  ASSERT_TRUE(copy.audio);
  testing::StalledDisk disk;
  auto done = std::make_shared<testing::Flag>();
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto writer = MeetingAudioWriter::start(
      copy.audio, {.failed = [failures](const Error &) { ++*failures; },
                   .written = [done] { done->set(); },
                   .write = disk.write()});
  ASSERT_TRUE(writer) << writer.error().chain();
  constexpr size_t SECONDS = 62;
  ::testing::internal::CaptureStderr();
  for (size_t k = 0; k < 60; ++k) (*writer)->write(AudioChunk(RATE, level_of(k)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a minute is not more";
  ::testing::internal::CaptureStderr();
  for (size_t k = 60; k < SECONDS; ++k) (*writer)->write(AudioChunk(RATE, level_of(k)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "meeting: the copy of the meeting audio in " + copy.audio->path().string() +
                " is more than a minute behind the microphone: its disk is slow or does not "
                "answer\n");
  EXPECT_EQ((*writer)->unwritten(), SECONDS * RATE);
  EXPECT_EQ(copy.audio->samples(), 0u);

  disk.let_go->set();
  (*writer)->close();
  ASSERT_TRUE(testing::wait_until([&] { return done->is_set(); }));
  EXPECT_EQ((*writer)->unwritten(), 0u);
  EXPECT_EQ(failures->load(), 0);
  EXPECT_EQ(copy.audio->samples(), SECONDS * RATE);
  auto tail = copy.audio->write_tail(0.0f);
  ASSERT_TRUE(tail && *tail);
  auto wav = read_wav(**tail);
  ASSERT_TRUE(wav) << wav.error().chain();
  ASSERT_EQ(wav->samples.size(), SECONDS * RATE);
  size_t wrong = 0;
  for (size_t i = 0; i < wav->samples.size(); ++i) wrong += wav->samples[i] != level_of(i / RATE);
  EXPECT_EQ(wrong, 0u);
}

// A write the disk refuses is said once, and the writer writes no more: a gap would put
// the rest at the wrong time. It still takes every chunk and says when it is done.
TEST(MeetingAudioWriterThreaded, AFailedWriteIsSaidOnceAndEndsTheCopy) {
  Copy copy;
  ASSERT_TRUE(copy.audio);
  auto done = std::make_shared<testing::Flag>();
  auto reasons = std::make_shared<std::vector<std::string>>();
  auto writes = std::make_shared<std::atomic<int>>(0);
  auto writer = MeetingAudioWriter::start(
      copy.audio,
      {.failed = [reasons](const Error &error) { reasons->push_back(error.chain()); },
       .written = [done] { done->set(); },
       .write = [writes](int fd, std::span<const unsigned char> bytes, uint64_t offset) {
         if (++*writes == 2) return ENOSPC;
         return write_all_at(fd, bytes.data(), bytes.size(), offset);
       }});
  ASSERT_TRUE(writer) << writer.error().chain();
  for (size_t k = 0; k < 5; ++k) (*writer)->write(AudioChunk(RATE / 10, level_of(k)));
  (*writer)->close();
  ASSERT_TRUE(testing::wait_until([&] { return done->is_set(); }));
  EXPECT_EQ(*reasons, std::vector<std::string>{"No space left on device"});
  EXPECT_EQ(writes->load(), 2);
  EXPECT_EQ(copy.audio->samples(), RATE / 10);
  EXPECT_EQ((*writer)->unwritten(), 0u);
}

}  // namespace
}  // namespace brenvik
