// The host and the installation's symbol database tell one truth: the
// default scenario's hot and QUT month records, its instrument codes,
// security information, futures-to-option map and instruments, the tick grid
// of the market's quotes and the information query all agree with the
// database the build wrote (read here with SQLite, as the component reads it).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/utf.h"
#include "market_fixture.h"
#include "sim/host/host_link.h"
#include "sim/host/scenario.h"

namespace {

using namespace market_test;

// The installation's symbol database, read-only.
class SymbolDb {
 public:
  // SQLite usually hands out a handle even when opening fails, so it is closed here as well. The
  // null pointer left behind is what Open reports on.
  SymbolDb() {
    const std::string path = std::string(QX_ROOT_DIR) + "/VantoRelease/Data/API/Plumtart_QX.db";
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  // Closing a null handle does nothing, so a failed open needs no special case.
  ~SymbolDb() { sqlite3_close(db_); }
  bool Open() const { return db_ != nullptr; }
  // The first row's columns of a query with text parameters; empty when none.
  std::vector<std::string> Row(const char* sql, const std::vector<std::string>& params) const {
    // An empty result stands for a statement that does not compile as well as for a query without
    // rows.
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return out;
    // SQLite numbers parameters from 1, so params[0] fills ?1. SQLITE_TRANSIENT makes it keep its
    // own copy of the text.
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // A NULL column becomes an empty string, so the column positions stay as the query lists
        // them.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        out.emplace_back(t ? t : "");
      }
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const char* sql, const std::vector<std::string>& params) const {
    // No row and a NULL or empty first column look the same to the caller: an empty string.
    const std::vector<std::string> r = Row(sql, params);
    return r.empty() ? std::string() : r[0];
  }
  // A string member of the information object of `key`.
  std::string Info(const std::string& key, const std::string& member) const {
    // A plain text search, not a JSON parser. It needs the compact form without a space after the
    // colon, and a string value without escaped quotes. For {"TickSize":"0.25"} the tag ends just
    // before 0.25 and the next quote ends the value.
    const std::string json = One("SELECT JsonString FROM SymbolInfo WHERE Symbol = ?1", {key});
    const std::string tag = "\"" + member + "\":\"";
    const std::size_t at = json.find(tag);
    if (at == std::string::npos) return {};
    const std::size_t from = at + tag.size();
    return json.substr(from, json.find('"', from) - from);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Answers -1 for text that is not a tick. A valid quote has a positive tick, so a missing or
// unreadable database value cannot pass as equal to it.
std::int64_t Scaled(const std::string& text) {
  std::int64_t tick = 0;
  return sim::host::ScaledTick(qx::Utf8ToUtf16(text), &tick) ? tick : -1;
}

// The first four parts: QX.F.CME.ES of QX.F.CME.ES.202406; a security's own identifier.
std::string ProductKey(const std::string& symbol) {
  // Cuts at the fourth dot. In QX.F.CME.ES.202406 the dots are at 2, 4, 8 and 11, and the first 11
  // characters are QX.F.CME.ES. QX.S.TWSE.2330 has just three dots and is returned whole.
  std::size_t end = 0;
  for (int parts = 0; parts < 4; ++parts) {
    // After the first round the search starts one past the dot just found; otherwise it would find
    // the same dot again.
    end = symbol.find('.', end + (parts > 0));
    if (end == std::string::npos) return symbol;
  }
  return symbol.substr(0, end);
}

// The fields of a default scenario record as UTF-8 text, so they compare directly with SQLite's
// results. A topic without a record gives an empty map.
std::map<std::string, std::string> FieldsOf(std::u16string_view topic) {
  std::map<std::string, std::string> out;
  for (const auto& [name, def] : sim::host::DefaultScenario().records)
    if (name == topic)
      for (const auto& [field, value] : def.fields) out[qx::Utf16ToUtf8(field)] = qx::Utf16ToUtf8(value.ToU16String());
  return out;
}

// Adds the database to the market fixture. Each test has its own fixture object and so its own
// connection.
class ReferenceAgreementTest : public MarketTest {
 protected:
  void SetUp() override {
    MarketTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use db_ without
    // checking it again.
    ASSERT_TRUE(db_.Open()) << "the build writes the installation's symbol database";
  }
  SymbolDb db_;
};

// Products on several exchanges: futures with monthly, quarterly and grain
// cycles, options on futures and on a fund.
const char* const kProducts[] = {"QX.F.CFFEX.IF",   "QX.F.TWF.TXF", "QX.F.CME.ES", "QX.F.CBOT.ZC",   "QX.F.HKEX.HSI",
                                 "QX.F.EUREX.FDAX", "QX.O.TWF.TXO", "QX.O.CME.ES", "QX.O.SSE.510050"};

// Takes the month records' own values and looks them up in the database, then checks that they fit
// the product: active, in order of expiry and, for the quarterly words, in a quarterly month.
TEST_F(ReferenceAgreementTest, HotAndQutMonthsNameListedContractsOfTheirProduct) {
  const auto hot = FieldsOf(u"HOTMONTHTABLE");
  const auto qut = FieldsOf(u"QUTMONTHTABLE");
  for (const char* product : kProducts) {
    SCOPED_TRACE(product);
    const std::string key = product;
    // The third letter group decides how a month is looked up: a future's month is a symbol of its
    // own, while an option's month is just the prefix of its series.
    const bool future = key.starts_with("QX.F.");
    ASSERT_TRUE(hot.count(key + ".HOT")) << "every product with a listed month has its hot month";
    const std::string first = hot.at(key + ".HOT"), second = hot.at(key + ".HOT2");
    EXPECT_TRUE(first.starts_with(key + ".")) << first;
    EXPECT_TRUE(second.starts_with(key + ".")) << second;
    // A future's hot month is a listed, active contract row; an option's is
    // the month of listed active series.
    const char* contract = future ? "SELECT Status, ExpDate FROM SymbolSearch WHERE Symbol = ?1"
                                  : "SELECT Status, ExpDate FROM SymbolSearch WHERE Symbol LIKE ?1 || '.%' LIMIT 1";
    // Index 0 of each row is the status and index 1 the expiry. For an option, any one series of
    // the month stands for it.
    const std::vector<std::string> a = db_.Row(contract, {first}), b = db_.Row(contract, {second});
    ASSERT_EQ(a.size(), 2u) << first;
    ASSERT_EQ(b.size(), 2u) << second;
    EXPECT_EQ(a[0], "1");
    EXPECT_EQ(b[0], "1");
    // Expiries are text of fixed width with the year first, so comparing the strings compares the
    // days.
    EXPECT_LE(a[1], b[1]) << "the second hot month expires no earlier";
    // No active contract of the product expires more than three days before the hot one.
    EXPECT_EQ(db_.One("SELECT COUNT(*) FROM SymbolSearch WHERE Symbol LIKE ?1 || '.%' AND Status = '1' AND "
                      "ExpDate < ?2 AND julianday(substr(ExpDate,1,4)||'-'||substr(ExpDate,5,2)||'-'||"
                      "substr(ExpDate,7,2)) - julianday('2024-05-17') >= 3",
                      {key, a[1]}),
              "0");
    if (!future) continue;
    for (const char* word : {".QUT", ".QUT2"}) {
      if (!qut.count(key + word)) continue;  // a product listing fewer quarterly months
      const std::string q = qut.at(key + word);
      // The last two characters are the month: 06 leaves no remainder when divided by 3, 07 leaves
      // 1.
      EXPECT_EQ(std::stoi(q.substr(q.size() - 2)) % 3, 0) << q << " is a quarterly month";
      EXPECT_EQ(db_.One("SELECT Status FROM SymbolSearch WHERE Symbol = ?1", {q}), "1") << q;
      // Both symbols share the product prefix and end in year and month, so text order is month
      // order.
      EXPECT_GE(q, first) << "from the hot month on";
    }
  }
  EXPECT_EQ(qut.at("QX.F.TWF.TXF.QUT"), "QX.F.TWF.TXF.202406");
  EXPECT_EQ(qut.at("QX.F.TWF.TXF.QUT2"), "QX.F.TWF.TXF.202409");
  // Every field of both records names a product of the database.
  for (const auto* table : {&hot, &qut})
    for (const auto& [field, value] : *table) {
      // Drops the word after the last dot: QX.F.CME.ES.HOT2 becomes QX.F.CME.ES.
      const std::string product = field.substr(0, field.rfind('.'));
      EXPECT_NE(db_.One("SELECT Symbol FROM SymbolInfo WHERE Symbol = ?1", {product}), "") << field;
    }
}

TEST_F(ReferenceAgreementTest, InstrumentCodesInformationAndTheFutureOptionMapAreTheDatabases) {
  for (const auto& [symbol, code] : FieldsOf(u"Symbol.Search.Name"))
    EXPECT_EQ(code, db_.One("SELECT Instrument FROM SymbolSearch WHERE Symbol = ?1", {symbol})) << symbol;
  const auto info = FieldsOf(u"Security.Info");
  // With an empty map the loop below would pass without comparing anything.
  EXPECT_FALSE(info.empty());
  for (const auto& [key, json] : info)
    EXPECT_EQ(json, db_.One("SELECT JsonString FROM SymbolInfo WHERE Symbol = ?1", {key})) << key;

  // The map is not a record but the answer of a rule, found by the rule's value.
  std::string map;
  for (const sim::host::AnswerRule& r : sim::host::DefaultScenario().rules)
    if (r.value == u"FutOptMap") map = qx::Utf16ToUtf8(r.answer.ToU16String());
  ASSERT_FALSE(map.empty());
  std::size_t entries = 0;
  for (std::size_t pos = 0; pos < map.size();) {
    // Entries are separated by commas. The last one has none after it and ends at the end of the
    // text; pos then passes the size and the loop stops.
    std::size_t end = map.find(',', pos);
    if (end == std::string::npos) end = map.size();
    const std::string entry = map.substr(pos, end - pos);
    pos = end + 1;
    ++entries;
    const std::size_t colon = entry.find(':');
    ASSERT_NE(colon, std::string::npos) << entry;
    // An entry names both products without their type prefix: TWF.TXF:TWF.TXO stands for
    // QX.F.TWF.TXF and QX.O.TWF.TXO. The check goes from the option to its underlying future.
    const std::string future = "QX.F." + entry.substr(0, colon), option = "QX.O." + entry.substr(colon + 1);
    EXPECT_EQ(db_.Info(option, "Underlying.F"), future) << entry;
  }
  EXPECT_GE(entries, 10u);
}

TEST_F(ReferenceAgreementTest, ScenarioInstrumentsHaveTheDatabasesNamesAndTicks) {
  auto& s = NewSession();
  const auto& instruments = sim::host::DefaultScenario().instruments;
  ASSERT_EQ(instruments.size(), 4u);
  for (const sim::host::InstrumentDef& ins : instruments) {
    const std::string symbol = qx::Utf16ToUtf8(ins.symbol);
    SCOPED_TRACE(symbol);
    EXPECT_EQ(qx::Utf16ToUtf8(ins.name), db_.One("SELECT Name FROM SymbolSearch WHERE Symbol = ?1", {symbol}));
    // The tick belongs to the product, so a contract symbol is first cut down to its product key;
    // a stock is its own key.
    const std::string key = ProductKey(symbol);
    auto r = Subscribe(s, ins.symbol);
    ASSERT_TRUE(r);
    // The type comes from the record itself, so this checks that the quote is consistent, not
    // which type it has.
    EXPECT_TRUE(IsQuote(*r, Num(*r, kFieldSecurityType)));
    EXPECT_EQ(Num(*r, kFieldTickSize), Scaled(db_.Info(key, "TickSize"))) << key;
    EXPECT_EQ(qx::Utf16ToUtf8(r->String(kStringFieldSecurityName).value_or(u"")), qx::Utf16ToUtf8(ins.name));
  }
}

TEST_F(ReferenceAgreementTest, TheMarketQuotesContractsOnTheDatabasesTickGrid) {
  // Rate zero with the market started: subscriptions get synthetic quotes, and prices move just
  // when StepMarket is called below.
  Host().SetMarketRate(0);
  Host().StartMarket();
  auto& s = NewSession();
  struct Case {
    const char* product;  // a product key
    const char* like;     // rows of the product to quote
  };
  // The patterns ending in 20% keep rows whose last part begins with 20, as a year and month does.
  // The two securities are matched by their full symbol.
  const Case cases[] = {
      {"QX.F.CFFEX.IF", "QX.F.CFFEX.IF.20%"},   {"QX.F.CME.6E", "QX.F.CME.6E.20%"},
      {"QX.F.CBOT.ZN", "QX.F.CBOT.ZN.20%"},     {"QX.F.TWF.GDF", "QX.F.TWF.GDF.20%"},
      {"QX.O.CME.ES", "QX.O.CME.ES.%"},         {"QX.O.CBOT.OZC", "QX.O.CBOT.OZC.%"},
      {"QX.F2.CBOT.ZC", "QX.F2.CBOT.ZC.%"},     {"QX.S.SSE.510050", "QX.S.SSE.510050"},
      {"QX.S.TWSE.IX0001", "QX.S.TWSE.IX0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    // One takes the first row, which with this order is the active contract that expires soonest.
    const std::string symbol =
        db_.One("SELECT Symbol FROM SymbolSearch WHERE Symbol LIKE ?1 AND Status = '1' ORDER BY ExpDate", {c.like});
    ASSERT_FALSE(symbol.empty());
    // A spread's tick is its product's spread tick.
    const std::string info = std::string(c.product).starts_with("QX.F2.")
                                 ? db_.Info("QX.F." + std::string(c.product).substr(6), "SP_TickSize")
                                 : db_.Info(c.product, "TickSize");
    // For QX.F2.CBOT.ZC the six characters of the prefix are replaced, so the spread tick is read
    // from QX.F.CBOT.ZC.
    const std::int64_t tick = Scaled(info);
    ASSERT_GT(tick, 0) << info;
    auto r = Subscribe(s, qx::Utf8ToUtf16(symbol));
    ASSERT_TRUE(r);
    EXPECT_EQ(Num(*r, kFieldTickSize), tick) << symbol;
    // Earlier cases stay subscribed, so from the second case on the 20 events are shared among the
    // topics gathered so far, not reserved for this one.
    EXPECT_EQ(Host().StepMarket(20), 20u);
    EXPECT_TRUE(IsQuote(*r, Num(*r, kFieldSecurityType))) << "prices stay on the grid as the market moves";
  }
}

TEST_F(ReferenceAgreementTest, TheInformationQueryAnswersFromTheSameDatabase) {
  // Points the host at the same installation folder that SymbolDb opens, before the session
  // connects and asks.
  sim::host::SetInstallationRoot(qx::Utf8ToUtf16(std::string(QX_ROOT_DIR) + "/VantoRelease/"));
  auto& s = NewSession();
  ASSERT_EQ(s.Connect(u"127.0.0.1", u"QX", u"API", 0).vt, VT_EMPTY);
  for (const char* key : {"QX.F.CME.ES", "QX.O.TWF.TXO", "QX.S.TWSE.2330", "QX.F.CFFEX.IF"}) {
    SCOPED_TRACE(key);
    for (const char* field : {"TickSize", "Currency", "Name.ENG"}) {
      Variant name(std::u16string_view(qx::Utf8ToUtf16(field)));
      // The product key is passed as text and the wanted member through the Variant. Name.ENG is
      // one member name with a dot in it, and Info searches for it in that form as well.
      const Variant answer = s.Query(104, 1, qx::Utf8ToUtf16(key), &name);
      EXPECT_EQ(qx::Utf16ToUtf8(answer.ToU16String()), db_.Info(key, field)) << field;
    }
  }
}

}  // namespace
