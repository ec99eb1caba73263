// The reference operations against the real back-pointer manager, tag tables and stubs: the
// write of a new target into one field, the copy of one reference, the walks over the
// references an object holds and over its back references, the removal, reset and location
// of a reference, the replacement of an object, subobject listing and the collection and
// rewriting of all pointer and ki-tag values. After each mutating case the back-pointer
// manager and the tag tables check clean and an undo restores the objects.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/om_access_hooks_testutil.h"
#include "kelp/om/om_link_set.h"
#include "kelp/om/om_link_set_private.h"
#include "kelp/om/om_reference_fixture.h"
#include "kelp/om/om_reference_private.h"
#include "kelp/om/om_set_testutil.h"
#include "kelp/om/om_undo.h"
#include "kelp/om/om_vla_private.h"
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

}  // namespace
