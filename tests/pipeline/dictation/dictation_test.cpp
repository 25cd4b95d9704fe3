/*
 * Checks dictation from the shortcut press to the hidden widget: event payloads, widget placement,
 * shortcut registration, the delayed hide, and whole runs with a scripted engine, microphone and
 * desktop. In a run, a press claims the microphone and streams audio to the speech worker, the
 * release finishes the stream, and the text is translated if asked, then typed or left on the
 * clipboard. Presses are handled off the calling thread, so tests call flush after a press or
 * release and wait for the hide to be scheduled before reading results. Window calls show up in
 * the log after drain.
 */
#include "pipeline/dictation/dictation.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/pipeline/dictation/dictation_fixture.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimer;
using testing::RecordingSink;
using testing::RecordingWindows;
using testing::ScriptedDesktop;
using testing::SeenEvent;
using testing::StreamScript;
using testing::TempDir;

// ---- events, modes and the widget's place ---------------------------------------------

TEST(DictationEvents, PayloadKeepsItsKeysInOrderAndGoesToTheWidgetOnly) {
  auto sink = std::make_shared<RecordingSink>();
  emit_dictation(sink, DictationPhase::copied, "Grüße \"du\"", "", DictationMode::translated, "ar", "");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].target, "widget");
  // Compared as text and not as parsed JSON, so key order, the escaped quotes and the unescaped
  // umlauts all count.
  EXPECT_EQ(sink->events()[0].payload,
            "{\"phase\":\"copied\",\"text\":\"Grüße \\\"du\\\"\",\"pending\":\"\",\"mode\":"
            "\"translated\",\"target\":\"ar\",\"message\":\"\"}");
  EXPECT_EQ(parse_dictation_mode("spoken"), DictationMode::spoken);
  EXPECT_EQ(parse_dictation_mode("translated"), DictationMode::translated);
  // Mode names are matched with their case; anything else gives no value instead of a default.
  EXPECT_EQ(parse_dictation_mode("Spoken"), std::nullopt);
  nlohmann::ordered_json writer;
  serialize_dictation_mode(writer, "default_mode", DictationMode::translated);
  EXPECT_EQ(writer.dump(), "{\"default_mode\":\"translated\"}");
}

TEST(DictationEvents, TheWidgetSitsOnTheMonitorItIsOn) {
  // Monitor areas are in physical pixels and the result in logical ones, so origin and size are
  // both divided by the scale. For the first case 2880x1800 at 2.0 is 1440x900, giving 500 and 900
  // - 194 = 706. In the last one the origin -1200 becomes -600 and the height 1200, so y is 406.
  struct Case {
    MonitorArea monitor;
    double x, y;
  } cases[] = {
      {{0, 0, 2880, 1800, 2.0}, 500, 706},
      {{0, 0, 1440, 900, 1.0}, 500, 706},
      {{1440, 0, 1920, 1080, 1.0}, 1440 + 740, 886},  // the second monitor, right of the first
      {{0, -1200, 3840, 2400, 2.0}, 740, -600 + 1200 - 194},
  };
  for (const auto &c : cases) {
    const auto [x, y] = widget_position(c.monitor);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
  }
  RecordingWindows windows;
  ASSERT_TRUE(place_widget(windows));  // on no monitor: left where it is
  windows.monitor = MonitorArea{1440, 0, 1920, 1080, 1.0};
  ASSERT_TRUE(place_widget(windows));
  // One entry for two calls shows that the call without a monitor succeeded without moving
  // anything; 2180 is 1440 + 740.
  EXPECT_EQ(windows.log(), std::vector<std::string>{"move widget 2180,886"});
}

// ---- shortcut registration ------------------------------------------------------------

class ScriptedShortcuts : public ShortcutFacility {
 public:
  // Clears what is registered but keeps the attempts, so a test can still see what was tried.
  void unregister_all() override { registered.clear(); }
  Result<void> register_shortcut(const Shortcut &s) override {
    // Noted before the check, so a refused shortcut counts as an attempt too.
    attempts.push_back(s);
    if (s == taken) return fail("the key combination is grabbed by another program");
    registered.push_back(s);
    return {};
  }
  std::optional<Shortcut> taken;
  std::vector<Shortcut> registered, attempts;
};

