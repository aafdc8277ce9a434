// Calendar helpers on dates written as 32-bit integers yyyymmdd (proleptic
// Gregorian calendar, years 1 to 9999). Pure functions; any thread may call
// them. An invalid date (month 13, day 0, 20230229, a negative value, ...)
// never crashes: each function says what it answers for one.
#pragma once

#include <cstdint>

// True when the date lies in the United States daylight-saving window of its
// year: from the second Sunday of March (inclusive) to the first Sunday of
// November (exclusive), by that rule for every year from 2008 on. False before
// 2008 and for invalid dates.
bool IsUsDaylightTime(std::int32_t yyyymmdd);

// True when the date lies in the European summer-time window of its year:
// from the last Sunday of March (inclusive) to the last Sunday of October
// (exclusive), for every year from 2008 on. False before 2008 and for invalid
// dates.
bool IsEuropeanSummerTime(std::int32_t yyyymmdd);

namespace qx {

constexpr int kMinDateYear = 1;
constexpr int kMaxDateYear = 9999;

bool IsLeapYear(int year) noexcept;
// 28 to 31; 0 for a month outside 1..12.
int DaysInMonth(int year, int month) noexcept;
bool IsValidDate(int year, int month, int day) noexcept;
bool IsValidDate(std::int32_t yyyymmdd) noexcept;
// year * 10000 + month * 100 + day, or 0 when the date is invalid.
std::int32_t MakeDate(int year, int month, int day) noexcept;

// Days since 1970-01-01 (negative before), for valid dates; 0 otherwise (check
// validity first where 1970-01-01 is a possible answer).
std::int64_t DateToDays(std::int32_t yyyymmdd) noexcept;
// The yyyymmdd date of a day count since 1970-01-01, or 0 outside years 1..9999.
std::int32_t DaysToDate(std::int64_t days) noexcept;

// Day of week, 0 = Sunday to 6 = Saturday; -1 for an invalid date.
int DayOfWeek(std::int32_t yyyymmdd) noexcept;
// The date `days` days later (earlier when negative); 0 when the input is
// invalid or the result falls outside years 1..9999.
std::int32_t AddDays(std::int32_t yyyymmdd, std::int32_t days) noexcept;
// b - a in days; 0 when either date is invalid.
std::int32_t DaysBetween(std::int32_t a, std::int32_t b) noexcept;

// Day of month of the n-th (1-based) given weekday (0 = Sunday) of a month, or
// 0 when the month has no such day or the arguments are out of range.
int NthWeekdayOfMonth(int year, int month, int weekday, int n) noexcept;
// Day of month of the last given weekday of a month; 0 for bad arguments.
int LastWeekdayOfMonth(int year, int month, int weekday) noexcept;

}  // namespace qx
