// Tag sets: members addressed by tag, the walk by tags, and the four functions by name.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/sm/sm.h"
#include "kelp/str/str.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

class TagSetTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    root_ = OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "tags"));
    member_class_ = OM_create_class(nullptr, OM_tagged_object_c, "tag_set_member");
  }
  unsigned tagged() {
    auto* o = (OM_tagged_object_s*)OM_create_object(member_class_);
    OM_init_tagged_object(o, root_);
    return OM_ask_object_tag(o);
  }
  std::vector<unsigned> tagged_n(int n) {
    std::vector<unsigned> v;
    for (int i = 0; i < n; ++i) v.push_back(tagged());
    return v;
  }
  OM_root_object_s* root_ = nullptr;
  int member_class_ = 0;
};

TEST_F(TagSetTest, ATagSetIsATwoHashSetOfTheFourNamedFunctions) {
  OM_set_s* set = OM_create_tag_set(root_);
  ASSERT_EQ(OM_2hash_set_c, set->isa);
  EXPECT_EQ(root_, set->root_object);
  const auto* h = (const OM_2hash_set_s*)set;
  const struct {
    const OM_function_s* f;
    const char* name;
  } rows[] = {{&h->lookup_compare, "OM__tag_set_lookup_compare"},
              {&h->object_compare, "OM_set_compare_identity"},
              {&h->key_hash, "OM__tag_set_key_hash"},
              {&h->object_hash, "OM__tag_set_object_hash"}};
  for (const auto& r : rows) {
    EXPECT_STREQ(r.name, r.f->name);
    EXPECT_EQ(OM_lookup_function(r.name), r.f->function) << r.name;
    EXPECT_NE(nullptr, r.f->function) << r.name;
  }
  EXPECT_EQ((OM_function_fn_t)(void (*)(void))OM_set_compare_identity,
            h->object_compare.function);
  // The key hash is the int hash of the tag; the object hash that of the member's tag.
  const unsigned tag = tagged();
  using Hash = uint32_t (*)(const void*);
  EXPECT_EQ(OM_hash_int((int)tag),
            ((Hash)(void (*)(void))h->key_hash.function)(&tag));
  EXPECT_EQ(OM_hash_int((int)tag),
            ((Hash)(void (*)(void))h->object_hash.function)(TAG_ask_pointer_of_tag(tag)));
}

TEST_F(TagSetTest, InsertingATagTwiceInsertsItOnce) {
  OM_set_s* set = OM_create_tag_set(root_);
  const unsigned a = tagged(), b = tagged();
  EXPECT_TRUE(OM_insert_into_tag_set(set, a));
  EXPECT_FALSE(OM_insert_into_tag_set(set, a));
  EXPECT_EQ(1, OM_sizeof_set(set));
  EXPECT_TRUE(OM_is_member_of_tag_set(set, a));
  EXPECT_FALSE(OM_is_member_of_tag_set(set, b));
  EXPECT_FALSE(OM_delete_from_tag_set(set, b));
  EXPECT_TRUE(OM_delete_from_tag_set(set, a));
  EXPECT_FALSE(OM_is_member_of_tag_set(set, a));
  EXPECT_EQ(0, OM_sizeof_set(set));
}

// The lookup hashes and compares tags: a member is found although its tag no longer leads to
// it.
TEST_F(TagSetTest, MembershipIsFoundByTheTagWithoutResolvingIt) {
  OM_set_s* set = OM_create_tag_set(nullptr);
  const std::vector<unsigned> tags = tagged_n(20);
  for (unsigned t : tags) ASSERT_TRUE(OM_insert_into_tag_set(set, t));
  void* object = TAG_ask_pointer_of_tag(tags[7]);
  TAG_set_tag_pointer(tags[7], nullptr);
  EXPECT_TRUE(OM_is_member_of_tag_set(set, tags[7]));
  TAG_set_tag_pointer(tags[7], object);
}

TEST_F(TagSetTest, WalkingByTagsVisitsEveryMemberOnceAndEndsWithZero) {
  OM_set_s* set = OM_create_tag_set(root_);
  const std::vector<unsigned> tags = tagged_n(25);
  for (unsigned t : tags) OM_insert_into_tag_set(set, t);
  std::vector<unsigned> walked;
  for (unsigned t = OM_next_member_of_tag_set(set, NULL_TAG); t != 0;
       t = OM_next_member_of_tag_set(set, t))
    walked.push_back(t);
  EXPECT_EQ(25u, walked.size());
  EXPECT_EQ(std::set<unsigned>(tags.begin(), tags.end()),
            std::set<unsigned>(walked.begin(), walked.end()));

  int count = 0;
  unsigned* flat = nullptr;
  OM_flatten_tag_set(set, &count, &flat);
  ASSERT_EQ(25, count);
  EXPECT_EQ(walked, std::vector<unsigned>(flat, flat + count));  // the set's own order
  SM_free(flat);

  std::vector<unsigned> seen;
  auto keep_until_10 = [](unsigned tag, void* data) {
    auto* v = (std::vector<unsigned>*)data;
    v->push_back(tag);
    return v->size() == 10;
  };
  EXPECT_TRUE(OM_for_all_in_tag_set(set, keep_until_10, &seen));
  EXPECT_EQ(std::vector<unsigned>(walked.begin(), walked.begin() + 10), seen);
}

