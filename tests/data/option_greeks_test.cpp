// The option-greeks object against records of the simulated quote store: the
// key behind every DISPID, the implied-volatility selector table and the
// change figures, the TradingDay and TradingHours rules, the topic fields,
// the DataCookie protocol and the greeks array loaded from a named section.
#include "data/option_greeks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "com/git.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "common/utf.h"
#include "contracts/series.h"
#include "data_test_util.h"
#include "greeks_section.h"
#include "sim/store/store_control.h"

namespace {

using datatest::Get;
using datatest::GreeksBytes;
using datatest::GreeksSection;
using datatest::Put;
using datatest::Take;
using qx::data::COptionGreeks;
using sim::store::StoreRecord;
namespace keys = qx::contracts::series;

constexpr LONGLONG kNone = std::numeric_limits<LONGLONG>::min();
constexpr LONGLONG kOne = 10000000000;  // 1.0 in the price scale
constexpr char16_t kTopic[] = u"OPT.REAL.QX.O.TWF.TXO.202401.C.18500";

ComPtr<qdOptionGreeks> NewGreeks() {
  ComPtr<qdOptionGreeks> p;
  EXPECT_EQ(qx::com::MakeObject<COptionGreeks>(&p, static_cast<COptionGreeks**>(nullptr)), S_OK);
  return p;
}

ComPtr<IDispatch> AsDispatch(const ComPtr<qdOptionGreeks>& p) {
  ComPtr<IDispatch> d;
  p.As(&d);
  return d;
}

// What the binding side writes on every notification of the record.
void Notify(const ComPtr<qdOptionGreeks>& p, const StoreRecord& rec) {
  EXPECT_EQ(p->put_DataCookie(static_cast<LONG>(rec.Cookie())), S_OK);
}

void SendSelector(const ComPtr<qdOptionGreeks>& p, LONG selector) {
  p->put_DataCookie(-2);
  p->put_DataCookie(selector);
}

LONGLONG GreeksValue(const ComPtr<qdOptionGreeks>& p, const char16_t* key) {
  LONGLONG v = 12345;
  EXPECT_EQ(p->GetGreeksValue(BStr(key), &v), S_OK);
  return v;
}

// Entry `index` of the greeks array, or `untouched` when the object leaves
// the out value alone.
LONGLONG Entry(const ComPtr<qdOptionGreeks>& p, LONG index, LONGLONG untouched = -7) {
  LONGLONG v = untouched;
  EXPECT_EQ(p->GetValueFromIndex(index, &v), S_OK);
  return v;
}

std::vector<LONGLONG> Entries(const ComPtr<qdOptionGreeks>& p, LONG upTo) {
  std::vector<LONGLONG> out;
  for (LONG i = 0; i < upTo; ++i) out.push_back(Entry(p, i));
  return out;
}

// ---- The key behind every DISPID -------------------------------------------

struct KeyRow {
  DISPID dispid;
  const char16_t* key;
};

// Written out on purpose: the table is the check on the keys, including the
// HV_W* properties whose keys are spelt "HV-w*".
constexpr KeyRow kI8Rows[] = {
    {0x5, u"Last"},    {0x6, u"Vol"},    {0x7, u"Bid"},           {0x8, u"Ask"},        {0x9, u"ImpVol"},
    {0xA, u"BIV"},     {0xB, u"SIV"},    {0xC, u"Delta"},         {0xD, u"Gamma"},      {0xE, u"Vega"},
    {0xF, u"Theta"},   {0x10, u"Rho"},   {0x11, u"TheoVal"},      {0x12, u"ExtVal"},    {0x13, u"Margin"},
    {0x14, u"OI"},     {0x15, u"PreOI"}, {0x16, u"IntVal"},       {0x17, u"PreImpVol"}, {0x18, u"UndVol"},
    {0x19, u"VIX"},    {0x1A, u"HV-w4"}, {0x1B, u"HV-w8"},        {0x1C, u"HV-w13"},    {0x1D, u"HV-w26"},
    {0x1E, u"HV-w52"}, {0x1F, u"UndOI"}, {0x24, u"TradingHours"},
};

TEST(OptionGreeks, EveryDispidReadsItsKey) {
  StoreRecord rec(kTopic);
  LONGLONG value = 3 * kOne + 1;  // wider than 32 bits, so a truncating getter shows
  for (const KeyRow& row : kI8Rows) rec->SetHashInt64(row.key, value += kOne + 7);
  // Look-alike keys that must not be read instead.
  rec->SetHashInt64(u"HV_W4", 1);
  rec->SetHashInt64(u"HV_w4", 2);
  rec->SetHashString(u"UnderlyingAsset", u"QX.I.TWF.TXF");
  rec->SetHashInt32(u"TradingDay", 20240115);

  ComPtr<qdOptionGreeks> p = NewGreeks();
  ComPtr<IDispatch> d = AsDispatch(p);
  ASSERT_EQ(Put(d.Get(), 1, Variant(static_cast<std::int32_t>(rec.Cookie()))), S_OK);
  value = 3 * kOne + 1;
  for (const KeyRow& row : kI8Rows) {
    Variant v = Get(d.Get(), row.dispid);
    EXPECT_EQ(v.vt, VT_I8) << row.dispid;
    EXPECT_EQ(v.llVal, value += kOne + 7) << row.dispid;
  }
  EXPECT_EQ(Get(d.Get(), 0x2).ToU16String(), u"QX.I.TWF.TXF");
  Variant day = Get(d.Get(), 0x3);
  EXPECT_EQ(day.vt, VT_I4);
  EXPECT_EQ(day.lVal, 20240115);
  EXPECT_EQ(Get(d.Get(), 0x20).ToU16String(), u"QX.O.TWF.TXO.202401.C.18500");
  EXPECT_EQ(Get(d.Get(), 0x22).ToU16String(), u"REAL");
  EXPECT_EQ(Get(d.Get(), 0x23, {Variant(u"UnderlyingAsset")}).ToU16String(), u"QX.I.TWF.TXF");
  LONGLONG delta = 0;
  p->get_Delta(&delta);
  EXPECT_EQ(Get(d.Get(), 0x21, {Variant(u"Delta")}).llVal, delta);
}

// Unbound, and bound to a record without keys: 64-bit properties read the
// no-value marker, 32-bit ones 0, strings empty, the array nothing.
TEST(OptionGreeks, UnboundAndAbsentValues) {
  StoreRecord empty(u"");
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "unbound");
    ComPtr<qdOptionGreeks> p = NewGreeks();
    ComPtr<IDispatch> d = AsDispatch(p);
    if (bound) Notify(p, empty);
    for (const KeyRow& row : kI8Rows) EXPECT_EQ(Get(d.Get(), row.dispid).llVal, kNone) << row.dispid;
    EXPECT_EQ(Get(d.Get(), 0x3).lVal, 0);  // TradingDay
    EXPECT_EQ(Get(d.Get(), 0x4).lVal, 0);  // TradingHours
    for (DISPID text : {0x2, 0x20, 0x22}) {
      Variant v = Get(d.Get(), text);
      ASSERT_EQ(v.vt, VT_BSTR) << text;
      EXPECT_NE(v.bstrVal, nullptr) << text;
      EXPECT_EQ(SysStringLen(v.bstrVal), 0u) << text;
    }
    EXPECT_EQ(Get(d.Get(), 0x23, {Variant(u"Anything")}).ToU16String(), u"");
    for (const char16_t* key : {u"IV-Change", u"IV-ChangePct", u"YCloseImpVol", u"Other"})
      EXPECT_EQ(GreeksValue(p, key), kNone) << qx::Utf16ToUtf8(key);
    EXPECT_EQ(Entry(p, 0), -7);
  }
  ComPtr<qdOptionGreeks> p = NewGreeks();
  EXPECT_EQ(p->get_Last(nullptr), S_OK);
  EXPECT_EQ(p->get_Symbol(nullptr), S_OK);
  EXPECT_EQ(p->GetValueFromIndex(0, nullptr), S_OK);
  EXPECT_EQ(p->GetGreeksString(nullptr, nullptr), S_OK);
}

