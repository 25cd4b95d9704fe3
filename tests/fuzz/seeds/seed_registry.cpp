/*
 * Collects the seed writers that register during static initialisation and later runs each into
 * the corpus folder named after its target.
 */
#include "tests/fuzz/seeds/seed_registry.h"

#include <fstream>
#include <utility>
#include <vector>

namespace brenvik::fuzzing {

namespace {

// Built on first use, since constructors in other source files may call it before this file's own
// statics would be initialised.
std::vector<std::pair<const char *, SeedFunction>> &writers() {
  static std::vector<std::pair<const char *, SeedFunction>> all;
  return all;
}

}  // namespace

SeedWriter::SeedWriter(const char *target, SeedFunction write) {
  writers().emplace_back(target, write);
}

void write_seed_file(const std::filesystem::path &target_dir, const std::string &name,
                     std::string_view bytes) {
  std::filesystem::create_directories(target_dir);
  std::ofstream out(target_dir / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_registered_seeds(const std::filesystem::path &corpus) {
  for (const auto &[target, write] : writers()) write(corpus / target);
}

}  // namespace brenvik::fuzzing
