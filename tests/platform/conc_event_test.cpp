#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/event.h"
#include "platform/named_event.h"
#include "platform/thread.h"
#include "platform_test_support.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

// Every Set of an auto-reset event must release exactly one of the waiters:
// N waiters, N Sets each made only after the previous one was consumed. A Set
// that released two would leave a later Set unconsumed (the event would end
// signalled); a lost Set would leave a waiter hanging.
TEST(ConcEvent, AutoResetWakesExactlyOneWaiterPerSet) {
  constexpr int kWaiters = 8;
  for (int round = 0; round < 20; ++round) {
    Event ev(false, false);
    std::atomic<int> woken{0};
    std::vector<Thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.push_back(Thread::Start([&] {
        if (ev.Wait(30000) == WAIT_OBJECT_0) ++woken;
      }));
    for (int i = 1; i <= kWaiters; ++i) {
      ev.Set();
      if (!qxtest::WaitUntil([&] { return woken.load() >= i; })) {
        ADD_FAILURE() << "Set " << i << " woke nobody";
        break;
      }
    }
    for (auto& t : waiters) ASSERT_TRUE(t.Join(30000));
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_EQ(ev.Wait(0), WAIT_TIMEOUT) << "a Set released more than one waiter";
  }
}

// Producers each Set their own auto-reset event and wait for the consumer's
// acknowledgement; the consumer's wait-any must report every Set exactly once
// and must not swallow an event it does not report (that producer would hang).
TEST(ConcEvent, WaitAnyLosesNoSetAndConsumesOnlyWhatItReports) {
  constexpr int kProducers = 6, kRounds = 500;
  std::vector<Event> events, acks;
  for (int i = 0; i < kProducers; ++i) {
    events.emplace_back(false, false);
    acks.emplace_back(false, false);
  }
  std::vector<Event*> ptrs;
  for (auto& e : events) ptrs.push_back(&e);
  std::vector<Thread> producers;
  std::atomic<bool> failed{false};
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(Thread::Start([&, p] {
      for (int r = 0; r < kRounds && !failed; ++r) {
        events[p].Set();
        if (acks[p].Wait(30000) != WAIT_OBJECT_0) failed = true;
      }
    }));
  std::vector<int> counts(kProducers, 0);
  for (int n = 0; n < kProducers * kRounds; ++n) {
    std::uint32_t r = WaitForAny(ptrs, 30000);
    ASSERT_LT(r, static_cast<std::uint32_t>(kProducers)) << "after " << n << " wake-ups";
    ++counts[r];
    acks[r].Set();
  }
  for (auto& t : producers) ASSERT_TRUE(t.Join(30000));
  EXPECT_FALSE(failed.load());
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(counts[p], kRounds);
  EXPECT_EQ(WaitForAny(ptrs, 0), WAIT_TIMEOUT);
}

// Several threads racing on one set of events: each Set of an auto-reset
// event is taken by one waiter only, across all of them.
TEST(ConcEvent, CompetingWaitAnyCallersShareTheSetsWithoutDuplicates) {
  constexpr int kSets = 2000;
  Event a(false, false), b(false, false), stop(true, false);
  std::atomic<int> taken{0};
  std::vector<Thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(Thread::Start([&] {
      for (;;) {
        std::uint32_t r = WaitForAny({&stop, &a, &b}, 30000);
        if (r != WAIT_OBJECT_0 + 1 && r != WAIT_OBJECT_0 + 2) return;
        ++taken;
      }
    }));
  for (int i = 0; i < kSets; ++i) {
    Event& e = (i % 2) ? a : b;
    e.Set();
    // The next Set only after this one was taken.
    if (!qxtest::WaitUntil([&] { return taken.load() > i; })) {
      ADD_FAILURE() << "Set " << i << " was not taken";
      break;
    }
  }
  stop.Set();
  for (auto& t : waiters) ASSERT_TRUE(t.Join(30000));
  EXPECT_EQ(taken.load(), kSets);
}

TEST(ConcNamedEvent, AutoResetWakesOneWaiterPerSetAcrossHandles) {
  constexpr int kWaiters = 4;
  const std::u16string name = platform_test::U16(platform_test::UniqueName("ConcNamedEvent"));
  NamedEvent setter = NamedEvent::Create(name, false, false);
  ASSERT_TRUE(setter.Valid());
  std::atomic<int> woken{0};
  std::vector<Thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.push_back(Thread::Start([&] {
      NamedEvent mine = NamedEvent::Open(name);
      if (mine.Wait(30000) == WAIT_OBJECT_0) ++woken;
    }));
  for (int i = 1; i <= kWaiters; ++i) {
    setter.Set();
    if (!qxtest::WaitUntil([&] { return woken.load() >= i; })) {
      ADD_FAILURE() << "Set " << i << " woke nobody";
      break;
    }
  }
  for (auto& t : waiters) ASSERT_TRUE(t.Join(30000));
  EXPECT_EQ(setter.Wait(0), WAIT_TIMEOUT);
}

}  // namespace
}  // namespace platform
