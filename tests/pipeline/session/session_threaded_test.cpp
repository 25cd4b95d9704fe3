#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <regex>

#include "core/json_text.h"
#include "pipeline/audio/resample.h"
#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/live_transcript.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/session/recording.h"
#include "pipeline/session/session_loop.h"
#include "pipeline/speech/speech_jobs.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/meeting_entries.h"
#include "tests/pipeline/support/stalled_disk.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/pipeline/support/whisper_model.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik {
namespace {

using testing::constant_chunks;
using testing::keep_up_with_the_engine;
using testing::RecordingSink;
using testing::ScriptedEngine;
using testing::ScriptedMicrophone;
using testing::session_events;
using testing::TempDir;
using testing::WorkerGate;

const std::string kLevelZero = "level 0.0";
const std::string kEnded = "session-ended null";

std::string transcript(const std::string &json) { return "transcript " + json; }

// Samples at 16 kHz of a step of `device_samples` at `rate`.
int converted(size_t device_samples, uint32_t rate) {
  return int(resample_to_16k(std::vector<float>(device_samples, 0.25f), rate).value().size());
}

// Keep-awake that works, counting live assertions.
struct FakeAwake : KeepAwake {
  static inline std::atomic<int> alive{0};
  FakeAwake() { ++alive; }
  ~FakeAwake() override { --alive; }
};

class SessionThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedEngine::reset();
    auto speech = start_speech_worker(dir_ / "speech", ScriptedEngine::api());
    ASSERT_TRUE(speech);
    speech_ = std::move(*speech);
    auto loader = std::make_shared<RecordingSink>();
    testing::write_file(dir_ / "brenvik.qelt", "scripted");
    queue_model_load(loader, speech_, dir_ / "brenvik.qelt");
    ASSERT_TRUE(loader->wait_for("status-changed"));
    auto translate = start_translate_worker(dir_ / "packs");
    ASSERT_TRUE(translate);
    translate_ = std::move(*translate);
  }

  Result<ActiveRecording> start(const ScriptedMicrophone &mic, SessionRequest request,
                                KeepAwakeFactory awake = [] {
                                  return Result<std::unique_ptr<KeepAwake>>(
                                      std::make_unique<FakeAwake>());
                                }) {
    return start_session(sink_, speech_, translate_, std::move(request),
                         SessionDevices{mic.opener(), std::move(awake), meeting_audio_,
                                        meeting_audio_write_});
  }

  // The worker is held from the closing stop on, once each piece before it had its turn:
  // whatever the last step queues waits behind `gate` until it opens.
  void hold_the_worker_at_the_closing_stop(std::optional<WorkerGate> &gate) {
    ScriptedEngine::before_stop_at = 2;
    ScriptedEngine::before_stop = [this, &gate] {
      (void)send_pack_cache_clear(translate_).wait();
      gate.emplace(translate_);
    };
  }

  bool streams_supported() {
    auto probe = send_stream_job(speech_, {0.0f}, "en").wait();
    ScriptedEngine::reset();
    return probe && (probe->has_value() ||
                     probe->error().message != "live transcription is not available yet");
  }

  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  SpeechJobs speech_;
  TranslateJobs translate_;
  std::optional<std::filesystem::path> meeting_audio_;  // the meetings' copies, when set
  MeetingAudioWrite meeting_audio_write_;                // their disk, when set
};

TEST_F(SessionThreaded, HoldShorterThanTheMinimumIsNotTranscribed) {
  ScriptedMicrophone mic{.chunks = constant_chunks(2, 1600)};  // 0.2 s
  auto recording = start(mic, {.to = "de", .from = "en"});
  ASSERT_TRUE(recording) << recording.error().chain();
  EXPECT_FALSE(recording->keeps_awake());
  EXPECT_FALSE(recording->session_ended());
  recording->release();  // the stop command
  EXPECT_TRUE(mic.closed->is_set());
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_EQ(session_events(*sink_),
            (std::vector<std::string>{kLevelZero,
                                      "notice \"Hold the button (or the space bar) while you speak.\"",
                                      kLevelZero, kEnded}));
  std::lock_guard lock(ScriptedEngine::mutex);
  EXPECT_TRUE(ScriptedEngine::transcribe_counts.empty());
}

TEST_F(SessionThreaded, HoldAtTheLimitStopsItselfAndTheSlotTakesANewRecording) {
  ScriptedEngine::transcript_json = R"({"text":"hello world","language":"en","ttft_ms":12.5})";
  // 31 s offered; the session keeps 30 and closes the microphone itself.
  ScriptedMicrophone mic{.chunks = constant_chunks(31, 16000)};
  std::optional<ActiveRecording> slot;
  {
    auto recording = start(mic, {.to = "de"});
    ASSERT_TRUE(recording) << recording.error().chain();
    slot = std::move(*recording);
  }
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_TRUE(mic.closed->is_set());
  EXPECT_EQ(session_events(*sink_),
            (std::vector<std::string>{
                "notice \"Stopped at Brenvik's 30-second limit.\"", kLevelZero,
                transcript(R"({"text":"hello world","append":false,"pending":"","language":"en","done":true,"ttft_ms":12.5})"),
                kLevelZero, kEnded}));
  {
    std::lock_guard lock(ScriptedEngine::mutex);
    EXPECT_EQ(ScriptedEngine::transcribe_counts, std::vector<int>{480000});
  }
  EXPECT_TRUE(sink_->wait_for("translation"));

  // The slot still holds the ended recording; the next start finds it over.
  ASSERT_TRUE(slot->session_ended());
  slot.reset();

  sink_ = std::make_shared<RecordingSink>();
  ScriptedEngine::transcript_json = R"({"text":"  ","language":"en","ttft_ms":3})";
  ScriptedMicrophone again{.chunks = constant_chunks(1, 8000), .close_by_itself = true};
  auto second = start(again, {.to = "de", .from = "fr"});
  ASSERT_TRUE(second) << second.error().chain();
  slot = std::move(*second);
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_EQ(session_events(*sink_),
            (std::vector<std::string>{
                kLevelZero,
                transcript(R"({"text":"  ","append":false,"pending":"","language":"fr","done":true,"ttft_ms":3.0})"),
                "notice \"Didn't catch that. Try again a little closer to the microphone.\"",
                kLevelZero, kEnded}));
  // A running recording keeps its slot.
  ScriptedMicrophone running{.chunks = constant_chunks(1, 100)};
  std::optional<ActiveRecording> busy = start(running, {.to = "de"}).value();
  EXPECT_FALSE(busy->session_ended());
  busy.reset();
  EXPECT_TRUE(running.closed->is_set());
}

TEST_F(SessionThreaded, HoldLimitCountsDeviceSamples) {
  // 48 kHz: 1,440,000 device samples are the limit; one sample fewer is not.
  for (size_t chunks : {30u, 29u}) {
    SCOPED_TRACE(chunks);
    sink_ = std::make_shared<RecordingSink>();
    ScriptedMicrophone mic{.rate = 48000, .chunks = constant_chunks(chunks, 48000)};
    mic.chunks.back().resize(47999 + (chunks == 30 ? 1 : 0));
    auto recording = start(mic, {.to = "de", .from = "en"});
    ASSERT_TRUE(recording);
    if (chunks == 29) recording->release();
    ASSERT_TRUE(sink_->wait_for("session-ended"));
    EXPECT_TRUE(mic.closed->is_set());
    const auto events = session_events(*sink_);
    ASSERT_GE(events.size(), 3u);
    if (chunks == 30) {
      EXPECT_EQ(events[0], "notice \"Stopped at Brenvik's 30-second limit.\"");
      EXPECT_EQ(events[1], kLevelZero);
    } else {
      EXPECT_EQ(events[0], kLevelZero);
      EXPECT_EQ(std::count(events.begin(), events.end(),
                           "notice \"Stopped at Brenvik's 30-second limit.\""), 0);
    }
    EXPECT_EQ(events.back(), kEnded);
  }
}

