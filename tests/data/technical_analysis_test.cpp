// The technical-analysis (bars) object against records of the simulated
// quote store: full loads in the array and table forms chosen by "Version",
// the incremental items (the forming bar rewritten in place, appends, the
// keyed option fields), GetItem in its three forms and through IDispatch,
// GetItemData, ReleaseMemory, refresh-mode segments, and payloads that are
// missing, short, narrow or gone.
#include "data/series/technical_analysis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "com/object.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "common/utf.h"
#include "contracts/series.h"
#include "data/payload.h"
#include "data/series/back_adjust.h"
#include "data/series/technical_analysis_item.h"
#include "data_test_util.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"
#include "tests/support/test_section.h"

namespace {

using datatest::Take;
using qx::contracts::series::_KBAR;
using qx::data::series::CTechanicalAnalysis;
using qx::data::series::CTechanicalAnalysisItem;
using sim::store::StoreRecord;

// Marks a value that is absent, as opposed to a real 0. Table cells left unset hold it, and
// reading an option key that was not set on an item returns it.
constexpr LONGLONG kNone = INT64_MIN;
// One whole unit in prices with ten implied decimals, so 101 * kOne stands for the price 101.
constexpr LONGLONG kOne = 10000000000;

// One field, the "0" after the end, stands between the end and the symbol. The end has 14 digits
// and does not fit 32 bits, which is why the tests read it back as text.
constexpr char16_t kKsTopic[] = u"KS.1.20240102.20240131150000.0.QX.F.TWF.TXF.202401";
constexpr char16_t kGkTopic[] = u"GK.IV.0.0.QX.O.TWF.TXO.202401";
// This prefix has two fields, "IV" and "0", between the end and the symbol, so "QX" comes one
// place later than in the topic above.
constexpr char16_t kOpt2Topic[] = u"OPT2.1.0.0.IV.0.QX.O.TWF.TXO.202401.C.17000";

// ---- Payloads and records -----------------------------------------------------

_KBAR MakeBar(int i) {
  _KBAR b;
  // BarsPayload copies the structure as raw bytes, so whatever is not assigned below, padding
  // included, must be zero. Several tests also rely on unset columns reading 0.
  std::memset(&b, 0, sizeof b);
  // Date, time, volume, prices, iv and oi move with i, so a wrong index shows up as a wrong value:
  // bar 1 has date 20240102, open 101 and close 106. The remaining columns are the same in each
  // bar.
  b.date = 20240101 + i;
  b.time = 90000 + i;
  b.volume = 1000 + i;
  b.open = (100 + i) * kOne;
  b.high = (110 + i) * kOne;
  b.low = (90 + i) * kOne;
  b.close = (105 + i) * kOne;
  b.upTicks = 7;
  b.upVolume = 70;
  b.downTicks = 3;
  b.downVolume = 30;
  b.unchVolume = 5;
  b.iv = 21 + i;
  b.oi = 4000 + i;
  b.vix = 17;
  b.hvW13 = 13;
  b.callOI = -4;  // a 32-bit column, handed out sign-extended
  b.putVol = 9;
  return b;
}

// The array form is a count followed by the bars' raw bytes. For the counts used here the prefix
// takes two bytes, which is why the tests compute the payload length as 2 + n * sizeof(_KBAR).
std::vector<std::uint8_t> BarsPayload(const std::vector<_KBAR>& bars) {
  std::vector<std::uint8_t> out;
  qx::data::WriteCount(out, bars.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bars.data());
  out.insert(out.end(), p, p + bars.size() * sizeof(_KBAR));
  return out;
}

// The table form is a run of 64-bit slots: four of header (4, slots per row, and the row count
// twice), then the rows. Slot s of row r therefore sits at 4 + r * fields + s. With 19 fields, row
// 1 begins at slot 23.
std::vector<std::uint8_t> TablePayload(std::int64_t fields, const std::vector<std::vector<std::int64_t>>& rows) {
  std::vector<std::int64_t> slots = {4, fields, static_cast<std::int64_t>(rows.size()),
                                     static_cast<std::int64_t>(rows.size())};
  for (const auto& r : rows) {
    // Short rows are padded with kNone and long ones are cut to the width, so a test lists just
    // the leading slots it cares about and the rows stay equally wide.
    std::vector<std::int64_t> row(static_cast<std::size_t>(fields), kNone);
    std::copy_n(r.begin(), std::min<std::size_t>(r.size(), row.size()), row.begin());
    slots.insert(slots.end(), row.begin(), row.end());
  }
  std::vector<std::uint8_t> out(slots.size() * 8);
  std::memcpy(out.data(), slots.data(), out.size());
  return out;
}

// A named section holding bytes, alive while the object lives.
class Section : public qxtest::TestSection {
 public:
  explicit Section(const std::vector<std::uint8_t>& bytes) : TestSection(bytes, "qx_ta_test") {}
};

// The length is passed separately from the section, so a test can announce more bytes than the
// section holds. The section has to stay alive until the record has been delivered.
void SetSection(const StoreRecord& rec, const Section& s, std::int64_t length) {
  rec->SetHashString(u"HistoryData", s.Name());
  rec->SetHashInt64(u"HistoryDataLen", length);
}

// Uses the same key as SetSection. The type of the value, a byte array here and a section name
// there, tells the object which kind of payload it has.
void SetBytes(const StoreRecord& rec, const std::vector<std::uint8_t>& bytes) {
  rec->SetHash(u"HistoryData", Variant::FromArray(SafeArrayFromVector(bytes)));
}

// Tests call this again on the same record to change what the next notification means: 2 announces
// a full load, 3 an increment, 4 a reset and 5 an acknowledgement without data.
void SetHeader(const StoreRecord& rec, LONG status, LONG version, LONG itemCount, LONG fieldCount) {
  rec->SetHashInt32(u"Status", status);
  rec->SetHashInt32(u"Version", version);
  rec->SetHashInt32(u"ItemCount", itemCount);
  rec->SetHashInt32(u"FieldCount", fieldCount);
}

// Incremental item `slot` (position in the record's area) with values by k.
void SetItem(const StoreRecord& rec, int slot, LONG fieldCount, const std::vector<std::int64_t>& values) {
  // Fields are numbered through the whole area, so slot 1 of 13-field items covers numbers 13 to
  // 25. The field count given here has to agree with the record's FieldCount, or the object reads
  // another item's values. Slots count from the end of the history: after three bars, item 3 is
  // slot 0.
  for (std::size_t k = 0; k < values.size(); ++k)
    rec->SetNumber(static_cast<std::int32_t>(slot * fieldCount + k), values[k]);
}

// k 0..12 of an array-form item.
std::vector<std::int64_t> ItemFields(int date, int time, LONGLONG volume, LONGLONG open, LONGLONG high, LONGLONG low,
                                     LONGLONG close) {
  // The fields after the close hold 1 to 6, all different, so a field read from the wrong place is
  // noticed. They land in up ticks, up volume, down ticks, down volume, unchanged volume and open
  // interest, in that order.
  return {date, time, volume, open, high, low, close, 1, 2, 3, 4, 5, 6};
}

ComPtr<qdTechanicalAnalysis> NewBars() {
  ComPtr<qdTechanicalAnalysis> p;
  // No pointer to the implementation is requested, so the tests reach the object through its
  // interface alone.
  EXPECT_EQ(qx::com::MakeObject<CTechanicalAnalysis>(&p, static_cast<CTechanicalAnalysis**>(nullptr)), S_OK);
  return p;
}

ComPtr<qdiTechanicalAnalysisItem> NewItem() {
  ComPtr<qdiTechanicalAnalysisItem> p;
  EXPECT_EQ(qx::com::MakeObject<CTechanicalAnalysisItem>(&p, static_cast<CTechanicalAnalysisItem**>(nullptr)), S_OK);
  return p;
}

// Setting the cookie is the notification itself: the object has read the record by the time the
// call returns, so tests check results straight after it. Negative cookies are commands instead,
// -2 for refresh mode and -3 for back-adjustment.
void Deliver(const ComPtr<qdTechanicalAnalysis>& p, const StoreRecord& rec) {
  ASSERT_EQ(p->put_DataCookie(static_cast<LONG>(rec.Cookie())), S_OK);
}

LONG Count(const ComPtr<qdTechanicalAnalysis>& p) {
  LONG n = 0;
  p->get_ItemCount(&n);
  return n;
}

// GetItem returns S_OK even when no bar is held at the index. Whether the item was filled is told
// only by the VARIANT_BOOL, which becomes this function's result.
bool Item(const ComPtr<qdTechanicalAnalysis>& p, LONG index, const ComPtr<qdiTechanicalAnalysisItem>& item) {
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(p->GetItem(index, item.Get(), &ok), S_OK);
  return ok == VARIANT_TRUE;
}

// The value starts at 0 while an unset key reads kNone, so a test that expects kNone also proves
// that the getter wrote its result.
LONGLONG Opt(const ComPtr<qdiTechanicalAnalysisItem>& item, const char16_t* key) {
  LONGLONG v = 0;
  item->GetOptValue(BStr(key), &v);
  return v;
}

// Generates one free function per property, named after it and typed like its getter, so
// expectations read as Close(item). The Type must match the getter's out parameter exactly, LONG
// or LONGLONG, since a pointer to it is passed.
#define QX_ITEM_GET(Name, Type)                              \
  Type Name(const ComPtr<qdiTechanicalAnalysisItem>& item) { \
    Type v{};                                                \
    item->get_##Name(&v);                                    \
    return v;                                                \
  }
QX_ITEM_GET(ItemIndex, LONG)
QX_ITEM_GET(Date, LONG)
QX_ITEM_GET(Time, LONG)
QX_ITEM_GET(Open, LONGLONG)
QX_ITEM_GET(High, LONGLONG)
QX_ITEM_GET(Low, LONGLONG)
QX_ITEM_GET(Close, LONGLONG)
QX_ITEM_GET(Volume, LONGLONG)
QX_ITEM_GET(UpTick, LONG)
QX_ITEM_GET(UpVolume, LONG)
QX_ITEM_GET(DownTick, LONG)
QX_ITEM_GET(DownVolume, LONG)
QX_ITEM_GET(UnchVolume, LONG)
QX_ITEM_GET(UpVolume2, LONGLONG)
QX_ITEM_GET(DownVolume2, LONGLONG)
QX_ITEM_GET(UnchVolume2, LONGLONG)
#undef QX_ITEM_GET

std::u16string Data(const ComPtr<qdTechanicalAnalysis>& p, LONG first, LONG last) {
  // With first at 0 or above, the range selects bars as text lines. With first at -1, last picks
  // one value: 1 the piecewise key, 2 the type suffix, 3 the start text, 4 the end text, 5 the
  // more-data flag, 7 the address of the table. Take assumes ownership of the returned string.
  BSTR b = nullptr;
  EXPECT_EQ(p->GetItemData(first, last, &b), S_OK);
  return Take(b).ToU16();
}

// ---- Array form ---------------------------------------------------------------

TEST(TechnicalAnalysis, SectionLoadWidensBarsAppendsItemsAndParsesTheTopic) {
  StoreRecord rec(kKsTopic);
  Section section(BarsPayload({MakeBar(0), MakeBar(1), MakeBar(2)}));
  SetSection(rec, section, 2 + 3 * sizeof(_KBAR));
  // The item count covers history and record together: three bars from the section plus one item
  // from the record make 4.
  SetHeader(rec, 2, 0, 4, 13);
  // This is item 3 of the series, yet it sits in slot 0, because the record's area begins where
  // the history ends.
  SetItem(rec, 0, 13, ItemFields(20240104, 93000, 77, 1 * kOne, 3 * kOne, kOne / 2, 2 * kOne));
  auto p = NewBars();
  Deliver(p, rec);

  EXPECT_EQ(Count(p), 4);
  LONG v = 0;
  p->get_IsPublish(&v);
  EXPECT_EQ(v, 1);
  p->get_DataType(&v);
  EXPECT_EQ(v, 4);  // level "1"
  p->get_SecurityType(&v);
  EXPECT_EQ(v, 2);  // "F": any kind other than "S" and "O"
  p->get_StartTime(&v);
  EXPECT_EQ(v, 20240102);
  // Read as text, the end keeps its 14 digits, which a 32-bit time could not.
  EXPECT_EQ(Data(p, -1, 4), u"20240131150000");
  BSTR b = nullptr;
  p->get_Symbol(&b);
  EXPECT_EQ(Take(b).ToU16(), u"QX.F.TWF.TXF.202401");
  p->get_Month2(&b);
  EXPECT_EQ(Take(b).ToU16(), u"");

  auto item = NewItem();
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(ItemIndex(item), 1);
  EXPECT_EQ(Date(item), 20240102);
  EXPECT_EQ(Time(item), 90001);
  EXPECT_EQ(Volume(item), 1001);
  EXPECT_EQ(Open(item), 101 * kOne);
  EXPECT_EQ(High(item), 111 * kOne);
  EXPECT_EQ(Low(item), 91 * kOne);
  EXPECT_EQ(Close(item), 106 * kOne);
  EXPECT_EQ(UpTick(item), 7);
  EXPECT_EQ(UpVolume(item), 70);
  EXPECT_EQ(DownTick(item), 3);
  EXPECT_EQ(DownVolume(item), 30);
  EXPECT_EQ(UnchVolume(item), 5);
  // MakeBar gives bar i an iv of 21 + i, so bar 1 has 22.
  EXPECT_EQ(Opt(item, u"IV"), 22);
  EXPECT_EQ(Opt(item, u"OI"), 4001);
  EXPECT_EQ(Opt(item, u"CallOI"), -4);
  // A price-bar key is set even when its column is zero, so it reads 0 rather than the marker for
  // an absent key. The next check shows the other case.
  EXPECT_EQ(Opt(item, u"TheoVal"), 0);
  EXPECT_EQ(Opt(item, u"Calld"), kNone);  // a statistics key: not set for price bars

  // The record's item follows the three bars, every field k in its place.
  ASSERT_TRUE(Item(p, 3, item));
  EXPECT_EQ(Date(item), 20240104);
  EXPECT_EQ(Time(item), 93000);
  EXPECT_EQ(Volume(item), 77);
  EXPECT_EQ(Open(item), kOne);
  EXPECT_EQ(High(item), 3 * kOne);
  EXPECT_EQ(Low(item), kOne / 2);
  EXPECT_EQ(Close(item), 2 * kOne);
  EXPECT_EQ(UpTick(item), 1);
  EXPECT_EQ(DownVolume(item), 4);
  EXPECT_EQ(UnchVolume(item), 5);
  EXPECT_EQ(Opt(item, u"OI"), 6);
  EXPECT_EQ(Opt(item, u"IV"), 0);  // the bytes a price topic does not fill are zero
  EXPECT_FALSE(Item(p, 4, item));
  EXPECT_FALSE(Item(p, -1, item));
}

// A status 3 notification compares the announced item count with what is held. With 3 held, a
// count of 3 rewrites item 2 from its slot, and a count of 4 adds item 3. The history holds two
// bars, so these items are slots 0 and 1 of the record.
TEST(TechnicalAnalysis, FormingBarIsRewrittenInPlaceThenANewBarAppends) {
  StoreRecord rec(kKsTopic);
  Section section(BarsPayload({MakeBar(0), MakeBar(1)}));
  SetSection(rec, section, 2 + 2 * sizeof(_KBAR));
  SetHeader(rec, 2, 0, 3, 13);
  SetItem(rec, 0, 13, ItemFields(20240103, 90100, 10, kOne, 2 * kOne, kOne, kOne));
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 3);

