// The object manager's start and stop, and the built-in schemas "OM_maps" 11, "OM_BASIC" 8 and
// "OM_RESOLVE_RULE" 0 it makes ready: their classes and attributes as the schema tables give
// them, their id variables, their method tables, and what the start registers beside them.

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/callback/callback.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_boot_private.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/dictionary/om_class_queries.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_class_init.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_init_private.h"
#include "kelp/om/maps/om_maps_schema.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/om/maps/om_schema_module.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/meta_world_test.h"

namespace {

// The top bit of an object id. 0x80000003 has it and 310 does not; the class test ties it to
// property 0x1000.
constexpr unsigned kHigh = 0x80000000u;
// Two bits of a class's properties, tested apart: a row with 0x1001 has both, so its class cannot
// be made into objects and its object id has the high bit.
constexpr int kUninstantiable = 0x1;
constexpr int kHighIdClass = 0x1000;

// ---- The schema tables, written out here as the oracle ----

struct ClassRow {
  const char* schema;
  // The address of the id variable and not its value, because the ids are given out at the start
  // and may differ after a restart. Tests read through it when they run.
  const int* id;
  const char* name;
  // The direct superclass. The class test expects exactly one, so a single name is enough here.
  const char* superclass;
  // Holds the two bits named above and no others; the class test masks the rest away before it
  // compares.
  int properties;
  unsigned object_id;
};

// Each row is looked up by name, so the order of rows carries no meaning. The number of rows does:
// 22 for "OM_maps", 8 for "OM_BASIC" and 2 for "OM_RESOLVE_RULE" must add up to the modules' own
// total of 32. A class added to a schema needs a row here too.
const ClassRow kClasses[] = {
    {"OM_maps", &OM_index_for_map_c, "OM_index_for_map", "OM_tagged_object", 0x1, 100},
    {"OM_maps", &OM_index_for_int_map_c, "OM_index_for_int_map", "OM_index_for_map", 0x1, 700},
    {"OM_maps", &OM_int_object_map_c, "OM_int_object_map", "OM_index_for_int_map", 0, 1200},
    {"OM_maps", &OM_int_object_bimap_c, "OM_int_object_bimap", "OM_int_object_map", 0, 2000},
    {"OM_maps", &OM_index_for_string_map_c, "OM_index_for_string_map", "OM_index_for_map", 0x1, 1800},
    {"OM_maps", &OM_string_int_map_c, "OM_string_int_map", "OM_index_for_string_map", 0, 1900},
    {"OM_maps", &OM_one2many_int_object_map_c, "OM_one2many_int_object_map", "OM_int_object_map", 0, 1600},
    {"OM_maps", &OM_index_for_tag_map_c, "OM_index_for_tag_map", "OM_index_for_map", 0x1, 200},
    {"OM_maps", &OM_tag_object_map_c, "OM_tag_object_map", "OM_index_for_tag_map", 0, 1100},
    {"OM_maps", &OM_one2many_tag_object_map_c, "OM_one2many_tag_object_map", "OM_tag_object_map", 0, 1500},
    {"OM_maps", &OM_string_object_map_c, "OM_string_object_map", "OM_index_for_string_map", 0, 1300},
    {"OM_maps", &OM_string_object_bimap_c, "OM_string_object_bimap", "OM_string_object_map", 0, 1400},
    {"OM_maps", &OM_int_string_map_c, "OM_int_string_map", "OM_index_for_int_map", 0, 2100},
    {"OM_maps", &OM_tag_map_c, "OM_tag_map", "OM_index_for_tag_map", 0, 300},
    {"OM_maps", &OM_one2many_tag_map_c, "OM_one2many_tag_map", "OM_tag_map", 0, 1000},
    {"OM_maps", &OM_index_for_object_map_c, "OM_index_for_object_map", "OM_index_for_map", 0x1, 400},
    {"OM_maps", &OM_object_map_c, "OM_object_map", "OM_index_for_object_map", 0, 500},
    {"OM_maps", &OM_one2many_object_map_c, "OM_one2many_object_map", "OM_object_map", 0, 900},
    {"OM_maps", &OM_int_map_c, "OM_int_map", "OM_index_for_int_map", 0, 800},
    {"OM_maps", &OM_object_bimap_c, "OM_object_bimap", "OM_object_map", 0, 600},
    {"OM_maps", &OM_object_string_map_c, "OM_object_string_map", "OM_index_for_object_map", 0, 1700},
    {"OM_maps", &OM_tag_int_map_c, "OM_tag_int_map", "OM_index_for_tag_map", 0, 310},
    {"OM_BASIC", &OM_tag_set_c, "OM_tag_set", "OM_set", 0, 300},
    {"OM_BASIC", &OM_tag_auto_set_c, "OM_tag_auto_set", "OM_tag_set", 0x1000, 0x80000003u},
    {"OM_BASIC", &OM_stubref_resolve_rule_c, "OM_stubref_resolve_rule", "OM_storable_object", 0x1001, 0x80000002u},
    {"OM_BASIC", &OM_hash_set_c, "OM_hash_set", "OM_set", 0, 400},
    {"OM_BASIC", &OM_stubref_rule_set_c, "OM_stubref_rule_set", "OM_hash_set", 0x1000, 0x80000001u},
    {"OM_BASIC", &OM_auto_set_c, "OM_auto_set", "OM_storable_object", 0, 200},
    {"OM_BASIC", &OM_root_object_group_ref_c, "OM_root_object_group_ref", "OM_methodic_object", 0x1000, 0x80000000u},
    {"OM_BASIC", &OM_root_object_group_c, "OM_root_object_group", "OM_storable_object", 0, 100},
    {"OM_RESOLVE_RULE", &OM_ip_resolve_rule_c, "OM_ip_resolve_rule", "OM_storable_object", 0x1001, 0x80000001u},
    {"OM_RESOLVE_RULE", &OM_resolve_rule_set_c, "OM_resolve_rule_set", "OM_hash_set", 0x1000, 0x80000000u},
};

struct AttributeRow {
  // Rows of different classes may share one variable, since an attribute id belongs to a name.
  // "associated_values" appears in four classes with the same variable, as integers in OM_int_map
  // and as pointers in OM_int_object_map.
  const int* variable;
  // The class that defines the attribute itself; a subclass that inherits it has no row.
  const char* klass;
  const char* name;
  int type;
  bool array;  // one dimension of variable length
  // The properties as the schema gives them, without the bit the dictionary adds for arrays and
  // strings. The attribute test adds that bit before it compares.
  int properties;
  const char* pointer_class;  // nullptr: unrestricted
  // Belongs to the pair of class and attribute, unlike the attribute id: "count" is 103 in
  // OM_index_for_map, 301 in OM_tag_set and 402 in OM_hash_set.
  unsigned object_id;
};

constexpr int kInt = OM_int_type, kPtr = OM_pointer_type, kStr = OM_string_type, kTag = OM_tag_type,
              kLog = OM_logical_type;

// The 45 rows, 25, 16 and 4 by schema, must match the modules' total. The row for "links" names a
// class although the dictionary reports none for it, which the attribute test allows for.
const AttributeRow kAttributes[] = {
    {&ATT_object_indices__OM_maps2819, "OM_int_object_bimap", "object_indices", kInt, true, 0, nullptr, 2001},
    {&ATT_n_object_entrie__OM_maps609, "OM_int_object_bimap", "n_object_entries", kInt, false, 0, nullptr, 2002},
    {&ATT_associated_val__OM_maps4659, "OM_string_int_map", "associated_values", kInt, true, 0, nullptr, 1901},
    {&ATT_object_indices__OM_maps2819, "OM_string_object_bimap", "object_indices", kInt, true, 0, nullptr, 1401},
    {&ATT_n_object_entrie__OM_maps609, "OM_string_object_bimap", "n_object_entries", kInt, false, 0, nullptr, 1402},
    {&ATT_associated_obj__OM_maps3527, "OM_string_object_map", "associated_objects", kPtr, true, 0, "OM_object", 1301},
    {&ATT_strings__OM_maps562, "OM_index_for_string_map", "strings", kStr, true, 0, nullptr, 1801},
    {&ATT_deleted_entry___OM_maps2369, "OM_index_for_string_map", "deleted_entry_map", kInt, true, 0, nullptr, 1802},
    {&ATT_associated_str__OM_maps3737, "OM_int_string_map", "associated_strings", kStr, true, 0, nullptr, 2101},
    {&ATT_associated_val__OM_maps4659, "OM_int_object_map", "associated_values", kPtr, true, 0, "OM_object", 1201},
    {&ATT_associated_obj__OM_maps3527, "OM_tag_object_map", "associated_objects", kPtr, true, 0, "OM_object", 1101},
    {&ATT_associated_val__OM_maps4659, "OM_int_map", "associated_values", kInt, true, 0, nullptr, 801},
    {&ATT_ints__OM_maps152, "OM_index_for_int_map", "ints", kInt, true, 0, nullptr, 701},
    {&ATT_statuses__OM_maps9952, "OM_index_for_int_map", "statuses", kInt, true, 0, nullptr, 702},
    {&ATT_backward_map__OM_maps1632, "OM_object_bimap", "backward_map", kPtr, false, 0x1000000, "OM_object_map", 601},
    {&ATT_associated_str__OM_maps3737, "OM_object_string_map", "associated_strings", kStr, true, 0, nullptr, 1701},
    {&ATT_associated_obj__OM_maps3527, "OM_object_map", "associated_objects", kPtr, true, 0x40000000, "OM_object", 501},
    {&ATT_objects__OM_maps352, "OM_index_for_object_map", "objects", kPtr, true, 0x40000000, "OM_object", 401},
    {&ATT_associated_val__OM_maps4659, "OM_tag_int_map", "associated_values", kInt, true, 0, nullptr, 311},
    {&ATT_associated_obj__OM_maps3527, "OM_tag_map", "associated_objects", kTag, true, 0, nullptr, 301},
    {&ATT_objects__OM_maps352, "OM_index_for_tag_map", "objects", kTag, true, 0, nullptr, 201},
    {&ATT_rehashed_in_se__OM_maps5807, "OM_index_for_tag_map", "rehashed_in_session", kLog, false, 0x1, nullptr, 0x80000004u},
    {&ATT_size__OM_maps3485, "OM_index_for_map", "size", kInt, false, 0, nullptr, 101},
    {&ATT_space__OM_maps3698, "OM_index_for_map", "space", kInt, false, 0, nullptr, 102},
    {&ATT_count__OM_maps5851, "OM_index_for_map", "count", kInt, false, 0, nullptr, 103},

    {&ATT_replace_pendi__OM_BASIC7452, "OM_tag_auto_set", "replace_pending", kLog, false, 0x1, nullptr, 0x80000013u},
    {&ATT_table_object__OM_BASIC9044, "OM_hash_set", "table_object", kPtr, true, 0x2000000, "OM_object", 401},
    {&ATT_count__OM_BASIC5851, "OM_hash_set", "count", kInt, false, 0, nullptr, 402},
    {&ATT_space__OM_BASIC3698, "OM_hash_set", "space", kInt, false, 0, nullptr, 403},
    {&ATT_count__OM_BASIC5851, "OM_tag_set", "count", kInt, false, 0, nullptr, 301},
    {&ATT_entries__OM_BASIC3900, "OM_tag_set", "entries", kTag, true, 0x2000000, nullptr, 302},
    {&ATT_links__OM_BASIC5537, "OM_auto_set", "links", OM_relation_type, true, 0x40404000, "OM_methodic_object", 202},
    {&ATT_replace_pendi__OM_BASIC7452, "OM_auto_set", "replace_pending", kLog, false, 0x1, nullptr, 0x8000000cu},
    {&ATT_undo_set_data__OM_BASIC9722, "OM_auto_set", "undo_set_data", OM_u_pointer_type, false, 0x1, nullptr, 0x8000000du},
    {&ATT_rog__OM_BASIC6206, "OM_root_object_group_ref", "rog", kPtr, false, 0x1, "OM_root_object_group", 0x80000008u},
    {&ATT_reference_cou__OM_BASIC3531, "OM_root_object_group_ref", "reference_count", kInt, false, 0x1, nullptr, 0x80000009u},
    {&ATT_check_referen__OM_BASIC4380, "OM_root_object_group_ref", "check_reference_count", kInt, false, 0x1, nullptr, 0x8000000au},
    {&ATT_root_objects__OM_BASIC5827, "OM_root_object_group", "root_objects", kPtr, false, 0, "OM_set", 104},
    {&ATT_root_object_g__OM_BASIC5815, "OM_root_object_group", "root_object_group_refs", kPtr, false, 0x1, "OM_set", 0x80000005u},
    {&ATT_tag_file_grou__OM_BASIC4533, "OM_root_object_group", "tag_file_group", OM_u_pointer_type, false, 0x1, nullptr, 0x80000006u},
    {&ATT_referencing_ro__OM_BASIC620, "OM_root_object_group", "referencing_rogs", kPtr, false, 0x1, "OM_set", 0x80000007u},

    {&ATT_stub_r__OM_RESOLVE_RULE4137, "OM_ip_resolve_rule", "stub_refs", kPtr, false, 0x1, "OM_set", 0x80000002u},
    {&ATT_resolv__OM_RESOLVE_RULE6538, "OM_ip_resolve_rule", "resolved_part", kTag, false, 0x40404001, nullptr, 0x80000003u},
    {&ATT_rule_s__OM_RESOLVE_RULE3082, "OM_ip_resolve_rule", "rule_status_flag", kInt, false, 0x1, nullptr, 0x80000004u},
    {&ATT_placeh__OM_RESOLVE_RULE6147, "OM_ip_resolve_rule", "placeholder", kPtr, false, 0x1, "OM_methodic_object", 0x80000005u},
};

// The common attribute ids each schema looks up.
const struct {
  // Each schema has its own variable for a shared name, so "isa" has three rows, and after the
  // start the three variables must hold the same id.
  const int* variable;
  const char* name;
} kCommon[] = {
    {&ATT_isa__OM_maps9747, "isa"}, {&ATT_om_flags__OM_maps8474, "om_flags"},
    {&ATT_om_method_desc__OM_maps6512, "om_method_descriptor"},
    {&ATT_root_object__OM_maps9040, "root_object"}, {&ATT_save_label__OM_maps4042, "save_label"},
    {&ATT_tag__OM_maps7286, "tag"},
    {&ATT_isa__OM_BASIC9747, "isa"}, {&ATT_om_flags__OM_BASIC8474, "om_flags"},
    {&ATT_om_method_des__OM_BASIC6512, "om_method_descriptor"},
    {&ATT_root_object__OM_BASIC9040, "root_object"}, {&ATT_save_label__OM_BASIC4042, "save_label"},
    {&ATT_tag__OM_BASIC7286, "tag"}, {&ATT_size__OM_BASIC3485, "size"},
    {&ATT_isa__OM_RESOLVE_RULE9747, "isa"}, {&ATT_om_fla__OM_RESOLVE_RULE8474, "om_flags"},
    {&ATT_om_met__OM_RESOLVE_RULE6512, "om_method_descriptor"},
    {&ATT_root_o__OM_RESOLVE_RULE9040, "root_object"}, {&ATT_save_l__OM_RESOLVE_RULE4042, "save_label"},
    {&ATT_tag__OM_RESOLVE_RULE7286, "tag"}, {&ATT_size__OM_RESOLVE_RULE3485, "size"},
    {&ATT_table___OM_RESOLVE_RULE9044, "table_object"}, {&ATT_count__OM_RESOLVE_RULE5851, "count"},
    {&ATT_space__OM_RESOLVE_RULE3698, "space"},
};

// The order fixes the layout of the id list in a picture: the variables of "OM_maps" come first,
// then those of "OM_BASIC", then those of "OM_RESOLVE_RULE".
const OM__schema_module_s* const kModules[] = {&OM__OM_maps_module, &OM__OM_BASIC_module,
                                               &OM__OM_RESOLVE_RULE_module};

// Supplies the version that goes with the name. A name other than the first two is looked up with
// version 0, so a further schema with another version needs a case here.
OM_schema_s* schema_of(const std::string& name) {
  return OM_lookup_schema(name.c_str(), name == "OM_maps" ? 11 : name == "OM_BASIC" ? 8 : 0);
}

// ---- What the start made, as one comparable picture ----

struct Picture {
  int n_classes = 0;
  int n_attribute_ids = 0;
  // Copied out of the world element by element, so the figures outlive a stop and can be compared
  // with those of the next world.
  std::vector<int> object_counts;
  // Entry 0 belongs to class id 1, since the ids are walked from 1. The addresses are kept, not
  // the contents.
  std::vector<const void*> descriptors;
  // The values of the class, attribute and common id variables, module by module. Copies are
  // needed because a stop clears the class and attribute variables.
  std::vector<int> variables;
  std::vector<const void*> schemas;
  int rog_reason = 0;
};

// Reads the state without changing it, so a picture before and one after a step show what the step
// did. It needs a running world, because the world pointer is followed at once.
Picture take_picture() {
  Picture p;
  const OM_world_s* w = OM_ask_world();
  p.n_classes = OM_ask_number_of_classes();
  p.n_attribute_ids = w->number_of_attribute_ids;
  for (int i = 0; i < w->object_counts->number_of_elements; ++i)
    p.object_counts.push_back(w->object_counts->values[i]);
  // The number of classes is one past the highest id, so the loop stops below it. A class made
  // twice would lengthen this list as well as raise the count.
  for (int id = 1; id < p.n_classes; ++id)
    p.descriptors.push_back(OM_ask_class_of_class_id(id)->class_descriptor);
  for (const OM__schema_module_s* m : kModules) {
    for (int i = 0; i < m->n_classes; ++i) p.variables.push_back(*m->classes[i].id_variable);
    for (int i = 0; i < m->n_attributes; ++i) p.variables.push_back(*m->attributes[i].id_variable);
    for (int i = 0; i < m->n_common; ++i) p.variables.push_back(*m->common[i].id_variable);
  }
  // Looked up by name and version afresh, so a schema created a second time would show as another
  // address. The indices 0, 1 and 2 are used by the test of repeated schema starts.
  p.schemas = {OM_lookup_schema("OM_maps", 11), OM_lookup_schema("OM_BASIC", 8),
               OM_lookup_schema("OM_RESOLVE_RULE", 0)};
  p.rog_reason = OM__ask_rog_reason();
  return p;
}

// Uses expectations that go on after a failure, so one run shows each part that differs. The
// descriptors and schemas are compared by address, which makes this stricter than comparing what
// they hold.
void expect_same(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.n_classes, b.n_classes);
  EXPECT_EQ(a.n_attribute_ids, b.n_attribute_ids);
  EXPECT_EQ(a.object_counts, b.object_counts);
  EXPECT_EQ(a.descriptors, b.descriptors);
  EXPECT_EQ(a.variables, b.variables);
  EXPECT_EQ(a.schemas, b.schemas);
  EXPECT_EQ(a.rog_reason, b.rog_reason);
}

