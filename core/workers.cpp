/*
 * Runs subscriptions on two background threads. The sub-command thread takes a queue of subscribe
 * (1), unsubscribe (2) and stop (3) commands and works it off in batches, creating data objects
 * and host records and starting them once the batch is through. The release thread wakes
 * periodically, replaces a stalled sub-command thread and destroys what unsubscribing has put on
 * the deferred lists. Both share a WorkerCore through shared pointers, so a thread that was given
 * up still finds its state. To end, QueueStop comes first, then StopThreads, then
 * ReleaseDataObjects.
 */
#include "core/workers.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>

#include "com/apartment.h"
#include "com/dispatch_driver.h"
#include "com/git.h"
#include "common/format.h"
#include "common/string_util.h"
#include "common/utf.h"
#include "core/host_message_context.h"
#include "host/diagnostics/diagnostics.h"
#include "include/qxquote/general_data.h"
#include "include/qxquote/quote_data.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "subscribe/symbols.h"

namespace qx::core {
namespace {

// Step of the bounded polling waits. The limits are counted in steps slept, so the real time can
// be somewhat longer.
constexpr std::uint32_t kPollMs = 5;
// An ordinary release pass leaves the newest 20 entries of each deferred list alone, so what was
// unsubscribed last lives on for a while.
constexpr std::size_t kKeepNewest = 20;
// Limit for each list in an ordinary pass. With 100 entries waiting, one pass takes 50, the next
// takes 30 and stops at the 20 that are kept.
constexpr int kMaxPerPass = 50;
// 100-nanosecond ticks from 1 January of year 1 to 1 January 1601.
constexpr std::int64_t kTicksYear1To1601 = 504911232000000000LL;

// The result is positive for any current time, which lets CheckSubCommand read a value below 1 as
// "no batch has run yet".
std::int64_t LocalTicksSinceYear1() {
  std::uint64_t local = 0;
  platform::FileTimeToLocalFileTime(platform::GetSystemTimeAsFileTime(), &local);
  return static_cast<std::int64_t>(local) + kTicksYear1To1601;
}

// Does nothing when the table cannot be obtained; callers get no report.
void RevokeFromTable(DWORD cookie) {
  ComPtr<IGlobalInterfaceTable> git;
  if (SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf())) && git) git->RevokeInterfaceFromGlobal(cookie);
}

// ReleaseCookie on the core: revoke unless the cookie is still active.
void ReleaseCookieIn(WorkerCore& core, DWORD cookie) {
  {
    // An entry with value 0 counts as inactive, just like no entry at all.
    std::lock_guard guard(core.dataObjectLock);
    auto it = core.activeCookies.find(cookie);
    if (it != core.activeCookies.end() && it->second != 0) return;
  }
  // Done after the lock is released, because revoking can drop the last reference to the object
  // and run its destructor.
  RevokeFromTable(cookie);
}

// The shared pointer is taken by value, so the core outlives the Workers object if this thread was
// given up and returns late.
void SubCommandThreadBody(std::shared_ptr<WorkerCore> core) {
  qx::com::ApartmentScope apartment;
  for (;;) {
    platform::Event* events[] = {&core->exitEvent, &core->queueEvent};
    const std::uint32_t w = platform::WaitForAny(std::span<platform::Event* const>(events), platform::INFINITE);
    // A replacement thread now serves the queue, so this one must leave without touching it.
    if (platform::IsCurrentThreadAbandoned()) break;
    // The exit event wins, except over a stop command queued before it was
    // set (Disconnect queues the stop first): that one still runs.
    if (w != platform::WAIT_OBJECT_0 + 1 && core->pendingStops.load() == 0) break;
    // An exception ends only this batch. Let out of the thread body it could end the process. With
    // the exit event set and a stop pending, the loop comes round again and leaves once the stop
    // count is 0.
    try {
      Workers::ProcessSubCommand(core);
    } catch (...) {
    }
  }
}

void ReleaseThreadBody(std::shared_ptr<WorkerCore> core) {
  qx::com::ApartmentScope apartment;
  for (;;) {
    // One wait serves as cycle timer and exit test: a timeout starts the next cycle, while the
    // exit event ends the thread without waiting the cycle out.
    if (core->exitEvent.Wait(core->settings.releaseCycleMs) == platform::WAIT_OBJECT_0) break;
    try {
      Workers::CheckSubCommand(core);
      Workers::ReleasePass(*core, false);
    } catch (...) {
    }
  }
}

// Each caller holds threadLock, so the handle cannot be exchanged between the two tests.
bool Running(platform::Thread& t) { return t.Valid() && t.IsRunning(); }

// Takes the queue lock, waiting at most waitMs for a holder that may be stuck.
bool LockQueueFor(std::unique_lock<std::recursive_mutex>& guard, std::uint32_t waitMs) {
  // Makes at least one attempt, even with waitMs 0. The mutex is recursive, so a thread that
  // already holds it succeeds at once.
  for (std::uint32_t waited = 0;; ++waited) {
    if (guard.try_lock()) return true;
    if (waited >= waitMs) return false;
    platform::Sleep(1);
  }
}

// ---- Subscribe and unsubscribe commands ----------------------------------------

