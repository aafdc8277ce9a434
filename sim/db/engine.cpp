#include "sim/db/engine.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <variant>

#include "platform/lock.h"
#include "platform/text.h"
#include "sim/db/memory_search.h"

namespace sim::db {

namespace {

using platform::AsciiLower;
using platform::EqualsAsciiNoCase;

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsAsciiNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Double-quoted SQL identifier. Only ever applied to names read back from the
// database's own schema.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Escapes the LIKE wildcards (and the escape character) of caller text.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string ToForwardSlashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// ---- JSON request parsing --------------------------------------------------

using JsonValue = rapidjson::Value;

std::string_view StringOf(const JsonValue& v) { return {v.GetString(), v.GetStringLength()}; }

class RequestParser {
 public:
  explicit RequestParser(std::string& error) : error_(error) {}

  bool ParseTop(const JsonValue& root, QueryRequest& out) {
    if (!root.IsObject()) return Fail("request is not a JSON object");
    std::set<std::string> seen;
    bool haveTable = false;
    for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it) {
      std::string key(StringOf(it->name));
      if (!seen.insert(key).second) return Fail("repeated key \"" + key + "\"");
      const JsonValue& v = it->value;
      if (key == "table") {
        if (!NonEmptyString(v, key, out.table)) return false;
        haveTable = true;
      } else if (key == "distinct") {
        if (!NonEmptyString(v, key, out.distinct)) return false;
      } else if (key == "where") {
        if (!ConditionList(v, key, 1, out.where, /*allowEmpty=*/true)) return false;
      } else if (key == "order") {
        if (!v.IsArray()) return Fail("\"order\" is not an array");
        for (const auto& t : v.GetArray()) {
          OrderTerm term;
          if (!ParseOrder(t, term)) return false;
          out.order.push_back(std::move(term));
        }
      } else if (key == "offset") {
        if (!Count(v, key, out.offset)) return false;
      } else if (key == "limit") {
        if (!Count(v, key, out.limit)) return false;
      } else {
        return Fail("unknown key \"" + key + "\"");
      }
    }
    if (!haveTable) return Fail("missing \"table\"");
    return true;
  }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool NonEmptyString(const JsonValue& v, const std::string& key, std::string& out) {
    if (!v.IsString() || v.GetStringLength() == 0) return Fail("\"" + key + "\" is not a non-empty string");
    out.assign(StringOf(v));
    return true;
  }

  bool Count(const JsonValue& v, const std::string& key, std::int64_t& out) {
    if (!v.IsInt64() || v.GetInt64() < 0 || v.GetInt64() > std::numeric_limits<std::int32_t>::max())
      return Fail("\"" + key + "\" is not an integer from 0 to 2147483647");
    out = v.GetInt64();
    return true;
  }

  bool ConditionList(const JsonValue& v, const std::string& key, int depth, std::vector<Condition>& out,
                     bool allowEmpty) {
    if (!v.IsArray()) return Fail("\"" + key + "\" is not an array");
    if (!allowEmpty && v.Empty()) return Fail("\"" + key + "\" is empty");
    for (const auto& c : v.GetArray()) {
      Condition cond;
      if (!ParseCondition(c, depth, cond)) return false;
      out.push_back(std::move(cond));
    }
    return true;
  }

  bool ParseCondition(const JsonValue& v, int depth, Condition& out) {
    if (depth > kMaxDepth) return Fail("conditions nested too deeply");
    if (++conditions_ > kMaxConditions) return Fail("too many conditions");
    if (!v.IsObject()) return Fail("a condition is not a JSON object");
    if (v.MemberCount() == 1) {
      const auto& m = *v.MemberBegin();
      const std::string key(StringOf(m.name));
      if (key == "any" || key == "all") {
        out.kind = key == "any" ? Condition::Kind::Any : Condition::Kind::All;
        return ConditionList(m.value, key, depth + 1, out.children, /*allowEmpty=*/false);
      }
      if (key == "not") {
        out.kind = Condition::Kind::Not;
        out.children.emplace_back();
        return ParseCondition(m.value, depth + 1, out.children.back());
      }
    }
    out.kind = Condition::Kind::Compare;
    std::set<std::string> seen;
    bool haveOp = false, haveValue = false;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      std::string key(StringOf(it->name));
      if (!seen.insert(key).second) return Fail("repeated key \"" + key + "\"");
      const JsonValue& f = it->value;
      if (key == "column") {
        if (!NonEmptyString(f, key, out.column)) return false;
      } else if (key == "op") {
        if (!f.IsString()) return Fail("\"op\" is not a string");
        const std::string_view op = StringOf(f);
        if (op == "eq")
          out.op = Condition::Op::Eq;
        else if (op == "ne")
          out.op = Condition::Op::Ne;
        else if (op == "prefix")
          out.op = Condition::Op::Prefix;
        else if (op == "contains")
          out.op = Condition::Op::Contains;
        else if (op == "suffix")
          out.op = Condition::Op::Suffix;
        else if (op == "like-prefix")
          out.op = Condition::Op::LikePrefix;
        else if (op == "like-contains")
          out.op = Condition::Op::LikeContains;
        else
          return Fail("unknown op \"" + std::string(op) + "\"");
        haveOp = true;
      } else if (key == "value") {
        if (!f.IsString()) return Fail("\"value\" is not a string");
        out.value.assign(StringOf(f));
        haveValue = true;
      } else {
        return Fail("unknown key \"" + key + "\" in a condition");
      }
    }
    if (out.column.empty() || !haveOp || !haveValue) return Fail("a condition needs \"column\", \"op\" and \"value\"");
    return true;
  }

