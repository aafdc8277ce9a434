/*
 * Tests the thread handle: its ids, waiting with and without a limit, dropping it, and abandoning
 * a thread that is busy. Events hold the started thread at a known point, so the order of steps
 * does not depend on timing. The long limits on Join and Wait merely turn a hang into a failure.
 * Flags set by a thread start with the opposite of the expected value, which proves that the
 * thread got as far as setting them.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/message_queue.h"

namespace platform {
namespace {

TEST(ThreadIds, AreNonZeroUniqueAndStablePerThread) {
  const std::uint32_t self = GetCurrentThreadId();
  EXPECT_NE(self, 0u);
  EXPECT_EQ(GetCurrentThreadId(), self);

  std::set<std::uint32_t> ids{self};
  for (int i = 0; i < 20; ++i) {
    std::atomic<std::uint32_t> seen{0};
    Thread t = Thread::Start([&] { seen = GetCurrentThreadId(); });
    ASSERT_TRUE(t.Valid());
    // Joining first makes sure the thread has stored its id. It also ends one thread before the
    // next starts, the moment at which a system's own thread ids may be used again.
    ASSERT_TRUE(t.Join(10000));
    EXPECT_EQ(seen.load(), t.Id()) << "the handle's id is the id the thread sees";
    EXPECT_TRUE(ids.insert(t.Id()).second) << "ids are never reused";
  }
  // Threads this layer did not start get an id too.
  std::uint32_t foreign = 0;
  std::thread([&] { foreign = GetCurrentThreadId(); }).join();
  EXPECT_NE(foreign, 0u);
  EXPECT_TRUE(ids.insert(foreign).second);
}

TEST(Thread, JoinTimesOutWhileRunningAndReportsTheEnd) {
  Event release(true, false);
  Thread t = Thread::Start([&] { release.Wait(); });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t.IsRunning());
  // A timed-out Join leaves the handle usable, so the same thread can be joined again once it is
  // released.
  EXPECT_FALSE(t.Join(20));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT_CODE);
  release.Set();
  EXPECT_TRUE(t.Join(10000));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.Join(0)) << "joining again answers at once";
}

TEST(Thread, EmptyHandleAndSelfJoinFailCleanly) {
  Thread none;
  EXPECT_FALSE(none.Valid());
  // Zero is free to mean "no thread" because real ids are never 0.
  EXPECT_EQ(none.Id(), 0u);
  EXPECT_FALSE(none.IsRunning());
  EXPECT_FALSE(none.Join(0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE_CODE);
  none.Abandon();  // harmless

  EXPECT_FALSE(Thread::Start(nullptr).Valid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);

  std::atomic<bool> selfJoin{true};
  Thread t;
  Event started(true, false);
  // The body uses t, so it first waits for the event, which is set after this assignment has
  // finished. Without that wait it could join a handle that is still empty.
  t = Thread::Start([&] {
    started.Wait();
    selfJoin = t.Join(INFINITE);
  });
  started.Set();
  ASSERT_TRUE(t.Join(10000));
  EXPECT_FALSE(selfJoin.load()) << "a thread waiting for itself would never return";
}

TEST(Thread, DroppingTheHandleDoesNotStopOrWaitForTheThread) {
  Event go(true, false), done(true, false);
  {
    // The handle goes away while the thread is blocked on go, which is set after the block. A
    // destructor that waited for the thread would therefore hang here.
    Thread t = Thread::Start([&] {
      go.Wait();
      done.Set();
    });
  }
  go.Set();
  EXPECT_EQ(done.Wait(10000), WAIT_OBJECT_0);
}

TEST(Thread, AnExceptionEndsOnlyTheThread) {
  // An exception that leaves a plain std::thread ends the whole process, so the wrapper has to
  // catch it. Join then reports an ordinary end.
  Thread t = Thread::Start([] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(t.Join(10000));
}

TEST(Thread, AbandonClosesTheQueueAndTheThreadEndsAtItsNextLook) {
  Event inBusyWork(true, false), finishWork(true, false);
  std::atomic<bool> getAnswered{true}, sawAbandoned{false}, ensureAnswered{true};
  Thread t = Thread::Start(
      [&] {
        inBusyWork.Set();
        finishWork.Wait();  // busy: not looking at its queue
        sawAbandoned = IsCurrentThreadAbandoned();
        MSG m;
        getAnswered = GetMessage(&m);
        // Once abandoned, the thread cannot get a queue back by asking for one.
        ensureAnswered = EnsureMessageQueue();
      },
      ThreadOptions{.createMessageQueue = true, .name = {}});
  ASSERT_EQ(inBusyWork.Wait(10000), WAIT_OBJECT_0);
  // Posted before Abandon so that GetMessage has something it could return. Its false answer then
  // shows that the message was discarded.
  ASSERT_TRUE(PostThreadMessage(t.Id(), WM_USER, 1, 2));
  t.Abandon();
  EXPECT_FALSE(PostThreadMessage(t.Id(), WM_USER, 3, 4));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID_CODE);
  EXPECT_TRUE(t.IsRunning()) << "giving up does not stop it in the middle of its work";
  finishWork.Set();
  EXPECT_TRUE(t.Join(10000)) << "Join still reports the end of an abandoned thread";
  EXPECT_TRUE(sawAbandoned.load());
  EXPECT_FALSE(getAnswered.load()) << "the queued message was dropped and the loop told to quit";
  EXPECT_FALSE(ensureAnswered.load());
}

TEST(Thread, SleepZeroYieldsAndReturns) {
  // Returning is the whole check; the time slept is not measured.
  Sleep(0);
  Sleep(1);
}

}  // namespace
}  // namespace platform
