/*
 * Checks what a session tells the app: the exact JSON of its events, the finishing of a whole
 * transcript, and the step-by-step handling of a live one. A recording sink takes the events, and
 * a channel with no worker behind it holds the translation jobs so that they can be counted. The
 * live tests feed on_stream_update one update after another into the same LiveTranscript, so each
 * expectation depends on the buffer, words and language left by the updates before it.
 */
#include "pipeline/session/live_transcript.h"

#include <gtest/gtest.h>

#include <limits>

#include "pipeline/session/session_events.h"
#include "pipeline/session/session_loop.h"
#include "tests/pipeline/support/recording_sink.h"

namespace brenvik {
namespace {

using testing::RecordingSink;

TEST(SessionEvents, PayloadsAreCompactAndExact) {
  EXPECT_EQ(transcript_event_json({"a \"b\"\n", true, "c", "en", false, 0.0f}),
            R"({"text":"a \"b\"\n","append":true,"pending":"c","language":"en","done":false,"ttft_ms":0.0})");
  // The byte FF is not valid UTF-8 and comes out as the replacement character, EF BF BD, so the
  // payload stays valid JSON.
  EXPECT_EQ(transcript_event_json({"x\xFF", false, "", "", true, 12.5f}),
            "{\"text\":\"x\xEF\xBF\xBD\",\"append\":false,\"pending\":\"\",\"language\":\"\","
            "\"done\":true,\"ttft_ms\":12.5}");
  // JSON has no NaN, so the number becomes null.
  EXPECT_EQ(transcript_event_json({"", false, "", "", true, std::numeric_limits<float>::quiet_NaN()}),
            R"({"text":"","append":false,"pending":"","language":"","done":true,"ttft_ms":null})");

