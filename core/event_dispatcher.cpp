#include "core/event_dispatcher.h"

#include <atomic>
#include <utility>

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
constexpr int kPostAttempts = 50;

}  // namespace

// ---- Core --------------------------------------------------------------------

struct EventDispatcher::Core {
  // The sinks, shared with the connection point.
  qx::com::ConnectionSlots connections{IidOf<_IQuoteAPIEvents>(), qx::com::ConnectionSlots::Registration::kGlobalTable};

  // The owner's upcalls. Held by weak pointer: an upcall in progress keeps
  // the host alive, so detaching never waits for one.
  qx::Mutex hostLock;
  std::weak_ptr<EventDispatcherHost> host QX_GUARDED_BY(hostLock);

  // OnQuoteData events merged under back-pressure: in all, in the current
  // episode, and the number of episodes.
  std::atomic<std::uint64_t> merged{0};
  std::atomic<std::uint64_t> episodeMerged{0};
  std::atomic<std::uint64_t> episodes{0};

  template <class... Args>
  HRESULT Fire(DISPID id, const Args&... args) noexcept {
    // Slot by slot, each sink fetched from the table when it is called.
    const std::size_t n = connections.SlotCount();
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < n; ++i) {
      ComPtr<IDispatch> sink = connections.SinkAt(i);
      if (!sink) continue;
      hr = qx::com::InvokeDispatch(sink.Get(), id, DISPATCH_METHOD, nullptr, args...);
    }
    return hr;
  }

  // Runs f(host) with the host held; false without a host.
  template <class F>
  bool WithHost(F&& f) {
    std::shared_ptr<EventDispatcherHost> h;
    {
      qx::MutexLock guard(hostLock);
      h = host.lock();
    }
    if (!h) return false;
    f(*h);
    return true;
  }

  void Log(std::u16string_view text) {
    WithHost([&](EventDispatcherHost& h) { h.WriteDebugLog(text); });
  }

  void Handle(EventRecord& r);
  static void ThreadBody(const std::shared_ptr<Core>& core, const std::shared_ptr<EventQueue>& queue);
};

void EventDispatcher::Core::Handle(EventRecord& r) {
  // Views into the record, which stays in its cell until the event is handled.
  const std::u16string_view s1 = r.s1.View();
  const std::u16string_view s2 = r.s2.View();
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
        WithHost([&](EventDispatcherHost& h) { h.OnUnresolvedQuoteData(r.a, r.b, std::u16string(s1)); });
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
      // From here a new OnQuoteData of this object posts anew: the sink has
      // not read the record yet, so nothing merged into this one is lost.
      if (r->merging) queue->Queued().Unmark(r->cookie);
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
    if (queue->SlowEpisode().load(std::memory_order_relaxed) && queue->Depth() <= queue->LowWater()) {
      queue->SlowEpisode().store(false, std::memory_order_relaxed);
      core->Log(qx::FormatW(u"Slow Consumer: %llu OnQuoteData merged.",
                            static_cast<unsigned long long>(core->episodeMerged.exchange(0))));
    }
  }
}

// ---- EventDispatcher -----------------------------------------------------------

EventDispatcher::EventDispatcher() : core_(std::make_shared<Core>()) {}

EventDispatcher::~EventDispatcher() {
  StopThread(0);
  DetachHost();
  UnadviseAll();
}

void EventDispatcher::SetHost(const std::shared_ptr<EventDispatcherHost>& host) {
  qx::MutexLock guard(core_->hostLock);
  core_->host = host;
}

void EventDispatcher::DetachHost() {
  qx::MutexLock guard(core_->hostLock);
  core_->host.reset();
}

std::shared_ptr<qx::com::ConnectionSlots> EventDispatcher::Connections() const {
  return std::shared_ptr<qx::com::ConnectionSlots>(core_, &core_->connections);
}

HRESULT EventDispatcher::Advise(IUnknown* sink, DWORD* cookie) { return core_->connections.Advise(sink, cookie); }