// Tick size of a symbol as the data objects take it: the instrument's tick
// (decimal text) x 1000000, truncated.
LONG TickSizeOf(SubCommandHost& host, std::u16string_view symbol) {
  const std::string text = qx::Utf16ToUtf8(host.InstrumentInfo(u"2", symbol));
  const double tick = std::strtod(text.c_str(), nullptr);
  // The small addend lifts a product that floating-point rounding left just below a whole number,
  // which truncation would otherwise lower by one. "0.25" gives 250000; empty text parses as 0 and
  // gives 0.
  const double scaled = tick * 1000000.0 + 0.00000005;
  // Written as a negated range test so that NaN fails it as well. Casting a value outside the
  // range of LONG would be undefined.
  if (!(scaled > INT32_MIN && scaled < INT32_MAX)) return 0;
  return static_cast<LONG>(scaled);
}

LONG ChangeBaseOf(SubCommandHost& host, std::u16string_view topic) {
  const qx::subscribe::DotFields f(topic);
  // A topic of three fields or fewer is not looked up and answers 1.
  if (f.size() <= 3) return 1;
  LONG value = 0;
  if (host.LookupChangeType(CHostMessageContext::kPriceChangeMap, qx::subscribe::PriceChangeKey(topic), &value))
    return value;
  // Without an entry in the map, the second field decides: "S" gives 0, anything else gives 1.
  return f[1] != u"S" ? 1 : 0;
}

LONG VolatilityChangeOf(SubCommandHost& host, std::u16string_view topic) {
  LONG value = 0;
  // The lookup needs at least six fields; shorter topics and topics without an entry answer 1.
  if (qx::subscribe::DotFields(topic).size() > 5 &&
      host.LookupChangeType(CHostMessageContext::kVolatilityChangeMap, qx::subscribe::VolatilityChangeKey(topic),
                            &value))
    return value;
  return 1;
}

}  // namespace

// The symbol whose tick size a general-data or time-and-sales topic uses: the
// quote part of the topic; an at-the-money chain reads the option form of its
// underlying.
std::u16string TickSymbolOfTopic(std::u16string_view topic) {
  std::u16string s(topic);
  // Drops whatever precedes the first "QX.": "ATM.QX.F.ABC" becomes "QX.F.ABC". A topic without
  // "QX." is kept whole.
  if (!s.starts_with(u"QX.")) {
    const std::size_t at = s.find(u"QX.");
    if (at != std::u16string::npos) s.erase(0, at);
  }
  // Tests the unshortened topic, because the prefix is already gone from s. "QX.F.ABC" from the
  // example becomes "QX.O.ABC", while a symbol containing ".F.U_" keeps its ".F.".
  if (topic.starts_with(u"ATM.")) {
    s = ReplaceAll(s, u".S.", u".O.");
    if (s.find(u".F.") != std::u16string::npos && s.find(u".F.U_") == std::u16string::npos)
      s = ReplaceAll(s, u".F.", u".O.");
  }
  return s;
}

namespace {

// Every data object but general data has the DataCookie property under the
// quote objects' number; general data has get/put methods of its own.
void PutCookie(IDispatch* d, LONG v) {
  qx::com::InvokeDispatch(d, qdStock::Dispid::DataCookie, DISPATCH_PROPERTYPUT, nullptr, v);
}

// Hands the class-specific configuration to a new data object and answers its
// own cookie (reading it publishes the object in the global interface table).
DWORD ConfigureDataObject(SubCommandHost& host, IDispatch* d, std::u16string_view progId, std::u16string_view topic) {
  // The class name selects the configuration. A class not listed below gets none, but its cookie
  // is still read at the end.
  const bool general = progId == u"Vanto.QuoteGeneralData.1";
  if (progId == u"Vanto.QuoteDataOption.1" || progId == u"Vanto.QuoteDataFuture.1" ||
      progId == u"Vanto.QuoteDataStock.1") {
    // Settings go through one property as pairs: a negative marker, then the value. Here -1
    // precedes the tick size and -2 the change base, so the two writes of a pair must stay
    // together and in this order.
    PutCookie(d, -1);
    PutCookie(d, TickSizeOf(host, topic));
    PutCookie(d, -2);
    PutCookie(d, ChangeBaseOf(host, topic));
  } else if (progId == u"Vanto.OptionGreeks.1") {
    PutCookie(d, -2);
    PutCookie(d, VolatilityChangeOf(host, topic));
  } else if (general) {
    // The mode is set before the first cookie write. The tick size then follows the same -1
    // marker, through a method instead of the property.
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::SetMode, DISPATCH_METHOD, nullptr, LONG{1});
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::put_DataCookie, DISPATCH_METHOD, nullptr, LONG{-1});
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::put_DataCookie, DISPATCH_METHOD, nullptr,
                            TickSizeOf(host, TickSymbolOfTopic(topic)));
  } else if (progId == u"Vanto.QuoteDataTimeAndSales.1") {
    PutCookie(d, -1);
    PutCookie(d, TickSizeOf(host, TickSymbolOfTopic(topic)));
  }
  // Stays 0 when the object gives no cookie. Later steps treat 0 as "nothing to revoke".
  LONG cookie = 0;
  if (general) {
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::get_DataCookie, DISPATCH_METHOD, nullptr, &cookie);
  } else {
    Variant v;
    if (SUCCEEDED(qx::com::InvokeDispatch(d, qdStock::Dispid::DataCookie, DISPATCH_PROPERTYGET, &v)))
      cookie = v.ToInt32(0);
  }
  return static_cast<DWORD>(cookie);
}

