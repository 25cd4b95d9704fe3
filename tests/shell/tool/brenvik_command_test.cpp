// brenvik_command as a developer runs it: a child process on the real pipeline, its
// standard output read back line by line.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/models/catalogue.h"
#include "pipeline/models/download.h"
#include "platform/allocator/allocator.h"
#include "tests/pipeline/support/http_server.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/wait_until.h"
#include "tests/pipeline/support/wav_bytes.h"
#include "tests/pipeline/translate/translate_fixture.h"
#include "tests/platform/allocator/glibc_malloc.h"
#include "tests/support/designed_checkpoint.h"

// POSIX leaves this declaration to the program. Passing it to `posix_spawn` gives the tool the
// test's own environment.
extern char **environ;

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// What one run of the tool left. `status` stays -1 when the tool could not be started, and `lines`
// leaves out output that didn't parse, so its indexes count valid lines.
struct ToolRun {
  int status = -1;
  std::vector<json> lines;  // standard output, one JSON value per line
  std::string out;
  std::string err;

  // The payloads of the events with this name, in the order printed. Replies and errors have no
  // "event" key, and the `contains` test has to come first because `[]` on a const json requires
  // the key to exist.
  std::vector<json> events(std::string_view name) const {
    std::vector<json> found;
    for (const auto &line : lines)
      if (line.contains("event") && line["event"] == name) found.push_back(line["payload"]);
    return found;
  }
};

// Reads both pipes to their ends, whichever the child writes first.
void read_both(int out_fd, int err_fd, std::string &out, std::string &err) {
  // Both pipes are watched together because a pipe holds a limited amount: reading one to its end
  // first would hang once the child filled the other and blocked.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *into[2] = {&out, &err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // No timeout here: the reading lasts until the child's ends are closed, so a test that could
    // stall relies on the tool's own `--timeout`.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up sets `revents` as well as data does; `read` then gives what is left in the pipe
      // and after that 0, the end.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // `poll` passes over a negative descriptor, and the outer loop ends when both are -1.
        fds[i].fd = -1;
      } else {
        into[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
  // After a failed `poll` a pipe may still be open; those that reached their end are -1 by now and
  // are not closed twice.
  for (const auto &fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
}

// Runs the tool with `args`, its output read through pipes (a file-size limit would cut
// output written to a file); standard input is `input` when given, else whatever the test
// has. `file_size_blocks` starts it under that limit (`ulimit -f`, in 512-byte blocks).
ToolRun run_tool(const TempDir &dir, const std::vector<std::string> &args,
                 const std::optional<std::string> &input = std::nullopt,
                 std::optional<unsigned> file_size_blocks = std::nullopt) {
  const fs::path in = dir / "stdin";
  int out[2], err[2];
  // Close-on-exec keeps these four descriptors out of the tool. The copies that `dup2` makes as 1
  // and 2 don't carry the flag, so they stay open in it.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    // A file rather than a third pipe: the tool reads it at its own pace, and nothing has to be
    // fed in while the outputs are being read.
    testing::write_file(in, *input);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all{BRENVIK_COMMAND};
  // The word after the script becomes the shell's `$0` and the rest become `$@`, so the JSON
  // arguments pass through without quoting. `exec` puts the tool in the shell's own process, so
  // the status and any signal collected below are the tool's.
  if (file_size_blocks)
    all = {"/bin/sh", "-c",
           "ulimit -f " + std::to_string(*file_size_blocks) + R"( && exec "$0" "$@")",
           BRENVIK_COMMAND};
  all.insert(all.end(), args.begin(), args.end());
  // These point into the strings of `all`, which must not change from here until the spawn. The
  // list has to end with a null pointer.
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The writing ends are closed next, before anything is read: while this process held one open,
  // `read_both` would never see the end of that pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "couldn't start " << argv[0];
    return run;
  }
  // Drained before the wait: a child blocked on a full pipe would never exit.
  read_both(out[0], err[0], run.out, run.err);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // As a shell reports it: the exit code, or 128 plus the signal's number, so a tool ended by
  // SIGKILL (9) gives 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // The tool leaves without exit handlers, so a sanitizer's report shows only here.
  for (std::string_view report : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(run.err.find(report), std::string::npos) << run.err;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line, nullptr, false);
    // A bad line fails the test but doesn't stop the run, so the lines after it are still
    // collected for the caller's checks.
    EXPECT_FALSE(value.is_discarded()) << "not one JSON value: " << line;
    if (!value.is_discarded()) run.lines.push_back(std::move(value));
  }
  // `getline` also accepts a last line that was cut short, so the closing newline is checked by
  // itself.
  EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << run.out;
  return run;
}

