// Root object groups: the registry, the counted references between groups (directly, through
// the back-pointer manager, merged and removed), the delete callbacks, and the root objects'
// place in the world.

#include "kelp/om/maps/om_rog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/tag/tag_groups.h"
#include "kelp/undo/undo.h"
#include "testkit/kelp_test.h"

namespace {

using om_map_test::MapTest;

constexpr int kInternal = 65;

std::set<OM_object_s*> members_of(OM_set_s* s) {
  std::set<OM_object_s*> out;
  if (s == nullptr) return out;
  for (OM_object_s* m = OM_next_member_of_set_obj(s, nullptr); m != nullptr;
       m = OM_next_member_of_set_obj(s, m))
    out.insert(m);
  return out;
}

// What the delete callbacks saw: the group, and whether its sets were still there.
struct Seen {
  OM_root_object_group_s* group;
  bool sets_present;
  int referencing;
};
std::vector<Seen>* seen = nullptr;
void on_delete(int, const void* call_data, void*) {
  auto* g = (OM_root_object_group_s*)call_data;
  seen->push_back({g, g->root_objects != nullptr && g->root_object_group_refs != nullptr,
                   OM_sizeof_set(g->referencing_rogs)});
}

class RogTest : public MapTest {
 protected:
  // A tag file of its own in a new tag file group, its root object and its group.
  struct Part {
    TAG_file_s* file;
    TAG_file_group_s* tag_group;
    OM_root_object_s* root;
    OM_root_object_group_s* group;
  };
  Part part(const std::string& name) {
    Part p;
    p.file = TAG_create_file(OM_ask_tag_data_manager_id(), name.c_str());
    p.tag_group = TAG_establish_group(("group " + name).c_str());
    TAG_set_group_of_file(p.file, p.tag_group);
    p.group = OM_create_root_object_group(p.tag_group);
    p.root = OM_create_root_object(nullptr, p.file);
    return p;
  }
  OM_object_s* thing_in(const Part& p) {
    auto* o = OM_create_object(thing_class_);
    OM_init_tagged_object((OM_tagged_object_s*)o, p.root);
    return o;
  }
  static int count(OM_root_object_group_s* from, OM_root_object_group_s* to) {
    OM_root_object_group_ref_s* r = OM_rog_ask_reference_to(from, to);
    return r != nullptr ? r->reference_count : 0;
  }
  static int check_count(OM_root_object_group_s* from, OM_root_object_group_s* to) {
    OM_root_object_group_ref_s* r = OM_rog_ask_reference_to(from, to);
    return r != nullptr ? r->check_reference_count : -1;
  }
  int ref_objects() { return OM_ask_world()->object_counts->values[OM_root_object_group_ref_c]; }
};

TEST_F(RogTest, AGroupIsInTheRegistryAndItsRootObjectsFindIt) {
  Part a = part("a");
  EXPECT_EQ(OM_root_object_group_c, a.group->isa);
  EXPECT_EQ(a.tag_group, a.group->tag_file_group);
  EXPECT_EQ(a.group, TAG_ask_group_user_data(a.tag_group));
  OM_set_s* all = OM_ask_root_object_group_registry();
  EXPECT_EQ(all, OM_ask_root_object_group_registry());
  EXPECT_TRUE(OM_is_member_of_set(all, (OM_object_s*)a.group));
  // The registry is a file of its own, of which it is the head; the group lives there.
  EXPECT_EQ(all, OM_ask_file_head(all));
  EXPECT_EQ(OM_ask_root_object(all), OM_ask_root_object(a.group));
  // The root object and its objects answer the group; an object outside any group none.
  EXPECT_EQ(a.group, OM_ask_root_object_group(a.root));
  EXPECT_EQ(a.group, OM_ask_root_object_group(thing_in(a)));
  EXPECT_EQ(nullptr, OM_ask_root_object_group(thing()));
  int n = 0;
  TAG_file_s** files = nullptr;
  // The tag files of the group through slot 121.
  using AskFiles = int (*)(void*, int*, TAG_file_s***);
  om_map::pub<AskFiles>(a.group, 121)(a.group, &n, &files);
  ASSERT_EQ(1, n);
  EXPECT_EQ(a.file, files[0]);
  SM_free(files);
}

// A root object made in a tag file of a group is one of the group's roots from its making, not
// only once read from a file; deleting it takes it out again. A root in no group joins none.
TEST_F(RogTest, TheGroupSetOfARootObjectIsItsGroupsRootObjects) {
  Part a = part("a");
  Part b = part("b");
  OM_root_object_s* alone =
      OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "alone"));
  const int roots = OM_ask_world()->object_counts->values[OM_root_object_c];
  EXPECT_EQ(nullptr, OM_ask_root_object_group_set(alone));
  EXPECT_EQ(roots, OM_ask_world()->object_counts->values[OM_root_object_c]);
  EXPECT_EQ(a.group->root_objects, OM_ask_root_object_group_set(a.root));
  EXPECT_EQ(b.group->root_objects, OM_ask_root_object_group_set(b.root));
  EXPECT_TRUE(OM_is_member_of_set(OM_ask_root_object_group_set(a.root), (OM_object_s*)a.root));
}

