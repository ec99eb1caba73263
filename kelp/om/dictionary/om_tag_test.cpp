// Object tags: lazy allocation, the refusals, the tag callbacks and moving a tag.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root_private.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;
using namespace testkit::om;

class TagTest : public MetaWorldTest {
 protected:
  // Gives the root a tag file of its own in the object manager's data manager; objects placed
  // under this root take their tags from that file.
  OM_root_object_s* root_named(const char* name) {
    return OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), name));
  }
  // Class id 0 stands for OM_tombstone_c, used here as a ready tagged class. A null in_file leaves
  // the object without a root that could supply a tag.
  OM_tagged_object_s* tagged_in(const void* in_file, int class_id = 0) {
    auto* o = (OM_tagged_object_s*)OM_create_object(class_id != 0 ? class_id : OM_tombstone_c);
    OM_init_tagged_object(o, in_file);
    return o;
  }
};

TEST_F(TagTest, TheDataManagerIsRegisteredAsOM) {
  unsigned char dm = 0;
  ASSERT_TRUE(TAG_ask_dm_of_name_tol("OM", &dm));
  EXPECT_EQ(OM_ask_tag_data_manager_id(), dm);
  EXPECT_EQ(TAG_file, TAG_ask_location_of_dm(dm));
}

TEST_F(TagTest, ATagIsTakenLazilyAndOnce) {
  OM_root_object_s* root = root_named("lazy");
  OM_tagged_object_s* o = tagged_in(root);
  // Later counts are compared with this starting value, so the test does not assume that the new
  // file is empty.
  const int before = TAG_ask_num_tags_in_file(root->file_id);
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(o));
  EXPECT_EQ(0, o->om_flags & OM_owns_tag_flag);
  EXPECT_EQ(before, TAG_ask_num_tags_in_file(root->file_id));
  const unsigned tag = OM_ask_object_tag(o);
  EXPECT_NE(0u, tag);
  // The first call set the owning flag, so this one returns the stored tag, and the file grows by
  // one tag in total.
  EXPECT_EQ(tag, OM_ask_object_tag(o));
  EXPECT_EQ(tag, OM_ask_object_tag_noalloc(o));
  EXPECT_EQ(before + 1, TAG_ask_num_tags_in_file(root->file_id));
  EXPECT_EQ(o, TAG_ask_pointer_of_tag(tag));
  EXPECT_TRUE(OM_is_tag_loaded(tag));
  EXPECT_EQ(0u, OM_ask_object_tag(nullptr));
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(nullptr));
}

TEST_F(TagTest, AnObjectWithoutATagFileCannotTakeATag) {
  OM_tagged_object_s* loose = tagged_in(nullptr);
  OM_root_object_s* fileless = OM_create_root_object(nullptr, nullptr);
  OM_tagged_object_s* in_fileless = tagged_in(fileless);
  // Two routes lead to the same refusal: no root object at all, and a root whose file_id is null.
  // The allocation raises before it sets a flag, so the query that does not allocate still answers
  // 0.
  for (OM_tagged_object_s* o : {loose, in_fileless}) {
    const auto r = caught([&] { OM_ask_object_tag(o); });
    EXPECT_EQ(580025, r.code);
    EXPECT_NE(std::string::npos, r.message.find("has no valid file_root"));
    EXPECT_EQ(0u, OM_ask_object_tag_noalloc(o));
  }
  OM_string_s* s = OM_create_string("untagged");
  const auto r = caught([&] { OM_allocate_object_tag(s); });
  EXPECT_EQ(580026, r.code);
  EXPECT_NE(std::string::npos, r.message.find("(a OM_string) is not a subclass of OM_tagged_object_c"));
  // An address outside the heap must be refused by the pointer check, before its memory is read as
  // an object with a class. The string above is a valid object and gets as far as the class check.
  int on_stack = 0;
  const auto wild = caught([&] { OM_allocate_object_tag(&on_stack); });
  EXPECT_EQ(580026, wild.code);
  EXPECT_NE(std::string::npos, wild.message.find("invalid object pointer"));
}

struct Events {
  std::vector<std::pair<int, unsigned>> seen;
};

// Other tag events are dropped, so the test can expect exactly two entries even though a tag is
// also created while the callback is registered.
void record(TAG_event_t event, unsigned tag, void* data) {
  if (event == TAG_EVENT_BEFORE_REPLACE || event == TAG_EVENT_AFTER_REPLACE)
    ((Events*)data)->seen.emplace_back((int)event, tag);
}

TEST_F(TagTest, ReplacingMovesTheTagBetweenTheTwoEvents) {
  OM_root_object_s* root = root_named("replace");
  OM_tagged_object_s* a = tagged_in(root);
  OM_tagged_object_s* b = tagged_in(root);
  Events events;
  const int id = TAG_register_event_cb(record, &events);
  const unsigned tag = OM_ask_object_tag(a);
  OM_replace_object_tag(a, b);
  // The callback holds the address of the local events, so it is unregistered before an assertion
  // can leave the function.
  TAG_unregister_event_cb(id);
  ASSERT_EQ(2u, events.seen.size());
  EXPECT_EQ(std::make_pair((int)TAG_EVENT_BEFORE_REPLACE, tag), events.seen[0]);
  EXPECT_EQ(std::make_pair((int)TAG_EVENT_AFTER_REPLACE, tag), events.seen[1]);
  EXPECT_EQ(tag, OM_ask_object_tag_noalloc(b));
  EXPECT_EQ(b, TAG_ask_pointer_of_tag(tag));
  EXPECT_EQ(0, a->om_flags & OM_owns_tag_flag);
  // The old object's tag field is not cleared by the move; it answers 0 because it no longer has
  // the owning flag.
  EXPECT_EQ(0u, OM_ask_object_tag_noalloc(a));
}

TEST_F(TagTest, TheVersionCallbackAnswersMajorVersionsOnly) {
  EXPECT_NE(std::string::npos, caught([] { OM__tag_version_of_object(nullptr); })
                                   .message.find("asking version of NULL object"));
  OM_tagged_object_s* plain = tagged_in(nullptr);
  // A tagged object outside the versioned classes has no major version, and the callback answers 0
  // without reading a field.
  EXPECT_EQ(0u, OM__tag_version_of_object(plain));
  const int versioned = OM_create_class(nullptr, OM_versioned_object_c, "VersionedThing");
  OM_object_s* v = OM_create_object(versioned);
  const int16_t major = 7;
  // The two bytes are written at the attribute's offset in the derived class, while the callback
  // reads at the offset in OM_versioned_object_c; the 7 comes back because both offsets agree.
  std::memcpy((char*)v + OM_ask_attribute_offset(versioned, ATT_major_version), &major, sizeof major);
  EXPECT_EQ(7u, OM__tag_version_of_object(v));
}

}  // namespace
