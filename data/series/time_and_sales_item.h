// CTimeAndSalesItem: the item object (qdiTimeAndSalesItem) that a client
// creates and hands to TimeAndSales GetItem / GetItem2 to receive one tick or
// one statistics entry. A plain property bag: nine stored properties, a map
// from key text to a 64-bit value (case-sensitive keys) and an indexed array
// of 64-bit values. The key "MidPrice" is computed from the stored bid, ask
// and trading price on the grid of the stored "TickSize" (1.0 without one).
//
// Free-threaded: every member may be called on any thread; the properties
// are atomics and the map and array are guarded by the item's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/object.h"
#include "include/qxquote/time_and_sales.h"
#include "platform/lock.h"

namespace qx::data::series {

class CTimeAndSalesItem : public qx::com::ObjectRoot,
                          public qx::com::DispatchImpl<CTimeAndSalesItem, qdiTimeAndSalesItem> {
 public:
  QX_INTERFACES(CTimeAndSalesItem, QX_INTERFACE(qdiTimeAndSalesItem), QX_INTERFACE_VIA(IDispatch, qdiTimeAndSalesItem))

  // Indexes of SetItemValue2 beyond this are ignored: the array is sized to
  // the index, and an index can come from a payload's field map.
  static constexpr LONG kMaxIndex = 65535;

  STDMETHOD(get_ItemIndex)(LONG* pVal) override { return Get(m_lItemIndex, pVal); }
  STDMETHOD(put_ItemIndex)(LONG newVal) override { return Put(m_lItemIndex, newVal); }
  STDMETHOD(get_Date)(LONG* pVal) override { return Get(m_lDate, pVal); }
  STDMETHOD(put_Date)(LONG newVal) override { return Put(m_lDate, newVal); }
  STDMETHOD(get_FilledTime)(LONG* pVal) override { return Get(m_lFilledTime, pVal); }
  STDMETHOD(put_FilledTime)(LONG newVal) override { return Put(m_lFilledTime, newVal); }
  STDMETHOD(get_Bid)(LONGLONG* pVal) override { return Get(m_llBid, pVal); }
  STDMETHOD(put_Bid)(LONGLONG newVal) override { return Put(m_llBid, newVal); }
  STDMETHOD(get_Ask)(LONGLONG* pVal) override { return Get(m_llAsk, pVal); }
  STDMETHOD(put_Ask)(LONGLONG newVal) override { return Put(m_llAsk, newVal); }
  STDMETHOD(get_TradingPrice)(LONGLONG* pVal) override { return Get(m_llTradingPrice, pVal); }
  STDMETHOD(put_TradingPrice)(LONGLONG newVal) override { return Put(m_llTradingPrice, newVal); }
  STDMETHOD(get_TradeQuantity)(LONG* pVal) override { return Get(m_lTradeQuantity, pVal); }
  STDMETHOD(put_TradeQuantity)(LONG newVal) override { return Put(m_lTradeQuantity, newVal); }
  STDMETHOD(get_TradeVolume)(LONG* pVal) override { return Get(m_lTradeVolume, pVal); }
  STDMETHOD(put_TradeVolume)(LONG newVal) override { return Put(m_lTradeVolume, newVal); }
  STDMETHOD(get_PreciseTime)(LONGLONG* pVal) override { return Get(m_llPreciseTime, pVal); }
  STDMETHOD(put_PreciseTime)(LONGLONG newVal) override { return Put(m_llPreciseTime, newVal); }

  // map[strKey] = newVal (a null key is the empty key).
  STDMETHOD(SetItemValue)(BSTR strKey, LONGLONG newVal) override;
  // "MidPrice": computed; any other key: its value, 0 when absent.
  STDMETHOD(GetItemValue)(BSTR strKey, LONGLONG* pVal) override;
  // Index -1: remember newVal as the size hint when it is not negative, and
  // empty the array. Index >= 0: grow the array to Index + 1 entries (new
  // entries INT64_MIN) and store newVal there. Other indexes are ignored.
  STDMETHOD(SetItemValue2)(LONG Index, LONGLONG newVal) override;
  // The entry at Index; -1: "MidPrice"; anything else INT64_MIN.
  STDMETHOD(GetItemValue2)(LONG Index, LONGLONG* pVal) override;

 private:
  template <class T>
  static HRESULT Get(const std::atomic<T>& field, T* pVal) noexcept {
    if (pVal) *pVal = field.load(std::memory_order_relaxed);
    return S_OK;
  }
  template <class T>
  static HRESULT Put(std::atomic<T>& field, T newVal) noexcept {
    field.store(newVal, std::memory_order_relaxed);
    return S_OK;
  }
  LONGLONG MidPrice() const;

  std::atomic<LONG> m_lItemIndex{0};
  std::atomic<LONG> m_lDate{0};
  std::atomic<LONG> m_lFilledTime{0};
  std::atomic<LONGLONG> m_llBid{0};
  std::atomic<LONGLONG> m_llAsk{0};
  std::atomic<LONGLONG> m_llTradingPrice{0};
  std::atomic<LONG> m_lTradeQuantity{0};
  std::atomic<LONG> m_lTradeVolume{0};
  std::atomic<LONGLONG> m_llPreciseTime{0};

  mutable qx::Mutex m_lock;  // the map, the array and the size hint
  std::map<std::u16string, LONGLONG, std::less<>> m_mapValues QX_GUARDED_BY(m_lock);
  std::vector<LONGLONG> m_values QX_GUARDED_BY(m_lock);
  LONG m_lSizeHint QX_GUARDED_BY(m_lock) = 0;
};

}  // namespace qx::data::series
