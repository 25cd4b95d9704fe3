#include "pipeline/translate/language_packs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/translate/translate_fixture.h"

namespace brenvik {
namespace {

using testing::BUILT_PACKS;
using testing::copy_packs;
using testing::TempDir;

std::vector<std::string> cache_keys(const TranslateWorkerState &state) {
  std::vector<std::string> keys;
  for (const auto &pack : state.cache) keys.push_back(pack.key);
  return keys;
}

class LanguagePacks : public ::testing::Test {
 protected:
  void SetUp() override { testing::require_python(); }
  TranslateWorkerState state{BUILT_PACKS, {}};
};

TEST_F(LanguagePacks, TwoLanguagesOtherThanEnglishGoThroughEnglish) {
  auto out = translate_with_packs(state, "  hallo.\u3000welt!\n hallo? ", "de", "fr");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out, "bonjour. monde! bonjour?");
  EXPECT_EQ(cache_keys(state), (std::vector<std::string>{"de_en", "en_fr"}));
}

TEST_F(LanguagePacks, OneHopWhenEitherSideIsEnglish) {
  auto out = translate_with_packs(state, "bonjour. monde", "fr", "en");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out, "hello. world");
  EXPECT_EQ(cache_keys(state), (std::vector<std::string>{"fr_en"}));

  // Bytes that are no UTF-8 reach the tokenizer and the translator without harm: the
  // translation succeeds, the word beside them still translates, and what comes back is
  // valid UTF-8.
  out = translate_with_packs(state, "bonjour\xff\xfe. \xc3", "fr", "en");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->starts_with("hello")) << *out;
  EXPECT_EQ(to_valid_utf8(*out), *out);
}

TEST_F(LanguagePacks, WordMarksLeftByTheTargetModelBecomeSpaces) {
  // The translator answers "hello." with a piece the target model does not know, so
  // decoding gives it back as it stands, word marks and all.
  auto out = translate_with_packs(state, "hello. world!", "en", "de");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(*out, "Hallo Welt. Welt!");
}

TEST_F(LanguagePacks, SameLanguageJoinsSentencesWithoutAnyPack) {
  TranslateWorkerState nowhere{"/nonexistent/packs", {}};
  EXPECT_EQ(translate_with_packs(nowhere, "a.  b", "de", "de").value(), "a. b");
  EXPECT_EQ(translate_with_packs(nowhere, " \t ", "de", "fr").value(), "");
  EXPECT_TRUE(nowhere.cache.empty());
}

TEST_F(LanguagePacks, CacheKeepsTheThreeUsedLast) {
  ASSERT_TRUE(translate_with_packs(state, "hallo", "de", "en"));
  ASSERT_TRUE(translate_with_packs(state, "hello", "en", "fr"));
  ASSERT_TRUE(translate_with_packs(state, "hello", "en", "it"));
  EXPECT_EQ(cache_keys(state), (std::vector<std::string>{"de_en", "en_fr", "en_it"}));
  const auto *de_en = state.cache.front().translator.get();

  // A hit moves de_en to the end without loading it again ...
  ASSERT_TRUE(translate_with_packs(state, "hallo", "de", "en"));
  EXPECT_EQ(cache_keys(state), (std::vector<std::string>{"en_fr", "en_it", "de_en"}));
  EXPECT_EQ(state.cache.back().translator.get(), de_en);

  // ... so a fourth pack evicts en_fr, now the least recently used.
  EXPECT_EQ(translate_with_packs(state, "world.", "en", "es").value(), "mundo.");
  EXPECT_EQ(cache_keys(state), (std::vector<std::string>{"en_it", "de_en", "en_es"}));

  clear_loaded_packs(state);
  EXPECT_TRUE(state.cache.empty());
  EXPECT_EQ(translate_with_packs(state, "hallo", "de", "it").value(), "ciao");
}

TEST_F(LanguagePacks, SourcePrefixOnlyFromAStringInMetadata) {
  // en_nl's metadata names "<2nl>", which its model answers with its own word.
  EXPECT_EQ(translate_with_packs(state, "hello. world", "en", "nl").value(),
            "voorvoegsel voorvoegsel");
  ASSERT_EQ(state.cache.back().source_prefix, "<2nl>");
  // en_pl's "source_prefix" is a number: no prefix, the words translate.
  EXPECT_EQ(translate_with_packs(state, "hello. world", "en", "pl").value(), "cześć. świat");
  EXPECT_EQ(state.cache.back().source_prefix, std::nullopt);
}

