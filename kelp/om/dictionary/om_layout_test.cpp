// Class layout: type facts, levels and indexes, and the attribute index.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/conv/conv.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_layout_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/om/world_summary.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "testkit/om/fixture_world_test.h"
#include "testkit/om/clean_world.h"
#include "testkit/om/meta_world_test.h"

// The C++ heap of this program fails on request.
#include "testkit/refusing_heap.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// ---- Type facts ----

using LayoutTypeFacts = testkit::LoggedStorageTest;

struct ExpectedFacts {
  int type;
  int size;
  int alignment;
  int group;
};

TEST_F(LayoutTypeFacts, EveryTypeHasTheSizeAndAlignmentOfItsCType) {
  MACH_init_module();
  const int P = (int)sizeof(void*), PA = (int)alignof(void*);
  const ExpectedFacts rows[] = {
      {OM_logical_type, sizeof(bool), alignof(bool), 8},
      {OM_char_type, 1, 1, 7},
      {OM_short_type, sizeof(int16_t), alignof(int16_t), 6},
      {OM_int_type, sizeof(int32_t), alignof(int32_t), 5},
      {OM_pointer_type, P, PA, 2},
      {OM_float_type, sizeof(float), alignof(float), 4},
      {OM_double_type, sizeof(double), alignof(double), 1},
      {OM_byte_type, 1, 1, 7},
      {OM_date_type, sizeof(date_s), alignof(date_s), 6},
      {OM_tag_type, sizeof(uint32_t), alignof(uint32_t), 5},
      {OM_string_type, P, PA, 2},
      {OM_function_type, sizeof(OM_function_s), alignof(OM_function_s), 1},
      {OM_u_pointer_type, P, PA, 2},
      {OM_utf8_string_type, P, PA, 2},
      {OM_ki_tag_type, sizeof(int32_t), alignof(int32_t), 5},
      {OM_relation_type, P, PA, 2},
      {OM_descriptor_type, P, PA, 2},
  };
  for (const ExpectedFacts& r : rows) {
    EXPECT_EQ(r.size, OM__type_element_size(r.type)) << r.type;
    EXPECT_EQ(r.alignment, OM__type_alignment(r.type)) << r.type;
    EXPECT_EQ(r.group, OM__type_sort_group(r.type)) << r.type;
  }
  // This machine: a function value is two pointers.
  EXPECT_EQ(16, OM__type_element_size(OM_function_type));
  EXPECT_EQ(8, OM__type_alignment(OM_function_type));
}

TEST_F(LayoutTypeFacts, TypesWithoutElementsAreRefused) {
  MACH_init_module();
  for (int type : {10, 11, OM_class_type, -1, 20, 1000}) {
    const std::string t = std::to_string(type);
    auto got = caught([&] { OM__type_element_size(type); });
    EXPECT_EQ(ERROR_code_internal, got.code) << type;
    EXPECT_NE(std::string::npos, got.message.find("Never heard of type " + t + " before"))
        << got.message;
    got = caught([&] { OM__type_alignment(type); });
    EXPECT_EQ(580500, got.code);
    EXPECT_NE(std::string::npos, got.message.find("Bad attribute type " + t + " in get_alignment"));
    got = caught([&] { OM__type_sort_group(type); });
    EXPECT_EQ(580500, got.code);
    EXPECT_NE(std::string::npos,
              got.message.find("Bad attribute type " + t + " in attribute_sort_value"));
  }
}

TEST_F(LayoutTypeFacts, SortValueAndAlignmentOfAnAttribute) {
  MACH_init_module();
  // Records on the stack: nothing here writes into them.
  struct Row {
    const char* name;
    int type;
    int properties;
    int sort_value;
    int alignment;
  } rows[] = {
      {"plain", OM_int_type, 0, 5, 4},
      {"plain", OM_double_type, 0, 1, 8},
      {"plain", OM_char_type, 0, 7, 1},
      // Deref sorts and aligns as a pointer whatever its type.
      {"plain", OM_char_type, OM_deref_property, 2, (int)alignof(void*)},
      {"plain", OM_double_type, OM_deref_property, 2, (int)alignof(void*)},
      // Optional comes first, even before the optional-value holder.
      {"plain", OM_double_type, OM_optional_property, 0, 8},
      {"plain", OM_char_type, OM_optional_property | OM_deref_property, 0, (int)alignof(void*)},
      {"om_opt_att_values", OM_pointer_type, OM_subobject_property, 3, (int)alignof(void*)},
      {"om_opt_att_values", OM_pointer_type, OM_optional_property, 0, (int)alignof(void*)},
  };
  for (const Row& r : rows) {
    alignas(OM_string_s) char name_bytes[sizeof(OM_string_s) + 32] = {};
    auto* name = (OM_string_s*)name_bytes;
    name->number_of_elements = (int)std::strlen(r.name) + 1;
    std::memcpy(name->values, r.name, std::strlen(r.name) + 1);
    OM_attribute_s a{};
    a.name = name;
    a.type = r.type;
    a.properties = r.properties;
    EXPECT_EQ(r.sort_value, OM__attribute_sort_value(&a)) << r.name << " " << r.type;
    EXPECT_EQ(r.alignment, OM__attribute_alignment(&a)) << r.name << " " << r.type;
  }
}

// ---- The layout core ----

TEST(LayoutCore, OwnAttributesAreOrderedByThreePasses) {
  const int I = 5, D = 1, P = 2, C = 7, S = 6, H = 3;  // int, double, pointer, char, short, holder
  struct Row {
    const char* what;
    std::vector<int> values;
    int held;
    std::vector<int> order;
  } rows[] = {
      {"int a, double b, pointer c, char d", {I, D, P, C}, -1, {1, 2, 0, 3}},
      {"int x, pointer y, int z", {I, P, I}, -1, {1, 0, 2}},
      // The first pass swaps x with y; z and x, equal, keep their new order.
      {"int x, int z, pointer y", {I, I, P}, -1, {2, 1, 0}},
      {"short, short, int", {S, S, I}, -1, {2, 1, 0}},
      {"in order already", {D, P, P, I, I, S, C}, -1, {0, 1, 2, 3, 4, 5, 6}},
      {"one", {C}, -1, {0}},
      {"none", {}, -1, {}},
      // The holder stays put in the first pass, which changes the order of x and z.
      {"int x, int z, holder", {I, I, H}, 2, {2, 0, 1}},
      {"int x, int z, holder, not held", {I, I, H}, -1, {2, 1, 0}},
      {"char, holder, double, optional", {C, H, D, 0}, 1, {3, 2, 1, 0}},
  };
  for (const Row& r : rows) {
    std::vector<int> order(r.values.size(), -1);
    OM__order_by_sort_value(r.values.data(), (int)r.values.size(), r.held, order.data());
    EXPECT_EQ(r.order, order) << r.what;
  }
}

// Fields of the object headers.
constexpr OM__layout_field_s kShort = {1, 2, 2, false, -1};
constexpr OM__layout_field_s kInt = {1, 4, 4, false, -1};
constexpr OM__layout_field_s kDouble = {1, 8, 8, false, -1};
constexpr OM__layout_field_s kChar = {1, 1, 1, false, -1};
constexpr OM__layout_field_s kPointer = {1, (int)sizeof(void*), (int)alignof(void*), false, -1};

