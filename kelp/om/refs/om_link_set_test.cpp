// Link sets: growth and rebuilds at their load limits, tombstones, walks, the pointer store rule
// of members, the unhashed state after a read, replacements, the check's six findings, stub
// references following their members, and the probe sequence against an independent oracle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_fixture.h"
#include "kelp/om/access/om_access_hooks_testutil.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world_test.h"

namespace {

using om_access_test::CountingHooks;
using om_access_test::describe;
using om_access_test::HookCall;
using om_access_test::instances;
using om_access_test::is_freed;
using testkit::caught;
using testkit::raised;
using Calls = std::vector<HookCall>;

// Runs the link set check with a capturing control and returns the text it collected, so an empty
// string means the check found nothing. The check's return value must agree with the status left
// in the control; a mismatch comes back as a sentence, which fails a comparison with "" just as a
// finding would.
std::string check_text(const OM_link_set_vla_s* set, int* status = nullptr) {
  omtest::CapturedCheck check;
  const int result = OM__check_link_set(set, &check.control);
  if (status != nullptr) *status = result;
  if (result != check.control.status) return "status differs from the control's";
  return check.text;
}

// Gives each test an owner with three link attributes that differ in what an add has to do: plain_
// stores the member, two_way_ also records a back pointer, and optional_ must first be made
// present. count_ and peer_only_ exist to be refused, one for its type and the other for its
// class.
class LinkSetTest : public testkit::om::MetaWorldTest {
 protected:
  // The peers are untagged: their Two-Way references are not recorded.
  om_access_test::UntrackedBackPointers untracked_;
  // The attributes are created before their classes are initialised, and the owner is created
  // last, from an initialised class. No set exists after this; a test's first add makes one.
  void SetUp() override {
    MetaWorldTest::SetUp();
    owner_class_ = OM_create_class(nullptr, OM_storable_object_c, "LinkOwner");
    peer_class_ = OM_create_class(nullptr, OM_storable_object_c, "LinkPeer");
    two_way_ = OM_create_attribute(owner_class_, "friends", OM_relation_type, 0, nullptr,
                                   OM_two_way_property, -1);
    plain_ = OM_create_attribute(owner_class_, "members", OM_relation_type, 0, nullptr, 0, -1);
    optional_ = OM_create_attribute(owner_class_, "extras", OM_relation_type, 0, nullptr,
                                    OM_optional_property | OM_two_way_property, -1);
    count_ = OM_create_attribute(owner_class_, "count", OM_int_type, 0, nullptr, 0, -1);
    peer_only_ = OM_create_attribute(peer_class_, "peer_only", OM_int_type, 0, nullptr, 0, -1);
    OM_initialise_class(owner_class_);
    OM_initialise_class(peer_class_);
    owner_ = OM_create_object(owner_class_);
  }

  // Reads the field afresh at each call. Growth and rebuilds put a new set in the field and free
  // the old one, so a pointer kept across an add or a remove may be stale. An absent optional
  // attribute answers null before its field is asked for, and an attribute never set answers null
  // from the field itself.
  OM_link_set_vla_s* set_of(int attribute, OM_object_s* object = nullptr) {
    if (object == nullptr) object = owner_;
    if (attribute == optional_ && !OM_is_opt_att_present(object, attribute)) return nullptr;
    return *OM__ask_link_set_field(object, attribute, nullptr, false);
  }
  const OM_attribute_s* record(int attribute) {
    return OM_ask_attribute_p(owner_class_, attribute);
  }

  std::vector<OM_object_s*> peers(int n) {
    std::vector<OM_object_s*> out;
    for (int i = 0; i < n; ++i) out.push_back(OM_create_object(peer_class_));
    return out;
  }

  // OM_ask_links hands over an array that the caller frees with SM_free, or null when there are no
  // members. A std::set would silently merge a member listed twice, so its size is compared with
  // the returned count.
  std::set<OM_object_s*> members_of(int attribute) {
    OM_object_s** members = nullptr;
    const int n = OM_ask_links(owner_, attribute, &members);
    std::set<OM_object_s*> out(members, members + n);
    EXPECT_EQ((size_t)n, out.size()) << "a member listed twice";
    if (members != nullptr) SM_free(members);
    return out;
  }

