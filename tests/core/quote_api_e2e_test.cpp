// QuoteAPI end to end: the module loaded from the installation layout, the
// object created through its class object, the simulated host behind it.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/git.h"
#include "core_fixture.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::JournalKind;

bool HasLog(std::u16string_view line) {
  for (const std::u16string& l : Control().LogLines())
    if (l == line) return true;
  return false;
}

// Waits for the login to complete, then lets the host update the exchange
// permissions (the update that brings "System Connected").
bool Connected(Sink* s, std::size_t loginsBefore = 0) {
  if (!qxtest::WaitUntil([&] { return LoginLines() > loginsBefore; })) return false;
  Control().UpdateRecord(u"PERMISSIONS.EXCHANGES",
                         {sim::host::FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
  return s->WaitFor([](const Event& e) { return IsCmd(e, 2, 1, u"System Connected"); });
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

using QuoteAPITest = ClientTest;

TEST_F(QuoteAPITest, LoginReachesSystemConnectedAndKeepsItsState) {
  CoreEnvironment::factory.Reset();                  // the class object holds the module too
  EXPECT_EQ(CoreEnvironment::canUnload(), S_FALSE);  // an object lives
  CoreEnvironment::Reload();
  EXPECT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  EXPECT_EQ(Connect(api), 2);  // kept state, no second bridge Connect
  EXPECT_EQ(Control().GetJournal().Entries(JournalKind::Connect).size(), 1u);
  // The login logged the version line and the three thread ids.
  bool version = false, ids = false;
  for (const std::u16string& l : Control().LogLines()) {
    version |= l.find(u"QuoteAPI64--QX Quote API Connected, Version = ") == 0;
    ids |= l.find(u"QuoteAPI64--ThreadID. m_dwThreadFireID=") == 0 && l.find(u"=0,") == std::u16string::npos &&
           l.find(u"=0.") == std::u16string::npos;
  }
  EXPECT_TRUE(version);
  EXPECT_TRUE(ids);
}

TEST_F(QuoteAPITest, RefusalTextsGiveTheirNumberOrMinusNine) {
  struct Case {
    const char16_t* text;
    LONG expected;
  } cases[] = {{u"Login refused (-3)", -3}, {u"No such user", -9}, {u"Odd (abc)", 0}};
  for (const Case& c : cases) {
    Control().RefuseConnect(c.text);
    EXPECT_EQ(Connect(api), c.expected) << qx::Utf16ToUtf8(c.text);
    EXPECT_TRUE(sink->WaitFor([&](const Event& e) { return IsCmd(e, 1, 1, c.text); }));
  }
}

TEST_F(QuoteAPITest, AppIdApiUsesTheDefaultKeyOtherCaseIsTheKey) {
  Control().RefuseConnect(u"refused (1)");
  Connect(api, u"API");
  Connect(api, u"api");
  auto connects = Control().GetJournal().Entries(JournalKind::Connect);
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].appKey.size(), 32u);
  EXPECT_NE(connects[0].appKey, u"API");
  EXPECT_EQ(connects[1].appKey, u"api");
}

TEST_F(QuoteAPITest, SinksInSlotOrderUnadviseAndSlotReuseAndFailingSink) {
  // Every sink appends its tag when an event reaches it; a marker topic
  // message shows the order of one event's calls. The record is shared with
  // the sinks, which may outlive this function on the event thread.
  struct Calls {
    std::mutex mu;
    std::vector<std::pair<std::u16string, int>> list;  // (what, tag)
  };
  auto calls = std::make_shared<Calls>();
  auto tagged = [&](Sink* s, int tag) {
    s->onEvent = [calls, tag](const Event& e) {
      if (e.dispid != 7 && !IsCmd(e, 2, 1, u"System Connected")) return;
      std::lock_guard lock(calls->mu);
      calls->list.emplace_back(e.dispid == 7 ? e.s : u"connected", tag);
    };
  };
  auto orderOf = [&](std::u16string_view what) {
    std::lock_guard lock(calls->mu);
    std::vector<int> tags;
    for (const auto& [w, t] : calls->list)
      if (w == what) tags.push_back(t);
    return tags;
  };
  auto marker = [&](std::u16string_view name, std::size_t receivers) {
    Control().SendSetTopic(u"API_" + std::u16string(name), 1, 5, u"p", Variant());
    EXPECT_TRUE(qxtest::WaitUntil([&] { return orderOf(name).size() >= receivers; })) << qx::Utf16ToUtf8(name);
    return orderOf(name);
  };

  // Five sinks: the slot array (four slots at first) grows once. The first
  // one fails every call, which never stops the others.
  sink->result = E_FAIL;
  tagged(sink, 1);
  std::vector<Sink*> sinks{sink};
  std::vector<ComPtr<Sink>> refs;
  std::vector<DWORD> cookies{cookie};
  for (int tag = 2; tag <= 5; ++tag) {
    Sink* s = nullptr;
    refs.push_back(MakeSink(&s));
    tagged(s, tag);
    DWORD c = 0;
    ASSERT_HRESULT_SUCCEEDED(point->Advise(s, &c));
    EXPECT_EQ(c, static_cast<DWORD>(tag));  // the connection cookie is the slot index + 1
    sinks.push_back(s);
    cookies.push_back(c);
  }
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sinks.back()));
  ASSERT_TRUE(qxtest::WaitUntil([&] { return orderOf(u"connected").size() >= 5; }));
  EXPECT_EQ(orderOf(u"connected"), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sink->Count([](const Event& e) { return IsCmd(e, 2, 1, u"System Connected"); }), 1u);
  EXPECT_EQ(marker(u"T0", 5), (std::vector<int>{1, 2, 3, 4, 5}));

  // Unadvise frees slots 1 and 3; the others keep their order.
  ASSERT_HRESULT_SUCCEEDED(point->Unadvise(cookies[0]));
  EXPECT_EQ(point->Unadvise(cookies[0]), CONNECT_E_NOCONNECTION);
  ASSERT_HRESULT_SUCCEEDED(point->Unadvise(cookies[2]));
  EXPECT_EQ(marker(u"T1", 3), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(sink->Count([](const Event& e) { return e.dispid == 7 && e.s == u"T1"; }), 0u);

  // The next Advise calls reuse the freed slots, lowest first, and are called
  // in slot order, not in the order they were advised.
  Sink* late = nullptr;
  ComPtr<Sink> lateRef = MakeSink(&late);
  tagged(late, 6);
  DWORD again = 0, lateCookie = 0;
  ASSERT_HRESULT_SUCCEEDED(point->Advise(late, &lateCookie));
  EXPECT_EQ(lateCookie, 1u);
  ASSERT_HRESULT_SUCCEEDED(point->Advise(sink, &again));
  EXPECT_EQ(again, 3u);
  cookie = again;
  EXPECT_EQ(marker(u"T2", 5), (std::vector<int>{6, 2, 1, 4, 5}));

  for (DWORD c : {lateCookie, cookies[1], cookies[3], cookies[4]}) EXPECT_HRESULT_SUCCEEDED(point->Unadvise(c));
}