  // Same item count: the last bar's close, high and volume change in place.
  SetHeader(rec, 3, 0, 3, 13);
  SetItem(rec, 0, 13, ItemFields(20240103, 90100, 25, kOne, 4 * kOne, kOne, 3 * kOne));
  Deliver(p, rec);
  EXPECT_EQ(Count(p), 3);
  LONG publish = 0;
  p->get_IsPublish(&publish);
  EXPECT_EQ(publish, 1);
  auto item = NewItem();
  ASSERT_TRUE(Item(p, 2, item));
  EXPECT_EQ(Close(item), 3 * kOne);
  EXPECT_EQ(High(item), 4 * kOne);
  EXPECT_EQ(Volume(item), 25);
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(Close(item), 106 * kOne);  // the history is untouched

  // A grown count appends; the bar that was forming keeps its last values.
  SetHeader(rec, 3, 0, 4, 13);
  // Slot 0 still holds the values of the bar that was forming. Only slot 1 is new, because item 3
  // follows two bars of history.
  SetItem(rec, 1, 13, ItemFields(20240104, 90200, 1, kOne, kOne, kOne, 9 * kOne));
  Deliver(p, rec);
  EXPECT_EQ(Count(p), 4);
  ASSERT_TRUE(Item(p, 3, item));
  EXPECT_EQ(Close(item), 9 * kOne);
  ASSERT_TRUE(Item(p, 2, item));
  EXPECT_EQ(Close(item), 3 * kOne);
}

