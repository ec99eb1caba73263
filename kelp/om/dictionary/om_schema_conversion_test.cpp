// Moved classes, change-class functions, schema convertors, the file layout of attributes and
// the structure comparison of two versions of a schema.

#include "kelp/om/dictionary/om_schema_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/om/dictionary/om_io_private.h"
#include "kelp/om/dictionary/om_schema_conversion_private.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/undo/undo.h"
#include "testkit/om/meta_world_test.h"
#include "testkit/om/old_schema.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// The code that errors raised through ERROR_internal carry.
constexpr int kInternal = 65;

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The common starting point of the comparison tests. The rows below change it by index, so the
// order of classes and attributes here matters: class 0 has a transient attribute at index 4, and
// class 3 has a single pointer attribute.
std::vector<ClassSpec> structure() {
  return {
      {"SC_a", "OM_tagged_object", 10,
       {{"n", OM_int_type, 11},
        {"p", OM_pointer_type, 12},
        {"v", OM_double_type, 13, {3}},
        {"o", OM_int_type, 14, {}, OM_optional_property},
        {"t", OM_int_type, 15, {}, OM_transient_property}}},
      {"SC_b", "SC_a", 20, {{"m", OM_short_type, 21}}},
      {"SC_c", "OM_tagged_object", 30, {{"s", OM_string_type, 31}}},
      {"SC_d", "OM_tagged_object", 40, {{"q", OM_pointer_type, 41}}},
  };
}

// log_read_ keeps the place up to which the log has been read, so each call of log_text answers
// only what was written since the call before.
class SchemaConversionTest : public MetaWorldTest {
 protected:
  std::string log_text() { return testkit::text_since(log_, &log_read_); }
  long log_read_ = 0;
};

// ---- Moved classes ----

TEST_F(SchemaConversionTest, AMovedClassIsFoundUpToItsVersionAndTheLastDeclarationWins) {
  const int target = OM_create_class(nullptr, OM_tagged_object_c, "MV_new");
  const int other = OM_create_class(nullptr, OM_tagged_object_c, "MV_other");
  // The arrays are static because a declaration keeps the pointer, not a copy; the check on
  // mappings further down compares that very address.
  static const OM_attribute_mapping_s first[] = {{"a", 1, "b", 2}};
  static const OM_attribute_mapping_s second[] = {{"a", 1, nullptr, 3}, {"c", 4, "d", 5}};
  OM_declare_class_moved("MV", 11, "MV_old", "MV", 12, "MV_other", 1, first);
  OM_declare_class_moved("MV", 11, "MV_old", "MV", 12, "MV_new", 2, second);
  // Both declarations reach up to version 11, so 1 and 11 find the later one, MV_new, and 12 finds
  // none. The rows "mv" and "mv_old" show that case counts in both names.
  const struct {
    const char* schema;
    unsigned version;
    const char* name;
    int expected;  // -1: none
  } rows[] = {
      {"MV", 1, "MV_old", target},   {"MV", 11, "MV_old", target}, {"MV", 12, "MV_old", -1},
      {"mv", 11, "MV_old", -1},      {"MV", 11, "mv_old", -1},     {"MV", 11, "MV_gone", -1},
  };
  for (const auto& r : rows) {
    OM_class_s* found = OM__lookup_moved_class_by_names(r.schema, r.version, r.name);
    EXPECT_EQ(r.expected < 0 ? nullptr : OM_ask_class_of_class_id(r.expected), found)
        << r.schema << " " << r.version << " " << r.name;
  }
  (void)other;

  // Through a class record of the old schema, with the declaration's mappings.
  OM_schema_s* old = make_old_schema("MV", 9, {{"MV_old", "OM_tagged_object", 7}});
  // The old schema has version 9, which is within the declared 11, so the class record leads to
  // the same target as the names did.
  OM_class_s* old_class = class_in(old, "MV_old");
  EXPECT_EQ(OM_ask_class_of_class_id(target), OM_lookup_moved_class(old_class));
  int n = 0;
  const OM_attribute_mapping_s* mappings = nullptr;
  EXPECT_EQ(OM_ask_class_of_class_id(target),
            OM_lookup_moved_class_with_atts(old_class, old, &n, &mappings));
  EXPECT_EQ(2, n);
  EXPECT_EQ(second, mappings);
  // Version 13 lies above the declared 11. The count of 2 and the pointer left by the call before
  // must be overwritten with 0 and NULL.
  OM_schema_s* newer = make_old_schema("MV", 13, {{"MV_old", "OM_tagged_object", 7}});
  EXPECT_EQ(nullptr, OM_lookup_moved_class_with_atts(class_in(newer, "MV_old"), newer, &n, &mappings));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, mappings);

  // A declared class that is no current class.
  OM_declare_class_moved("MV", 20, "MV_lost", "MV", 21, "MV_nowhere", 0, nullptr);
  // The declaration itself went through, although MV_nowhere does not exist; the error comes only
  // at the lookup, with the id -1 that the class lookup gave.
  const auto r = caught([] { OM__lookup_moved_class_by_names("MV", 20, "MV_lost"); });
  EXPECT_EQ(580039, r.code);
  EXPECT_TRUE(has(r.message, "Bad class id -1")) << r.message;
}

