// Clocks and time zones: broken-down UTC and local time (SYSTEMTIME), a
// 100-nanosecond tick count since 1601-01-01 UTC (file time), conversions
// between them, a monotonic millisecond tick, and the time zone of the
// process's TZ. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct SYSTEMTIME {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;      // 1..12
  std::uint16_t wDayOfWeek = 0;  // 0 = Sunday
  std::uint16_t wDay = 0;        // 1..31
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};

// 100-nanosecond intervals per second, and file time of 1970-01-01 00:00 UTC.
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d);

void GetSystemTime(SYSTEMTIME* utc);
void GetLocalTime(SYSTEMTIME* local);
// Now, as ticks since 1601-01-01 00:00 UTC.
std::uint64_t GetSystemTimeAsFileTime();

// Between ticks and calendar fields (no time zone involved). Years 1601 to
// 30827; wDayOfWeek is computed on output and ignored on input. False (with
// ERROR_INVALID_PARAMETER_CODE) for out-of-range values.
bool FileTimeToSystemTime(std::uint64_t ticks, SYSTEMTIME* st);
bool SystemTimeToFileTime(const SYSTEMTIME& st, std::uint64_t* ticks);
// Between UTC ticks and local-time ticks, by the offset in force at that moment.
bool FileTimeToLocalFileTime(std::uint64_t utcTicks, std::uint64_t* localTicks);
bool LocalFileTimeToFileTime(std::uint64_t localTicks, std::uint64_t* utcTicks);

// Milliseconds of a monotonic clock (since an arbitrary start).
std::uint64_t GetTickCount64();

constexpr std::uint32_t TIME_ZONE_ID_UNKNOWN = 0;  // the zone has no daylight time
constexpr std::uint32_t TIME_ZONE_ID_STANDARD = 1;
constexpr std::uint32_t TIME_ZONE_ID_DAYLIGHT = 2;

// Biases are minutes with UTC = local time + bias.
struct TimeZoneInformation {
  std::int32_t Bias = 0;          // of standard time
  std::u16string StandardName;    // abbreviation from TZ, e.g. "EST"
  std::int32_t StandardBias = 0;  // added to Bias during standard time (always 0)
  std::u16string DaylightName;    // e.g. "EDT"; the standard name when there is no daylight time
  std::int32_t DaylightBias = 0;  // added to Bias during daylight time (e.g. -60)
};

// Fills `tzi` from the process's TZ (read afresh on every call) and answers
// which part of the year it is now.
std::uint32_t GetTimeZoneInformation(TimeZoneInformation* tzi);
// The bias in force now (daylight time included).
std::int32_t GetCurrentBias();

}  // namespace platform
