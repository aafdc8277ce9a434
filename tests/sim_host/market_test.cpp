// Live quotes of the simulated host: the records of subscribed quote topics
// (scenario instruments completed, synthetic ones while the market runs,
// empty ones while it does not) and the market generator's events.
#include <cstdlib>
#include <map>
#include <set>

#include "market_fixture.h"

namespace market_test {
namespace {

using sim::host::FieldUpdate;

// Subscribes to four instruments the scenario defines itself and checks two things at once: values
// the scenario gives come through unchanged, and fields it may leave out are filled in. IsQuote
// checks that the numbers fit together; the checks below add what depends on the security type.
TEST_F(MarketTest, ScenarioInstrumentsAreCompleteQuotesThatKeepTheirOwnValues) {
  auto& s = NewSession();
  struct Case {
    const char16_t* topic;
    LONG type;
    // Prices are integers scaled by 10^10, so 8450000000000 is 845 and 53125000000000 is 5312.5.
    // Sizes are plain counts.
    std::int64_t last, bidSize;  // as the scenario gives them
  };
  const Case cases[] = {
      {kStock, 1, 8450000000000, 120},
      {kFuture, 2, 210830000000000, 14},
      {u"QX.F.CME.ES.202406", 2, 53125000000000, 32},
      {kOption, 3, 2850000000000, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.topic));
    auto r = Subscribe(s, c.topic);
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsQuote(*r, c.type));
    EXPECT_EQ(c.last, Num(*r, kFieldLast));
    EXPECT_EQ(c.bidSize, Num(*r, kFieldBidVolume));
    // Num answers kNoValue for an absent field, so this checks presence without fixing the values.
    for (std::int32_t i :
         {kFieldTradeQuantity, kFieldTradeVolume, kFieldOpeningPrice, kFieldReferencePrice, kFieldUpperLimitPrice,
          kFieldLowerLimitPrice, kFieldYTradeVolume, kFieldFlagOfBuySell, kFieldTradeDate, kFieldOpenTime,
          kFieldCloseTime, kFieldTotalBidCount, kFieldTotalBidVolume, kFieldTotalAskCount, kFieldTotalAskVolume})
      EXPECT_NE(sim::store::kNoValue, Num(*r, i)) << i;
    EXPECT_LT(Num(*r, kFieldLowerLimitPrice), Num(*r, kFieldUpperLimitPrice));
    for (std::int32_t i : {kFieldTradeTime, kFieldLast, kFieldOpeningPrice, kFieldHighPrice})
      EXPECT_TRUE(r->String(i).has_value()) << i;
    // Futures and options carry a month, an expiry, open interest and a settlement price. A stock
    // must have no ExpiryDate key, not even a zero one.
    if (c.type != 1) {
      EXPECT_EQ(u"202406", r->String(kStringFieldMonth).value_or(u""));
      EXPECT_EQ(VT_I4, Key(*r, u"ExpiryDate").vt);
      EXPECT_GT(Num(*r, kFieldOpenInterest), 0);
      EXPECT_NE(sim::store::kNoValue, Num(*r, kFieldSettlementPrice));
    } else {
      EXPECT_EQ(VT_EMPTY, Key(*r, u"ExpiryDate").vt);
    }
  }
  auto option = Host().Record(kOption);
  // The strike is the symbol's last part at the price scale: 21000 becomes 210000000000000.
  EXPECT_EQ(210000000000000, Num(*option, kFieldStrikePrice));
  for (std::int32_t i : {kFieldImpliedVolatility, kFieldDelta, kFieldGamma, kFieldVega, kFieldTheta, kFieldRho,
                         kFieldTheory, kFieldTimeValue})
    EXPECT_NE(sim::store::kNoValue, Num(*option, i)) << i;
  // With the same scale of 10^10 this is a delta of 0.523.
  EXPECT_EQ(5230000000, Num(*option, kFieldDelta));  // the scenario's delta
  EXPECT_EQ(u"QX.F.TWF.TXF.202406", Key(*option, u"UNDERLYING").ToU16String());
  // The expiry is a day written as one integer, year first, then month and day.
  EXPECT_EQ(20240619, Key(*Host().Record(kFuture), u"ExpiryDate").ToInt32());
  EXPECT_EQ(u"Taiwan Stock Exchange", Host().Record(kStock)->String(kStringFieldExchangeName).value_or(u""));
}

