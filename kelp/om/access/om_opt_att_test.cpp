// Holders of optional attributes: the chain from the object, finding, creating, testing and
// removing holders, and undo.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_fixture.h"
#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_opt_att_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using om_access_test::address;
using om_access_test::attribute_of;
using om_access_test::CountingHooks;
using om_access_test::describe;
using om_access_test::field_of;
using om_access_test::HookCall;
using om_access_test::instances;
using om_access_test::is_freed;
using testkit::caught;

// Gives each test a fresh object of the owner class with an empty holder chain. Tests make holders
// through holder(), read the start of the chain through head(), and compare both with what the
// public calls report.
class OptAttTest : public testkit::om::MetaWorldTest {
 protected:
  // The peers are untagged: their Two-Way references are not recorded.
  om_access_test::UntrackedBackPointers untracked_;
  // The base set-up comes first because the access classes are made in the world it provides. The
  // object and the class record in turn need c_.owner.
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = om_access_test::make_access_classes();
    object_ = OM_create_object(c_.owner);
    klass_ = OM_ask_class_of_class_id(c_.owner);
  }

  const OM_attribute_s* att(int attribute) { return attribute_of(c_.owner, attribute); }
  // With create false this only searches and gives null when there is no holder; with create true
  // it makes a missing one at the head of the chain.
  OM_opt_att_value_s* holder(int attribute, bool create = false) {
    return OM__find_opt_att_value(object_, klass_, att(attribute), create);
  }
  // Reads the chain field straight from the object's memory, at the offset the class record gives,
  // so it checks the links without going through the finder under test.
  OM_opt_att_value_s* head() {
    const auto* h = (const OM_attribute_s*)klass_->om_opt_att_values_att;
    return (OM_opt_att_value_s*)field_of(object_, h->offset);
  }

  om_access_test::AccessClasses c_;
  OM_object_s* object_ = nullptr;
  OM_class_s* klass_ = nullptr;
};

TEST_F(OptAttTest, ANewObjectHasNoHoldersAndForeignAttributesAreNeverPresent) {
  // head() takes its offset from this attribute, so the test stops here if the class has none.
  ASSERT_NE(nullptr, klass_->om_opt_att_values_att);
  for (int a : {c_.opt_int, c_.opt_ptr, c_.opt_parts}) {
    EXPECT_FALSE(OM_is_opt_att_present(object_, a)) << OM_ask_attribute_name(a);
    EXPECT_EQ(nullptr, holder(a));
  }
  // The lookups above must not have made a holder as a side effect.
  EXPECT_EQ(nullptr, head());
  // An attribute the class does not have: absent, and removing it does nothing, silently.
  om_access_test::NoteCapture capture;
  EXPECT_FALSE(OM_is_opt_att_present(object_, c_.peer_only));
  OM_remove_opt_att(object_, c_.peer_only);
  EXPECT_TRUE(capture.notes().empty());
}

