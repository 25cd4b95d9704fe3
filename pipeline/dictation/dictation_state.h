// The long-lived state of dictation by global shortcut, and its two value types.
//
// One `Dictation` lives for the whole process, shared by the shortcut handler, the
// "dictation" threads, the delayed hides and the commands. Each locked field has its own
// mutex, held only to read, copy or replace the value (the exceptions are named where
// they happen).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pipeline/audio/recorder.h"

namespace brenvik {

enum class DictationMode { spoken, translated };

// "spoken" or "translated".
std::string_view dictation_mode_name(DictationMode mode);
std::optional<DictationMode> parse_dictation_mode(std::string_view name);
// Writes `key` with the mode's name into an object.
void serialize_dictation_mode(nlohmann::ordered_json &writer, std::string_view key,
                              DictationMode mode);

struct Settings {
  bool enabled = true;
  DictationMode default_mode = DictationMode::spoken;
  bool operator==(const Settings &) const = default;
};

// A value behind its own lock.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};

  Locked() = default;
  explicit Locked(T v) : value(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

using SharedDictationMode = std::shared_ptr<Locked<DictationMode>>;
using SharedGeneration = std::shared_ptr<std::atomic<uint64_t>>;

struct Dictation {
  Dictation(std::filesystem::path settings_path, Settings settings);

  Locked<Settings> settings;
  const std::filesystem::path settings_path;
  Locked<std::optional<std::string>> shortcut_error;
  Locked<std::string> target_language{std::string("de")};
  // The mode of the running or last dictation; its "dictation" thread holds the same cell.
  SharedDictationMode session_mode = std::make_shared<Locked<DictationMode>>(DictationMode::spoken);
  // The running dictation's capture; a dictation is active exactly while it is filled.
  Locked<std::optional<RecorderHandle>> recorder_slot;
  SharedGeneration dictation_generation = std::make_shared<std::atomic<uint64_t>>(0);
  Locked<bool> accessibility_prompted{false};
};

bool is_dictation_active(const Dictation &dictation);

}  // namespace brenvik