// What a subscription yields depends on whether the market runs at that moment. The first topic is
// subscribed before the start and must stay as it is afterwards; the others are subscribed after
// it and must arrive as full quotes.
TEST_F(MarketTest, OtherQuoteTopicsAreSyntheticWhileTheMarketRunsAndEmptyOtherwise) {
  auto& s = NewSession();
  // Off: an empty record that a test fills by hand, and that the generator skips.
  auto empty = Subscribe(s, u"QX.S.TWSE.9999");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Number(3).has_value());
  EXPECT_EQ(VT_EMPTY, Key(*empty, u"MCODE").vt);
  // StepMarket answers the number of events it made, not the number asked for. The one subscribed
  // record is empty, so five requested steps give none.
  EXPECT_EQ(0u, Host().StepMarket(5));
  ASSERT_TRUE(Host().UpdateRecord(u"QX.S.TWSE.9999", {FieldUpdate::Number(kFieldLast, 500000000000)}));
  EXPECT_EQ(500000000000, Num(*empty, kFieldLast));

  // The start must come before the subscriptions below, and the zero rate keeps the new records
  // still, so they can be compared with a freshly computed quote.
  Host().SetMarketRate(0);  // running, but only StepMarket makes events
  Host().StartMarket();
  ASSERT_TRUE(Host().MarketRunning());
  struct Case {
    const char16_t* topic;
    LONG type;
  };
  const Case cases[] = {
      {u"QX.S.TPEX.6488", 1},
      {u"QX.F.CME.NQ.202409", 2},
      {u"QX.F2.TWF.TXF.202406^TXF.202407", 2},
      {u"QX.SP.CME.ES.X", 2},
      {u"QX.O.CME.ES.202406.P.5250.5", 3},
      {u"QX.O2.TWF.TXO.202406.C.21000^TXO.202407.C.21000", 3},
  };
  std::set<std::int64_t> lasts;
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.topic));
    auto r = Subscribe(s, c.topic);
    ASSERT_TRUE(r);
    EXPECT_TRUE(IsQuote(*r, c.type));
    // Derived from the symbol alone (on the tick the scenario gives its
    // product): the same symbol gives the same quote.
    const sim::host::RecordDef again =
        sim::host::SyntheticQuote(c.topic, sim::host::ScenarioTick(sim::host::DefaultScenario().ticks, c.topic));
    // The fresh definition is computed without the host's record. at() throws when a number is
    // missing, so an incomplete definition fails the test too.
    for (std::int32_t i : {kFieldLast, kFieldYClosedPrice, kFieldBid, kFieldAsk, kFieldTickSize})
      EXPECT_EQ(again.numbers.at(i), Num(*r, i)) << i;
    lasts.insert(Num(*r, kFieldLast));
  }
  // A set drops duplicates, so its size reaches the number of cases just when no two last prices
  // are equal.
  EXPECT_EQ(std::size(cases), lasts.size());  // different symbols, different prices
  // This strike has a decimal point, which is also the separator of the symbol's parts. 5250.5
  // must come out whole as 52505000000000, not cut to 5250.
  auto put = Host().Record(u"QX.O.CME.ES.202406.P.5250.5");
  EXPECT_EQ(52505000000000, Num(*put, kFieldStrikePrice));
  EXPECT_LT(Num(*put, kFieldDelta), 0);  // a put's delta
  EXPECT_EQ(u"QX.F.CME.ES.202406", Key(*put, u"UNDERLYING").ToU16String());
  EXPECT_EQ(u"QX.F.TWF.TXF.202406",
            Key(*Host().Record(u"QX.O2.TWF.TXO.202406.C.21000^TXO.202407.C.21000"), u"UNDERLYING").ToU16String());

  // Topics that are no symbol identifiers stay empty; so does the hand-made record.
  auto tick = Subscribe(s, u"KS.1.QX.S.TPEX.6488");
  ASSERT_TRUE(tick);
  EXPECT_EQ(u"", tick->List(sim::store::kCatAll));
  EXPECT_EQ(VT_EMPTY, Key(*empty, u"MCODE").vt);
  Host().StopMarket();
  EXPECT_FALSE(Host().MarketRunning());
}

