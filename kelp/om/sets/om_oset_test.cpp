// Ordered sets against std::unordered_set and on hand-checked tables, the calls that reach any
// set through its method slots, and the identity functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <unordered_set>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

// Fixture for the ordered set tests. Each test drives a set through its public calls, then has
// expect_sound read the slots directly and compare them with a plain C++ container, so a wrong
// return value and a wrong table are both noticed.
class OsetTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    member_class_ = OM_create_class(nullptr, OM_storable_object_c, "oset_member");
  }
  OM_object_s* make() { return OM_create_object(member_class_); }
  std::vector<OM_object_s*> make_n(int n) {
    std::vector<OM_object_s*> v;
    for (int i = 0; i < n; ++i) v.push_back(make());
    return v;
  }
  static int space(const OM_oset_s* o) { return o->table_object->number_of_elements; }
  // The mask acts as a modulo because space is a power of two: with 16 slots it keeps the low four
  // bits of the hash. The result is the slot where the probe for p starts, not necessarily the one
  // where p ends up.
  static uint32_t first_slot(const void* p, int space) {
    return MACH_hash_address_unbounded(p) & (uint32_t)(space - 1);
  }
  // The table's own account: members and marks as the slots hold them, each member refound
  // by probing, and the space and load rules.
  static void expect_sound(OM_oset_s* o, const std::unordered_set<OM_object_s*>& model) {
    // Members and marks are counted apart because the two fields cover different things: size is
    // compared with the members alone, count with members plus marks. An empty slot adds to
    // neither.
    int members = 0, marks = 0;
    std::set<OM_object_s*> seen;
    for (int i = 0; i < space(o); ++i) {
      auto* held = (OM_object_s*)o->table_object->values[i];
      if (held == nullptr) continue;
      // A mark is not null, so it has to be sorted out before the member checks. Two marks would
      // otherwise look like one member held twice.
      if (OM_is_tombstone(held)) {
        ++marks;
        continue;
      }
      ++members;
      EXPECT_TRUE(seen.insert(held).second) << "a member held twice";
      EXPECT_EQ(1u, model.count(held));
      // This lookup probes from the hash, while the loop reads slot by slot. A member lying where
      // its own probe does not reach is therefore seen by the loop and fails here.
      EXPECT_TRUE(OM_is_member_of_oset(o, held));
    }
    // The loop has shown the held members to be distinct and part of the model, so equal numbers
    // make the two sets equal.
    EXPECT_EQ((int)model.size(), members);
    EXPECT_EQ(members, o->size);
    EXPECT_EQ(members + marks, o->count);
    EXPECT_GE(space(o), 16);
    // Zero just for a power of two, space being at least 16 here: 32 & 31 is 0, while 24 & 23 is
    // 16.
    EXPECT_EQ(0, space(o) & (space(o) - 1));
    // With 16 slots this admits a count of 12 (1200 / 16 = 75) and refuses 13 (1300 / 16 = 81).
    // Marks weigh as much as members, since count includes them.
    EXPECT_LE((int64_t)o->count * 100 / space(o), 80);
    EXPECT_EQ((OM_object_s*)o, o->table_object->reference_vla_owner);
  }
  int member_class_ = 0;
};

TEST_F(OsetTest, ANewOsetHasSixteenEmptySlotsOwnedByIt) {
  OM_oset_s* o = OM_create_oset();
  EXPECT_EQ(OM_oset_c, o->isa);
  EXPECT_EQ(nullptr, o->subobject_owner);
  EXPECT_EQ(16, space(o));
  EXPECT_EQ(0, o->size);
  EXPECT_EQ(0, o->count);
  expect_sound(o, {});
  // Null asks for the first member, so an empty set answers null here instead of raising 580135.
  EXPECT_EQ(nullptr, OM_next_member_of_oset(o, nullptr));
}

TEST_F(OsetTest, InsertingTwiceInsertsOnce) {
  OM_oset_s* o = OM_create_oset();
  OM_object_s* a = make();
  EXPECT_TRUE(OM_insert_into_oset(o, a));
  EXPECT_FALSE(OM_insert_into_oset(o, a));
  EXPECT_EQ(1, OM_sizeof_oset(o));
  EXPECT_EQ(1, o->count);
  EXPECT_TRUE(OM_delete_from_oset(o, a));
  EXPECT_FALSE(OM_delete_from_oset(o, a));
  EXPECT_FALSE(OM_is_member_of_oset(o, a));
}

