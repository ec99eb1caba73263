// Questions to the dictionary: the class tree, attribute facts, schemas, units tables and the
// attribute that holds an offset, over classes made at run time in the meta world.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::raised;

// Takes an answered array and frees it, so that every test also checks the block is the
// caller's to free.
std::vector<int> take(int n, int* ids) {
  std::vector<int> out;
  if (n > 0) {
    EXPECT_NE(nullptr, ids);
    out.assign(ids, ids + n);
  } else {
    // An empty answer must be a null pointer, not a block of no elements.
    EXPECT_EQ(nullptr, ids);
  }
  SM_free(ids);
  return out;
}

using Query = void (*)(int, int*, int**);

// The four class-tree queries have the same signature, so tests can pass them in as values and
// loop over them.
std::vector<int> ask(Query q, int class_id) {
  int n = -1;
  int* ids = nullptr;
  q(class_id, &n, &ids);
  return take(n, ids);
}

class ClassQueriesTest : public testkit::om::MetaWorldTest {};

TEST_F(ClassQueriesTest, RootClassHasOnlyItself) {
  const int root = OM_create_class(nullptr, -1, "QRoot");
  // The transitive queries count the class itself, while the direct ones list only the far ends of
  // its links. A lone class therefore gives one id to the first pair and none to the second.
  EXPECT_EQ(std::vector<int>{root}, ask(OM_ask_superclasses, root));
  EXPECT_EQ(std::vector<int>{root}, ask(OM_ask_subclasses, root));
  EXPECT_EQ(std::vector<int>{}, ask(OM_ask_direct_superclasses, root));
  EXPECT_EQ(std::vector<int>{}, ask(OM_ask_direct_subclasses, root));
  EXPECT_FALSE(OM_has_subclass(root));
}

// A has subclasses B and D (D made last, so its link comes first); B has C.
TEST_F(ClassQueriesTest, TreeWalksFollowLinkOrderNewestSubclassFirst) {
  const int a = OM_create_class(nullptr, -1, "QA");
  const int b = OM_create_class(nullptr, a, "QB");
  const int c = OM_create_class(nullptr, b, "QC");
  const int d = OM_create_class(nullptr, a, "QD");
  // Upwards there is a single path here, so the order is simply from the class to its root.
  EXPECT_EQ((std::vector<int>{c, b, a}), ask(OM_ask_superclasses, c));
  // D has no subclasses, so the walk returns to A's chain, takes B and goes down to C before it
  // ends.
  EXPECT_EQ((std::vector<int>{a, d, b, c}), ask(OM_ask_subclasses, a));
  EXPECT_EQ((std::vector<int>{d, b}), ask(OM_ask_direct_subclasses, a));
  EXPECT_EQ((std::vector<int>{b}), ask(OM_ask_direct_superclasses, c));
  EXPECT_TRUE(OM_has_subclass(a));
  EXPECT_FALSE(OM_has_subclass(c));
  // The meta schema's own tree: every object class derives from OM_object.
  const std::vector<int> all = ask(OM_ask_subclasses, OM_object_c);
  EXPECT_EQ(OM_object_c, all.front());
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), OM_schema_c));
  // QA was made without a superclass, so no link leads to it from OM_object.
  EXPECT_EQ(all.end(), std::find(all.begin(), all.end(), a));
}

