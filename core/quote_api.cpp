#include "core/quote_api.h"

#include <optional>
#include <utility>

#include "com/apartment.h"
#include "com/class_registry.h"
#include "common/format.h"
#include "host/diagnostics/diagnostics.h"
#include "host/module_paths.h"
#include "include/qxquote/classes.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "subscribe/topics.h"

namespace qx::core {
namespace {

HRESULT SetOut(BSTR* out, std::u16string_view s) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
  return S_OK;
}
HRESULT SetOut(LONG* out, LONG v) {
  if (!out) return E_POINTER;
  *out = v;
  return S_OK;
}

std::u16string RootFromModuleFolder(std::u16string_view folder) {
  const std::size_t p = folder.find(u"Components");
  return std::u16string(p == std::u16string_view::npos ? folder : folder.substr(0, p));
}

}  // namespace

// ---- Construction and teardown --------------------------------------------------

CQuoteAPI::CQuoteAPI()
    : settings_(CoreSettings::Load(RootFromModuleFolder(qx::host::OwnModuleFolder()))),
      link_(std::make_shared<qx::host::HostLink>()),
      objects_([this] { return InstallationRoot(); }),
      workers_(link_, qx::subscribe::WorkerSettings{settings_.workerStopMs, settings_.stopCommandWaitMs,
                                                    settings_.releaseCycleMs}),
      point_(&dispatcher_, this),
      connection_(settings_, link_, Connection::Parts{workers_, dispatcher_, handler_, delivery_}),
      passThrough_(connection_, dispatcher_, handler_, settings_.internalAppKey),
      handler_(connection_, passThrough_, dispatcher_),
      subscriptions_(handler_, dispatcher_, workers_),
      delivery_(workers_, dispatcher_, passThrough_) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

CQuoteAPI::~CQuoteAPI() { Teardown(); }

HRESULT CQuoteAPI::FinalConstruct() {
  dispatcher_.SetHost(&connection_);
  qx::subscribe::SubCommandPorts ports;
  ports.objects = &objects_;
  ports.events = &dispatcher_;
  ports.storeSink = &connection_;
  ports.publisher = &passThrough_;
  workers_.AttachPorts(ports);
  return S_OK;
}

void CQuoteAPI::FinalRelease() { Teardown(); }

void CQuoteAPI::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  // No host callback may start from here on.
  connection_.CloseCallbacks();
  // The worker threads stop using the components (waits for a use in progress).
  workers_.DetachPorts(settings_.workerStopMs);
  // 1. Stop command, exit event.
  workers_.QueueStop();
  // 2. The event thread.
  dispatcher_.StopThread(settings_.eventThreadStopMs);
  dispatcher_.DetachHost();
  // 3. Storage records; tell the bridge Disconnect.
  passThrough_.DestroyStorageRecords();
  if (std::shared_ptr<CAsyncBridgeAPI> bridge = link_->SharedBridge()) bridge->Disconnect();
  // 4. System records.
  handler_.DestroySystemRecords();
  // 5. Sub-command and release threads (bounded; given up when stuck).
  workers_.StopThreads();
  // 6. The bridge, when the stop command did not release it.
  qx::host::DestroyBridge(link_->Slot().Take(), settings_.workerStopMs);
  // 7. Data objects and subscription records.
  workers_.ReleaseDataObjects();
  // 8, 9. Re-subscribe threads.
  workers_.WaitReSubscribes();
  // 10. Sinks and modules.
  dispatcher_.UnadviseAll();
  objects_.FreeModules();
  CoUninitialize();
}

// ---- Connect / Disconnect ------------------------------------------------------------

HRESULT CQuoteAPI::Connect(BSTR HostAddress, BSTR SystemName, BSTR AppID, LONG ConnectType, LONG* plRet) {
  if (!plRet) return E_POINTER;
  *plRet = connection_.Connect(BstrText(HostAddress), BstrText(SystemName), BstrText(AppID), ConnectType);
  return S_OK;
}

HRESULT CQuoteAPI::Disconnect() {
  connection_.Disconnect();
  return S_OK;
}

// ---- Subscriptions and reference data of later parts: their empty answers ---------

HRESULT CQuoteAPI::SubQuote(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) {
  qx::host::HostLink::Pin pin(*link_);
  subscriptions_.SubQuote(DataType, DataParameters, plSubCount);
  return S_OK;
}
HRESULT CQuoteAPI::UnsubQuote(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) {
  qx::host::HostLink::Pin pin(*link_);
  subscriptions_.UnsubQuote(DataType, DataParameters, plSubCount);
  return S_OK;
}

// ---- Reference data: answers of the parts still to come ---------------------------

