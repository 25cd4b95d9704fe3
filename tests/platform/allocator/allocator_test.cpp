#include "platform/allocator/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/allocator/glibc_malloc.h"
#include "tests/support/scoped_env.h"

namespace brenvik {
namespace {

// How many arenas glibc's malloc has now, as malloc_info lists them.
int arena_count() {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char *at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

using brenvik::testing::GLIBC_MALLOC;
using brenvik::testing::ScopedEnv;

// Sixteen threads alive at once, each allocating: glibc would give each an arena of its
// own; once the program has set up its allocator they share the capped few.
TEST(Allocator, ThreadsAliveAtOnceShareTheCappedArenas) {
  if (!GLIBC_MALLOC) GTEST_SKIP() << "glibc's malloc is not the one in use";
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES"))
    GTEST_SKIP() << "the environment chooses the arenas";
  ASSERT_TRUE(set_up_allocator());
  constexpr int THREADS = 16;
  std::latch allocated(THREADS + 1), done(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      std::vector<char> buffer(100000, 'x');
      allocated.count_down();
      done.wait();
    });
  }
  allocated.arrive_and_wait();
  EXPECT_LE(arena_count(), MALLOC_ARENAS);
  done.count_down();
  for (auto &t : threads) t.join();
}

// A number of arenas the environment chose (as when measuring) is left as it is.
TEST(Allocator, TheEnvironmentsChoiceIsKept) {
  struct Case {
    const char *name, *value;
  };
  for (const Case &c :
       {Case{"MALLOC_ARENA_MAX", "8"},
        Case{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=8"}}) {
    ScopedEnv env(c.name, c.value);
    EXPECT_FALSE(set_up_allocator()) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace brenvik
