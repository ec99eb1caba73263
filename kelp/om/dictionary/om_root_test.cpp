// Root objects, their status bits, the objects of one file, and the meta schema's file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

// Exercises root objects from creation through names, versions, status bits, file traversal and
// tags, then the files that the meta schema and other schemas live in. Each test runs in the
// fixture's world, with the process-wide count of status bits started again before and after it.
// Refused calls run under caught, and their code or message text is compared, so rewording an
// error message can fail a test here. The schema tests also compare exact object ids, so they
// depend on the order in which creation draws ids from a root's counter.
constexpr int kInternal = -1;

class RootTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    // Status bits belong to the process, not to the world, so after a test that takes all 32 the
    // next one would get none. Several tests also expect the first bit handed out to be 0.
    OM__reset_root_status_bits();
  }
  void TearDown() override {
    OM__reset_root_status_bits();
    MetaWorldTest::TearDown();
  }
  TAG_file_s* file(const char* name) {
    return TAG_create_file(OM_ask_tag_data_manager_id(), name);
  }
  // Makes a plain tagged object to serve as a file head or member. It joins the file of in_file;
  // with null it has no root object, which the tests that link one by hand rely on.
  OM_tagged_object_s* tagged_in(const void* in_file) {
    auto* o = (OM_tagged_object_s*)OM_create_object(OM_tombstone_c);
    OM_init_tagged_object(o, in_file);
    return o;
  }
};


// OM_root_object_s is written by hand beside the class's attributes, so a field added, moved or
// resized on one side alone would make C code read the wrong bytes. Fields without a row here
// still count, because a change in one of them shifts the offsets after it.
TEST_F(RootTest, TheRootStructureMatchesTheClassLayout) {
  const struct {
    int* attribute;
    size_t offset;
  } rows[] = {
      {&ATT_file_head, offsetof(OM_root_object_s, file_head)},
      {&ATT_name, offsetof(OM_root_object_s, name)},
      {&ATT_world_next, offsetof(OM_root_object_s, world_next)},
      {&ATT_file_id, offsetof(OM_root_object_s, file_id)},
      {&ATT_root_object_group, offsetof(OM_root_object_s, root_object_group)},
      {&ATT_next_object_id, offsetof(OM_root_object_s, next_object_id)},
      {&ATT_status_flags, offsetof(OM_root_object_s, status_flags)},
      {&ATT_version, offsetof(OM_root_object_s, version)},
      {&ATT_read_only, offsetof(OM_root_object_s, read_only)},
      {&ATT_modified, offsetof(OM_root_object_s, modified)},
  };
  for (const auto& row : rows)
    EXPECT_EQ((int)row.offset, OM_ask_attribute_offset(OM_root_object_c, *row.attribute))
        << OM_ask_attribute_name(*row.attribute);
  // The size catches what the offsets cannot: a field added after modified, the last one, or
  // different padding at the end.
  EXPECT_EQ((int)sizeof(OM_root_object_s), OM_ask_class_of_class_id(OM_root_object_c)->size);
}

TEST_F(RootTest, ANewRootIsVersionOneFirstInTheWorldAndItsOwnRoot) {
  // The boot has already made the meta root, so the list is not empty. Keeping the old head shows
  // that the new root goes in front and links to it.
  OM_root_object_s* before = OM_next_root_object(nullptr);
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  EXPECT_EQ(root, OM_next_root_object(nullptr));
  EXPECT_EQ(before, OM_next_root_object(root));
  EXPECT_EQ(1, OM_ask_root_object_version(root));
  EXPECT_EQ(root, OM_ask_root_object(root));
  EXPECT_EQ(nullptr, OM_ask_file_head(root));
  EXPECT_EQ(nullptr, OM_ask_root_object_file_id(root));
  EXPECT_STREQ("", OM_ask_root_object_name(root));
  // Its own id is the first of its counter, held until a tag is taken.
  EXPECT_EQ(1u, OM_ask_object_id_of_object(root));
  EXPECT_EQ(2u, root->next_object_id);
  // Null passes through these three asks instead of raising, so they can be chained without a
  // check in between.
  EXPECT_EQ(nullptr, OM_ask_root_object(nullptr));
  EXPECT_EQ(nullptr, OM_ask_file_head(nullptr));
  EXPECT_EQ(nullptr, OM_ask_root_object_file_id(nullptr));
}

