// Text forms of series items for qxquote ticks and bars: one tick or bar as a
// plain line or as a JSON object, and the date and time texts they use.
// Pure functions; any thread. Results are owned by the caller.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "cli/format.h"

namespace qxcli {

// One tick as read from a time-and-sales item. Prices are in the price
// scale; kNoValue marks an absent price.
struct TickRow {
  std::int32_t index = 0;
  std::int32_t date = 0;         // yyyymmdd
  std::int32_t time = 0;         // hhmmss
  std::int64_t preciseTime = 0;  // hhmmss and six sub-second digits
  std::int64_t price = kNoValue;
  std::int64_t bid = kNoValue;
  std::int64_t ask = kNoValue;
  std::int32_t quantity = 0;
  std::int32_t volume = 0;
  bool operator==(const TickRow&) const = default;
};

// One bar as read from a technical-analysis item.
struct BarRow {
  std::int32_t index = 0;
  std::int32_t date = 0;  // yyyymmdd
  std::int32_t time = 0;  // hhmmss (the bar's minute)
  std::int64_t open = kNoValue;
  std::int64_t high = kNoValue;
  std::int64_t low = kNoValue;
  std::int64_t close = kNoValue;
  std::int64_t volume = kNoValue;
  bool operator==(const BarRow&) const = default;
};

// Where a printed item comes from.
enum class ItemPhase {
  History,  // held when the series first arrived
  Live,     // arrived later
  Changed,  // an item already printed whose values changed (a forming bar)
};

// "2024-06-03"; a number that is no yyyymmdd date as its decimal text; "-"
// for 0 or less.
std::string FormatDate(std::int32_t yyyymmdd);
// "09:30:15.123456" from hhmmss and six sub-second digits; "-" when negative.
std::string FormatPreciseTime(std::int64_t preciseTime);
// "09:31" from hhmmss, "09:31:30" when the seconds are not zero.
std::string FormatBarTime(std::int32_t hhmmss);

// "2024-06-03 09:30:15.123456 price 845.00 qty 3 bid 844.50 ask 845.00 vol 1200"
std::string PlainTickLine(const TickRow& t);
// {"event":"tick","symbol":...,"index":...,"phase":"history"|"live",
//  "date":...,"time":"09:30:15.123456","filledTime":...,"preciseTime":...,
//  "price":...,"quantity":...,"bid":...,"ask":...,"volume":...}
// (prices as decimal numbers, absent ones null), on one line.
std::string TickJson(const std::string& symbol, const TickRow& t, ItemPhase phase);

// "2024-06-03 09:31 O 845.00 H 846.00 L 844.50 C 845.50 V 120" (daily: the
// date alone), prefixed "changed " for a rewritten bar.
std::string PlainBarLine(const BarRow& b, bool daily, ItemPhase phase);
// {"event":"bar","symbol":...,"index":...,"phase":"history"|"live"|"changed",
//  "date":...,"time":...,"open":...,"high":...,"low":...,"close":...,"volume":...}
std::string BarJson(const std::string& symbol, const BarRow& b, ItemPhase phase);

// A JSON object of the series outputs with only an event name and text
// members, e.g. {"event":"reset","symbol":"..."}; `members` are name/value
// pairs.
std::string JsonEvent(const std::string& event,
                      std::initializer_list<std::pair<const char*, std::string>> members = {});

}  // namespace qxcli
