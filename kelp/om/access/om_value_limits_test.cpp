// Value limits in the meta world: the consistency table, the improper types, the validity tests
// for every kind of value, the character-run test, and the typed setters refusing values out of
// bounds and storing nothing.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/om.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

// Codes the tests compare with Raised::code. A code of 0 there stands for a call that raised
// nothing.
constexpr int kNoAttribute = 580001;
constexpr int kImproper = 580029;
constexpr int kInconsistent = 580047;
constexpr int kOutOfLimits = 580048;
constexpr int kTooLong = 580050;
constexpr int kBadType = 580500;

// A substring match, so a test fixes only the part of the message it names and text around that
// part may change freely.
bool says(const testkit::Raised& r, const std::string& text) {
  return r.message.find(text) != std::string::npos;
}

// gtest builds a new fixture object for each test, so klass_ is made anew in SetUp and the
// attributes and limits of one test are not on the class another test uses.
class ValueLimitsTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    klass_ = OM_create_class(nullptr, OM_storable_object_c, "limits_test");
  }
  // With the default arguments the attribute is a scalar. Tests that need an optional attribute
  // call OM_create_constrained_attribute themselves, since properties is fixed at 0 here.
  int constrained(const char* name, int type, int n_dims = 0, const int* dims = nullptr) {
    return OM_create_constrained_attribute(klass_, name, type, n_dims, dims, 0, -1);
  }
  // The class's own record, not a copy: a write through this pointer is seen by later tests of the
  // attribute, which is how some tests below plant property bits and bounds that they do not pass
  // through the limit setters.
  OM_attribute_s* record(int attribute) { return OM_ask_attribute_p(klass_, attribute); }
  // Each call makes a new value object. Limits must not share one, because replacing a limit
  // deletes the object it held and would leave the other limit pointing at freed storage.
  OM_value_s* ival(int v) { return OM_create_int_value(nullptr, v); }
  OM_value_s* rval(double v) { return OM_create_real_value(nullptr, v); }
  OM_value_s* sval(const char* v) { return OM_create_string_value(nullptr, v); }
  OM_value_s* cval(int v) { return OM_create_char_value(nullptr, v); }
  // The offset counts bytes from the start of the object, hence the char arithmetic. The caller
  // casts the result to the stored form, and a write through it passes no bounds test.
  char* field(OM_object_s* o, int attribute) { return (char*)o + record(attribute)->offset; }

  int klass_ = 0;
};

// Three limits, each checked against the two others, give the six rows. In the first row the upper
// bound is 5: a lower bound of 5 is accepted, 1 replaces it, and 6 is refused because 6 > 5, so
// asking must still give the object that holds 1.
TEST_F(ValueLimitsTest, EachInconsistentLimitIsRefusedWithItsTextAndTheOldLimitKept) {
  using Set = void (*)(int, int, OM_value_s*);
  using Ask = bool (*)(int, int, OM_value_s**);
  const struct Row {
    Set first;  // the limit already there
    int first_value;
    Set set;  // the one refused
    Ask ask;
    // old_value must agree with first_value and refused_value must contradict it; otherwise the
    // row would stop at the wrong step.
    int old_value, refused_value;
    const char* text;
  } rows[] = {
      {OM_set_attribute_upper_bound, 5, OM_set_attribute_lower_bound, OM_ask_attribute_lower_bound,
       1, 6, "Attempt to set lower bound > upper bound for attribute \"r0\""},
      {OM_set_attribute_initial_value, 3, OM_set_attribute_lower_bound,
       OM_ask_attribute_lower_bound, 1, 4,
       "Attempt to set lower bound > initial value for attribute \"r1\""},
      {OM_set_attribute_lower_bound, 5, OM_set_attribute_upper_bound, OM_ask_attribute_upper_bound,
       9, 4, "Attempt to set upper bound < lower bound for attribute \"r2\""},
      {OM_set_attribute_initial_value, 5, OM_set_attribute_upper_bound,
       OM_ask_attribute_upper_bound, 9, 4,
       "Attempt to set upper bound < initial value for attribute \"r3\""},
      {OM_set_attribute_lower_bound, 5, OM_set_attribute_initial_value,
       OM_ask_attribute_initial_value, 7, 4,
       "Attempt to set initial value < lower bound for attribute \"r4\""},
      {OM_set_attribute_upper_bound, 5, OM_set_attribute_initial_value,
       OM_ask_attribute_initial_value, 3, 6,
       "Attempt to set initial value > upper bound for attribute \"r5\""},
  };
  int i = 0;
  for (const Row& r : rows) {
    // The name comes from the row's position and the expected texts contain it, so a row added or
    // moved changes the names that the texts after it must use.
    const std::string name = "r" + std::to_string(i++);
    SCOPED_TRACE(name);
    // A new attribute for each row keeps the limits of earlier rows out of the check.
    const int a = constrained(name.c_str(), OM_int_type);
    r.first(klass_, a, ival(r.first_value));
    // Equal to the other limit is consistent.
    auto raised = caught([&] { r.set(klass_, a, ival(r.first_value)); });
    EXPECT_EQ(0, raised.code) << raised.message;
    // Setting a limit deletes the value object it replaces.
    OM_value_s* old = ival(r.old_value);
    // This replaces the equal limit set just before. The pointer is kept so that the object itself
    // can be recognised after the refusal.
    r.set(klass_, a, old);
    raised = caught([&] { r.set(klass_, a, ival(r.refused_value)); });
    EXPECT_EQ(kInconsistent, raised.code);
    EXPECT_TRUE(says(raised, r.text)) << raised.message;
    OM_value_s* kept = nullptr;
    ASSERT_TRUE(r.ask(klass_, a, &kept));
    // Compares addresses, not values: a refusal has to leave the very same object in place, so a
    // new object with an equal value would not pass.
    EXPECT_EQ(old, kept);
  }
}

