// velmor_transcribe <model.qelt> <file.wav> [language]
//
// Transcribes a 16 kHz mono WAV (16-bit PCM or 32-bit float) with a speech checkpoint
// and prints the engine's result JSON with word timings. Anything else in the WAV is
// refused with a message rather than converted: the engine takes 16 kHz mono only.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/velmor.h"
#include "tools/wav_samples.h"

namespace {

std::optional<std::vector<uint8_t>> read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <model.qelt> <file.wav> [language]\n", argv[0]);
    return 2;
  }
  const auto model = read_file(argv[1]);
  if (!model) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (velmor_load(model->data(), model->size()) != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], velmor_last_error());
    return 1;
  }
  const auto wav = read_file(argv[2]);
  if (!wav) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  std::string error;
  const auto samples = velmor_tools::parse_wav(*wav, error);
  if (!samples) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
    return 1;
  }
  const char *language = argc == 4 ? argv[3] : nullptr;
  std::string json;
  if (velmor_tools::transcribe_samples(*samples, language, json) < 0) {
    std::fprintf(stderr, "%s\n", json.c_str());
    return 1;
  }
  std::puts(json.c_str());
  return 0;
}
