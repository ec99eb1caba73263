// Deleting and unloading objects in the meta world: what is freed and in which order, the
// references taken out on the way, the checks, the world's deletion list, and undo.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/om/access/om_access_fixture.h"
#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using om_access_test::address;
using om_access_test::attribute_of;
using om_access_test::field_of;
using om_access_test::HookCall;
using om_access_test::instances;
using om_access_test::is_freed;
using testkit::caught;

constexpr int kInternal = ERROR_code_internal;

// Each test gets newly made access classes in c_, which is why some tests can expect an instance
// count of exactly zero. The helpers below build the ownership graphs that the tests then delete.
class DeleteTest : public testkit::om::MetaWorldTest {
 protected:
  // The peers are untagged: their Two-Way references are not recorded.
  om_access_test::UntrackedBackPointers untracked_;
  // The base goes first because the classes are created in the object world that it prepares.
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = om_access_test::make_access_classes();
  }
  // The predeletion function and the traverse check are process-wide settings, so they are cleared
  // even when a test stops at a failed assertion. A callback left installed would hold a pointer
  // to a dead local counter, and the next test that installs one would get the internal error.
  void TearDown() override {
    OM_set_predeletion_fn(nullptr, nullptr);
    OM_set_traverse_on_delete_check(false);
    MetaWorldTest::TearDown();
  }

  OM_object_s* new_owner() { return OM_create_object(c_.owner); }
  OM_object_s* new_part() { return OM_create_object(c_.part); }

  // The attribute is looked up in the owner class, so the offset is valid only for instances of
  // that class.
  int offset_of(int attribute) { return attribute_of(c_.owner, attribute)->offset; }

  // Stores into the owner's pointer attribute by the store rule.
  void store(OM_object_s* owner, int attribute, void* value) {
    OM__store_pointer(owner, offset_of(attribute), attribute_of(c_.owner, attribute), value,
                      true);
  }

  // Gives the owner's variable attribute an array of n zero elements.
  OM_variable_object_s* give_array(OM_object_s* owner, int attribute, int n) {
    const OM_attribute_s* a = attribute_of(c_.owner, attribute);
    // The last three numbers are the start, the count taken out and the count put in: 0, 0, n on
    // no array yields n new elements, while 0, 1, 0 on an existing array drops its first one.
    OM_variable_object_s* v =
        OM__adjust_vla(a, OM__ask_vla_class_of_attribute(a), nullptr, 0, 0, n);
    OM__store_vla(owner, (OM_variable_object_s**)((char*)owner + a->offset), v);
    return v;
  }

  om_access_test::AccessClasses c_;
};

// Points at a vector local to the running test. A test must set it before it installs
// record_deletion, which dereferences it unchecked.
std::vector<OM_object_s*>* seen = nullptr;
// Keeps the order in seen and the number of calls in the int behind data, so a test also sees that
// its data pointer was passed through.
void record_deletion(OM_object_s* object, void* data) {
  seen->push_back(object);
  ++*(int*)data;
}

