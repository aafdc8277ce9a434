// Series subscriptions end to end: SubQuote of ticks and option statistics
// through the loaded module, the host publishing a history payload (a named
// section or a byte array, an archive array or a value table) and then
// incremental rows, resets and acknowledgements, and the client reading the
// delivered object through its item objects.
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

#include "contracts/series.h"
#include "core_fixture.h"
#include "include/qxquote/option_greeks.h"
#include "include/qxquote/technical_analysis.h"
#include "include/qxquote/time_and_sales.h"
#include "platform/shared_memory.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;
using sim::host::JournalEntry;
using sim::host::JournalKind;
namespace series = qx::contracts::series;

constexpr std::int64_t kPrice = 10'000'000'000;  // 1.0
constexpr std::int64_t kAbsent = INT64_MIN;

// A tick as the host publishes it and as the client reads it back.
struct Tick {
  std::int32_t date = 0, time = 0;
  std::int64_t bid = 0, ask = 0, price = 0;
  std::int32_t quantity = 0;
  std::int64_t volume = 0;
  bool operator==(const Tick&) const = default;
};

void PrintTo(const Tick& t, std::ostream* os) {
  *os << t.date << " " << t.time << " bid " << t.bid << " ask " << t.ask << " price " << t.price << " qty "
      << t.quantity << " vol " << t.volume;
}

Tick MakeTick(int i) {
  Tick t;
  t.date = 20240603;
  t.time = 90000 + i;  // 09:00:00 + i s (i < 60)
  t.price = (845 + i) * kPrice + kPrice / 4;
  t.bid = t.price - kPrice / 2;
  t.ask = t.price + kPrice / 2;
  t.quantity = 1 + i;
  t.volume = 100 + 10 * i;
  return t;
}

std::vector<Tick> MakeTicks(int first, int count) {
  std::vector<Tick> ticks;
  for (int i = first; i < first + count; ++i) ticks.push_back(MakeTick(i));
  return ticks;
}

// How the host hands a history over.
enum class Carrier { Section, Bytes };
enum class Encoding { Array, Table };  // archive array (Version 0) or value table (Version 1)

std::string FormName(Carrier c, Encoding e) {
  return std::string(c == Carrier::Section ? "section" : "bytes") + "/" + (e == Encoding::Array ? "array" : "table");
}

void AppendBytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// An archive array: a 16-bit count, then the raw element images.
template <class Element>
std::vector<std::uint8_t> ArchiveArray(const std::vector<Tick>& ticks) {
  std::vector<std::uint8_t> out;
  const auto count = static_cast<std::uint16_t>(ticks.size());
  AppendBytes(out, &count, sizeof count);
  for (const Tick& t : ticks) {
    Element e;
    std::memset(&e, 0, sizeof e);
    e.date = t.date;
    e.time = t.time;
    e.bid = t.bid;
    e.ask = t.ask;
    e.price = t.price;
    e.quantity = t.quantity;
    e.volume = t.volume;
    AppendBytes(out, &e, sizeof e);
  }
  return out;
}

// A value table of tick rows (15 slots: date, time, price, quantity,
// volume, bid, ask, two unused, open interest, trade time, four unused).
std::vector<std::uint8_t> TickTable(const std::vector<Tick>& ticks) {
  constexpr std::int64_t kFields = 15;
  const auto rows = static_cast<std::int64_t>(ticks.size());
  std::vector<std::int64_t> slots{series::kTableHeaderSlots, kFields, rows, rows};
  for (const Tick& t : ticks) {
    std::array<std::int64_t, kFields> row;
    row.fill(kAbsent);
    row[0] = t.date;
    row[1] = t.time;
    row[2] = t.price;
    row[3] = t.quantity;
    row[4] = t.volume;
    row[5] = t.bid;
    row[6] = t.ask;
    row[9] = 0;
    row[10] = t.time;
    slots.insert(slots.end(), row.begin(), row.end());
  }
  std::vector<std::uint8_t> out;
  AppendBytes(out, slots.data(), slots.size() * sizeof(std::int64_t));
  return out;
}

Variant ByteArray(const std::vector<std::uint8_t>& bytes) { return Variant::FromArray(SafeArrayFromVector(bytes)); }

FieldUpdate Key(std::u16string_view name, std::int32_t v) { return FieldUpdate::Field(name, Variant(v)); }

