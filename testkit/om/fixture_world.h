// A small object-manager world built by hand in a booted object heap, for tests and
// benchmarks that need class records, the attribute index and instance counts before the meta
// schema exists.
//
// It holds the world object with its class index, object counts, level counts and attribute
// index, and laid-out class records (sizes from the C structures, flat attributes, pointer
// offsets, levels and indices) for the meta classes objects need:
//   OM_empty 1, OM_object 2, OM_methodic_object 3, OM_storable_object 5, OM_class_link 6,
//   OM_tagged_object 7, OM_class 9, OM_variable_object 10, OM_vla 11, OM_reference_vla 12,
//   OM_string 13, OM_attribute 15, OM_pointer_vla 16, OM_int_vla 18, OM_attribute_data 19,
//   OM_attribute_level_index 20, OM_world 21, OM_constrained_attribute 80, OM_value 81 and its
//   six value classes 82-87, the other array classes OM_link_set_vla 17 and OM_double_vla 33
//   to OM_ki_tag_vla 45 with their values (the type-to-class table is filled from them), and
//   for sets and strings OM_utf8_string 14, OM_set 24 and OM_2hash_set 25 (with table_hash and
//   table_object),
// at their meta-schema ids (the exported OM_<class>_c are set to them), and three test classes:
//   kPlain     methodic, with a descriptor: count (int), ratio (double);
//   kVariable  a variable class of doubles;
//   kRich      a subclass of kPlain without a descriptor of its own: next (pointer), owned
//              (pointer, Deref and SubObject), ref_tag (tag), and three constrained attributes
//              with hand-made value objects for initial values: level (int 7), slot (4 doubles
//              of 2.5) and label (a by-reference string "fixture").
// The world's two string tables are made (OM__create_string_tables) once the world is set, and
// its three name sets (OM__create_world_name_sets) hold every class and, once per name, an
// attribute record of that name.
// Every record, array and name is an object of the heap, counted in object_counts, so that
// the heap's checks and iterator see a consistent world.
#ifndef TESTKIT_OM_FIXTURE_WORLD_H
#define TESTKIT_OM_FIXTURE_WORLD_H

#include <cstddef>

#include "kelp/om/om.h"

namespace testkit::om {

enum : int {
  kPlain = 88,
  kVariable = 89,
  kRich = 90,
  kNumberOfClasses = 91,
  kClassIndexLength = 128,
};

// Attribute ids: those of the meta schema, then the test classes' own.
enum : int {
  kAttIsa = 1,
  kAttOmFlags = 2,
  kAttMethodDescriptor = 3,
  kAttName = 16,
  kAttSize = 24,
  kAttState = 25,
  kAttNumberOfElements = 35,
  kAttReferenceVlaOwner = 36,
  kAttValues = 51,
  kAttFirstIndex = 52,
  kAttNDeletedEntries = 53,
  kAttLevelIndex = 69,
  kAttClassIndex = 70,
  kAttObjectCounts = 80,
  kAttNumberOfClasses = 83,
  kAttCount = 122,
  kAttRatio,
  kAttNext,
  kAttOwned,
  kAttRefTag,
  kAttLevel,
  kAttSlot,
  kAttLabel,
  kAttUnused, // live (it has a name) but in no class
  kAttTableHash,
  kAttTableObject,
  kNumberOfAttributeIds,
};

// Field layouts of the test classes' instances.
struct Plain {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  int32_t count;
  double ratio;
};
struct Rich {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  int32_t count;
  double ratio;
  OM_object_s* next;
  OM_object_s* owned;
  uint32_t ref_tag;
  int32_t level;
  double slot[4];
  OM_string_s* label;
};
constexpr int kSlotElements = 4;
constexpr int kLevelInitial = 7;
constexpr double kSlotInitial = 2.5;
constexpr const char* kLabelInitial = "fixture";

struct FixtureWorld {
  OM_world_s* world = nullptr;
  // kPlain's class descriptor (an opaque address).
  void* plain_descriptor = nullptr;
  OM_constrained_attribute_s* level = nullptr;
  OM_constrained_attribute_s* slot = nullptr;
  OM_constrained_attribute_s* label = nullptr;
  // One value object of each value class, for tests that swap initial values.
  OM_int_value_s* int_value = nullptr;
  OM_logical_value_s* logical_value = nullptr;
  OM_real_value_s* real_value = nullptr;
  OM_char_value_s* char_value = nullptr;
  OM_string_value_s* string_value = nullptr;
  OM_date_value_s* date_value = nullptr;

  OM_class_s* klass(int id) const;
};

// Sets the meta-schema class ids, builds the world in the booted heap and makes it the object
// manager's world. The heap must be booted and answer class facts from the world.
FixtureWorld build_fixture_world();
// For benchmarks: starts the machine services and the storage manager, boots the heap and
// builds the fixture world, once per process.
void start_fixture_world_once();
// Forgets the world and sets every meta class id back to 0; the heap's shutdown frees the
// objects.
void clear_fixture_world();

}  // namespace testkit::om

#endif
