/*
 * Exercises directory listings, existence checks, directory creation and permission queries
 * against a small tree of real files, which the fixture sets up for each test. A listing is driven
 * through a channel: open it, read entries into one reused header until a nonzero status comes
 * back, free the header, close the channel. Expected names come from Python in one test and from
 * fixed tables in the others. The fm routines, which take counted strings and pointers, are
 * checked beside the CFI functions that answer similar questions. State that outlives a call, such
 * as the option word, a channel's held status or the filter's record, is reset by the test that
 * uses it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/sm/sm.h"

namespace {

using namespace cfi_files;

// Status that ends a listing opened with CFI_open_directory. Sub-listings end with 1 instead, so
// this constant does not fit them.
constexpr int kEnd = 2;

// Runs check in a child process without privileges (nobody when we are root): permission
// refusals do not apply to root. True when check returned true.
bool as_unprivileged(const std::function<bool()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // A child that cannot drop its privileges exits with 3, which the parent reports as false
    // rather than running the check as root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    // _exit skips the exit handlers and stdio flushing inherited from the parent, so the forked
    // copy of the test program ends without doing that work a second time.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as a failed check, not only one with a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Listings : public cfi_files::FilesTest {
 protected:
  // The names are picked to separate the rules: lower, upper and mixed case extensions, a hidden
  // name, a name without extension, and ds.prt, a directory that looks like a part file. Adding a
  // name here changes the expected lists of several tests below.
  void SetUp() override {
    FilesTest::SetUp();
    for (const char* f : {"a.prt", "B.PRT", "c.txt", ".h.prt", "d", "mixed.Prt"})
      spit(path(f), "x");
    ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("ds.prt").c_str(), 0755));
    spit(path("sub/inner.prt"), "y");
  }
  // Every name of a listing, in order of the names, and the end status.
  std::vector<std::string> list(int flags, const char* pattern, int* end = nullptr,
                                const std::string& dir = "") {
    int chan = -1;
    const int open = CFI_open_directory((dir.empty() ? dir_ : dir).c_str(), flags, pattern, &chan);
    EXPECT_EQ(0, open);
    std::vector<std::string> names;
    // *end stays untouched on this path, so a caller that preset it to 0 also fails its comparison
    // with kEnd.
    if (open != 0) return names;
    // Zeroed once and then reused by each read; the single CFI_free_file_header after the loop
    // releases what the last one left.
    CFI_header_s h{};
    int st;
    while ((st = CFI_read_next_directory_entry(chan, nullptr, &h)) == 0) names.push_back(h.h_nam);
    if (end != nullptr) *end = st;
    CFI_free_file_header(&h);
    EXPECT_EQ(0, CFI_close_file(&chan, 0));
    // Directory order is up to the file system, so names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Listings against Python's os.listdir filtered with fnmatch on lower-cased names.
TEST_F(Listings, AgainstPythonListdirAndFnmatch) {
  require_tool("/usr/bin/python3", "python3");
  // os.listdir leaves out "." and "..", so the script adds them when dot names are wanted. With
  // the directories flag, a directory passes whatever the pattern; an empty pattern lets
  // everything through. Both sides sort alike because the fixture's names are plain ASCII.
  const char* script =
      "import os,fnmatch,sys\n"
      "d,pat,dots,dirs=sys.argv[1],sys.argv[2],sys.argv[3]=='1',sys.argv[4]=='1'\n"
      "names=os.listdir(d)+(['.','..'] if dots else [])\n"
      "print('\\n'.join(sorted(n for n in names if (dots or not n.startswith('.')) and "
      "((dirs and os.path.isdir(os.path.join(d,n))) or pat=='' or "
      "fnmatch.fnmatchcase(n.lower(),pat.lower())))))";
  struct Case {
    int flags;
    const char* pattern; /* the pattern argument, or the last component with 0x1000 */
  };
  // For example, "*.prt" alone gives B.PRT, a.prt, ds.prt and mixed.Prt; adding
  // CFI_LIST_DIRECTORIES brings in sub, and adding CFI_LIST_DOT_NAMES brings in .h.prt. "?.*"
  // gives B.PRT, a.prt and c.txt, since ds.prt has two characters before its dot.
  const Case cases[] = {
      {0, ""},
      {CFI_LIST_DOT_NAMES, ""},
      {CFI_LIST_PATTERN, "*.prt"},
      {CFI_LIST_PATTERN | CFI_LIST_DOT_NAMES, "*.prt"},
      {CFI_LIST_PATTERN | CFI_LIST_DIRECTORIES, "*.prt"},
      {CFI_LIST_PATTERN | CFI_LIST_NAMES_ONLY, "?.*"},
      {CFI_LIST_PATTERN | CFI_LIST_DIRECTORIES | CFI_LIST_DOT_NAMES, "*.txt"},
      {CFI_LIST_LAST_IS_PATTERN, "*.PRT"},
      {CFI_LIST_LAST_IS_PATTERN | CFI_LIST_NAMES_ONLY, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + c.pattern);
    std::vector<std::string> got;
    int end = 0;
    // With this flag the pattern travels as the last component of the path, so the pattern
    // argument is null.
    if ((c.flags & CFI_LIST_LAST_IS_PATTERN) != 0)
      got = list(c.flags, nullptr, &end, dir_ + "/" + c.pattern);
    else
      got = list(c.flags, c.pattern, &end);
    EXPECT_EQ(kEnd, end);
    std::string joined;
    for (const std::string& n : got) joined += (joined.empty() ? "" : "\n") + n;
    const std::string expected =
        run_ok("/usr/bin/python3 -c " + shell_quoted(script) + " " + shell_quoted(dir_) + " " +
               shell_quoted(c.pattern) + " " + ((c.flags & CFI_LIST_DOT_NAMES) ? "1" : "0") + " " +
               ((c.flags & CFI_LIST_DIRECTORIES) ? "1" : "0"));
    EXPECT_EQ(expected, joined);
  }
}

