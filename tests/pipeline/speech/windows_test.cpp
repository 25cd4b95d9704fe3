/*
 * Checks how transcribe_recording cuts a long recording into engine windows and joins their texts.
 * The fixture hands it an engine table whose transcribe entry is Recorder's, which notes each call
 * and lets either the real engine or a queued script answer. The tests then compare the noted
 * positions, languages and word requests, and the joined text, with what those answers imply.
 * Recorder's state is static and shared by the tests, so each sequence of calls to be inspected
 * starts with reset on its audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <nlohmann/json.hpp>

#include "engine/velmor.h"
#include "pipeline/speech/speech_jobs.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik {
namespace {

// One engine call of a whole-recording job, as the engine saw it.
struct Call {
  size_t at = 0;  // first sample, from the start of the recording
  size_t count = 0;
  std::string language;  // empty: none given
  bool words = false;
  std::string json;
};

// The real engine with every transcription call written down, or a script answering in
// its place.
struct Recorder {
  static inline const float *base = nullptr;
  static inline std::vector<Call> calls;
  static inline std::deque<std::string> script;  // empty: the real engine answers

  static int transcribe(const float *s, int n, const char *lang, const char *phrases,
                        int words, char *out, int cap) {
    // The offset is a pointer difference, so it only means something when `s` points into the
    // buffer last given to reset.
    Call c{static_cast<size_t>(s - base), static_cast<size_t>(n), lang ? lang : "", words != 0,
           ""};
    int rc = 0;
    if (script.empty()) {
      rc = velmor_transcribe(s, n, lang, phrases, words, out, cap);
    } else {
      // Printing through "%s" keeps a percent sign in the answer literal and cuts the answer to
      // `cap`. `rc` stays 0, so even a malformed script entry counts as a successful engine call.
      std::snprintf(out, static_cast<size_t>(cap), "%s", script.front().c_str());
      script.pop_front();
    }
    // A failed call is still listed, with its json left empty.
    if (rc >= 0) c.json = out;
    calls.push_back(std::move(c));
    return rc;
  }
  static const EngineApi &api() {
    // Only whole-recording transcription is intercepted; loading, streaming and the error text go
    // to the real engine. The table is static because the worker state keeps a pointer to it.
    static const EngineApi a{velmor_load, transcribe, velmor_stream_transcribe_process,
                             velmor_stream_transcribe_stop, velmor_last_error};
    return a;
  }
  static void reset(const std::vector<float> &audio) {
    // Only the address is kept, so the vector must outlive the calls measured against it.
    base = audio.data();
    calls.clear();
    script.clear();
  }
};

const std::vector<velmor::testing::DesignedSentence> kSentences = {
    {"en", {"hello", "world"}},
    {"de", {"this", "is", "a", "test"}},
};

class RecordingWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the image stays in memory after set-up returns, while the tests use the loaded
    // model.
    static const auto checkpoint = velmor::testing::make_designed_checkpoint(kSentences);
    ASSERT_EQ(velmor_load(checkpoint.image.data(), checkpoint.image.size()), 0);
  }
  void SetUp() override {
    state_.engine = &Recorder::api();
    state_.brenvik_loaded = true;
  }
  static std::vector<float> designed_seconds(size_t seconds) {
    const auto unit = velmor::testing::designed_audio();  // 2 s
    std::vector<float> out;
    while (out.size() < seconds * 16000) out.insert(out.end(), unit.begin(), unit.end());
    // Whole units overshoot an odd length: 31 s is built as 32 s and then cut.
    out.resize(seconds * 16000);
    return out;
  }
  SpeechWorkerState state_;
};

// Where the window after `c` must start, read from what the engine answered.
size_t next_start(const Call &c, size_t total) {
  const auto words = nlohmann::json::parse(c.json).value("words", nlohmann::json::array());
  // A window that reaches the end, or one with fewer than two words, has no later word to restart
  // at, so the position after it is simply its own end.
  if (c.at + TRANSCRIPT_WINDOW >= total || words.size() < 2) return c.at + c.count;
  const float last = words.back()["start"].get<float>();
  // A last word at 12.5 s moves on 200000 samples; one at 0.2 s would give 3200 and is raised to
  // 16000, one second.
  return c.at + std::max<size_t>(16000, static_cast<size_t>(last * 16000.0f));
}

TEST_F(RecordingWindows, SeventySecondsInWindowsThatRestartAtTheLastWord) {
  const auto audio = designed_seconds(70);
  Recorder::reset(audio);
  auto t = transcribe_recording(state_, audio.data(), audio.size(), std::nullopt);
  ASSERT_TRUE(t) << t.error().chain();
  const auto &calls = Recorder::calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].at, 0u);
  EXPECT_EQ(calls[0].language, "");  // the first window detects the language
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].count, TRANSCRIPT_WINDOW);
    EXPECT_TRUE(calls[i].words);
    EXPECT_EQ(calls[i + 1].at, next_start(calls[i], audio.size()));
    EXPECT_GE(calls[i + 1].at, calls[i].at + 16000);
    // The language found in the first window is passed to the later ones, so they do not detect it
    // again.
    EXPECT_EQ(calls[i + 1].language, "en");
  }
  EXPECT_EQ(calls.back().at + calls.back().count, audio.size());
  // Word times serve only to place the next window, so the last window does not ask for them.
  EXPECT_FALSE(calls.back().words);

  // Every window but the last gives all words but its last; the last gives its text.
  std::string expected;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto j = nlohmann::json::parse(calls[i].json);
    std::string piece;
    // The last word is left out because the next window starts at it and hears it again; keeping
    // it would double it in the text.
    if (i + 1 < calls.size() && j["words"].size() >= 2) {
      for (size_t w = 0; w + 1 < j["words"].size(); ++w)
        piece += (w ? " " : "") + j["words"][w]["word"].get<std::string>();
    } else {
      piece = j["text"].get<std::string>();
    }
    // A blank window adds neither text nor a separating space.
    if (piece.find_first_not_of(" \t\n") == std::string::npos) continue;
    expected += (expected.empty() ? "" : " ") + piece;
  }
  EXPECT_EQ(t->text, expected);
  EXPECT_NE(t->text.find("hello"), std::string::npos);
  EXPECT_EQ(t->language, "en");
  EXPECT_GT(t->ttft_ms, 0.0f);
  // The word times used for the windows do not reach the caller.
  EXPECT_TRUE(t->words.empty());
}

TEST_F(RecordingWindows, BoundariesAndEmptyAudio) {
  Recorder::reset({});
  auto empty = transcribe_recording(state_, nullptr, 0, std::nullopt);
  ASSERT_TRUE(empty);
  // No samples is a success with a default transcript, reached without calling the engine, so the
  // null pointer is never read.
  EXPECT_EQ(*empty, Transcript{});
  EXPECT_TRUE(Recorder::calls.empty());

  const auto audio = designed_seconds(31);
  Recorder::reset(audio);
  // Exactly one window of audio is already the last window: one call, no words asked for, and its
  // text taken whole.
  auto exact = transcribe_recording(state_, audio.data(), TRANSCRIPT_WINDOW, "de");
  ASSERT_TRUE(exact) << exact.error().chain();
  ASSERT_EQ(Recorder::calls.size(), 1u);
  EXPECT_FALSE(Recorder::calls[0].words);
  EXPECT_EQ(Recorder::calls[0].language, "de");
  EXPECT_EQ(exact->text, nlohmann::json::parse(Recorder::calls[0].json)["text"].get<std::string>());

  Recorder::reset(audio);
  // A single sample more forces a second window, which restarts at the first one's last word and
  // so normally covers far more than that sample.
  auto one_more = transcribe_recording(state_, audio.data(), TRANSCRIPT_WINDOW + 1, "de");
  ASSERT_TRUE(one_more) << one_more.error().chain();
  ASSERT_EQ(Recorder::calls.size(), 2u);
  EXPECT_TRUE(Recorder::calls[0].words);
  EXPECT_EQ(Recorder::calls[1].at, next_start(Recorder::calls[0], TRANSCRIPT_WINDOW + 1));
  EXPECT_EQ(Recorder::calls[1].at + Recorder::calls[1].count, TRANSCRIPT_WINDOW + 1);
  EXPECT_FALSE(Recorder::calls[1].words);

  auto pt = transcribe_recording(state_, audio.data(), audio.size(), "pt");
  EXPECT_EQ(pt.error().message, "Brenvik does not support language 'pt'");
  state_.brenvik_loaded = false;
  // "en" is a language the earlier test gets back from the engine, so the missing model is what
  // must be reported here.
  EXPECT_EQ(transcribe_recording(state_, audio.data(), audio.size(), "en").error().message,
            "the Brenvik model is not loaded");
}

// Word times the engine should never give still move every window on by at least one
// second, so a recording always comes to an end.
TEST_F(RecordingWindows, OddWordTimesAndBlankWindows) {
  // Silence will do, since the script answers every call; only the length matters, two full
  // windows.
  const std::vector<float> audio(TRANSCRIPT_WINDOW * 2, 0.0f);
  struct Case {
    const char *first;  // the first window's answer; later windows answer "z", no words
    size_t second_at;   // where the second window starts (the end: there is none)
    // With a restart at 200000 the second window still ends short of the recording, so a third is
    // needed; a restart at the first window's end needs just two. A start of 1e30 s is held to the
    // recording's end, leaving one call.
    size_t calls;
    // Pieces are joined with one space and not trimmed: " one " and "z" give " one  z", while a
    // blank first piece gives just "z".
    const char *text;
  } cases[] = {
      {R"({"text":"a b","words":[{"word":"a","start":0,"end":1},{"word":" b ","start":12.5,"end":13}]})",
       200000, 3, "a z z"},
      {R"({"text":"a b","words":[{"word":"a","start":0,"end":1},{"word":"b","start":-4,"end":1}]})",
       16000, 3, "a z z"},
      {R"({"text":"a b","words":[{"word":"a","start":0,"end":1},{"word":"b","start":0.2,"end":1}]})",
       16000, 3, "a z z"},
      {R"({"text":"a b","words":[{"word":"a","start":0,"end":1},{"word":"b","start":1e30,"end":1}]})",
       TRANSCRIPT_WINDOW * 2, 1, "a"},
      {R"({"text":" one ","words":[{"word":"one","start":3,"end":4}]})", TRANSCRIPT_WINDOW, 2,
       " one  z"},
      {R"({"text":"  ","words":[]})", TRANSCRIPT_WINDOW, 2, "z"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    Recorder::reset(audio);
    Recorder::script = {c.first};
    // Far more answers than any case needs, because an empty script would hand the call to the
    // real engine.
    for (int i = 0; i < 200; ++i) Recorder::script.push_back(R"({"text":"z","words":[]})");
    auto t = transcribe_recording(state_, audio.data(), audio.size(), "en");
    ASSERT_TRUE(t) << t.error().chain();
    EXPECT_EQ(t->text, c.text);
    // Must stop the test on a mismatch, as calls[1] is read next.
    ASSERT_EQ(Recorder::calls.size(), c.calls);
    if (c.calls > 1) {
      EXPECT_EQ(Recorder::calls[1].at, c.second_at);
    }
  }

  // A failing window fails the whole recording.
  Recorder::reset(audio);
  // The first window succeeds and has no words, so a second follows; its text cannot be parsed,
  // and the "a" already gathered is not returned either.
  Recorder::script = {R"({"text":"a","words":[]})", "not json"};
  EXPECT_FALSE(transcribe_recording(state_, audio.data(), audio.size(), "en"));
}

}  // namespace
}  // namespace brenvik
