// A real GTK desktop under the rig's X display: a window with a text entry that holds
// the input focus, a "widget" window that must never take it, and the adapters that
// join the X11 layers to the dictation's interfaces (as the application does).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pipeline/dictation/dictation.h"
#include "platform/x11/hot_keys.h"

namespace brenvik::testing {

// Sets up GTK on the rig's display; nothing when that worked, else why not.
std::optional<std::string> use_gtk_desktop();

// Runs the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
void pump_for(std::chrono::milliseconds time);

// Runs a shell command to its end on another thread while the main loop runs (a command
// may need this process to answer, as `xclip -o` does); its standard output.
std::string run_pumping(const std::string &command);

// Runs a shell command that makes another program the clipboard's owner (xclip -i), and
// runs the main loop until the X server names a new owner. xclip takes the selection
// from a child that goes on after the command returns, which a loaded machine may run
// much later. False when the command failed or no new owner came.
bool run_taking_clipboard(const std::string &command);

// The window operations over real GTK windows, looked up by label.
class GtkWindows : public WindowOps {
 public:
  void run_on_main(std::function<void()> task) override;
  bool has_window(std::string_view label) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  Result<std::optional<MonitorArea>> current_monitor(std::string_view label) override;
  Result<void> move_to(std::string_view label, double x, double y) override;

  void add(std::string label, GtkWidget *window) { windows_[std::move(label)] = window; }
  GtkWidget *get(std::string_view label) const;

 private:
  std::map<std::string, GtkWidget *, std::less<>> windows_;
};

// The desktop over XTEST and the GTK clipboard.
class X11DesktopInput : public DesktopInput {
 public:
  bool is_trusted() override;
  Result<std::string> read_clipboard_text() override;
  Result<void> write_clipboard_text(const std::string &text) override;
  Result<void> paste_keystroke() override;
};

// The global-shortcut facility over X11 hot keys.
class X11Shortcuts : public ShortcutFacility {
 public:
  explicit X11Shortcuts(x11::HotKeys &keys) : keys_(keys) {}
  void unregister_all() override { keys_.unregister_all(); }
  Result<void> register_shortcut(const Shortcut &s) override {
    return keys_.register_hot_key(x11::HotKey{s.modifiers, s.key});
  }

 private:
  x11::HotKeys &keys_;
};

// A top-level window with one entry, holding the X input focus.
struct EntryWindow {
  GtkWidget *window = nullptr;
  GtkWidget *entry = nullptr;
  EntryWindow();
  ~EntryWindow();
  std::string text() const;
  unsigned long xid() const;
};

// A window like the dictation widget: never focused, on top, not decorated.
GtkWidget *make_widget_window();

// The window that has the X input focus now.
unsigned long focused_window();

}  // namespace brenvik::testing
