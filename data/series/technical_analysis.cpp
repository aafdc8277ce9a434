#include "data/series/technical_analysis.h"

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

namespace ks = contracts::series;

namespace {

constexpr LONGLONG kAbsent = INT64_MIN;
constexpr LONG kAbsent32 = INT32_MIN;
constexpr std::size_t kBarGrowStep = 256;  // bars an array grows by outside a full load

// The topic prefixes this object carries and the fields between a topic's end
// field and its symbol.
struct Prefix {
  std::u16string_view text;
  int skipped;
  bool stats;
  bool opt2;
};
constexpr Prefix kPrefixes[] = {
    {u"KS.", 1, false, false},   {u"OPT.", 2, false, false}, {u"OPT2.", 2, false, true}, {u"KSSP.", 1, false, false},
    {u"KSUD.", 1, false, false}, {u"GK.", 0, true, false},   {u"GD.", 0, true, false},
};

const Prefix* PrefixOf(std::u16string_view topic) noexcept {
  for (const Prefix& p : kPrefixes)
    if (topic.substr(0, p.text.size()) == p.text) return &p;
  return nullptr;
}

LONG Low32(LONGLONG v) noexcept { return static_cast<LONG>(static_cast<std::uint64_t>(v)); }

LONGLONG I64At(const std::uint8_t* bar, std::size_t offset) noexcept {
  LONGLONG v;
  std::memcpy(&v, bar + offset, sizeof v);
  return v;
}
LONG I32At(const std::uint8_t* bar, std::size_t offset) noexcept {
  std::int32_t v;
  std::memcpy(&v, bar + offset, sizeof v);
  return v;
}
void PutI64(std::uint8_t* bar, std::size_t offset, LONGLONG v) noexcept { std::memcpy(bar + offset, &v, sizeof v); }
void PutI32(std::uint8_t* bar, std::size_t offset, LONG v) noexcept { std::memcpy(bar + offset, &v, sizeof v); }

// Where field k of a record item goes in a bar (array form).
struct BarField {
  std::size_t offset;
  bool narrow;  // a 32-bit column
};
constexpr BarField kBarFields[] = {
    {0, true},  {4, true},  {8, false}, {16, false}, {24, false}, {32, false},  {40, false},
    {48, true}, {52, true}, {56, true}, {60, true},  {68, true},  {160, false},
};

// The option fields of an "OPT2." bar, read from the record by key.
struct KeyedField {
  std::u16string_view key;
  std::size_t offset;
  bool narrow;
};
constexpr KeyedField kOptionFields[] = {
    {u"ImpVol", 72, false},   {u"BIV", 80, false},     {u"SIV", 88, false},     {u"Delta", 96, false},
    {u"Gamma", 104, false},   {u"Vega", 112, false},   {u"Theta", 120, false},  {u"Rho", 128, false},
    {u"TheoVal", 136, false}, {u"VIX", 184, false},    {u"HV-w4", 224, false},  {u"HV-w8", 232, false},
    {u"HV-w13", 240, false},  {u"HV-w26", 248, false}, {u"HV-w52", 256, false}, {u"VIX1", 208, false},
    {u"VIX2", 216, false},    {u"CallOI", 264, true},  {u"CallVol", 268, true}, {u"PutOI", 272, true},
    {u"PutVol", 276, true},
};

// The row slot of field k of a record item (table form); -1: not stored.
constexpr int kTableSlotOfField[] = {0, 1, 3, 7, 8, 9, 2, 10, 11, 12, 13, -1, 14, 15, 16, 17, 18, 4};
constexpr int kTableItemFields = static_cast<int>(std::size(kTableSlotOfField));

// Keys GetItem sets from bar columns (array form) or row slots (table form).
struct OptKey {
  const char16_t* key;
  std::size_t at;  // byte offset of the bar, or row slot
  bool narrow;     // a 32-bit bar column, passed sign-extended
};
constexpr OptKey kBarKeys[] = {
    {u"IV", 72, false},     {u"BIV", 80, false},     {u"SIV", 88, false},     {u"Delta", 96, false},
    {u"Gamma", 104, false}, {u"Vega", 112, false},   {u"Theta", 120, false},  {u"Rho", 128, false},
    {u"VIX", 184, false},   {u"CallOI", 264, true},  {u"CallVol", 268, true}, {u"PutOI", 272, true},
    {u"PutVol", 276, true}, {u"VIX1", 208, false},   {u"VIX2", 216, false},   {u"HV_w4", 224, false},
    {u"HV_w8", 232, false}, {u"HV_w13", 240, false}, {u"HV_w26", 248, false}, {u"HV_w52", 256, false},
    {u"OI", 160, false},
};
constexpr OptKey kPriceBarKeys[] = {
    {u"TheoVal", 136, false},
    {u"TimeValue", 144, false},
    {u"Deposit", 152, false},
    {u"IntrinsicValue", 168, false},
};
constexpr OptKey kStatsBarKeys[] = {
    {u"Calld", 80, false},    {u"Putd", 88, false},   {u"CKUpCnt", 48, true}, {u"CKUpVol", 52, true},
    {u"CKDnCnt", 56, true},   {u"CKDnVol", 60, true}, {u"PKUpCnt", 64, true}, {u"PKUpVol", 68, true},
    {u"PKDnCnt", 168, false}, {u"PKDnVol", 8, false},
};
// Set only when the bar's value at offset 240 is positive.
constexpr std::size_t kStatsGateOffset = 240;
constexpr OptKey kStatsGatedKeys[] = {
    {u"CTR", 224, false},          {u"PTR", 232, false},    {u"FIV", 240, false},
    {u"25FCIV", 248, false},       {u"25FPIV", 256, false}, {u"25DCStraddle", 192, false},
    {u"25DPStraddle", 200, false}, {u"25DCTV", 208, false}, {u"25DPTV", 216, false},
};
constexpr OptKey kStatsRowKeys[] = {
    {u"IV", 2, false},       {u"Delta", 21, false},        {u"Gamma", 22, false},        {u"Vega", 24, false},
    {u"Theta", 23, false},   {u"Rho", 25, false},          {u"Calld", 3, false},         {u"Putd", 4, false},
    {u"CKUpCnt", 13, false}, {u"CKUpVol", 14, false},      {u"CKDnCnt", 15, false},      {u"CKDnVol", 16, false},
    {u"PKUpCnt", 17, false}, {u"PKUpVol", 18, false},      {u"PKDnCnt", 19, false},      {u"PKDnVol", 20, false},
    {u"CTR", 26, false},     {u"PTR", 27, false},          {u"FIV", 28, false},          {u"25FCIV", 29, false},
    {u"25FPIV", 30, false},  {u"25DCStraddle", 31, false}, {u"25DPStraddle", 32, false}, {u"25DCTV", 33, false},
    {u"25DPTV", 34, false},  {u"CallVol", 9, false},       {u"PutVol", 10, false},       {u"CallOI", 11, false},
    {u"PutOI", 12, false},
};

// The keys of one table as BSTRs, made once and shared by every GetItem (the
// callee borrows them for the call).
template <std::size_t N>
const BSTR* KeyBstrs(const OptKey (&keys)[N]) {
  struct Holder {
    explicit Holder(const OptKey (&k)[N]) {
      for (std::size_t i = 0; i < N; ++i) b[i] = SysAllocString(k[i].key);
    }
    BSTR b[N];
  };
  static const Holder holder(keys);  // intentionally never freed: used until exit
  return holder.b;
}

// ",name=slot,..." into a map, keeping names that are not empty and slots
// inside a row.
std::map<std::u16string, std::int32_t> ParseFieldInfo(std::u16string_view text, std::int64_t fieldsPerRow) {
  std::map<std::u16string, std::int32_t> names;
  while (!text.empty()) {
    const std::size_t comma = text.find(u',');
    const std::u16string_view token = text.substr(0, comma);
    text = comma == std::u16string_view::npos ? std::u16string_view() : text.substr(comma + 1);
    const std::size_t eq = token.find(u'=');
    if (eq == 0 || eq == std::u16string_view::npos) continue;
    const std::int32_t slot = qx::host::ReadInt32(token.substr(eq + 1));
    if (slot < 0 || slot >= fieldsPerRow) continue;
    names[std::u16string(token.substr(0, eq))] = slot;
  }
  return names;
}

LONG ClampToLong(std::int64_t v) noexcept {
  return static_cast<LONG>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<LONG>::max()));
}

}  // namespace

