// Subscriptions end to end: SubQuote / UnsubQuote through the loaded module,
// the sub-command batches the host sees, and quotes delivered as data
// objects that read the live store record.
#include <algorithm>
#include <random>

#include "com/git.h"
#include "core_fixture.h"
#include "include/qxquote/quote_data.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;
using sim::host::JournalEntry;
using sim::host::JournalKind;

class SubscriptionTest : public ClientTest {
 protected:
  void TearDown() override {
    if (api) api->Disconnect();
    ClientTest::TearDown();
  }
  // The login, then the host reports its services' statuses (the data core is up).
  void ConnectAndWait() {
    ASSERT_NO_FATAL_FAILURE(LogIn(api, sink));
    DataCoreUp(sink);
  }
  LONG Sub(LONG dataType, const ComPtr<pDataParameters>& p) {
    LONG r = -100;
    EXPECT_HRESULT_SUCCEEDED(api->SubQuote(dataType, p.Get(), &r));
    return r;
  }
  LONG Unsub(LONG dataType, const ComPtr<pDataParameters>& p) {
    LONG r = -100;
    EXPECT_HRESULT_SUCCEEDED(api->UnsubQuote(dataType, p.Get(), &r));
    return r;
  }
  bool WaitQuote(LONG symbolType, std::function<bool(const Event&)> more = {}) {
    return sink->WaitFor([&](const Event& e) { return e.dispid == 2 && e.a == symbolType && (!more || more(e)); });
  }
  std::size_t Commands(LONG number) {
    std::size_t n = 0;
    for (const JournalEntry& e : Control().GetJournal().Entries(JournalKind::SendCommand)) n += e.number == number;
    return n;
  }
};

LONGLONG LastOf(const Event& e) {
  ComPtr<qdStock> q;
  LONGLONG v = 0;
  if (SUCCEEDED(e.obj.As(&q))) q->get_TradingPrice(&v);
  return v;
}

TEST_F(SubscriptionTest, QuoteArrivesAtOnceAndFollowsTheRecord) {
  ConnectAndWait();
  ComPtr<pDataParameters> p = NewParameters();
  ASSERT_TRUE(p);
  p->put_SecurityType(1);
  BStr exchange(u"TWSE"), security(u"2330");
  p->put_Exchange(exchange);
  p->put_Security(security);
  EXPECT_EQ(Sub(1, p), 1);
  EXPECT_EQ(SymbolOf(p), u"QX.S.TWSE.2330");

  // The scenario's record already holds data: it is pushed right after the batch.
  ASSERT_TRUE(WaitQuote(1, [](const Event& e) { return LastOf(e) == 8450000000000LL; }));
  ASSERT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"QX.S.TWSE.2330"));
  EXPECT_GE(Commands(100), 1u);
  EXPECT_EQ(Commands(100), Commands(101));

  // A change of the record reaches the sink, and the object reads it live.
  ASSERT_TRUE(Control().UpdateRecord(u"QX.S.TWSE.2330", {FieldUpdate::Number(3, 8470000000000LL)}));
  const bool changed = WaitQuote(1, [](const Event& e) { return LastOf(e) == 8470000000000LL; });
  if (!changed)
    for (const Event& e : sink->Snapshot())
      if (e.dispid == 2) ADD_FAILURE() << "quote event reads " << LastOf(e);
  ASSERT_TRUE(changed);
  ComPtr<qdStock> q;
  for (const Event& e : sink->Snapshot())
    if (e.dispid == 2 && !q) e.obj.As(&q);
  ASSERT_TRUE(q);
  BSTR sym = nullptr;
  q->get_Symbol(&sym);
  EXPECT_EQ(BstrView(sym), u"QX.S.TWSE.2330");
  SysFreeString(sym);
}

