// The reference operations against the real back-pointer manager, tag tables and stubs: the
// write of a new target into one field, the copy of one reference, the walks over the
// references an object holds and over its back references, the removal, reset and location
// of a reference, the replacement of an object, subobject listing and the collection and
// rewriting of all pointer and ki-tag values. After each mutating case the back-pointer
// manager and the tag tables check clean and an undo restores the objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_reference_fixture.h"
#include "kelp/om/refs/om_reference_private.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"

namespace {

using om_access_test::CountingHooks;
using om_access_test::describe;
using om_access_test::HookCall;
using om_reference_test::ReferenceTest;
using testkit::caught;
using Calls = std::vector<HookCall>;

// ---- Writing a new target into one field ----

class SetReferenceTargetTest : public ReferenceTest {};

TEST_F(SetReferenceTargetTest, ATagFieldTakesTheTargetsTagAndMovesItsBackPointer) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  const int mark = OM_place_undo_mark();
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), x);
  EXPECT_EQ(tag_of(x), tag_at(o, offset(c_.tag)));
  EXPECT_TRUE(refers(o, x, c_.tag));
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), y);
  EXPECT_EQ(tag_of(y), tag_at(o, offset(c_.tag)));
  EXPECT_FALSE(refers(o, x, c_.tag));
  EXPECT_TRUE(refers(o, y, c_.tag));
  // The tombstone is stored as its tag and gets no back pointer; null is 0.
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), (OM_object_s*)OM_ask_tombstone());
  EXPECT_EQ(OM_ask_tombstone_tag(), tag_at(o, offset(c_.tag)));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), x);
  EXPECT_TRUE(refers(o, x, c_.tag));
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), nullptr);
  EXPECT_EQ(0u, tag_at(o, offset(c_.tag)));
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  // Without the Two-Way property no back pointer is kept.
  OM__set_reference_target(o, offset(c_.plain_tag), att(c_.plain_tag), x);
  EXPECT_EQ(tag_of(x), tag_at(o, offset(c_.plain_tag)));
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(0u, tag_at(o, offset(c_.tag)));
  EXPECT_EQ(0u, tag_at(o, offset(c_.plain_tag)));
  check_world();
}

TEST_F(SetReferenceTargetTest, APointerFieldTakesThePointerAndMovesItsBackPointer) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  OM_set_pointer(o, c_.ptr, x);
  const int mark = OM_place_undo_mark();
  OM__set_reference_target(o, offset(c_.ptr), att(c_.ptr), y);
  EXPECT_EQ(y, pointer_at(o, offset(c_.ptr)));
  EXPECT_FALSE(refers(o, x, c_.ptr));
  EXPECT_TRUE(refers(o, y, c_.ptr));
  OM__set_reference_target(o, offset(c_.ptr), att(c_.ptr), (OM_object_s*)OM_ask_tombstone());
  EXPECT_EQ(OM_ask_tombstone(), pointer_at(o, offset(c_.ptr)));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  // From the tombstone on: nothing to remove, the new target gains its record.
  OM__set_reference_target(o, offset(c_.ptr), att(c_.ptr), x);
  EXPECT_TRUE(refers(o, x, c_.ptr));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(x, pointer_at(o, offset(c_.ptr)));
  EXPECT_TRUE(refers(o, x, c_.ptr));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  check_world();
}

TEST_F(SetReferenceTargetTest, TheValueAlreadyHeldChangesNothingAndLogsNothing) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_set_pointer(o, c_.ptr, x);
  OM_set_tag(o, c_.tag, tag_of(x));
  OM_place_undo_mark();
  CountingHooks hooks;
  OM__set_reference_target(o, offset(c_.ptr), att(c_.ptr), x);
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), x);
  OM__set_reference_target(o, offset(c_.plain), att(c_.plain), nullptr);
  OM__set_reference_target(o, offset(c_.plain_tag), att(c_.plain_tag), nullptr);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  EXPECT_TRUE(OM_is_at_undo_mark());
}

// The back pointer is recorded for the object that owns the reference: the owner of a
// reference array, and the object an optional attribute's holder belongs to.
TEST_F(SetReferenceTargetTest, BackPointersAreRecordedForTheOwnerOfArraysAndHolders) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  void* two[] = {x, x};
  OM_set_pointers(o, c_.ptrs, 0, 2, two);
  OM_set_pointer(o, c_.opt_ptr, x);
  OM_set_tag(o, c_.opt_tag, tag_of(x));
  ASSERT_EQ(4, BPM_count_all_backreferences(x));
  const int mark = OM_place_undo_mark();

  auto* vla = (OM_pointer_vla_s*)pointer_at(o, offset(c_.ptrs));
  const int second = (int)((char*)&vla->values[1] - (char*)vla);
  CountingHooks hooks;
  OM__set_reference_target((OM_object_s*)vla, second, att(c_.ptrs), y);
  OM_opt_att_value_s* p = holder(o, c_.opt_ptr);
  OM__set_reference_target((OM_object_s*)p, OM__opt_att_value_offset(p), att(c_.opt_ptr), y);
  OM_opt_att_value_s* t = holder(o, c_.opt_tag);
  OM__set_reference_target((OM_object_s*)t, OM__opt_att_value_offset(t), att(c_.opt_tag), y);
  const void* ptrs = att(c_.ptrs);
  const void* opt_ptr = att(c_.opt_ptr);
  const void* opt_tag = att(c_.opt_tag);
  const Calls expected = {{"remove", o, x, ptrs}, {"add", o, y, ptrs},
                          {"remove", o, x, opt_ptr}, {"add", o, y, opt_ptr},
                          {"remove", o, x, opt_tag}, {"add", o, y, opt_tag}};
  EXPECT_EQ(expected, hooks.calls) << describe(hooks.calls);
  EXPECT_EQ(y, vla->values[1]);
  EXPECT_EQ(x, vla->values[0]);
  EXPECT_EQ(y, OM_ask_pointer(o, c_.opt_ptr));
  EXPECT_EQ(tag_of(y), OM_ask_tag(o, c_.opt_tag));
  ASSERT_TRUE(OM_undo(mark));
  check_world();
}

TEST_F(SetReferenceTargetTest, TheSameThroughTheRealManager) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  void* two[] = {x, x};
  OM_set_pointers(o, c_.ptrs, 0, 2, two);
  OM_set_pointer(o, c_.opt_ptr, x);
  const int mark = OM_place_undo_mark();
  auto* vla = (OM_pointer_vla_s*)pointer_at(o, offset(c_.ptrs));
  OM__set_reference_target((OM_object_s*)vla, (int)((char*)&vla->values[1] - (char*)vla),
                           att(c_.ptrs), y);
  OM_opt_att_value_s* p = holder(o, c_.opt_ptr);
  OM__set_reference_target((OM_object_s*)p, OM__opt_att_value_offset(p), att(c_.opt_ptr), y);
  EXPECT_EQ(1, BPM_count_references(o, x));
  EXPECT_EQ(2, BPM_count_references(o, y));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(3, BPM_count_references(o, x));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  check_world();
}