// "." and ".." begin with a dot like any hidden name: listed with bit 0x4000 only, as
// directories, and subject to the pattern unless directories are always listed.
TEST_F(Listings, DotAndDotDotOnlyWithDotNames) {
  struct Case {
    int flags;
    const char* pattern;
    bool listed;
  };
  const Case cases[] = {
      {0, "", false},
      {CFI_LIST_DOT_NAMES, "", true},
      {CFI_LIST_DOT_NAMES | CFI_LIST_NAMES_ONLY, "", true},
      {CFI_LIST_PATTERN | CFI_LIST_DOT_NAMES, "*.prt", false},
      {CFI_LIST_PATTERN | CFI_LIST_DOT_NAMES | CFI_LIST_DIRECTORIES, "*.prt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + c.pattern);
    const std::vector<std::string> got = list(c.flags, c.pattern);
    for (const char* dots : {".", ".."})
      EXPECT_EQ(c.listed, std::find(got.begin(), got.end(), dots) != got.end()) << dots;
  }
  // A second pass looks at the types, which list() drops: each of the two names adds 1 when its
  // header says 100, so the sum must be 2.
  int chan = -1;
  ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), CFI_LIST_DOT_NAMES, nullptr, &chan));
  CFI_header_s h{};
  int directories = 0;
  while (CFI_read_next_directory_entry(chan, nullptr, &h) == 0)
    if (std::string(h.h_nam) == "." || std::string(h.h_nam) == "..") directories += h.h_fmt == 100;
  EXPECT_EQ(2, directories);
  CFI_free_file_header(&h);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
}

