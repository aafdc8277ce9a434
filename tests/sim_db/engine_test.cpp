// The database engine over small fixture files: connect and open rules, the
// equality query, the structured query, and hostile input that must stay
// harmless.
#include "sim/db/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db_fixture.h"

namespace {

using sim::db::Engine;
using sim::db::Rows;
using simdb_test::CountRows;
using simdb_test::ExecSql;
using simdb_test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the engine directly, without the component around it, on SQLite files that each test
// writes into temporary folders. A test connects the engine to a folder, opens a database by name
// or by absolute path, and then runs equality queries or JSON-described ones that fill a Rows
// object. The helper below reduces those rows to one column for comparison, and direct SQLite
// reads supply counts that do not depend on the engine. Later tests compare answers from in-memory
// column copies with answers from SQL statements, so both ways must agree in totals, rows and
// order.
std::vector<std::string> Column(const Rows& rows, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    auto it = r.find(name);
    // An absent column is kept apart from an empty value, because NULL also reads as empty text.
    out.push_back(it == r.end() ? "<missing>" : it->second);
  }
  return out;
}

// The first column of the first row of a statement run straight on the file.
std::int32_t PlainCount(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the open, the prepare or the step fails, so a failure cannot look like a count
  // of zero.
  std::int32_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  // Both calls accept null, so they can run whichever step failed. The statement has to go first,
  // as sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Keeps two folders: dir_ is the engine's default folder, and other_ lies outside it and is
// reached only by an explicit connect or a "*" path.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simdb_test::WriteSymbolDb(dir_.File("Plumtart_SYS.db"));
    simdb_test::WriteHolidayDb(dir_.File("OBHoliday.db"));
    // SQLite creates a missing file but not a missing folder, so the subfolder has to exist before
    // the database is written.
    std::filesystem::create_directory(other_.path() + "/DataBase");
    simdb_test::WriteCqyzDb(other_.File("DataBase/CQYZ.db"));
  }
  // Connected to the fixture folder and opened on the symbol database.
  void OpenSymbols() {
    ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
    ASSERT_EQ(engine_.Open("Plumtart_SYS", "SymbolSearch"), 1) << engine_.LastError();
  }
  std::int32_t Ex(const std::string& json, Rows& rows) { return engine_.QueryEx(json, rows); }

  TempDir dir_;
  TempDir other_;
  // Declared after the folders because its initializer reads dir_, and so that it is destroyed,
  // with any file it has open, before they are deleted.
  Engine engine_{dir_.path()};
};

TEST_F(EngineTest, ConnectResolvesTheFolder) {
  EXPECT_EQ(engine_.Connect(".", "SYS"), 1);
  EXPECT_EQ(engine_.Connect("", "SYS"), 1);
  EXPECT_EQ(engine_.Connect(other_.path(), "SYS"), 1);
  // Leaves a database open on purpose, so the failed connects that follow can show that they close
  // it.
  EXPECT_EQ(engine_.Open("*" + other_.File("DataBase/CQYZ.db"), "CQYZ|0|0"), 1);

  EXPECT_EQ(engine_.Connect(dir_.File("missing"), "SYS"), 0);
  EXPECT_EQ(engine_.Connect("relative/folder", "SYS"), 0);
  EXPECT_FALSE(engine_.IsOpen()) << "a new connect closes the open database";
  // The file does exist in the default folder. The open fails only because the last connect was
  // refused and left no connection behind.
  EXPECT_EQ(engine_.Open("Plumtart_SYS", ""), 0) << "open needs a connection";

  // The default folder is checked at connect time: constructing an engine on a missing folder
  // raises nothing, and "." is then refused.
  Engine nowhere(dir_.File("missing"));
  EXPECT_EQ(nowhere.Connect(".", "SYS"), 0);
}

TEST_F(EngineTest, OpenByNameOrAbsolutePathWithRequiredTables) {
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  // The second text lists required tables separated by "|". A "0" part demands nothing, since
  // CQYZ|0|0 opens a file that has no table of that name, whereas Nope is missed. The last name is
  // built with an explicit length of 14, 12 letters plus a zero character and x; without the
  // length it would end at the zero and be the valid name.
  struct Case {
    std::string database, def;
    int expected;
  } cases[] = {
      {"Plumtart_SYS", "SymbolSearch", 1},
      {"Plumtart_SYS.db", "symbolsearch|SymbolInfo", 1},  // table names in any case
      {"Plumtart_SYS", "", 1},
      {"Plumtart_SYS", "ActiveSymbols", 1},  // a view counts as a table
      {"OBHoliday", "Holiday", 1},
      {"*" + other_.File("DataBase/CQYZ.db"), "CQYZ|0|0", 1},
      {"*" + other_.path() + "\\DataBase\\CQYZ.db", "CQYZ|0|0", 1},  // "\" separators
      {"OBHoliday", "SymbolSearch", 0},                              // required table missing
      {"Plumtart_SYS", "SymbolSearch|Nope", 0},
      {"Plumtart_OTHER", "", 0},  // no such file
      {"", "", 0},
      {"..", "", 0},
      {"../Plumtart_SYS", "", 0},
      {"sub/Plumtart_SYS", "", 0},
      {"sub\\Plumtart_SYS", "", 0},
      {"*relative.db", "", 0},
      {"*", "", 0},
      {std::string("Plumtart_SYS\0x", 14), "", 0},
  };
  // The cases share one engine, so a refused open that follows a successful one must also close
  // the earlier database, and a success must clear the error text of the failure before it.
  for (const auto& c : cases) {
    EXPECT_EQ(engine_.Open(c.database, c.def), c.expected) << c.database << " / " << c.def;
    EXPECT_EQ(engine_.IsOpen(), c.expected == 1) << c.database;
    EXPECT_EQ(engine_.LastError().empty(), c.expected == 1) << c.database << ": " << engine_.LastError();
  }
}

