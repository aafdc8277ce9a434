// The time-and-sales object against series records of the simulated store:
// full loads from named sections and byte arrays (tick arrays, widened
// history ticks, value tables, statistics bars and tables), incremental
// items, Status 2/3/4/5, the trade time rule, GetItem / GetItem2 into the
// module's item and into a late-bound one, the text export, ReleaseMemory,
// refresh-mode segments, the back-adjustment hook and malformed payloads.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/utf.h"
#include "data/series/back_adjust.h"
#include "time_and_sales_fixture.h"

namespace {

using namespace tastest;
using qx::data::series::CTimeAndSales;
using qx::data::series::CTimeAndSalesItem;
using qx::data::series::NormalizeTradeTime;

constexpr char16_t kTickTopic[] = u"KS.0.20240601.0.X.QX.F.TWSE.TXF.202406";

std::vector<Ticker3> Ticks(int n, std::int32_t firstTime = 90000) {
  std::vector<Ticker3> ticks;
  for (int i = 0; i < n; ++i) ticks.push_back(Tick(20240603, firstTime + i, (100 + i) * kOne));
  return ticks;
}

std::vector<Ticker2> Narrowed(const std::vector<Ticker3>& ticks) {
  std::vector<Ticker2> out;
  for (const Ticker3& t : ticks) out.push_back(Narrow(t));
  return out;
}

// A tick series fully loaded from a section of history ticks.
void LoadSection(Series& s, const std::vector<Ticker3>& ticks) {
  s.SetSectionPayload(ArrayPayload(Narrowed(ticks)));
  s.Notify(2);
}

TEST(TimeAndSales, TradeTimeRule) {
  struct Case {
    std::int32_t raw, format, precise;
    std::int32_t filled;
    std::int64_t preciseOut;
  } const cases[] = {
      {93015123, 1, 0, 93015, 93015123000},       // milliseconds appended
      {93015, 1, 0, 93, 93015000},                // format 1 always divides
      {93015123, 2, 0, 93, 93015123},             // microseconds appended
      {93015123, 0, 0, 93015, 93015123000},       // format 0, three more digits
      {1430151234, 0, 0, 1430, 1430151234},       // ten digits: six more
      {240000, 0, 0, 240, 240000000},             // from 240000 on the digits are sub-second ones
      {93015, 0, 93015123, 93015, 93015123000},   // precise time with milliseconds
      {93015, 0, 930151234, 93015, 93015000000},  // ten thousand times the time: neither form
      {93015, 0, 0, 93015, 93015000000},
      {0, 0, 5, 0, 0},  // no division by a zero time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto t = NormalizeTradeTime(c.raw, c.format, c.precise);
    EXPECT_EQ(t.filled, c.filled);
    EXPECT_EQ(t.precise, c.preciseOut);
  }
}

TEST(TimeAndSales, StatusFiveAcknowledgesWithoutData) {
  Series s(kTickTopic);
  s.Notify(5);
  EXPECT_EQ(s.ItemCount(), -9999);
  EXPECT_EQ(s.Publish(), 1);
  auto item = NewItem();
  for (LONG i : {-1, 0, 1}) EXPECT_FALSE(GetItem(s, i, item.Get()));
  EXPECT_EQ(s.Data(0, 0), u"");
  // A tick topic's Status 5 does not count as the first load: the next
  // notification loads whatever its Status.
  LoadSection(s, Ticks(3));
  EXPECT_EQ(s.ItemCount(), 3);
  EXPECT_TRUE(GetItem(s, 2, item.Get()));
}

TEST(TimeAndSales, ReleaseMemoryAfterAnAcknowledgementKeepsItsCount) {
  // Status 5 keeps the ticks already held; releasing them must not turn the
  // acknowledged count into a count of items that GetItem refuses.
  Series s(kTickTopic);
  LoadSection(s, Ticks(30));
  s.Notify(5);
  ASSERT_EQ(s.ItemCount(), -9999);
  s->ReleaseMemory();
  EXPECT_EQ(s.ItemCount(), -9999);
  LoadSection(s, Ticks(3));
  EXPECT_EQ(s.ItemCount(), 3);
}

TEST(TimeAndSales, FullLoadFromHistorySectionAndByteArray) {
  const std::vector<Ticker3> ticks = Ticks(3);
  Series fromSection(kTickTopic), fromArray(kTickTopic);
  fromSection.SetSectionPayload(ArrayPayload(Narrowed(ticks)));
  fromSection.Notify(2);
  fromArray.SetArrayPayload(ArrayPayload(ticks));
  fromArray.Notify(2);
  for (Series* s : {&fromSection, &fromArray}) {
    EXPECT_EQ(s->ItemCount(), 3);
    EXPECT_EQ(s->Publish(), 1);
    auto item = NewItem();
    ASSERT_TRUE(GetItem(*s, 1, item.Get()));
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_ItemIndex), 1);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240603);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 90001);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 101 * kOne);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Bid), 100 * kOne);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Ask), 102 * kOne);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradeQuantity), 3);
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradeVolume), 1001);
    EXPECT_EQ(Value(item.Get(), u"OI"), 777);
    EXPECT_EQ(Value(item.Get(), u"TickSize"), kOne);
    EXPECT_FALSE(GetItem(*s, 3, item.Get()));
  }
  BSTR symbol = nullptr;
  fromSection->get_Symbol(&symbol);
  EXPECT_EQ(std::u16string(BstrView(symbol)), u"QX.F.TWSE.TXF.202406");
  SysFreeString(symbol);
  LONG type = 0;
  fromSection->get_SecurityType(&type);
  EXPECT_EQ(type, 2);
}

