// The bridge module driven through IDispatch::Invoke against the host engine.
#include <fstream>
#include <sstream>

#include "bridge_fixture.h"
#include "contracts/series.h"
#include "include/qxquote/quote_fields.h"
#include "platform/shared_memory.h"
#include "sim/store/store_control.h"

namespace bridge_test {
namespace {

using qx::contracts::bridge::DISPID_GetTopicRecord;
using qx::contracts::bridge::DISPID_Query;
using qx::contracts::bridge::DISPID_SendCommand;
using qx::contracts::bridge::DISPID_SubscribeTopic;
using qx::contracts::bridge::kCmdBatchBegin;
using qx::contracts::bridge::kCmdGeneralQuery;
using qx::contracts::bridge::kQueryMaxRtSubCount;
using qx::contracts::bridge::kQueryOptionData;
using qx::contracts::bridge::kSysCmdCodeDisconnected;
using qx::contracts::bridge::kSysCmdTypeGeneralQuery;
using qx::contracts::bridge::kSysCmdTypeSystem;
using qxquote::kFieldLast;
using qxquote::kStringFieldSecurityName;
using sim::host::FieldUpdate;
using sim::host::JournalEntry;
using sim::host::JournalKind;

bool IsKind(const JournalEntry& e, JournalKind k) { return e.kind == k; }

// Covers the whole accepted path: Connect itself returns an empty variant, while the two system
// commands follow asynchronously on another thread. The journal then shows which arguments the
// host received.
TEST_F(BridgeTest, AcceptedConnectAnswersEmptyThenSendsInitAndLoginOnTheBridgeThread) {
  auto b = NewBridge();
  Variant r = b->Connect();
  EXPECT_EQ(VT_EMPTY, r.vt);

  // Connect may return before the events arrive, so the test waits for both. The size assertion
  // guards the indexing below if the wait timed out.
  auto got = b->Sink().WaitCount(2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(qx::contracts::bridge::DISPID_SystemCommand, got[0].id);
  EXPECT_EQ(1, got[0].a);
  EXPECT_EQ(1, got[0].b);  // system init first
  EXPECT_EQ(1, got[1].a);
  EXPECT_EQ(2, got[1].b);  // then login: host id and login parameter
  EXPECT_EQ(u"SIMUSER01", got[1].text);
  EXPECT_EQ(u"ACCOUNT=SIMUSER01;REGION=TW;LANG=en", Text(got[1].value));
  const std::uint32_t me = platform::GetCurrentThreadId();
  EXPECT_NE(me, got[0].thread);
  EXPECT_EQ(got[0].thread, got[1].thread);  // one event thread per bridge

  auto connects = J().Entries(JournalKind::Connect);
  ASSERT_EQ(1u, connects.size());
  EXPECT_EQ(u"127.0.0.1", connects[0].text);
  EXPECT_EQ(u"VantoPro", connects[0].strParam);
  EXPECT_EQ(u"APPKEY01", connects[0].appKey);
  EXPECT_EQ(1, connects[0].number);
  // Unlike the events, the Connect call reaches the host on the caller's own thread.
  EXPECT_EQ(me, connects[0].threadId);
  EXPECT_EQ(std::vector<std::uint32_t>{b->Session()}, Host().ConnectedSessions());
}

// The notifications of one record, by their field lists.
class Notifications : public sim::store::Listener {
 public:
  void OnUpdate(sim::store::Record&, std::int32_t, std::u16string_view fields) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The view is copied into an owned string because the list is read after the callback has
      // returned, when the viewed characters may be gone.
      fields_.emplace_back(fields);
    }
    cv_.notify_all();
  }
  // Waits for a notification whose fields name `field`; every one so far.
  std::vector<std::u16string> WaitFor(std::u16string_view field) {
    std::unique_lock<std::mutex> lock(mu_);
    // Searches the whole list on each wakeup, so a match that arrived before the wait also counts.
    // After ten seconds it gives up and returns what there is, which the caller has to check.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::u16string& f : fields_)
        if (f.find(field) != std::u16string::npos) return true;
      return false;
    });
    return fields_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::u16string> fields_;
};