TEST_F(ClassQueriesTest, TreeQueriesRefuseBadIds) {
  // The id is past the end of the classes in use, so no class can have it.
  const int dead = OM_number_of_classes + 5;
  // The dead id appears twice because the checking level decides which test stops it: with
  // checking off it passes the first test and fails as not live. The negative id is refused by the
  // first test even with checking off.
  const struct {
    int id;
    int checking;
    const char* message;
  } rows[] = {
      {dead, 0, "Deleted or invalid class_id"},
      {dead, 1, "Bad class id"},
      {-7, 0, "Bad class id -7"},
  };
  for (const auto& row : rows) {
    // The level is a global that the queries read at each call, so it is set anew for every row
    // and put back to 0 after the loop.
    MACH__checking_level = row.checking;
    for (Query q : {OM_ask_superclasses, OM_ask_subclasses, OM_ask_direct_superclasses,
                    OM_ask_direct_subclasses}) {
      const testkit::Raised r = raised([&] { ask(q, row.id); });
      EXPECT_EQ(580039, r.code) << row.id;
      EXPECT_NE(std::string::npos, r.message.find(row.message)) << r.message;
    }
    // OM_has_subclass has another signature and cannot join the loop above, so it is tried
    // separately, by its code alone.
    EXPECT_EQ(580039, raised([&] { OM_has_subclass(row.id); }).code);
  }
  MACH__checking_level = 0;
}

class AttributeQueriesTest : public testkit::om::MetaWorldTest {
 protected:
  // Builds QBase with QDerived below it, and QOther beside them, with attributes of each kind the
  // queries tell apart. The classes are initialised last, after all attributes have been made, so
  // that the offsets the tests read take every one into account.
  void SetUp() override {
    MetaWorldTest::SetUp();
    base_ = OM_create_class(nullptr, OM_storable_object_c, "QBase");
    derived_ = OM_create_class(nullptr, base_, "QDerived");
    other_ = OM_create_class(nullptr, OM_storable_object_c, "QOther");
    // The dimension -1 makes a variable array, whose elements are kept in an object of their own.
    const int var[] = {-1};
    const int grid[] = {2, 3};
    count_ = OM_create_attribute(base_, "qcount", OM_int_type, 0, nullptr, 0, -1);
    grid_ = OM_create_attribute(derived_, "qgrid", OM_double_type, 2, grid, 0, -1);
    list_ = OM_create_attribute(derived_, "qlist", OM_int_type, 1, var, 0, -1);
    // This pointer may refer to QOther only; the next one is given -1 and is unrestricted.
    ref_ = OM_create_attribute(derived_, "qref", OM_pointer_type, 0, nullptr, 0, other_);
    free_ref_ = OM_create_attribute(derived_, "qfree", OM_pointer_type, 0, nullptr, 0, -1);
    // QOther is neither above nor below QDerived, so a search from QDerived cannot find this
    // attribute.
    foreign_ = OM_create_attribute(other_, "qforeign", OM_int_type, 0, nullptr, 0, -1);
    const int three[] = {3};
    // One dimension and no string type: a form that the units check accepts with any count ranges.
    coords_ = OM_create_attribute(base_, "qcoords", OM_double_type, 1, three, 0, -1);
    tags_ = OM_create_attribute(derived_, "qtags", OM_tag_type, 1, var, 0, -1);
    ptrs_ = OM_create_attribute(derived_, "qptrs", OM_pointer_type, 1, var, 0, -1);
    for (int id : {base_, derived_, other_}) OM_initialise_class(id);
  }
  int base_ = 0, derived_ = 0, other_ = 0;
  int count_ = 0, grid_ = 0, list_ = 0, ref_ = 0, free_ref_ = 0, foreign_ = 0, coords_ = 0;
  int tags_ = 0, ptrs_ = 0;
};