TEST(OptionGreeks, ReadsFollowTheRecord) {
  StoreRecord rec(kTopic);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  Notify(p, rec);
  LONGLONG delta = 0;
  for (LONGLONG v : {kOne / 2, -kOne / 4}) {
    rec->SetHashInt64(u"Delta", v);
    p->get_Delta(&delta);
    EXPECT_EQ(delta, v);
  }
  rec->SetHashString(u"Delta", u"-123");  // a text value reads as its number
  p->get_Delta(&delta);
  EXPECT_EQ(delta, -123);
}

// ---- Topic fields -------------------------------------------------------------

TEST(OptionGreeks, TopicGivesTypeAndSymbol) {
  struct Case {
    const char16_t* topic;
    const char16_t* greeksType;
    const char16_t* symbol;
  } const cases[] = {
      {kTopic, u"REAL", u"QX.O.TWF.TXO.202401.C.18500"},
      {u"OPT.THEO|X.QX.O.A", u"THEO|X", u"QX.O.A"},
      {u"OPT.REAL", u"REAL", u""},
      {u"OPT.REAL.", u"REAL", u""},
      {u"OPT", u"", u""},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.topic));
    StoreRecord rec(c.topic);
    ComPtr<qdOptionGreeks> p = NewGreeks();
    Notify(p, rec);
    BSTR b = nullptr;
    p->get_GreeksType(&b);
    EXPECT_EQ(Take(b), c.greeksType);
    p->get_Symbol(&b);
    EXPECT_EQ(Take(b), c.symbol);
  }
}