TEST(TimeAndSales, PreciseTimeOnlyThroughGetItem) {
  Series s(kTickTopic);
  s.SetArrayPayload(ArrayPayload(std::vector<Ticker3>{Tick(20240603, 93015, kOne, 93015123)}));
  s.Notify(2);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 0, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_PreciseTime), 93015123000);
  ASSERT_TRUE(GetItem(s, 0, item.Get(), true));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_PreciseTime), 93015000000);

  Series ms(kTickTopic);
  ms.SetKey(u"TradeTimeFormat", 1);
  ms.SetArrayPayload(ArrayPayload(std::vector<Ticker3>{Tick(20240603, 93015123, kOne)}));
  ms.Notify(2);
  ASSERT_TRUE(GetItem(ms, 0, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 93015);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_PreciseTime), 93015123000);
}

TEST(TimeAndSales, ItemDataExportsLines) {
  Series s(kTickTopic);
  std::vector<Ticker3> ticks = {Tick(20240603, 143015, 100 * kOne), Tick(20240603, 143015, 101 * kOne),
                                Tick(20240603, 143015123, 102 * kOne), Tick(20240603, 1430151234, 103 * kOne)};
  s.SetArrayPayload(ArrayPayload(ticks));
  s.Notify(2);
  EXPECT_EQ(s.Data(0, 1),
            u"20240603|143015|990000000000|1010000000000|1000000000000|3|1015|143015000000\r\n"
            u"20240603|143015|1000000000000|1020000000000|1010000000000|3|1015|143015000000\r\n");
  EXPECT_EQ(s.Data(2, 3),
            u"20240603|143015|1010000000000|1030000000000|1020000000000|3|1123|143015123000\r\n"
            u"20240603|1430|1020000000000|1040000000000|1030000000000|3|1234|1430151234\r\n");
  const std::pair<LONG, LONG> outside[] = {{1, 0}, {-2, 1}, {0, 4}, {4, 4}};
  for (auto [first, last] : outside) EXPECT_EQ(s.Data(first, last), u"") << first << "," << last;
}

TEST(TimeAndSales, ItemDataSingleValues) {
  Series s(u"KS.0|SUF.P77.20240131150000.X.QX.F.TWSE.TXF.202406");
  s->put_DataCookie(-1);
  s->put_DataCookie(500000);  // 0.5 in 10^-6 units
  s.SetKey(u"IsMoreData", 0);
  s.SetArrayPayload(ArrayPayload(Ticks(1)));
  s.Notify(2);
  EXPECT_EQ(s.Data(-1, 1), u"77");
  EXPECT_EQ(s.Data(-1, 2), u"SUF");
  EXPECT_EQ(s.Data(-1, 3), u"P77");
  EXPECT_EQ(s.Data(-1, 4), u"20240131150000");  // the full text; EndTime keeps 32 bits
  EXPECT_EQ(s.Data(-1, 5), u"0");
  EXPECT_EQ(s.Data(-1, 6), u"5000000000");
  EXPECT_EQ(s.Data(-1, 7), u"0");  // no tick table
  EXPECT_EQ(s.Data(-1, 8), u"");
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 0, item.Get()));
  EXPECT_EQ(Value(item.Get(), u"TickSize"), 5000000000);
}

