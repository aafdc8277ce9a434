// The snapshot quote objects against records of the simulated quote store:
// the field behind every DISPID of the three interfaces, unbound and absent
// values, the trade-time, best-of, mid-price, change and UsedMargin rules,
// the DataCookie protocol and the object's own cookie.
#include "data/quote_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "com/git.h"
#include "com/object.h"
#include "common/utf.h"
#include "data_test_util.h"
#include "include/qxquote/quote_fields.h"
#include "sim/store/store_control.h"

namespace {

using datatest::Get;
using datatest::Put;
using datatest::Take;
using namespace qxquote;
using qx::data::CQuoteDataFuture;
using qx::data::CQuoteDataOption;
using qx::data::CQuoteDataStock;
using sim::store::StoreRecord;

// Doubles as "not given" in the case tables below. Being the smallest 64-bit value, it must be
// passed on unscaled: multiplying it by a price scale overflows, which is why the tables test for
// it before scaling.
constexpr LONGLONG kNone = std::numeric_limits<LONGLONG>::min();
constexpr LONGLONG kOne = 10000000000;  // 1.0 in the price scale

// The typed null says that no raw T pointer is wanted, just the interface pointer. A failed
// creation is recorded with EXPECT_EQ because the ASSERT macros need a function returning void, so
// the caller carries on with whatever p holds.
template <class T, class I>
ComPtr<I> New() {
  ComPtr<I> p;
  EXPECT_EQ(qx::com::MakeObject<T>(&p, static_cast<T**>(nullptr)), S_OK);
  return p;
}

ComPtr<qdFuture> NewFuture() { return New<CQuoteDataFuture, qdFuture>(); }
ComPtr<qdOption> NewOption() { return New<CQuoteDataOption, qdOption>(); }

// The pointer is taken by value, yet it refers to the caller's object, so tests may ignore the
// result and use this to bind an object they already hold. An object bound earlier also answers
// S_OK, since a second record is ignored without an error.
template <class I>
ComPtr<I> BoundTo(const StoreRecord& rec, ComPtr<I> p) {
  EXPECT_EQ(p->put_DataCookie(static_cast<LONG>(rec.Cookie())), S_OK);
  return p;
}

// Sends a tick size the way the subscription engine does: -1, then the tick
// with six decimals.
template <class I>
void SendTick(const ComPtr<I>& p, LONG tickMicros) {
  // The order matters: -1 makes the next value a tick. Without it the number would be taken for a
  // record cookie.
  p->put_DataCookie(-1);
  p->put_DataCookie(tickMicros);
}

// Picks the base price of the change values: 0 is yesterday's close, 1 the reference price, 2 the
// opening price. The -2 must come first, or the selector would be read as a record cookie.
template <class I>
void SendChangeBase(const ComPtr<I>& p, LONG selector) {
  p->put_DataCookie(-2);
  p->put_DataCookie(selector);
}

// ---- The field behind every plain DISPID ------------------------------------
// The field numbers are written out on purpose: this table is also the check
// on the values of include/qxquote/quote_fields.h.

enum class Kind { I8, I4, Str };
// I8 and I4 rows index the same set of numeric fields and differ in the variant type the getter
// must return; Str rows index a separate set, so index 3 means two different things depending on
// kind.
struct Row {
  DISPID dispid;
  Kind kind;
  LONG index;  // value field, or string field for Kind::Str
};

// Rows for a run of nine depth levels: dispids first.., fields base+1..base+9.
void AddLevels(std::vector<Row>* rows, DISPID first, Kind kind, LONG base) {
  // With first 0x1D and base 30 this gives 0x1D for field 31 up to 0x25 for field 39. The base
  // field itself is not part of the run and has its own row in each table.
  for (LONG n = 1; n <= 9; ++n) rows->push_back({first + n - 1, kind, base + n});
}

// DISPID 1 (DataCookie) and the two readers by index, 0x48 and 0x49, are not listed, because no
// single field lies behind them.
std::vector<Row> StockRows() {
  std::vector<Row> r = {
      {0x2, Kind::Str, 2},   {0x3, Kind::Str, 8},   {0x4, Kind::Str, 9},  {0x5, Kind::I4, 0},   {0x7, Kind::I8, 3},
      {0x8, Kind::I4, 4},    {0x9, Kind::I8, 5},    {0xA, Kind::I8, 6},   {0xB, Kind::I8, 8},   {0xC, Kind::I8, 9},
      {0xD, Kind::I8, 10},   {0xE, Kind::I8, 11},   {0xF, Kind::I8, 12},  {0x10, Kind::I8, 13}, {0x11, Kind::I8, 14},
      {0x12, Kind::I8, 15},  {0x13, Kind::I8, 16},  {0x14, Kind::I8, 30}, {0x15, Kind::I4, 40}, {0x16, Kind::I8, 50},
      {0x17, Kind::I4, 60},  {0x18, Kind::I4, 21},  {0x19, Kind::Str, 3}, {0x1A, Kind::I4, 18}, {0x1B, Kind::I4, 24},
      {0x1C, Kind::I4, 25},  {0x41, Kind::I4, 78},  {0x42, Kind::I4, 79}, {0x43, Kind::I4, 80}, {0x44, Kind::I4, 81},
      {0x45, Kind::I4, 116}, {0x46, Kind::I4, 117}, {0x4A, Kind::I8, 2},
  };
  // The four runs fill 0x1D to 0x40 without a gap, which is why the list above jumps from 0x1C to
  // 0x41.
  AddLevels(&r, 0x1D, Kind::I8, 30);
  AddLevels(&r, 0x26, Kind::I4, 40);
  AddLevels(&r, 0x2F, Kind::I8, 50);
  AddLevels(&r, 0x38, Kind::I4, 60);
  return r;
}

// DISPIDs do not carry over between the interfaces: 0x18 is field 91 here but field 21 for stocks.
// Two fields are listed under two DISPIDs on purpose: 78 at 0x47 and 0x4B, 80 at 0x49 and 0x4C.
std::vector<Row> FutureRows() {
  std::vector<Row> r = {
      {0x2, Kind::Str, 2},   {0x3, Kind::Str, 8},  {0x4, Kind::Str, 9},  {0x5, Kind::I4, 0},    {0x7, Kind::I8, 3},
      {0x8, Kind::I4, 4},    {0x9, Kind::I8, 5},   {0xA, Kind::I8, 6},   {0xB, Kind::I8, 8},    {0xC, Kind::I8, 9},
      {0xD, Kind::I8, 10},   {0xE, Kind::I8, 11},  {0xF, Kind::I8, 12},  {0x10, Kind::I8, 13},  {0x11, Kind::I8, 14},
      {0x12, Kind::I8, 15},  {0x13, Kind::I8, 16}, {0x14, Kind::I8, 30}, {0x15, Kind::I4, 40},  {0x16, Kind::I8, 50},
      {0x17, Kind::I4, 60},  {0x18, Kind::I4, 91}, {0x19, Kind::I4, 92}, {0x1A, Kind::I4, 21},  {0x1B, Kind::Str, 3},
      {0x1C, Kind::I4, 18},  {0x1D, Kind::I4, 24}, {0x1E, Kind::I4, 25}, {0x43, Kind::I8, 70},  {0x44, Kind::I4, 71},
      {0x45, Kind::I8, 72},  {0x46, Kind::I4, 73}, {0x47, Kind::I4, 78}, {0x48, Kind::I4, 79},  {0x49, Kind::I4, 80},
      {0x4A, Kind::I4, 81},  {0x4B, Kind::I4, 78}, {0x4C, Kind::I4, 80}, {0x4D, Kind::I8, 119}, {0x54, Kind::I4, 103},
      {0x55, Kind::I4, 104}, {0x56, Kind::I4, 22}, {0x57, Kind::I8, 89}, {0x58, Kind::I8, 118}, {0x5A, Kind::I4, 116},
      {0x5B, Kind::I4, 117}, {0x5E, Kind::I8, 2},
  };
  // These runs cover 0x1F to 0x42, between 0x1E and 0x43 of the list.
  AddLevels(&r, 0x1F, Kind::I8, 30);
  AddLevels(&r, 0x28, Kind::I4, 40);
  AddLevels(&r, 0x31, Kind::I8, 50);
  AddLevels(&r, 0x3A, Kind::I4, 60);
  return r;
}

// Here the base field of a depth block sits directly before its run: 0x1B reads field 30 and 0x1C
// to 0x24 read 31 to 39. In the stock and future tables the four base fields stand together at
// 0x14 to 0x17 instead.
std::vector<Row> OptionRows() {
  std::vector<Row> r = {
      {0x2, Kind::Str, 2},   {0x3, Kind::Str, 3},   {0x4, Kind::Str, 8},  {0x6, Kind::Str, 9},   {0x7, Kind::I4, 0},
      {0x9, Kind::I8, 3},    {0xA, Kind::I4, 4},    {0xB, Kind::I8, 5},   {0xC, Kind::I8, 6},    {0xD, Kind::I8, 8},
      {0xE, Kind::I8, 9},    {0xF, Kind::I8, 10},   {0x10, Kind::I8, 11}, {0x11, Kind::I8, 12},  {0x12, Kind::I8, 13},
      {0x13, Kind::I8, 14},  {0x14, Kind::I8, 15},  {0x15, Kind::I8, 16}, {0x16, Kind::I4, 91},  {0x17, Kind::I4, 92},
      {0x18, Kind::I4, 21},  {0x19, Kind::I4, 24},  {0x1A, Kind::I4, 25}, {0x1B, Kind::I8, 30},  {0x25, Kind::I4, 40},
      {0x2F, Kind::I8, 50},  {0x39, Kind::I4, 60},  {0x43, Kind::I8, 75}, {0x44, Kind::I8, 82},  {0x45, Kind::I8, 83},
      {0x46, Kind::I8, 84},  {0x47, Kind::I8, 85},  {0x48, Kind::I8, 86}, {0x49, Kind::I8, 88},  {0x4A, Kind::I8, 87},
      {0x4B, Kind::I4, 78},  {0x4C, Kind::I4, 79},  {0x4D, Kind::I4, 80}, {0x4E, Kind::I4, 81},  {0x4F, Kind::I4, 78},
      {0x50, Kind::I4, 80},  {0x51, Kind::I8, 119}, {0x53, Kind::I8, 20}, {0x59, Kind::I4, 103}, {0x5A, Kind::I4, 104},
      {0x5B, Kind::I4, 22},  {0x5C, Kind::I8, 76},  {0x5D, Kind::I8, 77}, {0x5E, Kind::I8, 89},  {0x5F, Kind::I8, 118},
      {0x64, Kind::Str, 11}, {0x65, Kind::Str, 17}, {0x68, Kind::I8, 2},
  };
  AddLevels(&r, 0x1C, Kind::I8, 30);
  AddLevels(&r, 0x26, Kind::I4, 40);
  AddLevels(&r, 0x30, Kind::I8, 50);
  AddLevels(&r, 0x3A, Kind::I4, 60);
  return r;
}

// What a test needs to run the same checks on the three interfaces through IDispatch: a factory
// for a fresh, unbound object, its table, the DISPIDs of the two readers that take an index, and
// the IID to ask the global interface table for.
struct Interface {
  const char* name;
  std::function<ComPtr<IDispatch>()> make;
  std::vector<Row> rows;
  DISPID stringFromIndex;
  DISPID valueFromIndex;
  IID iid;
};

std::vector<Interface> Interfaces() {
  auto as = [](auto p) {
    ComPtr<IDispatch> d;
    p.As(&d);
    return d;
  };
  // The lambdas capture by value because they are called after this function has returned; a
  // captured reference to the local helper would dangle.
  return {
      {"qdStock", [=] { return as(New<CQuoteDataStock, qdStock>()); }, StockRows(), 0x48, 0x49, IidOf<qdStock>()},
      {"qdFuture", [=] { return as(NewFuture()); }, FutureRows(), 0x5C, 0x5D, IidOf<qdFuture>()},
      {"qdOption", [=] { return as(NewOption()); }, OptionRows(), 0x66, 0x67, IidOf<qdOption>()},
  };
}

// Distinct values wider than 32 bits, so a truncated 64-bit getter shows.
LONGLONG ValueOf(LONG index) { return (index + 1) * kOne + index; }
// One letter per index, so index 2 gives "sC" and index 20 gives "sU"; the strings stay distinct
// over the range that is filled.
std::u16string StringOf(LONG index) { return u"s" + std::u16string(1, static_cast<char16_t>(u'A' + index)); }

// The bounds reach past the highest numbers in the tables and cover the indexes 119 and 20 read
// directly, while 500 stays without a value.
void FillEveryField(const StoreRecord& rec) {
  for (LONG i = 0; i <= 120; ++i) rec->SetNumber(i, ValueOf(i));
  for (LONG i = 0; i <= 20; ++i) rec->SetString(i, StringOf(i));
}

// Binds d through Invoke, as a late-bound caller would.
void BindByInvoke(IDispatch* d, const StoreRecord& rec) {
  // DISPID 1 is DataCookie. A failed assertion leaves this helper but not the calling test, which
  // then goes on with an unbound object.
  ASSERT_EQ(Put(d, 1, Variant(static_cast<std::int32_t>(rec.Cookie()))), S_OK);
}

TEST(QuoteData, EveryDispidReadsItsField) {
  StoreRecord rec(u"QX.F.TW.TXF.202406");
  FillEveryField(rec);
  for (const Interface& itf : Interfaces()) {
    SCOPED_TRACE(itf.name);
    ComPtr<IDispatch> d = itf.make();
    // One record serves the three objects in turn, so the expected values depend on the field
    // number alone and not on the interface.
    BindByInvoke(d.Get(), rec);
    for (const Row& row : itf.rows) {
      Variant v = Get(d.Get(), row.dispid);
      switch (row.kind) {
        case Kind::I8:
          EXPECT_EQ(v.vt, VT_I8) << row.dispid;
          EXPECT_EQ(v.llVal, ValueOf(row.index)) << row.dispid;
          break;
        case Kind::I4:
          EXPECT_EQ(v.vt, VT_I4) << row.dispid;
          // A 32-bit getter is expected to keep the low 32 bits and not to clamp. Field 40 holds
          // 410000000040, and taking away 95 times 2^32 leaves 1978106920, the value expected from
          // DISPID 0x15.
          EXPECT_EQ(v.lVal, static_cast<LONG>(static_cast<std::uint64_t>(ValueOf(row.index)))) << row.dispid;
          break;
        case Kind::Str:
          EXPECT_EQ(v.ToU16String(), StringOf(row.index)) << row.dispid;
          break;
      }
    }
    // Filled indexes return their field through the generic readers too. An index without a field
    // gives the usual absent result, the no-value marker or empty text, as 500 and -1 show.
    EXPECT_EQ(Get(d.Get(), itf.valueFromIndex, {Variant(std::int32_t{119})}).llVal, ValueOf(119));
    EXPECT_EQ(Get(d.Get(), itf.valueFromIndex, {Variant(std::int32_t{500})}).llVal, kNone);
    EXPECT_EQ(Get(d.Get(), itf.stringFromIndex, {Variant(std::int32_t{20})}).ToU16String(), StringOf(20));
    EXPECT_EQ(Get(d.Get(), itf.stringFromIndex, {Variant(std::int32_t{-1})}).ToU16String(), u"");
  }
}

TEST(QuoteData, ReadsFollowTheRecord) {
  StoreRecord rec(u"QX.S.TWSE.2330");
  // Bound before the record has any price. The getter must therefore look at the record on each
  // call: a value copied at binding time would stay at the marker through both updates below.
  ComPtr<qdStock> p = BoundTo(rec, New<CQuoteDataStock, qdStock>());
  LONGLONG price = 0;
  p->get_TradingPrice(&price);
  EXPECT_EQ(price, kNone);
  rec->SetNumber(kFieldLast, 600 * kOne);
  p->get_TradingPrice(&price);
  EXPECT_EQ(price, 600 * kOne);
  rec->SetNumber(kFieldLast, 601 * kOne);
  p->get_TradingPrice(&price);
  EXPECT_EQ(price, 601 * kOne);
}

// Unbound, and bound to a record without fields: 64-bit properties read the
// no-value marker, 32-bit ones 0, strings empty.
TEST(QuoteData, UnboundAndAbsentValues) {
  // A record built without a topic still has a cookie and can be bound, which gives the "bound"
  // half of the loop its case.
  StoreRecord empty;
  for (const Interface& itf : Interfaces()) {
    for (bool bound : {false, true}) {
      SCOPED_TRACE(std::string(itf.name) + (bound ? " bound" : " unbound"));
      ComPtr<IDispatch> d = itf.make();
      if (bound) BindByInvoke(d.Get(), empty);
      for (const Row& row : itf.rows) {
        Variant v = Get(d.Get(), row.dispid);
        if (row.kind == Kind::I8) {
          EXPECT_EQ(v.llVal, kNone) << row.dispid;
        } else if (row.kind == Kind::I4) {
          EXPECT_EQ(v.lVal, 0) << row.dispid;
        } else {
          // Asserted and not merely expected, since bstrVal is a union member and means nothing
          // for another variant type.
          ASSERT_EQ(v.vt, VT_BSTR) << row.dispid;
          // SysStringLen returns 0 for a null BSTR as well, so the length check alone could not
          // tell an empty string from a null one.
          EXPECT_NE(v.bstrVal, nullptr) << row.dispid;
          EXPECT_EQ(SysStringLen(v.bstrVal), 0u) << row.dispid;
        }
      }
      // The computed indexes have no field of their own. With their input prices absent they must
      // give the marker too, not a result worked out from it.
      for (LONG computed : {kIndexMidPrice, kIndexChange, kIndexChangeRatio})
        EXPECT_EQ(Get(d.Get(), itf.valueFromIndex, {Variant(std::int32_t{computed})}).llVal, kNone) << computed;
    }
  }
  ComPtr<qdOption> option = NewOption();
  // The start values differ from what the first reads must return, so a getter that leaves its out
  // parameter untouched fails.
  LONG l = -1;
  LONGLONG ll = 0;
  BSTR b = nullptr;
  option->get_FilledTime(&l);
  EXPECT_EQ(l, 0);
  option->get_BestBid(&ll);
  EXPECT_EQ(ll, kNone);
  option->get_BestAskVolume(&l);
  EXPECT_EQ(l, 0);
  // Success is required along with a real, empty BSTR: a missing value is not reported through the
  // HRESULT.
  for (auto get : {&qdOption::get_Month, &qdOption::get_Symbol, &qdOption::get_CallPut, &qdOption::get_Underlying}) {
    ASSERT_EQ(((*option.Get()).*get)(&b), S_OK);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Take(b), u"");
  }
  // UsedMargin is worked out from several entries of the record, so having nothing to choose from
  // needs its own check.
  option->GetStringItem(BStr(u"UsedMargin"), &b);
  EXPECT_EQ(Take(b), u"");
  // A null out pointer is not written.
  EXPECT_EQ(option->get_TradingPrice(nullptr), S_OK);
  EXPECT_EQ(option->get_Symbol(nullptr), S_OK);
}

