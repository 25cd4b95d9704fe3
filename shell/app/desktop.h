// The desktop as the dictation sees it, over the window layer and the X11 layers: the
// window operations, typing into other applications, and the global shortcuts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "pipeline/dictation/desktop.h"
#include "pipeline/dictation/dictation.h"
#include "pipeline/dictation/dictation_shortcuts.h"
#include "platform/webview/webview.h"

namespace brenvik {

class HostWindows : public WindowOps {
 public:
  explicit HostWindows(std::shared_ptr<webview::Host> host) : host_(std::move(host)) {}
  void run_on_main(std::function<void()> task) override;
  bool has_window(std::string_view label) override { return host_->has_window(label); }
  void show(std::string_view label) override { host_->show(label); }
  void hide(std::string_view label) override { host_->hide(label); }
  Result<std::optional<MonitorArea>> current_monitor(std::string_view label) override;
  Result<void> move_to(std::string_view label, double x, double y) override;

 private:
  std::shared_ptr<webview::Host> host_;
};

// Trust is an X display with XTEST; the clipboard is GTK's CLIPBOARD selection.
class X11Desktop : public DesktopInput {
 public:
  bool is_trusted() override;
  Result<std::string> read_clipboard_text() override;
  Result<void> write_clipboard_text(const std::string &text) override;
  Result<void> paste_keystroke() override;
};

// The two shortcuts as X11 key grabs on the root window; presses and releases go to the
// running dictation control once there is one. Main thread only.
class X11Shortcuts : public ShortcutFacility {
 public:
  void unregister_all() override;
  Result<void> register_shortcut(const Shortcut &shortcut) override;
  // Where presses and releases go from now on.
  void deliver_to(std::shared_ptr<DictationControl> control);

 private:
  struct Keys;
  std::shared_ptr<Keys> keys_;
};

}  // namespace brenvik