TEST(LayoutCore, FieldsArePlacedAsTheCompilerPlacesThem) {
  {
    // int a, double b, pointer c, char d under OM_object, in the order b, c, a, d.
    struct Oracle {
      int16_t isa;
      uint16_t om_flags;
      double b;
      void* c;
      int32_t a;
      char d;
    };
    OM__layout_field_s f[] = {kShort, kShort, kDouble, kPointer, kInt, kChar};
    int alignment = 0;
    EXPECT_EQ((int64_t)sizeof(Oracle), OM__place_fields(f, 6, &alignment));
    EXPECT_EQ((int)alignof(Oracle), alignment);
    const int64_t offsets[] = {0, 2, offsetof(Oracle, b), offsetof(Oracle, c),
                               offsetof(Oracle, a), offsetof(Oracle, d)};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(offsets[i], f[i].offset) << i;
    // On this machine: b 8, c 16, a 24, d 28, alignment 8, size 32.
    EXPECT_EQ(28, f[5].offset);
    EXPECT_EQ(32, OM__place_fields(f, 6, &alignment));
  }
  {
    // char c and a variable part of ints under OM_variable_object.
    struct Oracle {
      int16_t isa;
      uint16_t om_flags;
      int32_t number_of_elements;
      char c;
      int32_t values[];
    };
    OM__layout_field_s f[] = {kShort, kShort, kInt, kChar, {-1, 4, 4, false, -1}};
    int alignment = 0;
    EXPECT_EQ((int64_t)offsetof(Oracle, values), OM__place_fields(f, 5, &alignment));
    EXPECT_EQ(12, f[4].offset);
    EXPECT_EQ(8, f[3].offset);
    EXPECT_EQ(4, alignment);
  }
  {
    // Deref fields hold pointers whatever their type; arrays hold length elements.
    struct Oracle {
      int16_t isa;
      uint16_t om_flags;
      char* text[3];
      int16_t pair[2];
      double tail;
    };
    OM__layout_field_s f[] = {kShort, kShort, {3, 1, (int)alignof(void*), true, -1},
                              {2, 2, 2, false, -1}, kDouble};
    int alignment = 0;
    EXPECT_EQ((int64_t)sizeof(Oracle), OM__place_fields(f, 5, &alignment));
    EXPECT_EQ((int64_t)offsetof(Oracle, text), f[2].offset);
    EXPECT_EQ((int64_t)offsetof(Oracle, pair), f[3].offset);
    EXPECT_EQ((int64_t)offsetof(Oracle, tail), f[4].offset);
  }
  {
    // An optional field holds nothing in the instance and is not aligned, but its alignment
    // counts for the class; a variable part after a Deref field starts past its pointer.
    OM__layout_field_s f[] = {kShort, kShort, {0, 8, 8, false, -1}, kChar,
                              {1, 4, (int)alignof(void*), true, -1}, {-1, 1, 1, false, -1}};
    int alignment = 0;
    // The variable elements must not overlap the pointer: they start at 8 + the pointer's
    // size, not at 8 + the four bytes of one element of the Deref field.
    EXPECT_EQ(8 + (int)sizeof(void*), OM__place_fields(f, 6, &alignment));
    EXPECT_EQ(8 + (int)sizeof(void*), f[5].offset);
    EXPECT_EQ(4, f[2].offset);
    EXPECT_EQ(4, f[3].offset);
    EXPECT_EQ(8, f[4].offset);
    EXPECT_EQ(8, alignment);
  }
  {
    int alignment = 0;
    OM__layout_field_s f[] = {kShort, kShort};
    EXPECT_EQ(4, OM__place_fields(f, 2, &alignment));
    EXPECT_EQ(2, alignment);
    EXPECT_EQ(0, OM__place_fields(nullptr, 0, &alignment));
    EXPECT_EQ(1, alignment);
  }
  {
    // Sizes are 64-bit: an instance beyond 2 GB is answered, for the caller to refuse.
    OM__layout_field_s f[] = {kShort, kShort, {0x40000000, 8, 8, false, -1}};
    int alignment = 0;
    EXPECT_EQ(8 + 8 * (int64_t)0x40000000, OM__place_fields(f, 3, &alignment));
  }
}

// ---- Levels, indexes and the attribute index, on the fixture world ----

class LayoutIndexTest : public FixtureWorldTest {
 protected:
  // A class record made by hand at the next class id, not laid out, with a link to its
  // superclass (0: none).
  OM_class_s* hand_class(const char* name, int superclass_id) {
    OM_world_s* w = fx_.world;
    const int id = w->number_of_classes;
    auto* klass = (OM_class_s*)alloc(OM_class_c, sizeof(OM_class_s));
    klass->name = OM_create_string(name);
    klass->id = id;
    klass->level = -1;
    klass->index = -1;
    if (superclass_id != 0) link(klass, fx_.klass(superclass_id));
    w->class_index->values[id] = klass;
    ++w->number_of_classes;
    OM__refresh_world_mirrors();
    return klass;
  }
  void link(OM_class_s* sub, OM_class_s* super) {
    auto* l = (OM_class_link_s*)alloc(OM_class_link_c, sizeof(OM_class_link_s));
    l->subclass = sub;
    l->superclass = super;
    l->next_superclass_link = sub->superclass_links;
    sub->superclass_links = l;
  }
  OM_attribute_s* hand_attribute(int id) {
    auto* a = (OM_attribute_s*)alloc(OM_attribute_c, sizeof(OM_attribute_s));
    a->name = (OM_string_s*)fx_.world->attribute_index->values[id];
    a->id = id;
    a->type = OM_int_type;
    a->size = -1;
    a->offset = -1;
    return a;
  }
  OM_object_s* alloc(int class_id, size_t n) {
    auto* o = (OM_object_s*)OM__alloc_in_main_area((int)n);
    std::memset((char*)o + sizeof(OM_object_s), 0, n - sizeof(OM_object_s));
    o->isa = (int16_t)class_id;
    OM__count_instance(class_id, 1);
    return o;
  }
  int count(int class_id) const { return fx_.world->object_counts->values[class_id]; }
  const OM_attribute_level_index_s* levels_of(int id) const {
    return (const OM_attribute_level_index_s*)fx_.world->level_index->values[id];
  }
};

TEST_F(LayoutIndexTest, LevelsAndIndexesAreGivenInLayingOutOrder) {
  OM_world_s* w = fx_.world;
  const int n_levels = w->n_levels;
  // The constrained attribute class is the deepest of the fixture.
  ASSERT_EQ(n_levels - 1, fx_.klass(OM_constrained_attribute_c)->level);
  std::vector<int> indices(w->max_indices->values, w->max_indices->values + n_levels);

  OM_class_s* deep = hand_class("deep", OM_constrained_attribute_c);
  OM__set_class_level_and_index(deep);
  EXPECT_EQ(n_levels, deep->level);
  EXPECT_EQ(0, deep->index);
  EXPECT_EQ(n_levels + 1, w->n_levels);
  ASSERT_EQ(n_levels + 1, w->max_indices->number_of_elements);
  EXPECT_EQ(1, w->max_indices->values[n_levels]);
  for (int l = 0; l < n_levels; ++l) EXPECT_EQ(indices[l], w->max_indices->values[l]);

  // A superclass without a level gets its own first; a class with one keeps it.
  OM_class_s* upper = hand_class("upper", kPlain);
  OM_class_s* lower = hand_class("lower", 0);
  link(lower, upper);
  OM_class_s* root = hand_class("root", 0);
  OM__set_class_level_and_index(lower);
  const int plain_level = fx_.klass(kPlain)->level;
  EXPECT_EQ(plain_level + 1, upper->level);
  EXPECT_EQ(indices[plain_level + 1], upper->index);
  EXPECT_EQ(plain_level + 2, lower->level);
  EXPECT_EQ(indices[plain_level + 2], lower->index);
  OM__set_class_level_and_index(root);
  EXPECT_EQ(0, root->level);
  EXPECT_EQ(indices[0], root->index);
  OM__set_class_level_and_index(upper);
  EXPECT_EQ(indices[plain_level + 1], upper->index);
  EXPECT_EQ(indices[plain_level + 1] + 1, w->max_indices->values[plain_level + 1]);
  EXPECT_EQ(n_levels + 1, w->n_levels);
  // The level of the deepest superclass decides.
  OM_class_s* both = hand_class("both", 0);
  link(both, fx_.klass(1));
  link(both, deep);
  OM__set_class_level_and_index(both);
  EXPECT_EQ(n_levels + 1, both->level);
  EXPECT_EQ(n_levels + 2, w->n_levels);

  // Superclass links in a loop end in an internal error, not in a stack overflow.
  OM_class_s* a = hand_class("loop_a", 0);
  OM_class_s* b = hand_class("loop_b", 0);
  link(a, b);
  link(b, a);
  EXPECT_EQ(ERROR_code_internal, caught([&] { OM__set_class_level_and_index(a); }).code);
}

TEST_F(LayoutIndexTest, IndexArraysGrowBySixBeyondTheClass) {
  const int id = kAttUnused;
  ASSERT_EQ(nullptr, levels_of(id));
  OM_class_s* klass = hand_class("indexed", 0);
  OM_attribute_s* a = hand_attribute(id);
  // Each step places the class at (level, index) and enters a record there; the arrays that
  // follow are the level array's length and the level's first index and length.
  struct Step {
    int level;
    int index;
    int levels_length;
    int first_index;
    int data_length;
  } steps[] = {
      {2, 10, 2 + 6, 10, 6},   // a new level array and a new data array
      {2, 15, 8, 10, 6},       // inside: nothing grows
      {2, 16, 8, 10, 16 - 10 + 6},
      {2, 7, 8, 7, 12 + 3},    // below: the elements move up by three
      {9, 0, 9 + 6, 0, 6},     // a level beyond the array: a longer copy
      {3, 4, 15, 4, 6},
  };
  std::vector<std::pair<int, int>> entered;
  for (const Step& s : steps) {
    const int data_before = count(OM_attribute_data_c);
    const int levels_before = count(OM_attribute_level_index_c);
    klass->level = s.level;
    klass->index = s.index;
    OM__update_attribute_index(klass, a, true);
    entered.emplace_back(s.level, s.index);
    const OM_attribute_level_index_s* levels = levels_of(id);
    ASSERT_NE(nullptr, levels);
    EXPECT_EQ(s.levels_length, levels->number_of_elements) << s.level << "," << s.index;
    const OM_attribute_data_s* data = levels->values[s.level];
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(s.first_index, data->first_index) << s.level << "," << s.index;
    EXPECT_EQ(s.data_length, data->number_of_elements) << s.level << "," << s.index;
    // Replaced arrays are freed: one array per level in use and one level array in all.
    EXPECT_LE(count(OM_attribute_data_c) - data_before, 1);
    EXPECT_LE(count(OM_attribute_level_index_c) - levels_before, 1);
    // Every entry made so far is still found, and only there.
    for (int level = 0; level < levels->number_of_elements; ++level) {
      const OM_attribute_data_s* d = levels->values[level];
      if (d == nullptr) continue;
      for (int i = 0; i < d->number_of_elements; ++i) {
        const bool expected =
            std::find(entered.begin(), entered.end(), std::make_pair(level, d->first_index + i)) !=
            entered.end();
        EXPECT_EQ(expected ? a : nullptr, d->values[i]) << level << "," << d->first_index + i;
      }
    }
  }
}

