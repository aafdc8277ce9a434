// The underlying fields of InstrumentInfo over an in-memory symbol database
// and host, with the names resolving through SymbolNames: options, futures
// and stocks with and without symbol-mapping entries, the caching of the
// answers, and the greeks underlying by the host's settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/utf.h"
#include "refdata/instrument_info.h"
#include "refdata/symbol_names.h"

namespace {

// Checks how InstrumentInfo works out an instrument's underlying when its collaborators are
// in-memory doubles. It takes records from Store, month tables, the option map and greeks settings
// from Host, and goes through Links for contract names and searches. SymbolNames, behind Links, is
// itself built on the same InstrumentInfo, so the objects form a circle that SetUp closes before
// any query. Tests change the maps between queries and use read counts and log lines to tell a
// fresh answer from a kept one.
std::u16string U(const std::string& s) { return qx::Utf8ToUtf16(s); }
std::string N(std::u16string_view s) { return qx::Utf16ToUtf8(std::u16string(s)); }

class Store : public qx::refdata::InfoStore {
 public:
  std::u16string InformationText(std::u16string_view key) override {
    // Records and names share this counter, so an unchanged value means the database was not
    // touched at all.
    ++reads;
    auto it = info.find(N(key));
    return it == info.end() ? u"" : U(it->second);
  }
  std::u16string FirstField(std::u16string_view key, std::u16string_view column, std::u16string_view table) override {
    ++reads;
    auto it = names.find(N(key));
    return column == u"Name" && table == u"SymbolSearch" && it != names.end() ? U(it->second) : u"";
  }
  std::map<std::string, std::string> info, names;
  int reads = 0;
};

class Host : public qx::refdata::RefDataHost {
 public:
  void WriteDebugLog(std::u16string_view text) override { lines.push_back(N(text)); }
  std::u16string ModuleFolder() override { return U(moduleFolder); }
  std::u16string SystemName() override { return u"QX"; }
  LONG LoginType() override { return 0; }
  std::u16string GeneralServiceField(std::u16string_view) override { return {}; }
  LONG InformationSource() override { return 1; }
  std::u16string MonthTableField(MonthTable table, std::u16string_view field) override {
    return Find(table == MonthTable::kHot ? hot : qut, field);
  }
  // A miss empties *option as well as returning false, and an entry mapped to empty text counts as
  // a miss.
  bool LookupFutureOption(std::u16string_view key, std::u16string* option) override {
    *option = Find(futOpt, key);
    return !option->empty();
  }
  std::u16string GreeksSettingsField(std::u16string_view key) override { return Find(greeks, key); }
  LONG GreeksSettingsStatus() override { return greeksStatus; }
  std::u16string GreeksAdapter() override { return U(adapter); }

  std::size_t Count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
  // For lines whose tail the test does not pin down, such as the result at the end.
  std::size_t CountStarting(const std::string& prefix) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  std::string moduleFolder;
  std::map<std::string, std::string> hot, qut, futOpt, greeks;
  LONG greeksStatus = 0;
  std::string adapter;
  std::vector<std::string> lines;

