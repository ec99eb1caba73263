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
#include "kelp/om/om_file_history_private.h"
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

// The writes form a chain, each starting from the value the one before left, so both halves of
// OM__set_reference_target run. Going from x to y it takes x's record away before the store and
// adds y's after it. Going from y to the tombstone it removes without adding, and going from the
// tombstone to x it adds without removing.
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
  // This counts back references from all objects, not just from o. Zero holds because this field
  // held the one reference to y.
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), x);
  EXPECT_TRUE(refers(o, x, c_.tag));
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), nullptr);
  EXPECT_EQ(0u, tag_at(o, offset(c_.tag)));
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  // Without the Two-Way property no back pointer is kept.
  OM__set_reference_target(o, offset(c_.plain_tag), att(c_.plain_tag), x);
  // The stored value is x's tag as in the two-way field. The property decides the back pointer
  // alone, so the count on the next line stays 0.
  EXPECT_EQ(tag_of(x), tag_at(o, offset(c_.plain_tag)));
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  check_world();
  // One undo takes back the writes to both fields. Neither was set before the mark, so both return
  // to 0.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(0u, tag_at(o, offset(c_.tag)));
  EXPECT_EQ(0u, tag_at(o, offset(c_.plain_tag)));
  check_world();
}

// The pointer is set to x before the mark, so the undo at the end has a non-null target to
// restore. It must bring back x's back pointer as well as the field, and leave none on y.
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
  // A pointer field holds the tombstone's address itself, where a tag field holds its tag.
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

// OM__set_reference_target compares the old value with the new one and returns before it touches
// the back pointers or the undo log. Both branches are covered, with a target and with null. For a
// null target the tag branch compares 0 with 0.
TEST_F(SetReferenceTargetTest, TheValueAlreadyHeldChangesNothingAndLogsNothing) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_set_pointer(o, c_.ptr, x);
  OM_set_tag(o, c_.tag, tag_of(x));
  OM_place_undo_mark();
  // The hooks are installed after the fields are filled, so the calls they record can come from
  // the four writes below alone.
  CountingHooks hooks;
  OM__set_reference_target(o, offset(c_.ptr), att(c_.ptr), x);
  OM__set_reference_target(o, offset(c_.tag), att(c_.tag), x);
  OM__set_reference_target(o, offset(c_.plain), att(c_.plain), nullptr);
  OM__set_reference_target(o, offset(c_.plain_tag), att(c_.plain_tag), nullptr);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  // Had a write reached OM__log_if_unlogged, the state would have moved past the mark placed
  // above, even if the same bytes were stored.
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
  // Four records stand for two array elements, the optional pointer and the optional tag. The same
  // target twice in one array counts twice.
  ASSERT_EQ(4, BPM_count_all_backreferences(x));
  const int mark = OM_place_undo_mark();

  // The field in o holds the address of the array object. The reference to change lies in that
  // object, so the offset passed on is measured from the start of the array and not from o.
  auto* vla = (OM_pointer_vla_s*)pointer_at(o, offset(c_.ptrs));
  const int second = (int)((char*)&vla->values[1] - (char*)vla);
  CountingHooks hooks;
  OM__set_reference_target((OM_object_s*)vla, second, att(c_.ptrs), y);
  OM_opt_att_value_s* p = holder(o, c_.opt_ptr);
  // For an optional attribute the object passed is the holder, with the offset of the value inside
  // it. The attribute is still the one of o's class, since it tells the type and whether the
  // reference is two-way.
  OM__set_reference_target((OM_object_s*)p, OM__opt_att_value_offset(p), att(c_.opt_ptr), y);
  OM_opt_att_value_s* t = holder(o, c_.opt_tag);
  OM__set_reference_target((OM_object_s*)t, OM__opt_att_value_offset(t), att(c_.opt_tag), y);
  const void* ptrs = att(c_.ptrs);
  const void* opt_ptr = att(c_.opt_ptr);
  const void* opt_tag = att(c_.opt_tag);
  // In each pair the removal comes first, because it runs before the store and the add runs after
  // it. The object in the calls is o, not the array or holder that was passed in, because
  // OM__back_pointer_owner finds the owner first.
  const Calls expected = {{"remove", o, x, ptrs}, {"add", o, y, ptrs},
                          {"remove", o, x, opt_ptr}, {"add", o, y, opt_ptr},
                          {"remove", o, x, opt_tag}, {"add", o, y, opt_tag}};
  EXPECT_EQ(expected, hooks.calls) << describe(hooks.calls);
  // The array is written in place, so vla still points to it, and the neighbouring element keeps
  // x.
  EXPECT_EQ(y, vla->values[1]);
  EXPECT_EQ(x, vla->values[0]);
  EXPECT_EQ(y, OM_ask_pointer(o, c_.opt_ptr));
  EXPECT_EQ(tag_of(y), OM_ask_tag(o, c_.opt_tag));
  ASSERT_TRUE(OM_undo(mark));
  check_world();
}

