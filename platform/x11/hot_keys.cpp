/*
 * Takes key combinations for the whole desktop over a connection of its own and turns the server's
 * key events into one pressed and one released call for a hold. Opening adds that connection to
 * the GLib loop; when it becomes readable, the waiting events are drained into dispatch, which
 * compares presses with the stored grabs and a release with the held key. Registering and
 * unregistering send their requests under an error trap and then drain too, because their round
 * trips may already have moved key events into Xlib's queue, where the watch on the socket would
 * not notice them.
 */
#include "platform/x11/hot_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <glib-unix.h>
#include <glib.h>

#include <optional>
#include <vector>

namespace brenvik::x11 {

namespace {

// The X error handler is one per process: while a grab is checked, errors of our
// connection land here; every other error goes to the handler that was there before.
struct ErrorTrap {
  Display *display = nullptr;
  // Zero means no error. The first error of a batch stays, so that the reported code belongs to
  // the request that failed first.
  int error_code = 0;
  XErrorHandler previous = nullptr;
};
ErrorTrap *active_trap = nullptr;

int trap_errors(Display *display, XErrorEvent *event) {
  if (active_trap && display == active_trap->display) {
    if (!active_trap->error_code) active_trap->error_code = event->error_code;
    return 0;
  }
  if (active_trap && active_trap->previous) return active_trap->previous(display, event);
  return 0;
}

unsigned int x_modifiers(uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & modifier::alt) mask |= Mod1Mask;
  if (modifiers & modifier::shift) mask |= ShiftMask;
  if (modifiers & modifier::control) mask |= ControlMask;
  return mask;
}

// "Alt+Shift+Space", as the user reads a combination.
std::string combination_text(const HotKey &key) {
  std::string text;
  if (key.modifiers & modifier::control) text += "Ctrl+";
  if (key.modifiers & modifier::alt) text += "Alt+";
  if (key.modifiers & modifier::shift) text += "Shift+";
  std::string name = key.key;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = char(name[0] - 'a' + 'A');
  return text + name;
}

// The modifier map has eight rows of max_keypermod keycodes, and the row number is the modifier's
// bit: Num Lock found in row 4 gives 1 << 4, which is Mod2Mask. Without a map or a Num Lock key
// the answer stays Mod2Mask.
unsigned int find_num_lock_mask(Display *display) {
  unsigned int mask = Mod2Mask;
  XModifierKeymap *map = XGetModifierMapping(display);
  if (!map) return mask;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  // Unused slots of the map hold keycode 0, so a keyboard without Num Lock (num_lock is 0) must
  // not be compared with them.
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (num_lock && map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

struct HotKeys::Impl {
  struct Grab {
    HotKey key;
    KeyCode keycode;
    // Without the lock bits: variants() adds them for the server, and dispatch() strips them from
    // an event before comparing.
    unsigned int mask;
  };
  struct Held {
    KeyCode keycode;
    HotKey key;
  };

  Display *display = nullptr;
  // The connection broke (the display went away): nothing more is asked of it.
  bool lost = false;
  Window root = 0;
  unsigned int num_lock = Mod2Mask;
  // Zero when no source is attached.
  guint watch = 0;
  Handler handler;
  std::vector<Grab> grabs;
  std::optional<Held> held;

  // A passive grab matches its modifiers exactly, so each lock state needs a grab of its own.
  // Alt+Shift is 9; with Num Lock on 16 the four masks are 9, 11, 25 and 27.
  std::vector<unsigned int> variants(unsigned int mask) const {
    return {mask, mask | LockMask, mask | num_lock, mask | LockMask | num_lock};
  }

  // Returns the first error the server reported for the requests of `body`.
  template <class Body>
  int trapped(Body body) {
    ErrorTrap trap{display, 0, nullptr};
    trap.previous = XSetErrorHandler(trap_errors);
    ErrorTrap *outer = active_trap;
    active_trap = &trap;
    body();
    // Grab and ungrab requests have no reply. The round trip makes their errors arrive while the
    // trap is still in place; queued events are kept (False).
    XSync(display, False);
    active_trap = outer;
    XSetErrorHandler(trap.previous);
    return trap.error_code;
  }

  void ungrab(const Grab &g) {
    for (unsigned int m : variants(g.mask)) XUngrabKey(display, g.keycode, m, root);
  }

  void dispatch(XEvent &event) {
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const XKeyEvent &key = event.xkey;
    if (event.type == KeyPress) {
      if (held && held->keycode == key.keycode) return;  // auto-repeat of the held key
      // Drops Caps Lock and Num Lock: state 27 (Alt, Shift and both locks) becomes 9, the stored
      // mask. The Mod4 bit stays, and since x_modifiers() never sets it, a press with Mod4 down
      // matches no grab.
      const unsigned int mask = key.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
      for (const auto &g : grabs) {
        if (g.keycode != key.keycode || g.mask != mask) continue;
        held = Held{g.keycode, g.key};
        // A copy, because a handler that registers or unregisters changes `grabs`, and `g` would
        // then dangle.
        const HotKey pressed = g.key;
        handler(pressed, KeyState::pressed);
        return;
      }
      return;
    }
    if (!held || held->keycode != key.keycode) return;
    // Without detectable auto-repeat a repeat is a release and a press at the same time.
    if (XEventsQueued(display, QueuedAfterReading)) {
      XEvent next;
      // Peeking blocks on an empty queue, hence the count before it.
      XPeekEvent(display, &next);
      if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time) {
        // Swallows the press of the pair, so neither half is reported and the key still counts as
        // held.
        XNextEvent(display, &next);
        return;
      }
    }
    const HotKey released = held->key;
    held.reset();
    handler(released, KeyState::released);
  }

  void drain() {
    // Reading can itself meet a broken connection, which sets `lost` through on_lost, so the flag
    // is tested again before each event.
    while (display && !lost && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      dispatch(event);
    }
  }

  static gboolean readable(gint, GIOCondition, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    self->drain();
    if (!self->lost) return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE destroys the source; the cleared id keeps the destructor from
    // removing it a second time.
    self->watch = 0;
    return G_SOURCE_REMOVE;
  }

  // Where the process's I/O error handler returns (the window layer's, at a quit or a
  // lost display), a broken connection ends nothing: its grabs went with it.
  static void on_lost(Display *, void *data) { static_cast<Impl *>(data)->lost = true; }
};

HotKeys::HotKeys(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HotKeys>> HotKeys::open(Handler handler, const std::string &display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return fail("couldn't connect to the X display");
  // This handler and the watch below keep the bare address of the Impl. Moving the unique_ptr into
  // HotKeys leaves the object where it is.
  XSetIOErrorExitHandler(impl->display, &Impl::on_lost, impl.get());
  impl->root = DefaultRootWindow(impl->display);
  impl->handler = std::move(handler);
  impl->num_lock = find_num_lock_mask(impl->display);
  Bool supported = False;
  // The answer is not consulted: dispatch() also joins the release and press pairs of a server
  // without this feature.
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  impl->watch = g_unix_fd_add(ConnectionNumber(impl->display), G_IO_IN, &Impl::readable, impl.get());
  return std::unique_ptr<HotKeys>(new HotKeys(std::move(impl)));
}

HotKeys::~HotKeys() {
  unregister_all();
  // The watch goes before the connection is closed, so the loop never polls a closed descriptor.
  if (impl_->watch) g_source_remove(impl_->watch);
  XCloseDisplay(impl_->display);
}

Result<void> HotKeys::register_hot_key(const HotKey &key) {
  Impl &s = *impl_;
  const KeySym sym = XStringToKeysym(key.key.c_str());
  if (sym == NoSymbol) return fail("unknown key '" + key.key + "'");
  const KeyCode keycode = XKeysymToKeycode(s.display, sym);
  if (!keycode) return fail("no key of this keyboard gives '" + key.key + "'");
  Impl::Grab grab{key, keycode, x_modifiers(key.modifiers)};
  const int error = s.trapped([&] {
    for (unsigned int m : s.variants(grab.mask))
      XGrabKey(s.display, keycode, m, s.root, False, GrabModeAsync, GrabModeAsync);
  });
  if (error) {
    // Give back whichever variants did succeed.
    s.trapped([&] { s.ungrab(grab); });
    s.drain();
    const std::string combination = combination_text(key);
    if (error == BadAccess) return fail(combination + " is grabbed by another program");
    return fail("the X server refused the grab of " + combination + " (error " +
                std::to_string(error) + ")");
  }
  s.grabs.push_back(std::move(grab));
  s.drain();
  return {};
}

void HotKeys::unregister_all() {
  Impl &s = *impl_;
  if (s.lost) {
    s.grabs.clear();
    s.held.reset();
    return;
  }
  s.trapped([&] {
    for (const auto &g : s.grabs) s.ungrab(g);
  });
  // Emptied before the drain: presses still queued then match nothing, and the handler is not
  // called from here. A key held at this moment gets no released call.
  s.grabs.clear();
  s.held.reset();
  s.drain();
}

}  // namespace brenvik::x11