TEST_F(SetReferenceTargetTest, ALinkSetSlotIsReplacedThroughTheSet) {
  OM_object_s* o = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* n = make();
  OM_add_link(o, c_.links, a);
  OM_add_link(o, c_.links, b);
  const int mark = OM_place_undo_mark();
  OM_link_set_vla_s* set = *OM__ask_link_set_field(o, c_.links, nullptr, false);
  const int slot = OM__index_in_link_set(set, a);
  ASSERT_GE(slot, 0);
  OM__set_reference_target((OM_object_s*)set, OM__link_set_slot_offset(slot), att(c_.links), n);
  // Hashed: the new member is where its probes find it, the old one is gone.
  EXPECT_TRUE(OM_has_link(o, c_.links, n));
  EXPECT_FALSE(OM_has_link(o, c_.links, a));
  EXPECT_TRUE(OM_has_link(o, c_.links, b));
  EXPECT_EQ(2, OM_ask_link_count(o, c_.links));
  EXPECT_FALSE(refers(o, a, c_.links));
  EXPECT_TRUE(refers(o, n, c_.links));
  omtest::CapturedCheck check;
  EXPECT_EQ(0, OM__check_link_set(set, &check.control)) << check.text;
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_TRUE(OM_has_link(o, c_.links, a));
  EXPECT_FALSE(OM_has_link(o, c_.links, n));
  check_world();
}

TEST_F(SetReferenceTargetTest, AnUnhashedLinkSetSlotIsAPlainStore) {
  OM_object_s* o = make();
  OM_object_s* a = make();
  OM_object_s* n = make();
  OM_add_link(o, c_.links, a);
  OM_link_set_vla_s* set = *OM__ask_link_set_field(o, c_.links, nullptr, false);
  const int slot = OM__index_in_link_set(set, a);
  OM__mark_link_set_unhashed(set);
  OM__set_reference_target((OM_object_s*)set, OM__link_set_slot_offset(slot), att(c_.links), n);
  EXPECT_EQ(n, set->values[slot]);
  EXPECT_TRUE(refers(o, n, c_.links));
  EXPECT_FALSE(refers(o, a, c_.links));
  OM__rehash_link_set(set);
  EXPECT_TRUE(OM_has_link(o, c_.links, n));
  EXPECT_FALSE(OM_has_link(o, c_.links, a));
  check_world();
}

// ---- Copying one reference ----

class CopyRefTest : public ReferenceTest {
 protected:
  // A history of the stub file, kept by the root object.
  OM_file_history_s* keep_history(OM_root_object_s* root) {
    auto* h = (OM_file_history_s*)OM_create_object(OM_file_history_c);
    OM__log_if_unlogged((OM_object_s*)h);
    h->file_id = stub_file_;
    EXPECT_EQ(nullptr, OM__add_referenced_save_history(root, h));
    return h;
  }
  OM_stub_reference_s* stub_reference(OM_stub_s* s, OM_object_s* o, int attribute_id) {
    return OM__ask_stub_reference(s, o, offset(attribute_id));
  }
};

// Each refusal comes before anything is written: nothing is logged and the destination and its
// back pointer stay as they were.
TEST_F(CopyRefTest, EveryRefusalRaisesBeforeAnythingIsWritten) {
  OM_object_s* from = make();
  OM_object_s* to = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  OM_set_pointer(from, c_.ptr, x);
  OM_set_pointer(to, c_.ptr, y);
  void* two[] = {x, y};
  OM_set_pointers(from, c_.ptrs, 0, 2, two);
  OM_set_pointers(to, c_.ptrs, 0, 2, two);
  struct Case {
    int from_attribute, from_subscript, to_attribute, to_subscript;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {c_.part_ptr, 0, c_.ptr, 0, 580001, "'from' attribute \"part_ptr\" not in class \"RefThing\""},
      {c_.ptr, 0, c_.part_ptr, 0, 580001, "'to' attribute \"part_ptr\" not in class \"RefThing\""},
      {c_.count, 0, c_.ptr, 0, 580069, "'from' attribute \"count\" is not of pointer or tag type"},
      {c_.ptr, 0, c_.links, 0, 580069, "'to' attribute \"links\" is not of pointer or tag type"},
      {c_.ptr, 0, c_.raw, 0, 580069, "'to' attribute \"raw\" is not of pointer or tag type"},
      {c_.rows, 0, c_.ptr, 0, 580056, "Attribute \"rows\" is not single dimensional"},
      {c_.ptr, 0, c_.rows, 0, 580056, "Attribute \"rows\" is not single dimensional"},
      {c_.ptr, 1, c_.ptr, 0, 580009, "'from' subscript must be zero for attribute \"ptr\""},
      {c_.ptr, 0, c_.tag, -1, 580009, "'to' subscript must be zero for attribute \"tag_ref\""},
      {c_.ptrs, -1, c_.ptr, 0, 580009, "-1 out of range 0.. for dimension 0 of attribute \"ptrs\""},
      {c_.ptr, 0, c_.ptrs, -2, 580009, "-2 out of range 0.. for dimension of attribute \"ptrs\""},
      {c_.four, 4, c_.ptr, 0, 580009, "4 out of range 0..3 for dimension 0 of attribute \"four\""},
      {c_.ptr, 0, c_.four, 9, 580009, "9 out of range 0..3 for dimension 0 of attribute \"four\""},
      {c_.ptrs, 2, c_.ptr, 0, 580009, "2 out of range 0..1 for 'from' attribute \"ptrs\""},
      {c_.ptr, 0, c_.ptrs, 2, 580009, "2 out of range 0..1 for 'to' attribute \"ptrs\""},
      {c_.tags, 0, c_.ptr, 0, 580009, "0 out of range 0..-1 for 'from' attribute \"tags\""},
      {c_.opt_ptr, 0, c_.ptr, 0, 580152, "Attribute \"opt_ptr\" is not present"},
      {c_.ptr, 0, c_.opt_tag, 0, 580152, "Attribute \"opt_tag\" is not present"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    const int mark = OM_place_undo_mark();
    const auto r = caught([&] {
      OM_copy_ref(from, k.from_attribute, k.from_subscript, from, to, k.to_attribute,
                  k.to_subscript);
    });
    EXPECT_EQ(k.code, r.code);
    EXPECT_EQ(k.message, r.message);
    EXPECT_TRUE(OM_is_at_undo_mark()) << "something was written";
    EXPECT_EQ(y, OM_ask_pointer(to, c_.ptr));
    EXPECT_TRUE(refers(to, y, c_.ptr));
    EXPECT_FALSE(OM_is_opt_att_present(to, c_.opt_tag));
    OM_remove_undo_mark(mark);
  }
  check_world();
}

TEST_F(CopyRefTest, TagsAndPointersConvertWithTheirBackPointers) {
  OM_object_s* from = make();
  OM_object_s* to = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  OM_set_tag(from, c_.tag, tag_of(x));
  OM_set_pointer(to, c_.ptr, y);
  const int mark = OM_place_undo_mark();
  // Tag to pointer: the object of the tag; the back pointer moves from y to x.
  OM_copy_ref(from, c_.tag, 0, from, to, c_.ptr, 0);
  EXPECT_EQ(x, OM_ask_pointer(to, c_.ptr));
  EXPECT_FALSE(refers(to, y, c_.ptr));
  EXPECT_TRUE(refers(to, x, c_.ptr));
  // Pointer to tag: the object's tag.
  OM_copy_ref(to, c_.ptr, 0, to, to, c_.tag, 0);
  EXPECT_EQ(tag_of(x), OM_ask_tag(to, c_.tag));
  EXPECT_TRUE(refers(to, x, c_.tag));
  // A null pointer to a tag: 0, and the back pointer goes.
  OM_copy_ref(from, c_.plain, 0, from, to, c_.tag, 0);
  EXPECT_EQ(0u, OM_ask_tag(to, c_.tag));
  EXPECT_FALSE(refers(to, x, c_.tag));
  // Tag to tag into an optional holder, pointer to pointer into an array element.
  OM_set_tag(to, c_.opt_tag, 0);
  OM_copy_ref(from, c_.tag, 0, from, to, c_.opt_tag, 0);
  EXPECT_EQ(tag_of(x), OM_ask_tag(to, c_.opt_tag));
  EXPECT_TRUE(refers(to, x, c_.opt_tag));
  void* two[] = {y, y};
  OM_set_pointers(to, c_.ptrs, 0, 2, two);
  OM_copy_ref(to, c_.ptr, 0, to, to, c_.ptrs, 1);
  const int first[] = {0}, second[] = {1};
  EXPECT_EQ(y, OM_ask_pointer_elem(to, c_.ptrs, 1, first));
  EXPECT_EQ(x, OM_ask_pointer_elem(to, c_.ptrs, 1, second));
  EXPECT_EQ(1, BPM_count_references(to, y));
  // And back from the array into the object.
  OM_copy_ref(to, c_.ptrs, 0, to, from, c_.plain, 0);
  EXPECT_EQ(y, OM_ask_pointer(from, c_.plain));
  // The tombstone stays the tombstone, as its tag or its pointer, without back pointers.
  OM_set_tag(from, c_.plain_tag, OM_ask_tombstone_tag());
  OM_copy_ref(from, c_.plain_tag, 0, from, to, c_.ptr, 0);
  EXPECT_EQ(OM_ask_tombstone(), OM_ask_pointer(to, c_.ptr));
  EXPECT_FALSE(refers(to, x, c_.ptr));
  OM_copy_ref(to, c_.ptr, 0, to, from, c_.tag, 0);
  EXPECT_EQ(OM_ask_tombstone_tag(), OM_ask_tag(from, c_.tag));
  EXPECT_EQ(2, BPM_count_all_backreferences(x)) << "to's opt_tag and ptrs[1] are left";
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(y, OM_ask_pointer(to, c_.ptr));
  EXPECT_EQ(0u, OM_ask_tag(to, c_.tag));
  EXPECT_EQ(tag_of(x), OM_ask_tag(from, c_.tag));
  EXPECT_TRUE(refers(to, y, c_.ptr));
  EXPECT_FALSE(refers(to, x, c_.ptr));
  EXPECT_FALSE(OM_is_opt_att_present(to, c_.opt_tag));
  check_world();
}

// A stub reference carries its version and history only into a root object that keeps that
// very history for the stub's file.
TEST_F(CopyRefTest, AStubReferenceKeepsItsVersionOnlyUnderTheSameHistory) {
  OM_file_history_s* home = keep_history(root_);
  OM_file_history_s* second = keep_history(second_root_);
  OM_object_s* from = make();
  OM_object_s* near = make();
  OM_object_s* far = make(0, second_root_);
  OM_stub_s* s = stub();
  OM__store_unloaded_pointer(from, att(c_.plain), offset(c_.plain), s, 7, home);
  const int mark = OM_place_undo_mark();
  OM_copy_ref(from, c_.plain, 0, near, near, c_.ptr, 0);
  OM_stub_reference_s* same = stub_reference(s, near, c_.ptr);
  ASSERT_NE(nullptr, same);
  EXPECT_EQ(7, same->version);
  EXPECT_EQ(home, same->file_ref_history);
  EXPECT_EQ(s, OM_ask_pointer(near, c_.ptr));
  EXPECT_TRUE(refers(near, (OM_object_s*)s, c_.ptr));
  OM_copy_ref(from, c_.plain, 0, far, far, c_.plain, 0);
  OM_stub_reference_s* other = stub_reference(s, far, c_.plain);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0, other->version);
  EXPECT_EQ(second, other->file_ref_history);
  // A root object without a history of the file: version 0 and none.
  OM_root_object_s* bare =
      OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "bare"));
  OM_object_s* lone = make(0, bare);
  OM_copy_ref(from, c_.plain, 0, lone, lone, c_.tag, 0);
  OM_stub_reference_s* none = stub_reference(s, lone, c_.tag);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0, none->version);
  EXPECT_EQ(nullptr, none->file_ref_history);
  EXPECT_EQ(s->tag, OM_ask_tag(lone, c_.tag));
  // Overwriting a stub drops the destination's stub reference.
  OM_copy_ref(lone, c_.plain, 0, lone, near, c_.ptr, 0);
  EXPECT_EQ(nullptr, stub_reference(s, near, c_.ptr));
  EXPECT_EQ(nullptr, OM_ask_pointer(near, c_.ptr));
  EXPECT_EQ(1, BPM_count_all_backreferences((OM_object_s*)s)) << "lone's tag is left";
  EXPECT_TRUE(refers(lone, (OM_object_s*)s, c_.tag));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(nullptr, stub_reference(s, near, c_.ptr));
  EXPECT_EQ(nullptr, stub_reference(s, far, c_.plain));
  EXPECT_NE(nullptr, stub_reference(s, from, c_.plain));
  check_world();
}

