// Variable-length arrays over the hand-built fixture world: the type-to-class table, layouts,
// creation, storing, and resizing with its capacity modes, checked against a plain model.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using testkit::om::FixtureWorldTest;
using testkit::om::kAttValues;
using testkit::om::kRich;
using testkit::om::Rich;

// The code caught() reports here for internal errors and failed assertions alike, so the tests
// that expect it often match part of the message as well.
constexpr int kInternal = 65;
// Same number as OM__code_bad_vla_args, written out so that changing the define alone makes the
// argument tests fail.
constexpr int kBadArgs = 580055;

using VlaTest = FixtureWorldTest;

// Makes no class check: it is right only for arrays with a fixed part of 8 bytes and 4-byte
// elements, and the pointer is stale once a resize replaces the array.
int* ints(OM_variable_object_s* v) { return ((OM_int_vla_s*)v)->values; }
// Reads the world's own instance count, so a world must exist. Counts are compared with an earlier
// reading, since the fixture may hold instances of its own.
int count_of(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }

// The capacity mode bits of an array.
uint16_t mode_of(const OM_variable_object_s* v) {
  // Other flags, such as the stub-references one, are masked out. A result of 0 means the exact
  // mode, where the block has room for just the elements counted.
  return v->om_flags & (OM_power_of_two_capacity_flag | OM_chunked_capacity_flag);
}

// Appends one element holding value to an int array.
OM_variable_object_s* append(OM_variable_object_s* v, int value) {
  // Read before the resize, because the resize may free the old array.
  const int n = v != nullptr ? v->number_of_elements : 0;
  // Start n with nothing deleted is an append. With a null v the class id decides what is made.
  // Callers must go on with the returned pointer only.
  v = OM__adjust_vla(nullptr, OM_int_vla_c, v, n, 0, 1);
  // The new element is zero until this store. The array is read through the new v, whose last
  // index is n.
  ints(v)[n] = value;
  return v;
}

// Needs no world, hence a plain TEST. A power of two maps to itself (64 to 64), the next number
// doubles (65 to 128), and 0 gives 1 so that a capacity is never zero.
TEST(VlaCapacityTest, NextPowerOfTwoOfTheArrayCases) {
  const int rows[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {64, 64}, {65, 128}};
  for (const auto& r : rows) EXPECT_EQ(r[1], OM__next_power_of_two(r[0])) << r[0];
}

// ---- The type-to-class table and layouts ----