// Makes 300 single events on three records and compares each record before and after its event.
// The market is never started here: StepMarket works without the background generator, so nothing
// else writes to the records.
TEST_F(MarketTest, EachStepIsOneUpdateListingWhatChanged) {
  auto& s = NewSession();
  auto recorder = std::make_shared<Recorder>();
  std::vector<std::shared_ptr<Record>> records;
  for (const char16_t* t : {kStock, kFuture, kOption}) {
    records.push_back(Subscribe(s, t));
    ASSERT_TRUE(records.back());
    // The listener is attached after the subscription has filled the record, so the first Take
    // must hold nothing but the first step's update.
    records.back()->Subscribe(recorder);
  }
  ASSERT_EQ(3u, Host().MarketTopicCount());
  // Field numbers as text, the form in which a notification lists them. None of them may appear in
  // an event that is not a trade.
  const std::set<std::u16string> tradeOnly = {u"2",  u"3",  u"4",  u"5",  u"6",  u"9",
                                              u"10", u"18", u"78", u"79", u"80", u"81"};
  int trades = 0, quotes = 0;
  std::set<std::int64_t> lastsSeen;
  for (int step = 0; step < 300; ++step) {
    // Which record the next event will touch is not known beforehand, so the volume and last price
    // of all three are saved.
    std::int64_t volumes[3], lasts[3];
    for (int i = 0; i < 3; ++i)
      volumes[i] = Num(*records[i], kFieldTradeVolume), lasts[i] = Num(*records[i], kFieldLast);
    ASSERT_EQ(1u, Host().StepMarket(1));
    // Notifications are delivered on store threads. Without waiting for them here, Take could run
    // too early and count this step's update in the next one.
    ASSERT_TRUE(sim::store::StoreEngine().Flush());
    auto updates = recorder->Take();
    ASSERT_EQ(1u, updates.size()) << "step " << step;
    const Update& u = updates[0];
    EXPECT_GT(u.handle, 0);  // an update, not single writes
    int which = 0;
    while (which < 3 && records[which]->Topic() != u.topic) ++which;
    ASSERT_LT(which, 3);
    const Record& r = *records[which];
    // The records stand in the order stock, future, option, so the index plus one is the expected
    // security type.
    ASSERT_TRUE(IsQuote(r, which + 1)) << "step " << step << " after " << Narrow(u.fields);
    const auto items = Items(u.fields);
    const std::set<std::u16string> listed(items.begin(), items.end());
    EXPECT_EQ(items.size(), listed.size()) << "each field once: " << Narrow(u.fields);
    // Field 3 in the list marks the event as a trade; without it the event is a change of the
    // quotes.
    if (listed.count(u"3")) {
      ++trades;
      for (const char16_t* f : {u"2", u"4", u"5", u"6", u"18"}) EXPECT_TRUE(listed.count(f)) << Narrow(u.fields);
      // The day's volume must grow by exactly the traded quantity: 100 before and a trade of 4
      // give 104.
      EXPECT_EQ(volumes[which] + Num(r, kFieldTradeQuantity), Num(r, kFieldTradeVolume));
      EXPECT_TRUE(Num(r, kFieldLast) == Num(r, kFieldBid) || Num(r, kFieldLast) == Num(r, kFieldAsk))
          << "a trade at the bid or the ask";
      // IsQuote has already established that the ask is above the bid, so the last price can equal
      // just one of them and the expected flag is unambiguous: 1 at the ask, 2 at the bid.
      EXPECT_EQ(Num(r, kFieldLast) == Num(r, kFieldAsk) ? 1 : 2, Num(r, kFieldFlagOfBuySell));
      // The set holds the price move of each trade, not the price. Raw prices of three instruments
      // would differ even if none of them ever moved.
      lastsSeen.insert(Num(r, kFieldLast) - lasts[which]);
    } else {
      ++quotes;
      for (const auto& f : items) {
        EXPECT_EQ(0u, tradeOnly.count(f)) << "a quote change moves only depth: " << Narrow(u.fields);
        const int index = std::stoi(Narrow(f));
        EXPECT_TRUE(index >= 30 && index <= 69) << Narrow(u.fields);
      }
      EXPECT_EQ(lasts[which], Num(r, kFieldLast));
      EXPECT_EQ(volumes[which], Num(r, kFieldTradeVolume));
    }
  }
  // Both kinds of event must have occurred, or one of the branches above would have checked
  // nothing.
  EXPECT_GT(trades, 0);
  EXPECT_GT(quotes, 0);
  EXPECT_GT(lastsSeen.size(), 1u);  // the last price walks
}

