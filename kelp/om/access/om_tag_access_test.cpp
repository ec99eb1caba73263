// The tag family against the real back-pointer manager and stubs: the store rule and its
// refusals (each made before anything changes), the unloaded store, the forms over fixed,
// variable and optional arrays, the replace worker's check order, and the places that read or
// clear tags through the family (object tags of untagged classes, deletion, optional holders).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_access_private.h"
#include "kelp/om/access/om_pointer_private.h"
#include "kelp/om/access/om_tag_access_private.h"
#include "kelp/om/access/om_tag_fixture.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/tag/tag.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

class TagAccessTest : public om_tag_test::TaggedWorldTest {
 protected:
  void SetUp() override {
    TaggedWorldTest::SetUp();
    other_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "tag test other file");
  }
  // An inter-file stub whose tag leads to it, standing for an object of the class (-1: unknown).
  OM_stub_s* stub(int object_class = -1) {
    const unsigned tag = TAG_create_tag_for_pointer(other_file_, ++next_id_, 0, nullptr);
    OM_stub_s* s = OM__create_inter_file_stub(tag);
    TAG_set_tag_pointer(tag, s);
    // Stubs are kept locked between the stub module's own writes.
    OM_unlock_object((OM_object_s*)s);
    s->object_class = object_class;
    OM_lock_object((OM_object_s*)s);
    return s;
  }
  bool refers(OM_object_s* from, OM_object_s* to, int attribute_id) {
    return BPM_has_reference(from, to, att(attribute_id));
  }
  bool has_stub_reference(OM_stub_s* s, const OM_object_s* o, int offset) {
    return OM__ask_stub_reference(s, o, offset) != nullptr;
  }
  // A tag of the test file that leads to no object.
  unsigned dangling_tag() {
    return TAG_create_tag_for_pointer(file_, 90000 + ++next_id_, 0, nullptr);
  }

  TAG_file_s* other_file_ = nullptr;
  unsigned next_id_ = 100;
};

// ---- The store rule ----

TEST_F(TagAccessTest, ATwoWayTagMovesItsBackPointerAndTheSameTagChangesNothing) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  EXPECT_EQ(tag_of(x), OM_set_tag(o, c_.ref, tag_of(x)));
  EXPECT_TRUE(refers(o, x, c_.ref));
  // The same tag again: nothing logged, nothing recorded twice.
  const int mark = OM_place_undo_mark();
  OM_set_tag(o, c_.ref, tag_of(x));
  EXPECT_TRUE(OM_is_at_undo_mark()) << "the store logged something";
  EXPECT_EQ(1, BPM_count_all_backreferences(x));
  OM_set_tag(o, c_.ref, tag_of(y));
  EXPECT_FALSE(refers(o, x, c_.ref));
  EXPECT_TRUE(refers(o, y, c_.ref));
  EXPECT_EQ(tag_of(y), OM_ask_tag(o, c_.ref));
  OM_set_tag(o, c_.ref, 0);
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  EXPECT_EQ(0u, field(o, c_.ref));
  // A plain tag attribute keeps no back pointer.
  OM_set_tag(o, c_.plain, tag_of(y));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  // The undo takes every step back, the manager's records included.
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(tag_of(x), field(o, c_.ref));
  EXPECT_TRUE(refers(o, x, c_.ref));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  BPM_check_structures();
}

TEST_F(TagAccessTest, TheTombstoneTagIsStoredWithoutBackPointersClassOrResolveTest) {
  MACH__checking_level = 1;
  OM_object_s* o = make();
  OM_object_s* other = make(c_.other);
  const unsigned tombstone = OM_ask_tombstone_tag();
  ASSERT_EQ(nullptr, TAG_ask_pointer_of_tag(tombstone));
  // only_other allows TagOther objects only, and the tombstone leads to no object.
  OM_set_tag(o, c_.only_other, tombstone);
  EXPECT_EQ(tombstone, field(o, c_.only_other));
  OM_set_tag(o, c_.only_other, tag_of(other));
  EXPECT_TRUE(refers(o, other, c_.only_other));
  OM_set_tag(o, c_.only_other, tombstone);
  EXPECT_EQ(0, BPM_count_all_backreferences(other));
  BPM_check_structures();
}

