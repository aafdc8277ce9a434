// The pass-through services end to end: topics, general service values, the
// subscription level and DoSomething through the loaded module, checked
// against what the simulated host received and what the sink got.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "com/oleauto.h"
#include "core_fixture.h"
#include "include/qxquote/quote_data.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;
using sim::host::JournalEntry;
using sim::host::JournalKind;

class PassThroughTest : public ClientTest {
 protected:
  void TearDown() override {
    if (api) api->Disconnect();
    ClientTest::TearDown();
  }
  // Connects and waits for "System Connected" (the update of the exchange
  // permissions also files "EXCHANGES" in the system record map).
  void ConnectAndWait(const char16_t* appId = u"API") { LogIn(api, sink, appId); }
  void DataCoreUp() { coretest::DataCoreUp(sink); }
  // Journal entries of one kind filed after `mark`.
  static std::vector<JournalEntry> Since(std::uint64_t mark, JournalKind kind) {
    std::vector<JournalEntry> out;
    for (JournalEntry& e : Control().GetJournal().Entries(mark))
      if (e.kind == kind) out.push_back(std::move(e));
    return out;
  }
  // The module's calls of the host that these services make.
  static std::size_t HostCallsSince(std::uint64_t mark) {
    std::size_t n = 0;
    for (const JournalEntry& e : Control().GetJournal().Entries(mark))
      n += e.kind == JournalKind::PublishTopic || e.kind == JournalKind::RegisterTopic ||
           e.kind == JournalKind::SubscribeTopic || e.kind == JournalKind::UnsubscribeTopic ||
           e.kind == JournalKind::SendCommand || e.kind == JournalKind::GetTopicRecord;
    return n;
  }
  void Publish(std::u16string_view topic, LONG lParam, std::u16string_view strParam, VARIANT* value) {
    BStr t(topic), s(strParam);
    ASSERT_HRESULT_SUCCEEDED(api->TopicPublish(t, lParam, s, value));
  }
  Variant Do(LONG command, LONG lParam, std::u16string_view strParam, Variant in = Variant()) {
    BStr s(strParam);
    EXPECT_HRESULT_SUCCEEDED(api->DoSomething(command, lParam, s, &in));
    return in;
  }
  std::u16string GetService(std::u16string_view key) {
    BStr k(key);
    BSTR out = nullptr;
    EXPECT_HRESULT_SUCCEEDED(api->GetGeneralService(k, &out));
    std::u16string text = BstrText(out);
    SysFreeString(out);
    return text;
  }
  std::size_t Commands(LONG number, std::uint64_t mark = 0) {
    std::size_t n = 0;
    for (const JournalEntry& e : Since(mark, JournalKind::SendCommand)) n += e.number == number;
    return n;
  }
};

// A VARIANT holding a one-dimensional array of `vt` elements (2 of them).
Variant ArrayOf(VARTYPE vt) {
  Variant v;
  v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
  v.parray = SafeArrayCreateVector(vt, 0, 2);
  return v;
}