TEST(TechnicalAnalysis, DefaultFieldCountReadsElevenFieldsPerItem) {
  StoreRecord rec(kKsTopic);
  SetHeader(rec, 2, 0, 2, 0);  // FieldCount below 1: 11 per item
  // Without a history payload, item 0 is slot 0. At 11 fields per item, item 1 starts at number
  // 11; reading it with a width of 13 would take its date from number 13 and fail the checks
  // below.
  for (int i = 0; i < 2; ++i)
    SetItem(rec, i, 11, {20240101 + i, 90000, 5, kOne, kOne, kOne, (i + 1) * kOne, 1, 2, 3, 4});
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 2);
  auto item = NewItem();
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(Date(item), 20240102);
  EXPECT_EQ(Close(item), 2 * kOne);
  EXPECT_EQ(DownVolume(item), 4);
  EXPECT_EQ(UnchVolume(item), 0);  // field 11 is not one of the item's fields
}

// Both topics have the same layout and the records carry the same keys, so the prefix alone
// decides. The "OPT2" bar takes its option columns from the named keys; the "OPT" bar ignores them
// and leaves those columns zero.
TEST(TechnicalAnalysis, Opt2BarsTakeTheirOptionFieldsFromKeys) {
  struct Case {
    const char16_t* topic;
    bool keyed;
  } const cases[] = {{kOpt2Topic, true}, {u"OPT.1.0.0.IV.0.QX.O.TWF.TXO.202401.C.17000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.topic));
    StoreRecord rec(c.topic);
    SetHeader(rec, 2, 0, 1, 13);
    SetItem(rec, 0, 13, ItemFields(20240105, 90000, 1, kOne, kOne, kOne, kOne));
    rec->SetHashInt64(u"ImpVol", 2100);
    rec->SetHashInt64(u"Delta", 55);
    // The record spells this key with a hyphen, while the item hands the value out under "HV_w4"
    // with an underscore. The two spellings are not interchangeable.
    rec->SetHashInt64(u"HV-w4", 44);
    rec->SetHashInt64(u"TheoVal", 123);
    rec->SetHashInt32(u"CallOI", 8);
    auto p = NewBars();
    Deliver(p, rec);
    LONG v = 0;
    p->get_SecurityType(&v);
    EXPECT_EQ(v, 3);
    LONGLONG strike = 0;
    p->get_StrikePrice(&strike);
    EXPECT_EQ(strike, 17000 * kOne);
    auto item = NewItem();
    ASSERT_TRUE(Item(p, 0, item));
    EXPECT_EQ(Opt(item, u"IV"), c.keyed ? 2100 : 0);
    EXPECT_EQ(Opt(item, u"Delta"), c.keyed ? 55 : 0);
    EXPECT_EQ(Opt(item, u"HV_w4"), c.keyed ? 44 : 0);
    EXPECT_EQ(Opt(item, u"TheoVal"), c.keyed ? 123 : 0);
    EXPECT_EQ(Opt(item, u"CallOI"), c.keyed ? 8 : 0);
    // Keys the record lacks: the no-value markers of their width.
    EXPECT_EQ(Opt(item, u"Rho"), c.keyed ? kNone : 0);
    EXPECT_EQ(Opt(item, u"PutVol"), c.keyed ? INT32_MIN : 0);
    // Open interest is field k 12 of the item itself, not a named key, so both topics give the 6
    // set by ItemFields.
    EXPECT_EQ(Opt(item, u"OI"), 6);
  }
}

// ---- Forms by version -----------------------------------------------------------

TEST(TechnicalAnalysis, VersionAndPayloadKindChooseWhatLoads) {
  // Price topics take the array form at version 0, from a section only, and the table form at
  // version 1, from a section or a byte array. Statistics topics ("GK") stay with the array form
  // at versions 0 and 1 and use the table at 2. Other versions load nothing, and neither does the
  // "PV" prefix.
  enum class Kind { kSection, kBytes };
  struct Case {
    const char16_t* topic;
    LONG version;
    Kind kind;
    bool tablePayload;
    LONG expected;  // items held after the load
  } const cases[] = {
      {kKsTopic, 0, Kind::kSection, false, 3},
      {kKsTopic, 0, Kind::kBytes, false, 0},
      {kKsTopic, 1, Kind::kBytes, true, 2},
      {kKsTopic, 1, Kind::kSection, true, 2},
      {kKsTopic, 2, Kind::kBytes, true, 0},
      {kKsTopic, 2, Kind::kSection, false, 0},
      {kGkTopic, 2, Kind::kBytes, true, 2},
      {kGkTopic, 1, Kind::kSection, false, 3},
      {kGkTopic, 0, Kind::kSection, false, 3},
      {kGkTopic, 3, Kind::kSection, false, 0},
      {u"KSUD.1.0.0.0.QX.S.TWSE.2330", 0, Kind::kSection, false, 3},
      {u"PV.1.0.0.0.QX.S.TWSE.2330", 0, Kind::kSection, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.topic) + " v" + std::to_string(c.version));
    StoreRecord rec(c.topic);
    // The two forms hold different numbers of records, two rows against three bars, so the count
    // after the load also tells which form was read.
    const auto bytes = c.tablePayload ? TablePayload(19, {{20240101, 90000}, {20240102, 90000}})
                                      : BarsPayload({MakeBar(0), MakeBar(1), MakeBar(2)});
    Section section(bytes);
    if (c.kind == Kind::kSection)
      SetSection(rec, section, static_cast<std::int64_t>(bytes.size()));
    else
      SetBytes(rec, bytes);
    // An item count of 0 keeps the record's own area out of the result, so what is counted can
    // only come from the payload.
    SetHeader(rec, 2, c.version, 0, 13);
    auto p = NewBars();
    Deliver(p, rec);
    EXPECT_EQ(Count(p), c.expected);
    auto item = NewItem();
    EXPECT_EQ(Item(p, 0, item), c.expected > 0);
    if (c.expected > 0) {
      EXPECT_EQ(Date(item), 20240101);
    }
    // The index one past the last held item is refused. Where nothing was loaded this is index 0
    // again.
    EXPECT_EQ(Item(p, c.expected, item), false);
  }
}

// ---- Statistics bars ------------------------------------------------------------

TEST(TechnicalAnalysis, StatisticsBarKeysAndTheOffset240Gate) {
  // Statistics bars come as the same structure as price bars, but their columns are handed out
  // under other keys. The column at offset 240 works as a gate: while it is zero, the five keys
  // checked below are not set on the item at all.
  _KBAR gated = MakeBar(0);
  gated.hvW13 = 0;  // offset 240 ("FIV")
  _KBAR open = MakeBar(1);
  open.hvW13 = 31;
  open.hvW4 = 11;  // "CTR"
  open.biv = 80;   // "Calld"
  open.pkUpCnt = 64;
  open.intrinsic = 168;  // "PKDnCnt"
  StoreRecord rec(kGkTopic);
  Section section(BarsPayload({gated, open}));
  SetSection(rec, section, 2 + 2 * sizeof(_KBAR));
  SetHeader(rec, 2, 1, 2, 13);
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 2);

  // A fresh item is needed here, since keys left from an earlier bar would hide that the gated
  // ones were not set.
  auto fresh = NewItem();
  ASSERT_TRUE(Item(p, 0, fresh));
  for (const char16_t* key : {u"CTR", u"PTR", u"FIV", u"25FCIV", u"25DPTV"}) EXPECT_EQ(Opt(fresh, key), kNone);
  EXPECT_EQ(Opt(fresh, u"CKUpCnt"), 7);
  // Offset 8 follows the 32-bit date and time and is the volume column, 1000 in bar 0.
  EXPECT_EQ(Opt(fresh, u"PKDnVol"), 1000);   // offset 8
  EXPECT_EQ(Opt(fresh, u"TheoVal"), kNone);  // a price-bar key

  auto item = NewItem();
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(Opt(item, u"FIV"), 31);
  EXPECT_EQ(Opt(item, u"CTR"), 11);
  EXPECT_EQ(Opt(item, u"Calld"), 80);
  EXPECT_EQ(Opt(item, u"PKUpCnt"), 64);
  EXPECT_EQ(Opt(item, u"PKDnCnt"), 168);
  // The item's map is not cleared: an ungated bar read into it afterwards
  // leaves the gated keys of the earlier bar.
  ASSERT_TRUE(Item(p, 0, item));
  EXPECT_EQ(Opt(item, u"FIV"), 31);
}

