// The world's name sets, and the meta schema built by OM__create_meta_schema.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/str/str.h"
#include "testkit/om/fixture_world_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using namespace testkit::om;

using NameSetTest = FixtureWorldTest;

// The world types its name sets as OM_2hash_set_s while the set calls take an OM_set_s. The cast
// goes through void*, so the compiler no longer checks that the argument is a set.
OM_set_s* as_set(void* p) { return (OM_set_s*)p; }

// Checks both directions of the link between a set and its functions: the name kept beside each
// function pointer is the registered one, and looking that name up gives back the same pointer.
TEST_F(NameSetTest, TheThreeSetsStandUnderTheirRegisteredFunctions) {
  const OM_world_s* w = OM_ask_world();
  const struct {
    const char* kind;
    const OM_2hash_set_s* set;
    int space;  // the initial size rounded up to a power of two
  } rows[] = {{"class", w->class_table, 4096},
              {"attribute", w->attribute_table, 8192},
              {"schema", (const OM_2hash_set_s*)w->schema_table, 512}};
  for (const auto& r : rows) {
    // This stops the test, where the checks below only record a failure, because the next lines
    // read through the pointer.
    ASSERT_NE(nullptr, r.set) << r.kind;
    EXPECT_EQ(OM_2hash_set_c, r.set->isa) << r.kind;
    EXPECT_EQ(r.space, r.set->space) << r.kind;
    // The order must match the suffix array below, as both are read with the same index: entry 2
    // of the "class" row is key_hash, so its name has to be "class_key_hash".
    const OM_function_s* f[] = {&r.set->lookup_compare, &r.set->object_compare, &r.set->key_hash,
                                &r.set->object_hash};
    const char* suffix[] = {"lookup_compare", "object_compare", "key_hash", "object_hash"};
    for (int i = 0; i < 4; ++i) {
      const std::string name = std::string(r.kind) + "_" + suffix[i];
      EXPECT_STREQ(name.c_str(), f[i]->name);
      // A set read back from a file finds the same function by its name.
      EXPECT_EQ(f[i]->function, OM_lookup_function(name.c_str())) << name;
    }
  }
}

// Covers hits in lower, upper and mixed case and two misses. "OM_classes" starts with a real class
// name and still finds nothing, and the empty key returns null instead of matching some entry.
TEST_F(NameSetTest, NamesAreFoundWhateverTheirCase) {
  auto* classes = as_set(OM_ask_world()->class_table);
  auto* attributes = as_set(OM_ask_world()->attribute_table);
  EXPECT_EQ((OM_object_s*)fx_.klass(OM_class_c), OM_2hash_set_lookup(classes, "om_class"));
  EXPECT_EQ((OM_object_s*)fx_.klass(OM_class_c), OM_2hash_set_lookup(classes, "OM_CLASS"));
  EXPECT_EQ((OM_object_s*)fx_.klass(kPlain), OM_2hash_set_lookup(classes, "FX_Plain"));
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(classes, "OM_classes"));
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(classes, ""));
  auto* count = (OM_attribute_s*)OM_2hash_set_lookup(attributes, "COUNT");
  ASSERT_NE(nullptr, count);
  EXPECT_EQ(kAttCount, count->id);
  // One record per name: every array class's values share one entry.
  auto* values = (OM_attribute_s*)OM_2hash_set_lookup(attributes, "values");
  ASSERT_NE(nullptr, values);
  EXPECT_EQ(kAttValues, values->id);
}