struct StubEvents {
  static std::vector<int>& seen() {
    static std::vector<int> events;
    return events;
  }
  static void record(OM_stub_reference_s*, OM_stub_s*, int event) { seen().push_back(event); }
  StubEvents() {
    seen().clear();
    OM_register_stub_reference_event_cb(record);
  }
  ~StubEvents() { OM_register_stub_reference_event_cb(nullptr); }
};

TEST_F(CopyRefTest, TheTwinTellsACopiedStubReferenceAsANewOne) {
  OM_object_s* from = make();
  OM_object_s* to = make();
  OM_stub_s* s = stub();
  OM_set_unloaded_pointer(from, c_.plain, s, 0);
  StubEvents events;
  OM_copy_ref(from, c_.plain, 0, to, to, c_.plain, 0);
  OM_copy_ref_dont_partition_stubrefs(from, c_.plain, 0, to, to, c_.ptr, 0);
  EXPECT_EQ((std::vector<int>{OM_stub_reference_copied, OM_stub_reference_made}),
            StubEvents::seen());
}

TEST_F(CopyRefTest, AStubWithoutTheSourcesStubReferenceIsRefusedBeforeAnyWrite) {
  MACH__checking_level = 1;
  OM_object_s* from = make();
  OM_object_s* to = make();
  OM_object_s* y = make();
  OM_set_pointer(to, c_.ptr, y);
  OM_stub_s* s = stub();
  OM_set_unloaded_pointer(from, c_.plain, s, 0);
  // The raw copy of the field has no stub reference of its own.
  std::memcpy((char*)from + offset(c_.four), &s, sizeof s);
  OM_place_undo_mark();
  const auto r = caught([&] { OM_copy_ref(from, c_.four, 0, from, to, c_.ptr, 0); });
  EXPECT_NE(std::string::npos,
            r.message.find("did not find expected stub reference for from object &"))
      << r.message;
  EXPECT_TRUE(OM_is_at_undo_mark());
  EXPECT_EQ(y, OM_ask_pointer(to, c_.ptr));
  std::memset((char*)from + offset(c_.four), 0, sizeof s);
}

TEST_F(CopyRefTest, AFieldCopiedOntoItselfKeepsItsStubReference) {
  OM_object_s* o = make();
  OM_stub_s* s = stub();
  OM_set_unloaded_pointer(o, c_.plain, s, 3);
  OM_place_undo_mark();
  OM_copy_ref(o, c_.plain, 0, o, o, c_.plain, 0);
  EXPECT_TRUE(OM_is_at_undo_mark());
  OM_stub_reference_s* r = stub_reference(s, o, c_.plain);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(3, r->version);
  check_world();
}

// ---- The objects that refer to an object ----

class ReferencingTest : public ReferenceTest {};

