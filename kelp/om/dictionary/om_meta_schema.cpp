// The world's name sets, and the build of the meta schema.

#include <cstddef>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/sets/om_b2tree_set.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/tag/tag.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/str/str.h"

namespace {

// ---- Name sets: class, attribute and schema objects, keyed by the characters of their name ----

const char* chars(const OM_string_s* name) {
  // A null name and a name of zero length both come out as the empty string, so the comparisons
  // and hashes below need no null test of their own and treat the two cases alike.
  return name != nullptr && name->number_of_elements > 0 ? name->values : "";
}

// Reads the name through a cast, so R must be the true type of the record. The set hands its
// members over as untyped pointers, and nothing here checks that a member of the class set really
// is an OM_class_s.
template <class R>
const char* name_of(const void* record) {
  return chars(((const R*)record)->name);
}

// Here the key is a plain character string and the member is a record, while object_compare takes
// a record on both sides. The two must order names alike, or a member could be placed by one and
// missed by the other; hence both use the same leaf comparison.
template <class R>
int lookup_compare(const void* key, const void* member) {
  return STR_compare_leaf_i((const char*)key, name_of<R>(member));
}
template <class R>
int object_compare(const void* object, const void* member) {
  return STR_compare_leaf_i(name_of<R>(object), name_of<R>(member));
}
// This must give the same value for a string as object_hash gives for a record with that name,
// since one serves lookups and the other serves the members. Change the hash in one and the other
// has to follow, or lookups will miss names that are in the set.
uint32_t key_hash(const void* key) { return OM_hash_string_i((const char*)key); }
template <class R>
uint32_t object_hash(const void* object) {
  return OM_hash_string_i(name_of<R>(object));
}

// The order of the members matters: name_set_functions fills them by position in a braced list, so
// moving one here without moving its initialiser there would swap functions without an error from
// the compiler.
struct NameSetFunctions {
  OM_function_s lookup_compare, object_compare, key_hash, object_hash;
};

// Each set's functions stand under names of their own, so each kind gets its own key hash
// even though the three hash a key alike.
template <class R>
NameSetFunctions name_set_functions(const char* kind, OM__function_family_t family) {
  // The longest name built is "attribute_object_compare", 24 characters and a terminator, which
  // fits the 32 bytes. A longer kind has to stay within 16 characters, as the longest suffix takes
  // 14 and the underscore and terminator one each.
  char name[4][32];
  // The position of a suffix is the index used for its name in the return statement: 0 and 1 are
  // the comparisons, 2 and 3 the hashes. Both lists have to be changed together.
  static const char* const suffix[4] = {"lookup_compare", "object_compare", "key_hash",
                                        "object_hash"};
  for (int i = 0; i < 4; ++i) STR_snprintf(name[i], sizeof name[i], "%s_%s", kind, suffix[i]);
  // The functions have different signatures, so each is cast to one general function pointer type
  // to be registered. It must be converted back to its own type before it is called; the role
  // passed beside it tells which of the four signatures that is.
  return {OM__family_function(name[0], (void (*)(void))lookup_compare<R>, family,
                              OM__role_lookup_compare),
          OM__family_function(name[1], (void (*)(void))object_compare<R>, family,
                              OM__role_object_compare),
          OM__family_function(name[2], (void (*)(void))key_hash, family, OM__role_key_hash),
          OM__family_function(name[3], (void (*)(void))object_hash<R>, family,
                              OM__role_object_hash)};
}

OM_2hash_set_s* make_name_set(const NameSetFunctions& f, int size) {
  return (OM_2hash_set_s*)OM_create_2hash_set(nullptr, f.lookup_compare, f.object_compare,
                                              f.key_hash, f.object_hash, size);
}

}  // namespace

// Makes the three sets first and only then touches the world, so the world's three table fields
// change together at the end. The world has to be allocated already, but the sets may be made
// before any class exists, which is how the meta schema build uses this.
void OM__create_world_name_sets(OM_world_s* world) {
  if (world == nullptr) ERROR_internal(ERROR_line, "No world to hold the name sets");
  OM_2hash_set_s* classes =
      make_name_set(name_set_functions<OM_class_s>("class", OM__family_class_names), OM__class_table_size);
  OM_2hash_set_s* attributes =
      make_name_set(name_set_functions<OM_attribute_s>("attribute", OM__family_attribute_names), OM__attribute_table_size);
  OM_2hash_set_s* schemas =
      make_name_set(name_set_functions<OM_schema_s>("schema", OM__family_schema_names), OM__schema_table_size);
  // The world is logged before the three assignments, because a log taken afterwards would hold
  // the new table pointers in place of the old ones.
  OM__log_if_unlogged((OM_object_s*)world);
  world->class_table = classes;
  world->attribute_table = attributes;
  world->schema_table = (OM_set_s*)schemas;
}