TEST_F(AttributeQueriesTest, FactsOfOwnAndInheritedAttributes) {
  EXPECT_EQ(OM_int_type, OM_ask_attribute_type(derived_, count_));
  EXPECT_EQ(OM_double_type, OM_ask_attribute_type(derived_, grid_));
  EXPECT_EQ(OM_pointer_type, OM_ask_attribute_type(derived_, ref_));
  // The attribute was created with properties 0, so the Deref property comes from its variable
  // dimension.
  EXPECT_NE(0, OM_ask_attribute_properties(derived_, list_) & OM_deref_property);
  EXPECT_EQ(0, OM_ask_attribute_properties(derived_, count_) & OM_deref_property);
  // The attribute is asked for through the subclass, yet the answer is the class that defines it.
  EXPECT_EQ(base_, OM_ask_defining_class_of_att(derived_, count_));
  EXPECT_EQ(derived_, OM_ask_defining_class_of_att(derived_, grid_));
  const int vclass = OM_create_class(nullptr, OM_variable_object_c, "QVariable");
  // A number of dimensions below 0 makes this the class's variable attribute, so its length is
  // negative. The list in QDerived has one dimension of -1 instead and must answer false.
  const int items = OM_create_attribute(vclass, "qitems", OM_int_type, -1, nullptr, 0, -1);
  OM_initialise_class(vclass);
  EXPECT_TRUE(OM_is_variable_attribute(vclass, items));
  EXPECT_FALSE(OM_is_variable_attribute(derived_, list_));
  EXPECT_FALSE(OM_is_variable_attribute(derived_, grid_));

  OM_set_att_of_rtc(derived_, grid_, 42);
  EXPECT_EQ(42, OM_ask_rtc_of_att(derived_, grid_));

  int n = -1;
  int* dims = nullptr;
  OM_ask_array_description(derived_, grid_, &n, &dims);
  EXPECT_EQ((std::vector<int>{2, 3}), take(n, dims));
  // A variable dimension is reported as -1 as it was given, not as the length of some object's
  // array.
  OM_ask_array_description(derived_, list_, &n, &dims);
  EXPECT_EQ((std::vector<int>{-1}), take(n, dims));
  OM_ask_array_description(derived_, count_, &n, &dims);
  EXPECT_EQ((std::vector<int>{}), take(n, dims));
  // The call before left 0 here; the new value makes sure that the 2 comes from the call with null
  // dims.
  n = -1;
  OM_ask_array_description(derived_, grid_, &n, nullptr);
  EXPECT_EQ(2, n);

  int* classes = nullptr;
  OM_ask_pointer_classes(derived_, ref_, &n, &classes);
  EXPECT_EQ(std::vector<int>{other_}, take(n, classes));
  // No restriction is answered as 0 and null, not as a list of every class.
  OM_ask_pointer_classes(derived_, free_ref_, &n, &classes);
  EXPECT_EQ(std::vector<int>{}, take(n, classes));
}

TEST_F(AttributeQueriesTest, AbsentAttributesNameWhatIsMissing) {
  // The rows separate two failures: 580001 for a live attribute that the class does not have, and
  // 580058 for an id that is no attribute. The last row gets 580058 for a live attribute, because
  // OM_ask_pointer_classes reports a failed search in that way. The second row shows that the
  // search goes up the tree and never down to a subclass.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    std::string message;
  } rows[] = {
      {"type of another class's attribute", [&] { OM_ask_attribute_type(derived_, foreign_); },
       580001, "attribute qforeign not in class QDerived"},
      {"properties of a subclass's attribute", [&] { OM_ask_attribute_properties(base_, grid_); },
       580001, "attribute qgrid not in class QBase"},
      {"type of a dead attribute id", [&] { OM_ask_attribute_type(derived_, 1000000); }, 580058,
       "Deleted or invalid attribute_id 1000000"},
      {"pointer classes of another class's attribute",
       [&] {
         int n = 0;
         int* ids = nullptr;
         OM_ask_pointer_classes(base_, ref_, &n, &ids);
       },
       580058,
       "Attribute id " + std::to_string(ref_) + " not found in class " + std::to_string(base_)},
  };
  for (const auto& row : rows) {
    const testkit::Raised r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what;
    EXPECT_NE(std::string::npos, r.message.find(row.message)) << row.what << ": " << r.message;
  }
}

