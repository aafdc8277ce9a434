// The worker side of the QuoteAPI object: the bridge slot, the connection
// state, the sub-command queue with its thread, the release thread with the
// watchdog and the deferred releases, the data-object maps, the re-subscribe
// threads and the release-everything command.
//
// All of it lives in one WorkerCore that the object and each worker thread
// hold through a shared pointer, so a thread that had to be given up on never
// touches freed memory. Members are guarded as their comments say; functions
// of Workers may be called on any thread unless noted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "com/comptr.h"
#include "com/types.h"
#include "common/kel_map.h"
#include "core/core_settings.h"
#include "host/async_bridge_api.h"
#include "host/base_data.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "platform/thread.h"

namespace qx::core {

// One sub-command: 1 subscribe, 2 unsubscribe, 3 stop (release everything).
struct SubCmd {
  LONG command = 0;
  LONG dataType = 0;
  std::u16string progId;
  std::u16string topic;
  std::u16string params;
};

// The bridge client, handed out by shared pointer so that a call in progress
// keeps it alive and a hand-over (Take) happens exactly once.
class BridgeSlot {
 public:
  std::shared_ptr<CAsyncBridgeAPI> Get() const {
    std::lock_guard guard(lock_);
    return bridge_;
  }
  void Set(std::shared_ptr<CAsyncBridgeAPI> bridge) {
    std::lock_guard guard(lock_);
    bridge_ = std::move(bridge);
  }
  // Removes the bridge and gives it to the caller (null when there is none).
  std::shared_ptr<CAsyncBridgeAPI> Take() {
    std::lock_guard guard(lock_);
    return std::exchange(bridge_, nullptr);
  }
  bool Has() const { return static_cast<bool>(Get()); }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<CAsyncBridgeAPI> bridge_;
};

// Destroys a bridge that has been taken out of its slot once every call still
// using it has returned (waits at most waitMs for them).
void DestroyBridge(std::shared_ptr<CAsyncBridgeAPI> bridge, std::uint32_t waitMs);

// What the sub-command thread needs of the QuoteAPI object that owns it. The
// object implements it and attaches it to its WorkerCore; every member is
// called on the sub-command thread.
class SubCommandHost {
 public:
  virtual ~SubCommandHost() = default;
  // A new data object by ProgID (null on failure).
  virtual ComPtr<IDispatch> CreateDataObject(std::u16string_view progId) = 0;
  // GetInstrumentInfo of the object (empty when unknown).
  virtual std::u16string InstrumentInfo(std::u16string_view type, std::u16string_view symbol) = 0;
  // The value filed under `key` in the change-type map `which`
  // (CHostMessageContext::kPriceChangeMap / kVolatilityChangeMap).
  virtual bool LookupChangeType(int which, std::u16string_view key, LONG* value) = 0;
  // The object's own TopicPublish, without a value.
  virtual void PublishTopic(std::u16string_view topic, LONG lParam, std::u16string_view strParam) = 0;
  // The receiver subscription records are advised to.
  virtual CBaseDataEventReceiver* StoreSink() = 0;
  // The object's store notification handler, as if `record` had changed
  // (field -1, no modified fields): pushes the first data.
  virtual void PushFirstData(CBaseData* record) = 0;
  virtual void PostCommandMsg(LONG msgType, LONG msgCode, std::u16string_view text) = 0;
};

// The attached SubCommandHost, leased for the duration of a use so that
// Detach can wait until nobody uses it.
class SubCommandHostSlot {
 public:
  void Attach(SubCommandHost* host);
  // Clears the host and waits (at most waitMs) for leases to end.
  void Detach(std::uint32_t waitMs);

  class Lease {
   public:
    explicit Lease(SubCommandHostSlot& slot);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    SubCommandHost* operator->() const { return host_; }
    SubCommandHost& operator*() const { return *host_; }
    explicit operator bool() const { return host_ != nullptr; }

   private:
    SubCommandHostSlot& slot_;
    SubCommandHost* host_;
  };

 private:
  std::mutex lock_;
  std::condition_variable released_;
  SubCommandHost* host_ = nullptr;
  int leases_ = 0;
};

struct WorkerCore {
  explicit WorkerCore(const CoreSettings& s);

  CoreSettings settings;
  BridgeSlot bridge;
  std::atomic<LONG> connectionState{0};
  std::atomic<LONG> disconnecting{0};

