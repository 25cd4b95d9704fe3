#include "pipeline/translate/translate_worker.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>

#include "pipeline/translate/language_packs.h"
#include "tests/pipeline/support/file_kinds.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/translate/translate_fixture.h"

namespace brenvik {
namespace {

using testing::BUILT_PACKS;
using testing::RecordingSink;
using testing::TempDir;

TEST(TranslationEventJson, KeysInOrder) {
  EXPECT_EQ(translation_event_json({"Hallo \"Welt\"", true, std::nullopt}),
            R"({"text":"Hallo \"Welt\"","append":true,"error":null})");
  EXPECT_EQ(translation_event_json({"", false, "Translation failed: x"}),
            R"({"text":"","append":false,"error":"Translation failed: x"})");
}

// The worker thread and the test thread meet over the job channel and the sink.
class TranslateWorkerThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::require_python();
    testing::copy_packs(packs.path(), {"de_en", "en_fr", "en_it"});
    auto started = start_translate_worker(packs.path());
    ASSERT_TRUE(started);
    jobs = std::move(*started);
  }
  TempDir packs;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  TranslateJobs jobs;
};

TEST_F(TranslateWorkerThreaded, TranslationJobsEmitOneEventEachInOrder) {
  queue_translation(sink, jobs, "hallo. welt!", "de", "fr", false);
  queue_translation(sink, jobs, "hallo", "pl", "fr", true);
  queue_translation(sink, jobs, "  \n ", "de", "fr", true);
  queue_translation(sink, jobs, "welt?", "de", "it", true);
  ASSERT_TRUE(sink->wait_for("translation", 4));
  EXPECT_EQ(sink->payloads("translation"),
            (std::vector<std::string>{
                R"({"text":"bonjour. monde!","append":false,"error":null})",
                R"({"text":"","append":true,"error":"Translation failed: the pl→en language pack is not installed"})",
                R"({"text":"","append":true,"error":null})",
                R"({"text":"mondo?","append":true,"error":null})",
            }));
}