  int owner_class_ = 0, peer_class_ = 0;
  int two_way_ = 0, plain_ = 0, optional_ = 0, count_ = 0, peer_only_ = 0;
  OM_object_s* owner_ = nullptr;
};

// ---- Growth, rebuilds and tombstones ----

TEST_F(LinkSetTest, TheFirstAddMakesSixteenSlotsAndTheThirteenthMemberDoublesThem) {
  const auto p = peers(13);
  ASSERT_TRUE(OM_add_link(owner_, plain_, p[0]));
  OM_link_set_vla_s* first = set_of(plain_);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(16, first->number_of_elements);
  EXPECT_EQ(owner_, first->reference_vla_owner);
  // Twelve members use 12 x 100 / 16 = 75 percent of the slots, within the limit, so the set must
  // still be the same object afterwards.
  for (int i = 1; i < 12; ++i) ASSERT_TRUE(OM_add_link(owner_, plain_, p[i]));
  EXPECT_EQ(first, set_of(plain_)) << "12 members fit 16 slots at 80 percent";
  // A member added twice is refused and counted once.
  EXPECT_FALSE(OM_add_link(owner_, plain_, p[5]));
  EXPECT_EQ(12, OM_ask_link_count(owner_, plain_));
  // 13 x 100 / 16 = 81: the request 2 x 12 - 1 = 23 gives 32 slots.
  ASSERT_TRUE(OM_add_link(owner_, plain_, p[12]));
  // The pointer is read again because the growth replaced the set. Members are re-inserted, not
  // copied slot by slot, so the new set starts without tombstones.
  OM_link_set_vla_s* grown = set_of(plain_);
  EXPECT_EQ(32, grown->number_of_elements);
  EXPECT_EQ(13, grown->size);
  EXPECT_EQ(0, grown->n_deleted_entries);
  EXPECT_EQ(owner_, grown->reference_vla_owner);
  EXPECT_TRUE(is_freed(first));
  EXPECT_EQ(std::set<OM_object_s*>(p.begin(), p.end()), members_of(plain_));
  EXPECT_EQ("", check_text(grown));
  // One instance left shows that the growth released the 16-slot set instead of leaving it beside
  // the new one.
  EXPECT_EQ(1, instances(OM_link_set_vla_c));
}

TEST_F(LinkSetTest, TheEleventhRemovalOfTwentyRebuildsToSixteenSlots) {
  const auto p = peers(20);
  for (OM_object_s* x : p) ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  OM_link_set_vla_s* set = set_of(plain_);
  // The 13th add doubled the slots, and 20 x 100 / 32 = 62 percent needs no further growth, so the
  // removals start from 32 slots without tombstones.
  ASSERT_EQ(32, set->number_of_elements);
  ASSERT_EQ(0, set->n_deleted_entries);
  for (int i = 0; i < 10; ++i) {
    // The slot has to be looked up before the removal, since afterwards the lookup no longer finds
    // the member.
    const int slot = OM__index_in_link_set(set, p[i]);
    ASSERT_TRUE(OM_remove_link(owner_, plain_, p[i]));
    // The member's slot keeps a tombstone, so probe sequences through it stay whole.
    EXPECT_EQ((OM_object_s*)OM_ask_tombstone(), set->values[slot]);
    EXPECT_FALSE(OM_has_link(owner_, plain_, p[i]));
  }
  // Equal counts do not rebuild: the tombstones must outnumber the members. The next removal makes
  // that 11 against 9.
  EXPECT_EQ(set, set_of(plain_)) << "10 members and 10 tombstones: no rebuild yet";
  EXPECT_EQ(10, set->n_deleted_entries);
  EXPECT_EQ("", check_text(set));
  // Size 9 below 11 tombstones: the request 3 x 9 / 2 = 13 gives 16 slots.
  ASSERT_TRUE(OM_remove_link(owner_, plain_, p[10]));
  OM_link_set_vla_s* rebuilt = set_of(plain_);
  EXPECT_NE(set, rebuilt);
  EXPECT_EQ(16, rebuilt->number_of_elements);
  EXPECT_EQ(9, rebuilt->size);
  EXPECT_EQ(0, rebuilt->n_deleted_entries);
  // p[0] to p[10] are gone, which leaves the nine members p[11] to p[19].
  EXPECT_EQ(std::set<OM_object_s*>(p.begin() + 11, p.end()), members_of(plain_));
  EXPECT_EQ("", check_text(rebuilt));
  // A member no longer there, and one never there, are not removed.
  EXPECT_FALSE(OM_remove_link(owner_, plain_, p[0]));
  EXPECT_FALSE(OM_remove_link(owner_, plain_, OM_create_object(peer_class_)));
  EXPECT_EQ(9, OM_ask_link_count(owner_, plain_));
}

TEST_F(LinkSetTest, AnInsertionReusesTheFirstTombstoneOnItsProbeSequence) {
  const auto p = peers(6);
  for (OM_object_s* x : p) ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  OM_link_set_vla_s* set = set_of(plain_);
  // Two more members keep tombstones below members, so no rebuild follows the removal.
  const int slot = OM__index_in_link_set(set, p[2]);
  ASSERT_TRUE(OM_remove_link(owner_, plain_, p[2]));
  ASSERT_EQ(set, set_of(plain_));
  EXPECT_EQ(1, set->n_deleted_entries);
  EXPECT_EQ(5, set->size);
  // p[2]'s probes meet its old slot before any empty one.
  ASSERT_TRUE(OM_add_link(owner_, plain_, p[2]));
  // The returning member takes its old slot and the tombstone count falls to zero, so the add
  // turned a tombstone back into a member and used up no empty slot.
  EXPECT_EQ(slot, OM__index_in_link_set(set, p[2]));
  EXPECT_EQ(0, set->n_deleted_entries);
  EXPECT_EQ(6, set->size);
  EXPECT_EQ("", check_text(set));
}

TEST_F(LinkSetTest, RemovingTheOnlyMemberLeavesAnEmptySixteenSlotSet) {
  OM_object_s* x = OM_create_object(peer_class_);
  ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  OM_link_set_vla_s* set = set_of(plain_);
  ASSERT_TRUE(OM_remove_link(owner_, plain_, x));
  // The removal leaves 0 members below 1 tombstone, so it rebuilds at once. The request 3 x 0 / 2
  // = 0 still gives the smallest set of 16 slots, and the set is a new object.
  OM_link_set_vla_s* empty = set_of(plain_);
  ASSERT_NE(nullptr, empty) << "the attribute keeps a link set";
  EXPECT_NE(set, empty);
  EXPECT_EQ(16, empty->number_of_elements);
  EXPECT_EQ(0, empty->size);
  EXPECT_EQ(0, empty->n_deleted_entries);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(nullptr, empty->values[i]) << i;
  // Preset to its own address, so that the null seen below must have been written by the call and
  // is not left over from the initialisation.
  OM_object_s** members = (OM_object_s**)&members;  // anything but null
  EXPECT_EQ(0, OM_ask_links(owner_, plain_, &members));
  EXPECT_EQ(nullptr, members) << "no storage for no members";
  EXPECT_EQ(nullptr, OM_next_link(owner_, plain_, nullptr));
  EXPECT_EQ(1, instances(OM_link_set_vla_c));
}

TEST_F(LinkSetTest, AnAttributeNeverSetIsAnEmptySet) {
  OM_object_s* x = OM_create_object(peer_class_);
  OM_object_s** members = (OM_object_s**)&members;
  // The queries treat a missing set as an empty one and must not create it; the null field and the
  // instance count of 0 further down confirm that none of these calls made a set.
  EXPECT_EQ(0, OM_ask_link_count(owner_, plain_));
  EXPECT_FALSE(OM_has_link(owner_, plain_, x));
  EXPECT_EQ(0, OM_ask_links(owner_, plain_, &members));
  EXPECT_EQ(nullptr, members);
  EXPECT_EQ(nullptr, OM_next_link(owner_, plain_, nullptr));
  EXPECT_FALSE(OM_remove_link(owner_, plain_, x));
  EXPECT_FALSE(OM_for_all_links(
      owner_, plain_, [](OM_object_s*, void*) { return true; }, nullptr));
  OM_remove_all_links(owner_, plain_);
  EXPECT_EQ(nullptr, set_of(plain_)) << "only an add makes a set";
  EXPECT_EQ(0, instances(OM_link_set_vla_c));
  // With checking on, a walk of no set from a member is an assertion.
  MACH__checking_level = 1;
  const auto r = caught([&] { OM_next_link(owner_, plain_, x); });
  // The checking level is put back before the expectation, so that the rest of the test and the
  // teardown run unchecked whatever the expectation says.
  MACH__checking_level = 0;
  EXPECT_NE(std::string::npos, r.message.find("current_object == NULL")) << r.message;
}

TEST_F(LinkSetTest, WalksVisitEachMemberOnceInSlotOrder) {
  const auto p = peers(25);
  for (OM_object_s* x : p) ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  // 25 members fit 32 slots at 78 percent. Removing indices 0, 3, ... 24 takes out nine and leaves
  // 16 members with 9 tombstones, too few for a rebuild, so the walks below really have tombstones
  // to step over.
  for (int i = 0; i < 25; i += 3) ASSERT_TRUE(OM_remove_link(owner_, plain_, p[i]));
  OM_link_set_vla_s* set = set_of(plain_);
  // The expected order is taken from the raw slots, leaving out empty slots and tombstones, so it
  // does not depend on the walking functions under test.
  std::vector<OM_object_s*> in_slot_order;
  for (int i = 0; i < set->number_of_elements; ++i)
    if (set->values[i] != nullptr && !OM_is_tombstone(set->values[i]))
      in_slot_order.push_back(set->values[i]);

  std::vector<OM_object_s*> walked;
  for (OM_object_s* m = OM_next_link(owner_, plain_, nullptr); m != nullptr;
       m = OM_next_link(owner_, plain_, m)) {
    walked.push_back(m);
    // A walk that returned to an earlier member would loop for ever; more steps than objects ever
    // added ends the test instead.
    ASSERT_LE(walked.size(), p.size()) << "the walk does not end";
  }
  EXPECT_EQ(in_slot_order, walked);

  OM_object_s** members = nullptr;
  const int n = OM_ask_links(owner_, plain_, &members);
  // The array form must give the same order as the walk, not just the same members.
  EXPECT_EQ(in_slot_order, std::vector<OM_object_s*>(members, members + n));
  SM_free(members);

  struct Visit {
    std::vector<OM_object_s*> seen;
    OM_object_s* stop = nullptr;
  } visit;
  // The function returns true at the fifth member. That ends the walk with the result true, and
  // the stopping member itself counts as visited, hence the five entries expected below.
  visit.stop = in_slot_order[4];
  const auto fn = [](OM_object_s* m, void* data) {
    auto* v = (Visit*)data;
    v->seen.push_back(m);
    return m == v->stop;
  };
  EXPECT_TRUE(OM_for_all_links(owner_, plain_, fn, &visit));
  EXPECT_EQ(std::vector<OM_object_s*>(in_slot_order.begin(), in_slot_order.begin() + 5),
            visit.seen);
  // Resetting also clears stop to null. No member is null, so the function never returns true, the
  // walk runs to its end and the result is false.
  visit = Visit{};
  EXPECT_FALSE(OM_for_all_links(owner_, plain_, fn, &visit));
  EXPECT_EQ(in_slot_order, visit.seen);

  // A member not in the set cannot be walked from.
  const auto r = caught([&] { OM_next_link(owner_, plain_, p[0]); });
  char expected[256];
  std::snprintf(expected, sizeof expected, "Did not find &%p in link_set members of object &%p",
                (void*)p[0], (void*)owner_);
  EXPECT_NE(std::string::npos, r.message.find(expected)) << r.message;
}

TEST_F(LinkSetTest, AFunctionThatEmptiesTheSetDuringTheWalkReadsNoFreedSet) {
  const auto p = peers(12);
  for (OM_object_s* x : p) ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  struct Context {
    OM_object_s* owner;
    int attribute;
    int calls = 0;
  } context{owner_, plain_};
  // Each call removes its member; the removals rebuild the set several times.
  EXPECT_FALSE(OM_for_all_links(
      owner_, plain_,
      [](OM_object_s* m, void* data) {
        auto* c = (Context*)data;
        ++c->calls;
        // The function must be handed objects that are still members: a member offered a second
        // time would make this removal answer false.
        EXPECT_TRUE(OM_remove_link(c->owner, c->attribute, m));
        return false;
      },
      &context));
  // A rebuild moves the remaining members to other slots, so the number of members the walk still
  // reaches is not fixed. What is fixed is that each call removes one member, which ties the final
  // count to the number of calls: 5 calls would leave 12 - 5 = 7.
  EXPECT_GE(context.calls, 1);
  EXPECT_LE(context.calls, 12);
  EXPECT_EQ(12 - context.calls, OM_ask_link_count(owner_, plain_));
  EXPECT_EQ("", check_text(set_of(plain_)));
}

// ---- Refusals ----

TEST_F(LinkSetTest, WrongAttributesAndAbsentOptionalsAreRefused) {
  OM_object_s* x = OM_create_object(peer_class_);
  OM_object_s** members = nullptr;
  const auto apply = [](OM_object_s*, void*) { return false; };
  // Each row holds a call, the error code it must raise and, if given, the exact message; a null
  // text leaves the message unchecked. Adding to the absent optional attribute has no row, because
  // an add makes the attribute present instead of raising an error.
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* text;
  } rows[] = {
      {"add to an int", [&] { OM_add_link(owner_, count_, x); }, 580149,
       "Attribute \"count\" is not of link_set type"},
      {"count of an int", [&] { OM_ask_link_count(owner_, count_); }, 580149,
       "Attribute \"count\" is not of link_set type"},
      {"add to another class's attribute", [&] { OM_add_link(owner_, peer_only_, x); }, 580001,
       "Attribute \"peer_only\" not in class \"LinkOwner\"\n"},
      {"remove from absent", [&] { OM_remove_link(owner_, optional_, x); }, 580152,
       "Attribute \"extras\" is not present"},
      {"has of absent", [&] { OM_has_link(owner_, optional_, x); }, 580152, nullptr},
      {"count of absent", [&] { OM_ask_link_count(owner_, optional_); }, 580152, nullptr},
      {"links of absent", [&] { OM_ask_links(owner_, optional_, &members); }, 580152, nullptr},
      {"next of absent", [&] { OM_next_link(owner_, optional_, nullptr); }, 580152, nullptr},
      {"all of absent", [&] { OM_for_all_links(owner_, optional_, apply, nullptr); }, 580152,
       nullptr},
      {"remove all of absent", [&] { OM_remove_all_links(owner_, optional_); }, 580152, nullptr},
  };
  for (const auto& row : rows) {
    const auto r = raised(row.call);
    EXPECT_EQ(row.code, r.code) << row.what << ": " << r.message;
    if (row.text != nullptr) {
      EXPECT_EQ(row.text, r.message) << row.what;
    }
    // A refused call must not make the optional attribute present as a side effect, which would
    // also spoil the rows that follow.
    EXPECT_FALSE(OM_is_opt_att_present(owner_, optional_)) << row.what;
  }
  // With checking on a bad class id is named first.
  MACH__checking_level = 1;
  const int16_t isa = owner_->isa;
  // An id five past the class count names no class. It is restored right after the call, before
  // anything else uses the owner; raised returns normally even though the call raises, so the
  // restore is reached.
  owner_->isa = (int16_t)(OM_number_of_classes + 5);
  const auto r = raised([&] { OM_ask_link_count(owner_, plain_); });
  owner_->isa = isa;
  MACH__checking_level = 0;
  EXPECT_EQ(580039, r.code) << r.message;
}

