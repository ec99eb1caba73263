// The POSIX layer against the real file system, checked with coreutils where it can be.

#include "kelp/posix/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

namespace fs = std::filesystem;

// The standard output of a coreutils command; the test fails when it cannot run.
std::string run(const std::string& command) {
  // The command's stderr is dropped, so a failure shows only in the exit status checked below.
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  EXPECT_NE(nullptr, p) << command;
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output is read to its end before pclose waits, so a command with much to say cannot block on a
  // full pipe.
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << command << " failed: install the Debian package coreutils";
  return out;
}

// Only wraps the path, so it must hold no single quote; the mkdtemp pattern and the literal names
// used here have none.
std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    // Searches take their storage from SM_alloc_persistent and return it through SM_free, so SM is
    // started before the test body and ended after it.
    SM_init_module();
    char pattern[] = "/tmp/posix_test_XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // One test leaves a directory of mode 0, which remove_all could not list without this; in
    // other tests the path is missing and the error is ignored.
    fs::permissions(dir_ + "/locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
    SM_exit_module();
  }
  std::string make_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(PosixTest, ListingMatchesLs) {
  make_file("one", "1");
  make_file("two.txt", "22");
  POSIX_dir_s* dir = POSIX_opendir(dir_.c_str());
  ASSERT_NE(nullptr, dir);
  std::vector<std::string> names;
  // NULL means both end and failure; only errno tells them apart, so it is cleared here and
  // checked after the loop.
  errno = 0;
  while (const struct dirent* e = POSIX_readdir(dir)) {
    names.push_back(e->d_name);
    // The entry just handed out is the one whose status is given.
    struct stat st;
    // By now the search has already fetched the following entry; a status taken from that
    // look-ahead would belong to the wrong name.
    ASSERT_EQ(0, POSIX_dirstat(dir, &st)) << e->d_name;
    EXPECT_EQ(names.back() == "." || names.back() == ".." ? true : false, S_ISDIR(st.st_mode))
        << e->d_name;
  }
  EXPECT_EQ(0, errno);
  EXPECT_EQ(nullptr, POSIX_readdir(dir));  // stays at the end
  EXPECT_FALSE(POSIX_closedir(dir));

  std::vector<std::string> expected;
  // ls writes one name per line when its output is a pipe. Its order follows the locale and
  // readdir promises none, so both lists are sorted before they are compared.
  std::istringstream ls(run("/usr/bin/ls -a " + shell_quoted(dir_)));
  for (std::string line; std::getline(ls, line);) expected.push_back(line);
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, names);
  EXPECT_EQ((std::vector<std::string>{".", "..", "one", "two.txt"}), names);
}

// Opening already fetches a look-ahead, but have_current stays false until the first
// POSIX_readdir, and that is the flag POSIX_dirstat tests.
TEST_F(PosixTest, DirectoryStatusBeforeTheFirstEntryIsRefused) {
  POSIX_dir_s* dir = POSIX_opendir(dir_.c_str());
  ASSERT_NE(nullptr, dir);
  struct stat st;
  errno = 0;
  EXPECT_EQ(-1, POSIX_dirstat(dir, &st));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_FALSE(POSIX_closedir(dir));
}

TEST_F(PosixTest, OpeningWhatIsNotASearchableDirectory) {
  // Every path that is not an existing directory gives ENOTDIR, whatever is missing.
  const std::string file = make_file("plain", "x");
  const std::string not_directories[] = {file, dir_ + "/missing", dir_ + "/missing/child",
                                         file + "/child", ""};
  for (const std::string& path : not_directories) {
    errno = 0;
    EXPECT_EQ(nullptr, POSIX_opendir(path.c_str())) << path;
    EXPECT_EQ(ENOTDIR, errno) << path;
  }

  if (geteuid() == 0) {
    // Root lists any directory, so permissions cannot refuse it.
    std::printf(
        "running as root: the unreadable-directory case is not reachable, "
        "the missing directory was checked instead\n");
  } else {
    const std::string locked = dir_ + "/locked";
    // Mode 0 does not stop stat, which needs search permission only on the parent, so the
    // directory test passes and the EACCES of opendir itself comes through.
    ASSERT_EQ(0, mkdir(locked.c_str(), 0));
    errno = 0;
    EXPECT_EQ(nullptr, POSIX_opendir(locked.c_str()));
    EXPECT_EQ(EACCES, errno);
  }
  errno = 0;
  EXPECT_EQ(nullptr, POSIX_opendir(nullptr));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(PosixTest, FileStatusMatchesCoreutilsStat) {
  const std::string file = make_file("data.bin", std::string(5000, 'z'));
  // Set explicitly because the mode at creation depends on the umask.
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  for (const std::string& path : {file, dir_}) {
    struct stat st;
    ASSERT_EQ(0, POSIX_filestat(path.c_str(), &st)) << path;
    char ours[128];
    // Builds the line that stat's format prints: for the file, 640, 5000 and the two times. The
    // mask drops the file type bits, which %a leaves out too.
    snprintf(ours, sizeof ours, "%o %lld %lld %lld\n", static_cast<unsigned>(st.st_mode & 07777),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_atime),
             static_cast<long long>(st.st_mtime));
    EXPECT_EQ(run("/usr/bin/stat -c '%a %s %X %Y' " + shell_quoted(path)), ours) << path;
    EXPECT_EQ(path == dir_, S_ISDIR(st.st_mode));
  }
}

