// The reference-data generator: a small generated symbol database read back
// through the database engine (tables and columns, identifier forms, names,
// retired rows, tick grids), its determinism, and the model that the host
// engine asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/utf.h"
#include "db_fixture.h"
#include "sim/db/engine.h"
#include "sim/db/symbol_db_generator.h"
#include "subscribe/symbols.h"

namespace {

using sim::db::Engine;
using sim::db::GeneratorOptions;
using sim::db::Instrument;
using sim::db::Row;
using sim::db::Rows;
using sim::db::SymbolDatabase;
using sim::db::SymbolKind;
using simdb_test::TempDir;

constexpr std::int64_t kRows = 4000;

std::string Field(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? "<missing " + column + ">" : it->second;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Members of a JSON object of strings; empty when the text is no such object.
std::map<std::string, std::string> JsonMembers(const std::string& text) {
  rapidjson::Document doc;
  std::map<std::string, std::string> out;
  if (doc.Parse(text.c_str()).HasParseError() || !doc.IsObject()) return out;
  const rapidjson::Value& root = doc;
  for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it)
    out[it->name.GetString()] = it->value.IsString() ? it->value.GetString() : "<not a string>";
  return out;
}

std::string Member(const std::map<std::string, std::string>& members, const std::string& key) {
  auto it = members.find(key);
  return it == members.end() ? "" : it->second;
}

bool HasNonAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

// Matches an identifier against a form of literal text and fields:
// <word> one or more of A-Z and 0-9, <digits6> six digits, <month> yyyymm of
// this century, <cp> C or P, <strike> a decimal number, <hot> HOT or HOT2.
// The words are collected in order.
bool MatchForm(std::string_view form, std::string_view text, std::vector<std::string>* words) {
  auto isWord = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t t = 0;
  while (!form.empty()) {
    if (form[0] != '<') {
      if (t >= text.size() || text[t] != form[0]) return false;
      ++t;
      form.remove_prefix(1);
      continue;
    }
    const std::size_t close = form.find('>');
    const std::string_view field = form.substr(1, close - 1);
    form.remove_prefix(close + 1);
    const std::size_t start = t;
    if (field == "word") {
      while (t < text.size() && isWord(text[t])) ++t;
      if (t == start) return false;
      words->emplace_back(text.substr(start, t - start));
    } else if (field == "digits6" || field == "month") {
      while (t < text.size() && isDigit(text[t])) ++t;
      if (t - start != 6 || (field == "month" && text.substr(start, 2) != "20")) return false;
    } else if (field == "cp") {
      if (t >= text.size() || (text[t] != 'C' && text[t] != 'P')) return false;
      ++t;
    } else if (field == "strike") {
      while (t < text.size() && isDigit(text[t])) ++t;
      if (t < text.size() && text[t] == '.') {
        const std::size_t dot = ++t;
        while (t < text.size() && isDigit(text[t])) ++t;
        if (t == dot) return false;
      }
      if (t == start) return false;
    } else if (field == "hot") {
      if (text.substr(t, 3) != "HOT") return false;
      t += 3;
      if (t < text.size() && text[t] == '2') ++t;
    } else {
      return false;
    }
  }
  return t == text.size();
}

// One small generated installation, shared by the tests of this file: the
// symbol database "Plumtart_SYS", the holiday database and the
// back-adjustment database, opened through the engine.
class GeneratedDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    GeneratorOptions options;
    options.rows = kRows;
    options.seed = 7;
    db_ = SymbolDatabase::Generate(options);
    std::string error;
    ASSERT_TRUE(db_->WriteSymbolDb(dir_->File("Plumtart_SYS.db"), &error)) << error;
    ASSERT_TRUE(db_->WriteHolidayDb(dir_->File("OBHoliday.db"), &error)) << error;
    ASSERT_TRUE(db_->WriteBackAdjustmentDb(dir_->File("CQYZ.db"), &error)) << error;
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
    ASSERT_EQ(engine_.Open("Plumtart_SYS", "SymbolSearch"), 1) << engine_.LastError();
  }

  Rows Query(const std::string& json) {
    Rows rows;
    EXPECT_GE(engine_.QueryEx(json, rows), 0) << json << ": " << engine_.LastError();
    return rows;
  }
  Rows All(const std::string& table) { return Query(R"({"table":")" + table + R"("})"); }
  std::map<std::string, std::string> Info(const std::string& symbol) {
    Rows rows;
    EXPECT_EQ(engine_.Query("SymbolInfo", "Symbol", symbol, rows), 1);
    return rows.empty() ? std::map<std::string, std::string>{} : JsonMembers(Field(rows[0], "JsonString"));
  }

  static TempDir* dir_;
  static std::shared_ptr<const SymbolDatabase> db_;
  Engine engine_{dir_->path()};
};

