// Object ids: the counter of a root object, its limits, and ids forced from files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

class ObjectIdTest : public MetaWorldTest {
 protected:
  OM_root_object_s* root_named(const char* name) {
    return OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), name));
  }
  OM_tagged_object_s* tagged_in(const void* in_file) {
    auto* o = (OM_tagged_object_s*)OM_create_object(OM_tombstone_c);
    OM_init_tagged_object(o, in_file);
    return o;
  }
};

TEST_F(ObjectIdTest, LargeIdsAreRefusedInAnOrdinaryFileOnly) {
  if (std::getenv("OM_ALLOW_LARGE_OBJECT_IDS") != nullptr) GTEST_SKIP() << "large ids allowed";
  OM__reset_large_object_ids();
  OM_root_object_s* root = root_named("ordinary");
  root->next_object_id = 0xC0000000u;
  EXPECT_EQ(0xC0000000u, OM_alloc_object_id(root));
  const auto r = caught([&] { OM_alloc_object_id(root); });
  EXPECT_EQ(580145, r.code);
  EXPECT_NE(std::string::npos,
            r.message.find("Trying to allocate large object_id 3221225473 for ordinary"));
  EXPECT_EQ(0xC0000001u, root->next_object_id);

  // A root without a tag file names no file; a schema file may use large ids.
  OM_root_object_s* unnamed = OM_create_root_object(nullptr, nullptr);
  unnamed->next_object_id = 0xC0000001u;
  const std::string text = caught([&] { OM_alloc_object_id(unnamed); }).message;
  EXPECT_EQ(text.size() - 4, text.rfind("for "));
  OM_root_object_s* schema_root = OM_ask_root_object(OM_create_schema("LargeIds", 1));
  schema_root->next_object_id = 0xC0000001u;
  EXPECT_EQ(0xC0000001u, OM_alloc_object_id(schema_root));
}