// (count + 1) * 100 / space above 80 grows before the insert, to the request size * 2 - 1.
TEST_F(OsetTest, TheThirteenthInsertGrowsSixteenSlotsToThirtyTwo) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_object_s*> v = make_n(13);
  // The twelfth insert tests (11 + 1) * 100 / 16 = 75 and stays within the limit, so the table is
  // as full as 16 slots allow.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(OM_insert_into_oset(o, v[i]));
  EXPECT_EQ(16, space(o));
  EXPECT_EQ(12, o->count);
  EXPECT_EQ(81, (12 + 1) * 100 / 16);
  ASSERT_TRUE(OM_insert_into_oset(o, v[12]));
  EXPECT_EQ(32, space(o));  // requested 12 * 2 - 1 = 23
  EXPECT_EQ(13, o->size);
  // Growth happens before the insert, so the thirteenth member goes into the new table and is
  // counted once.
  EXPECT_EQ(13, o->count);
  expect_sound(o, std::unordered_set<OM_object_s*>(v.begin(), v.end()));
}

TEST_F(OsetTest, AnotherObjectReusesADeletionMarkWithoutRaisingCount) {
  OM_oset_s* o = OM_create_oset();
  // Two objects whose probes start at the same slot of a 16-slot table.
  std::vector<OM_object_s*> pool = make_n(40);
  // Forty objects spread over 16 starting slots must contain a pair that shares one; 17 would
  // already be enough. The search can therefore not come back empty.
  OM_object_s *a = nullptr, *b = nullptr;
  for (size_t i = 0; i < pool.size() && b == nullptr; ++i)
    for (size_t j = i + 1; j < pool.size() && b == nullptr; ++j)
      if (first_slot(pool[i], 16) == first_slot(pool[j], 16)) a = pool[i], b = pool[j];
  ASSERT_NE(nullptr, b);
  OM_object_s* keep = nullptr;  // so that deleting a leaves count 2 > 2 * size 1 false
  // Starting at another slot, keep also leaves the first slot of a free, so a lands exactly there
  // and the checks below can name the slot.
  for (OM_object_s* p : pool)
    if (first_slot(p, 16) != first_slot(a, 16)) keep = p;
  ASSERT_TRUE(OM_insert_into_oset(o, keep));
  ASSERT_TRUE(OM_insert_into_oset(o, a));
  ASSERT_TRUE(OM_delete_from_oset(o, a));
  const uint32_t slot = first_slot(a, 16);
  // The slot becomes a mark, not null, so that probes which passed over it go on. That is why size
  // falls to 1 while count stays at 2.
  EXPECT_TRUE(OM_is_tombstone(o->table_object->values[slot]));
  EXPECT_EQ(1, o->size);
  EXPECT_EQ(2, o->count);
  ASSERT_TRUE(OM_insert_into_oset(o, b));
  // The probe for b starts on the mark and b takes that slot. A mark already counted turns into a
  // member, so size rises from 1 to 2 and count does not move.
  EXPECT_EQ(b, o->table_object->values[slot]);
  EXPECT_EQ(2, o->size);
  EXPECT_EQ(2, o->count);
  expect_sound(o, {keep, b});
}

TEST_F(OsetTest, DeletingShrinksWhenMarksOutnumberMembers) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_object_s*> v = make_n(40);
  for (OM_object_s* p : v) ASSERT_TRUE(OM_insert_into_oset(o, p));
  // The 13th insert grows the table to 32 slots. The 26th finds 26 * 100 / 32 = 81 and asks for 25
  // * 2 - 1 = 49, which gives 64.
  EXPECT_EQ(64, space(o));
  std::unordered_set<OM_object_s*> model(v.begin(), v.end());
  for (int i = 0; i < 35; ++i) {
    ASSERT_TRUE(OM_delete_from_oset(o, v[i]));
    model.erase(v[i]);
    // Without a resize count would stay at 40. After 20 deletions the bound is 2 * 20 + 1 = 41 and
    // still holds; after 21 it is 39, so the table must have been renewed by then.
    EXPECT_LE(o->count, 2 * o->size + 1) << i;
  }
  EXPECT_LT(space(o), 64);
  expect_sound(o, model);
}