TempDir* GeneratedDb::dir_ = nullptr;
std::shared_ptr<const SymbolDatabase> GeneratedDb::db_;

TEST_F(GeneratedDb, EveryTableIsPresentWithItsColumns) {
  struct Case {
    std::string database, tableDef, table;
    std::vector<std::string> columns;
  } cases[] = {
      {"Plumtart_SYS",
       "SymbolSearch",
       "SymbolSearch",
       {"Symbol", "Name", "Product", "Type", "MainType", "Status", "TypeNum", "ExpDate", "SearchID", "SearchName",
        "Underlying", "Instrument", "Spell", "Exchange", "BUnit", "SUnit", "BULimit", "SULimit"}},
      {"Plumtart_SYS", "SymbolSearch", "TradingDate", {"Symbol", "TradeDate"}},
      {"Plumtart_SYS", "SymbolSearch", "TradingHours", {"Symbol", "OpenCloseTime", "ResetTime"}},
      {"Plumtart_SYS", "SymbolSearch", "SymbolInfo", {"Symbol", "JsonString"}},
      {"Plumtart_SYS", "SymbolSearch", "ContractList", {"Symbol", "Path", "Lang"}},
      {"Plumtart_SYS", "SymbolSearch", "SymbolName", {"Symbol", "ENG", "CHT", "CHS"}},
      {"OBHoliday", "Holiday", "Holiday", {"Date", "Type", "ExchangeList"}},
      {"*" + dir_->File("CQYZ.db"), "CQYZ|0|0", "CQYZ", {"Symbol", "Date", "V179", "V180", "V181", "V182", "V183"}},
      {"*" + dir_->File("CQYZ.db"), "CQYZ|0|0", "TimeStamp", {"Symbol", "DateTime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_EQ(engine_.Open(c.database, c.tableDef), 1) << engine_.LastError();
    const Rows rows = Query(R"({"table":")" + c.table + R"(","limit":1})");
    ASSERT_EQ(rows.size(), 1u);
    for (const std::string& column : c.columns) EXPECT_NE(Field(rows[0], column).rfind("<missing", 0), 0u) << column;
  }
}

// Every kind of row, told apart by Type, MainType and TypeNum, has its own
// identifier form; option strikes are the module's strike text.
TEST_F(GeneratedDb, IdentifiersHaveTheFormOfTheirKind) {
  // exchanges: those that list the kind (empty: any).
  struct Case {
    std::string type, mainType, typeNum, form;
    std::set<std::string> exchanges;
  } cases[] = {
      {"S", "STOCK", "0", "QX.S.<word>.<word>", {}},
      {"S", "INDEX", "0", "QX.S.<word>.<word>", {}},
      {"S", "BOND", "0", "QX.S.<word>.<word>", {}},
      {"S", "REPOBOND", "0", "QX.S.<word>.<digits6>", {"SSE", "SZSE"}},
      {"S", "FUND", "0", "QX.S.<word>.<word>", {}},
      {"S", "FUNDT0", "0", "QX.S.<word>.<digits6>", {"SSE", "SZSE"}},
      {"F", "", "1", "QX.F.<word>.<word>.<hot>", {}},
      {"F", "", "2", "QX.F.<word>.<word>.<month>", {}},
      {"F", "", "3", "QX.F2.<word>.<word>.<month>^<word>.<month>", {}},
      {"O", "", "4", "QX.O.<word>.<word>.<month>.<cp>.<strike>", {}},
  };
  std::map<int, int> seen;
  std::set<std::string> symbols;
  for (const Row& row : All("SymbolSearch")) {
    const std::string symbol = Field(row, "Symbol");
    EXPECT_TRUE(symbols.insert(symbol).second) << "repeated " << symbol;
    int kind = -1;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
      if (cases[i].type == Field(row, "Type") && cases[i].mainType == Field(row, "MainType") &&
          cases[i].typeNum == Field(row, "TypeNum"))
        kind = i;
    ASSERT_GE(kind, 0) << symbol << " has no kind";
    ++seen[kind];
    std::vector<std::string> words;
    ASSERT_TRUE(MatchForm(cases[kind].form, symbol, &words)) << symbol;
    EXPECT_EQ(Field(row, "Exchange"), words[0]) << symbol;
    if (!cases[kind].exchanges.empty()) {
      EXPECT_EQ(cases[kind].exchanges.count(words[0]), 1u) << symbol;
    }
    if (cases[kind].type != "S") {
      EXPECT_EQ(Field(row, "Product"), words[1]) << symbol;
    }
    if (words.size() == 3) {
      EXPECT_EQ(words[2], words[1]) << symbol;  // a spread repeats its product
    }
    if (Field(row, "Type") == "O") {
      Instrument in;
      ASSERT_TRUE(db_->LookupInstrument(symbol, &in)) << symbol;
      std::size_t dot = 0;
      for (int i = 0; i < 6; ++i) dot = symbol.find('.', dot) + 1;  // the strike follows the sixth "."
      const std::string strikeText = symbol.substr(dot);
      EXPECT_EQ(qx::Utf8ToUtf16(strikeText), qx::subscribe::FormatStrike(in.strike)) << symbol;
    }
  }
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) EXPECT_GT(seen[i], 0) << "no row of kind " << i;
  EXPECT_GE(db_->Exchanges().size(), 15u);
}

TEST_F(GeneratedDb, NamesAreInAllThreeLanguages) {
  std::map<std::string, Row> searched;
  for (Row& row : All("SymbolSearch")) searched[Field(row, "Symbol")] = std::move(row);
  // The Name column is in the exchange's own language.
  const std::map<std::string, std::string> languageOf = {{"SSE", "CHS"}, {"DCE", "CHS"}, {"TWSE", "CHT"},
                                                         {"TWF", "CHT"}, {"CME", "ENG"}, {"EUREX", "ENG"}};
  std::set<std::string> checkedLanguages;
  int named = 0;
  for (const Row& row : All("SymbolName")) {
    const std::string symbol = Field(row, "Symbol");
    const std::string eng = Field(row, "ENG"), cht = Field(row, "CHT"), chs = Field(row, "CHS");
    EXPECT_TRUE(!eng.empty() && !HasNonAscii(eng)) << symbol << ": " << eng;
    EXPECT_TRUE(HasNonAscii(cht) && HasNonAscii(chs)) << symbol << ": " << cht << " / " << chs;
    auto it = searched.find(symbol);
    if (it == searched.end()) continue;
    ++named;
    auto lang = languageOf.find(Field(it->second, "Exchange"));
    if (lang == languageOf.end()) continue;
    EXPECT_EQ(Field(it->second, "Name"), Field(row, lang->second)) << symbol;
    checkedLanguages.insert(lang->second);
  }
  EXPECT_EQ(checkedLanguages.size(), 3u);
  // Every row but the options has a SymbolName row; options take the names
  // of their product, whose information object carries them.
  int options = 0;
  for (const auto& [symbol, row] : searched) options += Field(row, "Type") == "O";
  EXPECT_EQ(named + options, static_cast<int>(searched.size()));
  for (const std::string key : {"QX.O.CME.ES", "QX.F.SHFE.CU", "QX.S.TWSE.2330"}) {
    const auto info = Info(key);
    for (const char* member : {"Name.ENG", "Name.CHT", "Name.CHS"})
      EXPECT_FALSE(Member(info, member).empty()) << key << " " << member;
  }
  // A weekly option series has no names of its own.
  EXPECT_EQ(Member(Info("QX.O.TWF.TXOK"), "Name.ENG"), "");
  EXPECT_EQ(Member(Info("QX.O.TWF.TXOK"), "TickSize"), "0.1");
}

// Contracts that expired before the generation day, and delisted or matured
// securities, are kept with Status "0"; everything else is listed.
TEST_F(GeneratedDb, RetiredRowsAreFlagged) {
  const std::string today = std::to_string(db_->options().today);
  std::map<std::string, int> retiredByType;
  int delisted = 0;
  for (const Row& row : All("SymbolSearch")) {
    const std::string symbol = Field(row, "Symbol"), status = Field(row, "Status"), expiry = Field(row, "ExpDate");
    ASSERT_TRUE(status == "0" || status == "1") << symbol;
    if (!expiry.empty()) {
      ASSERT_EQ(expiry.size(), 8u) << symbol;
      EXPECT_EQ(status == "0", expiry < today) << symbol << " expires " << expiry;
    } else if (status == "0") {
      EXPECT_EQ(Field(row, "MainType"), "STOCK") << symbol;
      ++delisted;
    }
    if (status == "0") ++retiredByType[Field(row, "Type") + Field(row, "MainType")];
    Instrument in;
    ASSERT_TRUE(db_->LookupInstrument(symbol, &in));
    EXPECT_EQ(in.retired, status == "0") << symbol;
  }
  EXPECT_GT(delisted, 0);
  for (const char* type : {"F", "O", "SBOND"}) EXPECT_GT(retiredByType[type], 0) << type;
  const Rows retired = Query(R"({"table":"SymbolSearch","where":[{"column":"Status","op":"eq","value":"0"}]})");
  EXPECT_EQ(retired.size(), db_->RetiredCount());
}

// Tick sizes: positive, the instrument information's text, with reference
// prices and strikes on their grids; the model answers what the database holds.
TEST_F(GeneratedDb, TickSizesArePositiveAndOnTheirGrids) {
  int checked = 0;
  for (const Row& row : All("SymbolSearch")) {
    const std::string symbol = Field(row, "Symbol");
    Instrument in;
    ASSERT_TRUE(db_->LookupInstrument(symbol, &in)) << symbol;
    ASSERT_GT(in.tickSize, 0) << symbol;
    EXPECT_EQ(in.referencePrice % in.tickSize, 0) << symbol;
    std::int64_t parsed = 0;
    ASSERT_TRUE(sim::db::ParseScaled(in.tickText, &parsed)) << in.tickText;
    EXPECT_EQ(parsed, in.tickSize) << symbol;
    EXPECT_EQ(Field(row, "Name"), in.name);
    EXPECT_EQ(Field(row, "ExpDate"), in.expiry);
    // The information object read for the row: the symbol's own for
    // securities, the product's for contracts (SP_TickSize for spreads).
    const std::string type = Field(row, "Type");
    const std::string key =
        type == "S" ? symbol : "QX." + type + "." + Field(row, "Exchange") + "." + Field(row, "Product");
    if (checked++ % 7 != 0 && type != "O") continue;  // every option, a sample of the rest
    const auto info = Info(key);
    const bool spread = symbol.rfind("QX.F2.", 0) == 0;
    EXPECT_EQ(Member(info, spread ? "SP_TickSize" : "TickSize"), in.tickText) << symbol;
    if (type == "O") {
      std::int64_t step = 0;
      ASSERT_TRUE(sim::db::ParseScaled(Member(info, "StrikeStep"), &step)) << key;
      EXPECT_EQ(in.strike % step, 0) << symbol;
      EXPECT_GT(in.strike, 0) << symbol;
    }
  }
}

// The host answers instrument information from the model; it must be what
// the database holds, key by key.
TEST_F(GeneratedDb, TheModelAnswersTheDatabasesInformationObjects) {
  const Rows rows = All("SymbolInfo");
  ASSERT_GT(rows.size(), 100u);
  for (const Row& row : rows)
    ASSERT_EQ(db_->InformationText(Field(row, "Symbol")), Field(row, "JsonString")) << Field(row, "Symbol");
  // Exchange keys exist for the kinds an exchange lists; option contracts
  // have no object of their own.
  EXPECT_FALSE(db_->InformationText("QX.O.SSE").empty());
  EXPECT_EQ(db_->InformationText("QX.F.SSE"), "");
  EXPECT_EQ(db_->InformationText("QX.F.CME.NOPE"), "");
  EXPECT_EQ(db_->InformationText(db_->At(db_->size() - 1).symbol), "");
  EXPECT_EQ(db_->InformationText(""), "");
}

// Closed days ("-") are weekdays, traded days ("+") weekends; every key
// names an exchange of the symbol database.
TEST_F(GeneratedDb, HolidaysNameTheExchangesOfTheSymbolDatabase) {
  ASSERT_EQ(engine_.Open("OBHoliday", "Holiday"), 1) << engine_.LastError();
  const auto exchanges = db_->Exchanges();
  const std::set<std::string> known(exchanges.begin(), exchanges.end());
  std::map<std::string, std::set<std::string>> closed;
  std::string previous;
  int traded = 0;
  for (const Row& row : All("Holiday")) {
    const std::string date = Field(row, "Date"), type = Field(row, "Type");
    ASSERT_EQ(date.size(), 8u);
    EXPECT_LE(previous, date);
    previous = date;
    std::tm tm{};
    tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(date.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(date.substr(6, 2));
    tm.tm_hour = 12;
    std::mktime(&tm);
    const bool weekend = tm.tm_wday == 0 || tm.tm_wday == 6;
    ASSERT_TRUE(type == "-" || type == "+") << date;
    EXPECT_EQ(weekend, type == "+") << date;
    traded += type == "+";
    std::string list = Field(row, "ExchangeList");
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t bar = std::min(list.find('|', start), list.size());
      const std::string key = list.substr(start, bar - start);
      ASSERT_EQ(key.rfind("KEL.", 0), 0u) << date << " " << key;
      EXPECT_EQ(known.count(key.substr(4)), 1u) << key;
      if (type == "-") closed[date].insert(key.substr(4));
      start = bar + 1;
    }
  }
  EXPECT_GT(traded, 0);
  EXPECT_EQ(closed["20240101"], known);
  EXPECT_EQ(closed["20240704"].count("CME"), 1u);
  EXPECT_EQ(closed["20240704"].count("SSE"), 0u);
}

TEST_F(GeneratedDb, PrefixSearchesUseTheNoCaseIndexes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_->File("Plumtart_SYS.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const std::string column : {"Product", "SearchID", "Instrument"}) {
    const std::string sql = "EXPLAIN QUERY PLAN SELECT * FROM SymbolSearch WHERE " + column + " LIKE ?1 ESCAPE '\\'";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, "if%", -1, SQLITE_STATIC);
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
    EXPECT_THAT(plan, ::testing::HasSubstr("USING INDEX SymbolSearch_" + column)) << plan;
  }
  sqlite3_close(db);
  // The same search through the engine, case-insensitive: the IF contracts.
  const Rows rows = Query(R"({"table":"SymbolSearch","where":[{"column":"Product","op":"prefix","value":"if"},)"
                          R"({"column":"Exchange","op":"eq","value":"CFFEX"}]})");
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) EXPECT_EQ(Field(row, "Product"), "IF");
}

