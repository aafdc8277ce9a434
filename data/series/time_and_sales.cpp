/*
 * Turns store records written to DataCookie into a held series of ticks or option statistics and
 * hands single entries, text or raw table addresses back to clients. A record goes from
 * put_DataCookie through ProcessRecord to a tick or statistics handler, which either loads the
 * whole series or appends the items past m_nLoaded. Record contents are read before the data lock
 * is taken and installed in one hold of it, so readers see whole states. Writers also hold the
 * process lock, taken first. Readers copy one entry under the data lock and fill the caller's item
 * after letting go of it.
 */
#include "data/series/time_and_sales.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "com/oleauto.h"
#include "com/variant.h"
#include "data/series/back_adjust.h"
#include "host/decimal_text.h"

namespace qx::data::series {

namespace {

namespace keys = contracts::series;
using contracts::series::_KBAR;
using contracts::series::Ticker2;
using contracts::series::Ticker3;

// Stands for a slot that a table row does not have. Passed through Low32 it becomes 0, so a
// missing date or time reaches the item as 0 and not as this value.
constexpr LONGLONG kNoValue = std::numeric_limits<LONGLONG>::min();
constexpr LONG kLongMax = std::numeric_limits<LONG>::max();
constexpr std::int64_t kTableQuantum = 1000;  // rows a loaded tick table grows by
// Growth step given to the short table that ReleaseMemory leaves behind.
constexpr std::int64_t kReleasedQuantum = 10;
constexpr std::size_t kTickGrowStep = 512;  // ticks an array grows by outside a full load

// Keeps the low 32 bits and drops the rest: 4294967297 becomes 1.
std::int32_t Low32(std::int64_t v) noexcept { return static_cast<std::int32_t>(static_cast<std::uint64_t>(v)); }
// Sign-extends the low 32 bits back to 64: 4294967295 becomes -1.
std::int64_t Widen32(std::int64_t v) noexcept { return Low32(v); }
// v * m with two's-complement wrap-around (missing values stay garbage-free
// of undefined behaviour; the result of such a product means nothing).
std::int64_t Times(std::int64_t v, std::int64_t m) noexcept {
  // The product is formed unsigned because signed overflow would be undefined behaviour.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(m));
}
// substr clamps its length, so a topic shorter than the prefix compares unequal instead of
// throwing.
bool StartsWith(std::u16string_view s, std::u16string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}
bool IsTickTopic(std::u16string_view topic) noexcept {
  return StartsWith(topic, u"KS.") || StartsWith(topic, u"KSSP.");
}
bool IsStatsTopic(std::u16string_view topic) noexcept { return StartsWith(topic, u"GT.") || StartsWith(topic, u"GS."); }
// Bounds the value from above only; callers pass row counts.
LONG ClampCount(std::int64_t n) noexcept { return n > kLongMax ? kLongMax : static_cast<LONG>(n); }

// Decimal digits of a positive value.
int DecimalLength(std::int64_t v) noexcept {
  // Starting at 1 makes a single digit, and also 0, count as length 1.
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Where the k-th value field of an incremental item goes in a tick table row.
constexpr int kTickTableSlotOfField[CTimeAndSales::kTickTableSlots] = {0, 1, 5,  6,  2,  3,  4, 9,
                                                                       7, 8, 11, 12, 13, 14, 10};

// The statistics entries in the order GetItem sets them by key and GetItem2
// stores them by index: where each lives in a _KBAR and in the default
// layout of a statistics table.
enum class Kind : std::uint8_t { kI32, kI64, kI64x100 };
// offset is a byte position inside _KBAR and tableSlot a position in a table row, so one entry
// serves both storage forms. StatsValue trusts the offset and kind together: a wrong kind would
// read neighbouring bytes.
struct StatsEntry {
  const char16_t* key;
  std::uint16_t offset;
  Kind kind;
  std::uint8_t tableSlot;
};
// The position in this array is the index clients see in by-index filling, so entries must not be
// reordered. FillStats also relies on entries 0 and 1 being the date and time keys and on entry 5
// being CPIV, which shares offset 72 with Volatility.
constexpr StatsEntry kStats[] = {
    {u"TradingDay", 0, Kind::kI32, 0},      {u"TradingHours", 4, Kind::kI32, 1}, {u"Volatility", 72, Kind::kI64, 2},
    {u"Calld", 80, Kind::kI64, 3},          {u"Putd", 88, Kind::kI64, 4},        {u"CPIV", 72, Kind::kI64x100, 42},
    {u"25DCIV", 24, Kind::kI64, 5},         {u"25DPIV", 32, Kind::kI64, 6},      {u"10DCIV", 16, Kind::kI64, 7},
    {u"10DPIV", 40, Kind::kI64, 8},         {u"CallVol", 268, Kind::kI32, 9},    {u"PutVol", 276, Kind::kI32, 10},
    {u"CallOI", 264, Kind::kI32, 11},       {u"PutOI", 272, Kind::kI32, 12},     {u"CKUpCnt", 48, Kind::kI32, 13},
    {u"CKUpVol", 52, Kind::kI32, 14},       {u"CKDnCnt", 56, Kind::kI32, 15},    {u"CKDnVol", 60, Kind::kI32, 16},
    {u"PKUpCnt", 64, Kind::kI32, 17},       {u"PKUpVol", 68, Kind::kI32, 18},    {u"PKDnCnt", 168, Kind::kI64, 19},
    {u"PKDnVol", 8, Kind::kI64, 20},        {u"Delta", 96, Kind::kI64, 21},      {u"Gamma", 104, Kind::kI64, 22},
    {u"Theta", 120, Kind::kI64, 23},        {u"Vega", 112, Kind::kI64, 24},      {u"Rho", 128, Kind::kI64, 25},
    {u"CTR", 224, Kind::kI64, 26},          {u"PTR", 232, Kind::kI64, 27},       {u"FIV", 240, Kind::kI64, 28},
    {u"25FCIV", 248, Kind::kI64, 29},       {u"25FPIV", 256, Kind::kI64, 30},    {u"25DCStraddle", 192, Kind::kI64, 31},
    {u"25DPStraddle", 200, Kind::kI64, 32}, {u"25DCTV", 208, Kind::kI64, 33},    {u"25DPTV", 216, Kind::kI64, 34},
};
constexpr int kStatsCount = static_cast<int>(std::size(kStats));
static_assert(kStatsCount == 36);
// Sent under index -1 ahead of the entries of a bar; the table form sends the size of its index
// map there instead.
constexpr LONG kStatsSizeHint = 38;
constexpr int kCpivIndex = 5;  // Volatility x 100
constexpr int kVolatilitySlot = 2;

// Reads one entry by byte offset. Going through memcpy avoids alignment and aliasing trouble, and
// 32-bit entries are sign-extended by the return. A kI64x100 entry is scaled on the way out: a
// stored 2512 is returned as 251200.
std::int64_t StatsValue(const _KBAR& bar, const StatsEntry& e) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&bar);
  if (e.kind == Kind::kI32) {
    std::int32_t v;
    std::memcpy(&v, bytes + e.offset, sizeof v);
    return v;
  }
  std::int64_t v;
  std::memcpy(&v, bytes + e.offset, sizeof v);
  return e.kind == Kind::kI64x100 ? Times(v, 100) : v;
}

// The fixed keys as BSTRs, made once.
struct FixedKeys {
  BStr stats[kStatsCount];
  BStr tickSize{u"TickSize"};
  BStr openInterest{u"OI"};
  FixedKeys() {
    for (int i = 0; i < kStatsCount; ++i) stats[i] = BStr(kStats[i].key);
  }
};
// Initialisation of a local static is thread-safe, so readers on several threads may make the
// first call at once.
const FixedKeys& Keys() {
  static const FixedKeys* keys = new FixedKeys;  // lives until exit; items may be filled late
  return *keys;
}

// "a=b,c=d" into its pairs; a token without "=" is skipped.
template <class F>
void ForEachPair(std::u16string_view text, F&& f) {
  // The views given to f point into text, so a callback that keeps a name has to copy it. For
  // "a=2,x,b=4" f is called with a and 2, then with b and 4.
  while (!text.empty()) {
    const std::size_t comma = text.find(u',');
    std::u16string_view token = text.substr(0, comma);
    // Without another comma the rest becomes empty, which ends the loop. A trailing comma leaves
    // an empty rest too, since substr accepts a start equal to the size.
    text = comma == std::u16string_view::npos ? std::u16string_view() : text.substr(comma + 1);
    const std::size_t eq = token.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    f(token.substr(0, eq), qx::host::ReadInt32(token.substr(eq + 1)));
  }
}

// Appends v in decimal.
void AppendDecimal(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars has enough room and
  // its error code need not be checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Widens each byte to one UTF-16 unit, which is right for ASCII only. Empty input still yields an
// allocated empty string, so a null result from the allocator means failure.
HRESULT TextOut(std::string_view ascii, BSTR* pVal) noexcept {
  if (!pVal) return S_OK;
  *pVal = SysAllocStringLen(nullptr, static_cast<UINT>(ascii.size()));
  if (!*pVal) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < ascii.size(); ++i) (*pVal)[i] = static_cast<char16_t>(ascii[i]);
  return S_OK;
}

}  // namespace