TEST_F(VlaTest, EachAttributeTypeHasItsArrayClass) {
  // The rows hold addresses of the class id variables, so null can mark a type without an array
  // class; the id itself is read in the loop.
  const struct {
    int type;
    int* klass;  // null: none
  } rows[] = {
      {0, &OM_logical_vla_c},   {1, &OM_char_vla_c},        {2, &OM_short_vla_c},
      {3, &OM_int_vla_c},       {4, &OM_pointer_vla_c},     {5, &OM_float_vla_c},
      {6, &OM_double_vla_c},    {7, &OM_byte_vla_c},        {8, &OM_date_vla_c},
      {9, &OM_tag_vla_c},       {10, nullptr},              {11, nullptr},
      {12, nullptr},            {13, &OM_string_vla_c},     {14, &OM_function_vla_c},
      {15, &OM_untyped_pointer_vla_c}, {16, &OM_utf8_string_vla_c}, {17, &OM_ki_tag_vla_c},
      {18, &OM_link_set_vla_c}, {19, nullptr},
  };
  // One row for each type from 0 to 19; a row lost in an edit stops the test here.
  ASSERT_EQ(20u, sizeof rows / sizeof rows[0]);
  for (const auto& r : rows) {
    // The lookup reports a missing array class as -1, not as 0.
    const int expected = r.klass != nullptr ? *r.klass : -1;
    EXPECT_EQ(expected, OM_ask_vla_class_for_type(r.type)) << "type " << r.type;
    if (r.klass != nullptr) {
      // The ids are those of the meta schema.
      EXPECT_GE(expected, 16) << "type " << r.type;
      EXPECT_LE(expected, 45) << "type " << r.type;
    }
  }
  // Two ids are pinned exactly, so a shift of the ids that stays inside the range above is still
  // noticed.
  EXPECT_EQ(40, OM_ask_vla_class_for_type(OM_tag_type));
  EXPECT_EQ(42, OM_ask_vla_class_for_type(OM_utf8_string_type));
  // Types on both sides of the 0 to 19 range must give -1 and not index the table.
  for (int type : {-1, 20, 1000, INT_MIN}) EXPECT_EQ(-1, OM_ask_vla_class_for_type(type)) << type;

  // A class is no element type: an assertion when checking.
  MACH__checking_level = 1;
  // Run with the checking level raised just above. The condition's text is matched too, because
  // code 65 alone would not tell which check failed.
  const auto r = caught([] { OM_ask_vla_class_for_type(OM_class_type); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("type != OM_type_class")) << r.message;
}

TEST_F(VlaTest, AStringAttributeWithUtf8TextTakesTheUtf8Array) {
  // One zeroed attribute serves all rows; each row overwrites both fields it depends on, so
  // nothing carries over from the row before.
  OM_attribute_s a{};
  const struct {
    int type;
    int properties;
    int* klass;
  } rows[] = {
      {OM_string_type, 0, &OM_string_vla_c},
      {OM_string_type, OM_utf8_string_property, &OM_utf8_string_vla_c},
      {OM_string_type, OM_utf8_string_property | 0x20000000, &OM_utf8_string_vla_c},
      {OM_string_type, 0x20000000, &OM_string_vla_c},
      {OM_utf8_string_type, 0, &OM_utf8_string_vla_c},
      // The UTF-8 property belongs to strings only.
      {OM_int_type, OM_utf8_string_property, &OM_int_vla_c},
      {OM_char_type, OM_utf8_string_property, &OM_char_vla_c},
  };
  // The rows with 0x20000000 show that the UTF-8 bit is tested on its own: another bit beside it
  // does not hide it, and that other bit alone does not select the UTF-8 array.
  for (const auto& r : rows) {
    a.type = r.type;
    a.properties = r.properties;
    EXPECT_EQ(*r.klass, OM__ask_vla_class_of_attribute(&a)) << r.type << " " << r.properties;
  }
}

TEST_F(VlaTest, TheTableIsEmptyUntilTheClassIdsAreSet) {
  // Clearing the world takes the class ids away, so each type must answer -1 and not a stale id.
  // Building it again has to fill the table, which the last line checks with one type.
  testkit::om::clear_fixture_world();
  for (int type = 0; type < 20; ++type) EXPECT_EQ(-1, OM_ask_vla_class_for_type(type)) << type;
  fx_ = testkit::om::build_fixture_world();
  EXPECT_EQ(OM_int_vla_c, OM_ask_vla_class_for_type(OM_int_type));
}

TEST_F(VlaTest, LayoutsUseTheRealElementSizes) {
  // Where elements are pointers, strings or functions, LP64 sizes, not 32-bit ones.
  const struct {
    int* klass;
    // 8 bytes for arrays of plain values, 16 where the reference_vla_owner pointer follows, and 24
    // for link sets, which also keep size and n_deleted_entries.
    int fixed;
    int element;
  } rows[] = {
      {&OM_pointer_vla_c, 16, 8},   {&OM_tag_vla_c, 16, 4},      {&OM_link_set_vla_c, 24, 8},
      {&OM_int_vla_c, 8, 4},        {&OM_short_vla_c, 8, 2},     {&OM_byte_vla_c, 8, 1},
      {&OM_double_vla_c, 8, 8},     {&OM_float_vla_c, 8, 4},     {&OM_logical_vla_c, 8, 1},
      {&OM_char_vla_c, 8, 1},       {&OM_date_vla_c, 8, 8},      {&OM_string_vla_c, 8, 8},
      {&OM_utf8_string_vla_c, 8, 8}, {&OM_function_vla_c, 8, 16},
      {&OM_untyped_pointer_vla_c, 8, 8}, {&OM_ki_tag_vla_c, 8, 4},
  };
  for (const auto& r : rows) {
    int fixed = 0, element = 0;
    ASSERT_TRUE(OM__ask_vla_layout(*r.klass, &fixed, &element)) << *r.klass;
    EXPECT_EQ(r.fixed, fixed) << *r.klass;
    EXPECT_EQ(r.element, element) << *r.klass;
    // The class records of the world agree, so the heap sizes the array as it was made.
    const OM_class_s* klass = fx_.klass(*r.klass);
    // The layout function and the class record must agree: one sizes the block when the array is
    // made, the other when the heap measures it later.
    EXPECT_EQ(r.fixed, klass->size) << *r.klass;
    ASSERT_NE(nullptr, klass->variable_attribute) << *r.klass;
    EXPECT_EQ(r.element, klass->variable_attribute->size) << *r.klass;
    EXPECT_EQ(r.fixed, OM_ask_attribute_offset(*r.klass, kAttValues)) << *r.klass;
    OM_variable_object_s* v = OM__create_vla(*r.klass, 5);
    // Five doubles give 8 + 5 * 8 = 48 bytes and five functions 8 + 5 * 16 = 88. The measured size
    // has to match what creation asked for.
    EXPECT_EQ(r.fixed + 5 * r.element, OM__sizeof_object((OM_object_s*)v)) << *r.klass;
  }
  // A variable class of the world that is no meta array answers from its record; a fixed class
  // has no layout.
  int fixed = 0, element = 0;
  EXPECT_TRUE(OM__ask_vla_layout(testkit::om::kVariable, &fixed, &element));
  EXPECT_EQ((int)sizeof(OM_variable_object_s), fixed);
  EXPECT_EQ(8, element);
  // None of these ids gives a layout: zero, a negative one, classes whose instances cannot be made
  // as arrays, and two large ids.
  for (int id : {0, -1, (int)testkit::om::kPlain, OM_world_c, OM_vla_c, 127, 5000})
    EXPECT_FALSE(OM__ask_vla_layout(id, &fixed, &element)) << id;
  // Creation turns the missing layout into an error, 580089, which is OM__code_vla_impossible.
  EXPECT_EQ(580089, caught([] { OM__create_vla(testkit::om::kPlain, 1); }).code);
  EXPECT_EQ(580089, caught([] { OM__create_vla(5000, 1); }).code);
}

TEST_F(VlaTest, IndexOfAnOffsetCountsFromTheValues) {
  OM_variable_object_s* ints_vla = OM__create_vla(OM_int_vla_c, 4);
  OM_variable_object_s* pointers = OM__create_vla(OM_pointer_vla_c, 4);
  OM_variable_object_s* functions = OM__create_vla(OM_function_vla_c, 4);
  OM_variable_object_s* links = OM__create_vla(OM_link_set_vla_c, 4);
  // The index is (offset - fixed part) / element size, so 40 in a pointer array is (40 - 16) / 8 =
  // 3. Refused are offsets before the values, at or past the end (24 in four ints would be index
  // 4), and inside an element (10 in ints, 16 in functions).
  const struct {
    OM_variable_object_s* v;
    int offset;
    int index;  // -1: refused
  } rows[] = {
      {ints_vla, 8, 0},   {ints_vla, 12, 1},   {ints_vla, 20, 3},   {ints_vla, 24, -1},
      {ints_vla, 4, -1},  {ints_vla, 10, -1},  {ints_vla, -8, -1},  {pointers, 16, 0},
      {pointers, 24, 1},  {pointers, 40, 3},   {pointers, 8, -1},   {functions, 8, 0},
      {functions, 24, 1}, {functions, 16, -1}, {links, 24, 0},      {links, 32, 1},
      {links, 16, -1},
  };
  for (const auto& r : rows) {
    if (r.index >= 0) {
      EXPECT_EQ(r.index, OM_ask_index_of_offset_in_vla(r.v, r.offset)) << r.offset;
    } else {
      // A refusal is an internal error and not a returned -1; the -1 exists only in this table.
      EXPECT_EQ(kInternal, caught([&] { OM_ask_index_of_offset_in_vla(r.v, r.offset); }).code)
          << r.offset;
    }
  }
}

// ---- Creation and storing ----

TEST_F(VlaTest, CreationCountsTheArrayAndLeavesItExact) {
  const int before = count_of(OM_double_vla_c);
  OM_variable_object_s* v = OM__create_vla(OM_double_vla_c, 3);
  EXPECT_EQ(OM_double_vla_c, v->isa);
  EXPECT_EQ(3, v->number_of_elements);
  // A new array starts in the exact mode; only OM__adjust_vla moves it to another.
  EXPECT_EQ(0, mode_of(v));
  EXPECT_EQ(before + 1, count_of(OM_double_vla_c));
  // Creation accepts a count of zero and returns a real, counted array, whereas OM__adjust_vla
  // gives null for an empty result.
  OM_variable_object_s* empty = OM__create_vla(OM_double_vla_c, 0);
  EXPECT_EQ(0, empty->number_of_elements);
  // The owner and the link-set fields start cleared even though the elements do not.
  for (int* klass : {&OM_pointer_vla_c, &OM_tag_vla_c, &OM_link_set_vla_c}) {
    // The link-set type can view all three classes here because the owner field lies at the same
    // place in each.
    auto* r = (OM_link_set_vla_s*)OM__create_vla(*klass, 2);
    EXPECT_EQ(nullptr, r->reference_vla_owner) << *klass;
    // Only link sets have these two fields; in the other two classes the same bytes belong to the
    // elements, which creation does not clear.
    if (*klass == OM_link_set_vla_c) {
      EXPECT_EQ(0, r->size);
      EXPECT_EQ(0, r->n_deleted_entries);
    }
  }
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, SimpleArraysAreZeroedIntsOrPointers) {
  // Zero elements must work as well: the loops below then read nothing, and class and count are
  // still checked.
  for (int n : {0, 1, 7}) {
    OM_variable_object_s* i = OM__create_simple_vla(OM_int_type, n);
    EXPECT_EQ(OM_int_vla_c, i->isa);
    EXPECT_EQ(n, i->number_of_elements);
    for (int k = 0; k < n; ++k) EXPECT_EQ(0, ints(i)[k]);
    auto* p = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, n);
    EXPECT_EQ(OM_pointer_vla_c, p->isa);
    EXPECT_EQ(n, p->number_of_elements);
    EXPECT_EQ(nullptr, p->reference_vla_owner);
    for (int k = 0; k < n; ++k) EXPECT_EQ(nullptr, p->values[k]);
  }
  // 5, 0 and 13 do have array classes, but the simple form makes ints and pointers only and
  // refuses them just like the senseless -1 and 99.
  for (int type : {5, 0, 13, -1, 99}) {
    const int before = count_of(OM_int_vla_c) + count_of(OM_pointer_vla_c);
    const auto r = caught([&] { OM__create_simple_vla(type, 3); });
    EXPECT_EQ(580504, r.code) << type;
    EXPECT_NE(std::string::npos,
              r.message.find("Bad type " + std::to_string(type) +
                             " passed to OM__create_simple_vla"))
        << r.message;
    // The refusal comes before anything is made, so neither count has moved.
    EXPECT_EQ(before, count_of(OM_int_vla_c) + count_of(OM_pointer_vla_c));
  }
}