// Runs the same login twice. With completeLogin each login record is notified twice, first with an
// empty field list and then with Marker. Without it the Marker notification is the only one, so
// the expected counts are 2 and 1.
TEST_F(BridgeTest, CompletedLoginUpdatesPermissionsAndStatusesOnceTheLoginIsAnswered) {
  // The host's own updates come before the login's answer is filed, so a
  // marker update made after that entry shows whether they came at all.
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "completeLogin" : "scripted login");
    // The fixture resets the host once per test, so the second pass needs its own reset to drop
    // the first pass's connect behaviour and record changes.
    Host().Reset();
    sim::host::ConnectDef def = Host().GetConnectBehaviour();
    EXPECT_FALSE(def.completeLogin);  // the default scenario leaves the login to its driver
    def.completeLogin = complete;
    Host().SetConnectBehaviour(def);
    std::vector<std::pair<std::shared_ptr<sim::store::Record>, sim::store::ListenerId>> listened;
    std::vector<std::shared_ptr<Notifications>> notes;
    for (std::u16string_view topic : sim::host::kLoginRecords) {
      // Each record gets its own listener, in the order of kLoginRecords, so notes[i] can be
      // matched with topic i below. They subscribe before Connect so that no login update is
      // missed.
      notes.push_back(std::make_shared<Notifications>());
      std::shared_ptr<sim::store::Record> record = Host().Record(topic);
      ASSERT_TRUE(record) << Narrow(topic);
      listened.emplace_back(record, record->Subscribe(notes.back()));
    }
    const std::uint64_t mark = J().LastSeq();
    auto b = NewBridge();
    b->Connect();
    // The param value 2 is the code of the login command, so the answer to the earlier init
    // command, code 1, does not end the wait.
    ASSERT_TRUE(
        J().WaitFor([](const JournalEntry& e) { return e.kind == JournalKind::SystemCommandAnswered && e.param == 2; },
                    10000, mark));
    for (std::u16string_view topic : sim::host::kLoginRecords)
      ASSERT_TRUE(Host().UpdateRecord(topic, {FieldUpdate::Field(u"Marker", Variant(std::int32_t{1}))}));
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const std::vector<std::u16string> got = notes[i]->WaitFor(u"Marker");
      ASSERT_EQ(complete ? 2u : 1u, got.size()) << Narrow(sim::host::kLoginRecords[i]);
      if (complete) {
        EXPECT_EQ(u"", got[0]);  // one update with the record's content as it stands
      }
      EXPECT_NE(std::u16string::npos, got.back().find(u"Marker"));
    }
    // The subscriptions belong to this pass and are dropped before the next one subscribes new
    // listeners.
    for (auto& [record, id] : listened) record->Unsubscribe(id);
  }
}

