// Series topics while the market runs fast: sessions subscribe and drop
// series topics, a test thread appends, republishes and resets, and the
// series of the one topic kept throughout stays whole.
#include <atomic>
#include <thread>

#include "contracts/series.h"
#include "market_fixture.h"
#include "sim/host/series.h"
#include "tests/support/wait.h"

namespace market_test {
namespace {

namespace cs = ::qx::contracts::series;

// Checks that a series stays complete while live trades, manual appends, republishing and topic
// churn all touch the host together. KeyInt reads a record's integer key of either width and gives
// INT64_MIN for any other type. The test holds one topic throughout, lets three threads open
// sessions on other topics and a fourth work on the held one, then stops the market and decodes
// the published bytes item by item against the record's count.
std::int64_t KeyInt(const Record& r, std::u16string_view name) {
  const Variant v = Key(r, name);
  return v.vt == VT_I4 ? v.lVal : v.vt == VT_I8 ? v.llVal : INT64_MIN;
}

TEST_F(MarketTest, SeriesTakeTradesWhileTopicsComeAndGo) {
  const std::u16string kept = u"KS.0.0.0.0." + std::u16string(kFuture);
  const std::u16string churned[] = {u"KS.1.0.0.0." + std::u16string(kFuture),
                                    u"OPT2.1.0.0.REAL.0." + std::u16string(kOption),
                                    u"OPT.REAL." + std::u16string(kOption), u"KS.0.0.0.0." + std::u16string(kStock),
                                    u"GK.REAL.0.0." + std::u16string(kOption)};
  Host().AddSeriesDefinition({.topic = u"*", .length = 50});
  Host().SetMarketRate(20000);
  Host().StartMarket();
  auto& keeper = NewSession();
  auto rec = Subscribe(keeper, kept);
  ASSERT_TRUE(rec);

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        auto session = sim::host::OpenSession({});
        for (const std::u16string& topic : churned) session->SubscribeTopic(topic);
        Host().AppendSeries(churned[(t + round) % 2], 3);
        if (round % 5 == 0) Host().PublishSeries(churned[round % 5]);
        if (round % 7 == 0) Host().ResetSeries(churned[0]);
        // Drops one of the five topics by hand. The other four are left to the session's end, by
        // Close on even rounds and by leaving scope on odd ones.
        session->UnsubscribeTopic(churned[round % 5]);
        if (round % 2 == 0) session->Close();
      }
    });
  }
  std::thread controls([&] {
    for (int i = 0; i < 60; ++i) {
      Host().AppendSeries(kept, 5);
      // Both payload forms take turns: i = 0, 20 and 40 publish a byte array, i = 10, 30 and 50 a
      // section.
      if (i % 10 == 0)
        Host().PublishSeries(kept,
                             {.form = i % 20 ? sim::host::PayloadForm::Section : sim::host::PayloadForm::ByteArray});
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  controls.join();
  // The market keeps adding to the kept series.
  const std::int64_t before = KeyInt(*rec, cs::kKeyItemCount);
  EXPECT_TRUE(qxtest::WaitUntil([&] { return KeyInt(*rec, cs::kKeyItemCount) > before + 10; }));
  // The count has to stand still before it is read, or trades arriving later would make the
  // payload longer than the count.
  Host().StopMarket();

  // Whole: the payload and the incremental items add up to "ItemCount",
  // the total volume grows item by item.
  const std::int64_t items = KeyInt(*rec, cs::kKeyItemCount);
  // At least the 50 items of the definition and 60 appends of 5, so 350, with market trades on
  // top.
  EXPECT_GE(items, 50 + 60 * 5);
  ASSERT_TRUE(Host().PublishSeries(kept, {.form = sim::host::PayloadForm::ByteArray}));
  const Variant data = Key(*rec, cs::kKeyHistoryData);
  ASSERT_EQ(VT_ARRAY | VT_UI1, data.vt);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(S_OK, SafeArrayToVector(data.parray, &bytes));
  std::uint16_t count = 0;
  std::uint32_t wide = 0;
  std::memcpy(&count, bytes.data(), 2);
  std::size_t at = 2;
  std::uint64_t n = count;
  // A 16-bit count of 0xFFFF means the real count follows as 32 bits, so items start at byte 6
  // instead of 2.
  if (count == 0xFFFF) {
    std::memcpy(&wide, bytes.data() + 2, 4);
    n = wide;
    at = 6;
  }
  ASSERT_EQ(static_cast<std::uint64_t>(items), n);
  ASSERT_EQ(at + n * sizeof(cs::Ticker3), bytes.size());
  std::int64_t volume = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    cs::Ticker3 t;
    std::memcpy(&t, bytes.data() + at + i * sizeof(t), sizeof(t));
    // Each total is the previous total plus this item's quantity, starting from zero: quantities 3
    // and 2 need totals 3 and 5. A lost or repeated item breaks the sum.
    ASSERT_EQ(volume + t.quantity, t.volume) << i;
    ASSERT_LT(t.bid, t.ask) << i;
    volume = t.volume;
  }
  Host().Reset();
  EXPECT_FALSE(Host().ServesSeries(kept));
  EXPECT_EQ(0u, Host().MarketTopicCount());
}

}  // namespace
}  // namespace market_test