// The compare and hash functions as registered, on records made here: the rule of "%UL=" names
// and the three kinds reading the name field of their own record.
TEST_F(NameSetTest, CompareAndHashFollowTheLeafNameRule) {
  using Compare = int (*)(const void*, const void*);
  using Hash = uint32_t (*)(const void*);
  // The registry hands back an untyped function pointer, so the cast has to restore the real
  // signature. A wrong alias above would still compile and fail only when called.
  auto compare = [](const char* name) { return (Compare)(void*)OM_lookup_function(name); };
  auto hash = [](const char* name) { return (Hash)(void*)OM_lookup_function(name); };

  // Plain stack records, never entered in a set. The functions under test read just the name
  // field, which is filled in for each row below.
  OM_class_s klass{};
  OM_attribute_s attribute{};
  OM_schema_s schema{};
  OM_class_s other{};
  // The expected value is the sign of key against name. "a" before "B" shows that case is ignored,
  // since by byte value 'a' (97) would come after 'B' (66). Case counts in the row where both
  // sides start with the capital "%UL=": there 'A' (65) sorts before 'a' (97). With "%ul=" on
  // either side the comparison ignores case again, so "%UL=abc" equals "%ul=ABC".
  const struct {
    const char* key;
    const char* name;
    int expected;
  } rows[] = {
      {"om_class", "OM_class", 0},
      {"OM_class", "OM_class", 0},
      {"a", "B", -1},
      {"B", "a", 1},
      {"", "", 0},
      {"%UL=Abc", "%UL=abc", -1},
      {"%UL=abc", "%UL=abc", 0},
      {"%UL=abc", "%ul=ABC", 0},
      {"%ul=abc", "%UL=abc", 0},
  };
  for (const auto& r : rows) {
    OM_string_s* name = OM_create_string(r.name);
    OM_string_s* key_name = OM_create_string(r.key);
    // The three kinds of record share one string, and the key gets a string of its own in a second
    // class record. The same row can thus be run through the lookup compares, which take text, and
    // the object compare, which takes two records.
    klass.name = attribute.name = schema.name = name;
    other.name = key_name;
    const std::string where = std::string(r.key) + " / " + r.name;
    EXPECT_EQ(r.expected, compare("class_lookup_compare")(r.key, &klass)) << where;
    EXPECT_EQ(r.expected, compare("attribute_lookup_compare")(r.key, &attribute)) << where;
    EXPECT_EQ(r.expected, compare("schema_lookup_compare")(r.key, &schema)) << where;
    EXPECT_EQ(r.expected, compare("class_object_compare")(&other, &klass)) << where;
    // Key hashes take the text and object hashes take the record. Both must give the same number
    // for the same name, or a lookup would search for an object in a different place from where it
    // was stored.
    const uint32_t h = OM_hash_string_i(r.name);
    for (const char* kind : {"class_key_hash", "attribute_key_hash", "schema_key_hash"})
      EXPECT_EQ(h, hash(kind)(r.name)) << kind;
    EXPECT_EQ(h, hash("class_object_hash")(&klass)) << where;
    EXPECT_EQ(h, hash("attribute_object_hash")(&attribute)) << where;
    EXPECT_EQ(h, hash("schema_object_hash")(&schema)) << where;
    // Released once, although three records point to it, because the assignments above took no
    // further reference. The records' name fields must not be read again until the next row, or
    // the line after the loop, sets them.
    OM__release_string(name);
    OM__release_string(key_name);
  }
  // A record without a name hashes and compares as the empty name.
  klass.name = nullptr;
  // An unnamed record must not crash the functions. It hashes to 0 and equals the key "".
  EXPECT_EQ(0u, hash("class_object_hash")(&klass));
  EXPECT_EQ(0, compare("class_lookup_compare")("", &klass));
}

// Making the name sets a second time replaces the world's pointers while the old sets stay
// allocated, so the count of sets rises by 3. Undo has to bring back both the old pointer and the
// old count, and leave storage that passes its check.
TEST_F(NameSetTest, AnUndoTakesTheSetsBack) {
  OM_world_s* w = OM_ask_world();
  OM_2hash_set_s* before = w->class_table;
  const int sets_before = w->object_counts->values[OM_2hash_set_c];
  // The mark must be placed before the new sets are made, as the undo takes back only what came
  // after it.
  const int mark = OM_place_undo_mark();
  OM__create_world_name_sets(w);
  EXPECT_NE(before, w->class_table);
  EXPECT_EQ(sets_before + 3, w->object_counts->values[OM_2hash_set_c]);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(before, w->class_table);
  EXPECT_EQ(sets_before, w->object_counts->values[OM_2hash_set_c]);
  EXPECT_EQ(0, OM_check_storage());
}

// ---- The meta schema ----

using testkit::caught;

class MetaSchemaTest : public MetaWorldTest {
 protected:
  // Indexed directly by class id, with no range check. This is the array of classes by id, not the
  // world's class_table, which is the set of classes by name.
  static OM_class_s* klass(int id) { return OM__class_table[id]; }
  // The number of live objects whose own class is class_id. Objects of a subclass are counted
  // under the subclass, so a total over a family has to add the counts up.
  static int count_of(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }
};