// Both lists hold raw pointers to records that the record map owns, valid only while that
// ownership lasts. RunUnsubscribe and the stop command therefore remove entries before they give a
// record away.
struct BatchLists {
  std::vector<CBaseData*> firstData;  // list A
  std::vector<CBaseData*> start;      // list B
};

// Creates and files the data object, then the host record, and only notes the record in the lists;
// ProcessSubCommand pushes and starts it after the whole queue has been worked off.
void RunSubscribe(WorkerCore& c, const SubCmd& cmd, BatchLists& lists) {
  const std::u16string& topic = cmd.topic;
  // Read without taking a lock here, since ProcessSubCommand holds the queue lock around this
  // call.
  const LONG* state = c.subscriptionTable.Find(topic);
  if (!state || *state == 0) return;  // unsubscribed in the meantime
  c.Log(u"ProcessSubCommand:" + topic);
  {
    std::lock_guard guard(c.dataObjectLock);
    // A topic that already has a data object gets no second one, so a repeated subscribe ends with
    // a log line.
    if (c.topicToQuoteData.Contains(topic)) {
      c.Log(topic);
      return;
    }
  }
  // The lease keeps the host from being detached unnoticed during this call. Once the host is
  // detached, the command is dropped.
  SubCommandHostSlot::Lease host(c.host);
  if (!host) return;
  // Parameters matter for two kinds of topic: "UD." ones are published to the host as topic, "|||"
  // and parameters, while "ATM." and "OTM." ones are stored by topic. For other topics they are
  // ignored.
  if (!cmd.params.empty()) {
    if (topic.starts_with(u"UD.")) {
      host->PublishTopic(u"USDEFQUOTE.PARAM", 1, qx::FormatW(u"%s|||%s", topic, cmd.params));
    } else if (topic.starts_with(u"ATM.") || topic.starts_with(u"OTM.")) {
      std::lock_guard guard(c.dataObjectLock);
      c.optionChainParams.SetAt(topic, cmd.params);
    }
  }
  ComPtr<IDispatch> object = host->CreateDataObject(cmd.progId);
  // Returns before the topic is filed, so a later subscribe of the same topic can try again.
  if (!object) {
    const std::u16string text = qx::FormatW(u"Fail to create object : %s, GetLastError=%d.", cmd.progId,
                                            static_cast<int>(platform::GetLastError()));
    host->PostCommandMsg(1, 0, text);
    c.Log(text);
    return;
  }
  const DWORD cookie = ConfigureDataObject(*host, object.Get(), cmd.progId, topic);
  {
    // Map entry and active mark are set under one lock, so other threads see both or neither. The
    // mark is what stops ReleaseCookieIn from revoking the cookie.
    std::lock_guard guard(c.dataObjectLock);
    c.topicToQuoteData.SetAt(topic, cookie);
    c.activeCookies[cookie] = cookie;
  }
  object.Reset();  // the table registration keeps the object alive

  std::shared_ptr<CAsyncBridgeAPI> bridge = c.bridge.Get();
  const LONG recordCookie = bridge ? bridge->SubscribeTopic(topic) : 0;
  // Dropped at once, because DestroyBridge waits until nobody else holds a reference.
  bridge.reset();
  // The data object stays filed under the topic without a record; an unsubscribe finds its cookie
  // there and queues it for revoking.
  if (recordCookie == 0) {
    c.Log(u"TopicSub error:" + topic);
    return;
  }
  std::unique_ptr<CBaseData> record = CBaseData::FromCookie(static_cast<DWORD>(recordCookie), host->StoreSink());
  if (!record) {
    host->PostCommandMsg(1, 0, u"Fail to create object : GetDataFromCookie");
    return;
  }
  // Taken before the move below hands ownership to the record map.
  CBaseData* raw = record.get();
  {
    std::lock_guard guard(c.dataObjectLock);
    c.recordMap.SetAt(topic, std::move(record));
  }
  const bool quoteLike = cmd.dataType == 1 || cmd.dataType == 6 || cmd.dataType == 7;
  // Decides whether data is already there to push. For data types 1, 6 and 7 a nonzero MCODE is
  // enough; for every type a Status of 2 or more is. An absent Status reads as -1 and does not
  // qualify.
  if ((quoteLike && raw->GetI4ByKey(u"MCODE", 0) != 0) || raw->GetI4ByKey(u"Status", -1) >= 2)
    lists.firstData.push_back(raw);
  c.Log(u"ProcessSubCommand---COMMIT");
  lists.start.push_back(raw);
  // Also noted in the core, where the watchdog can find records whose start command a stuck thread
  // never sent.
  platform::CriticalSectionGuard guard(c.pendingStartLock);
  c.pendingStart.insert(raw);
}

