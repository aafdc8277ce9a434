// SymbolLookup over a small generated symbol database: the search answers
// against the plain LIKE queries run straight on the file, the keyword forms
// and their bad input, the lookups by symbol type and the display-name cache.
#include "refdata/symbol_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "layout.h"
#include "refdata_fixture.h"

namespace {

using qx::refdata::LocalDatabases;
using qx::refdata::NameSource;
using qx::refdata::SymbolLookup;
using refdatatest::PlainAnswer;
using refdatatest::PlainSearch;
using refdatatest::RecordingHost;
using refdatatest::TheLayout;

// Names come from maps the test fills, and a key that is not there answers empty, which is how a
// test says that a name or a hot month is unknown. GetDisplayName instead marks its argument with
// "display:", so an answer shows which of the methods it came from.
class FakeNames : public NameSource {
 public:
  std::u16string GetSymbolName(std::u16string_view keyword) override { return Find(names, keyword); }
  std::u16string GetDisplayName(std::u16string_view identifier) override {
    return u"display:" + std::u16string(identifier);
  }
  std::u16string GetInstrumentInfo(std::u16string_view type, std::u16string_view symbol) override {
    // Type and symbol are joined into one key, for example HotMonth/QX.F.CFFEX.IF.HOT.
    return Find(info, std::u16string(type) + u"/" + std::u16string(symbol));
  }
  // std::less<> lets find take a string view without building a string for each lookup.
  std::map<std::u16string, std::u16string, std::less<>> names, info;

 private:
  static std::u16string Find(const std::map<std::u16string, std::u16string, std::less<>>& m, std::u16string_view key) {
    auto it = m.find(key);
    return it == m.end() ? std::u16string() : it->second;
  }
};

// First column of the first row of a query on the file.
std::string Scalar(const std::string& file, const std::string& sql) {
  // PlainRows binds its three values whatever the statement is. The queries passed here have no
  // placeholders, so those binds fail without effect and an empty search will do.
  PlainSearch none;
  const auto rows = refdatatest::PlainRows(file, sql, none);
  // No row and a NULL in the first column both come back as an empty string, so callers that need
  // a value check for that.
  return rows.empty() ? "" : rows[0].symbol;
}

// The two database files are written once for the suite and shared by its tests, while each test
// gets its own host, databases and lookup, and with them an empty display-name cache. A test that
// changes a file therefore has to put it back.
class SymbolLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name holds the process id and a counter, so test processes running side by side do not
    // write the same file.
    system_ = new std::string(refdatatest::UniqueSystemName("SL"));
    file_ = new std::string(TheLayout().DataApi() + "/Plumtart_" + *system_ + ".db");
    refdatatest::WriteGeneratedSymbolDb(*file_, 4000);
    // QX.LIST.A gets two rows and QX.LIST.B one, so the contract list lookups are tested both with
    // joined values and with a single one.
    refdatatest::ExecSql(*file_,
                         "INSERT INTO ContractList VALUES ('QX.LIST.A', 'a/b', 'ENG'), "
                         "('QX.LIST.A', 'c/d', 'CHT'), ('QX.LIST.B', 'e', 'CHS');");
    // Below the size the component answers from column copies, and without
    // the search indexes the generator writes: every search runs as SQL
    // statements over the bare table.
    smallSystem_ = new std::string(refdatatest::UniqueSystemName("SLS"));
    smallFile_ = new std::string(TheLayout().DataApi() + "/Plumtart_" + *smallSystem_ + ".db");
    refdatatest::WriteGeneratedSymbolDb(*smallFile_, 600);
    refdatatest::ExecSql(*smallFile_,
                         "DROP INDEX SymbolSearch_Symbol; DROP INDEX SymbolSearch_Product; "
                         "DROP INDEX SymbolSearch_SearchID; DROP INDEX SymbolSearch_Instrument;");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Removal with an error code does not throw, so a file that is already gone does not disturb
    // the end of the suite.
    std::filesystem::remove(*file_, ec);
    std::filesystem::remove(*smallFile_, ec);
  }
  void SetUp() override {
    host_.moduleFolder = TheLayout().ModuleFolder();
    // The system name selects the database file, so it has to be set before OpenDatabases runs.
    host_.SetSystemName(qx::Utf8ToUtf16(*system_));
  }
  void OpenDatabases() {
    databases_.Open();
    ASSERT_TRUE(databases_.SymbolOpen());
  }
  std::string Lookup(LONG type, const std::string& keyword) {
    return qx::Utf16ToUtf8(lookup_.Lookup(type, qx::Utf8ToUtf16(keyword)));
  }

  static inline std::string* system_ = nullptr;
  static inline std::string* file_ = nullptr;
  static inline std::string* smallSystem_ = nullptr;
  static inline std::string* smallFile_ = nullptr;
  RecordingHost host_;
  FakeNames names_;
  // Members are constructed in the order they are declared: databases_ takes host_, and lookup_
  // takes all three before it, so these lines must not be moved above them.
  LocalDatabases databases_{host_, 0};
  SymbolLookup lookup_{host_, databases_, names_};
};

