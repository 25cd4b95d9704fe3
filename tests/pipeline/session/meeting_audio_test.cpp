#include "pipeline/session/meeting_audio.h"
#include "pipeline/session/meeting_audio_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"
#include "pipeline/speech/live_step.h"
#include "pipeline/translate/meeting_file.h"
#include "pipeline/workers/channel.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/meeting_audio_bytes.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uint32_t RATE = 48000;
const std::string HEADER =
    "# Meeting, Thursday 17 December 2026, 12:07\n\n"
    "Transcribed offline by Brenvik Translator. Spoken: Arabic. Translated into: German.\n\n";

// Each sample shows its own position, and is a multiple of 1/32768, so it comes back
// from the WAV exactly.
float ramp(uint64_t i) {
  return static_cast<float>(static_cast<int>(i % 65536) - 32768) / 32768.0f;
}

void feed(MeetingAudio &audio, uint64_t first, uint64_t count, size_t chunk = 512) {
  std::vector<float> samples;
  for (uint64_t at = first; at < first + count; at += chunk) {
    samples.clear();
    for (uint64_t i = at; i < std::min(first + count, at + chunk); ++i) samples.push_back(ramp(i));
    ASSERT_TRUE(audio.append(samples));
  }
}

// The WAV holds exactly the ramp's samples [from, end), at `rate`.
void expect_ramp(const fs::path &wav, uint64_t from, uint64_t end, uint32_t rate = RATE) {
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

std::vector<std::string> names_in(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path &path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string closing(float from, const std::string &wav, const std::optional<std::string> &spoken) {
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

  // A folder someone made open to all is closed again.
  Meeting open;
  fs::create_directories(open.audio_dir);
  fs::permissions(open.audio_dir, fs::perms::all);
  ASSERT_TRUE(open.start());
  EXPECT_EQ(mode_of(open.audio_dir), 0700u);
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

namespace brenvik {
namespace {

using testing::CopyFields;
using testing::meeting_audio_copy;

// A program with a meeting running, in a child process: it makes the copy, feeds it
// `fed` samples of the ramp, says so, and holds it until it is killed or let go.
class MeetingChild {
 public:
  MeetingChild(const Meeting &m, uint64_t fed) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      auto audio = MeetingAudio::create(m.audio_dir, m.file, RATE, "ar");
      if (!audio) ::_exit(10);
      std::vector<float> chunk;
      for (uint64_t at = 0; at < fed; at += 512) {
        chunk.clear();
        for (uint64_t i = at; i < std::min(fed, at + 512); ++i) chunk.push_back(ramp(i));
        if (!(*audio)->append(chunk)) ::_exit(11);
      }
      const std::string path = (*audio)->path().string();
      if (::write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size()))
        ::_exit(12);
      ::close(ready[1]);
      char byte;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);  // as a crash would: the copy is neither written nor removed
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(ready[0], buffer, sizeof buffer)) > 0)
      copy_.append(buffer, static_cast<size_t>(got));
    ::close(ready[0]);
  }
  ~MeetingChild() {
    if (pid_ > 0) kill();
  }
  const std::string &copy() const { return copy_; }  // empty when the child failed
  void kill() { end(true); }
  void let_go() { end(false); }

 private:
  void end(bool by_signal) {
    if (by_signal) ::kill(pid_, SIGKILL);
    if (hold_ >= 0) ::close(std::exchange(hold_, -1));
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
  }
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string copy_;
};

const std::string TWO_ENTRIES =
    HEADER + "**[00:00:01]** Hello.\n> Hallo.\n\n**[00:00:03]** How are you?\n> Wie geht es?\n\n";