 private:
  static std::u16string Find(const std::map<std::string, std::string>& m, std::u16string_view key) {
    auto it = m.find(N(key));
    return it == m.end() ? u"" : U(it->second);
  }
};

// The names and a search that finds the listed option products.
class Links : public qx::refdata::UnderlyingLinks {
 public:
  std::u16string RealUnderlying(std::u16string_view option, std::u16string_view underlying,
                                std::u16string_view month) override {
    return names->GetRealUnderlyingF(option, underlying, month);
  }
  std::u16string ContractName(std::u16string_view id) override { return names->ContractName(id); }
  bool SearchFinds(LONG symbolType, std::u16string_view keyword) override {
    // Kept as type and keyword in call order, for example "3:QX.O.TWF.TXO", so a test can check
    // which searches ran and that no others did.
    searches.push_back(std::to_string(symbolType) + ":" + N(keyword));
    return searchable.count(N(keyword)) > 0;
  }
  bool NamesReadable() override { return readable; }
  // Only changes what NamesReadable reports. The Store goes on answering, so a test of an unopened
  // database must empty store.names as well.
  bool readable = true;
  // Null until SetUp assigns it; the forwarding methods use it unchecked, so no name may be
  // resolved earlier.
  qx::refdata::SymbolNames* names = nullptr;
  std::set<std::string> searchable;
  std::vector<std::string> searches;
};

class UnderlyingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of tests running side by side apart.
    root = std::filesystem::temp_directory_path() / ("qx_underlying_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root / "Components" / "x64");
    std::filesystem::create_directories(root / "ComShared");
    // The settings file is found from this folder: WriteSettings puts it in ComShared, two levels
    // up from Components/x64.
    host.moduleFolder = (root / "Components" / "x64").string() + "/";
    links.names = &names;
    links.searchable = {"QX.O.TWF.TXO", "QX.O.CME.ES"};
    info.SetSourceKnown();
    // The futures records carry no underlying fields, so an answer for a future has to come
    // through its option product or a mapping entry.
    store.info = {
        {"QX.O.TWF.TXO", R"({"Underlying":"QX.F.TWF.TXF","Underlying.F":"QX.F.TWF.TXF"})"},
        {"QX.O.CME.ES", R"({"Underlying":"QX.F.CME.ES","Underlying.F":"QX.F.CME.ES"})"},
        {"QX.O.TWSE.2330", R"({"Underlying":"QX.S.TWSE.2330"})"},
        {"QX.O.SGX.TWN", R"({"Underlying":"QX.F.U_SGX.TWN","Underlying.F":"QX.F.U_SGX.TWN"})"},
        {"QX.O.SSE.510050", R"({"Underlying":"QX.S.SSE.510050"})"},
        {"QX.O.SSE.510050M", R"({"SetPRIADJ":"1"})"},
        {"QX.F.TWF.TXF", R"({"TickSize":"1"})"},
        {"QX.F.CME.ES", R"({"TickSize":"0.25"})"},
        {"QX.S.TWSE.2330", R"({"TickSize":"0.5"})"},
        {"QX.F.SGX.TW", R"({"TickSize":"0.1"})"},
    };
    // These rows decide which contracts exist. TXF has only 202406, so TXF 202409 falls back to
    // the U_ form, while ES has both months.
    store.names = {{"QX.F.TWF.TXF.202406", "TXF 202406"},
                   {"QX.F.CME.ES.202406", "ES 202406"},
                   {"QX.F.CME.ES.202409", "ES 202409"},
                   {"QX.F.TWF.CDF.202406", "CDF 202406"}};
    // The hot months differ on purpose: 202406 for TXF, 202409 for ES and 202407 for the TWN
    // option, so an answer shows which table entry supplied its month.
    host.hot = {{"QX.O.TWF.TXO.HOT", "QX.O.TWF.TXO.202406"}, {"QX.F.TWF.TXF.HOT", "QX.F.TWF.TXF.202406"},
                {"QX.O.CME.ES.HOT", "QX.O.CME.ES.202409"},   {"QX.F.CME.ES.HOT", "QX.F.CME.ES.202409"},
                {"QX.F.TWF.CDF.HOT", "QX.F.TWF.CDF.202406"}, {"QX.O.SGX.TWN.HOT", "QX.O.SGX.TWN.202407"}};
    // TXF maps to a product of another name, ES to its own name, and ZC is absent, which covers
    // the three outcomes of the option map.
    host.futOpt = {{"TWF.TXF", "TWF.TXO"}, {"CME.ES", "CME.ES"}};
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed removal cannot fail a finished test.
    std::filesystem::remove_all(root, ec);
  }
  // Call it before the first query, since the mapping is read once. The temporary stream is
  // flushed and closed at the end of the statement.
  void WriteSettings(const std::string& text) { std::ofstream(root / "ComShared" / "CustomSetting.ini") << text; }
  std::string Get(const std::string& type, const std::string& symbol) { return N(info.Get(U(type), U(symbol))); }