TEST_F(LinkSetTest, NullAndTheTombstoneAreNeverMembers) {
  OM_object_s* x = OM_create_object(peer_class_);
  ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  // Null marks an empty slot and the tombstone a deleted one. If either were stored as a member,
  // the slots could no longer be told apart and the counts would stop matching them.
  for (void* bad : {(void*)nullptr, (void*)OM_ask_tombstone()}) {
    // Unchecked, the add answers false and the set is untouched.
    EXPECT_FALSE(OM_add_link(owner_, plain_, bad));
    EXPECT_FALSE(OM_has_link(owner_, plain_, bad));
    EXPECT_FALSE(OM_remove_link(owner_, plain_, bad));
    EXPECT_EQ(1, OM_ask_link_count(owner_, plain_));
    EXPECT_EQ("", check_text(set_of(plain_)));
  }
  MACH__checking_level = 1;
  const auto null_add = caught([&] { OM_add_link(owner_, plain_, nullptr); });
  const auto tombstone_add = caught([&] { OM_add_link(owner_, plain_, OM_ask_tombstone()); });
  MACH__checking_level = 0;
  EXPECT_NE(std::string::npos, null_add.message.find("referenced_object != NULL"));
  EXPECT_NE(std::string::npos, tombstone_add.message.find("referenced_object != TOMBSTONE"));
  // Both assertions come before any change, so the single real member is still the whole count.
  EXPECT_EQ(1, OM_ask_link_count(owner_, plain_));
}

// ---- Members through the pointer store rule ----

