#include "pipeline/audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "tests/pipeline/support/recording_sink.h"

namespace brenvik {
namespace {

using testing::RecordingSink;
using Clock = std::chrono::steady_clock;

TEST(CaptureMixing, ConversionsOfTheThreeFormats) {
  EXPECT_EQ(convert_i16(-32768), -1.0f);
  EXPECT_EQ(convert_i16(32767), 0.999969482421875f);
  EXPECT_EQ(convert_i16(0), 0.0f);
  EXPECT_EQ(convert_i32(std::numeric_limits<int32_t>::min()), -1.0f);
  // Rounded to a float before scaling: 2^31 - 1 becomes exactly 1.
  EXPECT_EQ(convert_i32(std::numeric_limits<int32_t>::max()), 1.0f);
  EXPECT_EQ(convert_i32(1 << 16), 0x1p-15f);
}

TEST(CaptureMixing, StereoFramesAverageAndAnIncompleteFrameIsDropped) {
  std::vector<float> stereo(1001);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(i) / 1000.0f;
  auto [tx, rx] = make_channel<AudioChunk>();
  CaptureState state{tx, {}, 2};
  send_mono_chunk(state, stereo);
  auto chunk = rx.try_recv();
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), 500u);
  for (size_t f = 0; f < 500; ++f) ASSERT_EQ((*chunk)[f], (stereo[2 * f] + stereo[2 * f + 1]) / 2.0f);
}

TEST(CaptureMixing, EveryFormatGivesOneChunkPerBufferEmptyOnesToo) {
  auto [tx, rx] = make_channel<AudioChunk>();
  CaptureState mono{tx, {}, 1};
  const int16_t i16[] = {-32768, 16384, 0};
  on_input_i16(mono, i16);
  EXPECT_EQ(rx.try_recv(), (AudioChunk{-1.0f, 0.5f, 0.0f}));

  CaptureState three{tx, {}, 3};
  const int32_t i32[] = {std::numeric_limits<int32_t>::min(), 0, 0, 5};
  on_input_i32(three, i32);
  EXPECT_EQ(rx.try_recv(), (AudioChunk{-1.0f / 3.0f}));

  // Fewer samples than one frame: still one (empty) chunk.
  on_input_i32(three, std::span<const int32_t>(i32, 2));
  EXPECT_EQ(rx.try_recv(), AudioChunk{});
  EXPECT_FALSE(rx.try_recv());

  // The mono buffer is reused and keeps its room.
  EXPECT_GE(three.mono.capacity(), 1u);
}

TEST(CaptureMixing, ByteBuffersNeedNoAlignment) {
  // The sound server's buffers are bytes; a sample may start at any address.
  alignas(4) unsigned char bytes[1 + 2 * sizeof(float)];
  const float values[2] = {0.25f, 0.75f};
  std::memcpy(bytes + 1, values, sizeof values);
  std::vector<float> mono;
  mix_to_mono(CaptureFormat::f32, bytes + 1, sizeof values, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.5f}));
  // A trailing partial sample holds no sample.
  mix_to_mono(CaptureFormat::f32, bytes + 1, sizeof values - 1, 1, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.25f}));
}

TEST(CaptureMixing, StreamErrorsReachEveryWindow) {
  RecordingSink sink;
  report_stream_error(sink, "A buffer underrun or overrun occurred.");
  EXPECT_EQ(sink.events(), (std::vector<testing::RecordedEvent>{
                               {"", "error", "\"Microphone problem: A buffer underrun or overrun occurred.\""}}));
}

TEST(DictationLevel, LevelsAndPayloads) {
  EXPECT_EQ(sound_level({}), 0.0f);
  const std::vector<float> square = {1.0f, -1.0f, 1.0f, -1.0f};
  EXPECT_EQ(sound_level(square), 1.0f);
  EXPECT_EQ(sound_level(std::vector<float>(10, 0.0f)), 0.0f);
  EXPECT_EQ(serialize_level(1.0f), "1.0");
  EXPECT_EQ(serialize_level(0.0f), "0.0");
  EXPECT_EQ(serialize_level(0.1f), "0.1");
  EXPECT_EQ(serialize_level(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(serialize_level(std::numeric_limits<float>::infinity()), "null");
}

TEST(DictationLevel, AtMostOneLevelPer50MsAndTheChunkAfterIt) {
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<AudioChunk>();
  DictationCaptureState state{sink, tx, Clock::now(), {}, 1};
  const float square[] = {0.5f, -0.5f};
  // Within 50 ms of the reference time: no level, but the chunk.
  on_dictation_input(state, CaptureFormat::f32, square, sizeof square);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(rx.try_recv(), (AudioChunk{0.5f, -0.5f}));

  state.last_level = Clock::now() - std::chrono::milliseconds(60);
  on_dictation_input(state, CaptureFormat::f32, square, sizeof square);
  on_dictation_input(state, CaptureFormat::f32, square, sizeof square);  // too soon again
  EXPECT_EQ(sink->events(), (std::vector<testing::RecordedEvent>{{"widget", "level", "0.5"}}));
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());

  // Due, with no complete frame: level 0. A NaN sample gives null.
  state.last_level = Clock::now() - std::chrono::milliseconds(60);
  on_dictation_input(state, CaptureFormat::f32, square, 3);
  state.last_level = Clock::now() - std::chrono::milliseconds(60);
  const float nan[] = {std::numeric_limits<float>::quiet_NaN()};
  on_dictation_input(state, CaptureFormat::f32, nan, sizeof nan);
  EXPECT_EQ(sink->payloads("level"), (std::vector<std::string>{"0.5", "0.0", "null"}));

  // A reference time ahead of the clock counts as not yet due.
  state.last_level = Clock::now() + std::chrono::seconds(5);
  on_dictation_input(state, CaptureFormat::f32, square, sizeof square);
  EXPECT_EQ(sink->payloads("level").size(), 3u);
}

TEST(DictationLevel, BuffersEvery10MsGiveALevelAbout50MsApart) {
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_channel<AudioChunk>();
  DictationCaptureState state{sink, tx, Clock::now(), {}, 2};
  const int16_t frame[] = {16384, 16384};
  const auto start = Clock::now();
  int buffers = 0;
  // At least 300 ms, and on until the first level (a loaded machine may oversleep).
  while (Clock::now() - start < std::chrono::milliseconds(300) ||
         (sink->payloads("level").empty() && Clock::now() - start < std::chrono::seconds(20))) {
    on_dictation_input(state, CaptureFormat::i16, frame, sizeof frame);
    ++buffers;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto elapsed = Clock::now() - start;
  const auto levels = sink->payloads("level");
  // Never more than one per 50 ms (a slow machine may give fewer).
  EXPECT_LE(levels.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(50)));
  EXPECT_GE(levels.size(), 1u);
  for (const auto &l : levels) EXPECT_EQ(l, "0.5");
  int chunks = 0;
  while (rx.try_recv()) ++chunks;
  EXPECT_EQ(chunks, buffers);
}

}  // namespace
}  // namespace brenvik