// The host publishes a full tick history (Status 2) on the topic's record.
void PublishHistory(const std::u16string& topic, const std::vector<Tick>& ticks, Carrier carrier, Encoding encoding) {
  const std::vector<std::uint8_t> bytes = encoding == Encoding::Table ? TickTable(ticks)
                                          : carrier == Carrier::Section
                                              ? ArchiveArray<series::Ticker2>(ticks)  // a section holds Ticker2
                                              : ArchiveArray<series::Ticker3>(ticks);
  // The status last, as the host writes it.
  std::vector<FieldUpdate> items{Key(series::kKeyVersion, encoding == Encoding::Table ? 1 : 0),
                                 Key(series::kKeyItemCount, static_cast<std::int32_t>(ticks.size())),
                                 Key(series::kKeyFieldCount, 8)};
  if (carrier == Carrier::Section) {
    // Test programs run side by side: the process id keeps their section names apart.
    static int sections = 0;
    const std::u16string name = u"QXSeriesTest_" + qx::Utf8ToUtf16(std::to_string(::getpid())) + u"_" +
                                qx::Utf8ToUtf16(std::to_string(++sections));
    ASSERT_TRUE(Control().CreateSection(name, bytes));
    items.push_back(FieldUpdate::Field(series::kKeyHistoryData, Variant(std::u16string_view(name))));
    items.push_back(FieldUpdate::Field(series::kKeyHistoryDataLen, Variant(static_cast<std::int64_t>(bytes.size()))));
  } else {
    items.push_back(FieldUpdate::Field(series::kKeyHistoryData, ByteArray(bytes)));
  }
  items.push_back(Key(series::kKeyStatus, 2));
  ASSERT_TRUE(Control().UpdateRecord(topic, items));
}

// The host appends incremental rows (Status 3): `ticks` become host items
// total - ticks.size() .. total - 1; `areaStart` is the position of the
// first of them in the record's incremental area. An array-form series takes
// eight values per item (date, time, bid, ask, price, quantity, volume, open
// interest), a table-form one fifteen (the same, six more, the trade time).
void PublishRows(const std::u16string& topic, const std::vector<Tick>& ticks, int areaStart, int total,
                 Encoding encoding) {
  const int fields = encoding == Encoding::Table ? 15 : 8;
  // As the host writes them: the rows, then the count that announces them,
  // the status last (a notification still in flight reads the record as it
  // is at that moment).
  std::vector<FieldUpdate> items;
  for (std::size_t j = 0; j < ticks.size(); ++j) {
    const Tick& t = ticks[j];
    const std::int64_t values[15] = {t.date,  t.time,  t.bid,   t.ask,   t.price, t.quantity, t.volume, 0,
                                     kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,    t.time};
    const LONG at = static_cast<LONG>((areaStart + static_cast<int>(j)) * fields);
    for (int k = 0; k < fields; ++k) items.push_back(FieldUpdate::Number(at + k, values[k]));
  }
  items.push_back(Key(series::kKeyFieldCount, fields));
  items.push_back(Key(series::kKeyItemCount, total));
  items.push_back(Key(series::kKeyStatus, 3));
  ASSERT_TRUE(Control().UpdateRecord(topic, items));
}

void PublishStatus(const std::u16string& topic, std::int32_t status) {
  ASSERT_TRUE(Control().UpdateRecord(topic, {Key(series::kKeyStatus, status)}));
}

template <class I>
ComPtr<I> CreateFromModule(const CLSID& clsid) {
  using Get = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<Get>(platform::GetModuleSymbol(CoreEnvironment::module, "DllGetClassObject"));
  ComPtr<IClassFactory> factory;
  ComPtr<I> out;
  if (get && SUCCEEDED(get(clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress())))
    factory->CreateInstance(nullptr, IidOf<I>(), out.ReleaseAndGetVoidAddress());
  return out;
}

// The symbol and item count of a tick or bar series object.
std::u16string SymbolOf(const ComPtr<IDispatch>& object) {
  ComPtr<qdTimeAndSales> tas;
  ComPtr<qdTechanicalAnalysis> ta;
  BSTR b = nullptr;
  if (object && SUCCEEDED(object.As(&tas)))
    tas->get_Symbol(&b);
  else if (object && SUCCEEDED(object.As(&ta)))
    ta->get_Symbol(&b);
  std::u16string s = BstrText(b);
  SysFreeString(b);
  return s;
}

LONG ItemCountOf(const ComPtr<IDispatch>& object) {
  ComPtr<qdTimeAndSales> tas;
  ComPtr<qdTechanicalAnalysis> ta;
  LONG n = -1;
  if (object && SUCCEEDED(object.As(&tas)))
    tas->get_ItemCount(&n);
  else if (object && SUCCEEDED(object.As(&ta)))
    ta->get_ItemCount(&n);
  return n;
}

class SeriesTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    tickItem = CreateFromModule<qdiTimeAndSalesItem>(qxquote::CLSID_TimeAndSalesItem);
    ASSERT_TRUE(tickItem);
    barItem = CreateFromModule<qdiTechanicalAnalysisItem>(qxquote::CLSID_TechanicalAnalysisItem);
    ASSERT_TRUE(barItem);
    ASSERT_NO_FATAL_FAILURE(LogIn(api, sink));
    DataCoreUp(sink);
  }
  void TearDown() override {
    if (api) api->Disconnect();
    ClientTest::TearDown();
  }
  // SubQuote of `symbol` with `dataType`; answers the topic the module
  // subscribed at the host (empty when none came). With `ownRecord` the
  // host gets a plain record of the topic first, which it leaves to the test
  // to fill, rather than serving the series itself.
  std::u16string Subscribe(LONG dataType, std::u16string_view symbol, std::u16string_view prefix,
                           bool ownRecord = false) {
    const std::u16string expected = std::u16string(prefix) + std::u16string(symbol);
    if (ownRecord) {
      EXPECT_NE(Control().DefineRecord(expected, {}), 0u);
    }
    const std::uint64_t mark = JournalMark();
    LONG r = -100;
    EXPECT_HRESULT_SUCCEEDED(api->SubQuote(dataType, BySymbol(symbol).Get(), &r));
    EXPECT_EQ(r, 1) << qx::Utf16ToUtf8(symbol);
    const auto e = Control().GetJournal().WaitFor(
        [&](const JournalEntry& j) { return j.kind == JournalKind::SubscribeTopic && j.text.ends_with(symbol); },
        kWaitMs, mark);
    if (!e) return {};
    EXPECT_EQ(e->text, expected);
    return e->text;
  }
  // Waits for an OnQuoteData of `dataType` with the series of `symbol`
  // whose object then holds `count` items; the object.
  ComPtr<IDispatch> WaitSeries(std::u16string_view symbol, LONG symbolType, LONG dataType, LONG count) {
    ComPtr<IDispatch> found;
    sink->WaitFor([&](const Event& e) {
      if (e.dispid != 2 || e.a != symbolType || e.b != dataType || ItemCountOf(e.obj) != count ||
          SymbolOf(e.obj) != symbol)
        return false;
      found = e.obj;
      return true;
    });
    return found;
  }
  std::optional<Tick> ReadTick(const ComPtr<IDispatch>& object, LONG index, LONGLONG* precise = nullptr) {
    ComPtr<qdTimeAndSales> tas;
    if (FAILED(object.As(&tas))) return std::nullopt;
    VARIANT_BOOL ok = VARIANT_FALSE;
    tas->GetItem(index, tickItem.Get(), &ok);
    if (ok == VARIANT_FALSE) return std::nullopt;
    Tick t;
    LONG v = 0, date = 0, time = 0, quantity = 0;
    tickItem->get_Date(&date);
    tickItem->get_FilledTime(&time);
    tickItem->get_Bid(&t.bid);
    tickItem->get_Ask(&t.ask);
    tickItem->get_TradingPrice(&t.price);
    tickItem->get_TradeQuantity(&quantity);
    tickItem->get_TradeVolume(&v);
    if (precise) tickItem->get_PreciseTime(precise);
    t.date = date;
    t.time = time;
    t.quantity = quantity;
    t.volume = v;
    return t;
  }
  // Every item of the object, as read through GetItem.
  std::vector<Tick> ReadAll(const ComPtr<IDispatch>& object) {
    std::vector<Tick> out;
    const LONG n = ItemCountOf(object);
    for (LONG i = 0; i < n; ++i) {
      const std::optional<Tick> t = ReadTick(object, i);
      if (!t) break;
      out.push_back(*t);
    }
    return out;
  }

  ComPtr<qdiTimeAndSalesItem> tickItem;
  ComPtr<qdiTechanicalAnalysisItem> barItem;
};

std::vector<Tick> Concat(std::vector<Tick> a, const std::vector<Tick>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SeriesTest, TickHistoryInEveryFormThenLiveRowsAndAReset) {
  struct Form {
    Carrier carrier;
    Encoding encoding;
    const char16_t* symbol;
  } forms[] = {
      {Carrier::Section, Encoding::Array, u"QX.S.TWSE.2330"},
      {Carrier::Bytes, Encoding::Array, u"QX.S.TWSE.2317"},
      {Carrier::Section, Encoding::Table, u"QX.S.TWSE.1101"},
      {Carrier::Bytes, Encoding::Table, u"QX.S.TWSE.2454"},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(FormName(f.carrier, f.encoding));
    const std::u16string topic = Subscribe(2, f.symbol, u"KS.0.0.0.0.", true);
    ASSERT_FALSE(topic.empty());

    // The history arrives as one event; every tick reads back as published.
    const std::vector<Tick> history = MakeTicks(0, 3);
    PublishHistory(topic, history, f.carrier, f.encoding);
    ComPtr<IDispatch> object = WaitSeries(f.symbol, 1, 2, 3);
    ASSERT_TRUE(object);
    EXPECT_EQ(ReadAll(object), history);
    LONGLONG precise = 0;
    ASSERT_TRUE(ReadTick(object, 2, &precise));
    EXPECT_EQ(precise, 90002000000);  // hhmmss and six sub-second digits
    EXPECT_FALSE(ReadTick(object, 3));

    // Two incremental rows, one at a time: appended behind the history.
    const std::vector<Tick> live = MakeTicks(3, 2);
    PublishRows(topic, {live[0]}, 0, 4, f.encoding);
    ASSERT_TRUE(WaitSeries(f.symbol, 1, 2, 4));
    PublishRows(topic, {live[1]}, 1, 5, f.encoding);
    ASSERT_TRUE(WaitSeries(f.symbol, 1, 2, 5));
    EXPECT_EQ(ReadAll(object), Concat(history, live));

    // A reset mid-stream empties the series; the rows that follow start at 0.
    PublishStatus(topic, 4);
    ASSERT_TRUE(WaitSeries(f.symbol, 1, 2, 0));
    EXPECT_FALSE(ReadTick(object, 0));
    const std::vector<Tick> after = MakeTicks(10, 1);
    PublishRows(topic, after, 0, 1, f.encoding);
    ASSERT_TRUE(WaitSeries(f.symbol, 1, 2, 1));
    EXPECT_EQ(ReadAll(object), after);
  }
}

