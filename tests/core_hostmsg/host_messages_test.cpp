// The host message handler against the simulated host: the login sequence,
// system commands, pushed topics and the updates of the system records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "host/diagnostics/diagnostics.h"
#include "hostmsg_fixture.h"
#include "platform/named_event.h"

namespace hostmsg {
namespace {

using sim::host::JournalKind;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

using H = CHostMessageHandler;

// Lookups and subscriptions are both collected, in journal order, so the result also shows the
// order in which the login asked for its topics.
std::vector<std::u16string> ObtainedTopics() {
  std::vector<std::u16string> out;
  for (const auto& e : Host().GetJournal().Entries())
    if (e.kind == JournalKind::GetTopicRecord || e.kind == JournalKind::SubscribeTopic) out.push_back(e.text);
  return out;
}

// Reduces posts to their kinds, so that a whole sequence, order and length included, can be
// compared in one expectation.
std::vector<std::u16string> Kinds(const std::vector<Post>& posts) {
  std::vector<std::u16string> out;
  for (const auto& p : posts) out.push_back(qx::Utf8ToUtf16(p.kind));
  return out;
}

TEST_F(HostMsgTest, LoginObtainsRecordsInTableOrderAndCompletes) {
  // Entries journaled before the login would otherwise be taken for topics that the login
  // obtained.
  Host().GetJournal().Clear();
  Login();

  std::vector<std::u16string> expected;
  // The loop stops before kPlumtart: that record is not obtained by the login but later, through
  // an update of STORAGE.
  for (int i = 0; i < H::kPlumtart; ++i) expected.emplace_back(H::TopicOf(static_cast<H::SystemRecord>(i)));
  EXPECT_EQ(expected, ObtainedTopics());

  // Every record got the start command; kept ones are held, primed ones let go.
  for (int i = 0; i < H::kPlumtart; ++i) {
    const auto which = static_cast<H::SystemRecord>(i);
    auto rec = Host().Record(H::TopicOf(which));
    ASSERT_TRUE(rec) << U8(H::TopicOf(which));
    EXPECT_EQ(1u, rec->StartCount()) << U8(H::TopicOf(which));
    // The range test depends on the request records being neighbours in the enum; a record
    // inserted between them would count as primed here.
    const bool primed = which == H::kQuoteStatus || (which >= H::kHotChangeRequest && which <= H::kListedDateRequest);
    EXPECT_EQ(!primed, H().HoldsRecord(which)) << U8(H::TopicOf(which));
  }
  // A released primed record no longer reaches the handler.
  Update(u"QUOTE.STATUS", {Field(u"TWSE", Variant(std::int32_t{2}))});
  // "Deliver" is where updates of records that are not system records end up, so a wrapper left
  // alive after priming would show here.
  EXPECT_TRUE(ctx_->PostsOf("Deliver").empty());

  EXPECT_EQ(2, ctx_->state.load());
  EXPECT_EQ(1, ctx_->refreshCount.load());
  EXPECT_EQ(u"SIMUSER01", H().HostId());
  EXPECT_EQ(u"ACCOUNT=SIMUSER01;REGION=TW;LANG=en", H().LoginParameter());
  EXPECT_EQ(qx::host::OwnModuleFolder(), ctx_->GetModuleFolder());
  EXPECT_TRUE(ctx_->HasLog(GetVersionLine(ctx_->GetModuleFolder())));
  EXPECT_TRUE(ctx_->HasLog(u"ThreadID. m_dwThreadFireID=11, m_dwThreadIDReleaseData=22, m_dwThreadIDSubCommand=33."));
  EXPECT_EQ(u"TWF.TXO;CME.ES;TWSE.2330", H::UnderlyingList());

  // With the fixture's level the login sends exactly one command; the next test sets level 5 and
  // expects none.
  auto commands = Host().GetJournal().Entries(JournalKind::SendCommand);
  ASSERT_EQ(1u, commands.size());
  EXPECT_EQ(107, commands[0].number);
  EXPECT_EQ(0, commands[0].param);
  EXPECT_EQ(u"X", commands[0].strParam);
}

// The counterpart of the first login test: a state of 0 is not raised to 2, and a module folder
// that is already set is not replaced by the handler's own.
TEST_F(HostMsgTest, LoginKeepsTheStateAndSkipsTheLevelCommandForOtherLevels) {
  ctx_->state = 0;
  ctx_->level = 5;
  ctx_->SetModuleFolder(u"/opt/vanto/VantoRelease/Components/");
  Host().GetJournal().Clear();
  Login();
  EXPECT_EQ(0, ctx_->state.load());
  EXPECT_EQ(u"/opt/vanto/VantoRelease/Components/", ctx_->GetModuleFolder());
  EXPECT_TRUE(Host().GetJournal().Entries(JournalKind::SendCommand).empty());
}

// Two topics have no record and two are refused by the host. Either way the login goes on with the
// next topic, holds nothing for the failed one and still reaches state 2.
TEST_F(HostMsgTest, MissingSystemTopicsAreSkippedAndTheLoginStillCompletes) {
  Host().RemoveRecord(u"StatusInfo");
  Host().RemoveRecord(u"GREEKS.SETTINGS");
  Host().RefuseTopic(u"LOGIN.EXTEND");
  Host().RefuseTopic(u"HOTCHANGE.REQUEST");
  Host().GetJournal().Clear();
  Login();
  EXPECT_EQ(2, ctx_->state.load());
  EXPECT_FALSE(H().HoldsRecord(H::kStatusInfo));
  EXPECT_FALSE(H().HoldsRecord(H::kGreeksSettings));
  EXPECT_FALSE(H().HoldsRecord(H::kLoginExtend));
  EXPECT_TRUE(H().HoldsRecord(H::kGeneralService));
  EXPECT_TRUE(H().HoldsRecord(H::kSecurityInfo));
  // Every topic was still asked for, in order.
  EXPECT_EQ(static_cast<std::size_t>(H::kPlumtart), ObtainedTopics().size());
}

// Covers which system commands reach the client and which change the state. The register failure
// counts only for type 2 and only with the exact text: "ERROR:Register Failed" leaves the state at
// 1, and so does the right text under type 3.
TEST_F(HostMsgTest, SystemCommandTable) {
  struct Case {
    LONG type, code;
    std::u16string text;
    LONG stateAfter;
    std::vector<std::u16string> kinds;
  };
  const Case cases[] = {
      {1, 4, u"", 1, {u"Cmd", u"Disconnect"}},
      {1, 3, u"", 1, {u"Cmd"}},
      {1, 0, u"", 1, {u"Cmd"}},
      {1, 9, u"", 1, {u"Cmd"}},
      {1, 5, u"", 1, {}},
      {1, 6, u"", 1, {}},
      {2, 0, u"ERROR:Register Fail", 0, {}},
      {2, 0, u"ERROR:Register Failed", 1, {}},
      {3, 1, u"ERROR:Register Fail", 1, {}},
      {7, 1, u"", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.code << " " << U8(c.text));
    // Each case starts from state 1 with no posts, so an expected 0 can only come from the command
    // under test and the order of the cases does not matter.
    ctx_->state = 1;
    ctx_->ClearPosts();
    Variant param;
    // The command is handled on another path than the caller's, so the test waits for its
    // completion before it reads the state or the posts.
    WaitAll(Host().SendSystemCommand(c.type, c.code, c.text, param));
    EXPECT_EQ(c.stateAfter, ctx_->state.load());
    const auto posts = ctx_->Posts();
    EXPECT_EQ(c.kinds, Kinds(posts));
    if (!posts.empty() && posts[0].kind == "Cmd") {
      EXPECT_EQ(2, posts[0].a);
      // Code 4 is translated: it arrives as code 0 with a text. The other posted codes pass
      // unchanged with an empty text, so code 3 gives 2, 3 and "".
      EXPECT_EQ(c.code == 4 ? 0 : c.code, posts[0].b);
      EXPECT_EQ(c.code == 4 ? u"System Disconnected" : u"", posts[0].s1);
    }
  }
}

TEST_F(HostMsgTest, GeneralQueryResultsFollowThePendingCount) {
  // The key joins the command text and the index. Two results are awaited and three are sent, so
  // the third finds no entry and is dropped.
  ctx_->pending[u"ACCOUNT:Positions:3"] = 2;
  for (int i = 0; i < 3; ++i) WaitAll(Host().SendSystemCommand(6, 3, u"ACCOUNT:Positions", Variant(u"rows")));
  auto queries = ctx_->PostsOf("Query");
  ASSERT_EQ(2u, queries.size());
  for (const auto& q : queries) {
    EXPECT_EQ(3, q.a);
    // Only the part after the colon is passed on: "ACCOUNT:Positions" is posted as "Positions".
    EXPECT_EQ(u"Positions", q.s1);
    EXPECT_EQ(u"rows", q.pv.ToU16String());
  }
  EXPECT_TRUE(ctx_->pending.empty());
  // The log shows the count before it is lowered, hence 2 for the first result and 1 for the last.
  EXPECT_TRUE(ctx_->HasLog(u"Fire GeneralQuery ACCOUNT:Positions:3, count:2"));
  EXPECT_TRUE(ctx_->HasLog(u"Fire GeneralQuery ACCOUNT:Positions:3, count:1"));

  // Index -777 is delivered without a request; another unrequested index is not.
  ctx_->ClearPosts();
  // The text has no colon here, so it is posted whole. The log line for this result shows a count
  // of 0, as there is no pending entry.
  WaitAll(Host().SendSystemCommand(6, -777, u"Pushed", Variant(std::int32_t{5})));
  WaitAll(Host().SendSystemCommand(6, 4, u"Pushed", Variant(std::int32_t{6})));
  queries = ctx_->PostsOf("Query");
  ASSERT_EQ(1u, queries.size());
  EXPECT_EQ(-777, queries[0].a);
  EXPECT_EQ(u"Pushed", queries[0].s1);
  EXPECT_EQ(5, queries[0].pv.ToInt32());
  EXPECT_TRUE(ctx_->HasLog(u"Fire GeneralQuery Pushed:-777, count:0"));
}

// The first update of the exchange permissions is what tells the client that the system is
// connected; later ones report a permission change and a reclassification instead. The test
// therefore depends on the order of its three updates.
TEST_F(HostMsgTest, ExchangesFirstUpdateConnectsLaterOnesReclassify) {
  Login();
  Update(u"PERMISSIONS.EXCHANGES", {Field(u"QX.F.SGX", Variant(u"1"))});
  auto posts = ctx_->Posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ("Cmd", posts[0].kind);
  EXPECT_EQ(2, posts[0].a);
  EXPECT_EQ(1, posts[0].b);
  EXPECT_EQ(u"System Connected", posts[0].s1);
  EXPECT_TRUE(ctx_->PostsOf("Simple").empty());
  // The exchange is the last part of the field name, so "QX.F.SGX" adds "SGX" to the five that the
  // record already holds.
  EXPECT_THAT(H().ExchangeList(), UnorderedElementsAre(u"TWSE", u"TPEX", u"TWF", u"CME", u"CBOT", u"SGX"));
  EXPECT_NE(std::u16string::npos, H().ExchangeListText().find(u"T:QX.F.SGX"));

  ctx_->ClearPosts();
  // An empty Variant removes the field, which takes SGX off the list again.
  Update(u"PERMISSIONS.EXCHANGES", {Field(u"QX.F.SGX", Variant())});
  posts = ctx_->Posts();
  // The permission change itself, then the reclassification; no second "System Connected".
  ASSERT_EQ(2u, posts.size());
  EXPECT_EQ("Cmd", posts[0].kind);
  EXPECT_EQ(4, posts[0].a);
  EXPECT_EQ(u"EXCHANGES", posts[0].s1);
  EXPECT_EQ("Simple", posts[1].kind);
  EXPECT_EQ(static_cast<LONG>(qx::subscribe::kWmOnSymbolClassificationsUpdate), posts[1].a);
  EXPECT_THAT(H().ExchangeList(), UnorderedElementsAre(u"TWSE", u"TPEX", u"TWF", u"CME", u"CBOT"));

  // A non-zero exchange type empties the list.
  Update(u"PERMISSIONS.EXCHANGES", {Field(u"QuoteExgType", Variant(std::int32_t{1}))});
  // The exchange fields are still in the record at this point; the type alone makes the list read
  // as empty.
  EXPECT_TRUE(H().ExchangeList().empty());
}

// A permission record is filed under the part of its topic after "PERMISSIONS." when its first
// update arrives. That update is logged but not posted; from the second on, the client gets a
// command of type 4 with the key.
TEST_F(HostMsgTest, PermissionRecordsAreFiledOnceThenReportChanges) {
  Login();
  EXPECT_FALSE(H().HasSystemRecord(u"COM"));
  Update(u"PERMISSIONS.COM", {Field(u"OTHER", Variant(u"x"))});
  EXPECT_TRUE(H().HasSystemRecord(u"COM"));
  EXPECT_TRUE(ctx_->HasLog(u"OnDataUpdate key:COM"));
  EXPECT_TRUE(ctx_->PostsOf("Cmd").empty());
  Update(u"PERMISSIONS.COM", {Field(u"OTHER", Variant(u"y"))});
  auto cmds = ctx_->PostsOf("Cmd");
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ(4, cmds[0].a);
  EXPECT_EQ(0, cmds[0].b);
  EXPECT_EQ(u"COM", cmds[0].s1);
  std::u16string read;
  // The return value tells whether a record was filed under the key; the value is read inside the
  // callback, while the handler gives access to the record.
  EXPECT_TRUE(H().WithSystemRecord(u"COM", [&](CBaseData& r) { read = r.GetStringByKey(u"OTHER"); }));
  EXPECT_EQ(u"y", read);
}

// Every status starts at -2, a value that none of the four takes with the first update. So that
// update posts all four although it writes only "Quote", and the next one posts just the field
// that moved from 1 to 0.
TEST_F(HostMsgTest, StatusInfoPostsOnlyWhatChanged) {
  Login();
  for (int s = 0; s < H::kStatusCount; ++s) EXPECT_EQ(-2, H().GetStatus(static_cast<H::Status>(s)));
  Update(u"StatusInfo", {Field(u"Quote", Variant(std::int32_t{1}))});
  EXPECT_EQ(4u, ctx_->PostsOf("Status").size());

  ctx_->ClearPosts();
  Update(u"StatusInfo", {Field(u"Quote", Variant(std::int32_t{0}))});
  auto statuses = ctx_->PostsOf("Status");
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ(u"Quote", statuses[0].s1);
  EXPECT_EQ(0, statuses[0].a);
  EXPECT_EQ(0, H().GetStatus(H::kStatusQuote));

  // A removed field falls back to its default ("NEXUM": -1).
  ctx_->ClearPosts();
  Update(u"StatusInfo", {Field(u"NEXUM", Variant())});
  statuses = ctx_->PostsOf("Status");
  ASSERT_EQ(1u, statuses.size());
  EXPECT_EQ(u"NEXUM", statuses[0].s1);
  EXPECT_EQ(-1, statuses[0].a);
}

TEST_F(HostMsgTest, SystemTimeTexts) {
  Login();
  // INT32_MIN means that no difference has been seen yet, so the first one, 480, counts as a
  // change and is posted.
  EXPECT_EQ(INT32_MIN, H().LastTimeDiff());
  Update(u"VantoSystemTime", {Field(u"SystemTime", Variant(std::int32_t{93016}))});
  // Only the time is written by this update; the date and the difference were already in the
  // record. The two texts differ in "t" alone, 93016 against 93015, so a mix-up of the two clocks
  // would fail here.
  EXPECT_EQ(u"{\"d\":20240517,\"t\":93016,\"diff\":480}", H().SystemTimeText());
  EXPECT_EQ(u"{\"d\":20240517,\"t\":93015,\"diff\":480}", H().RealTimeText());
  // Date and time are joined as one decimal number: 20240517 times 1000000 plus 93016 gives
  // 20240517093016, which keeps the leading zero of the hour.
  EXPECT_EQ(20240517093016, H().SystemDateTime());
  auto diffs = ctx_->PostsOf("TimeDiff");
  ASSERT_EQ(1u, diffs.size());
  EXPECT_EQ(480, diffs[0].a);

  ctx_->ClearPosts();
  Update(u"VantoSystemTime",
         {Field(u"TimeStamp", Variant(std::int64_t{1715909416123})), Field(u"Speed", Variant(std::int32_t{4}))});
  // "update" and "speed" were absent from the text above and appear once the record has a time
  // stamp.
  EXPECT_EQ(u"{\"d\":20240517,\"t\":93016,\"diff\":480,\"update\":1715909416123,\"speed\":4}", H().SystemTimeText());
  EXPECT_TRUE(ctx_->PostsOf("TimeDiff").empty());      // unchanged difference
  EXPECT_TRUE(ctx_->PostsOf("TimeAdvanced").empty());  // user-defined hot months are off

  // Removing "Speed" does not take it out of the text: it falls back to 1. The difference moves
  // from 480 to -60 in the same update and is posted once.
  Update(u"VantoSystemTime", {Field(u"Speed", Variant()), Field(u"TimeDiff", Variant(std::int32_t{-60}))});
  EXPECT_EQ(u"{\"d\":20240517,\"t\":93016,\"diff\":-60,\"update\":1715909416123,\"speed\":1}", H().SystemTimeText());
  ASSERT_EQ(1u, ctx_->PostsOf("TimeDiff").size());
  EXPECT_EQ(-60, ctx_->PostsOf("TimeDiff")[0].a);
}

// The cases build on each other: each starts with the counts the previous one left. Input that
// cannot be used changes neither count, which is why 1500 and 2500 stand through the four rejected
// texts until "4000" raises both.
TEST_F(HostMsgTest, VipAppJson) {
  struct Case {
    std::u16string json;
    LONG vip, max;
  };
  const Case cases[] = {
      {u"{\"MaxRTSub\":\"2500\",\"Level\":\"Gold\"}", 2500, 2500},
      {u"{\"MaxRTSub\":\"1500\"}", 1500, 2500},  // the maximum is only ever raised
      {u"{\"MaxRTSub\":", 1500, 2500},           // malformed
      {u"{\"MaxRTSub\":3000}", 1500, 2500},      // not a string
      {u"[\"MaxRTSub\",\"3000\"]", 1500, 2500},  // not an object
      {u"{\"Level\":\"Gold\"}", 1500, 2500},     // no count
      {u"{\"MaxRTSub\":\"4000\"}", 4000, 4000},
  };
  Login();
  // Starting below the first case's 2500 makes that case prove that a larger count raises the
  // maximum.
  H().SetMaxRtSubCount(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.json));
    Update(u"PERMISSIONS.NEXUM_VIP", {Field(u"VIP_APP", Variant(c.json))});
    EXPECT_EQ(c.vip, H().VipRtCount());
    EXPECT_EQ(c.max, H().MaxRtSubCount());
  }
  EXPECT_TRUE(ctx_->HasLog(u"VIP RTCnt:2500"));
}

