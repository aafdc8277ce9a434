/*
 * Builds the components block behind the automation object, wires the components to each other,
 * and turns COM calls into calls on them. A call converts its BSTR arguments to text views,
 * forwards them to one component and writes the answer through the out-pointer, mostly returning
 * S_OK whatever the outcome was. The small port classes adapt the link, the message handler and
 * the pass-through services to the interfaces that the reference data and the workers expect.
 * Construction hands out pointers that share ownership of the whole block, and Teardown withdraws
 * them in a fixed order: callbacks first, then threads, bridge, data objects and modules.
 */
#include "core/quote_api.h"

#include <optional>
#include <utility>

#include "com/class_registry.h"
#include "com/module_lock.h"
#include "common/format.h"
#include "contracts/bridge.h"
#include "contracts/store.h"
#include "host/async_bridge_api.h"
#include "host/diagnostics/diagnostics.h"
#include "host/module_paths.h"
#include "include/qxquote/classes.h"
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "refdata/ref_data.h"
#include "subscribe/topics.h"

namespace qx::core {
namespace {

// Allocates with an explicit length, so embedded nulls survive and an empty view gives an
// allocated empty string, not a null BSTR. The caller of the API method owns the result and frees
// it.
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

// Cuts at the first, case-sensitive "Components" and keeps the separator before it:
// "C:\App\Components\x" gives "C:\App\". A folder without that word comes back unchanged.
std::u16string RootFromModuleFolder(std::u16string_view folder) {
  const std::size_t p = folder.find(u"Components");
  return std::u16string(p == std::u16string_view::npos ? folder : folder.substr(0, p));
}

// Keeps the module loaded while it lives.
struct ModuleHold {
  ModuleHold() noexcept { qx::com::ModuleLock(); }
  ~ModuleHold() { qx::com::ModuleUnlock(); }
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;
};

// The reference data's view of the host: the link and what the host message
// handler keeps (login type, general-service record).
class RefDataHostPort final : public qx::refdata::RefDataHost {
 public:
  RefDataHostPort(qx::host::HostLink& link, CHostMessageHandler& handler, PassThrough& passThrough)
      : link_(link), handler_(handler), passThrough_(passThrough) {}
  void WriteDebugLog(std::u16string_view text) override { link_.Log(text); }
  std::u16string ModuleFolder() override { return link_.ModuleFolder(); }
  std::u16string SystemName() override { return link_.SystemName(); }
  LONG LoginType() override { return handler_.LoginType(); }
  // The field is copied inside the callback, so no reference to the record leaves it. When the
  // callback does not run, the answer stays empty, which a caller cannot tell from an empty field.
  std::u16string GeneralServiceField(std::u16string_view key) override {
    std::u16string value;
    handler_.WithRecord(CHostMessageHandler::kGeneralService, [&](CBaseData& r) { value = r.GetStringByKey(key); });
    return value;
  }
  LONG InformationSource() override { return handler_.NexumPlt(); }
  bool QueryInformation(std::u16string_view key, std::u16string_view field, std::u16string* answer) override {
    // The local shared pointer keeps the bridge alive for the whole query, even if another thread
    // takes it out of the link meanwhile.
    const std::shared_ptr<CAsyncBridgeAPI> bridge = link_.SharedBridge();
    if (!bridge) return false;
    Variant name(field);
    // False is kept for "no bridge". An answer that is not a string still returns true, with the
    // text set to empty.
    Variant r = bridge->Query(qx::contracts::bridge::kQueryInformation, 1, key, &name);
    *answer = r.vt == VT_BSTR ? r.ToU16String() : std::u16string();
    return true;
  }
  std::u16string SymbolSearchNameField(std::u16string_view key) override {
    std::u16string value;
    handler_.WithRecord(CHostMessageHandler::kSymbolSearchName, [&](CBaseData& r) { value = r.GetStringByKey(key); });
    return value;
  }
  std::u16string MonthTableField(MonthTable table, std::u16string_view field) override {
    std::u16string value;
    // Any table value other than kHot reads the QUT record, so a new enumerator would land there
    // unless this choice is extended.
    handler_.WithRecord(
        table == MonthTable::kHot ? CHostMessageHandler::kHotMonthTable : CHostMessageHandler::kQutMonthTable,
        [&](CBaseData& r) { value = r.GetStringByKey(field); });
    return value;
  }
  bool LookupFutureOption(std::u16string_view key, std::u16string* option) override {
    return CHostMessageHandler::LookupFutureOption(key, option);
  }
  // True means that a bridge was there when checked and the topic was handed on; it does not say
  // that the host accepted it.
  bool PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) override {
    if (!link_.SharedBridge()) return false;
    passThrough_.TopicPublish(topic, lParam, strParam, nullptr);
    return true;
  }
  std::u16string GreeksSettingsField(std::u16string_view key) override {
    std::u16string value;
    handler_.WithRecord(CHostMessageHandler::kGreeksSettings, [&](CBaseData& r) { value = r.GetStringByKey(key); });
    return value;
  }
  LONG GreeksSettingsStatus() override {
    LONG status = 0;
    // Zero stands both for a status of 0 and for a record or field that is not there.
    handler_.WithRecord(CHostMessageHandler::kGreeksSettings,
                        [&](CBaseData& r) { status = r.GetI4ByKey(u"Status", 0); });
    return status;
  }
  std::u16string GreeksAdapter() override { return handler_.GreeksAdapter(); }
  // Both outputs are written only inside the callback, so the caller has to test the result before
  // it uses them.
  bool ContractListNameValue(Variant* value, LONGLONG* length) override {
    return handler_.WithRecord(CHostMessageHandler::kContractListName, [&](CBaseData& r) {
      r.GetValue(qx::contracts::store::kKindHash, Variant(u"ContractListName"), value->Receive());
      *length = r.GetI8ByKey(u"ContractListNameLen", 0);
    });
  }

