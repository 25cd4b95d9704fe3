// The engine through its C header only: checkpoints written by the test support, audio
// generated here, results read back as JSON.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/velmor.h"
#include "tests/support/audio_fixture.h"
#include "tests/support/designed_checkpoint.h"
#include "tests/support/json_reader.h"
#include "tests/support/speech_checkpoint.h"

namespace velmor {
namespace {

using testing::JsonValue;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMOR_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMOR_UNDER_SANITIZER 1
#endif
#endif

constexpr int kOutCap = 1 << 20;

struct Call {
  int rc = 0;
  std::string json;
};

Call transcribe(const std::vector<float> &audio, const char *language, int word_timestamps) {
  std::vector<char> out(kOutCap, '\x7f');
  Call c;
  c.rc = velmor_transcribe(audio.data(), static_cast<int>(audio.size()), language, nullptr,
                           word_timestamps, out.data(), kOutCap);
  if (c.rc >= 0) c.json = out.data();
  return c;
}

Call stream_process(const float *samples, int n) {
  std::vector<char> out(kOutCap, '\x7f');
  Call c;
  c.rc = velmor_stream_transcribe_process(samples, n, nullptr, nullptr, out.data(), kOutCap);
  if (c.rc >= 0) c.json = out.data();
  return c;
}

Call stream_stop() {
  std::vector<char> out(kOutCap, '\x7f');
  Call c;
  c.rc = velmor_stream_transcribe_stop(out.data(), kOutCap);
  if (c.rc >= 0) c.json = out.data();
  return c;
}

std::vector<std::string> member_names(const JsonValue &v) {
  std::vector<std::string> names;
  for (const auto &[name, value] : v.members) names.push_back(name);
  return names;
}

// A number written with exactly `decimals` digits after the point.
bool fixed_decimals(const JsonValue &v, size_t decimals) {
  if (v.kind != JsonValue::Kind::number) return false;
  const size_t point = v.text.find('.');
  return point != std::string::npos && v.text.size() - point - 1 == decimals &&
         v.text.find_first_of("eE") == std::string::npos;
}

// Word objects: word, start, end (hundredths), probability (thousandths); times inside
// [0, limit], each word's start before its end and starts never decreasing.
void expect_words(const JsonValue &words, double limit, double previous_start = 0.0) {
  ASSERT_EQ(words.kind, JsonValue::Kind::array);
  for (const JsonValue &w : words.items) {
    ASSERT_EQ(member_names(w), (std::vector<std::string>{"word", "start", "end", "probability"}));
    EXPECT_EQ(w["word"].kind, JsonValue::Kind::string);
    EXPECT_TRUE(fixed_decimals(w["start"], 2)) << w["start"].text;
    EXPECT_TRUE(fixed_decimals(w["end"], 2)) << w["end"].text;
    EXPECT_TRUE(fixed_decimals(w["probability"], 3)) << w["probability"].text;
    const double start = w["start"].number, end = w["end"].number;
    EXPECT_GE(start, 0.0);
    EXPECT_LE(start, end);
    EXPECT_LE(end, limit + 0.005);
    EXPECT_GE(start, previous_start);
    EXPECT_GE(w["probability"].number, 0.0);
    EXPECT_LE(w["probability"].number, 1.0);
    previous_start = start;
  }
}

JsonValue expect_result_json(const Call &call, double seconds, bool with_words) {
  const auto parsed = testing::parse_json(call.json);
  EXPECT_TRUE(parsed.has_value()) << call.json;
  if (!parsed) return {};
  const JsonValue &v = *parsed;
  std::vector<std::string> names = {"text", "language", "words", "ttft_ms", "decode_tps"};
  if (!with_words) names.erase(names.begin() + 2);
  EXPECT_EQ(member_names(v), names) << call.json;
  EXPECT_EQ(v["text"].kind, JsonValue::Kind::string);
  EXPECT_EQ(v["language"].kind, JsonValue::Kind::string);
  EXPECT_TRUE(fixed_decimals(v["ttft_ms"], 1));
  EXPECT_TRUE(fixed_decimals(v["decode_tps"], 1));
  EXPECT_GE(v["ttft_ms"].number, 0.0);
  if (with_words) expect_words(v["words"], seconds);
  return v;
}

JsonValue expect_stream_json(const Call &call, double received, double &previous_start) {
  const auto parsed = testing::parse_json(call.json);
  EXPECT_TRUE(parsed.has_value()) << call.json;
  if (!parsed) return {};
  const JsonValue &v = *parsed;
  EXPECT_EQ(member_names(v), (std::vector<std::string>{"text", "words", "pending", "language",
                                                       "received", "pass_ms"}));
  EXPECT_EQ(v["pending"].kind, JsonValue::Kind::string);
  EXPECT_TRUE(fixed_decimals(v["received"], 2));
  EXPECT_NEAR(v["received"].number, received, 0.006);
  EXPECT_TRUE(fixed_decimals(v["pass_ms"], 1));
  expect_words(v["words"], received, previous_start);
  if (!v["words"].items.empty()) previous_start = v["words"].items.back()["start"].number;
  EXPECT_EQ(static_cast<size_t>(call.rc), v["words"].items.size());
  return v;
}

// What a transcript says, without the timing figures that differ from run to run.
std::string content_of(const std::string &json) {
  const auto v = testing::parse_json(json);
  if (!v) return "not JSON: " + json;
  std::string s = (*v)["text"].text + "|" + (*v)["language"].text;
  if (v->has("words"))
    for (const JsonValue &w : (*v)["words"].items)
      s += "|" + w["word"].text + "@" + w["start"].text + "-" + w["end"].text + ":" +
           w["probability"].text;
  return s;
}

// Tone bursts of changing pitch with quiet between them, which the speech gate lets
// through: 0.3 s of tone every 0.8 s.
std::vector<float> burst_audio(double seconds) {
  const int64_t n = static_cast<int64_t>(seconds * 16000.0);
  std::vector<float> audio(static_cast<size_t>(n), 0.0f);
  // Very short recordings get one burst over their second half.
  for (int64_t first = std::min<int64_t>(4000, n / 2), k = 0; first < n; first += 12800, ++k) {
    const std::vector<float> tone = testing::tone_burst(
        n, first, std::min<int64_t>(first + 4800, n), 300.0 + 170.0 * (k % 7), 0.25);
    for (int64_t i = first; i < std::min<int64_t>(first + 4800, n); ++i) audio[i] += tone[i];
  }
  for (int64_t i = 0; i < n; ++i) audio[i] += 1e-4f * static_cast<float>((i * 7919) % 13 - 6);
  return audio;
}

testing::SpeechCheckpointConfig small_config() {
  testing::SpeechCheckpointConfig c;
  c.fft_size = 128;
  c.window_length = 128;
  c.hop_length = 64;
  return c;
}

class RandomWeightsThreaded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Large blocks come straight from the system and go back to it when freed, so that
    // an address-space cap meets a pass's growth rather than memory the heap kept.
    mallopt(M_MMAP_THRESHOLD, 64 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    image_ = new std::vector<uint8_t>(testing::speech_checkpoint_image(small_config()));
  }
  static void TearDownTestSuite() {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);  // the library's starting values
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(velmor_load(image_->data(), image_->size()), 0); }
  static std::vector<uint8_t> *image_;
};
std::vector<uint8_t> *RandomWeightsThreaded::image_ = nullptr;

