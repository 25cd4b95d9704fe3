// The layout of the models folder: final names, temporary names and existence rules.
//
// Paths are formed only from the language table's own codes: a code outside the table
// gives a path under the folder that names nothing ("-"), so text from outside can never
// point anywhere else.
#pragma once

#include <filesystem>
#include <string_view>

namespace brenvik {

inline constexpr std::string_view BRENVIK_MODEL_FILE = "brenvik.qelt";

std::filesystem::path brenvik_model_path(const std::filesystem::path &models_dir);
std::filesystem::path packs_dir(const std::filesystem::path &models_dir);
std::filesystem::path speech_dir(const std::filesystem::path &models_dir);

// models/packs/{from}_{to}
std::filesystem::path pack_dir(const std::filesystem::path &models_dir, std::string_view from,
                               std::string_view to);
// models/speech/{code}.bin
std::filesystem::path speech_model_path(const std::filesystem::path &models_dir,
                                        std::string_view code);

// Temporary names while a download or an unpack is in progress.
std::filesystem::path brenvik_partial_path(const std::filesystem::path &models_dir);
std::filesystem::path pack_partial_path(const std::filesystem::path &models_dir,
                                        std::string_view from, std::string_view to);
std::filesystem::path speech_partial_path(const std::filesystem::path &models_dir,
                                          std::string_view code);

// Whether an entry exists, following links; any failure (a dangling link) is "no".
bool entry_exists(const std::filesystem::path &path);

bool is_pack_installed(const std::filesystem::path &models_dir, std::string_view from,
                       std::string_view to);

}  // namespace brenvik
