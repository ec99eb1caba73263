// The world checker over root object groups: a reference across groups that its attribute does
// not allow, and the counts of the references between groups recounted by a world check.

#include <gtest/gtest.h>

#include <string>

#include "kelp/bpm/bpm.h"
#include "kelp/om/check/om_check_private.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_map_test_util.h"
#include "kelp/om/maps/om_rog.h"
#include "kelp/om/sets/om_set_testutil.h"
#include "kelp/tag/tag_groups.h"
#include "testkit/kelp_test.h"

namespace {

// With only this flag, a reference into another group is reported; with kInterPart it may cross.
constexpr int kInterFile = 0x2000000;
constexpr int kInterPart = 0x40000000;

// Uses %p so the result can be matched inside the checker's text; callers put the "&" in front
// themselves.
std::string ptr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

class RogCheckTest : public om_map_test::MapTest {
 protected:
  // Both attributes are added before the class is initialised, and the tests make objects of it
  // only after that.
  void SetUp() override {
    MapTest::SetUp();
    linked_ = OM_create_class(nullptr, OM_tagged_object_c, "RogLinked");
    across_ = OM_create_attribute(linked_, "across", OM_pointer_type, 0, nullptr, kInterFile, -1);
    two_way_ = OM_create_attribute(linked_, "two_way", OM_pointer_type, 0, nullptr,
                                   OM_two_way_property | kInterPart, -1);
    OM_initialise_class(linked_);
  }
  struct Part {
    OM_root_object_s* root;
    OM_root_object_group_s* group;
  };
  // The order matters: a root object joins its group when it is made, so the file must already be
  // in the tag file group, and that group must already have its root object group. Part "a" gets
  // the file "a" and the tag file group "group a".
  Part part(const std::string& name) {
    TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), name.c_str());
    TAG_file_group_s* tag_group = TAG_establish_group(("group " + name).c_str());
    TAG_set_group_of_file(file, tag_group);
    Part p{nullptr, OM_create_root_object_group(tag_group)};
    p.root = OM_create_root_object(nullptr, file);
    return p;
  }
  // A new object of the part, its file's head so that the world reaches it.
  OM_object_s* head_of(const Part& p) {
    auto* o = OM_create_object(linked_);
    // Tying the object to the part's root object is what lets it find the group.
    OM_init_tagged_object((OM_tagged_object_s*)o, p.root);
    OM_set_file_head(p.root, o);
    return o;
  }
  // Returns only what was logged since the previous call, as read_ keeps the position reached; a
  // call whose result is dropped skips the text so far.
  std::string log_since_start() { return testkit::text_since(log_, &read_); }
  long read_ = 0;
  int linked_ = 0, across_ = 0, two_way_ = 0;
};

TEST_F(RogCheckTest, AReferenceIntoAnotherGroupNeedsAnInterPartAttribute) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = head_of(a);
  OM_object_s* y = head_of(b);
  ASSERT_EQ(a.group, OM_ask_root_object_group(x));
  ASSERT_EQ(b.group, OM_ask_root_object_group(y));
  OM_set_pointer(x, across_, y);
  omtest::CapturedCheck check;
  EXPECT_EQ(3, OM__check_object(x, &check.control));
  EXPECT_NE(std::string::npos,
            check.text.find("Object &" + ptr(x) + " (RogLinked) in root object group &" +
                            ptr(a.group) + " references (via across) object &" + ptr(y) +
                            " (RogLinked) in different root object group &" + ptr(b.group) +
                            "\n"))
      << check.text;
  // The inter-part attribute may cross.
  OM_set_pointer(x, across_, nullptr);
  // across_ was cleared first, so this is the only reference between the groups when the second
  // check runs.
  OM_set_pointer(x, two_way_, y);
  omtest::CapturedCheck clean;
  EXPECT_EQ(0, OM__check_object(x, &clean.control)) << clean.text;
}

TEST_F(RogCheckTest, AWorldCheckRecountsTheReferencesBetweenGroups) {
  Part a = part("a");
  Part b = part("b");
  OM_object_s* x = head_of(a);
  OM_object_s* y = head_of(b);
  // Setting the pointer is enough to count the reference: no counting function is called here, yet
  // the stored count becomes 1.
  OM_set_pointer(x, two_way_, y);
  OM_root_object_group_ref_s* r = OM_rog_ask_reference_to(a.group, b.group);
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(1, r->reference_count);
  r->check_reference_count = 7;  // stale from an earlier run
  log_since_start();
  auto clean = testkit::raised([] { OM_check_world(); });
  EXPECT_EQ(0, clean.code) << clean.message << log_since_start();
  // The recount starts from zero: one reference found gives 1, where adding to the stale 7 would
  // give 8.
  EXPECT_EQ(1, r->check_reference_count);
  // A stored count below the references found fails the check.
  r->reference_count = 0;
  // The recount again finds 1, now against a stored 0, so the check raises an error.
  auto got = testkit::raised([] { OM_check_world(); });
  EXPECT_EQ(580098, got.code);
  const std::string log = log_since_start();
  EXPECT_NE(std::string::npos,
            log.find("ROG ref &" + ptr(r) + " from &" + ptr(a.group) + " to &" + ptr(b.group) +
                     " calculated ref count 1 stored ref count 0\n"))
      << log;
  // Puts the stored count back in step with the one reference that still exists.
  r->reference_count = 1;
  // The check that ended in an error must leave no traversal marks behind either.
  EXPECT_EQ(0, OM__number_of_traversal_marks);
}

}  // namespace
