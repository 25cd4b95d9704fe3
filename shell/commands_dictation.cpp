// The dictation settings as the main window's dialog and the widget change them.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/languages.h"
#include "shell/commands.h"
#include "shell/settings_file.h"

namespace brenvik::commands {

// Builds the JSON by hand, so each text value passes through a json_ helper that quotes it. With
// no accessibility_trusted service set, the reply says false.
std::string get_dictation(const CommandServices &services, Dictation &dictation) {
  Settings settings = dictation.settings.get();
  bool trusted = services.accessibility_trusted ? services.accessibility_trusted() : false;
  std::optional<std::string> error = dictation.shortcut_error.get();
  std::string out = "{\"enabled\":" + json_bool(settings.enabled) + ",\"default_mode\":" +
                    json_string(dictation_mode_name(settings.default_mode)) +
                    ",\"accessibility\":" + json_bool(trusted) +
                    ",\"shortcut_error\":" + json_optional_string(error) + ",\"shortcuts\":[" +
                    json_string(SHORTCUT_DEFAULT_MODE) + "," + json_string(SHORTCUT_TRANSLATED) +
                    "]}";
  return out;
}

Result<void> set_dictation(const CommandServices &services, const AppHandle &app,
                           Dictation &dictation, bool enabled, DictationMode default_mode) {
  Settings wanted{enabled, default_mode};
  // Written to disk first: a failed write returns here with the settings in memory and the
  // shortcuts untouched.
  auto written = write_settings(dictation.settings_path, wanted);
  if (!written) return written;
  dictation.settings.set(wanted);
  // Comes after the set, because the service is handed `dictation` and has to find the new
  // settings in it.
  if (services.register_dictation_shortcuts) services.register_dictation_shortcuts(app, dictation);
  return {};
}

// Changes the session's mode alone; the default mode in the settings and the settings file stay as
// they are.
void set_dictation_mode(Dictation &dictation, DictationMode mode) {
  dictation.session_mode->set(mode);
}

Result<void> set_target_language(Dictation &dictation, const std::string &code) {
  // An unknown code returns before the set, so the earlier target language stays in force.
  auto known = check_language_code(code);
  if (!known) return std::unexpected(known.error());
  dictation.target_language.set(std::string(*known));
  return {};
}

}  // namespace brenvik::commands
