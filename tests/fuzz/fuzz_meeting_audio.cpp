// The header of a meeting-audio copy, which the start-up reads from whatever it finds in
// its folder: whatever the bytes, a header within them that names an absolute meeting
// file, or an error that says why; a name the start-up takes for a meeting file's holds
// nothing that could break its closing entry's line; and the records the start-up acts
// on (where the words may be missing, which WAV the tail went to) are in range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/audio/wav_writer.h"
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
    if (header->words_missing_from &&
        (!std::isfinite(*header->words_missing_from) || *header->words_missing_from < 0))
      __builtin_trap();
    if (header->tail &&
        (header->tail->number < 1 || header->tail->number > brenvik::WAV_NAME_TRIES))
      __builtin_trap();
    if (!header->keeps_records &&
        (header->words_missing_from || header->tail || header->ended_at))
      __builtin_trap();
  } else if (header.error().message.empty()) {
    __builtin_trap();
  }
  return 0;
}
