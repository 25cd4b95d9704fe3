// Real WebKitGTK windows on the rig's X display: pages served over app://, the command
// bridge, events from other threads, the content security policy and navigation.
#include "platform/webview/webview.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::webview {
namespace {

using nlohmann::json;
constexpr const char *kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const char *kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title>
<script type="module" src="/test.js"></script></head><body>page</body></html>)";

// The payload an event carries from a worker thread: every character that could break a
// script if it were spliced into source.
const std::string kTrickyPayload =
    json({{"text", "quote \" apostrophe ' backslash \\ </script><script>alert(1)</script> \u2028 "
                   "emoji \U0001F600 arabic \u0645\u0631\u062D\u0628\u0627"},
          {"n", 1.5}})
        .dump(-1, ' ', false);

// Answers of the "text" command, by kind: text outside the Basic Multilingual Plane,
// right-to-left text, characters that would break a script if spliced into its source,
// and a megabyte of all of them.
const std::map<std::string, std::string> &answer_texts() {
  static const std::map<std::string, std::string> texts = [] {
    std::map<std::string, std::string> t{
        {"arabic",
         "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645\u060C "
         "\u0643\u064A\u0641 \u062D\u0627\u0644\u0643\u061F"},
        {"astral", "\U0001D11E clef, \U0001F600 face, \U0002070E ideograph"},
        {"tricky", std::string("quote \" apostrophe ' backslash \\ </script> \u2028 \u2029 nul ") +
                       '\0' + " end"},
    };
    std::string big;
    while (big.size() < (1u << 20))
      big += t["arabic"] + " " + t["astral"] + " " + t["tricky"] + " ";
    t["megabyte"] = big;
    return t;
  }();
  return texts;
}

class WebviewDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::use_desktop_rig(testing::Rig::display)) GTEST_SKIP() << *why;
    std::string why;
    ASSERT_TRUE(init_gtk(&why)) << why;
  }
  // A thread's copy of the host must be gone before the last one, which closes the host's
  // windows, is let go here on the main thread.
  void TearDown() override {
    for (auto &t : threads_) t.join();
  }

  // Serves `script` as /test.js beside the page.
  static HostConfig serving(const std::string &script,
                            std::map<std::string, std::string> extra = {},
                            std::vector<std::string> latest_state_events = {}) {
    HostConfig config;
    config.latest_state_events = std::move(latest_state_events);
    config.content_security_policy = kPolicy;
    config.framework_commands = {"plugin:dialog|open", "plugin:clipboard-manager|write_text"};
    config.console_to_stdout = true;
    extra["/index.html"] = kPage;
    extra["/test.js"] = script;
    config.assets = [extra](std::string_view path) -> std::optional<Asset> {
      auto it = extra.find(std::string(path));
      if (it == extra.end()) return std::nullopt;
      return Asset{it->second, mime_type_for(path)};
    };
    return config;
  }

  // Opens the "main" window of a host serving `script`; `report` commands end up in reports_.
  void open(const std::string &script, std::map<std::string, std::string> extra = {},
            std::vector<std::string> latest_state_events = {}) {
    host_ = Host::create(serving(script, std::move(extra), std::move(latest_state_events)));
    host_->set_command_sink([this](const std::string &label, std::string command,
                                   std::optional<std::string> args, BridgeReply reply) {
      if (command == "report") {
        reports_.push_back(json::parse(args.value_or("null")));
        reporters_.push_back(label);
        reply(true, "null");
        if (reports_.size() >= wanted_) host_->quit();
      } else if (command == "echo") {
        reply(true, json({{"label", label}, {"args", json::parse(args.value_or("null"))}}).dump());
      } else if (command == "emit_from_thread") {
        threads_.emplace_back([host = host_] { host->emit("tricky", kTrickyPayload); });
        reply(true, "null");
      } else if (command == "hold") {
        held_.push_back(std::move(reply));
      } else if (command == "text") {
        const std::string kind = json::parse(args.value_or("{}")).value("kind", "");
        if (kind == "error")
          reply(false, answer_texts().at("arabic"));
        else
          reply(true, json(answer_texts().at(kind)).dump());
      } else {
        reply(false, "Command " + command + " not found");
      }
    });
    WindowSpec wanted;
    wanted.label = "main";
    wanted.title = "Test";
    wanted.width = 400;
    wanted.height = 300;
    std::string error;
    ASSERT_TRUE(host_->create_window(wanted, &error)) << error;
  }

  // Runs the loop until `count` reports have come in, or 30 s have passed; `through` is
  // the host whose loop it is, when not host_.
  void run_until(size_t count, Host *through = nullptr) {
    wanted_ = count;
    run_loop(through ? through : host_.get());
  }

  // Runs the loop until something quits it, or 30 s have passed.
  static void run_loop(Host *host) {
    struct Deadline {
      Host *host;
      bool passed = false;
    } deadline{host};
    guint timer = g_timeout_add_seconds(
        30,
        [](gpointer d) {
          auto *deadline = static_cast<Deadline *>(d);
          deadline->passed = true;
          deadline->host->quit();
          return G_SOURCE_REMOVE;
        },
        &deadline);
    host->run();
    // A passed deadline's timer has gone already.
    if (!deadline.passed) g_source_remove(timer);
  }

  std::shared_ptr<Host> host_;
  std::vector<json> reports_;
  std::vector<std::string> reporters_;  // the window of each report
  size_t wanted_ = 1;
  std::vector<BridgeReply> held_;  // the replies of "hold", in the order asked
  std::vector<std::thread> threads_;
};