// Runs the same 60 steps from a fresh host for a given seed and returns the notifications with the
// final state, so that whole runs can be compared.
TEST_F(MarketTest, TheSameSeedGivesTheSameEvents) {
  auto run = [&](std::uint64_t seed) {
    // A copy of the default scenario with just the seed replaced, so a difference between two runs
    // can come from nothing else.
    sim::host::Scenario sc = sim::host::DefaultScenario();
    sc.market.seed = seed;
    Host().Reset(sc);
    sessions_.clear();
    auto& s = NewSession();
    auto recorder = std::make_shared<Recorder>();
    for (const char16_t* t : {kStock, kFuture, kOption}) Subscribe(s, t)->Subscribe(recorder);
    EXPECT_EQ(60u, Host().StepMarket(60));
    EXPECT_TRUE(sim::store::StoreEngine().Flush());
    // Each record's notifications in order (records are delivered on different store threads).
    std::map<std::u16string, std::vector<std::u16string>> seen;
    for (const Update& u : recorder->Take()) seen[u.topic].push_back(u.fields);
    std::vector<std::int64_t> state;
    for (const char16_t* t : {kStock, kFuture, kOption})
      for (std::int32_t i : {kFieldLast, kFieldTradeVolume, kFieldBid, kFieldAsk, BidVolumeField(5), AskVolumeField(5)})
        state.push_back(Num(*Host().Record(t), i));
    return std::make_pair(seen, state);
  };
  const auto first = run(7);
  // Guards the comparison below: two runs that had lost their notifications would also be equal.
  std::size_t events = 0;
  for (const auto& [topic, lists] : first.first) events += lists.size();
  EXPECT_EQ(60u, events);
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first, run(8));
}

TEST_F(MarketTest, OnlySubscribedQuoteTopicsAreWalked) {
  // Both references stay valid while sessions_ grows, because the vector holds pointers and the
  // sessions themselves do not move.
  auto& a = NewSession();
  auto& b = NewSession();
  Subscribe(a, kStock);
  Subscribe(b, kStock);
  Subscribe(a, u"PERMISSIONS.COM");      // no quote topic
  Subscribe(a, u"KS.1.QX.S.TWSE.2330");  // seeded by the instrument, but no quote topic
  // Topics are counted, not subscriptions: the stock is held by two sessions and counts once.
  EXPECT_EQ(1u, Host().MarketTopicCount());
  a.UnsubscribeTopic(kStock);
  EXPECT_EQ(1u, Host().MarketTopicCount());  // b still has it
  b.UnsubscribeTopic(kStock);
  EXPECT_EQ(0u, Host().MarketTopicCount());
  EXPECT_EQ(0u, Host().StepMarket(3));

  Subscribe(a, kFuture);
  Subscribe(a, kOption);
  sessions_[0]->Close();  // a's subscriptions go with it
  EXPECT_EQ(0u, Host().MarketTopicCount());

  Subscribe(b, kFuture);
  sim::host::RecordDef hand;
  // A last price of 10000 with a tick of 1. The scenario's own future stands at 21083, far outside
  // the tolerance of ten ticks below, so a walk still using the old record would be noticed.
  hand.numbers = {{kFieldSecurityType, 2}, {kFieldLast, 100000000000000}, {kFieldTickSize, 10000000000}};
  ASSERT_NE(0u, Host().DefineRecord(kFuture, hand));  // the walk follows the new record
  EXPECT_EQ(1u, Host().MarketTopicCount());
  EXPECT_EQ(5u, Host().StepMarket(5));
  EXPECT_LT(std::llabs(Num(*Host().Record(kFuture), kFieldLast) - 100000000000000), 10 * 10000000000LL);
  // Removing the record ends its walk although b is still subscribed to the topic.
  ASSERT_TRUE(Host().RemoveRecord(kFuture));
  EXPECT_EQ(0u, Host().MarketTopicCount());
}

