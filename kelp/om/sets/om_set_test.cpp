// The two-function hash set: its rules on small hand-checked cases, every consistency-check
// message from a damaged set, and a seeded run against std::unordered_set.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/sets/om_set_private.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/sm/sm.h"
#include "testkit/long_run.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;
using omtest::check_text;
using omtest::HashMode;
using omtest::new_plain;
using omtest::two_hash;
using F = omtest::PlainFunctions;

// Holds no state of its own. SetUp resets what the plain members' functions share between tests:
// the hash mode, which several tests change and leave changed, and the call counters. Without it a
// test's expected slots would depend on which test ran before.
class TwoHashSetTest : public FixtureWorldTest {
 protected:
  void SetUp() override {
    FixtureWorldTest::SetUp();
    F::mode = HashMode::kCount;
    F::reset_counts();
  }
};

// Reads the current world's instance count straight from its array, indexed by class id. The tests
// compare two readings rather than absolute numbers, since the world holds other objects of the
// same classes.
int counts_of(int class_id) { return OM_ask_world()->object_counts->values[class_id]; }

TEST_F(TwoHashSetTest, SpaceIsAPowerOfTwoOfAtLeastSixteen) {
  // The requested size is rounded up to a power of two and never goes below 16, so 0, 1 and -4 all
  // give 16. 17 is just past a power and gives 32; 9000 lies between 8192 and 16384 and gives
  // 16384.
  const struct {
    int initial, space;
  } rows[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {-4, 16}, {9000, 16384}};
  for (const auto& r : rows) {
    OM_2hash_set_s* set = two_hash(F::create(r.initial));
    EXPECT_EQ(r.space, set->space) << r.initial;
    EXPECT_EQ(0, set->size);
    EXPECT_EQ(0, set->count);
    // Creation fixes the space as a number and makes no arrays; they come with the first insert.
    // Code that reads the tables of an empty set has to allow for null.
    EXPECT_EQ(nullptr, set->table_hash);
    EXPECT_EQ(nullptr, set->table_object);
    EXPECT_EQ(nullptr, set->om_method_descriptor);
    EXPECT_EQ(OM_2hash_set_c, set->isa);
  }
}

TEST_F(TwoHashSetTest, GrowthHappensWhenCountIsTwelveBeforeAnInsertNotEleven) {
  OM_set_s* s = F::create(0);
  OM_2hash_set_s* set = two_hash(s);
  // Members 2 to 12 hash to their own count and so take eleven different slots of 16. Starting at
  // 2 avoids the hashes 0 and 1, which are stored as 99.
  for (int i = 2; i < 13; ++i) EXPECT_EQ(nullptr, OM_2hash_set_insert(s, new_plain(i)));
  ASSERT_EQ(11, set->count);
  // (11 + 1) * 100 / 16 = 75: no growth.
  OM_2hash_set_insert(s, new_plain(13));
  EXPECT_EQ(16, set->space);
  EXPECT_EQ(12, set->count);
  // (12 + 1) * 100 / 16 = 81: rehash to 2 * 12 - 1 = 23 slots, so 32.
  OM_2hash_set_insert(s, new_plain(14));
  EXPECT_EQ(32, set->space);
  EXPECT_EQ(13, set->count);
  EXPECT_EQ(13, set->size);
  // Both arrays are parallel, one slot in each for a possible member, so a rehash has to give them
  // the same new length as the space.
  EXPECT_EQ(32, set->table_hash->number_of_elements);
  EXPECT_EQ(32, set->table_object->number_of_elements);
  EXPECT_EQ("", check_text(s));
}

TEST_F(TwoHashSetTest, TheLoadTestDoesNotWrapForAHugeCount) {
  OM_set_s* s = F::create(0);
  OM_2hash_set_s* set = two_hash(s);
  for (int i = 2; i < 5; ++i) OM_2hash_set_insert(s, new_plain(i));
  // A count whose (count + 1) * 100 is beyond 32 bits still asks for a rehash, which counts the
  // members afresh.
  set->count = 25000000;
  OM_2hash_set_insert(s, new_plain(5));
  // The next insert would make the product 25000001 * 100 = 2500000100, above the 32-bit limit of
  // 2147483647; wrapped, it would be negative and look like a light load. The forced rehash finds
  // the 3 real members and the insert adds the fourth.
  EXPECT_EQ(4, set->count);
  EXPECT_EQ(4, set->size);
  EXPECT_EQ("", check_text(s));
}

