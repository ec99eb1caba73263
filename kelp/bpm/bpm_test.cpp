// The back-pointer manager in the booted world: its start and stop, a model test against a map
// of lists, the edges of the table, its checks on hand-damaged tables, and the watch list.

#include "kelp/bpm/bpm.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelp/bpm/bpm_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om_access_hooks.h"
#include "kelp/om/om_tag_fixture.h"
#include "kelp/om/om_undo.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

constexpr int kNoReference = 620001;
constexpr int kNotInitialised = 620002;
constexpr int kNegativeMaximum = 620004;

class BpmTest : public om_tag_test::TaggedWorldTest {
 protected:
  // Fields of the manager's objects, through its own schema.
  static int offset(const char* klass, const char* attribute) {
    return OM_ask_attribute_offset(OM_lookup_class(klass), OM_lookup_attribute(attribute));
  }
  template <typename T>
  static T get(const OM_object_s* o, const char* klass, const char* attribute) {
    T v{};
    std::memcpy(&v, (const char*)o + offset(klass, attribute), sizeof v);
    return v;
  }
  template <typename T>
  static void put(OM_object_s* o, const char* klass, const char* attribute, T v) {
    std::memcpy((char*)o + offset(klass, attribute), &v, sizeof v);
  }
  static OM_object_s* module_root() { return BPM__ask_module_root(); }
  static int root_int(const char* attribute) {
    return get<int>(module_root(), "BPM_module_root", attribute);
  }
  static OM_pointer_vla_s* table() {
    return get<OM_pointer_vla_s*>(module_root(), "BPM_module_root", "hash_table");
  }
  // The entry of a tag, found by walking its bucket as the manager does.
  static OM_object_s* entry_of(unsigned tag) {
    for (auto* e = (OM_object_s*)table()->values[tag & (unsigned)root_int("hash_mask")];
         e != nullptr; e = get<OM_object_s*>(e, "BPM_hash_table_entry", "next"))
      if (get<uint32_t>(e, "BPM_hash_table_entry", "tag_hashed") == tag) return e;
    return nullptr;
  }
  // What a query reports: the referencing objects newest first.
  static std::vector<OM_object_s*> referencing(OM_object_s* referenced) {
    int n = 0;
    BPM_ask_backreferences(referenced, 0, nullptr, nullptr, &n);
    std::vector<OM_object_s*> objects((size_t)n);
    BPM_ask_backreferences(referenced, n, objects.data(), nullptr, &n);
    return objects;
  }
};

// ---- Start and stop ----

TEST_F(BpmTest, TheBootStartsTheManagerWithItsSchemaRootAndTable) {
  OM_schema_s* schema = OM_lookup_schema("BPM", 1);
  ASSERT_NE(nullptr, schema);
  // Classes and attributes keep the object ids files know them by.
  const struct {
    const char* klass;
    const char* attribute;  // null: the class itself
    unsigned id;
  } rows[] = {
      {"BPM_module_root", nullptr, 10},
      {"BPM_hash_table_entry", nullptr, 11},
      {"BPM_backpointer", nullptr, 12},
      {"BPM_module_root", "hash_table", 13},
      {"BPM_module_root", "current_table_size", 14},
      {"BPM_module_root", "hash_mask", 15},
      {"BPM_module_root", "current_entry_count", 16},
      {"BPM_module_root", "number_of_growths", 17},
      {"BPM_hash_table_entry", "next", 18},
      {"BPM_hash_table_entry", "backpointers", 19},
      {"BPM_hash_table_entry", "tag_hashed", 20},
      {"BPM_backpointer", "next", 21},
      {"BPM_backpointer", "att", 22},
      {"BPM_backpointer", "referencing_object", 23},
  };
  for (const auto& r : rows) {
    const int klass = OM_find_class_in_schema(schema, r.klass)->id;
    if (r.attribute == nullptr) {
      EXPECT_EQ(r.id, OM_ask_object_id_of_object(OM_ask_class_of_class_id(klass))) << r.klass;
      EXPECT_TRUE(OM_has_class_property(klass, 0x1000)) << r.klass;
    } else {
      EXPECT_EQ(r.id, OM_ask_object_id_of_attribute(klass, OM_lookup_attribute(r.attribute)))
          << r.klass << "." << r.attribute;
    }
  }
  EXPECT_EQ(OM_lookup_class("BPM_backpointer"), BPM_ask_backpointer_class());
  EXPECT_TRUE(OM_is_subclass(OM_lookup_class("BPM_module_root"), OM_tagged_object_c));
  // The module root heads its own root object.
  OM_object_s* r = module_root();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ((void*)r, OM_ask_file_head(OM_ask_root_object(r)));
  EXPECT_EQ(4096, root_int("current_table_size"));
  EXPECT_EQ(4095, root_int("hash_mask"));
  EXPECT_EQ(0, root_int("current_entry_count"));
  EXPECT_EQ(0, root_int("number_of_growths"));
  EXPECT_EQ(4096, table()->number_of_elements);
  EXPECT_EQ(r, table()->reference_vla_owner);
  EXPECT_STREQ("A BPM routine was called before the BPM was initialised",
               ERROR_decode(kNotInitialised));
  BPM_check_structures();
}