  auto sink = std::make_shared<RecordingSink>();
  emit_notice(sink, kLimitNotice);
  emit_level(sink, std::numeric_limits<float>::quiet_NaN());
  // An empty chunk has the level 0.0, not the null that a NaN gives.
  emit_level(sink, chunk_level({}));
  // The signs alternate, so a plain average would be 0; the expected level of 0.5 shows that the
  // sign doesn't count.
  const float quiet[] = {0.5f, -0.5f, 0.5f, -0.5f};
  emit_level(sink, chunk_level(quiet));
  emit_error(sink, Error("couldn't create /x", {"Permission denied"}));
  emit_session_ended(sink);
  EXPECT_EQ(sink->events(), (std::vector<testing::RecordedEvent>{
                                {"", "notice", "\"Stopped at Brenvik's 30-second limit.\""},
                                {"", "level", "null"},
                                {"", "level", "0.0"},
                                {"", "level", "0.5"},
                                {"", "error", "\"couldn't create /x: Permission denied\""},
                                {"", "session-ended", "null"},
                            }));
}

// Holds both ends of a job channel. Nothing runs the jobs, so they stay in the queue until a test
// counts them.
struct Translations {
  TranslateJobs jobs;
  JobReceiver<TranslateWorkerState> queue;
  Translations() {
    auto [s, r] = make_channel<WorkerJob<TranslateWorkerState>>();
    jobs = std::move(s);
    queue = std::move(r);
  }
  // Counting empties the queue: each call gives only the jobs sent since the last one, and a
  // second call straight after gives 0.
  size_t queued() {
    size_t n = 0;
    while (queue.try_recv()) ++n;
    return n;
  }
};

// A chosen language replaces the detected one in the payload: "hi" was detected as en but is
// reported as fr. Text of nothing but white space is still sent as it is, but it queues no job and
// brings the notice.
TEST(SessionEvents, FinalResultIsShownUntrimmedAndOnlyRealTextIsTranslated) {
  struct Case {
    Transcript transcript;
    std::optional<std::string> from;
    std::string payload;
    bool translated;
  } cases[] = {
      {{" Hallo Welt", "de", 40.0f, {}}, std::nullopt,
       R"({"text":" Hallo Welt","append":false,"pending":"","language":"de","done":true,"ttft_ms":40.0})", true},
      {{"hi", "en", 1.0f, {}}, "fr",
       R"({"text":"hi","append":false,"pending":"","language":"fr","done":true,"ttft_ms":1.0})", true},
      {{" \n ", "", 0.0f, {}}, std::nullopt,
       R"({"text":" \n ","append":false,"pending":"","language":"","done":true,"ttft_ms":0.0})", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.payload);
    auto sink = std::make_shared<RecordingSink>();
    Translations t;
    finish_transcript(sink, t.jobs, c.transcript, c.from, "en");
    EXPECT_EQ(sink->payloads("transcript"), std::vector<std::string>{c.payload});
    EXPECT_EQ(t.queued(), c.translated ? 1u : 0u);
    EXPECT_EQ(sink->payloads("notice"),
              c.translated ? std::vector<std::string>{}
                           : std::vector<std::string>{"\"Didn't catch that. Try again a little "
                                                      "closer to the microphone.\""});
  }
}

// Builds an update whose words start half a second apart and last 0.4 seconds each, so the second
// runs from 0.5 to 0.9.
StreamUpdate update(std::string text, std::vector<std::string> words, std::string pending = "",
                    std::string language = "") {
  StreamUpdate u{std::move(text), {}, std::move(pending), std::move(language)};
  float t = 0;
  for (auto &w : words) {
    u.words.push_back({w, t, t + 0.4f});
    t += 0.5f;
  }
  return u;
}

std::vector<std::string> word_texts(const LiveTranscript &live) {
  std::vector<std::string> out;
  for (const auto &w : live.words) out.push_back(w.word);
  return out;
}

class LiveTranscriptTest : public ::testing::Test {
 protected:
  // live_ reports to the same sink and channel that the tests inspect. Its language is left alone
  // here, so a test that wants one from the start sets it itself.
  LiveTranscriptTest() {
    live_.app = sink_;
    live_.translate_jobs = translations_.jobs;
    live_.target = "de";
  }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  Translations translations_;
  LiveTranscript live_;
};

TEST_F(LiveTranscriptTest, FinishedSentencesAreFlushedAndTheUnfinishedOneKept) {
  live_.language = "en";
  on_stream_update(live_, update("Good morning everyone. Let us", {"Good", "morning", "everyone.", "Let", "us"}), false);
  // The cut falls after the last sentence end. Of the five words the three of the finished
  // sentence go with it, and the two that match the kept text stay.
  EXPECT_EQ(live_.sentence_buffer, "Let us");
  EXPECT_EQ(word_texts(live_), (std::vector<std::string>{"Let", "us"}));
  EXPECT_EQ(translations_.queued(), 1u);

  // The example: "begin with" keeps the last sentence with its words.
  on_stream_update(live_, update("begin with", {"begin", "with"}, "the"), false);
  // The buffer and the new text are joined with one space, though neither brought one.
  EXPECT_EQ(live_.sentence_buffer, "Let us begin with");
  EXPECT_EQ(word_texts(live_), (std::vector<std::string>{"Let", "us", "begin", "with"}));
  EXPECT_EQ(translations_.queued(), 0u);

  // A blank commit changes nothing but still reports the pending words.
  on_stream_update(live_, update("  ", {"ghost"}, "the plan"), false);
  EXPECT_EQ(live_.sentence_buffer, "Let us begin with");
  // The word "ghost" is dropped along with its blank text, so the words still match the buffer.
  EXPECT_EQ(live_.words.size(), 4u);

  // An ellipsis ends a sentence: everything goes.
  on_stream_update(live_, update(" the plan\xE2\x80\xA6 ", {"the", "plan\xE2\x80\xA6"}), false);
  // The three bytes E2 80 A6 are one ellipsis character. The space after it does not stay behind
  // in the buffer.
  EXPECT_EQ(live_.sentence_buffer, "");
  EXPECT_TRUE(live_.words.empty());
  EXPECT_EQ(translations_.queued(), 1u);

  // The final update flushes a buffer without any sentence end.
  on_stream_update(live_, update("and then", {"and", "then"}), false);
  // No sentence has ended, so nothing is queued yet; the one job counted below can only come from
  // the final update.
  EXPECT_EQ(translations_.queued(), 0u);
  on_stream_update(live_, update("", {}), true);
  EXPECT_EQ(live_.sentence_buffer, "");
  EXPECT_EQ(translations_.queued(), 1u);

  // Live text is sent trimmed and with append true, unlike a final result, which goes out
  // untrimmed with append false.
  EXPECT_EQ(sink_->payloads("transcript"),
            (std::vector<std::string>{
                R"({"text":"Good morning everyone. Let us","append":true,"pending":"","language":"en","done":false,"ttft_ms":0.0})",
                R"({"text":"begin with","append":true,"pending":"the","language":"en","done":false,"ttft_ms":0.0})",
                R"({"text":"","append":true,"pending":"the plan","language":"en","done":false,"ttft_ms":0.0})",
                "{\"text\":\"the plan\xE2\x80\xA6\",\"append\":true,\"pending\":\"\",\"language\":\"en\",\"done\":false,\"ttft_ms\":0.0}",
                R"({"text":"and then","append":true,"pending":"","language":"en","done":false,"ttft_ms":0.0})",
                R"({"text":"","append":true,"pending":"","language":"en","done":true,"ttft_ms":0.0})",
            }));
  // The last update was empty, but text had come earlier in the session, so there is no notice.
  EXPECT_TRUE(sink_->payloads("notice").empty());
}

TEST_F(LiveTranscriptTest, LanguageIsTheChosenOneElseTheFirstDetected) {
  // Nothing known: shown, never translated.
  on_stream_update(live_, update("One. Two", {"One.", "Two"}), false);
  EXPECT_EQ(translations_.queued(), 0u);
  // "One." has left the buffer even though it could not be translated; it is not held back until a
  // language is known.
  EXPECT_EQ(live_.sentence_buffer, "Two");
  on_stream_update(live_, update("three.", {"three."}, "", "fr"), false);
  EXPECT_EQ(live_.language, "fr");
  // The job is for "Two three.", the first sentence to end once fr is known.
  EXPECT_EQ(translations_.queued(), 1u);
  on_stream_update(live_, update("", {}, "", "en"), true);
  // A language that is already set is not replaced by a later detection, here en.
  EXPECT_EQ(live_.language, "fr");
  const auto payloads = sink_->payloads("transcript");
  ASSERT_EQ(payloads.size(), 3u);
  // The first payload went out before any language was known, so its field is empty.
  EXPECT_NE(payloads[0].find(R"("language":"")"), std::string::npos);
  EXPECT_NE(payloads[1].find(R"("language":"fr")"), std::string::npos);
  EXPECT_NE(payloads[2].find(R"("language":"fr")"), std::string::npos);
}

TEST_F(LiveTranscriptTest, ASessionThatNeverHeardTextEndsWithTheNotice) {
  live_.language = "en";
  on_stream_update(live_, update(" ", {}, "hm"), false);
  // Pending words alone are not heard text, and the notice waits for the final update, since text
  // could still come.
  EXPECT_TRUE(sink_->payloads("notice").empty());
  on_stream_update(live_, update("", {}), true);
  EXPECT_EQ(translations_.queued(), 0u);
  EXPECT_EQ(sink_->payloads("notice"),
            std::vector<std::string>{
                "\"Didn't catch that. Try again a little closer to the microphone.\""});
}

}  // namespace
}  // namespace brenvik