// The meter takes at most one chunk per interval, so a session thread held up by a
// loaded machine may take three chunks in one go and meter none of them; a second and a
// half of chunks leaves it many intervals to meter in.
TEST_F(SessionThreaded, LevelsAreTheRootMeanSquareOfTheChunkDue) {
  ScriptedMicrophone mic{.pace = std::chrono::milliseconds(60)};
  for (int i = 0; i < 25; ++i) mic.chunks.push_back(AudioChunk(400, i % 2 ? -0.25f : 0.5f));
  auto recording = start(mic, {.to = "de"});
  ASSERT_TRUE(recording);
  recording->release();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  const auto levels = sink_->payloads("level");
  ASSERT_GE(levels.size(), 3u);  // at least one metered, then 0 twice
  for (size_t i = 0; i + 2 < levels.size(); ++i)
    EXPECT_TRUE(levels[i] == "0.5" || levels[i] == "0.25") << levels[i];
  EXPECT_EQ(levels[levels.size() - 2], "0.0");
  EXPECT_EQ(levels.back(), "0.0");
}

TEST_F(SessionThreaded, HoldTranscriptionFailureIsReported) {
  ScriptedEngine::transcript_json = "!out of memory";
  ScriptedMicrophone mic{.chunks = constant_chunks(1, 16000), .close_by_itself = true};
  auto recording = start(mic, {.to = "de"});
  ASSERT_TRUE(recording);
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_EQ(session_events(*sink_),
            (std::vector<std::string>{kLevelZero, "error \"speech engine error: out of memory\"",
                                      kLevelZero, kEnded}));
}

std::string stream_json(const std::string &text, const std::string &words,
                        const std::string &pending, const std::string &language) {
  return R"({"text":")" + text + R"(","words":[)" + words + R"(],"pending":")" + pending +
         R"(","language":")" + language + R"(","received":1.0,"pass_ms":2.0})";
}

std::string word(const char *w, double start) {
  return std::string(R"({"word":")") + w + R"(","start":)" + std::to_string(start) +
         R"(,"end":)" + std::to_string(start + 0.3) + R"(,"probability":0.9})";
}

TEST_F(SessionThreaded, LiveStepsCommitPendAndFlushSentences) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  {
    std::lock_guard lock(ScriptedEngine::mutex);
    ScriptedEngine::stop_answers = {"!no stream open",  // the opening job: ignored
                                    stream_json("then", word("then", 2.6), "", "en")};
    ScriptedEngine::stream_answers = {
        stream_json("Good morning everyone. Let",
                    word("Good", 0.1) + "," + word("morning", 0.5) + "," + word("everyone.", 0.9) +
                        "," + word("Let", 1.4),
                    "us", ""),
        stream_json(" us start. And ", word("us", 1.7) + "," + word("start.", 1.9) + "," + word("And", 2.3),
                    "then", "en"),
    };
  }
  // 40 chunks of 512, one by one to a worker that keeps up: one step of 32 chunks (16,384
  // samples), then a rest of 4,096.
  ScriptedMicrophone mic{.chunks = constant_chunks(40, 512), .close_by_itself = true};
  keep_up_with_the_engine(mic);
  auto recording = start(mic, {.to = "de", .live = true});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_EQ(session_events(*sink_),
            (std::vector<std::string>{
                transcript(R"({"text":"Good morning everyone. Let","append":true,"pending":"us","language":"","done":false,"ttft_ms":0.0})"),
                transcript(R"({"text":"us start. And","append":true,"pending":"then","language":"en","done":false,"ttft_ms":0.0})"),
                transcript(R"({"text":"then","append":true,"pending":"","language":"en","done":true,"ttft_ms":0.0})"),
                kLevelZero, kEnded}));
  {
    std::lock_guard lock(ScriptedEngine::mutex);
    EXPECT_EQ(ScriptedEngine::stream_counts, (std::vector<int>{16384, 4096}));
    // The language first came with the second answer: both steps asked to detect.
    EXPECT_EQ(ScriptedEngine::stream_languages, (std::vector<std::string>{"(detect)", "(detect)"}));
    EXPECT_EQ(ScriptedEngine::stops, 2);
  }
  // Sentences before a language was known are shown only; then two flushes.
  EXPECT_TRUE(sink_->wait_for("translation", 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink_->payloads("translation").size(), 2u);
}

TEST_F(SessionThreaded, LiveRestIsSentOnlyWhenLongerThanATenthOfASecond) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  for (size_t rest : {1600u, 1601u}) {
    SCOPED_TRACE(rest);
    ScriptedEngine::reset();
    sink_ = std::make_shared<RecordingSink>();
    ScriptedMicrophone mic{.chunks = {AudioChunk(16000, 0.1f), AudioChunk(rest, 0.1f)},
                           .close_by_itself = true};
    keep_up_with_the_engine(mic);
    auto recording = start(mic, {.to = "de", .from = "en", .live = true});
    ASSERT_TRUE(recording);
    ASSERT_TRUE(sink_->wait_for("session-ended"));
    std::lock_guard lock(ScriptedEngine::mutex);
    const std::vector<int> expected =
        rest > 1600 ? std::vector<int>{16000, int(rest)} : std::vector<int>{16000};
    EXPECT_EQ(ScriptedEngine::stream_counts, expected);
    EXPECT_EQ(ScriptedEngine::stream_languages, std::vector<std::string>(expected.size(), "en"));
    // Nothing committed: the final transcript, then the notice.
    const auto events = session_events(*sink_);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[events.size() - 4],
              transcript(R"({"text":"","append":true,"pending":"","language":"en","done":true,"ttft_ms":0.0})"));
    EXPECT_EQ(events[events.size() - 3],
              "notice \"Didn't catch that. Try again a little closer to the microphone.\"");
  }
}

TEST_F(SessionThreaded, AFailedLiveStepEndsTheSessionAndClosesTheMicrophone) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  ScriptedEngine::stream_answers = {"!the stream broke"};
  // The microphone would go on for ever: only the session can close it.
  ScriptedMicrophone mic{.chunks = constant_chunks(3, 16000)};
  auto folder = dir_ / "Documents" / "Brenvik Translator";
  auto recording = start(mic, {.to = "de", .from = "en", .meeting_folder = folder});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  const auto events = session_events(*sink_);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].rfind("meeting-started ", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{"error \"speech engine error: the stream broke\"", kLevelZero,
                                      kEnded}));
  EXPECT_TRUE(recording->session_ended());
  EXPECT_TRUE(testing::wait_until([&] { return mic.closed->is_set(); }));
  {
    std::lock_guard lock(ScriptedEngine::mutex);
    EXPECT_EQ(ScriptedEngine::stops, 1);  // no closing job after a failed step
  }
  // No "meeting-saved" for a meeting that failed before its final step.
  recording->release();
  ask_brenvik_loaded(speech_);
  auto drained = send_translation_request(translate_, "x", "en", "de").wait();
  (void)drained;
  EXPECT_TRUE(sink_->payloads("meeting-saved").empty());
}

