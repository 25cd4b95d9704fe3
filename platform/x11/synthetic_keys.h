// Typing into other applications on X11 through the XTEST extension.
#pragma once

#include <string>

#include "core/error.h"

namespace brenvik::x11 {

// Whether `display` (empty: $DISPLAY) can be reached and has XTEST: the condition for
// typing into other applications.
bool display_has_xtest(const std::string &display = "");

// Ctrl+V down and up, sent to whichever window has the input focus. Modifiers still
// held (the Alt of a shortcut) are released first, or the target would see Ctrl+Alt+V.
// Safe from any thread: it uses a connection of its own.
Result<void> send_paste_keystroke(const std::string &display = "");

}  // namespace brenvik::x11
