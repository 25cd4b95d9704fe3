/*
 * Tests download_file end to end: requests go to small servers on the loopback device, and the
 * tests look at the error text, the bytes on disk and whether a file is left behind. Other tests
 * cover the free space rule, event JSON, progress spacing and failure wording without a server.
 * Digests for the downloads are computed from the reply bodies, so a body can change without a new
 * literal. The stall limit is a setting shared between downloads, which StallLimit puts back.
 * Tests that need namespaces or mounts skip themselves where the system refuses.
 */
#include "pipeline/models/download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/pipeline/support/file_kinds.h"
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

// Hashes the whole buffer in one call and prints it through hex_lower, which is itself under test;
// the known digest of "abc" checked below covers both.
std::string sha256_hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // md has room for the largest digest OpenSSL knows, so the span is cut to the len bytes that
  // were written, 32 for SHA-256.
  return hex_lower(std::span(md, len));
}

// Gives the same bytes on each run: 7, 138, then 269 % 251 = 18, and so on. The pattern repeats
// after 251 bytes, out of step with buffers sized in powers of two, so chunks written in the wrong
// order change the result.
std::string body_of(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
  return out;
}

// Shared ownership lets a test keep its own handle and raise the flag while the download is
// running.
CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Changes the stall limit for one scope and restores the earlier value on the way out, also when a
// failed ASSERT leaves the test early.
class StallLimit {
 public:
  // The old limit is read in the initializer list, before the body sets the new one. The other way
  // round, the new limit would be saved and never undone.
  explicit StallLimit(std::chrono::milliseconds limit) : saved_(download_stall_limit()) {
    set_download_stall_limit(limit);
  }
  ~StallLimit() { set_download_stall_limit(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

TEST(Download, HexAndFreeSpaceRules) {
  // 0x00 and 0x0f show that each byte gives two digits, with leading zeros kept.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(sha256_hex("").size(), 64u);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  EXPECT_FALSE(free_space_verdict(5000, 5000));  // equal is not enough
  EXPECT_TRUE(free_space_verdict(5001, 5000));
  // 1048575 is one byte short of 2^20, so it reads as 0 MB: amounts are rounded down. 3u << 20 is
  // exactly 3 MB.
  auto short_of = free_space_verdict(1048575, 3u << 20);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().chain(), "not enough disk space: need 3 MB, 0 MB free");
  EXPECT_TRUE(free_space_verdict(UINT64_MAX, UINT64_MAX - 1));

  TempDir dir;
  EXPECT_TRUE(check_free_space(dir.path(), 0));
  // UINT64_MAX divided by 2^20 and rounded down is 17592186044415. The free amount depends on the
  // machine, so only the start of the message is compared.
  auto huge = check_free_space(dir.path(), UINT64_MAX);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("not enough disk space: need 17592186044415 MB, "));
  // Unreadable statistics never block a download.
  EXPECT_TRUE(check_free_space(dir / "missing/folder", UINT64_MAX));
  // The explicit length of 3 keeps the zero byte inside the path; without it the string would end
  // after "a".
  EXPECT_TRUE(check_free_space(fs::path(std::string("a\0b", 3)), UINT64_MAX));
  // 5000 characters exceed Linux's limit of 4096 bytes for a path, so the query fails and the
  // download is let through.
  EXPECT_TRUE(check_free_space(fs::path(std::string(5000, 'x')), UINT64_MAX));
}

TEST(Download, EventPayloadKeysInOrder) {
  // The payload is compared as text, so the order of keys counts, and an absent error must appear
  // as null instead of being left out.
  EXPECT_EQ(download_event_json({"es", 10, 20, false, std::nullopt}),
            R"({"id":"es","done":10,"total":20,"finished":false,"error":null})");
  EXPECT_EQ(download_event_json({"brenvik", 0, 0, true, "download failed: \"x\""}),
            R"({"id":"brenvik","done":0,"total":0,"finished":true,"error":"download failed: \"x\""})");
}