TEST_F(RogTest, ARootObjectMadeInAGroupsFileJoinsItsRoots) {
  Part a = part("a");
  EXPECT_EQ(a.group, OM_ask_root_object_group(a.root));
  EXPECT_EQ(std::set<OM_object_s*>{(OM_object_s*)a.root}, members_of(a.group->root_objects));
  TAG_file_s* second_file = TAG_create_file(OM_ask_tag_data_manager_id(), "a2");
  TAG_set_group_of_file(second_file, a.tag_group);
  OM_root_object_s* second = OM_create_root_object(nullptr, second_file);
  EXPECT_EQ((std::set<OM_object_s*>{(OM_object_s*)a.root, (OM_object_s*)second}),
            members_of(a.group->root_objects));
  OM_delete_object(second);
  EXPECT_EQ(std::set<OM_object_s*>{(OM_object_s*)a.root}, members_of(a.group->root_objects));
  OM_root_object_s* loose = OM_create_root_object(nullptr, nullptr);
  EXPECT_EQ(nullptr, OM_ask_root_object_group(loose));
  EXPECT_FALSE(OM_is_member_of_set(a.group->root_objects, (OM_object_s*)loose));
}

TEST_F(RogTest, TheSameGroupOrNoGroupCountsNothing) {
  Part a = part("a");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(a);
  OM_object_s* loose = thing();
  const int refs = ref_objects();
  OM__add_rog_interpart_reference(x, y);
  OM__add_rog_interpart_reference(x, loose);
  OM__add_rog_interpart_reference(loose, x);
  OM__add_rog_reference(x, y, 7, false);
  EXPECT_EQ(refs, ref_objects());
  EXPECT_EQ(0, OM_sizeof_set(a.group->root_object_group_refs));
  EXPECT_EQ(0, OM_sizeof_set(a.group->referencing_rogs));
}

TEST_F(RogTest, CountsAddUpInOneReferenceObjectAndTheReferencingSetHoldsTheGroupOnce) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM__add_rog_reference(x, y, 2, false);
  OM__add_rog_reference(x, y, 3, false);
  EXPECT_EQ(1, OM_sizeof_set(a.group->root_object_group_refs));
  EXPECT_EQ(5, count(a.group, b.group));
  EXPECT_EQ(b.group, OM_rog_ask_reference_to(a.group, b.group)->rog);
  EXPECT_EQ((std::set<OM_object_s*>{(OM_object_s*)a.group}), members_of(b.group->referencing_rogs));
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(b.group, a.group));
  // A count of 0 or less adds nothing but still records the referencing group.
  OM__add_rog_reference(x, y, 0, false);
  OM__add_rog_reference(x, y, -4, false);
  EXPECT_EQ(5, count(a.group, b.group));
  OM_set_s* referenced = OM_ask_referenced_rogs(a.group);
  EXPECT_EQ((std::set<OM_object_s*>{(OM_object_s*)b.group}), members_of(referenced));
  EXPECT_EQ(nullptr, OM_ask_root_object(referenced));
  OM_delete_object(referenced);
  EXPECT_EQ(b.group->referencing_rogs, OM_rog_ask_referencing_rogs(b.group));
}

TEST_F(RogTest, TheCheckingCountOnlyAddsToAnExistingReference) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  const testkit::Raised none = testkit::raised([&] { OM__check_rog_interpart_reference(x, y); });
  EXPECT_EQ(kInternal, none.code);
  EXPECT_NE(std::string::npos, none.message.find("check_count is true!")) << none.message;
  OM__add_rog_interpart_reference(x, y);
  OM__check_rog_interpart_reference(x, y);
  OM__check_rog_interpart_reference(x, y);
  EXPECT_EQ(1, count(a.group, b.group));
  EXPECT_EQ(2, check_count(a.group, b.group));
}