// ---- Rules -----------------------------------------------------------------------

TEST(QuoteData, TradeTimeRule) {
  // Format 1 cuts three digits and format 2 cuts six. Without a usable format the size of the
  // number decides: 93015123 / 1000 = 93015, while 1430151234 / 1000000 = 1430. The result is the
  // whole-second time as a plain number, so a leading zero of the hour is lost.
  struct Case {
    LONGLONG raw;
    LONGLONG format;  // kNone: no "TradeTimeFormat" key
    LONG expected;
  } const cases[] = {
      {93015123, kNone, 93015},       // eight digits: milliseconds
      {143015123456, kNone, 143015},  // twelve digits: microseconds
      {235959, kNone, 235959},        // below 999999: as is
      {999999, kNone, 999},           // the threshold itself is cut
      {1430151234, kNone, 1430},      // ten digits: six cut
      {143015123, 1, 143015},
      {143015123456, 2, 143015},
      {143015, 3, 143015},  // unknown format: the digit rule
      {kNone, kNone, 0},    // absent
  };
  StoreRecord rec(u"QX.F.TW.TXF.202406");
  ComPtr<qdFuture> p = BoundTo(rec, NewFuture());
  for (const Case& c : cases) {
    rec->SetNumber(kFieldTradeTime, c.raw);
    // The record is shared by the cases, so a case without a format has to clear the key.
    // Otherwise the last one would still run with the format 3 of the case before it.
    if (c.format == kNone)
      rec->SetHash(u"TradeTimeFormat", Variant());
    else
      rec->SetHashInt32(u"TradeTimeFormat", static_cast<std::int32_t>(c.format));
    LONG time = -1;
    LONGLONG precise = 0;
    p->get_FilledTime(&time);
    p->get_PreciseTime(&precise);
    EXPECT_EQ(time, c.expected) << c.raw << " format " << c.format;
    // PreciseTime hands out the stored number uncut whatever the format says, and the marker when
    // it is absent, where FilledTime gives 0.
    EXPECT_EQ(precise, c.raw);
  }
  rec->SetNumber(kFieldTradeTime, 143015123);
  rec->SetHashString(u"TradeTimeFormat", u"1");  // a text format counts too
  LONG time = 0;
  p->get_FilledTime(&time);
  EXPECT_EQ(time, 143015);
}

