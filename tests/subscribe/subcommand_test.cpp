// The sub-command batch driven directly: the subscription workers with a real
// bridge to the simulated host and recording stand-ins for the ports, so each
// batch can be run exactly when the test wants it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "allow_all_rights.h"
#include "com/git.h"
#include "com/object.h"
#include "common/utf.h"
#include "data/data_parameters.h"
#include "fake_data_object.h"
#include "host/async_bridge_api.h"
#include "host/module_paths.h"
#include "platform/event.h"
#include "platform/lock.h"
#include "recording_events.h"
#include "sim/host/host_control.h"
#include "subscribe/sub_commands.h"
#include "subscribe/subscriptions.h"
#include "tests/support/wait.h"

namespace {

using qx::subscribe::SubCmd;
using qx::subscribe::SubscriptionWorkers;
using sim::host::Control;
using sim::host::JournalKind;

using FakeObject = coretest::FakeDataObject;

// The store sink: first data arrives as an update with field -1.
class FirstDataSink : public CBaseDataEventReceiver {
 public:
  std::vector<std::u16string> firstData;
  void OnDataUpdate(CBaseData* record, LONG value, const std::u16string&) override {
    if (value == -1) firstData.push_back(record->GetTopic());
  }
};
class NullBridgeReceiver : public CAsyncEventReceiver {
 public:
  Variant OnSystemCommand(LONG, LONG, const std::u16string&, VARIANT*) override { return Variant(); }
  bool OnSetTopic(const std::u16string&, LONG, LONG, const std::u16string&, VARIANT*) override { return false; }
};

using subscribetest::RecordingEvents;

// Object creation and reference data. Create of blockProgId hangs (a host
// call that does not return) until `release` is set; onCreate runs at the
// start of every Create.
class FakeHost : public qx::host::ObjectCreator, public qx::subscribe::ReferenceData {
 public:
  qx::Mutex mu;                                   // the sub-command thread and its replacement may create at once
  std::map<std::u16string, FakeObject*> objects;  // by ProgID of the last one made
  std::vector<FakeObject*> all;
  std::vector<std::u16string> infoAsked;
  LONG nextCookie = 1000;
  std::u16string blockProgId;
  platform::Event blocked{true, false}, release{true, false};
  std::function<void()> onCreate;

  ComPtr<IDispatch> Create(std::u16string_view progId) override QX_NO_THREAD_SAFETY_ANALYSIS {
    if (onCreate) onCreate();
    if (!blockProgId.empty() && progId == blockProgId) {
      blocked.Set();
      release.Wait();
    }
    qx::MutexLock guard(mu);
    if (progId.empty() || progId == u"Vanto.NoSuchClass.1") return nullptr;
    auto* raw = new FakeObject;
    ComPtr<IDispatch> d;
    d.Attach(raw);
    raw->answer = nextCookie++;  // its DataCookie
    objects[std::u16string(progId)] = raw;
    all.push_back(raw);
    raw->AddRef();  // kept for inspection; released by the test
    return d;
  }
  std::u16string InstrumentInfo(std::u16string_view type, std::u16string_view symbol) override {
    qx::MutexLock guard(mu);
    infoAsked.emplace_back(symbol);
    return type == u"2" ? u"0.5" : u"";
  }
  bool LookupChangeType(qx::subscribe::ChangeTypeMap, std::u16string_view, LONG*) override { return false; }
  ~FakeHost() override QX_NO_THREAD_SAFETY_ANALYSIS {
    release.Set();
    for (FakeObject* o : all) o->Release();
  }
};

class SubCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::host::SetOwnModuleFolder(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/Components/"));
    Control().Reset();
    auto bridge = std::make_shared<CAsyncBridgeAPI>();
    ASSERT_EQ(bridge->Create(&bridgeReceiver), 1);
    link->Slot().Set(bridge);
    link->SetState(qx::host::kStateConnected);
    qx::subscribe::SubCommandPorts ports;
    ports.objects = &host;
    ports.events = &events;
    ports.storeSink = &sink;
    ports.refData = &host;
    workers.AttachPorts(ports);
  }
  void TearDown() override {
    workers.DetachPorts(1000);
    workers.ReleaseDataObjects();
    qx::host::DestroyBridge(link->Slot().Take(), 1000);
  }
  void Queue(LONG command, LONG dataType, std::u16string progId, std::u16string topic, bool subscribed = true) {
    qx::subscribe::SubCommandQueue::Locked queue = workers.Queue().Lock();
    if (command == 1) queue.Mark(topic, subscribed ? 1 : 0);
    queue.Append(SubCmd{command, dataType, std::move(progId), std::move(topic), {}});
  }
  bool QueueEmpty() { return workers.Queue().Count() == 0; }
  DWORD BoundCookie(std::u16string_view topic) { return workers.Objects().BoundCookie(topic); }
  std::size_t Journaled(JournalKind kind, LONG number = -1000) {
    std::size_t n = 0;
    for (const auto& e : Control().GetJournal().Entries(kind)) n += number == -1000 || e.number == number;
    return n;
  }

