#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/cfi/cfi_storage_private.h"
#include "platform/cfb/cfb.h"
#include "testkit/kelp_test.h"

namespace {

using namespace cfi_files;
namespace inject = cfb::testonly;
using Op = cfb::testonly::Op;

constexpr const char* kBackup = "using backup read mechanism\n";

std::string nolock_pattern(size_t n, unsigned seed = 3) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A byte source held by the test and released at the end of the scope.
struct Source {
  NoLockBytes* lb = new NoLockBytes;
  ~Source() { lb->release(); }
  std::string read(uint64_t offset, uint32_t count, cfb::Status* status = nullptr) {
    std::string out(count, '\0');
    uint32_t got = 12345;
    const cfb::Status s = lb->read_at(offset, count == 0 ? nullptr : &out[0], count, &got);
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_EQ(cfb::S_OK, s);
    }
    out.resize(got);
    return out;
  }
};

class Fallback : public cfi_files::FilesTest {
 protected:
  void TearDown() override {
    inject::reset();
    unsetenv("ZRII_DONT_USE_ILB");
    EXPECT_EQ(nullptr, CFI__ss_tree());
    cfi_files::FilesTest::TearDown();
  }

  // A compound file with a few MB of streams: "big" in the root, "small" in "sub".
  void make_big() {
    file_ = path("big.cfs");
    big_ = nolock_pattern(3 * 1024 * 1024 + 123);
    small_ = nolock_pattern(3000, 9);
    CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "N");
    CFI__struct_store_s* s = CFI_open_stream(root, "big", "N");
    CFI_write_to_stream(s, static_cast<unsigned>(big_.size()), big_.data());
    EXPECT_EQ(0, CFI_close_stream(s));
    CFI__struct_store_s* sub = CFI_open_storage(root, "sub", "N");
    s = CFI_open_stream(sub, "small", "N");
    CFI_write_to_stream(s, static_cast<unsigned>(small_.size()), small_.data());
    EXPECT_EQ(0, CFI_close_stream(s));
    EXPECT_EQ(0, CFI_close_storage(sub));
    EXPECT_EQ(0, CFI_close_storage(root));
  }

  // Both streams of a file that make_big wrote, read through the storage layer.
  std::pair<std::string, std::string> read_big(CFI__struct_store_s* root) {
    CFI__struct_store_s* s = CFI_open_stream(root, "big", "R");
    std::string big(big_.size() + 10, '\0');
    // Odd-sized reads, so that the engine's reads land across the source's views.
    size_t got = 0;
    for (unsigned n; (n = CFI_read_from_stream(s, 70001, &big[got])) > 0;) got += n;
    big.resize(got);
    EXPECT_EQ(0, CFI_close_stream(s));
    CFI__struct_store_s* sub = CFI_open_storage(root, "sub", "R");
    s = CFI_open_stream(sub, "small", "R");
    std::string small(4000, '\0');
    small.resize(CFI_read_from_stream(s, 4000, &small[0]));
    EXPECT_EQ(0, CFI_close_stream(s));
    EXPECT_EQ(0, CFI_close_storage(sub));
    return {big, small};
  }

  std::string file_, big_, small_;
};

/* ---- when the fallback is taken ---- */

TEST_F(Fallback, ReadOpenThatRunsOutOfMemoryReadsThroughTheSource) {
  make_big();
  const std::string before = slurp(file_);
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "R");
  EXPECT_EQ(1u, occurrences(log_text(), kBackup));
  const auto [big, small] = read_big(root);
  EXPECT_TRUE(big == big_) << big.size();
  EXPECT_EQ(small_, small);
  // The file is still guarded by the share rule while the source holds it.
  EXPECT_EQ(1021032, testkit::raised_quietly([&] { CFI_open_storage_file(file_.c_str(), "W"); }));
  EXPECT_EQ(0, CFI_close_storage(root));
  EXPECT_EQ(before, slurp(file_));
  // One line per fallback, none for an ordinary open.
  root = CFI_open_storage_file(file_.c_str(), "R");
  EXPECT_EQ(0, CFI_close_storage(root));
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  root = CFI_open_storage_file(file_.c_str(), "R");
  EXPECT_EQ(0, CFI_close_storage(root));
  EXPECT_EQ(2u, occurrences(log_text(), kBackup));
}

TEST_F(Fallback, WritingOpensAreNotRetried) {
  make_big();
  for (const char* option : {"W", "N"}) {
    inject::fail_next(option[0] == 'N' ? Op::create_file : Op::open_file, 1,
                      cfb::STG_E_INSUFFICIENTMEMORY);
    EXPECT_EQ(CFI_err_out_of_memory,
              testkit::raised_quietly([&] { CFI_open_storage_file(file_.c_str(), option); }))
        << option;
  }
  EXPECT_EQ(0u, occurrences(log_text(), kBackup));
  EXPECT_EQ(nullptr, CFI__ss_tree());
}