  bool ParseOrder(const JsonValue& v, OrderTerm& out) {
    if (!v.IsObject()) return Fail("an order term is not a JSON object");
    std::set<std::string> seen;
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
      std::string key(StringOf(it->name));
      if (!seen.insert(key).second) return Fail("repeated key \"" + key + "\"");
      const JsonValue& f = it->value;
      if (key == "column") {
        if (!NonEmptyString(f, key, out.column)) return false;
      } else if (key == "desc" || key == "lower") {
        if (!f.IsBool()) return Fail("\"" + key + "\" is not a boolean");
        (key == "desc" ? out.desc : out.lower) = f.GetBool();
      } else if (key == "dropLengthOf") {
        if (!NonEmptyString(f, key, out.dropLengthOf)) return false;
      } else if (key == "drop") {
        if (!Count(f, key, out.drop)) return false;
      } else {
        return Fail("unknown key \"" + key + "\" in an order term");
      }
    }
    if (out.column.empty()) return Fail("an order term needs \"column\"");
    return true;
  }

  std::string& error_;
  int conditions_ = 0;
};

// ---- SQLite helpers --------------------------------------------------------

// The column that carries a page's total; no table of the platform has it.
constexpr const char* kTotalColumn = "__qx_total";

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

using Binding = std::variant<std::string, std::int64_t>;

// A statement under construction: SQL text made only of fixed keywords,
// schema-spelled quoted identifiers and "?" placeholders, plus the values
// bound to those placeholders in order.
struct Sql {
  std::string text;
  std::vector<Binding> bindings;

  void Bind(Binding b) {
    text += '?';
    bindings.push_back(std::move(b));
  }
};

// ---- Search prefilter ------------------------------------------------------
//
// For requests on large tables that the column copies of memory_search.h
// cannot answer. A LIKE match of a column can only hold on rows whose value
// contains the pattern's longest run without wildcards (ASCII letters in
// either case). The engine finds those rows in an in-memory copy of the
// column and hands SQLite the candidates' rowids, which then evaluates the
// whole request exactly as before: the answer is the same, the scan is not.

constexpr std::int64_t kPrefilterMinRows = 1000;       // smaller tables scan fast enough
constexpr std::size_t kPrefilterMaxCandidates = 5000;  // beyond: the plain scan

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The text that every value matched by `c` contains, lower-cased; empty when
// the comparison implies none.
std::string RequiredText(const Condition& c) {
  if (c.kind != Condition::Kind::Compare) return {};
  switch (c.op) {
    case Condition::Op::Prefix:
    case Condition::Op::Contains:
    case Condition::Op::Suffix:
      return LowerAscii(c.value);
    case Condition::Op::LikePrefix:
    case Condition::Op::LikeContains: {
      std::string_view best, run;
      std::size_t start = 0;
      for (std::size_t i = 0; i <= c.value.size(); ++i) {
        if (i == c.value.size() || c.value[i] == '%' || c.value[i] == '_') {
          run = std::string_view(c.value).substr(start, i - start);
          if (run.size() > best.size()) best = run;
          start = i + 1;
        }
      }
      return LowerAscii(best);
    }
    case Condition::Op::Eq:
    case Condition::Op::Ne:
      return {};
  }
  return {};
}

// (column, text) pairs of which every row that satisfies `c` meets at least
// one (its column contains the text); false when `c` implies no such list.
bool RequiredAlternatives(const Condition& c, std::vector<std::pair<std::string, std::string>>& out) {
  switch (c.kind) {
    case Condition::Kind::Compare: {
      std::string text = RequiredText(c);
      if (text.empty() || text.find('\0') != std::string::npos) return false;
      out.emplace_back(c.column, std::move(text));
      return true;
    }
    case Condition::Kind::Any: {
      std::vector<std::pair<std::string, std::string>> all;
      for (const Condition& child : c.children)
        if (!RequiredAlternatives(child, all)) return false;
      out.insert(out.end(), all.begin(), all.end());
      return !c.children.empty();
    }
    case Condition::Kind::All:
      for (const Condition& child : c.children) {
        std::vector<std::pair<std::string, std::string>> one;
        if (RequiredAlternatives(child, one)) {
          out.insert(out.end(), one.begin(), one.end());
          return true;
        }
      }
      return false;
    case Condition::Kind::Not:
      return false;
  }
  return false;
}

}  // namespace

bool NoCaseLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool ParseQueryRequest(std::string_view json, QueryRequest& out, std::string& error) {
  out = QueryRequest{};
  rapidjson::Document doc;
  // Iterative parsing keeps hostile nesting off the stack.
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    error = std::string("malformed JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " at offset " +
            std::to_string(doc.GetErrorOffset());
    return false;
  }
  RequestParser parser(error);
  return parser.ParseTop(doc, out);
}