// Each case is answered twice, by the component and by PlainAnswer, which runs plain LIKE queries
// on the same file, and the two texts must be equal. All cases then run again on the small
// database, so both ways of searching are held to the same answers.
TEST_F(SymbolLookupTest, SearchAnswersAreThoseOfThePlainLikeQueries) {
  OpenDatabases();
  struct Case {
    PlainSearch s;
    bool some;  // the answer holds at least one entry
  };
  // Leaves page 0 and size 50 of PlainSearch in place, so the expected answer of an unpaged search
  // ends after 50 entries.
  auto plain = [](int type, const char* keyword, bool some = true) { return Case{{keyword, type}, some}; };
  auto paged = [](int type, const char* keyword, std::int64_t page, std::int64_t size, bool some) {
    PlainSearch s{keyword, type, true, page, size};
    return Case{s, some};
  };
  auto cond = [](int type, const char* keyword, const char* column, const char* value) {
    PlainSearch s{keyword, type};
    // A search with a condition is not cut at 50 entries. The client text has no place for a size,
    // so the limit of 10000 is given to the expected side only.
    s.size = 10000;
    s.conditionColumn = column;
    s.conditionValue = value;
    return Case{s, true};
  };
  // Types 1 to 3 select by Type and 11 to 16 by MainType. Other types look for an empty value: 7
  // and -9 for an empty Type, which no row has, but 20 for an empty MainType, which does find
  // rows. The % and _ in a keyword act as LIKE wildcards, so T_F also finds TXF. Page 3 of size 20
  // skips 3 * 20 = 60 entries and lists the next 20.
  const Case cases[] = {
      plain(0, "IF"),
      plain(2, "IF"),
      plain(0, "ES"),
      plain(0, "2330"),
      plain(1, "2330"),
      plain(0, "TXF"),
      plain(0, "A"),
      plain(0, "a"),
      plain(0, "1"),
      plain(0, "tX"),
      plain(0, "期貨"),
      plain(0, "臺"),
      plain(0, "%"),
      plain(0, "_"),
      plain(0, "T_F"),
      plain(0, "E%5"),
      plain(0, ""),
      plain(0, "QX.S.TWSE.2330"),  // the row itself comes first, before the options on it
      plain(0, "Crude Oil"),       // SearchName holds the names without their blanks
      plain(0, "臺指 選擇權"),
      plain(3, "TXO"),
      plain(11, "2"),
      plain(12, "0"),
      plain(20, "IF"),
      plain(7, "IF", false),
      plain(-9, "IF", false),
      plain(0, "NO SUCH KEYWORD", false),
      plain(0, "ONLYEXCHANGE"),
      plain(2, "ONLYEXCHANGE"),
      plain(1, "ONLYEXCHANGE"),
      paged(0, "ONLYEXCHANGE", 1, 3, true),
      paged(0, "IF", 1, 20, false),  // beyond the rows: the total alone
      paged(0, "A", 1, 20, true),
      paged(0, "A", 3, 20, true),
      paged(0, "IF", 0, 0, false),    // the total alone
      paged(0, "IF", -1, 20, true),   // page 0
      paged(0, "IF", 0, -5, false),   // size 0
      paged(0, "A", 0, 99999, true),  // 10000
      paged(0, "NOMATCHXYZ", 0, 20, false),
      paged(0, "IF", 2000000000, 10000, false),  // skip beyond 32 bits
      cond(0, "IF", "Exchange", "CFFEX"),
      cond(0, "E", "Exchange", "CME"),
      cond(3, "TX", "Exchange", "TWF"),
      cond(0, "", "Type", "O"),
  };
  // Turns a case back into the text a client sends, such as 1||20||A or IF##Exchange##CFFEX. The
  // paged form is tested first, so a case with both a page and a condition would lose its
  // condition.
  auto clientText = [](const PlainSearch& s) {
    if (s.paged) return std::to_string(s.page) + "||" + std::to_string(s.size) + "||" + s.keyword;
    if (!s.conditionColumn.empty()) return s.keyword + "##" + s.conditionColumn + "##" + s.conditionValue;
    return s.keyword;
  };
  for (const Case& c : cases) {
    const PlainSearch& s = c.s;
    const std::string client = clientText(s);
    SCOPED_TRACE(std::to_string(s.symbolType) + " " + client);
    const std::string expected = PlainAnswer(*file_, s);
    const std::string answer = Lookup(s.symbolType, client);
    EXPECT_EQ(answer, expected);
    // Guards against two empty answers that agree. A comma stands only between a symbol and its
    // name; exchange lists have none, so there a length above 2 counts as an entry, which a short
    // total alone does not reach.
    EXPECT_EQ(answer.find(',') != std::string::npos || (s.keyword == "ONLYEXCHANGE" && answer.size() > 2), c.some)
        << answer;
  }

  // The same searches where the component runs SQL statements.
  RecordingHost host;
  // A host and databases of their own, because the system name decides which file is opened and
  // the fixture's are already on the large one.
  host.moduleFolder = TheLayout().ModuleFolder();
  host.SetSystemName(qx::Utf8ToUtf16(*smallSystem_));
  LocalDatabases databases(host, 0);
  databases.Open();
  ASSERT_TRUE(databases.SymbolOpen());
  SymbolLookup small(host, databases, names_);
  for (const Case& c : cases) {
    const std::string client = clientText(c.s);
    SCOPED_TRACE("small database: " + std::to_string(c.s.symbolType) + " " + client);
    // Compared with the small file's own rows. The some flag describes the large file and is not
    // checked here.
    EXPECT_EQ(qx::Utf16ToUtf8(small.Lookup(c.s.symbolType, qx::Utf8ToUtf16(client))), PlainAnswer(*smallFile_, c.s));
  }
}

