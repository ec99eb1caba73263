// The text family: texts handed out in place, shared and unshared strings through the store
// rule, arrays that grow only where the rules allow, optional texts in holders, and UTF-8 bytes
// that come back as python3 encodes them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_testutil.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/access/om_text_access_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/text/text.h"

namespace {

using om_access_test::says;
using testkit::raised;

// Texts made for a test, freed at its end.
class Texts {
 public:
  // Before the storage manager stops.
  void free_all() {
    for (TEXT_s* t : made_) TEXT_free(t);
    // Clearing the list drops the freed pointers, so a second call finds nothing to free.
    made_.clear();
  }
  // Makes a text from UTF-8 bytes and keeps the pointer in made_. The text stays usable until
  // free_all, which also frees it, so a test must not free it itself.
  const TEXT_s* operator()(const char* utf8) {
    made_.push_back(TEXT_create_string(utf8));
    return made_.back();
  }

 private:
  // Plain pointers: destroying the vector would not free the texts, so the fixture has to call
  // free_all.
  std::vector<TEXT_s*> made_;
};

std::string str(const TEXT_s* t) { return TEXT_to_utf8(t); }

// Fixture that gives the test class one text attribute for each way of storing: plain, interned,
// fixed array, variable array, two dimensions and optional. Tests write texts made by text_ and
// read them back through the attribute ids kept in the members. They then look behind the returned
// pointer with object_of, or count string objects with strings, to see what was shared, copied or
// released.
class TextAccess : public om_access_test::AccessTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the add calls extend the class that it prepares. An extent
    // of -1 makes a dimension variable, while positive extents are fixed.
    AccessTest::SetUp();
    t_ = add("t", OM_utf8_string_type, 0, nullptr);
    st_ = add("st", OM_utf8_string_type, 0, nullptr, OM_interned_string_property);
    t3_ = add("t3", OM_utf8_string_type, 1, dims(3));
    vt_ = add("vt", OM_utf8_string_type, 1, dims(-1));
    svt_ = add("svt", OM_utf8_string_type, 1, dims(-1), OM_interned_string_property);
    t23_ = add("t23", OM_utf8_string_type, 2, dims(2, 3));
    ot_ = add("ot", OM_utf8_string_type, 0, nullptr, OM_optional_property);
    ot5_ = add("ot5", OM_utf8_string_type, 1, dims(5), OM_optional_property);
    ot23_ = add("ot23", OM_utf8_string_type, 2, dims(2, 3), OM_optional_property);
  }
  void TearDown() override {
    text_.free_all();
    AccessTest::TearDown();
  }
  // The world's count of string objects of this class. Tests compare it with an earlier reading,
  // not with a fixed number, because other strings may exist already.
  static int strings() { return OM_ask_world()->object_counts->values[OM_utf8_string_c]; }
  // Steps back from the characters to the string object that holds them. This holds just for texts
  // read from an attribute: one made by text_ has no such object in front of it.
  static OM_utf8_string_s* object_of(const TEXT_s* t) {
    return (OM_utf8_string_s*)((char*)t - offsetof(OM_utf8_string_s, values));
  }
  Texts text_;
  int t_ = 0, st_ = 0, t3_ = 0, vt_ = 0, svt_ = 0, t23_ = 0, ot_ = 0, ot5_ = 0, ot23_ = 0;
};

TEST_F(TextAccess, AnUnsetTextIsAnEmptyTextThatTextFreeLeaves) {
  OM_object_s* o = make();
  const TEXT_s* empty = OM_ask_text(o, t_);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ('\0', *(const char*)empty);
  // An element of an unset array gives the very same pointer as the unset simple attribute, so the
  // two share one empty text.
  EXPECT_EQ(empty, OM_vask_text_elem(o, t3_, 1, 2));
  // Its marker bytes are a string object's, never an owned text's.
  EXPECT_EQ(OM_utf8_string_marker, ((const unsigned char*)empty)[-1]);
  // The empty text is a single NUL at index 0, so index -1 is the byte before it and index 1 the
  // byte after it.
  EXPECT_EQ(OM_utf8_string_marker, ((const unsigned char*)empty)[1]);
  // At checking level 0 the free is quietly ignored, while at level 1 the same call raises an
  // error. Either way the text must still be readable, as the last line of the test shows.
  TEXT_free((TEXT_s*)empty);
  MACH__checking_level = 1;
  EXPECT_EQ(TEXT_err_invalid_structure, raised([&] { TEXT_free((TEXT_s*)empty); }).code);
  // The level is a global, so it is put back before anything else runs.
  MACH__checking_level = 0;
  EXPECT_EQ("", str(OM_ask_text(o, t_)));
}

