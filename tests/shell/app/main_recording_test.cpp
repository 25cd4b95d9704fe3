// The main window's recordings as the application wires them (its session service, its
// dictation context, its quit) on scripted devices: the microphone they share with the
// dictation, and the meeting file at quit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "pipeline/audio/wav_reader.h"
#include "pipeline/session/meeting_audio.h"
#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/translate_worker.h"
#include "shell/app/services.h"
#include "shell/app/startup.h"
#include "shell/commands.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/live_steps.h"
#include "tests/pipeline/support/meeting_entries.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/pipeline/translate/translate_fixture.h"

namespace brenvik {
namespace {

using testing::entries_of;
using testing::only_file;
using testing::RecordingSink;
using testing::ScriptedEngine;
using testing::ScriptedMicrophone;
using testing::word;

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
    start(main_microphone.opener(), std::move(keep_awake));
  }
  // `meeting_audio`: the folder of the meetings' audio copies; none without.
  void start(MicrophoneOpener main_microphone, KeepAwakeFactory keep_awake = nullptr,
             std::optional<std::filesystem::path> meeting_audio = std::nullopt) {
    auto services = application_services(
        nullptr, SessionDevices{std::move(main_microphone), std::move(keep_awake),
                                std::move(meeting_audio), {}});
    services.documents_dir = [this]() -> Result<std::filesystem::path> { return dir_ / "Documents"; };
    dispatcher_ = std::make_unique<Dispatcher>(app_, std::move(services));
  }