// The digest in the form the catalogue's `sha256` takes. The buffer has room for the longest
// digest; `len` comes back as 32 here, which makes 64 hex digits.
std::string sha256_hex(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::span(md, len));
}

// A small model made for tests that knows the English words "hello" and "world", returned as the
// bytes of its file. The tests that transcribe `designed_audio` with it expect "hello world".
std::string designed_model() {
  auto designed = velmor::testing::make_designed_checkpoint({{"en", {"hello", "world"}}});
  return std::string(designed.image.begin(), designed.image.end());
}

TEST(BrenvikCommandThreaded, GetStatusOnAnEmptyModelsFolder) {
  TempDir dir;
  fs::create_directories(dir / "models");
  ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "get_status"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // One line and no more: the reply, with no event before or after it.
  ASSERT_EQ(run.lines.size(), 1u) << run.out;
  ASSERT_TRUE(run.lines[0].contains("reply")) << run.out;
  const json &status = run.lines[0]["reply"];
  EXPECT_EQ(status["brenvik_installed"], false);
  EXPECT_EQ(status["brenvik_ready"], false);
  // Nothing was written beside the models folder.
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

// Under a file-size limit the save's write fails with EFBIG: the tool answers with that
// error and leaves no temporary file, where the signal's default action would end it.
TEST(BrenvikCommandThreaded, UnderAFileSizeLimitASaveAnswersWithItsError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the race detector's runtime grows a file of its own before main, past "
                  "the limit, while the signal is not yet ignored";
#endif
  TempDir dir;
  fs::create_directories(dir / "models");
  // A limit of zero blocks puts the first byte of a file past it, while the pipes that carry the
  // output are not affected.
  ToolRun run = run_tool(dir,
                         {"--models", (dir / "models").string(), "set_dictation",
                          R"({"enabled":false,"defaultMode":"spoken"})"},
                         std::nullopt, 0);
  EXPECT_EQ(run.status, 1) << run.err;
  // 27 is the number of EFBIG on Linux. The whole output is compared, so an extra line would fail
  // too.
  EXPECT_EQ(run.out, "{\"error\":\"File too large (os error 27)\"}\n");
  // The folder held nothing but `models` before the run, and `run_tool` writes its `stdin` file
  // only when given input, so whatever else is found here was left by the tool.
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"models"});
}

TEST(BrenvikCommandThreaded, TranslateTextWithInstalledPacks) {
  TempDir dir;
  // There is no pack from German to French, so the first case has to go through English: de_en,
  // then en_fr.
  testing::copy_packs(dir / "models" / "packs", {"de_en", "en_fr", "en_pl"});
  struct Case {
    std::string args;
    std::string line;
  };
  for (const Case &c : std::vector<Case>{
           {R"({"text":"hallo","from":"de","to":"fr"})", R"({"reply":"bonjour"})"},
           {R"({"text":"hello","from":"en","to":"pl"})", "{\"reply\":\"cze\xC5\x9B\xC4\x87\"}"},
           {R"({"text":"hello","from":"en","to":"it"})",
            "{\"error\":\"the en\xE2\x86\x92it language pack is not installed\"}"},
           {R"({"text":"hello","to":"fr"})",
            R"({"error":"invalid args `from` for command `translate_text`: command translate_text missing required key from"})"},
       }) {
    ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "translate_text", c.args});
    EXPECT_EQ(run.out, c.line + "\n") << c.args << run.err;
    // The exit status follows the line printed: 0 for a reply, 1 for an error.
    EXPECT_EQ(run.status, c.line.starts_with("{\"reply\"") ? 0 : 1) << c.args;
  }
}