TEST_F(Listings, HeadersOfEntries) {
  int chan = -1;
  ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), CFI_LIST_PATTERN, "a.prt", &chan));
  CFI_header_s h{};
  ASSERT_EQ(0, CFI_read_next_directory_entry(chan, nullptr, &h));
  EXPECT_STREQ("a.prt", h.h_nam);
  EXPECT_EQ(2, h.h_fmt);
  EXPECT_EQ(0x1B, h.h_flg);
  // The length is 1 because the fixture writes the single byte "x".
  EXPECT_EQ(1u, h.h_len);
  char* full = nullptr;
  ASSERT_EQ(0, CFI_read_fullspec(chan, &h, &full));
  EXPECT_EQ(dir_ + "/a.prt", full);
  SM_free(full);
  FSPEC spec{};
  // Preset to a value other than the expected one, so the check proves that the routine wrote the
  // status.
  int status = -1;
  fm1161(chan, &h, &spec, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(dir_ + "/a.prt", std::string(spec.text, spec.length));

  // A failure the listing holds comes back as a negative status, except the codes above the
  // interface's own failures (structured storage here), which pass unchanged.
  struct Held {
    int last_status, status;
  };
  for (const Held& c : {Held{-5, -5}, Held{-188, -188}, Held{-1005, 1021005}}) {
    SCOPED_TRACE(c.last_status);
    // The failure is planted directly in the channel, so no real read error is needed. It has to
    // be cleared after the loop, or the later calls on this channel would still find it.
    CFI__find_channel(chan)->last_status = c.last_status;
    // Old text in the result shows that a failing call empties it, both the length and the first
    // character.
    spec = counted_of<FSPEC>("stale");
    status = 99;
    fm1161(chan, &h, &spec, &status);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(0u, spec.length);
    EXPECT_EQ('\0', spec.text[0]);
  }
  CFI__find_channel(chan)->last_status = 0;
  status = 99;
  // No channel is open under this number. The -14 is the negative counterpart of the
  // CFI_ERROR_BASE + 14 that the CFI calls return for a bad channel.
  fm1161(chan + 7, &h, &spec, &status);
  EXPECT_EQ(-14, status);
  CFI_header_s nameless{};
  ASSERT_EQ(0, CFI_read_fullspec(chan, &nameless, &full));
  // rfind with position 0 tests for a prefix: a header without a name still yields a path that
  // starts with the listed directory.
  EXPECT_EQ(0, std::string(full).rfind(dir_, 0)) << full;
  SM_free(full);
  CFI_free_file_header(&h);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));

  // The same entry that gave type 2 and nonzero flags above now has 0 in both, because a
  // names-only listing fills in no more than the name.
  ASSERT_EQ(
      0, CFI_open_directory(dir_.c_str(), CFI_LIST_PATTERN | CFI_LIST_NAMES_ONLY, "a.prt", &chan));
  ASSERT_EQ(0, CFI_read_next_directory_entry(chan, nullptr, &h));
  EXPECT_STREQ("a.prt", h.h_nam);
  EXPECT_EQ(0, h.h_fmt);
  EXPECT_EQ(0, h.h_flg);
  CFI_free_file_header(&h);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));

  // No CFI_LIST_DIRECTORIES here: a directory is also listed when its own name matches the
  // pattern.
  ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), CFI_LIST_PATTERN, "sub", &chan));
  ASSERT_EQ(0, CFI_read_next_directory_entry(chan, nullptr, &h));
  EXPECT_EQ(CFI_FILE_TYPE_DIRECTORY, h.h_fmt);
  CFI_free_file_header(&h);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
}

TEST_F(Listings, EndIsStickyAndSubListingsEndWithOne) {
  int chan = -1, sub = -1;
  ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), CFI_LIST_PATTERN, "sub", &chan));
  CFI_header_s h{};
  ASSERT_EQ(0, CFI_read_next_directory_entry(chan, nullptr, &h));
  ASSERT_EQ(0, CFI_open_subdirectory(chan, &h, &sub));
  // Reading past the end is repeatable and keeps giving the same status, so a caller may ask again
  // without harm.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kEnd, CFI_read_next_directory_entry(chan, nullptr, &h));
  // The sub-listing keeps the parent's pattern "sub": inner.prt does not match.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, CFI_read_next_directory_entry(sub, nullptr, &h));
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_open_subdirectory(99, &h, &sub));
  CFI_free_file_header(&h);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
}

