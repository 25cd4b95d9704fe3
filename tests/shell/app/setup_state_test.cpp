#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "pipeline/speech/model_loads.h"
#include "shell/app/setup.h"
#include "shell/settings_file.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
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
  EXPECT_TRUE(status->starts_with("{\"brenvik_installed\":false,\"brenvik_ready\":false,"))
      << *status;
  EXPECT_TRUE(sink->events().empty());
}

TEST(SetupThreaded, TheModelLoadIsTheFirstSpeechJobAndStatusWaitsForIt) {
  TempDir dir;
  auto data = dir / "data";
  auto checkpoint = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  testing::write_file(data / "models" / "brenvik.qelt",
                      std::string(checkpoint.image.begin(), checkpoint.image.end()));
  testing::write_file(data / "settings.json",
                      "{\"enabled\": false, \"default_mode\": \"translated\"}");
  auto sink = std::make_shared<testing::RecordingSink>();
  auto app = std::make_shared<Application>(sink);
  ASSERT_TRUE(setup_state(*app, data));
  EXPECT_EQ(app->dictation()->settings.get(), (Settings{false, DictationMode::translated}));
  // The mode of the running dictation does not follow the default until one starts.
  EXPECT_EQ(app->dictation()->session_mode->get(), DictationMode::spoken);
  Dispatcher d(app, {});
  auto status = call(d, "get_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with("{\"brenvik_installed\":true,\"brenvik_ready\":true,"))
      << *status;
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

// A program set up on a data folder of its own, as the tests below start it.
struct StartedProgram {
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path model = data / "models" / "brenvik.qelt";
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<Application> app = std::make_shared<Application>(sink);
  std::unique_ptr<Dispatcher> d;

  bool start() {
    if (!setup_state(*app, data)) return false;
    d = std::make_unique<Dispatcher>(app, CommandServices{});
    return true;
  }
};

constexpr const char *kAbsent = "{\"brenvik_installed\":false,\"brenvik_ready\":false";
constexpr const char *kPresent = "{\"brenvik_installed\":true,\"brenvik_ready\":false";
constexpr const char *kReady = "{\"brenvik_installed\":true,\"brenvik_ready\":true";

// The program's own message asks the user to place the model in the models folder by
// hand: a copy put there while it runs is loaded through the next status request, and a
// damaged one is removed and reported once, however often the page asks again.
TEST(SetupThreaded, AModelPlacedByHandAfterStartUpLoadsThroughTheNextStatus) {
  StartedProgram p;
  auto &[dir, data, model, sink, app, started] = p;
  ASSERT_TRUE(p.start());
  Dispatcher &d = *p.d;
  EXPECT_EQ(flags_of(d), kAbsent);

  // Written a moment ago, it may be a copy still being written: the first load keeps it,
  // and the requests after it has settled try it once more and remove it.
  testing::write_file(model, "this is no Brenvik model");
  EXPECT_EQ(flags_of(d), kPresent);
  ASSERT_TRUE(sink->wait_for("status-changed", 1));
  EXPECT_TRUE(sink->payloads("error").empty());
  ASSERT_TRUE(testing::wait_until([&] { return flags_of(d) != kPresent; },
                                  std::chrono::seconds(20) + MODEL_SETTLE_TIME));
  for (int again = 0; again < 3; ++again) EXPECT_EQ(flags_of(d), kAbsent);
  EXPECT_FALSE(std::filesystem::exists(model));
  auto errors = sink->payloads("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(
      "\"The Brenvik model is damaged and was removed; please download it again. (could not load "
      "the Brenvik model: "))
      << errors[0];
  EXPECT_EQ(sink->payloads("status-changed").size(), 2u);

  // A sound copy loads at once, however new.
  testing::write_file(model, model_bytes());
  EXPECT_EQ(flags_of(d), kPresent);
  ASSERT_TRUE(sink->wait_for("status-changed", 3));
  for (int again = 0; again < 3; ++again) EXPECT_EQ(flags_of(d), kReady);
  EXPECT_EQ(sink->payloads("status-changed").size(), 3u);
  EXPECT_EQ(sink->payloads("error").size(), 1u);
}