TEST_F(SeriesTest, AcknowledgedWithoutDataThenAHistory_NotReadyRecordsDeliverNothing) {
  const std::u16string topic = Subscribe(2, u"QX.F.TWF.TXF.202406", u"KS.0.0.0.0.", true);
  ASSERT_FALSE(topic.empty());
  auto seriesEvents = [&] { return sink->Count([](const Event& e) { return e.dispid == 2 && e.b == 2; }); };

  // A record that is not ready (Status 1) delivers nothing.
  PublishStatus(topic, 1);
  ASSERT_TRUE(DrainEvents());
  EXPECT_EQ(seriesEvents(), 0u);

  // Acknowledged without data: delivered, with the acknowledgement count and no items.
  PublishStatus(topic, 5);
  ComPtr<IDispatch> object = WaitSeries(u"QX.F.TWF.TXF.202406", 2, 2, -9999);
  ASSERT_TRUE(object);
  EXPECT_FALSE(ReadTick(object, 0));

  const std::vector<Tick> history = MakeTicks(0, 2);
  PublishHistory(topic, history, Carrier::Section, Encoding::Array);
  ASSERT_TRUE(WaitSeries(u"QX.F.TWF.TXF.202406", 2, 2, 2));
  EXPECT_EQ(ReadAll(object), history);
}

// ---- Series the host serves itself (sim/host/series.h)

// A keyed value of the host's record of a topic.
Variant RecordValue(std::u16string_view topic, std::u16string_view key) {
  Variant v;
  if (auto record = Control().Record(topic)) record->Hash(key, v.Receive());
  return v;
}
LONG RecordInt(std::u16string_view topic, std::u16string_view key) { return RecordValue(topic, key).ToInt32(-1); }
std::int64_t RecordNumber(std::u16string_view topic, LONG index) {
  auto record = Control().Record(topic);
  const std::optional<std::int64_t> v = record ? record->Number(index) : std::nullopt;
  return v ? *v : kAbsent;
}

// The history payload the record names: the named section's bytes or the byte array.
std::vector<std::uint8_t> PublishedPayload(std::u16string_view topic) {
  const Variant data = RecordValue(topic, series::kKeyHistoryData);
  std::vector<std::uint8_t> out;
  if (data.Type() == (VT_ARRAY | VT_UI1)) {
    SafeArrayToVector(data.parray, &out);
    return out;
  }
  const std::int64_t length = RecordValue(topic, series::kKeyHistoryDataLen).ToInt64();
  platform::SharedSection section = platform::SharedSection::Open(data.ToU16String(), 0xF001F);
  platform::SectionView view = section.MapView(static_cast<std::size_t>(length));
  if (view) out.assign(view.Data(), view.Data() + view.Size());
  return out;
}

// The elements of an archive array (count, then raw images).
template <class T>
std::vector<T> DecodeArray(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  auto take = [&](void* out, std::size_t n) {
    if (at + n > bytes.size()) return false;
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  };
  std::uint64_t count = 0;
  std::uint16_t c16 = 0;
  std::uint32_t c32 = 0;
  if (!take(&c16, 2)) return {};
  count = c16;
  if (c16 == 0xFFFF) {
    if (!take(&c32, 4)) return {};
    count = c32;
    if (c32 == 0xFFFFFFFF && !take(&count, 8)) return {};
  }
  std::vector<T> out(static_cast<std::size_t>(count));
  for (T& e : out)
    if (!take(&e, sizeof e)) return {};
  return out;
}

// The rows of a value table.
std::vector<std::vector<std::int64_t>> DecodeTable(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int64_t> slots(bytes.size() / 8);
  std::memcpy(slots.data(), bytes.data(), slots.size() * 8);
  if (slots.size() < 4) return {};
  const std::int64_t header = slots[0], fields = slots[1], rows = slots[2];
  std::vector<std::vector<std::int64_t>> out;
  for (std::int64_t r = 0; r < rows && header + (r + 1) * fields <= static_cast<std::int64_t>(slots.size()); ++r)
    out.emplace_back(slots.begin() + header + r * fields, slots.begin() + header + (r + 1) * fields);
  return out;
}

// A tick as published, with its raw time (HHMMSSmmm: trade time format 1).
struct PublishedTick {
  Tick tick;
  std::int64_t rawTime = 0;
};