// The load test in 64 bits: with more than about 21 million used slots the 32-bit product
// (count + 1) * 100 wraps negative and the table would never grow.
TEST_F(OsetTest, TheLoadTestDoesNotWrapForAHugeCount) {
  OM_oset_s* o = OM_create_oset();
  OM_object_s* a = make();
  ASSERT_TRUE(OM_insert_into_oset(o, a));
  // Set by hand, as no test could insert that many. The next insert computes 30000001 * 100 =
  // 3000000100, above the 32-bit maximum of 2147483647.
  o->count = 30000000;  // as a damaged or very large table would say
  ASSERT_TRUE(OM_insert_into_oset(o, make()));
  // The resize re-counted the members: the old count is gone.
  EXPECT_EQ(2, o->size);
  EXPECT_EQ(2, o->count);
  // The request comes from size, not from the false count: 1 * 2 - 1 = 1, which is raised to the
  // minimum of 16 slots.
  EXPECT_EQ(16, space(o));
}

TEST_F(OsetTest, NextMemberWalksTableOrderAndRaises580135ForANonMember) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_object_s*> v = make_n(9);
  for (OM_object_s* p : v) OM_insert_into_oset(o, p);
  // The deletion leaves a mark among the members, which both the walk and the flattened array have
  // to skip.
  OM_delete_from_oset(o, v[3]);
  std::vector<OM_object_s*> walked;
  for (OM_object_s* m = OM_next_member_of_oset(o, nullptr); m != nullptr;
       m = OM_next_member_of_oset(o, m))
    walked.push_back(m);
  // Read straight from the slots. Comparing vectors rather than sets makes the order count as well
  // as the members.
  std::vector<OM_object_s*> table_order;
  for (int i = 0; i < space(o); ++i) {
    auto* held = (OM_object_s*)o->table_object->values[i];
    if (held != nullptr && !OM_is_tombstone(held)) table_order.push_back(held);
  }
  EXPECT_EQ(table_order, walked);
  EXPECT_EQ(8u, walked.size());

  int count = -1;
  OM_object_s** members = nullptr;
  OM_flatten_oset(o, &count, &members);
  ASSERT_EQ(8, count);
  EXPECT_EQ(table_order, std::vector<OM_object_s*>(members, members + count));
  SM_free(members);

  // v[3] is still a live object and merely no longer a member, so the error is about membership
  // alone.
  const auto r = caught([&] { OM_next_member_of_oset(o, v[3]); });
  EXPECT_EQ(580135, r.code);
  char text[128];
  std::snprintf(text, sizeof text, "object &%p which should be found in oset &%p is not",
                (void*)v[3], (void*)o);
  EXPECT_NE(std::string::npos, r.message.find(text)) << r.message;
}

TEST_F(OsetTest, AnEmptyOsetFlattensToNothing) {
  OM_oset_s* o = OM_create_oset();
  int count = -1;
  // Starts as some non-null address, so the null expected below must have been written by the
  // call.
  OM_object_s** members = (OM_object_s**)&count;
  OM_flatten_oset(o, &count, &members);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, members);
}

TEST_F(OsetTest, ForAllStopsWhenTheFunctionSaysSo) {
  OM_oset_s* o = OM_create_oset();
  for (OM_object_s* p : make_n(5)) OM_insert_into_oset(o, p);
  int calls = 0;
  auto count_to_3 = [](OM_object_s*, void* data) { return ++*(int*)data == 3; };
  EXPECT_TRUE(OM_for_all_in_oset(o, count_to_3, &calls));
  EXPECT_EQ(3, calls);
  // From -100 the counter cannot reach 3 within five calls, so the walk runs to its end and
  // returns false. The value -95 proves that each of the five members was visited.
  calls = -100;
  EXPECT_FALSE(OM_for_all_in_oset(o, count_to_3, &calls));
  EXPECT_EQ(-95, calls);
}

TEST_F(OsetTest, DeleteAllLeavesSixteenEmptySlots) {
  OM_oset_s* o = OM_create_oset();
  // Thirty members take the table to 64 slots, so clearing has to replace it with a small one and
  // not just empty it.
  for (OM_object_s* p : make_n(30)) OM_insert_into_oset(o, p);
  OM_delete_all_from_oset(o);
  EXPECT_EQ(16, space(o));
  expect_sound(o, {});
}