// The number of classes is one more than the highest id, as ids start at 1: 87 meta classes and 3
// others give ids 1 to 90 and the answer 91. The count of class objects further down is therefore
// 90, not 91.
TEST_F(MetaSchemaTest, ClassesTakeTheirFixedIds) {
  // The boot adds the back-pointer manager's 3 classes after the meta schema's.
  EXPECT_EQ(91, OM_ask_number_of_classes());
  const struct {
    int* variable;
    int id;
  } rows[] = {{&OM_empty_c, 1},
              {&OM_world_c, 21},
              {&OM_oset_c, 79},
              {&OM_constrained_attribute_c, 80},
              {&OM_real_value_c, 87}};
  for (const auto& r : rows) EXPECT_EQ(r.id, *r.variable);
  // Every class under its name, found whatever the case, with its superclass and properties.
  for (const OM__meta_class_row_s& row : OM__meta_classes) {
    EXPECT_EQ(row.id, *row.id_variable) << row.name;
    OM_class_s* c = klass(row.id);
    ASSERT_NE(nullptr, c) << row.name;
    EXPECT_STREQ(row.name, OM__class_name(c));
    EXPECT_EQ(row.id, c->id);
    EXPECT_EQ(row.id, OM_lookup_class(row.name)) << row.name;
    EXPECT_EQ(row.properties, c->properties) << row.name;
    // Reads the first superclass link only. A class without links stands for the root, which the
    // generated rows write as superclass -1.
    const OM_class_s* super =
        c->superclass_links != nullptr ? c->superclass_links->superclass : nullptr;
    EXPECT_EQ(row.superclass, super != nullptr ? super->id : -1) << row.name;
    EXPECT_NE(0, c->state & OM_class_initialised) << row.name;
  }
  // Spellings that differ from the stored name in case still give the id, and an unknown name
  // gives -1 where the set lookup itself gives null.
  EXPECT_EQ(OM_class_c, OM_lookup_class("om_class"));
  EXPECT_EQ(OM_world_c, OM_lookup_class("OM_WORLD"));
  EXPECT_EQ(-1, OM_lookup_class("OM_classes"));
  EXPECT_EQ(87 + 3, count_of(OM_class_c));
  EXPECT_EQ(1, count_of(OM_world_c));
  EXPECT_EQ(2, count_of(OM_schema_c));  // "OM" and "BPM"
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(MetaSchemaTest, TheSchemaOMVersionOneHoldsTheClasses) {
  OM_schema_s* schema = OM__ask_meta_schema();
  ASSERT_NE(nullptr, schema);
  EXPECT_STREQ("OM", OM_ask_string_chars(schema->name));
  EXPECT_EQ(1, schema->version);
  EXPECT_EQ(schema, OM_lookup_current_schema("om"));
  std::set<int> ids;
  // Follows the schema's own chain of classes. Collecting ids in a set means that a class listed
  // twice would not make up for one left out. The result is 87 and not 90, since the back-pointer
  // manager's classes are not on this chain.
  for (OM_class_s* c = schema->first_class; c != nullptr; c = c->next_class_in_schema)
    ids.insert(c->id);
  EXPECT_EQ(87u, ids.size());
  EXPECT_EQ(klass(OM_oset_c), OM_find_class_in_schema(schema, "OM_oset"));
}

// Goes through the 204 rows, of which many share a variable: 121 names mean 121 variables. Each
// variable, the name lookup and the attribute record must agree on the id.
TEST_F(MetaSchemaTest, EachAttributeVariableHoldsTheIdOfItsName) {
  std::set<int*> variables;
  for (const OM__meta_attribute_row_s& row : OM__meta_attributes) {
    variables.insert(row.id_variable);
    EXPECT_EQ(row.id, *row.id_variable) << row.name;
    EXPECT_EQ(*row.id_variable, OM_lookup_attribute(row.name)) << row.name;
    const OM_attribute_s* a = OM_ask_attribute_p(row.class_id, *row.id_variable);
    EXPECT_STREQ(row.name, OM_ask_string_chars(a->name));
    // The record found must be the one declared by the row's own class. One inherited from a
    // superclass could have the same name and id but would have another defining class.
    EXPECT_EQ(row.class_id, a->defining_class->id) << row.name;
    // A string attribute that holds UTF-8 text takes the UTF-8 string type.
    const bool utf8 = row.type == OM_string_type && (row.properties & OM_utf8_string_property);
    EXPECT_EQ(utf8 ? OM_utf8_string_type : row.type, a->type) << row.name;
  }
  EXPECT_EQ(121u, variables.size());
  // With the back-pointer manager's 11 attributes, of 9 names the meta schema does not use.
  EXPECT_EQ(122 + 9, OM_ask_world()->number_of_attribute_ids);
  // Constrained attributes are objects of their own class, so both counts are needed to reach the
  // 204 rows plus 11. The id count above works differently: it goes by names and is one past the
  // highest id, 121 + 1 + 9 = 131.
  EXPECT_EQ(204 + 11, count_of(OM_attribute_c) + count_of(OM_constrained_attribute_c));
  for (int* v : {&ATT_class_table, &ATT_attribute_table, &ATT_class_index, &ATT_reference_count})
    EXPECT_GT(*v, 0);
  EXPECT_EQ(ATT_class_table, OM_lookup_attribute("class_table"));
  EXPECT_EQ(ATT_reference_count, OM_lookup_attribute("REFERENCE_COUNT"));
}

// An attribute id stands for a name, and the record behind it depends on the class asked. The same
// ATT_size must lead to four separate records here, each belonging to the class that declares it.
TEST_F(MetaSchemaTest, SizeIsOneIdSharedByFourClassesAndAbsentFromTheWorld) {
  std::set<const OM_attribute_s*> records;
  for (int c : {OM_class_c, OM_attribute_c, OM_set_c, OM_link_set_vla_c}) {
    const OM_attribute_s* a = OM_ask_attribute_p(c, ATT_size);
    EXPECT_EQ(ATT_size, a->id);
    EXPECT_EQ(c, a->defining_class->id);
    records.insert(a);
  }
  EXPECT_EQ(4u, records.size());
  // Inherited: the two-function hash set answers OM_set's record.
  EXPECT_EQ(OM_ask_attribute_p(OM_set_c, ATT_size), OM_ask_attribute_p(OM_2hash_set_c, ATT_size));
  // Asking a class for an attribute it neither declares nor inherits raises an error instead of
  // returning null, so the call runs inside caught, which hands back the code and message.
  const testkit::Raised got = caught([] { OM_ask_attribute_p(OM_world_c, ATT_size); });
  EXPECT_EQ(580001, got.code);
  EXPECT_NE(std::string::npos, got.message.find("Attribute \"size\" not in class \"OM_world\""))
      << got.message;
}

// The object id of a generated row ends up as the tag of the object built from it. With 87 classes
// and 204 attributes, 291 different tags prove that no two share one, and none may be 0.
TEST_F(MetaSchemaTest, ClassAndAttributeObjectsCarryDistinctFixedObjectIds) {
  std::set<uint32_t> ids;
  for (const OM__meta_class_row_s& row : OM__meta_classes) {
    EXPECT_EQ((uint32_t)row.object_id, klass(row.id)->tag) << row.name;
    ids.insert(klass(row.id)->tag);
  }
  for (const OM__meta_attribute_row_s& row : OM__meta_attributes) {
    const OM_attribute_s* a = OM_ask_attribute_p(row.class_id, row.id);
    EXPECT_EQ((uint32_t)row.object_id, a->tag)
        << OM__class_name(klass(row.class_id)) << "." << row.name;
    ids.insert(a->tag);
  }
  EXPECT_EQ(291u, ids.size());
  EXPECT_EQ(0u, ids.count(0));
}

TEST_F(MetaSchemaTest, SubobjectClassesAndOnlyTheyCarryProperty0x200) {
  int with = 0;
  // Ids run from 1 to one below the number of classes, so this also visits the back-pointer
  // manager's 3 classes, which the check of the generated rows cannot see. They add nothing to the
  // total of 36.
  for (int id = 1; id < OM_ask_number_of_classes(); ++id) {
    const bool derived = OM_is_subclass(id, OM_subobject_c);
    EXPECT_EQ(derived, OM_has_class_property(id, 0x200)) << OM__class_name(klass(id));
    with += derived;
  }
  // OM_subobject, the two save-audit classes, the 32 optional-value holders and OM_oset.
  EXPECT_EQ(36, with);
}

// Samples six element types and checks that each leads to the array class made for it.
TEST_F(MetaSchemaTest, EveryTypedArrayClassIsKnownByItsType) {
  const struct {
    int type;
    int* class_id;
  } rows[] = {{OM_double_type, &OM_double_vla_c},     {OM_int_type, &OM_int_vla_c},
              {OM_pointer_type, &OM_pointer_vla_c},   {OM_ki_tag_type, &OM_ki_tag_vla_c},
              {OM_relation_type, &OM_link_set_vla_c}, {OM_utf8_string_type, &OM_utf8_string_vla_c}};
  for (const auto& r : rows) EXPECT_EQ(*r.class_id, OM_ask_vla_class_for_type(r.type)) << r.type;
}

// ---- Layout against C structures ----

// Records that later parts of the object manager bring, written out here in the order layout
// gives their fields; the compiler then places them as a C program would.
#define OBJECT_HEADER \
  int16_t isa;        \
  uint16_t om_flags;
// With 8-byte pointers, isa and om_flags take bytes 0 to 3, and the compiler skips to offset 8 for
// the descriptor.
#define METHODIC_HEADER OBJECT_HEADER void* om_method_descriptor;
// The headers are macros that paste fields into one flat structure. With 8-byte pointers this
// header fills 24 bytes: descriptor at 8, owner at 16.
#define SUBOBJECT_HEADER METHODIC_HEADER void* subobject_owner;
#define STORABLE_HEADER \
  METHODIC_HEADER       \
  void* root_object;    \
  int32_t save_label;
// The tag shows why the headers are not nested structures. With 8-byte pointers, save_label sits
// at 24 and the tag follows at 28, for a header of 32 bytes. A nested storable structure would be
// padded to 32 first, which would push the tag to 32.
#define TAGGED_HEADER STORABLE_HEADER uint32_t tag;

struct Versioned {
  TAGGED_HEADER
  int16_t major_version, minor_version;
};
// The order and type of the fields decide the offsets, so they must follow the laid-out class.
// With 8-byte pointers, the 11 pointers run from 32 to 119, next_object_id is at 120, version at
// 128, the two flags at 130 and 131, and padding brings the size to 136.
struct RootObject {
  TAGGED_HEADER
  void *file_head, *name, *world_next, *save_audit, *local_file_stubs, *file_id, *untagged_objects,
      *storable_object_list, *referenced_save_histories, *sorted_entries, *root_object_group;
  int32_t next_object_id, status_flags;
  int16_t version;
  bool read_only, modified;
};
// Storable but without a tag: with 8-byte pointers the 4 bytes after save_label stay empty and
// left starts at 32.
struct B2treeNode {
  STORABLE_HEADER
  void *left, *right, *object;
  int16_t balance;
};
struct B2treeSet {
  TAGGED_HEADER
  int32_t size;
  // Function records are held by value, not through pointers, so their full size counts in the
  // layout and moves b2tree_root.
  OM_function_s lookup_compare, object_compare;
  void* b2tree_root;
};
struct AuditEntry {
  SUBOBJECT_HEADER
  void *user, *previous_save;
  int32_t save_time, magic_cookie, max_object_id;
  int16_t version, machine;
};
struct AuditTrail {
  SUBOBJECT_HEADER
  void *program_version, *next, *saves;
};
struct Tombstone {
  TAGGED_HEADER
};
struct OptValue {
  SUBOBJECT_HEADER
  void *next, *attr_p;
};
// One structure for each value type, so that the compiler works out the alignment and the tail
// padding of each holder. With 8-byte pointers the value starts at 40, and a one-byte value still
// gives a size of 48.
template <class T>
struct OptValueOf {
  SUBOBJECT_HEADER
  void *next, *attr_p;
  T value;
};
// Holders of several values keep a pointer to them, so the layout does not depend on the element
// type and this one structure serves all 16 such classes.
struct OptValues {
  SUBOBJECT_HEADER
  void *next, *attr_p, *values;
};
// Has the plain object header, without a method descriptor, so with 8-byte pointers save_time
// already starts at 8.
struct FileHistory {
  OBJECT_HEADER
  void *save_time, *magic_cookie, *file_id, *root_object;
  int32_t reference_count;
};
struct Oset {
  SUBOBJECT_HEADER
  void* table_object;
  int32_t size, count;
};

// What the compiler says about one class: its size and the place of each field, to be compared
// with what the object manager laid out under *class_id. The id is read through the pointer at the
// time of the check.
struct Oracle {
  int* class_id;
  int size;
  std::vector<OM__field_fact_s> fields;
};

#define OPT_FIELDS(S) OM__SUBOBJECT_FIELDS(S), OM__FIELD(S, next), OM__FIELD(S, attr_p)
// Both the size and the field facts come from the same OptValueOf<T>, so they cannot disagree. T
// has to be written without a comma, which would split the macro argument.
#define OPT_VALUE(NAME, T)                                       \
  Oracle {                                                       \
    &NAME##_c, (int)sizeof(OptValueOf<T>), {                     \
      OPT_FIELDS(OptValueOf<T>), OM__FIELD(OptValueOf<T>, value) \
    }                                                            \
  }
