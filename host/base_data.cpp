#include "host/base_data.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "com/class_registry.h"
#include "com/dispatch.h"
#include "com/git.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "com/variant.h"
#include "common/format.h"
#include "contracts/store.h"
#include "host/decimal_text.h"
#include "host/event_sink.h"
#include "host/module_paths.h"
#include "platform/error.h"
#include "platform/lock.h"
#include "platform/thread.h"

namespace {

// How long a delivery, a detach or a destruction waits for the delivery gate.
constexpr std::uint32_t kGateWaitMs = 3000;
constexpr int kAdviseAttempts = 10;
constexpr std::uint32_t kAdviseRetryMs = 100;
constexpr LONG kInitialUpdateHandle = -999;

namespace store = qx::contracts::store;

// DISPIDs of the store record.
constexpr DISPID kDispBeginUpdate = IBaseData::Dispid::BeginUpdate;
constexpr DISPID kDispSetValue = IBaseData::Dispid::SetValue;
constexpr DISPID kDispEndUpdate = IBaseData::Dispid::EndUpdate;
constexpr DISPID kDispGetValue = IBaseData::Dispid::GetValue;
constexpr DISPID kDispSetParameter = IBaseData::Dispid::SetParameter;

constexpr std::u16string_view kReleaseFolder = u"/VantoRelease/";

// The store module, loaded at most once per process and never freed.
qx::Mutex g_storeModuleMu;
platform::ModuleHandle g_storeModule QX_GUARDED_BY(g_storeModuleMu) = nullptr;

// The delivery gate: an auto-reset event, created signalled. Wait takes the
// signal, or gives up after ms and goes on without it; Set signals it (a
// signalled gate stays signalled once). The taking and the setting are one
// atomic step each; only a waiter that finds the gate taken sleeps, and Set
// wakes one only when someone sleeps.
class DeliveryGate {
 public:
  void Wait(std::uint32_t ms) {
    if (TryTake()) return;
    qx::MutexLock guard(lock_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    set_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return TryTake(); });
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  void Set() {
    // Sequentially consistent with a sleeper's count and its look at the
    // signal: either this sees it sleeping or it takes the signal.
    signalled_.store(true, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
      qx::MutexLock guard(lock_);
      set_.notify_one();
    }
  }

 private:
  bool TryTake() {
    bool expected = true;
    return signalled_.compare_exchange_strong(expected, false, std::memory_order_seq_cst);
  }
  std::atomic<bool> signalled_{true};
  std::atomic<int> sleepers_{0};
  qx::Mutex lock_;
  qx::CondVar set_;
};

}  // namespace

// What a notification touches. Shared by the wrapper and its sink object, so
// a notification that is still running when the wrapper has gone (after the
// gate wait gave up) finds it alive.
struct CBaseData::SinkState {
  DeliveryGate gate;
  qx::host::SinkReceiver<CBaseDataEventReceiver> receiver;
  std::atomic<CBaseData*> owner{nullptr};  // cleared when the wrapper goes
  std::atomic<DWORD> adviseCookie{0};
  std::atomic<LONG> lastUpdateHandle{kInitialUpdateHandle};
  // Notifications between taking the owner and leaving it, and the wrapper
  // whose destruction was left to the last of them (see operator delete).
  std::atomic<int> holders{0};
  std::atomic<CBaseData*> doomed{nullptr};

  // The owner for one notification (null when the wrapper is going). A
  // holder is announced before the owner is read, both sequentially
  // consistent: a destruction either sees the holder and leaves the wrapper
  // to it, or the holder sees no owner.
  CBaseData* HoldOwner() {
    holders.fetch_add(1, std::memory_order_seq_cst);
    return owner.load(std::memory_order_seq_cst);
  }
  // Ends a HoldOwner; the wrapper to destroy when this was the last holder of
  // one whose destruction waits, else null.
  CBaseData* ReleaseOwner() {
    if (holders.fetch_sub(1, std::memory_order_seq_cst) != 1) return nullptr;
    return doomed.exchange(nullptr, std::memory_order_seq_cst);
  }
  static void Destroy(CBaseData* p) { CBaseData::Destroy(p); }
};

