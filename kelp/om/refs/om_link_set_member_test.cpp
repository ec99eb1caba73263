// Link sets whose members change identity: a member unloaded to a stub, the stub resolved to the
// object read again, and a stub member transferred to a new stub of another file. The set keeps
// each member once, in the slot its hash leads to, and each stub's reference on that slot.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_link_set_private.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"

namespace {

using om_ref_handlers_test::RefHandlersTest;

class LinkSetMembers : public RefHandlersTest {
 public:
  void SetUp() override {
    RefHandlersTest::SetUp();
    owner_class_ = OM_create_class(nullptr, OM_tagged_object_c, "LinkMembersOwner");
    members_ = OM_create_attribute(owner_class_, "members", OM_relation_type, 0, nullptr, 0, -1);
    OM_initialise_class(owner_class_);
    a_ = (OM_object_s*)OM_create_object(owner_class_);
    OM_init_tagged_object((OM_tagged_object_s*)a_, root_);
  }
  OM_link_set_vla_s* set() const { return *OM__ask_link_set_field(a_, members_, nullptr, false); }
  const OM_attribute_s* record() const { return OM_ask_attribute_p(owner_class_, members_); }

  std::string check_text() const {
    std::string text;
    OM_check_control_s control = om_stub_test::string_control(&text);
    OM__check_link_set(set(), &control);
    return text;
  }
  // Every slot is empty, the mark, or one of the members, each held once.
  void expect_slots_hold(const std::vector<const void*>& members) const {
    std::multiset<const void*> held;
    const OM_link_set_vla_s* s = set();
    for (int i = 0; i < s->number_of_elements; ++i) {
      const void* v = s->values[i];
      if (v != nullptr && v != (const void*)OM_ask_tombstone()) held.insert(v);
    }
    EXPECT_EQ(members.size(), held.size());
    for (const void* m : members) {
      EXPECT_EQ(1u, held.count(m));
      EXPECT_TRUE(OM_has_link(a_, members_, m));
    }
    EXPECT_EQ((int)members.size(), OM_ask_link_count(a_, members_));
    EXPECT_EQ("", check_text());
  }
  // The stub's one reference names the slot of the set that holds it.
  void expect_reference_on_its_slot(OM_stub_s* stub) const {
    OM_stub_reference_s* r = OM__first_stub_reference(stub);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ((OM_object_s*)set(), r->object);
    EXPECT_EQ(OM__link_set_slot_offset(OM__index_in_link_set(set(), stub)), r->offset);
    EXPECT_EQ(nullptr, OM__next_stub_reference(stub, r));
  }
  // Six objects of the other root in the owner's set.
  std::vector<OM_object_s*> link_six() {
    std::vector<OM_object_s*> m;
    for (unsigned id = 41; id <= 46; ++id) {
      m.push_back(holder_in(other_root_, id));
      EXPECT_TRUE(OM_add_link(a_, members_, m.back()));
    }
    return m;
  }

  int owner_class_ = 0, members_ = 0;
  OM_object_s* a_ = nullptr;
};

// Unloading a member puts its stub where the stub's hash leads; reading the member again puts it
// back the same way.
TEST_F(LinkSetMembers, AMemberUnloadedToAStubIsFoundAndComesBackWhenRead) {
  std::vector<OM_object_s*> m = link_six();
  OM_object_s* m2 = m[2];
  const unsigned tag = OM_ask_object_tag(m2);
  OM_object_s* referencing[] = {a_};

  OM__unload_references_to_object(m2, other_root_, 1, referencing);

  auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
  ASSERT_TRUE(OM_is_stub(stub));
  EXPECT_TRUE(OM_has_link(a_, members_, stub));
  expect_slots_hold({m[0], m[1], stub, m[3], m[4], m[5]});
  expect_reference_on_its_slot(stub);

  om_ref_handlers_test::bring_back_under_tag(m2, tag);
  OM__resolve_stub_references(stub, m2, false);

  expect_slots_hold({m[0], m[1], m2, m[3], m[4], m[5]});
  check_world();
}

// A stub that sits in a member's slot where its hash does not lead (written there in place) is
// still replaced by the object read for it: its slot becomes the mark and the object goes in.
TEST_F(LinkSetMembers, AStubOutOfItsHashedSlotIsReplacedWhenResolved) {
  std::vector<OM_object_s*> m = link_six();
  OM_link_set_vla_s* s = set();
  const int i = OM__index_in_link_set(s, m[2]);
  // A stub whose hash does not lead to the slot, written over the member as a field store does.
  const auto probe_meets_slot = [&](const void* p) {
    const uint32_t n = (uint32_t)s->number_of_elements;
    const uint32_t h = MACH_hash_address_unbounded(p);
    const uint32_t step = ((h / n) & (n - 1)) | 1u;
    for (uint32_t slot = h & (n - 1), k = 0; k < n; ++k, slot = (slot + step) & (n - 1)) {
      if ((int)slot == i) return true;
      if (s->values[slot] == nullptr) return false;
    }
    return false;
  };
  OM_stub_s* stub = nullptr;
  for (int tries = 0; stub == nullptr; ++tries) {
    ASSERT_LT(tries, 1000);
    OM_stub_s* candidate = stub_with_tag();
    if (!probe_meets_slot(candidate)) stub = candidate;
  }
  OM__make_stub_reference((OM_object_s*)s, OM__link_set_slot_offset(i), stub, 0, record(),
                          nullptr, false);
  ASSERT_EQ((OM_object_s*)stub, s->values[i]);

  OM_object_s* read = holder_in(other_root_, 20);
  OM__resolve_stub_references(stub, read, false);

  EXPECT_EQ((OM_object_s*)OM_ask_tombstone(), s->values[i]);
  expect_slots_hold({m[0], m[1], read, m[3], m[4], m[5]});
}

// A transfer to a file not loaded moves each stub member to a new stub of that file; the set
// holds each new stub once, and its reference on the slot that holds it.
TEST_F(LinkSetMembers, ATransferKeepsEachNewStubOnceWithItsReference) {
  give_saves(other_root_, 2);
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "link_third");
  OM_link_set_vla_s* s = OM__create_link_set(16, a_);
  OM__store_vla(a_, (OM_variable_object_s**)OM__ask_link_set_field(a_, members_, nullptr, false),
                (OM_variable_object_s*)s);
  std::vector<unsigned> sub_file_ids;
  for (int k = 0; k < 3; ++k) {
    OM_stub_s* stub = stub_with_tag();
    sub_file_ids.push_back(TAG_ask_sub_file_id_of_tag(stub->tag));
    const int slot = OM__insert_in_link_set(s, nullptr, stub);
    ASSERT_GE(slot, 0);
    OM_file_history_s* h = OM__create_file_history_of_root(other_root_, other_file_);
    OM__make_stub_reference((OM_object_s*)s, OM__link_set_slot_offset(slot), stub, 0, record(), h,
                            false);
  }
  ASSERT_EQ("", check_text());

  OM_transfer_stubs(root_, other_file_, third, nullptr, nullptr);

  std::vector<const void*> now;
  for (unsigned id : sub_file_ids) {
    const unsigned tag = TAG_ask_tag_of_handle_info_tol(third, id, 0);
    ASSERT_NE(0u, tag);
    auto* stub = (OM_stub_s*)TAG_ask_pointer_of_tag(tag);
    ASSERT_TRUE(OM_is_stub(stub));
    now.push_back(stub);
    expect_reference_on_its_slot(stub);
  }
  expect_slots_hold(now);
  check_world();
}

}  // namespace