TEST(TimeAndSales, MidPriceOfTheItem) {
  auto item = NewItem();
  item->put_Bid(100 * kOne);
  item->put_Ask(101 * kOne);
  item->put_TradingPrice(100 * kOne);
  // Without "TickSize" the grid is whole units: 100.5 is off the grid, and
  // 100 is nearer to the last price.
  EXPECT_EQ(Value(item.Get(), u"MidPrice"), 100 * kOne);
  EXPECT_EQ(Value2(item.Get(), -1), 100 * kOne);
  item->SetItemValue(BStr(u"TickSize"), kOne / 2);
  EXPECT_EQ(Value(item.Get(), u"MidPrice"), 1005 * kOne / 10);
  // Keys are case-sensitive; absent keys read 0.
  EXPECT_EQ(Value(item.Get(), u"ticksize"), 0);
}

TEST(TimeAndSales, ItemIndexedArray) {
  auto item = NewItem();
  item->SetItemValue2(3, 42);
  EXPECT_EQ(Value2(item.Get(), 3), 42);
  EXPECT_EQ(Value2(item.Get(), 1), kNone);  // grown entries
  EXPECT_EQ(Value2(item.Get(), 4), kNone);  // beyond the array
  EXPECT_EQ(Value2(item.Get(), -2), kNone);
  item->SetItemValue2(-1, 38);
  EXPECT_EQ(Value2(item.Get(), 3), kNone);                   // emptied
  item->SetItemValue2(CTimeAndSalesItem::kMaxIndex + 1, 1);  // refused rather than sized
  EXPECT_EQ(Value2(item.Get(), CTimeAndSalesItem::kMaxIndex + 1), kNone);
}

TEST(TimeAndSales, DataCookieProtocol) {
  Series s(kTickTopic);
  s.SetArrayPayload(ArrayPayload(Ticks(2)));
  s->put_DataCookie(-1);
  s->put_DataCookie(5000);
  EXPECT_EQ(s.ItemCount(), 0);  // a tick size, not a cookie
  EXPECT_EQ(s.Data(-1, 6), u"50000000");
  // In refresh mode a value after -1 is a store cookie.
  s->put_DataCookie(-2);
  s->put_DataCookie(-1);
  s.SetSectionPayload(ArrayPayload(Narrowed(Ticks(2))));
  s.Notify(2);
  EXPECT_EQ(s.ItemCount(), 2);
  EXPECT_EQ(s.Data(-1, 6), u"50000000");
  // A value that names no store record changes nothing.
  s->put_DataCookie(123456789);
  EXPECT_EQ(s.ItemCount(), 2);
}

TEST(TimeAndSales, IncrementalItemsAppendAfterTheHistory) {
  Series s(kTickTopic);
  s.SetKey(u"ItemCount", 4);  // history of 3 and one item in the record
  s.SetItemFields(0, {20240603, 93100, 99 * kOne, 101 * kOne, 100 * kOne, 5, 2000, 888});
  LoadSection(s, Ticks(3));
  EXPECT_EQ(s.ItemCount(), 4);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 3, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 93100);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 100 * kOne);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradeQuantity), 5);
  EXPECT_EQ(Value(item.Get(), u"OI"), 888);

  // Status 3: only items beyond those loaded; a count that does not grow
  // publishes nothing.
  s.SetItemFields(1, {20240603, 93101, 0, 0, 200 * kOne, 1, 2001, 889});
  s.SetKey(u"ItemCount", 5);
  s.Notify(3);
  EXPECT_EQ(s.ItemCount(), 5);
  EXPECT_EQ(s.Publish(), 1);
  s.Notify(3);
  EXPECT_EQ(s.ItemCount(), 5);
  EXPECT_EQ(s.Publish(), 0);
  ASSERT_TRUE(GetItem(s, 4, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 200 * kOne);
}

