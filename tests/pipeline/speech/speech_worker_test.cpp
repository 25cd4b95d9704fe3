#include "pipeline/speech/speech_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "pipeline/speech/engine_json.h"
#include "pipeline/speech/model_loads.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/support/designed_checkpoint.h"

namespace brenvik {
namespace {

using testing::RecordingSink;
using testing::TempDir;

const std::vector<velmor::testing::DesignedSentence> kSentences = {
    {"en", {"hello", "world"}},
    {"de", {"this", "is", "a", "test"}},
};

const velmor::testing::DesignedCheckpoint &designed() {
  static const auto checkpoint = velmor::testing::make_designed_checkpoint(kSentences);
  return checkpoint;
}

void write_bytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  testing::write_file(path, std::string(bytes.begin(), bytes.end()));
}

Result<Transcript> transcribe_job(const SpeechJobs &jobs, std::vector<float> samples,
                                  std::optional<std::string> language, bool words) {
  auto [reply, answer] = job_reply<Result<Transcript>>();
  jobs.send([reply = std::move(reply), samples = std::move(samples), language,
             words](SpeechWorkerState &s) mutable {
    reply.send(transcribe_window(s, samples.data(), samples.size(), language, words));
  });
  return wait_result(answer);
}

class SpeechWorkerThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_speech_worker(dir_ / "speech");
    ASSERT_TRUE(started);
    jobs_ = std::move(*started);
  }
  void load(const std::filesystem::path &path) {
    const size_t before = sink_->payloads("status-changed").size();
    queue_model_load(sink_, jobs_, path);
    ASSERT_TRUE(sink_->wait_for("status-changed", before + 1));
  }

  TempDir dir_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  SpeechJobs jobs_;
};

TEST_F(SpeechWorkerThreaded, LoadsTheModelAndTranscribesAWindowWithTheRealEngine) {
  const auto model = dir_ / "brenvik.qelt";
  write_bytes(model, designed().image);
  EXPECT_FALSE(ask_brenvik_loaded(jobs_).value());
  load(model);
  EXPECT_TRUE(ask_brenvik_loaded(jobs_).value());
  EXPECT_TRUE(sink_->payloads("error").empty());
  EXPECT_EQ(sink_->payloads("status-changed"), std::vector<std::string>{"null"});

  auto detected = transcribe_job(jobs_, velmor::testing::designed_audio(), std::nullopt, true);
  ASSERT_TRUE(detected) << detected.error().chain();
  EXPECT_EQ(detected->text, "hello world");
  EXPECT_EQ(detected->language, "en");
  ASSERT_EQ(detected->words.size(), 2u);
  EXPECT_EQ(detected->words[1].word, "world");
  EXPECT_LE(detected->words[0].end, detected->words[1].start + 1e-3f);
  EXPECT_GT(detected->ttft_ms, 0.0f);

  auto german = transcribe_job(jobs_, velmor::testing::designed_audio(), "de", false);
  ASSERT_TRUE(german) << german.error().chain();
  EXPECT_EQ(german->text, "this is a test");
  EXPECT_TRUE(german->words.empty());
}

TEST_F(SpeechWorkerThreaded, WindowChecksComeBeforeTheEngine) {
  // Not loaded.
  auto none = transcribe_job(jobs_, {0.0f}, std::nullopt, false);
  EXPECT_EQ(none.error().message, "the Brenvik model is not loaded");
  write_bytes(dir_ / "brenvik.qelt", designed().image);
  load(dir_ / "brenvik.qelt");
  EXPECT_TRUE(transcribe_job(jobs_, std::vector<float>(480000), "en", false).has_value());
  EXPECT_EQ(transcribe_job(jobs_, std::vector<float>(480001), "en", false).error().message,
            "audio longer than 30 s must be split first");
  EXPECT_EQ(transcribe_job(jobs_, {0.0f}, "pt", false).error().message,
            "Brenvik does not support language 'pt'");
  // Arabic never reaches the engine's checks: not the 30-second error.
  auto arabic = transcribe_job(jobs_, std::vector<float>(480001), "ar", false);
  ASSERT_FALSE(arabic);
  EXPECT_NE(arabic.error().message, "audio longer than 30 s must be split first");
}

// A file written a moment ago counts as a copy still being written, which a load keeps:
// the tests that see a damaged file removed wait until theirs have settled.
bool settled(const std::vector<std::filesystem::path> &paths) {
  return testing::wait_until(
      [&] {
        for (const auto &p : paths)
          if (auto stamp = model_file_stamp(p); stamp && changed_lately(*stamp)) return false;
        return true;
      },
      std::chrono::seconds(10) + MODEL_SETTLE_TIME);
}

