// Special tags: one tag per address in the special tag file, a new one after deletion, undo of
// requests, deletions and the file's creation, the deletion worker, and a new run.

#include <gtest/gtest.h>

#include <string>

#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/om/meta_world_test.h"

namespace {

constexpr const char* kSpecialFile = "Special file for subobject JA tags";

class SpecialTagTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    make_classes();
  }
  void make_classes() {
    plain_ = OM_create_class(nullptr, OM_storable_object_c, "SpecialPlain");
    part_ = OM_create_class(nullptr, OM_subobject_c, "SpecialPart");
    owner_ = OM_create_class(nullptr, OM_storable_object_c, "SpecialOwner");
    part_attribute_ = OM_create_attribute(owner_, "part", OM_pointer_type, 0, nullptr,
                                          OM_subobject_property, -1);
    for (int c : {plain_, part_, owner_}) OM_initialise_class(c);
  }
  OM_object_s* plain() { return OM_create_object(plain_); }
  static TAG_file_s* special_file() {
    return TAG_ask_file_id_of_filename_tol(OM_ask_tag_data_manager_id(), kSpecialFile);
  }

  int plain_ = 0, part_ = 0, owner_ = 0, part_attribute_ = 0;
};

TEST_F(SpecialTagTest, OneTagPerAddressNumberedInTheSpecialFile) {
  EXPECT_EQ(0u, OM_ask_special_tag(nullptr));
  EXPECT_EQ(nullptr, special_file()) << "made on the first request only";
  OM_object_s* a = plain();
  OM_object_s* b = plain();
  const unsigned ta = OM_ask_special_tag(a);
  const unsigned tb = OM_ask_special_tag(b);
  EXPECT_NE(0u, ta);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ta, OM_ask_special_tag(a));
  EXPECT_EQ(tb, OM_ask_special_tag(b));
  EXPECT_EQ((void*)a, TAG_ask_pointer_of_tag(ta));
  EXPECT_EQ((void*)b, TAG_ask_pointer_of_tag(tb));
  TAG_file_s* file = special_file();
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(file, TAG_ask_file_id_of_tag(ta));
  EXPECT_EQ(file, TAG_ask_file_id_of_tag(tb));
  EXPECT_EQ(1u, TAG_ask_sub_file_id_of_tag(ta));
  EXPECT_EQ(2u, TAG_ask_sub_file_id_of_tag(tb));
  EXPECT_EQ(2, TAG_ask_num_tags_in_file(file));
  // Any address may have one, an address outside the heap too.
  int on_stack = 0;
  const unsigned ts = OM_ask_special_tag(&on_stack);
  EXPECT_EQ((void*)&on_stack, TAG_ask_pointer_of_tag(ts));
  OM_delete_special_tag(&on_stack);
}

TEST_F(SpecialTagTest, DeletionRemovesTheTagAndTheNextRequestMakesANewOne) {
  OM_object_s* a = plain();
  OM_object_s* never = plain();
  // Nothing to delete yet: neither the map nor the file exists.
  OM_delete_special_tag(never);
  OM_delete_special_tag(nullptr);
  EXPECT_EQ(nullptr, special_file());
  const unsigned first = OM_ask_special_tag(a);
  OM_delete_special_tag(never);
  EXPECT_EQ(1, TAG_ask_num_tags_in_file(special_file()));
  OM_delete_special_tag(a);
  EXPECT_FALSE(TAG_allocated_tag(first));
  EXPECT_EQ(0, TAG_ask_num_tags_in_file(special_file()));
  OM_delete_special_tag(a);  // a second time does nothing
  const unsigned second = OM_ask_special_tag(a);
  EXPECT_NE(0u, second);
  EXPECT_EQ((void*)a, TAG_ask_pointer_of_tag(second));
  EXPECT_EQ(2u, TAG_ask_sub_file_id_of_tag(second)) << "the counter goes on";
}

TEST_F(SpecialTagTest, UndoPastARequestForgetsTheAddress) {
  OM_object_s* a = plain();
  OM_object_s* b = plain();
  const unsigned tb = OM_ask_special_tag(b);
  const int mark = TAG_place_undo_mark(OM_ask_tag_data_manager_id());
  const unsigned ta = OM_ask_special_tag(a);
  ASSERT_EQ(0, TAG_undo(OM_ask_tag_data_manager_id(), mark));
  EXPECT_FALSE(TAG_allocated_tag(ta));
  EXPECT_EQ(tb, OM_ask_special_tag(b)) << "a request before the mark stays";
  const unsigned again = OM_ask_special_tag(a);
  EXPECT_TRUE(TAG_allocated_tag(again));
  EXPECT_EQ((void*)a, TAG_ask_pointer_of_tag(again));
  // The counter is not undone: the new tag has a number of its own.
  EXPECT_EQ(3u, TAG_ask_sub_file_id_of_tag(again));
}

