// InstrumentInfo over an in-memory symbol database and host: the sources in
// their order, the defaults, spread tick sizes, the cache and its clearing,
// the settings file read whole, and identifiers that answer empty.
#include "refdata/instrument_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"

namespace {

using qx::refdata::InstrumentInfo;

std::u16string U(const std::string& s) { return qx::Utf8ToUtf16(s); }
std::string N(const std::u16string& s) { return qx::Utf16ToUtf8(s); }

// In-memory symbol database. An unknown key answers empty and does not fail, and a miss counts as
// a read just like a hit, so an unchanged Reads() proves that the code under test never came here.
// The mutex lets the threaded test call it from several threads.
class FakeStore : public qx::refdata::InfoStore {
 public:
  std::u16string InformationText(std::u16string_view key) override {
    std::lock_guard lock(mu_);
    ++reads;
    auto it = info.find(N(std::u16string(key)));
    return it == info.end() ? u"" : U(it->second);
  }
  std::u16string FirstField(std::u16string_view key, std::u16string_view column, std::u16string_view table) override {
    std::lock_guard lock(mu_);
    ++reads;
    // The three parts are joined in the order table, column, symbol, so a lookup of OpenCloseTime
    // for QX.S.TWSE finds "TradingHours/OpenCloseTime/QX.S.TWSE".
    auto it = fields.find(N(std::u16string(table)) + "/" + N(std::u16string(column)) + "/" + N(std::u16string(key)));
    return it == fields.end() ? u"" : U(it->second);
  }
  void Set(const std::string& key, const std::string& json) {
    std::lock_guard lock(mu_);
    info[key] = json;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads;
  }

  // Both maps are public and SetUp fills them without the lock, which holds only while no other
  // thread uses the store. A change between calls goes through Set.
  std::map<std::string, std::string> info;    // SymbolInfo JsonString by Symbol
  std::map<std::string, std::string> fields;  // "table/column/symbol"

 private:
  std::mutex mu_;
  int reads = 0;
};

// Host double. With source 1 the information is read from the store, with source 0 it is asked
// from QueryInformation; the default here is the store.
class FakeHost : public qx::refdata::RefDataHost {
 public:
  void WriteDebugLog(std::u16string_view text) override {
    std::lock_guard lock(mu_);
    lines.push_back(N(std::u16string(text)));
  }
  std::u16string ModuleFolder() override { return U(moduleFolder); }
  std::u16string SystemName() override { return u"QX"; }
  LONG LoginType() override { return 0; }
  std::u16string GeneralServiceField(std::u16string_view) override { return {}; }
  LONG InformationSource() override { return source.load(); }
  // Tells two outcomes apart: false means there was no one to ask and leaves *answer untouched,
  // while true with an empty answer means the host was asked and knows nothing. The tests rely on
  // the difference, because the second is cached and the first is not.
  bool QueryInformation(std::u16string_view key, std::u16string_view field, std::u16string* answer) override {
    std::lock_guard lock(mu_);
    // Recorded before the bridge check, so a query that gets no answer is listed too. The same
    // "key/field" text then serves as the lookup key.
    queries.push_back(N(std::u16string(key)) + "/" + N(std::u16string(field)));
    if (!bridge) return false;
    auto it = hostInfo.find(queries.back());
    *answer = it == hostInfo.end() ? u"" : U(it->second);
    return true;
  }
  std::u16string SymbolSearchNameField(std::u16string_view key) override {
    auto it = searchNames.find(N(std::u16string(key)));
    return it == searchNames.end() ? u"" : U(it->second);
  }

  std::string moduleFolder;
  // Read without the mutex, hence atomic.
  std::atomic<LONG> source{1};
  bool bridge = true;
  std::map<std::string, std::string> hostInfo;  // "key/field"
  std::map<std::string, std::string> searchNames;
  std::vector<std::string> queries;
  std::vector<std::string> lines;