TEST(BrenvikCommandThreaded, TranscribeFileWaitsForTheSessionToEnd) {
  TempDir dir;
  testing::write_file(dir / "models" / "brenvik.qelt", designed_model());
  std::vector<float> audio = velmor::testing::designed_audio();
  testing::WavShape shape;
  // Format 3 marks IEEE float samples in a WAV header, which goes with the 32 bits and the bytes
  // from `float_bytes`.
  shape.format = 3;
  shape.bits = 32;
  testing::write_file(dir / "speech.wav", testing::wav_bytes(shape, testing::float_bytes(audio)));
  json args = {{"path", (dir / "speech.wav").string()}, {"from", "en"}, {"to", "de"}};
  ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "transcribe_file", args.dump()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.events("status-changed").size(), 1u) << run.out;
  auto transcripts = run.events("transcript");
  ASSERT_EQ(transcripts.size(), 1u) << run.out;
  EXPECT_EQ(transcripts[0]["text"], "hello world");
  EXPECT_EQ(transcripts[0]["done"], true);
  // The reply comes as the thread starts; the last line is the session's end.
  bool replied = false;
  // Looked for among all the lines because the session's thread prints events of its own, so the
  // reply has no fixed place.
  for (const auto &line : run.lines) replied = replied || line == json{{"reply", nullptr}};
  EXPECT_TRUE(replied) << run.out;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), (json{{"event", "session-ended"}, {"payload", nullptr}})) << run.out;
}