TEST_F(TextAccess, AReadHandsOutTheStringsOwnCharacters) {
  OM_object_s* o = make();
  const TEXT_s* given = text_("abc");
  // The setter returns its argument, not the stored string. The following read gives a different
  // pointer, which proves that the characters were copied.
  EXPECT_EQ(given, OM_set_text(o, t_, given));
  const TEXT_s* got = OM_ask_text(o, t_);
  EXPECT_NE(given, got);
  EXPECT_EQ("abc", str(got));
  const OM_utf8_string_s* s = object_of(got);
  EXPECT_EQ(OM_utf8_string_c, s->isa);
  // Three characters and the closing NUL make 4 elements.
  EXPECT_EQ(4, s->number_of_elements);
  EXPECT_EQ(OM_unshared_string_count, s->reference_count);
  // A second read returns the same address, so reading makes no copy of its own.
  EXPECT_EQ(got, OM_ask_text(o, t_));
}

TEST_F(TextAccess, ANullTextUnsetsAndReleases) {
  OM_object_s* o = make();
  const int before = strings();
  OM_set_text(o, t_, text_("unshared"));
  OM_set_text(o, st_, text_("shared"));
  OM_vset_text_elem(o, t3_, text_("element"), 1, 1);
  // One string object for each write: the plain attribute, the interned one and the array element.
  EXPECT_EQ(before + 3, strings());
  EXPECT_EQ(nullptr, OM_set_text(o, t_, nullptr));
  EXPECT_EQ(nullptr, OM_set_text(o, st_, nullptr));
  EXPECT_EQ(nullptr, OM_vset_text_elem(o, t3_, nullptr, 1, 1));
  // Storing null gave back all three string objects, the interned one too, since no other
  // attribute held it.
  EXPECT_EQ(before, strings());
  EXPECT_EQ("", str(OM_ask_text(o, st_)));
  EXPECT_EQ("", str(OM_vask_text_elem(o, t3_, 1, 1)));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(TextAccess, AnInternedAttributeSharesOneStringPerText) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  // The two calls of text_ make two separate texts, so the sharing checked below must come from
  // equal characters and not from equal pointers.
  OM_set_text(a, st_, text_("same"));
  OM_set_text(b, st_, text_("same"));
  const TEXT_s* held = OM_ask_text(a, st_);
  EXPECT_EQ(held, OM_ask_text(b, st_));
  // One reference for each of the two objects.
  EXPECT_EQ(2, object_of(held)->reference_count);
  // The same text again keeps the count.
  OM_set_text(a, st_, text_("same"));
  EXPECT_EQ(2, object_of(held)->reference_count);
  OM_set_text(b, st_, text_("other"));
  // Object b has moved to another string and a still holds this one, so the count falls from 2 to
  // 1.
  EXPECT_EQ(1, object_of(held)->reference_count);
  // An unshared attribute gets a string of its own each time.
  OM_set_text(a, t_, text_("same"));
  EXPECT_NE(held, OM_ask_text(a, t_));
  EXPECT_EQ(OM_unshared_string_count, object_of(OM_ask_text(a, t_))->reference_count);
}

