/*
 * Answers symbol searches and a few single lookups that are selected by negative symbol types.
 * Lookup first decodes the keyword, which may carry a page, an extra column condition or a
 * hot-month symbol, then either answers directly or hands a Search to RunSearch. RunSearch
 * presents two queries as one continuous list: products that start with the keyword, then looser
 * matches. Both queries run inside one WithSymbolDatabase call, because they reuse the shared
 * record set. Culture code and display names are cached here.
 */
#include "refdata/symbol_lookup.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/string_util.h"
#include "common/utf.h"
#include "platform/text.h"

namespace qx::refdata {

namespace {

constexpr const char16_t* kSymbolSearchColumns[] = {
    u"Symbol",     u"Name",       u"Product",    u"Type",  u"MainType", u"Status", u"TypeNum", u"ExpDate", u"SearchID",
    u"SearchName", u"Underlying", u"Instrument", u"Spell", u"Exchange", u"BUnit",  u"SUnit",   u"BULimit", u"SULimit"};

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

// Removes all bars at the front: "|A|B" becomes "A|B", and text made of bars alone becomes empty.
std::u16string StripLeadingBars(std::u16string text) {
  const std::size_t first = text.find_first_not_of(u'|');
  return first == std::u16string::npos ? std::u16string() : text.substr(first);
}

// A decimal 32-bit integer with an optional sign; nothing else.
std::optional<std::int64_t> ParseInt32(std::u16string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  // Refuses empty text and a sign without digits.
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    value = value * 10 + (text[i] - u'0');
    // Checked at every digit so that a long number cannot overflow the 64-bit value. One above the
    // maximum is let through for -2147483648; without the minus sign the range check below refuses
    // it.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return value;
}

std::u16string WithoutBlanks(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text)
    if (c != u' ') out += c;
  return out;
}

// The JSON text of one structured query; values are bound by the component.
class QueryJson {
 public:
  // The root object is opened here and closed by Finish, so an instance serves for one query and
  // its arrays must be closed before Finish.
  QueryJson() : writer_(buffer_) { writer_.StartObject(); }

