#include "pipeline/session/meeting_audio_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "pipeline/audio/wav_reader.h"
#include "pipeline/audio/wav_writer.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/translate/meeting_file.h"
#include "tests/pipeline/session/meeting_audio_fixture.h"
#include "tests/pipeline/support/meeting_audio_bytes.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using namespace brenvik::testing;
using testing::CopyFields;
using testing::CopyRecord;
using testing::meeting_audio_copy;
using testing::words_record;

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

  const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
  const fs::path wav = m.docs / "Meeting 2026-12-17 12.07.wav";
  ASSERT_EQ(written, std::vector<fs::path>{wav});
  expect_ramp(wav, 2 * RATE, fed);  // from a second before the last entry's start
  EXPECT_EQ(read_file(m.file), m.text + closing(2.0f, wav.filename(), "ar"));
  EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  // Nothing is written twice.
  EXPECT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written, std::vector<fs::path>{});
  EXPECT_EQ(names_in(m.docs).size(), 2u);
}

TEST(MeetingAudioRecovery, ACopyARunningMeetingHoldsIsLeftAlone) {
  Meeting m;
  MeetingChild child(m, RATE);
  ASSERT_FALSE(child.copy().empty());
  const std::string before = read_file(child.copy());
  EXPECT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written, std::vector<fs::path>{});
  EXPECT_EQ(read_file(child.copy()), before);
  EXPECT_EQ(read_file(m.file), m.text);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});

  // Once its program is gone, the next start writes it.
  child.let_go();
  const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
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

    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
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
  const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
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
  const auto outcome = recover_meeting_audio(gone.audio_dir, gone.docs);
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

// A quit (or a failed meeting) cut off after the WAV and its entry were in place, before
// the copy was removed: the next start only removes the copy, whichever the entry's text.
// The copy is kept by a second link while its writer removes it, as the cut-off would
// have left it.
TEST(MeetingAudioRecovery, ATailAlreadyWrittenIsNotWrittenAgain) {
  for (const auto why : {MeetingAudioEnd::program_ended, MeetingAudioEnd::stopped_with_error}) {
    SCOPED_TRACE(static_cast<int>(why));
    Meeting m;
    auto audio = m.start();
    ASSERT_TRUE(audio);
    feed(*audio, 0, 2 * RATE);
    fs::create_hard_link(audio->path(), m.tmp / "held");
    auto tail = audio->write_tail(0.5f, why);
    ASSERT_TRUE(tail && *tail);
    fs::rename(m.tmp / "held", audio->path());
    audio.reset();
    const std::string text = read_file(m.file);
    const std::string wav = read_file(**tail);
    EXPECT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written, std::vector<fs::path>{});
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
    EXPECT_EQ(read_file(m.file), text);
    EXPECT_EQ(read_file(**tail), wav);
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
      {"a later version", with([](CopyFields &f) { f.version = 3; }), "unknown version 3"},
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
    write_copy(copy, c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written, std::vector<fs::path>{});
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
  write_copy(copy,
             meeting_audio_copy(CopyFields{.spoken = "", .meeting_file = m.file.string()}, pcm));
  const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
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
  write_copy(m.audio_dir / "meeting-abandoned.new", header);
  write_copy(m.audio_dir / "meeting-empty.new", "");
  write_copy(m.audio_dir / "meeting-locked.new", header);
  write_copy(m.audio_dir / "notes.txt", header);
  const int held = ::open((m.audio_dir / "meeting-locked.new").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written, std::vector<fs::path>{});
  ::close(held);
  EXPECT_EQ(names_in(m.audio_dir),
            (std::vector<std::string>{"meeting-empty.new", "meeting-locked.new", "notes.txt"}));
  EXPECT_EQ(read_file(m.file), m.text);
}

TEST(MeetingAudioRecovery, NoFolderIsNothingToDo) {
  TempDir tmp;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recover_meeting_audio(tmp / "meeting-audio", tmp / "Documents").written,
            std::vector<fs::path>{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The 16-bit samples of the ramp [from, end), as a copy holds them.
std::string ramp_pcm(uint64_t from, uint64_t end) {
  std::string pcm;
  pcm.reserve(static_cast<size_t>((end - from) * 2));
  for (uint64_t i = from; i < end; ++i) {
    const auto v = static_cast<uint16_t>(meeting_audio_pcm16(ramp(i)));
    pcm += static_cast<char>(v & 0xFF);
    pcm += static_cast<char>(v >> 8);
  }
  return pcm;
}

// Every name under `root` and what it is: a link's target, a regular file's bytes and
// mode, a folder's mode. A recovery that writes nothing leaves it as it was.
std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path &path = it->path();
    struct stat st{};
    ::lstat(path.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode))
      what += "-> " + fs::read_symlink(path).string();
    else if (S_ISREG(st.st_mode))
      what += read_file(path);
    all[fs::relative(path, root).string()] = std::move(what);
  }
  return all;
}

