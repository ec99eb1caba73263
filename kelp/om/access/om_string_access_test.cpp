// The string family: string attributes kept in string objects, shared through the world's
// table or not, and one-dimensional character arrays read and written as text.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/om/access/om_access_testutil.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/access/om_text_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_heap_testutil.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"

namespace {

using om_access_test::says;
using testkit::raised;

// Adds the string and character attributes before a test makes its objects. The fixtures derived
// from it run this SetUp first and then add their own, so these ids are valid in them too.
// Messages name an attribute by the text given to add, such as str3 for s3_.
class StringAccess : public om_access_test::AccessTest {
 protected:
  void SetUp() override {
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
  // Steps back from the first character to the string object around it. This works only for a text
  // that a string object holds, and must not be used on the text of a character array, whose bytes
  // have no such header in front.
  static OM_string_s* object_of(const char* chars) {
    return (OM_string_s*)(chars - offsetof(OM_string_s, values));
  }
  // The lookup adds nothing to the table, so null means that no field holds the text as a shared
  // string any more: the table drops a string when its last holder lets go.
  static OM_object_s* in_table(const char* text) {
    return OM_2hash_set_lookup((OM_set_s*)OM_ask_world()->string_table, text);
  }
  static int strings() { return OM_ask_world()->object_counts->values[OM_string_c]; }
  // Fills the fixed char[8] of o with the bytes, as a file could leave it.
  void fill_c8(OM_object_s* o, const char (&bytes)[9]) {
    OM__access_s a;
    OM__access_begin(&a, nullptr, o, c8_, true);
    // The nine characters are a literal of eight with its closing NUL, which is left out. The copy
    // goes straight into the object, past the length test of OM_set_string, and so can leave eight
    // bytes without a NUL.
    std::memcpy((char*)o + a.attribute->offset, bytes, 8);
  }
  int s_ = 0, ss_ = 0, vs_ = 0, svs_ = 0, s3_ = 0, c8_ = 0, vc_ = 0, c23_ = 0, os_ = 0, oc4_ = 0;
};

// The count follows the fields and not the writes: 2 for a and b, still 2 after a rewrite of the
// same text, 1 when a moves away, 2 on its return, and with both unset the string leaves the
// table.
TEST_F(StringAccess, ASharedStringIsCountedByTheFieldsThatHoldIt) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_string(a, ss_, "shared text");
  OM_set_string(b, ss_, "shared text");
  const char* held = OM_ask_string(a, ss_);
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
  EXPECT_EQ(nullptr, in_table("shared text"));
  EXPECT_STREQ("", OM_ask_string(a, ss_));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringAccess, AnUnsharedStringIsNewEachTimeAndUnsetReadsEmpty) {
  OM_object_s* o = make();
  const char* unset = OM_ask_string(o, s_);
  ASSERT_NE(nullptr, unset);
  EXPECT_STREQ("", unset);
  EXPECT_EQ(0, OM_ask_string_length(o, s_));
  // Taken after the unset read, so the final count says that two writes left one string object,
  // the second having replaced the first.
  const int before = strings();
  OM_set_string(o, s_, "abc");
  const OM_string_s* first = object_of(OM_ask_string(o, s_));
  EXPECT_EQ(OM_unshared_string_count, first->reference_count);
  // number_of_elements counts the closing NUL, 3 + 1 = 4, while OM_ask_string_length gives 3.
  EXPECT_EQ(4, first->number_of_elements);
  OM_set_string(o, s_, "abc");
  // Only the address is compared, as the first object is gone by now. The new string has to be
  // made before the old one is let go, or the freed block could come back at the same address.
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
  // Eight characters and a NUL need nine bytes. The refusal must come before the first byte is
  // copied, as the old text is read back unchanged.
  testkit::Raised r = raised([&] { OM_set_string(o, c8_, "abcdefgh"); });
  EXPECT_EQ(580050, r.code);
  EXPECT_TRUE(says(r, "String too long for array of characters")) << r.message;
  EXPECT_STREQ("abcdefg", OM_ask_string(o, c8_));
  // The text ends at the first NUL, so the four bytes after it are neither counted nor shown.
  fill_c8(o, "abc\0wxyz");
  EXPECT_EQ(3, OM_ask_string_length(o, c8_));
  EXPECT_STREQ("abc", OM_ask_string(o, c8_));
  // Eight bytes without a NUL are no text: neither its length nor the text is handed out.
  fill_c8(o, "abcdefgh");
  r = raised([&] { OM_ask_string_length(o, c8_); });
  EXPECT_EQ(580051, r.code);
  EXPECT_TRUE(says(r, "OM_ask_string_length on char array with no NULL in it")) << r.message;
  EXPECT_EQ(580051, raised([&] { OM_ask_string(o, c8_); }).code);
}

TEST_F(StringAccess, AVariableCharacterArrayIsReplacedWhole) {
  // The array is made to the size of the text with its NUL: 11 + 1 = 12, then 5 + 1 = 6. A shorter
  // text shortens the array, so no tail of the longer one is left behind it.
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
  for (int attribute : {c8_, vc_, oc4_, s_}) {
    EXPECT_EQ(nullptr, OM_set_string(o, attribute, nullptr));
    EXPECT_STREQ("", OM_ask_string(o, attribute));
    EXPECT_EQ(0, OM_ask_string_length(o, attribute));
  }
  EXPECT_EQ(1, OM_vask_array_length(o, vc_, 0));
}

TEST_F(StringAccess, OptionalStringsLiveInHolders) {
  OM_object_s* o = make();
  // An optional attribute that was not set is refused with 580152, unlike a plain one, which reads
  // as empty. The first write makes the holder; for oc4 it has four bytes, so "abc" fits with its
  // NUL and "abcd" does not.
  EXPECT_EQ(580152, raised([&] { OM_ask_string(o, os_); }).code);
  EXPECT_EQ(580152, raised([&] { OM_ask_string_length(o, oc4_); }).code);
  OM_set_string(o, os_, "held");
  EXPECT_STREQ("held", OM_ask_string(o, os_));
  EXPECT_EQ(4, OM_ask_string_length(o, os_));
  OM_set_string(o, oc4_, "abc");
  EXPECT_STREQ("abc", OM_ask_string(o, oc4_));
  EXPECT_EQ(580050, raised([&] { OM_set_string(o, oc4_, "abcd"); }).code);
  EXPECT_STREQ("abc", OM_ask_string(o, oc4_));
}

TEST_F(StringAccess, CopiesBelongToTheCaller) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "copied");
  // Both calls give new blocks that the caller must release with SM_free. Changing the attribute
  // afterwards must not reach them, and an empty text is copied to a block of its own as well.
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
  SM_free(empty);
}

