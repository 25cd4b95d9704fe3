// Seeds of fuzz_settings: the file as the program writes it, each accepted shape of the
// two values, and the near misses that must give the defaults.
#include <string>

#include "shell/settings_file.h"
#include "tests/fuzz/seeds/seed_registry.h"

namespace {

using brenvik::DictationMode;
using brenvik::Settings;
using brenvik::fuzzing::SeedWriter;
using brenvik::fuzzing::write_seed_file;

const SeedWriter seeds("fuzz_settings", [](const std::filesystem::path &dir) {
  for (bool enabled : {true, false}) {
    for (DictationMode mode : {DictationMode::spoken, DictationMode::translated}) {
      const std::string name = std::string("written_") + (enabled ? "on_" : "off_") +
                               std::string(brenvik::dictation_mode_name(mode));
      write_seed_file(dir, name, brenvik::settings_text(Settings{enabled, mode}));
    }
  }
  write_seed_file(dir, "empty_object", "{}");
  write_seed_file(dir, "array", "[false, \"translated\"]");
  write_seed_file(dir, "mode_object", "{\"default_mode\": {\"translated\": null}}");
  write_seed_file(dir, "other_members",
                  "{\"theme\": [1, {\"a\": null}], \"enabled\": false}\r\n\t ");
  write_seed_file(dir, "repeated_key", "{\"enabled\": false, \"enabled\": true}");
  write_seed_file(dir, "zero_byte_after", std::string("{\"enabled\": false}\0", 19));
  write_seed_file(dir, "byte_order_mark", "\xEF\xBB\xBF{\"enabled\": false}");
});

}  // namespace
