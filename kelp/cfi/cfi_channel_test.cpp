/*
 * Checks the channel calls against real files: what they return, which bytes reach the disk, and
 * what is left in the directory after a keep, a discard or a failure. The usual path is an open
 * that fills in a channel number, transfers that take the address of that number, and a close
 * whose second argument is 0 to keep or 1 to discard. The CFI calls return a code while the fm
 * transfers store a status, and one failure can show in both forms, as -120 from a write and
 * 1020120 from the close after it. Cases that need lowered privileges, a file-size limit or a
 * refused system call run in a child process, so the parent keeps its own state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdarg>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::exists;
using testkit::run;
using testkit::slurp;
using testkit::spit;

// Print callback for CFI_print_channel_users: formats one piece and appends it to the std::string
// behind s. The result is vsnprintf's count, the full formatted length, so a piece of 1024
// characters or more is cut to 1023 in the string while the return value still gives the longer
// number.
int collect(void* s, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  static_cast<std::string*>(s)->append(buf);
  return n;
}

// Gives each test a new directory and started modules. Tests name their files through path(), so
// removing dir_ clears what they made there.
class Channel : public ::testing::Test {
 protected:
  // The two lower modules are started before CFI_initialize. dir_ is set before the assertion
  // because googletest runs TearDown even when SetUp fails, and TearDown removes dir_.
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/cfichanXXXXXX";
    dir_ = mkdtemp(templ);
    ASSERT_EQ(CFI_initialize(), 0);
  }
  void TearDown() override {
    int st = 0;
    fm1901(&st);
    run("rm -rf '" + dir_ + "'");
    // The level is global to the process and FailedOpensFreeTheirBlocks raises it to 1; the reset
    // keeps that from reaching later tests.
    MACH__checking_level = 0;
  }
  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string dir_;
};

// Runs 3000 random writes, reads and position changes on one read-write channel and repeats each
// on a string in memory. After every step the channel's position must equal pos, and at the end
// the file must equal the string.
TEST_F(Channel, BinaryModelAgainstMemory) {
  const std::string file = path("model.bin");
  int chan = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 2, 0, 1, &chan), 0);
  std::string model;
  // A fixed seed gives the same sequence on each run, so a step number printed by a failure can be
  // reached again.
  std::mt19937 rng(12345);
  std::vector<char> scratch(20000);
  // The sizes lie on and on either side of 512 and 4096, where a transfer just fits, falls short
  // of or crosses a block of that size. The largest, 9000, plus the odd byte fits well inside
  // scratch.
  const int sizes[] = {1, 3, 511, 512, 513, 1024, 4095, 4096, 4097, 9000};
  uint32_t pos = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    const int n = sizes[rng() % 10];
    const int odd = static_cast<int>(rng() % 2);
    // Half of the transfers use an address one byte further on, so the calls cannot rely on an
    // aligned buffer.
    char* addr = scratch.data() + odd;
    if (op == 0) {
      for (int i = 0; i < n; ++i) addr[i] = static_cast<char>(rng());
      // The status starts at 1, not 0, so a call that left it unset would fail the check.
      int status = 1;
      fm1203(&chan, &n, addr, &status);
      ASSERT_EQ(status, 0);
      // The model grows only by what passes its end. With 600 bytes held, pos 500 and n 513, it
      // becomes 1013 bytes, bytes 500 to 1012 are replaced, and pos moves to 1013.
      if (pos + n > model.size()) model.resize(pos + n);
      model.replace(pos, n, addr, n);
      pos += n;
    } else if (op == 1) {
      int status = 1;
      fm1103(&chan, &n, addr, &status);
      // A read that crosses the end must fail as a whole: with 1000 bytes held, pos 600 and n 512
      // would reach 1112. The model's pos stays at 600, and the channel is set back to it before
      // the next step, since end of file is held until a position call.
      if (pos + n > model.size()) {
        ASSERT_EQ(status, -23);
        const int zero = static_cast<int>(pos);
        fm1311a(&chan, &zero, &status);  // clears end of file
        ASSERT_EQ(status, 0);
      } else {
        ASSERT_EQ(status, 0);
        ASSERT_EQ(std::string(addr, n), model.substr(pos, n)) << "step " << step;
        pos += n;
      }
    } else {
      // The + 1 makes the size itself a possible result, which is a valid position: the next write
      // there extends the file.
      int p = model.empty() ? 0 : static_cast<int>(rng() % (model.size() + 1));
      int status = 1;
      fm1311a(&chan, &p, &status);
      ASSERT_EQ(status, 0);
      pos = static_cast<uint32_t>(p);
    }
    // Asked after each kind of step, including a refused read that was positioned back, so a drift
    // in position shows at the step that caused it.
    int at = -1, status = 1;
    fm1310a(&chan, &at, &status);
    ASSERT_EQ(at, static_cast<int>(pos));
  }
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(chan, -1);
  const std::string expected = path("expected.bin");
  // The comparison is left to cmp, so it does not depend on the channel's own reads.
  spit(expected, model);
  EXPECT_EQ(system(("cmp -s '" + file + "' '" + expected + "'").c_str()), 0)
      << "cmp (coreutils/diffutils) must find the files equal";
}

// Separates two kinds of held state: end of file, which a position call clears, and a failure,
// which stays until code 5 is set to 0.
TEST_F(Channel, ReadPastEndIsStickyUntilPositioned) {
  const std::string file = path("ten.bin");
  spit(file, std::string(100, 'a'));
  int chan = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 1, 0, 1, &chan), 0);
  // Ten bytes from 95 would end at 105 in a file of 100, so the read fails although bytes 95 to 99
  // exist.
  int p = 95, status = 1, n = 10;
  char buf[16];
  fm1311a(&chan, &p, &status);
  ASSERT_EQ(status, 0);
  fm1103(&chan, &n, buf, &status);
  EXPECT_EQ(status, -23);
  n = 1;
  fm1103(&chan, &n, buf, &status);
  EXPECT_EQ(status, -23) << "end of file is sticky";
  p = 100;
  fm1311a(&chan, &p, &status);
  EXPECT_EQ(status, 0) << "the file size is a valid position";
  // One past the size is the first position refused, and unlike the -23 before it this failure is
  // held by the channel.
  p = 101;
  fm1311a(&chan, &p, &status);
  EXPECT_EQ(status, -157);
  n = 1;
  fm1103(&chan, &n, buf, &status);
  EXPECT_EQ(status, -157) << "a held failure is returned by every transfer";
  // Code 5 is the held failure: fm1440 reads it and fm1441 sets it. Once it is 0 the channel can
  // be positioned again.
  int code = 5, value = 0;
  fm1440(&chan, &code, &value, &status);
  EXPECT_EQ(value, -157);
  const int clear = 0;
  fm1441(&chan, &code, &clear, &status);
  p = 0;
  fm1311a(&chan, &p, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(CFI_close_file(&chan, 0), 0);
}

// 5000 is not a multiple of 512 (nine blocks make 4608, ten make 5120), so a file padded to whole
// blocks would show in its size. The second half changes three bytes inside a block and requires
// the bytes around them to survive.
TEST_F(Channel, WritesKeepSizeAndNeighbours) {
  const std::string file = path("w.bin");
  int chan = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 2, 0, 1, &chan), 0);
  std::string data(5000, 'x');
  int n = 5000, status = 1;
  fm1203(&chan, &n, data.data(), &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(slurp(file).size(), 5000u);

  std::string original(1000, '\0');
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so data that moved by a
  // few bytes would not compare equal.
  for (int i = 0; i < 1000; ++i) original[i] = static_cast<char>(i * 7);
  spit(file, original);
  ASSERT_EQ(CFI_open_file(file.c_str(), 5, 0, 1, &chan), 0);
  int p = 100;
  fm1311a(&chan, &p, &status);
  n = 3;
  fm1203(&chan, &n, "ABC", &status);
  ASSERT_EQ(status, 0);
  // Reads the whole file on the same channel before the close, so the change has to be visible to
  // reads at once; the check after the close then covers what reached the disk.
  p = 0;
  fm1311a(&chan, &p, &status);
  std::string back(1000, '\0');
  n = 1000;
  fm1103(&chan, &n, back.data(), &status);
  ASSERT_EQ(status, 0);
  std::string want = original;
  want.replace(100, 3, "ABC");
  EXPECT_EQ(back, want);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(slurp(file), want);
}

TEST_F(Channel, AppendModeWritesAtTheEnd) {
  const std::string file = path("a.bin");
  // 700 bytes end inside a 512-byte block (512 + 188), so the append has to start in the middle of
  // one and leave its first part alone.
  spit(file, std::string(700, 'a'));
  int chan = -1, status = 1, n = 5;
  ASSERT_EQ(CFI_open_file(file.c_str(), 4, 0, 1, &chan), 0);
  fm1203(&chan, &n, "bbbbb", &status);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(slurp(file), std::string(700, 'a') + "bbbbb");
}

TEST_F(Channel, OpenTableOfFormatsAndModes) {
  spit(path("in.txt"), "x\n");
  // The columns are the format word, the mode and the status wanted. Mode 6 is refused with -121
  // for formats 1 and 3; format words 0 and 7 and modes 0 and 8 lie just outside the accepted
  // ranges and give -174, which CFI_open_file reports as 1020174.
  const struct {
    int format_word, mode, ier;
  } cases[] = {
      {1, 6, -121}, {3, 6, -121}, {0, 1, -174}, {7, 1, -174}, {1, 0, -174}, {1, 8, -174},
      {2, 1, 0},    {4, 1, 0},    {6, 1, 0},    {1, 1, 0},    {3, 1, 0},
  };
  for (const auto& c : cases) {
    int chan = -1;
    CFI_header_s h{};
    h.h_rec = 0;
    int ier = CFI__open(path("in.txt").c_str(), c.mode, 0, c.format_word, &h, &chan);
    EXPECT_EQ(ier, c.ier) << "format " << c.format_word << " mode " << c.mode;
    if (ier == 0) {
      // Indexed by the format word, so format 2 wants -1 and format 6 wants 511. The entry for 4
      // only holds the place, as the test below skips that format.
      const int expect_rec[] = {0, 512, -1, 512, 0, 512, 511};
      if (c.format_word != 4) {
        EXPECT_EQ(h.h_rec, expect_rec[c.format_word]);
      }
      EXPECT_EQ(h.h_flg, 0x1B);
      ASSERT_NE(h.h_nam, nullptr);
      EXPECT_EQ(std::string(h.h_nam), path("in.txt"));
      // The name in the header belongs to the caller after a successful open and is released apart
      // from the channel.
      SM_free(h.h_nam);
      EXPECT_EQ(CFI_close_file(&chan, 0), 0);
    }
  }
}

TEST_F(Channel, OpenEdgeCases) {
  // A missing name with the type's extension falls back to the plain name.
  spit(path("plain"), "p");
  int chan = -1;
  ASSERT_EQ(CFI_open_file(path("plain").c_str(), 1, 2, 1, &chan), 0);
  EXPECT_EQ(CFI_close_file(&chan, 0), 0);
  // Creating an existing file fails and leaves it alone.
  EXPECT_EQ(CFI_open_file(path("plain").c_str(), 2, 0, 1, &chan), 1020004);
  EXPECT_EQ(slurp(path("plain")), "p");
  EXPECT_EQ(CFI_open_file(path("missing").c_str(), 1, 0, 1, &chan), 1020001);
  // Never opened, beyond the table, negative: not open, variable untouched.
  for (int c : {0, 57, -3}) {
    // The close gets the address of a copy, so the check after it can tell whether a refused close
    // changed the caller's variable.
    int v = c;
    EXPECT_EQ(CFI_close_file(&v, 0), 1020014);
    EXPECT_EQ(v, c);
  }
  // Standard output survives its channel.
  for (int mode : {1, 4}) {
    // The name "<1" opens descriptor 1 itself. F_GETFD gives -1 on a closed descriptor, which
    // shows whether the close of the channel also closed standard output.
    ASSERT_EQ(CFI_open_file("<1", mode, 0, 2, &chan), 0);
    EXPECT_EQ(CFI_close_file(&chan, 0), 0);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
  }
}

// Another process creates the file between a mode-2 open's existence check and its exclusive
// create: the open fails, and its clean-up must leave the other process's file alone, in every
// format (descriptor and C-stream entries are discarded on different paths).
std::string raced_content;
// The hook is a plain function pointer and cannot capture anything, so the bytes to write reach it
// through raced_content, which must be set before the open.
void create_first(const char* formed) { spit(formed, raced_content); }

// The hook puts a file in place just before the exclusive create. Each format must then give the
// same 1020004 as a file that was there from the start, leave no channel behind, and leave the
// other file's bytes untouched.
TEST_F(Channel, CreateThatLosesARaceDeletesNothing) {
  CFI__testonly_set_before_create(create_first);
  for (int format : {1, 2, 3}) {
    const std::string name = path("raced" + std::to_string(format));
    raced_content = "theirs " + std::to_string(format);
    int chan = -1;
    EXPECT_EQ(CFI_open_file(name.c_str(), 2, 0, format, &chan), 1020004) << format;
    EXPECT_EQ(CFI__find_channel(chan), nullptr) << format;
    ASSERT_TRUE(exists(name)) << format;
    EXPECT_EQ(slurp(name), raced_content) << format;
  }
  // The hook has to go before the next open, or it would create "ours" as well and that open would
  // fail too.
  CFI__testonly_set_before_create(nullptr);
  // Without the other process, the same open creates the file and a discard removes it.
  int chan = -1;
  ASSERT_EQ(CFI_open_file(path("ours").c_str(), 2, 0, 1, &chan), 0);
  // The second argument 1 discards, and for a file that this open created that means removing it.
  EXPECT_EQ(CFI_close_file(&chan, 1), 0);
  EXPECT_FALSE(exists(path("ours")));
}

// One open that must fail: a label for the report, the arguments of CFI_open_file, and the code
// wanted.
struct FailedOpen {
  const char* what;
  std::string name;
  // By their use in the tables here, mode 1 reads, 2 creates, 3 replaces, 4 appends, 5 reads and
  // writes, and 6 prints; format 1 is binary, 2 is text and 3 is records.
  int mode, type, format, code;
};

// The row that failed differently or kept a block, or -1.
int first_leaking_open(const std::vector<FailedOpen>& cases, std::string* report) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const FailedOpen& c = cases[i];
    // The count of live blocks in the persistent area is taken right around the open, so a
    // difference belongs to that one row.
    const uint64_t before = testkit::live_blocks(SM_persistent_area);
    int chan = -1;
    const int code = CFI_open_file(c.name.c_str(), c.mode, c.type, c.format, &chan);
    const uint64_t after = testkit::live_blocks(SM_persistent_area);
    // A row passes only if the code is the wanted one, the block count is unchanged and no channel
    // was registered. The first row that misses one of these ends the loop, and the report is
    // written only then.
    if (code != c.code || after != before || CFI__find_channel(chan) != nullptr) {
      *report = std::string(c.what) + ": code " + std::to_string(code) + ", blocks " +
                std::to_string(before) + " -> " + std::to_string(after);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A host that retries opens for hours must not lose storage on each refusal.
TEST_F(Channel, FailedOpensFreeTheirBlocks) {
  spit(path("plain"), "p");
  // The directory and the plain file serve the rows that fail on the kind of thing found: "sub"
  // cannot be opened as a file, and "plain/x" asks for a name below something that is no
  // directory.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  const std::string missing = path("missing");
  // The rows stop an open at different depths, from a bad mode to a file the system refuses,
  // because each depth has its own blocks to give back. A typed name is tried twice, with its
  // extension and bare, so two resolutions have to be released.
  const std::vector<FailedOpen> cases = {
      {"missing, binary", missing, 1, 0, 1, 1020001},
      {"missing, text", missing, 1, 0, 2, 1020001},
      {"missing, records", missing, 1, 0, 3, 1020001},
      {"missing, typed name tried bare", missing, 1, 2, 1, 1020001},
      {"missing, typed text name tried bare", missing, 1, 79, 2, 1020001},
      {"missing, read-write", missing, 5, 0, 1, 1020001},
      {"missing, read-write text", missing, 5, 0, 2, 1020001},
      {"directory, read-write", path("sub"), 5, 0, 1, 1020059},
      {"directory, append text", path("sub"), 4, 0, 2, 1020059},
      {"below a plain file", path("plain/x"), 1, 0, 1, 1020021},
      {"replace below a plain file", path("plain/x"), 3, 0, 2, 1020021},
      {"create existing", path("plain"), 2, 0, 1, 1020004},
      {"mode 0", path("plain"), 0, 0, 1, 1020174},
      {"mode 8", path("plain"), 8, 0, 2, 1020174},
      {"print to a descriptor", path("plain"), 6, 0, 1, 1020121},
      {"standard input as binary", "<0", 1, 0, 1, 1020121},
      {"over-long leaf", path(std::string(300, 'n')), 1, 0, 1, 1020188},
  };
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    // Under checking the environment keeps a use count for each variable asked for, made once
    // for the process: the first open makes it.
    int chan = -1;
    CFI_open_file(missing.c_str(), 1, 0, 1, &chan);
    std::string report;
    EXPECT_EQ(first_leaking_open(cases, &report), -1) << "checking " << level << ": " << report;
  }

  // Found under its bare name after the typed one: the first resolution is not kept either.
  const uint64_t before = testkit::live_blocks(SM_persistent_area);
  int chan = -1;
  ASSERT_EQ(CFI_open_file(path("plain").c_str(), 1, 2, 1, &chan), 0);
  EXPECT_EQ(CFI_close_file(&chan, 0), 0);
  // Compared after the close, so a difference is what the whole open and close left behind.
  EXPECT_EQ(testkit::live_blocks(SM_persistent_area), before);
}

// Refused by the file system: run without privileges, which a superuser gives up first.
TEST_F(Channel, RefusedOpensFreeTheirBlocks) {
  ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
  spit(path("locked/f"), "f");
  // The file is written first, as a directory of mode 0 no longer lets an ordinary user reach the
  // names in it. That turns the rows into permission failures: 1020009 for the reads and 1020010
  // for the opens that write.
  ASSERT_EQ(chmod(path("locked").c_str(), 0), 0);
  const std::string f = path("locked/f");
  const std::vector<FailedOpen> cases = {
      {"read", f, 1, 0, 1, 1020009},
      {"read text", f, 1, 0, 2, 1020009},
      {"typed read", f, 1, 2, 1, 1020009},
      {"read-write", f, 5, 0, 1, 1020010},
      {"create", path("locked/g"), 2, 0, 2, 1020010},
      {"replace", f, 3, 0, 1, 1020010},
  };
  // The child's findings come back through this pipe and its exit code, since a googletest failure
  // recorded in the child would not reach the parent.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. The change cannot be undone, which is why it happens in a child.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string report;
    const int row = first_leaking_open(cases, &report);
    if (write(pipe_fds[1], report.data(), report.size()) < 0) _exit(3);
    // Exit code 0 means no row failed, 1 a failing row, 2 privileges that could not be dropped,
    // and 3 a report that could not be sent. _exit leaves without running the exit handlers or
    // flushing the stdio buffers copied from the parent.
    _exit(row < 0 ? 0 : 1);
  }
  // The parent must close its own write end, or the read loop would wait forever for an end of
  // file.
  close(pipe_fds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Restores access so that TearDown can empty the directory when the test does not run as root.
  chmod(path("locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << report;
}

// Opens the same file for replacement twice. The discard must leave the old bytes in place; the
// keep must bring in the new ones while the permissions, and the access list where there is one,
// stay those of the original.
TEST_F(Channel, ModeThreeDiscardAndKeep) {
  const std::string file = path("keep.txt");
  spit(file, "original contents\n");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const std::string copy = path("copy.txt");
  spit(copy, slurp(file));
  int chan = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 3, 0, 2, &chan), 0);
  ASSERT_EQ(CFI_write_line(chan, "new text"), 0);
  ASSERT_EQ(CFI_close_file(&chan, 1), 0);
  EXPECT_EQ(system(("cmp -s '" + file + "' '" + copy + "'").c_str()), 0);
  // The two names are keep.txt and copy.txt; -A also lists names that begin with a dot, so a
  // hidden temporary file would make it 3.
  EXPECT_EQ(run("ls -A '" + dir_ + "' | wc -l"), "2\n") << "no temporary file is left";

  const bool acl = system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") == 0;
  ASSERT_TRUE(acl) << "setfacl/getfacl missing: install the Debian package acl";
  // Setting the list may fail where the file system has none. The test then goes on and compares
  // the plain mode bits instead.
  const bool acl_set = system(("setfacl -m u:nobody:r '" + file + "' 2>/dev/null").c_str()) == 0;
  // Taken after setfacl and before the replacement. The text includes the owner, group and other
  // entries, so comparing it covers the ordinary permissions too.
  const std::string acl_before = run("getfacl -cp '" + file + "' 2>/dev/null");
  ASSERT_EQ(CFI_open_file(file.c_str(), 3, 0, 2, &chan), 0);
  ASSERT_EQ(CFI_write_line(chan, "new text"), 0);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(slurp(file), "new text\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  if (acl_set) {
    EXPECT_EQ(run("getfacl -cp '" + file + "' 2>/dev/null"), acl_before);
    EXPECT_NE(acl_before.find("user:nobody:r--"), std::string::npos);
  } else {
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_EQ(run("ls -A '" + dir_ + "' | wc -l"), "2\n");
}

// A channel that a storage-manager restart lets go is discarded, not kept: a new file goes, a
// replaced file keeps its bytes, and no temporary file is left beside it. Control: the same
// write closed with keep gives the whole file.
TEST_F(Channel, ARestartLeavesNoIncompleteFile) {
  // Runs modes 2 and 3, each once closed normally and once cut off by a restart, with the same
  // 5000 bytes written before either ending.
  const std::string data(5000, 'x');
  for (const int mode : {2, 3}) {
    SCOPED_TRACE(mode);
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "restart" : "kept");
      const std::string file = path("f" + std::to_string(mode));
      if (mode == 3) spit(file, "original");
      int chan = -1;
      ASSERT_EQ(CFI_open_file(file.c_str(), mode, 0, 1, &chan), 0);
      int n = static_cast<int>(data.size()), status = 1;
      fm1203(&chan, &n, data.data(), &status);
      ASSERT_EQ(status, 0);
      if (restarted) {
        while (SM__is_started()) SM_exit_module();
        // The storage manager is exited until it reports that it is stopped, then started again,
        // and the CFI module is initialized on top of it as in SetUp.
        SM_init_module();
        ASSERT_EQ(CFI_initialize(), 0);
        // The variable still holds the old number, but no channel stands behind it now, so the
        // close gives the same code as for a number never opened.
        EXPECT_EQ(CFI_close_file(&chan, 0), 1020014);
        if (mode == 2) {
          EXPECT_FALSE(exists(file));
        } else {
          EXPECT_EQ(slurp(file), "original");
        }
      } else {
        ASSERT_EQ(CFI_close_file(&chan, 0), 0);
        EXPECT_EQ(slurp(file), data);
      }
      // One expression serves all the outcomes: the file's own name if it should be there,
      // otherwise an empty listing. A leftover temporary file fails both.
      EXPECT_EQ(run("ls -A '" + dir_ + "'"), exists(file) ? "f" + std::to_string(mode) + "\n" : "");
      // Both rounds of a mode share one name, and the second mode-2 open would fail if the kept
      // file were still there.
      unlink(file.c_str());
    }
  }
}

// A file that may be written but not read is replaced by a mode-3 open and by a copy onto it:
// the claim needs no read access. Run by a user other than root (a child that takes the uid of
// nobody when the test runs as root), since root reads every file.
TEST_F(Channel, AWriteOnlyFileIsReplaced) {
  const uid_t nobody = 65534;
  if (geteuid() == 0) {
    // mkdtemp makes the directory accessible to its owner only, and the child running as nobody
    // has to create and rename files in it.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
  const std::string file = path("wo");
  const std::string src = path("src");
  spit(src, "new");
  ASSERT_EQ(chmod(src.c_str(), 0644), 0);
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "mode 3");
    spit(file, "old");
    if (geteuid() == 0) {
      // The file is handed to the child's user, so mode 0200 means that its owner may write it and
      // may not read it.
      ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
    // EXPECT_EXIT runs the block in a child process, so the uid change ends with it. The outcome
    // comes back as the exit code: 0 for success, 1 for a failing call, whose code goes to stderr,
    // and 2 if the privileges could not be dropped.
    EXPECT_EXIT(
        {
          if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) std::exit(2);
          int code = -1;
          if (copy) {
            int outcome = -1;
            code = CFI_copy_file(src.c_str(), file.c_str(), 1, 0, 0, &outcome);
          } else {
            int chan = -1;
            code = CFI_open_file(file.c_str(), 3, 0, 1, &chan);
            if (code == 0) {
              int n = 3;
              int status = 1;
              fm1203(&chan, &n, "new", &status);
              code = status != 0 ? status : CFI_close_file(&chan, 0);
            }
          }
          if (code != 0) std::fprintf(stderr, "code %d\n", code);
          std::fflush(stderr);
          std::exit(code == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Contents are compared only as root, which can read the file whatever its mode; otherwise the
    // exit code is the whole check.
    if (geteuid() == 0) {
      EXPECT_EQ(slurp(file), "new");
    }
  }
}

// A counted-record channel reports the caller's record length, and the same as its text-read
// length (-1 for none).
TEST_F(Channel, CountedRecordsReportTheCallersLength) {
  // The two wanted columns are the answers to inquire codes 7 and 8. A length of 80 gives 80 for
  // both, while 0 gives 0 for the record length and -1 for the text-read length.
  const struct {
    int record_length, want7, want8;
  } cases[] = {{80, 80, 80}, {0, 0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record_length);
    const std::string file = path("counted" + std::to_string(c.record_length));
    int chan = -1;
    ASSERT_EQ(CFI_open_record_file(file.c_str(), 2, 0, c.record_length, &chan), 0);
    for (const auto& [code, want] : {std::pair{7, c.want7}, std::pair{8, c.want8}}) {
      int value = 0;
      int status = 1;
      fm1440(&chan, &code, &value, &status);
      EXPECT_EQ(status, 0) << code;
      EXPECT_EQ(value, want) << code;
    }
    EXPECT_EQ(CFI_close_file(&chan, 0), 0);
  }
}

TEST_F(Channel, ScratchFileIsInTemporaryDirectoryAndVanishes) {
  // Set before the open, as the open chooses where the scratch file goes.
  ASSERT_EQ(setenv("ZRII_TMP_DIR", dir_.c_str(), 1), 0);
  int chan = -1;
  ASSERT_EQ(CFI_open_file("", 7, 0, 1, &chan), 0);
  // The name is taken from the control block, because the directory entry is already gone when the
  // open returns.
  FM_file_control_s* cb = CFI__find_channel(chan);
  ASSERT_NE(cb, nullptr);
  const std::string name = cb->name;
  // rfind with a start of 0 can match only at the beginning, so this asks whether the name starts
  // with the directory and "/zr".
  EXPECT_EQ(name.rfind(dir_ + "/zr", 0), 0u) << name;
  EXPECT_FALSE(exists(name)) << "the name is removed right after the open";
  int n = 4, status = 1;
  // A removed name does not end an open file on POSIX systems. Writing four bytes, going back to 0
  // and reading them shows that the channel still has its storage.
  fm1203(&chan, &n, "abcd", &status);
  int p = 0;
  fm1311a(&chan, &p, &status);
  char back[4];
  fm1103(&chan, &n, back, &status);
  EXPECT_EQ(std::string(back, 4), "abcd");
  EXPECT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(run("ls -A '" + dir_ + "' | wc -l"), "0\n");
  unsetenv("ZRII_TMP_DIR");
}

// Writes 8192 bytes under a limit of 1024. The write must report -120, and the close, although
// asked to keep, must return 1020120 and remove the new file.
TEST_F(Channel, FailedWriteDiscardsNewFileOnKeep) {
  const std::string file = path("big.bin");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Passing the limit raises SIGXFSZ, which by default ends the process; ignored, it lets the
    // write return an error that the channel can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1024, 1024};
    // The limit is set in the child only, since an ordinary process cannot raise a lowered hard
    // limit again.
    setrlimit(RLIMIT_FSIZE, &lim);
    int chan = -1;
    if (CFI_open_file(file.c_str(), 2, 0, 1, &chan) != 0) _exit(10);
    std::string data(8192, 'z');
    int n = 8192, status = 0;
    fm1203(&chan, &n, data.data(), &status);
    if (status != -120) _exit(11);
    int code = CFI_close_file(&chan, 0);
    if (code != 1020120) _exit(12);
    // The exit codes name the step that went wrong: 10 the open, 11 the write's status, 12 the
    // close's code, 13 a file still present.
    _exit(exists(file) ? 13 : 0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

// What a directory holds, sorted, one name a line.
std::string listing(const std::string& dir) { return run("ls -A '" + dir + "'"); }

// How each format opens a channel and writes to it: a write of n bytes as that format lays
// them out (a line, a record), giving the status of the write.
struct Writer {
  // Labels the failure messages, and RefusedPositionIsNotHeld also uses it to leave out the record
  // row.
  const char* name;
  // Plain function pointers: a lambda without captures converts to one, so the table can mix
  // lambdas with write_line.
  int (*open)(const char* file, int mode, int* chan);
  int (*write)(int chan, const std::string& bytes);
};

// A line of a text channel, format 2 or 6.
int write_line(int chan, const std::string& bytes) {
  int n = static_cast<int>(bytes.size()), status = 1;
  fm1210(&chan, &n, bytes.data(), &status);
  return status;
}

const Writer kWriters[] = {
    {"binary", [](const char* f, int m, int* c) { return CFI_open_file(f, m, 0, 1, c); },
     [](int c, const std::string& b) {
       int n = static_cast<int>(b.size()), status = 1;
       fm1203(&c, &n, b.data(), &status);
       return status;
     }},
    {"record", [](const char* f, int m, int* c) { return CFI_open_file(f, m, 0, 3, c); },
     [](int c, const std::string& b) {
       int at = 0, status = 1;
       fm1310a(&c, &at, &status);  // the next record after what was written
       // Rounds the position up to the next 512-byte record: 0 gives record 0, while 900 and 1024
       // both give record 2, as (900 + 511) / 512 is 2. Rounding down would overwrite the tail of
       // the write before.
       int record = (at + 511) / 512, n = static_cast<int>(b.size());
       fm1220(&c, &record, &n, b.data(), &status);
       // Only a negative status counts as a failure here; a positive one is turned into 0 so that
       // callers can compare with 0 for every format.
       return status < 0 ? status : 0;
     }},
    {"text", [](const char* f, int m, int* c) { return CFI_open_file(f, m, 0, 2, c); },
     write_line},
    {"counted", [](const char* f, int m, int* c) { return CFI_open_record_file(f, m, 0, 0, c); },
     [](int c, const std::string& b) {
       int n = static_cast<int>(b.size()), status = 1;
       fm1230(&c, b.data(), &n, &status);
       return status;
     }},
    {"locale text", [](const char* f, int m, int* c) { return CFI_open_iti_text(f, m, 0, c); },
     write_line},
};

// A write that the file-size limit cuts, whether the write itself or only the flush at the
// close finds out, is never kept: a new file goes, an original stays byte for byte, and the
// close with keep gives the write's failure. Nothing else is left in the directory.
TEST_F(Channel, FailedWritesAreNeverKept) {
  // Shorter than the 1024-byte limit, and written by the parent, so the limit touches only what
  // the channel writes.
  const std::string original = "the original\nbytes\n";
  for (const Writer& w : kWriters) {
    for (int mode : {2, 3}) {
      // A few writes that pass the limit one by one, and one that the C stream only holds.
      for (int size : {900, 2000}) {
        SCOPED_TRACE(std::string(w.name) + " mode " + std::to_string(mode) + " size " +
                     std::to_string(size));
        const std::string file = path("f.dat");
        if (mode == 3) spit(file, original);
        // With 900 bytes a time the first write fits and the second would pass 1024; a single
        // write of 2000 passes it at once.
        const int failed = testkit::in_child_with_file_limit(1024, [&] {
          int chan = -1;
          if (w.open(file.c_str(), mode, &chan) != 0) return 10;
          const std::string bytes(static_cast<size_t>(size), 'x');
          // Stops at the first write that fails. A buffered format may accept all four, and then
          // the close is what finds the failure, so the loop's result is not checked.
          for (int i = 0; i < 4 && w.write(chan, bytes) == 0; ++i) {
          }
          const int code = CFI_close_file(&chan, 0);
          return code == 1020120 ? 0 : code == 0 ? 11 : 12;
        });
        EXPECT_EQ(failed, 0) << "10: no open, 11: kept as a success, 12: another failure";
        if (mode == 3) {
          EXPECT_EQ(slurp(file), original);
          EXPECT_EQ(listing(dir_), "f.dat\n");
        } else {
          EXPECT_EQ(listing(dir_), "");
        }
        // The next mode-2 round creates the same name and needs it free.
        unlink(file.c_str());
      }
    }
  }
}

// A file whose data cannot be made durable is not put in the original's place.
TEST_F(Channel, FailedSyncFailsTheKeep) {
  // For each format the open and the write succeed and only fsync fails, so the close is the one
  // step that can notice. The original must then still be in place.
  const std::string file = path("f.dat");
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    spit(file, "original");
    const int failed = testkit::in_child([&] {
      // The refusal is installed before the open and inside a child, so the parent's own system
      // calls keep working.
      if (!testkit::refuse_system_call(__NR_fsync, EIO)) return 1;
      int chan = -1;
      if (w.open(file.c_str(), 3, &chan) != 0) return 10;
      if (w.write(chan, "new") != 0) return 11;
      return CFI_close_file(&chan, 0) == 0 ? 12 : 0;
    });
    EXPECT_EQ(failed, 0) << "1: seccomp is not available, 12: kept as a success";
    EXPECT_EQ(slurp(file), "original");
    EXPECT_EQ(listing(dir_), "f.dat\n");
  }
  const std::string fresh = path("fresh");
  spit(fresh, "new");
  const int failed = testkit::in_child([&] {
    if (!testkit::refuse_system_call(__NR_fsync, EIO)) return 1;
    // The same rule is checked for a direct replacement of one file by another, where a negative
    // result is the failure.
    return CFI_replace_file(file.c_str(), fresh.c_str()) < 0 ? 0 : 2;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(slurp(file), "original");
  // Only f.dat remains, so the refused replacement also removed "fresh": a caller cannot count on
  // that file after a failure.
  EXPECT_EQ(listing(dir_), "f.dat\n");
}

// A refused argument fails its own call; the channel goes on and its file is kept.
TEST_F(Channel, RefusedPositionIsNotHeld) {
  // Contrast with ReadPastEndIsStickyUntilPositioned, where a position past the end gives -157 and
  // is held. A negative position gives -121 and leaves code 5 at 0, so the write and the keep that
  // follow succeed.
  for (const Writer& w : kWriters) {
    if (std::string(w.name) == "record") continue;  // positions are not set on record channels
    SCOPED_TRACE(w.name);
    const std::string file = path("p.dat");
    int chan = -1;
    ASSERT_EQ(w.open(file.c_str(), 2, &chan), 0);
    const int minus_one = -1;
    int status = 0;
    fm1311a(&chan, &minus_one, &status);
    EXPECT_EQ(status, -121);
    const int pair[2] = {-1, 0};
    fm1311(&chan, pair, &status);
    EXPECT_EQ(status, -121);
    // held starts at 1 so that the 0 expected below must come from the call.
    int code = 5, held = 1;
    fm1440(&chan, &code, &held, &status);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(w.write(chan, "abcd"), 0);
    EXPECT_EQ(CFI_close_file(&chan, 0), 0);
    EXPECT_TRUE(exists(file));
    unlink(file.c_str());
  }
}

// Replacing through a symbolic link replaces the file it points to, in that file's directory;
// the link stays as it was.
TEST_F(Channel, ReplacingThroughALinkReplacesItsTarget) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  // The columns are the link, the text stored in it, and the file that finally gets the data.
  // "chain" points to another link, so two steps have to be followed to reach t1.
  const struct {
    const char* link;
    const char* points_to;
    const char* target;
  } cases[] = {
      {"near", "t1", "t1"},
      {"far", "real/t2", "real/t2"},
      {"chain", "near", "t1"},
  };
  spit(path("t1"), "old one");
  spit(path("real/t2"), "old two");
  // The stored texts are relative, so they are resolved from the directory that holds the link and
  // not from the working directory.
  for (const auto& c : cases) ASSERT_EQ(symlink(c.points_to, path(c.link).c_str()), 0);
  for (const Writer& w : kWriters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " through " + c.link);
      int chan = -1;
      ASSERT_EQ(w.open(path(c.link).c_str(), 3, &chan), 0);
      ASSERT_EQ(w.write(chan, std::string(w.name) + " data"), 0);
      ASSERT_EQ(CFI_close_file(&chan, 0), 0);
      char to[256] = {};
      // readlink adds no terminating null. The zeroed array with its last byte held back supplies
      // one, and the call fails if the name is no longer a link.
      ASSERT_GT(readlink(path(c.link).c_str(), to, sizeof to - 1), 0) << "still a link";
      EXPECT_STREQ(to, c.points_to);
      // Searches instead of comparing whole contents, since formats frame the data differently,
      // such as a newline after a text line or a count before a counted record.
      EXPECT_NE(slurp(path(c.target)).find(std::string(w.name) + " data"), std::string::npos);
    }
    // Both directories are listed in full, so a temporary file left beside the link or beside its
    // target would show.
    EXPECT_EQ(listing(dir_), "chain\nfar\nnear\nreal\nt1\n");
    EXPECT_EQ(listing(path("real")), "t2\n");
  }
}

// A file of 4 GiB or more has a size no header can hold: refused as the opens refuse it.
TEST_F(Channel, HeaderOfAFileOf4GiBIsRefused) {
  const std::string file = path("big");
  const struct {
    long long size;
    int code;
  } cases[] = {{(1ll << 32) - 1, 0}, {1ll << 32, 1020143}, {5ll << 30, 1020143}};
  // The sizes surround the largest value of 32 bits: 4294967295 is accepted and appears as
  // 0xFFFFFFFF, and one byte more is refused. 5 GiB is there because its low 32 bits alone would
  // read as a believable 1 GiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    spit(file, "");
    // truncate sets the size without writing data, so on a file system with sparse files this
    // needs hardly any disk space.
    ASSERT_EQ(truncate(file.c_str(), c.size), 0);
    CFI_header_s h{};
    EXPECT_EQ(CFI_get_file_header(file.c_str(), 0, CFI_HDR_DATES, &h), c.code);
    if (c.code == 0) {
      EXPECT_EQ(h.h_len, 0xFFFFFFFFu);
    }
    // Called after the refused sizes as well, so the header has to be fit to free after a failure.
    CFI_free_file_header(&h);
    int chan = -1;
    if (c.code != 0) {
      EXPECT_EQ(CFI_open_file(file.c_str(), 1, 0, 1, &chan), c.code);
    }
  }
}

// Checks the stored form of counted records, a four-character count and then the bytes, first by
// writing and dumping the file and then by reading it back.
TEST_F(Channel, CountedRecords) {
  const std::string file = path("rec.dat");
  int chan = -1;
  ASSERT_EQ(CFI_open_record_file(file.c_str(), 2, 0, 0, &chan), 0);
  int n = 3, status = 1;
  fm1230(&chan, "abc", &n, &status);
  EXPECT_EQ(status, 0);
  std::string big(10000, 'q');
  // 10000 takes five digits and the count has four. The refusal must write nothing, as the dump
  // below holds only the other two records.
  n = 10000;
  fm1230(&chan, big.data(), &n, &status);
  EXPECT_EQ(status, -121);
  n = 0;
  fm1230(&chan, "", &n, &status);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  // "0003abc" takes 7 bytes and the empty record's "0000" takes 4, which gives the closing offset
  // of 11; -A d prints offsets in decimal.
  EXPECT_EQ(run("od -A d -t x1 '" + file + "'"),
            "0000000 30 30 30 33 61 62 63 30 30 30 30\n0000011\n");
  ASSERT_EQ(CFI_open_record_file(file.c_str(), 1, 0, 0, &chan), 0);
  char buf[16];
  int len = -1;
  fm1130(&chan, &len, buf, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(buf, len), "abc");
  // An empty record is read as length 0, which is different from the end of the file that the next
  // read reports as -23.
  fm1130(&chan, &len, buf, &status);
  EXPECT_EQ(len, 0);
  fm1130(&chan, &len, buf, &status);
  EXPECT_EQ(status, -23);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  // The x stands inside the four characters of the count, so the record cannot be measured and the
  // read gives -38.
  spit(file, "00x1abc");
  ASSERT_EQ(CFI_open_record_file(file.c_str(), 1, 0, 0, &chan), 0);
  fm1130(&chan, &len, buf, &status);
  EXPECT_EQ(status, -38);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
}

TEST_F(Channel, TextLines) {
  const std::string file = path("t.txt");
  // The length of 9 is given because the text has a null in it, at which a plain conversion from a
  // literal would stop.
  spit(file, std::string("abc\r\nx\0y\n", 9) + std::string(200, 'L') + "\nlast");
  int chan = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 1, 0, 2, &chan), 0);
  char* line = nullptr;
  ASSERT_EQ(CFI_read_line(chan, &line), 0);
  EXPECT_STREQ(line, "abc");
  // Each line read successfully comes back in a block that the caller frees.
  SM_free(line);
  ASSERT_EQ(CFI_read_line(chan, &line), 0);
  EXPECT_STREQ(line, "xy");
  SM_free(line);
  char buf[300];
  int len = 0, status = 1;
  fm1110(&chan, &len, buf, &status);
  EXPECT_EQ(status, 0);
  // fm1110 returns at most 132 characters of the 200 and drops the other 68: the next read gives
  // "last", not the rest of the long line. "last" has no newline and is still returned as a line.
  EXPECT_EQ(len, 132);
  EXPECT_EQ(std::string(buf), std::string(132, 'L'));
  ASSERT_EQ(CFI_read_line(chan, &line), 0);
  EXPECT_STREQ(line, "last");
  SM_free(line);
  EXPECT_EQ(CFI_read_line(chan, &line), 1020023);
  int bin = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 1, 0, 1, &bin), 0);
  // A line read needs a text channel; on a binary one it gives the same code as a channel that is
  // not open.
  EXPECT_EQ(CFI_read_line(bin, &line), 1020014);
  EXPECT_EQ(CFI_close_file(&bin, 0), 0);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);

  const std::string out = path("o.txt");
  ASSERT_EQ(CFI_open_file(out.c_str(), 2, 0, 2, &chan), 0);
  int n = 5;
  // The count of 5 includes the null, which is left out on writing as it was on reading, so "abcd"
  // arrives. fm1211 then adds the form feed line.
  fm1210(&chan, &n, std::string("ab\0cd", 5).c_str(), &status);
  fm1211(&chan, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(CFI_close_file(&chan, 0), 0);
  EXPECT_EQ(slurp(out), "abcd\n\f\n");
}

TEST_F(Channel, LocaleTextRefusesInvalidLine) {
  // The locale is put in place before the open so that the channel works in UTF-8.
  ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);
  const std::string file = path("u.txt");
  spit(file, "gr\xc3\xbc\xc3\x9f\nbad\xff\xfeline\n");
  int chan = -1;
  ASSERT_EQ(CFI_open_iti_text(file.c_str(), 1, 0, &chan), 0);
  char buf[600];
  int len = 0, status = 1;
  fm1110(&chan, &len, buf, &status);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(buf, "gr\xc3\xbc\xc3\x9f");
  fm1110(&chan, &len, buf, &status);
  // The bytes ff and fe cannot occur in UTF-8. The line fails with -2, and the buffer still holds
  // the part before them, "bad".
  EXPECT_EQ(status, -2);
  EXPECT_STREQ(buf, "bad");
  EXPECT_EQ(CFI_close_file(&chan, 0), 0);
  unsetenv("LC_ALL");
}

TEST_F(Channel, InquireSetAndDebugNumbers) {
  const std::string file = path("i.prt");
  spit(file, std::string(1234, 'i'));
  int chan = -1;
  ASSERT_EQ(CFI_open_file(file.c_str(), 1, 0, 1, &chan), 0);
  // The value wanted is compared only where the status is 0. Code 6 gives the size of 1234 bytes,
  // and codes 12 and 3 are refused for this channel with -121.
  const struct {
    int code, value, status;
  } cases[] = {{1, 2, 0},   {2, 2, 0},   {5, 0, 0},     {6, 1234, 0},
               {7, 512, 0}, {8, 512, 0}, {12, 0, -121}, {3, 0, -121}};
  for (const auto& c : cases) {
    int value = 0, status = 1;
    fm1440(&chan, &c.code, &value, &status);
    EXPECT_EQ(status, c.status) << c.code;
    if (c.status == 0) {
      EXPECT_EQ(value, c.value) << c.code;
    }
  }
  FSPEC name{};
  int code = 10, status = 1;
  // For code 10 the call fills a whole FSPEC, not an int, so the caller must pass room for the
  // structure behind the int pointer.
  fm1440(&chan, &code, reinterpret_cast<int*>(&name), &status);
  EXPECT_EQ(std::string(name.text, name.length), file);
  code = 7;
  // Code 7 can be read, as the table above shows, but not set.
  const int v = 1;
  fm1441(&chan, &code, &v, &status);
  EXPECT_EQ(status, -121);
  // fm1430 only before the first transfer, sizes 1 to 16 records.
  int records = 17;
  fm1430(&chan, &records, &status);
  EXPECT_EQ(status, -121);
  records = 0;
  fm1430(&chan, &records, &status);
  EXPECT_EQ(status, -121);
  records = 16;
  fm1430(&chan, &records, &status);
  EXPECT_EQ(status, 0);
  int n = 10;
  char buf[10];
  // This transfer makes the difference: the same 16 accepted before it now gives -123.
  fm1103(&chan, &n, buf, &status);
  fm1430(&chan, &records, &status);
  EXPECT_EQ(status, -123);
  // The old-style header's machine and version: this file has none.
  for (int old_style : {13, 14}) {
    int value = 0;
    fm1440(&chan, &old_style, &value, &status);
    EXPECT_EQ(status, -150) << old_style;
  }
  // Debug numbers turn entry points off and leave the status alone.
  for (int number : {1320, 1420, 1430, 1441}) {
    // The number lives in the start state shared by the module, so it affects every later call
    // until it is set back to 0.
    CFI__start_state().debug_number = number;
    // A value none of the calls is expected to give, so finding it unchanged shows that the entry
    // point returned without storing a status.
    status = 777;
    int one = 1, five = 5;
    switch (number) {
      case 1320:
        fm1320(&chan, &status);
        break;
      case 1420:
        fm1420(&chan, &status);
        break;
      case 1430:
        fm1430(&chan, &one, &status);
        break;
      case 1441:
        fm1441(&chan, &five, &one, &status);
        break;
    }
    EXPECT_EQ(status, 777) << number;
  }
  CFI__start_state().debug_number = 0;
  EXPECT_EQ(CFI_close_file(&chan, 0), 0);
}

TEST_F(Channel, ChannelUsersAndCloseUnmarked) {
  spit(path("u1"), "1");
  spit(path("u2"), "2");
  int a = -1, b = -1;
  ASSERT_EQ(CFI_open_file(path("u1").c_str(), 1, 0, 1, &a), 0);
  ASSERT_EQ(CFI_open_file(path("u2").c_str(), 1, 0, 1, &b), 0);
  FM_file_control_s* cb = CFI__find_channel(b);
  // Gives the second channel a copy that differs from its name. The old copy is freed first,
  // because the control block owns it and the pointer is about to be overwritten.
  SM_free(cb->name_copy);
  cb->name_copy = SM_string_copy_persistent("other");
  std::string text;
  CFI_print_channel_users(&text, collect);
  // Only the channel whose copy differs gets a second line with the name in brackets; u1, left as
  // it was opened, prints one line.
  EXPECT_EQ(text, "ZR File Channels in use:\nChannel 0 '" + path("u1") + "'\nChannel 1 '" +
                      path("u2") + "'\n          ['other']\n");
  int status = 1;
  // fm1420 marks b and fm1410 closes the channels without a mark, so a goes and b stays. The mark
  // has to be set before the close.
  fm1420(&b, &status);
  fm1410();
  EXPECT_EQ(CFI__find_channel(a), nullptr);
  EXPECT_NE(CFI__find_channel(b), nullptr);
}

TEST_F(Channel, PrintRunsLpWithoutAShell) {
  const std::string bin = path("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string log = path("argv.log");
  // Writes each argument on its own line, so a name with a space in it stays on one line only if
  // it was passed as one argument.
  spit(bin + "/lp", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\n");
  ASSERT_EQ(chmod((bin + "/lp").c_str(), 0700), 0);
  const std::string old_path = getenv("PATH");
  ASSERT_EQ(setenv("PATH", (bin + ":" + old_path).c_str(), 1), 0);
  ASSERT_EQ(setenv("ZRII_TMP_DIR", dir_.c_str(), 1), 0);
  // If a shell ran "touch X", the file would appear in the working directory; moving there makes
  // the check for X below look in the right place.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const std::string printer : {"p;touch X", "$(touch X)"}) {
    int chan = -1;
    ASSERT_EQ(CFI_open_file(printer.c_str(), 6, 0, 2, &chan), 0);
    ASSERT_EQ(CFI_write_line(chan, "hello"), 0);
    EXPECT_EQ(CFI_close_file(&chan, 0), 0);
    const std::string args = slurp(log);
    // The name is formed like any name ("$" selects a prefix directory), then passed as one
    // argument.
    char* formed = nullptr;
    char* unused = nullptr;
    ASSERT_GE(CFI_udsetspec(printer.c_str(), 0, CFI_SPEC_PREFIX, &formed, &unused), 0);
    // The wanted name comes from the same forming call as the printer's, and is copied so that the
    // block can be freed at once.
    const std::string want = formed;
    SM_free(formed);
    if (unused != nullptr) SM_free(unused);
    EXPECT_NE(want.find(printer[0] == '$' ? "(touch X)" : "p;touch X"), std::string::npos);
    // The print file's name is not known beforehand, so the expected text takes it from args
    // itself. The line thus checks only what comes before: "-d\n" is 3 characters, then the name
    // and a newline, so a name of 9 characters puts the file name at 13.
    EXPECT_EQ(args, "-d\n" + want + "\n" + args.substr(3 + want.size() + 1));
    EXPECT_EQ(args.rfind(dir_ + "/", 3 + want.size() + 1), 3 + want.size() + 1)
        << "the print file follows the printer name";
    EXPECT_FALSE(exists(path("X")));
    EXPECT_EQ(run("ls -A '" + dir_ + "'"), "argv.log\nbin\n") << "the print file is deleted";
  }
  // A failing print program is reported.
  spit(bin + "/lp", "#!/bin/sh\nexit 3\n");
  int chan = -1;
  ASSERT_EQ(CFI_open_file("", 6, 0, 2, &chan), 0);
  // lp ends with 3 here, and the close is the call that runs it, so the failure comes back from
  // the close as 1020181.
  EXPECT_EQ(CFI_close_file(&chan, 0), 1020181);
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("ZRII_TMP_DIR");
}

}  // namespace
