// SymbolNames over an in-memory symbol database: names and their cache,
// hot identifiers without a contract, contracts used unchanged, display
// names with the exchange TWF's weekly products, and the real underlying of
// an option.
#include "refdata/symbol_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/utf.h"

namespace {

// Checks SymbolNames against two in-memory doubles, a symbol database and a host. The fixture
// wires one InstrumentInfo and one SymbolNames to the same Host and Store, so a test edits their
// maps and then asks through Name or Display. Names are cached inside SymbolNames, so a changed
// row shows only after ClearCache if its name was already read. The Store's read counter and the
// Host's collected log lines tell a cached answer from one that was looked up again.
std::u16string U(const std::string& s) { return qx::Utf8ToUtf16(s); }
std::string N(const std::u16string& s) { return qx::Utf16ToUtf8(s); }

class Store : public qx::refdata::InfoStore {
 public:
  std::u16string InformationText(std::u16string_view key) override {
    auto it = info.find(N(std::u16string(key)));
    return it == info.end() ? u"" : U(it->second);
  }
  std::u16string FirstField(std::u16string_view key, std::u16string_view column, std::u16string_view table) override {
    // Counted before the lookup, so a miss or a query for another column counts as a read too.
    ++fieldReads;
    auto it = names.find(N(std::u16string(key)));
    // Another column or table gives the same empty text as a missing row, so a wrong query shows
    // up in the tests as a missing name.
    return column == u"Name" && table == u"SymbolSearch" && it != names.end() ? U(it->second) : u"";
  }
  std::map<std::string, std::string> info, names;
  int fieldReads = 0;
};

class Host : public qx::refdata::RefDataHost {
 public:
  void WriteDebugLog(std::u16string_view text) override { lines.push_back(N(std::u16string(text))); }
  std::u16string ModuleFolder() override { return {}; }
  std::u16string SystemName() override { return u"QX"; }
  LONG LoginType() override { return 0; }
  std::u16string GeneralServiceField(std::u16string_view) override { return {}; }
  LONG InformationSource() override { return 1; }
  std::u16string MonthTableField(MonthTable table, std::u16string_view field) override {
    const auto& records = table == MonthTable::kHot ? hot : qut;
    auto it = records.find(N(std::u16string(field)));
    return it == records.end() ? u"" : U(it->second);
  }
  // On a miss the result is false and *option keeps whatever it held.
  bool LookupFutureOption(std::u16string_view key, std::u16string* option) override {
    auto it = futOpt.find(N(std::u16string(key)));
    if (it == futOpt.end()) return false;
    *option = U(it->second);
    return true;
  }
  std::vector<std::string> lines;
  std::map<std::string, std::string> hot, qut, futOpt;
};

class SymbolNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info.SetSourceKnown();
    store.names = {{"QX.F.CME.ES.202406", "ES 202406"}, {"QX.O.CME.ES.202406.C.5000", "ES 202406 C 5000"}};
    // The first value needs the j delimiter: its text holds a parenthesis followed by a quote,
    // which would end a plain raw string early.
    store.info = {
        {"QX.O.TWF.TXO", R"j({"Name.ENG":"TAIEX Option(TXO)"})j"},
        {"QX.F.TWF.TXF", R"({"Name.ENG":"TAIEX Future"})"},
        {"QX.F.CME.ES", R"({"Name.ENG":"E-mini"})"},
    };
  }
  std::string Name(const std::string& keyword) {
    const auto name = names.GetSymbolName(U(keyword));
    return name ? N(*name) : "<none>";
  }
  std::string Display(const std::string& id) { return N(names.GetDisplayName(U(id))); }

  Host host;
  Store store;
  qx::refdata::InstrumentInfo info{host, store};
  // The callable returns ENG, matching the Name.ENG fields in the records above. Members are built
  // in declaration order, so host, store and info must stay ahead of names.
  qx::refdata::SymbolNames names{host, store, info, [] { return std::u16string(u"ENG"); }};
};

TEST_F(SymbolNamesTest, NamesComeFromTheDatabaseAndAreCachedUntilCleared) {
  EXPECT_EQ(Name("QX.F.CME.ES.202406"), "ES 202406");
  EXPECT_EQ(Name("QX.O.CME.ES.202406.C.5000"), "ES 202406 C 5000");
  const int reads = store.fieldReads;
  // Changes the row behind the cache; the old name must still come back without a read.
  store.names["QX.F.CME.ES.202406"] = "ES June";
  EXPECT_EQ(Name("QX.F.CME.ES.202406"), "ES 202406") << "cached";
  EXPECT_EQ(store.fieldReads, reads);
  names.ClearCache();
  EXPECT_EQ(Name("QX.F.CME.ES.202406"), "ES June");

  EXPECT_EQ(Name("QX.F.CME.ES.202409"), "");
  EXPECT_EQ(Name("QX.F.CME.ES.202409"), "") << "an empty name is not cached";
  // One read for the name after ClearCache and two for the unnamed contract, which is looked up
  // each time.
  EXPECT_EQ(store.fieldReads, reads + 3);
  EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(),
                       "GetSymbolName empty key:QX.F.CME.ES.202409(QX.F.CME.ES.202409)"),
            2);
}