TEST_F(RandomWeightsThreaded, ShortAndLongRecordingsGiveWellFormedRepeatableResults) {
  struct Case {
    double seconds;
    int word_timestamps;
    const char *language;
  } cases[] = {{0.002, 1, nullptr},  // shorter than the analysis window
               {0.012, 1, nullptr},  // three feature frames: one encoder row
               {2.0, 1, nullptr},
               {2.0, 0, "de"},
               {31.0, 1, nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s");
    const std::vector<float> audio = burst_audio(c.seconds);
    const Call first = transcribe(audio, c.language, c.word_timestamps);
    ASSERT_GE(first.rc, 0) << velmor_last_error();
    const JsonValue v = expect_result_json(first, c.seconds, c.word_timestamps != 0);
    if (c.language != nullptr && !v["text"].text.empty()) {
      EXPECT_EQ(v["language"].text, c.language);
    }
    const Call again = transcribe(audio, c.language, c.word_timestamps);
    EXPECT_EQ(again.rc, first.rc);
    EXPECT_EQ(content_of(again.json), content_of(first.json));
  }
}

TEST_F(RandomWeightsThreaded, SilenceDecodesNothing) {
  const std::vector<float> silence(32000, 0.0f);
  const Call c = transcribe(silence, nullptr, 1);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.json, R"({"text":"","language":"","words":[],"ttft_ms":0.0,"decode_tps":0.0})");
}