TEST_F(PassThroughTest, TopicPublishSendsEachTopicFamilyItsOwnWay) {
  ConnectAndWait();
  struct Case {
    const char16_t* topic;
    LONG lParam;
    const char16_t* strParam;
    Variant value;
    // What the host receives.
    const char16_t* hostTopic;
    LONG kind, hostLParam;
    VARTYPE hostValueType;  // VT_EMPTY: no value passed on
    bool registers;         // a RegisterTopic goes before the publish
  };
  const Case cases[] = {
      // The event log always goes as kind 2, lParam 3, without a value.
      {u"SYSTEM.EVENTLOG", 7, u"line", Variant(std::int32_t{5}), u"SYSTEM.EVENTLOG", 2, 3, VT_EMPTY, false},
      // The request topics go as they are, with an accepted value.
      {u"HOTCHANGE.REQUEST", 4, u"QX.F.TWF.TXF", Variant(u"v"), u"HOTCHANGE.REQUEST", 1, 4, VT_BSTR, false},
      {u"EXPIREDATE.REQUEST", 0, u"s", ArrayOf(VT_I4), u"EXPIREDATE.REQUEST", 1, 0, VT_EMPTY, false},
      {u"CQYZ.REQUEST", 2, u"s", Variant(std::int32_t{9}), u"CQYZ.REQUEST", 1, 2, VT_I4, false},
      {u"LISTEDDATE.REQUEST", 3, u"s", ArrayOf(VT_BSTR), u"LISTEDDATE.REQUEST", 1, 3, VT_ARRAY | VT_BSTR, false},
      // Any other topic is the client's: registered once under "API_".
      {u"MY.NEWS", 9, u"p", Variant(u"x"), u"API_MY.NEWS", 1, 9, VT_BSTR, true},
      {u"MY.NEWS", 8, u"q", ArrayOf(VT_I4), u"API_MY.NEWS", 1, 8, VT_EMPTY, false},  // 8195 is not accepted
      {u"MY.NEWS", 7, u"r", ArrayOf(VT_VARIANT), u"API_MY.NEWS", 1, 7, VT_ARRAY | VT_VARIANT, false},
      {u"MY.NEWS", 6, u"s", ArrayOf(VT_UI1), u"API_MY.NEWS", 1, 6, VT_ARRAY | VT_UI1, false},
      {u"MY.NEWS", 5, u"t", Variant(), u"API_MY.NEWS", 1, 5, VT_EMPTY, false},
      {u"OTHER", 1, u"", Variant(std::int64_t{1}), u"API_OTHER", 1, 1, VT_I8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.topic) + " " + std::to_string(c.lParam));
    const std::uint64_t mark = JournalMark();
    Variant value(c.value);
    Publish(c.topic, c.lParam, c.strParam, &value);
    const std::vector<JournalEntry> publishes = Since(mark, JournalKind::PublishTopic);
    ASSERT_EQ(publishes.size(), 1u);
    const JournalEntry& p = publishes[0];
    EXPECT_EQ(p.text, c.hostTopic);
    EXPECT_EQ(p.number, c.kind);
    EXPECT_EQ(p.param, c.hostLParam);
    EXPECT_EQ(p.strParam, c.strParam);
    EXPECT_EQ(p.value.vt, c.hostValueType);
    if (c.hostValueType == VT_BSTR) {
      EXPECT_EQ(p.value.ToU16String(), c.value.ToU16String());
    }
    const std::vector<JournalEntry> registers = Since(mark, JournalKind::RegisterTopic);
    ASSERT_EQ(registers.size(), c.registers ? 1u : 0u);
    if (c.registers) {
      EXPECT_EQ(registers[0].text, c.hostTopic);
      EXPECT_EQ(registers[0].number, 1);
      EXPECT_LT(registers[0].seq, p.seq);
      // The registered topic's record got the start command.
      auto record = Control().Record(c.hostTopic);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->StartCount(), 1u);
    }
  }
}

TEST_F(PassThroughTest, LoginExtendTokensArePublishedAndAnsweredOnce) {
  ConnectAndWait();
  const std::uint64_t mark = JournalMark();
  Publish(u"LOGIN.EXTEND", 5, u"", nullptr);  // no token: logged, nothing sent
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--QueryToken:"));
  EXPECT_TRUE(Since(mark, JournalKind::PublishTopic).empty());
  Variant ignored(u"ignored");
  Publish(u"LOGIN.EXTEND", 5, u"TOK1", &ignored);
  Publish(u"LOGIN.EXTEND", 5, u"TOK2", nullptr);
  const std::vector<JournalEntry> publishes = Since(mark, JournalKind::PublishTopic);
  ASSERT_EQ(publishes.size(), 2u);
  for (const JournalEntry& p : publishes) {
    EXPECT_EQ(p.text, u"LOGIN.EXTEND");
    EXPECT_EQ(p.number, 1);
    EXPECT_EQ(p.param, 1);
    EXPECT_TRUE(p.value.IsEmpty());
  }
  EXPECT_EQ(publishes[0].strParam, u"TOK1");
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--QueryToken:TOK1"));

  // The host answers TOK1 (an array in the host's text form); TOK2 waits.
  auto isAnswer = [](const Event& e) { return e.dispid == 7 && e.s == u"LOGIN.EXTEND"; };
  ASSERT_TRUE(
      Control().UpdateRecord(u"LOGIN.EXTEND", {FieldUpdate::Field(u"TOK1", Variant(u"API_I4ARRAY=8195,2|0,7|1,9"))}));
  ASSERT_TRUE(sink->WaitFor(isAnswer));
  std::vector<Event> answers;
  for (Event& e : sink->Snapshot())
    if (isAnswer(e)) answers.push_back(std::move(e));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].a, 1);
  EXPECT_EQ(answers[0].s2, u"TOK1");
  ASSERT_EQ(answers[0].v.vt, VT_ARRAY | VT_I4);
  LONG second = 0, index = 1;
  ASSERT_HRESULT_SUCCEEDED(SafeArrayGetElement(answers[0].v.parray, &index, &second));
  EXPECT_EQ(second, 9);
  // A later update answers only the token still waiting.
  ASSERT_TRUE(Control().UpdateRecord(u"LOGIN.EXTEND", {FieldUpdate::Field(u"TOK2", Variant(u"two"))}));
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 7 && e.s2 == u"TOK2"; }));
  ASSERT_TRUE(DrainEvents());
  EXPECT_EQ(sink->Count(isAnswer), 2u);
}