TEST_F(TwoHashSetTest, RemovingTheLastMemberDropsBothArrays) {
  OM_set_s* s = F::create(100);
  OM_2hash_set_s* set = two_hash(s);
  EXPECT_EQ(128, set->space);
  // Taken before the first insert, while the set has no arrays. The two array classes are summed
  // because a set makes one of each, hence the + 2 further down and the return to this figure once
  // the set is empty.
  const int vlas = counts_of(OM_int_vla_c) + counts_of(OM_pointer_vla_c);
  OM_object_s* a = new_plain(7);
  OM_2hash_set_insert(s, a);
  EXPECT_EQ(128, set->table_hash->number_of_elements);
  EXPECT_EQ(vlas + 2, counts_of(OM_int_vla_c) + counts_of(OM_pointer_vla_c));
  EXPECT_EQ((OM_object_s*)set, set->table_object->reference_vla_owner);
  EXPECT_TRUE(OM_2hash_set_remove(s, a));
  EXPECT_EQ(nullptr, set->table_hash);
  EXPECT_EQ(nullptr, set->table_object);
  // An emptied set goes back to the minimum of 16, not to the 128 slots it was created with; the
  // size asked for at creation is not remembered.
  EXPECT_EQ(16, set->space);
  EXPECT_EQ(0, set->count);
  EXPECT_EQ(0, set->size);
  EXPECT_EQ(vlas, counts_of(OM_int_vla_c) + counts_of(OM_pointer_vla_c));
  // From here on the counters show whether an empty set calls its functions. With no arrays the
  // lookup has to answer null without hashing the key or comparing anything.
  F::reset_counts();
  const int key = 7;
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(s, &key));
  EXPECT_FALSE(OM_2hash_set_contains(s, a));
  EXPECT_FALSE(OM_2hash_set_remove(s, a));
  EXPECT_EQ(nullptr, OM_2hash_set_next_member(s, nullptr));
  EXPECT_EQ(0, F::lookup_compares + F::key_hashes);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(TwoHashSetTest, HashesZeroAndOneAreStoredAs99AndRemovalLeavesOne) {
  // In the hash array 0 stands for an empty slot and 1 for a deleted one, so a member whose real
  // hash is 0 or 1 has to be stored under another value, or its slot would read as free.
  for (HashMode mode : {HashMode::kZero, HashMode::kOne}) {
    F::mode = mode;
    OM_set_s* s = F::create(0);
    OM_2hash_set_s* set = two_hash(s);
    OM_object_s* a = new_plain(3);
    OM_object_s* b = new_plain(4);
    OM_2hash_set_insert(s, a);
    OM_2hash_set_insert(s, b);
    std::vector<int> hashes;
    int slot_a = -1;
    // Both members have the same stored hash and so the same first slot, 99 & 15 = 3. The first
    // one inserted gets it and the second has to step on to another slot, which makes the removal
    // below a real test of the probe.
    for (int i = 0; i < set->space; ++i) {
      if (set->table_hash->values[i] != 0) hashes.push_back(set->table_hash->values[i]);
      if (set->table_object->values[i] == a) slot_a = i;
    }
    EXPECT_EQ((std::vector<int>{99, 99}), hashes);
    EXPECT_EQ(99 & 15, slot_a);
    EXPECT_TRUE(OM_2hash_set_remove(s, a));
    // The slot becomes 1 and not 0 because a probe stops at an empty slot: b collided with a here,
    // and a 0 would hide b from every later search.
    EXPECT_EQ(1, set->table_hash->values[slot_a]);
    EXPECT_EQ(nullptr, set->table_object->values[slot_a]);
    // count takes in deleted slots as well as live ones, so it stays at 2 while size falls to 1.
    // That is not more than twice the size, so the removal does not rehash and the mark is still
    // there to look at.
    EXPECT_EQ(2, set->count);
    EXPECT_TRUE(OM_2hash_set_contains(s, b));
    EXPECT_EQ("", check_text(s));
    // The deleted slot is taken again without raising count.
    EXPECT_EQ(nullptr, OM_2hash_set_insert(s, a));
    EXPECT_EQ(a, set->table_object->values[slot_a]);
    EXPECT_EQ(2, set->count);
  }
}

TEST_F(TwoHashSetTest, AnEqualMemberIsReturnedAndNothingIsInserted) {
  OM_set_s* s = F::create(0);
  OM_2hash_set_s* set = two_hash(s);
  OM_object_s* a = new_plain(9);
  OM_object_s* twin = new_plain(9);
  EXPECT_EQ(nullptr, OM_2hash_set_insert(s, a));
  // Insert answers null when it stored the object and otherwise the member that was already there.
  // The twin is a different object with the same count, so getting a back shows that equality is
  // decided by the compare function and not by address.
  EXPECT_EQ(a, OM_2hash_set_insert(s, twin));
  EXPECT_EQ(a, OM_2hash_set_insert(s, a));
  EXPECT_EQ(1, set->size);
  EXPECT_EQ(1, set->count);
  EXPECT_TRUE(OM_2hash_set_contains(s, twin));
  // Removing by an equal object removes the member.
  EXPECT_TRUE(OM_2hash_set_remove(s, twin));
  EXPECT_EQ(0, set->size);
}

TEST_F(TwoHashSetTest, LookupUsesTheKeyFunctionsAndTheOthersTheObjectFunctions) {
  OM_set_s* s = F::create(0);
  OM_object_s* a = new_plain(5);
  OM_object_s* b = new_plain(21);  // same first slot as 5 in 16 slots
  F::reset_counts();
  OM_2hash_set_insert(s, a);
  OM_2hash_set_insert(s, b);
  EXPECT_EQ(0, F::lookup_compares + F::key_hashes);
  // One hash per insert, although the second member meets the first one in slot 5 (21 & 15 = 5):
  // the hash is worked out once and the further steps are derived from it.
  EXPECT_EQ(2, F::object_hashes);
  F::reset_counts();
  const int key = 21;
  EXPECT_EQ(b, OM_2hash_set_lookup(s, &key));
  EXPECT_EQ(1, F::key_hashes);
  EXPECT_GE(F::lookup_compares, 1);
  // A lookup has a key and not an object, here a pointer to an int, so calling an object function
  // with it would read the key as if it were a member.
  EXPECT_EQ(0, F::object_compares + F::object_hashes);
  const struct {
    const char* what;
    bool (*run)(OM_set_s*, OM_object_s*);
  } rows[] = {
      {"contains", [](OM_set_s* set, OM_object_s* o) { return OM_2hash_set_contains(set, o); }},
      {"insert", [](OM_set_s* set, OM_object_s* o) { return OM_2hash_set_insert(set, o) != nullptr; }},
      {"remove", [](OM_set_s* set, OM_object_s* o) { return OM_2hash_set_remove(set, o); }},
  };
  // The order of the rows matters. Contains and insert leave the set as it is, since the twin
  // equals a member, while remove takes that member out and therefore has to come last.
  for (const auto& r : rows) {
    F::reset_counts();
    OM_object_s* twin = new_plain(21);
    EXPECT_TRUE(r.run(s, twin)) << r.what;
    EXPECT_EQ(1, F::object_hashes) << r.what;
    EXPECT_EQ(0, F::lookup_compares + F::key_hashes) << r.what;
  }
}