TEST_F(RandomWeightsThreaded, StreamKeepsItsInvariantsAcrossChunksAndStop) {
  const std::vector<float> audio = burst_audio(6.0);
  double previous_start = 0.0;
  for (int second = 0; second < 6; ++second) {
    const Call c = stream_process(audio.data() + second * 16000, 16000);
    ASSERT_GE(c.rc, 0) << velmor_last_error();
    expect_stream_json(c, second + 1.0, previous_start);
  }
  const Call stop = stream_stop();
  ASSERT_GE(stop.rc, 0);
  const JsonValue v = expect_stream_json(stop, 6.0, previous_start);
  EXPECT_EQ(v["pending"].text, "");
  // The stop emptied the stream: the next one starts from nothing.
  const Call idle = stream_stop();
  EXPECT_EQ(idle.rc, 0);
  EXPECT_EQ(idle.json,
            R"({"text":"","words":[],"pending":"","language":"","received":0.00,"pass_ms":0.0})");
}

// Address-space cap on this process for the scope: current size plus a small margin, so
// every large allocation of a pass fails.
struct AddressSpaceCap {
  rlimit saved{};
  bool active = false;
  explicit AddressSpaceCap(size_t margin) {
    FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    const bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    if (!read || getrlimit(RLIMIT_AS, &saved) != 0) return;
    rlimit cap = saved;
    cap.rlim_cur = pages * 4096ul + margin;
    active = setrlimit(RLIMIT_AS, &cap) == 0;
  }
  ~AddressSpaceCap() {
    if (active) setrlimit(RLIMIT_AS, &saved);
  }
};

