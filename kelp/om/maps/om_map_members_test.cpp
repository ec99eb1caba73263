// Maps and bimaps whose keys or values change identity: a tag value of an object not loaded that
// is replaced before the object is read, a key slot that a replaced reference rewrites, and stub
// values that resolve to the objects read.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "kelp/om/maps/om_map.h"
#include "kelp/om/refs/om_copy.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"

namespace {

using om_ref_handlers_test::RefHandlersTest;
using om_ref_handlers_test::WithSets;

class MapMembers : public WithSets<RefHandlersTest> {
 public:
  // The object gives its tag to a new stub, as an unload does, and answers the stub.
  static OM_stub_s* unload_tag(OM_object_s* object) {
    const unsigned tag = OM_ask_object_tag(object);
    TAG_before_replace_pointer(tag);
    OM__log_if_unlogged(object);
    object->om_flags =
        (uint16_t)((object->om_flags & ~OM_owns_tag_flag) | OM_tag_passed_to_stub_flag);
    OM_stub_s* stub = OM__create_inter_file_stub(tag);
    TAG_set_tag_pointer(tag, stub);
    TAG_after_replace_pointer(tag);
    return stub;
  }
  // The object back under its tag, and the stub's references handed to it, as the reader does.
  static void read_again(OM_object_s* object, OM_stub_s* stub, unsigned tag) {
    om_ref_handlers_test::bring_back_under_tag(object, tag);
    OM__resolve_stub_references(stub, object, false);
  }
  static int references_of(const OM_stub_s* stub) {
    int n = 0;
    for (OM_stub_reference_s* r = OM__first_stub_reference(stub); r != nullptr;
         r = OM__next_stub_reference(stub, r))
      ++n;
    return n;
  }
  template <class Array>
  static int slot_holding(const Array* a, decltype(a->values[0]) v) {
    for (int i = 0; i < a->number_of_elements; ++i)
      if (a->values[i] == v) return i;
    return -1;
  }
};

using TagMap = OM__map_s<OM__tag_index_s, OM_tag_vla_s>;

// A tag value of an object not loaded holds its element's stub reference. Replacing the value, or
// deleting its key, lets go of the reference: the object's read leaves the new value alone.
TEST_F(MapMembers, ATagValueReplacedOrDeletedLetsGoOfItsStubReference) {
  const OM_attribute_s* values_attribute =
      OM_ask_attribute_p(OM_tag_map_c, ATT_associated_obj__OM_maps3527);
  unsigned id = 70;
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "delete" : "replace");
    OM_tag_map_s* m = OM_create_tag_map();
    const unsigned k = OM_ask_object_tag(holder());
    const unsigned k2 = OM_ask_object_tag(holder());
    OM_object_s* x = holder_in(other_root_, id++);
    const unsigned tag = OM_ask_object_tag(x);
    OM_stub_s* stub = unload_tag(x);
    OM_insert_into_tag_map(m, k, tag);
    OM_insert_into_tag_map(m, k2, tag);
    OM_tag_vla_s* values = ((TagMap*)m)->values;
    const int j = slot_holding(((TagMap*)m)->index.objects, k);
    const int j2 = slot_holding(((TagMap*)m)->index.objects, k2);
    for (int slot : {j, j2})
      OM__make_stub_reference((OM_object_s*)values, om_map::tag_element_offset(slot), stub, 0,
                              values_attribute, nullptr, false);
    const unsigned new_tag = OM_ask_object_tag(holder());

    if (deleted)
      OM_delete_from_tag_map(m, k);
    else
      OM_replace_in_tag_map(m, k, new_tag);
    EXPECT_EQ(1, references_of(stub));
    read_again(x, stub, tag);

    EXPECT_EQ(deleted ? 0u : new_tag, OM_lookup_in_tag_map(m, k));
    EXPECT_EQ(deleted ? 0u : new_tag, values->values[j]);
    EXPECT_EQ(tag, OM_lookup_in_tag_map(m, k2));
    check_world();
  }
}

// ---- A key slot rewritten by a replaced reference ----

