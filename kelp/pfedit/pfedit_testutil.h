// Fixture and helpers shared by the part-file tests.
#ifndef KELP_PFEDIT_PFEDIT_TESTUTIL_H
#define KELP_PFEDIT_PFEDIT_TESTUTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"
#include "testkit/partfile/partfile.h"

namespace pfedit_test {

namespace pf = testkit::partfile;

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard output of a shell command and its exit status.
inline std::string run(const std::string& command, int* status = nullptr) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lets a failed assertion go on, as an installed handler may, and remembers its text.
inline std::vector<std::string>& assertion_texts() {
  static std::vector<std::string> texts;
  return texts;
}
inline bool let_assertion_pass(const char*, int, const char* text) {
  assertion_texts().push_back(text);
  return false;
}

// A started system with the part-file module, a temporary directory and the log in a
// temporary file.
class PartFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    MACH__checking_level = 0;
    SM_init_module();
    char templ[] = "/tmp/pfeditXXXXXX";
    dir_ = mkdtemp(templ);
    ASSERT_EQ(CFI_initialize(), 0);
    PFEDIT_init_module();
  }
  void TearDown() override {
    int st = 0;
    fm1901(&st);
    run("rm -rf " + shell_quoted(dir_));
    MACH__checking_level = 0;
    ERROR_set_assertion_handler(nullptr);
    SM_exit_module();
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  // Writes the part and gives its name.
  std::string write(const pf::PartFile& part, const std::string& leaf = "a.prt",
                    pf::Layout* layout = nullptr) {
    const std::string p = path(leaf);
    pf::write_file(p, part.build(layout));
    return p;
  }
  std::string write_bytes(const std::string& bytes, const std::string& leaf = "a.prt") {
    const std::string p = path(leaf);
    pf::write_file(p, bytes);
    return p;
  }

  FILE* log_ = nullptr;
  std::string dir_;
};

// Every logical byte of a partition, read in requests of chunk bytes.
inline std::string read_all(PFEDIT_partition_stream_s* ps, int chunk) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    const int n = PFEDIT_partition_read(ps, chunk, buf.data());
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The logical bytes of partition index of the part file at path.
inline std::string partition_bytes(const std::string& path, int index, int chunk = 4096) {
  PFEDIT_stream_s* s = PFEDIT_open_part(path.c_str());
  PFEDIT_partition_stream_s* ps = PFEDIT_partition_open(s, index);
  std::string out = read_all(ps, chunk);
  PFEDIT_partition_close(ps);
  PFEDIT_close_stream(s);
  return out;
}

// A text of n bytes that does not repeat quickly, as kernel data would not.
inline std::string text_of(size_t n, unsigned seed = 1) {
  std::string s;
  s.reserve(n);
  unsigned x = seed * 2654435761u + 12345u;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    const unsigned r = (x >> 16) % 40;
    s += r < 26 ? static_cast<char>('a' + r) : r < 36 ? static_cast<char>('0' + r - 26) : ' ';
  }
  return s;
}

}  // namespace pfedit_test

#endif