TEST_F(Listings, ClosingTheParentClosesItsSubListings) {
  int chan = -1, sub = -1, subsub = -1;
  ASSERT_EQ(0, mkdir(path("sub/deeper").c_str(), 0755));
  // The sub-listing takes over these flags as well as the pattern: "deeper" does not match "*.prt"
  // and is listed only because directories are.
  ASSERT_EQ(
      0, CFI_open_directory(dir_.c_str(), CFI_LIST_PATTERN | CFI_LIST_DIRECTORIES, "*.prt", &chan));
  CFI_header_s h{};
  // A header with nothing but a name is enough to open a subdirectory. The name is an allocated
  // copy because the header is handed to CFI_free_file_header at the end.
  h.h_nam = SM_string_copy_persistent("sub");
  ASSERT_EQ(0, CFI_open_subdirectory(chan, &h, &sub));
  std::vector<std::string> names;
  CFI_header_s e{};
  while (CFI_read_next_directory_entry(sub, nullptr, &e) == 0) {
    names.push_back(e.h_nam);
    if (strcmp(e.h_nam, "deeper") == 0) {
      // Opened while sub is still being read; the loop then goes on and must still deliver the
      // remaining entries.
      ASSERT_EQ(0, CFI_open_subdirectory(sub, &e, &subsub));
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"deeper", "inner.prt"}), names);
  EXPECT_EQ(1, CFI_read_next_directory_entry(subsub, nullptr, &e));
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
  // Closing chan reached both levels below it, so neither number can be read or closed any more;
  // that is why the test closes only the parent.
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_read_next_directory_entry(sub, nullptr, &e));
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_read_next_directory_entry(subsub, nullptr, &e));
  char* full = nullptr;
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_read_fullspec(sub, &e, &full));
  CFI_free_file_header(&h);
  CFI_free_file_header(&e);
}

// The filter is a plain function pointer and cannot carry state, so its calls are recorded here. A
// test must clear the vector before using it.
std::vector<std::string> filtered_specs;
int recording_filter(const char* spec, int mask, CFI_header_s*) {
  filtered_specs.push_back(std::string(spec) + " " + std::to_string(mask));
  // An arbitrary nonzero value that the test can recognise as the status of the read.
  return 7;
}
int raising_filter(const char*, int, CFI_header_s*) {
  ERROR_raise(ERROR_line, 1020150, "not a part file");
}

TEST_F(Listings, FilterSeesPartFilesOnly) {
  filtered_specs.clear();
  int chan = -1;
  ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), 0, nullptr, &chan));
  CFI_header_s h{};
  std::vector<std::string> results;
  int st;
  // Compares with kEnd rather than 0, because the filter's 7 comes back as the read status while
  // the header still holds a valid entry.
  while ((st = CFI_read_next_directory_entry(chan, recording_filter, &h)) != kEnd) {
    results.push_back(std::string(h.h_nam) + "=" + std::to_string(st));
  }
  std::sort(results.begin(), results.end());
  std::sort(filtered_specs.begin(), filtered_specs.end());
  // ds.prt is a directory (type 100): no filter; every .prt file in any case: the filter.
  EXPECT_EQ((std::vector<std::string>{"B.PRT=7", "a.prt=7", "c.txt=0", "d=0", "ds.prt=0",
                                      "mixed.Prt=7", "sub=0"}),
            results);
  EXPECT_EQ(
      (std::vector<std::string>{dir_ + "/B.PRT 244", dir_ + "/a.prt 244", dir_ + "/mixed.Prt 244"}),
      filtered_specs);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));

  // Names only: no filter at all. A raising filter gives the read its code.
  ASSERT_EQ(
      0, CFI_open_directory(dir_.c_str(), CFI_LIST_NAMES_ONLY | CFI_LIST_PATTERN, "a.prt", &chan));
  EXPECT_EQ(0, CFI_read_next_directory_entry(chan, raising_filter, &h));
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
  ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), CFI_LIST_PATTERN, "a.prt", &chan));
  EXPECT_EQ(1020150, CFI_read_next_directory_entry(chan, raising_filter, &h));
  // The raised error cost one entry, not the listing: the next read goes on and finds the end.
  EXPECT_EQ(kEnd, CFI_read_next_directory_entry(chan, raising_filter, &h));
  CFI_free_file_header(&h);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
}

