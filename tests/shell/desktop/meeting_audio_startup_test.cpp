// The program's start-up finds the meeting audio that a killed run left behind and writes
// it beside its meeting file, while its windows come up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/translate/meeting_file.h"
#include "shell/app/app_context.h"
#include "shell/app/setup.h"
#include "tests/pipeline/support/child_environment.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/rig/session_bus.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t RATE = 44100;
const std::string TEXT =
    "# Meeting, Thursday 17 December 2026, 12:07\n\n"
    "Transcribed offline by Brenvik Translator. Spoken: German. Translated into: English.\n\n"
    "**[00:00:02]** Guten Tag.\n> Good day.\n\n";

// What a run killed in a meeting leaves: its file with one entry, its copy of 5 s
// unlocked. Gives the copy.
fs::path leave_a_killed_meeting(const fs::path &data, const fs::path &meeting) {
  testing::write_file(meeting, TEXT);
  auto audio = MeetingAudio::create(meeting_audio_dir(data / APP_IDENTIFIER), meeting, RATE, "de");
  EXPECT_TRUE(audio) << audio.error().chain();
  if (!audio) return {};
  std::vector<float> chunk(441);
  for (int c = 0; c < 500; ++c) {
    for (size_t i = 0; i < chunk.size(); ++i)
      chunk[i] = static_cast<float>((c * 441 + static_cast<int>(i)) % 20000) / 32768.0f;
    EXPECT_TRUE((*audio)->append(chunk));
  }
  return (*audio)->path();
}

// A home with a session bus of its own, a meeting a killed run left there, and the
// program's environment and output file for a start in it.
class MeetingAudioStartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::use_desktop_rig(testing::Rig::display)) GTEST_SKIP() << *why;
    ASSERT_TRUE(bus_.up()) << "dbus-daemon did not start";
    // Taken once the rig's display is in this process's environment.
    env_.emplace(std::vector<std::string>{"HOME=", "XDG_DATA_HOME=", "DBUS_SESSION_BUS_ADDRESS="},
                 std::vector<std::string>{"HOME=" + home_.path().string(),
                                          "XDG_DATA_HOME=" + data_.string(), bus_.variable()});
    copy_ = leave_a_killed_meeting(data_, meeting_);
    ASSERT_TRUE(fs::exists(copy_));
  }

  // A termination signal goes through the program's quit; one stuck there is killed.
  static void stop(pid_t pid, int &status) {
    ::kill(pid, SIGTERM);
    if (!testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                             std::chrono::seconds(15))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }

  testing::TempDir home_;
  testing::SessionBus bus_;
  const fs::path data_ = home_ / "share";
  const fs::path meeting_ =
      home_ / "Documents" / "Brenvik Translator" / "Meeting 2026-12-17 12.07.md";
  const fs::path output_ = home_ / "output";
  std::optional<testing::ChildEnvironment> env_;
  fs::path copy_;
  char program_[sizeof BRENVIK_PROGRAM] = BRENVIK_PROGRAM;
  char *argv_[2] = {program_, nullptr};
};

TEST_F(MeetingAudioStartUp, AStartWritesTheAudioAKilledRunLeftBeside) {
  const uint32_t rate = RATE;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program_, &files, nullptr, argv_, env_->envp()), 0);
  posix_spawn_file_actions_destroy(&files);

  const fs::path wav = meeting_.parent_path() / "Meeting 2026-12-17 12.07.wav";
  const std::string entry =
      meeting_entry(1.0f, meeting_audio_entry_text(wav.filename().string(), "de"), std::nullopt);
  const bool written = testing::wait_until(
      [&] { return !fs::exists(copy_) && testing::read_file(meeting_) == TEXT + entry; },
      std::chrono::seconds(60));
  int status = 0;
  stop(pid, status);
  ASSERT_TRUE(written) << testing::read_file(output_) << testing::read_file(meeting_);
  auto read = read_wav(wav);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->sample_rate, rate);
  ASSERT_EQ(read->samples.size(), 500u * 441 - rate);  // from a second before its entry
  for (size_t i = 0; i < read->samples.size(); i += 997)
    ASSERT_EQ(read->samples[i], static_cast<float>((rate + i) % 20000) / 32768.0f) << i;
}

// A file-size limit below the WAV makes its write fail: the program says so and runs on
// (the limit's signal would end it), and the copy stays for the next start.
TEST_F(MeetingAudioStartUp, AWavTheFileSizeLimitRefusesKeepsTheCopyAndTheProgramRuns) {
  // Its WAV would hold 4 s of 16-bit samples at 44.1 kHz: 352 kB.
  const rlimit limit{128 * 1024, RLIM_INFINITY};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      ::_exit(120);
    ::execve(program_, argv_, env_->envp());
    ::_exit(121);
  }

  int status = 0;
  bool ended = false;
  const bool said = testing::wait_until(
      [&] {
        ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
        return ended || testing::read_file(output_).find("it is kept for the next start") !=
                            std::string::npos;
      },
      std::chrono::seconds(60));
  const bool running = !ended && ::waitpid(pid, &status, WNOHANG) == 0;
  if (!ended) stop(pid, status);
  const std::string printed = testing::read_file(output_);
  ASSERT_TRUE(said) << printed;
  EXPECT_TRUE(running) << "wait status " << status << "\n" << printed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_NE(printed.find("couldn't write the meeting audio " + copy_.string() + " beside " +
                         meeting_.string() + ": File too large; it is kept for the next start"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(fs::exists(copy_));
  EXPECT_EQ(testing::read_file(meeting_), TEXT);
  EXPECT_FALSE(fs::exists(meeting_.parent_path() / "Meeting 2026-12-17 12.07.wav"));
}

}  // namespace
}  // namespace brenvik