TEST_F(SymbolLookupTest, ExactMatchesOfTheFuzzyQueryComeFirstAndPagesJoinBothQueries) {
  OpenDatabases();
  const std::string all = Lookup(0, "QX.S.TWSE.2330");
  // The options on this stock match through their Underlying, yet the row whose Symbol equals the
  // keyword is moved to the front.
  EXPECT_TRUE(all.starts_with("QX.S.TWSE.2330,")) << all;
  // The pages of 20 laid end to end are the first 60 entries of one list.
  const std::string whole = Lookup(0, "0||60||A");
  std::string joined;
  std::string total;
  for (int page = 0; page < 3; ++page) {
    const std::string p = Lookup(0, std::to_string(page) + "||20||A");
    // The text before the first bar is the total, the rest the entries, each with its own leading
    // bar. Keeping that bar lets the parts be joined without a separator.
    const std::size_t bar = p.find('|');
    ASSERT_NE(bar, std::string::npos) << p;
    if (page == 0) total = p.substr(0, bar);
    EXPECT_EQ(p.substr(0, bar), total);
    joined += p.substr(bar);
  }
  // Holds only while no fuzzy match on the second or third page is itself named A: such a row goes
  // to the front of its own page, not of the whole list.
  EXPECT_EQ(total + joined, whole);
  // With more than 60 matches all three pages are full, so the comparison covers both page
  // borders.
  EXPECT_GT(std::stoll(total), 60);
}

