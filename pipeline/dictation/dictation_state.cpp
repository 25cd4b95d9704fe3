/*
 * Converts dictation modes to and from their names, and sets up and queries the shared dictation
 * state.
 */
#include "pipeline/dictation/dictation_state.h"

namespace brenvik {

std::string_view dictation_mode_name(DictationMode mode) {
  return mode == DictationMode::translated ? "translated" : "spoken";
}

std::optional<DictationMode> parse_dictation_mode(std::string_view name) {
  if (name == "spoken") return DictationMode::spoken;
  if (name == "translated") return DictationMode::translated;
  // Matching is exact, so "Spoken" with a capital gives no mode.
  return std::nullopt;
}

void serialize_dictation_mode(nlohmann::ordered_json &writer, std::string_view key,
                              DictationMode mode) {
  writer[std::string(key)] = std::string(dictation_mode_name(mode));
}

Dictation::Dictation(std::filesystem::path path, Settings loaded)
    : settings(loaded), settings_path(std::move(path)) {}

bool is_dictation_active(const Dictation &dictation) {
  std::lock_guard lock(dictation.recorder_slot.mutex);
  // This is a snapshot: the slot may change as soon as the lock is released on return.
  return dictation.recorder_slot.value.has_value();
}

}  // namespace brenvik