TEST_F(ValueLimitsTest, ALimitOfTheWrongClassIsImproperAndALongStringTooLong) {
  const int a = constrained("counted", OM_int_type);
  const struct {
    void (*set)(int, int, OM_value_s*);
    const char* text;
  } rows[] = {
      {OM_set_attribute_lower_bound, "Improper type of lower bound for attribute \"counted\""},
      {OM_set_attribute_upper_bound, "Improper type of upper bound for attribute \"counted\""},
      {OM_set_attribute_initial_value, "Improper type of initial value for attribute \"counted\""},
  };
  for (const auto& r : rows) {
    // 1.0 would convert to an int without loss, yet it is refused: the class of the value object
    // decides, not whether its number would fit.
    auto raised = caught([&] { r.set(klass_, a, rval(1.0)); });
    EXPECT_EQ(kImproper, raised.code);
    EXPECT_TRUE(says(raised, r.text)) << raised.message;
  }
  OM_value_s* out = nullptr;
  // The refused sets left nothing behind, so the lower bound still counts as not set.
  EXPECT_FALSE(OM_ask_attribute_lower_bound(klass_, a, &out));
  // A pointer attribute refuses the same int value object that an int attribute takes.
  EXPECT_EQ(kImproper,
            caught([&] { OM_set_attribute_lower_bound(klass_, constrained("p", OM_pointer_type),
                                                      ival(1)); })
                .code);

  const int eight = 8;
  const int chars = constrained("chars", OM_char_type, 1, &eight);
  // Seven characters are accepted for an array of eight and eight are refused just below, which
  // leaves one element for the closing NUL.
  OM_set_attribute_upper_bound(klass_, chars, sval("abcdefg"));
  auto raised = caught([&] { OM_set_attribute_upper_bound(klass_, chars, sval("abcdefgh")); });
  EXPECT_EQ(kTooLong, raised.code);
  EXPECT_TRUE(says(raised, "String value too long for fixed character attribute"));
  // A simple char takes a char value only.
  EXPECT_EQ(kImproper, caught([&] {
                         OM_set_attribute_lower_bound(klass_, constrained("c", OM_char_type),
                                                      sval("a"));
                       }).code);
}

