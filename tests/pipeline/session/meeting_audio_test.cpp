#include "pipeline/session/meeting_audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"
#include "pipeline/speech/live_step.h"
#include "pipeline/translate/meeting_file.h"
#include "pipeline/workers/channel.h"
#include "tests/pipeline/session/meeting_audio_fixture.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/stalled_disk.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using namespace brenvik::testing;

TEST(MeetingAudio, TheEntryNamesTheWavAndTheLanguageToChoose) {
  const std::string wav = "Meeting 2026-12-17 12.07.wav";
  const std::string rest =
      " The rest of this meeting is in \u201CMeeting 2026-12-17 12.07.wav\u201D; open it with "
      "Open WAV\u2026";
  const struct {
    MeetingAudioEnd why;
    std::string start;
  } cases[] = {
      {MeetingAudioEnd::program_ended, "(Not transcribed: the program ended first." + rest},
      {MeetingAudioEnd::stopped_with_error,
       "(Not transcribed: the recording stopped with an error." + rest},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(meeting_audio_entry_text(wav, "ar", c.why), c.start + " and choose Arabic.)");
    EXPECT_EQ(meeting_audio_entry_text(wav, "nl", c.why), c.start + " and choose Dutch.)");
    EXPECT_EQ(meeting_audio_entry_text(wav, std::nullopt, c.why), c.start + ".)");
    EXPECT_EQ(meeting_audio_entry_text(wav, "", c.why), c.start + ".)");
    EXPECT_EQ(meeting_audio_entry_wav(meeting_audio_entry_text(wav, "ar", c.why)), wav);
  }
}

TEST(MeetingAudio, SamplesAreKeptAsTheWavReaderGivesThemBack) {
  EXPECT_EQ(meeting_audio_pcm16(0.0f), 0);
  EXPECT_EQ(meeting_audio_pcm16(1.0f), 32767);
  EXPECT_EQ(meeting_audio_pcm16(3.5f), 32767);
  EXPECT_EQ(meeting_audio_pcm16(-1.0f), -32768);
  EXPECT_EQ(meeting_audio_pcm16(-7.0f), -32768);
  EXPECT_EQ(meeting_audio_pcm16(std::nanf("")), 0);
  EXPECT_EQ(meeting_audio_pcm16(0.4f / 32768.0f), 0);
  EXPECT_EQ(meeting_audio_pcm16(0.6f / 32768.0f), 1);
  EXPECT_EQ(meeting_audio_pcm16(-1234.0f / 32768.0f), -1234);
}

TEST(MeetingAudio, SampleAtIsTheCopysClockAndNeverNegative) {
  EXPECT_EQ(meeting_audio_sample_at(0.0f, RATE), 0u);
  EXPECT_EQ(meeting_audio_sample_at(-3.0f, RATE), 0u);
  EXPECT_EQ(meeting_audio_sample_at(std::nanf(""), RATE), 0u);
  EXPECT_EQ(meeting_audio_sample_at(2.5f, RATE), 120000u);
  EXPECT_EQ(meeting_audio_sample_at(2.5f, 44100), 110250u);
  EXPECT_EQ(meeting_audio_sample_at(INFINITY, RATE), UINT64_MAX);
}