// Gives every class and attribute variable of the tables a value no lookup gives, then fills
// them by name.
void scribble_then_init_ids() {
  // A variable that the lookups miss keeps 12345 and so fails the comparison that follows. The
  // common ids are left as they are.
  for (const OM__schema_module_s* m : kModules) {
    for (int i = 0; i < m->n_classes; ++i) *m->classes[i].id_variable = 12345;
    for (int i = 0; i < m->n_attributes; ++i) *m->attributes[i].id_variable = 12345;
  }
  // Fills variables without creating a class or schema, so it also runs in a world that lacks the
  // schemas; the tests below use it both ways.
  OM_maps_init_ids();
  OM_BASIC_init_ids();
  OM_RESOLVE_RULE_init_ids();
}

// Gives each test a running object manager with the three schemas in place. A test may stop it,
// but must leave it started again, because TearDown calls OM_exit_module.
class StartTest : public testkit::om::WorldClassesTest {
 protected:
  void SetUp() override {
    WorldClassesTest::SetUp();
    // The first boot of the process opens the system log; the test keeps its own.
    testkit::om::boot_meta_world();
    // Adds the schemas to the world that was just booted. The order matters, since booting
    // afterwards would leave a world with the meta schema alone.
    OM_init_module();
  }
  // Undoes SetUp from the inside out: the object manager goes first, while what the base class set
  // up is still there.
  void TearDown() override {
    OM_exit_module();
    WorldClassesTest::TearDown();
  }
  // A world with the meta schema only, as a boot without OM_init_module leaves it; the test
  // starts the object manager again at its end, for TearDown.
  static void boot_without_schemas() {
    // The world made in SetUp has the schemas in it, so it is stopped before the bare one is
    // booted.
    OM_exit_module();
    testkit::om::boot_meta_world();
  }
  static void start_again() {
    // Takes down the bare world, so that the start builds a new one with the schemas instead of
    // continuing from whatever the test left.
    OM_shutdown_module();
    OM_init_module();
  }
};