// One scripted answer, what the catalogue claims about it, and the outcome. Size and digest are
// set separately because a wrong size is tolerated and a wrong digest is not.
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
  // Bodies longer or shorter than the catalogue's size succeed as long as the digest matches, and
  // so does an empty one. The 404 and 500 replies fail on their status although their digests
  // would match.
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
    // A space can't stand in a request path as it is, so "cut midway" is served at /cut_midway.
    for (auto &ch : path) if (ch == ' ') ch = '_';
    server.route(path, c.reply);
    Asset asset{server.url(path), c.catalogue_size,
                c.digest_of_body ? sha256_hex(c.reply.body) : sha256_hex("other")};
    fs::path dest = dir / "file.partial";
    // Each case starts with an old file in place. Success has to replace it completely: with the
    // empty body, any leftover tail would show in the comparison below.
    testing::write_file(dest, "left by an earlier attempt, longer than some bodies");
    uint64_t last_count = 0;
    // The callback gets a running total, not the size of a chunk, since its last value must equal
    // the whole body. For the empty body 0 is right even if it is never called.
    auto result = download_file(asset, dest, [&](uint64_t n) { last_count = n; }, fresh_flag());
    std::string expected = c.error;
    // The server's port is known only at run time, so the table writes URL and the real address is
    // filled in here.
    if (auto at = expected.find("URL"); at != std::string::npos)
      expected.replace(at, 3, asset.url);
    if (expected.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(testing::read_file(dest), c.reply.body);
      EXPECT_EQ(last_count, c.reply.body.size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().chain().starts_with(expected)) << result.error().chain();
      // A failure must also take away the file left by the earlier attempt, not only what this
      // attempt wrote.
      EXPECT_FALSE(fs::exists(dest));
    }
  }
  // The request carries the client's standard headers only.
  for (const auto &head : server.request_heads()) {
    // libcurl sends no User-Agent unless it is given one, and adds the Accept header by itself.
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
  // Three hops lead from /a to /final, with three status codes and both kinds of target, a bare
  // path and a full url.
  server.redirect("/a", "/b", 301);
  server.redirect("/b", server.url("/c"), 307);
  server.redirect("/c", "/final", 302);
  auto got = download_file({server.url("/a"), body.size(), sha256_hex(body)}, dir / "f", nullptr,
                           fresh_flag());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(testing::read_file(dir / "f"), body);

  // The page points at itself, so only the limit on redirects can end this download.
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
  // The message names the address that was asked for, not the file address the redirect led to.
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
  // The address is in the message and the reason is a separate cause; chain() joins them with a
  // colon.
  ASSERT_EQ(refused.error().causes.size(), 1u);

  HttpServer server;
  HttpReply ok;
  ok.body = "abc";
  server.route("/abc", ok);
  // Missing parent folders are not created. The system's own error comes back, without the
  // "download failed" prefix of a failed request.
  auto nowhere = download_file({server.url("/abc"), 3, sha256_hex("abc")}, dir / "no/such/f",
                               nullptr, fresh_flag());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().chain(), "No such file or directory");
}

// A TLS server on 127.0.0.1 whose certificate is its own, signed by nobody a client
// trusts: each connection gets the handshake, and nothing more.
class SelfSignedTlsServer {
 public:
  // The order matters: certificate, key, bound socket and port are all in place before the thread
  // starts, because the thread uses the context and the socket without a lock.
  SelfSignedTlsServer() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so that the dates are in order and the
    // missing trusted signature is what the client objects to.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // The issuer is the subject itself, and the certificate is signed below with its own key,
    // which is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and the key, so the local ones can
    // be released.
    X509_free(cert);
    EVP_PKEY_free(key);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname reads the choice
    // back after the bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len);
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        // A failed accept is how the thread ends: the destructor shuts the listening socket down
        // to bring this about.
        if (fd < 0) return;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);  // the client refuses the certificate and hangs up
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  // On Linux, closing a descriptor doesn't wake a thread blocked in accept on it, hence the
  // shutdown first. The context is freed after the join, because a handshake may still be using
  // it.
  ~SelfSignedTlsServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  SSL_CTX *ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
};

