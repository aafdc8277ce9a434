// Several bridges called from several threads while the host pushes events,
// updates records and bridges come and go.
#include <atomic>
#include <thread>

#include "bridge_fixture.h"

namespace bridge_test {
namespace {

using sim::host::JournalKind;

// Loads the host from many threads at once and then checks that nothing was lost, duplicated or
// reordered. Each worker thread drives its own connected bridge through subscribe, record, query
// and log calls, while one thread pushes events and another keeps connecting short-lived bridges.
// The pushing thread clears the shared flag when it finishes, which ends the connecting loop, so
// both can be joined. Totals and event order are compared only after the joins.
TEST_F(BridgeTest, BridgesAndThreadsWhileTheHostPushes) {
  constexpr int kBridges = 4;
  constexpr int kCalls = 150;
  constexpr int kPushes = 150;
  std::vector<std::unique_ptr<Bridge>> bridges;
  for (int i = 0; i < kBridges; ++i) {
    bridges.push_back(NewBridge());
    ASSERT_EQ(VT_EMPTY, bridges.back()->Connect().vt);
    // Connecting delivers two events to the sink. Waiting for both here fixes where the pushes
    // start, so push i is later found at index 2 + i.
    ASSERT_EQ(2u, bridges.back()->Sink().WaitCount(2).size());
  }

  std::atomic<int> wrong{0};
  std::atomic<bool> pushing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBridges; ++t) {
    threads.emplace_back([&, t] {
      Bridge& b = *bridges[t];
      for (int i = 0; i < kCalls; ++i) {
        // Seven topics per thread, with the thread number in the name, so no two workers share one
        // and topics repeat from i = 7 on.
        const std::u16string topic = u"CONC." + Widen(std::to_string(t)) + u"." + Widen(std::to_string(i % 7));
        Variant c;
        qx::com::InvokeDispatch(b.Disp(), qx::contracts::bridge::DISPID_SubscribeTopic, DISPATCH_METHOD, c.Receive(),
                                topic);
        if (c.ToInt32() == 0) ++wrong;
        Variant g;
        qx::com::InvokeDispatch(b.Disp(), qx::contracts::bridge::DISPID_GetTopicRecord, DISPATCH_METHOD, g.Receive(),
                                u"StatusInfo");
        if (g.ToInt32() == 0) ++wrong;
        Variant q;
        qx::com::InvokeDispatch(b.Disp(), qx::contracts::bridge::DISPID_Query, DISPATCH_METHOD, q.Receive(),
                                qx::contracts::bridge::kQueryMaxRtSubCount, 1, u"SIMUSER01",
                                static_cast<VARIANT*>(nullptr));
        if (Text(q) != u"2000:SIMUSER01") ++wrong;
        qx::com::InvokeDispatch(b.Disp(), qx::contracts::bridge::DISPID_WriteLog, DISPATCH_METHOD, nullptr, u"line");
        if (i % 10 == 0)
          qx::com::InvokeDispatch(b.Disp(), qx::contracts::bridge::DISPID_UnsubscribeTopic, DISPATCH_METHOD, nullptr,
                                  topic);
      }
    });
  }
  // Bridges that come and go while events are pushed to every connected session.
  threads.emplace_back([&] {
    while (pushing.load()) {
      Bridge transient(factory_);
      qx::com::InvokeDispatch(transient.Disp(), qx::contracts::bridge::DISPID_Connect, DISPATCH_METHOD, nullptr, u"h",
                              u"s", u"k", 1);
    }
  });
  std::thread pusher([&] {
    for (int i = 0; i < kPushes; ++i) {
      Host().SendSetTopic(u"API_Seq", 1, i, Widen(std::to_string(i)), Variant());
      Host().UpdateRecord(u"StatusInfo", {sim::host::FieldUpdate::Field(u"Quote", Variant(std::int32_t{i}))});
    }
    // Must come after the last push, as the connecting thread loops until it sees this.
    pushing = false;
  });
  pusher.join();
  for (auto& th : threads) th.join();

  EXPECT_EQ(0, wrong.load());
  for (auto& b : bridges) {
    // Two connect events plus 150 pushes make 152. The record updates sent between pushes must add
    // no event, or the indexes below would shift.
    auto got = b->Sink().WaitCount(2 + kPushes, 10000);
    ASSERT_EQ(static_cast<std::size_t>(2 + kPushes), got.size());
    for (int i = 0; i < kPushes; ++i) {  // each bridge sees the pushes in order
      EXPECT_EQ(qx::contracts::bridge::DISPID_SetTopic, got[2 + i].id);
      EXPECT_EQ(i, got[2 + i].b);
    }
  }
  // 4 bridges times 150 calls give 600 lines, in the journal and in the host's log alike.
  EXPECT_EQ(static_cast<std::size_t>(kBridges * kCalls), J().Entries(JournalKind::WriteLog).size());
  EXPECT_EQ(static_cast<std::size_t>(kBridges * kCalls), Host().LogLines().size());
  bridges.clear();
  EXPECT_TRUE(Host().Sessions().empty());
}

}  // namespace
}  // namespace bridge_test
