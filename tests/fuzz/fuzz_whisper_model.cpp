// The look at a Whisper model file that runs before whisper.cpp sees it: any bytes give
// an answer, never a crash, a hang or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pipeline/speech/whisper_model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  (void)brenvik::check_whisper_model_bytes(std::span<const uint8_t>(data, size));
  return 0;
}
