// Link sets holding real stubs: each stub member's reference names the set and the slot that
// hold it, and follows the member through the in-place rehash after a read and through every
// growth and shrink.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kelp/om/access/om_access_hooks.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_stub.h"
#include "kelp/om/refs/om_stub_private.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace {

class LinkSetRealStubTest : public testkit::om::MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    owner_class_ = OM_create_class(nullptr, OM_storable_object_c, "StubLinkOwner");
    peer_class_ = OM_create_class(nullptr, OM_storable_object_c, "StubLinkPeer");
    links_ = OM_create_attribute(owner_class_, "links", OM_relation_type, 0, nullptr, 0, -1);
    OM_initialise_class(owner_class_);
    OM_initialise_class(peer_class_);
    owner_ = OM_create_object(owner_class_);
    other_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "link_stub_other");
  }

  OM_link_set_vla_s* set() { return *OM__ask_link_set_field(owner_, links_, nullptr, false); }

  OM_stub_s* stub_with_tag() {
    const unsigned tag = TAG_create_tag_for_pointer(other_file_, ++next_id_, 0, nullptr);
    OM_stub_s* stub = OM__create_inter_file_stub(tag);
    TAG_set_tag_pointer(tag, stub);
    return stub;
  }

  // Each stub has exactly one reference, from the set's slot that holds it; the stubs and the
  // set check silently.
  void expect_references_follow(const std::vector<OM_stub_s*>& stubs, const char* when) {
    SCOPED_TRACE(when);
    OM_link_set_vla_s* s = set();
    EXPECT_NE(0, s->om_flags & OM_has_stub_references_flag);
    omtest::CapturedCheck check;
    EXPECT_EQ(0, OM__check_link_set(s, &check.control)) << check.text;
    for (OM_stub_s* stub : stubs) {
      const int slot = OM__index_in_link_set(s, stub);
      ASSERT_GE(slot, 0);
      OM_stub_reference_s* reference = OM__first_stub_reference(stub);
      ASSERT_NE(nullptr, reference);
      EXPECT_EQ((OM_object_s*)s, OM_ask_stubref_object(reference));
      EXPECT_EQ(OM__link_set_slot_offset(slot), OM_ask_stubref_offset(reference));
      EXPECT_EQ(nullptr, OM__next_stub_reference(stub, reference));
      EXPECT_EQ(0, OM__check_stub(stub, &check.control)) << check.text;
    }
  }

  int owner_class_ = 0, peer_class_ = 0, links_ = 0;
  OM_object_s* owner_ = nullptr;
  TAG_file_s* other_file_ = nullptr;
  unsigned next_id_ = 100;
};

TEST_F(LinkSetRealStubTest, StubReferencesFollowTheirMembersThroughRehashGrowthAndShrink) {
  const OM_attribute_s* record = OM_ask_attribute_p(owner_class_, links_);
  // As a reader leaves a set: its stubs in the first slots with their references, then the
  // set marked unhashed and rehashed in place.
  OM_link_set_vla_s* read = OM__create_link_set(16, owner_);
  OM__store_vla(owner_,
                (OM_variable_object_s**)OM__ask_link_set_field(owner_, links_, nullptr, false),
                (OM_variable_object_s*)read);
  std::vector<OM_stub_s*> stubs;
  for (int i = 0; i < 4; ++i) {
    stubs.push_back(stub_with_tag());
    OM__create_stub_reference((OM_object_s*)read, OM__link_set_slot_offset(i), stubs.back(), 0,
                              record, nullptr, false);
  }
  OM__mark_link_set_unhashed(read);
  OM__rehash_link_set(read);
  ASSERT_EQ(4, read->size);
  expect_references_follow(stubs, "after the rehash");

  // Growth: the 13th member moves every member into 32 slots.
  std::vector<OM_object_s*> peers;
  while (set() == read) {
    peers.push_back(OM_create_object(peer_class_));
    ASSERT_TRUE(OM_add_link(owner_, links_, peers.back()));
  }
  EXPECT_EQ(32, set()->number_of_elements);
  expect_references_follow(stubs, "after the growth");

  // Shrink: removals of plain members until tombstones outnumber members.
  OM_link_set_vla_s* large = set();
  for (size_t i = 0; set() == large; ++i) {
    ASSERT_LT(i, peers.size());
    ASSERT_TRUE(OM_remove_link(owner_, links_, peers[i]));
  }
  EXPECT_EQ(16, set()->number_of_elements);
  expect_references_follow(stubs, "after the shrink");

  // Removing a stub member drops its reference; the stub, left without one, goes with its tag.
  const unsigned tag = ((OM_stub_s*)stubs[0])->tag;
  ASSERT_TRUE(OM_remove_link(owner_, links_, stubs[0]));
  EXPECT_FALSE(TAG_allocated_tag(tag));
  stubs.erase(stubs.begin());
  // The rest go with the set.
  OM_remove_all_links(owner_, links_);
  EXPECT_EQ(nullptr, OM__first_inter_file_stub());
}

}  // namespace