  void Key(const char* key) { writer_.Key(key); }
  void Text(const std::string& s) { writer_.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
  void Int(std::int64_t v) { writer_.Int64(v); }
  // Writes one complete condition object, usable as an array element or as the value of a key such
  // as "not".
  void Compare(const char* column, const char* op, const std::string& value) {
    writer_.StartObject();
    Key("column");
    writer_.String(column);
    Key("op");
    writer_.String(op);
    Key("value");
    Text(value);
    writer_.EndObject();
  }
  // Options left at their defaults are not written. Order("SearchID", false, "Product", 1) gives
  // {"column":"SearchID","dropLengthOf":"Product","drop":1}.
  void Order(const char* column, bool lower = false, const char* dropLengthOf = nullptr, int drop = 0) {
    writer_.StartObject();
    Key("column");
    writer_.String(column);
    if (lower) {
      Key("lower");
      writer_.Bool(true);
    }
    if (dropLengthOf) {
      Key("dropLengthOf");
      writer_.String(dropLengthOf);
    }
    if (drop) {
      Key("drop");
      writer_.Int(drop);
    }
    writer_.EndObject();
  }
  rapidjson::Writer<rapidjson::StringBuffer>& W() { return writer_; }
  std::u16string Finish() {
    writer_.EndObject();
    return qx::Utf8ToUtf16(std::string_view(buffer_.GetString(), buffer_.GetSize()));
  }

 private:
  // Declared before writer_, whose constructor is given this buffer.
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
};

// The restriction of a symbol type: column and constant, or none.
struct TypeRestriction {
  // Null means that no type condition is added to the query.
  const char* column = nullptr;
  const char* value = "";
};

// Types 1 to 3 and 11 to 16 index the two arrays: 2 gives Type "F", 12 gives MainType "INDEX".
// Only 0 lifts the restriction; other numbers still name a column, Type below 11 and MainType
// above 16.
TypeRestriction RestrictionOf(LONG symbolType) {
  static constexpr const char* kTypes[] = {"S", "F", "O"};
  static constexpr const char* kMainTypes[] = {"STOCK", "INDEX", "BOND", "REPOBOND", "FUND", "FUNDT0"};
  if (symbolType == 0) return {};
  if (symbolType >= 1 && symbolType <= 3) return {"Type", kTypes[symbolType - 1]};
  if (symbolType >= 11 && symbolType <= 16) return {"MainType", kMainTypes[symbolType - 11]};
  return {symbolType < 11 ? "Type" : "MainType", ""};
}

}  // namespace

// Ignores ASCII case but returns the spelling of the table above. A column name in a query
// therefore comes from that list, never from the caller's text.
const char16_t* SymbolSearchColumn(std::u16string_view name) {
  for (const char16_t* column : kSymbolSearchColumns)
    if (platform::EqualsAsciiNoCase(name, std::u16string_view(column))) return column;
  return nullptr;
}

// One search: the keyword, the page and the extra condition.
struct SymbolLookup::Search {
  std::string keyword;  // UTF-8
  // Kept beside the UTF-8 form for logging, for removing blanks and for exact comparison with the
  // UTF-16 record fields.
  std::u16string keyword16;
  bool paged = false;
  std::int64_t skip = 0;
  // A plain search returns at most 50 rows; paged and conditional searches set their own size.
  std::int64_t size = 50;
  std::string conditionColumn;  // empty: none
  std::string conditionValue;
};

SymbolLookup::SymbolLookup(RefDataHost& host, LocalDatabases& databases, NameSource& names)
    : host_(host), databases_(databases), names_(names) {}

void SymbolLookup::ClearDisplayNameCache() { displayNames_.RemoveAll(); }

// A culture containing "zh-" gives its last three characters, so "zh-CHT" becomes "CHT";
// everything else gives "ENG". The code doubles as a column name of the SymbolName table in
// DisplayName.
std::u16string SymbolLookup::CultureCode() {
  {
    qx::MutexLock guard(cultureLock_);
    if (!culture_.empty()) return culture_;
  }
  // The host is asked without the lock. Two threads may both get here; the first to store decides,
  // and both return the stored code.
  const std::u16string culture = host_.GeneralServiceField(u"AppManager_Culture");
  const std::u16string code =
      Contains(culture, u"zh-") ? culture.substr(culture.size() - std::min<std::size_t>(3, culture.size())) : u"ENG";
  qx::MutexLock guard(cultureLock_);
  if (culture_.empty()) culture_ = code;
  return culture_;
}

std::u16string SymbolLookup::Lookup(LONG symbolType, std::u16string_view keywordIn) {
  std::u16string keyword(keywordIn);
  Search search;
  if (Contains(keyword, u"||")) {
    Log(qx::FormatW(u"SymbolLookup spread key:%s", keyword));
    std::vector<std::u16string> pieces;
    // Dropping empty pieces is what turns "2|20||ES" into exactly three: page, size and keyword.
    // With any other number the keyword stays whole and the search is not paged.
    for (std::u16string& piece : SplitString(keyword, u"|"))
      if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() == 3 && !pieces[2].empty()) {
      const std::optional<std::int64_t> page = ParseInt32(pieces[0]);
      const std::optional<std::int64_t> size = ParseInt32(pieces[1]);
      if (!page || !size) return {};
      search.paged = true;
      search.size = std::clamp<std::int64_t>(*size, 0, kMaxPageSize);
      // Pages count from 0: "2|20||ES" skips 40 rows and returns up to 20. A negative page becomes
      // the first one. The 64-bit product may exceed 32 bits; offsetOf limits it later.
      search.skip = std::max<std::int64_t>(*page, 0) * search.size;
      keyword = pieces[2];
    }
  } else if (Contains(keyword, u"##")) {
    const std::vector<std::u16string> pieces = SplitString(keyword, u"##");
    if (pieces.size() == 3) {
      const char16_t* column = SymbolSearchColumn(pieces[1]);
      // An unknown column or an unconvertible value ends the search with an empty answer; ignoring
      // the condition would return a wider list than was asked for.
      if (!column || !TryUtf16ToUtf8(pieces[2], search.conditionValue)) return {};
      search.conditionColumn = qx::Utf16ToUtf8(column);
      search.size = kMaxPageSize;
      keyword = pieces[0];
    }
  } else if (Contains(keyword, u".HOT") && keyword.starts_with(u"QX.")) {
    // ".HOT2" also contains ".HOT", so the longer form has to be the one tested. The search
    // continues with the symbol that the instrument information returns.
    keyword = names_.GetInstrumentInfo(Contains(keyword, u".HOT2") ? u"HotMonth2" : u"HotMonth", keyword);
    if (keyword.empty()) return {};
  }

