#include "core/quote_api.h"

#include <optional>
#include <utility>

#include "com/apartment.h"
#include "com/class_registry.h"
#include "common/format.h"
#include "host/module_paths.h"
#include "include/qxquote/classes.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "server/diagnostics/diagnostics.h"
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

// Bridges kept alive by the calls in progress on this thread, per object.
struct BridgePin {
  const void* owner;
  std::shared_ptr<CAsyncBridgeAPI> bridge;
  BridgePin* prev;
};
// The innermost pin of the calling thread.
const platform::ThreadSlot& PinSlot() {
  static const platform::ThreadSlot slot;
  return slot;
}
BridgePin* CurrentPins() { return static_cast<BridgePin*>(PinSlot().Get()); }

class ScopedBridgePin {
 public:
  ScopedBridgePin(const void* owner, std::shared_ptr<CAsyncBridgeAPI> bridge)
      : pin_{owner, std::move(bridge), CurrentPins()} {
    PinSlot().Set(&pin_);
  }
  ~ScopedBridgePin() { PinSlot().Set(pin_.prev); }
  ScopedBridgePin(const ScopedBridgePin&) = delete;
  ScopedBridgePin& operator=(const ScopedBridgePin&) = delete;

 private:
  BridgePin pin_;
};

#define QX_PIN_BRIDGE() ScopedBridgePin bridgePin_(this, workers_.Core().bridge.Get())

std::u16string RootFromModuleFolder(std::u16string_view folder) {
  const std::size_t p = folder.find(u"Components");
  return std::u16string(p == std::u16string_view::npos ? folder : folder.substr(0, p));
}

}  // namespace

// ---- CallGate ----------------------------------------------------------------

bool CallGate::Enter() noexcept {
  inside_.fetch_add(1, std::memory_order_acq_rel);
  if (closed_.load(std::memory_order_acquire)) {
    Leave();
    return false;
  }
  return true;
}

void CallGate::Close(std::uint32_t waitMs) noexcept {
  closed_.store(true, std::memory_order_release);
  for (std::uint32_t waited = 0; inside_.load(std::memory_order_acquire) > 0 && waited < waitMs; waited += 5)
    platform::Sleep(5);
}

// ---- Construction and teardown --------------------------------------------------

CQuoteAPI::CQuoteAPI()
    : settings_(CoreSettings::Load(RootFromModuleFolder(qx::host::OwnModuleFolder()))),
      workers_(settings_),
      point_(&dispatcher_, this),
      handler_(static_cast<CHostMessageContext&>(*this)),
      passThrough_(static_cast<CHostMessageContext&>(*this), handler_, settings_.internalAppKey),
      subscriptions_(static_cast<CHostMessageContext&>(*this), handler_, workers_),
      delivery_(workers_.Core(), static_cast<DeliveryHost&>(*this)) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::u16string common = platform::GetCommonDataFolder();
  if (common.empty()) common = u"C:/ProgramData";
  commonDataFolder_ = std::move(common);
}

CQuoteAPI::~CQuoteAPI() { Teardown(); }

HRESULT CQuoteAPI::FinalConstruct() {
  dispatcher_.SetHost(static_cast<EventDispatcherHost*>(this));
  workers_.Core().host.Attach(static_cast<SubCommandHost*>(this));
  return S_OK;
}

void CQuoteAPI::FinalRelease() { Teardown(); }

void CQuoteAPI::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  // No host callback may start from here on.
  callbacks_.Close(settings_.workerStopMs);
  // The sub-command thread stops using the object (waits for a use in progress).
  workers_.Core().host.Detach(settings_.workerStopMs);
  // 1. Stop command, exit event.
  workers_.QueueStop();
  // 2. The event thread.
  dispatcher_.StopThread(settings_.eventThreadStopMs);
  dispatcher_.DetachHost();
  // 3. Storage records; tell the bridge Disconnect.
  passThrough_.DestroyStorageRecords();
  if (std::shared_ptr<CAsyncBridgeAPI> bridge = workers_.Core().bridge.Get()) bridge->Disconnect();
  // 4. System records.
  handler_.DestroySystemRecords();
  // 5. Sub-command and release threads (bounded; given up when stuck).
  workers_.StopThreads();
  // 6. The bridge, when the stop command did not release it.
  DestroyBridge(workers_.Core().bridge.Take(), settings_.workerStopMs);
  // 7. Data objects and subscription records.
  workers_.ReleaseDataObjects();
  // 8, 9. Re-subscribe threads.
  workers_.WaitReSubscribes();
  // 10. Sinks and modules.
  dispatcher_.UnadviseAll();
  {
    std::lock_guard guard(moduleCacheLock_);
    for (auto& e : moduleCache_) platform::FreeModule(e.value);
    moduleCache_.RemoveAll();
  }
  CoUninitialize();
}