// A copy by hand that is still being written when the page asks is no damaged model: it
// is tried once, kept, and not tried again while it grows (each load's "status-changed"
// would have the page ask again); the first request after it has settled loads it.
TEST(SetupThreaded, AModelStillBeingCopiedIsKeptAndLoadsOnceItHasSettled) {
  StartedProgram p;
  auto &[dir, data, model, sink, app, started] = p;
  ASSERT_TRUE(p.start());
  Dispatcher &d = *p.d;
  EXPECT_EQ(flags_of(d), kAbsent);

  const std::string bytes = model_bytes();
  const size_t pieces = 8;
  std::filesystem::create_directories(model.parent_path());
  for (size_t i = 0; i < pieces; ++i) {
    const size_t from = bytes.size() * i / pieces, to = bytes.size() * (i + 1) / pieces;
    {
      std::ofstream out(model, std::ios::binary | std::ios::app);
      out.write(bytes.data() + from, static_cast<std::streamsize>(to - from));
      ASSERT_TRUE(out) << "could not write " << model;
    }
    // Twice, as the page asks again after a load's "status-changed".
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(flags_of(d), kPresent) << "piece " << i;
      ASSERT_TRUE(std::filesystem::exists(model)) << "piece " << i;
    }
  }
  EXPECT_EQ(std::filesystem::file_size(model), bytes.size());
  EXPECT_EQ(sink->payloads("status-changed").size(), 1u);
  ASSERT_TRUE(testing::wait_until([&] { return flags_of(d) == kReady; },
                                  std::chrono::seconds(20) + MODEL_SETTLE_TIME));
  EXPECT_EQ(sink->payloads("status-changed").size(), 2u);
  EXPECT_TRUE(sink->payloads("error").empty());
  EXPECT_EQ(testing::read_file(model), bytes);
}

// A copy by hand through one descriptor may pause for longer than the settling time (a
// slow disk, a network folder, 1 MiB every 2.5 s): while a process holds it open for
// writing it is no damaged model however long it has not changed, and it loads once
// complete. Left half written and closed, it is damaged and removed once settled; and
// where no lease can tell that it is still open (another owner's file, the program
// without the right to lease it), the settling time alone decides, as for a copy closed
// between its pieces.
struct PausedCopy {
  std::string name;
  size_t pieces;                    // the model cut into this many
  size_t written;                   // of which this many are written, then it is closed
  std::chrono::milliseconds pause;  // after each piece while it is open
  bool other_owner;
  bool removed;
};

void PrintTo(const PausedCopy &c, std::ostream *out) { *out << c.name; }

class SetupCopyThreaded : public ::testing::TestWithParam<PausedCopy> {};

