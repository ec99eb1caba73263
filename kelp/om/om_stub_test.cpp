// Stubs and their references: creation, the fields they write and clear, the world's list and
// its walk, the stub-created event and the check of a stub.

#include <gtest/gtest.h>

#include <vector>

#include <cstddef>

#include "kelp/error/error.h"
#include "kelp/om/om_access.h"
#include "kelp/om/om_access_hooks.h"
#include "kelp/om/om_delete.h"
#include "kelp/om/om_pointer.h"
#include "kelp/om/om_stub_fixture.h"
#include "testkit/kelp_test.h"

namespace om_stub_test {
namespace {

using StubReferences = StubTest;

TEST_F(StubReferences, APointerFieldTakesTheStubAndGivesItBackWhenTheReferenceGoes) {
  OM_object_s* a = holder();
  OM_stub_s* stub = stub_with_tag();
  const unsigned tag = stub->tag;
  const int stubs = instances(OM_stub_c);
  const int refs = instances(OM_stub_reference_c);

  OM_stub_reference_s* ref = refer(a, c_.ptr, stub, 3);
  ASSERT_NE(nullptr, ref);
  EXPECT_EQ(stub, pointer_at(a, offset(c_.ptr)));
  EXPECT_NE(0, a->om_flags & OM_has_stub_references_flag);
  EXPECT_EQ(ref, OM__ask_stub_reference(stub, a, offset(c_.ptr)));
  EXPECT_EQ(3, OM_ask_stub_reference_version(stub, a, offset(c_.ptr)));
  EXPECT_EQ(a, OM_ask_stubref_object(ref));
  EXPECT_EQ(offset(c_.ptr), OM_ask_stubref_offset(ref));
  EXPECT_EQ(c_.ptr, OM_ask_stubref_attribute_id(ref));
  EXPECT_FALSE(OM_ask_stubref_reference_by_tag(ref));
  EXPECT_EQ(refs + 1, instances(OM_stub_reference_c));
  EXPECT_TRUE(OM_is_object_locked((OM_object_s*)stub));
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));

  // The last reference of an inter-file stub takes the stub and its tag along.
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr));
  EXPECT_EQ(nullptr, pointer_at(a, offset(c_.ptr)));
  EXPECT_EQ(refs, instances(OM_stub_reference_c));
  EXPECT_EQ(stubs - 1, instances(OM_stub_c));
  EXPECT_FALSE(TAG_allocated_tag(tag));
  EXPECT_EQ(nullptr, OM_ask_world()->inter_file_stubs);
}

TEST_F(StubReferences, TheStubCheckAndTheTagManagerCountAStubAsNotLoaded) {
  OM_stub_s* stub = stub_with_tag();
  EXPECT_TRUE(OM_is_stub(stub));
  EXPECT_FALSE(OM_is_stub(nullptr));
  EXPECT_FALSE(OM_is_stub(root_));
  EXPECT_FALSE(OM_is_tag_loaded(stub->tag));
  EXPECT_FALSE(TAG_ask_tag_loaded(stub->tag));
  EXPECT_EQ(-1, OM_ask_stub_object_class(stub));
  OM_object_s* a = holder();
  EXPECT_TRUE(OM_is_tag_loaded(OM_ask_object_tag(a)));
}

// The array resize and the deletion worker reach the real stub references now.
TEST_F(StubReferences, ArrayRemovalAndDeletionReleaseAndReKeyTheReferences) {
  OM_object_s* a = holder();
  OM_stub_s* gone = stub_with_tag();
  OM_stub_s* kept = stub_with_tag();
  const unsigned gone_tag = gone->tag;
  const int stubs = instances(OM_stub_c);
  const int refs = instances(OM_stub_reference_c);
  OM_set_array_length(a, c_.ptrs, 3, 0, nullptr);
  auto* v = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
  const int first = (int)offsetof(OM_pointer_vla_s, values);
  const int step = (int)sizeof(void*);
  OM__make_stub_reference((OM_object_s*)v, first, gone, 0, att(c_.ptrs), nullptr, false);
  OM__make_stub_reference((OM_object_s*)v, first + 2 * step, kept, 0, att(c_.ptrs), nullptr, false);
  EXPECT_EQ(refs + 2, instances(OM_stub_reference_c));

  OM_remove_elems(a, c_.ptrs, 0, 1, 0, nullptr);
  // The removed element took its reference and, as the last one, its stub and tag along.
  EXPECT_EQ(refs + 1, instances(OM_stub_reference_c));
  EXPECT_EQ(stubs - 1, instances(OM_stub_c));
  EXPECT_FALSE(TAG_allocated_tag(gone_tag));
  auto* w = (OM_pointer_vla_s*)pointer_at(a, offset(c_.ptrs));
  ASSERT_EQ(2, w->number_of_elements);
  EXPECT_EQ(kept, w->values[1]);
  OM_stub_reference_s* moved = OM__ask_stub_reference(kept, w, first + step);
  ASSERT_NE(nullptr, moved);
  EXPECT_EQ(moved, kept->referencers);
  EXPECT_EQ(0, OM__check_stub(kept, nullptr));

  OM_delete_object(a);
  EXPECT_EQ(refs, instances(OM_stub_reference_c));
  EXPECT_EQ(stubs - 2, instances(OM_stub_c));
}

}  // namespace
}  // namespace om_stub_test
