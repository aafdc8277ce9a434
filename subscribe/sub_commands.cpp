#include "subscribe/sub_commands.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "com/apartment.h"
#include "com/dispatch_driver.h"
#include "common/format.h"
#include "common/string_util.h"
#include "common/utf.h"
#include "contracts/bridge.h"
#include "contracts/store.h"
#include "host/data_object_iids.h"
#include "host/diagnostics/diagnostics.h"
#include "include/qxquote/classes.h"
#include "include/qxquote/general_data.h"
#include "include/qxquote/quote_data.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "subscribe/symbols.h"

namespace qx::subscribe {

struct SubscriptionWorkers::Shared {
  Shared(std::shared_ptr<qx::host::HostLink> l, const WorkerSettings& s) : settings(s), link(std::move(l)) {}

  const WorkerSettings settings;
  const std::shared_ptr<qx::host::HostLink> link;
  SubCommandQueue queue;
  DataObjectTable objects;
  ReleaseLists releases;
  PortsSlot ports;
  platform::Event exitEvent{true, false};

  // Watchdog stamps (m_llSubCommandTime; the rest only on the release thread).
  std::atomic<std::int64_t> subCommandTime{0};
  std::int64_t lastSubCommandTime = 0;
  int stallCount = 0;

  qx::Mutex threadLock;
  platform::Thread releaseThread QX_GUARDED_BY(threadLock);
  platform::Thread subCommandThread QX_GUARDED_BY(threadLock);
  // Re-subscribe threads: the topics they serve, how many run, and whether
  // teardown closed them.
  qx::Mutex reSubscribeLock;
  qx::CondVar reSubscribeChanged;
  std::set<std::u16string> reSubscribing QX_GUARDED_BY(reSubscribeLock);
  int reSubscribeThreads QX_GUARDED_BY(reSubscribeLock) = 0;
  bool reSubscribeClosed QX_GUARDED_BY(reSubscribeLock) = false;

