/*
 * Decides whether a model file needs a load queued, by comparing its current stamp with that of
 * the last load queued. Both public methods go through queue, which under one mutex checks the
 * stamp, records it and sends the job. The job reports back through a shared note, which a later
 * status request reads.
 */
#include "pipeline/speech/model_loads.h"

#include <sys/stat.h>

namespace brenvik {

namespace {

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool ModelFileStamp::operator==(const ModelFileStamp &other) const {
  return device == other.device && inode == other.inode && regular == other.regular &&
         size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

std::optional<ModelFileStamp> model_file_stamp(const std::filesystem::path &path) {
  struct stat st {};
  // stat fails on a dangling link, so lstat then stamps the link itself; nothing is returned when
  // both fail.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ModelFileStamp{st.st_dev,           st.st_ino,
                        S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size),
                        st.st_mtim,          st.st_ctim};
}

bool changed_lately(const ModelFileStamp &stamp) {
  if (!stamp.regular) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and still adds up: from 8.9 s to 10.1 s is 2 s - 0.8 s =
  // 1.2 s, which counts as lately.
  const auto age = std::chrono::seconds(now.tv_sec - stamp.changed.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - stamp.changed.tv_nsec);
  return age < MODEL_SETTLE_TIME && age > -MODEL_SETTLE_TIME;
}

bool ModelLoads::queue_if_new(const AppHandle &app, const SpeechJobs &speech_jobs,
                              const std::filesystem::path &model_path) {
  return queue(app, speech_jobs, model_path, false);
}

bool ModelLoads::queue_placed_copy(const AppHandle &app, const SpeechJobs &speech_jobs,
                                   const std::filesystem::path &model_path) {
  return queue(app, speech_jobs, model_path, true);
}

bool ModelLoads::queue(const AppHandle &app, const SpeechJobs &speech_jobs,
                       const std::filesystem::path &model_path, bool placed) {
  // Held from the check to the send, so two callers cannot both queue the same copy.
  std::lock_guard lock(mutex_);
  auto now = model_file_stamp(model_path);
  if (!now) return false;
  const bool lately = changed_lately(*now);
  if (placed) {
    if (lately && queued_unsettled_) return false;
    // A copy with an unchanged stamp gets past this only if it was unsettled when queued, or its
    // load kept it as open for writing long enough ago.
    if (now == queued_ && !queued_unsettled_ && !kept_open_and_left_alone()) return false;
  } else if (now == queued_) {
    return false;
  }
  queued_ = now;
  queued_unsettled_ = lately;
  // Each load gets its own note, so an earlier job still waiting cannot mark this one as kept
  // open.
  note_ = std::make_shared<ModelLoadNote>();
  queue_model_load(app, speech_jobs, model_path, note_);
  return true;
}

bool ModelLoads::kept_open_and_left_alone() const {
  const auto kept = note_ ? note_->kept_open_at() : std::nullopt;
  // False while there is no note, or while its load has not reported the file as kept open.
  return kept && std::chrono::steady_clock::now() - *kept >= MODEL_SETTLE_TIME;
}

}  // namespace brenvik
