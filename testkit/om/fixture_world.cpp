/*
 * Builds a small object-manager world by hand, record by record, for tests to run against. Two
 * tables describe the classes and attributes; the builder turns their rows into linked records,
 * then derives from those the flat attribute lists, pointer offsets and the attribute index, and
 * last registers names in the world's sets. The current world and the class id variables are
 * global: building sets them and clearing resets them. Storage manager and heap must be started
 * before a build, which the start-once function sees to.
 */
#include "testkit/om/fixture_world.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/sm/sm.h"

namespace testkit::om {
namespace {

// One class to build. Its superclass must stand in an earlier row, because build() looks that up
// among the classes already made and at() throws when it is missing.
struct ClassRow {
  int id;
  const char* name;
  int superclass;  // 0: none
  int properties;
  // Copied to the class record as it is. For classes with a variable attribute it covers the fixed
  // part, without the elements.
  int size;
  // Adds OM_class_methodic to the state. It is not inherited by the build, so a new row must say
  // it itself; here it is true for class 3 and its descendants.
  bool methodic;
};

// Row order matters beyond superclasses first: it numbers the classes within a level, and the
// attribute index finds records by that number. Moving a row therefore changes indices.
const ClassRow kClasses[] = {
    {1, "OM_empty", 0, OM_uninstantiable_class_property, 4, false},
    {2, "OM_object", 1, OM_uninstantiable_class_property, sizeof(OM_object_s), false},
    {3, "OM_methodic_object", 2, OM_uninstantiable_class_property, sizeof(OM_methodic_object_s), true},
    {5, "OM_storable_object", 3, OM_uninstantiable_class_property, sizeof(OM_storable_object_s), true},
    {6, "OM_class_link", 5, 0, sizeof(OM_class_link_s), true},
    {7, "OM_tagged_object", 5, OM_uninstantiable_class_property, sizeof(OM_tagged_object_s), true},
    {9, "OM_class", 7, 0, sizeof(OM_class_s), true},
    {10, "OM_variable_object", 2, 0, sizeof(OM_variable_object_s), false},
    {11, "OM_vla", 10, 0, sizeof(OM_vla_s), false},
    {12, "OM_reference_vla", 11, 0, sizeof(OM_reference_vla_s), false},
    {13, "OM_string", 10, 0, sizeof(OM_string_s), false},
    {14, "OM_utf8_string", 10, 0, offsetof(OM_utf8_string_s, values), false},
    {15, "OM_attribute", 7, 0, sizeof(OM_attribute_s), true},
    {16, "OM_pointer_vla", 12, 0, sizeof(OM_pointer_vla_s), false},
    {18, "OM_int_vla", 11, 0, sizeof(OM_int_vla_s), false},
    {19, "OM_attribute_data", 11, 0, sizeof(OM_attribute_data_s), false},
    {20, "OM_attribute_level_index", 11, 0, sizeof(OM_attribute_level_index_s), false},
    {21, "OM_world", 2, 0, sizeof(OM_world_s), false},
    {22, "OM_schema", 7, 0, sizeof(OM_schema_s), true},
    {24, "OM_set", 7, OM_uninstantiable_class_property, sizeof(OM_set_s), true},
    {25, "OM_2hash_set", 24, 0, sizeof(OM_2hash_set_s), true},
    // The other array classes, at their meta ids.
    {17, "OM_link_set_vla", 12, 0, sizeof(OM_link_set_vla_s), false},
    {33, "OM_double_vla", 11, 0, sizeof(OM_double_vla_s), false},
    {34, "OM_logical_vla", 11, 0, sizeof(OM_logical_vla_s), false},
    {35, "OM_char_vla", 11, 0, sizeof(OM_char_vla_s), false},
    {36, "OM_short_vla", 11, 0, sizeof(OM_short_vla_s), false},
    {37, "OM_float_vla", 11, 0, sizeof(OM_float_vla_s), false},
    {38, "OM_byte_vla", 11, 0, sizeof(OM_byte_vla_s), false},
    {39, "OM_date_vla", 11, 0, sizeof(OM_date_vla_s), false},
    {40, "OM_tag_vla", 12, 0, sizeof(OM_tag_vla_s), false},
    {41, "OM_string_vla", 11, 0, sizeof(OM_string_vla_s), false},
    {42, "OM_utf8_string_vla", 11, 0, sizeof(OM_utf8_string_vla_s), false},
    {43, "OM_function_vla", 11, 0, sizeof(OM_function_vla_s), false},
    {44, "OM_untyped_pointer_vla", 11, 0, sizeof(OM_untyped_pointer_vla_s), false},
    {45, "OM_ki_tag_vla", 11, 0, sizeof(OM_ki_tag_vla_s), false},
    {80, "OM_constrained_attribute", 15, 0, sizeof(OM_constrained_attribute_s), true},
    {81, "OM_value", 5, OM_uninstantiable_class_property, sizeof(OM_storable_object_s), true},
    {82, "OM_string_value", 81, 0, sizeof(OM_string_value_s), true},
    {83, "OM_date_value", 81, 0, sizeof(OM_date_value_s), true},
    {84, "OM_logical_value", 81, 0, sizeof(OM_logical_value_s), true},
    {85, "OM_char_value", 81, 0, sizeof(OM_char_value_s), true},
    {86, "OM_int_value", 81, 0, sizeof(OM_int_value_s), true},
    {87, "OM_real_value", 81, 0, sizeof(OM_real_value_s), true},
    {kPlain, "fx_plain", 3, 0, sizeof(Plain), true},
    {kVariable, "fx_variable", 10, 0, sizeof(OM_variable_object_s), false},
    {kRich, "fx_rich", kPlain, 0, sizeof(Rich), true},
};

// One attribute in the class that defines it; subclasses do not repeat it, as build() collects
// inherited ones. Rows of one class are chained in table order.
struct AttributeRow {
  int klass;
  const char* name;
  int id;
  int type;
  // Bytes of a single element; the number of elements is in length.
  int size;
  int length;  // -1: the variable attribute
  int offset;
  int properties;
  // Chooses the larger record that has room for an initial value. The attributes looked up by
  // constrained() in build() need it true.
  bool constrained;
};

constexpr int P = (int)sizeof(void*);
constexpr int kRefs = 0x2000000;

#define W(field) (int)offsetof(OM_world_s, field)
// The klass of a row must be in kClasses. Rows with the same id share one name string, made from
// the first row's text, so their names should agree.
const AttributeRow kAttributes[] = {
    {2, "isa", kAttIsa, OM_short_type, 2, 1, 0, OM_transient_property, false},
    {2, "om_flags", kAttOmFlags, OM_short_type, 2, 1, 2, OM_transient_property, false},
    {3, "om_method_descriptor", kAttMethodDescriptor, OM_descriptor_type, P, 1, 8,
     OM_transient_property, false},
    {10, "number_of_elements", kAttNumberOfElements, OM_int_type, 4, 1, 4, 0, false},
    {12, "reference_vla_owner", kAttReferenceVlaOwner, OM_pointer_type, P, 1, 8,
     OM_transient_property, false},
    {16, "values", kAttValues, OM_pointer_type, P, -1, 16, kRefs, false},
    {18, "values", kAttValues, OM_int_type, 4, -1, 8, 0, false},
    {19, "first_index", kAttFirstIndex, OM_int_type, 4, 1, 8, 0, false},
    {19, "values", kAttValues, OM_pointer_type, P, -1, (int)offsetof(OM_attribute_data_s, values),
     0, false},
    {20, "values", kAttValues, OM_pointer_type, P, -1,
     (int)offsetof(OM_attribute_level_index_s, values), OM_deref_property, false},
    {21, "level_index", kAttLevelIndex, OM_pointer_type, P, 1, W(level_index), 0, false},
    {21, "class_index", kAttClassIndex, OM_pointer_type, P, 1, W(class_index), 0, false},
    {21, "class_table", 71, OM_pointer_type, P, 1, W(class_table), 0, false},
    {21, "attribute_index", 72, OM_pointer_type, P, 1, W(attribute_index), 0, false},
    {21, "attribute_table", 73, OM_pointer_type, P, 1, W(attribute_table), 0, false},
    {21, "schema_table", 74, OM_pointer_type, P, 1, W(schema_table), 0, false},
    {21, "root_objects", 75, OM_pointer_type, P, 1, W(root_objects), kRefs, false},
    {21, "inter_file_stubs", 76, OM_pointer_type, P, 1, W(inter_file_stubs), kRefs, false},
    {21, "string_table", 77, OM_pointer_type, P, 1, W(string_table), 0, false},
    {21, "utf8_string_table", 78, OM_pointer_type, P, 1, W(utf8_string_table), 0, false},
    {21, "max_indices", 79, OM_int_type, 4, 1, W(max_indices), 0, false},
    {21, "object_counts", kAttObjectCounts, OM_int_type, 4, 1, W(object_counts), 0, false},
    {21, "tombstone", 81, OM_pointer_type, P, 1, W(tombstone), 0, false},
    {21, "root_object_group_set", 82, OM_pointer_type, P, 1, W(root_object_group_set), 0, false},
    {21, "number_of_classes", kAttNumberOfClasses, OM_int_type, 4, 1, W(number_of_classes), 0,
     false},
    {21, "number_of_attribute_ids", 84, OM_int_type, 4, 1, W(number_of_attribute_ids), 0, false},
    {21, "n_levels", 85, OM_int_type, 4, 1, W(n_levels), 0, false},
    {21, "state", kAttState, OM_int_type, 4, 1, W(state), 0, false},
    {21, "tombstone_tag", 86, OM_tag_type, 4, 1, W(tombstone_tag), 0, false},
    {13, "values", kAttValues, OM_char_type, 1, -1, (int)offsetof(OM_string_s, values), 0, false},
    {14, "values", kAttValues, OM_char_type, 1, -1, (int)offsetof(OM_utf8_string_s, values), 0,
     false},
    {25, "table_hash", kAttTableHash, OM_pointer_type, P, 1, (int)offsetof(OM_2hash_set_s, table_hash),
     0, false},
    {25, "table_object", kAttTableObject, OM_pointer_type, P, 1,
     (int)offsetof(OM_2hash_set_s, table_object), kRefs, false},
    // The values of the other array classes.
    {17, "size", kAttSize, OM_int_type, 4, 1, (int)offsetof(OM_link_set_vla_s, size),
     OM_transient_property, false},
    {17, "n_deleted_entries", kAttNDeletedEntries, OM_int_type, 4, 1,
     (int)offsetof(OM_link_set_vla_s, n_deleted_entries), OM_transient_property, false},
    {17, "values", kAttValues, OM_pointer_type, P, -1, (int)offsetof(OM_link_set_vla_s, values),
     kRefs, false},
    {33, "values", kAttValues, OM_double_type, 8, -1, (int)offsetof(OM_double_vla_s, values), 0,
     false},
    {34, "values", kAttValues, OM_logical_type, 1, -1, (int)offsetof(OM_logical_vla_s, values), 0,
     false},
    {35, "values", kAttValues, OM_char_type, 1, -1, (int)offsetof(OM_char_vla_s, values), 0,
     false},
    {36, "values", kAttValues, OM_short_type, 2, -1, (int)offsetof(OM_short_vla_s, values), 0,
     false},
    {37, "values", kAttValues, OM_float_type, 4, -1, (int)offsetof(OM_float_vla_s, values), 0,
     false},
    {38, "values", kAttValues, OM_byte_type, 1, -1, (int)offsetof(OM_byte_vla_s, values), 0,
     false},
    {39, "values", kAttValues, OM_date_type, (int)sizeof(date_s), -1,
     (int)offsetof(OM_date_vla_s, values), 0, false},
    {40, "values", kAttValues, OM_tag_type, 4, -1, (int)offsetof(OM_tag_vla_s, values), kRefs,
     false},
    {41, "values", kAttValues, OM_string_type, P, -1, (int)offsetof(OM_string_vla_s, values), 0,
     false},
    {42, "values", kAttValues, OM_utf8_string_type, P, -1,
     (int)offsetof(OM_utf8_string_vla_s, values), OM_utf8_string_property, false},
    {43, "values", kAttValues, OM_function_type, (int)sizeof(OM_function_s), -1,
     (int)offsetof(OM_function_vla_s, values), 0, false},
    {44, "values", kAttValues, OM_u_pointer_type, P, -1,
     (int)offsetof(OM_untyped_pointer_vla_s, values), 0, false},
    {45, "values", kAttValues, OM_ki_tag_type, 4, -1, (int)offsetof(OM_ki_tag_vla_s, values), 0,
     false},
    {kPlain, "count", kAttCount, OM_int_type, 4, 1, (int)offsetof(Plain, count), 0, false},
    {kPlain, "ratio", kAttRatio, OM_double_type, 8, 1, (int)offsetof(Plain, ratio), 0, false},
    {kVariable, "values", kAttValues, OM_double_type, 8, -1, (int)sizeof(OM_variable_object_s), 0,
     false},
    {kRich, "next", kAttNext, OM_pointer_type, P, 1, (int)offsetof(Rich, next), 0, false},
    {kRich, "owned", kAttOwned, OM_pointer_type, P, 1, (int)offsetof(Rich, owned),
     OM_deref_property | OM_subobject_property, false},
    {kRich, "ref_tag", kAttRefTag, OM_tag_type, 4, 1, (int)offsetof(Rich, ref_tag), 0, false},
    {kRich, "level", kAttLevel, OM_int_type, 4, 1, (int)offsetof(Rich, level),
     OM_initial_value_property, true},
    {kRich, "slot", kAttSlot, OM_double_type, 8, kSlotElements, (int)offsetof(Rich, slot),
     OM_initial_value_property, true},
    {kRich, "label", kAttLabel, OM_string_type, P, 1, (int)offsetof(Rich, label),
     OM_initial_value_property | OM_deref_property, true},
};
#undef W

// Classes whose records carry flat attributes and the attribute index entries.
const int kLaidOut[] = {2,  3,  10, 12, 16, 17, 18, 19, 20, 21, 25, 33, 34, 35, 36, 37,
                        38, 39, 40, 41, 42, 43, 44, 45, kPlain, kVariable, kRich};
// Names that are live attribute ids without being in any class of the fixture.
const std::pair<int, const char*> kExtraNames[] = {{kAttName, "name"}, {kAttSize, "size"},
                                                   {kAttUnused, "unused"}};

// The working state of a single build. The records live in the object manager's main area and are
// not freed here, so they outlast the builder; the maps just find them again by class id. A second
// build() on the same object would start from the old counts and attribute chains.
class Builder {
 public:
  FixtureWorld build();