// The higher bid and the lower ask win, and the volume comes from the side that won. In the last
// case the derived bid 101 beats 100 and brings its volume 3, and the derived ask 102 beats 103
// with volume 4. At equal prices both count: 10 + 3 = 13 and 20 + 4 = 24.
TEST(QuoteData, BestOfRule) {
  struct Case {
    LONGLONG bid, derivedBid, ask, derivedAsk;
    LONGLONG bestBid, bestAsk;
    LONG bestBidVolume, bestAskVolume;
  } const cases[] = {
      // bid volume 10, derived bid volume 3, ask volume 20, derived ask volume 4
      {100, kNone, 101, kNone, 100, 101, 10, 20},  // no derived book
      {100, 99, 101, 102, 100, 101, 10, 20},       // derived prices worse
      {100, 100, 101, 101, 100, 101, 13, 24},      // same prices: volumes add
      {100, 101, 103, 102, 101, 102, 3, 4},        // derived prices better
  };
  StoreRecord rec(u"QX.F.TW.TXF.202406");
  rec->SetNumber(kFieldBidVolume, 10);
  rec->SetNumber(kFieldFirstDerivedBidVolume, 3);
  rec->SetNumber(kFieldAskVolume, 20);
  rec->SetNumber(kFieldFirstDerivedAskVolume, 4);
  ComPtr<qdFuture> future = BoundTo(rec, NewFuture());
  ComPtr<qdOption> option = BoundTo(rec, NewOption());
  for (const Case& c : cases) {
    // Bid and ask are scaled without a check, so a new case must give real prices for them; just
    // the two derived prices may be kNone.
    rec->SetNumber(kFieldBid, c.bid * kOne);
    rec->SetNumber(kFieldFirstDerivedBid, c.derivedBid == kNone ? kNone : c.derivedBid * kOne);
    rec->SetNumber(kFieldAsk, c.ask * kOne);
    rec->SetNumber(kFieldFirstDerivedAsk, c.derivedAsk == kNone ? kNone : c.derivedAsk * kOne);
    // The label stays within 64 bits even when the derived bid is kNone, because a positive number
    // is added to it. A negative bid in the table would break that.
    SCOPED_TRACE(c.bid * 1000 + c.derivedBid);
    LONGLONG bb = 0, ba = 0;
    LONG bbv = 0, bav = 0;
    future->get_BestBid(&bb);
    future->get_BestAsk(&ba);
    future->get_BestBidVolume(&bbv);
    future->get_BestAskVolume(&bav);
    EXPECT_EQ(bb, c.bestBid * kOne);
    EXPECT_EQ(ba, c.bestAsk * kOne);
    EXPECT_EQ(bbv, c.bestBidVolume);
    EXPECT_EQ(bav, c.bestAskVolume);
    // The option object reads the same record and must agree with the future, checked on one price
    // and one volume.
    LONGLONG optionBid = 0;
    LONG optionAskVolume = 0;
    option->get_BestBid(&optionBid);
    option->get_BestAskVolume(&optionAskVolume);
    EXPECT_EQ(optionBid, bb);
    EXPECT_EQ(optionAskVolume, bav);
  }
}

