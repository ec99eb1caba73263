// Object sizes and creation over the hand-built fixture world.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/rdebug/rdebug.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using testkit::om::FixtureWorldTest;
using testkit::om::kPlain;
using testkit::om::kRich;
using testkit::om::kVariable;
using testkit::om::Plain;
using testkit::om::Rich;

// The code expected here for the object manager's internal errors, such as a failed rounding or a
// bad attribute offset. Conditions with a code of their own are checked against their 58xxxx
// numbers instead.
constexpr int kInternal = 65;

using ObjectSizeTest = FixtureWorldTest;

// A variable object's header is all the size rule reads.
OM_variable_object_s variable(int n, uint16_t flags) {
  // The braces zero the whole header, and no element storage stands behind it, whatever n says.
  // The result may therefore be handed to the size functions, but not to anything that reads
  // elements.
  OM_variable_object_s v{};
  v.isa = (int16_t)kVariable;
  v.om_flags = flags;
  v.number_of_elements = n;
  return v;
}

// Flags 0 size the object by its exact count. With 0x80 the count goes up to the next power of
// two, so 70 gives 128 and 0 gives 1, whereas 0x4000 alone leaves 0 at 0. With both bits set, 3
// elements take room for 4.
TEST_F(ObjectSizeTest, VariableObjectsAreSizedByTheirCapacityRule) {
  const int fixed = (int)sizeof(OM_variable_object_s);
  struct Row {
    int n;
    uint16_t flags;
    int elements;
  } rows[] = {
      {10, 0, 10},        {0, 0, 0},           {70, 0x4000, 128},  {64, 0x4000, 64},
      {0, 0x4000, 0},     {65, 0x4000, 128},   {70, 0x80, 128},    {0, 0x80, 1},
      {1, 0x80, 1},       {64, 0x80, 64},      {70, 0x4080, 128},  {3, 0x4080, 4},
  };
  for (const Row& r : rows) {
    // For 70 elements with 0x4000 the two sizes differ: OM__sizeof_object adds 8 * 128 = 1024
    // bytes to the header, and OM__instance_size adds 8 * 70 = 560. Code that needs the extent of
    // the block must use the former.
    OM_variable_object_s v = variable(r.n, r.flags);
    EXPECT_EQ(fixed + 8 * r.elements, OM__sizeof_object((OM_object_s*)&v))
        << r.n << " elements, flags " << r.flags;
    // The instance size ignores the capacity bits.
    EXPECT_EQ(fixed + 8 * r.n, OM__instance_size((OM_object_s*)&v));
  }
}

TEST_F(ObjectSizeTest, FixedAndSpecialObjectsAnswerTheirRecordSizes) {
  EXPECT_EQ((int)sizeof(OM_world_s), OM__sizeof_object((OM_object_s*)fx_.world));
  EXPECT_EQ((int)sizeof(OM_class_s), OM__sizeof_object((OM_object_s*)fx_.klass(kPlain)));
  const OM_string_s* name = fx_.klass(kPlain)->name;
  // The class name fx_plain has eight characters and a terminating zero, which makes the 9 bytes
  // after the string's header.
  EXPECT_EQ((int)sizeof(OM_string_s) + 9, OM__sizeof_object((const OM_object_s*)name));
  // A negative id has no class record, so the size of a cell has to come from the cell size
  // itself.
  OM_object_s* cell = OM__alloc_cell(-1);
  EXPECT_EQ((int)OM__CELL_SIZE, OM__sizeof_object(cell));

  // Records that exist before their classes are laid out answer the size of their structures.
  struct Row {
    // A pointer, because these class ids are variables of the library; each is read when its row
    // is run.
    int* class_id;
    int size;
  } rows[] = {{&OM_class_c, (int)sizeof(OM_class_s)},
              {&OM_attribute_c, (int)sizeof(OM_attribute_s)},
              {&OM_class_link_c, (int)sizeof(OM_class_link_s)}};
  for (const Row& r : rows) {
    // Size 0 is what an ordinary class is refused for in the next test. Here it forces the size
    // functions past the class record, so that the structure sizes must come from elsewhere.
    fx_.klass(*r.class_id)->size = 0;
    OM_object_s o{(int16_t)*r.class_id, 0};
    EXPECT_EQ(r.size, OM__sizeof_object(&o)) << *r.class_id;
    EXPECT_EQ(r.size, OM__instance_size(&o)) << *r.class_id;
  }
}

