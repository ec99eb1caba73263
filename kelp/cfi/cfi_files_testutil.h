// Fixture and helpers shared by the tests of attributes, listings and whole-file operations.
#ifndef KELP_CFI_CFI_FILES_TESTUTIL_H
#define KELP_CFI_CFI_FILES_TESTUTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace cfi_files {

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command; fails the test when the command does not exit 0.
inline std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(0, rc) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Fails with the Debian package to install when a checker is missing.
inline void require_tool(const char* path, const char* package) {
  ASSERT_EQ(0, access(path, X_OK)) << path << " is missing: install the Debian package " << package;
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// A started file interface over a private temporary directory, with the system log in a
// temporary file that the test can read.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH__checking_level = 0;
    MACH_init_module();
    SM_init_module();
    char templ[] = "/tmp/cfifilesXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ));
    dir_ = templ;
    ASSERT_EQ(0, CFI_initialize());
  }
  void TearDown() override {
    int st = 0;
    fm1901(&st);
    std::system(
        ("chmod -R u+rwx " + shell_quoted(dir_) + " 2>/dev/null; rm -rf " + shell_quoted(dir_))
            .c_str());
    MACH__checking_level = 0;
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string log_text() {
    std::fflush(log_);
    std::rewind(log_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) s.append(buf, n);
    return s;
  }
  std::string dir_;
  FILE* log_ = nullptr;
};

}  // namespace cfi_files

#endif