// The tail from `from` seconds is exactly the samples from there to the last one fed; the
// meeting file gets the entry naming it, at that time; the copy is gone and takes nothing
// more.
TEST(MeetingAudio, TheTailFromAPointIsTheWavAndTheEntry) {
  struct Case {
    float from;
    std::optional<std::string> spoken;
    uint64_t fed;
    bool wav;
  } cases[] = {
      {.from = 2.0f, .spoken = "ar", .fed = 5 * RATE + 100, .wav = true},
      {.from = 0.0f, .spoken = std::nullopt, .fed = 3 * RATE, .wav = true},
      {.from = -1.0f, .spoken = "de", .fed = RATE, .wav = true},
      {.from = 4.99f, .spoken = "en", .fed = 5 * RATE, .wav = true},
      {.from = 1.0f, .spoken = "ar", .fed = 0, .wav = false},         // nothing heard
      {.from = 7.0f, .spoken = "ar", .fed = 5 * RATE, .wav = false},  // caught up
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.from);
    Meeting m;
    auto audio = m.start(c.spoken);
    ASSERT_TRUE(audio);
    feed(*audio, 0, c.fed);
    EXPECT_EQ(audio->samples(), c.fed);
    const fs::path copy = audio->path();
    EXPECT_TRUE(fs::exists(copy));
    auto tail = audio->write_tail(c.from);
    ASSERT_TRUE(tail) << tail.error().chain();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(audio->removed());
    if (!c.wav) {
      EXPECT_EQ(*tail, std::nullopt);
      EXPECT_EQ(read_file(m.file), m.text);
      EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
      continue;
    }
    ASSERT_TRUE(*tail);
    EXPECT_EQ(**tail, m.docs / "Meeting 2026-12-17 12.07.wav");
    expect_ramp(**tail, meeting_audio_sample_at(c.from, RATE), c.fed);
    EXPECT_EQ(read_file(m.file),
              m.text + closing(c.from, "Meeting 2026-12-17 12.07.wav", c.spoken));
    EXPECT_EQ(names_in(m.docs), (std::vector<std::string>{"Meeting 2026-12-17 12.07.md",
                                                          "Meeting 2026-12-17 12.07.wav"}));
    // Once written, the copy is done with.
    EXPECT_TRUE(audio->append(std::vector<float>(512, 0.5f)));
    EXPECT_EQ(audio->samples(), c.fed);
    auto again = audio->write_tail(0.0f);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
  }
}

TEST(MeetingAudio, AnyRateIsKeptAsItCame) {
  Meeting m;
  auto audio = m.start("fr", 44100);
  ASSERT_TRUE(audio);
  feed(*audio, 0, 44100 * 3 + 7, 441);
  auto tail = audio->write_tail(1.5f);
  ASSERT_TRUE(tail && *tail);
  expect_ramp(**tail, 66150, 44100 * 3 + 7, 44100);
}

// The application-data folder and the documents may be on different file systems: the
// samples then go through a buffer instead of the kernel's copy.
TEST(MeetingAudio, ACopyOnAnotherFileSystemGivesTheSameTail) {
  Meeting m;
  struct stat shm{};
  struct stat docs{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(m.docs.c_str(), &docs) != 0 ||
      shm.st_dev == docs.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char pattern[] = "/dev/shm/brenvik-meeting-audio-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = fs::path(pattern) / "meeting-audio";
  auto audio = MeetingAudio::create(folder, m.file, RATE, "ar");
  ASSERT_TRUE(audio);
  feed(**audio, 0, 3 * RATE + 5);
  auto tail = (*audio)->write_tail(0.5f);
  fs::remove_all(pattern);
  ASSERT_TRUE(tail && *tail);
  expect_ramp(**tail, RATE / 2, 3 * RATE + 5);
}

TEST(MeetingAudio, RemovedCopiesLeaveNothing) {
  Meeting m;
  auto audio = m.start();
  ASSERT_TRUE(audio);
  feed(*audio, 0, RATE);
  audio->remove();
  EXPECT_TRUE(audio->removed());
  EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  EXPECT_TRUE(audio->append(std::vector<float>(512, 0.5f)));
  auto tail = audio->write_tail(0.0f);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, std::nullopt);
  EXPECT_EQ(read_file(m.file), m.text);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
}