// The message names the first shortcut whichever of the two failed.
TEST(DictationShortcuts, RegistrationRebuildsTheSetAndTheMessageNamesTheFirstShortcut) {
  // When the second shortcut is taken the first stays registered, so plain dictation still works
  // although an error is shown.
  struct Case {
    const char *name;
    bool enabled;
    std::optional<Shortcut> taken;
    std::vector<Shortcut> registered;
    std::optional<std::string> error;
    std::string stderr_text;
  } cases[] = {
      {"disabled", false, std::nullopt, {}, std::nullopt, ""},
      {"both free", true, std::nullopt, {DICTATION_SHORTCUT, TRANSLATE_SHORTCUT}, std::nullopt,
       "dictation: shortcuts Alt+Space and Alt+Shift+Space registered\n"},
      {"second taken", true, TRANSLATE_SHORTCUT, {DICTATION_SHORTCUT},
       "Couldn't register the dictation shortcuts; another app may be using Alt+Space. (the key "
       "combination is grabbed by another program)",
       ""},
      {"first taken", true, DICTATION_SHORTCUT, {},
       "Couldn't register the dictation shortcuts; another app may be using Alt+Space. (the key "
       "combination is grabbed by another program)",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Dictation dictation("settings.json", Settings{c.enabled, DictationMode::spoken});
    // Left over on purpose: the disabled case and the successful one must both clear an old error,
    // not just leave it alone.
    dictation.shortcut_error.set("an earlier failure");
    ScriptedShortcuts facility;
    // Must be gone even when dictation is disabled, which shows that the old set is dropped before
    // the setting is looked at or regardless of it.
    facility.registered = {DICTATION_SHORTCUT};  // left from an earlier call
    facility.taken = c.taken;
    ::testing::internal::CaptureStderr();
    register_dictation_shortcuts(dictation, facility);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(facility.registered, c.registered);
    EXPECT_EQ(dictation.shortcut_error.get(), c.error);
    // A failure is printed with the same words the settings hold, behind the "dictation: " prefix;
    // the success line must then be absent.
    EXPECT_EQ(err, c.error ? "dictation: " + *c.error + "\n" : c.stderr_text);
    // With the first one refused the second is not even tried.
    if (c.taken == DICTATION_SHORTCUT) {
      EXPECT_EQ(facility.attempts.size(), 1u);
    }
  }
}

// ---- the delayed hide -----------------------------------------------------------------

TEST(DictationHide, OnlyTheNewestGenerationHidesAndNeverWhileARecorderRuns) {
  auto dictation = std::make_shared<Dictation>("settings.json", Settings{});
  auto windows = std::make_shared<RecordingWindows>();
  ManualTimer timer;
  dictation->dictation_generation->store(1);
  // The last argument is the generation the hide belongs to. It acts only if that is still the
  // current one when the check runs, so 1 against a stored 2 does nothing.
  schedule_widget_hide(dictation, windows, timer.timer(), widget_hide_delay::copied, 1);
  dictation->dictation_generation->store(2);  // a newer press
  timer.fire(0);
  windows->drain();
  EXPECT_TRUE(windows->log().empty());

  schedule_widget_hide(dictation, windows, timer.timer(), widget_hide_delay::typed, 2);
  // The timer fires, but the check runs only when the main thread gets to it: a press
  // in between must still win.
  timer.fire(1);
  dictation->dictation_generation->store(3);
  windows->drain();
  EXPECT_TRUE(windows->log().empty());

  schedule_widget_hide(dictation, windows, timer.timer(), widget_hide_delay::refused, 3);
  // Generation 3 is current here, so the filled recorder slot alone holds the hide back.
  dictation->recorder_slot.set(RecorderHandle());
  timer.fire(2);
  windows->drain();
  EXPECT_TRUE(windows->log().empty());
  dictation->recorder_slot.set(std::nullopt);
  // The same stored task is fired again, now with the slot empty, and this time hides the widget.
  timer.fire(2);
  windows->drain();
  EXPECT_EQ(windows->log(), std::vector<std::string>{"hide widget"});
  EXPECT_EQ(timer.delays(), (std::vector<std::chrono::milliseconds>{5000ms, 900ms, 3000ms}));

  windows->exists = false;  // no widget window: nothing to hide, no failure
  timer.fire(2);
  windows->drain();
  EXPECT_EQ(windows->log().size(), 1u);
}

TEST(DictationHideThreaded, TheStandardTimerSleepsTheWholeDelayOnItsOwnThread) {
  std::promise<std::thread::id> ran;
  // Read before the timer starts, so the measured time covers the whole delay. Only a lower bound
  // is checked, since a busy machine may wake the thread late.
  const auto start = std::chrono::steady_clock::now();
  sleep_on_new_thread(50ms, [&] { ran.set_value(std::this_thread::get_id()); });
  auto id = ran.get_future().get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_NE(id, std::this_thread::get_id());
}

// ---- presses, releases and whole dictations -------------------------------------------

class DictationThreaded : public ::testing::Test {
 protected:
  // Starts the speech worker and then the control that uses it. Settings, target language, script
  // and claims that a case depends on must be in place before its first press.
  void start(bool loaded, MicrophoneOpener opener) {
    speech_jobs_ = testing::start_scripted_speech_worker(dir_, loaded);
    ASSERT_TRUE(speech_jobs_);
    DictationContext context{sink_,
                             speech_jobs_,
                             translation_,
                             claim_,
                             [this] { log("stop speech"); },
                             [this, opener = std::move(opener)](
                                 ChunkSender chunks, AppHandle app,
                                 std::chrono::steady_clock::time_point level_from) {
                               {
                                 // The lock ends before the opener is called, because an opener
                                 // may call log, which takes the same mutex and would deadlock.
                                 std::lock_guard lock(log_mutex_);
                                 level_times_.push_back(level_from);
                               }
                               return opener(std::move(chunks), std::move(app));
                             },
                             windows_,
                             desktop_,
                             timer_->timer()};
    auto control = DictationControl::start(dictation_, std::move(context));
    ASSERT_TRUE(control);
    control_ = std::move(*control);
  }
  void log(std::string what) {
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> logged() {
    // Returns a copy made under the lock, since the control's thread may still be adding entries.
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // A press and, once it is handled, the release; then the run's end.
  void dictate(const Shortcut &shortcut, size_t hides = 1) {
    toggle_dictation(*control_, shortcut, ShortcutState::pressed);
    control_->flush();
    toggle_dictation(*control_, shortcut, ShortcutState::released);
    control_->flush();
    // hides is the total scheduled on the current timer, not the number from this press: a second
    // dictation on the same timer has to pass 2. A failed assertion leaves this helper but not the
    // test that called it.
    ASSERT_TRUE(timer_->wait_for(hides));
  }
  // A new control, sink, widget and timer for the next case of a table.
  void fresh_run() {
    // The old control has to go first, because its timer function points at the ManualTimer that
    // is replaced below. Dictation, claim, desktop and log are carried over, so a case that needs
    // them fresh must reset them itself.
    TearDown();
    sink_ = std::make_shared<RecordingSink>();
    windows_ = std::make_shared<RecordingWindows>();
    timer_ = std::make_unique<ManualTimer>();
  }
  void TearDown() override {
    // Ends the control while the members its callbacks use still exist; log_mutex_ and log_ are
    // declared after it and would otherwise be destroyed before it.
    control_.reset();
    windows_->drain();  // queued tasks hold the windows object
    // Without a worker the script was not used by this fixture, so it is left alone.
    if (speech_jobs_) StreamScript::reset({}, "{}");
  }

  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Dictation> dictation_ =
      std::make_shared<Dictation>("settings.json", Settings{});
  std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
  std::shared_ptr<ScriptedDesktop> desktop_ = std::make_shared<ScriptedDesktop>();
  std::shared_ptr<MicrophoneClaim> claim_ = std::make_shared<MicrophoneClaim>();
  // Echoes both languages into the text, so a test can read which pair was asked for. Polish
  // stands for a missing pack and fails with a two-part error, whose parts are later shown joined
  // by a colon.
  TranslateRequester translation_ = testing::scripted_translation(
      [](std::string text, std::string from, std::string to) -> Result<std::string> {
        if (to == "pl") return fail(Error("translation failed", {"no language pack for en → pl"}));
        return "[" + from + "→" + to + "] " + text;
      });
  std::unique_ptr<ManualTimer> timer_ = std::make_unique<ManualTimer>();
  // Empty until start has run.
  SpeechJobs speech_jobs_;
  std::unique_ptr<DictationControl> control_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // The level's reference time each opening of the microphone was given.
  std::vector<std::chrono::steady_clock::time_point> level_times_;
};

TEST_F(DictationThreaded, EachPressReadsTheLevelTimeJustBeforeItOpensTheMicrophone) {
  start(true, testing::scripted_microphone({}, 16000));
  std::vector<std::chrono::steady_clock::time_point> pressed;
  for (size_t i = 0; i < 2; ++i) {
    // A level time read once when the control started would be earlier than the first entry, and
    // one kept from the first press earlier than the second, so both mistakes fail the comparison
    // below.
    pressed.push_back(std::chrono::steady_clock::now());
    dictate(DICTATION_SHORTCUT, i + 1);
  }
  std::lock_guard lock(log_mutex_);
  ASSERT_EQ(level_times_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_GE(level_times_[i], pressed[i]);
}

TEST_F(DictationThreaded, RefusedPressesShowTheirMessageAndHideAfterThreeSeconds) {
  // Three refusals from different places: the claim is held by the main window, the worker reports
  // no model, or the opener itself fails.
  struct Case {
    const char *name;
    bool loaded;
    bool main_recording;
    bool microphone_fails;
    std::string message;
  } cases[] = {
      {"main window recording", true, true, false, "The main window is recording. Stop it first."},
      {"model not ready", false, false, false, "The speech model isn't ready yet."},
      {"no microphone", true, false, true,
       "No microphone found. Connect one, or check the input device in your sound settings."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fresh_run();
    // Set so that the contrast is visible: the listening event carries the translated mode and
    // "fr", while a refusal is sent with the plain mode and no target.
    dictation_->target_language.set("fr");
    // Claimed before the press, as if the main window had begun recording first.
    if (c.main_recording) claim_->try_claim(MicrophoneOwner::main_window);
    const MicrophoneOpener missing = [](ChunkSender, AppHandle) -> Result<OpenedMicrophone> {
      return fail("No microphone found. Connect one, or check the input device in your sound "
                  "settings.");
    };
    start(c.loaded, c.microphone_fails ? missing : testing::scripted_microphone({}, 16000));
    dictate(TRANSLATE_SHORTCUT);
    EXPECT_EQ(testing::widget_events(*sink_),
              (std::vector<SeenEvent>{{"listening", "", "", "translated", "fr", ""},
                                      {"error", "", "", "spoken", "", c.message}}));
    EXPECT_EQ(timer_->delays(), std::vector<std::chrono::milliseconds>{3000ms});
    EXPECT_FALSE(is_dictation_active(*dictation_));
    // The refusal gives the microphone back (or leaves it with the main window).
    EXPECT_EQ(claim_->owner(), c.main_recording ? MicrophoneOwner::main_window : MicrophoneOwner::none);
    // The claim object is shared by the cases, so it must be free again before the next one.
    claim_->release(MicrophoneOwner::main_window);
    windows_->drain();
    // A refused press still shows the widget, since the message needs a place to appear; the hide
    // waits for the timer.
    EXPECT_EQ(windows_->log(), std::vector<std::string>{"show widget"});
    timer_->fire(0);
    windows_->drain();
    EXPECT_EQ(windows_->log(), (std::vector<std::string>{"show widget", "hide widget"}));
  }
}

TEST_F(DictationThreaded, ModeComesFromTheShortcutAndTheDefaultMode) {
  // The default mode decides for the dictation shortcut, while the translate shortcut gives
  // "translated" even when the default is spoken.
  struct Case {
    DictationMode default_mode;
    const Shortcut *shortcut;
    const char *mode;
  } cases[] = {
      {DictationMode::spoken, &DICTATION_SHORTCUT, "spoken"},
      {DictationMode::translated, &DICTATION_SHORTCUT, "translated"},
      {DictationMode::spoken, &TRANSLATE_SHORTCUT, "translated"},
  };
  for (const auto &c : cases) {
    fresh_run();
    dictation_->settings.set(Settings{true, c.default_mode});
    start(true, testing::scripted_microphone({}, 16000));
    dictate(*c.shortcut);
    // The first and last events are both checked, because the mode is settled at the press and
    // must hold for the whole run.
    EXPECT_EQ(testing::widget_events(*sink_).at(0).mode, c.mode);
    EXPECT_EQ(testing::widget_events(*sink_).back().mode, c.mode);
  }
}

TEST_F(DictationThreaded, AReleaseWithinATenthOfASecondHearsNothingAndOtherKeysAreIgnored) {
  // 800 samples at 16000 Hz are 50 ms, below the tenth of a second needed for the audio to be
  // streamed.
  start(true, testing::scripted_microphone({AudioChunk(800, 0.1f)}, 16000, [this] { log("open"); }));
  // The same key with another modifier, so matching on the key alone would start a run here.
  toggle_dictation(*control_, Shortcut{shortcut_modifier::control, "space"}, ShortcutState::pressed);
  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::released);  // no press: nothing
  control_->flush();
  EXPECT_TRUE(sink_->events().empty());

  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::pressed);
  // Neither restarts the run nor changes its mode: the generation stays at 1 and the events below
  // remain "spoken".
  toggle_dictation(*control_, TRANSLATE_SHORTCUT, ShortcutState::pressed);  // while recording
  control_->flush();
  EXPECT_TRUE(is_dictation_active(*dictation_));
  EXPECT_EQ(claim_->owner(), MicrophoneOwner::dictation);
  // A failed claim returns the current owner, which the main window can use to say who has the
  // microphone.
  EXPECT_EQ(claim_->try_claim(MicrophoneOwner::main_window), MicrophoneOwner::dictation);
  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::released);
  control_->flush();
  EXPECT_FALSE(is_dictation_active(*dictation_));
  EXPECT_EQ(claim_->owner(), MicrophoneOwner::none);
  ASSERT_TRUE(timer_->wait_for(1));
  EXPECT_EQ(dictation_->dictation_generation->load(), 1u);
  // Speech output is stopped before the microphone opens; the order of the two entries is part of
  // the check.
  EXPECT_EQ(logged(), (std::vector<std::string>{"stop speech", "open"}));
  EXPECT_EQ(testing::widget_events(*sink_),
            (std::vector<SeenEvent>{{"listening", "", "", "spoken", "de", ""},
                                    {"working", "", "", "spoken", "de", ""},
                                    {"error", "", "", "spoken", "de", "Didn't catch that."}}));
  // An unheard dictation hides after 1.5 seconds, sooner than a refusal's 3 seconds.
  EXPECT_EQ(timer_->delays(), std::vector<std::chrono::milliseconds>{1500ms});
  EXPECT_TRUE(StreamScript::counts.empty());  // the short rest was not streamed
  EXPECT_TRUE(desktop_->writes.empty());
}

TEST_F(DictationThreaded, TheShortcutHandlerNeverWaitsForTheSpeechWorker) {
  start(true, testing::scripted_microphone({}, 16000));
  std::promise<void> unblock;
  std::shared_future<void> gate = unblock.get_future().share();
  // Holds the worker thread inside a job until the gate opens, so that anything asked of it stays
  // unanswered.
  speech_jobs_.send([gate](SpeechWorkerState &) { gate.wait(); });  // "stt" is busy
  // Both calls return at once; the press waits for the readiness answer elsewhere, and
  // the release is handled after it.
  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::pressed);
  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::released);
  // The widget shows "listening" while the worker is still held, so the user sees a reaction to
  // the key at once. No second event can follow until readiness is answered.
  ASSERT_TRUE(sink_->wait_for("dictation", 1));
  EXPECT_EQ(testing::widget_events(*sink_).size(), 1u);
  unblock.set_value();
  ASSERT_TRUE(timer_->wait_for(1));
  // The hide is scheduled before the recorder is joined and the microphone given back.
  control_->flush();
  // The result is not checked here, because the expectations below report the same condition more
  // clearly.
  testing::wait_until([&] { return claim_->owner() == MicrophoneOwner::none; });
  EXPECT_FALSE(is_dictation_active(*dictation_));
  EXPECT_EQ(claim_->owner(), MicrophoneOwner::none);
  EXPECT_EQ(testing::widget_events(*sink_).back().message, "Didn't catch that.");
}

