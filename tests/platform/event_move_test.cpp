#include <gtest/gtest.h>

#include <utility>

#include "platform/event.h"

namespace platform {
namespace {

// A moved event keeps its kind and state; the one it replaces is released.
TEST(EventMove, AssignmentTakesTheStateAndTheMovedFromEventFails) {
  Event a(false, true), b(true, false);
  b = std::move(a);
  EXPECT_FALSE(b.IsManualReset());
  EXPECT_EQ(b.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(b.Wait(0), WAIT_TIMEOUT);
  EXPECT_FALSE(a.Set());
  EXPECT_EQ(a.Wait(0), WAIT_FAILED);
  Event c(std::move(b));
  c.Set();
  EXPECT_EQ(c.Wait(0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace platform
