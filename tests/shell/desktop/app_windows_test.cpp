// The program on the rig's display: both windows with their sizes and attributes, and
// screenshots of them for a person to look at (build/artefacts/*.png).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "pipeline/dictation/dictation_events.h"
#include "platform/webview/webview.h"
#include "shell/app/app_context.h"
#include "shell/app/desktop.h"
#include "shell/app/embedded_files.h"
#include "shell/app/setup.h"
#include "shell/app/startup.h"
#include "tests/pipeline/support/child_environment.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/rig/bus_monitor.h"
#include "tests/rig/session_bus.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace brenvik {
namespace {

std::string run(const std::string &command) { return testing::command_output(command); }

// The id of the top-level window with this title, or "" (xwininfo prints `0x.. "title"`).
std::string window_id(const std::string &title) {
  std::string tree = run("xwininfo -root -tree 2>/dev/null");
  std::regex line("(0x[0-9a-f]+) \"" + title + "\"");
  std::smatch m;
  return std::regex_search(tree, m, line) ? m[1].str() : "";
}

std::string info(const std::string &id) { return run("xwininfo -id " + id + " 2>/dev/null"); }
std::string props(const std::string &id) { return run("xprop -id " + id + " 2>/dev/null"); }

std::string artefact(const std::string &name) {
  std::filesystem::create_directories(BRENVIK_ARTEFACT_DIR);
  return std::string(BRENVIK_ARTEFACT_DIR) + "/" + name;
}

class AppDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::use_desktop_rig(testing::Rig::display)) GTEST_SKIP() << *why;
  }
};