  // type is the field name passed to InstrumentInfo::Get, such as "Underlying.F", not an
  // instrument type.
  struct Case {
    const char* type;
    const char* symbol;
    const char* answer;
  };
  // The rows run in order on one InstrumentInfo, so later rows may be answered from what earlier
  // ones cached. The log and search counts in the tests depend on that order.
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Get(c.type, c.symbol), c.answer) << c.type << " " << c.symbol;
  }

  std::filesystem::path root;
  Host host;
  Store store;
  Links links;
  // Only the address of links is taken here; its names pointer is still null at this point. names
  // needs info, so it must be declared after it.
  qx::refdata::InstrumentInfo info{host, store, &links};
  qx::refdata::SymbolNames names{host, store, info, [] { return std::u16string(u"ENG"); }};
};

TEST_F(UnderlyingTest, WithoutMappingEntriesTheFieldResolvesThroughTheHotMonthsAndTheNames) {
  Expect({
      // Options with a month: the real underlying of the field.
      {"Underlying.F", "QX.O.TWF.TXO.202406.C.21000", "QX.F.TWF.TXF.202406"},
      {"Future", "QX.O.TWF.TXO.202406.P.21000", "QX.F.TWF.TXF.202406"},
      {"Underlying.F", "QX.O.TWF.TXO.202409.C.21000", "QX.F.U_TWF.TXO.202409"},  // no such contract
      {"Underlying", "QX.O.TWF.TXO.202409.C.21000", "QX.F.TWF.TXF"},             // a TWF "Underlying" as it is
      {"Underlying", "QX.O.CME.ES.202406.C.5000", "QX.F.CME.ES.202406"},
      {"Underlying.O", "QX.O.CME.ES.202406.C.5000", "QX.O.CME.ES"},
      // Without a month: the option product's hot month.
      {"Underlying", "QX.O.CME.ES", "QX.F.CME.ES.202409"},
      {"Underlying.F", "QX.O.TWF.TXO", "QX.F.TWF.TXF.202406"},
      // Futures: the field of the option product the host maps them to.
      {"Underlying.F", "QX.F.TWF.TXF", "QX.F.TWF.TXF.202406"},
      {"Underlying.F", "QX.F.CME.ES.202406", "QX.F.CME.ES.202406"},
      {"Underlying.O", "QX.F.TWF.TXF.202406", "QX.O.TWF.TXO.202406"},
      {"Underlying.O", "QX.F.TWF.TXF", "QX.O.TWF.TXO"},
      {"Underlying.O", "QX.F.CBOT.ZC.202407", ""},  // the search finds no option product
      {"Underlying.F", "QX.F.CBOT.ZC.202407", ""},
      // Stocks: the option product's field, which is no futures contract.
      {"Underlying", "QX.S.TWSE.2330", "QX.S.TWSE.2330"},
  });
  // The searches match the Underlying.O rows for futures. TXF is searched as the option product it
  // maps to, and the unmapped ZC as an option product of its own name. ES, asked only for
  // Underlying.F, leaves no search.
  EXPECT_EQ(links.searches, (std::vector<std::string>{"3:QX.O.TWF.TXO", "3:QX.O.TWF.TXO", "3:QX.O.CBOT.ZC"}));
  EXPECT_EQ(host.Count("SymbolMapping:"), 1u) << "no settings file: an empty mapping, read once";
  // The steps for a future without a month: TXF maps to TXO, the hot entry of TXO is 202406, the
  // TXO record names QX.F.TWF.TXF, and the two join to QX.F.TWF.TXF.202406.
  EXPECT_EQ(host.Count("Underlying.F:SymbolID=QX.F.TWF.TXF, Key=QX.O.TWF.TXO.HOT, QX.O.TWF.TXO.202406, QX.F.TWF.TXF"),
            1u);
  EXPECT_EQ(host.Count("GetRealUnderlying ret:Symbol=QX.O.CME.ES, Key=QX.O.CME.ES, strResult=QX.F.CME.ES.202409"), 1u);
  EXPECT_EQ(host.Count("GetUnderlying.O ret:Symbol=QX.F.TWF.TXF, Key=QX.F.TWF.TXF, strResult=QX.O.TWF.TXO"), 1u);
}