// Whole dictations against the speech worker's stream steps.
class DictationRunThreaded : public DictationThreaded {
 protected:
  // The probe also empties the script, so tests set their answers in the body, which runs after
  // this. Skipping here keeps the body from running at all.
  void SetUp() override {
    if (!testing::live_stream_steps_built()) GTEST_SKIP() << "the live stream steps are not built yet";
  }
};

TEST_F(DictationRunThreaded, StreamsEachSecondThenTypesTheTextAndRestoresTheClipboard) {
  // Text is added to what was heard while pending is replaced. Pieces end up one space apart
  // whatever spaces they bring: "Grüße aus" and "Wien " have none between them, "Wien " and the
  // final piece have two.
  StreamScript::reset({R"({"text":" Grüße aus","pending":"Wi","language":"de"})",
                       R"({"text":"","pending":"Wien","language":"en"})",
                       R"({"text":"Wien ","pending":"","language":""})"},
                      R"({"text":" مرحبا","pending":""})");
  desktop_->clipboard = "earlier text";
  // 2.5 s in chunks of 0.25 s, one by one to a worker that keeps up: two full seconds,
  // then a rest of 0.5 s.
  testing::ScriptedMicrophone mic;
  // 10 x 4000 is 40000 samples, which at 16000 a second gives steps of 16000, 16000 and 8000.
  mic.chunks.assign(10, AudioChunk(4000, 0.0f));
  mic.before_chunk =
      testing::keeping_up(mic.chunks, mic.rate, testing::stream_steps_seen, mic.closed);
  start(true, mic.opener());
  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::pressed);
  control_->flush();
  // Releasing before the last chunk was sent would cut the recording short and change the step
  // sizes.
  ASSERT_TRUE(testing::wait_until([&] { return mic.sent->load() == mic.chunks.size(); }));
  toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::released);
  control_->flush();
  ASSERT_TRUE(timer_->wait_for(1));
  EXPECT_EQ(testing::widget_events(*sink_),
            (std::vector<SeenEvent>{
                {"listening", "", "", "spoken", "de", ""},
                {"listening", "Grüße aus", "Wi", "spoken", "de", ""},
                {"listening", "Grüße aus", "Wien", "spoken", "de", ""},
                {"listening", "Grüße aus Wien", "", "spoken", "de", ""},
                {"working", "Grüße aus Wien مرحبا", "", "spoken", "de", ""},
                {"typed", "Grüße aus Wien مرحبا", "", "spoken", "de", ""}}));
  EXPECT_EQ(StreamScript::counts, (std::vector<int>{16000, 16000, 8000}));
  // The first language reported is kept and passed on.
  EXPECT_EQ(StreamScript::languages, (std::vector<std::string>{"", "de", "de"}));
  // The paste saw the dictated text, yet the clipboard holds the earlier one again afterwards, so
  // writing, pasting and restoring happened in that order.
  EXPECT_EQ(desktop_->pasted, std::vector<std::string>{"Grüße aus Wien مرحبا"});
  EXPECT_EQ(desktop_->clipboard, "earlier text");
  EXPECT_EQ(timer_->delays(), std::vector<std::chrono::milliseconds>{900ms});
}

