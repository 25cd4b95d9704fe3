// The main page in a real WebKitGTK window on the rig's display, served from the embedded
// files, with its commands answered by the test: fixed replies, replies held until the
// test settles them (in any order), or the real dispatcher for the commands it can run.
// Everything runs on the test's thread, which turns the GTK loop while it waits.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/webview.h"
#include "shell/app/held_events.h"
#include "shell/application.h"
#include "shell/dispatch.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

using nlohmann::json;

// The status record of a machine with the Brenvik model ready and German installed.
json ready_status();

class PageRig {
 public:
  PageRig();
  ~PageRig();

  // Why the rig can't run, or nothing; `open` loads the page and waits for a view.
  std::optional<std::string> open();

  // Runs a script in the page and gives its result as JSON (the test fails on a throw).
  json js(const std::string &script);
  // Turns the loop until the expression is true (20 s at most); false on the deadline.
  bool wait_js(const std::string &expression, std::chrono::seconds deadline = std::chrono::seconds(20));
  // Turns the loop until `done` holds (20 s at most); false on the deadline.
  bool wait_until(const std::function<bool()> &done);
  // Turns the loop for a while: only for letting a page paint before a screenshot.
  void settle(std::chrono::milliseconds time = std::chrono::milliseconds(300));

  void emit(const std::string &event, const json &payload);
  // Loads the page again (a start of the page with the core's answers as they are now)
  // and waits for it to show a view; false when none shows.
  bool reload();
  // The window's client area, resized through the X server as a user would.
  bool resize(int width, int height);
  // A screenshot of the window under build/artefacts/.
  void shot(const std::string &name);
  // A real pointer click at page coordinates, and real key presses (xdotool).
  void click_at(double x, double y);
  void click(const std::string &element_id);
  // Picks `value` in the select as a user would, with its change event.
  void choose(const std::string &select, const std::string &value);
  // Types `path` into the desktop's file-open dialog (titled "Open") once it shows and
  // accepts it, as a user would; false when no dialog came.
  bool choose_file(const std::string &path);
  // Takes the input focus away from the window (to the display's root window) and gives
  // it back, as a user coming back from another program does.
  void refocus();
  // xdotool's "key", "keydown" or "keyup" with key names ("space"), to the focused window.
  void key(const std::string &action, const std::string &keys);

  // The core's answers.
  json status = ready_status();
  std::map<std::string, std::pair<bool, std::string>> answers;  // fixed replies
  std::set<std::string> holding;                                // commands whose replies wait
  std::set<std::string> real;                                   // commands the dispatcher runs
  std::vector<json> sent;                                       // {command, args} in order
  size_t held(const std::string &command) const;
  // Settles the `index`th waiting reply of `command` (0 = the oldest still waiting).
  void settle_reply(const std::string &command, size_t index, bool ok, const std::string &text);
  // How many times the page sent `command`.
  size_t count(const std::string &command) const;

  std::shared_ptr<webview::Host> host;
  std::shared_ptr<Application> app;
  TempDir data;
  // What the start-up has for the main page, held as the program holds it until the
  // page's first status request; `before_page` runs once it exists, before the window.
  std::shared_ptr<HeldEvents> start_up_events;
  std::function<void()> before_page;

 private:
  void answer(std::string command, std::optional<std::string> args, webview::BridgeReply reply);
  std::map<std::string, std::deque<webview::BridgeReply>> waiting_;
  std::shared_ptr<Dispatcher> dispatcher_;
  webview::CommandSink real_sink_;
};

}  // namespace brenvik::testing