TEST_F(DeleteTest, AnOwnerGoesFirstThenWhatItOwnsInTheOrderFoundAndAllIsFreed) {
  // Strings and string arrays are system classes that may already have instances, so these counts
  // are compared with a starting value, unlike those of the test's own classes.
  const int strings = instances(OM_string_c);
  const int string_arrays = instances(OM_string_vla_c);
  OM_object_s* owner = new_owner();
  OM_object_s* part = new_part();
  auto* names = (OM_string_vla_s*)give_array(owner, c_.names, 2);
  names->values[0] = OM_create_string("left");
  names->values[1] = OM_create_string("a name no other object shares");
  store(owner, c_.sub, part);
  // The store rule has made the owner the part's subobject_owner; without that link the deletion
  // would have no owned part to follow.
  ASSERT_EQ(owner, ((OM_subobject_s*)part)->subobject_owner);
  ASSERT_EQ(strings + 2, instances(OM_string_c));

  std::vector<OM_object_s*> order;
  seen = &order;
  int calls = 0;
  OM_set_predeletion_fn(record_deletion, &calls);
  OM_delete_object(owner);

  // Three calls for five freed objects: the owner, the array and the part are reported, but the
  // two strings are not. Their release shows only in the instance count below.
  ASSERT_EQ(3u, order.size());
  EXPECT_EQ(owner, order[0]);
  // The owner's references in field order: the string array before the subobject.
  const bool array_first = offset_of(c_.names) < offset_of(c_.sub);
  // The expected order is derived from the field offsets, so the test holds whichever way the
  // class lays out the two fields.
  EXPECT_EQ(array_first ? (OM_object_s*)names : part, order[1]);
  EXPECT_EQ(array_first ? part : (OM_object_s*)names, order[2]);
  EXPECT_EQ(3, calls);
  for (const OM_object_s* o : order) EXPECT_TRUE(is_freed(o)) << address(o);
  EXPECT_EQ(strings, instances(OM_string_c));
  EXPECT_EQ(string_arrays, instances(OM_string_vla_c));
  EXPECT_EQ(0, instances(c_.owner));
  EXPECT_EQ(0, instances(c_.part));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(DeleteTest, TwoHundredOwnedSubobjectsSpillTheListAndAllAreFreed) {
  OM_object_s* owner = new_owner();
  auto* parts = (OM_pointer_vla_s*)give_array(owner, c_.parts, 200);
  std::vector<OM_object_s*> made;
  // The parts are written straight into the array, bypassing the store rule, so their owner must
  // be set by hand. It is the array, not the object that has the attribute.
  for (int i = 0; i < 200; ++i) {
    OM_object_s* p = new_part();
    ((OM_subobject_s*)p)->subobject_owner = (OM_object_s*)parts;
    parts->values[i] = p;
    made.push_back(p);
  }
  // A first deletion fills the class caches of the persistent area.
  OM_object_s* warm = new_owner();
  store(warm, c_.sub, new_part());
  OM_delete_object(warm);
  // Taken after the warm-up deletion, so that blocks kept by the class caches are already counted
  // and only a leaked list could raise the number.
  const uint64_t blocks = testkit::live_blocks(SM_persistent_area);
  std::vector<OM_object_s*> order;
  seen = &order;
  int calls = 0;
  OM_set_predeletion_fn(record_deletion, &calls);
  OM_delete_object(owner);
  // The owner, its array and 200 parts: past the 128 slots kept inline.
  ASSERT_EQ(202u, order.size());
  EXPECT_EQ(owner, order[0]);
  EXPECT_EQ((OM_object_s*)parts, order[1]);
  // The owner and its array take places 0 and 1, so part i is expected at 2 + i, in the order of
  // the array's elements.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(made[i], order[2 + i]) << i;
    EXPECT_TRUE(is_freed(made[i])) << i;
  }
  EXPECT_EQ(0, instances(c_.part));
  EXPECT_EQ(blocks, testkit::live_blocks(SM_persistent_area)) << "the spilled list was not freed";
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(DeleteTest, WhatIsNoLiveObjectIsRefusedBeforeAnyChange) {
  // The copy is made first: the freed block would be handed out again.
  OM_object_s* copy = new_owner();
  // The flag is set by hand on an ordinary live object, so the refusal can only come from the flag
  // and not from a bad class.
  copy->om_flags |= OM_copy_flag;
  OM_object_s* freed = new_owner();
  OM_delete_object(freed);
  // A zeroed record on the stack whose class id names no class; it never came from the object
  // heap.
  alignas(8) OM_storable_object_s bad{};
  bad.isa = 30000;
  const struct {
    const char* name;
    OM_object_s* object;
    int code;
    std::string text;
  } rows[] = {
      {"freed", freed, 580013, "Attempt to free already free object at &" + address(freed)},
      {"bad class id", (OM_object_s*)&bad, 580014,
       "Attempt to free bad object at &" + address(&bad) + " isa 30000"},
      {"storage-manager copy", copy, 580014,
       "Attempt to free SM copy of object at &" + address(copy)},
  };
  std::vector<OM_object_s*> order;
  seen = &order;
  int calls = 0;
  OM_set_predeletion_fn(record_deletion, &calls);
  // Both entry points run on each row, because unloading must refuse the same objects with the
  // same codes and texts as deleting.
  for (const auto& r : rows) {
    for (const auto& entry : {"delete", "unload"}) {
      SCOPED_TRACE(std::string(r.name) + " " + entry);
      const int owners = instances(c_.owner);
      const auto e = caught([&] {
        if (std::string(entry) == "delete")
          OM_delete_object(r.object);
        else
          OM_unload_object(r.object);
      });
      EXPECT_EQ(r.code, e.code);
      EXPECT_NE(std::string::npos, e.message.find(r.text)) << e.message;
      EXPECT_EQ(owners, instances(c_.owner));
    }
  }
  // An empty list after six refused calls shows that none of them got as far as deleting contents.
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(is_freed(copy));
  // Nothing for NULL.
  OM_delete_object(nullptr);
  OM_unload_object(nullptr);
  EXPECT_TRUE(order.empty());
}

// The two functions add 1 and 100, so each counter shows which function ran and how often.
void first_fn(OM_object_s*, void* data) { ++*(int*)data; }
void second_fn(OM_object_s*, void* data) { *(int*)data += 100; }

TEST_F(DeleteTest, OnlyOnePredeletionFunctionAtATime) {
  int first = 0, second = 0;
  OM_set_predeletion_fn(first_fn, &first);
  // The refused call must leave the first function installed with its own data, which the deletion
  // below confirms: first becomes 1 and second stays 0.
  const auto e = caught([&] { OM_set_predeletion_fn(second_fn, &second); });
  EXPECT_EQ(kInternal, e.code);
  EXPECT_NE(std::string::npos, e.message.find("Predeletion function already registered"));
  OM_delete_object(new_owner());
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second);
  // NULL removes it, and then another may come.
  OM_set_predeletion_fn(nullptr, nullptr);
  OM_set_predeletion_fn(second_fn, &second);
  OM_delete_object(new_owner());
  EXPECT_EQ(1, first);
  EXPECT_EQ(100, second);
}

