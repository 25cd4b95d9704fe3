#include "pipeline/models/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/json_text.h"

namespace brenvik {

namespace {

constexpr size_t CHUNK_SIZE = 65536;
constexpr long MAX_REDIRECTS = 10;
constexpr auto PROGRESS_SPACING = std::chrono::milliseconds(150);
constexpr auto CANCEL_GRACE = std::chrono::seconds(1);

std::atomic<int64_t> stall_limit_ms{60'000};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Why the transfer was stopped from one of our callbacks.
enum class Stop { none, cancelled, http_status, local_error, stalled };

struct Transfer {
  CURL *curl = nullptr;
  const std::filesystem::path *destination = nullptr;
  const DownloadProgress *progress = nullptr;
  const CancelFlag *cancel = nullptr;
  EVP_MD_CTX *digest = nullptr;
  int fd = -1;
  uint64_t received = 0;
  Stop stop = Stop::none;
  Error local_error;
  std::string status_line;  // the last "HTTP/..." line seen
  curl_off_t last_count = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  std::chrono::milliseconds stall_limit{0};
  std::optional<std::chrono::steady_clock::time_point> cancel_seen;

  bool cancelled() const { return *cancel && (*cancel)->load(); }
};

long response_code(CURL *curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_error_status(long code) { return code >= 400 && code <= 599; }

std::string status_description(const Transfer &t, long code) {
  std::string line = t.status_line;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  auto space = line.find(' ');
  std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  if (rest.empty() || !rest.starts_with(std::to_string(code))) rest = std::to_string(code);
  return "HTTP status " + to_valid_utf8(rest);
}

Result<void> open_destination(Transfer &t) {
  int fd = ::open(t.destination->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_message(errno));
  t.fd = fd;
  return {};
}

Result<void> write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_message(errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t.status_line.assign(line);
  return n;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  size_t n = size * count;
  if (t.fd < 0) {
    if (is_error_status(response_code(t.curl))) {
      t.stop = Stop::http_status;
      return 0;
    }
    if (auto opened = open_destination(t); !opened) {
      t.stop = Stop::local_error;
      t.local_error = opened.error();
      return 0;
    }
  }
  if (t.cancelled()) {
    t.stop = Stop::cancelled;
    return 0;
  }
  if (auto written = write_all(t.fd, data, n); !written) {
    t.stop = Stop::local_error;
    t.local_error = written.error();
    return 0;
  }
  EVP_DigestUpdate(t.digest, data, n);
  t.received += n;
  if (*t.progress) (*t.progress)(t.received);
  return n;
}

// Polled by the transfer while it waits, so a cancel or a dead peer ends even a read
// that receives nothing.
int on_progress(void *user, curl_off_t, curl_off_t now_count, curl_off_t, curl_off_t) {
  auto &t = *static_cast<Transfer *>(user);
  auto now = std::chrono::steady_clock::now();
  if (t.cancelled()) {
    // A request already on its way is answered first and ends before its first chunk;
    // one that can't even get out ends shortly after the cancel.
    long sent = 0;
    curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &sent);
    if (!t.cancel_seen) t.cancel_seen = now;
    if (sent > 0 || now - *t.cancel_seen >= CANCEL_GRACE) {
      t.stop = Stop::cancelled;
      return 1;
    }
  }
  if (now_count != t.last_count) {
    t.last_count = now_count;
    t.last_change = now;
  } else if (now - t.last_change >= t.stall_limit) {
    t.stop = Stop::stalled;
    return 1;
  }
  return 0;
}

std::string stall_description(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return "no data arrived for " + std::to_string(ms / 1000) + " s";
  return "no data arrived for " + std::to_string(ms) + " ms";
}

Result<void> run_transfer(Transfer &t, const Asset &asset) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(Error("download failed: " + asset.url, {"could not start the HTTP client"}));
  t.curl = curl.get();
  char errors[CURL_ERROR_SIZE] = {0};
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, asset.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(CHUNK_SIZE));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  t.stall_limit = download_stall_limit();
  t.last_change = std::chrono::steady_clock::now();
  CURLcode res = curl_easy_perform(c);
  long code = response_code(c);
  const std::string failed = "download failed: " + asset.url;
  // A body has begun once the final answer's head is in: our file is open, or the
  // answer is a success whose body broke before its first byte.
  bool body_begun = t.fd >= 0 || (code >= 200 && code <= 299);

