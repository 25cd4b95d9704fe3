// Writes the seed corpora of the fuzz targets: <dir>/<target>/<name>, built by the
// fixture builders so the fuzzers start from valid images.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/qelt_writer.h"

namespace {

namespace fs = std::filesystem;
using velmor::testing::QeltWriter;

void write_seed(const fs::path &dir, const std::string &target, const std::string &name,
                const std::vector<uint8_t> &bytes) {
  fs::create_directories(dir / target);
  std::ofstream out(dir / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void container_seeds(const fs::path &dir) {
  QeltWriter empty;
  write_seed(dir, "fuzz_load", "empty_directory", empty.build());

  QeltWriter kinds;
  const uint32_t dims[] = {2, 3};
  const float values[] = {1, 2, 3, 4, 5, 6};
  kinds.add_fp16(dims, values);
  kinds.add_f32(dims, values);
  kinds.add_quantized_filled(3, 200, 0);
  kinds.add_quantized_filled(2, 128, 3);
  kinds.add_quantized_filled(2, 256, 5);
  const uint8_t blob[] = {'<', '|', 'e', 'n', '|', '>'};
  kinds.add_blob(blob);
  write_seed(dir, "fuzz_load", "every_kind", kinds.build());

  kinds.add_speech_config();
  write_seed(dir, "fuzz_load", "speech_kind", kinds.build());

  QeltWriter ngram;
  velmor::testing::set_ngram_header(ngram.header);
  write_seed(dir, "fuzz_load", "ngram_header", ngram.build());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  container_seeds(dir);
  return 0;
}