TEST_F(SessionThreaded, MeetingWritesItsHeaderAnnouncesAndSavesTheFile) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  ScriptedEngine::stream_answers = {stream_json("Hello there.", word("Hello", 0.2) + "," + word("there.", 0.6), "", "en")};
  ScriptedMicrophone mic{.chunks = constant_chunks(1, 16000)};
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  FakeAwake::alive = 0;
  auto recording = start(mic, {.to = "de", .meeting_folder = folder});
  ASSERT_TRUE(recording) << recording.error().chain();
  EXPECT_TRUE(recording->keeps_awake());
  EXPECT_EQ(FakeAwake::alive.load(), 1);
  recording->release();
  EXPECT_EQ(FakeAwake::alive.load(), 0);
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));

  const auto started = sink_->payloads("meeting-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(sink_->payloads("meeting-saved"), started);
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(started[0], json_string(files[0].string()));
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(Meeting \d{4}-\d\d-\d\d \d\d\.\d\d\.md)")));
  const std::string text = testing::read_file(files[0]);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^# Meeting, [A-Z][a-z]+day [1-9][0-9]? [A-Z][a-z]+ \\d{4}, \\d\\d:\\d\\d\n\n"
                       "Transcribed offline by Brenvik Translator\\. Spoken: detected "
                       "automatically\\. Translated into: German\\.\n\n")))
      << text;

  // The segment job runs before the finish job on the one translation worker, so by
  // "meeting-saved" the flushed sentence is in the file: its entry, and no translation
  // line, as no pack is installed.
  const std::string header_tail = "German.\n\n";
  const auto header_end = text.find(header_tail);
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(text.substr(header_end + header_tail.size()), "**[00:00:00]** Hello there.\n\n");

  const auto events = session_events(*sink_);
  EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
            (std::vector<std::string>{
                transcript(R"({"text":"Hello there.","append":true,"pending":"","language":"en","done":false,"ttft_ms":0.0})"),
                transcript(R"({"text":"","append":true,"pending":"","language":"en","done":true,"ttft_ms":0.0})"),
                kLevelZero, kEnded}));
}

// A sink that runs `before_transcript` before it keeps a "transcript".
class TranscriptHookSink : public RecordingSink {
 public:
  std::function<void()> before_transcript;
  void emit(std::string_view event, std::string payload) override {
    if (event == "transcript" && before_transcript) before_transcript();
    RecordingSink::emit(event, std::move(payload));
  }
};

StreamUpdate committed_sentence(std::string text, float start) {
  return StreamUpdate{std::move(text), {{"x", start, start + 0.3f}}, "", "en"};
}

// Spoken and target languages alike: the segment job only repeats the piece, so the
// worker answers at once. The sink lets the worker run every job already queued before it
// keeps each "transcript", as an idle worker may; still each piece is shown first.
TEST_F(SessionThreaded, AMeetingPieceIsShownBeforeItsTranslation) {
  for (const bool with_backlog : {true, false}) {
    SCOPED_TRACE(with_backlog);
    auto sink = std::make_shared<TranscriptHookSink>();
    sink->before_transcript = [this] { (void)send_pack_cache_clear(translate_).wait(); };
    auto writer = create_meeting_file(dir_ / (with_backlog ? "a" : "b"),
                                      std::chrono::system_clock::now(), std::string("en"), "en");
    ASSERT_TRUE(writer) << writer.error().chain();
    LiveTranscript live{
        .app = sink, .translate_jobs = translate_, .language = "en", .target = "en"};
    live.meeting_writer = *writer;
    if (with_backlog) live.backlog = std::make_shared<MeetingBacklog>(*writer);
    on_stream_update(live, committed_sentence("Hello there.", 0.5f), false);
    on_stream_update(live, committed_sentence("Goodbye", 2.0f), true);
    queue_meeting_finish(sink, translate_, *writer);
    ASSERT_TRUE(sink->wait_for("meeting-saved"));

    std::vector<std::string> order;
    for (const auto &e : sink->events())
      if (e.event == "transcript" || e.event == "translation") order.push_back(e.event);
    EXPECT_EQ(order,
              (std::vector<std::string>{"transcript", "translation", "transcript", "translation"}));
    const std::string text = testing::read_file((*writer)->path);
    EXPECT_EQ(text.substr(text.find("**[")),
              "**[00:00:00]** Hello there.\n\n**[00:00:02]** Goodbye\n\n");
  }
}

// A quit right after the screen showed a piece, before its job is queued: the quit writes
// the piece, and the job that follows does not write it again.
TEST_F(SessionThreaded, AQuitBetweenThePieceShownAndItsJobQueuedWritesThePieceOnce) {
  auto sink = std::make_shared<TranscriptHookSink>();
  auto writer = create_meeting_file(dir_ / "meetings", std::chrono::system_clock::now(),
                                    std::string("en"), "de");
  ASSERT_TRUE(writer) << writer.error().chain();
  auto backlog = std::make_shared<MeetingBacklog>(*writer);
  sink->before_transcript = [&] {
    EXPECT_TRUE(backlog->write_at_quit(MeetingBacklog::Clock::now() + std::chrono::seconds(5)));
  };
  LiveTranscript live{.app = sink, .translate_jobs = translate_, .language = "en", .target = "de"};
  live.meeting_writer = *writer;
  live.backlog = backlog;
  on_stream_update(
      live,
      StreamUpdate{"Hello there. And",
                   {{"Hello", 1.0f, 1.3f}, {"there.", 1.5f, 1.8f}, {"And", 2.1f, 2.3f}},
                   "then",
                   "en"},
      false);
  ASSERT_TRUE(send_pack_cache_clear(translate_).wait());  // the segment job has run
  const std::string text = testing::read_file((*writer)->path);
  EXPECT_EQ(text.substr(text.find("**[")),
            "**[00:00:01]** Hello there.\n\n**[00:00:02]** And then\n\n");
  EXPECT_EQ(sink->payloads("translation").size(), 1u);  // its event still comes
}

// What the meeting's backlog keeps for the quit's WAV: the end of the last committed word
// the file holds or the quit will write; tentative words have no times, and a failed step
// gives up the words not flushed.
TEST_F(SessionThreaded, TheBacklogKnowsWhereTheWordsOfTheFileEnd) {
  auto writer = create_meeting_file(dir_ / "meetings", std::chrono::system_clock::now(),
                                    std::string("en"), "de");
  ASSERT_TRUE(writer) << writer.error().chain();
  auto backlog = std::make_shared<MeetingBacklog>(*writer);
  LiveTranscript live{.app = sink_, .translate_jobs = translate_, .language = "en", .target = "de"};
  live.meeting_writer = *writer;
  live.backlog = backlog;

  on_stream_update(live, StreamUpdate{"", {}, "so", "en"}, false);
  EXPECT_FALSE(backlog->committed_end()) << "only tentative words so far";
  on_stream_update(
      live,
      StreamUpdate{"Hello there. And",
                   {{"Hello", 1.0f, 1.3f}, {"there.", 1.5f, 1.8f}, {"And", 2.1f, 2.3f}},
                   "then",
                   "en"},
      false);
  EXPECT_EQ(backlog->committed_end(), 2.3f);  // "And" is not flushed, but the quit writes it
  on_stream_update(live, StreamUpdate{"", {}, "then we", "en"}, false);
  EXPECT_EQ(backlog->committed_end(), 2.3f);
  backlog->drop_unflushed();
  EXPECT_EQ(backlog->committed_end(), 1.8f);  // the end of "there.", the last one flushed
  ASSERT_TRUE(send_pack_cache_clear(translate_).wait());
}

// The file size limit stands for a full disk: a write past it fails with EFBIG (SIGXFSZ
// ignored) and leaves the file as it was.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_ = SIG_DFL;
};

TEST_F(SessionThreaded,
       AMeetingAudioCopyThatCannotBeMadeOrWrittenIsReportedOnceAndTheMeetingGoesOn) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "the copy cannot be written" : "the copy cannot be made");
    ScriptedEngine::reset();
    sink_ = std::make_shared<RecordingSink>();
    ScriptedEngine::stream_answers = {
        stream_json("Hello there.", word("Hello", 0.2) + "," + word("there.", 0.6), "", "en")};
    const auto case_dir = dir_ / (made ? "written" : "made");
    meeting_audio_ = case_dir / "meeting-audio";
    if (!made) testing::write_file(*meeting_audio_, "a file where the folder would be");
    // Past the copy's header, below the meeting file's few entries.
    std::optional<FileSizeLimit> full;
    if (made) full.emplace(4096);
    ScriptedMicrophone mic{.chunks = constant_chunks(3, 16000)};
    const auto folder = case_dir / "Documents" / "Brenvik Translator";
    auto recording = start(mic, {.to = "de", .meeting_folder = folder});
    ASSERT_TRUE(recording) << recording.error().chain();
    ASSERT_TRUE(sink_->wait_for("transcript"));
    // The copy's writer has a thread of its own: its error may come after the transcript,
    // and a finish before its first write would leave it nothing to write.
    ASSERT_TRUE(sink_->wait_for("error"));
    recording->release();
    ASSERT_TRUE(sink_->wait_for("session-ended"));
    ASSERT_TRUE(sink_->wait_for("meeting-saved"));
    full.reset();

    const auto errors = sink_->payloads("error");
    ASSERT_EQ(errors.size(), 1u);
    if (made)
      EXPECT_EQ(errors[0], "\"Couldn't save the meeting audio: File too large\"");
    else
      EXPECT_EQ(errors[0].rfind("\"Couldn't save the meeting audio: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[0].find("couldn't save the meeting audio"), std::string::npos) << errors[0];
    const auto file = testing::only_file(folder);
    const std::string text = testing::read_file(file);
    EXPECT_TRUE(text.ends_with("German.\n\n**[00:00:00]** Hello there.\n\n")) << text;
    // A meeting that finished keeps no copy: it goes on the worker, after "meeting-saved".
    if (made) {
      EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::is_empty(*meeting_audio_); }));
    }
  }
}