TEST_F(VlaTest, SizesThatWouldWrapAreRefused) {
  const int counts = count_of(OM_double_vla_c);
  // A negative count from a file.
  auto r = caught([] { OM__create_vla(OM_double_vla_c, -1); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Bad element count -1 for OM_double_vla"))
      << r.message;
  // 0x20000001 doubles wrap to 16 bytes in 32 bits; INT_MAX bytes plus the fixed part do not fit.
  for (int n : {0x20000001, INT_MAX, (INT_MAX - 8) / 8 + 1}) {
    // 0x20000001 * 8 + 8 is 0x100000010, whose low 32 bits are 16. The last count, 268435455, is
    // the smallest that fails: 268435455 * 8 + 8 is INT_MAX + 1.
    r = caught([&] { OM__create_vla(OM_double_vla_c, n); });
    EXPECT_EQ(580012, r.code) << n;
  }
  // 0x20000000 pointers take exactly 2^32 bytes, which would wrap to 0 and leave just the fixed
  // part.
  r = caught([] { OM__create_simple_vla(OM_pointer_type, 0x20000000); });
  EXPECT_EQ(580012, r.code);
  EXPECT_EQ(counts, count_of(OM_double_vla_c));

  // A result of more elements than an int holds.
  OM_variable_object_s* v = OM__adjust_vla(nullptr, OM_byte_vla_c, nullptr, 0, 0, 10);
  // 10 + (INT_MAX - 5) elements cannot be counted in an int, so this is refused as a bad argument
  // before any block size is worked out.
  r = caught([&] { OM__adjust_vla(nullptr, OM_byte_vla_c, v, 10, 0, INT_MAX - 5); });
  EXPECT_EQ(kBadArgs, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("Bad args to OM__adjust_vla: start 10 nadd 2147483642 ndel 0 length 10"))
      << r.message;
  // INT_MAX bytes of elements after the fixed part, in each capacity mode.
  r = caught([&] { OM__adjust_vla(nullptr, OM_byte_vla_c, v, 0, 0, INT_MAX - 10); });
  // The result is exactly INT_MAX elements, which the argument check accepts; the 8 fixed bytes
  // then push the block past the limit, hence the heap's code and not 580055.
  EXPECT_EQ(580012, r.code) << r.message;
  // Now the rounding is what overflows: INT_MAX - 60 one-byte elements would fit an exact block,
  // but both the next multiple of 64 and the next power of two are 2^31.
  v->om_flags |= OM_chunked_capacity_flag;
  EXPECT_EQ(580012, caught([&] { OM__adjust_vla(nullptr, OM_byte_vla_c, v, 0, 0, INT_MAX - 70); })
                        .code);
  // 10 + 2^30 - 5 is just above 2^30, so the power-of-two capacity would be 2^31, one more than an
  // int holds.
  v->om_flags |= OM_power_of_two_capacity_flag;
  EXPECT_EQ(580012,
            caught([&] { OM__adjust_vla(nullptr, OM_byte_vla_c, v, 0, 0, (1 << 30) - 5); }).code);
  // The modes were set by hand on a block made without them, so they come off again before the
  // heap check at the end of the test.
  v->om_flags &= (uint16_t)~(OM_power_of_two_capacity_flag | OM_chunked_capacity_flag);
  // An element count that wraps when multiplied by the element size.
  OM_variable_object_s* d = OM__adjust_vla(nullptr, OM_double_vla_c, nullptr, 0, 0, 1);
  // (1 + 0x20000000) * 8 has the low 32 bits 8, the size of the single element already there. The
  // case after it takes the same count down the path that starts from null.
  EXPECT_EQ(580012,
            caught([&] { OM__adjust_vla(nullptr, OM_double_vla_c, d, 1, 0, 0x20000000); }).code);
  EXPECT_EQ(580012, caught([] { OM__adjust_vla(nullptr, OM_double_vla_c, nullptr, 0, 0,
                                               0x20000001); })
                        .code);
  // Nothing was changed by the refusals.
  EXPECT_EQ(10, v->number_of_elements);
  EXPECT_EQ(1, d->number_of_elements);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, StoringAReferenceArrayMakesTheOwnerItsOwner) {
  auto* rich = (Rich*)OM_create_object(kRich);
  // Any pointer field of an object can hold an array; the cast only gives OM__store_vla the field
  // type it takes.
  auto* field = (OM_variable_object_s**)&rich->owned;
  OM_variable_object_s* pointers = OM__create_simple_vla(OM_pointer_type, 2);
  OM__store_vla((OM_object_s*)rich, field, pointers);
  EXPECT_EQ((OM_object_s*)pointers, rich->owned);
  EXPECT_EQ((OM_object_s*)rich, ((OM_pointer_vla_s*)pointers)->reference_vla_owner);
  // The owner here is itself an array: each one goes into element 0 of pointers, the second taking
  // the place of the first, and must name pointers as its owner.
  for (int* klass : {&OM_tag_vla_c, &OM_link_set_vla_c}) {
    auto* r = (OM_reference_vla_s*)OM__create_vla(*klass, 1);
    OM__store_vla((OM_object_s*)pointers, (OM_variable_object_s**)&((OM_pointer_vla_s*)pointers)->values[0],
                  (OM_variable_object_s*)r);
    EXPECT_EQ((OM_object_s*)pointers, r->reference_vla_owner) << *klass;
  }
  // An array of values has no owner field to write.
  OM_variable_object_s* values = OM__create_simple_vla(OM_int_type, 1);
  // In a value array the elements begin at offset 8, where a reference array keeps its owner. An
  // owner written by mistake would overwrite this number.
  ints(values)[0] = 1234;
  OM__store_vla((OM_object_s*)rich, field, values);
  EXPECT_EQ((OM_object_s*)values, rich->owned);
  EXPECT_EQ(1234, ints(values)[0]);
  // Storing null only empties the field; there is no array whose owner could be set.
  OM__store_vla((OM_object_s*)rich, field, nullptr);
  EXPECT_EQ(nullptr, rich->owned);
}

// ---- Resizing ----

TEST_F(VlaTest, AppendingOneAtATimeGoesExactThenPowerOfTwo) {
  // One row for each append. The first two make exact blocks of 1 and 2. The third again finds the
  // array resized last and turns to powers of two, giving capacity 4 for 3 elements. From then on
  // a new block comes only when the count passes 4 and 8.
  const struct {
    bool replaced;
    uint16_t mode;
    int capacity;
  } steps[] = {
      {true, 0, 1},        {true, 0, 2},        {true, 0x80, 4},     {false, 0x80, 4},
      {true, 0x80, 8},     {false, 0x80, 8},    {false, 0x80, 8},    {false, 0x80, 8},
      {true, 0x80, 16},
  };
  const int live = count_of(OM_int_vla_c);
  OM_variable_object_s* v = nullptr;
  int n = 0;
  for (const auto& s : steps) {
    // Kept for comparing addresses only; once the array has been replaced this pointer must not be
    // followed.
    OM_variable_object_s* before = v;
    v = append(v, 100 + n);
    ++n;
    EXPECT_EQ(s.replaced, v != before) << "append " << n;
    EXPECT_EQ(s.mode, mode_of(v)) << "append " << n;
    EXPECT_EQ(s.capacity, OM__ask_vla_capacity(v)) << "append " << n;
    EXPECT_EQ(n, v->number_of_elements);
    for (int k = 0; k < n; ++k) ASSERT_EQ(100 + k, ints(v)[k]) << "append " << n;
    // A replaced array is freed at once.
    EXPECT_EQ(live + 1, count_of(OM_int_vla_c));
  }
  // Nine elements are in use, yet the block measures 8 + 4 * 16 = 72 bytes: the heap has to count
  // the spare capacity as part of the object.
  EXPECT_EQ(8 + 4 * 16, OM__sizeof_object((OM_object_s*)v));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, AppendingAlternatelyToTwoArraysGoesChunked) {
  OM_variable_object_s* a = append(nullptr, 0);
  OM_variable_object_s* b = append(nullptr, 0);
  // Starts at 2 because each array already holds one element. Taking turns means each array is the
  // one resized before last, never the last, whenever its turn comes.
  for (int n = 2; n <= 130; ++n) {
    for (OM_variable_object_s** v : {&a, &b}) {
      OM_variable_object_s* before = *v;
      *v = append(*v, n - 1);
      const bool replaced = *v != before;
      // The second append is still exact, as it is when a single array grows; the mode changes
      // from the third on.
      if (n == 2) {
        EXPECT_TRUE(replaced);
        EXPECT_EQ(0, mode_of(*v));
        EXPECT_EQ(2, OM__ask_vla_capacity(*v));
      } else {
        // A new block appears at 3, where the chunked mode starts with 64, and then only when a
        // chunk is full: 64 to 65 and 128 to 129.
        EXPECT_EQ(n == 3 || n == 65 || n == 129, replaced) << n;
        EXPECT_EQ(OM_chunked_capacity_flag, mode_of(*v)) << n;
        // Chunked capacity is the count rounded up to a multiple of 64, so 65 gives 128 and 129
        // gives 192, not 256.
        EXPECT_EQ(n <= 64 ? 64 : n <= 128 ? 128 : 192, OM__ask_vla_capacity(*v)) << n;
      }
      ASSERT_EQ(n, (*v)->number_of_elements);
    }
  }
  for (int k = 0; k < 130; ++k) {
    ASSERT_EQ(k, ints(a)[k]);
    ASSERT_EQ(k, ints(b)[k]);
  }
  // A chunked array appended to twice in a row is "last" and moves on to power of two.
  a = append(a, 130);
  a = append(a, 131);
  // The 132 elements would still fit the chunked capacity of 192; the change of mode alone raises
  // it to 256, the next power of two.
  EXPECT_EQ(OM_power_of_two_capacity_flag, mode_of(a));
  EXPECT_EQ(256, OM__ask_vla_capacity(a));
  for (int k = 0; k < 132; ++k) ASSERT_EQ(k, ints(a)[k]);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, ArgumentsOutsideTheArrayAreRefusedAndChangeNothing) {
  // With no array the length is 0, so only start 0, no deletion and a count of zero or more can
  // pass. Each row breaks one of these.
  const struct {
    int start, n_delete, n_add;
  } empty_rows[] = {{1, 0, 1}, {0, 1, 0}, {0, 0, -1}, {-1, 0, 1}, {0, -1, 1}};
  for (const auto& r : empty_rows) {
    const auto e = caught([&] { OM__adjust_vla(nullptr, OM_int_vla_c, nullptr, r.start,
                                               r.n_delete, r.n_add); });
    EXPECT_EQ(kBadArgs, e.code);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Bad args to OM__adjust_vla: start %d nadd %d ndel %d length 0", r.start,
                  r.n_add, r.n_delete);
    EXPECT_NE(std::string::npos, e.message.find(expected)) << e.message;
  }
  // Adding nothing to nothing is allowed and makes no array.
  EXPECT_EQ(nullptr, OM__adjust_vla(nullptr, OM_int_vla_c, nullptr, 0, 0, 0));

  OM_variable_object_s* v = nullptr;
  for (int k = 0; k < 3; ++k) v = append(v, k);
  // The limit is the 3 elements, not the capacity of 4 that three appends leave: deleting 4, or
  // starting at 4, is refused although the block reaches that far. In the INT_MAX rows start +
  // n_delete is beyond an int for the first, so a plain sum would wrap to a negative number and
  // seem small.
  const struct {
    int start, n_delete, n_add;
  } rows[] = {
      {-1, 0, 1}, {0, 0, -1}, {0, -1, 0}, {2, 2, 0}, {0, 4, 0},
      {4, 0, 1},  // a gap: start n + 1
      {4, 0, 0},  {3, 1, 0}, {INT_MAX, 1, 0}, {1, INT_MAX, 0},
  };
  // Taken after the array is built, so the comparison after the loop shows that no refusal made or
  // freed an array.
  const int live = count_of(OM_int_vla_c);
  for (const auto& r : rows) {
    const auto e = caught([&] { OM__adjust_vla(nullptr, OM_int_vla_c, v, r.start, r.n_delete,
                                               r.n_add); });
    EXPECT_EQ(kBadArgs, e.code) << r.start << " " << r.n_delete << " " << r.n_add;
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Bad args to OM__adjust_vla: start %d nadd %d ndel %d length 3", r.start,
                  r.n_add, r.n_delete);
    EXPECT_NE(std::string::npos, e.message.find(expected)) << e.message;
    ASSERT_EQ(3, v->number_of_elements);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(k, ints(v)[k]);
  }
  EXPECT_EQ(live, count_of(OM_int_vla_c));
  // Inserting at n appends.
  v = OM__adjust_vla(nullptr, OM_int_vla_c, v, 3, 0, 1);
  // Start equal to the length is the largest valid start, one below the refused gap.
  ASSERT_EQ(4, v->number_of_elements);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 0}), std::vector<int>(ints(v), ints(v) + 4));
}