TEST(MeetingAudioRecovery, AKilledMeetingsAudioBecomesItsWavFromItsLastEntry) {
  Meeting m;
  m.text = TWO_ENTRIES;
  write_file(m.file, m.text);
  const uint64_t fed = 5 * RATE + 123;
  MeetingChild child(m, fed);
  ASSERT_FALSE(child.copy().empty());
  child.kill();
  ASSERT_TRUE(fs::exists(child.copy()));

  const auto written = recover_meeting_audio(m.audio_dir).written;
  const fs::path wav = m.docs / "Meeting 2026-12-17 12.07.wav";
  ASSERT_EQ(written, std::vector<fs::path>{wav});
  expect_ramp(wav, 2 * RATE, fed);  // from a second before the last entry's start
  EXPECT_EQ(read_file(m.file), m.text + closing(2.0f, wav.filename(), "ar"));
  EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  // Nothing is written twice.
  EXPECT_EQ(recover_meeting_audio(m.audio_dir).written, std::vector<fs::path>{});
  EXPECT_EQ(names_in(m.docs).size(), 2u);
}

TEST(MeetingAudioRecovery, ACopyARunningMeetingHoldsIsLeftAlone) {
  Meeting m;
  MeetingChild child(m, RATE);
  ASSERT_FALSE(child.copy().empty());
  const std::string before = read_file(child.copy());
  EXPECT_EQ(recover_meeting_audio(m.audio_dir).written, std::vector<fs::path>{});
  EXPECT_EQ(read_file(child.copy()), before);
  EXPECT_EQ(read_file(m.file), m.text);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});

  // Once its program is gone, the next start writes it.
  child.let_go();
  const auto written = recover_meeting_audio(m.audio_dir).written;
  ASSERT_EQ(written.size(), 1u);
  expect_ramp(written[0], 0, RATE);  // its one entry starts at 00:00:01
  EXPECT_FALSE(fs::exists(child.copy()));
}

// Where the rest starts: a second before the last line that is an entry, the start when
// there is none; the entry form's hours are not wrapped at 99.
TEST(MeetingAudioRecovery, TheRestStartsASecondBeforeTheLastEntry) {
  struct Case {
    const char *name;
    std::string text;
    uint32_t rate;
    uint64_t fed;
    float from;
  } cases[] = {
      {"no entry", HEADER, RATE, 3 * RATE, 0.0f},
      {"an entry at the start", HEADER + "**[00:00:00]** Hi.\n\n", RATE, 3 * RATE, 0.0f},
      {"two entries with translations", TWO_ENTRIES, RATE, 5 * RATE, 2.0f},
      {"minutes and hours", HEADER + "**[01:02:03]** Hi.\n\n", 100, 3800 * 100, 3722.0f},
      {"more than 99 hours", HEADER + "**[100:00:05]** Hi.\n\n", 2, 360010 * 2, 360004.0f},
      {"lines that are not entries after the last",
       TWO_ENTRIES + "**[bad]** x\n**[00:00:9]** x\nNotes **[00:00:04]** x\n**[00:61:00]** x\n",
       RATE, 5 * RATE, 2.0f},
      {"an entry with no end of line", TWO_ENTRIES + "**[00:00:04]** Fine.", RATE, 5 * RATE, 3.0f},
      {"an entry past the audio", HEADER + "**[00:00:09]** Hi.\n\n", RATE, 5 * RATE, 8.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.text = c.text;
    write_file(m.file, m.text);
    auto audio = m.start("ar", c.rate);
    ASSERT_TRUE(audio);
    feed(*audio, 0, c.fed, 4096);
    audio.reset();  // as a kill leaves it: there, and no one holding it

    const auto written = recover_meeting_audio(m.audio_dir).written;
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
    const uint64_t from = meeting_audio_sample_at(c.from, c.rate);
    if (from >= c.fed) {
      EXPECT_EQ(written, std::vector<fs::path>{});
      EXPECT_EQ(read_file(m.file), m.text);
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    expect_ramp(written[0], from, c.fed, c.rate);
    EXPECT_EQ(read_file(m.file), m.text + closing(c.from, written[0].filename(), "ar"));
  }
}

TEST(MeetingAudioRecovery, AMeetingFileThatIsGoneGetsItsWavOnlyWhereItsFolderStands) {
  Meeting m;
  auto audio = m.start();
  ASSERT_TRUE(audio);
  feed(*audio, 0, RATE);
  audio.reset();
  fs::remove(m.file);
  const auto written = recover_meeting_audio(m.audio_dir).written;
  ASSERT_EQ(written, std::vector<fs::path>{m.docs / "Meeting 2026-12-17 12.07.wav"});
  expect_ramp(written[0], 0, RATE);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{"Meeting 2026-12-17 12.07.wav"});
  EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});

  Meeting gone;
  audio = gone.start();
  ASSERT_TRUE(audio);
  feed(*audio, 0, RATE);
  const fs::path copy = audio->path();
  audio.reset();
  fs::remove_all(gone.docs);
  ::testing::internal::CaptureStderr();
  const auto outcome = recover_meeting_audio(gone.audio_dir);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome.written, std::vector<fs::path>{});
  ASSERT_EQ(outcome.kept.size(), 1u);
  EXPECT_EQ(outcome.kept[0].meeting_file, gone.file);
  EXPECT_EQ(outcome.kept[0].why, "the meeting file and its folder are gone");
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(said.find("couldn't write the meeting audio " + copy.string() + " beside " +
                      gone.file.string() +
                      ": the meeting file and its folder are gone; it is kept "
                      "for the next start"),
            std::string::npos)
      << said;
}