TEST_F(BpmTest, AStopForgetsTheRootAndTheTextsAndAStartMakesANewRoot) {
  MACH__checking_level = 1;  // the error registry asserts on a range registered twice
  OM_object_s* first = module_root();
  const int classes = OM_ask_number_of_classes();
  BPM_init_module();  // running already: nothing
  EXPECT_EQ(first, module_root());
  EXPECT_EQ(620000, ERROR_ask_base(kNotInitialised));
  BPM_exit_module();
  EXPECT_EQ(nullptr, module_root());
  EXPECT_EQ(nullptr, ERROR_decode(kNotInitialised));
  EXPECT_EQ(kNotInitialised, caught([] { BPM_check_structures(); }).code);
  OM_object_s* a = make();
  EXPECT_EQ(kNotInitialised, caught([&] { BPM_add_reference(a, make(), nullptr); }).code);
  EXPECT_TRUE(OM_valid_pointer(first)) << "the old root's objects stay";
  BPM_exit_module();  // not running: nothing
  BPM_init_module();  // the schema is found again, a new root made
  EXPECT_STREQ("A BPM routine was called before the BPM was initialised",
               ERROR_decode(kNotInitialised));
  ASSERT_NE(nullptr, module_root());
  EXPECT_NE(first, module_root());
  EXPECT_EQ(classes, OM_ask_number_of_classes());
  BPM_check_structures();
}

// ---- Adding, removing and asking ----

TEST_F(BpmTest, RecordsAreKeptUnderTheReferencedObjectsTagNewestFirst) {
  OM_object_s* target = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  const OM_attribute_s* ref = att(c_.ref);
  const OM_attribute_s* friend_ = att(c_.friend_);
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(target));
  BPM_add_reference(a, target, ref);
  const unsigned tag = OM_ask_object_tag_noalloc(target);
  EXPECT_NE(0u, tag) << "the referenced object was given its tag";
  BPM_add_reference(b, target, friend_);
  BPM_add_reference_no_rog_ref(a, target, friend_);
  EXPECT_EQ((std::vector<OM_object_s*>{a, b, a}), referencing(target));
  int ids[3] = {};
  OM_object_s* objects[3] = {};
  int n = 0;
  BPM_ask_backreferences(target, 3, objects, ids, &n);
  EXPECT_EQ(3, n);
  EXPECT_EQ((std::vector<int>{c_.friend_, c_.friend_, c_.ref}), std::vector<int>(ids, ids + 3));
  EXPECT_TRUE(BPM_has_reference(a, target, ref));
  EXPECT_TRUE(BPM_has_reference(b, target, nullptr));
  EXPECT_FALSE(BPM_has_reference(b, target, ref));
  EXPECT_EQ(2, BPM_count_references(a, target));
  EXPECT_EQ(3, BPM_count_all_backreferences(target));
  EXPECT_EQ(1, root_int("current_entry_count"));
  ASSERT_NE(nullptr, entry_of(tag));
  BPM_check_structures();
  // The newest from a, whatever its attribute.
  BPM_remove_reference(a, target, nullptr);
  EXPECT_EQ((std::vector<OM_object_s*>{b, a}), referencing(target));
  EXPECT_TRUE(BPM_has_reference(a, target, ref));
  EXPECT_FALSE(BPM_has_reference(a, target, friend_));
  BPM_remove_reference(b, target, friend_);
  EXPECT_EQ(1, root_int("current_entry_count"));
  // The last record takes the entry with it.
  BPM_remove_reference(a, target, ref);
  EXPECT_EQ(nullptr, entry_of(tag));
  EXPECT_EQ(0, root_int("current_entry_count"));
  EXPECT_EQ(0, BPM_count_all_backreferences(target));
  BPM_check_structures();
}

