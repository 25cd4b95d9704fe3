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

#include "pipeline/audio/recorder.h"
#include "pipeline/speech/speech_worker.h"
#include "pipeline/translate/translate_worker.h"
#include "shell/lockable.h"

namespace brenvik {

enum class DictationMode { spoken, translated };

std::string_view dictation_mode_name(DictationMode mode);
std::optional<DictationMode> dictation_mode_from_name(std::string_view name);

struct Settings {
  bool enabled = true;
  DictationMode default_mode = DictationMode::spoken;
  bool operator==(const Settings &) const = default;
};

// A running piece of work owned by another layer, reduced to what ends it. Destroying
// the holder without calling it leaves the work running, as at quit.
using StopHandle = std::move_only_function<void()>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  AppState(SpeechJobs speech, TranslateJobs translate, std::filesystem::path models);

  SpeechJobs speech_jobs;
  TranslateJobs translate_jobs;
  std::shared_ptr<const std::filesystem::path> models_dir;
  // The main window's recording; the session layer's stop of the recorder and of the
  // keep-awake assertion.
  Lockable<std::optional<StopHandle>> active_recording;
  // The running system-voice process; the speech output's way of ending it.
  Lockable<std::optional<StopHandle>> speech_output;
  Lockable<std::map<std::string, CancelFlag>> downloads;

  // Removes `id` only while it still maps to `flag`, so a request that ends late never
  // removes a newer request for the same id.
  void remove_download(const std::string &id, const CancelFlag &flag);
};

struct Dictation {
  Dictation(std::filesystem::path settings_file, Settings loaded);

  Lockable<Settings> settings;
  const std::filesystem::path settings_path;
  Lockable<std::optional<std::string>> shortcut_error;
  Lockable<std::string> target_language{"de"};
  std::shared_ptr<Lockable<DictationMode>> session_mode =
      std::make_shared<Lockable<DictationMode>>(DictationMode::spoken);
  Lockable<std::optional<RecorderHandle>> recorder_slot;
  std::shared_ptr<std::atomic<uint64_t>> dictation_generation =
      std::make_shared<std::atomic<uint64_t>>(0);
  Lockable<bool> accessibility_prompted{false};
};

}  // namespace brenvik