 private:
  template <class T>
  T* alloc(int class_id, size_t size) {
    // Memory comes from the main area, so the heap must be booted before the first record is made.
    auto* o = (OM_object_s*)OM__alloc_in_main_area((int)size);
    // Clears everything but the first four bytes, which hold isa and om_flags: isa is set next and
    // om_flags stays as the allocator left it. Callers rely on the zeroes for null pointers and
    // empty slots. A size below 4 would wrap round.
    std::memset((char*)o + 4, 0, size - 4);
    o->isa = (int16_t)class_id;
    // Counts by class id for object_counts, so class_id must be below kClassIndexLength.
    ++counts_[class_id];
    return (T*)o;
  }
  // The terminating zero counts as an element: "isa" gives number_of_elements 4.
  OM_string_s* string(const char* text) {
    const size_t n = std::strlen(text) + 1;
    auto* s = alloc<OM_string_s>(13, sizeof(OM_string_s) + n);
    s->number_of_elements = (int32_t)n;
    s->reference_count = 1;
    std::memcpy(s->values, text, n);
    return s;
  }
  // An array of n null pointers that knows the object holding it: the world or a class record.
  OM_pointer_vla_s* pointers(int n, OM_object_s* owner) {
    auto* v = alloc<OM_pointer_vla_s>(16, sizeof(OM_pointer_vla_s) + sizeof(void*) * (size_t)n);
    v->number_of_elements = n;
    v->reference_vla_owner = owner;
    return v;
  }
  // An array of n zeroes. Unlike pointers() it takes no owner, as the int array class does not
  // descend from OM_reference_vla.
  OM_int_vla_s* ints(int n) {
    auto* v = alloc<OM_int_vla_s>(18, sizeof(OM_int_vla_s) + sizeof(int32_t) * (size_t)n);
    v->number_of_elements = n;
    return v;
  }
  template <class T>
  T* value(int class_id) {
    return alloc<T>(class_id, sizeof(T));
  }