// ---- IConnectionPointContainer ---------------------------------------------------

namespace {
class PointEnum : public qx::com::ObjectRoot, public IEnumConnectionPoints {
 public:
  QX_INTERFACES(PointEnum, QX_INTERFACE(IEnumConnectionPoints))
  explicit PointEnum(ComPtr<IConnectionPoint> point, ULONG pos = 0) : point_(std::move(point)), pos_(pos) {}
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out || (count != 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    if (count > 0 && pos_.exchange(1) == 0) {
      point_.CopyTo(&out[0]);
      n = 1;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    if (count == 0) return S_OK;
    return pos_.exchange(1) == 0 && count == 1 ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    ComPtr<IEnumConnectionPoints> e;
    HRESULT hr = qx::com::MakeObject<PointEnum>(&e, static_cast<PointEnum**>(nullptr), point_, pos_.load());
    *ppEnum = SUCCEEDED(hr) ? e.Detach() : nullptr;
    return hr;
  }

 private:
  ComPtr<IConnectionPoint> point_;
  std::atomic<ULONG> pos_;
};
}  // namespace

HRESULT CQuoteAPI::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  ComPtr<IEnumConnectionPoints> e;
  HRESULT hr = qx::com::MakeObject<PointEnum>(&e, static_cast<PointEnum**>(nullptr), ComPtr<IConnectionPoint>(&point_));
  *ppEnum = SUCCEEDED(hr) ? e.Detach() : nullptr;
  return hr;
}

HRESULT CQuoteAPI::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  if (!IsEqualIID(riid, IidOf<_IQuoteAPIEvents>())) return CONNECT_E_NOCONNECTION;
  point_.AddRef();
  *ppCP = &point_;
  return S_OK;
}

// ---- Connect / Disconnect ------------------------------------------------------------

HRESULT CQuoteAPI::Connect(BSTR HostAddress, BSTR SystemName, BSTR AppID, LONG ConnectType, LONG* plRet) {
  if (!plRet) return E_POINTER;
  *plRet = 0;
  WorkerCore& w = workers_.Core();
  {
    std::lock_guard guard(textLock_);
    systemName_ = BstrText(SystemName);
    appKey_ = BstrText(AppID) == u"API" ? settings_.defaultAppKey : BstrText(AppID);
  }
  platform::CriticalSectionGuard connection(connectionLock_);
  // A stop command left queued by a Disconnect runs first, so that the kept
  // state below is never that of a released connection.
  workers_.FinishPendingStop();
  const LONG state = w.connectionState.load();
  if ((state == 2 || state == 1) && w.bridge.Has() && dispatcher_.ThreadRunning()) {
    *plRet = state;
    return S_OK;
  }
  w.disconnecting.store(0);
  w.connectionState.store(1);
  DestroyBridge(w.bridge.Take(), settings_.workerStopMs);
  dispatcher_.StartThread();
  workers_.StartThreads();

  auto bridge = std::make_shared<CAsyncBridgeAPI>();
  if (bridge->Create(static_cast<CAsyncEventReceiver*>(this)) == 0) {
    DestroyBridge(std::move(bridge), 0);
    return S_OK;  // no bridge: 0
  }
  w.bridge.Set(bridge);
  bridge->RegisterTopic(u"QUOTEAPI", 1);
  std::u16string appKey = GetApplicationKey();
  Variant answer = bridge->Connect(BstrText(HostAddress), BstrText(SystemName), appKey, ConnectType);
  LONG result;
  if (answer.vt == VT_EMPTY) {
    result = 1;
  } else if (answer.vt == VT_BSTR) {
    w.connectionState.store(0);
    const std::u16string text = answer.ToU16String();
    result = -9;
    const std::size_t open = text.find(u'(');
    if (open != std::u16string::npos) {
      const std::size_t close = text.find(u')', open + 1);
      if (close != std::u16string::npos) {
        // Leading decimal digits (with a sign) of the part in parentheses; other text reads 0.
        const std::u16string_view inner = std::u16string_view(text).substr(open + 1, close - open - 1);
        std::size_t i = 0;
        bool negative = false;
        if (i < inner.size() && (inner[i] == u'-' || inner[i] == u'+')) negative = inner[i++] == u'-';
        std::int64_t n = 0;
        while (i < inner.size() && inner[i] >= u'0' && inner[i] <= u'9' && n < INT32_MAX)
          n = n * 10 + (inner[i++] - u'0');
        result = static_cast<LONG>(negative ? -n : n);
      }
    }
    dispatcher_.PostCommandMsg(1, 1, text);
  } else {
    result = 2;
  }
  *plRet = w.bridge.Has() ? result : 0;
  return S_OK;
}