namespace {

// The field text of an update as the std::u16string that the receiver takes:
// an empty text is one shared constant (no allocation), any other a copy.
// Valid for the receiver's call only. (No thread_local buffer: this code runs
// inside a module loaded at run time, on threads that existed before it.)
class FieldTextArg {
 public:
  explicit FieldTextArg(BSTR text) {
    const UINT length = SysStringLen(text);
    if (length == 0) {
      text_ = &Empty();
      return;
    }
    own_.assign(text, length);
    text_ = &own_;
  }
  FieldTextArg(const FieldTextArg&) = delete;
  FieldTextArg& operator=(const FieldTextArg&) = delete;

  const std::u16string& Text() const noexcept { return *text_; }

 private:
  static const std::u16string& Empty() {
    static const std::u16string empty;
    return empty;
  }

  const std::u16string* text_ = nullptr;
  std::u16string own_;
};

// The event sink advised to the store record.
class CBaseDataSink : public qx::com::ObjectRoot, public qx::com::DispatchImpl<CBaseDataSink, _IBaseDataEventsSink> {
 public:
  QX_INTERFACES(CBaseDataSink, QX_INTERFACE(_IBaseDataEvents), QX_INTERFACE_VIA(IDispatch, _IBaseDataEvents))

  explicit CBaseDataSink(std::shared_ptr<CBaseData::SinkState> state) : state_(std::move(state)) {}