// Splits a raw time into the whole time and the same time with six more digits. Format 1 means
// three extra digits in raw: 93015123 gives 93015 and 93015123000. Format 2 means six, so raw is
// already the precise value. For other formats the size of raw decides, and only there can the
// precise argument matter.
TradeTime NormalizeTradeTime(std::int32_t raw, std::int32_t timeFormat, std::int32_t precise) noexcept {
  // Widened first because 93015123 * 1000 does not fit in 32 bits.
  const std::int64_t t = raw;
  if (timeFormat == 1) return {raw / 1000, t * 1000};
  if (timeFormat == 2) return {raw / 1000000, t};
  if (raw >= 240000) {
    // Up to nine digits count as three extra digits: 134500250 gives 134500 and 134500250000. A
    // ten-digit value counts as six extra digits.
    if (DecimalLength(t) <= 9) return {raw / 1000, t * 1000};
    return {raw / 1000000, t};
  }
  TradeTime out{raw, t * 1000000};
  // The raw != 0 test guards the divisions below. The quotient tells how many extra digits precise
  // carries: 93015123 / 93015 is 1000, so it is scaled by 1000 to 93015123000. With no matching
  // quotient the value derived from raw stays.
  if (precise > 0 && raw != 0) {
    if (precise / raw == 1000)
      out.precise = static_cast<std::int64_t>(precise) * 1000;
    else if (precise / raw == 1000000)
      out.precise = precise;
  }
  return out;
}

// Fills the caller's item: through qdiTimeAndSalesItem when the item has
// it, else through IDispatch::Invoke by DISPID (a late-bound object of the
// caller's own).
class CTimeAndSales::ItemWriter {
 public:
  // disp_ is borrowed without AddRef, so the caller's item must outlive the writer. A successful
  // QueryInterface gives a counted reference in item_, which the destructor returns.
  explicit ItemWriter(IDispatch* item) : disp_(item) {
    if (item->QueryInterface(IidOf<qdiTimeAndSalesItem>(), reinterpret_cast<void**>(&item_)) != S_OK) item_ = nullptr;
  }
  ~ItemWriter() {
    if (item_) item_->Release();
  }
  // A copy would release item_ a second time.
  ItemWriter(const ItemWriter&) = delete;
  ItemWriter& operator=(const ItemWriter&) = delete;

