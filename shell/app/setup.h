// Set-up: everything the commands, the shortcuts and the windows need, built once on the
// UI thread after the main window exists.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/session/meeting_audio_recovery.h"
#include "platform/webview/webview.h"
#include "shell/application.h"
#include "shell/app/held_events.h"
#include "shell/dispatch.h"

namespace brenvik {

// The per-user application-data folder: $XDG_DATA_HOME (when absolute), else
// ~/.local/share, joined with the identifier. Fails when no home folder is known.
Result<std::filesystem::path> app_data_dir();

// The folder of the meetings' audio copies in the application-data folder `data_dir`.
std::filesystem::path meeting_audio_dir(const std::filesystem::path &data_dir);

// What a start's look for meeting audio left behind tells the main window, as one event of
// its own: the page words it once its own start-up messages have had their time.
inline constexpr std::string_view MEETING_AUDIO_RECOVERY_EVENT = "meeting-audio-recovery";
// Its payload: {"written": [WAV path, ...], "kept": [{"meeting_file": path, "why": text},
// ...]}, each text valid UTF-8; nothing when the look found neither.
std::optional<std::string> meeting_audio_recovery_payload(const MeetingAudioRecovery &outcome);
// Sends that event (when there is something to tell) to `to`.
void tell_meeting_audio_recovery(const MeetingAudioRecovery &outcome, HeldEvents &to);

// Writes out, on a thread of its own, the meeting audio that a killed or crashed run left
// in `data_dir`'s meeting-audio folder beside meeting files of `meetings` (see
// `recover_meeting_audio`), and tells `to` (when given) of its outcome. For the first copy
// of the program only: a second one ends before it touches anything.
void recover_meeting_audio_in_background(const std::filesystem::path &data_dir,
                                         const std::filesystem::path &meetings,
                                         std::shared_ptr<HeldEvents> to = nullptr);

// The window-free steps, in order: folders, the "stt" worker and the first model load,
// the "translate" worker, `AppState`, the settings and `Dictation`. A worker that cannot
// start fails with "failed to spawn worker thread"; nothing here creates a folder.
Result<void> setup_state(Application &app, const std::filesystem::path &data_dir);
// The same steps for a models folder and a settings file named apart (developer tools).
Result<void> setup_state(Application &app, const std::filesystem::path &models_dir,
                         const std::filesystem::path &settings_path);

// The whole set-up on the window layer: the state, the look for meeting audio left
// behind (its outcome to `main_events`), the widget window and its position, then the
// dictation shortcuts (whose failure is kept in `shortcut_error`).
Result<void> setup_app(webview::Host &host, Application &app, const CommandServices &services,
                       std::shared_ptr<HeldEvents> main_events = nullptr);

}  // namespace brenvik