HRESULT CQuoteAPI::Disconnect() {
  WorkerCore& w = workers_.Core();
  platform::CriticalSectionGuard connection(connectionLock_);
  w.disconnecting.store(1);
  dispatcher_.StopThread(settings_.eventThreadStopMs);
  std::shared_ptr<CAsyncBridgeAPI> bridge = w.bridge.Get();
  if (!bridge) return S_OK;
  bridge->Disconnect();
  handler_.DestroySystemRecords();
  workers_.QueueStop();
  return S_OK;
}

// ---- Subscriptions and reference data of later parts: their empty answers ---------

HRESULT CQuoteAPI::SubQuote(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) {
  QX_PIN_BRIDGE();
  subscriptions_.SubQuote(DataType, DataParameters, plSubCount);
  return S_OK;
}
HRESULT CQuoteAPI::UnsubQuote(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) {
  QX_PIN_BRIDGE();
  subscriptions_.UnsubQuote(DataType, DataParameters, plSubCount);
  return S_OK;
}

// ---- Sub-command thread services ---------------------------------------------------

std::u16string CQuoteAPI::InstrumentInfo(std::u16string_view type, std::u16string_view symbol) {
  BStr t(type), s(symbol);
  BSTR out = nullptr;
  GetInstrumentInfo(t, s, &out);
  std::u16string text = BstrText(out);
  SysFreeString(out);
  return text;
}

bool CQuoteAPI::LookupChangeType(int which, std::u16string_view key, LONG* value) {
  const std::u16string text = GetChangeTypeText(which, key);
  if (text.empty()) return false;
  *value = static_cast<LONG>(qx::subscribe::ParseInt64(text));
  return true;
}

void CQuoteAPI::PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) {
  QX_PIN_BRIDGE();
  passThrough_.TopicPublish(topic, lParam, strParam, nullptr);
}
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
  QX_PIN_BRIDGE();
  passThrough_.TopicPublish(BstrText(strTopic), lParam, BstrText(strParam), pvParam);
  return S_OK;
}
HRESULT CQuoteAPI::TopicSub(BSTR strTopic) {
  QX_PIN_BRIDGE();
  passThrough_.TopicSub(BstrText(strTopic));
  return S_OK;
}
HRESULT CQuoteAPI::TopicUnsub(BSTR strTopic) {
  QX_PIN_BRIDGE();
  passThrough_.TopicUnsub(BstrText(strTopic));
  return S_OK;
}
HRESULT CQuoteAPI::GeneralQuery(LONG lIndex, BSTR strQueryName, BSTR strQueryParam, LONG lContentEncodeType,
                                BSTR strAcctMask) {
  QX_PIN_BRIDGE();
  passThrough_.GeneralQuery(lIndex, BstrText(strQueryName), BstrText(strQueryParam), lContentEncodeType,
                            BstrText(strAcctMask));
  return S_OK;
}
HRESULT CQuoteAPI::GetGeneralService(BSTR Key, BSTR* RetVal) {
  if (!RetVal) return E_POINTER;
  QX_PIN_BRIDGE();
  return SetOut(RetVal, passThrough_.GetGeneralService(BstrText(Key)));
}
HRESULT CQuoteAPI::SetGeneralService(BSTR Key, BSTR Val) {
  QX_PIN_BRIDGE();
  passThrough_.SetGeneralService(BstrText(Key), BstrText(Val));
  return S_OK;
}
HRESULT CQuoteAPI::SetSubscriptionLevel(LONG lLevel) {
  QX_PIN_BRIDGE();
  passThrough_.SetSubscriptionLevel(lLevel);
  return S_OK;
}
HRESULT CQuoteAPI::DoSomething(LONG lCommandType, LONG lParam, BSTR strParam, VARIANT* pvParam) {
  QX_PIN_BRIDGE();
  passThrough_.DoSomething(lCommandType, lParam, BstrText(strParam), pvParam);
  return S_OK;
}