TEST_F(LayoutIndexTest, TypedAccessFindsTheEnteredRecordAndLosesTheRemovedOne) {
  OM_class_s* klass = hand_class("indexed", kPlain);
  OM__set_class_level_and_index(klass);
  OM_attribute_s* a = hand_attribute(kAttUnused);
  EXPECT_EQ(580001, caught([&] { OM_ask_attribute_p(klass->id, kAttUnused); }).code);
  OM__update_attribute_index(klass, a, true);
  EXPECT_EQ(a, OM_ask_attribute_p(klass->id, kAttUnused));
  // Entering the same record again changes nothing.
  OM__update_attribute_index(klass, a, true);
  EXPECT_EQ(a, OM_ask_attribute_p(klass->id, kAttUnused));
  // Another record for the same entry is refused, and both are printed to the log first.
  OM_attribute_s* other = hand_attribute(kAttUnused);
  long read = 0;
  testkit::text_since(log_, &read);
  auto got = caught([&] { OM__update_attribute_index(klass, other, true); });
  EXPECT_EQ(ERROR_code_internal, got.code);
  EXPECT_NE(std::string::npos, got.message.find("problem updating attribute index for unused"))
      << got.message;
  const std::string log = testkit::text_since(log_, &read);
  for (const void* record : {(const void*)a, (const void*)other}) {
    char text[96];
    std::snprintf(text, sizeof text, "Object &%p is an instance of OM_attribute\n", record);
    EXPECT_NE(std::string::npos, log.find(text)) << log;
  }
  EXPECT_EQ(a, OM_ask_attribute_p(klass->id, kAttUnused));

  OM__update_attribute_index(klass, a, false);
  EXPECT_EQ(580001, caught([&] { OM_ask_attribute_p(klass->id, kAttUnused); }).code);
  // Taking out an entry that is not there makes no array.
  const int data = count(OM_attribute_data_c), levels = count(OM_attribute_level_index_c);
  klass->level = 40;
  OM__update_attribute_index(klass, a, false);
  klass->level = 0;
  klass->index = 5000;
  OM__update_attribute_index(klass, a, false);
  EXPECT_EQ(data, count(OM_attribute_data_c));
  EXPECT_EQ(levels, count(OM_attribute_level_index_c));
  // A class without a place, or an id outside the index, is an internal error.
  klass->level = -1;
  EXPECT_EQ(ERROR_code_internal, caught([&] { OM__update_attribute_index(klass, a, true); }).code);
  klass->level = 0;
  a->id = kNumberOfAttributeIds;
  EXPECT_EQ(ERROR_code_internal, caught([&] { OM__update_attribute_index(klass, a, true); }).code);
}

TEST_F(LayoutIndexTest, AnUndoTakesBackLevelsAndIndexEntries) {
  OM_world_s* w = fx_.world;
  OM_class_s* klass = hand_class("undone", OM_constrained_attribute_c);
  OM_attribute_s* a = hand_attribute(kAttUnused);
  const int n_levels = w->n_levels;
  const OM_int_vla_s* max_indices = w->max_indices;
  const int data = count(OM_attribute_data_c), levels = count(OM_attribute_level_index_c);
  const int mark = OM_place_undo_mark();
  OM__set_class_level_and_index(klass);
  OM__update_attribute_index(klass, a, true);
  ASSERT_EQ(a, OM_ask_attribute_p(klass->id, kAttUnused));
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(-1, klass->level);
  EXPECT_EQ(-1, klass->index);
  EXPECT_EQ(n_levels, w->n_levels);
  EXPECT_EQ(max_indices, w->max_indices);
  EXPECT_EQ(n_levels, w->max_indices->number_of_elements);
  EXPECT_EQ(nullptr, levels_of(kAttUnused));
  EXPECT_EQ(data, count(OM_attribute_data_c));
  EXPECT_EQ(levels, count(OM_attribute_level_index_c));
  EXPECT_EQ(0, OM_check_storage());
}


// ---- Laying out classes made by the dictionary, on the fixture world ----

namespace oracle {

// Instances as the compiler lays them out, fields in the order the layout rule gives them and
// each class's fields after its superclass's, flat, so that a subclass may use the tail padding
// of its superclass just as the rule does.
#define ORACLE_OBJECT int16_t isa; uint16_t om_flags;
#define ORACLE_R0 ORACLE_OBJECT void* f0_1[3]; void* f0_2; int32_t f0_0;
#define ORACLE_R1 ORACLE_R0 void* f1_3; void* f1_4; int32_t f1_1; uint32_t f1_2[2][3]; char f1_0[2];
#define ORACLE_R2 ORACLE_OBJECT OM_function_s f2_0; void* f2_2; int32_t f2_1; int32_t f2_3;
#define ORACLE_R3 ORACLE_R2 void* f3_0[2]; void* f3_1; OM_object_s* f3_5[2][3]; float f3_6; \
  uint32_t f3_4[2][3]; char f3_3[2][2]; char f3_2;
#define ORACLE_R4 ORACLE_R3 void* f4_1; void* f4_2; float f4_4[2]; int32_t f4_0; uint32_t f4_5; \
  bool f4_3;
#define ORACLE_R5 ORACLE_OBJECT double f5_0[2][3]; void* f5_2[2]; float f5_3; uint32_t f5_4; \
  date_s f5_1;
#define ORACLE_R6 ORACLE_R5 void* f6_0; void* f6_2; void* f6_3; void* f6_4[2]; void* f6_6[2]; \
  int16_t f6_1; bool f6_5;
#define ORACLE_R7 ORACLE_OBJECT int32_t number_of_elements; double f7_2; OM_object_s* f7_1; \
  void* f7_0[2]; int16_t f7_3; int16_t values[];
struct R0 { ORACLE_R0 };
struct R1 { ORACLE_R1 };
struct R2 { ORACLE_R2 };
struct R3 { ORACLE_R3 };
struct R4 { ORACLE_R4 };
struct R5 { ORACLE_R5 };
struct R6 { ORACLE_R6 };
struct R7 { ORACLE_R7 };

struct Attribute {
  const char* name;
  int type;
  std::vector<int> dims;  // {-1, -1}: the variable part (no dimension list)
  int offset;
};
struct Class {
  const char* name;
  int superclass;  // an index of this table, or kObject or kVariableObject
  std::vector<Attribute> own;  // in the order they are made
  int size;
  int alignment;
};
constexpr int kObject = -1, kVariableObject = -2;

#define AT(S, NAME, TYPE, ...) Attribute{#NAME, TYPE, {__VA_ARGS__}, (int)offsetof(S, NAME)}
// Types and dimensions drawn at random once; the orders above follow from them by the rule.
const Class kClasses[] = {
    {"r0", kObject,
     {AT(R0, f0_0, OM_ki_tag_type), AT(R0, f0_1, OM_descriptor_type, 3),
      AT(R0, f0_2, OM_relation_type)},
     sizeof(R0), alignof(R0)},
    {"r1", 0,
     {AT(R1, f1_0, OM_char_type, 2), AT(R1, f1_1, OM_ki_tag_type),
      AT(R1, f1_2, OM_tag_type, 2, 3), AT(R1, f1_3, OM_string_type),
      AT(R1, f1_4, OM_utf8_string_type)},
     sizeof(R1), alignof(R1)},
    {"r2", kObject,
     {AT(R2, f2_0, OM_function_type), AT(R2, f2_1, OM_ki_tag_type),
      AT(R2, f2_2, OM_utf8_string_type), AT(R2, f2_3, OM_int_type)},
     sizeof(R2), alignof(R2)},
    {"r3", 2,
     {AT(R3, f3_0, OM_double_type, 2, -1), AT(R3, f3_1, OM_u_pointer_type),
      AT(R3, f3_2, OM_char_type), AT(R3, f3_3, OM_char_type, 2, 2),
      AT(R3, f3_4, OM_tag_type, 2, 3), AT(R3, f3_5, OM_pointer_type, 2, 3),
      AT(R3, f3_6, OM_float_type)},
     sizeof(R3), alignof(R3)},
    {"r4", 3,
     {AT(R4, f4_0, OM_ki_tag_type), AT(R4, f4_1, OM_relation_type),
      AT(R4, f4_2, OM_double_type, -1), AT(R4, f4_3, OM_logical_type),
      AT(R4, f4_4, OM_float_type, 2), AT(R4, f4_5, OM_tag_type)},
     sizeof(R4), alignof(R4)},
    {"r5", kObject,
     {AT(R5, f5_0, OM_double_type, 2, 3), AT(R5, f5_1, OM_date_type),
      AT(R5, f5_2, OM_descriptor_type, 2), AT(R5, f5_3, OM_float_type),
      AT(R5, f5_4, OM_tag_type)},
     sizeof(R5), alignof(R5)},
    {"r6", 5,
     {AT(R6, f6_0, OM_relation_type), AT(R6, f6_1, OM_short_type),
      AT(R6, f6_2, OM_double_type, -1), AT(R6, f6_3, OM_descriptor_type),
      AT(R6, f6_4, OM_ki_tag_type, 2, -1), AT(R6, f6_5, OM_logical_type),
      AT(R6, f6_6, OM_int_type, 2, -1)},
     sizeof(R6), alignof(R6)},
    {"r7", kVariableObject,
     {AT(R7, f7_0, OM_date_type, 2, -1), AT(R7, f7_1, OM_pointer_type),
      AT(R7, f7_2, OM_double_type), AT(R7, f7_3, OM_short_type),
      AT(R7, values, OM_short_type, -1, -1)},
     offsetof(R7, values), alignof(R7)},
};
#undef AT

}  // namespace oracle