// Never replacing a file: a taken name gets the next number, and a numbered meeting file
// gives its number to its WAV.
TEST(MeetingAudio, TheWavNameFollowsTheMeetingFileAndNeverReplaces) {
  struct Case {
    std::string meeting;
    std::vector<std::string> taken;
    std::string wav;
  } cases[] = {
      {"Meeting 2026-12-17 12.07.md", {}, "Meeting 2026-12-17 12.07.wav"},
      {"Meeting 2026-12-17 12.07 (2).md", {}, "Meeting 2026-12-17 12.07 (2).wav"},
      {"Meeting 2026-12-17 12.07.md",
       {"Meeting 2026-12-17 12.07.wav"},
       "Meeting 2026-12-17 12.07 (2).wav"},
      {"Meeting 2026-12-17 12.07.md",
       {"Meeting 2026-12-17 12.07.wav", "Meeting 2026-12-17 12.07 (2).wav"},
       "Meeting 2026-12-17 12.07 (3).wav"},
      {"Meeting 2026-12-17 12.07 (2).md",
       {"Meeting 2026-12-17 12.07 (2).wav"},
       "Meeting 2026-12-17 12.07 (2) (2).wav"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.meeting + " -> " + c.wav);
    Meeting m;
    fs::remove(m.file);
    m.file = m.docs / c.meeting;
    write_file(m.file, m.text);
    for (const auto &name : c.taken) write_file(m.docs / name, "someone else's " + name);
    auto audio = m.start();
    ASSERT_TRUE(audio);
    feed(*audio, 0, RATE);
    auto tail = audio->write_tail(0.5f);
    ASSERT_TRUE(tail && *tail);
    EXPECT_EQ(**tail, m.docs / c.wav);
    expect_ramp(**tail, RATE / 2, RATE);
    for (const auto &name : c.taken) EXPECT_EQ(read_file(m.docs / name), "someone else's " + name);
    EXPECT_EQ(read_file(m.file), m.text + closing(0.5f, c.wav, "ar"));
    EXPECT_EQ(names_in(m.docs).size(), c.taken.size() + 2);  // no temporary left behind
  }
}

TEST(MeetingAudio, TheFolderIsPrivateAndEachCopyToo) {
  Meeting m;
  auto first = m.start();
  auto second = m.start("en");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), m.audio_dir);
  EXPECT_EQ(mode_of(m.audio_dir), 0700u);
  EXPECT_EQ(mode_of(first->path()), 0600u);
  EXPECT_EQ(mode_of(second->path()), 0600u);
  EXPECT_EQ(first->meeting_file(), m.file);
  EXPECT_EQ(first->rate(), RATE);

  // A folder others may read is closed to them.
  Meeting readable;
  fs::create_directories(readable.audio_dir);
  fs::permissions(readable.audio_dir, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  ASSERT_TRUE(readable.start());
  EXPECT_EQ(mode_of(readable.audio_dir), 0700u);
}

// No copy is made where the start-up would not trust it: a folder that is a link, one
// that others may write in, one of another user. The meeting goes on without its copy.
TEST(MeetingAudio, NoCopyIsMadeInAFolderOthersCouldChange) {
  struct Case {
    const char *name;
    void (*make)(const fs::path &folder, const fs::path &elsewhere);
    std::string reason;  // after the folder's path
    bool root = false;
  } cases[] = {
      {"a link to a private folder",
       [](const fs::path &folder, const fs::path &elsewhere) {
         fs::create_directories(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(elsewhere, folder);
       },
       " is a link, not a folder"},
      {"open to all",
       [](const fs::path &folder, const fs::path &) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all);
       },
       ""},
      {"open to its group",
       [](const fs::path &folder, const fs::path &) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all);
       },
       ""},
      {"another user's",
       [](const fs::path &folder, const fs::path &) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_all);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       " belongs to another user", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a folder to another user\n", c.name);
      continue;
    }
    Meeting m;
    c.make(m.audio_dir, m.tmp / "elsewhere");
    const auto mode = mode_of(m.audio_dir);
    auto audio = MeetingAudio::create(m.audio_dir, m.file, RATE, "ar");
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().chain(),
              "couldn't save the meeting audio: " +
                  (c.reason.empty() ? "others may write in " + m.audio_dir.string()
                                    : m.audio_dir.string() + c.reason));
    EXPECT_EQ(mode_of(m.audio_dir), mode);
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  }
}

TEST(MeetingAudio, ACopyThatCannotBeMadeSaysWhy) {
  TempDir tmp;
  write_file(tmp / "file", "not a folder");
  auto audio = MeetingAudio::create(tmp / "file" / "meeting-audio", tmp / "Meeting.md", RATE, "ar");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().chain(), "couldn't save the meeting audio: Not a directory");
  auto no_rate = MeetingAudio::create(tmp / "meeting-audio", tmp / "Meeting.md", 0, "ar");
  ASSERT_FALSE(no_rate);
  EXPECT_EQ(no_rate.error().message, "couldn't save the meeting audio");
}

