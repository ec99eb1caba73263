// The object printer: the header checks in their order, every leaf rule, arrays, dereferenced
// arrays and strings, the cut of truncated dumps, damaged objects printed without a read past
// their heap memory, the number texts against an independent formatter, and the destinations
// of the entry points.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/check/om_print_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"
#include "testkit/files.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

// Stores raw bytes in real heap objects, has the printer write to a string and compares the exact
// text. The fixture builds one class with an attribute of each type under test and one object of
// it. Single-value tests put bytes into that object and call the attribute printer directly, while
// header, truncation and entry point tests dump whole objects. Damage to class ids, class table
// slots, tags and counts is undone within the test that makes it. This constant holds the options
// the truncated error form is expected to use, as a later test compares the two texts.
constexpr int kTruncated = OM_PRINT_NON_NULL | OM_PRINT_TRUNCATE | OM_PRINT_CHECK_REST;

// A value line as the printer writes it: the label in 32 columns, a blank, the value text.
std::string line(const std::string& label, const std::string& text) {
  // The label is padded, never cut, so the value text starts at column 33 for labels of up to 32
  // characters: "flag" gets 28 blanks of padding and then the separating one. A line too long for
  // the buffer would be cut by snprintf and lose its newline.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%-32s %s\n", label.c_str(), text.c_str());
  return buffer;
}

std::string address(const void* p) {
  // Formats with the platform's own %p, so an expected text, including that of a null pointer,
  // follows whatever form this C library gives an address.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and the loop puts it back, so empty lines survive as a lone newline.
  // A last line that had no newline gets one too, so this helper can't show that one is absent.
  for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
  return out;
}

// The lines whose label starts with the prefix.
std::string lines_starting(const std::string& text, const std::string& prefix) {
  std::string out;
  // The comparison is anchored at column 0, so the "..." line of a cut array is not among the
  // lines returned for "values"; tests of the cut search the whole dump instead.
  for (const std::string& l : lines_of(text))
    if (l.compare(0, prefix.size(), prefix) == 0) out += l;
  return out;
}

// Each call starts from an empty string, handed to the print function as its destination, so two
// dumps can be compared as whole texts.
std::string dump(const void* object, int options) {
  std::string out;
  OM__print_object_with_options(&out, testkit::print_to_string, object, options);
  return out;
}

// Copies bytes straight into the object without going through the object manager, which lets a
// test store values that a type does not allow. The offset counts from the start of the object.
void put(void* object, int offset, const void* bytes, size_t n) {
  std::memcpy((char*)object + offset, bytes, n);
}
// The size copied is that of the argument's type, so callers cast to the field's width: a short
// field needs (int16_t)3, since a plain 3 would write four bytes and run into whatever follows the
// field.
template <class T>
void put(void* object, int offset, T value) {
  put(object, offset, &value, sizeof value);
}

// Holds a probe class with scalar, fixed array and dereferenced array attributes, a tagged class
// for the tests that need tags and files, and one probe object that each test fills anew.
class PrintTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    probe_ = OM_create_class(nullptr, OM_storable_object_c, "PrintProbe");
    // The dimension lists choose the array form: -1 makes a dereferenced array, held by pointer
    // outside the object, while 16 and {2, 3} give arrays stored inside it, the latter as 2 rows
    // of 3.
    const int deref[] = {-1};
    const int sixteen[] = {16};
    const int grid[] = {2, 3};
    auto make = [&](const char* name, int type, int n_dims = 0, const int* dims = nullptr) {
      return OM_create_attribute(probe_, name, type, n_dims, dims, 0, -1);
    };
    make("flag", OM_logical_type);
    make("letter", OM_char_type);
    make("small", OM_short_type);
    make("count", OM_int_type);
    make("octet", OM_byte_type);
    make("ratio", OM_float_type);
    make("value", OM_double_type);
    make("when", OM_date_type);
    make("ref", OM_tag_type);
    make("ki", OM_ki_tag_type);
    make("next", OM_pointer_type);
    make("text", OM_string_type);
    make("utext", OM_utf8_string_type);
    make("fn", OM_function_type);
    make("raw", OM_u_pointer_type);
    make("name16", OM_char_type, 1, sixteen);
    make("grid", OM_int_type, 2, grid);
    make("list", OM_int_type, 1, deref);
    make("chars", OM_char_type, 1, deref);
    make("links", OM_pointer_type, 1, deref);
    // The order matters here: the attributes are added first, the class is then initialised, and
    // only after that is an object created from it.
    OM_initialise_class(probe_);
    tagged_ = OM_create_class(nullptr, OM_tagged_object_c, "PrintTagged");
    OM_initialise_class(tagged_);
    object_ = OM_create_object(probe_);
  }

  // Goes from name to attribute identifier and from there to the attribute as the probe class
  // holds it, so the offset in the result is valid for probe objects.
  const OM_attribute_s* attribute(const char* name) const {
    return OM_ask_attribute_p(probe_, OM_lookup_attribute(name));
  }
  int offset(const char* name) const { return attribute(name)->offset; }

  // The lines of one attribute of the probe object.
  std::string value_lines(const char* name, int options) const {
    // A scalar has no dims array, which gives 0 dimensions and prints a leaf at once; otherwise
    // the element count of dims is the number of levels. The four subscripts are room enough, as
    // the probe's attributes have at most two dimensions.
    const OM_attribute_s* a = attribute(name);
    std::string out;
    int subscripts[4] = {};
    const int n_dims = a->dims != nullptr ? a->dims->number_of_elements : 0;
    OM__print_attribute_value(&out, testkit::print_to_string, options, object_,
                              (const char*)object_ + a->offset, a, 0, n_dims, subscripts);
    return out;
  }

  // The lines of a leaf of the probe's attribute read as another type.
  std::string leaf_as(const char* name, int type, int options) const {
    // Only a local copy of the attribute gets the new type, so the class keeps its own. Zero
    // dimensions make level 0 the leaf, which is why no subscript array is passed; the label is
    // still the attribute's name.
    OM_attribute_s copy = *attribute(name);
    copy.type = type;
    std::string out;
    OM__print_attribute_value(&out, testkit::print_to_string, options, object_,
                              (const char*)object_ + copy.offset, &copy, 0, 0, nullptr);
    return out;
  }

  // Makes a root object for a new tag file of that name and ties a new tagged object to it. The
  // object has no tag of its own yet; the tests get one by calling OM_ask_object_tag.
  OM_tagged_object_s* tagged_in(const char* file_name) {
    OM_root_object_s* root =
        OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), file_name));
    auto* o = (OM_tagged_object_s*)OM_create_object(tagged_);
    OM_init_tagged_object(o, root);
    return o;
  }

  int probe_ = 0, tagged_ = 0;
  OM_object_s* object_ = nullptr;
};

