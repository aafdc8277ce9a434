// CQuoteAPI: the QuoteAPI automation object and the composition root of its
// components: the host link and the connection (core/connection.h), the event
// dispatcher with its connection point and event thread, the host message
// handler, the pass-through services, the subscription engine with its
// sub-command and release threads and subscription delivery (subscribe/), and
// the object factory (host/). It creates them, hands each the narrow ports it
// needs and forwards the IQuoteAPI methods to them; it implements no
// component's upcall interface itself.
//
// The components live in one shared block (Components): the object holds
// it, and so does every caller that may still be inside a component when the
// object goes (a host callback in progress, a sub-command thread holding the
// ports, an upcall of the event thread), so a caller that comes back late
// finds closed components, never freed memory; the module stays loaded while
// the block lives.
//
// Created through its class object (free-threaded, aggregatable); every
// IQuoteAPI method may be called on any thread, also from inside an event.
// The final release runs the teardown, whose every wait is bounded. Neither
// construction nor teardown initialises an apartment: the object is
// free-threaded and its worker threads initialise their own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "com/connection.h"
#include "com/object.h"
#include "common/kel_map.h"
#include "core/connection.h"
#include "core/core_settings.h"
#include "core/event_dispatcher.h"
#include "core/host_messages.h"
#include "core/pass_through.h"
#include "host/host_link.h"
#include "host/object_factory.h"
#include "include/qxquote/quote_api.h"
#include "subscribe/delivery.h"
#include "subscribe/sub_commands.h"
#include "subscribe/subscriptions.h"

namespace qx::core {

class CQuoteAPI : public qx::com::ObjectRoot,
                  public qx::com::ConnectionPointContainer,
                  public qx::com::DispatchImpl<CQuoteAPI, IQuoteAPI> {
 public:
  QX_AGGREGATABLE();
  QX_INTERFACES(CQuoteAPI, QX_INTERFACE(IQuoteAPI), QX_INTERFACE_VIA(IDispatch, IQuoteAPI),
                QX_INTERFACE(IConnectionPointContainer))

  CQuoteAPI();
  ~CQuoteAPI();
  HRESULT FinalConstruct();
  void FinalRelease();

  // IConnectionPointContainer: one connection point, of _IQuoteAPIEvents.

  // ---- IQuoteAPI
  STDMETHOD(Connect)(BSTR HostAddress, BSTR SystemName, BSTR AppID, LONG ConnectType, LONG* plRet) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(SubQuote)(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) override;
  STDMETHOD(UnsubQuote)(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) override;
  STDMETHOD(TopicPublish)(BSTR strTopic, LONG lParam, BSTR strParam, VARIANT* pvParam) override;
  STDMETHOD(TopicSub)(BSTR strTopic) override;
  STDMETHOD(TopicUnsub)(BSTR strTopic) override;
  STDMETHOD(GeneralQuery)
  (LONG lIndex, BSTR strQueryName, BSTR strQueryParam, LONG lContentEncodeType, BSTR strAcctMask) override;
  STDMETHOD(GetGeneralService)(BSTR Key, BSTR* RetVal) override;
  STDMETHOD(SetGeneralService)(BSTR Key, BSTR Val) override;
  STDMETHOD(SetSubscriptionLevel)(LONG lLevel) override;
  STDMETHOD(DoSomething)(LONG lCommandType, LONG lParam, BSTR strParam, VARIANT* pvParam) override;
  STDMETHOD(SymbolLookup)(LONG SymbolType, BSTR Keyword, BSTR* pstrRet) override;
  STDMETHOD(GetSymbolName)(BSTR Keyword, BSTR* pstrRet) override;
  STDMETHOD(GetInstrumentInfo)(BSTR bstrType, BSTR bstrSymbolID, BSTR* bstrRetVal) override;
  STDMETHOD(GetHotMonthByDateTime)(BSTR bstrSymbol, BSTR bstrDate, BSTR bstrTime, BSTR* pstr) override;
  STDMETHOD(isHoliday)(BSTR bstrDate, BSTR bstrSymbol, LONG* plRet) override;
  STDMETHOD(GetTradeingDays)(BSTR bstrSymbol, LONG lEndDate, LONG* plRet) override;
  STDMETHOD(GetTradeingDate)(BSTR bstrSymbol, LONG lStartDate, LONG lEndDate, BSTR* bstrRet) override;
  STDMETHOD(GetListedDate)(BSTR bstrSymbol, BSTR* pstrDate) override;
  STDMETHOD(GetExpirationDate)(BSTR bstrSymbol, BSTR* pstrDate) override;
  STDMETHOD(GetExpireDateTimeSpan)(LONG lType, BSTR bstrSymbol, BSTR bstrDate, BSTR bstrTime, BSTR* pstr) override;
  STDMETHOD(GetDividendInfo)(LONG lType, BSTR bstrSymbol, LONG lDate, BSTR* bstrRetVal) override;
  STDMETHOD(SetUserConfig)(BSTR strName, LONG lFunCode, BSTR strJson) override;
  STDMETHOD(QueryUserConfig)(BSTR strName, LONG lFunCode) override;
  STDMETHOD(DelUserConfig)(BSTR strName, LONG lFunCode) override;
  STDMETHOD(SubUserConfig)(BSTR strName, LONG lFunCode) override;
  STDMETHOD(QueryCloud)(BSTR strJson, BSTR* strRid) override;
  STDMETHOD(GetCurrencyExchangeRate)(BSTR Currency, BSTR* ExchangeRate) override;
  STDMETHOD(GetProductCurrency)(BSTR SymbolID, BSTR* Currency) override;
  STDMETHOD(GetSymbolClassifications)
  (BSTR Classify, BSTR Exchange, BSTR Symbol, BSTR Month, BSTR CallPut, BSTR* RetVal) override;
  STDMETHOD(GetContractVersion)(BSTR Key, BSTR* bstrRetVal) override;
  STDMETHOD(isUnderlying)(BSTR bstrSymbol, LONG* plRet) override;

 private:
  struct Components;
  void Teardown();

  const std::shared_ptr<Components> c_;
  EventConnectionPoint point_;
  bool tornDown_ = false;
};

}  // namespace qx::core
