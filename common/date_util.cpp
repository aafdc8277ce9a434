/*
 * Calendar arithmetic goes through a day count: a yyyymmdd integer is validated, split into its
 * parts, turned into days since 1970-01-01, and turned back after the sum. Weekdays come from the
 * same count. The searches for the n-th or last weekday of a month build on them and supply the
 * bounds of the two daylight-time windows. Nothing keeps state, and the public functions validate
 * before converting, because the inner conversion does not.
 */
#include "common/date_util.h"

namespace qx {
namespace {

// Days since 1970-01-01 of a valid civil date (H. Hinnant's algorithm).
constexpr std::int64_t CivilToDays(int y, int m, int d) noexcept {
  // Counts years from March, so that a leap day falls at the end; January and February belong to
  // the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int WeekdayOfDays(std::int64_t days) noexcept {
  // 1970-01-01 was a Thursday (4).
  const std::int64_t w = (days + 4) % 7;
  // The remainder keeps the sign of a negative count: 1969-12-27 is day -5, which gives -1 and
  // then 6, Saturday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

struct Ymd {
  int y, m, d;
};

constexpr Ymd Split(std::int32_t yyyymmdd) noexcept { return {yyyymmdd / 10000, yyyymmdd / 100 % 100, yyyymmdd % 100}; }

// Whether `yyyymmdd` (valid, year >= 2008) lies in [start, end) of its year,
// both given as month and day.
bool InWindow(std::int32_t yyyymmdd, int start_month, int start_day, int end_month, int end_day) noexcept {
  // Month and day compare as one number; in 2024 the US window is 310 <= md < 1103.
  const int md = yyyymmdd % 10000;
  return md >= start_month * 100 + start_day && md < end_month * 100 + end_day;
}

constexpr int kFirstDstRuleYear = 2008;

}  // namespace

bool IsLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) noexcept {
  return year >= kMinDateYear && year <= kMaxDateYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool IsValidDate(std::int32_t yyyymmdd) noexcept {
  if (yyyymmdd <= 0) return false;
  const Ymd v = Split(yyyymmdd);
  return IsValidDate(v.y, v.m, v.d);
}

std::int32_t MakeDate(int year, int month, int day) noexcept {
  return IsValidDate(year, month, day) ? year * 10000 + month * 100 + day : 0;
}

std::int64_t DateToDays(std::int32_t yyyymmdd) noexcept {
  if (!IsValidDate(yyyymmdd)) return 0;
  const Ymd v = Split(yyyymmdd);
  return CivilToDays(v.y, v.m, v.d);
}

std::int32_t DaysToDate(std::int64_t days) noexcept {
  static constexpr std::int64_t kMin = CivilToDays(kMinDateYear, 1, 1);
  static constexpr std::int64_t kMax = CivilToDays(kMaxDateYear, 12, 31);
  // Checked before the narrowing casts below; it also makes AddDays answer 0 when it leaves the
  // supported years.
  if (days < kMin || days > kMax) return 0;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int doe = static_cast<int>(z - era * 146097);
  // The divisions take out leap days: the last day of a 400-year cycle, 146096, gives 145999 / 365
  // = 399, not 400.
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  const int d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, and the next line adds the year
  // back for them.
  const int m = mp < 10 ? mp + 3 : mp - 9;
  const int y = static_cast<int>(yoe + era * 400) + (m <= 2);
  return y * 10000 + m * 100 + d;
}

int DayOfWeek(std::int32_t yyyymmdd) noexcept {
  if (!IsValidDate(yyyymmdd)) return -1;
  return WeekdayOfDays(DateToDays(yyyymmdd));
}

std::int32_t AddDays(std::int32_t yyyymmdd, std::int32_t days) noexcept {
  if (!IsValidDate(yyyymmdd)) return 0;
  // The sum is 64-bit, so no value of days can overflow it.
  return DaysToDate(DateToDays(yyyymmdd) + days);
}

std::int32_t DaysBetween(std::int32_t a, std::int32_t b) noexcept {
  if (!IsValidDate(a) || !IsValidDate(b)) return 0;
  return static_cast<std::int32_t>(DateToDays(b) - DateToDays(a));
}

int NthWeekdayOfMonth(int year, int month, int weekday, int n) noexcept {
  if (!IsValidDate(year, month, 1) || weekday < 0 || weekday > 6 || n < 1 || n > 5) return 0;
  const int first = WeekdayOfDays(CivilToDays(year, month, 1));
  // March 2024 starts on a Friday (5), so its second Sunday is 1 + 2 + 7 = 10.
  const int day = 1 + (weekday - first + 7) % 7 + (n - 1) * 7;
  return day <= DaysInMonth(year, month) ? day : 0;
}

int LastWeekdayOfMonth(int year, int month, int weekday) noexcept {
  if (!IsValidDate(year, month, 1) || weekday < 0 || weekday > 6) return 0;
  const int last = DaysInMonth(year, month);
  const int wd = WeekdayOfDays(CivilToDays(year, month, last));
  // Steps back from the last day: October 2024 ends on a Thursday (4), so its last Sunday is 31 -
  // 4 = 27.
  return last - (wd - weekday + 7) % 7;
}

}  // namespace qx

bool IsUsDaylightTime(std::int32_t yyyymmdd) {
  if (!qx::IsValidDate(yyyymmdd)) return false;
  const int year = yyyymmdd / 10000;
  if (year < qx::kFirstDstRuleYear) return false;
  return qx::InWindow(yyyymmdd, 3, qx::NthWeekdayOfMonth(year, 3, 0, 2), 11, qx::NthWeekdayOfMonth(year, 11, 0, 1));
}

bool IsEuropeanSummerTime(std::int32_t yyyymmdd) {
  if (!qx::IsValidDate(yyyymmdd)) return false;
  const int year = yyyymmdd / 10000;
  if (year < qx::kFirstDstRuleYear) return false;
  return qx::InWindow(yyyymmdd, 3, qx::LastWeekdayOfMonth(year, 3, 0), 10, qx::LastWeekdayOfMonth(year, 10, 0));
}