  void Log(std::u16string_view text) const { link->Log(text); }
  DWORD SubCommandThreadId();
  DWORD ReleaseThreadId();
  void StartSubCommandThread(const std::shared_ptr<Shared>& self) QX_REQUIRES(threadLock);
  void ProcessSubCommand();
  void CheckSubCommand(const std::shared_ptr<Shared>& self);
  void ReleaseAllDataObjects();
  void ReSubscribeEnded(const std::u16string& topic);
};

namespace {

using Shared = SubscriptionWorkers::Shared;

constexpr std::uint32_t kPollMs = 5;
// 100-nanosecond ticks from 1 January of year 1 to 1 January 1601.
constexpr std::int64_t kTicksYear1To1601 = 504911232000000000LL;

std::int64_t LocalTicksSinceYear1() {
  std::uint64_t local = 0;
  platform::FileTimeToLocalFileTime(platform::GetSystemTimeAsFileTime(), &local);
  return static_cast<std::int64_t>(local) + kTicksYear1To1601;
}

bool Running(platform::Thread& t) { return t.Valid() && t.IsRunning(); }

void SubCommandThreadBody(std::shared_ptr<Shared> shared) {
  qx::com::ApartmentScope apartment;
  for (;;) {
    if (platform::IsCurrentThreadAbandoned()) break;
    platform::Event* events[] = {&shared->exitEvent, &shared->queue.QueueEvent()};
    const std::uint32_t w = platform::WaitForAny(std::span<platform::Event* const>(events), platform::INFINITE);
    if (platform::IsCurrentThreadAbandoned()) {
      // Given up while it waited: the wake-up belongs to the replacement.
      if (w == platform::WAIT_OBJECT_0 + 1) shared->queue.Notify();
      break;
    }
    // The exit event wins, except over a stop command queued before it was
    // set (Disconnect queues the stop first): that one still runs.
    if (w != platform::WAIT_OBJECT_0 + 1 && shared->queue.PendingStops() == 0) break;
    try {
      shared->ProcessSubCommand();
    } catch (...) {
    }
  }
}

void ReleaseThreadBody(std::shared_ptr<Shared> shared) {
  qx::com::ApartmentScope apartment;
  for (;;) {
    if (shared->exitEvent.Wait(shared->settings.releaseCycleMs) == platform::WAIT_OBJECT_0) break;
    try {
      shared->CheckSubCommand(shared);
      shared->releases.Pass(false, shared->objects);
    } catch (...) {
    }
  }
}

// ---- Configuration of new data objects -------------------------------------

// Tick size of a symbol as the data objects take it: the instrument's tick
// (decimal text) x 1000000, truncated.
LONG TickSizeOf(ReferenceData* refData, std::u16string_view symbol) {
  if (!refData) return 0;
  const std::string text = qx::Utf16ToUtf8(refData->InstrumentInfo(u"2", symbol));
  const double tick = std::strtod(text.c_str(), nullptr);
  const double scaled = tick * 1000000.0 + 0.00000005;
  if (!(scaled > INT32_MIN && scaled < INT32_MAX)) return 0;
  return static_cast<LONG>(scaled);
}

LONG ChangeBaseOf(ReferenceData* refData, std::u16string_view topic) {
  const DotFields f(topic);
  if (f.size() <= 3) return 1;
  LONG value = 0;
  if (refData && refData->LookupChangeType(kPriceChangeMap, PriceChangeKey(topic), &value)) return value;
  return f[1] != u"S" ? 1 : 0;
}

LONG VolatilityChangeOf(ReferenceData* refData, std::u16string_view topic) {
  LONG value = 0;
  if (refData && DotFields(topic).size() > 5 &&
      refData->LookupChangeType(kVolatilityChangeMap, VolatilityChangeKey(topic), &value))
    return value;
  return 1;
}

// Every data object but general data has the DataCookie property under the
// quote objects' number; general data has get/put methods of its own.
void PutCookie(IDispatch* d, LONG v) {
  qx::com::InvokeDispatch(d, qdStock::Dispid::DataCookie, DISPATCH_PROPERTYPUT, nullptr, v);
}

// Hands the class-specific configuration to a new data object and answers its
// own cookie (reading it publishes the object in the global interface table).
DWORD ConfigureDataObject(ReferenceData* refData, IDispatch* d, std::u16string_view progId, std::u16string_view topic) {
  const bool general = progId == qxquote::kGeneralDataProgId;
  if (progId == qxquote::kQuoteDataOptionProgId || progId == qxquote::kQuoteDataFutureProgId ||
      progId == qxquote::kQuoteDataStockProgId) {
    PutCookie(d, -1);
    PutCookie(d, TickSizeOf(refData, topic));
    PutCookie(d, -2);
    PutCookie(d, ChangeBaseOf(refData, topic));
  } else if (progId == qxquote::kOptionGreeksProgId) {
    PutCookie(d, -2);
    PutCookie(d, VolatilityChangeOf(refData, topic));
  } else if (general) {
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::SetMode, DISPATCH_METHOD, nullptr, LONG{1});
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::put_DataCookie, DISPATCH_METHOD, nullptr, LONG{-1});
    qx::com::InvokeDispatch(d, IqdGeneralData::Dispid::put_DataCookie, DISPATCH_METHOD, nullptr,
                            TickSizeOf(refData, TickSymbolOfTopic(topic)));
  } else if (progId == qxquote::kTimeAndSalesProgId) {
    PutCookie(d, -1);
    PutCookie(d, TickSizeOf(refData, TickSymbolOfTopic(topic)));
  }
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

// ---- Subscribe and unsubscribe commands -------------------------------------

struct BatchLists {
  std::vector<CBaseData*> firstData;  // list A
  std::vector<CBaseData*> start;      // list B
};

// The table state of topic now (absent: given up).
bool StillSubscribed(Shared& c, std::u16string_view topic) {
  SubCommandQueue::Locked queue = c.queue.Lock();
  const LONG* state = queue.Find(topic);
  return state && *state != kTopicGivenUp;
}

// A subscription the host did not take: its object is unfiled (the cookie
// revoked by a later release pass), its table entry and real-time count
// given back, so that the client may try again; the client is told.
void GiveUpSubscription(Shared& c, const SubCmd& cmd, ClientEvents* events, std::u16string_view text) {
  const DWORD cookie = c.objects.RemoveObject(cmd.topic);
  if (cookie >= 1) c.releases.DeferCookie(cookie);
  {
    SubCommandQueue::Locked queue = c.queue.Lock();
    const LONG* state = queue.Find(cmd.topic);
    // A newer request of the topic (unsubscribed and subscribed again since)
    // keeps the entry: its own command tries again.
    bool newer = false;
    for (const SubCmd& queued : queue.Commands())
      newer = newer || (queued.command == kSubCmdSubscribe && queued.topic == cmd.topic);
    if (state && *state == kTopicSubscribed && !newer) {
      queue.Mark(cmd.topic, kTopicGivenUp);
      if (cmd.dataType == 1 && queue.RealTimeCount() > 0) --queue.RealTimeCount();
    }
  }
  if (events) events->PostCommandMsg(kMsgTypeRequest, kMsgObjectCreationFailed, text);
  c.Log(text);
}

// Runs without the queue lock; the table state is read when the command runs.
void RunSubscribe(Shared& c, const SubCmd& cmd, BatchLists& lists) {
  const std::u16string& topic = cmd.topic;
  if (!StillSubscribed(c, topic)) return;  // unsubscribed in the meantime
  c.Log(u"ProcessSubCommand:" + topic);
  if (c.objects.HasObject(topic)) {
    c.Log(topic);
    return;
  }
  PortsSlot::Lease ports(c.ports);
  if (!ports) return;
  if (!cmd.params.empty()) {
    if (topic.starts_with(u"UD.")) {
      if (ports->publisher)
        ports->publisher->PublishTopic(u"USDEFQUOTE.PARAM", 1, qx::FormatW(u"%s|||%s", topic, cmd.params));
    } else if (topic.starts_with(u"ATM.") || topic.starts_with(u"OTM.")) {
      c.objects.SetChainParams(topic, cmd.params);
    }
  }
  ComPtr<IDispatch> object = ports->objects->Create(cmd.progId);
  if (!object) {
    // Nothing is filed; the table entry goes too, so that asking again is not
    // answered "already subscribed".
    const std::u16string text = qx::FormatW(u"Fail to create object : %s, GetLastError=%d.", cmd.progId,
                                            static_cast<int>(platform::GetLastError()));
    GiveUpSubscription(c, cmd, ports->events, text);
    return;
  }
  const DWORD cookie = ConfigureDataObject(ports->refData, object.Get(), cmd.progId, topic);
  c.objects.FileObject(topic, cookie);
  object.Reset();  // the table registration keeps the object alive

  std::shared_ptr<CAsyncBridgeAPI> bridge = c.link->SharedBridge();
  const LONG recordCookie = bridge ? bridge->SubscribeTopic(topic) : 0;
  if (recordCookie == 0) {
    bridge.reset();
    GiveUpSubscription(c, cmd, ports->events, u"TopicSub error:" + topic);
    return;
  }
  std::unique_ptr<CBaseData> record = CBaseData::FromCookie(static_cast<DWORD>(recordCookie), ports->storeSink);
  if (!record) {
    bridge->UnsubscribeTopic(topic);  // the host took the topic: give it back
    bridge.reset();
    GiveUpSubscription(c, cmd, ports->events,
                       qx::FormatW(u"Fail to create object : GetDataFromCookie, Topic=%s.", topic));
    return;
  }
  bridge.reset();
  CBaseData* raw = record.get();
  c.objects.FileRecord(topic, std::move(record));
  const bool quoteLike = cmd.dataType == 1 || cmd.dataType == 6 || cmd.dataType == 7;
  if ((quoteLike && raw->GetI4ByKey(u"MCODE", 0) != 0) ||
      raw->GetI4ByKey(qx::contracts::store::kStatusKey, -1) >= qx::contracts::store::kStatusFull)
    lists.firstData.push_back(raw);
  c.Log(u"ProcessSubCommand---COMMIT");
  lists.start.push_back(raw);
  c.objects.AddPendingStart(raw);
}

void RunUnsubscribe(Shared& c, const SubCmd& cmd, BatchLists& lists) {
  const std::u16string& topic = cmd.topic;
  c.Log(u"ProcessSubCommand(Unsub):" + topic);
  bool filed = false;
  std::unique_ptr<CBaseData> record = c.objects.TakeRecord(topic, &filed);
  if (filed) {
    if (std::shared_ptr<CAsyncBridgeAPI> bridge = c.link->SharedBridge()) bridge->UnsubscribeTopic(topic);
  }
  if (record) {
    // Subscribed earlier in this batch: nothing to push or start any more
    // (the release thread may destroy the record before the batch ends).
    std::erase(lists.firstData, record.get());
    std::erase(lists.start, record.get());
    c.objects.ErasePendingStart(record.get());
    c.releases.DeferRecord(std::move(record));
  }
  const DWORD cookie = c.objects.RemoveObject(topic);
  if (cookie >= 1) c.releases.DeferCookie(cookie);
}

}  // namespace

