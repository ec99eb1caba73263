// The three parsers: free-form dates, XML Schema dateTime and the texts of packed pairs.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "kelp/clock/clock.h"
#include "kelp/clock/clock_test_support.h"

namespace {

using clocktest::make_date;
using clocktest::same_date;
using clocktest::text_of;

// Stands in the year field of a row; the other date fields of such a row are fillers that are not
// compared.
constexpr int kNoDate = -1;  // the output is not looked at

// One text with the answer expected from a parser and the date it should leave behind. The month
// counts from 0, as in date_s, so 2 is March and 11 is December.
struct DateRow {
  const char* text;
  int result;
  int year, month0, day, hour, minute, second;
};

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone matters because packed pairs and the two-digit year window use local time; with UTC
    // the pinned moment reads 10:20:30 in both.
    clocktest::use_c_locale_and_utc();
    // Two-digit years fall in 1960..2059.
    clocktest::pin_now(2009, 2, 15, 10, 20, 30);
  }
  // The pinned moment is state of the clock module, not of the fixture, so it would stay in force
  // for later tests if it were not released here.
  void TearDown() override { CLOCK__set_now(nullptr); }

  // Compares the date only when the answer already matches, so that a wrong answer is reported
  // once and not again through its date. Rows expecting 1 can carry a date as well: the parser
  // still fills the output for those.
  static void check(const DateRow& row, int result, const date_s& d) {
    EXPECT_EQ(row.result, result) << '"' << row.text << '"';
    if (row.year != kNoDate && result == row.result) {
      EXPECT_TRUE(
          same_date(make_date(row.year, row.month0, row.day, row.hour, row.minute, row.second), d))
          << '"' << row.text << "\" gave " << text_of(d);
    }
  }
};