 private:
  qx::host::HostLink& link_;
  CHostMessageHandler& handler_;
  PassThrough& passThrough_;
};

// What the host message handler tells the reference data.
class RefDataHookPort final : public RefDataHooks {
 public:
  explicit RefDataHookPort(qx::refdata::ReferenceData& refData) : refData_(refData) {}
  void OpenLocalDatabases() override { refData_.OpenLocalDatabases(); }
  void ClearDisplayNameCaches() override { refData_.ClearDisplayNameCaches(); }
  void ClearInstrumentInfoCache() override { refData_.ClearInstrumentInfoCache(); }
  void ClearHotChangeCache() override { refData_.ClearHotChangeCache(); }
  // Equal keys are cleared once: ("A", "A") makes one call, ("A", "B") makes two.
  void ClearHotChangeEntries(std::u16string_view key1, std::u16string_view key2) override {
    refData_.ClearHotChangeEntries(key1);
    if (key2 != key1) refData_.ClearHotChangeEntries(key2);
  }
  void ReloadContractNameList() override { refData_.LoadContractListNames(); }

 private:
  qx::refdata::ReferenceData& refData_;
};

// The sub-command thread's view of the reference data: tick sizes of new data
// objects. The change-type maps are not kept yet (no entry).
class SubCommandRefData final : public qx::subscribe::ReferenceData {
 public:
  explicit SubCommandRefData(qx::refdata::ReferenceData& refData) : refData_(refData) {}
  // The status of the lookup is dropped; a caller sees only the text, which is empty when the
  // lookup wrote nothing.
  std::u16string InstrumentInfo(std::u16string_view type, std::u16string_view symbol) override {
    std::u16string answer;
    refData_.GetInstrumentInfo(type, symbol, &answer);
    return answer;
  }
  bool LookupChangeType(qx::subscribe::ChangeTypeMap, std::u16string_view, LONG*) override { return false; }

 private:
  qx::refdata::ReferenceData& refData_;
};

// Only the request wait comes from the core settings; the other options keep the defaults of their
// type.
qx::refdata::HotMonths::Options HotOptions(const CoreSettings& settings) {
  qx::refdata::HotMonths::Options options;
  options.requestWaitMs = settings.hotChangeWaitMs;
  return options;
}

}  // namespace

// ---- Construction and teardown --------------------------------------------------

