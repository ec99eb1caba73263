// A GoogleTest fixture: the system log in a temporary file, a started storage manager, a booted
// object heap answering class facts from the world, and the hand-built fixture world.
#ifndef TESTKIT_OM_FIXTURE_WORLD_TEST_H
#define TESTKIT_OM_FIXTURE_WORLD_TEST_H

#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_private.h"
#include "testkit/kelp_test.h"
#include "testkit/om/fixture_world.h"

namespace testkit::om {

class FixtureWorldTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    previous_hooks_ = OM__set_class_hooks(nullptr);
    OM__boot_heap();
    fx_ = build_fixture_world();
  }
  void TearDown() override {
    MACH__checking_level = 0;
    OM__shutdown_heap();
    clear_fixture_world();
    OM__set_class_hooks(previous_hooks_);
    LoggedStorageTest::TearDown();
  }
  FixtureWorld fx_;

 private:
  const OM__class_hooks_s* previous_hooks_ = nullptr;
};

}  // namespace testkit::om

#endif