HRESULT CQuoteAPI::SymbolLookup(LONG, BSTR, BSTR* pstrRet) { return SetOut(pstrRet, u""); }
HRESULT CQuoteAPI::GetSymbolName(BSTR, BSTR* pstrRet) { return SetOut(pstrRet, u""); }
HRESULT CQuoteAPI::GetInstrumentInfo(BSTR, BSTR, BSTR* bstrRetVal) { return SetOut(bstrRetVal, u""); }
HRESULT CQuoteAPI::GetHotMonthByDateTime(BSTR, BSTR, BSTR, BSTR* pstr) { return SetOut(pstr, u""); }
HRESULT CQuoteAPI::isHoliday(BSTR, BSTR, LONG* plRet) { return SetOut(plRet, 0); }
HRESULT CQuoteAPI::GetTradeingDays(BSTR, LONG, LONG* plRet) { return SetOut(plRet, 0); }
HRESULT CQuoteAPI::GetTradeingDate(BSTR, LONG, LONG, BSTR* bstrRet) { return SetOut(bstrRet, u""); }
HRESULT CQuoteAPI::GetListedDate(BSTR, BSTR* pstrDate) { return SetOut(pstrDate, u""); }
HRESULT CQuoteAPI::GetExpirationDate(BSTR, BSTR* pstrDate) { return SetOut(pstrDate, u""); }
HRESULT CQuoteAPI::GetExpireDateTimeSpan(LONG, BSTR, BSTR, BSTR, BSTR* pstr) { return SetOut(pstr, u""); }
HRESULT CQuoteAPI::GetDividendInfo(LONG, BSTR, LONG, BSTR* bstrRetVal) { return SetOut(bstrRetVal, u""); }
HRESULT CQuoteAPI::SetUserConfig(BSTR, LONG, BSTR) { return S_OK; }
HRESULT CQuoteAPI::QueryUserConfig(BSTR, LONG) { return S_OK; }
HRESULT CQuoteAPI::DelUserConfig(BSTR, LONG) { return S_OK; }
HRESULT CQuoteAPI::SubUserConfig(BSTR, LONG) { return S_OK; }
HRESULT CQuoteAPI::QueryCloud(BSTR, BSTR* strRid) { return SetOut(strRid, u""); }
HRESULT CQuoteAPI::GetCurrencyExchangeRate(BSTR, BSTR* ExchangeRate) { return SetOut(ExchangeRate, u""); }
HRESULT CQuoteAPI::GetProductCurrency(BSTR, BSTR* Currency) { return SetOut(Currency, u""); }
HRESULT CQuoteAPI::GetSymbolClassifications(BSTR, BSTR, BSTR, BSTR, BSTR, BSTR* RetVal) { return SetOut(RetVal, u""); }
HRESULT CQuoteAPI::GetContractVersion(BSTR, BSTR* bstrRetVal) { return SetOut(bstrRetVal, u""); }
HRESULT CQuoteAPI::isUnderlying(BSTR bstrSymbol, LONG* plRet) {
  return SetOut(plRet, CHostMessageHandler::IsUnderlyingSymbol(BstrText(bstrSymbol)) ? 1 : 0);
}

// ---- Pass-through services -------------------------------------------------------------

HRESULT CQuoteAPI::TopicPublish(BSTR strTopic, LONG lParam, BSTR strParam, VARIANT* pvParam) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.TopicPublish(BstrText(strTopic), lParam, BstrText(strParam), pvParam);
  return S_OK;
}
HRESULT CQuoteAPI::TopicSub(BSTR strTopic) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.TopicSub(BstrText(strTopic));
  return S_OK;
}
HRESULT CQuoteAPI::TopicUnsub(BSTR strTopic) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.TopicUnsub(BstrText(strTopic));
  return S_OK;
}
HRESULT CQuoteAPI::GeneralQuery(LONG lIndex, BSTR strQueryName, BSTR strQueryParam, LONG lContentEncodeType,
                                BSTR strAcctMask) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.GeneralQuery(lIndex, BstrText(strQueryName), BstrText(strQueryParam), lContentEncodeType,
                            BstrText(strAcctMask));
  return S_OK;
}
HRESULT CQuoteAPI::GetGeneralService(BSTR Key, BSTR* RetVal) {
  if (!RetVal) return E_POINTER;
  qx::host::HostLink::Pin pin(*link_);
  return SetOut(RetVal, passThrough_.GetGeneralService(BstrText(Key)));
}
HRESULT CQuoteAPI::SetGeneralService(BSTR Key, BSTR Val) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.SetGeneralService(BstrText(Key), BstrText(Val));
  return S_OK;
}
HRESULT CQuoteAPI::SetSubscriptionLevel(LONG lLevel) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.SetSubscriptionLevel(lLevel);
  return S_OK;
}
HRESULT CQuoteAPI::DoSomething(LONG lCommandType, LONG lParam, BSTR strParam, VARIANT* pvParam) {
  qx::host::HostLink::Pin pin(*link_);
  passThrough_.DoSomething(lCommandType, lParam, BstrText(strParam), pvParam);
  return S_OK;
}

// ---- Installation root -------------------------------------------------------------

std::u16string CQuoteAPI::InstallationRoot() {
  const std::u16string folder = link_->ModuleFolder();
  if (!folder.empty()) return RootFromModuleFolder(folder);
  const std::u16string systemName = link_->SystemName();
  for (const char16_t* base : {u"SOFTWARE\\QUILLMARK\\", u"SOFTWARE\\WOW6432Node\\QUILLMARK\\"}) {
    for (platform::RegistryView view : {platform::RegistryView::Default, platform::RegistryView::View64}) {
      std::optional<std::u16string> v =
          platform::RegGetString(platform::RegistryRoot::LocalMachine, base + systemName, u"Vanto", view);
      if (v && !v->empty()) {
        std::u16string value = v->substr(0, 130);  // 260 bytes
        const std::size_t slash = value.find_last_of(u"/\\");
        return slash == std::u16string::npos ? std::u16string() : value.substr(0, slash + 1);
      }
    }
  }
  return {};
}

}  // namespace qx::core
