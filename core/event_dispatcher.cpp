#include "core/event_dispatcher.h"

#include <atomic>
#include <utility>
#include <vector>

#include "com/apartment.h"
#include "com/dispatch_driver.h"
#include "com/git.h"
#include "com/object.h"
#include "common/format.h"
#include "host/base_data.h"
#include "include/qxquote/quote_api.h"
#include "platform/error.h"

namespace qx::core {

namespace {
using Dispid = _IQuoteAPIEvents::Dispid;
constexpr std::size_t kFirstSlots = 4;
constexpr int kPostAttempts = 50;

// IEnumConnections over a copy of the connections at one moment.
class ConnectionEnum : public qx::com::ObjectRoot, public IEnumConnections {
 public:
  QX_INTERFACES(ConnectionEnum, QX_INTERFACE(IEnumConnections))

  explicit ConnectionEnum(std::shared_ptr<std::vector<CONNECTDATA>> items, std::size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out || (count != 1 && !fetched)) return E_POINTER;
    qx::MutexLock guard(lock_);
    ULONG n = 0;
    while (n < count && pos_ < items_->size()) {
      out[n] = (*items_)[pos_++];
      out[n].pUnk->AddRef();
      ++n;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    qx::MutexLock guard(lock_);
    const std::size_t left = items_->size() - pos_;
    pos_ = count > left ? items_->size() : pos_ + count;
    return count > left ? S_FALSE : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    qx::MutexLock guard(lock_);
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    std::size_t pos;
    {
      qx::MutexLock guard(lock_);
      pos = pos_;
    }
    ComPtr<IEnumConnections> clone;
    HRESULT hr = qx::com::MakeObject<ConnectionEnum>(&clone, static_cast<ConnectionEnum**>(nullptr), items_, pos);
    *ppEnum = SUCCEEDED(hr) ? clone.Detach() : nullptr;
    return hr;
  }

  // Releases the items when the last enumerator sharing them goes.
  struct Items {
    static std::shared_ptr<std::vector<CONNECTDATA>> Make(std::vector<CONNECTDATA> v) {
      return std::shared_ptr<std::vector<CONNECTDATA>>(new std::vector<CONNECTDATA>(std::move(v)),
                                                       [](std::vector<CONNECTDATA>* p) {
                                                         for (CONNECTDATA& cd : *p) cd.pUnk->Release();
                                                         delete p;
                                                       });
    }
  };

 private:
  qx::Mutex lock_;
  std::shared_ptr<std::vector<CONNECTDATA>> items_;
  std::size_t pos_ QX_GUARDED_BY(lock_);
};

}  // namespace

// ---- Core --------------------------------------------------------------------

struct EventDispatcher::Core {
  // The object's lock of the connection point: slots and the cookie map.
  qx::Mutex lock;
  std::unique_ptr<IUnknown*[]> slots QX_GUARDED_BY(lock);
  std::size_t capacity QX_GUARDED_BY(lock) = 0;
  std::map<DWORD, DWORD> gitCookies QX_GUARDED_BY(lock);  // connection cookie -> table cookie
  ComPtr<IGlobalInterfaceTable> git QX_GUARDED_BY(lock);

  qx::SharedMutex hostGate;
  EventDispatcherHost* host QX_GUARDED_BY(hostGate) = nullptr;

  Core() { CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()); }

  // The sink of one slot from the table, or null.
  ComPtr<IDispatch> SinkAt(std::size_t index) {
    ComPtr<IUnknown> unk;
    {
      qx::MutexLock guard(lock);
      if (index >= capacity || !slots[index] || !git) return nullptr;
      auto it = gitCookies.find(static_cast<DWORD>(index + 1));
      if (it == gitCookies.end()) return nullptr;
      git->GetInterfaceFromGlobal(it->second, IID_IUnknown, unk.ReleaseAndGetVoidAddress());
    }
    ComPtr<IDispatch> disp;
    if (unk) unk.As(&disp);
    return disp;
  }

