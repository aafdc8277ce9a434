// COptionGreeks: the option-greeks object that OnQuoteData hands to clients
// for greeks subscriptions (interface qdOptionGreeks). Like the snapshot
// objects it is a live view of one store record: almost every getter reads
// the record by key at the moment of the call. In addition it holds one array
// of 64-bit numbers that the host hands over in a named section ("GreeksData",
// an archive array of int64), read by position through GetValueFromIndex.
//
// DataCookie writes: -2 announces the implied-volatility base selector, which
// the next value sets; any other value binds the record on first use (the
// first store cookie binds it for the object's life) and then re-examines the
// bound record's "Status": 2 reloads the greeks array. The selector chooses
// which keys stand for the current and the previous implied volatility.
//
// Created through its class object (free-threaded, not aggregatable). Threads:
// every member may be called on any thread, concurrently. Keyed getters take
// no lock; the greeks array and its count are replaced and read under the
// greeks lock. Strings handed out through BSTR* belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/dispatch.h"
#include "com/object.h"
#include "data/object_cookie.h"
#include "data/pod_array.h"
#include "host/base_data.h"
#include "include/qxquote/option_greeks.h"
#include "platform/lock.h"

// A getter of the record's 64-bit value by key (INT64_MIN when absent).
#define QXOG_KEY(Name, key) \
  STDMETHOD(get_##Name)(LONGLONG * pVal) override { return ReadByKey(key, pVal); }

namespace qx::data {

class COptionGreeks : public qx::com::ObjectRoot, public qx::com::DispatchImpl<COptionGreeks, qdOptionGreeks> {
 public:
  QX_INTERFACES(COptionGreeks, QX_INTERFACE(qdOptionGreeks), QX_INTERFACE_VIA(IDispatch, qdOptionGreeks))

  // Grow step the greeks array starts with; a load sizes it to its count at
  // once.
  static constexpr std::size_t kGreeksGrowStep = 3000;

  COptionGreeks() = default;
  // Deletes the record wrapper. The own registration is not revoked here:
  // while it exists it keeps the object alive, so the subscription side
  // revokes it first.
  ~COptionGreeks();

  STDMETHOD(get_DataCookie)(LONG* pVal) override;
  STDMETHOD(put_DataCookie)(LONG newVal) override;

  STDMETHOD(get_UnderlyingAsset)(BSTR* pVal) override { return ReadStringByKey(u"UnderlyingAsset", pVal); }
  STDMETHOD(get_TradingDay)(LONG* pVal) override;
  STDMETHOD(get_TradingHours)(LONG* pVal) override;
  QXOG_KEY(Last, u"Last")
  QXOG_KEY(Vol, u"Vol")
  QXOG_KEY(Bid, u"Bid")
  QXOG_KEY(Ask, u"Ask")
  QXOG_KEY(ImpVol, u"ImpVol")
  QXOG_KEY(BIV, u"BIV")
  QXOG_KEY(SIV, u"SIV")
  QXOG_KEY(Delta, u"Delta")
  QXOG_KEY(Gamma, u"Gamma")
  QXOG_KEY(Vega, u"Vega")
  QXOG_KEY(Theta, u"Theta")
  QXOG_KEY(Rho, u"Rho")
  QXOG_KEY(TheoVal, u"TheoVal")
  QXOG_KEY(ExtVal, u"ExtVal")
  QXOG_KEY(Margin, u"Margin")
  QXOG_KEY(OI, u"OI")
  QXOG_KEY(PreOI, u"PreOI")
  QXOG_KEY(IntVal, u"IntVal")
  STDMETHOD(get_PreImpVol)(LONGLONG* pVal) override;
  QXOG_KEY(UndVol, u"UndVol")
  QXOG_KEY(VIX, u"VIX")
  QXOG_KEY(HV_W4, u"HV-w4")
  QXOG_KEY(HV_W8, u"HV-w8")
  QXOG_KEY(HV_W13, u"HV-w13")
  QXOG_KEY(HV_W26, u"HV-w26")
  QXOG_KEY(HV_W52, u"HV-w52")
  QXOG_KEY(UndOI, u"UndOI")
  STDMETHOD(get_Symbol)(BSTR* pVal) override;
  STDMETHOD(GetGreeksValue)(BSTR bstrKey, LONGLONG* pVal) override;
  STDMETHOD(get_GreeksType)(BSTR* pVal) override;
  STDMETHOD(GetGreeksString)(BSTR bstrKey, BSTR* pVal) override;
  // The raw "TradingHours", with its sub-second digits.
  QXOG_KEY(PreciseTime, u"TradingHours")
  // Entry lIdx of the greeks array; *pVal is left as it is for an index
  // outside the entries loaded.
  STDMETHOD(GetValueFromIndex)(LONG lIdx, LONGLONG* pVal) override;

 private:
  // The bound record with the two fields of its topic; immutable once
  // published.
  struct Binding {
    std::unique_ptr<CBaseData> record;
    std::u16string greeksType;  // field 1 of the topic
    std::u16string symbol;      // the topic after field 1
  };

  const Binding* Bound() const noexcept { return m_pBound.load(std::memory_order_acquire); }
  LONGLONG ValueByKey(std::u16string_view key, LONGLONG def) const noexcept;
  HRESULT ReadByKey(std::u16string_view key, LONGLONG* pVal) const noexcept {
    if (pVal) *pVal = ValueByKey(key, kNoValueI8);
    return S_OK;
  }
  HRESULT ReadStringByKey(std::u16string_view key, BSTR* pVal) const noexcept;
  // Binds the record of `cookie` when nothing is bound yet; false when the
  // cookie names no store record.
  bool Bind(LONG cookie);
  // Replaces the greeks array with the bound record's section (Status 2).
  void ReloadGreeks(const CBaseData& record) QX_REQUIRES(m_reloadLock) QX_EXCLUDES(m_greeksLock);

  std::atomic<Binding*> m_pBound{nullptr};  // owned; set once
  ObjectCookie m_cookie;
  std::atomic<LONG> m_nIVBase{1};
  std::atomic<LONG> m_bNextIsBase{0};

  // Lock order: the reload lock, then the greeks lock. The reload lock
  // serialises the Status checks and reloads of DataCookie writes; readers
  // take only the greeks lock, held while the array is read or exchanged.
  qx::Mutex m_reloadLock;
  qx::Mutex m_greeksLock;
  PodArray<std::int64_t> m_greeks QX_GUARDED_BY(m_greeksLock) = PodArray<std::int64_t>(kGreeksGrowStep);
  LONG m_nGreeksCount QX_GUARDED_BY(m_greeksLock) = 0;
};

}  // namespace qx::data

#undef QXOG_KEY
