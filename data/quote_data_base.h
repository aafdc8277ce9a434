// CQuoteDataBase: the implementation shared by the three snapshot quote
// objects (QuoteDataStock, QuoteDataFuture, QuoteDataOption). It holds the
// bound store record and the DataCookie state, and answers every property
// from the live record at the moment of the call; the three classes in
// data/quote_data.h only expose these answers under their own DISPIDs.
//
// Threads: every member may be called on any thread, concurrently, and takes
// no lock. The binding (first record cookie wins) and the object's own cookie
// are published with atomic exchanges, so concurrent writers cannot bind two
// records or leave two registrations behind. Properties computed from several
// fields may combine values from different moments of a record being
// updated. Strings handed out through BSTR* belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "com/types.h"
#include "data/object_cookie.h"
#include "host/base_data.h"

namespace qx::data {

class CQuoteDataBase {
 public:
  CQuoteDataBase(const CQuoteDataBase&) = delete;
  CQuoteDataBase& operator=(const CQuoteDataBase&) = delete;

 protected:
  CQuoteDataBase() = default;
  // Deletes the record wrapper. The own registration is not revoked here:
  // while it exists it keeps the object alive, so the subscription side
  // revokes it first.
  ~CQuoteDataBase();

  // ---- DataCookie
  // Registers `self` (the object's own interface `iid`) in the global
  // interface table on first use and answers that cookie; 0 when the table
  // cannot be had.
  HRESULT ReadOwnCookie(IUnknown* self, REFIID iid, LONG* pVal) noexcept;
  // -1: a tick size follows; -2: a change-base selector follows; any other
  // value is the tick size (in 10^-6 units), the selector, or a store record
  // cookie to bind when nothing is bound yet (a later record cookie is
  // ignored). A value in place of a record cookie that names no store record
  // (another object's cookie, this object's own, a revoked one) answers
  // E_INVALIDARG and leaves the binding as it was.
  HRESULT WriteCookie(LONG value) noexcept;

  // ---- Plain fields
  HRESULT ReadI8(LONG index, LONGLONG* pVal) const noexcept {
    if (pVal) *pVal = ValueAt(index);
    return S_OK;
  }
  HRESULT ReadI4(LONG index, LONG* pVal) const noexcept {
    if (pVal) *pVal = Low32(ValueAt(index));
    return S_OK;
  }
  HRESULT ReadString(LONG index, BSTR* pVal) const noexcept;
  HRESULT ReadStringByKey(std::u16string_view key, BSTR* pVal) const noexcept;

  // ---- Fields with a rule of their own
  HRESULT ReadFilledTime(LONG* pVal) const noexcept;
  HRESULT ReadExpiryDate(LONG* pVal) const noexcept;
  HRESULT ReadMonth(BSTR* pVal) const noexcept;
  HRESULT ReadSymbol(BSTR* pVal) const noexcept;
  HRESULT ReadCallPut(BSTR* pVal) const noexcept;
  HRESULT ReadBestBid(LONGLONG* pVal) const noexcept;
  HRESULT ReadBestAsk(LONGLONG* pVal) const noexcept;
  HRESULT ReadBestBidVolume(LONG* pVal) const noexcept;
  HRESULT ReadBestAskVolume(LONG* pVal) const noexcept;
  HRESULT ReadStringItem(BSTR key, BSTR* pVal) const noexcept;
  HRESULT ReadValueFromIndex(LONG index, LONGLONG* pVal) const noexcept;

 private:
  CBaseData* Record() const noexcept { return m_pRecord.load(std::memory_order_acquire); }
  LONGLONG ValueAt(LONG index) const noexcept {
    CBaseData* record = Record();
    return record ? record->GetI8ByIndex(index) : kNoValueI8;
  }
  static LONG Low32(LONGLONG v) noexcept { return static_cast<LONG>(static_cast<std::uint64_t>(v)); }
  HRESULT Bind(LONG cookie);

  std::atomic<CBaseData*> m_pRecord{nullptr};  // owned; set once
  ObjectCookie m_cookie;
  std::atomic<LONG> m_nBoundCookie{0};  // the cookie m_pRecord came from; set after it
  std::atomic<LONG> m_bNextIsTick{0};
  std::atomic<LONG> m_bNextIsBase{0};
  std::atomic<LONGLONG> m_llTickSize{10000000000};  // 1.0
  std::atomic<LONG> m_nChangeBase{0};               // 0 yesterday's close, 1 reference, 2 opening
};

}  // namespace qx::data