// A step that fails ends the session without a finish: the audio its file does not cover,
// from the margin before the last flushed word (the words not flushed are lost) to the
// last chunk the microphone delivered, goes to the WAV beside it as the session ends.
TEST_F(SessionThreaded, AMeetingWhoseStepFailsKeepsTheAudioItsFileLacksAsAWav) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  ScriptedEngine::stream_answers = {
      stream_json("One. Two",
                  testing::word("One.", 1.0, 1.2) + "," + testing::word("Two", 2.0, 2.2), "", "en"),
      "!the stream broke"};
  meeting_audio_ = dir_ / "meeting-audio";
  // Chunk k holds (k + 1) / 8 throughout: each second of the WAV shows where it came from.
  ScriptedMicrophone mic;
  for (int k = 0; k < 4; ++k) mic.chunks.push_back(AudioChunk(16000, float(k + 1) / 8));
  keep_up_with_the_engine(mic);
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  auto recording = start(mic, {.to = "de", .from = "en", .meeting_folder = folder});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  std::vector<std::filesystem::path> wavs;
  ASSERT_TRUE(testing::wait_until([&] {
    wavs.clear();
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      if (entry.path().extension() == ".wav") wavs.push_back(entry.path());
    return wavs.size() == 1 && std::filesystem::is_empty(*meeting_audio_);
  }));
  EXPECT_EQ(*mic.sent, 4u);

  const auto wav = read_wav(wavs[0]);
  ASSERT_TRUE(wav) << wav.error().chain();
  EXPECT_EQ(wav->sample_rate, 16000u);
  const uint64_t first = meeting_audio_sample_at(1.2f - MEETING_AUDIO_MARGIN_SECONDS, 16000);
  EXPECT_EQ(first, 3200u);
  ASSERT_EQ(wav->samples.size(), 4 * 16000 - first);
  size_t wrong = 0;
  for (size_t i = 0; i < wav->samples.size(); ++i)
    wrong += wav->samples[i] != float((first + i) / 16000 + 1) / 8;
  EXPECT_EQ(wrong, 0u);

  std::filesystem::path meeting_file = wavs[0];
  meeting_file.replace_extension(".md");
  const std::string text = testing::read_file(meeting_file);
  const std::string entries = text.substr(text.find("**["));
  EXPECT_EQ(entries,
            "**[00:00:01]** One.\n\n" +
                meeting_entry(
                    0.2f,
                    meeting_audio_entry_text(wavs[0].filename().string(), std::string("en"),
                                             MeetingAudioEnd::stopped_with_error),
                    std::nullopt));
  EXPECT_NE(entries.find("and choose English"), std::string::npos) << entries;
}

// A meeting of four seconds, chunk k holding (k + 1) / 8 throughout, its copy written
// whole, and its file's first piece ("One.", ending at 1.3 s) saved.
struct SavedOnce {
  SharedMeetingWriter writer;
  SharedMeetingBacklog backlog;
  LiveTranscript live;
  std::filesystem::path folder;
  std::filesystem::path audio_dir;
};

SavedOnce meeting_saved_once(const std::filesystem::path &dir, const AppHandle &app,
                             const TranslateJobs &translate_jobs) {
  SavedOnce m;
  m.folder = dir / "Documents" / "Brenvik Translator";
  m.audio_dir = dir / "meeting-audio";
  auto writer = create_meeting_file(m.folder, std::chrono::system_clock::now(), "en", "en");
  EXPECT_TRUE(writer) << writer.error().chain();
  if (!writer) return m;
  m.writer = *writer;
  auto audio = MeetingAudio::create(m.audio_dir, m.writer->path, 16000, "en");
  EXPECT_TRUE(audio) << audio.error().chain();
  if (!audio) return m;
  for (int k = 0; k < 4; ++k) EXPECT_TRUE((*audio)->append(AudioChunk(16000, float(k + 1) / 8)));
  m.backlog = std::make_shared<MeetingBacklog>(m.writer, *audio);
  m.backlog->mark_audio_relayed();
  m.live =
      LiveTranscript{.app = app, .translate_jobs = translate_jobs, .language = "en", .target = "en"};
  m.live.meeting_writer = m.writer;
  m.live.backlog = m.backlog;
  on_stream_update(m.live, committed_sentence("One.", 1.0f), false);
  EXPECT_TRUE(send_pack_cache_clear(translate_jobs).wait());
  return m;
}

// The WAV holds a `SavedOnce` copy from a margin before the end of its saved piece, at
// 1.3 s, to its end at 4 s, sample for sample.
void expect_the_copy_from_the_saved_piece(const std::filesystem::path &wav) {
  const auto audio = read_wav(wav);
  ASSERT_TRUE(audio) << audio.error().chain();
  const uint64_t first = meeting_audio_sample_at(1.3f - MEETING_AUDIO_MARGIN_SECONDS, 16000);
  ASSERT_EQ(audio->samples.size(), 4 * 16000 - first);
  size_t wrong = 0;
  for (size_t i = 0; i < audio->samples.size(); ++i)
    wrong += audio->samples[i] != float((first + i) / 16000 + 1) / 8;
  EXPECT_EQ(wrong, 0u);
}

// From here on the file refuses every append, as a full disk does.
void fill_the_disk(MeetingWriter &writer) {
  std::lock_guard lock(writer.mutex);
  std::fclose(writer.file);
  writer.file = std::fopen("/dev/full", "a");
  ASSERT_NE(writer.file, nullptr);
  std::setvbuf(writer.file, nullptr, _IONBF, 0);
}