void RunUnsubscribe(WorkerCore& c, const SubCmd& cmd, BatchLists& lists) {
  const std::u16string& topic = cmd.topic;
  c.Log(u"ProcessSubCommand(Unsub):" + topic);
  std::unique_ptr<CBaseData> record;
  bool filed = false;
  {
    std::lock_guard guard(c.dataObjectLock);
    // Ownership moves out of the map under the lock; the calls on the bridge and the record follow
    // without it.
    if (std::unique_ptr<CBaseData>* found = c.recordMap.Find(topic)) {
      filed = true;
      record = std::move(*found);
      c.recordMap.RemoveKey(topic);
    }
  }
  // The bridge is told only about topics that had a record, as others never completed their
  // subscription with it.
  if (filed) {
    if (std::shared_ptr<CAsyncBridgeAPI> bridge = c.bridge.Get()) bridge->UnsubscribeTopic(topic);
  }
  if (record) {
    // Subscribed earlier in this batch: nothing to push or start any more
    // (the release thread may destroy the record before the batch ends).
    std::erase(lists.firstData, record.get());
    std::erase(lists.start, record.get());
    {
      platform::CriticalSectionGuard guard(c.pendingStartLock);
      c.pendingStart.erase(record.get());
    }
    // Detached before it goes on the deferred list, where it may wait for many release cycles
    // before it is destroyed.
    record->DetachReceiver();
    std::lock_guard guard(c.deferredReleaseLock);
    c.deferredRelease.push_back(std::move(record));
  }
  DWORD cookie = 0;
  {
    std::lock_guard guard(c.dataObjectLock);
    if (const DWORD* found = c.topicToQuoteData.Find(topic)) {
      cookie = *found;
      c.topicToQuoteData.RemoveKey(topic);
      // The active mark has to go before the cookie is queued for revoking; otherwise
      // ReleaseCookieIn would take it for a cookie in use and leave it registered.
      c.activeCookies.erase(cookie);
    }
    c.optionChainParams.RemoveKey(topic);
  }
  if (cookie >= 1) {
    std::lock_guard guard(c.deferredRevokeLock);
    c.deferredRevoke.push_back(cookie);
  }
}
}  // namespace

// Expects to be given the last planned reference: a caller that keeps a copy makes the wait run
// its full length. When the time is up, only this reference is dropped and the remaining holder
// destroys the bridge later.
void DestroyBridge(std::shared_ptr<CAsyncBridgeAPI> bridge, std::uint32_t waitMs) {
  if (!bridge) return;
  bridge->DetachReceiver();
  for (std::uint32_t waited = 0; bridge.use_count() > 1 && waited < waitMs; waited += kPollMs) platform::Sleep(kPollMs);
  bridge.reset();
}

void SubCommandHostSlot::Attach(SubCommandHost* host) {
  std::lock_guard guard(lock_);
  host_ = host;
}

void SubCommandHostSlot::Detach(std::uint32_t waitMs) {
  std::unique_lock guard(lock_);
  // Cleared before the wait, so no new lease can obtain the host while the existing ones run out.
  // The call returns after waitMs even if a lease is still held.
  host_ = nullptr;
  released_.wait_for(guard, std::chrono::milliseconds(waitMs), [this] { return leases_ == 0; });
}

SubCommandHostSlot::Lease::Lease(SubCommandHostSlot& slot) : slot_(slot) {
  std::lock_guard guard(slot_.lock_);
  host_ = slot_.host_;
  // Only a lease that got a host is counted; the destructor makes the same test, which keeps the
  // count balanced.
  if (host_) ++slot_.leases_;
}

SubCommandHostSlot::Lease::~Lease() {
  if (!host_) return;
  std::lock_guard guard(slot_.lock_);
  if (--slot_.leases_ == 0) slot_.released_.notify_all();
}

WorkerCore::WorkerCore(const CoreSettings& s) : settings(s) { queue.reserve(256); }

void WorkerCore::Log(std::u16string_view text) {
  std::shared_ptr<CAsyncBridgeAPI> b = bridge.Get();
  WriteDebugLog(b.get(), text);
}

Workers::Workers(const CoreSettings& settings) : core_(std::make_shared<WorkerCore>(settings)) {}

// Waits a bounded time for each thread. One that does not end in time is given up and keeps the
// core alive through its own pointer.
Workers::~Workers() { StopThreads(); }

// Callers hold threadLock, which guards the handle that is replaced here.
void Workers::StartSubCommandThread(const std::shared_ptr<WorkerCore>& core) {
  platform::ThreadOptions options;
  options.name = u"QuoteAPI.SubCmd";
  core->subCommandThread = platform::Thread::Start([core] { SubCommandThreadBody(core); }, options);
}