// The previous case looks at the calls made, this one at the counts that result. From o to x there
// are three references at first: two elements and the optional pointer. Two of them move to y,
// which leaves 1 for x and 2 for y, and the undo brings back 3 and 0.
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

// A link set attribute has the relation type, so the write goes through OM__replace_link_in_slot
// instead of a plain store. That call treats the object passed as the set itself, so the set must
// be passed here and not o.
TEST_F(SetReferenceTargetTest, ALinkSetSlotIsReplacedThroughTheSet) {
  OM_object_s* o = make();
  OM_object_s* a = make();
  OM_object_s* b = make();
  OM_object_s* n = make();
  OM_add_link(o, c_.links, a);
  OM_add_link(o, c_.links, b);
  const int mark = OM_place_undo_mark();
  OM_link_set_vla_s* set = *OM__ask_link_set_field(o, c_.links, nullptr, false);
  // The slot is looked up because a hashed set decides where a member lies. The assertion stops
  // the case before a negative index could be turned into an offset.
  const int slot = OM__index_in_link_set(set, a);
  ASSERT_GE(slot, 0);
  OM__set_reference_target((OM_object_s*)set, OM__link_set_slot_offset(slot), att(c_.links), n);
  // Hashed: the new member is where its probes find it, the old one is gone.
  EXPECT_TRUE(OM_has_link(o, c_.links, n));
  EXPECT_FALSE(OM_has_link(o, c_.links, a));
  EXPECT_TRUE(OM_has_link(o, c_.links, b));
  // A replacement takes one member out and puts one in, so the count stays at 2.
  EXPECT_EQ(2, OM_ask_link_count(o, c_.links));
  EXPECT_FALSE(refers(o, a, c_.links));
  EXPECT_TRUE(refers(o, n, c_.links));
  omtest::CapturedCheck check;
  // The check looks at the structure of the set, which the membership questions above could miss.
  // Its captured text is printed if it reports anything.
  EXPECT_EQ(0, OM__check_link_set(set, &check.control)) << check.text;
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_TRUE(OM_has_link(o, c_.links, a));
  EXPECT_FALSE(OM_has_link(o, c_.links, n));
  check_world();
}

// With the set marked unhashed, the new member stays in the very slot the old one held, whatever
// its hash. The back pointers move all the same, because OM__set_reference_target handles them
// around the slot replacement and not as part of it.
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
  // Membership is asked only after the rehash. Until then a probe for n may start at a slot that
  // does not lead to it.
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
    // The file id is stored straight into the object, and a plain store logs nothing by itself.
    // The object must therefore be logged first.
    OM__log_if_unlogged((OM_object_s*)h);
    h->file_id = stub_file_;
    EXPECT_EQ(nullptr, OM__add_referenced_save_history(root, h));
    return h;
  }
  OM_stub_reference_s* stub_reference(OM_stub_s* s, OM_object_s* o, int attribute_id) {
    // A stub reference is found by the stub, the object that refers to it and the offset of the
    // field. One object can therefore have several for the same stub, one for each field. Null
    // means that the field has none.
    return OM__ask_stub_reference(s, o, offset(attribute_id));
  }
};

// Each refusal comes before anything is written: nothing is logged and the destination and its
// back pointer stay as they were.
TEST_F(CopyRefTest, EveryRefusalRaisesBeforeAnythingIsWritten) {
  // The objects are set up so that a refusal has something to damage: to's pointer holds y with a
  // back pointer. Both pointer arrays have two elements, which makes 2 the first subscript past
  // the end. The tag array and the optional attributes are left unset on purpose, for the cases
  // with range 0..-1 and those that are not present.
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
  // The cases go from the attribute to the element: class, type, number of dimensions, subscript,
  // and presence of an optional value. A negative subscript of a variable array is reported with
  // an open range, "0..", and one past the end with the array's present length, so two elements
  // give "0..1". A fixed array reports its declared range, 0..3 for four elements.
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
    // A new mark for each case ties the question whether anything was logged to that case alone.
    // It is removed at the end of the round so that marks do not pile up.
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
    // An absent optional destination must not gain a holder from a copy that was refused.
    EXPECT_FALSE(OM_is_opt_att_present(to, c_.opt_tag));
    OM_remove_undo_mark(mark);
  }
  check_world();
}