// Several permissions are looked up by the application's own key, so the key is set before the
// login and before any permission record arrives.
TEST_F(HostMsgTest, PermissionSwitches) {
  ctx_->appKey = u"MYKEY";
  Login();
  EXPECT_FALSE(H().IsRestrictedApplication());
  Update(u"PERMISSIONS.COM", {Field(u"MYKEY", Variant(u"QUOTE|API"))});
  EXPECT_TRUE(H().IsRestrictedApplication());

  Update(u"PERMISSIONS.VantoAPI", {Field(u"SubQuote", Variant(u"QX.S.TWSE|QX.F.CME"))});
  // The value is split at "|", giving two entries.
  EXPECT_EQ(2, H().AllowedSymbols().GetCount());
  EXPECT_TRUE(H().AllowedSymbols().Contains(u"QX.F.CME"));

  // Back adjustment is on as long as nothing forbids it: neither a missing field nor "1" changes
  // that, only "0" under the application's key turns it off.
  EXPECT_TRUE(H().IsBackAdjustmentEnabled());
  Update(u"PERMISSIONS.BackAdjustment", {Field(u"MYKEY", Variant(u"1"))});
  EXPECT_TRUE(H().IsBackAdjustmentEnabled());
  Update(u"PERMISSIONS.BackAdjustment", {Field(u"MYKEY", Variant(u"0"))});
  EXPECT_FALSE(H().IsBackAdjustmentEnabled());

  Update(u"PERMISSIONS.UDHotMonth", {Field(u"Enable", Variant(u"1"))});  // not for this key
  EXPECT_FALSE(H().IsUDHotMonthEnabled());
  Update(u"PERMISSIONS.UDHotMonth", {Field(u"Enable", Variant(u"ALL"))});
  EXPECT_TRUE(H().IsUDHotMonthEnabled());
  // Switching hot months on has two effects, each expected once: a subscription to the topic for
  // later changes and a reload with an empty name.
  auto subs = ctx_->PostsOf("TopicSub");
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ(u"UpdateUDHotMonth", subs[0].s1);
  ASSERT_EQ(1u, ctx_->PostsOf("ReloadUDHM").size());
  EXPECT_EQ(u"", ctx_->PostsOf("ReloadUDHM")[0].s1);
  // With hot months on, the host's clock reaches their engine.
  Update(u"VantoSystemTime", {Field(u"SystemTime", Variant(std::int32_t{101500}))});
  ASSERT_EQ(1u, ctx_->PostsOf("TimeAdvanced").size());
  EXPECT_EQ(101500, ctx_->PostsOf("TimeAdvanced")[0].a);

  // Only the login type is written here; the filter and the platform value come from fields the
  // record already holds. The same update opens the databases, once.
  Update(u"PERMISSIONS.General", {Field(u"LoginType", Variant(std::int32_t{3}))});
  EXPECT_EQ(u"TWSE;TPEX;TWF;CME;CBOT", H().GeneralFilter());
  EXPECT_EQ(1, H().NexumPlt());
  EXPECT_EQ(3, H().LoginType());
  EXPECT_EQ(1u, ctx_->PostsOf("OpenDatabases").size());
}