TEST_F(ReferencingTest, TheReferencingObjectsComeNewestFirstWithTheirAttributes) {
  OM_object_s* x = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  int n = -1;
  OM_object_s** objects = nullptr;
  int* ids = nullptr;
  OM_ask_referencing_objects(x, &n, &objects, &ids);
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, objects);
  EXPECT_EQ(nullptr, ids);
  OM_set_pointer(a, c_.ptr, x);
  OM_set_tag(b, c_.tag, tag_of(x));
  void* one[] = {x};
  OM_set_pointers(a, c_.ptrs, 0, 1, one);
  OM_ask_referencing_objects(x, &n, &objects, &ids);
  ASSERT_EQ(3, n);
  EXPECT_EQ((std::vector<OM_object_s*>{a, b, a}), std::vector<OM_object_s*>(objects, objects + 3));
  EXPECT_EQ((std::vector<int>{c_.ptrs, c_.tag, c_.ptr}), std::vector<int>(ids, ids + 3));
  SM_free(objects);
  SM_free(ids);
  // The attribute ids are optional.
  OM_ask_referencing_objects(x, &n, &objects, nullptr);
  EXPECT_EQ(3, n);
  SM_free(objects);
}

TEST_F(ReferencingTest, TopObjectsClimbFromSubobjectsAndKeepTheClass) {
  OM_object_s* x = make();
  OM_object_s* a = make();
  OM_object_s* other = make(c_.other);
  OM_object_s* part = make_part();
  OM_set_pointer(a, c_.sub, part);
  OM_set_pointer(part, c_.part_ptr, x);
  OM_set_pointer(a, c_.ptr, x);
  int n = -1;
  OM_object_s** tops = nullptr;
  OM_ask_referencing_top_objects(x, c_.thing, &n, &tops);
  ASSERT_EQ(2, n) << "one per back reference, duplicates included";
  EXPECT_EQ(a, tops[0]);
  EXPECT_EQ(a, tops[1]);
  SM_free(tops);
  OM_ask_referencing_top_objects(x, c_.other, &n, &tops);
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, tops);
  (void)other;
  EXPECT_EQ(2, OM_count_referencing_top_objects(x, c_.thing));
  EXPECT_EQ(0, OM_count_referencing_top_objects(x, c_.other));
  EXPECT_EQ(2, OM_count_referencing_top_objects(x, OM_object_c));
}

// Up to 256 back references are counted in a local buffer, more in a transient array: both
// counts agree with the referencers made.
TEST_F(ReferencingTest, CountingTopObjectsBelowAndAbove256BackReferences) {
  for (const int total : {10, 256, 300}) {
    SCOPED_TRACE(total);
    OM_object_s* x = make();
    int things = 0;
    for (int i = 0; i < total; ++i) {
      const bool thing = i % 3 != 0;
      OM_object_s* r = thing ? make() : make(c_.other);
      if (thing) {
        OM_set_pointer(r, c_.ptr, x);
        ++things;
      } else {
        BPM_add_reference(r, x, nullptr);
      }
    }
    EXPECT_EQ(total, OM_count_referencing_top_objects(x, OM_object_c));
    EXPECT_EQ(things, OM_count_referencing_top_objects(x, c_.thing));
    EXPECT_EQ(total - things, OM_count_referencing_top_objects(x, c_.other));
  }
}

TEST_F(ReferencingTest, TheWalksOverBackReferencesStopWhenACallbackSaysSo) {
  OM_object_s* x = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* part = make_part();
  OM_set_pointer(b, c_.sub, part);
  OM_set_pointer(part, c_.part_ptr, x);
  OM_set_pointer(a, c_.ptr, x);
  OM_add_link(a, c_.links, x);
  OM_set_att_of_rtc(c_.thing, c_.links, 7);
  struct Seen {
    std::vector<std::pair<OM_object_s*, int>> calls;
    size_t stop_after = 100;
  };
  auto top = [](OM_object_s* o, void* d) {
    auto* s = (Seen*)d;
    s->calls.push_back({o, 0});
    return s->calls.size() >= s->stop_after;
  };
  auto with_id = [](OM_object_s* o, int id, void* d) {
    auto* s = (Seen*)d;
    s->calls.push_back({o, id});
    return s->calls.size() >= s->stop_after;
  };
  using Calls2 = std::vector<std::pair<OM_object_s*, int>>;
  Seen seen;
  EXPECT_FALSE(OM_for_all_referencing_top_objects(x, c_.thing, top, &seen));
  EXPECT_EQ((Calls2{{a, 0}, {a, 0}, {b, 0}}), seen.calls);
  seen = Seen{};
  seen.stop_after = 2;
  EXPECT_TRUE(OM_for_all_referencing_top_objects(x, c_.thing, top, &seen));
  EXPECT_EQ(2u, seen.calls.size());
  // Only the attribute with a run-time code links.
  seen = Seen{};
  EXPECT_FALSE(OM_for_all_linking_top_objects(x, c_.thing, with_id, &seen));
  EXPECT_EQ((Calls2{{a, c_.links}}), seen.calls);
  // The referencing objects themselves: the part is of the part class.
  seen = Seen{};
  EXPECT_FALSE(OM_for_all_referencing_objects(x, OM_object_c, with_id, &seen));
  EXPECT_EQ((Calls2{{a, c_.links}, {a, c_.ptr}, {part, c_.part_ptr}}), seen.calls);
  seen = Seen{};
  EXPECT_FALSE(OM_for_all_referencing_objects(x, c_.part, with_id, &seen));
  EXPECT_EQ((Calls2{{part, c_.part_ptr}}), seen.calls);
  // A callback may drop the back reference it is given: every referencer clears its field.
  auto clear = [](OM_object_s* o, int id, void*) {
    if (OM_ask_attribute_type(o->isa, id) == OM_relation_type) {
      OM_remove_all_links(o, id);
    } else {
      OM_set_pointer(o, id, nullptr);
    }
    return false;
  };
  EXPECT_FALSE(OM_for_all_referencing_objects(x, OM_object_c, clear, nullptr));
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  check_world();
}

// ---- The objects an object refers to ----

struct Reported {
  OM_object_s* referenced;
  OM_object_s* referencing;
  int attribute_id;
  const OM_attribute_s* deref;
  bool operator<(const Reported& o) const {
    return std::tie(referenced, referencing, attribute_id, deref) <
           std::tie(o.referenced, o.referencing, o.attribute_id, o.deref);
  }
  bool operator==(const Reported& o) const {
    return !(*this < o) && !(o < *this);
  }
};

struct Collector {
  std::vector<Reported> seen;
  size_t stop_after = SIZE_MAX;
  static bool fn(OM_object_s* referenced, OM_object_s* referencing, int attribute_id,
                 OM_attribute_s* deref, void* data) {
    auto* c = (Collector*)data;
    c->seen.push_back({referenced, referencing, attribute_id, deref});
    return c->seen.size() >= c->stop_after;
  }
  std::vector<Reported> sorted() const {
    std::vector<Reported> s = seen;
    std::sort(s.begin(), s.end());
    return s;
  }
};