std::vector<PublishedTick> PublishedTicks(std::u16string_view topic) {
  std::vector<PublishedTick> out;
  const std::vector<std::uint8_t> bytes = PublishedPayload(topic);
  auto add = [&](std::int64_t date, std::int64_t time, std::int64_t bid, std::int64_t ask, std::int64_t price,
                 std::int64_t qty, std::int64_t vol) {
    PublishedTick p;
    p.rawTime = time;
    p.tick = {static_cast<std::int32_t>(date), static_cast<std::int32_t>(time / 1000), bid, ask, price,
              static_cast<std::int32_t>(qty),  static_cast<std::int32_t>(vol)};
    out.push_back(p);
  };
  if (RecordInt(topic, series::kKeyVersion) == 1) {
    for (const auto& r : DecodeTable(bytes)) add(r[0], r[10], r[5], r[6], r[2], r[3], r[4]);
  } else if (RecordValue(topic, series::kKeyHistoryData).Type() == (VT_ARRAY | VT_UI1)) {
    for (const auto& t : DecodeArray<series::Ticker3>(bytes))
      add(t.date, t.time, t.bid, t.ask, t.price, t.quantity, t.volume);
  } else {
    for (const auto& t : DecodeArray<series::Ticker2>(bytes))
      add(t.date, t.time, t.bid, t.ask, t.price, t.quantity, t.volume);
  }
  return out;
}

// Incremental tick item `at` of the record's area (fields as sim/host/series.h lays them out).
Tick PublishedRow(std::u16string_view topic, LONG at) {
  const LONG f = RecordInt(topic, series::kKeyFieldCount);
  auto v = [&](int k) { return RecordNumber(topic, at * f + k); };
  return {static_cast<std::int32_t>(v(0)), static_cast<std::int32_t>(v(1) / 1000), v(2), v(3), v(4),
          static_cast<std::int32_t>(v(5)), static_cast<std::int32_t>(v(6))};
}

TEST_F(SeriesTest, TicksTheHostServesInEveryForm) {
  struct Form {
    sim::host::PayloadForm form;
    LONG version;
    const char16_t* symbol;
  } forms[] = {
      {sim::host::PayloadForm::Section, 0, u"QX.S.TWSE.2330"},
      {sim::host::PayloadForm::ByteArray, 0, u"QX.S.TWSE.2317"},
      {sim::host::PayloadForm::Section, 1, u"QX.F.TWF.TXF.202406"},
      {sim::host::PayloadForm::ByteArray, 1, u"QX.S.TWSE.2454"},
  };
  for (const Form& f : forms) {
    const std::string name = std::string(f.form == sim::host::PayloadForm::Section ? "section" : "bytes") +
                             "/version " + std::to_string(f.version);
    SCOPED_TRACE(name);
    const std::u16string topic = std::u16string(u"KS.0.0.0.0.") + f.symbol;
    sim::host::SeriesDef def;
    def.topic = topic;
    def.length = 40;
    def.form = f.form;
    def.version = f.version;
    def.tradeTimeFormat = 1;
    Control().AddSeriesDefinition(def);
    ASSERT_EQ(Subscribe(2, f.symbol, u"KS.0.0.0.0."), topic);
    const LONG symbolType = std::u16string_view(f.symbol).starts_with(u"QX.S.") ? 1 : 2;

    // The history: every published tick reads back through GetItem.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return RecordInt(topic, series::kKeyItemCount) == 40; }));
    ComPtr<IDispatch> object = WaitSeries(f.symbol, symbolType, 2, 40);
    ASSERT_TRUE(object);
    const std::vector<PublishedTick> published = PublishedTicks(topic);
    ASSERT_EQ(published.size(), 40u);
    std::vector<Tick> expected;
    for (const PublishedTick& p : published) expected.push_back(p.tick);
    // A first look may come while the host's update is still being written;
    // the update's own notification then loads it whole.
    qxtest::WaitUntil([&] { return ReadAll(object) == expected; });
    EXPECT_EQ(ReadAll(object), expected);
    LONGLONG precise = 0;
    ASSERT_TRUE(ReadTick(object, 39, &precise));
    EXPECT_EQ(precise, published.back().rawTime * 1000);  // milliseconds, widened to six digits

    // Live rows: appended behind the history as the host wrote them.
    ASSERT_EQ(Control().AppendSeries(topic, 3), 3u);
    ASSERT_TRUE(WaitSeries(f.symbol, symbolType, 2, 43));
    for (LONG i = 0; i < 3; ++i) EXPECT_EQ(ReadTick(object, 40 + i), PublishedRow(topic, i)) << i;

    // A reset mid-stream, then rows from item 0 again; an acknowledgement.
    ASSERT_TRUE(Control().ResetSeries(topic));
    ASSERT_TRUE(WaitSeries(f.symbol, symbolType, 2, 0));
    ASSERT_EQ(Control().AppendSeries(topic, 1), 1u);
    ASSERT_TRUE(WaitSeries(f.symbol, symbolType, 2, 1));
    EXPECT_EQ(ReadTick(object, 0), PublishedRow(topic, 0));
    ASSERT_TRUE(Control().AcknowledgeSeries(topic));
    ASSERT_TRUE(WaitSeries(f.symbol, symbolType, 2, -9999));
    EXPECT_FALSE(ReadTick(object, 0));
  }
}

// A bar as the client reads it and as the host published it.
struct Bar {
  std::int32_t date = 0, time = 0;
  std::int64_t open = 0, high = 0, low = 0, close = 0, volume = 0;
  bool operator==(const Bar&) const = default;
};