// The program with the rig's display and sound, a home of its own, `extra` environment
// entries (its session bus) and its standard output and error in `output`.
class Program {
 public:
  Program(const std::filesystem::path &home, const std::vector<std::string> &extra,
          const std::filesystem::path &output) {
    std::vector<std::string> added = {"HOME=" + home.string()};
    added.insert(added.end(), extra.begin(), extra.end());
    const testing::ChildEnvironment env({"HOME=", "XDG_DATA_HOME=", "DBUS_SESSION_BUS_ADDRESS="},
                                        added);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    char program[] = BRENVIK_PROGRAM;
    char *argv[] = {program, nullptr};
    if (::posix_spawn(&pid_, program, &files, nullptr, argv, env.envp()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Program() {
    if (pid_ <= 0 || ended_) return;
    // A termination signal goes through the program's main loop and its quit save; a
    // program stuck there is killed outright, so the test binary never hangs on it.
    ::kill(pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(15))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const { ::kill(pid_, number); }
  // The exit status once the process has ended within `timeout`; nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    (void)testing::wait_until(
        [&] {
          int status = 0;
          if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return ended_;
        },
        timeout);
    if (!ended_) return std::nullopt;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// Waits for a viewable top-level window with this title; its id, or "".
std::string wait_for_window(const std::string &title) {
  std::string id;
  const bool shown = testing::wait_until(
      [&] {
        id = window_id(title);
        return !id.empty() && info(id).find("IsViewable") != std::string::npos;
      },
      std::chrono::seconds(60));
  return shown ? id : "";
}

// How many top-level windows carry this title.
size_t windows_titled(const std::string &title) {
  const std::string tree = run("xwininfo -root -children 2>/dev/null");
  const std::regex line("0x[0-9a-f]+ \"" + title + "\"");
  return size_t(
      std::distance(std::sregex_iterator(tree.begin(), tree.end(), line), std::sregex_iterator()));
}


TEST_F(AppDesktop, TheProgramStartsWithTheMainWindowAndTheHiddenWidget) {
  testing::TempDir home;
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  Program program(home.path(), {bus.variable()}, home / "output");
  ASSERT_TRUE(program.started());

  std::string main_id, widget_id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((main_id.empty() || widget_id.empty() ||
          info(main_id).find("IsViewable") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    main_id = window_id("Brenvik Translator");
    widget_id = window_id("Dictation");
  }
  ASSERT_FALSE(main_id.empty());
  ASSERT_FALSE(widget_id.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let the page paint
  run("import -window " + main_id + " " + artefact("main-window.png"));

  std::string main_info = info(main_id);
  EXPECT_NE(main_info.find("Width: 620"), std::string::npos) << main_info;
  EXPECT_NE(main_info.find("Height: 680"), std::string::npos) << main_info;
  EXPECT_NE(main_info.find("IsViewable"), std::string::npos);
  std::string main_props = props(main_id);
  EXPECT_NE(main_props.find("program specified minimum size: 480 by 560"), std::string::npos) << main_props;
  EXPECT_EQ(main_props.find("maximum size"), std::string::npos);
  std::string widget_info = info(widget_id);
  EXPECT_NE(widget_info.find("Width: 440"), std::string::npos) << widget_info;
  EXPECT_NE(widget_info.find("Height: 84"), std::string::npos) << widget_info;
  EXPECT_NE(widget_info.find("IsUnMapped"), std::string::npos) << widget_info;
  // A first start makes no folder of its own.
  EXPECT_FALSE(std::filesystem::exists(home / ".local/share/com.qartex.brenviktranslator"));
}

// A plain window of another program over everything, with the focus: where the user is
// when they start the program again.
class OtherWindow {
 public:
  OtherWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 900, 800, 0, 0, 0);
    XStoreName(display_, window_, "Another program");
    XMapRaised(display_, window_);
    // Without a window manager the map is done once the server has it.
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~OtherWindow() {
    if (display_) XCloseDisplay(display_);
  }
  OtherWindow(const OtherWindow &) = delete;
  OtherWindow &operator=(const OtherWindow &) = delete;

  bool open() const { return display_ != nullptr; }
  unsigned long id() const { return window_; }
  unsigned long focus() const {
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
  }
  // Whether `upper` is stacked over `lower` among the top-level windows.
  bool stacked_over(unsigned long upper, unsigned long lower) const {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return false;
    // Bottom first.
    int upper_at = -1, lower_at = -1;
    for (unsigned int i = 0; i < count; ++i) {
      if (children[i] == upper) upper_at = int(i);
      if (children[i] == lower) lower_at = int(i);
    }
    if (children) XFree(children);
    return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
  }

 private:
  Display *display_ = nullptr;
  ::Window window_ = 0;
};

const std::string REGISTERED = "dictation: shortcuts Alt+Space and Alt+Shift+Space registered";

// A second start on the same session bus hands over to the first: it ends with status 0
// at once, opens no window, takes no shortcut, and the first one's main window comes
// forward over the program the user was in, with the focus.
TEST_F(AppDesktop, ASecondStartBringsTheRunningMainWindowForwardAndEnds) {
  testing::TempDir home;
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  Program first(home.path(), {bus.variable()}, home / "first");
  const std::string main_text = wait_for_window("Brenvik Translator");
  ASSERT_FALSE(main_text.empty()) << testing::read_file(home / "first");
  const unsigned long main = std::stoul(main_text, nullptr, 16);
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(home / "first").find(REGISTERED) != std::string::npos;
  })) << testing::read_file(home / "first");

  OtherWindow other;
  ASSERT_TRUE(other.open());
  ASSERT_EQ(other.focus(), other.id());
  ASSERT_TRUE(other.stacked_over(other.id(), main));

  Program second(home.path(), {bus.variable()}, home / "second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0))
      << testing::read_file(home / "second");
  EXPECT_TRUE(testing::wait_until([&] {
    return other.focus() == main && other.stacked_over(main, other.id());
  })) << "focus "
      << other.focus() << ", main window " << main;
  EXPECT_EQ(windows_titled("Brenvik Translator"), 1u);
  EXPECT_EQ(testing::read_file(home / "second").find("dictation:"), std::string::npos)
      << testing::read_file(home / "second");
  EXPECT_EQ(testing::read_file(home / "first").find("Couldn't register"), std::string::npos);
  EXPECT_FALSE(first.wait_exit(std::chrono::milliseconds(0)));
}

// A first copy whose main loop does not answer (here: stopped outright) is not waited for
// as long as the bus would wait: the second start says so and ends with status 1, with
// no window of its own, rather than running as a second first copy.
TEST_F(AppDesktop, ASecondStartWhileTheFirstDoesNotAnswerSaysSoAndEndsWithStatus1) {
  testing::TempDir home;
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  Program first(home.path(), {bus.variable()}, home / "first");
  ASSERT_FALSE(wait_for_window("Brenvik Translator").empty()) << testing::read_file(home / "first");
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(home / "first").find(REGISTERED) != std::string::npos;
  })) << testing::read_file(home / "first");
  first.signal(SIGSTOP);

