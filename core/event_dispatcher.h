// Event delivery of the QuoteAPI object: the _IQuoteAPIEvents connection
// point (com's, over sinks in slots registered in the global interface
// table), the fire operations, the posting operations with their retry rules
// and log lines, and the event thread that calls the sinks in posting order.
//
// The object owns one EventDispatcher. What the event thread needs lives in
// a shared core that the thread holds as well, so a thread that had to be
// given up on never touches a destroyed object. Upcalls go through
// EventDispatcherHost, which the owner implements and shares: the core holds
// it by weak pointer and an upcall holds it for its duration.
//
// Threads: every Post*, Fire* and connection point method may be called on
// any thread, also from inside a sink. StartThread/StopThread are called by
// the owner (StopThread also on the event thread itself). No lock of the
// dispatcher is held while a sink runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/connection.h"
#include "com/types.h"
#include "core/event_queue.h"
#include "platform/lock.h"
#include "platform/thread.h"
#include "subscribe/client_events.h"

namespace qx::core {

using qx::subscribe::EventMessage;
using enum qx::subscribe::EventMessage;

// What the event thread asks of the object. Called on the event thread.
class EventDispatcherHost {
 public:
  virtual ~EventDispatcherHost() = default;
  // The disconnecting flag: while set, queued events are discarded.
  virtual bool IsDisconnecting() = 0;
  // Message 1039: Disconnect the object.
  virtual void OnDisconnectRequest() = 0;
  // An OnQuoteData whose data object no longer resolves (re-subscribe when
  // the topic is still bound).
  virtual void OnUnresolvedQuoteData(LONG symbolType, LONG dataType, const std::u16string& topic) = 0;
  // A diagnostic line without prefix (WriteDebugLog).
  virtual void WriteDebugLog(std::u16string_view text) = 0;
  // A posting diagnostic, already prefixed: straight to the bridge's
  // WriteLog, dropped without a bridge.
  virtual void WriteBridgeLog(std::u16string_view text) = 0;
};

class EventDispatcher;

// The connection point of _IQuoteAPIEvents, a member of its source object
// (AddRef/Release act on the source through `container`); its sinks are the
// dispatcher's.
class EventConnectionPoint final : public qx::com::ConnectionPoint {
 public:
  EventConnectionPoint(EventDispatcher* dispatcher, qx::com::ConnectionPointContainer* container);
};

class EventDispatcher final : public qx::subscribe::ClientEvents {
 public:
  struct Core;  // slots, the running queue, the host gate (shared with the thread)

  EventDispatcher();
  ~EventDispatcher() override;
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // The host, held weakly (a shared pointer into the owner's components).
  void SetHost(const std::shared_ptr<EventDispatcherHost>& host);
  // Clears the host; an upcall in progress goes on with the host it holds.
  void DetachHost();

  // ---- Connection point state: the sinks in slots, each registered in the
  // global interface table while advised and called through it.
  std::shared_ptr<qx::com::ConnectionSlots> Connections() const;
  HRESULT Advise(IUnknown* sink, DWORD* cookie);
  // Revokes every sink (teardown).
  void UnadviseAll();

  // ---- Event thread
  // Starts it when it is not running; false when it cannot be started.
  bool StartThread();
  bool ThreadRunning() const override;
  DWORD ThreadId() const override;
  bool OnEventThread() const;
  // Posts the quit message; unless called on the event thread, waits up to
  // waitMs and gives the thread up when it does not end. Forgets the thread.
  void StopThread(std::uint32_t waitMs);

  // ---- Posting (any thread)
  void PostCommandMsg(LONG msgType, LONG msgCode, std::u16string_view text) override;
  // cookie: the data object's own record cookie. Retried like
  // PostCommandMsg, except under back-pressure: while the queue holds
  // EventQueue::HighWater() events or more, an event for an object that
  // already has one queued (not yet taken by the event thread) merges into
  // it. The first merge of an episode tells the client (OnCommandMsg
  // kMsgTypeDelivery, kMsgSlowConsumer, kSlowConsumerText); the episode ends,
  // with a log line of its count, at the queue's low-water mark.
  void PostQuoteData(LONG symbolType, LONG dataType, DWORD cookie, std::u16string_view topic) override;
  static constexpr std::u16string_view kSlowConsumerText = u"Slow Consumer: OnQuoteData merged";
  // OnQuoteData merged so far, and the slow-consumer episodes begun.
  std::uint64_t MergedQuoteEvents() const;
  std::uint64_t SlowConsumerEpisodes() const;
  void PostSimpleEvent(UINT message) override;
  void PostSetTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam,
                    const VARIANT* pvParam) override;
  void PostGeneralQueryReturn(LONG index, std::u16string_view queryName, const VARIANT* result) override;
  void PostUserConfigUpdate(std::u16string_view name, std::u16string_view data) override;
  void PostStatusInfo(std::u16string_view type, LONG status) override;
  // True when posted (the events posted once report it; the bench uses it).
  bool PostServerTimeDiff(LONG difference) override;
  void PostDisconnectRequest() override;

  // Fires OnQuoteDataSyn on the calling thread (subscription level 1).
  HRESULT FireOnQuoteDataSyn(LONG symbolType, LONG dataType, IDispatch* data,
                             std::u16string_view modifiedFields) override;

  // Test hook: the pause between failed posting attempts (20 ms by default;
  // on a full queue it ends early once the event thread has drained it).
  void SetRetryPauseMs(std::uint32_t ms) { retryPauseMs_ = ms; }

 private:
  template <class F>
  bool PostOnce(UINT message, F&& fill);
  // True when posted.
  template <class F>
  bool PostWithRetry(UINT message, const char16_t* name, F&& fill, bool logSuccess, LONG a, LONG b);

  std::shared_ptr<Core> core_;
  mutable qx::Mutex threadLock_;
  platform::Thread thread_ QX_GUARDED_BY(threadLock_);
  // The running thread's queue; every post copies it. A lock of its own, held
  // only for the copy (the free std::atomic_load serialises every post on a
  // process-wide mutex pool, and the library's atomic shared pointer is not
  // understood by the thread sanitizer).
  std::shared_ptr<EventQueue> Queue() const QX_EXCLUDES(queueLock_) {
    qx::MutexLock guard(queueLock_);
    return queue_;
  }
  mutable qx::Mutex queueLock_;
  std::shared_ptr<EventQueue> queue_ QX_GUARDED_BY(queueLock_);
  std::uint32_t retryPauseMs_ = 20;
};

}  // namespace qx::core