  // The quit's steps after the main loop, on a thread of their own, each meeting given
  // until `wait` from now.
  std::future<void> quit_after_loop(std::chrono::steady_clock::duration wait) {
    return std::async(std::launch::async, [this, wait] {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      commands::finish_meetings_at_quit(app_->app_state(), deadline);
      commands::save_meetings_at_quit(*app_->app_state(), deadline);
    });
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

  // The running meeting has handed a flushed piece to the "translate" worker that the
  // worker has not written yet: the transcript event comes just before that hand-over.
  bool wait_for_a_queued_piece() {
    return testing::wait_until([&] {
      auto slot = app_->app_state()->active_recording.lock();
      return slot->has_value() && (*slot)->meeting && (*slot)->meeting->has_queued();
    });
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

// A microphone whose chunks the test sends one at a time; open until the stop.
struct HandFedMicrophone {
  struct Feed {
    std::mutex mutex;
    std::optional<ChunkSender> sender;
  };
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();

  MicrophoneOpener opener() const {
    return [feed = feed](ChunkSender sender, AppHandle) -> Result<OpenedMicrophone> {
      struct Stream : CaptureStream {
        std::shared_ptr<Feed> feed;
        ~Stream() override {
          std::lock_guard lock(feed->mutex);
          feed->sender.reset();
        }
      };
      {
        std::lock_guard lock(feed->mutex);
        feed->sender = std::move(sender);
      }
      auto stream = std::make_unique<Stream>();
      stream->feed = feed;
      return OpenedMicrophone{std::move(stream), 16000};
    };
  }
  void send_one_second() const {
    std::lock_guard lock(feed->mutex);
    if (feed->sender) feed->sender->send(AudioChunk(16000, 0.25f));
  }
};

TEST_F(MainRecordingThreaded, QuittingDuringAMeetingWritesWhatItsFileDoesNotHoldYet) {
  // The translation worker is busy: the flushed sentence waits behind it.
  testing::WorkerGate busy(app_->app_state()->translate_jobs);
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

  commands::save_meetings_at_quit(*app_->app_state());
  const auto file = only_file(dir_ / "Documents" / "Brenvik Translator");
  const std::string text = testing::read_file(file);
  EXPECT_EQ(entries_of(file),
            "**[00:00:00]** Good morning everyone.\n\n"
            "**[00:00:01]** Let us begin now\n\n");

  // Nothing more of the running work reaches the file after the quit has written it.
  busy.open();
  EXPECT_EQ(call("stop_recording"), "null");
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
  EXPECT_EQ(testing::read_file(file), text);
}

TEST_F(MainRecordingThreaded, AtQuitAnEntryAlreadyWrittenIsNotWrittenAgainWhateverTheUserAdded) {
  const std::string no_tail = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {
      R"({"text":"Good morning.","words":[)" + word("Good", 0.2, 0.4) + "," +
          word("morning.", 0.4, 0.7) + "]," + no_tail,
      R"({"text":"Let us start.","words":[)" + word("Let", 61.3, 61.4) + "," +
          word("us", 61.4, 61.6) + "," + word("start.", 61.6, 62.0) + "]," + no_tail,
      R"({"text":"And then","words":[)" + word("And", 70.2, 70.4) + "," + word("then", 70.4, 70.6) +
          "]," + no_tail};
  HandFedMicrophone meeting_room;
  start(meeting_room.opener());
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  const auto file = only_file(dir_ / "Documents" / "Brenvik Translator");

  // The first sentence has had its turn at the file; the worker is held before the next.
  meeting_room.send_one_second();
  ASSERT_TRUE(sink_->wait_for("transcript", 1));
  ASSERT_TRUE(
      testing::wait_until([&] { return entries_of(file) == "**[00:00:00]** Good morning.\n\n"; }));
  (void)send_translation_request(app_->app_state()->translate_jobs, "x", "en", "de").wait();
  testing::WorkerGate busy(app_->app_state()->translate_jobs);
  // The user writes in the open file meanwhile, as in any editor that appends.
  {
    std::ofstream note(file, std::ios::app);
    note << "My own note.\n\n";
  }
  // A second at a time, each its own step, as from a speech worker that keeps up.
  meeting_room.send_one_second();
  ASSERT_TRUE(sink_->wait_for("transcript", 2));
  meeting_room.send_one_second();
  ASSERT_TRUE(sink_->wait_for("transcript", 3));

  commands::save_meetings_at_quit(*app_->app_state());
  const std::string expected =
      "**[00:00:00]** Good morning.\n\n"
      "My own note.\n\n"
      "**[00:01:01]** Let us start.\n\n"
      "**[00:01:10]** And then\n\n";
  EXPECT_EQ(entries_of(file), expected);
  busy.open();
  EXPECT_EQ(call("stop_recording"), "null");
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
  EXPECT_EQ(entries_of(file), expected);
}

TEST_F(MainRecordingThreaded, AMeetingStoppedJustBeforeTheQuitKeepsEveryPieceOnce) {
  const std::string no_tail = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {R"({"text":"One. Two.","words":[)" + word("One.", 1.0, 1.2) +
                                        "," + word("Two.", 2.0, 2.2) + "]," + no_tail,
                                    R"({"text":"Three. And four","words":[)" +
                                        word("Three.", 3.0, 3.2) + "," + word("And", 4.0, 4.2) +
                                        "," + word("four", 4.2, 4.4) + "]," + no_tail};
  ScriptedMicrophone meeting_room;
  meeting_room.chunks = testing::constant_chunks(2, 16000);
  testing::keep_up_with_the_engine(meeting_room);
  start(meeting_room);
  // Every segment job of the meeting waits on the translation worker.
  testing::WorkerGate busy(app_->app_state()->translate_jobs);
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("transcript", 2));
  EXPECT_EQ(call("stop_recording"), "null");
  // The final step has flushed the rest; only the worker still has the pieces.
  ASSERT_TRUE(sink_->wait_for("session-ended"));
  const auto file = only_file(dir_ / "Documents" / "Brenvik Translator");
  EXPECT_EQ(entries_of(file), "");

  commands::save_meetings_at_quit(*app_->app_state());
  const std::string expected =
      "**[00:00:01]** One. Two.\n\n"
      "**[00:00:03]** Three.\n\n"
      "**[00:00:04]** And four\n\n";
  EXPECT_EQ(entries_of(file), expected);
  // The held jobs run after all: none of them writes its piece a second time.
  busy.open();
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
  EXPECT_EQ(entries_of(file), expected);
  // A finished meeting has nothing left for a later quit.
  commands::save_meetings_at_quit(*app_->app_state());
  EXPECT_EQ(entries_of(file), expected);
}

TEST_F(MainRecordingThreaded, AtQuitTheEntriesAlreadyQueuedGetTheirTranslations) {
  testing::require_python();
  // The worker's translations come from the tests' English to German pack.
  testing::copy_packs(dir_ / "packs", {"en_de"});
  const std::string no_tail = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {R"({"text":"Hello world. Good","words":[)" +
                                    word("Hello", 0.2, 0.4) + "," + word("world.", 0.4, 0.7) + "," +
                                    word("Good", 2.0, 2.2) + "]," + no_tail};
  ScriptedMicrophone meeting_room;
  meeting_room.chunks = testing::constant_chunks(1, 16000);
  start(meeting_room);
  testing::WorkerGate busy(app_->app_state()->translate_jobs);
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("transcript", 1));
  ASSERT_TRUE(wait_for_a_queued_piece());

  // The worker is let go while the quit waits for it.
  auto quit = std::async(std::launch::async,
                         [this] { commands::save_meetings_at_quit(*app_->app_state()); });
  busy.open();
  quit.wait();
  const auto translations = sink_->payloads("translation");
  ASSERT_EQ(translations.size(), 1u);
  const std::string translated = nlohmann::json::parse(translations[0])["text"];
  ASSERT_FALSE(translated.empty()) << translations[0];
  // The flushed sentence as a normal stop writes it; the words not flushed yet without.
  EXPECT_EQ(entries_of(only_file(dir_ / "Documents" / "Brenvik Translator")),
            "**[00:00:00]** Hello world.\n> " + translated + "\n\n**[00:00:02]** Good\n\n");
  // The stop's last piece is still translated on the worker; the test binary must not
  // end while CTranslate2 runs there.
  EXPECT_EQ(call("stop_recording"), "null");
  ASSERT_TRUE(sink_->wait_for("meeting-saved"));
}

// A microphone whose first opening works and whose later ones hang, as on a sound server
// that accepts the connection and never answers, until the test lets them fail.
struct HangingMicrophone {
  std::promise<void> entered;
  std::promise<void> let_go;
  std::shared_future<void> gone = let_go.get_future().share();
  std::atomic<int> opened{0};
  ScriptedMicrophone first;