// The store refusals, each before anything changes: the field, the back pointer to the old
// object and the stub reference of the field stay as they were.
TEST_F(TagAccessTest, EveryRefusalOfTheStoreRuleComesBeforeAnyChange) {
  MACH__checking_level = 1;
  OM_object_s* o = make();
  OM_object_s* old_target = make(c_.other);
  OM_stub_s* loaded_as_stub = stub();
  OM_stub_s* thing_stub = stub(c_.thing);
  OM_stub_s* other_stub = stub(c_.other);
  OM_stub_s* held = stub(c_.other);
  OM_object_s* thing = make();
  // An inter-file stub goes with its last reference: another object keeps them alive.
  const unsigned kept[3] = {loaded_as_stub->tag, thing_stub->tag, other_stub->tag};
  const int from[] = {0};
  OM_object_s* keeper = make();
  OM__set_tag_elems(keeper, c_.fixed, nullptr, 3, kept, 1, from, true, 0);
  OM_set_unloaded_tag(keeper, c_.plain, held->tag, 0);
  const int offset = att(c_.only_other)->offset;
  const struct {
    const char* what;
    unsigned tag;
    bool unloaded;
    std::string message;
  } rows[] = {
      {"a stub's tag", loaded_as_stub->tag, false, "creating ref to stub"},
      {"a stub of an allowed class", other_stub->tag, false, "creating ref to stub"},
      {"a stub of a class not allowed", thing_stub->tag, false,
       "to tag (" + std::to_string(thing_stub->tag) + ") of invalid class \"TagThing\""},
      {"an object of a class not allowed", tag_of(thing), false,
       "Setting tag attribute \"only_other\" of object &"},
      {"a tag leading nowhere", 0, false, "resolves to NULL"},
      {"a loaded object through the unloaded store", tag_of(thing), true,
       "set_unloaded_tag called with loaded object " + std::to_string(tag_of(thing))},
  };
  const unsigned dangling = dangling_tag();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const unsigned tag = r.tag != 0 ? r.tag : dangling;
    // The field refers to a loaded object and then to an unloaded one.
    for (bool start_unloaded : {false, true}) {
      if (start_unloaded) {
        OM_set_tag(o, c_.only_other, 0);
        OM_set_unloaded_tag(o, c_.only_other, held->tag, 3);
      } else {
        OM_set_unloaded_tag(o, c_.only_other, 0, 0);
        OM_set_tag(o, c_.only_other, tag_of(old_target));
      }
      OM_object_s* before = start_unloaded ? (OM_object_s*)held : old_target;
      const auto e = caught([&] {
        if (r.unloaded) {
          OM_set_unloaded_tag(o, c_.only_other, tag, 1);
        } else {
          OM_set_tag(o, c_.only_other, tag);
        }
      });
      EXPECT_EQ(ERROR_code_internal, e.code);
      EXPECT_NE(std::string::npos, e.message.find(r.message)) << e.message;
      EXPECT_EQ(OM_ask_object_tag(before), field(o, c_.only_other));
      EXPECT_TRUE(refers(o, before, c_.only_other));
      EXPECT_EQ(start_unloaded, has_stub_reference(held, o, offset));
      EXPECT_FALSE(has_stub_reference(other_stub, o, offset));
      EXPECT_FALSE(has_stub_reference(loaded_as_stub, o, offset));
      EXPECT_FALSE(has_stub_reference(thing_stub, o, offset));
    }
  }
  BPM_check_structures();
}

TEST_F(TagAccessTest, TheClassTestRunsOnlyWithChecking) {
  OM_object_s* o = make();
  OM_object_s* thing = make();
  MACH__checking_level = 0;
  OM_set_tag(o, c_.only_other, tag_of(thing));
  EXPECT_TRUE(refers(o, thing, c_.only_other));
  MACH__checking_level = 1;
  OM_object_s* other = make(c_.other);
  OM_set_tag(o, c_.only_other, tag_of(other));
  EXPECT_TRUE(refers(o, other, c_.only_other));
}

