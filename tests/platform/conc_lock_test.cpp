// The annotated locks and guards of platform/lock.h: who holds what after each
// guard operation, seen from another thread, and condition-variable waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/lock.h"
#include "platform/thread.h"

namespace {

// Runs `body` on another thread and answers what it returned.
template <class Body>
bool OnOtherThread(Body body) {
  // The other thread writes through a reference to this local, so the join has to come before the
  // result is read and the frame ends.
  std::atomic<bool> result{false};
  platform::Thread t = platform::Thread::Start([&] { result = body(); });
  EXPECT_TRUE(t.Join(10000));
  return result;
}

// Tries the lock from another thread, because the holder's own try_lock would succeed on a
// recursive mutex and is not allowed on a plain one. A successful try is undone at once, so the
// probe leaves the lock as it was.
template <class M>
bool FreeForOthers(M& mu) {
  return OnOtherThread([&] {
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  });
}

TEST(AnnotatedLocks, GuardsHoldAndLeaveTheLock) {
  qx::Mutex mu;
  {
    qx::MutexLock guard(mu);
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));

  // An adopting guard does not lock by itself, so the mutex must already be held by this thread.
  mu.lock();
  {
    qx::MutexLock guard(mu, qx::kAdoptLock);
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu)) << "an adopting guard leaves the lock";

  {
    qx::UniqueLock guard(mu, qx::kDeferLock);
    EXPECT_FALSE(guard.owns_lock());
    EXPECT_TRUE(FreeForOthers(mu));
    // Returns on failure because the unlock further down needs a lock that is held.
    if (!guard.try_lock()) {
      ADD_FAILURE() << "try_lock of a free mutex failed";
      return;
    }
    EXPECT_FALSE(FreeForOthers(mu));
    guard.unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    guard.lock();
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    qx::UniqueLock guard(mu);
    guard.unlock();
  }  // not held at the end: the guard leaves nothing
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(AnnotatedLocks, RecursiveAndSharedMutex) {
  qx::RecursiveMutex rec;
  {
    qx::MutexLock outer(rec);
    EXPECT_TRUE(rec.try_lock()) << "the holder may enter again";
    // Gives back the inner entry only; the outer guard still holds one, so other threads stay
    // locked out.
    rec.unlock();
    EXPECT_FALSE(FreeForOthers(rec));
  }
  EXPECT_TRUE(FreeForOthers(rec));

  qx::SharedMutex gate;
  {
    qx::SharedLock reader(gate);
    EXPECT_TRUE(OnOtherThread([&] {
      if (!gate.try_lock_shared()) return false;
      gate.unlock_shared();
      return true;
    })) << "readers share";
    EXPECT_FALSE(FreeForOthers(gate)) << "a writer waits for the readers";
  }
  {
    qx::MutexLock writer(gate);
    EXPECT_FALSE(OnOtherThread([&] {
      if (!gate.try_lock_shared()) return false;
      gate.unlock_shared();
      return true;
    }));
  }
  EXPECT_TRUE(FreeForOthers(gate));
}

struct Box {
  qx::Mutex mu;
  qx::CondVar cv;
  int value QX_GUARDED_BY(mu) = 0;
};

TEST(AnnotatedLocks, CondVarWaitsHoldTheLockOnReturn) {
  Box box;
  platform::Thread producer = platform::Thread::Start([&] {
    for (int i = 1; i <= 100; ++i) {
      {
        qx::MutexLock guard(box.mu);
        // Written under the lock, so the waiter cannot miss the change between testing its
        // predicate and going to sleep.
        box.value = i;
      }
      box.cv.notify_all();
    }
  });
  {
    qx::UniqueLock guard(box.mu);
    // The waiter may skip values in between. If the producer has already reached 100, the
    // predicate is true at the first test and the wait returns without any notification.
    box.cv.wait(guard, [&]() QX_REQUIRES(box.mu) { return box.value == 100; });
    EXPECT_EQ(100, box.value);
    EXPECT_FALSE(FreeForOthers(box.mu)) << "the wait returns with the lock held";
  }
  EXPECT_TRUE(producer.Join(10000));

  // The producer has ended and value stays 100, so the predicate below cannot become true and the
  // wait must run its full 20 ms.
  qx::MutexLock guard(box.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(box.cv.wait_for(guard, std::chrono::milliseconds(20), [&]() QX_REQUIRES(box.mu) {
    return box.value == 0;
  })) << "a predicate that stays false times out";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_FALSE(FreeForOthers(box.mu));
}

TEST(AnnotatedLocks, CondVarLeavesTheLockHeldWhenThePredicateThrows) {
  Box box;
  qx::UniqueLock guard(box.mu);
  // The predicate is tested before the first sleep, so it throws without a notifier.
  EXPECT_THROW(box.cv.wait(guard, []() -> bool { throw 1; }), int);
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_FALSE(FreeForOthers(box.mu));
  guard.unlock();
  EXPECT_TRUE(FreeForOthers(box.mu));
}

}  // namespace
