// get_status and delete_language: what is installed and ready, and removing a language.
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/languages.h"
#include "pipeline/models/catalogue.h"
#include "pipeline/models/models_folder.h"
#include "pipeline/speech/speech_jobs.h"
#include "shell/commands.h"

namespace brenvik::commands {

namespace {

namespace fs = std::filesystem;

// Any kind of entry counts; a failed status query is "absent".
bool brenvik_model_present(const fs::path &models_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(brenvik_model_path(models_dir), ec));
}

uint64_t language_size(std::string_view code) {
  uint64_t size = 0;
  for (const Pack *p : packs_for_language(code)) size += p->asset.size;
  if (const SpeechModel *m = speech_model_for(code)) size += m->asset.size;
  return size;
}

// Removes `path` (a folder with everything in it, or a file) when something is there.
Result<void> remove_if_present(const fs::path &path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  fs::remove_all(path, ec);
  if (ec) return fail("could not delete " + path.string());
  return {};
}

}  // namespace

Result<std::string> get_status(const AppHandle &app, AppState &state) {
  const fs::path &models = *state.models_dir;
  bool installed = brenvik_model_present(models);
  auto ready = ask_brenvik_loaded(state.speech_jobs);
  if (!ready) return std::unexpected(ready.error());
  // The answer came after every load queued before it. A file there and not loaded that
  // no load was queued for was placed by hand while the program runs, as the program's
  // own message asks; its load's "status-changed" brings the page the new state. A copy
  // already tried (one that could not be read) is not tried again until it changes, and
  // one still being copied waits until it has settled: the first request after that loads
  // it.
  if (!*ready)
    state.model_loads->queue_placed_copy(app, state.speech_jobs, brenvik_model_path(models));

  nlohmann::ordered_json status;
  status["brenvik_installed"] = installed;
  status["brenvik_ready"] = *ready;
  status["brenvik_size"] = catalogue().brenvik.size;
  auto languages = nlohmann::ordered_json::array();
  for (const auto &row : LANGUAGE_NAMES) {
    nlohmann::ordered_json entry;
    entry["code"] = row.code;
    entry["name"] = row.name;
    entry["spoken"] = is_spoken_language(row.code);
    entry["installed"] = is_language_installed(models, row.code);
    entry["size"] = language_size(row.code);
    languages.push_back(std::move(entry));
  }
  status["languages"] = std::move(languages);
  auto downloading = nlohmann::ordered_json::array();
  for (const std::string &id : state.downloads->ids()) downloading.push_back(id);
  status["downloading"] = std::move(downloading);
  return status.dump();
}

Result<void> delete_language(AppState &state, std::string_view code) {
  auto known = check_language_code(code);
  if (!known) return std::unexpected(known.error());
  // Both workers let go of the language before its files go: a translation or a
  // transcription queued earlier still finishes with its model loaded.
  auto cleared = send_pack_cache_clear(state.translate_jobs).wait();
  if (!cleared) return std::unexpected(cleared.error());
  auto unloaded = send_unload_job(state.speech_jobs).wait();
  if (!unloaded) return std::unexpected(unloaded.error());

  const fs::path &models = *state.models_dir;
  for (const Pack *p : packs_for_language(*known)) {
    auto removed = remove_if_present(pack_dir(models, p->from, p->to));
    if (!removed) return removed;
  }
  if (speech_model_for(*known)) {
    auto removed = remove_if_present(speech_model_path(models, *known));
    if (!removed) return removed;
  }
  return {};
}

}  // namespace brenvik::commands
