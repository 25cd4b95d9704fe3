/*
 * Drives process_stream_chunk and finish_stream, first against a scripted engine and then against
 * the real one. Both steps reach the engine through the function table in SpeechWorkerState, so
 * swapping that table lets a test choose the return code and the JSON and count the calls. The
 * script sits in static members because the table holds plain function pointers; its values
 * outlast a call, so they are set again before each step that depends on them.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/velmor.h"
#include "pipeline/speech/speech_jobs.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik {
namespace {

// The engine's stream calls as a script.
struct ScriptedStream {
  static inline int rc = 0;
  static inline std::string json;
  static inline int calls = 0;
  static int answer(char *out, int cap) {
    ++calls;
    // A negative code leaves the buffer unwritten; the step then has to take its message from
    // last_error.
    if (rc >= 0) std::snprintf(out, static_cast<size_t>(cap), "%s", json.c_str());
    return rc;
  }
  static int process(const float *, int, const char *, const char *, char *out, int cap) {
    return answer(out, cap);
  }
  static int stop(char *out, int cap) { return answer(out, cap); }
  static const char *last_error() { return "no output buffer"; }
};

const EngineApi kScriptedStream{velmor_load, velmor_transcribe, ScriptedStream::process,
                                ScriptedStream::stop, ScriptedStream::last_error};

TEST(StreamSteps, ChecksBeforeTheEngineAndItsAnswers) {
  SpeechWorkerState state;
  state.engine = &kScriptedStream;
  const float sample = 0;
  ScriptedStream::calls = 0;
  EXPECT_EQ(process_stream_chunk(state, &sample, 1, "en").error().message,
            "the Brenvik model is not loaded");
  EXPECT_EQ(finish_stream(state).error().message, "the Brenvik model is not loaded");
  state.brenvik_loaded = true;
  EXPECT_EQ(process_stream_chunk(state, &sample, 1, "pt").error().message,
            "Brenvik does not support language 'pt'");
  // Three refused calls and still no engine call: the loaded check and the language check both
  // return first.
  EXPECT_EQ(ScriptedStream::calls, 0);

  ScriptedStream::rc = 0;
  // The text has no "pending", which reads as empty, and "received" has no place in the update.
  ScriptedStream::json = R"({"text":"a","words":[{"word":"a","start":1,"end":2}],"language":"en","received":1.0})";
  auto u = process_stream_chunk(state, &sample, 1, std::nullopt);
  ASSERT_TRUE(u) << u.error().chain();
  EXPECT_EQ(*u, (StreamUpdate{"a", {{"a", 1, 2}}, "", "en"}));
  ScriptedStream::rc = -1;
  EXPECT_EQ(finish_stream(state).error().message, "speech engine error: no output buffer");
  ScriptedStream::rc = 0;
  // A return code of 0 is not enough: text after the JSON object makes the whole answer an error.
  ScriptedStream::json = R"({"text":"a"} trailing)";
  EXPECT_FALSE(finish_stream(state));
}

TEST(StreamSteps, LiveStreamOnTheRealEngine) {
  static const auto checkpoint = velmor::testing::make_designed_checkpoint(
      {{"en", {"hello", "world"}}, {"de", {"this", "is", "a", "test"}}});
  // Loaded directly rather than by a worker job, so brenvik_loaded has to be set by hand below.
  ASSERT_EQ(velmor_load(checkpoint.image.data(), checkpoint.image.size()), 0);
  SpeechWorkerState state;
  state.brenvik_loaded = true;
  ASSERT_TRUE(finish_stream(state));  // from an empty stream, as every session starts

  const auto audio = velmor::testing::designed_audio();
  std::string committed;
  std::vector<Word> words;
  for (int round = 0; round < 2; ++round) {
    for (size_t at = 0; at < audio.size(); at += 16000) {
      const size_t n = std::min<size_t>(16000, audio.size() - at);
      auto u = process_stream_chunk(state, audio.data() + at, n, "de");
      ASSERT_TRUE(u) << u.error().chain();
      EXPECT_EQ(u->language, "de");
      // Each update carries only newly committed text, so the pieces are joined; pending is left
      // out because later audio may still change it.
      if (!u->text.empty()) committed += (committed.empty() ? "" : " ") + u->text;
      words.insert(words.end(), u->words.begin(), u->words.end());
    }
  }
  auto last = finish_stream(state);
  ASSERT_TRUE(last) << last.error().chain();
  EXPECT_EQ(last->pending, "");
  if (!last->text.empty()) committed += (committed.empty() ? "" : " ") + last->text;
  words.insert(words.end(), last->words.begin(), last->words.end());
  EXPECT_NE(committed.find("this is a test"), std::string::npos) << committed;
  // Start times must not fall back at a chunk border or in the second round, so they cannot be
  // counted from the chunk.
  for (size_t i = 1; i < words.size(); ++i) EXPECT_LE(words[i - 1].start, words[i].start);
}

}  // namespace
}  // namespace brenvik