// The posts are compared as whole sequences because their order matters: caches are emptied before
// the event goes out, so a client that asks again on the event is not answered from old entries.
// QUTMONTHTABLE is expected to stay silent.
TEST_F(HostMsgTest, TableRecordsPostTheirEvents) {
  Login();
  namespace C = qx::subscribe;
  struct Case {
    std::u16string topic;
    std::vector<std::string> kinds;  // posts and hook calls, in order
    std::vector<UINT> simple;        // the simple events among them
  };
  const Case cases[] = {
      {u"Contract.List", {"ClearNames", "Simple"}, {C::kWmOnSymbolClassificationsUpdate}},
      {u"Contract.List.Name", {"ReloadContractNames"}, {}},
      {u"CurrencyExchangeRate", {"Simple"}, {C::kWmOnCurrencyExchangeRateUpdate}},
      {u"Security.Info", {"ClearInstrumentInfo", "Simple"}, {C::kWmOnInstrumentInfoUpdate}},
      {u"Symbol.Search.Name",
       {"ClearNames", "ClearInstrumentInfo", "ClearHotChange", "Simple", "Simple"},
       {C::kWmOnSymbolLookupUpdate, C::kWmOnProductCurrencyUpdate}},
      {u"HOTMONTHTABLE", {"Simple"}, {C::kWmOnHotMonthUpdate}},
      {u"QUTMONTHTABLE", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.topic));
    ctx_->ClearPosts();
    Update(c.topic, {Field(u"Touched", Variant(u"1"))});
    std::vector<std::string> kinds;
    std::vector<UINT> simple;
    for (const auto& p : ctx_->Posts()) {
      // The event number is collected separately, since the kind "Simple" alone does not tell
      // which event was posted.
      kinds.push_back(p.kind);
      if (p.kind == "Simple") simple.push_back(static_cast<UINT>(p.a));
    }
    EXPECT_EQ(c.kinds, kinds);
    EXPECT_EQ(c.simple, simple);
  }

  // "Contract.List" without classifications only empties the caches.
  ctx_->ClearPosts();
  Update(u"Contract.List", {Field(u"CLASSIFY", Variant())});
  // at() throws on an empty list, so a missing post fails the test instead of reading out of
  // bounds.
  EXPECT_EQ(std::vector<std::string>{"ClearNames"}, std::vector<std::string>{ctx_->Posts().at(0).kind});
  EXPECT_EQ(1u, ctx_->Posts().size());
}