// A failed save of the meeting's words, at the quit or during the meeting: the WAV starts
// a margin before the end of the last piece saved, so every second the file lacks is in
// it, and the failed entry is the one the file does not have.
TEST_F(SessionThreaded, AMeetingWhoseWordsCouldNotBeSavedKeepsThemInItsWav) {
  struct Case {
    const char *name;
    bool at_quit;  // else a piece's own append fails, and the meeting finishes
  };
  for (const Case c : {Case{"the quit's append", true}, Case{"a piece's append", false}}) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<RecordingSink>();
    auto m = meeting_saved_once(dir_ / c.name, sink_, translate_);
    ASSERT_TRUE(m.backlog);
    const std::string saved = testing::read_file(m.writer->path);
    ASSERT_TRUE(saved.ends_with("English.\n\n**[00:00:01]** One.\n\n")) << saved;
    fill_the_disk(*m.writer);

    std::optional<std::filesystem::path> wav;
    if (c.at_quit) {
      // "Two." is flushed but its job has not run yet, "And" not flushed: both the quit's.
      const auto jobs = std::exchange(m.live.translate_jobs, TranslateJobs());
      on_stream_update(m.live, committed_sentence("Two.", 2.0f), false);
      on_stream_update(m.live, StreamUpdate{"And", {{"And", 3.0f, 3.2f}}, "", "en"}, false);
      m.live.translate_jobs = jobs;
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(m.backlog->write_at_quit(MeetingBacklog::Clock::now() + std::chrono::seconds(5)));
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find("meeting: couldn't save the last words of " + m.writer->path.string() +
                          ": No space left on device; they are in its audio from 00:00:00 on"),
                std::string::npos)
          << said;
      auto tail = m.backlog->write_audio_tail(MeetingBacklog::Clock::now(),
                                              MeetingAudioEnd::program_ended);
      ASSERT_TRUE(tail) << tail.error().chain();
      ASSERT_TRUE(*tail);
      wav = **tail;
    } else {
      on_stream_update(m.live, committed_sentence("Two.", 2.0f), false);
      queue_meeting_finish(sink_, translate_, m.writer, [backlog = m.backlog] {
        backlog->on_finished();
      });
      ASSERT_TRUE(sink_->wait_for("meeting-saved"));
      ASSERT_TRUE(testing::wait_until([&] {
        for (const auto &entry : std::filesystem::directory_iterator(m.folder))
          if (entry.path().extension() == ".wav") wav = entry.path();
        return wav && std::filesystem::is_empty(m.audio_dir);
      }));
      EXPECT_EQ(sink_->payloads("error"),
                std::vector<std::string>{
                    "\"Couldn't save the meeting transcript: No space left on device\""});
    }
    EXPECT_TRUE(std::filesystem::is_empty(m.audio_dir));
    expect_the_copy_from_the_saved_piece(*wav);
    EXPECT_EQ(testing::read_file(m.writer->path),
              saved + meeting_entry(1.3f - MEETING_AUDIO_MARGIN_SECONDS,
                                    meeting_audio_entry_text(
                                        wav->filename().string(), std::string("en"),
                                        c.at_quit ? MeetingAudioEnd::program_ended
                                                  : MeetingAudioEnd::stopped_with_error),
                                    std::nullopt));
  }
}

// The finish ran before the quit, but the copy's removal after it had not yet: the quit
// finds every word in the file and writes no WAV.
TEST_F(SessionThreaded, AMeetingThatFinishedBeforeTheQuitOnlyLosesItsCopy) {
  auto m = meeting_saved_once(dir_.path(), sink_, translate_);
  ASSERT_TRUE(m.backlog);
  queue_meeting_finish(sink_, translate_, m.writer);
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
  const std::string text = testing::read_file(m.writer->path);
  ASSERT_TRUE(m.backlog->write_at_quit(MeetingBacklog::Clock::now() + std::chrono::seconds(5)));
  auto tail =
      m.backlog->write_audio_tail(MeetingBacklog::Clock::now(), MeetingAudioEnd::program_ended);
  ASSERT_TRUE(tail) << tail.error().chain();
  EXPECT_FALSE(*tail);
  EXPECT_TRUE(std::filesystem::is_empty(m.audio_dir));
  EXPECT_EQ(testing::only_file(m.folder), m.writer->path);
  EXPECT_EQ(testing::read_file(m.writer->path), text);
}

// The quit seals the file while the session still works; the finish that comes after
// holds none of the words after the seal, so the copy stays for the quit's WAV.
TEST_F(SessionThreaded, AFinishAfterTheQuitsSealLeavesTheAudioToTheQuit) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  ScriptedEngine::stream_answers = {stream_json("One.", word("One.", 0.2), "", "en")};
  // The session's opening stop, then the closing one, which commits a last word.
  ScriptedEngine::stop_answers = {stream_json("", "", "", "en"),
                                  stream_json("Two.", word("Two.", 0.7), "", "en")};
  meeting_audio_ = dir_ / "meeting-audio";
  ScriptedMicrophone mic{.chunks = constant_chunks(1, 16000)};
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  auto recording = start(mic, {.to = "de", .from = "en", .meeting_folder = folder});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("transcript"));
  const SharedMeetingBacklog backlog = recording->meeting();
  ASSERT_TRUE(backlog && backlog->audio());
  ASSERT_TRUE(backlog->write_at_quit(MeetingBacklog::Clock::now() + std::chrono::seconds(5)));
  recording->release();
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
  ASSERT_TRUE(send_pack_cache_clear(translate_).wait());  // the finish's own work is done
  EXPECT_FALSE(backlog->audio()->removed());

  auto wav = backlog->write_audio_tail(MeetingBacklog::Clock::now() + std::chrono::seconds(5),
                                      MeetingAudioEnd::program_ended);
  ASSERT_TRUE(wav) << wav.error().chain();
  ASSERT_TRUE(*wav);
  const auto audio = read_wav(**wav);
  ASSERT_TRUE(audio);
  // "One." ends at 0.5 s: the WAV starts at the meeting's start.
  EXPECT_EQ(audio->samples.size(), 16000u);
  EXPECT_TRUE(std::filesystem::is_empty(*meeting_audio_));
  const std::string text = testing::read_file(folder / (**wav).filename().replace_extension(".md"));
  EXPECT_EQ(text.find("Two."), std::string::npos) << "sealed before the last piece";
}

// A sink that holds the thread emitting event `held` for the `held_at`th time (counted
// from 1) until `let_go`; `entered` is set once it holds.
class HoldingSink : public RecordingSink {
 public:
  HoldingSink(std::string held, size_t held_at) : held_(std::move(held)), held_at_(held_at) {}
  void emit(std::string_view event, std::string payload) override {
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      hold = event == held_ && ++seen_ == held_at_;
    }
    if (hold) {
      entered.set();
      let_go.wait();
    }
    RecordingSink::emit(event, std::move(payload));
  }
  testing::Flag entered, let_go;

 private:
  std::mutex mutex_;
  std::string held_;
  size_t held_at_ = 0;
  size_t seen_ = 0;
};

