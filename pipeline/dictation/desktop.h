// What the dictation needs of the desktop, as plain interfaces the application fills
// in over its windowing layer (and tests over a real window or a recorder).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brenvik {

// A monitor in physical pixels: its origin on the virtual screen, size and scale.
struct MonitorArea {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

// The framework's window operations. `run_on_main` may be called from any thread and
// never waits; every other call is made on the main thread only.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  // Nothing when the window is on no monitor.
  virtual Result<std::optional<MonitorArea>> current_monitor(std::string_view label) = 0;
  // Logical pixels of the virtual screen.
  virtual Result<void> move_to(std::string_view label, double x, double y) = 0;
};

// Typing into other applications. Called from the dictation's own threads, never from
// the main thread, which must stay free to serve the clipboard.
class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  // Whether synthetic key events reach other applications.
  virtual bool is_trusted() = 0;
  virtual Result<std::string> read_clipboard_text() = 0;
  virtual Result<void> write_clipboard_text(const std::string &text) = 0;
  // The paste keystroke (Ctrl+V down and up), held modifiers released first.
  virtual Result<void> paste_keystroke() = 0;
};

}  // namespace brenvik
