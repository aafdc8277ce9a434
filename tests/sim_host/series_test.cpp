// The host's series: history payloads in every form and version, decoded
// here with the contract structures alone; live rows, resets,
// acknowledgements and the sections behind them.
#include "contracts/series.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "market_fixture.h"
#include "platform/shared_memory.h"
#include "sim/host/series.h"
#include "sim/host/series_payload.h"

namespace {

using namespace market_test;
namespace cs = ::qx::contracts::series;
using sim::host::PayloadForm;
using sim::host::SeriesDef;

constexpr std::u16string_view kTicks = u"KS.0.0.0.0.QX.F.TWF.TXF.202406";
constexpr std::u16string_view kMinuteBars = u"KS.1.0.0.0.QX.F.TWF.TXF.202406";
constexpr std::u16string_view kDailyBars = u"KS.D.0.0.0.QX.S.TWSE.2330";
constexpr std::u16string_view kOptionBars = u"OPT2.1.0.0.REAL.0.QX.O.TWF.TXO.202406.C.21000";
constexpr std::u16string_view kStatsBars = u"GK.REAL.0.0.QX.O.TWF.TXO.202406.C.21000";
constexpr std::u16string_view kStatsTicks = u"GT.REAL.0.0.QX.O.TWF.TXO.202406.C.21000";
constexpr std::u16string_view kGreeks = u"OPT.REAL.QX.O.TWF.TXO.202406.C.21000";

std::int64_t KeyInt(const Record& r, std::u16string_view name) {
  const Variant v = Key(r, name);
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_I8) return v.llVal;
  return INT64_MIN;
}

// The payload bytes a record names: the section's first "HistoryDataLen" (or
// "GreeksDataLen") bytes, or the byte array.
std::optional<std::vector<std::uint8_t>> Payload(const Record& r, bool greeks = false) {
  const Variant data = Key(r, greeks ? cs::kKeyGreeksData : cs::kKeyHistoryData);
  if (data.vt == (VT_ARRAY | VT_UI1)) {
    std::vector<std::uint8_t> out;
    if (FAILED(SafeArrayToVector(data.parray, &out))) return std::nullopt;
    return out;
  }
  if (data.vt != VT_BSTR) return std::nullopt;
  const std::int64_t len = KeyInt(r, greeks ? cs::kKeyGreeksDataLen : cs::kKeyHistoryDataLen);
  platform::SharedSection sec = platform::SharedSection::Open(data.ToU16String());
  if (!sec || len < 1) return std::nullopt;
  platform::SectionView view = sec.MapView(static_cast<std::size_t>(len));
  if (!view) return std::nullopt;
  return std::vector<std::uint8_t>(view.Data(), view.Data() + view.Size());
}

// An archive array of T, read as a client would: count, then exactly that
// many images (nullopt when the bytes do not fit the count).
template <class T>
std::optional<std::vector<T>> ReadArray(const std::vector<std::uint8_t>& b) {
  std::size_t pos = 0;
  auto take = [&](void* out, std::size_t n) {
    if (b.size() - pos < n) return false;
    std::memcpy(out, b.data() + pos, n);
    pos += n;
    return true;
  };
  std::uint64_t n = 0;
  std::uint16_t c = 0;
  if (!take(&c, 2)) return std::nullopt;
  n = c;
  if (c == 0xFFFF) {
    std::uint32_t d = 0;
    if (!take(&d, 4)) return std::nullopt;
    n = d;
    if (d == 0xFFFFFFFF && !take(&n, 8)) return std::nullopt;
  }
  if ((b.size() - pos) != n * sizeof(T)) return std::nullopt;  // nothing follows the last element
  std::vector<T> out(n);
  if (n) std::memcpy(out.data(), b.data() + pos, n * sizeof(T));
  return out;
}

struct Table {
  std::int64_t h = 0, f = 0, n = 0, c = 0;
  std::vector<std::int64_t> slots;
  std::int64_t At(std::int64_t row, std::int64_t field) const { return slots[h + row * f + field]; }
};
std::optional<Table> ReadTable(const std::vector<std::uint8_t>& b) {
  if (b.size() % 8 || b.size() < 32) return std::nullopt;
  Table t;
  t.slots.resize(b.size() / 8);
  std::memcpy(t.slots.data(), b.data(), b.size());
  t.h = t.slots[0];
  t.f = t.slots[1];
  t.n = t.slots[2];
  t.c = t.slots[3];
  if (t.h != 4 || static_cast<std::int64_t>(t.slots.size()) != t.h + t.n * t.f) return std::nullopt;
  return t;
}

std::int32_t Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

class SeriesTest : public MarketTest {
 protected:
  std::shared_ptr<Record> Series(std::u16string_view topic, SeriesDef def = {}) {
    def.topic = std::u16string(topic);
    Host().AddSeriesDefinition(def);
    if (sessions_.empty()) NewSession();
    return Subscribe(*sessions_.front(), topic);
  }
};