  // Types -1 to -5 return from their case; every other type goes on to RunSearch.
  switch (symbolType) {
    case -1:
    case -2:
      Log((symbolType == -1 ? u"SymbolLookup for ContractList:" : u"SymbolLookup for Lang ContractList:") + keyword);
      // GetFieldFromDb puts a bar before every value, including the first, which callers do not
      // expect here.
      return StripLeadingBars(
          databases_.GetFieldFromDb(keyword, symbolType == -1 ? u"Path" : u"Lang", u"ContractList", false));
    case -3:
      Log(u"SymbolLookup for NEXUM symbol:" + keyword);
      return dataCore_.Convert(keyword);
    case -4:
      return DisplayName(keyword);
    case -5: {
      std::u16string name = names_.GetSymbolName(keyword);
      // The display name serves as fallback when there is no symbol name.
      return name.empty() ? names_.GetDisplayName(keyword) : name;
    }
    default:
      break;
  }
  // A paged answer begins with its total, so a paged failure is "0" rather than empty.
  if (!TryUtf16ToUtf8(keyword, search.keyword)) return search.paged ? u"0" : u"";
  search.keyword16 = keyword;
  return RunSearch(symbolType, search);
}

// Options outside SSE and SZSE get the name of their underlying in front: "Gold" and "C 2000" give
// "Gold C 2000". Without an underlying name the symbol name stands alone.
std::u16string SymbolLookup::DisplayName(std::u16string_view keyword) {
  const std::u16string culture = CultureCode();
  std::u16string cached;
  // The keyword alone is the key; the culture needs no place in it because CultureCode keeps its
  // first result.
  if (displayNames_.Lookup(keyword, cached)) return cached;
  std::u16string underlying, underlyingName;
  if (Contains(keyword, u"QX.O") && !Contains(keyword, u"O.SSE.") && !Contains(keyword, u"O.SZSE.")) {
    underlying = databases_.GetFieldFromDb(keyword, u"Underlying", u"SymbolSearch", true);
    if (!underlying.empty()) underlyingName = databases_.GetFieldFromDb(underlying, culture, u"SymbolName", true);
  }
  const std::u16string name = names_.GetSymbolName(keyword);
  const std::u16string answer = underlyingName.empty() ? name : underlyingName + u" " + name;
  // An empty answer is cached as well and stays until the cache is cleared.
  displayNames_.SetAt(keyword, answer);
  Log(qx::FormatW(u"SymbolLookup key:%s, %s, %s, Underlying=%s, %s", keyword, culture, answer, underlying,
                  underlyingName));
  return answer;
}