TEST_F(ValueLimitsTest, APlainAttributeHasNoLimitFieldsAndAnUnsetLimitLeavesTheOutputAlone) {
  const int plain = OM_create_attribute(klass_, "plain", OM_int_type, 0, nullptr, 0, -1);
  // Setting and asking differ on a plain attribute: the setter raises, while asking answers false
  // just as it does for a limit that is not set.
  EXPECT_EQ(kNoAttribute, caught([&] { OM_set_attribute_lower_bound(klass_, plain, ival(1)); }).code);
  // The fixture's address serves as a pointer that is neither null nor a value object. It is only
  // compared, never followed, and it tells an output left alone from one that was set to null.
  auto* sentinel = (OM_value_s*)this;
  OM_value_s* out = sentinel;
  EXPECT_FALSE(OM_ask_attribute_lower_bound(klass_, plain, &out));
  const int a = constrained("unset", OM_int_type);
  EXPECT_FALSE(OM_ask_attribute_initial_value(klass_, a, &out));
  EXPECT_EQ(sentinel, out);
  // A limit set to null is set: it answers true and null.
  OM_set_attribute_initial_value(klass_, a, nullptr);
  EXPECT_TRUE(OM_ask_attribute_initial_value(klass_, a, &out));
  EXPECT_EQ(nullptr, out);
  // Bits on a plain record do not make the test read past it.
  record(plain)->properties |= OM_lower_bound_property | OM_upper_bound_property;
  // INT_MIN is below every other int, so if the test did take a lower bound from memory past the
  // plain record, this value would almost surely be refused.
  const int v = INT_MIN;
  // The property bits alone are not enough: the record must also be a constrained one before its
  // bounds are read.
  EXPECT_TRUE(OM__test_attribute_value(record(plain), OM_int_type, &v));
}

TEST_F(ValueLimitsTest, EachTypeIsTestedAgainstItsBoundsAsItsValuesCompare) {
  const int lower_and_upper = 0, only_upper = 1;
  struct Row {
    const char* name;
    int type;
    // Functions that make the bound, not ready objects, so a value object is made only when its
    // row is reached. A null entry makes an empty std::function, which tests false in the loop and
    // leaves that limit unset.
    std::function<OM_value_s*()> lower, upper;
    int bounds;
    std::function<bool(const OM_attribute_s*)> passes, fails;
  };
  // The value is captured by copy, so its address is still good when the row runs later. Its type
  // is deduced from the argument and the address is passed untyped, so the argument must already
  // have the stored form; this is why the rows cast to int16_t or write 1.5f.
  auto test = [](int type, auto v) {
    return [type, v](const OM_attribute_s* a) { return OM__test_attribute_value(a, type, &v); };
  };
  const date_s d2000{2000, 0, 1, 0, 0, 0}, d2010{2010, 0, 1, 0, 0, 0}, d2020{2020, 0, 1, 0, 0, 0};
  // Values equal to a bound pass, as in the short, float and date rows. INT_MIN against 1 would
  // overflow if the two were compared by subtraction. The byte 200 must be read as unsigned: as a
  // signed char it would be -56 and slip under the bound of 100. NaN passes because it compares
  // neither below 0.0 nor above 1.0.
  const Row rows[] = {
      {"int_min_under_1", OM_int_type, [&] { return ival(INT_MIN); }, [&] { return ival(1); },
       lower_and_upper, test(OM_int_type, INT_MIN), test(OM_int_type, 2)},
      {"short", OM_short_type, [&] { return ival(-5); }, [&] { return ival(5); }, lower_and_upper,
       test(OM_short_type, (int16_t)-5), test(OM_short_type, (int16_t)-6)},
      {"byte_unsigned", OM_byte_type, nullptr, [&] { return ival(100); }, only_upper,
       test(OM_byte_type, (unsigned char)100), test(OM_byte_type, (unsigned char)200)},
      {"ki_tag", OM_ki_tag_type, [&] { return ival(0); }, nullptr, lower_and_upper,
       test(OM_ki_tag_type, (int32_t)0), test(OM_ki_tag_type, (int32_t)-1)},
      {"float", OM_float_type, [&] { return rval(0.5); }, [&] { return rval(1.5); },
       lower_and_upper, test(OM_float_type, 1.5f), test(OM_float_type, 1.75f)},
      {"double_nan", OM_double_type, [&] { return rval(0.0); }, [&] { return rval(1.0); },
       lower_and_upper, test(OM_double_type, std::nan("")), test(OM_double_type, -0.5)},
      {"char_signed", OM_char_type, [&] { return cval(-10); }, nullptr, lower_and_upper,
       test(OM_char_type, 'a'), test(OM_char_type, (char)-11)},
      {"date", OM_date_type, [&] { return OM_create_date_value(nullptr, d2000); },
       [&] { return OM_create_date_value(nullptr, d2010); }, lower_and_upper,
       test(OM_date_type, d2010), test(OM_date_type, d2020)},
      {"string_bytes", OM_string_type, [&] { return sval("b"); }, [&] { return sval("d"); },
       lower_and_upper,
       [](const OM_attribute_s* a) { return OM__test_attribute_value(a, OM_string_type, "c\xff"); },
       [](const OM_attribute_s* a) { return OM__test_attribute_value(a, OM_string_type, "\xe0"); }},
      {"string_empty", OM_string_type, [&] { return sval("b"); }, nullptr, lower_and_upper,
       [](const OM_attribute_s* a) { return OM__test_attribute_value(a, OM_string_type, ""); },
       [](const OM_attribute_s* a) { return OM__test_attribute_value(a, OM_string_type, "a"); }},
  };
  // Both answers are asked of the same attribute, so a test that answered always true or always
  // false would fail in each row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int a = constrained(r.name, r.type);
    if (r.lower) OM_set_attribute_lower_bound(klass_, a, r.lower());
    if (r.upper) OM_set_attribute_upper_bound(klass_, a, r.upper());
    EXPECT_TRUE(r.passes(record(a)));
    EXPECT_FALSE(r.fails(record(a)));
  }
  // A string held to a char bound (as a file may hold it): each character against it.
  const int charred = constrained("charred", OM_string_type);
  // The bit marks the limit as set and the field holds its object, so both are written. The cast
  // is needed because the bound fields belong to the constrained record, not to the plain one it
  // begins with.
  record(charred)->properties |= OM_lower_bound_property;
  ((OM_constrained_attribute_s*)record(charred))->lower_bound = (OM_object_s*)cval('b');
  EXPECT_TRUE(OM__test_attribute_value(record(charred), OM_string_type, "bcd"));
  // As a whole string "bba" sorts above "b"; it fails because its third character 'a' is below
  // 'b'.
  EXPECT_FALSE(OM__test_attribute_value(record(charred), OM_string_type, "bba"));
  const int v = 0;
  // The attribute is a proper int attribute with no bound set, so the raise comes from the type
  // argument alone.
  auto raised = caught([&] { OM__test_attribute_value(record(constrained("l", OM_int_type)), 0, &v); });
  EXPECT_EQ(kBadType, raised.code);
  EXPECT_TRUE(says(raised, "Bad type 0 in OM__test_attribute_value")) << raised.message;
  const int tagged = constrained("t", OM_tag_type);
  EXPECT_TRUE(OM__test_attribute_value(record(tagged), OM_tag_type, &v));
  // The same call passed a line earlier without a bound. The value 0 would not be below a bound of
  // 0, so the raise below is about a type that takes no bounds, not about the value.
  record(tagged)->properties |= OM_lower_bound_property;
  ((OM_constrained_attribute_s*)record(tagged))->lower_bound = (OM_object_s*)ival(0);
  EXPECT_EQ(kBadType, caught([&] { OM__test_attribute_value(record(tagged), OM_tag_type, &v); }).code);
}