TEST_F(RootTest, AFileHeadTakesTheNewRootAndItsFirstFreeId) {
  OM_root_object_s* holder = OM_create_root_object(nullptr, nullptr);
  OM_tagged_object_s* head = tagged_in(nullptr);
  TAG_file_s* f = file("part one");
  OM_root_object_s* root = OM_create_root_object(head, f);
  EXPECT_EQ(root, OM_ask_root_object(head));
  EXPECT_EQ(head, OM_ask_file_head(head));
  EXPECT_EQ(f, OM_ask_root_object_file_id(root));
  // The root's tag is taken at once on its tag file, with its id as the sub-file id.
  EXPECT_NE(0u, OM_ask_object_tag_noalloc(root));
  EXPECT_EQ(root, TAG_ask_pointer_of_tag(root->tag));
  // The root numbers itself before it numbers its head: it takes 1 from its fresh counter, and the
  // head, which came without a root, takes 2.
  EXPECT_EQ(1u, OM_ask_object_id_of_object(root));
  EXPECT_EQ(2u, OM_ask_object_id_of_object(head));
  EXPECT_EQ(TAG_file_fully_loaded, TAG_ask_load_state_of_file_id(f));

  // The refusal rests on the head alone: it has a root now, and passing null for the file makes no
  // difference.
  const auto second = caught([&] { OM_create_root_object(head, nullptr); });
  EXPECT_EQ(580040, second.code);
  EXPECT_NE(std::string::npos, second.message.find("Attempt to create two root objects for file head"));
  (void)holder;
}

TEST_F(RootTest, SettersOfTheRootCheckWhatTheyReplace) {
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  TAG_file_s* a = file("file a");
  TAG_file_s* b = file("file b");
  OM_set_root_object_file_id(root, a);
  OM_set_root_object_file_id(root, a);  // the same file again is no change
  // A different file is refused and the old one stays. To change files the id must first be
  // nullified, as happens below before b is accepted.
  const auto other = caught([&] { OM_set_root_object_file_id(root, b); });
  EXPECT_EQ(580088, other.code);
  EXPECT_NE(std::string::npos, other.message.find("as it already has a file_id"));
  EXPECT_EQ(a, OM_ask_root_object_file_id(root));
  OM_nullify_root_object_file_id(root);
  OM_set_root_object_file_id(root, b);
  EXPECT_EQ(b, OM_ask_root_object_file_id(root));

  // A name, unlike a file id, may be replaced directly, and null takes it away.
  OM_set_root_object_name(root, "first");
  OM_set_root_object_name(root, "second");
  EXPECT_STREQ("second", OM_ask_root_object_name(root));
  OM_set_root_object_name(root, nullptr);
  EXPECT_STREQ("", OM_ask_root_object_name(root));

  // Two guards are tested in turn. 0 is refused by its value and must leave the version at 1, or
  // the 5 that follows would be refused too. 6 is a valid number, but the root is then at 5 and no
  // longer counts as new.
  const auto low = caught([&] { OM_set_root_object_version(root, 0); });
  EXPECT_NE(std::string::npos, low.message.find("OM_set_root_object_version invalid version"));
  OM_set_root_object_version(root, 5);
  EXPECT_EQ(5, OM_ask_root_object_version(root));
  const auto again = caught([&] { OM_set_root_object_version(root, 6); });
  EXPECT_NE(std::string::npos, again.message.find("only expected to be used for newly created"));
  EXPECT_EQ(5, OM_ask_root_object_version(root));
}

TEST_F(RootTest, StatusBitsAreHandedOutOnceEachAndTheThirtyThirdIsRefused) {
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  OM_tagged_object_s* member = tagged_in(root);
  // Asked before any bit is taken. The ask must not take one itself, or the loop below would not
  // start at 0.
  EXPECT_FALSE(OM_is_root_object_being_loaded(root));
  std::vector<int> bits;
  for (int i = 0; i < 32; ++i) bits.push_back(OM_alloc_root_obj_status_bit());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(i, bits[(size_t)i]);
  const auto extra = caught([] { OM_alloc_root_obj_status_bit(); });
  EXPECT_NE(0, extra.code);
  EXPECT_NE(std::string::npos, extra.message.find("too many root object status bits asked for"));
  // The lazily taken bits come from the same counter.
  EXPECT_NE(std::string::npos,
            caught([&] { OM_set_root_object_being_loaded(root, true); })
                .message.find("too many root object status bits"));

  // Bits are set and read through any object of the file; bit 31 is the sign bit.
  OM_set_root_object_status(member, 31, true);
  OM_set_root_object_status(member, 3, true);
  // Both bits sit in the root's one status_flags word: bits 31 and 3 give 0x80000008, which is
  // negative as an int32_t. An ask that tested for a value above zero would miss bit 31.
  EXPECT_TRUE(OM_ask_root_object_status(root, 31));
  EXPECT_TRUE(OM_ask_root_object_status(member, 3));
  EXPECT_FALSE(OM_ask_root_object_status(member, 4));
  OM_set_root_object_status(root, 31, false);
  EXPECT_FALSE(OM_ask_root_object_status(member, 31));
  // 32 is one past the last bit. Shifting a 32-bit value by 32 is undefined in C++, so the range
  // has to be checked before the mask is made.
  EXPECT_NE(0, caught([&] { OM_ask_root_object_status(member, 32); }).code);
}