  NullBridgeReceiver bridgeReceiver;
  FakeHost host;
  RecordingEvents events;
  FirstDataSink sink;
  std::shared_ptr<qx::host::HostLink> link = std::make_shared<qx::host::HostLink>();
  SubscriptionWorkers workers{link, qx::subscribe::WorkerSettings{}};
};

TEST_F(SubCommandTest, OnePairOfFramingCommandsForABatchOfHundred) {
  for (int i = 0; i < 100; ++i)
    Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE." + qx::Utf8ToUtf16(std::to_string(i)));
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::SendCommand, 100), 1u);
  EXPECT_EQ(Journaled(JournalKind::SendCommand, 101), 1u);
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 100u);
  EXPECT_TRUE(QueueEmpty());
  // Stock objects get the tick (0.5 -> 500000) and the stock change base 0.
  ASSERT_EQ(host.all.size(), 100u);
  const auto& calls = host.all.front()->calls;
  ASSERT_GE(calls.size(), 5u);
  const LONG expected[] = {-1, 500000, -2, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].id, 1);
    EXPECT_EQ(calls[i].flags, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(calls[i].arg(), expected[i]);
  }
  EXPECT_EQ(calls[4].flags, DISPATCH_PROPERTYGET);  // reading the cookie publishes the object
  EXPECT_EQ(BoundCookie(u"QX.S.TWSE.0"), 1000u);
}

TEST_F(SubCommandTest, UnsubscribedBeforeTheBatchMakesNoHostCall) {
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330", /*subscribed=*/false);
  Queue(2, 1, {}, u"QX.S.TWSE.2330");
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 0u);
  EXPECT_EQ(Journaled(JournalKind::UnsubscribeTopic), 0u);
  EXPECT_TRUE(host.all.empty());
}

TEST_F(SubCommandTest, FirstDataForRecordsThatHoldDataAndCreationFailures) {
  sim::host::RecordDef ready;
  ready.fields.emplace_back(u"Status", Variant(std::int32_t{2}));
  Control().DefineRecord(u"KS.0.0.0.0.QX.S.TWSE.2330", ready);
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");  // the scenario's record has MCODE 1
  Queue(1, 2, u"Vanto.QuoteDataTimeAndSales.1", u"KS.0.0.0.0.QX.S.TWSE.2330");
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.9999");  // an empty record: nothing to push
  Queue(1, 1, u"", u"QX.X.Y");
  workers.ProcessSubCommand();
  EXPECT_EQ(sink.firstData, (std::vector<std::u16string>{u"QX.S.TWSE.2330", u"KS.0.0.0.0.QX.S.TWSE.2330"}));
  ASSERT_EQ(events.messages.size(), 1u);
  EXPECT_EQ(events.messages[0].rfind(u"Fail to create object : , GetLastError=", 0), 0u);
  // A later unsubscribe of every topic leaves nothing filed.
  for (const char16_t* t : {u"QX.S.TWSE.2330", u"KS.0.0.0.0.QX.S.TWSE.2330", u"QX.S.TWSE.9999", u"QX.X.Y"})
    Queue(2, 1, {}, t);
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::UnsubscribeTopic), 3u);
  EXPECT_EQ(BoundCookie(u"QX.S.TWSE.2330"), 0u);
}

TEST_F(SubCommandTest, UnsubscribedLaterInTheSameBatchIsNeitherPushedNorStarted) {
  // Subscribe, unsubscribe, subscribe again: the table says 1 when the batch runs.
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");
  Queue(2, 1, {}, u"QX.S.TWSE.2330");
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");
  workers.ProcessSubCommand();
  EXPECT_EQ(sink.firstData, std::vector<std::u16string>{u"QX.S.TWSE.2330"});  // the second record only
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 2u);
  EXPECT_EQ(Journaled(JournalKind::UnsubscribeTopic), 1u);
  EXPECT_EQ(BoundCookie(u"QX.S.TWSE.2330"), 1001u);  // the second object
  EXPECT_EQ(workers.Objects().PendingStartCount(), 0u);
}