TEST_F(TagAccessTest, AnUnloadedTagMakesItsStubReferenceAndAStoreOverItDropsIt) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_stub_s* s = stub();
  const int offset = att(c_.ref)->offset;
  OM_set_tag(o, c_.ref, tag_of(x));
  EXPECT_EQ(s->tag, OM_set_unloaded_tag(o, c_.ref, s->tag, 7));
  EXPECT_EQ(s->tag, field(o, c_.ref));
  EXPECT_FALSE(refers(o, x, c_.ref));
  EXPECT_TRUE(refers(o, (OM_object_s*)s, c_.ref));
  ASSERT_TRUE(has_stub_reference(s, o, offset));
  EXPECT_EQ(7, OM_ask_stub_reference_version(s, o, offset));
  EXPECT_NE(0, o->om_flags & OM_has_stub_references_flag);
  // A later store drops the stub reference and the back pointer to the stub.
  OM_stub_s* kept = stub();
  OM_set_unloaded_tag(o, c_.plain, kept->tag, 0);  // keeps the stub alive meanwhile
  OM_set_unloaded_tag(o, c_.ref, kept->tag, 1);
  EXPECT_FALSE(refers(o, (OM_object_s*)s, c_.ref));
  EXPECT_TRUE(refers(o, (OM_object_s*)kept, c_.ref));
  OM_set_tag(o, c_.ref, tag_of(x));
  EXPECT_FALSE(has_stub_reference(kept, o, offset));
  EXPECT_TRUE(has_stub_reference(kept, o, att(c_.plain)->offset));
  EXPECT_TRUE(refers(o, x, c_.ref));
  BPM_check_structures();
}

TEST_F(TagAccessTest, UnloadedElementsGoIntoFixedAndVariableArraysAlike) {
  OM_object_s* o = make();
  OM_stub_s* s = stub();
  const int index[] = {1};
  OM_set_unloaded_tag_elem(o, c_.fixed, s->tag, 1, index, 2);
  EXPECT_EQ(s->tag, OM_ask_tag_elem(o, c_.fixed, 1, index));
  EXPECT_TRUE(has_stub_reference(s, o, att(c_.fixed)->offset + 4));
  // The variable array grows to take the element; the reference lies in the array.
  const int first[] = {0};
  OM_set_unloaded_tag_elem(o, c_.refs, s->tag, 1, first, 2);
  unsigned read[1] = {};
  OM_ask_tags(o, c_.refs, 0, 1, read);
  EXPECT_EQ(s->tag, read[0]);
  OM_object_s* vla = nullptr;
  std::memcpy(&vla, (char*)o + att(c_.refs)->offset, sizeof vla);
  int fixed_size = 0, element = 0;
  ASSERT_TRUE(OM__ask_vla_layout(vla->isa, &fixed_size, &element));
  EXPECT_EQ(4, element) << "tags stay 32-bit in arrays";
  EXPECT_TRUE(has_stub_reference(s, vla, fixed_size));
  // Back pointers of array elements belong to the object above the array.
  EXPECT_EQ(2, BPM_count_references(o, (OM_object_s*)s));
  // Written over with the tag it holds: no release, so the stub keeps its reference.
  OM_set_unloaded_tag_elem(o, c_.refs, s->tag, 1, first, 2);
  EXPECT_TRUE(has_stub_reference(s, vla, fixed_size));
  EXPECT_EQ(2, BPM_count_references(o, (OM_object_s*)s));
  BPM_check_structures();
}