// The symbol whose tick size a general-data or time-and-sales topic uses: the
// quote part of the topic; an at-the-money chain reads the option form of its
// underlying.
std::u16string TickSymbolOfTopic(std::u16string_view topic) {
  std::u16string s(topic);
  if (!s.starts_with(u"QX.")) {
    const std::size_t at = s.find(u"QX.");
    if (at != std::u16string::npos) s.erase(0, at);
  }
  if (topic.starts_with(u"ATM.")) {
    s = ReplaceAll(s, u".S.", u".O.");
    if (s.find(u".F.") != std::u16string::npos && s.find(u".F.U_") == std::u16string::npos)
      s = ReplaceAll(s, u".F.", u".O.");
  }
  return s;
}

// ---- Ports -------------------------------------------------------------------

void PortsSlot::Attach(const SubCommandPorts& ports) {
  qx::MutexLock guard(lock_);
  ports_ = ports;
  attached_ = true;
}

void PortsSlot::Detach(std::uint32_t waitMs) {
  qx::MutexLock guard(lock_);
  ports_ = SubCommandPorts{};
  attached_ = false;
  released_.wait_for(guard, std::chrono::milliseconds(waitMs), [this]() QX_REQUIRES(lock_) { return leases_ == 0; });
}

PortsSlot::Lease::Lease(PortsSlot& slot) : slot_(slot) {
  qx::MutexLock guard(slot_.lock_);
  if (!slot_.attached_) return;
  ports_ = slot_.ports_;
  held_ = true;
  ++slot_.leases_;
}

