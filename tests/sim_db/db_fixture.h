// Test fixtures for the database component: a temporary folder removed on
// destruction, and small SQLite files written with plain SQL.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace simdb_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "simdb-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs SQL against the file (created when missing); throws on failure.
inline void ExecSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  // A reader of another connection (the component, the host) may hold the
  // file for a moment: wait for it rather than fail the write.
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + message);
}

// Number of rows of a table read directly, or -1 when the table is gone.
inline long long CountRows(const std::string& file, const std::string& table) {
  sqlite3* db = nullptr;
  long long n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT count(*) FROM \"" + table + "\"";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A symbol database with the SymbolSearch columns that searches use, a
// SymbolInfo table and a view; a holiday database; a back-adjustment one.
inline void WriteSymbolDb(const std::string& file) {
  ExecSql(file, R"sql(
    CREATE TABLE SymbolSearch (Symbol TEXT, Name TEXT, Product TEXT, Type TEXT, MainType TEXT,
                               Status TEXT, TypeNum INTEGER, ExpDate TEXT, SearchID TEXT,
                               SearchName TEXT, Underlying TEXT, Instrument TEXT, Spell TEXT,
                               Exchange TEXT);
    INSERT INTO SymbolSearch VALUES
      ('QX.F.CFFEX.IF.2409', 'IF 2409', 'IF', 'F', '', '1', 2, '20240920', 'IF.9',  'IF2409', '', 'IF', 'if', 'CFFEX'),
      ('QX.F.CFFEX.IF.2406', 'IF 2406', 'IF', 'F', '', '1', 2, '20240621', 'IF.6',  'IF2406', '', 'IF', 'if', 'CFFEX'),
      ('QX.F.CFFEX.IF.HOT',  'IF HOT',  'IF', 'F', '', '1', 1, '',         'IF.HOT','IFHOT',  '', 'IF', 'if', 'CFFEX'),
      ('QX.F.CFFEX.IF.2312', 'IF 2312', 'IF', 'F', '', '0', 2, '20231215', 'IF.2',  'IF2312', '', 'IF', 'if', 'CFFEX'),
      ('QX.F.CFFEX.IH.2406', 'IH 2406', 'IH', 'F', '', '1', 2, '20240621', 'IH.6',  'IH2406', 'IF', 'IH', 'ih', 'CFFEX'),
      ('QX.F.SHFE.CU.2407',  'Copper',  'CU', 'F', '', '1', 2, '20240715', 'CU.7',  'CU2407', '', 'CU', 'tong', 'SHFE'),
      ('QX.S.SSE.600000',    'Bank',    '600000', 'S', 'STOCK', '1', 0, '', '600000', 'PF Bank', '', '', 'pfyh', 'SSE'),
      ('QX.S.SSE.I%_X',      'Odd',     'I%_X', 'S', 'STOCK', NULL, 0, '', 'I%_X', 'Odd', '', '', 'odd', 'SSE');
    CREATE TABLE SymbolInfo (Symbol TEXT, JsonString TEXT);
    INSERT INTO SymbolInfo VALUES ('QX.F.CFFEX.IF', '{"TickSize":"0.2"}'), ('QX.F.CFFEX.IF', 'second'),
                                  ('it''s', 'quoted');
    CREATE VIEW ActiveSymbols AS SELECT Symbol, Name FROM SymbolSearch WHERE Status = '1';
  )sql");
}

inline void WriteHolidayDb(const std::string& file) {
  ExecSql(file, R"sql(
    CREATE TABLE Holiday (Date TEXT, Type TEXT, ExchangeList TEXT);
    INSERT INTO Holiday VALUES ('20240101', '-', 'KEL.CFFEX|KEL.SHFE'), ('20240210', '-', 'KEL.SSE'),
                               ('20240211', '+', 'KEL.SHFE');
  )sql");
}

inline void WriteCqyzDb(const std::string& file) {
  ExecSql(file, R"sql(
    CREATE TABLE CQYZ (Symbol TEXT, Date TEXT, V179 TEXT, V180 TEXT, V181 TEXT, V182 TEXT, V183 TEXT);
    INSERT INTO CQYZ VALUES ('QX.S.SSE.600000', '20230712', '10000000000', '0', '0', '0', '0');
    CREATE TABLE TimeStamp (Symbol TEXT, DateTime TEXT);
    INSERT INTO TimeStamp VALUES ('QX.S.SSE.600000', '638500000000000000');
  )sql");
}

}  // namespace simdb_test