// Codes 0 to 19 are the whole range, with 10 and 11 sharing the name "dummy". The values just
// outside, -1 and 20, and a far one must all give the bad type text and not index past the names.
TEST_F(PrintTest, TypeNamesAndBadType) {
  const char* names[] = {"logical", "char",     "short",     "int",         "pointer",
                         "float",   "double",   "byte",      "date",        "tag",
                         "dummy",   "dummy",    "class",     "string",      "function",
                         "u_pointer", "utf8_string", "ki_tag", "relation", "descriptor"};
  for (int type = 0; type < 20; ++type) EXPECT_STREQ(names[type], OM_ask_type_string(type)) << type;
  for (int type : {-1, 20, 5000}) EXPECT_STREQ("<bad type>", OM_ask_type_string(type)) << type;
}

// Each step damages one thing that an earlier check would not catch, so the text shows which check
// ended the dump: null, then pointer, class id, class table slot, and last whether the class can
// have instances.
TEST_F(PrintTest, TheHeaderChecksRunInTheirOrderAndEachEndsTheDump) {
  EXPECT_EQ("OM_print_object passed NULL object\n", dump(nullptr, 0));
  int on_stack = 0;
  EXPECT_EQ("OM_print_object passed bad pointer to object &" + address(&on_stack) + "\n",
            dump(&on_stack, 0));
  // An object in the heap whose class id is damaged is reported for its class id, not as a bad
  // pointer, although the pointer check rejects it for that id.
  const int16_t isa = object_->isa;
  // 5000 lies above the class ids in use and -1 below them, so both ends of the range check are
  // met. The id is written directly into the object's header field.
  for (int16_t bad : {int16_t(5000), int16_t(-1)}) {
    object_->isa = bad;
    EXPECT_EQ("Object &" + address(object_) + " has bad isa field " + std::to_string(bad) + "\n",
              dump(object_, 0));
  }
  object_->isa = isa;
  // The class table is shared by the whole library, so the entry is kept and put back below; later
  // dumps of this object need it to find the class again.
  OM_class_s* klass = OM__class_table[isa];
  OM__class_table[isa] = nullptr;
  EXPECT_EQ("Object &" + address(object_) + " appears to be an instance of deleted class id " +
                std::to_string(isa) + "\n",
            dump(object_, 0));
  // At checking level 0 the empty slot was reported as text; at level 1 the same dump raises an
  // error. The level is raised for this one call, and as the error is caught, the line that resets
  // it is reached.
  MACH__checking_level = 1;
  const auto r = caught([&] { dump(object_, 0); });
  MACH__checking_level = 0;
  EXPECT_EQ(580039, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Bad class id " + std::to_string(isa)));
  // The slot is no longer empty but points at an int on the stack, which the printer must
  // recognise as no class before it reads a name or attributes through it.
  OM__class_table[isa] = (OM_class_s*)&on_stack;
  EXPECT_EQ("Object &" + address(object_) + " appears to be an instance of corrupted class &" +
                address(&on_stack) + "\n",
            dump(object_, 0));
  OM__class_table[isa] = klass;
  // A live class that cannot have instances: the object is still not one.
  const int abstract = OM_create_class(nullptr, OM_storable_object_c, "PrintAbstract");
  // The class is valid and its slot is filled, so only the uninstantiable property is left to
  // reject the object, and the text is that of a bad pointer.
  OM_set_class_property(abstract, OM_uninstantiable_class_property);
  object_->isa = (int16_t)abstract;
  EXPECT_EQ("OM_print_object passed bad pointer to object &" + address(object_) + "\n",
            dump(object_, 0));
  object_->isa = isa;
  // With the class id restored the same object prints normally. This shows that the earlier
  // messages came from the damage alone.
  const std::string whole = dump(object_, 0);
  EXPECT_EQ(0u, whole.find("Object &" + address(object_) + " is an instance of PrintProbe\n"));
  EXPECT_EQ("\n\n", whole.substr(whole.size() - 2)) << "an empty line ends the dump";
}

// One object goes through three states: untagged, tagged, and carrying a tag that was never
// allocated. The header line and the line of the tag attribute change with them.
TEST_F(PrintTest, HeaderNamesTheFileOfAnOwnedTagAndABadTag) {
  OM_tagged_object_s* o = tagged_in("print_header.prt");
  // Not tagged yet: the tag field holds the identifier within the file.
  std::string text = dump(o, 0);
  EXPECT_EQ(0u, text.find("Object &" + address(o) + " is an instance of PrintTagged\n")) << text;
  char sub_file[64];
  // The same value is shown signed in decimal and unsigned in hex, so the two may look different
  // for large values: 0xffffffff reads as -1 (0xffffffff).
  std::snprintf(sub_file, sizeof sub_file, "SUB FILE ID %d (0x%x)", (int)o->tag, o->tag);
  EXPECT_NE(std::string::npos, text.find(line("tag", sub_file))) << text;

  // Asking for the tag assigns one, which changes the object's tag field; this is why the object
  // is dumped again and its header now names the file.
  const unsigned tag = OM_ask_object_tag(o);
  text = dump(o, 0);
  EXPECT_EQ(0u, text.find("Object &" + address(o) +
                          " is an instance of PrintTagged in file \"print_header.prt\"\n"))
      << text;
  char tag_text[64];
  std::snprintf(tag_text, sizeof tag_text, "TAG %d (0x%x)", (int)tag, tag);
  EXPECT_NE(std::string::npos, text.find(line("tag", tag_text))) << text;

  // In decimal this is 124076833, a number for which no tag is allocated. The header reports it,
  // and the object is still printed as an instance of its class.
  o->tag = 0x7654321;
  text = dump(o, 0);
  EXPECT_EQ(0u, text.find("Object &" + address(o) + " is an instance of PrintTagged and has a bad tag " +
                          std::to_string(0x7654321) + "\n"))
      << text;
  // The real tag is put back so that nothing after this test's checks meets the damaged one.
  o->tag = tag;
}

// One expectation: the raw bytes to store in the attribute, the print options and the value text.
// The bytes must not be empty, since the failure message reads the first of them.
struct LeafCase {
  const char* attribute;
  std::vector<unsigned char> bytes;
  int options;
  std::string text;  // empty: no line
};

TEST_F(PrintTest, ScalarLeavesFollowTheirRulesUnderEachOption) {
  // Gives a value's bytes as they lie in memory on this machine, which is the form put() copies,
  // so multi-byte numbers need no byte order handling.
  auto b = [](auto v) {
    std::vector<unsigned char> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
  };
  // Some rules are easy to miss. Minus zero counts as zero and is left out by the non-null option,
  // yet prints as "-0" in full. NaN, the infinities and denormalised doubles count as illegal, so
  // the only-bad option prints them. Tag 0 is legal. A ki tag prints under only-bad whatever its
  // value, unless it is 0 and the non-null option is also set. Characters outside printable ASCII
  // appear in octal, so 0xE9 becomes '\351'.
  const LeafCase cases[] = {
      {"flag", {0}, 0, "FALSE"},
      {"flag", {0}, OM_PRINT_NON_NULL, ""},
      {"flag", {1}, OM_PRINT_NON_NULL, "TRUE"},
      {"flag", {1}, OM_PRINT_ONLY_BAD, ""},
      {"flag", {2}, 0, "BAD LOGICAL (2)"},
      {"flag", {2}, OM_PRINT_NON_NULL, "BAD LOGICAL (2)"},
      {"flag", {2}, OM_PRINT_ONLY_BAD, "BAD LOGICAL (2)"},
      {"flag", {255}, OM_PRINT_ONLY_BAD, "BAD LOGICAL (255)"},
      {"letter", {'x'}, 0, "'x'"},
      {"letter", {'x'}, OM_PRINT_ONLY_BAD, ""},
      {"letter", {'\t'}, 0, "'\\011'"},
      {"letter", {0xE9}, 0, "'\\351'"},
      {"letter", {0xFF}, 0, "'\\377'"},
      {"letter", {0}, 0, "'\\000'"},
      {"letter", {0}, OM_PRINT_NON_NULL, ""},
      {"small", b((int16_t)-5), 0, "-5"},
      {"small", b((int16_t)0), OM_PRINT_NON_NULL, ""},
      {"small", b((int16_t)-5), OM_PRINT_ONLY_BAD, ""},
      {"count", b((int32_t)-2147483647 - 1), 0, "-2147483648"},
      {"count", b((int32_t)0), 0, "0"},
      {"count", b((int32_t)0), OM_PRINT_NON_NULL, ""},
      {"octet", {255}, 0, "255"},
      {"octet", {0}, OM_PRINT_NON_NULL, ""},
      {"ratio", b(0.0f), OM_PRINT_NON_NULL, ""},
      {"ratio", b(-0.0f), OM_PRINT_NON_NULL, ""},
      {"ratio", b(2.5f), OM_PRINT_ONLY_BAD, ""},
      {"value", b(0.0), OM_PRINT_NON_NULL, ""},
      {"value", b(-0.0), OM_PRINT_NON_NULL, ""},
      {"value", b(-0.0), 0, "-0"},
      {"value", b(2.5), OM_PRINT_ONLY_BAD, ""},
      {"value", b(std::nan("")), OM_PRINT_ONLY_BAD, "NaN"},
      {"value", b(std::numeric_limits<double>::infinity()), OM_PRINT_ONLY_BAD, "+Infinity"},
      {"value", b(-std::numeric_limits<double>::infinity()), OM_PRINT_NON_NULL, "-Infinity"},
      {"value", b(5e-324), OM_PRINT_ONLY_BAD, "4.9406564584124654e-324 (denormalised) "},
      {"ref", b(0u), 0, "TAG 0 (0x0)"},
      {"ref", b(0u), OM_PRINT_NON_NULL, ""},
      {"ref", b(0u), OM_PRINT_ONLY_BAD, ""},
      {"ref", b(12345u), OM_PRINT_NON_NULL, "ILLEGAL TAG 12345 (0x3039)"},
      {"ref", b(12345u), OM_PRINT_ONLY_BAD, "ILLEGAL TAG 12345 (0x3039)"},
      {"ref", b(0xFFFFFFFFu), 0, "ILLEGAL TAG -1 (0xffffffff)"},
      {"ki", b((int32_t)7), 0, "7"},
      {"ki", b((int32_t)7), OM_PRINT_ONLY_BAD, "7"},
      {"ki", b((int32_t)0), OM_PRINT_ONLY_BAD, "0"},
      {"ki", b((int32_t)0), OM_PRINT_ONLY_BAD | OM_PRINT_NON_NULL, ""},
      {"next", b((void*)nullptr), 0, "NULL"},
      {"next", b((void*)nullptr), OM_PRINT_NON_NULL, ""},
      {"next", b((void*)nullptr), OM_PRINT_ONLY_BAD, ""},
      {"text", b((void*)nullptr), 0, "NULL"},
      {"text", b((void*)nullptr), OM_PRINT_NON_NULL, ""},
      {"utext", b((void*)nullptr), 0, "NULL"},
      {"raw", b((void*)nullptr), 0, "(untyped) NULL"},
      {"raw", b((void*)nullptr), OM_PRINT_NON_NULL, ""},
      {"fn", b(OM_function_s{nullptr, nullptr}), OM_PRINT_NON_NULL, ""},
      {"fn", b(OM_function_s{nullptr, nullptr}), 0, "FUNCTION \"\" &" + address(nullptr)},
  };
  // The cases share one object, but each reads back only the attribute it has just written, so
  // what earlier cases left behind has no effect.
  for (const LeafCase& c : cases) {
    put(object_, offset(c.attribute), c.bytes.data(), c.bytes.size());
    const std::string expected = c.text.empty() ? "" : line(c.attribute, c.text);
    EXPECT_EQ(expected, value_lines(c.attribute, c.options))
        << c.attribute << " options " << c.options << " bytes " << (int)c.bytes[0];
  }
}

TEST_F(PrintTest, DatesAreNullValidOrInvalid) {
  // An all-zero date is the null date: it prints as such in full, is left out as an empty value,
  // and is not illegal.
  date_s date{};
  put(object_, offset("when"), date);
  EXPECT_EQ(line("when", "NULL DATE"), value_lines("when", 0));
  EXPECT_EQ("", value_lines("when", OM_PRINT_NON_NULL));
  EXPECT_EQ("", value_lines("when", OM_PRINT_ONLY_BAD));
  date.year = 2009;
  // Months count from 0 and days from 1, so month 2 with day 15 prints as 03/15.
  date.month = 2;
  date.day = 15;
  date.hour = 10;
  date.minute = 20;
  date.second = 30;
  // Checks the premise first: if the clock library rejected this date, the comparisons below would
  // fail for a reason that has nothing to do with the printer.
  ASSERT_TRUE(CLOCK_valid_date(&date));
  put(object_, offset("when"), date);
  EXPECT_EQ(line("when", "2009/03/15 10:20:30"), value_lines("when", OM_PRINT_NON_NULL));
  EXPECT_EQ("", value_lines("when", OM_PRINT_ONLY_BAD));
  // 13 is out of range for months counted from 0, and the printer then gives a fixed text instead
  // of the fields. It appears under only-bad as well.
  date.month = 13;
  put(object_, offset("when"), date);
  EXPECT_EQ(line("when", "INVALID DATE"), value_lines("when", 0));
  EXPECT_EQ(line("when", "INVALID DATE"), value_lines("when", OM_PRINT_ONLY_BAD));
}

// The text depends on what the target is: a string shows its characters, an attribute its class
// and name, another object its class. The tombstone is a legal target, so only-bad leaves it out,
// while an address outside the heap is illegal.
TEST_F(PrintTest, PointersNameWhatTheyPointAt) {
  int on_stack = 0;
  const void* tombstone = OM_ask_tombstone();
  ASSERT_NE(nullptr, tombstone);
  OM_string_s* string = OM_create_string("abc");
  const OM_attribute_s* count = attribute("count");
  const OM_object_s* other = OM_create_object(tagged_);
  const struct {
    const void* target;
    int options;
    std::string text;
  } cases[] = {
      {tombstone, 0, "TOMBSTONE"},
      {tombstone, OM_PRINT_ONLY_BAD, ""},
      {&on_stack, 0, "ILLEGAL POINTER &" + address(&on_stack)},
      {&on_stack, OM_PRINT_ONLY_BAD, "ILLEGAL POINTER &" + address(&on_stack)},
      {string, 0, "&" + address(string) + " \"abc\""},
      {string, OM_PRINT_ONLY_BAD, ""},
      {count, 0, "&" + address(count) + " (PrintProbe:count)"},
      {other, OM_PRINT_NON_NULL, "&" + address(other) + " (PrintTagged)"},
  };
  for (const auto& c : cases) {
    // Stored once and read twice, first as the pointer the attribute is and then as a relation, so
    // both types must give the same text for each target and option.
    put(object_, offset("next"), c.target);
    EXPECT_EQ(c.text.empty() ? "" : line("next", c.text), value_lines("next", c.options))
        << c.text << " options " << c.options;
    // A relation reads as a pointer.
    EXPECT_EQ(c.text.empty() ? "" : line("next", c.text),
              leaf_as("next", OM_relation_type, c.options));
  }
}

// Covers the types whose value is an address with a meaning of its own. Strings and function names
// are checked before they are read; untyped pointers and descriptors are only shown, so a stack
// address counts as legal in them.
TEST_F(PrintTest, StringsAndUntypedPointersAndFunctions) {
  int on_stack = 0;
  OM_string_s* string = OM_create_string("hello");
  // The two bytes C3 A9 are one accented letter. They must come through unescaped, unlike a high
  // byte in a char attribute, which prints in octal.
  OM_utf8_string_s* utf8 = OM_create_utf8_string("h\xC3\xA9llo");
  put(object_, offset("text"), string);
  put(object_, offset("utext"), utf8);
  EXPECT_EQ(line("text", "\"hello\""), value_lines("text", 0));
  EXPECT_EQ(line("text", "&" + address(string) + " \"hello\""),
            value_lines("text", OM_PRINT_ADDRESSES));
  EXPECT_EQ("", value_lines("text", OM_PRINT_ONLY_BAD));
  EXPECT_EQ(line("utext", "UTF8 \"h\xC3\xA9llo\""), value_lines("utext", OM_PRINT_NON_NULL));
  EXPECT_EQ(line("utext", "&" + address(utf8) + " UTF8 \"h\xC3\xA9llo\""),
            value_lines("utext", OM_PRINT_ADDRESSES));
  // Both fields now hold the address of an int on the stack, which is neither kind of string. The
  // address is printed and nothing is read through it.
  put(object_, offset("text"), (void*)&on_stack);
  put(object_, offset("utext"), (void*)&on_stack);
  EXPECT_EQ(line("text", "ILLEGAL STRING POINTER &" + address(&on_stack)),
            value_lines("text", OM_PRINT_ONLY_BAD));
  EXPECT_EQ(line("utext", "ILLEGAL UTF8 STRING POINTER &" + address(&on_stack)),
            value_lines("utext", 0));

  put(object_, offset("raw"), (void*)&on_stack);
  EXPECT_EQ(line("raw", "(untyped) &" + address(&on_stack)), value_lines("raw", OM_PRINT_NON_NULL));
  EXPECT_EQ("", value_lines("raw", OM_PRINT_ONLY_BAD));

  // The stored name is the pointer the registry returned, not the literal, because the printer
  // accepts a name by its address and not by its text.
  const char* name = OM_declare_function("print_probe_fn", (OM_function_fn_t)&OM_ask_world);
  put(object_, offset("fn"), OM_function_s{name, (OM_function_fn_t)&OM_ask_world});
  EXPECT_EQ(line("fn", "FUNCTION \"print_probe_fn\" &" + address((void*)&OM_ask_world)),
            value_lines("fn", OM_PRINT_NON_NULL));
  EXPECT_EQ("", value_lines("fn", OM_PRINT_ONLY_BAD));
  // A name the registry does not hold is only an address: the same text elsewhere, or an
  // address where nothing may be read.
  char same_text[] = "print_probe_fn";
  for (const char* bad : {(const char*)same_text, (const char*)0x10}) {
    put(object_, offset("fn"), OM_function_s{bad, (OM_function_fn_t)&OM_ask_world});
    const std::string expected = line("fn", "ILLEGAL FUNCTION NAME POINTER &" + address(bad) +
                                                " &" + address((void*)&OM_ask_world));
    // The line is the same under all three options: a bad name is neither an empty value nor
    // hidden by only-bad, and the function's address is shown beside it.
    for (int options : {0, OM_PRINT_NON_NULL, OM_PRINT_ONLY_BAD})
      EXPECT_EQ(expected, value_lines("fn", options)) << options;
  }

  // The descriptor of a methodic object, and the types no value has.
  put(object_, offset("raw"), (void*)&on_stack);
  EXPECT_EQ(line("raw", "(desc) &" + address(&on_stack)),
            leaf_as("raw", OM_descriptor_type, OM_PRINT_NON_NULL));
  EXPECT_EQ("", leaf_as("raw", OM_descriptor_type, OM_PRINT_ONLY_BAD));
  // Codes 10, 11 and 12 have print names but are not types an attribute value can have, so they
  // are treated like 20 and -3, which lie outside the range. The message ignores the options.
  for (int type : {10, 11, 12, 20, -3})
    for (int options : {0, OM_PRINT_NON_NULL, OM_PRINT_ONLY_BAD})
      EXPECT_EQ(line("raw", "BAD ATTRIBUTE TYPE " + std::to_string(type)),
                leaf_as("raw", type, options))
          << type;
}

TEST_F(PrintTest, TheTombstoneTagAndAnAllocatedTag) {
  const unsigned tombstone_tag = OM_ask_tombstone_tag();
  // A tombstone tag of 0 would be taken for the null tag and left out by the non-null option, so
  // the next checks would prove nothing.
  ASSERT_NE(0u, tombstone_tag);
  put(object_, offset("ref"), tombstone_tag);
  EXPECT_EQ(line("ref", "TAG TOMBSTONE_TAG"), value_lines("ref", OM_PRINT_NON_NULL));
  EXPECT_EQ("", value_lines("ref", OM_PRINT_ONLY_BAD));
  const unsigned tag = OM_ask_object_tag(tagged_in("print_tags.prt"));
  put(object_, offset("ref"), tag);
  char text[64];
  std::snprintf(text, sizeof text, "TAG %d (0x%x)", (int)tag, tag);
  EXPECT_EQ(line("ref", text), value_lines("ref", OM_PRINT_NON_NULL));
}

// The label gives the range of subscripts the text covers: "abc" prints as [0..2], a field filled
// to its 16th character as [0..15], and an empty one as [0..-1]. A legal text prints even under
// only-bad.
TEST_F(PrintTest, CharacterArraysPrintAsOneStringUnlessACharacterIsNotPrintable) {
  const int at = offset("name16");
  // The size of 16 overwrites the whole field, so no character of an earlier text can remain
  // behind the NUL.
  put(object_, at, "abc\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(line("name16[0..2]", "\"abc\""), value_lines("name16", OM_PRINT_NON_NULL));
  EXPECT_EQ(line("name16[0..2]", "\"abc\""), value_lines("name16", OM_PRINT_ONLY_BAD));
  put(object_, at, "abcdefghijklmnop", 16);
  EXPECT_EQ(line("name16[0..15]", "\"abcdefghijklmnop\""), value_lines("name16", 0));
  std::memset((char*)object_ + at, 0, 16);
  EXPECT_EQ(line("name16[0..-1]", "\"\""), value_lines("name16", 0));
  EXPECT_EQ("", value_lines("name16", OM_PRINT_NON_NULL));
  // The tab is not printable, so the array falls back to one line per character. The non-null
  // option drops the trailing NULs and leaves 3 lines; the full form gives all 16.
  put(object_, at, "a\tb\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(line("name16[0]", "'a'") + line("name16[1]", "'\\011'") + line("name16[2]", "'b'"),
            value_lines("name16", OM_PRINT_NON_NULL));
  EXPECT_EQ(16u, lines_of(value_lines("name16", 0)).size());
}