TEST_F(PassThroughTest, TopicSubAndUnsubGoToTheApiTopicAndKeepItRegistered) {
  ConnectAndWait();
  std::uint64_t mark = JournalMark();
  BStr topic(u"FEED");
  ASSERT_HRESULT_SUCCEEDED(api->TopicSub(topic));
  auto subs = Since(mark, JournalKind::SubscribeTopic);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].text, u"API_FEED");
  ASSERT_HRESULT_SUCCEEDED(api->TopicUnsub(topic));
  auto unsubs = Since(mark, JournalKind::UnsubscribeTopic);
  ASSERT_EQ(unsubs.size(), 1u);
  EXPECT_EQ(unsubs[0].text, u"API_FEED");
  // The API topic map keeps the topic: a publish does not register it again.
  mark = JournalMark();
  Publish(u"FEED", 1, u"x", nullptr);
  EXPECT_TRUE(Since(mark, JournalKind::RegisterTopic).empty());
  ASSERT_EQ(Since(mark, JournalKind::PublishTopic).size(), 1u);
  EXPECT_EQ(Since(mark, JournalKind::PublishTopic)[0].text, u"API_FEED");
  // A topic never subscribed is still passed on to the host.
  mark = JournalMark();
  BStr never(u"NEVER");
  ASSERT_HRESULT_SUCCEEDED(api->TopicUnsub(never));
  unsubs = Since(mark, JournalKind::UnsubscribeTopic);
  ASSERT_EQ(unsubs.size(), 1u);
  EXPECT_EQ(unsubs[0].text, u"API_NEVER");
}

TEST_F(PassThroughTest, WithoutABridgeNothingReachesTheHost) {
  // Before Connect and after Disconnect there is no bridge.
  for (const bool afterDisconnect : {false, true}) {
    SCOPED_TRACE(afterDisconnect ? "after Disconnect" : "before Connect");
    if (afterDisconnect) {
      ConnectAndWait();
      const std::uint64_t before = JournalMark();
      ASSERT_HRESULT_SUCCEEDED(api->Disconnect());
      ASSERT_TRUE(WaitJournal(JournalKind::Disconnect, u"", before));
      ASSERT_TRUE(qxtest::WaitUntil([&] {  // the bridge is let go on a thread of its own
        const auto closed = Since(before, JournalKind::SessionClosed);
        return !closed.empty();
      }));
    }
    const std::uint64_t mark = JournalMark();
    BStr topic(u"FEED"), key(u"K"), value(u"V");
    Variant v(u"x");
    Publish(u"FEED", 1, u"x", &v);
    Publish(u"SYSTEM.EVENTLOG", 1, u"x", nullptr);
    Publish(u"LOGIN.EXTEND", 1, u"TOK", nullptr);
    api->TopicSub(topic);
    api->TopicUnsub(topic);
    api->SetGeneralService(key, value);
    api->SetSubscriptionLevel(1);
    EXPECT_EQ(Do(2, 0, u"XYZ").vt, VT_EMPTY);
    EXPECT_EQ(Do(13, 0, u"", Variant(std::int32_t{99})).lVal, 99);  // not connected: untouched
    EXPECT_EQ(GetService(u"QuoteServer"), u"");
    EXPECT_EQ(HostCallsSince(mark), 0u);
  }
}