TEST_F(AttributeQueriesTest, ClassesOfASchemaInChainOrder) {
  // Whether the argument is a schema is tested only with checking on, and the last part of this
  // test depends on that refusal.
  MACH__checking_level = 1;
  OM_schema_s* empty = OM_create_schema("QEmpty", 1);
  int n = -1;
  int* ids = OM_ask_classes_in_schema(empty, &n);
  EXPECT_EQ(std::vector<int>{}, take(n, ids));

  OM_schema_s* full = OM_create_schema("QFull", 1);
  const int x = OM_create_class(full, OM_storable_object_c, "QX");
  const int y = OM_create_class(full, OM_storable_object_c, "QY");
  // The expected order is read from the chain itself, so the test does not depend on which end new
  // classes join. The comparison as sets then shows that the two new classes, and no others, are
  // in it.
  std::vector<int> expected;
  for (const OM_class_s* c = full->first_class; c != nullptr; c = c->next_class_in_schema)
    expected.push_back(c->id);
  ids = OM_ask_classes_in_schema(full, &n);
  const std::vector<int> got = take(n, ids);
  EXPECT_EQ(expected, got);
  EXPECT_EQ((std::set<int>{x, y}), std::set<int>(got.begin(), got.end()));

  // A class record is not a schema.
  const testkit::Raised r = raised(
      [&] { OM_ask_classes_in_schema((const OM_schema_s*)OM_ask_class_of_class_id(x), &n); });
  // Only the text is compared, since this is raised as an internal error and not with a code of
  // the dictionary.
  EXPECT_NE(std::string::npos, r.message.find("is not a schema")) << r.message;
  MACH__checking_level = 0;
}

// Units: a plain fixed array and a Deref variable array, described by a hand-made table.
struct UnitsCall {
  std::ptrdiff_t address_offset;  // from the object, or -1 for a separate array
  const void* address;
  int count;
  int type;
  uint32_t units;
};

void record_units(OM_object_s* object, void* address, int count, int type,
                  const OM_units_range_s* range, void* data) {
  // An address within 4096 bytes after the object's start is recorded as an offset into it, and
  // others as -1. For a separate array the test compares the address itself, which does not depend
  // on that window.
  const char* a = (const char*)address;
  const char* o = (const char*)object;
  const std::ptrdiff_t off = (a >= o && a < o + 4096) ? a - o : -1;
  ((std::vector<UnitsCall>*)data)->push_back({off, address, count, type, range->units});
}

TEST_F(AttributeQueriesTest, UnitsWalkOverPlainAndDerefAttributes) {
  const int coords = coords_;
  OM_object_s* o = OM_create_object(derived_);
  const int values[] = {7, 8, 9, 10};
  // Setting four elements gives the object its separate array; until then the field is null.
  OM_set_ints(o, list_, 0, 4, values);

  // The tables below store the addresses of these ids and the class records store the address of
  // the tables, so all of them are static. The ids are filled in here because the fixture creates
  // the classes at run time.
  static int coords_class, coords_att, list_class, list_att;
  coords_class = base_;
  coords_att = coords;
  list_class = derived_;
  list_att = list_;
  // The full range from 0 to INT_MAX is accepted for an attribute of any shape.
  static const OM_att_count_range_s whole = {0, INT_MAX};
  // The units 11 here and 22 below tell the recorded calls apart and show which table each came
  // from.
  static const OM_units_range_s base_ranges[] = {{&whole, 1, 11, 0, &coords_class, &coords_att}};
  static const OM_units_range_s derived_ranges[] = {{&whole, 1, 22, 1, &list_class, &list_att}};
  // This table ends with 0 and the next with -1, so both forms of the end mark are tried.
  static OM_class_units_s base_units[] = {{1, base_ranges}, {0, nullptr}};
  static OM_class_units_s derived_units[] = {{1, derived_ranges}, {-1, nullptr}};
  OM_init_class_units(base_, base_units);
  OM_init_class_units(derived_, derived_units);
  // With checking off the units ranges are not examined, so the level is raised for this walk.
  MACH__checking_level = 1;

  std::vector<UnitsCall> calls;
  OM_for_all_class_units(o, record_units, &calls);
  MACH__checking_level = 0;
  ASSERT_EQ(2u, calls.size());
  // The object's class first, then its superclass.
  const OM_attribute_s* list = OM_ask_attribute_p(derived_, list_);
  // The field holds the address of the array, so the attribute's offset is followed by one more
  // step through that pointer.
  const auto* vla = *(OM_variable_object_s* const*)((const char*)o + list->offset);
  ASSERT_NE(nullptr, vla);
  // The address handed over must be that of the first element, after the fixed part of the array
  // object.
  EXPECT_EQ((const char*)vla + OM_ask_class_of_class_id(vla->isa)->size, calls[0].address);
  // The count is the array's number of elements, not the attribute's length, which counts the
  // pointers in the field.
  EXPECT_EQ(4, calls[0].count);
  EXPECT_EQ(OM_int_type, calls[0].type);
  EXPECT_EQ(22u, calls[0].units);
  EXPECT_EQ(0, std::memcmp(calls[0].address, values, sizeof values));
  // A plain attribute is handed over in place, so its address lies at the attribute's offset in
  // the object.
  EXPECT_EQ(OM_ask_attribute_p(base_, coords)->offset, calls[1].address_offset);
  EXPECT_EQ(3, calls[1].count);
  EXPECT_EQ(OM_double_type, calls[1].type);
  EXPECT_EQ(11u, calls[1].units);

  // An object whose Deref array is unset gives no call for it.
  OM_object_s* bare = OM_create_object(derived_);
  calls.clear();
  OM_for_all_class_units(bare, record_units, &calls);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(11u, calls[0].units);
}