TEST_F(SubscriptionTest, ResultCodesAndMessages) {
  ConnectAndWait();
  // Duplicate, unsubscribe, subscribe again; unsubscribe of a topic never subscribed.
  auto stock = BySymbol(u"QX.S.TWSE.2330");
  EXPECT_EQ(Sub(1, stock), 1);
  EXPECT_EQ(Sub(1, stock), 0);
  EXPECT_TRUE(
      sink->WaitFor([](const Event& e) { return IsCmd(e, 1, 5, u"Symbol QX.S.TWSE.2330 already subscribed."); }));
  EXPECT_EQ(Unsub(1, stock), 1);
  EXPECT_EQ(Sub(1, stock), 1);
  auto never = BySymbol(u"QX.F.TWF.TXF.202406");
  EXPECT_EQ(Unsub(1, never), 0);
  EXPECT_TRUE(
      sink->WaitFor([](const Event& e) { return IsCmd(e, 1, 6, u"Symbol QX.F.TWF.TXF.202406 not subscribed."); }));

  struct Case {
    const char16_t* symbol;
    LONG dataType;
    LONG result;
    const char16_t* message;  // MsgCode 4 text, or null
  } cases[] = {
      {u"QX.S.NOEX.1", 2, -10, u"Bad Parameters in SubQuote"},      // exchange without permission
      {u"QX.S.NOEX.1", 7, 1, nullptr},                              // user-defined: no permission check
      {u"QX.S.TWSE.2317", 11, 0, u"Bad Parameters in SubQuote"},    // data type without a topic
      {u"QX.S.TWSE.2317", 8, 0, nullptr},                           // spread series of a non-spread: nothing
      {u"", 1, 0, u"Bad Parameters in SubQuote"},                   // no symbol at all
      {u"QX.O.TWF.TXO.202406.C.99999999999999999", 1, 1, nullptr},  // absurd strike text: just a topic
  };
  for (const Case& c : cases) {
    auto isMessage = [&](const Event& e) { return e.dispid == 1 && e.b == 4 && c.message && e.s == c.message; };
    const std::size_t before = sink->Count(isMessage);
    EXPECT_EQ(Sub(c.dataType, BySymbol(c.symbol)), c.result) << qx::Utf16ToUtf8(c.symbol) << " " << c.dataType;
    if (!c.message) continue;
    EXPECT_TRUE(qxtest::WaitUntil([&] { return sink->Count(isMessage) != before; })) << qx::Utf16ToUtf8(c.symbol);
    EXPECT_EQ(sink->Count(isMessage), before + 1) << qx::Utf16ToUtf8(c.symbol);
  }

  // Strikes from the fields: a negative one builds nothing, the largest one a long strike text.
  for (LONGLONG strike : {LONGLONG{-5}, LONGLONG{9223372036854775807}}) {
    ComPtr<pDataParameters> o = NewParameters();
    BStr ex(u"TWF"), sec(u"TXO"), month(u"202406"), cp(u"call");
    o->put_SecurityType(3);
    o->put_Exchange(ex);
    o->put_Security(sec);
    o->put_Month(month);
    o->put_CallPut(cp);
    o->put_StrikePrice(strike);
    EXPECT_EQ(Sub(1, o), strike > 0 ? 1 : 0) << strike;
    if (strike > 0) {
      EXPECT_EQ(SymbolOf(o), u"QX.O.TWF.TXO.202406.C.922337203.6854775807");
    }
  }

  // A null parameters object and a null result pointer are refused without a crash.
  LONG r = -100;
  EXPECT_HRESULT_SUCCEEDED(api->SubQuote(1, nullptr, &r));
  EXPECT_EQ(r, 0);
  EXPECT_HRESULT_SUCCEEDED(api->SubQuote(1, BySymbol(u"QX.S.TWSE.1101").Get(), nullptr));
  EXPECT_HRESULT_SUCCEEDED(api->UnsubQuote(1, nullptr, &r));
  EXPECT_EQ(r, 0);
}

