// The hash set and the resolve-rule set: the open-addressing table against a standard set,
// its figures, the deleted marks, the private methods a subclass replaces, the consistency
// check and the after-read validation of hand-damaged sets, and the two transfer methods every
// set answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_resolve_rule_schema.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/refs/om_xfer.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"
#include "testkit/om/meta_world.h"
#include "testkit/om/meta_world_test.h"

namespace {

// Descriptor sizes are given and read back in bytes, so every count of table words is multiplied
// by this.
constexpr int kWord = (int)sizeof(void*);
constexpr int kCorrupt = 580044;
constexpr int kNotInSet = 580135;

OM_hash_set_s* hs(OM_set_s* set) { return (OM_hash_set_s*)set; }

// A method table stores its entries under one general function type. Copying the bytes gives back
// a pointer of the type the method really has, without a cast between unrelated types. Fn must be
// a pointer of the same size as the entry, and its signature must match the method in that slot,
// because nothing here checks either.
template <class Fn>
Fn fn_of(OM_function_fn_t f) {
  Fn g;
  std::memcpy(&g, &f, sizeof g);
  return g;
}

// ---- Test classes ----

// Members with a key, and a hash set whose private methods compare and hash by that key,
// counting their calls.
struct Keyed {
  // Class and attribute ids that make_test_classes assigns anew for each test. They are 0 until
  // then, so no object of these classes can be made before it has run.
  static inline int thing = 0, key = 0, keyed_set = 0, rule = 0, rule_key = 0, fake_map = 0;
  // Counted by hash and compare below and set back to 0 in SetUp. A test that wants the calls of
  // one step only must clear them again just before that step.
  static inline int hash_calls = 0, compare_calls = 0;

