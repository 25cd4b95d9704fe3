/*
 * Checks how language packs and speech models reach the models folder: first the registry of
 * running requests, then the unpacking of a single archive, then whole requests on a download
 * thread talking to a loopback HTTP server. The unpack tests build ZIP bytes in memory, write them
 * to a partial file and inspect the disk afterwards. The request tests serve such bytes, point a
 * copy of the catalogue at them and make it current with use_catalogue before the thread starts.
 * They judge the outcome from the events in the recording sink, the server's request log and the
 * folder's content.
 */
#include "pipeline/models/install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <map>
#include <thread>

#include "pipeline/models/catalogue.h"
#include "pipeline/models/download.h"
#include "pipeline/models/models_folder.h"
#include "tests/pipeline/support/http_server.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/zip_fixture.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

std::string sha256_hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::span(md, len));
}

// Every entry below `root` with its kind and content, for "left exactly as before".
std::map<std::string, std::string> snapshot(const fs::path &root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the directory walk took.
  // A missing root gives the same empty map as an empty folder.
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // The link test has to come first: is_directory() follows links and would report a link to a
    // folder as a folder.
    if (it->is_symlink()) out[rel] = "link";
    else if (it->is_directory()) out[rel] = "folder";
    else out[rel] = "file:" + read_file(it->path());
  }
  return out;
}

bool has_unpack_folder(const fs::path &packs) {
  // With the error code overload a missing folder gives an empty range instead of an exception, so
  // the answer is then false.
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(packs, ec))
    if (e.path().filename().string().starts_with(".unpack-")) return true;
  return false;
}

TEST(DownloadRegistry, OneRequestPerIdAndOwnRemoval) {
  DownloadRegistry registry;
  CancelFlag es = registry.insert("es");
  ASSERT_TRUE(es);
  // A second insert of a running id yields an empty flag, which is how a caller learns that the
  // request is already under way.
  EXPECT_FALSE(registry.insert("es"));
  CancelFlag brenvik = registry.insert("brenvik");
  // The ids come back sorted, not in insertion order: "es" went in first but is listed second.
  EXPECT_EQ(registry.ids(), (std::vector<std::string>{"brenvik", "es"}));
  EXPECT_TRUE(registry.cancel("es"));
  // cancel() works through the shared flag: the copy handed out by insert() turns true, while the
  // flag of the other request stays false.
  EXPECT_TRUE(es->load());
  EXPECT_FALSE(brenvik->load());
  EXPECT_FALSE(registry.cancel("de"));
  registry.remove("es", brenvik);  // not its flag: stays
  EXPECT_TRUE(registry.contains("es"));
  registry.remove("es", es);
  EXPECT_FALSE(registry.contains("es"));
  CancelFlag again = registry.insert("es");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->load());  // a new request gets a fresh flag
}

// Unpacks one archive from the packs folder into a sibling target folder. The archive is consumed
// by success and failure alike, so unpack() writes it afresh on each call and a test can call it
// repeatedly.
class Unpack : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path packs = dir / "packs";
  fs::path archive = packs / ".en_es.partial";
  fs::path target = packs / "en_es";

  Result<void> unpack(const std::string &bytes) {
    write_file(archive, bytes);
    return unpack_pack(archive, target);
  }
};

TEST_F(Unpack, EveryCompressionMethodOfThePacks) {
  for (uint16_t method : {ZIP_STORED, ZIP_DEFLATE, ZIP_BZIP2, ZIP_XZ, ZIP_ZSTD}) {
    SCOPED_TRACE(method);
    // Without this, files left by the previous method could satisfy the checks below.
    fs::remove_all(target);
    // The archive's folder name is its own: only its being alone counts.
    auto got = unpack(make_pack_zip("translate-en_es-1_0", method));
    ASSERT_TRUE(got) << got.error().chain();
    // The archive's top folder is translate-en_es-1_0 but the files are found under en_es, so
    // unpacking renames that folder to the target's name.
    EXPECT_EQ(read_file(target / "model/model.bin"), std::string(3000, 'm') + "weights");
    EXPECT_EQ(read_file(target / "sentencepiece.model"), "pieces of translate-en_es-1_0");
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(has_unpack_folder(packs));
  }
}

