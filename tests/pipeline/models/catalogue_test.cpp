#include "pipeline/models/catalogue.h"

#include <gtest/gtest.h>

#include "pipeline/models/models_folder.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(Catalogue, BuiltInTextHoldsEveryRecordInOrder) {
  const Catalogue &c = catalogue();
  EXPECT_EQ(c.brenvik.size, 16919407u);
  ASSERT_EQ(c.packs.size(), 14u);
  const char *order[][2] = {{"de", "en"}, {"en", "de"}, {"en", "es"}, {"es", "en"},
                            {"en", "fr"}, {"fr", "en"}, {"en", "it"}, {"it", "en"},
                            {"en", "nl"}, {"nl", "en"}, {"en", "pl"}, {"pl", "en"},
                            {"en", "ar"}, {"ar", "en"}};
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(c.packs[i].from, order[i][0]);
    EXPECT_EQ(c.packs[i].to, order[i][1]);
    if (!c.packs[i].asset.sha256.empty()) {
      EXPECT_TRUE(c.packs[i].asset.url.starts_with("https://"));
    }
  }
  EXPECT_EQ(c.packs[0].asset.size, 150512831u);
  ASSERT_EQ(c.speech.size(), 1u);
  EXPECT_EQ(c.speech[0].language, "ar");
  EXPECT_EQ(c.speech[0].asset.size, 574041195u);
  EXPECT_EQ(&catalogue(), &c);
}

TEST(Catalogue, LanguageQuestions) {
  auto de = packs_for_language("de");
  ASSERT_EQ(de.size(), 2u);
  EXPECT_EQ(de[0]->from + de[0]->to, "deen");
  EXPECT_EQ(de[1]->from + de[1]->to, "ende");
  EXPECT_TRUE(packs_for_language("en").empty());
  EXPECT_TRUE(packs_for_language("xx").empty());
  for (const char *code : {"en", "de", "fr", "es", "it", "nl", "pl", "ar"})
    EXPECT_TRUE(is_spoken_language(code)) << code;
  EXPECT_FALSE(is_spoken_language("xx"));
}

TEST(Catalogue, InstalledAndSpeakableFollowTheFolder) {
  TempDir models;
  EXPECT_TRUE(is_language_installed(models.path(), "en"));
  EXPECT_TRUE(is_language_installed(models.path(), "xx"));
  EXPECT_FALSE(is_language_installed(models.path(), "de"));
  EXPECT_EQ(check_speech_language(models.path(), "xx").error().message,
            "'xx' can't be spoken, only translated into");
  EXPECT_TRUE(check_speech_language(models.path(), "de").has_value());

  const std::string download_arabic = "Download Arabic in Languages\u2026 to transcribe it.";
  EXPECT_EQ(check_speech_language(models.path(), "ar").error().message, download_arabic);
  write_file(speech_model_path(models.path(), "ar"), "ggml");
  write_file(pack_dir(models.path(), "ar", "en") / "model" / "model.bin", "x");
  // One pack still missing: not installed.
  EXPECT_EQ(check_speech_language(models.path(), "ar").error().message, download_arabic);
  // A `model` that is a file still counts.
  write_file(pack_dir(models.path(), "en", "ar") / "model", "x");
  EXPECT_TRUE(is_language_installed(models.path(), "ar"));
  EXPECT_TRUE(check_speech_language(models.path(), "ar").has_value());

  // A pack folder without `model` is not installed; a dangling link is absent.
  std::filesystem::create_directories(pack_dir(models.path(), "de", "en"));
  std::filesystem::create_directories(pack_dir(models.path(), "en", "de"));
  std::filesystem::create_symlink(models / "nowhere", pack_dir(models.path(), "en", "de") / "model");
  std::filesystem::create_directories(pack_dir(models.path(), "de", "en") / "model");
  EXPECT_FALSE(is_language_installed(models.path(), "de"));
}

TEST(Catalogue, EntriesAreCheckedWhenParsed) {
  const std::string good_pack =
      R"({"from":"en","to":"de","size":1,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","url":"https://x/y"})";
  auto text = [](std::string pack, std::string brenvik = R"({"url":"","size":0,"sha256":""})") {
    return R"({"extra":1,"speech":[],"packs":[)" + pack + R"(],"brenvik":)" + brenvik + "}";
  };
  ASSERT_TRUE(parse_catalogue(text(good_pack)));
  struct Case {
    std::string from, to;
    std::string size = "1";
    std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string url = "https://x/y";
  } bad[] = {
      {"en", "de", "1", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
      {"en", "de", "1", "abc"},
      {"en", "de", "-1"},
      {"en", "de", "1.5"},
      {"en", "de", "18446744073709551616"},
      {"en", "de", "1", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "http://example.com/x"},
      {"en", "de", "1", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"en", "../x"},
      {"de", "fr"},
      {"en", "en"},
  };
  for (const auto &c : bad) {
    const std::string pack = R"({"from":")" + c.from + R"(","to":")" + c.to + R"(","size":)" +
                             c.size + R"(,"sha256":")" + c.sha + R"(","url":")" + c.url + "\"}";
    EXPECT_FALSE(parse_catalogue(text(pack))) << pack;
  }
  EXPECT_FALSE(parse_catalogue(R"({"packs":[],"speech":[]})"));
  // Loopback http only where a developer's catalogue asks for it.
  const std::string loopback = R"({"from":"en","to":"de","size":1,"sha256":"","url":"http://127.0.0.1:8080/p.zip"})";
  EXPECT_FALSE(parse_catalogue(text(loopback)));
  EXPECT_TRUE(parse_catalogue(text(loopback), true));
}

TEST(ModelsFolder, PathsForEveryLanguageAndNoneForOutsideCodes) {
  const std::filesystem::path m = "/data/models";
  EXPECT_EQ(brenvik_model_path(m), "/data/models/brenvik.qelt");
  EXPECT_EQ(brenvik_partial_path(m), "/data/models/brenvik.qelt.partial");
  EXPECT_EQ(pack_dir(m, "de", "en"), "/data/models/packs/de_en");
  EXPECT_EQ(pack_partial_path(m, "en", "pl"), "/data/models/packs/.en_pl.partial");
  EXPECT_EQ(speech_model_path(m, "ar"), "/data/models/speech/ar.bin");
  EXPECT_EQ(speech_partial_path(m, "ar"), "/data/models/speech/.ar.partial");
  for (const char *code : {"de", "fr", "es", "it", "nl", "pl", "ar"}) {
    EXPECT_EQ(pack_dir(m, "en", code).filename(), std::string("en_") + code);
    EXPECT_EQ(speech_model_path(m, code).parent_path(), "/data/models/speech");
  }
  EXPECT_EQ(pack_dir(m, "../..", "en"), "/data/models/packs/-_en");
  EXPECT_EQ(speech_model_path(m, "../../etc/passwd"), "/data/models/speech/-.bin");
}

}  // namespace
}  // namespace brenvik