PortsSlot::Lease::~Lease() {
  if (!held_) return;
  qx::MutexLock guard(slot_.lock_);
  if (--slot_.leases_ == 0) slot_.released_.notify_all();
}

// ---- Threads -------------------------------------------------------------------

DWORD Shared::SubCommandThreadId() {
  qx::MutexLock guard(threadLock);
  return Running(subCommandThread) ? subCommandThread.Id() : 0;
}

DWORD Shared::ReleaseThreadId() {
  qx::MutexLock guard(threadLock);
  return Running(releaseThread) ? releaseThread.Id() : 0;
}

void Shared::StartSubCommandThread(const std::shared_ptr<Shared>& self) {
  platform::ThreadOptions options;
  options.name = u"QuoteAPI.SubCmd";
  subCommandThread = platform::Thread::Start([self] { SubCommandThreadBody(self); }, options);
}

SubscriptionWorkers::SubscriptionWorkers(std::shared_ptr<qx::host::HostLink> link, const WorkerSettings& settings)
    : shared_(std::make_shared<Shared>(std::move(link), settings)) {}

SubscriptionWorkers::~SubscriptionWorkers() { StopThreads(); }

void SubscriptionWorkers::AttachPorts(const SubCommandPorts& ports) { shared_->ports.Attach(ports); }
void SubscriptionWorkers::DetachPorts(std::uint32_t waitMs) { shared_->ports.Detach(waitMs); }
SubCommandQueue& SubscriptionWorkers::Queue() { return shared_->queue; }
DataObjectTable& SubscriptionWorkers::Objects() { return shared_->objects; }
ReleaseLists& SubscriptionWorkers::Releases() { return shared_->releases; }
qx::host::HostLink& SubscriptionWorkers::Link() { return *shared_->link; }
DWORD SubscriptionWorkers::ReleaseThreadId() { return shared_->ReleaseThreadId(); }
DWORD SubscriptionWorkers::SubCommandThreadId() { return shared_->SubCommandThreadId(); }

