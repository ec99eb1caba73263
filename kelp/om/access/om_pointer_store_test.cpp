// The store rule of pointer fields, seen through counting reference hooks: which back-pointer
// and stub-reference calls a store makes, in which order, and what it refuses before changing
// anything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/om/access/om_access_fixture.h"
#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/access/om_pointer_private.h"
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
using om_access_test::is_freed;
using testkit::caught;

using Calls = std::vector<HookCall>;

// Calls the store rule directly, at a field offset with its attribute record, and compares the
// hooks it triggers as whole ordered lists. SetUp makes new classes and one owner for each test;
// store writes through the rule, while get reads the raw field. A recorder is created just before
// the stores it should see, so that earlier preparation does not show up in its list. Refused
// stores are checked for an unchanged field, no hook calls and, for parts, unchanged owner links.
class PointerStoreTest : public testkit::om::MetaWorldTest {
 protected:
  // The peers are untagged: their Two-Way references are not recorded.
  om_access_test::UntrackedBackPointers untracked_;
  void SetUp() override {
    MetaWorldTest::SetUp();
    c_ = om_access_test::make_access_classes();
    owner_ = OM_create_object(c_.owner);
  }

  const OM_attribute_s* att(int attribute) { return attribute_of(c_.owner, attribute); }
  int offset_of(int attribute) { return att(attribute)->offset; }
  void* get(int attribute) { return field_of(owner_, offset_of(attribute)); }
  // Takes the offset and the record from the same attribute, as the rule needs them to match. With
  // keep false, the back pointers are left alone.
  void store(int attribute, void* value, bool keep = true) {
    OM__store_pointer(owner_, offset_of(attribute), att(attribute), value, keep);
  }
  OM_object_s* owner_of(const OM_object_s* part) {
    return ((const OM_subobject_s*)part)->subobject_owner;
  }

  om_access_test::AccessClasses c_;
  OM_object_s* owner_ = nullptr;
};

// The steps build on each other, so their order matters: the field goes from null to b, to c and
// back to null. On the way from b to c the old back pointer is removed before the new one is
// added.
TEST_F(PointerStoreTest, ATwoWayPointerMovesItsBackPointerInStepOrder) {
  OM_object_s* b = OM_create_object(c_.peer);
  OM_object_s* c = OM_create_object(c_.peer);
  const OM_attribute_s* a = att(c_.friend_);
  const struct {
    void* value;
    Calls calls;
  } steps[] = {
      {b, {{"add", owner_, b, a}}},
      {c, {{"remove", owner_, b, a}, {"add", owner_, c, a}}},
      {nullptr, {{"remove", owner_, c, a}}},
  };
  for (const auto& s : steps) {
    CountingHooks hooks;
    store(c_.friend_, s.value);
    EXPECT_EQ(s.calls, hooks.calls) << describe(hooks.calls);
    EXPECT_EQ(s.value, get(c_.friend_));
  }
  // Null over null: no call, and nothing logged.
  const int mark = OM_place_undo_mark();
  CountingHooks hooks;
  store(c_.friend_, nullptr);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  // The store returns before it reaches the write that logs the object, so the undo log is still
  // at the mark.
  EXPECT_TRUE(OM_is_at_undo_mark());
  OM_remove_undo_mark(mark);
}

TEST_F(PointerStoreTest, ASubObjectAttributeOwnsItsTargetUnlinksTheOldAndReassertsTheSame) {
  OM_object_s* s = OM_create_object(c_.part);
  OM_object_s* t = OM_create_object(c_.part);
  store(c_.sub, s);
  EXPECT_EQ(owner_, owner_of(s));
  store(c_.sub, t);
  EXPECT_EQ(owner_, owner_of(t));
  EXPECT_EQ(nullptr, owner_of(s));
  EXPECT_FALSE(is_freed(s)) << "the old subobject is unlinked, not deleted";
  // The same object again goes through the steps and re-asserts the link.
  ((OM_subobject_s*)t)->subobject_owner = nullptr;
  // Setting the same value again returns early for other attributes, but not for a SubObject one.
  // The old value equals the new, so the unlink step passes it over and the link just set remains.
  store(c_.sub, t);
  EXPECT_EQ(owner_, owner_of(t));
  // An old subobject that another object owns now keeps its owner.
  OM_object_s* other = OM_create_object(c_.owner);
  ((OM_subobject_s*)t)->subobject_owner = other;
  // The rule clears the link of an old part only if that link names the object being written.
  // Without that test, clearing this field would take t away from other.
  store(c_.sub, nullptr);
  EXPECT_EQ(other, owner_of(t));
}

