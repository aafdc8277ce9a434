/*
 * Formats ticks and bars as plain lines or one-line JSON objects. The JSON functions each fill a
 * local rapidjson buffer through the small member writers Price, Count and Text, close the object
 * and let Done copy the text out. The plain lines are joined from the date, time and price texts.
 * A kNoValue price or count becomes null in JSON.
 */
#include "cli/series_format.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>

namespace qxcli {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes the decimal text of FormatPrice as a raw number, so 845.00 keeps its two decimals and
// never passes through a double. RawValue copies the text as given, so it must already be a valid
// JSON number.
void Price(JsonWriter& w, const char* name, std::int64_t v) {
  w.Key(name);
  if (v == kNoValue) {
    w.Null();
    return;
  }
  const std::string text = FormatPrice(v);
  w.RawValue(text.c_str(), text.size(), rapidjson::kNumberType);
}

void Count(JsonWriter& w, const char* name, std::int64_t v) {
  w.Key(name);
  if (v == kNoValue)
    w.Null();
  else
    w.Int64(v);
}

void Text(JsonWriter& w, const char* name, const std::string& v) {
  w.Key(name);
  w.String(v.c_str(), static_cast<rapidjson::SizeType>(v.size()));
}

const char* PhaseName(ItemPhase p) {
  switch (p) {
    case ItemPhase::History:
      return "history";
    case ItemPhase::Live:
      return "live";
    case ItemPhase::Changed:
      return "changed";
  }
  return "live";
}

// Copies the text, because the buffer is a local of the caller and ends with it. Call it after
// EndObject, or the object is left open.
std::string Done(const rapidjson::StringBuffer& b) { return std::string(b.GetString(), b.GetSize()); }

}  // namespace

std::string FormatDate(std::int32_t d) {
  if (d <= 0) return "-";
  // 20240603 gives 2024, then 202406 % 100 = 6, then 3.
  const int year = d / 10000, month = d / 100 % 100, day = d % 100;
  // A month of 13, as in 20241301, returns the digits unchanged. The day is checked against 31
  // only, not against the length of the month.
  if (year < 1000 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::to_string(d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

std::string FormatPreciseTime(std::int64_t p) {
  if (p < 0) return "-";
  char text[40];
  // 93015123456 splits into 9, 930 % 100 = 30, 93015 % 100 = 15 and the remainder 123456, giving
  // "09:30:15.123456". The padding restores the leading zeros the number lost.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", static_cast<long long>(p / 10'000'000'000),
                static_cast<long long>(p / 100'000'000 % 100), static_cast<long long>(p / 1'000'000 % 100),
                static_cast<long long>(p % 1'000'000));
  return text;
}

// Zero is midnight and gives "00:00", unlike FormatDate, where 0 means no date. 93100 gives
// "09:31" and 93130 gives "09:31:30".
std::string FormatBarTime(std::int32_t t) {
  if (t < 0) return "-";
  char text[24];
  if (t % 100)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", t / 10000, t / 100 % 100, t % 100);
  else
    std::snprintf(text, sizeof text, "%02d:%02d", t / 10000, t / 100 % 100);
  return text;
}

// Quantity and volume are printed directly: they default to 0 and have no absent marker, unlike
// the prices.
std::string PlainTickLine(const TickRow& t) {
  return FormatDate(t.date) + " " + FormatPreciseTime(t.preciseTime) + " price " + FormatPrice(t.price) + " qty " +
         std::to_string(t.quantity) + " bid " + FormatPrice(t.bid) + " ask " + FormatPrice(t.ask) + " vol " +
         std::to_string(t.volume);
}

std::string TickJson(const std::string& symbol, const TickRow& t, ItemPhase phase) {
  rapidjson::StringBuffer b;
  JsonWriter w(b);
  w.StartObject();
  Text(w, "event", "tick");
  Text(w, "symbol", symbol);
  Count(w, "index", t.index);
  Text(w, "phase", PhaseName(phase));
  Count(w, "date", t.date);
  // "time" is text here, with the raw numbers beside it; in BarJson the member of the same name is
  // the hhmmss number.
  Text(w, "time", FormatPreciseTime(t.preciseTime));
  Count(w, "filledTime", t.time);
  Count(w, "preciseTime", t.preciseTime);
  Price(w, "price", t.price);
  Count(w, "quantity", t.quantity);
  Price(w, "bid", t.bid);
  Price(w, "ask", t.ask);
  Count(w, "volume", t.volume);
  w.EndObject();
  return Done(b);
}

std::string PlainBarLine(const BarRow& b, bool daily, ItemPhase phase) {
  // Only a rewritten bar is marked; history and live bars look alike in plain output.
  std::string out = phase == ItemPhase::Changed ? "changed " : "";
  out += FormatDate(b.date);
  if (!daily) out += " " + FormatBarTime(b.time);
  return out + " O " + FormatPrice(b.open) + " H " + FormatPrice(b.high) + " L " + FormatPrice(b.low) + " C " +
         FormatPrice(b.close) + " V " + FormatCount(b.volume);
}

std::string BarJson(const std::string& symbol, const BarRow& bar, ItemPhase phase) {
  rapidjson::StringBuffer b;
  JsonWriter w(b);
  w.StartObject();
  Text(w, "event", "bar");
  Text(w, "symbol", symbol);
  Count(w, "index", bar.index);
  Text(w, "phase", PhaseName(phase));
  Count(w, "date", bar.date);
  Count(w, "time", bar.time);
  Price(w, "open", bar.open);
  Price(w, "high", bar.high);
  Price(w, "low", bar.low);
  Price(w, "close", bar.close);
  Count(w, "volume", bar.volume);
  w.EndObject();
  return Done(b);
}

std::string JsonEvent(const std::string& event, std::initializer_list<std::pair<const char*, std::string>> members) {
  rapidjson::StringBuffer b;
  JsonWriter w(b);
  w.StartObject();
  Text(w, "event", event);
  // Members are written in the order given and always as JSON strings, even when a value looks
  // like a number.
  for (const auto& [name, value] : members) Text(w, name, value);
  w.EndObject();
  return Done(b);
}

}  // namespace qxcli