  const auto started = std::chrono::steady_clock::now();
  Program second(home.path(), {bus.variable()}, home / "second");
  ASSERT_TRUE(second.started());
  const auto status = second.wait_exit(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - started;
  first.signal(SIGCONT);
  EXPECT_EQ(status, std::optional<int>(1)) << testing::read_file(home / "second");
  EXPECT_LT(took, std::chrono::seconds(5 + 5));
  EXPECT_NE(testing::read_file(home / "second")
                .find("Brenvik Translator is already running but not answering."),
            std::string::npos)
      << testing::read_file(home / "second");
  EXPECT_EQ(windows_titled("Brenvik Translator"), 1u);
}

// A first copy that goes away while a second start asks it (it was quitting) leaves the
// name to the second, which runs as the first copy.
TEST_F(AppDesktop, ASecondStartWhoseFirstCopyGoesAwayRunsAsTheFirstCopy) {
  testing::TempDir home;
  testing::SessionBus bus;
  ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
  std::optional<Program> first(std::in_place, home.path(), std::vector{bus.variable()},
                               home / "first");
  ASSERT_FALSE(wait_for_window("Brenvik Translator").empty()) << testing::read_file(home / "first");
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(home / "first").find(REGISTERED) != std::string::npos;
  })) << testing::read_file(home / "first");
  first->signal(SIGSTOP);
  // The stopped copy cannot answer; it goes away once the second start has asked it.
  testing::BusMonitor asked(bus.address(),
                            "type='method_call',interface='org.gtk.Application',member='Activate'");
  ASSERT_TRUE(asked.up()) << asked.why();

  Program second(home.path(), {bus.variable()}, home / "second");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(testing::wait_until([&] { return asked.calls() > 0; }, std::chrono::seconds(60)))
      << testing::read_file(home / "second");
  first->signal(SIGKILL);
  EXPECT_TRUE(first->wait_exit(std::chrono::seconds(30)));
  first.reset();
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(home / "second").find(REGISTERED) != std::string::npos; },
      std::chrono::seconds(60)))
      << testing::read_file(home / "second");
  EXPECT_FALSE(second.wait_exit(std::chrono::milliseconds(0)));
  EXPECT_EQ(testing::read_file(home / "second").find("runs on its own"), std::string::npos)
      << testing::read_file(home / "second");
}