TEST(TechnicalAnalysis, StatisticsTableUsesFieldInfoOrTheFixedKeys) {
  std::vector<std::int64_t> row(40, 0);
  // Each slot holds 1000 plus its own number, so an expected value names its slot: 1021 for
  // "Delta" means slot 21. Slots 0 and 1 are then replaced by a real date and time.
  for (int s = 0; s < 40; ++s) row[static_cast<std::size_t>(s)] = 1000 + s;
  row[0] = 20240110;
  row[1] = 150000;
  const auto bytes = TablePayload(40, {row});
  struct Case {
    const char16_t* fieldInfo;
    std::map<std::u16string, LONGLONG> keys;  // kNone: absent
  } const cases[] = {
      {u"", {{u"IV", 1002}, {u"Delta", 1021}, {u"25DPTV", 1034}, {u"PutOI", 1012}, {u"Mine", kNone}}},
      // Names and slots from FieldInfo; tokens with an empty name or a slot
      // outside the row are dropped, and the fixed keys are not used.
      {u"Mine=37,=3,Big=40,Neg=-1,IV=5",
       {{u"Mine", 1037}, {u"IV", 1005}, {u"Big", kNone}, {u"Neg", kNone}, {u"Delta", kNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.fieldInfo));
    StoreRecord rec(kGkTopic);
    SetBytes(rec, bytes);
    SetHeader(rec, 2, 2, 1, 13);
    // FieldInfo is a list of name=slot tokens. A row of 40 has slots 0 to 39, so "Big=40" is just
    // outside it. An empty string selects the fixed keys instead.
    rec->SetHashString(u"FieldInfo", c.fieldInfo);
    auto p = NewBars();
    Deliver(p, rec);
    auto item = NewItem();
    ASSERT_TRUE(Item(p, 0, item));
    EXPECT_EQ(Date(item), 20240110);
    EXPECT_EQ(Time(item), 150000);
    // The properties come from fixed slots, here slot 20, in both cases. FieldInfo changes the
    // option keys only: "IV" moves from slot 2 to slot 5 while the high is still read from slot 5.
    EXPECT_EQ(Volume(item), 1020);
    EXPECT_EQ(Open(item), 1007);
    EXPECT_EQ(High(item), 1005);
    EXPECT_EQ(Low(item), 1006);
    EXPECT_EQ(Close(item), 1008);
    EXPECT_EQ(UpTick(item), 1013);
    EXPECT_EQ(UpVolume2(item), 1014);
    EXPECT_EQ(DownVolume2(item), 1016);
    EXPECT_EQ(UnchVolume2(item), 1018);
    for (const auto& [key, value] : c.keys) EXPECT_EQ(Opt(item, key.c_str()), value) << qx::Utf16ToUtf8(key);
  }
}

// ---- Table form of price bars ---------------------------------------------------

TEST(TechnicalAnalysis, PriceTableRowsAndIncrementalSlots) {
  StoreRecord rec(kKsTopic);
  // Starts with every slot marked absent, and the test then fills just five: date, time, close,
  // volume and up volume.
  std::vector<std::int64_t> row(19, kNone);
  row[0] = 20240101;
  row[1] = 90000;
  row[2] = 5 * kOne;
  row[3] = 99;
  row[11] = 1234567890123;
  SetBytes(rec, TablePayload(19, {row}));
  SetHeader(rec, 2, 1, 2, 18);
  // These slots are targets for the record's extra fields too. Fields 12 to 17 of an item go to
  // table slots that do not follow their order, so k 12 is found at slot 14 and k 17 at slot 4.
  rec->SetHashString(u"FieldInfo", u"Extra=14,Seventeen=4");
  // k 0..17 of one item, k 11 is not stored.
  std::vector<std::int64_t> item1 = {
      -20240102LL & 0xFFFFFFFF, 91500, 300, 10, 11, 12, 13, 14, 15, 16, 17, 999, 40, 41, 42, 43, 44, 45};
  // The history has one row, so item 1 takes the record's first slot of 18 fields.
  SetItem(rec, 0, 18, item1);
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 2);

  auto item = NewItem();
  ASSERT_TRUE(Item(p, 0, item));
  EXPECT_EQ(Close(item), 5 * kOne);
  EXPECT_EQ(Volume(item), 99);
  // The table keeps 64-bit volumes. This value exceeds 32 bits and is handed out through
  // UpVolume2, not through the 32-bit UpVolume that the array form fills.
  EXPECT_EQ(UpVolume2(item), 1234567890123);
  // The unchanged volume of a price table row reads 0, although the unset slots of this row hold
  // kNone.
  EXPECT_EQ(UnchVolume2(item), 0);
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(Date(item), -20240102);  // sign-extended from 32 bits
  EXPECT_EQ(Time(item), 91500);
  EXPECT_EQ(Volume(item), 300);
  EXPECT_EQ(Open(item), 10);
  EXPECT_EQ(High(item), 11);
  EXPECT_EQ(Low(item), 12);
  // The record's field order differs from the row's: the close is field k 6 but slot 2, the volume
  // k 2 but slot 3, and the open k 3 but slot 7.
  EXPECT_EQ(Close(item), 13);
  EXPECT_EQ(UpTick(item), 14);
  EXPECT_EQ(UpVolume2(item), 15);
  EXPECT_EQ(DownTick(item), 16);
  EXPECT_EQ(DownVolume2(item), 17);
  EXPECT_EQ(Opt(item, u"Extra"), 40);      // k 12 -> slot 14
  EXPECT_EQ(Opt(item, u"Seventeen"), 45);  // k 17 -> slot 4
  EXPECT_EQ(Data(p, 0, 1), u"");           // the text export covers the array form only
}

// The history sets the row width, and appended rows keep it. With five slots, the 18 fields of an
// incremental item are mostly dropped; writing them all would run into neighbouring rows or past
// the buffer.
TEST(TechnicalAnalysis, NarrowTableRowsKeepOnlyTheSlotsTheyHave) {
  StoreRecord rec(kKsTopic);
  SetBytes(rec, TablePayload(5, {{20240101, 90000, 7, 8, 9}}));
  SetHeader(rec, 2, 1, 3, 18);
  // All 18 fields hold the same number, 100 for item 1 and 101 for item 2, so any slot read from
  // the wrong row is visible whatever its position.
  for (int i = 0; i < 2; ++i) SetItem(rec, i, 18, std::vector<std::int64_t>(18, 100 + i));
  rec->SetHashString(u"FieldInfo", u"Four=4,Five=5");
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 3);
  auto item = NewItem();
  ASSERT_TRUE(Item(p, 2, item));
  EXPECT_EQ(Date(item), 101);
  EXPECT_EQ(Close(item), 101);   // slot 2
  EXPECT_EQ(Volume(item), 101);  // slot 3
  EXPECT_EQ(Opt(item, u"Four"), 101);
  EXPECT_EQ(Opt(item, u"Five"), kNone);  // beyond the row: dropped from the map
  EXPECT_EQ(Open(item), kNone);          // slot 7 does not exist
  EXPECT_EQ(DownVolume2(item), kNone);

  // The forming row rewritten in place stays inside its five slots.
  SetHeader(rec, 3, 1, 3, 18);
  SetItem(rec, 1, 18, std::vector<std::int64_t>(18, 555));
  Deliver(p, rec);
  ASSERT_TRUE(Item(p, 2, item));
  EXPECT_EQ(Close(item), 555);
  ASSERT_TRUE(Item(p, 1, item));
  // Row 1 keeps the 100 it was loaded with, which shows that rewriting row 2 did not reach
  // backwards.
  EXPECT_EQ(Close(item), 100);
}