TEST_F(QuoteAPITest, TheContainerListsAndFindsOnlyTheEventPoint) {
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_HRESULT_SUCCEEDED(api.As(&cpc));
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_HRESULT_SUCCEEDED(cpc->EnumConnectionPoints(points.ReleaseAndGetAddressOf()));
  IConnectionPoint* got[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(got[0], point.Get());
  IID iid{};
  EXPECT_HRESULT_SUCCEEDED(got[0]->GetConnectionInterface(&iid));
  EXPECT_TRUE(IsEqualIID(iid, IidOf<_IQuoteAPIEvents>()));
  got[0]->Release();
  ComPtr<IConnectionPoint> other;
  EXPECT_EQ(cpc->FindConnectionPoint(IidOf<IQuoteAPI>(), other.ReleaseAndGetAddressOf()), CONNECT_E_NOCONNECTION);
  EXPECT_FALSE(other);
}

TEST_F(QuoteAPITest, SinkWithoutTheEventInterfaceIsRefused) {
  ComPtr<IGlobalInterfaceTable> git;
  ASSERT_HRESULT_SUCCEEDED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()));
  DWORD c = 0;
  EXPECT_EQ(point->Advise(git.Get(), &c), CONNECT_E_CANNOTCONNECT);
}

TEST_F(QuoteAPITest, DisconnectThenConnectAgainRunsAllThreadsAndDeliversEvents) {
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  const std::uint64_t mark = JournalMark();
  ASSERT_HRESULT_SUCCEEDED(api->Disconnect());
  EXPECT_TRUE(WaitJournal(JournalKind::Disconnect, u"", mark));
  EXPECT_EQ(Connect(api), 1);  // a new registration, not the kept state
  EXPECT_EQ(Control().GetJournal().Entries(JournalKind::Connect).size(), 2u);
  // The event thread delivers again, and the login found three running threads.
  Control().SendSetTopic(u"API_AFTER", 1, 9, u"x", Variant());
  EXPECT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 7 && e.s == u"AFTER" && e.a == 9; }));
  std::size_t lines = 0;
  for (const std::u16string& l : Control().LogLines())
    if (l.find(u"QuoteAPI64--ThreadID. m_dwThreadFireID=") == 0 && l.find(u"=0,") == std::u16string::npos &&
        l.find(u"=0.") == std::u16string::npos)
      ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST_F(QuoteAPITest, SystemDisconnectedIsHandledOnTheEventThread) {
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  const std::uint64_t mark = JournalMark();
  Control().SendSystemCommand(1, 4, u"", Variant());
  EXPECT_TRUE(sink->WaitFor([](const Event& e) { return IsCmd(e, 2, 0, u"System Disconnected"); }));
  EXPECT_TRUE(WaitJournal(JournalKind::Disconnect, u"", mark));
  EXPECT_EQ(Connect(api), 1);
}

