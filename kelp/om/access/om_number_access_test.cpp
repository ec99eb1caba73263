// The integer and real families: widths, element and run forms, plural forms, constrained
// values, replacement, and the order of the shared checks.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "kelp/om/access/om_access_testutil.h"
#include "kelp/om/heap/om_undo.h"

namespace {

using om_access_test::AccessTest;
using om_access_test::says;
using testkit::raised;

// The given and read columns differ where a value does not fit: 70000 - 65536 is 4464, 40000 -
// 65536 is -25536, and 300 - 256 is 44. The rows with 32767, 255 and INT32_MIN sit at the edge of
// their type and must come back unchanged.
TEST_F(AccessTest, IntegersNarrowSilentlyAndSetsReturnTheValueGiven) {
  OM_object_s* o = make();
  const struct {
    int* attribute;
    int given;
    int read;
  } rows[] = {
      {&s_, 70000, 4464}, {&s_, 40000, -25536}, {&s_, -1, -1},   {&s_, 32767, 32767},
      {&b_, 300, 44},     {&b_, -1, 255},       {&b_, 255, 255}, {&i_, INT32_MIN, INT32_MIN},
  };
  for (const auto& row : rows) {
    // The setter hands back its argument, so its result cannot show what was stored; the read on
    // the next line does that.
    EXPECT_EQ(row.given, OM_set_int(o, *row.attribute, row.given));
    EXPECT_EQ(row.read, OM_ask_int(o, *row.attribute)) << row.given;
  }
  // The neighbours of a narrow field keep their values.
  OM_set_int(o, i_, 0x12345678);
  // The int goes in first and the narrow fields after it, so a store wider than its field could
  // show up as a damaged neighbour in the reads below.
  OM_set_int(o, s_, -2);
  OM_set_int(o, b_, 7);
  EXPECT_EQ(0x12345678, OM_ask_int(o, i_));
  EXPECT_EQ(-2, OM_ask_int(o, s_));
  EXPECT_EQ(7, OM_ask_int(o, b_));
}

// The setter returns 0.1 as given, while the read gives the float nearest to it, widened. The
// inequality would fail if the attribute kept the whole double, and the double attribute at the
// end shows the loss comes from the type.
TEST_F(AccessTest, FloatsKeepTheNearestFloatAndReadBackWidened) {
  OM_object_s* o = make();
  EXPECT_EQ(0.1, OM_set_real(o, f_, 0.1));
  EXPECT_EQ((double)0.1f, OM_ask_real(o, f_));
  EXPECT_NE(0.1, OM_ask_real(o, f_));
  EXPECT_NEAR(0.100000001490116, OM_ask_real(o, f_), 1e-15);
  OM_set_real(o, d_, 0.1);
  EXPECT_EQ(0.1, OM_ask_real(o, d_));
}

// The code alone cannot tell the integer forms apart, so the text is compared as well: the simple
// and plural forms say int, the element form says integral. The real rows have one wording in both
// forms.
TEST_F(AccessTest, NoFamilyReadsAnotherFamilysTypes) {
  OM_object_s* o = make();
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"int of logical", [&] { OM_ask_int(o, l_); }, 580003, "Attribute \"l\" is not of int type"},
      {"int of date", [&] { OM_ask_int(o, dt_); }, 580003, "Attribute \"dt\" is not of int type"},
      {"int of double", [&] { OM_set_int(o, d_, 1); }, 580003, "Attribute \"d\" is not of int type"},
      {"ints of double", [&] { int v; OM_ask_ints(o, a4d_, 0, 1, &v); }, 580003,
       "Attribute \"a4d\" is not of int type"},
      {"run of double", [&] { int z = 0; OM_ask_int_elem(o, a4d_, 1, &z); }, 580003,
       "Attribute \"a4d\" is not of integral type"},
      {"real of int", [&] { OM_ask_real(o, i_); }, 580006, "Attribute \"i\" is not of real type"},
      {"real elem of int", [&] { int z = 0; OM_set_real_elem(o, a10_, 1, 1, &z); }, 580006,
       "Attribute \"a10\" is not of real type"},
  };
  for (const auto& row : rows) {
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what;
    EXPECT_TRUE(says(r, row.text)) << row.what << ": " << r.message;
  }
}