TEST_F(RogTest, RemovingTheLastReferenceDeletesTheReferenceObjectAndOneOfTwoOnlyDecrements) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  const int refs = ref_objects();
  OM__add_rog_interpart_reference(x, y);
  OM__add_rog_interpart_reference(x, y);
  EXPECT_EQ(refs + 1, ref_objects());
  OM__remove_rog_interpart_reference(x, y, nullptr);
  EXPECT_EQ(1, count(a.group, b.group));
  EXPECT_EQ(1, OM_sizeof_set(b.group->referencing_rogs));
  OM__remove_rog_interpart_reference(x, y, nullptr);
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(a.group, b.group));
  EXPECT_EQ(0, OM_sizeof_set(b.group->referencing_rogs));
  EXPECT_EQ(refs, ref_objects());
  // Null objects are nothing to remove.
  OM__remove_rog_interpart_reference(nullptr, y, nullptr);
  OM__remove_rog_interpart_reference(x, nullptr, nullptr);
}

// A reference never counted: the internal error with checking on; at level 0 nothing changes,
// rather than a count taken from a reference object that does not exist.
TEST_F(RogTest, RemovingAReferenceNeverCountedIsAnErrorWhenCheckingAndNothingOtherwise) {
  Part a = part("a");
  Part b = part("b");
  Part c = part("c");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM_object_s* z = thing_in(c);
  OM__add_rog_interpart_reference(x, z);
  for (int level : {1, 0}) {
    SCOPED_TRACE(level);
    MACH__checking_level = level;
    const testkit::Raised r =
        testkit::raised([&] { OM__remove_rog_interpart_reference(x, y, nullptr); });
    if (level > 0) {
      EXPECT_EQ(kInternal, r.code);
      EXPECT_NE(std::string::npos,
                r.message.find("Trying to remove an interpart reference from &"))
          << r.message;
      EXPECT_NE(std::string::npos, r.message.find("that we never knew about")) << r.message;
    } else {
      EXPECT_EQ(0, r.code) << r.message;
    }
    EXPECT_EQ(1, count(a.group, c.group));
    EXPECT_EQ(1, OM_sizeof_set(a.group->root_object_group_refs));
  }
}

TEST_F(RogTest, BackPointersAcrossGroupsAreCountedThroughTheBackPointerManager) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = thing_in(a);
  OM_object_s* x2 = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM_object_s* same = thing_in(b);
  BPM_add_reference(x, y, nullptr);
  BPM_add_reference(x2, y, nullptr);
  BPM_add_reference(same, y, nullptr);
  EXPECT_EQ(2, count(a.group, b.group));
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(b.group, b.group));
  // The reader's form counts nothing itself.
  BPM_add_reference_no_rog_ref(x, same, nullptr);
  EXPECT_EQ(2, count(a.group, b.group));
  BPM_remove_reference(x, y, nullptr);
  EXPECT_EQ(1, count(a.group, b.group));
  BPM_remove_reference(x2, y, nullptr);
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(a.group, b.group));
  EXPECT_EQ(0, OM_sizeof_set(b.group->referencing_rogs));
}

TEST_F(RogTest, MergingAddsCountsWithoutMakingAReferenceToItself) {
  Part a = part("a");
  Part b = part("b");
  Part c = part("c");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM_object_s* z = thing_in(c);
  OM__add_rog_reference(x, y, 2, false);  // a -> b, merged into b: skipped
  OM__add_rog_reference(x, z, 3, false);  // a -> c
  OM__add_rog_reference(y, z, 4, false);  // b -> c already
  Part d = part("d");
  OM__add_rog_reference(x, thing_in(d), 5, false);  // a -> d, new for b
  OM_merge_rogs(a.group, b.group);
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(b.group, b.group));
  EXPECT_EQ(7, count(b.group, c.group));
  EXPECT_EQ(5, count(b.group, d.group));
  EXPECT_TRUE(OM_is_member_of_set(d.group->referencing_rogs, (OM_object_s*)b.group));
  // The group merged from is left as it was.
  EXPECT_EQ(2, count(a.group, b.group));
  EXPECT_EQ(3, count(a.group, c.group));
  EXPECT_EQ(5, count(a.group, d.group));
  // Into itself: nothing changes.
  OM_merge_rogs(b.group, b.group);
  EXPECT_EQ(7, count(b.group, c.group));
}