TEST_F(RootTest, BeingLoadedAndTextConversionBitsAreTakenOnFirstUse) {
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  EXPECT_FALSE(OM_is_root_object_being_loaded(root));
  OM_set_root_object_being_loaded(root, true);
  EXPECT_TRUE(OM_is_root_object_being_loaded(root));
  // The first call finds the flag clear and returns false; the second returns the true that the
  // first one stored.
  EXPECT_FALSE(OM_set_text_conv_warning_flag(root, true));
  EXPECT_TRUE(OM_set_text_conv_warning_flag(root, false));
  EXPECT_TRUE(OM_is_root_object_being_loaded(root));
  // Being-loaded holds bit 0 and the text conversion flag bit 1, in the order of their first use.
  // Later calls reuse those bits, so the next free one is 2.
  EXPECT_EQ(2, OM_alloc_root_obj_status_bit());
}

// Returning true at the first object ends the traversal, so a list of exactly one entry shows that
// the stop was obeyed.
bool count_and_stop(OM_object_s* object, void* data) {
  auto* seen = (std::vector<OM_object_s*>*)data;
  seen->push_back(object);
  return true;
}

TEST_F(RootTest, ObjectsInAFileStopAtOtherFilesAndLeaveNoMark) {
  OM_root_object_s* root = OM_create_root_object(nullptr, nullptr);
  OM_root_object_s* other = OM_create_root_object(nullptr, nullptr);
  OM_tagged_object_s* head = tagged_in(nullptr);
  // Both directions are linked by hand: the head names its root, and the root names its head,
  // which is how a traversal from the root can reach it.
  OM_set_root_object(head, root);
  OM_set_file_head(root, head);
  // An object of another file reached from this one is not part of it.
  OM_tagged_object_s* foreign = tagged_in(other);
  OM_set_file_head(other, foreign);
  OM_object_s** objects = nullptr;
  const int n = OM_ask_objects_in_file(root, &objects);
  // The root, its file head, and the save audit trail with the entry of the root's creation.
  ASSERT_EQ(4, n);
  ASSERT_NE(nullptr, objects);
  EXPECT_EQ((OM_object_s*)root, objects[0]);
  const std::vector<OM_object_s*> listed(objects, objects + n);
  EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), (OM_object_s*)head));
  ASSERT_NE(nullptr, root->save_audit);
  EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), root->save_audit));
  EXPECT_EQ(other->save_audit != nullptr ? 0 : 1,
            (int)std::count(listed.begin(), listed.end(), other->save_audit));
  // The array is the caller's to free; the objects it pointed to stay in the heap, and listed has
  // its own copy of the pointers.
  SM_free(objects);
  EXPECT_TRUE(OM_validate_traversal());
  // A mark left in om_flags would make a later traversal take the object for one already visited.
  EXPECT_EQ(0, head->om_flags & OM__traversal_mark_flag);

  std::vector<OM_object_s*> seen;
  // Stopping early leaves the walk by another way than its normal end, so the marks are checked
  // again afterwards.
  OM_for_all_objects_in_file(root, count_and_stop, &seen);
  EXPECT_EQ(1u, seen.size());
  EXPECT_TRUE(OM_validate_traversal());
  EXPECT_EQ(0, head->om_flags & OM__traversal_mark_flag);
}

TEST_F(RootTest, AnObjectInNoFileHasNoRootAndOneOfAnyOtherClassIsRefused) {
  OM_tagged_object_s* loose = tagged_in(nullptr);
  // Having no root is an ordinary state for a storable object and gives null; the two cases below
  // are errors and raise.
  EXPECT_EQ(nullptr, OM_ask_root_object(loose));
  // A string is not storable.
  OM_string_s* s = OM_create_string("not in a file");
  EXPECT_NE(std::string::npos,
            caught([&] { OM_ask_root_object(s); }).message.find("non-storable object"));
  // A chain of root links that ends at an object that is not a root.
  OM_tagged_object_s* dangling = tagged_in(nullptr);
  // A real root's root_object points to itself. Here the walk goes from dangling to loose, which
  // has no such link, so it must raise rather than return loose or null.
  dangling->root_object = (OM_root_object_s*)loose;
  EXPECT_NE(std::string::npos, caught([&] { OM_ask_root_object(dangling); })
                                   .message.find("ended up without a root object"));
}

