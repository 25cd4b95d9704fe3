/*
 * Limits how many arenas glibc's malloc creates, unless the environment already sets a number.
 */
#include "platform/allocator/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace brenvik {

namespace {

bool environment_chooses_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return true;
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max=") != nullptr;
}

}  // namespace

bool set_up_allocator() noexcept {
  if (environment_chooses_arenas()) return false;
  // mallopt returns 1 on success and 0 on error, so a refused cap also yields false.
  return mallopt(M_ARENA_MAX, MALLOC_ARENAS) == 1;
}

}  // namespace brenvik
