// A disk that stalls, for a meeting's audio copy: it takes none of the copy's writes
// until it is let go (as a network home or a failing USB disk that stops answering), then
// each as the real one does, with `pace` of its own first (a disk that is slow to catch
// up). Its writes go to the real file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/regular_file.h"
#include "pipeline/session/meeting_audio.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik::testing {

struct StalledDisk {
  std::chrono::milliseconds pace{0};
  std::shared_ptr<Flag> let_go = std::make_shared<Flag>();
  std::shared_ptr<std::atomic<int>> waiting = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> written = std::make_shared<std::atomic<int>>(0);

  // Let go at the end, so that no thread of a test that failed early waits for ever.
  ~StalledDisk() { let_go->set(); }

  MeetingAudioWrite write() const {
    return [let_go = let_go, waiting = waiting, written = written, pace = pace](
               int fd, std::span<const unsigned char> bytes, uint64_t offset) {
      ++*waiting;
      let_go->wait();
      --*waiting;
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
      const int err = write_all_at(fd, bytes.data(), bytes.size(), offset);
      ++*written;
      return err;
    };
  }
};

}  // namespace brenvik::testing