TEST_F(Unpack, ReplacesAPackFolderWithoutModelAndDropsSetIdBits) {
  // A target that lacks a model folder doesn't count as a pack, so the whole folder is replaced
  // rather than merged and this file has to vanish.
  write_file(target / "stale.txt", "old");
  // The modes are octal Unix modes with the file type in front: 042755 is a folder with
  // set-group-id and 755, 0106755 a regular file with set-user-id and set-group-id (4000 + 2000)
  // and 755.
  auto got = unpack(make_zip({zip_folder("en_es/", 042755), zip_folder("en_es/model/"),
                              zip_file("en_es/model/run", "#!", ZIP_DEFLATE, 0106755)}));
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_FALSE(fs::exists(target / "stale.txt"));
  auto perms = fs::status(target / "model/run").permissions();
  EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit),
            fs::perms::none);
  // Only the special bits are dropped; the ordinary execute permission from the archive survives.
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::set_gid, fs::perms::none);
}

TEST_F(Unpack, RefusedArchivesLeaveNothingBehind) {
  std::string good = make_pack_zip("en_es");
  std::string empty_with_comment = make_zip({});
  const std::string comment = "no entries";
  // An empty ZIP is just the 22-byte end record, whose last two bytes, at offset 20, hold the
  // comment length in little-endian order. Setting the low byte to 10 matches the ten characters
  // appended next, so the archive stays well formed.
  empty_with_comment[20] = static_cast<char>(comment.size());
  empty_with_comment += comment;
  auto bad_crc = zip_file("en_es/model/model.bin", std::string(5000, 'w'));
  bad_crc.bad_crc = true;
  // Each case pairs archive bytes with a text that the failure must contain. Cutting 30 bytes off
  // the good archive removes the 22-byte end record and the tail of the central directory. The
  // gzip case passes its length of 26 explicitly because the string holds a zero byte, at which a
  // plain C string would end.
  struct Case {
    const char *name;
    std::string bytes;
    const char *error;  // a part of the failure's chain
  } cases[] = {
      {"two top-level entries",
       make_zip({zip_folder("en_es/"), zip_folder("en_es/model/"), zip_file("stray.txt", "x")}),
       "unexpected archive layout"},
      {"a single file", make_zip({zip_file("model", "x")}), "unexpected archive layout"},
      // A complete ZIP all the same: nothing in it is the wrong layout.
      {"empty archive", make_zip({}), "unexpected archive layout"},
      {"empty archive with a comment", empty_with_comment, "unexpected archive layout"},
      {"no model folder", make_zip({zip_file("en_es/sentencepiece.model", "x")}),
       "archive has no model folder"},
      {"model is a file", make_zip({zip_file("en_es/model", "x")}), "archive has no model folder"},
      {"climbs out", make_zip({zip_folder("en_es/model/"), zip_file("../x", "evil")}),
       "outside its folder: ../x"},
      {"climbs out deeper", make_zip({zip_file("en_es/model/../../../x", "evil")}),
       "outside its folder"},
      {"absolute", make_zip({zip_folder("en_es/model/"), zip_file("/tmp/brenvik-evil", "evil")}),
       "outside its folder: /tmp/brenvik-evil"},
      {"symlink", make_zip({zip_folder("en_es/"), zip_file("en_es/model", "/etc", ZIP_STORED, 0120777)}),
       "symbolic link: en_es/model"},
      {"device", make_zip({zip_folder("en_es/model/"), zip_file("en_es/dev", "", ZIP_STORED, 020644)}),
       "neither a file nor a folder: en_es/dev"},
      {"deflate64", make_zip({zip_folder("en_es/model/"), zip_file("en_es/model/m", "data", ZIP_DEFLATE64)}),
       "en_es/model/m is compressed with Deflate64 (method 9), which this system can't unpack"},
      {"bad crc", make_zip({zip_folder("en_es/model/"), bad_crc}), "CRC"},
      {"truncated", good.substr(0, good.size() / 2), "not a complete ZIP archive"},
      {"cut in the central directory", good.substr(0, good.size() - 30), "not a complete ZIP archive"},
      {"not a zip", std::string("\x1f\x8b\x08\x00 plainly a gzip header", 26), "not a complete ZIP archive"},
      {"empty file", "", "not a complete ZIP archive"},
  };
  // An installed pack with a model folder is in place beforehand, so the comparison below also
  // proves that a refused archive doesn't damage it.
  write_file(target / "model/keep", "earlier pack");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before unpack() writes the archive, so equality afterwards requires the archive itself
    // to be gone too.
    auto before = snapshot(dir.path());
    auto got = unpack(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain().find(c.error), std::string::npos) << got.error().chain();
    EXPECT_FALSE(got.error().chain().empty());
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(has_unpack_folder(packs));
    auto after = snapshot(dir.path());
    EXPECT_EQ(before, after);
  }
  // The snapshots cover just the temporary folder, so the absolute path needs a check of its own.
  EXPECT_FALSE(fs::exists("/tmp/brenvik-evil"));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(Unpack, EntryNamesAreReadAsUtf8WhateverTheLocale) {
  // The second literal is split because a hex escape takes in every hex digit that follows:
  // "\x9fe" would be read as one escape, since e is a hex digit.
  const std::string cafe = "caf\xc3\xa9.txt", strasse = "Stra\xc3\x9f" "e";
  for (const char *locale : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // The locale belongs to the whole process, which is why the test sets it back to "C" at the
    // end.
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
    fs::remove_all(target);
    auto got = unpack(make_zip({zip_folder("en_es/"), zip_folder("en_es/model/"),
                                zip_file("en_es/model/" + cafe, "x"),
                                zip_file("en_es/" + strasse + "/\xd8\xb9.txt", "y")}));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(read_file(target / "model" / cafe), "x");
    EXPECT_EQ(read_file(target / strasse / "\xd8\xb9.txt"), "y");
    // Every other warning of the reader still fails the unpack: a name flagged as UTF-8
    // that is not.
    auto bad = unpack(make_zip({zip_folder("en_es/model/"), zip_file("en_es/\xff\xfe.txt", "z")}));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().chain().find("Pathname cannot be converted"), std::string::npos)
        << bad.error().chain();
    EXPECT_FALSE(has_unpack_folder(packs));
    EXPECT_EQ(read_file(target / "model" / cafe), "x");
  }
  std::setlocale(LC_ALL, "C");
}

