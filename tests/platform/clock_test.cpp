/*
 * Checks the conversions between calendar fields, 100 ns ticks counted from 1601, and local time,
 * along with the running clocks. Fixed dates are converted to ticks and back and compared with day
 * counts worked out by hand. The zone tests first set TZ through ScopedTz and then read the bias
 * or shift times by it. TZ belongs to the whole process, so these tests must not run beside other
 * threads that use local time.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {
namespace {

// The casts do no range check, so month 13 or hour 24 reaches the conversion unchanged. The day of
// the week is not set here; the case table states it separately.
SYSTEMTIME St(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME t;
  t.wYear = static_cast<std::uint16_t>(y);
  t.wMonth = static_cast<std::uint16_t>(mo);
  t.wDay = static_cast<std::uint16_t>(d);
  t.wHour = static_cast<std::uint16_t>(h);
  t.wMinute = static_cast<std::uint16_t>(mi);
  t.wSecond = static_cast<std::uint16_t>(s);
  t.wMilliseconds = static_cast<std::uint16_t>(ms);
  return t;
}

TEST(Clock, TicksAndCalendarFieldsConvertBothWaysAtTheEdges) {
  // 86400 seconds of 10,000,000 ticks. The expected values are whole days since 1601-01-01 plus
  // the time of day: March 1, 1601 is 31 + 28 = 59 days on, and 08:30:15.250 is 30615.25 s, or
  // 306152500000 ticks.
  constexpr std::uint64_t kDay = 864000000000ull;
  struct Case {
    SYSTEMTIME st;
    std::uint64_t ticks;
    int dayOfWeek;
  } cases[] = {
      {St(1601, 1, 1), 0, 1},                              // the epoch, a Monday
      {St(1601, 1, 1, 23, 59, 59, 999), kDay - 10000, 1},  // last millisecond of day one
      {St(1601, 3, 1), 59 * kDay, 4},                      // 1601 is no leap year
      {St(1970, 1, 1), kUnixEpochTicks, 4},                // Thursday
      {St(1900, 3, 1), 109266 * kDay, 4},                  // 1900 has no Feb 29
      {St(2000, 2, 29, 12), 145790 * kDay + kDay / 2, 2},  // 2000 does; Tuesday
      {St(2000, 3, 1), 145791 * kDay, 3},
      {St(2024, 2, 29, 8, 30, 15, 250), 154556 * kDay + 306152500000ull, 4},  // Thursday
      {St(2024, 12, 31, 23, 59, 59, 999), 154863 * kDay - 10000, 2},          // Tuesday
  };
  for (const auto& c : cases) {
    std::uint64_t ticks = 0;
    ASSERT_TRUE(SystemTimeToFileTime(c.st, &ticks));
    EXPECT_EQ(ticks, c.ticks) << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay;
    SYSTEMTIME back;
    // Starts from the table's ticks, not the computed ones, so an error in one direction cannot
    // hide an error in the other.
    ASSERT_TRUE(FileTimeToSystemTime(c.ticks, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.st.wYear << "-" << c.st.wMonth << "-" << c.st.wDay;
  }
  // Sub-millisecond ticks are cut, not rounded.
  SYSTEMTIME t;
  ASSERT_TRUE(FileTimeToSystemTime(9999, &t));
  EXPECT_EQ(t.wMilliseconds, 0);
}

TEST(Clock, RejectsInvalidCalendarFields) {
  const SYSTEMTIME bad[] = {St(1600, 12, 31),         St(2023, 2, 29),
                            St(2024, 4, 31),          St(2024, 13, 1),
                            St(2024, 0, 1),           St(2024, 1, 0),
                            St(2024, 1, 1, 24),       St(2024, 1, 1, 0, 60),
                            St(2024, 1, 1, 0, 0, 60), St(2024, 1, 1, 0, 0, 0, 1000),
                            St(30828, 1, 1)};
  for (const auto& st : bad) {
    std::uint64_t ticks = 1;
    // Cleared on each pass, so the code checked below comes from this call and not from the
    // previous bad date.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(st, &ticks)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER_CODE);
  }
  SYSTEMTIME out;
  // Tick values with the top bit set are refused, and the largest value below that falls in year
  // 30828. The other direction already refuses 30828-01-01, so the two ranges do not end at the
  // same point.
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, &out));
  EXPECT_TRUE(FileTimeToSystemTime(0x7FFFFFFFFFFFFFFFull, &out));
  EXPECT_EQ(out.wYear, 30828);
}

// Sets TZ for the lifetime of the object.
class ScopedTz {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset makes the C library read the new TZ.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // An empty optional means TZ was not set at all, which is restored by removing it and not by
    // setting an empty text.
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Clock, TimeZoneBiasAndNamesComeFromTz) {
  {
    ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
    TimeZoneInformation tzi;
    std::uint32_t id = GetTimeZoneInformation(&tzi);
    // Which id comes back depends on the day the test runs, so both pass; the current bias must
    // then match it, 300 - 60 = 240 in daylight time.
    EXPECT_TRUE(id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT);
    EXPECT_EQ(tzi.Bias, 300) << "UTC = local + bias";
    EXPECT_EQ(tzi.StandardBias, 0);
    EXPECT_EQ(tzi.DaylightBias, -60);
    EXPECT_EQ(tzi.StandardName, u"EST");
    EXPECT_EQ(tzi.DaylightName, u"EDT");
    EXPECT_EQ(GetCurrentBias(), id == TIME_ZONE_ID_DAYLIGHT ? 240 : 300);

    // 2024-07-01 12:00 UTC is 08:00 EDT; 2024-01-15 12:00 UTC is 07:00 EST.
    std::uint64_t utc = 0, local = 0, again = 0;
    // The offset must follow the date being converted, not today's season, so one run covers both
    // July and January.
    ASSERT_TRUE(SystemTimeToFileTime(St(2024, 7, 1, 12), &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
    SYSTEMTIME st;
    FileTimeToSystemTime(local, &st);
    EXPECT_EQ(st.wHour, 8);
    ASSERT_TRUE(LocalFileTimeToFileTime(local, &again));
    EXPECT_EQ(again, utc);
    ASSERT_TRUE(SystemTimeToFileTime(St(2024, 1, 15, 12), &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
    FileTimeToSystemTime(local, &st);
    EXPECT_EQ(st.wHour, 7);
    ASSERT_TRUE(LocalFileTimeToFileTime(local, &again));
    EXPECT_EQ(again, utc);
  }
  {
    // The sign in a POSIX TZ text counts westward, so -8 is eight hours ahead of UTC and the bias
    // is -480 minutes.
    ScopedTz tz("CST-8");  // east of UTC, no daylight time
    TimeZoneInformation tzi;
    EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tzi.Bias, -480);
    EXPECT_EQ(tzi.DaylightBias, 0);
    EXPECT_EQ(tzi.StandardName, u"CST");
    EXPECT_EQ(GetCurrentBias(), -480);
  }
  {
    ScopedTz tz("UTC0");
    TimeZoneInformation tzi;
    EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tzi.Bias, 0);
    EXPECT_EQ(GetTimeZoneInformation(nullptr), 0xFFFFFFFFu);
  }
}

TEST(Clock, LocalTimeIsSystemTimeMinusTheBias) {
  ScopedTz tz("CST-8");
  SYSTEMTIME utc, local;
  // Retry across a minute boundary between the two reads.
  for (int i = 0; i < 3; ++i) {
    // Equal minutes are enough, as the seconds and milliseconds are cleared below and the zone
    // offset is a whole number of hours.
    GetSystemTime(&utc);
    GetLocalTime(&local);
    if (utc.wMinute == local.wMinute) break;
  }
  std::uint64_t u = 0, l = 0;
  utc.wSecond = local.wSecond = 0;
  utc.wMilliseconds = local.wMilliseconds = 0;
  ASSERT_TRUE(SystemTimeToFileTime(utc, &u));
  ASSERT_TRUE(SystemTimeToFileTime(local, &l));
  EXPECT_EQ(static_cast<std::int64_t>(l - u), 8LL * 3600 * 10000000);

  // The file-time clock agrees with the C library's clock.
  const std::uint64_t now = GetSystemTimeAsFileTime();
  const std::int64_t unixNow = static_cast<std::int64_t>(::time(nullptr));
  // Allows two seconds, since the clocks are read one after the other and the division cuts the
  // fraction.
  EXPECT_NEAR(static_cast<double>((now - kUnixEpochTicks) / kTicksPerSecond), static_cast<double>(unixNow), 2.0);
}

TEST(Clock, TickCountNeverGoesBack) {
  std::uint64_t last = GetTickCount64();
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t t = GetTickCount64();
    // Equal readings are fine: many passes fit into one millisecond.
    ASSERT_GE(t, last);
    last = t;
  }
}

}  // namespace
}  // namespace platform