TEST_F(ObjectIdTest, TheEnvironmentAllowsLargeIdsButNotThePastTheLimit) {
  // In a process of its own, so that the variable is read there only.
  EXPECT_EXIT(
      {
        setenv("OM_ALLOW_LARGE_OBJECT_IDS", "1", 1);
        OM__reset_large_object_ids();
        OM_root_object_s* root = root_named("allowed");
        root->next_object_id = 0xC0000001u;
        const bool large = OM_alloc_object_id(root) == 0xC0000001u;
        root->next_object_id = 0xFFFFFED9u;
        const bool limit = caught([&] { OM_alloc_object_id(root); }).code == 580146;
        std::_Exit(large && limit ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ObjectIdTest, TheCounterStopsBelowTheTopOfTheRangeEvenInSchemaFiles) {
  OM_root_object_s* schema_root = OM_ask_root_object(OM_create_schema("TopIds", 1));
  schema_root->next_object_id = 0xFFFFFED8u;
  EXPECT_EQ(0xFFFFFED8u, OM_alloc_object_id(schema_root));
  const auto r = caught([&] { OM_alloc_object_id(schema_root); });
  EXPECT_EQ(580146, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Hit limit on object ids for OM schema TopIds 1"));
  EXPECT_EQ(0xFFFFFED9u, schema_root->next_object_id);
}

TEST_F(ObjectIdTest, AForcedIdRaisesTheCounterButNeverWrapsIt) {
  const struct {
    unsigned counter, forced, expected_counter;
  } rows[] = {
      {10, 4, 10},                          // below: the counter stays
      {10, 10, 11},                         // equal: one past it
      {10, 500, 501},                       // above
      {10, 0xFFFFFED7u, 0xFFFFFED8u},       // just below the last id
      {10, 0xFFFFFED8u, 0xFFFFFED9u},       // the last id: the counter stops past it
      {10, 0xFFFFFFFFu, 0xFFFFFED9u},       // would wrap to 0
      {0xFFFFFED9u, 0xFFFFFFFEu, 0xFFFFFED9u},
  };
  OM_schema_s* schema = OM_create_schema("Forced", 1);
  OM_root_object_s* root = OM_ask_root_object(schema);
  for (const auto& row : rows) {
    root->next_object_id = 1000;
    OM_tagged_object_s* o = tagged_in(root);
    root->next_object_id = row.counter;
    OM_force_set_object_id(o, row.forced);
    EXPECT_EQ(row.forced, OM_ask_object_id_of_object(o)) << row.forced;
    EXPECT_EQ(row.expected_counter, root->next_object_id) << row.forced;
  }
  // After a forced id at the top, the next allocation is refused instead of reusing ids.
  EXPECT_EQ(580146, caught([&] { OM_alloc_object_id(root); }).code);
  // An object in no file keeps the forced id and changes no counter.
  OM_tagged_object_s* loose = tagged_in(nullptr);
  OM_force_set_object_id(loose, 77);
  EXPECT_EQ(77u, OM_ask_object_id_of_object(loose));
  EXPECT_EQ(42u, OM_increment_object_id(40, 2));
}

TEST_F(ObjectIdTest, AnIdIsTheSameBeforeAndAfterTheTagIsTaken) {
  OM_root_object_s* root = root_named("same id");
  OM_tagged_object_s* o = tagged_in(root);
  const unsigned id = OM_ask_object_id_of_object(o);
  EXPECT_EQ(2u, id);
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(o));
  const unsigned tag = OM_ask_object_tag(o);
  EXPECT_NE(id, tag);
  EXPECT_EQ(id, OM_ask_object_id_of_object(o));
  EXPECT_EQ(id, TAG_ask_sub_file_id_of_tag(tag));
}

TEST_F(ObjectIdTest, AnObjectWhoseTagPassedToAStubAnswersItsId) {
  OM_root_object_s* root = root_named("passed tag");
  OM_tagged_object_s* o = tagged_in(root);
  OM_force_set_object_id(o, 40);
  const unsigned tag = OM_ask_object_tag(o);
  ASSERT_NE(40u, tag);
  // As the making of a stub reference for the loaded object leaves it.
  OM__log_if_unlogged((OM_object_s*)o);
  o->om_flags = (uint16_t)((o->om_flags & ~OM_owns_tag_flag) | OM_tag_passed_to_stub_flag);
  EXPECT_EQ(40u, OM_ask_object_id_of_object(o));
}

TEST_F(ObjectIdTest, ForcingAnIdOnAnObjectThatOwnsATagIsRefused) {
  OM_root_object_s* root = root_named("owned tag");
  OM_tagged_object_s* o = tagged_in(root);
  const unsigned tag = OM_ask_object_tag(o);
  const unsigned id = OM_ask_object_id_of_object(o);
  const auto r = caught([&] { OM_force_set_object_id(o, tag + 1); });
  EXPECT_EQ(65, r.code) << r.message;
  EXPECT_EQ(tag, OM_ask_object_tag(o));
  EXPECT_EQ(id, OM_ask_object_id_of_object(o));
}

TEST_F(ObjectIdTest, IdsOfUntaggedObjectsAndZeroIdsAreRefusedWhenChecking) {
  MACH__checking_level = 1;
  OM_string_s* s = OM_create_string("untagged");
  const auto r = caught([&] { OM_ask_object_id_of_object(s); });
  EXPECT_EQ(580096, r.code);
  EXPECT_NE(std::string::npos, r.message.find("is not a tagged object"));
  OM_tagged_object_s* loose = tagged_in(nullptr);
  EXPECT_NE(std::string::npos,
            caught([&] { OM_ask_object_id_of_object(loose); }).message.find("object_id of object"));
  // The attribute records of the meta schema carry their fixed ids.
  EXPECT_EQ(ATT_isa > 0, OM_ask_object_id_of_attribute(OM_object_c, ATT_isa) > 0);
}

}  // namespace