void PrintTo(const Bar& b, std::ostream* os) {
  *os << b.date << " " << b.time << " O " << b.open << " H " << b.high << " L " << b.low << " C " << b.close << " V "
      << b.volume;
}

std::optional<Bar> ReadBar(const ComPtr<IDispatch>& object, qdiTechanicalAnalysisItem* item, LONG index) {
  ComPtr<qdTechanicalAnalysis> ta;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (FAILED(object.As(&ta)) || FAILED(ta->GetItem(index, item, &ok)) || ok == VARIANT_FALSE) return std::nullopt;
  Bar b;
  LONG date = 0, time = 0;
  item->get_Date(&date);
  item->get_Time(&time);
  item->get_Open(&b.open);
  item->get_High(&b.high);
  item->get_Low(&b.low);
  item->get_Close(&b.close);
  item->get_Volume(&b.volume);
  b.date = date;
  b.time = time;
  return b;
}

// The bars of the published history payload.
std::vector<Bar> PublishedBars(std::u16string_view topic) {
  std::vector<Bar> out;
  const std::vector<std::uint8_t> bytes = PublishedPayload(topic);
  if (RecordInt(topic, series::kKeyVersion) == 1) {
    for (const auto& r : DecodeTable(bytes))
      out.push_back({static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1]), r[7], r[8], r[9], r[2], r[3]});
  } else {
    for (const auto& k : DecodeArray<series::_KBAR>(bytes))
      out.push_back({k.date, k.time, k.open, k.high, k.low, k.close, k.volume});
  }
  return out;
}

// Incremental bar item `at` of the record's area.
Bar PublishedBarRow(std::u16string_view topic, LONG at) {
  const LONG f = RecordInt(topic, series::kKeyFieldCount);
  auto v = [&](int k) { return RecordNumber(topic, at * f + k); };
  return {static_cast<std::int32_t>(v(0)), static_cast<std::int32_t>(v(1)), v(3), v(4), v(5), v(6), v(2)};
}

TEST_F(SeriesTest, BarsTheHostServesWithTheFormingBarRewritten) {
  struct Form {
    sim::host::PayloadForm form;
    LONG version;
    LONG dataType;  // 4: 1-minute bars, 5: daily bars
    const char16_t* symbol;
  } forms[] = {
      {sim::host::PayloadForm::Section, 0, 4, u"QX.S.TWSE.1101"},  // 2330 has options: its bars are OPT2 bars
      {sim::host::PayloadForm::Section, 1, 4, u"QX.F.TWF.TXF.202406"},
      {sim::host::PayloadForm::ByteArray, 1, 5, u"QX.S.TWSE.2317"},
  };
  for (const Form& f : forms) {
    const std::string name = std::string(f.form == sim::host::PayloadForm::Section ? "section" : "bytes") +
                             "/version " + std::to_string(f.version) + "/type " + std::to_string(f.dataType);
    SCOPED_TRACE(name);
    const std::u16string prefix = f.dataType == 4 ? u"KS.1.0.0.0." : u"KS.D.0.0.0.";
    const std::u16string topic = prefix + f.symbol;
    sim::host::SeriesDef def;
    def.topic = topic;
    def.length = 30;
    def.form = f.form;
    def.version = f.version;
    Control().AddSeriesDefinition(def);
    ASSERT_EQ(Subscribe(f.dataType, f.symbol, prefix), topic);
    const LONG symbolType = std::u16string_view(f.symbol).starts_with(u"QX.S.") ? 1 : 2;

    // The history and the forming bar (incremental item 0) behind it.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return RecordInt(topic, series::kKeyItemCount) > 0; }));
    const LONG count = RecordInt(topic, series::kKeyItemCount);
    ComPtr<IDispatch> object = WaitSeries(f.symbol, symbolType, f.dataType, count);
    ASSERT_TRUE(object);
    // The store shows an update's values while it is written, so a first look
    // (the batch's first-data push) may load the count before the forming
    // bar's row; the update's own notification then loads it whole.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return ReadBar(object, barItem.Get(), count - 1).has_value(); }));
    std::vector<Bar> expected = PublishedBars(topic);
    const LONG base = static_cast<LONG>(expected.size());
    ASSERT_GT(base, 0);
    for (LONG i = base; i < count; ++i) expected.push_back(PublishedBarRow(topic, i - base));
    std::vector<Bar> read;
    for (LONG i = 0; i < count; ++i)
      if (auto b = ReadBar(object, barItem.Get(), i)) read.push_back(*b);
    EXPECT_EQ(read, expected);

    // A trade inside the forming bar rewrites it in place.
    const Bar before = *ReadBar(object, barItem.Get(), count - 1);
    ASSERT_TRUE(Control().ReviseLastBar(topic));
    EXPECT_EQ(RecordInt(topic, series::kKeyItemCount), count);
    ASSERT_TRUE(sink->WaitFor([&](const Event& e) {
      return e.dispid == 2 && e.b == f.dataType && ReadBar(object, barItem.Get(), count - 1) != before;
    }));
    // A reload the host's earlier update still causes may be under way: wait for
    // the state it leaves.
    qxtest::WaitUntil([&] {
      return ItemCountOf(object) == count &&
             ReadBar(object, barItem.Get(), count - 1) == PublishedBarRow(topic, count - 1 - base);
    });
    EXPECT_EQ(ItemCountOf(object), count);
    EXPECT_EQ(ReadBar(object, barItem.Get(), count - 1), PublishedBarRow(topic, count - 1 - base));
    EXPECT_EQ(ReadBar(object, barItem.Get(), count - 2), expected[static_cast<std::size_t>(count - 2)]);

    // A new bar is appended; a reset empties the series.
    ASSERT_EQ(Control().AppendSeries(topic, 1), 1u);
    ASSERT_TRUE(WaitSeries(f.symbol, symbolType, f.dataType, count + 1));
    EXPECT_EQ(ReadBar(object, barItem.Get(), count), PublishedBarRow(topic, count - base));
    ASSERT_TRUE(Control().ResetSeries(topic));
    ASSERT_TRUE(WaitSeries(f.symbol, symbolType, f.dataType, 0));
    EXPECT_FALSE(ReadBar(object, barItem.Get(), 0));
  }
}

