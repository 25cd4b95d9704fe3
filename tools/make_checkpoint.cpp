// make_checkpoint <out.qelt>
//
// Writes the real-size synthetic speech checkpoint (random weights of the size of a
// real model) for trying the engine and its tools without a trained model.
#include <cstdio>
#include <fstream>
#include <vector>

#include "tests/support/speech_checkpoint.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.qelt>\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(image.data()),
            static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %zu bytes\n", argv[1], image.size());
  return 0;
}