// ---- Change-class functions ----

int change_a(OM_object_s*) { return 1; }
// Neither function is called by the test, which only compares their addresses.
int change_b(OM_object_s*) { return 2; }

// Covers both sides of the registry: the duplicate check, which ignores case, and the lookup,
// which goes by version and takes the newest match.
TEST_F(SchemaConversionTest, ChangeClassFunctionsAreFoundByVersionAndADuplicateIsRefused) {
  OM_register_change_obj_class_fn("CH", 11, "CH_part", change_a);
  OM_register_change_obj_class_fn("CH", 12, "CH_part", change_b);
  for (const char* schema : {"CH", "ch"})
    for (const char* name : {"CH_part", "ch_PART"}) {
      // All four spellings clash with the first registration at version 11. Each refused call
      // offers change_b, and none of them may leave a record behind.
      const auto r = caught([&] { OM_register_change_obj_class_fn(schema, 11, name, change_b); });
      EXPECT_EQ(kInternal, r.code);
      EXPECT_TRUE(has(r.message, "Duplicate change object class function for")) << r.message;
    }
  // The newest registration whose version is not below the class's schema's.
  const struct {
    int version;
    OM_change_obj_class_fn_t expected;
  } rows[] = {{9, change_b}, {11, change_b}, {12, change_b}, {13, nullptr}};
  // The chain holds 12 and then 11, so versions 9, 11 and 12 all meet change_b first, even 11,
  // which has a registration of its own. Version 13 is above both.
  for (const auto& r : rows) {
    OM_schema_s* schema = make_old_schema("CH", r.version, {{"CH_part", "OM_tagged_object", 5}});
    EXPECT_EQ(r.expected, OM__change_obj_class_fn_of(class_in(schema, "CH_part"))) << r.version;
  }
  // The schema name and version would match, but no function was registered for this class name.
  OM_schema_s* other = make_old_schema("CH", 3, {{"CH_other", "OM_tagged_object", 6}});
  EXPECT_EQ(nullptr, OM__change_obj_class_fn_of(class_in(other, "CH_other")));
  // The newest record now reaches up to 10, so version 2 gets change_a, although the registration
  // for 12 covers it too.
  OM_register_change_obj_class_fn("CH", 10, "CH_part", change_a);
  OM_schema_s* v2 = make_old_schema("CH", 2, {{"CH_part", "OM_tagged_object", 5}});
  EXPECT_EQ(change_a, OM__change_obj_class_fn_of(class_in(v2, "CH_part")));
}

// ---- Schema convertors ----

std::vector<std::string>* convertor_calls = nullptr;

// Convertors are plain functions and can't capture the test's vector, so they write to it through
// convertor_calls. The recorded number is the object count they were given.
void convertor_one(OM_root_object_s*, int n, OM_object_s**, OM_mark_object_fn_t, void*) {
  convertor_calls->push_back("one " + std::to_string(n));
}
void convertor_two(OM_root_object_s*, int n, OM_object_s**, OM_mark_object_fn_t, void*) {
  convertor_calls->push_back("two " + std::to_string(n));
}