TEST_F(QuoteAPITest, DisconnectAndTopicSubFromInsideAnEvent) {
  std::atomic<bool> done{false};
  sink->onEvent = [&](const Event& e) {
    if (!IsCmd(e, 2, 1, u"System Connected")) return;
    BStr topic(u"INSIDE");
    api->TopicSub(topic);
    api->Disconnect();
    done = true;
  };
  const std::uint64_t mark = JournalMark();
  ASSERT_EQ(Connect(api), 1);
  Connected(sink);
  EXPECT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"API_INSIDE", mark));
  EXPECT_TRUE(WaitJournal(JournalKind::Disconnect, u"", mark));
  EXPECT_TRUE(qxtest::WaitUntil([&] { return done.load(); }));
  sink->onEvent = nullptr;
}

TEST_F(QuoteAPITest, EventsQueuedBehindADisconnectAreDropped) {
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  sink->onEvent = [&](const Event& e) {
    if (e.dispid == 7 && e.s == u"D0") api->Disconnect();
  };
  Variant arr(std::u16string_view(u"payload"));
  for (int i = 0; i < 5; ++i) Control().SendSetTopic(qx::Utf8ToUtf16("API_D" + std::to_string(i)), 1, i, u"", arr);
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 7 && e.s == u"D0"; }));
  ASSERT_TRUE(WaitJournal(JournalKind::Disconnect, u""));
  // The event thread is stopped, so no marker can show that the queue was
  // dropped: a bounded negative check that nothing queued behind D0 arrives.
  EXPECT_TRUE(
      qxtest::StaysFalse([&] { return sink->Count([](const Event& e) { return e.dispid == 7 && e.s != u"D0"; }) > 0; },
                         std::chrono::milliseconds(300)));
  sink->onEvent = nullptr;
}