// ---- The meta schema ----

namespace {

// Classes with a row id from 1 to 79 have that id fixed in the tables and must be created in an
// order that yields it. A class with a higher row id takes whatever id creation gives, and its id
// variable is filled in then.
constexpr int kLastPresetClass = 79;

bool building = false;

// Clears the flag however the build ends.
struct Building {
  // Copying is deleted because the destructor of a copy would clear the flag while the build was
  // still running under the first guard.
  Building() { building = true; }
  ~Building() { building = false; }
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;
};
// Gives room for the indexes 0 to 79, so that an instance of a class with a preset id can be
// counted at once. It has to stay above kLastPresetClass.
constexpr int kFirstObjectCounts = 80;
constexpr int kMaxDims = 1;

// Step 4: the world and its instance counts, made by hand since their classes do not exist.
OM_world_s* make_world() {
  // Builds the world without the usual object creation, which needs classes. OM_world_c and
  // OM_int_vla_c must already hold their preset ids, since they are used here both as the isa of
  // the new records and as indexes into the counts.
  auto* world = (OM_world_s*)OM__alloc_in_main_area((int)sizeof(OM_world_s));
  // Clearing starts after the OM_object_s header, so what the allocator put in the header is kept.
  // The isa lies inside that header and is therefore set separately.
  std::memset((char*)world + sizeof(OM_object_s), 0, sizeof(OM_world_s) - sizeof(OM_object_s));
  world->isa = (int16_t)OM_world_c;
  // The size is that of the array's own structure plus 80 counts of 4 bytes, which adds 320 bytes.
  const int64_t counts_size =
      (int64_t)sizeof(OM_int_vla_s) + (int64_t)sizeof(int32_t) * kFirstObjectCounts;
  auto* counts = (OM_int_vla_s*)OM__alloc_in_main_area((int)counts_size);
  std::memset((char*)counts + sizeof(OM_object_s), 0, (size_t)counts_size - sizeof(OM_object_s));
  counts->isa = (int16_t)OM_int_vla_c;
  counts->number_of_elements = kFirstObjectCounts;
  world->object_counts = counts;
  // The class and attribute-id counts stay 0 until the first class and attribute grow the
  // indexes: a count of 1 would claim an index element that no array holds yet. Either count
  // gives the first class and the first attribute id 1.
  OM__set_world(world);
  // Objects made by hand are not counted by anyone else, so the world and its count array are
  // entered here. Both counts start from the zeros written above and become 1.
  counts->values[OM_world_c] += 1;
  counts->values[OM_int_vla_c] += 1;
  return world;
}

// Step 8.1-8.4 for a class.
void make_class(OM_schema_s* schema, const OM__meta_class_row_s& row) {
  // Creation hands out ids in sequence, so a preset id is not requested but checked. If the row
  // says 12 and creation answers 13, the steps are out of order or a class too many was made, and
  // the error names the class with the highest id, which is OM_number_of_classes - 1.
  const int id = OM_create_class(schema, row.superclass, row.name);
  if (row.id <= kLastPresetClass) {
    if (id != row.id)
      ERROR_raise(ERROR_line, OM__code_inconsistent,
                  "Inconsistency in OM__create_meta_schema last class made %s",
                  OM__class_name(OM__live_class(OM_number_of_classes - 1)));
  } else {
    *row.id_variable = id;
  }
  OM_set_class_property(id, row.properties);
  // The result is dropped; the call serves only as a check that the new id leads to a class, and
  // is made only when checking is switched on.
  if (MACH__checking_level > 0) OM__ask_class(id);
  OM_class_s* klass = OM__class_table[id];
  OM__log_if_unlogged((OM_object_s*)klass);
  // The tag field receives the fixed object id from the table. This happens before the meta schema
  // has a file or a root object, which make_meta_root and join_meta_file add later.
  klass->tag = (uint32_t)row.object_id;
}

// Step 8.1-8.3 for an attribute.
void make_attribute(const OM__meta_attribute_row_s& row) {
  // A meta attribute with one dimension always gets the dimension -1, the value the tests expect
  // of an array attribute. With n_dims of 0 a null pointer is passed instead, so this array is not
  // read.
  const int dims[kMaxDims] = {-1};
  const int id =
      OM_create_attribute(row.class_id, row.name, row.type, row.n_dims,
                          row.n_dims == 1 ? dims : nullptr, row.properties, row.pointer_class);
  // The class is not laid out yet, so its record is found in its own list.
  OM_attribute_s* attribute = OM__find_attribute_in_class(row.class_id, id, false);
  if (attribute == nullptr)
    ERROR_internal(ERROR_line, "Attribute %s just made is not in class %d", row.name, row.class_id);
  OM__log_if_unlogged((OM_object_s*)attribute);
  attribute->tag = (uint32_t)row.object_id;
  *row.id_variable = id;
}

constexpr uint32_t kMetaSchemaObjectId = 283;
constexpr uint32_t kFirstFreeMetaObjectId = 100000;

// The tag file and root object of the meta schema, which complete it. The meta objects keep
// their fixed ids; objects made in the file later take ids above them.
OM_root_object_s* make_meta_root(OM_schema_s* schema) {
  // The order is forced by the arguments: the root object is made for a schema and a file, so the
  // file comes first. The schema gets its fixed id only after the root object is made, so that
  // this number is the one left in its tag.
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "OM meta schema");
  OM_root_object_s* root = OM_create_root_object(schema, file);
  OM__log_if_unlogged((OM_object_s*)schema);
  schema->tag = kMetaSchemaObjectId;
  OM__log_if_unlogged((OM_object_s*)root);
  root->next_object_id = kFirstFreeMetaObjectId;
  return root;
}