TEST_F(HostMsgTest, GeneralServiceReloadsChangedTypeMaps) {
  Login();
  // The price map is preset with the types already in use, so only the volatility map differs
  // after the update and only that one is reloaded, after the general event.
  ctx_->changeTypes[qx::subscribe::kPriceChangeMap] = u"QX.F.TWF:1;QX.O.TWF:1;QX.F.CME:0";
  Update(u"GeneralService", {Field(u"IV_CHANGE_TYPE", Variant(u"QX.O.TWF:0"))});
  auto posts = ctx_->Posts();
  ASSERT_EQ(2u, posts.size());
  EXPECT_EQ("Simple", posts[0].kind);
  EXPECT_EQ(static_cast<LONG>(qx::subscribe::kWmOnGeneralServiceUpdate), posts[0].a);
  EXPECT_EQ("ReloadChangeType", posts[1].kind);
  EXPECT_EQ(qx::subscribe::kVolatilityChangeMap, posts[1].a);
  EXPECT_EQ(u"QX.O.TWF:0", posts[1].s1);
}

// The first update writes index 1, yet the adapter name is already known from the record. Once
// taken it is fixed: the later write to index 0 offers another adapter and is ignored.
TEST_F(HostMsgTest, GreeksAdapterIsTakenOnce) {
  Login();
  Update(u"GREEKS.SETTINGS", {sim::host::FieldUpdate::String(1, u"x")});
  EXPECT_EQ(u"GreeksAdapterKel", H().GreeksAdapter());
  Update(u"GREEKS.SETTINGS", {sim::host::FieldUpdate::String(0, u"Other,GreeksAdapterKel2")});
  EXPECT_EQ(u"GreeksAdapterKel", H().GreeksAdapter());
}