TEST_F(WebviewDesktop, CommandRepliesAndEventsFromAnotherThreadReachThePage) {
  open(R"(
    const { invoke, listen } = window.brenvik;
    const report = (value) => invoke("report", value);
    listen("tricky", (e) => report({ event: e.event, payload: e.payload }));
    const echoed = await invoke("echo", { text: "h\u00e9llo \"x\"", n: [1, 2] });
    let failed = null;
    try { await invoke("missing", {}); } catch (e) { failed = e; }
    let refused = null;
    try { await invoke("plugin:clipboard-manager|read_text", {}); } catch (e) { refused = e; }
    const bytes = await invoke("echo", new Uint8Array([1, 2]));
    let deep = "x";
    for (let i = 0; i < 1000; i++) deep = [deep];
    let tooDeep = null;
    try { await invoke("echo", { deep }); } catch (e) { tooDeep = e; }
    await report({ echoed, failed, refused, bytes, tooDeep });
    await invoke("emit_from_thread", {});
  )");
  run_until(2);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0]["echoed"], json({{"label", "main"}, {"args", {{"text", "h\u00e9llo \"x\""}, {"n", {1, 2}}}}}));
  EXPECT_EQ(reports_[0]["failed"], "Command missing not found");
  EXPECT_EQ(reports_[0]["refused"], "plugin:clipboard-manager|read_text not allowed");
  // A bytes payload reaches the sink without JSON arguments.
  EXPECT_EQ(reports_[0]["bytes"], json({{"label", "main"}, {"args", nullptr}}));
  EXPECT_EQ(reports_[0]["tooDeep"], "the command's arguments nest too deep");
  EXPECT_EQ(reports_[1]["event"], "tricky");
  EXPECT_EQ(reports_[1]["payload"], json::parse(kTrickyPayload));
}

