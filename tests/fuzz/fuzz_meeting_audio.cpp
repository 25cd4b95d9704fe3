// The header of a meeting-audio copy, which the start-up reads from whatever it finds in
// its folder: whatever the bytes, a header within them that names an absolute meeting
// file, or an error that says why.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pipeline/session/meeting_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto header = brenvik::parse_meeting_audio_header(std::span(data, size));
  if (header) {
    if (header->data_offset > size || header->rate == 0 || !header->meeting_file.is_absolute() ||
        header->meeting_file.extension() != ".md")
      __builtin_trap();
  } else if (header.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
