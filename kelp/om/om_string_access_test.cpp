// The string family: string attributes kept in string objects, shared through the world's
// table or not, and one-dimensional character arrays read and written as text.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/om/om_access_testutil.h"
#include "kelp/om/om_set_private.h"
#include "kelp/om/om_text_access_private.h"
#include "kelp/om/om_undo.h"
#include "kelp/om/om_vla_private.h"
#include "kelp/sm/sm.h"

namespace {

using om_access_test::says;
using testkit::raised;

// Gives the class under test one attribute for each form of text storage: simple strings, arrays
// of strings and character arrays, with interned and optional variants. A dimension of -1 makes an
// array of variable length, any other number a fixed one.
class StringAccess : public om_access_test::AccessTest {
 protected:
  void SetUp() override {
    // The base fixture must run first, because the attributes are added to what it sets up.
    AccessTest::SetUp();
    s_ = add("str", OM_string_type, 0, nullptr);
    ss_ = add("sstr", OM_string_type, 0, nullptr, OM_interned_string_property);
    vs_ = add("vstr", OM_string_type, 1, dims(-1));
    svs_ = add("svstr", OM_string_type, 1, dims(-1), OM_interned_string_property);
    s3_ = add("str3", OM_string_type, 1, dims(3));
    c8_ = add("c8", OM_char_type, 1, dims(8));
    vc_ = add("vc", OM_char_type, 1, dims(-1));
    c23_ = add("c23", OM_char_type, 2, dims(2, 3));
    os_ = add("ostr", OM_string_type, 0, nullptr, OM_optional_property);
    oc4_ = add("oc4", OM_char_type, 1, dims(4), OM_optional_property);
  }
  static OM_string_s* object_of(const char* chars) {
    // OM_ask_string hands out the address of the characters inside the string object, so stepping
    // back by the offset of values gives the object. This does not hold for text from a character
    // array, which lies in no string object.
    return (OM_string_s*)(chars - offsetof(OM_string_s, values));
  }
  static OM_object_s* in_table(const char* text) {
    // The table is searched by text and yields null when no shared string has it, which is how the
    // cases see that a string was freed.
    return OM_2hash_set_lookup((OM_set_s*)OM_ask_world()->string_table, text);
  }
  // This is the world's count of live string objects of all owners, so the cases compare it with a
  // value taken earlier and not with a fixed number.
  static int strings() { return OM_ask_world()->object_counts->values[OM_string_c]; }
  // Fills the fixed char[8] of o with the bytes, as a file could leave it.
  void fill_c8(OM_object_s* o, const char (&bytes)[9]) {
    OM__access_s a;
    OM__access_begin(&a, nullptr, o, c8_, true);
    // Copies the bytes past OM_set_string, which would not store eight characters without a NUL.
    // The parameter has nine elements because a literal of eight characters brings its own NUL,
    // and that ninth byte is left out.
    std::memcpy((char*)o + a.attribute->offset, bytes, 8);
  }
  int s_ = 0, ss_ = 0, vs_ = 0, svs_ = 0, s3_ = 0, c8_ = 0, vc_ = 0, c23_ = 0, os_ = 0, oc4_ = 0;
};

// The count follows the fields: 2 with both holding the text, still 2 after the same text is set
// again, 1 when a changes, 2 when it returns. When both fields are unset, the string leaves the
// table.
TEST_F(StringAccess, ASharedStringIsCountedByTheFieldsThatHoldIt) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_string(a, ss_, "shared text");
  OM_set_string(b, ss_, "shared text");
  const char* held = OM_ask_string(a, ss_);
  // Equal addresses, not just equal texts, show that both fields hold one object.
  EXPECT_EQ(held, OM_ask_string(b, ss_));
  OM_string_s* s = object_of(held);
  EXPECT_EQ((OM_object_s*)s, in_table("shared text"));
  EXPECT_EQ(2, s->reference_count);
  OM_set_string(a, ss_, "shared text");  // the same text keeps the count
  EXPECT_EQ(2, s->reference_count);
  OM_set_string(a, ss_, "another");
  EXPECT_EQ(1, s->reference_count);
  OM_set_string(a, ss_, "shared text");
  EXPECT_EQ(2, s->reference_count);
  OM_set_string(a, ss_, nullptr);
  OM_set_string(b, ss_, nullptr);
  // The last holder has let go, so s must not be read from here on. The table is asked by text
  // instead.
  EXPECT_EQ(nullptr, in_table("shared text"));
  EXPECT_STREQ("", OM_ask_string(a, ss_));
  EXPECT_EQ(0, OM_check_storage());
}