TEST_F(SpecialTagTest, UndoOfADeletionPutsTheTagBack) {
  OM_object_s* a = plain();
  const unsigned ta = OM_ask_special_tag(a);
  const int mark = TAG_place_undo_mark(OM_ask_tag_data_manager_id());
  OM_delete_special_tag(a);
  EXPECT_FALSE(TAG_allocated_tag(ta));
  ASSERT_EQ(0, TAG_undo(OM_ask_tag_data_manager_id(), mark));
  EXPECT_TRUE(TAG_allocated_tag(ta));
  EXPECT_EQ(ta, OM_ask_special_tag(a));
  // Kept, the deletion's record is freed with the markpoint.
  TAG_place_undo_mark(OM_ask_tag_data_manager_id());
  OM_delete_special_tag(a);
  ASSERT_EQ(0, UNDO_forget_markpoint(UNDO_ask_latest_markpoint()));
  EXPECT_FALSE(TAG_allocated_tag(ta));
  // A new tag (the tag manager may hand out the deleted number again), numbered on.
  EXPECT_EQ(2u, TAG_ask_sub_file_id_of_tag(OM_ask_special_tag(a)));
}

TEST_F(SpecialTagTest, UndoPastTheFileCreationRenumbersFromOne) {
  OM_object_s* a = plain();
  OM_object_s* b = plain();
  const int mark = TAG_place_undo_mark(OM_ask_tag_data_manager_id());
  OM_ask_special_tag(a);
  EXPECT_EQ(2u, TAG_ask_sub_file_id_of_tag(OM_ask_special_tag(b)));
  ASSERT_NE(nullptr, special_file());
  ASSERT_EQ(0, TAG_undo(OM_ask_tag_data_manager_id(), mark));
  EXPECT_EQ(nullptr, special_file());
  const unsigned tb = OM_ask_special_tag(b);
  EXPECT_EQ(1u, TAG_ask_sub_file_id_of_tag(tb));
  EXPECT_EQ((void*)b, TAG_ask_pointer_of_tag(tb));
  EXPECT_EQ(special_file(), TAG_ask_file_id_of_tag(tb));
}

TEST_F(SpecialTagTest, TheDeletionWorkerRemovesTheSpecialTagsOfWhatItDeletes) {
  OM_object_s* a = plain();
  const unsigned ta = OM_ask_special_tag(a);
  OM_object_s* owner = OM_create_object(owner_);
  OM_object_s* part = OM_create_object(part_);
  OM_set_pointer(owner, part_attribute_, part);
  const unsigned tp = OM_ask_special_tag(part);
  const unsigned to = OM_ask_special_tag(owner);
  OM_delete_object(a);
  EXPECT_FALSE(TAG_allocated_tag(ta));
  OM_delete_object(owner);
  EXPECT_FALSE(TAG_allocated_tag(to));
  EXPECT_FALSE(TAG_allocated_tag(tp)) << "the owned subobject went with its owner";
  EXPECT_EQ(0, TAG_ask_num_tags_in_file(special_file()));
  // An object made where a deleted one lay gets a new tag, not the old one's entry (the tag
  // manager may hand out a deleted number again, under a new number in the file).
  for (unsigned i = 0; i < 4; ++i) {
    OM_object_s* o = plain();
    const unsigned t = OM_ask_special_tag(o);
    EXPECT_EQ((void*)o, TAG_ask_pointer_of_tag(t));
    EXPECT_EQ(4 + i, TAG_ask_sub_file_id_of_tag(t));
  }
}

TEST_F(SpecialTagTest, ANewRunOfTheObjectManagerStartsAfresh) {
  OM_object_s* a = plain();
  OM_ask_special_tag(a);
  OM_ask_special_tag(plain());
  OM_shutdown_module();
  testkit::om::boot_meta_world();
  make_classes();
  EXPECT_EQ(nullptr, special_file());
  OM_object_s* b = plain();
  const unsigned tb = OM_ask_special_tag(b);
  EXPECT_EQ(1u, TAG_ask_sub_file_id_of_tag(tb));
  EXPECT_EQ((void*)b, TAG_ask_pointer_of_tag(tb));
  OM_delete_special_tag(b);
  EXPECT_FALSE(TAG_allocated_tag(tb));
}

}  // namespace
