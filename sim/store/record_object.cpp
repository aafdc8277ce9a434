// The store record object (CLSID_BaseData): IBaseData over one engine record,
// its _IBaseDataEvents connection point, and the control functions.
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "com/class_registry.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "com/git.h"
#include "com/module_lock.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "sim/store/store_control.h"

// Private interface through which the control functions reach the engine
// record behind an object of this store.
struct IBaseDataEngineAccess : IUnknown {
  virtual std::shared_ptr<sim::store::Record> EngineRecord() noexcept = 0;
};
QX_DEFINE_IID(IBaseDataEngineAccess, ::qx::com::GuidFromText("{CEB9871F-6F4F-41A7-A7E1-7A7ED420EFC2}"));

namespace sim::store {
namespace {

using qx::com::ConnectionPoint;
using qx::contracts::store::CLSID_BaseData;
using qx::contracts::store::kBaseDataProgId;
using qx::contracts::store::kBaseDataVersionIndependentProgId;

// Forwards the engine record's notifications to the object's event sinks. It
// touches the object only while taking the sink snapshot, so the object may
// end (even from inside a sink call) while events are raised: Detach clears
// the pointer and waits for a snapshot under way.
//
// The callbacks come from the record's store thread only (a record is pinned
// to one), so the field text of the last event can be kept as a BSTR and
// handed to the sinks again while the text repeats: a sink borrows an [in]
// string for the call and neither keeps nor frees it.
class Relay final : public Listener {
 public:
  explicit Relay(ConnectionPoint* events) : events_(events) {}
  ~Relay() override { SysFreeString(text_); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Detach() noexcept {
    events_.store(nullptr, std::memory_order_seq_cst);
    while (takers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

  void OnUpdate(Record&, std::int32_t handle, std::u16string_view fields) override {
    qx::com::SinkSnapshot sinks;
    if (!Take(&sinks)) return;
    BSTR text = Text(fields);
    if (!text) return;
    VARIANT args[2];  // reverse order: text, value
    args[0].vt = VT_BSTR;
    args[0].bstrVal = text;
    args[1].vt = VT_I4;
    args[1].lVal = handle;
    DISPPARAMS params{args, nullptr, 2, 0};
    for (std::size_t i = 0; i < sinks.size(); ++i)
      qx::com::CallDispatch(sinks[i], _IBaseDataEvents::Dispid::OnUpdate, DISPATCH_METHOD, &params, nullptr);
  }
  void OnReplace(Record&, std::int32_t value) override {
    qx::com::SinkSnapshot sinks;
    if (!Take(&sinks)) return;
    VARIANT arg;
    arg.vt = VT_I4;
    arg.lVal = value;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    for (std::size_t i = 0; i < sinks.size(); ++i)
      qx::com::CallDispatch(sinks[i], _IBaseDataEvents::Dispid::OnReplace, DISPATCH_METHOD, &params, nullptr);
  }

 private:
  // The sinks of the connection point, unless the object is going. Announcing
  // the taker before reading the pointer (both sequentially consistent) means
  // Detach either sees the taker and waits, or the taker sees no pointer.
  bool Take(qx::com::SinkSnapshot* sinks) {
    takers_.fetch_add(1, std::memory_order_seq_cst);
    ConnectionPoint* events = events_.load(std::memory_order_seq_cst);
    const bool any = events && events->Snapshot(sinks) && sinks->size() > 0;
    takers_.fetch_sub(1, std::memory_order_release);
    return any;
  }
  // The field text as a BSTR owned by the relay; null when out of memory.
  BSTR Text(std::u16string_view fields) {
    if (text_ && SysStringLen(text_) == fields.size() &&
        std::equal(fields.begin(), fields.end(), static_cast<const char16_t*>(text_)))
      return text_;
    SysFreeString(text_);
    text_ = SysAllocStringLen(fields.data(), static_cast<UINT>(fields.size()));
    return text_;
  }

  std::atomic<ConnectionPoint*> events_;
  std::atomic<int> takers_{0};
  BSTR text_ = nullptr;  // store thread only
};

class CBaseDataObject : public qx::com::ObjectRoot,
                        public qx::com::DispatchImpl<CBaseDataObject, IBaseData>,
                        public qx::com::ConnectionPointContainer,
                        public IBaseDataEngineAccess {
 public:
  QX_INTERFACES(CBaseDataObject, QX_INTERFACE(IBaseData), QX_INTERFACE_VIA(IDispatch, IBaseData),
                QX_INTERFACE(IConnectionPointContainer), QX_INTERFACE(IBaseDataEngineAccess))

  CBaseDataObject() : CBaseDataObject(nullptr) {}
  explicit CBaseDataObject(std::shared_ptr<Record> record)
      : record_(record ? std::move(record) : StoreEngine().CreateRecord()) {}

  HRESULT FinalConstruct() {
    relay_ = std::make_shared<Relay>(&events_);
    listener_ = record_->Subscribe(relay_);
    return S_OK;
  }
  void FinalRelease() {
    relay_->Detach();  // waits for a sink snapshot under way
    record_->Unsubscribe(listener_);
  }

  // IBaseData
  HRESULT STDMETHODCALLTYPE BeginUpdate(LONG* plHandle) override {
    if (!plHandle) return E_POINTER;
    *plHandle = record_->BeginUpdate();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(LONG lIndex, LONG lKey, VARIANT vValue, VARIANT vValue2) override {
    return record_->SetValue(lIndex, lKey, vValue, vValue2);
  }
  HRESULT STDMETHODCALLTYPE EndUpdate(LONG lHandle) override { return record_->EndUpdate(lHandle); }
  HRESULT STDMETHODCALLTYPE GetValue(LONG lKind, VARIANT vArg, VARIANT* pvRet) override {
    if (!pvRet) return E_POINTER;
    VariantClear(pvRet);
    return record_->GetValue(lKind, vArg, pvRet);
  }
  HRESULT STDMETHODCALLTYPE SetParameter(LONG lValue) override {
    record_->SetParameter(lValue);
    return S_OK;
  }

  std::shared_ptr<Record> EngineRecord() noexcept override { return record_; }

 private:
  ConnectionPoint events_{this, IidOf<_IBaseDataEvents>()};
  std::shared_ptr<Record> record_;
  std::shared_ptr<Relay> relay_;
  ListenerId listener_ = 0;
};

}  // namespace

Engine& StoreEngine() { return Engine::Default(); }

HRESULT CreateRecordObject(std::shared_ptr<Record> rec, IBaseData** out) {
  if (!out) return E_POINTER;
  return qx::com::CreateObject<CBaseDataObject>(nullptr, IidOf<IBaseData>(), reinterpret_cast<void**>(out),
                                                static_cast<CBaseDataObject**>(nullptr), std::move(rec));
}

std::shared_ptr<Record> RecordOf(IUnknown* object) {
  if (!object) return nullptr;
  ComPtr<IBaseDataEngineAccess> access;
  if (FAILED(object->QueryInterface(IidOf<IBaseDataEngineAccess>(), access.ReleaseAndGetVoidAddress())) || !access)
    return nullptr;
  return access->EngineRecord();
}

std::shared_ptr<Record> RecordFromCookie(DWORD cookie) {
  if (cookie == 0) return nullptr;
  ComPtr<IGlobalInterfaceTable> git;
  if (FAILED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) || !git) return nullptr;
  ComPtr<IUnknown> unk;
  if (FAILED(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, unk.ReleaseAndGetVoidAddress()))) return nullptr;
  return RecordOf(unk.Get());
}

// ---- StoreRecord ----

StoreRecord::StoreRecord(std::u16string_view topic, std::u16string_view dataId)
    : StoreRecord(StoreEngine().CreateRecord(topic, dataId)) {}

StoreRecord::StoreRecord(std::shared_ptr<Record> record) : record_(std::move(record)) {
  if (!record_) record_ = StoreEngine().CreateRecord();
  if (FAILED(CreateRecordObject(record_, object_.ReleaseAndGetAddressOf()))) return;
  ComPtr<IGlobalInterfaceTable> git;
  if (FAILED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) || !git) return;
  DWORD cookie = 0;
  if (SUCCEEDED(git->RegisterInterfaceInGlobal(object_.Get(), IidOf<IBaseData>(), &cookie))) cookie_ = cookie;
}

StoreRecord::~StoreRecord() { Reset(); }

StoreRecord::StoreRecord(StoreRecord&& other) noexcept
    : record_(std::move(other.record_)), object_(std::move(other.object_)), cookie_(std::exchange(other.cookie_, 0)) {}

StoreRecord& StoreRecord::operator=(StoreRecord&& other) noexcept {
  if (this != &other) {
    Reset();
    record_ = std::move(other.record_);
    object_ = std::move(other.object_);
    cookie_ = std::exchange(other.cookie_, 0);
  }
  return *this;
}

void StoreRecord::Reset() noexcept {
  if (cookie_) {
    ComPtr<IGlobalInterfaceTable> git;
    if (SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) && git)
      git->RevokeInterfaceFromGlobal(cookie_);
    cookie_ = 0;
  }
  object_.Reset();
  record_.reset();
}

HRESULT StoreRecord::SetSubRecord(std::u16string_view name, const StoreRecord& child, std::int32_t handle,
                                  Category category) {
  if (!record_ || child.cookie_ == 0) return E_INVALIDARG;
  return record_->SetCookieNamed(category, name, child.cookie_, handle);
}

// ---- module parts ----

HRESULT GetStoreClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(rclsid, CLSID_BaseData)) return CLASS_E_CLASSNOTAVAILABLE;
  return qx::com::GetClassObject<CBaseDataObject>(riid, ppv);
}

HRESULT StoreCanUnloadNow() { return qx::com::ModuleCanUnloadNow(); }

HRESULT RegisterStoreServer(std::u16string_view modulePath) {
  return RegisterInprocServer(CLSID_BaseData, kBaseDataProgId, kBaseDataVersionIndependentProgId, u"Quote store record",
                              modulePath, u"Free");
}

HRESULT UnregisterStoreServer() {
  return UnregisterInprocServer(CLSID_BaseData, kBaseDataProgId, kBaseDataVersionIndependentProgId);
}

}  // namespace sim::store