TEST_F(TwoHashSetTest, FunctionsAreResolvedByNameOnceAndAnUnknownNameRaises580082) {
  OM_set_s* s = F::create(0, /*by_name=*/true);
  OM_2hash_set_s* set = two_hash(s);
  // A set made by name starts with null function pointers. Each is filled in when an operation
  // first needs it, so the insert below resolves the two object functions and the lookup after it
  // the key functions.
  EXPECT_EQ(nullptr, set->object_hash.function);
  OM_2hash_set_insert(s, new_plain(3));
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))F::object_hash, set->object_hash.function);
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))F::object_compare, set->object_compare.function);
  EXPECT_EQ(nullptr, set->key_hash.function);  // not needed yet
  const int key = 3;
  EXPECT_NE(nullptr, OM_2hash_set_lookup(s, &key));
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))F::key_hash, set->key_hash.function);

  OM_set_s* unknown = OM_create_2hash_set(
      nullptr, OM_function_s{"fx_nowhere_lc", nullptr}, OM_function_s{"fx_nowhere_oc", nullptr},
      OM_function_s{"fx_nowhere_kh", nullptr}, OM_function_s{"fx_nowhere_oh", nullptr}, 0);
  // The object hash is needed before a slot can be chosen, so the failure comes before any array
  // is made and the set is left empty, as the null table checked below shows.
  auto got = caught([&] { OM_2hash_set_insert(unknown, new_plain(1)); });
  EXPECT_EQ(580082, got.code);
  EXPECT_NE(std::string::npos, got.message.find("No function \"fx_nowhere_oh\" found to call"))
      << got.message;
  EXPECT_EQ(nullptr, two_hash(unknown)->table_hash);
  got = caught([&] { OM_2hash_set_lookup(unknown, &key); });
  EXPECT_EQ(0, got.code);  // no tables: nothing to resolve
  // A name declared without a function is no function either.
  OM_lookup_unique_function_name("fx_name_only");
  OM_set_s* name_only = OM_create_2hash_set(
      nullptr, OM_function_s{"fx_name_only", nullptr}, OM_function_s{"fx_name_only", nullptr},
      OM_function_s{"fx_name_only", nullptr}, OM_function_s{"fx_name_only", nullptr}, 0);
  EXPECT_EQ(580082, caught([&] { OM_2hash_set_insert(name_only, new_plain(1)); }).code);
  OM_set_s* no_name = OM_create_2hash_set(nullptr, OM_function_s{}, OM_function_s{},
                                          OM_function_s{}, OM_function_s{}, 0);
  EXPECT_EQ(580082, caught([&] { OM_2hash_set_insert(no_name, new_plain(1)); }).code);
  // The check needs the functions too and raises the same error, even for a set without members. A
  // caller cannot use it to inspect a set whose names do not resolve.
  EXPECT_EQ(580082, caught([&] { OM_2hash_set_check(no_name, nullptr); }).code);
}

