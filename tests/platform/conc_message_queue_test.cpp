/*
 * Stress tests for thread message queues: several producers against one consumer, a loop that
 * waits for an event or a message, posts aimed at threads that start and end, and a consumer given
 * up while it is being posted to. Lambdas on worker threads count what they see in atomics, and
 * the test thread compares the totals once the workers are joined. A post refused because the
 * queue is full is retried or tolerated, so a slow consumer does not fail a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/error.h"
#include "platform/event.h"
#include "platform/message_queue.h"
#include "platform/thread.h"
#include "tests/support/wait.h"

namespace platform {
namespace {

// Posts, retrying while the consumer's queue is full.
void PostOrRetry(std::uint32_t id, std::uint32_t msg, std::uintptr_t w, std::intptr_t l) {
  while (!PostThreadMessage(id, msg, w, l)) {
    // A full queue is the one refusal worth retrying. The ASSERT returns from this helper alone,
    // so after another error the caller's loop goes on with its next message.
    ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA_CODE);
    Sleep(0);
  }
}

TEST(ConcMessageQueue, EachProducersMessagesArriveInOrder) {
  constexpr int kProducers = 4;
  constexpr std::intptr_t kPerProducer = 50000;
  std::vector<std::intptr_t> next(kProducers, 0);
  std::atomic<bool> outOfOrder{false};
  std::atomic<long> received{0};
  Thread consumer = Thread::Start(
      [&] {
        MSG m;
        while (GetMessage(&m)) {
          // next[p] is the lParam expected from producer p, which counts up from 0, so a lost,
          // repeated or swapped message shows as a mismatch. The range check on wParam comes
          // before the lookup that depends on it. The vector needs no lock because only the
          // consumer touches it.
          if (m.message != WM_USER || m.wParam >= kProducers || m.lParam != next[m.wParam]) outOfOrder = true;
          ++next[m.wParam < kProducers ? m.wParam : 0];
          ++received;
        }
      },
      ThreadOptions{.createMessageQueue = true, .name = u"consumer"});
  std::vector<Thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.push_back(Thread::Start([&, p] {
      for (std::intptr_t i = 0; i < kPerProducer; ++i) PostOrRetry(consumer.Id(), WM_USER, p, i);
    }));
  for (auto& t : producers) ASSERT_TRUE(t.Join(60000));
  // Quit is posted after the producers are joined, so it lies behind their 4 * 50000 = 200000
  // messages and cannot cut the count short.
  PostOrRetry(consumer.Id(), WM_QUIT, 0, 0);
  ASSERT_TRUE(consumer.Join(60000));
  EXPECT_FALSE(outOfOrder.load());
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
}

// A worker loop of the usual shape: wait for an exit event or a message.
TEST(ConcMessageQueue, MsgWaitSeesEveryMessageAndTheExitEvent) {
  constexpr int kMessages = 20000;
  Event exitEvent(true, false);
  std::atomic<int> got{0};
  Thread worker = Thread::Start(
      [&] {
        for (;;) {
          // With one event in the list, WAIT_OBJECT_0 is exitEvent and WAIT_OBJECT_0 + 1 means
          // that a message is queued. A timeout or failure also ends the worker, which then shows
          // as a count that stays too low.
          std::uint32_t r = MsgWaitForMultipleObjects({&exitEvent}, 30000);
          if (r == WAIT_OBJECT_0) return;
          if (r != WAIT_OBJECT_0 + 1) return;
          MSG m;
          while (PeekMessage(&m, PM_REMOVE)) ++got;
        }
      },
      ThreadOptions{.createMessageQueue = true, .name = {}});
  Thread producer = Thread::Start([&] {
    for (int i = 0; i < kMessages; ++i) PostOrRetry(worker.Id(), WM_USER, 0, 0);
  });
  ASSERT_TRUE(producer.Join(60000));
  EXPECT_TRUE(qxtest::WaitUntil([&] { return got.load() >= kMessages; }));
  // Events are reported ahead of messages, so setting this before the count is reached could end
  // the worker with messages still queued.
  exitEvent.Set();
  ASSERT_TRUE(worker.Join(30000));
  EXPECT_EQ(got.load(), kMessages);
}

// Threads with queues start and end while others post to them: a post either
// reaches a live queue or fails with ERROR_INVALID_THREAD_ID_CODE, never more.
TEST(ConcMessageQueue, LookUpStaysSafeWhileThreadsStartAndEnd) {
  constexpr int kGenerations = 300;
  std::atomic<std::uint32_t> latest{0};
  std::atomic<bool> stop{false}, badError{false};
  std::atomic<long> delivered{0}, posted{0};
  std::vector<Thread> posters;
  for (int i = 0; i < 3; ++i)
    posters.push_back(Thread::Start([&] {
      while (!stop) {
        std::uint32_t id = latest.load();
        // Trying both neighbours of the newest id also reaches threads that have ended and ids
        // without a queue. While latest is still 0, id - 1 wraps to the largest 32-bit value.
        for (std::uint32_t target : {id, id - 1, id + 1}) {
          if (PostThreadMessage(target, WM_USER, 0, 0))
            ++posted;
          else if (GetLastError() != ERROR_INVALID_THREAD_ID_CODE && GetLastError() != ERROR_NOT_ENOUGH_QUOTA_CODE)
            badError = true;
        }
      }
    }));
  for (int g = 0; g < kGenerations; ++g) {
    Thread t = Thread::Start(
        [&] {
          MSG m;
          // At most five messages are taken, so a thread may end with unread ones; delivered can
          // therefore be lower than posted.
          for (int i = 0; i < 5 && PeekMessage(&m, PM_REMOVE); ++i) ++delivered;
        },
        ThreadOptions{.createMessageQueue = (g % 2) == 0, .name = {}});
    latest = t.Id();
    ASSERT_TRUE(t.Join(30000));
    EXPECT_FALSE(PostThreadMessage(t.Id(), WM_USER, 0, 0)) << "ended thread " << t.Id();
  }
  stop = true;
  for (auto& t : posters) ASSERT_TRUE(t.Join(30000));
  EXPECT_FALSE(badError.load());
  // Compared after the posters are joined, because ++posted runs after the post itself and can
  // briefly lag behind delivered.
  EXPECT_LE(delivered.load(), posted.load());
}

// Giving up on a consumer while producers post to it: producers see the queue
// vanish, the consumer ends, nothing hangs.
TEST(ConcMessageQueue, AbandoningABusyConsumerStopsPostsAndEndsIt) {
  Thread consumer = Thread::Start(
      [&] {
        MSG m;
        while (GetMessage(&m)) {
        }
      },
      ThreadOptions{.createMessageQueue = true, .name = {}});
  std::atomic<bool> sawFailure{false};
  std::atomic<long> posted{0};
  // Full-queue refusals count as posted too, so reaching 100 shows that the producer is busy, not
  // that 100 messages got through.
  Thread producer = Thread::Start([&] {
    while (PostThreadMessage(consumer.Id(), WM_USER, 0, 0) || GetLastError() == ERROR_NOT_ENOUGH_QUOTA_CODE) ++posted;
    sawFailure = GetLastError() == ERROR_INVALID_THREAD_ID_CODE;
  });
  // Given up while the producer is busy posting to it.
  EXPECT_TRUE(qxtest::WaitUntil([&] { return posted.load() >= 100; }));
  // No WM_QUIT is posted in this test, so the abandon itself has to make GetMessage answer false
  // and let the consumer end.
  consumer.Abandon();
  ASSERT_TRUE(producer.Join(30000));
  EXPECT_TRUE(sawFailure.load());
  EXPECT_TRUE(consumer.Join(30000));
}

}  // namespace
}  // namespace platform