TEST(BrenvikCommandThreaded, DownloadFromALoopbackCatalogueWaitsForTheFinalEvent) {
  TempDir dir;
  testing::HttpServer server;
  const std::string model = designed_model();
  testing::HttpReply reply;
  reply.body = model;
  server.route("/brenvik.qelt", reply);
  // Starting from the built-in catalogue keeps its other entries as they are; just the speech
  // model's is replaced. Its size and digest are worked out from the bytes served, so the download
  // can pass its checks.
  json catalogue = json::parse(builtin_catalogue_text());
  catalogue["brenvik"] = {{"url", server.url("/brenvik.qelt")},
                          {"size", model.size()},
                          {"sha256", sha256_hex(model)}};
  testing::write_file(dir / "catalogue.json", catalogue.dump());
  ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "--catalogue",
                           (dir / "catalogue.json").string(), "download", R"({"id":"brenvik"})"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(testing::read_file(dir / "models" / "brenvik.qelt"), model);
  auto downloads = run.events("download");
  ASSERT_FALSE(downloads.empty()) << run.out;
  // The last event carries zeros for `done` and `total`. Success shows in `finished` being true
  // with a null `error`, not in the two counts being equal.
  EXPECT_EQ(downloads.back(), json::parse(R"({"id":"brenvik","done":0,"total":0,"finished":true,"error":null})"));
  EXPECT_EQ(run.lines.back()["event"], "download") << run.out;

  // A catalogue that points outside the loopback over plain http is refused at start.
  catalogue["brenvik"]["url"] = "http://example.com/brenvik.qelt";
  testing::write_file(dir / "catalogue.json", catalogue.dump());
  // The refusal comes before the command runs: standard output stays empty, without even a JSON
  // error, and the reason goes to standard error.
  run = run_tool(dir, {"--catalogue", (dir / "catalogue.json").string(), "get_status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_NE(run.err.find("invalid catalogue"), std::string::npos) << run.err;
}

TEST(BrenvikCommandThreaded, AStalledDownloadEndsAtTheTimeout) {
  TempDir dir;
  testing::HttpServer server;
  testing::HttpReply reply;
  reply.body = std::string(1000, 'q');
  reply.no_answer = true;
  server.route("/brenvik.qelt", reply);
  json catalogue = json::parse(builtin_catalogue_text());
  // Size and digest fit the body the route was given, so the missing answer is the one thing that
  // can keep this download from finishing.
  catalogue["brenvik"] = {{"url", server.url("/brenvik.qelt")},
                          {"size", 1000},
                          {"sha256", sha256_hex(std::string(1000, 'q'))}};
  testing::write_file(dir / "catalogue.json", catalogue.dump());
  ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "--catalogue",
                           (dir / "catalogue.json").string(), "--timeout", "1", "download",
                           R"({"id":"brenvik"})"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  ASSERT_FALSE(run.lines.empty());
  // The last line is what counts, as the command may have printed others before the time ran out.
  // The limit given as `--timeout 1` appears in the message.
  EXPECT_EQ(run.lines.back(),
            (json{{"error", "timed out after 1 s waiting for the end of the command's work"}}));
  server.release_stalls();
}

// The heaps of glibc's arenas beside the main one in process `pid`, as /proc/PID/maps
// shows them: each an anonymous reservation of 64 MiB (glibc's largest heap on 64-bit) on
// a boundary of its size, its part in use and the rest two mappings or one.
int arena_heaps(pid_t pid) {
  // 64 << 20 is 67108864 bytes, 0x4000000 in hex, so a heap's start address is a multiple of that.
  constexpr uint64_t HEAP = uint64_t{64} << 20;
  struct Mapping {
    uint64_t lo = 0, hi = 0;
    std::string perms;
    bool anonymous = false;
  };
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    // An anonymous mapping has no sixth field, so `name` stays empty. The main arena's "[heap]"
    // has one and is therefore not counted.
    fields >> range >> perms >> offset >> device >> inode >> name;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    maps.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                    std::stoull(range.substr(dash + 1), nullptr, 16), perms, name.empty()});
  }
  int heaps = 0;
  // With 7f1234000000-7f1234021000 as rw-p and 7f1234021000-7f1238000000 as ---p, the first starts
  // on a boundary and the second carries on where it ends. Together they span 0x4000000 bytes, so
  // they count as one heap; the second is passed over on its own turn, as it isn't writable.
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping &m = maps[i];
    if (!m.anonymous || m.lo % HEAP != 0 || !m.perms.starts_with("rw")) continue;
    uint64_t end = m.hi;
    // The part not yet in use has no access rights and follows directly. A heap in use to its end
    // is a single mapping of full size and skips this step.
    if (end - m.lo < HEAP && i + 1 < maps.size() && maps[i + 1].lo == end &&
        maps[i + 1].perms == "---p")
      end = maps[i + 1].hi;
    // The size has to be exact, so an aligned anonymous mapping of another length isn't taken for
    // a heap.
    heaps += end - m.lo == HEAP;
  }
  return heaps;
}