// Two different failures are kept apart: a live class whose size is still 0 raises 580504 and
// names the class, while an id with no live record raises 580039 and names the id. The two size
// functions word the first message differently, one with the class name in quotes and one without.
TEST_F(ObjectSizeTest, AnUninitialisedClassOrDeadIdRaises) {
  fx_.klass(kPlain)->size = 0;
  OM_object_s o{(int16_t)kPlain, 0};
  auto r = caught([&] { OM__sizeof_object(&o); });
  EXPECT_EQ(580504, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("Attempt to find size of instance of uninitialised class fx_plain"));
  r = caught([&] { OM__instance_size(&o); });
  EXPECT_EQ(580504, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("Attempt to find size of instance of uninitialised class 'fx_plain'"));
  for (int id : {0, 4, 200, (int)testkit::om::kNumberOfClasses}) {
    OM_object_s dead{(int16_t)id, 0};
    r = caught([&] { OM__sizeof_object(&dead); });
    EXPECT_EQ(580039, r.code) << id;
    EXPECT_NE(std::string::npos, r.message.find("Bad class id " + std::to_string(id)));
  }
}

// 0x20000001 * 8 is 0x100000008, which cut to 32 bits leaves 8; with the header the object would
// seem to need only 16 bytes. The size must be found to be out of range before it is narrowed to
// int.
TEST_F(ObjectSizeTest, ASizeBeyondTheHeapRaisesInsteadOfWrapping) {
  // In 32 bits 0x20000001 elements of 8 bytes wrap to a small size.
  struct Row {
    int n;
    uint16_t flags;
    // 580504 stands where there is a count but its byte size is unusable, kInternal where the
    // rounding of the count already fails. For example, 0x40000001 with 0x80 would need 2 to the
    // power 31, which an int cannot hold.
    int code;
  } rows[] = {
      {0x20000001, 0, 580504},      {INT_MAX, 0, 580504},  {-1, 0, 580504},
      {0x10000001, 0x4000, 580504}, {INT_MAX, 0x4000, kInternal},
      {0x40000001, 0x80, kInternal}, {-3, 0x80, kInternal},
  };
  for (const Row& r : rows) {
    OM_variable_object_s v = variable(r.n, r.flags);
    EXPECT_EQ(r.code, caught([&] { OM__sizeof_object((OM_object_s*)&v); }).code)
        << r.n << " flags " << r.flags;
  }
  OM_variable_object_s v = variable(0x20000001, 0);
  EXPECT_EQ(580504, caught([&] { OM__instance_size((OM_object_s*)&v); }).code);
  // The largest size the rule still gives is exact.
  v = variable((INT_MAX - 8) / 8, 0);
  // The count is 268435454, so the size is 8 + 2147483632 = 2147483640. One more element would
  // make 2147483648, one past INT_MAX.
  EXPECT_EQ(8 + 8 * ((INT_MAX - 8) / 8), OM__sizeof_object((OM_object_s*)&v));
}

