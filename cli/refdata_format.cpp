/*
 * Translates between the text forms of the reference-data questions and what qxquote prints.
 * SearchKeyword builds the question; the Parse functions split an answer into structs, which the
 * Lines and Json functions then render as tab-separated text or one JSON object. The functions
 * keep no state between calls. Plain text goes through PlainField, while the JSON side leaves
 * escaping to the rapidjson writer.
 */
#include "cli/refdata_format.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>

namespace qxcli {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(JsonWriter& w, std::string_view s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

std::string Finish(rapidjson::StringBuffer& buffer) { return std::string(buffer.GetString(), buffer.GetSize()); }

// A whole decimal number with an optional "-", nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars reports overflow through ec and stops at the first unusable character, so "12a"
  // fails the ptr test. It takes neither a leading space nor a "+".
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::string SearchKeyword(const SearchQuery& q) {
  // Page 0 of size 50 for keyword TX becomes "0||50||TX", and a condition becomes
  // "TX##COLUMN##VALUE". The paged form is tested first, so a condition would be dropped if both
  // were set.
  if (q.Paged()) return std::to_string(q.page) + "||" + std::to_string(q.size) + "||" + q.keyword;
  if (!q.whereColumn.empty()) return q.keyword + "##" + q.whereColumn + "##" + q.whereValue;
  return q.keyword;
}

SearchAnswer ParseSearchAnswer(std::string_view answer, bool paged) {
  SearchAnswer a;
  if (paged) {
    std::size_t digits = 0;
    while (digits < answer.size() && answer[digits] >= '0' && answer[digits] <= '9') ++digits;
    if (digits == 0) return a;
    // The digits at the front are the total: "2|A,x|B,y" gives 2 and leaves "|A,x|B,y", whose
    // empty first entry is skipped below. A total too large for 64 bits becomes -1 and the entries
    // are not read.
    a.total = ParseInt64(answer.substr(0, digits)).value_or(-1);
    if (a.total < 0) return a;
    answer.remove_prefix(digits);
  }
  while (!answer.empty()) {
    const std::size_t bar = answer.find('|');
    const std::string_view entry = answer.substr(0, bar);
    if (!entry.empty()) {
      // Only the first comma separates, so a name may itself contain commas. Without a comma the
      // whole entry is the symbol and the name is empty.
      const std::size_t comma = entry.find(',');
      a.entries.push_back({std::string(entry.substr(0, comma)),
                           comma == std::string_view::npos ? std::string() : std::string(entry.substr(comma + 1))});
    }
    // The last entry has no bar after it. Without this exit npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (bar == std::string_view::npos) break;
    answer.remove_prefix(bar + 1);
  }
  return a;
}

// A paged answer is judged by its total, not its entries, so a page that lists no rows but has a
// positive total still counts as an answer.
bool IsEmpty(const SearchQuery& q, const SearchAnswer& a) { return q.Paged() ? a.total <= 0 : a.entries.empty(); }

std::vector<std::string> SearchLines(const SearchQuery& q, const SearchAnswer& a) {
  std::vector<std::string> lines;
  if (q.Paged()) lines.push_back("total " + std::to_string(a.total < 0 ? 0 : a.total));
  for (const SearchEntry& e : a.entries)
    lines.push_back(e.name.empty() ? PlainField(e.symbol) : PlainField(e.symbol) + "\t" + PlainField(e.name));
  return lines;
}

std::string SearchJson(const SearchQuery& q, const SearchAnswer& a) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("command");
  w.String("search");
  w.Key("keyword");
  Text(w, q.keyword);
  w.Key("type");
  w.Int(q.type);
  if (!q.whereColumn.empty()) {
    w.Key("where");
    w.StartObject();
    // The column is the object's key although it is written as a string; the writer treats strings
    // in an object as key and value in turn.
    Text(w, q.whereColumn);
    Text(w, q.whereValue);
    w.EndObject();
  }
  if (q.Paged()) {
    w.Key("page");
    w.Int64(q.page);
    w.Key("size");
    w.Int64(q.size);
    w.Key("total");
    w.Int64(a.total < 0 ? 0 : a.total);
  }
  w.Key("results");
  w.StartArray();
  for (const SearchEntry& e : a.entries) {
    w.StartObject();
    w.Key("symbol");
    Text(w, e.symbol);
    w.Key("name");
    Text(w, e.name);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Finish(buffer);
}

std::vector<std::string> InfoLines(const std::vector<InfoItem>& items) {
  std::vector<std::string> lines;
  for (const InfoItem& i : items) lines.push_back(PlainField(i.type) + "\t" + PlainField(i.value));
  return lines;
}

std::string InfoJson(const std::string& symbol, const std::vector<InfoItem>& items) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("command");
  w.String("info");
  w.Key("symbol");
  Text(w, symbol);
  w.Key("info");
  w.StartObject();
  for (const InfoItem& i : items) {
    // The type serves as the key. The writer does not check for repeats, so unique keys depend on
    // the caller passing each type once.
    Text(w, i.type);
    Text(w, i.value);
  }
  w.EndObject();
  w.EndObject();
  return Finish(buffer);
}

std::string NameJson(const std::string& symbol, const std::string& name, bool answered) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("command");
  w.String("name");
  w.Key("symbol");
  Text(w, symbol);
  w.Key("name");
  // null means there was no answer, which keeps it apart from an answer that is an empty name.
  if (answered)
    Text(w, name);
  else
    w.Null();
  w.EndObject();
  return Finish(buffer);
}