class LayoutClassTest : public LayoutIndexTest {
 protected:
  int make_class(const char* name, int superclass_id) {
    return OM_create_class(nullptr, superclass_id, name);
  }
  // A scalar (no dims), an array of the dims, or with dims {-1, -1} the variable part.
  int make_attribute(int class_id, const char* name, int type, const std::vector<int>& dims = {},
                     int properties = 0) {
    const bool variable = dims.size() == 2 && dims[0] == -1 && dims[1] == -1;
    const int n = variable ? -1 : (int)dims.size();
    return OM_create_attribute(class_id, name, type, n, variable || dims.empty() ? nullptr : dims.data(),
                               properties, -1);
  }
  OM_class_s* klass(int id) const { return fx_.klass(id); }
  OM_attribute_s* own(int class_id, const char* name) const {
    for (OM_attribute_s* a = klass(class_id)->attributes; a != nullptr; a = a->next_attribute)
      if (std::strcmp(a->name->values, name) == 0) return a;
    return nullptr;
  }
  // Notes the class as the file reader does, with the fields that are not stored cleared.
  void note_as_read(int class_id) {
    OM_class_s* k = klass(class_id);
    k->level = -1;
    k->index = -1;
    OM__note_loaded_class(k);
  }
  std::vector<std::string> own_order(int class_id) const {
    std::vector<std::string> names;
    for (OM_attribute_s* a = klass(class_id)->attributes; a != nullptr; a = a->next_attribute)
      names.push_back(a->name->values);
    return names;
  }
};

TEST_F(LayoutClassTest, RandomClassesAreLaidOutAsTheCompilerLaysOutTheirStructures) {
  std::vector<int> ids;
  for (const oracle::Class& c : oracle::kClasses) {
    const int superclass = c.superclass == oracle::kObject           ? OM_object_c
                           : c.superclass == oracle::kVariableObject ? OM_variable_object_c
                                                                     : ids.at(c.superclass);
    const int id = make_class(c.name, superclass);
    for (const oracle::Attribute& a : c.own) make_attribute(id, a.name, a.type, a.dims);
    ids.push_back(id);
  }
  // Subclasses first: their superclasses are laid out on the way.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) OM_initialise_class(*it);
  for (size_t i = 0; i < ids.size(); ++i) {
    const oracle::Class& c = oracle::kClasses[i];
    const OM_class_s* k = klass(ids[i]);
    EXPECT_NE(0, k->state & OM_class_initialised) << c.name;
    EXPECT_EQ(c.size, k->size) << c.name;
    EXPECT_EQ(c.alignment, k->alignment) << c.name;
    for (const oracle::Attribute& a : c.own) {
      const int att = OM_lookup_attribute(a.name);
      EXPECT_EQ(a.offset, OM_ask_attribute_offset(ids[i], att)) << c.name << "." << a.name;
      EXPECT_EQ(own(ids[i], a.name), OM_ask_attribute_p(ids[i], att)) << c.name << "." << a.name;
    }
  }
  // A subclass finds its superclass's records at their offsets.
  EXPECT_EQ((int)offsetof(oracle::R4, f2_3),
            OM_ask_attribute_offset(ids[4], OM_lookup_attribute("f2_3")));
  EXPECT_EQ(own(ids[2], "f2_3"), OM_ask_attribute_p(ids[4], OM_lookup_attribute("f2_3")));
}

TEST_F(LayoutClassTest, TheOwnAttributesAreChainedInLayoutOrder) {
  struct Row {
    std::vector<std::pair<const char*, int>> made;
    std::vector<std::string> order;
  } rows[] = {
      {{{"a", OM_int_type}, {"b", OM_double_type}, {"c", OM_pointer_type}, {"d", OM_char_type}},
       {"b", "c", "a", "d"}},
      {{{"x", OM_int_type}, {"y", OM_pointer_type}, {"z", OM_int_type}}, {"y", "x", "z"}},
      {{{"x", OM_int_type}, {"z", OM_int_type}, {"y", OM_pointer_type}}, {"y", "z", "x"}},
      {{{"s", OM_short_type}, {"t", OM_short_type}, {"i", OM_int_type}}, {"i", "t", "s"}},
      {{{"p", OM_double_type}, {"q", OM_float_type}, {"r", OM_byte_type}}, {"p", "q", "r"}},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string name = "ordered" + std::to_string(n++);
    const int id = make_class(name.c_str(), OM_object_c);
    for (const auto& [att, type] : r.made) make_attribute(id, att, type);
    OM_initialise_class(id);
    EXPECT_EQ(r.order, own_order(id)) << name;
  }
  // The variable attribute stays last, after the ordered fixed ones.
  const int v = make_class("ordered_variable", OM_variable_object_c);
  make_attribute(v, "c", OM_char_type);
  make_attribute(v, "values", OM_int_type, {-1, -1});
  make_attribute(v, "d", OM_double_type);
  OM_initialise_class(v);
  EXPECT_EQ((std::vector<std::string>{"d", "c", "values"}), own_order(v));
  EXPECT_EQ(nullptr, own(v, "values")->next_attribute);
}

TEST_F(LayoutClassTest, TheExamplesOfTheRuleOnThisMachine) {
  // int a, double b, pointer c, char d under OM_object.
  const int id = make_class("example", OM_object_c);
  for (auto [name, type] : {std::pair{"a", OM_int_type}, {"b", OM_double_type},
                            {"c", OM_pointer_type}, {"d", OM_char_type}})
    make_attribute(id, name, type);
  OM_initialise_class(id);
  struct Example {
    int16_t isa;
    uint16_t om_flags;
    double b;
    void* c;
    int32_t a;
    char d;
  };
  const OM_class_s* k = klass(id);
  EXPECT_EQ((int)offsetof(Example, b), own(id, "b")->offset);
  EXPECT_EQ((int)offsetof(Example, c), own(id, "c")->offset);
  EXPECT_EQ((int)offsetof(Example, a), own(id, "a")->offset);
  EXPECT_EQ((int)offsetof(Example, d), own(id, "d")->offset);
  EXPECT_EQ((int)alignof(Example), k->alignment);
  EXPECT_EQ((int)sizeof(Example), k->size);
  // 8, 16, 24, 28, 8 and 32 with 8-byte pointers.
  EXPECT_EQ(24, own(id, "a")->offset);
  EXPECT_EQ(32, k->size);
  // The flat attributes: inherited first, in layout order.
  const OM_pointer_vla_s* flat = k->flat_attributes;
  ASSERT_EQ(6, flat->number_of_elements);
  EXPECT_EQ(OM_ask_attribute_p(OM_object_c, kAttIsa), flat->values[0]);
  EXPECT_EQ(OM_ask_attribute_p(OM_object_c, kAttOmFlags), flat->values[1]);
  EXPECT_EQ(own(id, "b"), flat->values[2]);
  EXPECT_EQ(own(id, "d"), flat->values[5]);

  // char c and a variable part of ints under OM_variable_object.
  const int v = make_class("variable_example", OM_variable_object_c);
  make_attribute(v, "c", OM_char_type);
  make_attribute(v, "values", OM_int_type, {-1, -1});
  OM_initialise_class(v);
  struct VariableExample {
    int16_t isa;
    uint16_t om_flags;
    int32_t number_of_elements;
    char c;
    int32_t values[];
  };
  EXPECT_EQ((int)offsetof(VariableExample, c), own(v, "c")->offset);
  EXPECT_EQ((int)offsetof(VariableExample, values), klass(v)->size);
  EXPECT_EQ((int)offsetof(VariableExample, values), own(v, "values")->offset);
  EXPECT_EQ(12, klass(v)->size);
  EXPECT_EQ(own(v, "values"), klass(v)->variable_attribute);
  // An instance is its fixed part and its elements.
  auto* instance = (OM_variable_object_s*)OM__alloc_in_main_area(12 + 3 * 4);
  instance->isa = (int16_t)v;
  instance->number_of_elements = 3;
  EXPECT_EQ(12 + 3 * 4, OM__instance_size((OM_object_s*)instance));
  OM__free(instance, 24, false);
}

