#include "platform/keep_awake/keep_awake.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace brenvik {
namespace {

// Without a system bus the inhibitor fails at once with a reason, and nothing is held.
TEST(KeepAwake, NoSystemBusIsAQuickClearFailure) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brenvik-test-bus", 1);
  auto held = inhibit_idle_sleep("Recording a meeting");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "couldn't reach the system bus");
  ASSERT_EQ(held.error().causes.size(), 1u);
  EXPECT_FALSE(held.error().causes[0].empty());
}

// On a machine with logind the inhibitor is taken and let go; elsewhere the failure is
// only reported.
TEST(KeepAwake, TheRealBusEitherHoldsOrExplains) {
  auto held = inhibit_idle_sleep("Recording a meeting");
  if (held) {
    EXPECT_NE(*held, nullptr);
    held->reset();
  } else {
    EXPECT_FALSE(held.error().chain().empty());
  }
}

}  // namespace
}  // namespace brenvik