// May be called repeatedly: a thread that is running and has not been told to end is left alone.
void Workers::StartThreads() {
  WorkerCore& c = *core_;
  std::lock_guard guard(c.threadLock);
  const bool ending = c.exitEvent.Wait(0) == platform::WAIT_OBJECT_0;
  if (ending) {
    // Threads told to end by a Disconnect: let them finish first.
    if (c.releaseThread.Valid() && !c.releaseThread.Join(c.settings.workerStopMs)) c.releaseThread.Abandon();
    if (c.subCommandThread.Valid() && !c.subCommandThread.Join(c.settings.workerStopMs)) c.subCommandThread.Abandon();
  }
  if (!Running(c.releaseThread)) {
    // Reset before the start, or the new thread would see the exit signal of the previous run and
    // leave immediately.
    c.exitEvent.Reset();
    platform::ThreadOptions options;
    options.name = u"QuoteAPI.Release";
    std::shared_ptr<WorkerCore> core = core_;
    c.releaseThread = platform::Thread::Start([core] { ReleaseThreadBody(core); }, options);
  }
  if (!Running(c.subCommandThread)) {
    c.exitEvent.Reset();
    StartSubCommandThread(core_);
  }
}

DWORD Workers::ReleaseThreadId() {
  std::lock_guard guard(core_->threadLock);
  return Running(core_->releaseThread) ? core_->releaseThread.Id() : 0;
}
DWORD Workers::SubCommandThreadId() {
  std::lock_guard guard(core_->threadLock);
  return Running(core_->subCommandThread) ? core_->subCommandThread.Id() : 0;
}
bool Workers::ReleaseThreadRunning() { return ReleaseThreadId() != 0; }
bool Workers::SubCommandThreadRunning() { return SubCommandThreadId() != 0; }

void Workers::Push(SubCmd cmd) {
  {
    std::lock_guard guard(core_->queueLock);
    // Counted under the same lock that makes the command visible, so the count never lags behind
    // the queue.
    if (cmd.command == 3) core_->pendingStops.fetch_add(1);
    core_->queue.push_back(std::move(cmd));
  }
  // Set after the lock is released, so the woken thread does not run straight into it.
  core_->queueEvent.Set();
}

void Workers::QueueStop() {
  {
    std::lock_guard guard(core_->queueLock);
    core_->pendingStops.fetch_add(1);
    core_->queue.push_back(SubCmd{3, 0, {}, {}, {}});
    // With the table empty, subscribe commands still waiting ahead of the stop find no entry in
    // RunSubscribe and do nothing.
    core_->subscriptionTable.RemoveAll();
    core_->realTimeCount = 0;  // counts what the table holds
    core_->queueEvent.Set();
  }
  // Must come after the stop is queued and counted. Set earlier, it could let the thread see no
  // pending stop and leave before the stop command has run.
  core_->exitEvent.Set();
}

// Returns at once when no stop is pending, waits up to stopCommandWaitMs for the thread to run it,
// and otherwise runs the queue on the calling thread.
void Workers::FinishPendingStop() {
  WorkerCore& c = *core_;
  if (c.pendingStops.load() == 0) return;
  for (std::uint32_t waited = 0; c.pendingStops.load() > 0 && waited < c.settings.stopCommandWaitMs;
       waited += kPollMs) {
    // A thread that has ended will not lower the count any more, so waiting longer is pointless.
    if (!SubCommandThreadRunning()) break;
    platform::Sleep(kPollMs);
  }
  if (c.pendingStops.load() == 0) return;
  // The thread ended on the exit event before it took the stop command, or it
  // is stuck: give it up and run the queued commands here.
  {
    std::lock_guard guard(c.threadLock);
    if (Running(c.subCommandThread)) c.subCommandThread.Abandon();
    c.subCommandThread.Close();
  }
  ProcessSubCommand(core_);
}

void Workers::StopThreads() {
  WorkerCore& c = *core_;
  platform::Thread sub, rel;
  {
    std::lock_guard guard(c.threadLock);
    // The handles are moved out so that the joins run without threadLock. The release thread takes
    // that lock in CheckSubCommand and could not finish while it was held here. A second call
    // finds empty handles.
    sub = std::exchange(c.subCommandThread, platform::Thread());
    rel = std::exchange(c.releaseThread, platform::Thread());
  }
  c.exitEvent.Set();
  if (sub.Valid() && !sub.Join(c.settings.workerStopMs)) sub.Abandon();
  if (rel.Valid() && !rel.Join(c.settings.workerStopMs)) rel.Abandon();
}

// ---- Sub-command batch ----------------------------------------------------------

