// Dates, packed pairs, seconds, formatting, processor times and the legacy routines.
// Calendar answers are checked against glibc's timegm and gmtime_r, computed here.

#include "kelp/clock/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "kelp/clock/clock_test_support.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

using clocktest::make_date;
using clocktest::pin_now;
using clocktest::same_date;
using clocktest::text_of;

// The day number glibc gives a date: whole days since 1970, plus 3.
long long glibc_day_number(long long year, int month0, int day) {
  // The struct starts cleared, so the hour, minute and second stay 0 and timegm sees midnight UTC.
  // month0 counts from 0, as tm_mon does, while tm_year counts from 1900.
  struct tm tm = {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month0;
  tm.tm_mday = day;
  const long long t = timegm(&tm);
  // Dividing this way rounds down before 1970, where plain division would round towards zero.
  // 1969-12-31 gives t = -86400, then -172799 / 86400 = -1, so its day number is 2, one less than
  // the 3 of 1970-01-01.
  return (t >= 0 ? t / 86400 : (t - 86399) / 86400) + 3;
}

// Turns seconds since 1970 into a UTC date through gmtime_r. Both tm_mon and the month field count
// from 0, so only the year needs an offset. The year must fit the short that make_date stores it
// in.
date_s glibc_date(long long t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm;
  EXPECT_NE(nullptr, gmtime_r(&tt, &tm));
  return make_date(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The inverse of glibc_date. The year is taken literally, so 97 means the year 97 and is not moved
// into the window that packing applies to two-digit years.
long long glibc_seconds(const date_s& d) {
  struct tm tm = {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  return timegm(&tm);
}

// Returns both numbers as one pair, so a test can compare two dates with a single EXPECT_EQ or
// unpack the halves by name.
std::pair<unsigned, unsigned> packed(const date_s& d) {
  unsigned day = 0, time = 0;
  CLOCK_date_to_zr_comp(&d, &day, &time);
  return {day, time};
}

// Gives each test the C locale, UTC and checking level 0. Tests may pin the time or raise the
// level, because TearDown undoes both before the next one runs.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clocktest::use_c_locale_and_utc();
    MACH__checking_level = 0;
  }
  void TearDown() override {
    CLOCK__set_now(nullptr);
    MACH__checking_level = 0;
  }
};

/* ---- packed pairs ---- */

TEST_F(ClockTest, PackingMatchesGlibcForEveryDayOf1900To2100) {
  for (int year = 1900; year <= 2100; ++year)
    for (int month = 0; month < 12; ++month) {
      const int days = clocktest::days_in(year, month);
      for (int day = 1; day <= days; ++day) {
        const date_s d = make_date(year, month, day, 0, 0, 0);
        const auto [n, t] = packed(d);
        // Days before 1970 can be negative but arrive as unsigned, so the cast brings the sign
        // back: 1900-01-01 is day -25564. The years covered include 1900 and 2100, which have no
        // 29 February, and 2000, which has one.
        ASSERT_EQ(glibc_day_number(year, month, day), static_cast<int>(n))
            << year << "-" << month + 1 << "-" << day;
        date_s back;
        CLOCK_zr_comp_to_date(&back, static_cast<int>(n), static_cast<int>(t));
        ASSERT_TRUE(same_date(d, back)) << text_of(back);
      }
    }
}

TEST_F(ClockTest, UnpackingMatchesGlibcOverTheWholeRange) {
  // The last day that unpacks is the end of the year 32746.
  const long long last = glibc_day_number(32746, 11, 31);
  EXPECT_EQ(11241070, last);
  // Steps of 97 days land at least three times in each full year. The lower bound, -684000, is the
  // first day number that unpacks, 6 April of the year 97.
  for (long long n = -684000; n <= last; n += 97) {
    date_s d;
    CLOCK_zr_comp_to_date(&d, static_cast<int>(n), 0);
    const date_s expected = glibc_date((n - 3) * 86400);
    ASSERT_TRUE(same_date(expected, d)) << n << ": " << text_of(d);
    ASSERT_EQ(n, glibc_day_number(d.year, d.month, d.day));
    if (d.year >= 100) {  // two-digit years would be windowed on the way back
      ASSERT_EQ(static_cast<unsigned>(n), packed(d).first);
    }
  }
  date_s d;
  CLOCK_zr_comp_to_date(&d, static_cast<int>(last), 0);
  EXPECT_TRUE(same_date(make_date(32746, 11, 31, 0, 0, 0), d));
  // One day past the end, the date falls back to 1 January of year 0, but the time half is still
  // decoded. Times count units of six seconds: 7549 * 6 = 45294 seconds, which is 12:34:54.
  CLOCK_zr_comp_to_date(&d, static_cast<int>(last + 1), 7549);
  EXPECT_TRUE(same_date(make_date(0, 0, 1, 12, 34, 54), d)) << text_of(d);
}

TEST_F(ClockTest, UnpackingBoundariesAndTimes) {
  date_s d;
  CLOCK_zr_comp_to_date(&d, -684000, 0);
  EXPECT_TRUE(same_date(make_date(97, 3, 6, 0, 0, 0), d)) << text_of(d);
  // One day below the lower bound gives the same fallback date, again with its own time: 6205 * 6
  // = 37230 seconds, or 10:20:30.
  CLOCK_zr_comp_to_date(&d, -684001, 6205);
  EXPECT_TRUE(same_date(make_date(0, 0, 1, 10, 20, 30), d)) << text_of(d);
  CLOCK_zr_comp_to_date(&d, INT_MIN, 0);
  EXPECT_TRUE(same_date(make_date(0, 0, 1, 0, 0, 0), d));
  CLOCK_zr_comp_to_date(&d, INT_MAX, INT_MAX);
  EXPECT_TRUE(same_date(make_date(0, 0, 1, 0, 0, 0), d));

  // A day holds 14400 units, numbered 0 to 14399, and the last one starts at 23:59:54. Values on
  // either side, -1 and 14400, become midnight and do not carry into the neighbouring day.
  struct {
    int time;
    int hour, minute, second;
  } const times[] = {
      {0, 0, 0, 0}, {14399, 23, 59, 54}, {6205, 10, 20, 30}, {-1, 0, 0, 0}, {14400, 0, 0, 0},
  };
  for (const auto& row : times) {
    CLOCK_zr_comp_to_date(&d, 3, row.time);
    EXPECT_EQ(row.hour, d.hour) << row.time;
    EXPECT_EQ(row.minute, d.minute) << row.time;
    EXPECT_EQ(row.second, d.second) << row.time;
  }
}

TEST_F(ClockTest, PackingVectors) {
  // Packing drops the part of a unit left over: 12:34:56 is 45296 seconds, and 45296 / 6 gives
  // 7549, which unpacks as 12:34:54. A round trip can therefore lose up to five seconds.
  struct {
    date_s date;
    unsigned day, time;
  } const rows[] = {
      {make_date(1970, 0, 1, 0, 0, 0), 3, 0},
      {make_date(1970, 0, 1, 23, 59, 59), 3, 14399},
      {make_date(2000, 1, 29, 12, 34, 56), 11019, 7549},
      {make_date(2009, 2, 15, 10, 20, 30), 14321, 6205},
  };
  for (const auto& row : rows) {
    const auto [n, t] = packed(row.date);
    EXPECT_EQ(row.day, n) << text_of(row.date);
    EXPECT_EQ(row.time, t) << text_of(row.date);
  }
  // In 2000 the day after 28 February is the 29th. In 2100, a century year not divisible by 400,
  // it is 1 March.
  EXPECT_EQ(packed(make_date(2000, 1, 28, 0, 0, 0)).first + 1,
            packed(make_date(2000, 1, 29, 0, 0, 0)).first);
  EXPECT_EQ(packed(make_date(2100, 1, 28, 0, 0, 0)).first + 1,
            packed(make_date(2100, 2, 1, 0, 0, 0)).first);
}

TEST_F(ClockTest, TwoDigitYearsFallInTheWindowAroundNow) {
  // The window moves with the current year, so the time has to be pinned for fixed answers. With
  // 2009 as now, two-digit years fall in 1960 to 2059, which puts the break between 59 and 60.
  pin_now(2009, 5, 15, 12, 0, 0);
  EXPECT_EQ(2059, CLOCK__window_year(59));
  EXPECT_EQ(1960, CLOCK__window_year(60));
  EXPECT_EQ(2000, CLOCK__window_year(0));
  EXPECT_EQ(1999, CLOCK__window_year(99));
  EXPECT_EQ(packed(make_date(2059, 0, 1, 0, 0, 0)), packed(make_date(59, 0, 1, 0, 0, 0)));
  EXPECT_EQ(packed(make_date(1960, 0, 1, 0, 0, 0)), packed(make_date(60, 0, 1, 0, 0, 0)));
  // A negative year is the current one.
  EXPECT_EQ(packed(make_date(2009, 2, 15, 0, 0, 0)), packed(make_date(-1, 2, 15, 0, 0, 0)));
}

TEST_F(ClockTest, PackingOutOfRangeFieldsWithoutChecking) {
  // With checking off, a bad field is replaced and not carried over: month field 12 packs as
  // January of the same year, and days 0 and 32 both pack as day 1.
  EXPECT_EQ(packed(make_date(2009, 0, 15, 0, 0, 0)), packed(make_date(2009, 12, 15, 0, 0, 0)));
  EXPECT_EQ(packed(make_date(2009, 2, 1, 0, 0, 0)), packed(make_date(2009, 2, 0, 0, 0, 0)));
  EXPECT_EQ(packed(make_date(2009, 2, 1, 0, 0, 0)), packed(make_date(2009, 2, 32, 0, 0, 0)));
}

TEST_F(ClockTest, PackingOutOfRangeFieldsWithCheckingAreAssertionFailures) {
  // Each row breaks one field and names the condition expected in the message. A negative year,
  // which means the current year when checking is off, is a failure here.
  struct {
    date_s date;
    const char* text;
  } const rows[] = {
      {make_date(2009, 0, 1, 24, 0, 0), "date->hour < 24"},
      {make_date(2009, 0, 1, 0, 60, 0), "date->minute < 60"},
      {make_date(2009, 0, 1, 0, 0, 60), "date->second < 60"},
      {make_date(-5, 0, 1, 0, 0, 0), "date->year >= 0"},
      {make_date(2009, 12, 1, 0, 0, 0), "date->month < 12"},
      {make_date(2009, 0, 0, 0, 0, 0), "date->day > 0 && date->day < 32"},
  };
  // Packing reads this level at the time of the call, so the same dates that were replaced quietly
  // at level 0 now raise an error.
  MACH__checking_level = 1;
  ERROR_set_traceback(false);
  for (const auto& row : rows) {
    const auto r = clocktest::raised([&] { packed(row.date); });
    EXPECT_EQ(ERROR_code_internal, r.code) << row.text;
    EXPECT_NE(std::string::npos, r.message.find(std::string("Assertion failed: ") + row.text))
        << r.message;
  }
  // The largest valid value of each field below the year passes, which fixes the limits from the
  // inside. Code 0 means that nothing was raised.
  EXPECT_EQ(0, clocktest::raised([] { packed(make_date(2009, 11, 31, 23, 59, 59)); }).code);
}

/* ---- seconds ---- */

TEST_F(ClockTest, SecondsAndDatesMatchGlibcFrom1970To2037) {
  // Each step is a day plus 7919 seconds, so the time of day shifts along with the date and the
  // samples do not all fall at midnight.
  for (long long t = 0; t < glibc_seconds(make_date(2038, 0, 1, 0, 0, 0)); t += 86400 + 7919) {
    const date_s d = CLOCK_time_to_date(static_cast<int>(t));
    ASSERT_TRUE(same_date(glibc_date(t), d)) << t << ": " << text_of(d);
    // Second 0 is left out of the return trip because CLOCK_date_to_time also answers 0 for a date
    // it cannot convert, so a match there would prove nothing.
    if (t > 0) {
      ASSERT_EQ(t, CLOCK_date_to_time(&d)) << text_of(d);
    }
  }
  // 03:14:07 on 19 January 2038 is second 2147483647, the largest an int holds. One second later
  // is already out of range.
  const date_s last = make_date(2038, 0, 19, 3, 14, 7);
  EXPECT_EQ(INT_MAX, CLOCK_date_to_time(&last));
  EXPECT_TRUE(same_date(last, CLOCK_time_to_date(INT_MAX)));
}

TEST_F(ClockTest, SecondsOutsideTheirRangeGiveTheInvalidAnswers) {
  // Dates too late for an int and dates that do not exist both give 0, while the date before 1970
  // gives -1. In the other direction, negative seconds give 1 January of year 0, which
  // CLOCK_valid_date rejects.
  const date_s after_int = make_date(2038, 0, 19, 3, 14, 8);
  EXPECT_EQ(0, CLOCK_date_to_time(&after_int));
  const date_s far = make_date(9999, 11, 31, 0, 0, 0);
  EXPECT_EQ(0, CLOCK_date_to_time(&far));
  const date_s invalid = make_date(2009, 1, 30, 0, 0, 0);
  EXPECT_EQ(0, CLOCK_date_to_time(&invalid));
  const date_s before = make_date(1969, 11, 31, 23, 59, 59);
  EXPECT_EQ(-1, CLOCK_date_to_time(&before));
  EXPECT_TRUE(same_date(make_date(0, 0, 1, 0, 0, 0), CLOCK_time_to_date(-1)));
  EXPECT_TRUE(same_date(make_date(0, 0, 1, 0, 0, 0), CLOCK_time_to_date(INT_MIN)));
}

TEST_F(ClockTest, AddingSecondsMatchesGlibcForAnyYear) {
  // The seed is fixed, so a failing sequence comes back on the next run with the same library.
  std::mt19937_64 random(20090315);
  std::uniform_int_distribution<int> year(1, 9999), month(0, 11), hour(0, 23), minute(0, 59),
      moves(1, 5), seconds(INT_MIN, INT_MAX);
  for (int i = 0; i < 20000; ++i) {
    const int y = year(random), m = month(random);
    // The range of days depends on the year and month just drawn, so it is built anew on each
    // pass. An impossible day would be left unmoved by CLOCK_date_add_seconds and fail the
    // comparison.
    std::uniform_int_distribution<int> day(1, clocktest::days_in(y, m));
    date_s d = make_date(y, m, day(random), hour(random), minute(random), minute(random));
    // Several int moves reach about ±10^10 seconds in all.
    long long expected = glibc_seconds(d);
    const int n = moves(random);
    for (int k = 0; k < n; ++k) {
      const int s = seconds(random);
      CLOCK_date_add_seconds(&d, s);
      // The sum is kept in a long long, since five int moves can exceed what an int holds. The
      // date itself is moved step by step, so an error in any one move carries through to the
      // final comparison.
      expected += s;
    }
    ASSERT_TRUE(same_date(glibc_date(expected), d)) << text_of(d);
  }
  date_s d = make_date(1900, 1, 28, 0, 0, 0);
  CLOCK_date_add_seconds(&d, 86400);
  EXPECT_TRUE(same_date(make_date(1900, 2, 1, 0, 0, 0), d));
  d = make_date(2000, 1, 28, 0, 0, 0);
  CLOCK_date_add_seconds(&d, 86400);
  EXPECT_TRUE(same_date(make_date(2000, 1, 29, 0, 0, 0), d));
}

TEST_F(ClockTest, AddingSecondsLeavesWhatCannotMove) {
  const date_s rows[] = {
      make_date(2009, 1, 30, 0, 0, 0),     // no such day
      make_date(2009, 12, 1, 0, 0, 0),     // no such month
      make_date(32767, 11, 31, 23, 0, 0),  // the result's year would not fit
  };
  for (const date_s& row : rows) {
    // The call changes its argument in place, so a copy is moved and compared with the untouched
    // row. Two days after the last row would be in the year 32768, one more than a short can hold.
    date_s d = row;
    CLOCK_date_add_seconds(&d, 86400 * 2);
    EXPECT_TRUE(same_date(row, d)) << text_of(row);
  }
  date_s d = make_date(2009, 2, 15, 10, 20, 30);
  CLOCK_date_add_seconds(&d, 0);
  EXPECT_TRUE(same_date(make_date(2009, 2, 15, 10, 20, 30), d));
}

TEST_F(ClockTest, AddAndSubtractTimeWrapInsteadOfOverflowing) {
  int t = 100;
  CLOCK_add_time(&t, 20);
  EXPECT_EQ(120, t);
  CLOCK_sub_time(&t, 200);
  EXPECT_EQ(-80, t);
  // Signed overflow is undefined in C++, so callers rely on these routines to wrap: INT_MAX plus 1
  // must come out as INT_MIN.
  t = INT_MAX;
  CLOCK_add_time(&t, 1);
  EXPECT_EQ(INT_MIN, t);
}

/* ---- validity and order ---- */

TEST_F(ClockTest, ValidDates) {
  // Negative years are valid, but 1 January of year 0 at midnight is not, which lets callers
  // recognise the date that failed conversions return. Month fields count from 0, so 12 is out of
  // range and {2009, 3, 31} is 31 April.
  struct {
    date_s date;
    bool valid;
  } const rows[] = {
      {make_date(1900, 1, 29, 0, 0, 0), false}, {make_date(2000, 1, 29, 0, 0, 0), true},
      {make_date(2100, 1, 29, 0, 0, 0), false}, {make_date(2004, 1, 29, 0, 0, 0), true},
      {make_date(0, 0, 1, 0, 0, 0), false},     {make_date(-44, 2, 15, 0, 0, 0), true},
      {make_date(2009, 12, 1, 0, 0, 0), false}, {make_date(2009, 3, 31, 0, 0, 0), false},
      {make_date(2009, 0, 0, 0, 0, 0), false},  {make_date(2009, 0, 31, 23, 59, 59), true},
      {make_date(2009, 0, 1, 24, 0, 0), false}, {make_date(2009, 0, 1, 0, 60, 0), false},
      {make_date(2009, 0, 1, 0, 0, 60), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.valid, CLOCK_valid_date(&row.date)) << text_of(row.date);
  EXPECT_FALSE(CLOCK_valid_date(nullptr));
}

TEST_F(ClockTest, CompareDatesFieldByField) {
  const date_s base = make_date(2009, 2, 15, 10, 20, 30);
  // The first differing field decides, from year down to second: 1 April at midnight is later than
  // 15 March at 10:20:30. Year -1 is compared as a plain number here, not read as the current
  // year.
  struct {
    date_s other;
    int expected;  // compare(other, base)
  } const rows[] = {
      {make_date(2009, 2, 15, 10, 20, 31), 1},  {make_date(2009, 2, 15, 10, 20, 29), -1},
      {make_date(2009, 2, 15, 10, 20, 30), 0},  {make_date(-1, 11, 31, 23, 59, 59), -1},
      {make_date(2010, 0, 1, 0, 0, 0), 1},      {make_date(2009, 3, 1, 0, 0, 0), 1},
      {make_date(2009, 2, 14, 23, 59, 59), -1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.expected, CLOCK_compare_dates(&row.other, &base)) << text_of(row.other);
    EXPECT_EQ(-row.expected, CLOCK_compare_dates(&base, &row.other)) << text_of(row.other);
  }
}

/* ---- formatting ---- */

class FormatTest : public ClockTest {
 protected:
  // The base class goes first to set locale, zone and checking level, and then the storage manager
  // is started, because the formatted strings are allocated from it. TearDown runs in the reverse
  // order.
  void SetUp() override {
    ClockTest::SetUp();
    MACH_init_module();
    SM_init_module();
  }
  void TearDown() override {
    SM_exit_module();
    ClockTest::TearDown();
  }
  // Formats one date, checks the block and frees it, so the rows can compare plain strings. The
  // block is 100 bytes whatever the text's length. EXPECT is used because a gtest ASSERT cannot
  // appear in a function that returns a value.
  static std::string format(const date_s& d, int time_code, int date_code) {
    char* text = CLOCK_format_date_time(&d, time_code, date_code);
    EXPECT_NE(nullptr, text);
    EXPECT_EQ(100, SM_length(text));
    EXPECT_TRUE(SM_is_transient(text));
    std::string s = text != nullptr ? text : "";
    SM_free(text);
    return s;
  }
};

TEST_F(FormatTest, EveryTimeCodeAndDateCode) {
  const date_s morning = make_date(2009, 2, 15, 10, 20, 30);  // a Sunday
  const date_s evening = make_date(2009, 2, 15, 22, 5, 7);
  // Code 0 leaves its half out, and when both halves are present the date comes first with one
  // space between. Code 12 in either place gives the whole ISO form and overrides the other code,
  // as 12 with 5 shows. Codes 1 and 1 together give the locale's combined form.
  struct {
    const date_s* date;
    int time_code, date_code;
    const char* expected;
  } const rows[] = {
      {&morning, 0, 0, ""},
      {&morning, 2, 0, "10:20"},
      {&morning, 3, 0, "10:20 AM"},
      {&evening, 3, 0, "10:05 PM"},
      {&morning, 4, 0, "10:20:30"},
      {&morning, 14, 0, "10:20:30"},
      {&morning, 1, 0, "10:20:30"},  // any other: %X
      {&morning, 99, 0, "10:20:30"},
      {&morning, 0, 5, "03/15/09"},
      {&morning, 0, 6, "15-Mar-09"},
      {&morning, 0, 7, "03/15/2009"},
      {&morning, 0, 8, "15-Mar-2009"},
      {&morning, 0, 9, "2009/03/15"},
      {&morning, 0, 10, "03--15--09"},
      {&morning, 0, 11, "03--15--2009"},
      {&morning, 0, 13, "2009-03-15"},
      {&morning, 0, 1, "03/15/09"},  // any other: %x
      {&morning, 0, -3, "03/15/09"},
      {&morning, 12, 0, "2009-03-15T10:20:30"},
      {&morning, 0, 12, "2009-03-15T10:20:30"},
      {&morning, 12, 5, "2009-03-15T10:20:30"},
      {&morning, 1, 1, "Sun Mar 15 10:20:30 2009"},
      {&evening, 2, 8, "15-Mar-2009 22:05"},
      {&morning, 3, 13, "2009-03-15 10:20 AM"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.expected, format(*row.date, row.time_code, row.date_code))
        << row.time_code << "/" << row.date_code;
}

TEST_F(FormatTest, MonthNamesComeFromTheModulesTable) {
  static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m)
    EXPECT_EQ(std::string("01-") + names[m] + "-2010",
              format(make_date(2010, m, 1, 0, 0, 0), 0, 8));
}

TEST_F(FormatTest, NineStyles) {
  // Styles 1 to 8 go in pairs that share a date form, the odd one with a 24-hour time and the even
  // one with AM or PM. Style 9 and numbers outside the range give the default date with seconds in
  // the time.
  struct {
    int style;
    const char* date;
    const char* time;
  } const rows[] = {
      {1, "03/15/09", "10:20"},     {2, "03/15/09", "10:20 AM"},    {3, "15-Mar-09", "10:20"},
      {4, "15-Mar-09", "10:20 AM"}, {5, "03/15/2009", "10:20"},     {6, "03/15/2009", "10:20 AM"},
      {7, "15-Mar-2009", "10:20"},  {8, "15-Mar-2009", "10:20 AM"}, {9, "03/15/09", "10:20:30"},
      {0, "03/15/09", "10:20:30"},  {10, "03/15/09", "10:20:30"},
  };
  const int pair[2] = {14321, 6205};
  for (const auto& row : rows) {
    char* date = nullptr;
    char* time = nullptr;
    CLOCK_zr_comp_to_string(pair, row.style, &date, &time);
    ASSERT_NE(nullptr, date);
    ASSERT_NE(nullptr, time);
    EXPECT_STREQ(row.date, date) << row.style;
    EXPECT_STREQ(row.time, time) << row.style;
    // Both strings belong to the caller, and each is a separate block to free.
    SM_free(date);
    SM_free(time);
  }
}

TEST_F(FormatTest, MinusOneInAPairIsNow) {
  pin_now(2011, 6, 4, 8, 9, 10);
  const int pair[2] = {-1, -1};
  char* date = nullptr;
  char* time = nullptr;
  CLOCK_zr_comp_to_string(pair, 8, &date, &time);
  EXPECT_STREQ("04-Jul-2011", date);
  EXPECT_STREQ("08:09 AM", time);
  SM_free(date);
  SM_free(time);
  // Each half is judged by itself: the day comes from the pair, not from the pinned 2011, even
  // though the time half is -1. A null pointer for the time means that string is not wanted.
  const int half[2] = {14321, -1};
  CLOCK_zr_comp_to_string(half, 5, &date, nullptr);
  EXPECT_STREQ("03/15/2009", date);
  SM_free(date);
}

TEST_F(ClockTest, DateStringsStayWithinTwentyOneBytes) {
  // The year may take up to four characters, sign included, so -999 fits but -1000 and 10000 are
  // refused. A refused or invalid date returns 1 and leaves the buffer untouched. The day is
  // padded with a space in the named-month form and with a zero in the numeric one.
  struct {
    date_s date;
    bool numeric;
    int result;
    const char* expected;
  } const rows[] = {
      {make_date(2009, 2, 15, 10, 20, 30), true, 0, "2009/03/15 10:20:30"},
      {make_date(2009, 2, 5, 10, 20, 30), false, 0, " 5-Mar-2009 10:20:30"},
      {make_date(9999, 11, 31, 23, 59, 59), false, 0, "31-Dec-9999 23:59:59"},
      {make_date(-999, 0, 1, 0, 0, 0), false, 0, " 1-Jan--999 00:00:00"},
      {make_date(47, 0, 1, 0, 0, 0), true, 0, "0047/01/01 00:00:00"},
      {make_date(10000, 0, 1, 0, 0, 0), false, 1, nullptr},
      {make_date(10000, 0, 1, 0, 0, 0), true, 1, nullptr},
      {make_date(-1000, 0, 1, 0, 0, 0), false, 1, nullptr},
      {make_date(2009, 1, 29, 0, 0, 0), true, 1, nullptr},
      {make_date(0, 0, 1, 0, 0, 0), true, 1, nullptr},
  };
  for (const auto& row : rows) {
    char out[40];
    // The filler shows which bytes were written: the first must survive a refusal, and those from
    // CLOCK_DATE_STRING_SIZE onwards must survive every call.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(row.result, CLOCK_get_date_string(&row.date, row.numeric, out)) << text_of(row.date);
    if (row.expected != nullptr)
      EXPECT_STREQ(row.expected, out);
    else
      EXPECT_EQ('x', out[0]);
    for (size_t i = CLOCK_DATE_STRING_SIZE; i < sizeof out; ++i) ASSERT_EQ('x', out[i]);
  }
}

/* ---- current time ---- */

TEST_F(ClockTest, NowReadingsFollowThePinnedClock) {
  pin_now(2009, 2, 15, 10, 20, 30);
  // 2009-03-15 is 14318 days after 1970-01-01, and 14318 * 86400 + 37230 = 1237112430. The packed
  // day 14321 further down is the same count plus 3.
  EXPECT_EQ(1237112430, CLOCK_gmt());
  date_s d;
  CLOCK_gmt_decoded_time(&d);
  EXPECT_TRUE(same_date(make_date(2009, 2, 15, 10, 20, 30), d));
  CLOCK_local_decoded_time(&d);  // TZ is UTC
  EXPECT_TRUE(same_date(make_date(2009, 2, 15, 10, 20, 30), d));
  unsigned day = 0, time = 0;
  CLOCK_ask_zr_comp_time(&day, &time);
  EXPECT_EQ(14321u, day);
  EXPECT_EQ(6205u, time);
  unsigned pair[2] = {};
  clkrc(pair);
  EXPECT_EQ(14321u, pair[0]);
  EXPECT_EQ(6205u, pair[1]);
  clkrd(&day, &time);
  EXPECT_EQ(14321u, day);
  EXPECT_EQ(6205u, time);
}

TEST_F(ClockTest, TheRealClockIsNearGlibcs) {
  // The reading is taken between two calls of time, so the check holds even if a second ticks over
  // during the test.
  const long long before = time(nullptr);
  const long long now = CLOCK_gmt();
  const long long after = time(nullptr);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const double of_day = CLOCK_get_time_of_day();
  EXPECT_GE(of_day, 0.0);
  EXPECT_LT(of_day, 86400.0);
}

TEST(ClockLocalOffset, FollowsTheZone) {
  // POSIX zone strings count hours west of UTC, so the sign is the reverse of the result: UTC-2
  // lies east and gives 120, EST5 gives -300. This test sets TZ itself and so does without the
  // fixture, whose SetUp puts UTC back for later tests.
  struct {
    const char* tz;
    int minutes;
  } const rows[] = {
      {"UTC", 0}, {"UTC-2", 120}, {"EST5", -300}, {"IST-5:30", 330}, {"NST3:30", -210},
  };
  for (const auto& row : rows) {
    setenv("TZ", row.tz, 1);
    // The C library takes up a changed TZ through tzset, so this must follow setenv.
    tzset();
    EXPECT_EQ(row.minutes, CLOCK_local_offset()) << row.tz;
  }
}

/* ---- processor time ---- */

TEST_F(ClockTest, ProcessorSecondsKeepWholeDays) {
  // 90000 seconds is 25 hours, so a result reduced to the time of day would show 3600.
  // Microseconds are cut to whole milliseconds, not rounded: 123999 gives 0.123, and 999 gives 0.
  EXPECT_DOUBLE_EQ(90000.0, CLOCK__cpu_seconds(90000, 0));
  EXPECT_DOUBLE_EQ(90000.123, CLOCK__cpu_seconds(90000, 123999));
  EXPECT_DOUBLE_EQ(0.001, CLOCK__cpu_seconds(0, 1000));
  EXPECT_DOUBLE_EQ(0.0, CLOCK__cpu_seconds(0, 999));
}

TEST_F(ClockTest, ProcessorTimesGrowWithWork) {
  double user0, system0;
  CLOCK_cpu_times(&user0, &system0);
  EXPECT_GE(user0, 0.0);
  EXPECT_GE(system0, 0.0);
  // The volatile variable keeps the compiler from removing the work. The loop ends once the
  // process has used 20 milliseconds more user time, however fast the machine is.
  volatile unsigned long sink = 0;
  while (CLOCK_cpu_user() < user0 + 0.02) sink = sink + 1;
  EXPECT_GE(CLOCK_cpu(), CLOCK_cpu_user());
}

/* ---- legacy ---- */

TEST_F(ClockTest, LegacyPackAndUnpack) {
  // The pin matters for the two-digit year below: with 2009 as now, 59 is read as 2059.
  pin_now(2009, 5, 15, 0, 0, 0);
  const unsigned char hour = 10, minute = 20, month = 3, day = 15;
  const unsigned short year = 2009;
  unsigned d = 0, t = 0;
  // The legacy month counts from 1, unlike the month field of date_s, so 3 is March. No seconds
  // are passed, so 10:20:00 packs as 37200 / 6 = 6200.
  clkvm(&hour, &minute, &month, &day, &year, &d, &t);
  EXPECT_EQ(14321u, d);
  EXPECT_EQ(6200u, t);
  const unsigned short short_year = 59;
  clkvm(&hour, &minute, &month, &day, &short_year, &d, &t);
  EXPECT_EQ(packed(make_date(2059, 2, 15, 0, 0, 0)).first, d);

  const int date = 14321, time = 6205;
  int h, mi, mo, dd, y;
  // Unpacking gives the month from 1 as well, but the year comes back without its century: 2009 is
  // returned as 9.
  clkmv(&date, &time, &h, &mi, &mo, &dd, &y);
  EXPECT_EQ(10, h);
  EXPECT_EQ(20, mi);
  EXPECT_EQ(3, mo);
  EXPECT_EQ(15, dd);
  EXPECT_EQ(9, y);
}

TEST_F(ClockTest, LegacyDateTextIsTenCharactersWithoutATerminator) {
  // The year is cut to two digits, so 32746 ends in 46 and the year 97 shows as 97. Day -684001 is
  // out of range and shows the fallback date, 01--01--00.
  const int rows[] = {14321, 3, -684000, -684001, 11241070};
  const char* const expected[] = {"03--15--09", "01--01--70", "04--06--97", "01--01--00",
                                  "12--31--46"};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    char out[12];
    memset(out, '#', sizeof out);
    clkds(&rows[i], out);
    // The string is built with an explicit length because the routine writes no terminator. The
    // filler at out[10] must still be there afterwards.
    EXPECT_EQ(std::string(expected[i]), std::string(out, 10)) << rows[i];
    EXPECT_EQ('#', out[10]) << rows[i];
  }
}

TEST_F(ClockTest, NullDateIsAllZero) {
  // The check reads raw bytes, not fields, so it also covers any padding inside the struct.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&null_date);
  for (size_t i = 0; i < sizeof null_date; ++i) EXPECT_EQ(0, bytes[i]);
}

}  // namespace