TEST_F(LinkSetTest, MembersOfATwoWayAttributeKeepBackPointersAndRebuildsMakeNone) {
  const auto p = peers(13);
  const OM_attribute_s* a = record(two_way_);
  {
    CountingHooks hooks;
    ASSERT_TRUE(OM_add_link(owner_, two_way_, p[0]));
    // The record names the owning object, not the set that physically holds the pointer. That is
    // why a growth, which swaps the set, has no records to change.
    EXPECT_EQ((Calls{{"add", owner_, p[0], a}}), hooks.calls) << describe(hooks.calls);
  }
  for (int i = 1; i < 12; ++i) ASSERT_TRUE(OM_add_link(owner_, two_way_, p[i]));
  {
    // The growth re-inserts twelve members plainly: only the new member's record is made.
    CountingHooks hooks;
    ASSERT_TRUE(OM_add_link(owner_, two_way_, p[12]));
    EXPECT_EQ((Calls{{"add", owner_, p[12], a}}), hooks.calls) << describe(hooks.calls);
  }
  {
    CountingHooks hooks;
    // A duplicate is refused before the store, so no second record is made that one later removal
    // would leave behind.
    EXPECT_FALSE(OM_add_link(owner_, two_way_, p[3]));
    EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
    ASSERT_TRUE(OM_remove_link(owner_, two_way_, p[3]));
    EXPECT_EQ((Calls{{"remove", owner_, p[3], a}}), hooks.calls) << describe(hooks.calls);
  }
  {
    // Every member is released; the tombstone has no record to drop.
    CountingHooks hooks;
    OM_remove_all_links(owner_, two_way_);
    // Thirteen members less p[3] leave twelve records to drop.
    EXPECT_EQ(12u, hooks.calls.size()) << describe(hooks.calls);
    for (const HookCall& c : hooks.calls) {
      EXPECT_EQ("remove", c.what);
      EXPECT_EQ(owner_, c.first);
      EXPECT_NE((const void*)OM_ask_tombstone(), c.second);
    }
  }
  // Removing all links clears the field and frees the set, whereas removing the last member singly
  // leaves an empty 16-slot set in place.
  EXPECT_EQ(nullptr, set_of(two_way_));
  EXPECT_EQ(0, instances(OM_link_set_vla_c));
  // A plain relation records nothing.
  CountingHooks hooks;
  ASSERT_TRUE(OM_add_link(owner_, plain_, p[0]));
  ASSERT_TRUE(OM_remove_link(owner_, plain_, p[0]));
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
}

