// The reference-data answers of qxquote (search, info, name, hot): the
// keyword forms a search sends, the answers read back, and their plain lines
// and JSON objects. Pure functions of UTF-8 text; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxcli {

struct SearchQuery {
  std::string keyword;
  std::int32_t type = 0;
  std::int64_t page = -1, size = -1;    // both set: the paged form
  std::string whereColumn, whereValue;  // column set: the condition form
  bool Paged() const { return page >= 0 && size >= 0; }
};

// The keyword SymbolLookup receives: "P||S||KEYWORD" paged,
// "KEYWORD##COLUMN##VALUE" with a condition, else the keyword itself.
std::string SearchKeyword(const SearchQuery& q);

struct SearchEntry {
  std::string symbol;
  std::string name;  // empty for an exchange code alone
};

struct SearchAnswer {
  std::int64_t total = -1;  // paged answers only; -1 when absent
  std::vector<SearchEntry> entries;
};

// Reads "|"-separated entries ("SYMBOL,NAME", or a code alone), led by the
// total when paged (a paged answer without a leading number has no total).
SearchAnswer ParseSearchAnswer(std::string_view answer, bool paged);

// Nothing matched: no entries, or a paged total of 0 (a page past the last
// entry, with a total above 0, is an answer).
bool IsEmpty(const SearchQuery& q, const SearchAnswer& a);

// Plain lines: "total N" first when paged, then "SYMBOL\tNAME" per entry.
std::vector<std::string> SearchLines(const SearchQuery& q, const SearchAnswer& a);
std::string SearchJson(const SearchQuery& q, const SearchAnswer& a);

// One information type and its answer.
struct InfoItem {
  std::string type, value;
};
std::vector<std::string> InfoLines(const std::vector<InfoItem>& items);  // "TYPE\tVALUE"
std::string InfoJson(const std::string& symbol, const std::vector<InfoItem>& items);

// `answered` false: the module gave no name at all (a hot identifier that
// stands for no contract), written as null.
std::string NameJson(const std::string& symbol, const std::string& name, bool answered);

// A hot-month answer: the contract, and for a dated one the moments
// (yyyymmddhhmmss) it holds from and until (-1: still holds).
struct HotAnswer {
  std::string contract;
  std::optional<std::int64_t> from, until;
};
// The current contract as it is, or a dated answer "CONTRACT:FROM~UNTIL";
// a dated answer of another shape gives an empty contract.
HotAnswer ParseHotAnswer(std::string_view answer, bool dated);
// "CONTRACT", or "CONTRACT\tFROM\tUNTIL" (UNTIL "-" while it still holds).
std::string HotLine(const HotAnswer& a);
std::string HotJson(const std::string& symbol, const std::string& date, const std::string& time, const HotAnswer& a);

// `text` for one plain line: tabs, line breaks and other control characters
// become blanks.
std::string PlainField(std::string_view text);

}  // namespace qxcli
