// CDataParameters: the DataParameters automation object with which a client
// describes one subscription (pDataParameters). It stores fifteen values and
// validates nothing; SubQuote and UnsubQuote read them and write the symbol
// identifier they built back into Symbol.
//
// Created standalone or aggregated through its class object; the creator owns
// the reference. Free-threaded and lock-free: any thread may call it, but a
// client must not write a property on one thread while another reads it.
// String getters hand out a new BSTR owned by the caller.
#pragma once

#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "include/qxquote/data_parameters.h"

namespace qx::data {

class CDataParameters : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CDataParameters, pDataParameters> {
 public:
  QX_AGGREGATABLE();
  QX_INTERFACES(CDataParameters, QX_INTERFACE(pDataParameters), QX_INTERFACE_VIA(IDispatch, pDataParameters))

  STDMETHOD(get_SecurityType)(LONG* pVal) override { return GetNumber(m_lSecurityType, pVal); }
  STDMETHOD(put_SecurityType)(LONG newVal) override { return PutNumber(m_lSecurityType, newVal); }
  STDMETHOD(get_Security)(BSTR* pVal) override { return GetText(m_strSecurity, pVal); }
  STDMETHOD(put_Security)(BSTR newVal) override { return PutText(m_strSecurity, newVal); }
  STDMETHOD(get_Exchange)(BSTR* pVal) override { return GetText(m_strExchange, pVal); }
  STDMETHOD(put_Exchange)(BSTR newVal) override { return PutText(m_strExchange, newVal); }
  STDMETHOD(get_Month)(BSTR* pVal) override { return GetText(m_strMonth, pVal); }
  STDMETHOD(put_Month)(BSTR newVal) override { return PutText(m_strMonth, newVal); }
  STDMETHOD(get_Month2)(BSTR* pVal) override { return GetText(m_strMonth2, pVal); }
  STDMETHOD(put_Month2)(BSTR newVal) override { return PutText(m_strMonth2, newVal); }
  STDMETHOD(get_CallPut)(BSTR* pVal) override { return GetText(m_strCallPut, pVal); }
  STDMETHOD(put_CallPut)(BSTR newVal) override { return PutText(m_strCallPut, newVal); }
  STDMETHOD(get_CallPut2)(BSTR* pVal) override { return GetText(m_strCallPut2, pVal); }
  STDMETHOD(put_CallPut2)(BSTR newVal) override { return PutText(m_strCallPut2, newVal); }
  STDMETHOD(get_StrikePrice)(LONGLONG* pVal) override { return GetNumber(m_llStrikePrice, pVal); }
  STDMETHOD(put_StrikePrice)(LONGLONG newVal) override { return PutNumber(m_llStrikePrice, newVal); }
  STDMETHOD(get_StrikePrice2)(LONGLONG* pVal) override { return GetNumber(m_llStrikePrice2, pVal); }
  STDMETHOD(put_StrikePrice2)(LONGLONG newVal) override { return PutNumber(m_llStrikePrice2, newVal); }
  STDMETHOD(get_StartTime)(LONG* pVal) override { return GetNumber(m_lStartTime, pVal); }
  STDMETHOD(put_StartTime)(LONG newVal) override { return PutNumber(m_lStartTime, newVal); }
  STDMETHOD(get_EndTime)(LONG* pVal) override { return GetNumber(m_lEndTime, pVal); }
  STDMETHOD(put_EndTime)(LONG newVal) override { return PutNumber(m_lEndTime, newVal); }
  STDMETHOD(get_Symbol)(BSTR* pVal) override { return GetText(m_strSymbol, pVal); }
  STDMETHOD(put_Symbol)(BSTR newVal) override { return PutText(m_strSymbol, newVal); }
  STDMETHOD(get_GreeksType)(BSTR* pVal) override { return GetText(m_strGreeksType, pVal); }
  STDMETHOD(put_GreeksType)(BSTR newVal) override { return PutText(m_strGreeksType, newVal); }
  STDMETHOD(get_OnlyCache)(LONG* pVal) override { return GetNumber(m_lOnlyCache, pVal); }
  STDMETHOD(put_OnlyCache)(LONG newVal) override { return PutNumber(m_lOnlyCache, newVal); }
  STDMETHOD(get_ExtParam)(BSTR* pVal) override { return GetText(m_strExtParam, pVal); }
  STDMETHOD(put_ExtParam)(BSTR newVal) override { return PutText(m_strExtParam, newVal); }

 private:
  template <class T>
  static HRESULT GetNumber(const T& field, T* pVal) noexcept {
    if (pVal) *pVal = field;
    return S_OK;
  }
  template <class T>
  static HRESULT PutNumber(T& field, T newVal) noexcept {
    field = newVal;
    return S_OK;
  }
  // A new BSTR with the text (empty, never null); E_OUTOFMEMORY when it
  // cannot be allocated. A null pVal is ignored.
  static HRESULT GetText(const std::u16string& field, BSTR* pVal) noexcept;
  // Null stores the empty string.
  static HRESULT PutText(std::u16string& field, BSTR newVal) noexcept;

  LONG m_lSecurityType = 0;
  std::u16string m_strSecurity;
  std::u16string m_strExchange;
  std::u16string m_strMonth;
  std::u16string m_strMonth2;
  std::u16string m_strCallPut;
  std::u16string m_strCallPut2;
  LONGLONG m_llStrikePrice = 0;
  LONGLONG m_llStrikePrice2 = 0;
  LONG m_lStartTime = 0;
  LONG m_lEndTime = 0;
  std::u16string m_strSymbol;
  std::u16string m_strGreeksType;
  LONG m_lOnlyCache = 0;
  std::u16string m_strExtParam;
};

}  // namespace qx::data