// 1 << 30 is the largest power of two an int can hold, so it is returned as it is and the next
// number up raises. Negative input raises too and is not treated as a number below 2.
TEST(ObjectCapacityTest, NextPowerOfTwo) {
  struct Row {
    int n;
    int expected;
  } rows[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {1024, 1024}, {1025, 2048}, {1 << 30, 1 << 30}};
  for (const Row& r : rows) EXPECT_EQ(r.expected, OM__next_power_of_two(r.n)) << r.n;
  auto r = caught([] { OM__next_power_of_two(-1); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("OM__next_power_of_two given negative value -1"));
  r = caught([] { OM__next_power_of_two((1 << 30) + 1); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("OM__next_power_of_two overflow for 1073741825"));
}

// ---- Creation ----

class CreateObjectTest : public FixtureWorldTest {
 protected:
  // Reads the heap's running total of allocations. Equal values before and after a failed call
  // show that no block was taken, not even one that was given back.
  uint64_t allocs() {
    OM_statistics_s st;
    OM_ask_statistics(&st);
    return st.n_allocs;
  }
  // The world's instance count of the class. The id is used as an index without a check, so it
  // must lie inside the object_counts array.
  int count(int class_id) { return fx_.world->object_counts->values[class_id]; }
};

// The checking level is raised because the refusal of variable classes and the derivation test are
// made only under checking. The bad and uninstantiable ids come first in the table, then the flat
// attribute list and the layout are disturbed one at a time.
TEST_F(CreateObjectTest, RefusedClassesRaiseBeforeAnythingIsAllocated) {
  MACH__checking_level = 1;
  struct Row {
    int class_id;
    int code;
    std::string text;
  } rows[] = {
      {0, 580010,
       "Attempt to instantiate class id zero - did you initialise the schema or class id "
       "correctly?"},
      {2, 580010, "Attempt to instantiate an uninstantiable class 'OM_object'"},
      {81, 580010, "Attempt to instantiate an uninstantiable class 'OM_value'"},
      {kVariable, 580068, "Attempt to call OM_create_object with variable object"},
      {-5, 580039, "Bad class id -5"},
      {4, 580039, "Bad class id 4"},
      {testkit::om::kNumberOfClasses, 580039, "Bad class id 91"},
      {30000, 580039, "Bad class id 30000"},
  };
  for (const Row& r : rows) {
    // Taken afresh for each row, so that an allocation made by one refused class cannot be blamed
    // on the next.
    const uint64_t before = allocs();
    auto got = caught([&] { OM_create_object(r.class_id); });
    EXPECT_EQ(r.code, got.code) << r.class_id;
    EXPECT_NE(std::string::npos, got.message.find(r.text)) << got.message;
    EXPECT_EQ(before, allocs()) << r.class_id;
  }
  // A class whose first flat attribute is not OM_object's isa.
  OM_pointer_vla_s* flat = fx_.klass(kPlain)->flat_attributes;
  // Puts another attribute in the first place, where the derivation check expects the isa of
  // OM_object. The same swap after the check restores the order, which the layout case below
  // needs.
  std::swap(flat->values[0], flat->values[2]);
  auto got = caught([] { OM_create_object(kPlain); });
  EXPECT_EQ(580010, got.code);
  EXPECT_NE(std::string::npos,
            got.message.find(
                "Attempt to call OM_create_object which is not correctly derived from OM_object"));
  std::swap(flat->values[0], flat->values[2]);
  // A class that is not laid out is laid out first; the fixture's hand-made offsets of kPlain
  // (count before ratio) are not those of the layout rule, which says so.
  fx_.klass(kPlain)->state &= ~OM_class_initialised;
  // This case stands last because the initialised flag cleared above is not set again by the test.
  got = caught([] { OM_create_object(kPlain); });
  EXPECT_EQ(kInternal, got.code);
  EXPECT_NE(std::string::npos, got.message.find("problem setting offset of ratio (24,16) in fx_plain"))
      << got.message;
}

// This test leaves the checking level as the fixture sets it. The kVariable class that raised
// 580068 at level 1 is then created as an object with no elements.
TEST_F(CreateObjectTest, TheVariableAndDerivationChecksNeedChecking) {
  OM_object_s* o = OM_create_object(kVariable);
  EXPECT_EQ(kVariable, o->isa);
  EXPECT_EQ(0, ((OM_variable_object_s*)o)->number_of_elements);
}

TEST_F(CreateObjectTest, ANewObjectIsZeroedAfterItsFlagsAndCounted) {
  MACH__checking_level = 1;  // freed memory is filled with 0xFB
  for (int class_id : {kPlain, kRich}) {
    const int size = fx_.klass(class_id)->size;
    OM_object_s* dirty = (OM_object_s*)OM__alloc_in_main_area(size);
    // Dirties everything behind the first four bytes, which are isa and om_flags. A body that
    // creation failed to clear would show up as 0x5A, or as the fill of freed memory.
    std::memset((char*)dirty + 4, 0x5A, (size_t)size - 4);
    dirty->isa = (int16_t)class_id;
    OM__free(dirty, size, false);
    const int before = count(class_id);
    OM_object_s* o = OM_create_object(class_id);
    // Without this the zero test below would prove little: a block from untouched memory could be
    // zero without creation having cleared it.
    EXPECT_EQ(dirty, o) << "the freed block is taken again";
    EXPECT_EQ(class_id, o->isa);
    EXPECT_EQ(0, o->om_flags) << "outside a mark";
    EXPECT_EQ(before + 1, count(class_id));
    // Only the descriptor and the initial values are not zero.
    std::vector<char> expected((size_t)size - 4, 0);
    // kRich objects are viewed as Plain as well, since both classes keep the method descriptor at
    // the same place. The nonzero fields are copied from the object itself, so their values are
    // not tested here; the comparison only shows that every other byte, padding included, is zero.
    // Offsets lose 4 because expected starts behind the header.
    auto* p = (Plain*)o;
    std::memcpy(expected.data() + offsetof(Plain, om_method_descriptor) - 4,
                &p->om_method_descriptor, sizeof(void*));
    if (class_id == kRich) {
      auto* r = (Rich*)o;
      std::memcpy(expected.data() + offsetof(Rich, level) - 4, &r->level, sizeof r->level);
      std::memcpy(expected.data() + offsetof(Rich, slot) - 4, r->slot, sizeof r->slot);
      std::memcpy(expected.data() + offsetof(Rich, label) - 4, &r->label, sizeof r->label);
    }
    EXPECT_EQ(0, std::memcmp(expected.data(), (char*)o + 4, expected.size())) << class_id;
  }
  EXPECT_EQ(0, OM_check_storage());
}

// Creation looks up the superclass chain for a descriptor and stores what it finds in the class it
// creates. A later change to the ancestor's descriptor therefore does not reach a class that has
// already been instantiated, while the ancestor's own new objects use it at once.
TEST_F(CreateObjectTest, TheNearestAncestorsDescriptorIsTakenAndKept) {
  OM_class_s* rich = fx_.klass(kRich);
  ASSERT_EQ(nullptr, rich->class_descriptor);
  auto* a = (Plain*)OM_create_object(kRich);
  EXPECT_EQ(fx_.plain_descriptor, (void*)a->om_method_descriptor);
  EXPECT_EQ(fx_.plain_descriptor, rich->class_descriptor);
  // The kept descriptor serves the next creation, even when the ancestor's changes.
  static int other;
  fx_.klass(kPlain)->class_descriptor = &other;
  auto* b = (Plain*)OM_create_object(kRich);
  EXPECT_EQ(fx_.plain_descriptor, (void*)b->om_method_descriptor);
  auto* c = (Plain*)OM_create_object(kPlain);
  EXPECT_EQ((void*)&other, (void*)c->om_method_descriptor);
  // With no descriptor up to the top, the object has none.
  rich->class_descriptor = nullptr;
  // Both records must be cleared: kRich holds its own stored copy by now and would otherwise go on
  // using it.
  fx_.klass(kPlain)->class_descriptor = nullptr;
  EXPECT_EQ(nullptr, ((Plain*)OM_create_object(kRich))->om_method_descriptor);
  // A class that is not methodic has no descriptor field to fill.
  OM_object_s* w = OM_create_object(OM_world_c);
  EXPECT_EQ(nullptr, ((OM_world_s*)w)->level_index);
}

TEST_F(CreateObjectTest, DefaultInitialValues) {
  // Taken before both creations, because each kRich object makes one string for its label; the
  // count must end two higher.
  const int strings = count(OM_string_c);
  auto* a = (Rich*)OM_create_object(kRich);
  auto* b = (Rich*)OM_create_object(kRich);
  EXPECT_EQ(testkit::om::kLevelInitial, a->level);
  for (double d : a->slot) EXPECT_EQ(testkit::om::kSlotInitial, d);
  // Each by-reference string is a new unshared string of its own.
  ASSERT_NE(nullptr, a->label);
  ASSERT_NE(nullptr, b->label);
  EXPECT_NE(a->label, b->label);
  EXPECT_EQ(OM_string_c, a->label->isa);
  EXPECT_STREQ(testkit::om::kLabelInitial, a->label->values);
  EXPECT_EQ(8, a->label->number_of_elements);
  EXPECT_EQ(0x7FFFFFFF, a->label->reference_count);
  EXPECT_EQ(strings + 2, count(OM_string_c));
  EXPECT_TRUE(OM_valid_pointer(a->label));
  EXPECT_EQ(0, OM_check_storage());
}

// Writes the fixture's slot attribute over with one row of the initial-value table.
struct InitialRow {
  const char* name;
  int type;
  int size;
  // The number of elements, each of size bytes. Size times length is the part of the slot that the
  // initial value may fill.
  int length;
  int properties;
  int value;  // which value object: 0 int, 1 logical, 2 real, 3 char, 4 string, 5 date
  // The bytes at the start of the slot. The test pads them with zeros to the slot's full size, so
  // a write past the attribute's length is caught.
  std::vector<unsigned char> expected;
};

// Lays the value's own memory bytes end to end, so the expected pattern follows the byte order of
// the machine the test runs on.
std::vector<unsigned char> repeat(const void* p, size_t n, int times) {
  std::vector<unsigned char> out;
  for (int i = 0; i < times; ++i)
    out.insert(out.end(), (const unsigned char*)p, (const unsigned char*)p + n);
  return out;
}

// One attribute record is rewritten in place for each row, and a new kRich object shows what was
// stored. Numbers are converted to the attribute's type, so the int value -2 becomes 0xFE in a
// byte. Function, pointer and tag types, and a by-reference attribute that is not a string, leave
// the slot at zero although a value object is attached.
TEST_F(CreateObjectTest, InitialValuesPerType) {
  fx_.int_value->value = -2;
  const float f = 2.5f;
  const double d = 2.5;
  const int32_t minus2 = -2;
  const int16_t short_minus2 = -2;
  const std::vector<InitialRow> rows = {
      {"logical", OM_logical_type, 1, 4, 0, 1, {1, 1, 1, 1}},
      {"byte", OM_byte_type, 1, 3, 0, 0, {0xFE, 0xFE, 0xFE}},
      {"char", OM_char_type, 1, 5, 0, 3, {'k', 'k', 'k', 'k', 'k'}},
      {"short", OM_short_type, 2, 4, 0, 0, repeat(&short_minus2, 2, 4)},
      {"int", OM_int_type, 4, 3, 0, 0, repeat(&minus2, 4, 3)},
      {"float", OM_float_type, 4, 5, 0, 2, repeat(&f, 4, 5)},
      {"double", OM_double_type, 8, 4, 0, 2, repeat(&d, 8, 4)},
      {"date", OM_date_type, 8, 2, 0, 5, repeat(&fx_.date_value->value, 8, 2)},
      {"function", OM_function_type, 16, 2, 0, 0, std::vector<unsigned char>(32, 0)},
      {"pointer", OM_pointer_type, 8, 4, 0, 0, std::vector<unsigned char>(32, 0)},
      {"tag", OM_tag_type, 4, 8, 0, 0, std::vector<unsigned char>(32, 0)},
      {"u_pointer", OM_u_pointer_type, 8, 4, 0, 0, std::vector<unsigned char>(32, 0)},
      {"ki_tag", OM_ki_tag_type, 4, 8, 0, 0, std::vector<unsigned char>(32, 0)},
      {"by reference, not a string", OM_int_type, 4, 4, OM_deref_property, 0,
       std::vector<unsigned char>(32, 0)},
  };
  OM_object_s* values[] = {(OM_object_s*)fx_.int_value,  (OM_object_s*)fx_.logical_value,
                           (OM_object_s*)fx_.real_value, (OM_object_s*)fx_.char_value,
                           (OM_object_s*)fx_.string_value, (OM_object_s*)fx_.date_value};
  for (const InitialRow& r : rows) {
    fx_.slot->attribute.type = r.type;
    fx_.slot->attribute.size = r.size;
    fx_.slot->attribute.length = r.length;
    fx_.slot->attribute.properties = OM_initial_value_property | r.properties;
    fx_.slot->initial_value = values[r.value];
    const int strings = count(OM_string_c);
    auto* o = (Rich*)OM_create_object(kRich);
    std::vector<unsigned char> expected = r.expected;
    // For the float row, 5 elements of 4 bytes fill 20 bytes, and all that follows in the slot
    // must still be zero.
    expected.resize(sizeof o->slot, 0);
    EXPECT_EQ(0, std::memcmp(expected.data(), o->slot, sizeof o->slot)) << r.name;
    EXPECT_EQ(strings + 1, count(OM_string_c)) << r.name << ": only the label makes a string";
  }
}

TEST_F(CreateObjectTest, AStringInitialValueFillsEachRowOfACharArray) {
  // Rows of the last dimension: 3 rows of 8 take the whole text, 6 rows of 4 a cut copy each.
  for (int row : {8, 4}) {
    // The extra 8 bytes are room for the two ints of dims.
    auto* dims = (OM_int_vla_s*)OM__alloc_in_main_area((int)sizeof(OM_int_vla_s) + 8);
    dims->isa = (int16_t)OM_int_vla_c;
    dims->number_of_elements = 2;
    dims->values[0] = 24 / row;
    dims->values[1] = row;
    // The block was taken straight from the heap, which does not count instances, so the count is
    // raised by hand to keep the world in step with the heap.
    ++fx_.world->object_counts->values[OM_int_vla_c];
    fx_.slot->attribute.type = OM_char_type;
    fx_.slot->attribute.size = 1;
    fx_.slot->attribute.length = 24;
    fx_.slot->attribute.dims = dims;
    fx_.slot->initial_value = (OM_object_s*)fx_.string_value;
    auto* o = (Rich*)OM_create_object(kRich);
    std::string expected;
    // The explicit length 8 keeps the terminating zero in the text. Rows of 8 hold "fixture" with
    // its zero, three times; rows of 4 hold "fixt" six times, with no zero between them.
    for (int i = 0; i < 24 / row; ++i) expected += std::string("fixture\0", 8).substr(0, (size_t)row);
    EXPECT_EQ(expected, std::string((const char*)o->slot, 24)) << row;
  }
  // Without dimensions the whole array is one row.
  fx_.slot->attribute.dims = nullptr;
  fx_.slot->attribute.length = 5;
  // Five characters fit, so the text is cut to "fixtu" and the three bytes after the attribute
  // stay zero.
  auto* o = (Rich*)OM_create_object(kRich);
  EXPECT_EQ(std::string("fixtu\0\0\0", 8), std::string((const char*)o->slot, 8));
}

// The unchanged allocation count shows that the type is refused before any block is taken, and the
// string count that the label was not made either. Nothing has to be undone on this path.
TEST_F(CreateObjectTest, AnUnknownTypeRaisesAndLeavesNothing) {
  for (int type : {10, 11, 12, 13, 16, 18, 19, 20, -1}) {
    fx_.slot->attribute.type = type;
    const uint64_t before = allocs();
    const int strings = count(OM_string_c);
    auto r = caught([] { OM_create_object(kRich); });
    EXPECT_EQ(580500, r.code) << type;
    EXPECT_NE(std::string::npos,
              r.message.find("Bad attribute type " + std::to_string(type) + " in initialise_object"));
    EXPECT_EQ(before, allocs()) << type;
    EXPECT_EQ(strings, count(OM_string_c));
  }
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CreateObjectTest, ACreationFailingAfterItsBlockWasTakenGivesTheBlockAndItsStringsBack) {
  fx_.slot->attribute.type = OM_string_type;
  fx_.slot->attribute.size = (int)sizeof(void*);
  fx_.slot->attribute.length = 2;
  fx_.slot->attribute.properties = OM_initial_value_property | OM_deref_property;
  fx_.slot->initial_value = (OM_object_s*)fx_.string_value;
  OM_statistics_s before;
  OM_ask_statistics(&before);
  const int strings = count(OM_string_c);
  const int rich = count(kRich);
  // With no instance count for the class, the creation fails after the block and its two
  // strings were made.
  OM_int_vla_s* counts = fx_.world->object_counts;
  const int n = counts->number_of_elements;
  // Indexes now end at kRich - 1, so the class's own count is the first one out of reach while
  // lower ids can still be counted.
  counts->number_of_elements = kRich;
  const auto r = caught([] { OM_create_object(kRich); });
  // Put back before anything else looks at the counts, since the checks below read the entry of
  // kRich.
  counts->number_of_elements = n;
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("No instance count for class id")) << r.message;
  OM_statistics_s after;
  OM_ask_statistics(&after);
  EXPECT_EQ(before.nbytes_in_use, after.nbytes_in_use);
  // Both totals only grow, so a clean undo shows as equal increases, not as unchanged numbers.
  EXPECT_EQ(after.n_allocs - before.n_allocs, after.n_frees - before.n_frees);
  EXPECT_EQ(strings, count(OM_string_c));
  EXPECT_EQ(rich, count(kRich));
  EXPECT_EQ(0, OM_check_storage());
}

// Watching starts only when the checking level is 1 and the token is on at the first creation. The
// answer is then kept: turning the token the other way changes nothing until
// OM__reset_first_creation is called.
TEST_F(CreateObjectTest, TheWatchTokenIsAskedOnlyAtTheFirstCreation) {
  MACH__checking_level = 1;
  RDEBUG_init_module();  // registers the checking tokens
  struct Row {
    int checking_first;
    int token_first;
    bool watching;
  } rows[] = {{1, RDEBUG_ON, true}, {0, RDEBUG_ON, false}, {1, RDEBUG_OFF, false}};
  // The handler can be learnt here only by replacing it, as the setter returns the previous one;
  // the next line puts it back.
  const OM_watch_handler_fn_t default_handler = OM_set_watch_handler(nullptr);
  OM_set_watch_handler(default_handler);
  for (const Row& r : rows) {
    // Must come before the row's first creation, or the answer of an earlier creation would still
    // hold and the token would not be asked.
    OM__reset_first_creation();
    MACH__checking_level = r.checking_first;
    RDEBUG_set_flag("JA_om_watch", r.token_first);
    OM_object_s* first = OM_create_object(kPlain);
    EXPECT_EQ(r.watching, OM__watching_new_objects());
    // A class that is not storable has its new objects watched, under no handler.
    EXPECT_EQ(r.watching, OM_is_object_watched(first));
    // Checks and restores in one call. The returned handler is null if watching was switched on,
    // else still the default, and the default is in place again for the next row.
    EXPECT_EQ(r.watching ? nullptr : default_handler, OM_set_watch_handler(default_handler));
    EXPECT_EQ(r.watching, OM_is_object_watched(OM_create_object(kRich)));
    // Later creations do not ask again.
    MACH__checking_level = 1;
    RDEBUG_set_flag("JA_om_watch", r.token_first == RDEBUG_ON ? RDEBUG_OFF : RDEBUG_ON);
    OM_create_object(kPlain);
    EXPECT_EQ(r.watching, OM__watching_new_objects());
  }
  RDEBUG_set_flag("JA_om_watch", RDEBUG_OFF);
  // The token and the remembered answer outlive the test, so both are reset to keep later tests
  // from starting with watching on.
  OM__reset_first_creation();
}

// ---- The heap's class facts from the world ----

TEST_F(CreateObjectTest, TheHeapKnowsTheWorldsClasses) {
  std::vector<OM_object_s*> made;
  // Odd indexes make kPlain and even ones kRich, 25 of each; this is where the 25 checked at the
  // end comes from, and why made[0] is a kRich object.
  for (int i = 0; i < 50; ++i) made.push_back(OM_create_object(i % 2 != 0 ? kPlain : kRich));
  EXPECT_TRUE(OM_valid_pointer(fx_.world));
  EXPECT_TRUE(OM_valid_pointer(made[3]));
  EXPECT_EQ(0, OM_check_storage());
  // The iterator sees exactly the instances the world counts.
  std::vector<int> seen(testkit::om::kClassIndexLength, 0);
  OM_object_iterator_s it;
  OM__init_object_iterator(&it, 0, 0);
  // The walk has to finish before the counts are compared. It also meets objects the test did not
  // create itself, such as the label strings, which is why every class id is compared and not just
  // the two used above.
  for (OM_object_s* o = OM__next_object_iterator(&it); o != nullptr; o = OM__next_object_iterator(&it))
    ++seen[o->isa];
  for (int id = 0; id < testkit::om::kClassIndexLength; ++id)
    EXPECT_EQ(fx_.world->object_counts->values[id], seen[id]) << "class " << id;
  EXPECT_EQ(25, seen[kPlain]);
  // An object of an uninstantiable class is not a valid object.
  made[0]->isa = 2;
  EXPECT_FALSE(OM_valid_pointer(made[0]));
  // Gives the object its real class again, so that whatever later walks the heap can find its
  // size.
  made[0]->isa = (int16_t)kRich;
}

}  // namespace