  static int key_of(const void* o) { return OM_ask_int(o, key); }
  static uint32_t hash(OM_set_s*, const void* o) {
    ++hash_calls;
    // The hash is the key itself, so a test can choose slots: in a table of 16, key 21 starts at
    // 21 & 15 = 5, the same slot as key 5.
    return (uint32_t)key_of(o);
  }
  // One function serves both compare slots, because the tests look members up by another object of
  // the same kind and not by a bare key. Two distinct objects with equal keys therefore count as
  // one member.
  static int compare(OM_set_s*, const void* a, const OM_object_s* b) {
    ++compare_calls;
    return key_of(a) == key_of(b) ? 0 : 1;
  }
  // True means a match here, the opposite sense of compare above, where 0 is the match.
  static bool rule_equals(OM_object_s* a, const OM_object_s* b) {
    return OM_ask_int(a, rule_key) == OM_ask_int(b, rule_key);
  }
  // The factor keeps the hash apart from the key, so a slot shows that this method was asked: key
  // 4 hashes to 28 and lands in slot 28 & 15 = 12, not in slot 4. Key 0 still hashes to 0.
  static uint32_t rule_hash(OM_object_s* a) { return (uint32_t)OM_ask_int(a, rule_key) * 7u; }
};

// The object bimap a transfer consults, as a test double: its lookup slot answers from a
// std::map, since the bimap class itself is not part of these tests.
std::map<const void*, OM_object_s*>& fake_copies() {
  // The map outlives a single test, so SetUp clears it; otherwise entries for objects of an
  // earlier test would remain.
  static std::map<const void*, OM_object_s*> copies;
  return copies;
}
// Null means that the object was not copied, which is what makes the after-transfer method drop it
// from the copied set.
OM_object_s* fake_lookup(OM_object_bimap_s*, const void* key) {
  auto it = fake_copies().find(key);
  return it == fake_copies().end() ? nullptr : it->second;
}

// The storage of one class's method tables. The arrays are indexed by the slot number itself,
// while the methods array of a finished descriptor starts at slot 8 for public and slot 2 for
// private methods: pub[120] here is methods[112] there. The public array has room for the 132
// words of the rule class; the other classes use its first 128.
struct Tables {
  void* pub[132] = {};
  void* prot[14] = {};
  void* priv[31] = {};
  void* init[3] = {};
  void* creator[3] = {};
  void build(int class_id, int superclass_id, int public_words) {
    // The tables are globals and are built again for every test, so the entries of the test before
    // must go first. For the same reason a class's own methods are put in after build, since build
    // would wipe them.
    std::memset(this, 0, sizeof *this);
    OM_init_class_descriptor(class_id, superclass_id, public_words * kWord, pub, 14 * kWord, prot,
                             31 * kWord, priv, 3 * kWord, init, 3 * kWord, creator);
  }
};
// The methods are written into these arrays after the descriptor was initialised from them, so the
// descriptor works on the arrays in place and they must live as long as the classes do.
Tables keyed_tables, rule_tables, map_tables;

// Each class is created, then given its attribute, then initialised, and only then gets its
// tables. The object module must already be initialised when this runs.
void make_test_classes() {
  Keyed::thing = OM_create_class(nullptr, OM_tagged_object_c, "HsThing");
  Keyed::key = OM_create_attribute(Keyed::thing, "hs_key", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(Keyed::thing);

  Keyed::keyed_set = OM_create_class(nullptr, OM_hash_set_c, "HsKeyedSet");
  OM_initialise_class(Keyed::keyed_set);
  // 128 words cover the public slots up to 127, the last one the hash set has.
  keyed_tables.build(Keyed::keyed_set, OM_hash_set_c, 128);
  for (int slot : {OM_hash_set_lookup_compare_slot, OM_hash_set_object_compare_slot})
    keyed_tables.priv[slot] = (void*)Keyed::compare;
  for (int slot : {OM_hash_set_object_hash_slot, OM_hash_set_key_hash_slot})
    keyed_tables.priv[slot] = (void*)Keyed::hash;

  Keyed::rule = OM_create_class(nullptr, OM_ip_resolve_rule_c, "HsRule");
  Keyed::rule_key = OM_create_attribute(Keyed::rule, "hs_rule_key", OM_int_type, 0, nullptr, 0, -1);
  OM_initialise_class(Keyed::rule);
  // A resolve rule has more public slots than a set, hence 132 words. Slots 119 and 120, filled
  // below, are the ones the resolve-rule set calls on its members.
  rule_tables.build(Keyed::rule, OM_ip_resolve_rule_c, 132);
  rule_tables.pub[OM_ip_resolve_rule_equals_slot] = (void*)Keyed::rule_equals;
  rule_tables.pub[OM_ip_resolve_rule_hash_slot] = (void*)Keyed::rule_hash;

  Keyed::fake_map = OM_create_class(nullptr, OM_tagged_object_c, "HsFakeBimap");
  OM_initialise_class(Keyed::fake_map);
  map_tables.build(Keyed::fake_map, OM_tagged_object_c, 128);
  // Slot 121 is where the transfer methods look up the copy of a member, so this one entry is
  // enough for the double.
  map_tables.pub[121] = (void*)fake_lookup;
}

class HashSetTest : public testkit::om::WorldClassesTest {
 protected:
  // The order matters: the world comes first, then the module, then the test classes that are
  // derived from the module's classes.
  void SetUp() override {
    WorldClassesTest::SetUp();
    testkit::om::boot_meta_world();
    OM_init_module();
    make_test_classes();
    Keyed::hash_calls = Keyed::compare_calls = 0;
    fake_copies().clear();
  }
  void TearDown() override {
    // A test may raise the checking level and then stop early on a failed assertion, so the level
    // is put back here and not at the end of that test.
    MACH__checking_level = 0;
    OM_exit_module();
    WorldClassesTest::TearDown();
  }

  static OM_object_s* thing(int key = 0) {
    OM_object_s* o = OM_create_object(Keyed::thing);
    OM_set_int(o, Keyed::key, key);
    return o;
  }
  // Makes the set by hand, because the library's create functions make only their own classes.
  // Creating the object alone leaves its slot count at 0, which an insertion refuses; the class's
  // initialiser, run here with no near object and size 0, sets it to 16.
  static OM_set_s* keyed_set() {
    auto* set = (OM_set_s*)OM_create_object(Keyed::keyed_set);
    fn_of<void (*)(OM_set_s*, const void*, int)>(
        set->om_method_descriptor->init_descriptor->methods[0])(set, nullptr, 0);
    return set;
  }
  // Runs the consistency check and returns what it printed, so an empty string means that it found
  // nothing. The control's status is handed back when asked for; a finding raises it to 3.
  static std::string check(OM_set_s* set, int* status = nullptr) {
    omtest::CapturedCheck c;
    using Check = int (*)(void*, OM_check_control_s*);
    // Through the cascade, as the object manager's checker calls it.
    fn_of<Check>(set->om_method_descriptor->methods[48 - OM_public_descriptor_first_slot])(
        set, &c.control);
    if (status != nullptr) *status = c.control.status;
    return c.text;
  }
  // The slot index at which the set holds the object, -1 when none.
  static int slot_of(OM_set_s* set, const void* object) {
    // The scan compares pointers slot by slot and asks neither hash nor compare, so it tells where
    // a member really is even when the set's own lookup would miss it. A set without a table gives
    // -1.
    const OM_pointer_vla_s* t = hs(set)->table_object;
    for (int i = 0; t != nullptr && i < t->number_of_elements; ++i)
      if (t->values[i] == object) return i;
    return -1;
  }
  static int n_tombstones(OM_set_s* set) {
    // A set without a table has no marks, so the loop is skipped and the answer is 0.
    const OM_pointer_vla_s* t = hs(set)->table_object;
    int n = 0;
    for (int i = 0; t != nullptr && i < t->number_of_elements; ++i)
      n += OM_is_tombstone(t->values[i]) ? 1 : 0;
    return n;
  }
};

// ---- The class and its creation ----

TEST_F(HashSetTest, TheRecordMatchesTheClassLayout) {
  // The tests read and damage the fields through the C record while the object manager goes by the
  // offsets of its schema. If the two drifted apart, every direct field access below would touch
  // the wrong bytes.
  EXPECT_EQ((int)offsetof(OM_hash_set_s, size), OM_ask_attribute_offset(OM_hash_set_c, ATT_size__OM_BASIC3485));
  EXPECT_EQ((int)offsetof(OM_hash_set_s, table_object),
            OM_ask_attribute_offset(OM_hash_set_c, ATT_table_object__OM_BASIC9044));
  EXPECT_EQ((int)offsetof(OM_hash_set_s, count),
            OM_ask_attribute_offset(OM_hash_set_c, ATT_count__OM_BASIC5851));
  EXPECT_EQ((int)offsetof(OM_hash_set_s, space),
            OM_ask_attribute_offset(OM_hash_set_c, ATT_space__OM_BASIC3698));
  EXPECT_EQ((int)sizeof(OM_hash_set_s), OM_ask_class_of_class_id(OM_hash_set_c)->size);
}

TEST_F(HashSetTest, TheTablesHaveTheirSizesAndTheRuleSetAndStubrefSetShareTheHashSets) {
  const OM_public_class_descriptor_s* d = OM_ask_class_descriptor(OM_hash_set_c);
  EXPECT_EQ(128u * kWord, d->size);
  EXPECT_EQ(14u * kWord, d->protected_descriptor->size);
  EXPECT_EQ(31u * kWord, d->private_descriptor->size);
  EXPECT_EQ(3u * kWord, d->init_descriptor->size);
  EXPECT_EQ(3u * kWord, d->creator_descriptor->size);
  EXPECT_EQ(OM_ask_class_descriptor(OM_set_c), d->super_descriptor);
  const OM_public_class_descriptor_s* r = OM_ask_class_descriptor(OM_resolve_rule_set_c);
  EXPECT_EQ(d->size, r->size);
  EXPECT_EQ(d->private_descriptor->size, r->private_descriptor->size);
  EXPECT_EQ(d, r->super_descriptor);
  // The rule set answers the set methods as the hash set, with its own hash and compares.
  EXPECT_EQ(d->methods[OM_set_insert_slot - 8], r->methods[OM_set_insert_slot - 8]);
  EXPECT_NE(d->private_descriptor->methods[OM_hash_set_object_hash_slot - 2],
            r->private_descriptor->methods[OM_hash_set_object_hash_slot - 2]);
  // The stub-reference rule set has no tables of its own: it answers with the very descriptor of
  // the hash set, compared here by address.
  EXPECT_EQ(d, OM_ask_class_descriptor(OM_stubref_rule_set_c));
}

TEST_F(HashSetTest, CreationSizesGiveTheirSpaceAndNoTable) {
  const struct {
    // The space is the smallest power of two, from 16 up, that holds the initial size: 16 fits
    // exactly, 17 needs 32, 100 needs 128, and a negative size counts as none.
    int initial, space;
  } cases[] = {{0, 16}, {16, 16}, {17, 32}, {100, 128}, {-5, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial);
    OM_set_s* set = OM_create_hash_set(nullptr, c.initial);
    EXPECT_EQ(OM_hash_set_c, set->isa);
    EXPECT_EQ(OM_ask_class_descriptor(OM_hash_set_c), set->om_method_descriptor);
    EXPECT_EQ(c.space, hs(set)->space);
    // Creation only notes the number of slots; the table itself is made by the first insertion, as
    // the last step of this loop shows.
    EXPECT_EQ(nullptr, hs(set)->table_object);
    EXPECT_EQ(0, hs(set)->count);
    EXPECT_EQ(0, OM_sizeof_set(set));
    // An empty set of a larger size passes its check until it takes a member.
    int status = -1;
    EXPECT_EQ("", check(set, &status));
    EXPECT_EQ(0, status);
    OM_insert_into_set(set, thing());
    EXPECT_EQ(c.space, hs(set)->table_object->number_of_elements);
  }
}

TEST_F(HashSetTest, CreateSetMakesAnEmptyHashSetInTheNearObjectsFile) {
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "hash set test file");
  OM_root_object_s* root = OM_create_root_object(nullptr, file);
  OM_object_s* near = OM_create_object(Keyed::thing);
  // This gives the near object its root, from which the new sets below take theirs. Without a near
  // object the set belongs to no file and its root is null.
  OM_init_tagged_object((OM_tagged_object_s*)near, root);
  OM_set_s* set = OM_create_set(near);
  EXPECT_EQ(OM_hash_set_c, set->isa);
  EXPECT_EQ(root, set->root_object);
  EXPECT_EQ(16, hs(set)->space);
  EXPECT_EQ(nullptr, OM_create_set(nullptr)->root_object);
  OM_set_s* rules = OM_create_resolve_rule_set(near);
  EXPECT_EQ(OM_resolve_rule_set_c, rules->isa);
  EXPECT_EQ(root, rules->root_object);
  EXPECT_EQ(16, hs(rules)->space);
}

// ---- The table against a model ----

TEST_F(HashSetTest, RandomStepsAgreeWithAStandardSetAndUndoRestoresTheMark) {
  std::vector<OM_object_s*> pool;
  // All the objects exist before the undo mark is placed, so the undo takes back changes to the
  // set and not the members themselves.
  for (int i = 0; i < 120; ++i) pool.push_back(thing(i));
  OM_set_s* set = OM_create_set(nullptr);
  std::unordered_set<OM_object_s*> model;
  // The fixed seed makes every run take the same steps, so a failing step number can be
  // reproduced.
  std::mt19937 rng(42);
  std::vector<OM_object_s*> at_mark;
  int mark = 0;
  for (int step = 0; step < 1500; ++step) {
    if (step == 700) {
      // The model goes on changing after the mark, so its members are copied now to compare with
      // the set once the undo has run.
      at_mark.assign(model.begin(), model.end());
      mark = OM_place_undo_mark();
    }
    OM_object_s* o = pool[rng() % pool.size()];
    // Lean to growth first, then to removals, so the table grows and shrinks across its sizes.
    const bool insert = (rng() % 100) < (step < 900 ? 65u : 30u);
    if (insert) {
      const bool fresh = model.insert(o).second;
      // An insertion answers null for a new member and the present one otherwise. This set
      // compares by address, so the present one is the object itself.
      EXPECT_EQ(fresh ? nullptr : o, OM_insert_into_set(set, o));
    } else {
      EXPECT_EQ(model.erase(o) == 1, OM_delete_from_set(set, o));
    }
    // An assertion and not an expectation, since after the first disagreement every later step
    // would fail as well.
    ASSERT_EQ((int)model.size(), OM_sizeof_set(set)) << step;
    EXPECT_EQ(model.count(o) == 1, OM_is_member_of_set(set, o));
    EXPECT_EQ(model.count(o) == 1 ? o : nullptr, OM_lookup_in_set(set, o));
    ASSERT_EQ("", check(set)) << step;
  }
  // Each step passes the member last returned. The insert into walked fails on a member met twice,
  // and the comparison after the loop finds one that was left out.
  std::unordered_set<OM_object_s*> walked;
  for (OM_object_s* m = OM_next_member_of_set_obj(set, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(set, m))
    EXPECT_TRUE(walked.insert(m).second);
  EXPECT_EQ(model, walked);

  // The undo has to restore the table together with size and count. Lookups of the members at the
  // mark and the check show that the three agree again.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ((int)at_mark.size(), OM_sizeof_set(set));
  for (OM_object_s* o : at_mark) EXPECT_TRUE(OM_is_member_of_set(set, o));
  EXPECT_EQ("", check(set));
}

TEST_F(HashSetTest, AnInsertionRebuildsWhenCountWouldPassEightyPercent) {
  OM_set_s* set = OM_create_set(nullptr);
  for (int i = 0; i < 11; ++i) OM_insert_into_set(set, thing());
  // (11 + 1) * 100 / 16 = 75: no rebuild.
  EXPECT_EQ(11, hs(set)->count);
  OM_insert_into_set(set, thing());
  EXPECT_EQ(16, hs(set)->space);
  EXPECT_EQ(12, hs(set)->count);
  // (12 + 1) * 100 / 16 = 81: a rebuild for 2 * 12 - 1 = 23 first.
  OM_insert_into_set(set, thing());
  // 23 is rounded up to the next power of two, 32. The rebuild comes before the new member is
  // placed, so count is 13 right after it.
  EXPECT_EQ(32, hs(set)->space);
  EXPECT_EQ(13, hs(set)->count);
  EXPECT_EQ(32, hs(set)->table_object->number_of_elements);
  EXPECT_EQ("", check(set));
}

TEST_F(HashSetTest, RemovingTheLastMemberDropsTheTable) {
  // A keyed set, because its private methods count their calls.
  OM_set_s* set = keyed_set();
  OM_object_s* a = thing(5);
  OM_insert_into_set(set, a);
  EXPECT_TRUE(OM_delete_from_set(set, a));
  // Removing the last member leaves no deleted mark behind: the table goes, and space and count
  // return to the figures of a new set.
  EXPECT_EQ(nullptr, hs(set)->table_object);
  EXPECT_EQ(16, hs(set)->space);
  EXPECT_EQ(0, hs(set)->count);
  // The insertion and the removal above have already hashed and compared, so the counters start
  // again from 0 for the empty set.
  Keyed::hash_calls = Keyed::compare_calls = 0;
  EXPECT_FALSE(OM_is_member_of_set(set, a));
  EXPECT_EQ(nullptr, OM_lookup_in_set(set, a));
  EXPECT_FALSE(OM_delete_from_set(set, a));
  // Without a table there is no slot to probe, so an empty set must answer before it hashes the
  // key.
  EXPECT_EQ(0, Keyed::hash_calls + Keyed::compare_calls);
}

TEST_F(HashSetTest, ShrinksWhenDeletedMarksOutnumberTheLiveMembers) {
  OM_set_s* set = OM_create_set(nullptr);
  std::vector<OM_object_s*> members;
  for (int i = 0; i < 40; ++i) members.push_back(thing());
  for (OM_object_s* m : members) OM_insert_into_set(set, m);
  // The 13th insertion makes 32 slots. The 26th finds (25 + 1) * 100 / 32 = 81 and rebuilds for 2
  // * 25 - 1 = 49, which gives 64; all 40 members fit in that.
  EXPECT_EQ(64, hs(set)->space);
  int removed = 0;
  // The loop watches the space and not a number of removals, because a rebuild can land on 64
  // again: 19 live members ask for 2 * 19 - 1 = 37, which still needs 64 slots.
  while (hs(set)->space == 64) {
    OM_delete_from_set(set, members[(size_t)removed++]);
    EXPECT_EQ("", check(set));
  }
  // The removal that made count > 2 * size rebuilt for 2 * size - 1, dropping every mark.
  EXPECT_EQ(40 - removed, OM_sizeof_set(set));
  // count includes the deleted slots, so it equals the size only when no mark is left.
  EXPECT_EQ(OM_sizeof_set(set), hs(set)->count);
  EXPECT_EQ(0, n_tombstones(set));
}

// ---- Stub members ----

// As a reader leaves a set of unloaded members: stubs in the table, each with the reference of
// the slot that holds it. The reference follows its member through every rebuild, so that
// resolving the stub writes the loaded object where the member now is; a member that leaves the
// set lets go of its reference.
TEST_F(HashSetTest, AStubMembersReferenceFollowsItThroughRebuildsAndItsResolution) {
  OM_set_s* set = OM_create_set(nullptr);
  TAG_file_s* other = TAG_create_file(OM_ask_tag_data_manager_id(), "hs_stub_other");
  const OM_attribute_s* att = OM_ask_attribute_p(OM_hash_set_c, ATT_table_object__OM_BASIC9044);
  // A stub reference names its place by the byte offset from the start of the table object, so
  // slot 3 lies three pointers after the first value.
  auto offset = [](int slot) {
    return (int)(offsetof(OM_pointer_vla_s, values) + (size_t)slot * sizeof(void*));
  };
  std::vector<OM_stub_s*> stubs;
  std::vector<unsigned> tags;
  for (int i = 0; i < 3; ++i) {
    tags.push_back(TAG_create_tag_for_pointer(other, 200 + i, 0, nullptr));
    stubs.push_back(OM__create_inter_file_stub(tags.back()));
    TAG_set_tag_pointer(tags.back(), stubs.back());
    // The insertion comes before the reference, because only it decides the slot whose offset the
    // reference must carry. Three members cause no rebuild, so the offsets stay good through this
    // loop.
    OM_insert_into_set(set, (OM_object_s*)stubs.back());
    // The reference belongs to the table object and not to the set. A rebuild replaces that
    // object, so both the owner and the offset of the reference have to be changed.
    ASSERT_NE(nullptr, OM__make_stub_reference((OM_object_s*)hs(set)->table_object,
                                               offset(slot_of(set, stubs.back())), stubs.back(),
                                               0, att, nullptr, false));
  }
  auto expect_followed = [&](const char* when) {
    SCOPED_TRACE(when);
    for (OM_stub_s* stub : stubs) {
      const int slot = slot_of(set, stub);
      ASSERT_GE(slot, 0);
      OM_stub_reference_s* reference = OM__first_stub_reference(stub);
      ASSERT_NE(nullptr, reference);
      EXPECT_EQ((OM_object_s*)hs(set)->table_object, OM_ask_stubref_object(reference));
      EXPECT_EQ(offset(slot), OM_ask_stubref_offset(reference));
      // There must be one reference only: a second would mean that the one into the old table was
      // left behind, and resolving the stub would then write there too.
      EXPECT_EQ(nullptr, OM__next_stub_reference(stub, reference));
    }
    EXPECT_EQ("", check(set));
  };
  // Growth moves every member into a new table of 32, then of 64 slots.
  std::vector<OM_object_s*> plain;
  // With the three stubs in the set, the tenth plain member is the 13th insertion and brings 32
  // slots; the 23rd is the 26th and brings 64.
  for (int space : {32, 64}) {
    while (hs(set)->space < space) {
      plain.push_back(thing());
      OM_insert_into_set(set, plain.back());
    }
    expect_followed(space == 32 ? "after the growth to 32" : "after the growth to 64");
  }
  // A shrink moves them again.
  for (size_t i = 0; hs(set)->space == 64; ++i) {
    // Stops the test when the plain members run out without a shrink, before the next line would
    // read past the end of the vector.
    ASSERT_LT(i, plain.size());
    OM_delete_from_set(set, plain[i]);
  }
  expect_followed("after the shrink");

  // Resolving the first stub replaces the member in the slot it holds now.
  const int slot = slot_of(set, stubs[0]);
  OM_object_s* loaded = thing();
  OM__resolve_stub_references(stubs[0], loaded, false);
  EXPECT_EQ((void*)loaded, hs(set)->table_object->values[slot]);
  // Only stubs is shortened, not tags. From here on stubs[0] is the stub made second, and its tag
  // is still tags[1].
  stubs.erase(stubs.begin());

  // A removed stub member lets go of its reference: the stub goes with its tag.
  ASSERT_TRUE(OM_delete_from_set(set, (OM_object_s*)stubs[0]));
  EXPECT_FALSE(TAG_allocated_tag(tags[1]));
  stubs.erase(stubs.begin());
  // So do those that go with every member.
  OM_delete_all_from_set(set);
  EXPECT_FALSE(TAG_allocated_tag(tags[2]));
}

// A default set holding stubs: once a stub resolves, the set is looked up by the object loaded
// for it, and holds it once.
TEST_F(HashSetTest, AResolvedStubMemberIsFoundByItsLoadedObject) {
  OM_set_s* set = OM_create_set(nullptr);
  TAG_file_s* other = TAG_create_file(OM_ask_tag_data_manager_id(), "hs_resolved");
  const OM_attribute_s* att = OM_ask_attribute_p(OM_hash_set_c, ATT_table_object__OM_BASIC9044);
  std::vector<OM_stub_s*> stubs;
  for (int i = 0; i < 6; ++i) {
    const unsigned tag = TAG_create_tag_for_pointer(other, 300 + i, 0, nullptr);
    stubs.push_back(OM__create_inter_file_stub(tag));
    TAG_set_tag_pointer(tag, stubs.back());
    // The stub is placed by the hash of its own address. Resolving it puts an object with another
    // address in that slot, one that would usually start on a different path.
    OM_insert_into_set(set, (OM_object_s*)stubs.back());
    const int slot = slot_of(set, stubs.back());
    ASSERT_NE(nullptr, OM__make_stub_reference(
                           (OM_object_s*)hs(set)->table_object,
                           (int)(offsetof(OM_pointer_vla_s, values) + (size_t)slot * sizeof(void*)),
                           stubs.back(), 0, att, nullptr, false));
  }
  OM_object_s* plain = thing();
  OM_insert_into_set(set, plain);
  std::vector<OM_object_s*> loaded;
  // All the stubs are resolved before the first lookup, so the lookups below meet a table in which
  // several members are off the path of their own address.
  for (OM_stub_s* stub : stubs) {
    loaded.push_back(thing());
    OM__resolve_stub_references(stub, loaded.back(), false);
  }
  for (OM_object_s* o : loaded) {
    EXPECT_TRUE(OM_is_member_of_set(set, o));
    EXPECT_EQ(o, OM_lookup_in_set(set, o));
    // Inserting it again finds it there.
    EXPECT_EQ(o, OM_insert_into_set(set, o));
  }
  EXPECT_TRUE(OM_is_member_of_set(set, plain));
  EXPECT_EQ(7, OM_sizeof_set(set));
  EXPECT_EQ("", check(set));
  EXPECT_TRUE(OM_delete_from_set(set, loaded[0]));
  EXPECT_FALSE(OM_is_member_of_set(set, loaded[0]));
  EXPECT_EQ(6, OM_sizeof_set(set));
}

TEST_F(HashSetTest, HashZeroIsPlacedAsNinetyNine) {
  OM_set_s* set = keyed_set();
  OM_object_s* zero = thing(0);
  ASSERT_EQ(nullptr, OM_insert_into_set(set, zero));
  // 99 is 6 * 16 + 3, so in a table of 16 the member with hash 0 sits in slot 3.
  EXPECT_EQ(99 & 15, slot_of(set, zero));
  EXPECT_TRUE(OM_is_member_of_set(set, zero));
  // A key of the same value: key_hash 0 also becomes 99.
  EXPECT_EQ(zero, OM_lookup_in_set(set, thing(0)));
  // A hash of 1 stays 1.
  OM_object_s* one = thing(1);
  OM_insert_into_set(set, one);
  EXPECT_EQ(1, slot_of(set, one));
  EXPECT_TRUE(OM_delete_from_set(set, zero));
  EXPECT_FALSE(OM_is_member_of_set(set, zero));
  EXPECT_EQ("", check(set));
}

TEST_F(HashSetTest, EqualMembersAreOneAndADeletedSlotIsReused) {
  OM_set_s* set = keyed_set();
  OM_object_s* a = thing(5);
  OM_object_s* same_key = thing(5);
  OM_object_s* b = thing(5 + 16);  // the same first slot, further on the path
  ASSERT_EQ(nullptr, OM_insert_into_set(set, a));
  EXPECT_EQ(a, OM_insert_into_set(set, a));
  // The answer is the member already present, not the object passed in, so a caller can go on with
  // the one the set holds.
  EXPECT_EQ(a, OM_insert_into_set(set, same_key));
  ASSERT_EQ(nullptr, OM_insert_into_set(set, b));
  EXPECT_EQ(2, OM_sizeof_set(set));
  EXPECT_EQ(5, slot_of(set, a));
  const int count = hs(set)->count;
  ASSERT_TRUE(OM_delete_from_set(set, a));
  // The slot gets the tombstone and not null, because null ends a probe: b started at slot 5 as
  // well and would no longer be found. The mark still counts, so count does not fall with the
  // size.
  EXPECT_TRUE(OM_is_tombstone(hs(set)->table_object->values[5]));
  EXPECT_EQ(count, hs(set)->count);
  // b is still found past the mark, and a new member on that path takes the marked slot.
  EXPECT_TRUE(OM_is_member_of_set(set, b));
  // 37 & 15 = 5, so the path starts at the mark left by a. Taking that slot adds a live member and
  // removes a mark, which is why count stays the same while the size grows.
  OM_object_s* c = thing(5 + 32);
  ASSERT_EQ(nullptr, OM_insert_into_set(set, c));
  EXPECT_EQ(5, slot_of(set, c));
  EXPECT_EQ(count, hs(set)->count);
  EXPECT_EQ("", check(set));
}

TEST_F(HashSetTest, AFullTableAnswersNotFoundAndStillTakesADeletedSlot) {
  OM_set_s* set = keyed_set();
  std::vector<OM_object_s*> members;
  // Keys 1 to 16 give sixteen different slots, since 16 & 15 = 0, so the members fill the table
  // exactly.
  for (int i = 0; i < 16; ++i) members.push_back(thing(i + 1));
  // One real insertion is needed to have a table at all; its slots are then written by hand, past
  // the limit at which insertions would have rebuilt it.
  OM_insert_into_set(set, members[0]);
  // Every slot filled by hand, so that no probe meets an empty one.
  for (int i = 0; i < 16; ++i) hs(set)->table_object->values[i] = nullptr;
  for (OM_object_s* m : members) hs(set)->table_object->values[Keyed::key_of(m) & 15] = m;
  hs(set)->size = hs(set)->count = 16;
  // A probe normally ends at an empty slot. Here there is none, so it has to give up after going
  // round the table instead of running on for ever.
  EXPECT_FALSE(OM_is_member_of_set(set, thing(100)));
  EXPECT_EQ(nullptr, OM_lookup_in_set(set, thing(100)));
  EXPECT_TRUE(OM_is_member_of_set(set, members[7]));
  EXPECT_NE(std::string::npos, check(set).find("has no empty cell"));
}

TEST_F(HashSetTest, RemoveAllAndTheDeleteCascadeEmptyTheSet) {
  OM_set_s* set = OM_create_hash_set(nullptr, 100);
  std::vector<OM_object_s*> members;
  for (int i = 0; i < 30; ++i) members.push_back(thing(i));
  for (OM_object_s* m : members) OM_insert_into_set(set, m);
  OM_delete_all_from_set(set);
  EXPECT_EQ(0, OM_sizeof_set(set));
  EXPECT_EQ(nullptr, hs(set)->table_object);
  // The set was made for 100 members and had 128 slots. Emptying it does not bring that size back
  // but the smallest one, 16.
  EXPECT_EQ(16, hs(set)->space);
  EXPECT_EQ(0, hs(set)->count);
  EXPECT_EQ("", check(set));
  OM_insert_into_set(set, members[0]);
  OM_delete_object(set);
  // The members are not the set's: they outlive it.
  EXPECT_EQ(Keyed::thing, members[0]->isa);
}

// ---- Walks ----

bool collect(OM_object_s* m, void* data) {
  ((std::vector<OM_object_s*>*)data)->push_back(m);
  // False lets the walk go on; the walk itself answers false once it has passed every member.
  return false;
}

TEST_F(HashSetTest, WalksVisitEveryMemberInSlotOrder) {
  OM_set_s* set = keyed_set();
  // The order of insertion decides who gets a contested slot: 9 and 25 both start at slot 9, and
  // 25 comes second, so it moves on to slot 10.
  for (int k : {9, 3, 25, 14}) OM_insert_into_set(set, thing(k));
  std::vector<OM_object_s*> by_apply, by_next, by_iterator;
  EXPECT_FALSE(OM_for_all_in_set(set, collect, &by_apply));
  for (OM_object_s* m = OM_next_member_of_set_obj(set, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(set, m))
    by_next.push_back(m);
  OM_set_iterator_s* it = OM_create_set_iterator(set);
  for (OM_object_s* m = OM_next_member_of_set(it); m != nullptr; m = OM_next_member_of_set(it))
    by_iterator.push_back(m);
  // The iterator is the caller's to delete, even when it has reached the end or, as for the empty
  // set below, had nothing to give.
  OM_delete_set_iterator(it);
  std::vector<int> keys;
  for (OM_object_s* m : by_apply) keys.push_back(Keyed::key_of(m));
  EXPECT_EQ((std::vector<int>{3, 9, 25, 14}), keys);  // slots 3, 9, 10 (9 + step 1), 14
  EXPECT_EQ(by_apply, by_next);
  EXPECT_EQ(by_apply, by_iterator);

  int n = 0;
  OM_object_s** flat = nullptr;
  OM_flatten_set(set, &n, &flat);
  EXPECT_EQ(by_apply, std::vector<OM_object_s*>(flat, flat + n));
  // The flattened array is allocated for the caller, who frees it; the members in it are not
  // copies.
  SM_free(flat);

  // The walk continues from the slot of the object passed in, so one that is not a member gives it
  // no place to go on from and raises an error instead of answering null.
  const testkit::Raised r = testkit::raised([&] { OM_next_member_of_set_obj(set, thing(77)); });
  EXPECT_EQ(kNotInSet, r.code);
  EXPECT_NE(std::string::npos, r.message.find("which should be found in set")) << r.message;

  // An empty set: an iterator with nothing, and walks that answer nothing.
  OM_set_s* empty = OM_create_set(nullptr);
  OM_set_iterator_s* none = OM_create_set_iterator(empty);
  EXPECT_EQ(nullptr, none->state);
  EXPECT_EQ(nullptr, OM_next_member_of_set(none));
  OM_delete_set_iterator(none);
  EXPECT_EQ(nullptr, OM_next_member_of_set_obj(empty, nullptr));
}

TEST_F(HashSetTest, ApplyWithHashWalksOneProbePath) {
  OM_set_s* set = keyed_set();
  OM_object_s* a = thing(5);
  OM_object_s* b = thing(5 + 16);
  OM_object_s* other = thing(12);
  for (OM_object_s* o : {a, b, other}) OM_insert_into_set(set, o);
  std::vector<OM_object_s*> seen;
  EXPECT_FALSE(OM_hash_set_apply_to_all_with_hash(set, 5, collect, &seen));
  // The member b has hash 21 and not 5, but it lies on the path of 5, and the path decides who is
  // visited. The function to apply must compare for itself if it wants equal hashes only.
  EXPECT_EQ((std::vector<OM_object_s*>{a, b}), seen);
  using WithHash = bool (*)(OM_set_s*, uint32_t, OM_set_apply_fn_t, void*);
  seen.clear();
  fn_of<WithHash>(set->om_method_descriptor->methods[OM_hash_set_apply_to_all_with_hash_slot - 8])(
      set, 12, collect, &seen);
  EXPECT_EQ((std::vector<OM_object_s*>{other}), seen);
}

struct Intruder {
  OM_set_s* set;
  OM_object_s* extra;
};
bool insert_during_walk(OM_object_s*, void* data) {
  auto* i = (Intruder*)data;
  OM_insert_into_set(i->set, i->extra);
  return false;
}

TEST_F(HashSetTest, AChangeOfSizeInsideAWalkIsAnInternalError) {
  OM_set_s* set = keyed_set();
  OM_insert_into_set(set, thing(3));
  OM_insert_into_set(set, thing(4));
  // The key must be new to the set: an equal member would not be inserted, the size would stay the
  // same and no error would be raised.
  Intruder in{set, thing(40)};
  const testkit::Raised r = testkit::raised([&] { OM_for_all_in_set(set, insert_during_walk, &in); });
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("changed size from 2 to 3 inside a OM_for_all_in_hash_set"))
      << r.message;
  // The insertion made during the first walk stays although the walk raised an error, so this set
  // already has 3 members. 19 & 15 = 3 puts the extra one on the path being walked.
  Intruder again{set, thing(3 + 16)};
  const testkit::Raised h = testkit::raised(
      [&] { OM_hash_set_apply_to_all_with_hash(set, 3, insert_during_walk, &again); });
  EXPECT_NE(std::string::npos, h.message.find("changed size from 3 to 4")) << h.message;
}

// ---- The private methods ----

// The default compares order addresses as unsigned numbers: two addresses 2^34 apart differ
// although their difference cut to an int is 0. The addresses are never read.
TEST_F(HashSetTest, TheDefaultComparesAnswerZeroOnlyForTheSameAddress) {
  OM_set_s* set = OM_create_set(nullptr);
  const OM_class_descriptor_block_s* p = set->om_method_descriptor->private_descriptor;
  const auto low = (const void*)(uintptr_t)0x100000000ull;
  const auto high = (const void*)((uintptr_t)0x100000000ull + (1ull << 34));
  // Checks the premise of the test: 2^34 / 4 = 2^32, whose low 32 bits are all 0. A compare that
  // cut the difference to an int would call these two addresses equal.
  ASSERT_EQ(0, (int)(((intptr_t)high - (intptr_t)low) / 4));
  for (int slot : {OM_hash_set_lookup_compare_slot, OM_hash_set_object_compare_slot}) {
    SCOPED_TRACE(slot);
    // The private methods array begins at slot 2, so compare slots 27 and 28 are its entries 25
    // and 26.
    auto compare = fn_of<OM_hash_set_compare_fn_t>(p->methods[slot - 2]);
    EXPECT_EQ(-1, compare(set, low, (const OM_object_s*)high));
    EXPECT_EQ(1, compare(set, high, (const OM_object_s*)low));
    EXPECT_EQ(0, compare(set, low, (const OM_object_s*)low));
  }
  // Both hashes are the address hash: the low 32 bits of (address >> 3) * 0x9E3779B7.
  const uint32_t expected = (uint32_t)(((uintptr_t)high >> 3) * 0x9E3779B7ull);
  for (int slot : {OM_hash_set_object_hash_slot, OM_hash_set_key_hash_slot})
    EXPECT_EQ(expected, fn_of<OM_hash_set_hash_fn_t>(p->methods[slot - 2])(set, high));
}

TEST_F(HashSetTest, ARuleSetHoldsOneOfEqualRules) {
  OM_set_s* set = OM_create_resolve_rule_set(nullptr);
  auto rule = [](int key) {
    OM_object_s* r = OM_create_object(Keyed::rule);
    OM_set_int(r, Keyed::rule_key, key);
    return r;
  };
  OM_object_s* a = rule(4);
  OM_object_s* twin = rule(4);
  OM_object_s* b = rule(0);  // hash 0 through the rule's own method
  ASSERT_EQ(nullptr, OM_insert_into_set(set, a));
  // The twin is another object with the same key, so its hash is the same and its equals method
  // answers true; the set keeps a and hands it back.
  EXPECT_EQ(a, OM_insert_into_set(set, twin));
  ASSERT_EQ(nullptr, OM_insert_into_set(set, b));
  EXPECT_EQ(2, OM_sizeof_set(set));
  // Key 4 hashes to 28, which gives slot 12. Key 0 hashes to 0, which is placed as 99 and gives
  // slot 3, so the replacement for 0 also applies to a hash that comes from the rule.
  EXPECT_EQ(28 & 15, slot_of(set, a));
  EXPECT_EQ(99 & 15, slot_of(set, b));
  EXPECT_TRUE(OM_is_member_of_set(set, twin));
  EXPECT_EQ(a, OM_lookup_in_set(set, twin));
  EXPECT_EQ(nullptr, OM_lookup_in_set(set, rule(5)));
  // The twin was never inserted, yet removing by it takes out a, because a removal finds its
  // member by equality as well.
  EXPECT_TRUE(OM_delete_from_set(set, twin));
  EXPECT_FALSE(OM_is_member_of_set(set, a));
  EXPECT_EQ("", check(set));

  // A member whose class answers no equals method is refused by name.
  OM_object_s* plain = thing(4);
  const testkit::Raised r = testkit::raised([&] { OM_insert_into_set(set, plain); });
  // The message names the hash slot, since an insertion needs the hash to know where the path
  // starts.
  EXPECT_NE(std::string::npos, r.message.find("no hash method in slot 120")) << r.message;
}

TEST_F(HashSetTest, TheTombstoneAndNullAreNeverMembers) {
  OM_set_s* set = OM_create_set(nullptr);
  // The two values that mark a slot as deleted or empty. Stored as a member, either would be
  // indistinguishable from such a slot.
  OM_object_s* tomb = (OM_object_s*)OM_ask_tombstone();
  // The plus sign turns each lambda into a plain function pointer; without it the three would have
  // different types and could not stand in one list.
  for (auto f : {+[](OM_set_s* s, OM_object_s* o) { OM_insert_into_set(s, o); },
                 +[](OM_set_s* s, OM_object_s* o) { OM_is_member_of_set(s, o); },
                 +[](OM_set_s* s, OM_object_s* o) { OM_delete_from_set(s, o); }}) {
    const testkit::Raised r = testkit::raised([&] { f(set, tomb); });
    EXPECT_NE(0, r.code);
  }
  EXPECT_NE(0, testkit::raised([&] { OM_insert_into_set(set, nullptr); }).code);
  EXPECT_EQ(0, OM_sizeof_set(set));
  // The refusals come before anything is changed, so the failed insertions have not even made a
  // table.
  EXPECT_EQ(nullptr, hs(set)->table_object);
  // A set object made without its initialiser has no slot count: refused, not divided by.
  auto* bare = (OM_set_s*)OM_create_object(OM_hash_set_c);
  const testkit::Raised r = testkit::raised([&] { OM_insert_into_set(bare, thing()); });
  EXPECT_NE(std::string::npos, r.message.find("incorrect space value 0 0")) << r.message;
}

// ---- The consistency check of hand-damaged sets ----

TEST_F(HashSetTest, EveryCheckMessageFromAHandDamagedSet) {
  struct Case {
    const char* name;
    // Breaks one thing in a set that holds a and b, by writing to its fields directly and not
    // through the set calls, which would keep the figures right.
    void (*damage)(OM_set_s* set, OM_object_s* a, OM_object_s* b);
    const char* message;
  };
  // In the messages the figure found comes before the stored one where a total is wrong: "2 7" is
  // 2 live members against a size of 7, and "2 0 9" is 2 live and 0 deleted slots against a count
  // of 9.
  const Case cases[] = {
      {"empty with space 20",
       [](OM_set_s* s, OM_object_s*, OM_object_s*) {
         OM_delete_all_from_set(s);
         hs(s)->space = 20;
       },
       "empty hash set &%p has incorrect table size 20 should be 16"},
      {"empty with a table",
       [](OM_set_s* s, OM_object_s*, OM_object_s*) {
         // The slots are cleared by hand, so that the table stays while the set claims to be
         // empty. Removing the members through the set calls would drop the table.
         for (int i = 0; i < 16; ++i) hs(s)->table_object->values[i] = nullptr;
         hs(s)->size = 0;
         hs(s)->count = 0;
       },
       "empty hash set &%p has incorrect vla length 16 should be 0"},
      {"empty with a count",
       [](OM_set_s* s, OM_object_s*, OM_object_s*) {
         OM_delete_all_from_set(s);
         hs(s)->count = 3;
       },
       "empty hash set &%p has incorrect count value 3 should be 0"},
      {"space against length",
       [](OM_set_s* s, OM_object_s*, OM_object_s*) { hs(s)->space = 32; },
       "hash set &%p has incorrect space value 32 16"},
      {"member off its path",
       [](OM_set_s* s, OM_object_s* a, OM_object_s*) {
         // With slot 5 empty, a probe for hash 5 ends there at once, so the member in slot 12 can
         // no longer be reached.
         hs(s)->table_object->values[slot_of(s, a)] = nullptr;
         hs(s)->table_object->values[12] = a;
       },
       "hash set &%p failed to refind slot 12 hash 5"},
      {"member twice",
       [](OM_set_s* s, OM_object_s* a, OM_object_s*) { hs(s)->table_object->values[6] = a; },
       "hash set &%p slot 5 contains same object &%a as slot 6"},
      {"size", [](OM_set_s* s, OM_object_s*, OM_object_s*) { hs(s)->size = 7; },
       "hash set &%p size is wrong 2 7"},
      {"count", [](OM_set_s* s, OM_object_s*, OM_object_s*) { hs(s)->count = 9; },
       "hash set &%p count is wrong 2 0 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OM_set_s* set = keyed_set();
    OM_object_s* a = thing(5);  // slot 5, step 1
    OM_object_s* b = thing(9);
    OM_insert_into_set(set, a);
    OM_insert_into_set(set, b);
    c.damage(set, a, b);
    std::string expected = c.message;
    char p[32], pa[32];
    std::snprintf(p, sizeof p, "%p", (void*)set);
    std::snprintf(pa, sizeof pa, "%p", (void*)a);
    // Only the two characters after the ampersand are replaced, because the printed message has
    // the ampersand in front of the address too. The inserted text holds no placeholder, so the
    // loop ends.
    for (size_t at; (at = expected.find("&%p")) != std::string::npos;) expected.replace(at + 1, 2, p);
    for (size_t at; (at = expected.find("&%a")) != std::string::npos;) expected.replace(at + 1, 2, pa);
    int status = 0;
    const std::string text = check(set, &status);
    // The bracket in front and the line end behind make the match cover the whole message, so a
    // longer number at the end would not pass. Other findings may stand beside it, as one kind of
    // damage can break several rules.
    EXPECT_NE(std::string::npos, text.find(") " + expected + "\n")) << text;
    EXPECT_EQ(3, status);
  }
}

// ---- After a read ----

TEST_F(HashSetTest, AfterReadRefusesASpaceOrTableTheFileCannotHave) {
  const struct {
    const char* name;
    int space;
    // Length 0 stands for a set without a table. In the last two rows the space is valid by
    // itself, and only the disagreement with the table's length is refused.
    int length;
    const char* field;
  } cases[] = {
      {"space not a power of two", 20, 0, "field space 20"},
      {"space below 16", 8, 0, "field space 8"},
      {"negative space", -16, 0, "field space -16"},
      {"table longer than space", 16, 32, "field table_object has 32 elements for space 16"},
      {"table shorter than space", 64, 32, "field table_object has 32 elements for space 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OM_set_s* set = OM_create_set(nullptr);
    if (c.length > 0) OM_set_array_length(set, ATT_table_object__OM_BASIC9044, c.length, 0, nullptr);
    // The space is written after the table was made, directly into the record, as a read from a
    // file would leave it without the set having computed it.
    hs(set)->space = c.space;
    const testkit::Raised r = testkit::raised([&] { OM__call_post_read_methods(set); });
    EXPECT_EQ(kCorrupt, r.code);
    EXPECT_NE(std::string::npos, r.message.find("Corrupt data found when loading an OM file"));
    EXPECT_NE(std::string::npos, r.message.find("OM_hash_set")) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.field)) << r.message;
  }
}

TEST_F(HashSetTest, AfterReadRecountsFromTheSlotsAndRebuilds) {
  OM_set_s* set = keyed_set();
  std::vector<OM_object_s*> members;
  for (int k : {1, 2, 3, 4}) members.push_back(thing(k));
  for (OM_object_s* m : members) OM_insert_into_set(set, m);
  // As a file may hold it: a slot redirected to the tombstone, figures that still count it,
  // and members placed where this run's hashes do not put them.
  hs(set)->table_object->values[slot_of(set, members[0])] = OM_ask_tombstone();
  // Member 2 goes to slot 10 and slot 2 becomes empty, so a probe for its key would stop at once.
  // Only a rehash makes it reachable again.
  std::swap(hs(set)->table_object->values[2], hs(set)->table_object->values[10]);
  hs(set)->size = 40;
  hs(set)->count = 41;
  OM__call_post_read_methods(set);
  // Of the four members one slot now holds the tombstone, so 3 are left. The stored 40 and 41 must
  // not be used, since the slots alone say what was read.
  EXPECT_EQ(3, OM_sizeof_set(set));
  EXPECT_EQ(3, hs(set)->count);
  EXPECT_EQ(0, n_tombstones(set));
  for (size_t i = 1; i < members.size(); ++i) EXPECT_TRUE(OM_is_member_of_set(set, members[i]));
  EXPECT_FALSE(OM_is_member_of_set(set, members[0]));
  EXPECT_EQ("", check(set));

  // An empty set read with a large space and no table comes back as a fresh empty set.
  OM_set_s* empty = OM_create_set(nullptr);
  hs(empty)->space = 1 << 20;
  hs(empty)->count = 5;
  OM__call_post_read_methods(empty);
  EXPECT_EQ(16, hs(empty)->space);
  EXPECT_EQ(0, hs(empty)->count);
  EXPECT_EQ("", check(empty));
}

TEST_F(HashSetTest, AfterCopyRebuildsForTheSizePlusAFifth) {
  OM_set_s* set = OM_create_set(nullptr);
  // Twenty members already have 32 slots, made by the 13th insertion, so the rebuild after the
  // copy arrives at the same length.
  for (int i = 0; i < 20; ++i) OM_insert_into_set(set, thing(i));
  OM__call_post_copy_methods(set);
  // 20 + 20 / 5 = 24 members of room: 32 slots.
  EXPECT_EQ(32, hs(set)->space);
  EXPECT_EQ(20, hs(set)->count);
  EXPECT_EQ("", check(set));
}

// ---- Transfer ----

struct Prepared {
  std::vector<OM_object_s*> members;
  std::vector<void*> arguments;
};
void prepare(OM_object_s* member, void* argument, OM_xfer_data_s* transfer) {
  // The callback has no other way to reach the test's record, so the transfer carries its address
  // in the application data.
  auto* p = (Prepared*)transfer->application_data;
  p->members.push_back(member);
  p->arguments.push_back(argument);
}

TEST_F(HashSetTest, PrepareDependentsIsCalledOncePerMemberInNextMemberOrder) {
  OM_set_s* set = keyed_set();
  for (int k : {7, 2, 11}) OM_insert_into_set(set, thing(k));
  Prepared seen;
  OM_xfer_data_s transfer{};
  transfer.prepare_dependent = prepare;
  transfer.application_data = &seen;
  int argument = 0;
  using Slot = int (*)(OM_set_s*, void*, OM_xfer_data_s*);
  // Slot 11 is the set's own method, called directly and without the cascade of slot 10. The
  // argument is passed on to the callback untouched, so its address is all that is compared below.
  fn_of<Slot>(set->om_method_descriptor->methods[11 - 8])(set, &argument, &transfer);
  std::vector<OM_object_s*> order;
  for (OM_object_s* m = OM_next_member_of_set_obj(set, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(set, m))
    order.push_back(m);
  EXPECT_EQ(order, seen.members);
  EXPECT_EQ(std::vector<void*>(3, &argument), seen.arguments);

  // A fresh record, so that a call for the empty set would show and not be lost among the three
  // above.
  Prepared none;
  transfer.application_data = &none;
  OM_set_prepare_dependents(OM_create_set(nullptr), nullptr, &transfer);
  EXPECT_TRUE(none.members.empty());
}

// A transfer reaches the set methods through the cascades of slots 10 and 12, as every object's
// transfer methods are reached: prepare dependents for each member (and the set itself goes into
// the copy set), and after the copy only the copied members are kept.
TEST_F(HashSetTest, TheTransferCascadesOfSlotsTenAndTwelveReachTheSetMethods) {
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "a subclass of the hash set" : "the default hash set");
    OM_set_s* set = keyed ? keyed_set() : OM_create_set(nullptr);
    OM_object_s* a = thing(21);
    OM_object_s* b = thing(22);
    OM_object_s* c = thing(23);
    for (OM_object_s* m : {a, b, c}) OM_insert_into_set(set, m);
    Prepared seen;
    OM_xfer_data_s transfer{};
    transfer.prepare_dependent = prepare;
    transfer.application_data = &seen;
    transfer.copy_set = OM_create_set(nullptr);
    int argument = 0, status = 0;
    using Prepare = int (*)(OM_set_s*, void*, OM_xfer_data_s*, int*);
    // The cascade of slot 10 takes a status pointer that the method of slot 11 does not have, so
    // the two need different function types.
    fn_of<Prepare>(set->om_method_descriptor->methods[10 - 8])(set, &argument, &transfer, &status);
    EXPECT_EQ(3u, seen.members.size());
    EXPECT_TRUE(OM_is_member_of_set(transfer.copy_set, (OM_object_s*)set));

    OM_set_s* copy = keyed ? keyed_set() : OM_create_set(nullptr);
    // The copy starts with the original members, the state in which the after-transfer method
    // finds a set whose contents were carried over unchanged.
    for (OM_object_s* m : {a, b, c}) OM_insert_into_set(copy, m);
    fake_copies()[b] = thing(220);
    transfer.object_bimap = (OM_object_bimap_s*)OM_create_object(Keyed::fake_map);
    using After = int (*)(OM_set_s*, OM_set_s*, OM_xfer_data_s*);
    fn_of<After>(copy->om_method_descriptor->methods[12 - 8])(copy, set, &transfer);
    EXPECT_EQ(1, OM_sizeof_set(copy));
    // The member kept is b itself and not its copy: the method takes out what has no copy, and it
    // does not replace what stays.
    EXPECT_TRUE(OM_is_member_of_set(copy, b));
    // SetUp clears the map once per test, not once per round, so the second round would otherwise
    // start with the entry of the first.
    fake_copies().clear();
  }
}

TEST_F(HashSetTest, AfterTransferKeepsOnlyTheMembersThatWereCopied) {
  OM_object_s* a = thing(1);
  OM_object_s* b = thing(2);
  OM_object_s* c = thing(3);
  OM_set_s* source = OM_create_set(nullptr);
  OM_set_s* copy = OM_create_set(nullptr);
  for (OM_object_s* m : {a, b, c}) {
    OM_insert_into_set(source, m);
    OM_insert_into_set(copy, m);
  }
  fake_copies()[a] = thing(10);
  fake_copies()[c] = thing(30);
  OM_xfer_data_s transfer{};
  transfer.object_bimap = (OM_object_bimap_s*)OM_create_object(Keyed::fake_map);
  using Slot = int (*)(OM_set_s*, OM_set_s*, OM_xfer_data_s*);
  // Turns on the checking of arguments, which the last step of this test depends on. TearDown sets
  // it back to 0.
  MACH__checking_level = 1;
  fn_of<Slot>(copy->om_method_descriptor->methods[13 - 8])(copy, source, &transfer);
  EXPECT_EQ(2, OM_sizeof_set(copy));
  EXPECT_TRUE(OM_is_member_of_set(copy, a));
  EXPECT_FALSE(OM_is_member_of_set(copy, b));
  EXPECT_TRUE(OM_is_member_of_set(copy, c));
  // The members without a copy are taken out of the copied set only; the source must keep all
  // three.
  EXPECT_EQ(3, OM_sizeof_set(source));

  // An empty source changes nothing.
  OM_set_s* empty = OM_create_set(nullptr);
  OM_set_after_transfer(copy, empty, &transfer);
  EXPECT_EQ(2, OM_sizeof_set(copy));

  // Under checking the source must be a set.
  const testkit::Raised r =
      testkit::raised([&] { OM_set_after_transfer(copy, (OM_set_s*)a, &transfer); });
  EXPECT_NE(0, r.code);
  EXPECT_EQ(2, OM_sizeof_set(copy));
}

}  // namespace