TEST_F(PosixTest, CreationTimeIsTheBirthTimeOrTheModificationTime) {
  const std::string file = make_file("born", "b");
  const time_t times[2] = {1000000000, 1100000000};
  ASSERT_EQ(0, POSIX_setfiletime(file.c_str(), times));
  struct stat st;
  ASSERT_EQ(0, POSIX_filestat(file.c_str(), &st));
  const std::string birth = run("/usr/bin/stat -c '%W' " + shell_quoted(file));
  const long long w = std::stoll(birth);
  // stat prints 0 for an unknown birth time. A recorded one is the moment the file was made, so it
  // cannot be confused with the modification time of 1000000000 set above.
  if (w > 0)
    EXPECT_EQ(w, static_cast<long long>(st.st_ctime));  // the file system keeps it
  else
    EXPECT_EQ(1000000000, static_cast<long long>(st.st_ctime));
}

TEST_F(PosixTest, SizesAbove4GiBAreWhole) {
  const std::string file = dir_ + "/sparse";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 5 * 2^30 + 7 = 5368709127; cut to 32 bits it would read 1073741831. The off_t operand keeps
  // the shift itself from overflowing an int.
  const off_t size = (off_t{5} << 30) + 7;
  // The result is kept rather than asserted so that the descriptor is closed before the test can
  // skip.
  const bool made = ftruncate(fd, size) == 0;
  close(fd);
  if (!made) GTEST_SKIP() << "this file system cannot hold a sparse 5 GiB file";
  struct stat st;
  ASSERT_EQ(0, POSIX_filestat(file.c_str(), &st));
  EXPECT_EQ(size, st.st_size);
}

TEST_F(PosixTest, SetFileTimeTakesModificationFirst) {
  const std::string file = make_file("timed", "t");
  // Two different values, so that swapped times would show; futimens wants access first, the
  // reverse of this array.
  const time_t t = 1234567890, u = 987654321;
  const time_t times[2] = {t, u};
  ASSERT_EQ(0, POSIX_setfiletime(file.c_str(), times));
  EXPECT_EQ("1234567890 987654321\n", run("/usr/bin/stat -c '%Y %X' " + shell_quoted(file)));
  struct stat st;
  ASSERT_EQ(0, POSIX_filestat(file.c_str(), &st));
  EXPECT_EQ(t, st.st_mtime);
  EXPECT_EQ(u, st.st_atime);
}

TEST_F(PosixTest, SetFileTimeNeedsAFileOpenForWriting) {
  errno = 0;
  const time_t times[2] = {1, 2};
  EXPECT_EQ(-1, POSIX_setfiletime((dir_ + "/missing").c_str(), times));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, POSIX_setfiletime(dir_.c_str(), times));
  EXPECT_EQ(EISDIR, errno);
  // A FIFO without a reader does not hold the call.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  errno = 0;
  // Opening a FIFO for writing only, with O_NONBLOCK and no reader, fails with ENXIO; without that
  // flag the open would wait for a reader.
  EXPECT_EQ(-1, POSIX_setfiletime(fifo.c_str(), times));
  EXPECT_EQ(ENXIO, errno);
  if (geteuid() != 0) {
    const std::string read_only = make_file("read_only", "r");
    ASSERT_EQ(0, chmod(read_only.c_str(), 0400));
    errno = 0;
    EXPECT_EQ(-1, POSIX_setfiletime(read_only.c_str(), times));
    EXPECT_EQ(EACCES, errno);
  }
}

TEST_F(PosixTest, TemporaryFileReadsBackAndLeavesNoName) {
  setenv("TMPDIR", dir_.c_str(), 1);
  FILE* f = POSIX_tmpfile();
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(11u, fwrite("hello world", 1, 11, f));
  // A stream that switches from writing to reading needs a repositioning in between, which also
  // puts it back at the first byte.
  rewind(f);
  char back[16] = {};
  ASSERT_EQ(11u, fread(back, 1, sizeof back, f));
  EXPECT_STREQ("hello world", back);
  // The file was made in TMPDIR and is already nameless.
  struct stat st;
  // With no path left, the status must come from the descriptor; unlinking has brought the link
  // count to 0.
  ASSERT_EQ(0, fstat(fileno(f), &st));
  EXPECT_EQ(0u, st.st_nlink);
  for (const auto& entry : fs::directory_iterator(dir_))
    ADD_FAILURE() << "left behind: " << entry.path();
  fclose(f);

  setenv("TMPDIR", "relative/dir", 1);  // not absolute: /tmp instead
  f = POSIX_tmpfile();
  ASSERT_NE(nullptr, f);
  fclose(f);
  // The variable belongs to the whole process, so it is removed before later tests run.
  unsetenv("TMPDIR");
}

