#include <cstdint>
#include <string>

#include "tests/fuzz/seeds/seed_registry.h"

namespace brenvik::fuzzing {
namespace {

void put(std::string &out, int32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }

// The smallest layout the check accepts: state 4, one layer each, two tokens and one
// f16 tensor as large as the weights the header promises.
std::string small_model(int32_t ftype) {
  std::string m;
  put(m, 0x67676d6c);
  for (int32_t v : {2, 1, 4, 1, 1, 1, 4, 1, 1, 1, ftype}) put(m, v);
  put(m, 1);
  put(m, 1);
  put(m, 0);  // the one mel filter value
  put(m, 2);
  for (const char *t : {"a", " "}) {
    put(m, 1);
    m += t;
  }
  const int32_t elements = 12 * 16 + 16 * 16 + 4 * 2;
  const std::string name = "decoder.token_embedding.weight";
  put(m, 1);
  put(m, static_cast<int32_t>(name.size()));
  put(m, 1);
  put(m, elements);
  m += name;
  m.append(static_cast<size_t>(elements) * 2, '\0');
  return m;
}

const SeedWriter seeds("fuzz_whisper_model", [](const std::filesystem::path &dir) {
  write_seed_file(dir, "small_f16", small_model(1));
  write_seed_file(dir, "small_f32", small_model(0));
  write_seed_file(dir, "magic_only", "lmgg");
});

}  // namespace
}  // namespace brenvik::fuzzing