// A meeting whose session has worked through all its audio gets its finish, wherever the
// quit comes in the last work of the "translate" worker: every piece has its own turn,
// "meeting-saved" comes before the quit ends, and the file holding every word, the copy
// goes without a WAV. The microphone's channel closes by itself before the stop (the
// relay ends first) or at the stop. Each ordering is held by a latch that the quit's own
// wait lets go.
TEST_F(SessionThreaded, AQuitWaitsForTheFinishOfAMeetingThatWorkedThroughItsAudio) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  enum class At {
    last_piece_queued,
    last_piece_being_written,
    finish_queued,
    finish_running,
    finish_ran
  };
  struct Case {
    const char *name;
    At at;
  };
  const Case cases[] = {{"the last piece queued", At::last_piece_queued},
                        {"the last piece being written", At::last_piece_being_written},
                        {"the last piece written, the finish queued", At::finish_queued},
                        {"the finish job running", At::finish_running},
                        {"the finish job done", At::finish_ran}};
  int n = 0;
  for (const bool relay_first : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (relay_first ? ", the relay ended before the stop" : ""));
      ScriptedEngine::reset();
      // The last piece, "Two.", is the engine's last words (its closing stop) when the
      // quit meets it on the worker; otherwise the second step's, written before the end.
      const bool last_at_stop =
          c.at == At::last_piece_queued || c.at == At::last_piece_being_written;
      const std::string last_words = stream_json("Two.", word("Two.", 1.2), "", "en");
      const std::string tentative = stream_json("", "", "Two", "en");
      ScriptedEngine::stream_answers = {stream_json("One.", word("One.", 0.2), "", "en"),
                                        last_at_stop ? tentative : last_words};
      ScriptedEngine::stop_answers = {stream_json("", "", "", "en"),
                                      last_at_stop ? last_words : stream_json("", "", "", "en")};
      // The finish's "meeting-saved", or the last piece's "translation", before its append.
      auto sink = c.at == At::finish_running ? std::make_shared<HoldingSink>("meeting-saved", 1)
                                             : std::make_shared<HoldingSink>("translation", 2);
      if (c.at != At::finish_running && c.at != At::last_piece_being_written) sink->let_go.set();
      sink_ = sink;
      std::optional<WorkerGate> gate;
      if (c.at == At::last_piece_queued || c.at == At::finish_queued)
        hold_the_worker_at_the_closing_stop(gate);
      const auto case_dir = dir_ / std::to_string(n++);
      meeting_audio_ = case_dir / "meeting-audio";
      ScriptedMicrophone mic{.chunks = constant_chunks(2, 16000), .close_by_itself = relay_first};
      keep_up_with_the_engine(mic);
      const auto folder = case_dir / "Documents" / "Brenvik Translator";
      auto recording = start(mic, {.to = "en", .from = "en", .meeting_folder = folder});
      ASSERT_TRUE(recording) << recording.error().chain();
      const SharedMeetingBacklog backlog = recording->meeting();
      ASSERT_TRUE(backlog && backlog->audio());
      // Both steps answered, then the stop (or the microphone's own end) closes the session.
      ASSERT_TRUE(sink->wait_for("transcript", 2));
      if (!relay_first) recording->release();
      ASSERT_TRUE(sink->wait_for("session-ended"));
      if (relay_first) recording->release();
      if (c.at == At::finish_ran) {
        ASSERT_TRUE(sink->wait_for("meeting-saved"));
        ASSERT_TRUE(send_pack_cache_clear(translate_).wait());
      }
      if (c.at == At::finish_running || c.at == At::last_piece_being_written) {
        ASSERT_TRUE(testing::wait_until([&] { return sink->entered.is_set(); }));
      }

      const QuitPause let_go_on = [&] {
        if (gate) gate->open();
        sink->let_go.set();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      std::promise<void> began;
      auto quit = std::async(std::launch::async, [&] {
        began.set_value();
        const auto deadline = MeetingBacklog::Clock::now() + std::chrono::seconds(20);
        EXPECT_TRUE(wait_until_written_out({}, [&] { return std::vector{backlog}; }, deadline,
                                           let_go_on));
        save_meetings_at_quit({backlog}, deadline, deadline, let_go_on);
      });
      began.get_future().wait();
      // The finish holds the file's lock: the quit, begun meanwhile, waits for it.
      if (c.at == At::finish_running) sink->let_go.set();
      quit.wait();
      const size_t saved = sink->payloads("meeting-saved").size();
      const size_t translated = sink->payloads("translation").size();
      // A quit that did not wait left the worker held.
      if (gate) gate->open();
      sink->let_go.set();

      EXPECT_EQ(saved, 1u) << "the quit sealed before the finish";
      EXPECT_EQ(translated, 2u) << "a piece had no turn of its own";
      const std::string text = testing::read_file(testing::only_file(folder));
      EXPECT_EQ(text.substr(std::min(text.find("**["), text.size())),
                "**[00:00:00]** One.\n\n**[00:00:01]** Two.\n\n");
      EXPECT_TRUE(std::filesystem::is_empty(*meeting_audio_)) << "the copy is still there";
      ASSERT_TRUE(send_pack_cache_clear(translate_).wait());
    }
  }
}

// The quit's save waits for each piece's own turn on the worker, up to its grace: a
// piece queued behind other work is written by its job (its "translation" comes first),
// not by the quit.
TEST_F(SessionThreaded, TheQuitsSaveLetsAQueuedPieceHaveItsTurn) {
  auto writer = create_meeting_file(dir_ / "meetings", std::chrono::system_clock::now(),
                                    std::string("en"), "en");
  ASSERT_TRUE(writer) << writer.error().chain();
  auto backlog = std::make_shared<MeetingBacklog>(*writer);
  LiveTranscript live{.app = sink_, .translate_jobs = translate_, .language = "en", .target = "en"};
  live.meeting_writer = *writer;
  live.backlog = backlog;
  WorkerGate busy(translate_);
  on_stream_update(live, committed_sentence("Hello there.", 0.5f), false);
  ASSERT_TRUE(backlog->has_queued());
  const auto now = MeetingBacklog::Clock::now();
  save_meetings_at_quit({backlog}, now + std::chrono::seconds(20), now + std::chrono::seconds(25),
                        [&] {
                          busy.open();
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        });
  EXPECT_EQ(sink_->payloads("translation").size(), 1u) << "the quit wrote the piece itself";
  const std::string text = testing::read_file((*writer)->path);
  EXPECT_EQ(text.substr(std::min(text.find("**["), text.size())),
            "**[00:00:00]** Hello there.\n\n");
}

std::vector<std::filesystem::path> wavs_in(const std::filesystem::path &folder) {
  std::vector<std::filesystem::path> wavs;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".wav") wavs.push_back(entry.path());
  return wavs;
}

// The session has ended with every piece written and its finish queued behind a busy
// worker: no piece is left, only the finish. Each of the quit's two waits, on its own,
// holds until that finish has run; the pause between its looks lets the worker go on.
TEST_F(SessionThreaded, EachWaitOfTheQuitHoldsForAFinishQueuedBehindABusyWorker) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  using Quit = std::function<void(const SharedMeetingBacklog &, const QuitPause &)>;
  struct Case {
    const char *name;
    Quit quit;
  };
  const Case cases[] = {
      {"the wait for the meetings to be written out",
       [](const SharedMeetingBacklog &backlog, const QuitPause &pause) {
         EXPECT_TRUE(wait_until_written_out(
             {}, [&] { return std::vector{backlog}; },
             MeetingBacklog::Clock::now() + std::chrono::seconds(20), pause));
       }},
      {"the save's grace for the worker",
       [](const SharedMeetingBacklog &backlog, const QuitPause &pause) {
         const auto now = MeetingBacklog::Clock::now();
         save_meetings_at_quit({backlog}, now + std::chrono::seconds(20),
                               now + std::chrono::seconds(25), pause);
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEngine::reset();
    sink_ = std::make_shared<RecordingSink>();
    ScriptedEngine::stream_answers = {stream_json("One.", word("One.", 0.2), "", "en")};
    ScriptedEngine::stop_answers = {stream_json("", "", "", "en"), stream_json("", "", "", "en")};
    std::optional<WorkerGate> gate;
    hold_the_worker_at_the_closing_stop(gate);  // the finish the last step queues waits
    const auto case_dir = dir_ / std::to_string(n++);
    meeting_audio_ = case_dir / "meeting-audio";
    ScriptedMicrophone mic{.chunks = constant_chunks(1, 16000)};
    keep_up_with_the_engine(mic);
    const auto folder = case_dir / "Documents" / "Brenvik Translator";
    auto recording = start(mic, {.to = "en", .from = "en", .meeting_folder = folder});
    ASSERT_TRUE(recording) << recording.error().chain();
    const SharedMeetingBacklog backlog = recording->meeting();
    ASSERT_TRUE(backlog && backlog->audio());
    ASSERT_TRUE(sink_->wait_for("transcript"));
    recording->release();
    ASSERT_TRUE(sink_->wait_for("session-ended"));
    ASSERT_TRUE(gate);
    ASSERT_FALSE(backlog->has_queued());
    ASSERT_FALSE(backlog->finished());

    // The quit's pause between its looks lets the held worker go; the quit itself waits for
    // the finish up to its deadline.
    c.quit(backlog, [&] {
      gate->open();
      std::this_thread::yield();
    });
    EXPECT_TRUE(backlog->finished()) << "the quit went on before the finish";
    gate->open();  // a quit that did not wait left the worker held

    ASSERT_TRUE(sink_->wait_for("meeting-saved"));
    ASSERT_TRUE(send_pack_cache_clear(translate_).wait());
    const std::string text = testing::read_file(testing::only_file(folder));
    EXPECT_EQ(text.substr(std::min(text.find("**["), text.size())), "**[00:00:00]** One.\n\n");
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::is_empty(*meeting_audio_); }));
  }
}