TEST_F(TextAccess, ElementsExistBeforeAWriteAndRunsGrowWithoutGaps) {
  OM_object_s* o = make();
  const TEXT_s* abc[3] = {text_("a"), text_("b"), text_("c")};
  // An element write never lengthens a variable array.
  EXPECT_EQ(580009, raised([&] { OM_vset_text_elem(o, vt_, abc[0], 1, 0); }).code);
  OM_set_texts(o, vt_, 0, 3, abc);
  const testkit::Raised r = raised([&] { OM_vset_text_elem(o, vt_, abc[0], 1, 3); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "3 out of range 0..2 for dimension 0 of attribute \"access_test:vt\""))
      << r.message;
  // From the end it lengthens; past the end it leaves a gap and is refused.
  const testkit::Raised gap = raised([&] { OM_set_texts(o, vt_, 4, 1, abc); });
  EXPECT_EQ(580009, gap.code);
  EXPECT_TRUE(says(gap, "Attempt to leave gap in variable attribute: start = 4, length = 3"))
      << gap.message;
  EXPECT_EQ(3, OM_vask_array_length(o, vt_, 0));
  // Start 3 equals the present length, so no gap arises and the array grows from 3 to 5 elements.
  // The new ones are "a" and "b", hence "abcab" below.
  OM_set_texts(o, vt_, 3, 2, abc);
  EXPECT_EQ(5, OM_vask_array_length(o, vt_, 0));
  const TEXT_s* out[5];
  OM_ask_texts(o, vt_, 0, 5, out);
  std::string all;
  for (const TEXT_s* t : out) all += str(t);
  EXPECT_EQ("abcab", all);
  // Overwriting lets the old strings go.
  const int before = strings();
  OM_set_texts(o, vt_, 1, 2, abc);
  // Two strings were made and the two overwritten ones were released, so the total stands still.
  EXPECT_EQ(before, strings());
  // The argument after the text is the number of subscripts, here 2, and the subscripts follow it.
  // Subscripts 1 and 2 name the last element of the 2 by 3 array.
  OM_vset_text_elem(o, t23_, abc[2], 2, 1, 2);
  EXPECT_EQ("c", str(OM_vask_text_elem(o, t23_, 2, 1, 2)));
}

TEST_F(TextAccess, PluralWritesToAnInternedArrayGiveSharedStrings) {
  OM_object_s* o = make();
  const TEXT_s* two[2] = {text_("dup"), text_("dup")};
  OM_set_texts(o, svt_, 0, 2, two);
  const TEXT_s* out[2];
  OM_ask_texts(o, svt_, 0, 2, out);
  EXPECT_EQ(out[0], out[1]);
  // Both elements of the array count as holders, although they lie in one object.
  EXPECT_EQ(2, object_of(out[0])->reference_count);
  OM_set_texts(o, vt_, 0, 2, two);
  OM_ask_texts(o, vt_, 0, 2, out);
  // The same two texts in an array without the interned property give two separate strings.
  EXPECT_NE(out[0], out[1]);
}

// A text element is a pointer, 8 bytes here: an optional array's holder counts elements by the
// byte offset over 8, and grows by the whole array (one fixed dimension) or one row.
TEST_F(TextAccess, OptionalTextsLiveInHoldersOfUnsharedStrings) {
  OM_object_s* o = make();
  // Unlike a plain attribute, which reads as an empty text when unset, an absent optional one
  // raises an error.
  EXPECT_EQ(580152, raised([&] { OM_ask_text(o, ot_); }).code);
  OM_set_text(o, ot_, text_("held"));
  EXPECT_EQ("held", str(OM_ask_text(o, ot_)));

  // Writing element 2 brings all five elements into being, as the array has one fixed dimension.
  // The other four read as empty texts.
  OM_vset_text_elem(o, ot5_, text_("two"), 1, 2);
  EXPECT_EQ(5, OM_vask_array_length(o, ot5_, 0));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(i == 2 ? "two" : "", str(OM_vask_text_elem(o, ot5_, 1, i))) << i;

  // Element (1, 2) lies at 1 * 3 + 2 = 5. The holder is still empty and may grow by one row of 3
  // at a time, so the write is refused.
  const testkit::Raised r = raised([&] { OM_vset_text_elem(o, ot23_, text_("x"), 2, 1, 2); });
  EXPECT_EQ(580009, r.code);
  EXPECT_TRUE(says(r, "Attempt to non-incrementally extend optional attribute \"ot23\" from 0 "
                      "to 5 (more than max inc 3)"))
      << r.message;
  // Element (0, 2) lies at 2, inside the first row, so that row can be added. After it, position 5
  // falls in the next row and the same write as above succeeds.
  OM_vset_text_elem(o, ot23_, text_("x"), 2, 0, 2);
  OM_vset_text_elem(o, ot23_, text_("y"), 2, 1, 2);
  EXPECT_EQ("y", str(OM_vask_text_elem(o, ot23_, 2, 1, 2)));
  const TEXT_s* pair[2] = {text_("p"), text_("q")};
  OM_set_texts(o, ot5_, 3, 2, pair);
  const TEXT_s* out[5];
  OM_ask_texts(o, ot5_, 0, 5, out);
  EXPECT_EQ("q", str(out[4]));
}