struct Engine::Impl {
  mutable qx::Mutex mutex;  // everything below; the member functions run under it
  std::string defaultFolder QX_GUARDED_BY(mutex);
  std::string folder QX_GUARDED_BY(mutex);      // empty: not connected
  std::string targetPath QX_GUARDED_BY(mutex);  // the file DbOpen named; empty: none
  std::vector<std::string> requiredTables QX_GUARDED_BY(mutex);
  sqlite3* db QX_GUARDED_BY(mutex) = nullptr;
  std::string lastError QX_GUARDED_BY(mutex);

  ~Impl() { Close(); }

  // Resolves caller column names against one table's schema.
  struct Columns {
    std::vector<std::string> names;
    std::string Find(std::string_view name) const {
      for (const auto& n : names)
        if (EqualsAsciiNoCase(n, name)) return n;
      return {};
    }
  };
  // The lower-cased values of one column in rowid order, each ended by NUL.
  struct ColumnText {
    std::vector<std::int64_t> rowids;
    std::vector<std::size_t> starts;
    std::string text;
  };
  // Prefilter copies by "<table>\x1f<column>", and table sizes; valid for
  // one data version of the open database.
  std::map<std::string, ColumnText> columnTexts QX_GUARDED_BY(mutex);
  std::map<std::string, std::int64_t> tableRows QX_GUARDED_BY(mutex);
  std::int64_t dataVersion QX_GUARDED_BY(mutex) = -1;
  // In-memory copies of large tables' text columns (memory_search.h), by
  // table; per table and column whether its declaration lets the copy
  // compare as SQLite does. Valid for one data version.
  bool memorySearch QX_GUARDED_BY(mutex) = true;
  std::map<std::string, TableImage> images QX_GUARDED_BY(mutex);
  std::map<std::string, bool> exactColumns QX_GUARDED_BY(mutex);
  int utf8 QX_GUARDED_BY(mutex) = -1;  // the file's text encoding is UTF-8: 1, not: 0, unknown: -1

  // The schema as last read, for the same data version: every table's and
  // view's own spelling by name in any ASCII case, and per table (by that
  // spelling) its columns and whether it has rowids.
  struct TableInfo {
    Columns cols;
    bool hasRowid = false;
  };
  bool schemaRead QX_GUARDED_BY(mutex) = false;
  std::map<std::string, std::string, NoCaseLess> tableNames QX_GUARDED_BY(mutex);
  std::map<std::string, TableInfo> tableInfos QX_GUARDED_BY(mutex);
  // Prepared statements by their SQL text, which holds only keywords, schema
  // spellings and placeholders; reset and their bindings cleared after each
  // use. Valid for the same data version as the schema above.
  std::map<std::string, Stmt> statements QX_GUARDED_BY(mutex);
  static constexpr std::size_t kMaxStatements = 64;

  void Close() QX_REQUIRES(mutex) {
    DropCaches();
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    dataVersion = -1;
  }

  void DropCaches() QX_REQUIRES(mutex) {
    columnTexts.clear();
    tableRows.clear();
    images.clear();
    exactColumns.clear();
    utf8 = -1;
    schemaRead = false;
    tableNames.clear();
    tableInfos.clear();
    statements.clear();
  }

  // Drops everything read from the file when another connection changed it
  // (its data or its schema) or when the version cannot be read.
  void CheckDataVersion() QX_REQUIRES(mutex) {
    Rows rows;
    std::int64_t version = -1;
    if (Collect(Sql{"PRAGMA data_version", {}}, rows, /*reuse=*/true) && !rows.empty() && !rows[0].empty())
      version = std::stoll(rows[0].begin()->second);
    if (version != dataVersion || version < 0) {
      DropCaches();
      dataVersion = version;
    }
  }

  std::int64_t TableRows(const std::string& table) QX_REQUIRES(mutex) {
    auto it = tableRows.find(table);
    if (it != tableRows.end()) return it->second;
    Rows rows;
    std::int64_t n = 0;
    if (Collect(Sql{"SELECT count(*) FROM " + QuoteIdentifier(table), {}}, rows) && !rows.empty() && !rows[0].empty())
      n = std::stoll(rows[0].begin()->second);
    tableRows[table] = n;
    return n;
  }

