// The file interface over a private temporary directory, the translation files the committed
// script writes, and shell helpers; shared by the tests of translation files and of the
// national language module.
#ifndef KELP_NAT_NAT_TEST_SUPPORT_H
#define KELP_NAT_NAT_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace nat_test {

inline std::string run(const std::string& command, int* rc = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (rc != nullptr) *rc = status;
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string data_dir() { return std::string(ZR_SOURCE_DIR) + "/testdata/nat"; }
inline std::string data_file(const std::string& leaf) { return data_dir() + "/" + leaf; }

// Fails the test naming the Debian package when the checker is missing.
inline bool have(const char* path, const char* package) {
  if (access(path, X_OK) == 0) return true;
  ADD_FAILURE() << path << " is missing: install the Debian package " << package;
  return false;
}

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH__checking_level = 0;
    MACH_init_module();
    SM_init_module();
    char templ[] = "/tmp/natXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    dir_ = templ;
    ASSERT_EQ(0, CFI_initialize());
  }
  void TearDown() override {
    run("rm -rf '" + dir_ + "'");
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  std::string log_text() {
    std::fflush(log_);
    std::rewind(log_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) s.append(buf, n);
    return s;
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string dir_;
  FILE* log_ = nullptr;
};

}  // namespace nat_test

#endif