// Only a file whose content is wrong is removed; one that merely could not be read (it
// may be the only copy) stays, and the message says so.
TEST_F(SpeechWorkerThreaded, ADamagedModelIsRemovedAndAnUnreadableOneKept) {
  using testing::FileKind;
  const auto damaged = [](const std::string &cause) {
    return "\"The Brenvik model is damaged and was removed; please download it again. (" + cause +
           ")\"";
  };
  const auto unreadable = [&](const std::filesystem::path &path, const std::string &cause) {
    return "\"Couldn't read the Brenvik model at " + path.string() + ": " + cause + "\"";
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path &)> make;
    bool kept;
    std::function<std::string(const std::filesystem::path &)> error;
  };
  std::vector<Case> cases = {
      {"garbage", [](const auto &p) { write_bytes(p, std::vector<uint8_t>(64, 0x5A)); }, false,
       [&](const auto &) {
         return damaged("could not load the Brenvik model: invalid .qelt model");
       }},
      {"missing", [](const auto &) {}, false,
       [&](const auto &p) { return unreadable(p, "No such file or directory"); }},
      // The real model is some 17 MB; a sparse file may claim any size, and reading it
      // whole would take that much memory.
      {"64 GiB, sparse",
       [](const auto &p) {
         write_bytes(p, {});
         std::filesystem::resize_file(p, uint64_t{64} << 30);
       },
       false, [&](const auto &p) { return damaged("the file is too large: " + p.string()); }},
      {"one byte past 1 GiB",
       [](const auto &p) {
         write_bytes(p, designed().image);
         std::filesystem::resize_file(p, (uint64_t{1} << 30) + 1);
       },
       false, [&](const auto &p) { return damaged("the file is too large: " + p.string()); }},
  };
  for (FileKind kind : testing::ALL_FILE_KINDS) {
    // The unreadable one is a sound model: only its mode keeps it from being read.
    Case c{testing::file_kind_name(kind),
           [kind](const auto &p) {
             if (kind == FileKind::unreadable) write_bytes(p, designed().image);
             testing::make_file_kind(p, kind);
           },
           false, nullptr};
    switch (kind) {
      case FileKind::unreadable:
        c.kept = true;
        c.error = [&](const auto &p) { return unreadable(p, "Permission denied"); };
        break;
      case FileKind::empty:
        c.error = [&](const auto &) {
          return damaged("could not load the Brenvik model: invalid .qelt model");
        };
        break;
      default:
        c.error = [&](const auto &) { return damaged("not a regular file"); };
    }
    cases.push_back(std::move(c));
  }
  // A file that ends before the size it has when opened: the attributes of sysfs say
  // 4096 bytes and hold a few.
  const std::filesystem::path short_file = "/sys/devices/system/cpu/online";
  if (std::error_code ec; std::filesystem::file_size(short_file, ec) > 64 && !ec) {
    cases.push_back({"a read that ends early",
                     [&](const auto &p) { std::filesystem::create_symlink(short_file, p); }, false,
                     [&](const auto &) { return damaged("could not read the whole file"); }});
  }
  // Each case has a folder of its own, so that all of them settle in one wait.
  std::vector<std::filesystem::path> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(dir_ / ("case" + std::to_string(i)) / "brenvik.qelt");
    std::filesystem::create_directories(paths.back().parent_path());
    ASSERT_NO_THROW(cases[i].make(paths.back())) << cases[i].name;
  }
  ASSERT_TRUE(settled(paths));

  // Root reads a file of mode 000 all the same: the worker runs without that right.
  ASSERT_TRUE(testing::run_without_read_override([&] {
    auto started = start_speech_worker(dir_ / "speech");
    ASSERT_TRUE(started);
    jobs_ = std::move(*started);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case &c = cases[i];
      const auto &path = paths[i];
      SCOPED_TRACE(c.name);
      sink_ = std::make_shared<RecordingSink>();
      queue_model_load(sink_, jobs_, path);
      if (!sink_->wait_for("status-changed", 1)) {
        // Free a worker stuck in open, or the test binary could never end.
        testing::release_fifo(path);
        FAIL() << "the model-load job never finished";
      }
      std::error_code ec;
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path, ec)), c.kept);
      EXPECT_EQ(sink_->payloads("error"), std::vector<std::string>{c.error(path)});
      const auto events = sink_->events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().event, "status-changed");
      EXPECT_EQ(sink_->payloads("status-changed").size(), 1u);
      EXPECT_FALSE(ask_brenvik_loaded(jobs_).value());
      std::filesystem::remove_all(path);
    }
    // A fresh file loads normally afterwards; a later load that cannot read its file
    // leaves that model in use.
    write_bytes(dir_ / "brenvik.qelt", designed().image);
    load(dir_ / "brenvik.qelt");
    EXPECT_TRUE(ask_brenvik_loaded(jobs_).value());
    testing::make_file_kind(dir_ / "brenvik.qelt", FileKind::unreadable);
    load(dir_ / "brenvik.qelt");
    EXPECT_TRUE(ask_brenvik_loaded(jobs_).value());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "brenvik.qelt"));
    EXPECT_TRUE(std::filesystem::exists("/dev/zero"));
  }));
}