TEST_F(StringAccess, StringArraysTakeRunsWithoutGaps) {
  OM_object_s* o = make();
  const char* abc[3] = {"a", "b", "c"};
  OM_set_strings(o, vs_, 0, 3, abc);
  // A start of 5 with three elements would leave 3 and 4 without a value. Start 3 equals the
  // length, so the next write appends, 3 + 2 = 5, and the array reads abcab.
  testkit::Raised r = raised([&] { OM_set_strings(o, vs_, 5, 1, abc); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to leave gap in variable attribute: start = 5, length = 3"))
      << r.message;
  OM_set_strings(o, vs_, 3, 2, abc);
  const char* out[5];
  OM_ask_strings(o, vs_, 0, 5, out);
  std::string all;
  for (const char* t : out) all += t;
  EXPECT_EQ("abcab", all);
  // A read of three elements from 1 would end at 3, past the last index 2. The later write fills 1
  // and 2 of the fixed array, and element 0, still unset, reads as empty.
  r = raised([&] { OM_ask_strings(o, s3_, 1, 3, out); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Bad arguments to OM_ask_strings start = 1 number = 3 length of attribute = 3"))
      << r.message;
  OM_set_strings(o, s3_, 1, 2, abc);
  OM_ask_strings(o, s3_, 0, 3, out);
  EXPECT_STREQ("", out[0]);
  EXPECT_STREQ("b", out[2]);
  // An interned array counts each element once.
  const char* same[2] = {"dup", "dup"};
  OM_set_strings(o, svs_, 0, 2, same);
  OM_ask_strings(o, svs_, 0, 2, out);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(2, object_of(out[0])->reference_count);
}

// After the mark both fields let "kept" go, which takes its count from 2 to 0. Undo has to bring
// back the same object at the same address with a count of 2, drop "changed" from the table, and
// restore the bytes of both character arrays.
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
  EXPECT_EQ(nullptr, in_table("changed"));
  EXPECT_EQ(0, OM_check_storage());
}

// Every refusal of the string family's whole-text operations, with its code and its words;
// none of them changes anything.
TEST_F(StringAccess, RefusalsNameTheClassAndTheAttribute) {
  OM_object_s* o = make();
  const char* out[2];
  const char* in[2] = {"a", "b"};
  const char* abc[3] = {"a", "b", "c"};
  OM_set_strings(o, vs_, 0, 3, abc);
  OM_set_string(o, c8_, "before");
  // Code and words are checked apart because they do not go together one to one: the same words
  // about string/character type come with 580052 from the reads and writes of text and with 580002
  // from the length query. The length of 3 in the texts is that of the fixed str3 or of the vstr
  // filled above.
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
       "Bad arguments to OM_ask_strings start = -1 number = 1 length of attribute = 3"},
      {"write negative count", [&] { OM_set_strings(o, vs_, 0, -2, in); }, 580009,
       "Bad arguments to OM_ask_strings start = 0 number = -2 length of attribute = 3"},
      {"write gap", [&] { OM_set_strings(o, vs_, 4, 1, in); }, 580009,
       "Attempt to leave gap in variable attribute: start = 4, length = 3"},
      {"write type", [&] { OM_set_strings(o, i_, 0, 1, in); }, 580052,
       "Attribute \"access_test:i\" is not of string/character type"},
      {"set type", [&] { OM_set_string(o, d_, "x"); }, 580052,
       "Attribute \"access_test:d\" is not of string/character type"},
      {"set too long", [&] { OM_set_string(o, c8_, "abcdefgh"); }, 580050,
       "String too long for array of characters"},
      {"length type", [&] { OM_ask_string_length(o, i_); }, 580002,
       "Attribute \"access_test:i\" is not of string/character type"},
      {"length of a string array", [&] { OM_ask_string_length(o, vs_); }, 580056,
       "Attribute \"access_test:vstr\" is not a simple string"},
      {"length absent", [&] { OM_ask_string_length(o, os_); }, 580152,
       "Attribute \"ostr\" is not present"},
      {"read type", [&] { OM_ask_strings(o, i_, 0, 1, out); }, 580052,
       "Attribute \"access_test:i\" is not of string/character type"},
      {"read past variable", [&] { OM_ask_strings(o, vs_, 2, 2, out); }, 580009,
       "Bad arguments to OM_ask_strings start = 2 number = 2 length of attribute = 3"},
      {"read negative", [&] { OM_ask_strings(o, vs_, -1, 1, out); }, 580009,
       "Bad arguments to OM_ask_strings start = -1 number = 1 length of attribute = 3"},
      {"element past variable", [&] { OM_vask_string_elem(o, vs_, 1, 3); }, 580009,
       "3 out of range 0..2 for dimension 0 of attribute \"access_test:vstr\""},
      {"character of an element past variable", [&] { OM_vask_char_elem(o, vs_, 2, 3, 0); },
       580009, "3 out of range 0..2 for dimension 0 of attribute \"access_test:vstr\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << r.message;
    EXPECT_TRUE(says(r, row.text)) << r.message;
  }
  OM_ask_strings(o, vs_, 0, 3, out);
  EXPECT_STREQ("a", out[0]);
  EXPECT_EQ(3, OM_vask_array_length(o, vs_, 0));
  EXPECT_STREQ("before", OM_ask_string(o, c8_));
  EXPECT_FALSE(OM_is_opt_att_present(o, os_));
}

}  // namespace

namespace {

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

TEST_F(CharAccess, ACharacterOfAStringIsOneSubscriptMore) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "xyz");
  EXPECT_EQ('y', OM_vask_char_elem(o, s_, 1, 1));
  // The text has subscripts 0..2; its NUL at 3 is no character for this call. In a fixed array the
  // eight bytes themselves are the range, so 3 is the second l of "hello" and 8 is the first index
  // refused.
  testkit::Raised r = raised([&] { OM_vask_char_elem(o, s_, 1, 3); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "3 out of range 0..2 for dimension 0 of attribute \"access_test:str\""))
      << r.message;
  // An unset string has no character at all.
  EXPECT_EQ(580009, raised([&] { OM_vask_char_elem(o, ss_, 1, 0); }).code);
  const char* abc[2] = {"ab", "cde"};
  OM_set_strings(o, s3_, 0, 2, abc);
  // The first subscript picks the string, the last the character: element 1 is "cde" and its
  // character 2 is e. One subscript too few is refused by count, not read as a character of the
  // first string.
  EXPECT_EQ('e', OM_vask_char_elem(o, s3_, 2, 1, 2));
  EXPECT_EQ(580056, raised([&] { OM_vask_char_elem(o, s3_, 1, 1); }).code);
  OM_set_string(o, c8_, "hello");
  EXPECT_EQ('l', OM_vask_char_elem(o, c8_, 1, 3));
  EXPECT_EQ(580009, raised([&] { OM_vask_char_elem(o, c8_, 1, 8); }).code);
}