  MicrophoneOpener opener() {
    return [this](ChunkSender sender, AppHandle app) -> Result<OpenedMicrophone> {
      if (opened++ == 0) return first.opener()(std::move(sender), std::move(app));
      entered.set_value();
      gone.wait();
      return fail("the sound server never answered");
    };
  }
};

TEST_F(MainRecordingThreaded, AQuitWhileTheMicrophoneNeverOpensEndsAndSavesTheStoppedMeeting) {
  const std::string no_tail = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {R"({"text":"Good morning.","words":[)" +
                                    word("Good", 0.2, 0.4) + "," + word("morning.", 0.4, 0.7) +
                                    "]," + no_tail};
  HangingMicrophone microphone;
  microphone.first.chunks = testing::constant_chunks(1, 16000);
  start(microphone.opener());
  testing::WorkerGate busy(app_->app_state()->translate_jobs);
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  ASSERT_TRUE(sink_->wait_for("transcript", 1));
  EXPECT_EQ(call("stop_recording"), "null");
  ASSERT_TRUE(sink_->wait_for("session-ended"));

  // The next start holds the recording slot while its microphone never opens.
  std::promise<CommandReply> second;
  auto second_reply = second.get_future();
  dispatcher_->dispatch_text("start_recording", R"({"live":true,"meeting":false,"to":"de"})",
                             [&second](CommandReply r) { second.set_value(std::move(r)); });
  if (microphone.entered.get_future().wait_for(std::chrono::seconds(30)) !=
      std::future_status::ready) {
    microphone.let_go.set_value();
    (void)second_reply.wait_for(std::chrono::seconds(30));
    FAIL() << "the second start never reached its microphone";
  }

  auto quit = std::async(std::launch::async,
                         [this] { commands::save_meetings_at_quit(*app_->app_state()); });
  const bool ended = quit.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  microphone.let_go.set_value();
  EXPECT_TRUE(ended);
  quit.wait();
  EXPECT_EQ(entries_of(only_file(dir_ / "Documents" / "Brenvik Translator")),
            "**[00:00:00]** Good morning.\n\n");
  ASSERT_EQ(second_reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(second_reply.get());
}

// The speech worker is behind when the quit comes: the quit stops the recording and waits
// for its session to work through what the microphone heard, then saves.
TEST_F(MainRecordingThreaded, AtQuitTheRunningMeetingWorksThroughItsAudioBeforeTheSave) {
  const std::string no_tail = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {R"({"text":"One. Two. Three","words":[)" +
                                    word("One.", 0.2, 0.4) + "," + word("Two.", 1.2, 1.4) + "," +
                                    word("Three", 2.2, 2.4) + "]," + no_tail};
  HandFedMicrophone meeting_room;
  start(meeting_room.opener());
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  std::optional<testing::WorkerGate> behind(std::in_place, app_->app_state()->speech_jobs);
  for (int second = 0; second < 3; ++second) meeting_room.send_one_second();

  auto quit = quit_after_loop(commands::QUIT_WAIT);
  // The worker catches up only once the quit has begun.
  ASSERT_TRUE(testing::wait_until(
      [&] { return !app_->app_state()->active_recording.lock()->has_value(); }));
  behind.reset();
  ASSERT_EQ(quit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(entries_of(only_file(dir_ / "Documents" / "Brenvik Translator")),
            "**[00:00:00]** One. Two.\n\n"
            "**[00:00:02]** Three\n\n");
  EXPECT_TRUE(sink_->wait_for("meeting-saved"));
}

// A microphone whose stop never ends, as a sound server that does not answer it, until
// the test lets it.
struct StopThatHangs {
  HandFedMicrophone feed;
  std::promise<void> let_go;
  std::shared_future<void> gone = let_go.get_future().share();

  MicrophoneOpener opener() {
    return [this](ChunkSender sender, AppHandle app) -> Result<OpenedMicrophone> {
      auto opened = feed.opener()(std::move(sender), std::move(app));
      if (!opened) return opened;
      struct Stream : CaptureStream {
        std::unique_ptr<CaptureStream> inner;
        std::shared_future<void> gone;
        ~Stream() override { gone.wait(); }
      };
      auto stream = std::make_unique<Stream>();
      stream->inner = std::move(opened->stream);
      stream->gone = gone;
      return OpenedMicrophone{std::move(stream), opened->sample_rate};
    };
  }
};

TEST_F(MainRecordingThreaded, AStopThatHangsHoldsTheQuitNoLongerThanItsDeadline) {
  const std::string no_tail = R"("pending":"","language":"en"})";
  ScriptedEngine::stream_answers = {
      R"({"text":"Good morning.","words":[)" + word("Good", 0.2, 0.4) + "," +
          word("morning.", 0.4, 0.7) + "]," + no_tail,
      R"({"text":"","words":[],"pending":"and now","language":"en"})"};
  StopThatHangs microphone;
  start(microphone.opener());
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  const auto file = only_file(dir_ / "Documents" / "Brenvik Translator");
  microphone.feed.send_one_second();
  ASSERT_TRUE(
      testing::wait_until([&] { return entries_of(file) == "**[00:00:00]** Good morning.\n\n"; }));
  microphone.feed.send_one_second();
  ASSERT_TRUE(sink_->wait_for("transcript", 2));

  auto quit = quit_after_loop(std::chrono::seconds(1));
  const bool ended = quit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  microphone.let_go.set_value();
  EXPECT_TRUE(ended);
  quit.wait();
  EXPECT_EQ(entries_of(file),
            "**[00:00:00]** Good morning.\n\n"
            "**[00:00:00]** and now\n\n");
}

// The relay never sees its channel close while the stop hangs: the quit writes the audio
// it relayed before the stop once its wait for the relay ends.
TEST_F(MainRecordingThreaded, AQuitWhoseStopHangsStillKeepsTheAudioRelayedBeforeIt) {
  ScriptedEngine::stream_answers = {
      R"({"text":"","words":[],"pending":"and now","language":"en"})",
      R"({"text":"","words":[],"pending":"and now","language":"en"})"};
  StopThatHangs microphone;
  const auto copies = dir_ / "meeting-audio";
  start(microphone.opener(), nullptr, copies);
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":true,"to":"de"})"), "null");
  const auto file = only_file(dir_ / "Documents" / "Brenvik Translator");
  microphone.feed.send_one_second();
  ASSERT_TRUE(sink_->wait_for("transcript", 1));
  microphone.feed.send_one_second();
  ASSERT_TRUE(sink_->wait_for("transcript", 2));

  auto quit = quit_after_loop(std::chrono::seconds(1));
  const bool ended = quit.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  microphone.let_go.set_value();
  EXPECT_TRUE(ended);
  quit.wait();

  std::filesystem::path wav = file;
  wav.replace_extension(".wav");
  const auto audio = read_wav(wav);
  ASSERT_TRUE(audio) << audio.error().chain();
  EXPECT_EQ(audio->samples.size(), 2u * 16000);  // no word has a time: from the start
  EXPECT_EQ(entries_of(file),
            "**[00:00:00]** and now\n\n" +
                meeting_entry(0, meeting_audio_entry_text(wav.filename().string(), std::nullopt),
                              std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(copies));
}

TEST_F(MainRecordingThreaded, QuittingWithoutAMeetingKeepsNothing) {
  ScriptedMicrophone stays_open;
  start(stays_open);
  commands::save_meetings_at_quit(*app_->app_state());
  ASSERT_EQ(call("start_recording", R"({"live":true,"meeting":false,"to":"de"})"), "null");
  commands::save_meetings_at_quit(*app_->app_state());
  EXPECT_EQ(call("stop_recording"), "null");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Documents"));
}

}  // namespace
}  // namespace brenvik
