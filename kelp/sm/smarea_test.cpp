/*
 * Checks SMArea and CppMemory against the live storage manager: who may free a block, which
 * exception a foreign pointer brings, and what outlives a stop and restart. Each test takes blocks
 * through the owner, then tries a wrong way to free them and reads lengths and live block counts
 * to see that nothing moved. Errors the storage manager reports are caught as codes by
 * raised_quietly, while SMArea's own refusals are C++ exceptions.
 */
#include "kelp/sm/smarea.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "testkit/kelp_test.h"

namespace {

using Kez::Error::Exception;
using Kez::Memory::CppMemory;
using Kez::Memory::SMArea;

using testkit::live_blocks;
using testkit::raised_quietly;

using SMAreaTest = testkit::LoggedStorageTest;

TEST_F(SMAreaTest, AnAreaOfItsOwnWithGeneralFreeRefused) {
  // Declared outside the inner scope so that the id can still be looked up once the owner is
  // destroyed.
  int area = -1;
  {
    SMArea owner("Class objects", 4096);
    area = owner.askArea();
    EXPECT_EQ("Class objects", owner.askName());
    EXPECT_STREQ("Class objects", SM_ask_area_name(area));
    void* a = owner.allocate(0);
    void* b = owner.allocate(0);
    ASSERT_NE(nullptr, a);
    EXPECT_NE(a, b);
    EXPECT_EQ(1, SM_length(a));
    EXPECT_EQ(area, SM_ask_area(a));
    EXPECT_EQ(SM_err_free_disabled, raised_quietly([&] { SM_free(a); }));
    EXPECT_EQ(2u, live_blocks(area));
    owner.free(a);
    owner.free(nullptr);
    EXPECT_EQ(1u, live_blocks(area));
    // Freeing twice is still the storage manager's error.
    EXPECT_EQ(SM_err_already_free, raised_quietly([&] { owner.free(a); }));
    // The block b is still live here; recreate drops it with the old area, hence the count of 0
    // below. The new area must refuse SM_free too, as create sets that each time.
    owner.recreate(8192);
    EXPECT_EQ("Class objects", std::string(SM_ask_area_name(owner.askArea())));
    EXPECT_EQ(0u, live_blocks(owner.askArea()));
    EXPECT_EQ(SM_err_free_disabled, raised_quietly([&] { SM_free(owner.allocate(3)); }));
    area = owner.askArea();
  }
  EXPECT_EQ(nullptr, SM__ask_area_record(area));  // gone with its owner
}

TEST_F(SMAreaTest, ForeignPointersThrowBeforeAnythingChanges) {
  SMArea owner("Strict", 1024);
  void* mine = owner.allocate(16);
  void* persistent = SM_alloc_persistent(16);
  // A stack address lies in no pool, so free throws before it compares pools; the persistent block
  // has a pool, but not the owner's.
  int local = 0;
  const uint64_t blocks = live_blocks(owner.askArea());
  try {
    owner.free(persistent);
    ADD_FAILURE() << "no exception";
  } catch (SMArea::bad_pointer& ex) {
    EXPECT_STREQ("bad allocation", ex.what());
  }
  try {
    owner.free(&local);
    ADD_FAILURE() << "no exception";
  } catch (SMArea::incorrect_free_store_operator& ex) {
    EXPECT_STREQ("bad allocation", ex.what());
  }
  // Both are bad_alloc for code that catches that.
  EXPECT_THROW(owner.free(&local), std::bad_alloc);
  EXPECT_EQ(blocks, live_blocks(owner.askArea()));
  EXPECT_EQ(16, SM_length(persistent));
  EXPECT_EQ(16, SM_length(mine));
  // The owner's destructor releases mine with its area, but this block lies outside it.
  SM_free(persistent);
}

TEST_F(SMAreaTest, SharedCppMemoryArea) {
  void* p = CppMemory::allocate(0);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1, SM_length(p));
  EXPECT_STREQ("C++ Memory Area", SM_ask_area_name(SM_ask_area(p)));
  EXPECT_EQ(SM_err_free_disabled, raised_quietly([&] { SM_free(p); }));
  void* persistent = SM_alloc_persistent(8);
  EXPECT_THROW(CppMemory::free(persistent), SMArea::bad_pointer);
  int local = 0;
  EXPECT_THROW(CppMemory::free(&local), SMArea::incorrect_free_store_operator);
  CppMemory::free(p);
  // Null returns before validate, so it never creates the shared area.
  CppMemory::free(nullptr);
  SM_free(persistent);
}

TEST_F(SMAreaTest, AreasOfAnEarlierRunAreNotFreedAgain) {
  void* before = CppMemory::allocate(4);
  const int old_area = SM_ask_area(before);
  // On the heap, so that its destructor can run after the restart.
  auto* owner = new SMArea("Outlived", 1024);
  // The storage manager stops and starts again; another module gets the old area's id.
  SM_exit_module();
  SM_init_module();
  const int other = SM_create_area("Someone else", 1024);
  void* theirs = SM_alloc_in_area(other, 8);
  // The stored session differs from the current one, so the destructor skips SM_free_area even if
  // the id is in use again.
  delete owner;  // must not free the other module's area
  EXPECT_EQ(8, SM_length(theirs));
  void* after = CppMemory::allocate(4);  // a new shared area for the new run
  EXPECT_STREQ("C++ Memory Area", SM_ask_area_name(SM_ask_area(after)));
  // Replacing the stale shared area must spare this one too: validate sets the old object's id to
  // -1 before deleting it.
  EXPECT_NE(nullptr, SM__ask_area_record(other));
  (void)old_area;
  CppMemory::free(after);
}

}  // namespace