TEST_F(LinkSetTest, AnOptionalSetIsMadeByTheFirstAddAndRemovedWithItsMembersReleased) {
  const auto p = peers(3);
  const OM_attribute_s* a = record(optional_);
  {
    CountingHooks hooks;
    ASSERT_TRUE(OM_add_link(owner_, optional_, p[0]));
    // The back pointer is the object's, above its holder.
    EXPECT_EQ((Calls{{"add", owner_, p[0], a}}), hooks.calls) << describe(hooks.calls);
  }
  ASSERT_TRUE(OM_is_opt_att_present(owner_, optional_));
  ASSERT_TRUE(OM_add_link(owner_, optional_, p[1]));
  ASSERT_TRUE(OM_add_link(owner_, optional_, p[2]));
  OM_link_set_vla_s* set = set_of(optional_);
  EXPECT_EQ(owner_, set->reference_vla_owner);
  EXPECT_EQ(3, OM_ask_link_count(owner_, optional_));
  {
    CountingHooks hooks;
    OM_remove_opt_att(owner_, optional_);
    // Members are released in slot order, which depends on their addresses and changes from run to
    // run. Both lists are therefore turned into text and sorted before they are compared.
    Calls expected;
    for (OM_object_s* x : p) expected.push_back({"remove", owner_, x, a});
    std::vector<std::string> got, want;
    for (const HookCall& c : hooks.calls) got.push_back(describe(c));
    for (const HookCall& c : expected) want.push_back(describe(c));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }
  EXPECT_FALSE(OM_is_opt_att_present(owner_, optional_));
  EXPECT_TRUE(is_freed(set));
  EXPECT_EQ(0, instances(OM_link_set_vla_c));
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(LinkSetTest, DeletingTheOwnerFreesItsSetsAndDropsTheBackPointers) {
  const auto p = peers(14);
  for (OM_object_s* x : p) {
    ASSERT_TRUE(OM_add_link(owner_, two_way_, x));
    ASSERT_TRUE(OM_add_link(owner_, optional_, x));
  }
  ASSERT_TRUE(OM_remove_link(owner_, two_way_, p[0]));
  // One set for each of the two attributes. Both have grown to 32 slots, and the two-way one holds
  // a tombstone, which the deletion has to pass over.
  ASSERT_EQ(2, instances(OM_link_set_vla_c));
  CountingHooks hooks;
  OM_delete_object(owner_);
  EXPECT_EQ(0, instances(OM_link_set_vla_c));
  int removes = 0;
  for (const HookCall& c : hooks.calls) {
    EXPECT_EQ("remove", c.what) << describe(c);
    EXPECT_NE((const void*)OM_ask_tombstone(), c.second);
    ++removes;
  }
  // The two-way set has 13 members after the removal and the optional one 14, so deleting the
  // owner drops 27 records.
  EXPECT_EQ(13 + 14, removes) << describe(hooks.calls);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(LinkSetTest, ASubobjectIsRefusedAsAMemberBeforeAnyChange) {
  const int part_class = OM_create_class(nullptr, OM_subobject_c, "LinkPart");
  OM_initialise_class(part_class);
  OM_object_s* part = OM_create_object(part_class);
  OM_object_s* x = OM_create_object(peer_class_);
  ASSERT_TRUE(OM_add_link(owner_, two_way_, x));
  OM_link_set_vla_s* set = set_of(two_way_);
  CountingHooks hooks;
  // The refusal comes before the back pointer record and before the slot store. The empty hook
  // list, the size of 1 and the silent check each confirm one part of that.
  EXPECT_EQ(580142, raised([&] { OM_add_link(owner_, two_way_, part); }).code);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
  EXPECT_EQ(1, set->size);
  EXPECT_EQ("", check_text(set));
}

// ---- A model with std::unordered_set as the oracle ----

TEST_F(LinkSetTest, RandomAddsAndRemovesAgreeWithAStandardSetAndUndoRestoresThem) {
  // The seed comes from the test runner if it has one, otherwise from a constant, and is printed
  // so that a failing sequence can be run again.
  const unsigned seed = testing::UnitTest::GetInstance()->random_seed() != 0
                            ? (unsigned)testing::UnitTest::GetInstance()->random_seed()
                            : 20261216u;
  std::printf("link set model seed %u\n", seed);
  std::mt19937 rng(seed);
  const auto pool = peers(80);
  const int attributes[] = {two_way_, plain_, optional_};
  std::map<int, std::unordered_set<OM_object_s*>> model;

  // Compares each attribute with its standard set: the check, the count, the list of members and a
  // lookup of all 80 pool objects, members or not. An ASSERT here leaves just this lambda, so
  // callers that must stop look at HasFatalFailure afterwards.
  const auto verify = [&](const char* when) {
    for (int attribute : attributes) {
      SCOPED_TRACE(std::string(when) + " " + OM_ask_attribute_name(attribute));
      const auto& m = model[attribute];
      OM_link_set_vla_s* set = set_of(attribute);
      // No set is an acceptable state as long as the model is empty too. That covers an attribute
      // not yet used, an absent optional one, and a set whose creation was undone.
      if (set == nullptr) {
        ASSERT_TRUE(m.empty());
        continue;
      }
      ASSERT_EQ("", check_text(set));
      ASSERT_EQ((int)m.size(), OM_ask_link_count(owner_, attribute));
      const auto listed = members_of(attribute);
      ASSERT_EQ(std::set<OM_object_s*>(m.begin(), m.end()), listed);
      for (OM_object_s* x : pool) ASSERT_EQ(m.count(x) == 1, OM_has_link(owner_, attribute, x));
      // Load limits: at most 80 percent with tombstones, tombstones never above members.
      EXPECT_LE((set->size + set->n_deleted_entries) * 100, 80 * set->number_of_elements);
      // Equal counts are allowed, as a rebuild starts when tombstones exceed members.
      EXPECT_LE(set->n_deleted_entries, set->size);
    }
  };

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    // The model is copied just before the mark is placed, so the copy describes exactly the state
    // that an undo to this mark has to bring back.
    const auto model_before = model;
    const int mark = OM_place_undo_mark();
    // Phases that fill and drain, so that sets grow and shrink through several sizes.
    for (int i = 0; i < 300; ++i) {
      const int attribute = attributes[rng() % 3];
      OM_object_s* x = pool[rng() % pool.size()];
      // Steps 0 to 74 and 150 to 224 fill, 75 to 149 and 225 to 299 drain.
      const bool filling = (i / 75) % 2 == 0;
      auto& m = model[attribute];
      // Three steps in four follow the phase and one goes against it: a filling phase adds with
      // probability 3/4, a draining one with 1/4. The mix creates tombstones while a set grows and
      // reuses them while it shrinks.
      if (rng() % 4 != 0 ? filling : !filling) {
        // Both sides answer whether the object was new, so a duplicate add has to be refused
        // exactly when the model already holds the object.
        ASSERT_EQ(m.insert(x).second, OM_add_link(owner_, attribute, x));
      } else if (attribute == optional_ && !OM_is_opt_att_present(owner_, optional_)) {
        // The model needs no change here: an absent attribute has no members. This can come up in
        // later rounds too, when an undo has taken the attribute away again.
        ASSERT_EQ(580152, raised([&] { OM_remove_link(owner_, attribute, x); }).code);
      } else {
        ASSERT_EQ(m.erase(x) == 1, OM_remove_link(owner_, attribute, x));
      }
      verify("step");
      if (HasFatalFailure()) return;
    }
    // Even rounds are undone and odd ones kept, so later rounds start from sets that already have
    // members and tombstones, and the undo has to restore those rather than just empty sets.
    if (round % 2 == 0) {
      ASSERT_TRUE(OM_undo(mark));
      model = model_before;
      verify("undo");
    } else {
      OM_remove_undo_mark(mark);
    }
    EXPECT_EQ(0, OM_check_storage());
  }
}

// ---- The unhashed state and in-place rehashing ----

TEST_F(LinkSetTest, AnUnhashedSetTakesPlainStoresAndAnswersAfterTheRehash) {
  const auto p = peers(9);
  // As a reader leaves it: members where the file put them, in the first slots.
  OM_link_set_vla_s* set = OM__create_link_set(16, owner_);
  OM__store_vla(owner_,
                (OM_variable_object_s**)OM__ask_link_set_field(owner_, plain_, nullptr, false),
                (OM_variable_object_s*)set);
  set->reference_vla_owner = owner_;
  for (int i = 0; i < 8; ++i) set->values[i] = p[i];
  OM__mark_link_set_unhashed(set);
  // Both counts equal to the slot count mark the unhashed state. No hashed set can look like this,
  // because its members and tombstones occupy different slots and together cannot exceed 16.
  EXPECT_EQ(16, set->size);
  EXPECT_EQ(16, set->n_deleted_entries);
  {
    // The reference rewriter's store into an unhashed set is plain: no record, no hashing.
    CountingHooks hooks;
    OM__replace_link_in_slot(set, &set->values[3], p[8]);
    EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
    EXPECT_EQ(p[8], set->values[3]);
    EXPECT_EQ(16, set->size);
  }
  OM__rehash_link_set(set);
  EXPECT_EQ(16, set->number_of_elements) << "the slot count stays";
  // The rehash replaces the marker values by real counts: eight filled slots, with p[8] where p[3]
  // had been, and no tombstones.
  EXPECT_EQ(8, set->size);
  EXPECT_EQ(0, set->n_deleted_entries);
  EXPECT_EQ("", check_text(set));
  // p[8] took the place of p[3] while the set was unhashed, so of the nine objects p[3] alone must
  // be missing.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(i != 3, OM_has_link(owner_, plain_, p[i])) << i;
  // Hashed again, the slot store goes through a replacement.
  OM__replace_link_in_slot(set, &set->values[OM__index_in_link_set(set, p[8])], p[3]);
  EXPECT_TRUE(OM_has_link(owner_, plain_, p[3]));
  EXPECT_FALSE(OM_has_link(owner_, plain_, p[8]));
  EXPECT_EQ(8, set->size);
  EXPECT_EQ("", check_text(set));
}

TEST_F(LinkSetTest, TheRehashDropsASecondCopyOfAMember) {
  const auto p = peers(3);
  // Four slots are filled but hold three different objects, p[0] being in slots 0 and 2. Each call
  // builds a fresh set, as the first rehash repairs the one it is given.
  const auto damaged = [&] {
    OM_link_set_vla_s* set = OM__create_link_set(16, owner_);
    set->values[0] = p[0];
    set->values[1] = p[1];
    set->values[2] = p[0];
    set->values[5] = p[2];
    OM__mark_link_set_unhashed(set);
    return set;
  };
  OM_link_set_vla_s* set = damaged();
  OM__rehash_link_set(set);
  // Unchecked, the insertion of the second p[0] finds it already present and the copy is dropped,
  // so the size is 3 and not 4.
  EXPECT_EQ(3, set->size);
  EXPECT_EQ("", check_text(set));
  OM_delete_object(set);

  set = damaged();
  MACH__checking_level = 1;
  const auto r = caught([&] { OM__rehash_link_set(set); });
  MACH__checking_level = 0;
  EXPECT_NE(std::string::npos, r.message.find("index != OM_ALREADY_IN_LINK_SET")) << r.message;
  OM_delete_object(set);
}

// ---- Replacements ----

TEST_F(LinkSetTest, ReplacingAMemberMovesItsPlace) {
  const auto p = peers(14);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(OM_add_link(owner_, plain_, p[i]));
  OM_link_set_vla_s* set = set_of(plain_);
  // Twelve members: a replacement that finds the set full up to its limit rehashes in place.
  OM__replace_link(owner_, plain_, p[4], p[12]);
  // The replaced member's tombstone and twelve members would take 13 x 100 / 16 = 81 percent, over
  // the limit. The set is rehashed where it stands instead of growing, so the pointer stays good
  // and the slots stay 16.
  EXPECT_EQ(set, set_of(plain_));
  EXPECT_FALSE(OM_has_link(owner_, plain_, p[4]));
  EXPECT_TRUE(OM_has_link(owner_, plain_, p[12]));
  EXPECT_EQ(12, set->size);
  EXPECT_EQ("", check_text(set));
  // A replacement by the tombstone is a removal.
  OM__replace_link(owner_, plain_, p[5], OM_ask_tombstone());
  EXPECT_FALSE(OM_has_link(owner_, plain_, p[5]));
  // The counts go 12, 11, 10: each of these replacements takes a member out and puts none in.
  EXPECT_EQ(11, set->size);
  EXPECT_EQ("", check_text(set));
  // So is a replacement by null: null is never counted as a member.
  OM__replace_link(owner_, plain_, p[6], nullptr);
  EXPECT_FALSE(OM_has_link(owner_, plain_, p[6]));
  EXPECT_EQ(10, set->size);
  EXPECT_EQ("", check_text(set));
}

TEST_F(LinkSetTest, ReplacingAnObjectThatIsNoMemberWritesNothing) {
  const auto p = peers(6);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(OM_add_link(owner_, plain_, p[i]));
  OM_link_set_vla_s* set = set_of(plain_);
  // A copy of all 16 slots, so that a write anywhere in the array shows up, not just one that
  // changes the counts.
  const std::vector<OM_object_s*> slots(set->values, set->values + 16);
  const int size = set->size, deleted = set->n_deleted_entries;
  const int mark = OM_place_undo_mark();
  OM__replace_link(owner_, plain_, p[4], p[5]);
  // Slot 16 is one past the end and the next call points one before the start. Unchecked, both
  // addresses are recognised as outside the set and ignored.
  OM__replace_link_in_slot(set, &set->values[16], p[5]);
  OM__replace_link_in_slot(set, &set->values[0] - 1, p[5]);
  // Stronger than comparing slots: even a store that was later put back would have left an entry
  // in the undo log.
  EXPECT_TRUE(OM_is_at_undo_mark()) << "nothing was logged";
  EXPECT_EQ(slots, std::vector<OM_object_s*>(set->values, set->values + 16));
  EXPECT_EQ(size, set->size);
  EXPECT_EQ(deleted, set->n_deleted_entries);
  EXPECT_FALSE(OM_has_link(owner_, plain_, p[5]));
  OM_remove_undo_mark(mark);

  MACH__checking_level = 1;
  const auto r = caught([&] { OM__replace_link(owner_, plain_, p[4], p[5]); });
  const auto outside = caught([&] { OM__replace_link_in_slot(set, &set->values[16], p[5]); });
  MACH__checking_level = 0;
  EXPECT_NE(std::string::npos,
            r.message.find("old_index == OM__index_in_link_set(link_set, old_object)"))
      << r.message;
  EXPECT_NE(std::string::npos, outside.message.find("old_object_p >= &OM_ask_vla_nth"))
      << outside.message;
  // With checking on, the assertions fire before any store, so the slots still match the first
  // copy.
  EXPECT_EQ(slots, std::vector<OM_object_s*>(set->values, set->values + 16));
}

// ---- The check ----

TEST_F(LinkSetTest, EachCheckFindingComesFromAHandDamagedSet) {
  const auto p = peers(20);
  // p[0]'s first slot, another slot (behind the first while that is empty), and the second
  // slot of its probe sequence.
  const uint32_t h = MACH_hash_address_unbounded(p[0]);
  // With 16 slots the low four bits of the hash give the first slot and the next four, made odd,
  // the step. A hash ending in 0x4F starts at slot 15 with step 4 | 1 = 5, so its second slot is
  // (15 + 5) & 15 = 4.
  const int home = (int)(h & 15u);
  // Half the array further on, so it always differs from the first slot: 11 gives 19 % 16 = 3.
  const int away = (home + 8) % 16;
  const int next = (int)((home + (((h / 16) & 15u) | 1u)) & 15u);
  char buffer[160];
  const auto text = [&](const char* format, auto... args) {
    std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer);
  };
  struct Row {
    const char* what;
    std::function<OM_link_set_vla_s*()> damage;
    // The messages contain the set's address, so the expected text can be built only after the
    // damage has made the set.
    std::function<std::string(OM_link_set_vla_s*)> expected;
  };
  const Row rows[] = {
      {"a member away from its probes",
       [&] {
         OM_link_set_vla_s* s = OM__create_link_set(16, owner_);
         // A lookup of p[0] starts at its first slot, finds it empty and stops there, so the copy
         // in this slot is never found. The size is set to 1 to match the one filled slot.
         s->values[away] = p[0];
         s->size = 1;
         return s;
       },
       [&](OM_link_set_vla_s* s) {
         return text("link_set &%p failed to refind slot %u", (void*)s, (unsigned)away);
       }},
      {"a second copy further along",
       [&] {
         // The copy is reached only through the first, which is found first.
         OM_link_set_vla_s* s = OM__create_link_set(16, owner_);
         // In an empty set the insertion lands on the first slot, and the second copy is then
         // written straight into the next slot of the same probe sequence. A lookup for either
         // copy stops at the first.
         OM__insert_in_link_set(s, nullptr, p[0]);
         s->values[next] = p[0];
         s->size = 2;
         return s;
       },
       [&](OM_link_set_vla_s* s) {
         return text("link_set &%p refind item %p at slot %u not %u", (void*)s, (void*)p[0],
                     (unsigned)home, (unsigned)next);
       }},
      {"probes that never reach the member",
       [&] {
         // Twelve slots counted of sixteen: the mask 11 never reaches slots 4 to 7.
         OM_link_set_vla_s* s = OM__create_link_set(16, owner_);
         // All twelve counted slots are filled, so a probe for a member it cannot reach finds no
         // empty slot at which to stop.
         for (int i = 0; i < 12; ++i) s->values[i] = p[i];
         s->number_of_elements = 12;
         s->size = 12;
         return s;
       },
       [&](OM_link_set_vla_s* s) { return text("link_set &%p is full!", (void*)s); }},
      {"no empty slot",
       [&] {
         OM_link_set_vla_s* s = OM__create_link_set(16, owner_);
         for (int i = 0; i < 5; ++i) OM__insert_in_link_set(s, nullptr, p[i]);
         for (int i = 0; i < 16; ++i)
           if (s->values[i] == nullptr) s->values[i] = (OM_object_s*)OM_ask_tombstone();
         // 5 members and 11 tombstones make 16, so both counts are correct and what is missing is
         // an empty slot, the one thing that ends an unsuccessful lookup.
         s->n_deleted_entries = 11;
         return s;
       },
       [&](OM_link_set_vla_s* s) { return text("link_set &%p has no empty cell", (void*)s); }},
      {"a wrong size",
       [&] {
         OM_link_set_vla_s* s = OM__create_link_set(16, owner_);
         for (int i = 0; i < 3; ++i) OM__insert_in_link_set(s, nullptr, p[i]);
         // The message gives the counted value first and the stored one second: 3 found, 5
         // recorded.
         s->size = 5;
         return s;
       },
       [&](OM_link_set_vla_s* s) { return text("link_set &%p size is wrong 3 5", (void*)s); }},
      {"a wrong tombstone count",
       [&] {
         OM_link_set_vla_s* s = OM__create_link_set(16, owner_);
         for (int i = 0; i < 3; ++i) OM__insert_in_link_set(s, nullptr, p[i]);
         // Written straight into the slot, so the tombstone count stays 0 while one tombstone is
         // present. The size is lowered by hand to keep that finding out of the report.
         s->values[OM__index_in_link_set(s, p[1])] = (OM_object_s*)OM_ask_tombstone();
         s->size = 2;
         return s;
       },
       [&](OM_link_set_vla_s* s) { return text("link_set &%p count is wrong 1 0", (void*)s); }},
  };
  for (const Row& row : rows) {
    OM_link_set_vla_s* s = row.damage();
    int status = -1;
    const std::string found = check_text(s, &status);
    EXPECT_EQ(3, status) << row.what;
    // Searched for rather than compared whole, because one kind of damage can lead to more than
    // one finding.
    EXPECT_NE(std::string::npos, found.find(row.expected(s))) << row.what << ":\n" << found;
    // Undoes the damage before the deletion: the slot count goes back to 16, which matters for the
    // row that lowered it, and the slots are emptied so that the deletion meets no leftover
    // members.
    s->number_of_elements = 16;
    std::memset((void*)s->values, 0, 16 * sizeof(OM_object_s*));
    OM_delete_object(s);
  }
  // The 12-slot damage reports nothing else than its findings: a sound set is silent.
  OM_link_set_vla_s* sound = OM__create_link_set(16, owner_);
  for (int i = 0; i < 10; ++i) OM__insert_in_link_set(sound, nullptr, p[i]);
  int status = -1;
  EXPECT_EQ("", check_text(sound, &status));
  EXPECT_EQ(0, status);
  OM_delete_object(sound);
}