TEST(TechnicalAnalysis, TableFormWithoutAHistoryTableTakesItsRowsFromTheRecord) {
  StoreRecord rec(kKsTopic);
  // The 32 bytes are exactly one header of four slots, each -1, with no rows behind it.
  SetBytes(rec, std::vector<std::uint8_t>(32, 0xFF));  // a header of negative slots: refused
  SetHeader(rec, 2, 1, 2, 18);
  for (int i = 0; i < 2; ++i) SetItem(rec, i, 18, {20240301 + i, 90000, 1, 2, 3, 4, (i + 1) * kOne});
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 2);
  auto item = NewItem();
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(Date(item), 20240302);
  EXPECT_EQ(Close(item), 2 * kOne);
  EXPECT_EQ(Open(item), 2);
  // The address comes as decimal text and points into the object's own buffer, so p must stay
  // alive while it is read. The table built from record items alone is 19 slots wide.
  const auto* table = reinterpret_cast<const std::int64_t*>(std::stoll(qx::Utf16ToUtf8(Data(p, -1, 7))));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[1], 19);
  EXPECT_EQ(table[2], 2);
}

// ---- GetItemData ----------------------------------------------------------------

TEST(TechnicalAnalysis, GetItemDataValuesBeforeAndAfterALoad) {
  // An object that has had no notification still answers: more data is assumed (1), the table
  // address is 0, and a bar range gives an empty string.
  auto p = NewBars();
  EXPECT_EQ(Data(p, -1, 5), u"1");  // before any "IsMoreData"
  EXPECT_EQ(Data(p, -1, 6), u"");
  EXPECT_EQ(Data(p, -1, 7), u"0");  // no table yet
  EXPECT_EQ(Data(p, 0, 0), u"");

  // The level field "0|EXT" splits at the bar into level and suffix. The start begins with "P", so
  // value 3 returns it whole while value 1 returns the key after that letter.
  StoreRecord rec(u"KS.0|EXT.PKEY9.93000.0.QX.S.TWSE.2330");
  rec->SetHashInt32(u"IsMoreData", 0);
  SetBytes(rec, TablePayload(19, {{20240101, 90000}}));
  SetHeader(rec, 2, 1, 1, 13);
  Deliver(p, rec);
  EXPECT_EQ(Data(p, -1, 1), u"KEY9");
  EXPECT_EQ(Data(p, -1, 2), u"EXT");
  EXPECT_EQ(Data(p, -1, 3), u"PKEY9");
  EXPECT_EQ(Data(p, -1, 4), u"93000");
  EXPECT_EQ(Data(p, -1, 5), u"0");
  EXPECT_EQ(Data(p, -1, 6), u"");
  EXPECT_EQ(Data(p, -1, 0), u"");
  EXPECT_EQ(Data(p, -1, 8), u"");
  LONG type = 0;
  p->get_SecurityType(&type);
  EXPECT_EQ(type, 1);

  // The address is the table's buffer: header then rows.
  const auto address = std::stoll(qx::Utf16ToUtf8(Data(p, -1, 7)));
  ASSERT_NE(address, 0);
  const auto* table = reinterpret_cast<const std::int64_t*>(address);
  EXPECT_EQ(table[0], 4);
  EXPECT_EQ(table[1], 19);
  EXPECT_EQ(table[2], 1);
  // The header takes slots 0 to 3, so slot 4 is the date of the first row.
  EXPECT_EQ(table[4], 20240101);
}

// Clients keep the raw address from GetItemData, so growth must not free a buffer already handed
// out. The first buffer remains readable after 199 appends, while a new request returns an address
// whose header counts all 200 rows.
TEST(TechnicalAnalysis, TableAddressStaysReadableWhileRowsAreAppended) {
  StoreRecord rec(kKsTopic);
  SetBytes(rec, TablePayload(19, {{20240101, 90000}}));
  SetHeader(rec, 2, 1, 1, 18);
  auto p = NewBars();
  Deliver(p, rec);
  const auto* first = reinterpret_cast<const std::int64_t*>(std::stoll(qx::Utf16ToUtf8(Data(p, -1, 7))));
  ASSERT_NE(first, nullptr);
  // Many appends grow the table past its capacity; the buffer a client was
  // given is not freed under it (the sanitizer build checks the reads).
  for (LONG n = 2; n <= 200; ++n) {
    SetHeader(rec, 3, 1, n, 18);
    // Announcing n items makes n - 1 the newest index. One history row comes first, so its slot is
    // n - 2: for n = 2, slot 0.
    SetItem(rec, n - 2, 18, std::vector<std::int64_t>(18, n));
    Deliver(p, rec);
  }
  EXPECT_EQ(Count(p), 200);
  EXPECT_EQ(first[4], 20240101);
  EXPECT_EQ(first[1], 19);
  const auto* now = reinterpret_cast<const std::int64_t*>(std::stoll(qx::Utf16ToUtf8(Data(p, -1, 7))));
  EXPECT_EQ(now[2], 200);
  // Index 199 at 19 slots a row, after the header of 4, is slot 3785.
  EXPECT_EQ(now[4 + 199 * 19], 200);  // slot 0 of the newest row
}

TEST(TechnicalAnalysis, GetItemDataLinesCarryTheTwentyNineColumns) {
  // The columns changed below get values that differ from one another, some of them negative, so
  // two swapped columns in the exported line would not go unnoticed.
  _KBAR b = MakeBar(0);
  b.unchVolume = -6;
  b.theoVal = 136;
  b.vix1 = 208;
  b.vix2 = -216;
  b.hvW52 = 256;
  b.callVol = 268;
  b.putOI = 272;
  StoreRecord rec(kKsTopic);
  Section section(BarsPayload({b, MakeBar(1), MakeBar(2)}));
  SetSection(rec, section, 2 + 3 * sizeof(_KBAR));
  SetHeader(rec, 2, 0, 5, 13);  // items 3 and 4 are not in the record
  auto p = NewBars();
  Deliver(p, rec);
  EXPECT_EQ(Count(p), 5);
  // Prices are written as raw integers: an open of 100 is 100 * 10^10, or 1000000000000. The tick
  // counts, up and down volumes and open interest of the bar have no column here. A line ends in a
  // carriage return and line feed.
  const std::u16string line0 =
      u"20240101|90000|1000|1000000000000|1100000000000|900000000000|1050000000000|-6|21|0|0|0|0|0|0|0|136|17|-4|268|"
      u"272|9|0|0|13|0|256|208|-216\r\n";
  EXPECT_EQ(Data(p, 0, 0), line0);
  const std::u16string all = Data(p, 0, 4);  // bars not held are left out
  EXPECT_EQ(all.substr(0, line0.size()), line0);
  EXPECT_EQ(std::count(all.begin(), all.end(), u'\n'), 3);
  EXPECT_EQ(Data(p, 2, 2).substr(0, 9), u"20240103|");
  // A reversed range gives nothing, and neither does one whose last index reaches the item count:
  // with 5 items, 4 is the highest valid index.
  EXPECT_EQ(Data(p, 1, 0), u"");
  EXPECT_EQ(Data(p, 0, 5), u"");
  auto item = NewItem();
  EXPECT_FALSE(Item(p, 3, item));
}

// ---- ReleaseMemory --------------------------------------------------------------

