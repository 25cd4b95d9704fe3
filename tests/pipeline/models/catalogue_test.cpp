/*
 * Checks the built-in catalogue of downloadable models against literal expected values, then the
 * questions asked of it by language code, the parser's rules for accepting a record, and the paths
 * where models are stored. The data tests read the one object that catalogue() returns and compare
 * packs by position, so reordering records fails them just as a changed value does. The folder
 * test builds its state step by step in one temporary directory, and its later expectations depend
 * on files written by the earlier steps. The parser test works on JSON text assembled in place and
 * touches no files.
 */
#include "pipeline/models/catalogue.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "pipeline/models/models_folder.h"
#include "tests/pipeline/support/temp_dir.h"

namespace brenvik {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(Catalogue, BuiltInTextHoldsEveryRecordInOrder) {
  const Catalogue &c = catalogue();
  EXPECT_EQ(c.brenvik.size, 16919407u);
  // Stops the test on a wrong count, because the loop below indexes fourteen entries and would
  // read past the end of a shorter list.
  ASSERT_EQ(c.packs.size(), 14u);
  const char *order[][2] = {{"de", "en"}, {"en", "de"}, {"en", "es"}, {"es", "en"},
                            {"en", "fr"}, {"fr", "en"}, {"en", "it"}, {"it", "en"},
                            {"en", "nl"}, {"nl", "en"}, {"en", "pl"}, {"pl", "en"},
                            {"en", "ar"}, {"ar", "en"}};
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(c.packs[i].from, order[i][0]);
    EXPECT_EQ(c.packs[i].to, order[i][1]);
    // A record without a digest may have no url either, as the en to pl pack shows in the next
    // test, so https is demanded only where there is a digest.
    if (!c.packs[i].asset.sha256.empty()) {
      EXPECT_TRUE(c.packs[i].asset.url.starts_with("https://"));
    }
  }
  EXPECT_EQ(c.packs[0].asset.size, 150512831u);
  ASSERT_EQ(c.speech.size(), 1u);
  EXPECT_EQ(c.speech[0].language, "ar");
  EXPECT_EQ(c.speech[0].asset.size, 574041195u);
  // Compares addresses, not contents: a second call must hand back the same object.
  EXPECT_EQ(&catalogue(), &c);
}