// The worker is held while the audio arrives chunk by chunk; once it is free, the next
// step carries everything waiting, up to ten seconds a step.
TEST_F(DictationRunThreaded, AStepCarriesAllTheAudioThatArrivedWhileTheWorkerWasBusy) {
  // Ten seconds are 160000 samples, so 25 seconds, 400000 samples, split into two full steps and
  // one of 80000. Both lengths are whole seconds, so no short rest is left for the release.
  struct Case {
    size_t seconds;
    std::vector<int> steps;
  } cases[] = {
      {5, {80000}},
      {25, {160000, 160000, 80000}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    fresh_run();
    StreamScript::reset({}, "{}");
    std::optional<testing::WorkerGate> gate;
    // Chunks of 10 ms; the worker is held from the moment the microphone opens, before
    // the run's first job.
    testing::ScriptedMicrophone mic;
    mic.chunks.assign(100 * c.seconds, AudioChunk(160, 0.1f));
    mic.before_chunk = [](size_t) {};  // one by one, from the capture thread
    // Holding the worker before the press would stall the press itself, which needs the worker's
    // readiness answer.
    mic.on_open = [&] { gate.emplace(speech_jobs_); };
    start(true, mic.opener());
    toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::pressed);
    control_->flush();
    ASSERT_TRUE(gate);
    // The gate opens once the whole recording waits in the channel; opening it earlier would let
    // steps of varying size through.
    ASSERT_TRUE(testing::wait_until([&] { return mic.sent->load() == mic.chunks.size(); }));
    gate->open();
    toggle_dictation(*control_, DICTATION_SHORTCUT, ShortcutState::released);
    control_->flush();
    ASSERT_TRUE(timer_->wait_for(1));
    // The worker thread writes these counts under the same mutex.
    std::lock_guard lock(StreamScript::mutex);
    EXPECT_EQ(StreamScript::counts, c.steps);
  }
}