TEST(TechnicalAnalysis, ReleaseKeepsTheNewestTwoAndAppendsAfterThem) {
  // Both storage forms must behave alike after a release, so the same steps run on each. Bars and
  // rows are built with equal dates and closes to share the expectations.
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "table" : "array");
    StoreRecord rec(kKsTopic);
    Section section(BarsPayload({MakeBar(0), MakeBar(1), MakeBar(2), MakeBar(3), MakeBar(4)}));
    std::vector<std::vector<std::int64_t>> rows;
    // The third slot of a price row is the close, so these rows match the 105 + i of MakeBar.
    for (int i = 0; i < 5; ++i) rows.push_back({20240101 + i, 90000, (105 + i) * kOne});
    if (table)
      SetBytes(rec, TablePayload(19, rows));
    else
      SetSection(rec, section, 2 + 5 * sizeof(_KBAR));
    SetHeader(rec, 2, table ? 1 : 0, 5, 18);
    auto p = NewBars();
    Deliver(p, rec);
    ASSERT_EQ(Count(p), 5);
    ASSERT_EQ(p->ReleaseMemory(), S_OK);
    // The kept bars are renumbered from 0: former items 3 and 4 become 0 and 1, and the count
    // drops to 2.
    EXPECT_EQ(Count(p), 2);
    auto item = NewItem();
    ASSERT_TRUE(Item(p, 0, item));
    EXPECT_EQ(Date(item), 20240104);
    ASSERT_TRUE(Item(p, 1, item));
    EXPECT_EQ(Close(item), 109 * kOne);
    EXPECT_FALSE(Item(p, 2, item));

    // The record goes on counting from the start of the series and announces 6, although the
    // object now holds 2. The object has to remember the three it dropped, so that item 5 becomes
    // its index 2 and the count 3.
    SetHeader(rec, 3, table ? 1 : 0, 6, 18);
    std::vector<std::int64_t> values(18, 0);
    values[0] = 20240106;
    values[6] = 7 * kOne;
    // The history had five bars, so item 5 is slot 0 of the record even after the release.
    SetItem(rec, 0, 18, values);
    Deliver(p, rec);
    EXPECT_EQ(Count(p), 3);
    ASSERT_TRUE(Item(p, 2, item));
    EXPECT_EQ(Date(item), 20240106);
    EXPECT_EQ(Close(item), 7 * kOne);
    ASSERT_TRUE(Item(p, 1, item));
    EXPECT_EQ(Date(item), 20240105);

    p->ReleaseMemory();  // two or fewer held after this: a second call keeps them
    p->ReleaseMemory();
    EXPECT_EQ(Count(p), 2);
    ASSERT_TRUE(Item(p, 1, item));
    EXPECT_EQ(Date(item), 20240106);
  }
}

TEST(TechnicalAnalysis, BarsKeepTheirItemNumbersWhenTheRecordLacksItems) {
  // The history holds bars 0..4; the record announces 7 items but holds none
  // of 5 and 6, so those stay absent.
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "table" : "array");
    StoreRecord rec(kKsTopic);
    Section section(BarsPayload({MakeBar(0), MakeBar(1), MakeBar(2), MakeBar(3), MakeBar(4)}));
    std::vector<std::vector<std::int64_t>> rows;
    for (int i = 0; i < 5; ++i) rows.push_back({20240101 + i, 90000, (105 + i) * kOne});
    if (table)
      SetBytes(rec, TablePayload(19, rows));
    else
      SetSection(rec, section, 2 + 5 * sizeof(_KBAR));
    SetHeader(rec, 2, table ? 1 : 0, 7, 18);
    auto p = NewBars();
    Deliver(p, rec);
    // The count follows what the record announced, not the five bars held.
    ASSERT_EQ(Count(p), 7);

    // Releasing keeps the newest two held bars under their own numbers.
    ASSERT_EQ(p->ReleaseMemory(), S_OK);
    auto item = NewItem();
    const LONG count = Count(p);
    // Releasing drops items 0 to 2, so 7 becomes 4. Indexes 0 and 1 are the former 3 and 4, and
    // indexes 2 and 3 stand for the absent items 5 and 6.
    EXPECT_EQ(count, 4);
    ASSERT_TRUE(Item(p, 0, item));
    EXPECT_EQ(Date(item), 20240104);
    ASSERT_TRUE(Item(p, 1, item));
    EXPECT_EQ(Date(item), 20240105);

    // Item 7 arrives (its fields first in the record's area, which starts at
    // item 5): it is never handed out as another item's bar.
    SetHeader(rec, 3, table ? 1 : 0, 8, 18);
    std::vector<std::int64_t> values(18, 0);
    values[0] = 20240108;
    // The record's area starts at item 5, so item 7 is slot 2. Slots 0 and 1 stay unset.
    SetItem(rec, 2, 18, values);
    Deliver(p, rec);
    EXPECT_EQ(Count(p), count + 1);
    for (LONG i = 2; i < count; ++i) {
      // Whether the absent items can be read is left open. What matters is that the date of item 7
      // does not turn up under indexes 2 or 3, which would shift the series.
      if (Item(p, i, item)) {
        EXPECT_NE(Date(item), 20240108) << i;
      }
    }
    if (table) {
      ASSERT_TRUE(Item(p, count, item));
      EXPECT_EQ(Date(item), 20240108);
    }
  }
}

// ---- Status 4 and 5, missing and hostile payloads -------------------------------

TEST(TechnicalAnalysis, ResetMidStreamLeavesAnEmptyReadableSeriesThatGrowsAgain) {
  // The reset and the restart use version 0, also after a table load. A table held before must
  // therefore give way to the array form, or the new items would be looked up in the old rows.
  for (bool table : {false, true}) {
    SCOPED_TRACE(table ? "table" : "array");
    StoreRecord rec(kKsTopic);
    Section section(BarsPayload({MakeBar(0), MakeBar(1), MakeBar(2)}));
    if (table)
      SetBytes(rec, TablePayload(19, {{20240101}, {20240102}, {20240103}}));
    else
      SetSection(rec, section, 2 + 3 * sizeof(_KBAR));
    SetHeader(rec, 2, table ? 1 : 0, 3, 13);
    auto p = NewBars();
    Deliver(p, rec);
    ASSERT_EQ(Count(p), 3);

    SetHeader(rec, 4, 0, 0, 13);
    Deliver(p, rec);
    EXPECT_EQ(Count(p), 0);
    auto item = NewItem();
    EXPECT_FALSE(Item(p, 0, item));
    EXPECT_EQ(Data(p, 0, 0), u"");
    LONG publish = 0;
    p->get_IsPublish(&publish);
    // A reset counts as a publication, so clients learn that the series is now empty.
    EXPECT_EQ(publish, 1);

    // The stream restarts from the record's area.
    SetHeader(rec, 3, 0, 2, 13);
    // With the history gone, the area begins at item 0 again, so slots 0 and 1 are items 0 and 1
    // of the new series.
    SetItem(rec, 0, 13, ItemFields(20240201, 90000, 1, kOne, kOne, kOne, kOne));
    SetItem(rec, 1, 13, ItemFields(20240202, 90000, 1, kOne, kOne, kOne, 2 * kOne));
    Deliver(p, rec);
    EXPECT_EQ(Count(p), 2);
    ASSERT_TRUE(Item(p, 1, item));
    EXPECT_EQ(Date(item), 20240202);
  }
}

TEST(TechnicalAnalysis, AcknowledgementWithoutDataAndIgnoredTopics) {
  StoreRecord ack(kKsTopic);
  ack->SetHashInt32(u"Status", 5);
  auto p = NewBars();
  Deliver(p, ack);
  // Before any load, an acknowledgement reports this negative count, which sets it apart from a
  // loaded series that is empty. It is published all the same.
  EXPECT_EQ(Count(p), -9999);
  LONG publish = 0;
  p->get_IsPublish(&publish);
  EXPECT_EQ(publish, 1);
  auto item = NewItem();
  EXPECT_FALSE(Item(p, 0, item));
  // The full load is still due: the next notification makes it whatever its
  // Status (here without a payload or items: a count and no bars).
  SetHeader(ack, 3, 0, 5, 13);
  Deliver(p, ack);
  EXPECT_EQ(Count(p), 5);
  EXPECT_FALSE(Item(p, 0, item));

  // The prefix does not belong to this object, so the record is passed over: nothing is published
  // and the count stays 0 despite the 3 announced.
  StoreRecord foreign(u"GT.IV.0.0.QX.O.TWF.TXO.202401");
  SetHeader(foreign, 2, 0, 3, 13);
  auto q = NewBars();
  Deliver(q, foreign);
  q->get_IsPublish(&publish);
  EXPECT_EQ(publish, 0);
  EXPECT_EQ(Count(q), 0);
  EXPECT_EQ(q->put_DataCookie(123456), S_OK);  // no record: nothing happens
  EXPECT_EQ(Count(q), 0);
}