TEST_F(SubCommandTest, ReleaseEverythingEndsTheBatch) {
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.1");
  Queue(3, 0, {}, {});  // counted as a pending stop
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2");
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 1u);
  EXPECT_TRUE(QueueEmpty());
  EXPECT_FALSE(link->HasBridge());
  EXPECT_EQ(link->State(), qx::host::kStateIdle);
  EXPECT_EQ(workers.Queue().PendingStops(), 0);
  EXPECT_EQ(BoundCookie(u"QX.S.TWSE.1"), 0u);
}

TEST_F(SubCommandTest, ConfigurationByClass) {
  Queue(1, 500, u"Vanto.QuoteGeneralData.1", u"ATM.0.0.0.0.QX.S.TWSE.2330");
  Queue(1, 2, u"Vanto.QuoteDataTimeAndSales.1", u"KS.0.0.0.0.QX.F.TWF.TXF.202406");
  Queue(1, 7, u"Vanto.UseDefQuote.1", u"UD.MY.QUOTE");
  workers.ProcessSubCommand();
  // An at-the-money chain reads the tick of the option form of its underlying;
  // a future's tick series reads the future's own tick.
  EXPECT_EQ(host.infoAsked, (std::vector<std::u16string>{u"QX.O.TWSE.2330", u"QX.F.TWF.TXF.202406"}));
  const auto& general = host.objects[u"Vanto.QuoteGeneralData.1"]->calls;
  ASSERT_EQ(general.size(), 4u);
  EXPECT_EQ(general[0].id, 1);  // SetMode(1)
  EXPECT_EQ(general[0].arg(), 1);
  EXPECT_EQ(general[1].id, 3);  // put_DataCookie(-1), then the tick
  EXPECT_EQ(general[1].arg(), -1);
  EXPECT_EQ(general[2].arg(), 500000);
  EXPECT_EQ(general[3].id, 2);  // get_DataCookie
  const auto& user = host.objects[u"Vanto.UseDefQuote.1"]->calls;
  ASSERT_EQ(user.size(), 1u);  // only the cookie is read
  EXPECT_EQ(user[0].flags, DISPATCH_PROPERTYGET);
}

TEST_F(SubCommandTest, CommandsQueuedDuringABatchWaitForTheNextOne) {
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.1");
  bool pushed = false;
  host.onCreate = [&] {
    if (std::exchange(pushed, true)) return;
    // A SubQuote on another thread while the batch creates the first object.
    std::thread client([&] { Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2"); });
    client.join();
  };
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 1u);
  EXPECT_EQ(workers.Queue().Count(), 1u);
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 2u);
  EXPECT_EQ(Journaled(JournalKind::SendCommand, 100), 2u);  // one pair per batch
  EXPECT_EQ(Journaled(JournalKind::SendCommand, 101), 2u);
  EXPECT_NE(BoundCookie(u"QX.S.TWSE.2"), 0u);
}