TEST(TimeAndSales, FieldCountShapesTheItems) {
  struct Case {
    std::int32_t fieldCount;  // as the record gives it
    std::int32_t perItem;     // as the object reads it
  } const cases[] = {{0, 8}, {-3, 8}, {10, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fieldCount);
    Series s(kTickTopic);
    s.SetKey(u"FieldCount", c.fieldCount);
    s.SetItemFields(0, {20240603, 93100, 1, 2, 3 * kOne, 4, 5, 6}, c.perItem);
    s.SetItemFields(1, {20240603, 93101, 1, 2, 7 * kOne, 4, 5, 6}, c.perItem);
    s.SetKey(u"ItemCount", 2);
    s.Notify(2);  // no payload: the items alone
    EXPECT_EQ(s.ItemCount(), 2);
    auto item = NewItem();
    ASSERT_TRUE(GetItem(s, 1, item.Get()));
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 7 * kOne);
  }
}

TEST(TimeAndSales, HugeItemCountIsBounded) {
  Series s(kTickTopic);
  s.SetKey(u"FieldCount", 1000000000);
  s.SetKey(u"ItemCount", 2000000000);
  s.Notify(2);
  // Only the items whose fields have 32-bit indexes exist.
  EXPECT_EQ(s.ItemCount(), 2);
}

TEST(TimeAndSales, ReleaseMemoryKeepsTheNewestTen) {
  Series s(kTickTopic);
  LoadSection(s, Ticks(5000, 100000));
  s->ReleaseMemory();
  EXPECT_EQ(s.ItemCount(), 10);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 9, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 104999);
  EXPECT_FALSE(GetItem(s, 10, item.Get()));
  s.SetItemFields(0, {20240603, 120000, 0, 0, 7 * kOne, 1, 1, 1});
  s.SetKey(u"ItemCount", 5001);
  s.Notify(3);
  EXPECT_EQ(s.ItemCount(), 11);
  ASSERT_TRUE(GetItem(s, 10, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 120000);
  // A reload starts the numbering again.
  s.SetKey(u"ItemCount", 0);
  LoadSection(s, Ticks(20));
  EXPECT_EQ(s.ItemCount(), 20);
  EXPECT_TRUE(GetItem(s, 19, item.Get()));
}

