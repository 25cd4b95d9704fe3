/*
 * Replaces the whole set of global shortcuts on each call, from one reading of the setting, and
 * leaves the outcome in a locked field.
 */
#include "pipeline/dictation/dictation_shortcuts.h"

#include <cstdio>

namespace brenvik {

void register_dictation_shortcuts(Dictation &dictation, ShortcutFacility &facility) {
  const bool enabled = dictation.settings.get().enabled;
  // Clearing first serves the disabled case too.
  facility.unregister_all();
  std::optional<std::string> error;
  if (enabled) {
    const Shortcut *const order[] = {&DICTATION_SHORTCUT, &TRANSLATE_SHORTCUT};
    for (const Shortcut *shortcut : order) {
      auto registered = facility.register_shortcut(*shortcut);
      if (registered) continue;
      // The message names Alt+Space whichever of the two failed.
      error = "Couldn't register the dictation shortcuts; another app may be using " +
              std::string(DICTATION_SHORTCUT_TEXT) + ". (" + registered.error().chain() + ")";
      std::fprintf(stderr, "dictation: %s\n", error->c_str());
      // If the first combination is refused, the second is not tried; if the second is refused,
      // the first stays registered.
      break;
    }
    if (!error)
      std::fprintf(stderr, "dictation: shortcuts %s and %s registered\n",
                   std::string(DICTATION_SHORTCUT_TEXT).c_str(),
                   std::string(TRANSLATE_SHORTCUT_TEXT).c_str());
  }
  // Also stored when empty, so a success or a switch-off clears an earlier message.
  dictation.shortcut_error.set(std::move(error));
}

}  // namespace brenvik