// ---- Receivers ------------------------------------------------------------------------

Variant CQuoteAPI::OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) {
  if (!callbacks_.Enter()) return Variant();
  QX_PIN_BRIDGE();
  Variant answer = handler_.OnSystemCommand(type, code, text, pvParam);
  callbacks_.Leave();
  return answer;
}

bool CQuoteAPI::OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                           VARIANT* pvParam) {
  if (!callbacks_.Enter()) return false;
  QX_PIN_BRIDGE();
  const bool answer = handler_.OnSetTopic(topic, msgType, lParam, strParam, pvParam);
  callbacks_.Leave();
  return answer;
}

void CQuoteAPI::OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) {
  if (!callbacks_.Enter()) return;
  {
    QX_PIN_BRIDGE();
    handler_.OnDataUpdate(record, value, text);
  }
  callbacks_.Leave();
}

// ---- Context and dispatcher host ----------------------------------------------------------

CAsyncBridgeAPI* CQuoteAPI::Bridge() {
  for (BridgePin* p = CurrentPins(); p; p = p->prev)
    if (p->owner == this) return p->bridge.get();
  // Outside a pinned call: the slot's bridge (kept alive by the slot).
  return workers_.Core().bridge.Get().get();
}

void CQuoteAPI::WriteDebugLog(std::u16string_view text) {
  std::shared_ptr<CAsyncBridgeAPI> bridge = workers_.Core().bridge.Get();
  ::WriteDebugLog(bridge.get(), text);
}

void CQuoteAPI::WriteBridgeLog(std::u16string_view text) {
  if (std::shared_ptr<CAsyncBridgeAPI> bridge = workers_.Core().bridge.Get()) bridge->WriteLog(text);
}

std::u16string CQuoteAPI::GetModuleFolder() {
  std::lock_guard guard(textLock_);
  return moduleFolder_;
}
void CQuoteAPI::SetModuleFolder(std::u16string_view folder) {
  std::lock_guard guard(textLock_);
  moduleFolder_ = folder;
}
std::u16string CQuoteAPI::GetApplicationKey() {
  std::lock_guard guard(textLock_);
  return appKey_;
}

void CQuoteAPI::OnUnresolvedQuoteData(LONG symbolType, LONG dataType, const std::u16string& topic) {
  if (workers_.BoundCookie(topic) != 0) PostReSubscribe(symbolType, dataType, topic);
}

void CQuoteAPI::PostReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic) {
  if (!dispatcher_.ThreadRunning()) return;
  const DWORD id = workers_.PostReSubscribe(symbolType, dataType, topic);
  if (id == 0) return;
  WriteDebugLog(
      qx::FormatW(u"ThreadID. m_dwThreadFireID=%d, m_dwThreadIDReleaseData=%d, m_dwThreadIDSubCommand=%d, "
                  u"dwprocReSubQuote=%d, strTopic=%s.",
                  dispatcher_.ThreadId(), workers_.ReleaseThreadId(), workers_.SubCommandThreadId(), id, topic));
}

// ---- CreateObjectByProgID ---------------------------------------------------------------