TEST_F(ParseTest, FreeFormDates) {
  // The rows sit on both sides of each limit. "2009-03-15 10:20:30" has 19 characters and parses,
  // and one more blank makes it 20 and gives 2. Years 60 and 59 become 1960 and 2059, the ends of
  // the window. Among the answers of 1, 2009/2/29 keeps its fields because each fits its own
  // range, while a field out of range gives the neutral date. An hour of 266 would turn into 10 if
  // cut to an unsigned char, so the range has to be tested before the value is stored.
  const DateRow rows[] = {
      // year/month/day: 3 numbers (at most 11 characters), 5 or 6
      {"2009/3/15", 0, 2009, 2, 15, 0, 0, 0},
      {"2009/03/15 ", 0, 2009, 2, 15, 0, 0, 0},
      {"2009/03/15  ", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009/3/15 10:20", 0, 2009, 2, 15, 10, 20, 0},
      {"2009/3/15 10:20:30", 0, 2009, 2, 15, 10, 20, 30},
      {"09/3/15 10:20:30", 0, 2009, 2, 15, 10, 20, 30},
      {"2009/3/15 10", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009/3/15 10:20:30Z", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009/3", 2, kNoDate, 0, 0, 0, 0, 0},
      // day-name-year: 3 (at most 12 characters), 5, 6 or 7
      {"15-mar-09 10:20", 0, 2009, 2, 15, 10, 20, 0},
      {"15-MAR-2009", 0, 2009, 2, 15, 0, 0, 0},
      {"15-Mar-2009 ", 0, 2009, 2, 15, 0, 0, 0},
      {"15-Mar-2009  ", 2, kNoDate, 0, 0, 0, 0, 0},
      {"15-mAr-2009 10:20:30", 0, 2009, 2, 15, 10, 20, 30},
      {"15-mar-2009 10:20:30Z", 0, 2009, 2, 15, 10, 20, 30},
      {"1-jan-60", 0, 1960, 0, 1, 0, 0, 0},
      {"31-dec-59", 0, 2059, 11, 31, 0, 0, 0},
      {"15-mar-2009 10", 2, kNoDate, 0, 0, 0, 0, 0},
      {"15-xyz-2009", 2, kNoDate, 0, 0, 0, 0, 0},
      {"15-March-2009", 2, kNoDate, 0, 0, 0, 0, 0},
      // numbers only: 3 to 6, shorter than 20 characters
      {"2009 3 15 10 20 30", 0, 2009, 2, 15, 10, 20, 30},
      {"2009-03-15 10:20:30", 0, 2009, 2, 15, 10, 20, 30},
      {"2009-03-15 10:20:30 ", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009-3-15 10 20 30", 0, 2009, 2, 15, 10, 20, 30},
      {"2009 3 15 10:20:30", 0, 2009, 2, 15, 10, 20, 30},
      {"2009-03-15", 0, 2009, 2, 15, 0, 0, 0},
      {"2009 3 15 10", 0, 2009, 2, 15, 10, 0, 0},
      {"2009 3 15 10 20", 0, 2009, 2, 15, 10, 20, 0},
      {"2009 3", 2, kNoDate, 0, 0, 0, 0, 0},
      // parsed, but no date
      {"2009/2/29", 1, 2009, 1, 29, 0, 0, 0},
      {"2009/13/1", 1, 0, 0, 1, 0, 0, 0},
      {"2009/3/15 266:00", 1, 0, 0, 1, 0, 0, 0},
      {"2009/3/15 10:60", 1, 0, 0, 1, 0, 0, 0},
      {"2009/3/15 10:20:61", 1, 0, 0, 1, 0, 0, 0},
      {"2009/3/0", 1, 0, 0, 1, 0, 0, 0},
      {"40000/3/15", 1, 0, 0, 1, 0, 0, 0},
      {"2009/3/99999999999 1:2", 1, 0, 0, 1, 0, 0, 0},
      {"2009 3 1 9999999999", 1, 0, 0, 1, 0, 0, 0},
      // nothing
      {"yesterday", 2, kNoDate, 0, 0, 0, 0, 0},
      {"", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009/-3/15", 2, kNoDate, 0, 0, 0, 0, 0},
  };
  for (const DateRow& row : rows) {
    // Filled with non-zero fields beforehand, so that a parser which leaves the hour, minute or
    // second of a date-only text unwritten fails the comparison with 0.
    date_s d = make_date(1, 2, 3, 4, 5, 6);
    check(row, CLOCK_string_to_date(row.text, &d), d);
  }
  // A null text answers like one without any known form; d is left unset because nothing reads it
  // afterwards.
  date_s d;
  EXPECT_EQ(2, CLOCK_string_to_date(nullptr, &d));
}

TEST_F(ParseTest, XmlDateTimes) {
  // A positive offset is subtracted: 01:30 at +02:00 is 23:30 UTC of the day before, here also of
  // the year before. The 1900 row steps back to 28 February because 1900 is no leap year, and the
  // 2100 row lies beyond what an int of seconds can hold. 0001-01-01 moved back across midnight
  // would land in year 0, which means no date, hence 1. An offset of 15 hours or 60 minutes breaks
  // the form and gives 2, whereas an hour of 25 fits the form and gives 1.
  const DateRow rows[] = {
      {"2009-01-01T01:30:00+02:00", 0, 2008, 11, 31, 23, 30, 0},
      {"2009-01-01T01:30:00-02:00", 0, 2009, 0, 1, 3, 30, 0},
      {"2009-01-01T01:30:00+14:59", 0, 2008, 11, 31, 10, 31, 0},
      {"1970-01-01T00:00:00+00:00", 0, 1970, 0, 1, 0, 0, 0},
      {"1969-12-31T23:00:00-02:00", 0, 1970, 0, 1, 1, 0, 0},
      {"1900-03-01T00:30:00+01:00", 0, 1900, 1, 28, 23, 30, 0},
      {"2100-12-31T23:00:00-01:30", 0, 2101, 0, 1, 0, 30, 0},
      {"0001-01-01T00:30:00+01:00", 1, kNoDate, 0, 0, 0, 0, 0},
      {"2009-02-29T01:30:00+02:00", 1, kNoDate, 0, 0, 0, 0, 0},
      {"2009-01-01T01:30:00+15:00", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009-01-01T01:30:00+02:60", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009-01-01T01:30:00*02:00", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009-01-01T01:30:00", 0, 2009, 0, 1, 1, 30, 0},
      {"2009-01-01T01:30:00Z", 0, 2009, 0, 1, 1, 30, 0},
      {"2009-01-01T01:30:00Y", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009-01-01T25:30:00Z", 1, kNoDate, 0, 0, 0, 0, 0},
      {"2009-01-01", 0, 2009, 0, 1, 0, 0, 0},
      {"2009-02-30", 1, 2009, 1, 30, 0, 0, 0},
      {"0009-01-01", 0, 9, 0, 1, 0, 0, 0},  // written years are not windowed
      {"12:00:00", 1, kNoDate, 0, 0, 0, 0, 0},
      {"12:00:00Z", 1, kNoDate, 0, 0, 0, 0, 0},
      {"12:00:00+01:00", 1, kNoDate, 0, 0, 0, 0, 0},
      {"12:00:00X", 2, kNoDate, 0, 0, 0, 0, 0},
      {"yesterday", 2, kNoDate, 0, 0, 0, 0, 0},
      {"2009-1-1", 2, kNoDate, 0, 0, 0, 0, 0},
      {"20090101T013000Z", 2, kNoDate, 0, 0, 0, 0, 0},
  };
  for (const DateRow& row : rows) {
    date_s d = make_date(1, 2, 3, 4, 5, 6);
    check(row, CLOCK_xml_dateTime_to_date(row.text, nullptr, nullptr, &d), d);
  }
}

TEST_F(ParseTest, XmlDateAndTimeGivenApart) {
  // A missing time means midnight, but a missing date cannot be filled in: a time alone answers 1,
  // and nothing at all answers 2.
  date_s d;
  EXPECT_EQ(0, CLOCK_xml_dateTime_to_date(nullptr, "2009-01-01", "01:30:00+02:00", &d));
  EXPECT_TRUE(same_date(make_date(2008, 11, 31, 23, 30, 0), d)) << text_of(d);
  EXPECT_EQ(0, CLOCK_xml_dateTime_to_date(nullptr, "2009-01-01", nullptr, &d));
  EXPECT_TRUE(same_date(make_date(2009, 0, 1, 0, 0, 0), d));
  EXPECT_EQ(1, CLOCK_xml_dateTime_to_date(nullptr, nullptr, "12:00:00", &d));
  EXPECT_EQ(2, CLOCK_xml_dateTime_to_date(nullptr, nullptr, nullptr, &d));
}

// GNU date reads the same offsets the same way.
TEST_F(ParseTest, XmlOffsetsAgreeWithGnuDate) {
  // Only texts with a valid result belong here, since the loop requires answer 0 and a successful
  // exit of date for each.
  const char* const texts[] = {
      "2009-01-01T01:30:00+02:00", "2009-01-01T01:30:00-02:00", "1969-12-31T23:00:00-02:00",
      "1900-03-01T00:30:00+01:00", "2100-12-31T23:00:00-01:30", "2000-02-29T23:59:59-14:00",
  };
  for (const char* text : texts) {
    // Error output is joined to standard output so that the first line of a failure message ends
    // up in line and is shown by the assertion below.
    const std::string command =
        std::string("/usr/bin/date -u -d '") + text + "' '+%Y-%m-%d %H:%M:%S' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char line[128] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    // Closed before the assertion, which would otherwise leave the function with the pipe still
    // open and the child not waited for.
    const int status = pclose(p);
    ASSERT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "/usr/bin/date failed (" << line << "): install the Debian package coreutils";
    date_s d;
    ASSERT_EQ(0, CLOCK_xml_dateTime_to_date(text, nullptr, nullptr, &d)) << text;
    char ours[32];
    // The month is raised by 1 because date_s counts from 0, and the newline matches the one fgets
    // keeps in line.
    snprintf(ours, sizeof ours, "%04d-%02d-%02d %02d:%02d:%02d\n", d.year, d.month + 1, d.day,
             d.hour, d.minute, d.second);
    EXPECT_STREQ(line, ours) << text;
  }
}

TEST_F(ParseTest, PackedPairTexts) {
  // 2009-03-15 lies 14318 days after 1970-01-01, and that day is number 3.
  const unsigned march15 = 14321;
  // Slashes mean month/day/year and dashes day-month-year, so 3/15/2009 passes while 3-15-2009
  // fails on month 15. Times count tenths of a minute: 10:20 PM is 22:20, (22 * 60 + 20) * 10 =
  // 13400, and 12:05 AM is five minutes past midnight, 50. Text after a blank is ignored behind a
  // date, but not behind a time.
  struct {
    const char* date;
    const char* time;
    bool ok;
    unsigned day, time_of_day;
  } const rows[] = {
      {"3/15/2009", "10:20", true, march15, 6200},
      {"03/15/09", "9:05", true, march15, 5450},
      {"  3/15/2009 later", "  10:20  ", true, march15, 6200},
      {"15-MAR-2009", "10:20 PM", true, march15, 13400},
      {"15-mar-09", "12:00 pm", true, march15, 7200},
      {"15-Mar-2009", "12:05 AM", true, march15, 50},
      {"15-3-2009", "1:00 a", true, march15, 600},
      {"15-03-2009", "11:59 P.M.", true, march15, 14390},
      {"1-1-70", "0:00", true, 3, 0},
      {"1-1-59", "23:59", true, 32510, 14390},
      {"3/15/2009x", "10:20", false, 0, 0},
      {"3/15/", "10:20", false, 0, 0},
      {"3/32/2009", "10:20", false, 0, 0},
      {"13/15/2009", "10:20", false, 0, 0},
      {"0/15/2009", "10:20", false, 0, 0},
      {"3-15-2009", "10:20", false, 0, 0},
      {"123/15/2009", "10:20", false, 0, 0},
      {"15-xyz-2009", "10:20", false, 0, 0},
      {"15.3.2009", "10:20", false, 0, 0},
      {"3/15/99999999999", "10:20", false, 0, 0},
      {"3/15/40000", "10:20", false, 0, 0},
      {"3/15/2009", "24:00", false, 0, 0},
      {"3/15/2009", "13:00 PM", false, 0, 0},
      {"3/15/2009", "0:00 AM", false, 0, 0},
      {"3/15/2009", "10:60", false, 0, 0},
      {"3/15/2009", "10:20:30", false, 0, 0},
      {"3/15/2009", "10:20 XM", false, 0, 0},
      {"3/15/2009", "10:20 PM x", false, 0, 0},
      {"3/15/2009", "10", false, 0, 0},
      {"3/15/2009", "100:20", false, 0, 0},
  };
  for (const auto& row : rows) {
    // No row expects -7, so finding it afterwards shows that a failed call wrote neither entry,
    // even when one of the two texts was good by itself.
    int pair[2] = {-7, -7};
    EXPECT_EQ(row.ok, CLOCK_string_to_zr_comp(row.date, row.time, pair))
        << '"' << row.date << "\" \"" << row.time << '"';
    // The day and time_of_day of a failing row are fillers and are not compared.
    if (row.ok) {
      EXPECT_EQ(static_cast<int>(row.day), pair[0]) << row.date;
      EXPECT_EQ(static_cast<int>(row.time_of_day), pair[1]) << row.time;
    } else {
      EXPECT_EQ(-7, pair[0]);
      EXPECT_EQ(-7, pair[1]);
    }
  }
}

TEST_F(ParseTest, EmptyPackedTextsAreNow) {
  int pair[2] = {};
  // Blanks alone count as empty, just as a null pointer does below. The pinned 10:20:30 packs to
  // (10 * 60 + 20) * 10 + 30 / 6 = 6205.
  ASSERT_TRUE(CLOCK_string_to_zr_comp("", "  ", pair));
  EXPECT_EQ(14321, pair[0]);
  EXPECT_EQ(6205, pair[1]);
  // Each part falls back to now independently: a given date keeps its day number while the time is
  // taken from the clock, and the other way round below.
  ASSERT_TRUE(CLOCK_string_to_zr_comp("1-1-70", nullptr, pair));
  EXPECT_EQ(3, pair[0]);
  EXPECT_EQ(6205, pair[1]);
  ASSERT_TRUE(CLOCK_string_to_zr_comp(nullptr, "1:00", pair));
  EXPECT_EQ(14321, pair[0]);
  EXPECT_EQ(600, pair[1]);
}

}  // namespace