// Names read from a file choose the functions a set calls: only four names of one family, each
// in its own place, are taken; any other name is as good as unknown and nothing is called.
TEST_F(TwoHashSetTest, ASetTakesOnlyFourNamesOfOneFamilyEachInItsPlace) {
  // One shared string serves as the member in all cases, so a different outcome can come only from
  // the four names.
  OM_string_s* text = OM__intern_string("member");
  // Each failing row spoils a single name. In the second row the compare is from the right family
  // but in the wrong place, and the error still names string_object_hash, which is itself correct:
  // the four names are judged together, and one bad name makes the others unusable.
  const struct {
    const char* names[4];
    bool works;
  } cases[] = {
      {{"string_lookup_compare", "string_object_compare", "string_key_hash", "string_object_hash"},
       true},
      {{"string_lookup_compare", "string_lookup_compare", "string_key_hash", "string_object_hash"},
       false},
      {{"string_lookup_compare", "string_object_compare", "string_key_hash",
        "utf8_string_object_hash"},
       false},
      {{"string_lookup_compare", "string_object_compare", "string_key_hash", "class_object_hash"},
       false},
      {{"string_lookup_compare", "string_object_compare", "string_key_hash", "fx_object_hash"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[3]);
    OM_set_s* s = OM_create_2hash_set(
        nullptr, OM_function_s{OM_lookup_unique_function_name(c.names[0]), nullptr},
        OM_function_s{OM_lookup_unique_function_name(c.names[1]), nullptr},
        OM_function_s{OM_lookup_unique_function_name(c.names[2]), nullptr},
        OM_function_s{OM_lookup_unique_function_name(c.names[3]), nullptr}, 0);
    const auto got = caught([&] { OM_2hash_set_insert(s, (OM_object_s*)text); });
    if (c.works) {
      EXPECT_EQ(0, got.code) << got.message;
      EXPECT_EQ((OM_object_s*)text, OM_2hash_set_lookup(s, "member"));
      continue;
    }
    EXPECT_EQ(580082, got.code);
    // An insert resolves the object hash first.
    EXPECT_NE(std::string::npos,
              got.message.find(std::string("No function \"") + c.names[3] + "\" found to call"))
        << got.message;
    // A refused set keeps its null pointer and has no arrays, so the failed attempt leaves nothing
    // behind that a later operation could call.
    EXPECT_EQ(nullptr, two_hash(s)->object_hash.function);
    EXPECT_EQ(nullptr, two_hash(s)->table_hash);
  }
  // The fixture's host functions still serve a host set read by name.
  OM_set_s* host = F::create(0, /*by_name=*/true);
  OM_2hash_set_insert(host, new_plain(5));
  const int key = 5;
  EXPECT_NE(nullptr, OM_2hash_set_lookup(host, &key));
}

TEST_F(TwoHashSetTest, NextMemberWalksInStorageOrderAndRaises580135ForANonMember) {
  OM_set_s* s = F::create(0);
  // Indexed by slot. In a table of 16 each member below 16 sits in the slot equal to its count, so
  // inserting 9, 2, 14, 5 must give a walk of 2, 5, 9, 14 whatever the order of insertion.
  std::vector<OM_object_s*> in_order(16, nullptr);
  for (int i : {9, 2, 14, 5}) {
    OM_object_s* o = new_plain(i);
    OM_2hash_set_insert(s, o);
    in_order[i] = o;
  }
  std::vector<OM_object_s*> expected;
  for (OM_object_s* o : in_order)
    if (o != nullptr) expected.push_back(o);
  std::vector<OM_object_s*> walked;
  for (OM_object_s* m = OM_2hash_set_next_member(s, nullptr); m != nullptr;
       m = OM_2hash_set_next_member(s, m))
    walked.push_back(m);
  EXPECT_EQ(expected, walked);
  // To continue a walk the set first has to find where the given object sits. Count 3 equals no
  // member, so there is no place to go on from, and an error is raised instead of the null that
  // would look like the end of the walk.
  OM_object_s* stranger = new_plain(3);
  auto got = caught([&] { OM_2hash_set_next_member(s, stranger); });
  EXPECT_EQ(580135, got.code);
  EXPECT_NE(std::string::npos, got.message.find("which should be found in set")) << got.message;
}

TEST_F(TwoHashSetTest, AWalkOverStaleHashesVisitsEveryMemberOnceWithoutWriting) {
  F::mode = HashMode::kMixed;
  OM_set_s* s = F::create(0);
  OM_2hash_set_s* set = two_hash(s);
  // A multiset, so that a member visited twice makes the comparison fail; a plain set would
  // swallow the repeat.
  std::multiset<OM_object_s*> members;
  for (int i = 0; i < 40; ++i) {
    OM_object_s* o = new_plain(i);
    OM_2hash_set_insert(s, o);
    members.insert(o);
  }
  // The answer tells whether the replaced attribute made the stored hashes stale. Of the three
  // tried here, replacing the member table does and replacing the hash table or the count does
  // not.
  EXPECT_FALSE(OM_2hash_set_reference_replaced(s, kAttTableHash));
  EXPECT_FALSE(OM_2hash_set_reference_replaced(s, kAttCount));
  EXPECT_EQ(40, set->count);
  EXPECT_TRUE(OM_2hash_set_reference_replaced(s, kAttTableObject));
  // A count of -1 is the mark for stale hashes. Code that uses count as a number has to deal with
  // this value first.
  EXPECT_EQ(-1, set->count);
  // The members change identity: each stored hash is now wrong for its member.
  for (int i = 0; i < set->space; ++i)
    if (set->table_object->values[i] != nullptr)
      ((Plain*)set->table_object->values[i])->count += 1000;
  std::multiset<OM_object_s*> walked;
  for (OM_object_s* m = OM_2hash_set_next_member(s, nullptr); m != nullptr;
       m = OM_2hash_set_next_member(s, m))
    walked.insert(m);
  EXPECT_EQ(members, walked);
  // The walk has left the mark in place, so it found its way from member to member without
  // rehashing. A walk that wrote to the set could move members to other slots while the caller is
  // still stepping through them.
  EXPECT_EQ(-1, set->count);
  // The next hashed operation rehashes every member first.
  EXPECT_EQ("", check_text(s));
  // The check just above has done the rehash. Deleted slots are not carried over, so the count is
  // again the number of live members.
  EXPECT_EQ(40, set->count);
  for (OM_object_s* o : members) EXPECT_TRUE(OM_2hash_set_contains(s, o));
  const int key = 1005;
  EXPECT_EQ(1005, ((Plain*)OM_2hash_set_lookup(s, &key))->count);
}

TEST_F(TwoHashSetTest, ChangingTheSizeInsideApplyToAllIsAnInternalError) {
  OM_set_s* s = F::create(0);
  for (int i = 2; i < 6; ++i) OM_2hash_set_insert(s, new_plain(i));
  auto got = caught([&] {
    OM_2hash_set_apply_to_all(
        s,
        [](OM_object_s* member, void* set) {
          // Returning false asks for the walk to go on. The first removal already takes the size
          // from 4 to 3, and the message quotes those two numbers, so the size is compared after a
          // callback and not at the end of the walk.
          OM_2hash_set_remove((OM_set_s*)set, member);
          return false;
        },
        s);
  });
  EXPECT_EQ(65, got.code);
  EXPECT_NE(std::string::npos, got.message.find("changed size from 4 to 3 inside a "
                                                "OM_for_all_in_2hash_set"))
      << got.message;
  // A walk that stops early answers true.
  int seen = 0;
  EXPECT_TRUE(OM_2hash_set_apply_to_all(
      s, [](OM_object_s*, void* n) { return ++*(int*)n == 2; }, &seen));
  EXPECT_EQ(2, seen);
}

TEST_F(TwoHashSetTest, FlattenAndTheIteratorYieldEveryMember) {
  OM_set_s* s = F::create(0);
  std::set<OM_object_s*> members;
  for (int i = 0; i < 30; ++i) {
    OM_object_s* o = new_plain(i);
    OM_2hash_set_insert(s, o);
    members.insert(o);
  }
  // Flatten allocates the array and hands it to the caller, who frees it with SM_free. The members
  // in it still belong to the set's world and are not freed with it.
  OM_object_s** flat = nullptr;
  EXPECT_EQ(30, OM_set_flatten(s, &flat));
  EXPECT_EQ(members, std::set<OM_object_s*>(flat, flat + 30));
  SM_free(flat);
  EXPECT_EQ(30, OM_set_sizeof(s));

  OM_set_iterator_s* it = OM_2hash_set_create_iterator(s);
  EXPECT_EQ(30, it->size);
  std::set<OM_object_s*> seen;
  // A new iterator already stands at the first member, so the loop reads current before it calls
  // next_fn. Starting with next_fn would skip that member.
  for (OM_object_s* m = it->current; m != nullptr; m = it->next_fn(it)) seen.insert(m);
  EXPECT_EQ(members, seen);
  // Running off the end releases the iterator's state, and a further next_fn must still answer
  // null. free_fn therefore has to accept an iterator without state, and the record itself is
  // freed separately with SM_free.
  EXPECT_EQ(nullptr, it->state);
  EXPECT_EQ(nullptr, it->next_fn(it));
  it->free_fn(it);
  SM_free(it);

  OM_set_s* empty = F::create(0);
  it = OM_2hash_set_create_iterator(empty);
  EXPECT_EQ(nullptr, it->current);
  EXPECT_EQ(nullptr, it->state);
  it->free_fn(it);
  SM_free(it);
  // flat still holds the pointer freed earlier until this call replaces it. The SM_free that
  // follows relies on flatten storing a fresh value even when there are no members.
  EXPECT_EQ(0, OM_set_flatten(empty, &flat));
  SM_free(flat);
}

TEST_F(TwoHashSetTest, TheAbstractSetMethodsRaiseNamingTheMethod) {
  OM_set_s* s = F::create(0);
  // The general set methods do not dispatch to the hash set; they raise and name the method and
  // the object's class. Callers have to use the OM_2hash_set functions for these eight, while
  // OM_set_sizeof and OM_set_flatten do work on a hash set.
  const struct {
    const char* method;
    void (*call)(OM_set_s*);
  } rows[] = {
      {"lookup", [](OM_set_s* x) { OM_set_lookup(x, nullptr); }},
      {"contains", [](OM_set_s* x) { OM_set_contains(x, nullptr); }},
      {"insert", [](OM_set_s* x) { OM_set_insert(x, nullptr); }},
      {"remove", [](OM_set_s* x) { OM_set_remove(x, nullptr); }},
      {"remove_all", [](OM_set_s* x) { OM_set_remove_all(x); }},
      {"apply_to_all", [](OM_set_s* x) { OM_set_apply_to_all(x, nullptr, nullptr); }},
      {"next_member", [](OM_set_s* x) { OM_set_next_member(x, nullptr); }},
      {"create_iterator", [](OM_set_s* x) { OM_set_create_iterator(x); }},
  };
  for (const auto& r : rows) {
    auto got = caught([&] { r.call(s); });
    EXPECT_EQ(65, got.code) << r.method;
    char expected[128];
    // The address is printed with %p here as well, so the expected text has the platform's own
    // pointer format and names this very set.
    std::snprintf(expected, sizeof expected, "Attempt to invoke abstract method %s on OM_2hash_set &%p",
                  r.method, (void*)s);
    EXPECT_NE(std::string::npos, got.message.find(expected)) << got.message;
  }
}

TEST_F(TwoHashSetTest, RemoveAllEmptiesAndFreesTheArrays) {
  OM_set_s* s = F::create(40);
  OM_2hash_set_s* set = two_hash(s);
  const int vlas = counts_of(OM_int_vla_c) + counts_of(OM_pointer_vla_c);
  for (int i = 0; i < 10; ++i) OM_2hash_set_insert(s, new_plain(i));
  OM_2hash_set_remove_all(s);
  EXPECT_EQ(0, set->size);
  EXPECT_EQ(0, set->count);
  EXPECT_EQ(16, set->space);
  EXPECT_EQ(nullptr, set->table_hash);
  EXPECT_EQ(vlas, counts_of(OM_int_vla_c) + counts_of(OM_pointer_vla_c));
  EXPECT_EQ("", check_text(s));
  // An emptied set is still usable: this insert has to make both arrays again at the minimum size.
  EXPECT_EQ(nullptr, OM_2hash_set_insert(s, new_plain(1)));
  EXPECT_EQ(1, set->size);
}

TEST_F(TwoHashSetTest, RemovalShrinksWhenDeletedSlotsOutnumberTheLive) {
  OM_set_s* s = F::create(0);
  OM_2hash_set_s* set = two_hash(s);
  std::vector<OM_object_s*> all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(new_plain(i));
    OM_2hash_set_insert(s, all.back());
  }
  // The 40 members fill 40 * 100 / 64 = 62 percent of the table, well under the load that makes it
  // grow, so what follows shows the effect of removals alone.
  ASSERT_EQ(64, set->space);
  ASSERT_EQ(40, set->count);
  // Twenty removals leave count 40 = 2 * size: no rehash.
  for (int i = 0; i < 20; ++i) OM_2hash_set_remove(s, all[i]);
  EXPECT_EQ(40, set->count);
  EXPECT_EQ(20, set->size);
  // The next makes count > 2 * size: a rehash to 2 * 19 - 1 = 37 slots (64) counts afresh.
  OM_2hash_set_remove(s, all[20]);
  EXPECT_EQ(19, set->count);
  EXPECT_EQ(64, set->space);
  // Down to 9 live slots against a count of 19: 17 slots, so 32.
  for (int i = 21; i < 30; ++i) OM_2hash_set_remove(s, all[i]);
  // Nine more removals leave 10 live members. The count of 19 is not above 2 * 10, so nothing is
  // rehashed yet; one more removal makes it 19 against 18.
  EXPECT_EQ(19, set->count);
  EXPECT_EQ(64, set->space);
  OM_2hash_set_remove(s, all[30]);
  EXPECT_EQ(9, set->count);
  EXPECT_EQ(32, set->space);
  EXPECT_EQ("", check_text(s));
}