class ReferencedTest : public ReferenceTest {
 protected:
  // A thing referring to objects through every kind of reference, and what the walk reports.
  struct Model {
    OM_object_s* o;
    std::vector<Reported> expected;  // for OM_object
    OM_object_s *other, *part, *opt_part, *array_part;
  };
  Model model() {
    Model m{};
    OM_object_s* o = make();
    m.o = o;
    auto fresh = [&] { return make(); };
    OM_object_s* x = fresh();
    OM_object_s* y = fresh();
    OM_object_s* l1 = fresh();
    OM_object_s* l2 = fresh();
    OM_object_s* z = fresh();
    OM_object_s* w = fresh();
    OM_object_s* v = fresh();
    OM_object_s* p1 = fresh();
    OM_object_s* p2 = fresh();
    OM_object_s* t1 = fresh();
    OM_object_s* f = fresh();
    OM_object_s* z2 = fresh();
    OM_object_s* z3 = fresh();
    m.other = make(c_.other);
    OM_set_pointer(o, c_.ptr, x);
    OM_set_tag(o, c_.tag, tag_of(y));
    OM_add_link(o, c_.links, l1);
    OM_add_link(o, c_.links, l2);
    m.part = make_part();
    OM_set_pointer(o, c_.sub, m.part);
    OM_set_pointer(m.part, c_.part_ptr, z);
    OM_set_pointer(o, c_.opt_ptr, w);
    OM_set_tag(o, c_.opt_tag, tag_of(v));
    void* ps[] = {p1, nullptr, p2};
    OM_set_pointers(o, c_.ptrs, 0, 3, ps);
    const unsigned ts[] = {tag_of(t1)};
    OM_set_tags(o, c_.tags, 0, 1, ts);
    OM_set_pointer_elem(o, c_.four, f, 1, (const int[]){2});
    OM_set_pointer(o, c_.plain, m.other);
    OM_set_tag(o, c_.plain_tag, OM_ask_tombstone_tag());
    m.opt_part = make_part();
    OM_set_pointer_elem(o, c_.opt_parts, m.opt_part, 1, (const int[]){0});
    OM_set_pointer(m.opt_part, c_.part_ptr, z2);
    m.array_part = make_part();
    void* parts[] = {m.array_part};
    OM_set_pointers(o, c_.parts, 0, 1, parts);
    OM_set_pointer(m.array_part, c_.part_ptr, z3);
    const OM_attribute_s* none = nullptr;
    m.expected = {
        {x, o, c_.ptr, none},
        {y, o, c_.tag, none},
        {l1, o, c_.links, att(c_.links)},
        {l2, o, c_.links, att(c_.links)},
        {z, m.part, c_.part_ptr, none},
        {w, o, c_.opt_ptr, none},
        {v, o, c_.opt_tag, none},
        {p1, o, c_.ptrs, att(c_.ptrs)},
        {p2, o, c_.ptrs, att(c_.ptrs)},
        {t1, o, c_.tags, att(c_.tags)},
        {f, o, c_.four, none},
        {m.other, o, c_.plain, none},
        {z2, m.opt_part, c_.part_ptr, none},
        {z3, m.array_part, c_.part_ptr, none},
    };
    std::sort(m.expected.begin(), m.expected.end());
    return m;
  }
};

TEST_F(ReferencedTest, EveryKindOfReferenceIsReportedOnceAndSubobjectsAreWalked) {
  Model m = model();
  Collector all;
  EXPECT_FALSE(OM_for_all_referenced_objects(m.o, OM_object_c, Collector::fn, &all));
  EXPECT_EQ(m.expected, all.sorted());
  // The class filter.
  Collector others;
  EXPECT_FALSE(OM_for_all_referenced_objects(m.o, c_.other, Collector::fn, &others));
  EXPECT_EQ((std::vector<Reported>{{m.other, m.o, c_.plain, nullptr}}), others.seen);
  // A callback answering true stops the walk.
  Collector stopped;
  stopped.stop_after = 3;
  EXPECT_TRUE(OM_for_all_referenced_objects(m.o, OM_object_c, Collector::fn, &stopped));
  EXPECT_EQ(3u, stopped.seen.size());
  // An object without references reports nothing.
  Collector none;
  EXPECT_FALSE(OM_for_all_referenced_objects(make(), OM_object_c, Collector::fn, &none));
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(ReferencedTest, ValuesModeReportsEachPointerArrayOnce) {
  Model m = model();
  Collector arrays;
  EXPECT_FALSE(OM__traverse_referenced_objects(m.o, nullptr, nullptr, OM_object_c, true,
                                               Collector::fn, &arrays));
  auto* ptrs = (OM_object_s*)pointer_at(m.o, offset(c_.ptrs));
  auto* parts = (OM_object_s*)pointer_at(m.o, offset(c_.parts));
  OM_object_s* opt_parts =
      (OM_object_s*)OM__access_holder_values((OM_object_s*)holder(m.o, c_.opt_parts));
  const int values = OM_lookup_attribute("values");
  std::vector<Reported> expected = {
      {ptrs, ptrs, values, att(c_.ptrs)},
      {parts, parts, values, att(c_.parts)},
      {opt_parts, opt_parts, values, att(c_.opt_parts)},
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, arrays.sorted()) << "tag arrays and link sets are not reported";
}

// The starts no walk may take, at checking level 1, for the three walks over an object's own
// fields; without checking, a class id with no record is still refused, not read through.
TEST_F(ReferencedTest, AWalkCannotStartAtAStubTheTombstoneOrABadClass) {
  OM_stub_s* s = stub();
  auto* dead = (OM_tombstone_s*)OM_ask_tombstone();
  OM_object_s negative{-5, 0};
  OM_object_s unknown{30000, 0};
  enum Walk { kReferenced, kLocate, kSubobjects };
  const auto run = [&](Walk walk, void* start) {
    return caught([&] {
      Collector c;
      int id = 0, index = 0;
      if (walk == kReferenced)
        OM_for_all_referenced_objects((OM_object_s*)start, OM_object_c, Collector::fn, &c);
      else if (walk == kLocate)
        OM_ask_att_id_and_index_of_ref(start, nullptr, &id, &index);
      else
        OM_get_all_subobjects(start, nullptr);
    });
  };
  char stub_text[64], tombstone_text[64], negative_text[96], unknown_text[96];
  std::snprintf(stub_text, sizeof stub_text, "Cannot traverse stub &%p", (void*)s);
  std::snprintf(tombstone_text, sizeof tombstone_text, "Cannot traverse the tombstone &%p",
                (void*)dead);
  std::snprintf(negative_text, sizeof negative_text,
                "Cannot traverse object &%p with -ve class-id -5", (void*)&negative);
  std::snprintf(unknown_text, sizeof unknown_text,
                "Cannot traverse object &%p with invalid class id 30000", (void*)&unknown);
  const int internal = ERROR_code_internal;
  struct Case {
    Walk walk;
    void* start;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {kReferenced, s, internal, stub_text},
      {kLocate, s, internal, stub_text},
      {kSubobjects, s, internal, stub_text},
      {kReferenced, dead, internal, tombstone_text},
      {kLocate, dead, internal, tombstone_text},
      {kSubobjects, dead, internal, tombstone_text},
      {kReferenced, &negative, internal, negative_text},
      {kLocate, &negative, internal, negative_text},
      {kReferenced, &unknown, internal, unknown_text},
      {kLocate, &unknown, 580039, "Bad class id 30000"},
      {kSubobjects, &unknown, internal, unknown_text},
  };
  MACH__checking_level = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const auto r = run(k.walk, k.start);
    EXPECT_EQ(k.code, r.code);
    EXPECT_NE(std::string::npos, r.message.find(k.text)) << r.message;
  }
  MACH__checking_level = 0;
  for (Walk walk : {kReferenced, kLocate, kSubobjects})
    EXPECT_EQ(580039, run(walk, &unknown).code);
}

// ---- Removing, clearing and locating one reference ----

