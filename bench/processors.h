// Which processors a benchmark runs on: some of those the process was allowed at its
// start (taskset, a container's CPU set), counted in their order.
#pragma once

#include <sched.h>

namespace brenvik::bench {

// The processors this process may use, as they were at the first call.
inline const cpu_set_t &allowed_processors() {
  static const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  return allowed;
}

inline int allowed_processor_count() { return CPU_COUNT(&allowed_processors()); }

// Restricts the calling thread, and every thread it starts from now on, to `count` of
// the allowed processors from the `first` on; false when there are fewer.
inline bool use_processors(int first, int count) {
  const cpu_set_t &allowed = allowed_processors();
  cpu_set_t set;
  CPU_ZERO(&set);
  int seen = 0, taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < count; ++c)
    if (CPU_ISSET(c, &allowed) && seen++ >= first) {
      CPU_SET(c, &set);
      ++taken;
    }
  return taken == count && sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace brenvik::bench
