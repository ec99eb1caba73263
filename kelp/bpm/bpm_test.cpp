#include "kelp/bpm/bpm.h"

#include <gtest/gtest.h>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

constexpr int kNotInitialised = 620002;

// With checking on, the error registry asserts on a range registered twice.
class BpmStartTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    MACH__checking_level = 1;
  }
  void TearDown() override {
    BPM_exit_module();
    MACH__checking_level = 0;
    LoggedStorageTest::TearDown();
  }
};

TEST_F(BpmStartTest, AStartRegistersTheTextsOnceAndAStopRemovesThem) {
  EXPECT_EQ(nullptr, ERROR_decode(kNotInitialised));
  BPM_init_module();
  EXPECT_STREQ("A BPM routine was called before the BPM was initialised",
               ERROR_decode(kNotInitialised));
  BPM_init_module();  // running already: nothing, and no second registration
  EXPECT_EQ(620000, ERROR_ask_base(kNotInitialised));
  BPM_exit_module();
  EXPECT_EQ(nullptr, ERROR_decode(kNotInitialised));
  EXPECT_EQ(0, ERROR_ask_base(kNotInitialised));
  BPM_exit_module();  // not running: nothing
  BPM_init_module();
  EXPECT_NE(nullptr, ERROR_decode(kNotInitialised));
}

// The texts went with the decoder ranges of the storage manager's run: the next start must not
// take the module for running.
TEST_F(BpmStartTest, AStartAfterTheStorageManagerStoppedRegistersAgain) {
  BPM_init_module();
  SM_exit_module();
  EXPECT_EQ(nullptr, ERROR_decode(kNotInitialised));
  SM_init_module();
  BPM_init_module();
  EXPECT_STREQ("A BPM routine was called before the BPM was initialised",
               ERROR_decode(kNotInitialised));
}

}  // namespace
