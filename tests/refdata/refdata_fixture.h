// Support of the reference-data tests: a host that records what the
// component logs, unique system names, small symbol databases, and the
// search answers computed by plain LIKE queries straight over the file.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf.h"
#include "refdata/local_databases.h"
#include "sim/db/symbol_db_generator.h"
#include "tests/sim_db/db_fixture.h"

namespace refdatatest {

using simdb_test::ExecSql;

// A system name no other test process uses.
inline std::string UniqueSystemName(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + std::to_string(::getpid()) + "n" + std::to_string(++counter);
}

class RecordingHost : public qx::refdata::RefDataHost {
 public:
  void WriteDebugLog(std::u16string_view text) override {
    std::lock_guard lock(mu_);
    lines_.push_back(qx::Utf16ToUtf8(text));
  }
  std::u16string ModuleFolder() override { return qx::Utf8ToUtf16(moduleFolder); }
  std::u16string SystemName() override {
    std::lock_guard lock(mu_);
    return systemName_;
  }
  LONG LoginType() override { return loginType.load(); }
  std::u16string GeneralServiceField(std::u16string_view key) override {
    return key == u"AppManager_Culture" ? qx::Utf8ToUtf16(culture) : u"";
  }

  void SetSystemName(std::u16string name) {
    std::lock_guard lock(mu_);
    systemName_ = std::move(name);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> LinesStarting(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& l : Lines())
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    return out;
  }
  void ClearLines() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::string moduleFolder;  // set before use
  std::string culture;
  std::atomic<LONG> loginType{0};

 private:
  std::mutex mu_;
  std::u16string systemName_;
  std::vector<std::string> lines_;
};

// The generated symbol database of `rows` rows (seed 7) written to `path`.
inline void WriteGeneratedSymbolDb(const std::string& path, std::int64_t rows) {
  sim::db::GeneratorOptions options;
  options.seed = 7;
  options.rows = rows;
  std::string error;
  if (!sim::db::SymbolDatabase::Generate(options)->WriteSymbolDb(path, &error))
    throw std::runtime_error("cannot write " + path + ": " + error);
}

// ---- The search answered by the plain LIKE queries ---------------------------------

struct PlainSearch {
  PlainSearch(std::string k = "", int type = 0, bool isPaged = false, std::int64_t p = 0, std::int64_t n = 50)
      : keyword(std::move(k)), symbolType(type), paged(isPaged), page(p), size(n) {}
  std::string keyword;
  int symbolType;
  bool paged;
  std::int64_t page;
  std::int64_t size;
  std::string conditionColumn;  // a fixed test text, never client input
  std::string conditionValue;
};

struct Entry {
  std::string symbol, name;
};

// Rows of one statement with the keyword bound as ?1, the keyword without
// blanks as ?2 and the condition value as ?3.
inline std::vector<Entry> PlainRows(const std::string& file, const std::string& sql, const PlainSearch& s) {
  sqlite3* db = nullptr;
  std::vector<Entry> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("prepare: " + message + " in " + sql);
  }
  std::string noBlanks = s.keyword;
  noBlanks.erase(std::remove(noBlanks.begin(), noBlanks.end(), ' '), noBlanks.end());
  sqlite3_bind_text(st, 1, s.keyword.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, noBlanks.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, s.conditionValue.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [&](int i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return t ? std::string(t) : std::string();
    };
    out.push_back({text(0), text(1)});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The answer of the search: the product query's rows, then the fuzzy
// query's, each ordered as the search orders them (ties in table order); the
// page is cut from the two lists laid end to end, and fuzzy rows on the page
// whose Symbol or Name is the keyword go in front (the later one first).
inline std::string PlainAnswer(const std::string& file, const PlainSearch& s) {
  std::string restriction;
  static const char* kTypes[] = {"S", "F", "O"};
  static const char* kMainTypes[] = {"STOCK", "INDEX", "BOND", "REPOBOND", "FUND", "FUNDT0"};
  if (s.symbolType >= 1 && s.symbolType <= 3)
    restriction = std::string("Type = '") + kTypes[s.symbolType - 1] + "' AND ";
  else if (s.symbolType >= 11 && s.symbolType <= 16)
    restriction = std::string("MainType = '") + kMainTypes[s.symbolType - 11] + "' AND ";
  else if (s.symbolType != 0)
    restriction = s.symbolType < 11 ? "Type = '' AND " : "MainType = '' AND ";
  if (!s.conditionColumn.empty()) restriction += s.conditionColumn + " = ?3 AND ";
  restriction += "Status IS NOT '0' AND ";

  const std::int64_t size = std::clamp<std::int64_t>(s.size, 0, 10000);
  const std::int64_t skip = std::max<std::int64_t>(s.page, 0) * size;
  std::vector<Entry> entries;
  std::size_t productCount = 0, total = 0;
  if (s.keyword == "ONLYEXCHANGE") {
    std::string sql = "SELECT DISTINCT Exchange, '' FROM SymbolSearch WHERE " + restriction;
    sql.resize(sql.size() - 5);
    sql += " ORDER BY Exchange";
    entries = PlainRows(file, sql, s);
    total = productCount = entries.size();
  } else {
    const std::vector<Entry> product =
        PlainRows(file,
                  "SELECT Symbol, Name FROM SymbolSearch WHERE " + restriction +
                      "Product LIKE ?1 || '%' ORDER BY TypeNum, ExpDate, substr(SearchID, length(Product) + 2), rowid",
                  s);
    const std::vector<Entry> fuzzy =
        PlainRows(file,
                  "SELECT Symbol, Name FROM SymbolSearch WHERE " + restriction +
                      "NOT (Product LIKE ?1 || '%') AND (Symbol LIKE '%' || ?1 || '%' OR SearchID LIKE ?1 || '%' OR "
                      "SearchName LIKE '%' || ?2 || '%' OR Underlying LIKE '%' || ?1 || '%' OR "
                      "Instrument LIKE ?1 || '%' OR Spell LIKE '%' || ?1 || '%') "
                      "ORDER BY TypeNum, lower(Product), ExpDate, rowid",
                  s);
    entries = product;
    entries.insert(entries.end(), fuzzy.begin(), fuzzy.end());
    productCount = product.size();
    total = product.size() + fuzzy.size();
  }
  const bool exchanges = s.keyword == "ONLYEXCHANGE";
  std::string list;
  for (std::int64_t i = skip; i < skip + size && i < static_cast<std::int64_t>(entries.size()); ++i) {
    const Entry& e = entries[static_cast<std::size_t>(i)];
    const std::string text = exchanges ? "|" + e.symbol : "|" + e.symbol + "," + e.name;
    if (static_cast<std::size_t>(i) >= productCount && (e.symbol == s.keyword || e.name == s.keyword))
      list.insert(0, text);
    else
      list += text;
  }
  if (s.paged) return std::to_string(total) + list;
  return list.substr(std::min(list.find_first_not_of('|'), list.size()));
}

}  // namespace refdatatest
