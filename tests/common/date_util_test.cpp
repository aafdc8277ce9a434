/*
 * Checks the calendar helpers and the two daylight-saving predicates, which take a date as one
 * integer, year * 10000 + month * 100 + day. The window tests list literal edges and hand them
 * with a predicate to CheckEdges, which uses qx::AddDays to find the neighbouring days, so an
 * error in that helper can also show up as a window failure. The later tests pin down the helpers
 * themselves, including what they return for bad input: 0 for a date, day of month or difference,
 * and -1 for a weekday.
 */
#include "common/date_util.h"

#include <gtest/gtest.h>

namespace {

TEST(DaylightTime, CasesOfTheDefinition) {
  EXPECT_TRUE(IsUsDaylightTime(20240310));
  EXPECT_FALSE(IsUsDaylightTime(20241103));
  EXPECT_TRUE(IsEuropeanSummerTime(20190331));
  // On this day in 2020 the US window has just opened, while the European one opens on 20200329,
  // so a mix-up of the two rules fails here.
  EXPECT_FALSE(IsEuropeanSummerTime(20200308));
  // The rules hold after 2026 too.
  EXPECT_TRUE(IsUsDaylightTime(20270314));  // second Sunday of March 2027
  EXPECT_FALSE(IsUsDaylightTime(20270313));
}

// Window edges: {year, first day, first day after the window}.
struct Window {
  int year;
  // The range is half-open: start is inside the window and end is the first day outside it.
  std::int32_t start, end;
};

void CheckEdges(bool (*fn)(std::int32_t), const Window& w, const char* name) {
  // Plain subtraction would break at month boundaries: the 2020 US end, 20201101, must step back
  // to 20201031 and not to 20201100.
  const std::int32_t before = qx::AddDays(w.start, -1);
  const std::int32_t last = qx::AddDays(w.end, -1);
  EXPECT_FALSE(fn(before)) << name << " " << before;
  EXPECT_TRUE(fn(w.start)) << name << " " << w.start;
  EXPECT_TRUE(fn(last)) << name << " " << last;
  EXPECT_FALSE(fn(w.end)) << name << " " << w.end;
  // Probes far from the edges catch a wrong answer inside or outside the window; for 2019 they are
  // 20190701, 20190101 and 20191231.
  EXPECT_TRUE(fn(w.year * 10000 + 701)) << name << " " << w.year;
  EXPECT_FALSE(fn(w.year * 10000 + 101)) << name << " " << w.year;
  EXPECT_FALSE(fn(w.year * 10000 + 1231)) << name << " " << w.year;
}

TEST(DaylightTime, UsWindowEdges) {
  const Window windows[] = {
      {2008, 20080309, 20081102}, {2019, 20190310, 20191103}, {2020, 20200308, 20201101},
      {2025, 20250309, 20251102}, {2026, 20260308, 20261101}, {2027, 20270314, 20271107},
      {2030, 20300310, 20301103}, {2038, 20380314, 20381107}, {2100, 21000314, 21001107},
  };
  for (const Window& w : windows) CheckEdges(IsUsDaylightTime, w, "US");
}

TEST(DaylightTime, EuropeanWindowEdges) {
  const Window windows[] = {
      {2008, 20080330, 20081026}, {2019, 20190331, 20191027}, {2020, 20200329, 20201025}, {2024, 20240331, 20241027},
      {2026, 20260329, 20261025}, {2027, 20270328, 20271031}, {2030, 20300331, 20301027}, {2100, 21000328, 21001031},
  };
  for (const Window& w : windows) CheckEdges(IsEuropeanSummerTime, w, "EU");
}

TEST(DaylightTime, FalseBefore2008AndForInvalidDates) {
  // The list mixes real dates before 2008 with malformed ones. 20240632 lies numerically between
  // the 2024 edges, so comparing integers without validating the date would wrongly accept it.
  for (std::int32_t d :
       {20070701, 19990701, 20071231, 0, -20240701, 20241301, 20240700, 20240632, 20230229, 99999999, 123}) {
    EXPECT_FALSE(IsUsDaylightTime(d)) << d;
    EXPECT_FALSE(IsEuropeanSummerTime(d)) << d;
  }
  EXPECT_FALSE(IsUsDaylightTime(20240229));  // a valid leap day, before the window
  EXPECT_TRUE(IsEuropeanSummerTime(20240930));
}

TEST(Dates, Validity) {
  struct Case {
    std::int32_t date;
    bool valid;
  };
  // The accepted range runs from 10101 (1 January of year 1) to 99991231; 101 would be year 0 and
  // 100000101 year 10000. 1900 has no 29 February because it divides by 100 but not by 400, unlike
  // 2000.
  const Case cases[] = {
      {20240229, true},  {20230229, false}, {20000229, true},   {19000229, false},  {20241231, true}, {20241232, false},
      {20241301, false}, {20240001, false}, {20240100, false},  {20240431, false},  {10101, true},    {99991231, true},
      {101, false},      {0, false},        {-20240101, false}, {100000101, false},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::IsValidDate(c.date), c.valid) << c.date;
  EXPECT_EQ(qx::DaysInMonth(2024, 2), 29);
  EXPECT_EQ(qx::DaysInMonth(2100, 2), 28);
  EXPECT_EQ(qx::DaysInMonth(2024, 4), 30);
  EXPECT_EQ(qx::DaysInMonth(2024, 13), 0);
  EXPECT_EQ(qx::MakeDate(2024, 2, 29), 20240229);
  EXPECT_EQ(qx::MakeDate(2023, 2, 29), 0);
}

TEST(Dates, DayOfWeek) {
  struct Case {
    std::int32_t date;
    int weekday;
  };
  // Weekdays count from Sunday as 0, so Thursday 19700101 gives 4.
  const Case cases[] = {{19700101, 4}, {20240310, 0}, {20240229, 4},  {20000101, 6},
                        {10101, 1},    {99991231, 5}, {20241301, -1}, {-1, -1}};
  for (const Case& c : cases) EXPECT_EQ(qx::DayOfWeek(c.date), c.weekday) << c.date;
}

TEST(Dates, AddDaysAndDifferences) {
  struct Case {
    std::int32_t date, days, result;
  };
  // A result outside the supported years is 0, as is the result for an invalid start date. Adding
  // 366 days to 20231231 lands on 20241231 because 2024 is a leap year.
  const Case cases[] = {
      {20240228, 1, 20240229},
      {20240229, 1, 20240301},
      {20230228, 1, 20230301},
      {20231231, 1, 20240101},
      {20240101, -1, 20231231},
      {20231231, 366, 20241231},
      {20240101, -1000, 20210406},
      {20240615, 0, 20240615},
      {99991231, 1, 0},
      {10101, -1, 0},
      {20241301, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::AddDays(c.date, c.days), c.result) << c.date << " + " << c.days;
  // Day numbers count from 19700101 as 0: 30 years of 365 days plus 7 leap days make 10957, and
  // the 60 days of January and February 2000 bring it to 11017.
  EXPECT_EQ(qx::DateToDays(20000301), 11017);
  EXPECT_EQ(qx::DaysToDate(11017), 20000301);
  EXPECT_EQ(qx::DaysToDate(qx::DateToDays(10101)), 10101);
  EXPECT_EQ(qx::DaysToDate(qx::DateToDays(99991231)), 99991231);
  EXPECT_EQ(qx::DaysBetween(20240101, 20250101), 366);
  EXPECT_EQ(qx::DaysBetween(20250101, 20240101), -366);
  // An invalid date yields 0, the same as two equal dates, so callers cannot tell the two apart
  // from the result.
  EXPECT_EQ(qx::DaysBetween(20240101, 20241301), 0);
}

TEST(Dates, WeekdaysOfMonth) {
  // The arguments are year, month, weekday and occurrence. March 2024 has Sundays on the 3rd and
  // 10th, so the second is 10.
  EXPECT_EQ(qx::NthWeekdayOfMonth(2024, 3, 0, 2), 10);
  EXPECT_EQ(qx::NthWeekdayOfMonth(2024, 9, 0, 1), 1);   // the month begins on a Sunday
  EXPECT_EQ(qx::NthWeekdayOfMonth(2024, 3, 5, 5), 29);  // fifth Friday exists
  EXPECT_EQ(qx::NthWeekdayOfMonth(2024, 2, 0, 5), 0);   // no fifth Sunday
  EXPECT_EQ(qx::NthWeekdayOfMonth(2024, 3, 7, 1), 0);
  EXPECT_EQ(qx::LastWeekdayOfMonth(2024, 3, 0), 31);  // the month ends on a Sunday
  EXPECT_EQ(qx::LastWeekdayOfMonth(2024, 10, 0), 27);
  EXPECT_EQ(qx::LastWeekdayOfMonth(2024, 2, 4), 29);
  EXPECT_EQ(qx::LastWeekdayOfMonth(2024, 0, 0), 0);
}

}  // namespace