  const ColumnText* ColumnTextOf(const std::string& table, const std::string& column) QX_REQUIRES(mutex) {
    const std::string key = table + '\x1f' + column;
    auto it = columnTexts.find(key);
    if (it != columnTexts.end()) return &it->second;
    Stmt stmt;
    if (!Prepare(
            Sql{"SELECT rowid, " + QuoteIdentifier(column) + " FROM " + QuoteIdentifier(table) + " ORDER BY rowid", {}},
            stmt))
      return nullptr;
    ColumnText ct;
    for (int rc; (rc = sqlite3_step(stmt.get())) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return nullptr;
      ct.rowids.push_back(sqlite3_column_int64(stmt.get(), 0));
      ct.starts.push_back(ct.text.size());
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
      const std::size_t start = ct.text.size();
      if (t) ct.text.append(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1)));
      for (std::size_t i = start; i < ct.text.size(); ++i) ct.text[i] = AsciiLower(ct.text[i]);
      ct.text += '\0';
    }
    return &columnTexts.emplace(key, std::move(ct)).first->second;
  }

  // Adds the rowids whose value contains `needle`; false beyond `cap` rows.
  bool RowsContaining(const ColumnText& ct, const std::string& needle, std::size_t cap,
                      std::vector<std::int64_t>& out) {
    const char* base = ct.text.data();
    const std::size_t size = ct.text.size();
    std::size_t pos = 0;
    while (pos < size) {
      const void* hit = memmem(base + pos, size - pos, needle.data(), needle.size());
      if (!hit) break;
      const std::size_t offset = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      const std::size_t row =
          static_cast<std::size_t>(std::upper_bound(ct.starts.begin(), ct.starts.end(), offset) - ct.starts.begin()) -
          1;
      out.push_back(ct.rowids[row]);
      if (out.size() > cap) return false;
      pos = row + 1 < ct.starts.size() ? ct.starts[row + 1] : size;
    }
    return true;
  }

  // The candidates' rowids for one request on a large table, from the where
  // item that leaves the fewest; false when none narrows enough.
  bool Prefilter(const Columns& cols, const std::string& table, const QueryRequest& r,
                 std::vector<std::int64_t>& rowids) QX_REQUIRES(mutex) {
    if (r.where.empty() || !HasRowid(table)) return false;
    if (TableRows(table) < kPrefilterMinRows) return false;
    bool found = false;
    for (const Condition& item : r.where) {
      std::vector<std::pair<std::string, std::string>> alternatives;
      if (!RequiredAlternatives(item, alternatives)) continue;
      const std::size_t cap = found ? rowids.size() : kPrefilterMaxCandidates;
      std::vector<std::int64_t> candidates;
      bool fits = true;
      for (const auto& [name, text] : alternatives) {
        const std::string column = cols.Find(name);
        const ColumnText* ct = column.empty() ? nullptr : ColumnTextOf(table, column);
        if (!ct || !RowsContaining(*ct, text, cap, candidates)) {
          fits = false;
          break;
        }
      }
      if (!fits) continue;
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      if (!found || candidates.size() < rowids.size()) rowids = std::move(candidates);
      found = true;
    }
    return found;
  }

  bool Fail(std::string message) QX_REQUIRES(mutex) {
    lastError = std::move(message);
    return false;
  }

  std::string DbError(std::string_view what) const QX_REQUIRES(mutex) {
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database");
  }

  bool PrepareText(const std::string& text, Stmt& out) QX_REQUIRES(mutex) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return Fail(DbError("prepare"));
    }
    out.reset(raw);
    return true;
  }

  bool BindAll(sqlite3_stmt* stmt, const std::vector<Binding>& bindings) QX_REQUIRES(mutex) {
    int index = 1;
    for (const auto& b : bindings) {
      int rc;
      if (const auto* s = std::get_if<std::string>(&b))
        rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(b));
      if (rc != SQLITE_OK) return Fail(DbError("bind"));
      ++index;
    }
    return true;
  }

  bool Prepare(const Sql& sql, Stmt& out) QX_REQUIRES(mutex) {
    return PrepareText(sql.text, out) && BindAll(out.get(), sql.bindings);
  }

  // The prepared statement of `text` from the cache, prepared on first use.
  sqlite3_stmt* CachedStatement(const std::string& text) QX_REQUIRES(mutex) {
    auto it = statements.find(text);
    if (it != statements.end()) return it->second.get();
    Stmt stmt;
    if (!PrepareText(text, stmt)) return nullptr;
    if (statements.size() >= kMaxStatements) statements.clear();
    return statements.emplace(text, std::move(stmt)).first->second.get();
  }

  // Runs a statement and collects every row as column -> text. With `reuse`
  // the statement is kept prepared for the next run of the same text.
  bool Collect(const Sql& sql, Rows& out, bool reuse = false) QX_REQUIRES(mutex) {
    Stmt owned;
    sqlite3_stmt* stmt = nullptr;
    if (reuse) {
      stmt = CachedStatement(sql.text);
      if (!stmt) return false;
    } else {
      if (!PrepareText(sql.text, owned)) return false;
      stmt = owned.get();
    }
    // A kept statement is left reset and unbound whatever the outcome.
    struct Release {
      sqlite3_stmt* stmt;
      bool reuse;
      ~Release() {
        if (!reuse) return;
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } release{stmt, reuse};
    if (!BindAll(stmt, sql.bindings)) return false;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) {
        out.clear();
        return Fail(DbError("query"));
      }
      // Read after the step: a statement prepared again after a schema
      // change may have other columns.
      const int columns = sqlite3_column_count(stmt);
      Row row;
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const int bytes = sqlite3_column_bytes(stmt, i);
        row.insert_or_assign(name ? name : "", text ? std::string(text, static_cast<std::size_t>(bytes)) : "");
      }
      out.push_back(std::move(row));
    }
  }

  // First column of every row as text.
  bool Names(const Sql& sql, std::vector<std::string>& out) QX_REQUIRES(mutex) {
    Rows rows;
    if (!Collect(sql, rows)) return false;
    for (auto& r : rows)
      if (!r.empty()) out.push_back(std::move(r.begin()->second));
    return true;
  }

  // The schema's spelling of a table or view named `name` (any ASCII case),
  // or empty when there is none.
  std::string ResolveTable(std::string_view name) QX_REQUIRES(mutex) {
    if (!schemaRead) {
      Sql sql{
          "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
          {}};
      std::vector<std::string> tables;
      if (!Names(sql, tables)) return {};
      tableNames.clear();
      // The first of names equal in any case wins, as a scan of the list would.
      for (auto& t : tables) tableNames.emplace(t, t);
      schemaRead = true;
    }
    const auto it = tableNames.find(name);
    return it == tableNames.end() ? std::string() : it->second;
  }

  // The columns and rowid kind of `table` (a name already resolved), read
  // once per data version; null on a database error.
  const TableInfo* InfoOf(const std::string& table) QX_REQUIRES(mutex) {
    const auto it = tableInfos.find(table);
    if (it != tableInfos.end()) return &it->second;
    TableInfo info;
    if (!TableColumns(table, info.cols.names)) return nullptr;
    info.hasRowid = ReadHasRowid(table);
    return &tableInfos.emplace(table, std::move(info)).first->second;
  }

  bool HasRowid(const std::string& table) QX_REQUIRES(mutex) {
    const TableInfo* info = InfoOf(table);
    return info && info->hasRowid;
  }

  // True when `table` (a name already resolved) is an ordinary table with
  // rowids, whose storage order a sort can fall back on.
  bool ReadHasRowid(const std::string& table) QX_REQUIRES(mutex) {
    Sql sql{"SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ", {}};
    sql.Bind(table);
    Rows rows;
    if (!Collect(sql, rows) || rows.empty() || rows[0].empty()) return false;
    std::string text = rows[0].begin()->second;
    for (char& c : text) c = AsciiLower(c);
    std::string squeezed;
    for (char c : text)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') squeezed += c;
    return squeezed.find("withoutrowid") == std::string::npos;
  }

  // The schema's column names of `table` (a name already resolved).
  bool TableColumns(const std::string& table, std::vector<std::string>& out) QX_REQUIRES(mutex) {
    Sql sql{"SELECT name FROM pragma_table_info(", {}};
    sql.Bind(table);
    sql.text += ')';
    return Names(sql, out);
  }

  bool TryOpen() QX_REQUIRES(mutex) {
    Close();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(targetPath, ec)) return Fail("database file not found: " + targetPath);
    if (sqlite3_open_v2(targetPath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      const std::string message = DbError("open " + targetPath);
      Close();
      return Fail(message);
    }
    sqlite3_busy_timeout(db, 1000);
    // Reading the schema also tells whether the file is a database at all.
    Rows probe;
    if (!Collect(Sql{"SELECT count(*) FROM sqlite_master", {}}, probe)) {
      const std::string message = lastError + " (" + targetPath + ")";
      Close();
      return Fail(message);
    }
    CheckDataVersion();
    for (const auto& t : requiredTables) {
      if (ResolveTable(t).empty()) {
        Close();
        return Fail("table " + t + " not found in " + targetPath);
      }
    }
    lastError.clear();
    return true;
  }

  bool EnsureOpen() QX_REQUIRES(mutex) {
    if (db) return true;
    if (targetPath.empty()) return Fail("no database open");
    return TryOpen();
  }

  bool ResolveColumn(const Columns& cols, std::string_view name, std::string& quoted) QX_REQUIRES(mutex) {
    const std::string found = cols.Find(name);
    if (found.empty()) return Fail("unknown column " + std::string(name));
    quoted = QuoteIdentifier(found);
    return true;
  }

  bool RenderCondition(const Columns& cols, const Condition& c, Sql& sql) QX_REQUIRES(mutex) {
    switch (c.kind) {
      case Condition::Kind::Any:
      case Condition::Kind::All: {
        if (c.children.empty()) return Fail("empty condition group");
        sql.text += '(';
        for (std::size_t i = 0; i < c.children.size(); ++i) {
          if (i) sql.text += c.kind == Condition::Kind::Any ? " OR " : " AND ";
          if (!RenderCondition(cols, c.children[i], sql)) return false;
        }
        sql.text += ')';
        return true;
      }
      case Condition::Kind::Not:
        if (c.children.size() != 1) return Fail("malformed negation");
        sql.text += "NOT (";
        if (!RenderCondition(cols, c.children[0], sql)) return false;
        sql.text += ')';
        return true;
      case Condition::Kind::Compare:
        break;
    }
    std::string column;
    if (!ResolveColumn(cols, c.column, column)) return false;
    sql.text += column;
    switch (c.op) {
      case Condition::Op::Eq:
        sql.text += " = ";
        sql.Bind(c.value);
        return true;
      case Condition::Op::Ne:
        sql.text += " IS NOT ";
        sql.Bind(c.value);
        return true;
      case Condition::Op::Prefix:
        sql.text += " LIKE ";
        sql.Bind(EscapeLike(c.value) + "%");
        break;
      case Condition::Op::Contains:
        sql.text += " LIKE ";
        sql.Bind("%" + EscapeLike(c.value) + "%");
        break;
      case Condition::Op::Suffix:
        sql.text += " LIKE ";
        sql.Bind("%" + EscapeLike(c.value));
        break;
      case Condition::Op::LikePrefix:
        sql.text += " LIKE ";
        sql.Bind(c.value + "%");
        return true;
      case Condition::Op::LikeContains:
        sql.text += " LIKE ";
        sql.Bind("%" + c.value + "%");
        return true;
    }
    sql.text += " ESCAPE '\\'";
    return true;
  }

  // Builds "FROM ... WHERE ..." and the ordering of a request.
  bool RenderBody(const Columns& cols, const std::string& table, const QueryRequest& r, Sql& body, Sql& order)
      QX_REQUIRES(mutex) {
    body.text += " FROM " + QuoteIdentifier(table);
    for (std::size_t i = 0; i < r.where.size(); ++i) {
      body.text += i ? " AND " : " WHERE ";
      if (!RenderCondition(cols, r.where[i], body)) return false;
    }
    for (std::size_t i = 0; i < r.order.size(); ++i) {
      const OrderTerm& t = r.order[i];
      order.text += i ? ", " : " ORDER BY ";
      std::string column;
      if (!ResolveColumn(cols, t.column, column)) return false;
      std::string key = t.lower ? "lower(" + column + ")" : column;
      if (!t.dropLengthOf.empty() || t.drop > 0) {
        order.text += "substr(" + key + ", ";
        if (!t.dropLengthOf.empty()) {
          std::string other;
          if (!ResolveColumn(cols, t.dropLengthOf, other)) return false;
          order.text += "length(" + other + ") + ";
        }
        order.Bind(t.drop + 1);
        order.text += ')';
      } else {
        order.text += key;
      }
      if (t.desc) order.text += " DESC";
    }
    // Ties keep the storage order (a plan that reads through an index would
    // otherwise hand them over in index order).
    if (!r.order.empty() && r.distinct.empty() && HasRowid(table)) order.text += ", rowid";
    return true;
  }

  // ---- in-memory answers (memory_search.h) ----

  bool Utf8Text() QX_REQUIRES(mutex) {
    if (utf8 < 0) {
      Rows rows;
      utf8 = Collect(Sql{"PRAGMA encoding", {}}, rows) && !rows.empty() && !rows[0].empty() &&
                     rows[0].begin()->second == "UTF-8"
                 ? 1
                 : 0;
    }
    return utf8 == 1;
  }

  // True when `column` of `table` compares as the copy does: BINARY
  // collation, and text or no affinity (a numeric one converts bound values).
  bool ExactColumn(const std::string& table, const std::string& column) QX_REQUIRES(mutex) {
    const std::string key = table + '\x1f' + column;
    const auto it = exactColumns.find(key);
    if (it != exactColumns.end()) return it->second;
    const char* type = nullptr;
    const char* collation = nullptr;
    bool exact = sqlite3_table_column_metadata(db, nullptr, table.c_str(), column.c_str(), &type, &collation, nullptr,
                                               nullptr, nullptr) == SQLITE_OK &&
                 collation && EqualsAsciiNoCase(collation, "BINARY");
    if (exact) {
      // SQLite's affinity rules, in their order.
      std::string t = type ? type : "";
      for (char& c : t) c = AsciiLower(c);
      auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
      const bool text = !has("int") && (has("char") || has("clob") || has("text"));
      const bool none = !has("int") && !text && (has("blob") || t.empty());
      exact = text || none;
    }
    exactColumns.emplace(key, exact);
    return exact;
  }

  // Reads the columns of `table` not copied yet in one scan; false when the
  // table's rows differ from those of the copies made before.
  bool BuildColumns(const std::string& table, TableImage& image, const std::vector<std::string>& names)
      QX_REQUIRES(mutex) {
    std::vector<std::string> missing;
    for (const auto& n : names)
      if (!image.columns.count(n)) missing.push_back(n);
    if (missing.empty()) return true;
    std::string text = "SELECT rowid";
    for (const auto& n : missing) text += ", " + QuoteIdentifier(n);
    text += " FROM " + QuoteIdentifier(table) + " ORDER BY rowid";
    Stmt stmt;
    if (!PrepareText(text, stmt)) return false;
    std::vector<ColumnBuilder> builders(missing.size());
    std::vector<std::int64_t> rowids;
    for (int rc; (rc = sqlite3_step(stmt.get())) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return Fail(DbError("query"));
      rowids.push_back(sqlite3_column_int64(stmt.get(), 0));
      for (std::size_t i = 0; i < missing.size(); ++i) {
        const int c = static_cast<int>(i) + 1;
        switch (sqlite3_column_type(stmt.get(), c)) {
          case SQLITE_NULL:
            builders[i].AddNull();
            break;
          case SQLITE_TEXT: {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
            builders[i].AddText(std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), c))));
            break;
          }
          default:
            builders[i].AddOther();
        }
      }
    }
    if (image.columns.empty())
      image.rowids = std::move(rowids);
    else if (rowids != image.rowids)
      return false;
    for (std::size_t i = 0; i < missing.size(); ++i) image.columns.emplace(missing[i], builders[i].Finish());
    return true;
  }

  // The request with every table and column name in the schema's spelling.
  static void Resolve(const Columns& cols, QueryRequest& r) {
    auto name = [&](std::string& n) {
      if (!n.empty()) n = cols.Find(n);
    };
    auto walk = [&](auto& self, Condition& c) -> void {
      name(c.column);
      for (Condition& child : c.children) self(self, child);
    };
    for (Condition& c : r.where) walk(walk, c);
    for (OrderTerm& t : r.order) {
      name(t.column);
      name(t.dropLengthOf);
    }
    name(r.distinct);
  }

  enum class InMemory { kAnswered, kDeclined, kChanged };

  // Answers a request on a large table from the copies of its columns;
  // kDeclined when it must run as a statement (see memory_search.h), kChanged
  // when the file changed meanwhile (the schema read before is gone too).
  // `request` has passed RenderBody, so its names exist.
  InMemory AnswerInMemory(const Columns& cols, const std::string& table, const QueryRequest& request, Rows& out,
                          std::int64_t& total) QX_REQUIRES(mutex) {
    if (!memorySearch || request.order.empty() || !HasRowid(table) || TableRows(table) < kPrefilterMinRows ||
        !Utf8Text())
      return InMemory::kDeclined;
    QueryRequest r = request;
    r.table = table;
    Resolve(cols, r);
    const std::vector<std::string> names = ColumnsOf(r);
    for (const auto& n : names)
      if (!ExactColumn(table, n)) return InMemory::kDeclined;
    TableImage& image = images[table];
    if (!BuildColumns(table, image, names)) {
      images.erase(table);
      return InMemory::kDeclined;
    }
    MemoryAnswer answer;
    if (!EvaluateInMemory(image, r, sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1), answer))
      return InMemory::kDeclined;
    Rows rows;
    if (!r.distinct.empty()) {
      for (auto& [isNull, value] : answer.distinct) rows.push_back(Row{{r.distinct, std::move(value)}});
    } else {
      const std::string text = "SELECT * FROM " + QuoteIdentifier(table) + " WHERE rowid = ?";
      for (std::uint32_t row : answer.rows) {
        Sql one{text, {}};
        one.bindings.emplace_back(image.rowids[row]);
        if (!Collect(one, rows, /*reuse=*/true)) return InMemory::kDeclined;
      }
      // A row gone since the copy was made: the copy is stale.
      if (rows.size() != answer.rows.size()) {
        images.erase(table);
        return InMemory::kDeclined;
      }
    }
    // Copies, evaluation and rows are each read in their own transaction: a
    // change committed meanwhile may have mixed two versions, so the
    // statement answers instead (and the copies are made again).
    const std::int64_t version = dataVersion;
    CheckDataVersion();
    if (version < 0 || dataVersion != version) return InMemory::kChanged;
    out = std::move(rows);
    total = answer.total;
    return InMemory::kAnswered;
  }

  // `memory`: whether the column copies may answer.
  std::int32_t RunRequest(const QueryRequest& r, Rows& out, bool memory = true) QX_REQUIRES(mutex) {
    if (!EnsureOpen()) return -1;
    CheckDataVersion();
    const std::string table = ResolveTable(r.table);
    if (table.empty()) {
      Fail("unknown table " + r.table);
      return -1;
    }
    const TableInfo* info = InfoOf(table);
    if (!info) return -1;
    const Columns& cols = info->cols;

    Sql select{"SELECT ", {}};
    if (!r.distinct.empty()) {
      std::string column;
      if (!ResolveColumn(cols, r.distinct, column)) return -1;
      select.text += "DISTINCT " + column;
    } else {
      select.text += '*';
    }
    Sql body, order;
    if (!RenderBody(cols, table, r, body, order)) return -1;
    std::int64_t memoryTotal = 0;
    switch (memory ? AnswerInMemory(cols, table, r, out, memoryTotal) : InMemory::kDeclined) {
      case InMemory::kAnswered:
        lastError.clear();
        return static_cast<std::int32_t>(std::min<std::int64_t>(memoryTotal, std::numeric_limits<std::int32_t>::max()));
      case InMemory::kChanged:
        out.clear();
        return RunRequest(r, out, /*memory=*/false);
      case InMemory::kDeclined:
        out.clear();
        break;
    }
    std::vector<std::int64_t> candidates;
    // Statements with a candidate list differ in length from one request to
    // the next and are not kept.
    const bool prefiltered = Prefilter(cols, table, r, candidates);
    if (prefiltered) {
      body.text += " AND rowid IN (";
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i) body.text += ',';
        body.Bind(candidates[i]);
      }
      body.text += ')';
    }
    select.text += body.text;
    select.bindings = body.bindings;

    const bool paged = r.offset > 0 || r.limit >= 0;
    // A page of plain rows carries the count of every match in one extra
    // column (the window runs before LIMIT), so the table is scanned once;
    // only a page past the last row needs the count on its own.
    const bool windowCount = paged && r.distinct.empty();
    Sql rows = select;
    if (windowCount) rows.text.replace(0, 8, "SELECT *, count(*) OVER () AS " + QuoteIdentifier(kTotalColumn));
    rows.text += order.text;
    rows.bindings.insert(rows.bindings.end(), order.bindings.begin(), order.bindings.end());
    if (paged) {
      rows.text += " LIMIT ";
      rows.Bind(r.limit >= 0 ? r.limit : std::int64_t{-1});
      rows.text += " OFFSET ";
      rows.Bind(r.offset);
    }
    if (!Collect(rows, out, !prefiltered)) return -1;
    std::int64_t total = static_cast<std::int64_t>(out.size());
    if (windowCount && !out.empty()) {
      total = std::stoll(out.front()[kTotalColumn]);
      for (Row& row : out) row.erase(kTotalColumn);
    } else if (windowCount && r.offset == 0 && r.limit != 0) {
      total = 0;
    } else if (paged) {
      Sql count{"SELECT count(*) FROM (" + select.text + ")", select.bindings};
      Rows counted;
      if (!Collect(count, counted, !prefiltered) || counted.empty() || counted[0].empty()) {
        out.clear();
        return -1;
      }
      total = std::stoll(counted[0].begin()->second);
    }
    lastError.clear();
    return static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
  }
};

