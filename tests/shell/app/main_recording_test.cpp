// The main window's recordings as the application wires them (its session service, its
// dictation context, its quit) on scripted devices: the microphone they share with the
// dictation, and the meeting file at quit.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/translate_worker.h"
#include "shell/app/services.h"
#include "shell/app/startup.h"
#include "shell/commands.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using testing::RecordingSink;
using testing::ScriptedEngine;
using testing::ScriptedMicrophone;

class MainRecordingThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedEngine::reset();
    auto speech = start_speech_worker(dir_ / "speech", ScriptedEngine::api());
    ASSERT_TRUE(speech);
    auto loader = std::make_shared<RecordingSink>();
    testing::write_file(dir_ / "brenvik.qelt", "scripted");
    queue_model_load(loader, *speech, dir_ / "brenvik.qelt");
    ASSERT_TRUE(loader->wait_for("status-changed"));
    auto translate = start_translate_worker(dir_ / "packs");
    ASSERT_TRUE(translate);
    app_ = std::make_shared<Application>(sink_);
    app_->manage(std::make_shared<AppState>(std::move(*speech), std::move(*translate), dir_.path()));
    app_->manage(std::make_shared<Dictation>(dir_ / "settings.json", Settings{}));
  }

  void start(ScriptedMicrophone main_microphone, KeepAwakeFactory keep_awake = nullptr) {
    auto services = application_services(
        nullptr, SessionDevices{main_microphone.opener(), std::move(keep_awake)});
    services.documents_dir = [this]() -> Result<std::filesystem::path> { return dir_ / "Documents"; };
    dispatcher_ = std::make_unique<Dispatcher>(app_, std::move(services));
  }

  // A session's last work runs on "stt" after its stop; the scripted engine's records
  // must outlive it, so every test ends once each session it started has ended.
  void TearDown() override {
    if (dispatcher_ && started_ > 0) {
      call("stop_recording");
      EXPECT_TRUE(sink_->wait_for("session-ended", started_));
    }
  }

  std::string call(const std::string &command, std::string_view args = "{}") {
    std::promise<CommandReply> done;
    auto answer = done.get_future();
    dispatcher_->dispatch_text(command, args, [&done](CommandReply r) { done.set_value(std::move(r)); });
    auto reply = answer.get();
    if (command == "start_recording" && reply && *reply == "null") ++started_;
    return reply ? *reply : "error: " + reply.error();
  }

  // The dictation as the application wires it, on a microphone that stays open until
  // the release.
  std::unique_ptr<DictationControl> dictation_control() {
    auto context = dictation_context(*app_, nullptr);
    EXPECT_TRUE(context) << context.error().chain();
    if (!context) return nullptr;
    context->open_microphone = [](ChunkSender chunks, AppHandle app,
                                  std::chrono::steady_clock::time_point) {
      return ScriptedMicrophone{}.opener()(std::move(chunks), std::move(app));
    };
    auto control = DictationControl::start(app_->dictation(), std::move(*context));
    EXPECT_TRUE(control);
    return control ? std::move(*control) : nullptr;
  }

  testing::TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Application> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  size_t started_ = 0;  // recordings started through call()
};