  using Id = qdiTimeAndSalesItem::Dispid;
  // Each setter picks the direct call or Invoke by whether item_ is set. Results are dropped, so
  // an item that refuses a property does not make the fill fail.
  void ItemIndex(LONG v) { item_ ? void(item_->put_ItemIndex(v)) : PutI4(Id::ItemIndex, v); }
  void Date(LONG v) { item_ ? void(item_->put_Date(v)) : PutI4(Id::Date, v); }
  void FilledTime(LONG v) { item_ ? void(item_->put_FilledTime(v)) : PutI4(Id::FilledTime, v); }
  void Bid(LONGLONG v) { item_ ? void(item_->put_Bid(v)) : PutI8(Id::Bid, v); }
  void Ask(LONGLONG v) { item_ ? void(item_->put_Ask(v)) : PutI8(Id::Ask, v); }
  void TradingPrice(LONGLONG v) { item_ ? void(item_->put_TradingPrice(v)) : PutI8(Id::TradingPrice, v); }
  void TradeQuantity(LONG v) { item_ ? void(item_->put_TradeQuantity(v)) : PutI4(Id::TradeQuantity, v); }
  void TradeVolume(LONG v) { item_ ? void(item_->put_TradeVolume(v)) : PutI4(Id::TradeVolume, v); }
  void PreciseTime(LONGLONG v) { item_ ? void(item_->put_PreciseTime(v)) : PutI8(Id::PreciseTime, v); }
  // The argument array only borrows key and is never cleared here, so the BSTR stays with the
  // caller.
  void SetValue(BSTR key, LONGLONG v) {
    if (item_) {
      item_->SetItemValue(key, v);
      return;
    }
    VARIANT args[2];
    args[0].vt = VT_I8;  // arguments in reverse order
    args[0].llVal = v;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = key;
    Call(Id::SetItemValue, args, 2);
  }
  void SetValue2(LONG index, LONGLONG v) {
    if (item_) {
      item_->SetItemValue2(index, v);
      return;
    }
    VARIANT args[2];
    // The value is the last parameter and therefore comes first in the array, as in SetValue.
    args[0].vt = VT_I8;
    args[0].llVal = v;
    args[1].vt = VT_I4;
    args[1].lVal = index;
    Call(Id::SetItemValue2, args, 2);
  }

 private:
  void PutI4(DISPID id, LONG v) {
    VARIANT arg;
    arg.vt = VT_I4;
    arg.lVal = v;
    Put(id, arg);
  }
  void PutI8(DISPID id, LONGLONG v) {
    VARIANT arg;
    arg.vt = VT_I8;
    arg.llVal = v;
    Put(id, arg);
  }
  void Put(DISPID id, VARIANT& arg) {
    // Automation requires a property put to name its value argument DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS dp{&arg, &named, 1, 1};
    disp_->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
  }
  void Call(DISPID id, VARIANT* args, UINT n) {
    DISPPARAMS dp{args, nullptr, n, 0};
    // Gives the called method a place for its return value, which is then ignored.
    Variant result;
    disp_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, result.Receive(), nullptr, nullptr);
  }

  IDispatch* disp_;
  qdiTimeAndSalesItem* item_ = nullptr;
};

CTimeAndSales::CTimeAndSales() = default;
CTimeAndSales::~CTimeAndSales() = default;

// ---- DataCookie

HRESULT CTimeAndSales::put_DataCookie(LONG newVal) {
  try {
    // Held for the whole call, so cookies are handled one after another and the handlers may read
    // the counters without the data lock.
    qx::MutexLock process(m_processLock);
    // Arms the next write to be taken as a tick size instead of a cookie.
    if (newVal == -1) {
      m_bNextIsTick.store(1);
      return S_OK;
    }
    if (newVal == -2) {
      m_bRefreshMode.store(1);
      return S_OK;
    }
    if (newVal == -3) {
      // Both adjustments run in one hold, so no reader sees adjusted ticks beside an unadjusted
      // table.
      qx::MutexLock lock(m_dataLock);
      const int format = m_nTimeFormat.load();
      BackAdjustTicks(m_topic.symbol, m_ticks, format);
      BackAdjustTickTable(m_topic.symbol, m_tickTable, format);
      return S_OK;
    }
    // Refresh mode wins over an armed tick size: the value is then treated as a cookie.
    if (!m_bRefreshMode.load() && m_bNextIsTick.load()) {
      // Widened before the product: 300000 * 10000 is 3000000000, beyond a LONG.
      m_llTickSize.store(static_cast<LONGLONG>(newVal) * 10000);
      m_bNextIsTick.store(0);
      return S_OK;
    }
    std::unique_ptr<CBaseData> record = OpenRecord(newVal);
    if (record) {
      // Cleared before processing; the handlers set it again only when they changed the series or
      // its state. An unknown topic or a repeated item count therefore leaves it at 0.
      m_nPublish.store(0);
      ProcessRecord(*record);
      record.reset();
    }
    // Also drops a tick-size request that refresh mode passed over, so it cannot catch a later
    // cookie.
    m_bNextIsTick.store(0);
    return S_OK;
  } catch (const std::bad_alloc&) {
    // Allocation failures are turned into a result code because exceptions must not cross a COM
    // method.
    return E_OUTOFMEMORY;
  }
}

void CTimeAndSales::ProcessRecord(CBaseData& record) {
  const std::u16string topic = record.GetTopic();
  // A record without a status reads as 0, which does something only while the first load is
  // pending.
  const LONG status = record.GetI4ByKey(keys::kKeyStatus, 0);
  if (IsTickTopic(topic))
    ProcessTickTopic(record, topic, status);
  else if (IsStatsTopic(topic))
    ProcessStatsTopic(record, topic, status);
}

// Tick topics have one field ahead of the symbol and statistics topics none, as the callers pass
// it. The security type is taken before the parsed topic is moved away.
void CTimeAndSales::AcceptTopic(const std::u16string& topic, int fieldsBeforeSymbol) {
  SeriesTopic parsed = ParseSeriesTopic(topic, fieldsBeforeSymbol);
  m_nSecurityType.store(SecurityTypeOfKind(parsed.kind));
  SetTopic(std::move(parsed));
}