TEST_F(Listings, CaseOptionsSkipNames) {
  struct Case {
    unsigned option;
    std::vector<std::string> names;
  };
  // mixed.Prt is in none of the lists, since its name holds both cases and satisfies neither kind
  // of option.
  const Case cases[] = {
      {CFI_OPTION_UPPER, {"B.PRT"}},
      {CFI_OPTION_LOWER, {"a.prt", "c.txt", "d", "ds.prt", "sub"}},
      // Files only: directories stay whatever their case.
      {CFI_OPTION_HIGHNM, {"B.PRT", "ds.prt", "sub"}},
      {CFI_OPTION_LOWNAM, {"a.prt", "c.txt", "d", "ds.prt", "sub"}},
  };
  // The options fold the case of names the parser forms too, so the listing is opened first.
  const unsigned saved = CFI__state().options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    int chan = -1;
    ASSERT_EQ(0, CFI_open_directory(dir_.c_str(), 0, nullptr, &chan));
    CFI__state().options = saved | c.option;
    std::vector<std::string> names;
    CFI_header_s h{};
    while (CFI_read_next_directory_entry(chan, nullptr, &h) == 0) names.push_back(h.h_nam);
    CFI_free_file_header(&h);
    // The option word is shared by the whole process, so it is restored before the close and
    // before the next case adds its own bit.
    CFI__state().options = saved;
    EXPECT_EQ(0, CFI_close_file(&chan, 0));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(c.names, names);
  }
}

TEST_F(Listings, LinkLoopListedWithPlaceholderDatesDanglingLinkSkipped) {
  const std::string d = path("links");
  ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  // The link points to itself, so following it fails, yet the entry is still listed. The dangling
  // link, whose target is never created, is left out.
  ASSERT_EQ(0, symlink("loop", (d + "/loop").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (d + "/dangling").c_str()));
  spit(d + "/real.txt", "r");
  int chan = -1;
  ASSERT_EQ(0, CFI_open_directory(d.c_str(), 0, nullptr, &chan));
  CFI_header_s h{};
  std::vector<std::string> names;
  while (CFI_read_next_directory_entry(chan, nullptr, &h) == 0) {
    names.push_back(h.h_nam);
    if (strcmp(h.h_nam, "loop") == 0) {
      // The date fields are unsigned, so the placeholder -2 has to be cast before the comparison.
      EXPECT_EQ(static_cast<unsigned>(-2), h.h_cdt.date);
      EXPECT_EQ(static_cast<unsigned>(-2), h.h_mdt.time);
      EXPECT_EQ(static_cast<unsigned>(-2), h.h_adt.date);
      EXPECT_EQ(0, h.h_flg);
    }
  }
  CFI_free_file_header(&h);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"loop", "real.txt"}), names);
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
}

TEST_F(Listings, OpenFailures) {
  int chan = -1;
  // Whatever is not an existing directory is refused alike, as not a directory.
  EXPECT_EQ(CFI_ERROR_BASE + 21, CFI_open_directory(path("none").c_str(), 0, nullptr, &chan));
  EXPECT_EQ(CFI_ERROR_BASE + 21, CFI_open_directory(path("c.txt").c_str(), 0, nullptr, &chan));
  CFI_header_s h{};
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_read_next_directory_entry(-1, nullptr, &h));
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_read_next_directory_entry(12345, nullptr, &h));
  // A file channel is not a listing.
  ASSERT_EQ(0, CFI_open_file(path("c.txt").c_str(), CFI_MODE_READ, 0, 1, &chan));
  EXPECT_EQ(CFI_ERROR_BASE + 14, CFI_read_next_directory_entry(chan, nullptr, &h));
  EXPECT_EQ(0, CFI_close_file(&chan, 0));
}

