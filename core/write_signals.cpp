/*
 * Ignores the write-failure signals in this process and prepares spawn attributes that restore
 * their default actions in a child; both sides read one list, so they cannot drift apart.
 */
#include "core/write_signals.h"

namespace brenvik {

namespace {

constexpr int WRITE_SIGNALS[] = {SIGPIPE, SIGXFSZ};

}  // namespace

void ignore_write_signals() {
  for (int signal : WRITE_SIGNALS) ::signal(signal, SIG_IGN);
}

ChildSignalDefaults::ChildSignalDefaults() {
  posix_spawnattr_init(&attr_);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : WRITE_SIGNALS) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
}

ChildSignalDefaults::~ChildSignalDefaults() { posix_spawnattr_destroy(&attr_); }

}  // namespace brenvik