TEST_F(CharAccess, RunsOfCharactersCarryNoNulAndKeepTheLength) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "abcd");
  OM_set_chars(o, s_, 2, 2, "xy");
  EXPECT_STREQ("abxy", OM_ask_string(o, s_));
  // Characters 3 and 4 are asked for but the text ends at 3, as its NUL does not belong to the
  // run's range. The run is refused whole, so not even the x is written.
  testkit::Raised r = raised([&] { OM_set_chars(o, s_, 3, 2, "xy"); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Bad arguments to OM_set_chars start = 3 number = 2 length of attribute = 4"))
      << r.message;
  EXPECT_STREQ("abxy", OM_ask_string(o, s_));
  // The filler shows that a read of two characters writes two bytes and adds no NUL.
  char buffer[4] = {'#', '#', '#', '#'};
  OM_ask_chars(o, s_, 1, 2, buffer);
  EXPECT_EQ(std::string("bx##"), std::string(buffer, 4));
  r = raised([&] { OM_ask_chars(o, s_, 3, 2, buffer); });
  EXPECT_TRUE(says(r, "Bad arguments to OM_ask_chars start = 3 number = 2 length of attribute = 4"))
      << r.message;
  OM_set_string(o, c8_, "abc");
  // This run lies behind the NUL at 3, so the bytes become abc, NUL, uvw and the text still reads
  // "abc". The strings compared next are built with a length because they contain that NUL.
  OM_set_chars(o, c8_, 4, 3, "uvw");
  OM_ask_chars(o, c8_, 3, 4, buffer);
  EXPECT_EQ(std::string("\0uvw", 4), std::string(buffer, 4));
  EXPECT_STREQ("abc", OM_ask_string(o, c8_));
  // A shared string is never edited in place: every holder would see it.
  OM_set_string(o, ss_, "shared");
  r = raised([&] { OM_set_chars(o, ss_, 0, 1, "S"); });
  EXPECT_EQ(580147, r.code);
  EXPECT_TRUE(says(r, "Attribute \"sstr\" in \"access_test\" is shared and can not be editted"))
      << r.message;
  EXPECT_STREQ("shared", OM_ask_string(o, ss_));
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
        // The value comes untyped, so the type is looked at before the cast to a character; values
        // of other types pass.
        return type != OM_char_type || *(const char*)value != 'z';
      });
  OM_set_char(o, bc_, 'a');
  testkit::Raised r = raised([&] { OM_set_char(o, bc_, 'z'); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"access_test:bc\" to out of range value z"))
      << r.message;
  EXPECT_EQ('a', OM_ask_char(o, bc_));
  r = raised([&] { OM_ask_char(o, s_); });
  EXPECT_EQ(580002, r.code);
  EXPECT_TRUE(says(r, "Attribute \"access_test:str\" is not of character type")) << r.message;
  EXPECT_EQ(580056, raised([&] { OM_ask_char(o, c8_); }).code);
}

}  // namespace

// ---- Arrays of strings replaced by texts, plain and UTF-8, shared and unshared ----

namespace {

// Works one level below the OM_set calls: the test finds the field itself, calls the replace
// functions on the array and stores the result. The UTF-8 attributes are added here to pair with
// vstr and svstr.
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
  // An element points to the string object, so the characters are found by an offset that depends
  // on the string's class.
  const size_t chars = utf8 ? offsetof(OM_utf8_string_s, values) : offsetof(OM_string_s, values);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  int element = 0;
  const char* p = OM__access_vla_elements(v, &element);
  for (int i = 0; i < v->number_of_elements; ++i) {
    const char* s = nullptr;
    std::memcpy(&s, p + (size_t)i * element, sizeof s);
    out.push_back(s == nullptr ? "-" : s + chars);
  }
  return out;
}

}  // namespace

// Replace takes an array, a start, a number to remove, a number to add and the new texts, and
// returns the array to keep, or null when nothing is left. The caller must put that result into
// the field with OM__store_vla before the field is read again. Each kind runs the same steps:
// fill, replace in the middle, refuse, shrink, undo, empty.
TEST_F(StringArrayReplace, GrowsShrinksAndReplacesWithCountedStringsAndUndoes) {
  const Kind kinds[] = {{"string", false, false},
                        {"interned string", false, true},
                        {"utf8 string", true, false},
                        {"interned utf8 string", true, true}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const int attribute_id = k.utf8 ? (k.shared ? svt_ : vt_) : (k.shared ? svs_ : vs_);
    // Replaced UTF-8 strings are new whatever the attribute; plain ones follow its property.
    const bool shares = k.shared && !k.utf8;
    const Replace replace = k.utf8 ? OM__replace_utf8_string_vla_elems : OM__replace_string_vla_elems;
    const int string_class = k.utf8 ? OM_utf8_string_c : OM_string_c;
    const int array_class = k.utf8 ? OM_utf8_string_vla_c : OM_string_vla_c;
    auto live = [&] { return OM_ask_world()->object_counts->values[string_class]; };
    // The holders of the string of one element, or 0 when it is gone from the world's table.
    auto holders = [&](const char* text) -> int {
      OM_set_s* table = (OM_set_s*)(k.utf8 ? OM_ask_world()->utf8_string_table
                                           : OM_ask_world()->string_table);
      OM_object_s* s = OM_2hash_set_lookup(table, text);
      // The count is read only for a string that is found. For the UTF-8 kinds the checks expect
      // 0, as their new strings do not enter the table.
      return s == nullptr ? 0 : ((OM_string_s*)s)->reference_count;
    };
    OM_object_s* o = make();
    OM__access_s a;
    OM__access_begin(&a, nullptr, o, attribute_id, true);
    auto** field = (OM_variable_object_s**)((char*)o + a.attribute->offset);
    const int base = live();

    const char* abc[] = {"ra", "rb", nullptr, "rc"};
    // A null array with start 0 and nothing to remove is the way to make the first one. The null
    // text becomes a null element and needs no string, so four elements add three strings.
    OM_variable_object_s* v = replace(a.attribute, nullptr, 0, 0, 4, abc);
    OM__store_vla(o, field, v);
    ASSERT_EQ(array_class, v->isa);
    EXPECT_EQ((std::vector<std::string>{"ra", "rb", "-", "rc"}), texts_of(v, k.utf8));
    EXPECT_EQ(base + 3, live());

    // In the middle: "rb" goes, "rx" and a second "ra" come.
    const char* xa[] = {"rx", "ra"};
    v = replace(a.attribute, v, 1, 1, 2, xa);
    OM__store_vla(o, field, v);
    EXPECT_EQ((std::vector<std::string>{"ra", "rx", "ra", "-", "rc"}), texts_of(v, k.utf8));
    // From three strings rb goes, leaving two. Unshared, rx and the second ra add two, giving 4;
    // shared, ra is already there and has its count raised to 2, so only rx adds one, giving 3.
    EXPECT_EQ(shares ? base + 3 : base + 4, live());
    if (shares) {
      EXPECT_EQ(2, holders("ra"));
      EXPECT_EQ(0, holders("rb"));
      // Both elements hold the one shared string.
      int element = 0;
      const char* p = OM__access_vla_elements(v, &element);
      EXPECT_EQ(0, std::memcmp(p, p + 2 * element, sizeof(void*)));
    }

    // A refused resize leaves no string made for it behind.
    const char* y[] = {"ry"};
    EXPECT_EQ(580055, raised([&] { replace(a.attribute, v, 6, 0, 1, y); }).code);
    EXPECT_EQ(shares ? base + 3 : base + 4, live());
    EXPECT_EQ(0, holders("ry"));
    EXPECT_EQ(5, v->number_of_elements);

    // Shrinking inside a mark, then rolled back.
    const int mark = OM_place_undo_mark();
    // Removes ra, rx and ra, which leaves the null and rc and so one string, whether shared or
    // not. The undo must give the field the old array at its old address, since v is used again
    // below.
    OM_variable_object_s* shrunk = replace(a.attribute, v, 0, 3, 0, nullptr);
    OM__store_vla(o, field, shrunk);
    EXPECT_EQ((std::vector<std::string>{"-", "rc"}), texts_of(shrunk, k.utf8));
    EXPECT_EQ(base + 1, live());
    if (shares) {
      EXPECT_EQ(0, holders("ra"));
    }
    ASSERT_TRUE(OM_undo(mark));
    EXPECT_EQ(v, *field);
    EXPECT_EQ((std::vector<std::string>{"ra", "rx", "ra", "-", "rc"}), texts_of(*field, k.utf8));
    EXPECT_EQ(shares ? base + 3 : base + 4, live());
    if (shares) {
      EXPECT_EQ(2, holders("ra"));
    }

    // Emptied: nothing is left of the array or its strings.
    EXPECT_EQ(nullptr, replace(a.attribute, v, 0, 5, 0, nullptr));
    // The replace above gave null in place of an array with no elements, so the field has to be
    // cleared too, or it would go on pointing to v.
    OM__store_vla(o, field, nullptr);
    EXPECT_EQ(base, live());
    EXPECT_EQ(0, holders("ra"));
    EXPECT_EQ(0, OM_check_storage());
  }
}

