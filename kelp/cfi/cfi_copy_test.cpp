/*
 * Exercises copying, deleting and renaming on real files in the fixture's directory, checking
 * return codes, outcomes, contents and which names are left. Conditions that a process cannot
 * undo, or that need fewer rights, are set up in a forked child: a refused system call, a file
 * size limit, dropped privileges. Such a child reports through its exit code, because a failed
 * expectation inside it would not reach the parent.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_files_testutil.h"

namespace {

using namespace cfi_files;

class CopyTest : public cfi_files::FilesTest {
 protected:
  // cmp also exits with nonzero when a file is missing, so an absent file counts as different.
  bool same(const std::string& a, const std::string& b) {
    return std::system(("cmp -s " + shell_quoted(a) + " " + shell_quoted(b)).c_str()) == 0;
  }
  // Lists hidden names too, so a leftover temporary file shows up. The set makes the order of
  // readdir irrelevant, and a directory that cannot be opened gives an empty set.
  std::set<std::string> entries() {
    std::set<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
    return names;
  }
  // Runs body in a forked child; the child's exit code is the number of the first check that
  // failed, 0 when all passed.
  int in_child(const std::function<int()>& body) { return testkit::in_child(body); }
};

// Creation times are birth times, which nothing can set back. Without statx the file interface
// takes the modification time instead, which utimes can set, so a child that refuses statx can
// hold a destination older than its source.
bool refuse_statx() { return testkit::refuse_system_call(__NR_statx, ENOSYS); }

bool set_mtime(const std::string& file, time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  return utimes(file.c_str(), times) == 0;
}

TEST_F(CopyTest, CopiesContentsAndClassForEverySize) {
  require_tool("/usr/bin/cmp", "diffutils");
  // The sizes sit around the 4096-byte copy buffer: nothing to write, one byte, one below, exactly
  // full and one over. The last, 1 MiB and one byte, takes 256 full blocks and a single byte.
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, (1u << 20) + 1};
  for (size_t size : sizes) {
    std::string data(size, '\0');
    // 131 is odd, so every run of 256 bytes holds each byte value once, zero and newline included;
    // the size shifts where the run starts.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) & 0xFF);
    const std::string src = path("src" + std::to_string(size));
    const std::string dst = path("dst" + std::to_string(size));
    spit(src, data);
    // 0640 differs from the 0644 a new file gets under the common umask of 022, so finding it on
    // the copy shows that the class was carried over.
    chmod(src.c_str(), 0640);
    int outcome = -1;
    ASSERT_EQ(0, CFI_copy_file(src.c_str(), dst.c_str(), 0, 0, 0, &outcome)) << size;
    EXPECT_EQ(0, outcome);
    EXPECT_TRUE(same(src, dst)) << size;
    EXPECT_EQ("640", run_ok("stat -c %a " + shell_quoted(dst))) << size;
  }
}

TEST_F(CopyTest, CopyModes) {
  const std::string src = path("a"), dst = path("b");
  spit(src, "new");
  int outcome = -1;
  // 4 is the lowest refused copy mode. The value is CFI_ERROR_BASE + 177, and it is returned
  // before either name is looked at.
  EXPECT_EQ(1020177, CFI_copy_file(src.c_str(), dst.c_str(), 4, 0, 0, &outcome));
  spit(dst, "old");
  EXPECT_EQ(CFI_err_file_exists, CFI_copy_file(src.c_str(), dst.c_str(), 0, 0, 0, &outcome));
  EXPECT_EQ("old", slurp(dst));
  // The destination was made after the source, so it is not older.
  EXPECT_EQ(0, CFI_copy_file(src.c_str(), dst.c_str(), 2, 0, 0, &outcome));
  EXPECT_EQ(1, outcome);
  EXPECT_EQ("old", slurp(dst));
  EXPECT_EQ(0, CFI_copy_file(src.c_str(), dst.c_str(), 1, 0, 0, &outcome));
  EXPECT_EQ(0, outcome);
  EXPECT_EQ("new", slurp(dst));
  // With no destination to compare against, mode 2 behaves like a plain create.
  EXPECT_EQ(0, CFI_copy_file(src.c_str(), path("c").c_str(), 2, 0, 0, &outcome));
  EXPECT_EQ("new", slurp(path("c")));
  EXPECT_EQ(0, CFI_copy_file(src.c_str(), path("d").c_str(), 3, 0, 0, &outcome));
  EXPECT_EQ("new", slurp(path("d")));
}

TEST_F(CopyTest, Mode2CopiesOntoAnOlderDestinationOnly) {
  require_tool("/usr/bin/cmp", "diffutils");
  const std::string src = path("src"), dst = path("dst"), ref = path("dst.ref");
  // 5000 bytes need two blocks, 4096 and 904, and are longer than the old destination.
  spit(src, std::string(5000, 's'));
  chmod(src.c_str(), 0604);
  spit(dst, "old destination");
  spit(ref, "old destination");
  const int failed = in_child([&] {
    if (!refuse_statx()) return 1;
    // The source is put one hour back. The destination is first set to now, which is newer, and
    // later to two hours back, which is older.
    const time_t now = time(nullptr);
    // Newer than the source: nothing is copied.
    if (!set_mtime(src, now - 3600) || !set_mtime(dst, now)) return 2;
    int outcome = -1;
    if (CFI_copy_file(src.c_str(), dst.c_str(), 2, 0, 0, &outcome) != 0 || outcome != 1) return 3;
    if (!same(dst, ref)) return 4;
    // Older than the source: replaced, with the source's class.
    if (!set_mtime(dst, now - 7200)) return 5;
    // Reset to -1 so that the 0 expected below must come from this call.
    outcome = -1;
    if (CFI_copy_file(src.c_str(), dst.c_str(), 2, 0, 0, &outcome) != 0 || outcome != 0) return 6;
    if (!same(dst, src)) return 7;
    // 0604 is a mode that neither a usual umask nor the old destination would give, so it can only
    // come from the source.
    return mode_of(dst) == 0604 ? 0 : 8;
  });
  EXPECT_EQ(0, failed) << "check " << failed << " failed (1: seccomp is not available)";
}

// The child may write no file beyond 16 KiB, so the copy fails half-way.
TEST_F(CopyTest, FailedCopyLeavesNoNewDestinationAndTheOldOneIntact) {
  require_tool("/usr/bin/cmp", "diffutils");
  const std::string src = path("src"), old = path("old"), ref = path("old.ref");
  // The data is four times the limit, so the copy cannot finish whatever the order of its writes.
  std::string data(64 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  spit(src, data);
  spit(old, "the existing destination");
  spit(ref, "the existing destination");
  const int failed = testkit::in_child_with_file_limit(16 * 1024, [&] {
    int outcome = -1;
    // Both modes create the destination. The first failure must leave no "new" behind, or the
    // second round would meet an existing file instead of the write error.
    const int modes[] = {0, 3};
    for (int mode : modes) {
      if (CFI_copy_file(src.c_str(), path("new").c_str(), mode, 0, 0, &outcome) != 1020120)
        return 2;
      if (exists(path("new"))) return 3;
    }
    if (CFI_copy_file(src.c_str(), old.c_str(), 1, 0, 0, &outcome) != 1020120) return 4;
    return 0;
  });
  EXPECT_EQ(0, failed) << "check " << failed << " failed";
  EXPECT_TRUE(same(old, ref));
  // Comparing the whole directory also catches temporary files left behind by the failed copies.
  EXPECT_EQ((std::set<std::string>{"src", "old", "old.ref"}), entries());
}

// Copying onto a symbolic link writes the file it points to; the link stays a link.
TEST_F(CopyTest, CopyOntoALinkReplacesItsTarget) {
  ASSERT_EQ(0, mkdir(path("real").c_str(), 0755));
  spit(path("src"), "new contents");
  spit(path("real/target"), "old");
  ASSERT_EQ(0, symlink("real/target", path("link").c_str()));
  int outcome = -1;
  ASSERT_EQ(0, CFI_copy_file(path("src").c_str(), path("link").c_str(), 1, 0, 0, &outcome));
  char to[64] = {};
  // readlink adds no terminator; the zeroed array and the one byte held back supply it.
  ASSERT_GT(readlink(path("link").c_str(), to, sizeof to - 1), 0) << "still a link";
  EXPECT_STREQ("real/target", to);
  EXPECT_EQ("new contents", slurp(path("real/target")));
  EXPECT_EQ((std::set<std::string>{"src", "real", "link"}), entries());
}

TEST_F(CopyTest, CopyOntoItselfIsRefused) {
  const std::string src = path("self");
  spit(src, "keep");
  ASSERT_EQ(0, link(src.c_str(), path("hard").c_str()));
  ASSERT_EQ(0, symlink(src.c_str(), path("soft").c_str()));
  // The hard and symbolic links have names of their own and are recognised only by device and
  // inode number.
  const std::string others[] = {src, path("hard"), path("soft"), dir_ + "/./self"};
  for (const std::string& other : others) {
    int outcome = -1;
    // Mode 1 matters here: a creating mode would refuse any existing destination with the same
    // code and prove nothing about identity.
    EXPECT_EQ(CFI_err_file_exists, CFI_copy_file(src.c_str(), other.c_str(), 1, 0, 0, &outcome))
        << other;
    EXPECT_EQ("keep", slurp(src)) << other;
  }
}

TEST_F(CopyTest, MoveDeletesSourceOrReportsOutcome3) {
  int outcome = -1;
  spit(path("m"), "move me");
  // 0x20 is the move bit on top of copy mode 0.
  ASSERT_EQ(0, CFI_copy_file(path("m").c_str(), path("n").c_str(), 0x20, 0, 0, &outcome));
  EXPECT_EQ(0, outcome);
  EXPECT_FALSE(exists(path("m")));
  EXPECT_EQ("move me", slurp(path("n")));
}

// Root deletes in a read-only directory, so the refused delete runs in a child without
// privileges (nobody when we are root).
TEST_F(CopyTest, MoveWhoseSourceCannotBeDeletedReportsOutcome3) {
  // The child may run as another user and still has to create files here.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0777));
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    // The group is dropped first, because after giving up the root user id the process may no
    // longer change it. Exit codes 10 to 12 mean that the setup failed, 1 that the result was
    // wrong.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    // The child makes this directory itself, so it owns it and may change its mode later.
    if (mkdir(path("ro").c_str(), 0755) != 0) _exit(11);
    spit(path("ro/s"), "stays");
    // Removing a name needs write permission on its directory, not on the file, so 0555 blocks the
    // delete while the source stays readable.
    if (chmod(path("ro").c_str(), 0555) != 0) _exit(12);
    int outcome = -1;
    // 0x21 is copy mode 1 with the move bit. The copy itself succeeds, hence a return of 0 with
    // outcome 3.
    const int rc = CFI_copy_file(path("ro/s").c_str(), path("t").c_str(), 0x21, 0, 0, &outcome);
    const bool ok = rc == 0 && outcome == 3 && slurp(path("t")) == "stays" && exists(path("ro/s"));
    // Write permission comes back so that the directory can be emptied afterwards.
    chmod(path("ro").c_str(), 0755);
    // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test process.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(CopyTest, DeleteCases) {
  spit(path("x.prt"), "p");
  spit(path("x"), "plain");
  // The same call is made three times with type 2: it takes x.prt first, then falls back to the
  // plain x, then finds neither.
  ASSERT_EQ(0, CFI_delete_file(path("x").c_str(), 2));
  EXPECT_FALSE(exists(path("x.prt")));
  ASSERT_EQ(0, CFI_delete_file(path("x").c_str(), 2));
  EXPECT_FALSE(exists(path("x")));
  EXPECT_EQ(CFI_err_file_not_found, CFI_delete_file(path("x").c_str(), 2));

  spit(path("ro"), "r");
  chmod(path("ro").c_str(), 0444);
  EXPECT_EQ(0, CFI_delete_file(path("ro").c_str(), 0));
  EXPECT_FALSE(exists(path("ro")));

  ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
  spit(path("d/f"), "f");
  ASSERT_EQ(0, symlink(path("d").c_str(), path("link").c_str()));
  // Deleting a link to a directory must remove the link alone, so d/f is still expected
  // afterwards.
  EXPECT_EQ(0, CFI_delete_file(path("link").c_str(), 0));
  EXPECT_FALSE(exists(path("link")));
  EXPECT_TRUE(exists(path("d/f")));
  // A directory with contents is refused; once d/f is gone the same call succeeds.
  EXPECT_NE(0, CFI_delete_file(path("d").c_str(), 0));
  ASSERT_EQ(0, unlink(path("d/f").c_str()));
  EXPECT_EQ(0, CFI_delete_file(path("d").c_str(), 0));
  EXPECT_FALSE(exists(path("d")));

  FSPEC f = counted_of<FSPEC>(path("gone"));
  int type = 0, status = 0;
  fm1510(&f, &type, &status);
  // The by-reference form gives the internal -1 where CFI_delete_file returns
  // CFI_err_file_not_found.
  EXPECT_EQ(-1, status);
}

TEST_F(CopyTest, RenameCases) {
  require_tool("/usr/bin/cmp", "diffutils");
  ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));
  spit(path("sub/a.prt"), "part");
  // The new name has neither directory nor extension; both come from the old name and the type.
  ASSERT_EQ(0, CFI_rename_file(path("sub/a.prt").c_str(), 2, "b"));
  EXPECT_EQ("part", slurp(path("sub/b.prt")));
  EXPECT_FALSE(exists(path("sub/a.prt")));

  spit(path("one"), "first");
  spit(path("two"), "second");
  // The reference copies show that a refused rename changes neither file.
  spit(path("one.ref"), "first");
  spit(path("two.ref"), "second");
  EXPECT_EQ(CFI_err_file_exists, CFI_rename_file(path("one").c_str(), 0, path("two").c_str()));
  EXPECT_TRUE(same(path("one"), path("one.ref")));
  EXPECT_TRUE(same(path("two"), path("two.ref")));

  EXPECT_EQ(CFI_err_file_not_found,
            CFI_rename_file(path("none").c_str(), 0, path("other").c_str()));
  EXPECT_EQ(CFI_err_bad_parameter, CFI_rename_file(nullptr, 0, "x"));
}

}  // namespace