void Workers::ProcessSubCommand(const std::shared_ptr<WorkerCore>& corePtr) {
  WorkerCore& c = *corePtr;
  std::shared_ptr<CAsyncBridgeAPI> bridge = c.bridge.Get();
  // Without a bridge no command can be carried out. Queued stops count as done and set the
  // connection state to 0; the other commands are discarded.
  if (!bridge) {
    std::unique_lock guard(c.queueLock, std::defer_lock);
    if (!LockQueueFor(guard, c.settings.workerStopMs)) return;
    for (const SubCmd& cmd : c.queue)
      if (cmd.command == 3) {
        c.connectionState.store(0);
        c.pendingStops.fetch_sub(1);
      }
    c.queue.clear();
    return;
  }
  // The watchdog compares this time from cycle to cycle; an unchanged value with commands waiting
  // tells it that no new batch has begun.
  c.subCommandTime.store(LocalTicksSinceYear1());
  bridge->SendCommand(100, -1, u"", nullptr);
  bridge.reset();  // a hand-over below must find the bridge unused

  platform::Thread releaseBridgeThread;
  std::shared_ptr<platform::Event> resume;
  bool releasedAll = false;
  BatchLists lists;
  {
    // Held over the whole loop, so the queue and the subscription table cannot be changed by other
    // threads while commands run.
    std::unique_lock guard(c.queueLock, std::defer_lock);
    if (!LockQueueFor(guard, c.settings.workerStopMs)) return;
    // The size is read afresh each round because a command may push another one on this same
    // thread, the lock being recursive.
    for (std::size_t i = 0; i < c.queue.size(); ++i) {
      if (platform::IsCurrentThreadAbandoned()) return;  // the replacement takes over the queue
      // A copy, not a reference: such a push can move the queue's storage while the command is
      // still in use.
      const SubCmd cmd = c.queue[i];
      if (cmd.command == 1) {
        RunSubscribe(c, cmd, lists);
        continue;
      }
      if (cmd.command == 2) {
        RunUnsubscribe(c, cmd, lists);
        continue;
      }
      if (cmd.command != 3) continue;
      // Release everything: nothing of this batch is pushed or started.
      c.connectionState.store(0);
      // The collected pointers refer to records that are about to be given away, so they are
      // dropped first. The watchdog's set is emptied for the same reason.
      lists = BatchLists{};
      {
        platform::CriticalSectionGuard pendingGuard(c.pendingStartLock);
        c.pendingStart.clear();
      }
      {
        std::vector<std::pair<std::u16string, std::unique_ptr<CBaseData>>> records;
        {
          std::lock_guard dataGuard(c.dataObjectLock);
          // Moved out under the lock and processed after it. The keys are copied, as RemoveAll
          // ends the map entries they belong to.
          for (auto& e : c.recordMap) records.emplace_back(std::u16string(e.key), std::move(e.value));
          c.recordMap.RemoveAll();
        }
        for (auto& [topic, record] : records) {
          if (record) record->DetachReceiver();
          DWORD cookie = 0;
          {
            std::lock_guard dataGuard(c.dataObjectLock);
            if (DWORD* found = c.topicToQuoteData.Find(topic)) {
              cookie = *found;
              c.topicToQuoteData.RemoveKey(topic);
              // Withdrawn from the table, so nothing outlives the connection.
              c.activeCookies.erase(cookie);
            }
            c.optionChainParams.RemoveKey(topic);
          }
          {
            std::lock_guard releaseGuard(c.deferredReleaseLock);
            c.deferredRelease.push_back(std::move(record));
          }
          // Revoked at once, where an ordinary unsubscribe defers it. This works because the
          // active mark was erased just above.
          if (cookie >= 1) ReleaseCookieIn(c, cookie);
        }
      }
      // Hand the bridge over exactly once: whoever takes it from the slot owns it.
      if (std::shared_ptr<CAsyncBridgeAPI> taken = c.bridge.Take()) {
        taken->DetachReceiver();
        // Holds the bridge thread back until the end of this function, so the bridge is destroyed
        // only after the data objects have been released.
        resume = std::make_shared<platform::Event>(true, false);
        const std::uint32_t waitMs = c.settings.workerStopMs;
        std::shared_ptr<platform::Event> go = resume;
        std::shared_ptr<CAsyncBridgeAPI> handed = taken;
        platform::ThreadOptions options;
        options.name = u"QuoteAPI.Bridge";
        releaseBridgeThread = platform::Thread::Start(
            [go, handed = std::move(handed), waitMs]() mutable {
              qx::com::ApartmentScope apartment;
              go->Wait();
              DestroyBridge(std::move(handed), waitMs);
            },
            options);
        // Sent through the local pointer because the slot is already empty; the send after the
        // loop finds no bridge in that case.
        taken->SendCommand(101, -1, u"", nullptr);
        WriteDebugLog(taken.get(), qx::FormatW(u"hReleaseBridgeThread=%d.", releaseBridgeThread.Id()));
        // One reference fewer, so that DestroyBridge on the other thread can see itself as the
        // only holder.
        taken.reset();
        if (!releaseBridgeThread.Valid()) resume.reset();  // could not start: dropped below
      }
      c.pendingStops.fetch_sub(1);
      releasedAll = true;
      break;  // the commands behind it are discarded
    }
    // Stops behind the one that ran are discarded with the queue.
    for (const SubCmd& cmd : c.queue)
      if (cmd.command == 3 && !releasedAll) c.pendingStops.fetch_sub(1);
    // Further stops vanish with the queue, so their count is zeroed as well. The count rises only
    // under the queue lock, which is still held, so no new stop can be lost here.
    if (releasedAll) {
      int left = 0;
      for (const SubCmd& cmd : c.queue) left += cmd.command == 3;
      c.pendingStops.store(0);
      (void)left;
    }
    c.queue.clear();
  }
  if (std::shared_ptr<CAsyncBridgeAPI> still = c.bridge.Get()) still->SendCommand(101, -1, u"", nullptr);

  // First data of records that already hold it, then the start commands.
  if (!lists.firstData.empty()) {
    // Without a host the first data is skipped, but the start commands below are still sent.
    SubCommandHostSlot::Lease host(c.host);
    if (host)
      for (CBaseData* record : lists.firstData) host->PushFirstData(record);
  }
  for (CBaseData* record : lists.start) {
    record->SendStartCommand();
    platform::CriticalSectionGuard guard(c.pendingStartLock);
    // Erased only after the command was sent: if this thread hangs in the send, the watchdog still
    // finds the record and can start it.
    c.pendingStart.erase(record);
  }

  // The order matters: data objects go first, then the bridge thread is let go and joined. The
  // join has no limit of its own, but the wait for other bridge holders inside DestroyBridge has
  // one.
  if (releasedAll) {
    ReleaseAllDataObjects(c);
    if (resume) {
      resume->Set();
      releaseBridgeThread.Join(platform::INFINITE);
    }
  }
}