TEST_F(PrintTest, ArraysAreLabelledWithEverySubscript) {
  const int at = offset("grid");
  // Elements lie row by row, four bytes each: i = 4 is stored at offset 16, prints as grid[1][1]
  // and holds 40. Element [0][0] holds 0 and is therefore missing from the expected lines.
  for (int32_t i = 0; i < 6; ++i) put(object_, at + 4 * i, i * 10);
  EXPECT_EQ(line("grid[0][1]", "10") + line("grid[0][2]", "20") + line("grid[1][0]", "30") +
                line("grid[1][1]", "40") + line("grid[1][2]", "50"),
            value_lines("grid", OM_PRINT_NON_NULL));
}

// The array's own line comes first and is written under every option tried here, even for a null
// array. With the addresses option that line is the whole output, and no elements follow.
TEST_F(PrintTest, DereferencedArraysShowTheirLengthAddressAndElements) {
  const int at = offset("list");
  // A null array writes its line even when null values are left out.
  EXPECT_EQ(line("list", "VLA &" + address(nullptr) + " (length 0)"),
            value_lines("list", OM_PRINT_NON_NULL));
  auto* ints = (OM_int_vla_s*)OM__create_vla(OM_int_vla_c, 3);
  ints->values[0] = 4;
  // The zero in the middle shows that left-out elements do not shift the subscripts: the lines are
  // list[0] and list[2].
  ints->values[1] = 0;
  ints->values[2] = 6;
  put(object_, at, ints);
  EXPECT_EQ(line("list", "VLA &" + address(ints) + " (length 3)") + line("list[0]", "4") +
                line("list[2]", "6"),
            value_lines("list", OM_PRINT_NON_NULL));
  EXPECT_EQ(line("list", "DEREF &" + address(ints)), value_lines("list", OM_PRINT_ADDRESSES));
  EXPECT_EQ(line("list", "VLA &" + address(ints) + " (length 3)"),
            value_lines("list", OM_PRINT_ONLY_BAD));
  int on_stack = 0;
  put(object_, at, (void*)&on_stack);
  EXPECT_EQ(line("list", "DEREF ILLEGAL POINTER &" + address(&on_stack)),
            value_lines("list", OM_PRINT_ADDRESSES));

  auto* chars = (OM_char_vla_s*)OM__create_vla(OM_char_vla_c, 4);
  // Four bytes include the terminating NUL, so the array has length 4 while the text covers only
  // subscripts 0 to 2.
  std::memcpy(chars->values, "abc", 4);
  put(object_, offset("chars"), chars);
  EXPECT_EQ(line("chars", "VLA &" + address(chars) + " (length 4)") +
                line("chars[0..2]", "\"abc\""),
            value_lines("chars", OM_PRINT_NON_NULL));

  auto* links = (OM_link_set_vla_s*)OM__create_vla(OM_link_set_vla_c, 2);
  links->reference_vla_owner = nullptr;
  // A link set prints these two fields on lines of their own before its elements. The numbers
  // differ from each other and from the length of 2, so a line showing the wrong field would be
  // noticed.
  links->size = 5;
  links->n_deleted_entries = 1;
  links->values[0] = nullptr;
  links->values[1] = (OM_object_s*)OM_ask_tombstone();
  put(object_, offset("links"), links);
  EXPECT_EQ(line("links", "VLA &" + address(links) + " (length 2)") + line("links", "size 5") +
                line("links", "n_deleted_entries 1") + line("links[1]", "TOMBSTONE"),
            value_lines("links", OM_PRINT_NON_NULL));
}

