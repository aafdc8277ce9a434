// The rights SubQuote checks, end to end: the whitelist of a restricted
// application, the exchange permission keys (and those of spreads), and the
// requests that are always permitted (user-defined index series, greeks of a
// user-defined symbol). The stock limit list: stock_limit_test.cpp.
#include <string>
#include <vector>

#include "core_fixture.h"

namespace coretest {
namespace {

using sim::host::Control;
using sim::host::FieldUpdate;

class PermissionTest : public ClientTest {
 protected:
  void TearDown() override {
    if (api) api->Disconnect();
    ClientTest::TearDown();
  }
  // Connects, waits for "System Connected" and for the data core (so that
  // accepted requests of any data type answer 1).
  void ConnectAndWait(const char16_t* appId = u"API") {
    ASSERT_NO_FATAL_FAILURE(LogIn(api, sink, appId));
    DataCoreUp(sink);
  }
  // A new object in place of the fixture's, with the sink (its record of
  // the old object's events emptied) advised to it.
  void Renew() {
    api->Disconnect();
    point->Unadvise(cookie);
    {
      std::lock_guard lock(Sink::mu);
      sink->events.clear();
    }
    api = CreateQuoteAPI();
    ASSERT_TRUE(api);
    point = PointOf(api);
    ASSERT_TRUE(point);
    ASSERT_HRESULT_SUCCEEDED(point->Advise(sink, &cookie));
  }
  // Updates a permission record and waits until the handler has read it
  // (the first update of a permission record files it, with a log line).
  void UpdatePermission(std::u16string_view key, const std::vector<FieldUpdate>& items) {
    ASSERT_TRUE(Control().UpdateRecord(u"PERMISSIONS." + std::u16string(key), items));
    ASSERT_TRUE(sim::store::StoreEngine().Flush());
  }
  static bool IsBadParameters(const Event& e) { return IsCmd(e, 1, 4, u"Bad Parameters in SubQuote"); }

  struct Case {
    const char16_t* symbol;
    LONG dataType;
    LONG result;
    bool message;  // "Bad Parameters in SubQuote" comes with the refusal
  };
  // Runs the cases; each refusal sends the bad-parameters message exactly
  // when the case says so.
  void Check(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) {
      SCOPED_TRACE(qx::Utf16ToUtf8(c->symbol) + " " + std::to_string(c->dataType));
      const std::size_t before = sink->Count(IsBadParameters);
      LONG r = -100;
      ASSERT_HRESULT_SUCCEEDED(api->SubQuote(c->dataType, BySymbol(c->symbol).Get(), &r));
      EXPECT_EQ(r, c->result);
      ASSERT_TRUE(DrainEvents());
      EXPECT_EQ(sink->Count(IsBadParameters), before + (c->message ? 1u : 0u));
    }
  }
};

TEST_F(PermissionTest, WhitelistOfARestrictedApplication) {
  struct Run {
    const char16_t* appId;   // "TRIALKEY..." is an "API" application in the host's "PERMISSIONS.COM"
    const char16_t* listed;  // "PERMISSIONS.VantoAPI" SubQuote
    std::vector<Case> cases;
  };
  const Run runs[] = {
      {u"TRIALKEY0000000000000000000000AP",
       u"QX.S.TWSE|QX.F.CME.NQ",
       {
           {u"QX.S.TWSE.2330", 1, 1, false},      // three fields listed
           {u"QX.F.CME.NQ.202406", 1, 1, false},  // four fields listed
           {u"QX.S.TPEX.6488", 1, -10, false},    // not listed: refused without a message
           {u"QX.F.CME.ES.202406", 1, -10, false},
           {u"QX.S.TPEX.6488", 7, -10, false},  // before the data type 7 exemption
           {u"QX.S.NOEX.1", 2, -10, false},     // the whitelist answers first
       }},
      // An application that is not restricted: the list does not apply.
      {u"API", u"QX.S.TWSE", {{u"QX.S.TPEX.6488", 1, 1, false}, {u"QX.S.NOEX.1", 2, -10, true}}},
      // Restricted, but nothing listed: nothing is refused by the list.
      {u"TRIALKEY0000000000000000000000AP", u"", {{u"QX.S.TPEX.6488", 1, 1, false}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(qx::Utf16ToUtf8(run.appId) + " / " + qx::Utf16ToUtf8(run.listed));
    Control().Reset();
    Renew();
    ConnectAndWait(run.appId);
    UpdatePermission(u"COM", {FieldUpdate::Field(u"Marker", Variant(std::int32_t{1}))});
    UpdatePermission(u"VantoAPI", {FieldUpdate::Field(u"SubQuote", Variant(run.listed))});
    Check(run.cases.data(), run.cases.data() + run.cases.size());
  }
}

TEST_F(PermissionTest, ExchangePermissionKeysAndThoseOfSpreads) {
  ConnectAndWait();
  // Only the product of SGX CN is permitted, none of SGX as a whole.
  UpdatePermission(u"EXCHANGES", {FieldUpdate::Field(u"QX.F.SGX.CN", Variant(u"1"))});
  const Case cases[] = {
      {u"QX.F.SGX.CN.202406", 2, 1, false},  // the product's key
      {u"QX.F.SGX.CN/Q1", 2, 1, false},      // the product is read before "/Q"
      {u"QX.F.SGX.FEF.202406", 2, -10, true},
      {u"QX.F.TWF.TXF.202406", 2, 1, false},  // the exchange's key
      // Spreads: greeks (6) and greeks bars (9) ask the future's keys.
      {u"QX.F2.TWF.TXF.202406^TXF.202407", 6, 1, false},
      {u"QX.F2.TWF.TXF.202406^TXF.202407", 9, 1, false},
      {u"QX.F2.TWF.TXF.202406^TXF.202407", 2, -10, true},  // "QX.F2.TWF" is not permitted
      {u"QX.F2.SGX.CN.202406^CN.202407", 6, 1, false},
      {u"QX.F2.SGX.FEF.202406^FEF.202407", 9, -10, true},
  };
  Check(std::begin(cases), std::end(cases));
  // A spread exchange of its own.
  UpdatePermission(u"EXCHANGES", {FieldUpdate::Field(u"QX.F2.TWF", Variant(u"1"))});
  const Case spread[] = {{u"QX.F2.TWF.TXF.202406^TXF.202408", 2, 1, false}};
  Check(std::begin(spread), std::end(spread));
}

TEST_F(PermissionTest, UserDefinedIndexSeriesAndGreeksOfUserDefinedSymbolsAreAlwaysPermitted) {
  ConnectAndWait();
  // None of these symbols has an exchange permission.
  const Case cases[] = {
      {u"UD.AEQ.IDX1", 4, 1, false},                                 // "KSUD" bars
      {u"UD.AEQ.IDX1", 5, 1, false},                                 // "KSUD.D" bars
      {u"UD.AEQ.IDX1", 2, -10, true},                                // ticks are "KS": checked
      {u"UD.AEQ.IDX1", 6, 1, false},                                 // greeks of a user-defined symbol
      {u"MY.SYMBOL", 6, 1, false},    {u"MY.SYMBOL", 9, -10, true},  // greeks bars are checked
      {u"QX.S.NOEX.1", 6, -10, true},                                // a stock is not user-defined
      {u"QX.S.NOEX.1", 4, -10, true},
  };
  Check(std::begin(cases), std::end(cases));
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--Topic:OPT.REAL.MY.SYMBOL"));
  EXPECT_TRUE(HasLogLine(u"QuoteAPI64--subquote:KSUD.1.0.0.0.UD.AEQ.IDX1"));
}

}  // namespace
}  // namespace coretest