// A host call that never returns inside a batch run by the real thread: no
// lock stays held, the watchdog looks on, acts on its fourth look (log, dump,
// start commands replayed, a replacement that runs what waits), and the
// threads stop within their bound.
TEST_F(SubCommandTest, HungHostCallInABatchLeavesNoLockHeld) {
  qx::subscribe::WorkerSettings settings;
  settings.workerStopMs = 300;
  SubscriptionWorkers hung{link, settings};
  qx::subscribe::SubCommandPorts ports;
  ports.objects = &host;
  ports.events = &events;
  ports.storeSink = &sink;
  ports.refData = &host;
  hung.AttachPorts(ports);
  host.blockProgId = u"Vanto.QuoteDataFuture.1";
  auto queue = [&](std::u16string progId, std::u16string topic) {
    qx::subscribe::SubCommandQueue::Locked q = hung.Queue().Lock();
    q.Mark(topic, 1);
    q.Append(SubCmd{1, 1, std::move(progId), std::move(topic), {}});
  };
  queue(u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");
  queue(u"Vanto.QuoteDataFuture.1", u"QX.F.TWF.TXF.202406");  // hangs
  queue(u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2317");
  // Holds the replacement's first creation until the replay has been checked.
  std::atomic<bool> holdReplacement{false};
  platform::Event replacementGo{true, false};
  host.onCreate = [&] {
    if (holdReplacement.load()) replacementGo.Wait();
  };
  hung.StartThreads();
  const DWORD stuck = hung.SubCommandThreadId();
  hung.Queue().Notify();
  ASSERT_EQ(host.blocked.Wait(10000), platform::WAIT_OBJECT_0);
  EXPECT_EQ(hung.Objects().PendingStartCount(), 1u);  // the first record waits for its start command

  // The queue lock is free, and SubQuote and UnsubQuote return.
  EXPECT_TRUE(hung.Queue().TryLockFor(0).has_value());
  subscribetest::AllowAll rights;
  qx::subscribe::SubscriptionEngine engine(rights, events, hung);
  auto request = [](const char16_t* symbol) {
    ComPtr<pDataParameters> p;
    EXPECT_EQ(qx::com::MakeObject<qx::data::CDataParameters>(&p, static_cast<qx::data::CDataParameters**>(nullptr)),
              S_OK);
    p->put_SecurityType(9);
    BStr s(symbol);
    p->put_Symbol(s);
    return p;
  };
  LONG result = -100;
  engine.SubQuote(1, request(u"QX.S.TWSE.1101").Get(), &result);
  EXPECT_EQ(result, 1);
  engine.SubQuote(1, request(u"QX.S.TWSE.2002").Get(), &result);
  engine.UnsubQuote(1, request(u"QX.S.TWSE.2002").Get(), &result);
  EXPECT_EQ(result, 1);
  // The hung command, the one behind it and the three new ones wait.
  EXPECT_EQ(hung.Queue().Count(), 5u);

  hung.SetSubCommandTime(42);  // the stamp the batch left, as the watchdog sees it
  for (int look = 1; look <= 3; ++look) {
    hung.CheckSubCommand();
    EXPECT_EQ(hung.SubCommandThreadId(), stuck) << look;
  }
  holdReplacement.store(true);
  hung.CheckSubCommand();  // the fourth look acts
  EXPECT_NE(hung.SubCommandThreadId(), stuck);
  EXPECT_EQ(hung.Objects().PendingStartCount(), 0u);  // start command replayed
  replacementGo.Set();
  auto logged = [&](std::u16string_view prefix) {
    for (const auto& e : Control().GetJournal().Entries(JournalKind::WriteLog))
      if (e.text.find(prefix) != std::u16string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged(u"ProcessCheckSubCommand. m_llLastSubCommandTime=42, m_llSubCommandTime=42, "));
  EXPECT_TRUE(logged(u"GenerateDump. "));
  EXPECT_TRUE(logged(u"Terminate SubCommand. New ThreadIDSubCommand="));
  // The replacement runs what the hung batch had not taken and what came later.
  EXPECT_TRUE(qxtest::WaitUntil([&] {
    return hung.Objects().BoundCookie(u"QX.S.TWSE.2317") != 0 && hung.Objects().BoundCookie(u"QX.S.TWSE.1101");
  }));
  EXPECT_EQ(hung.Objects().BoundCookie(u"QX.F.TWF.TXF.202406"), 0u);

  const auto start = std::chrono::steady_clock::now();
  hung.StopThreads();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * settings.workerStopMs + 2000));

  // Threads again; the given-up one finishes its command (its record waits
  // for a start command it no longer sends), takes nothing more and ends
  // without taking the wake-up of a later command.
  hung.StartThreads();
  host.release.Set();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return hung.Objects().PendingStartCount() == 1; }));
  queue(u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2603");
  hung.Queue().Notify();
  EXPECT_TRUE(qxtest::WaitUntil([&] { return hung.Objects().BoundCookie(u"QX.S.TWSE.2603") != 0; }));
  hung.StopThreads();
  hung.DetachPorts(10000);
  EXPECT_EQ(hung.Queue().Count(), 0u);
  hung.ReleaseDataObjects();
}