  template <class... Args>
  HRESULT Fire(DISPID id, const Args&... args) noexcept {
    std::size_t n;
    {
      qx::MutexLock guard(lock);
      n = capacity;
    }
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < n; ++i) {
      ComPtr<IDispatch> sink = SinkAt(i);
      if (!sink) continue;
      hr = qx::com::InvokeDispatch(sink.Get(), id, DISPATCH_METHOD, nullptr, args...);
    }
    return hr;
  }

  // Runs f(host) under the gate; false without a host.
  template <class F>
  bool WithHost(F&& f) {
    qx::SharedLock guard(hostGate);
    if (!host) return false;
    f(*host);
    return true;
  }

  void Log(std::u16string_view text) {
    WithHost([&](EventDispatcherHost& h) { h.WriteDebugLog(text); });
  }

  void Handle(EventRecord& r);
  static void ThreadBody(const std::shared_ptr<Core>& core, const std::shared_ptr<EventQueue>& queue);
};

void EventDispatcher::Core::Handle(EventRecord& r) {
  const std::u16string s1(r.s1.View());
  const std::u16string s2(r.s2.View());
  VARIANT* pv = r.hasPv ? &r.pv : nullptr;
  VARIANT empty{};
  switch (r.message) {
    case kWmOnCommandMsg:
      Fire(Dispid::OnCommandMsg, r.a, r.b, s1);
      break;
    case kWmOnQuoteData: {
      ComPtr<IDispatch> data;
      data.Attach(GetDispatchFromCookieX(r.a, r.b, r.cookie, [this](const std::u16string& t) { Log(t); }));
      if (data) {
        Fire(Dispid::OnQuoteData, r.a, r.b, data.Get());
      } else {
        WithHost([&](EventDispatcherHost& h) { h.OnUnresolvedQuoteData(r.a, r.b, s1); });
      }
      break;
    }
    case kWmOnSymbolClassificationsUpdate:
      Fire(Dispid::OnSymbolClassificationsUpdate);
      break;
    case kWmOnProductCurrencyUpdate:
      Fire(Dispid::OnProductCurrencyUpdate);
      break;
    case kWmOnCurrencyExchangeRateUpdate:
      Fire(Dispid::OnCurrencyExchangeRateUpdate);
      break;
    case kWmOnGeneralServiceUpdate:
      Fire(Dispid::OnGeneralServiceUpdate);
      break;
    case kWmOnSetTopic:
      Fire(Dispid::OnSetTopic, s1, r.a, s2, pv ? pv : &empty);
      break;
    case kWmOnGeneralQueryReturn:
      Fire(Dispid::OnGeneralQueryReturn, r.a, s1, pv ? pv : &empty);
      break;
    case kWmOnInstrumentInfoUpdate:
      Fire(Dispid::OnInstrumentInfoUpdate);
      break;
    case kWmOnSymbolLookupUpdate:
      Fire(Dispid::OnSymbolLookupUpdate);
      break;
    case kWmOnServerTimeDiff:
      Fire(Dispid::OnServerTimeDiff, r.a);
      break;
    case kWmOnHotMonthUpdate:
      Fire(Dispid::OnHotMonthUpdate);
      break;
    case kWmOnUserConfigUpdate:
      Fire(Dispid::OnUserConfigUpdate, s1, s2);
      break;
    case kWmOnStatusInfoUpdate:
      Fire(Dispid::OnStatusInfoUpdate, s1, r.a);
      break;
    default:
      break;
  }
}