// ---- Stub members ----

class LinkSetStubTest : public LinkSetTest {
 protected:
  // The cells stop being stubs, and no set keeps them, before the world goes.
  void TearDown() override {
    for (OM_object_s* stub : made_) {
      for (OM_link_set_vla_s* set : {set_of(plain_)}) {
        if (set == nullptr) continue;
        const int slot = OM__index_in_link_set(set, stub);
        // The slot is cleared directly instead of through a removal, which would try to delete a
        // stub reference that these bare cells never had.
        if (slot >= 0) set->values[slot] = nullptr;
        set->om_flags &= (uint16_t)~OM_has_stub_references_flag;
      }
      stub->isa = (int16_t)OM_not_in_use;
    }
    // The base teardown comes last, since the loop above still needs the owner and its set.
    LinkSetTest::TearDown();
  }
  // Bare stub cells in the stub pool; a plain insertion puts them in the set as a reader would.
  std::vector<OM_object_s*> stubs(int n) {
    std::vector<OM_object_s*> out;
    for (int i = 0; i < n; ++i) {
      // The cell gets its class and nothing else, neither a tag nor a reference. It is noted in
      // made_ so that TearDown can retire it.
      OM_object_s* s = OM__alloc_cell(OM_stub_c);
      s->isa = (int16_t)OM_stub_c;
      out.push_back(s);
      made_.push_back(s);
    }
    return out;
  }
  // The fix-up calls expected when the members of `from` now are in `to`.
  Calls fixups(const std::vector<OM_object_s*>& stub_members, OM_link_set_vla_s* from,
               const std::map<OM_object_s*, int>& old_slots, OM_link_set_vla_s* to) {
    Calls calls;
    // The old slots must have been collected before the move. By now `from` may have been freed;
    // it serves merely as an address to compare and is not read.
    for (OM_object_s* s : stub_members) {
      const int slot = OM__index_in_link_set(to, s);
      calls.push_back({"fixup_stub", s, from, nullptr, OM__link_set_slot_offset(old_slots.at(s)),
                       to, OM__link_set_slot_offset(slot)});
    }
    return calls;
  }
  std::map<OM_object_s*, int> slots_of(OM_link_set_vla_s* set,
                                       const std::vector<OM_object_s*>& members) {
    std::map<OM_object_s*, int> out;
    for (OM_object_s* m : members) out[m] = OM__index_in_link_set(set, m);
    return out;
  }
  // Fix-ups come in an order that depends on addresses, so both sides are compared as sorted
  // descriptions.
  static std::vector<std::string> sorted(const Calls& calls) {
    std::vector<std::string> out;
    for (const HookCall& c : calls) out.push_back(describe(c));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<OM_object_s*> made_;
};

TEST_F(LinkSetStubTest, AResizeReKeysStubReferencesToTheNewSetAndFlagsIt) {
  const auto s = stubs(3);
  const auto p = peers(20);
  ASSERT_TRUE(OM_add_link(owner_, plain_, p[0]));
  OM_link_set_vla_s* small = set_of(plain_);
  // Index -1 with no old object means that nothing is replaced and the stub is simply inserted.
  for (OM_object_s* stub : s) OM__replace_link_at_index(small, -1, nullptr, stub);
  // Set by hand for these bare stubs. The test then expects each new set to carry the flag over.
  small->om_flags |= OM_has_stub_references_flag;
  for (int i = 1; i < 9; ++i) ASSERT_TRUE(OM_add_link(owner_, plain_, p[i]));
  // p[0], three stubs and p[1] to p[8] make 12, the most that 16 slots hold, so the next add has
  // to grow the set.
  ASSERT_EQ(12, small->size);
  const auto before = slots_of(small, s);

  // Growth: the 13th member moves everything into 32 slots.
  {
    CountingHooks hooks;
    ASSERT_TRUE(OM_add_link(owner_, plain_, p[9]));
    OM_link_set_vla_s* grown = set_of(plain_);
    ASSERT_EQ(32, grown->number_of_elements);
    EXPECT_EQ(sorted(fixups(s, small, before, grown)), sorted(hooks.calls));
    EXPECT_NE(0, grown->om_flags & OM_has_stub_references_flag);
    EXPECT_EQ("", check_text(grown));
  }
  for (int i = 10; i < 20; ++i) ASSERT_TRUE(OM_add_link(owner_, plain_, p[i]));
  OM_link_set_vla_s* large = set_of(plain_);
  ASSERT_EQ(32, large->number_of_elements);
  // Twenty plain members and three stubs; 23 x 100 / 32 = 71 percent, so there was no second
  // growth.
  ASSERT_EQ(23, large->size);

  // Shrink: removals of plain members until tombstones outnumber members.
  const auto middle = slots_of(large, s);
  CountingHooks hooks;
  int removed = 0;
  // The 12th removal leaves 11 members below 12 tombstones and ends the loop. The request 3 x 11 /
  // 2 = 16 then gives 16 slots, and the 20 plain members do not run out first.
  while (set_of(plain_) == large) {
    ASSERT_TRUE(OM_remove_link(owner_, plain_, p[removed]));
    ++removed;
  }
  OM_link_set_vla_s* shrunk = set_of(plain_);
  EXPECT_EQ(16, shrunk->number_of_elements);
  EXPECT_EQ(sorted(fixups(s, large, middle, shrunk)), sorted(hooks.calls))
      << "the stub cells are in the stub pool: the old set's deletion must drop nothing";
  EXPECT_NE(0, shrunk->om_flags & OM_has_stub_references_flag);
  for (OM_object_s* stub : s) EXPECT_TRUE(OM_has_link(owner_, plain_, stub));
  EXPECT_EQ("", check_text(shrunk));
}

TEST_F(LinkSetStubTest, AResizeWithoutStubMembersLeavesTheFlagClear) {
  const auto p = peers(13);
  // The hooks cover all 13 adds, including the one that grows the set. A plain relation makes no
  // records of its own, so any call seen here would be a stub fix-up.
  CountingHooks hooks;
  for (OM_object_s* x : p) ASSERT_TRUE(OM_add_link(owner_, plain_, x));
  EXPECT_EQ(32, set_of(plain_)->number_of_elements);
  EXPECT_EQ(0, set_of(plain_)->om_flags & OM_has_stub_references_flag);
  EXPECT_TRUE(hooks.calls.empty()) << describe(hooks.calls);
}

TEST_F(LinkSetStubTest, TheRehashReKeysEveryStubMemberThatMoved) {
  const auto s = stubs(4);
  const auto p = peers(4);
  OM_link_set_vla_s* set = OM__create_link_set(16, owner_);
  std::vector<OM_object_s*> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(s[i]);
    all.push_back(p[i]);
  }
  // Read order: slots 0..7, whatever the hashes say.
  for (int i = 0; i < 8; ++i) set->values[i] = all[i];
  set->om_flags |= OM_has_stub_references_flag;
  OM__mark_link_set_unhashed(set);
  std::map<OM_object_s*, int> read_slots;
  for (int i = 0; i < 8; ++i) read_slots[all[i]] = i;
  CountingHooks hooks;
  OM__rehash_link_set(set);
  Calls expected;
  for (OM_object_s* stub : s) {
    const int slot = OM__index_in_link_set(set, stub);
    // A stub whose hashed slot happens to be its read slot keeps its reference unchanged, so the
    // number of expected calls varies with the addresses, from none to four.
    if (slot != read_slots[stub])
      expected.push_back({"fixup_stub", stub, set, nullptr,
                          OM__link_set_slot_offset(read_slots[stub]), set,
                          OM__link_set_slot_offset(slot)});
  }
  EXPECT_EQ(sorted(expected), sorted(hooks.calls));
  EXPECT_EQ("", check_text(set));
  // This set was never stored in the owner, so the test deletes it itself. Flag and slots are
  // cleared first to keep the deletion away from the bare stubs.
  set->om_flags &= (uint16_t)~OM_has_stub_references_flag;
  std::memset((void*)set->values, 0, 16 * sizeof(OM_object_s*));
  OM_delete_object(set);
}