// Every record against the locations and digests this project has pinned: one wrong
// digest would make its language fail for every user. Packs without a known digest keep
// an empty one, so they are never downloaded.
TEST(Catalogue, EveryRecordHoldsItsPinnedLocationSizeAndDigest) {
  constexpr const char *ARGOS = "https://argos-net.com/v1/";
  struct Record {
    const char *from, *to;
    const char *file;  // on the packs' server; "" for none
    uint64_t size;
    const char *sha256;
  };
  const Record packs[] = {
      {"de", "en", "translate-de_en-1_3.argosmodel", 150512831,
       "becc2b0011f8249fcb89be9ecb75ba0d876b1fab93c28ee6ff0420936897d637"},
      {"en", "de", "translate-en_de-1_3.argosmodel", 150508297,
       "6cd847f0c06c9c66013e6b0932e07fd54a6d90894659c02bf6c5247b72fb25b1"},
      {"en", "es", "translate-en_es-1_0.argosmodel", 87503191,
       "d698d0ef87ad70d5d184b7fa6965905bf4368f09a2bb9ffb165a79bac96af0c4"},
      // The package with a known digest, at its own size.
      {"es", "en", "translate-es_en-1_0.argosmodel", 87381097,
       "1b963aa0e0cb6e5ce874f0aa1a1949a19bc4d762e833532239a8834340f6b378"},
      {"en", "fr", "translate-en_fr-1_9.argosmodel", 65472327,
       "3a65ed83364f4e7b06e30f9dd823db1934899ed3ce839e63f46dc7b09dc797b4"},
      {"fr", "en", "translate-fr_en-1_9.argosmodel", 66585033,
       "3b3052fee6bb1e8e8e632a26a723eb2a2c7710dfe73ba61ffd9b83e85d4f14c1"},
      {"en", "it", "translate-en_it-1_0.argosmodel", 87660780,
       "dde2180001a47904ecbbd688a41e35db8a040e4fd5b52e4f29b4bb499516ab32"},
      {"it", "en", "translate-it_en-1_0.argosmodel", 87190224,
       "d2dd23b8b702f612b8127f07c7a0391f5f2a8b93344e6ddc9dd93c81824e85cb"},
      {"en", "nl", "translate-en_nl-1_8.argosmodel", 71504559,
       "91406f040619fb519e16af9c304709e9f3195297e626eec6924d62c7c981a33b"},
      {"nl", "en", "translate-nl_en-1_8.argosmodel", 69944805, ""},
      {"en", "pl", "", 63672696, ""},
      {"pl", "en", "translate-pl_en-1_9.argosmodel", 69714414, ""},
      {"en", "ar", "translate-en_ar-1_0.argosmodel", 88502631,
       "e2a6e84337f7ebbb55f9dc61dcba3a861c0d786ae5a46fa198fd8d6473f5c775"},
      {"ar", "en", "translate-ar_en-1_0.argosmodel", 81869670,
       "bc98cd4e27ca1cebfae9b7086b2ebc635e4dbed45e7cb5f0891cb7d22feacfad"},
  };
  const Catalogue &c = catalogue();
  ASSERT_EQ(c.packs.size(), std::size(packs));
  for (size_t i = 0; i < std::size(packs); ++i) {
    const Record &want = packs[i];
    // Puts the pair, such as de_en, into each failure message, since the expectations below don't
    // say which record they were looking at.
    SCOPED_TRACE(std::string(want.from) + "_" + want.to);
    EXPECT_EQ(c.packs[i].from, want.from);
    EXPECT_EQ(c.packs[i].to, want.to);
    // An empty file name must give an empty url, not the bare server prefix; en to pl is that
    // case.
    EXPECT_EQ(c.packs[i].asset.url, *want.file ? std::string(ARGOS) + want.file : "");
    EXPECT_EQ(c.packs[i].asset.size, want.size);
    EXPECT_EQ(c.packs[i].asset.sha256, want.sha256);
  }

  ASSERT_EQ(c.speech.size(), 1u);
  EXPECT_EQ(c.speech[0].language, "ar");
  EXPECT_EQ(c.speech[0].asset.url,
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/"
            "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(c.speech[0].asset.size, 574041195u);
  EXPECT_EQ(c.speech[0].asset.sha256,
            "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");

  // Published nowhere: its location and digest are the build's options, empty by default.
  EXPECT_EQ(c.brenvik.url, BUILD_BRENVIK_MODEL_URL);
  // Unlike the url and the digest around it, the size is a literal here, so it has to hold
  // whatever the build options are.
  EXPECT_EQ(c.brenvik.size, 16919407u);
  EXPECT_EQ(c.brenvik.sha256, BUILD_BRENVIK_MODEL_SHA256);
}

TEST(Catalogue, LanguageQuestions) {
  auto de = packs_for_language("de");
  ASSERT_EQ(de.size(), 2u);
  // The two codes are joined so that one comparison covers both: from "de" to "en" reads "deen".
  // The pack into English comes first, as in the catalogue.
  EXPECT_EQ(de[0]->from + de[0]->to, "deen");
  EXPECT_EQ(de[1]->from + de[1]->to, "ende");
  // English is one end of each pack, yet asking for it gives no packs, the same answer as for an
  // unknown code.
  EXPECT_TRUE(packs_for_language("en").empty());
  EXPECT_TRUE(packs_for_language("xx").empty());
  for (const char *code : {"en", "de", "fr", "es", "it", "nl", "pl", "ar"})
    EXPECT_TRUE(is_spoken_language(code)) << code;
  EXPECT_FALSE(is_spoken_language("xx"));
}

TEST(Catalogue, InstalledAndSpeakableFollowTheFolder) {
  TempDir models;
  // A code that needs no packs counts as installed even in an empty folder. That holds for English
  // and also for the unknown "xx", so this answer doesn't tell whether a code is known.
  EXPECT_TRUE(is_language_installed(models.path(), "en"));
  EXPECT_TRUE(is_language_installed(models.path(), "xx"));
  EXPECT_FALSE(is_language_installed(models.path(), "de"));
  EXPECT_EQ(check_speech_language(models.path(), "xx").error().message,
            "'xx' can't be spoken, only translated into");
  // German passes with nothing on disk, while Arabic, the one language with a speech record, is
  // refused below until its files are there.
  EXPECT_TRUE(check_speech_language(models.path(), "de").has_value());

  // The ellipsis is the single character U+2026, and the message is compared whole, so three dots
  // would not match.
  const std::string download_arabic = "Download Arabic in Languages\u2026 to transcribe it.";
  EXPECT_EQ(check_speech_language(models.path(), "ar").error().message, download_arabic);
  // The contents are dummies: these checks look at what stands at the paths, not at whether a
  // model could be loaded from it.
  write_file(speech_model_path(models.path(), "ar"), "ggml");
  write_file(pack_dir(models.path(), "ar", "en") / "model" / "model.bin", "x");
  // One pack still missing: not installed.
  EXPECT_EQ(check_speech_language(models.path(), "ar").error().message, download_arabic);
  // A `model` that is a file still counts.
  write_file(pack_dir(models.path(), "en", "ar") / "model", "x");
  // The speech file and both packs are now present, so both answers turn positive together.
  EXPECT_TRUE(is_language_installed(models.path(), "ar"));
  EXPECT_TRUE(check_speech_language(models.path(), "ar").has_value());

  // A pack folder without `model` is not installed; a dangling link is absent.
  std::filesystem::create_directories(pack_dir(models.path(), "de", "en"));
  std::filesystem::create_directories(pack_dir(models.path(), "en", "de"));
  // The link can be created although its target doesn't exist. A lookup that follows it finds
  // nothing, even though the folder has an entry called `model`.
  std::filesystem::create_symlink(models / "nowhere", pack_dir(models.path(), "en", "de") / "model");
  // Completes the de to en pack, so that the dangling link in the other pack is the only thing
  // left to keep German from counting as installed.
  std::filesystem::create_directories(pack_dir(models.path(), "de", "en") / "model");
  EXPECT_FALSE(is_language_installed(models.path(), "de"));
}

TEST(Catalogue, EntriesAreCheckedWhenParsed) {
  const std::string good_pack =
      R"({"from":"en","to":"de","size":1,"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","url":"https://x/y"})";
  // Wraps one pack in a whole catalogue. The unknown key "extra", the empty speech list and a
  // brenvik record with empty fields are all accepted, so a refusal below comes from the pack.
  auto text = [](std::string pack, std::string brenvik = R"({"url":"","size":0,"sha256":""})") {
    return R"({"extra":1,"speech":[],"packs":[)" + pack + R"(],"brenvik":)" + brenvik + "}";
  };
  ASSERT_TRUE(parse_catalogue(text(good_pack)));
  // The defaults are valid values, so a case spells out only what it breaks and the fields before
  // it. The size is a string to let a case hold a number that no 64-bit integer can.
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
  // The cases run in order: a digest in capitals, one too short, a negative size, a fraction,
  // UINT64_MAX plus one, plain http to an outside host, a digest without a url, a path as a
  // language code, and two pairs that don't have English at exactly one end.
  for (const auto &c : bad) {
    // The size goes in without quotes, so -1 and 1.5 reach the parser as JSON numbers and not as
    // strings.
    const std::string pack = R"({"from":")" + c.from + R"(","to":")" + c.to + R"(","size":)" +
                             c.size + R"(,"sha256":")" + c.sha + R"(","url":")" + c.url + "\"}";
    EXPECT_FALSE(parse_catalogue(text(pack))) << pack;
  }
  EXPECT_FALSE(parse_catalogue(R"({"packs":[],"speech":[]})"));
  // Loopback http only where a developer's catalogue asks for it.
  const std::string loopback = R"({"from":"en","to":"de","size":1,"sha256":"","url":"http://127.0.0.1:8080/p.zip"})";
  // The digest is empty in both calls, and the second one passes, so it is the http url that is
  // refused here.
  EXPECT_FALSE(parse_catalogue(text(loopback)));
  EXPECT_TRUE(parse_catalogue(text(loopback), true));
}