HotAnswer ParseHotAnswer(std::string_view answer, bool dated) {
  HotAnswer a;
  if (!dated) {
    a.contract = std::string(answer);
    return a;
  }
  // Searching from the right lets the contract itself contain colons. "X:5~-1" gives contract X,
  // from 5 and until -1. The fields are filled only after both numbers parse, so a malformed
  // answer never yields a contract without its validity.
  const std::size_t colon = answer.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return a;
  const std::string_view validity = answer.substr(colon + 1);
  const std::size_t tilde = validity.find('~');
  if (tilde == std::string_view::npos) return a;
  const std::optional<std::int64_t> from = ParseInt64(validity.substr(0, tilde));
  const std::optional<std::int64_t> until = ParseInt64(validity.substr(tilde + 1));
  if (!from || !until) return a;
  a.contract = std::string(answer.substr(0, colon));
  a.from = from;
  a.until = until;
  return a;
}

std::string HotLine(const HotAnswer& a) {
  if (!a.from) return PlainField(a.contract);
  // A negative or absent end is shown as "-", so X, 5, -1 prints as X, 5 and "-" with tabs
  // between; HotJson writes null for the same case.
  return PlainField(a.contract) + "\t" + std::to_string(*a.from) + "\t" +
         (a.until && *a.until >= 0 ? std::to_string(*a.until) : "-");
}

std::string HotJson(const std::string& symbol, const std::string& date, const std::string& time, const HotAnswer& a) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  w.Key("command");
  w.String("hot");
  w.Key("symbol");
  Text(w, symbol);
  if (!date.empty()) {
    w.Key("date");
    Text(w, date);
    w.Key("time");
    Text(w, time);
  }
  w.Key("contract");
  Text(w, a.contract);
  if (a.from) {
    w.Key("from");
    w.Int64(*a.from);
    w.Key("until");
    if (a.until && *a.until >= 0)
      w.Int64(*a.until);
    else
      w.Null();
  }
  w.EndObject();
  return Finish(buffer);
}

std::string PlainField(std::string_view text) {
  // Tabs and line breaks inside a value become spaces, which keeps one record per line and the tab
  // separators unambiguous. The cast matters where char is signed: bytes from 0x80 up would be
  // negative, test as below 0x20, and UTF-8 text would be blanked.
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

}  // namespace qxcli