// Option statistics: tick-shaped ("GT.", data type 10, a time-and-sales
// object) and bars ("GK.", data type 9, a technical-analysis object).
TEST_F(SeriesTest, StatisticsTheHostServesInEveryForm) {
  struct Form {
    LONG dataType;
    sim::host::PayloadForm form;
    LONG version;  // 0, 1: an archive array of _KBAR; 2: a value table
    const char16_t* option;
  } forms[] = {
      {10, sim::host::PayloadForm::Section, 0, u"QX.O.TWF.TXO.202406.C.21000"},
      {10, sim::host::PayloadForm::ByteArray, 2, u"QX.O.TWF.TXO.202406.P.21000"},
      {9, sim::host::PayloadForm::Section, 1, u"QX.O.TWF.TXO.202406.C.21100"},
      {9, sim::host::PayloadForm::Section, 2, u"QX.O.TWF.TXO.202406.P.21100"},
  };
  for (const Form& f : forms) {
    const std::u16string option = f.option;
    const std::string name = std::string(f.dataType == 10 ? "GT" : "GK") + "/" +
                             (f.form == sim::host::PayloadForm::Section ? "section" : "bytes") + "/version " +
                             std::to_string(f.version);
    SCOPED_TRACE(name);
    const std::u16string prefix = f.dataType == 10 ? u"GT.REAL.0.0." : u"GK.REAL.0.0.";
    const std::u16string topic = prefix + option;
    sim::host::SeriesDef def;
    def.topic = topic;
    def.length = 12;
    def.form = f.form;
    def.version = f.version;
    Control().AddSeriesDefinition(def);
    ASSERT_EQ(Subscribe(f.dataType, option, prefix), topic);

    ASSERT_TRUE(qxtest::WaitUntil([&] { return RecordInt(topic, series::kKeyItemCount) > 0; }));
    const LONG count = RecordInt(topic, series::kKeyItemCount);
    ComPtr<IDispatch> object = WaitSeries(option, 3, f.dataType, count);
    ASSERT_TRUE(object);
    // The trading day of each published bar (slot 0 of a table row).
    std::vector<std::int32_t> days;
    if (f.version == 2) {
      for (const auto& r : DecodeTable(PublishedPayload(topic))) days.push_back(static_cast<std::int32_t>(r[0]));
    } else {
      for (const auto& k : DecodeArray<series::_KBAR>(PublishedPayload(topic))) days.push_back(k.date);
    }
    ASSERT_EQ(days.size(), static_cast<std::size_t>(count));
    std::vector<std::int32_t> read;
    for (LONG i = 0; i < count; ++i) {
      LONG date = 0;
      VARIANT_BOOL ok = VARIANT_FALSE;
      if (f.dataType == 10) {
        ComPtr<qdTimeAndSales> tas;
        ASSERT_HRESULT_SUCCEEDED(object.As(&tas));
        tas->GetItem(i, tickItem.Get(), &ok);
        tickItem->get_Date(&date);
      } else {
        ComPtr<qdTechanicalAnalysis> ta;
        ASSERT_HRESULT_SUCCEEDED(object.As(&ta));
        ta->GetItem(i, barItem.Get(), &ok);
        barItem->get_Date(&date);
      }
      if (ok == VARIANT_FALSE) break;
      read.push_back(date);
    }
    EXPECT_EQ(read, days);
    if (f.dataType == 9) {  // a bar series acknowledges; a tick-shaped statistics series ignores Status 5
      ASSERT_TRUE(Control().AcknowledgeSeries(topic));
      ASSERT_TRUE(WaitSeries(option, 3, f.dataType, -9999));
    }
  }
}