TEST_F(HostMsgTest, StorageBringsTheSymbolDatabaseVersion) {
  Login();
  // "-1" stands for a version not yet known. It is replaced when an update of STORAGE leads the
  // handler to the sub-record; that first reading posts no event.
  EXPECT_EQ(u"-1", H().SymbolDatabaseVersion());
  Update(u"STORAGE", {Field(u"Any", Variant(u"1"))});
  ASSERT_TRUE(H().HoldsRecord(H::kPlumtart));
  EXPECT_EQ(u"20240517.1", H().SymbolDatabaseVersion());
  EXPECT_TRUE(ctx_->PostsOf("Simple").empty());

  // The sub-record's own updates: a new version empties the instrument cache.
  DWORD subCookie = 0;
  {
    Variant c;
    // STORAGE does not contain the sub-record itself but its cookie as an integer, which the test
    // turns back into the record below.
    Host().Record(u"STORAGE")->GetValue(5, Variant(u"Plumtart"), c.Receive());
    subCookie = static_cast<DWORD>(c.ToInt32());
  }
  auto sub = sim::store::RecordFromCookie(subCookie);
  ASSERT_TRUE(sub);
  // The version is written on the sub-record directly, so the notice comes from it and not from
  // STORAGE. The flush lets the notice arrive before the checks.
  ASSERT_EQ(S_OK, sub->SetHashString(u"Version", u"20240520.1"));
  Flush();
  EXPECT_EQ(u"20240520.1", H().SymbolDatabaseVersion());
  EXPECT_EQ(1u, ctx_->PostsOf("ClearInstrumentInfo").size());
  EXPECT_EQ(1u, ctx_->PostsOf("Simple").size());
  EXPECT_TRUE(ctx_->HasLog(u"Update SecurityInfo: 20240520.1"));
}

TEST_F(HostMsgTest, NexumApConfigRecordAnnouncesTheLoginOnce) {
  Login();
  Update(u"NEXUM.APCONFIG", {Field(u"Stat", Variant(std::int32_t{0}))});
  Update(u"NEXUM.APCONFIG", {Field(u"Stat", Variant(std::int32_t{1}))});
  auto configs = ctx_->PostsOf("Config");
  // Two updates of the record give one announcement; the second is not posted again.
  ASSERT_EQ(1u, configs.size());
  EXPECT_EQ(u"NEXUM.LOGIN.STATUS", configs[0].s1);
  EXPECT_EQ(u"FAIL", configs[0].s2);
  EXPECT_TRUE(H().NexumLoggedIn());
}

// Two tokens wait and the record answers one of them. The answered token is posted under its name
// and leaves the list, while "T2" keeps waiting.
TEST_F(HostMsgTest, LoginExtendAnswersWaitingTokens) {
  Login();
  ctx_->tokens = {u"T1", u"T2"};
  Update(u"LOGIN.EXTEND", {Field(u"T1", Variant(u"API_I4ARRAY=8195,2|0,5|1,6"))});
  auto topics = ctx_->PostsOf("SetTopic");
  ASSERT_EQ(1u, topics.size());
  EXPECT_EQ(u"LOGIN.EXTEND", topics[0].s1);
  EXPECT_EQ(1, topics[0].a);
  EXPECT_EQ(u"T1", topics[0].s2);
  // The text is decoded into a typed array: 8195 is VT_ARRAY (8192) plus VT_I4 (3), 2 is the
  // number of elements, and "0,5" and "1,6" are index and value, giving 5 and 6.
  ASSERT_EQ(VT_ARRAY | VT_I4, topics[0].pv.vt);
  std::vector<std::int32_t> values;
  ASSERT_EQ(S_OK, SafeArrayToVector(topics[0].pv.parray, &values));
  EXPECT_THAT(values, ElementsAre(5, 6));
  EXPECT_EQ(std::vector<std::u16string>{u"T2"}, ctx_->tokens);
}

