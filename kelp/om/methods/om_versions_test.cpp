// Version stamps, owner chains and the tombstone queries.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/sets/om_set.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::om::MetaWorldTest;

class VersionTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    versioned_class_ = OM_create_class(nullptr, OM_versioned_object_c, "test_versioned");
    sub_class_ = OM_create_class(nullptr, OM_subobject_c, "test_sub");
    // A stand-in for a file's root object: only its version is read.
    root_.assign(4096, 0);
  }
  void set_file_version(int16_t v) {
    // The version is written at the same dictionary offset from which the library reads it.
    std::memcpy(root_.data() + OM_ask_attribute_offset(OM_root_object_c, ATT_version), &v, sizeof v);
  }
  OM_versioned_object_s* versioned() {
    auto* o = (OM_versioned_object_s*)OM_create_object(versioned_class_);
    // Each object made here shares one root, so a single call of set_file_version changes the file
    // version for all of them.
    o->root_object = (OM_root_object_s*)root_.data();
    return o;
  }
  OM_subobject_s* sub(void* owner) {
    auto* o = (OM_subobject_s*)OM_create_object(sub_class_);
    // The owner is set directly, which lets a test build any chain, including one that starts from
    // NULL.
    o->subobject_owner = (OM_object_s*)owner;
    return o;
  }
  int versioned_class_ = 0;
  int sub_class_ = 0;
  std::vector<char> root_;
};

TEST_F(VersionTest, StampsFollowTheFilesVersion) {
  MACH__checking_level = 1;
  set_file_version(3);
  OM_versioned_object_s* o = versioned();
  // The first call writes 3 to both stamps and reports a change. The second finds the major stamp
  // already at 3 and writes nothing.
  EXPECT_TRUE(OM_set_major_version(o));
  EXPECT_FALSE(OM_set_major_version(o));
  EXPECT_EQ(3, OM_ask_major_version(o));
  EXPECT_EQ(3, OM_ask_minor_version(o));
  EXPECT_TRUE(OM_is_object_modified(o));
  EXPECT_FALSE(OM_had_minor_modification(o));
  // Only the file moves on. The stamps stay at 3 and 3, so the object no longer counts as modified
  // until it is stamped again.
  set_file_version(4);
  EXPECT_FALSE(OM_is_object_modified(o));
  EXPECT_TRUE(OM_set_minor_version(o));
  EXPECT_FALSE(OM_set_minor_version(o));
  EXPECT_EQ(3, OM_ask_major_version(o));
  EXPECT_EQ(4, OM_ask_minor_version(o));
  EXPECT_TRUE(OM_had_minor_modification(o));
  // A major version of 1 is never reported modified, even in version 1.
  set_file_version(1);
  EXPECT_TRUE(OM_set_major_version(o));
  EXPECT_FALSE(OM_is_object_modified(o));
}

TEST_F(VersionTest, AMajorVersionAboveTheMinorIsAnInternalErrorWithChecking) {
  OM_versioned_object_s* o = versioned();
  // The stamps are written by hand to get a major version above the minor one.
  o->major_version = 5;
  o->minor_version = 2;
  EXPECT_TRUE(OM_had_minor_modification(o));  // not checked
  // The same question answered true just before; with checking on it raises an error that names
  // both versions.
  MACH__checking_level = 1;
  const testkit::Raised e = testkit::raised([&] { OM_had_minor_modification(o); });
  EXPECT_NE(0, e.code);
  char text[128];
  std::snprintf(text, sizeof text, "Object &%p has major version 5 and minor version 2", (void*)o);
  EXPECT_NE(std::string::npos, e.message.find(text)) << e.message;
  // An object of another class is refused before anything is read.
  const testkit::Raised wrong = testkit::raised([&] { OM_set_major_version(OM_create_string("x")); });
  EXPECT_EQ(OM__code_bad_object, wrong.code);
}

TEST_F(VersionTest, OwnerChainsEndAtTheFirstObjectThatIsNoSubobject) {
  OM_string_s* top = OM_create_string("top");
  // Two chains are built: b to a to top, which ends at a string, and orphan_child to orphan, which
  // ends in NULL.
  OM_subobject_s* a = sub(top);
  OM_subobject_s* b = sub(a);
  OM_subobject_s* orphan = sub(nullptr);
  OM_subobject_s* orphan_child = sub(orphan);
  EXPECT_EQ((OM_object_s*)a, OM_ask_subobject_owner(b));
  EXPECT_EQ((OM_object_s*)top, OM_ask_top_object(b));
  EXPECT_EQ((OM_object_s*)top, OM_ask_top_object(top));
  EXPECT_EQ(nullptr, OM_ask_top_object(orphan_child));
  EXPECT_EQ(nullptr, OM_ask_top_object(nullptr));
  const struct {
    const void* owner;
    const void* object;
    bool answer;
  } rows[] = {
      {b, b, true},            // an object owns itself
      {top, top, true},
      {a, b, true},
      {top, b, true},
      {b, a, false},
      {nullptr, nullptr, true},
      {top, nullptr, false},
      {nullptr, orphan_child, true},  // the chain ends in a NULL owner
      {nullptr, b, false},            // the chain ends at a top object
      {orphan, orphan_child, true},
  };
  // The climb goes only upwards. For owner b and object a it passes from a to top and stops there,
  // so the answer is false.
  for (const auto& r : rows)
    EXPECT_EQ(r.answer, OM_is_an_owner(r.owner, r.object)) << r.owner << " " << r.object;
  // Checking is needed for this case, since without it the string would be read as if it were a
  // subobject.
  MACH__checking_level = 1;
  const testkit::Raised e = testkit::raised([&] { OM_ask_subobject_owner(top); });
  EXPECT_EQ(OM__code_bad_object, e.code);
}

TEST_F(VersionTest, TheTombstoneIsTheWorldsOne) {
  const OM_world_s* w = OM_ask_world();
  // The pointer must not be null, or the comparison that follows could pass with two null
  // pointers.
  ASSERT_NE(nullptr, w->tombstone);
  EXPECT_EQ(w->tombstone, OM_ask_tombstone());
  EXPECT_NE(0u, OM_ask_tombstone_tag());
  EXPECT_EQ(w->tombstone_tag, OM_ask_tombstone_tag());
  EXPECT_TRUE(OM_is_tombstone(w->tombstone));
  EXPECT_FALSE(OM_is_tombstone(nullptr));
  EXPECT_FALSE(OM_is_tombstone(OM_create_string("x")));
}

}  // namespace