void EventDispatcher::Core::ThreadBody(const std::shared_ptr<Core>& core, const std::shared_ptr<EventQueue>& queue) {
  qx::com::ApartmentScope apartment;
  // Every message of the queue carries the next number; a gap means lost events.
  std::uint32_t expected = 1;
  for (;;) {
    if (queue->Quitting()) break;
    EventRecord* r = queue->Take();
    if (!r) {
      queue->Wait();
      continue;
    }
    try {
      if (r->seq != expected) {
        core->Log(qx::FormatW(u"Message Queue Drop!(%ld)=>(%ld)", r->seq, expected));
        expected = r->seq;
      }
      ++expected;
      if (r->message == kWmDisconnect) {
        core->WithHost([](EventDispatcherHost& h) { h.OnDisconnectRequest(); });
      } else if (r->message >= kWmOnCommandMsg && r->message <= kWmOnStatusInfoUpdate) {
        bool disconnecting = true;
        core->WithHost([&](EventDispatcherHost& h) { disconnecting = h.IsDisconnecting(); });
        if (!disconnecting) core->Handle(*r);
      }
    } catch (...) {
      // A failing message never ends the loop.
    }
    queue->Done();
  }
}

// ---- EventDispatcher -----------------------------------------------------------

EventDispatcher::EventDispatcher() : core_(std::make_shared<Core>()) {}

EventDispatcher::~EventDispatcher() {
  StopThread(0);
  DetachHost();
  UnadviseAll();
}

void EventDispatcher::SetHost(EventDispatcherHost* host) {
  qx::MutexLock guard(core_->hostGate);
  core_->host = host;
}

void EventDispatcher::DetachHost() {
  qx::MutexLock guard(core_->hostGate);
  core_->host = nullptr;
}

HRESULT EventDispatcher::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  ComPtr<IUnknown> events;
  if (FAILED(sink->QueryInterface(IidOf<_IQuoteAPIEvents>(), events.ReleaseAndGetVoidAddress())) || !events)
    return CONNECT_E_CANNOTCONNECT;
  Core& c = *core_;
  qx::MutexLock guard(c.lock);
  std::size_t index = c.capacity;
  for (std::size_t i = 0; i < c.capacity; ++i)
    if (!c.slots[i]) {
      index = i;
      break;
    }
  if (index == c.capacity) {
    const std::size_t grown = c.capacity ? c.capacity * 2 : kFirstSlots;
    std::unique_ptr<IUnknown*[]> slots(new (std::nothrow) IUnknown*[grown]());
    if (!slots) return CONNECT_E_ADVISELIMIT;
    for (std::size_t i = 0; i < c.capacity; ++i) slots[i] = c.slots[i];
    c.slots = std::move(slots);
    c.capacity = grown;
  }
  DWORD gitCookie = 0;
  if (!c.git || FAILED(c.git->RegisterInterfaceInGlobal(events.Get(), IID_IUnknown, &gitCookie)))
    return CONNECT_E_ADVISELIMIT;
  c.slots[index] = events.Detach();
  *cookie = static_cast<DWORD>(index + 1);
  c.gitCookies[*cookie] = gitCookie;
  return S_OK;
}

HRESULT EventDispatcher::Unadvise(DWORD cookie) {
  Core& c = *core_;
  IUnknown* sink = nullptr;
  {
    qx::MutexLock guard(c.lock);
    if (cookie == 0 || cookie > c.capacity || !c.slots[cookie - 1]) return CONNECT_E_NOCONNECTION;
    sink = std::exchange(c.slots[cookie - 1], nullptr);
    auto it = c.gitCookies.find(cookie);
    if (it != c.gitCookies.end()) {
      if (c.git) c.git->RevokeInterfaceFromGlobal(it->second);
      c.gitCookies.erase(it);
    }
  }
  sink->Release();
  return S_OK;
}

void EventDispatcher::UnadviseAll() {
  std::size_t n;
  {
    qx::MutexLock guard(core_->lock);
    n = core_->capacity;
  }
  for (std::size_t i = 0; i < n; ++i) Unadvise(static_cast<DWORD>(i + 1));
}