// An OM_logical_vla of 25 elements: element 3 true, 12 and 20 bad, 15 true, the rest false.
OM_logical_vla_s* twenty_five() {
  // The positions are chosen around the cut after element 9: one true value before it, and two bad
  // ones and a legal true one after it.
  auto* v = (OM_logical_vla_s*)OM__create_vla(OM_logical_vla_c, 25);
  std::memset(v->values, 0, 25);
  // The bad values are copied as raw bytes, so that no conversion to the logical type can turn 2
  // or 7 into an ordinary true.
  const unsigned char t = 1, bad = 2, worse = 7;
  std::memcpy(&v->values[3], &t, 1);
  std::memcpy(&v->values[15], &t, 1);
  std::memcpy(&v->values[12], &bad, 1);
  std::memcpy(&v->values[20], &worse, 1);
  return v;
}

TEST_F(PrintTest, TruncatedDumpsCutAfterTenAndSearchTheRestForBadValues) {
  OM_logical_vla_s* v = twenty_five();
  // Elements 0 to 9 follow the non-null rule, which leaves only values[3]. The rest are searched
  // for illegal values, which gives 12 and 20 but not 15, since that one is true and legal.
  const std::string truncated = dump(v, kTruncated);
  EXPECT_EQ(line("values[3]", "TRUE") + line("values[12]", "BAD LOGICAL (2)") +
                line("values[20]", "BAD LOGICAL (7)"),
            lines_starting(truncated, "values"));
  // The cut is a line of its own, after the tenth element.
  EXPECT_NE(std::string::npos,
            truncated.find(line("values[3]", "TRUE") + "...\n" + line("values[12]", "BAD LOGICAL (2)")))
      << truncated;

  std::string expected;
  for (int k = 0; k < 10; ++k) expected += line("values[" + std::to_string(k) + "]", k == 3 ? "TRUE" : "FALSE");
  // Without the search of the rest, the cut ends the array. Without the non-null option, all ten
  // elements before it appear, the false ones too.
  const std::string cut = dump(v, OM_PRINT_TRUNCATE);
  EXPECT_EQ(expected, lines_starting(cut, "values"));
  EXPECT_NE(std::string::npos, cut.find(expected + "...\n\n")) << cut;

  // The system log gets the truncated form.
  long read = 0;
  // This first call only moves the read position past what the log already holds, so the next one
  // returns just the text of the dump.
  testkit::text_since(log_, &read);
  OM_error_print_object_truncated(v);
  EXPECT_EQ(truncated, testkit::text_since(log_, &read));
}