  // The store keeps this sink referenced for the call, also when the
  // wrapper's destruction below releases it.
  HRESULT STDMETHODCALLTYPE OnUpdate(LONG value, BSTR text) override {
    CBaseData::SinkState& s = *state_;
    s.gate.Wait(kGateWaitMs);
    CBaseData* owner = s.HoldOwner();
    CBaseDataEventReceiver* receiver = s.receiver.Get();
    // An update carrying the wrapper's own last handle is the echo of its own write.
    if (s.adviseCookie.load(std::memory_order_acquire) != 0 && receiver && owner &&
        value != s.lastUpdateHandle.load(std::memory_order_acquire)) {
      try {
        FieldTextArg fields(text);
        receiver->OnDataUpdate(owner, value, fields.Text());
      } catch (...) {
      }
    }
    CBaseData* doomed = s.ReleaseOwner();
    s.gate.Set();
    if (doomed) CBaseData::SinkState::Destroy(doomed);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnReplace(LONG value) override {
    CBaseData::SinkState& s = *state_;
    CBaseData* owner = s.HoldOwner();
    CBaseDataEventReceiver* receiver = s.receiver.Get();
    if (receiver && owner) {
      try {
        receiver->OnReplace(owner, value);
      } catch (...) {
      }
    }
    if (CBaseData* doomed = s.ReleaseOwner()) CBaseData::SinkState::Destroy(doomed);
    return S_OK;
  }

 private:
  std::shared_ptr<CBaseData::SinkState> state_;
};

// Attaches the IDispatch of `object` to `driver`; true when attached.
template <class I>
bool AttachDispatch(const ComPtr<I>& object, qx::com::DispatchDriver* driver) {
  if (!object) return false;
  ComPtr<IDispatch> disp;
  if (FAILED(object.As(&disp)) || !disp) return false;
  driver->Attach(disp.Detach());
  return true;
}

}  // namespace

CBaseData::CBaseData() : state_(std::make_shared<SinkState>()) { state_->owner.store(this, std::memory_order_release); }

// Out of line and never inlined: the allocation stays paired with the class's
// own deallocation functions.
[[gnu::noinline]] void* CBaseData::operator new(std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void CBaseData::operator delete(void* p) noexcept { ::operator delete(p); }

void CBaseData::operator delete(CBaseData* p, std::destroying_delete_t) {
  const std::shared_ptr<SinkState> s = p->state_;
  // A notification in progress gets up to the gate limit to end, as for a
  // plain destruction.
  s->gate.Wait(kGateWaitMs);
  // From here no notification takes the wrapper and no update is sent to it.
  p->Unadvise();
  s->receiver.Clear();
  s->owner.store(nullptr, std::memory_order_seq_cst);
  // Whoever takes it out of `doomed` destroys it: this thread when no
  // notification holds it, else the last holder when it leaves.
  s->doomed.store(p, std::memory_order_seq_cst);
  s->gate.Set();
  if (s->holders.load(std::memory_order_seq_cst) == 0)
    if (CBaseData* mine = s->doomed.exchange(nullptr, std::memory_order_seq_cst)) Destroy(mine);
}

void CBaseData::Destroy(CBaseData* p) {
  p->~CBaseData();
  CBaseData::operator delete(static_cast<void*>(p));
}

CBaseData::~CBaseData() {
  state_->gate.Wait(kGateWaitMs);
  state_->receiver.Clear();
  state_->owner.store(nullptr, std::memory_order_release);
  Unadvise();
  state_->gate.Set();
  driver_.Release();
  {
    platform::CriticalSectionGuard guard(cookieLock_);
    if (ownCookie_.load() && git_) git_->RevokeInterfaceFromGlobal(ownCookie_.load());
    ownCookie_ = 0;
    git_.Reset();
  }
  sink_.Reset();
  state_->gate.Wait(kGateWaitMs);
  state_->gate.Set();
}

LONG CBaseData::Create(CBaseDataEventReceiver* receiver, IDispatch* existing) {
  state_->receiver.Set(receiver);
  if (driver_) return 1;
  if (existing) {
    existing->AddRef();
    driver_.Attach(existing);
  } else if (!LoadFromModule()) {
    ComPtr<IBaseData> record;
    if (SUCCEEDED(
            CreateInstanceByProgID(store::kBaseDataProgId, IidOf<IBaseData>(), record.ReleaseAndGetVoidAddress())))
      AttachDispatch(record, &driver_);
  }
  if (!driver_) return 0;
  if (receiver) Advise();
  return 1;
}

LONG CBaseData::LoadFromModule() {
  const std::u16string own = qx::host::OwnModulePath();
  const std::size_t at = own.find(kReleaseFolder);
  if (at == std::u16string::npos) return 0;
  // The prefix ends with the folder name itself, without its trailing "/".
  const std::u16string prefix = own.substr(0, at + kReleaseFolder.size() - 1);
  const std::u16string path = qx::FormatW(u"%s/Components/%s", prefix, store::kStoreModuleName);
  qx::host::ScopedLoadDirectory directories(qx::host::FolderOf(path));
  {
    qx::MutexLock lock(g_storeModuleMu);
    if (!g_storeModule) g_storeModule = platform::LoadModule(path);
    module_ = g_storeModule;
  }
  if (!module_) return 0;
  ComPtr<IClassFactory> factory;
  if (FAILED(GetClassObjectOfModule(module_, store::CLSID_BaseData, IID_IClassFactory,
                                    factory.ReleaseAndGetVoidAddress())) ||
      !factory)
    return 0;
  ComPtr<IBaseData> record;
  if (FAILED(factory->CreateInstance(nullptr, IidOf<IBaseData>(), record.ReleaseAndGetVoidAddress()))) return 0;
  return AttachDispatch(record, &driver_) ? 1 : 0;
}

std::unique_ptr<CBaseData> CBaseData::FromCookie(DWORD cookie, CBaseDataEventReceiver* receiver) {
  ComPtr<IGlobalInterfaceTable> git;
  if (FAILED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) || !git) return nullptr;
  ComPtr<IBaseData> record;
  if (FAILED(git->GetInterfaceFromGlobal(cookie, IidOf<IBaseData>(), record.ReleaseAndGetVoidAddress())) || !record)
    return nullptr;
  auto wrapper = std::make_unique<CBaseData>();
  if (!wrapper->Create(receiver, record.Get())) return nullptr;
  return wrapper;
}

std::unique_ptr<CBaseData> CBaseData::GetSubRecord(std::u16string_view key) {
  Variant answer;
  GetValue(store::kKindHashCookie, Variant(key), answer.Receive());
  if (answer.vt != VT_I4) return nullptr;
  return FromCookie(static_cast<DWORD>(answer.lVal), Receiver());
}

void CBaseData::DetachReceiver() {
  state_->gate.Wait(kGateWaitMs);
  state_->receiver.Clear();
  Unadvise();
  state_->gate.Set();
}

ComPtr<IDispatch> CBaseData::BoundInterface(DWORD cookie) const {
  qx::MutexLock guard(boundLock_);
  if (cookie == 0 || keptBinding_ != bindings_ || dataObject_.load(std::memory_order_relaxed) != cookie) return {};
  return keptObject_;
}

void CBaseData::KeepBoundInterface(DWORD cookie, const ComPtr<IDispatch>& object) {
  ComPtr<IDispatch> old;  // released outside the lock
  qx::MutexLock guard(boundLock_);
  if (cookie == 0 || dataObject_.load(std::memory_order_relaxed) != cookie) return;
  old = std::exchange(keptObject_, object);
  keptBinding_ = bindings_;
}

DWORD CBaseData::GetOwnCookie() {
  // Delivery asks on several store threads at once: one registration only.
  if (const DWORD cached = ownCookie_.load(std::memory_order_acquire)) return cached;
  if (!driver_) return 0;
  platform::CriticalSectionGuard guard(cookieLock_);
  if (const DWORD cached = ownCookie_.load(std::memory_order_acquire)) return cached;
  if (!git_ && (FAILED(CoGetGlobalInterfaceTable(git_.ReleaseAndGetAddressOf())) || !git_)) return 0;
  DWORD cookie = 0;
  if (FAILED(git_->RegisterInterfaceInGlobal(driver_.Get(), IidOf<IBaseData>(), &cookie))) return 0;
  ownCookie_.store(cookie, std::memory_order_release);
  return cookie;
}

void CBaseData::Advise() {
  if (state_->adviseCookie.load(std::memory_order_acquire) != 0) return;
  if (!sink_ && FAILED(qx::com::MakeObject<CBaseDataSink>(&sink_, static_cast<CBaseDataSink**>(nullptr), state_)))
    return;
  for (int attempt = 0; attempt < kAdviseAttempts; ++attempt) {
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (qx::host::AdviseSink(driver_.Get(), IidOf<_IBaseDataEvents>(), sink_.Get(), &point, &cookie) && cookie != 0) {
      point_ = std::move(point);
      state_->adviseCookie.store(cookie, std::memory_order_release);
      return;
    }
    platform::Sleep(kAdviseRetryMs);
  }
}

void CBaseData::Unadvise() {
  qx::host::UnadviseSink(&point_, state_->adviseCookie.exchange(0, std::memory_order_acq_rel));
}

CBaseDataEventReceiver* CBaseData::Receiver() const noexcept { return state_->receiver.Get(); }

LONG CBaseData::LastUpdateHandle() const noexcept { return state_->lastUpdateHandle.load(std::memory_order_acquire); }

LONG CBaseData::BeginUpdate() {
  if (!driver_) return -1;
  Variant handle;
  if (FAILED(driver_.Invoke(kDispBeginUpdate, DISPATCH_METHOD, handle.Receive())) || handle.vt != VT_I4) return -1;
  state_->lastUpdateHandle.store(handle.lVal, std::memory_order_release);
  return handle.lVal;
}

void CBaseData::SetValue(LONG index, LONG key, const VARIANT& value, const VARIANT& value2) {
  if (driver_) driver_.Invoke(kDispSetValue, DISPATCH_METHOD, nullptr, index, key, value, value2);
}

void CBaseData::EndUpdate(LONG handle) {
  if (driver_) driver_.Invoke(kDispEndUpdate, DISPATCH_METHOD, nullptr, handle);
}

HRESULT CBaseData::GetValue(LONG kind, const VARIANT& argument, VARIANT* out) const {
  if (!out) return E_POINTER;
  VariantInit(out);
  if (!driver_) return S_FALSE;
  return driver_.Invoke(kDispGetValue, DISPATCH_METHOD, out, kind, argument);
}

void CBaseData::SetParameter(LONG value) {
  if (driver_) driver_.Invoke(kDispSetParameter, DISPATCH_METHOD, nullptr, value);
}

void CBaseData::SendStartCommand() { SetValue(store::kStartHandle, store::kKeyStart, Variant(), Variant(false)); }

// The hottest read of the system (every property of a quote object): the two
// arguments are built in place and the call goes straight to Invoke.
LONGLONG CBaseData::GetI8ByIndex(LONG index) const {
  IDispatch* disp = driver_.Get();
  if (!disp) return kNoValueI8;
  VARIANT args[2];  // reverse order: argument, kind
  args[0].vt = VT_I4;
  args[0].lVal = index;
  args[1].vt = VT_I4;
  args[1].lVal = store::kKindValue;
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT out;
  out.vt = VT_EMPTY;
  const HRESULT hr =
      disp->Invoke(kDispGetValue, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &out, nullptr, nullptr);
  if (SUCCEEDED(hr) && out.vt == VT_I8) return out.llVal;
  VariantClear(&out);
  return kNoValueI8;
}

std::u16string CBaseData::GetStringByIndex(LONG index) const {
  Variant v;
  GetValue(store::kKindString, Variant(static_cast<std::int32_t>(index)), v.Receive());
  return v.vt == VT_BSTR ? BstrText(v.bstrVal) : std::u16string();
}

LONG CBaseData::GetStringFieldCount() const {
  Variant v;
  GetValue(store::kKindString, Variant(store::kStringFieldCountIndex), v.Receive());
  return v.vt == VT_I4 ? v.lVal : 0;
}

std::u16string CBaseData::GetStringByKey(std::u16string_view name) const {
  Variant v;
  GetValue(store::kKindHash, Variant(name), v.Receive());
  return v.ToU16String();
}

LONG CBaseData::GetI4ByKey(std::u16string_view name, LONG def) const {
  Variant v;
  GetValue(store::kKindHash, Variant(name), v.Receive());
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_BSTR) return qx::host::ReadInt32(BstrView(v.bstrVal));
  return def;
}