// A copy that does not load is removed only when it has settled and is still the file
// the load read: a copy written a moment ago, one that a process still holds open for
// writing, or one that a newer copy replaced while the engine looked at it, stays, with
// no message; the page's next status request after it has settled tries it again.
struct ReplacingEngine {
  static inline std::filesystem::path newer;  // renamed over `model` inside the load
  static inline std::filesystem::path model;
  static int load(const void *, size_t) {
    if (!newer.empty()) std::filesystem::rename(newer, model);
    return -1;
  }
  static int transcribe(const float *, int, const char *, const char *, int, char *, int) {
    return -1;
  }
  static int process(const float *, int, const char *, const char *, char *, int) { return -1; }
  static int stop(char *, int) { return -1; }
  static const char *last_error() { return "invalid .qelt model"; }
};

TEST(SpeechModelLoad, OnlyASettledCopyThatIsStillInPlaceIsRemoved) {
  const EngineApi replacing{ReplacingEngine::load, ReplacingEngine::transcribe,
                            ReplacingEngine::process, ReplacingEngine::stop,
                            ReplacingEngine::last_error};
  TempDir dir;
  const std::string bad(64, 'x');
  struct Case {
    std::string name;
    bool settle;   // the damaged copy has settled before its load
    bool replace;  // a newer copy is moved into place during the load
    bool removed;
    bool too_large = false;  // past the size limit: no more writing makes it the model
    bool held_open = false;  // a process still holds it open for writing
  };
  const std::vector<Case> cases = {
      {"settled", true, false, true},
      {"written a moment ago", false, false, false},
      {"replaced during the load", true, true, false},
      {"past the size limit, written a moment ago", false, false, true, true},
      {"settled, still open for writing", true, false, false, false, true},
      {"past the size limit, still open for writing", true, false, true, true, true},
  };
  std::vector<std::filesystem::path> settling;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto folder = dir / ("case" + std::to_string(i));
    testing::write_file(folder / "brenvik.qelt", bad);
    if (cases[i].replace) testing::write_file(folder / "newer", "the newer copy");
    if (cases[i].settle) settling.push_back(folder / "brenvik.qelt");
  }
  ASSERT_TRUE(settled(settling));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    const auto folder = dir / ("case" + std::to_string(i));
    const auto model = folder / "brenvik.qelt";
    if (!c.settle) testing::write_file(model, bad);
    if (c.too_large) std::filesystem::resize_file(model, uint64_t{64} << 30);
    ReplacingEngine::model = model;
    ReplacingEngine::newer = c.replace ? folder / "newer" : std::filesystem::path();
    const int writer = c.held_open ? ::open(model.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    ASSERT_EQ(writer >= 0, c.held_open);
    SpeechWorkerState state;
    state.engine = &replacing;
    auto sink = std::make_shared<RecordingSink>();
    ModelLoadNote note;
    run_model_load_job(sink, model, state, &note);
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(std::filesystem::exists(model), !c.removed);
    EXPECT_EQ(note.kept_open_at().has_value(), c.held_open && !c.removed);
    if (c.replace) {
      EXPECT_EQ(testing::read_file(model), "the newer copy");
    }
    EXPECT_EQ(sink->payloads("error").size(), c.removed ? 1u : 0u);
    const auto events = sink->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "status-changed");
    EXPECT_FALSE(state.brenvik_loaded);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRENVIK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRENVIK_UNDER_SANITIZER 1
#endif
#endif

