// The program's way out when the system ends it: SIGTERM (a logout, a shutdown) leaves as
// closing the main window does, so a meeting keeps what was heard, and the quit never
// hangs on a sound server that does not answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline/support/child_environment.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/meeting_entries.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

using Clock = std::chrono::steady_clock;

// The quit program, its standard output on a pipe.
class QuitProgram {
 public:
  QuitProgram(const std::filesystem::path &folder, const std::string &mode,
              const std::vector<std::string> &extra_env = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> replaced;
    for (const auto &x : extra_env) replaced.push_back(x.substr(0, x.find('=') + 1));
    const testing::ChildEnvironment env(replaced, extra_env);
    std::string program = QUIT_PROGRAM, where = folder.string(), how = mode;
    char *argv[] = {program.data(), where.data(), how.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.envp()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~QuitProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Reads its output until a line equals `line`; false at the deadline or its end.
  bool wait_for_line(const std::string &line,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
        const std::string got = pending_.substr(0, at);
        output_ += pending_.substr(0, at + 1);
        pending_.erase(0, at + 1);
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  void signal(int number) const { ::kill(pid_, number); }

  // Its wait status once it has ended, or nothing at the deadline.
  std::optional<int> wait_end(std::chrono::seconds limit) {
    (void)testing::wait_until(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string pending_, output_;
  std::optional<int> status_;
};

class QuitSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::use_desktop_rig(testing::Rig::display)) GTEST_SKIP() << *why;
  }
  testing::TempDir dir_;
};

TEST_F(QuitSignal, SigtermDuringAMeetingLeavesWhatWasHeardInItsFile) {
  QuitProgram program(dir_.path(), "meeting");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line("ready")) << program.output();
  program.signal(SIGTERM);
  const auto status = program.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

  EXPECT_EQ(testing::entries_of(testing::only_file(dir_ / "Documents" / "Brenvik Translator")),
            "**[00:00:00]** Good morning everyone.\n\n"
            "**[00:00:01]** Let us begin now\n\n");
}

// A sound server that takes every connection and never says a word.
class SilentSoundServer {
 public:
  explicit SilentSoundServer(const std::filesystem::path &path) : path_(path) {
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listening_, 8) != 0) {
      ::close(listening_);
      listening_ = -1;
    }
  }
  ~SilentSoundServer() {
    for (int fd : accepted_) ::close(fd);
    if (listening_ >= 0) ::close(listening_);
  }
  bool listening() const { return listening_ >= 0; }
  // Takes the first connection; false when none came in time.
  bool accept_one(std::chrono::seconds limit) {
    pollfd p{listening_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) <= 0) return false;
    const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  std::filesystem::path path_;
  int listening_ = -1;
  std::vector<int> accepted_;
};

TEST_F(QuitSignal, SigtermWhileTheSoundServerNeverAnswersEndsWithinTheQuitDeadline) {
  SilentSoundServer server(dir_ / "pulse");
  ASSERT_TRUE(server.listening());
  QuitProgram program(dir_.path(), "start", {"PULSE_SERVER=unix:" + (dir_ / "pulse").string()});
  ASSERT_TRUE(program.started());
  // The start now waits for the server's answer, holding the recording slot.
  ASSERT_TRUE(server.accept_one(std::chrono::seconds(60)));
  program.signal(SIGTERM);
  // The quit gives up its waits after five seconds; the client library's own time-outs
  // are far longer.
  const auto status = program.wait_end(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
}  // namespace brenvik
