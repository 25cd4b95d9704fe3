// System-wide hot keys on X11: a passive grab of the key with its modifiers on the root
// window, in the four variants with and without Caps Lock and Num Lock, so the keys
// work whatever those locks say.
//
// Presses and releases arrive on the GLib main loop's thread, one at a time. A held
// key's auto-repeat is not reported (detectable auto-repeat, and a repeat of the held
// key is dropped). The release is matched by the key alone, since users often let go of
// Alt before Space and the release then carries other modifiers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace brenvik::x11 {

namespace modifier {
inline constexpr uint32_t alt = 1;
inline constexpr uint32_t shift = 2;
inline constexpr uint32_t control = 4;
}  // namespace modifier

struct HotKey {
  uint32_t modifiers = 0;
  std::string key;  // an X keysym name: "space", "F9"
  bool operator==(const HotKey &) const = default;
};

enum class KeyState { pressed, released };

class HotKeys {
 public:
  using Handler = std::function<void(const HotKey &key, KeyState state)>;

  // Opens an own connection to `display` (empty: $DISPLAY) watched from the default
  // GLib main context. Main thread only, like every call below.
  static Result<std::unique_ptr<HotKeys>> open(Handler handler, const std::string &display = "");
  ~HotKeys();
  HotKeys(const HotKeys &) = delete;
  HotKeys &operator=(const HotKeys &) = delete;

  // Fails with the X server's refusal when another client holds the combination; the
  // text names the combination ("Alt+Shift+Space is grabbed by another program").
  Result<void> register_hot_key(const HotKey &key);
  void unregister_all();

  struct Impl;

 private:
  explicit HotKeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik::x11