TEST_F(MainRecordingThreaded, ADictationPressAfterAHoldRecordingThatEndedByItselfStarts) {
  // The microphone goes away on its own: the session ends with no stop from the page.
  ScriptedMicrophone goes_away;
  goes_away.chunks = testing::constant_chunks(2, 16000);
  goes_away.close_by_itself = true;
  start(goes_away);
  ASSERT_EQ(call("start_recording", R"({"live":false,"meeting":false,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_EQ(app_->app_state()->microphone->owner(), MicrophoneOwner::none);

  auto control = dictation_control();
  ASSERT_TRUE(control);
  toggle_dictation(*control, DICTATION_SHORTCUT, ShortcutState::pressed);
  control->flush();
  EXPECT_TRUE(is_dictation_active(*app_->dictation()));
  EXPECT_EQ(app_->app_state()->microphone->owner(), MicrophoneOwner::dictation);
  for (const auto &payload : sink_->payloads("dictation"))
    EXPECT_EQ(payload.find("\"phase\":\"error\""), std::string::npos) << payload;
  toggle_dictation(*control, DICTATION_SHORTCUT, ShortcutState::released);
  control->flush();
  EXPECT_FALSE(is_dictation_active(*app_->dictation()));

  // The page's stop, if it comes after all, leaves a claim it does not hold alone.
  EXPECT_EQ(call("stop_recording"), "null");
  EXPECT_EQ(app_->app_state()->microphone->owner(), MicrophoneOwner::none);
}

// Keep-awake that works, counting live assertions.
struct CountedAwake : KeepAwake {
  static inline std::atomic<int> alive{0};
  CountedAwake() { ++alive; }
  ~CountedAwake() override { --alive; }
};

TEST_F(MainRecordingThreaded, AMeetingThatFailsLetsTheComputerSleepAndFreesTheMicrophone) {
  ScriptedEngine::stream_answers = {"!the stream broke"};
  ScriptedMicrophone stays_open;
  stays_open.chunks = testing::constant_chunks(2, 16000);
  CountedAwake::alive = 0;
  start(stays_open, [] { return Result<std::unique_ptr<KeepAwake>>(std::make_unique<CountedAwake>()); });
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  // No stop has come: the recording is still in its slot, but holds nothing.
  EXPECT_TRUE(app_->app_state()->active_recording.lock()->has_value());
  EXPECT_EQ(CountedAwake::alive.load(), 0);
  EXPECT_EQ(app_->app_state()->microphone->owner(), MicrophoneOwner::none);
  EXPECT_EQ(call("stop_recording"), "null");
}

TEST_F(MainRecordingThreaded, ARunningRecordingStillRefusesTheDictationUntilItsStop) {
  ScriptedMicrophone stays_open;
  stays_open.chunks = testing::constant_chunks(1, 16000);
  start(stays_open);
  ASSERT_EQ(call("start_recording", R"({"live":false,"meeting":false,"to":"de"})"), "null");
  auto control = dictation_control();
  ASSERT_TRUE(control);
  toggle_dictation(*control, DICTATION_SHORTCUT, ShortcutState::pressed);
  control->flush();
  EXPECT_FALSE(is_dictation_active(*app_->dictation()));
  const auto refused = sink_->payloads("dictation");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back().find(std::string(MAIN_WINDOW_RECORDING)), std::string::npos);

  EXPECT_EQ(call("stop_recording"), "null");
  EXPECT_EQ(app_->app_state()->microphone->owner(), MicrophoneOwner::none);
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  // The next recording claims the microphone as the first did.
  ASSERT_EQ(call("start_recording", R"({"live":false,"meeting":false,"to":"de"})"), "null");
  EXPECT_EQ(app_->app_state()->microphone->owner(), MicrophoneOwner::main_window);
  EXPECT_EQ(call("stop_recording"), "null");
}

std::string word(const char *text, double start, double end) {
  return std::string(R"({"word":")") + text + R"(","start":)" + std::to_string(start) +
         R"(,"end":)" + std::to_string(end) + "}";
}

TEST_F(MainRecordingThreaded, QuittingDuringAMeetingWritesWhatItsFileDoesNotHoldYet) {
  // The translation worker is busy: the flushed sentence waits behind it.
  std::promise<void> busy;
  std::shared_future<void> gate = busy.get_future().share();
  app_->app_state()->translate_jobs.send([gate](TranslateWorkerState &) { gate.wait(); });
  // One finished sentence and words that no sentence end has flushed yet, with the
  // engine's tentative words after them; then only the tentative words again.
  const std::string tentative = R"("pending":"begin now","language":"en"})";
  ScriptedEngine::stream_answers = {
      R"({"text":"Good morning everyone. Let us","words":[)" + word("Good", 0.2, 0.4) + "," +
          word("morning", 0.4, 0.7) + "," + word("everyone.", 0.7, 1.1) + "," +
          word("Let", 1.3, 1.4) + "," + word("us", 1.4, 1.6) + "]," + tentative,
      R"({"text":"","words":[],)" + tentative};
  ScriptedMicrophone meeting_room;
  meeting_room.chunks = testing::constant_chunks(2, 16000);
  testing::keep_up_with_the_engine(meeting_room);
  start(meeting_room);
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("transcript", 2));

  const auto kept = commands::save_recording_at_quit(*app_->app_state());
  ASSERT_TRUE(kept);
  const auto folder = dir_ / "Documents" / "Brenvik Translator";
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = testing::read_file(files[0]);
  const std::string header_end = "Translated into: German.\n\n";
  ASSERT_NE(text.find(header_end), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find(header_end) + header_end.size()),
            "**[00:00:00]** Good morning everyone.\n\n"
            "**[00:00:01]** Let us begin now\n\n");

  // Nothing more of the running work reaches the file while the quit holds it.
  busy.set_value();
  EXPECT_EQ(call("stop_recording"), "null");
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  EXPECT_EQ(testing::read_file(files[0]), text);
}

TEST_F(MainRecordingThreaded, AtQuitAnEntryAlreadyWrittenIsNotWrittenAgain) {
  const std::string tentative = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {
      R"({"text":"Good morning. Let us","words":[)" + word("Good", 0.2, 0.4) + "," +
          word("morning.", 0.4, 0.7) + "," + word("Let", 61.3, 61.4) + "," +
          word("us", 61.4, 61.6) + "]," + tentative,
      R"({"text":"","words":[],)" + tentative};
  ScriptedMicrophone meeting_room;
  meeting_room.chunks = testing::constant_chunks(2, 16000);
  testing::keep_up_with_the_engine(meeting_room);
  start(meeting_room);
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("transcript", 2));
  // Everything queued on the translation worker so far has run.
  (void)send_translation_request(app_->app_state()->translate_jobs, "x", "en", "de").wait();

  const auto kept = commands::save_recording_at_quit(*app_->app_state());
  std::vector<std::filesystem::path> files;
  for (const auto &entry :
       std::filesystem::directory_iterator(dir_ / "Documents" / "Brenvik Translator"))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = testing::read_file(files[0]);
  const std::string header_end = "Translated into: German.\n\n";
  ASSERT_NE(text.find(header_end), std::string::npos) << text;
  // The sentence's own entry (no pack: no translation line), then the words at quit.
  EXPECT_EQ(text.substr(text.find(header_end) + header_end.size()),
            "**[00:00:00]** Good morning.\n\n"
            "**[00:01:01]** Let us\n\n");
  EXPECT_EQ(call("stop_recording"), "null");
}

TEST_F(MainRecordingThreaded, QuittingWithoutAMeetingKeepsNothing) {
  ScriptedMicrophone stays_open;
  start(stays_open);
  EXPECT_FALSE(commands::save_recording_at_quit(*app_->app_state()));
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":false,"to":"de"})"), "null");
  EXPECT_FALSE(commands::save_recording_at_quit(*app_->app_state()));
  EXPECT_EQ(call("stop_recording"), "null");
}

}  // namespace
}  // namespace brenvik
