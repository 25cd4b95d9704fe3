#include "core/write_signals.h"

namespace brenvik {

namespace {

constexpr int WRITE_SIGNALS[] = {SIGPIPE, SIGXFSZ};

}  // namespace

void ignore_write_signals() {
  for (int signal : WRITE_SIGNALS) ::signal(signal, SIG_IGN);
}

void default_write_signals(posix_spawnattr_t &attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : WRITE_SIGNALS) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

}  // namespace brenvik