// Several rows break two rules at once, and the expected text shows which check came first. In the
// row with three subscripts they are also out of range, yet the count is what gets reported.
TEST_F(AccessTest, ChecksRunInTheSharedOrder) {
  OM_object_s* o = make();
  const int ok[2] = {0, 0};
  // A deleted attribute id keeps its slot in the name index, empty.
  const int deleted = OM_create_attribute(OM_create_class(nullptr, OM_storable_object_c, "gone"),
                                          "gone_att", OM_int_type, 0, nullptr, 0, -1);
  // Emptied by hand to produce the state of a deleted attribute; the id itself is still inside the
  // index, unlike the one in the row with 1 << 20.
  OM_ask_world()->attribute_index->values[deleted] = nullptr;
  // A valid attribute of an unrelated class, so the lookup by id succeeds and just the test
  // against the object's class can fail.
  const int foreign = OM_create_attribute(OM_create_class(nullptr, OM_storable_object_c, "other"),
                                          "other_att", OM_int_type, 0, nullptr, 0, -1);
  // The variable extent row reads an array that has no elements yet, which is why its range prints
  // as 0..-1. The extent row for m23 shows that the upper limit is the last valid subscript, 2 for
  // a dimension of 3.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      // Step 1 comes before the object is looked at: a null object is never read.
      {"33 subscripts", [&] { OM_vask_int_elem(nullptr, i_, 33, 0); }, 580056,
       "num_subscripts 33 is too big"},
      {"not in class", [&] { OM_ask_int(o, foreign); }, 580001,
       "Attribute \"other_att\" not in class \"access_test\"\n"},
      {"deleted id", [&] { OM_ask_int(o, deleted); }, 580042, "deleted attribute"},
      {"id outside", [&] { OM_ask_int(o, 1 << 20); }, 580058, "bad attribute id"},
      // The type test comes before the shape test.
      {"type before shape", [&] { OM_ask_int(o, a4d_); }, 580003, "is not of int type"},
      {"not simple", [&] { OM_ask_int(o, a10_); }, 580056, "Attribute \"a10\" is not simple"},
      {"too few", [&] { OM_ask_int_elem(o, m23_, 1, ok); }, 580056,
       "Bad number of subscripts 1 for attribute \"m23\""},
      {"too many", [&] { int s[3] = {9, 9, 9}; OM_ask_int_elem(o, m23_, 3, s); }, 580056,
       "Bad number of subscripts 3 for attribute \"m23\""},
      {"zero on simple", [&] { OM_ask_int_elem(o, i_, 0, nullptr); }, 580056,
       "Bad number of subscripts 0 for attribute \"i\""},
      {"not single", [&] { int v[2]; OM_ask_ints(o, m23_, 0, 1, v); }, 580056,
       "Attribute \"m23\" is not single dimensional"},
      {"negative", [&] { OM_vask_int_elem(o, m23_, 2, -1, 0); }, 580009,
       "-1 out of range 0.. for dimension 0 of attribute \"m23\""},
      {"at extent", [&] { OM_vset_int_elem(o, m23_, 5, 2, 1, 3); }, 580009,
       "3 out of range 0..2 for dimension 1 of attribute \"m23\""},
      {"variable extent", [&] { OM_vask_int_elem(o, v_, 1, 0); }, 580009,
       "0 out of range 0..-1 for dimension 0 of attribute \"v\""},
      {"replace shape", [&] { OM_replace_int_elems(o, v_, 0, 0, 1, ok, 1, ok); }, 580056,
       "Bad number of subscripts 1 for attribute \"v\""},
      {"replace fixed", [&] { OM_replace_int_elems(o, a10_, 0, 0, 1, ok, 0, nullptr); }, 580018,
       "Dimension 0 of attribute \"a10\" is not variable length"},
      {"replace not in class", [&] { OM_replace_int_elems(o, foreign, 0, 0, 1, ok, 0, nullptr); },
       580001, "Attribute \"other_att\" not in class \"access_test\""},
  };
  for (const auto& row : rows) {
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what << ": " << r.message;
    EXPECT_TRUE(says(r, row.text)) << row.what << ": " << r.message;
  }
  // The shape and replace operations word 580001 without the final new line.
  const testkit::Raised r = raised([&] { OM_replace_int_elems(o, foreign, 0, 0, 1, ok, 0, nullptr); });
  // The not in class row above expects the same sentence with a new line at its end, so this line
  // pins the difference between the two wordings.
  EXPECT_FALSE(says(r, "\"access_test\"\n")) << r.message;
}