TEST_F(DeleteTest, TheTraverseOnDeleteNoteNamesTheArrayOnlyWithTheCheckOn) {
  // The check is set anew in each pass. The array is freed either way, since the check adds a note
  // and does not change the deletion.
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "check on" : "check off");
    OM_object_s* owner = new_owner();
    OM_variable_object_s* watched = give_array(owner, c_.watched, 3);
    OM_set_traverse_on_delete_check(check);
    om_access_test::NoteCapture capture;
    OM_delete_object(owner);
    // The text holds the array's address, so the note is matched to this very array. With the
    // check on, other notes are tolerated; with it off, there must be none.
    const std::string note = "OM_delete_object called directly on object &" + address(watched) +
                             " with traverse_on_delete references";
    bool found = false;
    for (const std::string& n : capture.notes()) found = found || n == note;
    EXPECT_EQ(check, found);
    if (!check) {
      EXPECT_TRUE(capture.notes().empty());
    }
    EXPECT_TRUE(is_freed(watched));
  }
}

TEST_F(DeleteTest, DeletionDuringACheckedTraversalWaitsOnTheWorldList) {
  OM_object_s* owner = new_owner();
  OM_object_s* part = new_part();
  store(owner, c_.sub, part);
  // A marking traversal is imitated by hand: the flag on the object and the global count of marks
  // must go up together, as deletion takes both back.
  owner->om_flags |= OM__traversal_mark_flag;
  ++OM__number_of_traversal_marks;
  const int marks = OM__number_of_traversal_marks;
  OM_world_s* world = OM_ask_world();
  // This bit makes the world look as if a checked traversal were running, which is what holds back
  // the freeing of a marked object.
  world->state |= 0x1;
  OM_delete_object(owner);
  // Examined but not freed; the pushed object lost its mark.
  EXPECT_FALSE(is_freed(owner));
  EXPECT_FALSE(is_freed(part));
  EXPECT_EQ(0, owner->om_flags & OM__traversal_mark_flag);
  EXPECT_EQ(marks - 1, OM__number_of_traversal_marks);
  // The instance count falls when the object is examined, although its storage is still held on
  // the world's list.
  EXPECT_EQ(0, instances(c_.owner));
  // The list is finished only once the traversal has ended.
  OM__delete_object(nullptr);
  EXPECT_FALSE(is_freed(owner));
  world->state &= ~0x1;
  // With the bit cleared, the same call with NULL now frees what the earlier one had to leave.
  OM__delete_object(nullptr);
  EXPECT_TRUE(is_freed(owner));
  EXPECT_TRUE(is_freed(part));
  EXPECT_EQ(0, OM_check_storage());
  // An unmarked top during a checked traversal is deleted at once.
  world->state |= 0x1;
  OM_object_s* other = new_owner();
  OM_delete_object(other);
  world->state &= ~0x1;
  EXPECT_TRUE(is_freed(other));
}