 private:
  std::mutex mu_;
};

class InstrumentInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the folders of tests running at the same time apart.
    root = std::filesystem::temp_directory_path() / ("qx_instinfo_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root / "Components" / "x64");
    std::filesystem::create_directories(root / "ComShared");
    // The settings file lies in ComShared, next to Components and two levels above the module
    // folder. That folder is handed over with its trailing slash.
    host.moduleFolder = (root / "Components" / "x64").string() + "/";
    // Until this call no answer is cached, so the tests that count reads or queries depend on it.
    info.SetSourceKnown();
    // Keys of four parts are products, those of three parts are exchanges, and a product lacking a
    // member can take it from its exchange. QX.F.CBOT is left out on purpose of the lookups: ZN
    // and ZB have no exchange object to fall back to.
    store.info = {
        {"QX.F.CME.ES", R"({"TickSize":"0.25","Multiplier.GQ2":"50","Name.ENG":"E-mini","Currency":"USD"})"},
        {"QX.F.CME", R"({"Currency":"USD","Weight":"3","Position":"db"})"},
        {"QX.F.CME.NQ", R"({"TickSize":"0.1"})"},
        {"QX.F.CME.YM", R"({"TickSize":"1","SP_TickSize":"0.5"})"},
        {"QX.F.CBOT.ZN", "{}"},
        {"QX.F.CBOT.ZB", R"({"TickSize":"0.1",)"},  // cut off
        {"QX.F.TWF.TXF", R"({"Underlying.OpenCloseTime":"084500~134500"})"},
        {"QX.O.CME", R"({"Currency":"USD-O"})"},
    };
    store.fields = {
        {"TradingHours/OpenCloseTime/QX.F.TWF.TXF", "150000~050000"},
        {"TradingHours/OpenCloseTime/QX.S.TWSE", "090000~133000"},
        {"SymbolSearch/BUnit/QX.F.CME.ES", "10"},
        {"TradingDate/TradeDate/QX.F.CME.ES", "20240614"},
    };
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next Get.
  void WriteSettings(const std::string& text) { std::ofstream(root / "ComShared" / "CustomSetting.ini") << text; }
  std::string Get(const std::string& type, const std::string& symbol, HRESULT* status = nullptr) {
    std::u16string answer;
    const HRESULT hr = info.Get(U(type), U(symbol), &answer);
    if (status) *status = hr;
    return N(answer);
  }
  // Reads the lines without the host's lock, so call it only while no other thread is logging.
  std::size_t LinesStarting(const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& l : host.lines) n += l.starts_with(prefix);
    return n;
  }

  std::filesystem::path root;
  FakeHost host;
  FakeStore store;
  // Declared after host and store because it is built on both, and so it is also destroyed before
  // them.
  InstrumentInfo info{host, store};
};

TEST_F(InstrumentInfoTest, AnswersFromTheDatabaseWithDefaultsAndFallbacks) {
  struct Case {
    const char* type;
    const char* symbol;
    const char* answer;
  };
  // The numeric types are short forms of named ones, as the first two rows show for 2 and
  // TickSize. Weight shows the fallback: NQ has none, so type 6 answers the 3 of QX.F.CME, while
  // ZN has no exchange object and answers empty.
  const Case cases[] = {
      {"2", "QX.F.CME.ES.202406", "0.25"},
      {"TickSize", "QX.F.CME.ES.202406", "0.25"},
      {"2", "QX.F.CBOT.ZN.202406", "0.001"},  // "{}": no TickSize
      {"2", "QX.F.CBOT.ZB.202406", "0.001"},  // malformed JSON
      {"2", "QX.F.SGX.XX.202406", "0.001"},   // no information at all
      {"4", "QX.F.CME.ES.202406", "50"},
      {"4", "QX.F.CME.NQ.202406", "1"},
      {"1", "QX.F.CME.NQ.202406", "1"},
      {"5", "QX.F.CME.NQ.202406", "1"},
      {"PriceExpression", "QX.F.CME.NQ.202406", "1"},
      {"6", "QX.F.CME.NQ.202406", "3"},  // the exchange's object
      {"6", "QX.F.CBOT.ZN.202406", ""},
      {"Currency", "QX.F.CME.ES", "USD"},
      {"Currency", "QX.F.U_CME.ES", "USD-O"},  // a U_ exchange falls back to the option exchange
      {"Name.ENG", "QX.F.CME.ES.HOT", "E-mini"},
      {"3", "QX.F.TWF.TXF.000000", "084500~134500"},  // the underlying's hours first
      {"3", "QX.F.TWF.TXF", "084500~134500"},
      {"3", "QX.F.TWF.TXF.202406", "150000~050000"},
      {"3", "QX.S.TWSE.2330", "090000~133000"},  // stocks: the exchange's hours
      {"BUnit", "QX.F.CME.ES.202406", "10"},
      {"TradingDate", "QX.F.CME.ES.202406", "20240614"},
      {"SpreadType", "QX.F.CME.ES.202406", "0"},
      {"SpreadType", "QX.F2.CME.ES.202406^ES.202409", "2"},
      {"SpreadType", "QX.F2.CME.ES.202406^NQ.202406", "7"},
      {"Instrument", "QX.S.TWSE.2330", "2330"},
      {"Instrument", "QX.F.CME.ES.202406", ""},
      {"Underlying.G", "QX.F.CME.ES.202406", "QX.F.CME.ES.202406"},
      {"2", "QX.X.CME.ES.202406", ""},  // unsupported type
  };
  for (const Case& c : cases) {
    HRESULT status = E_FAIL;
    EXPECT_EQ(Get(c.type, c.symbol, &status), c.answer) << c.type << " " << c.symbol;
    // An empty answer is still S_OK when the symbol has its four parts, even for an unsupported
    // type; S_FALSE is kept for symbols that are too short.
    EXPECT_EQ(status, S_OK) << c.type << " " << c.symbol;
  }
}

