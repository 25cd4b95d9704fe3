#include "pipeline/models/download.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/mount.h>

#include <atomic>
#include <thread>

#include "tests/pipeline/support/http_server.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;
using testing::RecordingSink;
using testing::TempDir;

std::string sha256_hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::span(md, len));
}

std::string body_of(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

class StallLimit {
 public:
  explicit StallLimit(std::chrono::milliseconds limit) : saved_(download_stall_limit()) {
    set_download_stall_limit(limit);
  }
  ~StallLimit() { set_download_stall_limit(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

TEST(Download, HexAndFreeSpaceRules) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(sha256_hex("").size(), 64u);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_FALSE(free_space_verdict(5000, 5000));  // equal is not enough
  EXPECT_TRUE(free_space_verdict(5001, 5000));
  auto short_of = free_space_verdict(1048575, 3u << 20);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().chain(), "not enough disk space: need 3 MB, 0 MB free");
  EXPECT_TRUE(free_space_verdict(UINT64_MAX, UINT64_MAX - 1));

  TempDir dir;
  EXPECT_TRUE(check_free_space(dir.path(), 0));
  auto huge = check_free_space(dir.path(), UINT64_MAX);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("not enough disk space: need 17592186044415 MB, "));
  // Unreadable statistics never block a download.
  EXPECT_TRUE(check_free_space(dir / "missing/folder", UINT64_MAX));
  EXPECT_TRUE(check_free_space(fs::path(std::string("a\0b", 3)), UINT64_MAX));
  EXPECT_TRUE(check_free_space(fs::path(std::string(5000, 'x')), UINT64_MAX));
}

TEST(Download, EventPayloadKeysInOrder) {
  EXPECT_EQ(download_event_json({"es", 10, 20, false, std::nullopt}),
            R"({"id":"es","done":10,"total":20,"finished":false,"error":null})");
  EXPECT_EQ(download_event_json({"brenvik", 0, 0, true, "download failed: \"x\""}),
            R"({"id":"brenvik","done":0,"total":0,"finished":true,"error":"download failed: \"x\""})");
}

struct Case {
  const char *name;
  HttpReply reply;
  size_t catalogue_size;
  bool digest_of_body;  // the catalogue's digest is the body's own
  const char *error;    // empty: success; else the message and its causes start with this
};

TEST(Download, ScriptedAnswers) {
  HttpServer server;
  TempDir dir;
  const std::string body = body_of(200000);
  auto with = [&](int status, std::string b) {
    HttpReply r;
    r.status = status;
    r.body = std::move(b);
    return r;
  };
  HttpReply cut = with(200, body);
  cut.cut_after = 70000;
  std::vector<Case> cases = {
      {"ok", with(200, body), body.size(), true, ""},
      {"longer than the catalogue says", with(200, body), body.size() / 2, true, ""},
      {"shorter than the catalogue says", with(200, body.substr(0, 1000)), body.size(), true, ""},
      {"empty body", with(200, ""), 0, true, ""},
      {"digest differs", with(200, body), body.size(), false,
       "the download is corrupt (checksum mismatch); please retry"},
      {"not found", with(404, "gone"), 10, true, "download failed: URL: HTTP status 404 Not Found"},
      {"server error", with(500, ""), 10, true,
       "download failed: URL: HTTP status 500 Internal Server Error"},
      {"cut midway", cut, body.size(), true, "the connection dropped: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/" + std::string(c.name);
    for (auto &ch : path) if (ch == ' ') ch = '_';
    server.route(path, c.reply);
    Asset asset{server.url(path), c.catalogue_size,
                c.digest_of_body ? sha256_hex(c.reply.body) : sha256_hex("other")};
    fs::path dest = dir / "file.partial";
    testing::write_file(dest, "left by an earlier attempt, longer than some bodies");
    uint64_t last_count = 0;
    auto result = download_file(asset, dest, [&](uint64_t n) { last_count = n; }, fresh_flag());
    std::string expected = c.error;
    if (auto at = expected.find("URL"); at != std::string::npos)
      expected.replace(at, 3, asset.url);
    if (expected.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(testing::read_file(dest), c.reply.body);
      EXPECT_EQ(last_count, c.reply.body.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().chain().starts_with(expected)) << result.error().chain();
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  // The request carries the client's standard headers only.
  for (const auto &head : server.request_heads()) {
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_NE(head.find("Accept: */*"), std::string::npos) << head;
  }
}

TEST(Download, RedirectsAreFollowedWithinALimit) {
  HttpServer server;
  TempDir dir;
  const std::string body = body_of(5000);
  HttpReply ok;
  ok.body = body;
  server.route("/final", ok);
  server.redirect("/a", "/b", 301);
  server.redirect("/b", server.url("/c"), 307);
  server.redirect("/c", "/final", 302);
  auto got = download_file({server.url("/a"), body.size(), sha256_hex(body)}, dir / "f", nullptr,
                           fresh_flag());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(testing::read_file(dir / "f"), body);

  server.redirect("/loop", "/loop");
  auto loop = download_file({server.url("/loop"), 1, sha256_hex(body)}, dir / "g", nullptr,
                            fresh_flag());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, "download failed: " + server.url("/loop"));
  EXPECT_FALSE(fs::exists(dir / "g"));

  // Only http and https, also behind a redirect.
  server.redirect("/to-file", "file:///etc/passwd");
  auto file = download_file({server.url("/to-file"), 1, sha256_hex(body)}, dir / "h", nullptr,
                            fresh_flag());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "download failed: " + server.url("/to-file"));
  EXPECT_FALSE(fs::exists(dir / "h"));
}

TEST(Download, NoServerAndNoDestinationFolder) {
  TempDir dir;
  // A port nobody listens on: bind one, learn its number, close it.
  std::string url;
  {
    HttpServer gone;
    url = gone.url("/x");
  }
  auto refused = download_file({url, 1, sha256_hex("x")}, dir / "f", nullptr, fresh_flag());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "download failed: " + url);
  ASSERT_EQ(refused.error().causes.size(), 1u);

  HttpServer server;
  HttpReply ok;
  ok.body = "abc";
  server.route("/abc", ok);
  auto nowhere = download_file({server.url("/abc"), 3, sha256_hex("abc")}, dir / "no/such/f",
                               nullptr, fresh_flag());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().chain(), "No such file or directory");
}