TEST_P(SetupCopyThreaded, APausedCopyIsKeptWhileALeaseShowsItOpenForWriting) {
  using namespace std::chrono_literals;
  const PausedCopy &c = GetParam();
  StartedProgram p;
  auto &[dir, data, model, sink, app, started] = p;
  std::filesystem::create_directories(model.parent_path());
  if (c.other_owner) {
    testing::write_file(model, "");
    if (::chown(model.c_str(), 65534, 65534) != 0)
      GTEST_SKIP() << "the tests cannot give a file to another user";
    bool ok = false;
    ASSERT_TRUE(testing::run_without_lease_override([&] { ok = p.start(); }));
    ASSERT_TRUE(ok);
  } else {
    ASSERT_TRUE(p.start());
  }
  Dispatcher &d = *p.d;

  const std::string bytes = model_bytes();
  const int fd = ::open(model.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto writer = std::async(std::launch::async, [&] {
    bool ok = true;
    for (size_t i = 0; i < c.written; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.pause);
      const size_t from = bytes.size() * i / c.pieces, to = bytes.size() * (i + 1) / c.pieces;
      ok = ok && ::write(fd, bytes.data() + from, to - from) == static_cast<ssize_t>(to - from);
    }
    if (c.written < c.pieces) std::this_thread::sleep_for(c.pause);
    ::close(fd);
    return ok;
  });
  // The page asks every half second while the copy runs.
  do {
    const std::string flags = flags_of(d);
    if (!c.removed) {
      // Ready at the earliest once the last piece is in.
      EXPECT_TRUE(flags == kPresent || flags == kReady) << flags;
      ASSERT_TRUE(std::filesystem::exists(model));
      ASSERT_TRUE(sink->payloads("error").empty()) << sink->payloads("error")[0];
    }
  } while (writer.wait_for(500ms) != std::future_status::ready);
  ASSERT_TRUE(writer.get()) << "could not write " << model;

  const char *end = c.removed ? kAbsent : kReady;
  ASSERT_TRUE(testing::wait_until([&] { return flags_of(d) == end; }, 20s + MODEL_SETTLE_TIME));
  const auto errors = sink->payloads("error");
  if (c.removed) {
    EXPECT_FALSE(std::filesystem::exists(model));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(
        "\"The Brenvik model is damaged and was removed; please download it again. (could not "
        "load the Brenvik model: "))
        << errors[0];
  } else {
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(testing::read_file(model), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, SetupCopyThreaded,
    ::testing::Values(
        PausedCopy{"APieceEvery2500ms", 4, 4, std::chrono::milliseconds(2500), false, false},
        PausedCopy{"HalfThenAPauseOf8s", 2, 2, std::chrono::seconds(8), false, false},
        PausedCopy{"HalfHeldOpen3sThenClosed", 2, 1, std::chrono::seconds(3), false, true},
        PausedCopy{"AnotherOwnersFileWithoutTheRightToLeaseIt", 2, 2, std::chrono::seconds(8), true,
                   true}),
    [](const auto &info) { return info.param.name; });

// An entry at the model's place that can neither be loaded nor removed (a folder with a
// file in it) is tried by set-up's load and reported once: the status requests after it
// try the same entry again only once it has changed.
TEST(SetupThreaded, AModelEntryThatStaysIsTriedAgainOnlyOnceItChanged) {
  StartedProgram p;
  auto &[dir, data, model, sink, app, started] = p;
  testing::write_file(model / "inside", "x");
  ASSERT_TRUE(p.start());
  Dispatcher &d = *p.d;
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

// A page keeps no event sent before it listens: what the start-up found waits for the
// main page, in order, and what comes later goes straight to it.
TEST(HeldEvents, WaitForThePageToListenThenGoStraightOn) {
  auto sink = std::make_shared<testing::RecordingSink>();
  HeldEvents held(sink, "main");
  held.send("notice", "\"first\"");
  held.send("error", "\"second\"");
  EXPECT_TRUE(sink->events().empty());
  held.page_listens();
  held.send("notice", "\"third\"");
  held.page_listens();  // a later status request sends nothing again
  using E = testing::RecordedEvent;
  EXPECT_EQ(sink->events(), (std::vector<E>{{"main", "notice", "\"first\""},
                                            {"main", "error", "\"second\""},
                                            {"main", "notice", "\"third\""}}));
}

// The page's first status request lets the held events go ahead of its reply; a request
// of another window, and the main page's later ones, let nothing go.
TEST(HeldEvents, TheMainPagesFirstStatusRequestLetsThemGoBeforeItsReply) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto held = std::make_shared<HeldEvents>(sink, "main");
  held->send("meeting-audio-recovery", "{\"written\":[],\"kept\":[]}");
  std::vector<std::string> seen;  // what had reached the page when each command was answered
  auto commands = releasing_at_first_status(
      held, [&](const std::string &from, std::string command, std::optional<std::string>,
                webview::BridgeReply reply) {
        seen.push_back(from + " " + command + " after " + std::to_string(sink->events().size()));
        reply(true, "null");
      });
  const auto ask = [&](const std::string &from, const std::string &command) {
    commands(from, command, std::nullopt, [](bool, std::string) {});
  };
  ask("widget", "get_status");
  ask("main", "get_dictation");
  ask("main", "get_status");
  ask("main", "get_status");
  EXPECT_EQ(seen, (std::vector<std::string>{"widget get_status after 0",
                                            "main get_dictation after 0", "main get_status after 1",
                                            "main get_status after 1"}));
  using E = testing::RecordedEvent;
  EXPECT_EQ(sink->events(),
            (std::vector<E>{{"main", "meeting-audio-recovery", "{\"written\":[],\"kept\":[]}"}}));
}

// The outcome goes whole, as data: the page words it.
TEST(HeldEvents, TheRecoverysOutcomeIsOneEventWithTheWavsAndTheCopiesKept) {
  MeetingAudioRecovery outcome;
  outcome.written = {"/home/u/Documents/Brenvik Translator/Meeting 2026-12-17 12.07.wav",
                     "/home/u/Documents/Brenvik Translator/Meeting \xff 2026-12-17 14.00.wav"};
  outcome.kept = {{"/home/u/Documents/Brenvik Translator/Meeting 2026-12-18 09.30.md",
                   "No space left on device"}};
  auto payload = meeting_audio_recovery_payload(outcome);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload,
            "{\"written\":[\"/home/u/Documents/Brenvik Translator/Meeting 2026-12-17 12.07.wav\","
            "\"/home/u/Documents/Brenvik Translator/Meeting \uFFFD 2026-12-17 14.00.wav\"],"
            "\"kept\":[{\"meeting_file\":\"/home/u/Documents/Brenvik Translator/Meeting "
            "2026-12-18 09.30.md\",\"why\":\"No space left on device\"}]}");
  auto sink = std::make_shared<testing::RecordingSink>();
  HeldEvents held(sink, "main");
  held.page_listens();
  tell_meeting_audio_recovery(outcome, held);
  tell_meeting_audio_recovery({}, held);  // nothing found: nothing said
  using E = testing::RecordedEvent;
  EXPECT_EQ(sink->events(), (std::vector<E>{{"main", "meeting-audio-recovery", *payload}}));
  EXPECT_FALSE(meeting_audio_recovery_payload({}));
}

}  // namespace
}  // namespace brenvik
