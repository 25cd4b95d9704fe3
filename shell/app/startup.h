// The program's entry: the compiled-in context on a short-lived thread with an 8 MiB
// stack, the window layer, the main window, set-up once the loop runs, then the loop for
// the rest of the process's life. Every start-up failure ends the process with status 101.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "pipeline/dictation/dictation.h"
#include "platform/webview/webview.h"
#include "shell/commands.h"
#include "shell/dispatch.h"

namespace brenvik {

// The window layer's command sink on the dispatcher: names, JSON arguments (or a bytes
// payload) and replies carried unchanged.
webview::CommandSink command_sink_for(std::shared_ptr<Dispatcher> dispatcher);

// Runs the application; returns only through process exit.
[[noreturn]] void run_app();

// The main loop until the main window closes, SIGTERM, SIGINT or SIGHUP comes or the
// display goes away; then the quit: the windows go at once and `let_go` gives up what a
// new start would need (the single-instance name, the shortcuts), the running recording
// stops, each meeting gets until `wait` after the quit began to write its last words,
// the save writes what is left (the words, then the audio no word covers), and the
// process ends with the loop's status. Only the tests' programs wait less than QUIT_WAIT.
[[noreturn]] void run_until_quit(webview::Host &host, Application &app,
                                 std::function<void()> let_go = {},
                                 std::chrono::steady_clock::duration wait = commands::QUIT_WAIT);

// What the program gives up at once at its quit: its single-instance name and its
// shortcuts. Main thread, after the main loop.
void let_go_at_quit(ShortcutFacility *shortcuts);

// What the dictation reaches of the application: the registered state records' workers
// and microphone claim, the dictation microphone, the windows and the X11 desktop.
Result<DictationContext> dictation_context(Application &app, std::shared_ptr<WindowOps> windows);

// The dictation behind the shortcuts, on the registered state records.
Result<std::shared_ptr<DictationControl>> start_dictation(Application &app,
                                                          std::shared_ptr<WindowOps> windows);

}  // namespace brenvik