// Without a session bus there is nobody to hand over to: each start runs alone as its own
// copy, and the second one's message names the shortcut that the first one holds.
TEST_F(AppDesktop, WithoutASessionBusEachStartRunsAlone) {
  testing::TempDir home;
  const std::string no_bus = testing::no_session_bus(home);
  Program first(home.path(), {no_bus}, home / "first");
  ASSERT_FALSE(wait_for_window("Brenvik Translator").empty()) << testing::read_file(home / "first");
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(home / "first").find(REGISTERED) != std::string::npos;
  })) << testing::read_file(home / "first");

  Program second(home.path(), {no_bus}, home / "second");
  const std::string refused =
      "dictation: Couldn't register the dictation shortcuts; another app may be using Alt+Space. "
      "(Alt+Space is grabbed by another program)\n";
  EXPECT_TRUE(testing::wait_until([&] { return windows_titled("Brenvik Translator") == 2; },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(testing::wait_until([&] {
    return testing::read_file(home / "second").find(refused) != std::string::npos;
  })) << testing::read_file(home / "second");
  EXPECT_FALSE(second.wait_exit(std::chrono::milliseconds(0)));
}

// A window host that serves the program's embedded pages under their policy.
auto embedded_pages_host() {
  webview::HostConfig config;
  config.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  config.assets = [](std::string_view path) -> std::optional<webview::Asset> {
    auto bytes = embedded_file(path);
    if (!bytes) return std::nullopt;
    return webview::Asset{std::move(*bytes), webview::mime_type_for(path)};
  };
  return webview::Host::create(std::move(config));
}

// The widget as set-up creates it, shown so that its attributes and look can be checked.
TEST_F(AppDesktop, TheWidgetIsUndecoratedAboveOnAllWorkspacesAndNeverFocused) {
  std::string why;
  ASSERT_TRUE(webview::init_gtk(&why)) << why;
  auto host = embedded_pages_host();
  // The pages reach the real dispatcher.
  testing::TempDir data;
  auto app = std::make_shared<Application>(nullptr);
  ASSERT_TRUE(setup_state(*app, data.path()));
  // The main page sends the language of its own selector once it has started; the
  // widget's choice is the last word only after that one has been answered.
  auto main_chose = std::make_shared<std::atomic<bool>>(false);
  auto dispatch = command_sink_for(std::make_shared<Dispatcher>(app, CommandServices{}));
  host->set_command_sink([dispatch, main_chose](const std::string &label, std::string command,
                                                std::optional<std::string> args,
                                                webview::BridgeReply reply) {
    if (label == "main" && command == "set_target_language") {
      reply = [main_chose, reply = std::move(reply)](bool ok, std::string text) mutable {
        main_chose->store(true);
        reply(ok, std::move(text));
      };
    }
    dispatch(label, std::move(command), std::move(args), std::move(reply));
  });
  ASSERT_TRUE(host->create_window(build_app_context().main_window, &why)) << why;
  ASSERT_TRUE(host->create_window(widget_window_spec(), &why)) << why;
  HostWindows windows(host);
  ASSERT_TRUE(place_widget(windows));
  host->show("widget");
  // Let both pages load and paint, then look.
  std::string widget_props, widget_info, focus;
  std::thread look([&] {
    // A command from page script through the bridge, its reply used by a second one;
    // asked again until the page has loaded (a loaded machine may take a while) and the
    // main page has made its own choice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(main_chose->load() && app->dictation()->target_language.get() == "fr") &&
           std::chrono::steady_clock::now() < deadline) {
      webview::run_on_main([host] {
        host->evaluate("widget",
                       "brenvik.invoke('get_dictation').then((r) => brenvik.invoke('set_target_language', "
                       "{code: r.shortcuts[1] === 'Alt+Shift+Space' ? 'fr' : 'xx'}))",
                       [](bool, std::string) {});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let both pages paint
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", host->x11_window("widget"));
    widget_props = props(id);
    widget_info = info(id);
    focus = run("xdotool getwindowfocus 2>/dev/null");
    run(std::string("import -window ") + id + " " + artefact("widget-window.png"));
    run("import -window root " + artefact("desktop.png"));
    host->quit();
  });
  host->run();
  look.join();
  EXPECT_EQ(app->dictation()->target_language.get(), "fr");
  EXPECT_NE(widget_info.find("Width: 440"), std::string::npos) << widget_info;
  EXPECT_NE(widget_info.find("Height: 84"), std::string::npos) << widget_info;
  EXPECT_NE(widget_info.find("Absolute upper-left X:  500"), std::string::npos) << widget_info;
  EXPECT_NE(widget_info.find("Absolute upper-left Y:  706"), std::string::npos) << widget_info;
  EXPECT_NE(widget_props.find("Client accepts input or input focus: False"), std::string::npos) << widget_props;
  EXPECT_NE(widget_props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << widget_props;
  EXPECT_NE(widget_props.find("_NET_WM_STATE_STICKY"), std::string::npos) << widget_props;
  EXPECT_NE(widget_props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << widget_props;
  EXPECT_NE(widget_props.find("program specified maximum size: 440 by 84"), std::string::npos) << widget_props;
  EXPECT_EQ(focus.find(std::to_string(host->x11_window("widget"))), std::string::npos);
}

// The dictation dialog's "Open Accessibility settings" has no page to open here: the
// page shows the command's answer in its place.
TEST_F(AppDesktop, TheAccessibilityButtonShowsWhyThereIsNoSettingsPage) {
  std::string why;
  ASSERT_TRUE(webview::init_gtk(&why)) << why;
  auto host = embedded_pages_host();
  testing::TempDir data;
  auto app = std::make_shared<Application>(nullptr);
  ASSERT_TRUE(setup_state(*app, data.path()));
  // No trust check wired: the dialog offers the button.
  host->set_command_sink(command_sink_for(std::make_shared<Dispatcher>(app, CommandServices{})));
  ASSERT_TRUE(host->create_window(build_app_context().main_window, &why)) << why;

  // Opens the dialog, presses the button once it is there, and reads the paragraph.
  const std::string step = R"js((() => {
    const dialog = document.getElementById("dictation-dialog");
    if (!dialog.open) { document.getElementById("dictation").click(); return ""; }
    const access = document.getElementById("dictation-access");
    const button = access.querySelector("button");
    if (button) { button.click(); return ""; }
    return access.textContent;
  })())js";
  std::string shown;
  std::thread look([&] {
    for (int i = 0; i < 300 && shown.empty(); ++i) {
      std::promise<std::string> answer;
      auto result = answer.get_future();
      webview::run_on_main([&] {
        host->evaluate("main", step, [&answer](bool ok, std::string text) {
          answer.set_value(ok ? text : "");
        });
      });
      const std::string text = result.get();
      if (text.size() > 2) shown = text;  // a JSON string that is not ""
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    host->quit();
  });
  host->run();
  look.join();
  EXPECT_EQ(shown,
            "\"To type into other apps, Brenvik Translator needs an X11 session with the XTEST "
            "extension. Until then, dictated text is copied to the clipboard.\"");
}

}  // namespace
}  // namespace brenvik

namespace brenvik {
namespace {

// Without a display the program says why and ends with status 101.
TEST(AppStartup, WithoutADisplayTheProgramEndsWithStatus101) {
  testing::TempDir home;
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home.path().string() + " " +
                        BRENVIK_PROGRAM + " 2>&1; echo \"status=$?\"";
  std::string out = run(command);
  EXPECT_NE(out.find("error while running the app: cannot open the display"), std::string::npos) << out;
  EXPECT_NE(out.find("status=101"), std::string::npos) << out;
}

}  // namespace
}  // namespace brenvik