// S_OK is expected even when there is no value: absence shows in the number as kNone, not in the
// return code.
LONGLONG GetIndex(const ComPtr<qdFuture>& p, LONG index) {
  LONGLONG v = 0;
  EXPECT_EQ(p->GetValueFromIndex(index, &v), S_OK);
  return v;
}

// Index 1001: the mid price on the tick grid. Prices and ticks in 10^-6
// units (the tick travels that way through DataCookie).
TEST(QuoteData, MidPriceOnTheTickGrid) {
  // A price scale unit is 10^-10, so 100500000 in the table becomes 1005000000000, which is 100.5.
  constexpr LONGLONG kMicro = 10000;  // 10^-6 in the price scale
  // The mid is (bid + ask) / 2. If it falls between two grid points, the one nearer to the last
  // price wins, or nearer to the reference price when there is no last. For 100 and 100.5 with
  // tick 0.5 the mid is 100.25, between 100 and 100.5; a last of 100.5 picks 100.5. A mid already
  // on the grid is kept whatever the last price is.
  struct Case {
    const char* what;
    LONGLONG bid, ask, last, reference;  // in 10^-6 units; kNone absent
    LONG tick;                           // 10^-6 units; 0 sends none (default 1.0)
    LONGLONG expected;                   // in 10^-6 units, or kNone
  } const cases[] = {
      {"mid between grid points, nearer to last (hi)", 100000000, 100500000, 100500000, kNone, 500000, 100500000},
      {"mid between grid points, nearer to last (lo)", 100000000, 100500000, 100000000, kNone, 500000, 100000000},
      {"tie goes to the lower point", 100000000, 100500000, 100250000, kNone, 500000, 100000000},
      {"mid on the grid", 100000000, 101000000, 100000000, kNone, 500000, 100500000},
      {"default tick: whole units", 100000000, 101000000, 101000000, kNone, 0, 101000000},
      {"no last: the reference price decides", 100000000, 100500000, kNone, 100400000, 500000, 100500000},
      {"no last, no reference", 100000000, 100500000, kNone, kNone, 500000, kNone},
      {"no bid", kNone, 100500000, 100000000, kNone, 500000, kNone},
      {"no ask", 100000000, kNone, 100000000, kNone, 500000, kNone},
      {"zero tick", 100000000, 100500000, 100000000, kNone, -3, kNone},
      // 10^10 ticks above zero: the grid index does not fit 32 bits.
      {"fine tick on a large price", 1000000000000, 1000000001000, 1000000001000, kNone, 100, 1000000000500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreRecord rec(u"QX.F.TW.TXF.202406");
    // Keeps kNone unscaled, which stores the field as absent.
    auto put = [&](LONG index, LONGLONG micros) { rec->SetNumber(index, micros == kNone ? kNone : micros * kMicro); };
    put(30, c.bid);
    put(50, c.ask);
    put(3, c.last);
    put(12, c.reference);
    ComPtr<qdFuture> p = NewFuture();
    // -3 is this table's code for sending a tick of zero, since 0 in the tick column already means
    // that none is sent.
    if (c.tick == -3)
      SendTick(p, 0);
    else if (c.tick != 0)
      SendTick(p, c.tick);
    // Record and object are new in each case, so neither a tick nor a price carries over to the
    // next one.
    p->put_DataCookie(static_cast<LONG>(rec.Cookie()));
    EXPECT_EQ(GetIndex(p, kIndexMidPrice), c.expected == kNone ? kNone : c.expected * kMicro);
  }
}

// The change is last minus base, and the ratio is that change as a percentage of the base. With
// selector 1 the base is 88: 110 - 88 = 22, and 22 / 88 is 25 %, stored as 25 * kOne. The opening
// price of 0 still gives a change of 110 but no ratio, as it would have to be divided by zero.
TEST(QuoteData, ChangeAndChangeRatio) {
  StoreRecord rec(u"QX.F.TW.TXF.202406");
  rec->SetNumber(kFieldLast, 110 * kOne);
  rec->SetNumber(kFieldYClosedPrice, 100 * kOne);
  rec->SetNumber(kFieldReferencePrice, 88 * kOne);
  rec->SetNumber(kFieldOpeningPrice, 0);  // a zero base
  struct Case {
    LONG selector;  // -1: none sent (0)
    LONGLONG change, ratio;
  } const cases[] = {
      {-1, 10 * kOne, 10 * kOne},                                                     // +10 %, 1 % being 10^10
      {0, 10 * kOne, 10 * kOne},  {1, 22 * kOne, 25 * kOne}, {2, 110 * kOne, kNone},  // zero base: no ratio
      {3, kNone, kNone},                                                              // unknown selector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    ComPtr<qdFuture> p = NewFuture();
    // Sending nothing must act like selector 0, so the first two cases expect the same numbers.
    if (c.selector >= 0) SendChangeBase(p, c.selector);
    BoundTo(rec, p);
    EXPECT_EQ(GetIndex(p, kIndexChange), c.change);
    EXPECT_EQ(GetIndex(p, kIndexChangeRatio), c.ratio);
  }
  ComPtr<qdFuture> p = BoundTo(rec, NewFuture());
  // A base above the last price gives negative results: 110 - 200 = -90, and -90 / 200 is -45 %.
  rec->SetNumber(kFieldYClosedPrice, 200 * kOne);
  EXPECT_EQ(GetIndex(p, kIndexChange), -90 * kOne);
  EXPECT_EQ(GetIndex(p, kIndexChangeRatio), -45 * kOne);
  rec->SetNumber(kFieldYClosedPrice, kNone);  // absent base
  EXPECT_EQ(GetIndex(p, kIndexChange), kNone);
  EXPECT_EQ(GetIndex(p, kIndexChangeRatio), kNone);
  // The base is put back in the next line so that the missing last price is the sole reason for
  // the marker.
  rec->SetNumber(kFieldLast, kNone);  // absent last
  rec->SetNumber(kFieldYClosedPrice, 100 * kOne);
  EXPECT_EQ(GetIndex(p, kIndexChange), kNone);
  EXPECT_EQ(GetIndex(p, kIndexChangeRatio), kNone);
}

// ---- DataCookie ------------------------------------------------------------------

TEST(QuoteData, FirstRecordCookieWins) {
  // The two records differ in price and topic, so the reads at the end show which one the object
  // follows.
  StoreRecord first(u"FIRST"), second(u"SECOND");
  first->SetNumber(kFieldLast, 1 * kOne);
  second->SetNumber(kFieldLast, 2 * kOne);
  ComPtr<qdFuture> p = BoundTo(first, NewFuture());
  BoundTo(second, p);
  // The second record's cookie is also sent as a tick and as a selector, to show that neither way
  // replaces the bound record.
  SendTick(p, static_cast<LONG>(second.Cookie()));
  SendChangeBase(p, static_cast<LONG>(second.Cookie()));
  p->put_DataCookie(static_cast<LONG>(second.Cookie()));
  LONGLONG price = 0;
  p->get_TradingPrice(&price);
  EXPECT_EQ(price, 1 * kOne);
  BSTR symbol = nullptr;
  p->get_Symbol(&symbol);
  EXPECT_EQ(Take(symbol), u"FIRST");
}

// -1 and -2 arm the next values; those values never bind a record.
TEST(QuoteData, TickAndSelectorValuesNeverBind) {
  StoreRecord rec(u"QX.F.TW.TXF.202406");
  rec->SetNumber(kFieldLast, 100 * kOne);
  rec->SetNumber(kFieldBid, 100 * kOne);
  rec->SetNumber(kFieldAsk, 101 * kOne);
  rec->SetNumber(kFieldReferencePrice, 90 * kOne);
  // A valid record cookie is used as tick and selector value on purpose: had either been taken as
  // a cookie, the object would be bound and index 3 would return 100.
  const LONG cookie = static_cast<LONG>(rec.Cookie());

  ComPtr<qdFuture> p = NewFuture();
  SendTick(p, cookie);
  SendChangeBase(p, cookie);
  EXPECT_EQ(GetIndex(p, 3), kNone);  // still unbound

  // -1 then -2: the next value is the tick, the one after it the selector.
  ComPtr<qdFuture> q = NewFuture();
  // Both can be pending at once. The tick is served first although -2 was sent last, so the order
  // of the two values is fixed by their kind and not by the last marker.
  q->put_DataCookie(-1);
  q->put_DataCookie(-2);
  q->put_DataCookie(500000);  // tick 0.5
  q->put_DataCookie(1);       // change against the reference price
  EXPECT_EQ(GetIndex(q, 3), kNone);
  // With both pending values used up, the next number is a record cookie again.
  q->put_DataCookie(cookie);
  EXPECT_EQ(GetIndex(q, 3), 100 * kOne);
  // The default tick of 1.0 would give a whole number here, so 100.5 shows that 500000 arrived as
  // the tick.
  EXPECT_EQ(GetIndex(q, 1001), 100 * kOne + kOne / 2);  // mid 100.5 lies on the 0.5 grid
  // 100 - 90 = 10 against the reference price. Yesterday's close is not set, so the default
  // selector would have given the marker.
  EXPECT_EQ(GetIndex(q, 1002), 10 * kOne);
}

TEST(QuoteData, ReadingDataCookiePublishesTheObject) {
  for (const Interface& itf : Interfaces()) {
    SCOPED_TRACE(itf.name);
    // Counted before the object exists, so creating it and reading the cookie twice may add one
    // table entry in total.
    const std::size_t before = qx::com::GlobalInterfaceTableLiveCount();
    ComPtr<IDispatch> d = itf.make();
    const LONG cookie = Get(d.Get(), 1).lVal;
    ASSERT_GT(cookie, 0);
    EXPECT_EQ(Get(d.Get(), 1).lVal, cookie);  // registered once
    EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), before + 1);

    ComPtr<IGlobalInterfaceTable> git;
    ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<IUnknown> fetched;
    ASSERT_EQ(git->GetInterfaceFromGlobal(static_cast<DWORD>(cookie), itf.iid, fetched.ReleaseAndGetVoidAddress()),
              S_OK);
    // Under COM's identity rule two interface pointers belong to the same object exactly when
    // their IUnknown pointers are equal, so both are converted before comparing.
    ComPtr<IUnknown> a, b;
    d.As(&a);
    fetched.As(&b);
    EXPECT_EQ(a.Get(), b.Get());  // the same object
    // The table holds its own reference. Without this call the object would outlive the test and
    // its entry would stay in the live count.
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(cookie)), S_OK);
  }
}