// ---- The schemas' classes and attributes ----

TEST_F(StartTest, EveryClassHasItsSuperclassPropertiesAndFixedObjectId) {
  // Walks the oracle and asks the dictionary about each class by name, so a failure points to a
  // row and not to an id that varies.
  for (const ClassRow& row : kClasses) {
    SCOPED_TRACE(row.name);
    const int id = OM_lookup_class(row.name);
    ASSERT_GT(id, 0);
    // Ties the lookup by name to the variable the code uses; if they differed, code using the
    // variable would work on another class.
    EXPECT_EQ(id, *row.id);
    int n = 0;
    int* supers = nullptr;
    OM_ask_direct_superclasses(id, &n, &supers);
    // Stops the test here if the count is wrong, because the next line reads the first element.
    ASSERT_EQ(1, n);
    EXPECT_STREQ(row.superclass, OM_ask_class_name(supers[0]));
    // The list was allocated for the caller, so each pass gives it back.
    SM_free(supers);
    const OM_class_s* klass = OM_ask_class_of_class_id(id);
    // Leaves out bits the table does not record. For OM_tag_auto_set the masked value is 0x1000,
    // for OM_stubref_resolve_rule it is 0x1001.
    EXPECT_EQ(row.properties, klass->properties & (kUninstantiable | kHighIdClass));
    EXPECT_EQ(row.object_id, OM_ask_object_id_of_object(klass));
    // The high-bit ids and property 0x1000 go together.
    EXPECT_EQ((row.object_id & kHigh) != 0, OM_has_class_property(id, kHighIdClass));
    EXPECT_EQ(schema_of(row.schema), OM_ask_class_schema(id));
  }
}