// The data object cannot be created, the host refuses the topic, or it
// answers a record cookie that resolves to nothing: the object is unfiled, the
// table entry and the real-time count are given back, and the client hears of
// it, so that asking again is not answered "already subscribed".
TEST_F(SubCommandTest, FailedHostSubscriptionLeavesNoEntry) {
  enum How { kNoClass, kRefused, kStaleCookie };
  struct Case {
    const char16_t* topic;
    How how;
    const char16_t* message;  // a prefix of it for kNoClass
  } cases[] = {
      {u"QX.S.TWSE.2303", kNoClass, u"Fail to create object : Vanto.NoSuchClass.1, GetLastError="},
      {u"QX.S.TWSE.2330", kRefused, u"TopicSub error:QX.S.TWSE.2330"},
      {u"QX.S.TWSE.2317", kStaleCookie, u"Fail to create object : GetDataFromCookie, Topic=QX.S.TWSE.2317."},
  };
  for (const Case& c : cases) {
    if (c.how == kRefused) {
      Control().RefuseTopic(c.topic);
    } else if (c.how == kStaleCookie) {
      const DWORD cookie = Control().DefineRecord(c.topic, sim::host::RecordDef{});
      ComPtr<IGlobalInterfaceTable> git;
      ASSERT_EQ(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()), S_OK);
      ASSERT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    }
    {
      qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
      q.Mark(c.topic, 1);
      q.RealTimeCount() = 1;
      q.Append(SubCmd{1, 1, c.how == kNoClass ? u"Vanto.NoSuchClass.1" : u"Vanto.QuoteDataStock.1", c.topic, {}});
    }
    const std::size_t deferred = workers.Releases().CookieCount();
    const std::size_t unsubscribed = Journaled(JournalKind::UnsubscribeTopic);
    events.messages.clear();
    workers.ProcessSubCommand();
    EXPECT_EQ(BoundCookie(c.topic), 0u) << qx::Utf16ToUtf8(c.topic);
    // The object's cookie (when there was one) goes in a later pass.
    EXPECT_EQ(workers.Releases().CookieCount(), deferred + (c.how == kNoClass ? 0 : 1));
    {
      qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
      const LONG* state = q.Find(c.topic);
      EXPECT_TRUE(!state || *state == 0) << qx::Utf16ToUtf8(c.topic);
      EXPECT_EQ(q.RealTimeCount(), 0);
    }
    ASSERT_EQ(events.messages.size(), 1u);
    if (c.how == kNoClass)
      EXPECT_EQ(events.messages[0].rfind(c.message, 0), 0u) << qx::Utf16ToUtf8(events.messages[0]);
    else
      EXPECT_EQ(events.messages[0], c.message);
    // A topic the host did take is given back to it.
    EXPECT_EQ(Journaled(JournalKind::UnsubscribeTopic), unsubscribed + (c.how == kStaleCookie ? 1 : 0));
    EXPECT_EQ(workers.Objects().PendingStartCount(), 0u);
  }
}

// A refusal does not undo a newer request of the same topic made meanwhile.
TEST_F(SubCommandTest, FailedHostSubscriptionKeepsANewerRequest) {
  Control().RefuseTopic(u"QX.S.TWSE.2330");
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");
  bool requested = false;
  host.onCreate = [&] {
    if (std::exchange(requested, true)) return;
    Queue(2, 1, {}, u"QX.S.TWSE.2330");  // UnsubQuote, then SubQuote again
    Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");
  };
  workers.ProcessSubCommand();
  EXPECT_EQ(*workers.Queue().Lock().Find(u"QX.S.TWSE.2330"), 1);
  EXPECT_EQ(workers.Queue().Count(), 2u);
  EXPECT_EQ(events.messages, std::vector<std::u16string>{u"TopicSub error:QX.S.TWSE.2330"});
}

// A stop drops what reached the table or the queue after it was queued.
TEST_F(SubCommandTest, StopDropsLateEntries) {
  workers.QueueStop();
  Queue(1, 1, u"Vanto.QuoteDataStock.1", u"QX.S.TWSE.2330");  // recorded in the window
  workers.ProcessSubCommand();
  EXPECT_EQ(Journaled(JournalKind::SubscribeTopic), 0u);
  EXPECT_TRUE(QueueEmpty());
  EXPECT_EQ(workers.Queue().PendingStops(), 0);
  EXPECT_FALSE(workers.Queue().Lock().Contains(u"QX.S.TWSE.2330"));
}