void SubscriptionWorkers::StartThreads() {
  Shared& c = *shared_;
  qx::MutexLock guard(c.threadLock);
  const bool ending = c.exitEvent.Wait(0) == platform::WAIT_OBJECT_0;
  if (ending) {
    // Threads told to end by a Disconnect: let them finish first.
    if (c.releaseThread.Valid() && !c.releaseThread.Join(c.settings.workerStopMs)) c.releaseThread.Abandon();
    if (c.subCommandThread.Valid() && !c.subCommandThread.Join(c.settings.workerStopMs)) c.subCommandThread.Abandon();
  }
  if (!Running(c.releaseThread)) {
    c.exitEvent.Reset();
    platform::ThreadOptions options;
    options.name = u"QuoteAPI.Release";
    std::shared_ptr<Shared> shared = shared_;
    c.releaseThread = platform::Thread::Start([shared] { ReleaseThreadBody(shared); }, options);
  }
  if (!Running(c.subCommandThread)) {
    c.exitEvent.Reset();
    c.StartSubCommandThread(shared_);
  }
}

void SubscriptionWorkers::QueueStop() {
  shared_->queue.QueueStop();
  shared_->exitEvent.Set();
}

void SubscriptionWorkers::FinishPendingStop(int staleStops) {
  Shared& c = *shared_;
  if (c.queue.PendingStops() <= staleStops) return;
  for (std::uint32_t waited = 0; c.queue.PendingStops() > staleStops && waited < c.settings.stopCommandWaitMs;
       waited += kPollMs) {
    if (c.SubCommandThreadId() == 0) break;
    platform::Sleep(kPollMs);
  }
  if (c.queue.PendingStops() <= staleStops) return;
  // The thread ended on the exit event before it took the stop command, or it
  // is stuck: give it up and run the queued commands here.
  {
    qx::MutexLock guard(c.threadLock);
    if (Running(c.subCommandThread)) c.subCommandThread.Abandon();
    c.subCommandThread.Close();
  }
  c.queue.GiveUpBatch();
  c.ProcessSubCommand();
}

void SubscriptionWorkers::StopThreads() {
  Shared& c = *shared_;
  platform::Thread sub, rel;
  {
    qx::MutexLock guard(c.threadLock);
    sub = std::exchange(c.subCommandThread, platform::Thread());
    rel = std::exchange(c.releaseThread, platform::Thread());
  }
  c.exitEvent.Set();
  if (sub.Valid() && !sub.Join(c.settings.workerStopMs)) sub.Abandon();
  if (rel.Valid() && !rel.Join(c.settings.workerStopMs)) rel.Abandon();
}

// ---- Sub-command batch ----------------------------------------------------------

void SubscriptionWorkers::ProcessSubCommand() { shared_->ProcessSubCommand(); }