const fs::path CRAFTED = "meeting-crafted.audio";

// What a run killed in the meeting leaves: its copy, with the ramp's first `fed` samples.
void leave_copy(const Meeting &m, uint64_t fed) {
  write_copy(m.audio_dir / CRAFTED,
             meeting_audio_copy(CopyFields{.meeting_file = m.file.string()}, ramp_pcm(0, fed)));
}

// A copy that the start-up may not trust, or whose header names a file that is not one of
// this start's meetings: nothing is written anywhere, the copy stays, and standard error
// says why.
TEST(MeetingAudioRecovery, OnlyTheUsersOwnCopiesOfItsOwnMeetingsAreWritten) {
  struct Case {
    const char *name;
    // Makes what the case is about; gives the meeting file the header names, made with
    // the fixture's text unless the case makes it.
    fs::path (*arrange)(Meeting &m);
    std::string said;  // "{copy}", "{folder}" and "{meetings}" stand for those paths
    bool root = false;
  } cases[] = {
      {"a copy of another user",
       [](Meeting &m) {
         EXPECT_EQ(::chown((m.audio_dir / CRAFTED).c_str(), 65534, 65534), 0);
         return m.file;
       },
       "the meeting audio {copy} belongs to another user; it is left as it is", true},
      {"a copy others may write",
       [](Meeting &m) {
         fs::permissions(m.audio_dir / CRAFTED,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read |
                             fs::perms::others_write);
         return m.file;
       },
       "the meeting audio {copy} may be written by others; it is left as it is"},
      {"a copy its group may write",
       [](Meeting &m) {
         fs::permissions(m.audio_dir / CRAFTED,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         return m.file;
       },
       "the meeting audio {copy} may be written by others; it is left as it is"},
      {"a link as the copy",
       [](Meeting &m) {
         fs::rename(m.audio_dir / CRAFTED, m.tmp / "the copy");
         fs::create_symlink(m.tmp / "the copy", m.audio_dir / CRAFTED);
         return m.file;
       },
       "the meeting audio {copy} is not a regular file; it is left as it is"},
      {"a folder others may write",
       [](Meeting &m) {
         fs::permissions(m.audio_dir, fs::perms::all);
         return m.file;
       },
       "the meeting audio in {folder} is left as it is: others may write in {folder}"},
      {"a folder that is a link",
       [](Meeting &m) {
         fs::rename(m.audio_dir, m.tmp / "private");
         fs::create_directory_symlink(m.tmp / "private", m.audio_dir);
         return m.file;
       },
       "the meeting audio in {folder} is left as it is: {folder} is a link, not a folder"},
      {"a folder of another user",
       [](Meeting &m) {
         EXPECT_EQ(::chown(m.audio_dir.c_str(), 65534, 65534), 0);
         return m.file;
       },
       "the meeting audio in {folder} is left as it is: {folder} belongs to another user", true},
      {"a file in the home folder",
       [](Meeting &m) {
         write_file(m.tmp / "home" / "notes.md", "# My notes\n");
         return m.tmp / "home" / "notes.md";
       },
       "that is not the name of a meeting file"},
      {"a way out of the meetings folder",
       [](Meeting &m) {
         write_file(m.tmp / "x.md", "# x\n");
         return m.docs / ".." / "x.md";
       },
       "that is not the name of a meeting file"},
      {"a meeting's name out of the meetings folder",
       [](Meeting &m) {
         write_file(m.tmp / m.file.filename(), m.text);
         return m.docs / ".." / m.file.filename();
       },
       "it is not in the meetings folder {meetings}"},
      {"a meeting's name in another folder",
       [](Meeting &m) {
         write_file(m.tmp / "elsewhere" / m.file.filename(), m.text);
         return m.tmp / "elsewhere" / m.file.filename();
       },
       "it is not in the meetings folder {meetings}"},
      {"a folder in the meetings folder that is a link",
       [](Meeting &m) {
         write_file(m.tmp / "elsewhere" / m.file.filename(), m.text);
         fs::create_directory_symlink(m.tmp / "elsewhere", m.docs / "link");
         return m.docs / "link" / m.file.filename();
       },
       "it is not in the meetings folder {meetings}"},
      {"a meeting file that is a link",
       [](Meeting &m) {
         write_file(m.tmp / "home" / "README.md", "# A project\n");
         fs::remove(m.file);
         fs::create_symlink(m.tmp / "home" / "README.md", m.file);
         return m.file;
       },
       "Too many levels of symbolic links"},
      {"a name with a line break",
       [](Meeting &m) {
         const fs::path file = m.docs / "Meeting 2026-12-17 12.07\n**[00:00:00]** x.md";
         write_file(file, m.text);
         return file;
       },
       "that is not the name of a meeting file"},
      {"a name that is not a meeting's",
       [](Meeting &m) {
         write_file(m.docs / "README.md", "# A project\n");
         return m.docs / "README.md";
       },
       "that is not the name of a meeting file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && ::geteuid() != 0) {
      std::printf("skipped \"%s\": only root can give a file to another user\n", c.name);
      continue;
    }
    Meeting m;
    write_copy(m.audio_dir / CRAFTED, meeting_audio_copy(CopyFields{}, ramp_pcm(0, RATE)));
    const fs::path named = c.arrange(m);
    write_copy(m.tmp / "copy", meeting_audio_copy(CopyFields{.meeting_file = named.string()},
                                                  ramp_pcm(0, RATE)));
    // The copy's bytes, whatever stands at its name now.
    const fs::path target = fs::canonical(m.audio_dir / CRAFTED);
    {
      const auto perms = fs::status(target).permissions();
      fs::copy_file(m.tmp / "copy", target, fs::copy_options::overwrite_existing);
      fs::permissions(target, perms);
      fs::remove(m.tmp / "copy");
    }
    const auto before = snapshot(m.tmp.path());

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written, std::vector<fs::path>{});
    const std::string said = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(snapshot(m.tmp.path()), before);
    // A copy not trusted is left as it is; a trusted one naming another file is kept.
    std::string expected = c.said.starts_with("the meeting audio ")
                               ? "start-up: " + c.said
                               : "start-up: couldn't write the meeting audio {copy} beside " +
                                     named.string() + ": " + c.said +
                                     "; it is kept for the next start";
    for (const auto &[key, value] :
         {std::pair{std::string("{copy}"), (m.audio_dir / CRAFTED).string()},
          std::pair{std::string("{folder}"), m.audio_dir.string()},
          std::pair{std::string("{meetings}"), m.docs.string()}})
      for (size_t at; (at = expected.find(key)) != std::string::npos;)
        expected.replace(at, key.size(), value);
    EXPECT_EQ(said, expected + "\n");
  }
}