class MapKeysReplaced : public MapMembers {
 public:
  void SetUp() override {
    MapMembers::SetUp();
    group_ = files_.make("MapKeysGroup", root_);
    TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "map_keys_third");
    third_root_ = OM_create_root_object(nullptr, third);
    om_ref_handlers_test::FileGroup::answer = third;
  }

  om_ref_handlers_test::FileGroup files_;
  OM_object_s* group_ = nullptr;
  OM_root_object_s* third_root_ = nullptr;
};

// The map finds the key that its rewritten slot holds now, and the value with it.
TEST_F(MapKeysReplaced, AMapFindsAKeyWhoseSlotAReplacedReferenceRewrote) {
  // The two files are revisions of one part: their saves agree.
  give_saves(other_root_, 4);
  give_saves(third_root_, 4);
  OM_object_s* referred = holder_in(other_root_, 30);
  const unsigned referred_tag = OM_ask_object_tag(referred);
  OM_object_s* there = holder_in(third_root_, 30);
  std::vector<OM_object_s*> others;
  for (int i = 0; i < 5; ++i) others.push_back(holder());
  OM_object_s* value = holder();

  {
    SCOPED_TRACE("OM_object_map");
    auto* m = (OM_index_for_map_s*)om_map::create(OM_object_map_c, holder());
    OM_insert_into_map(m, referred, value);
    for (OM_object_s* o : others) OM_insert_into_map(m, o, o);
    int slot = slot_holding(((OM__object_index_s*)m)->objects, (void*)referred);
    ASSERT_GE(slot, 0);
    OM_replace_reference(m, ATT_objects__OM_maps352, referred_tag, 1, &slot, group_);
    ASSERT_GE(slot_holding(((OM__object_index_s*)m)->objects, (void*)there), 0);
    ASSERT_LT(slot_holding(((OM__object_index_s*)m)->objects, (void*)referred), 0);

    EXPECT_EQ(value, OM_lookup_in_map(m, there));
    EXPECT_EQ(nullptr, OM_lookup_in_map(m, referred));
    for (OM_object_s* o : others) EXPECT_EQ(o, OM_lookup_in_map(m, o));
  }
  {
    SCOPED_TRACE("OM_tag_map");
    auto* m = (OM_index_for_map_s*)om_map::create(OM_tag_map_c, holder());
    const unsigned value_tag = OM_ask_object_tag(value);
    OM_insert_into_tag_map(m, referred_tag, value_tag);
    for (OM_object_s* o : others) OM_insert_into_tag_map(m, OM_ask_object_tag(o), value_tag);
    int slot = slot_holding(((OM__tag_index_s*)m)->objects, referred_tag);
    ASSERT_GE(slot, 0);
    OM_replace_reference(m, ATT_objects__OM_maps352, referred_tag, 1, &slot, group_);
    ASSERT_GE(slot_holding(((OM__tag_index_s*)m)->objects, OM_ask_object_tag(there)), 0);

    EXPECT_EQ(value_tag, OM_lookup_in_tag_map(m, OM_ask_object_tag(there)));
    for (OM_object_s* o : others) EXPECT_EQ(value_tag, OM_lookup_in_tag_map(m, OM_ask_object_tag(o)));
  }
}

// ---- Bimaps whose stub values are resolved ----

