// The quote store engine under concurrent use: many writers on shared records,
// listeners subscribing and unsubscribing during delivery, and records
// released by their owners while their notifications are queued or delivered.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "sim/store/engine.h"
#include "store_test_util.h"
#include "tests/support/wait.h"

using namespace sim::store;

namespace {

constexpr int kWriters = 6;

// Checks that each writer's notifications of one record arrive in order (the
// handle carries writer * 1'000'000 + sequence number) and one at a time,
// whichever store thread delivers them.
class OrderChecker : public Listener {
 public:
  void OnUpdate(Record&, std::int32_t handle, std::u16string_view fields) override {
    if (inside.exchange(true)) ++overlaps;
    Check(handle);
    inside.store(false);
  }
  void Check(std::int32_t handle) {
    if (handle < 1'000'000) {  // an update's own handle
      ++updates;
      return;
    }
    const int writer = handle / 1'000'000;
    const int seq = handle % 1'000'000;
    std::lock_guard lk(m);
    if (seq <= last[writer]) ++outOfOrder;
    last[writer] = seq;
    ++received;
  }
  std::mutex m;
  std::map<int, int> last;
  int received = 0;
  int outOfOrder = 0;
  std::atomic<int> updates{0};
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
};

class Counter : public Listener {
 public:
  void OnUpdate(Record& r, std::int32_t, std::u16string_view) override {
    r.Number(0);  // reads the record while writers write it
    ++calls;
  }
  std::atomic<int> calls{0};
};

TEST(StoreEngineConcurrency, WritersListenersAndSubscriptionChangesOnSharedRecords) {
  Engine engine(3);
  constexpr int kRecords = 40;
  constexpr int kRounds = 400;
  std::vector<std::shared_ptr<Record>> records;
  std::vector<std::shared_ptr<OrderChecker>> checkers;
  for (int i = 0; i < kRecords; ++i) {
    records.push_back(engine.CreateRecord(u"R"));
    checkers.push_back(std::make_shared<OrderChecker>());
    records.back()->Subscribe(checkers.back());
  }

  std::atomic<bool> writersDone{false};
  std::vector<std::thread> writers;
  for (int w = 1; w <= kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kRecords; ++i) {
          Record& r = *records[i];
          if (round % 4 == 0) {
            // An update: writes of several threads interleave on the record.
            const std::int32_t h = r.BeginUpdate();
            r.SetNumber(w, round, h);
            r.SetHashInt32(u"Status", round, h);
            r.EndUpdate(h);
          } else {
            r.Notify(w * 1'000'000 + round);
          }
        }
      }
    });
  }
  // Listeners come and go while notifications are delivered.
  std::thread churn([&] {
    std::mt19937 rng(7);
    std::vector<std::pair<int, ListenerId>> active;
    auto counter = std::make_shared<Counter>();
    while (!writersDone.load()) {
      const int i = static_cast<int>(rng() % kRecords);
      if (active.size() < 20 || rng() % 2) {
        active.emplace_back(i, records[i]->Subscribe(counter));
      } else {
        auto [ri, id] = active[rng() % active.size()];
        records[ri]->Unsubscribe(id);
        std::erase(active, std::pair<int, ListenerId>(ri, id));
      }
    }
    for (auto [ri, id] : active) records[ri]->Unsubscribe(id);
  });

  for (auto& t : writers) t.join();
  writersDone = true;
  churn.join();
  ASSERT_TRUE(engine.Flush());

  const int perRecordNotifies = kWriters * (kRounds - kRounds / 4);
  const int perRecordUpdates = kWriters * (kRounds / 4);
  for (int i = 0; i < kRecords; ++i) {
    std::lock_guard lk(checkers[i]->m);
    EXPECT_EQ(checkers[i]->received, perRecordNotifies) << "record " << i;
    EXPECT_EQ(checkers[i]->outOfOrder, 0) << "record " << i;
    EXPECT_EQ(checkers[i]->overlaps.load(), 0) << "record " << i;
    EXPECT_EQ(checkers[i]->updates.load(), perRecordUpdates) << "record " << i;
  }
}

