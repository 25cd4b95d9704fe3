// The program's entry: the compiled-in context on a short-lived thread with an 8 MiB
// stack, the window layer, the main window, set-up once the loop runs, then the loop for
// the rest of the process's life. Every start-up failure ends the process with status 101.
#pragma once

#include <optional>

#include "shell/dispatch.h"

namespace brenvik {

// Runs the application; returns only through process exit.
[[noreturn]] void run_app(CommandServices services);

}  // namespace brenvik