TEST_F(Unpack, AFifoEntryComesOutAsAPlainFile) {
  // The reader itself reads a FIFO's mode as a regular file; no node is ever made.
  auto got = unpack(make_zip({zip_folder("en_es/model/"), zip_file("en_es/pipe", "", ZIP_STORED, 010644)}));
  ASSERT_TRUE(got) << got.error().chain();
  // symlink_status() doesn't follow links, so a link to a regular file would not pass.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "pipe")));
}

TEST_F(Unpack, StaleUnpackFoldersOfEndedProcessesGo) {
  // The first number in the folder name is a process id. This one lies far above the highest id
  // Linux hands out, so no running process can own the folder.
  fs::path stale = packs / ".unpack-2147483646-17";
  // Carries the test's own process id. Its owner is alive, so the folder counts as work in
  // progress and must be kept.
  fs::path mine = packs / (".unpack-" + std::to_string(::getpid()) + "-5");
  write_file(stale / "half/model/x", "half");
  write_file(mine / "x", "in progress");
  write_file(packs / "en_de/model/x", "installed");
  remove_stale_unpack_folders(packs);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(mine / "x"));
  EXPECT_TRUE(fs::exists(packs / "en_de/model/x"));
}

// A request run against the loopback server, with the catalogue pointing at it.
class InstallThreaded : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path models = dir / "models";
  HttpServer server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DownloadRegistry> registry = std::make_shared<DownloadRegistry>();
  // The sending end goes into the install targets; the receiving end stays here so that a test can
  // see which jobs were queued.
  std::pair<SpeechJobs, Receiver<SpeechJob>> speech = make_channel<SpeechJob>();
  // Atomic because the reset callback raises it from the download thread while the test thread
  // reads it.
  std::atomic<int> resets{0};
  // Tests change a copy of this catalogue and leave the base as parsed, so each loop pass can
  // start from the built-in entries again.
  Catalogue base = *parse_catalogue(builtin_catalogue_text());

  // The current catalogue outlives the fixture, so the built-in one is put back; otherwise the
  // next test would be sent to a server that no longer runs.
  void TearDown() override { use_catalogue(*parse_catalogue(builtin_catalogue_text())); }

  // Points into the catalogue passed in, so writing through it changes that copy. The direction
  // matters: en to es and es to en are separate packs. Callers use the result without a null check
  // and must name a pair the catalogue holds.
  Pack *pack(const std::string &from, const std::string &to, Catalogue &c) {
    for (auto &p : c.packs)
      if (p.from == from && p.to == to) return &p;
    return nullptr;
  }

  // Serves `bytes` at /name and points the asset there.
  void serve(Asset &asset, const std::string &name, const std::string &bytes,
             HttpReply reply = {}) {
    reply.body = bytes;
    server.route("/" + name, reply);
    // Size and digest are computed from the served bytes, so a download verifies by default. Tests
    // that want a mismatch overwrite a field after this call.
    asset = Asset{server.url("/" + name), bytes.size(), sha256_hex(bytes)};
  }

  // The callback captures the fixture, so the fixture has to outlive the download thread. It also
  // records an event in the sink, which lets a test check the reset's place among the download
  // events.
  InstallTargets targets() {
    return InstallTargets{models, speech.first,
                          [this] {
                            ++resets;
                            sink->emit("pack-cache-reset", "{}");
                          },
                          registry};
  }

  // Runs a request on its own download thread, as the command does, and waits for its
  // final event.
  std::string run(const std::string &id, const std::function<void()> &while_running = nullptr) {
    // The id is registered before the thread starts, and that same flag is handed to the request;
    // the registry can then cancel it from the first moment.
    CancelFlag flag = registry->insert(id);
    EXPECT_TRUE(flag);
    // Events of earlier runs stay in the sink. Counting them first keeps an old final event from
    // being taken for this run's.
    size_t before = sink->payloads("download").size();
    start_download_thread(DownloadRequest{sink, id, flag}, targets());
    if (while_running) while_running();
    for (;;) {
      EXPECT_TRUE(sink->wait_for("download", before + 1, 30s));
      auto all = sink->payloads("download");
      // A timeout returns an empty string, which equals no final event, so the caller's comparison
      // fails as well.
      if (all.size() <= before) return "";
      // Looking at the newest event is enough, because the final event is the last one a request
      // sends and run() handles one request at a time.
      if (all.back().find("\"finished\":true") != std::string::npos) {
        // The id has to be free by the time the final event is visible, so that whoever reacts to
        // it can start the same id again.
        EXPECT_FALSE(registry->contains(id));
        return all.back();
      }
      before = all.size();
    }
  }

  // A final event carries zero for both done and total, even after a successful download. A null
  // error means success.
  static std::string final_event(const std::string &id, const char *error) {
    return download_event_json({id, 0, 0, true, error ? std::optional<std::string>(error) : std::nullopt});
  }
};

