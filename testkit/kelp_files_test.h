// A test fixture with the file interface started over a private temporary directory.
#ifndef TESTKIT_KELP_FILES_TEST_H
#define TESTKIT_KELP_FILES_TEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace testkit {

// A started file interface over a private temporary directory dir_, with the system log in a
// temporary file that the test can read; open channels are closed after the test.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(const char* prefix) : temp_(prefix) {}
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH__checking_level = 0;
    MACH_init_module();
    SM_init_module();
    ASSERT_FALSE(temp_.name().empty());
    dir_ = temp_.name();
    ASSERT_EQ(0, CFI_initialize());
  }
  void TearDown() override {
    int st = 0;
    fm1901(&st);
    temp_.remove();
    MACH__checking_level = 0;
    ended();
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  // Runs after the files are gone, while the log is still the test's.
  virtual void ended() {}
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string log_text() { return stream_text(log_); }

  std::string dir_;
  FILE* log_ = nullptr;

 private:
  TempDir temp_;
};

}  // namespace testkit

#endif