TEST_F(SymbolLookupTest, BadKeywordFormsAnswerEmpty) {
  OpenDatabases();
  // Each text splits into three parts, so it is taken as a paged or conditional search and then
  // turned down for one bad part. It is not searched as plain text instead.
  const char* empty[] = {
      "x||20||IF",                        // page not a number
      "1||2x||IF",                        // size not a number
      "99999999999||20||IF",              // page beyond 32 bits
      "1||+||IF",                         // a sign alone
      "IF##NoSuchColumn##X",              // not a SymbolSearch column
      "IF##Exchange\" OR 1=1 --##CFFEX",  // nor is this
      "IF##Exchange;DROP TABLE SymbolSearch##x",
  };
  for (const char* keyword : empty) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(Lookup(0, keyword), "");
  }
  // Fewer parts: the keyword is searched whole, as any other text.
  for (const char* whole : {"||IF", "1||IF", "IF##Exchange", "IF##Exchange##CFFEX##x"}) {
    SCOPED_TRACE(whole);
    // The last text has four parts, one more than a condition takes, and is searched whole as
    // well, so PlainSearch gets each text unsplit as its keyword.
    EXPECT_EQ(Lookup(0, whole), PlainAnswer(*file_, PlainSearch{whole}));
  }
  // A lone surrogate is not text the database can be asked about.
  EXPECT_EQ(qx::Utf16ToUtf8(lookup_.Lookup(0, std::u16string(1, char16_t{0xD800}))), "");
  // The paged form keeps its total even when the keyword cannot be converted: 0 and no entries.
  EXPECT_EQ(qx::Utf16ToUtf8(lookup_.Lookup(0, u"0||20||" + std::u16string(1, char16_t{0xD800}))), "0");
  // Compared as strings, which works because a count above zero starts with a digit greater than
  // 0; an empty answer fails too.
  EXPECT_GT(Scalar(*file_, "SELECT count(*) FROM SymbolSearch"), "0") << "the table is still there";
}

TEST_F(SymbolLookupTest, HotKeywordsSearchTheContractTheyStandFor) {
  OpenDatabases();
  // HOT is looked up under HotMonth and HOT2 under HotMonth2. The value found replaces the
  // keyword, so the search that runs is the one for IF or ES.
  names_.info[u"HotMonth/QX.F.CFFEX.IF.HOT"] = u"IF";
  names_.info[u"HotMonth2/QX.F.CFFEX.IF.HOT2"] = u"ES";
  EXPECT_EQ(Lookup(0, "QX.F.CFFEX.IF.HOT"), PlainAnswer(*file_, PlainSearch{"IF"}));
  EXPECT_EQ(Lookup(0, "QX.F.CFFEX.IF.HOT2"), PlainAnswer(*file_, PlainSearch{"ES"}));
  EXPECT_EQ(Lookup(0, "QX.F.CME.ES.HOT"), "") << "a hot month without its contract";
  EXPECT_EQ(Lookup(-5, "QX.F.CME.ES.HOT"), "");
  // Rules out that the first comparison held only because both sides were empty.
  EXPECT_NE(Lookup(0, "QX.F.CFFEX.IF.HOT"), "");
}

TEST_F(SymbolLookupTest, LookupsByNegativeSymbolType) {
  OpenDatabases();
  // Type -1 joins the second column of the ContractList rows with bars and type -2 the third, both
  // in the order the rows were inserted.
  EXPECT_EQ(Lookup(-1, "QX.LIST.A"), "a/b|c/d");
  EXPECT_EQ(Lookup(-2, "QX.LIST.A"), "ENG|CHT");
  EXPECT_EQ(Lookup(-2, "QX.LIST.B"), "CHS");
  EXPECT_EQ(Lookup(-1, "QX.LIST.NONE"), "");
  // The U moves from ES_U to the exchange and the month stays in place. In the stock symbol below,
  // the part after the code is dropped.
  EXPECT_EQ(Lookup(-3, "ZZ.F.CME.ES_U.202312"), "QX.F.U_CME.ES.202312");
  EXPECT_EQ(Lookup(-3, "ZZ.S.TWSE.2330.X"), "QX.S.TWSE.2330");
  names_.names[u"QX.S.TWSE.2330"] = u"Formosa";
  EXPECT_EQ(Lookup(-5, "QX.S.TWSE.2330"), "Formosa");
  // GetSymbolName knows nothing of 2317, so the answer falls back to GetDisplayName; for 2330 the
  // name in the map came first.
  EXPECT_EQ(Lookup(-5, "QX.S.TWSE.2317"), "display:QX.S.TWSE.2317");
  // QX.LIST.A was looked up by type -1 and by type -2, but only one line may begin this way.
  EXPECT_EQ(host_.LinesStarting("SymbolLookup for ContractList:QX.LIST.A").size(), 1u);
  EXPECT_EQ(host_.LinesStarting("SymbolLookup for NEXUM symbol:ZZ.F.CME.ES_U.202312").size(), 1u);
}