TEST_F(RogTest, DeletingAGroupRemovesItsReferencesEverywhereAfterTheCallbacksSawIt) {
  std::vector<Seen> saw;
  seen = &saw;
  Part a = part("a");
  Part b = part("b");
  Part c = part("c");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM_object_s* z = thing_in(c);
  OM__add_rog_reference(x, y, 1, false);  // a -> b
  OM__add_rog_reference(y, z, 1, false);  // b -> c
  OM__add_rog_reference(z, y, 1, false);  // c -> b
  CALLBACK_registered_fn_s* reg = OM_register_delete_rog_fn(on_delete, nullptr);
  const int refs = ref_objects();
  OM_delete_object(b.group);
  CALLBACK_remove_function(reg);
  seen = nullptr;
  ASSERT_EQ(1u, saw.size());
  EXPECT_EQ(b.group, saw[0].group);
  EXPECT_TRUE(saw[0].sets_present);
  EXPECT_EQ(2, saw[0].referencing);
  EXPECT_EQ(refs - 3, ref_objects());
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(a.group, (OM_root_object_group_s*)b.group));
  EXPECT_EQ(0, OM_sizeof_set(a.group->root_object_group_refs));
  EXPECT_EQ(0, OM_sizeof_set(c.group->root_object_group_refs));
  EXPECT_EQ(0, OM_sizeof_set(c.group->referencing_rogs));
  EXPECT_FALSE(OM_is_member_of_set(OM_ask_root_object_group_registry(), (OM_object_s*)b.group));
  EXPECT_TRUE(OM_is_member_of_set(OM_ask_root_object_group_registry(), (OM_object_s*)a.group));
}

// A deleted group is no longer the answer of the objects of its files, whether they asked
// before the delete or not: counting a reference to one of them after it is no use of freed
// memory.
TEST_F(RogTest, ADeletedGroupIsNoLongerTheGroupOfItsObjects) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM_object_s* asked_before = thing_in(b);
  ASSERT_EQ(b.group, OM_ask_root_object_group(asked_before));
  // The tag file groups keep their user data under the system's markpoints, the objects
  // under the object manager's marks.
  const int markpoint = UNDO_set_markpoint();
  const int mark = OM_place_undo_mark();
  OM_delete_object(b.group);
  EXPECT_EQ(nullptr, TAG_ask_group_user_data(b.tag_group));
  EXPECT_EQ(nullptr, OM_ask_root_object_group(b.root));
  EXPECT_EQ(nullptr, OM_ask_root_object_group(y));
  EXPECT_EQ(nullptr, OM_ask_root_object_group(asked_before));
  OM__add_rog_reference(x, y, 1, false);
  EXPECT_EQ(0, OM_sizeof_set(a.group->root_object_group_refs));
  // An undo of the delete makes it the answer again.
  ASSERT_TRUE(OM_undo(mark));
  void* (*function)(void) = nullptr;
  void* reason = nullptr;
  ASSERT_EQ(0, UNDO_to_markpoint(markpoint, &function, &reason));
  EXPECT_EQ(b.group, TAG_ask_group_user_data(b.tag_group));
  EXPECT_EQ(b.group, OM_ask_root_object_group(y));
  EXPECT_EQ(b.group, OM_ask_root_object_group(asked_before));
}

TEST_F(RogTest, AnUndoRestoresTheGroupsAndTheirCounts) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = thing_in(a);
  OM_object_s* y = thing_in(b);
  OM__add_rog_reference(x, y, 2, false);
  const int mark = OM_place_undo_mark();
  OM__add_rog_reference(x, y, 3, false);
  OM__add_rog_reference(y, x, 1, false);
  OM_delete_object(b.group);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(2, count(a.group, b.group));
  EXPECT_EQ(nullptr, OM_rog_ask_reference_to(b.group, a.group));
  EXPECT_TRUE(OM_is_member_of_set(b.group->referencing_rogs, (OM_object_s*)a.group));
  EXPECT_TRUE(OM_is_member_of_set(OM_ask_root_object_group_registry(), (OM_object_s*)b.group));
}

TEST_F(RogTest, TheReferenceObjectAnswersTheTagFilesOfItsGroup) {
  Part a = part("a");
  Part b = part("b");
  OM__add_rog_interpart_reference(thing_in(a), thing_in(b));
  int n = 0;
  TAG_file_s** files = nullptr;
  OM_ask_tag_files_of_obj_grp_ref(OM_rog_ask_reference_to(a.group, b.group), &n, &files);
  ASSERT_EQ(1, n);
  EXPECT_EQ(b.file, files[0]);
  SM_free(files);
}

TEST_F(RogTest, DeletingAnImportedRootObjectClearsItsHeadUndoably) {
  OM_object_s* head = OM_create_object(thing_class_);
  OM_root_object_s* root = OM_create_root_object(head, nullptr);
  const int mark = OM_place_undo_mark();
  OM_delete_imported_root_object(root);
  bool found = false;
  for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
    found = found || r == root;
  EXPECT_FALSE(found);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(head, OM_ask_file_head(root));
  found = false;
  for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
    found = found || r == root;
  EXPECT_TRUE(found);
}

