/*
 * Starts the application behind a GTK web view and drives its window with xdotool, so a test sees
 * what the page does with real input. A command from the page reaches `answer`, which logs it in
 * `sent` and then picks who replies; events go the other way, through the host to the page.
 * Scripts and replies make progress while the GTK loop turns, so the waits here call `turn` until
 * a condition or a deadline. `open` has to succeed before the methods that reach the page, since
 * they use `host` unchecked.
 */
#include "tests/shell/page/page_rig.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "shell/app/app_context.h"
#include "shell/app/embedded_files.h"
#include "shell/app/services.h"
#include "shell/app/setup.h"
#include "shell/app/startup.h"
#include "tests/pipeline/support/desktop_rig.h"

namespace brenvik::testing {

namespace {

std::string run(const std::string &command) { return command_output(command); }

// Turns the loop once; sleeps a little when nothing was waiting.
void turn() {
  // FALSE keeps the call from blocking, so a caller's deadline is still checked when no event
  // arrives; the pause keeps an idle wait from using a whole core.
  if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The application's way to the page. The weak pointer means that this sink doesn't keep the
// window's host alive, and an event sent once the host is gone is dropped.
class HostEvents : public EventSink {
 public:
  explicit HostEvents(std::weak_ptr<webview::Host> host) : host_(std::move(host)) {}
  void emit(std::string_view event, std::string payload) override {
    if (auto h = host_.lock()) h->emit(event, std::move(payload));
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    if (auto h = host_.lock()) h->emit_to(label, event, std::move(payload));
  }

 private:
  std::weak_ptr<webview::Host> host_;
};

json language(const char *code, const char *name, bool spoken, bool installed, uint64_t size) {
  return {{"code", code}, {"name", name}, {"spoken", spoken}, {"installed", installed}, {"size", size}};
}

}  // namespace

// English, German and French are installed, and Polish is the one language not spoken. The order
// matters: German is the first installed entry after English, and the start-up test expects the
// page to choose `de` as its target.
json ready_status() {
  return {{"brenvik_installed", true},
          {"brenvik_ready", true},
          {"brenvik_size", 16919407},
          {"languages",
           {language("en", "English", true, true, 0), language("de", "German", true, true, 301021128),
            language("fr", "French", true, true, 132057360), language("es", "Spanish", true, false, 174884288),
            language("it", "Italian", true, false, 174851004), language("nl", "Dutch", true, false, 141449364),
            language("pl", "Polish", false, false, 133387110), language("ar", "Arabic", true, false, 744413496)}},
          {"downloading", json::array()}};
}

PageRig::PageRig() = default;

// `host` is still null when `open` gave up early, and then there is nothing to answer.
PageRig::~PageRig() {
  if (host) {
    // The sink goes first: the one from `open` captures `this`, and a command sent in response to
    // a "closing" reply could otherwise add to `waiting_` while the loop below walks it.
    host->set_command_sink([](const std::string &, std::string, std::optional<std::string>,
                              webview::BridgeReply reply) { reply(false, "closing"); });
    for (auto &[command, replies] : waiting_)
      for (auto &reply : replies) reply(false, "closing");
  }
}

// The order of the steps counts: the environment is set before GTK starts, the host exists before
// the application that sends events to it, and the command sink is in place before the window
// loads a page that sends commands at once.
std::optional<std::string> PageRig::open() {
  if (auto why = use_desktop_rig(Rig::display)) return why;
  // The web view keeps local storage under these: each test starts as a first start.
  ::setenv("XDG_DATA_HOME", (data.path() / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (data.path() / "cache").c_str(), 1);
  std::string why;
  if (!webview::init_gtk(&why)) return why;
  webview::HostConfig config;
  AppContext context = build_app_context();
  config.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
  config.framework_commands = context.window_permissions;
  config.latest_state_events = context.latest_state_events;
  config.console_to_stdout = true;
  // A path with no embedded file gives no asset. The MIME type is worked out from the path, as the
  // bytes come without one.
  config.assets = [](std::string_view path) -> std::optional<webview::Asset> {
    auto bytes = embedded_file(path);
    if (!bytes) return std::nullopt;
    return webview::Asset{std::move(*bytes), webview::mime_type_for(path)};
  };
  host = webview::Host::create(std::move(config));
  app = std::make_shared<Application>(std::make_shared<HostEvents>(host));
  if (auto ready = setup_state(*app, data.path()); !ready) return ready.error().chain();
  SessionDevices devices;
  devices.meeting_audio = meeting_audio_dir(data.path());
  dispatcher_ = std::make_shared<Dispatcher>(app, application_services(nullptr, std::move(devices)));
  // Made even while `real` is empty: a test may add commands to that set after `open`, and
  // `answer` looks in it again for each command.
  real_sink_ = command_sink_for(dispatcher_);
  start_up_events = std::make_shared<HeldEvents>(app->handle(), context.main_window.label);
  host->set_command_sink(releasing_at_first_status(
      start_up_events, [this](const std::string &, std::string command, std::optional<std::string> args,
                              webview::BridgeReply reply) {
        answer(std::move(command), std::move(args), std::move(reply));
      }));
  if (before_page) before_page();
  // The rig's server keeps the pointer where the last test left it: out in the corner,
  // it cannot give the new window the focus before a test gives it.
  run("xdotool mousemove 1439 899");
  if (!host->create_window(context.main_window, &why)) return why;
  // Either view will do. `main` is tested for null because the script can run before the document
  // is parsed; if `setup` is the one missing, the script throws, which `wait_js` takes as not yet
  // true.
  if (!wait_js("!!document.getElementById('main') && (!document.getElementById('main').hidden || "
               "!document.getElementById('setup').hidden)"))
    return "the page showed no view";
  return std::nullopt;
}

// The first match wins: `real`, then `holding`, then `answers`, then the built-in replies. With
// `answers["get_status"]` set to a failure, for instance, the page gets that failure and `status`
// isn't read.
void PageRig::answer(std::string command, std::optional<std::string> args, webview::BridgeReply reply) {
  // No arguments become a JSON null, and text that doesn't parse becomes a discarded value instead
  // of an exception.
  json parsed = args ? json::parse(*args, nullptr, false) : json();
  // Logged before the reply is chosen, so `count` includes commands whose reply is still held.
  sent.push_back({{"command", command}, {"args", parsed}});
  if (real.count(command)) {
    // The dispatcher gets the argument text as the page sent it, not the parsed copy.
    real_sink_("main", std::move(command), std::move(args), std::move(reply));
    return;
  }
  if (holding.count(command)) {
    waiting_[command].push_back(std::move(reply));
    return;
  }
  if (auto it = answers.find(command); it != answers.end()) {
    reply(it->second.first, it->second.second);
    return;
  }
  if (command == "get_status") {
    // Read at the time of the request, so a test can change `status` and have the page ask again,
    // by `reload` or a "status-changed" event.
    reply(true, status.dump());
  } else if (command == "get_dictation") {
    reply(true, json({{"enabled", true},
                      {"default_mode", "spoken"},
                      {"accessibility", false},
                      {"shortcut_error", nullptr},
                      {"shortcuts", {"Alt+Space", "Alt+Shift+Space"}}})
                    .dump());
  } else if (command == "translate_text") {
    reply(true, json("[" + parsed.value("to", std::string()) + "] " + parsed.value("text", std::string())).dump());
  } else {
    reply(true, "null");
  }
}

size_t PageRig::held(const std::string &command) const {
  // `find` rather than `[]`, which would add an empty entry and isn't allowed in a const method.
  auto it = waiting_.find(command);
  return it == waiting_.end() ? 0 : it->second.size();
}

// The index counts the replies still waiting, so it shifts as they are settled: with three held,
// settling 1 twice answers the second and then the third. An index past the end fails the test and
// answers nothing.
void PageRig::settle_reply(const std::string &command, size_t index, bool ok, const std::string &text) {
  auto &replies = waiting_[command];
  ASSERT_LT(index, replies.size()) << command;
  // Taken out of the queue before it is called, so the destructor won't answer it a second time.
  auto reply = std::move(replies[index]);
  replies.erase(replies.begin() + static_cast<long>(index));
  reply(ok, text);
}

// A running total: `reload` doesn't clear `sent`, so counts go on across page loads.
size_t PageRig::count(const std::string &command) const {
  size_t n = 0;
  for (const auto &s : sent) n += s["command"] == command;
  return n;
}

json PageRig::js(const std::string &script) {
  bool done = false, ok = false;
  std::string result;
  host->evaluate("main", script, [&](bool good, std::string text) {
    done = true;
    ok = good;
    result = std::move(text);
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < until) turn();
  EXPECT_TRUE(done && ok) << script << "\n -> " << result;
  // After a throw or a missed deadline the caller gets a JSON null, on which `get<std::string>()`
  // would throw in turn.
  if (!done || !ok) return json();
  return json::parse(result, nullptr, false);
}

// `!!(...)` turns whatever the expression gives into true or false, so an element counts as true
// and null as false. A script that throws is simply tried again until the deadline.
bool PageRig::wait_js(const std::string &expression, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    bool done = false, truth = false;
    host->evaluate("main", "!!(" + expression + ")", [&](bool ok, std::string text) {
      done = true;
      truth = ok && text == "true";
    });
    while (!done && std::chrono::steady_clock::now() < until) turn();
    if (truth) return true;
    // Lets the page work between two tries; with an idle loop this is about 20 ms.
    for (int i = 0; i < 4; ++i) turn();
  }
  return false;
}

// `done` is asked before the loop turns, so a condition that already holds returns at once.
bool PageRig::wait_until(const std::function<bool()> &done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    turn();
  }
  return true;
}

void PageRig::settle(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) turn();
}

bool PageRig::reload() {
  // The old document can still answer scripts after `location.reload()` and would pass the view
  // test. The mark lives on its window object, so its absence shows that the new document is the
  // one answering.
  js("window.beforeReload = true; location.reload()");
  return wait_js("!window.beforeReload && !!document.getElementById('main') && "
                 "(!document.getElementById('main').hidden || !document.getElementById('setup').hidden)");
}

// Goes straight to the host, past the application and `start_up_events`. A nullptr payload arrives
// as JSON null.
void PageRig::emit(const std::string &event, const json &payload) { host->emit(event, payload.dump()); }

bool PageRig::resize(int width, int height) {
  run("xdotool windowsize " + std::to_string(host->x11_window("main")) + " " + std::to_string(width) +
      " " + std::to_string(height));
  // The X server resizes the window in its own time, so the page is asked until it reports the new
  // size. The numbers match at a display scale of 1.
  return wait_js("window.innerWidth === " + std::to_string(width) +
                 " && window.innerHeight === " + std::to_string(height));
}

void PageRig::shot(const std::string &name) {
  // Two frames drawn after this point, so the window shows the state just reached.
  js("window.framesDrawn = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.framesDrawn = 2; }))");
  wait_js("window.framesDrawn === 2");
  // Frame callbacks run before their frame is painted, so the second callback doesn't prove that
  // its own frame has reached the window yet.
  settle();
  std::filesystem::create_directories(BRENVIK_ARTEFACT_DIR);
  run("import -window " + std::to_string(host->x11_window("main")) + " " + BRENVIK_ARTEFACT_DIR + "/" +
      name + ".png");
}

void PageRig::click_at(double x, double y) {
  std::string id = std::to_string(host->x11_window("main"));
  run("xdotool mousemove --window " + id + " " + std::to_string(static_cast<int>(x)) + " " +
      std::to_string(static_cast<int>(y)) + " click 1");
  settle(std::chrono::milliseconds(50));
}

void PageRig::click(const std::string &element_id) {
  // The rectangle is relative to the viewport, so the element has to be scrolled into view. A box
  // from 100 with width 41 has its middle at 120.5, which `click_at` cuts to 120. An unknown id
  // throws in the page and ends at the assertion below.
  json r = js("(() => { const b = document.getElementById('" + element_id +
              "').getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()");
  ASSERT_TRUE(r.is_array()) << element_id;
  click_at(r[0].get<double>(), r[1].get<double>());
}

void PageRig::choose(const std::string &select, const std::string &value) {
  // Setting `value` from a script fires no event, so the page would not notice the choice without
  // the one sent here.
  js("(() => { const s = document.getElementById('" + select + "'); s.value = '" + value +
     "'; s.dispatchEvent(new Event('change')); })()");
}

bool PageRig::choose_file(const std::string &path) {
  std::string id;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (id.empty() && std::chrono::steady_clock::now() < until) {
    // The dialog can't appear unless the loop turns, so this comes before the search.
    settle(std::chrono::milliseconds(100));
    id = run("xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  }
  if (id.empty()) return false;
  settle();
  // Its location field, the path, then Open; the loop turns between the steps so that
  // each lands in a dialog that has caught up.
  run("xdotool windowfocus --sync " + id + " key ctrl+l");
  settle();
  run("xdotool windowfocus --sync " + id + " type --delay 10 '" + path + "'");
  settle(std::chrono::milliseconds(600));
  // A completion list that pops up takes the first Return.
  for (int i = 0; i < 10; ++i) {
    // The dialog being gone is the sign of success. Looking before each Return means that a dialog
    // closed by the last one gets no more keys.
    if (run("xdotool search --onlyvisible --name '^Open$' 2>/dev/null").empty()) return true;
    run("xdotool windowfocus --sync " + id + " key Return");
    settle();
  }
  return false;
}

void PageRig::refocus() {
  // The line reads like "xwininfo: Window id: 0x1e7 (the root window)", so the fourth field is the
  // id.
  std::string root = run("xwininfo -root | awk '/Window id:/ { print $4 }'");
  while (!root.empty() && (root.back() == '\n' || root.back() == ' ')) root.pop_back();
  ASSERT_FALSE(root.empty());
  // The focus has to leave first: focusing a window that already has it would give the page no
  // blur or focus event.
  run("xdotool windowfocus --sync " + root);
  run("xdotool windowfocus --sync " + std::to_string(host->x11_window("main")));
}

void PageRig::key(const std::string &action, const std::string &keys) {
  // Focus and action go in one xdotool call, so the keys follow the focus directly. The action may
  // be another xdotool subcommand too: the page tests pass "mousedown" with button "1".
  run("xdotool windowfocus --sync " + std::to_string(host->x11_window("main")) + " " + action + " " + keys);
  settle(std::chrono::milliseconds(50));
}

}  // namespace brenvik::testing