TEST_F(LayoutClassTest, ElementSizesAndStrides) {
  const int id = make_class("strided", OM_object_c);
  make_attribute(id, "grid", OM_short_type, {2, 3, 4});
  make_attribute(id, "rows", OM_double_type, {5, -1});
  make_attribute(id, "tail", OM_date_type);
  OM_initialise_class(id);
  const OM_attribute_s* grid = own(id, "grid");
  EXPECT_EQ(2, grid->size);
  EXPECT_EQ(24, grid->length);
  ASSERT_EQ(3, grid->strides->number_of_elements);
  EXPECT_EQ(3 * 4 * 2, grid->strides->values[0]);
  EXPECT_EQ(4 * 2, grid->strides->values[1]);
  EXPECT_EQ(2, grid->strides->values[2]);
  // A variable dimension strides by a pointer: its elements are kept elsewhere.
  const OM_attribute_s* rows = own(id, "rows");
  EXPECT_EQ(8, rows->size);
  EXPECT_EQ(5, rows->length);
  EXPECT_EQ((int)sizeof(void*), rows->strides->values[0]);
  EXPECT_EQ(8, rows->strides->values[1]);
  EXPECT_EQ((int)sizeof(date_s), own(id, "tail")->size);
  struct Strided {
    int16_t isa;
    uint16_t om_flags;
    double* rows[5];
    int16_t grid[2][3][4];
    date_s tail;
  };
  EXPECT_EQ((int)offsetof(Strided, rows), rows->offset);
  EXPECT_EQ((int)offsetof(Strided, grid), grid->offset);
  EXPECT_EQ((int)offsetof(Strided, tail), own(id, "tail")->offset);
  EXPECT_EQ((int)sizeof(Strided), klass(id)->size);
}

TEST_F(LayoutClassTest, AClassVariableIsNoReferenceOfTheInstance) {
  const int id = make_class("with_classvar", OM_object_c);
  klass(id)->properties |= OM_pom_class_property;
  make_attribute(id, "cv", OM_pointer_type, {}, OM_classvar_property);
  make_attribute(id, "n", OM_int_type);
  OM_initialise_class(id);
  const OM_class_s* k = klass(id);
  const int n_references = k->pointer_offsets != nullptr ? k->pointer_offsets->number_of_elements : 0;
  EXPECT_EQ(0, n_references);
  // The int after it is left alone by the walks over references.
  void* o = OM_create_object(id);
  OM_set_int(o, OM_lookup_attribute("n"), 0x1234);
  const auto e = caught([&] { OM_delete_object(o); });
  EXPECT_EQ(0, e.code) << e.message;
}

TEST_F(LayoutClassTest, ReferenceOffsetsListEveryReferenceElement) {
  // The tagged object's own tag is no reference; give its class the attribute to tell apart.
  klass(OM_tagged_object_c)->state &= ~OM_class_initialised;
  make_attribute(OM_tagged_object_c, "tag", OM_tag_type);
  const int id = make_class("referring", OM_tagged_object_c);
  const int two_way = OM_two_way_property;
  const int p = make_attribute(id, "p", OM_pointer_type, {}, two_way);
  make_attribute(id, "t", OM_tag_type, {2});
  make_attribute(id, "s", OM_string_type);
  make_attribute(id, "u", OM_u_pointer_type);
  make_attribute(id, "d", OM_descriptor_type);
  make_attribute(id, "n", OM_int_type, {-1});
  make_attribute(id, "r", OM_relation_type);
  make_attribute(id, "w", OM_utf8_string_type);
  make_attribute(id, "k", OM_ki_tag_type);
  OM_initialise_class(id);
  (void)p;
  const OM_class_s* k = klass(id);
  // Expected from the records, in flat order.
  std::vector<int> offsets, properties;
  const OM_pointer_vla_s* flat = k->flat_attributes;
  for (int i = 0; i < flat->number_of_elements; ++i) {
    const auto* a = (const OM_attribute_s*)flat->values[i];
    const std::string name = a->name->values;
    if (name == "p" || name == "s" || name == "n" || name == "r" || name == "w") {
      offsets.push_back(a->offset);
      properties.push_back(a->properties);
    } else if (name == "t") {
      offsets.insert(offsets.end(), {-a->offset, -(a->offset + 4)});
      properties.insert(properties.end(), 2, a->properties);
    }
  }
  ASSERT_EQ(7u, offsets.size());
  ASSERT_NE(nullptr, k->pointer_offsets);
  ASSERT_NE(nullptr, k->pointer_properties);
  EXPECT_EQ(offsets, std::vector<int>(k->pointer_offsets->values,
                                      k->pointer_offsets->values + k->pointer_offsets->number_of_elements));
  EXPECT_EQ(properties,
            std::vector<int>(k->pointer_properties->values,
                             k->pointer_properties->values + k->pointer_properties->number_of_elements));
  EXPECT_EQ(two_way, k->pointer_properties->values[0] & two_way);
  // A tag attribute of another class named tag is a reference like any other.
  const int other = make_class("other_tag", OM_object_c);
  make_attribute(other, "tag", OM_tag_type);
  OM_initialise_class(other);
  ASSERT_NE(nullptr, klass(other)->pointer_offsets);
  EXPECT_EQ(1, klass(other)->pointer_offsets->number_of_elements);
  EXPECT_EQ(-4, klass(other)->pointer_offsets->values[0]);
  // No references, no arrays.
  const int plain = make_class("no_references", OM_object_c);
  make_attribute(plain, "u", OM_u_pointer_type);
  make_attribute(plain, "d", OM_descriptor_type);
  make_attribute(plain, "f", OM_float_type, {4});
  OM_initialise_class(plain);
  EXPECT_EQ(nullptr, klass(plain)->pointer_offsets);
  EXPECT_EQ(nullptr, klass(plain)->pointer_properties);
}

TEST_F(LayoutClassTest, StateLevelsAndIndexesInLayingOutOrder) {
  const int a = make_class("first_made", OM_object_c);
  const int b = make_class("second_made", OM_object_c);
  const int m = make_class("methodic", OM_methodic_object_c);
  make_attribute(m, "x", OM_int_type);
  OM_initialise_class(b);
  OM_initialise_class(a);
  EXPECT_EQ(klass(b)->level, klass(a)->level);
  EXPECT_EQ(klass(b)->index + 1, klass(a)->index);
  EXPECT_EQ(OM_class_initialised, klass(a)->state);
  // A class under a class of initial values has them too; a methodic class is marked.
  const int rich = make_class("richer", kRich);
  OM_initialise_class(rich);
  EXPECT_EQ(OM_class_initialised | OM_class_has_initial_values | OM_class_methodic,
            klass(rich)->state);
  OM_initialise_class(m);
  EXPECT_EQ(OM_class_initialised | OM_class_methodic, klass(m)->state);
  // Laying out an initialised class again changes nothing.
  const std::vector<int> counts(fx_.world->object_counts->values,
                                fx_.world->object_counts->values + kClassIndexLength);
  OM_class_s before = *klass(m);
  OM_initialise_class(m);
  EXPECT_EQ(0, std::memcmp(&before, klass(m), sizeof before));
  EXPECT_EQ(counts, std::vector<int>(fx_.world->object_counts->values,
                                     fx_.world->object_counts->values + kClassIndexLength));
}

TEST_F(LayoutClassTest, RefusalsOfLayout) {
  // A class with no fields at all.
  const int empty = make_class("hollow", OM_empty_c);
  auto got = caught([&] { OM_initialise_class(empty); });
  EXPECT_EQ(580024, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Attempt to create zero size class \"hollow\""))
      << got.message;
  EXPECT_EQ(0, klass(empty)->state & OM_class_initialised);
  // OM_empty itself is laid out with size 0.
  klass(OM_empty_c)->state = 0;
  OM_initialise_class(OM_empty_c);
  EXPECT_EQ(0, klass(OM_empty_c)->size);
  EXPECT_NE(0, klass(OM_empty_c)->state & OM_class_initialised);

  // A class given its own variable attribute after its superclass got another.
  const int upper = make_class("upper_variable", OM_variable_object_c);
  const int lower = make_class("lower_variable", upper);
  make_attribute(lower, "mine", OM_int_type, {-1, -1});
  make_attribute(upper, "theirs", OM_int_type, {-1, -1});
  got = caught([&] { OM_initialise_class(lower); });
  EXPECT_EQ(580019, got.code);
  EXPECT_NE(std::string::npos,
            got.message.find("Attempt to have two variable attributes in class \"lower_variable\""))
      << got.message;

  // An attribute a class placed at one offset, found at another by the next layout.
  const int shared = make_class("shared", OM_object_c);
  const int att = make_attribute(shared, "moved", OM_int_type);
  OM_initialise_class(shared);
  OM__uninitialise_class(klass(shared));
  own(shared, "moved")->offset = 40;
  got = caught([&] { OM_initialise_class(shared); });
  EXPECT_EQ(ERROR_code_internal, got.code);
  EXPECT_NE(std::string::npos,
            got.message.find("problem setting offset of moved (40,4) in shared (class-id " +
                             std::to_string(shared) + ")"))
      << got.message;
  (void)att;

  // Ids of no live class.
  for (int bad : {0, -7, kNumberOfClasses + 50, 4}) {
    got = caught([&] { OM_initialise_class(bad); });
    EXPECT_EQ(580039, got.code) << bad;
    EXPECT_NE(std::string::npos, got.message.find("Bad class id " + std::to_string(bad)));
  }
}