TEST_F(ValueLimitsTest, ACharacterRunIsTestedInPlaceAgainstStringAndCharBounds) {
  const int lower = constrained("lo", OM_string_type);
  OM_set_attribute_lower_bound(klass_, lower, sval("hello"));
  const int upper = constrained("up", OM_string_type);
  OM_set_attribute_upper_bound(klass_, upper, sval("hello"));
  const int eight = 8;
  // A char bound is held against single characters even on an array. "zzz" is already above 'y',
  // but writing "c" into it passes since only the 'c' is looked at, while "bz" fails on its second
  // character.
  const int charred = constrained("ch", OM_char_type, 1, &eight);
  OM_set_attribute_lower_bound(klass_, charred, cval('b'));
  OM_set_attribute_upper_bound(klass_, charred, cval('y'));
  // Each row overwrites part of current at offset and compares the result with the bound in three
  // stretches: the part before the run, the run, and the part after it. Where the first stretch
  // already differs from the bound it settles the order, so the write cannot move the text to the
  // other side and is accepted, even for "aaaaa" under a lower bound of "hello".
  const struct {
    int attribute;
    const char* current;
    int offset;
    const char* chars;
    bool valid;
  } rows[] = {
      // Equal leading part: the run decides, then the rest.
      {lower, "hello", 1, "f", true},      // "hfllo" above
      {lower, "hello", 1, "d", false},     // "hdllo" below
      {lower, "hello", 1, "e", true},      // "hello" equal
      {lower, "hellm", 1, "e", false},     // equal run, rest "llm" below "llo"
      {upper, "hello", 2, "m", false},     // "hemlo" above
      {upper, "hello", 2, "k", true},      // "heklo" below
      {upper, "hellp", 2, "l", false},     // equal run, rest "lp" above "lo"
      {upper, "hello!", 0, "h", false},    // longer than the bound
      // Differing leading part: neither bound rejects.
      {lower, "aaaaa", 1, "a", true},
      {upper, "zzzzz", 1, "z", true},
      // A char bound tests only the new characters.
      {charred, "zzz", 1, "c", true},
      {charred, "bbb", 1, "a", false},
      {charred, "bbb", 0, "bz", false},
  };
  // The rows call the predicate on the record alone, with no object, so what is tested is the text
  // the write would make and nothing is stored.
  for (const auto& r : rows) {
    EXPECT_EQ(r.valid, OM__valid_constrained_chars(record(r.attribute), r.current, r.offset,
                                                   (int)std::strlen(r.chars), r.chars))
        << r.current << " @" << r.offset << " " << r.chars;
  }
}

