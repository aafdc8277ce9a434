/*
 * Carries traffic both ways between one bridge object and the host. Client calls run on the
 * caller's thread and go straight to the HostSession; host events enter EventPump::Post, wait in a
 * queue and are raised by the pump's own thread on the sinks of the connection point. CAsyncBridge
 * creates the pump in FinalConstruct and must shut it down in FinalRelease, because the pump keeps
 * a raw pointer to the object's connection point. One mutex guards the queue and the stop flag,
 * another that pointer; neither is held while a sink runs.
 */
#include "sim/bridge/bridge_object.h"

#include <chrono>
#include <deque>
#include <memory>

#include "com/apartment.h"
#include "com/class_registry.h"
#include "com/connection.h"
#include "com/dispatch.h"
#include "com/object.h"
#include "contracts/bridge.h"
#include "platform/lock.h"
#include "platform/thread.h"
#include "sim/host/host_link.h"

namespace sim::bridge {

using namespace qx::contracts::bridge;

namespace {

using qx::com::ConnectionPoint;
using qx::com::ConnectionPointContainer;
using sim::host::HostEvent;
using sim::host::HostSession;

// A VARIANT argument that stands for "none": a null pointer, or an optional
// argument left out by a late-binding caller.
const VARIANT* Optional(const VARIANT* v) {
  if (!v) return nullptr;
  if (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND) return nullptr;
  return v;
}

// The event side of one bridge instance: the queue of host events and the
// thread that raises them on the instance's sinks. Shared by the instance,
// its thread and (weakly) the host, so that a late event or a late thread
// step finds it alive after the instance is gone.
class EventPump final : public sim::host::HostClient, public std::enable_shared_from_this<EventPump> {
 public:
  // The session is opened here because the host needs the pump as its client.
  static std::shared_ptr<EventPump> Create(ConnectionPoint* point) {
    auto pump = std::make_shared<EventPump>();
    {
      qx::MutexLock lock(pump->pointMu_);  // not shared yet; taken for the analysis
      pump->point_ = point;
    }
    pump->session_ = sim::host::OpenSession(pump);
    platform::ThreadOptions options;
    options.name = u"BridgeEvents";
    std::shared_ptr<EventPump> self = pump;
    // The thread's function owns a reference, so the pump outlives the instance until Run returns.
    // The session is stored before the start, as Deliver uses it without a lock.
    pump->thread_ = platform::Thread::Start([self] { self->Run(); }, options);
    if (!pump->thread_) {
      pump->Shutdown();
      return nullptr;
    }
    return pump;
  }

  HostSession& Session() { return *session_; }

  bool Post(HostEvent event) override {
    {
      qx::MutexLock lock(mu_);
      if (stop_) return false;
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(event.delayMs);
      queue_.push_back(Queued{std::move(event), due});
    }
    cv_.notify_one();
    return true;
  }

  // Ends the session and the thread: queued events are dropped (their
  // tickets completed as not delivered). Waits for the thread unless called
  // on it (a sink releasing the last reference from inside an event).
  void Shutdown() {
    // Closed but not destroyed: the thread may be inside Deliver, which still calls EventAnswered
    // on the session.
    session_->Close();
    std::deque<Queued> dropped;
    {
      qx::MutexLock lock(mu_);
      // Flag and swap share one lock: a Post either came earlier and is in the dropped list, or
      // sees stop_ and is refused. No ticket is left behind in the queue.
      stop_ = true;
      dropped.swap(queue_);
    }
    {
      // Deliver reads the pointer under the same mutex, so after this block the thread no longer
      // touches the connection point, which dies with the instance.
      qx::MutexLock lock(pointMu_);
      point_ = nullptr;
    }
    cv_.notify_all();
    for (Queued& q : dropped) q.event.ticket->Complete(Variant(), false);
    if (thread_ && thread_.Id() != platform::GetCurrentThreadId()) thread_.Join();
    thread_.Close();
  }

 private:
  struct Queued {
    HostEvent event;
    std::chrono::steady_clock::time_point due;
  };

