// The dictation as the program wires it, on the rig's sound server: the widget's level
// counts from each press, not from the start of the program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "pipeline/speech/speech_jobs.h"
#include "pipeline/translate/translate_worker.h"
#include "shell/app/startup.h"
#include "tests/pipeline/session/session_fixture.h"
#include "tests/pipeline/support/desktop_rig.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the arrival time of the widget's first "level".
class LevelClock : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view label, std::string_view event, std::string) override {
    if (label != "widget" || event != "level") return;
    std::lock_guard lock(mutex_);
    if (!first_) first_ = Clock::now();
    changed_.notify_all();
  }
  std::optional<Clock::time_point> wait_first(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> first_;
};

TEST(DictationWiringThreaded, TheWidgetsFirstLevelComesNoSoonerThan50msAfterThePress) {
  if (auto why = testing::use_desktop_rig(testing::Rig::both)) GTEST_SKIP() << *why;
  testing::TempDir dir;
  testing::ScriptedEngine::reset();
  auto speech = start_speech_worker(dir / "speech", testing::ScriptedEngine::api());
  ASSERT_TRUE(speech);
  auto loader = std::make_shared<testing::RecordingSink>();
  testing::write_file(dir / "brenvik.qelt", "scripted");
  queue_model_load(loader, *speech, dir / "brenvik.qelt");
  ASSERT_TRUE(loader->wait_for("status-changed"));
  auto translate = start_translate_worker(dir / "packs");
  ASSERT_TRUE(translate);
  auto levels = std::make_shared<LevelClock>();
  auto app = std::make_shared<Application>(levels);
  app->manage(std::make_shared<AppState>(std::move(*speech), std::move(*translate), dir.path()));
  app->manage(std::make_shared<Dictation>(dir / "settings.json", Settings{}));

  // An idle source takes long to deliver its first buffer; while another stream keeps it
  // running, a new one answers within a buffer or two, well inside the 50 ms that the
  // first level has to wait.
  auto warm = start_recorder(nullptr, open_microphone);
  ASSERT_TRUE(warm) << warm.error().chain();
  ASSERT_TRUE(warm->chunks.recv());

  auto control = start_dictation(*app, nullptr);
  ASSERT_TRUE(control) << control.error().chain();
  // The user presses a while after the program started (not a wait for anything).
  std::this_thread::sleep_for(300ms);

  const auto pressed = Clock::now();
  toggle_dictation(**control, DICTATION_SHORTCUT, ShortcutState::pressed);
  const auto first = levels->wait_first(20s);
  toggle_dictation(**control, DICTATION_SHORTCUT, ShortcutState::released);
  (*control)->flush();
  ASSERT_TRUE(first) << "no level reached the widget";
  EXPECT_GE(*first - pressed, 50ms);
}

}  // namespace
}  // namespace brenvik