TEST_F(WebviewDesktop, PagesCarryThePolicyAndScriptsFromElsewhereAreBlocked) {
  open(R"(
    const { invoke } = window.brenvik;
    window.inlineRan = false;
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.inlineRan = true;";
    document.head.appendChild(s);
    let outside = "loaded";
    try { await fetch("http://127.0.0.1:9/x.js"); } catch (e) { outside = "blocked"; }
    const own = await fetch("/index.html");
    const missing = await fetch("/assets/none.js");
    const img = new Image();
    const dataImage = await new Promise((resolve) => {
      img.onload = () => resolve("shown"); img.onerror = () => resolve("blocked");
      img.src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
    });
    let evalRan = "blocked";
    try { eval("1"); evalRan = "ran"; } catch (e) {}
    // Violation reports are queued as tasks of their own: wait for the first one.
    for (let i = 0; i < 2000 && violations.length === 0; i++)
      await new Promise((r) => setTimeout(r, 10));
    await invoke("report", {
      inline: window.inlineRan, outside, evalRan, dataImage,
      own: own.status, type: own.headers.get("content-type"),
      policy: own.headers.get("content-security-policy"),
      missing: missing.status, violations: violations.length > 0,
    });
  )");
  run_until(1);
  ASSERT_EQ(reports_.size(), 1u);
  const json &r = reports_[0];
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(r["outside"], "blocked");
  EXPECT_EQ(r["evalRan"], "blocked");
  EXPECT_EQ(r["dataImage"], "shown");
  EXPECT_EQ(r["own"], 200);
  EXPECT_EQ(r["type"], "text/html; charset=utf-8");
  EXPECT_EQ(r["policy"], kPolicy);
  EXPECT_EQ(r["missing"], 404);
  EXPECT_EQ(r["violations"], true);
}

TEST_F(WebviewDesktop, NavigationStaysInsideTheApplication) {
  open(R"(
    const { invoke } = window.brenvik;
    if (sessionStorage.getItem("tried")) {
      await invoke("report", { reloaded: location.href });
    } else {
      sessionStorage.setItem("tried", "1");
      const opened = window.open("https://example.org/", "_blank");
      location.href = "https://example.org/";
      await new Promise((r) => setTimeout(r, 700));
      await invoke("report", { stayed: location.href, opened: opened === null });
      location.href = "/index.html?again";
    }
  )");
  run_until(2);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0]["stayed"], "app://localhost/index.html");
  EXPECT_EQ(reports_[0]["opened"], true);
  EXPECT_EQ(reports_[1]["reloaded"], "app://localhost/index.html?again");
}

TEST_F(WebviewDesktop, WindowsHaveTheirSizesAndAttributes) {
  open("await window.brenvik.invoke('report', {});");
  WindowSpec widget;
  widget.label = "widget";
  widget.title = "Dictation";
  widget.path = "/index.html";
  widget.width = 440;
  widget.height = 84;
  widget.resizable = false;
  widget.visible = false;
  widget.decorated = false;
  widget.focusable = false;
  widget.keep_above = true;
  widget.all_workspaces = true;
  widget.transparent = true;
  std::string error;
  ASSERT_TRUE(host_->create_window(widget, &error)) << error;
  EXPECT_FALSE(host_->create_window(widget, &error));
  EXPECT_EQ(error, "a window labelled 'widget' already exists");
  run_until(2);  // the main page reports once; the widget page too
  auto monitor = host_->current_monitor("widget");
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->width, 1440);
  EXPECT_EQ(monitor->height, 900);
  EXPECT_TRUE(host_->move("widget", 500, 706));
  EXPECT_FALSE(host_->move("nothing", 0, 0));
  EXPECT_NE(host_->x11_window("main"), 0u);
  EXPECT_NE(host_->x11_window("widget"), 0u);
}