TEST_F(TagAccessTest, RunsPluralsAndOptionalsKeepTheirBackPointers) {
  OM_object_s* o = make();
  OM_object_s* t[4];
  for (OM_object_s*& x : t) x = make();
  const unsigned tags[4] = {tag_of(t[0]), tag_of(t[1]), tag_of(t[2]), tag_of(t[3])};
  OM_set_tags(o, c_.refs, 0, 3, tags);
  EXPECT_EQ(3, OM_ask_array_length(o, c_.refs, 0, nullptr));
  // Written over from 1, and one more appended.
  const unsigned later[3] = {tags[3], tags[2], tags[0]};
  OM_set_tags(o, c_.refs, 1, 3, later);
  unsigned read[4] = {};
  OM_ask_tags(o, c_.refs, 0, 4, read);
  EXPECT_EQ((std::vector<unsigned>{tags[0], tags[3], tags[2], tags[0]}),
            std::vector<unsigned>(read, read + 4));
  EXPECT_EQ(2, BPM_count_references(o, t[0]));
  EXPECT_EQ(0, BPM_count_references(o, t[1]));
  // Replace: two out, one in.
  const unsigned one[1] = {tags[1]};
  OM_replace_tag_elems(o, c_.refs, 1, 2, 1, one, 0, nullptr);
  OM_ask_tags(o, c_.refs, 0, 3, read);
  EXPECT_EQ((std::vector<unsigned>{tags[0], tags[1], tags[0]}),
            std::vector<unsigned>(read, read + 3));
  EXPECT_EQ(0, BPM_count_references(o, t[3]));
  EXPECT_EQ(0, BPM_count_references(o, t[2]));
  // A grid row of a variable dimension of fixed rows.
  OM_set_array_length(o, c_.grid, 1, 0, nullptr);
  const int cell[] = {0, 1};
  OM_set_tag_elem(o, c_.grid, tags[2], 2, cell);
  EXPECT_EQ(tags[2], OM_vask_tag_elem(o, c_.grid, 2, 0, 1));
  EXPECT_EQ(1, BPM_count_references(o, t[2]));
  // Optionals: the holder's value and values keep the attribute's Two-Way property, against the
  // object that has the attribute.
  OM_set_tag(o, c_.opt_ref, tags[3]);
  EXPECT_EQ(tags[3], OM_ask_tag(o, c_.opt_ref));
  EXPECT_TRUE(refers(o, t[3], c_.opt_ref));
  const int at[] = {0};
  OM_set_tag_elem(o, c_.opt_refs, tags[1], 1, at);
  EXPECT_EQ(tags[1], OM_ask_tag_elem(o, c_.opt_refs, 1, at));
  EXPECT_TRUE(refers(o, t[1], c_.opt_refs));
  // Removing the optional attribute clears its tag first.
  OM_remove_opt_att(o, c_.opt_ref);
  EXPECT_FALSE(OM_is_opt_att_present(o, c_.opt_ref));
  EXPECT_EQ(0, BPM_count_references(o, t[3]));
  BPM_check_structures();
}

TEST_F(TagAccessTest, TheFamilyRefusesOtherTypesAndShapesWithItsWords) {
  OM_object_s* o = make();
  const int one[] = {0};
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
    const char* message;
  } rows[] = {
      {"int attribute", [&] { OM_ask_tag(o, c_.count); }, 580007,
       "Attribute \"TagThing:count\" is not of tag type"},
      {"simple read of an array", [&] { OM_ask_tag(o, c_.refs); }, 580056,
       "Attribute \"refs\" is not simple"},
      {"simple write of an array", [&] { OM_set_tag(o, c_.refs, 0); }, 580056,
       "Attribute \"TagThing:refs\" is not simple"},
      {"element of a simple attribute", [&] { OM_ask_tag_elem(o, c_.ref, 1, one); }, 580056,
       "Bad number of subscripts 1"},
      {"read past a variable array", [&] { OM_ask_tag_elem(o, c_.refs, 1, one); }, 580009, ""},
      {"replace of an int array, right count",
       [&] { OM_replace_tag_elems(o, c_.counts, 0, 0, 0, nullptr, 0, nullptr); }, 580069,
       "Incorrect replace routine called for attribute \"TagThing:counts\""},
      {"replace of an int array, wrong count",
       [&] { OM_replace_tag_elems(o, c_.counts, 0, 0, 0, nullptr, 1, one); }, 580056,
       "Bad number of subscripts 1 for attribute \"counts\""},
      {"absent optional", [&] { OM_ask_tag(o, c_.opt_ref); }, 580152,
       "Attribute \"opt_ref\" is not present"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto e = caught(r.call);
    EXPECT_EQ(r.code, e.code);
    EXPECT_NE(std::string::npos, e.message.find(r.message)) << e.message;
  }
}

