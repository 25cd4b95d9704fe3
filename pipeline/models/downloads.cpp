/*
 * Keeps the cancel flags of running requests under one mutex, while each download polls its own
 * shared flag without that lock.
 */
#include "pipeline/models/downloads.h"

namespace brenvik {

CancelFlag DownloadRegistry::insert(const std::string &id) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = flags_.try_emplace(id, nullptr);
  if (!inserted) return nullptr;
  it->second = std::make_shared<std::atomic<bool>>(false);
  return it->second;
}

void DownloadRegistry::remove(const std::string &id, const CancelFlag &flag) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(id);
  // If a newer request now holds this id, its flag differs and its entry stays.
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

std::vector<std::string> DownloadRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(flags_.size());
  for (const auto &[id, flag] : flags_) out.push_back(id);
  return out;
}

bool DownloadRegistry::contains(const std::string &id) const {
  std::lock_guard lock(mutex_);
  return flags_.contains(id);
}

bool DownloadRegistry::cancel(const std::string &id) {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  // The entry remains, so insert refuses this id until the download thread calls remove.
  it->second->store(true);
  return true;
}

}  // namespace brenvik
