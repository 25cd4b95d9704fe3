/*
 * Fills the table of functions through which commands and set-up reach the pipeline, adapting
 * argument lists and results where the two sides differ. The closures own or share what they need
 * after this function returns: the devices, the shortcut facility and, for a started session, the
 * recording itself.
 */
#include "shell/app/services.h"

#include "pipeline/models/install.h"
#include "pipeline/session/file_transcription.h"
#include "pipeline/session/recording.h"
#include "pipeline/translate/translate_worker.h"
#include "pipeline/tts/speech_output.h"
#include "platform/x11/synthetic_keys.h"
#include "shell/app/setup.h"
#include "shell/application.h"

namespace brenvik {

SessionDevices program_session_devices() {
  SessionDevices devices;
  // Without a data folder the devices keep their default for meeting audio, and the error is
  // dropped: recording does not depend on it.
  if (auto data = app_data_dir()) devices.meeting_audio = meeting_audio_dir(*data);
  return devices;
}

CommandServices application_services(std::shared_ptr<ShortcutFacility> shortcuts,
                                     SessionDevices devices) {
  CommandServices services;
  services.start_session = [devices = std::move(devices)](
                               const AppHandle &app, SpeechJobs speech, TranslateJobs translate,
                               std::string to, std::optional<std::string> from,
                               std::optional<std::filesystem::path> meeting_folder, bool live,
                               std::function<void()> on_release) -> Result<RunningRecording> {
    // `devices` stays in the closure and is handed over again for each session, while the
    // request's own values are moved in.
    auto started = start_session(app, std::move(speech), std::move(translate),
                                 SessionRequest{std::move(to), std::move(from),
                                                std::move(meeting_folder), live,
                                                std::move(on_release)},
                                 devices);
    if (!started) return std::unexpected(started.error());
    // Shared by both callbacks below, so the recording lives as long as either of them is kept.
    auto recording = std::make_shared<ActiveRecording>(std::move(*started));
    return RunningRecording{[recording] { recording->release(); },
                            [recording] { return recording->session_ended(); },
                            recording->meeting()};
  };
  services.run_file_transcription = run_file_transcription;
  services.install_download = [](AppHandle app, std::string id, CancelFlag cancel) {
    auto application = application_of(app);
    // Either may be absent, for example before setup_state() has stored the state; the install
    // then ends without doing anything.
    auto state = application ? application->app_state() : nullptr;
    if (!state) return;
    // The callback takes its own copy of the translate jobs, so it does not refer back to `state`.
    InstallTargets targets{*state->models_dir, state->speech_jobs,
                           [jobs = state->translate_jobs] { queue_pack_cache_reset(jobs); },
                           state->downloads, state->model_loads};
    install_download(DownloadRequest{std::move(app), std::move(id), std::move(cancel)}, targets);
  };
  services.speak = [](AppState &state, std::string text, std::string language) {
    return speak(state.speech_output, text, language);
  };
  services.stop_speech = [](AppState &state) { stop_speech(state.speech_output); };
  if (shortcuts)
    services.register_dictation_shortcuts = [shortcuts](const AppHandle &, Dictation &dictation) {
      register_dictation_shortcuts(dictation, *shortcuts);
    };
  // Asked anew on each call over a fresh connection, so the answer follows the display's present
  // condition.
  services.accessibility_trusted = [] { return x11::display_has_xtest(); };
  services.documents_dir = documents_dir;
  return services;
}

}  // namespace brenvik