// One re-subscription per topic at a time, with the subscription's extra
// parameters and the user-defined quote class; teardown ends a pausing one
// at once and returns at once when none runs.
TEST_F(SubCommandTest, ReSubscribeOncePerTopicWithItsParameters) {
  {
    qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
    q.Mark(u"UD.MY.QUOTE", 1);
    q.SetParams(u"UD.MY.QUOTE", u"A=1;B=2");
  }
  workers.ReSubscribe(9, 7, u"UD.MY.QUOTE");
  workers.ReSubscribe(9, 7, u"UD.MY.QUOTE");  // still pending: no second thread
  ASSERT_TRUE(qxtest::WaitUntil([&] { return workers.Queue().Count() >= 2; }));
  workers.WaitReSubscribes();
  {
    qx::subscribe::SubCommandQueue::Locked q = workers.Queue().Lock();
    ASSERT_EQ(q.Commands().size(), 2u);
    EXPECT_EQ(q.Commands()[0].command, 2);
    const SubCmd& sub = q.Commands()[1];
    EXPECT_EQ(sub.command, 1);
    EXPECT_EQ(sub.progId, u"Vanto.UseDefQuote.1");
    EXPECT_EQ(sub.params, u"A=1;B=2");
    q.Clear();
  }
  workers.ReSubscribe(9, 7, u"UD.MY.QUOTE");  // closed by teardown: nothing starts
  EXPECT_TRUE(QueueEmpty());
}

TEST(WaitReSubscribes, PausingThreadEndsWithoutSubscribingAndIdleReturnsAtOnce) {
  SubscriptionWorkers workers(std::make_shared<qx::host::HostLink>(), qx::subscribe::WorkerSettings{});
  RecordingEvents events;
  qx::subscribe::SubCommandPorts ports;
  ports.events = &events;
  workers.AttachPorts(ports);
  workers.Queue().Lock().Mark(u"QX.S.TWSE.2330", 1);
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    SubscriptionWorkers idle(std::make_shared<qx::host::HostLink>(), qx::subscribe::WorkerSettings{});
    const auto start = std::chrono::steady_clock::now();
    idle.WaitReSubscribes();
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(fastest, std::chrono::milliseconds(10));  // no fixed pause
  workers.ReSubscribe(1, 1, u"QX.S.TWSE.2330");
  ASSERT_TRUE(qxtest::WaitUntil([&] { return workers.Queue().Count() == 1; }));  // the unsubscribe
  workers.WaitReSubscribes();
  EXPECT_EQ(workers.Queue().Count(), 1u);  // the pause ended without the subscribe
  EXPECT_EQ(workers.Queue().Lock().Commands().front().command, 2);
  workers.Queue().Lock().Clear();
  workers.DetachPorts(1000);
}

TEST(ReSubscribeProgId, Table) {
  struct Case {
    LONG symbolType, dataType;
    const char16_t* progId;
  } cases[] = {
      {1, 1, u"Vanto.QuoteDataStock.1"},
      {2, 1, u"Vanto.QuoteDataFuture.1"},
      {3, 1, u"Vanto.QuoteDataOption.1"},
      {8, 1, u"Vanto.QuoteGeneralData.1"},
      {5, 1, u""},
      {2, 2, u"Vanto.QuoteDataTimeAndSales.1"},
      {3, 730, u"Vanto.QuoteDataTimeAndSales.1"},
      {1, 3, u"Vanto.QuoteDataPriceByVolume.1"},
      {2, 19, u"Vanto.QuoteDataTechanicalAnalysis.1"},
      {3, 6, u"Vanto.OptionGreeks.1"},
      {3, 1200, u"Vanto.QuoteGeneralData.1"},
      {9, 7, u"Vanto.UseDefQuote.1"},  // user-defined quotes, under the class SubQuote names
      {1, 100, u""},                   // database records are not re-subscribed
      {1, 11, u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::subscribe::ReSubscribeProgId(c.symbolType, c.dataType), c.progId)
        << c.symbolType << "/" << c.dataType;
}

TEST(TickSymbolOfTopic, Table) {
  struct Case {
    const char16_t* topic;
    const char16_t* symbol;
  } cases[] = {
      {u"ATM.0.0.0.0.QX.S.TWSE.2330", u"QX.O.TWSE.2330"}, {u"ATM.0.0.0.0.QX.F.TWF.TXF", u"QX.O.TWF.TXF"},
      {u"ATM.0.0.0.0.QX.F.U_TWF.TXF", u"QX.F.U_TWF.TXF"}, {u"KS.0.0.0.0.QX.F.TWF.TXF.202406", u"QX.F.TWF.TXF.202406"},
      {u"GT.REAL.0.0.QX.S.TWSE.2330", u"QX.S.TWSE.2330"}, {u"QX.S.TWSE.2330", u"QX.S.TWSE.2330"},
      {u"KS.0.0.0.0.UD.X", u"KS.0.0.0.0.UD.X"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::subscribe::TickSymbolOfTopic(c.topic), c.symbol) << qx::Utf16ToUtf8(c.topic);
}

}  // namespace