// Owns a record only through the listener and drops it on a random delivery.
class SelfDropping : public Listener {
 public:
  explicit SelfDropping(std::shared_ptr<Record> r) : owner_(std::move(r)) {}
  void OnUpdate(Record& r, std::int32_t handle, std::u16string_view) override {
    if (handle > 0) r.SetNumber(1, handle);  // one more notification, with handle 0
    r.Topic();
    if (handle % 3 == 0) {
      std::lock_guard lk(m_);
      owner_.reset();
    }
  }
  std::shared_ptr<Record> Owner() {
    std::lock_guard lk(m_);
    return owner_;
  }

 private:
  std::mutex m_;
  std::shared_ptr<Record> owner_;
};

TEST(StoreEngineConcurrency, RecordsReleasedWhileTheirNotificationsAreInFlight) {
  Engine engine(3);
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  std::vector<std::weak_ptr<Record>> all[4];
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 300; ++n) {
        auto rec = engine.CreateRecord(u"temp");
        auto listener = std::make_shared<SelfDropping>(rec);
        rec->Subscribe(listener);
        rec->Subscribe(std::make_shared<Counter>());
        for (int k = 1; k <= 6; ++k) {
          if (auto owner = listener->Owner())
            owner->Notify(k);
          else
            break;
        }
        all[t].push_back(rec);
        rec.reset();  // the writer lets go while deliveries run
        ++created;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(engine.Flush());
  ASSERT_TRUE(engine.Flush());
  EXPECT_EQ(created.load(), 1200);
  // Every record whose listener dropped it is gone: records keep their
  // listeners, so a record still held by its listener is a cycle that the
  // listener itself breaks on handle 3, which each record reached.
  int alive = 0;
  for (auto& list : all)
    for (auto& w : list) alive += !w.expired();
  EXPECT_EQ(alive, 0);
}

// Counts its notifications, handles in order; the first one waits while held.
class Holding : public Listener {
 public:
  void OnUpdate(Record&, std::int32_t handle, std::u16string_view) override {
    if (handle == 1) {
      entered.store(true);
      while (hold.load()) std::this_thread::yield();
    }
    if (handle != last.load() + 1) ++outOfOrder;
    last.store(handle);
  }
  std::atomic<bool> hold{true};
  std::atomic<bool> entered{false};
  std::atomic<int> last{0};
  std::atomic<int> outOfOrder{0};
};

// A store thread held inside a listener holds up that record's queue only:
// the records of the other queues are delivered meanwhile (by the threads
// that are free), and the held record's later notifications follow in order.
TEST(StoreEngineConcurrency, AListenerHeldOnOneQueueDoesNotHoldUpTheOthers) {
  constexpr int kQueues = 3;
  Engine engine(kQueues);
  std::vector<std::shared_ptr<Record>> records;
  std::vector<std::shared_ptr<Holding>> listeners;
  for (int i = 0; i < kQueues; ++i) {  // consecutive ids: one record per queue
    records.push_back(engine.CreateRecord(u"R"));
    listeners.push_back(std::make_shared<Holding>());
    records.back()->Subscribe(listeners.back());
  }
  for (int i = 1; i < kQueues; ++i) listeners[i]->hold.store(false);
  records[0]->Notify(1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return listeners[0]->entered.load(); }));
  for (int n = 1; n <= 100; ++n)
    for (int i = 0; i < kQueues; ++i) records[i]->Notify(i == 0 ? n + 1 : n);
  for (int i = 1; i < kQueues; ++i)
    EXPECT_TRUE(qxtest::WaitUntil([&] { return listeners[i]->last.load() == 100; })) << "record " << i;
  EXPECT_EQ(listeners[0]->last.load(), 0);
  listeners[0]->hold.store(false);
  ASSERT_TRUE(engine.Flush());
  EXPECT_EQ(listeners[0]->last.load(), 101);
  for (const auto& l : listeners) EXPECT_EQ(l->outOfOrder.load(), 0);
}

}  // namespace
