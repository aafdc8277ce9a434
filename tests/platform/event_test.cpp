/*
 * Tests events and WaitForAny, first on one thread with zero or short timeouts, then with a helper
 * thread that sets an event while the test thread is blocked. They pin down which waits consume a
 * signal: a manual-reset event stays set until Reset, while an auto-reset event satisfies one wait
 * per signal.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "platform/thread.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

TEST(Event, ManualResetStaysSignalledUntilReset) {
  Event e(true, false);
  EXPECT_TRUE(e.IsManualReset());
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  e.Set();
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  e.Reset();
  EXPECT_EQ(e.Wait(10), WAIT_TIMEOUT);
  Event initiallySet(true, true);
  EXPECT_EQ(initiallySet.Wait(0), WAIT_OBJECT_0);
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  Event e(false, true);
  EXPECT_FALSE(e.IsManualReset());
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  e.Set();
  e.Set();  // a second Set while signalled adds nothing
  EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  e.Set();
  // Reset withdraws a signal that no wait has taken yet.
  e.Reset();
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(Event, SetFromAnotherThreadWakesABlockedWait) {
  Event e(false, false);
  // The helper thread holds back Set until WaitBlocked returns, and Arm is called right before the
  // wait. This aims the Set at a thread that is already blocked; an earlier Set would let the wait
  // return at once and test nothing about waking.
  qxtest::BlockedThread waiter;
  Thread t = Thread::Start([&] {
    EXPECT_TRUE(waiter.WaitBlocked());
    e.Set();
  });
  waiter.Arm();
  EXPECT_EQ(e.Wait(INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(t.Join(10000));
}

TEST(WaitForAny, ReportsTheLowestSignalledIndexAndConsumesOnlyIt) {
  Event a(false, false), b(false, true), c(false, true), m(true, true);
  EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WAIT_OBJECT_0 + 1);
  // c was not consumed by the wait that reported b.
  EXPECT_EQ(c.Wait(0), WAIT_OBJECT_0);
  // The first wait consumed b and the direct wait consumed c, so nothing is left to report.
  EXPECT_EQ(WaitForAny({&a, &b, &c}, 0), WAIT_TIMEOUT);
  // A signalled manual-reset event stays signalled after being reported.
  EXPECT_EQ(WaitForAny({&a, &m}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForAny({&a, &m}, 0), WAIT_OBJECT_0 + 1);
}

TEST(WaitForAny, WakesForALaterSetOfAnyEvent) {
  // Each position gets its turn as the one event that is set, so target 2 must give WAIT_OBJECT_0
  // + 2. Afterwards no event may still be signalled, since the wait consumed the one that was.
  for (int target = 0; target < 3; ++target) {
    Event e0(false, false), e1(false, false), e2(false, false);
    Event* all[] = {&e0, &e1, &e2};
    qxtest::BlockedThread waiter;
    Thread t = Thread::Start([&] {
      EXPECT_TRUE(waiter.WaitBlocked());
      all[target]->Set();
    });
    waiter.Arm();
    EXPECT_EQ(WaitForAny(all, 10000), WAIT_OBJECT_0 + static_cast<std::uint32_t>(target));
    ASSERT_TRUE(t.Join(10000));
    for (Event* e : all) EXPECT_EQ(e->Wait(0), WAIT_TIMEOUT);
  }
}

TEST(WaitForAny, TimesOutWhenNothingIsSet) {
  Event a(true, false), b(false, false);
  EXPECT_EQ(WaitForAny({&a, &b}, 15), WAIT_TIMEOUT);
}

TEST(WaitForAny, RejectsBadArguments) {
  Event a(true, true);
  EXPECT_EQ(WaitForAny(std::span<Event* const>(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  EXPECT_EQ(WaitForAny({&a, nullptr}, 0), WAIT_FAILED);
  // The limit is inclusive: MAXIMUM_WAIT_OBJECTS entries are accepted and one more is refused.
  // Repeating the same event in the list is allowed.
  std::vector<Event*> tooMany(MAXIMUM_WAIT_OBJECTS + 1, &a);
  EXPECT_EQ(WaitForAny(tooMany, 0), WAIT_FAILED);
  std::vector<Event*> most(MAXIMUM_WAIT_OBJECTS, &a);
  EXPECT_EQ(WaitForAny(most, 0), WAIT_OBJECT_0);

  Event moved(std::move(a));
  EXPECT_FALSE(a.Set());  // NOLINT(bugprone-use-after-move): a moved-from event is no event
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
  EXPECT_EQ(a.Wait(0), WAIT_FAILED);
  // The signalled state moved along with the event.
  EXPECT_EQ(moved.Wait(0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace platform