TEST(ModelsFolder, PathsForEveryLanguageAndNoneForOutsideCodes) {
  const std::filesystem::path m = "/data/models";
  EXPECT_EQ(brenvik_model_path(m), "/data/models/brenvik.qelt");
  // The partial file stands beside the final one. Packs and speech models also get a leading dot:
  // en_pl is downloaded as .en_pl.partial.
  EXPECT_EQ(brenvik_partial_path(m), "/data/models/brenvik.qelt.partial");
  EXPECT_EQ(pack_dir(m, "de", "en"), "/data/models/packs/de_en");
  EXPECT_EQ(pack_partial_path(m, "en", "pl"), "/data/models/packs/.en_pl.partial");
  EXPECT_EQ(speech_model_path(m, "ar"), "/data/models/speech/ar.bin");
  EXPECT_EQ(speech_partial_path(m, "ar"), "/data/models/speech/.ar.partial");
  for (const char *code : {"de", "fr", "es", "it", "nl", "pl", "ar"}) {
    EXPECT_EQ(pack_dir(m, "en", code).filename(), std::string("en_") + code);
    EXPECT_EQ(speech_model_path(m, code).parent_path(), "/data/models/speech");
  }
  // A code from outside the known set is replaced whole by one dash, so its dots and slashes don't
  // reach the path and the result stays inside the models folder.
  EXPECT_EQ(pack_dir(m, "../..", "en"), "/data/models/packs/-_en");
  EXPECT_EQ(speech_model_path(m, "../../etc/passwd"), "/data/models/speech/-.bin");
}

}  // namespace
}  // namespace brenvik
