// Fetching one catalogue file: streamed into a temporary file, SHA-256 computed while it
// is written, accepted only when the digest equals the catalogue's. Progress goes out as
// "download" events, at most one per 150 ms per request.
//
// A read that waits for the network ends when the user cancels (the flag is polled by
// the transfer itself, not only between chunks) or when no byte has arrived for the stall
// limit, so a dead connection can never hold a request forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/models/catalogue.h"
#include "pipeline/models/downloads.h"

namespace brenvik {

// The payload of "download".
struct DownloadEvent {
  std::string id;
  uint64_t done = 0;
  uint64_t total = 0;
  bool finished = false;
  std::optional<std::string> error;
};

std::string download_event_json(const DownloadEvent &event);

// Sends "download" to every window; delivery failures are the sink's to ignore.
void emit_download(const AppHandle &app, const DownloadEvent &event);

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const unsigned char> bytes);

// Passes when the volume holding `folder` has more than `need` bytes free for an
// unprivileged user, or when its statistics can't be read; otherwise
// "not enough disk space: need {} MB, {} MB free".
Result<void> check_free_space(const std::filesystem::path &folder, uint64_t need);
// The verdict alone, for a known amount of free space.
Result<void> free_space_verdict(uint64_t free, uint64_t need);

// Called with the bytes of the current file received so far.
using DownloadProgress = std::function<void(uint64_t)>;

// How long a transfer may go without receiving a byte before it is given up.
std::chrono::milliseconds download_stall_limit();
void set_download_stall_limit(std::chrono::milliseconds limit);

// Downloads `asset` to `destination` (truncating a file left there). On success the
// verified file is there; on failure nothing is.
Result<void> download_file(const Asset &asset, const std::filesystem::path &destination,
                           const DownloadProgress &progress, const CancelFlag &cancel);

// Progress of one request, shared by all its files.
struct ProgressState {
  using Clock = std::chrono::steady_clock;
  AppHandle app;
  std::string id;
  uint64_t finished = 0;  // catalogue sizes of the files done earlier in the request
  uint64_t total = 0;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Clock::time_point last;  // the last progress event, or the start of the request

  ProgressState(AppHandle app_, std::string id_, uint64_t total_ = 0,
                std::function<Clock::time_point()> clock = nullptr);
};

// Emits a progress event unless one went out less than 150 ms ago.
void throttle_download_progress(ProgressState &state, uint64_t done, uint64_t total);

// The byte count of the current file as (done, total) of the request.
void report_brenvik_progress(ProgressState &state, uint64_t bytes);
void report_whisper_progress(ProgressState &state, uint64_t bytes);
void report_pack_progress(ProgressState &state, uint64_t bytes);

// Synchronises an open file to permanent storage, retrying when interrupted.
Result<void> sync_fd(int fd);

// A failure of the HTTP client (`code`, a libcurl result) in plain words, for the cause
// of "download failed: {}": `os_error` is the system's error number behind a failed
// connection (0 when none), `host` the server the client tried to reach.
std::string client_failure_text(int code, int os_error, std::string_view host);

// The message of the system error `code`.
std::string system_message(int code);

}  // namespace brenvik