TEST_F(PrintTest, DamagedCountsAndUnterminatedTextsAreReadOnlyWithinTheHeap) {
  // An array whose count says a million: its line says so, its elements are those that lie in
  // heap memory the array can reach.
  auto* ints = (OM_int_vla_s*)OM__create_vla(OM_int_vla_c, 3);
  ints->values[0] = 11;
  ints->values[1] = 12;
  ints->values[2] = 13;
  // What follows the array is free memory.
  auto* after = OM__create_vla(OM_int_vla_c, 40);
  // The second array is there only to be freed, so that memory behind the first one is free and a
  // loop trusting the count would run into it.
  OM__free(after, OM__sizeof_object((OM_object_s*)after), false);
  ints->number_of_elements = 1000000;
  put(object_, offset("list"), ints);
  const std::vector<std::string> lines = lines_of(value_lines("list", 0));
  // Must be an assertion that stops the test, because the four lines are indexed just below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(line("list", "VLA &" + address(ints) + " (length 1000000)"), lines[0]);
  EXPECT_EQ(line("list[0]", "11"), lines[1]);
  EXPECT_EQ(line("list[1]", "12"), lines[2]);
  EXPECT_EQ(line("list[2]", "13"), lines[3]);
  // One line for the array itself, plus at most one for each 4-byte element that fits in the heap
  // bytes readable from its start. A count of 1000000 does not raise this limit.
  EXPECT_LE(lines.size(), 1u + OM__readable_heap_bytes(ints, SIZE_MAX) / 4);
  // Printed as an object of its own, the same.
  const std::string whole = dump(ints, 0);
  EXPECT_NE(std::string::npos, whole.find(line("values[2]", "13"))) << whole;

  // A string without a NUL, its count sound, then damaged.
  OM_string_s* string = OM_create_string("abcdefgh");
  ASSERT_EQ(9, string->number_of_elements);
  // Element 8 held the NUL, so nothing ends the text any more. While the count is still 9, the
  // printer must stop there and show nine characters.
  string->values[8] = 'Z';
  put(object_, offset("next"), string);
  put(object_, offset("text"), string);
  EXPECT_EQ(line("next", "&" + address(string) + " \"abcdefghZ\""), value_lines("next", 0));
  EXPECT_EQ(line("text", "\"abcdefghZ\""), value_lines("text", 0));
  string->number_of_elements = 1 << 30;
  const std::string long_text = value_lines("text", 0);
  // Compares 33 columns of label and blank plus the 10 characters of the opening quote and
  // "abcdefghZ". The closing quote is left out, since further bytes may follow before the text
  // ends.
  EXPECT_EQ(0u, long_text.find(line("text", "\"abcdefghZ").substr(0, 33 + 10))) << long_text;
  // The 3 stands for the two quotes and the newline. The characters must be fewer than the
  // readable bytes, because part of those belongs to the string's header.
  EXPECT_LT(long_text.size(), 33u + 3 + OM__readable_heap_bytes(string, SIZE_MAX));

  // A variable object whose own count runs past its block, truncated as the log prints it.
  OM_logical_vla_s* v = twenty_five();
  // This count, 2147483647, is the largest an int holds. The search of the rest must still find
  // element 12 and must end at the readable memory.
  v->number_of_elements = 0x7FFFFFFF;
  const std::string truncated = dump(v, kTruncated);
  EXPECT_NE(std::string::npos,
            truncated.find(line("values[3]", "TRUE") + "...\n" + line("values[12]", "BAD LOGICAL (2)")))
      << truncated;
  // The true counts go back before the test's world is torn down, so nothing after this meets the
  // damaged ones.
  string->number_of_elements = 9;
  ints->number_of_elements = 3;
  v->number_of_elements = 25;
}