std::u16string CQuoteAPI::InstallationRoot() {
  const std::u16string folder = GetModuleFolder();
  if (!folder.empty()) return RootFromModuleFolder(folder);
  std::u16string systemName;
  {
    std::lock_guard guard(textLock_);
    systemName = systemName_;
  }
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

ComPtr<IDispatch> CQuoteAPI::CreateObjectByProgID(std::u16string_view progId) {
  struct Known {
    const char16_t* progId;
    const CLSID* clsid;
  };
  static const Known kKnown[] = {
      {qxquote::kDataParametersProgId, &qxquote::CLSID_DataParameters},
      {qxquote::kPriceByVolumeProgId, &qxquote::CLSID_PriceByVolume},
      {qxquote::kPriceByVolumeItemProgId, &qxquote::CLSID_PriceByVolumeItem},
      {qxquote::kOptionGreeksProgId, &qxquote::CLSID_OptionGreeks},
      {qxquote::kQuoteDataFutureProgId, &qxquote::CLSID_QuoteDataFuture},
      {qxquote::kQuoteDataOptionProgId, &qxquote::CLSID_QuoteDataOption},
      {u"Vanto.QuoteGeneralData.1", &qxquote::CLSID_GeneralData},
      {qxquote::kQuoteDataStockProgId, &qxquote::CLSID_QuoteDataStock},
      {qxquote::kTechanicalAnalysisProgId, &qxquote::CLSID_TechanicalAnalysis},
      {qxquote::kTechanicalAnalysisItemProgId, &qxquote::CLSID_TechanicalAnalysisItem},
      {qxquote::kTimeAndSalesProgId, &qxquote::CLSID_TimeAndSales},
      {qxquote::kTimeAndSalesItemProgId, &qxquote::CLSID_TimeAndSalesItem},
      {u"Vanto.UseDefQuote.1", &qxquote::CLSID_UsedefQuote},
  };
  const std::u16string root = InstallationRoot();
  if (root.empty()) return nullptr;
  const bool database = progId == u"Vanto.RecordSet.1" || progId == u"Vanto.RecordItem.1";
  const std::u16string path = root + (database ? u"Components/x64/QXDataBaseAPI64.so" : u"Components/QXQuoteAPI64.so");
  CLSID clsid{};
  bool found = false;
  for (const Known& k : kKnown)
    if (progId == k.progId) {
      clsid = *k.clsid;
      found = true;
    }
  for (int attempt = 0; !found && attempt <= 60; ++attempt) {
    found = SUCCEEDED(CLSIDFromProgID(std::u16string(progId).c_str(), &clsid));
    if (!found && attempt < 60) platform::Sleep(50);
  }
  if (!found) return nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::ModuleHandle module = nullptr;
    bool cached = false;
    {
      std::lock_guard guard(moduleCacheLock_);
      if (platform::ModuleHandle* m = moduleCache_.Find(path)) {
        module = *m;
        cached = true;
      }
    }
    // The folder switch matters only while a module loads (its dependencies
    // resolve from Components); a cached module creates objects without it.
    std::optional<qx::host::ScopedLoadDirectory> directory;
    if (!module) {
      directory.emplace(root + u"Components/");
      module = platform::LoadModule(path);
    }
    ComPtr<IDispatch> disp;
    if (module) {
      using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
      auto get = reinterpret_cast<GetClassObjectFn>(platform::GetModuleSymbol(module, "DllGetClassObject"));
      ComPtr<IClassFactory> factory;
      if (get && SUCCEEDED(get(clsid, IID_IClassFactory, factory.ReleaseAndGetVoidAddress())) && factory)
        factory->CreateInstance(nullptr, IID_IDispatch, disp.ReleaseAndGetVoidAddress());
    }
    if (disp) {
      if (!cached) {
        std::lock_guard guard(moduleCacheLock_);
        if (moduleCache_.Contains(path))
          platform::FreeModule(module);
        else
          moduleCache_.SetAt(path, module);
      }
      return disp;
    }
    if (module && !cached) platform::FreeModule(module);
    if (attempt < 2) platform::Sleep(200);
  }
  return nullptr;
}

}  // namespace qx::core