// Joins the class, the link at the head of its superclass list and the attributes on its own list.
// Inherited attributes are not on that list; they are joined when the loop in the build reaches
// the class that defines them.
void join_meta_file(OM_class_s* klass, OM_root_object_s* root) {
  OM_set_root_object(klass, root);
  if (klass->superclass_links != nullptr) OM_set_root_object(klass->superclass_links, root);
  for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
    OM_set_root_object(a, root);
}

// The object that deleted objects' tags lead to: its tag answers no object, and it can never
// be written.
void make_tombstone(OM_world_s* world, OM_root_object_s* root) {
  // Needs OM_tombstone_c to be set, so it can run only after the steps have made that class.
  auto* tombstone = (OM_tagged_object_s*)OM_create_object(OM_tombstone_c);
  OM__log_if_unlogged((OM_object_s*)world);
  world->tombstone = (OM_tombstone_s*)tombstone;
  // The tag is made for a null pointer, which is why it answers no object. The same tag goes into
  // the world and into the tombstone itself, so the two agree.
  world->tombstone_tag = TAG_create_tag_for_pointer(root->file_id, 0xFFFFFFFFu, 0, nullptr);
  OM__log_if_unlogged((OM_object_s*)tombstone);
  tombstone->tag = world->tombstone_tag;
  // Locking comes last because the tag above still had to be written.
  OM_lock_object((OM_object_s*)tombstone);
}

}  // namespace

// Lets other parts of the object manager ask whether the build is under way; it is true from the
// guard at the top of OM__build_meta_schema until that function is left.
bool OM__meta_schema_building(void) { return building; }

// The world is tested first because the schema names are kept in a set that the world holds.
// Before the build starts the answer is therefore null.
OM_schema_s* OM__ask_meta_schema(void) {
  return OM_ask_world() != nullptr ? OM_lookup_schema("OM", 1) : nullptr;
}