// ---- The meta schema's file ----

TEST_F(RootTest, TheMetaSchemaIsAFileOfItsOwn) {
  OM_schema_s* meta = OM__ask_meta_schema();
  ASSERT_NE(nullptr, meta);
  OM_root_object_s* meta_root = OM_ask_root_object(meta);
  ASSERT_NE(nullptr, meta_root);
  EXPECT_EQ(meta, OM_ask_file_head(meta_root));
  EXPECT_STREQ("OM meta schema", TAG_ask_filename_of_file_id(OM_ask_root_object_file_id(meta_root)));
  EXPECT_EQ(283u, OM_ask_object_id_of_object(meta));
  // The fixed ids of this file lie below 100000. Starting the counter there keeps objects made
  // later from taking one of them.
  EXPECT_EQ(100000u, meta_root->next_object_id);
  // The meta root holds its tag, and the tag leads back to it.
  const unsigned tag = OM_ask_object_tag_noalloc(meta_root);
  ASSERT_NE(0u, tag);
  EXPECT_EQ(meta_root, TAG_ask_pointer_of_tag(tag));
  // The meta root is the first root object of the world, so it is last in the list.
  OM_root_object_s* last = OM_next_root_object(nullptr);
  while (OM_next_root_object(last) != nullptr) last = OM_next_root_object(last);
  EXPECT_EQ(meta_root, last);

  for (int id = 1; id < OM_number_of_classes; ++id) {
    // The boot's later schemas have files of their own.
    if (OM_ask_class_schema(id) != meta) continue;
    OM_class_s* klass = OM_ask_class_of_class_id(id);
    // The root_object fields are compared directly, not through OM_ask_root_object, so each record
    // must hold the meta root itself and not a chain of links that leads to it.
    EXPECT_EQ(meta_root, klass->root_object) << OM_ask_class_name(id);
    if (klass->superclass_links != nullptr) {
      EXPECT_EQ(meta_root, klass->superclass_links->root_object) << OM_ask_class_name(id);
    }
    for (OM_attribute_s* a = klass->attributes; a != nullptr; a = a->next_attribute)
      EXPECT_EQ(meta_root, a->root_object) << OM_ask_class_name(id);
  }
  // The loop skips classes of other schemas and would pass even if it skipped all of them. These
  // two lines make sure that some classes do belong to the meta schema.
  EXPECT_EQ(meta, OM_ask_class_schema(OM_class_c));
  EXPECT_EQ(meta, OM_ask_class_schema(OM_real_value_c));
}

TEST_F(RootTest, TheTombstoneTagLeadsNowhereAndTheTombstoneCannotBeWritten) {
  OM_world_s* world = OM_ask_world();
  ASSERT_NE(nullptr, world->tombstone);
  ASSERT_NE(0u, world->tombstone_tag);
  auto* tombstone = (OM_tagged_object_s*)world->tombstone;
  EXPECT_EQ(world->tombstone_tag, tombstone->tag);
  EXPECT_EQ(nullptr, TAG_ask_pointer_of_tag(world->tombstone_tag));
  // This sub-file id lies above OM__last_object_id, 0xFFFFFED8, so it cannot meet an id that a
  // root hands out.
  EXPECT_EQ(0xFFFFFFFFu, TAG_ask_sub_file_id_of_tag(world->tombstone_tag));
  EXPECT_FALSE(OM_is_tag_loaded(world->tombstone_tag));
  EXPECT_TRUE(OM_is_object_locked((OM_object_s*)tombstone));
  // The mark comes first so that a write would have to be logged; logging is the step at which the
  // tombstone is refused.
  OM_place_undo_mark();
  EXPECT_EQ(580125, caught([&] { OM__log_if_unlogged((OM_object_s*)tombstone); }).code);
}