// ---- Where tags are read or cleared through the family ----

TEST_F(TagAccessTest, AnUntaggedClassAnswersItsObjectTagFromItsTagAttribute) {
  const int with_tag = OM_create_class(nullptr, OM_storable_object_c, "TagCarrier");
  EXPECT_EQ(ATT_tag, OM_create_attribute(with_tag, "tag", OM_tag_type, 0, nullptr, 0, -1));
  const int without = OM_create_class(nullptr, OM_storable_object_c, "TagLess");
  OM_initialise_class(with_tag);
  OM_initialise_class(without);
  OM_object_s* o = OM_create_object(with_tag);
  OM_init_storable_object((OM_storable_object_s*)o, root_);
  EXPECT_EQ(0u, OM_ask_object_tag(o));
  const unsigned own = TAG_create_tag_for_pointer(file_, 777, 0, o);
  OM_set_tag(o, ATT_tag, own);
  EXPECT_EQ(own, OM_ask_object_tag(o));
  EXPECT_EQ(own, OM_ask_object_tag_noalloc(o));
  OM_object_s* bare = OM_create_object(without);
  OM_init_storable_object((OM_storable_object_s*)bare, root_);
  EXPECT_EQ(580001, caught([&] { OM_ask_object_tag(bare); }).code);
  // A stub answers the tag it holds.
  OM_stub_s* s = stub();
  EXPECT_EQ(s->tag, OM_ask_object_tag(s));
}

TEST_F(TagAccessTest, DeletingThroughATagClearsTheFieldAndDeletesTheObject) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_set_tag(o, c_.ref, tag_of(x));
  const unsigned tag = tag_of(x);
  OM_delete_referenced_object(o, c_.ref);
  EXPECT_EQ(0u, field(o, c_.ref));
  EXPECT_FALSE(OM_valid_pointer(x));
  BPM_check_structures();
  EXPECT_EQ(0, BPM_ask_statistics().n_entries) << "no record is left for tag " << tag;
  // A null tag only clears.
  OM_delete_referenced_object(o, c_.ref);
  EXPECT_EQ(0u, field(o, c_.ref));
}

TEST_F(TagAccessTest, DeletingAnObjectReleasesTheBackPointersAndStubReferencesOfItsTags) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_stub_s* s = stub();
  OM_stub_s* keep = stub();
  OM_object_s* keeper = make();
  OM_set_unloaded_tag(keeper, c_.plain, s->tag, 0);  // the stub outlives o's reference
  OM_set_unloaded_tag(keeper, c_.ref, keep->tag, 0);
  OM_set_tag(o, c_.ref, tag_of(x));
  OM_set_unloaded_tag(o, c_.plain, s->tag, 0);
  const unsigned tags[2] = {tag_of(x), tag_of(x)};
  OM_set_tags(o, c_.refs, 0, 2, tags);
  const int at[] = {2};
  OM_set_unloaded_tag_elem(o, c_.fixed, keep->tag, 1, at, 0);
  EXPECT_EQ(3, BPM_count_references(o, x));
  OM_delete_object(o);
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  EXPECT_EQ(1, BPM_count_all_backreferences((OM_object_s*)keep)) << "keeper's stays";
  EXPECT_NE(nullptr, OM__first_stub_reference(s));
  EXPECT_EQ(nullptr, OM__next_stub_reference(s, OM__first_stub_reference(s)));
  EXPECT_EQ(nullptr, OM__next_stub_reference(keep, OM__first_stub_reference(keep)));
  BPM_check_structures();
}

