/*
 * Checks transcription of a whole recording, with scripted passes in place of decoding. Up to 30 s
 * go through one pass. A longer recording is split into windows: window_cut picks where one window
 * ends and the next begins, and merge_window_words moves new words to recording time and drops
 * those already committed. The two belong together, because a window that starts at the cut may
 * decode the last committed word again. The run helper gathers the returned count, the text and
 * the JSON of one call.
 */
#include "engine/transcribe/transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/search/sentence_ends.h"
#include "engine/velmor.h"
#include "tests/support/scripted_passes.h"

namespace velmor {
namespace {

using testing::decoded_pass;
using testing::ScriptedPasses;
using testing::ScriptedSpeechModel;

// Sample i holds the value i, so a pass's first sample tells where its span began.
std::vector<float> counting_samples(size_t n) {
  std::vector<float> samples(n);
  std::iota(samples.begin(), samples.end(), 0.0f);
  return samples;
}

std::vector<std::string> texts(const std::vector<EngineWord> &words) {
  std::vector<std::string> out;
  for (const EngineWord &w : words) out.push_back(w.text);
  return out;
}

// The result is not the token_count a pass reports: the short test gets 2 for its two text tokens
// while its pass reports 4.
struct Transcription {
  int64_t result;
  std::string json;
  std::string text;
};

Transcription run(const std::vector<float> &samples, ScriptedPasses &passes, int32_t language = -1,
                  bool word_timestamps = true, const char *phrases = nullptr,
                  std::string_view prefix = "") {
  char out[4096];
  Transcription t;
  t.result =
      transcribe_audio(samples.data(), static_cast<int32_t>(samples.size()), language, phrases,
                       word_timestamps, prefix, &t.text, out, sizeof out, passes.provider());
  t.json = out;
  return t;
}

TEST(WindowCut, Rules) {
  const std::string_view en = abbreviations_for_language("en");
  // The latest sentence end wins if it lies between 0.4 of the window, 12 s, and 0.5 s before its
  // end, 29.5 s, both included; the window's last word counts as a sentence end even without a
  // full stop. Failing that, the cut is the last word end at or before 29 s, and failing that the
  // whole 30 s are kept.
  const struct {
    const char *name;
    std::vector<EngineWord> words;
    double cut;
  } cases[] = {
      {"no words", {}, 30.0},
      {"last sentence end wins",
       {{"One.", 0, 13.0, 1}, {"Two.", 13, 20.0, 1}, {"Three", 20, 25.0, 1}, {"four", 25, 29.8, 1}},
       20.0},
      {"the window's last word ends a sentence when it ends early enough",
       {{"One.", 0, 13.0, 1}, {"Two", 13, 20.0, 1}, {"three", 20, 29.5, 1}},
       29.5},
      {"sentence end 0.5 s before the end still counts",
       {{"One.", 0, 13.0, 1}, {"Two.", 13, 29.5, 1}, {"Three", 29.5, 29.9, 1}},
       29.5},
      {"sentence end too close to the end",
       {{"One.", 0, 13.0, 1}, {"Two.", 13, 29.6, 1}, {"Three", 29.6, 29.9, 1}},
       13.0},
      {"only sentence end before 0.4: last word ending 1 s early",
       {{"One.", 0, 11.0, 1}, {"Two", 11, 28.0, 1}, {"three", 28, 29.7, 1}},
       28.0},
      {"sentence end exactly at 0.4",
       {{"One.", 0, 12.0, 1}, {"Two", 12, 28.0, 1}, {"three", 28, 29.9, 1}},
       12.0},
      {"abbreviation is no sentence end",
       {{"Dr.", 0, 15.0, 1}, {"Smith", 15, 27.0, 1}, {"came", 27, 29.8, 1}},
       27.0},
      {"no word ends 1 s early", {{"One", 0, 29.1, 1}, {"two", 29.1, 29.9, 1}}, 30.0},
      {"ends that are not numbers are ignored",
       {{"One.", 0, std::nan(""), 1}, {"Two", 0, 29.9, 1}},
       30.0},
  };
  // For the expected 28.0, "One." at 11 s is too early and the last word at 29.7 s too late for a
  // sentence end, so the latest word end up to 29 s decides.
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(window_cut(c.words, 30.0, en), c.cut) << c.name;
}

TEST(MergeWindowWords, DropsBeforeCommitTimeAndSeamRepeats) {
  // Words starting well before the commit time go first: against 12.0, 11.9 goes and 11.95 stays.
  // Then the leading words are compared with the last committed ones, one word, then two, up to
  // five, and the first count that matches is dropped. With "o p q" committed, one and two fail
  // and three match. With "a a", one already matches, so the second "a" stays.
  const struct {
    const char *name;
    std::vector<EngineWord> committed;
    double commit_time;
    std::vector<EngineWord> words;  // relative to the offset 10.0
    std::vector<std::string> kept;
  } cases[] = {
      {"nothing committed", {}, 0.0, {{"a", 0.0, 0.5, 1}, {"b", 0.5, 1, 1}}, {"a", "b"}},
      {"0.1 s before the commit time is dropped, 0.05 s stays",
       {},
       12.0,
       {{"x", 1.9, 2.0, 1}, {"y", 1.95, 2.1, 1}, {"z", 2.2, 2.5, 1}},
       {"y", "z"}},
      {"one repeated word",
       {{"p", 10, 11, 1}, {"q", 11, 12, 1}},
       12.0,
       {{"q", 2.0, 2.3, 1}, {"r", 2.3, 2.6, 1}},
       {"r"}},
      {"three repeated words",
       {{"o", 9, 10, 1}, {"p", 10, 11, 1}, {"q", 11, 12, 1}},
       12.0,
       {{"o", 2.5, 2.6, 1}, {"p", 2.6, 2.7, 1}, {"q", 2.7, 2.8, 1}, {"r", 2.8, 3, 1}},
       {"r"}},
      {"the smallest matching count wins",
       {{"a", 9, 10, 1}, {"a", 10, 11, 1}},
       11.0,
       {{"a", 1.0, 1.2, 1}, {"a", 1.2, 1.4, 1}, {"b", 1.4, 2, 1}},
       {"a", "b"}},
      {"repeat more than 1 s after the commit time is kept",
       {{"q", 11, 12, 1}},
       12.0,
       {{"q", 3.0, 3.3, 1}, {"r", 3.3, 3.6, 1}},
       {"q", "r"}},
      {"texts compared exactly", {{"q", 11, 12, 1}}, 12.0, {{"Q", 2.0, 2.3, 1}}, {"Q"}},
      {"at most five words",
       {{"a", 5, 6, 1},
        {"b", 6, 7, 1},
        {"c", 7, 8, 1},
        {"d", 8, 9, 1},
        {"e", 9, 10, 1},
        {"f", 10, 11, 1}},
       11.0,
       {{"a", 1, 1.1, 1},
        {"b", 1.1, 1.2, 1},
        {"c", 1.2, 1.3, 1},
        {"d", 1.3, 1.4, 1},
        {"e", 1.4, 1.5, 1},
        {"f", 1.5, 1.6, 1}},
       {"a", "b", "c", "d", "e", "f"}},
  };
  // Six repeated words are all kept, because only a comparison of six would match and it stops at
  // five. A first word at 13.0, a full second after the commit time of 12.0, is kept too, although
  // its text repeats.
  for (const auto &c : cases) {
    StreamWords state;
    state.committed_words = c.committed;
    state.commit_time = c.commit_time;
    // A leftover entry from an earlier pass: the merge must replace the list, not add to it.
    state.pass_words = {{"stale", 0, 0, 0}};
    merge_window_words(state, c.words, 10.0);
    EXPECT_EQ(texts(state.pass_words), c.kept) << c.name;
  }
  // Kept words are moved by the offset.
  StreamWords state;
  merge_window_words(state, {{"a", 0.25, 0.5, 0.7}}, 10.0);
  ASSERT_EQ(state.pass_words.size(), 1u);
  EXPECT_DOUBLE_EQ(state.pass_words[0].start, 10.25);
  EXPECT_DOUBLE_EQ(state.pass_words[0].end, 10.5);
  EXPECT_DOUBLE_EQ(state.pass_words[0].probability, 0.7);
}

TEST(TranscribeShort, OnePassWithTextTokensAndTimings) {
  ScriptedSpeechModel model({"Hello", "world."});
  ScriptedPasses passes;
  PassOutcome pass = decoded_pass({{"Hello", 0.1, 0.5, 0.9}, {"world.", 0.6, 1.2, 0.8}}, 0);
  pass.result.tokens = model.tokens({"Hello", "world."});
  // The ttft figure is setup time plus time to the first token, 0.03 + 0.02 s = 50.0 ms; the
  // decode rate is token_count over decode_seconds, 4 / 0.5 = 8.0.
  pass.result.first_token_seconds = 0.02;
  pass.setup_seconds = 0.03;
  pass.result.token_count = 4;
  pass.result.decode_seconds = 0.5;
  passes.script = {pass};

  // The caller asks for language 1, yet the JSON names the one the pass reports, 0. The prefix
  // goes on the top-level keys only, not on those inside each word.
  const Transcription t = run(counting_samples(kWindowSamples), passes, 1, true, "Hello", "x_");
  EXPECT_EQ(t.result, 2);
  EXPECT_EQ(t.text, "Hello world.");
  EXPECT_EQ(t.json, R"({"x_text":"Hello world.","x_language":"en","x_words":[{"word":"Hello",)"
                    R"("start":0.10,"end":0.50,"probability":0.900},{"word":"world.","start":0.60,)"
                    R"("end":1.20,"probability":0.800}],"x_ttft_ms":50.0,"x_decode_tps":8.0})");
  // Exactly 30 s is one pass over everything, with the caller's choices; the phrases
  // are looked at inside the pass only.
  ASSERT_EQ(passes.calls.size(), 1u);
  EXPECT_EQ(passes.calls[0].sample_count, 480000u);
  EXPECT_EQ(passes.calls[0].options.language, 1);
  EXPECT_TRUE(passes.calls[0].options.word_timestamps);
  EXPECT_TRUE(passes.calls[0].options.refresh_phrases);
  EXPECT_EQ(passes.calls[0].phrases, "Hello");
  EXPECT_TRUE(passes.phrase_updates.empty());
}

TEST(TranscribeShort, SilentPassIsAnEmptyResult) {
  ScriptedSpeechModel model({"a"});
  ScriptedPasses passes;  // nothing scripted: the gate stays shut
  const Transcription t = run(counting_samples(100), passes, -1, false);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.json, R"({"text":"","language":"","ttft_ms":0.0,"decode_tps":0.0})");
  EXPECT_FALSE(passes.calls[0].options.word_timestamps);
}

TEST(TranscribeShort, EmptyRecordingThroughTheCInterface) {
  ScriptedSpeechModel model({"a"});
  const float sample = 0.0f;
  char out[256];
  EXPECT_EQ(velmor_transcribe(&sample, 0, nullptr, nullptr, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"text":"","language":"","ttft_ms":0.0,"decode_tps":0.0})");
  // With timestamps asked for, the words key is present even when the list is empty. The requested
  // "de" is not echoed as the language.
  EXPECT_EQ(velmor_transcribe(&sample, 0, "de", nullptr, 1, out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"text":"","language":"","words":[],"ttft_ms":0.0,"decode_tps":0.0})");
  EXPECT_STREQ(velmor_last_error(), "");
  // A buffer too small cuts the text; the result is unchanged.
  char small[10];
  // Ten bytes hold nine characters and the closing zero, so what remains is not complete JSON, and
  // the return value does not tell.
  EXPECT_EQ(velmor_transcribe(&sample, 0, nullptr, nullptr, 0, small, sizeof small), 0);
  EXPECT_STREQ(small, R"({"text":")");
}

TEST(TranscribeLong, WindowsCutAtSentenceEndsAndSeamWordsKeptOnce) {
  ScriptedSpeechModel model({"One", "two.", "Three", "four", "five"});
  ScriptedPasses passes;
  // "two." ends at 20 s before a capital, within 12 to 29.5 s, so the cut falls there. "Three" and
  // "four" lie past it and are taken from the second window instead, which shows in their
  // probabilities of 0.700 and 0.600.
  PassOutcome first = decoded_pass({{"One", 1.0, 2.0, 0.9},
                                    {"two.", 2.0, 20.0, 0.9},
                                    {"Three", 20.5, 21.0, 0.9},
                                    {"four", 21.0, 29.8, 0.9}},
                                   1);
  first.result.token_count = 6;
  first.result.decode_seconds = 0.25;
  // The second window starts at the cut and decodes the seam word again.
  PassOutcome second = decoded_pass({{"two.", 0.0, 0.3, 0.8},
                                     {"Three", 0.5, 1.0, 0.7},
                                     {"four", 1.0, 9.0, 0.6},
                                     {"five", 9.0, 9.9, 0.5}},
                                    2);
  // The figures below follow from these: 0.2 + 0.1 s is 300.0 ms, and 6 + 4 tokens over 0.25 +
  // 0.25 s are 20.0 per second.
  second.result.first_token_seconds = 0.2;
  second.setup_seconds = 0.1;
  second.result.token_count = 4;
  second.result.decode_seconds = 0.25;
  passes.script = {first, second};

  const Transcription t = run(counting_samples(480001), passes, -1, true, "One\ntwo");
  ASSERT_EQ(passes.calls.size(), 2u);
  EXPECT_EQ(passes.calls[0].sample_count, 480000u);
  EXPECT_EQ(passes.calls[0].first_sample, 0.0f);
  EXPECT_EQ(passes.calls[1].first_sample, 320000.0f);  // the cut at 20 s
  EXPECT_EQ(passes.calls[1].sample_count, 160001u);
  for (const auto &call : passes.calls) {
    // The language found in the first window is not passed on; both windows get the caller's
    // choice.
    EXPECT_EQ(call.options.language, -1);
    EXPECT_TRUE(call.options.word_timestamps);
    // Phrases are updated once for the whole recording, so the passes must not refresh them,
    // unlike the single pass of a short one.
    EXPECT_FALSE(call.options.refresh_phrases);
  }
  EXPECT_EQ(passes.phrase_updates, std::vector<std::string>{"One\ntwo"});

  EXPECT_EQ(t.text, "One two. Three four five");
  EXPECT_EQ(t.result, 5);  // one token per word in this vocabulary
  // The last window's language; ttft from the first pass that reported one; the
  // figures of all windows summed.
  EXPECT_EQ(t.json, R"({"text":"One two. Three four five","language":"fr","words":[)"
                    R"({"word":"One","start":1.00,"end":2.00,"probability":0.900},)"
                    R"({"word":"two.","start":2.00,"end":20.00,"probability":0.900},)"
                    R"({"word":"Three","start":20.50,"end":21.00,"probability":0.700},)"
                    R"({"word":"four","start":21.00,"end":29.00,"probability":0.600},)"
                    R"({"word":"five","start":29.00,"end":29.90,"probability":0.500}],)"
                    R"("ttft_ms":300.0,"decode_tps":20.0})");
}

TEST(TranscribeLong, UncutWindowsFollowEachOther) {
  ScriptedSpeechModel model({"a"});
  ScriptedPasses passes;  // silent windows have no words: each is kept whole
  // Two full windows of 480000 samples leave one sample over, and even that gets its own pass.
  const Transcription t = run(counting_samples(960001), passes, 0, false);
  ASSERT_EQ(passes.calls.size(), 3u);
  EXPECT_EQ(passes.calls[1].first_sample, 480000.0f);
  EXPECT_EQ(passes.calls[2].first_sample, 960000.0f);
  EXPECT_EQ(passes.calls[2].sample_count, 1u);
  EXPECT_EQ(passes.calls[0].options.language, 0);
  EXPECT_EQ(t.result, 0);
  EXPECT_EQ(t.json, R"({"text":"","language":"","ttft_ms":0.0,"decode_tps":0.0})");
}

TEST(TranscribeLong, FallbackCutAndWordsPastTheCut) {
  ScriptedSpeechModel model({"one", "two", "three", "four"});
  ScriptedPasses passes;
  // No sentence end: cut after "two", the last word ending 1 s before the window end;
  // "three" lies after the cut and is decoded again by the next window.
  passes.script = {decoded_pass({{"one", 1, 5, 1}, {"two", 5, 28.5, 1}, {"three", 28.5, 29.6, 1}}),
                   decoded_pass({{"three", 0.0, 1.0, 1}, {"four", 1.0, 2.0, 1}})};
  const Transcription t = run(counting_samples(490000), passes, -1, false);
  ASSERT_EQ(passes.calls.size(), 2u);
  // 28.5 s times 16000 is sample 456000. "three" ends at 29.6 s, past the 29.5 s limit for a
  // sentence end, so it cannot be the cut.
  EXPECT_EQ(passes.calls[1].first_sample, 456000.0f);
  EXPECT_EQ(t.text, "one two three four");
  EXPECT_EQ(t.result, 4);
  EXPECT_EQ(t.json.find("\"words\""), std::string::npos);
}

TEST(TranscribeLong, ACutThatRoundsToNoSampleStillAdvances) {
  ScriptedSpeechModel model({"x"});
  ScriptedPasses passes;
  // The only word end, 0.00001 s, becomes the cut, which is 0.16 of a sample and rounds to 0. At
  // least one sample must be stepped over, or the same span would be decoded again without end.
  passes.script = {decoded_pass({{"x", 0.0, 0.00001, 1}})};
  const Transcription t = run(counting_samples(480001), passes, -1, false);
  ASSERT_EQ(passes.calls.size(), 2u);
  EXPECT_EQ(passes.calls[1].first_sample, 1.0f);
  EXPECT_EQ(passes.calls[1].sample_count, 480000u);
  EXPECT_EQ(t.text, "x");
}

TEST(SecondsToSamples, RoundsHalvesAwayAndSaturates) {
  EXPECT_EQ(seconds_to_samples(1.0), 16000);
  EXPECT_EQ(seconds_to_samples(0.5 / 16000), 1);
  EXPECT_EQ(seconds_to_samples(-0.5 / 16000), -1);
  EXPECT_EQ(seconds_to_samples(0.4 / 16000), 0);
  EXPECT_EQ(seconds_to_samples(std::nan("")), 0);
  // Converting a double outside the range of int64_t is undefined in C++, so such values must be
  // limited first. Only a magnitude above 2^61 is asked for, which leaves the exact limit open.
  EXPECT_GT(seconds_to_samples(1e300), int64_t{1} << 61);
  EXPECT_LT(seconds_to_samples(-1e300), -(int64_t{1} << 61));
}

}  // namespace
}  // namespace velmor
