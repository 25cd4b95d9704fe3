// Seeds of fuzz_meeting_audio: copies that pass every check, with and without a language,
// records and audio after them, and one of the first version, so that mutations start
// past the magic and the checksums.
#include "tests/fuzz/seeds/seed_registry.h"
#include "tests/pipeline/support/meeting_audio_bytes.h"

namespace {

using brenvik::fuzzing::SeedWriter;
using brenvik::fuzzing::write_seed_file;
using brenvik::testing::CopyFields;
using brenvik::testing::meeting_audio_copy;

const SeedWriter seeds("fuzz_meeting_audio", [](const std::filesystem::path &dir) {
  write_seed_file(dir, "arabic", meeting_audio_copy(CopyFields{}, std::string(64, '\x02')));
  CopyFields detected;
  detected.rate = 44100;
  detected.spoken = "";
  detected.meeting_file = "/home/u/Documents/Meeting (2).md";
  write_seed_file(dir, "detected", meeting_audio_copy(detected));
  CopyFields noted;
  noted.words = brenvik::testing::words_record(12.5f);
  noted.tail = brenvik::testing::CopyRecord{.a = 48000, .b = 2, .c = 1};
  noted.ended = brenvik::testing::CopyRecord{.a = 96000};
  write_seed_file(dir, "noted", meeting_audio_copy(noted, std::string(64, '\x03')));
  CopyFields first;
  first.version = 1;
  write_seed_file(dir, "first-version", meeting_audio_copy(first, std::string(16, '\x04')));
});

}  // namespace