  if (res == CURLE_OK) {
    if (is_error_status(code)) return fail(Error(failed, {status_description(t, code)}));
    if (t.fd < 0) {  // an empty body never reaches the write callback
      if (auto opened = open_destination(t); !opened) return fail(opened.error());
    }
    return {};
  }
  switch (t.stop) {
    case Stop::cancelled:
      return fail("cancelled");
    case Stop::http_status:
      return fail(Error(failed, {status_description(t, code)}));
    case Stop::local_error:
      return fail(t.local_error);
    case Stop::stalled:
      if (body_begun)
        return fail(Error("the connection dropped", {stall_description(t.stall_limit)}));
      return fail(Error(failed, {stall_description(t.stall_limit)}));
    case Stop::none:
      break;
  }
  std::string description = errors[0] ? std::string(errors) : curl_easy_strerror(res);
  while (!description.empty() && description.back() == '\n') description.pop_back();
  description = to_valid_utf8(description);
  if (is_error_status(code)) return fail(Error(failed, {status_description(t, code)}));
  if (body_begun) return fail(Error("the connection dropped", {description}));
  return fail(Error(failed, {description}));
}

}  // namespace

std::string download_event_json(const DownloadEvent &e) {
  return "{\"id\":" + json_string(e.id) + ",\"done\":" + std::to_string(e.done) +
         ",\"total\":" + std::to_string(e.total) + ",\"finished\":" + json_bool(e.finished) +
         ",\"error\":" + json_optional_string(e.error) + "}";
}

void emit_download(const AppHandle &app, const DownloadEvent &event) {
  if (app) app->emit("download", download_event_json(event));
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

Result<void> free_space_verdict(uint64_t free, uint64_t need) {
  if (free > need) return {};
  return fail("not enough disk space: need " + std::to_string(need >> 20) + " MB, " +
              std::to_string(free >> 20) + " MB free");
}

Result<void> check_free_space(const std::filesystem::path &folder, uint64_t need) {
  const std::string &text = folder.native();
  if (text.find('\0') != std::string::npos) return {};
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) return {};
  uint64_t free = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_frsize),
                             static_cast<uint64_t>(info.f_bavail), &free))
    free = UINT64_MAX;
  return free_space_verdict(free, need);
}

std::chrono::milliseconds download_stall_limit() {
  return std::chrono::milliseconds(stall_limit_ms.load());
}

void set_download_stall_limit(std::chrono::milliseconds limit) {
  stall_limit_ms.store(limit.count());
}

std::string system_message(int code) { return std::system_category().message(code); }

Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(system_message(errno));
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path &folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_message(errno));
  auto synced = sync_fd(fd);
  ::close(fd);
  return synced;
}

Result<void> download_file(const Asset &asset, const std::filesystem::path &destination,
                           const DownloadProgress &progress, const CancelFlag &cancel) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("could not start the SHA-256 digest");
  Transfer t;
  t.destination = &destination;
  t.progress = &progress;
  t.cancel = &cancel;
  t.digest = digest.get();

  auto result = run_transfer(t, asset);
  if (result) result = sync_fd(t.fd);
  if (result) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(t.digest, md, &len);
    if (hex_lower(std::span(md, len)) != asset.sha256)
      result = fail("the download is corrupt (checksum mismatch); please retry");
  }
  if (t.fd >= 0 && ::close(t.fd) != 0 && result) result = fail(system_message(errno));
  if (!result) ::unlink(destination.c_str());
  return result;
}

ProgressState::ProgressState(AppHandle app_, std::string id_, uint64_t total_,
                             std::function<Clock::time_point()> clock)
    : app(std::move(app_)), id(std::move(id_)), total(total_) {
  if (clock) now = std::move(clock);
  last = now();
}

void throttle_download_progress(ProgressState &state, uint64_t done, uint64_t total) {
  auto now = state.now();
  if (state.last > now || now - state.last < PROGRESS_SPACING) return;
  state.last = state.now();
  emit_download(state.app, DownloadEvent{state.id, done, total, false, std::nullopt});
}

void report_brenvik_progress(ProgressState &state, uint64_t bytes) {
  throttle_download_progress(state, bytes, catalogue().brenvik.size);
}

void report_whisper_progress(ProgressState &state, uint64_t bytes) {
  throttle_download_progress(state, bytes, state.total);
}

void report_pack_progress(ProgressState &state, uint64_t bytes) {
  uint64_t done = 0;
  if (__builtin_add_overflow(state.finished, bytes, &done)) done = UINT64_MAX;
  throttle_download_progress(state, done, state.total);
}

}  // namespace brenvik
