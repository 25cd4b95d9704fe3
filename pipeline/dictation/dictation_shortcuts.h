// The two system-wide dictation shortcuts and their registration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/dictation/dictation_state.h"

namespace brenvik {

// A key with its modifiers, compared as a whole.
namespace shortcut_modifier {
inline constexpr uint32_t alt = 1;
inline constexpr uint32_t shift = 2;
inline constexpr uint32_t control = 4;
}  // namespace shortcut_modifier

struct Shortcut {
  uint32_t modifiers = 0;
  std::string key;  // the key's X keysym name, "space"
  bool operator==(const Shortcut &) const = default;
};

enum class ShortcutState { pressed, released };

inline const Shortcut DICTATION_SHORTCUT{shortcut_modifier::alt, "space"};
inline const Shortcut TRANSLATE_SHORTCUT{shortcut_modifier::alt | shortcut_modifier::shift, "space"};
inline constexpr std::string_view DICTATION_SHORTCUT_TEXT = "Alt+Space";
inline constexpr std::string_view TRANSLATE_SHORTCUT_TEXT = "Alt+Shift+Space";

// The global-shortcut facility: registration happens on the main thread, and presses
// and releases of registered shortcuts come back on it, one at a time.
class ShortcutFacility {
 public:
  virtual ~ShortcutFacility() = default;
  virtual void unregister_all() = 0;
  // The failure's text when another application holds the combination.
  virtual Result<void> register_shortcut(const Shortcut &shortcut) = 0;
};

// Rebuilds the registered set from `enabled`: both shortcuts, only Alt+Space when the
// second is taken, or none. The outcome goes to `shortcut_error` and standard error.
void register_dictation_shortcuts(Dictation &dictation, ShortcutFacility &facility);

}  // namespace brenvik