TEST_F(SymbolLookupTest, DisplayNamesJoinTheUnderlyingsNameAndAreCachedUntilCleared) {
  // Set before the first lookup, since it selects the column of SymbolName: zh-CHT gives the code
  // CHT.
  host_.culture = "zh-CHT";
  OpenDatabases();
  // Takes an option from the generated rows rather than a fixed symbol. It needs an Underlying, as
  // the first half of the display name is that symbol's name.
  const std::string option =
      Scalar(*file_,
             "SELECT Symbol FROM SymbolSearch WHERE Type = 'O' AND Exchange = 'CME' AND Underlying <> '' "
             "AND Status IS NOT '0' LIMIT 1");
  ASSERT_FALSE(option.empty());
  const std::string underlying =
      Scalar(*file_, "SELECT Underlying FROM SymbolSearch WHERE Symbol = '" + option + "' LIMIT 1");
  const std::string cht = Scalar(*file_, "SELECT CHT FROM SymbolName WHERE Symbol = '" + underlying + "' LIMIT 1");
  ASSERT_FALSE(cht.empty()) << underlying;
  // The option's own name comes from the name source, the underlying's from the database; the
  // answer joins them with a blank.
  names_.names[qx::Utf8ToUtf16(option)] = u"OPT";

  EXPECT_EQ(Lookup(-4, option), cht + " OPT");
  EXPECT_EQ(qx::Utf16ToUtf8(lookup_.CultureCode()), "CHT");
  // Cached: a changed name is not read again until the cache is emptied.
  refdatatest::ExecSql(*file_, "UPDATE SymbolName SET CHT = 'renamed' WHERE Symbol = '" + underlying + "'");
  EXPECT_EQ(Lookup(-4, option), cht + " OPT");
  lookup_.ClearDisplayNameCache();
  EXPECT_EQ(Lookup(-4, option), "renamed OPT");
  // The file is shared by the suite, so the old name is put back for the tests that follow.
  refdatatest::ExecSql(*file_, "UPDATE SymbolName SET CHT = '" + cht + "' WHERE Symbol = '" + underlying + "'");

  // Options of SSE and SZSE, and other symbols, answer the name alone.
  names_.names[u"QX.O.SSE.510050.202406.C.2.5"] = u"SSE OPT";
  EXPECT_EQ(Lookup(-4, "QX.O.SSE.510050.202406.C.2.5"), "SSE OPT");
  // Without a name the answer stays empty; type -4 does not fall back to GetDisplayName as type -5
  // does.
  EXPECT_EQ(Lookup(-4, "QX.S.NOWHERE.1"), "");
}

TEST(SymbolLookupWithoutDatabase, AnswersEmptyOrAZeroTotal) {
  RecordingHost host;
  host.moduleFolder = TheLayout().ModuleFolder();
  host.SetSystemName(u"NOTOPENED");
  FakeNames names;
  // Open is not called, so each lookup meets a database that is not there. Paged searches still
  // answer a total of 0, the other forms an empty text.
  LocalDatabases databases(host, 0);
  SymbolLookup lookup(host, databases, names);
  EXPECT_EQ(lookup.Lookup(0, u"IF"), u"");
  EXPECT_EQ(lookup.Lookup(0, u"0||20||IF"), u"0");
  EXPECT_EQ(lookup.Lookup(0, u"ONLYEXCHANGE"), u"");
  EXPECT_EQ(lookup.Lookup(-1, u"QX.LIST.A"), u"");
  // Empty also because the fake holds no name for the option, so neither half of the display name
  // exists.
  EXPECT_EQ(lookup.Lookup(-4, u"QX.O.CME.ES.202406.C.5000"), u"");
}

}  // namespace