// A topic the host refuses is not left behind as subscribed: the client is
// told, and the same request may be made again (it reaches the host again).
TEST_F(SubscriptionTest, TopicTheHostRefusesCanBeRequestedAgain) {
  ConnectAndWait();
  Control().RefuseTopic(u"QX.S.TWSE.2330");
  auto stock = BySymbol(u"QX.S.TWSE.2330");
  auto refused = [](const Event& e) { return IsCmd(e, 1, 0, u"TopicSub error:QX.S.TWSE.2330"); };
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(Sub(1, stock), 1) << attempt;
    EXPECT_TRUE(qxtest::WaitUntil([&] { return sink->Count(refused) == attempt; })) << attempt;
  }
  EXPECT_EQ(Unsub(1, stock), 0);
  EXPECT_TRUE(sink->WaitFor([](const Event& e) { return IsCmd(e, 1, 6, u"Symbol QX.S.TWSE.2330 not subscribed."); }));
  const auto subscribed = Control().GetJournal().Entries(JournalKind::SubscribeTopic);
  EXPECT_EQ(std::count_if(subscribed.begin(), subscribed.end(),
                          [](const JournalEntry& e) { return e.text == u"QX.S.TWSE.2330"; }),
            2);
}

TEST_F(SubscriptionTest, RefusedBeforeConnect) {
  LONG r = -100;
  auto p = BySymbol(u"QX.S.TWSE.2330");
  api->SubQuote(1, p.Get(), &r);
  EXPECT_EQ(r, 0);
  api->UnsubQuote(1, p.Get(), &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(Control().GetJournal().Entries(JournalKind::SubscribeTopic).empty());
}

TEST_F(SubscriptionTest, RealTimeMaximumCountsLiveQuotesAndSurvivesReconnect) {
  // The host grants three real-time subscriptions.
  sim::host::AnswerRule rule;
  rule.kind = sim::host::RuleKind::Query;
  rule.number = 106;
  rule.answer = Variant(u"3:granted");
  Control().AddRule(rule);
  Control().UpdateRecord(u"PERMISSIONS.NEXUM_VIP", {FieldUpdate::Field(u"VIP_APP", Variant(u"{}"))});
  ConnectAndWait();
  const char16_t* symbols[] = {u"QX.S.TWSE.1", u"QX.S.TWSE.2", u"QX.S.TWSE.3", u"QX.S.TWSE.4"};
  EXPECT_EQ(Sub(1, BySymbol(symbols[0])), 1);
  EXPECT_EQ(Sub(1, BySymbol(symbols[1])), 1);
  EXPECT_EQ(Sub(1, BySymbol(symbols[2])), 1);
  EXPECT_EQ(Sub(1, BySymbol(symbols[3])), -1);
  EXPECT_EQ(Sub(2, BySymbol(symbols[3])), 1);  // only data type 1 counts
  EXPECT_EQ(Unsub(1, BySymbol(symbols[0])), 1);
  EXPECT_EQ(Sub(1, BySymbol(symbols[3])), 1);

  // Disconnect empties the table, and with it the count.
  api->Disconnect();
  ConnectAndWait();
  for (const char16_t* s : {symbols[0], symbols[1], symbols[2]}) EXPECT_EQ(Sub(1, BySymbol(s)), 1);
  EXPECT_EQ(Sub(1, BySymbol(symbols[3])), -1);
}

TEST_F(SubscriptionTest, BackAdjustmentAndDataCoreStatus) {
  ConnectAndWait();
  Control().UpdateRecord(u"PERMISSIONS.BackAdjustment", {FieldUpdate::Field(u"DisableAll", Variant(u"1"))});
  ASSERT_TRUE(qxtest::WaitUntil([] { return HasLogLine(u"QuoteAPI64--BackAdjustment Disable."); }));
  EXPECT_EQ(Sub(2, BySymbol(u"QX.S.TWSE.2330/Q1")), -10);
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--No BA Permission. SubTopic=KS.0.0.0.0.QX.S.TWSE.2330/Q1."));

  Control().UpdateRecord(u"StatusInfo", {FieldUpdate::Field(u"NEXUM", Variant(std::int32_t{0}))});
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 15 && e.s == u"NEXUM" && e.a == 0; }));
  EXPECT_EQ(Sub(2, BySymbol(u"QX.S.TWSE.2330")), -20);
  EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE.2330")), 1);
  // The -20 request is still processed by the sub-command thread.
  EXPECT_TRUE(qxtest::WaitUntil([] { return HasLogLine(u"QuoteAPI64--ProcessSubCommand:KS.0.0.0.0.QX.S.TWSE.2330"); }));
}