// One object takes a good load and then three failing ones with status 2. Each failing load must
// also discard what was held before, because keeping the old two bars would match the announced
// count of 2 and look valid.
TEST(TechnicalAnalysis, MissingShortAndVanishedPayloadsLoadNothing) {
  StoreRecord rec(kKsTopic);
  auto good = BarsPayload({MakeBar(0), MakeBar(1)});
  Section section(good);
  SetSection(rec, section, static_cast<std::int64_t>(good.size()));
  SetHeader(rec, 2, 0, 2, 13);
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 2);

  struct Case {
    const char* what;
    std::function<void()> arrange;
  } const cases[] = {
      // The count announces three bars; the bytes hold two.
      {"short",
       [&] {
         auto bytes = good;
         // The first byte is the low byte of the count, so 2 becomes 3 while the data still holds
         // two bars.
         bytes[0] = 3;
         // The delivery comes after this lambda has returned, and the section has to exist then. A
         // static object outlives the call.
         static Section shortSection(bytes);
         SetSection(rec, shortSection, static_cast<std::int64_t>(bytes.size()));
       }},
      // The length key asks for more than the section holds.
      {"length", [&] { SetSection(rec, section, static_cast<std::int64_t>(good.size()) + 4096); }},
      // The host removed the section.
      {"vanished",
       [&] {
         SetSection(rec, section, static_cast<std::int64_t>(good.size()));
         // The length is set back to the correct value first, so the absent section is the only
         // reason for the load to come up empty.
         section.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    Deliver(p, rec);
    // The item count still comes from the record; the bars are absent.
    EXPECT_EQ(Count(p), 2);
    auto item = NewItem();
    EXPECT_FALSE(Item(p, 0, item));
    EXPECT_EQ(Data(p, 0, 1), u"");
    LONG publish = 0;
    p->get_IsPublish(&publish);
    EXPECT_EQ(publish, 1);
  }
}

TEST(TechnicalAnalysis, HugeItemCountsAreBounded) {
  StoreRecord rec(kKsTopic);
  // The field numbers for these sizes do not fit 32 bits: item 3 would start at 3 * 1000000000.
  // Reading must stop without overflowing and without walking through two billion items.
  SetHeader(rec, 2, 0, INT32_MAX, 1000000000);
  // Slot 0 starts at number 0 whatever the field count, so a width of 1 is enough to set the date
  // of item 0.
  SetItem(rec, 0, 1, {20240101});
  auto p = NewBars();
  Deliver(p, rec);
  // One item exists; the rest are not in the record, and the count is capped
  // per notification.
  EXPECT_EQ(Count(p), CTechanicalAnalysis::kMaxItemsPerNotification);
  auto item = NewItem();
  EXPECT_TRUE(Item(p, 0, item));
  EXPECT_FALSE(Item(p, 1, item));
}

// ---- Refresh mode ---------------------------------------------------------------

TEST(TechnicalAnalysis, RefreshModeJoinsSegments) {
  // The mode has to be switched on before the segments arrive. From then on a full load adds to
  // the held series, where it would otherwise replace it.
  auto p = NewBars();
  ASSERT_EQ(p->put_DataCookie(-2), S_OK);
  StoreRecord first(kKsTopic), second(kKsTopic);
  Section a(BarsPayload({MakeBar(0), MakeBar(1)}));
  Section b(BarsPayload({MakeBar(10)}));
  SetSection(first, a, 2 + 2 * sizeof(_KBAR));
  SetHeader(first, 2, 0, 2, 13);
  SetSection(second, b, 2 + sizeof(_KBAR));
  // The item count of a segment covers that segment alone: one bar from its section and one item
  // from its record. Together with the two bars of the first segment this makes 4.
  SetHeader(second, 2, 0, 2, 13);
  SetItem(second, 0, 13, ItemFields(20240120, 90000, 1, kOne, kOne, kOne, kOne));
  Deliver(p, first);
  Deliver(p, second);
  EXPECT_EQ(Count(p), 4);
  auto item = NewItem();
  const LONG dates[] = {20240101, 20240102, 20240111, 20240120};
  for (LONG i = 0; i < 4; ++i) {
    ASSERT_TRUE(Item(p, i, item));
    EXPECT_EQ(Date(item), dates[i]);
  }
  // A byte array is not a segment.
  StoreRecord bytes(kKsTopic);
  SetBytes(bytes, BarsPayload({MakeBar(20)}));
  SetHeader(bytes, 2, 0, 0, 13);
  Deliver(p, bytes);
  EXPECT_EQ(Count(p), 4);
}

TEST(TechnicalAnalysis, RefreshModeTableSegmentsAppendRows) {
  auto p = NewBars();
  p->put_DataCookie(-2);
  StoreRecord first(kKsTopic), second(kKsTopic);
  Section a(TablePayload(19, {{20240101}, {20240102}}));
  Section b(TablePayload(19, {{20240103}}));
  // The length is the header of four 8-byte slots plus two rows of 19 such slots: 32 + 304 = 336
  // bytes.
  SetSection(first, a, 4 * 8 + 2 * 19 * 8);
  SetHeader(first, 2, 1, 2, 18);
  SetSection(second, b, 4 * 8 + 19 * 8);
  // The second record announces version 0 but carries a table. It is still read as one, because
  // the first segment already set the series to the table form.
  SetHeader(second, 2, 0, 1, 18);  // the version does not fall back
  Deliver(p, first);
  Deliver(p, second);
  EXPECT_EQ(Count(p), 3);
  auto item = NewItem();
  ASSERT_TRUE(Item(p, 2, item));
  EXPECT_EQ(Date(item), 20240103);
}

// ---- Back-adjustment ------------------------------------------------------------

TEST(TechnicalAnalysis, BackAdjustHandsTheHeldSeriesToTheInstalledRoutine) {
  auto p = NewBars();
  EXPECT_EQ(p->put_DataCookie(-3), S_OK);  // nothing held, nothing installed
  StoreRecord rec(u"KS.D.0.0.0.QX.F.TWF.TXF.HOT/Q");
  Section section(BarsPayload({MakeBar(0), MakeBar(1)}));
  SetSection(rec, section, 2 + 2 * sizeof(_KBAR));
  SetHeader(rec, 2, 0, 2, 13);
  Deliver(p, rec);
  EXPECT_EQ(p->put_DataCookie(-3), S_OK);  // no routine: the bars stay as they are
  auto item = NewItem();
  ASSERT_TRUE(Item(p, 1, item));
  EXPECT_EQ(Close(item), 106 * kOne);

  std::u16string symbol;
  int dataType = 0;
  qx::data::series::BackAdjuster adjuster;
  // The routine gets the array by reference and changes the held bars themselves. Its elements
  // wrap the plain bar in a member named bar. The lambda refers to local variables of this test.
  adjuster.bars = [&](std::u16string_view s, qx::data::PodArray<qx::contracts::series::_KBAR2>& bars, int type) {
    symbol = s;
    dataType = type;
    for (auto& b : bars) b.bar.close -= kOne;
  };
  qx::data::series::SetBackAdjuster(std::move(adjuster));
  EXPECT_EQ(p->put_DataCookie(-3), S_OK);
  // The routine is installed globally and refers to locals of this test. It must be removed before
  // they go out of scope, or a later -3 in another test would call into dead variables.
  qx::data::series::SetBackAdjuster({});
  EXPECT_EQ(symbol, u"QX.F.TWF.TXF.HOT/Q");
  EXPECT_EQ(dataType, 5);  // level "D"
  ASSERT_TRUE(Item(p, 1, item));
  // The close of bar 1 was 106 and the routine took one unit off. Running it changed values but
  // not the number of bars.
  EXPECT_EQ(Close(item), 105 * kOne);
  EXPECT_EQ(Count(p), 2);
}

// ---- GetItem through IDispatch --------------------------------------------------

// An item that only speaks IDispatch: it records what Invoke is given.
class DispatchOnlyItem : public IDispatch {
 public:
  // Refusing everything but IUnknown and IDispatch leaves GetItem no typed interface to use, so it
  // has to fill the item through Invoke.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so references are not counted and Release must not
  // delete it. The constant results simply keep callers from taking it for destroyed.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names are not resolved, so the caller has to use fixed dispatch ids.
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // COM passes arguments in reverse order. For the two-argument method 0xE the key is therefore
  // rgvarg[1] and the value rgvarg[0]. Property values arrive as 64-bit or 32-bit integers, and
  // the variant type decides which member is read. The id is recorded before any of these checks.
  STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    calls.push_back(id);
    if (id == 0xE && flags == DISPATCH_METHOD && dp->cArgs == 2)
      opts[std::u16string(BstrView(dp->rgvarg[1].bstrVal))] = dp->rgvarg[0].llVal;
    else if (flags == DISPATCH_PROPERTYPUT && dp->cArgs == 1)
      props[id] = dp->rgvarg[0].vt == VT_I8 ? dp->rgvarg[0].llVal : dp->rgvarg[0].lVal;
    return S_OK;
  }
  std::map<DISPID, LONGLONG> props;
  std::map<std::u16string, LONGLONG> opts;
  // The order matters to the test that compares when option keys and properties are set; the two
  // maps above keep only the last value for each key.
  std::vector<DISPID> calls;  // in order
};