// Runs once per world, and the order of its calls matters: preset ids, world, name sets, string
// tables and schema, then the classes and attributes step by step, then the root object, layout
// and methods. Only the number of steps is passed; the class and attribute tables must have
// OM__META_N_CLASSES and OM__META_N_ATTRIBUTES rows.
void OM__build_meta_schema(const OM__meta_class_row_s* classes,
                           const OM__meta_attribute_row_s* attributes, const OM__meta_step_s* steps,
                           int n_steps) {
  if (OM_ask_world() != nullptr) ERROR_internal(ERROR_line, "The meta schema exists already");
  // The guard needs a name. An unnamed temporary would be destroyed at the end of this statement,
  // and the flag would be false during the whole build.
  const Building guard;
  // The meta root comes with root objects; until then the checks that wait for a complete
  // meta schema stay off. The ids that the build itself and the typed arrays rely on are known
  // before any class exists; the others are filled as their classes and attributes are made.
  for (int i = 0; i < OM__META_N_CLASSES; ++i)
    *classes[i].id_variable = classes[i].id <= kLastPresetClass ? classes[i].id : 0;
  // Zero means not made yet, as the first attribute gets id 1.
  for (int i = 0; i < OM__META_N_ATTRIBUTES; ++i) *attributes[i].id_variable = 0;
  OM__init_vla_class_table();
  OM_world_s* world = make_world();
  OM__create_world_name_sets(world);
  OM__create_string_tables();
  OM_schema_s* schema = OM_create_schema("OM", 1);
  // The steps mix classes and attributes in one sequence, and row is an index into whichever table
  // is_class selects. The sequence decides the ids that creation gives, and a class has to come
  // before its attributes.
  for (int i = 0; i < n_steps; ++i) {
    if (steps[i].is_class)
      make_class(schema, classes[steps[i].row]);
    else
      make_attribute(attributes[steps[i].row]);
  }
  OM_root_object_s* root = make_meta_root(schema);
  // Ids start at 1, so entry 0 is skipped. Layout waits until the steps are finished, since a
  // class laid out earlier would lack attributes that a later step adds to it or to a superclass.
  for (int id = 1; id < OM_number_of_classes; ++id) {
    OM_class_s* klass = OM__class_table[id];
    OM__initialise_class(klass);
    join_meta_file(klass, root);
  }
  OM_ask_object_tag(root);
  make_tombstone(world, root);
  // Reads the sizes, offsets and flat attribute lists that the loop above produced, so it cannot
  // move ahead of it.
  OM__check_meta_layout();
  OM__declare_set_functions();
  OM__declare_tag_set_functions();
  OM__declare_file_history_functions();
  OM__init_meta_schema_methods();
  // The objects made so far were made before their classes had method tables.
  OM__give_meta_objects_descriptors();
}

void OM__create_meta_schema(void) {
  OM__build_meta_schema(OM__meta_classes, OM__meta_attributes, OM__meta_steps, OM__META_N_STEPS);
}

// ---- The layout of the meta classes against their C structures ----