TEST_F(SymbolNamesTest, HotIdentifiersWithoutAContractHaveNoAnswer) {
  for (const char* keyword : {"QX.F.CME.ES.HOT", "QX.F.CME.ES.HOT2", "QX.F.CME.ES.QUT", "QX.F.CME.ES/..HOT"})
    EXPECT_EQ(Name(keyword), "<none>") << keyword;
  // The hot forms are turned away before the database is asked.
  EXPECT_EQ(store.fieldReads, 0);
  // Contracts of a U_ exchange and six-part options are names of their own.
  store.names["QX.F.U_CME.ES.HOT"] = "U hot";
  EXPECT_EQ(Name("QX.F.U_CME.ES.HOT"), "U hot");
}

TEST_F(SymbolNamesTest, DisplayNames) {
  struct Case {
    const char* id;
    const char* display;
  };
  // Month, side and strike are joined without dots and the part from # is dropped. In a weekly
  // product the last letter turns into a week: K gives W1, L gives W2 and N gives W5, so
  // TXOK.202406.C.21000#1 becomes the TXO name, then W1202406C21000. An id that finds no product
  // name comes back whole.
  const Case cases[] = {
      {"QX.F.CME.ES.202409", "E-mini202409"},
      {"QX.O.CME.ES.202406.C.5000", "QX.O.CME.ES.202406.C.5000"},  // no name for the option product
      {"QX.O.TWF.TXOK.202406.C.21000#1", "TAIEX Option(TXO)W1202406C21000"},
      {"QX.O.TWF.TXON.202406.P", "TAIEX Option(TXO)W5202406P"},
      {"QX.O.TWF.TXO.202406", "TAIEX Option(TXO)202406"},
      {"QX.F.TWF.TXFL.202406", "TAIEX FutureW2202406"},
      {"QX.O.TWF.TXEK.202406", "TAIEX OptionE(TXO)W1202406"},  // the third character differs from the type
      {"QX.F.TWF", "QX.F.TWF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Display(c.id), c.display) << c.id;
}

TEST_F(SymbolNamesTest, TheRealUnderlyingIsTheNamedContractElseTheOptionProductsFuturesForm) {
  store.names["QX.F.TWF.TXF.202406"] = "TXF 202406";
  host.hot = {{"QX.F.TWF.TXF.HOT", "QX.F.TWF.TXF.202406"}};
  host.qut = {{"QX.F.CME.ES.QUT", "QX.F.CME.ES.202406"}};
  // Keys and values are exchange and product only, so QX.F.TWF.TXF is looked up as TWF.TXF.
  host.futOpt = {{"TWF.TXF", "TWF.TXO"}};
  struct Case {
    const char* underlying;
    const char* month;
    const char* answer;
  };
  // The rows share one SymbolNames, so the name cached by the first row also serves the HOT row
  // that resolves to the same contract. That is why its log line is counted once below.
  const Case cases[] = {
      {"QX.F.TWF.TXF", "202406", "QX.F.TWF.TXF.202406"},
      {"QX.F.TWF.TXF", "202409", "QX.F.U_TWF.TXO.202409"},  // no name: the mapped option product
      {"QX.F.U_TWF.TXF", "202409", "QX.F.U_TWF.TXO.202409"},
      {"QX.F.CBOT.ZC", "202407", "QX.F.U_CBOT.ZC.202407"},  // not mapped: the product itself
      {"QX.F.TWF.TXF", "HOT", "QX.F.TWF.TXF.202406"},       // through the hot month table
      {"QX.F.CME.ES", "QUT", "QX.F.CME.ES.202406"},
      {"QX.F.CME.ES", "HOT", "QX.F.U_CME.ES.HOT"},  // no hot contract
      {"QX.S.TWSE.TAIEX", "202406", "QX.S.TWSE.TAIEX"},
      {"QX.F.TWF.TXF", "", "QX.F.TWF.TXF"},
      {"", "202406", ""},
      {"QX.F.TWF", "202406", "QX.F.TWF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(N(names.GetRealUnderlyingF(u"QX.O.TWF.TXO.202406.C.21000", U(c.underlying), U(c.month))), c.answer)
        << c.underlying << " " << c.month;

  // The contract's name went into the name cache, once.
  const int reads = store.fieldReads;
  EXPECT_EQ(Name("QX.F.TWF.TXF.202406"), "TXF 202406");
  EXPECT_EQ(store.fieldReads, reads);
  EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(), "GetSymbolName key:QX.F.TWF.TXF.202406 => TXF 202406"), 1);
  // Two rows, with and without U_ in the underlying, end in this same answer, and each logs it.
  EXPECT_EQ(std::count(host.lines.begin(), host.lines.end(),
                       "GetRealUnderlyingF:strSymbol=QX.O.TWF.TXO.202406.C.21000, strRet=QX.F.U_TWF.TXO.202409"),
            2);
}

}  // namespace
