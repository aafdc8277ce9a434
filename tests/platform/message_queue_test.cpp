/*
 * Tests a thread's message queue: when it exists, the order of delivery, quit handling, peeking,
 * combined waits, the size limit and what happens to unread messages. Some tests post from the
 * test thread to itself, which makes the order exact; others use a Recorder or a helper thread
 * held back by events. Tests that use the test thread's own queue share it, so each has to leave
 * it empty for the next.
 */
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

// Starts a thread that records every message until GetMessage answers false.
struct Recorder {
  std::vector<MSG> got;
  MSG last{};
  // Set once the queue exists, so that posts made after the constructor returns have somewhere to
  // go.
  Event ready{true, false};
  // Declared last and so destroyed first, before the members that its lambda uses.
  Thread thread;

  // The lambda captures this, so a Recorder must stay where it was built while the thread runs.
  // The thread writes got and last without a lock; read them only after joining it.
  explicit Recorder(bool askForQueue = true) {
    thread = Thread::Start([this, askForQueue] {
      if (askForQueue) EnsureMessageQueue();
      ready.Set();
      MSG m;
      while (GetMessage(&m)) got.push_back(m);
      // GetMessage fills in the quit message even though it answers false, so its parameters can
      // be checked.
      last = m;
    });
    ready.Wait(10000);
  }
};

TEST(MessageQueue, PostingFailsWithoutAQueueAndAfterTheThreadEnded) {
  EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID_CODE);

  // Keeps the thread alive during the post, so the refusal comes from the missing queue and not
  // from an ended thread.
  Event go(true, false);
  Thread noQueue = Thread::Start([&] { go.Wait(); });
  // The post to id 0 left the same error code behind; clearing it proves that the next failure
  // sets it anew.
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessage(noQueue.Id(), WM_USER, 0, 0)) << "thread that never asked for a queue";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID_CODE);
  go.Set();
  ASSERT_TRUE(noQueue.Join(10000));

  Recorder r;
  ASSERT_TRUE(PostThreadMessage(r.thread.Id(), WM_QUIT, 0, 0));
  ASSERT_TRUE(r.thread.Join(10000));
  EXPECT_FALSE(PostThreadMessage(r.thread.Id(), WM_USER, 0, 0)) << "the queue ends with its thread";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID_CODE);
}

TEST(MessageQueue, CreatedUpFrontThePostBeforeTheThreadRunsIsDelivered) {
  Event go(true, false);
  std::vector<std::uintptr_t> got;
  Thread t = Thread::Start(
      [&] {
        go.Wait();
        MSG m;
        while (GetMessage(&m)) got.push_back(m.wParam);
      },
      ThreadOptions{.createMessageQueue = true, .name = u"qx-test"});
  // The thread is still held at go, so both messages are queued before it first asks for one.
  ASSERT_TRUE(PostThreadMessage(t.Id(), WM_USER, 7, 0));
  ASSERT_TRUE(PostThreadMessage(t.Id(), WM_QUIT, 0, 0));
  go.Set();
  ASSERT_TRUE(t.Join(10000));
  EXPECT_EQ(got, std::vector<std::uintptr_t>{7});
}

TEST(MessageQueue, DeliversInOrderWithTheirParametersUntilQuit) {
  Recorder r;
  const std::uint32_t id = r.thread.Id();
  // The three fields differ per message: for i = 9 they are WM_USER + 2, 9 and -9.
  for (std::uintptr_t i = 0; i < 1000; ++i)
    ASSERT_TRUE(PostThreadMessage(id, WM_USER + static_cast<std::uint32_t>(i % 7), i, -static_cast<std::intptr_t>(i)));
  ASSERT_TRUE(PostThreadMessage(id, WM_QUIT, 42, 0));
  ASSERT_TRUE(PostThreadMessage(id, WM_USER, 9999, 0)) << "still queued: the thread has not ended yet";
  ASSERT_TRUE(r.thread.Join(10000));
  // The message with 9999 was posted behind WM_QUIT, and the loop stops at quit, so it is not
  // among those recorded.
  ASSERT_EQ(r.got.size(), 1000u);
  for (std::uintptr_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(r.got[i].message, WM_USER + i % 7);
    EXPECT_EQ(r.got[i].wParam, i);
    EXPECT_EQ(r.got[i].lParam, -static_cast<std::intptr_t>(i));
  }
  EXPECT_EQ(r.last.message, WM_QUIT);
  EXPECT_EQ(r.last.wParam, 42u);
}

TEST(MessageQueue, PostQuitMessageComesAfterWhatIsAlreadyQueued) {
  EnsureMessageQueue();
  const std::uint32_t self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessage(self, WM_USER, 1, 0));
  // PostQuitMessage does not take a place in line: message 2, posted afterwards, is still
  // delivered first. A WM_QUIT sent with PostThreadMessage differs, as it keeps its position among
  // the posts.
  PostQuitMessage(5);
  ASSERT_TRUE(PostThreadMessage(self, WM_USER, 2, 0));
  MSG m;
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_TRUE(GetMessage(&m));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_FALSE(GetMessage(&m));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_FALSE(PeekMessage(&m, PM_REMOVE)) << "the quit request is taken once";
}