// The value text of each line, after the label's 33 columns.
std::vector<std::string> value_texts(const std::string& text) {
  std::vector<std::string> out;
  // The 34 is made up of the 33 leading columns and the newline: a line holding "0.5" is 37 long
  // and yields 3 characters. It relies on labels of at most 32 characters, as longer ones would
  // shift the text.
  for (const std::string& l : lines_of(text)) out.push_back(l.substr(33, l.size() - 34));
  return out;
}

// What /usr/bin/python3 formats for each value: '%-.17g' of the double, or '%-.9g' of the
// value rounded to single precision.
std::vector<std::string> python_texts(const std::vector<double>& values, bool single) {
  std::string args;
  for (double v : values) {
    char hex[64];
    // Hex floating point carries each value to the other program exactly, so a difference in the
    // result can only come from the formatting. The leading blank separates the arguments.
    std::snprintf(hex, sizeof hex, " %a", v);
    args += hex;
  }
  const std::string program =
      single ? "import struct,sys\n"
               "for a in sys.argv[1:]:\n"
               "  f = struct.unpack('<f', struct.pack('<f', float.fromhex(a)))[0]\n"
               "  print('%-.9g' % f)\n"
             : "import sys\n"
               "for a in sys.argv[1:]:\n"
               "  print('%-.17g' % float.fromhex(a))\n";
  const std::string out =
      testkit::run_ok("/usr/bin/python3 -c " + testkit::shell_quoted(program) + args);
  std::vector<std::string> texts;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) texts.push_back(l);
  return texts;
}