HRESULT EventDispatcher::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  std::vector<CONNECTDATA> items;
  {
    qx::MutexLock guard(core_->lock);
    for (std::size_t i = 0; i < core_->capacity; ++i)
      if (IUnknown* s = core_->slots[i]) {
        s->AddRef();
        items.push_back(CONNECTDATA{s, static_cast<DWORD>(i + 1)});
      }
  }
  ComPtr<IEnumConnections> e;
  HRESULT hr = qx::com::MakeObject<ConnectionEnum>(&e, static_cast<ConnectionEnum**>(nullptr),
                                                   ConnectionEnum::Items::Make(std::move(items)));
  if (SUCCEEDED(hr)) *ppEnum = e.Detach();
  return hr;
}

std::size_t EventDispatcher::ConnectionCount() const {
  qx::MutexLock guard(core_->lock);
  std::size_t n = 0;
  for (std::size_t i = 0; i < core_->capacity; ++i) n += core_->slots[i] != nullptr;
  return n;
}

bool EventDispatcher::StartThread() {
  qx::MutexLock guard(threadLock_);
  if (thread_.Valid() && thread_.IsRunning()) return true;
  thread_.Close();
  auto queue = std::make_shared<EventQueue>();
  std::shared_ptr<Core> core = core_;
  platform::ThreadOptions options;
  options.name = u"QuoteAPI.Event";
  thread_ = platform::Thread::Start([core, queue] { Core::ThreadBody(core, queue); }, options);
  if (!thread_.Valid()) return false;
  std::atomic_store(&queue_, queue);
  return true;
}

bool EventDispatcher::ThreadRunning() const {
  qx::MutexLock guard(threadLock_);
  return thread_.Valid() && thread_.IsRunning();
}

DWORD EventDispatcher::ThreadId() const {
  qx::MutexLock guard(threadLock_);
  return thread_.Valid() ? thread_.Id() : 0;
}

bool EventDispatcher::OnEventThread() const {
  const DWORD id = ThreadId();
  return id != 0 && id == platform::GetCurrentThreadId();
}

void EventDispatcher::StopThread(std::uint32_t waitMs) {
  platform::Thread thread;
  std::shared_ptr<EventQueue> queue;
  {
    qx::MutexLock guard(threadLock_);
    thread = std::exchange(thread_, platform::Thread());
    queue = std::atomic_exchange(&queue_, std::shared_ptr<EventQueue>());
  }
  if (queue) queue->Quit();
  if (!thread.Valid()) return;
  if (thread.Id() == platform::GetCurrentThreadId()) return;  // it ends after this message
  if (!thread.Join(waitMs)) {
    // Given up on: it stops at its next look at the queue and touches only
    // the shared core from then on.
    if (queue) queue->Close();
    thread.Abandon();
  }
}

// ---- Posting --------------------------------------------------------------------

template <class F>
bool EventDispatcher::PostOnce(UINT message, F&& fill) {
  std::shared_ptr<EventQueue> queue = std::atomic_load(&queue_);
  if (!queue) {
    platform::SetLastError(platform::ERROR_INVALID_THREAD_ID_CODE);
    return false;
  }
  const bool ok = queue->TryPost([&](EventRecord& r) {
    r.message = message;
    fill(r);
  });
  if (!ok)
    platform::SetLastError(queue->Closed() ? platform::ERROR_INVALID_THREAD_ID_CODE
                                           : platform::ERROR_NOT_ENOUGH_QUOTA_CODE);
  return ok;
}

template <class F>
void EventDispatcher::PostWithRetry(UINT message, const char16_t* name, F&& fill, bool logSuccess, LONG a, LONG b) {
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    if (PostOnce(message, fill)) {
      if (logSuccess)
        core_->WithHost([&](EventDispatcherHost& h) {
          h.WriteBridgeLog(
              qx::FormatW(u"QuoteAPI64--PostThreadMessage Succeed! (%s) MsgType:%d, MsgCode:%d", name, a, b));
        });
      return;
    }
    const std::uint32_t error = platform::GetLastError();
    core_->WithHost([&](EventDispatcherHost& h) {
      h.WriteBridgeLog(qx::FormatW(u"QuoteAPI64--PostThreadMessage Fail! (%s %d) ErrorCode:%d", name, attempt, error));
    });
    if (attempt + 1 < kPostAttempts) platform::Sleep(retryPauseMs_);
  }
}

