// Writes under a file-size limit (`prlimit --fsize`, `ulimit -f`): a write past it sends
// SIGXFSZ, whose default action ends the process. The program ignores the signal at
// start, so each write fails with EFBIG and answers with its own error instead. Each case
// runs in a child process that does what the program does at start, then sets the limit;
// the child answers through a pipe, since the limit would also cut an answer written to a
// file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "core/write_signals.h"
#include "pipeline/models/catalogue.h"
#include "pipeline/models/download.h"
#include "pipeline/models/install.h"
#include "pipeline/models/models_folder.h"
#include "pipeline/translate/meeting_file.h"
#include "pipeline/translate/translate_worker.h"
#include "pipeline/workers/channel.h"
#include "shell/settings_file.h"
#include "tests/pipeline/support/http_server.h"
#include "tests/pipeline/support/recording_sink.h"
#include "tests/pipeline/support/temp_dir.h"
#include "tests/pipeline/support/zip_fixture.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpServer;
using testing::RecordingSink;
using testing::TempDir;

// Friday 7 March 2025, 13:05:42 UTC.
const auto MEETING_START = std::chrono::system_clock::from_time_t(1741352742);

// Every entry below `root`: "folder", or "file:" and its bytes (only the size of a large
// one, which no case expects to find).
std::map<std::string, std::string> tree_of(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory())
      out[name] = "folder";
    else if (entry.file_size() > 1024)
      out[name] = "file of " + std::to_string(entry.file_size()) + " bytes";
    else
      out[name] = "file:" + testing::read_file(entry.path());
  }
  return out;
}

// How a child ended: "lived" after `body` returned, or what ended it.
struct ChildEnd {
  std::string ended;
  std::string said;  // what `body` returned
};