  void Run() {
    qx::com::ApartmentScope apartment;
    qx::com::ScopedModuleLock moduleLock;  // the module's code runs here until the loop ends
    qx::UniqueLock lock(mu_);
    for (;;) {
      if (stop_) return;
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because waiting releases the mutex and Shutdown may then empty the queue.
      const auto due = queue_.front().due;
      // Only the front is examined, so arrival order beats due time: behind a 500 ms event, one
      // posted right after it with 0 ms waits about 500 ms too.
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      HostEvent event = std::move(queue_.front().event);
      queue_.pop_front();
      // Delivered unlocked, so a sink can cause another Post or a Shutdown, both of which take
      // mu_, without deadlock.
      lock.unlock();
      Deliver(event);
      lock.lock();
    }
  }

  // Raises one event on every sink; the answer is the last sink's.
  void Deliver(HostEvent& ev) {
    // The sinks are copied under the lock and called without it, as a sink may release the
    // instance and so reach Shutdown. With no sinks the ticket is still completed, with an empty
    // answer.
    qx::com::SinkSnapshot sinks;
    {
      qx::MutexLock lock(pointMu_);
      if (point_) point_->Snapshot(&sinks);
    }
    Variant answer;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      Variant r;
      HRESULT hr;
      if (ev.type == HostEvent::Type::SystemCommand) {
        // The address of ev.value goes to every sink, so what one writes there is seen by the next
        // and by EventAnswered.
        qx::com::ArgList<LONG, LONG, std::u16string, VARIANT*> args(ev.number, ev.param, ev.text, &ev.value);
        hr = FAILED(args.Status())
                 ? args.Status()
                 : qx::com::CallDispatch(sinks[i], DISPID_SystemCommand, DISPATCH_METHOD, args.Params(), r.Receive());
      } else {
        qx::com::ArgList<std::u16string, LONG, LONG, std::u16string, VARIANT*> args(ev.text, ev.number, ev.param,
                                                                                    ev.strParam, &ev.value);
        hr = FAILED(args.Status())
                 ? args.Status()
                 : qx::com::CallDispatch(sinks[i], DISPID_SetTopic, DISPATCH_METHOD, args.Params(), r.Receive());
      }
      // A failed call keeps the earlier answer: results 1, 2 and then a failure give 2.
      if (SUCCEEDED(hr)) answer = std::move(r);
    }
    sinks.Clear();
    session_->EventAnswered(ev, answer);
    ev.ticket->Complete(answer, true);
  }

  qx::Mutex mu_;
  qx::CondVar cv_;
  std::deque<Queued> queue_ QX_GUARDED_BY(mu_);
  bool stop_ QX_GUARDED_BY(mu_) = false;

  qx::Mutex pointMu_;
  ConnectionPoint* point_ QX_GUARDED_BY(pointMu_) = nullptr;  // the instance's connection point; null once it is gone