LONGLONG CBaseData::GetI8ByKey(std::u16string_view name, LONGLONG def) const {
  Variant v;
  GetValue(store::kKindHash, Variant(name), v.Receive());
  if (v.vt == VT_I8) return v.llVal;
  if (v.vt == VT_I4) return v.lVal;
  if (v.vt == VT_BSTR) return qx::host::ReadInt64(BstrView(v.bstrVal));
  return def;
}

std::u16string CBaseData::GetItemList(LONG mask) const {
  Variant v;
  GetValue(store::kKindList, Variant(static_cast<std::int32_t>(mask)), v.Receive());
  return v.vt == VT_BSTR ? BstrText(v.bstrVal) : std::u16string();
}

std::u16string CBaseData::GetTopic() {
  platform::CriticalSectionGuard guard(topicLock_);
  if (!topicRead_ && driver_) {
    Variant v;
    if (SUCCEEDED(GetValue(store::kKindTopic, Variant(), v.Receive()))) {
      topic_ = v.ToU16String();
      topicRead_ = true;
    }
  }
  return topic_;
}

std::u16string CBaseData::GetDataId() {
  platform::CriticalSectionGuard guard(dataIdLock_);
  if (!dataIdRead_ && driver_) {
    Variant v;
    if (SUCCEEDED(GetValue(store::kKindDataId, Variant(), v.Receive()))) {
      dataId_ = v.ToU16String();
      dataIdRead_ = true;
    }
  }
  return dataId_;
}