TEST_F(EngineTest, OpenRefusesAFileThatIsNotADatabase) {
  ExecSql(dir_.File("probe.db"), "CREATE TABLE t (a)");  // make sure the folder is writable
  {
    std::FILE* f = std::fopen(dir_.File("junk.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database file, just some text that is long enough", f);
    std::fclose(f);
  }
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  // SQLite opens files lazily and notices a wrong header only when it first reads, so the refusal
  // depends on the engine reading the file during the open.
  EXPECT_EQ(engine_.Open("junk", ""), 0);
  EXPECT_FALSE(engine_.IsOpen());
}

TEST_F(EngineTest, ADatabaseWrittenAfterTheOpenBecomesReadable) {
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  // The failed open is remembered: later queries try it again, which is what lets the database
  // appear afterwards without another Open call.
  EXPECT_EQ(engine_.Open("Later", "Holiday"), 0);
  Rows rows;
  EXPECT_EQ(engine_.Query("Holiday", "Date", "20240101", rows), 0);

  ExecSql(dir_.File("Later.db"), "CREATE TABLE Other (a TEXT)");
  // Table Other exists by now, but the query is still refused, because the pending open asked for
  // Holiday and is not complete without it.
  EXPECT_EQ(engine_.Query("Other", "a", "x", rows), 0) << "required table still missing";

  simdb_test::WriteHolidayDb(dir_.File("Later.db"));
  EXPECT_EQ(engine_.Query("Holiday", "Date", "20240101", rows), 1) << engine_.LastError();
  EXPECT_THAT(Column(rows, "ExchangeList"), ElementsAre("KEL.CFFEX|KEL.SHFE"));
  EXPECT_TRUE(engine_.IsOpen());
}

TEST_F(EngineTest, QueryAnswersTheRowsWhoseColumnEqualsTheValue) {
  OpenSymbols();
  Rows rows;
  ASSERT_EQ(engine_.Query("SymbolInfo", "Symbol", "QX.F.CFFEX.IF", rows), 1);
  EXPECT_THAT(Column(rows, "JsonString"), ElementsAre(R"({"TickSize":"0.2"})", "second"));
  EXPECT_THAT(Column(rows, "jsonstring"), ElementsAre(R"({"TickSize":"0.2"})", "second"))
      << "column names of a row compare in any case";

  // Table and column names in any case; numbers read as decimal text, NULL as
  // empty text; every column of the row is present.
  ASSERT_EQ(engine_.Query("symbolsearch", "SYMBOL", "QX.S.SSE.I%_X", rows), 1);
  ASSERT_EQ(rows.size(), 1u);
  // The row carries the table's 14 columns, including those that are NULL; Status is NULL in this
  // row and reads as empty text.
  EXPECT_EQ(rows[0].size(), 14u);
  EXPECT_EQ(rows[0].at("TypeNum"), "0");
  EXPECT_EQ(rows[0].at("Status"), "");
  EXPECT_EQ(rows[0].at("Name"), "Odd");

  ASSERT_EQ(engine_.Query("ActiveSymbols", "Name", "Copper", rows), 1);
  EXPECT_THAT(Column(rows, "Symbol"), ElementsAre("QX.F.SHFE.CU.2407"));

  // A value that matches nothing is a successful query without rows.
  rows.assign(3, {});
  EXPECT_EQ(engine_.Query("SymbolInfo", "Symbol", "QX.NONE", rows), 1);
  EXPECT_THAT(rows, IsEmpty());

  // The equality is exact: no pattern meaning, no case folding.
  EXPECT_EQ(engine_.Query("SymbolSearch", "Symbol", "QX.S.SSE.I__X", rows), 1);
  EXPECT_THAT(rows, IsEmpty());
  EXPECT_EQ(engine_.Query("SymbolSearch", "Symbol", "qx.f.shfe.cu.2407", rows), 1);
  EXPECT_THAT(rows, IsEmpty());
}

TEST_F(EngineTest, SchemaLookupsFollowAReopenAndAChangeByAnotherConnection) {
  // Both files have a table T, but Code is the first column in one and the second in the other,
  // and the spelling differs as well. Column positions or statements kept from one file would give
  // wrong values on the other.
  ExecSql(dir_.File("A.db"), "CREATE TABLE T (Code TEXT, Tick TEXT); INSERT INTO T VALUES ('X', 'a1'), ('Y', 'a2');");
  ExecSql(dir_.File("B.db"),
          "CREATE TABLE t (Key TEXT, CODE TEXT, Tick TEXT); INSERT INTO t VALUES ('k', 'X', 'b1');"
          "CREATE TABLE Only (v TEXT);");
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine_.Open("A", "T"), 1);
  Rows rows;
  // The same query twice with other values: the kept statement is rebound.
  ASSERT_EQ(engine_.Query("T", "Code", "X", rows), 1);
  EXPECT_THAT(Column(rows, "Tick"), ElementsAre("a1"));
  ASSERT_EQ(engine_.Query("T", "Code", "Y", rows), 1);
  EXPECT_THAT(Column(rows, "Tick"), ElementsAre("a2"));
  // The refusal matters later: file B has this table, so a remembered "no such table" must not
  // survive the switch.
  EXPECT_EQ(engine_.Query("Only", "v", "x", rows), 0);

  // Another file: its own tables, columns and spellings.
  ASSERT_EQ(engine_.Open("B", "T"), 1);
  ASSERT_EQ(engine_.Query("T", "Code", "X", rows), 1) << engine_.LastError();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0].at("Key"), "k");
  EXPECT_EQ(rows[0].at("Tick"), "b1");
  EXPECT_EQ(engine_.Query("Only", "v", "x", rows), 1);

  // Back on the first file, then its schema changed by another connection
  // while it stays open.
  ASSERT_EQ(engine_.Open("A", "T"), 1);
  ASSERT_EQ(engine_.Query("T", "Code", "X", rows), 1);
  // These two refusals make the engine look up names that do not exist yet. The other connection
  // adds them next, and the same queries must then succeed without a new Open.
  EXPECT_EQ(engine_.Query("Only", "v", "x", rows), 0);
  EXPECT_EQ(engine_.Query("T", "Extra", "", rows), 0);
  ExecSql(dir_.File("A.db"),
          "ALTER TABLE T RENAME COLUMN Tick TO TickSize; ALTER TABLE T ADD COLUMN Extra TEXT;"
          "CREATE TABLE Only (v TEXT); INSERT INTO Only VALUES ('x');");
  ASSERT_EQ(engine_.Query("T", "Code", "X", rows), 1) << engine_.LastError();
  ASSERT_EQ(rows.size(), 1u);
  // The three columns are Code, the renamed TickSize and the added Extra.
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0].at("TickSize"), "a1");
  EXPECT_EQ(rows[0].count("Tick"), 0u);
  // The column is now known, so the query succeeds. The existing rows hold NULL in it, and NULL
  // does not equal the empty text, so no row comes back.
  EXPECT_EQ(engine_.Query("T", "Extra", "", rows), 1) << engine_.LastError();
  EXPECT_THAT(rows, IsEmpty());
  EXPECT_EQ(engine_.Query("T", "Tick", "a1", rows), 0);
  ASSERT_EQ(engine_.Query("Only", "v", "x", rows), 1) << engine_.LastError();
  EXPECT_EQ(rows.size(), 1u);
  Rows page;
  // Both a1 and a2 begin with "a", so the total is 2; descending Code puts Y before X and the
  // limit keeps only Y.
  EXPECT_EQ(Ex(R"({"table":"T","where":[{"column":"TickSize","op":"prefix","value":"a"}],)"
               R"("order":[{"column":"Code","desc":true}],"limit":1})",
               page),
            2);
  EXPECT_THAT(Column(page, "Code"), ElementsAre("Y"));

  // The opposite direction: names that were found a moment ago must be refused once they are
  // dropped.
  ExecSql(dir_.File("A.db"), "DROP TABLE Only; ALTER TABLE T DROP COLUMN Extra;");
  EXPECT_EQ(engine_.Query("Only", "v", "x", rows), 0);
  EXPECT_EQ(engine_.Query("T", "Extra", "", rows), 0);
  ASSERT_EQ(engine_.Query("T", "Code", "Y", rows), 1);
  EXPECT_THAT(Column(rows, "TickSize"), ElementsAre("a2"));
  EXPECT_EQ(rows[0].size(), 2u);
}

