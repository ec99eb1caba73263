// Fixture and helpers shared by the tests of attributes, listings and whole-file operations.
#ifndef KELP_CFI_CFI_FILES_TESTUTIL_H
#define KELP_CFI_CFI_FILES_TESTUTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "testkit/files.h"
#include "testkit/kelp_files_test.h"

namespace cfi_files {

using testkit::exists;
using testkit::run_ok;
using testkit::shell_quoted;
using testkit::slurp;
using testkit::spit;

// Fails with the Debian package to install when a checker is missing.
inline void require_tool(const char* path, const char* package) {
  ASSERT_EQ(0, access(path, X_OK)) << path << " is missing: install the Debian package " << package;
}

// A counted text (C_LINE, FNAME, FSPEC) holding s. The length is s's, even where the text has
// no room for all of s, as a caller's over-long length would be.
template <class Counted>
Counted counted_of(const std::string& s) {
  Counted c{};
  c.length = static_cast<uint32_t>(s.size());
  std::memcpy(c.text, s.data(), std::min(s.size(), sizeof c.text));
  return c;
}

// The values as a JSON array of strings, as Python's json.dumps writes it.
inline std::string json_of(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// A started file interface over a private temporary directory, with the system log in a
// temporary file that the test can read.
class FilesTest : public testkit::TempDirTest {
 protected:
  FilesTest() : TempDirTest("cfifiles") {}
};

}  // namespace cfi_files

#endif