TEST_F(SubscriptionTest, McodeZeroIsNotDeliveredUntilDataExists) {
  ConnectAndWait();
  sim::host::RecordDef empty;
  empty.fields.emplace_back(u"MCODE", Variant(std::int32_t{0}));
  ASSERT_NE(Control().DefineRecord(u"QX.F.CME.NQ.202406", empty), 0u);
  EXPECT_EQ(Sub(1, BySymbol(u"QX.F.CME.NQ.202406")), 1);
  ASSERT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"QX.F.CME.NQ.202406"));
  Control().UpdateRecord(u"QX.F.CME.NQ.202406", {FieldUpdate::Number(3, 1830000000000LL)});
  ASSERT_TRUE(DrainEvents());
  EXPECT_EQ(sink->Count([](const Event& e) { return e.dispid == 2; }), 0u);
  Control().UpdateRecord(u"QX.F.CME.NQ.202406", {FieldUpdate::Field(u"MCODE", Variant(std::int32_t{1}))});
  ASSERT_TRUE(WaitQuote(2));
  ComPtr<qdFuture> f;
  ASSERT_HRESULT_SUCCEEDED(sink->Snapshot().back().obj.As(&f));
  LONGLONG last = 0;
  f->get_TradingPrice(&last);
  EXPECT_EQ(last, 1830000000000LL);
}

TEST_F(SubscriptionTest, LevelOneDeliversQuotesOnTheStoreThread) {
  ConnectAndWait();
  api->SetSubscriptionLevel(1);
  EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE.2330")), 1);
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 13 && e.a == 1 && e.b == 1; }));
  Control().UpdateRecord(u"QX.S.TWSE.2330", {FieldUpdate::Number(3, 8480000000000LL)});
  ASSERT_TRUE(sink->WaitFor([](const Event& e) { return e.dispid == 13 && e.s.find(u"3") != std::u16string::npos; }));
  std::uint32_t eventThread = 0;
  for (const Event& e : sink->Snapshot())
    if (e.dispid == 1) eventThread = e.thread;  // command messages come from the event thread
  ASSERT_NE(eventThread, 0u);
  for (const Event& e : sink->Snapshot())
    if (e.dispid == 13) {
      EXPECT_NE(e.thread, eventThread);
    }
  EXPECT_EQ(sink->Count([](const Event& e) { return e.dispid == 2; }), 0u);
}

TEST_F(SubscriptionTest, UnsubscribeWithdrawsTheTopicAndTheObject) {
  ConnectAndWait();
  auto p = BySymbol(u"QX.S.TWSE.2330");
  EXPECT_EQ(Sub(1, p), 1);
  IDispatch* object = nullptr;  // compared only, never called
  ASSERT_TRUE(WaitQuote(1, [&](const Event& e) {
    object = e.obj.Get();
    return true;
  }));
  const auto quoteOfIt = [&](const Event& e) { return e.dispid == 2 && e.obj.Get() == object; };
  const std::uint64_t mark = Control().GetJournal().LastSeq();
  EXPECT_EQ(Unsub(1, p), 1);
  ASSERT_TRUE(WaitJournal(JournalKind::UnsubscribeTopic, u"QX.S.TWSE.2330", mark));
  // The host hears of the unsubscription before the module lets go of the
  // record; a marker subscription placed now runs in a later batch, so once
  // the host sees it the unsubscription's batch has finished.
  EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE.1999")), 1);
  ASSERT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"QX.S.TWSE.1999", mark));
  ASSERT_TRUE(DrainEvents());  // quotes of before the unsubscribe are in
  const std::size_t quotes = sink->Count(quoteOfIt);
  Control().UpdateRecord(u"QX.S.TWSE.2330", {FieldUpdate::Number(3, 8490000000000LL)});
  ASSERT_TRUE(DrainEvents());
  EXPECT_EQ(sink->Count(quoteOfIt), quotes);
}

