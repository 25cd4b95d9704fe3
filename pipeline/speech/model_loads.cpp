#include "pipeline/speech/model_loads.h"

#include <sys/stat.h>

namespace brenvik {

namespace {

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool ModelFileStamp::operator==(const ModelFileStamp &other) const {
  return size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

std::optional<ModelFileStamp> model_file_stamp(const std::filesystem::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ModelFileStamp{static_cast<uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

bool ModelLoads::queue_if_new(const AppHandle &app, const SpeechJobs &speech_jobs,
                              const std::filesystem::path &model_path) {
  std::lock_guard lock(mutex_);
  auto now = model_file_stamp(model_path);
  if (!now || now == queued_) return false;
  queued_ = now;
  queue_model_load(app, speech_jobs, model_path);
  return true;
}

}  // namespace brenvik