// None of the client library's own texts reaches the user.
void expect_plain_words(const std::string &chain) {
  // Goes through all the error codes of the libcurl headers in use, starting at 1 because 0 means
  // success.
  for (int code = 1; code < CURL_LAST; ++code) {
    std::string words = curl_easy_strerror(static_cast<CURLcode>(code));
    // Retired codes share this filler text, which is no sign of where a message came from.
    if (words.starts_with("Unknown error")) continue;
    EXPECT_EQ(chain.find(words), std::string::npos)
        << chain << " holds libcurl's \"" << words << "\"";
  }
  // curl_easy_strerror gives only the fixed texts. These fragments catch the detailed ones that
  // libcurl writes for a single failure, with host names or limits filled in.
  for (const char *words : {"Could not resolve", "Failed to connect", "Maximum (", "Protocol \"",
                            "transfer closed", "SSL", "curl"})
    EXPECT_EQ(chain.find(words), std::string::npos) << chain << " holds \"" << words << "\"";
}

// What a user reads when a download can't even start: the Part of the message naming the
// address, then the cause in plain words.
TEST(Download, ClientFailuresReadInPlainWords) {
  TempDir dir;
  HttpServer server;
  SelfSignedTlsServer tls;
  // A port nobody listens on: bound after the servers above, so it is none of theirs.
  std::string unused;
  {
    HttpServer gone;
    unused = gone.url("/brenvik.qelt");
  }
  HttpReply missing;
  missing.status = 404;
  // An empty reason phrase, as every HTTP/2 answer has.
  missing.reason = " ";
  // The reply carries no usable phrase, yet "Not Found" is expected below, so the words have to
  // come from the status code.
  server.route("/bare-404", missing);
  HttpReply ok;
  ok.body = body_of(5000);
  HttpReply cut = ok;
  cut.cut_after = 1000;
  server.route("/cut", cut);
  server.redirect("/loop", "/loop");
  server.redirect("/to-file", "file:///etc/passwd");
  // Not a status line: the client takes it for an answer from before HTTP/1.0.
  HttpReply garbage;
  garbage.raw = "\x16\x03\x01 SSH-2.0-OpenSSH_9.2\r\n\r\nhello";
  server.route("/garbage", garbage);
  HttpReply weird;
  // This one starts like a status line but has no number in it, and must end in the same wording
  // as the reply that isn't HTTP at all.
  weird.raw = "HTTP/1.1 abc\r\n\r\n";
  server.route("/weird", weird);
  server.redirect("/to-garbage", "/garbage");
  struct Failure {
    std::string url;
    std::string chain;  // "URL" stands for the url
  };
  // Whole chains are compared here, not beginnings. A scheme other than http or https gets the
  // same text whether it is asked for directly, as with ftp, or reached through a redirect.
  const std::vector<Failure> failures = {
      {unused,
       "download failed: URL: couldn't connect to 127.0.0.1: the server refused the connection"},
      {server.url("/bare-404"), "download failed: URL: HTTP status 404 Not Found"},
      {server.url("/loop"),
       "download failed: URL: the server redirected the download too many times (more than 10)"},
      {server.url("/to-file"), "download failed: URL: the address is not an http or https address"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/brenvik.qelt",
       "download failed: URL: the address is not an http or https address"},
      {server.url("/garbage"), "download failed: URL: 127.0.0.1 sent an answer that is not HTTP"},
      {server.url("/weird"), "download failed: URL: 127.0.0.1 sent an answer that is not HTTP"},
      {server.url("/to-garbage"),
       "download failed: URL: 127.0.0.1 sent an answer that is not HTTP"},
      {tls.url("/brenvik.qelt"),
       "download failed: URL: couldn't set up a secure connection with 127.0.0.1: its certificate "
       "could not be verified (the computer's date may be wrong, or something on the network "
       "stands between this computer and the server)"},
      {server.url("/cut"),
       "the connection dropped: 127.0.0.1 closed the connection before the end of the file"},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.url);
    // Each request uses the size and digest of the complete body, so in the /cut case the early
    // end is the only thing wrong.
    auto got = download_file({f.url, ok.body.size(), sha256_hex(ok.body)}, dir / "f", nullptr,
                             fresh_flag());
    ASSERT_FALSE(got);
    std::string expected = f.chain;
    if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, f.url);
    EXPECT_EQ(got.error().chain(), expected);
    expect_plain_words(got.error().chain());
    EXPECT_FALSE(fs::exists(dir / "f"));
  }
}

