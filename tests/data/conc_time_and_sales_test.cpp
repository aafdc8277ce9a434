// The time-and-sales object read by client threads (GetItem, GetItem2,
// GetItemData, ItemCount) while notifications load, append, reset and
// release its series: every item handed out is one whole tick.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "time_and_sales_fixture.h"

namespace {

using namespace tastest;

// Every tick the writer makes has bid = price - 1 and ask = price + 1.
bool Whole(qdiTimeAndSalesItem* item) {
  // Neighbouring ticks differ by 1.0 in price, so a mix of two shows: the bid 99 of the tick at
  // 100 does not fit the price 101 of the next.
  const LONGLONG price = Prop(item, &qdiTimeAndSalesItem::get_TradingPrice);
  return Prop(item, &qdiTimeAndSalesItem::get_Bid) == price - kOne &&
         Prop(item, &qdiTimeAndSalesItem::get_Ask) == price + kOne;
}

// Field order of a live tick in the record: the price comes fifth, after bid and ask. The table
// rows below use another order, so the two lists are not interchangeable.
std::vector<std::int64_t> Fields(std::int32_t time, std::int64_t price) {
  return {20240603, time, price - kOne, price + kOne, price, 1, 100, 5};
}

// One row of the table form has 15 values, with the price at index 2, the bid at 5 and the ask at
// 6. Prices start at 50.0.
std::vector<std::vector<std::int64_t>> Rows(int n) {
  std::vector<std::vector<std::int64_t>> rows;
  for (int i = 0; i < n; ++i) {
    const std::int64_t price = (50 + i) * kOne;
    rows.push_back({20240603, 90000 + i, price, 1, 100, price - kOne, price + kOne, 0, 0, 5, 90000 + i, 0, 0, 0, 0});
  }
  return rows;
}

class ConcurrentTimeAndSales : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentTimeAndSales, ReadersSeeWholeTicksWhileTheSeriesChanges) {
  // The parameter is written to the Version key and also picks the payload form, 1 for the table
  // and 0 for the array. Both must agree.
  const int version = GetParam();
  Series s(u"KS.0.0.0.X.QX.F.TWSE.TXF.202406");
  s.SetKey(u"Version", version);
  std::vector<Ticker3> history;
  for (int i = 0; i < 300; ++i) history.push_back(Tick(20240603, 90000 + i, (100 + i) * kOne));
  const Bytes payload = version == 1 ? TablePayload(15, Rows(300)) : ArrayPayload(history);

  std::atomic<bool> done{false};
  std::atomic<long> seen{0}, torn{0};
  auto reader = [&](bool byIndex) {
    auto item = NewItem();
    long i = 0;
    while (!done.load()) {
      // The count can change before GetItem runs, so a refused index is simply not counted. The
      // test for a positive count also keeps the modulo from dividing by zero.
      const LONG count = s.ItemCount();
      if (count > 0) {
        if (GetItem(s, static_cast<LONG>(i++ % count), item.Get(), byIndex)) {
          seen.fetch_add(1);
          if (!Whole(item.Get())) torn.fetch_add(1);
        }
        const std::u16string text = s.Data(0, count - 1);
        if (!text.empty() && text.substr(text.size() - 2) != u"\r\n") torn.fetch_add(1);
      }
      BSTR address = nullptr;
      s->GetItemData(-1, 7, &address);
      SysFreeString(address);
    }
  };
  // The readers start before the first load and so also meet an empty series. They differ only in
  // the byIndex flag given to GetItem.
  std::thread r1(reader, false), r2(reader, true);
  s.SetArrayPayload(payload);
  s.Notify(2);
  // The rounds start after a reader has received an item, so the final torn count rests on real
  // reads. A failed wait must not leave the test here, since both threads still have to be joined.
  EXPECT_TRUE(qxtest::WaitUntil([&] { return seen.load() > 0; }));

  for (int round = 0; round < 30; ++round) {
    s.SetArrayPayload(payload);
    s.SetKey(u"ItemCount", 0);
    s.Notify(2);
    for (int k = 0; k < 20; ++k) {
      // The tick's fields and the new count are written before the notification that announces
      // them. Tick k goes to slot k and raises the count to 301 + k, from 301 to 320.
      s.SetItemFields(k, Fields(100000 + k, (1000 + k) * kOne));
      s.SetKey(u"ItemCount", 300 + k + 1);
      s.Notify(3);
      // Memory is released in the middle of a round, after the eleventh live tick, so the nine
      // ticks that follow arrive at a series that has just given up its memory.
      if (k == 10) s->ReleaseMemory();
    }
    if (round % 3 == 2) s.Notify(4);
  }
  done.store(true);
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConcurrentTimeAndSales, ::testing::Values(0, 1));

}  // namespace