TEST_F(TranslateWorkerThreaded, DamagedPackGivesTheChainInTheEvent) {
  std::filesystem::remove(packs / "de_en" / "target.spm");
  queue_translation(sink, jobs, "hallo", "de", "fr", false);
  ASSERT_TRUE(sink->wait_for("translation"));
  const auto payload = sink->payloads("translation").at(0);
  EXPECT_TRUE(payload.starts_with(
      R"({"text":"","append":false,"error":"Translation failed: the de→en language pack is damaged: )"))
      << payload;
}

// Whatever stands in place of a pack's file, the worker answers at once and goes on
// with its next jobs: a healthy pack's translation, and the cache clear that removing a
// language waits for. A FIFO or a device would otherwise hold it inside the library's
// open (or, /dev/zero, reading until memory runs out), and every job behind it.
TEST(TranslateWorkerFiles, APackFileOfAnyKindGetsAnAnswerAndTheWorkerGoesOn) {
  testing::require_python();
  using testing::FileKind;
  struct File {
    std::string key;
    std::string name;
  };
  const std::vector<File> files = {
      {"de_en", "source.spm"},          {"de_en", "target.spm"},
      {"en_fr", "sentencepiece.model"}, {"de_en", "model/model.bin"},
      {"de_en", "model/config.json"},   {"de_en", "model/source_vocabulary.json"},
      {"en_nl", "metadata.json"},
  };
  // The unreadable files are their packs' own, only their mode taken away; root reads
  // them all the same, so the worker runs without that right.
  ASSERT_TRUE(testing::run_without_read_override([&] {
    for (const auto &file : files) {
      for (FileKind kind : testing::ALL_FILE_KINDS) {
        SCOPED_TRACE(file.key + "/" + file.name + " as " + testing::file_kind_name(kind));
        TempDir packs;
        testing::copy_packs(packs.path(), {file.key, "fr_en"});
        const auto path = packs / file.key / file.name;
        ASSERT_NO_THROW(testing::make_file_kind(path, kind));
        auto started = start_translate_worker(packs.path());
        ASSERT_TRUE(started);
        const TranslateJobs jobs = std::move(*started);
        auto sink = std::make_shared<RecordingSink>();

        const std::string from = file.key.substr(0, 2), to = file.key.substr(3);
        queue_translation(sink, jobs, from == "de" ? "hallo" : "world", from, to, false);
        if (!sink->wait_for("translation")) {
          testing::release_fifo(path);  // or the stuck worker would hold the test binary
          FAIL() << "the translation never answered";
        }
        const auto event = nlohmann::json::parse(sink->payloads("translation").at(0));
        if (file.name == "metadata.json") {
          // No metadata is no prefix: the plain word comes through.
          EXPECT_EQ(event["text"], "wereld");
          EXPECT_TRUE(event["error"].is_null());
        } else {
          ASSERT_TRUE(event["error"].is_string());
          const std::string error = event["error"];
          const std::string damaged =
              "Translation failed: the " + from + "→" + to + " language pack is damaged: ";
          if (kind == FileKind::fifo || kind == FileKind::dev_zero_link) {
            EXPECT_EQ(error, damaged + "not a regular file: " + path.string());
          } else {
            // The library's own text says what is wrong with the rest.
            EXPECT_TRUE(error.starts_with(damaged)) << error;
            EXPECT_GT(error.size(), damaged.size()) << error;
            EXPECT_EQ(error.find("not a regular file"), std::string::npos) << error;
          }
        }

        queue_translation(sink, jobs, "bonjour", "fr", "en", false);
        ASSERT_TRUE(sink->wait_for("translation", 2));
        EXPECT_EQ(sink->payloads("translation").at(1),
                  translation_event_json({"hello", false, std::nullopt}));
        const auto cleared =
            testing::answer_in_time(path, [&jobs] { return send_pack_cache_clear(jobs).wait(); });
        ASSERT_TRUE(cleared) << "the cache clear never answered";
        EXPECT_TRUE(*cleared);
      }
    }
  }));
}

// What stands at a model.bin that the library refuses to load.
struct RefusedModel {
  const char *name;
  std::function<void(const std::filesystem::path &)> make;
};

const RefusedModel REFUSED_MODELS[] = {
    {"Empty", [](const auto &p) { testing::write_file(p, ""); }},
    {"Truncated", [](const auto &p) { std::filesystem::resize_file(p, 40); }},
    {"RandomBytes",
     [](const auto &p) {
       std::mt19937 bytes(40);
       std::string noise(4096, '\0');
       for (char &c : noise) c = static_cast<char>(bytes());
       testing::write_file(p, noise);
     }},
    {"Folder", [](const auto &p) { testing::make_file_kind(p, testing::FileKind::folder); }},
    {"DanglingLink",
     [](const auto &p) {
       std::filesystem::remove(p);
       std::filesystem::create_symlink("gone.bin", p);
     }},
    {"Unreadable",
     [](const auto &p) { testing::make_file_kind(p, testing::FileKind::unreadable); }},
};

void PrintTo(const RefusedModel &model, std::ostream *out) { *out << model.name; }

// One case per process: the interpreter's per-thread bookkeeping is set up by the first
// thread that translates, and a fault in it shows on that thread.
class TranslateWorkerRefusedModel : public ::testing::TestWithParam<RefusedModel> {};

// Every load fails anew, each with an answer: a failed load leaves nothing behind that
// holds up the worker's later loads and translations, nor the cache clear that removing
// a language waits for.
TEST_P(TranslateWorkerRefusedModel, FailsEachTimeAndTheWorkerGoesOn) {
  testing::require_python();
  const std::string damaged = "Translation failed: the de→en language pack is damaged: ";
  const std::string translated = translation_event_json({"bonjour", false, std::nullopt});
  ASSERT_TRUE(testing::run_without_read_override([&] {
    TempDir packs;
    testing::copy_packs(packs.path(), {"de_en", "en_fr"});
    ASSERT_NO_THROW(GetParam().make(packs / "de_en" / "model" / "model.bin"));
    auto started = start_translate_worker(packs.path());
    ASSERT_TRUE(started);
    const TranslateJobs jobs = std::move(*started);
    auto sink = std::make_shared<RecordingSink>();

    queue_translation(sink, jobs, "hallo", "de", "en", false);
    queue_translation(sink, jobs, "hallo", "de", "en", false);
    queue_translation(sink, jobs, "hello", "en", "fr", false);
    queue_translation(sink, jobs, "hallo", "de", "en", false);
    auto cleared = send_pack_cache_clear(jobs);
    queue_translation(sink, jobs, "hello", "en", "fr", false);
    queue_translation(sink, jobs, "hallo", "de", "en", false);
    ASSERT_TRUE(sink->wait_for("translation", 6)) << "a translation never answered";

    const auto events = sink->payloads("translation");
    for (size_t i : {0u, 1u, 3u, 5u}) {
      const auto error = nlohmann::json::parse(events.at(i))["error"];
      ASSERT_TRUE(error.is_string()) << events.at(i);
      EXPECT_TRUE(error.get<std::string>().starts_with(damaged)) << error;
      EXPECT_GT(error.get<std::string>().size(), damaged.size()) << error;
    }
    EXPECT_EQ(events.at(2), translated);
    EXPECT_EQ(events.at(4), translated);
    // Answered already: the translation queued behind it has been.
    EXPECT_TRUE(cleared.wait());
  }));
}

INSTANTIATE_TEST_SUITE_P(ModelBin, TranslateWorkerRefusedModel, ::testing::ValuesIn(REFUSED_MODELS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TranslateWorkerThreaded, RequestsAnswerAndClearJobsEmptyTheCache) {
  auto answer = send_translation_request(jobs, "hallo", "de", "fr");
  EXPECT_EQ(wait_result(answer).value(), "bonjour");
  auto missing = send_translation_request(jobs, "hallo", "nl", "en");
  EXPECT_EQ(wait_result(missing).error().chain(), "the nl→en language pack is not installed");

  // A requester that stopped waiting: the job still runs, its answer is dropped.
  { auto dropped = send_translation_request(jobs, "welt", "de", "en"); }

  auto cached = [&] {
    auto [reply, keys] = job_reply<std::vector<std::string>>();
    jobs.send([reply = std::move(reply)](TranslateWorkerState &state) mutable {
      std::vector<std::string> out;
      for (const auto &p : state.cache) out.push_back(p.key);
      reply.send(std::move(out));
    });
    return keys.wait().value();
  };
  EXPECT_EQ(cached(), (std::vector<std::string>{"en_fr", "de_en"}));

  auto cleared = send_pack_cache_clear(jobs);
  EXPECT_TRUE(cleared.wait());
  EXPECT_TRUE(cached().empty());

  // A pack replaced on disk is served fresh after the reset job.
  auto before = send_translation_request(jobs, "hallo", "de", "it");
  ASSERT_EQ(wait_result(before).value(), "ciao");
  std::filesystem::remove_all(packs / "en_it");
  std::filesystem::copy(BUILT_PACKS / "en_fr", packs / "en_it",
                        std::filesystem::copy_options::recursive);
  queue_pack_cache_reset(jobs);
  auto fresh = send_translation_request(jobs, "hallo", "de", "it");
  EXPECT_EQ(wait_result(fresh).value(), "bonjour");
  queue_pack_cache_reset(jobs);
  queue_pack_cache_reset(jobs);  // on an empty cache: nothing to do
  EXPECT_TRUE(cached().empty());
}

}  // namespace
}  // namespace brenvik