// Runs `body` in a child process that ignores the write signals as the program does at
// start. `body` sets the limit through its argument once it has prepared what must be
// written without one.
ChildEnd in_child(const std::function<std::string(const std::function<void(rlim_t)> &)> &body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {std::string("no pipe: ") + std::strerror(errno), ""};
  const pid_t pid = ::fork();
  if (pid < 0) return {std::string("no child: ") + std::strerror(errno), ""};
  if (pid == 0) {
    ::close(out[0]);
    ignore_write_signals();
    std::string said;
    try {
      said = body([](rlim_t bytes) {
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      });
    } catch (const std::exception &e) {
      said = std::string("threw: ") + e.what();
    }
    for (size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(out[1], said.data() + done, said.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  ChildEnd end;
  char buffer[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      end.ended = "did not answer within 60 s";
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.said.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!end.ended.empty()) return end;
  if (WIFSIGNALED(status))
    end.ended = std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0)
    end.ended = "exited with status " + std::to_string(WEXITSTATUS(status));
  else
    end.ended = "lived";
  return end;
}

// The error of the final "download" event of `id`, run on the calling thread.
std::string download_error(const std::string &id, const fs::path &models) {
  auto sink = std::make_shared<RecordingSink>();
  auto speech = make_channel<SpeechJob>();
  install_download(DownloadRequest{sink, id, std::make_shared<std::atomic<bool>>(false)},
                   InstallTargets{models, speech.first, nullptr, nullptr});
  const auto events = sink->payloads("download");
  if (events.empty()) return "no final event";
  const auto last = nlohmann::json::parse(events.back());
  return last["error"].is_string() ? last["error"].get<std::string>() : "no error";
}

std::string sha256_of(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::span(md, len));
}

class FileSizeLimit : public ::testing::Test {
 protected:
  // Serves `bytes` at /name and gives the asset that names them.
  Asset serve(const std::string &name, const std::string &bytes) {
    HttpReply reply;
    reply.body = bytes;
    server.route("/" + name, reply);
    return Asset{server.url("/" + name), bytes.size(), sha256_of(bytes)};
  }

  HttpServer server;
};

TEST_F(FileSizeLimit, EveryWritePastTheLimitAnswersWithItsErrorAndTheProgramLives) {
  const std::string old_settings = settings_text({false, DictationMode::translated});
  const std::string new_settings = settings_text({true, DictationMode::spoken});

  std::tm local{};
  const std::time_t start_time = std::chrono::system_clock::to_time_t(MEETING_START);
  ::localtime_r(&start_time, &local);
  const std::string header = meeting_header(local, std::string("de"), "de");
  const std::string entry = meeting_entry(1.0f, "Guten Morgen", std::nullopt);
  const std::string meeting = "Brenvik Translator/" + meeting_file_stem(local) + ".md";

  // A model of 200 kB, and two packs each of whose archives is small enough to download
  // but unpacks to a 1 MiB model file.
  Catalogue catalogue = *parse_catalogue(builtin_catalogue_text());
  catalogue.brenvik = serve("brenvik.qelt", std::string(200000, 'b'));
  for (auto &pack : catalogue.packs) {
    const std::string folder = pack.from + "_" + pack.to;
    pack.asset =
        serve(folder + ".zip",
              testing::make_zip(
                  {testing::zip_folder(folder + "/"), testing::zip_folder(folder + "/model/"),
                   testing::zip_file(folder + "/model/model.bin", std::string(1 << 20, 'm'))}));
  }

  using Limit = std::function<void(rlim_t)>;
  struct Case {
    const char *write;
    std::function<void(const fs::path &)> before;  // in the test, without a limit
    std::function<std::string(const fs::path &, const Limit &)> body;  // in the child
    std::string error;
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"settings save, no file before, limit 0",
       nullptr,
       [&](const fs::path &dir, const Limit &limit) {
         limit(0);
         auto saved = write_settings(dir / "settings.json", {true, DictationMode::spoken});
         return saved ? "saved" : saved.error().message;
       },
       "File too large (os error 27)",
       {}},
      {"settings save over a file, limit 8",
       [&](const fs::path &dir) { testing::write_file(dir / "settings.json", old_settings); },
       [&](const fs::path &dir, const Limit &limit) {
         limit(8);
         auto saved = write_settings(dir / "settings.json", {true, DictationMode::spoken});
         return saved ? "saved" : saved.error().message;
       },
       "File too large (os error 27)",
       {{"settings.json", "file:" + old_settings}}},
      {"meeting entry, limit 10 bytes past the header",
       nullptr,
       [&](const fs::path &dir, const Limit &limit) -> std::string {
         auto created = create_meeting_file(dir / "Brenvik Translator", MEETING_START,
                                            std::string("de"), "de");
         if (!created) return "not created: " + created.error().chain();
         auto jobs = start_translate_worker(dir / "no packs");
         if (!jobs) return "no worker";
         auto sink = std::make_shared<RecordingSink>();
         limit(header.size() + 10);
         queue_meeting_segment(sink, *jobs, "Guten Morgen", "de", "de", 1.0f, *created);
         if (!sink->wait_for("error")) return "no error event";
         return nlohmann::json::parse(sink->payloads("error").front()).get<std::string>();
       },
       "Couldn't save the meeting transcript: File too large",
       {{"Brenvik Translator", "folder"}, {meeting, "file:" + header + entry.substr(0, 10)}}},
      {"download of the Brenvik model, limit 100000",
       nullptr,
       [&](const fs::path &dir, const Limit &limit) {
         use_catalogue(catalogue);
         limit(100000);
         return download_error("brenvik", dir / "models");
       },
       "File too large",
       {{"models", "folder"}}},
      {"unpack of a pack, limit 200000",
       nullptr,
       [&](const fs::path &dir, const Limit &limit) {
         use_catalogue(catalogue);
         limit(200000);
         return download_error("es", dir / "models");
       },
       "could not unpack the en\u2192es pack: File too large",
       {{"models", "folder"}, {"models/packs", "folder"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.write);
    TempDir dir;
    if (c.before) c.before(dir.path());
    const ChildEnd end = in_child([&](const Limit &limit) { return c.body(dir.path(), limit); });
    EXPECT_EQ(end.ended, "lived");
    EXPECT_EQ(end.said, c.error);
    EXPECT_EQ(tree_of(dir.path()), c.left);
    RecordProperty(c.write, end.ended + ": " + end.said);
  }
}

}  // namespace
}  // namespace brenvik