TEST(SymbolDbGenerator, TheSameSeedWritesTheSameFile) {
  TempDir dir;
  GeneratorOptions options;
  options.rows = 3000;
  std::string error;
  for (const char* name : {"a.db", "b.db"})
    ASSERT_TRUE(SymbolDatabase::Generate(options)->WriteSymbolDb(dir.File(name), &error)) << error;
  options.seed = 2;
  ASSERT_TRUE(SymbolDatabase::Generate(options)->WriteSymbolDb(dir.File("c.db"), &error)) << error;
  const std::string a = FileBytes(dir.File("a.db"));
  EXPECT_GT(a.size(), 100000u);
  EXPECT_TRUE(a == FileBytes(dir.File("b.db")));
  EXPECT_FALSE(a == FileBytes(dir.File("c.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.db.tmp")));
}

TEST(SymbolDbGenerator, RowsFollowTheRequestedSize) {
  for (std::int64_t rows : {3000, 20000, 120000}) {
    GeneratorOptions options;
    options.rows = rows;
    const auto db = SymbolDatabase::Generate(options);
    EXPECT_NEAR(static_cast<double>(db->size()), static_cast<double>(rows), rows * 0.1) << rows;
    const auto counts = db->CountByKind();
    // Options are the bulk; a stock exchange lists many more stocks than
    // there are futures products.
    EXPECT_GT(counts[static_cast<int>(SymbolKind::Option)], db->size() / 2) << rows;
    if (rows >= 100000) {
      EXPECT_GT(counts[static_cast<int>(SymbolKind::Stock)], 3 * counts[static_cast<int>(SymbolKind::Future)]);
    }
  }
}