// Callers hold the data lock and have just emptied the containers, so counts and contents change
// together. Clearing m_bFirstLoad lets a later status 3 append from item 0 instead of forcing a
// full load.
void CTimeAndSales::ResetCounters(LONG state) noexcept {
  m_nLoaded.store(0);
  m_nBase.store(0);
  m_nReleased.store(0);
  m_nState.store(state);
  m_nPublish.store(1);
  m_bFirstLoad.store(0);
}

// The order of the tests matters. Status 5 is handled before the first-load test and leaves that
// flag alone, so the record after it can still be the first load. Any other status becomes a full
// load while the flag is set.
void CTimeAndSales::ProcessTickTopic(CBaseData& record, const std::u16string& topic, LONG status) {
  m_nTimeFormat.store(record.GetI4ByKey(keys::kKeyTradeTimeFormat, 0));
  if (status == 5) {
    AcceptTopic(topic, 1);
    qx::MutexLock lock(m_dataLock);
    // This negative count (-9999) rejects every index in FillItem. It is also below m_nBase, so
    // status 3 appends nothing until a load or reset sets the counts anew.
    m_nLoaded.store(kAcknowledgedCount);
    m_nBase.store(0);
    m_nReleased.store(0);
    m_nState.store(5);
    m_nPublish.store(1);
    return;
  }
  if (status == 2 || m_bFirstLoad.load()) {
    LoadTicks(record, topic, m_bRefreshMode.load() != 0);
    return;
  }
  if (status == 4) {
    {
      // Contents and counts are reset in one hold, so a reader cannot combine an old count with an
      // empty series.
      qx::MutexLock lock(m_dataLock);
      m_ticks.Clear();
      m_tickTable.ResetValues();
      ResetCounters(4);
    }
    return;
  }
  if (status == 3) {
    m_nState.store(3);
    const LONG n = record.GetI4ByKey(keys::kKeyItemCount, 0);
    const LONG loaded = m_nLoaded.load();
    // Only items past the loaded count are taken: with 500 loaded, a count of 503 adds items 500
    // to 502, and a repeated 500 adds nothing. Items below m_nBase came with the load and are not
    // in the record's numbering.
    if (n > loaded && loaded >= m_nBase.load()) {
      AppendItems(record, n);
      m_nPublish.store(1);
    }
  }
}

// Loads in three steps: stage the payload, read the items that follow it, then install both.
// asSegment appends the payload to the held series instead of replacing it.
void CTimeAndSales::LoadTicks(CBaseData& record, const std::u16string& topic, bool asSegment) {
  m_bFirstLoad.store(0);
  AcceptTopic(topic, 1);
  m_nMoreData.store(record.GetI4ByKey(keys::kKeyIsMoreData, 1));
  const LONG v = record.GetI4ByKey(keys::kKeyVersion, 0);
  // The version only rises, so a later record that lacks the key does not switch a table series
  // back to ticks.
  if (v > m_nVersion.load()) m_nVersion.store(v);
  const LONG version = m_nVersion.load();

  // The payload and the record's items after it are read first and put in
  // place in one hold of the data lock: a reader sees the series before the
  // load or the whole loaded one, never the payload without its newest items.
  enum class Staged { kNone, kTable, kTicks };
  Staged staged = Staged::kNone;
  ValueTable table;
  PodArray<Ticker3> ticks(512);
  {  // the payload (a section view) is released before the items are read
    const Payload payload = OpenPayload(record, PayloadKeys::kHistory);
    // A segment of a joined series comes only as a named section.
    if (payload && (payload.FromSection() || !asSegment)) {
      PayloadReader in(payload.Data(), payload.Size());
      if (version == 1) {
        table.Load(payload.Data(), payload.Size());
        staged = Staged::kTable;
      } else if (payload.FromSection()) {
        // Section payloads hold Ticker2 entries, converted here to Ticker3; other payloads already
        // hold Ticker3.
        ReadArray<Ticker2, Ticker3>(in, &ticks);
        staged = Staged::kTicks;
      } else {
        ReadArray<Ticker3, Ticker3>(in, &ticks);
        staged = Staged::kTicks;
      }
    }
  }
  // The series length the load ends with before the items: the staged rows,
  // after the held ones for a segment; the held ones when nothing was staged
  // (only this thread changes them: the process lock is held).
  std::int64_t rows = 0;
  // A replacing load starts counting at 0. For a segment, 300 held rows and 200 staged ones
  // predict a length of 500.
  if (asSegment || staged == Staged::kNone) {
    qx::MutexLock lock(m_dataLock);
    rows = version >= 1 ? m_tickTable.Rows() : static_cast<std::int64_t>(m_ticks.size());
  }
  if (staged == Staged::kTable)
    rows += table.Rows();
  else if (staged == Staged::kTicks)
    rows += static_cast<std::int64_t>(ticks.size());
  const LONG loaded = ClampCount(rows);
  const LONG n = record.GetI4ByKey(keys::kKeyItemCount, 0);
  // The predicted length serves as both loaded count and base, so the record's first field belongs
  // to the first item after the payload. With 200 rows and a count of 203, items 200 to 202 are
  // read from field 0 on.
  const RecordItems items = ReadItems(record, loaded, loaded, n, version >= 1);

  LONG appended = 0;
  {
    qx::MutexLock lock(m_dataLock);
    if (staged == Staged::kTable) {
      if (asSegment) {
        // Appending can move the buffer, whose address a client may hold from GetItemData, so a
        // published table is set aside first.
        RetireTickTableIfPublished();
        m_tickTable.Append(table);
      } else {
        // A replacing load is the point where addresses handed out earlier end: the retired
        // buffers go, and the new one has not been handed out yet.
        m_retiredTickTables.clear();
        m_bTickTablePublished = false;
        m_tickTable = std::move(table);
      }
      m_tickTable.SetQuantum(kTableQuantum);
    } else if (staged == Staged::kTicks) {
      if (asSegment)
        m_ticks.Append(ticks.data(), ticks.size());
      else
        m_ticks = std::move(ticks);
    }
    // Counted again from the container, because the installed length may differ from the
    // prediction.
    const LONG held = ClampCount(version >= 1 ? m_tickTable.Rows() : static_cast<std::int64_t>(m_ticks.size()));
    // The held series now starts at host item 0 again: a ReleaseMemory before
    // this load no longer shifts the item numbers.
    m_nReleased.store(0);
    // Base and loaded count start equal; later records number their fields from this base.
    m_nBase.store(held);
    m_nLoaded.store(held);
    // The items were read for positions starting at the predicted length, so they are installed
    // only if that length was reached.
    if (held == loaded) appended = InstallItems(items, loaded);
  }
  // State 3 tells that items beyond the payload came with this load, 2 that none did.
  m_nState.store(appended > 0 ? 3 : 2);
  m_nPublish.store(1);
}

