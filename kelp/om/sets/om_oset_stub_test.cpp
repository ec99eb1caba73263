// Ordered sets whose members are stubs: the references the reader makes into the table follow
// their members through rebuilds, resizes and deletions, and a member read for a stub is found
// at its new address.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "kelp/om/access/om_pointer.h"
#include "kelp/om/refs/om_ref_handlers_fixture.h"
#include "kelp/om/sets/om_oset.h"

namespace {

using om_ref_handlers_test::RefHandlersTest;

class OsetStubs : public RefHandlersTest {
 public:
  static int slot_offset(int slot) {
    return (int)(offsetof(OM_pointer_vla_s, values) + sizeof(void*) * (size_t)slot);
  }
  static const OM_attribute_s* table_attribute() {
    return OM_ask_attribute_p(OM_oset_c, ATT_table_object);
  }
  static int slot_of(const OM_oset_s* o, const void* member) {
    const OM_pointer_vla_s* t = o->table_object;
    for (int i = 0; i < t->number_of_elements; ++i)
      if (t->values[i] == member) return i;
    return -1;
  }
  // The reference the reader makes for a stub member in its slot.
  static void refer_from_slot(OM_oset_s* o, OM_stub_s* stub) {
    const int slot = slot_of(o, stub);
    ASSERT_GE(slot, 0);
    OM__make_stub_reference((OM_object_s*)o->table_object, slot_offset(slot), stub, 0,
                            table_attribute(), nullptr, false);
  }
  // A stub inserted into the set with its slot's reference.
  OM_stub_s* insert_stub(OM_oset_s* o) {
    OM_stub_s* stub = stub_with_tag();
    EXPECT_TRUE(OM_insert_into_oset(o, (OM_object_s*)stub));
    refer_from_slot(o, stub);
    return stub;
  }
  // The stub's one reference names the table slot that holds the stub.
  static std::string reference_mismatch(const OM_oset_s* o, OM_stub_s* stub) {
    OM_stub_reference_s* r = OM__first_stub_reference(stub);
    if (r == nullptr) return "no reference";
    if (r->object != (OM_object_s*)o->table_object) return "a reference on another array";
    const int slot = slot_of(o, stub);
    if (r->offset != slot_offset(slot))
      return "reference at offset " + std::to_string(r->offset) + ", member at offset " +
             std::to_string(slot_offset(slot));
    return "";
  }
  // Each object is held once and found; the set's own check is clean.
  static void expect_holds(OM_oset_s* o, const std::vector<OM_object_s*>& members) {
    std::multiset<const void*> held;
    for (int i = 0; i < o->table_object->number_of_elements; ++i) {
      const void* v = o->table_object->values[i];
      if (v != nullptr && !OM_is_tombstone(v)) held.insert(v);
    }
    EXPECT_EQ(members.size(), held.size());
    for (OM_object_s* m : members) {
      EXPECT_EQ(1u, held.count(m));
      EXPECT_TRUE(OM_is_member_of_oset(o, m));
    }
    EXPECT_EQ((int)members.size(), OM_sizeof_oset(o));
    std::string text;
    OM_check_control_s control = om_stub_test::string_control(&text);
    OM__check_oset(o, &control);
    EXPECT_EQ("", text);
  }
};

// The reader fills the table in file order and makes the references there; the rebuild moves
// each member to its hashed slot, and its reference with it.
TEST_F(OsetStubs, TheRebuildAfterAReadMovesEachStubMembersReference) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_stub_s*> stubs;
  OM__log_if_unlogged((OM_object_s*)o->table_object);
  for (int i = 0; i < 8; ++i) {
    stubs.push_back(stub_with_tag());
    OM__make_stub_reference((OM_object_s*)o->table_object, slot_offset(i), stubs.back(), 0,
                            table_attribute(), nullptr, false);
  }
  OM__log_if_unlogged((OM_object_s*)o);
  o->size = o->count = 8;

  OM_rebuild_oset(o);

  for (OM_stub_s* s : stubs) EXPECT_EQ("", reference_mismatch(o, s));
  std::vector<OM_object_s*> read;
  for (OM_stub_s* s : stubs) {
    read.push_back(holder());
    OM__resolve_stub_references(s, read.back(), false);
  }
  expect_holds(o, read);
  check_world();
}

