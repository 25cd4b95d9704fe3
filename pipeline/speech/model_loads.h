// Which copy of the Brenvik model file has had its load queued on the speech worker, and
// whether a copy is still being written.
//
// A copy is known by its file (device and inode), its size and its modification and
// change times: putting a file in place (a download's rename, a copy by hand, a fresh
// `chmod`) changes its change time, so a new copy is always new, and a copy already tried
// is never tried again. That lets the status check load a model placed by hand while the
// program runs, and report a damaged or unreadable one once rather than at every status
// request.
//
// A copy by hand may still be growing when the page asks for the status. A regular file
// whose change time is younger than MODEL_SETTLE_TIME counts as being written: the load
// keeps it even when it does not load, and the status check tries such a copy once, then
// waits until it has settled before trying it again. Every load ends with
// "status-changed", which makes the page ask again, so without that wait a growing file
// would be loaded over and over until its copy ends.
//
// A copy through one descriptor may pause for longer than that. The load does not remove
// a copy that a process still holds open for writing, and tells so in its note: the
// status check tries that copy once more when MODEL_SETTLE_TIME has passed since, as it
// may have been closed unfinished meanwhile, which changes none of its times.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/events.h"
#include "pipeline/speech/speech_worker.h"

namespace brenvik {

inline constexpr std::chrono::seconds MODEL_SETTLE_TIME{2};

struct ModelFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;
  uint64_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const ModelFileStamp &other) const;
};

// The stamp of the file at `path` (following a link; the link itself when it dangles), or
// nothing when there is no entry.
std::optional<ModelFileStamp> model_file_stamp(const std::filesystem::path &path);

// A regular file whose change time lies less than MODEL_SETTLE_TIME from now (either way:
// a clock set back leaves no file unsettled for longer).
bool changed_lately(const ModelFileStamp &stamp);

class ModelLoads {
 public:
  // Set-up and an install: queues the load only when the file is there and no load of it
  // as it is now has been queued yet; true when it queued one.
  bool queue_if_new(const AppHandle &app, const SpeechJobs &speech_jobs,
                    const std::filesystem::path &model_path);

  // A status request: as `queue_if_new`, except that once a copy being written has been
  // tried, nothing is queued while the file still changes, and the copy tried then is
  // tried once more when it has settled (its load may have kept it unloaded), as is a
  // copy whose load kept it as open for writing.
  bool queue_placed_copy(const AppHandle &app, const SpeechJobs &speech_jobs,
                         const std::filesystem::path &model_path);

 private:
  bool queue(const AppHandle &app, const SpeechJobs &speech_jobs,
             const std::filesystem::path &model_path, bool placed);
  // The load of `queued_` kept it as open for writing, MODEL_SETTLE_TIME ago or longer.
  bool kept_open_and_left_alone() const;

  std::mutex mutex_;
  std::optional<ModelFileStamp> queued_;
  bool queued_unsettled_ = false;  // `queued_` was being written when its load was queued
  std::shared_ptr<ModelLoadNote> note_;  // what the load of `queued_` tells
};

}  // namespace brenvik
