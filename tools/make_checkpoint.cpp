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
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/designed_checkpoint.h"
#include "tests/support/speech_checkpoint.h"

namespace {

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A 16 kHz mono WAV of 32-bit float samples.
std::vector<uint8_t> float_wav(const std::vector<float> &samples) {
  const uint32_t data = static_cast<uint32_t>(samples.size() * 4);
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_u32(out, 36 + data);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_u16(out, 3);  // IEEE float
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 16000 * 4);
  put_u16(out, 4);
  put_u16(out, 32);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data);
  const size_t at = out.size();
  out.resize(at + data);
  std::memcpy(out.data() + at, samples.data(), data);
  return out;
}

bool write_file(const char *path, const std::vector<uint8_t> &bytes) {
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
                         write_file(argv[3], float_wav(velmor::testing::designed_audio()));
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