class OneReferenceTest : public ReferenceTest {
 protected:
  std::vector<void*> pointers(OM_object_s* o, int attribute_id) {
    const int n = OM_ask_array_length(o, attribute_id, 0, nullptr);
    std::vector<void*> v(n);
    if (n > 0) OM_ask_pointers(o, attribute_id, 0, n, v.data());
    return v;
  }
  std::vector<void*> row(OM_object_s* o, int r) {
    const int n = OM_ask_array_length(o, c_.rows, 1, &r);
    std::vector<void*> v;
    for (int k = 0; k < n; ++k) {
      const int s[] = {r, k};
      v.push_back(OM_ask_pointer_elem(o, c_.rows, 2, s));
    }
    return v;
  }
};

TEST_F(OneReferenceTest, RemovingTakesTheFirstMatchingElementOfAVariableArray) {
  OM_object_s* o = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  void* aba[] = {a, b, a};
  OM_set_pointers(o, c_.ptrs, 0, 3, aba);
  const unsigned tags[] = {tag_of(b), tag_of(a)};
  OM_set_tags(o, c_.tags, 0, 2, tags);
  OM_add_link(o, c_.links, a);
  // Two rows of a fixed dimension over a variable one: the match is searched row by row.
  for (int r = 0; r < 2; ++r) OM_set_array_length(o, c_.rows, 2, 1, &r);
  const int r0[] = {0, 1}, r1[] = {1, 0};
  OM_set_pointer_elem(o, c_.rows, b, 2, r0);
  OM_set_pointer_elem(o, c_.rows, a, 2, r1);
  const int mark = OM_place_undo_mark();
  OM_remove_reference(o, c_.ptrs, a);
  EXPECT_EQ((std::vector<void*>{b, a}), pointers(o, c_.ptrs));
  EXPECT_EQ(3, BPM_count_references(o, a)) << "ptrs keeps one, tags and links one each";
  OM_remove_reference(o, c_.tags, a);
  EXPECT_EQ(1, OM_ask_array_length(o, c_.tags, 0, nullptr));
  EXPECT_EQ(tag_of(b), OM_ask_tag_elem(o, c_.tags, 1, (const int[]){0}));
  OM_remove_reference(o, c_.links, a);
  EXPECT_FALSE(OM_has_link(o, c_.links, a));
  OM_remove_reference(o, c_.rows, a);
  EXPECT_EQ((std::vector<void*>{nullptr, b}), row(o, 0));
  EXPECT_EQ((std::vector<void*>{nullptr}), row(o, 1));
  // Attribute id 0, other types and a referenced object held nowhere change nothing.
  OM_remove_reference(o, 0, a);
  OM_remove_reference(o, c_.count, a);
  OM_remove_reference(o, c_.ptrs, make());
  EXPECT_EQ((std::vector<void*>{b, a}), pointers(o, c_.ptrs));
  EXPECT_EQ(1, BPM_count_references(o, a));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ((std::vector<void*>{a, b, a}), pointers(o, c_.ptrs));
  EXPECT_TRUE(OM_has_link(o, c_.links, a));
  EXPECT_EQ((std::vector<void*>{a, nullptr}), row(o, 1));
  check_world();
}

TEST_F(OneReferenceTest, RemovingFromAnAttributeWithoutAVariableLastDimensionIsRefused) {
  OM_object_s* o = make();
  OM_object_s* a = make();
  OM_set_pointer_elem(o, c_.four, a, 1, (const int[]){1});
  OM_set_pointer(o, c_.ptr, a);
  OM_place_undo_mark();
  for (const int attribute : {c_.four, c_.ptr, c_.tag}) {
    const auto r = caught([&] { OM_remove_reference(o, attribute, a); });
    EXPECT_EQ(580150, r.code);
    EXPECT_EQ("Trying to remove element of non-vla attribute\n", r.message);
  }
  EXPECT_TRUE(OM_is_at_undo_mark());
  EXPECT_EQ(a, OM_ask_pointer_elem(o, c_.four, 1, (const int[]){1}));
  EXPECT_EQ(a, OM_ask_pointer(o, c_.ptr));
}

TEST_F(OneReferenceTest, ResettingClearsAScalarWhateverItHoldsAndTheFirstMatchingElement) {
  OM_object_s* o = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_set_pointer(o, c_.ptr, b);
  OM_set_tag(o, c_.tag, tag_of(b));
  void* aba[] = {a, b, a};
  OM_set_pointers(o, c_.ptrs, 0, 3, aba);
  const int mark = OM_place_undo_mark();
  OM_reset_reference(o, c_.ptr, a);
  OM_reset_reference(o, c_.tag, a);
  EXPECT_EQ(nullptr, OM_ask_pointer(o, c_.ptr));
  EXPECT_EQ(0u, OM_ask_tag(o, c_.tag));
  OM_reset_reference(o, c_.ptrs, a);
  EXPECT_EQ((std::vector<void*>{nullptr, b, a}), pointers(o, c_.ptrs));
  EXPECT_EQ(1, BPM_count_references(o, b));
  EXPECT_EQ(1, BPM_count_references(o, a));
  // An absent optional attribute stays absent; id 0 and other types change nothing.
  OM_reset_reference(o, c_.opt_ptr, a);
  EXPECT_FALSE(OM_is_opt_att_present(o, c_.opt_ptr));
  OM_reset_reference(o, 0, a);
  OM_reset_reference(o, c_.links, a);
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(b, OM_ask_pointer(o, c_.ptr));
  EXPECT_EQ((std::vector<void*>{a, b, a}), pointers(o, c_.ptrs));
  check_world();
}

TEST_F(OneReferenceTest, LocatingGivesIndexMinusOneInTheObjectAndTheIndexInAnArray) {
  OM_object_s* o = make();
  OM_object_s* direct = make();
  OM_object_s* by_tag = make();
  OM_object_s* in_array = make();
  OM_object_s* in_tags = make();
  OM_object_s* linked = make();
  OM_set_pointer(o, c_.ptr, direct);
  OM_set_tag(o, c_.plain_tag, tag_of(by_tag));
  void* ps[] = {nullptr, direct, in_array};
  OM_set_pointers(o, c_.ptrs, 0, 3, ps);
  const unsigned ts[] = {0, tag_of(in_tags)};
  OM_set_tags(o, c_.tags, 0, 2, ts);
  OM_add_link(o, c_.links, linked);
  OM_link_set_vla_s* set = *OM__ask_link_set_field(o, c_.links, nullptr, false);
  struct Case {
    OM_object_s* referenced;
    int attribute_id, index;
  };
  const Case cases[] = {
      {direct, c_.ptr, -1},
      {by_tag, c_.plain_tag, -1},
      {in_array, c_.ptrs, 2},
      {in_tags, c_.tags, 1},
      {linked, c_.links, OM__index_in_link_set(set, linked)},
  };
  for (const Case& k : cases) {
    int id = -7, index = -7;
    EXPECT_TRUE(OM_ask_att_id_and_index_of_ref(o, k.referenced, &id, &index));
    EXPECT_EQ(k.attribute_id, id);
    EXPECT_EQ(k.index, index);
  }
  int id = -7, index = -7;
  EXPECT_FALSE(OM_ask_att_id_and_index_of_ref(o, make(), &id, &index));
  EXPECT_EQ(-7, id);
  EXPECT_EQ(-1, index);
  // Neither the root object nor the object's own tag count as references it holds.
  EXPECT_FALSE(OM_ask_att_id_and_index_of_ref(o, (OM_object_s*)root_, &id, &index));
  EXPECT_FALSE(OM_ask_att_id_and_index_of_ref(o, o, &id, &index));
}

// ---- Replacing an object ----

std::vector<OM_object_s*> sorted(std::vector<OM_object_s*> objects) {
  std::sort(objects.begin(), objects.end());
  return objects;
}