TEST_F(UnderlyingTest, MappingEntriesGiveTheFuturesProductAndThePrefix) {
  // The entries that apply come after more than 260 characters of others.
  std::string filler;
  // Each entry is 42 characters long, so the loop stops after ten entries, at 420 characters.
  for (int i = 0; filler.size() < 400; ++i)
    filler += "QX.S.TWSE.9" + std::to_string(1000 + i) + "|QX.F.TWF.ZZF|QX.F.TWF.ZZF;";
  // An entry is a product followed by two more texts, the last being the futures product. For the
  // stock 2330, the hot contract of CDF is 202406 and has a name, so Underlying is
  // QX.F.TWF.CDF.202406. The options on 2330 use their own month instead, so 202407, which has no
  // name, gives the U_ form.
  WriteSettings("[PLUMtart]\nSymbolMapping=" + filler +
                "QX.S.TWSE.2330|QX.F.TWF.CDF|QX.F.TWF.CDF;QX.O.TWSE.2330|QX.F.TWF.CDF|QX.F.TWF.CDF;"
                "QX.F.SGX.TW|NULL|QX.F.SGX.TW;QX.F.SGX.CN|QX.F.SGX.CN;QX.F.SGX.JP|NULL|SGX.JP\n");
  Expect({
      {"Underlying", "QX.S.TWSE.2330", "QX.F.TWF.CDF.202406"},  // the month of the futures' hot contract
      {"Underlying.F", "QX.S.TWSE.2330", "QX.F.U_TWF.CDF"},     // no month
      {"Underlying.O", "QX.S.TWSE.2330", "QX.F.TWF.CDF"},
      {"Underlying", "QX.O.TWSE.2330.202406.C.600", "QX.F.TWF.CDF.202406"},
      {"Underlying", "QX.O.TWSE.2330.202407.C.600", "QX.F.U_TWF.CDF.202407"},  // no such contract
      {"Underlying.F", "QX.F.SGX.TW.202406", "QX.F.U_SGX.TW"},                 // "NULL": no month
      {"Underlying.O", "QX.F.SGX.TW.202406", "QX.F.SGX.TW.202406"},
      {"Underlying.O", "QX.S.TWSE.23301", ""},     // a longer product is not the entry's
      {"Underlying.F", "QX.F.SGX.CN.202406", ""},  // an entry of two texts applies to nothing
      {"Underlying.F", "QX.F.SGX.JP.202406", ""},  // nor one whose futures product is no product key
  });
  // The stock row and the 202406 option row both need this name; the second takes it from the name
  // cache.
  EXPECT_EQ(host.Count("GetSymbolName key:QX.F.TWF.CDF.202406 => CDF 202406"), 1u);
  // The log starts with the first filler entry, and one line for ten queries shows that the file
  // was read once.
  EXPECT_EQ(host.CountStarting("SymbolMapping:QX.S.TWSE.91000|"), 1u);
}

TEST_F(UnderlyingTest, AnswersAreCachedPerIdentifierUntilTheCacheIsEmptied) {
  EXPECT_EQ(Get("Underlying", "QX.O.CME.ES.202406.C.5000"), "QX.F.CME.ES.202406");
  EXPECT_EQ(Get("Underlying", "QX.O.CME.ES.202409.C.5000"), "QX.F.CME.ES.202409") << "per identifier";
  const int reads = store.reads;
  // Both sources of the answer change here, the record and the hot months, yet the kept answer
  // must come back without a read.
  store.info["QX.O.CME.ES"] = R"({"Underlying":"QX.F.CME.NQ"})";
  host.hot.clear();
  EXPECT_EQ(Get("Underlying", "QX.O.CME.ES.202406.C.5000"), "QX.F.CME.ES.202406");
  EXPECT_EQ(store.reads, reads);
  EXPECT_EQ(host.CountStarting("GetRealUnderlying ret:Symbol=QX.O.CME.ES.202406.C.5000,"), 1u);
  info.ClearCache();
  // NQ has neither a name nor an option mapping, so the new record gives the U_ form of NQ itself.
  EXPECT_EQ(Get("Underlying", "QX.O.CME.ES.202406.C.5000"), "QX.F.U_CME.NQ.202406");
  // An answer made while the database could not be read is not kept.
  Store closed;
  // A second InstrumentInfo with an empty database of its own. It shares host and links, so its
  // log lines land in the same list and names still resolve through the fixture's store.
  qx::refdata::InstrumentInfo early(host, closed, &links);
  early.SetSourceKnown();
  EXPECT_EQ(N(early.Get(u"Underlying.O", u"QX.O.CME.ES.202406.C.5000")), "QX.O.CME.ES");
  closed.info["QX.O.CME.ES"] = "{}";
  EXPECT_EQ(N(early.Get(u"Underlying.O", u"QX.O.CME.ES.202406.C.5000")), "QX.O.CME.ES");
  // Both answers are equal, so only the second log line proves that the later one was worked out
  // again.
  EXPECT_EQ(host.CountStarting("GetUnderlying.O ret:Symbol=QX.O.CME.ES.202406.C.5000,"), 2u);
}

