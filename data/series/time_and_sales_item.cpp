/*
 * Keeps values under text keys and under numeric indexes in two independent stores, so a value set
 * by key is not found by index. Both read paths can instead return a mid price, computed on demand
 * from the atomic price properties and the tick size in the keyed store. One lock guards both
 * stores but is taken per call, so a reader can see an item that is only partly filled.
 */
#include "data/series/time_and_sales_item.h"

#include <limits>
#include <new>
#include <string_view>

#include "com/oleauto.h"
#include "data/mid_price.h"

namespace qx::data::series {

namespace {

constexpr LONGLONG kNoValue = std::numeric_limits<LONGLONG>::min();
constexpr LONGLONG kOne = 10000000000;  // 1.0: the tick without a "TickSize"
constexpr std::u16string_view kMidPrice = u"MidPrice";
constexpr std::u16string_view kTickSize = u"TickSize";

}  // namespace

LONGLONG CTimeAndSalesItem::MidPrice() const {
  LONGLONG tick = kOne;
  {
    qx::MutexLock lock(m_lock);
    if (auto it = m_mapValues.find(kTickSize); it != m_mapValues.end()) tick = it->second;
  }
  return MidPriceOnTickGrid(m_llTradingPrice.load(std::memory_order_relaxed), kNoPrice,
                            m_llBid.load(std::memory_order_relaxed), m_llAsk.load(std::memory_order_relaxed), tick);
}

HRESULT CTimeAndSalesItem::SetItemValue(BSTR strKey, LONGLONG newVal) {
  try {
    const std::u16string_view key = BstrView(strKey);
    qx::MutexLock lock(m_lock);
    // The view is looked up without building a string, so only a new key allocates.
    if (auto it = m_mapValues.find(key); it != m_mapValues.end())
      it->second = newVal;
    else
      m_mapValues.emplace(std::u16string(key), newVal);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CTimeAndSalesItem::GetItemValue(BSTR strKey, LONGLONG* pVal) {
  if (!pVal) return S_OK;
  const std::u16string_view key = BstrView(strKey);
  // Handled before locking because MidPrice takes m_lock itself; a value stored under this key is
  // not read back.
  if (key == kMidPrice) {
    *pVal = MidPrice();
    return S_OK;
  }
  qx::MutexLock lock(m_lock);
  auto it = m_mapValues.find(key);
  *pVal = it == m_mapValues.end() ? 0 : it->second;
  return S_OK;
}

HRESULT CTimeAndSalesItem::SetItemValue2(LONG Index, LONGLONG newVal) {
  try {
    qx::MutexLock lock(m_lock);
    if (Index == -1) {
      // Clamped while still 64-bit: 5000000000 becomes 65536, not a truncated number. A negative
      // newVal keeps the earlier hint.
      if (newVal >= 0) m_lSizeHint = newVal > kMaxIndex + 1 ? kMaxIndex + 1 : static_cast<LONG>(newVal);
      m_values.clear();
      m_values.reserve(static_cast<std::size_t>(m_lSizeHint));
      return S_OK;
    }
    if (Index < 0 || Index > kMaxIndex) return S_OK;
    const auto at = static_cast<std::size_t>(Index);
    // Writing index 5 into two entries gives six, with 2 to 4 holding kNoValue.
    if (at >= m_values.size()) m_values.resize(at + 1, kNoValue);
    m_values[at] = newVal;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CTimeAndSalesItem::GetItemValue2(LONG Index, LONGLONG* pVal) {
  if (!pVal) return S_OK;
  if (Index == -1) {
    *pVal = MidPrice();
    return S_OK;
  }
  qx::MutexLock lock(m_lock);
  *pVal = Index >= 0 && static_cast<std::size_t>(Index) < m_values.size() ? m_values[static_cast<std::size_t>(Index)]
                                                                          : kNoValue;
  return S_OK;
}

}  // namespace qx::data::series