// Past the wrap of the table's cookie generations the own cookie still reads
// as a positive LONG, so it is registered once and stays the same.
TEST(QuoteData, OwnCookieRegisteredOnceAcrossTheGenerationWrap) {
  for (DWORD start : {DWORD{8190}, DWORD{8191}, DWORD{16383}}) {
    SCOPED_TRACE(start);
    for (const Interface& itf : Interfaces()) {
      SCOPED_TRACE(itf.name);
      ComPtr<IDispatch> d = itf.make();
      // Set again for each interface and before the first read of DataCookie, because that read is
      // what registers the object and draws the cookie.
      qx::com::GlobalInterfaceTableTestHookSetGenerations(start);
      const std::size_t before = qx::com::GlobalInterfaceTableLiveCount();
      const LONG cookie = Get(d.Get(), 1).lVal;
      // The table's cookie is an unsigned DWORD but the property is a signed LONG, so a cookie
      // with the top bit set would come out negative here.
      ASSERT_GT(cookie, 0);
      EXPECT_EQ(Get(d.Get(), 1).lVal, cookie);
      EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), before + 1);
      ComPtr<IGlobalInterfaceTable> git;
      ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
      EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(cookie)), S_OK);
    }
  }
}

// Only a store record binds: a cookie naming another data object, the object
// itself or nothing is refused and leaves the binding as it was, before and
// after a record is bound. A second record cookie is still quietly ignored.
TEST(QuoteData, DataCookieRefusesWhatIsNotAStoreRecord) {
  StoreRecord rec(u"QX.F.TW.TXF.202406"), second(u"SECOND");
  rec->SetNumber(kFieldLast, 7 * kOne);
  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
  for (const Interface& itf : Interfaces()) {
    SCOPED_TRACE(itf.name);
    ComPtr<IDispatch> d = itf.make();
    ComPtr<IDispatch> other = itf.make();
    // Reading the property registers the object, which makes its own cookie a live table entry.
    // That entry and the one of the other object can be looked up, so their refusal has to rest on
    // what they name.
    const LONG own = Get(d.Get(), 1).lVal;
    const LONG otherOwn = Get(other.Get(), 1).lVal;
    ComPtr<IDispatch> gone = itf.make();
    const LONG revoked = Get(gone.Get(), 1).lVal;
    // The object is still held by gone, but its cookie no longer leads anywhere.
    ASSERT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(revoked)), S_OK);

    struct Case {
      const char* what;
      LONG cookie;
    } const foreign[] = {
        {"another data object", otherOwn}, {"the object itself", own}, {"a revoked cookie", revoked}, {"zero", 0}};
    // Run on the unbound object first. The read after each attempt shows that a refused cookie
    // leaves no partial binding behind.
    for (const Case& c : foreign) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Put(d.Get(), 1, Variant(std::int32_t{c.cookie})), E_INVALIDARG);
      EXPECT_EQ(Get(d.Get(), itf.valueFromIndex, {Variant(std::int32_t{kFieldLast})}).llVal, kNone);  // unbound
    }
    ASSERT_EQ(Put(d.Get(), 1, Variant(static_cast<std::int32_t>(rec.Cookie()))), S_OK);
    // A bound object must go on reporting an error for these cookies, and not pass over them
    // silently as it does for another store record.
    for (const Case& c : foreign) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Put(d.Get(), 1, Variant(std::int32_t{c.cookie})), E_INVALIDARG);
    }
    EXPECT_EQ(Put(d.Get(), 1, Variant(static_cast<std::int32_t>(second.Cookie()))), S_OK);
    EXPECT_EQ(Put(d.Get(), 1, Variant(static_cast<std::int32_t>(rec.Cookie()))), S_OK);
    EXPECT_EQ(Get(d.Get(), itf.valueFromIndex, {Variant(std::int32_t{kFieldLast})}).llVal, 7 * kOne);  // the first
    // The entries of own and otherOwn are still live and are dropped here; the revoked one was
    // removed above.
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(own)), S_OK);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(static_cast<DWORD>(otherOwn)), S_OK);
  }
}