TEST_F(LayoutClassTest, UninitialisingUndoesTheLayoutOfTheClassAndItsSubclasses) {
  const int upper = make_class("upper", OM_variable_object_c);
  make_attribute(upper, "count", OM_int_type);
  make_attribute(upper, "values", OM_double_type, {-1, -1});
  make_attribute(upper, "link", OM_pointer_type);
  const int lower = make_class("lower", upper);
  make_attribute(lower, "extra", OM_short_type);
  const int count_id = OM_lookup_attribute("count"), extra = OM_lookup_attribute("extra");
  const int pointer_vlas = count(OM_pointer_vla_c), int_vlas = count(OM_int_vla_c);
  OM_initialise_class(lower);
  const int lower_size = klass(lower)->size;
  const int extra_offset = own(lower, "extra")->offset;
  ASSERT_EQ(own(upper, "count"), OM_ask_attribute_p(lower, count_id));
  ASSERT_EQ(own(upper, "values"), klass(lower)->variable_attribute);
  EXPECT_EQ(pointer_vlas + 2, count(OM_pointer_vla_c));
  EXPECT_EQ(int_vlas + 4, count(OM_int_vla_c));

  OM__uninitialise_class(klass(upper));
  for (int id : {upper, lower}) {
    const OM_class_s* k = klass(id);
    EXPECT_EQ(0, k->state & (OM_class_initialised | OM_class_has_initial_values)) << id;
    EXPECT_EQ(-1, k->level);
    EXPECT_EQ(-1, k->index);
    EXPECT_EQ(nullptr, k->flat_attributes);
    EXPECT_EQ(nullptr, k->pointer_offsets);
    EXPECT_EQ(nullptr, k->pointer_properties);
    EXPECT_EQ(580001, caught([&] { OM_ask_attribute_p(id, count_id); }).code) << id;
  }
  // The inherited variable attribute goes, the own one stays.
  EXPECT_EQ(nullptr, klass(lower)->variable_attribute);
  EXPECT_EQ(own(upper, "values"), klass(upper)->variable_attribute);
  EXPECT_EQ(pointer_vlas, count(OM_pointer_vla_c));
  EXPECT_EQ(int_vlas, count(OM_int_vla_c));
  // Uninitialising an uninitialised class does nothing; laying out again gives the same.
  OM__uninitialise_class(klass(lower));
  OM_initialise_class(lower);
  EXPECT_EQ(lower_size, klass(lower)->size);
  EXPECT_EQ(extra_offset, OM_ask_attribute_offset(lower, extra));
  EXPECT_EQ(own(upper, "values"), klass(lower)->variable_attribute);

  // A class with instances, or with a subclass with instances, refuses.
  OM_object_s* instance = OM_create_object(lower);
  ASSERT_NE(nullptr, instance);
  auto got = caught([&] { OM__uninitialise_class(klass(lower)); });
  EXPECT_EQ(580073, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Class \"lower\" still has existing instances"))
      << got.message;
  EXPECT_EQ(580073, caught([&] { OM__uninitialise_class(klass(upper)); }).code);
  EXPECT_NE(0, klass(lower)->state & OM_class_initialised);
  EXPECT_EQ(own(lower, "extra"), OM_ask_attribute_p(lower, extra));
}

TEST_F(LayoutClassTest, CreatingAnInstanceLaysTheClassOut) {
  const int id = make_class("instantiated", OM_methodic_object_c);
  make_attribute(id, "n", OM_int_type);
  make_attribute(id, "x", OM_double_type);
  EXPECT_EQ(0, klass(id)->state & OM_class_initialised);
  OM_object_s* o = OM_create_object(id);
  EXPECT_NE(0, klass(id)->state & OM_class_initialised);
  EXPECT_EQ(klass(id)->size, OM__sizeof_object(o));
  struct Instantiated {
    int16_t isa;
    uint16_t om_flags;
    void* om_method_descriptor;
    double x;
    int32_t n;
  };
  EXPECT_EQ((int)sizeof(Instantiated), klass(id)->size);
  EXPECT_EQ((int)offsetof(Instantiated, n), OM_ask_attribute_offset(id, OM_lookup_attribute("n")));
}

TEST_F(LayoutClassTest, AnUndoTakesBackALayout) {
  const int id = make_class("undone_layout", OM_object_c);
  make_attribute(id, "p", OM_pointer_type);
  make_attribute(id, "c", OM_char_type);
  const OM_class_s before = *klass(id);
  const std::vector<int> counts(fx_.world->object_counts->values,
                                fx_.world->object_counts->values + kClassIndexLength);
  const int mark = OM_place_undo_mark();
  OM_initialise_class(id);
  ASSERT_NE(0, klass(id)->state & OM_class_initialised);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(0, std::memcmp(&before, klass(id), sizeof before));
  EXPECT_EQ(-1, own(id, "p")->offset);
  EXPECT_EQ(counts, std::vector<int>(fx_.world->object_counts->values,
                                     fx_.world->object_counts->values + kClassIndexLength));
  EXPECT_EQ(0, OM_check_storage());
  OM_initialise_class(id);
  EXPECT_EQ(0, own(id, "p")->offset - 8);
}

TEST_F(LayoutClassTest, AnOldClassIsLaidOutThroughTheConverter) {
  // A class record as the reader of an old schema makes it, numbered by the converter.
  const int id = make_class("old_style", OM_object_c);
  make_attribute(id, "d", OM_double_type);
  make_attribute(id, "c", OM_char_type);
  OM_class_s* old = hand_class("old_class", OM_object_c);
  old->id = 0;
  const int old_id = CONV_allocate_class_id(old);
  ASSERT_LT(old_id, -4);
  // Its attributes, like those of the current class above.
  for (OM_attribute_s* a = klass(id)->attributes; a != nullptr; a = a->next_attribute) {
    OM_attribute_s* copy = hand_attribute(kAttUnused);
    copy->name = a->name;
    copy->type = a->type;
    copy->length = a->length;
    copy->id = 0;
    copy->defining_class = old;
    copy->next_attribute = old->attributes;
    old->attributes = copy;
  }
  OM__layout_class(old, false);
  EXPECT_NE(0, old->state & OM_class_initialised);
  EXPECT_EQ(-1, old->level);  // old classes take no place in the attribute index
  OM_initialise_class(id);
  EXPECT_EQ(klass(id)->size, old->size);
  EXPECT_EQ(klass(id)->alignment, old->alignment);
  for (OM_attribute_s* a = old->attributes; a != nullptr; a = a->next_attribute) {
    EXPECT_LT(a->id, 0) << a->name->values;
    EXPECT_EQ(-1, a->offset) << "the record keeps no offset of an old class";
    EXPECT_EQ(own(id, a->name->values)->offset, CONV_ask_attribute_offset(old_id, a->id))
        << a->name->values;
  }
  // Inherited attributes are numbered and placed for the old class too.
  EXPECT_EQ(2, CONV_ask_attribute_offset(
                   old_id, ((OM_attribute_s*)old->flat_attributes->values[1])->id));
}

TEST_F(LayoutClassTest, LoadedClassesAreInitialisedOnceAndTheListEmptied) {
  // Classes noted as the file reader notes them: two laid out again, one kept initialised, and
  // two of fixed object ids, under OM_empty and not. Each is laid out once before, so that its
  // superclass bit vector exists and only the list's cells come and go in the persistent area.
  const int laid = make_class("loaded_laid", OM_object_c);
  make_attribute(laid, "a", OM_int_type);
  OM_initialise_class(laid);
  const int fresh = make_class("loaded_fresh", laid);
  make_attribute(fresh, "b", OM_double_type);
  const int kept = make_class("loaded_kept", OM_object_c);
  make_attribute(kept, "k", OM_short_type);
  OM_initialise_class(kept);
  klass(kept)->properties |= OM__class_kept_initialised_property;
  const int fixed = make_class("loaded_fixed", OM_object_c);
  make_attribute(fixed, "f", OM_char_type);
  klass(fixed)->properties |= OM__class_fixed_object_ids_property;
  const int rootless = make_class("loaded_rootless", -1);
  make_attribute(rootless, "r", OM_char_type);
  klass(rootless)->properties |= OM__class_fixed_object_ids_property;
  // A record read without an id: it gets one, enters the class table and links below OM_object.
  OM_class_s* unnumbered = hand_class("loaded_unnumbered", OM_object_c);
  fx_.world->class_index->values[unnumbered->id] = nullptr;
  --fx_.world->number_of_classes;
  OM__refresh_world_mirrors();
  unnumbered->id = 0;
  unnumbered->name = OM_create_string("loaded_unnumbered");

  OM_initialise_class(fresh);
  OM_initialise_class(fixed);
  const uint64_t cells = testkit::live_blocks(SM_persistent_area);
  for (int id : {laid, fresh, kept, fixed, rootless}) note_as_read(id);
  OM__note_loaded_class(unnumbered);
  EXPECT_EQ(cells + 6, testkit::live_blocks(SM_persistent_area));
  const int kept_index_before = fx_.world->max_indices->values[klass(laid)->level];
  OM__initialise_loaded_classes();
  // The cells are gone; the unnumbered class has a bit vector now.
  EXPECT_EQ(cells + 1, testkit::live_blocks(SM_persistent_area));
  for (int id : {laid, fresh, kept, fixed})
    EXPECT_NE(0, klass(id)->state & OM_class_initialised) << klass(id)->name->values;
  EXPECT_EQ(0, klass(rootless)->state & OM_class_initialised);
  // The laid-out class was laid out again, at a new index.
  EXPECT_GE(klass(laid)->index, kept_index_before);
  EXPECT_EQ(own(laid, "a"), OM_ask_attribute_p(fresh, OM_lookup_attribute("a")));
  // The kept class kept its layout and got its place back.
  EXPECT_GE(klass(kept)->level, 0);
  EXPECT_EQ(own(kept, "k"), OM_ask_attribute_p(kept, OM_lookup_attribute("k")));
  // The unnumbered class.
  ASSERT_GT(unnumbered->id, 0);
  EXPECT_EQ(unnumbered->id, OM_lookup_class("loaded_unnumbered"));
  EXPECT_EQ(unnumbered, OM__live_class(unnumbered->id));
  EXPECT_NE(0, unnumbered->state & OM_class_initialised);
  bool linked = false;
  for (const OM_class_link_s* l = klass(OM_object_c)->subclass_links; l != nullptr;
       l = l->next_subclass_link)
    linked = linked || l->subclass == unnumbered;
  EXPECT_TRUE(linked);
  // The list is empty: a second run does nothing.
  OM__uninitialise_class(klass(fresh));
  OM__initialise_loaded_classes();
  EXPECT_EQ(0, klass(fresh)->state & OM_class_initialised);
}