Engine::Engine(std::string defaultFolder) : impl_(std::make_unique<Impl>()) {
  impl_->defaultFolder = ToForwardSlashes(defaultFolder);
}

Engine::~Engine() = default;

namespace {
// The result of an operation, with its reason copied out on failure.
template <class R>
R Report(R result, bool failed, const std::string& reason, std::string* error) {
  if (failed && error) *error = reason;
  return result;
}
}  // namespace

int Engine::Connect(std::string_view host, std::string_view systemName, std::string* error) {
  Impl& d = *impl_;
  qx::MutexLock lock(d.mutex);
  auto done = [&](bool ok) QX_REQUIRES(d.mutex) { return Report(ok ? 1 : 0, !ok, d.lastError, error); };
  d.Close();
  d.folder.clear();
  d.targetPath.clear();
  d.requiredTables.clear();
  const std::string folder = (host.empty() || host == ".") ? d.defaultFolder : ToForwardSlashes(host);
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos)
    return done(d.Fail("not an absolute folder: " + folder));
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return done(d.Fail("database folder not found: " + folder));
  d.folder = folder;
  if (d.folder.back() != '/') d.folder += '/';
  d.lastError.clear();
  return done(true);
}

int Engine::Open(std::string_view database, std::string_view tableDef, std::string* error) {
  Impl& d = *impl_;
  qx::MutexLock lock(d.mutex);
  auto done = [&](bool ok) QX_REQUIRES(d.mutex) { return Report(ok ? 1 : 0, !ok, d.lastError, error); };
  d.Close();
  d.targetPath.clear();
  d.requiredTables.clear();
  if (d.folder.empty()) return done(d.Fail("not connected"));
  if (database.find('\0') != std::string_view::npos) return done(d.Fail("invalid database name"));

  std::string path;
  if (!database.empty() && database.front() == '*') {
    path = ToForwardSlashes(database.substr(1));
    if (path.empty() || path.front() != '/') return done(d.Fail("not an absolute path: " + path));
  } else {
    if (database.empty() || database == "." || database == ".." ||
        database.find_first_of("/\\") != std::string_view::npos)
      return done(d.Fail("invalid database name: " + std::string(database)));
    path = d.folder + std::string(database);
    if (!EndsWithNoCase(database, ".db")) path += ".db";
  }

  std::size_t start = 0;
  while (start <= tableDef.size()) {
    const std::size_t bar = std::min(tableDef.find('|', start), tableDef.size());
    const std::string_view piece = tableDef.substr(start, bar - start);
    if (!piece.empty() && !IsDecimal(piece)) d.requiredTables.emplace_back(piece);
    start = bar + 1;
  }
  d.targetPath = std::move(path);
  return done(d.TryOpen());
}