TEST_F(Fallback, SwitchedOffByTheEnvironment) {
  make_big();
  // The switch is read once a process: an earlier test of this process may have read it.
  CFI__reset_fallback_switch();
  setenv("ZRII_DONT_USE_ILB", "1", 1);
  // An open that should have been refused still hands its root back to be closed.
  auto refused = [&] {
    CFI__struct_store_s* root = nullptr;
    const int code =
        testkit::raised_quietly([&] { root = CFI_open_storage_file(file_.c_str(), "R"); });
    if (root != nullptr) CFI_close_storage(root);
    return code;
  };
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(CFI_err_out_of_memory, refused());
  EXPECT_EQ(0u, occurrences(log_text(), kBackup));
  // The answer is kept for the process.
  unsetenv("ZRII_DONT_USE_ILB");
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(CFI_err_out_of_memory, refused());
  CFI__reset_fallback_switch();
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "R");
  EXPECT_EQ(0, CFI_close_storage(root));
  EXPECT_EQ(1u, occurrences(log_text(), kBackup));
}

TEST_F(Fallback, SourceFailuresAreConvertedAsUsual) {
  // The file vanished between the two opens.
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  const std::string missing = path("gone.cfs");
  EXPECT_EQ(CFI_err_file_not_found,
            testkit::raised_quietly([&] { CFI_open_storage_file(missing.c_str(), "R"); }));
  // A name the system will not open: any other failure of the source's own open.
  const std::string too_long = path(std::string(300, 'n'));
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  EXPECT_EQ(1020199,
            testkit::raised_quietly([&] { CFI_open_storage_file(too_long.c_str(), "R"); }));
  EXPECT_NE(std::string::npos, log_text().find("Win OS Error: 80004005")) << log_text();
  EXPECT_EQ(2u, occurrences(log_text(), kBackup));
}

/* ---- the byte source ---- */

TEST_F(Fallback, SourceOpenStatuses) {
  Source missing;
  EXPECT_EQ(cfb::STG_E_FILENOTFOUND, missing.lb->open(path("none").c_str()));
  cfb::Status s = cfb::S_OK;
  EXPECT_EQ("", missing.read(0, 4, &s));
  EXPECT_EQ(cfb::E_FAIL, s);
  Source too_long;
  EXPECT_EQ(cfb::E_FAIL, too_long.lb->open(path(std::string(300, 'n')).c_str()));
}

TEST_F(Fallback, ReadsStopAtTheEnd) {
  const std::string data = nolock_pattern(100000);
  spit(path("f"), data);
  Source src;
  ASSERT_EQ(cfb::S_OK, src.lb->open(path("f").c_str()));
  EXPECT_EQ(data.size(), src.lb->kept_size());
  struct Case {
    uint64_t offset;
    uint32_t count;
    size_t expect;
  };
  const Case cases[] = {
      {0, 0, 0},                                   // nothing asked
      {10, 100, 100},                              // inside the file
      {1, 70000, 70000},                           // a large piece
      {data.size() - 5, 20, 5},                    // across the end of the file
      {data.size(), 20, 0},                        // at the end
      {data.size() + 70000, 20, 0},                // past the end
      {3, 4, 4},                                   // back again
      {uint64_t(INT64_MAX) - 2, 20, 0},            // where no file offset reaches
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::string got = src.read(c.offset, c.count);
    EXPECT_EQ(c.expect, got.size());
    if (c.offset < data.size()) {
      EXPECT_TRUE(got == data.substr(c.offset, c.expect));
    }
  }
}

TEST_F(Fallback, ReadFailureIsAReadFault) {
  Source src;
  // A directory opens for reading but cannot be read.
  ASSERT_EQ(cfb::S_OK, src.lb->open(dir_.c_str()));
  cfb::Status s = cfb::S_OK;
  EXPECT_EQ("", src.read(0, 512, &s));
  EXPECT_EQ(cfb::STG_E_READFAULT, s);
  EXPECT_EQ(1021030, CFI__convert_error_code(s, "reading from stream"));
}

// Another process cuts the file between two reads. A reader that kept a mapped view of it was
// killed by SIGBUS on the next read inside that view.
void cut_from_child(const std::string& file, off_t size) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) _exit(truncate(file.c_str(), size) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Fallback, FileCutByAnotherProcessGivesAReadFault) {
  const std::string data = nolock_pattern(200000);
  spit(path("f"), data);
  Source src;
  ASSERT_EQ(cfb::S_OK, src.lb->open(path("f").c_str()));
  EXPECT_TRUE(src.read(0, 10) == data.substr(0, 10));
  cut_from_child(path("f"), 100);
  cfb::Status s = cfb::S_OK;
  EXPECT_EQ(0u, src.read(5000, 1000, &s).size());  // a page of the first read's neighbourhood
  EXPECT_EQ(cfb::STG_E_READFAULT, s);
  // The bytes still there arrive, counted, with the fault for the rest.
  EXPECT_TRUE(src.read(90, 50, &s) == data.substr(90, 10));
  EXPECT_EQ(cfb::STG_E_READFAULT, s);
  EXPECT_TRUE(src.read(20, 50) == data.substr(20, 50));
  EXPECT_EQ(data.size(), src.lb->kept_size());
}