// A write that the disk refuses halfway leaves the copy at its last whole append, and
// the appends after it go on from there.
TEST(MeetingAudio, AFailedAppendLeavesTheCopyAsItWas) {
  Meeting m;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file size limit stands in for a full disk, in a process of its own.
    auto audio = MeetingAudio::create(m.audio_dir, m.file, RATE, "ar");
    if (!audio) ::_exit(10);
    std::vector<float> chunk(512);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = ramp(i);
    if (!(*audio)->append(chunk)) ::_exit(11);
    struct stat st{};
    ::stat((*audio)->path().c_str(), &st);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(st.st_size + 100), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(12);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = ramp(512 + i);
    auto refused = (*audio)->append(chunk);
    if (refused || refused.error().message != std::strerror(EFBIG)) ::_exit(13);
    struct stat after{};
    ::stat((*audio)->path().c_str(), &after);
    if (after.st_size != st.st_size || (*audio)->samples() != 512) ::_exit(14);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    if (!(*audio)->append(chunk)) ::_exit(15);
    auto tail = (*audio)->write_tail(0.0f);
    if (!tail || !*tail) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  expect_ramp(m.docs / "Meeting 2026-12-17 12.07.wav", 0, 1024);
}

// A folder or a meeting file that refuses the tail: the meeting file stays as it was,
// nothing is left with a WAV's name, and the copy is still there for the next start.
TEST(MeetingAudio, ATailThatCannotBeWrittenKeepsTheCopy) {
  struct Case {
    const char *name;
    fs::perms folder;
    fs::perms file;
  } cases[] = {
      {"read-only folder", fs::perms::owner_read | fs::perms::owner_exec,
       fs::perms::owner_read | fs::perms::owner_write},
      {"read-only meeting file", fs::perms::owner_all, fs::perms::owner_read},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    auto audio = m.start();
    ASSERT_TRUE(audio);
    feed(*audio, 0, 2 * RATE);
    fs::permissions(m.file, c.file);
    fs::permissions(m.docs, c.folder);
    Result<std::optional<fs::path>> tail = std::nullopt;
    ASSERT_TRUE(testing::run_without_read_override([&] { tail = audio->write_tail(1.0f); }));
    fs::permissions(m.docs, fs::perms::owner_all);
    fs::permissions(m.file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(tail);
    EXPECT_EQ(tail.error().message,
              "couldn't write the rest of the meeting beside " + m.file.string());
    EXPECT_EQ(tail.error().causes, std::vector<std::string>{"Permission denied"});
    EXPECT_EQ(read_file(m.file), m.text);
    EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
    EXPECT_TRUE(fs::exists(audio->path()));
    EXPECT_FALSE(audio->removed());
    // Once the folder takes it, the same copy gives the whole tail.
    feed(*audio, 2 * RATE, 100);
    auto later = audio->write_tail(1.0f);
    ASSERT_TRUE(later && *later) << (later ? "" : later.error().chain());
    expect_ramp(**later, RATE, 2 * RATE + 100);
  }
}

// A tail whose WAV cannot take its name after the copy noted it (a meeting file's name
// leaves no room for ".wav" where ".md" fits) takes the note back: the copy is byte for
// byte as it was, and the next start never takes a WAV of that name for it.
TEST(MeetingAudio, ATailWhoseWavCannotBeNamedTakesItsNoteBack) {
  Meeting m;
  const fs::path file = m.docs / (std::string(NAME_MAX - 3, 'm') + ".md");
  write_file(file, m.text);
  auto audio = MeetingAudio::create(m.audio_dir, file, RATE, "ar");
  ASSERT_TRUE(audio) << audio.error().chain();
  feed(**audio, 0, RATE);
  const std::string before = read_file((*audio)->path());
  auto tail = (*audio)->write_tail(0.0f);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().causes, std::vector<std::string>{std::strerror(ENAMETOOLONG)});
  const std::string after = read_file((*audio)->path());
  EXPECT_TRUE(after == before) << "the copy is not as it was";
  auto header = parse_meeting_audio_header(
      std::span(reinterpret_cast<const unsigned char *>(after.data()), after.size()));
  ASSERT_TRUE(header) << header.error().chain();
  EXPECT_FALSE(header->tail);
  EXPECT_EQ(read_file(file), m.text);
}

