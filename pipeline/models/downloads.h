// The running download requests: one cancel flag per request id ("brenvik" or a
// language code), shared between the command layer and the request's download thread.
//
// The flag is a plain atomic: nothing else is published through it. A flag is never
// cleared; a new request for the same id gets a fresh one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brenvik {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class DownloadRegistry {
 public:
  // Registers `id` with a fresh flag and returns it; empty when `id` is already running.
  CancelFlag insert(const std::string &id);
  // Removes `id` if it still holds `flag` (the download thread removes only its own entry).
  void remove(const std::string &id, const CancelFlag &flag);
  // The running ids, sorted.
  std::vector<std::string> ids() const;
  bool contains(const std::string &id) const;
  // Sets the flag of `id`; false when no such request runs.
  bool cancel(const std::string &id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancelFlag> flags_;
};

}  // namespace brenvik