// The switch is decided for the process: both settings run in a process of their own.
TEST_F(TagAccessTest, ATagLeadingNowhereIsStoredOnlyWhileTheSwitchAllowsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OM_object_s* o = make();
        OM_object_s* x = make();
        const unsigned nowhere = dangling_tag();
        bool ok = !OM_ask_allow_tags_to_resolve_to_null();
        OM_set_tag(o, c_.ref, tag_of(x));
        const auto refused = caught([&] { OM_set_tag(o, c_.ref, nowhere); });
        ok = ok && refused.code == ERROR_code_internal &&
             refused.message.find("new tag value " + std::to_string(nowhere) +
                                  " for attribute \"ref\" in object &") != std::string::npos &&
             field(o, c_.ref) == tag_of(x) && refers(o, x, c_.ref);
        OM_set_allow_tags_to_resolve_to_null(true);
        OM_set_tag(o, c_.ref, nowhere);
        ok = ok && field(o, c_.ref) == nowhere && !refers(o, x, c_.ref);
        // Back to refusing: now the old tag leads nowhere.
        OM_set_allow_tags_to_resolve_to_null(false);
        const auto old_refused = caught([&] { OM_set_tag(o, c_.ref, tag_of(x)); });
        ok = ok &&
             old_refused.message.find("old tag value " + std::to_string(nowhere)) !=
                 std::string::npos &&
             field(o, c_.ref) == nowhere;
        std::fprintf(stderr, "switch %s\n", ok ? "held" : "failed");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "switch held");
}

// ---- The pointer store rule against the real manager and stubs ----

TEST_F(TagAccessTest, APointerStoreMovesItsBackPointerAndRefusesAStubBeforeAnyChange) {
  OM_object_s* o = make();
  OM_object_s* b = make();
  OM_object_s* c = make();
  OM_set_pointer(o, c_.friend_, nullptr);  // null to null: nothing recorded
  EXPECT_EQ(0, BPM_ask_statistics().n_entries);
  OM_set_pointer(o, c_.friend_, b);
  EXPECT_TRUE(refers(o, b, c_.friend_));
  OM_set_pointer(o, c_.friend_, c);
  EXPECT_FALSE(refers(o, b, c_.friend_));
  EXPECT_TRUE(refers(o, c, c_.friend_));
  OM_stub_s* s = stub();
  OM_stub_s* kept = stub();
  OM_set_unloaded_tag(make(), c_.plain, s->tag, 0);
  OM_set_unloaded_tag(make(), c_.plain, kept->tag, 0);
  const int offset = att(c_.friend_)->offset;
  const auto e = caught([&] { OM_set_pointer(o, c_.friend_, s); });
  EXPECT_EQ(ERROR_code_internal, e.code);
  EXPECT_NE(std::string::npos, e.message.find("creating ref to stub")) << e.message;
  EXPECT_EQ((void*)c, OM_ask_pointer(o, c_.friend_));
  EXPECT_TRUE(refers(o, c, c_.friend_));
  EXPECT_FALSE(has_stub_reference(s, o, offset));
  // The unloaded store makes the reference; a store over it drops it.
  OM_set_unloaded_pointer(o, c_.friend_, s, 7);
  EXPECT_TRUE(has_stub_reference(s, o, offset));
  EXPECT_TRUE(refers(o, (OM_object_s*)s, c_.friend_));
  EXPECT_FALSE(refers(o, c, c_.friend_));
  OM_set_unloaded_pointer(o, c_.friend_, kept, 1);
  EXPECT_FALSE(has_stub_reference(s, o, offset));
  EXPECT_TRUE(has_stub_reference(kept, o, offset));
  OM_set_pointer(o, c_.friend_, nullptr);
  EXPECT_FALSE(has_stub_reference(kept, o, offset));
  EXPECT_EQ(0, BPM_count_references(o, (OM_object_s*)kept));
  BPM_check_structures();
}