void Shared::ProcessSubCommand() {
  std::shared_ptr<CAsyncBridgeAPI> bridge = link->SharedBridge();
  if (!bridge) {
    std::optional<SubCommandQueue::Locked> locked = queue.TryLockFor(settings.workerStopMs);
    if (!locked) return;
    if (link->HasBridge()) {
      // A Connect installed a bridge while this waited for the lock: the
      // commands queued since belong to it and run in the next batch.
      locked->Unlock();
      queue.Notify();
      return;
    }
    for (const SubCmd& cmd : locked->Commands())
      if (cmd.command == kSubCmdStop) {
        link->EndSessionOnStop(nullptr);
        locked->StopDone();
      }
    locked->Clear();
    return;
  }
  subCommandTime.store(LocalTicksSinceYear1());
  bridge->SendCommand(qx::contracts::bridge::kCmdBatchBegin, -1, u"", nullptr);
  bridge.reset();  // a hand-over below must find the bridge unused

  platform::Thread releaseBridgeThread;
  std::shared_ptr<platform::Event> resume;
  bool releasedAll = false;
  BatchLists lists;
  // The commands queued now form the batch; each is taken out under the
  // queue lock and run without it.
  if (platform::IsCurrentThreadAbandoned()) return;  // given up while it opened the batch
  const std::uint64_t batch = queue.BeginBatch();
  while (std::optional<SubCmd> next = queue.NextOfBatch(batch)) {
    const SubCmd& cmd = *next;
    subCommandTime.store(LocalTicksSinceYear1());
    if (cmd.command == kSubCmdSubscribe) {
      RunSubscribe(*this, cmd, lists);
      continue;
    }
    if (cmd.command == kSubCmdUnsubscribe) {
      RunUnsubscribe(*this, cmd, lists);
      continue;
    }
    if (cmd.command != kSubCmdStop) continue;
    // Release everything. A stop queued before a later Connect ends nothing of
    // that session. Otherwise the commands behind it (the other stops among
    // them) are discarded, with whatever reached the table while the
    // connection went down; under the queue lock together with the session's
    // end, so a Connect that follows counts no stale stop.
    std::shared_ptr<CAsyncBridgeAPI> taken;
    {
      SubCommandQueue::Locked locked = queue.Lock();
      if (!link->EndSessionOnStop(&taken)) {
        locked.StopDone();
        continue;
      }
      locked.Clear();
      locked.ClearTable();
      locked.ClearStops();
    }
    // Nothing of this batch is pushed or started.
    lists = BatchLists{};
    objects.ClearPendingStart();
    for (auto& [topic, record] : objects.TakeRecords()) {
      if (record) record->DetachReceiver();
      // Withdrawn from the table, so nothing outlives the connection.
      const DWORD cookie = objects.RemoveObject(topic);
      releases.DeferRecord(std::move(record));
      if (cookie >= 1) objects.ReleaseCookie(cookie);
    }
    // Hand the bridge over exactly once: whoever takes it from the slot owns it.
    if (taken) {
      taken->DetachReceiver();
      resume = std::make_shared<platform::Event>(true, false);
      const std::uint32_t waitMs = settings.workerStopMs;
      std::shared_ptr<platform::Event> go = resume;
      std::shared_ptr<CAsyncBridgeAPI> handed = taken;
      platform::ThreadOptions options;
      options.name = u"QuoteAPI.Bridge";
      releaseBridgeThread = platform::Thread::Start(
          [go, handed = std::move(handed), waitMs]() mutable {
            qx::com::ApartmentScope apartment;
            go->Wait();
            qx::host::DestroyBridge(std::move(handed), waitMs);
          },
          options);
      taken->SendCommand(qx::contracts::bridge::kCmdBatchEnd, -1, u"", nullptr);
      WriteDebugLog(taken.get(), qx::FormatW(u"hReleaseBridgeThread=%d.", releaseBridgeThread.Id()));
      taken.reset();
      if (!releaseBridgeThread.Valid()) resume.reset();  // could not start: dropped below
    }
    releasedAll = true;
    break;
  }
  queue.EndBatch(batch);
  if (platform::IsCurrentThreadAbandoned()) return;  // given up: the replacement owns what is left
  if (std::shared_ptr<CAsyncBridgeAPI> still = link->SharedBridge())
    still->SendCommand(qx::contracts::bridge::kCmdBatchEnd, -1, u"", nullptr);

  // First data of records that already hold it, then the start commands.
  if (!lists.firstData.empty()) {
    PortsSlot::Lease ports(this->ports);
    if (ports)
      for (CBaseData* record : lists.firstData) {
        // Given up meanwhile: a stop run by the replacement may have released these records.
        if (platform::IsCurrentThreadAbandoned()) return;
        ports->storeSink->OnDataUpdate(record, -1, std::u16string());
      }
  }
  for (CBaseData* record : lists.start) {
    if (platform::IsCurrentThreadAbandoned()) return;
    record->SendStartCommand();
    objects.ErasePendingStart(record);
  }

  if (releasedAll) {
    ReleaseAllDataObjects();
    if (resume) {
      resume->Set();
      if (!releaseBridgeThread.Join(2 * settings.workerStopMs)) releaseBridgeThread.Close();
    }
  }
}