// The reverse index leads from each object read back to its key, and the key can be deleted.
TEST_F(MapMembers, ABimapFindsBackwardsTheObjectsItsStubValuesResolveTo) {
  for (const bool ints : {true, false}) {
    SCOPED_TRACE(ints ? "OM_int_object_bimap" : "OM_string_object_bimap");
    OM_index_for_map_s* m = ints ? OM_create_int_object_bimap(holder())
                                 : OM_create_string_object_bimap(holder());
    const int values_id = ints ? ATT_associated_val__OM_maps4659 : ATT_associated_obj__OM_maps3527;
    const std::vector<std::string> names = {"k0", "k1", "k2", "k3", "k4"};
    std::vector<OM_stub_s*> stubs;
    for (int i = 0; i < 5; ++i) {
      stubs.push_back(stub_with_tag());
      if (ints)
        om_map_test::insert(m, i, (OM_object_s*)stubs.back());
      else
        om_map_test::insert(m, names[(size_t)i].c_str(), (OM_object_s*)stubs.back());
    }
    auto* values = *(OM_pointer_vla_s**)((char*)m + OM_ask_attribute_offset(m->isa, values_id));
    for (OM_stub_s* s : stubs)
      OM__make_stub_reference((OM_object_s*)values,
                              om_map::pointer_element_offset(slot_holding(values, (void*)s)), s, 0,
                              OM_ask_attribute_p(m->isa, values_id), nullptr, false);
    OM__call_post_read_methods(m);

    std::vector<OM_object_s*> read;
    for (OM_stub_s* s : stubs) {
      read.push_back(holder());
      OM__resolve_stub_references(s, read.back(), false);
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(om_map_test::contains_value(m, read[(size_t)i]));
      if (ints)
        EXPECT_EQ(i, om_map_test::lookup_backwards<int>(m, read[(size_t)i]));
      else
        EXPECT_STREQ(names[(size_t)i].c_str(),
                     om_map_test::lookup_backwards<const char*>(m, read[(size_t)i]));
    }
    EXPECT_EQ("", om_map_test::check_text(m));
    const auto raised = testkit::raised([&] {
      if (ints)
        om_map_test::remove(m, 0);
      else
        om_map_test::remove(m, names[0].c_str());
    });
    EXPECT_EQ(0, raised.code) << raised.message;
    EXPECT_FALSE(om_map_test::contains_value(m, read[0]));
    EXPECT_EQ("", om_map_test::check_text(m));
  }
}

}  // namespace

namespace {

// ---- Copies of an object bimap ----

// Each copy owns a backward map of its own: what goes into the copy stays out of the original,
// and deleting the copy leaves the original whole.
TEST_F(MapMembers, EachCopyOfAnObjectBimapOwnsItsBackwardMap) {
  enum How { kCopy, kDeepCopy, kCopyObjects };
  const struct {
    const char* name;
    How how;
  } rows[] = {{"OM_copy_object", kCopy},
              {"OM_deep_copy_object", kDeepCopy},
              {"OM_copy_objects", kCopyObjects}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OM_index_for_map_s* m = om_map::create(OM_object_bimap_c, holder());
    OM_object_s* k = holder();
    OM_object_s* v = holder();
    om_map_test::insert(m, k, v);
    OM_index_for_map_s* copy = nullptr;
    switch (row.how) {
      case kCopy: copy = (OM_index_for_map_s*)OM_copy_object(m); break;
      case kDeepCopy: copy = (OM_index_for_map_s*)OM_deep_copy_object(m, m); break;
      case kCopyObjects: {
        OM_set_s* members = OM_create_set(nullptr);
        OM_insert_into_set(members, (OM_object_s*)m);
        OM_object_map_s* copies = nullptr;
        OM_copy_objects(members, nullptr, &copies, nullptr, nullptr);
        copy = (OM_index_for_map_s*)OM_lookup_in_map(copies, (OM_object_s*)m);
        OM_delete_object(copies);
        OM_delete_object(members);
        break;
      }
    }
    ASSERT_NE(nullptr, copy);
    const auto backward = [](OM_index_for_map_s* b) { return ((OM__object_bimap_s*)b)->backward_map; };
    ASSERT_NE(nullptr, backward(copy));
    EXPECT_NE(backward(m), backward(copy));
    EXPECT_EQ(k, om_map_test::lookup_backwards<OM_object_s*>(copy, v));

    OM_object_s* k2 = holder();
    OM_object_s* v2 = holder();
    om_map_test::insert(copy, k2, v2);
    EXPECT_EQ(nullptr, om_map_test::lookup_backwards<OM_object_s*>(m, v2));
    EXPECT_FALSE(om_map_test::contains_value(m, v2));
    EXPECT_EQ(k2, om_map_test::lookup_backwards<OM_object_s*>(copy, v2));

    OM_delete_object(copy);
    EXPECT_EQ(k, om_map_test::lookup_backwards<OM_object_s*>(m, v));
    EXPECT_EQ("", om_map_test::check_text(m));
    OM_delete_object(m);
  }
}

}  // namespace
