/*
 * Fetches one asset over HTTP or HTTPS into a local file and accepts it only when its SHA-256
 * digest matches. download_file owns the sequence: run_transfer drives libcurl, whose callbacks
 * share one Transfer record, then the file is synchronised, checked, closed and, after a failure,
 * unlinked. A callback that ends the transfer first records its reason there, since libcurl itself
 * reports just a generic abort, and run_transfer turns that reason or the libcurl result into an
 * error text. Progress passes through a throttle whose clock state belongs to the request.
 */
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
#include "core/regular_file.h"

namespace brenvik {

namespace {

constexpr size_t CHUNK_SIZE = 65536;
constexpr long MAX_REDIRECTS = 10;
constexpr auto PROGRESS_SPACING = std::chrono::milliseconds(150);
constexpr auto CANCEL_GRACE = std::chrono::seconds(1);

// Atomic because it may be set while a download thread reads it. run_transfer copies it once at
// the start, so a change affects later transfers only.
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

// State of one transfer, handed to the callbacks as their user pointer. The pointers are borrowed
// and must stay valid until curl_easy_perform returns. fd stays -1 until the destination is open,
// and download_file closes it.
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

// The standard phrase of a status, for answers that carry none (every HTTP/2 answer).
std::string_view usual_reason(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Uses the text after the first space of the status line: "HTTP/1.1 404 Not Found" gives "HTTP
// status 404 Not Found". "HTTP/2 404" has no phrase, so usual_reason supplies it; a code not
// listed there, such as 418, stays a bare number.
std::string status_description(const Transfer &t, long code) {
  std::string line = t.status_line;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  auto space = line.find(' ');
  std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
  const std::string number = std::to_string(code);
  // The line and the code reach us separately, so when the line is missing or its number
  // disagrees, the code wins.
  if (rest.empty() || !rest.starts_with(number)) rest = number;
  if (const auto reason = usual_reason(code); rest == number && !reason.empty())
    rest += " " + std::string(reason);
  return "HTTP status " + to_valid_utf8(rest);
}

// The server's name in the address the transfer reached last (after redirects).
// A part of the address the transfer was at last (after its redirects), or "".
std::string effective_url_part(CURL *curl, const std::string &fallback_url, CURLUPart which) {
  const char *effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string text;
  if (CURLU *u = curl_url()) {
    char *part = nullptr;
    if (curl_url_set(u, CURLUPART_URL, effective ? effective : fallback_url.c_str(), 0) ==
            CURLUE_OK &&
        curl_url_get(u, which, &part, 0) == CURLUE_OK && part)
      text = part;
    curl_free(part);
    curl_url_cleanup(u);
  }
  return text;
}

std::string host_of(CURL *curl, const std::string &fallback_url) {
  const std::string host = effective_url_part(curl, fallback_url, CURLUPART_HOST);
  return host.empty() ? std::string("the server") : to_valid_utf8(host);
}

// A FIFO left at the destination would hold the download worker in open for good.
Result<void> open_destination(Transfer &t) {
  auto fd = create_regular_file(*t.destination);
  if (!fd) {
    if (fd.error().fault == FileFault::system) return fail(system_message(fd.error().error_number));
    return fail(fd.error().text() + ": " + t.destination->string());
  }
  t.fd = fd->release();
  return {};
}

// write may take only part of the buffer, so the rest is offered again: if 40000 of 65536 bytes
// are taken, the next round writes 25536 from the advanced pointer. An interrupted write is simply
// repeated.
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

// Each answer in a redirect chain brings its own status line, so the assignment leaves the last
// one for status_description. The bytes are not null-terminated, hence the explicit length, and
// returning anything but n would make libcurl abort.
size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) t.status_line.assign(line);
  return n;
}

// The destination is opened at the first body chunk, after the status check, so an error page is
// never written to it. Returning 0 for a non-empty chunk makes libcurl fail the transfer, and stop
// tells run_transfer why.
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
    // The grace period runs from the first poll that saw the cancel: with nothing sent and the
    // flag seen at 5.0 s, the transfer ends at the first poll from 6.0 s on. Once request bytes
    // have gone out, it ends at this poll.
    if (!t.cancel_seen) t.cancel_seen = now;
    if (sent > 0 || now - *t.cancel_seen >= CANCEL_GRACE) {
      t.stop = Stop::cancelled;
      return 1;
    }
  }
  // last_count starts at -1, so the first poll counts as a change and restarts the clock. Polls
  // also run while connecting, so a server that never answers meets the same limit.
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