// Setting the same text twice makes a second object and frees the first, so the number of live
// strings grows by one in all. Such a string does not enter the table, and its reference count
// holds a fixed marker instead of a number of holders.
TEST_F(StringAccess, AnUnsharedStringIsNewEachTimeAndUnsetReadsEmpty) {
  OM_object_s* o = make();
  const char* unset = OM_ask_string(o, s_);
  ASSERT_NE(nullptr, unset);
  EXPECT_STREQ("", unset);
  EXPECT_EQ(0, OM_ask_string_length(o, s_));
  const int before = strings();
  OM_set_string(o, s_, "abc");
  const OM_string_s* first = object_of(OM_ask_string(o, s_));
  EXPECT_EQ(OM_unshared_string_count, first->reference_count);
  // The element count includes the NUL, so "abc" takes 4, while OM_ask_string_length further down
  // gives 3.
  EXPECT_EQ(4, first->number_of_elements);
  OM_set_string(o, s_, "abc");
  // Here first serves as an address alone. Its object has been replaced and must not be read.
  EXPECT_NE(first, object_of(OM_ask_string(o, s_)));
  EXPECT_EQ(before + 1, strings());
  EXPECT_EQ(3, OM_ask_string_length(o, s_));
  EXPECT_EQ(nullptr, in_table("abc"));
}

TEST_F(StringAccess, ACharacterArrayHoldsItsTextAndItsNul) {
  OM_object_s* o = make();
  EXPECT_STREQ("", OM_ask_string(o, c8_));
  EXPECT_EQ(0, OM_ask_string_length(o, c8_));
  OM_set_string(o, c8_, "abcdefg");  // 7 bytes and the NUL fill it
  EXPECT_STREQ("abcdefg", OM_ask_string(o, c8_));
  // Eight characters and the NUL need nine bytes and the array has eight. The write is refused
  // whole instead of being cut short, so the earlier text is still there afterwards.
  testkit::Raised r = raised([&] { OM_set_string(o, c8_, "abcdefgh"); });
  EXPECT_EQ(580050, r.code);
  EXPECT_TRUE(says(r, "String too long for array of characters")) << r.message;
  EXPECT_STREQ("abcdefg", OM_ask_string(o, c8_));
  fill_c8(o, "abc\0wxyz");
  // The length runs to the first NUL. The bytes "wxyz" behind it are part of the array but not of
  // the text.
  EXPECT_EQ(3, OM_ask_string_length(o, c8_));
  EXPECT_STREQ("abc", OM_ask_string(o, c8_));
  // Eight bytes without a NUL are no text: neither its length nor the text is handed out.
  fill_c8(o, "abcdefgh");
  r = raised([&] { OM_ask_string_length(o, c8_); });
  EXPECT_EQ(580051, r.code);
  EXPECT_TRUE(says(r, "OM_ask_string_length on char array with no NULL in it")) << r.message;
  EXPECT_EQ(580051, raised([&] { OM_ask_string(o, c8_); }).code);
}

// The array takes the size of each new text with its NUL: 11 characters give 12 elements, and 5
// give 6. Nothing of the longer text is left behind the shorter one.
TEST_F(StringAccess, AVariableCharacterArrayIsReplacedWhole) {
  OM_object_s* o = make();
  EXPECT_STREQ("", OM_ask_string(o, vc_));
  OM_set_string(o, vc_, "longer text");
  EXPECT_EQ(12, OM_vask_array_length(o, vc_, 0));
  OM_set_string(o, vc_, "short");
  EXPECT_EQ(6, OM_vask_array_length(o, vc_, 0));
  EXPECT_STREQ("short", OM_ask_string(o, vc_));
  EXPECT_EQ(5, OM_ask_string_length(o, vc_));
}

