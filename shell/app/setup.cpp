/*
 * Brings the program from nothing to running: it finds the data folder, starts the speech and
 * translation workers, stores the shared state and the dictation, then creates and places the
 * widget and registers shortcuts. State comes first because the shortcuts need the dictation
 * stored by it. Recovery of leftover meeting audio runs beside this on its own thread and reports
 * through the held events, and its failure does not stop the start.
 */
#include "shell/app/setup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json_text.h"
#include "pipeline/models/models_folder.h"
#include "pipeline/dictation/dictation_events.h"
#include "pipeline/session/meeting_audio_recovery.h"
#include "pipeline/session/recording.h"
#include "pipeline/workers/worker.h"
#include "shell/app/app_context.h"
#include "shell/settings_file.h"

namespace brenvik {

namespace fs = std::filesystem;

Result<fs::path> app_data_dir() {
  fs::path base;
  const char *xdg = std::getenv("XDG_DATA_HOME");
  // An unset, empty or relative XDG_DATA_HOME is ignored, and the home folder decides.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char *home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    // The password database is asked only when HOME is unset or empty. With the home folder
    // /home/u the base becomes /home/u/.local/share.
    if (home_dir.empty())
      if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    if (home_dir.empty()) return fail("no home folder is known for the application data");
    base = fs::path(home_dir) / ".local" / "share";
  }
  return base / APP_IDENTIFIER;
}

fs::path meeting_audio_dir(const fs::path &data_dir) { return data_dir / "meeting-audio"; }

std::optional<std::string> meeting_audio_recovery_payload(const MeetingAudioRecovery &outcome) {
  // Nothing written and nothing kept means there is nothing to tell, so no event is sent.
  if (outcome.written.empty() && outcome.kept.empty()) return std::nullopt;
  auto written = nlohmann::ordered_json::array();
  // File names are plain bytes, and dump() throws on invalid UTF-8, so each string is made valid
  // first.
  for (const auto &wav : outcome.written) written.push_back(to_valid_utf8(wav.string()));
  auto kept = nlohmann::ordered_json::array();
  for (const auto &copy : outcome.kept)
    kept.push_back({{"meeting_file", to_valid_utf8(copy.meeting_file.string())},
                    {"why", to_valid_utf8(copy.why)}});
  nlohmann::ordered_json payload;
  // Both arrays are present even when empty, so one recovered file gives
  // {"written":["/m/a.wav"],"kept":[]}.
  payload["written"] = std::move(written);
  payload["kept"] = std::move(kept);
  return payload.dump();
}

void tell_meeting_audio_recovery(const MeetingAudioRecovery &outcome, HeldEvents &to) {
  if (auto payload = meeting_audio_recovery_payload(outcome))
    to.send(std::string(MEETING_AUDIO_RECOVERY_EVENT), std::move(*payload));
}

void recover_meeting_audio_in_background(const fs::path &data_dir, const fs::path &meetings,
                                         std::shared_ptr<HeldEvents> to) {
  // A copy may hold hours of audio: the windows do not wait for it.
  try {
    // The thread is detached and may outlive this call, so both paths and the event queue are
    // captured by value.
    std::thread([folder = meeting_audio_dir(data_dir), meetings, to = std::move(to)] {
      name_this_thread("meeting-audio");
      const auto outcome = recover_meeting_audio(folder, meetings);
      // A null `to` silences the report; the recovery itself has still run.
      if (to) tell_meeting_audio_recovery(outcome, *to);
    }).detach();
  } catch (const std::exception &e) {
    // Reached when the system cannot start a thread. Start-up goes on without the recovery.
    std::fprintf(stderr, "start-up: couldn't look for meeting audio left behind: %s\n", e.what());
  }
}

Result<void> setup_state(Application &app, const fs::path &data_dir) {
  return setup_state(app, data_dir / "models", data_dir / "settings.json");
}

Result<void> setup_state(Application &app, const fs::path &models, const fs::path &settings_path) {
  auto speech = start_speech_worker(brenvik::speech_dir(models));
  if (!speech) return fail("failed to spawn worker thread");
  auto translate = start_translate_worker(packs_dir(models));
  if (!translate) return fail("failed to spawn worker thread");
  auto state = std::make_shared<AppState>(std::move(*speech), std::move(*translate), models);
  // The speech channel is new, so the load is the first speech job of the run: every
  // readiness question waits behind it.
  state->model_loads->queue_if_new(app.handle(), state->speech_jobs, brenvik_model_path(models));
  // Handed over only after the model load is queued, so a command that finds the state through the
  // application cannot get a speech job in ahead of it.
  app.manage(std::move(state));
  app.manage(std::make_shared<Dictation>(settings_path, read_settings(settings_path)));
  return {};
}

Result<void> setup_app(webview::Host &host, Application &app, const CommandServices &services,
                       std::shared_ptr<HeldEvents> main_events) {
  // GTK has no application menu, so there is no About item to replace.
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto state = setup_state(app, *data_dir);
  // Without workers and state no command could be served, so this ends the start, unlike a missing
  // Documents folder below.
  if (!state) return state;
  // Copies are written beside meeting files only where this start puts its own meetings.
  auto documents = services.documents_dir ? services.documents_dir()
                                          : fail("the Documents folder is not available");
  if (documents)
    recover_meeting_audio_in_background(*data_dir, meetings_dir(*documents), std::move(main_events));
  else
    std::fprintf(stderr, "start-up: couldn't look for meeting audio left behind: %s\n",
                 documents.error().chain().c_str());

  std::string error;
  if (!host.create_window(widget_window_spec(), &error)) return fail(error);
  // Placing works on an existing window, hence after its creation; an application without window
  // operations skips it.
  if (app.windows()) {
    auto placed = place_widget(*app.windows());
    if (!placed) return placed;
  }

  if (services.register_dictation_shortcuts) {
    // The dictation was stored by setup_state() above, so the shortcuts have something to act on
    // from their first press.
    if (auto dictation = app.dictation()) services.register_dictation_shortcuts(app.handle(), *dictation);
  }
  return {};
}

}  // namespace brenvik