// The quit's grace is over while the session has worked through all its audio and its
// finish waits behind a busy worker: the seal comes after the session's last step. Every
// word the session heard is then in the file, unless an append failed: a meeting that saved
// each piece writes no WAV of the silence after its last word and loses its copy, one
// whose append failed keeps the audio from its last piece saved in a WAV.
TEST_F(SessionThreaded, ASealAfterTheSessionsLastStepWritesAWavOnlyOfWhatTheFileLacks) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "the second piece's append failed" : "every piece saved");
    sink_ = std::make_shared<RecordingSink>();
    auto m = meeting_saved_once(dir_ / (failed ? "failed" : "saved"), sink_, translate_);
    ASSERT_TRUE(m.backlog);
    const std::string saved = testing::read_file(m.writer->path);
    if (failed) fill_the_disk(*m.writer);
    on_stream_update(m.live, committed_sentence("Two.", 2.0f), false);
    ASSERT_TRUE(send_pack_cache_clear(translate_).wait());  // "Two." had its turn
    // The session's last step, its finish queued behind the busy worker, as the session
    // queues it; then the session ends.
    on_stream_update(m.live, StreamUpdate{"", {}, "", "en"}, true);
    WorkerGate busy(translate_);
    queue_meeting_finish(sink_, translate_, m.writer, m.backlog->finish_job_after());
    m.backlog->mark_session_ended();
    ASSERT_FALSE(m.backlog->has_queued());

    ::testing::internal::CaptureStderr();
    const auto now = MeetingBacklog::Clock::now();
    save_meetings_at_quit({m.backlog}, now, now + std::chrono::seconds(5));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(m.backlog->finished()) << "the finish ran before the seal";
    EXPECT_TRUE(std::filesystem::is_empty(m.audio_dir)) << said;
    const auto wavs = wavs_in(m.folder);
    if (!failed) {
      EXPECT_TRUE(wavs.empty()) << "a WAV of the silence after the last word";
      EXPECT_EQ(testing::read_file(m.writer->path), saved + "**[00:00:02]** Two.\n\n");
    } else {
      ASSERT_EQ(wavs.size(), 1u) << "the words of the failed append are lost: " << said;
      expect_the_copy_from_the_saved_piece(wavs[0]);
      EXPECT_EQ(testing::read_file(m.writer->path),
                saved + meeting_entry(
                            1.3f - MEETING_AUDIO_MARGIN_SECONDS,
                            meeting_audio_entry_text(wavs[0].filename().string(), std::string("en"),
                                                     MeetingAudioEnd::program_ended),
                            std::nullopt));
    }

    // The finish that comes after the seal changes nothing.
    busy.open();
    ASSERT_TRUE(sink_->wait_for("meeting-saved"));
    ASSERT_TRUE(send_pack_cache_clear(translate_).wait());
    EXPECT_EQ(wavs_in(m.folder), wavs);
    EXPECT_TRUE(std::filesystem::is_empty(m.audio_dir));
  }
}

// The copy's disk stalls from the first chunk: the live transcript goes on all the same,
// and a quit then ends by its deadline without a tail, saying so, its copy kept for the
// next start. Let go, the copy holds every sample the microphone delivered.
TEST_F(SessionThreaded, ACopyWhoseDiskStallsHoldsUpNeitherTheTranscriptNorTheQuit) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  ScriptedEngine::stream_answers = {stream_json("One.", word("One.", 0.2), "", "en"),
                                    stream_json("Two.", word("Two.", 1.2), "", "en"),
                                    stream_json("Three.", word("Three.", 2.2), "", "en")};
  meeting_audio_ = dir_ / "meeting-audio";
  std::future<void> quit;
  testing::StalledDisk disk;  // let go before the quit's future waits, whatever fails
  meeting_audio_write_ = disk.write();
  ScriptedMicrophone mic{.chunks = constant_chunks(3, 16000)};
  keep_up_with_the_engine(mic);
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  auto recording = start(mic, {.to = "de", .from = "en", .meeting_folder = folder});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("transcript", 3));
  const SharedMeetingBacklog backlog = recording->meeting();
  ASSERT_TRUE(backlog && backlog->audio());
  const MeetingAudio &audio = *backlog->audio();
  ASSERT_TRUE(testing::wait_until([&] { return disk.waiting->load() == 1; }));
  EXPECT_EQ(audio.samples(), 0u);

  ::testing::internal::CaptureStderr();
  quit = std::async(std::launch::async, [&] {
    const auto now = MeetingBacklog::Clock::now();
    save_meetings_at_quit({backlog}, now, now + std::chrono::milliseconds(500));
  });
  const bool ended = quit.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) disk.let_go->set();
  quit.wait();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the quit waited for the stalled disk";
  EXPECT_EQ(said, "meeting: couldn't write the audio not transcribed of " +
                      audio.meeting_file().string() +
                      ": the disk of its copy has not taken the audio by the quit's deadline; it "
                      "is kept in " +
                      audio.path().string() + " for the next start\n");
  EXPECT_TRUE(std::filesystem::exists(audio.path()));
  EXPECT_TRUE(wavs_in(folder).empty());

  disk.let_go->set();
  EXPECT_TRUE(testing::wait_until([&] { return audio.samples() == 3 * 16000u; }));
  recording->release();
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
  EXPECT_TRUE(sink_->payloads("error").empty()) << sink_->payloads("error")[0];
  // What the next start would write: every sample, from the first on.
  auto wav = backlog->audio()->write_tail(0.0f);
  ASSERT_TRUE(wav && *wav);
  const auto read = read_wav(**wav);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->samples, std::vector<float>(3 * 16000, 0.25f));
}

// A quit that comes while the copy's disk is behind waits, up to its deadline, for the
// writer to take every chunk the microphone delivered before the stop: the WAV holds them
// all.
TEST_F(SessionThreaded, TheQuitsWavHoldsEveryChunkDeliveredBeforeTheStop) {
  meeting_audio_ = dir_ / "meeting-audio";
  testing::StalledDisk disk{.pace = std::chrono::milliseconds(1)};
  meeting_audio_write_ = disk.write();
  // Chunk k holds (k + 1) / 256 throughout: each 10 ms of the WAV shows where it came from.
  constexpr size_t CHUNKS = 200;
  constexpr size_t SIZE = 160;
  ScriptedMicrophone mic;
  for (size_t k = 0; k < CHUNKS; ++k) mic.chunks.push_back(AudioChunk(SIZE, float(k + 1) / 256));
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  auto recording = start(mic, {.to = "de", .from = "en", .meeting_folder = folder});
  ASSERT_TRUE(recording) << recording.error().chain();
  const SharedMeetingBacklog backlog = recording->meeting();
  ASSERT_TRUE(backlog && backlog->audio());
  ASSERT_TRUE(testing::wait_until([&] { return disk.waiting->load() == 1; }));
  const auto deadline = MeetingBacklog::Clock::now() + std::chrono::seconds(20);
  // Sealed first, so that the finish after the stop leaves the copy to the quit.
  ASSERT_TRUE(backlog->write_at_quit(deadline));
  recording->release();
  disk.let_go->set();
  auto tail = backlog->write_audio_tail(deadline, MeetingAudioEnd::program_ended);
  ASSERT_TRUE(tail) << tail.error().chain();
  ASSERT_TRUE(*tail);
  const auto wav = read_wav(**tail);
  ASSERT_TRUE(wav) << wav.error().chain();
  ASSERT_EQ(wav->samples.size(), CHUNKS * SIZE);
  size_t wrong = 0;
  for (size_t i = 0; i < wav->samples.size(); ++i)
    wrong += wav->samples[i] != float(i / SIZE + 1) / 256;
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(*meeting_audio_));
}

