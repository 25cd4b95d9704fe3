/*
 * Builds small WAV images in memory and checks the float samples that parse_wav returns for them.
 * It then sends an empty recording both through the tool's transcribe_samples and through the
 * engine's own call, and expects the same JSON from each.
 */
#include "tools/wav_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "tests/support/speech_checkpoint.h"

namespace {

// WAV fields are little-endian; shifting writes the low byte first whatever the host's byte order.
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A 16 kHz mono 16-bit PCM WAV holding `samples`.
std::vector<uint8_t> pcm16_wav(const std::vector<int16_t> &samples) {
  std::vector<uint8_t> w = {'R', 'I', 'F', 'F'};
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the format chunk and 8 of the
  // data header make 36, plus two per sample.
  put_u32(w, static_cast<uint32_t>(36 + 2 * samples.size()));
  for (char c : std::string("WAVEfmt ")) w.push_back(static_cast<uint8_t>(c));
  put_u32(w, 16);
  put_u16(w, 1);  // PCM
  put_u16(w, 1);  // mono
  put_u32(w, 16000);
  // Bytes per second: 16000 samples of 2 bytes each.
  put_u32(w, 32000);
  put_u16(w, 2);
  put_u16(w, 16);
  for (char c : std::string("data")) w.push_back(static_cast<uint8_t>(c));
  put_u32(w, static_cast<uint32_t>(2 * samples.size()));
  for (int16_t s : samples) put_u16(w, static_cast<uint16_t>(s));
  return w;
}

TEST(WavSamples, ReadsPcm16AndAnEmptyDataChunk) {
  std::string error;
  const auto some = velmor_tools::parse_wav(pcm16_wav({0, 16384, -32768}), error);
  ASSERT_TRUE(some) << error;
  // Samples are divided by 32768, so 16384 gives 0.5 and -32768 gives -1. These values are exact
  // in a float, which allows the plain comparison.
  EXPECT_EQ(*some, (std::vector<float>{0.0f, 0.5f, -1.0f}));
  const auto none = velmor_tools::parse_wav(pcm16_wav({}), error);
  // An empty data chunk must give a result that holds no samples, distinct from the empty result
  // of a failed parse.
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->empty());
}

// An empty recording is a recording: the tool gives the engine's silence result, not
// "invalid audio".
TEST(WavSamples, AnEmptyRecordingGivesTheSilenceResult) {
  const std::vector<uint8_t> image =
      velmor::testing::speech_checkpoint_image(velmor::testing::SpeechCheckpointConfig{});
  ASSERT_EQ(velmor_load(image.data(), image.size()), 0) << velmor_last_error();
  std::string error;
  const auto samples = velmor_tools::parse_wav(pcm16_wav({}), error);
  ASSERT_TRUE(samples) << error;
  std::string json;
  EXPECT_EQ(velmor_tools::transcribe_samples(*samples, nullptr, json), 0) << json;
  // The count passed below is 0; the variable only supplies a valid pointer.
  const float one = 0.0f;
  std::vector<char> out(1 << 16);
  ASSERT_EQ(
      velmor_transcribe(&one, 0, nullptr, nullptr, 1, out.data(), static_cast<int>(out.size())), 0);
  EXPECT_EQ(json, out.data());
  // The model is global, so it is deleted and the pointer cleared together; otherwise later code
  // would find a dangling pointer.
  delete velmor::speech_model;
  velmor::speech_model = nullptr;
}

}  // namespace