// ---- Elements, rows, single characters and runs in every shape ----

namespace {

// Adds further shapes: two-dimensional arrays with either dimension variable, optional arrays,
// whose elements live in a holder, and bounded ones, whose writes pass the value hook.
class StringElems : public StringAccess {
 protected:
  void SetUp() override {
    StringAccess::SetUp();
    s23_ = add("s23", OM_string_type, 2, dims(2, 3));
    vrows_ = add("vrows", OM_char_type, 2, dims(2, -1));
    rows4_ = add("rows4", OM_char_type, 2, dims(-1, 4));
    os3_ = add("os3", OM_string_type, 1, dims(3), OM_optional_property);
    ovs_ = add("ovs", OM_string_type, 1, dims(-1), OM_optional_property);
    oivs_ = add("oivs", OM_string_type, 1, dims(-1),
                OM_optional_property | OM_interned_string_property);
    oc24_ = add("oc24", OM_char_type, 2, dims(2, 4), OM_optional_property);
    ovc_ = add("ovc", OM_char_type, 1, dims(-1), OM_optional_property);
    bs_ = add("bs", OM_string_type, 0, nullptr, OM_upper_bound_property);
    bvs_ = add("bvs", OM_string_type, 1, dims(-1), OM_upper_bound_property);
    bc23_ = add("bc23", OM_char_type, 2, dims(2, 3), OM_lower_bound_property);
    bvc_ = add("bvc", OM_char_type, 1, dims(-1), OM_lower_bound_property);
    vtext_ = add("vtext", OM_utf8_string_type, 1, dims(-1));
  }
  // The rows' texts of a two-dimensional char array, through the plural read.
  static std::vector<std::string> rows_of(OM_object_s* o, int attribute, int n) {
    // The strings are built from the pointers the read returns, so this relies on null elements
    // being read as empty texts. n must not exceed the number of rows, or the read is refused and
    // nothing is built.
    std::vector<const char*> out((size_t)n);
    OM_ask_strings(o, attribute, 0, n, out.data());
    return std::vector<std::string>(out.begin(), out.end());
  }
  int s23_ = 0, vrows_ = 0, rows4_ = 0, os3_ = 0, ovs_ = 0, oivs_ = 0, oc24_ = 0, ovc_ = 0;
  int bs_ = 0, bvs_ = 0, bc23_ = 0, bvc_ = 0, vtext_ = 0;
};

using testkit::Raised;

struct Refusal {
  const char* what;
  std::function<void()> call;
  int code;
  const char* text;
};

void expect_refusals(const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.what);
    const Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << r.message;
    EXPECT_TRUE(says(r, row.text)) << r.message;
  }
}