TEST_F(DictationRunThreaded, TranslatedModeTranslatesFromTheHeardLanguageOrEnglish) {
  // A failed translation (here a missing pack) keeps what was said on the clipboard.
  struct Case {
    const char *answer;
    const char *target;
    SeenEvent last;
    std::chrono::milliseconds delay;
    std::vector<std::string> pasted;
    std::optional<std::string> clipboard;
  } cases[] = {
      {R"({"text":"bonjour","language":"fr"})", "de",
       {"typed", "[fr→de] bonjour", "", "translated", "de", ""}, 900ms, {"[fr→de] bonjour"},
       "earlier text"},
      {R"({"text":"hello"})", "ar", {"typed", "[en→ar] hello", "", "translated", "ar", ""}, 900ms,
       {"[en→ar] hello"}, "earlier text"},
      {R"({"text":"hello there"})", "pl",
       {"error", "", "", "translated", "pl",
        "translation failed: no language pack for en → pl. The spoken text is on the clipboard."},
       4000ms, {}, "hello there"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    fresh_run();
    // fresh_run keeps the desktop, whose list of pastes would otherwise still hold the previous
    // case's text.
    desktop_ = std::make_shared<ScriptedDesktop>();
    desktop_->clipboard = "earlier text";
    // Has to follow fresh_run, whose teardown empties the script.
    StreamScript::reset({c.answer}, "{}");
    dictation_->target_language.set(c.target);
    // Exactly one second of audio, so one step takes the one scripted answer and the empty final
    // answer adds nothing.
    start(true, testing::scripted_microphone({AudioChunk(16000, 0.0f)}, 16000));
    dictate(TRANSLATE_SHORTCUT);
    EXPECT_EQ(testing::widget_events(*sink_).back(), c.last);
    EXPECT_EQ(timer_->delays(), std::vector<std::chrono::milliseconds>{c.delay});
    EXPECT_EQ(desktop_->pasted, c.pasted);
    EXPECT_EQ(desktop_->clipboard, c.clipboard);
  }
}

TEST_F(DictationRunThreaded, WithoutXtestTheTextIsLeftOnTheClipboard) {
  // No audio arrives, so no step runs and the whole text comes from the finish.
  StreamScript::reset({}, R"({"text":"ciao"})");
  desktop_->trusted = false;
  desktop_->clipboard = "earlier text";
  start(true, testing::scripted_microphone({}, 16000));
  dictate(DICTATION_SHORTCUT);
  EXPECT_EQ(testing::widget_events(*sink_).back(),
            (SeenEvent{"copied", "ciao", "", "spoken", "de",
                       "Copied. Typing into other apps needs an X11 session with the XTEST "
                       "extension; paste it with Ctrl+V."}));
  EXPECT_TRUE(desktop_->pasted.empty());
  // Unlike after a paste, the earlier text is not put back, because the user still has to paste
  // the new one by hand.
  EXPECT_EQ(desktop_->clipboard, "ciao");
  EXPECT_TRUE(dictation_->accessibility_prompted.get());
  EXPECT_EQ(timer_->delays(), std::vector<std::chrono::milliseconds>{5000ms});
}

TEST_F(DictationRunThreaded, AFailedStreamStepEndsTheRunWithItsError) {
  // The text is a number where a string is expected, so the step fails while its answer is read.
  // The final answer would show up in the events if the stream were finished after that.
  StreamScript::reset({R"({"text":1})"}, R"({"text":"never"})");
  start(true, testing::scripted_microphone({AudioChunk(16000, 0.0f), AudioChunk(16000, 0.0f)}, 16000));
  dictate(DICTATION_SHORTCUT);
  const auto events = testing::widget_events(*sink_);
  // Just "listening" and "error": the failed run does not go through "working".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].phase, "error");
  // The wording is left open; the widget only has to get some reason.
  EXPECT_FALSE(events[1].message.empty());
  EXPECT_EQ(StreamScript::counts.size(), 1u);  // nothing more was streamed or finished
  EXPECT_EQ(timer_->delays(), std::vector<std::chrono::milliseconds>{4000ms});
}

}  // namespace
}  // namespace brenvik
