/*
 * Checks how a Whisper live stream gathers audio, when it runs a pass over it, and what it then
 * commits, keeps as pending or cuts away. A scripted provider replaces the library, so each test
 * picks the segments a pass returns and sees how many samples it was given. Segment times count
 * from the start of the held buffer; adding the stream's offset turns them into times from the
 * stream's start. Cutting audio from the front therefore has to move the offset by the same
 * amount. Sample counts are at 16000 per second.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/speech/whisper_stream.h"

namespace brenvik {
namespace {

// A pass that answers the segments it is given and notes how much audio it saw.
struct ScriptedPass {
  std::vector<SpeechSegment> segments;
  std::vector<size_t> seen;
  bool fails = false;
  SegmentProvider provider() {
    // The provider captures this, so the ScriptedPass must outlive every step that uses it.
    return [this](std::span<const float> audio) -> Result<std::vector<SpeechSegment>> {
      seen.push_back(audio.size());
      if (fails) return fail("speech engine error: Failed to run the encoder.");
      return segments;
    };
  }
};

WhisperStream stream_holding(size_t samples, float offset = 0) {
  WhisperStream s;
  s.language = "ar";
  // Each sample holds its own index, so a test can tell which audio remains after a trim; floats
  // hold whole numbers of this size exactly.
  for (size_t i = 0; i < samples; ++i) s.samples.push_back(static_cast<float>(i));
  s.offset = offset;
  return s;
}

TEST(WhisperStreamSteps, PassesCommitsAndTrims) {
  const std::vector<SpeechSegment> three = {{"a", 0, 1}, {"b c", 1, 2.5f}, {"d", 3, 4}};
  struct Case {
    const char *name;
    size_t held;       // samples before the chunk
    size_t since;      // samples since the last pass, before the chunk
    size_t chunk;
    std::vector<SpeechSegment> segments;
    bool pass;
    std::string text;
    size_t words;
    std::string pending;
    size_t left;   // samples held afterwards
    float offset;  // afterwards, from 10
  };
  // A pass needs 32000 new samples (2 s), so 15000 + 16000 is too few, or a full buffer of 400000
  // (25 s), which 399000 + 1000 reaches with only 31000 new ones. From 8 s on, all segments but
  // the last are committed and the buffer is cut at the last one's start: 118000 + 32000 = 150000
  // held, "d" starts at 3 s, so 48000 go and the offset moves from 10 to 13. At the limit
  // everything is committed and the offset moves by 25 to 35.
  const Case cases[] = {
      {"below the step", 0, 0, 16000, three, false, "", 0, "old", 16000, 10},
      {"below the step again", 16000, 15000, 16000, three, false, "", 0, "old", 32000, 10},
      {"the step, short buffer: nothing committed", 16000, 16000, 16000, three, true, "", 0,
       "a b c d", 32000, 10},
      {"8 s reached: all but the last", 118000, 0, 32000, three, true, "a b c", 3, "d", 150000 - 48000,
       13},
      {"one segment at 8 s: kept as pending", 118000, 0, 32000, {{"x", 0.5f, 9}}, true, "", 0,
       "x", 150000, 10},
      {"no segment below the limit keeps the audio", 118000, 0, 32000, {}, true, "", 0, "", 150000,
       10},
      {"the limit: everything, buffer emptied", 384000, 0, 16000, three, true, "a b c d", 4, "", 0,
       35},
      {"the limit without segments still empties", 384000, 0, 16000, {}, true, "", 0, "", 0, 35},
      {"the limit is reached without a full step", 399000, 30000, 1000, three, true, "a b c d", 4,
       "", 0, 35},
      {"a segment start past the buffer cuts it whole", 200000, 0, 40000,
       {{"a", 0, 1}, {"b", 1e9f, 1e9f}}, true, "a", 1, "b", 0, 25},
      {"a negative start cuts nothing", 200000, 0, 40000, {{"a", 0, 1}, {"b", -3, 1}}, true, "a",
       1, "b", 240000, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stream_holding(c.held, 10);
    s.samples_since_pass = c.since;
    s.pending = "old";
    ScriptedPass pass{c.segments, {}};
    const std::vector<float> chunk(c.chunk, -1.0f);
    auto u = whisper_stream_step(s, chunk, pass.provider());
    ASSERT_TRUE(u) << u.error().chain();
    EXPECT_EQ(pass.seen.size(), c.pass ? 1u : 0u);
    if (c.pass) {
      EXPECT_EQ(pass.seen[0], c.held + c.chunk);
    }
    EXPECT_EQ(u->text, c.text);
    EXPECT_EQ(u->words.size(), c.words);
    EXPECT_EQ(u->pending, c.pending);
    // Without a pass the old pending text is repeated; a pass replaces it, even with nothing.
    EXPECT_EQ(s.pending, c.pending);
    EXPECT_EQ(u->language, "ar");
    EXPECT_EQ(s.samples.size(), c.left);
    EXPECT_FLOAT_EQ(s.offset, c.offset);
    // The counter restarts at 0 after a pass and otherwise grows by the chunk.
    EXPECT_EQ(s.samples_since_pass, c.pass ? 0u : c.since + c.chunk);
  }
}

TEST(WhisperStreamSteps, TrimKeepsTheAudioOfTheFirstOpenSegment) {
  auto s = stream_holding(150000 - 16000);
  // The last segment starts at 2.5 s, which is 40000 samples; the chunk's samples are all -1, so
  // the front value checked below can only come from the held audio.
  ScriptedPass pass{{{"a", 0, 1}, {"b", 1, 2}, {"c", 2.5f, 4}}, {}};
  const std::vector<float> chunk(16000, -1.0f);
  s.samples_since_pass = 16000;
  auto u = whisper_stream_step(s, chunk, pass.provider());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text, "a b");
  ASSERT_EQ(s.samples.size(), 150000u - 40000u);
  EXPECT_EQ(s.samples.front(), 40000.0f);  // the sample at 2.5 s moved to the front
  EXPECT_FLOAT_EQ(s.offset, 2.5f);
  EXPECT_EQ(u->pending, "c");
}

TEST(WhisperStreamSteps, WordsCarryTheirSegmentsTimesFromTheStreamStart) {
  auto s = stream_holding(0, 10);
  // Only the first segment is committed, and "d" does not turn up as pending here. The no-break
  // space separates words but stays in the text, and all three words share the segment's times: 10
  // + 1.5 and 10 + 2.25.
  auto u = commit_segments(s, {{"a b\u00A0c", 1.5f, 2.25f}, {"d", 3, 4}}, 1);
  ASSERT_EQ(u.words.size(), 3u);
  for (const auto &w : u.words) {
    EXPECT_FLOAT_EQ(w.start, 11.5f);
    EXPECT_FLOAT_EQ(w.end, 12.25f);
  }
  EXPECT_EQ(u.words[2].word, "c");
  EXPECT_EQ(u.text, "a b\u00A0c");
  EXPECT_EQ(u.pending, "");
  EXPECT_EQ(u.language, "ar");
}

TEST(WhisperStreamSteps, AFailedPassKeepsTheAudio) {
  auto s = stream_holding(16000);
  s.samples_since_pass = 16000;
  s.pending = "p";
  ScriptedPass pass;
  pass.fails = true;
  const std::vector<float> chunk(16000, 0.0f);
  auto u = whisper_stream_step(s, chunk, pass.provider());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "speech engine error: Failed to run the encoder.");
  // The chunk was added before the pass ran and is not taken back, so 16000 + 16000 samples wait
  // for the next try.
  EXPECT_EQ(s.samples.size(), 32000u);
  EXPECT_EQ(s.pending, "p");
  // The next chunk retries only once a step of new audio has come.
  pass.fails = false;
  ASSERT_TRUE(whisper_stream_step(s, std::vector<float>(16000), pass.provider()));
  EXPECT_EQ(pass.seen.size(), 1u);
  ASSERT_TRUE(whisper_stream_step(s, std::vector<float>(16000), pass.provider()));
  // The first entry is the failed pass. It reset the counter as well, so one more chunk of 16000
  // ran nothing and the second brought the buffer to 64000.
  EXPECT_EQ(pass.seen, (std::vector<size_t>{32000, 64000}));
}

TEST(WhisperStreamSteps, FinishRunsOnceFromAQuarterSecond) {
  ScriptedPass pass{{{"x y", 0.5f, 1}}, {}};
  // A quarter second is 4000 samples. One fewer ends the stream without a pass, and its pending
  // text is dropped rather than committed.
  auto short_stream = stream_holding(3999, 4);
  short_stream.pending = "never shown";
  auto none = whisper_stream_finish(short_stream, pass.provider());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (StreamUpdate{"", {}, "", "ar"}));
  EXPECT_TRUE(pass.seen.empty());

  auto enough = stream_holding(4000, 4);
  enough.pending = "never shown";
  auto last = whisper_stream_finish(enough, pass.provider());
  ASSERT_TRUE(last);
  // The finish pass commits even a single segment, with times moved by the offset: 4 + 0.5 and 4 +
  // 1.
  EXPECT_EQ(*last, (StreamUpdate{"x y", {{"x", 4.5f, 5}, {"y", 4.5f, 5}}, "", "ar"}));
  EXPECT_EQ(pass.seen, std::vector<size_t>{4000});
}

TEST(WhisperStreamSteps, SecondsToSamplesSaturates) {
  EXPECT_EQ(seconds_to_samples(1.5f, 100000), 24000u);
  EXPECT_EQ(seconds_to_samples(-1.0f, 100000), 0u);
  // The second argument caps the result. NaN and negative times give 0, and the cap has to apply
  // before the conversion, since turning a float that is out of range into an integer is undefined
  // in C++.
  EXPECT_EQ(seconds_to_samples(std::nanf(""), 100000), 0u);
  EXPECT_EQ(seconds_to_samples(INFINITY, 100000), 100000u);
  EXPECT_EQ(seconds_to_samples(1e30f, SIZE_MAX), SIZE_MAX);
  // 0.00001 s is 0.16 of a sample, which rounds down to 0.
  EXPECT_EQ(seconds_to_samples(0.00001f, 100000), 0u);
}

TEST(WhisperStreamSteps, UnicodeSpace) {
  // Only the ends are trimmed; the space inside stays.
  EXPECT_EQ(trim_unicode_space("\u3000 \t ab c\u2029\n"), "ab c");
  EXPECT_EQ(trim_unicode_space(" \u00A0 "), "");
  // A run of two spaces gives no empty word between them, and text made only of spaces gives no
  // words at all.
  EXPECT_EQ(split_unicode_space("\u0645\u0631\u062D\u0628\u0627\u2003\u0628\u0643  x"),
            (std::vector<std::string>{"\u0645\u0631\u062D\u0628\u0627", "\u0628\u0643", "x"}));
  EXPECT_TRUE(split_unicode_space(" \u205F").empty());
}

}  // namespace
}  // namespace brenvik