// ---- Rules ------------------------------------------------------------------------

TEST(OptionGreeks, TradingDayReadsThirtyTwoThenSixtyFourBits) {
  const LONGLONG wide = (LONGLONG{5} << 32) | 20240115;
  struct Case {
    const char* what;
    Variant stored;  // VT_EMPTY: no key
    LONG expected;
  } const cases[] = {
      {"32-bit", Variant(std::int32_t{20240115}), 20240115},
      {"64-bit", Variant(std::int64_t{20240116}), 20240116},
      {"64-bit, low 32 bits", Variant(std::int64_t{wide}), 20240115},
      {"text", Variant(u"20240117"), 20240117},
      {"absent", Variant(), 0},
      // The 32-bit default itself sends the read on to 64 bits, which reads it again.
      {"32-bit minimum", Variant(std::int32_t{std::numeric_limits<std::int32_t>::min()}),
       std::numeric_limits<LONG>::min()},
  };
  StoreRecord rec(kTopic);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  Notify(p, rec);
  for (const Case& c : cases) {
    rec->SetHash(u"TradingDay", c.stored);
    LONG day = -1;
    p->get_TradingDay(&day);
    EXPECT_EQ(day, c.expected) << c.what;
  }
}

TEST(OptionGreeks, TradingHoursDropsSubSecondDigits) {
  struct Case {
    LONGLONG raw;  // kNone: no key
    LONG hours;
  } const cases[] = {
      {93015123, 93015},       // eight digits: milliseconds
      {143015123, 143015},     // nine digits: milliseconds
      {143015123456, 143015},  // twelve digits: microseconds
      {1430151234, 1430},      // ten digits: six cut
      {235959, 235959},        // below 999999: as is
      {999999, 999},           // the threshold itself is cut
      {-5, -5},
      {kNone, 0},
  };
  StoreRecord rec(kTopic);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  Notify(p, rec);
  for (const Case& c : cases) {
    if (c.raw == kNone)
      rec->SetHash(u"TradingHours", Variant());
    else
      rec->SetHashInt64(u"TradingHours", c.raw);
    LONG hours = -1;
    LONGLONG precise = 0;
    p->get_TradingHours(&hours);
    p->get_PreciseTime(&precise);
    EXPECT_EQ(hours, c.hours) << c.raw;
    EXPECT_EQ(precise, c.raw);
  }
}

// Every implied-volatility key holds a value of its own, so the figures show
// which keys the selector picked.
void FillVolatilities(const StoreRecord& rec) {
  rec->SetHashInt64(u"ImpVol", 30 * kOne);
  rec->SetHashInt64(u"MIV", 40 * kOne);
  rec->SetHashInt64(u"PreImpVol", 25 * kOne);
  rec->SetHashInt64(u"YCloseOtmIV", 24 * kOne);
  rec->SetHashInt64(u"YCloseImpVol", 32 * kOne);
  rec->SetHashInt64(u"YSettPriceIV", 50 * kOne);
}