TEST_F(LayoutClassTest, AFailedLoadEmptiesTheList) {
  const int before = make_class("load_before", OM_object_c);
  make_attribute(before, "a", OM_int_type);
  const int hollow = make_class("load_hollow", OM_empty_c);
  const int after = make_class("load_after", OM_object_c);
  make_attribute(after, "b", OM_int_type);
  OM_initialise_class(before);
  OM_initialise_class(after);
  const uint64_t cells = testkit::live_blocks(SM_persistent_area);
  // Taken from the head: after, hollow, before.
  for (int id : {before, hollow, after}) note_as_read(id);
  auto got = caught([] { OM__initialise_loaded_classes(); });
  EXPECT_EQ(580024, got.code);
  EXPECT_EQ(cells, testkit::live_blocks(SM_persistent_area));
  EXPECT_NE(0, klass(after)->state & OM_class_initialised);
  EXPECT_EQ(0, klass(before)->state & OM_class_initialised);
  OM__initialise_loaded_classes();
  EXPECT_EQ(0, klass(before)->state & OM_class_initialised);
}

TEST_F(LayoutClassTest, TheLoadedListGoesWithTheStorageManager) {
  const int id = make_class("load_stopped", OM_object_c);
  make_attribute(id, "a", OM_int_type);
  note_as_read(id);
  // A new run of the storage manager starts with a new heap and an empty list: the cell of the
  // ended run is neither read nor freed again.
  OM__shutdown_heap();
  clear_fixture_world();
  SM_exit_module();
  SM_init_module();
  // Whatever takes the ended run's memory now fills the cell the list would still point at.
  for (int i = 0; i < 64; ++i) std::memset(SM_alloc_persistent(16), 0x5A, 16);
  OM__boot_heap();
  fx_ = build_fixture_world();
  const int next = make_class("load_next_run", OM_object_c);
  make_attribute(next, "b", OM_int_type);
  OM_initialise_class(next);
  const uint64_t cells = testkit::live_blocks(SM_persistent_area);
  note_as_read(next);
  OM__initialise_loaded_classes();
  EXPECT_NE(0, klass(next)->state & OM_class_initialised);
  EXPECT_EQ(cells, testkit::live_blocks(SM_persistent_area));
}

}  // namespace

namespace {

TEST_F(LayoutClassTest, OptionalAttributesGetAValueHolder) {
  const int id = make_class("with_optional", OM_object_c);
  make_attribute(id, "kept", OM_int_type);
  make_attribute(id, "rare", OM_double_type, {}, OM_optional_property);
  OM_initialise_class(id);
  // The holder is made and held; the optional attribute takes no room.
  OM_attribute_s* holder = own(id, "om_opt_att_values");
  ASSERT_NE(nullptr, holder);
  EXPECT_EQ(holder, klass(id)->om_opt_att_values_att);
  EXPECT_EQ(OM_pointer_type, holder->type);
  EXPECT_NE(0, holder->properties & OM_subobject_property);
  EXPECT_EQ((std::vector<std::string>{"rare", "om_opt_att_values", "kept"}), own_order(id));
  struct WithOptional {
    int16_t isa;
    uint16_t om_flags;
    void* om_opt_att_values;
    int32_t kept;
  };
  EXPECT_EQ((int)offsetof(WithOptional, om_opt_att_values), holder->offset);
  EXPECT_EQ((int)offsetof(WithOptional, kept), own(id, "kept")->offset);
  EXPECT_EQ((int)sizeof(WithOptional), klass(id)->size);
  EXPECT_EQ(0, own(id, "rare")->length);
  // A subclass with optional attributes of its own shares its superclass's holder.
  const int sub = make_class("with_optional_too", id);
  make_attribute(sub, "rarer", OM_int_type, {}, OM_optional_property);
  OM_initialise_class(sub);
  EXPECT_EQ(holder, klass(sub)->om_opt_att_values_att);
  EXPECT_EQ(nullptr, own(sub, "om_opt_att_values"));
  // Laid out again, the class finds its holder and makes no second one.
  OM__uninitialise_class(klass(id));
  EXPECT_EQ(nullptr, klass(id)->om_opt_att_values_att);
  OM_initialise_class(id);
  EXPECT_EQ(holder, klass(id)->om_opt_att_values_att);
  int holders = 0;
  for (OM_attribute_s* a = klass(id)->attributes; a != nullptr; a = a->next_attribute)
    holders += std::strcmp(a->name->values, "om_opt_att_values") == 0;
  EXPECT_EQ(1, holders);
}

}  // namespace

namespace {

TEST_F(LayoutClassTest, AKeptClassWithUnsoundFlatAttributesIsRefused) {
  // Flat attributes of a class kept initialised come from its file.
  const int id = make_class("kept_unsound", OM_object_c);
  make_attribute(id, "a", OM_int_type);
  make_attribute(id, "b", OM_char_type);
  OM_initialise_class(id);
  klass(id)->properties |= OM__class_kept_initialised_property;
  OM_attribute_s* a = own(id, "a");
  OM_pointer_vla_s* flat = klass(id)->flat_attributes;
  ASSERT_EQ(a, flat->values[2]);
  struct Row {
    int length;
    int size;
    bool hole;
  } rows[] = {{1, -4, false}, {-1, 4, false}, {1, 4, true}};
  for (const Row& r : rows) {
    a->length = r.length;
    a->size = r.size;
    if (r.hole) flat->values[2] = nullptr;
    klass(id)->level = -1;
    OM__note_loaded_class(klass(id));
    EXPECT_EQ(ERROR_code_internal, caught([] { OM__initialise_loaded_classes(); }).code)
        << r.length << " " << r.size;
    flat->values[2] = a;
  }
  // Sound again, it is placed as before.
  a->length = 1;
  a->size = 4;
  klass(id)->level = -1;
  OM__note_loaded_class(klass(id));
  OM__initialise_loaded_classes();
  EXPECT_EQ(a, OM_ask_attribute_p(id, OM_lookup_attribute("a")));
}

}  // namespace

// ---- The meta schema's classes ----

namespace {

using LayoutMetaTest = testkit::om::MetaWorldTest;

std::vector<int> ints_of(const OM_int_vla_s* vla) {
  if (vla == nullptr) return {};
  return std::vector<int>(vla->values, vla->values + vla->number_of_elements);
}

TEST_F(LayoutMetaTest, TypedAccessFindsEveryFlatAttributeOfEveryClass) {
  const OM_world_s* w = OM_ask_world();
  int max_level = -1;
  for (int id = 1; id < OM_number_of_classes; ++id) {
    const OM_class_s* k = OM__live_class(id);
    ASSERT_NE(nullptr, k) << id;
    const std::string name = k->name->values;
    EXPECT_NE(0, k->state & OM_class_initialised) << name;
    // A level one below the deepest superclass's, and an index its level has counted.
    const OM_class_link_s* link = k->superclass_links;
    EXPECT_EQ(link != nullptr ? link->superclass->level + 1 : 0, k->level) << name;
    ASSERT_LT(k->level, w->n_levels) << name;
    EXPECT_LT(k->index, w->max_indices->values[k->level]) << name;
    if (k->level > max_level) max_level = k->level;
    const OM_pointer_vla_s* flat = k->flat_attributes;
    for (int i = 0; flat != nullptr && i < flat->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)flat->values[i];
      EXPECT_EQ(a, OM_ask_attribute_p(id, a->id)) << name << "." << a->name->values;
    }
  }
  EXPECT_EQ(max_level + 1, w->n_levels);
  // No two classes share a place.
  for (int a = 1; a < OM_number_of_classes; ++a)
    for (int b = a + 1; b < OM_number_of_classes; ++b)
      EXPECT_FALSE(OM__live_class(a)->level == OM__live_class(b)->level &&
                   OM__live_class(a)->index == OM__live_class(b)->index)
          << a << " " << b;
  // Every class is laid out already: laying out again changes nothing.
  const std::vector<int> counts = ints_of(w->object_counts);
  for (int id = 1; id < OM_number_of_classes; ++id) OM_initialise_class(id);
  EXPECT_EQ(counts, ints_of(w->object_counts));
}