// Out of memory inside a pass: the call fails with -1, and the model and the stream go
// on exactly as if the call had never been made.
TEST_F(RandomWeightsThreaded, PassThatRunsOutOfMemoryLeavesModelAndStreamAsTheyWere) {
#ifdef VELMOR_UNDER_SANITIZER
  GTEST_SKIP() << "address-space caps do not work under sanitizers";
#else
  const std::vector<float> audio = burst_audio(12.0);
  const int a = 8000, b = 184000;  // 0.5 s, then the rest
  const Call reference = transcribe(audio, nullptr, 1);
  ASSERT_GE(reference.rc, 0);
  ASSERT_GE(stream_process(audio.data(), a).rc, 0);
  const Call second = stream_process(audio.data() + a, b);
  ASSERT_GE(second.rc, 0);
  stream_stop();

  // Caps at growing distances from the current size make the pass fail at different
  // depths: the copies of the audio, the features, the encoder's buffers, the search.
  int failures = 0;
  std::vector<char> out(kOutCap);
  std::string error;
  error.reserve(256);
  for (const size_t margin : {size_t{64} << 10, size_t{1} << 20, size_t{4} << 20}) {
    SCOPED_TRACE(margin);
    // A fresh model has no work buffers yet: the longer pass has to grow them.
    ASSERT_EQ(velmor_load(image_->data(), image_->size()), 0);
    ASSERT_GE(stream_process(audio.data(), a).rc, 0);
    int failed_stream = 0, failed_whole = 0;
    {
      // Nothing of the test itself allocates under the cap.
      malloc_trim(0);
      AddressSpaceCap cap(margin);
      ASSERT_TRUE(cap.active);
      failed_stream = velmor_stream_transcribe_process(audio.data() + a, b, nullptr, nullptr,
                                                       out.data(), kOutCap);
      failed_whole = velmor_transcribe(audio.data(), static_cast<int>(audio.size()), nullptr,
                                       nullptr, 1, out.data(), kOutCap);
      error = velmor_last_error();
    }
    failures += (failed_stream == -1) + (failed_whole == -1);
    if (failed_whole == -1) {
      EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
    }
    // A failed call changed nothing; one that got through left the stream one step on.
    if (failed_stream == -1) {
      const Call retried = stream_process(audio.data() + a, b);
      EXPECT_EQ(retried.rc, second.rc);
      EXPECT_EQ(content_of(retried.json), content_of(second.json));
    }
    stream_stop();
    EXPECT_EQ(content_of(transcribe(audio, nullptr, 1).json), content_of(reference.json));
  }
  if (failures == 0)
    GTEST_SKIP() << "the heap still held enough memory from earlier tests to run under the caps";
#endif
}

const std::vector<testing::DesignedSentence> kSentences = {
    {"en", {"hello", "world"}},
    {"de", {"this", "is", "a", "test"}},
};

class DesignedDecoderThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::DesignedCheckpoint designed = testing::make_designed_checkpoint(kSentences);
    ASSERT_EQ(velmor_load(designed.image.data(), designed.image.size()), 0);
  }
};

TEST_F(DesignedDecoderThreaded, SaysTheSentenceOfTheDetectedOrGivenLanguage) {
  const std::vector<float> audio = testing::designed_audio();
  struct Case {
    const char *language;
    const char *text;
    const char *detected;
    int tokens;
    std::vector<std::string> words;
  } cases[] = {{nullptr, "hello world", "en", 2, {"hello", "world"}},
               {"en", "hello world", "en", 2, {"hello", "world"}},
               {"de", "this is a test", "de", 4, {"this", "is", "a", "test"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language ? c.language : "detect");
    const Call call = transcribe(audio, c.language, 1);
    ASSERT_EQ(call.rc, c.tokens) << velmor_last_error();
    const JsonValue v = expect_result_json(call, 2.0, true);
    EXPECT_EQ(v["text"].text, c.text);
    EXPECT_EQ(v["language"].text, c.detected);
    EXPECT_GT(v["ttft_ms"].number, 0.0);
    std::vector<std::string> words;
    for (const JsonValue &w : v["words"].items) words.push_back(w["word"].text);
    EXPECT_EQ(words, c.words);
  }
}

TEST_F(DesignedDecoderThreaded, StreamCommitsWhatTwoPassesAgreeOn) {
  const std::vector<float> audio = testing::designed_audio();
  double previous_start = 0.0;
  const Call first = stream_process(audio.data(), static_cast<int>(audio.size()));
  ASSERT_EQ(first.rc, 0) << velmor_last_error();
  JsonValue v = expect_stream_json(first, 2.0, previous_start);
  EXPECT_EQ(v["text"].text, "");
  EXPECT_EQ(v["pending"].text, "hello world");
  EXPECT_EQ(v["language"].text, "en");

  const Call second = stream_process(nullptr, 0);
  ASSERT_EQ(second.rc, 2);
  v = expect_stream_json(second, 2.0, previous_start);
  EXPECT_EQ(v["text"].text, "hello world");
  EXPECT_EQ(v["pending"].text, "");

  const Call stop = stream_stop();
  EXPECT_EQ(stop.rc, 0);
}

}  // namespace
}  // namespace velmor
