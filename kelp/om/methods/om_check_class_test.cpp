// The class checks of pointers and tags.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"
#include "kelp/om/methods/om_methodic_testutil.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::om::MetaWorldTest;

using om_methodic_test::address;

// The tests run both class guards against real objects in a meta world and compare the returned
// value, or the raised code and message text. The fixture opens a tag file after the base SetUp,
// since the data manager id it needs comes from the running object manager. Tag tests then bind
// pointers to fresh tags through tag_for, including null and non-object pointers, to reach the
// separate outcomes of the tag guard.
class CheckClassTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    // The meta world runs the tag manager with the object manager's data manager.
    dm_ = OM_ask_tag_data_manager_id();
    file_ = TAG_create_file(dm_, "check class test");
  }
  void TearDown() override {
    MetaWorldTest::TearDown();
  }
  // Taking next_id_ and stepping it gives each tag of one test its own id in the file, starting at
  // 1, so several tags can exist side by side.
  unsigned tag_for(void* object) { return TAG_create_tag_for_pointer(file_, next_id_++, 0, object); }
  unsigned char dm_ = 0;
  TAG_file_s* file_ = nullptr;
  unsigned next_id_ = 1;
};

TEST_F(CheckClassTest, APointerPassesForItsClassAndItsSuperclassesAndNull) {
  OM_string_s* s = OM_create_string("checked");
  EXPECT_EQ(nullptr, OM_check_ptr_class(ERROR_line, nullptr, OM_string_c));
  EXPECT_EQ((void*)s, OM_check_ptr_class(ERROR_line, s, OM_string_c));
  EXPECT_EQ((void*)s, OM_check_ptr_class(ERROR_line, s, OM_object_c));
}

TEST_F(CheckClassTest, APointerOfAnotherClassOrNoObjectIsRefused) {
  OM_string_s* s = OM_create_string("checked");
  // The address of a local int is readable memory but no OM object, so the second row must fail at
  // the validity test, before any class is compared.
  int on_stack = 0;
  const struct {
    void* pointer;
    int class_id;
    std::string text;
  } rows[] = {
      {s, OM_class_c, "Object &" + address(s) + " is of class OM_string, not of class OM_class"},
      {&on_stack, OM_object_c, "&" + address(&on_stack) + " is not a valid OM object"},
  };
  for (const auto& r : rows) {
    const testkit::Raised e = testkit::raised([&] { OM_check_ptr_class(ERROR_line, r.pointer, r.class_id); });
    EXPECT_EQ(OM__code_bad_object, e.code) << r.text;
    EXPECT_NE(std::string::npos, e.message.find(r.text)) << e.message;
  }
}

TEST_F(CheckClassTest, ATagIsCheckedThroughItsObject) {
  OM_string_s* s = OM_create_string("tagged");
  const unsigned tag = tag_for(s);
  // This tag has no object behind it, so there is no class to compare and it comes back unchanged
  // even for OM_class_c.
  const unsigned empty = tag_for(nullptr);
  EXPECT_EQ(0u, OM_check_tag_class(ERROR_line, NULL_TAG, OM_class_c));
  EXPECT_EQ(empty, OM_check_tag_class(ERROR_line, empty, OM_class_c));
  EXPECT_EQ(tag, OM_check_tag_class(ERROR_line, tag, OM_string_c));
  EXPECT_EQ(tag, OM_check_tag_class(ERROR_line, tag, OM_object_c));
  const testkit::Raised e = testkit::raised([&] { OM_check_tag_class(ERROR_line, tag, OM_class_c); });
  EXPECT_EQ(OM__code_bad_object, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("Tag " + std::to_string(tag) + " resolves to object &" + address(s) +
                           " which is of class OM_string, not of class OM_class"))
      << e.message;
  int on_stack = 0;
  const unsigned wild = tag_for(&on_stack);
  const testkit::Raised w = testkit::raised([&] { OM_check_tag_class(ERROR_line, wild, OM_object_c); });
  EXPECT_EQ(OM__code_bad_object, w.code);
  EXPECT_NE(std::string::npos,
            w.message.find(std::to_string(wild) + " resolves to &" + address(&on_stack) +
                           " which is not a valid OM object"))
      << w.message;
}

TEST_F(CheckClassTest, AStubsTagIsCheckedAgainstTheClassItRecords) {
  // One stub and one tag serve the whole test. Rewriting object_class between calls is enough to
  // change the outcome, because the guard reads the field afresh each time.
  auto* stub = (OM_stub_s*)OM_create_object(OM_stub_c);
  const unsigned tag = tag_for(stub);
  // Unknown object class: passes whatever is expected.
  stub->object_class = OM_null_class_id;
  EXPECT_EQ(tag, OM_check_tag_class(ERROR_line, tag, OM_class_c));
  stub->object_class = OM_string_c;
  EXPECT_EQ(tag, OM_check_tag_class(ERROR_line, tag, OM_string_c));
  EXPECT_EQ(tag, OM_check_tag_class(ERROR_line, tag, OM_object_c));
  // Asked for a stub, the stub itself is what is checked.
  EXPECT_EQ(tag, OM_check_tag_class(ERROR_line, tag, OM_stub_c));
  // The stub still records OM_string_c here, so the refusal names that class and not the stub's
  // own.
  const testkit::Raised e = testkit::raised([&] { OM_check_tag_class(ERROR_line, tag, OM_class_c); });
  EXPECT_EQ(OM__code_bad_object, e.code);
  EXPECT_NE(std::string::npos,
            e.message.find("Stub " + std::to_string(tag) +
                           " is for an object of class OM_string, not of class OM_class"))
      << e.message;
}

}  // namespace