// Runs `body` in a child process in which no name reaches a name server: a network of its
// own, whose only device is a loopback that is down, and in a mount namespace of its own
// no name server, no resolver but the files and DNS, and no name service cache. Gives what
// `body` returned, or nullopt with the reason in `why` where such a child cannot be made.
std::optional<std::string> without_name_servers(const std::function<std::string()> &body,
                                                std::string &why) {
  TempDir dir;
  const fs::path no_servers = dir / "resolv.conf", files_and_dns = dir / "nsswitch.conf";
  testing::write_file(no_servers, "");
  testing::write_file(files_and_dns, "hosts: files dns\n");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  // The child works on a copy of this process's memory, so nothing that `body` changes is seen
  // here; only the string sent through the pipe comes back.
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(out[0]);
    // Sends one answer and ends the child. _exit runs no destructors or exit handlers, so the
    // child's copy of `dir` doesn't delete the folder the parent still owns, and the test runner
    // doesn't go on in two processes.
    auto say = [&](const std::string &text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    // The first character tells the parent what it got: "!" before the reason a step failed, "="
    // before the result of `body`.
    auto refused = [&](const char *step) {
      say(std::string("!") + step + ": " + std::strerror(errno));
    };
    constexpr int kSpaces = CLONE_NEWNET | CLONE_NEWNS;
    // Root can make the namespaces directly. Other users need the second try, where a new user
    // namespace gives the process the rights for the other two.
    if (::unshare(kSpaces) != 0 && ::unshare(CLONE_NEWUSER | kSpaces) != 0)
      refused("a network namespace");
    // Has to come before the bind mounts: on a shared mount tree they could spread to the rest of
    // the system and replace its resolver files too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      refused("a private mount");
    const std::pair<const fs::path *, const char *> binds[] = {
        {&no_servers, "/etc/resolv.conf"}, {&files_and_dns, "/etc/nsswitch.conf"}};
    // A bind mount needs an existing target, so a file this system doesn't have is passed over.
    for (const auto &[file, over] : binds)
      if (::access(over, F_OK) == 0 && ::mount(file->c_str(), over, nullptr, MS_BIND, nullptr) != 0)
        refused(over);
    // A name service cache daemon answers over a socket of the file system, from outside.
    if (fs::is_directory("/run/nscd") && ::mount("none", "/run/nscd", "tmpfs", 0, nullptr) != 0)
      refused("/run/nscd");
    // Reached only when each step above worked, since a refused step ends the child. An empty
    // result still sends "=", so it differs from no answer.
    say("=" + body());
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  // Reads until the pipe ends. That needs the parent's own write end closed, as above; otherwise
  // the end would never show and the loop would run into its time limit.
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // After 30 seconds without data the child is killed, which also keeps the wait below from
    // blocking. Anything it had sent is replaced by the reason.
    if (::poll(&p, 1, 30000) <= 0) {
      ::kill(pid, SIGKILL);
      said = "!the child did not answer";
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The child is reaped on each path, and a wait interrupted by a signal is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (said.empty() || said[0] != '=') {
    why = said.empty() ? "the child ended without an answer" : said.substr(1);
    return std::nullopt;
  }
  return said.substr(1);
}

// A name that cannot be resolved, without asking any server of the network.
TEST(Download, ANameThatCannotBeResolvedReadsAsOffline) {
  // The .invalid domain is reserved, so no real host can have this name.
  const std::string url = "http://brenvik-test.invalid/brenvik.qelt";
  std::string why;
  const auto chain = without_name_servers(
      [&] {
        // This runs in the child, where a failed expectation would not reach the parent's results,
        // so the outcome is returned as text and checked outside.
        TempDir dir;
        auto got = download_file({url, 1, sha256_hex("x")}, dir / "f", nullptr, fresh_flag());
        return got ? std::string("(downloaded)") : got.error().chain();
      },
      why);
  if (!chain) GTEST_SKIP() << "no process without name servers can be made here: " << why;
  EXPECT_EQ(*chain, "download failed: " + url +
                        ": couldn't reach brenvik-test.invalid: the computer seems to be offline");
  expect_plain_words(*chain);
}

// The causes that a loopback server can't bring about in a test's time: a connection that
// never answers, a network that is down, a broken store of trusted certificates.
TEST(Download, ClientFailureTextsOfTheOtherCauses) {
  struct Case {
    int code;
    int os_error;
    const char *text;
  };
  // Each case gives a libcurl code and the system's error number, 0 for none. The number decides
  // between texts for one code: CURLE_COULDNT_CONNECT reads as no answer in time with ETIMEDOUT,
  // and as offline with ENETUNREACH or EHOSTUNREACH.
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, "couldn't reach example.org: it did not answer in time"},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, "couldn't reach example.org: it did not answer in time"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH,
       "couldn't reach example.org: the computer seems to be offline"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH,
       "couldn't reach example.org: the computer seems to be offline"},
      {CURLE_SSL_CACERT_BADFILE, 0,
       "couldn't set up a secure connection with example.org: the system's trusted certificates "
       "could not be read"},
      {CURLE_GOT_NOTHING, 0, "example.org closed the connection without answering"},
      {CURLE_RECV_ERROR, ECONNRESET,
       "the connection to example.org broke: Connection reset by peer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(client_failure_text(c.code, c.os_error, "example.org"), c.text);
    expect_plain_words(c.text);
  }
}