namespace {

// Holds a pointer to the class id, not the id, because the id variables are filled during the
// build, long after this table is set up. Copying the value here would freeze whatever the
// variable held at start-up.
struct StructFact {
  const int* class_id;
  int size;  // sizeof; for a class with a variable part, where its elements start
  const OM__field_fact_s* fields;
  int n_fields;
};

#define F OM__FIELD
// M is a prefix put before the member name. It is empty for OM_attribute_s and "attribute." for
// OM_constrained_attribute_s, which embeds the plain attribute as a member, so that its isa is
// reached as attribute.isa.
#define OM__ATTRIBUTE_FIELDS(S, M)                                                                 \
  OM__FIELD_OF(S, M, isa), OM__FIELD_OF(S, M, om_flags), OM__FIELD_OF(S, M, om_method_descriptor), \
      OM__FIELD_OF(S, M, root_object), OM__FIELD_OF(S, M, save_label), OM__FIELD_OF(S, M, tag),    \
      OM__FIELD_OF(S, M, name), OM__FIELD_OF(S, M, next_attribute),                                \
      OM__FIELD_OF(S, M, defining_class), OM__FIELD_OF(S, M, pointer_classes),                     \
      OM__FIELD_OF(S, M, dims), OM__FIELD_OF(S, M, strides), OM__FIELD_OF(S, M, size),             \
      OM__FIELD_OF(S, M, length), OM__FIELD_OF(S, M, type), OM__FIELD_OF(S, M, id),                \
      OM__FIELD_OF(S, M, properties), OM__FIELD_OF(S, M, offset), OM__FIELD_OF(S, M, rtc)

using Fields = const OM__field_fact_s[];

// Each list must name the inherited fields as well as the class's own, because it is compared with
// the flat attribute list. The order within a list is free, as fields are found by name.
Fields object_fields = {OM__OBJECT_FIELDS(OM_object_s)};
Fields methodic_fields = {OM__METHODIC_FIELDS(OM_methodic_object_s)};
Fields subobject_fields = {OM__SUBOBJECT_FIELDS(OM_subobject_s)};
Fields storable_fields = {OM__STORABLE_FIELDS(OM_storable_object_s)};
Fields class_link_fields = {OM__STORABLE_FIELDS(OM_class_link_s),
                            F(OM_class_link_s, next_superclass_link),
                            F(OM_class_link_s, next_subclass_link), F(OM_class_link_s, superclass),
                            F(OM_class_link_s, subclass)};
Fields tagged_fields = {OM__TAGGED_FIELDS(OM_tagged_object_s)};
Fields class_fields = {OM__TAGGED_FIELDS(OM_class_s),
                       F(OM_class_s, next_class_in_schema),
                       F(OM_class_s, vla_class),
                       F(OM_class_s, superclass_links),
                       F(OM_class_s, subclass_links),
                       F(OM_class_s, attributes),
                       F(OM_class_s, variable_attribute),
                       F(OM_class_s, name),
                       F(OM_class_s, flat_attributes),
                       F(OM_class_s, pointer_offsets),
                       F(OM_class_s, pointer_properties),
                       F(OM_class_s, class_descriptor),
                       F(OM_class_s, units_ranges),
                       F(OM_class_s, rtc_to_att_table),
                       F(OM_class_s, om_opt_att_values_att),
                       F(OM_class_s, size),
                       F(OM_class_s, state),
                       F(OM_class_s, id),
                       F(OM_class_s, level),
                       F(OM_class_s, index),
                       F(OM_class_s, properties),
                       F(OM_class_s, alignment)};
Fields variable_fields = {OM__VARIABLE_FIELDS(OM_variable_object_s)};
Fields reference_vla_fields = {OM__REFERENCE_VLA_FIELDS(OM_reference_vla_s)};
// The attribute and the C member differ in name here: the attribute is chars, the member is
// values. OM__FIELD_AS records both, since the check looks for the attribute's name but needs the
// member's offset.
Fields string_fields = {OM__VARIABLE_FIELDS(OM_string_s), F(OM_string_s, reference_count),
                        OM__FIELD_AS(OM_string_s, chars, values)};
// The pad member is an attribute of the class too, so leaving it out would make the field count
// one short.
Fields utf8_string_fields = {OM__VARIABLE_FIELDS(OM_utf8_string_s),
                             F(OM_utf8_string_s, reference_count), F(OM_utf8_string_s, status),
                             F(OM_utf8_string_s, pad),
                             OM__FIELD_AS(OM_utf8_string_s, utf8_chars, values)};
Fields attribute_fields = {OM__ATTRIBUTE_FIELDS(OM_attribute_s, )};
Fields pointer_vla_fields = {OM__REFERENCE_VLA_FIELDS(OM_pointer_vla_s),
                             F(OM_pointer_vla_s, values)};
Fields link_set_vla_fields = {OM__REFERENCE_VLA_FIELDS(OM_link_set_vla_s),
                              F(OM_link_set_vla_s, size), F(OM_link_set_vla_s, n_deleted_entries),
                              F(OM_link_set_vla_s, values)};
Fields int_vla_fields = {OM__VARIABLE_FIELDS(OM_int_vla_s), F(OM_int_vla_s, values)};
Fields attribute_data_fields = {OM__VARIABLE_FIELDS(OM_attribute_data_s),
                                F(OM_attribute_data_s, first_index),
                                F(OM_attribute_data_s, values)};
Fields level_index_fields = {OM__VARIABLE_FIELDS(OM_attribute_level_index_s),
                             F(OM_attribute_level_index_s, values)};
Fields world_fields = {OM__OBJECT_FIELDS(OM_world_s),
                       F(OM_world_s, level_index),
                       F(OM_world_s, class_index),
                       F(OM_world_s, class_table),
                       F(OM_world_s, attribute_index),
                       F(OM_world_s, attribute_table),
                       F(OM_world_s, schema_table),
                       F(OM_world_s, root_objects),
                       F(OM_world_s, inter_file_stubs),
                       F(OM_world_s, string_table),
                       F(OM_world_s, utf8_string_table),
                       F(OM_world_s, max_indices),
                       F(OM_world_s, object_counts),
                       F(OM_world_s, tombstone),
                       F(OM_world_s, root_object_group_set),
                       F(OM_world_s, number_of_classes),
                       F(OM_world_s, number_of_attribute_ids),
                       F(OM_world_s, n_levels),
                       F(OM_world_s, state),
                       F(OM_world_s, tombstone_tag)};
Fields schema_fields = {OM__TAGGED_FIELDS(OM_schema_s), F(OM_schema_s, first_class),
                        F(OM_schema_s, name),           F(OM_schema_s, next),
                        F(OM_schema_s, version),        F(OM_schema_s, doing_schema_evolution)};
Fields oset_fields = {OM__SUBOBJECT_FIELDS(OM_oset_s), F(OM_oset_s, table_object),
                      F(OM_oset_s, size), F(OM_oset_s, count)};
Fields set_fields = {OM__TAGGED_FIELDS(OM_set_s), F(OM_set_s, size)};
Fields hash_set_fields = {OM__TAGGED_FIELDS(OM_2hash_set_s), F(OM_2hash_set_s, size),
                          F(OM_2hash_set_s, lookup_compare), F(OM_2hash_set_s, object_compare),
                          F(OM_2hash_set_s, key_hash),       F(OM_2hash_set_s, object_hash),
                          F(OM_2hash_set_s, table_hash),     F(OM_2hash_set_s, table_object),
                          F(OM_2hash_set_s, count),          F(OM_2hash_set_s, space)};
Fields b2tree_node_fields = {OM__STORABLE_FIELDS(OM_b2tree_node_s), F(OM_b2tree_node_s, left),
                             F(OM_b2tree_node_s, right), F(OM_b2tree_node_s, object),
                             F(OM_b2tree_node_s, balance)};
Fields b2tree_set_fields = {OM__TAGGED_FIELDS(OM_b2tree_set_s), F(OM_b2tree_set_s, size),
                            F(OM_b2tree_set_s, lookup_compare),
                            F(OM_b2tree_set_s, object_compare),
                            F(OM_b2tree_set_s, b2tree_root)};
Fields stub_fields = {OM__TAGGED_FIELDS(OM_stub_s), F(OM_stub_s, next), F(OM_stub_s, prev),
                      F(OM_stub_s, referencers), F(OM_stub_s, object_class)};
Fields stub_reference_fields = {OM__OBJECT_FIELDS(OM_stub_reference_s),
                                F(OM_stub_reference_s, left),
                                F(OM_stub_reference_s, right),
                                F(OM_stub_reference_s, object),
                                F(OM_stub_reference_s, file_ref_history),
                                F(OM_stub_reference_s, attribute),
                                F(OM_stub_reference_s, resolve_rule),
                                F(OM_stub_reference_s, offset),
                                F(OM_stub_reference_s, version)};
// Starts from the reference array's fields and so cannot use the macro below, which starts from
// those of a plain variable object.
Fields tag_vla_fields = {OM__REFERENCE_VLA_FIELDS(OM_tag_vla_s), F(OM_tag_vla_s, values)};
// From OM_double_vla this makes OM_double_vla_fields out of OM_double_vla_s. OM__SIMPLE_VLA
// further down pastes the same names together to find the list, so the naming has to match.
#define OM__SIMPLE_VLA_FIELDS(NAME) \
  Fields NAME##_fields = {OM__VARIABLE_FIELDS(NAME##_s), F(NAME##_s, values)};
OM__SIMPLE_VLA_FIELDS(OM_double_vla)
OM__SIMPLE_VLA_FIELDS(OM_logical_vla)
OM__SIMPLE_VLA_FIELDS(OM_char_vla)
OM__SIMPLE_VLA_FIELDS(OM_short_vla)
OM__SIMPLE_VLA_FIELDS(OM_float_vla)
OM__SIMPLE_VLA_FIELDS(OM_byte_vla)
OM__SIMPLE_VLA_FIELDS(OM_date_vla)
OM__SIMPLE_VLA_FIELDS(OM_string_vla)
OM__SIMPLE_VLA_FIELDS(OM_utf8_string_vla)
OM__SIMPLE_VLA_FIELDS(OM_function_vla)
OM__SIMPLE_VLA_FIELDS(OM_untyped_pointer_vla)
OM__SIMPLE_VLA_FIELDS(OM_ki_tag_vla)
#undef OM__SIMPLE_VLA_FIELDS
Fields constrained_fields = {OM__ATTRIBUTE_FIELDS(OM_constrained_attribute_s, attribute.),
                             F(OM_constrained_attribute_s, initial_value),
                             F(OM_constrained_attribute_s, lower_bound),
                             F(OM_constrained_attribute_s, upper_bound)};
#define OM__VALUE_FIELDS(NAME) \
  Fields NAME##_fields = {OM__STORABLE_FIELDS(NAME##_s), F(NAME##_s, value)};
OM__VALUE_FIELDS(OM_string_value)
OM__VALUE_FIELDS(OM_date_value)
OM__VALUE_FIELDS(OM_logical_value)
OM__VALUE_FIELDS(OM_char_value)
OM__VALUE_FIELDS(OM_int_value)
OM__VALUE_FIELDS(OM_real_value)
#undef OM__VALUE_FIELDS
#undef OM__ATTRIBUTE_FIELDS
#undef F

#define OM__N(FIELDS) (int)(sizeof FIELDS / sizeof FIELDS[0])
#define OM__FIXED(ID, S, FIELDS) \
  { &ID, (int)sizeof(S), FIELDS, OM__N(FIELDS) }
#define OM__WITH_PART(ID, S, FIELDS) \
  { &ID, (int)offsetof(S, values), FIELDS, OM__N(FIELDS) }
#define OM__SIMPLE_VLA(NAME) OM__WITH_PART(NAME##_c, NAME##_s, NAME##_fields)
#define OM__VALUE(NAME) OM__FIXED(NAME##_c, NAME##_s, NAME##_fields)

// The meta classes whose records the object manager reads through C structures. The records
// that later parts of the object manager bring (root objects, save audits, file
// histories, optional-attribute holders, the tombstone) have no structure yet.
const StructFact struct_facts[] = {
    OM__FIXED(OM_object_c, OM_object_s, object_fields),
    OM__FIXED(OM_methodic_object_c, OM_methodic_object_s, methodic_fields),
    OM__FIXED(OM_subobject_c, OM_subobject_s, subobject_fields),
    OM__FIXED(OM_oset_c, OM_oset_s, oset_fields),
    OM__FIXED(OM_storable_object_c, OM_storable_object_s, storable_fields),
    OM__FIXED(OM_class_link_c, OM_class_link_s, class_link_fields),
    OM__FIXED(OM_tagged_object_c, OM_tagged_object_s, tagged_fields),
    OM__FIXED(OM_class_c, OM_class_s, class_fields),
    OM__FIXED(OM_variable_object_c, OM_variable_object_s, variable_fields),
    OM__FIXED(OM_vla_c, OM_vla_s, variable_fields),
    OM__FIXED(OM_reference_vla_c, OM_reference_vla_s, reference_vla_fields),
    OM__WITH_PART(OM_string_c, OM_string_s, string_fields),
    OM__WITH_PART(OM_utf8_string_c, OM_utf8_string_s, utf8_string_fields),
    OM__FIXED(OM_attribute_c, OM_attribute_s, attribute_fields),
    OM__WITH_PART(OM_pointer_vla_c, OM_pointer_vla_s, pointer_vla_fields),
    OM__WITH_PART(OM_link_set_vla_c, OM_link_set_vla_s, link_set_vla_fields),
    OM__WITH_PART(OM_int_vla_c, OM_int_vla_s, int_vla_fields),
    OM__WITH_PART(OM_attribute_data_c, OM_attribute_data_s, attribute_data_fields),
    OM__WITH_PART(OM_attribute_level_index_c, OM_attribute_level_index_s, level_index_fields),
    OM__FIXED(OM_world_c, OM_world_s, world_fields),
    OM__FIXED(OM_schema_c, OM_schema_s, schema_fields),
    OM__FIXED(OM_set_c, OM_set_s, set_fields),
    OM__FIXED(OM_2hash_set_c, OM_2hash_set_s, hash_set_fields),
    OM__FIXED(OM_b2tree_node_c, OM_b2tree_node_s, b2tree_node_fields),
    OM__FIXED(OM_b2tree_set_c, OM_b2tree_set_s, b2tree_set_fields),
    OM__FIXED(OM_stub_c, OM_stub_s, stub_fields),
    OM__FIXED(OM_stub_reference_c, OM_stub_reference_s, stub_reference_fields),
    OM__SIMPLE_VLA(OM_double_vla),
    OM__SIMPLE_VLA(OM_logical_vla),
    OM__SIMPLE_VLA(OM_char_vla),
    OM__SIMPLE_VLA(OM_short_vla),
    OM__SIMPLE_VLA(OM_float_vla),
    OM__SIMPLE_VLA(OM_byte_vla),
    OM__SIMPLE_VLA(OM_date_vla),
    OM__WITH_PART(OM_tag_vla_c, OM_tag_vla_s, tag_vla_fields),
    OM__SIMPLE_VLA(OM_string_vla),
    OM__SIMPLE_VLA(OM_utf8_string_vla),
    OM__SIMPLE_VLA(OM_function_vla),
    OM__SIMPLE_VLA(OM_untyped_pointer_vla),
    OM__SIMPLE_VLA(OM_ki_tag_vla),
    OM__FIXED(OM_constrained_attribute_c, OM_constrained_attribute_s, constrained_fields),
    OM__FIXED(OM_value_c, OM_storable_object_s, storable_fields),
    OM__VALUE(OM_string_value),
    OM__VALUE(OM_date_value),
    OM__VALUE(OM_logical_value),
    OM__VALUE(OM_char_value),
    OM__VALUE(OM_int_value),
    OM__VALUE(OM_real_value),
};
#undef OM__VALUE
#undef OM__SIMPLE_VLA
#undef OM__WITH_PART
#undef OM__FIXED
#undef OM__N

// Differs from chars above in giving "?" for a missing name, which shows up in an error message
// where an empty string would not. No field is called "?", so a nameless attribute is reported as
// having no field.
const char* name_chars(const OM_string_s* name) {
  return name != nullptr && name->number_of_elements > 0 ? name->values : "?";
}

}  // namespace