// A convertor registered for version 11 runs for old schemas of version 11 and below, once for
// each such schema in the list.
TEST_F(SchemaConversionTest, ConvertorsRunOncePerOldSchemaTheyWereRegisteredFor) {
  std::vector<std::string> calls;
  // Points at a local vector, so it has to be set before the first dispatch and is cleared at the
  // end of the test.
  convertor_calls = &calls;
  CONV_register_schema_convertor("CV", 11, convertor_one);
  CONV_register_schema_convertor("CV", 9, convertor_two);
  // Differs from the schema only in case. Its "two" shows up in none of the results for version
  // 11, so the name has to match exactly.
  CONV_register_schema_convertor("cv", 11, convertor_two);
  OM_convert_objects_fn_t dispatch = OM__ask_convert_objects_fn();
  ASSERT_NE(nullptr, dispatch);
  auto run = [&](std::vector<int> versions) {
    calls.clear();
    std::vector<OM_schema_s*> schemas;
    for (int v : versions) {
      // The runs share versions, and creating a name and version a second time is an error, so a
      // schema made by an earlier run is used again.
      schemas.push_back(OM_lookup_schema("CV", v));
      if (schemas.back() == nullptr) schemas.back() = OM_create_schema("CV", v);
    }
    // The object count passed equals the number of schemas, which is why the recorded number
    // follows the length of the version list. The convertors here never touch the NULL root and
    // objects.
    dispatch(nullptr, (int)schemas.size(), nullptr, (int)schemas.size(), schemas.data(), nullptr,
             nullptr);
    return calls;
  };
  using V = std::vector<std::string>;
  // Version 9 is within both registrations, 11 only within the first, and 12 within neither. For
  // the list 11, 12, 9 convertor_one therefore runs twice and convertor_two once, each with the
  // count 3.
  EXPECT_EQ((V{"one 1", "two 1"}), run({9}));
  EXPECT_EQ((V{"one 1"}), run({11}));
  EXPECT_EQ((V{}), run({12}));
  EXPECT_EQ((V{}), run({}));
  // Registration order first, then the order of the old schemas.
  EXPECT_EQ((V{"one 3", "one 3", "two 3"}), run({11, 12, 9}));
  convertor_calls = nullptr;
}

// ---- Layout and structure ----

TEST_F(SchemaConversionTest, AttributesAreLaidOutAlikeWhenCountTypeOptionalSubobjectAndDimsAgree) {
  const int c = OM_create_class(nullptr, OM_tagged_object_c, "LY_c");
  const int two[] = {2}, three[] = {3}, two_three[] = {2, 3}, three_two[] = {3, 2}, six[] = {6};
  struct Att {
    const char* name;
    int type, n_dims;
    const int* dims;
    int properties;
  };
  // The attributes are made to be compared in pairs: i2 and p2 repeat i and p, and the others vary
  // the type, a property or the shape.
  const Att atts[] = {
      {"i", OM_int_type, 0, nullptr, 0},
      {"i2", OM_int_type, 0, nullptr, 0},
      {"s", OM_short_type, 0, nullptr, 0},
      {"io", OM_int_type, 0, nullptr, OM_optional_property},
      {"a2", OM_int_type, 1, two, 0},
      {"a3", OM_int_type, 1, three, 0},
      {"a23", OM_int_type, 2, two_three, 0},
      {"a32", OM_int_type, 2, three_two, 0},
      {"a6", OM_int_type, 1, six, 0},
      {"p", OM_pointer_type, 0, nullptr, 0},
      {"ps", OM_pointer_type, 0, nullptr, OM_subobject_property},
      {"p2", OM_pointer_type, 0, nullptr, 0},
  };
  for (const Att& a : atts) OM_create_attribute(c, a.name, a.type, a.n_dims, a.dims, a.properties, -1);
  OM_initialise_class(c);
  // Both attributes belong to the one class, so the layout alone decides the answer.
  auto same = [&](const char* x, const char* y) {
    return OM_compare_att_disk_layout(c, OM_lookup_attribute(x), c, OM_lookup_attribute(y));
  };
  EXPECT_TRUE(same("i", "i2"));
  EXPECT_TRUE(same("p", "p2"));
  EXPECT_TRUE(same("a23", "a23"));
  // The pairs a23 with a32 and a23 with a6 have equal element counts of six, so only the
  // dimensions can tell them apart. For i with io and p with ps it is a single property bit.
  for (auto [x, y] : std::vector<std::pair<const char*, const char*>>{
           {"i", "s"}, {"i", "io"}, {"a2", "a3"}, {"a23", "a32"}, {"a23", "a6"}, {"p", "ps"},
           {"i", "a2"}})
    EXPECT_FALSE(same(x, y)) << x << " " << y;
}