TEST(TimeAndSales, StatusFourClearsMidStream) {
  Series s(kTickTopic);
  LoadSection(s, Ticks(3));
  s.Notify(4);
  EXPECT_EQ(s.ItemCount(), 0);
  EXPECT_EQ(s.Publish(), 1);
  auto item = NewItem();
  EXPECT_FALSE(GetItem(s, 0, item.Get()));
  EXPECT_EQ(s.Data(0, 0), u"");
  // After the reset the record's items count from 0 again.
  s.SetItemFields(0, {20240604, 90000, 0, 0, 9 * kOne, 1, 1, 1});
  s.SetKey(u"ItemCount", 1);
  s.Notify(3);
  EXPECT_EQ(s.ItemCount(), 1);
  ASSERT_TRUE(GetItem(s, 0, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240604);
}

TEST(TimeAndSales, MissingAndMalformedPayloads) {
  const std::vector<Ticker3> ticks = Ticks(3);
  Bytes truncated = ArrayPayload(Narrowed(ticks));
  truncated.pop_back();  // one byte short of the last tick
  struct Case {
    const char* what;
    std::function<void(Series&)> set;
    LONG count;  // after a first load of 3 ticks
  } const cases[] = {
      {"section vanished", [](Series& s) { s.SetSectionName(u"tas_test_no_such_section", 100); }, 3},
      {"section shorter than its length",
       [&](Series& s) {
         s.SetSectionPayload(ArrayPayload(Narrowed(ticks)));
         s.Record()->SetHashInt64(u"HistoryDataLen", 1 << 20);
       },
       3},
      {"zero length", [](Series& s) { s.SetSectionName(u"whatever", 0); }, 3},
      {"empty byte array", [](Series& s) { s.SetArrayPayload({}); }, 3},
      {"count beyond the bytes", [&](Series& s) { s.SetSectionPayload(truncated); }, 0},
      {"table header negative",
       [](Series& s) {
         s.SetKey(u"Version", 1);
         s.SetArrayPayload(TablePayload(-1, {}));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Series s(kTickTopic);
    LoadSection(s, ticks);
    c.set(s);
    s.Notify(2);
    EXPECT_EQ(s.ItemCount(), c.count);
    auto item = NewItem();
    EXPECT_EQ(GetItem(s, 0, item.Get()), c.count > 0);
    EXPECT_EQ(s.Data(0, 0).empty(), c.count == 0);
  }
}

std::vector<std::int64_t> TableRow(std::int64_t date, std::int64_t time, std::int64_t price) {
  // date, time, price, quantity, volume, bid, ask, two more, OI, trade time, ...
  return {date, time, price, 4, 5000, price - kOne, price + kOne, 70, 80, 999, time * 1000, 110, 120, 130, 140};
}

TEST(TimeAndSales, VersionOneTickTable) {
  Series s(kTickTopic);
  s.SetKey(u"Version", 1);
  s.SetKey(u"TradeTimeFormat", 1);
  s.SetArrayPayload(TablePayload(15, {TableRow(20240603, 90000, 10 * kOne), TableRow(20240603, 90001, 11 * kOne)}));
  s.SetKey(u"ItemCount", 3);
  s.SetKey(u"FieldCount", 15);
  // Record fields in item order: date, time, bid, ask, price, quantity,
  // volume, OI, then the slots 7, 8, 11, 12, 13, 14 and the trade time.
  s.SetItemFields(
      0, {20240603, 90002, 11 * kOne, 13 * kOne, 12 * kOne, 6, 6000, 1234, 71, 81, 111, 121, 131, 141, 90002000}, 15);
  s.Notify(2);
  EXPECT_EQ(s.ItemCount(), 3);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 1, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 11 * kOne);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Bid), 10 * kOne);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradeVolume), 5000);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 90001);  // slot 10 in milliseconds
  EXPECT_EQ(Value(item.Get(), u"OI"), 999);
  EXPECT_EQ(Value2(item.Get(), 7), 70);  // every slot by index
  ASSERT_TRUE(GetItem(s, 2, item.Get()));
  const std::int64_t expected[15] = {20240603, 90002, 12 * kOne, 6,   6000, 11 * kOne, 13 * kOne, 71,
                                     81,       1234,  90002000,  111, 121,  131,       141};
  for (int slot = 0; slot < 15; ++slot) EXPECT_EQ(Value2(item.Get(), slot), expected[slot]) << slot;
  EXPECT_EQ(s.Data(0, 2), u"");  // the text export covers the tick array only

  // The table's buffer for in-process readers: header, then the rows.
  const std::u16string address = s.Data(-1, 7);
  std::int64_t p = 0;
  const std::string a = qx::Utf16ToUtf8(address);
  std::from_chars(a.data(), a.data() + a.size(), p);
  ASSERT_NE(p, 0);
  const auto* buffer = reinterpret_cast<const std::int64_t*>(p);
  EXPECT_EQ(buffer[1], 15);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(buffer[4 + 15 * 2 + 2], 12 * kOne);
  // It stays readable while the table grows and is released.
  s.SetKey(u"ItemCount", 2000);
  s.Notify(3);
  s->ReleaseMemory();
  EXPECT_EQ(s.ItemCount(), 10);
  EXPECT_EQ(buffer[4 + 15 * 2 + 2], 12 * kOne);
  // Rows after the release are numbered from the kept ones: host item 2000
  // is index 10.
  s.SetItemFields(2000 - 2, {20240604, 90003, 0, 0, 14 * kOne}, 15);
  s.SetKey(u"ItemCount", 2001);
  s.Notify(3);
  EXPECT_EQ(s.ItemCount(), 11);
  ASSERT_TRUE(GetItem(s, 10, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240604);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 14 * kOne);
}

TEST(TimeAndSales, NarrowTickTableIsNotWrittenPastItsRows) {
  Series s(kTickTopic);
  s.SetKey(u"Version", 1);
  s.SetArrayPayload(TablePayload(4, {{20240603, 90000, 10 * kOne, 1}}));
  // Rows 1 to 999: the last one ends the table's memory (a quantum of 1000
  // rows), so a row written with 15 slots would run past it.
  s.SetKey(u"ItemCount", 1000);
  s.SetKey(u"FieldCount", 15);
  s.SetItemFields(0, {20240603, 90001, 1, 2, 12 * kOne, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 15);
  s.SetItemFields(998, {20240603, 90002, 1, 2, 13 * kOne, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 15);
  s.Notify(2);
  EXPECT_EQ(s.ItemCount(), 1000);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 1, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 12 * kOne);
  EXPECT_EQ(Value2(item.Get(), 1), 90001);  // not overwritten by the row before
  ASSERT_TRUE(GetItem(s, 999, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 13 * kOne);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Bid), kNone);  // slot 5 does not exist
  EXPECT_EQ(Value2(item.Get(), 3), 6);
  ASSERT_TRUE(GetItem(s, 0, item.Get()));
  EXPECT_EQ(Value2(item.Get(), 1), 90000);
}