  std::unique_ptr<HostSession> session_;
  platform::Thread thread_;
};

// The methods check the result pointer before they call the host, so a command is not carried out
// when its answer has nowhere to go. They return S_OK whatever the host answers; its verdict is in
// the result value.
class CAsyncBridge : public qx::com::ObjectRoot,
                     public qx::com::DispatchImpl<CAsyncBridge, IAsyncBridgeAPI>,
                     public ConnectionPointContainer {
 public:
  QX_INTERFACES(CAsyncBridge, QX_INTERFACE(IAsyncBridgeAPI), QX_INTERFACE_VIA(IDispatch, IAsyncBridgeAPI),
                QX_INTERFACE(IConnectionPointContainer))

  HRESULT FinalConstruct() {
    pump_ = EventPump::Create(&events_);
    return pump_ ? S_OK : E_OUTOFMEMORY;
  }
  // Needed besides the destructor: the thread holds its own reference to the pump, so dropping
  // pump_ would neither stop it nor clear its pointer to events_.
  void FinalRelease() {
    if (pump_) pump_->Shutdown();
  }

  HRESULT STDMETHODCALLTYPE RegisterTopic(BSTR strName, LONG lKind, LONG* plRet) override {
    if (!plRet) return E_POINTER;
    *plRet = S().RegisterTopic(BstrView(strName), lKind);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SubscribeTopic(BSTR strTopic, LONG* plRet) override {
    if (!plRet) return E_POINTER;
    *plRet = S().SubscribeTopic(BstrView(strTopic));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnsubscribeTopic(BSTR strTopic) override {
    S().UnsubscribeTopic(BstrView(strTopic));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTopicRecord(BSTR strTopic, LONG* plRet) override {
    if (!plRet) return E_POINTER;
    *plRet = S().GetTopicRecord(BstrView(strTopic));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PublishTopic(BSTR strTopic, LONG lKind, LONG lParam, BSTR strParam, VARIANT* pvParam,
                                         VARIANT* pvRet) override {
    // Detach passes ownership of the result to the caller, who has to clear the VARIANT.
    if (!pvRet) return E_POINTER;
    *pvRet = S().PublishTopic(BstrView(strTopic), lKind, lParam, BstrView(strParam), Optional(pvParam)).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SendCommand(LONG lCommand, LONG lParam, BSTR strParam, VARIANT* pvParam,
                                        VARIANT* pvRet) override {
    if (!pvRet) return E_POINTER;
    *pvRet = S().SendCommand(lCommand, lParam, BstrView(strParam), Optional(pvParam)).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE WriteLog(BSTR strText) override {
    S().WriteLog(BstrView(strText));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Connect(BSTR strHost, BSTR strSystemName, BSTR strAppKey, LONG lConnectType,
                                    VARIANT* pvRet) override {
    if (!pvRet) return E_POINTER;
    *pvRet = S().Connect(BstrView(strHost), BstrView(strSystemName), BstrView(strAppKey), lConnectType).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Disconnect() override {
    S().Disconnect();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Query(LONG lQuery, LONG lParam, BSTR strParam, VARIANT* pvParam, VARIANT* pvRet) override {
    if (!pvRet) return E_POINTER;
    *pvRet = S().Query(lQuery, lParam, BstrView(strParam), Optional(pvParam)).Detach();
    return S_OK;
  }

 private:
  HostSession& S() { return pump_->Session(); }

  ConnectionPoint events_{this, DIID__IAsyncBridgeAPIEvents};
  std::shared_ptr<EventPump> pump_;
};

}  // namespace

HRESULT GetBridgeClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // *ppv is already null here, so a refused class does not leave the caller's old pointer in
  // place.
  if (!IsEqualGUID(rclsid, CLSID_AsyncBridgeAPI)) return CLASS_E_CLASSNOTAVAILABLE;
  return qx::com::GetClassObject<CAsyncBridge>(riid, ppv);
}

HRESULT BridgeCanUnloadNow() { return qx::com::ModuleCanUnloadNow(); }

HRESULT RegisterBridgeServer(const std::u16string& modulePath) {
  return RegisterInprocServer(CLSID_AsyncBridgeAPI, kBridgeProgId, kBridgeVersionIndependentProgId,
                              u"Vanto AsyncBridgeAPI", modulePath, u"Free");
}

HRESULT UnregisterBridgeServer() {
  return UnregisterInprocServer(CLSID_AsyncBridgeAPI, kBridgeProgId, kBridgeVersionIndependentProgId);
}

void UseInstallationLogFolder(const std::u16string& modulePath) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // For example, "/opt/qx/Components/x64/m.so" gives the log folder "/opt/qx/Logs" and the root
    // "/opt/qx/", with its slash. The first call decides for the process: a path without
    // "Components" also uses up the flag.
    const std::size_t at = modulePath.find(u"Components");
    if (at == std::u16string::npos) return;
    sim::host::SetDefaultLogFolder(modulePath.substr(0, at) + u"Logs");
    sim::host::SetInstallationRoot(modulePath.substr(0, at));
  });
}

}  // namespace sim::bridge