// Tries the mismatch both ways: a plain object in a SubObject attribute, and a part in an ordinary
// one. Both fields are filled beforehand, so that a wrongly dropped old value would be seen.
TEST_F(PointerStoreTest, AValueThatDisagreesWithSubObjectIsRefusedAndTheFieldKept) {
  OM_object_s* peer = OM_create_object(c_.peer);
  OM_object_s* part = OM_create_object(c_.part);
  OM_object_s* kept_part = OM_create_object(c_.part);
  OM_object_s* kept_peer = OM_create_object(c_.peer);
  store(c_.sub, kept_part);
  store(c_.friend_, kept_peer);
  const struct {
    int attribute;
    OM_object_s* value;
    const char* attribute_name;
    const char* value_class;
    void* kept;
  } rows[] = {
      {c_.sub, peer, "sub", "AccessPeer", kept_part},
      {c_.friend_, part, "friend", "AccessPart", kept_peer},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.attribute_name);
    CountingHooks hooks;
    const auto e = caught([&] { store(r.attribute, r.value); });
    EXPECT_EQ(580142, e.code);
    const std::string text = std::string("Attribute \"") + r.attribute_name +
                             "\" in \"AccessOwner\" &" + address(owner_) + " can not refer \"" +
                             r.value_class + "\" &" + address(r.value);
    EXPECT_NE(std::string::npos, e.message.find(text)) << e.message;
    EXPECT_EQ(r.kept, get(r.attribute));
    EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  }
  EXPECT_EQ(owner_, owner_of(kept_part));
  // The check comes before the owner link is set, so the refused part has not been claimed.
  EXPECT_EQ(nullptr, owner_of(part));
}

TEST_F(PointerStoreTest, TheTombstoneIsNoTargetButIsStillReplaced) {
  void* tombstone = OM_ask_tombstone();
  // With a null tombstone the stores below would be plain null stores and prove nothing.
  ASSERT_NE(nullptr, tombstone);
  OM_object_s* peer = OM_create_object(c_.peer);
  const OM_attribute_s* a = att(c_.friend_);
  {
    CountingHooks hooks;
    store(c_.sub, tombstone);  // no subobject test
    store(c_.friend_, tombstone);
    EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  }
  // The tombstone skips the checks and links of a new target but is still written to the field.
  EXPECT_EQ(tombstone, get(c_.sub));
  EXPECT_EQ(tombstone, get(c_.friend_));
  // No back pointer was recorded for the tombstone, so none is removed.
  CountingHooks hooks;
  store(c_.friend_, peer);
  EXPECT_EQ((Calls{{"add", owner_, peer, a}}), hooks.calls) << describe(hooks.calls);
}

TEST_F(PointerStoreTest, AnUntypedPointerTakesAnyAddressAndRecordsNothing) {
  static char not_an_object[16];
  // Each value differs from the one before, starting from a null field, so none of the stores
  // takes the early return. An address like 0x10 works only because the rule never reads the
  // target of an untyped pointer.
  for (void* value : {(void*)not_an_object, (void*)0x10, (void*)owner_, (void*)nullptr}) {
    CountingHooks hooks;
    store(c_.raw, value);
    EXPECT_EQ(value, get(c_.raw));
    EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  }
}

TEST_F(PointerStoreTest, BackPointersNameTheObjectAboveHoldersAndReferenceArrays) {
  OM_object_s* peer = OM_create_object(c_.peer);
  // An optional attribute's value lives in a holder; the override keeps its properties.
  const OM_attribute_s* optional = att(c_.opt_ptr);
  // Passing true creates the holder, since nothing has been stored in the attribute yet.
  OM_opt_att_value_s* holder =
      OM__find_opt_att_value(owner_, OM_ask_class_of_class_id(c_.owner), optional, true);
  // An element of a variable pointer array lives in the array.
  const OM_attribute_s* links = att(c_.links);
  OM_variable_object_s* v = OM__adjust_vla(links, OM_pointer_vla_c, nullptr, 0, 0, 2);
  // Attaches the array to owner_ first, because the rule has to find the object above the array to
  // name it in the hook.
  OM__store_vla(owner_, (OM_variable_object_s**)((char*)owner_ + links->offset), v);
  CountingHooks hooks;
  OM__store_pointer((OM_object_s*)holder, OM__opt_att_value_offset(holder), optional, peer, true);
  // The offset is that of values plus one pointer, which is element 1 of the array.
  OM__store_pointer((OM_object_s*)v, (int)offsetof(OM_pointer_vla_s, values) + (int)sizeof(void*),
                    links, peer, true);
  EXPECT_EQ((Calls{{"add", owner_, peer, optional}, {"add", owner_, peer, links}}), hooks.calls)
      << describe(hooks.calls);
  EXPECT_EQ(peer, ((OM_pointer_vla_s*)v)->values[1]);
}

