// Seed writers of the application's fuzz targets register themselves here, one file per
// target (seeds/<target>_seeds.cpp), so adding a target touches no shared file:
//
//   static const SeedWriter seeds("fuzz_settings", [](const std::filesystem::path &dir) {
//     write_seed_file(dir, "empty", "{}");
//   });
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brenvik::fuzzing {

using SeedFunction = void (*)(const std::filesystem::path &target_dir);

struct SeedWriter {
  SeedWriter(const char *target, SeedFunction write);
};

// Writes `bytes` as the seed `name` of the target whose folder is `target_dir`.
void write_seed_file(const std::filesystem::path &target_dir, const std::string &name,
                     std::string_view bytes);

// Runs every registered writer into <corpus>/<target>/.
void write_registered_seeds(const std::filesystem::path &corpus);

}  // namespace brenvik::fuzzing
