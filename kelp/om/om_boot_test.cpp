// The object manager's boot and shutdown.

#include <gtest/gtest.h>

#include "kelp/om/om_boot_private.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::om::MetaWorldTest;

TEST_F(MetaWorldTest, Booted) { EXPECT_EQ(2, OM__ask_boot_state()); }

}  // namespace