TEST_F(ValueLimitsTest, TheTypedSettersRefuseAValueOutOfBoundsAndStoreNothing) {
  const int i = constrained("ci", OM_int_type);
  OM_set_attribute_lower_bound(klass_, i, ival(0));
  const int d = constrained("cd", OM_double_type);
  OM_set_attribute_upper_bound(klass_, d, rval(1.0));
  const int c = constrained("cc", OM_char_type);
  OM_set_attribute_upper_bound(klass_, c, cval('m'));
  const int s = constrained("cs", OM_string_type);
  OM_set_attribute_lower_bound(klass_, s, sval("b"));
  OM_set_attribute_upper_bound(klass_, s, sval("d"));
  const int dt = constrained("cdt", OM_date_type);
  OM_set_attribute_upper_bound(klass_, dt, OM_create_date_value(nullptr, {2010, 0, 1, 0, 0, 0}));
  // The object comes after the attributes and their limits, because a class that has an object
  // takes no more attributes.
  OM_object_s* o = OM_create_object(klass_);
  OM_set_int(o, i, 3);
  // NaN is not above 1.0, so the setter accepts it. The 0.5 that follows gives the later check a
  // known value, since NaN would not compare equal even to itself.
  OM_set_real(o, d, std::nan(""));
  OM_set_real(o, d, 0.5);
  OM_set_char(o, c, 'a');
  OM_set_string(o, s, "");
  OM_set_string(o, s, "cat");
  OM_set_date(o, dt, {2000, 0, 1, 0, 0, 0});
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_int(o, i, -1); }).code);
  // Each read after a refusal must give the value stored last before it, which shows that the
  // bounds are tested before the storage is touched.
  EXPECT_EQ(3, OM_ask_int(o, i));
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_real(o, d, 2.0); }).code);
  EXPECT_EQ(0.5, OM_ask_real(o, d));
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_char(o, c, 'z'); }).code);
  EXPECT_EQ('a', OM_ask_char(o, c));
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_string(o, s, "e"); }).code);
  EXPECT_STREQ("cat", OM_ask_string(o, s));
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_date(o, dt, {2020, 0, 1, 0, 0, 0}); }).code);
  // A run inside the string is tested where it lands: "dat" is above "d".
  auto raised = caught([&] { OM_set_chars(o, s, 0, 1, "d"); });
  EXPECT_EQ(kOutOfLimits, raised.code);
  EXPECT_TRUE(says(raised, "Attempt to set attribute \"limits_test:cs[0..0]\" to out of range value d"))
      << raised.message;
  EXPECT_STREQ("cat", OM_ask_string(o, s));
  // Makes "czz". The first character 'c' is below 'd', which settles the order, so the two 'z' do
  // no harm although "zz" by itself would be above the bound.
  OM_set_chars(o, s, 1, 2, "zz");
  EXPECT_STREQ("czz", OM_ask_string(o, s));
  EXPECT_EQ(kOutOfLimits, caught([&] {
                            const int at = 0;
                            // A single character into a string is tested as part of the whole text
                            // too: 'e' at 0 would make "ezz", above "d".
                            OM_set_char_elem(o, s, 'e', 1, &at);
                          }).code);
  EXPECT_STREQ("czz", OM_ask_string(o, s));
}