// The last store replaces a peer with null, so the removal of a back pointer is shown to be left
// out as well as the adding.
TEST_F(PointerStoreTest, WithoutBackPointersOwnersAreStillKept) {
  OM_object_s* peer = OM_create_object(c_.peer);
  OM_object_s* part = OM_create_object(c_.part);
  CountingHooks hooks;
  store(c_.friend_, peer, false);
  store(c_.sub, part, false);
  store(c_.friend_, nullptr, false);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  EXPECT_EQ(owner_, owner_of(part));
}

TEST_F(PointerStoreTest, AStubIsRefusedBeforeTheOldValueIsUnlinked) {
  OM_object_s* peer = OM_create_object(c_.peer);
  store(c_.friend_, peer);
  OM_stub_s stub{};
  stub.isa = (int16_t)OM_stub_c;
  CountingHooks hooks;
  // The stub is no subobject, so it passes the ownership check for this attribute and is stopped
  // by the stub check after it.
  const auto e = caught([&] { store(c_.friend_, &stub); });
  EXPECT_EQ(ERROR_code_internal, e.code);
  EXPECT_NE(std::string::npos, e.message.find("creating ref to stub")) << e.message;
  EXPECT_EQ(peer, get(c_.friend_));
  EXPECT_TRUE(hooks.calls.empty()) << "the old back pointer stays: " << describe(hooks.calls);
}

// Passes the field from a loaded peer to a stub and back, so both kinds of change are seen from a
// filled field.
TEST_F(PointerStoreTest, AnUnloadedPointerMakesItsStubReferenceAndAStoreOverItDropsIt) {
  OM_object_s* peer = OM_create_object(c_.peer);
  store(c_.friend_, peer);
  const OM_attribute_s* a = att(c_.friend_);
  const int offset = offset_of(c_.friend_);
  OM_stub_s stub{};
  stub.isa = (int16_t)OM_stub_c;
  {
    CountingHooks hooks;
    OM__store_unloaded_pointer(owner_, a, offset, &stub, 7, nullptr);
    // The old back pointer goes first, then the stub reference is made, and only then is the
    // stub's back pointer added.
    EXPECT_EQ((Calls{{"remove", owner_, peer, a},
                     {"create_stub", &stub, owner_, a, offset},
                     {"add", owner_, &stub, a}}),
              hooks.calls)
        << describe(hooks.calls);
    EXPECT_EQ(&stub, get(c_.friend_));
  }
  {
    CountingHooks hooks;
    store(c_.friend_, peer);
    // The attribute is null in the delete_stub entry because that call is given only the stub, the
    // object and the offset.
    EXPECT_EQ((Calls{{"remove", owner_, &stub, a},
                     {"delete_stub", &stub, owner_, nullptr, offset},
                     {"add", owner_, peer, a}}),
              hooks.calls)
        << describe(hooks.calls);
    EXPECT_EQ(peer, get(c_.friend_));
  }
  // A loaded object is refused before the old value is dropped.
  CountingHooks hooks;
  OM_object_s* loaded = OM_create_object(c_.peer);
  const auto e = caught([&] { OM__store_unloaded_pointer(owner_, a, offset, (OM_stub_s*)loaded, 1, nullptr); });
  EXPECT_EQ(ERROR_code_internal, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("set_unloaded_pointer called with loaded object &" + address(loaded)))
      << e.message;
  // The field still holds the peer stored in the block above, so the refusal came before anything
  // was dropped.
  EXPECT_EQ(peer, get(c_.friend_));
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
}

}  // namespace
