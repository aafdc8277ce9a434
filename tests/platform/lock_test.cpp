/*
 * Checks that a critical section can be entered repeatedly by its owner and opens to others only
 * after as many leaves, with a second thread probing it.
 */
#include "platform/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/thread.h"

namespace platform {
namespace {

// Probes from a new thread, because the owner's own TryEnter succeeds even while the lock is held.
bool TryFromOtherThread(CriticalSection& cs) {
  std::atomic<bool> got{false};
  Thread t = Thread::Start([&] {
    got = cs.TryEnter();
    if (got) cs.Leave();
  });
  t.Join(10000);
  return got;
}

TEST(CriticalSection, IsReentrantAndHeldUntilLeftAsOftenAsEntered) {
  CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  {
    // Enter, TryEnter and these two guards make four entries; the guards undo two at the closing
    // brace, leaving two for the explicit Leave calls.
    CriticalSectionGuard guard(cs);
    std::scoped_lock again(cs);
    EXPECT_FALSE(TryFromOtherThread(cs));
  }
  cs.Leave();
  EXPECT_FALSE(TryFromOtherThread(cs)) << "still entered once";
  cs.Leave();
  EXPECT_TRUE(TryFromOtherThread(cs));
}

}  // namespace
}  // namespace platform