// Records registered as storage slots bypass subscription delivery. The part before the colon
// picks the command type, 5 for the user's own slots and 6 for GLOBAL, and the number after it
// becomes the code.
TEST_F(HostMsgTest, StorageSlotUpdatesReachTheClient) {
  Login();
  struct Case {
    std::u16string topic, key;
    LONG type, code;
  };
  const Case cases[] = {{u"STORAGE.SIMUSER01.3", u"SIMUSER01:3", 5, 3}, {u"STORAGE.GLOBAL.7", u"GLOBAL:7", 6, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.topic));
    const DWORD cookie = Host().DefineRecord(c.topic, {});
    ASSERT_NE(0u, cookie);
    auto rec = CBaseData::FromCookie(cookie, ctx_.get());
    ASSERT_TRUE(rec);
    // The slot is found by the address of the wrapper, so the update must come through this very
    // object.
    ctx_->storage[rec.get()] = c.key;
    ctx_->ClearPosts();
    Update(c.topic, {Field(u"Memo", Variant(u"hello"))});
    auto cmds = ctx_->PostsOf("Cmd");
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(c.type, cmds[0].a);
    EXPECT_EQ(c.code, cmds[0].b);
    EXPECT_EQ(u"Memo", cmds[0].s1);
    EXPECT_TRUE(ctx_->PostsOf("Deliver").empty());
    // The map holds only the raw pointer and the wrapper dies at the end of this iteration, so the
    // entry has to go first.
    ctx_->storage.erase(rec.get());
  }
}

TEST_F(HostMsgTest, OtherRecordsGoToSubscriptionDelivery) {
  Login();
  const DWORD cookie = Host().DefineRecord(u"QX.S.TWSE.2330", {});
  // The wrapper must stay alive through the update, since the notice reaches the handler through
  // it.
  auto rec = CBaseData::FromCookie(cookie, ctx_.get());
  ASSERT_TRUE(rec);
  Update(u"QX.S.TWSE.2330", {Field(u"MCODE", Variant(std::int32_t{1}))});
  auto delivered = ctx_->PostsOf("Deliver");
  ASSERT_EQ(1u, delivered.size());
  EXPECT_EQ(u"MCODE", delivered[0].s1);
}

TEST_F(HostMsgTest, QuoteStatusClearMessages) {
  const std::u16string lines[] = {u"OnSetTopic-EXCHANGE_CLEAR, TWSE", u"OnSetTopic-SUB_SECURITY_CLEAR, TWSE",
                                  u"OnSetTopic-SUB_SECURITY_CLOSE, TWSE", u"OnSetTopic-TWFSUB_CLEAR, TWSE"};
  // The range runs one past each end of the accepted codes 4 to 7, so 3 and 8 prove that
  // neighbours are ignored.
  for (LONG lParam = 3; lParam <= 8; ++lParam) {
    SCOPED_TRACE(lParam);
    ctx_->ClearPosts();
    WaitAll(Host().SendSetTopic(u"QUOTE.STATUS", 1, lParam, u"TWSE", Variant()));
    auto cmds = ctx_->PostsOf("Cmd");
    if (lParam < 4 || lParam > 7) {
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    ASSERT_EQ(1u, cmds.size());
    EXPECT_EQ(2, cmds[0].a);
    EXPECT_EQ(lParam, cmds[0].b);
    EXPECT_EQ(u"TWSE", cmds[0].s1);
    // Code 4 belongs to the first line, so code 5, for example, must log lines[1],
    // "SUB_SECURITY_CLEAR".
    EXPECT_TRUE(ctx_->HasLog(lines[lParam - 4]));
  }
}

// No login is needed: pushed topics do not depend on the system records. "API_" is cut off before
// the client sees the name, except for the hot month topic, which the handler keeps for itself.
TEST_F(HostMsgTest, ApiTopicsReachTheClientWithoutThePrefix) {
  WaitAll(Host().SendSetTopic(u"API_Signals", 1, 42, u"buy", Variant(u"payload")));
  WaitAll(Host().SendSetTopic(u"API_UpdateUDHotMonth", 1, 1, u"MyHot;extra", Variant()));
  WaitAll(Host().SendSetTopic(u"API_UpdateUDHotMonth", 1, 2, u"Other", Variant()));
  WaitAll(Host().SendSetTopic(u"API_UpdateUDHotMonth", 1, 3, u"Ignored", Variant()));
  auto topics = ctx_->PostsOf("SetTopic");
  ASSERT_EQ(1u, topics.size());
  EXPECT_EQ(u"Signals", topics[0].s1);
  EXPECT_EQ(42, topics[0].a);
  EXPECT_EQ(u"buy", topics[0].s2);
  EXPECT_EQ(u"payload", topics[0].pv.ToU16String());
  // Code 1 reloads the name up to the semicolon, so "MyHot;extra" gives "MyHot"; code 2 recomputes
  // the name it carries, and code 3 does nothing.
  ASSERT_EQ(1u, ctx_->PostsOf("ReloadUDHM").size());
  EXPECT_EQ(u"MyHot", ctx_->PostsOf("ReloadUDHM")[0].s1);
  ASSERT_EQ(1u, ctx_->PostsOf("RecomputeBa").size());
  EXPECT_EQ(u"Other", ctx_->PostsOf("RecomputeBa")[0].s1);
}

// Answers find their request by the id in the message. The stored text decides the form of the
// post: "Layout|rid1|7" gives topic "Layout" and puts "7||" before the data, "issue.srch" gives
// that topic with the bare data, and "Other|#|{}" is posted under its id.
TEST_F(HostMsgTest, NexumConfigurationAnswers) {
  ctx_->configRequests[u"rid1"] = u"Layout|rid1|7";
  ctx_->configRequests[u"rid2"] = u"issue.srch";
  ctx_->configRequests[u"rid3"] = u"Other|#|{}";
  // Subscriptions, unlike requests, are not used up. The key is matched against the message and
  // the value is what gets posted, so a change under "issue.updated" goes out as "Watch".
  ctx_->configSubs[u"Layout|1"] = u"Layout|1";
  ctx_->configSubs[u"issue.updated"] = u"Watch";
  struct Case {
    LONG msgType, lParam;
    std::u16string strParam, data;
    std::vector<std::pair<std::u16string, std::u16string>> expected;
  };
  const Case cases[] = {
      {1, 3, u"LOGIN_OK", u"", {{u"NEXUM.LOGIN.STATUS", u"LOGIN_OK"}}},
      {1, 2, u"Layout|1", u"", {{u"NEXUM.DATAUPDATE", u"Layout|1"}}},
      {1, 2, u"Unknown|1", u"", {}},
      {1, 1, u"rid1", u"{\"a\":1}", {{u"Layout", u"7||{\"a\":1}"}}},
      {1, 1, u"rid1", u"again", {}},  // answered once
      {1, 4, u"rid2", u"found", {{u"issue.srch", u"found"}}},
      {1, 4, u"rid3", u"cloud", {{u"rid3", u"cloud"}}},
      {1, 6, u"", u"changed", {{u"Watch", u"changed"}}},
      {2, 3, u"LOGIN_OK", u"", {}},
  };
  // The cases share one context and their order counts: the second "rid1" must find nothing
  // because the first has used the request up.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.msgType << "/" << c.lParam << " " << U8(c.strParam));
    ctx_->ClearPosts();
    WaitAll(Host().SendSetTopic(u"NEXUM.APCONFIG", c.msgType, c.lParam, c.strParam, Variant(c.data)));
    std::vector<std::pair<std::u16string, std::u16string>> got;
    for (const auto& p : ctx_->PostsOf("Config")) got.emplace_back(p.s1, p.s2);
    EXPECT_EQ(c.expected, got);
  }
  // All three requests were answered, so none may be left behind.
  EXPECT_TRUE(ctx_->configRequests.empty());
  EXPECT_TRUE(H().NexumLoggedIn());
}