TEST_F(Fallback, StreamOfAFileCutUnderTheStorageFailsWithTheReadFault) {
  make_big();
  inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
  CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "R");
  CFI__struct_store_s* s = CFI_open_stream(root, "big", "R");
  std::string got(100000, '\0');
  ASSERT_EQ(got.size(), CFI_read_from_stream(s, static_cast<unsigned>(got.size()), &got[0]));
  EXPECT_TRUE(got == big_.substr(0, got.size()));
  cut_from_child(file_, 50000);
  EXPECT_EQ(1021030, testkit::raised_quietly([&] {
              CFI_read_from_stream(s, static_cast<unsigned>(got.size()), &got[0]);
            }));
  EXPECT_EQ(0, CFI_close_stream(s));
  EXPECT_EQ(0, CFI_close_storage(root));
}

TEST_F(Fallback, StatAndTheOperationsThatDoNothing) {
  spit(path("empty"), "");
  spit(path("full"), nolock_pattern(5000));
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};  // access, modification
  ASSERT_EQ(0, utimensat(AT_FDCWD, path("full").c_str(), times, 0));
  ASSERT_EQ(0, utimensat(AT_FDCWD, path("empty").c_str(), times, 0));
  Source full, empty;
  ASSERT_EQ(cfb::S_OK, full.lb->open(path("full").c_str()));
  ASSERT_EQ(cfb::S_OK, empty.lb->open(path("empty").c_str()));
  const cfb::FileTime t1100 = (1100000000ull + 11644473600ull) * 10000000ull;
  const cfb::FileTime t1000 = (1000000000ull + 11644473600ull) * 10000000ull;
  const cfb::FileTime t1200 = (1200000000ull + 11644473600ull) * 10000000ull;

  cfb::StatStg st;
  st.name = std::u16string(u"kept");
  st.mode = 77;
  ASSERT_EQ(cfb::S_OK, full.lb->stat(&st, cfb::STATFLAG_DEFAULT));
  EXPECT_EQ(cfb::STGTY_LOCKBYTES, st.type);
  EXPECT_EQ(5000u, st.size);
  EXPECT_EQ(t1100, st.mtime);
  EXPECT_EQ(t1000, st.atime);
  EXPECT_NE(0u, st.ctime);
  EXPECT_EQ(7u, st.locks_supported);
  EXPECT_EQ(u"kept", st.name);
  EXPECT_EQ(77u, st.mode);

  ASSERT_EQ(cfb::S_OK, empty.lb->stat(&st, cfb::STATFLAG_DEFAULT));
  EXPECT_EQ(0u, st.size);
  EXPECT_EQ(t1100, st.mtime);
  // A new modification time shows for the empty file, which is stat'ed at every call, and not
  // for the other, whose attributes were read once.
  times[1].tv_sec = 1200000000;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path("full").c_str(), times, 0));
  ASSERT_EQ(0, utimensat(AT_FDCWD, path("empty").c_str(), times, 0));
  ASSERT_EQ(cfb::S_OK, empty.lb->stat(&st, cfb::STATFLAG_DEFAULT));
  EXPECT_EQ(t1200, st.mtime);
  EXPECT_EQ(0u, st.size);
  ASSERT_EQ(cfb::S_OK, full.lb->stat(&st, cfb::STATFLAG_DEFAULT));
  EXPECT_EQ(t1100, st.mtime);

  uint32_t written = 9;
  EXPECT_EQ(cfb::E_NOTIMPL, full.lb->write_at(0, "x", 1, &written));
  EXPECT_EQ(0u, written);
  EXPECT_EQ(cfb::E_NOTIMPL, full.lb->set_size(10));
  EXPECT_EQ(cfb::S_OK, full.lb->flush());
  EXPECT_EQ(cfb::S_OK, full.lb->lock_region(0, 10, cfb::LOCKTYPE_EXCLUSIVE));
  EXPECT_EQ(cfb::S_OK, full.lb->unlock_region(0, 10, cfb::LOCKTYPE_EXCLUSIVE));
  // References: the object lives until the last one goes (the sanitizer sees a leak or a
  // double free otherwise).
  EXPECT_EQ(2u, full.lb->add_ref());
  EXPECT_EQ(1u, full.lb->release());
}

}  // namespace