TEST_F(UnderlyingTest, AnswersMadeWhileTheNamesCannotBeReadAreNotKept) {
  // The information comes (from the host) before the symbol database opens.
  links.readable = false;
  // This local copy hides the fixture's SymbolNames member for the rest of the test.
  const auto names = store.names;
  store.names.clear();
  host.greeks = {{"NexumGreeks:TWF.TXO.202406", "0;0;0;0;2"}};  // an index option: the real underlying
  EXPECT_EQ(Get("Underlying", "QX.O.CME.ES.202406.C.5000"), "QX.F.U_CME.ES.202406");
  EXPECT_EQ(Get("Underlying.G", "QX.O.TWF.TXO.202406.C.21000"), "QX.F.U_TWF.TXO.202406");
  links.readable = true;
  store.names = names;
  // No ClearCache comes between, so a kept U_ answer would still show here and in the next check.
  EXPECT_EQ(Get("Underlying", "QX.O.CME.ES.202406.C.5000"), "QX.F.CME.ES.202406");
  EXPECT_EQ(Get("Underlying.G", "QX.O.TWF.TXO.202406.C.21000"), "QX.F.TWF.TXF.202406");
}

TEST_F(UnderlyingTest, GreeksUnderlyingByTheSettingsMode) {
  // A key is the source, then either exchange, product and month or a general class such as
  // Future. The fifth number of the value is the mode. The specific key wins: SSE.510050.202406
  // has mode 1 and is used although Stock says 3.
  host.greeks = {
      {"NexumGreeks:TWF.TXO.202406", "0;0;0;0;2"},  // an index option: the real underlying
      {"NexumGreeks:Future", "0;0;0;0;1"},
      {"NexumGreeks:CME.ES.202409", "0;0;0;0;2"},  // the futures' hot contract
      {"NexumGreeks:SGX.TWN.202406", "0;0;0;0;2"},
      {"NexumGreeks:Stock", "0;0;0;0;3"},
      {"NexumGreeks:SSE.510050.202406", "0;0;0;0;1"},
      {"NexumGreeks:Index", "0;0;2"},  // too short
  };
  // For TWN in mode 2, QX.O.SGX.TWN.HOT gives 202407, which replaces the option's own 202406 in
  // the answer. For 510050M the record's SetPRIADJ of 1 has the M cut, and both the settings key
  // and the underlying are then those of 510050.
  Expect({
      {"Underlying.G", "QX.O.TWF.TXO.202406.C.21000", "QX.F.TWF.TXF.202406"},
      {"Underlying.G", "QX.O.CME.ES.202406.C.5000", "QX.F.CME.ES.202406"},
      {"Underlying.G", "QX.O.CME.ES.202409.C.5000", "QX.F.CME.ES.202409"},
      {"Underlying.G", "QX.O.SGX.TWN.202406.C.100", "QX.F.U_SGX.TWN.202407"},  // through the option's hot month
      {"Underlying.G", "QX.O.SZSE.159919.202406.C.4", "QX.F.U_SZSE.159919.202406"},
      {"Underlying.G", "QX.O.SSE.510050M.202406.C.2", "QX.S.SSE.510050"},  // price-adjusted: the product cut
      {"Underlying.G", "QX.O.CFFEX.IO.202406.C.3500", ""},
      {"Underlying.G", "QX.O.CME.ES", "QX.O.CME.ES"},  // no month: itself
      {"Underlying.G", "QX.F.CME.ES.202406", "QX.F.CME.ES.202406"},
  });
  // The number in brackets is the mode, followed by the candidates and the one chosen. Further
  // down the same candidates serve mode 2, which takes 202409, and mode 3, which takes the U_
  // form.
  EXPECT_EQ(host.Count("GetCalUnderlying :Symbol=QX.O.CME.ES.202406.C.5000(1), QX.F.CME.ES.202406, "
                       "QX.F.CME.ES.202406, QX.F.CME.ES.202409, QX.F.U_CME.ES.202406, ret=QX.F.CME.ES.202406"),
            1u);

  // A new mode answers from the candidates already made; an unknown mode
  // keeps the last answer.
  const int reads = store.reads;
  // The settings are looked up on each query while the candidates are kept, so a mode change takes
  // effect without ClearCache.
  host.greeks["NexumGreeks:Future"] = "0;0;0;0;3";
  EXPECT_EQ(Get("Underlying.G", "QX.O.CME.ES.202406.C.5000"), "QX.F.U_CME.ES.202406");
  host.greeks["NexumGreeks:Future"] = "0;0;0;0;7";
  EXPECT_EQ(Get("Underlying.G", "QX.O.CME.ES.202406.C.5000"), "QX.F.U_CME.ES.202406");
  host.greeks["NexumGreeks:Future"] = "0;0;0;0;2";
  // A put is asked after the calls, and it finds the candidates that the calls of the same product
  // and month left behind.
  EXPECT_EQ(Get("Underlying.G", "QX.O.CME.ES.202406.P.5000"), "QX.F.CME.ES.202409") << "per product and month";
  EXPECT_EQ(store.reads, reads);

  // The greeks adapter is the source while the record's status is not 0;
  // without a setting of its own the answer is empty.
  host.greeksStatus = 1;
  host.adapter = "GreeksAdapterKel";
  // The NexumGreeks entries are still in the map, but they are not used as a fallback once the
  // adapter is the source.
  EXPECT_EQ(Get("Underlying.G", "QX.O.CME.ES.202406.C.5000"), "");
  EXPECT_EQ(host.Count("GetCalUnderlying can't find GreeksSetting:QX.O.CME.ES.202406.C.5000, GreeksAdapterKel:Future"),
            1u);
  // The entry for the exact product and month is enough; the adapter still has no Future entry.
  host.greeks["GreeksAdapterKel:CME.ES.202406"] = "0;0;0;0;3";
  EXPECT_EQ(Get("Underlying.G", "QX.O.CME.ES.202406.C.5000"), "QX.F.U_CME.ES.202406");
  host.greeks.clear();
  EXPECT_EQ(Get("Underlying.G", "QX.O.TWF.TXO.202406.C.21000"), "") << "no settings at all";
}