// A hidden window gets only the last of a run of latest-state events, just before its
// next other event or when it is shown; a shown window gets every one, and other events
// reach both in the order sent.
TEST_F(WebviewDesktop, AHiddenWindowGetsOnlyTheLastLevelBeforeItsNextEventOrItsShowing) {
  open(R"(
    const { invoke, listen } = window.brenvik;
    const seen = [];
    await listen("level", (e) => seen.push(e.payload));
    await listen("other", (e) => { seen.push(e.payload); invoke("report", seen.splice(0)); });
    await listen("show-check", () => invoke("report", seen.splice(0)));
    await invoke("report", "listening");
  )",
       {}, {"level"});
  WindowSpec hidden;
  hidden.label = "hidden";
  hidden.title = "Hidden";
  hidden.visible = false;
  std::string error;
  ASSERT_TRUE(host_->create_window(hidden, &error)) << error;
  run_until(2);  // both pages listen

  // From another thread, as the session sends them.
  std::thread([host = host_] {
    for (int n = 1; n <= 3; ++n) host->emit("level", std::to_string(n));
    host->emit_to("hidden", "level", "4");
    host->emit("other", "\"x\"");
    host->emit("level", "5");
    host->emit("level", "6");
  }).join();
  run_until(4);
  ASSERT_EQ(reports_.size(), 4u);
  std::map<std::string, json> got;
  for (size_t i = 2; i < 4; ++i) got[reporters_[i]] = reports_[i];
  EXPECT_EQ(got["main"], json({1, 2, 3, "x"}));
  EXPECT_EQ(got["hidden"], json({4, "x"}));

  // Shown, the hidden page has the last level before anything sent after the showing.
  host_->show("hidden");
  host_->emit_to("hidden", "show-check", "null");
  run_until(5);
  ASSERT_EQ(reports_.size(), 5u);
  EXPECT_EQ(reporters_[4], "hidden");
  EXPECT_EQ(reports_[4], json({6}));
}

// A hidden window's held level is its page's once the window is shown or presented, with
// no other event after it to carry it along: a widget shown during a recording shows the
// level at once, not at the next one.
TEST_F(WebviewDesktop, AHiddenWindowShownOrPresentedGetsItsHeldLevelWithNoEventAfterIt) {
  open(R"(
    const { invoke, listen } = window.brenvik;
    await listen("level", (e) => invoke("report", e.payload));
    await invoke("report", "listening");
  )",
       {}, {"level"});
  for (const char *label : {"shown", "presented"}) {
    WindowSpec hidden;
    hidden.label = label;
    hidden.title = label;
    hidden.visible = false;
    std::string error;
    ASSERT_TRUE(host_->create_window(hidden, &error)) << error;
  }
  run_until(3);  // the three pages listen
  ASSERT_EQ(reports_.size(), 3u);

  std::thread([host = host_] {
    for (int n = 1; n <= 3; ++n) host->emit("level", std::to_string(n));
  }).join();
  run_until(6);  // the main window's three levels; the hidden ones keep theirs
  ASSERT_EQ(reports_.size(), 6u);
  EXPECT_EQ(std::vector<json>(reports_.begin() + 3, reports_.end()), (std::vector<json>{1, 2, 3}));
  EXPECT_EQ(std::vector<std::string>(reporters_.begin() + 3, reporters_.end()),
            (std::vector<std::string>(3, "main")));

  struct Step {
    const char *label;
    void (Host::*reveal)(std::string_view);
  };
  for (const Step step : {Step{"shown", &Host::show}, Step{"presented", &Host::present}}) {
    SCOPED_TRACE(step.label);
    const size_t before = reports_.size();
    (host_.get()->*step.reveal)(step.label);
    run_until(before + 1);
    ASSERT_EQ(reports_.size(), before + 1) << "no level reached the page";
    EXPECT_EQ(reporters_.back(), step.label);
    EXPECT_EQ(reports_.back(), 3);
  }
}

// GTK's criticals while this lives, kept (their default handler only prints them).
class GtkCriticals {
 public:
  GtkCriticals()
      : id_(g_log_set_handler(
            "Gtk", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            &GtkCriticals::keep, this)) {}
  ~GtkCriticals() { g_log_remove_handler("Gtk", id_); }
  std::vector<std::string> messages;

 private:
  static void keep(const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
    static_cast<GtkCriticals *>(self)->messages.emplace_back(message ? message : "");
  }
  guint id_;
};