// A start (or a failed meeting) cut off after the WAV and its entry were in place, before
// the copy was removed: the next start only removes the copy, whichever the entry's text.
TEST(MeetingAudioRecovery, ATailAlreadyWrittenIsNotWrittenAgain) {
  for (const auto why : {MeetingAudioEnd::program_ended, MeetingAudioEnd::stopped_with_error}) {
    SCOPED_TRACE(static_cast<int>(why));
    Meeting m;
    auto audio = m.start();
    ASSERT_TRUE(audio);
    feed(*audio, 0, 2 * RATE);
    audio.reset();
    write_file(m.docs / "Meeting 2026-12-17 12.07.wav", "the WAV written before");
    m.text += meeting_entry(
        0.0f, meeting_audio_entry_text("Meeting 2026-12-17 12.07.wav", "ar", why), std::nullopt);
    write_file(m.file, m.text);
    EXPECT_EQ(recover_meeting_audio(m.audio_dir).written, std::vector<fs::path>{});
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
    EXPECT_EQ(read_file(m.file), m.text);
    EXPECT_EQ(names_in(m.docs).size(), 2u);
  }
}

struct Damage {
  const char *name;
  std::string bytes;
  std::string reason;
};

std::vector<Damage> damaged_copies(const fs::path &meeting_file) {
  const CopyFields good{.meeting_file = meeting_file.string()};
  const std::string whole = meeting_audio_copy(good);
  const auto with = [&](auto change) {
    CopyFields f = good;
    change(f);
    return meeting_audio_copy(f, std::string(960, '\x01'));
  };
  std::string wrong_magic = whole;
  wrong_magic[0] = 'X';
  return {
      {"empty", "", "not a meeting audio copy"},
      {"cut short in its magic", whole.substr(0, 5), "not a meeting audio copy"},
      {"cut short in its fields", whole.substr(0, 20), "the header is cut short"},
      {"cut short in its path", whole.substr(0, whole.size() - 3), "the header is cut short"},
      {"not one of ours", wrong_magic + std::string(100, '\0'), "not a meeting audio copy"},
      {"a later version", with([](CopyFields &f) { f.version = 2; }), "unknown version 2"},
      {"no rate", with([](CopyFields &f) { f.rate = 0; }), "sample rate of 0 Hz"},
      {"an absurd rate", with([](CopyFields &f) { f.rate = 4'000'000'000u; }),
       "sample rate of 4000000000 Hz"},
      {"a huge path length", with([](CopyFields &f) { f.path_size = 0xFFFF; }),
       "the meeting file's name is too long or empty"},
      {"a path longer than it says", with([](CopyFields &f) { f.path_size = 10; }),
       "the header's size does not match its contents"},
      {"a huge header size", with([](CopyFields &f) { f.header_size = 0xFFFFFFF0u; }),
       "the header's size does not match its contents"},
      {"a huge language code", with([](CopyFields &f) { f.spoken_size = 0xFFFF; }),
       "the language code is too long"},
      {"a damaged byte", with([](CopyFields &f) { f.bad_checksum = true; }),
       "the header's checksum does not match"},
      {"an unknown language", with([](CopyFields &f) { f.spoken = "xx"; }),
       "unknown spoken language"},
      {"a relative path", with([](CopyFields &f) { f.meeting_file = "Documents/Meeting.md"; }),
       "the meeting file's name is not one of a meeting file"},
      {"not a meeting file", with([](CopyFields &f) { f.meeting_file = "/home/someone/.bashrc"; }),
       "the meeting file's name is not one of a meeting file"},
      {"a zero byte in the path",
       with([](CopyFields &f) { f.meeting_file = std::string("/tmp/a\0b.md", 11); }),
       "the meeting file's name is not one of a meeting file"},
  };
}

TEST(MeetingAudioRecovery, ADamagedCopyIsRefusedAndLeft) {
  for (const auto &c : damaged_copies("/tmp/Meeting.md")) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_meeting_audio_header(
        std::span(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size()));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(), c.reason);
  }

  Meeting m;
  for (const auto &c : damaged_copies(m.file)) {
    SCOPED_TRACE(c.name);
    const fs::path copy = m.audio_dir / "meeting-damaged.audio";
    write_file(copy, c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_meeting_audio(m.audio_dir).written, std::vector<fs::path>{});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "start-up: the meeting audio " + copy.string() + " is damaged (" + c.reason +
                        "); it is left as it is\n");
    EXPECT_EQ(read_file(copy), c.bytes);
    EXPECT_EQ(read_file(m.file), m.text);
    EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
  }

  // The same bytes, undamaged, are a copy like any other.
  const fs::path copy = m.audio_dir / "meeting-damaged.audio";
  std::string pcm;
  for (int i = 0; i < 480; ++i) pcm += std::string{static_cast<char>(i & 0xFF), 0};
  write_file(copy,
             meeting_audio_copy(CopyFields{.spoken = "", .meeting_file = m.file.string()}, pcm));
  const auto written = recover_meeting_audio(m.audio_dir).written;
  ASSERT_EQ(written.size(), 1u);
  auto read = read_wav(written[0]);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->samples.size(), 480u);
  EXPECT_EQ(read->samples[7], 7.0f / 32768.0f);
  EXPECT_EQ(read_file(m.file), m.text + closing(0.0f, written[0].filename(), std::nullopt));
}

// A start that was cut off before its copy had its name leaves a copy without audio: it
// goes, unless it is still empty (its writer may not have locked it yet) or locked.
TEST(MeetingAudioRecovery, AnUnnamedCopyGoesOnceNoOneCanHoldIt) {
  Meeting m;
  const std::string header = meeting_audio_copy(CopyFields{.meeting_file = m.file.string()});
  write_file(m.audio_dir / "meeting-abandoned.new", header);
  write_file(m.audio_dir / "meeting-empty.new", "");
  write_file(m.audio_dir / "meeting-locked.new", header);
  write_file(m.audio_dir / "notes.txt", header);
  const int held = ::open((m.audio_dir / "meeting-locked.new").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(recover_meeting_audio(m.audio_dir).written, std::vector<fs::path>{});
  ::close(held);
  EXPECT_EQ(names_in(m.audio_dir),
            (std::vector<std::string>{"meeting-empty.new", "meeting-locked.new", "notes.txt"}));
  EXPECT_EQ(read_file(m.file), m.text);
}

TEST(MeetingAudioRecovery, NoFolderIsNothingToDo) {
  TempDir tmp;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recover_meeting_audio(tmp / "meeting-audio").written, std::vector<fs::path>{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace brenvik