// Blocks in curl_easy_perform, with the callbacks running inside that call. A failure is judged by
// the reason a callback left, then by HTTP status, then by libcurl's result, from the most to the
// least specific.
Result<void> run_transfer(Transfer &t, const Asset &asset) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(Error("download failed: " + asset.url, {"could not start the HTTP client"}));
  t.curl = curl.get();
  CURL *c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, asset.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Without this libcurl may use signals for timeouts, which act on the whole process and don't
  // suit transfers on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Total time is unlimited, since a large file on a slow line may take hours; on_progress ends a
  // transfer that stops moving.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(CHUNK_SIZE));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress callback only when NOPROGRESS is off; otherwise nothing would poll
  // for a cancel or a stall during a wait.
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
    // libcurl treats a 404 as a completed transfer by default, and one with an empty body never
    // reached on_body, so the status is checked here too.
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
  // No callback stopped the transfer, yet an error answer can break off after its head; its status
  // tells the user more than the broken connection.
  if (is_error_status(code)) return fail(Error(failed, {status_description(t, code)}));
  long os_error = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error);
  // libcurl has one code for an address it will not fetch and for an answer without a
  // status line (taken for HTTP/0.9, which it refuses): at an http or https address the
  // server's answer was at fault.
  if (res == CURLE_UNSUPPORTED_PROTOCOL) {
    const std::string scheme = effective_url_part(c, asset.url, CURLUPART_SCHEME);
    if (scheme == "http" || scheme == "https") res = CURLE_WEIRD_SERVER_REPLY;
  }
  std::string description =
      client_failure_text(res, static_cast<int>(os_error), host_of(c, asset.url));
  if (body_begun) return fail(Error("the connection dropped", {description}));
  return fail(Error(failed, {description}));
}

}  // namespace

// Turns a libcurl result into a sentence, consulting os_error where the result alone is too vague:
// a failed connection with ECONNREFUSED names a refusal, while ENETUNREACH is worded as being
// offline.
std::string client_failure_text(int code, int os_error, std::string_view host_view) {
  const std::string host(host_view);
  const std::string offline = "couldn't reach " + host + ": the computer seems to be offline";
  const std::string late = "couldn't reach " + host + ": it did not answer in time";
  const std::string insecure = "couldn't set up a secure connection with " + host;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return offline;
    case CURLE_COULDNT_CONNECT:
      switch (os_error) {
        case ECONNREFUSED:
          return "couldn't connect to " + host + ": the server refused the connection";
        case ETIMEDOUT:
          return late;
        case 0:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH:
          return offline;
        default:
          return "couldn't connect to " + host + ": " + system_message(os_error);
      }
    case CURLE_OPERATION_TIMEDOUT:
      return late;
    case CURLE_PEER_FAILED_VERIFICATION:
      return insecure +
             ": its certificate could not be verified (the computer's date may be wrong, or "
             "something on the network stands between this computer and the server)";
    case CURLE_SSL_CACERT_BADFILE:
      return insecure + ": the system's trusted certificates could not be read";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return insecure;
    case CURLE_TOO_MANY_REDIRECTS:
      return "the server redirected the download too many times (more than " +
             std::to_string(MAX_REDIRECTS) + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address is not an http or https address";
    case CURLE_URL_MALFORMAT:
      return "the address is not a valid web address";
    case CURLE_GOT_NOTHING:
      return host + " closed the connection without answering";
    case CURLE_WEIRD_SERVER_REPLY:
      return host + " sent an answer that is not HTTP";
    case CURLE_PARTIAL_FILE:
      return host + " closed the connection before the end of the file";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (os_error != 0) return "the connection to " + host + " broke: " + system_message(os_error);
      return "the connection to " + host + " broke";
    default:
      return "the HTTP client failed: " +
             to_valid_utf8(curl_easy_strerror(static_cast<CURLcode>(code)));
  }
}