TEST_F(EngineTest, QueryWithoutAnOpenDatabaseFails) {
  // Starts with two rows to show that a failing query empties the caller's result.
  Rows rows(2);
  EXPECT_EQ(engine_.Query("SymbolInfo", "Symbol", "x", rows), 0);
  EXPECT_THAT(rows, IsEmpty());
  // Refusal is -1 here, since 0 would mean a valid request that matched nothing.
  EXPECT_EQ(engine_.QueryEx(R"({"table":"SymbolInfo"})", rows), -1);
  EXPECT_FALSE(engine_.LastError().empty());
}

// Caller text in every argument position: each must be refused or match
// nothing, and the database must be unchanged afterwards.
TEST_F(EngineTest, HostileTextNeverReachesTheStatement) {
  OpenSymbols();
  const std::string file = dir_.File("Plumtart_SYS.db");
  const long long before = CountRows(file, "SymbolSearch");
  // The entry with an explicit length of 8 keeps the zero character inside the text; otherwise it
  // would shrink to the valid column name Symbol. The last two are names SQLite itself knows, so
  // they test that only the database's own tables and views are accepted.
  const std::string hostile[] = {
      "'",
      "\"",
      "' OR '1'='1",
      "\" OR \"1\"=\"1",
      "x'; DROP TABLE SymbolSearch; --",
      "SymbolSearch; DROP TABLE SymbolSearch",
      "SymbolSearch\" WHERE 1=1 --",
      "Symbol = Symbol OR 1=1 --",
      "%",
      "_",
      "*",
      "?",
      "?1",
      std::string("Symbol\0x", 8),
      "sqlite_master",
      "pragma_table_info",
  };
  Rows rows;
  // Each text is tried as value, table and column in turn while the other two arguments are valid,
  // so a refusal can come only from the text itself. As a value it is legitimate and simply
  // matches no row.
  for (const auto& h : hostile) {
    EXPECT_EQ(engine_.Query("SymbolSearch", "Symbol", h, rows), 1) << h;
    EXPECT_THAT(rows, IsEmpty()) << "value " << h;
    EXPECT_EQ(engine_.Query(h, "Symbol", "QX.F.SHFE.CU.2407", rows), 0) << "table " << h;
    EXPECT_THAT(rows, IsEmpty());
    EXPECT_EQ(engine_.Query("SymbolSearch", h, "QX.F.SHFE.CU.2407", rows), 0) << "column " << h;
    EXPECT_THAT(rows, IsEmpty());
  }
  EXPECT_EQ(engine_.Query("SymbolInfo", "Symbol", "it's", rows), 1);
  EXPECT_THAT(Column(rows, "JsonString"), ElementsAre("quoted")) << "a quote in a value is ordinary text";
  EXPECT_EQ(engine_.Query("", "Symbol", "x", rows), 0);
  EXPECT_EQ(engine_.Query("SymbolSearch", "", "x", rows), 0);
  EXPECT_EQ(CountRows(file, "SymbolSearch"), before);
  EXPECT_EQ(CountRows(file, "SymbolInfo"), 3);
}