TEST_F(InstallThreaded, SpanishBringsBothPacksInCatalogueOrder) {
  std::string en_es = make_pack_zip("en_es"), es_en = make_pack_zip("translate-es_en-1_0");
  Catalogue c = base;
  serve(pack("en", "es", c)->asset, "en_es.zip", en_es);
  HttpReply slow;  // the second archive pauses, so a progress event is due
  slow.stall_after = es_en.size() / 2;
  serve(pack("es", "en", c)->asset, "es_en.zip", es_en, slow);
  use_catalogue(c);

  // The callback runs on the test thread while the download thread waits in the stalled second
  // archive. The sleep lets time pass before release_stalls() allows the transfer to finish.
  std::string last = run("es", [&] {
    ASSERT_TRUE(server.wait_for_requests("/es_en.zip", 1));
    std::this_thread::sleep_for(300ms);
    server.release_stalls();
  });
  EXPECT_EQ(last, final_event("es", nullptr));
  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /en_es.zip "));
  EXPECT_TRUE(heads[1].starts_with("GET /es_en.zip "));
  EXPECT_EQ(read_file(models / "packs/en_es/model/model.bin"), std::string(3000, 'm') + "weights");
  EXPECT_EQ(read_file(models / "packs/es_en/sentencepiece.model"), "pieces of translate-es_en-1_0");
  EXPECT_TRUE(is_language_installed(models, "es"));
  // The count includes the pack folders themselves: 2 + 2 × 4 = 10. A leftover partial archive or
  // unpack folder would raise it.
  EXPECT_EQ(snapshot(models / "packs").size(), 10u);  // two folders of four entries, nothing else

  // Progress carries the request total, and its done only grows. The pause makes one
  // due during the second archive, which counts the first as finished; a loaded machine
  // may report during the first archive too.
  uint64_t total = en_es.size() + es_en.size();
  auto events = sink->payloads("download");
  ASSERT_GE(events.size(), 2u);
  uint64_t done = 0;
  // Stops one short of the end, since the final event reports zeros and would break the rule that
  // done never falls.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    auto e = nlohmann::json::parse(events[i]);
    EXPECT_EQ(e["total"], total);
    EXPECT_GE(e["done"].get<uint64_t>(), done);
    done = e["done"].get<uint64_t>();
    EXPECT_EQ(e["finished"], false);
  }
  // More than the first archive's size can be reached only if the first is counted in full and
  // part of the second has been added.
  EXPECT_GT(done, en_es.size());
  // The pack cache is reset once, before the final event.
  EXPECT_EQ(resets, 1);
  auto all = sink->events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].event, "pack-cache-reset");

  // Nothing is missing now: nothing is fetched, the cache is reset again.
  EXPECT_EQ(run("es"), final_event("es", nullptr));
  EXPECT_EQ(server.request_heads().size(), 2u);
  EXPECT_EQ(resets, 2);
}

