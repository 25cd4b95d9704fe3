/*
 * Adapts the dictation's interfaces to the window host, the clipboard and the X11 key code,
 * translating units, key types and errors on the way. Shortcuts open their X connection at the
 * first registration, and their presses go to whichever control was delivered last.
 */
#include "shell/app/desktop.h"

#include "platform/clipboard/clipboard.h"
#include "platform/x11/hot_keys.h"
#include "platform/x11/synthetic_keys.h"

namespace brenvik {

void HostWindows::run_on_main(std::function<void()> task) {
  webview::run_on_main([task = std::move(task)]() mutable { task(); });
}

Result<std::optional<MonitorArea>> HostWindows::current_monitor(std::string_view label) {
  if (!host_->has_window(label)) return fail("no window labelled " + std::string(label));
  auto m = host_->current_monitor(label);
  // No known monitor is a success with an empty value, unlike the error for a missing window.
  if (!m) return std::optional<MonitorArea>();
  // The window layer reports logical pixels; the dictation places in physical ones.
  const int s = m->scale > 0 ? m->scale : 1;
  // At scale 2 a monitor at x 1920 with width 1280 becomes x 3840 and width 2560. A scale of zero
  // or less counts as 1.
  return std::optional<MonitorArea>(MonitorArea{m->x * s, m->y * s,
                                                static_cast<uint32_t>(m->width * s),
                                                static_cast<uint32_t>(m->height * s),
                                                static_cast<double>(s)});
}

Result<void> HostWindows::move_to(std::string_view label, double x, double y) {
  if (!host_->move(label, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))))
    return fail("could not move the " + std::string(label) + " window");
  return {};
}

bool X11Desktop::is_trusted() { return x11::display_has_xtest(); }
Result<std::string> X11Desktop::read_clipboard_text() { return clipboard::read_text(); }
Result<void> X11Desktop::write_clipboard_text(const std::string &text) {
  return clipboard::write_text(text);
}
Result<void> X11Desktop::paste_keystroke() { return x11::send_paste_keystroke(); }

// Shared with the hot-key callback through a weak pointer. The mutex guards `control` alone;
// `grabs` is used without it, on the main thread.
struct X11Shortcuts::Keys {
  std::mutex mutex;
  std::shared_ptr<DictationControl> control;
  std::unique_ptr<x11::HotKeys> grabs;
};

void X11Shortcuts::deliver_to(std::shared_ptr<DictationControl> control) {
  // Control and shortcuts may come in either order; whichever is first creates the shared state.
  if (!keys_) keys_ = std::make_shared<Keys>();
  std::lock_guard lock(keys_->mutex);
  keys_->control = std::move(control);
}

void X11Shortcuts::unregister_all() {
  if (keys_ && keys_->grabs) keys_->grabs->unregister_all();
}

Result<void> X11Shortcuts::register_shortcut(const Shortcut &shortcut) {
  if (!keys_) keys_ = std::make_shared<Keys>();
  if (!keys_->grabs) {
    // Keys owns the grabs, and they own this callback: a strong pointer here would be a cycle that
    // never frees itself.
    std::weak_ptr<Keys> weak = keys_;
    auto opened = x11::HotKeys::open([weak](const x11::HotKey &key, x11::KeyState state) {
      auto keys = weak.lock();
      if (!keys) return;
      std::shared_ptr<DictationControl> control;
      {
        // Held just long enough to copy the pointer. The shortcut handler runs unlocked, so it can
        // call deliver_to() without a deadlock, and the copy keeps the control alive meanwhile.
        std::lock_guard lock(keys->mutex);
        control = keys->control;
      }
      if (control)
        dictation_shortcut_handler(*control, Shortcut{key.modifiers, key.key},
                                   state == x11::KeyState::pressed ? ShortcutState::pressed
                                                                   : ShortcutState::released);
    });
    // `grabs` stays null after a failure, so the next registration tries to connect again.
    if (!opened) return std::unexpected(opened.error());
    keys_->grabs = std::move(*opened);
  }
  return keys_->grabs->register_hot_key(x11::HotKey{shortcut.modifiers, shortcut.key});
}

}  // namespace brenvik