#define OPT_VALUES(NAME)                                                                       \
  Oracle {                                                                                     \
    &NAME##_c, (int)sizeof(OptValues), { OPT_FIELDS(OptValues), OM__FIELD(OptValues, values) } \
  }

// Each entry pairs a class with its structure: 8 written out first, 15 holders of one value, 16
// holders of several, then the file history and the oset, 41 in all. An entry added or removed
// changes the count that the test below expects.
std::vector<Oracle> oracles() {
  return {
      {&OM_versioned_object_c,
       (int)sizeof(Versioned),
       {OM__TAGGED_FIELDS(Versioned), OM__FIELD(Versioned, major_version),
        OM__FIELD(Versioned, minor_version)}},
      {&OM_root_object_c,
       (int)sizeof(RootObject),
       {OM__TAGGED_FIELDS(RootObject), OM__FIELD(RootObject, file_head),
        OM__FIELD(RootObject, name), OM__FIELD(RootObject, world_next),
        OM__FIELD(RootObject, save_audit), OM__FIELD(RootObject, local_file_stubs),
        OM__FIELD(RootObject, file_id), OM__FIELD(RootObject, untagged_objects),
        OM__FIELD(RootObject, storable_object_list),
        OM__FIELD(RootObject, referenced_save_histories), OM__FIELD(RootObject, sorted_entries),
        OM__FIELD(RootObject, root_object_group), OM__FIELD(RootObject, next_object_id),
        OM__FIELD(RootObject, status_flags), OM__FIELD(RootObject, version),
        OM__FIELD(RootObject, read_only), OM__FIELD(RootObject, modified)}},
      {&OM_b2tree_node_c,
       (int)sizeof(B2treeNode),
       {OM__STORABLE_FIELDS(B2treeNode), OM__FIELD(B2treeNode, left), OM__FIELD(B2treeNode, right),
        OM__FIELD(B2treeNode, object), OM__FIELD(B2treeNode, balance)}},
      {&OM_b2tree_set_c,
       (int)sizeof(B2treeSet),
       {OM__TAGGED_FIELDS(B2treeSet), OM__FIELD(B2treeSet, size),
        OM__FIELD(B2treeSet, lookup_compare), OM__FIELD(B2treeSet, object_compare),
        OM__FIELD(B2treeSet, b2tree_root)}},
      {&OM_save_audit_trail_entry_c,
       (int)sizeof(AuditEntry),
       {OM__SUBOBJECT_FIELDS(AuditEntry), OM__FIELD(AuditEntry, user),
        OM__FIELD(AuditEntry, previous_save), OM__FIELD(AuditEntry, save_time),
        OM__FIELD(AuditEntry, magic_cookie), OM__FIELD(AuditEntry, max_object_id),
        OM__FIELD(AuditEntry, version), OM__FIELD(AuditEntry, machine)}},
      {&OM_save_audit_trail_c,
       (int)sizeof(AuditTrail),
       {OM__SUBOBJECT_FIELDS(AuditTrail), OM__FIELD(AuditTrail, program_version),
        OM__FIELD(AuditTrail, next), OM__FIELD(AuditTrail, saves)}},
      {&OM_tombstone_c, (int)sizeof(Tombstone), {OM__TAGGED_FIELDS(Tombstone)}},
      {&OM_opt_att_value_c, (int)sizeof(OptValue), {OPT_FIELDS(OptValue)}},
      OPT_VALUE(OM_opt_byte_value, uint8_t),
      OPT_VALUE(OM_opt_char_value, char),
      OPT_VALUE(OM_opt_string_value, void*),
      OPT_VALUE(OM_opt_utf8_string_value, void*),
      OPT_VALUE(OM_opt_logical_value, bool),
      OPT_VALUE(OM_opt_short_value, int16_t),
      OPT_VALUE(OM_opt_int_value, int32_t),
      OPT_VALUE(OM_opt_float_value, float),
      OPT_VALUE(OM_opt_double_value, double),
      OPT_VALUE(OM_opt_tag_value, uint32_t),
      OPT_VALUE(OM_opt_ki_tag_value, int32_t),
      OPT_VALUE(OM_opt_date_value, date_s),
      OPT_VALUE(OM_opt_function_value, OM_function_s),
      OPT_VALUE(OM_opt_pointer_value, void*),
      OPT_VALUE(OM_opt_untyped_ptr_value, void*),
      OPT_VALUES(OM_opt_byte_values),
      OPT_VALUES(OM_opt_char_values),
      OPT_VALUES(OM_opt_string_values),
      OPT_VALUES(OM_opt_utf8_string_values),
      OPT_VALUES(OM_opt_logical_values),
      OPT_VALUES(OM_opt_short_values),
      OPT_VALUES(OM_opt_int_values),
      OPT_VALUES(OM_opt_float_values),
      OPT_VALUES(OM_opt_double_values),
      OPT_VALUES(OM_opt_tag_values),
      OPT_VALUES(OM_opt_ki_tag_values),
      OPT_VALUES(OM_opt_date_values),
      OPT_VALUES(OM_opt_function_values),
      OPT_VALUES(OM_opt_pointer_values),
      OPT_VALUES(OM_opt_link_set_values),
      OPT_VALUES(OM_opt_untyped_ptr_values),
      {&OM_file_history_c,
       (int)sizeof(FileHistory),
       {OM__OBJECT_FIELDS(FileHistory), OM__FIELD(FileHistory, save_time),
        OM__FIELD(FileHistory, magic_cookie), OM__FIELD(FileHistory, file_id),
        OM__FIELD(FileHistory, root_object), OM__FIELD(FileHistory, reference_count)}},
      {&OM_oset_c,
       (int)sizeof(Oset),
       {OM__SUBOBJECT_FIELDS(Oset), OM__FIELD(Oset, table_object), OM__FIELD(Oset, size),
        OM__FIELD(Oset, count)}},
  };
}