// The same damaged object is read at two checking levels, and the error code tells which test
// caught it.
TEST_F(AccessTest, TheClassIdIsTestedOnlyWithChecking) {
  OM_object_s* o = make();
  OM_set_int(o, i_, 5);
  const int16_t real_isa = o->isa;
  // Five past the number of classes, so the id belongs to no class.
  o->isa = (int16_t)(OM_ask_number_of_classes() + 5);
  MACH__checking_level = 1;
  testkit::Raised r = raised([&] { OM_ask_int(o, i_); });
  EXPECT_EQ(580039, r.code);
  EXPECT_TRUE(says(r, "Bad class id " + std::to_string(o->isa))) << r.message;
  // Unchecked, the id goes straight to the attribute lookup, which finds nothing.
  MACH__checking_level = 0;
  r = raised([&] { OM_ask_int(o, i_); });
  EXPECT_EQ(580001, r.code) << r.message;
  // The id is put back before the last read, which shows that the two refused reads left the value
  // alone.
  o->isa = real_isa;
  EXPECT_EQ(5, OM_ask_int(o, i_));
}

// The array has ten elements, so a run of three from index 8 would need index 10. The same start
// with two values ends exactly on the last element.
TEST_F(AccessTest, ElementsOfFixedArraysAndRunsAcrossRows) {
  OM_object_s* o = make();
  for (int i = 0; i < 10; ++i) OM_vset_int_elem(o, a10_, 100 + i, 1, i);
  int out[10];
  OM_ask_ints(o, a10_, 0, 10, out);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(100 + i, out[i]);
  // A run of three from the last element but one goes past the end; two fit.
  const int run[3] = {1, 2, 3};
  const int eight = 8;
  testkit::Raised r = raised([&] { OM__set_int_elems(o, a10_, 3, run, 1, &eight); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Trying to add too many values to attribute \"a10\"")) << r.message;
  // Still the value from the first loop: the refused run stored not even the values that would
  // have fitted.
  EXPECT_EQ(108, OM_vask_int_elem(o, a10_, 1, 8));
  OM__set_int_elems(o, a10_, 2, run, 1, &eight);
  EXPECT_EQ(2, OM_vask_int_elem(o, a10_, 1, 9));
  r = raised([&] { int v[3]; OM__ask_int_elems(o, a10_, 3, 1, &eight, v); });
  EXPECT_TRUE(says(r, "Trying to read too many values from attribute \"a10\"")) << r.message;

  // A run from (0, 2) carries into row 1; one from (1, 1) of 3 values does not fit.
  const int at02[2] = {0, 2};
  const int four[4] = {7, 8, 9, 10};
  // With rows of three, (0, 2) is flat index 2, and three values end at 4 of the last index 5.
  // From (1, 1), flat index 4, they would end at 6.
  OM__set_int_elems(o, m23_, 3, four, 2, at02);
  EXPECT_EQ(7, OM_vask_int_elem(o, m23_, 2, 0, 2));
  EXPECT_EQ(8, OM_vask_int_elem(o, m23_, 2, 1, 0));
  EXPECT_EQ(9, OM_vask_int_elem(o, m23_, 2, 1, 1));
  const int at11[2] = {1, 1};
  r = raised([&] { OM__set_int_elems(o, m23_, 3, four, 2, at11); });
  EXPECT_EQ(580009, r.code);
  int back[3];
  OM__ask_int_elems(o, m23_, 3, 2, at02, back);
  EXPECT_EQ(std::vector<int>({7, 8, 9}), std::vector<int>(back, back + 3));
}