// Too little memory for a model within the size limit: the file stays, the load says
// why, and "status-changed" still comes last. Runs in a child process whose address
// space is capped, so it does not depend on the machine's memory; sanitizers reserve
// too much address space to run under such a cap.
TEST(SpeechModelLoad, TooLittleMemoryKeepsTheFileAndStillEndsWithStatusChanged) {
#ifdef BRENVIK_UNDER_SANITIZER
  GTEST_SKIP() << "address-space caps do not work under sanitizers";
#else
  TempDir dir;
  const auto model = dir / "brenvik.qelt";
  write_bytes(model, designed().image);
  std::filesystem::resize_file(model, size_t{768} << 20);  // sparse, within the limit
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    SpeechWorkerState state;
    auto sink = std::make_shared<RecordingSink>();
    sink->emit("start", "null");  // the sink's first growth, before the cap
    FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) _exit(3);
    std::fclose(statm);
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = pages * 4096ul + (size_t{64} << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
    try {
      run_model_load_job(sink, model, state);
    } catch (...) {
      _exit(5);  // the failure escaped the job
    }
    const auto events = sink->events();
    const bool ok = events.size() == 3 && events[1].event == "error" &&
                    events[1].payload == "\"Couldn't read the Brenvik model at " + model.string() +
                                             ": not enough memory\"" &&
                    events[2].event == "status-changed" && !state.brenvik_loaded;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::filesystem::file_size(model), size_t{768} << 20);
#endif
}

// The engine as a script: answers of a failed call and of odd JSON texts.
struct ScriptedEngine {
  static inline int rc = 0;
  static inline std::string json;
  static inline std::string error;
  static int load(const void *, size_t) { return rc; }
  static int transcribe(const float *, int, const char *, const char *, int, char *out, int cap) {
    if (rc < 0) return rc;
    std::snprintf(out, static_cast<size_t>(cap), "%s", json.c_str());
    return 0;
  }
  static int process(const float *, int, const char *, const char *, char *, int) { return rc; }
  static int stop(char *, int) { return rc; }
  static const char *last_error() { return error.c_str(); }
};

const EngineApi kScripted{ScriptedEngine::load, ScriptedEngine::transcribe,
                          ScriptedEngine::process, ScriptedEngine::stop,
                          ScriptedEngine::last_error};

TEST(SpeechWindow, EngineFailureAndOddResults) {
  SpeechWorkerState state;
  state.engine = &kScripted;
  state.brenvik_loaded = true;
  const float sample = 0;
  ScriptedEngine::rc = -1;
  ScriptedEngine::error = "unknown language x\xFF";
  EXPECT_EQ(transcribe_window(state, &sample, 1, std::nullopt, false).error().message,
            "speech engine error: unknown language x\xEF\xBF\xBD");
  ScriptedEngine::rc = 0;
  ScriptedEngine::json = R"({"text":" hi","ttft_ms":3.5,"decode_tps":1.0} )";
  auto t = transcribe_window(state, &sample, 1, std::nullopt, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Transcript{" hi", "", 3.5f, {}}));
}

TEST(EngineJson, StrictReaderRefusesWhatIsNotOneWellTypedObject) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {R"({"text":"a","language":"en","words":[{"word":"a","start":0,"end":0.5,"probability":1}],"ttft_ms":1})", true},
      {R"({})", true},
      {"{\"text\":\"a\"}\n\t\r ", true},
      {R"({"text":"a","text":"b"})", false},
      {R"({"words":[{"word":"a","word":"b","start":0,"end":1}]})", false},
      {R"({"text":1})", false},
      {R"({"language":null})", false},
      {R"({"ttft_ms":"3"})", false},
      {R"({"words":{}})", false},
      {R"({"words":[{"word":"a","start":0}]})", false},
      {R"({"words":[{"word":"a","start":"0","end":1}]})", false},
      {R"({"text":"a"} x)", false},
      {R"({"text":"a"}{})", false},
      {R"([1])", false},
      {R"({"text":"a")", false},
      {"", false},
  };
  for (const auto &c : cases) {
    auto r = read_engine_result(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  auto dup = read_engine_result(R"({"text":"a","text":"b"})");
  EXPECT_EQ(dup.error().message, "duplicate field `text`");

  auto stream = read_engine_stream(
      R"({"text":"hello","words":[{"word":"hello","start":0.5,"end":0.9,"probability":0.9}],"pending":"wor","language":"en","received":2.0,"pass_ms":3.0})");
  ASSERT_TRUE(stream);
  EXPECT_EQ(*stream, (StreamUpdate{"hello", {{"hello", 0.5f, 0.9f}}, "wor", "en"}));
}

TEST(SpeechLanguage, OnlyEngineCodesReachTheEngine) {
  EXPECT_EQ(language_cstring(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(language_cstring("fr").value(), "fr");
  EXPECT_EQ(language_cstring("ar").error().message, "Brenvik does not support language 'ar'");
}

}  // namespace
}  // namespace brenvik