TEST_F(PassThroughTest, GeneralServiceValues) {
  EXPECT_EQ(GetService(u"QuoteServer"), u"");  // no record held yet
  ConnectAndWait();
  struct Case {
    const char16_t* key;
    const char16_t* value;
  } cases[] = {
      {u"QuoteServer", u"sim-quote-01"},  // the "GeneralService" record
      {u"DataCoreVersion", u"3.2.1"},
      {u"NoSuchKey", u""},
      {u"PERMISSIONS.General.Filter", u"TWSE;TPEX;TWF;CME;CBOT"},  // the "PERMISSIONS.General" record
      {u"PERMISSIONS.General.PERMISSIONS.General.Filter", u"TWSE;TPEX;TWF;CME;CBOT"},  // every occurrence goes
      {u"PERMISSIONS.General.NEXUMPLT", u"1"},                                         // a number, read as text
      {u"PERMISSIONS.General.QuoteServer", u""},  // not a field of the permission record
      {u"Filter", u""},                           // not a field of the service record
      {u"XPERMISSIONS.General.Filter", u""},      // the prefix only counts at the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetService(c.key), c.value) << qx::Utf16ToUtf8(c.key);
  }
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--GetGeneralService:QuoteServer, Reuslt:sim-quote-01"));
  BStr key(u"QuoteServer");
  EXPECT_EQ(api->GetGeneralService(key, nullptr), E_POINTER);
  // A value the host changes is read live.
  ASSERT_TRUE(Control().UpdateRecord(u"GeneralService", {FieldUpdate::Field(u"QuoteServer", Variant(u"sim-02"))}));
  EXPECT_TRUE(qxtest::WaitUntil([&] { return GetService(u"QuoteServer") == u"sim-02"; }));
}

TEST_F(PassThroughTest, SetGeneralServicePublishesTheValue) {
  ConnectAndWait();
  const std::uint64_t mark = JournalMark();
  BStr key(u"Alert.Level"), value(u"high");
  ASSERT_HRESULT_SUCCEEDED(api->SetGeneralService(key, value));
  const auto publishes = Since(mark, JournalKind::PublishTopic);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].text, u"GeneralService.Set");
  EXPECT_EQ(publishes[0].number, 1);
  EXPECT_EQ(publishes[0].param, 1);
  EXPECT_EQ(publishes[0].strParam, u"Alert.Level");
  EXPECT_EQ(publishes[0].value.vt, VT_BSTR);
  EXPECT_EQ(publishes[0].value.ToU16String(), u"high");
  bool logged = false;
  for (const std::u16string& l : Control().LogLines()) {
    constexpr std::u16string_view kHead = u"QuoteAPI64--SetGeneralService:", kTail = u", Key:Alert.Level, Value:high";
    logged |= l.starts_with(kHead) && l.ends_with(kTail) && l.size() > kHead.size() + kTail.size() &&
              l.substr(kHead.size(), l.size() - kHead.size() - kTail.size()) != u"0";
  }
  EXPECT_TRUE(logged);
}

TEST_F(PassThroughTest, SubscriptionLevelIsSentForZeroAndOneAndRepeatedAtLogin) {
  // Set before Connect: no bridge yet, so only the login sends it.
  api->SetSubscriptionLevel(1);
  std::uint64_t mark = JournalMark();
  ConnectAndWait();
  auto levelCommands = [&](std::uint64_t after) {
    std::vector<LONG> params;
    for (const JournalEntry& e : Since(after, JournalKind::SendCommand))
      if (e.number == 107) {
        EXPECT_EQ(e.strParam, u"X");
        EXPECT_TRUE(e.value.IsEmpty());
        params.push_back(e.param);
      }
    return params;
  };
  EXPECT_EQ(levelCommands(mark), (std::vector<LONG>{1}));
  struct Case {
    LONG level;
    bool sent;
  } cases[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {0, true}};
  for (const Case& c : cases) {
    mark = JournalMark();
    api->SetSubscriptionLevel(c.level);
    EXPECT_EQ(levelCommands(mark), c.sent ? std::vector<LONG>{c.level} : std::vector<LONG>{}) << c.level;
  }
  // Another level is stored: the next login sends no level command.
  api->SetSubscriptionLevel(7);
  ASSERT_HRESULT_SUCCEEDED(api->Disconnect());
  mark = JournalMark();
  const std::size_t logins = LoginLines();
  ASSERT_EQ(Connect(api), 1);
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LoginLines() > logins; }));
  EXPECT_TRUE(levelCommands(mark).empty());
}