// A meeting file the user removed gets no entry; its WAV still goes where it was.
TEST(MeetingAudio, AMeetingFileThatIsGoneGetsItsWavAlone) {
  Meeting m;
  auto audio = m.start();
  ASSERT_TRUE(audio);
  feed(*audio, 0, RATE);
  fs::remove(m.file);
  auto tail = audio->write_tail(0.25f);
  ASSERT_TRUE(tail && *tail);
  expect_ramp(**tail, RATE / 4, RATE);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{"Meeting 2026-12-17 12.07.wav"});
  EXPECT_FALSE(fs::exists(audio->path()));
}

// An append whose disk stalls holds up neither a tail nor a removal on another thread:
// the tail holds what was appended before it, and once let go the append puts nothing
// more in the copy, which is gone.
TEST(MeetingAudioThreaded, AnAppendWhoseDiskStallsHoldsUpNeitherATailNorARemoval) {
  for (const bool tail : {true, false}) {
    SCOPED_TRACE(tail ? "tail" : "removal");
    Meeting m;
    auto audio = m.start();
    ASSERT_TRUE(audio);
    feed(*audio, 0, RATE);
    std::future<Result<void>> stalled;
    std::future<Result<std::optional<fs::path>>> written;
    testing::StalledDisk disk;  // let go before the futures wait, whatever fails
    std::vector<float> chunk(512);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = ramp(RATE + i);
    stalled = std::async(std::launch::async, [&] { return audio->append(chunk, disk.write()); });
    ASSERT_TRUE(testing::wait_until([&] { return disk.waiting->load() == 1; }));
    written = std::async(std::launch::async, [&]() -> Result<std::optional<fs::path>> {
      if (tail) return audio->write_tail(0.5f);
      audio->remove();
      return std::nullopt;
    });
    ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto wav = written.get();
    ASSERT_TRUE(wav) << wav.error().chain();
    if (tail) {
      ASSERT_TRUE(*wav);
      expect_ramp(**wav, RATE / 2, RATE);
    }
    EXPECT_TRUE(audio->removed());
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
    EXPECT_EQ(disk.waiting->load(), 1);
    disk.let_go->set();
    EXPECT_TRUE(stalled.get());
    EXPECT_EQ(audio->samples(), RATE);
    EXPECT_TRUE(audio->sync());
    if (tail) expect_ramp(m.docs / "Meeting 2026-12-17 12.07.wav", RATE / 2, RATE);
  }
}

// One thread appends as a relay would while another writes the tail: the WAV is a
// prefix of what was fed, made of whole appends, and nothing is taken after it.
TEST(MeetingAudioThreaded, AppendsBesideATailStayWhole) {
  Meeting m;
  auto audio = m.start();
  ASSERT_TRUE(audio);
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    std::vector<float> chunk(480);
    for (uint64_t at = 0; !stop; at += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = ramp(at + i);
      if (!audio->append(chunk)) return;
      if (at > 600 * RATE) return;
    }
  });
  EXPECT_TRUE(testing::wait_until([&] { return audio->samples() >= RATE / 2; }));
  auto tail = audio->write_tail(0.0f);
  stop = true;
  relay.join();
  ASSERT_TRUE(tail && *tail);
  auto read = read_wav(**tail);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->samples.size() % 480, 0u);
  EXPECT_GE(read->samples.size(), RATE / 2);
  EXPECT_EQ(read->samples.size(), audio->samples());
  expect_ramp(**tail, 0, read->samples.size());
}