// The objects whose back pointers name the object, one per record, in address order.
std::vector<OM_object_s*> sorted_referencers(OM_object_s* object) {
  int n = 0;
  OM_object_s** objects = nullptr;
  OM_ask_referencing_objects(object, &n, &objects, nullptr);
  std::vector<OM_object_s*> referencers(objects, objects + n);
  SM_free(objects);
  return sorted(referencers);
}

TEST_F(ReferenceTest, ReplacingAnObjectTurnsItsReferencesAndExchangesTheTags) {
  OM_object_s* old_object = make();
  OM_object_s* new_object = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* c = make();
  OM_object_s* d = make();
  OM_set_pointer(a, c_.ptr, old_object);
  void* ps[] = {a, old_object, old_object};
  OM_set_pointers(b, c_.ptrs, 0, 3, ps);
  OM_add_link(c, c_.links, old_object);
  OM_set_tag(d, c_.tag, tag_of(old_object));
  OM_set_pointer(d, c_.opt_ptr, old_object);
  const unsigned old_tag = tag_of(old_object);
  const unsigned new_tag = tag_of(new_object);
  // The tag table keeps its own undo record beside the objects'.
  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int tag_mark = TAG_place_undo_mark(dm);
  const int mark = OM_place_undo_mark();
  OM_replace_object(old_object, new_object);
  EXPECT_EQ(new_object, OM_ask_pointer(a, c_.ptr));
  EXPECT_EQ((std::vector<void*>{a, new_object, new_object}),
            (std::vector<void*>{OM_ask_pointer_elem(b, c_.ptrs, 1, (const int[]){0}),
                                OM_ask_pointer_elem(b, c_.ptrs, 1, (const int[]){1}),
                                OM_ask_pointer_elem(b, c_.ptrs, 1, (const int[]){2})}));
  EXPECT_TRUE(OM_has_link(c, c_.links, new_object));
  EXPECT_FALSE(OM_has_link(c, c_.links, old_object));
  EXPECT_EQ(new_object, OM_ask_pointer(d, c_.opt_ptr));
  // The tags: the old tag now leads to the new object, and the tag field follows it.
  EXPECT_EQ(new_object, TAG_ask_pointer_of_tag(old_tag));
  EXPECT_EQ(old_object, TAG_ask_pointer_of_tag(new_tag));
  EXPECT_EQ(old_tag, tag_of(new_object));
  EXPECT_EQ(new_tag, tag_of(old_object));
  EXPECT_EQ(old_tag, OM_ask_tag(d, c_.tag));
  // The old object's referencers now refer to the new one.
  EXPECT_EQ(sorted({a, b, b, c, d, d}), sorted_referencers(new_object));
  EXPECT_EQ(0, BPM_count_all_backreferences(old_object));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  ASSERT_EQ(0, TAG_undo(dm, tag_mark));
  EXPECT_EQ(old_object, OM_ask_pointer(a, c_.ptr));
  EXPECT_TRUE(OM_has_link(c, c_.links, old_object));
  EXPECT_EQ(old_object, TAG_ask_pointer_of_tag(old_tag));
  EXPECT_EQ(old_tag, tag_of(old_object));
  EXPECT_EQ(6, BPM_count_all_backreferences(old_object));
  check_world();
}

TEST_F(ReferenceTest, ReplacingAnObjectKeepsTheNewObjectsOwnReferencers) {
  OM_object_s* old_object = make();
  OM_object_s* new_object = make();
  OM_object_s* a = make();
  OM_object_s* e = make();
  OM_set_pointer(a, c_.ptr, old_object);
  OM_set_pointer(e, c_.ptr, new_object);
  OM_replace_object(old_object, new_object);
  EXPECT_EQ(sorted({a, e}), sorted_referencers(new_object));
  EXPECT_TRUE(BPM_has_reference(e, new_object, att(c_.ptr)));
  EXPECT_EQ(0, BPM_count_all_backreferences(old_object));
  check_world();
  EXPECT_EQ(0, caught([&] { OM_set_pointer(e, c_.ptr, nullptr); }).code);
  EXPECT_FALSE(BPM_has_reference(e, new_object, att(c_.ptr)));
  check_world();
}

TEST_F(ReferenceTest, ReplacingAcrossTagFilesIsRefused) {
  OM_object_s* old_object = make();
  OM_object_s* elsewhere = make(0, second_root_);
  OM_object_s* a = make();
  OM_set_pointer(a, c_.ptr, old_object);
  const auto r = caught([&] { OM_replace_object(old_object, elsewhere); });
  char text[96];
  std::snprintf(text, sizeof text, "Bad arguments (%u, %u) to OM_replace_object",
                tag_of(old_object), tag_of(elsewhere));
  EXPECT_NE(std::string::npos, r.message.find(text)) << r.message;
  EXPECT_EQ(old_object, OM_ask_pointer(a, c_.ptr));
  // An object that is not tagged has no tag to exchange.
  const auto untagged = caught([&] { OM_replace_object(old_object, make_part()); });
  EXPECT_NE(std::string::npos, untagged.message.find("to OM_replace_object")) << untagged.message;
  check_world();
}

// ---- Subobjects ----

TEST_F(ReferenceTest, SubobjectsAreListedThroughArraysAndOptionalHolders) {
  OM_object_s* o = make();
  EXPECT_EQ(0, OM_get_all_subobjects(o, nullptr));
  OM_object_s** none = (OM_object_s**)&o;
  EXPECT_EQ(0, OM_get_all_subobjects(o, &none));
  EXPECT_EQ(nullptr, none);
  OM_object_s* s1 = make_part();
  OM_object_s* s2 = make_part();
  OM_object_s* s3 = make_part();
  OM_object_s* s4 = make_part();
  OM_object_s* s5 = make_part();
  OM_set_pointer(o, c_.sub, s1);
  void* parts[] = {s2, nullptr, s3};
  OM_set_pointers(o, c_.parts, 0, 3, parts);
  OM_set_pointer_elem(o, c_.opt_parts, s4, 1, (const int[]){0});
  OM_set_pointer_elem(o, c_.opt_parts, s5, 1, (const int[]){1});
  // Pointers that do not own what they point at are no subobjects.
  OM_set_pointer(o, c_.ptr, make());
  OM_set_pointer(o, c_.opt_ptr, make());
  OM_object_s** subobjects = nullptr;
  ASSERT_EQ(5, OM_get_all_subobjects(o, &subobjects));
  std::vector<OM_object_s*> got(subobjects, subobjects + 5);
  SM_free(subobjects);
  std::sort(got.begin(), got.end());
  std::vector<OM_object_s*> expected = {s1, s2, s3, s4, s5};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, got);
  EXPECT_EQ(5, OM_get_all_subobjects(o, nullptr));
}

// ---- Every pointer or ki-tag value ----

class AllValuesTest : public ReferenceTest {
 protected:
  std::vector<OM_object_s*> ask(OM_object_s* o, int class_id, bool descend) {
    OM_object_s** array = (OM_object_s**)&o;
    const int n = OM_ask_all_pointer_references(o, &array, class_id, descend);
    if (n == 0) {
      EXPECT_EQ(nullptr, array);
      return {};
    }
    std::vector<OM_object_s*> v(array, array + n);
    SM_free(array);
    return v;
  }
};