LONG CTimeAndSales::AppendItems(CBaseData& record, LONG count) {
  const LONG loaded = m_nLoaded.load();
  // Reading takes place before the lock, so readers wait only for the installation.
  const RecordItems items = ReadItems(record, loaded, m_nBase.load(), count, m_nVersion.load() >= 1);
  qx::MutexLock lock(m_dataLock);
  return InstallItems(items, loaded);
}

// Copies items loaded to count-1 out of the record without touching the held series. The result is
// either a tick array or rows of values, as table says; an empty result means there is nothing to
// add.
CTimeAndSales::RecordItems CTimeAndSales::ReadItems(CBaseData& record, LONG loaded, LONG base, LONG count, bool table) {
  RecordItems out;
  LONG fields = record.GetI4ByKey(keys::kKeyFieldCount, 0);
  if (fields < 1) fields = kDefaultFieldCount;
  // A record may announce any count: at most this many per notification,
  // the rest with the next ones (m_nLoaded only counts what was appended).
  const LONG wanted =
      static_cast<LONG>(std::min<std::int64_t>(static_cast<std::int64_t>(count) - loaded, kMaxItemsPerNotification));
  // Reached when the announced count is not above the loaded one.
  if (wanted <= 0) return out;
  // The value fields of item i start at (i - base) * fields; an item whose
  // fields lie beyond the record's 32-bit indexes ends the run.
  auto firstField = [&](LONG i) { return static_cast<std::int64_t>(i - base) * fields; };
  // Counts how many items fit before the last field index of an item would pass the LONG range;
  // the 64-bit arithmetic in firstField keeps that test itself from overflowing.
  LONG items = 0;
  while (items < wanted && firstField(loaded + items) + fields - 1 <= kLongMax) ++items;
  if (items == 0) return out;
  auto value = [&](LONG i, int k) { return record.GetI8ByIndex(static_cast<LONG>(firstField(i) + k)); };

  if (!table) {
    // If the array cannot be sized, the function returns before setting a count, so the items are
    // not reported as read.
    if (!out.ticks.SetSizeUninitialized(static_cast<std::size_t>(items))) return out;
    for (LONG j = 0; j < items; ++j) {
      Ticker3& t = out.ticks[static_cast<std::size_t>(j)];
      // The new elements are raw memory, and fields not assigned below, such as preciseTime, must
      // read as 0 in FillTick.
      std::memset(static_cast<void*>(&t), 0, sizeof t);
      const LONG i = loaded + j;
      std::int64_t f[8];
      // Fields the item does not carry are 0. With 6 fields per item, reading k = 6 would fetch
      // the first field of the next item.
      for (int k = 0; k < 8; ++k) f[k] = k < fields ? value(i, k) : 0;
      t.date = Low32(f[0]);
      t.time = Low32(f[1]);
      t.bid = f[2];
      t.ask = f[3];
      t.price = f[4];
      t.quantity = Low32(f[5]);
      t.volume = f[6];
      t.openInterest = f[7];
    }
    out.count = items;
    return out;
  }

  // Fields beyond the slots of a row are ignored; firstField still steps over them by the full
  // field count.
  out.perItem = std::min<LONG>(fields, kTickTableSlots);
  // The stride is kTickTableSlots whatever perItem is, and InstallItems must index with the same
  // stride. Places not filled stay 0.
  out.values.resize(static_cast<std::size_t>(items) * kTickTableSlots);
  for (LONG j = 0; j < items; ++j)
    for (int k = 0; k < out.perItem; ++k) {
      const std::int64_t v = value(loaded + j, k);
      // The first two fields are 32-bit quantities, so their upper halves are replaced by the
      // sign.
      out.values[static_cast<std::size_t>(j) * kTickTableSlots + k] = k < 2 ? Widen32(v) : v;
    }
  out.count = items;
  return out;
}

// Needs the data lock. An empty values vector marks the tick form. The return is the number of
// items added, which LoadTicks uses to choose the state.
LONG CTimeAndSales::InstallItems(const RecordItems& items, LONG loaded) {
  if (items.count == 0) return 0;
  if (items.values.empty()) {
    // On failure m_nLoaded stays as it was, so the next notification asks for the same items
    // again.
    if (!m_ticks.Append(items.ticks.data(), items.ticks.size())) return 0;
    m_nLoaded.store(loaded + items.count);
    return items.count;
  }
  // ReleaseMemory takes the process lock too, so m_nReleased holds still.
  const LONG released = m_nReleased.load();
  // Growing past the capacity would replace the buffer, so a published one is retired before any
  // row is written.
  if (static_cast<std::int64_t>(loaded) + items.count - released > m_tickTable.Capacity()) RetireTickTableIfPublished();
  const std::int64_t slots = m_tickTable.Fields();
  for (LONG j = 0; j < items.count; ++j) {
    // Row numbers start after the released items: with 498 released, item 500 goes to row 2.
    std::int64_t* row = m_tickTable.Row(static_cast<std::int64_t>(loaded) + j - released);
    if (!row) continue;
    // A table with fewer slots per row than the items carry keeps those it has.
    for (int k = 0; k < items.perItem; ++k)
      if (kTickTableSlotOfField[k] < slots)
        row[kTickTableSlotOfField[k]] = items.values[static_cast<std::size_t>(j) * kTickTableSlots + k];
  }
  m_nLoaded.store(loaded + items.count);
  return items.count;
}

