// The two long-lived state records of the application and the values they carry.
//
// `AppState` holds the main window's work (worker senders, the models folder, the running
// recording, the speech output and the downloads); `Dictation` holds dictation by global
// shortcut. Each locked field has its own mutex; the only code that holds two at once is
// the start of a recording, which takes `active_recording` before `speech_output`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/audio/recorder.h"
#include "pipeline/dictation/dictation_state.h"
#include "pipeline/dictation/microphone_claim.h"
#include "pipeline/models/downloads.h"
#include "pipeline/session/meeting_backlog.h"
#include "pipeline/speech/model_loads.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/translate/translate_worker.h"
#include "pipeline/tts/speech_output.h"
#include "shell/lockable.h"

namespace brenvik {

// A running piece of work owned by another layer, reduced to what ends it. Destroying
// the holder without calling it leaves the work running, as at quit.
using StopHandle = std::move_only_function<void()>;

// The main window's running recording as the commands see it: how to stop it (the
// recorder, then the keep-awake), and whether its session has already ended by itself.
struct RunningRecording {
  StopHandle stop;
  std::function<bool()> ended;  // empty: it never ends by itself
  // A meeting's record of what its file lacks, for the quit; null for other recordings.
  SharedMeetingBacklog meeting;
};

struct AppState {
  AppState(SpeechJobs speech, TranslateJobs translate, std::filesystem::path models);

  SpeechJobs speech_jobs;
  TranslateJobs translate_jobs;
  std::shared_ptr<const std::filesystem::path> models_dir;
  Lockable<std::optional<RunningRecording>> active_recording;
  // The meetings let go of by the slot whose meeting-finish job had not run then, oldest
  // first: their last pieces may still be on their way to the file when the program quits.
  // Filled under the slot's lock, so a quit always finds a meeting in one of the two.
  Lockable<std::vector<SharedMeetingBacklog>> stopped_meetings;
  // The running system-voice process.
  SpeechOutputSlot speech_output;
  std::shared_ptr<DownloadRegistry> downloads = std::make_shared<DownloadRegistry>();
  // One owner of the microphone at a time: the main window's recording or a dictation.
  std::shared_ptr<MicrophoneClaim> microphone = std::make_shared<MicrophoneClaim>();
  // The copy of the Brenvik model whose load was queued last (by set-up, an install or
  // the status check).
  std::shared_ptr<ModelLoads> model_loads = std::make_shared<ModelLoads>();

  // Removes `id` only while it still maps to `flag`, so a request that ends late never
  // removes a newer request for the same id.
  void remove_download(const std::string &id, const CancelFlag &flag);
};

}  // namespace brenvik