// A character array has no way to hold "none": a null text is written as the empty one. A
// string attribute is unset by it.
TEST_F(StringAccess, ANullTextIsEmptyInACharacterArrayAndUnsetsAString) {
  OM_object_s* o = make();
  OM_set_string(o, c8_, "abc");
  OM_set_string(o, vc_, "abc");
  OM_set_string(o, oc4_, "abc");
  OM_set_string(o, s_, "abc");
  // The loop runs over a fixed, a variable and an optional character array and a string. All of
  // them read as empty afterwards, and the call returns the null it was given.
  for (int attribute : {c8_, vc_, oc4_, s_}) {
    EXPECT_EQ(nullptr, OM_set_string(o, attribute, nullptr));
    EXPECT_STREQ("", OM_ask_string(o, attribute));
    EXPECT_EQ(0, OM_ask_string_length(o, attribute));
  }
  // The empty text still takes one element, for its NUL. The variable array is therefore not unset
  // but has length 1.
  EXPECT_EQ(1, OM_vask_array_length(o, vc_, 0));
}

// Reading an optional attribute that has no holder raises an error, unlike an unset ordinary
// string, which reads as empty. The first write makes the holder.
TEST_F(StringAccess, OptionalStringsLiveInHolders) {
  OM_object_s* o = make();
  EXPECT_EQ(580152, raised([&] { OM_ask_string(o, os_); }).code);
  EXPECT_EQ(580152, raised([&] { OM_ask_string_length(o, oc4_); }).code);
  OM_set_string(o, os_, "held");
  EXPECT_STREQ("held", OM_ask_string(o, os_));
  EXPECT_EQ(4, OM_ask_string_length(o, os_));
  OM_set_string(o, oc4_, "abc");
  EXPECT_STREQ("abc", OM_ask_string(o, oc4_));
  // Four elements take three characters and the NUL. The refused text leaves the holder and its
  // "abc" untouched.
  EXPECT_EQ(580050, raised([&] { OM_set_string(o, oc4_, "abcd"); }).code);
  EXPECT_STREQ("abc", OM_ask_string(o, oc4_));
}

// The two calls return separate memory that the caller must give back with SM_free. The copies
// keep their text when the attribute changes, while a pointer from OM_ask_string refers to the
// object's own storage.
TEST_F(StringAccess, CopiesBelongToTheCaller) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "copied");
  char* transient = OM_ask_string_sm(o, s_);
  char* persistent = OM_ask_string_sm_persistent(o, s_);
  EXPECT_STREQ("copied", transient);
  EXPECT_STREQ("copied", persistent);
  EXPECT_NE(OM_ask_string(o, s_), transient);
  OM_set_string(o, s_, "changed");
  EXPECT_STREQ("copied", transient);
  SM_free(transient);
  SM_free(persistent);
  char* empty = OM_ask_string_sm(o, c8_);
  EXPECT_STREQ("", empty);
  // An empty text is handed out as a copy too, so it has to be freed like the others.
  SM_free(empty);
}