TEST_F(LanguagePacks, MissingPacksNameTheHop) {
  TempDir packs;
  copy_packs(packs.path(), {"en_fr"});
  state.packs_dir = packs.path();
  struct Case {
    std::string from, to, message;
  };
  for (const auto &c : std::vector<Case>{
           {"de", "fr", "the de→en language pack is not installed"},
           {"fr", "en", "the fr→en language pack is not installed"},
           {"en", "ar", "the en→ar language pack is not installed"},
           {"", "fr", "the →en language pack is not installed"},
           {"../en_fr/..", "en", "the ../en_fr/..→en language pack is not installed"},
       }) {
    auto out = translate_with_packs(state, "hello", c.from, c.to);
    ASSERT_FALSE(out) << c.from << "→" << c.to;
    EXPECT_EQ(out.error().chain(), c.message);
  }
  EXPECT_TRUE(state.cache.empty());
  // A model folder alone is not enough: the rest of the pack is damaged.
  std::filesystem::create_directories(packs / "de_en" / "model");
  auto out = translate_with_packs(state, "hallo", "de", "en");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "the de→en language pack is damaged");
}

TEST_F(LanguagePacks, DamagedPacksAreReportedAndLeaveTheCacheAlone) {
  struct Case {
    const char *name;
    const char *key;
    std::function<void(const std::filesystem::path &)> damage;
  };
  const std::vector<Case> cases = {
      {"source.spm without target.spm", "de_en",
       [](const auto &p) { std::filesystem::remove(p / "target.spm"); }},
      {"garbage tokenizer", "de_en",
       [](const auto &p) { std::ofstream(p / "source.spm") << "not a model"; }},
      {"no shared tokenizer", "en_fr",
       [](const auto &p) { std::filesystem::remove(p / "sentencepiece.model"); }},
      {"corrupt model.bin", "de_en",
       [](const auto &p) {
         std::filesystem::resize_file(p / "model" / "model.bin", 40);
       }},
      {"empty model folder", "en_fr",
       [](const auto &p) {
         std::filesystem::remove_all(p / "model");
         std::filesystem::create_directory(p / "model");
       }},
  };
  for (const auto &c : cases) {
    TempDir packs;
    copy_packs(packs.path(), {c.key, "fr_en"});
    c.damage(packs / c.key);
    TranslateWorkerState damaged{packs.path(), {}};
    ASSERT_TRUE(translate_with_packs(damaged, "bonjour", "fr", "en")) << c.name;

    const std::string key = c.key;
    auto out = translate_with_packs(damaged, key == "de_en" ? "hallo" : "hello",
                                    key.substr(0, 2), key.substr(3));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message,
              "the " + key.substr(0, 2) + "→" + key.substr(3) + " language pack is damaged")
        << c.name;
    ASSERT_EQ(out.error().causes.size(), 1u) << c.name;
    EXPECT_FALSE(out.error().causes[0].empty()) << c.name;
    EXPECT_EQ(cache_keys(damaged), (std::vector<std::string>{"fr_en"})) << c.name;
    // The translator goes on with what works.
    EXPECT_EQ(translate_with_packs(damaged, "monde!", "fr", "en").value(), "world!") << c.name;
  }
}

// A vocabulary file is read whole into memory by its library: one larger than 64 MiB
// (here sparse, its size only claimed) is a damaged pack, refused before it is read.
TEST_F(LanguagePacks, AnOversizedVocabularyIsDamagedAndNeverRead) {
  struct Case {
    const char *key;
    const char *file;
    uint64_t size;
  };
  constexpr uint64_t MiB = 1ull << 20;
  for (const Case &c :
       {Case{"de_en", "source.spm", 64 * 1024 * MiB}, Case{"de_en", "target.spm", 64 * 1024 * MiB},
        Case{"en_fr", "sentencepiece.model", 64 * 1024 * MiB},
        Case{"en_fr", "sentencepiece.model", 64 * MiB + 1}}) {
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.size) + " bytes");
    TempDir packs;
    copy_packs(packs.path(), {c.key});
    const auto file = packs / c.key / c.file;
    std::filesystem::resize_file(file, c.size);
    TranslateWorkerState s{packs.path(), {}};
    const std::string key = c.key;
    auto out = translate_with_packs(s, "hallo", key.substr(0, 2), key.substr(3));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(),
              "the " + key.substr(0, 2) + "→" + key.substr(3) +
                  " language pack is damaged: the file is too large: " + file.string());
  }
  // At the limit, the file is the library's to judge.
  TempDir packs;
  copy_packs(packs.path(), {"en_fr"});
  std::filesystem::resize_file(packs / "en_fr" / "sentencepiece.model", 64 * MiB);
  TranslateWorkerState s{packs.path(), {}};
  auto out = translate_with_packs(s, "hello", "en", "fr");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "the en→fr language pack is damaged");
  EXPECT_EQ(out.error().chain().find("too large"), std::string::npos) << out.error().chain();
}

TEST_F(LanguagePacks, BadMetadataMeansNoPrefix) {
  for (const std::string metadata :
       {"{not json", "[\"<2nl>\"]", "{\"source_prefix\": null}", "{\"other\": \"<2nl>\"}", ""}) {
    TempDir packs;
    copy_packs(packs.path(), {"en_nl"});
    std::ofstream(packs / "en_nl" / "metadata.json") << metadata;
    TranslateWorkerState s{packs.path(), {}};
    EXPECT_EQ(translate_with_packs(s, "world", "en", "nl").value(), "wereld") << metadata;
  }
  TempDir packs;
  copy_packs(packs.path(), {"en_nl"});
  std::filesystem::remove(packs / "en_nl" / "metadata.json");
  TranslateWorkerState s{packs.path(), {}};
  EXPECT_EQ(translate_with_packs(s, "world", "en", "nl").value(), "wereld");
}

