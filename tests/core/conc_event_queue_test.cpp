// The event queue under several producers: every record arrives once, each
// producer's records in the order posted, sequence numbers without a gap, and
// records still queued are freed with the queue.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "com/variant.h"
#include "core/event_queue.h"

namespace {

TEST(EventQueueConcurrency, FourProducersOneConsumerKeepOrderAndNumbers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 50000;
  qx::core::EventQueue queue(256);  // small: producers meet a full ring
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i)
        while (!queue.TryPost([&](qx::core::EventRecord& r) {
          r.message = 1025;
          r.a = p;
          r.b = i;
          r.s1.Assign(i % 3 ? std::u16string_view(u"short")
                            : std::u16string_view(u"a text longer than the inline part of a record"));
        }))
          std::this_thread::yield();
    });
  std::vector<int> next(kProducers, 0);
  std::uint32_t expectedSeq = 1;
  int taken = 0, orderErrors = 0, seqErrors = 0;
  while (taken < kProducers * kPerProducer) {
    qx::core::EventRecord* r = queue.Take();
    if (!r) {
      queue.Wait();
      continue;
    }
    if (r->seq != expectedSeq++) ++seqErrors;
    if (r->b != next[r->a]++) ++orderErrors;
    queue.Done();
    ++taken;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seqErrors, 0);
  EXPECT_EQ(orderErrors, 0);
  EXPECT_EQ(queue.Take(), nullptr);
}

TEST(EventQueueConcurrency, QuitWakesASleepingConsumerAndClosedRefusesPosts) {
  qx::core::EventQueue queue(8);
  std::thread consumer([&] {
    while (!queue.Quitting()) queue.Wait();
  });
  queue.Quit();
  consumer.join();
  Variant v(std::u16string_view(u"freed with the queue"));
  EXPECT_TRUE(queue.TryPost([&](qx::core::EventRecord& r) {
    r.hasPv = true;
    VariantCopy(&r.pv, &v);
  }));
  queue.Close();
  EXPECT_FALSE(queue.TryPost([](qx::core::EventRecord&) {}));
}

}  // namespace