// The shown file chooser, if any.
GtkWidget *shown_file_chooser() {
  GList *toplevels = gtk_window_list_toplevels();
  GtkWidget *found = nullptr;
  for (GList *l = toplevels; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(toplevels);
  return found;
}

// The keys a user presses in the chooser: Ctrl+L, whose releases reach the location entry
// it opens before that entry is realized, then a path typed into the entry. None of the
// keys' events reaches a widget that cannot take it; cancelled, the chooser answers null.
TEST_F(WebviewDesktop, KeysTypedIntoTheFileChooserLeaveNoCritical) {
  testing::TempDir dir;
  const std::string wav = (dir / "take.wav").string();
  testing::write_file(wav, "");
  GtkCriticals criticals;
  open(R"(
    const { invoke, openFile } = window.brenvik;
    const chosen = await openFile({
      title: "Open a recording", filters: [{ name: "WAV", extensions: ["wav"] }] });
    await invoke("report", { chosen });
  )");
  // In steps, each once the last has shown: Ctrl+L once the chooser is shown, the path
  // once the entry is there, the cancel once the path is in it. The rig's display has no
  // window manager to give a new window the focus.
  struct Driver {
    std::string wav;
    int step = 0;
  } driver{wav};
  const guint presser = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto &d = *static_cast<Driver *>(data);
        if (d.step > 2) return G_SOURCE_CONTINUE;  // waiting for its answer
        GtkWidget *chooser = shown_file_chooser();
        GdkWindow *window = chooser ? gtk_widget_get_window(chooser) : nullptr;
        if (!window || !gdk_window_is_viewable(window)) return G_SOURCE_CONTINUE;
        GtkWidget *focus = gtk_window_get_focus(GTK_WINDOW(chooser));
        const bool entry = GTK_IS_ENTRY(focus) && gtk_widget_get_realized(focus);
        std::string keys;
        if (d.step == 0) {
          keys = "xdotool key ctrl+l";
        } else if (d.step == 1) {
          if (!entry) return G_SOURCE_CONTINUE;
          keys = "xdotool type --delay 20 '" + d.wav + "'";
        } else {
          if (!entry || gtk_entry_get_text(GTK_ENTRY(focus)) != d.wav) return G_SOURCE_CONTINUE;
          // Closed as its Cancel button would.
          gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
          d.step = 3;
          return G_SOURCE_CONTINUE;
        }
        ++d.step;
        gdk_window_focus(window, GDK_CURRENT_TIME);
        gdk_display_sync(gdk_window_get_display(window));
        // Sent from another process while this loop runs on, as a user's keys come.
        EXPECT_EQ(std::system(("(" + keys + ") &").c_str()), 0) << keys;
        return G_SOURCE_CONTINUE;
      },
      &driver);
  run_until(1);
  g_source_remove(presser);
  // What the last keys left behind runs before the check.
  host_->evaluate("main", "1", [this](bool, std::string) { host_->quit(); });
  host_->run();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]["chosen"], nullptr);
  EXPECT_EQ(criticals.messages, std::vector<std::string>{});
}

// Without a compositor, as on the rig's display, a transparent window cannot show through:
// its page is told so on its root element and paints every pixel.
TEST_F(WebviewDesktop, ATransparentWindowWithoutACompositorIsMarkedOpaque) {
  if (gdk_screen_is_composited(gdk_screen_get_default()))
    GTEST_SKIP() << "this display has a compositor";
  open(R"(
    if (document.readyState !== "complete") await new Promise((r) => addEventListener("load", r));
    await window.brenvik.invoke("report", {
      label: location.search, opaque: document.documentElement.classList.contains("opaque") });
  )");
  WindowSpec widget;
  widget.label = "widget";
  widget.path = "/index.html?widget";
  widget.width = 440;
  widget.height = 84;
  widget.decorated = false;
  widget.transparent = true;
  std::string error;
  ASSERT_TRUE(host_->create_window(widget, &error)) << error;
  run_until(2);
  ASSERT_EQ(reports_.size(), 2u);
  std::map<std::string, bool> opaque;
  for (const auto &r : reports_) opaque[r["label"].get<std::string>()] = r["opaque"].get<bool>();
  // Only the transparent window's page is marked.
  EXPECT_EQ(opaque, (std::map<std::string, bool>{{"", false}, {"?widget", true}}));
}