void EventDispatcher::UnadviseAll() { core_->connections.UnadviseAll(); }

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
  qx::MutexLock queueGuard(queueLock_);
  queue_ = std::move(queue);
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
    qx::MutexLock queueGuard(queueLock_);
    queue = std::exchange(queue_, nullptr);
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
  std::shared_ptr<EventQueue> queue = Queue();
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
bool EventDispatcher::PostWithRetry(UINT message, const char16_t* name, F&& fill, bool logSuccess, LONG a, LONG b) {
  for (int attempt = 0; attempt < kPostAttempts;) {
    if (PostOnce(message, fill)) {
      if (logSuccess)
        core_->WithHost([&](EventDispatcherHost& h) {
          h.WriteBridgeLog(
              qx::FormatW(u"QuoteAPI64--PostThreadMessage Succeed! (%s) MsgType:%d, MsgCode:%d", name, a, b));
        });
      return true;
    }
    const std::uint32_t error = platform::GetLastError();
    // A full ring: the pause between attempts lasts until the event thread has
    // drained it to three quarters, at most the retry pause. Drained in
    // time, the post is tried again at once and this was no failed attempt; so
    // a moving event thread never costs a producer the pause, and a stuck one
    // still drops the event after kPostAttempts pauses.
    if (error == platform::ERROR_NOT_ENOUGH_QUOTA_CODE) {
      const std::shared_ptr<EventQueue> queue = Queue();
      if (queue && queue->WaitForSpace(retryPauseMs_)) continue;
    }
    bool disconnecting = false;
    core_->WithHost([&](EventDispatcherHost& h) {
      h.WriteBridgeLog(qx::FormatW(u"QuoteAPI64--PostThreadMessage Fail! (%s %d) ErrorCode:%d", name, attempt, error));
      disconnecting = h.IsDisconnecting();
    });
    // Only a full queue is worth waiting for. With no event thread, or once a
    // Disconnect has begun, the event would be discarded anyway; retrying
    // would hold the producer (often a store thread inside a notification,
    // which an unsubscribe waits for) for a second per event.
    if (error == platform::ERROR_INVALID_THREAD_ID_CODE || disconnecting) return false;
    ++attempt;
  }
  return false;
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
  // Every posted event marks its object. Under back-pressure (the queue above
  // its high-water mark) an event whose object is marked merges into the
  // queued one: the sink reads the live record, so that one carries the
  // latest value. Below the mark every update is an event of its own.
  bool merging = false;
  const std::shared_ptr<EventQueue> queue = Queue();
  if (queue && cookie != 0) {
    const QueuedQuotes::Mark mark = queue->Queued().MarkQueued(cookie);
    if (mark == QueuedQuotes::Mark::kQueued && queue->Depth() >= queue->HighWater()) {
      core_->merged.fetch_add(1, std::memory_order_relaxed);
      core_->episodeMerged.fetch_add(1, std::memory_order_relaxed);
      if (!queue->SlowEpisode().exchange(true)) {
        core_->episodes.fetch_add(1, std::memory_order_relaxed);
        PostCommandMsg(qx::subscribe::kMsgTypeDelivery, qx::subscribe::kMsgSlowConsumer, kSlowConsumerText);
      }
      return;
    }
    merging = mark == QueuedQuotes::Mark::kMarked;
  }
  const bool posted = PostWithRetry(
      kWmOnQuoteData, u"WM_OnQuoteData",
      [&](EventRecord& r) {
        r.a = symbolType;
        r.b = dataType;
        r.cookie = cookie;
        r.merging = merging;
        r.s1.Assign(topic);
      },
      false, symbolType, dataType);
  if (merging && !posted) queue->Queued().Unmark(cookie);
}

std::uint64_t EventDispatcher::MergedQuoteEvents() const { return core_->merged.load(); }
std::uint64_t EventDispatcher::SlowConsumerEpisodes() const { return core_->episodes.load(); }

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

EventConnectionPoint::EventConnectionPoint(EventDispatcher* dispatcher, qx::com::ConnectionPointContainer* container)
    : ConnectionPoint(container, dispatcher->Connections()) {}

}  // namespace qx::core
