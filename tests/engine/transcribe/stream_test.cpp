/*
 * Drives streaming transcription with scripted passes, so a test fixes the words each pass returns
 * and checks what the stream does with them. Samples join a buffer, a pass decodes the buffer, and
 * words are committed once two passes in a row agree on them; the rest stay pending. The front of
 * the buffer is then dropped at sentence ends or length bounds, while word times stay in stream
 * time. Fixture tests share the global stream_* state, which must be reset around each one; the
 * StreamBuffer tests build a StreamState of their own.
 */
#include "engine/transcribe/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/search/sentence_ends.h"
#include "engine/transcribe/transcribe.h"
#include "engine/velmor.h"
#include "tests/support/scripted_passes.h"

namespace velmor {
namespace {

using testing::decoded_pass;
using testing::ScriptedPasses;
using testing::ScriptedSpeechModel;

std::vector<std::string> texts(const std::vector<EngineWord> &words) {
  std::vector<std::string> out;
  for (const EngineWord &w : words) out.push_back(w.text);
  return out;
}

// The pass time is wall-clock time: tests compare everything else.
std::string without_pass_ms(const std::string &json) {
  return std::regex_replace(json, std::regex(R"("pass_ms":[0-9]+\.[0-9])"), "\"pass_ms\":#");
}

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() : model({"hello", "world", "again", "now", "a", "b", "c", "d", "x"}) {
    // The stream state is global and outlives the fixture object, so it is cleared here and again
    // in the destructor: a test neither inherits audio or words nor leaves them behind.
    reset_stream_state();
  }
  ~StreamTest() override { reset_stream_state(); }

  // Feeds n samples whose values are their stream sample indices.
  int process(int64_t n, int32_t language = -1, const char *phrases = nullptr) {
    std::vector<float> samples(static_cast<size_t>(n));
    // A float holds whole numbers exactly up to 16777216, far above the indices used here, so the
    // first sample a pass sees tells exactly where the buffer starts.
    std::iota(samples.begin(), samples.end(), static_cast<float>(fed));
    fed += n;
    char buffer[8192];
    const int result =
        stream_transcribe_process(n > 0 ? samples.data() : nullptr, static_cast<int32_t>(n),
                                  language, phrases, buffer, sizeof buffer, passes.provider());
    json = buffer;
    return result;
  }

  int stop() {
    char buffer[8192];
    const int result = stream_transcribe_stop(buffer, sizeof buffer);
    json = buffer;
    fed = 0;
    return result;
  }