// The host answers the batch's opening command late, so everything the client
// queues meanwhile lands in that one batch.
void SlowBatchStart(std::uint32_t ms) {
  sim::host::AnswerRule slow;
  slow.kind = sim::host::RuleKind::SendCommand;
  slow.number = 100;
  slow.delayMs = ms;
  Control().AddRule(slow);
}

TEST_F(SubscriptionTest, OneBatchFramesEverythingQueuedWhileItOpens) {
  ConnectAndWait();
  SlowBatchStart(300);
  const std::uint64_t mark = Control().GetJournal().LastSeq();
  // The first request wakes the thread; the other 99 and a subscribe that is
  // cancelled again are queued while it waits for the host.
  EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE.1000")), 1);
  for (int i = 1; i < 100; ++i)
    EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE." + qx::Utf8ToUtf16(std::to_string(1000 + i)))), 1);
  EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE.2330")), 1);
  EXPECT_EQ(Unsub(1, BySymbol(u"QX.S.TWSE.2330")), 1);
  ASSERT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"QX.S.TWSE.1099", mark));
  // A marker subscription queued now runs in a later batch; once that batch
  // has closed, the first one and any batch between them are done.
  EXPECT_EQ(Sub(1, BySymbol(u"QX.S.TWSE.1999")), 1);
  ASSERT_TRUE(WaitJournal(JournalKind::SubscribeTopic, u"QX.S.TWSE.1999", mark));
  ASSERT_TRUE(qxtest::WaitUntil([&] {
    const std::vector<JournalEntry> after = Control().GetJournal().Entries(mark);
    auto marker = std::find_if(after.begin(), after.end(), [](const JournalEntry& e) {
      return e.kind == JournalKind::SubscribeTopic && e.text == u"QX.S.TWSE.1999";
    });
    return std::any_of(marker, after.end(),
                       [](const JournalEntry& e) { return e.kind == JournalKind::SendCommand && e.number == 101; });
  }));

  // Between the opening 100 and the closing 101 of the batch lie all 100
  // subscriptions, and the cancelled one made no host call at all.
  const std::vector<JournalEntry> entries = Control().GetJournal().Entries(mark);
  int opened = -1;
  std::size_t inside = 0, opens = 0, closes = 0;
  bool cancelledSeen = false;
  for (const JournalEntry& e : entries) {
    if (e.kind == JournalKind::SendCommand && e.number == 100) ++opens, opened = 1;
    if (e.kind == JournalKind::SendCommand && e.number == 101) ++closes, opened = 0;
    if (e.kind == JournalKind::SubscribeTopic) {
      EXPECT_EQ(opened, 1) << "a subscription outside a batch";
      if (opens == 1) ++inside;
      if (e.text == u"QX.S.TWSE.1999") {
        EXPECT_GT(opens, 1u) << "the marker ran in the first batch";
      }
      cancelledSeen |= e.text == u"QX.S.TWSE.2330";
    }
    if (e.kind == JournalKind::UnsubscribeTopic) cancelledSeen |= e.text == u"QX.S.TWSE.2330";
  }
  EXPECT_EQ(inside, 100u);
  EXPECT_EQ(opens, closes);
  EXPECT_FALSE(cancelledSeen);
  EXPECT_EQ(sink->Count([](const Event& e) { return e.dispid == 2; }), 0u);  // empty records: no data yet
}