// ---- Watchdog and release pass -----------------------------------------------------

void SubscriptionWorkers::CheckSubCommand() { shared_->CheckSubCommand(shared_); }
void SubscriptionWorkers::ReleasePass(bool forced) { shared_->releases.Pass(forced, shared_->objects); }
void SubscriptionWorkers::SetSubCommandTime(std::int64_t stamp) {
  shared_->subCommandTime.store(stamp);
  shared_->lastSubCommandTime = 0;
}

void Shared::CheckSubCommand(const std::shared_ptr<Shared>& self) {
  const std::int64_t cur = subCommandTime.load();
  const std::int64_t last = lastSubCommandTime;
  if (cur < 1 || last < 1 || last != cur) {
    stallCount = 0;
    lastSubCommandTime = cur;
    return;
  }
  const std::size_t count = queue.Count();  // never blocks, even while the batch hangs
  stallCount = count > 0 ? stallCount + 1 : 0;
  if (stallCount < 3) {
    lastSubCommandTime = cur;
    return;
  }
  stallCount = 0;
  DWORD threadId = 0;
  {
    qx::MutexLock guard(threadLock);
    threadId = subCommandThread.Valid() ? subCommandThread.Id() : 0;
  }
  Log(
      qx::FormatW(u"ProcessCheckSubCommand. m_llLastSubCommandTime=%I64d, m_llSubCommandTime=%I64d, "
                  u"ThreadIDSubCommand=%d, nCount=%d.",
                  last, cur, threadId, static_cast<int>(count)));
  {
    std::shared_ptr<CAsyncBridgeAPI> bridge = link->SharedBridge();
    GenerateDump(bridge.get(), threadId);
  }
  {
    qx::MutexLock guard(threadLock);
    subCommandThread.Abandon();
    subCommandThread.Close();
  }
  // The stuck batch takes nothing more; what it has not taken waits for the
  // replacement.
  queue.GiveUpBatch();
  objects.StartPending();
  {
    qx::MutexLock guard(threadLock);
    StartSubCommandThread(self);
    Log(qx::FormatW(u"Terminate SubCommand. New ThreadIDSubCommand=%d, m_hThreadSubCommand=%x.",
                    subCommandThread.Valid() ? subCommandThread.Id() : 0u,
                    subCommandThread.Valid() ? subCommandThread.Id() : 0u));
  }
  if (queue.Count() > 0) queue.Notify();
  lastSubCommandTime = cur;
}

// ---- Re-subscribe, deferred release ----------------------------------------------

std::u16string ReSubscribeProgId(LONG symbolType, LONG dataType) {
  DataObjectInterface kind;
  if (!DataObjectInterfaceFor(symbolType, dataType, &kind)) return {};
  switch (kind) {
    case DataObjectInterface::kStock:
      return qxquote::kQuoteDataStockProgId;
    case DataObjectInterface::kFuture:
      return qxquote::kQuoteDataFutureProgId;
    case DataObjectInterface::kOption:
      return qxquote::kQuoteDataOptionProgId;
    case DataObjectInterface::kGeneralData:
      return qxquote::kGeneralDataProgId;
    case DataObjectInterface::kTimeAndSales:
      return qxquote::kTimeAndSalesProgId;
    case DataObjectInterface::kPriceByVolume:
      return qxquote::kPriceByVolumeProgId;
    case DataObjectInterface::kTechanicalAnalysis:
      return qxquote::kTechanicalAnalysisProgId;
    case DataObjectInterface::kOptionGreeks:
      return qxquote::kOptionGreeksProgId;
    case DataObjectInterface::kUsedefQuote:
      return kClassUserDefined;             // the class SubQuote gives user-defined quotes
    case DataObjectInterface::kRecordItem:  // database records are not re-subscribed
    case DataObjectInterface::kRecordSet:
      return {};
  }
  return {};
}

