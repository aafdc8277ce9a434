// The simulated database engine: one connection to one local SQLite database
// file, with the component's three operations (connect, open, query by column
// value) and a structured query for searches (prefix/contains matches, OR
// groups, ordering, paging, distinct values).
//
// Caller text never becomes part of an SQL statement: values are bound
// parameters, table and column names are looked up in the database's own
// schema and only the schema's spelling is quoted into the statement, and the
// caller's text in a prefix/contains match has its LIKE wildcards escaped.
//
// All strings are UTF-8. Every method may be called from any thread; calls on
// one Engine are serialised by its own lock. Results are returned by value and
// owned by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sim::db {

// ASCII case-insensitive ordering, as SQLite compares identifiers.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// One result row: column name -> value as text (NULL reads as empty text,
// numbers as their decimal text). Column names compare case-insensitively.
using Row = std::map<std::string, std::string, NoCaseLess>;
using Rows = std::vector<Row>;

// The structured query, parsed from its JSON text by ParseQueryRequest.
//
//   {
//     "table":    "SymbolSearch",                 required
//     "distinct": "Exchange",                     rows carry only the distinct
//                                                 values of this column
//     "where":    [cond, ...],                    every condition holds
//     "order":    [term, ...],                    sort keys, first one first
//     "offset":   0,                              rows to skip (default 0)
//     "limit":    50                              rows to return (default all)
//   }
//   cond := {"column": C, "op": OP, "value": "text"}
//         | {"any": [cond, ...]}                  at least one holds
//         | {"all": [cond, ...]}                  every one holds
//         | {"not": cond}
//   OP   := "eq" | "ne" | "prefix" | "contains" | "suffix"
//           | "like-prefix" | "like-contains"
//           ("ne" is null-safe: a NULL field differs from every text;
//            prefix/contains/suffix are LIKE matches, case-insensitive for
//            ASCII letters, with % and _ of the value matched literally;
//            like-prefix/like-contains are the same matches with % and _ of
//            the value keeping their wildcard meaning, still bound)
//   term := {"column": C, "desc": false, "lower": false,
//            "dropLengthOf": C2, "drop": 0}
//           (the key is the column's value, lower-cased when "lower", without
//            its first length(C2) + drop characters when "dropLengthOf" and/or
//            "drop" are given)
//
// Rows that tie on every term keep the table's storage order.
//
// Parsing is strict: unknown or repeated keys, wrong value types, empty
// "any"/"all" lists, negative numbers and nesting deeper than kMaxDepth are
// refused.
struct Condition {
  enum class Kind { Compare, Any, All, Not };
  enum class Op { Eq, Ne, Prefix, Contains, Suffix, LikePrefix, LikeContains };
  Kind kind = Kind::Compare;
  Op op = Op::Eq;
  std::string column;
  std::string value;
  std::vector<Condition> children;  // Any/All: the members; Not: exactly one
};

struct OrderTerm {
  std::string column;
  bool desc = false;
  bool lower = false;
  std::string dropLengthOf;  // empty: none
  std::int64_t drop = 0;
};

struct QueryRequest {
  std::string table;
  std::string distinct;  // empty: every column
  std::vector<Condition> where;
  std::vector<OrderTerm> order;
  std::int64_t offset = 0;
  std::int64_t limit = -1;  // -1: no limit
};

constexpr int kMaxDepth = 16;
constexpr int kMaxConditions = 256;

// Parses the JSON text of a structured query. Returns false and sets `error`
// on any malformed or unexpected input; `out` is then unspecified.
bool ParseQueryRequest(std::string_view json, QueryRequest& out, std::string& error);

class Engine {
 public:
  // `defaultFolder`: the folder in which database names are resolved when
  // Connect is given the local host ".".
  explicit Engine(std::string defaultFolder);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // host "." (or empty) selects the default folder; an absolute path ("/" or
  // "\" separators) names another folder. Answers 1 when the folder exists,
  // else 0. A new Connect closes any open database.
  int Connect(std::string_view host, std::string_view systemName, std::string* error = nullptr);

  // Opens a database of the connected folder by name ("OBHoliday" resolves to
  // "<folder>/OBHoliday.db"; a plain file name only, no separators or "..")
  // or, with a leading "*", the file at an absolute path. The file is opened
  // read-only and must already exist.
  //
  // tableDef: pieces separated by "|". A piece that is a decimal
  // number is an option code of the platform and is accepted and ignored;
  // every other non-empty piece names a table (or view) that must exist. So
  // "SymbolSearch" and "CQYZ|0|0" each require one table, "" requires none.
  //
  // Answers 1 when opened, else 0 (LastError tells why). Any database open
  // before is closed. When the file or a required table is missing, the
  // target is remembered and each later query tries to open it again, so a
  // database that the platform writes later becomes readable.
  int Open(std::string_view database, std::string_view tableDef, std::string* error = nullptr);

  // Rows of `table` whose `column` equals `value`, in the table's storage
  // order. Answers 1 with the rows in `out` (possibly none) or 0 with `out`
  // empty when not open, when the table or column does not exist, or on a
  // database error.
  int Query(std::string_view table, std::string_view column, std::string_view value, Rows& out,
            std::string* error = nullptr);

  // Runs a structured query (JSON text, see QueryRequest). Answers the number
  // of rows that match before offset and limit apply, with the selected rows
  // in `out`; or -1 with `out` empty when the request is malformed, names an
  // unknown table or column, or the database is not open.
  std::int32_t QueryEx(std::string_view requestJson, Rows& out, std::string* error = nullptr);
  std::int32_t QueryEx(const QueryRequest& request, Rows& out, std::string* error = nullptr);

  // Structured queries on tables of 1,000 rows or more are answered from
  // in-memory copies of their text columns when those give SQLite's answer
  // exactly (memory_search.h); off, every query runs as an SQL statement.
  // On by default.
  void SetMemorySearch(bool on);
  // Bytes the in-memory copies of the open database take.
  std::size_t MemoryCopyBytes() const;

  // Every operation above that fails tells why in *error (when given) and in
  // LastError; a success leaves *error untouched.
  bool IsOpen() const;
  // Why the last operation on this engine failed; empty after a success.
  std::string LastError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::db
