// Creation inside an undo mark.

#include <gtest/gtest.h>

#include "kelp/om/om.h"
#include "kelp/om/om_object_private.h"
#include "kelp/om/om_private.h"
#include "kelp/om/om_undo.h"
#include "testkit/kelp_test.h"
#include "testkit/om/fixture_world_test.h"

namespace {

using namespace testkit::om;

using CreateInMarkTest = FixtureWorldTest;

// Compares an object made before the mark with one made inside it: the undo must remove the second
// and leave the first alone.
TEST_F(CreateInMarkTest, ANewObjectInsideAMarkIsLoggedAndAllocatedThere) {
  OM_object_s* outside = OM_create_object(kPlain);
  EXPECT_EQ(0, outside->om_flags);
  const int before = fx_.world->object_counts->values[kRich];
  const int mark = OM_place_undo_mark();
  OM_object_s* inside = OM_create_object(kRich);
  EXPECT_EQ(0x000C, inside->om_flags);
  EXPECT_EQ(before + 1, fx_.world->object_counts->values[kRich]);
  // The descriptor the class took and the instance count roll back with the mark.
  EXPECT_EQ(fx_.plain_descriptor, fx_.klass(kRich)->class_descriptor);
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(before, fx_.world->object_counts->values[kRich]);
  // Null again means that the creation inside the mark was what gave the class its descriptor, so
  // no kRich object may be created earlier in this test.
  EXPECT_EQ(nullptr, fx_.klass(kRich)->class_descriptor);
  // After the undo the pointer may only be tested for validity, not followed.
  EXPECT_FALSE(OM_valid_pointer(inside));
  EXPECT_TRUE(OM_valid_pointer(outside));
  EXPECT_EQ(0, OM_check_storage());
}

// Creating a kRich object also creates its label string, so the string count must fall back too.
TEST_F(CreateInMarkTest, TheLabelStringMadeInAMarkGoesWithIt) {
  const int strings = fx_.world->object_counts->values[OM_string_c];
  const int mark = OM_place_undo_mark();
  auto* r = (Rich*)OM_create_object(kRich);
  EXPECT_EQ(0x000C, r->label->om_flags);
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(strings, fx_.world->object_counts->values[OM_string_c]);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(CreateInMarkTest, ARollBackRefreshesWhatTheWorldMirrors) {
  const int classes = OM_ask_number_of_classes();
  const int mark = OM_place_undo_mark();
  // The field is written directly below, so the world must be logged first or the undo would have
  // no old value to restore.
  OM__log_if_unlogged((OM_object_s*)fx_.world);
  fx_.world->number_of_classes = classes - 1;
  // OM_ask_number_of_classes answers from a mirror, which a direct write to the field does not
  // reach. After the undo no such call is needed, as the undo refreshes the mirror itself.
  OM__refresh_world_mirrors();
  EXPECT_EQ(classes - 1, OM_ask_number_of_classes());
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_EQ(classes, fx_.world->number_of_classes);
  EXPECT_EQ(classes, OM_ask_number_of_classes());
}

TEST_F(CreateInMarkTest, NoRollBackWhileTheWorldIsBeingChecked) {
  const int mark = OM_place_undo_mark();
  OM_object_s* o = OM_create_object(kPlain);
  fx_.world->state |= 1;
  const testkit::Raised r = testkit::raised([&] { OM_undo(mark); });
  // The bit is cleared before any check, so that the second undo can run.
  fx_.world->state &= ~1;
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Can not undo while checking the world")) << r.message;
  // The refused undo changed nothing: the object is still there, and the same mark still works.
  EXPECT_TRUE(OM_valid_pointer(o));
  EXPECT_TRUE(OM_undo(mark));
  EXPECT_FALSE(OM_valid_pointer(o));
}

}  // namespace