TEST_F(StringAccess, StringArraysTakeRunsWithoutGaps) {
  OM_object_s* o = make();
  const char* abc[3] = {"a", "b", "c"};
  OM_set_strings(o, vs_, 0, 3, abc);
  // The array has elements 0 to 2. A run starting at 5 would leave 3 and 4 without a value, so it
  // is refused.
  testkit::Raised r = raised([&] { OM_set_strings(o, vs_, 5, 1, abc); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to leave gap in variable attribute: start = 5, length = 3"))
      << r.message;
  // A start equal to the length is allowed and appends: two strings from 3 on make the length 5.
  OM_set_strings(o, vs_, 3, 2, abc);
  const char* out[5];
  OM_ask_strings(o, vs_, 0, 5, out);
  std::string all;
  for (const char* t : out) all += t;
  EXPECT_EQ("abcab", all);
  // Elements 1 to 3 are asked for, but a fixed array of three ends at 2.
  r = raised([&] { OM_ask_strings(o, s3_, 1, 3, out); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Bad arguments to OM_ask_strings start = 1 number = 3 length of attribute = 3"))
      << r.message;
  OM_set_strings(o, s3_, 1, 2, abc);
  OM_ask_strings(o, s3_, 0, 3, out);
  // Element 0 was not written, and an unset element reads as the empty text, not as null.
  EXPECT_STREQ("", out[0]);
  EXPECT_STREQ("b", out[2]);
  // An interned array counts each element once.
  const char* same[2] = {"dup", "dup"};
  OM_set_strings(o, svs_, 0, 2, same);
  OM_ask_strings(o, svs_, 0, 2, out);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(2, object_of(out[0])->reference_count);
}

// Both holders of "kept" let go after the mark, so its last reference is gone by the time of the
// undo. The undo must bring the string back at the same address, since held is compared and read
// through afterwards, and with its count of 2. The two character arrays cover a change in place
// and a replacement by a longer array.
TEST_F(StringAccess, UndoReturnsStringsCountsAndCharacters) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_string(a, ss_, "kept");
  OM_set_string(b, ss_, "kept");
  OM_set_string(a, c8_, "before");
  OM_set_string(a, vc_, "before");
  const char* held = OM_ask_string(a, ss_);
  const int mark = OM_place_undo_mark();
  OM_set_string(a, ss_, "changed");
  OM_set_string(b, ss_, nullptr);
  OM_set_string(a, c8_, "after");
  OM_set_string(a, vc_, "after, longer");
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(held, OM_ask_string(a, ss_));
  EXPECT_EQ(held, OM_ask_string(b, ss_));
  EXPECT_EQ(2, object_of(held)->reference_count);
  EXPECT_STREQ("before", OM_ask_string(a, c8_));
  EXPECT_STREQ("before", OM_ask_string(a, vc_));
  // The string made after the mark must leave the table as well, or the table would keep an entry
  // that no field holds.
  EXPECT_EQ(nullptr, in_table("changed"));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringAccess, RefusalsNameTheClassAndTheAttribute) {
  OM_object_s* o = make();
  const char* out[2];
  const char* in[2] = {"a", "b"};
  // Each row is one call that must be refused, with its code and a part of its message. The calls
  // refer to o, in and out by reference, so they can be run only while these are in scope.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"type", [&] { OM_ask_string(o, i_); }, 580052,
       "Attribute \"access_test:i\" is not of string/character type"},
      {"simple", [&] { OM_set_string(o, vs_, "x"); }, 580056,
       "Attribute \"access_test:vstr\" is not a simple string"},
      {"char array", [&] { OM_ask_string(o, c23_); }, 580056,
       "Attribute \"access_test:c23\" is not a character array"},
      {"length of rows", [&] { OM_ask_string_length(o, c23_); }, 580056,
       "Attribute \"access_test:c23\" is not a one dimensional character array"},
      {"single", [&] { OM_ask_strings(o, s_, 0, 1, out); }, 580056,
       "Attribute \"access_test:str\" is not a single array of strings"},
      {"write past", [&] { OM_set_strings(o, s3_, 2, 2, in); }, 580009,
       "Bad arguments to OM_ask_strings start = 2 number = 2 length of attribute = 3"},
      {"write negative", [&] { OM_set_strings(o, vs_, -1, 1, in); }, 580009,
       "Bad arguments to OM_ask_strings start = -1 number = 1"},
  };
  // Only the part of the message given in the row is looked for, and the whole message is printed
  // when it is not found.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << r.message;
    EXPECT_TRUE(says(r, row.text)) << r.message;
  }
}

}  // namespace