int Engine::Query(std::string_view table, std::string_view column, std::string_view value, Rows& out,
                  std::string* error) {
  Impl& d = *impl_;
  qx::MutexLock lock(d.mutex);
  out.clear();
  if (table.empty() || column.empty()) {
    d.Fail("table and column are required");
    return Report(0, true, d.lastError, error);
  }
  QueryRequest r;
  r.table = table;
  Condition c;
  c.column = column;
  c.op = Condition::Op::Eq;
  c.value = value;
  r.where.push_back(std::move(c));
  const bool ok = d.RunRequest(r, out) >= 0;
  return Report(ok ? 1 : 0, !ok, d.lastError, error);
}

std::int32_t Engine::QueryEx(std::string_view requestJson, Rows& out, std::string* error) {
  QueryRequest r;
  std::string reason;
  if (!ParseQueryRequest(requestJson, r, reason)) {
    qx::MutexLock lock(impl_->mutex);
    out.clear();
    impl_->Fail(reason);
    return Report(-1, true, reason, error);
  }
  return QueryEx(r, out, error);
}

std::int32_t Engine::QueryEx(const QueryRequest& request, Rows& out, std::string* error) {
  qx::MutexLock lock(impl_->mutex);
  out.clear();
  const std::int32_t total = impl_->RunRequest(request, out);
  return Report(total, total < 0, impl_->lastError, error);
}

void Engine::SetMemorySearch(bool on) {
  qx::MutexLock lock(impl_->mutex);
  impl_->memorySearch = on;
}

std::size_t Engine::MemoryCopyBytes() const {
  qx::MutexLock lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& [table, image] : impl_->images) n += image.Bytes();
  return n;
}

bool Engine::IsOpen() const {
  qx::MutexLock lock(impl_->mutex);
  return impl_->db != nullptr;
}

std::string Engine::LastError() const {
  qx::MutexLock lock(impl_->mutex);
  return impl_->lastError;
}

}  // namespace sim::db