// The model's calendar: expiry rules per exchange, retired months before the
// generation day, and the hot months the host's hot-month table names.
TEST(SymbolDbGenerator, ContractsFollowTheExchangeCalendars) {
  GeneratorOptions options;
  options.rows = 60000;  // all listed months (small sizes list fewer)
  options.today = 20240517;
  const auto db = SymbolDatabase::Generate(options);
  struct Case {
    const char* symbol;
    const char* expiry;
    bool retired;
  } cases[] = {
      {"QX.F.CME.ES.202406", "20240621", false},     // third Friday
      {"QX.F.TWF.TXF.202406", "20240619", false},    // third Wednesday
      {"QX.F.TWF.TXF.202405", "20240515", true},     // expired two days before
      {"QX.F.SHFE.CU.202406", "20240617", false},    // the 15th is a Saturday
      {"QX.F.NYMEX.CL.202407", "20240620", false},   // in the month before
      {"QX.F.OSE.NK225.202406", "20240614", false},  // second Friday
  };
  for (const Case& c : cases) {
    Instrument in;
    ASSERT_TRUE(db->LookupInstrument(c.symbol, &in)) << c.symbol;
    EXPECT_EQ(in.expiry, c.expiry) << c.symbol;
    EXPECT_EQ(in.retired, c.retired) << c.symbol;
  }
  std::map<std::string, std::pair<std::string, std::string>> hot;
  for (const auto& h : db->HotMonths()) hot[h.productKey] = {h.hot, h.hot2};
  EXPECT_EQ(hot["QX.F.TWF.TXF"],
            std::make_pair(std::string("QX.F.TWF.TXF.202406"), std::string("QX.F.TWF.TXF.202407")));
  EXPECT_EQ(hot["QX.F.CME.ES"], std::make_pair(std::string("QX.F.CME.ES.202406"), std::string("QX.F.CME.ES.202409")));
  EXPECT_EQ(hot["QX.O.TWF.TXO"].first, "QX.O.TWF.TXO.202406");

  // An option's underlying is the future of its month, or the next one
  // listed when the futures cycle is quarterly.
  std::map<std::string, std::set<std::string>> underlyings;
  for (std::size_t i = 0; i < db->size(); ++i) {
    const Instrument in = db->At(i);
    if (in.kind == SymbolKind::Option && (in.product == "ES" || in.product == "TXO"))
      underlyings[in.exchange + "." + in.product + "." + in.month].insert(in.underlying);
  }
  using Set = std::set<std::string>;
  EXPECT_EQ(underlyings["CME.ES.202406"], Set{"QX.F.CME.ES.202406"});
  EXPECT_EQ(underlyings["CME.ES.202407"], Set{"QX.F.CME.ES.202409"});
  EXPECT_EQ(underlyings["TWF.TXO.202407"], Set{"QX.F.TWF.TXF.202407"});
  EXPECT_FALSE(db->LookupInstrument("QX.F.CME.ES.209912", nullptr));
  EXPECT_FALSE(db->LookupInstrument("", nullptr));
}

TEST(SymbolDbGenerator, ScaledTextsRoundTrip) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {{"18500", 185000000000000}, {"1.25", 12500000000},   {"0.5", 5000000000},
               {"0.0000005", 5000},        {"0.015625", 156250000}, {"0", 0}};
  for (const Case& c : cases) {
    std::int64_t v = -1;
    EXPECT_TRUE(sim::db::ParseScaled(c.text, &v)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(sim::db::FormatScaled(c.value), c.text);
    EXPECT_EQ(qx::Utf8ToUtf16(sim::db::FormatScaled(c.value)), qx::subscribe::FormatStrike(c.value));
  }
  for (const char* bad : {"", ".5", "1.", "1.2.3", "-1", "1e3", "0.00000000001", "123456789"}) {
    std::int64_t v = 0;
    EXPECT_FALSE(sim::db::ParseScaled(bad, &v)) << bad;
  }
}

}  // namespace