// Option greeks (data type 6): the figures read live from the record, the
// greeks array from the section the record names.
TEST_F(SeriesTest, GreeksTheHostServesReadTheRecordAndTheirArray) {
  const std::u16string option = u"QX.O.TWF.TXO.202406.C.20900";
  const std::u16string topic = u"OPT.REAL." + option;
  ASSERT_EQ(Subscribe(6, option, u"OPT.REAL."), topic);
  ComPtr<qdOptionGreeks> greeks;
  ASSERT_TRUE(sink->WaitFor([&](const Event& e) { return e.dispid == 2 && e.a == 3 && e.b == 6 && e.obj; }));
  for (const Event& e : sink->Snapshot())
    if (e.dispid == 2 && e.b == 6 && !greeks) e.obj.As(&greeks);
  ASSERT_TRUE(greeks);

  LONGLONG delta = 0, iv = 0;
  greeks->get_Delta(&delta);
  greeks->get_ImpVol(&iv);
  EXPECT_EQ(delta, RecordValue(topic, u"Delta").ToInt64());
  EXPECT_EQ(iv, RecordValue(topic, u"ImpVol").ToInt64());
  BSTR symbol = nullptr;
  greeks->get_Symbol(&symbol);
  EXPECT_EQ(BstrText(symbol), option);
  SysFreeString(symbol);

  // The array, figure by figure, and nothing beyond it.
  const Variant name = RecordValue(topic, series::kKeyGreeksData);
  const std::int64_t length = RecordValue(topic, series::kKeyGreeksDataLen).ToInt64();
  platform::SharedSection section = platform::SharedSection::Open(name.ToU16String(), 0xF001F);
  platform::SectionView view = section.MapView(static_cast<std::size_t>(length));
  ASSERT_TRUE(view);
  const std::vector<std::int64_t> published =
      DecodeArray<std::int64_t>(std::vector<std::uint8_t>(view.Data(), view.Data() + view.Size()));
  ASSERT_FALSE(published.empty());
  for (std::size_t i = 0; i <= published.size(); ++i) {
    LONGLONG v = 12345;
    greeks->GetValueFromIndex(static_cast<LONG>(i), &v);
    EXPECT_EQ(v, i < published.size() ? published[i] : 12345) << i;
  }

  // A change of the record reaches the client, and the object reads it.
  const std::int64_t newDelta = delta + kPrice / 100;
  ASSERT_TRUE(Control().UpdateRecord(topic, {FieldUpdate::Field(u"Delta", Variant(newDelta))}));
  ASSERT_TRUE(sink->WaitFor([&](const Event& e) {
    LONGLONG d = 0;
    return e.dispid == 2 && e.b == 6 && SUCCEEDED(greeks->get_Delta(&d)) && d == newDelta;
  }));
}

// A section that disappears or shrinks under a reload leaves the series
// consistent: every item it counts reads, and live rows still arrive.
TEST_F(SeriesTest, ASectionGoneOrShrunkUnderAReloadLeavesTheSeriesReadable) {
  struct Case {
    const char* what;
    const char16_t* symbol;
    std::function<bool(const std::u16string&)> damage;
  } cases[] = {
      {"removed", u"QX.S.TWSE.2882", [](const std::u16string& t) { return Control().RemoveSeriesSection(t); }},
      {"cut to a few bytes", u"QX.S.TWSE.2891",
       [](const std::u16string& t) { return Control().ReplaceSeriesSection(t, std::vector<std::uint8_t>(5, 0x11)); }},
      {"fewer ticks than its count", u"QX.S.TWSE.2412",
       [](const std::u16string& t) {
         std::vector<std::uint8_t> bytes = ArchiveArray<series::Ticker2>(MakeTicks(0, 3));
         bytes[0] = 40;  // the count still says 40
         return Control().ReplaceSeriesSection(t, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string topic = std::u16string(u"KS.0.0.0.0.") + c.symbol;
    sim::host::SeriesDef def;
    def.topic = topic;
    def.length = 20;
    def.form = sim::host::PayloadForm::Section;
    def.version = 0;
    Control().AddSeriesDefinition(def);
    ASSERT_EQ(Subscribe(2, c.symbol, u"KS.0.0.0.0."), topic);
    ComPtr<IDispatch> object = WaitSeries(c.symbol, 1, 2, 20);
    ASSERT_TRUE(object);

    // The module may still hold the section open from a notification in
    // flight; a section of that name can only be made again once it lets go.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return c.damage(topic); }));
    auto events = [&] { return sink->Count([&](const Event& e) { return e.dispid == 2 && e.obj == object; }); };
    std::size_t before = events();
    ASSERT_TRUE(Control().UpdateRecord(topic, {Key(series::kKeyStatus, 2)}));  // a reload naming the section
    ASSERT_TRUE(qxtest::WaitUntil([&] { return events() > before; }));
    const LONG n = ItemCountOf(object);
    EXPECT_GE(n, 0);
    EXPECT_EQ(ReadAll(object).size(), static_cast<std::size_t>(n));
    EXPECT_FALSE(ReadTick(object, n));

    before = events();
    ASSERT_EQ(Control().AppendSeries(topic, 1), 1u);
    ASSERT_TRUE(qxtest::WaitUntil([&] { return events() > before; }));
    const LONG grown = ItemCountOf(object);
    EXPECT_GE(grown, n);
    EXPECT_EQ(ReadAll(object).size(), static_cast<std::size_t>(grown));
  }
}

}  // namespace
}  // namespace coretest
