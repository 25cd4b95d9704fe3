/*
 * Builds the application's state from the worker queues and models folder it is given, and passes
 * a guarded download removal on to the shared registry.
 */
#include "shell/state.h"

namespace brenvik {

AppState::AppState(SpeechJobs speech, TranslateJobs translate, std::filesystem::path models)
    : speech_jobs(std::move(speech)),
      translate_jobs(std::move(translate)),
      models_dir(std::make_shared<const std::filesystem::path>(std::move(models))) {}

void AppState::remove_download(const std::string &id, const CancelFlag &flag) {
  downloads->remove(id, flag);
}

}  // namespace brenvik
