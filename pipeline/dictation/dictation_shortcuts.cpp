#include "pipeline/dictation/dictation_shortcuts.h"

#include <cstdio>

namespace brenvik {

void register_dictation_shortcuts(Dictation &dictation, ShortcutFacility &facility) {
  const bool enabled = dictation.settings.get().enabled;
  facility.unregister_all();
  std::optional<std::string> error;
  if (enabled) {
    const std::pair<const Shortcut *, std::string_view> order[] = {
        {&DICTATION_SHORTCUT, DICTATION_SHORTCUT_TEXT}, {&TRANSLATE_SHORTCUT, TRANSLATE_SHORTCUT_TEXT}};
    for (const auto &[shortcut, text] : order) {
      auto registered = facility.register_shortcut(*shortcut);
      if (registered) continue;
      // Name the one that failed: with Alt+Space working, the user needs to know that
      // Alt+Shift+Space is the one another program holds.
      error = "Couldn't register the dictation shortcuts; another app may be using " +
              std::string(text) + ". (" + registered.error().chain() + ")";
      std::fprintf(stderr, "dictation: %s\n", error->c_str());
      break;
    }
    if (!error)
      std::fprintf(stderr, "dictation: shortcuts %s and %s registered\n",
                   std::string(DICTATION_SHORTCUT_TEXT).c_str(),
                   std::string(TRANSLATE_SHORTCUT_TEXT).c_str());
  }
  dictation.shortcut_error.set(std::move(error));
}

}  // namespace brenvik