// ---- GetItem ------------------------------------------------------------------

struct CTechanicalAnalysis::ItemValues {
  struct Opt {
    BSTR key;  // borrowed from a key table or from ownedKeys
    LONGLONG value;
  };
  LONG index = 0, date = 0, time = 0;
  LONGLONG volume = 0, open = 0, high = 0, low = 0, close = 0;
  LONG upTick = 0, downTick = 0;
  bool narrowVolumes = false;  // array form: UpVolume, DownVolume, UnchVolume
  LONG upVolume = 0, downVolume = 0, unchVolume = 0;
  LONGLONG upVolume2 = 0, downVolume2 = 0, unchVolume2 = 0;
  bool optsFirst = false;  // statistics table with FieldInfo: the keys before the properties
  std::vector<Opt> opts;
  std::vector<BStr> ownedKeys;
};

namespace {

// What CopyItem takes under the locks.
struct ItemSnapshot {
  bool table = false;
  bool stats = false;
  CTechanicalAnalysis::Bar bar;
  std::vector<std::int64_t> row;
  std::vector<std::pair<std::u16string, std::int32_t>> names;
};

template <std::size_t N>
void AddBarKeys(const std::uint8_t* bar, const OptKey (&keys)[N], CTechanicalAnalysis::ItemValues* v) {
  const BSTR* b = KeyBstrs(keys);
  for (std::size_t i = 0; i < N; ++i)
    v->opts.push_back({b[i], keys[i].narrow ? I32At(bar, keys[i].at) : I64At(bar, keys[i].at)});
}

void BuildValues(LONG index, const ItemSnapshot& s, CTechanicalAnalysis::ItemValues* v) {
  v->index = index;
  if (!s.table) {
    const auto* bar = reinterpret_cast<const std::uint8_t*>(&s.bar);
    v->date = I32At(bar, 0);
    v->time = I32At(bar, 4);
    v->volume = I64At(bar, 8);
    v->open = I64At(bar, 16);
    v->high = I64At(bar, 24);
    v->low = I64At(bar, 32);
    v->close = I64At(bar, 40);
    v->upTick = I32At(bar, 48);
    v->upVolume = I32At(bar, 52);
    v->downTick = I32At(bar, 56);
    v->downVolume = I32At(bar, 60);
    v->unchVolume = I32At(bar, 68);
    v->narrowVolumes = true;
    v->opts.reserve(std::size(kBarKeys) + std::size(kStatsBarKeys) + std::size(kStatsGatedKeys));
    AddBarKeys(bar, kBarKeys, v);
    if (!s.stats) {
      AddBarKeys(bar, kPriceBarKeys, v);
    } else {
      AddBarKeys(bar, kStatsBarKeys, v);
      if (I64At(bar, kStatsGateOffset) > 0) AddBarKeys(bar, kStatsGatedKeys, v);
    }
    return;
  }
  auto slot = [&](std::size_t i) { return i < s.row.size() ? s.row[i] : kAbsent; };
  v->ownedKeys.reserve(s.names.size());
  for (const auto& [name, at] : s.names) {
    v->ownedKeys.emplace_back(std::u16string_view(name));
    v->opts.push_back({v->ownedKeys.back().Get(), slot(static_cast<std::size_t>(at))});
  }
  v->date = Low32(slot(0));
  v->time = Low32(slot(1));
  if (!s.stats) {
    v->volume = slot(3);
    v->open = slot(7);
    v->high = slot(8);
    v->low = slot(9);
    v->close = slot(2);
    v->upTick = Low32(slot(10));
    v->upVolume2 = slot(11);
    v->downTick = Low32(slot(12));
    v->downVolume2 = slot(13);
    v->unchVolume2 = 0;
    return;
  }
  // The FieldInfo keys come before the properties, the fixed keys after.
  v->optsFirst = !s.names.empty();
  v->volume = slot(20);
  v->open = slot(7);
  v->high = slot(5);
  v->low = slot(6);
  v->close = slot(8);
  v->upTick = Low32(slot(13));
  v->upVolume2 = slot(14);
  v->downTick = Low32(slot(15));
  v->downVolume2 = slot(16);
  v->unchVolume2 = slot(18);
  if (s.names.empty()) {
    const BSTR* b = KeyBstrs(kStatsRowKeys);
    for (std::size_t i = 0; i < std::size(kStatsRowKeys); ++i) v->opts.push_back({b[i], slot(kStatsRowKeys[i].at)});
  }
}

void FillTyped(qdiTechanicalAnalysisItem* item, const CTechanicalAnalysis::ItemValues& v) {
  auto opts = [&] {
    for (const auto& o : v.opts) item->SetOptValue(o.key, o.value);
  };
  if (v.optsFirst) opts();
  item->put_ItemIndex(v.index);
  item->put_Date(v.date);
  item->put_Time(v.time);
  item->put_Volume(v.volume);
  item->put_Open(v.open);
  item->put_High(v.high);
  item->put_Low(v.low);
  item->put_Close(v.close);
  item->put_UpTick(v.upTick);
  item->put_DownTick(v.downTick);
  if (v.narrowVolumes) {
    item->put_UpVolume(v.upVolume);
    item->put_DownVolume(v.downVolume);
    item->put_UnchVolume(v.unchVolume);
  } else {
    item->put_UpVolume2(v.upVolume2);
    item->put_DownVolume2(v.downVolume2);
    item->put_UnchVolume2(v.unchVolume2);
  }
  if (!v.optsFirst) opts();
}

void InvokePut(IDispatch* d, DISPID id, const Variant& value) {
  VARIANT arg = value;  // borrowed for the call
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS dp{&arg, &named, 1, 1};
  d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
}

// The same through IDispatch, by the DISPIDs of qdiTechanicalAnalysisItem.
void FillByInvoke(IDispatch* d, const CTechanicalAnalysis::ItemValues& v) {
  auto opts = [&] {
    for (const auto& o : v.opts) {
      VARIANT args[2];  // reverse order: value, key
      args[0].vt = VT_I8;
      args[0].llVal = o.value;
      args[1].vt = VT_BSTR;
      args[1].bstrVal = o.key;  // borrowed
      DISPPARAMS dp{args, nullptr, 2, 0};
      d->Invoke(0xE, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
    }
  };
  if (v.optsFirst) opts();
  InvokePut(d, 0x1, Variant(std::int32_t{v.index}));
  InvokePut(d, 0x2, Variant(std::int32_t{v.date}));
  InvokePut(d, 0x3, Variant(std::int32_t{v.time}));
  InvokePut(d, 0x8, Variant(std::int64_t{v.volume}));
  InvokePut(d, 0x4, Variant(std::int64_t{v.open}));
  InvokePut(d, 0x5, Variant(std::int64_t{v.high}));
  InvokePut(d, 0x6, Variant(std::int64_t{v.low}));
  InvokePut(d, 0x7, Variant(std::int64_t{v.close}));
  InvokePut(d, 0x9, Variant(std::int32_t{v.upTick}));
  InvokePut(d, 0xB, Variant(std::int32_t{v.downTick}));
  if (v.narrowVolumes) {
    InvokePut(d, 0xA, Variant(std::int32_t{v.upVolume}));
    InvokePut(d, 0xC, Variant(std::int32_t{v.downVolume}));
    InvokePut(d, 0xD, Variant(std::int32_t{v.unchVolume}));
  } else {
    InvokePut(d, 0x10, Variant(std::int64_t{v.upVolume2}));
    InvokePut(d, 0x11, Variant(std::int64_t{v.downVolume2}));
    InvokePut(d, 0x12, Variant(std::int64_t{v.unchVolume2}));
  }
  if (!v.optsFirst) opts();
}

}  // namespace

bool CTechanicalAnalysis::CopyItem(LONG index, ItemValues* out) const {
  ItemSnapshot s;
  {
    qx::MutexLock lock(m_dataLock);
    if (index < 0 || index >= m_nLoaded.load(std::memory_order_relaxed)) return false;
    s.stats = m_bStatsTopic.load(std::memory_order_relaxed) != 0;
    s.table = m_bTableForm.load(std::memory_order_relaxed) != 0;
    if (!s.table) {
      if (static_cast<std::size_t>(index) >= m_bars.size()) return false;
      s.bar = m_bars[static_cast<std::size_t>(index)];
    } else {
      const std::int64_t* row = m_barTable.RowAt(index);
      if (!row) return false;
      s.row.assign(row, row + m_barTable.Fields());
      qx::MutexLock names(m_fieldLock);
      s.names.assign(m_fieldNames.begin(), m_fieldNames.end());
    }
  }
  BuildValues(index, s, out);
  return true;
}

HRESULT CTechanicalAnalysis::GetItem(LONG ItemIndex, IDispatch* TechanicalAnalysisItem, VARIANT_BOOL* pVal) {
  if (pVal) *pVal = VARIANT_FALSE;
  if (!TechanicalAnalysisItem) return S_OK;
  try {
    ItemValues values;
    if (!CopyItem(ItemIndex, &values)) return S_OK;
    // The caller's item is called outside every lock: it may be any object.
    ComPtr<qdiTechanicalAnalysisItem> typed;
    if (SUCCEEDED(TechanicalAnalysisItem->QueryInterface(IidOf<qdiTechanicalAnalysisItem>(),
                                                         typed.ReleaseAndGetVoidAddress())) &&
        typed)
      FillTyped(typed.Get(), values);
    else
      FillByInvoke(TechanicalAnalysisItem, values);
    if (pVal) *pVal = VARIANT_TRUE;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- GetItemData ----------------------------------------------------------------

namespace {

// One bar as an export line: 29 "|"-separated decimals and CR LF.
void AppendBarLine(const CTechanicalAnalysis::Bar& b, std::string* out) {
  const auto* bar = reinterpret_cast<const std::uint8_t*>(&b);
  auto num = [&](LONGLONG v) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out->append(digits, static_cast<std::size_t>(end - digits));
    out->push_back('|');
  };
  num(I32At(bar, 0));
  num(I32At(bar, 4));
  for (std::size_t off : {8, 16, 24, 32, 40}) num(I64At(bar, off));
  num(I32At(bar, 68));
  for (std::size_t off : {72, 80, 88, 96, 104, 112, 120, 128, 136, 184}) num(I64At(bar, off));
  for (std::size_t off : {264, 268, 272, 276}) num(I32At(bar, off));
  for (std::size_t off : {224, 232, 240, 248, 256, 208, 216}) num(I64At(bar, off));
  out->back() = '\r';
  out->push_back('\n');
}

HRESULT AsciiText(const std::string& text, BSTR* pVal) {
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (!b) return E_OUTOFMEMORY;
  for (std::size_t i = 0; i < text.size(); ++i) b[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  *pVal = b;
  return S_OK;
}

}  // namespace

HRESULT CTechanicalAnalysis::GetItemData(LONG lStartIndex, LONG lEndIndex, BSTR* pVal) {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  try {
    std::string text;
    {
      qx::MutexLock lock(m_dataLock);
      if (lStartIndex == -1) {
        switch (lEndIndex) {
          case 1:
            return NewText(m_topic.piecewiseKey, pVal);
          case 2:
            return NewText(m_topic.typeSuffix, pVal);
          case 3:
            return NewText(m_topic.startText, pVal);
          case 4:
            return NewText(m_topic.endText, pVal);
          case 5:
            text = std::to_string(m_nMoreData.load(std::memory_order_relaxed));
            break;
          case 7:
            text = std::to_string(reinterpret_cast<std::intptr_t>(m_barTable.Buffer()));
            break;
          default:
            break;
        }
      } else if (lStartIndex >= 0 && lStartIndex <= lEndIndex &&
                 lEndIndex < m_nLoaded.load(std::memory_order_relaxed)) {
        const std::size_t first = static_cast<std::size_t>(lStartIndex);
        const std::size_t last = std::min(static_cast<std::size_t>(lEndIndex) + 1, m_bars.size());
        if (first < last) text.reserve((last - first) * 160);
        for (std::size_t i = first; i < last; ++i) AppendBarLine(m_bars[i], &text);
      }
    }
    return AsciiText(text, pVal);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- ReleaseMemory --------------------------------------------------------------

HRESULT CTechanicalAnalysis::ReleaseMemory() {
  qx::MutexLock lock(m_dataLock);
  // The kept bars keep their item numbers: what was held before them is
  // released, which is fewer than m_nLoaded - 2 when the record announced
  // items it did not hold (and none after an acknowledgement, -9999).
  const LONG releasedBefore = m_nReleased.load(std::memory_order_relaxed);
  const LONG releasedAtMost = std::max<LONG>(m_nLoaded.load(std::memory_order_relaxed) - kKeptOnRelease, 0);
  auto releasedKeeping = [&](std::int64_t held) {
    return static_cast<LONG>(
        std::min<std::int64_t>(std::int64_t{releasedBefore} + held - kKeptOnRelease, releasedAtMost));
  };
  if (m_bars.size() > static_cast<std::size_t>(kKeptOnRelease)) {
    const LONG released = releasedKeeping(static_cast<std::int64_t>(m_bars.size()));
    m_bars.KeepLast(kKeptOnRelease);
    // The dropped bars' memory goes, and later bars grow by the ordinary step
    // rather than by a tenth of the load.
    m_bars.ShrinkToFit();
    m_bars.SetGrowStep(kBarGrowStep);
    m_nReleased.store(released, std::memory_order_release);
  }
  const std::int64_t rows = m_barTable.Rows();
  if (rows > kKeptOnRelease) {
    const LONG released = releasedKeeping(rows);
    // The newest rows move to the front of the same buffer: its address, which
    // GetItemData(-1, 7) handed out, stays valid. Its memory goes with the
    // next full load.
    const std::int64_t fields = m_barTable.Fields();
    std::vector<std::int64_t> kept;
    for (std::int64_t r = rows - kKeptOnRelease; r < rows; ++r) {
      const std::int64_t* row = m_barTable.RowAt(r);
      kept.insert(kept.end(), row, row + fields);
    }
    m_barTable.ResetValues();
    for (std::int64_t r = 0; r < kKeptOnRelease; ++r)
      if (std::int64_t* row = m_barTable.Row(r)) std::copy_n(kept.data() + r * fields, fields, row);
    m_barTable.SetQuantum(10);
    m_nReleased.store(released, std::memory_order_release);
  }
  return S_OK;
}

// ---- DataCookie -----------------------------------------------------------------

HRESULT CTechanicalAnalysis::put_DataCookie(LONG newVal) {
  if (newVal == -2) {
    m_bRefreshMode.store(1, std::memory_order_relaxed);
    return S_OK;
  }
  if (newVal == -3) {
    BackAdjust();
    return S_OK;
  }
  try {
    qx::MutexLock lock(m_processLock);
    m_nPublish.store(0, std::memory_order_release);
    std::unique_ptr<CBaseData> record = OpenRecord(newVal);
    if (!record) return S_OK;
    const std::u16string topic = record->GetTopic();
    Process(*record, topic);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CTechanicalAnalysis::Process(CBaseData& record, const std::u16string& topic) {
  const LONG status = record.GetI4ByKey(ks::kKeyStatus, 0);
  m_nLastStatus.store(status, std::memory_order_relaxed);
  const Prefix* prefix = PrefixOf(topic);
  if (!prefix) return;
  m_bOpt2Topic = prefix->opt2;
  if (status == 5) {
    ParseTopic(topic);
    {
      qx::MutexLock lock(m_dataLock);
      m_nLoaded.store(kAcknowledgedCount, std::memory_order_release);
      m_nBase.store(0, std::memory_order_relaxed);
      m_nReleased.store(0, std::memory_order_release);
      m_nState.store(5, std::memory_order_relaxed);
    }
    m_nPublish.store(1, std::memory_order_release);
    return;
  }
  if (status == 2 || m_bFirstLoad.load(std::memory_order_relaxed)) {
    if (m_bRefreshMode.load(std::memory_order_relaxed))
      RefreshLoad(record, topic);
    else
      FullLoad(record, topic);
    return;
  }
  if (status == 4)
    Reset();
  else if (status == 3)
    Incremental(record);
}

void CTechanicalAnalysis::ParseTopic(const std::u16string& topic) {
  const Prefix* prefix = PrefixOf(topic);
  SeriesTopic t = ParseSeriesTopic(topic, prefix ? prefix->skipped : 0);
  if (t.level == u"1" || t.level == u"11")
    m_nDataType.store(4, std::memory_order_relaxed);
  else if (t.level == u"D")
    m_nDataType.store(5, std::memory_order_relaxed);
  else if (t.level == u"DC")
    m_nDataType.store(8, std::memory_order_relaxed);
  m_nSecurityType.store(t.kind == u"S" ? 1 : t.kind == u"O" ? 3 : 2, std::memory_order_relaxed);
  qx::MutexLock lock(m_dataLock);
  m_bStatsTopic.store(prefix && prefix->stats ? 1 : 0, std::memory_order_relaxed);
  m_topic = std::move(t);
}

CTechanicalAnalysis::Form CTechanicalAnalysis::FormOfVersion(bool stats, LONG version) {
  if (stats) return version == 2 ? Form::kTable : version == 0 || version == 1 ? Form::kArray : Form::kNone;
  return version == 1 ? Form::kTable : version == 0 ? Form::kArray : Form::kNone;
}

namespace {

// A series read from a payload: bars (array form) or a table.
struct LoadedSeries {
  PodArray<CTechanicalAnalysis::Bar> bars{256};
  ValueTable table;
  std::int64_t count = 0;
};

// Reads the payload in `form`; a payload that is absent, of the wrong kind or
// malformed gives an empty series. The array form is read from a named
// section only.
LoadedSeries ReadSeries(const CBaseData& record, bool tableForm, bool sectionOnly) {
  LoadedSeries s;
  Payload payload = OpenPayload(record, PayloadKeys::kHistory);
  if (!payload || (sectionOnly && !payload.FromSection())) return s;
  if (tableForm) {
    if (s.table.Load(payload.Data(), payload.Size()) != 0) s.table = ValueTable();
    s.count = s.table.Rows();
    return s;
  }
  if (!payload.FromSection()) return s;
  PayloadReader reader(payload.Data(), payload.Size());
  if (!ReadArray<ks::_KBAR, CTechanicalAnalysis::Bar>(reader, &s.bars)) s.bars.Clear();
  s.bars.SetGrowStep(std::max<std::size_t>(s.bars.size() / 10, 256));
  s.count = static_cast<std::int64_t>(s.bars.size());
  return s;
}

}  // namespace

void CTechanicalAnalysis::FullLoad(CBaseData& record, const std::u16string& topic) {
  const LONG version = record.GetI4ByKey(ks::kKeyVersion, 0);
  const Prefix* prefix = PrefixOf(topic);
  const bool stats = prefix && prefix->stats;
  const Form form = FormOfVersion(stats, version);
  // A version outside the accepted set changes nothing.
  if (form == Form::kNone) return;
  m_bFirstLoad.store(0, std::memory_order_relaxed);
  ParseTopic(topic);
  m_nMoreData.store(record.GetI4ByKey(ks::kKeyIsMoreData, 1), std::memory_order_relaxed);
  if (stats)
    m_nStatsVersion = version;
  else
    m_nVersion = version;
  LoadedSeries loaded = ReadSeries(record, form == Form::kTable, false);
  const LONG base = ClampToLong(loaded.count);
  const LONG count = std::max(record.GetI4ByKey(ks::kKeyItemCount, 0), base);
  const LONG last = static_cast<LONG>(std::min<std::int64_t>(count, std::int64_t{base} + kMaxItemsPerNotification));
  LONG fields = record.GetI4ByKey(ks::kKeyFieldCount, 0);
  if (fields < 1) fields = kDefaultFieldCount;
  // The record's items are read first, so that the payload and the items
  // after it replace the series in one hold: a reader sees the old series or
  // the whole new one, never the payload without its newest items.
  const RecordItems items = ReadItems(record, base, last, base, fields, form == Form::kTable);
  {
    qx::MutexLock lock(m_dataLock);
    m_bars = std::move(loaded.bars);
    m_barTable = std::move(loaded.table);
    m_retiredTables.clear();
    m_bTableForm.store(form == Form::kTable ? 1 : 0, std::memory_order_relaxed);
    m_nBase.store(base, std::memory_order_relaxed);
    // A full load replaces the series: nothing of it has been released.
    m_nReleased.store(0, std::memory_order_release);
    InstallItems(items, base, last);
  }
  RebuildFieldNames(record);
  m_nState.store(2, std::memory_order_relaxed);
  m_nPublish.store(1, std::memory_order_release);
}

void CTechanicalAnalysis::RefreshLoad(CBaseData& record, const std::u16string& topic) {
  const LONG version = record.GetI4ByKey(ks::kKeyVersion, 0);
  m_bFirstLoad.store(0, std::memory_order_relaxed);
  ParseTopic(topic);
  m_nMoreData.store(record.GetI4ByKey(ks::kKeyIsMoreData, 1), std::memory_order_relaxed);
  Form form;
  if (m_bStatsTopic.load(std::memory_order_relaxed)) {
    m_nStatsVersion = version;
    form = FormOfVersion(true, version);
  } else {
    // Segments of one joined series: the version only rises, and once it has
    // reached the table form the series stays a table.
    m_nVersion = std::max(m_nVersion, version);
    form = m_nVersion >= 1 ? Form::kTable : m_nVersion == 0 ? Form::kArray : Form::kNone;
  }
  if (form == Form::kNone) return;
  LoadedSeries segment = ReadSeries(record, form == Form::kTable, true);
  const LONG segmentCount = ClampToLong(segment.count);
  const LONG segmentItems = std::max(record.GetI4ByKey(ks::kKeyItemCount, 0), segmentCount);
  LONG fields = record.GetI4ByKey(ks::kKeyFieldCount, 0);
  if (fields < 1) fields = kDefaultFieldCount;
  // The items after the segment are read before the data lock and put in
  // place with the segment in one hold.
  // The record's area starts at the first of them.
  const LONG newItems = static_cast<LONG>(
      std::clamp<std::int64_t>(std::int64_t{segmentItems} - segmentCount, 0, kMaxItemsPerNotification));
  const RecordItems items = ReadItems(record, 0, newItems, 0, fields, form == Form::kTable);
  {
    qx::MutexLock lock(m_dataLock);
    const LONG before = std::max<LONG>(m_nLoaded.load(std::memory_order_relaxed), 0);
    if (form == Form::kTable) {
      if (segment.table.Rows() > 0 &&
          (m_barTable.Fields() == 0 || ReserveTableRows(m_barTable.Rows() + segment.table.Rows())))
        m_barTable.Append(segment.table);
    } else if (!segment.bars.empty()) {
      m_bars.Append(segment.bars.data(), segment.bars.size());
    }
    m_bTableForm.store(form == Form::kTable ? 1 : 0, std::memory_order_relaxed);
    m_nBase.store(ClampToLong(std::int64_t{before} + segmentCount), std::memory_order_relaxed);
    m_nLoaded.store(ClampToLong(std::int64_t{before} + segmentCount), std::memory_order_release);
    const LONG first = ClampToLong(std::int64_t{before} + segmentCount);
    InstallItems(items, first, ClampToLong(std::int64_t{first} + newItems));
  }
  RebuildFieldNames(record);
  m_nState.store(2, std::memory_order_relaxed);
  m_nPublish.store(1, std::memory_order_release);
}

void CTechanicalAnalysis::Reset() {
  {
    qx::MutexLock lock(m_dataLock);
    m_nState.store(4, std::memory_order_relaxed);
    m_bars.Clear();
    // The table keeps its buffer (and address) and its fields per row.
    m_barTable.ResetValues();
    m_nLoaded.store(0, std::memory_order_release);
    m_nBase.store(0, std::memory_order_relaxed);
    m_nReleased.store(0, std::memory_order_release);
  }
  m_nPublish.store(1, std::memory_order_release);
  m_bFirstLoad.store(0, std::memory_order_relaxed);
}

void CTechanicalAnalysis::Incremental(CBaseData& record) {
  m_nState.store(3, std::memory_order_relaxed);
  const LONG count = record.GetI4ByKey(ks::kKeyItemCount, 0);
  LONG fields = record.GetI4ByKey(ks::kKeyFieldCount, 0);
  if (fields < 1) fields = kDefaultFieldCount;
  const LONG loaded = m_nLoaded.load(std::memory_order_relaxed);
  const LONG base = m_nBase.load(std::memory_order_relaxed);
  if (loaded < base) return;
  if (count <= loaded && loaded != 0) {
    // The forming bar: rewritten in place.
    RewriteItem(record, loaded - 1, base, fields);
  } else if (count > loaded) {
    const LONG last = static_cast<LONG>(std::min<std::int64_t>(count, std::int64_t{loaded} + kMaxItemsPerNotification));
    AppendItems(record, loaded, last, base, fields);
  } else {
    return;
  }
  m_nPublish.store(1, std::memory_order_release);
}

void CTechanicalAnalysis::RebuildFieldNames(const CBaseData& record) {
  const std::u16string info = record.GetStringByKey(ks::kKeyFieldInfo);
  std::int64_t fieldsPerRow = 0;
  {
    qx::MutexLock lock(m_dataLock);
    fieldsPerRow = m_barTable.Fields();
  }
  std::map<std::u16string, std::int32_t> names = ParseFieldInfo(info, fieldsPerRow);
  qx::MutexLock lock(m_fieldLock);
  m_fieldNames.swap(names);
}

// ---- Items of the record's incremental area -------------------------------------

namespace {

// Value k of host item `item` in a record whose area starts at item `base`
// with `fields` values per item; absent when k is not one of the item's
// fields or the index does not exist.
LONGLONG ItemValue(const CBaseData& record, LONG item, LONG base, LONG fields, int k) {
  if (k >= fields) return kAbsent;
  const std::int64_t index = (std::int64_t{item} - base) * fields + k;
  if (index < 0 || index > std::numeric_limits<LONG>::max()) return kAbsent;
  return record.GetI8ByIndex(static_cast<LONG>(index));
}

}  // namespace

CTechanicalAnalysis::Bar CTechanicalAnalysis::ReadBar(const CBaseData& record, LONG item, LONG base,
                                                      LONG fields) const {
  Bar bar;
  std::memset(static_cast<void*>(&bar), 0, sizeof bar);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&bar);
  const int n = std::min<int>(fields, static_cast<int>(std::size(kBarFields)));
  for (int k = 0; k < n; ++k) {
    const LONGLONG v = ItemValue(record, item, base, fields, k);
    if (kBarFields[k].narrow)
      PutI32(bytes, kBarFields[k].offset, Low32(v));
    else
      PutI64(bytes, kBarFields[k].offset, v);
  }
  return bar;
}

void CTechanicalAnalysis::ReadTableFields(const CBaseData& record, LONG item, LONG base, LONG fields,
                                          std::int64_t* out) {
  for (int k = 0; k < kTableItemFields; ++k) {
    LONGLONG v = ItemValue(record, item, base, fields, k);
    if (k < 2 && v != kAbsent) v = static_cast<std::int32_t>(Low32(v));  // date and time: 32-bit values
    out[k] = v;
  }
}

void CTechanicalAnalysis::StoreTableFields(const std::int64_t* in, std::int64_t* row, std::int64_t rowSlots) {
  // A row narrower than the table form writes keeps what fits; the slots it
  // lacks are skipped.
  for (int k = 0; k < kTableItemFields; ++k) {
    const int slot = kTableSlotOfField[k];
    if (slot >= 0 && slot < rowSlots) row[slot] = in[k];
  }
}

namespace {

// The option fields of an "OPT2." record, the same for every item of it.
void ReadOptionFields(const CBaseData& record, std::uint8_t* bar) {
  for (const KeyedField& f : kOptionFields) {
    if (f.narrow)
      PutI32(bar, f.offset, record.GetI4ByKey(f.key, kAbsent32));
    else
      PutI64(bar, f.offset, record.GetI8ByKey(f.key, kAbsent));
  }
}

void CopyOptionFields(const std::uint8_t* from, std::uint8_t* to) {
  for (const KeyedField& f : kOptionFields) std::memcpy(to + f.offset, from + f.offset, f.narrow ? 4 : 8);
}

}  // namespace

void CTechanicalAnalysis::AppendItems(const CBaseData& record, LONG first, LONG last, LONG base, LONG fields) {
  bool table = false;
  {
    qx::MutexLock lock(m_dataLock);
    table = m_bTableForm.load(std::memory_order_relaxed) != 0;
  }
  // The record is read before the data lock is taken; the items and the
  // loaded count change together, so that ReleaseMemory never sees one
  // without the other.
  const RecordItems items = ReadItems(record, first, last, base, fields, table);
  qx::MutexLock lock(m_dataLock);
  InstallItems(items, first, last);
}

CTechanicalAnalysis::RecordItems CTechanicalAnalysis::ReadItems(const CBaseData& record, LONG first, LONG last,
                                                                LONG base, LONG fields, bool table) const {
  RecordItems items;
  items.table = table;
  if (!table) {
    Bar options;
    auto* optionBytes = reinterpret_cast<std::uint8_t*>(&options);
    if (m_bOpt2Topic) ReadOptionFields(record, optionBytes);
    for (LONG i = first; i < last; ++i) {
      if (ItemValue(record, i, base, fields, 0) == kAbsent) break;
      Bar bar = ReadBar(record, i, base, fields);
      if (m_bOpt2Topic) CopyOptionFields(optionBytes, reinterpret_cast<std::uint8_t*>(&bar));
      if (!items.bars.PushBack(bar)) break;
    }
    return items;
  }
  for (LONG i = first; i < last; ++i) {
    if (ItemValue(record, i, base, fields, 0) == kAbsent) break;
    items.values.resize(items.values.size() + kTableItemFields);
    ReadTableFields(record, i, base, fields, items.values.data() + items.values.size() - kTableItemFields);
  }
  return items;
}

void CTechanicalAnalysis::InstallItems(const RecordItems& items, LONG first, LONG last) {
  if (!items.table) {
    // Bar i is held at i - m_nReleased: after items the record did not hold,
    // later ones have no place in the array and stay absent rather than
    // answer for an earlier item.
    if (std::int64_t{first} - m_nReleased.load(std::memory_order_relaxed) == static_cast<std::int64_t>(m_bars.size()))
      m_bars.Append(items.bars.data(), items.bars.size());
    m_nLoaded.store(std::max(first, last), std::memory_order_release);
    return;
  }
  const std::int64_t count = static_cast<std::int64_t>(items.values.size() / kTableItemFields);
  m_nLoaded.store(std::max(first, last), std::memory_order_release);
  const std::int64_t firstRow = std::int64_t{first} - m_nReleased.load(std::memory_order_relaxed);
  if (count == 0 || firstRow < 0 || !ReserveTableRows(firstRow + count)) return;
  const std::int64_t slots = m_barTable.Fields();
  for (std::int64_t r = 0; r < count; ++r)
    if (std::int64_t* row = m_barTable.Row(firstRow + r))
      StoreTableFields(items.values.data() + r * kTableItemFields, row, slots);
}

void CTechanicalAnalysis::RewriteItem(const CBaseData& record, LONG item, LONG base, LONG fields) {
  if (ItemValue(record, item, base, fields, 0) == kAbsent) return;
  // The position is taken under the data lock: ReleaseMemory may move the
  // held bars at any moment.
  auto position = [this, item]() QX_REQUIRES(m_dataLock) {
    return std::int64_t{item} - m_nReleased.load(std::memory_order_relaxed);
  };
  bool table = false;
  {
    qx::MutexLock lock(m_dataLock);
    table = m_bTableForm.load(std::memory_order_relaxed) != 0;
  }
  if (!table) {
    Bar bar = ReadBar(record, item, base, fields);
    if (m_bOpt2Topic) ReadOptionFields(record, reinterpret_cast<std::uint8_t*>(&bar));
    qx::MutexLock lock(m_dataLock);
    const std::int64_t at = position();
    if (at >= 0 && static_cast<std::uint64_t>(at) < m_bars.size()) m_bars[static_cast<std::size_t>(at)] = bar;
    return;
  }
  std::int64_t values[kTableItemFields];
  ReadTableFields(record, item, base, fields, values);
  qx::MutexLock lock(m_dataLock);
  const std::int64_t at = position();
  if (at < 0 || at >= m_barTable.Rows()) return;
  if (std::int64_t* row = m_barTable.Row(at)) {
    // Only the fields the item has are rewritten.
    std::int64_t merged[kTableItemFields];
    for (int k = 0; k < kTableItemFields; ++k) {
      const int slot = kTableSlotOfField[k];
      merged[k] = k < fields || slot < 0 || slot >= m_barTable.Fields() ? values[k] : row[slot];
    }
    StoreTableFields(merged, row, m_barTable.Fields());
  }
}

// ---- The bar table's buffer -------------------------------------------------------

bool CTechanicalAnalysis::ReserveTableRows(std::int64_t rows) {
  if (rows <= m_barTable.Capacity() && m_barTable.Fields() > 0) return true;
  // A series whose history brought no table (none sent, or one refused) gets
  // one with the slots the incremental items fill.
  const std::int64_t fields = m_barTable.Fields() > 0 ? m_barTable.Fields() : kTableSlots;
  // Doubling keeps what the kept buffers add up to below the live one.
  const std::int64_t capacity = std::max({rows, m_barTable.Capacity() * 2, std::int64_t{16}});
  const std::int64_t header[] = {ks::kTableHeaderSlots, fields, 0, 0};
  ValueTable grown;
  if (grown.Load(reinterpret_cast<const std::uint8_t*>(header), sizeof header) != 0) return false;
  grown.SetQuantum(capacity);
  if (!grown.Row(capacity - 1)) return false;
  grown.ResetValues();
  const std::int64_t held = m_barTable.Rows();
  for (std::int64_t r = 0; r < held; ++r) {
    std::int64_t* to = grown.Row(r);
    const std::int64_t* from = m_barTable.RowAt(r);
    if (!to || !from) return false;
    std::copy_n(from, fields, to);
  }
  grown.SetQuantum(m_barTable.Quantum());
  RetireTable(std::move(grown));
  return true;
}

void CTechanicalAnalysis::RetireTable(ValueTable replacement) {
  if (m_barTable.Capacity() > 0) m_retiredTables.push_back(std::move(m_barTable));
  m_barTable = std::move(replacement);
}

// ---- Back-adjustment -----------------------------------------------------------

void CTechanicalAnalysis::BackAdjust() {
  // Serialised with the notifications; the routine rewrites under the data lock.
  qx::MutexLock process(m_processLock);
  qx::MutexLock lock(m_dataLock);
  const int dataType = m_nDataType.load(std::memory_order_relaxed);
  BackAdjustBars(m_topic.symbol, m_bars, dataType);
  BackAdjustBarTable(m_topic.symbol, m_barTable, dataType);
}

}  // namespace qx::data::series