TEST_F(InstrumentInfoTest, FewerThanFourPartsAnswerEmptyWithSFalse) {
  for (const char* symbol : {"QX.F.CME", "QX", ""}) {
    HRESULT status = E_FAIL;
    EXPECT_EQ(Get("2", symbol, &status), "") << symbol;
    EXPECT_EQ(status, S_FALSE) << symbol;
  }
  // The parts are counted before any source is consulted.
  EXPECT_EQ(store.Reads(), 0);
}

TEST_F(InstrumentInfoTest, IdentifiersThatAreNotPlainAnswerEmptyWithoutReadingAnything) {
  // This entry and the host as source give every path something to reach: a symbol let through
  // would show up as a position answer or as a recorded query.
  WriteSettings("[PositionEffect]\nQX.F.CME.ES=1\n");
  host.source = 0;
  // The explicit length of 12 keeps the NUL and the S after it. Without it the string would end at
  // the NUL and become the plain symbol QX.F.CME.E.
  const std::string nul("QX.F.CME.E\0S", 12);
  for (const std::string& symbol :
       {std::string("QX.F.CME.../x"), std::string("QX.F.CME.ES/../x"), std::string("QX.F.CME.ES\\x"),
        std::string("QX.F..ES.1"), nul, std::string("QX.F.CME.E\nS"), std::string("QX.F.CME.E\x7fS")}) {
    for (const char* type : {"2", "Position", "ALL", "3"}) EXPECT_EQ(Get(type, symbol), "") << type << " " << symbol;
  }
  EXPECT_EQ(store.Reads(), 0);
  EXPECT_TRUE(host.queries.empty());
}

// The second leg is written without system and exchange, so ^NQ.202406 is looked up as
// QX.F.CME.NQ. A leg's SP_TickSize takes precedence over its TickSize, but only within a spread:
// YM alone has 1, in a spread 0.5.
TEST_F(InstrumentInfoTest, SpreadTickSizeIsTheSmallerOfTheTwoLegs) {
  struct Case {
    const char* symbol;
    const char* answer;
  };
  const Case cases[] = {
      {"QX.F2.CME.ES.202406^NQ.202406", "0.1"},    // 0.25 against 0.1
      {"QX.F2.CME.NQ.202406^ES.202406", "0.1"},    // either order
      {"QX.F2.CME.YM.202406^ES.202406", "0.25"},   // YM's SP_TickSize 0.5 replaces 1, ES 0.25 is smaller
      {"QX.F2.CME.ES.202406^YM.202406", "0.25"},   // the second leg's SP_TickSize 0.5 replaces 1
      {"QX.F2.CME.ES.202406^ZZ.202406", "0.001"},  // an unknown leg has the default tick
      {"QX.F2.CME.ES.202406", "0.25"},             // no second leg
  };
  for (const Case& c : cases) EXPECT_EQ(Get("2", c.symbol), c.answer) << c.symbol;
  // Five of the six symbols have two legs; the one without a second leg need not log the line.
  EXPECT_GE(LinesStarting("GetInstrumentInfo SpreadTickSize:"), 5u);
}

TEST_F(InstrumentInfoTest, AnswersAreCachedUntilCleared) {
  EXPECT_EQ(Get("2", "QX.F.CME.ES.202406"), "0.25");
  const int reads = store.Reads();
  // Changes the store behind the cache, so that from here a 0.25 can only be a cached answer and a
  // 0.5 only a fresh one.
  store.Set("QX.F.CME.ES", R"({"TickSize":"0.5"})");
  EXPECT_EQ(Get("2", "QX.F.CME.ES.202409"), "0.25") << "one entry per product";
  // The named type and the .HOT contract share the entry made by type 2 and 202406, so the key is
  // built from the resolved type and the product, not from the caller's text.
  EXPECT_EQ(Get("TickSize", "QX.F.CME.ES.HOT"), "0.25");
  EXPECT_EQ(store.Reads(), reads);
  info.ClearCache();
  EXPECT_EQ(Get("2", "QX.F.CME.ES.202406"), "0.5");
}

TEST_F(InstrumentInfoTest, AnAnswerWithoutAnyInformationObjectIsNotCached) {
  // The symbol database is not open yet: every read answers empty.
  FakeStore closed;
  InstrumentInfo early(host, closed);
  // Marks the source as known, so that the missing object is the only reason left for not caching.
  early.SetSourceKnown();
  std::u16string answer;
  early.Get(u"2", u"QX.F.CME.ES.202406", &answer);
  EXPECT_EQ(N(answer), "0.001");
  // The failed lookup is logged with the product key, without the contract month.
  EXPECT_EQ(LinesStarting("GetPLTInfo fail:QX.F.CME.ES"), 1u);
  closed.Set("QX.F.CME.ES", R"({"TickSize":"0.25"})");
  early.Get(u"2", u"QX.F.CME.ES.202406", &answer);
  EXPECT_EQ(N(answer), "0.25") << "the default was not kept";
}

TEST_F(InstrumentInfoTest, NothingIsCachedBeforeTheSourceIsKnown) {
  host.source = 0;  // the permissions' default, before they arrive
  InstrumentInfo early(host, store);
  std::u16string answer;
  early.Get(u"2", u"QX.F.CME.ES.202406", &answer);
  // The bridge is up and answers empty, which would be cached if the source were known. Kept here,
  // this 0.001 would hide the database's 0.25 below.
  EXPECT_EQ(N(answer), "0.001") << "the host has no answer";
  host.source = 1;
  early.SetSourceKnown();
  early.Get(u"2", u"QX.F.CME.ES.202406", &answer);
  EXPECT_EQ(N(answer), "0.25");
}

// The joined answer is an object with two members, the product key first and the exchange key
// second, each holding its source object unchanged. One missing object becomes {}, but when both
// are missing or one is malformed the whole answer is empty.
TEST_F(InstrumentInfoTest, AllJoinsTheProductAndExchangeObjects) {
  EXPECT_EQ(Get("ALL", "QX.F.CME.NQ.202406"),
            R"({"QX.F.CME.NQ":{"TickSize":"0.1"},"QX.F.CME":{"Currency":"USD","Weight":"3","Position":"db"}})");
  EXPECT_EQ(Get("ALL", "QX.F.CBOT.ZN.202406"), R"({"QX.F.CBOT.ZN":{},"QX.F.CBOT":{}})");
  EXPECT_EQ(LinesStarting("GetInstrumentInfo ALL isEmpty:QX.F.CBOT"), 1u);
  EXPECT_EQ(Get("ALL", "QX.F.CBOT.ZB.202406"), "") << "malformed";
  EXPECT_EQ(Get("ALL", "QX.F.SGX.XX.202406"), "");
}