// ---- Strings with rules ----------------------------------------------------------

TEST(QuoteData, CallPutComesFromTheTopic) {
  // In these topics the letter is the sixth part between dots, with or without a strike after it.
  // A topic that ends earlier, or with a bare dot, gives empty text.
  struct Case {
    const char16_t* topic;
    const char16_t* expected;
  } const cases[] = {
      {u"QX.O.TWSE.TXO.202312.C.17000", u"C"},
      {u"QX.O.TWSE.TXO.202312.P", u"P"},
      {u"QX.O.TWSE.TXO.202312", u""},
      {u"QX.O.TWSE.TXO.202312.", u""},
      {u"", u""},
  };
  for (const Case& c : cases) {
    StoreRecord rec(c.topic);
    ComPtr<qdOption> p = BoundTo(rec, NewOption());
    BSTR b = nullptr;
    p->get_CallPut(&b);
    // The topic is turned into UTF-8 because a test message is a stream of plain char.
    EXPECT_EQ(Take(b), c.expected) << qx::Utf16ToUtf8(c.topic);
  }
}

TEST(QuoteData, MonthKeyedStringsAndExpiryDate) {
  StoreRecord rec(u"QX.O.TWSE.TXO.202312.C.17000");
  ComPtr<qdOption> option = BoundTo(rec, NewOption());
  ComPtr<qdFuture> future = BoundTo(rec, NewFuture());
  BSTR b = nullptr;
  rec->SetNumber(kFieldMonth, 202312);
  option->get_Month(&b);
  EXPECT_EQ(Take(b), u"202312");  // no month text: the number
  // The month number is still set, so this shows that the text wins when both are there. The
  // future object reads the same record and follows the same rule.
  rec->SetString(kStringFieldMonth, u"202401W2");
  future->get_Month(&b);
  EXPECT_EQ(Take(b), u"202401W2");

  // These properties come from entries stored by name and not from numbered fields. The key
  // spelling is not uniform: two are in capitals, OptionStyle is in mixed case.
  rec->SetHashString(u"UNDERLYING", u"TXF");
  rec->SetHashString(u"FUTURE", u"QX.F.TWSE.TXF.202312");
  rec->SetHashInt32(u"OptionStyle", 1);  // not text: converted
  option->get_Underlying(&b);
  EXPECT_EQ(Take(b), u"TXF");
  option->get_Future(&b);
  EXPECT_EQ(Take(b), u"QX.F.TWSE.TXF.202312");
  option->get_OptionStyle(&b);
  EXPECT_EQ(Take(b), u"1");

  // Starts at -1 so that the 0 for an absent date must have been written by the getter.
  LONG date = -1;
  future->get_ExpiryDate(&date);
  EXPECT_EQ(date, 0);  // absent
  rec->SetHashInt32(u"ExpiryDate", 20231220);
  future->get_ExpiryDate(&date);
  EXPECT_EQ(date, 20231220);
}