// Covers five places a value can lie: in the object, in a fixed array, in a variable array, in a
// string, and in the strings of a variable array. Each attribute is damaged and tested separately,
// so damage to one cannot hide a missed value in another.
TEST_F(ValueLimitsTest, AnObjectsHeldValuesAreTestedInPlaceInArraysAndThroughStrings) {
  // A dimension of -1 asks for an array of variable length.
  const int three = 3, variable = -1;
  const int scalar = constrained("scalar", OM_int_type);
  const int fixed = constrained("fixed", OM_int_type, 1, &three);
  const int vla = constrained("vla", OM_int_type, 1, &variable);
  const int text = constrained("text", OM_string_type);
  const int texts = constrained("texts", OM_string_type, 1, &variable);
  for (int a : {scalar, fixed, vla}) OM_set_attribute_lower_bound(klass_, a, ival(0));
  for (int a : {text, texts}) OM_set_attribute_upper_bound(klass_, a, sval("m"));
  OM_object_s* o = OM_create_object(klass_);
  const int at2 = 2, at0 = 0;
  OM_set_int(o, scalar, 1);
  // Only the last of the three elements is written here, and it is also the one damaged later, so
  // a check that stopped after the first element would be noticed.
  OM_set_int_elem(o, fixed, 1, 1, &at2);
  OM_set_int_elem(o, vla, 4, 1, &at0);
  OM_set_string(o, text, "abc");
  // Gives the array one element before that element is written.
  OM_set_array_length(o, texts, 1, 0, nullptr);
  OM_set_string_elem(o, texts, "kite", 1, &at0);
  // Everything has to pass before the damage; without this, a false below could come from
  // something other than the planted value.
  for (int a : {scalar, fixed, vla, text, texts}) EXPECT_TRUE(OM_valid_constrained_value(o, a)) << a;

  // Values put there behind the setters' backs.
  *(int32_t*)field(o, scalar) = -1;
  ((int32_t*)field(o, fixed))[2] = -1;
  EXPECT_FALSE(OM_valid_constrained_value(o, scalar));
  EXPECT_FALSE(OM_valid_constrained_value(o, fixed));
  // A variable array is not in the object: the field holds a pointer to it, so one more step is
  // needed than for the fixed array above. The pointer is asserted before it is followed.
  auto* ints = *(OM_int_vla_s**)field(o, vla);
  ASSERT_NE(nullptr, ints);
  ints->values[0] = -7;
  EXPECT_FALSE(OM_valid_constrained_value(o, vla));
  (*(OM_string_s**)field(o, text))->values[0] = 'z';
  EXPECT_FALSE(OM_valid_constrained_value(o, text));
  // Two steps here, from the field to the array and from its element to the string. The write
  // turns "kite" into "zite", above "m".
  auto* strings = *(OM_string_vla_s**)field(o, texts);
  ASSERT_NE(nullptr, strings);
  ASSERT_NE(nullptr, strings->values[0]);
  strings->values[0]->values[0] = 'z';
  EXPECT_FALSE(OM_valid_constrained_value(o, texts));
}

