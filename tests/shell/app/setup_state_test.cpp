#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "shell/app/setup.h"
#include "shell/settings_file.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik {
namespace {

using testing::TempDir;

CommandReply call(Dispatcher &d, const std::string &command, std::string_view args = "{}") {
  std::promise<CommandReply> done;
  auto answer = done.get_future();
  d.dispatch_text(command, args, [&done](CommandReply r) { done.set_value(std::move(r)); });
  return answer.get();
}

TEST(SetupThreaded, AFirstStartCreatesNoFolderAndReadsTheDefaults) {
  TempDir dir;
  auto sink = std::make_shared<testing::RecordingSink>();
  auto app = std::make_shared<Application>(sink);
  auto data = dir / "com.qartex.brenviktranslator";
  ASSERT_TRUE(setup_state(*app, data));
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(*app->app_state()->models_dir, data / "models");
  EXPECT_EQ(app->dictation()->settings.get(), Settings{});
  EXPECT_EQ(app->dictation()->settings_path, data / "settings.json");
  EXPECT_EQ(app->dictation()->target_language.get(), "de");
  EXPECT_EQ(app->dictation()->session_mode->get(), DictationMode::spoken);
  Dispatcher d(app, {});
  auto status = call(d, "get_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with("{\"brenvik_installed\":false,\"brenvik_ready\":false,")) << *status;
  EXPECT_TRUE(sink->events().empty());
}

TEST(SetupThreaded, TheModelLoadIsTheFirstSpeechJobAndStatusWaitsForIt) {
  TempDir dir;
  auto data = dir / "data";
  auto checkpoint = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  testing::write_file(data / "models" / "brenvik.qelt",
                      std::string(checkpoint.image.begin(), checkpoint.image.end()));
  testing::write_file(data / "settings.json", "{\"enabled\": false, \"default_mode\": \"translated\"}");
  auto sink = std::make_shared<testing::RecordingSink>();
  auto app = std::make_shared<Application>(sink);
  ASSERT_TRUE(setup_state(*app, data));
  EXPECT_EQ(app->dictation()->settings.get(), (Settings{false, DictationMode::translated}));
  // The mode of the running dictation does not follow the default until one starts.
  EXPECT_EQ(app->dictation()->session_mode->get(), DictationMode::spoken);
  Dispatcher d(app, {});
  auto status = call(d, "get_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with("{\"brenvik_installed\":true,\"brenvik_ready\":true,")) << *status;
  EXPECT_EQ(sink->payloads("status-changed").size(), 1u);
}

std::string model_bytes() {
  auto checkpoint = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  return std::string(checkpoint.image.begin(), checkpoint.image.end());
}

// The status record's start, up to the two model flags.
std::string flags_of(Dispatcher &d) {
  auto status = call(d, "get_status");
  if (!status) return "error: " + status.error();
  return status->substr(0, status->find(",\"brenvik_size\""));
}

constexpr const char *kAbsent = "{\"brenvik_installed\":false,\"brenvik_ready\":false";
constexpr const char *kPresent = "{\"brenvik_installed\":true,\"brenvik_ready\":false";
constexpr const char *kReady = "{\"brenvik_installed\":true,\"brenvik_ready\":true";

// The program's own message asks the user to place the model in the models folder by
// hand: a copy put there while it runs is loaded through the next status request, and a
// damaged one is removed and reported once, however often the page asks again.
TEST(SetupThreaded, AModelPlacedByHandAfterStartUpLoadsThroughTheNextStatus) {
  TempDir dir;
  auto data = dir / "data";
  auto model = data / "models" / "brenvik.qelt";
  auto sink = std::make_shared<testing::RecordingSink>();
  auto app = std::make_shared<Application>(sink);
  ASSERT_TRUE(setup_state(*app, data));
  Dispatcher d(app, {});
  EXPECT_EQ(flags_of(d), kAbsent);

  testing::write_file(model, "this is no Brenvik model");
  EXPECT_EQ(flags_of(d), kPresent);
  ASSERT_TRUE(sink->wait_for("status-changed", 1));
  for (int again = 0; again < 3; ++again) EXPECT_EQ(flags_of(d), kAbsent);
  EXPECT_FALSE(std::filesystem::exists(model));
  auto errors = sink->payloads("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "\"The Brenvik model is damaged and was removed; please download it again. (could not load "
      "the Brenvik model: "))
      << errors[0];
  EXPECT_EQ(sink->payloads("status-changed").size(), 1u);

  testing::write_file(model, model_bytes());
  EXPECT_EQ(flags_of(d), kPresent);
  ASSERT_TRUE(sink->wait_for("status-changed", 2));
  for (int again = 0; again < 3; ++again) EXPECT_EQ(flags_of(d), kReady);
  EXPECT_EQ(sink->payloads("status-changed").size(), 2u);
  EXPECT_EQ(sink->payloads("error").size(), 1u);
}

// An entry at the model's place that can neither be loaded nor removed (a folder with a
// file in it) is tried by set-up's load and reported once: the status requests after it
// try the same entry again only once it has changed.
TEST(SetupThreaded, AModelEntryThatStaysIsTriedAgainOnlyOnceItChanged) {
  TempDir dir;
  auto data = dir / "data";
  auto model = data / "models" / "brenvik.qelt";
  testing::write_file(model / "inside", "x");
  auto sink = std::make_shared<testing::RecordingSink>();
  auto app = std::make_shared<Application>(sink);
  ASSERT_TRUE(setup_state(*app, data));
  Dispatcher d(app, {});
  for (int again = 0; again < 3; ++again) EXPECT_EQ(flags_of(d), kPresent);
  EXPECT_EQ(sink->payloads("error").size(), 1u);
  EXPECT_EQ(sink->payloads("status-changed").size(), 1u);

  // A new entry within the clock's resolution may leave the folder's times as they were;
  // an hour back is a change however fast the test runs.
  testing::write_file(model / "another", "y");
  std::filesystem::last_write_time(model,
                                   std::filesystem::last_write_time(model) - std::chrono::hours(1));
  for (int again = 0; again < 3; ++again) EXPECT_EQ(flags_of(d), kPresent);
  EXPECT_EQ(sink->payloads("error").size(), 2u);
  EXPECT_EQ(sink->payloads("status-changed").size(), 2u);
}

}  // namespace
}  // namespace brenvik