// Answers in any valid UTF-8 reach the page as sent: right-to-left text, text outside the
// Basic Multilingual Plane, characters that would end a string or a script in source
// text, a megabyte of them all, and an error in Arabic.
TEST_F(WebviewDesktop, AnswersReachThePageUnchangedWhateverTheirText) {
  open(R"(
    const { invoke } = window.brenvik;
    const got = {};
    for (const kind of ["arabic", "astral", "tricky", "megabyte", "error"]) {
      try { got[kind] = { value: await invoke("text", { kind }) }; } catch (error) { got[kind] = { error }; }
    }
    await invoke("report", got);
  )");
  run_until(1);
  ASSERT_EQ(reports_.size(), 1u);
  const auto &texts = answer_texts();
  ASSERT_GE(texts.at("megabyte").size(), 1u << 20);
  for (const char *kind : {"arabic", "astral", "tricky", "megabyte"}) {
    SCOPED_TRACE(kind);
    // Compared by value, not printed: one of them is a megabyte.
    EXPECT_TRUE(reports_[0][kind] == json({{"value", texts.at(kind)}}));
  }
  EXPECT_EQ(reports_[0]["error"], json({{"error", texts.at("arabic")}}));
}

// A message the host cannot answer as a call (no call id, no command, no JSON, nesting too
// deep) is refused there and then with its reason, and reaches no command. A numbered one
// gets WebKit's empty reply: its answer comes through the page's bridge instead.
TEST_F(WebviewDesktop, AMessageWithNoCallToAnswerIsRefusedAtOnceWithItsReason) {
  open(R"(
    const post = (message) => window.webkit.messageHandlers.brenvik.postMessage(message).then(
        (value) => ({ replied: value === undefined ? "nothing" : value }), (e) => ({ refused: e.message }));
    let deep = "x";
    for (let i = 0; i < 1000; i++) deep = [deep];
    const got = {
      number: await post(42),
      text: await post("echo"),
      noId: await post(JSON.stringify({ cmd: "echo", args: {} })),
      noCommand: await post(JSON.stringify({ id: "t:1", args: {} })),
      tooDeep: await post(JSON.stringify({ id: "t:2", cmd: "echo", args: { deep } })),
      numbered: await post(JSON.stringify({ id: "t:3", cmd: "echo", args: {} })),
    };
    await window.brenvik.invoke("report", got);
  )");
  std::vector<std::string> commands;
  auto sink = [this, &commands](const std::string &label, std::string command,
                                std::optional<std::string> args, BridgeReply reply) {
    commands.push_back(command);
    if (command == "report") {
      reports_.push_back(json::parse(args.value_or("null")));
      reply(true, "null");
      host_->quit();
    } else {
      reply(true, json(label).dump());
    }
  };
  host_->set_command_sink(sink);
  run_until(1);
  ASSERT_EQ(reports_.size(), 1u);
  const std::string shape = "the bridge takes {\"cmd\": name, \"args\": {...}}";
  EXPECT_EQ(reports_[0], json({{"number", {{"refused", "the bridge takes a JSON text"}}},
                               {"text", {{"refused", shape}}},
                               {"noId", {{"refused", shape}}},
                               {"noCommand", {{"refused", shape}}},
                               {"tooDeep", {{"refused", "the command's arguments nest too deep"}}},
                               {"numbered", {{"replied", "nothing"}}}}));
  EXPECT_EQ(commands, (std::vector<std::string>{"echo", "report"}));
}

// An answer meant for the page as it was before a reload settles no call of the page that
// came after it, though the two loads number their calls alike.
TEST_F(WebviewDesktop, AnAnswerForAnEarlierLoadOfThePageSettlesNoCallOfTheLaterOne) {
  open(R"(
    const { invoke } = window.brenvik;
    if (!sessionStorage.getItem("loaded")) {
      sessionStorage.setItem("loaded", "1");
      invoke("hold", {});
      await invoke("report", { load: 1 });
      location.reload();
    } else {
      const got = invoke("hold", {}).then((value) => ({ value }), (error) => ({ error }));
      await invoke("report", { load: 2 });
      await invoke("report", { got: await got });
    }
  )");
  run_until(2);
  ASSERT_EQ(reports_.size(), 2u);
  ASSERT_EQ(held_.size(), 2u);
  // In this order: the earlier load's answer reaches the page first.
  held_[0](true, "\"for the first load\"");
  held_[1](true, "\"for the second load\"");
  run_until(3);
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[2], json({{"got", {{"value", "for the second load"}}}}));
}