// Every way of writing characters into a char array tests the text the write makes against a
// string bound, at its place: in the object, in a variable array, in a row of two dimensions,
// and in an optional attribute's holder. Tested one by one, as characters, each would pass.
TEST_F(ValueLimitsTest, CharacterWritesIntoCharArraysAreTestedAgainstTheStringBoundInPlace) {
  const int eight = 8, variable = -1, rows_and_eight[2] = {2, 8};
  const struct Kind {
    const char* what;
    int n_dims;
    const int* dims;
    int properties;
  } kinds[] = {
      {"fixed", 1, &eight, 0},
      {"variable", 1, &variable, 0},
      {"row of two dimensions", 2, rows_and_eight, 0},
      {"optional fixed", 1, &eight, OM_optional_property},
      {"optional variable", 1, &variable, OM_optional_property},
  };
  // The class takes no attribute once it has an object.
  std::vector<int> attributes;
  // All kinds get their attribute in a loop of their own, before the second loop makes the first
  // object. The two loops share the index, so attributes[i] belongs to kinds[i].
  for (const Kind& k : kinds) {
    const std::string name = "chars" + std::to_string(attributes.size());
    attributes.push_back(OM_create_constrained_attribute(klass_, name.c_str(), OM_char_type,
                                                         k.n_dims, k.dims, k.properties, -1));
    OM_set_attribute_lower_bound(klass_, attributes.back(), sval("b"));
    OM_set_attribute_upper_bound(klass_, attributes.back(), sval("d"));
  }
  for (size_t i = 0; i < attributes.size(); ++i) {
    const Kind& k = kinds[i];
    const int a = attributes[i];
    SCOPED_TRACE(k.what);
    OM_object_s* o = OM_create_object(klass_);
    const bool two_dims = k.n_dims == 2;
    // The second row, so a write that lost the row subscript would land in the first row and the
    // text read back would show it.
    const int row = 1;
    // Returns a copy, so the comparison is by characters and does not depend on how long the asked
    // pointer stays good.
    auto text = [&]() -> std::string {
      return two_dims ? OM_ask_string_elem(o, a, 1, &row) : OM_ask_string(o, a);
    };
    // The subscripts of a character: the row first when there are two dimensions.
    auto set_elem = [&](int at, char c) {
      const int subscripts[2] = {row, at};
      if (two_dims) {
        OM_set_char_elem(o, a, c, 2, subscripts);
      } else {
        OM_set_char_elem(o, a, c, 1, &at);
      }
    };
    if (two_dims) {
      OM_set_string_elem(o, a, "cat", 1, &row);
    } else {
      OM_set_string(o, a, "cat");
    }
    // The writes run in order on one object and each starts from the text the one before left:
    // "cat" stays through two refusals, becomes "czt", stays through the refused "ea", and ends as
    // "caa". Moving an entry changes what the later ones make.
    const struct Write {
      const char* what;
      bool run;  // written with OM_set_chars, into one-dimensional arrays only
      std::function<void()> write;
      const char* message;  // null: accepted
      const char* after;
    } writes[] = {
        {"'e' at 0 makes \"eat\", above \"d\"", false, [&] { set_elem(0, 'e'); },
         "to out of range value e", "cat"},
        {"'a' at 0 makes \"aat\", below \"b\"", false, [&] { set_elem(0, 'a'); },
         "to out of range value a", "cat"},
        {"'z' at 1 makes \"czt\"", false, [&] { set_elem(1, 'z'); }, nullptr, "czt"},
        {"\"ea\" at 0 makes \"eat\"", true, [&] { OM_set_chars(o, a, 0, 2, "ea"); },
         "[0..1]\" to out of range value ea", "czt"},
        {"\"aa\" at 1 makes \"caa\"", true, [&] { OM_set_chars(o, a, 1, 2, "aa"); }, nullptr, "caa"},
    };
    for (const Write& w : writes) {
      SCOPED_TRACE(w.what);
      // The skipped entries are the last two, so no later write depends on the text they would
      // have left; the two-dimensional kind ends at "czt".
      if (two_dims && w.run) continue;
      const testkit::Raised r = caught(w.write);
      if (w.message == nullptr) {
        EXPECT_EQ(0, r.code) << r.message;
      } else {
        EXPECT_EQ(kOutOfLimits, r.code);
        EXPECT_TRUE(says(r, w.message)) << r.message;
      }
      // Checked after refused writes as well as accepted ones, so a write that stored first and
      // raised afterwards would fail here.
      EXPECT_EQ(w.after, text());
    }
  }
}

// A refused write into an optional attribute without a holder makes none.
TEST_F(ValueLimitsTest, ARefusedWriteIntoAnAbsentOptionalCharArrayMakesNoHolder) {
  const int eight = 8;
  const int a = OM_create_constrained_attribute(klass_, "maybe_chars", OM_char_type, 1, &eight,
                                                OM_optional_property, -1);
  OM_set_attribute_upper_bound(klass_, a, sval("d"));
  OM_object_s* o = OM_create_object(klass_);
  const int at = 0;
  // Both ways of writing are tried while the attribute has no value yet, so the test has to judge
  // the new text without a current one.
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_chars(o, a, 0, 1, "e"); }).code);
  EXPECT_EQ(kOutOfLimits, caught([&] { OM_set_char_elem(o, a, 'e', 1, &at); }).code);
  // Asking raises because there is still no value to give. Had a refused write made the holder,
  // this would return a text instead.
  EXPECT_EQ(580152, caught([&] { OM_ask_string(o, a); }).code);
  // "c" is below "d", so this write is accepted, and the attribute can then be asked without a
  // raise.
  OM_set_chars(o, a, 0, 1, "c");
  EXPECT_EQ("c", std::string(OM_ask_string(o, a)));
}

}  // namespace