TEST_F(UnderlyingTest, GreeksCandidatesMadeWhileTheDatabaseCannotBeReadAreNotKept) {
  host.greeks = {{"NexumGreeks:Future", "0;0;0;0;2"}};
  Store closed;
  qx::refdata::InstrumentInfo early(host, closed, &links);
  early.SetSourceKnown();
  // The fixture's store has the ES record but closed does not, so there is no underlying to build
  // candidates from.
  EXPECT_EQ(N(early.Get(u"Underlying.G", u"QX.O.CME.ES.202409.C.5000")), "");
  closed.info["QX.O.CME.ES"] = store.info["QX.O.CME.ES"];
  // The same query now reaches the hot month. Had the empty candidates been kept, it would still
  // answer "".
  EXPECT_EQ(N(early.Get(u"Underlying.G", u"QX.O.CME.ES.202409.C.5000")), "QX.F.CME.ES.202409");

  // Nor is a price adjustment read before.
  host.greeks = {{"NexumGreeks:Stock", "0;0;0;0;3"}};
  // Without the record the M cannot be known as a price adjustment, so it stays in the product.
  EXPECT_EQ(N(early.Get(u"Underlying.G", u"QX.O.SSE.510050M.202406.C.2")), "QX.F.U_SSE.510050M.202406");
  closed.info["QX.O.SSE.510050M"] = store.info["QX.O.SSE.510050M"];
  // Once SetPRIADJ can be read the M is cut. The 510050 record is still absent from closed, and
  // mode 3 gives the U_ form without it.
  EXPECT_EQ(N(early.Get(u"Underlying.G", u"QX.O.SSE.510050M.202406.C.2")), "QX.F.U_SSE.510050.202406");
}

}  // namespace