struct CQuoteAPI::Components {
  // Members are built in the order they are declared below, whatever the order here. The
  // connection therefore gets references to the handler and the delivery, and the pass-through one
  // to the handler, before those objects exist. Their constructors may keep such references but
  // must not call through them.
  Components()
      : settings(CoreSettings::Load(RootFromModuleFolder(qx::host::OwnModuleFolder()))),
        link(std::make_shared<qx::host::HostLink>()),
        objects([this] { return InstallationRoot(); }),
        workers(link, qx::subscribe::WorkerSettings{settings.workerStopMs, settings.stopCommandWaitMs,
                                                    settings.releaseCycleMs}),
        connection(settings, link, Connection::Parts{workers, dispatcher, handler, delivery}),
        passThrough(connection, dispatcher, handler, settings.internalAppKey),
        handler(connection, passThrough, dispatcher),
        subscriptions(handler, dispatcher, workers),
        delivery(workers, dispatcher, passThrough),
        refDataHost(*link, handler, passThrough),
        refData(refDataHost, settings.dbOpenRetryMs, HotOptions(settings)),
        refDataHooks(refData),
        subCommandRefData(refData) {}

  std::u16string InstallationRoot();

  // Declared first, so it is destroyed last: the destructors of all other members still run with
  // the module held.
  ModuleHold moduleHold;  // late callers run this module's code
  // Settings and link stay ahead of the rest because the initialisers of later members read the
  // settings and dereference the link.
  const CoreSettings settings;
  const std::shared_ptr<qx::host::HostLink> link;
  qx::host::ObjectFactory objects;
  qx::subscribe::SubscriptionWorkers workers;
  EventDispatcher dispatcher;
  Connection connection;
  PassThrough passThrough;
  CHostMessageHandler handler;
  qx::subscribe::SubscriptionEngine subscriptions;
  qx::subscribe::SubscriptionDelivery delivery;
  RefDataHostPort refDataHost;
  qx::refdata::ReferenceData refData;
  RefDataHookPort refDataHooks;
  SubCommandRefData subCommandRefData;
};

// The connection point takes the dispatcher's address from the block, so c_ has to stay declared
// before point_ in the class.
CQuoteAPI::CQuoteAPI() : c_(std::make_shared<Components>()), point_(&c_->dispatcher, this) {
  // An aliasing pointer: it points at the connection but shares ownership of the whole block. A
  // host callback that holds it keeps every component alive, not just the connection.
  c_->connection.OpenCallbacks(std::shared_ptr<Connection>(c_, &c_->connection));
  c_->passThrough.SetRecordTable(&c_->workers.Objects());
  c_->handler.SetRefDataHooks(&c_->refDataHooks);
}

// Covers an object destroyed without a final release. After FinalRelease this call returns at
// once, because tornDown_ is set.
CQuoteAPI::~CQuoteAPI() { Teardown(); }

// Attaches what needs the finished block: the event thread's host and the ports of the sub-command
// thread. Teardown undoes both with DetachHost and DetachPorts.
HRESULT CQuoteAPI::FinalConstruct() {
  c_->dispatcher.SetHost(std::shared_ptr<EventDispatcherHost>(c_, &c_->connection));
  qx::subscribe::SubCommandPorts ports;
  ports.objects = &c_->objects;
  ports.events = &c_->dispatcher;
  ports.storeSink = c_->connection.StoreSink();
  ports.publisher = &c_->passThrough;
  ports.refData = &c_->subCommandRefData;
  // The owner pointer keeps the block alive for a thread that still uses the raw port pointers
  // above it, since those point into the block.
  ports.owner = c_;
  c_->workers.AttachPorts(ports);
  return S_OK;
}

void CQuoteAPI::FinalRelease() { Teardown(); }

