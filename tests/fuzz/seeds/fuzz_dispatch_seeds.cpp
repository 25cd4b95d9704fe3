// Seeds of fuzz_dispatch: each command with good arguments, and a few of the shapes that
// fail.
#include <string>

#include "shell/dispatch.h"
#include "tests/fuzz/seeds/seed_registry.h"

namespace {

using brenvik::fuzzing::write_seed_file;

// The byte is a position in command_names(); the target reads values below 16 that way.
std::string seed(size_t command, const std::string &args) {
  return std::string(1, static_cast<char>(command)) + args;
}

// 0x7f is 127, not below 16, so the target reads a name up to the zero byte and takes the rest as
// arguments.
std::string named(const std::string &name, const std::string &args) {
  return std::string(1, '\x7f') + name + std::string(1, '\0') + args;
}

const brenvik::fuzzing::SeedWriter seeds("fuzz_dispatch", [](const std::filesystem::path &dir) {
  // Paired with command_names() by position alone: the order must match, and each name needs an
  // entry, or good[i] below reads past the array.
  const std::pair<const char *, const char *> good[] = {
      {"get_status", "{}"},
      {"download", R"({"id":"de"})"},
      {"cancel_download", R"({"id":"de"})"},
      {"delete_language", R"({"code":"fr"})"},
      {"start_recording", R"({"live":true,"meeting":false,"from":null,"to":"de"})"},
      {"stop_recording", "{}"},
      {"translate_text", R"({"text":"hallo","from":"de","to":"en"})"},
      {"transcribe_file", R"({"path":"/tmp/a.wav","from":"en","to":"de"})"},
      {"speak", R"({"text":"hello","language":"en"})"},
      {"stop_speaking", "{}"},
      {"reveal_file", R"({"path":"/nowhere"})"},
      {"get_dictation", "{}"},
      {"set_dictation", R"({"enabled":false,"defaultMode":{"translated":null}})"},
      {"set_dictation_mode", R"({"mode":"spoken"})"},
      {"set_target_language", R"({"code":"ar"})"},
      {"open_accessibility_settings", "{}"},
  };
  const auto &names = brenvik::command_names();
  for (size_t i = 0; i < names.size(); ++i) {
    write_seed_file(dir, "good_" + std::string(names[i]), seed(i, good[i].second));
  }
  // Fixed positions in the same order: 4 is start_recording, 1 download, 12 set_dictation. They
  // have to move with the list, or the arguments reach a different command.
  write_seed_file(dir, "wrong_type", seed(4, R"({"live":"yes","meeting":1,"to":5})"));
  write_seed_file(dir, "not_json", seed(1, "{\"id\":"));
  write_seed_file(dir, "nested", seed(12, "{\"enabled\":true,\"defaultMode\":[[[[{\"a\":[]}]]]]}"));
  // Differs from get_status only in its capitals.
  write_seed_file(dir, "unknown_name", named("Get_Status", "{}"));
  write_seed_file(dir, "plugin_name", named("plugin:clipboard-manager|read_text", "{}"));
});

}  // namespace