TEST_F(TagAccessTest, ResizingAndDeletingReleaseBackPointersAndStubReferences) {
  OM_object_s* o = make();
  OM_object_s* x = make();
  OM_object_s* y = make();
  OM_stub_s* s = stub();
  OM_set_unloaded_tag(make(), c_.plain, s->tag, 0);  // keeps the stub
  void* values[3] = {x, y, x};
  OM_set_pointers(o, c_.links, 0, 3, values);
  const int last[] = {3};
  OM__set_pointer_elems(o, c_.links, nullptr, 1, (void* const*)&values[1], 1, last);
  OM_set_array_length(o, c_.links, 5, 0, nullptr);
  OM_object_s* vla = nullptr;
  std::memcpy(&vla, (char*)o + att(c_.links)->offset, sizeof vla);
  // The unloaded element goes in through the array's own field.
  int fixed_size = 0, element = 0;
  ASSERT_TRUE(OM__ask_vla_layout(vla->isa, &fixed_size, &element));
  OM__store_unloaded_pointer(vla, att(c_.links), fixed_size + 4 * element, s, 0, nullptr);
  EXPECT_EQ(2, BPM_count_references(o, x));
  EXPECT_EQ(2, BPM_count_references(o, y));
  EXPECT_EQ(1, BPM_count_references(o, (OM_object_s*)s));
  // Cut to two: y's second record, x's second and the stub's go.
  OM_set_array_length(o, c_.links, 2, 0, nullptr);
  EXPECT_EQ(1, BPM_count_references(o, x));
  EXPECT_EQ(1, BPM_count_references(o, y));
  EXPECT_EQ(0, BPM_count_references(o, (OM_object_s*)s));
  std::memcpy(&vla, (char*)o + att(c_.links)->offset, sizeof vla);
  EXPECT_FALSE(has_stub_reference(s, vla, fixed_size + 4 * element));
  OM_set_tag(o, c_.ref, tag_of(y));
  OM_delete_object(o);
  EXPECT_EQ(0, BPM_count_all_backreferences(x));
  EXPECT_EQ(0, BPM_count_all_backreferences(y));
  BPM_check_structures();
}

// As a read deletes its orphans one by one: a tag field may lead to an object that went with an
// orphan before, and the tag, still allocated, leads nowhere. It holds no stub reference any more,
// so the deletion passes it and still drops the object's other stub references.
TEST_F(TagAccessTest, AnOrphanDeletedAfterTheObjectOfItsTagPassesTheTag) {
  OM_object_s* o = make();
  OM_stub_s* s = stub();
  OM_set_unloaded_tag(make(), c_.plain, s->tag, 0);  // keeps the stub
  OM_set_unloaded_tag(o, c_.ref, s->tag, 0);
  ASSERT_NE(0, o->om_flags & OM_has_stub_references_flag);
  const unsigned nowhere = dangling_tag();
  std::memcpy((char*)o + att(c_.plain)->offset, &nowhere, sizeof nowhere);
  const bool tolerated = OM__tolerate_dead_targets(true);
  const auto r = caught([&] { OM_delete_object(o); });
  OM__tolerate_dead_targets(tolerated);
  EXPECT_EQ(0, r.code) << r.message;
  EXPECT_FALSE(has_stub_reference(s, o, att(c_.ref)->offset));
  BPM_check_structures();
}

}  // namespace