TEST_F(VlaTest, DeletingAndInsertingInTheMiddleKeepTheRightElements) {
  // The added elements read as zero. For {1, 2, 4}: element 0 stays, 1 and 2 go, four zeros come
  // in, and 3 to 9 follow, 10 - 2 + 4 = 12 elements. An empty expected list leaves the comparison
  // to the model alone.
  const struct {
    uint16_t mode;  // of the array before the change
    int start, n_delete, n_add;
    std::vector<int> expected;
  } rows[] = {
      {0, 2, 3, 0, {0, 1, 5, 6, 7, 8, 9}},
      {0, 3, 0, 2, {0, 1, 2, 0, 0, 3, 4, 5, 6, 7, 8, 9}},
      {0, 1, 2, 4, {0, 0, 0, 0, 0, 3, 4, 5, 6, 7, 8, 9}},
      {0, 4, 2, 2, {0, 1, 2, 3, 0, 0, 6, 7, 8, 9}},
      {0, 0, 10, 3, {0, 0, 0}},
      {0, 0, 0, 1, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, 9, 1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {0, 10, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // In place: the tail moves within the block.
      {0x80, 2, 3, 0, {0, 1, 5, 6, 7, 8, 9}},
      {0x80, 3, 0, 2, {0, 1, 2, 0, 0, 3, 4, 5, 6, 7, 8, 9}},
      {0x80, 1, 1, 3, {0, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0x4000, 2, 3, 0, {0, 1, 5, 6, 7, 8, 9}},
      {0x4000, 5, 0, 40, {}},
      {0x4000, 0, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& r : rows) {
    // A block with the capacity the mode gives 10 elements.
    const int capacity = r.mode == 0x80 ? 16 : r.mode == 0x4000 ? 64 : 10;
    OM_variable_object_s* v = OM__create_vla(OM_int_vla_c, capacity);
    // The block is made with its full capacity and the count then lowered to 10, which leaves real
    // spare room behind the elements. The flag set below must agree with that room, since capacity
    // is told from mode and count.
    v->number_of_elements = 10;
    // Each element holds its own index, so a wrong result shows where an element came from.
    for (int k = 0; k < 10; ++k) ints(v)[k] = k;
    v->om_flags |= r.mode;
    std::vector<int> model(ints(v), ints(v) + 10);
    // Erasing first and then inserting at the same start gives what one call with both counts must
    // give.
    model.erase(model.begin() + r.start, model.begin() + r.start + r.n_delete);
    model.insert(model.begin() + r.start, (size_t)r.n_add, 0);
    // The table checks the model.
    if (!r.expected.empty()) {
      EXPECT_EQ(r.expected, model);
    }
    // The largest results, 12 elements in capacity 16 and 50 in 64, stay within the blocks made
    // above.
    v = OM__adjust_vla(nullptr, OM_int_vla_c, v, r.start, r.n_delete, r.n_add);
    ASSERT_EQ((int)model.size(), v->number_of_elements);
    EXPECT_EQ(model, std::vector<int>(ints(v), ints(v) + model.size()))
        << "mode " << r.mode << " start " << r.start << " ndel " << r.n_delete << " nadd "
        << r.n_add;
  }
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, RemovingEverythingLeavesNothing) {
  const int live = count_of(OM_short_vla_c);
  OM_variable_object_s* v = OM__adjust_vla(nullptr, OM_short_vla_c, nullptr, 0, 0, 5);
  EXPECT_EQ(live + 1, count_of(OM_short_vla_c));
  // Null alone would not show that the old array was let go; the count on the next line does.
  EXPECT_EQ(nullptr, OM__adjust_vla(nullptr, OM_short_vla_c, v, 0, 5, 0));
  EXPECT_EQ(live, count_of(OM_short_vla_c));
  // An array of no elements goes too.
  v = OM__create_vla(OM_short_vla_c, 0);
  EXPECT_EQ(nullptr, OM__adjust_vla(nullptr, OM_short_vla_c, v, 0, 0, 0));
  EXPECT_EQ(live, count_of(OM_short_vla_c));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, ReplacingKeepsTheFixedPartAndTheWatch) {
  // Link sets have the longest fixed part of the array classes, so copying only the header or only
  // the owner would be noticed.
  auto* links = (OM_link_set_vla_s*)OM__create_vla(OM_link_set_vla_c, 2);
  links->reference_vla_owner = (OM_object_s*)fx_.world;
  links->size = 17;
  links->n_deleted_entries = 3;
  links->values[0] = (OM_object_s*)fx_.world;
  links->values[1] = nullptr;
  MACH__checking_level = 1;
  OM_watch_object((OM_object_s*)links);
  // The exact block has no room for a third element, so the array is replaced. Element 0 stays,
  // the new zero lands at index 1 and the old null moves to 2.
  auto* grown = (OM_link_set_vla_s*)OM__adjust_vla(nullptr, OM_link_set_vla_c,
                                                   (OM_variable_object_s*)links, 1, 0, 1);
  // From here on only grown may be used; links names the array that was replaced.
  ASSERT_NE(links, grown);
  EXPECT_EQ((OM_object_s*)fx_.world, grown->reference_vla_owner);
  EXPECT_EQ(17, grown->size);
  EXPECT_EQ(3, grown->n_deleted_entries);
  EXPECT_EQ((OM_object_s*)fx_.world, grown->values[0]);
  EXPECT_EQ(nullptr, grown->values[1]);
  // Watching goes by object, so it has to be carried over to the new address.
  EXPECT_TRUE(OM_is_object_watched((OM_object_s*)grown));
}

// Deleted and moved elements of reference arrays take their back pointers and stub references
// along through the reference hooks; the hooks here only count.
TEST_F(VlaTest, ReferenceBookkeepingGoesThroughTheHooksInElementOrder) {
  OM_attribute_s two_way{}, plain{};
  two_way.properties = OM_two_way_property;
  // A property bit other than the two-way one: deleting under this attribute must call no hook.
  plain.properties = 0x2000000;
  OM_stub_s stubs[4]{};
  // Only isa is filled in, which is what marks an element as a stub.
  for (OM_stub_s& s : stubs) s.isa = (int16_t)OM_stub_c;
  const int fixed = (int)offsetof(OM_pointer_vla_s, values);
  const int w = (int)sizeof(void*);
  auto* world = (OM_object_s*)fx_.world;
  using om_access_test::HookCall;
  // Elements 0..3 hold the world or a stub; r.stubs chooses which.
  const struct {
    const char* name;
    const OM_attribute_s* attribute;
    bool stubs;
    int start, n_delete, n_add;
    bool exact;  // the result is a new block
  } rows[] = {
      {"two-way delete", &two_way, false, 1, 2, 0, true},
      {"plain delete of plain pointers", &plain, false, 1, 1, 0, true},
      {"stub delete", nullptr, true, 2, 1, 0, true},
      {"stub insert moves the tail", nullptr, true, 1, 0, 1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto* v = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, 4);
    // Owner and elements are all the world, which is why the expected remove call names it twice.
    v->reference_vla_owner = world;
    for (int k = 0; k < 4; ++k) v->values[k] = r.stubs ? (void*)&stubs[k] : (void*)world;
    // Tells the resize that elements may be stubs; the rows without it expect no stub call.
    if (r.stubs) v->om_flags |= OM_has_stub_references_flag;
    // Installed after the array is filled and made anew for each row, so only the calls of this
    // one resize are recorded.
    om_access_test::CountingHooks hooks;
    auto* result = (OM_pointer_vla_s*)OM__adjust_vla(r.attribute, OM_pointer_vla_c,
                                                     (OM_variable_object_s*)v, r.start,
                                                     r.n_delete, r.n_add);
    std::vector<HookCall> expected;
    // Deleted elements are reported first, in rising order, with their byte offset from the start
    // of the array: element 2 is at 16 + 2 * 8 = 32.
    for (int k = r.start; k < r.start + r.n_delete; ++k) {
      if (r.attribute == &two_way) expected.push_back({"remove", world, world, &two_way});
      if (r.stubs) expected.push_back({"delete_stub", &stubs[k], v, nullptr, fixed + k * w});
    }
    if (r.stubs) {
      // A new block: the elements before start move too, then the tail from the end when the
      // array grows and from the start when it shrinks.
      std::vector<int> order;
      for (int k = 0; k < r.start; ++k) order.push_back(k);
      const int tail_from = r.start + r.n_delete;
      if (r.n_add > r.n_delete) {
        // For the insert at 1 the order is 0, 3, 2, 1; for the delete of element 2 it is 0, 1, 3.
        for (int k = 3; k >= tail_from; --k) order.push_back(k);
      } else {
        for (int k = tail_from; k < 4; ++k) order.push_back(k);
      }
      for (int k : order) {
        // Elements before start keep their index, the others shift by n_add - n_delete: on the
        // insert, element 3 goes to 4, from offset 40 to 48.
        const int to = k < r.start ? k : k - r.n_delete + r.n_add;
        expected.push_back(
            {"fixup_stub", &stubs[k], v, nullptr, fixed + k * w, result, fixed + to * w});
      }
    }
    // Compares the whole sequence, so order, offsets and the new array's address all matter. The
    // old array appears in it as an address only.
    EXPECT_EQ(expected, hooks.calls) << om_access_test::describe(hooks.calls);
    EXPECT_EQ(4 - r.n_delete + r.n_add, result->number_of_elements);
  }
  // Growing in place at the end moves nothing, so no reference is re-keyed.
  auto* v = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, 3);
  v->om_flags |= OM_power_of_two_capacity_flag | OM_has_stub_references_flag;
  for (int k = 0; k < 3; ++k) v->values[k] = &stubs[k];
  om_access_test::CountingHooks hooks;
  EXPECT_EQ((OM_variable_object_s*)v,
            OM__adjust_vla(&two_way, OM_pointer_vla_c, (OM_variable_object_s*)v, 3, 0, 1));
  EXPECT_EQ(4, v->number_of_elements);
  EXPECT_TRUE(hooks.calls.empty()) << om_access_test::describe(hooks.calls);
}

TEST_F(VlaTest, ARandomRunAgreesWithAVector) {
  const unsigned seed = std::random_device{}();
  // The seed differs on each run; to repeat a failure, put the printed number in place of the
  // random one.
  std::printf("VlaTest seed %u\n", seed);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int live = count_of(OM_int_vla_c);
  std::vector<OM_variable_object_s*> arrays(3, nullptr);
  std::vector<std::vector<int>> models(3);
  int next_value = 1;
  for (int step = 0; step < 3000; ++step) {
    const int i = pick(0, 2);
    std::vector<int>& model = models[i];
    const int n = (int)model.size();
    // n itself is included, so appends occur, and so does the only valid start for a null array.
    const int start = pick(0, n);
    // Three times in four the deletion is cut to a quarter: with 16 elements after start at most 4
    // go. The uncut case can take the whole tail and now and then empties an array.
    const int n_delete = pick(0, n - start) / (pick(0, 3) == 0 ? 1 : 4);
    // Mostly small steps, with one draw in four of up to 90, enough to cross a chunk of 64 in one
    // call.
    const int n_add = pick(0, 3) == 0 ? pick(0, 90) : pick(0, 3);
    arrays[i] = OM__adjust_vla(nullptr, OM_int_vla_c, arrays[i], start, n_delete, n_add);
    model.erase(model.begin() + start, model.begin() + start + n_delete);
    model.insert(model.begin() + start, (size_t)n_add, 0);
    OM_variable_object_s* v = arrays[i];
    if (model.empty()) {
      ASSERT_EQ(nullptr, v) << "step " << step;
      // The null stays in arrays, so the next step on this index makes a new array from nothing.
      continue;
    }
    ASSERT_NE(nullptr, v) << "step " << step;
    ASSERT_EQ((int)model.size(), v->number_of_elements) << "step " << step;
    // New elements must read zero before they are written. Each then gets a number not used
    // before, in array and model alike, so a lost, doubled or misplaced element cannot go
    // unnoticed.
    for (int k = start; k < start + n_add; ++k) {
      ASSERT_EQ(0, ints(v)[k]);
      ints(v)[k] = model[k] = next_value++;
    }
    ASSERT_EQ(model, std::vector<int>(ints(v), ints(v) + model.size())) << "step " << step;
    // The mode only rises, and the block holds the capacity it claims.
    ASSERT_GE(OM__ask_vla_capacity(v), v->number_of_elements);
    // Capacity is worked out from mode and count, the size is measured by the heap; if they part,
    // a later append in place could run past the block.
    ASSERT_EQ(8 + 4 * OM__ask_vla_capacity(v), OM__sizeof_object((OM_object_s*)v));
    // The arrays now alive are the starting count plus one for each entry that is not null, so a
    // replaced array left behind or freed twice shows at the step where it happens.
    int live_now = live;
    for (OM_variable_object_s* a : arrays) live_now += a != nullptr ? 1 : 0;
    ASSERT_EQ(live_now, count_of(OM_int_vla_c)) << "step " << step;
  }
  EXPECT_EQ(0, OM_check_storage());
}

// Arrays kept in place, replaced, emptied and made inside a mark: rolling back restores every
// one, its elements, its capacity mode and the instance counts.
TEST_F(VlaTest, AnUndoMarkRollsBackAdjustedArrays) {
  auto* rich = (Rich*)OM_create_object(kRich);
  auto* field = (OM_variable_object_s**)&rich->next;
  OM_variable_object_s* in_place = OM__create_vla(OM_int_vla_c, 16);
  // Room for 16 with 10 in use, as the power-of-two mode set below requires.
  in_place->number_of_elements = 10;
  in_place->om_flags |= OM_power_of_two_capacity_flag;
  OM_variable_object_s* replaced = OM__create_vla(OM_int_vla_c, 10);
  OM_variable_object_s* emptied = OM__create_vla(OM_int_vla_c, 10);
  for (OM_variable_object_s* v : {in_place, replaced, emptied})
    for (int k = 0; k < 10; ++k) ints(v)[k] = k;
  auto* pointers = (OM_pointer_vla_s*)OM__create_simple_vla(OM_pointer_type, 2);
  // Stored before the mark, so the rollback must return the field to this array and not to null.
  OM__store_vla((OM_object_s*)rich, field, (OM_variable_object_s*)pointers);
  const std::vector<int> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const int live = count_of(OM_int_vla_c);

  const int mark = OM_place_undo_mark();
  // 10 - 3 + 5 = 12 elements fit the capacity of 16, so the same block is changed and its old
  // contents must come back from the log.
  EXPECT_EQ(in_place, OM__adjust_vla(nullptr, OM_int_vla_c, in_place, 2, 3, 5));
  EXPECT_EQ(nullptr, OM__adjust_vla(nullptr, OM_int_vla_c, emptied, 0, 10, 0));
  // The exact block is full, so one more element needs a new array and the old one is freed inside
  // the mark.
  OM_variable_object_s* grown = OM__adjust_vla(nullptr, OM_int_vla_c, replaced, 10, 0, 1);
  ASSERT_NE(replaced, grown);
  // The second append replaces the array made by the first, so one array is both made and freed
  // within the mark.
  OM_variable_object_s* made = append(append(nullptr, 1), 2);
  OM__store_vla((OM_object_s*)rich, field, made);
  // Unchanged only because the changes cancel out: emptied is gone, made is new, and grown stands
  // in for replaced.
  EXPECT_EQ(live, count_of(OM_int_vla_c));
  ASSERT_TRUE(OM_undo(mark));

  EXPECT_EQ(live, count_of(OM_int_vla_c));
  for (OM_variable_object_s* v : {in_place, replaced, emptied}) {
    // Two of these were freed after the mark. The rollback must bring them back at their old
    // addresses, as the test still holds the old pointers.
    ASSERT_TRUE(OM_valid_pointer(v));
    ASSERT_EQ(10, v->number_of_elements);
    EXPECT_EQ(ten, std::vector<int>(ints(v), ints(v) + 10));
  }
  EXPECT_EQ(OM_power_of_two_capacity_flag, mode_of(in_place));
  EXPECT_EQ(0, mode_of(replaced));
  EXPECT_EQ((OM_object_s*)pointers, rich->next);
  EXPECT_EQ((OM_object_s*)rich, pointers->reference_vla_owner);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(VlaTest, AHeapRestartForgetsTheArraysResizedLast) {
  // Two appends leave v remembered as the array resized last; one more would turn it to powers of
  // two.
  OM_variable_object_s* v = append(append(nullptr, 1), 2);  // "last"
  ASSERT_EQ(0, mode_of(v));
  // The heap goes down and comes up again before the world is rebuilt in it. Whatever was
  // remembered about v now refers to a heap that is gone.
  OM__shutdown_heap();
  testkit::om::clear_fixture_world();
  OM__boot_heap();
  fx_ = testkit::om::build_fixture_world();
  // The new heap hands out the same addresses in the same order; the array at the address of
  // the one resized last is not that array.
  OM__create_vla(OM_int_vla_c, 1);
  // An array of 1 and then one of 2, the same sizes as the two appends above, so that w lands
  // where v was.
  OM_variable_object_s* w = OM__create_vla(OM_int_vla_c, 2);
  // Checks the premise: at another address the expectations below would hold without showing
  // anything.
  EXPECT_EQ((void*)v, (void*)w) << "the test needs the heap to reuse the address";
  w = append(w, 3);
  // Had the restart kept v as the last one, w would be taken for it and this append would give the
  // power-of-two mode with capacity 4, not an exact 3.
  EXPECT_EQ(0, mode_of(w));
  EXPECT_EQ(3, OM__ask_vla_capacity(w));
}

}  // namespace