// The steps build on each other, and the comments on the counts further down depend on their
// order. What is set before the mark, x's tag in from and y in to, is what the undo must restore.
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
  // The source field was not set in this case, so it reads as null.
  EXPECT_EQ(0u, OM_ask_tag(to, c_.tag));
  EXPECT_FALSE(refers(to, x, c_.tag));
  // Tag to tag into an optional holder, pointer to pointer into an array element.
  OM_set_tag(to, c_.opt_tag, 0);
  // The write of 0 just above makes the holder. Without it this copy would be refused with 580152,
  // because an absent optional attribute is no destination.
  OM_copy_ref(from, c_.tag, 0, from, to, c_.opt_tag, 0);
  EXPECT_EQ(tag_of(x), OM_ask_tag(to, c_.opt_tag));
  EXPECT_TRUE(refers(to, x, c_.opt_tag));
  void* two[] = {y, y};
  OM_set_pointers(to, c_.ptrs, 0, 2, two);
  // The array was given two elements first, since a copy can replace an element but not append
  // one: subscript 1 is valid here and 2 would be refused.
  OM_copy_ref(to, c_.ptr, 0, to, to, c_.ptrs, 1);
  const int first[] = {0}, second[] = {1};
  EXPECT_EQ(y, OM_ask_pointer_elem(to, c_.ptrs, 1, first));
  EXPECT_EQ(x, OM_ask_pointer_elem(to, c_.ptrs, 1, second));
  // The array now holds y and x, and to's pointer field has held x since the first copy. Element 0
  // is thus the one reference from to to y.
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
  // The record for to's pointer went when the tombstone overwrote it, and the one for from's tag
  // went with the copy just above. The record for to's tag went earlier, with the null copy.
  EXPECT_EQ(2, BPM_count_all_backreferences(x)) << "to's opt_tag and ptrs[1] are left";
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(y, OM_ask_pointer(to, c_.ptr));
  EXPECT_EQ(0u, OM_ask_tag(to, c_.tag));
  EXPECT_EQ(tag_of(x), OM_ask_tag(from, c_.tag));
  EXPECT_TRUE(refers(to, y, c_.ptr));
  EXPECT_FALSE(refers(to, x, c_.ptr));
  // The holder was made after the mark, so the undo removes the whole holder and not just its
  // value.
  EXPECT_FALSE(OM_is_opt_att_present(to, c_.opt_tag));
  check_world();
}

// A stub reference carries its version and history only into a root object that keeps that
// very history for the stub's file.
TEST_F(CopyRefTest, AStubReferenceKeepsItsVersionOnlyUnderTheSameHistory) {
  // Both root objects keep a history of the same file, but they are two different history objects.
  // Version 7 belongs to the first. The copy to near may carry it over, while the copy to far must
  // not, although the file is the same.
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
  // Far starts at version 0 and names the history of its own root object, not the one the source
  // refers to.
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
  // A tag field stores the stub's own tag, and the stub reference is made for it just as for a
  // pointer field.
  EXPECT_EQ(s->tag, OM_ask_tag(lone, c_.tag));
  // Overwriting a stub drops the destination's stub reference.
  OM_copy_ref(lone, c_.plain, 0, lone, near, c_.ptr, 0);
  // The plain field of lone was never set, so null is copied over the stub. The stub reference
  // must go together with the value, or it would describe a field that no longer points to the
  // stub.
  EXPECT_EQ(nullptr, stub_reference(s, near, c_.ptr));
  EXPECT_EQ(nullptr, OM_ask_pointer(near, c_.ptr));
  // The plain fields of from and far still hold the stub, but they keep no back pointers and do
  // not count.
  EXPECT_EQ(1, BPM_count_all_backreferences((OM_object_s*)s)) << "lone's tag is left";
  EXPECT_TRUE(refers(lone, (OM_object_s*)s, c_.tag));
  check_world();
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(nullptr, stub_reference(s, near, c_.ptr));
  EXPECT_EQ(nullptr, stub_reference(s, far, c_.plain));
  // This stub reference was made before the mark, so the undo must leave it in place while it
  // removes those of the copies.
  EXPECT_NE(nullptr, stub_reference(s, from, c_.plain));
  check_world();
}

// Records the events while an instance is alive. The callback signature has no argument for caller
// data, so the list is static and shared by all instances, and two alive at once would mix their
// events. The constructor empties the list before it registers, and the destructor unregisters so
// that later cases are not recorded.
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
  // The recorder starts after the source was given its stub, so that event is not in the list. The
  // two copies go to different fields, because a second copy into the same field would find the
  // value already there.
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
  // The stub pointer lies in the first element of the array, but the stub reference of from
  // belongs to the offset of its plain field. A lookup for the array's offset finds nothing, and
  // the copy must raise rather than make up a version.
  const auto r = caught([&] { OM_copy_ref(from, c_.four, 0, from, to, c_.ptr, 0); });
  EXPECT_NE(std::string::npos,
            r.message.find("did not find expected stub reference for from object &"))
      << r.message;
  EXPECT_TRUE(OM_is_at_undo_mark());
  EXPECT_EQ(y, OM_ask_pointer(to, c_.ptr));
  // The bytes were put there without any bookkeeping and are cleared the same way, so the object
  // is not left with a stub pointer that has no stub reference.
  std::memset((char*)from + offset(c_.four), 0, sizeof s);
}

// Source and destination share one stub reference here. A copy that dropped the destination's
// before reading the source's would lose it. Version 3 is used because a newly made stub reference
// could have version 0 and hide the loss.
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

}  // namespace