namespace {

// ---- Refused and out-of-range writes of tag arrays ----

using TagWriteTest = TagAccessTest;

TEST_F(TagWriteTest, ARefusedTagWriteChangesNeitherTheArrayNorItsBackPointers) {
  OM_object_s* target = make();
  const unsigned t = tag_of(target);
  const unsigned dangling = dangling_tag();
  const struct {
    const char* form;
    int attribute;
    bool holds;  // element 0 holds t before the write
    std::function<void(OM_object_s*)> write;
  } rows[] = {
      {"run", c_.refs, false,
       [&](OM_object_s* p) {
         const unsigned v[] = {t, dangling};
         const int at[] = {0};
         OM__set_tag_elems(p, c_.refs, nullptr, 2, v, 1, at, false, 0);
       }},
      {"plural", c_.refs, false,
       [&](OM_object_s* p) {
         const unsigned v[] = {t, dangling};
         OM_set_tags(p, c_.refs, 0, 2, v);
       }},
      {"fixed plural", c_.fixed, false,
       [&](OM_object_s* p) {
         const unsigned v[] = {t, dangling};
         OM_set_tags(p, c_.fixed, 0, 2, v);
       }},
      {"fixed run", c_.fixed, false,
       [&](OM_object_s* p) {
         const unsigned v[] = {t, dangling};
         const int at[] = {0};
         OM__set_tag_elems(p, c_.fixed, nullptr, 2, v, 1, at, false, 0);
       }},
      {"append", c_.refs, false,
       [&](OM_object_s* p) {
         const int at[] = {0};
         OM_set_tag_elem(p, c_.refs, dangling, 1, at);
       }},
      {"replace", c_.refs, true,
       [&](OM_object_s* p) {
         const unsigned v[] = {dangling};
         OM_replace_tag_elems(p, c_.refs, 0, 1, 1, v, 0, nullptr);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.form);
    OM_object_s* p = make();
    if (r.holds) OM_set_tags(p, c_.refs, 0, 1, &t);
    const auto e = caught([&] { r.write(p); });
    EXPECT_EQ(65, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("resolves to NULL")) << e.message;
    if (r.attribute == c_.refs) {
      ASSERT_EQ(r.holds ? 1 : 0, OM_ask_array_length(p, c_.refs, 0, nullptr));
      if (r.holds) {
        const int at[] = {0};
        EXPECT_EQ(t, OM_ask_tag_elem(p, c_.refs, 1, at));
      }
    } else {
      unsigned all[3] = {9, 9, 9};
      OM_ask_tags(p, c_.fixed, 0, 3, all);
      EXPECT_EQ((std::vector<unsigned>{0, 0, 0}), std::vector<unsigned>(all, all + 3));
    }
    EXPECT_EQ(r.holds, refers(p, target, r.attribute));
  }
  BPM_check_structures();
}

TEST_F(TagWriteTest, ARunReachingPastTheEndOfAVariableArrayIsRefused) {
  OM_object_s* o = make();
  OM_object_s* t1 = make();
  OM_object_s* t2 = make();
  const unsigned v[] = {tag_of(t1), tag_of(t2)};
  OM_set_tags(o, c_.refs, 0, 2, v);
  OM_object_s* fresh = make();
  const unsigned w[] = {tag_of(t1), tag_of(fresh)};
  const int at[] = {1};
  const auto e = caught([&] { OM__set_tag_elems(o, c_.refs, nullptr, 2, w, 1, at, false, 0); });
  EXPECT_EQ(580055, e.code) << e.message;
  EXPECT_EQ(2, OM_ask_array_length(o, c_.refs, 0, nullptr));
  EXPECT_FALSE(refers(o, fresh, c_.refs));
  unsigned read[2] = {};
  OM_ask_tags(o, c_.refs, 0, 2, read);
  EXPECT_EQ((std::vector<unsigned>{v[0], v[1]}), std::vector<unsigned>(read, read + 2));
  // A run from the end appends.
  const int end[] = {2};
  OM__set_tag_elems(o, c_.refs, nullptr, 2, w, 1, end, false, 0);
  EXPECT_EQ(4, OM_ask_array_length(o, c_.refs, 0, nullptr));
}

TEST_F(TagWriteTest, RangeRefusalsOfAVariableDimensionNameTheClass) {
  OM_object_s* o = make();
  const unsigned t = tag_of(make());
  const int three[] = {3};
  const int cell[] = {2, 0};
  unsigned out[2] = {};
  const struct {
    const char* form;
    std::function<void()> call;
  } rows[] = {
      {"element read", [&] { OM_ask_tag_elem(o, c_.refs, 1, three); }},
      {"run read", [&] { OM__ask_tag_elems(o, c_.refs, 1, 1, three, out); }},
      {"grid element read", [&] { OM_ask_tag_elem(o, c_.grid, 2, cell); }},
      {"grid element write", [&] { OM_set_tag_elem(o, c_.grid, t, 2, cell); }},
      {"grid run write",
       [&] {
         const unsigned v[] = {t, t};
         OM__set_tag_elems(o, c_.grid, nullptr, 2, v, 2, cell, false, 0);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.form);
    const auto e = caught(r.call);
    EXPECT_EQ(580009, e.code) << e.message;
    EXPECT_NE(std::string::npos, e.message.find("of attribute \"TagThing:")) << e.message;
  }
}

}  // namespace