// A level other than 0 and 1 is only stored: no quote is delivered at all.
TEST_F(PassThroughTest, AnotherSubscriptionLevelDeliversNoQuotes) {
  ConnectAndWait();
  DataCoreUp();
  api->SetSubscriptionLevel(2);
  LONG r = -100;
  ASSERT_HRESULT_SUCCEEDED(api->SubQuote(1, BySymbol(u"QX.S.TWSE.2330").Get(), &r));
  ASSERT_EQ(r, 1);
  ASSERT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"QX.S.TWSE.2330"));
  ASSERT_TRUE(Control().UpdateRecord(u"QX.S.TWSE.2330", {FieldUpdate::Number(3, 8470000000000LL)}));
  ASSERT_TRUE(DrainEvents());
  auto isQuote = [](const Event& e) { return e.dispid == 2 || e.dispid == 13; };
  EXPECT_EQ(sink->Count(isQuote), 0u);
  // Back at level 0 the next change is posted.
  api->SetSubscriptionLevel(0);
  ASSERT_TRUE(Control().UpdateRecord(u"QX.S.TWSE.2330", {FieldUpdate::Number(3, 8480000000000LL)}));
  EXPECT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 2; }));
}

TEST_F(PassThroughTest, DoSomethingOneWritesTheLogOnlyWhenConnected) {
  Do(1, 0, u"before connect");
  // Registering: the bridge exists, the login has not come yet.
  sim::host::ConnectDef def = Control().GetConnectBehaviour();
  def.autoLogin = false;
  Control().SetConnectBehaviour(def);
  ASSERT_EQ(Connect(api), 1);
  std::uint64_t mark = JournalMark();
  Do(1, 0, u"while registering");
  EXPECT_EQ(Do(13, 0, u"", Variant(std::int32_t{99})).lVal, 99);
  Do(2, 0, u"GENERAL");
  EXPECT_EQ(HostCallsSince(mark), 0u);
  // The login completes the connection.
  const std::size_t logins = LoginLines();
  Control().SendSystemInit();
  Control().SendLogin();
  ASSERT_TRUE(qxtest::WaitUntil([&] { return LoginLines() > logins; }));
  Do(1, 0, u"note from the client");
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--note from the client"));
  EXPECT_FALSE(HasLogLine(u"QuoteAPI64--before connect"));
  EXPECT_FALSE(HasLogLine(u"QuoteAPI64--while registering"));
  // Commands without an action change nothing and send nothing.
  mark = JournalMark();
  for (LONG command : {0, 10, 12, 15, 99, -1}) {
    EXPECT_EQ(Do(command, 1, u"x", Variant(std::int32_t{42})).lVal, 42) << command;
  }
  EXPECT_EQ(HostCallsSince(mark), 0u);
}

