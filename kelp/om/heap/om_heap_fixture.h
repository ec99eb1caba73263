// A test with the system log in a temporary file, a started storage manager, and a booted object
// heap that knows the test classes.
#ifndef KELP_OM_OM_HEAP_FIXTURE_H
#define KELP_OM_OM_HEAP_FIXTURE_H

#include "kelp/om/heap/om_heap_testutil.h"
#include "testkit/kelp_test.h"

namespace omtest {

class BootedHeapTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    previous_hooks_ = OM__set_class_hooks(&kHooks);
    OM__boot_heap();
  }
  void TearDown() override {
    MACH__checking_level = 0;
    OM__shutdown_heap();
    OM__set_class_hooks(previous_hooks_);
    LoggedStorageTest::TearDown();
  }

 private:
  const OM__class_hooks_s* previous_hooks_ = nullptr;
};

}  // namespace omtest

#endif