// ---- The consistency check ----

TEST_F(TwoHashSetTest, EveryCheckMessageComesFromAHandDamagedSet) {
  // The message is a template whose capital words stand for values known only at run time. The
  // damage function gets a slot holding a member and a slot that is empty, and breaks the set by
  // writing to its fields directly.
  struct Row {
    const char* message;
    void (*damage)(OM_2hash_set_s* set, int live_slot, int empty_slot);
  };
  // Each row is kept small enough to reach its own message. The last one reads as 2 live slots, 0
  // deleted slots and a recorded count of 5.
  const Row rows[] = {
      {"hash set &SET has NULL VLA but size is 2",
       [](OM_2hash_set_s* s, int, int) {
         s->table_hash = nullptr;
         s->table_object = nullptr;
       }},
      {"hash set &SET has only one NULL VLA", [](OM_2hash_set_s* s, int, int) { s->table_hash = nullptr; }},
      {"hash set &SET has NULL VLAs but count 2",
       [](OM_2hash_set_s* s, int, int) {
         s->table_hash = nullptr;
         s->table_object = nullptr;
         // With size still 2 the first message would apply. Clearing it leaves the count as the
         // one figure that contradicts the missing arrays.
         s->size = 0;
       }},
      {"hash set &SET has incorrect space value 32 16 16", [](OM_2hash_set_s* s, int, int) { s->space = 32; }},
      {"hash set &SET slot EMPTY is empty but object is &MEMBER",
       [](OM_2hash_set_s* s, int live, int empty) {
         s->table_object->values[empty] = s->table_object->values[live];
       }},
      {"hash set &SET slot EMPTY is deleted but object is &MEMBER",
       [](OM_2hash_set_s* s, int live, int empty) {
         s->table_hash->values[empty] = 1;
         s->table_object->values[empty] = s->table_object->values[live];
       }},
      {"hash set &SET slot LIVE has NULL entry but non-empty hash value 3",
       [](OM_2hash_set_s* s, int live, int) { s->table_object->values[live] = nullptr; }},
      {"hash set &SET slot LIVE has bad hash value 12345 3",
       [](OM_2hash_set_s* s, int live, int) { s->table_hash->values[live] = 12345; }},
      {"hash set &SET failed to refind slot EMPTY",
       [](OM_2hash_set_s* s, int live, int empty) {
         // The member moves to slot 12 with its proper hash of 3. A search for it starts at slot
         // 3, which is now empty, and ends there, so the member is in the table but cannot be
         // reached.
         s->table_hash->values[empty] = s->table_hash->values[live];
         s->table_object->values[empty] = s->table_object->values[live];
         s->table_hash->values[live] = 0;
         s->table_object->values[live] = nullptr;
       }},
      {"hash set &SET slot NEXT contains same object &MEMBER as slot LIVE",
       [](OM_2hash_set_s* s, int live, int) {
         s->table_hash->values[live + 1] = s->table_hash->values[live];
         s->table_object->values[live + 1] = s->table_object->values[live];
       }},
      {"hash set &SET has no empty cell",
       [](OM_2hash_set_s* s, int, int) {
         // Turning each empty slot into a deleted one leaves the members intact but removes what
         // ends an unsuccessful probe. At least one slot has to stay 0 in a sound table.
         for (int i = 0; i < s->space; ++i)
           if (s->table_hash->values[i] == 0) s->table_hash->values[i] = 1;
       }},
      {"hash set &SET size is wrong 2 3", [](OM_2hash_set_s* s, int, int) { s->size = 3; }},
      {"hash set &SET count is wrong 2 0 5", [](OM_2hash_set_s* s, int, int) { s->count = 5; }},
  };
  for (const Row& r : rows) {
    OM_set_s* s = F::create(0);
    OM_2hash_set_s* set = two_hash(s);
    // Members 3 and 9 in slots 3 and 9 of 16: the step of hash 3 is 1, so slot 4 follows 3.
    OM_object_s* member = new_plain(3);
    OM_2hash_set_insert(s, member);
    OM_2hash_set_insert(s, new_plain(9));
    // Starts at -1 so that the 0 below proves the check wrote a status. An undamaged set gives 0
    // and an empty text, a damaged one 3.
    int status = -1;
    ASSERT_EQ("", check_text(s, &status));
    ASSERT_EQ(0, status);
    // Kept because some rows set the table fields to null, and nothing else here would then point
    // to the arrays. They are put back at the end of each row.
    OM_int_vla_s* hashes = set->table_hash;
    OM_pointer_vla_s* members = set->table_object;
    r.damage(set, 3, 12);
    std::string expected = r.message;
    // Replaces each occurrence of the word. The loop ends because no replacement contains the word
    // it stands in for.
    auto replace = [&](const std::string& what, const std::string& with) {
      for (size_t at; (at = expected.find(what)) != std::string::npos;) expected.replace(at, what.size(), with);
    };
    char p[32];
    std::snprintf(p, sizeof p, "%p", (void*)set);
    replace("&SET", std::string("&") + p);
    std::snprintf(p, sizeof p, "%p", (void*)member);
    replace("&MEMBER", std::string("&") + p);
    replace("EMPTY", "12");
    replace("LIVE", "3");
    replace("NEXT", "4");
    const std::string text = check_text(s, &status);
    // The text is searched rather than compared whole, since one kind of damage can bring several
    // messages. The added line end stops a match on a longer number, such as 2 3 inside 2 31.
    EXPECT_NE(std::string::npos, text.find(expected + "\n")) << r.message << "\n" << text;
    EXPECT_EQ(0u, text.rfind("CHECK: ", 0)) << text;
    EXPECT_EQ(3, status) << r.message;
    // Put the arrays back for the heap's shutdown checks.
    set->table_hash = hashes;
    set->table_object = members;
  }
}