// Compares size, then number of attributes, then the offset of each attribute by name. Types are
// not compared: an attribute of another type passes if the offsets and the total size still agree.
// The class must be laid out before the call.
void OM__check_class_layout(int class_id, int size, const OM__field_fact_s* fields, int n_fields) {
  OM_class_s* klass = OM__ask_class(class_id);
  const char* class_name = OM__class_name(klass);
  // For a class with a variable part the expected size is the offset of its values member, so the
  // class's own size must cover just the fixed part.
  if (klass->size != size)
    ERROR_internal(ERROR_line, "Meta class %s is laid out in %d bytes, its structure in %d",
                   class_name, klass->size, size);
  const OM_pointer_vla_s* flat = klass->flat_attributes;
  const int n = flat != nullptr ? flat->number_of_elements : 0;
  // The loop below goes from attributes to fields and would not notice a field that has no
  // attribute. With 11 attributes and 12 fields, this count is what reveals the extra one.
  if (n != n_fields)
    ERROR_internal(ERROR_line, "Meta class %s has %d attributes, its structure %d fields",
                   class_name, n, n_fields);
  for (int i = 0; i < n; ++i) {
    const auto* attribute = (const OM_attribute_s*)flat->values[i];
    const char* name = name_chars(attribute->name);
    const OM__field_fact_s* field = nullptr;
    for (int k = 0; k < n_fields && field == nullptr; ++k)
      if (std::strcmp(fields[k].attribute, name) == 0) field = &fields[k];
    if (field == nullptr)
      ERROR_internal(ERROR_line, "Meta class %s attribute %s has no field in its structure",
                     class_name, name);
    // Catches what size and count cannot. If two neighbouring 4-byte members at 40 and 44 change
    // places in the structure only, the totals still agree, but the attribute laid out at 40 now
    // finds its field at 44.
    if (attribute->offset != field->offset)
      ERROR_internal(ERROR_line,
                     "Meta class %s attribute %s is laid out at offset %d, its field at %d",
                     class_name, name, attribute->offset, field->offset);
  }
}

// The ids are read through the pointers at this moment, so the build must have made the classes by
// now; an id variable still at 0 would not lead to a class.
void OM__check_meta_layout(void) {
  for (const StructFact& f : struct_facts)
    OM__check_class_layout(*f.class_id, f.size, f.fields, f.n_fields);
}