// Members whose slots no longer match their addresses (as after a read from a file) are found
// again after a rebuild in the same space, and the marks are gone.
TEST_F(OsetTest, RebuildKeepsEveryMemberFindable) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_object_s*> v = make_n(20);
  for (OM_object_s* p : v) OM_insert_into_oset(o, p);
  OM_delete_from_oset(o, v[0]);
  OM_delete_from_oset(o, v[1]);
  const int s = space(o);
  // Rotate the slots by one: every member sits one slot after its place.
  std::vector<void*> slots(o->table_object->values, o->table_object->values + s);
  // Written past the set's own calls, the way a reader fills a table. The last slot wraps round to
  // slot 0. Entries only change places, so size and count remain right.
  for (int i = 0; i < s; ++i) o->table_object->values[(i + 1) % s] = slots[i];
  int lost = 0;
  for (int i = 2; i < 20; ++i) lost += OM_is_member_of_oset(o, v[i]) ? 0 : 1;
  // A probe may still happen upon a shifted member, so the test asks for at least one lost and not
  // for all 18.
  EXPECT_GT(lost, 0);
  OM_rebuild_oset(o);
  EXPECT_EQ(s, space(o));
  expect_sound(o, std::unordered_set<OM_object_s*>(v.begin() + 2, v.end()));
}

TEST_F(OsetTest, ASeededRunAgreesWithUnorderedSet) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_object_s*> pool = make_n(300);
  std::unordered_set<OM_object_s*> model;
  // The fixed seed repeats the same sequence in each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(37);
  for (int step = 0; step < 4000; ++step) {
    OM_object_s* p = pool[rng() % pool.size()];
    // Three draws in five insert, one deletes and one looks up. The set therefore settles near
    // three quarters of the pool, about 225 of 300, where inserts and deletes both succeed and
    // fail often.
    switch (rng() % 5) {
      case 0:
      case 1:
      case 2:
        ASSERT_EQ(model.insert(p).second, OM_insert_into_oset(o, p)) << step;
        break;
      case 3:
        ASSERT_EQ(model.erase(p) == 1, OM_delete_from_oset(o, p)) << step;
        break;
      default:
        ASSERT_EQ(model.count(p) == 1, OM_is_member_of_oset(o, p)) << step;
    }
    ASSERT_EQ((int)model.size(), OM_sizeof_oset(o));
    // The full scan runs every 500 steps to keep the test quick; return values and size are
    // compared at each step.
    if (step % 500 == 0) expect_sound(o, model);
  }
  expect_sound(o, model);
}

TEST_F(OsetTest, AnUndoRestoresTheOsetAsItWas) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_object_s*> v = make_n(30);
  for (int i = 0; i < 10; ++i) OM_insert_into_oset(o, v[i]);
  // Kept because the inserts after the mark outgrow 16 slots and give the set another table. The
  // undo must bring back this very array, not an equal copy.
  OM_pointer_vla_s* table = o->table_object;
  const std::vector<void*> before(table->values, table->values + 16);
  const int mark = OM_place_undo_mark();
  for (int i = 10; i < 30; ++i) OM_insert_into_oset(o, v[i]);
  for (int i = 0; i < 5; ++i) OM_delete_from_oset(o, v[i]);
  OM_undo(mark);
  EXPECT_EQ(table, o->table_object);
  EXPECT_EQ(before, std::vector<void*>(table->values, table->values + 16));
  expect_sound(o, std::unordered_set<OM_object_s*>(v.begin(), v.begin() + 10));
}