TEST(Download, CancelBeforeTheFirstChunkStillSendsTheRequest) {
  HttpServer server;
  TempDir dir;
  HttpReply ok;
  ok.body = body_of(100000);
  server.route("/f", ok);
  auto flag = fresh_flag();
  flag->store(true);
  int calls = 0;
  auto got = download_file({server.url("/f"), 100000, sha256_hex(ok.body)}, dir / "f",
                           [&](uint64_t) { ++calls; }, flag);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "cancelled");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(server.wait_for_requests("/f", 1));
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST(DownloadThreaded, StalledBodyEndsAtTheStallLimitOrOnCancel) {
  StallLimit limit(300ms);
  HttpServer server;
  TempDir dir;
  HttpReply stall;
  stall.body = body_of(300000);
  stall.stall_after = 100000;
  server.route("/stall", stall);
  Asset asset{server.url("/stall"), stall.body.size(), sha256_hex(stall.body)};

  auto dropped = download_file(asset, dir / "a", nullptr, fresh_flag());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "the connection dropped");
  EXPECT_FALSE(fs::exists(dir / "a"));

  // A head that never comes is a failed request, not a dropped body.
  HttpReply nothing;
  nothing.no_answer = true;
  server.route("/silent", nothing);
  auto unanswered = download_file({server.url("/silent"), 1, sha256_hex("")}, dir / "s", nullptr,
                                  fresh_flag());
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().chain(), "download failed: " + server.url("/silent") +
                                            ": no data arrived for 300 ms");

  // Cancel while the read waits: it ends long before any stall limit would.
  set_download_stall_limit(std::chrono::hours(1));
  auto flag = fresh_flag();
  std::atomic<uint64_t> seen{0};
  std::thread canceller([&] {
    // Once the bytes before the stall have come, the read waits for the rest.
    server.wait_for_requests("/stall", 2);
    testing::wait_until([&] { return seen.load() >= *stall.stall_after; });
    flag->store(true);
  });
  auto cancelled = download_file(asset, dir / "b", [&](uint64_t n) { seen.store(n); }, flag);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().chain(), "cancelled");
  EXPECT_GT(seen.load(), 0u);
  EXPECT_FALSE(fs::exists(dir / "b"));
}

TEST(Download, ProgressSpacingHoldsAcrossFiles) {
  auto sink = std::make_shared<RecordingSink>();
  using Clock = ProgressState::Clock;
  Clock::time_point t0{};
  Clock::time_point now = t0;
  ProgressState state(sink, "es", 1000, [&] { return now; });
  auto at = [&](int ms) { now = t0 + std::chrono::milliseconds(ms); };

  at(149), report_pack_progress(state, 10);  // too soon after the request began
  at(150), report_pack_progress(state, 20);
  at(299), report_pack_progress(state, 30);
  state.finished = 400;  // the first file is done; the spacing carries over
  at(200), report_pack_progress(state, 0);
  at(310), report_pack_progress(state, 5);
  at(100), report_pack_progress(state, 6);  // a clock behind the last event
  at(460), report_whisper_progress(state, 7);
  auto payloads = sink->payloads("download");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], R"({"id":"es","done":20,"total":1000,"finished":false,"error":null})");
  EXPECT_EQ(payloads[1], R"({"id":"es","done":405,"total":1000,"finished":false,"error":null})");
  EXPECT_EQ(payloads[2], R"({"id":"es","done":7,"total":1000,"finished":false,"error":null})");
}

TEST(Download, FullDiskLeavesNoFile) {
  TempDir dir;
  fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "can't mount a small tmpfs here (needs root): " << std::strerror(errno);
  struct Unmount {
    const fs::path &p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  HttpServer server;
  HttpReply big;
  big.body = body_of(1 << 20);
  server.route("/big", big);
  Asset asset{server.url("/big"), big.body.size(), sha256_hex(big.body)};
  EXPECT_FALSE(check_free_space(small, asset.size));
  auto got = download_file(asset, small / "big.partial", nullptr, fresh_flag());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "No space left on device");
  EXPECT_TRUE(fs::is_empty(small));
}

}  // namespace
}  // namespace brenvik