// The metadata file is read whole: past 1 MiB it is not read at all and means no prefix,
// so a sparse file of 64 GiB cannot take the memory (or the job) with it.
TEST_F(LanguagePacks, AnOversizedMetadataFileMeansNoPrefix) {
  constexpr uint64_t MiB = 1ull << 20;
  struct Case {
    uint64_t size;
    const char *translation;
  };
  for (const Case &c :
       {Case{MiB, "voorvoegsel"}, Case{MiB + 1, "wereld"}, Case{64 * 1024 * MiB, "wereld"}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    TempDir packs;
    copy_packs(packs.path(), {"en_nl"});
    const auto file = packs / "en_nl" / "metadata.json";
    // The prefix stays valid JSON up to the size: blanks after the object are allowed.
    std::string text = testing::read_file(file);
    ASSERT_NE(text.find("<2nl>"), std::string::npos);
    if (c.size <= 2 * MiB) text.resize(c.size, ' ');
    testing::write_file(file, text);
    if (c.size > 2 * MiB) std::filesystem::resize_file(file, c.size);
    TranslateWorkerState s{packs.path(), {}};
    auto out = translate_with_packs(s, "world", "en", "nl");
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(*out, c.translation);
  }
}

// Without the Python environment translation fails with a clear text; nothing crashes.
// Each case runs in a fresh process, since the interpreter starts once per process.
int translate_with_missing_environment() {
  auto started = start_python_runtime("/nonexistent/venv");
  TranslateWorkerState s{BUILT_PACKS, {}};
  auto out = translate_with_packs(s, "hallo", "de", "en");
  const bool ok = !started && !out &&
                  out.error().chain().starts_with(
                      "translation is not available: the Python environment for translation "
                      "is missing at /nonexistent/venv");
  if (!ok) std::fprintf(stderr, "%s\n", out ? out->c_str() : out.error().chain().c_str());
  return ok ? 0 : 1;
}

int translate_without_ctranslate2() {
  TempDir env;
  const int made = std::system(
      ("/usr/bin/python3 -m venv --without-pip " + env.path().string() + " >/dev/null 2>&1").c_str());
  auto started = start_python_runtime(env.path());
  TranslateWorkerState s{BUILT_PACKS, {}};
  auto out = translate_with_packs(s, "hallo", "de", "en");
  const bool ok = made == 0 && started && !out &&
                  out.error().chain().starts_with(
                      "translation is not available: couldn't load CTranslate2 from the Python "
                      "environment at " + env.path().string()) &&
                  out.error().chain().find("ctranslate2") != std::string::npos;
  if (!ok) std::fprintf(stderr, "%s\n", out ? out->c_str() : out.error().chain().c_str());
  return ok ? 0 : 1;
}

TEST(TranslationRuntime, MissingEnvironmentIsAnErrorAtTranslationTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(translate_with_missing_environment()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(translate_without_ctranslate2()), ::testing::ExitedWithCode(0), "");
}

// A program finds its environment from its own executable: installed, beside it in
// ../lib/brenvik-translator/python; in the build tree, through the link the build puts
// next to it, even a dangling one, so the error names the place it was expected.
TEST(TranslationRuntime, TheEnvironmentIsFoundBesideTheProgram) {
  TempDir root;
  std::filesystem::create_directories(root / "prefix/bin");
  std::filesystem::create_directories(root / "prefix/lib/brenvik-translator/python");
  EXPECT_EQ(python_env_beside(root / "prefix/bin/brenvik-translator"),
            root / "prefix/lib/brenvik-translator/python");
  // Not installed either: still the installed place, which the error then names.
  EXPECT_EQ(python_env_beside(root / "elsewhere/brenvik-translator"),
            root / "lib/brenvik-translator/python");

  std::filesystem::create_directories(root / "build/tools");
  std::filesystem::create_directory_symlink("../../prefix/lib/brenvik-translator/python",
                                            root / "build/tools/brenvik-python");
  EXPECT_EQ(python_env_beside(root / "build/tools/brenvik_command"), root / "build/tools/brenvik-python");
  std::filesystem::create_directories(root / "moved/tools");
  std::filesystem::create_directory_symlink("../../gone", root / "moved/tools/brenvik-python");
  EXPECT_EQ(python_env_beside(root / "moved/tools/brenvik_command"), root / "moved/tools/brenvik-python");

  // This test program itself runs from the build tree's link.
  EXPECT_EQ(default_python_env().filename(), "brenvik-python");
  EXPECT_TRUE(std::filesystem::exists(default_python_env() / "pyvenv.cfg"));
}

}  // namespace
}  // namespace brenvik
