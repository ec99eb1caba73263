// Fixture and helpers shared by the part-file tests.
#ifndef KELP_PFEDIT_PFEDIT_TESTUTIL_H
#define KELP_PFEDIT_PFEDIT_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_files_test.h"
#include "testkit/kelp_test.h"
#include "testkit/partfile/compound_cfi.h"
#include "testkit/partfile/partfile.h"

namespace pfedit_test {

namespace pf = testkit::partfile;

using testkit::run;
using testkit::shell_quoted;
using testkit::slurp;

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
class PartFileTest : public testkit::TempDirTest {
 protected:
  PartFileTest() : TempDirTest("pfedit") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    PFEDIT_init_module();
  }
  void ended() override {
    ERROR_set_assertion_handler(nullptr);
    SM_exit_module();
  }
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
inline std::string text_of(size_t n, unsigned seed = 1) { return pf::filler_text(n, seed); }

}  // namespace pfedit_test

#endif