// ---- Structured query ------------------------------------------------------

TEST_F(EngineTest, ProductSearchWithOrderingAndStatusFilter) {
  OpenSymbols();
  Rows rows;
  // The lower-case prefix matches the four IF rows and the status filter drops IF.2312. TypeNum 1
  // puts HOT first, then ExpDate 20240621 comes before 20240920. The tail of SearchID would decide
  // only between rows equal in both.
  const std::string product = R"({"table":"SymbolSearch",
    "where":[{"column":"Product","op":"prefix","value":"if"},
             {"column":"Type","op":"eq","value":"F"},
             {"column":"Status","op":"ne","value":"0"}],
    "order":[{"column":"TypeNum"},{"column":"ExpDate"},
             {"column":"SearchID","dropLengthOf":"Product","drop":1}]})";
  EXPECT_EQ(Ex(product, rows), 3) << engine_.LastError();
  EXPECT_THAT(Column(rows, "Symbol"), ElementsAre("QX.F.CFFEX.IF.HOT", "QX.F.CFFEX.IF.2406", "QX.F.CFFEX.IF.2409"));

  // "ne" is null-safe: the row with a NULL Status is not "0".
  EXPECT_EQ(Ex(R"({"table":"SymbolSearch","where":[{"column":"Type","op":"eq","value":"S"},
                  {"column":"Status","op":"ne","value":"0"}]})",
               rows),
            2);
}

TEST_F(EngineTest, OrderingByATailDropsTheLengthOfAnotherColumn) {
  ExecSql(dir_.File("Tail.db"), R"sql(
    CREATE TABLE T (Product TEXT, SearchID TEXT, Name TEXT);
    INSERT INTO T VALUES ('A', 'A.9', 'first by whole id'), ('AB', 'AB.1', 'first by tail');
  )sql");
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine_.Open("Tail", "T"), 1);
  Rows rows;
  // As whole texts A.9 comes before AB.1, because "." sorts before "B".
  EXPECT_EQ(Ex(R"({"table":"T","order":[{"column":"SearchID"}]})", rows), 2);
  EXPECT_THAT(Column(rows, "Name"), ElementsAre("first by whole id", "first by tail"));
  // The number of characters dropped is the length of Product plus 1: two from A.9, leaving 9, and
  // three from AB.1, leaving 1. The order therefore turns round.
  EXPECT_EQ(Ex(R"({"table":"T","order":[{"column":"SearchID","dropLengthOf":"Product","drop":1}]})", rows), 2);
  EXPECT_THAT(Column(rows, "Name"), ElementsAre("first by tail", "first by whole id"));
  EXPECT_EQ(Ex(R"({"table":"T","order":[{"column":"SearchID","drop":2,"desc":true}]})", rows), 2);
  EXPECT_THAT(Column(rows, "Name"), ElementsAre("first by whole id", "first by tail"));  // "9" > ".1"
}

TEST_F(EngineTest, FuzzySearchWithAnyGroupAndNegation) {
  OpenSymbols();
  Rows rows;
  // Rows whose Product does not begin with IF but which mention IF elsewhere.
  const std::string fuzzy = R"({"table":"SymbolSearch",
    "where":[{"not":{"column":"Product","op":"prefix","value":"IF"}},
             {"any":[{"column":"Symbol","op":"contains","value":"IF"},
                     {"column":"SearchID","op":"prefix","value":"IF"},
                     {"column":"Underlying","op":"contains","value":"IF"},
                     {"column":"Spell","op":"contains","value":"IF"}]},
             {"column":"Status","op":"ne","value":"0"}],
    "order":[{"column":"TypeNum"},{"column":"Product","lower":true},{"column":"ExpDate"}]})";
  // The negated prefix removes the four IF rows. Of the rest only the IH row mentions IF, and only
  // in Underlying, so the group has to accept a match in a single member.
  EXPECT_EQ(Ex(fuzzy, rows), 1) << engine_.LastError();
  EXPECT_THAT(Column(rows, "Symbol"), ElementsAre("QX.F.CFFEX.IH.2406"));

  EXPECT_EQ(Ex(R"({"table":"SymbolSearch","where":[{"all":[{"column":"Exchange","op":"eq","value":"SHFE"},
                  {"column":"Name","op":"suffix","value":"PER"}]}]})",
               rows),
            1)
      << "suffix match, case-insensitive for ASCII";
}