namespace {

// Adds single characters to the attributes of the string cases: a plain one, one with an upper
// bound and an optional one.
class CharAccess : public StringAccess {
 protected:
  void SetUp() override {
    StringAccess::SetUp();
    c_ = add("c", OM_char_type, 0, nullptr);
    bc_ = add("bc", OM_char_type, 0, nullptr, OM_upper_bound_property);
    oc_ = add("oc", OM_char_type, 0, nullptr, OM_optional_property);
  }
  int c_ = 0, bc_ = 0, oc_ = 0;
};

// The argument after the attribute is the number of subscripts that follow. A simple string takes
// one, the position of the character. An array of strings takes two, first the element and then
// the position in it.
TEST_F(CharAccess, ACharacterOfAStringIsOneSubscriptMore) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "xyz");
  EXPECT_EQ('y', OM_vask_char_elem(o, s_, 1, 1));
  // Position 3 is where the NUL of "xyz" stands. The range ends at 2, so the NUL cannot be read as
  // a character.
  testkit::Raised r = raised([&] { OM_vask_char_elem(o, s_, 1, 3); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "3 out of range 0..2 for dimension 0 of attribute \"access_test:str\""))
      << r.message;
  // An unset string has no character at all.
  EXPECT_EQ(580009, raised([&] { OM_vask_char_elem(o, ss_, 1, 0); }).code);
  const char* abc[2] = {"ab", "cde"};
  OM_set_strings(o, s3_, 0, 2, abc);
  // Element 1 is "cde" and its position 2 is 'e'. With a single subscript, as on the next line,
  // the call is refused because the position in the string is missing.
  EXPECT_EQ('e', OM_vask_char_elem(o, s3_, 2, 1, 2));
  EXPECT_EQ(580056, raised([&] { OM_vask_char_elem(o, s3_, 1, 1); }).code);
  OM_set_string(o, c8_, "hello");
  EXPECT_EQ('l', OM_vask_char_elem(o, c8_, 1, 3));
  // For a character array the limit is its declared size of 8, not the length of the text in it,
  // so 8 is the first subscript out of range.
  EXPECT_EQ(580009, raised([&] { OM_vask_char_elem(o, c8_, 1, 8); }).code);
}

TEST_F(CharAccess, RunsOfCharactersCarryNoNulAndKeepTheLength) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "abcd");
  // Replaces positions 2 and 3 of "abcd" and leaves the NUL behind them alone.
  OM_set_chars(o, s_, 2, 2, "xy");
  EXPECT_STREQ("abxy", OM_ask_string(o, s_));
  // Start 3 and number 2 reach position 4, which holds the NUL. The length in the message, 4, does
  // not count the NUL, so a run can neither overwrite it nor make the string longer.
  testkit::Raised r = raised([&] { OM_set_chars(o, s_, 3, 2, "xy"); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Bad arguments to OM_set_chars start = 3 number = 2 length of attribute = 4"))
      << r.message;
  EXPECT_STREQ("abxy", OM_ask_string(o, s_));
  char buffer[4] = {'#', '#', '#', '#'};
  OM_ask_chars(o, s_, 1, 2, buffer);
  // Two characters arrive and the rest of the buffer keeps its filling, which shows that no NUL is
  // written behind them. The comparison gives the length itself because the buffer is not
  // terminated.
  EXPECT_EQ(std::string("bx##"), std::string(buffer, 4));
  r = raised([&] { OM_ask_chars(o, s_, 3, 2, buffer); });
  EXPECT_TRUE(says(r, "Bad arguments to OM_ask_chars start = 3 number = 2 length of attribute = 4"))
      << r.message;
  OM_set_string(o, c8_, "abc");
  OM_set_chars(o, c8_, 4, 3, "uvw");
  OM_ask_chars(o, c8_, 3, 4, buffer);
  // The run starts at position 3, the NUL after "abc", and goes on with the characters written at
  // 4 to 6. The expected value needs its length as well, since it begins with a NUL and would
  // otherwise be empty.
  EXPECT_EQ(std::string("\0uvw", 4), std::string(buffer, 4));
  // The characters behind the NUL do not change the text, which still ends at position 3.
  EXPECT_STREQ("abc", OM_ask_string(o, c8_));
  // A shared string is never edited in place: every holder would see it.
  OM_set_string(o, ss_, "shared");
  r = raised([&] { OM_set_chars(o, ss_, 0, 1, "S"); });
  EXPECT_EQ(580147, r.code);
  EXPECT_TRUE(says(r, "Attribute \"sstr\" in \"access_test\" is shared and can not be editted"))
      << r.message;
  EXPECT_STREQ("shared", OM_ask_string(o, ss_));
  // An array of strings is no run of characters, and the call is refused even for zero characters.
  EXPECT_EQ(580053, raised([&] { OM_ask_chars(o, vs_, 0, 0, buffer); }).code);
}

TEST_F(CharAccess, SimpleCharactersAreBoundedAndOptional) {
  OM_object_s* o = make();
  EXPECT_EQ('q', OM_set_char(o, c_, 'q'));
  EXPECT_EQ('q', OM_ask_char(o, c_));
  EXPECT_EQ(580152, raised([&] { OM_ask_char(o, oc_); }).code);
  OM_set_char(o, oc_, 'o');
  EXPECT_EQ('o', OM_ask_char(o, oc_));
  // Every character passes until value limits exist; a refusing hook shows the words.
  OM__set_valid_attribute_value_hook(
      [](const OM_attribute_s*, int type, const void* value) {
        // The type is tested first, so the value is read as a character only when it is one. The
        // hook sees the writes of all attributes, and values of other types must pass.
        return type != OM_char_type || *(const char*)value != 'z';
      });
  OM_set_char(o, bc_, 'a');
  testkit::Raised r = raised([&] { OM_set_char(o, bc_, 'z'); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"access_test:bc\" to out of range value z"))
      << r.message;
  // The value is tested before it is stored, so the refused 'z' leaves the 'a' in place.
  EXPECT_EQ('a', OM_ask_char(o, bc_));
  r = raised([&] { OM_ask_char(o, s_); });
  EXPECT_EQ(580002, r.code);
  EXPECT_TRUE(says(r, "Attribute \"access_test:str\" is not of character type")) << r.message;
  EXPECT_EQ(580056, raised([&] { OM_ask_char(o, c8_); }).code);
}

}  // namespace