TEST_F(InstrumentInfoTest, TheHostAnswersWhenTheInformationComesFromIt) {
  host.source = 0;
  host.hostInfo = {{"QX.F.CME.ES/TickSize", "0.75"}, {"QX.F.CME.NQ/ALL", R"({"x":"1"})"}};
  EXPECT_EQ(Get("2", "QX.F.CME.ES.202406"), "0.75");
  // The host's empty answer leads to the same default as an empty database.
  EXPECT_EQ(Get("2", "QX.F.CME.NQ.202406"), "0.001");
  // The host's text for ALL is passed on as it is, without the joining by product and exchange
  // that the database source does.
  EXPECT_EQ(Get("ALL", "QX.F.CME.NQ.202406"), R"({"x":"1"})");
  EXPECT_EQ(Get("ALL", "QX.F.CME.ES.202406"), "{}");
  EXPECT_EQ(Get("ALL", "QX.F.CME.ES.202406"), "{}") << "an empty cached value";
  EXPECT_EQ(Get("2", "QX.F.CME.ES.202406"), "0.75");
  // Six calls made four queries: the repeated ALL and TickSize for ES came from the cache, even
  // though the ALL answer was empty. The numeric type 2 reaches the host under its name TickSize.
  EXPECT_EQ(host.queries, (std::vector<std::string>{"QX.F.CME.ES/TickSize", "QX.F.CME.NQ/TickSize", "QX.F.CME.NQ/ALL",
                                                    "QX.F.CME.ES/ALL"}));
  EXPECT_EQ(store.Reads(), 0);

  // Without a bridge nothing is kept: the next call asks again.
  host.bridge = false;
  EXPECT_EQ(Get("2", "QX.F.CME.YM.1"), "0.001");
  host.bridge = true;
  host.hostInfo["QX.F.CME.YM/TickSize"] = "5";
  EXPECT_EQ(Get("2", "QX.F.CME.YM.1"), "5");
}

TEST_F(InstrumentInfoTest, TheSettingsFileOverridesAndCompletesTheSources) {
  // A value longer than any fixed buffer, the wanted member at its end.
  const std::string filler(400, 'x');
  // TickSize comes after 400 filler characters, so a value cut at a shorter length would be broken
  // JSON and give the default 0.001. The ZB entry is broken on purpose, as is its object in the
  // database.
  WriteSettings("[PositionEffect]\nQX.F.CME.ES=2\nQX.F.CBOT=3\n[Security.Info]\nQX.F.CBOT.ZN={\"Filler\":\"" + filler +
                "\",\"TickSize\":\"0.015625\"}\nQX.F.CME={\"Duration\":\"GTC\"}\nQX.F.CBOT.ZB={\"TickSize\":\n");
  EXPECT_EQ(Get("Position", "QX.F.CME.ES.202406"), "2") << "over the information object";
  // Neither QX.F.CME.NQ nor QX.F.CME is listed under PositionEffect, so the exchange object's own
  // Position answers.
  EXPECT_EQ(Get("Position", "QX.F.CME.NQ.202406"), "db");
  EXPECT_EQ(Get("Position", "QX.F.CBOT.ZN.202406"), "3") << "the exchange key";
  // The database object for ZN exists but is empty, so the settings file fills in the missing
  // member.
  EXPECT_EQ(Get("2", "QX.F.CBOT.ZN.202406"), "0.015625");
  EXPECT_EQ(Get("8", "QX.F.CME.NQ.202406"), "GTC");
  EXPECT_EQ(Get("2", "QX.F.CBOT.ZB.202406"), "0.001") << "malformed JSON in the settings file";
  // The last two folders of the module path are dropped and ComShared takes their place.
  EXPECT_EQ(qx::refdata::CustomSettingsPath(u"/opt/v/Components/x64/"), u"/opt/v/ComShared/CustomSetting.ini");
}

TEST_F(InstrumentInfoTest, CallsOnManyThreadsWhileTheCacheIsEmptied) {
  std::atomic<bool> stop{false};
  // The threads only count mismatches; the one check is made after all of them have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Even threads
    // ask for a plain contract, odd ones for a spread, which needs two legs.
    threads.emplace_back([&, t] {
      const std::string symbol = t % 2 ? "QX.F2.CME.ES.202406^NQ.202406" : "QX.F.CME.ES.202406";
      const std::string expected = t % 2 ? "0.1" : "0.25";
      while (!stop.load()) {
        // The store never changes here, so a clearing in the middle of a call may cost another
        // read but must not alter the answer, for example to the default 0.001.
        if (Get("2", symbol) != expected) wrong.fetch_add(1);
        if (Get("ALL", "QX.F.CME.NQ.1").empty()) wrong.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) info.ClearCache();
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
