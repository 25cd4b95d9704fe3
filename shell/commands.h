// The bodies of the sixteen commands, after their arguments have been read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatch.h"

namespace brenvik::commands {

// Status and deletion.
// Also queues the load of a model file placed by hand (or changed) since the last load.
Result<std::string> get_status(const AppHandle &app, AppState &state);
Result<void> delete_language(AppState &state, std::string_view code);

// Downloads.
Result<void> download(const CommandServices &services, const AppHandle &app, AppState &state,
                      const std::string &id);
void cancel_download(AppState &state, const std::string &id);

// Recording and files. `dictation` may be null (not registered): nothing dictates then.
Result<void> begin_recording(const CommandServices &services, const AppHandle &app,
                             AppState &state, Dictation *dictation, bool live, bool meeting,
                             std::optional<std::string> from, std::string to);
void stop_recording(AppState &state);
// At quit, first: the recording still running is stopped as the stop command stops it,
// on a thread of its own (a stop may wait on a sound server that never answers), and
// every meeting of the run gets until `deadline` to write its last words, the audio its
// session has not worked through yet included. Returns once each has (its finish job ran,
// or its session ended with none coming and its pieces had their turn at the file), or
// at `deadline`. Posts nothing to the main
// loop. A start that holds the recording slot longer than QUIT_TRANSLATE_GRACE (a
// microphone that does not open) is not waited for: its meeting has heard nothing yet.
inline constexpr auto QUIT_WAIT = std::chrono::seconds(20);
void finish_meetings_at_quit(const std::shared_ptr<AppState> &state,
                             std::chrono::steady_clock::time_point deadline);
// At quit, then: every meeting of the run that is not finished (stopped ones and the one
// recording) writes what its file lacks, the queued entries with their translations as
// far as the "translate" worker gets within QUIT_TRANSLATE_GRACE (and before
// `quit_deadline`), the rest without. Never waits longer than QUIT_DEADLINE in all, nor
// past `quit_deadline` but for a moment to take a file's lock; runs no recorder's stop.
inline constexpr auto QUIT_TRANSLATE_GRACE = std::chrono::seconds(3);
inline constexpr auto QUIT_DEADLINE = std::chrono::seconds(5);
void save_meetings_at_quit(AppState &state, std::chrono::steady_clock::time_point quit_deadline =
                                                std::chrono::steady_clock::time_point::max());
Result<void> transcribe_file(const CommandServices &services, const AppHandle &app,
                             AppState &state, std::string path, std::optional<std::string> from,
                             std::string to);

// Translation and speech.
Result<std::string> translate_text(AppState &state, std::string text, std::string from,
                                   std::string to);

// Dictation settings.
std::string get_dictation(const CommandServices &services, Dictation &dictation);
Result<void> set_dictation(const CommandServices &services, const AppHandle &app,
                           Dictation &dictation, bool enabled, DictationMode default_mode);
void set_dictation_mode(Dictation &dictation, DictationMode mode);
Result<void> set_target_language(Dictation &dictation, const std::string &code);

// Requests to the desktop.
Result<void> reveal_file(const std::string &path);
// The answer to the dictation dialog's "Open Accessibility settings": the desktop has no
// such page (typing into other applications needs an X11 session with XTEST, which no
// setting grants), so the page is told what to do instead.
inline constexpr std::string_view ACCESSIBILITY_EXPLANATION =
    "To type into other apps, Brenvik Translator needs an X11 session with the XTEST "
    "extension. Until then, dictated text is copied to the clipboard.";

// The display strings of the two dictation shortcuts, in this order.
inline constexpr std::string_view SHORTCUT_DEFAULT_MODE = "Alt+Space";
inline constexpr std::string_view SHORTCUT_TRANSLATED = "Alt+Shift+Space";

}  // namespace brenvik::commands
