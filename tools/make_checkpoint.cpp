// make_checkpoint <out.qelt>
// make_checkpoint --designed <out.qelt> <out.wav>
//
// Writes the real-size synthetic speech checkpoint (random weights of the size of a
// real model) for trying the engine and its tools without a trained model. With
// --designed, the tests' small designed checkpoint instead, which hears "hello world" in
// English in the WAV written beside it (2 s, 32-bit float): a transcription that runs in
// milliseconds and gives a known text, for long runs of commands.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/pipeline/support/wav_bytes.h"
#include "tests/support/designed_checkpoint.h"
#include "tests/support/speech_checkpoint.h"

namespace {

template <class Bytes>
bool write_file(const char *path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return false;
  }
  std::printf("%s: %zu bytes\n", path, bytes.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--designed") {
    const auto designed = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
    const bool written = write_file(argv[2], designed.image) &&
                         write_file(argv[3], brenvik::testing::wav_bytes(
                                                   {.format = 3, .bits = 32},
                                                   brenvik::testing::float_bytes(
                                                       velmor::testing::designed_audio())));
    return written ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.qelt>\n       %s --designed <out.qelt> <out.wav>\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(velmor::testing::real_size_speech_config());
  return write_file(argv[1], image) ? 0 : 1;
}