TEST_F(RootTest, AnObjectMadeLaterInTheMetaFileTakesAnIdAboveTheFixedOnes) {
  OM_root_object_s* meta_root = OM_ask_root_object(OM__ask_meta_schema());
  OM_tagged_object_s* later = tagged_in(meta_root);
  // A lower bound is enough here and for the class below: both draw on the same counter, and the
  // exact numbers depend on what was made before.
  EXPECT_GE(OM_ask_object_id_of_object(later), 100000u);
  const int klass = OM_create_class(OM__ask_meta_schema(), OM_tagged_object_c, "MetaLater");
  EXPECT_GE(OM_ask_object_id_of_object(OM_ask_class_of_class_id(klass)), 100000u);
}

// ---- Schemas ----

TEST_F(RootTest, ASchemaOtherThanTheMetaSchemaIsAFileOfItsOwn) {
  OM_schema_s* qaf = OM_create_schema("QAF", 3);
  OM_root_object_s* root = OM_ask_root_object(qaf);
  ASSERT_NE(nullptr, root);
  EXPECT_NE(OM_ask_root_object(OM__ask_meta_schema()), root);
  EXPECT_STREQ("OM schema QAF 3", TAG_ask_filename_of_file_id(OM_ask_root_object_file_id(root)));
  // These are the fixed ids of every schema file: the root takes 1000000 and the schema 1000001,
  // which leaves 1000002 as the first id for its classes.
  EXPECT_EQ(1000000u, OM_ask_object_id_of_object(root));
  EXPECT_EQ(1000001u, OM_ask_object_id_of_object(qaf));
  EXPECT_EQ(1000002u, root->next_object_id);
  // Its classes and attributes are objects of its file.
  const int klass = OM_create_class(qaf, OM_tagged_object_c, "QafThing");
  OM_class_s* record = OM_ask_class_of_class_id(klass);
  EXPECT_EQ(root, OM_ask_root_object(record));
  // The class record takes the first free id and the attribute the next. Any further numbered
  // object made in between would shift the ids checked here.
  EXPECT_EQ(1000002u, OM_ask_object_id_of_object(record));
  const int weight = OM_create_attribute(klass, "qaf_weight", OM_double_type, 0, nullptr, 0, -1);
  EXPECT_EQ(1000003u, OM_ask_object_id_of_attribute(klass, weight));
  EXPECT_EQ(qaf, OM_ask_class_schema(klass));
  // Its objects' tags come from its tag file.
  const unsigned tag = OM_ask_object_tag(record);
  EXPECT_EQ(OM_ask_root_object_file_id(root), TAG_ask_file_id_of_tag(tag));
  // The id must survive the taking of a tag. Before, the tag field held the id itself; now it
  // holds a tag, and the id comes from the tag's sub-file id.
  EXPECT_EQ(1000002u, OM_ask_object_id_of_object(record));
}

TEST_F(RootTest, AForeignSchemaTakesAnyVersionAndKeepsItsNameToItself) {
  TAG_file_s* f = file("foreign schemas");
  OM_schema_s* foreign = OM_create_foreign_schema("Outside", 4711, f);
  // 4711 is above the limit of 999 that OM_create_schema applies; foreign schemas are only checked
  // for duplicates.
  EXPECT_EQ(4711, foreign->version);
  EXPECT_EQ(foreign, OM_lookup_schema("Outside", 4711));
  EXPECT_EQ(OM_unshared_string_count, foreign->name->reference_count);
  OM_root_object_s* root = OM_ask_root_object(foreign);
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(f, OM_ask_root_object_file_id(root));
  EXPECT_EQ(foreign, OM_ask_file_head(root));
  // The name differs from the first only in case and still counts as a duplicate, because the
  // table finds schema names without regard to case.
  EXPECT_EQ(580016, caught([&] { OM_create_foreign_schema("outside", 4711, nullptr); }).code);
}
TEST_F(RootTest, TheOptionalValueHolderTakesAnIdDerivedFromItsClass) {
  OM_schema_s* schema = OM_create_schema("Holders", 2);
  const int klass = OM_create_class(schema, OM_tagged_object_c, "WithMaybe");
  OM_create_attribute(klass, "maybe", OM_int_type, 0, nullptr, OM_optional_property, -1);
  OM_initialise_class(klass);
  const unsigned class_id = OM_ask_object_id_of_object(OM_ask_class_of_class_id(klass));
  const int holder = OM_lookup_attribute("om_opt_att_values");
  ASSERT_GT(holder, 0);
  // The holder keeps the low 28 bits of the class's id under a fixed top digit of 0xC. The class
  // here has id 1000002, which is 0x000F4242, so the holder gets 0xC00F4242.
  EXPECT_EQ((class_id & 0x0FFFFFFFu) | 0xC0000000u, OM_ask_object_id_of_attribute(klass, holder));
}

}  // namespace
