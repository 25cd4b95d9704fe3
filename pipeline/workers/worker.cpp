/*
 * Holds the worker code that needs no template: the fault message, and a detached start in which
 * the new thread names itself before running its body.
 */
#include "pipeline/workers/worker.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>

namespace brenvik {

void report_job_fault() noexcept {
  static const char line[] = "worker job panicked; continuing\n";
  // One write, so the line stays whole when other threads write too.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line, sizeof line - 1);
}

void name_this_thread(const std::string &name) noexcept {
  // Linux refuses a name longer than 15 bytes outright, so it is cut first.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool spawn_named_thread(std::string name, std::move_only_function<void()> body) {
  try {
    std::thread t([name = std::move(name), body = std::move(body)]() mutable {
      name_this_thread(name);
      body();
    });
    t.detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

}  // namespace brenvik
