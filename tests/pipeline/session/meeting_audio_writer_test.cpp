#include "pipeline/session/meeting_audio_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/regular_file.h"
#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/meeting_audio_recovery.h"
#include "pipeline/session/meeting_backlog.h"
#include "pipeline/translate/meeting_file.h"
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

// The copy's header as it is on disk now.
std::optional<MeetingAudioHeader> header_of(const fs::path &copy) {
  const std::string bytes = testing::read_file(copy);
  auto header = parse_meeting_audio_header(
      std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
  if (!header) return std::nullopt;
  return *header;
}

// The copy is synced once its caller's clock has moved on by the interval, at the chunk
// after that, and not before: a power cut loses at most that much, and a disk is not
// asked to sync every chunk.
TEST(MeetingAudioWriterThreaded, TheCopyIsSyncedOnceEachIntervalOfItsClock) {
  Copy copy;
  ASSERT_TRUE(copy.audio);
  using Clock = MeetingAudioWriterHooks::Clock;
  auto now = std::make_shared<std::atomic<int64_t>>(0);  // milliseconds
  auto syncs = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<testing::Flag>();
  auto writer = MeetingAudioWriter::start(
      copy.audio, {.written = [done] { done->set(); },
                   .sync = [syncs](int fd) {
                     ++*syncs;
                     return sync_data(fd);
                   },
                   .now = [now] { return Clock::time_point(std::chrono::milliseconds(*now)); }});
  ASSERT_TRUE(writer) << writer.error().chain();
  const struct {
    int64_t at;  // the clock when the chunk comes
    int syncs;   // the syncs once it is written
  } steps[] = {{0, 0}, {1000, 0}, {4999, 0}, {5000, 1}, {5001, 1}, {9999, 1}, {10000, 2},
               {60000, 3}, {60000, 3}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    *now = steps[k].at;
    (*writer)->write(AudioChunk(RATE / 10, level_of(k)));
    ASSERT_TRUE(testing::wait_until([&] { return (*writer)->unwritten() == 0; }));
    EXPECT_EQ(syncs->load(), steps[k].syncs);
  }
  (*writer)->close();
  ASSERT_TRUE(testing::wait_until([&] { return done->is_set(); }));
  EXPECT_EQ(copy.audio->samples(), std::size(steps) * (RATE / 10));
}

// A disk that takes nothing for two minutes of audio: the queue never holds more, the
// window hears of it once, and the rest of the meeting is not kept. The quit, given a
// deadline, returns with the copy kept and says where it ends; once the disk answers,
// the copy notes that end for the next start, and takes nothing after it.
TEST(MeetingAudioWriterThreaded, AStalledDiskPastTwoMinutesDropsTheQueueOnce) {
  TempDir tmp;
  auto file = create_meeting_file(tmp / "Documents", std::chrono::system_clock::now(), "en", "de");
  ASSERT_TRUE(file) << file.error().chain();
  auto audio = MeetingAudio::create(tmp / "meeting-audio", (*file)->path, RATE, "en");
  ASSERT_TRUE(audio) << audio.error().chain();
  auto backlog = std::make_shared<MeetingBacklog>(*file, *audio);
  testing::StalledDisk disk;
  auto errors = std::make_shared<std::vector<std::string>>();
  auto writer = MeetingAudioWriter::start(
      *audio, {.failed = [errors](const Error &error) { errors->push_back(error.chain()); },
               .written = [backlog] { backlog->mark_audio_relayed(); },
               .write = disk.write()});
  ASSERT_TRUE(writer) << writer.error().chain();
  backlog->set_audio_writer(*writer);
  (*writer)->write(AudioChunk(RATE, level_of(0)));
  ASSERT_TRUE(testing::wait_until([&] { return disk.waiting->load() == 1; }));

  const uint64_t limit = uint64_t{RATE} * MEETING_AUDIO_QUEUE_LIMIT.count();
  uint64_t most = 0;
  ::testing::internal::CaptureStderr();
  for (size_t k = 1; k < 300; ++k) {
    (*writer)->write(AudioChunk(RATE, level_of(k)));
    most = std::max(most, (*writer)->unwritten());
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_LE(most, limit);
  EXPECT_EQ(*errors, std::vector<std::string>{std::string(MEETING_AUDIO_STALLED)});
  EXPECT_TRUE((*writer)->given_up());
  EXPECT_EQ((*writer)->unwritten(), RATE) << "only the chunk the disk holds";

  (*writer)->close();
  ::testing::internal::CaptureStderr();
  const auto deadline = MeetingBacklog::Clock::now() + std::chrono::milliseconds(100);
  auto tail = backlog->write_audio_tail(deadline, MeetingAudioEnd::program_ended);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(tail);
  EXPECT_EQ(said, "meeting: the meeting audio " + (*audio)->path().string() + " of " +
                      (*file)->path.string() +
                      " ends at 00:00:00, where its disk stopped taking it: nothing after that "
                      "is in its WAV\n");
  EXPECT_TRUE(fs::exists((*audio)->path()));

  disk.let_go->set();
  ASSERT_TRUE(testing::wait_until([&] { return backlog->audio_relayed(); }));
  EXPECT_EQ((*audio)->samples(), RATE);
  const auto header = header_of((*audio)->path());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->ended_at, std::optional<uint64_t>(RATE));
  EXPECT_EQ(*errors, std::vector<std::string>{std::string(MEETING_AUDIO_STALLED)});
}

// A disk that stalls past two minutes and then refuses the write it held: the user hears
// of the copy's trouble once, not once for each way it failed.
TEST(MeetingAudioWriterThreaded, ADiskThatStallsAndThenFailsIsSaidOnce) {
  Copy copy;
  ASSERT_TRUE(copy.audio);
  testing::StalledDisk disk;
  auto done = std::make_shared<testing::Flag>();
  auto reasons = std::make_shared<std::vector<std::string>>();
  auto writer = MeetingAudioWriter::start(
      copy.audio,
      {.failed = [reasons](const Error &error) { reasons->push_back(error.chain()); },
       .written = [done] { done->set(); },
       .write =
           [held = disk.write()](int fd, std::span<const unsigned char> bytes, uint64_t offset) {
             (void)held(fd, bytes, offset);
             return EIO;
           }});
  ASSERT_TRUE(writer) << writer.error().chain();
  (*writer)->write(AudioChunk(RATE, level_of(0)));
  ASSERT_TRUE(testing::wait_until([&] { return disk.waiting->load() == 1; }));
  ::testing::internal::CaptureStderr();
  for (size_t k = 1; k < 300 && !(*writer)->given_up(); ++k)
    (*writer)->write(AudioChunk(RATE, level_of(k)));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE((*writer)->given_up());

  disk.let_go->set();
  (*writer)->close();
  ASSERT_TRUE(testing::wait_until([&] { return done->is_set(); }));
  EXPECT_EQ(*reasons, std::vector<std::string>{std::string(MEETING_AUDIO_STALLED)});
}

// A meeting as the recording makes it: its file, its copy, the copy's writer on a disk of
// the test's, and the backlog that joins them. The test stands in for the relay and for
// the "translate" worker.
struct RecordedMeeting {
  TempDir tmp;
  fs::path meetings = tmp / "Documents";
  SharedMeetingWriter file;
  SharedMeetingAudio audio;
  fs::path copy;
  SharedMeetingBacklog backlog;
  SharedMeetingAudioWriter writer;
  std::shared_ptr<testing::Flag> done = std::make_shared<testing::Flag>();

  explicit RecordedMeeting(MeetingAudioWrite write = {}) {
    auto made = create_meeting_file(meetings, std::chrono::system_clock::now(), "en", "en");
    EXPECT_TRUE(made) << made.error().chain();
    if (!made) return;
    file = *made;
    auto created = MeetingAudio::create(tmp / "meeting-audio", file->path, RATE, "en");
    EXPECT_TRUE(created) << created.error().chain();
    if (!created) return;
    audio = *created;
    copy = audio->path();
    backlog = std::make_shared<MeetingBacklog>(file, audio);
    // The hooks hold the meeting's record, as the recording's do.
    const auto relayed = [backlog = backlog, done = done] {
      backlog->mark_audio_relayed();
      done->set();
    };
    auto started =
        MeetingAudioWriter::start(audio, {.written = relayed, .write = std::move(write)});
    EXPECT_TRUE(started) << started.error().chain();
    if (!started) return;
    writer = *started;
    backlog->set_audio_writer(writer);
  }

  // A piece as the worker appends it, to `disk` in place of the file's own when given.
  Result<void> piece(const std::string &text, float start, std::FILE *disk = nullptr) {
    const uint64_t number = backlog->reserve_segment(text, start, start + 1.0f, "", 0, 0);
    std::lock_guard lock(file->mutex);
    std::FILE *own = disk ? std::exchange(file->file, disk) : nullptr;
    auto appended = file->append(number, meeting_entry(start, text, std::nullopt));
    if (disk) file->file = own;
    return appended;
  }

  // The program gone without its quit, and the next start's recovery.
  std::vector<fs::path> killed() {
    writer->close();
    EXPECT_TRUE(testing::wait_until([&] { return done->is_set(); }));
    const std::weak_ptr<MeetingAudio> held = audio;
    writer.reset();
    backlog.reset();
    audio.reset();
    // As a kill would, the thread lets go of the copy and its lock: nothing it holds keeps
    // the meeting's record, and with it the copy, alive.
    EXPECT_TRUE(testing::wait_until([&] { return held.expired(); }));
    return recover_meeting_audio(tmp / "meeting-audio", meetings).written;
  }
};

// One piece saved, the next refused (a full disk), a third saved, then the program ends
// without its quit: the copy notes on its own thread where the words may be missing, so
// the next start writes the WAV from before the refused piece, not from before the last
// entry. So whether the relay is still running, has ended (a Stop, the worker still
// behind), or has given up on the disk; the refused append waits on no disk, even one
// that holds a write. A meeting whose every piece was saved notes nothing.
TEST(MeetingAudioWriterThreaded, AFailedAppendIsKeptInTheCopyForTheNextStart) {
  enum class Before { relay_running, relay_ended, gave_up, gave_up_disk_held };
  struct Case {
    const char *name;
    Before before;
    bool refused;
    std::optional<float> words;  // the copy's note
    size_t from;                 // the seconds of the WAV
    size_t end;
  } cases[] = {
      {"while the relay runs", Before::relay_running, true, 2.0f, 1, 12},
      {"after the relay's end", Before::relay_ended, true, 2.0f, 1, 12},
      {"after a give-up, its disk back", Before::gave_up, true, 2.0f, 1, 13},
      {"while the disk holds a write after a give-up", Before::gave_up_disk_held, true, 2.0f, 1,
       13},
      {"every piece saved", Before::relay_ended, false, std::nullopt, 6, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::StalledDisk disk;
    auto stalls = std::make_shared<std::atomic<bool>>(false);
    RecordedMeeting m([stalls, held = disk.write()](int fd, std::span<const unsigned char> bytes,
                                                    uint64_t offset) {
      return stalls->load() ? held(fd, bytes, offset)
                            : write_all_at(fd, bytes.data(), bytes.size(), offset);
    });
    ASSERT_TRUE(m.writer);
    for (size_t k = 0; k < 12; ++k) m.writer->write(AudioChunk(RATE, level_of(k)));
    ASSERT_TRUE(testing::wait_until([&] { return m.writer->unwritten() == 0; }));
    ASSERT_TRUE(m.piece("One.", 1.0f));

    if (c.before == Before::relay_ended) {
      m.writer->close();
      ASSERT_TRUE(testing::wait_until([&] { return m.done->is_set(); }));
    }
    if (c.before == Before::gave_up || c.before == Before::gave_up_disk_held) {
      *stalls = true;
      m.writer->write(AudioChunk(RATE, level_of(12)));
      ASSERT_TRUE(testing::wait_until([&] { return disk.waiting->load() == 1; }));
      ::testing::internal::CaptureStderr();
      for (size_t k = 13; k < 300 && !m.writer->given_up(); ++k)
        m.writer->write(AudioChunk(RATE, level_of(k)));
      (void)::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(m.writer->given_up());
    }
    if (c.before == Before::gave_up) {
      disk.let_go->set();
      ASSERT_TRUE(testing::wait_until([&] {
        const auto header = header_of(m.copy);
        return header && header->ended_at;
      }));
    }

    if (c.refused) {
      std::FILE *full = std::fopen("/dev/full", "w");
      ASSERT_NE(full, nullptr);
      auto returned = std::make_shared<testing::Flag>();
      std::thread worker([&] {
        EXPECT_FALSE(m.piece("Two.", 4.0f, full));
        returned->set();
      });
      EXPECT_TRUE(testing::wait_until([&] { return returned->is_set(); }))
          << "the refused append waits on the copy's disk";
      disk.let_go->set();
      worker.join();
      std::fclose(full);
    }
    ASSERT_TRUE(m.piece("Three.", 7.0f));
    disk.let_go->set();

    if (c.words) {
      EXPECT_TRUE(testing::wait_until([&] {
        const auto header = header_of(m.copy);
        return header && header->words_missing_from;
      }));
    } else {
      m.writer->close();
      ASSERT_TRUE(testing::wait_until([&] { return m.done->is_set(); }));
    }
    const auto header = header_of(m.copy);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->words_missing_from, c.words);

    ::testing::internal::CaptureStderr();
    const auto written = m.killed();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(written.size(), 1u);
    auto wav = read_wav(written[0]);
    ASSERT_TRUE(wav) << wav.error().chain();
    ASSERT_EQ(wav->samples.size(), (c.end - c.from) * RATE);
    EXPECT_EQ(wav->samples.front(), level_of(c.from));
    EXPECT_EQ(wav->samples.back(), level_of(c.end - 1));
    const std::string text = testing::read_file(m.file->path);
    EXPECT_TRUE(text.ends_with(meeting_entry(
        static_cast<float>(c.from), meeting_audio_entry_text(written[0].filename().string(), "en"),
        std::nullopt)))
        << text;
  }
}

}  // namespace
}  // namespace brenvik