// A refusal is not a failed Invoke: the call still returns S_OK, and the refusal text comes back
// as the result where an accepted Connect gives an empty variant.
TEST_F(BridgeTest, RefusedConnectAnswersTheTextAndSendsNoLogin) {
  Host().RefuseConnect(u"Login refused (-3)");
  auto b = NewBridge();
  Variant r = b->Connect();
  EXPECT_EQ(u"Login refused (-3)", Text(r));
  // The refused bridge is not among the connected sessions, so the marker has to be addressed by
  // session id to reach it.
  EXPECT_TRUE(Host().ConnectedSessions().empty());
  // A marker sent after the refusal is the first event the sink sees.
  Host().SendSystemCommand(3, 99, u"marker", Variant(), b->Session());
  auto got = b->Sink().WaitCount(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(3, got[0].a);
  EXPECT_EQ(u"marker", got[0].text);
}

// With autoLogin off, Connect alone sends nothing and the test issues both commands itself. Each
// send returns one pending answer per receiving session, and waiting on it yields what the sink
// returned.
TEST_F(BridgeTest, ManualLoginSendsOnDemandAndReturnsTheSinkAnswer) {
  sim::host::ConnectDef def = Host().GetConnectBehaviour();
  def.autoLogin = false;
  def.hostId = u"HOST42";
  def.loginParam = Variant(u"param-42");
  Host().SetConnectBehaviour(def);
  auto b = NewBridge();
  // Set before any send, since the sink gives whatever answer is stored when the event arrives.
  b->Sink().AnswerSystemCommand(Variant(std::int32_t{7}));
  EXPECT_EQ(VT_EMPTY, b->Connect().vt);

  auto init = Host().SendSystemInit();
  ASSERT_EQ(1u, init.size());
  auto answer = init[0]->Wait(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(7, answer->ToInt32());
  auto login = Host().SendLogin(b->Session());
  ASSERT_EQ(1u, login.size());
  ASSERT_TRUE(login[0]->Wait(5000).has_value());

  // No waiting is needed here: both answers have come back, and the sink records an event before
  // it answers.
  auto got = b->Sink().All();
  ASSERT_EQ(2u, got.size());  // nothing came before the explicit sends
  EXPECT_EQ(1, got[0].b);
  EXPECT_EQ(2, got[1].b);
  EXPECT_EQ(u"HOST42", got[1].text);
  EXPECT_EQ(u"param-42", Text(got[1].value));
  auto answered = J().Entries(JournalKind::SystemCommandAnswered);
  ASSERT_EQ(2u, answered.size());
  // The sink's answer is also kept in the journal, so 7 shows up both in the pending answer and
  // here.
  EXPECT_EQ(7, answered[0].result.ToInt32());
}

// A send without a session id goes to connected sessions only, so after Disconnect it reaches none
// and returns an empty list. With the id, the same event is still delivered and answered, because
// the bridge and its sink are alive.
TEST_F(BridgeTest, EventsToADisconnectedBridgeNeedItsSessionId) {
  auto b = NewBridge();
  b->Connect();
  // Lets both login events arrive before disconnecting, so they do not overlap with the sends
  // below.
  b->Sink().WaitCount(2);
  b->Call(qx::contracts::bridge::DISPID_Disconnect);
  EXPECT_TRUE(Host().SendSetTopic(u"X", 1, 1, u"", Variant()).empty());
  auto direct = Host().SendSetTopic(u"X", 1, 1, u"", Variant(), b->Session());
  ASSERT_EQ(1u, direct.size());
  EXPECT_TRUE(direct[0]->Wait(5000).has_value());
}

// The answer is a cookie for the global interface table, not an interface pointer. It has to be
// the same one the host holds for the topic, and it must be resolved before the record can be
// read.
TEST_F(BridgeTest, GetTopicRecordCookieResolvesToTheScenarioRecord) {
  auto b = NewBridge();
  Variant c = b->Call(DISPID_GetTopicRecord, u"PERMISSIONS.VantoAPI");
  ASSERT_EQ(VT_I4, c.vt);
  ASSERT_NE(0, c.lVal);
  EXPECT_EQ(static_cast<LONG>(Host().Cookie(u"PERMISSIONS.VantoAPI")), c.lVal);
  ComPtr<IDispatch> rec = RecordFromCookie(c.lVal);
  ASSERT_TRUE(rec);
  EXPECT_EQ(u"QX.S.TWSE|QX.S.TPEX|QX.F.TWF|QX.O.TWF|QX.F.CME|QX.F.CBOT|QX.O.CME",
            Text(ReadRecord(rec.Get(), 3, u"SubQuote")));
  // Kind 20 gives the record's own topic, which proves that the cookie leads to the requested
  // record and not to another with similar content.
  EXPECT_EQ(u"PERMISSIONS.VantoAPI", Text(ReadRecord(rec.Get(), 20, 0)));

  // Integers, string items by index and nested records keep their form.
  ComPtr<IDispatch> ex = RecordFromCookie(b->Call(DISPID_GetTopicRecord, u"PERMISSIONS.EXCHANGES").lVal);
  ASSERT_TRUE(ex);
  // The type is checked as well as the value, since an empty variant could otherwise be mistaken
  // for the integer zero.
  Variant type = ReadRecord(ex.Get(), 3, u"QuoteExgType");
  EXPECT_EQ(VT_I4, type.vt);
  EXPECT_EQ(0, type.lVal);
  ComPtr<IDispatch> greeks = RecordFromCookie(b->Call(DISPID_GetTopicRecord, u"GREEKS.SETTINGS").lVal);
  ASSERT_TRUE(greeks);
  EXPECT_EQ(u"GreeksAdapterKel,QX.O.TWF.TXO,QX.F.TWF.TXF", Text(ReadRecord(greeks.Get(), 2, 0)));
  ComPtr<IDispatch> storage = RecordFromCookie(b->Call(DISPID_GetTopicRecord, u"STORAGE").lVal);
  ASSERT_TRUE(storage);
  // A nested record is not returned directly. Kind 5 gives another cookie, which needs its own
  // lookup before the inner fields can be read.
  Variant sub = ReadRecord(storage.Get(), 5, u"Plumtart");
  ASSERT_EQ(VT_I4, sub.vt);
  ComPtr<IDispatch> plumtart = RecordFromCookie(sub.lVal);
  ASSERT_TRUE(plumtart);
  EXPECT_EQ(u"20240517.1", Text(ReadRecord(plumtart.Get(), 3, u"Version")));
}

// Zero is the answer for having no record. The argument given to ToInt32 is the opposite of what
// is expected, -1 where zero should come and 0 where it should not, so a fallback value cannot
// satisfy the check.
TEST_F(BridgeTest, UnknownAndRefusedTopicsAnswerZero) {
  auto b = NewBridge();
  EXPECT_EQ(0, b->Call(DISPID_GetTopicRecord, u"PERMISSIONS.Nothing").ToInt32(-1));
  EXPECT_EQ(0, b->Call(DISPID_GetTopicRecord, u"").ToInt32(-1));
  // The trailing star refuses every topic with that prefix, such as BAD.QX.S.TWSE.2330. A pattern
  // without it refuses only the identical topic, so EXACT.ONE.TWO still gets a record.
  Host().RefuseTopic(u"BAD.*");
  Host().RefuseTopic(u"EXACT.ONE");
  EXPECT_EQ(0, b->Call(DISPID_SubscribeTopic, u"BAD.QX.S.TWSE.2330").ToInt32(-1));
  EXPECT_EQ(0, b->Call(DISPID_SubscribeTopic, u"EXACT.ONE").ToInt32(-1));
  EXPECT_NE(0, b->Call(DISPID_SubscribeTopic, u"EXACT.ONE.TWO").ToInt32(0));

  // By default subscribing to an unknown topic creates a record, unlike GetTopicRecord above. With
  // creation switched off, the same kind of subscription answers zero.
  sim::host::Scenario closed;
  closed.createUnknownTopics = false;
  Host().LoadScenario(closed);
  EXPECT_EQ(0, b->Call(DISPID_SubscribeTopic, u"NEW.TOPIC").ToInt32(-1));
}

// Follows one instrument record from subscription to update. Subscribing twice gives the same
// cookie and a single entry in the session's subscriptions.
TEST_F(BridgeTest, SubscribedInstrumentTopicIsSeededAndUpdatesOnce) {
  auto b = NewBridge();
  const std::u16string topic = u"QX.F.TWF.TXF.202406";
  LONG cookie = b->Call(DISPID_SubscribeTopic, topic).ToInt32();
  ASSERT_NE(0, cookie);
  EXPECT_EQ(cookie, b->Call(DISPID_SubscribeTopic, topic).ToInt32());  // one record per topic
  EXPECT_EQ(std::vector<std::u16string>{topic}, Host().Subscriptions(b->Session()));
  ComPtr<IDispatch> rec = RecordFromCookie(cookie);
  ASSERT_TRUE(rec);
  // The seeded values are read by index: number 3 is the last price, held as a 64-bit integer, and
  // string 8 is the symbol.
  EXPECT_EQ(210830000000000, ReadRecord(rec.Get(), 1, 3).ToInt64());
  EXPECT_EQ(u"TXF", Text(ReadRecord(rec.Get(), 2, 8)));
  // A topic that merely contains the symbol in the middle is not seeded.
  ComPtr<IDispatch> other = RecordFromCookie(b->Call(DISPID_SubscribeTopic, u"QX.F.TWF.TXF.2024067").ToInt32());
  // The topic with the extra digit still gets a record, but its number 3 is empty, so seeding
  // cannot rest on a plain substring match.
  ASSERT_TRUE(other);
  EXPECT_EQ(VT_EMPTY, ReadRecord(other.Get(), 1, 3).vt);

  struct Counter : sim::store::Listener {
    std::mutex mu;
    std::vector<std::u16string> updates;
    void OnUpdate(sim::store::Record&, std::int32_t, std::u16string_view fields) override {
      std::lock_guard<std::mutex> lock(mu);
      updates.emplace_back(fields);
    }
  };
  auto counter = std::make_shared<Counter>();
  auto record = Host().Record(topic);
  ASSERT_TRUE(record);
  auto id = record->Subscribe(counter);
  // Three changes in one call must give one notification. Its list joins them with semicolons: a
  // number field as its bare index, a string field as S: plus its index, and a named field by
  // name, which makes 3;S:9;Status.
  ASSERT_TRUE(Host().UpdateRecord(
      topic, {FieldUpdate::Number(kFieldLast, 210900000000000), FieldUpdate::String(kStringFieldSecurityName, u"TX"),
              FieldUpdate::Field(u"Status", Variant(std::int32_t{2}))}));
  // Flushing first lets the pending notification reach the counter before it unsubscribes. After
  // that, updates can be read without taking the mutex.
  ASSERT_TRUE(sim::store::StoreEngine().Flush());
  record->Unsubscribe(id);
  ASSERT_EQ(1u, counter->updates.size());
  EXPECT_EQ(u"3;S:9;Status", counter->updates[0]);
  // rec was resolved before the update, so this shows that a client's pointer follows the live
  // record and is not a snapshot.
  EXPECT_EQ(210900000000000, ReadRecord(rec.Get(), 1, 3).ToInt64());
  EXPECT_FALSE(Host().UpdateRecord(u"NO.SUCH.TOPIC", {FieldUpdate::Number(1, 1)}));
}

// Makes one call of each kind and compares the journal with the exact sequence. The bridge is
// never connected, so no login entries come in between, and the calls work without a connection.
TEST_F(BridgeTest, JournalKeepsEverythingInOrder) {
  auto b = NewBridge();
  // Taken after the bridge exists, which keeps its SessionOpened entry out of the comparison.
  const std::uint64_t mark = J().LastSeq();
  Variant param(u"payload");
  LONG reg = b->Call(qx::contracts::bridge::DISPID_RegisterTopic, u"QUOTEAPI", 1).ToInt32();
  EXPECT_NE(0, reg);
  b->Call(DISPID_SubscribeTopic, u"API_News");
  b->Call(qx::contracts::bridge::DISPID_UnsubscribeTopic, u"API_News");
  b->Call(qx::contracts::bridge::DISPID_PublishTopic, u"API_News", 1, 5, u"hello", static_cast<VARIANT*>(&param));
  // A null VARIANT pointer is a valid argument here and is journaled as an empty value, in
  // contrast to the payload passed to the calls around it.
  b->Call(DISPID_SendCommand, kCmdBatchBegin, -1, u"", static_cast<VARIANT*>(nullptr));
  b->Call(DISPID_Query, 999, 2, u"q", static_cast<VARIANT*>(&param));
  b->Call(qx::contracts::bridge::DISPID_WriteLog, u"QuoteAPI64--line one");
  b->Call(qx::contracts::bridge::DISPID_Disconnect);

  std::vector<JournalEntry> all = J().Entries(mark);
  std::vector<JournalKind> kinds;
  for (const auto& e : all) kinds.push_back(e.kind);
  EXPECT_EQ(
      (std::vector<JournalKind>{JournalKind::RegisterTopic, JournalKind::SubscribeTopic, JournalKind::UnsubscribeTopic,
                                JournalKind::PublishTopic, JournalKind::SendCommand, JournalKind::Query,
                                JournalKind::WriteLog, JournalKind::Disconnect}),
      kinds);
  // Guards the fixed indexes below, because the comparison above does not stop the test when it
  // fails.
  ASSERT_EQ(8u, all.size());
  EXPECT_EQ(reg, all[0].result.ToInt32());
  EXPECT_EQ(1, all[0].number);
  EXPECT_EQ(u"API_News", all[3].text);
  // The first integer of a call is journaled as number and the second as param. PublishTopic with
  // 1 and 5 gives number 1 and param 5, and the batch command gives 100 and -1.
  EXPECT_EQ(1, all[3].number);
  EXPECT_EQ(5, all[3].param);
  EXPECT_EQ(u"hello", all[3].strParam);
  EXPECT_EQ(u"payload", Text(all[3].value));
  EXPECT_EQ(100, all[4].number);
  EXPECT_EQ(-1, all[4].param);
  EXPECT_EQ(VT_EMPTY, all[4].value.vt);
  EXPECT_EQ(999, all[5].number);
  EXPECT_EQ(u"q", all[5].strParam);
  EXPECT_EQ(u"QuoteAPI64--line one", all[6].text);
  for (const auto& e : all) EXPECT_EQ(b->Session(), e.session);
  EXPECT_TRUE(Host().Subscriptions(b->Session()).empty());
  EXPECT_EQ(std::vector<std::u16string>{u"QuoteAPI64--line one"}, Host().LogLines());

  // Releasing the last reference to the bridge is what closes its session. The journal entry is
  // awaited rather than read at once.
  b.reset();
  EXPECT_TRUE(J().WaitFor([](const JournalEntry& e) { return IsKind(e, JournalKind::SessionClosed); }, 1000, mark));
}

TEST_F(BridgeTest, WriteLogAppendsToTheLogFile) {
  // The process id in the name keeps test programs running at the same time apart. A file left by
  // an earlier process with the same id is removed first, since the log is appended to.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qx_simhost_log_" + std::to_string(getpid()) + ".log")).string();
  std::filesystem::remove(path);
  Host().SetLogFile(Widen(path));
  auto b = NewBridge();
  b->Call(qx::contracts::bridge::DISPID_WriteLog, u"first");
  b->Call(qx::contracts::bridge::DISPID_WriteLog, u"second");
  // The file is read while logging to it is still on, so the test depends on each line having
  // reached the file when WriteLog returns.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The bracket belongs to a prefix put before each line, so the text is checked from the end of
  // that prefix up to the newline. The rest of the prefix is not compared.
  EXPECT_NE(std::string::npos, s.find("] first\n"));
  EXPECT_LT(s.find("first"), s.find("second"));
  Host().SetLogFile(u"");
  std::filesystem::remove(path);
}

// An answer rule applies only if operation, number and text all fit. With no matching rule the
// call still succeeds and returns an empty variant.
TEST_F(BridgeTest, QueryAndCommandRulesAnswerByNumberTextAndValue) {
  auto b = NewBridge();
  sim::host::AnswerRule prefix;
  prefix.kind = sim::host::RuleKind::Query;
  prefix.number = 300;
  prefix.match = sim::host::MatchMode::Prefix;
  prefix.text = u"QX.F.";
  prefix.answer = Variant(u"future-info");
  Host().AddRule(prefix);
  // Copied from prefix, so kind and number stay the same and both rules apply to QX.F.CME.ES. Only
  // the order in which they were added decides between them.
  sim::host::AnswerRule newer = prefix;  // newest applicable rule wins
  newer.match = sim::host::MatchMode::Exact;
  newer.text = u"QX.F.CME.ES";
  newer.answer = Variant(std::int32_t{5});
  Host().AddRule(newer);

  // The futures-to-option map is derived from the symbol database's model
  // (its agreement with the database: reference_agreement_test.cpp).
  std::u16string futOptMap;
  // The expected map is taken from the default rules instead of being repeated here. The check
  // below pins its beginning, so an empty map cannot pass unnoticed.
  for (const sim::host::AnswerRule& r : sim::host::DefaultScenario().rules)
    if (r.value == u"FutOptMap") futOptMap = r.answer.ToU16String();
  EXPECT_TRUE(futOptMap.starts_with(u"TWF.TXF:TWF.TXO,")) << Narrow(futOptMap);

  struct Case {
    DISPID op;
    LONG number;
    std::u16string strParam;
    std::u16string value;     // "" = no VARIANT
    std::u16string expected;  // "" = empty answer
  };
  // The last four cases change one condition at a time around the prefix rule. QX.F.TWF.TXF with
  // Query 300 matches; another prefix, number 301 or SendCommand in place of Query each gives an
  // empty answer.
  const Case cases[] = {
      {DISPID_Query, kQueryMaxRtSubCount, u"SIMUSER01", u"", u"2000:SIMUSER01"},
      {DISPID_Query, kQueryOptionData, u"PERMISSIONS.OptionDataServer", u"UnderlyingList", u"TWF.TXO;CME.ES;TWSE.2330"},
      {DISPID_Query, kQueryOptionData, u"PERMISSIONS.OptionDataServer", u"FutOptMap", futOptMap},
      {DISPID_Query, kQueryOptionData, u"PERMISSIONS.OptionDataServer", u"Other", u""},
      {DISPID_Query, 300, u"QX.F.TWF.TXF", u"", u"future-info"},
      {DISPID_Query, 300, u"QX.S.TWSE.2330", u"", u""},
      {DISPID_Query, 301, u"QX.F.TWF.TXF", u"", u""},
      {DISPID_SendCommand, 300, u"QX.F.TWF.TXF", u"", u""},  // rules are per operation
  };
  for (const Case& c : cases) {
    // Declared outside the condition because the call receives a pointer to it, so it must live
    // until the call returns.
    Variant v;
    if (!c.value.empty()) v = Variant(std::u16string_view(c.value));
    Variant r = b->Call(c.op, c.number, 1, c.strParam, c.value.empty() ? nullptr : static_cast<VARIANT*>(&v));
    if (c.expected.empty())
      EXPECT_EQ(VT_EMPTY, r.vt) << Narrow(c.strParam) << " " << c.number;
    else
      EXPECT_EQ(c.expected, Text(r)) << Narrow(c.strParam) << " " << c.number;
  }
  // Both rules match this text. The newer one gives the integer 5, while the older one would have
  // given future-info.
  Variant exact = b->Call(DISPID_Query, 300, 1, u"QX.F.CME.ES", static_cast<VARIANT*>(nullptr));
  EXPECT_EQ(VT_I4, exact.vt);
  EXPECT_EQ(5, exact.lVal);
}

// The reply to a general query is an event, not the return value of SendCommand. It carries the
// number of the request, here 4, as its code and the name from the VARIANT as its text, which lets
// a client match it to its request.
TEST_F(BridgeTest, GeneralQueryRuleRepliesWithSystemCommandTypeSix) {
  auto b = NewBridge();
  b->Connect();
  // The two login events have to be in first, so that the reply is the third event and sits at
  // index 2.
  b->Sink().WaitCount(2);
  Variant name(u"ACCOUNT:Positions");
  b->Call(DISPID_SendCommand, kCmdGeneralQuery, 4, u"x=1&CONTENTENCODETYPE=0", static_cast<VARIANT*>(&name));
  auto got = b->Sink().WaitCount(3);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(kSysCmdTypeGeneralQuery, got[2].a);
  EXPECT_EQ(4, got[2].b);
  EXPECT_EQ(u"ACCOUNT:Positions", got[2].text);
  EXPECT_EQ(u"{\"rows\":[]}", Text(got[2].value));
}

// Sends one event of each kind without a session id, which reaches the bridge because it is
// connected.
TEST_F(BridgeTest, PushedSetTopicAndSystemCommandReachTheSink) {
  auto b = NewBridge();
  b->Connect();
  b->Sink().WaitCount(2);
  b->Sink().AnswerSetTopic(true);
  auto t = Host().SendSetTopic(u"API_News", 1, 7, u"headline", Variant(std::int32_t{42}));
  ASSERT_EQ(1u, t.size());
  // The sink's VARIANT_BOOL comes back to the host wrapped in a variant of type VT_BOOL, so type
  // and value are checked separately.
  auto answer = t[0]->Wait(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(VT_BOOL, answer->vt);
  EXPECT_EQ(VARIANT_TRUE, answer->boolVal);
  Host().SendSystemCommand(kSysCmdTypeSystem, kSysCmdCodeDisconnected, u"", Variant());
  // The answer to the second send is not awaited, so the test waits for the event itself: two from
  // the login plus the two sent here.
  auto got = b->Sink().WaitCount(4);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(qx::contracts::bridge::DISPID_SetTopic, got[2].id);
  EXPECT_EQ(u"API_News", got[2].text);
  EXPECT_EQ(1, got[2].a);
  EXPECT_EQ(7, got[2].b);
  EXPECT_EQ(u"headline", got[2].strParam);
  EXPECT_EQ(42, got[2].value.ToInt32());
  EXPECT_EQ(qx::contracts::bridge::DISPID_SystemCommand, got[3].id);
  EXPECT_EQ(kSysCmdCodeDisconnected, got[3].b);
  EXPECT_NE(platform::GetCurrentThreadId(), got[2].thread);
}

TEST_F(BridgeTest, EventsOfAReleasedBridgeAreNotDelivered) {
  auto b = NewBridge();
  // Saved before the reset, since the bridge can no longer be asked for its id afterwards.
  const std::uint32_t session = b->Session();
  b.reset();
  auto t = Host().SendSystemCommand(1, 5, u"", Variant(), session);
  EXPECT_TRUE(t.empty());  // the session is gone with the bridge
  EXPECT_TRUE(Host().Sessions().empty());
}

// The sample has a zero in the middle and a value above 127, so treating the content as text or as
// signed characters would show up in the comparison.
TEST_F(BridgeTest, SectionsHoldTheGivenBytes) {
  const std::u16string name = u"QX.SimHost.Test." + Widen(std::to_string(getpid()));
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 250, 0, 7};
  ASSERT_TRUE(Host().CreateSection(name, bytes));
  platform::SharedSection sec = platform::SharedSection::Open(name);
  ASSERT_TRUE(sec);
  platform::SectionView view = sec.MapView(bytes.size());
  ASSERT_TRUE(view);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(view.Data(), view.Data() + view.Size()));
  // The test gives up its own view and handle before removing the section, so the failed Open
  // below tests the name alone. A second removal reports false because nothing is left to remove.
  view.Unmap();
  sec.Close();
  EXPECT_TRUE(Host().RemoveSection(name));
  EXPECT_FALSE(platform::SharedSection::Open(name));
  EXPECT_FALSE(Host().RemoveSection(name));
}

// Changes the connect behaviour, adds one record and removes another, then checks that a single
// Reset undoes all three and empties the journal. It works on the host directly and needs no
// bridge.
TEST_F(BridgeTest, ResetRestoresTheDefaultSession) {
  Host().RefuseConnect(u"nope (-1)");
  EXPECT_NE(0u, Host().DefineRecord(u"EXTRA.TOPIC", {}));
  EXPECT_TRUE(Host().RemoveRecord(u"PERMISSIONS.COM"));
  Host().Reset();
  EXPECT_TRUE(Host().GetConnectBehaviour().accept);
  EXPECT_EQ(0u, Host().Cookie(u"EXTRA.TOPIC"));
  EXPECT_NE(0u, Host().Cookie(u"PERMISSIONS.COM"));
  EXPECT_TRUE(J().Entries().empty());
}

// Defining an existing topic again replaces the record and does not merge it. Clients holding the
// old cookie can no longer resolve it and have to fetch the new one.
TEST_F(BridgeTest, ReplacedRecordRevokesTheOldCookie) {
  const DWORD first = Host().Cookie(u"StatusInfo");
  ASSERT_NE(0u, first);
  sim::host::RecordDef def;
  def.fields.emplace_back(u"Quote", Variant(std::int32_t{0}));
  const DWORD second = Host().DefineRecord(u"StatusInfo", def);
  ASSERT_NE(0u, second);
  EXPECT_FALSE(RecordFromCookie(static_cast<LONG>(first)));
  ComPtr<IDispatch> rec = RecordFromCookie(static_cast<LONG>(second));
  ASSERT_TRUE(rec);
  EXPECT_EQ(0, ReadRecord(rec.Get(), 3, u"Quote").ToInt32(-1));
  // Trade is not in the new definition, so it must read as empty. A merged record could still show
  // an earlier value.
  EXPECT_EQ(VT_EMPTY, ReadRecord(rec.Get(), 3, u"Trade").vt);
}

// Calls the module's own registration entry points, looked up by name, and then creates the bridge
// as a client would, from its ProgID. The entries go to the private machine folder.
TEST_F(BridgeTest, RegisteredModuleIsFoundByProgId) {
  auto reg = reinterpret_cast<HRESULT (*)()>(platform::GetModuleSymbol(module_, "DllRegisterServer"));
  auto unreg = reinterpret_cast<HRESULT (*)()>(platform::GetModuleSymbol(module_, "DllUnregisterServer"));
  ASSERT_NE(nullptr, reg);
  ASSERT_NE(nullptr, unreg);
  ASSERT_EQ(S_OK, reg());
  CLSID clsid{};
  EXPECT_EQ(S_OK, CLSIDFromProgID(qx::contracts::bridge::kBridgeProgId, &clsid));
  EXPECT_TRUE(IsEqualGUID(qx::contracts::bridge::CLSID_AsyncBridgeAPI, clsid));
  ComPtr<IDispatch> disp;
  ASSERT_EQ(S_OK, CreateInstanceByProgID(qx::contracts::bridge::kBridgeProgId, IID_IDispatch,
                                         disp.ReleaseAndGetVoidAddress()));
  ComPtr<IAsyncBridgeAPI> typed;  // the dual interface answers the fixed interface id
  ASSERT_EQ(S_OK, disp.As(&typed));
  // Both references are given up before unregistering, so no bridge instance is still in use at
  // that point.
  disp.Reset();
  typed.Reset();
  EXPECT_EQ(S_OK, unreg());
  // The lookup must fail again, which shows that unregistering really removed the ProgID and
  // leaves nothing for later tests.
  EXPECT_NE(S_OK, CLSIDFromProgID(qx::contracts::bridge::kBridgeProgId, &clsid));
}

// What a client of the bridge sees of a series record: the handover keys
// through GetValue, the payload as a byte array of the announced length or
// as the name of a section of that length, and the live items by index.
TEST_F(BridgeTest, SeriesRecordReadsThroughTheStoreInterface) {
  auto b = NewBridge();
  const std::u16string ticks = u"KS.0.0.0.0.QX.S.TWSE.2330", bars = u"KS.1.0.0.0.QX.S.TWSE.2330";
  // The two definitions cover both payload forms: the ticks ask for a byte array, while the bars
  // leave the form at its default, which hands over the name of a shared section.
  Host().AddSeriesDefinition({.topic = ticks, .length = 7, .form = sim::host::PayloadForm::ByteArray});
  Host().AddSeriesDefinition({.topic = bars, .length = 3});
  ComPtr<IDispatch> rec = RecordFromCookie(b->Call(DISPID_SubscribeTopic, ticks).ToInt32());
  ComPtr<IDispatch> kbar = RecordFromCookie(b->Call(DISPID_SubscribeTopic, bars).ToInt32());
  ASSERT_TRUE(rec && kbar);
  EXPECT_EQ(2, ReadRecord(rec.Get(), 3, u"Status").ToInt32());
  EXPECT_EQ(7, ReadRecord(rec.Get(), 3, u"ItemCount").ToInt32());
  Variant data = ReadRecord(rec.Get(), 3, u"HistoryData");
  ASSERT_EQ(VT_ARRAY | VT_UI1, data.vt);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(S_OK, SafeArrayToVector(data.parray, &bytes));
  const Variant len = ReadRecord(rec.Get(), 3, u"HistoryDataLen");
  EXPECT_EQ(VT_I8, len.vt);
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), len.llVal);
  // The payload is a 2-byte prefix followed by the items, so seven ticks take 2 + 7 *
  // sizeof(Ticker3) bytes. The announced length has to include the prefix.
  EXPECT_EQ(2u + 7 * sizeof(qx::contracts::series::Ticker3), bytes.size());
  // Appending a live item moves the record on: Status goes from 2 to 3 and ItemCount from 7 to 8.
  // The pointer resolved earlier sees both changes.
  ASSERT_EQ(1u, Host().AppendSeries(ticks, 1));
  EXPECT_EQ(3, ReadRecord(rec.Get(), 3, u"Status").ToInt32());
  EXPECT_EQ(8, ReadRecord(rec.Get(), 3, u"ItemCount").ToInt32());
  EXPECT_EQ(VT_I8, ReadRecord(rec.Get(), 1, 4).vt);  // the new item's price

  const Variant name = ReadRecord(kbar.Get(), 3, u"HistoryData");
  ASSERT_EQ(VT_BSTR, name.vt);
  const std::int64_t length = ReadRecord(kbar.Get(), 3, u"HistoryDataLen").ToInt64();
  // HistoryData holds only the section's name here, so the client has to open it itself, and the
  // announced length must equal the section's full size.
  platform::SharedSection sec = platform::SharedSection::Open(name.ToU16String());
  ASSERT_TRUE(sec);
  EXPECT_EQ(static_cast<std::size_t>(length), sec.Size());
  // Of the three bars defined, only the two finished ones are in the payload, hence 2 + 2 *
  // sizeof(_KBAR).
  EXPECT_EQ(2u + 2 * sizeof(qx::contracts::series::_KBAR), sec.Size());  // the forming bar is item 0
}

}  // namespace
}  // namespace bridge_test
