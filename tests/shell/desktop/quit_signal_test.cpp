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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "pipeline/audio/resample.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/meeting_file.h"
#include "shell/app/services.h"
#include "shell/application.h"
#include "tests/pipeline/session/session_fixture.h"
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
  // `wait`: the quit's wait in seconds, when not the program's own; `wrapper`: a command
  // that runs the program (its arguments follow), as capsh does.
  QuitProgram(const std::filesystem::path &folder, const std::string &mode,
              const std::vector<std::string> &extra_env = {}, std::optional<int> wait = {},
              const std::vector<std::string> &wrapper = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> replaced;
    for (const auto &x : extra_env) replaced.push_back(x.substr(0, x.find('=') + 1));
    const testing::ChildEnvironment env(replaced, extra_env);
    std::vector<std::string> words = wrapper;
    words.insert(words.end(), {QUIT_PROGRAM, folder.string(), mode});
    if (wait) words.push_back(std::to_string(*wait));
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Its reports on standard error come through the same pipe, in order.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.envp()) != 0) pid_ = 0;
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

  // Its wait status once it has ended, or nothing at the deadline. Its output is read
  // meanwhile, so a full pipe never holds it.
  std::optional<int> wait_end(std::chrono::seconds limit) {
    (void)testing::wait_until(
        [&] {
          for (pollfd p{out_, POLLIN, 0}; ::poll(&p, 1, 0) > 0; p.revents = 0) {
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            pending_.append(buffer, static_cast<size_t>(n));
          }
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

// The quit's wait of a test whose worker stays behind whatever the wait: its meaning does
// not need the program's 20 s.
constexpr int SHORT_WAIT_SECONDS = 3;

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
  QuitProgram program(dir_.path(), "meeting", {}, SHORT_WAIT_SECONDS);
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

// It waits out the quit's deadline, which is what it checks: a deadline of its own,
// shorter than the program's, long enough for the second start to come within it.
TEST_F(QuitSignal, AWorkerThatNeverAnswersHoldsTheQuitNoLongerThanItsDeadline) {
  constexpr int WAIT_SECONDS = 8;
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  std::filesystem::create_directories(dir_ / "first");
  std::filesystem::create_directories(dir_ / "second");
  QuitProgram first(dir_ / "first", "stuck", {bus.variable()}, WAIT_SECONDS);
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
  EXPECT_TRUE(second.wait_for_line("first copy", std::chrono::seconds(WAIT_SECONDS)))
      << second.output();
  EXPECT_FALSE(first.wait_end(std::chrono::seconds(0))) << "the quit did not wait";

  const auto status = first.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_LT(Clock::now() - quit, std::chrono::seconds(WAIT_SECONDS + 5));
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

// The files of `folder` whose names end with `ending`, sorted; none when it is missing.
std::vector<std::filesystem::path> files_in(const std::filesystem::path &folder,
                                            const std::string &ending = "") {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().filename().string().ends_with(ending)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

struct Pcm16 {
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

// A mono 16-bit PCM WAV file, read by hand: its "fmt " and "data" chunks.
std::optional<Pcm16> read_pcm16(const std::filesystem::path &path) {
  const std::string bytes = testing::read_file(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  Pcm16 out;
  bool format = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (at + 8 + size > bytes.size()) return std::nullopt;
    if (id == "fmt ") {
      if (size < 16 || u16(at + 8) != 1 || u16(at + 10) != 1 || u16(at + 22) != 16)
        return std::nullopt;
      out.rate = u32(at + 12);
      format = true;
    } else if (id == "data" && format) {
      out.samples.resize(size / 2);
      std::memcpy(out.samples.data(), bytes.data() + at + 8, out.samples.size() * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

constexpr uint32_t RAMP_RATE = 48000;

// The ramp's sample `i` as the copy keeps it.
int16_t ramp_at(uint64_t i) { return static_cast<int16_t>(static_cast<int>(i % 20000) - 10000); }

// The number in the program's "fed N" line, or nothing.
std::optional<uint64_t> samples_fed(const std::string &output) {
  std::smatch found;
  if (!std::regex_search(output, found, std::regex("(^|\n)fed ([0-9]+)\n"))) return std::nullopt;
  return std::stoull(found[2].str());
}

// What a ramp meeting left in `folder`: its meeting file, its WAV, its copies.
struct RampMeeting {
  std::filesystem::path file;
  std::vector<std::filesystem::path> wavs;
  std::vector<std::filesystem::path> copies;
};

RampMeeting ramp_meeting(const std::filesystem::path &folder) {
  const auto meetings = folder / "Documents" / "Brenvik Translator";
  const auto files = files_in(meetings, ".md");
  EXPECT_EQ(files.size(), 1u);
  return RampMeeting{files.empty() ? std::filesystem::path() : files[0], files_in(meetings, ".wav"),
                     files_in(folder / "meeting-audio")};
}

// The WAV beside the meeting file holds the ramp from the margin before the end of the
// last word the file holds (on the stream clock, as the engine gave it) to the last
// sample fed, and the file ends with the entry that names it and says `why`.
void expect_the_tail(const RampMeeting &meeting, const std::string &output,
                     MeetingAudioEnd why = MeetingAudioEnd::program_ended) {
  ASSERT_EQ(meeting.wavs.size(), 1u) << output;
  const std::string wav_name = meeting.file.stem().string() + ".wav";
  EXPECT_EQ(meeting.wavs[0].filename().string(), wav_name);
  EXPECT_TRUE(meeting.copies.empty()) << "the copy is still there";

  const std::string text = testing::read_file(meeting.file);
  const auto said = seconds_in(text);
  // The engine's word for second N ends at N - 0.5 on its stream clock.
  float from = 0;
  if (!said.empty())
    from = static_cast<float>(*said.rbegin() - 1) + 0.5f - MEETING_AUDIO_MARGIN_SECONDS;
  const uint64_t first = said.empty() ? 0 : meeting_audio_sample_at(from, RAMP_RATE);
  // The stream clock runs a little ahead of the copy, never by the margin.
  EXPECT_LE(first, static_cast<uint64_t>(from * RAMP_RATE) + 1);
  EXPECT_GE(first + RAMP_RATE / 100, static_cast<uint64_t>(from * RAMP_RATE));
  const auto fed = samples_fed(output);
  ASSERT_TRUE(fed) << output;
  ASSERT_LT(first, *fed);

  const auto wav = read_pcm16(meeting.wavs[0]);
  ASSERT_TRUE(wav) << "not a mono 16-bit WAV file";
  EXPECT_EQ(wav->rate, RAMP_RATE);
  ASSERT_EQ(wav->samples.size(), *fed - first) << "from sample " << first;
  size_t wrong = 0, first_wrong = 0;
  for (size_t i = 0; i < wav->samples.size(); ++i)
    if (wav->samples[i] != ramp_at(first + i) && wrong++ == 0) first_wrong = i;
  EXPECT_EQ(wrong, 0u) << "first at " << first_wrong << ": " << wav->samples[first_wrong] << " for "
                       << ramp_at(first + first_wrong);

  const std::string entry =
      meeting_entry(from, meeting_audio_entry_text(wav_name, std::nullopt, why), std::nullopt);
  EXPECT_TRUE(text.ends_with(entry)) << text;
  EXPECT_EQ(text.find("(Not transcribed"), text.rfind("(Not transcribed")) << "one closing entry";
}

// A meeting 40 s into a minute, its worker far behind when the quit's wait ends: every
// way out leaves the audio no word covers beside the meeting file.
TEST_F(QuitSignal, EveryWayOutOfAMeetingFarBehindKeepsItsAudioAsAWav) {
  struct Way {
    std::string name;
    std::string mode;
    int signal;  // 0: its main window is closed
  };
  const std::vector<Way> ways = {{"closing the main window", "ramp", 0},
                                 {"SIGTERM", "ramp", SIGTERM},
                                 {"the stop, then closing the window at once", "ramp-stopped", 0}};
  for (size_t i = 0; i < ways.size(); ++i) {
    const Way &way = ways[i];
    SCOPED_TRACE(way.name);
    const auto folder = dir_ / std::to_string(i);
    std::filesystem::create_directories(folder);
    QuitProgram program(folder, way.mode, {}, SHORT_WAIT_SECONDS);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(way.mode == "ramp-stopped"
                    ? program.wait_for_line("stopped ", std::chrono::seconds(60), true)
                    : program.wait_for_line("spoken 40"))
        << program.output();
    const auto quit = Clock::now();
    if (way.signal)
      program.signal(way.signal);
    else
      ASSERT_TRUE(testing::wait_until([&] { return close_window(program.window_title()); }));
    const auto status = program.wait_end(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_LT(Clock::now() - quit, std::chrono::seconds(SHORT_WAIT_SECONDS + 10));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    const std::string output = program.all_output();
    const auto meeting = ramp_meeting(folder);
    // Far behind: most of what was fed is in the WAV, not in words.
    ASSERT_LT(seconds_in(testing::read_file(meeting.file)).size(), 30u) << output;
    expect_the_tail(meeting, output);
  }
}

// The program's file transcription on the scripted engine: the samples it was given, at
// 16 kHz, or nothing after an error.
std::optional<size_t> transcribed_samples(const std::filesystem::path &folder,
                                          const std::filesystem::path &wav) {
  testing::ScriptedEngine::reset();
  auto speech = start_speech_worker(folder / "speech", testing::ScriptedEngine::api());
  auto translate = start_translate_worker(folder / "packs");
  if (!speech || !translate) return std::nullopt;
  testing::write_file(folder / "brenvik.qelt", "scripted");
  auto loader = std::make_shared<testing::RecordingSink>();
  queue_model_load(loader, *speech, folder / "brenvik.qelt");
  if (!loader->wait_for("status-changed")) return std::nullopt;
  auto sink = std::make_shared<testing::RecordingSink>();
  auto app = std::make_shared<Application>(sink);
  app->manage(std::make_shared<AppState>(*speech, *translate, folder));
  app->manage(std::make_shared<Dictation>(folder / "settings.json", Settings{}));
  Dispatcher dispatcher(app, application_services(nullptr, SessionDevices{}));
  std::promise<CommandReply> replied;
  dispatcher.dispatch_text("transcribe_file",
                           R"({"path":)" + json_string(wav.string()) + R"(,"to":"de"})",
                           [&](CommandReply reply) { replied.set_value(std::move(reply)); });
  const auto reply = replied.get_future().get();
  EXPECT_TRUE(reply) << reply.error();
  if (!reply || !sink->wait_for("session-ended")) return std::nullopt;
  EXPECT_TRUE(sink->payloads("error").empty()) << sink->payloads("error").front();
  std::lock_guard lock(testing::ScriptedEngine::mutex);
  size_t total = 0;
  for (int n : testing::ScriptedEngine::transcribe_counts) total += static_cast<size_t>(n);
  return total;
}

TEST_F(QuitSignal, TheWavAQuitWroteIsReadWholeByTheFileTranscription) {
  QuitProgram program(dir_.path(), "ramp", {}, SHORT_WAIT_SECONDS);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line("spoken 40")) << program.output();
  program.signal(SIGTERM);
  ASSERT_TRUE(program.wait_end(std::chrono::seconds(60)));
  const auto meeting = ramp_meeting(dir_.path());
  ASSERT_EQ(meeting.wavs.size(), 1u) << program.all_output();
  const auto wav = read_pcm16(meeting.wavs[0]);
  ASSERT_TRUE(wav);
  std::filesystem::create_directories(dir_ / "reader");
  const auto read = transcribed_samples(dir_ / "reader", meeting.wavs[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, resample_to_16k(std::vector<float>(wav->samples.size()), RAMP_RATE)->size());
}

// Nothing is lost where the words cover everything: no WAV, no closing entry, no copy.
TEST_F(QuitSignal, AMeetingThatCaughtUpOrEndedLeavesNoAudioBehind) {
  struct Case {
    std::string name, mode, before_quit;
  };
  const std::vector<Case> cases = {{"caught up at the quit", "ramp-keeps-up", "spoken 40"},
                                   {"ended by its stop", "ramp-ends", "meeting-saved "}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto folder = dir_ / std::to_string(i);
    std::filesystem::create_directories(folder);
    QuitProgram program(folder, cases[i].mode, {}, 30);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for_line(cases[i].before_quit, std::chrono::seconds(60), true))
        << program.output();
    program.signal(SIGTERM);
    const auto status = program.wait_end(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    const std::string output = program.all_output();
    const auto meeting = ramp_meeting(folder);
    EXPECT_TRUE(meeting.wavs.empty()) << output;
    EXPECT_TRUE(meeting.copies.empty()) << output;
    const std::string text = testing::read_file(meeting.file);
    EXPECT_EQ(text.find("Not transcribed"), std::string::npos) << text;
    EXPECT_EQ(listed(missing_up_to(40, meeting.file)), "") << text;
  }
}

// A session that fails has no finish: its audio goes to the WAV as it ends, before any
// quit, and the quit does not write it again. The program runs on: the entry says so.
TEST_F(QuitSignal, AMeetingWhoseSessionFailsKeepsItsAudioAsItEnds) {
  QuitProgram program(dir_.path(), "ramp-fails", {}, SHORT_WAIT_SECONDS);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line("session-ended null")) << program.output();
  ASSERT_TRUE(testing::wait_until([&] {
    const auto meeting = ramp_meeting(dir_.path());
    return meeting.copies.empty() && meeting.wavs.size() == 1;
  })) << program.output();
  program.signal(SIGTERM);
  const auto status = program.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  const std::string output = program.all_output();
  EXPECT_NE(output.find("error \"speech engine error: the stream broke\""), std::string::npos)
      << output;
  expect_the_tail(ramp_meeting(dir_.path()), output, MeetingAudioEnd::stopped_with_error);
}

// A read-only folder refuses the WAV; root needs to run without CAP_DAC_OVERRIDE for it.
TEST_F(QuitSignal, AFolderThatRefusesTheWavKeepsTheCopyAndTheQuitEndsOnTime) {
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) {
    for (const char *path : {"/usr/sbin/capsh", "/sbin/capsh"})
      if (wrapper.empty() && std::filesystem::exists(path))
        wrapper = {path, "--drop=cap_dac_override", "--", "-c", "exec \"$0\" \"$@\""};
    if (wrapper.empty()) GTEST_SKIP() << "capsh (libcap2-bin) is not installed";
  }
  QuitProgram program(dir_.path(), "ramp", {}, SHORT_WAIT_SECONDS, wrapper);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_line("meeting-started ", std::chrono::seconds(60), true))
      << program.output();
  const auto meetings = dir_ / "Documents" / "Brenvik Translator";
  std::filesystem::permissions(
      meetings, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                    std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  ASSERT_TRUE(program.wait_for_line("spoken 40")) << program.output();
  program.signal(SIGTERM);
  const auto quit = Clock::now();
  const auto status = program.wait_end(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_LT(Clock::now() - quit, std::chrono::seconds(SHORT_WAIT_SECONDS + 10));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
  std::filesystem::permissions(meetings, std::filesystem::perms::owner_all);
  const std::string output = program.all_output();
  const auto meeting = ramp_meeting(dir_.path());
  EXPECT_TRUE(meeting.wavs.empty());
  ASSERT_EQ(meeting.copies.size(), 1u) << output;
  EXPECT_NE(output.find(meeting.copies[0].string()), std::string::npos)
      << "standard error says where the copy is kept: " << output;
  // The file is as the save wrote it: its words, no closing entry.
  const std::string text = testing::read_file(meeting.file);
  EXPECT_EQ(text.find("Not transcribed"), std::string::npos) << text;
  EXPECT_FALSE(seconds_in(text).empty()) << text;
  EXPECT_EQ(files_in(meetings).size(), 1u) << "nothing half written is left";
}

}  // namespace
}  // namespace brenvik