TEST_F(TextAccess, UndoReturnsTextsAndCounts) {
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_text(a, st_, text_("kept"));
  OM_set_text(b, st_, text_("kept"));
  const TEXT_s* held = OM_ask_text(a, st_);
  const TEXT_s* abc[3] = {text_("a"), text_("b"), text_("c")};
  OM_set_texts(a, vt_, 0, 2, abc);
  const int mark = OM_place_undo_mark();
  OM_set_text(a, st_, text_("changed"));
  OM_set_text(b, st_, nullptr);
  // Elements 1 and 2 get "b" and "c", which lengthens the array from 2 to 3. The undo therefore
  // has a growth to take back as well as an overwrite.
  OM_set_texts(a, vt_, 1, 2, abc + 1);
  ASSERT_TRUE(OM_undo(mark));
  // Both references were dropped after the mark, yet the undo brings back the string at its old
  // address with its count of 2, not an equal copy.
  EXPECT_EQ(held, OM_ask_text(a, st_));
  EXPECT_EQ(held, OM_ask_text(b, st_));
  EXPECT_EQ(2, object_of(held)->reference_count);
  ASSERT_EQ(2, OM_vask_array_length(a, vt_, 0));
  EXPECT_EQ("b", str(OM_vask_text_elem(a, vt_, 1, 1)));
  EXPECT_EQ(0, OM_check_storage());
}

// An element past the current extent of a variable dimension, or past a fixed extent of an
// optional attribute, is refused naming the class and the attribute; past the fixed extent of an
// attribute kept in the object, and below 0, naming the attribute alone.
TEST_F(TextAccess, ARangeRefusalNamesTheClassWhereTheExtentIsNotTheObjectsOwn) {
  OM_object_s* o = make();
  const TEXT_s* abc[3] = {text_("a"), text_("b"), text_("c")};
  OM_set_texts(o, vt_, 0, 3, abc);
  // The calls are only stored here and run one by one in the loop below. They capture o and abc by
  // reference, so both must outlive the loop.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* text;
  } rows[] = {
      {"variable, write", [&] { OM_vset_text_elem(o, vt_, abc[0], 1, 3); },
       "3 out of range 0..2 for dimension 0 of attribute \"access_test:vt\""},
      {"variable, read", [&] { OM_vask_text_elem(o, vt_, 1, 4); },
       "4 out of range 0..2 for dimension 0 of attribute \"access_test:vt\""},
      {"optional fixed, read", [&] { OM_vask_text_elem(o, ot5_, 1, 5); },
       "5 out of range 0..4 for dimension 0 of attribute \"access_test:ot5\""},
      {"optional fixed, write", [&] { OM_vset_text_elem(o, ot5_, abc[0], 1, 5); },
       "5 out of range 0..4 for dimension 0 of attribute \"access_test:ot5\""},
      {"optional fixed, below 0", [&] { OM_vask_text_elem(o, ot5_, 1, -1); },
       "-1 out of range 0..4 for dimension 0 of attribute \"access_test:ot5\""},
      {"optional fixed, second dimension", [&] { OM_vask_text_elem(o, ot23_, 2, 0, 3); },
       "3 out of range 0..2 for dimension 1 of attribute \"access_test:ot23\""},
      {"fixed", [&] { OM_vset_text_elem(o, t3_, abc[0], 1, 3); },
       "3 out of range 0..2 for dimension 0 of attribute \"t3\""},
      {"fixed, second dimension", [&] { OM_vask_text_elem(o, t23_, 2, 1, 3); },
       "3 out of range 0..2 for dimension 1 of attribute \"t23\""},
      {"variable, below 0", [&] { OM_vask_text_elem(o, vt_, 1, -1); },
       "-1 out of range 0.. for dimension 0 of attribute \"vt\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(580009, r.code) << r.message;
    EXPECT_TRUE(says(r, row.text)) << r.message;
  }
  // The refused write to element 5 must not have created the holder of the optional array.
  EXPECT_FALSE(OM_is_opt_att_present(o, ot5_));
  EXPECT_EQ(3, OM_vask_array_length(o, vt_, 0));
}