_KBAR Bar(std::int32_t day, std::int64_t volatility) {
  _KBAR b;
  std::memset(&b, 0, sizeof b);
  b.date = day;
  b.time = 1330;
  b.iv = volatility;
  b.biv = 11;
  b.siv = 12;
  b.high = 13;       // "25DCIV"
  b.intrinsic = 14;  // "PKDnCnt"
  b.callVol = 15;
  b.putOI = 16;
  b.hvW52 = 17;  // "25FPIV"
  return b;
}

TEST(TimeAndSales, StatisticsBars) {
  Series s(u"GT.0.0.0.QX.O.TWSE.TXO.202406.C.18000");
  s.SetKey(u"Version", 1);
  s.SetSectionPayload(ArrayPayload(std::vector<_KBAR>{Bar(20240603, 5 * kOne), Bar(20240604, 6 * kOne)}));
  s.Notify(2);
  EXPECT_EQ(s.ItemCount(), 2);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 1, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240604);
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 1330);
  struct Expect {
    const char16_t* key;
    LONG index;
    std::int64_t value;
  } const expected[] = {
      {u"TradingDay", 0, 20240604}, {u"Volatility", 2, 6 * kOne}, {u"Calld", 3, 11},    {u"Putd", 4, 12},
      {u"CPIV", 5, 600 * kOne},     {u"25DCIV", 6, 13},           {u"CallVol", 10, 15}, {u"PutOI", 13, 16},
      {u"PKDnCnt", 20, 14},         {u"25FPIV", 31, 17},          {u"25DPTV", 35, 0}};
  for (const Expect& e : expected) EXPECT_EQ(Value(item.Get(), e.key), e.value) << qx::Utf16ToUtf8(e.key);
  ASSERT_TRUE(GetItem(s, 1, item.Get(), true));
  for (const Expect& e : expected) EXPECT_EQ(Value2(item.Get(), e.index), e.value) << e.index;
  EXPECT_EQ(Value2(item.Get(), 36), kNone);
  LONG strikeType = 0;
  s->get_SecurityType(&strikeType);
  EXPECT_EQ(strikeType, 3);
  LONGLONG strike = 0;
  s->get_StrikePrice(&strike);
  EXPECT_EQ(strike, 18000 * kOne);
}

TEST(TimeAndSales, StatisticsPayloadForms) {
  const Bytes bars = ArrayPayload(std::vector<_KBAR>{Bar(20240603, kOne), Bar(20240604, kOne)});
  const Bytes table = TablePayload(6, {{20240603, 1330, 7}});
  struct Case {
    std::int32_t version;
    bool section;
    const Bytes* payload;
    LONG count;
  } const cases[] = {
      {0, true, &bars, 2},  {1, true, &bars, 2},   {1, false, &bars, 0},  // bars come only as a section
      {2, true, &table, 1}, {2, false, &table, 1}, {3, true, &bars, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << (c.section ? " section" : " byte array"));
    Series s(u"GT.0.0.0.QX.O.TWSE.TXO.202406.C.18000");
    s.SetKey(u"Version", c.version);
    if (c.section)
      s.SetSectionPayload(*c.payload);
    else
      s.SetArrayPayload(*c.payload);
    s.Notify(5);  // the first notification of a statistics topic loads whatever its Status
    EXPECT_EQ(s.ItemCount(), c.count);
    EXPECT_EQ(s.Publish(), 1);
    auto item = NewItem();
    EXPECT_EQ(GetItem(s, 0, item.Get()), c.count > 0);
    if (c.count > 0) {
      EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240603);
    }
  }
}