// Swaps a published table for a copy of its rows and keeps the original alive, so an address given
// to a client stays readable. The caller holds the data lock and goes on changing only the copy.
void CTimeAndSales::RetireTickTableIfPublished() {
  if (!m_bTickTablePublished) return;
  m_bTickTablePublished = false;
  if (m_tickTable.Rows() <= 0) return;
  ValueTable copy = m_tickTable.Slice(0, m_tickTable.Rows() - 1);
  // Carries the growth step over to the copy, which would otherwise not follow the original's.
  copy.SetQuantum(m_tickTable.Quantum());
  // The original is moved, not copied, into the list, because its own buffer is the one whose
  // address was given out.
  m_retiredTickTables.push_back(std::exchange(m_tickTable, std::move(copy)));
}

void CTimeAndSales::ProcessStatsTopic(CBaseData& record, const std::u16string& topic, LONG status) {
  // FillItem chooses between FillTick and FillStats by this flag.
  m_bStatsTopic.store(1);
  if (status == 2 || m_bFirstLoad.load()) {
    LoadStats(record, topic, m_bRefreshMode.load() != 0);
    return;
  }
  // Status 3 changes only the state here; statistics items are not read from incremental records.
  if (status == 3) {
    m_nState.store(3);
  } else if (status == 4) {
    {
      qx::MutexLock lock(m_dataLock);
      m_bars.Clear();
      m_barTable.Clear();
      ResetCounters(4);
    }
  }
}

// Version 2 loads a table, versions 0 and 1 load bars from a named section. Unlike the tick
// version, this one may also go down, because each full load sets it afresh.
void CTimeAndSales::LoadStats(CBaseData& record, const std::u16string& topic, bool asSegment) {
  m_bFirstLoad.store(0);
  AcceptTopic(topic, 0);
  m_nMoreData.store(record.GetI4ByKey(keys::kKeyIsMoreData, 1));
  const LONG v = record.GetI4ByKey(keys::kKeyVersion, 0);
  // The payload is read first and put in place with the counts in one hold
  // of the data lock.
  enum class Staged { kNone, kTable, kBars };
  Staged staged = Staged::kNone;
  ValueTable table;
  PodArray<_KBAR> bars(512);
  // Starts from the held version, which stays in force if the record brings none that is accepted.
  LONG statsVersion = m_nStatsVersion.load();
  {
    const Payload payload = OpenPayload(record, PayloadKeys::kHistory);
    if (asSegment) {
      // A segment replaces the bars; other versions and byte arrays are not
      // segments.
      if (v == 1 && payload && payload.FromSection()) {
        PayloadReader in(payload.Data(), payload.Size());
        ReadArray<_KBAR, _KBAR>(in, &bars);
        staged = Staged::kBars;
        statsVersion = 1;
      }
    } else {
      if (payload) {
        PayloadReader in(payload.Data(), payload.Size());
        if (v == 2) {
          table.Load(payload.Data(), payload.Size());
          staged = Staged::kTable;
        } else if ((v == 0 || v == 1) && payload.FromSection()) {
          ReadArray<_KBAR, _KBAR>(in, &bars);
          staged = Staged::kBars;
        }
      }
      // The version is taken over even without a payload, so the count below is then made from
      // whatever that form already holds.
      if (v == 0 || v == 1 || v == 2) statsVersion = v;
    }
  }
  {
    qx::MutexLock lock(m_dataLock);
    if (staged == Staged::kTable)
      m_barTable = std::move(table);
    else if (staged == Staged::kBars)
      m_bars = std::move(bars);
    // Set in the same hold as the container it describes, since it decides which container counts.
    m_nStatsVersion.store(statsVersion);
    const LONG loaded = ClampCount(statsVersion == 2 ? m_barTable.Rows() : static_cast<std::int64_t>(m_bars.size()));
    m_nReleased.store(0);
    m_nLoaded.store(loaded);
    m_nBase.store(loaded);
  }
  m_nState.store(2);
  m_nPublish.store(1);
  // A segment keeps the field maps of the last full load.
  if (!asSegment) RebuildFieldMaps(record);
}

// Builds both maps from the record's "name=slot" and "index=slot" lists without a lock, then swaps
// them in. The data lock is released before the map lock is taken, so the two are not nested here.
void CTimeAndSales::RebuildFieldMaps(CBaseData& record) {
  const std::u16string names = record.GetStringByKey(keys::kKeyFieldInfo);
  const std::u16string indexes = record.GetStringByKey(keys::kKeyFieldInfo2);
  std::int64_t slots;
  {
    qx::MutexLock lock(m_dataLock);
    slots = m_barTable.Fields();
  }
  std::map<std::u16string, LONG> byName;
  ForEachPair(names, [&](std::u16string_view name, std::int32_t slot) {
    // Only slots inside a row are kept; of two pairs with the same name the later one wins.
    if (!name.empty() && slot >= 0 && slot < slots) byName[std::u16string(name)] = slot;
  });
  std::map<LONG, LONG> byIndex;
  if (slots > 0)
    ForEachPair(indexes, [&](std::u16string_view index, std::int32_t slot) {
      const std::int32_t i = qx::host::ReadInt32(index);
      // Negative indexes are refused; FillStats uses -1 to send the number of entries.
      if (i >= 0 && slot >= 0 && slot < slots) byIndex[i] = slot;
    });
  qx::MutexLock lock(m_fieldMapLock);
  m_fieldNames = std::move(byName);
  // Without table slots the earlier index map is kept, while the name map is emptied.
  if (slots > 0) m_fieldIndexes = std::move(byIndex);
}

// ---- Readers