// ---- The model ----

struct Model {
  // Runs the same random operations on the hash set and on a set of ints and compares them after
  // each one. The fields are filled in this order by the tests' brace lists, so moving one means
  // changing those lists too. The seed is kept for the failure trace.
  unsigned seed;
  std::mt19937 rng;
  OM_set_s* set;
  std::vector<OM_object_s*> pool;  // pool[i] has count i
  std::vector<OM_object_s*> twins; // twins[i] has count i too
  std::unordered_set<int> model;

  void step(int steps) {
    OM_2hash_set_s* s = two_hash(set);
    for (int n = 0; n < steps; ++n) {
      // Out of 100 draws about 40 insert, 25 remove, 15 look up, 15 ask contains, 4 walk the whole
      // set and 1 empties it. Emptying is kept rare so that the set has time to grow.
      const int op = (int)(rng() % 100);
      const int k = (int)(rng() % pool.size());
      // Low keys have two equal objects, and either may be used. The second random draw happens
      // just for those keys, so changing the number of twins changes the whole sequence that a
      // seed produces.
      OM_object_s* o = k < (int)twins.size() && rng() % 2 == 0 ? twins[k] : pool[k];
      const bool present = model.count(k) != 0;
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(n) + " op " +
                   std::to_string(op) + " key " + std::to_string(k));
      if (op < 40) {
        OM_object_s* got = OM_2hash_set_insert(set, o);
        if (present) {
          ASSERT_NE(nullptr, got);
          // The member found may be the twin of the object passed in, so the counts are compared
          // and not the addresses.
          ASSERT_EQ(k, ((Plain*)got)->count);
        } else {
          ASSERT_EQ(nullptr, got);
          model.insert(k);
        }
      } else if (op < 65) {
        ASSERT_EQ(present, OM_2hash_set_remove(set, o));
        model.erase(k);
      } else if (op < 80) {
        OM_object_s* got = OM_2hash_set_lookup(set, &k);
        ASSERT_EQ(present, got != nullptr);
        if (got != nullptr) {
          ASSERT_EQ(k, ((Plain*)got)->count);
        }
      } else if (op < 95) {
        ASSERT_EQ(present, OM_2hash_set_contains(set, o));
      } else if (op < 99) {
        // The insert into walked fails on a repeated key. That also stops a walk that goes round
        // in circles, which would otherwise never end.
        std::unordered_set<int> walked;
        for (OM_object_s* m = OM_2hash_set_next_member(set, nullptr); m != nullptr;
             m = OM_2hash_set_next_member(set, m))
          ASSERT_TRUE(walked.insert(((Plain*)m)->count).second);
        ASSERT_EQ(model, walked);
      } else {
        OM_2hash_set_remove_all(set);
        model.clear();
      }
      // Checked after each step, so a broken table is reported at the operation that broke it and
      // not many steps later. A failed assertion leaves this function alone, which is why callers
      // ask HasFatalFailure.
      ASSERT_EQ("", check_text(set));
      ASSERT_EQ((int)model.size(), s->size);
      ASSERT_EQ((int)model.size(), OM_set_sizeof(set));
      ASSERT_GE(s->space, 16);
      // A power of two has a single bit set, so it shares none with the number below it: 32 & 31
      // is 0, while 48 & 47 is 32.
      ASSERT_EQ(0, s->space & (s->space - 1));
      if (s->table_hash == nullptr) {
        ASSERT_EQ(0, s->size);
        ASSERT_EQ(0, s->count);
      } else {
        ASSERT_GE(s->count, s->size);
        // count includes the deleted slots, so a count below the space means that at least one
        // slot is empty and an unsuccessful search can end.
        ASSERT_LT(s->count, s->space);
        ASSERT_LE((int64_t)s->count * 100 / s->space, 81);
      }
    }
  }
};