// Downloads that stall keep their threads alive at once, each having allocated: the tool,
// as the application, has its threads share the capped arenas rather than take one each.
TEST(BrenvikCommandThreaded, ThreadsAliveAtOnceShareTheCappedArenas) {
  if (!testing::GLIBC_MALLOC) GTEST_SKIP() << "glibc's malloc is not the one in use";
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES"))
    GTEST_SKIP() << "the environment chooses the arenas";
  TempDir dir;
  testing::HttpServer server;
  testing::HttpReply stalled;
  stalled.body = std::string(1000, 'q');
  stalled.no_answer = true;
  json catalogue = json::parse(builtin_catalogue_text());
  catalogue["brenvik"] = {{"url", server.url("/brenvik.qelt")},
                          {"size", stalled.body.size()},
                          {"sha256", sha256_hex(stalled.body)}};
  server.route("/brenvik.qelt", stalled);
  // Each pack gets a path made from its two languages, such as "/de_en", and stalls like the
  // model. The wait further down asks the server about these same paths.
  for (auto &pack : catalogue["packs"]) {
    const std::string path =
        "/" + pack["from"].get<std::string>() + "_" + pack["to"].get<std::string>();
    pack["url"] = server.url(path);
    server.route(path, stalled);
  }
  testing::write_file(dir / "catalogue.json", catalogue.dump());
  const std::vector<std::string> languages{"de", "fr", "es", "it"};
  // Five downloads, the model and four languages, are started one after another, and none can
  // finish while the server holds its answers.
  std::string script = "download {\"id\":\"brenvik\"}\n";
  for (const auto &code : languages) script += "download {\"id\":\"" + code + "\"}\n";
  // Keeps the tool running long enough for its memory map to be read.
  script += "sleep 600\n";
  testing::write_file(dir / "script", script);

  // Spawned by hand because `run_tool` returns after the tool has ended, and this test has to look
  // at it while it runs. The output goes to a file, so no pipe has to be emptied meanwhile.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "output").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so standard error joins the file that has just
  // been opened as standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> all{BRENVIK_COMMAND,
                               "--models",
                               (dir / "models").string(),
                               "--catalogue",
                               (dir / "catalogue.json").string(),
                               "--script",
                               (dir / "script").string()};
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // This has to stop the test before `Ended` is made: `pid` could still be 0, and a kill of
  // process 0 goes to the test's own process group.
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  // The tool would sleep on: it is ended here whatever the test finds.
  struct Ended {
    // Made after `server` and `dir`, so it is destroyed before them: the tool is killed and reaped
    // while the server and folder it uses still exist.
    pid_t pid;
    ~Ended() {
      ::kill(pid, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
  } ended{pid};

  // Each download's thread has asked the server: it is alive and has allocated.
  const bool asked = testing::wait_until(
      [&] {
        if (server.requests("/brenvik.qelt") == 0) return false;
        // A language's packs may be fetched in either order, so a request for one direction is
        // enough: "/en_de" or "/de_en" for `de`.
        for (const auto &code : languages)
          if (server.requests("/en_" + code) + server.requests("/" + code + "_en") == 0)
            return false;
        return true;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(asked) << testing::read_file(dir / "output");
  // The cap includes the main arena, which `arena_heaps` doesn't count, hence one less.
  EXPECT_LE(arena_heaps(pid), MALLOC_ARENAS - 1) << testing::read_file(dir / "output");
  server.release_stalls();
}

TEST(BrenvikCommandThreaded, CommandErrorsAndBadUsage) {
  TempDir dir;
  const std::string models = (dir / "models").string();
  struct Case {
    std::vector<std::string> args;
    // 1 when the command itself failed, with a JSON error on standard output; 2 when the command
    // line was wrong.
    int status;
    std::string out;  // empty: a usage text on standard error instead
  };
  for (const Case &c : std::vector<Case>{
           {{"--models", models, "get_stats"}, 1, "{\"error\":\"Command get_stats not found\"}\n"},
           {{"--models", models, "translate_text", "{\"text\":"},
            1, "{\"error\":\"invalid args for command `translate_text`: the arguments are not JSON\"}\n"},
           {{"--models", models, "download", R"({"id":"xx"})"}, 1, "{\"error\":\"unknown download 'xx'\"}\n"},
           {{"--models", models}, 2, ""},
           {{"--models"}, 2, ""},
           {{"--timeout", "soon", "get_status"}, 2, ""},
           {{"--timeout", "0", "get_status"}, 2, ""},
           {{"--colour", "get_status"}, 2, ""},
           {{"--models", models, "get_status", "{}", "extra"}, 2, ""},
       }) {
    ToolRun run = run_tool(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_EQ(run.out, c.out) << c.args.back();
    // A usage mistake leaves standard output empty, so a program reading the JSON lines doesn't
    // meet the help text there.
    if (c.status == 2) {
      EXPECT_NE(run.err.find("usage: brenvik_command"), std::string::npos) << run.err;
    }
  }
}

TEST(BrenvikCommandThreaded, AScriptRunsEveryLineInOrderInOneProcess) {
  TempDir dir;
  testing::write_file(dir / "models" / "brenvik.qelt", designed_model());
  testing::copy_packs(dir / "models" / "packs", {"de_en", "en_fr"});
  std::vector<float> audio = velmor::testing::designed_audio();
  testing::WavShape shape;
  shape.format = 3;
  shape.bits = 32;
  testing::write_file(dir / "speech.wav", testing::wav_bytes(shape, testing::float_bytes(audio)));
  const json file_args = {{"path", (dir / "speech.wav").string()}, {"from", "en"}, {"to", "en"}};
  // The second wait runs out: its event came before the line ahead of it began.
  const std::string script = "# a file, then two translations\n\ntranscribe_file " +
                             file_args.dump() + "\r\n" + R"(  wait session-ended 60
sleep 0.05
translate_text {"text": "hallo", "from": "de", "to": "fr"}
)" + "\t# an error does not end the script\n" +
                             R"(translate_text {"text":"hello","from":"en","to":"it"}
wait session-ended 0.2
translate_text {"text":"hello","from":"en","to":"fr"})";
  // The same text serves both passes. Comments, a blank line, a CRLF ending, indented lines and a
  // last line without a newline are all in it, so reading any of these wrongly shifts the outline
  // below.
  testing::write_file(dir / "script", script);
  for (bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "file");
    ToolRun run =
        from_stdin ? run_tool(dir, {"--models", (dir / "models").string(), "--script", "-"}, script)
                   : run_tool(dir, {"--models", (dir / "models").string(), "--script",
                                    (dir / "script").string()});
    // Two lines fail, the translation to Italian and the second wait, so the status is 1 although
    // the script ran to its end.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // Replies, errors and the ended session, in the script's order; the transcription's
    // other events may come between them.
    std::vector<json> outline;
    for (const auto &line : run.lines)
      if (!line.contains("event") || line["event"] == "session-ended") outline.push_back(line);
    // A sleep and a wait that is met print nothing themselves. The eight script lines therefore
    // give six entries: the transcription's reply, the event the first wait was for, a
    // translation, the missing pack, the wait that ran out, and the last translation.
    EXPECT_EQ(outline, (std::vector<json>{
                           {{"reply", nullptr}},
                           {{"event", "session-ended"}, {"payload", nullptr}},
                           {{"reply", "bonjour"}},
                           {{"error", "the en\u2192it language pack is not installed"}},
                           {{"error", "timed out after 0.2 s waiting for the event session-ended"}},
                           {{"reply", "bonjour"}},
                       }))
        << run.out;
    auto transcripts = run.events("transcript");
    // One transcript in the whole run: the translations beside it answer by their replies and add
    // no such event.
    ASSERT_EQ(transcripts.size(), 1u) << run.out;
    EXPECT_EQ(transcripts[0]["text"], "hello world");
  }

  // Every command answered and every wait met: status 0.
  testing::write_file(dir / "script", "transcribe_file " + file_args.dump() + "\nwait session-ended 60\n");
  ToolRun ok =
      run_tool(dir, {"--models", (dir / "models").string(), "--script", (dir / "script").string()});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
}

// A broken pack in the middle of a script: its translation fails at once, and the jobs
// behind it, a healthy pack's translation and removing the broken language, still
// answer.
TEST(BrenvikCommandThreaded, AFifoInAPackLeavesTheRestOfTheScriptWorking) {
  TempDir dir;
  testing::copy_packs(dir / "models" / "packs", {"de_en", "fr_en"});
  // Opening a FIFO to read normally blocks until something opens it to write, and nothing here
  // does. The pack's folder looks complete by name, so the tool has to notice the kind of file.
  const fs::path fifo = dir / "models" / "packs" / "de_en" / "source.spm";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::write_file(dir / "script",
                      "translate_text {\"text\":\"hallo\",\"from\":\"de\",\"to\":\"en\"}\n"
                      "translate_text {\"text\":\"bonjour\",\"from\":\"fr\",\"to\":\"en\"}\n"
                      "delete_language {\"code\":\"de\"}\n");
  // Each wait is bounded: a worker stuck on the FIFO makes the tool time out, not hang.
  ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "--timeout", "60", "--script",
                               (dir / "script").string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The whole output in script order: the damaged pack's error, the healthy pack's translation and
  // the removal's null reply.
  EXPECT_EQ(run.lines,
            (std::vector<json>{
                {{"error",
                  "the de\u2192en language pack is damaged: not a regular file: " + fifo.string()}},
                {{"reply", "hello"}},
                {{"reply", nullptr}},
            }))
      << run.out;
  // Removing the language takes the damaged folder with it, FIFO included, and leaves the other
  // language's pack in place.
  EXPECT_FALSE(fs::exists(dir / "models" / "packs" / "de_en"));
  EXPECT_TRUE(fs::exists(dir / "models" / "packs" / "fr_en"));
}

// A model the library refuses: every translation through it fails with an answer, the
// second as the first, and a healthy pack, removing the language and a translation after
// that still answer.
TEST(BrenvikCommandThreaded, ARefusedModelFailsEachTimeAndTheScriptGoesOn) {
  TempDir dir;
  testing::copy_packs(dir / "models" / "packs", {"de_en", "en_fr"});
  // An empty file in place of the model: it exists and is a regular file, so the failure comes
  // from its content.
  testing::write_file(dir / "models" / "packs" / "de_en" / "model" / "model.bin", "");
  testing::write_file(dir / "script",
                      R"(translate_text {"text":"Guten Morgen.","from":"de","to":"en"}
translate_text {"text":"Guten Morgen.","from":"de","to":"en"}
translate_text {"text":"hello","from":"en","to":"fr"}
delete_language {"code":"de"}
translate_text {"text":"hello","from":"en","to":"fr"}
)");
  ToolRun run = run_tool(dir, {"--models", (dir / "models").string(), "--timeout", "60", "--script",
                               (dir / "script").string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Five script lines, five answers. The test stops here on another count, because the checks
  // below index into `lines`.
  ASSERT_EQ(run.lines.size(), 5u) << run.out;
  for (size_t i : {0u, 1u}) {
    ASSERT_TRUE(run.lines[i].contains("error")) << run.out;
    // The start of the message is compared and the rest left open, since it gives the detail of
    // what was wrong with the model.
    EXPECT_TRUE(run.lines[i]["error"].get<std::string>().starts_with(
        "the de\u2192en language pack is damaged: "))
        << run.out;
  }
  EXPECT_EQ(run.lines[2], (json{{"reply", "bonjour"}}));
  EXPECT_EQ(run.lines[3], (json{{"reply", nullptr}}));
  // The same translation as before the removal: deleting `de` must not disturb the English to
  // French pack.
  EXPECT_EQ(run.lines[4], (json{{"reply", "bonjour"}}));
  EXPECT_FALSE(fs::exists(dir / "models" / "packs" / "de_en"));
}

TEST(BrenvikCommandThreaded, ABadScriptLineRunsNothing) {
  TempDir dir;
  testing::copy_packs(dir / "models" / "packs", {"de_en"});
  const std::string models = (dir / "models").string();
  // The forms refused: a wait without an event, with a time that isn't a number or with a word too
  // many, and a sleep without a time, with one that isn't a positive number, or with two.
  for (const std::string bad : {"wait", "wait session-ended soon", "wait a 1 2", "sleep",
                                "sleep -1", "sleep 0", "sleep 1 2", "sleep x"}) {
    SCOPED_TRACE(bad);
    // The line before it would delete a language: nothing has run when the script is
    // refused.
    testing::write_file(dir / "script", "delete_language {\"code\":\"de\"}\n\n" + bad + "\n");
    ToolRun run = run_tool(dir, {"--models", models, "--script", (dir / "script").string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("script line 3: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: brenvik_command"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(dir / "models" / "packs" / "de_en"));
  }
  // The file still holds the last bad script, yet the message expected is the one about giving a
  // script and a COMMAND together.
  ToolRun both =
      run_tool(dir, {"--models", models, "--script", (dir / "script").string(), "get_status"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("a script takes no COMMAND"), std::string::npos) << both.err;
  ToolRun missing = run_tool(dir, {"--models", models, "--script", (dir / "nowhere").string()});
  // A script that can't be read gives status 1, unlike a malformed one, which counts as bad usage
  // and gives 2.
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty()) << missing.out;
  EXPECT_NE(missing.err.find("couldn't read the script " + (dir / "nowhere").string()),
            std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace brenvik
