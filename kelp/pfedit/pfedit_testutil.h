// Fixture and helpers shared by the part-file tests.
#ifndef KELP_PFEDIT_PFEDIT_TESTUTIL_H
#define KELP_PFEDIT_PFEDIT_TESTUTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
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

// The class of a part file's root as olefile's listing shows it.
inline const char kClsidLine[] = "clsid B3C91E61-60FA-11D1-8AD9-0800362FB302\n";

// The MD5 of bytes, from Debian's md5sum.
inline std::string md5(const std::string& bytes) {
  testkit::TempDir scratch("md5");
  const std::string f = scratch.path("bytes");
  pf::write_file(f, bytes);
  int status = 0;
  const std::string out = run("md5sum " + shell_quoted(f), &status);
  EXPECT_EQ(0, status) << out;
  return out.substr(0, 32);
}

// The listing of a part file that holds the given elements: what ole_listing gives.
inline std::string listing_of(const std::map<std::string, std::string>& streams) {
  std::set<std::string> lines;
  for (const auto& [where, bytes] : streams) {
    for (size_t slash = where.find('/'); slash != std::string::npos;
         slash = where.find('/', slash + 1))
      lines.insert("S " + where.substr(0, slash));
    lines.insert("F " + where + " " + std::to_string(bytes.size()) + " " + md5(bytes));
  }
  // olefile gives the listing in its own name order: compare as sorted sets of lines.
  std::string out = kClsidLine;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// olefile's listing with its element lines in byte order.
inline std::string sorted_lines(const std::string& raw) {
  std::istringstream in(raw);
  std::string first, line;
  std::getline(in, first);
  std::set<std::string> lines;
  while (std::getline(in, line)) lines.insert(line);
  std::string out = first + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

inline std::string sorted_listing(const std::string& path) {
  return sorted_lines(pf::ole_listing(path));
}

}  // namespace pfedit_test

#endif
