// The host message handler on several threads at once: general query results
// racing for one pending count, store updates racing with readers and with
// the destruction of the system records, and the process-wide option lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hostmsg_fixture.h"
#include "tests/support/wait.h"

namespace hostmsg {
namespace {

using H = CHostMessageHandler;

// The pending key is the query text, a colon and the command code, here "Orders:1". Four threads
// send 20 results each, 80 in all, against a count of 50, so exactly 50 may be posted and 30 must
// be dropped. A check and a decrement that were not one step would let extra results through.
TEST_F(HostMsgTest, ConcurrentQueryResultsDeliverExactlyThePendingCount) {
  ctx_->pending[u"Orders:1"] = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      Variant result(u"r");
      for (int i = 0; i < 20; ++i) H().OnSystemCommand(6, 1, u"Orders", &result);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(50u, ctx_->PostsOf("Query").size());
  EXPECT_TRUE(ctx_->pending.empty());
}

TEST_F(HostMsgTest, UpdatesRaceWithReadersAndDestruction) {
  Login();
  std::atomic<bool> stop{false};
  std::atomic<long> updates{0}, reads{0};
  std::vector<std::thread> writers;
  const std::u16string topics[] = {u"StatusInfo", u"VantoSystemTime", u"PERMISSIONS.EXCHANGES", u"GeneralService"};
  for (const auto& topic : topics) {
    // The topic is captured by copy because the thread outlives the loop iteration that started
    // it.
    writers.emplace_back([&, topic] {
      for (std::int32_t i = 0; !stop.load(); ++i) {
        // The remainder makes each value differ from the one before it, so no write repeats the
        // stored value.
        Host().UpdateRecord(topic, {sim::host::FieldUpdate::Field(u"Quote", Variant(i % 5))});
        ++updates;
      }
    });
  }
  std::thread reader([&] {
    for (; !stop.load(); ++reads) {
      (void)H().SystemTimeText();
      (void)H().ExchangeList();
      H().WithRecord(H::kGeneralService, [](CBaseData& r) { (void)r.GetStringByKey(u"QuoteServer"); });
      H().WithSystemRecord(u"EXCHANGES", [](CBaseData& r) { (void)r.GetI4ByKey(u"QuoteExgType", 0); });
    }
  });
  // Destroyed only once the writers and the reader are well under way.
  EXPECT_TRUE(qxtest::WaitUntil([&] { return updates.load() >= 20000 && reads.load() >= 2000; }));
  // The writers and the reader are still running here; stop is set only afterwards, so the
  // destruction really overlaps with both.
  H().DestroySystemRecords();
  stop.store(true);
  for (auto& th : writers) th.join();
  reader.join();
  // Joining, flushing and then clearing the posts keeps leftovers of the race from being counted
  // against the single update below.
  Flush();

  ctx_->ClearPosts();
  Host().UpdateRecord(u"StatusInfo", {sim::host::FieldUpdate::Field(u"Quote", Variant(std::int32_t{77}))});
  Flush();
  EXPECT_TRUE(ctx_->Posts().empty());
  EXPECT_FALSE(H().HasSystemRecord(u"EXCHANGES"));
}

TEST_F(HostMsgTest, OptionListsReloadWhileRead) {
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    // The loader ends by itself after 50 reloads and only then releases the reader, so lookups
    // overlap with the reloads.
    for (int i = 0; i < 50; ++i) H::LoadOptionDataLists(ctx_->Bridge());
    stop.store(true);
  });
  std::thread reader([&] {
    std::u16string v;
    while (!stop.load()) {
      (void)H::IsUnderlyingSymbol(u"QX.O.TWF.TXO.202406.C.21000");
      (void)H::LookupFutureOption(u"TWF.TXF", &v);
    }
  });
  loader.join();
  reader.join();
  EXPECT_TRUE(H::IsUnderlyingSymbol(u"QX.O.TWF.TXO.202406.C.21000"));
  std::u16string v;
  EXPECT_TRUE(H::LookupFutureOption(u"TWF.TXF", &v));
  EXPECT_EQ(u"TWF.TXO", v);
}

}  // namespace
}  // namespace hostmsg