TEST_F(TwoHashSetTest, ASeededRunAgreesWithUnorderedSet) {
  const char* env = std::getenv("OM_SET_SEED");
  // A failing seed is printed with its hash mode; setting OM_SET_SEED to it repeats that run
  // alone, though still in every mode.
  std::vector<unsigned> seeds = {1, 2, 3, 20261216};
  if (env != nullptr) seeds = {(unsigned)std::strtoul(env, nullptr, 10)};
  const int steps = testkit::sweep(1500, 20000);
  for (HashMode mode : {HashMode::kCount, HashMode::kMixed, HashMode::kParity, HashMode::kZero,
                        HashMode::kOne}) {
    for (unsigned seed : seeds) {
      std::printf("model seed %u hash mode %d\n", seed, (int)mode);
      F::mode = mode;
      // The initial size varies with the seed. The four fixed seeds ask for 1, 2, 3 and 16 and so
      // all start with 16 slots; another seed may start with 32 or 64.
      Model m{seed, std::mt19937(seed), F::create((int)(seed % 40)), {}, {}, {}};
      // The other modes get far fewer keys because their members share hashes. In kZero and kOne
      // each member is stored under 99 and follows one probe path, so the work for an operation
      // grows with the size of the set.
      const int keys = mode == HashMode::kCount || mode == HashMode::kMixed ? 300 : 40;
      for (int i = 0; i < keys; ++i) m.pool.push_back(new_plain(i));
      for (int i = 0; i < keys / 10; ++i) m.twins.push_back(new_plain(i));
      m.step(steps);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(0, OM_check_storage());
}

// What a set holds, slot by slot.
struct Snapshot {
  // Equality compares field by field, so two snapshots match just when every slot holds the same
  // hash and the same member address. Missing arrays appear as empty vectors. The contents of the
  // members are not compared.
  int size, count, space;
  std::vector<int> hashes;
  std::vector<void*> members;
  std::vector<int> object_counts;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(OM_set_s* set) {
  OM_2hash_set_s* s = two_hash(set);
  Snapshot shot{s->size, s->count, s->space, {}, {}, {}};
  if (s->table_hash != nullptr)
    shot.hashes.assign(s->table_hash->values, s->table_hash->values + s->table_hash->number_of_elements);
  if (s->table_object != nullptr)
    shot.members.assign(s->table_object->values,
                        s->table_object->values + s->table_object->number_of_elements);
  // The instance counts of all classes in the world are included, so an undo that restored the set
  // but left an extra array counted, or lost one, would show up.
  const OM_int_vla_s* counts = OM_ask_world()->object_counts;
  shot.object_counts.assign(counts->values, counts->values + counts->number_of_elements);
  return shot;
}

TEST_F(TwoHashSetTest, EachOperationUnderAMarkIsUndone) {
  const struct {
    const char* what;
    void (*run)(OM_set_s* set, const std::vector<OM_object_s*>& spare);
  } rows[] = {
      {"insert", [](OM_set_s* s, const std::vector<OM_object_s*>& o) { OM_2hash_set_insert(s, o[0]); }},
      {"insert that grows",
       [](OM_set_s* s, const std::vector<OM_object_s*>& o) {
         // Ten more members on top of eight go past the 12 that fit in 16 slots, so the table is
         // rebuilt inside the mark and the undo has to bring back the old arrays.
         for (OM_object_s* x : o) OM_2hash_set_insert(s, x);
       }},
      {"remove", [](OM_set_s* s, const std::vector<OM_object_s*>&) {
         OM_2hash_set_remove(s, OM_2hash_set_next_member(s, nullptr));
       }},
      {"remove then insert into the deleted slot",
       [](OM_set_s* s, const std::vector<OM_object_s*>&) {
         OM_object_s* first = OM_2hash_set_next_member(s, nullptr);
         OM_2hash_set_remove(s, first);
         OM_2hash_set_insert(s, first);
       }},
      {"remove every member",
       [](OM_set_s* s, const std::vector<OM_object_s*>&) {
         while (OM_object_s* m = OM_2hash_set_next_member(s, nullptr)) OM_2hash_set_remove(s, m);
       }},
      {"remove_all", [](OM_set_s* s, const std::vector<OM_object_s*>&) { OM_2hash_set_remove_all(s); }},
      {"stale hashes and their rehash",
       [](OM_set_s* s, const std::vector<OM_object_s*>&) {
         OM_2hash_set_reference_replaced(s, kAttTableObject);
         OM_2hash_set_rehash_members(s);
       }},
  };
  for (const auto& r : rows) {
    // Made by name, so the pointers cleared below can be found again when the operation needs
    // them. The spare objects are created before the mark, which keeps their creation out of what
    // is undone.
    OM_set_s* set = F::create(0, /*by_name=*/true);
    for (int i = 0; i < 8; ++i) OM_2hash_set_insert(set, new_plain(i));
    std::vector<OM_object_s*> spare;
    for (int i = 100; i < 110; ++i) spare.push_back(new_plain(i));
    // Leave the function pointers unresolved so that resolving them is undone too.
    OM_2hash_set_s* s = two_hash(set);
    s->object_hash.function = nullptr;
    s->object_compare.function = nullptr;
    const Snapshot before = snapshot(set);
    const int mark = OM_place_undo_mark();
    r.run(set, spare);
    // Makes sure the row did something that can be undone. Removing a member and putting it back
    // can leave the slots exactly as they were; then the newly resolved function pointer is the
    // visible change.
    EXPECT_TRUE(!(before == snapshot(set)) || s->object_hash.function != nullptr) << r.what;
    ASSERT_TRUE(OM_undo(mark)) << r.what;
    EXPECT_TRUE(before == snapshot(set)) << r.what;
    // Has to be read before check_text, because the check resolves the functions itself and would
    // fill this pointer in again.
    EXPECT_EQ(nullptr, s->object_hash.function) << r.what;
    EXPECT_EQ("", check_text(set)) << r.what;
    EXPECT_EQ(0, OM_check_storage()) << r.what;
  }
}

TEST_F(TwoHashSetTest, ARunUnderAnUndoMarkRollsBackToTheSetAsItWas) {
  const unsigned seed = 424242;
  std::printf("undo model seed %u\n", seed);
  F::mode = HashMode::kMixed;
  Model m{seed, std::mt19937(seed), F::create(0), {}, {}, {}};
  for (int i = 0; i < 200; ++i) m.pool.push_back(new_plain(i));
  for (int i = 0; i < 20; ++i) m.twins.push_back(new_plain(i));
  m.step(300);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(two_hash(m.set)->size, 0);
  const Snapshot before = snapshot(m.set);
  // The undo restores the world's objects but not this ordinary C++ set, which the second run goes
  // on changing. The copy gives the expected members afterwards and puts the model back in step
  // with the set.
  const std::unordered_set<int> model_before = m.model;

  const int mark = OM_place_undo_mark();
  m.step(testkit::sweep(1000, 10000));
  ASSERT_FALSE(HasFatalFailure());
  // Emptying and refilling makes new arrays inside the mark and frees the old ones.
  OM_2hash_set_remove_all(m.set);
  for (int i = 0; i < 100; ++i) OM_2hash_set_insert(m.set, m.pool[i]);
  ASSERT_TRUE(OM_undo(mark));

  // Compared before the check is run, because the check may rehash a set with stale hashes and so
  // alter what the undo restored.
  EXPECT_TRUE(before == snapshot(m.set));
  EXPECT_EQ("", check_text(m.set));
  std::unordered_set<int> walked;
  for (OM_object_s* o = OM_2hash_set_next_member(m.set, nullptr); o != nullptr;
       o = OM_2hash_set_next_member(m.set, o))
    walked.insert(((Plain*)o)->count);
  EXPECT_EQ(model_before, walked);
  EXPECT_EQ(0, OM_check_storage());
  // The set goes on working after the roll-back.
  m.model = model_before;
  // Shows that the restored arrays and counts are in working order and not just equal to look at:
  // the run inserts, removes and rehashes from them and checks after each step.
  m.step(200);
}

}  // namespace