void SubscriptionWorkers::ReSubscribe(LONG symbolType, LONG dataType, std::u16string_view topic) {
  ClientEvents* events = nullptr;
  PortsSlot::Lease ports(shared_->ports);
  if (ports) events = ports->events;
  if (!events || !events->ThreadRunning()) return;
  std::shared_ptr<Shared> shared = shared_;
  std::u16string params;
  {
    SubCommandQueue::Locked locked = shared->queue.Lock();
    if (!locked.Contains(topic)) return;
    params = locked.Params(topic);
  }
  std::u16string t(topic);
  {
    // One re-subscription per topic at a time.
    qx::MutexLock guard(shared->reSubscribeLock);
    if (shared->reSubscribeClosed || !shared->reSubscribing.insert(t).second) return;
    ++shared->reSubscribeThreads;
  }
  platform::Thread thread = platform::Thread::Start([shared, symbolType, dataType, t, params] {
    qx::com::ApartmentScope apartment;
    shared->queue.Push(SubCmd{kSubCmdUnsubscribe, dataType, {}, t, {}});
    bool closed;
    {
      qx::MutexLock guard(shared->reSubscribeLock);
      shared->reSubscribeChanged.wait_for(
          guard, std::chrono::milliseconds(100),
          [&]() QX_REQUIRES(shared->reSubscribeLock) { return shared->reSubscribeClosed; });
      closed = shared->reSubscribeClosed;
    }
    if (!closed)
      shared->queue.Push(SubCmd{kSubCmdSubscribe, dataType, ReSubscribeProgId(symbolType, dataType), t, params});
    shared->ReSubscribeEnded(t);
  });
  if (!thread.Valid()) {
    shared->ReSubscribeEnded(t);
    return;
  }
  const DWORD id = thread.Id();
  thread.Close();
  shared->Log(
      qx::FormatW(u"ThreadID. m_dwThreadFireID=%d, m_dwThreadIDReleaseData=%d, m_dwThreadIDSubCommand=%d, "
                  u"dwprocReSubQuote=%d, strTopic=%s.",
                  events->ThreadId(), shared->ReleaseThreadId(), shared->SubCommandThreadId(), id, topic));
}

void Shared::ReSubscribeEnded(const std::u16string& topic) {
  qx::MutexLock guard(reSubscribeLock);
  reSubscribing.erase(topic);
  --reSubscribeThreads;
  reSubscribeChanged.notify_all();
}

void SubscriptionWorkers::WaitReSubscribes() {
  Shared& c = *shared_;
  qx::MutexLock guard(c.reSubscribeLock);
  // Threads still in their pause end without subscribing; none starts any more.
  c.reSubscribeClosed = true;
  c.reSubscribeChanged.notify_all();
  c.reSubscribeChanged.wait_for(guard, std::chrono::milliseconds(c.settings.workerStopMs),
                                [&]() QX_REQUIRES(c.reSubscribeLock) { return c.reSubscribeThreads == 0; });
}

void SubscriptionWorkers::DeferRelease(std::unique_ptr<CBaseData> record, DWORD cookie) {
  shared_->releases.DeferRecord(std::move(record));
  if (cookie != 0) shared_->releases.DeferCookie(cookie);
}

void SubscriptionWorkers::ReleaseDataObjects() { shared_->ReleaseAllDataObjects(); }

void Shared::ReleaseAllDataObjects() {
  std::vector<DWORD> cookies;
  std::vector<std::unique_ptr<CBaseData>> records;
  objects.TakeAll(&cookies, &records);
  for (DWORD cookie : cookies) RevokeFromTable(cookie);
  records.clear();
  releases.Pass(true, objects);
}

}  // namespace qx::subscribe
