// The logical and date families: their words, single-element writes into fixed and variable
// dimensions, plural ranges, the date family's bounds test and its date text.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kelp/om/access/om_access_testutil.h"

namespace {

using om_access_test::AccessTest;
using om_access_test::says;
using testkit::raised;

// Exercises logical and date attributes through the public calls, on a new object in each test.
// Refused calls run inside raised, which hands back the error code and message to compare, so a
// test can go on and check that stored values survived. Dates are built by one helper and compared
// byte for byte by another, and the two depend on each other for clean padding. Months count from
// 0 throughout, so month 11 is December and 12 is no month at all.
date_s date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  date_s d;
  // Clears any padding as well as the fields, because same compares every byte of the struct.
  std::memset(&d, 0, sizeof d);
  d.year = (short)year;
  d.month = (unsigned char)month;
  d.day = (unsigned char)day;
  d.hour = (unsigned char)hour;
  d.minute = (unsigned char)minute;
  d.second = (unsigned char)second;
  return d;
}

// Stricter than comparing fields: a date that lost any byte on its way through storage counts as
// different.
bool same(const date_s& a, const date_s& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each row pairs a call that must be refused with its code and a piece of the message. Logical
// type and shape errors carry the class name before the attribute, which the date family leaves
// out.
TEST_F(AccessTest, LogicalMessagesNameTheClassAndTheAttribute) {
  OM_object_s* o = make();
  // Two subscripts are available although the "count" row announces one, so the refusal comes from
  // the count alone.
  const int zero[2] = {0, 0};
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"type", [&] { OM_ask_logical(o, i_); }, 580004,
       "Attribute \"access_test:i\" is not of logical type"},
      {"simple", [&] { OM_set_logical(o, l4_, true); }, 580056,
       "Attribute \"access_test:l4\" is not simple"},
      {"count", [&] { OM_ask_logical_elem(o, l23_, 1, zero); }, 580056,
       "Bad number of subscripts 1 for attribute \"access_test:l23\""},
      {"single", [&] { bool v[1]; OM_ask_logicals(o, l23_, 0, 1, v); }, 580056,
       "Attribute \"access_test:l23\" is not single dimensional"},
      {"33", [&] { OM_vask_logical_elem(o, l4_, 33, 0); }, 580056, "nsubscripts 33 is too big"},
      // Ranges name the attribute alone.
      {"range", [&] { OM_vask_logical_elem(o, l4_, 1, 4); }, 580009,
       "4 out of range 0..3 for dimension 0 of attribute \"l4\""},
      {"plural read past fixed", [&] { bool v[4]; OM_ask_logicals(o, l4_, 2, 3, v); }, 580009,
       "Attempt to write out of range 0..3 of attribute \"l4\""},
      {"plural read negative", [&] { bool v[4]; OM_ask_logicals(o, l4_, -1, 1, v); }, 580009,
       "Attempt to write out of range 0.. of attribute \"l4\""},
      {"plural read past variable", [&] { bool v[4]; OM_ask_logicals(o, vl_, 0, 1, v); }, 580009,
       "Bad arguments start = 0 number = 1 length of attribute = 0"},
      {"plural write past fixed", [&] { bool v[4] = {}; OM_set_logicals(o, l4_, 1, 4, v); },
       580009, "Attempt to write out of range 0..3 of attribute \"l4\""},
      {"not logical replace", [&] { bool v[1] = {true}; OM_replace_logical_elems(o, v_, 0, 0, 1, v, 0, nullptr); },
       580069, "Incorrect replace routine called for attribute \"v\""},
  };
  // All rows share one object, so no row may rely on a change made by an earlier one.
  for (const auto& row : rows) {
    const testkit::Raised r = raised(row.call);
    // The row's label goes into the failure text, since every row fails on the same source line.
    EXPECT_EQ(row.code, r.code) << row.what << ": " << r.message;
    EXPECT_TRUE(says(r, row.text)) << row.what << ": " << r.message;
  }
}

TEST_F(AccessTest, LogicalsAppendAtTheLengthOfAVariableArray) {
  OM_object_s* o = make();
  EXPECT_TRUE(OM_set_logical(o, l_, true));
  EXPECT_TRUE(OM_ask_logical(o, l_));
  // Each index equals the current length, so every write appends; the values become true, false,
  // true.
  for (int i = 0; i < 3; ++i) OM_vset_logical_elem(o, vl_, i != 1, 1, i);
  EXPECT_EQ(3, OM_vask_array_length(o, vl_, 0));
  // The length is 3, so index 4 would leave element 3 undefined, and the write is refused.
  const testkit::Raised r = raised([&] { OM_vset_logical_elem(o, vl_, true, 1, 4); });
  EXPECT_EQ(580055, r.code);
  // An index below the length overwrites: the single false becomes true and the length stays 3.
  OM_vset_logical_elem(o, vl_, true, 1, 1);
  bool back[3];
  OM_ask_logicals(o, vl_, 0, 3, back);
  EXPECT_EQ(std::vector<bool>({true, true, true}), std::vector<bool>(back, back + 3));
  // A plural write overwrites what exists and appends the rest.
  const bool pattern[3] = {false, true, false};
  // Starting at 2 with three elements held, the first value replaces element 2 and the other two
  // become elements 3 and 4.
  OM_set_logicals(o, vl_, 2, 3, pattern);
  bool five[5];
  OM_ask_logicals(o, vl_, 0, 5, five);
  EXPECT_EQ(std::vector<bool>({true, true, false, true, false}), std::vector<bool>(five, five + 5));
  // Two dimensions, fixed.
  OM_vset_logical_elem(o, l23_, true, 2, 1, 2);
  EXPECT_TRUE(OM_vask_logical_elem(o, l23_, 2, 1, 2));
  // The neighbour in the same row must be untouched, which would show a wrong stride.
  EXPECT_FALSE(OM_vask_logical_elem(o, l23_, 2, 1, 1));
  // A stored logical is one byte, 0 or 1.
  const bool four[4] = {true, false, true, true};
  OM_set_logicals(o, l4_, 0, 4, four);
  // Looks at the bytes directly, because a read through the accessor would take any nonzero byte
  // for true.
  const uint8_t* field = (const uint8_t*)o + OM_ask_attribute_offset(o->isa, l4_);
  EXPECT_EQ(std::vector<uint8_t>({1, 0, 1, 1}), std::vector<uint8_t>(field, field + 4));
}