TEST_F(PrintTest, NumberTextsMatchAnIndependentFormatter) {
  // Without the interpreter there is nothing to compare with, so the test ends here without
  // checking any number.
  if (!testkit::have("/usr/bin/python3", "python3")) return;
  const double inf = std::numeric_limits<double>::infinity();
  // Includes values on both sides of the denormal limit: 2.2250738585072014e-308 is the smallest
  // normal double and must print without the suffix, while 1e-310 and 5e-324 must have it.
  const std::vector<double> doubles = {1.0,       -2.5,     1.0 / 3.0, 0.1,     1e300,
                                       -1e-300,   5e-324,   1e-310,    0.0,     -0.0,
                                       2.2250738585072014e-308, 123456789012345678.0,
                                       inf,       -inf,     std::nan("")};
  std::string printed;
  OM_attribute_s copy = *attribute("value");
  for (double v : doubles) {
    put(object_, copy.offset, v);
    OM__print_attribute_value(&printed, testkit::print_to_string, 0, object_,
                              (const char*)object_ + copy.offset, &copy, 0, 0, nullptr);
  }
  const std::vector<std::string> texts = value_texts(printed);
  const std::vector<std::string> oracle = python_texts(doubles, false);
  // The sizes are asserted before the loop because it indexes both lists by the position of the
  // value; a value that printed no line would pair all later ones wrongly.
  ASSERT_EQ(doubles.size(), texts.size()) << printed;
  ASSERT_EQ(doubles.size(), oracle.size());
  for (size_t i = 0; i < doubles.size(); ++i) {
    const double v = doubles[i];
    // Only normal and denormal values are compared with the other formatter, because the printer
    // has its own words for the infinities and NaN. Zeros must be classed as normal, or they would
    // reach the failing default.
    switch (MACH_classify_double(&v)) {
      case MACH_real_normal: EXPECT_EQ(oracle[i], texts[i]) << i; break;
      case MACH_real_denormal: EXPECT_EQ(oracle[i] + " (denormalised) ", texts[i]) << i; break;
      case MACH_real_positive_infinity: EXPECT_EQ("+Infinity", texts[i]); break;
      case MACH_real_negative_infinity: EXPECT_EQ("-Infinity", texts[i]); break;
      case MACH_real_nan: EXPECT_EQ("NaN", texts[i]); break;
      default: ADD_FAILURE() << "unclassifiable " << i;
    }
  }

  // Floats get no special words: infinity is expected as plain "inf", and 1e-40, denormal in
  // single precision, without a suffix. 16777217 is one more than 2 to the 24th and rounds to
  // 16777216 when stored, which both sides must show.
  const std::vector<double> floats = {0.1, 1.0 / 3.0, 1e-40, 3.4028234663852886e38, -0.0,
                                      16777217.0, inf, -1.5e-45};
  printed.clear();
  OM_attribute_s single = *attribute("ratio");
  for (double v : floats) {
    put(object_, single.offset, (float)v);
    OM__print_attribute_value(&printed, testkit::print_to_string, 0, object_,
                              (const char*)object_ + single.offset, &single, 0, 0, nullptr);
  }
  EXPECT_EQ(python_texts(floats, true), value_texts(printed)) << printed;
}