// One tick in every form, as the array and table forms lay it out.
struct TickView {
  std::int64_t date, time, bid, ask, price, quantity, volume, oi;
  bool operator==(const TickView&) const = default;
};

std::vector<TickView> DecodeTicks(const Record& r) {
  const auto bytes = Payload(r);
  if (!bytes) return {};
  std::vector<TickView> out;
  if (KeyInt(r, cs::kKeyVersion) == 1) {
    const auto t = ReadTable(*bytes);
    if (!t || t->f < 15) return {};
    for (std::int64_t i = 0; i < t->n; ++i)
      out.push_back(
          {t->At(i, 0), t->At(i, 10), t->At(i, 5), t->At(i, 6), t->At(i, 2), t->At(i, 3), t->At(i, 4), t->At(i, 9)});
  } else if (Key(r, cs::kKeyHistoryData).vt == VT_BSTR) {
    for (const cs::Ticker2& e : ReadArray<cs::Ticker2>(*bytes).value_or(std::vector<cs::Ticker2>{}))
      out.push_back({e.date, e.time, e.bid, e.ask, e.price, e.quantity, e.volume, e.openInterest});
  } else {
    for (const cs::Ticker3& e : ReadArray<cs::Ticker3>(*bytes).value_or(std::vector<cs::Ticker3>{})) {
      for (std::uint8_t pad : e.pad64)
        if (pad != 0) return {};
      out.push_back({e.date, e.time, e.bid, e.ask, e.price, e.quantity, e.volume, e.openInterest});
    }
  }
  return out;
}