// ---- Watchdog and release pass -----------------------------------------------------

void Workers::CheckSubCommand(const std::shared_ptr<WorkerCore>& corePtr) {
  WorkerCore& c = *corePtr;
  const std::int64_t cur = c.subCommandTime.load();
  const std::int64_t last = c.lastSubCommandTime;
  // A new or unset time means progress, so the count starts over. A cycle that first sees a time
  // only records it; if the time then stays the same with commands queued, the next three cycles
  // raise the count to 3 and the thread is replaced.
  if (cur < 1 || last < 1 || last != cur) {
    c.stallCount = 0;
    c.lastSubCommandTime = cur;
    return;
  }
  std::size_t count;
  {
    std::lock_guard guard(c.queueLock);
    count = c.queue.size();
  }
  // An empty queue resets the count, because an idle thread also leaves the time unchanged.
  c.stallCount = count > 0 ? c.stallCount + 1 : 0;
  if (c.stallCount < 3) {
    c.lastSubCommandTime = cur;
    return;
  }
  c.stallCount = 0;
  DWORD threadId = 0;
  {
    std::lock_guard guard(c.threadLock);
    threadId = c.subCommandThread.Valid() ? c.subCommandThread.Id() : 0;
  }
  c.Log(
      qx::FormatW(u"ProcessCheckSubCommand. m_llLastSubCommandTime=%I64d, m_llSubCommandTime=%I64d, "
                  u"ThreadIDSubCommand=%d, nCount=%d.",
                  last, cur, threadId, static_cast<int>(count)));
  {
    std::shared_ptr<CAsyncBridgeAPI> bridge = c.bridge.Get();
    // Taken before the thread is given up, while its id still names the stalled thread.
    GenerateDump(bridge.get(), threadId);
  }
  {
    std::lock_guard guard(c.threadLock);
    // The abandoned thread tests this state after its wait and between commands, and leaves the
    // queue to its successor.
    c.subCommandThread.Abandon();
    c.subCommandThread.Close();
  }
  {
    platform::CriticalSectionGuard guard(c.pendingStartLock);
    // The new thread knows nothing of the old batch's lists, so the records still waiting for
    // their start command get it here.
    for (CBaseData* record : c.pendingStart) record->SendStartCommand();
    c.pendingStart.clear();
  }
  {
    std::lock_guard guard(c.threadLock);
    StartSubCommandThread(corePtr);
    c.Log(qx::FormatW(u"Terminate SubCommand. New ThreadIDSubCommand=%d, m_hThreadSubCommand=%x.",
                      c.subCommandThread.Valid() ? c.subCommandThread.Id() : 0u,
                      c.subCommandThread.Valid() ? c.subCommandThread.Id() : 0u));
  }
  c.lastSubCommandTime = cur;
}

// Empties both deferred lists from the front, oldest first. A forced pass ignores the 20 that are
// kept and the limit of 50 and takes everything.
void Workers::ReleasePass(WorkerCore& c, bool forced) {
  const std::size_t keep = forced ? 0 : kKeepNewest;
  {
    std::vector<DWORD> cookies;
    {
      std::lock_guard guard(c.deferredRevokeLock);
      for (int n = 0; c.deferredRevoke.size() > keep && (forced || n < kMaxPerPass); ++n) {
        cookies.push_back(c.deferredRevoke.front());
        c.deferredRevoke.pop_front();
      }
    }
    // Revoking runs without the list lock, so RunUnsubscribe can keep adding entries meanwhile.
    for (DWORD cookie : cookies)
      if (cookie != 0) ReleaseCookieIn(c, cookie);
  }
  std::vector<std::unique_ptr<CBaseData>> records;
  {
    std::lock_guard guard(c.deferredReleaseLock);
    for (int n = 0; c.deferredRelease.size() > keep && (forced || n < kMaxPerPass); ++n) {
      records.push_back(std::move(c.deferredRelease.front()));
      c.deferredRelease.pop_front();
    }
  }
  records.clear();  // destroyed outside the lock
}

// ---- Re-subscribe, deferred release ----------------------------------------------