TEST_F(LinkSetStubTest, RemovingAStubMemberDropsItsReference) {
  const auto s = stubs(1);
  // The plain member is needed for the count: after the removal 1 member stands against 1
  // tombstone, so no rebuild follows and no fix-up mixes with the expected call.
  ASSERT_TRUE(OM_add_link(owner_, plain_, OM_create_object(peer_class_)));
  OM_link_set_vla_s* set = set_of(plain_);
  OM__replace_link_at_index(set, -1, nullptr, s[0]);
  // The reference is identified by the set and the slot's offset, so the slot has to be noted
  // while the stub is still a member.
  const int slot = OM__index_in_link_set(set, s[0]);
  CountingHooks hooks;
  ASSERT_TRUE(OM_remove_link(owner_, plain_, s[0]));
  EXPECT_EQ((Calls{{"delete_stub", s[0], set, nullptr, OM__link_set_slot_offset(slot)}}),
            hooks.calls)
      << describe(hooks.calls);
}

// ---- The probe sequence against python3 ----

TEST_F(LinkSetTest, ProbeSequencesAreThoseOfTheFormulaComputedByPython) {
  ASSERT_TRUE(testkit::have("/usr/bin/python3", "python3"));
  const auto p = peers(4);
  std::string addresses;
  for (OM_object_s* x : p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p ", (void*)x);
    addresses += text;
  }
  // Each address, each slot count: the slots in probe order, from the formula alone.
  const std::string script =
      "import sys\n"
      "for a in sys.argv[1:]:\n"
      "    for n in (16, 32, 64):\n"
      "        h = ((int(a, 16) >> 3) * 0x9E3779B7) % (1 << 32)\n"
      "        slot, step = h & (n - 1), ((h // n) & (n - 1)) | 1\n"
      "        seq = []\n"
      "        for k in range(n):\n"
      "            seq.append(slot)\n"
      "            slot = (slot + step) % n\n"
      "        print(a, n, ' '.join(map(str, seq)))\n";
  // Worked by hand for address 0x10 and 16 slots: 2 x 0x9E3779B7 modulo 2^32 is 0x3C6EF36E, so the
  // first slot is 14, the step is 6 | 1 = 7, and the sequence runs 14, 5, 12 and so on.
  const std::string out =
      testkit::run_ok("/usr/bin/python3 -c " + testkit::shell_quoted(script) + " " + addresses);
  std::istringstream lines(out);
  std::string line;
  int checked = 0;
  // Stands in for every occupied slot. It is never the object being inserted, so a probe passes
  // over it, and repeating it does no harm in sets that are not checked.
  OM_object_s* filler = OM_create_object(peer_class_);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address;
    int n = 0;
    fields >> address >> n;
    std::vector<int> sequence;
    for (int slot; fields >> slot;) sequence.push_back(slot);
    ASSERT_EQ((size_t)n, sequence.size()) << line;
    // The address comes back as the same text that was sent, so formatting each peer again with %p
    // finds the object it belongs to.
    OM_object_s* x = nullptr;
    for (OM_object_s* candidate : p) {
      char text[32];
      std::snprintf(text, sizeof text, "%p", (void*)candidate);
      if (address == text) x = candidate;
    }
    ASSERT_NE(nullptr, x) << line;
    // With the first k slots of its sequence taken, the member lands on the (k+1)th.
    std::set<int> all(sequence.begin(), sequence.end());
    // An odd step shares no factor with a power of two, so n steps reach n different slots and an
    // insertion finds a free slot if there is one.
    EXPECT_EQ((size_t)n, all.size()) << "the sequence visits every slot";
    // The first five positions are tried one by one, then each fifth: for 16 slots k is 0, 1, 2,
    // 3, 4, 9, 14.
    for (int k = 0; k < n; k += (k < 4 ? 1 : 5)) {
      OM_link_set_vla_s* set = OM__create_link_set(n, owner_);
      for (int j = 0; j < k; ++j) set->values[sequence[j]] = filler;
      set->size = k;
      // The direct insertion applies no load limit, so the set does not grow even with 14 of 16
      // slots taken, and the returned slot can be compared with the sequence.
      EXPECT_EQ(sequence[k], OM__insert_in_link_set(set, nullptr, x))
          << address << " n " << n << " k " << k;
      std::memset((void*)set->values, 0, (size_t)n * sizeof(OM_object_s*));
      OM_delete_object(set);
    }
    ++checked;
  }
  // Four addresses with three slot counts each. Without this count, short or empty output from the
  // script would pass unnoticed.
  EXPECT_EQ(12, checked);
}

}  // namespace