// ---- Arrays of strings replaced by texts, plain and UTF-8, shared and unshared ----

namespace {

// Adds the UTF-8 arrays, so that with the two arrays of plain strings each kind of string is there
// both shared and unshared.
class StringArrayReplace : public StringAccess {
 protected:
  void SetUp() override {
    StringAccess::SetUp();
    vt_ = add("vt", OM_utf8_string_type, 1, dims(-1));
    svt_ = add("svt", OM_utf8_string_type, 1, dims(-1), OM_interned_string_property);
  }
  int vt_ = 0, svt_ = 0;
};

using Replace = OM_variable_object_s* (*)(const OM_attribute_s*, OM_variable_object_s*, int, int,
                                          int, const char* const*);

struct Kind {
  const char* name;
  bool utf8;
  bool shared;
};

// The texts of the array's elements, "-" for a null one.
std::vector<std::string> texts_of(OM_variable_object_s* v, bool utf8) {
  // The two string structures are different types, so the offset of the characters has to be
  // chosen by kind.
  const size_t chars = utf8 ? offsetof(OM_utf8_string_s, values) : offsetof(OM_string_s, values);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  int element = 0;
  const char* p = OM__access_vla_elements(v, &element);
  for (int i = 0; i < v->number_of_elements; ++i) {
    const char* s = nullptr;
    std::memcpy(&s, p + (size_t)i * element, sizeof s);
    // An element holds the address of the string object, and the characters begin further in. A
    // null element becomes "-" to tell it from an empty text.
    out.push_back(s == nullptr ? "-" : s + chars);
  }
  return out;
}

}  // namespace