TEST_F(InstallThreaded, ArabicFetchesItsSpeechModelFirst) {
  Catalogue c = base;
  std::string whisper(70000, 'g');
  // The first speech entry is the Arabic one: its bytes are expected at the Arabic model path
  // below.
  serve(c.speech[0].asset, "ar.bin", whisper);
  serve(pack("en", "ar", c)->asset, "en_ar.zip", make_pack_zip("en_ar"));
  serve(pack("ar", "en", c)->asset, "ar_en.zip", make_pack_zip("ar_en"));
  use_catalogue(c);
  EXPECT_EQ(run("ar"), final_event("ar", nullptr));
  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("GET /ar.bin "));
  EXPECT_TRUE(heads[1].starts_with("GET /en_ar.zip "));
  EXPECT_EQ(read_file(speech_model_path(models, "ar")), whisper);
  EXPECT_FALSE(fs::exists(speech_partial_path(models, "ar")));
  EXPECT_TRUE(is_language_installed(models, "ar"));
}

TEST_F(InstallThreaded, FailedRequestsLeaveTheFolderAsItWas) {
  // An unrelated pack is there from the start, so the snapshots also show that a failed request
  // doesn't touch other languages.
  write_file(models / "packs/de_en/model/x", "installed before");
  std::string good = make_pack_zip("en_es");
  struct Case {
    const char *name;
    std::string archive;
    bool digest_matches;
    const char *error;
  } cases[] = {
      {"corrupt", good, false, "the download is corrupt (checksum mismatch); please retry"},
      {"no model", make_zip({zip_file("en_es/sentencepiece.model", "x")}), true,
       "could not unpack the en\u2192es pack: archive has no model folder"},
      {"stray file",
       make_zip({zip_folder("en_es/"), zip_folder("en_es/model/"), zip_file("README", "x")}), true,
       "could not unpack the en\u2192es pack: unexpected archive layout"},
      {"climbs out", make_zip({zip_file("../../escape", "x")}), true,
       "could not unpack the en\u2192es pack: the archive holds an entry outside its folder: "
       "../../escape"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Catalogue c = base;
    std::string name = k.name;
    // The case name becomes part of the request path, where a space would not be valid: "no model"
    // is served as no_model.zip.
    std::replace(name.begin(), name.end(), ' ', '_');
    serve(pack("en", "es", c)->asset, name + ".zip", k.archive);
    // Only the digest is replaced; the size still fits, so the failure comes from the checksum and
    // not from the length.
    if (!k.digest_matches) pack("en", "es", c)->asset.sha256 = sha256_hex("something else");
    use_catalogue(c);
    auto before = snapshot(dir.path());
    // Only the en to es pack is served here. The es to en entry keeps its built-in location, so
    // the request has to stop at the first failure and not go on to the next pack.
    EXPECT_EQ(run("es"), final_event("es", k.error));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  EXPECT_EQ(resets, 0);
}

TEST_F(InstallThreaded, CancelDuringTheSecondPackKeepsTheFirst) {
  Catalogue c = base;
  serve(pack("en", "es", c)->asset, "en_es.zip", make_pack_zip("en_es"));
  std::string second = make_pack_zip("es_en");
  HttpReply stall;
  // The server holds back the rest after 100 bytes and this test doesn't release it, so the
  // request can end in time only if cancelling interrupts a transfer that is waiting for data.
  stall.stall_after = 100;
  serve(pack("es", "en", c)->asset, "es_en.zip", second, stall);
  use_catalogue(c);
  std::string last = run("es", [&] {
    ASSERT_TRUE(server.wait_for_requests("/es_en.zip", 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(registry->cancel("es"));
  });
  EXPECT_EQ(last, final_event("es", "cancelled"));
  EXPECT_TRUE(is_pack_installed(models, "en", "es"));
  EXPECT_FALSE(fs::exists(pack_dir(models, "es", "en")));
  EXPECT_FALSE(fs::exists(pack_partial_path(models, "es", "en")));
  // The first pack was installed, yet the cache isn't reset: that happens only when the whole
  // request succeeds.
  EXPECT_EQ(resets, 0);
}

TEST_F(InstallThreaded, UnverifiableFilesAndShortSpaceFailBeforeAnyDownload) {
  // The built-in catalogue knows no verified Dutch pack and no Brenvik model location.
  EXPECT_EQ(run("nl"), final_event("nl", "the nl\u2192en pack can't be downloaded: no verified copy of it is known"));
  // The text says where the folder is, so the user can put the file there.
  const std::string by_hand =
      "the Brenvik speech model can't be downloaded: this build names no verified copy of it; "
      "place brenvik.qelt by hand in the models folder " + models.string();
  EXPECT_EQ(run("brenvik"), final_event("brenvik", by_hand.c_str()));
  // Refusing comes before any folder is created, so even the models folder itself doesn't exist.
  EXPECT_FALSE(fs::exists(models));

  Catalogue c = base;
  serve(pack("en", "es", c)->asset, "en_es.zip", "x");
  serve(pack("es", "en", c)->asset, "es_en.zip", "y");
  // Half the range is far more than any disk holds, yet leaves room to add the other pack's size
  // without wrapping around. With UINT64_MAX itself, adding one byte would give 0.
  pack("en", "es", c)->asset.size = UINT64_MAX / 2;
  use_catalogue(c);
  std::string last = run("es");
  EXPECT_NE(last.find("\"error\":\"not enough disk space: need "), std::string::npos) << last;
  EXPECT_TRUE(server.request_heads().empty());
}

TEST_F(InstallThreaded, TwoLanguagesAtOnceShareOnlyThePacksFolder) {
  Catalogue c = base;
  for (const char *code : {"de", "fr"}) {
    // Both languages use the same inner folder names, "a" and "b", so the two threads would
    // collide if they unpacked into a shared place.
    serve(pack("en", code, c)->asset, std::string("en_") + code, make_pack_zip("a"));
    serve(pack(code, "en", c)->asset, std::string(code) + "_en", make_pack_zip("b"));
  }
  use_catalogue(c);
  for (const char *code : {"de", "fr"})
    start_download_thread(DownloadRequest{sink, code, registry->insert(code)}, targets());
  std::vector<std::string> finals;
  // Starts at two because two final events are due. Progress events may be mixed in, so each pass
  // waits for one event more and scans the whole list again; clearing first keeps a final event
  // from being counted twice.
  for (size_t seen = 2; finals.size() < 2; ++seen) {
    ASSERT_TRUE(sink->wait_for("download", seen));
    finals.clear();
    for (const auto &p : sink->payloads("download"))
      if (p.find("\"finished\":true") != std::string::npos) finals.push_back(p);
  }
  // Which language ends first is open, so the events are sorted before comparing.
  std::sort(finals.begin(), finals.end());
  EXPECT_EQ(finals, (std::vector<std::string>{final_event("de", nullptr), final_event("fr", nullptr)}));
  EXPECT_TRUE(is_language_installed(models, "de"));
  EXPECT_TRUE(is_language_installed(models, "fr"));
  EXPECT_FALSE(has_unpack_folder(models / "packs"));
  EXPECT_TRUE(registry->ids().empty());
  EXPECT_EQ(resets, 2);
}

TEST_F(InstallThreaded, BrenvikModelIsVerifiedMovedAndLoaded) {
  Catalogue c = base;
  std::string model(90000, 'q');
  serve(c.brenvik, "brenvik.qelt", model);
  use_catalogue(c);
  // The old partial file must be discarded, not continued: its text in front of the new bytes
  // would break the checksum.
  write_file(brenvik_partial_path(models), "left over from a crash");
  EXPECT_EQ(run("brenvik"), final_event("brenvik", nullptr));
  EXPECT_EQ(read_file(brenvik_model_path(models)), model);
  EXPECT_FALSE(fs::exists(brenvik_partial_path(models)));
  EXPECT_TRUE(speech.second.try_recv().has_value());  // the model load job
  // Exactly one load job is queued per installed model.
  EXPECT_FALSE(speech.second.try_recv().has_value());
  // No language pack changed, so the pack cache is left as it is.
  EXPECT_EQ(resets, 0);
}

}  // namespace
}  // namespace brenvik