IDispatch* GetDispatchFromCookieX(LONG symbolType, LONG dataType, DWORD cookie, const HostLogFunction& log) {
  try {
    ComPtr<IGlobalInterfaceTable> git;
    HRESULT hr = CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf());
    DataObjectInterface kind{};
    const IID* iid = DataObjectInterfaceFor(symbolType, dataType, &kind) ? DataObjectInterfaceId(kind) : nullptr;
    IDispatch* object = nullptr;
    if (SUCCEEDED(hr)) {
      hr = iid ? git->GetInterfaceFromGlobal(cookie, *iid, reinterpret_cast<void**>(&object)) : E_INVALIDARG;
      if (SUCCEEDED(hr) && !object) hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) {
      if (object) object->Release();
      if (log)
        log(
            qx::FormatW(u"GetDispatchFromCookieX fail(2). GetLastError=%d, lSymbolType=%d, lDataType=%d, "
                        u"dwCookie=%d, hRtn=%d.",
                        platform::GetLastError(), symbolType, dataType, cookie, hr));
      return nullptr;
    }
    return object;
  } catch (...) {
    try {
      if (log)
        log(qx::FormatW(u"GetDispatchFromCookieX fail(1). GetLastError=%d, lSymbolType=%d, lDataType=%d, dwCookie=%d.",
                        platform::GetLastError(), symbolType, dataType, cookie));
    } catch (...) {
    }
    return nullptr;
  }
}
