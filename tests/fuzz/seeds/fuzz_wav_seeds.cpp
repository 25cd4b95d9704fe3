// Seeds of fuzz_wav: a file of each accepted sample form, plain and extensible, with
// extra chunks, so that mutations start past the RIFF and fmt checks.
#include "tests/fuzz/seeds/seed_registry.h"
#include "tests/pipeline/support/wav_bytes.h"

namespace {

using brenvik::fuzzing::SeedWriter;
using brenvik::fuzzing::write_seed_file;
using brenvik::testing::WavShape;

const SeedWriter seeds("fuzz_wav", [](const std::filesystem::path &dir) {
  using brenvik::testing::chunk;
  using brenvik::testing::float_bytes;
  using brenvik::testing::pcm_bytes;
  using brenvik::testing::wav_bytes;
  const std::vector<int64_t> values = {-5, 0, 7, -100, 3, 1};
  for (uint16_t bits : {8, 16, 24, 32}) {
    for (bool extensible : {false, true}) {
      WavShape shape;
      shape.bits = bits;
      shape.channels = extensible ? 3 : 2;
      shape.rate = 44100;
      shape.extensible = extensible;
      write_seed_file(dir, "pcm" + std::to_string(bits) + (extensible ? "_extensible" : ""),
                      wav_bytes(shape, pcm_bytes(values, bits)));
    }
  }
  WavShape f;
  f.format = 3;
  f.bits = 32;
  f.rate = 48000;
  write_seed_file(dir, "float", wav_bytes(f, float_bytes({0.5f, -0.25f, 1.0f})));
  f.extensible = true;
  f.chunks_before_format = chunk("LIST", "INFOodd") + chunk("fact", std::string("\x04\x00\x00\x00", 4));
  write_seed_file(dir, "float_extensible_chunks", wav_bytes(f, float_bytes({0.5f, -0.25f})));
});

}  // namespace