HRESULT CTimeAndSales::FillItem(LONG index, IDispatch* item, bool byIndex, VARIANT_BOOL* pVal) {
  bool filled = false;
  try {
    // A quick test without the lock. The series can shrink right after it, so the fill functions
    // check the index again under the data lock.
    if (item && index >= 0 && index < m_nLoaded.load()) {
      ItemWriter writer(item);
      filled = m_bStatsTopic.load() ? FillStats(index, writer, byIndex) : FillTick(index, writer, byIndex);
    }
  } catch (const std::bad_alloc&) {
    filled = false;
  }
  if (pVal) *pVal = filled ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Copies one tick or row under the data lock and writes the item after releasing it. The item may
// be the client's own object, and its code must not run while a lock is held.
bool CTimeAndSales::FillTick(LONG index, ItemWriter& item, bool byIndex) {
  const FixedKeys& k = Keys();
  const LONGLONG tickSize = m_llTickSize.load();
  const std::int32_t format = m_nTimeFormat.load();
  TradeTime time;
  if (m_nVersion.load() < 1) {
    Ticker3 t;
    {
      qx::MutexLock lock(m_dataLock);
      if (static_cast<std::size_t>(index) >= m_ticks.size()) return false;
      std::memcpy(static_cast<void*>(&t), &m_ticks[static_cast<std::size_t>(index)], sizeof t);
    }
    item.SetValue(k.tickSize, tickSize);
    item.ItemIndex(index);
    item.Date(t.date);
    item.Bid(t.bid);
    item.Ask(t.ask);
    item.TradingPrice(t.price);
    item.TradeQuantity(t.quantity);
    item.TradeVolume(Low32(t.volume));
    item.SetValue(k.openInterest, t.openInterest);
    // Filling by index passes 0, so its precise time is derived from the tick's time alone.
    time = NormalizeTradeTime(t.time, format, byIndex ? 0 : Low32(t.preciseTime));
  } else {
    std::vector<std::int64_t> row;
    {
      qx::MutexLock lock(m_dataLock);
      const std::int64_t* r = m_tickTable.RowAt(index);
      if (!r) return false;
      row.assign(r, r + m_tickTable.Fields());
    }
    // Rows can be shorter than the slots asked for below; such a slot gives kNoValue, or 0 after
    // Low32.
    auto slot = [&](std::size_t s) { return s < row.size() ? row[s] : kNoValue; };
    // Each slot is also sent under its own number, in both ways of filling.
    for (std::size_t s = 0; s < row.size(); ++s) item.SetValue2(static_cast<LONG>(s), row[s]);
    item.SetValue(k.tickSize, tickSize);
    item.ItemIndex(index);
    item.Date(Low32(slot(0)));
    item.Bid(slot(5));
    item.Ask(slot(6));
    item.TradingPrice(slot(2));
    item.TradeQuantity(Low32(slot(3)));
    item.TradeVolume(Low32(slot(4)));
    item.SetValue(k.openInterest, slot(9));
    time = NormalizeTradeTime(Low32(slot(10)), format, 0);
  }
  item.FilledTime(time.filled);
  item.PreciseTime(time.precise);
  return true;
}

// Bars and table rows take separate paths. A bar has the fixed entries of kStats, while a table
// row is described by the field maps, with the default layout used if no names are held.
bool CTimeAndSales::FillStats(LONG index, ItemWriter& item, bool byIndex) {
  const FixedKeys& k = Keys();
  if (m_nStatsVersion.load() != 2) {
    _KBAR bar;
    {
      qx::MutexLock lock(m_dataLock);
      if (static_cast<std::size_t>(index) >= m_bars.size()) return false;
      std::memcpy(static_cast<void*>(&bar), &m_bars[static_cast<std::size_t>(index)], sizeof bar);
    }
    if (byIndex) {
      // Index -1 carries the size ahead of the values.
      item.SetValue2(-1, kStatsSizeHint);
      for (int i = 0; i < kStatsCount; ++i) item.SetValue2(i, StatsValue(bar, kStats[i]));
    } else {
      for (int i = 0; i < kStatsCount; ++i) item.SetValue(k.stats[i], StatsValue(bar, kStats[i]));
    }
    item.Date(bar.date);
    item.FilledTime(bar.time);
    return true;
  }

  std::vector<std::int64_t> row;
  std::map<std::u16string, LONG> names;
  std::map<LONG, LONG> indexes;
  {
    qx::MutexLock lock(m_dataLock);
    const std::int64_t* r = m_barTable.RowAt(index);
    if (!r) return false;
    row.assign(r, r + m_barTable.Fields());
    // Taken inside the data lock; other code needing both must keep this order or risk a deadlock.
    qx::MutexLock maps(m_fieldMapLock);
    if (byIndex)
      indexes = m_fieldIndexes;
    else
      names = m_fieldNames;
  }
  // The maps are replaced shortly after the table, so a mapped slot may lie past the end of this
  // row.
  auto slot = [&](std::size_t s) { return s < row.size() ? row[s] : kNoValue; };
  if (byIndex) {
    item.SetValue2(-1, static_cast<LONGLONG>(indexes.size()));
    for (const auto& [i, s] : indexes) item.SetValue2(i, slot(static_cast<std::size_t>(s)));
    // CPIV is computed from Volatility and written after the mapped values, so it replaces a value
    // mapped to index 5. A row value of 2512 is sent as 251200.
    if (row.size() > kVolatilitySlot) item.SetValue2(kCpivIndex, Times(row[kVolatilitySlot], 100));
    return true;
  }
  if (!names.empty()) {
    for (const auto& [name, s] : names) {
      const std::int64_t v = slot(static_cast<std::size_t>(s));
      item.SetValue(BStr(name), v);
      // Date and time are set only if the names include the keys of the first two kStats entries.
      if (name == kStats[0].key) item.Date(Low32(v));
      if (name == kStats[1].key) item.FilledTime(Low32(v));
    }
    return true;
  }
  // Entries whose default slot lies past the row are left out: CPIV, at slot 42, needs a row of at
  // least 43.
  for (int i = 0; i < kStatsCount; ++i)
    if (kStats[i].tableSlot < row.size()) item.SetValue(k.stats[i], row[kStats[i].tableSlot]);
  item.Date(Low32(slot(0)));
  item.FilledTime(Low32(slot(1)));
  return true;
}

// A start index of -1 turns the end index into a selector for one piece of text about the series.
// Otherwise the range is inclusive and gives one line per tick. An unknown selector or a bad range
// gives an empty string, not an error.
HRESULT CTimeAndSales::GetItemData(LONG lStartIndex, LONG lEndIndex, BSTR* pVal) {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  try {
    std::string text;
    if (lStartIndex == -1) {
      switch (lEndIndex) {
        case 1:
        case 2:
        case 3:
        case 4: {
          // A copy of the topic, so the reference chosen below stays valid until the text is made.
          const SeriesTopic topic = Topic();
          const std::u16string& v = lEndIndex == 1   ? topic.piecewiseKey
                                    : lEndIndex == 2 ? topic.typeSuffix
                                    : lEndIndex == 3 ? topic.startText
                                                     : topic.endText;
          return NewText(v, pVal);
        }
        case 5:
          AppendDecimal(text, m_nMoreData.load());
          break;
        case 6:
          AppendDecimal(text, m_llTickSize.load());
          break;
        case 7: {
          qx::MutexLock lock(m_dataLock);
          std::int64_t* buffer = m_tickTable.Buffer();
          // Marking the table in the same hold as the address is read means later growth sets this
          // buffer aside. A null buffer is written as 0 and not marked.
          if (buffer) m_bTickTablePublished = true;
          AppendDecimal(text, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(buffer)));
          break;
        }
        default:
          break;
      }
      return TextOut(text, pVal);
    }
    if (lStartIndex >= 0 && lStartIndex <= lEndIndex && lEndIndex < m_nLoaded.load()) {
      qx::MutexLock lock(m_dataLock);
      const std::size_t first = static_cast<std::size_t>(lStartIndex);
      // Only the tick array is listed: a range past its end is cut, and a series held as a table
      // gives an empty string.
      const std::size_t last = std::min(static_cast<std::size_t>(lEndIndex) + 1, m_ticks.size());
      if (first < last) text.reserve((last - first) * 96);
      for (std::size_t i = first; i < last; ++i) {
        const Ticker3& t = m_ticks[i];
        std::int64_t time = t.time;
        std::int64_t precise;
        // Chosen by the size of the time alone, without the time format: 93015123 gives 93015 and
        // 93015123000, and 93015 gives 93015 and 93015000000.
        if (t.time >= 999999) {
          const int length = DecimalLength(t.time);
          if (length > 9) {
            time = t.time / 1000000;
            precise = t.time;
          } else {
            time = t.time / 1000;
            precise = static_cast<std::int64_t>(t.time) * 1000;
          }
        } else {
          precise = static_cast<std::int64_t>(t.time) * 1000000;
        }
        // The order within a line is date, time, bid, ask, price, quantity, volume and precise
        // time.
        AppendDecimal(text, t.date);
        text += '|';
        AppendDecimal(text, time);
        text += '|';
        AppendDecimal(text, t.bid);
        text += '|';
        AppendDecimal(text, t.ask);
        text += '|';
        AppendDecimal(text, t.price);
        text += '|';
        AppendDecimal(text, t.quantity);
        text += '|';
        AppendDecimal(text, t.volume);
        text += '|';
        AppendDecimal(text, precise);
        text += "\r\n";
      }
    }
    return TextOut(text, pVal);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CTimeAndSales::ReleaseMemory() {
  try {
    // Serialised with the notifications, which number table rows by
    // m_nReleased.
    qx::MutexLock process(m_processLock);
    qx::MutexLock lock(m_dataLock);
    // The kept ticks keep their item numbers; after an acknowledgement
    // (m_nLoaded -9999) nothing counts as released.
    const LONG releasedBefore = m_nReleased.load();
    // Items before the last kKeptOnRelease loaded ones are the most that can count as released. A
    // loaded count of -9999 gives 0.
    const LONG releasedAtMost = std::max<LONG>(m_nLoaded.load() - kKeptOnRelease, 0);
    // Works from the released count at entry, so handling the ticks first does not add to the
    // table's figure. For a kKeptOnRelease of 2, 1000 loaded rows give 998 released; after 3 more,
    // 998 + 5 - 2 gives 1001.
    auto releasedKeeping = [&](std::int64_t held) {
      return static_cast<LONG>(
          std::min<std::int64_t>(std::int64_t{releasedBefore} + held - kKeptOnRelease, releasedAtMost));
    };
    if (m_ticks.size() > static_cast<std::size_t>(kKeptOnRelease)) {
      m_nReleased.store(releasedKeeping(static_cast<std::int64_t>(m_ticks.size())));
      m_ticks.KeepLast(kKeptOnRelease);
      // The dropped ticks' memory goes, and later ticks grow by the ordinary
      // step rather than by a tenth of the load.
      m_ticks.ShrinkToFit();
      m_ticks.SetGrowStep(kTickGrowStep);
    }
    const std::int64_t rows = m_tickTable.Rows();
    if (rows > kKeptOnRelease) {
      const LONG released = releasedKeeping(rows);
      // The kept rows are copied before the table is exchanged, so a failed allocation here leaves
      // the table as it was.
      ValueTable kept = m_tickTable.Slice(rows - kKeptOnRelease, rows - 1);
      kept.SetQuantum(kReleasedQuantum);
      ValueTable old = std::exchange(m_tickTable, std::move(kept));
      // A published buffer moves to the retired list and keeps its address; an unpublished one is
      // freed when old goes out of scope.
      if (m_bTickTablePublished) {
        m_retiredTickTables.push_back(std::move(old));
        m_bTickTablePublished = false;
      }
      m_nReleased.store(released);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace qx::data::series