TEST(OptionGreeks, SelectorChoosesTheVolatilityKeys) {
  constexpr LONG kNotSent = -100;
  struct Case {
    LONG selector;
    LONGLONG current, previous;  // in whole units
    LONGLONG preImpVol, yesterdayClose;
  } const cases[] = {
      {kNotSent, 30, 25, 25, 24},  // starts at 1
      {0, 30, 24, 25, 24},         // ImpVol against YCloseOtmIV
      {1, 30, 25, 25, 24},         // ImpVol against PreImpVol
      {2, 40, 32, 50, 32},         // MIV against YCloseImpVol
      {3, 40, 50, 50, 32},         // MIV against YSettPriceIV
      {4, 30, 25, 25, 32},         // any other: ImpVol against PreImpVol
      {-3, 30, 25, 25, 32},
  };
  StoreRecord rec(kTopic);
  FillVolatilities(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    ComPtr<qdOptionGreeks> p = NewGreeks();
    if (c.selector != kNotSent) SendSelector(p, c.selector);
    Notify(p, rec);
    EXPECT_EQ(GreeksValue(p, u"IV-Change"), (c.current - c.previous) * kOne);
    const double ratio = static_cast<double>(c.current - c.previous) / static_cast<double>(c.previous);
    EXPECT_EQ(GreeksValue(p, u"IV-ChangePct"), static_cast<LONGLONG>(ratio * 1e12));
    EXPECT_EQ(GreeksValue(p, u"YCloseImpVol"), c.yesterdayClose * kOne);
    LONGLONG pre = 0;
    p->get_PreImpVol(&pre);
    EXPECT_EQ(pre, c.preImpVol * kOne);
    // Other keys read the record as they are named.
    EXPECT_EQ(GreeksValue(p, u"MIV"), 40 * kOne);
    EXPECT_EQ(GreeksValue(p, u"iv-change"), kNone);
  }
}

TEST(OptionGreeks, ChangeFiguresWithAbsentOrZeroValues) {
  struct Case {
    const char* what;
    std::optional<LONGLONG> current, previous;  // nullopt: key absent
    LONGLONG change, ratio;
  } const cases[] = {
      {"previous absent", 30 * kOne, std::nullopt, 30 * kOne, kNone},
      {"previous the no-value marker", 30 * kOne, kNone, 30 * kOne, kNone},
      {"previous zero", 30 * kOne, 0, 30 * kOne, kNone},
      {"current absent", std::nullopt, 25 * kOne, kNone, kNone},
      {"current the no-value marker", kNone, 25 * kOne, kNone, kNone},
      {"both absent", std::nullopt, std::nullopt, kNone, kNone},
      {"a fall", 20 * kOne, 25 * kOne, -5 * kOne, -20 * kOne},  // -20 %
      {"difference overflows", std::numeric_limits<LONGLONG>::max(), -kOne, kNone, kNone},
  };
  StoreRecord rec(kTopic);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  Notify(p, rec);  // selector 1: ImpVol against PreImpVol
  auto stored = [](const std::optional<LONGLONG>& v) { return v ? Variant(std::int64_t{*v}) : Variant(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec->SetHash(u"ImpVol", stored(c.current));
    rec->SetHash(u"PreImpVol", stored(c.previous));
    EXPECT_EQ(GreeksValue(p, u"IV-Change"), c.change);
    EXPECT_EQ(GreeksValue(p, u"IV-ChangePct"), c.ratio);
  }
}

// ---- DataCookie protocol --------------------------------------------------------

TEST(OptionGreeks, FirstStoreCookieBindsForLife) {
  StoreRecord first(kTopic), second(u"OPT.THEO.QX.O.OTHER");
  first->SetHashInt64(u"Last", 1 * kOne);
  second->SetHashInt64(u"Last", 2 * kOne);
  ComPtr<qdOptionGreeks> p = NewGreeks();

  // A value that names no store record (this object's own cookie, one never
  // issued) binds nothing, and a later store cookie still binds.
  LONG own = 0;
  p->get_DataCookie(&own);
  ASSERT_GT(own, 0);
  EXPECT_EQ(p->put_DataCookie(own), E_INVALIDARG);
  EXPECT_EQ(p->put_DataCookie(-1), E_INVALIDARG);
  EXPECT_EQ(p->put_DataCookie(0x7FFFFFF0), E_INVALIDARG);
  LONGLONG last = 0;
  p->get_Last(&last);
  EXPECT_EQ(last, kNone);

  Notify(p, first);
  Notify(p, second);  // after binding: only a look at the bound record
  EXPECT_EQ(p->put_DataCookie(0x7FFFFFF0), S_OK);
  p->get_Last(&last);
  EXPECT_EQ(last, 1 * kOne);
  BSTR b = nullptr;
  p->get_GreeksType(&b);
  EXPECT_EQ(Take(b), u"REAL");

  // A selector is never a cookie, even when it equals one.
  ComPtr<qdOptionGreeks> q = NewGreeks();
  q->put_DataCookie(-2);
  q->put_DataCookie(-2);  // still announces the selector
  EXPECT_EQ(q->put_DataCookie(static_cast<LONG>(second.Cookie())), S_OK);
  q->get_Last(&last);
  EXPECT_EQ(last, kNone);
  Notify(q, first);
  q->get_Last(&last);
  EXPECT_EQ(last, 1 * kOne);

  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(own)), S_OK);
}