// A growth and a shrink make a new table; the stub members' references move to it.
TEST_F(OsetStubs, AResizeMovesTheStubMembersReferencesToTheNewTable) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_stub_s*> stubs;
  for (int i = 0; i < 3; ++i) stubs.push_back(insert_stub(o));
  std::vector<OM_object_s*> others;
  for (int i = 0; i < 20; ++i) {
    others.push_back(holder());
    OM_insert_into_oset(o, others.back());
  }
  ASSERT_EQ(32, o->table_object->number_of_elements);
  for (OM_stub_s* s : stubs) EXPECT_EQ("", reference_mismatch(o, s));
  // Deleting most of the others shrinks the table again.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(OM_delete_from_oset(o, others[i]));
  others.erase(others.begin(), others.begin() + 18);
  ASSERT_EQ(16, o->table_object->number_of_elements);
  for (OM_stub_s* s : stubs) EXPECT_EQ("", reference_mismatch(o, s));

  std::vector<OM_object_s*> members = others;
  for (OM_stub_s* s : stubs) {
    members.push_back(holder());
    OM__resolve_stub_references(s, members.back(), false);
  }
  expect_holds(o, members);
  EXPECT_EQ(0, OM_check_storage());
  check_world();
}

// A stub member taken out of the set lets go of its reference: reading its object later does not
// bring it back, while the stub's other referencers still get the object.
TEST_F(OsetStubs, AStubMemberDeletedOrClearedStaysOutWhenItsObjectIsRead) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "delete all" : "delete one");
    OM_oset_s* o = OM_create_oset();
    OM_stub_s* stub = insert_stub(o);
    OM_object_s* h = holder();
    refer(h, c_.ptr, stub);
    OM_object_s* other = holder();
    OM_insert_into_oset(o, other);
    if (all)
      OM_delete_all_from_oset(o);
    else
      EXPECT_TRUE(OM_delete_from_oset(o, (OM_object_s*)stub));

    OM_object_s* read = holder();
    OM__resolve_stub_references(stub, read, false);

    EXPECT_EQ(read, OM_ask_pointer(h, c_.ptr));
    EXPECT_FALSE(OM_is_member_of_oset(o, read));
    expect_holds(o, all ? std::vector<OM_object_s*>{} : std::vector<OM_object_s*>{other});
    int n = -1;
    OM_object_s** flat = nullptr;
    OM_flatten_oset(o, &n, &flat);
    EXPECT_EQ(all ? 0 : 1, n);
    if (flat != nullptr) SM_free(flat);
    check_world();
  }
}

// The object read for a stub member takes the stub's slot at another address: the set finds it,
// walks it, refuses it a second time and deletes it.
TEST_F(OsetStubs, AMemberReadForAStubIsFoundWalkedAndDeleted) {
  OM_oset_s* o = OM_create_oset();
  std::vector<OM_stub_s*> stubs;
  for (int i = 0; i < 6; ++i) stubs.push_back(insert_stub(o));
  std::vector<OM_object_s*> read;
  for (OM_stub_s* s : stubs) {
    read.push_back(holder());
    OM__resolve_stub_references(s, read.back(), false);
  }
  expect_holds(o, read);
  std::set<OM_object_s*> walked;
  for (OM_object_s* m = OM_next_member_of_oset(o, nullptr); m != nullptr;
       m = OM_next_member_of_oset(o, m))
    walked.insert(m);
  EXPECT_EQ(std::set<OM_object_s*>(read.begin(), read.end()), walked);
  for (OM_object_s* m : read) EXPECT_FALSE(OM_insert_into_oset(o, m));
  for (OM_object_s* m : read) EXPECT_TRUE(OM_delete_from_oset(o, m));
  expect_holds(o, {});
  check_world();
}

// The tombstone marks deleted slots and is never a member, even where it lies on its own probe.
TEST_F(OsetStubs, TheTombstoneIsNeverDeletedFromAnOset) {
  OM_oset_s* o = OM_create_oset();
  const void* tombstone = OM_ask_tombstone();
  const uint32_t mark_slot = MACH_hash_address_unbounded(tombstone) & 15u;
  OM_object_s* first = nullptr;
  std::vector<OM_object_s*> spare;
  while (first == nullptr) {
    OM_object_s* m = holder();
    if ((MACH_hash_address_unbounded(m) & 15u) == mark_slot)
      first = m;
    else
      spare.push_back(m);
    ASSERT_LT(spare.size(), 5000u);
  }
  ASSERT_TRUE(OM_insert_into_oset(o, first));
  for (int i = 0; i < 11; ++i) {
    if (i >= (int)spare.size()) spare.push_back(holder());
    ASSERT_TRUE(OM_insert_into_oset(o, spare[i]));
  }
  ASSERT_EQ((int)mark_slot, slot_of(o, first));
  ASSERT_TRUE(OM_delete_from_oset(o, first));

  EXPECT_FALSE(OM_delete_from_oset(o, (OM_object_s*)tombstone));
  EXPECT_EQ(11, OM_sizeof_oset(o));
  expect_holds(o, std::vector<OM_object_s*>(spare.begin(), spare.begin() + 11));
}

}  // namespace