// Appending works at the length itself. One place further leaves a gap, and a run that begins on
// an existing element may not pass the end through the run form, though the plural form may.
TEST_F(AccessTest, VariableArraysAppendAtTheirLengthAndRefuseGaps) {
  OM_object_s* o = make();
  int v = 0;
  OM_ask_ints(o, v_, 0, 0, &v);  // no array, nothing asked: fine
  // The same call with one value fails, since an attribute without an array has length zero.
  testkit::Raised r = raised([&] { OM_ask_ints(o, v_, 0, 1, &v); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Bad arguments start = 0 num_values = 1 length of attribute = 0")) << r.message;

  // The array grows by one with each write, because i equals its length at that moment.
  for (int i = 0; i < 5; ++i) OM_vset_int_elem(o, v_, i * 11, 1, i);
  EXPECT_EQ(5, OM_vask_array_length(o, v_, 0));
  // With five elements the next free index is 5. The text shows no deletion, as a start past the
  // end is treated as an append and then refused.
  r = raised([&] { OM_vset_int_elem(o, v_, 1, 1, 6); });
  EXPECT_EQ(580055, r.code);
  EXPECT_TRUE(says(r, "Bad args to OM__adjust_vla: start 6 nadd 1 ndel 0 length 5")) << r.message;
  // Overwriting in the middle, and a run that overwrites and would reach past the end.
  OM_vset_int_elem(o, v_, -3, 1, 2);
  const int run[2] = {1, 2};
  const int four = 4;
  r = raised([&] { OM__set_int_elems(o, v_, 2, run, 1, &four); });
  EXPECT_EQ(580055, r.code);
  int out[5];
  OM_ask_ints(o, v_, 0, 5, out);
  // The 44 at the end shows that the refused run did not store its first value, although that
  // element exists.
  EXPECT_EQ(std::vector<int>({0, 11, -3, 33, 44}), std::vector<int>(out, out + 5));

  // Narrow variable arrays narrow on the way in.
  const int wide[3] = {70000, -1, 300};
  OM_set_ints(o, vs_, 0, 3, wide);
  OM_set_ints(o, vb_, 0, 3, wide);
  OM_ask_ints(o, vs_, 0, 3, out);
  EXPECT_EQ(std::vector<int>({4464, -1, 300}), std::vector<int>(out, out + 3));
  OM_ask_ints(o, vb_, 0, 3, out);
  // A byte keeps the value modulo 256: 70000 is 273 * 256 + 112, -1 becomes 255 and 300 becomes
  // 44.
  EXPECT_EQ(std::vector<int>({112, 255, 44}), std::vector<int>(out, out + 3));
  // A plural write from inside overwrites what is there and appends the rest.
  OM_set_ints(o, vb_, 2, 3, wide);
  // Three values from index 2 of three elements: one overwrites and two are appended, which makes
  // five.
  EXPECT_EQ(5, OM_vask_array_length(o, vb_, 0));
  r = raised([&] { OM_set_ints(o, vb_, 6, 1, wide); });
  EXPECT_EQ(580055, r.code);
}

// The two halves differ in where the variable dimension stands. In first position the rows share
// one flat array and runs may cross them; in second position the rows are separate arrays and such
// runs are refused.
TEST_F(AccessTest, VariableFirstAndLaterDimensions) {
  OM_object_s* o = make();
  // Rows of 3 in a variable first dimension: the array counts elements, the extent rows.
  OM_set_array_length(o, vr_, 2, 0, nullptr);
  EXPECT_EQ(2, OM_ask_array_length(o, vr_, 0, nullptr));
  const int at12[2] = {1, 2};
  OM_set_int_elem(o, vr_, 42, 2, at12);
  EXPECT_EQ(42, OM_ask_int_elem(o, vr_, 2, at12));
  const int at20[2] = {2, 0};
  testkit::Raised r = raised([&] { OM_ask_int_elem(o, vr_, 2, at20); });
  EXPECT_TRUE(says(r, "2 out of range 0..1 for dimension 0 of attribute \"vr\"")) << r.message;
  // A run written in fixed rows must stay inside the rows that exist.
  const int three[3] = {1, 2, 3};
  // From (1, 2) one element is left, so three values do not fit. Although the first dimension is
  // variable, the run is not allowed to add a row.
  r = raised([&] { OM__set_int_elems(o, vr_, 3, three, 2, at12); });
  EXPECT_EQ(580009, r.code) << r.message;
  const int at10[2] = {1, 0};
  OM__set_int_elems(o, vr_, 3, three, 2, at10);
  int back[6];
  const int at00[2] = {0, 0};
  OM__ask_int_elems(o, vr_, 6, 2, at00, back);
  // The run from (1, 0) fills the second row exactly and replaces the 42 written at (1, 2) earlier
  // by 3.
  EXPECT_EQ(std::vector<int>({0, 0, 0, 1, 2, 3}), std::vector<int>(back, back + 6));
  // The array back has room for six values, so the refusal has to come before anything is copied.
  r = raised([&] { OM__ask_int_elems(o, vr_, 7, 2, at00, back); });
  EXPECT_TRUE(says(r, "Trying to read too many values from attribute \"vr\"")) << r.message;

  // A variable second dimension: each row has an array of its own.
  OM_vset_int_elem(o, rv_, 5, 2, 1, 0);
  OM_vset_int_elem(o, rv_, 6, 2, 1, 1);
  // Writing to row 1 leaves row 0 without elements.
  EXPECT_EQ(0, OM_vask_array_length(o, rv_, 1, 0));
  EXPECT_EQ(2, OM_vask_array_length(o, rv_, 1, 1));
  EXPECT_EQ(6, OM_vask_int_elem(o, rv_, 2, 1, 1));
  const int at10b[2] = {1, 0};
  // Row 1 does hold two elements, so the run is refused for the shape of the attribute and not for
  // its range.
  r = raised([&] { int v[2]; OM__ask_int_elems(o, rv_, 2, 2, at10b, v); });
  EXPECT_EQ(580056, r.code);
  EXPECT_TRUE(says(r, "Attribute \"rv\" has variable dimension that is not in first position"));
}

TEST_F(AccessTest, ConstrainedValuesAreTestedBeforeAnythingIsStored) {
  OM_object_s* o = make();
  OM_set_int(o, ci_, 5);
  // Makes the fixture treat these two values as out of bounds for the constrained attributes used
  // below.
  refuse({13, -7});
  testkit::Raised r = raised([&] { OM_set_int(o, ci_, 13); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"ci\" to out of range value 13")) << r.message;
  EXPECT_EQ(5, OM_ask_int(o, ci_));
  // An unconstrained attribute takes any value.
  EXPECT_EQ(13, OM_set_int(o, i_, 13));

  // The plural form names the element; nothing of the run is stored.
  const int values[2] = {1, -7};
  // The first value is acceptable and the second is not. The length of zero checked afterwards
  // shows that the good one was not stored ahead of the bad one.
  r = raised([&] { OM_set_ints(o, cv_, 0, 2, values); });
  EXPECT_TRUE(says(r, "Attempt to set attribute \"cv[1]\" to out of range value -7")) << r.message;
  EXPECT_EQ(0, OM_vask_array_length(o, cv_, 0));
  // The refused value stands last, so a version that tested and stored value by value would have
  // changed four elements before it raised.
  const int five[5] = {0, 0, 1, 2, 13};
  OM_set_ints(o, cv_, 0, 5, std::vector<int>(5, 3).data());
  r = raised([&] { OM_set_ints(o, cv_, 5, 5, five); });
  EXPECT_EQ(580048, r.code);
  EXPECT_EQ(5, OM_vask_array_length(o, cv_, 0));
  // The run worker names no element.
  const int zero = 0;
  r = raised([&] { OM__set_int_elems(o, cv_, 5, five, 1, &zero); });
  EXPECT_TRUE(says(r, "Attempt to set attribute \"cv\" to out of range value 13")) << r.message;
  // The run began with 0, so reading the 3 from the earlier fill proves that its first value was
  // not written.
  EXPECT_EQ(3, OM_vask_int_elem(o, cv_, 1, 0));

  // Reals test their bounds before the shape; integers after.
  r = raised([&] { OM_set_real(o, cra_, 200.0); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"cra\" to out of range value 200")) << r.message;
  // The value 13 would be refused by the bounds, but the code is that of the shape test, which
  // integers run first.
  r = raised([&] { OM_set_int(o, cia_, 13); });
  EXPECT_EQ(580056, r.code);
  OM_set_real(o, cr_, 1.5);
  r = raised([&] { OM_set_real(o, cr_, 1e300); });
  EXPECT_TRUE(says(r, "to out of range value 1e+300")) << r.message;
  // The refused set leaves the earlier value in place.
  EXPECT_EQ(1.5, OM_ask_real(o, cr_));
}

// Replacement accepts an attribute of the same family in a narrower type, here float and short,
// and refuses one of the other family in both directions.
TEST_F(AccessTest, ReplaceFitsTheFamilyToTheType) {
  OM_object_s* o = make();
  const double reals[3] = {0.1, 0.2, 0.3};
  OM_replace_real_elems(o, vf_, 0, 0, 3, reals, 0, nullptr);
  double back[3];
  OM_ask_reals(o, vf_, 0, 3, back);
  EXPECT_EQ((double)0.2f, back[1]);
  const int ints[2] = {1, 2};
  testkit::Raised r = raised([&] { OM_replace_int_elems(o, vf_, 0, 0, 2, ints, 0, nullptr); });
  EXPECT_EQ(580069, r.code);
  EXPECT_TRUE(says(r, "Incorrect replace routine called for attribute \"vf\"")) << r.message;
  r = raised([&] { OM_replace_real_elems(o, v_, 0, 0, 3, reals, 0, nullptr); });
  EXPECT_EQ(580069, r.code);
  // Replacing the middle element by two: 0.1 9 9 0.3.
  const double nines[2] = {9, 9};
  // One element is deleted at index 1 and two are added there, so the length goes from three to
  // four and the last element moves up.
  OM_vreplace_real_elems(o, vf_, 1, 1, 2, nines, 0);
  double four[4];
  OM_ask_reals(o, vf_, 0, 4, four);
  EXPECT_EQ(std::vector<double>({(double)0.1f, 9, 9, (double)0.3f}), std::vector<double>(four, four + 4));
  // Shorts narrow; a replace that deletes everything leaves no array.
  const int wide[2] = {70000, 40000};
  OM_replace_int_elems(o, vs_, 0, 0, 2, wide, 0, nullptr);
  EXPECT_EQ(-25536, OM_vask_int_elem(o, vs_, 1, 1));
  // Nothing is added, so no values are needed and the pointer may be null.
  OM_replace_int_elems(o, vs_, 0, 2, 0, nullptr, 0, nullptr);
  EXPECT_EQ(0, OM_vask_array_length(o, vs_, 0));
  // The array is empty again, so a start of 1 lies beyond its end and is refused.
  r = raised([&] { OM_replace_int_elems(o, vs_, 1, 0, 1, wide, 0, nullptr); });
  EXPECT_EQ(580055, r.code);
}

// Covers the kinds of storage that undo has to bring back: fields inside the object, a fixed array
// and a variable array that changed both its contents and its length.
TEST_F(AccessTest, UndoReturnsValuesAndArrays) {
  OM_object_s* o = make();
  OM_set_int(o, i_, 1);
  OM_set_ints(o, v_, 0, 3, std::vector<int>({1, 2, 3}).data());
  // The values set before this mark are the ones expected after the undo. The float and the fixed
  // array were not written before it, so they must return to zero.
  const int mark = OM_place_undo_mark();
  OM_set_int(o, i_, 2);
  OM_set_real(o, f_, 2.5);
  // Starts at index 1 of three elements, overwriting two and appending two. Undo must therefore
  // restore the length of three as well as the old values.
  OM_set_ints(o, v_, 1, 4, std::vector<int>({7, 7, 7, 7}).data());
  OM_vset_int_elem(o, m23_, 9, 2, 1, 2);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(1, OM_ask_int(o, i_));
  EXPECT_EQ(0.0, OM_ask_real(o, f_));
  EXPECT_EQ(0, OM_vask_int_elem(o, m23_, 2, 1, 2));
  int out[3];
  ASSERT_EQ(3, OM_vask_array_length(o, v_, 0));
  OM_ask_ints(o, v_, 0, 3, out);
  EXPECT_EQ(std::vector<int>({1, 2, 3}), std::vector<int>(out, out + 3));
  // Run after the undo, so that storage left inconsistent by swapping the arrays back would be
  // noticed.
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace
