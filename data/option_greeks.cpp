#include "data/option_greeks.h"

#include <climits>
#include <new>
#include <utility>

#include "com/guarded.h"
#include "com/oleauto.h"
#include "contracts/series.h"
#include "data/mid_price.h"
#include "data/payload.h"

namespace qx::data {

namespace {

namespace keys = qx::contracts::series;

// Status of a record whose greeks array is present in full.
constexpr LONG kStatusFullPayload = 2;

// The keys the implied-volatility base selector stands for: the current and
// the previous implied volatility of the change figures, the key PreImpVol
// reads and the key of GetGreeksValue("YCloseImpVol").
struct VolatilityKeys {
  std::u16string_view current;
  std::u16string_view previous;
  std::u16string_view preImpVol;
  std::u16string_view yesterdayClose;
};

VolatilityKeys KeysOfBase(LONG base) noexcept {
  switch (base) {
    case 0:
      return {u"ImpVol", u"YCloseOtmIV", u"PreImpVol", u"YCloseOtmIV"};
    case 1:
      return {u"ImpVol", u"PreImpVol", u"PreImpVol", u"YCloseOtmIV"};
    case 2:
      return {u"MIV", u"YCloseImpVol", u"YSettPriceIV", u"YCloseImpVol"};
    case 3:
      return {u"MIV", u"YSettPriceIV", u"YSettPriceIV", u"YCloseImpVol"};
    default:
      return {u"ImpVol", u"PreImpVol", u"PreImpVol", u"YCloseImpVol"};
  }
}

LONG Low32(LONGLONG v) noexcept { return static_cast<LONG>(static_cast<std::uint64_t>(v)); }

// A time with three or six sub-second digits cut to HHMMSS: up to nine digits
// carry milliseconds, more carry microseconds; below 999999 it is kept.
LONGLONG WithoutSubSeconds(LONGLONG raw) noexcept {
  if (raw < 999999) return raw;
  return raw <= 999999999 ? raw / 1000 : raw / 1000000;
}

HRESULT NewText(std::u16string_view text, BSTR* pVal) noexcept {
  if (!pVal) return S_OK;
  *pVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

// The next "."-separated field of `rest` (all of it when there is no "."),
// removed from `rest` with its "."; empty once `rest` is exhausted.
std::u16string_view NextField(std::u16string_view& rest) noexcept {
  const std::size_t dot = rest.find(u'.');
  const std::u16string_view field = rest.substr(0, dot);
  rest = dot == std::u16string_view::npos ? std::u16string_view() : rest.substr(dot + 1);
  return field;
}

}  // namespace

COptionGreeks::~COptionGreeks() { delete m_pBound.exchange(nullptr, std::memory_order_acq_rel); }

HRESULT COptionGreeks::get_DataCookie(LONG* pVal) {
  return m_cookie.Read(static_cast<qdOptionGreeks*>(this), IidOf<qdOptionGreeks>(), pVal);
}

bool COptionGreeks::Bind(LONG cookie) {
  ComPtr<IBaseData> found = m_cookie.StoreRecordOf(cookie);
  if (!found) return false;
  auto binding = std::make_unique<Binding>();
  binding->record = std::make_unique<CBaseData>();
  if (!binding->record->Create(nullptr, found.Get())) return false;
  const std::u16string topic = binding->record->GetTopic();
  std::u16string_view rest = topic;
  NextField(rest);  // "OPT"
  binding->greeksType = NextField(rest);
  binding->symbol = rest;
  // Two writers may bind at once: the first one published stays.
  Binding* expected = nullptr;
  if (m_pBound.compare_exchange_strong(expected, binding.get(), std::memory_order_acq_rel)) binding.release();
  return true;
}

HRESULT COptionGreeks::put_DataCookie(LONG newVal) {
  if (newVal == -2) {
    m_bNextIsBase.store(1, std::memory_order_relaxed);
    return S_OK;
  }
  if (m_bNextIsBase.exchange(0, std::memory_order_relaxed)) {
    m_nIVBase.store(newVal, std::memory_order_relaxed);
    return S_OK;
  }
  try {
    // Once bound, a value is not a cookie any more: it only says "look again".
    if (!Bound() && !Bind(newVal)) return E_INVALIDARG;
    // One look at a time, so the last look leaves what the record held last.
    qx::MutexLock reloading(m_reloadLock);
    const CBaseData& record = *Bound()->record;
    if (record.GetI4ByKey(keys::kKeyStatus, 0) == kStatusFullPayload) ReloadGreeks(record);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // unbound, or the array left as it was
  } catch (...) {
    return E_UNEXPECTED;
  }
}

void COptionGreeks::ReloadGreeks(const CBaseData& record) {
  // The section is mapped and copied outside the lock; readers wait only
  // while the array and its count are exchanged. A section that is missing,
  // cannot be opened or does not hold the array it announces leaves no
  // entries.
  PodArray<std::int64_t> loaded(kGreeksGrowStep);
  if (Payload payload = OpenPayload(record, PayloadKeys::kGreeks); payload && payload.FromSection()) {
    PayloadReader in(payload.Data(), payload.Size());
    if (!ReadArray<std::int64_t>(in, &loaded)) loaded.Clear();
  }
  {
    qx::MutexLock lock(m_greeksLock);
    std::swap(m_greeks, loaded);
    m_nGreeksCount = m_greeks.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<LONG>(m_greeks.size());
  }
  // The previous array is freed here, outside the lock.
}

HRESULT COptionGreeks::GetValueFromIndex(LONG lIdx, LONGLONG* pVal) {
  if (!pVal) return S_OK;
  qx::MutexLock lock(m_greeksLock);
  if (lIdx >= 0 && lIdx < m_nGreeksCount) *pVal = m_greeks[static_cast<std::size_t>(lIdx)];
  return S_OK;
}

LONGLONG COptionGreeks::ValueByKey(std::u16string_view key, LONGLONG def) const noexcept {
  const Binding* bound = Bound();
  if (!bound) return def;
  try {
    return bound->record->GetI8ByKey(key, def);
  } catch (...) {
    return def;  // memory short for the key text
  }
}

HRESULT COptionGreeks::ReadStringByKey(std::u16string_view key, BSTR* pVal) const noexcept {
  if (!pVal) return S_OK;
  *pVal = nullptr;
  return qx::com::Guarded([&] {
    const Binding* bound = Bound();
    return bound ? NewText(bound->record->GetStringByKey(key), pVal) : NewText({}, pVal);
  });
}

HRESULT COptionGreeks::get_TradingDay(LONG* pVal) {
  if (!pVal) return S_OK;
  *pVal = 0;
  const Binding* bound = Bound();
  if (!bound) return S_OK;
  return qx::com::Guarded([&] {
    // A day stored as a 64-bit value does not read as a 32-bit one: the
    // 32-bit default says to ask again for 64 bits.
    const LONG day = bound->record->GetI4ByKey(u"TradingDay", INT_MIN);
    *pVal = day != INT_MIN ? day : Low32(bound->record->GetI8ByKey(u"TradingDay", kNoValueI8));
    return S_OK;
  });
}

HRESULT COptionGreeks::get_TradingHours(LONG* pVal) {
  if (pVal) *pVal = Low32(WithoutSubSeconds(ValueByKey(u"TradingHours", 0)));
  return S_OK;
}

HRESULT COptionGreeks::get_PreImpVol(LONGLONG* pVal) {
  return ReadByKey(KeysOfBase(m_nIVBase.load(std::memory_order_relaxed)).preImpVol, pVal);
}

HRESULT COptionGreeks::GetGreeksValue(BSTR bstrKey, LONGLONG* pVal) {
  if (!pVal) return S_OK;
  const std::u16string_view key = BstrView(bstrKey);
  const VolatilityKeys ivKeys = KeysOfBase(m_nIVBase.load(std::memory_order_relaxed));
  if (key == u"IV-Change" || key == u"IV-ChangePct") {
    const LONGLONG current = ValueByKey(ivKeys.current, kNoValueI8);
    // An absent previous value reads as 0: the change is then the current
    // value itself, and there is no ratio to a zero base.
    const LONGLONG previous = ValueByKey(ivKeys.previous, 0);
    if (key == u"IV-Change")
      *pVal = current == kNoValueI8 || previous == kNoValueI8 ? current : PriceChange(current, previous);
    else
      *pVal = PriceChangeRatio(current, previous);
  } else if (key == u"YCloseImpVol") {
    *pVal = ValueByKey(ivKeys.yesterdayClose, kNoValueI8);
  } else {
    *pVal = ValueByKey(key, kNoValueI8);
  }
  return S_OK;
}

HRESULT COptionGreeks::GetGreeksString(BSTR bstrKey, BSTR* pVal) { return ReadStringByKey(BstrView(bstrKey), pVal); }

HRESULT COptionGreeks::get_Symbol(BSTR* pVal) {
  const Binding* bound = Bound();
  return NewText(bound ? std::u16string_view(bound->symbol) : std::u16string_view(), pVal);
}

HRESULT COptionGreeks::get_GreeksType(BSTR* pVal) {
  const Binding* bound = Bound();
  return NewText(bound ? std::u16string_view(bound->greeksType) : std::u16string_view(), pVal);
}

}  // namespace qx::data