TEST(OptionGreeks, OwnCookieIsRegisteredOnce) {
  ComPtr<qdOptionGreeks> p = NewGreeks();
  const std::size_t before = qx::com::GlobalInterfaceTableLiveCount();
  LONG a = 0, b = 0;
  p->get_DataCookie(&a);
  p->get_DataCookie(&b);
  ASSERT_GT(a, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), before + 1);
  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<qdOptionGreeks> fetched;
  ASSERT_EQ(
      git->GetInterfaceFromGlobal(static_cast<DWORD>(a), IidOf<qdOptionGreeks>(), fetched.ReleaseAndGetVoidAddress()),
      S_OK);
  EXPECT_EQ(fetched.Get(), p.Get());
  fetched.Reset();
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(a)), S_OK);
}

// ---- The greeks array -------------------------------------------------------------

TEST(OptionGreeks, StatusTwoLoadsTheArray) {
  const std::vector<std::int64_t> values = {5 * kOne, kNone, -3, std::numeric_limits<std::int64_t>::max()};
  GreeksSection section(GreeksBytes(values));
  ASSERT_TRUE(section.Valid());
  StoreRecord rec(kTopic);
  section.PublishTo(*rec);
  rec->SetHashInt32(keys::kKeyStatus, 2);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  Notify(p, rec);  // the binding write loads too
  EXPECT_EQ(Entries(p, 4), std::vector<LONGLONG>(values.begin(), values.end()));
  // Outside the entries the out value is left as it was.
  for (LONG index : {-1, 4, 5, std::numeric_limits<LONG>::max(), std::numeric_limits<LONG>::min()})
    EXPECT_EQ(Entry(p, index, 99), 99) << index;
  ComPtr<IDispatch> d = AsDispatch(p);
  EXPECT_EQ(Get(d.Get(), 0x25, {Variant(std::int32_t{0})}).llVal, 5 * kOne);
}

TEST(OptionGreeks, OnlyStatusTwoReplacesTheArray) {
  GreeksSection one(GreeksBytes({1, 2, 3}), "one");
  GreeksSection two(GreeksBytes({7, 8}), "two");
  StoreRecord rec(kTopic);
  one.PublishTo(*rec);
  rec->SetHashInt32(keys::kKeyStatus, 2);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  Notify(p, rec);
  ASSERT_EQ(Entries(p, 3), (std::vector<LONGLONG>{1, 2, 3}));

  // Other statuses (and no status) leave the loaded array in place, whatever
  // the record names now.
  two.PublishTo(*rec);
  for (std::int32_t status : {0, 1, 3, 4, 5}) {
    rec->SetHashInt32(keys::kKeyStatus, status);
    Notify(p, rec);
    EXPECT_EQ(Entries(p, 4), (std::vector<LONGLONG>{1, 2, 3, -7})) << status;
  }
  rec->SetHash(keys::kKeyStatus, Variant());
  Notify(p, rec);
  EXPECT_EQ(Entries(p, 3), (std::vector<LONGLONG>{1, 2, 3}));

  // Status 2 again: the shorter array replaces it.
  rec->SetHashInt32(keys::kKeyStatus, 2);
  Notify(p, rec);
  EXPECT_EQ(Entries(p, 3), (std::vector<LONGLONG>{7, 8, -7}));
}