std::string download_event_json(const DownloadEvent &e) {
  return "{\"id\":" + json_string(e.id) + ",\"done\":" + std::to_string(e.done) +
         ",\"total\":" + std::to_string(e.total) + ",\"finished\":" + json_bool(e.finished) +
         ",\"error\":" + json_optional_string(e.error) + "}";
}

void emit_download(const AppHandle &app, const DownloadEvent &event) {
  if (app) app->emit("download", download_event_json(event));
}

// The high four bits come first, so 0xAF gives "af". download_file compares the result as plain
// text, so the catalogue's digests must be lower case as well.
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

// The comparison is strict, so exactly enough space is refused. Shifting by 20 divides by 1048576
// and rounds down: a need of 1572864 bytes is shown as 1 MB.
Result<void> free_space_verdict(uint64_t free, uint64_t need) {
  if (free > need) return {};
  return fail("not enough disk space: need " + std::to_string(need >> 20) + " MB, " +
              std::to_string(free >> 20) + " MB free");
}

Result<void> check_free_space(const std::filesystem::path &folder, uint64_t need) {
  const std::string &text = folder.native();
  // statvfs would stop at the null character and examine a different path, so the check passes
  // without asking.
  if (text.find('\0') != std::string::npos) return {};
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) return {};
  uint64_t free = 0;
  // Free space is a block size times a block count: 4096 times 262144 is 1073741824 bytes, or 1024
  // MB. A product beyond 64 bits is capped, as a wrapped one could look like a full disk.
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
  if (const int err = sync_file(fd); err != 0) return fail(system_message(err));
  return {};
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
  // The content is synchronised before the caller renames the file into place, so the final name
  // never refers to data still waiting to be written.
  if (result) result = sync_fd(t.fd);
  if (result) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(t.digest, md, &len);
    if (hex_lower(std::span(md, len)) != asset.sha256)
      result = fail("the download is corrupt (checksum mismatch); please retry");
  }
  // close runs whatever the result so far, but its own error counts only when nothing failed
  // earlier. errno is read before unlink can change it.
  if (t.fd >= 0 && ::close(t.fd) != 0 && result) result = fail(system_message(errno));
  // This also removes a file left at the destination by an earlier run, even when the transfer
  // failed before opening it.
  if (!result) ::unlink(destination.c_str());
  return result;
}

// A supplied clock is installed before the first reading, so last shares its time base. The first
// event can go out 150 ms after construction at the earliest.
ProgressState::ProgressState(AppHandle app_, std::string id_, uint64_t total_,
                             std::function<Clock::time_point()> clock)
    : app(std::move(app_)), id(std::move(id_)), total(total_) {
  if (clock) now = std::move(clock);
  last = now();
}

// Updates inside the spacing are dropped, not queued: with last at 1000 ms, a call at 1149 is
// silent and one at 1150 is sent. The final byte count may thus go unreported; finish_request
// announces the end with its own event.
void throttle_download_progress(ProgressState &state, uint64_t done, uint64_t total) {
  auto now = state.now();
  if (state.last > now || now - state.last < PROGRESS_SPACING) return;
  state.last = state.now();
  emit_download(state.app, DownloadEvent{state.id, done, total, false, std::nullopt});
}

void report_brenvik_progress(ProgressState &state, uint64_t bytes) {
  throttle_download_progress(state, bytes, catalogue().brenvik.size);
}

// install_language fetches the speech model before the packs, so state.finished is still 0 here
// and the byte count needs no offset.
void report_whisper_progress(ProgressState &state, uint64_t bytes) {
  throttle_download_progress(state, bytes, state.total);
}

void report_pack_progress(ProgressState &state, uint64_t bytes) {
  uint64_t done = 0;
  // Files already done are added in: with 500 bytes finished and 20 received, 520 is reported. An
  // overflowing sum is capped instead of wrapping.
  if (__builtin_add_overflow(state.finished, bytes, &done)) done = UINT64_MAX;
  throttle_download_progress(state, done, state.total);
}

}  // namespace brenvik