TEST_F(PosixTest, PipesAndProcessPipes) {
  int fds[2];
  ASSERT_EQ(0, POSIX_pipe(fds));
  // Three bytes fit in the pipe's buffer, so writing before anyone reads does not block.
  ASSERT_EQ(3, write(fds[1], "abc", 3));
  char buf[4] = {};
  ASSERT_EQ(3, read(fds[0], buf, 3));
  EXPECT_STREQ("abc", buf);
  close(fds[0]);
  close(fds[1]);

  FILE* p = POSIX_popen("echo piped", "r");
  ASSERT_NE(nullptr, p);
  char line[32] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof line, p));
  EXPECT_STREQ("piped\n", line);
  EXPECT_EQ(0, POSIX_pclose(p));
  EXPECT_EQ(0, POSIX_sleep(0));
}

// volatile sig_atomic_t is the type a signal handler may portably write while the main code reads
// it.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }

double monotonic_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A signal part way through does not shorten the sleep: the rest is slept after the handler.
TEST(Posix, ASleepInterruptedByASignalSleepsTheWholeTime) {
  struct sigaction action {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the sleep sees the interruption
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
  struct itimerval timer {};
  // Fires once, 0.3 s into the sleep, as it_interval stays zero. nanosleep then leaves about 0.7
  // s, which the loop in POSIX_sleep sleeps next.
  timer.it_value.tv_usec = 300000;
  alarms = 0;
  const double start = monotonic_seconds();
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  EXPECT_EQ(0, POSIX_sleep(1));
  const double slept = monotonic_seconds() - start;
  const struct itimerval off {};
  // The timer is disarmed before the old handler returns, since a late SIGALRM under the default
  // action would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  // Shows that the interruption really happened; without it the duration below would prove
  // nothing.
  EXPECT_EQ(1, alarms);
  EXPECT_GE(slept, 0.999);
}

TEST(PosixDosErrors, TheRunTimesTable) {
  // Written out apart from dos_errors, so a changed entry there fails here. The last rows probe
  // the range edges: 19 and 36 give EACCES but 37 EINVAL, 188 and 202 give ENOEXEC but 187 and 203
  // EINVAL.
  struct {
    unsigned long code;
    int err;
  } const rows[] = {
      {1, EINVAL},
      {2, ENOENT},
      {3, ENOENT},
      {4, EMFILE},
      {5, EACCES},
      {6, EBADF},
      {7, ENOMEM},
      {8, ENOMEM},
      {9, ENOMEM},
      {10, E2BIG},
      {11, ENOEXEC},
      {12, EINVAL},
      {13, EINVAL},
      {15, ENOENT},
      {16, EACCES},
      {17, EXDEV},
      {18, ENOENT},
      {33, EACCES},
      {53, ENOENT},
      {65, EACCES},
      {67, ENOENT},
      {80, EEXIST},
      {82, EACCES},
      {83, EACCES},
      {87, EINVAL},
      {89, EAGAIN},
      {108, EACCES},
      {109, EPIPE},
      {112, ENOSPC},
      {114, EBADF},
      {128, ECHILD},
      {129, ECHILD},
      {130, EBADF},
      {131, EINVAL},
      {132, EACCES},
      {145, ENOTEMPTY},
      {158, EACCES},
      {161, ENOENT},
      {164, EAGAIN},
      {167, EACCES},
      {183, EEXIST},
      {206, ENOENT},
      {215, EAGAIN},
      {1816, ENOMEM},
      // outside the table
      {0, EINVAL},
      {14, EINVAL},
      {19, EACCES},
      {32, EACCES},
      {36, EACCES},
      {37, EINVAL},
      {187, EINVAL},
      {188, ENOEXEC},
      {193, ENOEXEC},
      {202, ENOEXEC},
      {203, EINVAL},
      {999, EINVAL},
      {0xFFFFFFFFul, EINVAL},
  };
  for (const auto& row : rows) {
    // Neighbouring rows often share a value, such as 2 and 3, so a stale errno could pass for a
    // new one.
    errno = 0;
    POSIX_map_dos_error(row.code);
    EXPECT_EQ(row.err, errno) << row.code;
    // The code is kept as given, even one like 999 that has no entry and falls back to EINVAL.
    EXPECT_EQ(row.code, POSIX__ask_last_os_error());
  }
}

}  // namespace