// Requests made of random pieces: every answer is one of the result codes,
// nothing crashes, and the object still works afterwards.
TEST_F(SubscriptionTest, RandomRequestsGetResultCodesAndNeverCrash) {
  ConnectAndWait();
  std::mt19937 rng(7);
  const LONG dataTypes[] = {-5, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 14, 19, 500, 830, 1200, 99999, INT32_MAX, INT32_MIN};
  const char16_t* pieces[] = {u"QX", u"S",  u"F",    u"O",      u"F2",   u"SP",         u"TWSE", u"TWF",
                              u"",   u"..", u"^",    u"/Q",     u"HOT",  u"ATM",        u"UD",   u"AEQ",
                              u"C",  u"P",  u"2330", u"\u00e9", u"%s%d", u"QX.S.unknow"};
  const LONGLONG strikes[] = {0, -1, 1, 12500000000LL, INT64_MAX, INT64_MIN};
  for (int i = 0; i < 300; ++i) {
    ComPtr<pDataParameters> p = NewParameters();
    std::u16string symbol;
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) {
      if (!symbol.empty() && rng() % 4 != 0) symbol += u'.';
      symbol += pieces[rng() % std::size(pieces)];
    }
    BStr sym(symbol), ex(pieces[rng() % std::size(pieces)]), sec(pieces[rng() % std::size(pieces)]),
        month(rng() % 2 ? u"202406" : u""), cp(pieces[rng() % std::size(pieces)]),
        ext(rng() % 3 ? u"" : u"PiecewiseKey=K;ExtendGreeks=5;EndTime=x");
    p->put_SecurityType(static_cast<LONG>(rng() % 11) - 1);
    p->put_Symbol(sym);
    p->put_Exchange(ex);
    p->put_Security(sec);
    p->put_Month(month);
    p->put_CallPut(cp);
    p->put_StrikePrice(strikes[rng() % std::size(strikes)]);
    p->put_ExtParam(ext);
    const LONG dataType = dataTypes[rng() % std::size(dataTypes)];
    const LONG r = rng() % 3 ? Sub(dataType, p) : Unsub(dataType, p);
    EXPECT_TRUE(r == 1 || r == 0 || r == -1 || r == -10 || r == -20) << r;
  }
  // Still serving: a plain subscription, queued behind every random request,
  // delivers.
  EXPECT_EQ(Sub(1, BySymbol(u"QX.F.TWF.TXF.202406")), 1);
  EXPECT_TRUE(WaitQuote(2));
}

// Connect, subscribe, receive, disconnect, again and again: every table
// registration made for the subscriptions (data objects, record wrappers) is
// withdrawn when the connection is released. (The host keeps the records it
// made on the first round, and their cookies, so rounds compare with the
// first one.)
TEST_F(SubscriptionTest, ConnectSubscribeDisconnectCyclesLeaveNoRegistrations) {
  std::size_t afterFirst = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    ConnectAndWait();
    const std::size_t quotes = sink->Count([](const Event& e) { return e.dispid == 2; });
    for (const char16_t* s : {u"QX.S.TWSE.2330", u"QX.F.TWF.TXF.202406", u"QX.O.TWF.TXO.202406.C.21000"})
      EXPECT_EQ(Sub(1, BySymbol(s)), 1) << cycle;
    qxtest::WaitUntil([&] { return sink->Count([](const Event& e) { return e.dispid == 2; }) >= quotes + 3; });
    ASSERT_GE(sink->Count([](const Event& e) { return e.dispid == 2; }), quotes + 3) << cycle;
    const std::size_t live = qx::com::GlobalInterfaceTableLiveCount();
    api->Disconnect();
    // Three data objects and three record wrappers leave the table.
    qxtest::WaitUntil([&] { return qx::com::GlobalInterfaceTableLiveCount() <= live - 6; });
    const std::size_t after = qx::com::GlobalInterfaceTableLiveCount();
    EXPECT_EQ(after, live - 6) << "cycle " << cycle;
    if (cycle == 0) afterFirst = after;
    EXPECT_EQ(after, afterFirst) << "cycle " << cycle;
  }
}

}  // namespace
}  // namespace coretest