// The meetings folder is told apart on disk: a Documents folder that is a link, and a
// header that names the folder by the link or by what it points to, are the same folder.
TEST(MeetingAudioRecovery, AMeetingsFolderReachedByALinkIsStillTheMeetingsFolder) {
  struct Case {
    const char *name;
    bool by_link;
    std::string meeting;
  } cases[] = {
      {"named by the link", true, "Meeting 2026-12-17 12.07.md"},
      {"named by the folder itself", false, "Meeting 2026-12-17 12.07.md"},
      {"a numbered meeting", true, "Meeting 2026-12-17 12.07 (12).md"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path real = tmp / "disk" / "Documents" / "Brenvik Translator";
    fs::create_directories(real);
    fs::create_directory_symlink(tmp / "disk" / "Documents", tmp / "Documents");
    const fs::path meetings = tmp / "Documents" / "Brenvik Translator";
    const std::string text = HEADER + "**[00:00:02]** Hello.\n\n";
    write_file(real / c.meeting, text);
    const fs::path audio_dir = tmp / "data" / "meeting-audio";
    write_copy(audio_dir / CRAFTED,
               meeting_audio_copy(
                   CopyFields{.meeting_file = ((c.by_link ? meetings : real) / c.meeting).string()},
                   ramp_pcm(0, 3 * RATE)));
    const auto written = recover_meeting_audio(audio_dir, meetings).written;
    const fs::path wav = meetings / (fs::path(c.meeting).stem().string() + ".wav");
    ASSERT_EQ(written, std::vector<fs::path>{wav});
    expect_ramp(real / wav.filename(), RATE, 3 * RATE);
    EXPECT_EQ(read_file(real / c.meeting), text + closing(1.0f, wav.filename(), "ar"));
    EXPECT_EQ(names_in(audio_dir), std::vector<std::string>{});
  }
}

// Started as root, a copy that names a file in /etc writes nothing there. Tried on a copy
// of /etc in a mount namespace of its own, so that a fault cannot touch the real one.
TEST(MeetingAudioRecovery, AsRootACopyNamingASystemFileWritesNothingThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a mount namespace over /etc";
  Meeting m;
  const fs::path etc = m.tmp / "etc";
  std::error_code ec;
  fs::copy("/etc", etc, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  write_copy(m.audio_dir / CRAFTED,
             meeting_audio_copy(CopyFields{.meeting_file = "/etc/passwd.md"}, ramp_pcm(0, RATE)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    // Over the copy now: a file made in /etc lands there.
    if (!fs::exists("/etc/passwd")) ::_exit(78);
    const auto before = snapshot("/etc");
    ::freopen("/dev/null", "w", stderr);
    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    if (!written.empty()) ::_exit(1);
    if (fs::exists("/etc/passwd.wav")) ::_exit(2);
    if (snapshot("/etc") != before) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)
    GTEST_SKIP() << "no mount namespace over a copy of /etc could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(m.audio_dir / CRAFTED));
  EXPECT_FALSE(fs::exists(etc / "passwd.wav"));
}

// A start whose recovery ends in the middle of a WAV (a quit ends the process with
// `_exit`, its recovery thread still writing; a kill) leaves nothing in the meetings
// folder: the WAV has no name until it is whole. The next start writes it whole. The end
// comes at a known point: past a megabyte, the file-size limit's signal ends the child
// inside the WAV's write.
TEST(MeetingAudioRecovery, AnEndDuringALargeWavLeavesNoFileAndTheNextStartWritesIt) {
  Meeting m;
  constexpr uint64_t FED = 400 * RATE;
  leave_copy(m, FED);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::freopen("/dev/null", "w", stderr);
    const rlimit no_core{0, 0};
    const rlimit limit{1 << 20, 1 << 20};
    if (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      ::_exit(4);
    (void)recover_meeting_audio(m.audio_dir, m.docs);
    ::_exit(3);  // whole before the end came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
  EXPECT_EQ(read_file(m.file), m.text);
  EXPECT_TRUE(fs::exists(m.audio_dir / CRAFTED));

  const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
  ASSERT_EQ(written, std::vector<fs::path>{m.docs / "Meeting 2026-12-17 12.07.wav"});
  expect_ramp(written[0], 0, FED);
  EXPECT_EQ(read_file(m.file), m.text + closing(0.0f, written[0].filename(), "ar"));
  EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
}

// Where a file system has no unnamed files, a start cut off while writing leaves a hidden
// temporary: the next recovery of that meeting removes it, and only that meeting's.
TEST(MeetingAudioRecovery, ATemporaryLeftBesideTheMeetingFileIsRemoved) {
  const std::vector<std::string> others = {
      ".Meeting 2026-12-17 12.07.wav-abc1234",    // a letter short
      ".Meeting 2026-12-17 12.07.wav-ABCD1234",   // not the letters a temporary has
      ".Meeting 2026-12-17 12.08.wav-abcd1234",   // another meeting's
      "Meeting 2026-12-17 12.07.wav-abcd1234",    // not hidden
  };
  const std::string left = ".Meeting 2026-12-17 12.07.wav-abcd1234";
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "a copy it writes" : "a copy it may not trust");
    Meeting m;
    for (const auto &name : others) write_file(m.docs / name, "a file");
    write_file(m.docs / left, std::string(1000, '\x01'));
    leave_copy(m, RATE);
    if (!trusted) fs::permissions(m.audio_dir / CRAFTED, fs::perms::all);
    ::testing::internal::CaptureStderr();
    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    (void)::testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = others;
    expected.push_back(m.file.filename());
    if (trusted) {
      ASSERT_EQ(written.size(), 1u);
      expected.push_back(written[0].filename());
    } else {
      expected.push_back(left);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(m.docs), expected);
  }
}

// A start cut off after naming its WAV, before the entry: the next one finds that WAV,
// gives it its entry and removes the copy; no second WAV. The same for a quit's WAV,
// which starts later than the recovery would, and says why it was written. A file that
// only has the name is not it. The copy is kept by a second link while its first writer
// removes it, as the cut-off would have left it.
TEST(MeetingAudioRecovery, AWavWhoseEntryWasCutOffGetsItsEntryNotASecondWav) {
  const std::string wav = "Meeting 2026-12-17 12.07.wav";
  struct Case {
    const char *name;
    // Writes the WAV and its entry as the first writer would; the copy is back after it.
    void (*first)(Meeting &m);
    float entry_at;
    MeetingAudioEnd why;
    std::string recovered;  // the WAV the entry names after the next start
  } cases[] = {
      {"a recovery's WAV",
       [](Meeting &m) {
         fs::create_hard_link(m.audio_dir / CRAFTED, m.tmp / "held");
         ASSERT_EQ(recover_meeting_audio(m.audio_dir, m.docs).written.size(), 1u);
         fs::rename(m.tmp / "held", m.audio_dir / CRAFTED);
       },
       0.0f, MeetingAudioEnd::program_ended, wav},
      {"a failed meeting's WAV",
       [](Meeting &m) {
         fs::remove(m.audio_dir / CRAFTED);
         auto audio = m.start();
         ASSERT_TRUE(audio);
         feed(*audio, 0, 3 * RATE);
         fs::create_hard_link(audio->path(), m.tmp / "held");
         auto tail = audio->write_tail(2.5f, MeetingAudioEnd::stopped_with_error);
         ASSERT_TRUE(tail && *tail);
         audio.reset();
         fs::rename(m.tmp / "held", m.audio_dir / CRAFTED);
       },
       2.5f, MeetingAudioEnd::stopped_with_error, wav},
      {"someone else's file of that name",
       [](Meeting &m) { write_file(m.docs / "Meeting 2026-12-17 12.07.wav", "RIFF of theirs"); },
       0.0f, MeetingAudioEnd::program_ended, "Meeting 2026-12-17 12.07 (2).wav"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.text = HEADER;
    write_file(m.file, m.text);
    leave_copy(m, 3 * RATE);
    c.first(m);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string first_wav = read_file(m.docs / wav);
    write_file(m.file, m.text);  // the entry never came

    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    ASSERT_EQ(written, std::vector<fs::path>{m.docs / c.recovered});
    EXPECT_EQ(read_file(m.file),
              m.text + meeting_entry(c.entry_at,
                                     meeting_audio_entry_text(c.recovered, "ar", c.why),
                                     std::nullopt));
    expect_ramp(m.docs / c.recovered, meeting_audio_sample_at(c.entry_at, RATE), 3 * RATE);
    EXPECT_EQ(read_file(m.docs / wav), first_wav);
    std::vector<std::string> names = {m.file.filename(), wav};
    if (c.recovered != wav) names.push_back(c.recovered);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names_in(m.docs), names);
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  }
}

// The user's own WAV beside the meeting that ends like the copy (a muted microphone gives
// digital silence) is not the copy's tail: it stays byte for byte, and the tail goes
// whole to a WAV of its own that the entry names. So for a copy whose record names
// another point (its tail started elsewhere), and for a copy of the first version, which
// keeps no record.
TEST(MeetingAudioRecovery, AUsersWavThatEndsLikeTheCopyIsNeverTaken) {
  const std::string stem = "Meeting 2026-12-17 12.07";
  constexpr uint64_t FED = 10 * RATE;
  constexpr uint64_t SILENT = 8 * RATE;  // the last two seconds are zeros
  struct Case {
    const char *name;
    uint64_t silence;                  // the user's WAV: this many zero samples
    std::vector<std::string> before;   // other files of the user's, taken first
    std::string users;                 // the name the user's WAV has
    std::string tail;                  // where the tail goes
    uint32_t version = 2;
    std::optional<CopyRecord> record;  // the copy's note of its tail
  } cases[] = {
      {"two seconds of silence", 2 * RATE, {}, stem + ".wav", stem + " (2).wav"},
      {"one second of silence", RATE, {}, stem + ".wav", stem + " (2).wav"},
      {"one sample like the copy's last", 1, {}, stem + ".wav", stem + " (2).wav"},
      {"one sample, as the second name", 1, {stem + ".wav"}, stem + " (2).wav", stem + " (3).wav"},
      {"a record of another point", 2 * RATE, {}, stem + ".wav", stem + " (2).wav", 2,
       CopyRecord{.a = 4 * RATE, .b = 1}},
      {"a damaged record", 2 * RATE, {}, stem + ".wav", stem + " (2).wav", 2,
       CopyRecord{.a = SILENT, .b = 1, .damaged = true}},
      {"a copy of the first version", 2 * RATE, {}, stem + ".wav", stem + " (2).wav", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.text = HEADER + "**[00:00:05]** Hello.\n\n";
    write_file(m.file, m.text);
    write_copy(m.audio_dir / CRAFTED,
               meeting_audio_copy(CopyFields{.version = c.version,
                                             .meeting_file = m.file.string(),
                                             .tail = c.record},
                                  ramp_pcm(0, SILENT) + std::string((FED - SILENT) * 2, '\0')));
    for (const auto &name : c.before) write_file(m.docs / name, "the user's " + name);
    write_file(m.tmp / "silence", std::string(c.silence * 2, '\0'));
    {
      UniqueFd fd(::open((m.tmp / "silence").c_str(), O_RDONLY | O_CLOEXEC));
      auto made = write_pcm16_wav(Pcm16Run{.fd = fd.get(), .samples = c.silence, .rate = RATE},
                                  m.docs, stem);
      ASSERT_TRUE(made) << made.error().chain();
      ASSERT_EQ(*made, m.docs / c.users);
    }
    const std::string users = read_file(m.docs / c.users);

    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    ASSERT_EQ(written, std::vector<fs::path>{m.docs / c.tail});
    EXPECT_EQ(read_file(m.docs / c.users), users);
    for (const auto &name : c.before) EXPECT_EQ(read_file(m.docs / name), "the user's " + name);
    auto read = read_wav(m.docs / c.tail);
    ASSERT_TRUE(read) << read.error().chain();
    ASSERT_EQ(read->samples.size(), FED - 4 * RATE);  // a second before the last entry on
    for (uint64_t i = 0; i < read->samples.size(); ++i)
      ASSERT_EQ(read->samples[i], 4 * RATE + i < SILENT ? ramp(4 * RATE + i) : 0.0f) << i;
    EXPECT_EQ(read_file(m.file), m.text + closing(4.0f, c.tail, "ar"));
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  }
}

// The program's own WAV is never a link: a link at the name the copy's record gives (a
// user's, to a file elsewhere that holds the very bytes of the tail) is not the tail,
// whether the closing entry names it or not. The link and what it points to stay as they
// were, and the tail goes to a WAV of its own that the entry names.
TEST(MeetingAudioRecovery, ALinkAtTheTailsNameIsNeverTheTail) {
  const std::string stem = "Meeting 2026-12-17 12.07";
  constexpr uint64_t FED = 10 * RATE;
  constexpr uint64_t TAIL_FROM = 4 * RATE;
  struct Case {
    const char *name;
    bool entry;  // the closing entry that names the link is in the meeting file
    float from;  // where the tail of its own starts: a second before the last entry
  } cases[] = {{"before its entry", false, 4.0f}, {"with its entry", true, 3.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.text = HEADER + "**[00:00:05]** Hello.\n\n";
    if (c.entry) m.text += closing(4.0f, stem + ".wav", "ar");
    write_file(m.file, m.text);
    write_copy(m.audio_dir / CRAFTED,
               meeting_audio_copy(CopyFields{.meeting_file = m.file.string(),
                                             .tail = CopyRecord{.a = TAIL_FROM, .b = 1}},
                                  ramp_pcm(0, FED)));
    write_file(m.tmp / "pcm", ramp_pcm(TAIL_FROM, FED));
    {
      UniqueFd fd(::open((m.tmp / "pcm").c_str(), O_RDONLY | O_CLOEXEC));
      fs::create_directories(m.tmp / "elsewhere");
      auto made =
          write_pcm16_wav(Pcm16Run{.fd = fd.get(), .samples = FED - TAIL_FROM, .rate = RATE},
                          m.tmp / "elsewhere", stem);
      ASSERT_TRUE(made) << made.error().chain();
    }
    const fs::path target = m.tmp / "elsewhere" / (stem + ".wav");
    const std::string theirs = read_file(target);
    fs::create_symlink(target, m.docs / (stem + ".wav"));

    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    ASSERT_EQ(written, std::vector<fs::path>{m.docs / (stem + " (2).wav")});
    EXPECT_TRUE(fs::is_symlink(m.docs / (stem + ".wav")));
    EXPECT_EQ(fs::read_symlink(m.docs / (stem + ".wav")), target);
    EXPECT_EQ(read_file(target), theirs);
    expect_ramp(written[0], meeting_audio_sample_at(c.from, RATE), FED);
    EXPECT_EQ(read_file(m.file), m.text + closing(c.from, stem + " (2).wav", "ar"));
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  }
}

// Two copies of one meeting file (only a planted pair makes it): the first is written out
// with its closing entry, and that entry and its WAV are not the second's, though its
// record may name that WAV. The second's own samples go whole to a WAV of their own.
TEST(MeetingAudioRecovery, TheClosingEntryOfAnotherCopyIsNotThisOnes) {
  const std::string stem = "Meeting 2026-12-17 12.07";
  constexpr uint64_t FED = 6 * RATE;
  struct Case {
    const char *name;
    std::optional<CopyRecord> record;  // the second copy's
  } cases[] = {{"a second copy without a record", std::nullopt},
               {"a second copy whose record names the first's WAV", CopyRecord{.b = 1}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    write_copy(m.audio_dir / "meeting-first.audio",
               meeting_audio_copy(CopyFields{.meeting_file = m.file.string()}, ramp_pcm(0, FED)));
    write_copy(m.audio_dir / "meeting-second.audio",
               meeting_audio_copy(CopyFields{.meeting_file = m.file.string(), .tail = c.record},
                                  ramp_pcm(FED, 2 * FED)));

    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    ASSERT_EQ(written,
              (std::vector<fs::path>{m.docs / (stem + ".wav"), m.docs / (stem + " (2).wav")}));
    expect_ramp(written[0], 0, FED);
    expect_ramp(written[1], FED, 2 * FED);
    EXPECT_EQ(read_file(m.file),
              m.text + closing(0.0f, stem + ".wav", "ar") + closing(0.0f, stem + " (2).wav", "ar"));
    EXPECT_EQ(names_in(m.audio_dir), std::vector<std::string>{});
  }
}

// Where the WAV of a copy left behind starts and ends: a second before the last entry;
// from a failed append's point when the copy noted one, whatever entries came after it
// (a record damaged by a cut-off write is none); up to where the copy noted that it
// stopped taking audio, said on standard error.
TEST(MeetingAudioRecovery, TheCopysNotesSayWhereItsWavStartsAndEnds) {
  constexpr uint64_t FED = 12 * RATE;
  const std::string text = HEADER + "**[00:00:03]** One.\n\n**[00:00:09]** Three.\n\n";
  struct Case {
    const char *name;
    CopyFields fields;
    uint64_t from;
    uint64_t end = FED;
    std::string said;  // on standard error; "{copy}" and "{file}" stand for those paths
  } cases[] = {
      {"no note", {}, 8 * RATE},
      {"a copy of the first version", {.version = 1}, 8 * RATE},
      {"words missing from a failed append", {.words = words_record(4.5f)}, 3 * RATE + RATE / 2},
      {"words missing from the start", {.words = words_record(0.0f)}, 0},
      {"a damaged note of missing words",
       {.words = CopyRecord{.b = words_record(4.5f).b, .damaged = true}}, 8 * RATE},
      {"a copy that stopped taking audio",
       {.ended = CopyRecord{.a = 10 * RATE}}, 8 * RATE, 10 * RATE,
       "start-up: the meeting audio {copy} of {file} ends at 00:00:10, where its disk stopped "
       "taking it: nothing after that is in its WAV\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    write_file(m.file, text);
    CopyFields fields = c.fields;
    fields.meeting_file = m.file.string();
    write_copy(m.audio_dir / CRAFTED, meeting_audio_copy(fields, ramp_pcm(0, FED)));
    ::testing::internal::CaptureStderr();
    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(written.size(), 1u);
    expect_ramp(written[0], c.from, c.end);
    const float at = static_cast<float>(c.from) / RATE;
    EXPECT_EQ(read_file(m.file), text + closing(at, written[0].filename(), "ar"));
    std::string expected = c.said;
    for (const auto &[key, value] :
         {std::pair{std::string("{copy}"), (m.audio_dir / CRAFTED).string()},
          std::pair{std::string("{file}"), m.file.string()}})
      for (size_t pos; (pos = expected.find(key)) != std::string::npos;)
        expected.replace(pos, key.size(), value);
    EXPECT_EQ(said, expected);
  }
}

// A meeting file of 16 GB, nearly all of it a hole: its last entry is found at its end,
// or before the hole when the hole is the end.
TEST(MeetingAudioRecovery, TheLastEntryOfAHugeSparseMeetingFileIsFound) {
  constexpr off_t HOLE = off_t{16} << 30;
  struct Case {
    const char *name;
    std::string before;  // the text before the hole
    std::string after;   // the text after it
    float from;
  } cases[] = {
      {"an entry after the hole", HEADER + "**[00:00:01]** Hi.\n\n",
       "\n**[00:00:04]** Late.\n\n", 3.0f},
      {"the hole at the end", HEADER + "**[00:00:02]** Hi.\n\n", "", 1.0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    write_file(m.file, c.before);
    {
      UniqueFd fd(::open(m.file.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_GE(fd.get(), 0);
      ASSERT_EQ(::ftruncate(fd.get(), HOLE), 0) << std::strerror(errno);
      ASSERT_EQ(::pwrite(fd.get(), c.after.data(), c.after.size(), HOLE),
                static_cast<ssize_t>(c.after.size()));
    }
    leave_copy(m, 5 * RATE);
    const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
    ASSERT_EQ(written.size(), 1u);
    expect_ramp(written[0], meeting_audio_sample_at(c.from, RATE), 5 * RATE);
    const std::string entry = closing(c.from, written[0].filename(), "ar");
    std::string end(entry.size(), '\0');
    UniqueFd fd(::open(m.file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::pread(fd.get(), end.data(), end.size(),
                      HOLE + static_cast<off_t>(c.after.size())),
              static_cast<ssize_t>(end.size()));
    EXPECT_EQ(end, entry);
  }
}

// A closing entry that the disk takes only in part (a file-size limit stands in for a
// full disk, in a process of its own) is cut off again: the meeting file is as it was,
// the WAV is taken back, and the copy stays for the next start, which writes both.
TEST(MeetingAudioRecovery, AClosingEntryTakenInPartIsCutOffAgain) {
  Meeting m;
  m.text = HEADER + "**[00:00:01]** Hello.\n\n" + std::string(64 * 1024, 'x') + "\n\n";
  write_file(m.file, m.text);
  leave_copy(m, RATE / 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::freopen("/dev/null", "w", stderr);
    ::signal(SIGXFSZ, SIG_IGN);
    // Room for the small WAV, and for 20 bytes of the entry.
    const auto room = static_cast<rlim_t>(m.text.size() + 20);
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    ::_exit(recover_meeting_audio(m.audio_dir, m.docs).written.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(m.file), m.text);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
  EXPECT_TRUE(fs::exists(m.audio_dir / CRAFTED));

  const auto written = recover_meeting_audio(m.audio_dir, m.docs).written;
  ASSERT_EQ(written.size(), 1u);
  expect_ramp(written[0], 0, RATE / 2);
  EXPECT_EQ(read_file(m.file), m.text + closing(0.0f, written[0].filename(), "ar"));
}

// Runs the recovery in a child that the test stops at the entry of the first system
// call `at` picks, runs `change` there, and lets go: the number of WAVs the child wrote,
// or nothing when this machine has no ptrace for it.
using SyscallPick = std::function<bool(pid_t, const __ptrace_syscall_info &)>;
std::optional<int> recover_stopped_at(const Meeting &m, const SyscallPick &at,
                                      const std::function<void()> &change) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(77);
    ::freopen("/dev/null", "w", stderr);
    ::raise(SIGSTOP);
    ::_exit(static_cast<int>(recover_meeting_audio(m.audio_dir, m.docs).written.size()));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
            0);
  int signal = 0;
  for (bool there = false; !there;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0 ||
        ::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
      ADD_FAILURE() << "the recovery ended before the call the test waits for";
      return -1;
    }
    signal = WSTOPSIG(status) == (SIGTRAP | 0x80) || WSTOPSIG(status) == SIGSTOP
                 ? 0
                 : WSTOPSIG(status);
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    EXPECT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info), 0);
    there = info.op == PTRACE_SYSCALL_INFO_ENTRY && at(child, info);
  }
  change();
  EXPECT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, 0), 0);
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

// The path a stopped child passes at `address`.
std::string path_in(pid_t child, uint64_t address) {
  char path[4096] = {};
  const iovec local{path, sizeof path - 1};
  const iovec remote{reinterpret_cast<void *>(address), sizeof path - 1};
  if (::process_vm_readv(child, &local, 1, &remote, 1, 0) <= 0) return "";
  return path;
}

// A copy that another start wrote out and removed, or that was replaced, after this one
// opened it and before it took the lock: this one writes nothing from it, even when what
// it opened still has a name elsewhere, and what stands at the name now stays. The
// recovery runs in a child stopped by the test at its lock, which is where the copy changes.
TEST(MeetingAudioRecovery, ACopyRemovedOrReplacedOnceOpenedIsNotWritten) {
  struct Case {
    const char *name;
    bool replaced;
    bool linked_elsewhere;  // the first copy keeps a name of its own
  } cases[] = {{"removed", false, false},
               {"replaced", true, false},
               {"removed, still linked elsewhere", false, true},
               {"replaced, still linked elsewhere", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    const fs::path copy = m.audio_dir / CRAFTED;
    write_copy(copy,
               meeting_audio_copy(CopyFields{.meeting_file = m.file.string()}, ramp_pcm(0, RATE)));
    const std::string replacement =
        meeting_audio_copy(CopyFields{.meeting_file = m.file.string()}, ramp_pcm(RATE, 2 * RATE));
    write_copy(m.audio_dir / "replacement", replacement);
    const auto written = recover_stopped_at(
        m, [](pid_t, const __ptrace_syscall_info &info) { return info.entry.nr == SYS_flock; },
        [&] {
          if (c.linked_elsewhere) fs::create_hard_link(copy, m.tmp / "elsewhere");
          if (c.replaced)
            fs::rename(m.audio_dir / "replacement", copy);
          else
            fs::remove(copy);
        });
    if (!written) GTEST_SKIP() << "no ptrace here";
    EXPECT_EQ(*written, 0);
    EXPECT_EQ(read_file(m.file), m.text);
    EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
    // What stands at the name now is a copy of its own, for the next start.
    EXPECT_EQ(fs::exists(copy), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(read_file(copy), replacement);
    }
  }
}

// What stands at the copy's name when it is opened is checked again on the descriptor: a
// copy swapped, between its look and its open, for one that others may write is not
// trusted, though its name looked right. The child is stopped at the copy's open.
TEST(MeetingAudioRecovery, ACopySwappedBeforeItsOpenIsCheckedOnTheDescriptor) {
  Meeting m;
  const fs::path copy = m.audio_dir / CRAFTED;
  const std::string bytes =
      meeting_audio_copy(CopyFields{.meeting_file = m.file.string()}, ramp_pcm(0, RATE));
  write_copy(copy, bytes);
  write_copy(m.audio_dir / "theirs", bytes);
  fs::permissions(m.audio_dir / "theirs", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::others_read | fs::perms::others_write);
  const auto written = recover_stopped_at(
      m,
      [&](pid_t child, const __ptrace_syscall_info &info) {
        return info.entry.nr == SYS_openat && path_in(child, info.entry.args[1]) == copy.string();
      },
      [&] { fs::rename(m.audio_dir / "theirs", copy); });
  if (!written) GTEST_SKIP() << "no ptrace here";
  EXPECT_EQ(*written, 0);
  EXPECT_EQ(read_file(m.file), m.text);
  EXPECT_EQ(names_in(m.docs), std::vector<std::string>{m.file.filename()});
  EXPECT_EQ(read_file(copy), bytes);
}

}  // namespace
}  // namespace brenvik