// Another caller may be blocked on a named event until the host has answered. The handler must
// drop the outdated entries and signal exactly the name that the caller built from the product.
TEST_F(HostMsgTest, RequestTopicsSignalTheirEvents) {
  struct Case {
    std::u16string topic, strParam, eventName;
    std::vector<std::u16string> hook;  // kind, then arguments
  };
  const Case cases[] = {
      {u"HOTCHANGE.REQUEST",
       u"QX.F.TWF.TXF",
       u"HotChangeRequestEventKey.QX.F.TWF.TXF",
       {u"ClearHotChangeEntries", u"QX.F.TWF.TXF.HOT", u"QX.F.TWF.TXF.HOT2"}},
      // A hot identifier is cut at ".HOT": the event and both tables are the
      // product's, as the waiting call names them.
      {u"HOTCHANGE.REQUEST",
       u"QX.F.CME.ES.HOT",
       u"HotChangeRequestEventKey.QX.F.CME.ES",
       {u"ClearHotChangeEntries", u"QX.F.CME.ES.HOT", u"QX.F.CME.ES.HOT2"}},
      {u"HOTCHANGE.REQUEST",
       u"QX.F.CME.ES.HOT2",
       u"HotChangeRequestEventKey.QX.F.CME.ES",
       {u"ClearHotChangeEntries", u"QX.F.CME.ES.HOT", u"QX.F.CME.ES.HOT2"}},
      {u"EXPIREDATE.REQUEST",
       u"QX.F.TWF.TXF",
       u"ExpireDateRequestEventKey.QX.F.TWF.TXF",
       {u"RemoveExpire", u"QX.F.TWF.TXF", u""}},
      {u"LISTEDDATE.REQUEST",
       u"QX.S.TWSE.2330",
       u"ListedDateRequestEventKey.QX.S.TWSE.2330",
       {u"RemoveListed", u"QX.S.TWSE.2330", u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.topic + u" " + c.strParam));
    ctx_->ClearPosts();
    // The event is created before the message is sent, as a waiting caller would do it, and starts
    // unsignalled.
    platform::NamedEvent waiter = platform::NamedEvent::Create(c.eventName, true, false);
    ASSERT_TRUE(waiter.Valid());
    WaitAll(Host().SendSetTopic(c.topic, 1, 1, c.strParam, Variant()));
    // The message has been handled by now, so a wait of zero is enough: the event is either
    // signalled already or never will be.
    EXPECT_EQ(platform::WAIT_OBJECT_0, waiter.Wait(0));
    const auto posts = ctx_->Posts();
    ASSERT_EQ(1u, posts.size());
    EXPECT_EQ(U8(c.hook[0]), posts[0].kind);
    EXPECT_EQ(c.hook[1], posts[0].s1);
    EXPECT_EQ(c.hook[2], posts[0].s2);
  }
  // Another message type does nothing.
  ctx_->ClearPosts();
  WaitAll(Host().SendSetTopic(u"EXPIREDATE.REQUEST", 2, 1, u"X", Variant()));
  EXPECT_TRUE(ctx_->Posts().empty());
}

// The name in the answer goes into an event name and into table names, so one with path
// separators, an empty part, a control character or no text at all must be dropped before either
// is used.
TEST_F(HostMsgTest, HotChangeAnswerOfAnUnsafeNameTouchesNothing) {
  const std::u16string names[] = {
      u"QX.F.CME/../ES", u"QX.F.CME\\ES", u"QX..ES", u"QX.F\x01ES", std::u16string(u"QX.F\0ES", 7), u""};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(U8(name));
    ctx_->ClearPosts();
    platform::NamedEvent waiter = platform::NamedEvent::Create(u"HotChangeRequestEventKey." + name, true, false);
    WaitAll(Host().SendSetTopic(u"HOTCHANGE.REQUEST", 1, 1, name + u".HOT", Variant()));
    // The platform may refuse to create an event of such a name; then there is nothing to wait
    // for, and only the posts are checked.
    if (waiter.Valid()) {
      EXPECT_EQ(platform::WAIT_TIMEOUT, waiter.Wait(0));
    }
    EXPECT_TRUE(ctx_->Posts().empty());
  }
}

TEST_F(HostMsgTest, SecurityInfoAnswerNeedsAString) {
  // The integer answer is dropped without a post, so the single post checked below must come from
  // the second message.
  WaitAll(Host().SendSetTopic(u"Result.Security.Info", 1, 0, u"", Variant(std::int32_t{1})));
  WaitAll(Host().SendSetTopic(u"Result.Security.Info", 1, 0, u"", Variant(u"{\"info\":1}")));
  auto answers = ctx_->PostsOf("SecurityInfo");
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(u"{\"info\":1}", answers[0].s1);
}

