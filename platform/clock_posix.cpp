/*
 * Converts between ticks since 1601, calendar fields and local time, using the C library's clock
 * and zone calls. Calendar work goes through day numbers counted from 1970, which kDays1601 shifts
 * to the 1601 origin, and needs no lock. Code that needs a zone offset takes g_tzMu, calls tzset
 * so that a changed TZ is seen, and then asks OffsetAt.
 */
#include <time.h>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/lock.h"
#include "platform/text_internal.h"

namespace platform {

namespace {

constexpr std::int64_t kTicksPerDay = 86400LL * 10000000;
// Equal to the largest int64_t, so ticks that pass a check against it can be cast to signed
// without turning negative.
constexpr std::uint64_t kMaxTicks = 0x7FFFFFFFFFFFFFFFull;  // the home platform's limit (year 30828)

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table directly and must be 1 to 12; the condition in SystemTimeToFileTime tests
// the month before it calls this.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

const std::int64_t kDays1601 = DaysFromCivil(1601, 1, 1);  // negative: days before 1970

// Reading TZ and the C library's zone state is serialised.
qx::Mutex g_tzMu;

std::int64_t NowUnixTicks() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Offset east of UTC, in seconds, at Unix time `t`; *isDst and *abbrev optional.
long OffsetAt(time_t t, int* isDst = nullptr, std::string* abbrev = nullptr) QX_REQUIRES(g_tzMu) {
  tm lt{};
  ::localtime_r(&t, &lt);
  if (isDst) *isDst = lt.tm_isdst > 0;
  // tm_zone points into C library storage that a later tzset may change, so the name is copied
  // while g_tzMu is held.
  if (abbrev) *abbrev = lt.tm_zone ? lt.tm_zone : "";
  return lt.tm_gmtoff;
}

}  // namespace

// Counts years from March, so that the leap day ends a year, and groups them into 400-year eras of
// 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp runs from 0 for March to 11 for February. January and February belong to the next civil
  // year, hence the year's extra 1 below.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool FileTimeToSystemTime(std::uint64_t ticks, SYSTEMTIME* st) {
  if (!st || ticks > kMaxTicks) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  const std::int64_t days = static_cast<std::int64_t>(ticks / kTicksPerDay);
  std::uint64_t inDay = ticks % kTicksPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days + kDays1601, &y, &m, &d);
  st->wYear = static_cast<std::uint16_t>(y);
  st->wMonth = static_cast<std::uint16_t>(m);
  st->wDay = static_cast<std::uint16_t>(d);
  st->wDayOfWeek = static_cast<std::uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<std::uint16_t>(inDay / (3600 * kTicksPerSecond));
  inDay %= 3600 * kTicksPerSecond;
  st->wMinute = static_cast<std::uint16_t>(inDay / (60 * kTicksPerSecond));
  inDay %= 60 * kTicksPerSecond;
  st->wSecond = static_cast<std::uint16_t>(inDay / kTicksPerSecond);
  st->wMilliseconds = static_cast<std::uint16_t>((inDay % kTicksPerSecond) / 10000);
  return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& st, std::uint64_t* ticks) {
  if (!ticks || st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  *ticks = static_cast<std::uint64_t>(days) * kTicksPerDay +
           ((st.wHour * 60ull + st.wMinute) * 60ull + st.wSecond) * kTicksPerSecond + st.wMilliseconds * 10000ull;
  return true;
}

std::uint64_t GetSystemTimeAsFileTime() { return static_cast<std::uint64_t>(NowUnixTicks()) + kUnixEpochTicks; }

void GetSystemTime(SYSTEMTIME* utc) {
  if (utc) FileTimeToSystemTime(GetSystemTimeAsFileTime(), utc);
}

void GetLocalTime(SYSTEMTIME* local) {
  if (!local) return;
  std::uint64_t ticks = 0;
  FileTimeToLocalFileTime(GetSystemTimeAsFileTime(), &ticks);
  FileTimeToSystemTime(ticks, local);
}

bool FileTimeToLocalFileTime(std::uint64_t utcTicks, std::uint64_t* localTicks) {
  if (!localTicks || utcTicks > kMaxTicks) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  const std::int64_t unix = static_cast<std::int64_t>(utcTicks) - static_cast<std::int64_t>(kUnixEpochTicks);
  // Rounds down for moments before 1970 too: -1 tick falls in second -1, where plain division
  // would give 0.
  const time_t secs = static_cast<time_t>(unix >= 0 ? unix / 10000000 : (unix - 9999999) / 10000000);
  long offset;
  {
    qx::MutexLock lock(g_tzMu);
    ::tzset();
    offset = OffsetAt(secs);
  }
  // The offset goes onto the full tick count, not onto `secs`, so the fraction of a second
  // survives. West of UTC the first hours of 1601 come out negative and are refused.
  const std::int64_t local = static_cast<std::int64_t>(utcTicks) + static_cast<std::int64_t>(offset) * 10000000;
  if (local < 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  *localTicks = static_cast<std::uint64_t>(local);
  return true;
}

bool LocalFileTimeToFileTime(std::uint64_t localTicks, std::uint64_t* utcTicks) {
  if (!utcTicks || localTicks > kMaxTicks) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  const std::int64_t localUnix = static_cast<std::int64_t>(localTicks) - static_cast<std::int64_t>(kUnixEpochTicks);
  const time_t localSecs =
      static_cast<time_t>(localUnix >= 0 ? localUnix / 10000000 : (localUnix - 9999999) / 10000000);
  long offset;
  {
    qx::MutexLock lock(g_tzMu);
    ::tzset();
    // The offset at the UTC moment that the local time names: start from the
    // offset at the local value read as UTC, then correct once.
    offset = OffsetAt(localSecs);
    // Matters near a clock change. For 03:30 on 2024-03-10 in New York, the first lookup at 03:30
    // UTC finds -5 h; the second, at 08:30 UTC, finds -4 h, so the result is 07:30 UTC instead of
    // 08:30.
    offset = OffsetAt(localSecs - offset);
  }
  const std::int64_t utc = static_cast<std::int64_t>(localTicks) - static_cast<std::int64_t>(offset) * 10000000;
  if (utc < 0) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return false;
  }
  *utcTicks = static_cast<std::uint64_t>(utc);
  return true;
}

std::uint64_t GetTickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint32_t GetTimeZoneInformation(TimeZoneInformation* tzi) {
  if (!tzi) {
    SetLastError(ERROR_INVALID_PARAMETER_CODE);
    return 0xFFFFFFFFu;
  }
  qx::MutexLock lock(g_tzMu);
  ::tzset();
  const time_t now = ::time(nullptr);
  tm nowTm{};
  ::localtime_r(&now, &nowTm);
  // Standard and daylight offsets from mid-winter and mid-summer of this year
  // (either hemisphere), told apart by the daylight flag.
  tm probe{};
  probe.tm_year = nowTm.tm_year;
  probe.tm_mday = 1;
  probe.tm_hour = 12;
  probe.tm_isdst = -1;
  probe.tm_mon = 0;
  // timegm reads the fields as UTC, so the samples are noon UTC on 1 January and 1 July in
  // whichever zone is set.
  time_t jan = ::timegm(&probe);
  probe.tm_mon = 6;
  time_t jul = ::timegm(&probe);
  int dstJan = 0, dstJul = 0;
  std::string nameJan, nameJul;
  long offJan = OffsetAt(jan, &dstJan, &nameJan);
  long offJul = OffsetAt(jul, &dstJul, &nameJul);
  long stdOff = offJan, dstOff = offJan;
  std::string stdName = nameJan, dstName = nameJan;
  // With equal flags the zone counts as having no daylight time, and January's offset and name
  // serve for both halves.
  bool hasDst = dstJan != dstJul;
  if (hasDst) {
    if (dstJan) {
      stdOff = offJul, stdName = nameJul, dstOff = offJan, dstName = nameJan;
    } else {
      dstOff = offJul, dstName = nameJul;
    }
  }
  // Offsets are seconds east of UTC while biases are minutes to add to local time, hence the sign
  // change. New York's -18000 gives Bias 300, and its daylight offset -14400 gives DaylightBias
  // -60.
  tzi->Bias = static_cast<std::int32_t>(-stdOff / 60);
  tzi->StandardBias = 0;
  tzi->DaylightBias = static_cast<std::int32_t>(-(dstOff - stdOff) / 60);
  tzi->StandardName = detail::FromUtf8(stdName);
  tzi->DaylightName = detail::FromUtf8(dstName);
  if (!hasDst) return TIME_ZONE_ID_UNKNOWN;
  return nowTm.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

std::int32_t GetCurrentBias() {
  qx::MutexLock lock(g_tzMu);
  ::tzset();
  return static_cast<std::int32_t>(-OffsetAt(::time(nullptr)) / 60);
}

}  // namespace platform