// Checks each attribute in the class that defines it. Asking by class and id together is needed,
// since one id can have another type in another class.
TEST_F(StartTest, EveryAttributeHasItsTypeShapePropertiesPointerClassAndObjectId) {
  for (const AttributeRow& row : kAttributes) {
    SCOPED_TRACE(std::string(row.klass) + "." + row.name);
    const int class_id = OM_lookup_class(row.klass);
    const int id = OM_lookup_attribute(row.name);
    ASSERT_GT(class_id, 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(id, *row.variable);
    // The class must define the attribute itself; had it merely inherited it, the defining class
    // would be a superclass and this would fail.
    EXPECT_EQ(class_id, OM_ask_defining_class_of_att(class_id, id));
    EXPECT_EQ(row.type, OM_ask_attribute_type(class_id, id));
    // Arrays of variable length and strings are reached through a pointer: the dictionary
    // adds 0x200 to them.
    const int deref = row.array || row.type == kStr ? OM_deref_property : 0;
    // "associated_objects" of OM_object_map has 0x40000000 in the table and is an array, so
    // 0x40000200 is expected; "size" of OM_index_for_map is a plain integer and stays 0. The
    // condition above reads as array or string, then the choice.
    EXPECT_EQ(row.properties | deref, OM_ask_attribute_properties(class_id, id));
    // Starts from -2, which neither branch below accepts, so a call that leaves the count unset is
    // noticed.
    int n_dims = -2;
    int* dims = nullptr;
    OM_ask_array_description(class_id, id, &n_dims, &dims);
    if (row.array) {
      ASSERT_EQ(1, n_dims);
      // An extent of -1 stands for variable length.
      EXPECT_EQ(-1, dims[0]);
    } else {
      EXPECT_EQ(0, n_dims);
    }
    SM_free(dims);
    // Starts from -1 for the same purpose as the dimension count: an untouched value matches
    // neither 0 nor 1.
    int n = -1;
    int* classes = nullptr;
    OM_ask_pointer_classes(class_id, id, &n, &classes);
    // The dictionary keeps the classes of pointer and tag attributes only; a relation's
    // class is not recorded.
    if (row.pointer_class == nullptr || row.type == OM_relation_type) {
      EXPECT_EQ(0, n);
    } else {
      ASSERT_EQ(1, n);
      EXPECT_STREQ(row.pointer_class, OM_ask_class_name(classes[0]));
    }
    SM_free(classes);
    EXPECT_EQ(row.object_id, OM_ask_object_id_of_attribute(class_id, id));
  }
}

// Closes the gap the row-by-row tests leave. Those show that each oracle row exists; the counts
// here show that the modules and the dictionary hold nothing beyond them.
TEST_F(StartTest, TheModulesTablesHoldExactlyTheSchemasClassesAndAttributes) {
  int classes = 0, attributes = 0;
  for (const OM__schema_module_s* m : kModules) {
    classes += m->n_classes;
    attributes += m->n_attributes;
    int n = 0;
    // Asks the world for the classes it filed under the schema, so a module row that failed to
    // become a class is seen as well.
    int* ids = OM_ask_classes_in_schema(OM_lookup_schema(m->name, m->version), &n);
    EXPECT_EQ(m->n_classes, n) << m->name;
    SM_free(ids);
  }
  // 32 classes and 45 attributes at present; both sides change together when a schema grows.
  EXPECT_EQ((int)std::size(kClasses), classes);
  EXPECT_EQ((int)std::size(kAttributes), attributes);
}

TEST_F(StartTest, CommonIdsAndSharedNamesHoldOneIdPerName) {
  for (const auto& c : kCommon) {
    SCOPED_TRACE(c.name);
    // Needed beside the comparison below it: an unknown name gives 0, and a variable still at 0
    // would then compare equal.
    EXPECT_GT(*c.variable, 0);
    EXPECT_EQ(OM_lookup_attribute(c.name), *c.variable);
  }
  // Attribute ids belong to names: the meta schema's ids, whichever schema asks.
  EXPECT_EQ(ATT_count, ATT_count__OM_BASIC5851);
  EXPECT_EQ(ATT_count, ATT_count__OM_maps5851);
  EXPECT_EQ(ATT_count, ATT_count__OM_RESOLVE_RULE5851);
  EXPECT_EQ(ATT_size, ATT_size__OM_maps3485);
  EXPECT_EQ(ATT_isa, ATT_isa__OM_RESOLVE_RULE9747);
  // The name is defined by "OM_BASIC" and looked up by "OM_RESOLVE_RULE", so this compares
  // variables of two schemas and not one with the meta schema's.
  EXPECT_EQ(ATT_table_object__OM_BASIC9044, ATT_table___OM_RESOLVE_RULE9044);
}

TEST_F(StartTest, TheSchemasFiguresAfterTheStart) {
  EXPECT_EQ(OM_lookup_class("OM_tag_int_map"), OM_tag_int_map_c);
  EXPECT_EQ(310u, OM_ask_object_id_of_object(OM_ask_class_of_class_id(OM_tag_int_map_c)));
  ASSERT_NE(nullptr, OM_ask_attribute_p_ne(OM_index_for_map_c, OM_lookup_attribute("count")));
  // Same attribute name, different object id by class: asking about OM_index_for_map gives 103,
  // while OM_hash_set would give 402.
  EXPECT_EQ(103u, OM_ask_object_id_of_attribute(OM_index_for_map_c, OM_lookup_attribute("count")));
  EXPECT_TRUE(OM_is_subclass(OM_resolve_rule_set_c, OM_hash_set_c));
  EXPECT_EQ(0x80000003u, OM_ask_object_id_of_object(OM_ask_class_of_class_id(OM_tag_auto_set_c)));
  EXPECT_EQ(100u, OM_ask_object_id_of_object(OM_ask_class_of_class_id(OM_root_object_group_c)));
  EXPECT_GT(OM_root_object_group_c, 0);
  EXPECT_GT(OM_ip_resolve_rule_c, 0);
}

// Classes made after their subclasses got attributes still lay out and make objects.
TEST_F(StartTest, ObjectsOfTheInstantiableClassesCanBeMade) {
  // Of the 32 rows, 7 carry the bit and are passed over: the five index classes and the two
  // resolve rules. The other 25 are made.
  for (const ClassRow& row : kClasses) {
    if ((row.properties & kUninstantiable) != 0) continue;
    SCOPED_TRACE(row.name);
    OM_object_s* o = OM_create_object(*row.id);
    ASSERT_NE(nullptr, o);
    EXPECT_EQ(*row.id, o->isa);
    // The cast relies on each class made here having the methodic object's fields at its front.
    // The field read through it must then hold the class's own entry from the dictionary, or calls
    // through the object would use another method table.
    const auto* methodic = (const OM_methodic_object_s*)o;
    EXPECT_EQ(OM_ask_class_descriptor(*row.id), methodic->om_method_descriptor);
  }
  // The class id sits at the very start of an object, which lets code read it before knowing the
  // class.
  EXPECT_EQ(0, OM_ask_attribute_offset(OM_hash_set_c, ATT_isa));
  // An inherited attribute lies before those the subclass adds, so code written for the index
  // class finds its fields at the same place in a map.
  EXPECT_GT(OM_ask_attribute_offset(OM_tag_int_map_c, ATT_associated_val__OM_maps4659),
            OM_ask_attribute_offset(OM_tag_int_map_c, ATT_count__OM_maps5851));
}

// ---- Method tables ----

// The index, map and bimap classes have tables of their own (kelp/om/maps/om_map_test.cpp);
// the others share their superclass's for now.
bool has_own_methods(const ClassRow& row) {
  const std::string name = row.name;
  if (name == "OM_hash_set" || name == "OM_resolve_rule_set" || name == "OM_tag_set" ||
      name == "OM_root_object_group" || name == "OM_root_object_group_ref" ||
      name == "OM_ip_resolve_rule" || name == "OM_auto_set" || name == "OM_tag_auto_set")
    return true;
  return std::string(row.schema) == "OM_maps";
}

TEST_F(StartTest, EveryClassSharesItsSuperclassesMethodsForNow) {
  for (const ClassRow& row : kClasses) {
    SCOPED_TRACE(row.name);
    const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(*row.id);
    ASSERT_NE(nullptr, d);
    const OM_public_class_descriptor_s* super = OM_ask_class_descriptor(OM_lookup_class(row.superclass));
    // Own tables must differ from the superclass's, link to them and carry the class's id. A class
    // without its own must give the very same address, not an equal copy.
    if (has_own_methods(row)) {
      EXPECT_NE(super, d);
      EXPECT_EQ(super, d->super_descriptor);
      EXPECT_EQ(*row.id, (int)d->class_id);
    } else {
      EXPECT_EQ(super, d);
    }
  }
  // The two the schema gives by name.
  EXPECT_EQ(OM_ask_class_descriptor(OM_hash_set_c), OM_ask_class_descriptor(OM_stubref_rule_set_c));
  EXPECT_EQ(OM_ask_class_descriptor(OM_storable_object_c),
            OM_ask_class_descriptor(OM_stubref_resolve_rule_c));
}

// The order in which each schema installs its method tables: superclasses first.
TEST_F(StartTest, TheSchemasInstallTheirMethodsInTheirOrder) {
  const struct {
    const OM__schema_module_s* module;
    // The part after "<" is the class whose descriptor is taken over.
    // "OM_stubref_rule_set<OM_hash_set" means the first gets no table of its own but uses that of
    // the second.
    std::vector<std::string> order;  // "class" or "class<from"
  } cases[] = {
      {&OM__OM_maps_module,
       {"OM_index_for_map", "OM_index_for_tag_map", "OM_tag_map", "OM_tag_int_map",
        "OM_index_for_object_map", "OM_object_map", "OM_object_string_map", "OM_object_bimap",
        "OM_index_for_int_map", "OM_int_map", "OM_one2many_object_map", "OM_one2many_tag_map",
        "OM_tag_object_map", "OM_int_object_map", "OM_int_string_map", "OM_index_for_string_map",
        "OM_string_object_map", "OM_string_object_bimap", "OM_one2many_tag_object_map",
        "OM_one2many_int_object_map", "OM_string_int_map", "OM_int_object_bimap"}},
      {&OM__OM_BASIC_module,
       {"OM_root_object_group", "OM_root_object_group_ref", "OM_auto_set", "OM_tag_set",
        "OM_hash_set", "OM_stubref_rule_set<OM_hash_set",
        "OM_stubref_resolve_rule<OM_storable_object", "OM_tag_auto_set"}},
      {&OM__OM_RESOLVE_RULE_module, {"OM_resolve_rule_set", "OM_ip_resolve_rule"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module->name);
    std::vector<std::string> got;
    for (int i = 0; i < c.module->n_methods; ++i) {
      const OM__schema_method_row_s& row = c.module->methods[i];
      // The row holds the address of an id variable, so the name can be found only after the start
      // has filled it.
      std::string step = OM_ask_class_name(*row.class_id_variable);
      if (row.descriptor_of != nullptr) step += std::string("<") + row.descriptor_of;
      got.push_back(step);
    }
    // Compares whole lists, so a step that is missing, added or moved fails. The order matters
    // because an initialiser needs its superclass's methods: OM_one2many_tag_object_map, for one,
    // must come after OM_tag_object_map.
    EXPECT_EQ(c.order, got);
  }
}

// Run out of order, an initialiser finds its superclass without methods and says so; nothing
// is given to the class.
TEST_F(StartTest, AnInitialiserBeforeItsSuperclassIsRefused) {
  boot_without_schemas();
  // Makes the classes of "OM_maps" but does not install their methods, which is the state in which
  // an early initialiser can be tried.
  OM_maps_boot_schema();
  // OM_tag_map, the direct superclass, has no methods at this point. The raised error is caught
  // and returned with its code and text, so the test goes on.
  const testkit::Raised r = testkit::raised([] { OM_one2many_tag_map__init_class(); });
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("has no methods yet")) << r.message;
  // The refusal must come before anything is stored, so a later call in the right order can still
  // succeed.
  EXPECT_EQ(nullptr, OM_ask_class_descriptor(OM_one2many_tag_map_c));
  // So does a class with tables of its own, whether it builds them now or has them already.
  const testkit::Raised own = testkit::raised([] { OM_tag_map__init_class(); });
  EXPECT_NE(0, own.code);
  EXPECT_NE(std::string::npos, own.message.find("has no methods yet")) << own.message;
  EXPECT_EQ(nullptr, OM_ask_class_descriptor(OM_tag_map_c));
  start_again();
}

// ---- Repeated starts ----

TEST_F(StartTest, ASecondStartChangesNothing) {
  // Taken from a complete start, so a repeated start that made a class, moved an id or added a
  // reason would show in the second picture.
  const Picture before = take_picture();
  OM_init_module();
  expect_same(before, take_picture());
}

TEST_F(StartTest, EachSchemaStartCalledAgainCreatesNothing) {
  const Picture before = take_picture();
  // Both forms of a schema's start return the existing schema when it is there. The addresses are
  // compared because a second schema of the same name would otherwise look alike.
  EXPECT_EQ(before.schemas[0], OM_maps_init_schema());
  EXPECT_EQ(before.schemas[1], OM_BASIC_init_schema());
  EXPECT_EQ(before.schemas[1], OM_BASIC_init_schema());
  EXPECT_EQ(before.schemas[2], OM_RESOLVE_RULE_init_schema());
  // The boot forms come after the init forms, so they run on classes that already have methods and
  // must leave those descriptors alone.
  EXPECT_EQ(before.schemas[0], OM_maps_boot_schema());
  EXPECT_EQ(before.schemas[1], OM_BASIC_boot_schema());
  EXPECT_EQ(before.schemas[2], OM_RESOLVE_RULE_boot_schema());
  expect_same(before, take_picture());
}

TEST_F(StartTest, AStartAfterAStopStartsAfresh) {
  // Kept by value, so it can still be compared after the world it describes has gone.
  const Picture first = take_picture();
  OM_exit_module();
  // A stop must clear the boot state and the world as well as the ids; a remnant of either could
  // make the next start take itself for a repeated one.
  EXPECT_EQ(0, OM__ask_boot_state());
  EXPECT_EQ(nullptr, OM_ask_world());
  // The schemas' ids went with their world.
  EXPECT_EQ(0, OM_root_object_group_c);
  EXPECT_EQ(0, OM_tag_int_map_c);
  EXPECT_EQ(0, ATT_count__OM_BASIC5851);
  EXPECT_EQ(0, ATT_placeh__OM_RESOLVE_RULE6147);
  OM_init_module();
  const Picture second = take_picture();
  // The same world again, built the same way: the descriptors are the static blocks of the
  // classes' modules, so even they are the same.
  expect_same(first, second);
  // A second round, as a start may behave differently once the static blocks have been filled by
  // two earlier ones.
  OM_exit_module();
  OM_init_module();
  expect_same(first, take_picture());
}

// A restart after which the schemas' classes take other ids (a host made a class first) gives
// every class's own descriptor its new id.
TEST_F(StartTest, AfterARestartWithShiftedIdsEveryOwnDescriptorNamesItsClass) {
  // Holds names and not ids, because the ids are about to move.
  std::vector<std::string> own;
  for (int c = 1; c < OM_ask_number_of_classes(); ++c) {
    const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(c);
    // Keeps a class if its descriptor names that same class. OM_stubref_rule_set is left out,
    // since its descriptor is that of OM_hash_set and names that class before and after.
    if (d != nullptr && OM_ask_class_of_descriptor(d) == c) own.push_back(OM_ask_class_name(c));
  }
  // Copied now, because the restart overwrites the variable.
  const int tag_int_map = OM_tag_int_map_c;
  // Makes sure the list holds a schema's class; with an empty list the loop at the end would check
  // nothing.
  ASSERT_NE(own.end(), std::find(own.begin(), own.end(), std::string("OM_tag_int_map")));
  boot_without_schemas();
  // Takes the next free id before the schemas ask for theirs, which pushes each of them up by one.
  OM_create_class(nullptr, OM_tagged_object_c, "HostClassMadeFirst");
  OM_init_module();
  // Proves that the shift took place. If OM_tag_int_map had kept its old id, a descriptor with an
  // outdated id would go unnoticed below.
  ASSERT_EQ(tag_int_map + 1, OM_tag_int_map_c);
  for (const std::string& name : own) {
    SCOPED_TRACE(name);
    const int c = OM_lookup_class(name.c_str());
    ASSERT_GT(c, 0);
    // The descriptors lie in static blocks that survive the restart, so the initialisers must
    // write the new id into them. This run ends with a started object manager, so no further start
    // is needed.
    EXPECT_EQ(c, OM_ask_class_of_descriptor(OM_ask_class_descriptor(c)));
  }
}

// The schemas' ids as a host finds them after reading the classes: looked up by name.
TEST_F(StartTest, InitIdsFillsTheVariablesByName) {
  const Picture before = take_picture();
  // The variables are spoiled first, so equal pictures mean that the lookups really wrote them.
  scribble_then_init_ids();
  expect_same(before, take_picture());
}

TEST_F(StartTest, InitIdsWithoutTheSchemaGivesMinusOneAndZero) {
  // With the meta schema alone, the classes looked up next do not exist, while some of the
  // attribute names do.
  boot_without_schemas();
  scribble_then_init_ids();
  for (const OM__schema_module_s* m : kModules) {
    // A missing class gives -1, which is neither an id nor the 0 that a stop leaves.
    for (int i = 0; i < m->n_classes; ++i) EXPECT_EQ(-1, *m->classes[i].id_variable) << m->classes[i].name;
    // An attribute id belongs to its name: a name the meta schema has keeps the meta id.
    for (int i = 0; i < m->n_attributes; ++i)
      EXPECT_EQ(OM_lookup_attribute(m->attributes[i].name), *m->attributes[i].id_variable)
          << m->attributes[i].name;
  }
  // These three names are unknown to the meta schema and give 0; the two after them are known and
  // give its ids.
  EXPECT_EQ(0, ATT_object_indices__OM_maps2819);
  EXPECT_EQ(0, ATT_referencing_ro__OM_BASIC620);
  EXPECT_EQ(0, ATT_stub_r__OM_RESOLVE_RULE4137);
  EXPECT_EQ(ATT_count, ATT_count__OM_BASIC5851);
  EXPECT_EQ(ATT_table_object, ATT_table_object__OM_BASIC9044);
  // The lookups are saved for undo.
  OM_hash_set_c = 77;
  ATT_rog__OM_BASIC6206 = 78;
  // Set after 77 and 78 are stored, so undoing goes back to those values. They are chosen apart
  // from -1 and 0, which the lookups give here, so a restored value cannot be mistaken for a
  // looked-up one.
  const int mark = UNDO_set_markpoint();
  OM_BASIC_init_ids();
  EXPECT_EQ(-1, OM_hash_set_c);
  EXPECT_EQ(0, ATT_rog__OM_BASIC6206);
  // Rolls back what the lookups wrote, one class variable and one attribute variable standing for
  // the rest.
  UNDO_to_markpoint(mark, nullptr, nullptr);
  EXPECT_EQ(77, OM_hash_set_c);
  EXPECT_EQ(78, ATT_rog__OM_BASIC6206);
  start_again();
}

// The RESOLVE_RULE start alone brings "OM_BASIC" and the maps with it.
TEST_F(StartTest, TheResolveRuleSchemaAloneBringsTheOthers) {
  boot_without_schemas();
  // Guards the test's premise: if "OM_BASIC" were already there, finding it later would prove
  // nothing.
  ASSERT_EQ(nullptr, OM_lookup_schema("OM_BASIC", 8));
  OM_schema_s* schema = OM_RESOLVE_RULE_init_schema();
  ASSERT_NE(nullptr, schema);
  EXPECT_EQ(schema, OM_lookup_schema("OM_RESOLVE_RULE", 0));
  EXPECT_NE(nullptr, OM_lookup_schema("OM_BASIC", 8));
  EXPECT_NE(nullptr, OM_lookup_schema("OM_maps", 11));
  // The subclass link crosses schemas, OM_resolve_rule_set lying in one and OM_hash_set in the
  // other, so the second must be complete first.
  EXPECT_TRUE(OM_is_subclass(OM_resolve_rule_set_c, OM_hash_set_c));
  // The methods must have come along too, not just the classes; without those of OM_hash_set the
  // subclass's initialiser would be refused.
  EXPECT_NE(nullptr, OM_ask_class_descriptor(OM_hash_set_c));
  EXPECT_NE(nullptr, OM_ask_class_descriptor(OM_resolve_rule_set_c));
  start_again();
}

// ---- What the start registers beside the schemas ----

TEST_F(StartTest, TheClassVersionBuilderIsRegistered) {
  // The setter returns the previous function, which is the way to read it here; nullptr is in
  // place for a moment, so the next line puts the old one back before anything is checked.
  const OM_create_class_version_fn_t registered = OM__set_create_class_version_fn(nullptr);
  OM__set_create_class_version_fn(registered);
  EXPECT_EQ(&OM__copy_class_version, registered);
  // The stop takes it away again.
  boot_without_schemas();
  // With no function registered, the call must stop at its own check before it looks at its
  // arguments, which is why three null pointers will do.
  const testkit::Raised none = testkit::raised([] { OM_create_class_version(nullptr, nullptr, nullptr); });
  EXPECT_NE(std::string::npos, none.message.find("create_class_version_fn != NULL")) << none.message;
  start_again();
}

TEST_F(StartTest, TheDeleteRootObjectGroupReasonIsAddedOnce) {
  const int reason = CALLBACK_ask_reason_number("ZRII: Delete Root Object Group");
  EXPECT_GT(reason, 0);
  // The stored number must be the one the callback module gives for the name, so that both ways of
  // reaching the reason agree.
  EXPECT_EQ(reason, OM__ask_rog_reason());
  // Reasons are numbered as they are added: nothing is added in between these two.
  const int before = CALLBACK_add_reason("test: before the repeats");
  OM__init_rog_reason();
  OM_init_module();
  // If the marker got number n, this one must get n + 1. A repeat that added the reason again
  // would take n + 1 itself and push this to n + 2.
  EXPECT_EQ(before + 1, CALLBACK_add_reason("test: after the repeats"));
  EXPECT_EQ(reason, CALLBACK_ask_reason_number("ZRII: Delete Root Object Group"));
  OM_exit_module();
  OM_init_module();
  // After a full restart the reason need only exist; its number is not compared with the earlier
  // one.
  EXPECT_GT(OM__ask_rog_reason(), 0);
}

// ---- OM_LEAK_CHECKING, each case in a process of its own ----

std::string tracked_list() {
  std::string s;
  for (int i = 0; i < OM__ask_n_tracked_class_names(); ++i) s += std::string("[") + OM__ask_tracked_class_name(i) + "]";
  return s;
}

// The cases pin down how the value is split. Each space ends a name, so a leading or doubled space
// yields an empty name, but a trailing one adds nothing. Names are not checked against the
// classes, so an unknown one is kept.
TEST_F(StartTest, LeakCheckingNamesReachTheTracker) {
  const struct {
    const char* value;  // nullptr: unset
    const char* tracked;
  } cases[] = {
      {"OM_int_map OM_tag_map", "[OM_int_map][OM_tag_map]"},
      {"", ""},
      {nullptr, ""},
      {"OM_int_map  OM_tag_map", "[OM_int_map][][OM_tag_map]"},
      {"OM_hash_set ", "[OM_hash_set]"},
      {" OM_hash_set", "[][OM_hash_set]"},
      {"OM_no_such_class", "[OM_no_such_class]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    // The variable is read at the start, so the child process sets it and then restarts the object
    // manager. The environment and the tracker's list change in the child alone, which keeps the
    // cases apart. Exit code 0 means the lists matched; the line on the error output shows the
    // list found when they did not.
    EXPECT_EXIT(
        {
          if (c.value != nullptr)
            setenv("OM_LEAK_CHECKING", c.value, 1);
          else
            unsetenv("OM_LEAK_CHECKING");
          OM_exit_module();
          OM_init_module();
          const std::string got = tracked_list();
          std::fprintf(stderr, "tracked %s\n", got.c_str());
          std::_Exit(got == c.tracked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "tracked");
  }
  // Checks that no case reached the parent process, whose own list must still be empty.
  EXPECT_EQ("", tracked_list());
}

}  // namespace
