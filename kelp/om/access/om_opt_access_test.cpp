// Optional attributes through the typed families: absence is an error, a write makes the
// holder, and arrays held flattened grow only by their step.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "kelp/om/access/om_access_testutil.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/access/om_pointer_private.h"

namespace {

using om_access_test::AccessTest;
using om_access_test::says;
using testkit::raised;

class OptionalAccessTest : public AccessTest {
 protected:
  // The length of the holder's values, -1 without a holder.
  int held_length(OM_object_s* o, int attribute_id) {
    const OM_attribute_s* attribute = OM_ask_attribute_p(o->isa, attribute_id);
    OM_opt_att_value_s* holder =
        OM__find_opt_att_value(o, OM_ask_class_of_class_id(o->isa), attribute, false);
    if (holder == nullptr) return -1;
    OM_variable_object_s* values = OM__access_holder_values((OM_object_s*)holder);
    return values != nullptr ? values->number_of_elements : 0;
  }
};

date_s day(int d) {
  date_s v;
  std::memset(&v, 0, sizeof v);
  v.year = 2000;
  v.day = (unsigned char)d;
  return v;
}

TEST_F(OptionalAccessTest, AbsenceIsAnErrorUntilAWriteMakesTheHolder) {
  OM_object_s* o = make();
  const int zero = 0;
  const struct {
    const char* what;
    int attribute;
    std::function<void()> read;
    std::function<void()> write;
  } rows[] = {
      {"int", oi_, [&] { EXPECT_EQ(-5, OM_ask_int(o, oi_)); }, [&] { OM_set_int(o, oi_, -5); }},
      {"short", os_, [&] { EXPECT_EQ(4464, OM_ask_int(o, os_)); }, [&] { OM_set_int(o, os_, 70000); }},
      {"float", of_, [&] { EXPECT_EQ((double)0.1f, OM_ask_real(o, of_)); }, [&] { OM_set_real(o, of_, 0.1); }},
      {"logical", ol_, [&] { EXPECT_TRUE(OM_ask_logical(o, ol_)); }, [&] { OM_set_logical(o, ol_, true); }},
      {"date", odt_, [&] { EXPECT_EQ(9, OM_ask_date(o, odt_).day); }, [&] { OM_set_date(o, odt_, day(9)); }},
      {"int array", ov_, [&] { EXPECT_EQ(3, OM_ask_int_elem(o, ov_, 1, &zero)); },
       [&] { OM_set_int_elem(o, ov_, 3, 1, &zero); }},
      {"logical array", ovl_, [&] { EXPECT_TRUE(OM_ask_logical_elem(o, ovl_, 1, &zero)); },
       [&] { OM_set_logical_elem(o, ovl_, true, 1, &zero); }},
      {"date array", ovdt_, [&] { EXPECT_EQ(4, OM_ask_date_elem(o, ovdt_, 1, &zero).day); },
       [&] { OM_set_date_elem(o, ovdt_, day(4), 1, &zero); }},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(OM_is_opt_att_present(o, row.attribute)) << row.what;
    const testkit::Raised r = raised(row.read);
    EXPECT_EQ(580152, r.code) << row.what;
    EXPECT_TRUE(says(r, std::string("Attribute \"") + OM_ask_attribute_name(row.attribute) +
                            "\" is not present"))
        << r.message;
    row.write();
    EXPECT_TRUE(OM_is_opt_att_present(o, row.attribute)) << row.what;
    row.read();
  }
  // Plural reads and replacements of an absent array are refused the same way.
  OM_remove_opt_att(o, ov_);
  int v[1];
  EXPECT_EQ(580152, raised([&] { OM_ask_ints(o, ov_, 0, 0, v); }).code);
  EXPECT_EQ(580152, raised([&] { OM_replace_int_elems(o, ov_, 0, 0, 1, v, 0, nullptr); }).code);
  EXPECT_EQ(0, OM_ask_array_length(o, ov_, 0, nullptr));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(OptionalAccessTest, NumberArraysGrowOnlyByTheirStep) {
  OM_object_s* o = make();
  // A variable first dimension grows one element at a time.
  testkit::Raised r = raised([&] { OM_vset_int_elem(o, ov_, 1, 1, 5); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to non-incrementally extend optional attribute \"ov\"")) << r.message;
  OM_vset_int_elem(o, ov_, 10, 1, 0);
  EXPECT_EQ(1, held_length(o, ov_));
  OM_vset_int_elem(o, ov_, 11, 1, 1);
  EXPECT_EQ(2, held_length(o, ov_));
  // A run may reach past the end: the array grows by whole steps to cover it.
  const int run[3] = {12, 13, 14};
  const int two = 2;
  OM__set_int_elems(o, ov_, 3, run, 1, &two);
  EXPECT_EQ(5, held_length(o, ov_));
  int back[5];
  OM_ask_ints(o, ov_, 0, 5, back);
  EXPECT_EQ(std::vector<int>({10, 11, 12, 13, 14}), std::vector<int>(back, back + 5));
  r = raised([&] { const int four = 4; OM__ask_int_elems(o, ov_, 2, 1, &four, back); });
  EXPECT_TRUE(says(r, "Trying to read 2 values starting at index 4 from attribute \"ov\" of length 5"))
      << r.message;

  // A fixed array grows to its whole length at the first write.
  OM_vset_int_elem(o, o8_, 7, 1, 3);
  EXPECT_EQ(8, held_length(o, o8_));
  EXPECT_EQ(0, OM_vask_int_elem(o, o8_, 1, 7));
  EXPECT_EQ(7, OM_vask_int_elem(o, o8_, 1, 3));
  // Two fixed dimensions are kept flattened: (1, 2) is element 5.
  OM_vset_int_elem(o, o23_, 9, 2, 1, 2);
  EXPECT_EQ(6, held_length(o, o23_));
  EXPECT_EQ(9, OM_vask_int_elem(o, o23_, 2, 1, 2));
  // Rows of a variable first dimension: one row per step.
  OM_vset_real_elem(o, ovr_, 1.5, 2, 0, 1);
  EXPECT_EQ(3, held_length(o, ovr_));
  EXPECT_EQ(1, OM_ask_array_length(o, ovr_, 0, nullptr));
  EXPECT_EQ(3, OM_vask_array_length(o, ovr_, 1, 0));
  r = raised([&] { OM_vset_real_elem(o, ovr_, 1.5, 2, 2, 0); });
  EXPECT_EQ(580009, r.code);
  OM_vset_real_elem(o, ovr_, 2.5, 2, 1, 2);
  EXPECT_EQ(6, held_length(o, ovr_));
  EXPECT_EQ(2.5, OM_vask_real_elem(o, ovr_, 2, 1, 2));
}

TEST_F(OptionalAccessTest, ARunTimeCodeMakesAFixedArrayGrowByRows) {
  OM_object_s* o = make();
  EXPECT_EQ(nullptr, OM_ask_att_of_rtc(klass_, 7));
  OM_set_att_of_rtc(klass_, o23_, 7);
  OM_set_att_of_rtc(klass_, o8_, 7);
  OM_set_att_of_rtc(klass_, i_, 9);
  // The earlier pair answers.
  EXPECT_EQ(OM_ask_attribute_p(klass_, o23_), OM_ask_att_of_rtc(klass_, 7));
  EXPECT_EQ(OM_ask_attribute_p(klass_, i_), OM_ask_att_of_rtc(klass_, 9));
  EXPECT_EQ(nullptr, OM_ask_att_of_rtc(klass_, 8));
  EXPECT_EQ(7, OM_ask_attribute_p(klass_, o23_)->rtc);

  OM_vset_int_elem(o, o23_, 4, 2, 0, 1);
  EXPECT_EQ(3, held_length(o, o23_));
  OM_vset_int_elem(o, o23_, 5, 2, 1, 0);
  EXPECT_EQ(6, held_length(o, o23_));
  // A plural write into an empty holder gives it n elements, not the full length.
  const int three[3] = {1, 2, 3};
  OM_set_ints(o, o8_, 0, 3, three);
  EXPECT_EQ(3, held_length(o, o8_));
  // Without the code, the full length.
  OM_set_ints(o, ovb_, 0, 3, three);
  EXPECT_EQ(3, held_length(o, ovb_));

  // Many codes: the table grows and every pair stays.
  for (int code = 100; code < 160; ++code) OM_set_att_of_rtc(klass_, i_, code);
  for (int code = 100; code < 160; ++code)
    EXPECT_EQ(OM_ask_attribute_p(klass_, i_), OM_ask_att_of_rtc(klass_, code)) << code;
  EXPECT_EQ(OM_ask_attribute_p(klass_, o23_), OM_ask_att_of_rtc(klass_, 7));
  MACH__checking_level = 1;
  const testkit::Raised r = raised([&] { OM_set_att_of_rtc(OM_ask_number_of_classes() + 3, i_, 1); });
  EXPECT_EQ(580039, r.code);
}

// A fixed array whose attribute has a run-time code grows by rows. A plural write into its
// empty holder gives it what the run reaches, so that a run from the middle is written whole;
// once the holder has elements, a run past them is refused and leaves them as they were.
TEST_F(OptionalAccessTest, ARunFromTheMiddleOfAnArrayGrowingByRowsIsWrittenWhole) {
  const int od8 = add("od8", OM_double_type, 1, dims(8), OM_optional_property);
  OM_set_att_of_rtc(klass_, o8_, 1);
  OM_set_att_of_rtc(klass_, od8, 1);
  OM_object_s* o = make();
  const int ints[2] = {7, 9};
  OM_set_ints(o, o8_, 5, 2, ints);
  EXPECT_EQ(7, held_length(o, o8_));
  int back[7];
  OM_ask_ints(o, o8_, 0, 7, back);
  EXPECT_EQ(std::vector<int>({0, 0, 0, 0, 0, 7, 9}), std::vector<int>(back, back + 7));
  const double reals[2] = {7.5, 9.5};
  OM_set_reals(o, od8, 5, 2, reals);
  EXPECT_EQ(7, held_length(o, od8));
  double real_back[7];
  OM_ask_reals(o, od8, 0, 7, real_back);
  EXPECT_EQ(std::vector<double>({0, 0, 0, 0, 0, 7.5, 9.5}),
            std::vector<double>(real_back, real_back + 7));

  OM_object_s* p = make();
  OM_set_ints(p, o8_, 0, 2, ints);
  const testkit::Raised r = raised([&] { OM_set_ints(p, o8_, 5, 2, ints); });
  EXPECT_EQ(580055, r.code) << r.message;
  EXPECT_EQ(2, held_length(p, o8_));
  OM_ask_ints(p, o8_, 0, 2, back);
  EXPECT_EQ(std::vector<int>({7, 9}), std::vector<int>(back, back + 2));
}

// An element written past the end of a holder lengthens it by a whole step, for a fixed first
// dimension addressed alone the whole extent. From one element held, the last element of an
// extent of INT_MAX asks for one more than an element count holds: every family refuses it, with
// its code for a step too far, before anything grows.
TEST_F(OptionalAccessTest, NoFamilyGrowsAHolderPastWhatItsCountHolds) {
  const int opt = OM_optional_property;
  const int last = INT_MAX - 1;
  const int lmax = add("lmax", OM_logical_type, 1, dims(INT_MAX), opt);
  const int dmax = add("dmax", OM_date_type, 1, dims(INT_MAX), opt);
  const int smax = add("smax", OM_string_type, 1, dims(INT_MAX), opt);
  const int cmax = add("cmax", OM_char_type, 1, dims(INT_MAX), opt);
  const int tmax = add("tmax", OM_utf8_string_type, 1, dims(INT_MAX), opt);
  OM_object_s* o = make();
  const struct {
    const char* what;
    int attribute;
    std::function<void()> call;
    int code;
  } rows[] = {
      {"logical", lmax, [&] { OM_vset_logical_elem(o, lmax, true, 1, last); }, 580055},
      {"date", dmax, [&] { OM_vset_date_elem(o, dmax, day(1), 1, last); }, 580009},
      {"string", smax, [&] { OM_vset_string_elem(o, smax, "x", 1, last); }, 580009},
      {"character", cmax, [&] { OM_vset_char_elem(o, cmax, 'x', 1, last); }, 580055},
      {"text", tmax, [&] { OM_vset_text_elem(o, tmax, nullptr, 1, last); }, 580009},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OM_set_array_length(o, row.attribute, 1, 0, nullptr);
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << r.message;
    EXPECT_TRUE(says(r, std::string("Optional attribute \"") +
                            OM_ask_attribute_name(row.attribute) +
                            "\" cannot hold 2147483648 elements"))
        << r.message;
    EXPECT_EQ(1, held_length(o, row.attribute));
  }
}

TEST_F(OptionalAccessTest, LogicalArraysGrowByAStepAndOneMore) {
  OM_object_s* o = make();
  // One fixed dimension of 8: the first write, to element 3, gives all 8.
  OM_vset_logical_elem(o, ol8_, true, 1, 3);
  EXPECT_EQ(8, held_length(o, ol8_));
  EXPECT_TRUE(OM_vask_logical_elem(o, ol8_, 1, 3));
  EXPECT_FALSE(OM_vask_logical_elem(o, ol8_, 1, 0));
  // A variable array of length 1: writing element 2 lengthens to 2 and appends.
  OM_vset_logical_elem(o, ovl_, true, 1, 0);
  OM_vset_logical_elem(o, ovl_, true, 1, 2);
  EXPECT_EQ(3, held_length(o, ovl_));
  EXPECT_FALSE(OM_vask_logical_elem(o, ovl_, 1, 1));
  EXPECT_TRUE(OM_vask_logical_elem(o, ovl_, 1, 2));
  testkit::Raised r = raised([&] { OM_vset_logical_elem(o, ovl_, true, 1, 5); });
  EXPECT_EQ(580055, r.code);
  EXPECT_TRUE(says(r, "Attempt to non-incrementally extend optional attribute \"ovl\"")) << r.message;
  // A read past the held elements stays inside them.
  r = raised([&] { OM_vask_logical_elem(o, ovl_, 1, 3); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Trying to read 1 values starting at index 3 from attribute \"ovl\" of length 3"))
      << r.message;
  bool v[3];
  OM_ask_logicals(o, ovl_, 0, 3, v);
  EXPECT_EQ(std::vector<bool>({true, false, true}), std::vector<bool>(v, v + 3));
}

TEST_F(OptionalAccessTest, DateArraysGrowByOneStep) {
  OM_object_s* o = make();
  OM_vset_date_elem(o, ovdt_, day(1), 1, 0);
  OM_vset_date_elem(o, ovdt_, day(2), 1, 1);
  OM_vset_date_elem(o, ovdt_, day(3), 1, 2);
  EXPECT_EQ(3, held_length(o, ovdt_));
  testkit::Raised r = raised([&] { OM_vset_date_elem(o, ovdt_, day(5), 1, 4); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to non-incrementally extend optional attribute \"ovdt\"")) << r.message;
  r = raised([&] { OM_vask_date_elem(o, ovdt_, 1, 3); });
  EXPECT_TRUE(says(r, "Trying to read 1 values starting at index 3 from attribute \"ovdt\" of length 3"))
      << r.message;
  // A plural write into a fixed optional array gives it its full length first.
  const date_s two[2] = {day(7), day(8)};
  OM_set_dates(o, odt3_, 1, 2, two);
  EXPECT_EQ(3, held_length(o, odt3_));
  date_s back[3];
  OM_ask_dates(o, odt3_, 0, 3, back);
  EXPECT_EQ(0, back[0].day);
  EXPECT_EQ(8, back[2].day);
}

TEST_F(OptionalAccessTest, ShapeOperationsOnOptionalArrays) {
  OM_object_s* o = make();
  OM_set_array_length(o, ovr_, 2, 0, nullptr);
  EXPECT_EQ(6, held_length(o, ovr_));
  EXPECT_EQ(2, OM_ask_array_length(o, ovr_, 0, nullptr));
  testkit::Raised r = raised([&] { OM_set_array_length(o, ovr_, -1, 0, nullptr); });
  EXPECT_EQ(580018, r.code);
  r = raised([&] { OM_vset_array_length(o, ovr_, 2, 1, 0); });
  EXPECT_EQ(580018, r.code);
  EXPECT_TRUE(says(r, "Dimension 1 of attribute \"ovr\" is not variable length")) << r.message;
  OM_vset_real_elem(o, ovr_, 7, 2, 1, 1);
  OM_remove_elems(o, ovr_, 0, 1, 0, nullptr);
  EXPECT_EQ(3, held_length(o, ovr_));
  EXPECT_EQ(7, OM_vask_real_elem(o, ovr_, 2, 0, 1));
  // Length 0 removes the attribute, with or without subscripts.
  OM_set_array_length(o, ovr_, 0, 0, nullptr);
  EXPECT_FALSE(OM_is_opt_att_present(o, ovr_));
  r = raised([&] { OM_remove_elems(o, ovr_, 0, 1, 0, nullptr); });
  EXPECT_EQ(580152, r.code);
  EXPECT_TRUE(says(r, "Optional attribute \"ovr\" is not present")) << r.message;
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(OptionalAccessTest, WithCheckingAHolderOfTheWrongClassIsRefused) {
  OM_object_s* o = make();
  OM_set_int(o, oi_, 3);
  const OM_attribute_s* attribute = OM_ask_attribute_p(o->isa, oi_);
  auto* holder = (OM_object_s*)OM__find_opt_att_value(o, OM_ask_class_of_class_id(o->isa), attribute, false);
  const int16_t isa = holder->isa;
  holder->isa = (int16_t)OM_opt_short_value_c;
  EXPECT_EQ(3, OM_ask_int(o, oi_)) << "unchecked";
  MACH__checking_level = 1;
  const testkit::Raised r = raised([&] { OM_ask_int(o, oi_); });
  EXPECT_NE(0, r.code);
  EXPECT_TRUE(says(r, "not of class OM_opt_int_value")) << r.message;
  holder->isa = isa;
}

}  // namespace