TEST_F(EngineTest, WildcardsInSearchTextMatchLiterally) {
  OpenSymbols();
  Rows rows;
  struct Case {
    const char* op;
    const char* value;
    std::vector<std::string> symbols;
  } cases[] = {
      {"prefix", "I%", {"QX.S.SSE.I%_X"}},
      {"prefix", "I_", {}},  // "_" is not "any character"
      {"contains", "%_", {"QX.S.SSE.I%_X"}},
      {"contains", "_", {"QX.S.SSE.I%_X"}},
      {"contains", "\\", {}},
      {"prefix", "%", {}},  // as a wildcard it would match every row
      {"suffix", "_x", {"QX.S.SSE.I%_X"}},
  };
  for (const auto& c : cases) {
    // A lone backslash would escape the closing quote of the JSON string and make the request
    // malformed, so it is doubled for the parser and arrives as one character.
    const std::string json = std::string(R"({"table":"SymbolSearch","where":[{"column":"Product","op":")") + c.op +
                             R"(","value":")" + (std::string(c.value) == "\\" ? "\\\\" : c.value) + R"("}]})";
    // The returned total and the row list are checked separately, since they are two results of
    // one call.
    EXPECT_EQ(Ex(json, rows), static_cast<std::int32_t>(c.symbols.size())) << json << engine_.LastError();
    EXPECT_EQ(Column(rows, "Symbol"), c.symbols) << json;
  }
}

TEST_F(EngineTest, LikeMatchesKeepTheirWildcardsAndStayBound) {
  OpenSymbols();
  Rows rows;
  // Unlike prefix and contains, the like- operators leave "%" and "_" with their pattern meaning
  // and only add the open end or ends. The pattern i%x thus matches I%_X, and 0_0 is found inside
  // 600000.
  struct Case {
    const char* op;
    const char* value;
    std::int32_t count;
  } cases[] = {
      {"like-prefix", "I_", 6},     // IF, IH, I%_X: "_" is any one character
      {"like-prefix", "%", 8},      // every row with a Product
      {"like-prefix", "i%x", 1},    // I%_X, ASCII case ignored
      {"like-contains", "0_0", 1},  // 600000
      {"like-contains", "\\", 0},   // a backslash is an ordinary character
      {"like-prefix", "' OR 1=1 --", 0},
  };
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"table":"SymbolSearch","where":[{"column":"Product","op":")") + c.op +
                             R"(","value":")" + (std::string(c.value) == "\\" ? "\\\\" : c.value) + R"("}]})";
    EXPECT_EQ(Ex(json, rows), c.count) << json << engine_.LastError();
  }
}

TEST_F(EngineTest, RowsThatTieKeepTheStorageOrder) {
  // Enough rows that tie on the key, behind an index on it, that a sort or
  // an index walk would be free to hand them over in another order.
  std::string sql = "CREATE TABLE T (K TEXT COLLATE NOCASE, N INTEGER); CREATE INDEX TK ON T(K);";
  // 37 and 200 share no factor, so every N is different and the stored order is not ascending: the
  // "a" rows hold 0, 74, 148, 22 and so on. Sorting by value or visiting rows in another order
  // would therefore show.
  for (int i = 0; i < 200; ++i)
    sql += "INSERT INTO T VALUES ('" + std::string(i % 2 ? "b" : "a") + "', " + std::to_string((i * 37) % 200) + ");";
  ExecSql(dir_.File("Ties.db"), sql);
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine_.Open("Ties", "T"), 1);
  Rows rows;
  ASSERT_EQ(
      Ex(R"({"table":"T","where":[{"column":"K","op":"like-prefix","value":"a"}],"order":[{"column":"K"}]})", rows),
      100);
  std::vector<std::string> expected;
  // Only even i were given the key "a", so stepping by 2 rebuilds their insertion order.
  for (int i = 0; i < 200; i += 2) expected.push_back(std::to_string((i * 37) % 200));
  EXPECT_EQ(Column(rows, "N"), expected);
}

TEST_F(EngineTest, LargeTablesAnswerLikeMatchesAsTheScanDoesAndSeeLaterWrites) {
  // Large enough for the in-memory prefilter: mixed case, NULLs, numbers
  // and UTF-8 in the matched columns.
  std::string sql = "CREATE TABLE Big (Name TEXT, Code, Note TEXT); BEGIN;";
  for (int i = 0; i < 3000; ++i) {
    // Every seventh name is NULL, and the others alternate between two spellings with mixed case.
    // Code has no declared type, so the unquoted values of every fifth row are stored as integers
    // and must still match as their decimal text.
    const std::string name =
        i % 7 == 0 ? "NULL" : "'" + std::string(i % 2 ? "Alpha" : "bEtA") + std::to_string(i) + "'";
    const std::string code = i % 5 == 0 ? std::to_string(i) : "'c" + std::to_string(i % 97) + "'";
    sql += "INSERT INTO Big VALUES (" + name + ", " + code + ", '" + (i % 3 ? "期貨" : "x_y%z") + "');";
  }
  sql += "COMMIT;";
  ExecSql(dir_.File("Big.db"), sql);
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine_.Open("Big", "Big"), 1);
  // Each structured condition is paired with SQL that selects the same rows. The literal "_y%" can
  // be written as a looser LIKE because Note holds only two different values.
  struct Case {
    const char* where;  // the structured conditions
    const char* plain;  // the same in SQL
  } cases[] = {
      {R"({"column":"Name","op":"contains","value":"ALPHA1"})", "Name LIKE '%alpha1%'"},
      {R"({"column":"Name","op":"like-prefix","value":"b_ta2%9"})", "Name LIKE 'b_ta2%9%'"},
      {R"({"column":"Code","op":"contains","value":"25"})", "Code LIKE '%25%'"},
      {R"({"column":"Note","op":"contains","value":"_y%"})", "Note LIKE '%x_y%z%'"},
      {R"({"column":"Note","op":"like-contains","value":"貨"})", "Note LIKE '%貨%'"},
      {R"({"any":[{"column":"Name","op":"like-contains","value":"a29"},{"column":"Code","op":"prefix","value":"c9"}]})",
       "(Name LIKE '%a29%' OR Code LIKE 'c9%')"},
      {R"({"not":{"column":"Name","op":"contains","value":"a"}})", "NOT (Name LIKE '%a%')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Rows rows;
    const std::int32_t total =
        Ex(std::string(R"({"table":"Big","where":[)") + c.where + R"(],"order":[{"column":"Code"}],"limit":40})", rows);
    // SQLite counts the rows on a connection of its own, which gives a reference that does not use
    // the engine's prefilter.
    const std::int32_t expected =
        PlainCount(dir_.File("Big.db"), std::string("SELECT count(*) FROM Big WHERE ") + c.plain);
    EXPECT_EQ(total, expected);
    EXPECT_EQ(rows.size(), std::min<std::size_t>(40, static_cast<std::size_t>(expected)));
  }
  // A write through another connection is seen by the next query.
  Rows rows;
  // This first search gives the engine the chance to load its copy of the column before the write,
  // so the second one fails if a stale copy is used.
  ASSERT_EQ(Ex(R"({"table":"Big","where":[{"column":"Name","op":"contains","value":"gamma"}]})", rows), 0);
  ExecSql(dir_.File("Big.db"), "UPDATE Big SET Name = 'Gamma' WHERE rowid IN (10, 20)");
  EXPECT_EQ(Ex(R"({"table":"Big","where":[{"column":"Name","op":"contains","value":"gamma"}]})", rows), 2);
}

// A table large enough for the in-memory answers, whose values probe what
// they must get right: ASCII case, UTF-8, NULLs, empty text, duplicates in
// any case, LIKE wildcards and the escape character as data, and a numeric
// column that must leave the request to SQLite.
void WriteWideTable(const std::string& file) {
  static const char* kWords[] = {"Alpha", "alpha", "ALPHA", "bEtA", "期貨", "臺指",
                                 "x_y%z", "a\\b",  "",      "Ω",    "IF",   "if"};
  std::string sql =
      "CREATE TABLE Wide (Symbol TEXT, Word TEXT, Code TEXT, Kind TEXT, Num INTEGER, Tag TEXT COLLATE NOCASE);"
      "CREATE INDEX WideWord ON Wide (Word COLLATE NOCASE); BEGIN;";
  for (int i = 0; i < 2500; ++i) {
    auto quoted = [](const std::string& v) { return "'" + v + "'"; };
    // 7 and 12 share no factor, so consecutive rows go through all twelve words before one
    // repeats. Row i = 1 takes entry 7, the one with a backslash, and becomes a\b1, while its code
    // is alpha.1.
    const std::string word = i % 13 == 0 ? "NULL" : quoted(std::string(kWords[(i * 7) % 12]) + std::to_string(i % 40));
    const std::string code = i % 17 == 0 ? "NULL" : quoted(std::string(kWords[i % 12]) + "." + std::to_string(i % 9));
    // 7919 and 2500 share no factor, so the symbols are unique but not stored in order: row i = 1
    // gets S419. The Tag values differ only in case, which its NOCASE collation treats as equal.
    sql += "INSERT INTO Wide VALUES (" + quoted("S" + std::to_string((i * 7919) % 2500)) + ", " + word + ", " + code +
           ", " + quoted(i % 3 ? "F" : "O") + ", " + std::to_string(i % 11) + ", " + quoted(i % 2 ? "t" : "T") + ");";
  }
  sql += "COMMIT;";
  ExecSql(file, sql);
}

TEST_F(EngineTest, LargeTablesAnswerFromCopiesExactlyAsTheStatementsDo) {
  WriteWideTable(dir_.File("Wide.db"));
  // A second engine on the same file with the in-memory search switched off serves as the
  // reference; the two must differ in speed only.
  Engine plain(dir_.path());
  plain.SetMemorySearch(false);
  ASSERT_EQ(engine_.Connect(".", "SYS"), 1);
  ASSERT_EQ(engine_.Open("Wide", "Wide"), 1);
  ASSERT_EQ(plain.Connect(".", "SYS"), 1);
  ASSERT_EQ(plain.Open("Wide", "Wide"), 1);
  const char* kWhere[] = {
      R"([{"column":"Word","op":"prefix","value":"ALPHA1"}])",
      R"([{"column":"Word","op":"contains","value":"_y%"}])",
      R"([{"column":"Word","op":"contains","value":"\\"}])",
      R"([{"column":"Word","op":"suffix","value":"5"}])",
      R"([{"column":"Word","op":"like-prefix","value":"_"}])",  // one character, also a CJK one
      R"([{"column":"Word","op":"like-prefix","value":"__1"}])",
      R"([{"column":"Word","op":"like-contains","value":"a%1_"}])",
      R"([{"column":"Word","op":"like-contains","value":"%"}])",  // every value but NULL
      R"([{"column":"Word","op":"like-contains","value":"貨"}])",
      R"([{"column":"Word","op":"like-prefix","value":"a\\"}])",  // a backslash as such
      R"([{"column":"Word","op":"like-contains","value":""}])",
      R"([{"column":"Code","op":"eq","value":"IF.3"}])",
      R"([{"column":"Code","op":"eq","value":"if.3"}])",
      R"([{"column":"Code","op":"ne","value":"IF.3"}])",             // NULL is not IF.3
      R"([{"not":{"column":"Word","op":"contains","value":"a"}}])",  // NULL stays unknown
      R"([{"not":{"any":[{"column":"Word","op":"prefix","value":"if"},{"column":"Code","op":"contains","value":"."}]}}])",
      R"([{"not":{"all":[{"column":"Word","op":"prefix","value":"x"},{"column":"Code","op":"prefix","value":"a"}]}}])",
      R"([{"any":[{"column":"Word","op":"like-prefix","value":"臺"},{"column":"Symbol","op":"contains","value":"99"}]},
          {"column":"Kind","op":"eq","value":"F"}])",
      R"([{"column":"Num","op":"eq","value":"3"}])",  // numbers: SQLite answers
      R"([{"column":"Tag","op":"eq","value":"t"}])",  // NOCASE: SQLite answers
  };
  // Many rows tie on these keys, and whole row lists are compared, so both engines have to break
  // ties in the same way. The third order takes its length from Word, which is NULL in every
  // thirteenth row.
  const char* kOrder[] = {
      R"([{"column":"Word"}])",
      R"([{"column":"Word","lower":true,"desc":true},{"column":"Code"}])",
      R"([{"column":"Kind"},{"column":"Code","dropLengthOf":"Word","drop":1}])",
      R"([{"column":"Code","lower":true,"drop":2}])",
  };
  // Covers no paging, a first page, a middle page, an offset far beyond the last row and a page of
  // zero rows, where the total must still be reported.
  const char* kPage[] = {"", R"(,"limit":7)", R"(,"offset":30,"limit":20)", R"(,"offset":100000)", R"(,"limit":0)"};
  for (const char* where : kWhere) {
    for (const char* order : kOrder) {
      for (const char* page : kPage) {
        const std::string json =
            std::string(R"({"table":"Wide","where":)") + where + R"(,"order":)" + order + page + "}";
        SCOPED_TRACE(json);
        Rows fromCopies, fromStatements;
        const std::int32_t total = engine_.QueryEx(json, fromCopies);
        // The macro compares totals first; the check that follows is needed because two equal
        // refusals of -1 would otherwise pass as agreement.
        ASSERT_EQ(total, plain.QueryEx(json, fromStatements)) << engine_.LastError() << plain.LastError();
        ASSERT_GE(total, 0);
        ASSERT_EQ(fromCopies, fromStatements);
      }
    }
    // Distinct runs once for each condition without paging; values that differ only in case, such
    // as Alpha and alpha, test how both ways decide what a duplicate is.
    const std::string distinct =
        std::string(R"({"table":"Wide","distinct":"Word","where":)") + where + R"(,"order":[{"column":"Word"}]})";
    Rows a, b;
    EXPECT_EQ(engine_.QueryEx(distinct, a), plain.QueryEx(distinct, b)) << distinct;
    EXPECT_EQ(a, b) << distinct;
  }
  // A pattern longer than SQLite takes is left to the statement path.
  const std::string longPattern = R"({"table":"Wide","where":[{"column":"Word","op":"like-contains","value":")" +
                                  std::string(60000, 'a') + R"("}],"order":[{"column":"Word"}]})";
  Rows a, b;
  // SQLite limits LIKE patterns to 50000 bytes by default and this one has 60000 characters.
  // Whatever the statement path answers, the engine with copies must answer the same.
  EXPECT_EQ(engine_.QueryEx(longPattern, a), plain.QueryEx(longPattern, b));
  EXPECT_EQ(a, b);

  // A write through another connection reaches the copies.
  const std::string gamma =
      R"({"table":"Wide","where":[{"column":"Word","op":"contains","value":"gamma"}],"order":[{"column":"Word"}]})";
  // Zero matches before the write, and the copies may already be in memory, so finding 2
  // afterwards proves that they were renewed.
  ASSERT_EQ(engine_.QueryEx(gamma, a), 0);
  ExecSql(dir_.File("Wide.db"), "UPDATE Wide SET Word = 'Gamma' WHERE rowid IN (10, 20)");
  EXPECT_EQ(engine_.QueryEx(gamma, a), 2);
}

TEST_F(EngineTest, DistinctValuesAndPaging) {
  OpenSymbols();
  Rows rows;
  // Only IF.2312 has status "0", and CFFEX has other rows, so all three exchanges remain.
  EXPECT_EQ(Ex(R"({"table":"SymbolSearch","distinct":"Exchange","where":[{"column":"Status","op":"ne","value":"0"}],
                  "order":[{"column":"Exchange"}]})",
               rows),
            3);
  EXPECT_THAT(Column(rows, "Exchange"), ElementsAre("CFFEX", "SHFE", "SSE"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].size(), 1u) << "distinct rows carry only that column";

  // The answer is the total before paging; the rows are the page.
  const std::string all = R"({"table":"SymbolSearch","order":[{"column":"Symbol"}])";
  EXPECT_EQ(Ex(all + "}", rows), 8);
  // The complete sorted list is the reference from which each expected page is cut.
  const std::vector<std::string> everything = Column(rows, "Symbol");
  // The first position is given as 8 for an offset of 100 because the expected slice is cut from
  // an eight-element list, and a larger start would step beyond its end.
  struct Case {
    const char* paging;
    std::size_t first, count;
  } cases[] = {
      {R"(,"offset":2,"limit":3)", 2, 3}, {R"(,"limit":0)", 0, 0},    {R"(,"offset":6)", 6, 2},
      {R"(,"offset":8,"limit":5)", 8, 0}, {R"(,"offset":100)", 8, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ex(all + c.paging + "}", rows), 8) << c.paging;
    EXPECT_EQ(Column(rows, "Symbol"),
              std::vector<std::string>(everything.begin() + c.first, everything.begin() + c.first + c.count))
        << c.paging;
  }
  // The total counts the distinct values and not the table's eight rows, and the limit does not
  // reduce it.
  EXPECT_EQ(Ex(R"({"table":"SymbolSearch","distinct":"Exchange","limit":1})", rows), 3);
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(EngineTest, MalformedOrUnknownRequestsAreRefused) {
  OpenSymbols();
  // n "not" wrappers around one equality.
  auto nested = [](int n) {
    // Builds the text from the inside out, so n is the number of "not" objects around the single
    // condition.
    std::string s = R"({"column":"Symbol","op":"eq","value":"QX.F.SHFE.CU.2407"})";
    for (int i = 0; i < n; ++i) s = R"({"not":)" + s + "}";
    return R"({"table":"SymbolSearch","where":[)" + s + "]}";
  };
  // One level more than is accepted; the last check of this test uses the depth just below it.
  const std::string deep = nested(sim::db::kMaxDepth);
  const std::string manyConditions = [] {
    std::string s = R"({"table":"SymbolSearch","where":[)";
    // The loop includes its upper bound and so writes one condition more than the limit allows.
    for (int i = 0; i <= sim::db::kMaxConditions; ++i)
      s += std::string(i ? "," : "") + R"({"column":"Symbol","op":"eq","value":"x"})";
    return s + "]}";
  }();
  // Each entry breaks the request format in its own way: wrong JSON types, repeated or unknown
  // keys, names not in the schema, empty groups. Unknown keys are refused, not ignored, so a
  // misspelt option cannot silently change a result. The limit of 3000000000 is a valid JSON
  // number but exceeds the 32-bit maximum of 2147483647.
  const std::string refused[] = {
      "",
      "not json",
      "[]",
      R"("SymbolSearch")",
      R"({"table":"SymbolSearch"} trailing)",
      R"({})",
      R"({"table":""})",
      R"({"table":7})",
      R"({"table":"SymbolSearch","table":"SymbolInfo"})",
      R"({"table":"SymbolSearch","select":"*"})",
      R"({"table":"Nope"})",
      R"({"table":"SymbolSearch; DROP TABLE SymbolSearch"})",
      R"({"table":"SymbolSearch","distinct":"Nope"})",
      R"({"table":"SymbolSearch","where":{"column":"Symbol","op":"eq","value":"x"}})",
      R"({"table":"SymbolSearch","where":[{"column":"Nope","op":"eq","value":"x"}]})",
      R"({"table":"SymbolSearch","where":[{"column":"Symbol","op":"like","value":"x"}]})",
      R"({"table":"SymbolSearch","where":[{"column":"Symbol","op":"eq","value":1}]})",
      R"({"table":"SymbolSearch","where":[{"column":"Symbol","op":"eq"}]})",
      R"({"table":"SymbolSearch","where":[{"column":"Symbol","op":"eq","value":"x","extra":1}]})",
      R"({"table":"SymbolSearch","where":[{"any":[]}]})",
      R"({"table":"SymbolSearch","where":[{"not":[]}]})",
      R"({"table":"SymbolSearch","where":["Symbol = 'x'"]})",
      R"({"table":"SymbolSearch","order":[{"column":"Symbol; DROP TABLE SymbolSearch"}]})",
      R"({"table":"SymbolSearch","order":[{"column":"SearchID","dropLengthOf":"Nope"}]})",
      R"({"table":"SymbolSearch","order":[{"column":"Symbol","desc":"yes"}]})",
      R"({"table":"SymbolSearch","order":[{"column":"Symbol","drop":-1}]})",
      R"({"table":"SymbolSearch","order":{"column":"Symbol"}})",
      R"({"table":"SymbolSearch","offset":-1})",
      R"({"table":"SymbolSearch","limit":1.5})",
      R"({"table":"SymbolSearch","limit":"10"})",
      R"({"table":"SymbolSearch","limit":3000000000})",
      "{\"table\":\"Symbol\xff\"}",  // ill-formed UTF-8
      deep,
      manyConditions,
  };
  Rows rows;
  for (const auto& r : refused) {
    // A leftover row is put in before each request to show that refusal also empties the result.
    rows.assign(1, {});
    EXPECT_EQ(Ex(r, rows), -1) << r.substr(0, 200);
    EXPECT_THAT(rows, IsEmpty());
    EXPECT_FALSE(engine_.LastError().empty()) << r.substr(0, 200);
  }
  EXPECT_EQ(CountRows(dir_.File("Plumtart_SYS.db"), "SymbolSearch"), 8);

  // The deepest nesting allowed still works.
  const int allowed = sim::db::kMaxDepth - 1;
  // An odd number of negations selects the 7 rows that are not the copper symbol, an even number
  // selects that one row. The expectation therefore stays right if the depth limit is changed.
  EXPECT_EQ(Ex(nested(allowed), rows), allowed % 2 ? 7 : 1) << engine_.LastError();
}

TEST_F(EngineTest, HostileValuesInStructuredQueriesMatchNothing) {
  OpenSymbols();
  Rows rows;
  // The third value spells its quote as a JSON escape, so the apostrophe appears only after the
  // request has been parsed; a check on the raw request text would not see it.
  for (const char* value : {"' OR '1'='1", "x%' OR 1=1 --", "\\u0027); DROP TABLE SymbolSearch; --"}) {
    // Equality and the three literal pattern operators are each tried, so a value is tested both
    // as it stands and inside a pattern.
    for (const char* op : {"eq", "prefix", "contains", "suffix"}) {
      const std::string json = std::string(R"({"table":"SymbolSearch","where":[{"column":"Symbol","op":")") + op +
                               R"(","value":")" + value + R"("}]})";
      EXPECT_EQ(Ex(json, rows), 0) << json << engine_.LastError();
      EXPECT_THAT(rows, IsEmpty());
    }
  }
  EXPECT_EQ(CountRows(dir_.File("Plumtart_SYS.db"), "SymbolSearch"), 8);
}

}  // namespace