// The build checked the classes that have structures in the library; the others are checked
// here against the records above, so that every meta class but the empty root is covered.
TEST_F(MetaSchemaTest, EveryMetaClassIsLaidOutAsItsStructure) {
  // Runs the build's own check over its 45 classes again. With the 41 covered here and the root
  // that makes 87, the whole meta schema.
  OM__check_meta_layout();
  std::set<int> covered;
  for (const Oracle& o : oracles()) {
    // Catching the error for each class lets the loop go on, so one run reports each class that is
    // laid out differently.
    EXPECT_EQ(0, caught([&] {
                   OM__check_class_layout(*o.class_id, o.size, o.fields.data(),
                                          (int)o.fields.size());
                 }).code)
        << OM__class_name(klass(*o.class_id));
    covered.insert(*o.class_id);
  }
  // With the 45 classes the build checks and the root, which has no fields, every meta class.
  EXPECT_EQ(41u, covered.size());
  // The root may have no list of attributes at all or an empty one; both count as no fields.
  const OM_pointer_vla_s* root_fields = klass(OM_empty_c)->flat_attributes;
  EXPECT_EQ(0, root_fields != nullptr ? root_fields->number_of_elements : 0);
}

// The check itself: a size or an offset that differs from the structure is named.
TEST_F(MetaSchemaTest, ALayoutThatDiffersFromItsStructureIsNamed) {
  OM_class_s* schema_class = klass(OM_schema_c);
  const int size = (int)sizeof(OM_schema_s);
  // The values expected in the messages are taken from the real structure, so a change to
  // OM_schema_s needs no change here.
  const int offset = (int)offsetof(OM_schema_s, version);
  const struct {
    const char* what;
    std::function<void()> change;
    std::string message;
  } rows[] = {
      {"size", [&] { schema_class->size += 8; },
       "Meta class OM_schema is laid out in " + std::to_string(size + 8) +
           " bytes, its structure in " + std::to_string(size)},
      {"offset", [] { OM_ask_attribute_p(OM_schema_c, ATT_version)->offset += 4; },
       "Meta class OM_schema attribute version is laid out at offset " +
           std::to_string(offset + 4) + ", its field at " + std::to_string(offset)},
  };
  for (const auto& r : rows) {
    const int mark = OM_place_undo_mark();
    // The changes below write straight into the class and attribute records, so both must be
    // logged first, after the mark. Without that the undo would have no old contents to put back,
    // and the damage would reach the next row.
    OM__log_if_unlogged((OM_object_s*)schema_class);
    OM__log_if_unlogged((OM_object_s*)OM_ask_attribute_p(OM_schema_c, ATT_version));
    r.change();
    const testkit::Raised got = caught([] { OM__check_meta_layout(); });
    EXPECT_EQ(ERROR_code_internal, got.code) << r.what;
    EXPECT_NE(std::string::npos, got.message.find(r.message)) << got.message;
    ASSERT_TRUE(OM_undo(mark));
    // Passing again shows that the undo restored the size and offset.
    EXPECT_EQ(0, caught([] { OM__check_meta_layout(); }).code) << r.what;
  }
}