// Runs the comparison on loaded schemas directly, without files: first two equal structures, then
// one change for each row, with the exact log text expected.
TEST_F(SchemaConversionTest, TheStructureComparisonNamesTheFirstDifference) {
  OM_schema_s* current = make_current_schema("SC", 2, structure());
  // The same structure read as an old schema compares the same.
  int class_id = 0;
  OM_schema_s* same = make_old_schema("SC", 1, structure());
  // Called for its effect: it skips what making the schemas may have logged, so that the next call
  // sees the comparison's output alone.
  log_text();
  EXPECT_EQ(OM_schema_same, OM__compare_loaded_schemas(current, same, &class_id));
  EXPECT_EQ(-1, class_id);
  EXPECT_EQ("", log_text());

  struct Row {
    const char* finding;
    void (*change)(std::vector<ClassSpec>&);
  };
  // Changes are picked to get past the earlier checks. Object id 9 instead of 10 keeps class 0
  // first in the sorted list, so with equal counts it reaches the class id check, past the equal
  // superclasses. The two layout changes on class 3 alter one property bit each, and the added
  // attribute 42 leaves the other chain one longer.
  const Row rows[] = {
      {"schema have different number of classes\n",
       [](std::vector<ClassSpec>& s) { s.pop_back(); }},
      {"object ids of classes differ\n",
       [](std::vector<ClassSpec>& s) {
         s[0].object_id = 9;
         // Dropping a class as well makes the counts unequal, but the mismatch 10 against 9 in the
         // shared part is reported before the count is.
         s.pop_back();
       }},
      {"Class object IDs differ\n", [](std::vector<ClassSpec>& s) { s[0].object_id = 9; }},
      {"Superclass IDs differ\n", [](std::vector<ClassSpec>& s) { s[1].superclass = "OM_tagged_object"; }},
      {"Class names differ\n", [](std::vector<ClassSpec>& s) { s[2].name = "SC_d"; }},
      {"attribute ids differ\n", [](std::vector<ClassSpec>& s) { s[0].attributes[1].object_id = 19; }},
      {"attribute names differ\n", [](std::vector<ClassSpec>& s) { s[0].attributes[0].name = "nn"; }},
      {"attribute properties differ\n",
       [](std::vector<ClassSpec>& s) { s[2].attributes[0].dims = {2}; }},
      {"attribute properties differ\n",
       [](std::vector<ClassSpec>& s) { s[3].attributes[0].properties = OM_optional_property; }},
      {"attribute properties differ\n",
       [](std::vector<ClassSpec>& s) { s[3].attributes[0].properties = OM_subobject_property; }},
      {"attribute counts differ\n",
       [](std::vector<ClassSpec>& s) { s[3].attributes.push_back({"r", OM_pointer_type, 42}); }},
  };
  // Versions 1 and 2 are taken by the schemas above; each row then uses the next one.
  int version = 3;
  for (const Row& r : rows) {
    // A fresh copy for each row, so changes don't add up.
    std::vector<ClassSpec> changed = structure();
    r.change(changed);
    // A changed transient attribute is no difference.
    changed[0].attributes[4].type = OM_double_type;
    OM_schema_s* other = make_old_schema("SC", version++, changed);
    log_text();
    class_id = 0;
    EXPECT_EQ(OM_schema_differs, OM__compare_loaded_schemas(current, other, &class_id)) << r.finding;
    EXPECT_EQ(r.finding, log_text()) << r.finding;
    // Each row's finding concerns a class of the current schema; even with the last class dropped,
    // the surplus one, SC_d, is named.
    EXPECT_NE(-1, class_id) << r.finding;
  }
}

// Goes through the public function, with its marks, the removal from the schema table and the roll
// back, which the test above leaves out.
TEST_F(SchemaConversionTest, AVersionWithoutASchemaFileComparesAsNotReadAndLeavesTheSchemaLoaded) {
  OM_schema_s* current = make_current_schema("SN", 2, structure());
  int class_id = 0;
  EXPECT_EQ(OM_schema_not_read, OM_compare_schema_structures("SN", 1, &class_id));
  EXPECT_EQ(-1, class_id);
  // The same object must be found again, not a copy: the comparison had taken it out of the table,
  // and only the roll back returns it.
  EXPECT_EQ(current, OM_lookup_current_schema("SN"));
  EXPECT_TRUE(OM_is_member_of_set(OM_ask_world()->schema_table, (OM_object_s*)current));
  // A schema with no current version is no member of the schema table: the internal error
  // passes on, after the roll back.
  const auto r = caught([&] { OM_compare_schema_structures("SX", 1, &class_id); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_TRUE(has(r.message, "Schema \"SX\" is not in the schema-table")) << r.message;
  // The failed call for the other name must leave this schema as it was.
  EXPECT_EQ(current, OM_lookup_current_schema("SN"));
}

}  // namespace