TEST_F(AllValuesTest, PointerValuesAreCollectedInOrderAndDescendReplacesSubobjects) {
  OM_object_s* o = make();
  EXPECT_TRUE(ask(o, OM_object_c, false).empty()) << "no pointer values: 0 and null";
  OM_object_s* x = make();
  OM_object_s* other = make(c_.other);
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* c = make();
  OM_object_s* w = make();
  OM_object_s* opt = make();
  OM_object_s* part = make_part();
  OM_set_pointer(o, c_.ptr, x);
  OM_set_pointer(o, c_.plain, other);
  OM_set_pointer_elem(o, c_.four, a, 1, (const int[]){0});
  OM_set_pointer_elem(o, c_.four, OM_ask_tombstone(), 1, (const int[]){2});
  OM_set_pointer_elem(o, c_.four, b, 1, (const int[]){3});
  void* ps[] = {c};
  OM_set_pointers(o, c_.ptrs, 0, 1, ps);
  OM_set_pointer(o, c_.sub, part);
  OM_set_pointer(part, c_.part_ptr, w);
  OM_set_pointer(o, c_.opt_ptr, opt);
  const std::vector<OM_object_s*> flat = ask(o, OM_object_c, false);
  EXPECT_EQ(7u, flat.size());
  EXPECT_NE(flat.end(), std::find(flat.begin(), flat.end(), part));
  EXPECT_EQ(flat.end(), std::find(flat.begin(), flat.end(), w));
  EXPECT_EQ(flat.end(), std::find(flat.begin(), flat.end(), (OM_object_s*)OM_ask_tombstone()));
  const std::vector<OM_object_s*> deep = ask(o, OM_object_c, true);
  EXPECT_EQ(7u, deep.size());
  EXPECT_EQ(deep.end(), std::find(deep.begin(), deep.end(), part));
  EXPECT_NE(deep.end(), std::find(deep.begin(), deep.end(), w));
  for (OM_object_s* p : {x, other, a, b, c, opt})
    EXPECT_NE(deep.end(), std::find(deep.begin(), deep.end(), p));
  // Elements of a fixed array come in element order.
  const auto ia = std::find(deep.begin(), deep.end(), a);
  const auto ib = std::find(deep.begin(), deep.end(), b);
  EXPECT_LT(ia, ib);
  EXPECT_EQ((std::vector<OM_object_s*>{other}), ask(o, c_.other, true));
}

TEST_F(AllValuesTest, SettingRewritesTheValuesInTheirOrderWithBackPointers) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  OM_object_s* z = make();
  OM_set_pointer(o, c_.ptr, x);
  void* ps[] = {y, z};
  OM_set_pointers(o, c_.ptrs, 0, 2, ps);
  const std::vector<OM_object_s*> before = ask(o, OM_object_c, true);
  ASSERT_EQ(3u, before.size());
  std::vector<OM_object_s*> reversed(before.rbegin(), before.rend());
  const int mark = OM_place_undo_mark();
  OM_set_all_pointer_references(o, reversed.data(), 3, OM_object_c, true);
  EXPECT_EQ(reversed, ask(o, OM_object_c, true));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, BPM_count_references(o, before[i]));
  // The field that held x holds the value at x's place in the reversed order, with its back
  // pointer.
  const size_t x_at = (size_t)(std::find(before.begin(), before.end(), x) - before.begin());
  ASSERT_LT(x_at, before.size());
  EXPECT_EQ(reversed[x_at], OM_ask_pointer(o, c_.ptr));
  EXPECT_TRUE(refers(o, reversed[x_at], c_.ptr));
  EXPECT_FALSE(refers(o, x, c_.ptr));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(before, ask(o, OM_object_c, true));
  EXPECT_EQ(x, OM_ask_pointer(o, c_.ptr));
  check_world();
  // Nothing to set for a count of 0.
  OM_place_undo_mark();
  OM_set_all_pointer_references(o, nullptr, 0, OM_object_c, true);
  EXPECT_TRUE(OM_is_at_undo_mark());
}

// The replacements are read from an array of exactly count entries: the sanitizer build
// would stop a read past it.
TEST_F(AllValuesTest, MoreValuesThanReplacementsIsRefusedWithoutReadingPastTheArray) {
  OM_object_s* o = make();
  void* ps[] = {make(), make(), make()};
  OM_set_pointers(o, c_.ptrs, 0, 3, ps);
  auto* two = new OM_object_s*[2]{make(), make()};
  const auto r = caught([&] { OM_set_all_pointer_references(o, two, 2, OM_object_c, false); });
  EXPECT_NE(std::string::npos, r.message.find("Too many pointers - can only set 2")) << r.message;
  delete[] two;
}

TEST_F(AllValuesTest, KiTagsAreEveryNonZeroValue) {
  OM_object_s* o = make();
  unsigned* array = (unsigned*)&o;
  EXPECT_EQ(0, OM_ask_all_ki_tag_references(o, &array, true));
  EXPECT_EQ(nullptr, array);
  OM_object_s* part = make_part();
  OM_set_pointer(o, c_.sub, part);
  const auto set_ki = [](OM_object_s* object, int attribute_id, int k, uint32_t value) {
    const OM_attribute_s* a = OM_ask_attribute_p(object->isa, attribute_id);
    OM__log_if_unlogged(object);
    std::memcpy((char*)object + a->offset + k * sizeof value, &value, sizeof value);
  };
  set_ki(o, c_.ki, 0, 5);
  set_ki(o, c_.kis, 0, 7);
  set_ki(o, c_.kis, 2, 9);
  set_ki(part, c_.part_ki, 0, 11);
  ASSERT_EQ(3, OM_ask_all_ki_tag_references(o, &array, false));
  std::vector<unsigned> flat(array, array + 3);
  SM_free(array);
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ((std::vector<unsigned>{5, 7, 9}), flat);
  ASSERT_EQ(4, OM_ask_all_ki_tag_references(o, &array, true));
  std::vector<unsigned> deep(array, array + 4);
  SM_free(array);
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ((std::vector<unsigned>{5, 7, 9, 11}), deep);
}

// A stub is written only with its stub reference: a replacement that is one is refused before
// anything changes, and a stub that is replaced takes its stub reference with it.
TEST_F(AllValuesTest, StubsAreNeverWrittenPlainlyAndAReplacedStubLosesItsReference) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_set_pointer(o, c_.ptr, x);
  OM_stub_s* s = stub();
  OM_set_unloaded_pointer(o, c_.plain, s, 0);
  const std::vector<OM_object_s*> before = ask(o, OM_object_c, false);
  ASSERT_EQ(2u, before.size());
  OM_object_s* with_stub[] = {(OM_object_s*)s, x};
  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int tag_mark = TAG_place_undo_mark(dm);
  const int mark = OM_place_undo_mark();
  const auto r =
      caught([&] { OM_set_all_pointer_references(o, with_stub, 2, OM_object_c, false); });
  EXPECT_NE(std::string::npos, r.message.find("creating ref to stub")) << r.message;
  EXPECT_TRUE(OM_is_at_undo_mark());
  OM_object_s* y = make();
  OM_object_s* plain[] = {y, y};
  const int stubs = OM_ask_world()->object_counts->values[OM_stub_c];
  OM_set_all_pointer_references(o, plain, 2, OM_object_c, false);
  EXPECT_EQ(y, OM_ask_pointer(o, c_.ptr));
  EXPECT_EQ(y, OM_ask_pointer(o, c_.plain));
  EXPECT_EQ(stubs - 1, OM_ask_world()->object_counts->values[OM_stub_c])
      << "the stub went with its last reference";
  EXPECT_TRUE(refers(o, y, c_.ptr));
  EXPECT_FALSE(refers(o, x, c_.ptr));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  ASSERT_EQ(0, TAG_undo(dm, tag_mark));
  EXPECT_EQ(before, ask(o, OM_object_c, false));
  EXPECT_NE(nullptr, OM__ask_stub_reference(s, o, offset(c_.plain)));
  EXPECT_EQ((void*)s, TAG_ask_pointer_of_tag(s->tag));
  check_world();
}

}  // namespace
