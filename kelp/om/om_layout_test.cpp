// Class layout: type facts, levels and indexes, and the attribute index.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/om.h"
#include "kelp/om/om_layout_private.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_set_private.h"
#include "kelp/om/om_undo.h"
#include "testkit/om/fixture_world_test.h"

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
    char text[64];
    std::snprintf(text, sizeof text, "<OM_attribute> &%p", record);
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

}  // namespace
