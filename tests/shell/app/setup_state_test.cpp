#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brenvik
