// SubscriptionWorkers: the worker side of subscriptions. The sub-command
// thread runs the queued sub-commands in batches framed by the bridge's
// commands 100 and 101 (data objects created by ProgID and configured, their
// topics subscribed at the host, records filed and advised, first data pushed
// and start commands sent); the release thread watches the sub-command thread
// (dump and replacement after three stalled cycles) and drains the deferred
// releases; short-lived threads re-subscribe topics whose data object was
// lost; the stop command releases everything and the bridge.
//
// No lock of this folder is held across a call into the host or a client:
// a batch takes its commands out of the queue one by one and runs each
// without the queue lock, so the watchdog, SubQuote and UnsubQuote never wait
// for a host call, and a thread given up on leaves no lock held. Every wait
// of Disconnect and teardown here is bounded.
//
// The state that the threads use lives in one shared Shared block (the owners
// below, each with its own private locks), held by every thread, so a thread
// that had to be given up on never touches freed memory. The ports reach the
// components outside this folder; they are attached by the owner and
// detached (waiting for uses in progress) before it goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "com/comptr.h"
#include "com/types.h"
#include "host/base_data.h"
#include "host/host_link.h"
#include "host/object_factory.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/thread.h"
#include "subscribe/client_events.h"
#include "subscribe/data_object_table.h"
#include "subscribe/sub_command_queue.h"

namespace qx::subscribe {

// Which change-type map of the reference data a configuration reads.
enum ChangeTypeMap : int { kPriceChangeMap = 0, kVolatilityChangeMap = 1 };

// The reference data the batch configures data objects with.
class ReferenceData {
 public:
  virtual ~ReferenceData() = default;
  // GetInstrumentInfo (empty when unknown).
  virtual std::u16string InstrumentInfo(std::u16string_view type, std::u16string_view symbol) = 0;
  // The value filed under key in the change-type map.
  virtual bool LookupChangeType(ChangeTypeMap which, std::u16string_view key, LONG* value) = 0;
};

// Publishes a topic at the host (the object's TopicPublish, without a value).
class TopicPublisher {
 public:
  virtual ~TopicPublisher() = default;
  virtual void PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) = 0;
};

// What the batch reaches outside the subscription engine. objects, events and
// storeSink are required; refData may be null (no tick sizes and change types
// yet), publisher may be null (user-defined quote parameters are not sent).
struct SubCommandPorts {
  qx::host::ObjectCreator* objects = nullptr;
  ClientEvents* events = nullptr;
  // The receiver subscription records are advised to; its OnDataUpdate with
  // field -1 and no modified fields also pushes a record's first data.
  CBaseDataEventReceiver* storeSink = nullptr;
  TopicPublisher* publisher = nullptr;
  ReferenceData* refData = nullptr;
  // Keeps what the pointers above reach alive while a lease holds a copy
  // (may be null when the owner outlives every lease).
  std::shared_ptr<const void> owner;
};

struct WorkerSettings {
  // How long teardown waits for a thread before giving it up; also the bound
  // of the batch's wait for the queue lock and of the bridge hand-over.
  std::uint32_t workerStopMs = 3000;
  // How long Connect waits for a stop command that is still queued.
  std::uint32_t stopCommandWaitMs = 3000;
  // Wake-up cycle of the release thread.
  std::uint32_t releaseCycleMs = 10000;
};

// The attached ports, leased for the duration of a use so that Detach can
// wait until nobody uses them.
class PortsSlot {
 public:
  void Attach(const SubCommandPorts& ports);
  // Clears the ports and waits (at most waitMs) for leases to end.
  void Detach(std::uint32_t waitMs);

  class Lease {
   public:
    explicit Lease(PortsSlot& slot);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    const SubCommandPorts* operator->() const { return &ports_; }
    explicit operator bool() const { return held_; }

   private:
    PortsSlot& slot_;
    SubCommandPorts ports_;
    bool held_ = false;
  };

 private:
  qx::Mutex lock_;
  qx::CondVar released_;
  SubCommandPorts ports_ QX_GUARDED_BY(lock_);
  bool attached_ QX_GUARDED_BY(lock_) = false;
  int leases_ QX_GUARDED_BY(lock_) = 0;
};

class SubscriptionWorkers {
 public:
  struct Shared;  // the state the threads hold

  SubscriptionWorkers(std::shared_ptr<qx::host::HostLink> link, const WorkerSettings& settings);
  ~SubscriptionWorkers();
  SubscriptionWorkers(const SubscriptionWorkers&) = delete;
  SubscriptionWorkers& operator=(const SubscriptionWorkers&) = delete;

  void AttachPorts(const SubCommandPorts& ports);
  void DetachPorts(std::uint32_t waitMs);

  SubCommandQueue& Queue();
  DataObjectTable& Objects();
  ReleaseLists& Releases();
  qx::host::HostLink& Link();

  // Starts the release and the sub-command thread, each when it is not
  // running; waits (bounded) for threads that are ending after a Disconnect
  // and clears the exit event first. Connect, under the connection lock.
  void StartThreads();
  DWORD ReleaseThreadId();
  DWORD SubCommandThreadId();

  // Disconnect / teardown: stop command, subscription table emptied, queue
  // event, then the exit event.
  void QueueStop();
  // Connect: makes sure no stop command of the current session is left queued
  // (waits for the sub-command thread, bounded, or runs the stop itself);
  // `staleStops` stops of earlier sessions may stay, they end nothing.
  void FinishPendingStop(int staleStops);
  // Teardown: waits (bounded) for both threads and gives them up when they do
  // not end.
  void StopThreads();

  // Re-subscribes topic (unsubscribe, 100 ms, subscribe with the extra
  // parameters the subscription was accepted with) on a thread of its own
  // while the event thread runs and the topic is in the subscription table;
  // at most one per topic at a time. Logs the thread ids.
  void ReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic);
  // Teardown: re-subscribe threads still pausing end without subscribing and
  // no new one starts; waits (at most workerStopMs) while any runs. Returns at
  // once when none runs.
  void WaitReSubscribes();
  // Keeps a record and a cookie for a later release pass.
  void DeferRelease(std::unique_ptr<CBaseData> record, DWORD cookie);
  // Revokes every filed data object, destroys every filed record and drains
  // the deferred lists (teardown).
  void ReleaseDataObjects();

  // ---- The thread bodies' steps, for tests.
  // One batch of the sub-command thread.
  void ProcessSubCommand();
  // One look of the watchdog (release thread).
  void CheckSubCommand();
  // One release pass (release thread).
  void ReleasePass(bool forced);
  // Watchdog stamps, for tests: the batch's progress stamp.
  void SetSubCommandTime(std::int64_t stamp);

 private:
  std::shared_ptr<Shared> shared_;
};

// The symbol whose tick size a general-data or time-and-sales topic uses.
std::u16string TickSymbolOfTopic(std::u16string_view topic);

// The ProgID of the data object of a re-subscription (empty: none).
std::u16string ReSubscribeProgId(LONG symbolType, LONG dataType);

}  // namespace qx::subscribe