// A class made with another id than its preset one stops the build, naming the class made.
using MetaPresetTest = testkit::om::WorldClassesTest;

TEST_F(MetaPresetTest, APresetThatDisagreesRaises580504) {
  // A row index is one less than the id that the class really takes. Row 29 makes class 30 but
  // claims 31, row 0 makes class 1 but claims 2, and row 78 makes class 79 but claims 77. The rows
  // thus cover the first class and presets both above and below the true id.
  const struct {
    int row;     // into the class table
    int preset;  // what the changed row claims
    const char* made;
  } rows[] = {{29, 31, "OM_stub"}, {0, 2, "OM_empty"}, {78, 77, "OM_oset"}};
  for (const auto& r : rows) {
    // A copy, so that the shared generated table keeps its true ids for the next row and for other
    // tests.
    std::vector<OM__meta_class_row_s> classes(OM__meta_classes,
                                              OM__meta_classes + OM__META_N_CLASSES);
    classes[r.row].id = r.preset;
    // The heap and the function registry have to stand before the build, which makes its objects
    // in the one and names its functions through the other.
    OM__boot_heap();
    OM__init_function_registry();
    const testkit::Raised got = caught([&] {
      OM__build_meta_schema(classes.data(), OM__meta_attributes, OM__meta_steps, OM__META_N_STEPS);
    });
    EXPECT_EQ(580504, got.code) << r.made;
    // Only the first line of the message is compared. If there is no line break, find gives npos
    // and substr returns the whole text.
    EXPECT_EQ(std::string("Inconsistency in OM__create_meta_schema last class made ") + r.made,
              got.message.substr(0, got.message.find('\n')));
    // The failed build leaves a half-made world, so the heap and the global state are both cleared
    // before the next row boots again.
    OM__shutdown_heap();
    clear_meta_world();
  }
}

