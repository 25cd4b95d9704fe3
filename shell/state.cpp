#include "shell/state.h"

namespace brenvik {

std::string_view dictation_mode_name(DictationMode mode) {
  return mode == DictationMode::translated ? "translated" : "spoken";
}

std::optional<DictationMode> dictation_mode_from_name(std::string_view name) {
  if (name == "spoken") return DictationMode::spoken;
  if (name == "translated") return DictationMode::translated;
  return std::nullopt;
}

AppState::AppState(SpeechJobs speech, TranslateJobs translate, std::filesystem::path models)
    : speech_jobs(std::move(speech)),
      translate_jobs(std::move(translate)),
      models_dir(std::make_shared<const std::filesystem::path>(std::move(models))) {}

void AppState::remove_download(const std::string &id, const CancelFlag &flag) {
  auto map = downloads.lock();
  auto it = map->find(id);
  if (it != map->end() && it->second == flag) map->erase(it);
}

Dictation::Dictation(std::filesystem::path settings_file, Settings loaded)
    : settings(loaded), settings_path(std::move(settings_file)) {}

}  // namespace brenvik