  // Queue lock: the sub-command queue and the subscription table.
  std::recursive_mutex queueLock;
  std::vector<SubCmd> queue;
  qx::StringKeyMap<LONG> subscriptionTable{1009};
  LONG realTimeCount = 0;            // live data type 1 subscriptions; reset with the table
  std::atomic<int> pendingStops{0};  // stop commands queued and not yet run
  platform::Event exitEvent{true, false};
  platform::Event queueEvent{false, false};

  // Watchdog stamps (m_llSubCommandTime; the rest only on the release thread).
  std::atomic<std::int64_t> subCommandTime{0};
  std::int64_t lastSubCommandTime = 0;
  int stallCount = 0;

  // Data-object lock: topic -> data object cookie, the active cookie set and
  // the record map.
  std::mutex dataObjectLock;
  qx::StringKeyMap<DWORD> topicToQuoteData{1009};
  std::map<DWORD, DWORD> activeCookies;
  qx::StringKeyMap<std::unique_ptr<CBaseData>> recordMap{1009};
  // The parameter string of each "ATM." / "OTM." topic.
  qx::StringKeyMap<std::u16string> optionChainParams{1009};

  SubCommandHostSlot host;

  std::mutex deferredReleaseLock;
  std::deque<std::unique_ptr<CBaseData>> deferredRelease;
  std::mutex deferredRevokeLock;
  std::deque<DWORD> deferredRevoke;

  platform::CriticalSection pendingStartLock;
  std::set<CBaseData*> pendingStart;

  // Thread handles.
  std::mutex threadLock;
  platform::Thread releaseThread;
  platform::Thread subCommandThread;
  std::atomic<int> reSubscribeCount{0};

  // Log lines through the bridge ("QuoteAPI64--" prefix); dropped without one.
  void Log(std::u16string_view text);
};

class Workers {
 public:
  explicit Workers(const CoreSettings& settings);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  WorkerCore& Core() { return *core_; }
  const std::shared_ptr<WorkerCore>& Shared() const { return core_; }

  // Starts the release and the sub-command thread, each when it is not
  // running; waits (bounded) for threads that are ending after a Disconnect
  // and clears the exit event first. Connect, under the connection lock.
  void StartThreads();
  DWORD ReleaseThreadId();
  DWORD SubCommandThreadId();
  bool ReleaseThreadRunning();
  bool SubCommandThreadRunning();

  // Queues a command under the queue lock and sets the queue event.
  void Push(SubCmd cmd);
  // Disconnect step 6 / teardown step 1: stop command, subscription table
  // emptied, queue event, then the exit event.
  void QueueStop();
  // Connect: makes sure no stop command is left queued (waits for the
  // sub-command thread, bounded, or runs the stop itself).
  void FinishPendingStop();
  // Teardown: waits (bounded) for the sub-command and release threads and
  // gives them up when they do not end.
  void StopThreads();

  // PostReSubscribe (only while the event thread runs: the caller checks).
  // Returns the new thread's id, 0 when the topic is not subscribed.
  DWORD PostReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic);
  // Teardown step 9: waits while re-subscribe threads run.
  void WaitReSubscribes();
  void DeferRelease(std::unique_ptr<CBaseData> record, DWORD cookie);
  void ReleaseCookie(DWORD cookie);
  // The data object cookie bound to topic (0 when none).
  DWORD BoundCookie(std::u16string_view topic);

  // Teardown step 7: revokes bound cookies, destroys the record map.
  void ReleaseDataObjects();

  // ---- Exposed for tests of the thread bodies.
  static void ProcessSubCommand(const std::shared_ptr<WorkerCore>& core);
  static void CheckSubCommand(const std::shared_ptr<WorkerCore>& core);
  static void ReleasePass(WorkerCore& core, bool forced);
  // Revokes every filed data object, destroys every filed record and drains
  // the deferred lists (release-everything, teardown).
  static void ReleaseAllDataObjects(WorkerCore& core);
  static void StartSubCommandThread(const std::shared_ptr<WorkerCore>& core);

 private:
  std::shared_ptr<WorkerCore> core_;
};

// The symbol whose tick size a general-data or time-and-sales topic uses.
std::u16string TickSymbolOfTopic(std::u16string_view topic);

// The ProgID of the data object of a re-subscription (empty: none).
std::u16string ReSubscribeProgId(LONG symbolType, LONG dataType);

}  // namespace qx::core