TEST(SeriesPayload, CountTakesTheShortestForm) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {0, {0x00, 0x00}},
      {65534, {0xFE, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0xFFFFFFFEull, {0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    sim::host::payload::AppendCount(out, c.n);
    EXPECT_EQ(c.bytes, out) << c.n;
  }
}

// The same ticks in each form and version the readers know: a section of
// Ticker2, a byte array of Ticker3 (zero padding), a value table of either.
TEST_F(SeriesTest, TicksReadTheSameInEveryForm) {
  auto rec = Series(kTicks, {.length = 40});
  ASSERT_TRUE(rec);
  EXPECT_EQ(2, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(0, KeyInt(*rec, cs::kKeyVersion));
  EXPECT_EQ(40, KeyInt(*rec, cs::kKeyItemCount));
  EXPECT_EQ(sim::host::kTickItemFields, KeyInt(*rec, cs::kKeyFieldCount));
  EXPECT_EQ(1, KeyInt(*rec, cs::kKeyTradeTimeFormat));
  EXPECT_EQ(0, KeyInt(*rec, cs::kKeyIsMoreData));
  const std::vector<TickView> first = DecodeTicks(*rec);
  ASSERT_EQ(40u, first.size());
  const std::int64_t tick = sim::host::DefaultTick(sim::host::kQuoteFuture, first[0].price);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const TickView& t = first[i];
    EXPECT_EQ(Today(), t.date);
    EXPECT_LT(t.bid, t.ask) << i;
    EXPECT_TRUE(t.price == t.bid || t.price == t.ask) << i;
    EXPECT_EQ(0, t.price % tick) << i;
    EXPECT_GT(t.quantity, 0);
    EXPECT_GE(t.time, 84500000);  // the session, with milliseconds
    EXPECT_LE(t.time, 134500000);
    if (i > 0) {
      EXPECT_EQ(first[i - 1].volume + t.quantity, t.volume) << i;
      EXPECT_GE(t.time, first[i - 1].time) << i;
    }
  }
  struct Form {
    PayloadForm form;
    LONG version;
    VARTYPE data;
  } forms[] = {{PayloadForm::ByteArray, 0, VT_ARRAY | VT_UI1},
               {PayloadForm::Section, 1, VT_BSTR},
               {PayloadForm::ByteArray, 1, VT_ARRAY | VT_UI1},
               {PayloadForm::Section, 2, VT_BSTR}};
  for (const Form& f : forms) {
    ASSERT_TRUE(Host().PublishSeries(kTicks, {.form = f.form, .version = f.version}));
    EXPECT_EQ(f.data, Key(*rec, cs::kKeyHistoryData).vt);
    EXPECT_EQ(f.version, KeyInt(*rec, cs::kKeyVersion));
    EXPECT_EQ(static_cast<std::int64_t>(Payload(*rec).value_or(std::vector<std::uint8_t>{}).size()),
              KeyInt(*rec, cs::kKeyHistoryDataLen));
    EXPECT_EQ(first, DecodeTicks(*rec)) << f.version;
  }
  // Without milliseconds the time is HHMMSS.
  ASSERT_TRUE(Host().PublishSeries(kTicks, {.tradeTimeFormat = 0}));
  const auto ticks = ReadArray<cs::Ticker2>(*Payload(*rec));
  ASSERT_TRUE(ticks);
  EXPECT_EQ(first[5].time / 1000, (*ticks)[5].time);
  EXPECT_EQ(first[5].time, (*ticks)[5].preciseTime);
}

// A bar as both forms carry it; the forming bar is incremental item 0 of the
// record (values 0.. of FieldCount fields).
struct BarView {
  std::int64_t date, time, open, high, low, close, volume, oi;
  bool operator==(const BarView&) const = default;
};

BarView ItemBar(const Record& r, std::int64_t item) {
  const std::int64_t f = KeyInt(r, cs::kKeyFieldCount), at = item * f;
  return {Num(r, at + 0), Num(r, at + 1), Num(r, at + 3), Num(r, at + 4),
          Num(r, at + 5), Num(r, at + 6), Num(r, at + 2), Num(r, at + 12)};
}

std::vector<BarView> DecodeBars(const Record& r) {
  const auto bytes = Payload(r);
  std::vector<BarView> out;
  if (!bytes) return out;
  if (KeyInt(r, cs::kKeyVersion) == 1) {
    const auto t = ReadTable(*bytes);
    if (!t || t->f < 19) return out;
    for (std::int64_t i = 0; i < t->n; ++i)
      out.push_back(
          {t->At(i, 0), t->At(i, 1), t->At(i, 7), t->At(i, 8), t->At(i, 9), t->At(i, 2), t->At(i, 3), t->At(i, 14)});
  } else {
    for (const cs::_KBAR& b : ReadArray<cs::_KBAR>(*bytes).value_or(std::vector<cs::_KBAR>{}))
      out.push_back({b.date, b.time, b.open, b.high, b.low, b.close, b.volume, b.oi});
  }
  out.push_back(ItemBar(r, 0));
  return out;
}

// Minute bars cover the ticks' price range; every bar is a consistent OHLCV
// on the tick grid; the array and table forms carry the same bars.
TEST_F(SeriesTest, BarsAreConsistentAndReadTheSameInBothForms) {
  auto ticks = Series(kTicks, {.length = 200});
  auto rec = Series(kMinuteBars, {.length = 30});
  ASSERT_TRUE(ticks && rec);
  EXPECT_EQ(2, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(30, KeyInt(*rec, cs::kKeyItemCount));
  EXPECT_EQ(sim::host::kBarItemFields, KeyInt(*rec, cs::kKeyFieldCount));
  ASSERT_EQ(29u, ReadArray<cs::_KBAR>(*Payload(*rec)).value_or(std::vector<cs::_KBAR>{}).size());
  const std::vector<BarView> bars = DecodeBars(*rec);
  ASSERT_EQ(30u, bars.size());
  std::int64_t lo = INT64_MAX, hi = 0;
  for (const TickView& t : DecodeTicks(*ticks)) {
    lo = std::min(lo, t.price);
    hi = std::max(hi, t.price);
  }
  const std::int64_t tick = sim::host::DefaultTick(sim::host::kQuoteFuture, bars[0].close);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const BarView& b = bars[i];
    EXPECT_LE(b.low, std::min(b.open, b.close)) << i;
    EXPECT_GE(b.high, std::max(b.open, b.close)) << i;
    EXPECT_GT(b.volume, 0) << i;
    EXPECT_GT(b.oi, 0) << i;  // a future's
    for (std::int64_t p : {b.open, b.high, b.low, b.close}) EXPECT_EQ(0, p % tick) << i;
    EXPECT_GT(b.high, lo - 40 * tick) << i;
    EXPECT_LT(b.low, hi + 40 * tick) << i;
    EXPECT_EQ(0, b.time % 100) << i;  // HHMM00
    if (i > 0) {
      EXPECT_GT(b.date * 1000000 + b.time, bars[i - 1].date * 1000000 + bars[i - 1].time) << i;
    }
  }
  ASSERT_TRUE(Host().PublishSeries(kMinuteBars, {.form = PayloadForm::ByteArray, .version = 1}));
  EXPECT_EQ(u"OI=14", Key(*rec, cs::kKeyFieldInfo).ToU16String());
  EXPECT_EQ(bars, DecodeBars(*rec));

  // Daily bars: one a weekday, ending today.
  auto daily = Series(kDailyBars, {.length = 12});
  const std::vector<BarView> days = DecodeBars(*daily);
  ASSERT_EQ(12u, days.size());
  EXPECT_EQ(Today(), days.back().date);
  for (std::size_t i = 1; i < days.size(); ++i) EXPECT_GT(days[i].date, days[i - 1].date);
  EXPECT_EQ(0, days.back().oi);  // a stock has none
}

// The incremental item i of a tick record, as the array form reads it.
TickView ItemTick(const Record& r, std::int64_t item) {
  const std::int64_t at = item * KeyInt(r, cs::kKeyFieldCount);
  return {Num(r, at + 0), Num(r, at + 1), Num(r, at + 2), Num(r, at + 3),
          Num(r, at + 4), Num(r, at + 5), Num(r, at + 6), Num(r, at + 7)};
}

// Live rows continue the series: ticks append (later, volume growing), a
// trade inside the forming bar rewrites it with the item count unchanged, a
// new bar is one more item. Each is one update with Status 3.
TEST_F(SeriesTest, LiveRowsAppendTicksAndRewriteTheFormingBar) {
  auto ticks = Series(kTicks, {.length = 10});
  auto bars = Series(kMinuteBars, {.length = 10});
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(sim::store::StoreEngine().Flush());  // the full publishes are delivered before it listens
  ticks->Subscribe(recorder);
  bars->Subscribe(recorder);
  const TickView last = DecodeTicks(*ticks).back();

  ASSERT_EQ(3u, Host().AppendSeries(kTicks, 3));
  EXPECT_EQ(3, KeyInt(*ticks, cs::kKeyStatus));
  EXPECT_EQ(13, KeyInt(*ticks, cs::kKeyItemCount));
  TickView prev = last;
  for (std::int64_t i = 0; i < 3; ++i) {  // items 10..12 at (i - 10) * F
    const TickView t = ItemTick(*ticks, i);
    EXPECT_EQ(prev.date, t.date);
    EXPECT_GT(t.time, prev.time) << i;
    EXPECT_EQ(prev.volume + t.quantity, t.volume) << i;
    EXPECT_LT(t.bid, t.ask) << i;
    EXPECT_EQ(t.time, Num(*ticks, i * sim::host::kTickItemFields + 14));  // the time again, for the table form
    prev = t;
  }

  const BarView forming = ItemBar(*bars, 0);
  ASSERT_TRUE(Host().ReviseLastBar(kMinuteBars));
  EXPECT_EQ(3, KeyInt(*bars, cs::kKeyStatus));
  EXPECT_EQ(10, KeyInt(*bars, cs::kKeyItemCount));  // unchanged: the last bar rewritten
  const BarView revised = ItemBar(*bars, 0);
  EXPECT_EQ(forming.date, revised.date);
  EXPECT_EQ(forming.time, revised.time);
  EXPECT_EQ(forming.open, revised.open);
  EXPECT_GT(revised.volume, forming.volume);
  EXPECT_GE(revised.high, std::max(forming.high, revised.close));
  EXPECT_LE(revised.low, std::min(forming.low, revised.close));

  ASSERT_EQ(2u, Host().AppendSeries(kMinuteBars, 2));
  EXPECT_EQ(12, KeyInt(*bars, cs::kKeyItemCount));
  const BarView next = ItemBar(*bars, 1), after = ItemBar(*bars, 2);
  EXPECT_EQ(revised, ItemBar(*bars, 0));  // kept
  EXPECT_EQ(next.open, next.close);       // one trade so far
  EXPECT_GT(next.date * 1000000 + next.time, revised.date * 1000000 + revised.time);
  EXPECT_GT(after.date * 1000000 + after.time, next.date * 1000000 + next.time);
  // 3 ticks, 1 rewrite and 2 bars: one notification each.
  ASSERT_TRUE(sim::store::StoreEngine().Flush());
  EXPECT_EQ(6u, recorder->Count());
  EXPECT_EQ(0u, Host().AppendSeries(kStatsBars, 1));  // not served; statistics carry no live rows either
}

// Other fields per item on request: none announced (the readers' defaults, 8
// for ticks and 11 for bars, lay the items out) or more than the host fills.
TEST_F(SeriesTest, ItemsFollowTheFieldCountAskedFor) {
  struct Case {
    std::u16string_view topic;
    LONG asked;
    std::int64_t stride;  // values per item in the record
    VARTYPE key;          // of "FieldCount"
  } cases[] = {{kTicks, 0, 8, VT_EMPTY}, {kMinuteBars, 0, 11, VT_EMPTY}, {kTicks, 20, 20, VT_I4}};
  for (const Case& c : cases) {
    auto rec = Series(c.topic, {.length = 4, .fieldCount = c.asked});
    ASSERT_EQ(2u, Host().AppendSeries(c.topic, 2));
    EXPECT_EQ(c.key, Key(*rec, cs::kKeyFieldCount).vt) << c.asked;
    const std::int64_t first = Num(*rec, 0), second = Num(*rec, c.stride);  // dates of items 0 and 1
    EXPECT_EQ(Today(), first) << c.asked;
    EXPECT_EQ(Today(), second) << c.asked;
    if (c.stride > sim::host::kTickItemFields) {
      EXPECT_EQ(INT64_MIN, Num(*rec, c.stride - 1));  // beyond what the host fills
    }
    Host().Reset();
    sessions_.clear();
  }
}

// Trades of the market generator reach the series of their symbol, also when
// no session subscribes the symbol's quote: the host walks it for them.
TEST_F(SeriesTest, MarketTradesReachSeriesWithoutAQuoteSubscription) {
  auto ticks = Series(kTicks, {.length = 5});
  auto bars = Series(kMinuteBars, {.length = 5});
  ASSERT_EQ(1u, Host().MarketTopicCount());  // the symbol, for both
  std::size_t steps = 0;
  while (KeyInt(*ticks, cs::kKeyItemCount) < 8 && steps < 1000) steps += Host().StepMarket(1);
  ASSERT_EQ(8, KeyInt(*ticks, cs::kKeyItemCount));
  const auto quote = Host().Record(u"QX.F.TWF.TXF.202406");
  ASSERT_TRUE(quote);
  const TickView t = ItemTick(*ticks, 2);
  EXPECT_EQ(Num(*quote, kFieldLast), t.price);  // the trade the quote record got
  EXPECT_EQ(Num(*quote, kFieldTradeTime), t.time);
  EXPECT_EQ(3, KeyInt(*bars, cs::kKeyStatus));
  EXPECT_EQ(ItemBar(*bars, KeyInt(*bars, cs::kKeyItemCount) - 5).close, t.price);

  // The quote subscription comes and goes; the series keep the symbol walked.
  auto& s = *sessions_.front();
  Subscribe(s, u"QX.F.TWF.TXF.202406");
  s.UnsubscribeTopic(u"QX.F.TWF.TXF.202406");
  EXPECT_EQ(1u, Host().MarketTopicCount());
  s.UnsubscribeTopic(kTicks);
  EXPECT_EQ(1u, Host().MarketTopicCount());
  EXPECT_FALSE(Host().ServesSeries(kTicks));
  s.UnsubscribeTopic(kMinuteBars);
  EXPECT_EQ(0u, Host().MarketTopicCount());
}

// After kRepublishAfter incremental items the host publishes everything as a
// new full payload and item numbering starts again at the record's value 0.
TEST_F(SeriesTest, ManyLiveRowsRepublishTheWholeSeries) {
  auto rec = Series(kTicks, {.length = 100});
  const std::size_t live = static_cast<std::size_t>(sim::host::kRepublishAfter);
  ASSERT_EQ(live, Host().AppendSeries(kTicks, live));
  EXPECT_EQ(3, KeyInt(*rec, cs::kKeyStatus));
  ASSERT_EQ(1u, Host().AppendSeries(kTicks, 1));
  EXPECT_EQ(2, KeyInt(*rec, cs::kKeyStatus));
  const std::int64_t total = 100 + static_cast<std::int64_t>(live) + 1;
  EXPECT_EQ(total, KeyInt(*rec, cs::kKeyItemCount));
  const std::vector<TickView> all = DecodeTicks(*rec);
  ASSERT_EQ(static_cast<std::size_t>(total), all.size());
  ASSERT_EQ(1u, Host().AppendSeries(kTicks, 1));
  EXPECT_EQ(total + 1, KeyInt(*rec, cs::kKeyItemCount));
  EXPECT_EQ(all.back().volume + ItemTick(*rec, 0).quantity, ItemTick(*rec, 0).volume);
}

// Status 4 drops what the host holds (live rows start again at item 0);
// Status 5 is the status alone.
TEST_F(SeriesTest, ResetAndAcknowledge) {
  auto rec = Series(kTicks, {.length = 20});
  ASSERT_EQ(1u, Host().SeriesSections(kTicks).size());
  ASSERT_TRUE(Host().AcknowledgeSeries(kTicks));
  EXPECT_EQ(5, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(20, KeyInt(*rec, cs::kKeyItemCount));
  const std::u16string section = Host().SeriesSections(kTicks).front();
  ASSERT_TRUE(Host().ResetSeries(kTicks));
  EXPECT_EQ(4, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(0, KeyInt(*rec, cs::kKeyItemCount));
  EXPECT_EQ(VT_EMPTY, Key(*rec, cs::kKeyHistoryData).vt);
  EXPECT_TRUE(Host().SeriesSections(kTicks).empty());
  EXPECT_FALSE(platform::SharedSection::Open(section));
  ASSERT_EQ(2u, Host().AppendSeries(kTicks, 2));
  EXPECT_EQ(3, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(2, KeyInt(*rec, cs::kKeyItemCount));
  EXPECT_EQ(ItemTick(*rec, 0).volume + ItemTick(*rec, 1).quantity, ItemTick(*rec, 1).volume);
  EXPECT_FALSE(Host().ResetSeries(u"KS.0.0.0.0.QX.S.TWSE.9999"));  // not served
}

// The newest two sections of a topic are kept; a test may make the one the
// record names disappear or shrink; Reset removes them all.
TEST_F(SeriesTest, SectionsAreKeptTwoDeepAndCanDisappearOrShrink) {
  auto rec = Series(kTicks, {.length = 50});
  std::vector<std::u16string> made = Host().SeriesSections(kTicks);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Host().PublishSeries(kTicks));
    made.push_back(Host().SeriesSections(kTicks).back());
  }
  const std::vector<std::u16string> names = Host().SeriesSections(kTicks);
  ASSERT_EQ(2u, names.size());
  ASSERT_EQ(4u, made.size());
  EXPECT_EQ(std::vector<std::u16string>(made.begin() + 2, made.end()), names);
  EXPECT_FALSE(platform::SharedSection::Open(made[0]));
  EXPECT_FALSE(platform::SharedSection::Open(made[1]));
  EXPECT_EQ(names.back(), Key(*rec, cs::kKeyHistoryData).ToU16String());
  EXPECT_TRUE(platform::SharedSection::Open(names.front()));
  ASSERT_TRUE(Payload(*rec));

  const std::int64_t len = KeyInt(*rec, cs::kKeyHistoryDataLen);
  std::vector<std::uint8_t> shrunk = *Payload(*rec);
  shrunk.resize(100);
  ASSERT_TRUE(Host().ReplaceSeriesSection(kTicks, shrunk));
  platform::SharedSection now = platform::SharedSection::Open(names.back());
  ASSERT_TRUE(now);
  EXPECT_EQ(100u, now.Size());
  EXPECT_GT(len, 100);
  EXPECT_FALSE(now.MapView(static_cast<std::size_t>(len)));
  now.Close();

  ASSERT_TRUE(Host().RemoveSeriesSection(kTicks));
  EXPECT_FALSE(platform::SharedSection::Open(names.back()));
  EXPECT_FALSE(Payload(*rec));
  Host().Reset();
  EXPECT_FALSE(platform::SharedSection::Open(names.front()));
}

// Content is seeded by the symbol: the same symbol gives the same history.
TEST(SeriesHistory, IsDeterministicBySymbol) {
  sim::host::SeriesSeed seed;
  seed.type = sim::host::kQuoteFuture;
  seed.last = 21000 * sim::host::kPriceScale;
  seed.tick = sim::host::kPriceScale;
  seed.openTime = 84500;
  seed.closeTime = 134500;
  seed.date = 20240517;
  auto bytes = [&](std::u16string_view symbol) {
    auto ticks = sim::host::MakeTicks(symbol, seed, 500, 110000000);
    auto bars = sim::host::MakeBars(symbol, seed, 50, false, true, 110000000);
    auto stats = sim::host::MakeStatsBars(symbol, seed, 50, true, 110000000);
    auto a = sim::host::EncodeTicks(ticks, ticks.size(), PayloadForm::ByteArray, 0, 1).bytes;
    auto b = sim::host::EncodeBars(sim::host::SeriesKind::OptionBars, bars, bars.size(), 0).bytes;
    auto c = sim::host::EncodeBars(sim::host::SeriesKind::StatsBars, stats, stats.size(), 0).bytes;
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  EXPECT_EQ(bytes(u"QX.F.TWF.TXF.202406"), bytes(u"QX.F.TWF.TXF.202406"));
  EXPECT_NE(bytes(u"QX.F.TWF.TXF.202406"), bytes(u"QX.F.TWF.TXF.202407"));
  // Ticks end at the given moment inside the session.
  const auto ticks = sim::host::MakeTicks(u"QX.F.TWF.TXF.202406", seed, 500, 110000000);
  EXPECT_LE(ticks.back().timeMs, 110000000);
  EXPECT_GE(ticks.front().timeMs, 84500000);
}

// Statistics topics: _KBAR in their statistics meaning for versions 0 and
// 1, a value table of 43 slots for version 2 whose "FieldInfo" names and
// "FieldInfo2" indexes point at the same values.
TEST_F(SeriesTest, StatisticsInArrayAndTableForms) {
  auto rec = Series(kStatsBars, {.length = 8});
  const auto bars = ReadArray<cs::_KBAR>(*Payload(*rec));
  ASSERT_TRUE(bars);
  ASSERT_EQ(8u, bars->size());  // every item in the payload: no forming bar
  EXPECT_EQ(8, KeyInt(*rec, cs::kKeyItemCount));
  for (const cs::_KBAR& b : *bars) {
    EXPECT_GT(b.iv, 0);     // "Volatility"
    EXPECT_GT(b.hvW13, 0);  // "FIV" (a client shows the forward figures only then)
    EXPECT_GT(b.callOI + b.putOI, 0);
    EXPECT_EQ(Today(), bars->back().date);  // trading day
  }
  ASSERT_TRUE(Host().PublishSeries(kStatsBars, {.form = PayloadForm::ByteArray, .version = 2}));
  const auto t = ReadTable(*Payload(*rec));
  ASSERT_TRUE(t);
  EXPECT_EQ(sim::host::kStatsTableSlots, t->f);
  ASSERT_EQ(8, t->n);
  std::map<std::u16string, std::int64_t> names;
  const std::u16string info = Key(*rec, cs::kKeyFieldInfo).ToU16String();
  for (std::size_t pos = 0; pos < info.size();) {
    std::size_t end = info.find(u',', pos);
    if (end == std::u16string::npos) end = info.size();
    const std::u16string item = info.substr(pos, end - pos);
    const std::size_t eq = item.find(u'=');
    ASSERT_NE(std::u16string::npos, eq) << Narrow(item);
    names[item.substr(0, eq)] = std::stoll(Narrow(item.substr(eq + 1)));
    pos = end + 1;
  }
  for (const auto& [name, slot] : names) EXPECT_LT(slot, t->f) << Narrow(name);
  const cs::_KBAR& b = (*bars)[3];
  struct Check {
    const char16_t* name;
    std::int64_t value;
  } checks[] = {{u"TradingDay", b.date}, {u"Volatility", b.iv}, {u"25DCIV", b.high},   {u"PKDnVol", b.volume},
                {u"CKUpCnt", b.upTicks}, {u"FIV", b.hvW13},     {u"CallOI", b.callOI}, {u"CPIV", b.iv * 100}};
  for (const Check& c : checks) {
    ASSERT_TRUE(names.count(c.name)) << Narrow(c.name);
    EXPECT_EQ(c.value, t->At(3, names[c.name])) << Narrow(c.name);
  }
  // GetItem2 index 2 is the volatility, 6 "25DCIV".
  const std::u16string info2 = Key(*rec, cs::kKeyFieldInfo2).ToU16String();
  EXPECT_NE(std::u16string::npos, (u"," + info2 + u",").find(u",2=2,"));
  EXPECT_NE(std::u16string::npos, (u"," + info2 + u",").find(u",6=5,"));

  auto ticks = Series(kStatsTicks, {.length = 4, .version = 1});
  EXPECT_EQ(4u, ReadArray<cs::_KBAR>(*Payload(*ticks)).value_or(std::vector<cs::_KBAR>{}).size());
  EXPECT_EQ(VT_EMPTY, Key(*ticks, cs::kKeyFieldInfo).vt);
}

// Option bars carry the greeks columns; their live rows the figures by key.
TEST_F(SeriesTest, OptionBarsCarryTheirFigures) {
  auto rec = Series(kOptionBars, {.length = 6});
  const auto bars = ReadArray<cs::_KBAR>(*Payload(*rec));
  ASSERT_TRUE(bars);
  ASSERT_EQ(5u, bars->size());
  for (const cs::_KBAR& b : *bars) {
    EXPECT_GT(b.iv, 0);
    EXPECT_LT(b.biv, b.siv);
    EXPECT_GT(b.delta, 0);  // a call
    EXPECT_EQ(b.close, b.theoVal);
  }
  // The forming bar's figures are in the record from the full publish on;
  // a new bar keeps them.
  const std::int64_t iv = KeyInt(*rec, u"ImpVol");
  EXPECT_GT(iv, 0);
  EXPECT_EQ(VT_I4, Key(*rec, u"CallOI").vt);
  ASSERT_EQ(1u, Host().AppendSeries(kOptionBars, 1));
  EXPECT_EQ(7, KeyInt(*rec, cs::kKeyItemCount));
  EXPECT_EQ(iv, KeyInt(*rec, u"ImpVol"));
  ASSERT_TRUE(Host().PublishSeries(kOptionBars, {.version = 1}));
  const auto t = ReadTable(*Payload(*rec));
  ASSERT_TRUE(t);
  EXPECT_EQ(sim::host::kOptionBarTableSlots, t->f);
  EXPECT_EQ(u"OI=14,IV=19,BIV=20,SIV=21,Delta=22,Gamma=23,Vega=24,Theta=25,Rho=26,TheoVal=27",
            Key(*rec, cs::kKeyFieldInfo).ToU16String());
  EXPECT_EQ((*bars)[2].iv, t->At(2, 19));
}

// A greeks record: ready ("MCODE" 1), its figures by key, and the greeks
// array in a section ("GreeksDataLen" 32-bit) holding the same figures.
TEST_F(SeriesTest, GreeksRecordAndItsArray) {
  auto rec = Series(kGreeks);
  EXPECT_EQ(1, KeyInt(*rec, u"MCODE"));
  EXPECT_EQ(2, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(VT_I4, Key(*rec, cs::kKeyGreeksDataLen).vt);
  const auto values = ReadArray<std::int64_t>(*Payload(*rec, true));
  ASSERT_TRUE(values);
  ASSERT_GE(values->size(), 8u);
  const char16_t* order[] = {u"ImpVol", u"BIV", u"SIV", u"Delta", u"Gamma", u"Vega", u"Theta", u"Rho"};
  for (std::size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(KeyInt(*rec, order[i]), (*values)[i]) << i;
  EXPECT_EQ(u"QX.F.TWF.TXF.202406", Key(*rec, u"UnderlyingAsset").ToU16String());
  EXPECT_EQ(Today(), KeyInt(*rec, u"TradingDay"));
  EXPECT_GT(KeyInt(*rec, u"Ask"), KeyInt(*rec, u"Bid"));
  // A trade of the option moves its figures of the moment.
  std::size_t steps = 0;
  while (KeyInt(*rec, u"Vol") == 0 && steps < 1000) steps += Host().StepMarket(1);
  const auto option = Host().Record(u"QX.O.TWF.TXO.202406.C.21000");
  ASSERT_TRUE(option);
  EXPECT_EQ(Num(*option, kFieldTradeVolume), KeyInt(*rec, u"Vol"));
  EXPECT_EQ(Num(*option, kFieldLast), KeyInt(*rec, u"Last"));
  EXPECT_EQ(Num(*option, kFieldTradeTime), KeyInt(*rec, u"TradingHours"));
  EXPECT_EQ(2, KeyInt(*rec, cs::kKeyStatus));
}

// Only records the host makes are served: a record a test defines for a
// series topic, or a topic that is no series topic, stays as it is.
TEST_F(SeriesTest, DefinedRecordsAndOtherTopicsAreLeftAlone) {
  sim::host::RecordDef own;
  own.fields.emplace_back(u"Status", Variant(std::int32_t{3}));
  ASSERT_NE(0u, Host().DefineRecord(kTicks, own));
  auto& s = NewSession();
  auto rec = Subscribe(s, kTicks);
  EXPECT_FALSE(Host().ServesSeries(kTicks));
  EXPECT_EQ(3, KeyInt(*rec, cs::kKeyStatus));
  EXPECT_EQ(VT_EMPTY, Key(*rec, cs::kKeyHistoryData).vt);
  // ... until a test publishes into it.
  ASSERT_TRUE(Host().PublishSeries(kTicks, {.length = 3}));
  EXPECT_EQ(3u, DecodeTicks(*rec).size());

  // A served topic whose record is redefined is no longer served.
  Subscribe(s, kMinuteBars);
  ASSERT_TRUE(Host().ServesSeries(kMinuteBars));
  ASSERT_NE(0u, Host().DefineRecord(kMinuteBars, own));
  EXPECT_FALSE(Host().ServesSeries(kMinuteBars));

  for (const char16_t* t :
       {u"KS.P.0.0.0.QX.S.TWSE.2330", u"KS.1.QX.S.TWSE.2330", u"KS.0.0.0.0.2330", u"ATM.0.0.0.0.QX.O.TWF.TXO.202406"}) {
    auto other = Subscribe(s, t);
    EXPECT_FALSE(Host().ServesSeries(t)) << Narrow(t);
    EXPECT_EQ(VT_EMPTY, Key(*other, cs::kKeyStatus).vt) << Narrow(t);
  }
}

TEST(SeriesScenario, ParsesSeriesEntries) {
  sim::host::Scenario s;
  std::string error;
  ASSERT_TRUE(sim::host::ParseScenario(
      R"({"series": [{"topic": "KS.*", "length": 100, "form": "bytes", "version": 1, "tradeTimeFormat": 0},
                     {"topic": "KS.1.*", "form": "section"}]})",
      &s, &error))
      << error;
  const sim::host::SeriesSettings bars = sim::host::ResolveSeries(s.series, u"KS.1.0.0.0.QX.S.TWSE.2330");
  EXPECT_EQ(100u, bars.length);
  EXPECT_EQ(PayloadForm::Section, bars.form);  // the later entry
  EXPECT_EQ(1, bars.version);
  EXPECT_EQ(0, bars.tradeTimeFormat);
  const sim::host::SeriesSettings other = sim::host::ResolveSeries(s.series, u"GK.REAL.0.0.QX.S.TWSE.2330");
  EXPECT_EQ(0u, other.length);
  EXPECT_EQ(PayloadForm::Section, other.form);
  EXPECT_EQ(0, other.version);
  EXPECT_EQ(1, other.tradeTimeFormat);
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"series": [{"length": 0}]})", "series[0].length"},
      {R"({"series": [{"form": "pipe"}]})", "series[0].form"},
      {R"({"series": [{"version": 3}]})", "series[0].version"},
      {R"({"series": [{"tradeTimeFormat": 2}]})", "series[0].tradeTimeFormat"},
      {R"({"series": [{"fieldCount": 65}]})", "series[0].fieldCount"},
      {R"({"series": [{"topic": ""}]})", "series[0].topic"},
      {R"({"series": [{"size": 1}]})", "series[0]"},
      {R"({"series": {}})", "series"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(sim::host::ParseScenario(b.json, &s, &error)) << b.json;
    EXPECT_EQ(0u, error.find(b.error)) << error;
  }
}

}  // namespace