TEST_F(OsetTest, PreconditionsAreAssertedWhenChecking) {
  // The preconditions below are assertions that depend on the checking level, so it is raised
  // before the first call.
  MACH__checking_level = 1;
  OM_oset_s* o = OM_create_oset();
  OM_object_s* not_an_oset = make();
  OM_object_s* tombstone = (OM_object_s*)OM_ask_tombstone();
  // Each row pairs a call that breaks one precondition with the condition text its message must
  // contain.
  const struct {
    const char* text;
    std::function<void()> call;
  } rows[] = {
      {"oset != NULL", [&] { OM_sizeof_oset(nullptr); }},
      {"OM_ask_object_class(oset) == OM_oset_c",
       [&] { OM_sizeof_oset((OM_oset_s*)not_an_oset); }},
      {"object != NULL", [&] { OM_insert_into_oset(o, nullptr); }},
      {"object != (OM_object_pc_t) oset", [&] { OM_is_member_of_oset(o, (OM_object_s*)o); }},
      {"object != (OM_object_pc_t) oset", [&] { OM_insert_into_oset(o, (OM_object_s*)o); }},
      {"object != TOMBSTONE", [&] { OM_insert_into_oset(o, tombstone); }},
      {"object != TOMBSTONE", [&] { OM_is_member_of_oset(o, tombstone); }},
      {"OM_is_subclass(OM_ask_object_class(oset), OM_oset_c)",
       [&] { OM_rebuild_oset((OM_oset_s*)not_an_oset); }},
  };
  for (const auto& r : rows) {
    const auto raised = caught(r.call);
    EXPECT_NE(0, raised.code) << r.text;
    EXPECT_NE(std::string::npos, raised.message.find(r.text)) << raised.message;
  }
  // The refused inserts of null, of the set itself and of the tombstone must have left nothing
  // behind.
  EXPECT_EQ(0, o->size);
}

// ---- Any set through its slots ----

class SetSlotTest : public OsetTest {
 protected:
  // A set of another class than OM_oset, reached through the generic calls. Its functions are
  // given by name, so these names must be registered, which the last test checks. Equality is
  // equality of addresses.
  OM_set_s* identity_set() {
    return OM_create_2hash_set(nullptr, OM_lookup_function_t("OM_set_lookup_identity"),
                               OM_lookup_function_t("OM_set_compare_identity"),
                               OM_lookup_function_t("OM_hash_identity"),
                               OM_lookup_function_t("OM_hash_identity"), 0);
  }
};

TEST_F(SetSlotTest, EachCallReachesTheSetsOwnMethod) {
  OM_set_s* s = identity_set();
  std::vector<OM_object_s*> v = make_n(5);
  for (OM_object_s* p : v) EXPECT_EQ(nullptr, OM_insert_into_set(s, p));
  // The generic insert reports the other way round from OM_insert_into_oset: null means inserted,
  // and a duplicate yields the member already there.
  EXPECT_EQ(v[2], OM_insert_into_set(s, v[2]));
  EXPECT_EQ(5, OM_sizeof_set(s));
  EXPECT_EQ(v[1], OM_lookup_in_set(s, v[1]));
  EXPECT_TRUE(OM_is_member_of_set(s, v[4]));
  EXPECT_TRUE(OM_delete_from_set(s, v[4]));
  EXPECT_FALSE(OM_is_member_of_set(s, v[4]));
  EXPECT_FALSE(OM_delete_from_set(s, v[4]));

  std::set<OM_object_s*> walked;
  for (OM_object_s* m = OM_next_member_of_set_obj(s, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(s, m))
    walked.insert(m);
  EXPECT_EQ(std::set<OM_object_s*>(v.begin(), v.begin() + 4), walked);

  int count = 0;
  OM_object_s** members = nullptr;
  OM_flatten_set(s, &count, &members);
  EXPECT_EQ(4, count);
  EXPECT_EQ(walked, std::set<OM_object_s*>(members, members + count));
  SM_free(members);

  int calls = 0;
  // The counter starts at 0 and only rises, so the function never asks to stop and the walk covers
  // the four members left.
  EXPECT_FALSE(OM_for_all_in_set(s, [](OM_object_s*, void* d) { return ++*(int*)d < 0; }, &calls));
  EXPECT_EQ(4, calls);
  OM_delete_all_from_set(s);
  EXPECT_EQ(0, OM_sizeof_set(s));
}

TEST_F(SetSlotTest, AnIteratorYieldsEveryMemberAndRaises580093AfterAnInsert) {
  OM_set_s* s = identity_set();
  std::vector<OM_object_s*> v = make_n(6);
  for (OM_object_s* p : v) OM_insert_into_set(s, p);
  OM_set_iterator_s* it = OM_create_set_iterator(s);
  std::set<OM_object_s*> seen;
  for (OM_object_s* m = OM_next_member_of_set(it); m != nullptr; m = OM_next_member_of_set(it))
    EXPECT_TRUE(seen.insert(m).second);
  EXPECT_EQ(std::set<OM_object_s*>(v.begin(), v.end()), seen);
  // Asking again past the end gives null once more.
  EXPECT_EQ(nullptr, OM_next_member_of_set(it));
  OM_delete_set_iterator(it);

  it = OM_create_set_iterator(s);
  ASSERT_NE(nullptr, OM_next_member_of_set(it));
  // The set grows from 6 to 7 members while the iterator is part way, so its next step finds a
  // size other than the one it was made with.
  OM_insert_into_set(s, make());
  const auto r = caught([&] { OM_next_member_of_set(it); });
  EXPECT_EQ(580093, r.code);
  EXPECT_NE(std::string::npos, r.message.find("An iterator has been used on a modified set"))
      << r.message;
  OM_delete_set_iterator(it);  // ASan sees the state block and the record freed
  OM_delete_set_iterator(nullptr);
}

TEST_F(SetSlotTest, SetsAreIdenticalWithTheSameMembersOnly) {
  OM_set_s* a = identity_set();
  OM_set_s* b = identity_set();
  std::vector<OM_object_s*> v = make_n(5);
  for (int i = 0; i < 4; ++i) OM_insert_into_set(a, v[i]);
  // Inserted in reverse, so that the result cannot depend on the order of insertion.
  for (int i = 3; i >= 0; --i) OM_insert_into_set(b, v[i]);
  EXPECT_TRUE(OM_are_sets_identical(a, b));
  OM_delete_from_set(b, v[0]);
  EXPECT_FALSE(OM_are_sets_identical(a, b));  // sizes differ
  // Now b holds v[1] to v[4] and a holds v[0] to v[3]. Both have four members, so the sizes no
  // longer decide and v[0] has to be missed in b.
  OM_insert_into_set(b, v[4]);
  EXPECT_FALSE(OM_are_sets_identical(a, b));  // same size, one member differs
  EXPECT_TRUE(OM_are_sets_identical(identity_set(), identity_set()));
}

TEST_F(SetSlotTest, ASetWithoutTheSlotsMethodIsAnInternalError) {
  // A plain storable object posing as a set: its class has no set slots.
  auto* fake = (OM_set_s*)make();
  // The call finds its method through the class of the object, and the cast does not change that
  // class. The message names the slot and the kind of method that was looked for.
  const auto r = caught([&] { OM_sizeof_set(fake); });
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("no sizeof method in slot 117")) << r.message;
}