TEST_F(AccessTest, DatesAreCopiedWholeAndTestedAgainstBoundsWithTheirText) {
  OM_object_s* o = make();
  const date_s end_of_year = date(2008, 11, 31, 23, 59, 59);
  // The setter returns the value it was given, so the stored copy needs the separate read that
  // follows.
  EXPECT_TRUE(same(end_of_year, OM_set_date(o, dt_, end_of_year)));
  EXPECT_TRUE(same(end_of_year, OM_ask_date(o, dt_)));
  // No validity test outside the bounds.
  const date_s month_12 = date(2001, 12, 1);
  OM_set_date(o, dt_, month_12);
  EXPECT_TRUE(same(month_12, OM_ask_date(o, dt_)));

  // This date lies within the attribute's limits and is the value that must survive the refusals
  // below.
  OM_set_date(o, cdt_, end_of_year);
  refuse({});
  // Month 0 appears as 01 in the expected text: the stored month counts from 0, the printed one
  // from 1.
  testkit::Raised r = raised([&] { OM_set_date(o, cdt_, date(2009, 0, 15, 13, 5, 0)); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"cdt\" to out of range value 2009/01/15 13:05:00"))
      << r.message;
  // The same date was accepted by the attribute without bounds. Here it is refused, and as the
  // clock cannot write month 12, the message carries the substitute words.
  r = raised([&] { OM_set_date(o, cdt_, month_12); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "to out of range value invalid date")) << r.message;
  // Limits are tested before anything is stored, so both refused writes leave the earlier date in
  // place.
  EXPECT_TRUE(same(end_of_year, OM_ask_date(o, cdt_)));
  r = raised([&] { OM_ask_date(o, i_); });
  EXPECT_EQ(580008, r.code);
  EXPECT_TRUE(says(r, "Attribute \"i\" is not of date type")) << r.message;
}

// Covers a fixed array of three dates and then a variable one that starts empty.
TEST_F(AccessTest, DateArraysFixedAndVariable) {
  OM_object_s* o = make();
  const date_s days[3] = {date(2001, 0, 1), date(2002, 1, 2), date(2003, 2, 3)};
  OM_set_dates(o, dt3_, 0, 3, days);
  date_s back[3];
  OM_ask_dates(o, dt3_, 0, 3, back);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same(days[i], back[i])) << i;
  // 1 + 3 runs past the length of 3. Date reads word this as bad arguments even for a fixed array,
  // where a logical read would use the words of a write.
  testkit::Raised r = raised([&] { OM_ask_dates(o, dt3_, 1, 3, back); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Bad arguments start = 1 number = 3 length of attribute = 3")) << r.message;
  // The same range on a write names the valid indices instead, 0 to 2.
  r = raised([&] { OM_set_dates(o, dt3_, 1, 3, days); });
  EXPECT_TRUE(says(r, "Attempt to write out of range 0..2 of attribute \"dt3\"")) << r.message;
  r = raised([&] { OM_vask_date_elem(o, dt3_, 1, 3); });
  EXPECT_TRUE(says(r, "3 out of range 0..2 for dimension 0 of attribute \"dt3\"")) << r.message;

  OM_vset_date_elem(o, vdt_, days[0], 1, 0);
  OM_vset_date_elem(o, vdt_, days[1], 1, 1);
  // Two dates are held, so index 2 would append but index 3 leaves a gap.
  r = raised([&] { OM_vset_date_elem(o, vdt_, days[2], 1, 3); });
  EXPECT_EQ(580055, r.code);
  // Deletes the first date and puts two in its place: days[0], days[1] becomes days[1], days[2],
  // days[1]. The final 0 says that no subscripts follow.
  OM_vreplace_date_elems(o, vdt_, 0, 1, 2, days + 1, 0);
  OM_ask_dates(o, vdt_, 0, 3, back);
  EXPECT_TRUE(same(days[1], back[0]));
  EXPECT_TRUE(same(days[2], back[1]));
  EXPECT_TRUE(same(days[1], back[2]));
  // The replacement left three dates, so reading two from index 2 asks for one too many.
  r = raised([&] { OM_ask_dates(o, vdt_, 2, 2, back); });
  EXPECT_TRUE(says(r, "Bad arguments start = 2 number = 2 length of attribute = 3")) << r.message;
}

}  // namespace