TEST_F(TagSetTest, AnEmptyTagSetFlattensToNothing) {
  OM_set_s* set = OM_create_tag_set(root_);
  int count = -1;
  unsigned* flat = (unsigned*)&count;  // a value the call must replace
  OM_flatten_tag_set(set, &count, &flat);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, flat);
  EXPECT_EQ(0u, OM_next_member_of_tag_set(set, NULL_TAG));
}

// A tag that leads to no object: at every checking level, since a walk that started again
// from the first member would never end, and a null member would read as an empty slot.
TEST_F(TagSetTest, ATagThatResolvesToNothingIsRefused) {
  OM_set_s* set = OM_create_tag_set(root_);
  const unsigned member = tagged();
  OM_insert_into_tag_set(set, member);
  const unsigned nothing = OM_ask_tombstone_tag();
  ASSERT_EQ(nullptr, TAG_ask_pointer_of_tag(nothing));
  char text[64];
  std::snprintf(text, sizeof text, "Tag %u resolves to NULL", nothing);
  for (int level : {1, 0}) {
    MACH__checking_level = level;
    for (auto call : {+[](OM_set_s* s, unsigned t) { OM_next_member_of_tag_set(s, t); },
                      +[](OM_set_s* s, unsigned t) { OM_insert_into_tag_set(s, t); }}) {
      const auto r = caught([&] { call(set, nothing); });
      EXPECT_NE(0, r.code) << level;
      EXPECT_NE(std::string::npos, r.message.find(text)) << r.message;
    }
    EXPECT_FALSE(OM_delete_from_tag_set(set, nothing));
  }
  EXPECT_EQ(1, OM_sizeof_set(set));
}

// A set read back from a file holds its functions' names only: the tag sets' and the identity
// sets' names find their functions, each family in its own roles; a name of the other family
// in a place is as good as unknown, and nothing is called.
TEST_F(TagSetTest, NamesReadBackFindTheirFunctionsOnlyInTheirOwnFamily) {
  const auto by_name = [](const char* a, const char* b, const char* c, const char* d) {
    return OM_create_2hash_set(nullptr, {a, nullptr}, {b, nullptr}, {c, nullptr}, {d, nullptr}, 0);
  };
  const unsigned tag = tagged();
  OM_object_s* object = (OM_object_s*)TAG_ask_pointer_of_tag(tag);

  OM_set_s* tags = by_name("OM__tag_set_lookup_compare", "OM_set_compare_identity",
                           "OM__tag_set_key_hash", "OM__tag_set_object_hash");
  EXPECT_TRUE(OM_insert_into_tag_set(tags, tag));
  EXPECT_TRUE(OM_is_member_of_tag_set(tags, tag));

  OM_set_s* identity = by_name("OM_set_lookup_identity", "OM_set_compare_identity",
                               "OM_hash_identity", "OM_hash_identity");
  EXPECT_EQ(nullptr, OM_insert_into_set(identity, object));
  EXPECT_EQ(object, OM_lookup_in_set(identity, object));

  const struct {
    const char* names[4];
    const char* refused;
  } rows[] = {
      // The identity lookup in a tag set would compare a tag's address with the member's.
      {{"OM_set_lookup_identity", "OM_set_compare_identity", "OM__tag_set_key_hash",
        "OM__tag_set_object_hash"},
       "OM_set_lookup_identity"},
      // The tag key hash as an identity set's would read an object as a tag.
      {{"OM_set_lookup_identity", "OM_set_compare_identity", "OM__tag_set_key_hash",
        "OM_hash_identity"},
       "OM__tag_set_key_hash"},
      // Roles swapped within the tag family.
      {{"OM__tag_set_lookup_compare", "OM_set_compare_identity", "OM__tag_set_object_hash",
        "OM__tag_set_key_hash"},
       "OM__tag_set_object_hash"},
  };
  for (const auto& r : rows) {
    OM_set_s* set = by_name(r.names[0], r.names[1], r.names[2], r.names[3]);
    const auto raised = caught([&] { OM_insert_into_set(set, object); });
    EXPECT_EQ(580082, raised.code) << r.refused;
    EXPECT_EQ(0, set->size);
    const std::string text = std::string("No function \"");
    EXPECT_NE(std::string::npos, raised.message.find(text)) << raised.message;
  }
}

}  // namespace