  std::vector<int> counts_ = std::vector<int>(kClassIndexLength, 0);
  std::map<int, OM_class_s*> classes_;
  // Attributes by defining class, in chain order and without inherited ones. The last element is
  // the tail to which the next record is linked.
  std::map<int, std::vector<OM_attribute_s*>> own_;
};

// The order of the steps is fixed by what they read: attributes need their classes, flat lists
// need all attribute chains, the index needs the flat lists, and the object counts need the last
// alloc() to be done.
FixtureWorld Builder::build() {
  FixtureWorld f;
  auto* world = alloc<OM_world_s>(21, sizeof(OM_world_s));
  f.world = world;
  // Indexed by class id directly, so an id must be below kClassIndexLength; ids without a row stay
  // null.
  world->class_index = pointers(kClassIndexLength, (OM_object_s*)world);
  world->object_counts = ints(kClassIndexLength);
  // This and the next figure are constants, not counted from the tables, so adding rows does not
  // move them.
  world->number_of_classes = kNumberOfClasses;
  world->number_of_attribute_ids = kNumberOfAttributeIds;

  // Class records, levels and indices in id order.
  std::map<int, int> per_level;
  int n_levels = 0;
  for (const ClassRow& row : kClasses) {
    auto* c = alloc<OM_class_s>(9, sizeof(OM_class_s));
    c->name = string(row.name);
    c->id = row.id;
    c->size = row.size;
    c->properties = row.properties;
    c->state = OM_class_initialised | (row.methodic ? OM_class_methodic : 0);
    c->alignment = 8;
    // Depth below the root: OM_empty 0, OM_object 1, OM_methodic_object 2, OM_storable_object 3,
    // OM_tagged_object 4, OM_class 5.
    c->level = row.superclass != 0 ? classes_.at(row.superclass)->level + 1 : 0;
    // Numbers the classes of a level from 0 in row order. At level 2 OM_methodic_object gets 0,
    // OM_variable_object 1 and OM_world 2.
    c->index = per_level[c->level]++;
    if (c->level + 1 > n_levels) n_levels = c->level + 1;
    if (row.superclass != 0) {
      // A row names one superclass, so one link is enough. The flat attribute step below climbs to
      // the root through it.
      auto* link = alloc<OM_class_link_s>(6, sizeof(OM_class_link_s));
      link->superclass = classes_.at(row.superclass);
      link->subclass = c;
      c->superclass_links = link;
    }
    classes_[row.id] = c;
    world->class_index->values[row.id] = c;
  }
  // Only the address matters, as a descriptor that a test can recognise; static, so that it stays
  // valid after the build.
  static int plain_descriptor;
  f.plain_descriptor = &plain_descriptor;
  classes_.at(kPlain)->class_descriptor = f.plain_descriptor;
  // fx_rich is the class whose constrained attributes get initial values further down.
  classes_.at(kRich)->state |= OM_class_has_initial_values;

  world->max_indices = ints(n_levels);
  world->n_levels = n_levels;
  // Holds the number of classes in the level, one more than the highest index: 3 at level 2.
  // Levels have no gaps, since a superclass is always one level up, so no slot is left out.
  for (const auto& [level, n] : per_level) world->max_indices->values[level] = n;

  // Attribute records, chained in their defining classes.
  std::map<int, OM_string_s*> names;
  // One string per attribute id, however many classes define it: the many "values" records point
  // at the same name. Text given for an id already named is ignored.
  auto name_of = [&](int id, const char* text) {
    if (names.count(id) == 0) names[id] = string(text);
    return names[id];
  };
  for (const AttributeRow& row : kAttributes) {
    OM_class_s* defining = classes_.at(row.klass);
    // The constrained record is used through a plain attribute pointer from here on, which relies
    // on the shared fields lying at the same place in both.
    auto* a = row.constrained
                  ? (OM_attribute_s*)alloc<OM_constrained_attribute_s>(
                        80, sizeof(OM_constrained_attribute_s))
                  : alloc<OM_attribute_s>(15, sizeof(OM_attribute_s));
    a->name = name_of(row.id, row.name);
    a->defining_class = defining;
    a->id = row.id;
    a->type = row.type;
    a->size = row.size;
    a->length = row.length;
    a->offset = row.offset;
    a->properties = row.properties;
    std::vector<OM_attribute_s*>& own = own_[row.klass];
    // The first record becomes the head of the class's chain, later ones hang on the one before.
    if (own.empty())
      defining->attributes = a;
    else
      own.back()->next_attribute = a;
    own.push_back(a);
    if (row.length == -1) defining->variable_attribute = a;
  }
  // These ids get a name in attribute_index without a record of their own; an id that no laid-out
  // class carries stays null in level_index.
  for (const auto& [id, text] : kExtraNames) name_of(id, text);

  // Flat attributes (inherited first), pointer offsets and the inherited variable attribute.
  std::map<int, std::vector<OM_attribute_s*>> flat;
  // Classes missing from kLaidOut, such as OM_string, keep their own attribute chain but have null
  // flat_attributes and no index entries.
  for (int id : kLaidOut) {
    OM_class_s* c = classes_.at(id);
    std::vector<OM_attribute_s*> all;
    std::vector<int> chain;
    // Climbs from the class to the root and puts each id in front, so the root ends up first: for
    // fx_rich 1, 2, 3, kPlain, kRich.
    for (OM_class_s* k = c; k != nullptr;
         k = k->superclass_links != nullptr ? k->superclass_links->superclass : nullptr)
      chain.insert(chain.begin(), k->id);
    // Inherited attributes come first. For fx_rich that gives eleven: isa, om_flags,
    // om_method_descriptor, count, ratio, then its own six from next to label.
    for (int k : chain)
      for (OM_attribute_s* a : own_[k]) all.push_back(a);
    c->flat_attributes = pointers((int)all.size(), (OM_object_s*)c);
    std::vector<int> offsets, properties;
    for (size_t i = 0; i < all.size(); ++i) {
      c->flat_attributes->values[i] = all[i];
      // Tested before the pointer case, so a variable array of pointers is not listed among the
      // offsets: OM_pointer_vla lists just its owner at 8. Subclasses come later in the list, so
      // the nearest definition wins.
      if (all[i]->length == -1) c->variable_attribute = all[i];
      else if (all[i]->type == OM_pointer_type || (id == 21 && all[i]->type == OM_int_type &&
                                                   (all[i]->id == 79 || all[i]->id == kAttObjectCounts))) {
        // For the world, attributes 79 and kAttObjectCounts are taken too: their type is int, but
        // max_indices and object_counts are pointers to int arrays. This makes 14 offsets for the
        // world.
        offsets.push_back(all[i]->offset);
        properties.push_back(all[i]->properties);
      }
    }
    // Two parallel arrays: position i in both speaks of the same attribute. A class without
    // pointers, such as OM_variable_object, gets arrays of length 0, not null.
    c->pointer_offsets = ints((int)offsets.size());
    c->pointer_properties = ints((int)properties.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
      c->pointer_offsets->values[i] = offsets[i];
      c->pointer_properties->values[i] = properties[i];
    }
    flat[id] = all;
  }
  // The attribute index: per attribute id, per level, the records by class index.
  std::map<int, std::map<int, std::map<int, OM_attribute_s*>>> index;
  // Inherited attributes are entered under the inheriting class as well: count stands at level 3
  // for fx_plain and at level 4 for fx_rich, with the same record.
  for (const auto& [id, all] : flat)
    for (OM_attribute_s* a : all)
      index[a->id][classes_.at(id)->level][classes_.at(id)->index] = a;
  // Both arrays are indexed by attribute id directly, so an id in the tables must be below
  // kNumberOfAttributeIds.
  world->level_index = pointers(kNumberOfAttributeIds, (OM_object_s*)world);
  world->attribute_index = pointers(kNumberOfAttributeIds, (OM_object_s*)world);
  for (const auto& [id, s] : names) world->attribute_index->values[id] = s;
  for (const auto& [id, levels] : index) {
    // Slots run from level 0 to the deepest level that has the attribute. For count that is 5
    // slots, of which 0 to 2 stay null.
    const int n_level = levels.rbegin()->first + 1;
    auto* li = alloc<OM_attribute_level_index_s>(
        20, sizeof(OM_attribute_level_index_s) + sizeof(void*) * (size_t)n_level);
    li->number_of_elements = n_level;
    for (const auto& [level, by_index] : levels) {
      // Stores just the span between the lowest and highest class index. For isa at level 4 the
      // indices run from 2 to 19, so first_index is 2 and there are 18 slots; the one for index
      // 18, OM_value, stays null because that class is not laid out.
      const int first = by_index.begin()->first;
      const int n = by_index.rbegin()->first - first + 1;
      auto* d = alloc<OM_attribute_data_s>(19,
                                           sizeof(OM_attribute_data_s) + sizeof(void*) * (size_t)n);
      d->number_of_elements = n;
      d->first_index = first;
      for (const auto& [i, a] : by_index) d->values[i - first] = a;
      li->values[level] = d;
    }
    world->level_index->values[id] = li;
  }

  // Initial values.
  auto constrained = [&](int att) {
    for (OM_attribute_s* a : own_[kRich])
      if (a->id == att) return (OM_constrained_attribute_s*)a;
    throw std::logic_error("no such attribute");
  };
  f.level = constrained(kAttLevel);
  f.slot = constrained(kAttSlot);
  f.label = constrained(kAttLabel);
  f.int_value = value<OM_int_value_s>(86);
  f.int_value->value = kLevelInitial;
  // The logical, char and date values are attached to no attribute; tests reach them through the
  // returned fixture.
  f.logical_value = value<OM_logical_value_s>(84);
  f.logical_value->value = true;
  f.real_value = value<OM_real_value_s>(87);
  f.real_value->value = kSlotInitial;
  f.char_value = value<OM_char_value_s>(85);
  f.char_value->value = 'k';
  f.string_value = value<OM_string_value_s>(82);
  f.string_value->value = string(kLabelInitial);
  f.date_value = value<OM_date_value_s>(83);
  f.date_value->value = date_s{2026, 11, 16, 13, 56, 53};
  f.level->initial_value = (OM_object_s*)f.int_value;
  f.slot->initial_value = (OM_object_s*)f.real_value;
  f.label->initial_value = (OM_object_s*)f.string_value;

  // Must follow the last alloc() of the builder, or the objects made later would be missing. The
  // world and the count array are themselves included.
  for (int i = 0; i < kClassIndexLength; ++i) world->object_counts->values[i] = counts_[i];
  // The string tables name their functions in the registry.
  OM__set_world(world);
  OM__init_function_registry();
  OM__create_string_tables();
  // The name sets, so that lookups by name find the fixture's classes and attributes; an
  // attribute name is entered once, with the first record that carries it.
  OM__create_world_name_sets(world);
  // class_table and attribute_table are still null from alloc() until the name sets are created,
  // so the inserts cannot come earlier.
  for (const auto& [id, c] : classes_)
    OM_2hash_set_insert((OM_set_s*)world->class_table, (OM_object_s*)c);
  std::map<int, bool> entered;
  // Runs by class id, not by table row. Of the "values" records the one from the lowest class id
  // is entered, not that of OM_pointer_vla, whose row comes first.
  for (const auto& [klass, own] : own_)
    for (OM_attribute_s* a : own)
      if (!entered[a->id]) {
        entered[a->id] = true;
        OM_2hash_set_insert((OM_set_s*)world->attribute_table, (OM_object_s*)a);
      }
  return f;
}

}  // namespace

// The id is not checked: it must lie within the class index, and an id without a class gives null.
OM_class_s* FixtureWorld::klass(int id) const {
  return (OM_class_s*)world->class_index->values[id];
}

// Sets the class id variables before the build, so that they are in place when the builder calls
// into the object manager. Needs a booted heap; each call makes a new world and makes it the
// current one.
FixtureWorld build_fixture_world() {
#define OM__SET_CLASS_ID(NAME, ID) NAME##_c = ID;
  OM__META_CLASSES(OM__SET_CLASS_ID)
#undef OM__SET_CLASS_ID
  FixtureWorld f = Builder().build();
  OM__set_world(f.world);
  // Run after the class ids have changed, here and when they are cleared, so that the table goes
  // with the current ids.
  OM__init_vla_class_table();
  return f;
}

// The static's initialiser runs once per process, also with several threads. The returned fixture
// is dropped, as the world stays current through OM__set_world. After clear_fixture_world() a
// further call does nothing, so a test that needs the world again must call build_fixture_world().
void start_fixture_world_once() {
  static const bool started = [] {
    MACH_init_module();
    SM_init(nullptr);
    OM__set_class_hooks(nullptr);
    // Has to come before the build, which allocates its first record at once.
    OM__boot_heap();
    build_fixture_world();
    return true;
  }();
  (void)started;
}

// Resets the current world, the class ids and the array class table. The records are not freed
// here, and the started modules and heap stay up, so a new world can be built afterwards.
void clear_fixture_world() {
  OM__set_world(nullptr);
#define OM__CLEAR_CLASS_ID(NAME, ID) NAME##_c = 0;
  OM__META_CLASSES(OM__CLEAR_CLASS_ID)
#undef OM__CLEAR_CLASS_ID
  OM__init_vla_class_table();
}

}  // namespace testkit::om
