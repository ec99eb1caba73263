// GoogleTest fixtures: the system log in a temporary file, a started storage manager and
// machine services, and the object heap answering class facts from the world's class records;
// MetaWorldTest also boots the object manager, with the meta schema; MemoryIoWorldTest also serves
// the object manager's files from memory.
#ifndef TESTKIT_OM_META_WORLD_TEST_H
#define TESTKIT_OM_META_WORLD_TEST_H

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/heap/om_private.h"
#include <memory>

#include "testkit/kelp_test.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"

namespace testkit::om {

class WorldClassesTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    MACH_init_module();
    previous_hooks_ = OM__set_class_hooks(nullptr);
  }
  void TearDown() override {
    MACH__checking_level = 0;
    OM__set_class_hooks(previous_hooks_);
    LoggedStorageTest::TearDown();
  }

 private:
  const OM__class_hooks_s* previous_hooks_ = nullptr;
};

class MetaWorldTest : public WorldClassesTest {
 protected:
  void SetUp() override {
    WorldClassesTest::SetUp();
    boot_meta_world();
  }
  void TearDown() override {
    MACH__checking_level = 0;
    OM_shutdown_module();
    WorldClassesTest::TearDown();
  }
};

class MemoryIoWorldTest : public MetaWorldTest {
 protected:
  void SetUp() override {
    MetaWorldTest::SetUp();
    io_ = std::make_unique<MemoryIo>();
  }
  void TearDown() override {
    io_.reset();
    MetaWorldTest::TearDown();
  }

  MemoryIo& io() { return *io_; }

  std::unique_ptr<MemoryIo> io_;
};

}  // namespace testkit::om

#endif
