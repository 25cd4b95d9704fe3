// Carrying out one download request: the Brenvik speech model (id "brenvik") or
// everything a language still lacks (id = its code): its Whisper model, then each
// missing pack, unpacked through a temporary folder so a pack folder only ever exists
// complete. Every request ends with one final "download" event (done 0, total 0).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/events.h"
#include "pipeline/models/downloads.h"
#include "pipeline/speech/model_loads.h"
#include "pipeline/speech/speech_worker.h"

namespace brenvik {

// What a request moves into its download thread.
struct DownloadRequest {
  AppHandle app;
  std::string id;
  CancelFlag cancel;
};

// The parts of the application state a request reads.
struct InstallTargets {
  std::filesystem::path models_dir;
  SpeechJobs speech_jobs;
  // Sends the translation worker's pack-cache reset job (`queue_pack_cache_reset` on the
  // application's translation job sender). A callable, because the translation worker's
  // state is complete only inside the translation library.
  std::function<void()> reset_pack_cache;
  std::shared_ptr<DownloadRegistry> downloads;
  // Where the install records the load of the model it put in place.
  std::shared_ptr<ModelLoads> model_loads = std::make_shared<ModelLoads>();
};

// The body of a download thread: runs the request to its end, removes its id from
// `downloads` and emits the final event.
void install_download(DownloadRequest request, const InstallTargets &targets);

// Runs `install_download` on a new "download" thread; when no thread can start, the
// request ends at once with its final event. The command returns without waiting.
void start_download_thread(DownloadRequest request, InstallTargets targets);

// Unpacks the pack archive `archive` into `pack_folder` through a temporary folder
// beside it; the archive is removed whatever happens.
Result<void> unpack_pack(const std::filesystem::path &archive,
                         const std::filesystem::path &pack_folder);

// Extracts a ZIP archive into the existing folder `into`. Only folders and regular files
// are accepted, each inside `into`; permission bits beyond 0777 are dropped.
Result<void> extract_zip(const std::filesystem::path &archive, const std::filesystem::path &into);

// Removes unpack folders that a process no longer running left in `packs`.
void remove_stale_unpack_folders(const std::filesystem::path &packs);

}  // namespace brenvik