TEST(TimeAndSales, StatisticsTableWithFieldMaps) {
  const std::vector<std::vector<std::int64_t>> rows = {{20240603, 1330, 7, 100, 200, 300}};
  struct Case {
    const char* what;
    const char16_t* names;
    const char16_t* indexes;
  } const cases[] = {
      {"maps", u"TradingDay=0,Vol=2,bad=9,=3,Calld=3,noslot", u"0=0,1=3,-1=2,40=4,7=99"},
      {"no maps", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Series s(u"GS.0.0.0.QX.O.TWSE.TXO.202406.C.18000");
    s.SetKey(u"Version", 2);
    s.SetArrayPayload(TablePayload(6, rows));
    s.SetText(u"FieldInfo", c.names);
    s.SetText(u"FieldInfo2", c.indexes);
    s.Notify(2);
    ASSERT_EQ(s.ItemCount(), 1);
    auto item = NewItem();
    ASSERT_TRUE(GetItem(s, 0, item.Get()));
    EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240603);
    ASSERT_TRUE(GetItem(s, 0, item.Get(), true));
    EXPECT_EQ(Value2(item.Get(), 5), 700);  // row[2] x 100
    if (*c.names) {
      auto fresh = NewItem();
      ASSERT_TRUE(GetItem(s, 0, fresh.Get()));
      EXPECT_EQ(Value(fresh.Get(), u"Vol"), 7);
      EXPECT_EQ(Value(fresh.Get(), u"Calld"), 100);
      EXPECT_EQ(Value(fresh.Get(), u"bad"), 0);         // slot beyond the row
      EXPECT_EQ(Value(fresh.Get(), u"Volatility"), 0);  // no fixed slots with a map
      EXPECT_EQ(Prop(fresh.Get(), &qdiTimeAndSalesItem::get_FilledTime), 0);
      EXPECT_EQ(Value2(item.Get(), 0), 20240603);
      EXPECT_EQ(Value2(item.Get(), 1), 100);
      EXPECT_EQ(Value2(item.Get(), 40), 200);
      EXPECT_EQ(Value2(item.Get(), 7), kNone);  // slot 99 dropped
    } else {
      auto fresh = NewItem();
      ASSERT_TRUE(GetItem(s, 0, fresh.Get()));
      EXPECT_EQ(Value(fresh.Get(), u"Volatility"), 7);
      EXPECT_EQ(Value(fresh.Get(), u"Putd"), 200);
      EXPECT_EQ(Value(fresh.Get(), u"25DCIV"), 300);
      EXPECT_EQ(Value(fresh.Get(), u"CPIV"), 0);  // slot 42 is beyond a 6-slot row
      EXPECT_EQ(Prop(fresh.Get(), &qdiTimeAndSalesItem::get_FilledTime), 1330);
    }
  }
}

TEST(TimeAndSales, StatisticsStatusThreeAndFour) {
  Series s(u"GT.0.0.0.QX.O.TWSE.TXO.202406.C.18000");
  s.SetKey(u"Version", 1);
  s.SetSectionPayload(ArrayPayload(std::vector<_KBAR>{Bar(20240603, kOne)}));
  s.Notify(2);
  s.Notify(3);
  EXPECT_EQ(s.ItemCount(), 1);
  EXPECT_EQ(s.Publish(), 0);
  s.Notify(4);
  EXPECT_EQ(s.ItemCount(), 0);
  EXPECT_EQ(s.Publish(), 1);
  auto item = NewItem();
  EXPECT_FALSE(GetItem(s, 0, item.Get()));
}

TEST(TimeAndSales, RefreshModeJoinsSegments) {
  Series s(kTickTopic);
  s->put_DataCookie(-2);
  LoadSection(s, Ticks(3, 90000));
  LoadSection(s, Ticks(2, 100000));
  EXPECT_EQ(s.ItemCount(), 5);
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 3, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_FilledTime), 100000);
  // A byte array is not a segment.
  s.SetArrayPayload(ArrayPayload(Ticks(4)));
  s.Notify(2);
  EXPECT_EQ(s.ItemCount(), 5);

  Series table(kTickTopic);
  table->put_DataCookie(-2);
  table.SetKey(u"Version", 1);
  table.SetSectionPayload(TablePayload(15, {TableRow(20240603, 90000, kOne)}));
  table.Notify(2);
  table.SetSectionPayload(TablePayload(15, {TableRow(20240604, 90000, 2 * kOne), TableRow(20240604, 90001, kOne)}));
  table.Notify(2);
  EXPECT_EQ(table.ItemCount(), 3);
  ASSERT_TRUE(GetItem(table, 1, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_Date), 20240604);
}

