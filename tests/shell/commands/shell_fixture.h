// A shell without windows: the real workers, both records, a dispatcher and an event
// recorder, over a temporary application-data folder and a small catalogue whose sizes
// the tests know.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "pipeline/models/catalogue.h"
#include "shell/dispatch.h"
#include "shell/settings_file.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

// No two entries share a size, so a single size names its entry. Sums do not: the two German packs
// come to 10 + 20 = 30, the size of ar to en alone.
inline constexpr const char *kTestCatalogue = R"({
  "brenvik": {"url": "https://example.org/brenvik.qelt", "size": 100, "sha256": ""},
  "packs": [
    {"from": "de", "to": "en", "size": 10, "sha256": "", "url": "https://example.org/de_en.zip"},
    {"from": "en", "to": "de", "size": 20, "sha256": "", "url": "https://example.org/en_de.zip"},
    {"from": "ar", "to": "en", "size": 30, "sha256": "", "url": "https://example.org/ar_en.zip"},
    {"from": "en", "to": "ar", "size": 40, "sha256": "", "url": "https://example.org/en_ar.zip"}
  ],
  "speech": [{"language": "ar", "size": 50, "sha256": "", "url": "https://example.org/ar.bin"}]
})";

// Stays void because ASSERT_TRUE returns from the enclosing function. If parsing fails,
// use_catalogue is not reached, and the fatal failure in SetUp keeps the test body from running.
inline void use_test_catalogue() {
  auto parsed = parse_catalogue(kTestCatalogue);
  ASSERT_TRUE(parsed) << parsed.error().chain();
  use_catalogue(std::move(*parsed));
}

// A test calls start() before call(), call_bytes(), state() or dictation(), since app_ and
// dispatcher_ are null until then.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override { use_test_catalogue(); }

  // Starts the workers and registers both records (as set-up does).
  void start(CommandServices services = {}) {
    app_ = std::make_shared<Application>(sink_);
    auto speech = start_speech_worker(models() / "speech");
    ASSERT_TRUE(speech);
    auto translate = start_translate_worker(models() / "packs");
    ASSERT_TRUE(translate);
    // The record takes over both workers, so tests reach them through state() from here on.
    app_->manage(std::make_shared<AppState>(std::move(*speech), std::move(*translate), models()));
    app_->manage(std::make_shared<Dictation>(settings_path(), read_settings(settings_path())));
    // Made last, so both records are in place before a command can be dispatched.
    dispatcher_ = std::make_unique<Dispatcher>(app_, std::move(services));
  }

  std::filesystem::path models() const { return dir_.path() / "models"; }
  // Nothing creates this file beforehand; a test that wants stored settings writes them before
  // start(), which reads them once.
  std::filesystem::path settings_path() const { return dir_.path() / "settings.json"; }

  // Blocks until the command replies, with no timeout. The callback refers to the local promise,
  // so a command must reply exactly once.
  CommandReply call(const std::string &command, std::string_view args = "{}") {
    std::promise<CommandReply> done;
    auto answer = done.get_future();
    dispatcher_->dispatch_text(command, args, [&done](CommandReply r) { done.set_value(std::move(r)); });
    return answer.get();
  }

  CommandReply call_bytes(const std::string &command) {
    std::promise<CommandReply> done;
    auto answer = done.get_future();
    dispatcher_->dispatch(Invocation{command, CommandArgs::bytes(),
                                     [&done](CommandReply r) { done.set_value(std::move(r)); }});
    return answer.get();
  }

  AppState &state() { return *app_->app_state(); }
  Dictation &dictation() { return *app_->dictation(); }

  // Declared first and so destroyed last: the folder outlives the fixture's hold on the
  // application and dispatcher.
  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<Application> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The reply as the page sees it: the value text, or "error: " and the message.
inline std::string shown(const CommandReply &r) { return r ? *r : "error: " + r.error(); }

}  // namespace brenvik::testing
