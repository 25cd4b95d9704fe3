// Which copy of the Brenvik model file has had its load queued on the speech worker.
//
// A copy is known by its size and its modification and change times: putting a file in
// place (a download's rename, a copy by hand, a fresh `chmod`) changes its change time,
// so a new copy is always new, and a copy already tried is never tried again. That lets
// the status check load a model placed by hand while the program runs, and report a
// damaged or unreadable one once rather than at every status request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/events.h"
#include "pipeline/speech/speech_worker.h"

namespace brenvik {

struct ModelFileStamp {
  uint64_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const ModelFileStamp &other) const;
};

// The stamp of the file at `path` (following a link; the link itself when it dangles), or
// nothing when there is no entry.
std::optional<ModelFileStamp> model_file_stamp(const std::filesystem::path &path);

class ModelLoads {
 public:
  // Queues the load only when the file is there and no load of it as it is now has been
  // queued yet; true when it queued one.
  bool queue_if_new(const AppHandle &app, const SpeechJobs &speech_jobs,
                    const std::filesystem::path &model_path);

 private:
  std::mutex mutex_;
  std::optional<ModelFileStamp> queued_;
};

}  // namespace brenvik