void EventDispatcher::PostCommandMsg(LONG msgType, LONG msgCode, std::u16string_view text) {
  PostWithRetry(
      kWmOnCommandMsg, u"WM_OnCommandMsg",
      [&](EventRecord& r) {
        r.a = msgType;
        r.b = msgCode;
        r.s1.Assign(text);
      },
      true, msgType, msgCode);
}

void EventDispatcher::PostQuoteData(LONG symbolType, LONG dataType, DWORD cookie, std::u16string_view topic) {
  PostWithRetry(
      kWmOnQuoteData, u"WM_OnQuoteData",
      [&](EventRecord& r) {
        r.a = symbolType;
        r.b = dataType;
        r.cookie = cookie;
        r.s1.Assign(topic);
      },
      false, symbolType, dataType);
}

void EventDispatcher::PostSimpleEvent(UINT message) {
  PostOnce(message, [](EventRecord&) {});
}

void EventDispatcher::PostSetTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam,
                                   const VARIANT* pvParam) {
  PostOnce(kWmOnSetTopic, [&](EventRecord& r) {
    r.s1.Assign(topic);
    r.a = lParam;
    r.s2.Assign(strParam);
    r.hasPv = true;
    VariantInit(&r.pv);
    if (pvParam) VariantCopy(&r.pv, pvParam);
  });
}

void EventDispatcher::PostGeneralQueryReturn(LONG index, std::u16string_view queryName, const VARIANT* result) {
  PostOnce(kWmOnGeneralQueryReturn, [&](EventRecord& r) {
    r.a = index;
    r.s1.Assign(queryName);
    r.hasPv = true;
    VariantInit(&r.pv);
    if (result) VariantCopy(&r.pv, result);
  });
}

void EventDispatcher::PostUserConfigUpdate(std::u16string_view name, std::u16string_view data) {
  PostOnce(kWmOnUserConfigUpdate, [&](EventRecord& r) {
    r.s1.Assign(name);
    r.s2.Assign(data);
  });
}

void EventDispatcher::PostStatusInfo(std::u16string_view type, LONG status) {
  PostOnce(kWmOnStatusInfoUpdate, [&](EventRecord& r) {
    r.s1.Assign(type);
    r.a = status;
  });
}

bool EventDispatcher::PostServerTimeDiff(LONG difference) {
  return PostOnce(kWmOnServerTimeDiff, [&](EventRecord& r) { r.a = difference; });
}

void EventDispatcher::PostDisconnectRequest() {
  PostOnce(kWmDisconnect, [](EventRecord&) {});
}

HRESULT EventDispatcher::FireOnQuoteDataSyn(LONG symbolType, LONG dataType, IDispatch* data,
                                            std::u16string_view modifiedFields) {
  return core_->Fire(Dispid::OnQuoteDataSyn, symbolType, dataType, data, modifiedFields);
}

// ---- EventConnectionPoint ----------------------------------------------------------

EventConnectionPoint::EventConnectionPoint(EventDispatcher* dispatcher, IConnectionPointContainer* container)
    : dispatcher_(dispatcher), container_(container) {}

HRESULT EventConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG EventConnectionPoint::AddRef() { return container_->AddRef(); }
ULONG EventConnectionPoint::Release() { return container_->Release(); }

HRESULT EventConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = IidOf<_IQuoteAPIEvents>();
  return S_OK;
}
HRESULT EventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = container_;
  container_->AddRef();
  return S_OK;
}
HRESULT EventConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  return dispatcher_->Advise(pUnkSink, pdwCookie);
}
HRESULT EventConnectionPoint::Unadvise(DWORD dwCookie) { return dispatcher_->Unadvise(dwCookie); }
HRESULT EventConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  return dispatcher_->EnumConnections(ppEnum);
}

}  // namespace qx::core
