// The program's way out when the user or the system ends it: closing the main window,
// SIGTERM (a logout, a shutdown), SIGHUP and a display that goes away all leave the same
// way. A meeting keeps every word spoken up to the quit, also when the speech worker is
// behind; a worker that never catches up holds the quit no longer than its deadline; a
// new start during the quit runs as a first copy; and the quit never hangs on a sound
// server that does not answer.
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
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/pipeline/support/child_environment.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/meeting_entries.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/rig/session_bus.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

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
  // The title of its main window, in the modes that have one.
  std::string window_title() const { return "Quit program " + std::to_string(pid_); }

  // Reads its output until a line equals `line` (or, with `prefix`, starts with it);
  // false at the deadline or its end.
  bool wait_for_line(const std::string &line, std::chrono::seconds limit = std::chrono::seconds(60),
                     bool prefix = false) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (size_t at; (at = pending_.find('\n')) != std::string::npos;) {
        const std::string got = pending_.substr(0, at);
        output_ += pending_.substr(0, at + 1);
        pending_.erase(0, at + 1);
        if (got == line || (prefix && got.starts_with(line))) return true;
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
  // Everything it printed, once it has ended.
  const std::string &all_output() {
    (void)wait_for_line("\n", std::chrono::seconds(10));
    return output_;
  }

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

// The translation worker never gets to the meeting's pieces: the quit waits for them until
// its deadline, then writes them without their translations.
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

// The sentences "wN." of a text, as numbers.
std::set<int> seconds_in(const std::string &text) {
  std::set<int> seconds;
  const std::regex sentence("\\bw([0-9]+)\\.");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sentence);
       it != std::sregex_iterator(); ++it)
    seconds.insert(std::stoi((*it)[1].str()));
  return seconds;
}

// The seconds 1 to `last` that `file` does not hold.
std::vector<int> missing_up_to(int last, const std::filesystem::path &file) {
  const auto held = seconds_in(testing::read_file(file));
  std::vector<int> missing;
  for (int second = 1; second <= last; ++second)
    if (!held.count(second)) missing.push_back(second);
  return missing;
}

std::string listed(const std::vector<int> &numbers) {
  std::string text;
  for (int n : numbers) text += " " + std::to_string(n);
  return text;
}

// The id of the top-level window titled `title`, or 0.
::Window window_titled(const std::string &title) {
  const std::string tree = testing::command_output("xwininfo -root -tree 2>/dev/null");
  std::smatch found;
  if (!std::regex_search(tree, found, std::regex("(0x[0-9a-f]+) \"" + title + "\""))) return 0;
  return std::stoul(found[1].str(), nullptr, 16);
}

bool viewable(::Window window) {
  return testing::command_output("xwininfo -id " + std::to_string(window) + " 2>/dev/null")
             .find("IsViewable") != std::string::npos;
}

// Asks the window titled `title` to close, as a window manager's close button does.
bool close_window(const std::string &title) {
  const ::Window window = window_titled(title);
  if (!window) return false;
  Display *display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

// Seconds 1 to 40 of the speech were fed when the quit began: the worker was far behind
// them then, and the quit keeps them all, however the program is ended.
TEST_F(QuitSignal, EveryWayOutKeepsEveryWordSpokenBeforeTheQuitWhileTheWorkerIsBehind) {
  const std::vector<std::pair<std::string, int>> ways = {
      {"closing the main window", 0}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const auto &[way, signal] : ways) {
    SCOPED_TRACE(way);
    const auto folder = dir_ / std::to_string(signal);
    std::filesystem::create_directories(folder);
    QuitProgram program(folder, "slow");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for_line("spoken 40")) << program.output();
    const auto quit = Clock::now();
    if (signal)
      program.signal(signal);
    else
      ASSERT_TRUE(testing::wait_until([&] { return close_window(program.window_title()); }));
    const auto status = program.wait_end(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_LT(Clock::now() - quit, std::chrono::seconds(20 + 5));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    const auto file = testing::only_file(folder / "Documents" / "Brenvik Translator");
    EXPECT_EQ(listed(missing_up_to(40, file)), "") << testing::read_file(file);
  }
}

TEST_F(QuitSignal, AQuitAfterTheStopKeepsWhatTheSessionHadNotWorkedThroughYet) {
  QuitProgram program(dir_.path(), "slow-stopped");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line("stopped ", std::chrono::seconds(60), true))
      << program.output();
  program.signal(SIGTERM);
  const auto status = program.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  const auto file = testing::only_file(dir_ / "Documents" / "Brenvik Translator");
  EXPECT_EQ(listed(missing_up_to(40, file)), "") << testing::read_file(file);
}

// A logout may close the display before any signal comes: the program quits as if its
// window had been closed, instead of ending where it stands.
TEST_F(QuitSignal, ADisplayThatGoesAwayEndsTheProgramThroughItsQuit) {
  QuitProgram program(dir_.path(), "slow-display");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line("spoken 40")) << program.output();
  const auto status = program.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  const auto file = testing::only_file(dir_ / "Documents" / "Brenvik Translator");
  EXPECT_EQ(listed(missing_up_to(40, file)), "") << testing::read_file(file);
}

// The one long test here: it waits out the quit's deadline, which is what it checks.
TEST_F(QuitSignal, AWorkerThatNeverAnswersHoldsTheQuitNoLongerThanItsDeadline) {
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  std::filesystem::create_directories(dir_ / "first");
  std::filesystem::create_directories(dir_ / "second");
  QuitProgram first(dir_ / "first", "stuck", {bus.variable()});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for_line("stuck")) << first.output();
  ::Window window = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    window = window_titled(first.window_title());
    return window && viewable(window);
  }));
  first.signal(SIGTERM);
  const auto quit = Clock::now();
  // The window goes at once, long before the process.
  EXPECT_TRUE(testing::wait_until([&] { return !viewable(window); }));

  // While the first one waits for its meeting, a new start takes the name and the
  // shortcut as its own.
  QuitProgram second(dir_ / "second", "second", {bus.variable()});
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(second.wait_for_line("first copy", std::chrono::seconds(20))) << second.output();
  EXPECT_FALSE(first.wait_end(std::chrono::seconds(0))) << "the quit did not wait";

  const auto status = first.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_LT(Clock::now() - quit, std::chrono::seconds(20 + 5));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

  // Everything heard is in the file: what the three steps answered.
  std::string heard;
  std::istringstream lines(first.all_output());
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("transcript ")) heard += line + "\n";
  const auto said = seconds_in(heard);
  ASSERT_FALSE(said.empty()) << first.output();
  const auto file = testing::only_file(dir_ / "first" / "Documents" / "Brenvik Translator");
  EXPECT_EQ(listed(missing_up_to(*said.rbegin(), file)), "") << testing::read_file(file);
}

}  // namespace
}  // namespace brenvik