TEST_F(Listings, Existence) {
  struct Case {
    std::string name;
    int file_exist;
    int directory_exist;
  };
  // A directory counts as an existing file, so "sub" gives 0 in both columns. A missing name in an
  // existing directory gives 1, but when the directory itself is missing the file query gives
  // 1020042 while the directory query stays at 1.
  const Case cases[] = {
      {path("a.prt"), 0, CFI_ERROR_BASE + 6},
      {path("sub"), 0, 0},
      {path("missing.prt"), 1, 1},
      {path("nodir/missing.prt"), 1020042, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file_exist, CFI_ask_file_exist(c.name.c_str()));
    EXPECT_EQ(c.file_exist == 0, CFI_is_file(c.name.c_str()));
    EXPECT_EQ(c.directory_exist, CFI_ask_directory_exist(c.name.c_str()));
    EXPECT_EQ(c.directory_exist == 0, CFI_is_directory(c.name.c_str()));
  }
  EXPECT_EQ(1, CFI_ask_file_exist(nullptr));
  EXPECT_EQ(1, CFI_ask_directory_exist(nullptr));

  struct Probe {
    std::string name;
    int type;
    int status;
  };
  // Type 2 adds the extension, so "a" finds a.prt, while type 0 takes the name as it stands. A
  // missing directory gives -42 here, where CFI_ask_file_exist gives 1020042.
  for (const Probe& p : {Probe{path("a"), 2, 0}, Probe{path("a.prt"), 0, 0},
                         Probe{path("zz"), 2, 1}, Probe{path("nodir/zz"), 0, -42}}) {
    SCOPED_TRACE(p.name);
    const FSPEC f = counted_of<FSPEC>(p.name);
    int status = 99;
    fm1500(&f, &p.type, &status);
    EXPECT_EQ(p.status, status);
  }

  struct TypeCase {
    std::string name;
    int type;
    int result;
  };
  // With type 0 the answer comes from the name and the disk: being a directory outweighs the .prt
  // extension of ds.prt, and "d" without an extension gives 0. For "new", which does not exist,
  // the given type 2 comes back.
  for (const TypeCase& t :
       {TypeCase{path("sub"), 0, 100}, TypeCase{path("ds.prt"), 0, 100},
        TypeCase{path("a.prt"), 0, 2}, TypeCase{path("d"), 0, 0}, TypeCase{path("new"), 2, 2}}) {
    SCOPED_TRACE(t.name);
    const FSPEC f = counted_of<FSPEC>(t.name);
    int result = -7, status = -7;
    fm1810(&f, &t.type, &result, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(t.result, result);
  }
}

TEST_F(Listings, CreateDirectory) {
  EXPECT_EQ(0, CFI_create_directory(path("made").c_str()));
  EXPECT_TRUE(CFI_is_directory(path("made").c_str()));
  EXPECT_EQ(CFI_err_file_exists, CFI_create_directory(path("made").c_str()));
  // The parent "no" does not exist and is not created along the way.
  EXPECT_EQ(CFI_err_file_not_found, CFI_create_directory(path("no/made").c_str()));
  EXPECT_EQ(CFI_err_bad_parameter, CFI_create_directory(nullptr));
}

TEST_F(Listings, AccessPermitted) {
  // Refusals need a user that permissions bind.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  ASSERT_EQ(0, chmod(path("a.prt").c_str(), 0444));
  ASSERT_EQ(0, chmod(path("c.txt").c_str(), 0666));
  const std::string ro = path("a.prt"), rw = path("c.txt"), missing = path("none");
  struct Case {
    std::string path;
    int mask;
    bool permitted;
    int status;
  };
  // A refusal is an answer, not a failure: permitted is false with status 0. Only a missing file
  // sets the status. Mask 0 asks for no particular right and succeeds on an existing file.
  const std::vector<Case> cases = {
      {ro, 0x2, false, 0},
      {ro, 0x4, true, 0},
      {ro, 0, true, 0},
      {rw, 0x2, true, 0},
      {missing, 0x2, false, CFI_err_file_not_found},
      {missing, 0x4, false, CFI_err_file_not_found},
  };
  // A failed EXPECT in the child would not reach the parent's test result, so each mismatch
  // returns false instead and the parent does the one expectation.
  EXPECT_TRUE(as_unprivileged([&] {
    for (const Case& c : cases) {
      int status = -1;
      if (CFI_is_access_permitted(c.path.c_str(), c.mask, &status) != c.permitted) return false;
      if (status != c.status) return false;
      status = -1;
      if (CFI_query_file_permissions(c.path.c_str(), 0, c.mask, &status) != c.permitted)
        return false;
      if (status != c.status) return false;
      const FSPEC f = counted_of<FSPEC>(c.path);
      const int type = 0;
      fm1555a(&f, &type, &c.mask, &status);
      // fm1555a folds both results into one status: 0 for permitted, 1 for refused, and a negative
      // number for an error, where a code of CFI_ERROR_BASE + n becomes -n.
      const int expected = c.permitted ? 0 : c.status == 0 ? 1 : CFI_ERROR_BASE - c.status;
      if (status != expected) return false;
    }
    // The extension of the type is added before the check.
    int status = -1;
    return CFI_query_file_permissions(path("a").c_str(), 2, 0x4, &status) && status == 0;
  }));
}

}  // namespace
