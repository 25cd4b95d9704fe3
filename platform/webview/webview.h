// Windows with a web view on GTK 3 and WebKitGTK 4.1, for pages served from memory.
//
// A `Host` serves app://localhost/<path> from an `AssetSource` with the
// Content-Security-Policy header on every response, keeps windows by label, carries page
// commands to a `CommandSink` and their answers and events back to the pages (a page
// function called with the answer or payload as an argument, never as script text). Pages
// may navigate only inside app://localhost and open no other window. A host's windows go
// with it; hosts may follow one another, or live side by side, in one process.
//
// Every GTK call happens on the main thread. The members marked "any thread" post their
// work to it; the others must be called on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvik::webview {

inline constexpr std::string_view ORIGIN = "app://localhost";

struct Asset {
  std::string bytes;
  std::string mime_type;
};

// The bytes served for a request path ("/index.html"); nothing for a path not served.
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// "text/html; charset=utf-8" and the like, from the path's extension.
std::string mime_type_for(std::string_view path);

struct WindowSpec {
  std::string label;
  std::string title;
  std::string path = "/index.html";  // page under app://localhost
  int width = 800, height = 600;     // logical pixels
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool resizable = true;
  bool visible = true;
  bool decorated = true;
  bool focusable = true;
  bool keep_above = false;
  bool all_workspaces = false;
  // See-through where the page paints nothing, while a compositor runs; otherwise the
  // page's root element has the class "opaque" and the page paints every pixel itself.
  bool transparent = false;
};

// The reply to a page's command: true with a JSON value text, or false with a message.
// May be called from any thread, once. A reply for a window closed meanwhile is dropped.
using BridgeReply = std::move_only_function<void(bool ok, std::string text)>;

// A command from the page of window `label`: its name and its JSON argument text, or
// nothing when the page sent raw bytes. Called on the main thread.
using CommandSink = std::function<void(const std::string &label, std::string command,
                                       std::optional<std::string> args_json, BridgeReply reply)>;

struct HostConfig {
  std::string content_security_policy;
  AssetSource assets;
  // The default window icon: `icon_size` x `icon_size` RGBA pixels, or empty.
  std::vector<uint8_t> icon_rgba;
  int icon_size = 0;
  // The framework commands ("plugin:...") a page may call; every other is refused.
  std::vector<std::string> framework_commands;
  // Page console messages to standard output (for tests and debugging).
  bool console_to_stdout = false;
  // Events whose last payload stands for every one before it (a sound level). A window
  // that is not shown gets only the last of a run of them, just before its next other
  // event or when it is shown: its page draws nothing meanwhile, and every delivery
  // wakes its web process.
  std::vector<std::string> latest_state_events;
};

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;  // logical pixels
  int scale = 1;
};

// Connects to the display; false (with the reason) when there is none. Main thread, once.
// A non-empty `program_class` names the windows' WM_CLASS (both parts), which a desktop
// entry's StartupWMClass matches, whatever name the program was started under.
bool init_gtk(std::string *why, std::string_view program_class = {});

// Runs `fn` on the main thread, after work posted earlier from the same thread. Any thread.
void run_on_main(std::move_only_function<void()> fn);

class Host {
 public:
  // Main thread; so is the letting go of its last reference, which destroys its windows.
  static std::shared_ptr<Host> create(HostConfig config);
  virtual ~Host() = default;

  // Creates the window and starts loading its page; false with the reason on failure.
  virtual bool create_window(const WindowSpec &wanted, std::string *error) = 0;
  virtual bool has_window(std::string_view label) const = 0;

  // Commands that arrive before a sink is set wait for it.
  virtual void set_command_sink(CommandSink sink) = 0;

  // Any thread. Events of one thread reach each page in the order sent (a hidden
  // window's latest-state events but the last are left out, see `HostConfig`).
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  // Shows the window, raises it above the others and gives it the focus (un-minimised).
  virtual void present(std::string_view label) = 0;

  virtual std::optional<Monitor> current_monitor(std::string_view label) = 0;
  virtual bool move(std::string_view label, int x, int y) = 0;
  // The X11 window id (for tools that inspect windows), 0 when unknown.
  virtual unsigned long x11_window(std::string_view label) const = 0;
  // Runs a script in the page of `label` and hands its result, as JSON text, to `done`
  // (tests and diagnostics; nothing from outside ever reaches it).
  virtual void evaluate(std::string_view label, std::string script,
                        std::move_only_function<void(bool ok, std::string result)> done) = 0;

  // The main loop; returns after `quit`.
  virtual int run() = 0;
  virtual void quit(int status = 0) = 0;
};

// From now on SIGTERM, SIGINT and SIGHUP end `host`'s main loop as `quit(0)` does, from the
// loop itself, instead of ending the process wherever it stands. The host must live as
// long as the process. Main thread.
void quit_on_termination_signals(Host &host);

// The page-side bridge script.
std::string_view bridge_script();

}  // namespace brenvik::webview
