// The header of a meeting-audio copy, which the start-up reads from whatever it finds in
// its folder: whatever the bytes, a header within them that names an absolute meeting
// file, or an error that says why; and a name the start-up takes for a meeting file's
// holds nothing that could break its closing entry's line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/session/meeting_audio.h"
#include "pipeline/translate/meeting_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto header = brenvik::parse_meeting_audio_header(std::span(data, size));
  if (header) {
    if (header->data_offset > size || header->rate == 0 || !header->meeting_file.is_absolute() ||
        header->meeting_file.extension() != ".md")
      __builtin_trap();
    const std::string name = header->meeting_file.filename().string();
    if (brenvik::is_meeting_file_name(name) &&
        (!name.starts_with("Meeting ") || !name.ends_with(".md") ||
         name.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos))
      __builtin_trap();
  } else if (header.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