// A Status 2 whose array cannot be had leaves no entries (the previous array
// is gone with it), and the next good one loads again.
TEST(OptionGreeks, StatusTwoWithoutAUsableSectionLeavesNoEntries) {
  const std::vector<std::int64_t> good = {11, 12, 13};
  struct Case {
    const char* what;
    std::function<void(sim::store::Record&)> publish;
  };
  GreeksSection full(GreeksBytes(good), "full");
  GreeksSection shortOfItsCount(GreeksBytes({1, 2}, 3), "short");
  GreeksSection countOnly(GreeksBytes({}, 0), "empty");
  GreeksSection cutCount(std::vector<std::uint8_t>{0x03}, "cut");
  const std::vector<Case> cases = {
      {"no GreeksData", [](sim::store::Record& r) { r.SetHash(keys::kKeyGreeksData, Variant()); }},
      {"unknown section",
       [](sim::store::Record& r) {
         r.SetHashString(keys::kKeyGreeksData, datatest::UniqueSectionName("missing"));
         r.SetHashInt32(keys::kKeyGreeksDataLen, 26);
       }},
      {"length 0", [&](sim::store::Record& r) { full.PublishTo(r, 0); }},
      {"length negative", [&](sim::store::Record& r) { full.PublishTo(r, -1); }},
      {"length past the section", [&](sim::store::Record& r) { full.PublishTo(r, 4096 * 4); }},
      {"no length key",
       [&](sim::store::Record& r) {
         full.PublishTo(r);
         r.SetHash(keys::kKeyGreeksDataLen, Variant());
       }},
      {"length cuts the last entry", [&](sim::store::Record& r) { full.PublishTo(r, 2 + 3 * 8 - 1); }},
      {"count beyond the entries", [&](sim::store::Record& r) { shortOfItsCount.PublishTo(r); }},
      {"count cut short", [&](sim::store::Record& r) { cutCount.PublishTo(r); }},
      {"no entries", [&](sim::store::Record& r) { countOnly.PublishTo(r); }},
      {"a number instead of a name", [](sim::store::Record& r) { r.SetHashInt32(keys::kKeyGreeksData, 5); }},
      {"a byte array instead of a name",
       [&](sim::store::Record& r) {
         const std::vector<std::uint8_t> bytes = GreeksBytes(good);
         VARIANT array;
         VariantInit(&array);
         array.vt = VT_ARRAY | VT_UI1;
         array.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
         std::memcpy(array.parray->pvData, bytes.data(), bytes.size());
         r.SetHash(keys::kKeyGreeksData, array);
         VariantClear(&array);
       }},
  };
  ASSERT_TRUE(full.Valid() && shortOfItsCount.Valid() && countOnly.Valid() && cutCount.Valid());
  StoreRecord rec(kTopic);
  rec->SetHashInt32(keys::kKeyStatus, 2);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    full.PublishTo(*rec);
    Notify(p, rec);
    ASSERT_EQ(Entries(p, 3), (std::vector<LONGLONG>{11, 12, 13}));
    c.publish(*rec);
    Notify(p, rec);
    EXPECT_EQ(Entries(p, 3), (std::vector<LONGLONG>{-7, -7, -7}));
  }
}

TEST(OptionGreeks, SectionGoneOrReplacedBetweenNotifications) {
  StoreRecord rec(kTopic);
  rec->SetHashInt32(keys::kKeyStatus, 2);
  ComPtr<qdOptionGreeks> p = NewGreeks();
  std::u16string name;
  {
    GreeksSection section(GreeksBytes({4, 5, 6}));
    section.PublishTo(*rec);
    name = section.Name();
    Notify(p, rec);
  }
  // The copy outlives the section.
  EXPECT_EQ(Entries(p, 3), (std::vector<LONGLONG>{4, 5, 6}));
  Notify(p, rec);
  EXPECT_EQ(Entries(p, 3), (std::vector<LONGLONG>{-7, -7, -7}));

  // A large array (count in its 32-bit form), then a small one.
  std::vector<std::int64_t> many(70000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int64_t>(i) * 3;
  GreeksSection large(GreeksBytes(many), "large");
  large.PublishTo(*rec);
  Notify(p, rec);
  EXPECT_EQ(Entry(p, 0), 0);
  EXPECT_EQ(Entry(p, 69999), 69999 * 3);
  EXPECT_EQ(Entry(p, 70000), -7);
  GreeksSection small(GreeksBytes({9}), "small");
  small.PublishTo(*rec);
  Notify(p, rec);
  EXPECT_EQ(Entries(p, 2), (std::vector<LONGLONG>{9, -7}));
}

}  // namespace