// One element of each shape written and read back; its neighbours stay unset.
TEST_F(StringElems, EveryShapeTakesAndGivesOneElement) {
  OM_object_s* o = make();
  const char* two[2] = {"", ""};
  // Two empty texts give the variable arrays two elements, so a write to element 1 replaces one
  // and element 0 is there as its neighbour.
  OM_set_strings(o, vs_, 0, 2, two);
  OM_set_strings(o, svs_, 0, 2, two);
  const struct {
    const char* what;
    int attribute;
    std::vector<int> at;
    std::vector<int> neighbour;
  } rows[] = {
      {"fixed strings", s3_, {1}, {2}},
      {"two dimensions", s23_, {1, 2}, {0, 2}},
      {"variable strings", vs_, {1}, {0}},
      {"interned strings", svs_, {1}, {0}},
      {"optional fixed strings", os3_, {2}, {0}},
      {"row of a fixed char array", c23_, {1}, {0}},
      {"variable row", vrows_, {1}, {0}},
      {"the one row of a char array", c8_, {}, {}},
      {"optional row", oc24_, {1}, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A one-dimensional character array is a single row and takes no subscripts here, so n is 0
    // and there is no neighbour to read.
    const int n = (int)row.at.size();
    EXPECT_STREQ("ab", OM_set_string_elem(o, row.attribute, "ab", n, row.at.data()));
    EXPECT_STREQ("ab", OM_ask_string_elem(o, row.attribute, n, row.at.data()));
    if (n > 0) {
      EXPECT_STREQ("", OM_ask_string_elem(o, row.attribute, n, row.neighbour.data()));
    }
  }
  EXPECT_STREQ("ab", OM_vask_string_elem(o, s23_, 2, 1, 2));
  EXPECT_STREQ("cd", OM_vset_string_elem(o, s23_, "cd", 2, 0, 0));
  EXPECT_STREQ("cd", OM_vask_string_elem(o, s23_, 2, 0, 0));
  // A variable row holds the text and its NUL, and no more.
  EXPECT_EQ(3, OM_vask_array_length(o, vrows_, 1, 1));
  // Row 0 was not written and has no elements, not even a NUL, yet the loop read it as an empty
  // text.
  EXPECT_EQ(0, OM_vask_array_length(o, vrows_, 1, 0));
  // The interned element holds the table's string, counted once.
  EXPECT_EQ(in_table("ab"), (OM_object_s*)object_of(OM_vask_string_elem(o, svs_, 1, 1)));
  // Other attributes hold "ab" too, but in string objects or bytes of their own, so the count is
  // 1.
  EXPECT_EQ(1, object_of(OM_vask_string_elem(o, svs_, 1, 1))->reference_count);
  // An optional array's holder holds unshared strings.
  EXPECT_EQ(OM_unshared_string_count, object_of(OM_vask_string_elem(o, os3_, 1, 2))->reference_count);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringElems, ElementRefusalsComeBeforeAnyChange) {
  OM_object_s* o = make();
  const int bad_row[1] = {2};
  // An empty variable array has the range 0..-1, so even subscript 0 is refused for a string. In
  // c23 a row has three bytes, and "abc" needs four; in oc24 it has four, and "abcd" needs five.
  // The empty optional array may grow by one element at a time, which makes subscript 1 a step too
  // far.
  const std::vector<Refusal> rows = {
      {"type", [&] { OM_vask_string_elem(o, i_, 0); }, 580052,
       "Attribute \"access_test:i\" is not of string type"},
      {"string count", [&] { OM_vask_string_elem(o, s23_, 1, 0); }, 580056,
       "Bad number of subscripts 1 for attribute \"access_test:s23\""},
      {"row count", [&] { OM_vset_string_elem(o, c23_, "x", 2, 0, 0); }, 580056,
       "Bad number of subscripts 2 for attribute \"access_test:c23\""},
      {"33", [&] { OM_vask_string_elem(o, s3_, 33, 0); }, 580056, "nsubscripts 33 is too big"},
      {"fixed range", [&] { OM_ask_string_elem(o, c23_, 1, bad_row); }, 580009,
       "2 out of range 0..1 for dimension 0 of attribute \"c23\""},
      {"never lengthened", [&] { OM_vset_string_elem(o, vs_, "x", 1, 0); }, 580009,
       "0 out of range 0..-1 for dimension 0 of attribute \"access_test:vstr\""},
      {"fixed row too long", [&] { OM_vset_string_elem(o, c23_, "abc", 1, 0); }, 580050,
       "String too long for fixed char array \"c23\""},
      {"absent optional", [&] { OM_vask_string_elem(o, os3_, 1, 0); }, 580152,
       "Attribute \"os3\" is not present"},
      {"optional by more than a step", [&] { OM_vset_string_elem(o, ovs_, "x", 1, 1); }, 580009,
       "Attempt to non-incrementally extend optional attribute \"ovs\" from 0 to 1 (more than "
       "max inc 1)"},
      {"optional row too long", [&] { OM_vset_string_elem(o, oc24_, "abcd", 1, 1); }, 580050,
       "String too long for array of characters"},
  };
  expect_refusals(rows);
  EXPECT_EQ(0, OM_ask_array_length(o, oc24_, 0, nullptr));
  // A row read as text holds its NUL.
  OM_vset_char_elem(o, c23_, 'x', 2, 1, 0);
  OM_vset_char_elem(o, c23_, 'y', 2, 1, 1);
  OM_vset_char_elem(o, c23_, 'z', 2, 1, 2);
  // The three bytes of row 1 are now letters, so there is no NUL to end a text and the read is
  // refused. Row 0 is judged by its own bytes and still reads as empty.
  const Raised r = raised([&] { OM_vask_string_elem(o, c23_, 1, 1); });
  EXPECT_EQ(580051, r.code);
  EXPECT_TRUE(says(r, "OM_ask_string_elem on char array with no NULL in it")) << r.message;
  EXPECT_STREQ("", OM_vask_string_elem(o, c23_, 1, 0));
  EXPECT_EQ(0, OM_check_storage());
}

// A null text has no NUL-terminated bytes to copy: a char array or row takes it as "", and a
// string attribute is unset by it.
TEST_F(StringElems, ANullTextIsEmptyInEveryCharacterWrite) {
  OM_object_s* o = make();
  const char* full[2] = {"ab", "cd"};
  const char* nulls[2] = {nullptr, nullptr};
  OM_set_strings(o, c23_, 0, 2, full);
  OM_set_strings(o, vrows_, 0, 2, full);
  OM_set_strings(o, oc24_, 0, 2, full);
  OM_set_strings(o, vs_, 0, 2, full);
  // Full texts were written first, so an empty result shows that the nulls really replaced them.
  OM_set_strings(o, c23_, 0, 2, nulls);
  OM_set_strings(o, vrows_, 0, 2, nulls);
  OM_set_strings(o, oc24_, 0, 2, nulls);
  OM_set_strings(o, vs_, 0, 2, nulls);
  for (int attribute : {c23_, vrows_, oc24_, vs_})
    EXPECT_EQ((std::vector<std::string>{"", ""}), rows_of(o, attribute, 2)) << attribute;
  // A null text leaves a variable row with its NUL, length 1, where a row that was not written has
  // length 0.
  EXPECT_EQ(1, OM_vask_array_length(o, vrows_, 1, 0));
  OM_set_strings(o, c23_, 0, 2, full);
  OM_set_string(o, c8_, "abc");
  OM_set_string(o, vc_, "abc");
  const int row[1] = {1};
  EXPECT_EQ(nullptr, OM_set_string_elem(o, c23_, nullptr, 1, row));
  EXPECT_EQ(nullptr, OM_set_string_elem(o, c8_, nullptr, 0, nullptr));
  EXPECT_EQ(nullptr, OM_set_string_elem(o, vc_, nullptr, 0, nullptr));
  EXPECT_EQ(nullptr, OM_set_string_elem(o, oc24_, nullptr, 1, row));
  EXPECT_EQ((std::vector<std::string>{"ab", ""}), rows_of(o, c23_, 2));
  EXPECT_STREQ("", OM_ask_string(o, c8_));
  EXPECT_STREQ("", OM_ask_string(o, vc_));
  EXPECT_STREQ("", OM_vask_string_elem(o, oc24_, 1, 1));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringElems, RowsOfTwoDimensionalCharArraysAreTexts) {
  OM_object_s* o = make();
  // "cde" takes four bytes with its NUL. That fills a row of rows4 or oc24, sets a variable row's
  // length to 4, and is too long for c23, whose rows have three bytes; hence the shorter texts for
  // c23.
  const char* texts[3] = {"ab", "cde", ""};
  const char* short_texts[2] = {"ab", "cd"};
  const char* second_too_long[2] = {"xy", "cde"};
  // Fixed rows, variable rows, a variable number of fixed rows and an optional array's rows.
  OM_set_strings(o, c23_, 0, 2, short_texts);
  OM_set_strings(o, vrows_, 0, 2, texts);
  OM_set_strings(o, rows4_, 0, 3, texts);
  OM_set_strings(o, oc24_, 1, 1, texts + 1);
  EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), rows_of(o, c23_, 2));
  EXPECT_EQ((std::vector<std::string>{"ab", "cde"}), rows_of(o, vrows_, 2));
  EXPECT_EQ((std::vector<std::string>{"ab", "cde", ""}), rows_of(o, rows4_, 3));
  EXPECT_EQ((std::vector<std::string>{"", "cde"}), rows_of(o, oc24_, 2));
  EXPECT_EQ(3, OM_vask_array_length(o, vrows_, 1, 0));
  EXPECT_EQ(4, OM_vask_array_length(o, vrows_, 1, 1));
  EXPECT_EQ(3, OM_vask_array_length(o, rows4_, 0));
  // A run from the end lengthens the variable first dimension; past it, it leaves a gap.
  OM_set_strings(o, rows4_, 3, 1, texts);
  // Start 3 equalled the length, so the run appended a fourth row; start 5 below would leave row 4
  // without a value.
  EXPECT_EQ(4, OM_vask_array_length(o, rows4_, 0));
  const char* out[1];
  const std::vector<Refusal> rows = {
      {"gap", [&] { OM_set_strings(o, rows4_, 5, 1, texts); }, 580009,
       "Attempt to leave gap in variable attribute: start = 5, length = 4"},
      {"past fixed rows", [&] { OM_set_strings(o, c23_, 1, 2, texts); }, 580009,
       "Bad arguments to OM_ask_strings start = 1 number = 2 length of attribute = 2"},
      {"read past", [&] { OM_ask_strings(o, rows4_, 4, 1, out); }, 580009,
       "Bad arguments to OM_ask_strings start = 4 number = 1 length of attribute = 4"},
      {"row too long", [&] { OM_set_strings(o, c23_, 0, 2, second_too_long); }, 580050,
       "String too long for array of characters"},
      {"write shape", [&] { OM_set_strings(o, c8_, 0, 1, texts); }, 580056,
       "Attribute \"access_test:c8\" is not a 2d character array"},
      {"read shape", [&] { OM_ask_strings(o, c8_, 0, 1, out); }, 580056,
       "Attribute \"access_test:c8\" is not a 2 dimensional character array"},
      {"absent optional", [&] { OM_ask_strings(make(), oc24_, 0, 1, out); }, 580152,
       "Attribute \"oc24\" is not present"},
  };
  expect_refusals(rows);
  // The run whose second row is too long wrote not even its first.
  EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), rows_of(o, c23_, 2));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(StringElems, UndoReturnsRowsAndElements) {
  OM_object_s* o = make();
  const char* before[2] = {"ab", "cd"};
  const char* after[2] = {"longer", "x"};
  OM_set_strings(o, vrows_, 0, 2, before);
  OM_set_strings(o, rows4_, 0, 2, before);
  OM_set_strings(o, svs_, 0, 2, before);
  const int mark = OM_place_undo_mark();
  // The rows change size in both directions, from 3 elements to 7 and from 3 to 2, so the undo has
  // to bring back lengths as well as bytes.
  OM_set_strings(o, vrows_, 0, 2, after);
  const char* grown[2] = {"xyz", "w"};
  OM_set_strings(o, rows4_, 1, 2, grown);
  EXPECT_EQ(3, OM_vask_array_length(o, rows4_, 0));
  OM_vset_string_elem(o, svs_, "x", 1, 0);
  // Row 1 now holds x and its NUL, so subscript 2 is its end and Z is appended: a second change to
  // the same row under one mark.
  OM_vset_char_elem(o, vrows_, 'Z', 2, 1, 2);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), rows_of(o, vrows_, 2));
  EXPECT_EQ(2, OM_vask_array_length(o, rows4_, 0));
  EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), rows_of(o, rows4_, 2));
  EXPECT_STREQ("ab", OM_vask_string_elem(o, svs_, 1, 0));
  EXPECT_EQ(nullptr, in_table("x"));
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace

namespace {

class CharElems : public StringElems {
 protected:
  void SetUp() override {
    StringElems::SetUp();
    oc8r_ = add("oc8r", OM_char_type, 1, dims(8), OM_optional_property);
  }
  int oc8r_ = 0;
};

TEST_F(CharElems, ACharacterIsSetInPlaceOrAtTheEndOfAVariableRow) {
  OM_object_s* o = make();
  OM_set_string(o, c8_, "abc");
  EXPECT_EQ('X', OM_vset_char_elem(o, c8_, 'X', 1, 1));
  EXPECT_STREQ("aXc", OM_ask_string(o, c8_));
  // A variable array: in place below its length, appended at it, a gap refused.
  OM_set_string(o, vc_, "ab");
  // The array holds a, b and NUL, so subscript 2 replaces the NUL and the length stays 3. It is
  // then no text, which is why it is read as characters; the NUL appended at 3 further down makes
  // it one again.
  OM_vset_char_elem(o, vc_, 'c', 1, 2);
  EXPECT_EQ(3, OM_vask_array_length(o, vc_, 0));
  char got[3];
  OM_ask_chars(o, vc_, 0, 3, got);
  EXPECT_EQ(std::string("abc"), std::string(got, 3));
  OM_vset_char_elem(o, vc_, '\0', 1, 3);
  EXPECT_STREQ("abc", OM_ask_string(o, vc_));
  EXPECT_EQ(580055, raised([&] { OM_vset_char_elem(o, vc_, 'x', 1, 5); }).code);
  // A row of a two-dimensional array, fixed and variable.
  OM_vset_char_elem(o, c23_, 'r', 2, 1, 0);
  EXPECT_EQ('r', OM_vask_char_elem(o, c23_, 2, 1, 0));
  OM_vset_char_elem(o, vrows_, 'v', 2, 1, 0);
  EXPECT_EQ(1, OM_vask_array_length(o, vrows_, 1, 1));
  EXPECT_EQ('v', OM_vask_char_elem(o, vrows_, 2, 1, 0));
  // An optional array grows its holder by one step: the whole fixed array.
  OM_vset_char_elem(o, oc8r_, 'o', 1, 5);
  EXPECT_EQ(8, OM_vask_array_length(o, oc8r_, 0));
  EXPECT_EQ('o', OM_vask_char_elem(o, oc8r_, 1, 5));
  EXPECT_EQ('\0', OM_vask_char_elem(o, oc8r_, 1, 4));
  OM_vset_char_elem(o, ovc_, 'p', 1, 0);
  // A variable optional array grows one element at a time: p made the length 1, so 1 is the next
  // place and 2 is refused.
  const Raised r = raised([&] { OM_vset_char_elem(o, ovc_, 'q', 1, 2); });
  EXPECT_EQ(580055, r.code);
  EXPECT_TRUE(says(r, "Attempt to non-incrementally extend optional attribute \"ovc\""))
      << r.message;
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CharElems, ACharacterOfAStringIsEditedInPlace) {
  OM_object_s* o = make();
  OM_set_string(o, s_, "xyz");
  // The object's address is kept to show that an edit of one character changes the string where it
  // stands, while a whole write makes a new one.
  const OM_string_s* held = object_of(OM_ask_string(o, s_));
  EXPECT_EQ('Q', OM_vset_char_elem(o, s_, 'Q', 1, 1));
  EXPECT_STREQ("xQz", OM_ask_string(o, s_));
  EXPECT_EQ(held, object_of(OM_ask_string(o, s_)));
  EXPECT_EQ(3, OM_ask_string_length(o, s_));
  const char* two[2] = {"ab", "cde"};
  OM_set_strings(o, s3_, 0, 2, two);
  OM_vset_char_elem(o, s3_, 'E', 2, 1, 2);
  EXPECT_STREQ("cdE", OM_vask_string_elem(o, s3_, 1, 1));
  // Strings of an optional array: read and edited through the holder, never extended.
  OM_set_strings(o, ovs_, 0, 2, two);
  EXPECT_EQ('d', OM_vask_char_elem(o, ovs_, 2, 1, 1));
  OM_vset_char_elem(o, ovs_, 'D', 2, 1, 1);
  EXPECT_STREQ("cDe", OM_vask_string_elem(o, ovs_, 1, 1));
  OM_set_string(o, ss_, "shared");
  OM_set_strings(o, os3_, 0, 1, two);
  // ovs has two strings. Element 2 is the next step, but it would be a string that does not exist
  // yet, so a character has nowhere to go: 580002. Element 3 is more than a step away: 580055. os3
  // has its holder from the write above, so its refusal is by range and not by absence.
  const std::vector<Refusal> rows = {
      {"type", [&] { OM_vset_char_elem(o, i_, 'x', 0); }, 580002,
       "Attribute \"access_test:i\" is not of char type"},
      {"count", [&] { OM_vset_char_elem(o, s3_, 'x', 1, 0); }, 580056,
       "Bad number of subscripts 1 for attribute \"access_test:str3\""},
      {"past the text", [&] { OM_vset_char_elem(o, s_, 'x', 1, 3); }, 580009,
       "3 out of range 0..2 for dimension 0 of attribute \"access_test:str\""},
      {"unset string", [&] { OM_vset_char_elem(o, s3_, 'x', 2, 2, 0); }, 580009,
       "0 out of range 0..-1 for dimension 1 of attribute \"access_test:str3\""},
      {"shared", [&] { OM_vset_char_elem(o, ss_, 'S', 1, 0); }, 580147,
       "Attribute \"sstr\" in \"access_test\" is shared and can not be editted"},
      {"optional string not there", [&] { OM_vset_char_elem(o, ovs_, 'x', 2, 2, 0); }, 580002,
       "Trying to extend a string array in attribute \"ovs\" with OM_set_char_elem"},
      {"optional by more than a step", [&] { OM_vset_char_elem(o, ovs_, 'x', 2, 3, 0); }, 580055,
       "Attempt to non-incrementally extend optional attribute \"ovs\""},
      {"optional fixed range", [&] { OM_vset_char_elem(o, os3_, 'x', 2, 3, 0); }, 580009,
       "3 out of range 0..2 for dimension 0 of attribute \"os3\""},
      {"33", [&] { OM_vset_char_elem(o, s_, 'x', 33, 0); }, 580056, "nsubscripts 33 is too big"},
  };
  expect_refusals(rows);
  EXPECT_STREQ("shared", OM_ask_string(o, ss_));
  // Undo returns the byte.
  const int mark = OM_place_undo_mark();
  // The edit changes the string object itself and not the field, so the undo has to cover the
  // bytes of that object.
  OM_vset_char_elem(o, s_, '!', 1, 0);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_STREQ("xQz", OM_ask_string(o, s_));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CharElems, RunsGoIntoVariableAndOptionalArrays) {
  OM_object_s* o = make();
  OM_set_string(o, vc_, "abc");  // four bytes with the NUL
  OM_set_chars(o, vc_, 1, 2, "XY");
  EXPECT_STREQ("aXY", OM_ask_string(o, vc_));
  // Overwrites what is there and appends the rest.
  OM_set_chars(o, vc_, 3, 3, "de\0");
  // The run covered 3 to 5: d replaced the old NUL at 3, e and the new NUL were appended, and the
  // length went from 4 to 6.
  EXPECT_EQ(6, OM_vask_array_length(o, vc_, 0));
  EXPECT_STREQ("aXYde", OM_ask_string(o, vc_));
  EXPECT_EQ(580055, raised([&] { OM_set_chars(o, vc_, 7, 1, "z"); }).code);
  // An optional fixed array gets its whole length first; the run stays inside it.
  OM_set_chars(o, oc4_, 1, 2, "xy");
  EXPECT_EQ(4, OM_vask_array_length(o, oc4_, 0));
  char got[4];
  OM_ask_chars(o, oc4_, 0, 4, got);
  // The holder starts as zero bytes, so the places around the run are NULs. The expected string is
  // given its length, as it begins with one.
  EXPECT_EQ(std::string("\0xy\0", 4), std::string(got, 4));
  const Raised r = raised([&] { OM_set_chars(o, oc4_, 3, 2, "uv"); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to write out of range 0..3 of optional attribute \"oc4\""))
      << r.message;
  OM_set_chars(o, ovc_, 0, 3, "pq\0");
  EXPECT_STREQ("pq", OM_ask_string(o, ovc_));
  // A bounded run is tested whole before a byte is written.
  OM__set_valid_attribute_value_hook([](const OM_attribute_s*, int type, const void* value) {
    return type != OM_char_type || *(const char*)value != '#';
  });
  OM_set_string(o, bvc_, "abc");
  // The run would overwrite four bytes and append a fifth, and its third character is refused.
  // Both the old text and the length of 4 must stand, so x and y may not have been written.
  EXPECT_EQ(580048, raised([&] { OM_set_chars(o, bvc_, 0, 5, "xy#zw"); }).code);
  EXPECT_STREQ("abc", OM_ask_string(o, bvc_));
  EXPECT_EQ(4, OM_vask_array_length(o, bvc_, 0));
  EXPECT_EQ(580048, raised([&] { OM_vset_char_elem(o, bc23_, '#', 2, 0, 0); }).code);
  // Undo returns the array as it was.
  const int mark = OM_place_undo_mark();
  // Starts on the NUL at 5 and ends at 8, so the mark covers an overwrite and a growth to 9
  // elements at once.
  OM_set_chars(o, vc_, 5, 4, "more");
  OM_set_chars(o, ovc_, 0, 1, "P");
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(6, OM_vask_array_length(o, vc_, 0));
  EXPECT_STREQ("aXYde", OM_ask_string(o, vc_));
  EXPECT_STREQ("pq", OM_ask_string(o, ovc_));
  EXPECT_EQ(0, OM_check_storage());
}

// Texts of a bounded attribute are tested through the value-limit hook before anything is
// stored; a plural write stores all or nothing.
TEST_F(StringElems, BoundedTextsAreTestedBeforeAnyIsStored) {
  OM_object_s* o = make();
  // The hook is a lambda without captures, which can reach a local only if it is static. A static
  // outlives the test body, so it is cleared before use.
  static std::vector<std::string> tested;
  tested.clear();
  OM__set_valid_attribute_value_hook([](const OM_attribute_s*, int type, const void* value) {
    if (type != OM_string_type) return true;
    tested.emplace_back((const char*)value);
    return std::strcmp((const char*)value, "bad") != 0;
  });
  const char* xyz[3] = {"x", "y", "z"};
  OM_set_strings(o, bvs_, 0, 3, xyz);
  const int before = strings();
  const char* one_bad[3] = {"a", "bad", "c"};
  tested.clear();
  Raised r = raised([&] { OM_set_strings(o, bvs_, 0, 3, one_bad); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"access_test:bvs\" to out of range value bad"))
      << r.message;
  // Testing stops at the first refused text, so c is not recorded. That a was accepted does not
  // mean it was stored: the array and the count of strings are as before.
  EXPECT_EQ((std::vector<std::string>{"a", "bad"}), tested);
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), rows_of(o, bvs_, 3));
  EXPECT_EQ(before, strings());
  // Past the end too: the array is not lengthened.
  EXPECT_EQ(580048, raised([&] { OM_set_strings(o, bvs_, 3, 3, one_bad); }).code);
  // The same texts at start 3 would have appended, so the test of values must also come before the
  // array grows.
  EXPECT_EQ(3, OM_vask_array_length(o, bvs_, 0));
  OM_set_string(o, bs_, "fine");
  r = raised([&] { OM_set_string(o, bs_, "bad"); });
  EXPECT_EQ(580048, r.code);
  EXPECT_TRUE(says(r, "Attempt to set attribute \"bs\" to out of range value bad")) << r.message;
  EXPECT_STREQ("fine", OM_ask_string(o, bs_));
  r = raised([&] { OM_vset_string_elem(o, bvs_, "bad", 1, 1); });
  EXPECT_TRUE(says(r, "Attempt to set attribute \"access_test:bvs\" to out of range value bad"))
      << r.message;
  EXPECT_STREQ("y", OM_vask_string_elem(o, bvs_, 1, 1));
  // Rows of a bounded char array, and a null text, which is tested as the "" it reads back as.
  const char* rows[2] = {"ok", "bad"};
  // "bad" is also too long for a row of three bytes. The code 580048, not 580050, shows that the
  // values are tested before the lengths, and as the hook refuses only OM_string_type, rows must
  // be offered to it as that type.
  EXPECT_EQ(580048, raised([&] { OM_set_strings(o, bc23_, 0, 2, rows); }).code);
  EXPECT_EQ((std::vector<std::string>{"", ""}), rows_of(o, bc23_, 2));
  tested.clear();
  OM_set_string(o, bs_, nullptr);
  EXPECT_EQ((std::vector<std::string>{""}), tested);
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace

// ---- The replace forms of characters and strings ----

namespace {

TEST_F(StringElems, ReplaceFormsMakeCountedStringsAndRefuseOtherFamilies) {
  OM_object_s* o = make();
  const char* abc[3] = {"ra", "rb", "rc"};
  OM_replace_string_elems(o, vs_, 0, 0, 3, abc, 0, nullptr);
  const char* xy[2] = {"rx", "ry"};
  OM_vreplace_string_elems(o, vs_, 1, 1, 2, xy, 0);
  EXPECT_EQ((std::vector<std::string>{"ra", "rx", "ry", "rc"}), rows_of(o, vs_, 4));
  // Interned: one counted string per text. In a holder: unshared whatever the property.
  const char* dup[2] = {"dup", "dup"};
  OM_replace_string_elems(o, svs_, 0, 0, 2, dup, 0, nullptr);
  EXPECT_EQ(2, ((OM_string_s*)in_table("dup"))->reference_count);
  OM_set_strings(o, oivs_, 0, 1, dup);
  // Two more dup texts go behind the first in the holder. If they were shared, the table's count
  // would rise above 2; they are not, so it stays.
  OM_replace_string_elems(o, oivs_, 1, 0, 2, dup, 0, nullptr);
  EXPECT_EQ(2, ((OM_string_s*)in_table("dup"))->reference_count);
  EXPECT_EQ(OM_unshared_string_count, object_of(OM_vask_string_elem(o, oivs_, 1, 2))->reference_count);
  // Characters are bytes.
  OM_set_string(o, vc_, "abc");
  // The array is abc and NUL. From 1, b is replaced by three bytes, so c and the NUL move along
  // and the text stays closed.
  OM_replace_char_elems(o, vc_, 1, 1, 3, "XYZ", 0, nullptr);
  EXPECT_STREQ("aXYZc", OM_ask_string(o, vc_));
  // The count of 3 takes the literal's NUL along, which makes row 1 a text.
  OM_vreplace_char_elems(o, vrows_, 0, 0, 3, "hi", 1, 1);
  EXPECT_STREQ("hi", OM_vask_string_elem(o, vrows_, 1, 1));
  // A shape refusal comes before the family's: 580056 before 580069.
  const std::vector<Refusal> rows = {
      {"count first", [&] { OM_vreplace_string_elems(o, i_, 0, 0, 1, abc, 1, 0); }, 580056,
       "Bad number of subscripts 1 for attribute \"i\""},
      {"string into text", [&] { OM_replace_string_elems(o, vtext_, 0, 0, 1, abc, 0, nullptr); },
       580069, "Incorrect replace routine called for attribute \"vtext\""},
      {"chars into strings", [&] { OM_replace_char_elems(o, vs_, 0, 0, 1, "x", 0, nullptr); },
       580069, "Incorrect replace routine called for attribute \"vstr\""},
      {"fixed", [&] { OM_replace_string_elems(o, s3_, 0, 0, 1, abc, 0, nullptr); }, 580018,
       "Dimension 0 of attribute \"str3\" is not variable length"},
      {"absent optional", [&] { OM_replace_string_elems(o, ovs_, 0, 0, 1, abc, 0, nullptr); },
       580152, "Attribute \"ovs\" is not present"},
      {"past the end", [&] { OM_replace_string_elems(o, vs_, 5, 0, 1, abc, 0, nullptr); },
       580055, "Bad args to OM__adjust_vla"},
      {"33", [&] { OM_vreplace_string_elems(o, vs_, 0, 0, 1, abc, 33, 0); }, 580056,
       "nsubscripts 33 is too big"},
  };
  // Several of these refusals come with good texts in hand, so an unchanged count shows that no
  // string made for a refused replace is left over.
  const int before = strings();
  expect_refusals(rows);
  EXPECT_EQ(before, strings());
  // Removing elements lets their strings go: the holder's never counted.
  OM_replace_string_elems(o, svs_, 0, 2, 0, nullptr, 0, nullptr);
  EXPECT_EQ(nullptr, in_table("dup"));
  EXPECT_EQ(0, OM_check_storage());
}

// The list of new strings of a plural write or a replace comes from the storage manager: when it
// refuses, the write raises its out-of-memory code and nothing changes.
TEST_F(StringElems, NoRoomForTheNewStringsChangesNothing) {
  OM_object_s* o = make();
  const char* abc[3] = {"a", "b", "c"};
  OM_set_strings(o, vs_, 0, 3, abc);
  const int before = strings();
  // More pointers than any block the storage manager holds already.
  const int n = 4 << 20;
  const std::vector<const char*> many((size_t)n, "new");
  {
    // Blocks are refused only while this object lives; the inner scope ends that before the checks
    // below, which need memory again.
    omtest::RefusedBlocks refused;
    // The refusal is the list's own: one pointer for each new string.
    const std::string list = "allocate block of " + std::to_string((size_t)n * sizeof(void*));
    Raised r = raised([&] { OM_set_strings(o, vs_, 0, n, many.data()); });
    EXPECT_TRUE(ERROR_is_out_of_memory_code(r.code)) << r.code;
    // The size in the message ties the failure to the list; the code alone would also fit the
    // refusal of some other block.
    EXPECT_TRUE(says(r, list)) << r.message;
    // This replace would remove one element and add n. It too must get its list before it lets the
    // old element go.
    r = raised([&] { OM_replace_string_elems(o, vs_, 1, 1, n, many.data(), 0, nullptr); });
    EXPECT_TRUE(ERROR_is_out_of_memory_code(r.code)) << r.code;
    EXPECT_TRUE(says(r, list)) << r.message;
  }
  EXPECT_EQ(before, strings());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), rows_of(o, vs_, 3));
  EXPECT_EQ(3, OM_vask_array_length(o, vs_, 0));
  EXPECT_EQ(0, OM_check_storage());
}

}  // namespace
