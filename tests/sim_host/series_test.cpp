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
    if (i > 0) EXPECT_GT(b.date * 1000000 + b.time, bars[i - 1].date * 1000000 + bars[i - 1].time) << i;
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

}  // namespace