TEST(TimeAndSales, BackAdjustmentHook) {
  Series s(u"KS.0.0.0.X.QX.F.CME.ES.HOT_A/Q");
  LoadSection(s, Ticks(2));
  s->put_DataCookie(-3);  // no routine installed: nothing changes
  auto item = NewItem();
  ASSERT_TRUE(GetItem(s, 0, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 100 * kOne);

  std::u16string seenSymbol;
  int seenFormat = -1;
  qx::data::series::BackAdjuster adjuster;
  adjuster.ticks = [&](std::u16string_view symbol, qx::data::PodArray<Ticker3>& ticks, int format) {
    seenSymbol = symbol;
    seenFormat = format;
    for (Ticker3& t : ticks) t.price -= kOne;
  };
  qx::data::series::SetBackAdjuster(adjuster);
  s->put_DataCookie(-3);
  qx::data::series::SetBackAdjuster({});
  EXPECT_EQ(seenSymbol, u"QX.F.CME.ES.HOT_A/Q");
  EXPECT_EQ(seenFormat, 0);
  ASSERT_TRUE(GetItem(s, 1, item.Get()));
  EXPECT_EQ(Prop(item.Get(), &qdiTimeAndSalesItem::get_TradingPrice), 100 * kOne);
}

TEST(TimeAndSales, ReleaseMemoryGivesBackTheMemoryOfTheDroppedTicks) {
  Series s(kTickTopic);
  LoadSection(s, Ticks(5000, 100000));
  s->ReleaseMemory();
  // The held array is seen through the back-adjustment routine.
  std::size_t size = 0, capacity = 0;
  qx::data::series::BackAdjuster adjuster;
  adjuster.ticks = [&](std::u16string_view, qx::data::PodArray<Ticker3>& ticks, int) {
    size = ticks.size();
    capacity = ticks.capacity();
  };
  qx::data::series::SetBackAdjuster(adjuster);
  s->put_DataCookie(-3);
  EXPECT_EQ(size, 10u);
  // What the ten kept ticks need, and later ones grow by the ordinary step
  // (not by a tenth of the 5000 loaded).
  EXPECT_LE(capacity, 512u);
  s.SetItemFields(0, {20240603, 120000, 0, 0, 7 * kOne, 1, 1, 1});
  s.SetKey(u"ItemCount", 5001);
  s.Notify(3);
  s->put_DataCookie(-3);
  qx::data::series::SetBackAdjuster({});
  EXPECT_EQ(size, 11u);
  EXPECT_LE(capacity, 512u);
}

// An item that only a late-bound caller can fill: it answers IDispatch but
// not qdiTimeAndSalesItem.
class LateBoundItem : public CTimeAndSalesItem {
 public:
  QX_INTERFACES(LateBoundItem, QX_INTERFACE_VIA(IDispatch, qdiTimeAndSalesItem))
};

TEST(TimeAndSales, FillsALateBoundItem) {
  Series s(kTickTopic);
  s.SetArrayPayload(ArrayPayload(std::vector<Ticker3>{Tick(20240603, 93015, 5 * kOne, 93015123)}));
  s.Notify(2);
  ComPtr<IDispatch> d;
  LateBoundItem* impl = nullptr;
  ASSERT_EQ(qx::com::MakeObject<LateBoundItem>(&d, &impl), S_OK);
  ComPtr<qdiTimeAndSalesItem> vtable;
  ASSERT_NE(d.As(&vtable), S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(s->GetItem(0, d.Get(), &ok), S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
  qdiTimeAndSalesItem* item = impl;
  EXPECT_EQ(Prop(item, &qdiTimeAndSalesItem::get_TradingPrice), 5 * kOne);
  EXPECT_EQ(Prop(item, &qdiTimeAndSalesItem::get_PreciseTime), 93015123000);
  EXPECT_EQ(Value(item, u"OI"), 777);
  EXPECT_EQ(Value(item, u"TickSize"), kOne);

  ASSERT_EQ(s->GetItem(0, nullptr, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
}

}  // namespace