TEST_F(MarketTest, StartStopAndResetLeaveNoGeneratorRunning) {
  EXPECT_FALSE(Host().MarketRunning());  // the default scenario does not start it
  EXPECT_EQ(20.0, Host().MarketRate());
  std::string error;
  // Loading a scenario with autoStart starts the generator at once, before there is a session or a
  // topic.
  ASSERT_TRUE(Host().LoadScenarioText(
      R"({"instruments": [{"symbol": "QX.S.TWSE.2330", "kind": "stock"}],
          "market": {"autoStart": true, "updatesPerSecond": 2000, "seed": 3}})",
      &error))
      << error;
  EXPECT_TRUE(Host().MarketRunning());
  EXPECT_EQ(2000.0, Host().MarketRate());
  auto& s = NewSession();
  auto r = Subscribe(s, kStock);  // a bare instrument: made a full quote, then walked
  ASSERT_TRUE(r);
  auto recorder = std::make_shared<Recorder>();
  r->Subscribe(recorder);
  // At 2000 updates a second, 20 notifications take about 10 ms; the default timeout of ten
  // seconds leaves room for a slow machine.
  EXPECT_GE(recorder->WaitCount(20), 20u);
  Host().StartMarket();  // already running: no second thread
  Host().StopMarket();
  Host().StopMarket();
  EXPECT_FALSE(Host().MarketRunning());
  // Updates made before the stop may still be on their way, so they are delivered first and the
  // count is final. IsQuote also needs the generator stopped, as it reads the fields one after
  // another.
  ASSERT_TRUE(sim::store::StoreEngine().Flush());
  const std::size_t stopped = recorder->Count();
  EXPECT_TRUE(IsQuote(*r, 1));
  Host().SetMarketRate(-5);  // ignored
  EXPECT_EQ(2000.0, Host().MarketRate());

  Host().StartMarket();
  Host().Reset();  // stops it and forgets the walked records
  EXPECT_FALSE(Host().MarketRunning());
  EXPECT_EQ(0u, Host().MarketTopicCount());
  EXPECT_EQ(20.0, Host().MarketRate());
  ASSERT_TRUE(sim::store::StoreEngine().Flush());
  const std::size_t afterReset = recorder->Count();
  // The generator ran for a moment between start and reset and may have added updates, so the
  // count may be higher than before but not lower.
  EXPECT_GE(afterReset, stopped);
  EXPECT_EQ(0u, Host().StepMarket(10));
  ASSERT_TRUE(sim::store::StoreEngine().Flush());
  // The recorder is still attached to the old record, which r keeps alive, so any further write to
  // it would show up here.
  EXPECT_EQ(afterReset, recorder->Count());
}

TEST_F(MarketTest, ManyNewQuoteTopicsAreMadeAndWalked) {
  Host().SetMarketRate(0);
  Host().StartMarket();
  auto& s = NewSession();
  constexpr int kTopics = 2000;
  for (int i = 0; i < kTopics; ++i) {
    const std::string t = "QX.S.TWSE." + std::to_string(10000 + i);
    ASSERT_NE(0, s.SubscribeTopic(std::u16string(t.begin(), t.end())));
  }
  // The topics are distinct, running from 10000 to 11999, so the count equals the number of
  // subscriptions.
  EXPECT_EQ(static_cast<std::size_t>(kTopics), Host().MarketTopicCount());
  EXPECT_EQ(5000u, Host().StepMarket(5000));
  // Checks every 97th topic, 21 records in all. With 5000 events spread over 2000 topics some may
  // not have moved, but a record must be a valid quote either way.
  for (int i = 0; i < kTopics; i += 97) {
    const std::string t = "QX.S.TWSE." + std::to_string(10000 + i);
    EXPECT_TRUE(IsQuote(*Host().Record(std::u16string(t.begin(), t.end())), 1));
  }
}

}  // namespace
}  // namespace market_test