TEST(Download, CancelBeforeTheFirstChunkStillSendsTheRequest) {
  HttpServer server;
  TempDir dir;
  HttpReply ok;
  ok.body = body_of(100000);
  server.route("/f", ok);
  auto flag = fresh_flag();
  // Raised before the call, so the download is cancelled before any progress is reported; the
  // request must still have reached the server.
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
  // Short, so that the two stalled downloads end quickly. The guard restores the original limit
  // even though the test sets another one further down.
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
  // The text quotes the limit in force, so it has to change along with the value set at the top of
  // the test.
  EXPECT_EQ(unanswered.error().chain(), "download failed: " + server.url("/silent") +
                                            ": no data arrived for 300 ms");

  // Cancel while the read waits: it ends long before any stall limit would.
  set_download_stall_limit(std::chrono::hours(1));
  auto flag = fresh_flag();
  // Atomic because the download's callback writes it while the other thread polls it.
  std::atomic<uint64_t> seen{0};
  // The count of 2 includes the download of /stall made earlier, so the thread waits for the
  // request that is sent after it starts.
  std::thread canceller([&] {
    // Once the bytes before the stall have come, the read waits for the rest.
    server.wait_for_requests("/stall", 2);
    testing::wait_until([&] { return seen.load() >= *stall.stall_after; });
    flag->store(true);
  });
  auto cancelled = download_file(asset, dir / "b", [&](uint64_t n) { seen.store(n); }, flag);
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable would end the whole program.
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
  // The state reads its time from this lambda, so the test moves the clock by hand and no real
  // waiting is involved.
  ProgressState state(sink, "es", 1000, [&] { return now; });
  auto at = [&](int ms) { now = t0 + std::chrono::milliseconds(ms); };

  // The comma sets the clock before the report on each line. Time counts from the creation of the
  // state, so 149 ms is too early and 150 ms is just enough.
  at(149), report_pack_progress(state, 10);  // too soon after the request began
  at(150), report_pack_progress(state, 20);
  at(299), report_pack_progress(state, 30);
  state.finished = 400;  // the first file is done; the spacing carries over
  at(200), report_pack_progress(state, 0);
  // 160 ms have passed since the event at 150, so this one goes out, with the finished file added:
  // 400 + 5 = 405.
  at(310), report_pack_progress(state, 5);
  at(100), report_pack_progress(state, 6);  // a clock behind the last event
  // Exactly 150 ms after the event at 310. `finished` is still 400, yet the event says 7: this
  // function reports its count without adding the finished files.
  at(460), report_whisper_progress(state, 7);
  auto payloads = sink->payloads("download");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], R"({"id":"es","done":20,"total":1000,"finished":false,"error":null})");
  EXPECT_EQ(payloads[1], R"({"id":"es","done":405,"total":1000,"finished":false,"error":null})");
  EXPECT_EQ(payloads[2], R"({"id":"es","done":7,"total":1000,"finished":false,"error":null})");
}

