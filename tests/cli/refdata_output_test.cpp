// The reference-data commands of qxquote as pure functions: their command
// lines, the keyword forms a search sends, the answers read back and the
// lines and JSON objects written.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "cli/options.h"
#include "cli/refdata_format.h"

namespace qxcli {
namespace {

using Command = CommandLine::Command;

// ParseCommandLine reports trouble in the error string of the result it returns, so an empty error
// is what marks a line as accepted. ASSERT_EQ on it ends the test before fields of a refused line
// are compared.
TEST(ReferenceCommandLine, OperandsAndOptionsOfEachCommand) {
  CommandLine cl = ParseCommandLine({"search", "--type", "2", "--page", "3", "--size", "20", "IF"});
  ASSERT_EQ(cl.error, "");
  EXPECT_EQ(cl.command, Command::Search);
  EXPECT_EQ(cl.symbols, std::vector<std::string>{"IF"});
  EXPECT_EQ(cl.searchType, 2);
  EXPECT_EQ(cl.page, 3);
  EXPECT_EQ(cl.pageSize, 20);

  // One of the pair implies the other's default; neither: not paged.
  cl = ParseCommandLine({"search", "--page", "2", "TXF"});
  EXPECT_EQ(cl.page, 2);
  EXPECT_EQ(cl.pageSize, kDefaultPageSize);
  // Zero is a legal value for both options, so a given size of 0 must still switch paging on: the
  // page not given becomes 0, not -1.
  cl = ParseCommandLine({"search", "--size", "0", "TXF"});
  EXPECT_EQ(cl.page, 0);
  EXPECT_EQ(cl.pageSize, 0);
  cl = ParseCommandLine({"search", "TXF", "--json"});
  // -1 stands for "not given" in both fields, because 0 is taken by a real request. The output
  // option is accepted after the keyword as well as before it.
  EXPECT_EQ(cl.page, -1);
  EXPECT_EQ(cl.pageSize, -1);
  EXPECT_EQ(cl.output, CommandLine::Output::Json);

  cl = ParseCommandLine({"search", "--where", "Exchange=CFFEX", "IF"});
  ASSERT_EQ(cl.error, "");
  EXPECT_EQ(cl.whereColumn, "Exchange");
  EXPECT_EQ(cl.whereValue, "CFFEX");
  cl = ParseCommandLine({"search", "--where", "Name=a=b", "IF"});
  EXPECT_EQ(cl.whereValue, "a=b");  // split at the first "="

  // info: the symbol, then its types, each once; the defaults without any.
  cl = ParseCommandLine({"info", "QX.F.TWF.TXF.202406", "2", "ALL", "2", "Currency"});
  // The second "2" is dropped and the first keeps its place, so the types stay in the order asked
  // and are not sorted.
  ASSERT_EQ(cl.error, "");
  EXPECT_EQ(cl.symbols, std::vector<std::string>{"QX.F.TWF.TXF.202406"});
  EXPECT_EQ(cl.infoTypes, (std::vector<std::string>{"2", "ALL", "Currency"}));
  cl = ParseCommandLine({"info", "QX.S.TWSE.2330"});
  EXPECT_EQ(cl.infoTypes, DefaultInfoTypes());

  // An option may come before the command word; "name" is still read as the command and not as a
  // symbol.
  cl = ParseCommandLine({"--plain", "name", "QX.S.TWSE.2330"});
  EXPECT_EQ(cl.command, Command::Name);
  EXPECT_EQ(cl.symbols, std::vector<std::string>{"QX.S.TWSE.2330"});

  cl = ParseCommandLine({"hot", "QX.F.CME.ES.HOT2"});
  ASSERT_EQ(cl.error, "");
  // An empty date means no moment was given, which asks for the current contract.
  EXPECT_EQ(cl.date, "");
  // 2024 is a leap year, so February 29 passes the calendar check. The time 93000 is 09:30:00
  // without its leading zero, and both operands are kept as the text typed, unpadded.
  cl = ParseCommandLine({"hot", "QX.F.CFFEX.IF.HOT", "20240229", "93000"});
  ASSERT_EQ(cl.error, "");
  EXPECT_EQ(cl.symbols, std::vector<std::string>{"QX.F.CFFEX.IF.HOT"});
  EXPECT_EQ(cl.date, "20240229");
  EXPECT_EQ(cl.time, "93000");
  // Without a moment .QUT and .QUT2 are accepted too, and the HOT part may stand inside an option
  // symbol. With a DATE and TIME the rule is narrower, as the .QUT case of the next test shows.
  for (const char* symbol : {"QX.F.TWF.TXF.QUT", "QX.F.TWF.TXF.QUT2", "QX.O.TWF.TXO.HOT.C.17000"})
    EXPECT_EQ(ParseCommandLine({"hot", symbol}).error, "") << symbol;
}

// Keywords holding "||" or "##" are refused because SearchKeyword joins its paged and condition
// forms with those marks. Dates are checked against the calendar (20230229 and 20240431 fail) and
// times by field: 240000 has hour 24, 156000 has minute 60.
TEST(ReferenceCommandLine, BadLinesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;  // a part of the error text
  } cases[] = {
      {{"search"}, "exactly one KEYWORD"},
      {{"search", "IF", "TXF"}, "exactly one KEYWORD"},
      {{"search", ""}, "non-empty"},
      {{"search", "1||20||IF"}, "'|'"},
      {{"search", "IF##Exchange##CFFEX"}, "'##'"},
      {{"search", "--type", "4", "IF"}, "--type"},
      {{"search", "--type", "-1", "IF"}, "--type"},
      {{"search", "--type", "17", "IF"}, "--type"},
      {{"search", "--type", "2x", "IF"}, "--type"},
      {{"search", "--page", "-1", "IF"}, "--page"},
      {{"search", "--size", "10001", "IF"}, "--size"},
      {{"search", "--size", "", "IF"}, "--size"},
      {{"search", "--where", "Exchange", "IF"}, "COLUMN=VALUE"},
      {{"search", "--where", "=CFFEX", "IF"}, "COLUMN=VALUE"},
      {{"search", "--where", "Exchange=", "IF"}, "COLUMN=VALUE"},
      {{"search", "--where", "Name=a##b", "IF"}, "COLUMN=VALUE"},
      {{"search", "--where", "Exchange=CFFEX", "--page", "1", "IF"}, "does not combine"},
      {{"search", "--seconds", "3", "IF"}, "--seconds does not apply to search"},
      {{"hot", "--rate", "5", "QX.F.TWF.TXF.HOT"}, "--rate does not apply to hot"},
      {{"search", "--count", "3", "IF"}, "ticks and bars only"},
      {{"info"}, "needs a SYMBOL"},
      {{"info", "QX.S.TWSE.2330", "--type", "2"}, "search only"},
      {{"name"}, "exactly one SYMBOL"},
      {{"name", "A", "B"}, "exactly one SYMBOL"},
      {{"name", "--depth", "X", "QX.S.TWSE.2330"}, "--depth"},
      {{"hot"}, "hot needs"},
      {{"hot", "QX.F.TWF.TXF.202406"}, "hot-month identifier"},
      {{"hot", "QX.F.TWF.TXF.HOTX"}, "hot-month identifier"},
      {{"hot", "QX.F.TWF.TXF.HOT", "20240315"}, "DATE and TIME"},
      {{"hot", "QX.F.TWF.TXF.QUT", "20240315", "150000"}, ".HOT and .HOT2"},
      {{"hot", "QX.F.TWF.TXF.HOT", "2024031", "150000"}, "DATE"},
      {{"hot", "QX.F.TWF.TXF.HOT", "20230229", "150000"}, "DATE"},
      {{"hot", "QX.F.TWF.TXF.HOT", "20240431", "150000"}, "DATE"},
      {{"hot", "QX.F.TWF.TXF.HOT", "0", "0"}, "DATE"},
      {{"hot", "QX.F.TWF.TXF.HOT", "20240315", "240000"}, "TIME"},
      {{"hot", "QX.F.TWF.TXF.HOT", "20240315", "156000"}, "TIME"},
      {{"hot", "QX.F.TWF.TXF.HOT", "20240315", "1500000"}, "TIME"},
      {{"ticks", "QX.S.TWSE.2330", "--page", "1"}, "search only"},
      {{"QX.S.TWSE.2330", "--where", "A=B"}, "search only"},
  };
  // An accepted line has an empty error, in which no reason can be found, so it fails here just as
  // a line refused for another reason does. The quotes make an empty argument visible in the
  // failure message.
  for (const Case& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    std::string line;
    for (const std::string& a : c.args) line += "'" + a + "' ";
    EXPECT_NE(cl.error.find(c.reason), std::string::npos) << line << "-> " << cl.error;
  }
}

// A fresh SearchQuery gives the bare keyword. Page 0 with size 0 still gives the paged form, so
// paging cannot be tested by asking whether the page is above zero.
TEST(SearchKeyword, PagedConditionAndPlainForms) {
  SearchQuery q;
  q.keyword = "IF";
  EXPECT_EQ(SearchKeyword(q), "IF");
  q.page = 1;
  q.size = 20;
  EXPECT_EQ(SearchKeyword(q), "1||20||IF");
  q.page = 0;
  q.size = 0;
  EXPECT_EQ(SearchKeyword(q), "0||0||IF");  // the total alone
  // Starts from a new query so that the paging set above does not mix with the condition; the
  // command line refuses that pair.
  q = SearchQuery{};
  q.keyword = "IF";
  q.whereColumn = "Exchange";
  q.whereValue = "CFFEX";
  EXPECT_EQ(SearchKeyword(q), "IF##Exchange##CFFEX");
}

// The same text reads differently by the paged flag: a paged answer must open with its total, a
// plain one holds entries from the start.
TEST(SearchAnswer, EntriesTotalsAndEmptiness) {
  SearchQuery plain, paged;
  paged.page = 1;
  paged.size = 2;
  struct Case {
    const char* answer;
    bool paged;
    // -1 means no total was read. The twenty-digit number does not fit in 64 bits, so it counts as
    // no total, and the entry after it is not shown either.
    std::int64_t total;
    std::vector<std::string> lines;
    // For a paged query the total decides, not the entries: "16" without entries is not empty,
    // while "0" is.
    bool empty;
  } cases[] = {
      {"QX.F.TWF.TXF.202406,TXF 202406|QX.F.TWF.TXF.202407,TXF 202407",
       false,
       -1,
       {"QX.F.TWF.TXF.202406\tTXF 202406", "QX.F.TWF.TXF.202407\tTXF 202407"},
       false},
      {"", false, -1, {}, true},
      {"CFFEX|SHFE", false, -1, {"CFFEX", "SHFE"}, false},                              // exchanges alone
      {"QX.S.X.1,Name, with comma", false, -1, {"QX.S.X.1\tName, with comma"}, false},  // the first comma splits
      {"QX.S.X.1,tab\there", false, -1, {"QX.S.X.1\ttab here"}, false},
      {"|QX.S.X.1,A||", false, -1, {"QX.S.X.1\tA"}, false},  // empty pieces skipped
      {"42|QX.S.X.1,A|QX.S.X.2,B", true, 42, {"total 42", "QX.S.X.1\tA", "QX.S.X.2\tB"}, false},
      {"0", true, 0, {"total 0"}, true},
      {"16", true, 16, {"total 16"}, false},  // a page past the end still has a total
      {"", true, -1, {"total 0"}, true},
      {"x|QX.S.X.1,A", true, -1, {"total 0"}, true},  // no leading total
      {"99999999999999999999|QX.S.X.1,A", true, -1, {"total 0"}, true},
  };
  for (const Case& c : cases) {
    // The query must match the flag given to the parser. Both empty answers have total -1, yet the
    // plain one prints nothing and the paged one "total 0", so SearchLines needs the query to tell
    // them apart.
    const SearchQuery& q = c.paged ? paged : plain;
    const SearchAnswer a = ParseSearchAnswer(c.answer, c.paged);
    EXPECT_EQ(a.total, c.total) << c.answer;
    EXPECT_EQ(SearchLines(q, a), c.lines) << c.answer;
    EXPECT_EQ(IsEmpty(q, a), c.empty) << c.answer;
  }
}

// The second argument says whether a moment was asked for. Without one the whole answer is the
// contract; with one the form is contract:from~until, and a refused answer shows as an empty
// contract.
TEST(HotAnswer, CurrentAndDatedForms) {
  HotAnswer a = ParseHotAnswer("QX.F.TWF.TXF.202406", false);
  EXPECT_EQ(a.contract, "QX.F.TWF.TXF.202406");
  EXPECT_FALSE(a.from.has_value());
  EXPECT_EQ(HotLine(a), "QX.F.TWF.TXF.202406");

  a = ParseHotAnswer("QX.F.CFFEX.IF.202406:20240315153001~20240419153001", true);
  EXPECT_EQ(a.contract, "QX.F.CFFEX.IF.202406");
  EXPECT_EQ(HotLine(a), "QX.F.CFFEX.IF.202406\t20240315153001\t20240419153001");
  a = ParseHotAnswer("QX.F.CFFEX.IF.202406:20240315153001~-1", true);
  // An until of -1 is a period with no end yet: kept as -1 in the answer, written as "-" in the
  // line and as null in the JSON.
  EXPECT_EQ(a.until, -1);
  EXPECT_EQ(HotLine(a), "QX.F.CFFEX.IF.202406\t20240315153001\t-");

  // Dated answers of another shape (the file path of moment 0, torn text) are no answer.
  for (const char* odd : {"", "QX.F.CFFEX.IF.202406", "/data/Vanto/HotChange/QX.F.CFFEX.IF.HOT.txt",
                          "QX.F.CFFEX.IF.202406:", "QX.F.CFFEX.IF.202406:1~", "QX.F.CFFEX.IF.202406:~5",
                          "QX.F.CFFEX.IF.202406:1-5", ":1~5", "QX.F.CFFEX.IF.202406:1x~5"})
    EXPECT_EQ(ParseHotAnswer(odd, true).contract, "") << odd;
}

// HasMember comes first because RapidJSON asserts when operator[] names an absent member. The
// marker keeps an absent or non-string member distinct from an empty string, which the Currency
// check below relies on.
std::string Member(const rapidjson::Value& v, const char* name) {
  return v.HasMember(name) && v[name].IsString() ? v[name].GetString() : "<missing>";
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a caller therefore
// goes on after a failed parse. The document holds its own copies of the strings, so the text may
// be a temporary.
rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  EXPECT_TRUE(d.IsObject()) << text;
  return d;
}

TEST(ReferenceJson, OneObjectPerCommandThatAReaderTakesBack) {
  // Holds multi-byte text, quotes, a backslash and a tab, which JSON must escape and give back
  // unchanged, whereas SearchLines turns a tab into a space. It must not contain "|", which would
  // end the entry.
  const std::string awkward = "臺股 \"HOT\" \\ \t";
  SearchQuery q;
  q.keyword = awkward;
  q.type = 2;
  q.page = 1;
  q.size = 2;
  rapidjson::Document d = Parse(SearchJson(q, ParseSearchAnswer("7|QX.F.TWF.TXF.202406," + awkward, true)));
  EXPECT_EQ(Member(d, "command"), "search");
  EXPECT_EQ(Member(d, "keyword"), awkward);
  EXPECT_EQ(d["type"].GetInt(), 2);
  // The total is the leading number of the answer, not the count of results: here 7 with a single
  // entry.
  EXPECT_EQ(d["total"].GetInt64(), 7);
  ASSERT_EQ(d["results"].Size(), 1u);
  EXPECT_EQ(Member(d["results"][0], "symbol"), "QX.F.TWF.TXF.202406");
  EXPECT_EQ(Member(d["results"][0], "name"), awkward);

  // Not paged: no total; a condition shows as an object.
  q = SearchQuery{};
  q.keyword = "IF";
  q.whereColumn = "Exchange";
  q.whereValue = "CFFEX";
  d = Parse(SearchJson(q, ParseSearchAnswer("", false)));
  EXPECT_FALSE(d.HasMember("total"));
  EXPECT_EQ(Member(d["where"], "Exchange"), "CFFEX");
  EXPECT_EQ(d["results"].Size(), 0u);

  d = Parse(InfoJson("QX.F.TWF.TXF.202406", {{"2", "1"}, {"ALL", "{\"a\":\"b\"}"}, {"Currency", ""}}));
  EXPECT_EQ(Member(d, "symbol"), "QX.F.TWF.TXF.202406");
  // Refers into d, so it must not be used once d is assigned again below. The ALL value looks like
  // JSON but stays a string, not a nested object.
  const rapidjson::Value& info = d["info"];
  ASSERT_EQ(info.MemberCount(), 3u);
  EXPECT_EQ(std::string(info.MemberBegin()->name.GetString()), "2");  // in the order asked
  EXPECT_EQ(Member(info, "ALL"), "{\"a\":\"b\"}");
  EXPECT_EQ(Member(info, "Currency"), "");

  // With the last argument false the name is written as null, which a reader can tell from an
  // empty string.
  d = Parse(NameJson("QX.F.CME.ES.HOT", "", false));
  EXPECT_TRUE(d["name"].IsNull());
  d = Parse(NameJson("QX.S.TWSE.2330", "福爾摩沙半導體", true));
  EXPECT_EQ(Member(d, "name"), "福爾摩沙半導體");

  d = Parse(HotJson("QX.F.CFFEX.IF.HOT", "20240315", "153001",
                    ParseHotAnswer("QX.F.CFFEX.IF.202406:20240315153001~-1", true)));
  EXPECT_EQ(Member(d, "contract"), "QX.F.CFFEX.IF.202406");
  EXPECT_EQ(Member(d, "date"), "20240315");
  // A moment has fourteen digits, too many for 32 bits, hence GetInt64.
  EXPECT_EQ(d["from"].GetInt64(), 20240315153001);
  EXPECT_TRUE(d["until"].IsNull());
  // Without a moment the date and from members are left out altogether, not written as null or
  // empty.
  d = Parse(HotJson("QX.F.CFFEX.IF.HOT", "", "", ParseHotAnswer("QX.F.CFFEX.IF.202406", false)));
  EXPECT_FALSE(d.HasMember("date"));
  EXPECT_FALSE(d.HasMember("from"));
}

}  // namespace
}  // namespace qxcli