// The flag is a plain bool, so the calls from FinalRelease and the destructor must not overlap.
// The steps depend on their order: users of a component are cut off or stopped before the
// component's data is released.
void CQuoteAPI::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  Components& c = *c_;
  // No host callback may start from here on.
  c.connection.CloseCallbacks();
  // The worker threads stop using the components (waits for a use in
  // progress; one that outlasts the wait holds the components).
  c.workers.DetachPorts(c.settings.workerStopMs);
  // 1. Stop command, exit event.
  c.workers.QueueStop();
  // 2. The event thread.
  c.dispatcher.StopThread(c.settings.eventThreadStopMs);
  // Comes after the stop of the event thread, which uses this host for its upcalls.
  c.dispatcher.DetachHost();
  // 3. Storage records; tell the bridge Disconnect.
  c.passThrough.DestroyStorageRecords();
  // The stop command may already have taken the bridge, so it can be null here. The copy lives
  // only for this statement and is gone before step 6 takes the bridge for destruction.
  if (std::shared_ptr<CAsyncBridgeAPI> bridge = c.link->SharedBridge()) bridge->Disconnect();
  // 4. System records.
  c.handler.DestroySystemRecords();
  // 5. Sub-command and release threads (bounded; given up when stuck).
  c.workers.StopThreads();
  // 6. The bridge, when the stop command did not release it.
  qx::host::DestroyBridge(c.link->Slot().Take(), c.settings.workerStopMs);
  // 7. Data objects and subscription records.
  c.workers.ReleaseDataObjects();
  // 8, 9. Re-subscribe threads.
  c.workers.WaitReSubscribes();
  // 10. Sinks and modules.
  c.dispatcher.UnadviseAll();
  // Last, since objects made by the factory are released in step 7 and their code must stay loaded
  // until then.
  c.objects.FreeModules();
}

// ---- Connect / Disconnect ------------------------------------------------------------

HRESULT CQuoteAPI::Connect(BSTR HostAddress, BSTR SystemName, BSTR AppID, LONG ConnectType, LONG* plRet) {
  // Checked before connecting, so no connection is attempted whose result could not be delivered.
  // The outcome goes to *plRet; the HRESULT is S_OK even when connecting failed.
  if (!plRet) return E_POINTER;
  *plRet = c_->connection.Connect(BstrText(HostAddress), BstrText(SystemName), BstrText(AppID), ConnectType);
  return S_OK;
}

HRESULT CQuoteAPI::Disconnect() {
  c_->connection.Disconnect();
  return S_OK;
}

// ---- Subscriptions and reference data of later parts: their empty answers ---------

HRESULT CQuoteAPI::SubQuote(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) {
  // The pin is scoped to the method and so covers the whole call into the engine. The outcome
  // travels through plSubCount alone, as the HRESULT is S_OK in every case.
  qx::host::HostLink::Pin pin(*c_->link);
  c_->subscriptions.SubQuote(DataType, DataParameters, plSubCount);
  return S_OK;
}
HRESULT CQuoteAPI::UnsubQuote(LONG DataType, IDispatch* DataParameters, LONG* plSubCount) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->subscriptions.UnsubQuote(DataType, DataParameters, plSubCount);
  return S_OK;
}

// ---- Reference data (the rest: answers of the parts still to come) ---------------------------

HRESULT CQuoteAPI::SymbolLookup(LONG SymbolType, BSTR Keyword, BSTR* pstrRet) {
  // SetOut tests the pointer too, but only after the lookup has been done; this test avoids the
  // work.
  if (!pstrRet) return E_POINTER;
  return SetOut(pstrRet, c_->refData.SymbolLookup(SymbolType, BstrText(Keyword)));
}
HRESULT CQuoteAPI::GetSymbolName(BSTR Keyword, BSTR* pstrRet) {
  if (!pstrRet) return E_POINTER;
  // Three answers are possible, all with S_OK: no value gives a null BSTR, an empty name gives an
  // allocated empty string, and a name gives its text.
  const std::optional<std::u16string> name = c_->refData.GetSymbolName(BstrText(Keyword));
  if (!name) {
    *pstrRet = nullptr;  // a hot or QUT identifier that stands for no contract
    return S_OK;
  }
  return SetOut(pstrRet, *name);
}
HRESULT CQuoteAPI::GetInstrumentInfo(BSTR bstrType, BSTR bstrSymbolID, BSTR* bstrRetVal) {
  if (!bstrRetVal) return E_POINTER;
  std::u16string answer;
  const HRESULT status = c_->refData.GetInstrumentInfo(BstrText(bstrType), BstrText(bstrSymbolID), &answer);
  // The text is stored before the status is returned, so the out-pointer is set even when the
  // status is a failure.
  SetOut(bstrRetVal, answer);
  return status;
}
HRESULT CQuoteAPI::GetHotMonthByDateTime(BSTR bstrSymbol, BSTR bstrDate, BSTR bstrTime, BSTR* pstr) {
  if (!pstr) return E_POINTER;
  return SetOut(pstr, c_->refData.GetHotMonthByDateTime(BstrText(bstrSymbol), BstrText(bstrDate), BstrText(bstrTime)));
}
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
// Uses a static function of the handler and none of the components, so it needs neither a pin nor
// a connection.
HRESULT CQuoteAPI::isUnderlying(BSTR bstrSymbol, LONG* plRet) {
  return SetOut(plRet, CHostMessageHandler::IsUnderlyingSymbol(BstrText(bstrSymbol)) ? 1 : 0);
}