TEST_F(QuoteAPITest, GeneralQueriesDeliverAsManyResultsAsArePending) {
  sim::host::AnswerRule rule;
  rule.kind = sim::host::RuleKind::SendCommand;
  rule.number = 12;
  rule.replyType = 6;
  rule.replyValue = Variant(std::u16string_view(u"RESULT"));
  Control().AddRule(rule);
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  BStr name(u"Q1"), param(u"a=1"), empty(u""), mask(u"M");
  api->GeneralQuery(7, name, param, 0, empty);
  api->GeneralQuery(7, name, param, 0, empty);
  api->GeneralQuery(8, name, param, 0, mask);  // account form: delivered without "ACCOUNT:"
  auto isQ1 = [](const Event& e) { return e.dispid == 8 && e.a == 7 && e.s == u"Q1"; };
  ASSERT_TRUE(qxtest::WaitUntil([&] { return sink->Count(isQ1) >= 2; }));
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 8 && e.a == 8 && e.s == u"Q1"; }));
  Control().SendSystemCommand(6, 7, u"Q1", Variant(std::u16string_view(u"late")));  // nothing pending: dropped
  Control().SendSystemCommand(6, -777, u"Q9", Variant(std::u16string_view(u"always")));
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 8 && e.a == -777; }));
  EXPECT_EQ(sink->Count(isQ1), 2u);
  const auto commands = Control().GetJournal().Entries(JournalKind::SendCommand);
  bool sawMask = false;
  for (const auto& c : commands)
    sawMask |= c.number == 12 && c.strParam == u"a=1&CONTENTENCODETYPE=0&ACCOUNT_MASK=M" &&
               c.value.ToU16String() == u"ACCOUNT:Q1";
  EXPECT_TRUE(sawMask);
}

TEST_F(QuoteAPITest, StorageWritesComeBackAsCommandMessagesFiveAndSix) {
  Control().DefineRecord(u"STORAGE.SIMUSER01.3", sim::host::RecordDef{});
  Control().DefineRecord(u"STORAGE.GLOBAL.4", sim::host::RecordDef{});
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  BStr empty(u""), field(u"F1");
  api->DoSomething(5, 3, empty, nullptr);
  api->DoSomething(8, 4, empty, nullptr);
  Variant value(std::u16string_view(u"v1"));
  api->DoSomething(4, 3, field, &value);  // written, and announced to the host
  api->DoSomething(7, 4, field, &value);
  const auto commands = Control().GetJournal().Entries(JournalKind::SendCommand);
  EXPECT_EQ(
      std::count_if(commands.begin(), commands.end(), [](const auto& c) { return c.number == 102 || c.number == 103; }),
      2);
  // Updates by the host (another writer) reach the client as 5 (user) and 6 (GLOBAL).
  Control().UpdateRecord(u"STORAGE.SIMUSER01.3", {sim::host::FieldUpdate::Field(u"F2", Variant(std::int32_t{1}))});
  Control().UpdateRecord(u"STORAGE.GLOBAL.4", {sim::host::FieldUpdate::Field(u"F2", Variant(std::int32_t{1}))});
  EXPECT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 1 && e.a == 5 && e.b == 3; }));
  EXPECT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 1 && e.a == 6 && e.b == 4; }));
  Variant read;
  api->DoSomething(6, 3, field, &read);
  EXPECT_EQ(read.ToU16String(), u"v1");
}