TEST_F(TextAccess, RefusalsNameTheClassAndTheAttribute) {
  OM_object_s* o = make();
  const TEXT_s* out[4];
  const TEXT_s* in[4] = {text_("a"), text_("b"), text_("c"), text_("d")};
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"type", [&] { OM_ask_text(o, i_); }, 580052,
       "Attribute \"access_test:i\" is not of UTF8 string type"},
      {"element type", [&] { OM_vask_text_elem(o, i_, 0); }, 580052,
       "Attribute \"access_test:i\" is not of string type"},
      {"simple", [&] { OM_set_text(o, t3_, in[0]); }, 580056,
       "Attribute \"access_test:t3\" is not a simple string"},
      {"single", [&] { OM_ask_texts(o, t23_, 0, 1, out); }, 580056,
       "Attribute \"access_test:t23\" is not a single array of strings"},
      {"count", [&] { OM_vask_text_elem(o, t23_, 1, 0); }, 580056,
       "Bad number of subscripts 1 for attribute \"access_test:t23\""},
      {"33", [&] { OM_vask_text_elem(o, t3_, 33, 0); }, 580056, "nsubscripts 33 is too big"},
      {"element range", [&] { OM_vask_text_elem(o, t3_, 1, 3); }, 580009,
       "3 out of range 0..2 for dimension 0 of attribute \"t3\""},
      {"read past", [&] { OM_ask_texts(o, t3_, 1, 3, out); }, 580009,
       "Bad arguments to OM_ask_strings start = 1 number = 3 length of attribute = 3"},
      {"write past", [&] { OM_set_texts(o, t3_, 2, 2, in); }, 580009,
       "Bad arguments to OM_ask_strings start = 2 number = 2 length of attribute = 3"},
      {"write negative", [&] { OM_set_texts(o, vt_, -1, 1, in); }, 580009,
       "Bad arguments to OM_ask_strings start = -1 number = 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what << ": " << r.message;
    EXPECT_TRUE(says(r, row.text)) << row.what << ": " << r.message;
  }
  // A refused run leaves every element as it was.
  OM_ask_texts(o, t3_, 0, 3, out);
  // The "write past" row asked for elements 2 and 3 of a three-element array. Element 2 is in
  // range and still empty, so the whole run is checked before its first store.
  for (int i = 0; i < 3; ++i) EXPECT_EQ("", str(out[i])) << i;
}

