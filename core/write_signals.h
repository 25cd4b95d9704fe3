// The signals whose default action ends a process over a write that failed: SIGPIPE (the
// reading end of a pipe went away) and SIGXFSZ (a write past the file-size limit that an
// administrator or a shell set). A desktop program must outlive both: with them ignored,
// each such write fails with EPIPE or EFBIG and its caller reports it as it reports a
// full disk.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace brenvik {

// Ignores both for the whole process. Start-up calls it before any thread starts.
void ignore_write_signals();

// Spawn attributes under which a child starts with both signals' default actions, as a
// shell would have started it: an ignored action survives exec, and the programs we
// start are not written to live with it.
class ChildSignalDefaults {
 public:
  ChildSignalDefaults();
  ~ChildSignalDefaults();
  ChildSignalDefaults(const ChildSignalDefaults &) = delete;
  ChildSignalDefaults &operator=(const ChildSignalDefaults &) = delete;
  const posix_spawnattr_t *get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace brenvik
