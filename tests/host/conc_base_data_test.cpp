// CBaseData under concurrent use: a wrapper destroyed while one of its
// notifications is being delivered, and reads on several threads while the
// store delivers updates.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/variant.h"
#include "host/base_data.h"
#include "host_test_util.h"
#include "platform/event.h"
#include "sim/store/store_control.h"

namespace {

using sim::store::StoreEngine;
using sim::store::StoreRecord;

// Holds the first delivery until released.
class BlockingReceiver : public CBaseDataEventReceiver {
 public:
  void OnDataUpdate(CBaseData*, LONG, const std::u16string&) override {
    if (calls.fetch_add(1) == 0) {
      entered.Set();
      release.Wait();
    }
  }
  std::atomic<int> calls{0};
  platform::Event entered{true, false};
  platform::Event release{true, false};
};

TEST(BaseDataConcurrency, DestroyedWhileADeliveryRunsGivesUpAfterTheGateLimit) {
  StoreRecord rec(u"QX.S.US.AAPL");
  BlockingReceiver receiver;
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), &receiver);
  ASSERT_TRUE(d);
  rec->SetNumber(0, 1);
  ASSERT_EQ(receiver.entered.Wait(10000), platform::WAIT_OBJECT_0);
  // The delivery holds the gate and waits for us: destruction must end on
  // its own (after the gate limit), not wait for the delivery.
  d.reset();
  receiver.release.Set();
  rec->SetNumber(0, 2);  // the wrapper is gone: nothing more is delivered
  ASSERT_TRUE(StoreEngine().Flush());
  EXPECT_EQ(receiver.calls.load(), 1);
}

class CountingReceiver : public CBaseDataEventReceiver {
 public:
  void OnDataUpdate(CBaseData* record, LONG, const std::u16string&) override {
    record->GetI8ByIndex(0);
    calls.fetch_add(1);
  }
  std::atomic<int> calls{0};
};

TEST(BaseDataConcurrency, ReadsWritesAndDetachWhileUpdatesArrive) {
  StoreRecord rec(u"QX.F.TW.TXF");
  CountingReceiver receiver;
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), &receiver);
  ASSERT_TRUE(d);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        d->GetTopic();
        d->GetI8ByIndex(0);
        const LONG h = d->BeginUpdate();
        d->SetValue(h, 1, Variant(std::int32_t{1}), Variant(std::int64_t{h}));
        d->EndUpdate(h);
      }
    });
  }
  for (int i = 0; i < 200; ++i) rec->SetNumber(0, i);
  d->DetachReceiver();
  stop.store(true);
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(StoreEngine().Flush());
  const int seen = receiver.calls.load();
  rec->SetNumber(0, -1);
  ASSERT_TRUE(StoreEngine().Flush());
  EXPECT_EQ(receiver.calls.load(), seen);  // nothing after the detach
  EXPECT_EQ(d->GetTopic(), u"QX.F.TW.TXF");
}

}  // namespace