// A replace makes unshared strings even in an interned array, where a plural write shares them.
TEST_F(TextAccess, ReplaceGivesUnsharedStringsAndLetsTheRemovedGo) {
  OM_object_s* o = make();
  const TEXT_s* two[2] = {text_("dup"), text_("dup")};
  OM_set_texts(o, svt_, 0, 2, two);
  const TEXT_s* out[4];
  OM_ask_texts(o, svt_, 0, 2, out);
  const OM_utf8_string_s* shared = object_of(out[0]);
  EXPECT_EQ(2, shared->reference_count);
  // At this point the array accounts for one string object, held twice.
  const int before = strings();
  const TEXT_s* three[3] = {text_("dup"), nullptr, text_("n")};
  // From element 1, one element is removed and three are put in, so the length goes 2 - 1 + 3 = 4.
  OM_replace_text_elems(o, svt_, 1, 1, 3, three, 0, nullptr);
  ASSERT_EQ(4, OM_vask_array_length(o, svt_, 0));
  OM_ask_texts(o, svt_, 0, 4, out);
  EXPECT_EQ(shared, object_of(out[0]));
  EXPECT_EQ(1, shared->reference_count);
  EXPECT_NE(shared, object_of(out[1]));
  EXPECT_EQ(OM_unshared_string_count, object_of(out[1])->reference_count);
  EXPECT_EQ("dup", str(out[1]));
  // The null text left a null element, which reads as empty and adds no string object.
  EXPECT_EQ("", str(out[2]));
  EXPECT_EQ("n", str(out[3]));
  // The new strings are "dup" and "n". The shared one survives through element 0, so it neither
  // adds to the total nor takes from it.
  EXPECT_EQ(before + 2, strings());
  // Undone, then emptied: nothing is left of the strings.
  const int mark = OM_place_undo_mark();
  OM_vreplace_text_elems(o, svt_, 0, 4, 0, nullptr, 0);
  EXPECT_EQ(0, OM_vask_array_length(o, svt_, 0));
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ("n", str(OM_vask_text_elem(o, svt_, 1, 3)));
  EXPECT_EQ(1, shared->reference_count);
  // An array of fixed length cannot take a replacement that would change its length.
  const testkit::Raised r = raised([&] { OM_replace_text_elems(o, t3_, 0, 0, 1, two, 0, nullptr); });
  EXPECT_EQ(580018, r.code) << r.message;
  EXPECT_EQ(580069, raised([&] { OM_replace_text_elems(o, v_, 0, 0, 1, two, 0, nullptr); }).code);
  EXPECT_EQ(580056, raised([&] { OM_vreplace_text_elems(o, vt_, 0, 0, 1, two, 33, 0); }).code);
  OM_replace_text_elems(o, svt_, 0, 4, 0, nullptr, 0, nullptr);
  // The array held three string objects out of before + 2. Emptying it leaves before - 1, because
  // the shared string, already counted in before, goes as well.
  EXPECT_EQ(before - 1, strings());
  EXPECT_EQ(0, OM_check_storage());
}

// The bytes of a text with 2-, 3- and 4-byte characters come back as python3 encodes them.
TEST_F(TextAccess, UTF8BytesComeBackAsPython3EncodesThem) {
  ASSERT_EQ(0, access("/usr/bin/python3", X_OK)) << "needs the Debian package python3";
  FILE* p = popen(
      "/usr/bin/python3 -c \"import sys; "
      "sys.stdout.buffer.write('a\\u00e9\\u20ac\\U0001F600z'.encode('utf-8'))\"",
      "r");
  ASSERT_NE(nullptr, p);
  std::string expected;
  char buffer[64];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) expected.append(buffer, n);
  // Closing the pipe waits for python3, and a status of 0 shows that the output was not cut short
  // by a failure.
  ASSERT_EQ(0, pclose(p));
  // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all.
  ASSERT_EQ(1u + 2u + 3u + 4u + 1u, expected.size());
  // The family takes the bytes as they are: the text is laid out by hand, between the marker
  // bytes of a text, so that the 4-byte character reaches it whatever the text module keeps.
  const std::string laid = std::string("\x04\xFC") + expected + std::string("\0\xFC", 2);
  // Skips the two leading marker bytes, so the pointer stands at the first character. It points
  // into laid, which must live as long as given is used.
  const TEXT_s* given = (const TEXT_s*)(laid.data() + 2);
  OM_object_s* o = make();
  OM_set_text(o, t_, given);
  OM_set_text(o, st_, given);
  EXPECT_EQ(expected, str(OM_ask_text(o, t_)));
  EXPECT_EQ(expected, str(OM_ask_text(o, st_)));
  const TEXT_s* got = OM_ask_text(o, t_);
  // The 11 bytes and the NUL make 12 elements: the count is of bytes, not characters.
  EXPECT_EQ((int)expected.size() + 1, object_of(got)->number_of_elements);
  EXPECT_EQ(OM_utf8_string_marker, ((const unsigned char*)got)[-1]);
  // Index 11 holds the NUL, so the marker byte after it is at index 12.
  EXPECT_EQ(OM_utf8_string_marker, ((const unsigned char*)got)[expected.size() + 1]);
}

}  // namespace