// Runs the same steps for the four kinds of string array. The replace functions take the array, a
// start, the number of elements to remove, the number to add and the new texts, and return the
// array to keep. They do not store it in the field, so OM__store_vla must follow before the field
// is used again.
TEST_F(StringArrayReplace, GrowsShrinksAndReplacesWithCountedStringsAndUndoes) {
  const Kind kinds[] = {{"string", false, false},
                        {"interned string", false, true},
                        {"utf8 string", true, false},
                        {"interned utf8 string", true, true}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const int attribute_id = k.utf8 ? (k.shared ? svt_ : vt_) : (k.shared ? svs_ : vs_);
    const Replace replace = k.utf8 ? OM__replace_utf8_string_vla_elems : OM__replace_string_vla_elems;
    const int string_class = k.utf8 ? OM_utf8_string_c : OM_string_c;
    const int array_class = k.utf8 ? OM_utf8_string_vla_c : OM_string_vla_c;
    // Live strings are counted by class, and the checks below use the difference from base.
    auto live = [&] { return OM_ask_world()->object_counts->values[string_class]; };
    // The holders of the string of one element, or 0 when it is gone from the world's table.
    auto holders = [&](const char* text) -> int {
      OM_set_s* table = (OM_set_s*)(k.utf8 ? OM_ask_world()->utf8_string_table
                                           : OM_ask_world()->string_table);
      // The count is read through OM_string_s for UTF-8 strings too, so both structures must have
      // reference_count in the same place.
      OM_object_s* s = OM_2hash_set_lookup(table, text);
      return s == nullptr ? 0 : ((OM_string_s*)s)->reference_count;
    };
    OM_object_s* o = make();
    OM__access_s a;
    OM__access_begin(&a, nullptr, o, attribute_id, true);
    auto** field = (OM_variable_object_s**)((char*)o + a.attribute->offset);
    const int base = live();

    const char* abc[] = {"ra", "rb", nullptr, "rc"};
    OM_variable_object_s* v = replace(a.attribute, nullptr, 0, 0, 4, abc);
    OM__store_vla(o, field, v);
    ASSERT_EQ(array_class, v->isa);
    EXPECT_EQ((std::vector<std::string>{"ra", "rb", "-", "rc"}), texts_of(v, k.utf8));
    // Three strings for four elements, since a null text makes no string object.
    EXPECT_EQ(base + 3, live());

    // In the middle: "rb" goes, "rx" and a second "ra" come.
    const char* xa[] = {"rx", "ra"};
    v = replace(a.attribute, v, 1, 1, 2, xa);
    OM__store_vla(o, field, v);
    EXPECT_EQ((std::vector<std::string>{"ra", "rx", "ra", "-", "rc"}), texts_of(v, k.utf8));
    // Five elements hold ra, rx, ra, null and rc. Shared, the two "ra" are one object, which makes
    // three strings. Unshared, they are two objects, which makes four.
    EXPECT_EQ(k.shared ? base + 3 : base + 4, live());
    if (k.shared) {
      EXPECT_EQ(2, holders("ra"));
      EXPECT_EQ(0, holders("rb"));
      // Both elements hold the one shared string.
      int element = 0;
      const char* p = OM__access_vla_elements(v, &element);
      EXPECT_EQ(0, std::memcmp(p, p + 2 * element, sizeof(void*)));
    }

    // A refused resize leaves no string made for it behind.
    const char* y[] = {"ry"};
    // The array has five elements, so a start of 6 lies past its end. The live count on the next
    // line covers the unshared kinds, whose strings are not in the table and could not be found by
    // their text.
    EXPECT_EQ(580055, raised([&] { replace(a.attribute, v, 6, 0, 1, y); }).code);
    EXPECT_EQ(k.shared ? base + 3 : base + 4, live());
    EXPECT_EQ(0, holders("ry"));
    EXPECT_EQ(5, v->number_of_elements);

    // Shrinking inside a mark, then rolled back.
    const int mark = OM_place_undo_mark();
    OM_variable_object_s* shrunk = replace(a.attribute, v, 0, 3, 0, nullptr);
    OM__store_vla(o, field, shrunk);
    EXPECT_EQ((std::vector<std::string>{"-", "rc"}), texts_of(shrunk, k.utf8));
    // Elements 0 to 2 go and a null and "rc" remain, so one string is alive, whether shared or
    // not.
    EXPECT_EQ(base + 1, live());
    if (k.shared) {
      EXPECT_EQ(0, holders("ra"));
    }
    ASSERT_TRUE(OM_undo(mark));
    // The undo must return the array at its old address, because v is used again below.
    EXPECT_EQ(v, *field);
    EXPECT_EQ((std::vector<std::string>{"ra", "rx", "ra", "-", "rc"}), texts_of(*field, k.utf8));
    EXPECT_EQ(k.shared ? base + 3 : base + 4, live());
    if (k.shared) {
      EXPECT_EQ(2, holders("ra"));
    }

    // Emptied: nothing is left of the array or its strings.
    EXPECT_EQ(nullptr, replace(a.attribute, v, 0, 5, 0, nullptr));
    // The replace call returned null, but the field still holds the address of the old array until
    // null is stored in it.
    OM__store_vla(o, field, nullptr);
    EXPECT_EQ(base, live());
    EXPECT_EQ(0, holders("ra"));
    // The check runs within the loop, so that an imbalance is reported for the kind that caused
    // it.
    EXPECT_EQ(0, OM_check_storage());
  }
}