// A host's group told of each root object added, and whether the root was on the world's list
// of root objects by then.
std::vector<bool>* on_world_list = nullptr;
int add_root_noting_the_world(void* group, void* root) {
  bool found = false;
  for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr; r = OM_next_root_object(r))
    found = found || r == root;
  on_world_list->push_back(found);
  OM_insert_into_set(((OM_root_object_group_s*)group)->root_objects, (OM_object_s*)root);
  return 0;
}

// A root object read from a file joins the world's root objects before its group hears of it.
TEST_F(RogTest, ARootObjectReadIsOnTheWorldsListBeforeItsGroupIsAsked) {
  om_map_test::Subclass host;
  host.make(OM_root_object_group_c, "HostGroup", {{117, (void*)&add_root_noting_the_world}});
  TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "read");
  TAG_file_group_s* tag_group = TAG_establish_group("group read");
  TAG_set_group_of_file(file, tag_group);
  auto* group = (OM_root_object_group_s*)OM_create_object(host.id);
  om_map::pub<int (*)(void*, TAG_file_group_s*)>(group, 116)(group, tag_group);
  TAG_set_group_user_data(tag_group, group);
  std::vector<bool> seen;
  on_world_list = &seen;
  // A root object made in the group's file is on the world's list when the group hears of it.
  OM_root_object_s* root = OM_create_root_object(nullptr, file);
  EXPECT_EQ(std::vector<bool>{true}, seen);
  seen.clear();
  // As the reader leaves a root object it made: off the world's list until its after-read
  // methods run.
  OM_world_s* world = OM_ask_world();
  ASSERT_EQ(root, world->root_objects);
  world->root_objects = root->world_next;
  root->world_next = nullptr;

  OM__call_post_read_methods(root);
  on_world_list = nullptr;
  EXPECT_EQ(std::vector<bool>{true}, seen);
  EXPECT_EQ(root, world->root_objects);
  EXPECT_EQ(group, OM_ask_root_object_group(root));
  EXPECT_EQ(std::set<OM_object_s*>{(OM_object_s*)root}, members_of(group->root_objects));
}

TEST_F(RogTest, TheStructuresLieWhereTheClassLayoutsPutTheAttributes) {
  const struct {
    int* class_id;
    int* attribute;
    size_t offset;
  } rows[] = {
      {&OM_root_object_group_c, &ATT_root_objects__OM_BASIC5827,
       offsetof(OM_root_object_group_s, root_objects)},
      {&OM_root_object_group_c, &ATT_root_object_g__OM_BASIC5815,
       offsetof(OM_root_object_group_s, root_object_group_refs)},
      {&OM_root_object_group_c, &ATT_tag_file_grou__OM_BASIC4533,
       offsetof(OM_root_object_group_s, tag_file_group)},
      {&OM_root_object_group_c, &ATT_referencing_ro__OM_BASIC620,
       offsetof(OM_root_object_group_s, referencing_rogs)},
      {&OM_root_object_group_ref_c, &ATT_rog__OM_BASIC6206,
       offsetof(OM_root_object_group_ref_s, rog)},
      {&OM_root_object_group_ref_c, &ATT_reference_cou__OM_BASIC3531,
       offsetof(OM_root_object_group_ref_s, reference_count)},
      {&OM_root_object_group_ref_c, &ATT_check_referen__OM_BASIC4380,
       offsetof(OM_root_object_group_ref_s, check_reference_count)},
  };
  for (const auto& row : rows) {
    OM_initialise_class(*row.class_id);
    EXPECT_EQ((int)row.offset, OM_ask_attribute_offset(*row.class_id, *row.attribute))
        << *row.attribute;
  }
  EXPECT_EQ((int)sizeof(OM_root_object_group_s),
            OM_ask_class_of_class_id(OM_root_object_group_c)->size);
}

// Registering before the object manager's start added the reason: an internal error with
// checking on; at level 0 the callback module refuses the unknown reason.
class RogBeforeStartTest : public testkit::om::MetaWorldTest {};

TEST_F(RogBeforeStartTest, RegisteringIsAnInternalErrorWhenChecking) {
  MACH__checking_level = 1;
  const testkit::Raised r =
      testkit::raised([] { OM_register_delete_rog_fn(on_delete, nullptr); });
  EXPECT_EQ(kInternal, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find(
                "Trying to register function when root object groups haven't been initialized"))
      << r.message;
  MACH__checking_level = 0;
  EXPECT_NE(0, testkit::raised([] { OM_register_delete_rog_fn(on_delete, nullptr); }).code);
}

}  // namespace
