// The class OM_tag_set: its table figures, tombstone reuse, the tag- and object-level methods
// against a std::set, undo, and the checks of a table as a file gives it.

#include "kelp/om/maps/om_tag_set_class.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/sets/om_oset.h"
#include "testkit/kelp_test.h"

namespace {

using om_map_test::MapTest;

// Code expected when a step through the members is asked to go on from a tag that the set does not
// hold.
constexpr int kInternal = 65;
// Code expected from the after-read methods when the entries array has a length that no table can
// have.
constexpr int kCorrupt = 580044;

class TagSetClassTest : public MapTest {
 protected:
  // Gives the tests the raw fields, so that size, count and the slots can be checked apart from
  // what the methods report.
  static OM__tag_set_s* as(OM_set_s* s) { return (OM__tag_set_s*)s; }
  // An empty set has no entries array at all, so a null pointer counts as zero slots.
  static int space(OM_set_s* s) {
    return as(s)->entries != nullptr ? as(s)->entries->number_of_elements : 0;
  }
  template <class Fn>
  static Fn slot(OM_set_s* s, int n) {
    return kelp::om::slot_as<Fn>(OM__public_slot(s, n));
  }
  static bool contains(OM_set_s* s, unsigned t) {
    return slot<bool (*)(void*, unsigned)>(s, OM_tag_set_contains_tag_slot)(s, t);
  }
  static bool insert(OM_set_s* s, unsigned t) {
    return slot<bool (*)(void*, unsigned)>(s, OM_tag_set_insert_tag_slot)(s, t);
  }
  static bool remove(OM_set_s* s, unsigned t) {
    return slot<bool (*)(void*, unsigned)>(s, OM_tag_set_remove_tag_slot)(s, t);
  }
  // Passing 0 asks for the first member, and an answer of 0 means there are no more, so 0 can
  // never be a member.
  static unsigned next(OM_set_s* s, unsigned t) {
    return slot<unsigned (*)(void*, unsigned)>(s, OM_tag_set_next_member_tag_slot)(s, t);
  }
  // The method allocates the array and the caller frees it. Comparing n with the size of the
  // std::set catches a tag listed twice, which the std::set alone would hide.
  static std::set<unsigned> flattened(OM_set_s* s) {
    unsigned* tags = nullptr;
    const int n = slot<int (*)(void*, unsigned**)>(s, OM_tag_set_flatten_tags_slot)(s, &tags);
    std::set<unsigned> out(tags, tags + n);
    EXPECT_EQ((size_t)n, out.size());
    SM_free(tags);
    return out;
  }
  static std::set<unsigned> walked(OM_set_s* s) {
    std::set<unsigned> out;
    for (unsigned t = next(s, 0); t != 0; t = next(s, t)) out.insert(t);
    return out;
  }
  std::vector<unsigned> tags(int n) {
    std::vector<unsigned> out;
    for (OM_object_s* o : things(n)) out.push_back(OM_ask_object_tag(o));
    return out;
  }
  // Runs the after-read methods as a read does.
  static testkit::Raised after_read(OM_set_s* s) {
    return testkit::raised([&] { OM__call_post_read_methods((OM_object_s*)s); });
  }
  // Writes the table as a file might give it, without the set's methods.
  static void give_table(OM_set_s* s, const std::vector<unsigned>& slots, int size, int count) {
    // Only the array length goes through a library call; slots, size and count are then stored
    // raw, so they may contradict each other until after_read runs.
    OM_set_array_length(s, ATT_entries__OM_BASIC3900, (int)slots.size(), 0, nullptr);
    for (size_t i = 0; i < slots.size(); ++i) as(s)->entries->values[i] = slots[i];
    as(s)->size = size;
    as(s)->count = count;
  }
};

TEST_F(TagSetClassTest, TheFirstInsertionMakesSixteenSlotsAndTheLastRemovalNone) {
  OM_set_s* s = OM__create_tag_set_object(root_);
  EXPECT_EQ(OM_tag_set_c, ((OM_object_s*)s)->isa);
  EXPECT_EQ(root_, OM_ask_root_object(s));
  EXPECT_EQ(0, space(s));
  const std::vector<unsigned> t = tags(1);
  EXPECT_TRUE(insert(s, t[0]));
  EXPECT_FALSE(insert(s, t[0]));
  EXPECT_EQ(16, space(s));
  EXPECT_EQ(1, as(s)->size);
  EXPECT_EQ(1, as(s)->count);
  EXPECT_TRUE(remove(s, t[0]));
  EXPECT_FALSE(remove(s, t[0]));
  // Taking out the last member gives up the whole table instead of leaving a tombstone in it,
  // which is why count is back to 0 as well.
  EXPECT_EQ(0, space(s));
  EXPECT_EQ(0, as(s)->count);
  EXPECT_EQ(0, as(s)->size);
  EXPECT_FALSE(contains(s, t[0]));
  EXPECT_EQ(0u, next(s, 0));
}

TEST_F(TagSetClassTest, ARemovedSlotHoldsTheTombstoneAndIsReusedWithoutRaisingCount) {
  OM_set_s* s = OM__create_tag_set_object(root_);
  // The second tag keeps the set from becoming empty at the removal below, which would drop the
  // table and the tombstone with it.
  const std::vector<unsigned> t = tags(2);
  insert(s, t[0]);
  insert(s, t[1]);
  int slot = -1;
  for (int i = 0; i < space(s); ++i)
    if (as(s)->entries->values[i] == t[0]) slot = i;
  ASSERT_GE(slot, 0);
  remove(s, t[0]);
  EXPECT_EQ(OM_ask_tombstone_tag(), as(s)->entries->values[slot]);
  // size counts members only, while count also includes tombstones: one member and one tombstone
  // give 1 and 2.
  EXPECT_EQ(1, as(s)->size);
  EXPECT_EQ(2, as(s)->count);
  // The same tag probes the same path and so meets its old slot again. That slot was already in
  // count, so only size goes up.
  insert(s, t[0]);
  EXPECT_EQ(t[0], as(s)->entries->values[slot]);
  EXPECT_EQ(2, as(s)->size);
  EXPECT_EQ(2, as(s)->count);
}

// Random insertions and removals against a std::set, with growth past 80 percent, shrinking
// when deleted slots outnumber members, and an undo back to a mark half way.
TEST_F(TagSetClassTest, AgreesWithAStandardSetThroughGrowthShrinkAndUndo) {
  OM_set_s* s = OM__create_tag_set_object(root_);
  const std::vector<unsigned> pool = tags(120);
  std::set<unsigned> model, at_mark;
  // The fixed seed makes each run take the same steps, so a step number printed by a failure can
  // be reproduced.
  std::mt19937 rng(7);
  int mark = 0;
  for (int step = 0; step < 1500; ++step) {
    if (step == 700) {
      // The mark and the copy of the model are both taken before this step changes anything, so
      // they describe the same state.
      mark = OM_place_undo_mark();
      at_mark = model;
    }
    // Drawing from only 120 tags makes repeated insertions and removals of absent tags common, so
    // the false answers are tested too. Insertions are about 3 in 4 up to step 499, 1 in 4 up to
    // step 1099, then half.
    const unsigned t = pool[rng() % pool.size()];
    // Grow for the first part, then empty it again.
    const bool add = step < 500 ? rng() % 4 != 0 : (step < 1100 ? rng() % 4 == 0 : rng() % 2 == 0);
    if (add) {
      ASSERT_EQ(model.insert(t).second, insert(s, t)) << step;
    } else {
      ASSERT_EQ(model.erase(t) == 1, remove(s, t)) << step;
    }
    ASSERT_EQ((int)model.size(), as(s)->size);
    ASSERT_EQ((int)model.size(), OM_sizeof_set(s));
    if (space(s) > 0) {
      // The division drops the fraction: with 16 slots, 12 used give 75 and pass, while 13 give 81
      // and fail. Tombstones are part of count and so use up this room.
      ASSERT_LE((int64_t)as(s)->count * 100 / space(s), 80) << step;
      // Tombstones may exceed members by one at most: with size 10, count may reach 21. A table of
      // 16 slots is exempt.
      ASSERT_TRUE(space(s) == 16 || as(s)->count <= 2 * as(s)->size + 1) << step;
    }
    if (step % 50 == 0) {
      ASSERT_EQ(model, flattened(s));
      ASSERT_EQ(model, walked(s));
      for (unsigned p : pool) ASSERT_EQ(model.count(p) == 1, contains(s, p));
    }
  }
  // Undo restores the set but not the model, so the comparison is with the copy taken at the mark.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(at_mark, flattened(s));
  EXPECT_EQ((int)at_mark.size(), as(s)->size);
}

TEST_F(TagSetClassTest, TheObjectLevelMethodsAnswerThroughTheSetCalls) {
  OM_set_s* s = OM__create_tag_set_object(root_);
  std::vector<OM_object_s*> o = things(3);
  // Null means the object was newly added; an object already present is returned itself.
  EXPECT_EQ(nullptr, OM_insert_into_set(s, o[0]));
  EXPECT_EQ(o[0], OM_insert_into_set(s, o[0])) << "present: the object itself";
  EXPECT_EQ(nullptr, OM_insert_into_set(s, o[1]));
  EXPECT_TRUE(OM_is_member_of_set(s, o[1]));
  EXPECT_FALSE(OM_is_member_of_set(s, o[2]));
  unsigned key = OM_ask_object_tag(o[1]);
  // The lookup key is the address of a tag, not an object.
  EXPECT_EQ(o[1], OM_lookup_in_set(s, &key));
  key = OM_ask_object_tag(o[2]);
  EXPECT_EQ(nullptr, OM_lookup_in_set(s, &key));
  std::set<OM_object_s*> seen;
  // The callback returns false to let the visit go on; both members are seen only because of that.
  OM_for_all_in_set(
      s, [](OM_object_s* m, void* d) { return ((std::set<OM_object_s*>*)d)->insert(m), false; },
      &seen);
  EXPECT_EQ((std::set<OM_object_s*>{o[0], o[1]}), seen);
  std::set<OM_object_s*> walked_objects;
  for (OM_object_s* m = OM_next_member_of_set_obj(s, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(s, m))
    walked_objects.insert(m);
  EXPECT_EQ(seen, walked_objects);
  OM_set_iterator_s* it = OM_create_set_iterator(s);
  std::set<OM_object_s*> iterated;
  for (OM_object_s* m = OM_next_member_of_set(it); m != nullptr; m = OM_next_member_of_set(it))
    iterated.insert(m);
  OM_delete_set_iterator(it);
  EXPECT_EQ(seen, iterated);
  EXPECT_TRUE(OM_delete_from_set(s, o[0]));
  EXPECT_FALSE(OM_delete_from_set(s, o[0]));
  EXPECT_EQ(1, OM_sizeof_set(s));
  OM_delete_all_from_set(s);
  EXPECT_EQ(0, space(s));
  OM_delete_object(s);
}

TEST_F(TagSetClassTest, APreviousTagThatIsNoMemberIsNamedWithTheSlotReached) {
  OM_set_s* s = OM__create_tag_set_object(root_);
  const std::vector<unsigned> t = tags(2);
  insert(s, t[0]);
  const testkit::Raised r = testkit::raised([&] { next(s, t[1]); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("tag " + std::to_string(t[1]) + " not found in set @"))
      << r.message;
}

// A table as a file gives it: the length must be one a table can have, the figures are taken
// from the slots, and a table without an empty slot is probed to an end.
TEST_F(TagSetClassTest, ATableReadFromAFileIsCheckedRecountedAndRehashed) {
  const std::vector<unsigned> t = tags(20);
  const unsigned tomb = OM_ask_tombstone_tag();
  struct Case {
    const char* name;
    std::vector<unsigned> slots;
    int size, count;
    int code;
    std::set<unsigned> members;
  };
  std::vector<unsigned> full(t.begin(), t.begin() + 16);
  std::vector<unsigned> seventeen(t.begin(), t.begin() + 17);
  // The two tags sit at positions chosen without regard to their hash, so finding them later
  // depends on the rehash. True figures would be size 2 and count 3.
  std::vector<unsigned> sparse(16, 0);
  sparse[3] = t[0];
  sparse[9] = tomb;
  sparse[12] = t[1];
  const Case cases[] = {
      {"absent", {}, 0, 0, 0, {}},
      {"lying figures", sparse, 1000000, -5, 0, {t[0], t[1]}},
      {"no empty slot", full, 16, 16, 0, std::set<unsigned>(full.begin(), full.end())},
      {"not a power of two", seventeen, 17, 17, kCorrupt, {}},
      {"too short", std::vector<unsigned>(8, 0), 0, 0, kCorrupt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OM_set_s* s = OM__create_tag_set_object(root_);
    give_table(s, c.slots, c.size, c.count);
    const testkit::Raised r = after_read(s);
    EXPECT_EQ(c.code, r.code) << r.message;
    if (c.code != 0) {
      EXPECT_NE(std::string::npos, r.message.find("OM_tag_set")) << r.message;
      EXPECT_NE(std::string::npos, r.message.find("entries")) << r.message;
      // A refused table is left as it was given, so nothing more is asked of this set.
      continue;
    }
    EXPECT_EQ((int)c.members.size(), as(s)->size);
    EXPECT_EQ(c.members, flattened(s));
    for (unsigned m : c.members) EXPECT_TRUE(contains(s, m));
    // Absent members are answered after a bounded probe, even in a full table.
    EXPECT_FALSE(contains(s, t[19]));
    if (space(s) > 0) {
      // The full table arrives at 100 percent, so it passes only if the rehash also grew it; 16
      // members in 32 slots give 50.
      EXPECT_LE((int64_t)as(s)->count * 100 / space(s), 80);
    }
  }
}

TEST_F(TagSetClassTest, DeletingTheSetEmptiesItsTable) {
  OM_set_s* s = OM__create_tag_set_object(root_);
  for (unsigned t : tags(5)) insert(s, t);
  // Placed after the insertions, so the undo takes back the deletion alone and the five members
  // must return with the table.
  const int mark = OM_place_undo_mark();
  OM_delete_object(s);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(5, as(s)->size);
  EXPECT_EQ(5u, flattened(s).size());
}

}  // namespace