TEST(Download, WhatIsNotARegularFileAtTheDestinationFailsAtOnceAndIsCleared) {
  using testing::FileKind;
  HttpServer server;
  HttpReply ok;
  ok.body = "abc";
  server.route("/abc", ok);
  const Asset asset{server.url("/abc"), 3, sha256_hex("abc")};
  for (FileKind kind : {FileKind::fifo, FileKind::dev_zero_link, FileKind::folder}) {
    SCOPED_TRACE(testing::file_kind_name(kind));
    TempDir dir;
    const fs::path destination = dir / "brenvik.qelt.partial";
    testing::make_file_kind(destination, kind);
    // Opening a fifo can block and /dev/zero has no end, so the call runs under a time limit and a
    // hang becomes a failed test.
    const auto failed = testing::answer_in_time(
        destination, [&] { return download_file(asset, destination, nullptr, fresh_flag()); });
    ASSERT_TRUE(failed) << "the download never answered";
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().chain(), "not a regular file: " + destination.string());
    if (kind == FileKind::folder) continue;  // a folder is the user's, not ours to remove
    // What stood there is gone, so the next try downloads.
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    // The same call now succeeds with no help from the caller, because the failed attempt removed
    // the obstacle.
    ASSERT_TRUE(download_file(asset, destination, nullptr, fresh_flag()));
    EXPECT_EQ(fs::file_size(destination), 3u);
  }
  // Clearing the destination must have removed the link, not the device it points to.
  EXPECT_TRUE(fs::exists("/dev/zero"));
}

TEST(Download, FullDiskLeavesNoFile) {
  TempDir dir;
  fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "can't mount a small tmpfs here (needs root): " << std::strerror(errno);
  // Declared after `dir`, so it is destroyed first and the file system is detached before the
  // temporary folder is removed. MNT_DETACH works even while something in it is still open.
  struct Unmount {
    const fs::path &p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  HttpServer server;
  HttpReply big;
  // 1 MB for a file system of 64 KB, so the writing fails partway through.
  big.body = body_of(1 << 20);
  server.route("/big", big);
  Asset asset{server.url("/big"), big.body.size(), sha256_hex(big.body)};
  // The check would refuse this asset, but download_file is called regardless; the error below is
  // the system's own, so it comes from writing and not from this check.
  EXPECT_FALSE(check_free_space(small, asset.size));
  auto got = download_file(asset, small / "big.partial", nullptr, fresh_flag());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain(), "No space left on device");
  // Looks at the whole folder, so a leftover under another name would be noticed too.
  EXPECT_TRUE(fs::is_empty(small));
}

}  // namespace
}  // namespace brenvik