TEST_F(PassThroughTest, DoSomethingTwoSubscribesAPermissionOnceAndThreeReadsIt) {
  sim::host::RecordDef def;
  def.fields.emplace_back(u"Level", Variant(u"gold"));
  def.strings[0] = u"first";
  def.strings[1] = u"";
  ASSERT_NE(Control().DefineRecord(u"PERMISSIONS.EXTRA", def), 0u);
  ConnectAndWait();
  auto isReport = [](std::u16string_view key) { return [key](const Event& e) { return IsCmd(e, 4, 0, key); }; };
  struct Case {
    const char16_t* key;
    bool asksHost;  // a GetTopicRecord of "PERMISSIONS." + key
    bool reported;  // OnCommandMsg (4, 0, key) instead of a subscription
  } cases[] = {
      {u"EXTRA", true, false},      // obtained, filed, started
      {u"EXTRA", false, true},      // already filed
      {u"EXCHANGES", false, true},  // filed by its first update
      {u"", false, true},           // no key
      {u"NOPE", true, true},        // the host has no such record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.key));
    const std::uint64_t mark = JournalMark();
    const std::size_t reportsBefore = sink->Count(isReport(c.key));
    Do(2, 0, c.key);
    const auto asked = Since(mark, JournalKind::GetTopicRecord);
    ASSERT_EQ(asked.size(), c.asksHost ? 1u : 0u);
    if (c.asksHost) {
      EXPECT_EQ(asked[0].text, u"PERMISSIONS." + std::u16string(c.key));
    }
    ASSERT_TRUE(DrainEvents());
    EXPECT_EQ(sink->Count(isReport(c.key)), reportsBefore + (c.reported ? 1u : 0u));
  }
  EXPECT_EQ(Control().Record(u"PERMISSIONS.EXTRA")->StartCount(), 1u);
  // The filed record is read by the permission read, by field name or by
  // string field index (an empty string field is found, an empty named one
  // is not), and its changes are reported to the client.
  struct Read {
    Variant selector;
    std::optional<std::u16string> value;  // nullopt: boolean false
  };
  const Read reads[] = {
      {Variant(u"Level"), u"gold"},
      {Variant(u"Missing"), std::nullopt},
      {Variant(u""), std::nullopt},
      {Variant(std::int32_t{0}), u"first"},
      {Variant(std::int32_t{1}), u""},
      {Variant(std::int32_t{2}), std::nullopt},  // the string field count
      {Variant(std::int32_t{-1}), std::nullopt},
      {Variant(std::int64_t{0}), std::nullopt},  // only a 32-bit index counts
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.selector.ToU16String().empty() ? std::string("vt ") + std::to_string(r.selector.vt)
                                                  : qx::Utf16ToUtf8(r.selector.ToU16String()));
    const Variant got = Do(3, 0, u"EXTRA", r.selector);
    if (r.value) {
      ASSERT_EQ(got.vt, VT_BSTR);
      EXPECT_EQ(got.ToU16String(), *r.value);
    } else {
      ASSERT_EQ(got.vt, VT_BOOL);
      EXPECT_EQ(got.boolVal, VARIANT_FALSE);
    }
  }
  EXPECT_EQ(Do(3, 0, u"NOT.FILED", Variant(u"Level")).vt, VT_BOOL);
  const std::size_t reports = sink->Count(isReport(u"EXTRA"));
  ASSERT_TRUE(Control().UpdateRecord(u"PERMISSIONS.EXTRA", {FieldUpdate::Field(u"Level", Variant(u"silver"))}));
  EXPECT_TRUE(qxtest::WaitUntil([&] { return sink->Count(isReport(u"EXTRA")) > reports; }));
  EXPECT_EQ(Do(3, 0, u"EXTRA", Variant(u"Level")).ToU16String(), u"silver");
}

TEST_F(PassThroughTest, DoSomethingThirteenAndFourteenAnswerTheHostClock) {
  ConnectAndWait();
  // Until the host's clock record changes, both texts are empty: false.
  for (LONG command : {13, 14}) {
    const Variant none = Do(command, 0, u"", Variant(u"stale"));
    EXPECT_EQ(none.vt, VT_BOOL) << command;
    EXPECT_EQ(none.boolVal, VARIANT_FALSE) << command;
  }
  struct Case {
    std::vector<FieldUpdate> update;
    const char16_t* systemText;
    const char16_t* realText;
  };
  const Case cases[] = {
      {{FieldUpdate::Field(u"SystemTime", Variant(std::int32_t{93020}))},
       u"{\"d\":20240517,\"t\":93020,\"diff\":480}",
       u"{\"d\":20240517,\"t\":93015,\"diff\":480}"},
      {{FieldUpdate::Field(u"TimeStamp", Variant(std::int64_t{1715909420000})),
        FieldUpdate::Field(u"Speed", Variant(std::int32_t{4})),
        FieldUpdate::Field(u"RealTime", Variant(std::int32_t{93021}))},
       u"{\"d\":20240517,\"t\":93020,\"diff\":480,\"update\":1715909420000,\"speed\":4}",
       u"{\"d\":20240517,\"t\":93021,\"diff\":480}"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Control().UpdateRecord(u"VantoSystemTime", c.update));
    ASSERT_TRUE(sim::store::StoreEngine().Flush());
    const Variant system = Do(13, 0, u"", Variant(std::int32_t{1}));
    ASSERT_EQ(system.vt, VT_BSTR);
    EXPECT_EQ(system.ToU16String(), c.systemText);
    const Variant real = Do(14, 0, u"");
    ASSERT_EQ(real.vt, VT_BSTR);
    EXPECT_EQ(real.ToU16String(), c.realText);
  }
  // A null out parameter is allowed.
  BStr empty(u"");
  EXPECT_HRESULT_SUCCEEDED(api->DoSomething(13, 0, empty, nullptr));
}