// ---- Pass-through services -------------------------------------------------------------

HRESULT CQuoteAPI::TopicPublish(BSTR strTopic, LONG lParam, BSTR strParam, VARIANT* pvParam) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.TopicPublish(BstrText(strTopic), lParam, BstrText(strParam), pvParam);
  return S_OK;
}
HRESULT CQuoteAPI::TopicSub(BSTR strTopic) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.TopicSub(BstrText(strTopic));
  return S_OK;
}
HRESULT CQuoteAPI::TopicUnsub(BSTR strTopic) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.TopicUnsub(BstrText(strTopic));
  return S_OK;
}
HRESULT CQuoteAPI::GeneralQuery(LONG lIndex, BSTR strQueryName, BSTR strQueryParam, LONG lContentEncodeType,
                                BSTR strAcctMask) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.GeneralQuery(lIndex, BstrText(strQueryName), BstrText(strQueryParam), lContentEncodeType,
                               BstrText(strAcctMask));
  return S_OK;
}
HRESULT CQuoteAPI::GetGeneralService(BSTR Key, BSTR* RetVal) {
  // Tested before the pin is taken and the service is asked, so a null pointer costs no host call.
  if (!RetVal) return E_POINTER;
  qx::host::HostLink::Pin pin(*c_->link);
  return SetOut(RetVal, c_->passThrough.GetGeneralService(BstrText(Key)));
}
HRESULT CQuoteAPI::SetGeneralService(BSTR Key, BSTR Val) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.SetGeneralService(BstrText(Key), BstrText(Val));
  return S_OK;
}
HRESULT CQuoteAPI::SetSubscriptionLevel(LONG lLevel) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.SetSubscriptionLevel(lLevel);
  return S_OK;
}
HRESULT CQuoteAPI::DoSomething(LONG lCommandType, LONG lParam, BSTR strParam, VARIANT* pvParam) {
  qx::host::HostLink::Pin pin(*c_->link);
  c_->passThrough.DoSomething(lCommandType, lParam, BstrText(strParam), pvParam);
  // Command 101 has a second, local part that runs after the pass-through has returned, and only
  // with a bridge present and the link connected. Other commands end with the pass-through.
  if (lCommandType == 101 && c_->link->Bridge() && c_->link->State() == qx::host::kStateConnected)
    c_->refData.CopyPlumtartDb();
  return S_OK;
}

// ---- Installation root -------------------------------------------------------------

std::u16string CQuoteAPI::Components::InstallationRoot() {
  // The link's module folder has priority; the registry is read only while that folder is empty.
  const std::u16string folder = link->ModuleFolder();
  if (!folder.empty()) return RootFromModuleFolder(folder);
  const std::u16string systemName = link->SystemName();
  // Up to four reads, in this order: the plain key in the default and the 64-bit view, then the
  // WOW6432Node key in both. The first non-empty value ends the search.
  for (const char16_t* base : {u"SOFTWARE\\QUILLMARK\\", u"SOFTWARE\\WOW6432Node\\QUILLMARK\\"}) {
    for (platform::RegistryView view : {platform::RegistryView::Default, platform::RegistryView::View64}) {
      std::optional<std::u16string> v =
          platform::RegGetString(platform::RegistryRoot::LocalMachine, base + systemName, u"Vanto", view);
      if (v && !v->empty()) {
        // The value is cut to 130 characters before the folder is taken from it, so a longer path
        // loses its tail first. "C:\App\bin\x.exe" gives "C:\App\bin\", with the separator kept.
        std::u16string value = v->substr(0, 130);  // 260 bytes
        const std::size_t slash = value.find_last_of(u"/\\");
        // A value without any separator answers an empty root and still ends the search; the
        // remaining keys are not tried.
        return slash == std::u16string::npos ? std::u16string() : value.substr(0, slash + 1);
      }
    }
  }
  return {};
}

}  // namespace qx::core