// The worker is held while the audio arrives chunk by chunk; once it is free, the next
// step carries everything waiting, up to ten seconds a step on the engine's path.
TEST_F(SessionThreaded, ALiveStepCarriesAllTheAudioThatArrivedWhileTheWorkerWasBusy) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  struct Case {
    size_t chunks, chunk_size;  // at 48 kHz
    std::vector<int> steps;     // at 16 kHz
  } cases[] = {
      {500, 480, {80000}},  // 5 s in chunks of 10 ms, as a sound server delivers them
      {2500, 480, {160000, 160000, 80000}},
      // 12 s in chunks of 512: the chunk that crosses ten seconds is split there.
      {1125, 512, {160000, 32000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chunks);
    ScriptedEngine::reset();
    sink_ = std::make_shared<RecordingSink>();
    WorkerGate gate(speech_);
    ScriptedMicrophone mic{.rate = 48000,
                           .chunks = constant_chunks(c.chunks, c.chunk_size),
                           .close_by_itself = true,
                           .before_chunk = [](size_t) {}};
    auto recording = start(mic, {.to = "de", .from = "en", .live = true});
    ASSERT_TRUE(recording) << recording.error().chain();
    ASSERT_TRUE(testing::wait_until([&] { return mic.sent->load() == mic.chunks.size(); }));
    gate.open();
    ASSERT_TRUE(sink_->wait_for("session-ended"));
    std::lock_guard lock(ScriptedEngine::mutex);
    EXPECT_EQ(ScriptedEngine::stream_counts, c.steps);
  }
}

// The chunks that arrive while a step is answered are taken by the next step without
// blocking, and are metered all the same: their level comes once 50 ms have passed.
TEST_F(SessionThreaded, ChunksTakenWithoutBlockingAreMetered) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  // The first chunk makes a step of ten seconds and leaves more than one for the next,
  // which takes the quieter chunks sent while the first step was answered.
  std::vector<AudioChunk> chunks{AudioChunk(186000, 0.25f)};
  for (int i = 0; i < 5; ++i) chunks.emplace_back(1600, 0.5f);
  auto answering = std::make_shared<testing::Flag>();
  ScriptedMicrophone mic{
      .chunks = chunks, .close_by_itself = true, .before_chunk = [answering](size_t i) {
        if (i > 0) (void)testing::wait_until([&] { return answering->is_set(); });
      }};
  std::unique_lock hook(ScriptedEngine::mutex);
  ScriptedEngine::before_next_stream = [answering, sent = mic.sent, count = chunks.size()] {
    answering->set();
    const auto since = std::chrono::steady_clock::now();
    // Longer than the least time between two levels, counted from after the last chunk
    // that could have had one.
    (void)testing::wait_until([&] {
      return sent->load() == count &&
             std::chrono::steady_clock::now() - since > LEVEL_INTERVAL * 6 / 5;
    });
  };
  hook.unlock();
  auto recording = start(mic, {.to = "de", .from = "en", .live = true});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  {
    std::lock_guard lock(ScriptedEngine::mutex);
    EXPECT_EQ(ScriptedEngine::stream_counts, (std::vector<int>{160000, 34000}));
  }
  const auto levels = sink_->payloads("level");
  EXPECT_TRUE(std::ranges::find(levels, "0.5") != levels.end()) << ::testing::PrintToString(levels);
}

// A worker that keeps up sees a step as soon as a second has arrived: at 48 kHz in
// chunks of 512, after every 94 chunks (48,128 samples, the whole buffer).
TEST_F(SessionThreaded, AWorkerThatKeepsUpGetsAStepEachSecond) {
  if (!streams_supported()) GTEST_SKIP() << "the speech worker's stream steps are not built yet";
  ScriptedMicrophone mic{
      .rate = 48000, .chunks = constant_chunks(3 * 94 + 10, 512), .close_by_itself = true};
  keep_up_with_the_engine(mic);
  auto recording = start(mic, {.to = "de", .from = "en", .live = true});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  const int second = converted(94 * 512, 48000);
  std::lock_guard lock(ScriptedEngine::mutex);
  EXPECT_EQ(ScriptedEngine::stream_counts,
            (std::vector<int>{second, second, second, converted(10 * 512, 48000)}));
}

// Arabic goes through Whisper, which takes 25 s in one step: 30 s waiting make a step
// of 25 s, whose pass commits everything, and one of 5 s.
using SessionWhisper = SessionThreaded;
TEST_F(SessionWhisper, AnArabicStepCarriesUpToTwentyFiveSeconds) {
  testing::write_file(dir_ / "speech" / "ar.bin", testing::make_whisper_model());
  WorkerGate gate(speech_);
  ScriptedMicrophone mic{.rate = 48000,
                         .chunks = constant_chunks(3000, 480),
                         .close_by_itself = true,
                         .before_chunk = [](size_t) {}};
  for (size_t i = 0; i < mic.chunks.size(); ++i)
    mic.chunks[i][0] = (i / 50) % 2 ? 0.3f : -0.3f;  // something for the encoder to hear
  auto recording = start(mic, {.to = "de", .from = "ar", .live = true});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(testing::wait_until([&] { return mic.sent->load() == mic.chunks.size(); }));
  gate.open();
  ASSERT_TRUE(sink_->wait_for("session-ended", 1, std::chrono::seconds(120)));
  EXPECT_TRUE(sink_->payloads("error").empty()) << sink_->payloads("error")[0];
  const auto updates = sink_->payloads("transcript");
  ASSERT_EQ(updates.size(), 3u);  // two steps and the finish
  EXPECT_NE(updates[0].find(R"("pending":"","language":"ar","done":false)"), std::string::npos)
      << updates[0];
  EXPECT_NE(updates[1].find(R"("done":false)"), std::string::npos) << updates[1];
  EXPECT_NE(updates[2].find(R"("done":true)"), std::string::npos) << updates[2];
}

TEST_F(SessionThreaded, StartFailuresReleaseWhatWasMade) {
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  FakeAwake::alive = 0;
  ScriptedMicrophone broken{.error = "No microphone found."};
  auto refused = start(broken, {.to = "de", .meeting_folder = folder});
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_start_error(refused.error()), "No microphone found.");
  EXPECT_EQ(FakeAwake::alive.load(), 0);
  // The file stays with its header; "meeting-started" was already sent.
  EXPECT_EQ(sink_->payloads("meeting-started").size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

  // A keep-awake that fails is a line on standard error, not a failed meeting.
  ::testing::internal::CaptureStderr();
  ScriptedMicrophone mic{.chunks = {}, .close_by_itself = true};
  auto unawake = start(mic, {.to = "de", .meeting_folder = folder},
                       [] { return Result<std::unique_ptr<KeepAwake>>(fail(Error("no system bus", {"ENOENT"}))); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "meeting: couldn't keep the computer awake: no system bus: ENOENT\n");
  ASSERT_TRUE(unawake) << unawake.error().chain();
  EXPECT_FALSE(unawake->keeps_awake());
  // Same minute: the second file gets the next free name.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 2u);

  // A file where the folder should be.
  testing::write_file(dir_ / "blocked", "x");
  auto blocked = start(mic, {.to = "de", .meeting_folder = dir_ / "blocked" / "Brenvik Translator"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(format_start_error(blocked.error()).rfind(
                "couldn't create " + (dir_ / "blocked" / "Brenvik Translator").string() + ": ", 0),
            0u)
      << format_start_error(blocked.error());
}

TEST_F(SessionThreaded, HoldThroughTheRealEngineEndsInATranscript) {
  const auto designed = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  auto speech = start_speech_worker(dir_ / "speech");
  ASSERT_TRUE(speech);
  testing::write_file(dir_ / "real.qelt", std::string(designed.image.begin(), designed.image.end()));
  auto loader = std::make_shared<RecordingSink>();
  queue_model_load(loader, *speech, dir_ / "real.qelt");
  ASSERT_TRUE(loader->wait_for("status-changed"));
  ASSERT_TRUE(loader->payloads("error").empty()) << loader->payloads("error")[0];

  ScriptedMicrophone mic{.chunks = {velmor::testing::designed_audio()}, .close_by_itself = true};
  auto recording = start_session(sink_, *speech, translate_, {.to = "de"},
                                 SessionDevices{mic.opener(), nullptr});
  ASSERT_TRUE(recording) << recording.error().chain();
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  const auto events = session_events(*sink_);
  ASSERT_EQ(events.size(), 4u) << events[1];
  EXPECT_EQ(events[1].rfind(R"(transcript {"text":"hello world","append":false,"pending":"","language":"en","done":true,"ttft_ms":)", 0), 0u)
      << events[1];
}

}  // namespace
}  // namespace brenvik