TEST_F(PassThroughTest, InternalApplicationKeyGetsThreeThousandRealTimeSubscriptions) {
  ConnectAndWait(u"VNT_INTERNAL");
  // The host grants 2000 ("2000:SIMUSER01"); the internal key makes it 3000.
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--GetMaxRtSubCount:3000, strResult=2000:SIMUSER01"));
  const auto queries = Control().GetJournal().Entries(JournalKind::Query);
  EXPECT_TRUE(std::any_of(queries.begin(), queries.end(), [](const JournalEntry& q) {
    return q.number == 106 && q.param == 1 && q.strParam == u"SIMUSER01" && q.value.IsEmpty();
  }));
}

TEST_F(PassThroughTest, UserDefinedTopicsPublishTheirParameterString) {
  ConnectAndWait();
  DataCoreUp();
  struct Case {
    const char16_t* symbol;
    const char16_t* ext;
    bool publishes;
  } cases[] = {
      {u"UD.MINE", u"A=1;B=2", true},
      {u"UD.BARE", u"", false},     // no parameter string
      {u"QX.UD.X", u"A=1", false},  // not a "UD." topic
      {u"UD.OTHER", u"C=3", true},
  };
  bool registered = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::Utf16ToUtf8(c.symbol));
    const std::uint64_t mark = JournalMark();
    ComPtr<pDataParameters> p = BySymbol(c.symbol);
    BStr ext(c.ext);
    p->put_ExtParam(ext);
    // The batch publishes the parameters before it creates the data object:
    // once the object is subscribed at the host, or its creation has failed
    // (a class this build may lack), the publish has happened.
    auto created = [](const Event& e) {
      return e.dispid == 1 && e.a == 1 && e.b == 0 && e.s.starts_with(u"Fail to create object : ");
    };
    const std::size_t failures = sink->Count(created);
    LONG r = -100;
    ASSERT_HRESULT_SUCCEEDED(api->SubQuote(7, p.Get(), &r));
    ASSERT_EQ(r, 1);
    std::optional<JournalEntry> publish, subscribe;
    ASSERT_TRUE(qxtest::WaitUntil([&] {
      for (const JournalEntry& e : Control().GetJournal().Entries(mark))
        if (e.kind == JournalKind::SubscribeTopic && e.text == c.symbol && !subscribe) subscribe = e;
      return subscribe || sink->Count(created) > failures;
    }));
    for (const JournalEntry& e : Control().GetJournal().Entries(mark))
      if (e.kind == JournalKind::PublishTopic && e.text == u"API_USDEFQUOTE.PARAM") publish = e;
    ASSERT_EQ(publish.has_value(), c.publishes);
    if (!c.publishes) continue;
    EXPECT_EQ(publish->number, 1);
    EXPECT_EQ(publish->param, 1);
    EXPECT_EQ(publish->strParam, std::u16string(c.symbol) + u"|||" + c.ext);
    EXPECT_TRUE(publish->value.IsEmpty());
    if (subscribe) {
      EXPECT_LT(publish->seq, subscribe->seq);  // published before the host subscription
    }
    // Registered the first time only.
    EXPECT_EQ(Since(mark, JournalKind::RegisterTopic).size(), registered ? 0u : 1u);
    registered = true;
  }
}

}  // namespace
}  // namespace coretest
