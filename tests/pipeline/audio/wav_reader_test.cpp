/*
 * Checks how read_wav turns WAV bytes on disk into one channel of floats, and the exact text it
 * fails with. The tests describe a header with a WavShape, join it to sample bytes in memory,
 * write the image into a temporary folder and read it back through the real file path. Two kinds
 * of failure are kept apart: trouble up to and including the header gives "could not open", the
 * path and a cause, while sample data that runs out gives a message of its own without the path.
 */
#include "pipeline/audio/wav_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wav_bytes.h"

namespace brenvik {
namespace {

using testing::float_bytes;
using testing::pcm_bytes;
using testing::TempDir;
using testing::wav_bytes;
using testing::WavShape;
using testing::write_file;

// Images in one test share the name in.wav, so a later call replaces the earlier file; the folder
// must outlive the call.
Result<WavAudio> read_image(const TempDir &dir, const std::string &bytes) {
  const auto path = dir / "in.wav";
  write_file(path, bytes);
  return read_wav(path);
}

// Samples are signed integers at the given width, for 8 bits too, and the expected value is the
// sample divided by 2^(bits-1): at 16 bits, 32767 becomes 32767/32768.
struct WidthCase {
  const char *name;
  uint16_t bits;
  std::vector<int64_t> samples;
  std::vector<float> expected;
};

TEST(WavReader, EveryWidthScalesExactlyPlainAndExtensible) {
  // The lowest value must give exactly -1 and the highest must stay below 1 wherever a float can
  // hold the difference. At 24 bits 8388607/8388608 is 1 - 2^-23, and at 32 bits 256/2^31 is
  // 2^-23.
  const WidthCase cases[] = {
      {"8-bit", 8, {-128, 0, 127}, {-1.0f, 0.0f, 127.0f / 128.0f}},
      {"16-bit", 16, {-32768, 0, 32767}, {-1.0f, 0.0f, 32767.0f / 32768.0f}},
      {"24-bit", 24, {-8388608, 8388607, 1}, {-1.0f, 1.0f - 0x1p-23f, 0x1p-23f}},
      // 2^31 - 1 rounds up to 2^31 as a float before the division.
      {"32-bit", 32, {-2147483648LL, 2147483647LL, 256}, {-1.0f, 1.0f, 0x1p-23f}},
  };
  TempDir dir;
  for (const auto &c : cases) {
    for (bool extensible : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (extensible ? " extensible" : " plain"));
      WavShape shape;
      shape.bits = c.bits;
      shape.rate = 22050;
      shape.extensible = extensible;
      auto audio = read_image(dir, wav_bytes(shape, pcm_bytes(c.samples, c.bits)));
      ASSERT_TRUE(audio) << audio.error().chain();
      EXPECT_EQ(audio->sample_rate, 22050u);
      // Compared without tolerance, since these quotients are exact floats apart from the rounding
      // noted in the table.
      EXPECT_EQ(audio->samples, c.expected);
    }
  }
}

TEST(WavReader, FloatSamplesPassUnchanged) {
  TempDir dir;
  // -1.5 lies outside the usual range and 1e-30 is far below any PCM step, so clamping or a detour
  // through integers would show.
  const std::vector<float> samples = {0.25f, -1.5f, 1e-30f, 0.0f};
  for (bool extensible : {false, true}) {
    WavShape shape;
    // Format tag 3 is IEEE float in a WAV header; PCM is 1.
    shape.format = 3;
    shape.bits = 32;
    shape.extensible = extensible;
    auto audio = read_image(dir, wav_bytes(shape, float_bytes(samples)));
    ASSERT_TRUE(audio) << audio.error().chain();
    EXPECT_EQ(audio->samples, samples);
  }
}

TEST(WavReader, StereoMixesToTheMeanAndAnOddLastSampleCountsHalf) {
  TempDir dir;
  WavShape shape;
  shape.channels = 2;
  shape.bits = 16;
  // Five samples in two channels make two whole frames and a half one: (16384 + 0) / 2 / 32768 is
  // 0.25, and the lone 8192 is still divided by two channels, giving 4096 / 32768 = 0.125.
  auto audio = read_image(dir, wav_bytes(shape, pcm_bytes({16384, 0, -32768, -32768, 8192}, 16)));
  ASSERT_TRUE(audio) << audio.error().chain();
  EXPECT_EQ(audio->samples, (std::vector<float>{0.25f, -1.0f, 0.125f}));

  shape.extensible = true;
  shape.channels = 3;
  // The second frame has one sample of three, so 300 / 3 gives 100. Dividing by three need not be
  // exact in floats, hence the tolerant comparison below.
  audio = read_image(dir, wav_bytes(shape, pcm_bytes({3000, 3000, 3000, 300}, 16)));
  ASSERT_TRUE(audio) << audio.error().chain();
  ASSERT_EQ(audio->samples.size(), 2u);
  EXPECT_FLOAT_EQ(audio->samples[0], 3000.0f / 32768.0f);
  EXPECT_FLOAT_EQ(audio->samples[1], 100.0f / 32768.0f);
}

TEST(WavReader, SkipsOtherChunksWithTheirPadding) {
  TempDir dir;
  WavShape shape;
  // RIFF chunks start at even offsets, so the three bytes of "odd" are followed by a pad byte that
  // the size leaves out. Missing it would put the next chunk's name one byte off; the empty JUNK
  // chunk checks a size of 0 without a pad.
  shape.chunks_before_format = testing::chunk("LIST", "odd") + testing::chunk("JUNK", "");
  auto audio = read_image(dir, wav_bytes(shape, pcm_bytes({-32768}, 16)));
  ASSERT_TRUE(audio) << audio.error().chain();
  EXPECT_EQ(audio->samples, (std::vector<float>{-1.0f}));
}

TEST(WavReader, EmptyDataAndRateZeroPassThrough) {
  // A rate of 0 is the resampler's to refuse; no samples is the speech worker's case.
  TempDir dir;
  WavShape shape;
  shape.rate = 0;
  auto audio = read_image(dir, wav_bytes(shape, ""));
  ASSERT_TRUE(audio) << audio.error().chain();
  EXPECT_TRUE(audio->samples.empty());
  EXPECT_EQ(audio->sample_rate, 0u);
}

TEST(WavReader, RefusedHeadersSayCouldNotOpenWithTheReason) {
  const std::string good = wav_bytes(WavShape{}, pcm_bytes({1, 2, 3, 4}, 16));
  // Builds a whole image around one changed header field, so the refusal can be traced to that
  // field; the sample bytes follow the changed width.
  auto with = [](auto change) {
    WavShape shape;
    change(shape);
    return wav_bytes(shape, pcm_bytes({1, 2}, shape.bits == 0 ? 16 : shape.bits));
  };
  struct Case {
    const char *name;
    std::string bytes;
    std::string cause;
  };
  // The two cuts rest on the plain layout: 12 bytes of RIFF header, then 8 of chunk header and 16
  // of format, ending at 36. Thirty bytes stop inside the format, 36 just before the data chunk.
  const Case cases[] = {
      {"empty file", "", "no RIFF tag found"},
      {"not RIFF", "ID3\x03 some mp3 bytes", "no RIFF tag found"},
      {"not WAVE", std::string("RIFF\x04\x00\x00\x00" "AVI ", 12), "no WAVE tag found"},
      {"cut in the header", good.substr(0, 30), "the fmt chunk ends early"},
      {"no data chunk", good.substr(0, 36), "no data chunk found"},
      {"ADPCM", with([](WavShape &s) { s.format = 2; s.bits = 4; }),
       "unsupported WAV sample format 2 (only PCM and 32-bit float are read)"},
      {"64-bit float", with([](WavShape &s) { s.format = 3; s.bits = 64; }),
       "unsupported float sample width of 64 bits"},
      {"12-bit PCM", with([](WavShape &s) { s.bits = 12; }), "unsupported PCM sample width of 12 bits"},
      {"no channels", with([](WavShape &s) { s.channels = 0; }), "the WAV file has no channels"},
      {"huge channel count", with([](WavShape &s) { s.channels = 65535; }), "too many channels (65535)"},
      {"huge rate", with([](WavShape &s) { s.rate = 4'000'000'000u; }),
       "sample rate of 4000000000 Hz is too high"},
      {"lying block size", with([](WavShape &s) { s.block_align = 7; }),
       "the WAV header's block size does not match its channels and sample width"},
  };
  TempDir dir;
  const auto path = dir / "in.wav";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    auto audio = read_wav(path);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().chain(), "could not open " + path.string() + ": " + c.cause);
  }
}

TEST(WavReader, DataBeyondTheFileIsAReadErrorWithoutAllocating) {
  TempDir dir;
  WavShape shape;
  shape.data_size = 0xFFFFFFF0u;  // 4 GiB declared, 4 bytes present
  auto audio = read_image(dir, wav_bytes(shape, pcm_bytes({1, 2}, 16)));
  ASSERT_FALSE(audio);
  // The header itself was accepted, so the message lacks the "could not open" part.
  EXPECT_EQ(audio.error().chain(), "the WAV file ends before its sample data does");

  // Cut in the middle of the samples.
  const std::string whole = wav_bytes(WavShape{}, pcm_bytes({1, 2, 3, 4, 5, 6}, 16));
  // Nine of the twelve sample bytes remain, four samples and a half; the whole read fails instead
  // of returning those four.
  audio = read_image(dir, whole.substr(0, whole.size() - 3));
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().chain(), "the WAV file ends before its sample data does");
}

