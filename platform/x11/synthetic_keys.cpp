/*
 * Each call opens a connection, checks for XTEST and closes the connection again on every path. A
 * paste looks up both keycodes before it sends anything, so a failure leaves no key pressed; then
 * it lifts the held modifiers and plays Ctrl+V.
 */
#include "platform/x11/synthetic_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace brenvik::x11 {

namespace {

Display *open_display(const std::string &name) {
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

bool has_xtest(Display *display) {
  int event_base, error_base, major, minor;
  return XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
}

// Sends a release for every modifier key that is down now.
void release_held_modifiers(Display *display) {
  // One bit for each of the 256 keycodes: keycode 50 is bit 2 of byte 6.
  char keys[32];
  XQueryKeymap(display, keys);
  XModifierKeymap *map = XGetModifierMapping(display);
  if (!map) return;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    // Zero marks an unused slot of the modifier map.
    if (code && (keys[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(display, code, False, 0);
  }
  XFreeModifiermap(map);
}

}  // namespace

bool display_has_xtest(const std::string &name) {
  Display *display = open_display(name);
  if (!display) return false;
  const bool ok = has_xtest(display);
  XCloseDisplay(display);
  return ok;
}

Result<void> send_paste_keystroke(const std::string &name) {
  Display *display = open_display(name);
  if (!display) return fail("no event source");
  if (!has_xtest(display)) {
    XCloseDisplay(display);
    return fail("no event source");
  }
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode v = XKeysymToKeycode(display, XK_v);
  if (!control || !v) {
    XCloseDisplay(display);
    return fail("could not create a key event");
  }
  release_held_modifiers(display);
  XTestFakeKeyEvent(display, control, True, 0);
  XTestFakeKeyEvent(display, v, True, 0);
  XTestFakeKeyEvent(display, v, False, 0);
  XTestFakeKeyEvent(display, control, False, 0);
  // Waits until the server has handled the events, so closing the connection cannot come before
  // them.
  XSync(display, False);
  XCloseDisplay(display);
  return {};
}

}  // namespace brenvik::x11