// Builds the first request before taking the database lock and logs only after releasing it. The
// answer is a list of "|symbol,name" entries, or "|exchange" entries for the keyword ONLYEXCHANGE,
// which needs the first query alone.
std::u16string SymbolLookup::RunSearch(LONG symbolType, const Search& s) {
  const bool exchanges = s.keyword == "ONLYEXCHANGE";
  const TypeRestriction restriction = RestrictionOf(symbolType);
  // The component takes 32-bit offsets; rows beyond them do not exist.
  auto offsetOf = [](std::int64_t skip) {
    return std::min<std::int64_t>(skip, std::numeric_limits<std::int32_t>::max());
  };
  // Conditions every query shares: type, extra condition, not retired.
  auto common = [&](QueryJson& q) {
    if (restriction.column) q.Compare(restriction.column, "eq", restriction.value);
    // The list of exchanges ignores the extra condition but still follows the type restriction.
    if (!s.conditionColumn.empty() && !exchanges) q.Compare(s.conditionColumn.c_str(), "eq", s.conditionValue);
    q.Compare("Status", "ne", "0");
  };

  QueryJson first;
  first.Key("table");
  first.Text("SymbolSearch");
  if (exchanges) {
    first.Key("distinct");
    first.Text("Exchange");
  }
  first.Key("where");
  first.W().StartArray();
  common(first);
  if (!exchanges) first.Compare("Product", "like-prefix", s.keyword);
  first.W().EndArray();
  first.Key("order");
  first.W().StartArray();
  if (exchanges) {
    first.Order("Exchange");
  } else {
    first.Order("TypeNum");
    first.Order("ExpDate");
    first.Order("SearchID", false, "Product", 1);
  }
  first.W().EndArray();
  first.Key("offset");
  first.Int(offsetOf(s.skip));
  first.Key("limit");
  first.Int(s.size);
  const std::u16string firstRequest = first.Finish();

  // Log lines are collected here because the callback runs under the database lock.
  std::vector<std::u16string> lines;
  bool haveDb = false;
  std::u16string list;
  std::int64_t total = 0;
  databases_.WithSymbolDatabase([&](const LocalDatabases::SymbolAccess& a) {
    if (!a.db) return;
    haveDb = true;
    lines.push_back(qx::FormatW(u"SymbolLookup key:%s", s.keyword16));
    if (!a.recordSet) return;
    // Counts entries over both queries, so together they never exceed the page size.
    std::int64_t taken = 0;
    // Appends the rows of the record set while the page has room; a row that
    // matches the keyword exactly goes in front when `exactFirst`.
    auto walk = [&](bool exactFirst) {
      const LONG count = DbAPIObj::RecordSetCount(a.recordSet);
      for (LONG row = 0; row < count && taken < s.size && a.recordItem; ++row) {
        if (!DbAPIObj::RecordSetGetItem(a.recordSet, row, a.recordItem)) continue;
        std::u16string entry;
        if (exchanges) {
          entry = u"|" + DbAPIObj::RecordItemField(a.recordItem, u"Exchange");
        } else {
          const std::u16string symbol = DbAPIObj::RecordItemField(a.recordItem, u"Symbol");
          const std::u16string name = DbAPIObj::RecordItemField(a.recordItem, u"Name");
          entry = u"|" + symbol + u"," + name;
          if (exactFirst && (symbol == s.keyword16 || name == s.keyword16)) {
            // Each exact match is put at the very front, ahead of the first query's rows; with
            // several, the last one found leads. Only rows of this page can move.
            list.insert(0, entry);
            ++taken;
            continue;
          }
        }
        list += entry;
        ++taken;
      }
    };

    const LONG firstCount = a.db->DbQueryEx(firstRequest, a.recordSet);
    if (firstCount < 0) {
      // The second query would fail alike, or meet a database that opened
      // in between and answer a part of a list: the answer stays empty.
      lines.push_back(qx::FormatW(u"GetDBRecordSet error:%ld, %x", firstCount,
                                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a.recordSet))));
      return;
    }
    lines.push_back(qx::FormatW(u"GetDBRecordSet 1:%ld, %d", firstCount, s.skip));
    total = firstCount;
    // The arithmetic takes firstCount as the number of all matches, not just of this page. A
    // smaller count than the skip means that the page starts beyond the first query's matches.
    if (firstCount >= s.skip) walk(false);
    if (exchanges) return;

    // What the first query could not skip is left for the second. Skip 40 with 30 first matches
    // leaves 10; with 50 it leaves 0, and the 10 rows taken above leave room for 10 more at size
    // 20.
    const std::int64_t remainingSkip = std::max<std::int64_t>(s.skip - firstCount, 0);
    QueryJson fuzzy;
    fuzzy.Key("table");
    fuzzy.Text("SymbolSearch");
    fuzzy.Key("where");
    fuzzy.W().StartArray();
    common(fuzzy);
    fuzzy.W().StartObject();
    // Excludes what the first query matches, so no row is listed or counted twice.
    fuzzy.Key("not");
    fuzzy.Compare("Product", "like-prefix", s.keyword);
    fuzzy.W().EndObject();
    fuzzy.W().StartObject();
    fuzzy.Key("any");
    fuzzy.W().StartArray();
    fuzzy.Compare("Symbol", "like-contains", s.keyword);
    fuzzy.Compare("SearchID", "like-prefix", s.keyword);
    // SearchName is compared with a keyword stripped of its blanks, so "E mini" looks for "Emini".
    fuzzy.Compare("SearchName", "like-contains", qx::Utf16ToUtf8(WithoutBlanks(s.keyword16)));
    fuzzy.Compare("Underlying", "like-contains", s.keyword);
    fuzzy.Compare("Instrument", "like-prefix", s.keyword);
    fuzzy.Compare("Spell", "like-contains", s.keyword);
    fuzzy.W().EndArray();
    fuzzy.W().EndObject();
    fuzzy.W().EndArray();
    fuzzy.Key("order");
    fuzzy.W().StartArray();
    fuzzy.Order("TypeNum");
    fuzzy.Order("Product", true);
    fuzzy.Order("ExpDate");
    fuzzy.W().EndArray();
    fuzzy.Key("offset");
    fuzzy.Int(offsetOf(remainingSkip));
    fuzzy.Key("limit");
    // May be 0 when the page is already full; the query still runs because its count belongs to
    // the total.
    fuzzy.Int(s.size - taken);
    // Overwrites the shared record set, so the first query's rows must have been read by now.
    const LONG fuzzyCount = a.db->DbQueryEx(fuzzy.Finish(), a.recordSet);
    // If the second query fails, the answer keeps the first query's rows and count.
    if (fuzzyCount >= 0) {
      lines.push_back(qx::FormatW(u"GetDBRecordSet 2:%ld, %d", fuzzyCount, remainingSkip));
      total += fuzzyCount;
      walk(true);
    }
  });
  for (const std::u16string& line : lines) Log(line);
  if (!haveDb) return s.paged ? u"0" : u"";
  // Here the leading bar stays, as it separates the total from the first entry: "57|A,B|C,D". The
  // unpaged answer is "A,B|C,D".
  if (s.paged) return qx::FormatW(u"%ld", total) + list;
  return StripLeadingBars(std::move(list));
}

}  // namespace qx::refdata