TEST_F(LayoutMetaTest, ReferenceOffsetsOfTheMetaClasses) {
  const int tag_offset = (int)offsetof(OM_tagged_object_s, tag);
  for (int id = 1; id < OM_number_of_classes; ++id) {
    const OM_class_s* k = OM__live_class(id);
    const std::vector<int> offsets = ints_of(k->pointer_offsets);
    // The tag of a tagged object is its own, not a reference.
    EXPECT_EQ(offsets.end(), std::find(offsets.begin(), offsets.end(), -tag_offset))
        << k->name->values;
    EXPECT_EQ(offsets.size(), ints_of(k->pointer_properties).size()) << k->name->values;
  }
  // The class record: its links and arrays are references, its descriptor and untyped
  // pointers are not.
  const std::vector<int> klass = ints_of(OM__live_class(OM_class_c)->pointer_offsets);
  for (int offset : {(int)offsetof(OM_class_s, root_object), (int)offsetof(OM_class_s, superclass_links),
                     (int)offsetof(OM_class_s, name), (int)offsetof(OM_class_s, flat_attributes)})
    EXPECT_NE(klass.end(), std::find(klass.begin(), klass.end(), offset)) << offset;
  for (int offset : {(int)offsetof(OM_class_s, om_method_descriptor),
                     (int)offsetof(OM_class_s, class_descriptor), (int)offsetof(OM_class_s, size)})
    EXPECT_EQ(klass.end(), std::find(klass.begin(), klass.end(), offset)) << offset;
  // The world's tombstone tag is a tag of another object: negated.
  const std::vector<int> world = ints_of(OM__live_class(OM_world_c)->pointer_offsets);
  EXPECT_NE(world.end(),
            std::find(world.begin(), world.end(), -(int)offsetof(OM_world_s, tombstone_tag)));
  EXPECT_NE(world.end(),
            std::find(world.begin(), world.end(), (int)offsetof(OM_world_s, object_counts)));
  // Arrays list nothing for their variable part.
  EXPECT_TRUE(ints_of(OM__live_class(OM_int_vla_c)->pointer_offsets).empty());
  EXPECT_EQ(std::vector<int>{(int)offsetof(OM_pointer_vla_s, reference_vla_owner)},
            ints_of(OM__live_class(OM_pointer_vla_c)->pointer_offsets));
}

TEST_F(LayoutMetaTest, AMetaClassLaidOutAgainKeepsItsLayout) {
  OM_class_s* k = OM__live_class(OM_real_value_c);
  const int size = k->size;
  const int offset = OM_ask_attribute_offset(OM_real_value_c, ATT_value);
  OM__uninitialise_class(k);
  EXPECT_EQ(580001, caught([] { OM_ask_attribute_p(OM_real_value_c, ATT_value); }).code);
  OM_initialise_class(OM_real_value_c);
  EXPECT_EQ(size, k->size);
  EXPECT_EQ((int)sizeof(OM_real_value_s), k->size);
  EXPECT_EQ(offset, OM_ask_attribute_offset(OM_real_value_c, ATT_value));
  EXPECT_EQ((int)offsetof(OM_real_value_s, value), offset);
}

// ---- The C++ heap refusing a layout ----

// Blocks the storage manager holds in both areas.
uint64_t storage_blocks() {
  SM_statistics_s s{};
  SM_ask_statistics(&s);
  return s.persistent_allocs - s.persistent_frees + s.transient_allocs - s.transient_frees;
}

// What a layout may change of the class table: each slot's record and the record's layout.
struct ClassRow {
  const OM_class_s* record;
  int state, size, level, index;
  const void* flat;
  bool operator==(const ClassRow&) const = default;
};
std::vector<ClassRow> class_table() {
  std::vector<ClassRow> rows;
  for (int id = 0; id < OM_number_of_classes; ++id) {
    const OM_class_s* k = OM__live_class(id);
    rows.push_back(k == nullptr ? ClassRow{}
                                : ClassRow{k, k->state, k->size, k->level, k->index,
                                           k->flat_attributes});
  }
  return rows;
}

// A growth of the tracking table that is undone makes the table before it current again; the
// growth after that must not list that table twice among those the shutdown frees.
TEST_F(LayoutMetaTest, ATrackingTableGrownAgainAfterAnUndoneGrowthIsFreedOnce) {
  const unsigned char dm = OM_ask_tag_data_manager_id();
  OM_track_class_by_name("tracked_first");
  OM_initialise_class(OM_create_class(nullptr, OM_variable_object_c, "tracked_first"));
  OM_track_class_by_name("tracked_later");
  const int later = OM_create_class(nullptr, OM_variable_object_c, "tracked_later");
  const int markpoint = UNDO_set_markpoint();
  const int om_mark = OM_place_undo_mark();
  const int tag_mark = TAG_place_undo_mark(dm);
  OM_initialise_class(later);
  ASSERT_TRUE(OM_undo(om_mark));
  ASSERT_EQ(0, TAG_undo(dm, tag_mark));
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
  EXPECT_EQ(0, OM__live_class(later)->state & OM_class_leak_tracked);
  OM_initialise_class(later);
  EXPECT_NE(0, OM__live_class(later)->state & OM_class_leak_tracked);
  MACH__checking_level = 0;
  EXPECT_EQ(0, testkit::raised_quietly([] { OM_shutdown_module(); }));
  boot_meta_world();
}

// However far the layout of a class with every kind of attribute gets before the C++ heap
// refuses it, the undo of its mark gives back the world as it was.
TEST_F(LayoutMetaTest, ALayoutRefusedByTheHeapAtAnyPointIsUndoneWhole) {
  const unsigned char dm = OM_ask_tag_data_manager_id();
  MACH__checking_level = 1;
  const int upper = OM_create_class(nullptr, OM_variable_object_c, "refused_upper");
  OM_create_attribute(upper, "upper_count", OM_int_type, 0, nullptr, 0, -1);
  // The first marks make the undo bookkeeping that every later mark uses.
  const int first_markpoint = UNDO_set_markpoint();
  const int first_tag_mark = TAG_place_undo_mark(dm);
  ASSERT_EQ(0, TAG_undo(dm, first_tag_mark));
  ASSERT_EQ(0, UNDO_to_markpoint(first_markpoint, nullptr, nullptr));
  // The C++ heap is asked only where the storage manager's map of the system's memory gains a
  // node, which depends on where the system places a new region: a class whose layout happened
  // not to ask is followed by another, until one has been refused at every point.
  int refused = 0;
  for (int attempt = 0; attempt < 8 && refused == 0; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string class_name = "refused_every_kind_" + std::to_string(attempt);
    // Named for leak tracking before it exists: its layout starts the tracking.
    OM_track_class_by_name(class_name.c_str());
    const int k = OM_create_class(nullptr, upper, class_name.c_str());
    const int dims[] = {2, 3};
    for (int type : {OM_logical_type, OM_char_type, OM_short_type, OM_int_type, OM_pointer_type,
                     OM_float_type, OM_double_type, OM_byte_type, OM_date_type, OM_tag_type,
                     OM_string_type, OM_function_type, OM_u_pointer_type, OM_ki_tag_type,
                     OM_relation_type, OM_descriptor_type}) {
      const std::string name = "kind_" + std::to_string(type);
      OM_create_attribute(k, name.c_str(), type, 0, nullptr, 0, -1);
      OM_create_attribute(k, (name + "_array").c_str(),
                          type == OM_relation_type ? OM_int_type : type, 2, dims, 0, -1);
    }
    OM_create_attribute(k, "kind_utf8", OM_string_type, 0, nullptr, 0x10000000, -1);
    OM_create_attribute(k, "kind_optional", OM_int_type, 0, nullptr, OM_optional_property, -1);
    OM_create_attribute(k, "kind_variable", OM_double_type, -1, nullptr, 0, -1);

    for (long n = 1; n < 5000; ++n) {
      SCOPED_TRACE(n);
      const std::vector<ClassRow> classes = class_table();
      const uint64_t blocks = storage_blocks();
      const std::string world = world_summary();
      const int markpoint = UNDO_set_markpoint();
      const int om_mark = OM_place_undo_mark();
      const int tag_mark = TAG_place_undo_mark(dm);
      g_new_countdown = n;
      bool failed = false;
      try {
        OM_initialise_class(k);
      } catch (const std::bad_alloc&) {
        failed = true;
      } catch (Kez::Error::Exception& ex) {
        ERROR_CATCH_START(ex, ERROR_recover_default);
        ex.doDefaultEndAction(ERROR_recover_default);
        failed = true;
      }
      const bool hit = g_new_countdown == 0;
      g_new_countdown = 0;
      if (failed) ++refused;
      EXPECT_EQ(hit, failed);
      ASSERT_TRUE(OM_undo(om_mark));
      ASSERT_EQ(0, TAG_undo(dm, tag_mark));
      ASSERT_EQ(0, UNDO_to_markpoint(markpoint, nullptr, nullptr));
      EXPECT_EQ(classes, class_table());
      EXPECT_EQ(blocks, storage_blocks());
      EXPECT_EQ(world, world_summary());
      expect_clean_world(log_, nullptr, false);
      if (!hit) break;
    }
    // Whole, the layout holds, and the tracking asked for before it starts.
    OM_initialise_class(k);
    EXPECT_NE(0, OM__live_class(k)->state & OM_class_initialised);
    EXPECT_NE(0, OM__live_class(k)->state & OM_class_leak_tracked);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