TEST_F(DeleteTest, AnUndoBringsEveryDeletedObjectBackAtItsAddress) {
  OM_object_s* owner = new_owner();
  OM_object_s* part = new_part();
  auto* names = (OM_string_vla_s*)give_array(owner, c_.names, 1);
  names->values[0] = OM_create_string("kept by undo");
  // The pointer is kept apart from the array, because after the undo both the string's address and
  // the array's reference to it are checked.
  OM_string_s* name = names->values[0];
  store(owner, c_.sub, part);
  const int owners = instances(c_.owner);
  const int parts = instances(c_.part);
  // The mark comes after the whole graph is built, so the undo takes back the deletion alone and
  // not the creation of the objects.
  const int mark = OM_place_undo_mark();
  OM_delete_object(owner);
  ASSERT_TRUE(is_freed(owner));
  ASSERT_TRUE(OM_undo(mark));
  // The pointers taken before the deletion are read again here, which works only because the undo
  // restores each object in place.
  EXPECT_EQ(c_.owner, owner->isa);
  EXPECT_EQ(c_.part, part->isa);
  EXPECT_EQ(OM_string_vla_c, names->isa);
  EXPECT_EQ(OM_string_c, name->isa);
  EXPECT_EQ(name, names->values[0]);
  EXPECT_STREQ("kept by undo", name->values);
  EXPECT_EQ(part, field_of(owner, offset_of(c_.sub)));
  EXPECT_EQ((void*)names, field_of(owner, offset_of(c_.names)));
  EXPECT_EQ(owner, ((OM_subobject_s*)part)->subobject_owner);
  EXPECT_EQ(owners, instances(c_.owner));
  EXPECT_EQ(parts, instances(c_.part));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(DeleteTest, BackPointersLeaveWithTheObjectButNotInAnUnloadingDeletion) {
  // The peers are referred to but not owned, so the same two serve all three passes and must
  // outlive each deletion.
  OM_object_s* peer = OM_create_object(c_.peer);
  OM_object_s* other = OM_create_object(c_.peer);
  enum Way { kDelete, kUnload, kUnloadingDeletion };
  for (const Way way : {kDelete, kUnload, kUnloadingDeletion}) {
    SCOPED_TRACE(way);
    OM_object_s* owner = new_owner();
    store(owner, c_.friend_, peer);
    auto* links = (OM_pointer_vla_s*)give_array(owner, c_.links, 3);
    // Element 1 stays null and element 2 is the tombstone, so of the three elements only this one
    // may cause a remove call.
    links->values[0] = other;
    links->values[2] = OM_ask_tombstone();
    // Installed after the stores, so that it counts only the calls made by the deletion.
    om_access_test::CountingHooks hooks;
    if (way == kDelete) OM_delete_object(owner);
    if (way == kUnload) OM_unload_object(owner);
    if (way == kUnloadingDeletion) OM__unload_delete_object(owner, true);
    // Stays empty for the unloading deletion, which must call no hook at all.
    std::vector<HookCall> expected;
    if (way != kUnloadingDeletion) {
      // The owner's own field first; the array's elements when the array's turn comes, taken
      // out against the array's owner, and never for the tombstone.
      expected = {{"remove", owner, peer, nullptr}, {"remove", owner, other, nullptr}};
    }
    EXPECT_EQ(expected, hooks.calls) << om_access_test::describe(hooks.calls);
    EXPECT_TRUE(is_freed(owner));
    EXPECT_TRUE(is_freed(links));
    EXPECT_FALSE(is_freed(peer));
    EXPECT_FALSE(OM_is_unload_in_progress());
  }
}

TEST_F(DeleteTest, ShrinkingAnArrayOfOwnedSubobjectsDeletesTheReleasedOnes) {
  OM_object_s* owner = new_owner();
  auto* parts = (OM_pointer_vla_s*)give_array(owner, c_.parts, 3);
  OM_object_s* made[3];
  for (int i = 0; i < 3; ++i) {
    made[i] = new_part();
    ((OM_subobject_s*)made[i])->subobject_owner = (OM_object_s*)parts;
    parts->values[i] = made[i];
  }
  const OM_attribute_s* a = attribute_of(c_.owner, c_.parts);
  // Takes one element out at position 0 and puts none in, so three parts become two. The result
  // may be another array than the one passed in, so the checks on ownership use the result.
  OM_variable_object_s* result =
      OM__adjust_vla(a, OM_pointer_vla_c, (OM_variable_object_s*)parts, 0, 1, 0);
  EXPECT_TRUE(is_freed(made[0]));
  EXPECT_FALSE(is_freed(made[1]));
  EXPECT_FALSE(is_freed(made[2]));
  // The kept parts are owned by the array that now holds them.
  EXPECT_EQ(result, (OM_variable_object_s*)((OM_subobject_s*)made[1])->subobject_owner);
  EXPECT_EQ(result, (OM_variable_object_s*)((OM_subobject_s*)made[2])->subobject_owner);
  EXPECT_EQ(2, instances(c_.part));
}

}  // namespace