// Follows the chain through creation and both kinds of removal. A holder's owner is whatever
// stands before it: the object for the head, the preceding holder for the others. Each removal
// therefore has to mend an owner link as well as a next link.
TEST_F(OptAttTest, TheNewestHolderIsTheHeadAndRemovingTheHeadReparentsTheRest) {
  OM_opt_att_value_s* first = holder(c_.opt_int, true);
  OM_opt_att_value_s* second = holder(c_.opt_ptr, true);
  EXPECT_EQ(OM__opt_att_value_class(OM_int_type, false), first->isa);
  EXPECT_EQ(OM__opt_att_value_class(OM_pointer_type, false), second->isa);
  // The chain is now object, second, first: the later holder went in front and took over the
  // object's field.
  EXPECT_EQ(second, head());
  EXPECT_EQ(first, second->next);
  EXPECT_EQ(nullptr, first->next);
  EXPECT_EQ(object_, second->subobject_owner);
  EXPECT_EQ((OM_object_s*)second, first->subobject_owner);
  EXPECT_EQ(att(c_.opt_int), first->attr_p);
  EXPECT_EQ(att(c_.opt_ptr), second->attr_p);
  EXPECT_TRUE(OM_is_opt_att_present(object_, c_.opt_int));
  EXPECT_TRUE(OM_is_opt_att_present(object_, c_.opt_ptr));
  // Finding again gives the same holder, creation or not.
  EXPECT_EQ(first, holder(c_.opt_int, true));

  // Taking out the head must put first into the object's field and make the object its owner;
  // otherwise first would still name the freed holder as its owner.
  OM_remove_opt_att(object_, c_.opt_ptr);
  EXPECT_TRUE(is_freed(second));
  EXPECT_EQ(first, head());
  EXPECT_EQ(object_, first->subobject_owner);
  EXPECT_FALSE(OM_is_opt_att_present(object_, c_.opt_ptr));
  EXPECT_TRUE(OM_is_opt_att_present(object_, c_.opt_int));

  // Removing a holder behind the head links its neighbours.
  OM_opt_att_value_s* third = holder(c_.opt_ptr, true);
  OM_opt_att_value_s* fourth = holder(c_.opt_parts, true);
  EXPECT_EQ(OM__opt_att_value_class(OM_pointer_type, true), fourth->isa);
  // The chain before this call is fourth, third, first, so the holder removed is in the middle and
  // the object's field must stay as it is.
  OM_remove_opt_att(object_, c_.opt_ptr);
  EXPECT_TRUE(is_freed(third));
  EXPECT_EQ(fourth, head());
  EXPECT_EQ(first, fourth->next);
  EXPECT_EQ((OM_object_s*)fourth, first->subobject_owner);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(OptAttTest, RemovingAnAbsentAttributeIsANoteAndChangesNothing) {
  // A holder of another attribute makes the chain non-empty, so the search has an entry to pass
  // over before it finds nothing.
  holder(c_.opt_int, true);
  OM_opt_att_value_s* before = head();
  om_access_test::NoteCapture capture;
  OM_remove_opt_att(object_, c_.opt_ptr);
  ASSERT_EQ(1u, capture.notes().size());
  EXPECT_EQ("Trying to remove non-existent optional attribute opt_ptr from <AccessOwner> " +
                address(object_),
            capture.notes()[0]);
  EXPECT_EQ(before, head());
}

// The pointer's value lives in the holder, but the reference counts as the object's. Removal must
// undo that reference and delete the holder while leaving the peer alive.
TEST_F(OptAttTest, RemovingAPointerClearsItsBackPointerBeforeTheHolderGoes) {
  OM_object_s* peer = OM_create_object(c_.peer);
  OM_opt_att_value_s* h = holder(c_.opt_ptr, true);
  const OM_attribute_s* a = att(c_.opt_ptr);
  // The value is stored into the holder under the rules of the attribute it belongs to, not those
  // of the holder's own value attribute.
  OM__store_pointer((OM_object_s*)h, OM__opt_att_value_offset(h), a, peer, true);
  std::vector<std::string> order;
  // The deletion callback is a lambda without captures, so it reaches the local list through this
  // static pointer.
  static std::vector<std::string>* events = nullptr;
  events = &order;
  // Installed after the store, so the calls counted are those of the removal.
  CountingHooks hooks;
  OM_set_predeletion_fn([](OM_object_s* o, void*) {
    events->push_back(std::string("delete ") + OM_ask_class_name(o->isa));
  }, nullptr);
  OM_remove_opt_att(object_, c_.opt_ptr);
  // Taken off before the local list goes out of scope, since the callback writes to it.
  OM_set_predeletion_fn(nullptr, nullptr);
  // The hook must name object_ as the referring object, not the holder that had the field.
  EXPECT_EQ((std::vector<HookCall>{{"remove", object_, peer, a}}), hooks.calls)
      << describe(hooks.calls);
  // A single deletion, that of the holder: the peer is referred to but not owned.
  ASSERT_EQ(1u, order.size());
  EXPECT_EQ("delete OM_opt_pointer_value", order[0]);
  EXPECT_TRUE(is_freed(h));
  EXPECT_FALSE(is_freed(peer));
}

// Ownership runs from the holder to the array block and from there to the part, so one removal has
// to release all three.
TEST_F(OptAttTest, RemovingAnArrayOfOwnedSubobjectsDeletesThem) {
  OM_opt_att_value_s* h = holder(c_.opt_parts, true);
  const OM_attribute_s* a = att(c_.opt_parts);
  const int offset = OM__opt_att_value_offset(h);
  // Starting from no array, this deletes 0 elements and adds 2 at position 0. Only the first is
  // filled below.
  OM_variable_object_s* v = OM__adjust_vla(a, OM_pointer_vla_c, nullptr, 0, 0, 2);
  OM__store_vla((OM_object_s*)h, (OM_variable_object_s**)((char*)h + offset), v);
  OM_object_s* part = OM_create_object(c_.part);
  // The holding object is the array block, which is why the part's owner is v and not the holder.
  OM__store_pointer((OM_object_s*)v, (int)offsetof(OM_pointer_vla_s, values), a, part, true);
  EXPECT_EQ((OM_object_s*)v, ((OM_subobject_s*)part)->subobject_owner);
  OM_remove_opt_att(object_, c_.opt_parts);
  EXPECT_TRUE(is_freed(part));
  EXPECT_TRUE(is_freed(v));
  EXPECT_TRUE(is_freed(h));
  EXPECT_EQ(0, instances(c_.part));
  EXPECT_EQ(0, OM_check_storage());
}

// Between mark and undo the chain changes at both ends: a holder is added in front and the older
// one is removed.
TEST_F(OptAttTest, AnUndoPutsTheChainBackByteForByte) {
  OM_opt_att_value_s* first = holder(c_.opt_int, true);
  const int size = OM_ask_object_system_size(object_);
  // Copied before the mark, this includes the chain field, so the comparison after the undo covers
  // the head pointer as well.
  std::vector<char> object_bytes((char*)object_, (char*)object_ + size);
  const int mark = OM_place_undo_mark();
  holder(c_.opt_ptr, true);
  OM_remove_opt_att(object_, c_.opt_int);
  EXPECT_FALSE(OM_is_opt_att_present(object_, c_.opt_int));
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(0, std::memcmp(object_bytes.data(), object_, (size_t)size));
  // The removed holder must be back at its old address, since the object's restored bytes point
  // there.
  EXPECT_EQ(first, head());
  EXPECT_EQ(nullptr, first->next);
  EXPECT_EQ(object_, first->subobject_owner);
  EXPECT_TRUE(OM_is_opt_att_present(object_, c_.opt_int));
  EXPECT_FALSE(OM_is_opt_att_present(object_, c_.opt_ptr));
  EXPECT_EQ(0, OM_check_storage());
}

// The peer's class does not descend from the class that defines opt_int, so the check must refuse
// to make the holder. The message is matched against the text of the checked condition, so
// rewording that condition means changing this test.
TEST_F(OptAttTest, WithCheckingAHolderIsMadeOnlyForAnObjectOfTheAttributesClass) {
  OM_object_s* peer = OM_create_object(c_.peer);
  MACH__checking_level = 1;
  const auto e = caught([&] { OM__create_opt_att_value(peer, att(c_.opt_int)); });
  EXPECT_EQ(ERROR_code_internal, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("OM_is_subclass(OM_ask_object_class(object), att->defining_class->id)"))
      << e.message;
}

}  // namespace