// The stream clock against the copy: live steps cut as the session loop cuts them, each
// resampled to 16 kHz on its own, over ten minutes at 48 kHz in 512-sample chunks. Each
// step's rounding puts the stream clock ahead by less than one 16 kHz sample (three at
// 48 kHz), never behind. The loop's steps are a second or more, so over ten minutes the
// sample that a stream time maps to is never before the copy's own sample of it (the
// tail starts early, never late) and far less than the margin after it: the tail from
// the margin before a word's time holds the word. Steps of single 512-sample chunks
// would lead by one sample each and use up the margin in 8.3 minutes, which is why no
// live loop ever steps by less than a second.
TEST(MeetingAudio, TheStreamClockMapsBackWithinTheMargin) {
  constexpr uint64_t CHUNK = 512;
  constexpr uint64_t MARGIN = static_cast<uint64_t>(MEETING_AUDIO_MARGIN_SECONDS * RATE);
  struct Case {
    const char *name;
    std::optional<std::string> language;
    // How many chunks arrive while a step is answered, by step number; 0 keeps up.
    uint64_t (*behind)(uint64_t);
    bool chunk_steps;
    uint64_t minutes = 10;
  } cases[] = {
      // One resampler per chunk is slow: a minute shows the lead a step.
      {"512-sample steps", "en", nullptr, true, 1},
      {"keeping up", "en", [](uint64_t) -> uint64_t { return 0; }, false},
      {"falling behind, then catching up", "en",
       [](uint64_t n) -> uint64_t { return (n * 7919) % 900; }, false},
      {"Arabic's longer steps", "ar", [](uint64_t n) -> uint64_t { return (n * 104729) % 2400; },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t TOTAL = c.minutes * 60 * RATE;
    uint64_t copy = 0;    // samples at 48 kHz the steps so far held
    uint64_t stream = 0;  // samples at 16 kHz the engine was given for them
    uint64_t largest_lead = 0;
    uint64_t steps = 0;
    const auto check = [&] {
      const float t = static_cast<float>(stream) / 16000.0f;
      const uint64_t mapped = meeting_audio_sample_at(t, RATE);
      // The float clock may round either way by a sample or two.
      ASSERT_GE(mapped + 4, copy) << "step " << steps;
      ASSERT_LE(mapped, copy + 3 * steps + 4) << "step " << steps;
      const uint64_t lead = mapped > copy ? mapped - copy : 0;
      largest_lead = std::max(largest_lead, lead);
      if (c.chunk_steps) return;
      ASSERT_LT(lead, MARGIN) << "step " << steps;
      ASSERT_LE(meeting_audio_sample_at(t - MEETING_AUDIO_MARGIN_SECONDS, RATE), copy);
    };
    const auto step = [&](const std::vector<float> &samples) {
      check();
      auto converted = resample_to_16k(samples, RATE);
      ASSERT_TRUE(converted);
      copy += samples.size();
      stream += converted->size();
      ++steps;
    };
    // The microphone's chunks go through the channel, as in the session loop; one is
    // delivered whenever the loop waits, and `behind` more while a step is answered.
    auto [sender, receiver] = make_channel<std::vector<float>>();
    uint64_t sent = 0;
    const auto deliver = [&](uint64_t count) {
      for (; count > 0 && sent < TOTAL; --count) {
        sender.send(std::vector<float>(static_cast<size_t>(std::min(CHUNK, TOTAL - sent)), 0.0f));
        sent += std::min(CHUNK, TOTAL - sent);
      }
    };
    std::vector<float> buffer;
    for (;;) {
      auto chunk = receiver.try_recv();
      if (!chunk && sent < TOTAL) {
        deliver(1);
        chunk = receiver.try_recv();
      }
      if (!chunk) break;
      if (c.chunk_steps) {
        step(*chunk);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
      buffer.insert(buffer.end(), chunk->begin(), chunk->end());
      while (auto samples =
                 take_live_step(buffer, receiver, RATE, live_step_limit(c.language, RATE))) {
        step(*samples);
        if (::testing::Test::HasFatalFailure()) return;
        deliver(c.behind(steps));
      }
    }
    if (!buffer.empty()) step(buffer);
    check();
    EXPECT_EQ(copy, TOTAL);
    std::printf("%s: %llu steps, the stream clock at most %llu samples ahead\n", c.name,
                static_cast<unsigned long long>(steps),
                static_cast<unsigned long long>(largest_lead));
  }
}

}  // namespace
}  // namespace brenvik