TEST_F(HostMsgTest, LoadOptionDataListsParsing) {
  sim::host::AnswerRule rule;
  rule.kind = sim::host::RuleKind::Query;
  rule.number = 105;
  rule.value = u"FutOptMap";
  // Entries are separated by commas and must be one key and one value around a single colon. Of
  // the seven, only the first and the last qualify; the others lack a key, a value or a colon,
  // have a colon too many or are empty.
  rule.answer = Variant(u"TWF.TXF:TWF.TXO,:NOKEY,NOVAL:,A:B:C,plain,,CME.ES:CME.EW");
  Host().AddRule(rule);
  H::LoadOptionDataLists(ctx_->Bridge());
  std::u16string v;
  EXPECT_TRUE(H::LookupFutureOption(u"TWF.TXF", &v));
  EXPECT_EQ(u"TWF.TXO", v);
  EXPECT_TRUE(H::LookupFutureOption(u"CME.ES", &v));
  EXPECT_EQ(u"CME.EW", v);
  for (const char16_t* key : {u"", u"NOVAL", u"A", u"plain"}) EXPECT_FALSE(H::LookupFutureOption(key, &v));

  struct Case {
    std::u16string symbol;
    bool underlying;
  };
  // The third and fourth parts of the symbol are looked up in the underlying list.
  // "QX.O.TWF.TXO.202406.C.21000" gives "TWF.TXO", which is listed, "TWF.TXF" is not, and a symbol
  // with fewer than four parts never matches.
  const Case cases[] = {{u"QX.O.TWF.TXO.202406.C.21000", true},
                        {u"QX.S.TWSE.2330", true},
                        {u"QX.F.TWF.TXF.202406", false},
                        {u"QX.O.TWF", false},
                        {u"", false}};
  for (const Case& c : cases) EXPECT_EQ(c.underlying, H::IsUnderlyingSymbol(c.symbol)) << U8(c.symbol);

  // A non-string answer keeps the underlying list but still empties the map.
  sim::host::AnswerRule numbers = rule;
  // Without a value the rule is no longer limited to "FutOptMap", so the underlying list gets the
  // number as its answer too.
  numbers.value.reset();
  numbers.answer = Variant(std::int32_t{7});
  Host().AddRule(numbers);
  H::LoadOptionDataLists(ctx_->Bridge());
  EXPECT_EQ(u"TWF.TXO;CME.ES;TWSE.2330", H::UnderlyingList());
  EXPECT_FALSE(H::LookupFutureOption(u"TWF.TXF", &v));

  // The lists are process-wide and outlive the handler, so they are emptied explicitly.
  H::ResetOptionDataLists();
  EXPECT_FALSE(H::IsUnderlyingSymbol(u"QX.O.TWF.TXO.202406.C.21000"));
}

TEST_F(HostMsgTest, DestroySystemRecordsLetsGoOfEverything) {
  Login();
  // These two updates bring in what a login alone does not: the filed EXCHANGES record and the
  // sub-record behind STORAGE.
  Update(u"PERMISSIONS.EXCHANGES", {Field(u"QX.F.SGX", Variant(u"1"))});
  Update(u"STORAGE", {Field(u"Any", Variant(u"1"))});
  const DWORD cookie = Host().DefineRecord(u"PERMISSIONS.Extra", {});
  std::unique_ptr<CBaseData> extra = CBaseData::FromCookie(cookie, ctx_.get());
  // Filing takes the wrapper over only on success, which leaves the caller's pointer empty. For a
  // key already in use it returns false and the caller keeps the wrapper.
  ASSERT_TRUE(H().FileSystemRecord(u"Extra", extra));
  EXPECT_FALSE(extra);
  std::unique_ptr<CBaseData> duplicate = CBaseData::FromCookie(cookie, ctx_.get());
  EXPECT_FALSE(H().FileSystemRecord(u"Extra", duplicate));
  EXPECT_TRUE(duplicate);
  // The duplicate listens to the same topic; left alive, it would pass the later update of
  // PERMISSIONS.Extra to the handler and spoil the last check.
  duplicate.reset();
  ASSERT_TRUE(H().HasSystemRecord(u"EXCHANGES"));

  H().DestroySystemRecords();
  // The bound is the full count and not kPlumtart as in the login test, so records obtained after
  // the login are covered as well.
  for (int i = 0; i < H::kSystemRecordCount; ++i) EXPECT_FALSE(H().HoldsRecord(static_cast<H::SystemRecord>(i)));
  EXPECT_FALSE(H().HasSystemRecord(u"EXCHANGES"));
  EXPECT_FALSE(H().HasSystemRecord(u"Extra"));

  // Detached: no update of a former system record reaches the handler.
  ctx_->ClearPosts();
  Update(u"StatusInfo", {Field(u"Quote", Variant(std::int32_t{9}))});
  Update(u"PERMISSIONS.Extra", {Field(u"A", Variant(u"1"))});
  Update(u"PERMISSIONS.EXCHANGES", {Field(u"A", Variant(u"1"))});
  EXPECT_TRUE(ctx_->Posts().empty());

  // A new login obtains them again.
  Login();
  EXPECT_TRUE(H().HoldsRecord(H::kStatusInfo));
}

// The filed EXCHANGES record must go when its wrapper is replaced, or the map would point to a
// dead object. The new one is filed again only when its first update arrives.
TEST_F(HostMsgTest, RepeatedLoginReplacesTheRecords) {
  Login();
  Update(u"PERMISSIONS.EXCHANGES", {Field(u"QX.F.SGX", Variant(u"1"))});
  ASSERT_TRUE(H().HasSystemRecord(u"EXCHANGES"));
  Login();
  // The old record left the map with its wrapper; each topic has one listener.
  EXPECT_FALSE(H().HasSystemRecord(u"EXCHANGES"));
  EXPECT_EQ(1u, Host().Record(u"PERMISSIONS.EXCHANGES")->ListenerCount());
  ctx_->ClearPosts();
  Update(u"StatusInfo", {Field(u"Quote", Variant(std::int32_t{9}))});
  // Four posts are what a first update gives, so the statuses count as new after the second login
  // and no old wrapper reports them twice.
  EXPECT_EQ(4u, ctx_->PostsOf("Status").size());
}

}  // namespace
}  // namespace hostmsg