// Addresses crafted, never dereferenced: the top bit makes an address the larger.
TEST(SetIdentity, AddressesCompareAsUnsignedNumbers) {
  // Bit 63 with 8-byte pointers. A signed comparison would take such an address for a negative
  // number and reverse the result.
  const uintptr_t top = (uintptr_t)1 << (sizeof(void*) * 8 - 1);
  // Null takes part as the plain number 0. The last row pairs it with the highest address, which
  // would be -1 if read as signed.
  const struct {
    uintptr_t a, b;
    int expected;
  } rows[] = {
      {0x1000, 0x2000, -1}, {0x2000, 0x1000, 1},      {0x1000, 0x1000, 0},
      {top, 0x1000, 1},     {0x1000, top | 0x10, -1}, {top | 8, top | 16, -1},
      {0, top, -1},         {~(uintptr_t)0, 0, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.expected, OM_set_compare_identity((void*)r.a, (void*)r.b)) << std::hex << r.a;
    EXPECT_EQ(r.expected, OM_set_lookup_identity((void*)r.a, (void*)r.b)) << std::hex << r.a;
  }
  // The shift drops the low three bits, 0x1000 >> 3 = 0x200, and the product is kept modulo 2^32,
  // here 0x6EF36E00.
  EXPECT_EQ((uint32_t)(0x1000 >> 3) * 0x9E3779B7u, OM_hash_identity((void*)0x1000));
}

TEST_F(SetSlotTest, TheMetaBuildDeclaresTheIdentityFunctionsByName) {
  // Both sides are brought to one function pointer type for the comparison. The names are the ones
  // identity_set passes, so a missing registration shows up here by name.
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))OM_hash_identity, OM_lookup_function("OM_hash_identity"));
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))OM_set_compare_identity,
            OM_lookup_function("OM_set_compare_identity"));
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))OM_set_lookup_identity,
            OM_lookup_function("OM_set_lookup_identity"));
}

}  // namespace