  ScriptedSpeechModel model;
  ScriptedPasses passes;
  std::string json;
  int64_t fed = 0;
};

// Agreement is by text: "world" ends at 1.20 in the first pass and at 1.25 in the second and still
// commits, with the end and probability of the later pass.
TEST_F(StreamTest, WordsCommitWhenConsecutivePassesAgree) {
  passes.script = {
      decoded_pass({{"hello", 0.2, 0.6, 0.9}, {"world", 0.7, 1.2, 0.8}}),
      decoded_pass({{"hello", 0.2, 0.6, 0.9}, {"world", 0.7, 1.25, 0.7}, {"again", 2.1, 2.6, 0.6}}),
      // The repeat of "world" starts before the commit time and is dropped.
      decoded_pass({{"world", 0.7, 1.2, 0.8}, {"again", 2.1, 2.6, 0.5}, {"now", 2.7, 2.9, 0.4}}),
  };
  // The result counts the words newly committed by the call. A first pass has nothing to agree
  // with, so it commits none.
  EXPECT_EQ(process(32000), 0);
  EXPECT_EQ(without_pass_ms(json),
            R"({"text":"","words":[],"pending":"hello world","language":"en","received":2.00,)"
            R"("pass_ms":#})");

  EXPECT_EQ(process(16000), 2);
  EXPECT_EQ(without_pass_ms(json),
            R"({"text":"hello world","words":[{"word":"hello","start":0.20,"end":0.60,)"
            R"("probability":0.900},{"word":"world","start":0.70,"end":1.25,"probability":0.700}],)"
            R"("pending":"again","language":"en","received":3.00,"pass_ms":#})");
  EXPECT_DOUBLE_EQ(stream_words.commit_time, 1.25);

  // No samples: one more pass over what is buffered.
  EXPECT_EQ(process(0), 1);
  EXPECT_EQ(texts(stream_words.committed_words),
            (std::vector<std::string>{"hello", "world", "again"}));
  EXPECT_EQ(texts(stream_words.pending_words), std::vector<std::string>{"now"});
  EXPECT_TRUE(stream_words.pass_words.empty());
  EXPECT_DOUBLE_EQ(stream_words.commit_time, 2.6);
  ASSERT_EQ(passes.calls.size(), 3u);
  EXPECT_EQ(passes.calls[2].sample_count, 48000u);
  EXPECT_EQ(passes.calls[2].first_sample, 0.0f);
  for (const auto &call : passes.calls) {
    EXPECT_TRUE(call.options.word_timestamps);
    EXPECT_FALSE(call.options.refresh_phrases);
  }
}

TEST_F(StreamTest, DisagreementAndSeamRepeats) {
  passes.script = {
      decoded_pass({{"a", 0.1, 0.5, 1}, {"b", 0.5, 1.0, 1}}),
      decoded_pass({{"a", 0.1, 0.5, 1}, {"b", 0.5, 1.0, 1}, {"c", 1.0, 1.5, 1}}),
      // "b" is decoded again right at the commit time: it is the seam, not a new word.
      decoded_pass({{"b", 0.95, 1.0, 1}, {"c", 1.0, 1.5, 1}, {"d", 1.5, 2.0, 1}}),
      // The pending word changes: nothing agrees.
      decoded_pass({{"x", 1.5, 1.8, 1}, {"d", 1.8, 2.0, 1}}),
  };
  EXPECT_EQ(process(32000), 0);
  EXPECT_EQ(process(0), 2);
  // The commit time is 1.0 by now. "b" starts at 0.95, close enough to survive the time check, and
  // is then dropped because it repeats the last committed word. That leaves "c" in front to match
  // the pending "c".
  EXPECT_EQ(process(0), 1);
  EXPECT_EQ(texts(stream_words.committed_words), (std::vector<std::string>{"a", "b", "c"}));
  // Agreement runs from the front: "d" is in both lists, but "x" now stands before it, so the
  // match stops at once and nothing commits.
  EXPECT_EQ(process(0), 0);
  EXPECT_EQ(texts(stream_words.pending_words), (std::vector<std::string>{"x", "d"}));
}

TEST_F(StreamTest, SilentPassClearsPendingAndKeepsLanguage) {
  passes.script = {decoded_pass({{"x", 0.1, 0.4, 1}}, 1)};
  EXPECT_EQ(process(16000, -1, "x"), 0);
  EXPECT_NE(json.find(R"("pending":"x","language":"de")"), std::string::npos) << json;
  EXPECT_EQ(process(16000, 2), 0);  // the script has run out: the gate stays shut
  // The caller's language 2 reaches the pass, but a pass without words does not replace the "de"
  // found by the first one.
  EXPECT_NE(json.find(R"("pending":"","language":"de")"), std::string::npos) << json;
  EXPECT_EQ(passes.calls[1].options.language, 2);
  EXPECT_EQ(passes.phrase_updates, (std::vector<std::string>{"x", "<null>"}));
}

TEST_F(StreamTest, OverLongCallIsProcessedInOneSecondChunks) {
  // One sample over 30 s switches to chunks: 30 of 16000 samples and a last one of a single sample
  // make 31 passes.
  EXPECT_EQ(process(480001), 0);
  ASSERT_EQ(passes.calls.size(), 31u);
  // The buffer grows by a second per chunk and is bounded to 20 s after each pass.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(passes.calls[i].sample_count, 16000 * (i + 1)) << i;
  // Each of these passes sees the 320000 samples kept plus a new chunk of 16000.
  for (size_t i = 20; i < 30; ++i) EXPECT_EQ(passes.calls[i].sample_count, 336000u) << i;
  EXPECT_EQ(passes.calls[30].sample_count, 320001u);
  EXPECT_EQ(passes.calls[30].first_sample, 160000.0f);
  EXPECT_EQ(stream_audio.size(), 320000u);
  // 6.25e-5 s is the length of one sample, 1 / 16000. The start is 10.0000625 s, and the 20 s kept
  // bring it to the received time, printed with two decimals.
  EXPECT_DOUBLE_EQ(stream_start_time, 160001 * 6.25e-5);
  EXPECT_NE(json.find(R"("received":30.00,)"), std::string::npos) << json;
}

TEST_F(StreamTest, ThirtySecondsAreOneChunk) {
  EXPECT_EQ(process(480000), 0);
  ASSERT_EQ(passes.calls.size(), 1u);
  EXPECT_EQ(passes.calls[0].sample_count, 480000u);
  EXPECT_EQ(stream_audio.size(), 320000u);
  EXPECT_DOUBLE_EQ(stream_start_time, 10.0);
  // The next call adds 30 s to the 20 s kept: bounded to 30 s before its pass.
  EXPECT_EQ(process(480000), 0);
  EXPECT_EQ(passes.calls[1].sample_count, 480000u);
  // 960000 samples have come in and the last 480000 are kept, so the 20 s left over from the first
  // call are gone before this pass.
  EXPECT_EQ(passes.calls[1].first_sample, 480000.0f);
}

TEST_F(StreamTest, CommittedWordsAtSentenceEndsTrimTheBuffer) {
  const PassOutcome pass = decoded_pass({{"one.", 1, 2, 1},
                                         {"Two.", 3, 4, 1},
                                         {"Three.", 5, 6, 1},
                                         {"four", 7, 8, 1},
                                         {"x", 15.5, 15.8, 1}});
  passes.script = {pass, pass};
  EXPECT_EQ(process(256000), 0);  // 16 s
  // The same pass twice makes all five words agree. The result counts all five, although the trim
  // then drops two of them from the committed list.
  EXPECT_EQ(process(0), 5);
  // Sentence ends among the committed words: "one." and "Two." (each before a capital)
  // and the last word; "Three." is followed by a lowercase word. The trim lands on the
  // second-to-last: "Two." ends at 4 s.
  EXPECT_DOUBLE_EQ(stream_start_time, 4.0);
  EXPECT_EQ(stream_audio.size(), 192000u);
  EXPECT_EQ(texts(stream_words.committed_words), (std::vector<std::string>{"Three.", "four", "x"}));
  // The received time is start plus length, here 4 + 12 s, so a trim does not change it.
  EXPECT_NE(json.find(R"("received":16.00,)"), std::string::npos) << json;

  // Later passes see the trimmed buffer and their words are moved to stream time.
  passes.script.push_back(decoded_pass({{"now", 12.0, 12.5, 1}}));
  EXPECT_EQ(process(0), 0);
  EXPECT_EQ(passes.calls[2].first_sample, 64000.0f);
  ASSERT_EQ(stream_words.pending_words.size(), 1u);
  EXPECT_DOUBLE_EQ(stream_words.pending_words[0].start, 16.0);
}

TEST_F(StreamTest, NoSentenceTrimAtFifteenSecondsOrWithoutCommits) {
  const PassOutcome pass = decoded_pass({{"a.", 1, 2, 1}, {"B.", 3, 4, 1}, {"C", 5, 6, 1}});
  passes.script = {pass, pass};
  EXPECT_EQ(process(240000), 0);  // exactly 15 s
  // All three words commit and "B." at 4 s would be the place to cut, but the trim needs more than
  // 15 s of audio and the buffer holds exactly that.
  EXPECT_EQ(process(0), 3);
  EXPECT_DOUBLE_EQ(stream_start_time, 0.0);
  EXPECT_EQ(stream_audio.size(), 240000u);
}

TEST(StreamBuffer, TrimKeepsReceivedAndDropsFinishedWords) {
  const struct {
    const char *name;
    double t;
    size_t kept_samples;
    std::vector<std::string> kept_words;
  } cases[] = {
      {"before the start", 0.5, 32000, {"a", "b", "c"}},
      {"at the start", 1.0, 32000, {"a", "b", "c"}},
      {"not a number", std::nan(""), 32000, {"a", "b", "c"}},
      {"a quarter sample rounds to none", 1.0 + 0.25 / 16000, 32000, {"a", "b", "c"}},
      {"0.6 of a sample rounds up", 1.0 + 0.6 / 16000, 31999, {"a", "b", "c"}},
      {"at the end of a word", 1.5, 24000, {"b", "c"}},
      {"inside a word", 1.6, 22400, {"b", "c"}},
      {"past the end", 100.0, 0, {}},
  };
  for (const auto &c : cases) {
    StreamState state;
    state.audio.assign(32000, 0.25f);
    state.start_time = 1.0;
    state.words.committed_words = {{"a", 1.0, 1.5, 1}, {"b", 1.5, 2.0, 1}, {"c", 2.5, 3.0, 1}};
    // The distance from the start is rounded to whole samples: 1.6 gives 9600, so 22400 remain. A
    // time before the start, or one that is not a number, drops nothing, and 100.0 drops no more
    // than the buffer holds.
    trim_stream_buffer(state, c.t);
    EXPECT_EQ(state.audio.size(), c.kept_samples) << c.name;
    // The start must advance by exactly the samples dropped, or later word times would shift.
    EXPECT_DOUBLE_EQ(stream_end_time(state), 3.0) << c.name;
    // A word goes only if it ends at or before the new start: 1.6 lies inside "b", which stays,
    // while a start of 3.0 removes even "c".
    EXPECT_EQ(texts(state.words.committed_words), c.kept_words) << c.name;
  }
}

TEST(StreamBuffer, BoundNeverKeepsAudioBeforeTheLastCommittedWord) {
  // 330000 samples are 10000 over the bound, which puts the start at 10000 / 16000 = 0.625 s. A
  // committed word ending later moves it further: 12 s wins although the last entry ends at 1 s.
  // An end of 99 s is held to the end of the buffer, 20.625 s. At exactly 320000 samples nothing
  // moves, even with a word ending at 5 s.
  const struct {
    const char *name;
    size_t samples;
    std::vector<EngineWord> committed;
    double start_after;
  } cases[] = {
      {"within the bound", 320000, {{"a", 0, 5, 1}}, 0.0},
      {"to the last 20 s", 330000, {}, 0.625},
      {"committed word ends earlier", 330000, {{"a", 0, 0.5, 1}}, 0.625},
      {"up to the last committed word",
       330000,
       {{"a", 0, 3, 1}, {"b", 3, 12, 1}, {"c", 12, 1, 1}},
       12.0},
      {"a word ending past the buffer", 330000, {{"a", 0, 99, 1}}, 20.625},
  };
  for (const auto &c : cases) {
    StreamState state;
    state.audio.assign(c.samples, 0.0f);
    state.words.committed_words = c.committed;
    bound_stream_buffer(state, kStreamBoundAfterPass);
    EXPECT_DOUBLE_EQ(state.start_time, c.start_after) << c.name;
    EXPECT_LE(state.audio.size(), 320000u) << c.name;
  }
}

TEST(StreamBuffer, SentenceEndTrim) {
  const std::string_view en = abbreviations_for_language("en");
  // The candidates are the sentence ends plus the last committed word, and the cut lands on the
  // second-to-last, so a single candidate trims nothing. In the abbreviation case "Dr." is
  // skipped, which leaves "One." at 1 s and "Who" at 3 s, hence 1.0.
  const struct {
    const char *name;
    std::vector<EngineWord> committed;
    double start_after;
  } cases[] = {
      {"nothing committed", {}, 0.0},
      {"only the last word", {{"one", 0, 1, 1}, {"two", 1, 2, 1}}, 0.0},
      {"second-to-last sentence end",
       {{"One.", 0, 1, 1}, {"Two.", 1, 2, 1}, {"Three.", 2, 3, 1}},
       2.0},
      {"abbreviation", {{"One.", 0, 1, 1}, {"Dr.", 1, 2, 1}, {"Who", 2, 3, 1}}, 1.0},
      {"a sentence end followed by the last word", {{"One.", 0, 1, 1}, {"Two", 1, 2, 1}}, 1.0},
  };
  for (const auto &c : cases) {
    StreamState state;
    state.audio.assign(16000 * 16, 0.0f);
    state.words.committed_words = c.committed;
    trim_at_sentence_end(state, en);
    EXPECT_DOUBLE_EQ(state.start_time, c.start_after) << c.name;
  }
}

TEST_F(StreamTest, StopReportsPendingWordsAndReturnsToIdle) {
  passes.script = {decoded_pass({{"hello", 0.2, 0.6, 0.9}, {"world", 0.7, 1.2, 0.8}}, 1)};
  EXPECT_EQ(process(32000), 0);
  // Stop runs no pass: the pending words are reported as they stand and counted in the result, and
  // pass_ms is exactly 0.0, so the JSON is compared without masking.
  EXPECT_EQ(stop(), 2);
  EXPECT_EQ(json,
            R"({"text":"hello world","words":[{"word":"hello","start":0.20,"end":0.60,)"
            R"("probability":0.900},{"word":"world","start":0.70,"end":1.20,"probability":0.800}],)"
            R"("pending":"","language":"de","received":2.00,"pass_ms":0.0})");
  EXPECT_TRUE(stream_audio.empty());
  EXPECT_TRUE(stream_words.pending_words.empty());
  EXPECT_EQ(stream_language, -1);

  const char *idle =
      R"({"text":"","words":[],"pending":"","language":"","received":0.00,"pass_ms":0.0})";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(json, idle);

  // A new stream starts at time 0.
  passes.script.push_back(decoded_pass({{"again", 0.1, 0.3, 1}}));
  EXPECT_EQ(process(8000), 0);
  EXPECT_NE(json.find(R"("received":0.50,)"), std::string::npos) << json;
  EXPECT_EQ(stream_words.pending_words[0].start, 0.1);
}

TEST_F(StreamTest, AFailedPassLeavesTheStreamAsItWas) {
  passes.script = {decoded_pass({{"hello", 0.2, 0.6, 0.9}}),
                   decoded_pass({{"hello", 0.2, 0.6, 0.9}})};
  EXPECT_EQ(process(32000), 0);
  const std::vector<float> audio = stream_audio;
  const std::vector<std::string> pending = texts(stream_words.pending_words);
  // Passes are counted from 0 over the whole test, and the call above took number 0.
  passes.throw_on_call = 5;  // the fifth chunk of the next call
  // The first chunk agrees with the pending "hello" and would commit it, and four chunks of audio
  // are in before the fifth fails. All of that must be undone: a call takes effect whole or not at
  // all.
  EXPECT_THROW(process(480001), std::bad_alloc);
  EXPECT_EQ(stream_audio, audio);
  EXPECT_EQ(texts(stream_words.pending_words), pending);
  EXPECT_TRUE(stream_words.committed_words.empty());
  EXPECT_EQ(stream_start_time, 0.0);
  EXPECT_EQ(stream_language, 0);
}

TEST_F(StreamTest, CInterfaceChecksComeBeforeAnyAudioIsTaken) {
  std::vector<float> samples(8000, 0.0f);
  char out[512];
  // These entry points take no pass provider, so the scripted passes are not used; all-zero
  // samples keep the result free of words.
  EXPECT_EQ(
      velmor_stream_transcribe_process(samples.data(), 8000, nullptr, nullptr, out, sizeof out), 0);
  EXPECT_EQ(without_pass_ms(out),
            R"({"text":"","words":[],"pending":"","language":"","received":0.50,"pass_ms":#})");
  EXPECT_EQ(velmor_stream_transcribe_process(samples.data(), 8000, "xx", nullptr, out, sizeof out),
            -1);
  EXPECT_STREQ(velmor_last_error(), "unknown language xx");
  EXPECT_EQ(stream_audio.size(), 8000u);
  EXPECT_EQ(velmor_stream_transcribe_process(nullptr, 0, "en", nullptr, out, sizeof out), 0);
  EXPECT_EQ(velmor_stream_transcribe_stop(out, sizeof out), 0);
  EXPECT_STREQ(
      out, R"({"text":"","words":[],"pending":"","language":"","received":0.50,"pass_ms":0.0})");
  EXPECT_EQ(velmor_stream_transcribe_stop(out, sizeof out), 0);
  EXPECT_STREQ(
      out, R"({"text":"","words":[],"pending":"","language":"","received":0.00,"pass_ms":0.0})");
}

}  // namespace
}  // namespace velmor