TEST(WavReader, MissingFilesFifosAndFoldersAreNotOpened) {
  TempDir dir;
  const auto missing = dir / "missing.wav";
  auto audio = read_wav(missing);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().chain(), "could not open " + missing.string() + ": No such file or directory");

  // Nobody writes to this FIFO: opening it for reading must not wait for a writer.
  const auto fifo = dir / "fifo.wav";
  // Mode 0600 lets the owner open it, so the refusal comes from the file's type and not from its
  // permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  audio = read_wav(fifo);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().chain(), "could not open " + fifo.string() + ": not a regular file");

  audio = read_wav(dir.path());
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().chain(), "could not open " + dir.path().string() + ": not a regular file");

  // Its endless zeros would otherwise be refused for lacking a RIFF tag; the expected cause shows
  // that the type is checked first.
  audio = read_wav("/dev/zero");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().chain(), "could not open /dev/zero: not a regular file");
}

TEST(WavReader, LongFileReadsEverySample) {
  // Longer than the read buffer, with frames straddling its edges (3 channels of 24 bits).
  TempDir dir;
  WavShape shape;
  shape.channels = 3;
  shape.bits = 24;
  shape.rate = 8000;
  std::vector<int64_t> samples;
  const size_t frames = 50'000;
  // The three channels of a frame carry the same value, from -1500 to 1497, so the mean is that
  // value and a misread frame stands out.
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 3; ++c) samples.push_back(static_cast<int64_t>(i % 1000) * 3 - 1500);
  auto audio = read_image(dir, wav_bytes(shape, pcm_bytes(samples, 24)));
  ASSERT_TRUE(audio) << audio.error().chain();
  ASSERT_EQ(audio->samples.size(), frames);
  // A step of 997 checks 51 frames spread over the file, at changing places in the pattern of
  // 1000.
  for (size_t i = 0; i < frames; i += 997)
    EXPECT_FLOAT_EQ(audio->samples[i], static_cast<float>(static_cast<int>(i % 1000) * 3 - 1500) / 8388608.0f);
}

}  // namespace
}  // namespace brenvik
