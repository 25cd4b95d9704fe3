// The window layer's part in the program's way out: the windows go at once, and a display
// that is gone (a logout closes it, sometimes before the session's signal comes) ends the
// main loop as a quit does instead of ending the process where it stands, so the quit's
// save still runs.
#pragma once

#include "platform/webview/webview.h"

namespace brenvik::webview {

// From now on a lost connection to the display ends `host`'s main loop as `quit(0)`
// does, and every later call on that display fails quietly. The host must live as long
// as the process. Main thread, after `init_gtk`.
void quit_on_display_loss(Host &host);

// Hides every window of the process and hands that to the display at once. On a display
// that is gone it does nothing. Main thread; needs no main loop.
void hide_every_window();

}  // namespace brenvik::webview