TEST(TechnicalAnalysis, ReleaseMemoryGivesBackTheMemoryOfTheDroppedBars) {
  std::vector<_KBAR> bars;
  for (int i = 0; i < 3000; ++i) bars.push_back(MakeBar(i));
  StoreRecord rec(kKsTopic);
  Section section(BarsPayload(bars));
  SetSection(rec, section, 2 + 3000 * sizeof(_KBAR));
  SetHeader(rec, 2, 0, 3000, 13);
  auto p = NewBars();
  Deliver(p, rec);
  ASSERT_EQ(Count(p), 3000);
  ASSERT_EQ(p->ReleaseMemory(), S_OK);
  // The held array is seen through the back-adjustment routine.
  std::size_t size = 0, capacity = 0;
  // The interface does not show the capacity, so the installed routine serves as a probe: each -3
  // hands it the held array, and it notes the sizes without changing a bar.
  qx::data::series::BackAdjuster adjuster;
  adjuster.bars = [&](std::u16string_view, qx::data::PodArray<qx::contracts::series::_KBAR2>& held, int) {
    size = held.size();
    capacity = held.capacity();
  };
  qx::data::series::SetBackAdjuster(std::move(adjuster));
  EXPECT_EQ(p->put_DataCookie(-3), S_OK);
  EXPECT_EQ(size, 2u);
  // What the two kept bars need, and a later bar grows by the ordinary step
  // (not by a tenth of the 3000 loaded).
  EXPECT_LE(capacity, 256u);
  SetHeader(rec, 3, 0, 3001, 13);
  // The history had 3000 bars, so item 3000 is slot 0, even though just two of those bars are
  // still held.
  SetItem(rec, 0, 13, ItemFields(20240301, 90000, 1, kOne, kOne, kOne, kOne));
  Deliver(p, rec);
  EXPECT_EQ(p->put_DataCookie(-3), S_OK);
  qx::data::series::SetBackAdjuster({});
  EXPECT_EQ(size, 3u);
  // A growth step of a tenth of 3000 would be 300 bars and break this limit, so the step must
  // follow the present size and not the size once loaded.
  EXPECT_LE(capacity, 256u);
}

TEST(TechnicalAnalysis, GetItemFillsAnItemThroughInvokeAndRefusesNone) {
  StoreRecord rec(kKsTopic);
  Section section(BarsPayload({MakeBar(0)}));
  SetSection(rec, section, 2 + sizeof(_KBAR));
  SetHeader(rec, 2, 0, 1, 13);
  auto p = NewBars();
  Deliver(p, rec);
  DispatchOnlyItem item;
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(p->GetItem(0, &item, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  // The ids here are 0x1 for the item index, 0x2 the date, 0x7 the close, 0x8 the volume and 0xD
  // the unchanged volume.
  EXPECT_EQ(item.props[0x1], 0);
  EXPECT_EQ(item.props[0x2], 20240101);
  EXPECT_EQ(item.props[0x7], 105 * kOne);
  EXPECT_EQ(item.props[0x8], 1000);
  EXPECT_EQ(item.props[0xD], 5);
  EXPECT_EQ(item.props.count(0x10), 0u);  // the array form fills the 32-bit volumes
  EXPECT_EQ(item.opts[u"IV"], 21);
  EXPECT_EQ(item.opts[u"CallOI"], -4);

  // Starting from true proves that GetItem writes false itself when it is given no item.
  ok = VARIANT_TRUE;
  EXPECT_EQ(p->GetItem(0, nullptr, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);

  // Through the object's own IDispatch as a late-bound client calls it.
  ComPtr<IDispatch> d;
  ASSERT_EQ(p.As(&d), S_OK);
  // The typed item is passed as a plain IDispatch, as a late-bound client would pass it. Reading
  // the close afterwards shows that the same object was filled.
  auto typed = NewItem();
  Variant result =
      datatest::Get(d.Get(), 0xF, {Variant(std::int32_t{0}), Variant(static_cast<IDispatch*>(typed.Get()))});
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);
  EXPECT_EQ(Close(typed), 105 * kOne);
}

TEST(TechnicalAnalysis, StatisticsTableSetsNamedKeysBeforeAndFixedKeysAfterTheProperties) {
  // The values are all 7 because only the order of the calls is compared. Clients that react to
  // each call can see this order, so it is part of the behaviour.
  std::vector<std::int64_t> row(40, 7);
  const auto bytes = TablePayload(40, {row});
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "FieldInfo" : "fixed keys");
    StoreRecord rec(kGkTopic);
    SetBytes(rec, bytes);
    SetHeader(rec, 2, 2, 1, 13);
    rec->SetHashString(u"FieldInfo", named ? u"Mine=3" : u"");
    auto p = NewBars();
    Deliver(p, rec);
    DispatchOnlyItem item;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(p->GetItem(0, &item, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    const auto firstKey = std::find(item.calls.begin(), item.calls.end(), DISPID{0xE});
    const auto itemIndex = std::find(item.calls.begin(), item.calls.end(), DISPID{0x1});
    // Both calls must have been found before their positions are compared, since an iterator at
    // the end would make the comparison meaningless.
    ASSERT_NE(firstKey, item.calls.end());
    ASSERT_NE(itemIndex, item.calls.end());
    // With FieldInfo the first option key precedes the item index; with the fixed keys it follows.
    EXPECT_EQ(firstKey < itemIndex, named);
  }
}

TEST(TechnicalAnalysisItem, PropertiesAndOptionValues) {
  auto item = NewItem();
  // An item starts with no option values, and an unset key reads as the no-value marker, not as 0.
  EXPECT_EQ(Opt(item, u"IV"), kNone);
  item->SetOptValue(BStr(u"IV"), 5);
  item->SetOptValue(BStr(u"iv"), 6);  // keys are case-sensitive
  item->SetOptValue(BStr(u"IV"), 7);
  EXPECT_EQ(Opt(item, u"IV"), 7);
  EXPECT_EQ(Opt(item, u"iv"), 6);
  item->put_UnchVolume2(-9);
  item->put_Time(134500);
  EXPECT_EQ(UnchVolume2(item), -9);
  EXPECT_EQ(Time(item), 134500);
  ComPtr<IDispatch> d;
  ASSERT_EQ(item.As(&d), S_OK);
  // 2^40 does not fit 32 bits, so this put also shows that the late-bound path keeps the full
  // width of the volume.
  EXPECT_EQ(datatest::Put(d.Get(), 0x12, Variant(std::int64_t{1} << 40)), S_OK);
  EXPECT_EQ(UnchVolume2(item), std::int64_t{1} << 40);
  EXPECT_EQ(datatest::Get(d.Get(), 0xF, {Variant(u"iv")}).llVal, 6);
}

}  // namespace
