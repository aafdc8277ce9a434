// CQuoteAPI: the QuoteAPI automation object. A thin face over its
// components: the event dispatcher (connection point, event thread), the
// workers (bridge slot, sub-command and release threads, deferred releases),
// the host message handler and the pass-through services. It implements the
// upcall interfaces those components declare and routes the bridge's and the
// store's callbacks to the host message handler.
//
// Created through its class object (free-threaded, aggregatable); every
// IQuoteAPI method may be called on any thread, also from inside an event.
// The final release runs the teardown and waits (bounded) for the worker
// threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "com/object.h"
#include "common/kel_map.h"
#include "core/core_settings.h"
#include "core/delivery.h"
#include "core/event_dispatcher.h"
#include "core/host_message_context.h"
#include "core/host_messages.h"
#include "core/pass_through.h"
#include "core/subscriptions.h"
#include "core/workers.h"
#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "host/db_api_obj.h"
#include "include/qxquote/quote_api.h"
#include "platform/lock.h"
#include "platform/module.h"

namespace qx::core {

// Counts callbacks in progress so that teardown can close the door and wait.
class CallGate {
 public:
  bool Enter() noexcept;
  void Leave() noexcept { inside_.fetch_sub(1, std::memory_order_acq_rel); }
  // Refuses new entries and waits (at most waitMs) for those inside.
  void Close(std::uint32_t waitMs) noexcept;

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

class CQuoteAPI : public qx::com::ObjectRoot,
                  public CAsyncEventReceiver,
                  public CBaseDataEventReceiver,
                  public CDataBaseEventReceiver,
                  public IConnectionPointContainer,
                  public qx::com::DispatchImpl<CQuoteAPI, IQuoteAPI>,
                  private CHostMessageContext,
                  private EventDispatcherHost,
                  private SubCommandHost,
                  private DeliveryHost {
 public:
  QX_AGGREGATABLE();
  QX_INTERFACES(CQuoteAPI, QX_INTERFACE(IQuoteAPI), QX_INTERFACE_VIA(IDispatch, IQuoteAPI),
                QX_INTERFACE(IConnectionPointContainer))

  CQuoteAPI();
  ~CQuoteAPI();
  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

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

  // ---- Receivers (bridge, store and database threads)
  Variant OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) override;
  bool OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                  VARIANT* pvParam) override;
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) override;
  void OnReplace(CBaseData* record, LONG value) override {}
  void OnCommandMsg() override {}
  void OnWriteLog(const std::u16string& text) override { WriteDebugLog(text); }

  // ---- Internal operations of the object (any thread)
  void PostReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic);
  void DeferRelease(std::unique_ptr<CBaseData> record, DWORD cookie) {
    workers_.DeferRelease(std::move(record), cookie);
  }
  void ReleaseCookie(DWORD cookie) { workers_.ReleaseCookie(cookie); }
  // A new data object by ProgID (null on failure); see object_factory.h.
  ComPtr<IDispatch> CreateObjectByProgID(std::u16string_view progId);
  EventDispatcher& Dispatcher() { return dispatcher_; }

 private:
  // ---- CHostMessageContext
  CAsyncBridgeAPI* Bridge() override;
  void WriteDebugLog(std::u16string_view text) override;
  CBaseDataEventReceiver* StoreSink() override { return this; }
  void PostCommandMsg(LONG msgType, LONG msgCode, std::u16string_view text) override {
    dispatcher_.PostCommandMsg(msgType, msgCode, text);
  }
  void PostSimpleEvent(UINT message) override { dispatcher_.PostSimpleEvent(message); }
  void PostSetTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam,
                    const VARIANT* pvParam) override {
    dispatcher_.PostSetTopic(topic, lParam, strParam, pvParam);
  }
  void PostGeneralQueryReturn(LONG index, std::u16string_view queryName, const VARIANT* result) override {
    dispatcher_.PostGeneralQueryReturn(index, queryName, result);
  }
  void PostUserConfigUpdate(std::u16string_view name, std::u16string_view data) override {
    dispatcher_.PostUserConfigUpdate(name, data);
  }
  void PostStatusInfo(std::u16string_view type, LONG status) override { dispatcher_.PostStatusInfo(type, status); }
  void PostServerTimeDiff(LONG difference) override { dispatcher_.PostServerTimeDiff(difference); }
  void PostDisconnectRequest() override { dispatcher_.PostDisconnectRequest(); }
  LONG GetConnectionState() override { return workers_.Core().connectionState.load(); }
  void SetConnectionState(LONG state) override { workers_.Core().connectionState.store(state); }
  std::u16string GetModuleFolder() override;
  void SetModuleFolder(std::u16string_view folder) override;
  std::u16string GetApplicationKey() override;
  DWORD ThreadFireId() override { return dispatcher_.ThreadId(); }
  DWORD ThreadIdReleaseData() override { return workers_.ReleaseThreadId(); }
  DWORD ThreadIdSubCommand() override { return workers_.SubCommandThreadId(); }
  LONG GetSubscriptionLevel() override { return passThrough_.SubscriptionLevel(); }
  void RefreshMaxRtSubCount() override { passThrough_.RefreshMaxRtSubCount(); }
  void TopicSub(std::u16string_view topic) override { passThrough_.TopicSub(topic); }
  bool LookupStorageRecord(CBaseData* record, std::u16string* key) override {
    return passThrough_.LookupStorageRecord(record, key);
  }
  bool ConsumePendingGeneralQuery(std::u16string_view key, LONG* count) override {
    return passThrough_.ConsumePendingGeneralQuery(key, count);
  }
  bool HasQueryTokens() override { return passThrough_.HasQueryTokens(); }
  void AnswerQueryTokens(const std::function<bool(const std::u16string&)>& answer) override {
    passThrough_.AnswerQueryTokens(answer);
  }

  bool DeliverSubscriptionUpdate(CBaseData* record, LONG value, const std::u16string& text) override {
    delivery_.Deliver(record, text);
    return true;
  }

  // ---- SubCommandHost (sub-command thread)
  ComPtr<IDispatch> CreateDataObject(std::u16string_view progId) override { return CreateObjectByProgID(progId); }
  std::u16string InstrumentInfo(std::u16string_view type, std::u16string_view symbol) override;
  bool LookupChangeType(int which, std::u16string_view key, LONG* value) override;
  void PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) override;
  void PushFirstData(CBaseData* record) override { OnDataUpdate(record, -1, std::u16string()); }

  // ---- DeliveryHost (store threads)
  LONG DeliverySubscriptionLevel() override { return passThrough_.SubscriptionLevel(); }
  void DeliveryReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic) override {
    PostReSubscribe(symbolType, dataType, topic);
  }
  void DeliveryPostQuoteData(LONG symbolType, LONG dataType, DWORD cookie, std::u16string_view topic) override {
    dispatcher_.PostQuoteData(symbolType, dataType, cookie, topic);
  }
  void DeliveryFireQuoteDataSyn(LONG symbolType, LONG dataType, IDispatch* data,
                                std::u16string_view modifiedFields) override {
    dispatcher_.FireOnQuoteDataSyn(symbolType, dataType, data, modifiedFields);
  }
  void DeliveryLog(std::u16string_view text) override { WriteDebugLog(text); }

  // ---- EventDispatcherHost
  bool IsDisconnecting() override { return workers_.Core().disconnecting.load() != 0; }
  void OnDisconnectRequest() override { Disconnect(); }
  void OnUnresolvedQuoteData(LONG symbolType, LONG dataType, const std::u16string& topic) override;
  void WriteBridgeLog(std::u16string_view text) override;

  void Teardown();
  std::u16string InstallationRoot();

  CoreSettings settings_;
  platform::CriticalSection connectionLock_;
  Workers workers_;
  EventDispatcher dispatcher_;
  EventConnectionPoint point_;
  CHostMessageHandler handler_;
  PassThrough passThrough_;
  SubscriptionEngine subscriptions_;
  SubscriptionDelivery delivery_;
  CallGate callbacks_;

  mutable std::mutex textLock_;  // the strings below
  std::u16string systemName_;
  std::u16string appKey_;
  std::u16string moduleFolder_;
  std::u16string commonDataFolder_;

  std::mutex moduleCacheLock_;
  qx::StringKeyMap<platform::ModuleHandle> moduleCache_{1009};
  bool tornDown_ = false;
};

}  // namespace qx::core
