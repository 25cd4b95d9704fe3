/*
 * Builds the paths of the models folder by joining fixed names with language codes, and checks
 * whether entries exist. A path made from a code passes through safe_code first, and the pack and
 * speech paths are then placed under packs_dir and speech_dir. A temporary name lies in the same
 * folder as the final name it stands in for. Forming a path never touches the disk; only the two
 * existence checks do.
 */
#include "pipeline/models/models_folder.h"

#include <string>
#include <system_error>

#include "core/languages.h"

namespace brenvik {

namespace {

// An unlisted code such as "../x" becomes "-", so its speech model path ends in "speech/-.bin".
std::string_view safe_code(std::string_view code) { return known_language(code).value_or("-"); }

}  // namespace

std::filesystem::path brenvik_model_path(const std::filesystem::path &models_dir) {
  return models_dir / BRENVIK_MODEL_FILE;
}

std::filesystem::path packs_dir(const std::filesystem::path &models_dir) {
  return models_dir / "packs";
}

std::filesystem::path speech_dir(const std::filesystem::path &models_dir) {
  return models_dir / "speech";
}

std::filesystem::path pack_dir(const std::filesystem::path &models_dir, std::string_view from,
                               std::string_view to) {
  return packs_dir(models_dir) /
         (std::string(safe_code(from)) + "_" + std::string(safe_code(to)));
}

std::filesystem::path speech_model_path(const std::filesystem::path &models_dir,
                                        std::string_view code) {
  return speech_dir(models_dir) / (std::string(safe_code(code)) + ".bin");
}

std::filesystem::path brenvik_partial_path(const std::filesystem::path &models_dir) {
  return models_dir / (std::string(BRENVIK_MODEL_FILE) + ".partial");
}

std::filesystem::path pack_partial_path(const std::filesystem::path &models_dir,
                                        std::string_view from, std::string_view to) {
  return packs_dir(models_dir) /
         ("." + std::string(safe_code(from)) + "_" + std::string(safe_code(to)) + ".partial");
}

std::filesystem::path speech_partial_path(const std::filesystem::path &models_dir,
                                          std::string_view code) {
  return speech_dir(models_dir) / ("." + std::string(safe_code(code)) + ".partial");
}

bool entry_exists(const std::filesystem::path &path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

// Looks for the entry "model" inside the pack folder, so an empty pack folder does not count as
// installed.
bool is_pack_installed(const std::filesystem::path &models_dir, std::string_view from,
                       std::string_view to) {
  return entry_exists(pack_dir(models_dir, from, to) / "model");
}

}  // namespace brenvik