TEST_F(AttributeQueriesTest, AttributeAtOffset) {
  const int tags = tags_, ptrs = ptrs_;
  OM_object_s* o = OM_create_object(derived_);

  // Plain offsets: every byte of a field answers its attribute.
  const OM_class_s* klass = OM_ask_class_of_class_id(derived_);
  for (int id : {count_, grid_, ref_, free_ref_}) {
    const OM_attribute_s* att = OM_ask_attribute_p(derived_, id);
    // The first and the last byte of the field are tried, as a wrong comparison would show at one
    // of these edges. Taking a length of at least 1 keeps the last byte from falling before the
    // first.
    for (int off : {att->offset, att->offset + att->size * std::max(att->length, 1) - 1})
      EXPECT_EQ(att, OM__ask_attribute_at_offset(o, off)) << OM_ask_attribute_name(id) << off;
  }
  // No attribute starts after the object's last byte, so the last flat attribute answers for it,
  // even if that byte were padding.
  EXPECT_EQ(klass->flat_attributes->values[klass->flat_attributes->number_of_elements - 1],
            OM__ask_attribute_at_offset(o, klass->size - 1));

  // Reference arrays answer the owner's attribute that holds them, whatever the offset.
  for (auto [id, type] : {std::pair{tags, OM_tag_type}, std::pair{ptrs, OM_pointer_type}}) {
    const OM_attribute_s* att = OM_ask_attribute_p(derived_, id);
    auto* vla = (OM_reference_vla_s*)OM__create_vla(OM__ask_vla_class_of_attribute(att), 2);
    // The lookup chooses between tag and pointer attributes by the array's class, so the test
    // first makes sure it has the intended one.
    ASSERT_EQ(type == OM_tag_type ? OM_tag_vla_c : OM_pointer_vla_c, vla->isa);
    OM__store_vla(o, (OM_variable_object_s**)((char*)o + att->offset), (OM_variable_object_s*)vla);
    // The lookup starts from this reference to the owner and then searches the owner's slots, so
    // both the stored slot and the owner must be in place.
    vla->reference_vla_owner = o;
    EXPECT_EQ(att, OM__ask_attribute_at_offset((OM_object_s*)vla, 0)) << type;
    // The offset plays no part for a reference array, so 999 must give the same attribute as 0.
    EXPECT_EQ(att, OM__ask_attribute_at_offset((OM_object_s*)vla, 999)) << type;
  }
}

}  // namespace