std::u16string ReSubscribeProgId(LONG symbolType, LONG dataType) {
  // The symbol type counts only for data type 1: symbol type 2 gives the future class there, while
  // data type 3 gives the price-by-volume class for any symbol. Combinations not listed give an
  // empty name.
  switch (dataType) {
    case 1:
      switch (symbolType) {
        case 1:
          return u"Vanto.QuoteDataStock.1";
        case 2:
          return u"Vanto.QuoteDataFuture.1";
        case 3:
          return u"Vanto.QuoteDataOption.1";
        case 8:
          return u"Vanto.QuoteGeneralData.1";
        default:
          return {};
      }
    case 2:
    case 10:
    case 12:
    case 20:
    case 22:
    case 32:
    case 700:
    case 710:
    case 720:
    case 730:
      return u"Vanto.QuoteDataTimeAndSales.1";
    case 3:
      return u"Vanto.QuoteDataPriceByVolume.1";
    case 4:
    case 5:
    case 8:
    case 9:
    case 14:
    case 19:
      return u"Vanto.QuoteDataTechanicalAnalysis.1";
    case 6:
      return u"Vanto.OptionGreeks.1";
    case 500:
    case 510:
    case 520:
    case 600:
    case 610:
    case 620:
    case 800:
    case 810:
    case 820:
    case 830:
    case 900:
    case 1000:
    case 1100:
    case 1200:
      return u"Vanto.QuoteGeneralData.1";
    default:
      return {};
  }
}

DWORD Workers::PostReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic) {
  std::shared_ptr<WorkerCore> core = core_;
  std::lock_guard guard(core->queueLock);
  // Only a topic that is still subscribed is renewed; 0 says that no thread was started.
  if (!core->subscriptionTable.Contains(topic)) return 0;
  // Raised before the thread starts, so WaitReSubscribes cannot miss one that is just beginning. A
  // failed start takes it back below.
  core->reSubscribeCount.fetch_add(1);
  // The thread needs its own copy, since the caller's view may end before the thread runs.
  std::u16string t(topic);
  platform::Thread thread = platform::Thread::Start([core, symbolType, dataType, t] {
    qx::com::ApartmentScope apartment;
    {
      std::lock_guard g(core->queueLock);
      core->queue.push_back(SubCmd{2, dataType, {}, t, {}});
    }
    core->queueEvent.Set();
    // The pause normally puts the unsubscribe and the subscribe into separate batches. Should both
    // land in one, the queue order still runs the unsubscribe first.
    platform::Sleep(100);
    {
      std::lock_guard g(core->queueLock);
      core->queue.push_back(SubCmd{1, dataType, ReSubscribeProgId(symbolType, dataType), t, {}});
    }
    core->queueEvent.Set();
    core->reSubscribeCount.fetch_sub(1);
  });
  if (!thread.Valid()) {
    core->reSubscribeCount.fetch_sub(1);
    return 0;
  }
  const DWORD id = thread.Id();
  // Gives up only the handle; the thread runs on and is tracked by reSubscribeCount.
  thread.Close();
  return id;
}

void Workers::WaitReSubscribes() {
  while (core_->reSubscribeCount.load() > 0) platform::Sleep(50);
  // The count falls shortly before a thread leaves its body, so this last pause gives it time to
  // finish.
  platform::Sleep(50);
}

// Either part may be absent: a null record or a cookie of 0 is skipped.
void Workers::DeferRelease(std::unique_ptr<CBaseData> record, DWORD cookie) {
  if (record) {
    record->DetachReceiver();
    std::lock_guard guard(core_->deferredReleaseLock);
    core_->deferredRelease.push_back(std::move(record));
  }
  if (cookie != 0) {
    std::lock_guard guard(core_->deferredRevokeLock);
    core_->deferredRevoke.push_back(cookie);
  }
}

void Workers::ReleaseCookie(DWORD cookie) { ReleaseCookieIn(*core_, cookie); }

// Answers 0 for a topic that has no data object.
DWORD Workers::BoundCookie(std::u16string_view topic) {
  std::lock_guard guard(core_->dataObjectLock);
  const DWORD* c = core_->topicToQuoteData.Find(topic);
  return c ? *c : 0;
}

void Workers::ReleaseDataObjects() { ReleaseAllDataObjects(*core_); }

void Workers::ReleaseAllDataObjects(WorkerCore& c) {
  std::vector<DWORD> cookies;
  std::vector<std::unique_ptr<CBaseData>> records;
  {
    // Everything is collected and the maps are emptied under the lock; revoking and destroying
    // follow outside it, since both can run code of the objects.
    std::lock_guard guard(c.dataObjectLock);
    for (auto& e : c.topicToQuoteData)
      if (e.value >= 1) cookies.push_back(e.value);
    c.topicToQuoteData.RemoveAll();
    c.activeCookies.clear();
    c.optionChainParams.RemoveAll();
    for (auto& e : c.recordMap) records.push_back(std::move(e.value));
    c.recordMap.RemoveAll();
  }
  // Revokes directly, without the active test of ReleaseCookieIn, as the marks were all cleared
  // above.
  for (DWORD cookie : cookies) RevokeFromTable(cookie);
  records.clear();
  // The forced pass also clears what earlier unsubscribes deferred, so neither the newest entries
  // nor a remainder above 50 is left waiting.
  ReleasePass(c, true);
}

}  // namespace qx::core