// The build runs the same with the checks of checking level 1 on.
TEST_F(MetaPresetTest, TheBuildPassesItsChecks) {
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    OM__boot_heap();
    const testkit::Raised got = caught([] { build_meta_world(); });
    EXPECT_EQ(0, got.code) << level << ": " << got.message;
    // One past the highest meta class id. It is 88 here and 91 in the tests above, because this
    // world is built without the back-pointer manager's 3 classes.
    EXPECT_EQ(88, OM_ask_number_of_classes());
    EXPECT_EQ(0, OM_check_storage());
    OM__shutdown_heap();
    clear_meta_world();
  }
  // The level is a global that outlives the test. The checks in the loop are of the kind that
  // carries on after a failure, so this reset is still reached.
  MACH__checking_level = 0;
}

}  // namespace

// Strings are sized by the heap from their laid-out classes; what was allocated must agree for
// every length, or the heap's walk loses its way between blocks.
TEST_F(MetaSchemaTest, StringsOfEveryLengthAreSizedAsTheyWereMade) {
  std::vector<OM_string_s*> strings;
  std::vector<OM_utf8_string_s*> utf8_strings;
  std::string text;
  // The text grows after each pass, so it is exactly length characters long when the strings are
  // made: 0 to 69, which takes the block sizes across several alignment steps.
  for (int length = 0; length < 70; ++length, text += 'x') {
    strings.push_back(OM_create_string(text.c_str()));
    utf8_strings.push_back(OM_create_utf8_string(text.c_str()));
  }
  // Checked while the 140 strings are alive, and again after their release, so that the walk is
  // tried over both used and given-back blocks.
  EXPECT_EQ(0, OM_check_storage());
  for (OM_utf8_string_s* u : utf8_strings) {
    // The marker sits just past the last counted element, so number_of_elements leaves it out and
    // the allocation must have room for it. The cast avoids a false mismatch where char is signed
    // and the marker is above 127.
    EXPECT_EQ(OM_utf8_string_marker, (unsigned char)u->values[u->number_of_elements]);
    OM__release_utf8_string(u);
  }
  for (OM_string_s* s : strings) OM__release_string(s);
  EXPECT_EQ(0, OM_check_storage());
}