// GLib's criticals and warnings of every domain while this lives, kept.
class LoggedTroubles {
 public:
  LoggedTroubles() : previous_(g_log_set_default_handler(&LoggedTroubles::keep, this)) {}
  ~LoggedTroubles() { g_log_set_default_handler(previous_, nullptr); }
  std::vector<std::string> messages;

 private:
  static void keep(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      static_cast<LoggedTroubles *>(self)->messages.push_back(std::string(domain ? domain : "") +
                                                              ": " + (message ? message : ""));
  }
  GLogFunc previous_;
};

GtkWindow *toplevel_titled(const char *title) {
  GList *toplevels = gtk_window_list_toplevels();
  GtkWindow *found = nullptr;
  for (GList *l = toplevels; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
      found = GTK_WINDOW(l->data);
  g_list_free(toplevels);
  return found;
}

// The main window closed while a call of its page waits: the answer, given later from
// another thread, goes nowhere, with no crash and nothing logged.
TEST_F(WebviewDesktop, AnAnswerForAClosedMainWindowIsDroppedQuietly) {
  open(R"(
    const { invoke } = window.brenvik;
    invoke("hold", {});
    await invoke("report", "holding");
  )");
  run_until(1);
  ASSERT_EQ(held_.size(), 1u);
  LoggedTroubles troubles;
  GtkWindow *main = toplevel_titled("Test");
  ASSERT_NE(main, nullptr);
  gtk_window_close(main);
  run_loop(host_.get());  // until the closed main window ends the loop
  ASSERT_FALSE(host_->has_window("main"));
  threads_.emplace_back([this] {
    held_[0](true, "\"too late\"");
    // After the answer's own work, posted from this same thread.
    run_on_main([this] { host_->quit(); });
  });
  threads_.back().join();
  threads_.clear();
  run_loop(host_.get());
  EXPECT_EQ(troubles.messages, std::vector<std::string>{});
}

// Each window is served by its own host, whether the hosts live side by side or one after
// another; a host's windows go with it, and the pages of the hosts left go on working.
TEST_F(WebviewDesktop, HostsSideBySideOrOneAfterAnotherServeTheirOwnPages) {
  open("await window.brenvik.invoke('report', { who: 'first' });");
  run_until(1);
  std::vector<std::shared_ptr<Host>> more;
  auto add_host = [&](const std::string &who) {
    auto host =
        Host::create(serving("await window.brenvik.invoke('report', { who: '" + who + "' });"));
    Host *loop = host.get();
    host->set_command_sink([this, who, loop](const std::string &, std::string command,
                                             std::optional<std::string> args, BridgeReply reply) {
      reports_.push_back(json::parse(args.value_or("null")));
      reporters_.push_back(who + " host");
      reply(true, "null");
      if (reports_.size() >= wanted_) loop->quit();
    });
    WindowSpec wanted;
    wanted.label = "main";
    wanted.title = who;
    std::string error;
    EXPECT_TRUE(host->create_window(wanted, &error)) << error;
    more.push_back(host);
    return loop;
  };
  Host *second = add_host("second");
  run_until(2, second);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1], json({{"who", "second"}}));
  EXPECT_EQ(reporters_[1], "second host");

  // The first host goes, and its window with it; the second's page loads again.
  host_.reset();
  EXPECT_EQ(toplevel_titled("Test"), nullptr);
  second->evaluate("main", "location.reload()", [](bool, std::string) {});
  run_until(3, second);
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_EQ(reports_[2], json({{"who", "second"}}));

  Host *third = add_host("third");
  run_until(4, third);
  ASSERT_EQ(reports_.size(), 4u);
  EXPECT_EQ(reports_[3], json({{"who", "third"}}));
  EXPECT_EQ(reporters_[3], "third host");
}

}  // namespace
}  // namespace brenvik::webview
