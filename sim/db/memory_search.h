// In-memory evaluation of structured queries on large tables.
//
// The engine keeps a copy of the text columns a search touches (values in
// rowid order, deduplicated, with their byte order and an ASCII-lower-cased
// copy) and answers a request from it: the matching rows, their count and the
// page in the request's order. The answer is the one SQLite gives for the
// same statement: LIKE folds ASCII letters only, "_" is one UTF-8 character,
// NULLs follow SQL's three-valued logic and sort first, ties keep rowid
// order. Whatever the copy cannot answer exactly is declined, and SQLite
// runs the statement instead: columns holding numbers or blobs, text that is
// not strict UTF-8 or holds NUL, U+FFFE or U+FFFF, columns with another
// collation or a numeric affinity, patterns SQLite would refuse, requests
// without an order (their row order is the plan's).
//
// Not thread-safe; the engine calls it under its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/db/engine.h"

namespace sim::db {

// One column's values in rowid order.
struct ColumnImage {
  static constexpr std::uint32_t kNull = 0xFFFFFFFFu;

  bool usable = true;  // every value is NULL or text the image compares exactly
  bool hasNull = false;
  std::vector<std::uint32_t> ids;        // per row: its distinct value, or kNull
  std::vector<std::uint32_t> starts;     // per distinct value its offset in `text`; one more at the end
  std::string text;                      // the distinct values, concatenated
  std::string lower;                     // the same lower-cased, each followed by a NUL
  std::vector<std::uint32_t> byValue;    // distinct values in byte order
  std::vector<std::uint32_t> byLower;    // distinct values in byte order of their lower-cased form
  std::vector<std::uint32_t> rank;       // per distinct value: 1 + its place in byte order (0: NULL)
  std::vector<std::uint32_t> lowerRank;  // the same for the lower-cased form (equal forms share it)
  std::vector<std::uint32_t> postStart;  // per distinct value its first entry in postRows; one more at the end
  std::vector<std::uint32_t> postRows;   // the rows of each distinct value in turn, ascending
  std::vector<std::uint32_t> nullRows;   // the rows that are NULL, ascending
  std::vector<std::uint64_t> bytesSeen;  // per distinct value: which common ASCII bytes its lower-cased form holds

  std::size_t Distinct() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::string_view Value(std::uint32_t id) const { return {text.data() + starts[id], starts[id + 1] - starts[id]}; }
  std::string_view Lower(std::uint32_t id) const {
    return {lower.data() + starts[id] + id, starts[id + 1] - starts[id]};
  }
  std::size_t Bytes() const;
};

// The bit of `byte` (lower-case) in ColumnImage::bytesSeen, or -1 for bytes
// it does not record.
int SeenBit(char byte);

// Collects one column's values in rowid order, then indexes them.
class ColumnBuilder {
 public:
  void AddText(std::string_view value);
  void AddNull();
  void AddOther();  // a number or a blob: the column cannot be used
  ColumnImage Finish();

 private:
  std::string all_;
  std::vector<std::uint32_t> ends_;  // per row: end of its value in all_
  std::vector<bool> null_;
  bool usable_ = true;
};

// The copies of one table: its rowids and the columns built so far, by
// their schema spelling.
struct TableImage {
  std::vector<std::int64_t> rowids;
  std::map<std::string, ColumnImage> columns;
  std::size_t Bytes() const;
};

// A request answered from the images: the count of every match, and the
// rows of the page in order (row positions, for plain rows) or the distinct
// values of the page (null for NULL).
struct MemoryAnswer {
  std::int64_t total = 0;
  std::vector<std::uint32_t> rows;
  std::vector<std::pair<bool, std::string>> distinct;  // (is NULL, value)
};

// True when `text` is strict UTF-8 without NUL, U+FFFE and U+FFFF.
bool IsExactText(std::string_view text);

// Answers `r` (its table and column names already the schema's spelling,
// each present in `image.columns`) from the images; false when it cannot be
// answered exactly. `likePatternLimit`: the longest LIKE pattern SQLite
// accepts, in bytes.
bool EvaluateInMemory(const TableImage& image, const QueryRequest& r, std::int64_t likePatternLimit, MemoryAnswer& out);

// The column names `r` reads (conditions, order terms, distinct).
std::vector<std::string> ColumnsOf(const QueryRequest& r);

}  // namespace sim::db
