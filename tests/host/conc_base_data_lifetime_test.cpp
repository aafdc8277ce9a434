// CBaseData deleted while a receiver still holds it: the delivery that
// outlasts the gate limit keeps the wrapper alive, reads it after the delete
// has returned, and the wrapper goes when that delivery leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "com/git.h"
#include "host/base_data.h"
#include "host_test_util.h"
#include "platform/event.h"
#include "sim/store/store_control.h"
#include "tests/support/wait.h"

namespace {

using sim::store::StoreEngine;
using sim::store::StoreRecord;

// Holds the first delivery until released, then reads the record it was given.
class LateReader : public CBaseDataEventReceiver {
 public:
  void OnDataUpdate(CBaseData* record, LONG, const std::u16string&) override {
    if (calls.fetch_add(1) != 0) return;
    entered.Set();
    release.Wait();
    topic = record->GetTopic();
    number = record->GetI8ByIndex(0);
    receiverAfter = record->Receiver();
    done.Set();
  }
  std::atomic<int> calls{0};
  platform::Event entered{true, false};
  platform::Event release{true, false};
  platform::Event done{true, false};
  std::u16string topic;
  LONGLONG number = 0;
  CBaseDataEventReceiver* receiverAfter = this;
};

TEST(BaseDataLifetime, ADeliveryThatOutlastsTheDeleteReadsALiveDetachedWrapper) {
  StoreRecord rec(u"QX.S.US.MSFT");
  const std::size_t cookies = qx::com::GlobalInterfaceTableLiveCount();
  LateReader receiver;
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), &receiver);
  ASSERT_TRUE(d);
  ASSERT_NE(d->GetOwnCookie(), 0u);
  rec->SetNumber(0, 7);
  ASSERT_EQ(receiver.entered.Wait(10000), platform::WAIT_OBJECT_0);
  // The delete gives up on the delivery after the gate limit and returns.
  d.reset();
  receiver.release.Set();
  ASSERT_EQ(receiver.done.Wait(10000), platform::WAIT_OBJECT_0);
  EXPECT_EQ(receiver.topic, u"QX.S.US.MSFT");
  EXPECT_EQ(receiver.number, 7);
  EXPECT_EQ(receiver.receiverAfter, nullptr);  // detached: nothing more reaches the receiver
  rec->SetNumber(0, 8);
  ASSERT_TRUE(StoreEngine().Flush());
  EXPECT_EQ(receiver.calls.load(), 1);
  // The delivery destroyed the wrapper on its way out: its own cookie is revoked.
  EXPECT_TRUE(qxtest::WaitUntil([&] { return qx::com::GlobalInterfaceTableLiveCount() <= cookies; }));
}

TEST(BaseDataLifetime, WithoutADeliveryTheDeleteDestroysAtOnce) {
  StoreRecord rec(u"QX.S.US.IBM");
  const std::size_t cookies = qx::com::GlobalInterfaceTableLiveCount();
  LateReader receiver;
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), &receiver);
  ASSERT_TRUE(d);
  ASSERT_NE(d->GetOwnCookie(), 0u);
  d.reset();
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), cookies);
  rec->SetNumber(0, 1);
  ASSERT_TRUE(StoreEngine().Flush());
  EXPECT_EQ(receiver.calls.load(), 0);
}

}  // namespace