// For UsedMargin the larger of the A_ and B_ entries is returned, and the PLTSET_ entry counts
// just when there is no other. It takes no part in the comparison: with 9 there and -5 under A_,
// the answer is -5.
TEST(QuoteData, GetStringItem) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, const char16_t*>> keys;  // text values
    const char16_t* expected;
  } const cases[] = {
      {"largest margin", {{u"A_UsedMargin", u"5"}, {u"B_UsedMargin", u"7"}}, u"7"},
      {"fallback only", {{u"PLTSET_UsedMargin", u"3"}}, u"3"},
      {"margins beat the fallback", {{u"PLTSET_UsedMargin", u"9"}, {u"A_UsedMargin", u"-5"}}, u"-5"},
      {"neither", {{u"Other", u"1"}}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record per case, so margin entries of one case cannot be picked up by the next.
    StoreRecord rec(u"QX.F.TW.TXF.202406");
    for (const auto& [key, value] : c.keys) rec->SetHashString(key, value);
    ComPtr<qdFuture> p = BoundTo(rec, NewFuture());
    BSTR b = nullptr;
    EXPECT_EQ(p->GetStringItem(BStr(u"UsedMargin"), &b), S_OK);
    EXPECT_EQ(Take(b), c.expected);
  }

  StoreRecord rec(u"QX.O.TWSE.TXO.202312.C.17000");
  rec->SetHashString(u"Currency", u"TWD");
  // Names other than UsedMargin are looked up as they are, and numbers are converted to text. This
  // one does not fit 32 bits, so a narrowing on the way would change the digits.
  rec->SetHashInt64(u"Lots", 5000000000);
  ComPtr<qdOption> p = BoundTo(rec, NewOption());
  ComPtr<IDispatch> d;
  p.As(&d);
  EXPECT_EQ(Get(d.Get(), 0x63, {Variant(u"Currency")}).ToU16String(), u"TWD");
  EXPECT_EQ(Get(d.Get(), 0x63, {Variant(u"Lots")}).ToU16String(), u"5000000000");
  EXPECT_EQ(Get(d.Get(), 0x63, {Variant(u"Missing")}).ToU16String(), u"");
  BSTR b = nullptr;
  // A null name is treated like a missing entry: S_OK with empty text, and the out parameter is
  // still written.
  EXPECT_EQ(p->GetStringItem(nullptr, &b), S_OK);
  EXPECT_EQ(Take(b), u"");
}

}  // namespace