TEST(MessageQueue, PeekLooksWithoutBlockingAndRemovesOnlyWhenAsked) {
  EnsureMessageQueue();
  const std::uint32_t self = GetCurrentThreadId();
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, PM_REMOVE));
  ASSERT_TRUE(PostThreadMessage(self, WM_USER, 1, 0));
  ASSERT_TRUE(PostThreadMessage(self, WM_USER, 2, 0));
  ASSERT_TRUE(PeekMessage(&m, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_TRUE(PeekMessage(&m, PM_REMOVE));
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_TRUE(PeekMessage(&m, PM_REMOVE));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_FALSE(PeekMessage(&m, PM_REMOVE));
  PostQuitMessage(3);
  // A quit request obeys the same rule as a message: looking leaves it pending, and removing it
  // takes it once.
  ASSERT_TRUE(PeekMessage(&m, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  ASSERT_TRUE(PeekMessage(&m, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_FALSE(PeekMessage(&m, PM_REMOVE));
  EXPECT_FALSE(GetMessage(nullptr));
  EXPECT_FALSE(PeekMessage(nullptr, PM_REMOVE));
}

TEST(MessageQueue, MsgWaitReportsEventsBeforeMessagesAndWakesForEither) {
  EnsureMessageQueue();
  const std::uint32_t self = GetCurrentThreadId();
  Event e0(false, false), e1(false, false);
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 10), WAIT_TIMEOUT);
  // With no events in the list, the queue alone is watched.
  EXPECT_EQ(MsgWaitForMultipleObjects({}, 0), WAIT_TIMEOUT);

  ASSERT_TRUE(PostThreadMessage(self, WM_USER, 1, 0));
  e1.Set();
  // A message and e1 are both ready. The event wins with its index 1, and being auto-reset it is
  // consumed, so the next calls report the message as 2, the number of events in the list.
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 0), WAIT_OBJECT_0 + 2) << "message still queued";
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 0), WAIT_OBJECT_0 + 2) << "waiting does not take it";
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 0), WAIT_TIMEOUT);

  // Blocked, then woken by a post from another thread, then by an event.
  qxtest::BlockedThread first;
  Thread poster = Thread::Start([&] {
    EXPECT_TRUE(first.WaitBlocked());
    PostThreadMessage(self, WM_USER, 2, 0);
  });
  first.Arm();
  // e0 and e1 are both unset here, so only the post from the other thread can end this wait.
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 10000), WAIT_OBJECT_0 + 2);
  ASSERT_TRUE(poster.Join(10000));
  ASSERT_TRUE(PeekMessage(&m, PM_REMOVE));
  qxtest::BlockedThread second;
  Thread setter = Thread::Start([&] {
    EXPECT_TRUE(second.WaitBlocked());
    e0.Set();
  });
  second.Arm();
  EXPECT_EQ(MsgWaitForMultipleObjects({&e0, &e1}, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(setter.Join(10000));
}

TEST(MessageQueue, AFullQueueRefusesPostsUntilItIsDrained) {
  const std::size_t saved = GetMessageQueueLimit();
  EXPECT_EQ(saved, kDefaultMessageQueueLimit);
  // The limit is set without naming a thread, so the old value is saved above and put back at the
  // end for later tests.
  SetMessageQueueLimit(3);
  EnsureMessageQueue();
  const std::uint32_t self = GetCurrentThreadId();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostThreadMessage(self, WM_USER, 0, 0));
  // Three posts fill the queue, and the fourth is refused rather than pushing out an older
  // message.
  EXPECT_FALSE(PostThreadMessage(self, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA_CODE);
  MSG m;
  while (PeekMessage(&m, PM_REMOVE)) {
  }
  EXPECT_TRUE(PostThreadMessage(self, WM_USER, 0, 0));
  EXPECT_TRUE(PeekMessage(&m, PM_REMOVE));
  SetMessageQueueLimit(saved);
}

// Sums the wParam of dropped messages. Values such as 1, 10 and 100 make the sum tell which
// messages were dropped.
std::atomic<int> g_dropped{0};
void CountDrop(const MSG& m) { g_dropped += static_cast<int>(m.wParam); }

TEST(MessageQueue, MessagesLeftAtTheEndGoToTheDropHandler) {
  g_dropped = 0;
  Event posted(true, false);
  std::atomic<std::uint32_t> firstTaken{0};
  Thread t = Thread::Start(
      [&] {
        // The handler is installed by the thread whose unread messages it is to receive.
        SetMessageDropHandler(CountDrop);
        // Waits until the three messages are queued, so the first peek sees them together.
        posted.Wait();
        MSG m;
        PeekMessage(&m, PM_NOREMOVE);  // moves everything to the thread's side
        PeekMessage(&m, PM_REMOVE);
        firstTaken = static_cast<std::uint32_t>(m.wParam);
      },
      ThreadOptions{.createMessageQueue = true, .name = {}});
  for (int v : {1, 10, 100}) ASSERT_TRUE(PostThreadMessage(t.Id(), WM_USER, static_cast<std::uintptr_t>(v), 0));
  posted.Set();
  ASSERT_TRUE(t.Join(10000));
  EXPECT_EQ(firstTaken.load(), 1u);
  // Message 1 was removed by the second peek, which leaves 10 + 100 = 110 for the handler.
  EXPECT_EQ(g_dropped.load(), 110) << "both unread messages were handed over, the read one was not";

  // Giving up on a thread hands over what it never took.
  g_dropped = 0;
  Event handlerSet(true, false), finish(true, false);
  Thread busy = Thread::Start([&] {
    SetMessageDropHandler(CountDrop);
    handlerSet.Set();
    finish.Wait();
  });
  // This thread was started without asking for a queue, so posting has to wait until it has
  // installed its handler, after which the post is expected to succeed.
  ASSERT_EQ(handlerSet.Wait(10000), WAIT_OBJECT_0);
  ASSERT_TRUE(PostThreadMessage(busy.Id(), WM_USER, 5, 0));
  busy.Abandon();
  // The thread is still blocked on finish, so the message must have been handed over during
  // Abandon and not when the thread ends.
  EXPECT_EQ(g_dropped.load(), 5);
  finish.Set();
  EXPECT_TRUE(busy.Join(10000));
}

}  // namespace
}  // namespace platform