TEST_F(QuoteAPITest, DoSomethingThreeReadsTheSelectorBeforeClearingIt) {
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(Connected(sink));
  Control().UpdateRecord(u"PERMISSIONS.COM", {sim::host::FieldUpdate::Field(u"X", Variant(std::int32_t{1}))});
  ASSERT_TRUE(qxtest::WaitUntil([] { return HasLog(u"QuoteAPI64--OnDataUpdate key:COM"); }));
  BStr key(u"COM");
  Variant byName(std::u16string_view(u"VNT_INTERNAL"));
  api->DoSomething(3, 0, key, &byName);
  EXPECT_EQ(byName.vt, VT_BSTR);
  EXPECT_EQ(byName.ToU16String(), u"QUOTE|TRADE");
  Variant missing(std::u16string_view(u"NOPE"));
  api->DoSomething(3, 0, key, &missing);
  EXPECT_EQ(missing.vt, VT_BOOL);
  EXPECT_EQ(missing.boolVal, VARIANT_FALSE);
}

// No thread of a QuoteAPI object, nor a bridge's event thread, is left.
bool ObjectThreadsEnded() { return ThreadsNamed("QuoteAPI.") == 0 && ThreadsNamed("BridgeEvents") == 0; }

// Objects of several client threads at once go through their whole life: each
// cycle creates, advises, connects, disconnects and releases one. The release
// waits for the object's threads (with a pause of its own), so the cycles run
// in lanes side by side; every hundredth cycle of a lane also waits for
// "System Connected". Other lanes log in at the same time, so the permission
// update that brings it is repeated until this object has seen it.
TEST(QuoteAPICycles, CreateConnectDisconnectReleaseLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kLanes = 5, kCyclesPerLane = 10;
#else
  constexpr int kLanes = 8, kCyclesPerLane = 125;
#endif
  Control().Reset();
  {  // warm up: module-wide one-time state
    ComPtr<IQuoteAPI> api = CreateQuoteAPI();
    Connect(api);
    api->Disconnect();
  }
  ASSERT_TRUE(qxtest::WaitUntil(ObjectThreadsEnded)) << "threads of the warm-up object";
  const std::size_t threads = ThreadCount();
  const std::size_t cookies = qx::com::GlobalInterfaceTableLiveCount();
  std::atomic<int> failures{0};
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back([&] {
      for (int i = 0; i < kCyclesPerLane && failures.load() == 0; ++i) {
        ComPtr<IQuoteAPI> api = CreateQuoteAPI();
        if (!api) {
          ++failures;
          ADD_FAILURE() << "no object in cycle " << i;
          return;
        }
        ComPtr<IConnectionPoint> cp = PointOf(api);
        Sink* s = nullptr;
        ComPtr<Sink> ref = MakeSink(&s);
        DWORD c = 0;
        cp->Advise(s, &c);
        if (const LONG r = Connect(api); r != 1) {
          ++failures;
          ADD_FAILURE() << "Connect answered " << r << " in cycle " << i;
        } else if (i % 100 == 0) {
          const bool connected = qxtest::WaitUntil([&] {
            Control().UpdateRecord(u"PERMISSIONS.EXCHANGES",
                                   {sim::host::FieldUpdate::Field(u"QuoteExgType", Variant(std::int32_t{0}))});
            return s->WaitFor([](const Event& e) { return IsCmd(e, 2, 1, u"System Connected"); }, 20);
          });
          if (!connected) {
            ++failures;
            ADD_FAILURE() << "no System Connected in cycle " << i;
          }
        }
        api->Disconnect();
        cp.Reset();
        api.Reset();
      }
    });
  }
  for (std::thread& t : lanes) t.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_TRUE(qxtest::WaitUntil(ObjectThreadsEnded));
  qxtest::WaitUntil([&] { return ThreadCount() <= threads; });
  EXPECT_LE(ThreadCount(), threads);
  EXPECT_EQ(qx::com::GlobalInterfaceTableLiveCount(), cookies);
  CoreEnvironment::factory.Reset();
  EXPECT_EQ(CoreEnvironment::canUnload(), S_OK);
  CoreEnvironment::Reload();
}

}  // namespace
}  // namespace coretest