TEST_F(PrintTest, EntryPointsWriteToTheirDestinationsWithTheirOptions) {
  // A zero count and a nonzero small make the full and the non-null dump differ, so an entry point
  // using the wrong options can't pass.
  put(object_, offset("count"), (int32_t)0);
  put(object_, offset("small"), (int16_t)3);
  const std::string full = dump(object_, 0);
  const std::string non_null = dump(object_, OM_PRINT_NON_NULL);
  EXPECT_NE(std::string::npos, full.find(line("count", "0")));
  EXPECT_EQ(std::string::npos, non_null.find(line("count", "0")));
  EXPECT_NE(std::string::npos, non_null.find(line("small", "3")));

  std::string custom;
  OM_custom_print_object(&custom, testkit::print_to_string, object_);
  EXPECT_EQ(non_null, custom);
  custom.clear();
  OM_custom_print_object_in_full(&custom, testkit::print_to_string, object_);
  EXPECT_EQ(full, custom);

  // Five calls share one capture, so this also checks that each writes just its own text and in
  // order. A null object and a bad tag each give a single line.
  testing::internal::CaptureStdout();
  OM_print_object(object_);
  OM_print_object_in_full(object_);
  OM_print_object(nullptr);
  OM_print_tagged_object(0);
  OM_print_tagged_object(0x7654321);
  EXPECT_EQ(non_null + full + "OM_print_object passed NULL object\n" +
                "OM_print_tagged_object passed bad tag 0\n" +
                "OM_print_tagged_object passed bad tag " + std::to_string(0x7654321) + "\n",
            testing::internal::GetCapturedStdout());
  OM_tagged_object_s* o = tagged_in("print_stdout.prt");
  // The tag is taken before the capture starts, and the expected dump is made from the object once
  // it has that tag, so both texts have the same header.
  const unsigned tag = OM_ask_object_tag(o);
  testing::internal::CaptureStdout();
  OM_print_tagged_object(tag);
  EXPECT_EQ(dump(o, OM_PRINT_NON_NULL), testing::internal::GetCapturedStdout());

  // The error forms go to the system log, and are flushed at once.
  long read = 0;
  // Skips what the log already holds. The reads below follow each call directly, so they would
  // miss text that was still waiting in the stream's buffer.
  testkit::text_since(log_, &read);
  OM_error_print_object(object_);
  EXPECT_EQ(non_null, testkit::text_since(log_, &read));
  OM_error_print_object_in_full(object_);
  EXPECT_EQ(full, testkit::text_since(log_, &read));
  // While no log is open, to the standard error stream.
  ERROR__set_log_stream(nullptr);
  testing::internal::CaptureStderr();
  OM_error_print_object(nullptr);
  const std::string on_stderr = testing::internal::GetCapturedStderr();
  // The log is put back before the check, so the library logs normally again whether or not the
  // check holds. The text is searched for and not compared whole, which allows other output on the
  // same stream.
  ERROR__set_log_stream(log_);
  EXPECT_NE(std::string::npos, on_stderr.find("OM_print_object passed NULL object\n")) << on_stderr;
}

}  // namespace