TEST_F(BpmTest, RemovingOrReplacingWhatWasNeverRecordedRaises620001AndChangesNothing) {
  OM_object_s* target = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  const OM_attribute_s* ref = att(c_.ref);
  // No entry at all.
  auto e = caught([&] { BPM_remove_reference(a, target, nullptr); });
  EXPECT_EQ(kNoReference, e.code);
  EXPECT_NE(std::string::npos, e.message.find("There is no BPM reference from ")) << e.message;
  BPM_add_reference(a, target, ref);
  // An entry without that record: another referencing object, another attribute.
  EXPECT_EQ(kNoReference, caught([&] { BPM_remove_reference(b, target, nullptr); }).code);
  EXPECT_EQ(kNoReference, caught([&] { BPM_remove_reference(a, target, att(c_.friend_)); }).code);
  // Replacing needs the exact attribute: null is no wildcard here.
  EXPECT_EQ(kNoReference,
            caught([&] { BPM_replace_referencing_object(a, b, nullptr, target); }).code);
  EXPECT_EQ((std::vector<OM_object_s*>{a}), referencing(target));
  BPM_replace_referencing_object(a, b, ref, target);
  EXPECT_EQ((std::vector<OM_object_s*>{b}), referencing(target));
  EXPECT_FALSE(BPM_has_reference(a, target, nullptr));
  EXPECT_STREQ("An attempt was made to remove or replace a non-existent reference",
               ERROR_decode(kNoReference));
  BPM_check_structures();
}

TEST_F(BpmTest, AnObjectThatCannotHaveBackReferencesIsAnsweredWithoutATag) {
  OM_object_s* never = make();
  OM_object_s* a = make();
  ASSERT_EQ(0, never->om_flags & (OM_owns_tag_flag | 0x4000));
  int n = -1;
  BPM_ask_backreferences(never, 5, nullptr, nullptr, &n);
  EXPECT_EQ(0, n);
  EXPECT_EQ(0, BPM_count_all_backreferences(never));
  EXPECT_EQ(0, BPM_count_references(a, never));
  EXPECT_FALSE(BPM_has_reference(a, never, nullptr));
  EXPECT_FALSE(BPM_traverse_backreferences(
      never, [](OM_object_s*, OM_attribute_s*, void*) { return true; }, nullptr));
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(never)) << "no tag was given";
}

TEST_F(BpmTest, AskWithMaxZeroStillCountsAndANegativeMaxRaises620004) {
  OM_object_s* target = make();
  OM_object_s* a = make();
  for (int i = 0; i < 3; ++i) BPM_add_reference(a, target, nullptr);
  int n = -1;
  BPM_ask_backreferences(target, 0, nullptr, nullptr, &n);
  EXPECT_EQ(3, n);
  OM_object_s* two[2] = {};
  int ids[2] = {7, 7};
  BPM_ask_backreferences(target, 2, two, ids, &n);
  EXPECT_EQ(3, n);
  EXPECT_EQ(a, two[1]);
  EXPECT_EQ(0, ids[0]) << "a record without attribute reports id 0";
  const auto e = caught([&] { BPM_ask_backreferences(target, -1, two, nullptr, &n); });
  EXPECT_EQ(kNegativeMaximum, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("Negative maximum number of returned references (-1) forbidden"));
  EXPECT_STREQ("A negative maximum number of references cannot be used",
               ERROR_decode(kNegativeMaximum));
}

TEST_F(BpmTest, ATraversalGoesNewestFirstStopsOnTrueAndMayRemoveTheRecordItIsGiven) {
  OM_object_s* target = make();
  OM_object_s* objects[4];
  for (OM_object_s*& o : objects) {
    o = make();
    BPM_add_reference(o, target, att(c_.ref));
  }
  struct Walk {
    OM_object_s* target;
    std::vector<OM_object_s*> seen;
    size_t stop_after;
  };
  const auto remove_each = [](OM_object_s* referencing, OM_attribute_s* attribute, void* data) {
    auto* w = (Walk*)data;
    w->seen.push_back(referencing);
    BPM_remove_reference(referencing, w->target, attribute);
    return w->seen.size() == w->stop_after;
  };
  Walk stopped{target, {}, 2};
  EXPECT_TRUE(BPM_traverse_backreferences(target, remove_each, &stopped));
  EXPECT_EQ((std::vector<OM_object_s*>{objects[3], objects[2]}), stopped.seen);
  Walk all{target, {}, 99};
  EXPECT_FALSE(BPM_traverse_backreferences(target, remove_each, &all));
  EXPECT_EQ((std::vector<OM_object_s*>{objects[1], objects[0]}), all.seen);
  EXPECT_EQ(0, root_int("current_entry_count"));
  BPM_check_structures();
}

}  // namespace
