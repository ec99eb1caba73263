/*
 * Tests the file name parser, mostly through CFI_udsetspec and its internal codes such as -5 and
 * -188, then through the public operations and their converted codes. The fixture resets the
 * shared state and sets four known default directories before each test, so a test may change
 * options and limits without affecting the next. Dot resolution and wildcard matching are also
 * compared with Python's posixpath and fnmatch, which get their input through a temporary file;
 * those two tests need /usr/bin/python3.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

/* Runs /usr/bin/python3 on a script with the lines as its standard input; one output line per
   input line. */
std::vector<std::string> python_lines(const std::string& script,
                                      const std::vector<std::string>& in) {
  const std::string exe = "/usr/bin/python3";
  if (access(exe.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 missing: install the Debian package python3";
    // The empty result makes the size assertions in the callers stop before they index it.
    return {};
  }
  // mkstemp writes the chosen name back into this array, so it cannot be a string literal.
  char input[] = "/tmp/cfi_oracleXXXXXX";
  const int fd = mkstemp(input);
  std::string all;
  for (const std::string& line : in) all += line + "\n";
  EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  // The shell gets the script in single quotes, so the script must not contain any; the ones below
  // use double quotes.
  FILE* pipe = popen((exe + " -c '" + script + "' < " + input).c_str(), "r");
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  // A script that ends with an error gives a nonzero status, even if it printed some lines first.
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(input);
  std::vector<std::string> lines;
  std::istringstream rows(out);
  std::string row;
  while (std::getline(rows, row)) lines.push_back(row);
  return lines;
}

class CfiSpec : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MB_CHARS");
    MACH_init_module();
    SM_init_module();
    // The reset also drops the cached multibyte answer, so the first parse of each test reads
    // MB_CHARS again.
    CFI__reset_state();
    // The directories differ in form: two have no closing slash, one is relative as well and one
    // ends in a slash, so joining is tested with and without a slash to add.
    CFI__state().default_directory[1] = "/work";
    CFI__state().default_directory[2] = "dir2";
    CFI__state().default_directory[3] = "/lib3/";
    CFI__state().default_directory[4] = "/global";
  }
  // The level is a global outside the CFI state, so CFI__reset_state would not undo it.
  void TearDown() override { MACH__checking_level = 0; }

  struct Result {
    int status;
    std::string out1, out2;
  };
  // Calls the parser directly and turns its outputs into strings, with \"(null)\" telling a
  // cleared output from an empty one.
  static Result spec(const char* in, int type, int flags, const char* merge = nullptr) {
    char* out1 = nullptr;
    char* out2 = const_cast<char*>(merge);
    Result r{CFI_udsetspec(in, type, flags, &out1, &out2), "", ""};
    if (out1 != nullptr) {
      r.out1 = out1;
      SM_free(out1);
    } else {
      r.out1 = "(null)";
    }
    // Only a split makes out2 an allocated output. With merge alone it is still the caller's own
    // argument and must not be freed.
    if ((flags & CFI_SPEC_SPLIT) != 0) {
      if (out2 != nullptr) {
        r.out2 = out2;
        SM_free(out2);
      } else {
        r.out2 = "(null)";
      }
    }
    return r;
  }
  static std::string ok(const char* in, int type, int flags, const char* merge = nullptr) {
    Result r = spec(in, type, flags, merge);
    // Not a test for 0, because a wildcard gives 1 and a type request gives the type.
    EXPECT_GE(r.status, 0) << in;
    return r.out1;
  }
};

TEST_F(CfiSpec, Examples) {
  // The rows show the flags at work: 0x01 makes a name absolute, 0x02 adds and 0x04 removes the
  // extension, 0x20 allows a directory alone, 0x40 allows wildcards, 0x80 expands a prefix and
  // 0x100 returns the type. \"/work/sub/\" passes because one closing slash belongs to \"sub\";
  // \"a//\" fails because an empty component is left after it.
  const struct {
    const char* in;
    int type, flags;
    int status;
    const char* out;
  } cases[] = {
      {"name   ", 0, 0, 0, "name"},
      {"abc", 2, 0x01 | 0x02, 0, "/work/abc.prt"},
      {"$abc", 0, 0x80, 0, "dir2/abc"},
      {"!abc", 0, 0x80, 0, "/lib3/abc"},
      {"$abc", 0, 0, 0, "$abc"},
      {"/a/./b/../c", 0, 0x01, 0, "/a/c"},
      {"/a/b/*", 0, 0, -5, nullptr},
      {"/a/b/*", 0, 0x40, 1, "/a/b/*"},
      {"/a/b?c", 0, 0x40, 1, "/a/b?c"},
      {"/a*/b", 0, 0x40, -5, nullptr},
      {"a\\b", 0, 0, -5, nullptr},
      {"a<b", 0, 0, -5, nullptr},
      {"a:b", 0, 0, 0, "a:b"},
      {"/", 0, 0x01 | 0x20, 0, "/"},
      {"/", 0, 0x01, -5, nullptr},
      {"/work/sub/", 0, 0x01 | 0x20, 0, "/work/sub"},
      {"/work/sub/", 0, 0, 0, "/work/sub"},
      {"//a//b", 0, 0, 0, "/a/b"},
      {"//a//b", 0, 0x01, 0, "/a/b"},
      {"/..", 0, 0x01 | 0x20, 0, "/"},
      {"/a/../..", 0, 0x01 | 0x20, 0, "/"},
      {"sub/../x", 0, 0x01, 0, "/work/x"},
      {"", 0, 0, -5, nullptr},
      {"   ", 0, 0, -5, nullptr},
      {"a//", 0, 0, -5, nullptr},
      {"name.PRT", 2, 0x04, 0, "name"},
      {"name.txt", 2, 0x04, 0, "name.txt"},
      {"name.", 4, 0x04, 0, "name"},
      {"name.prt", 2, 0x02, 0, "name.prt"},
      {"name.PRT", 2, 0x02, 0, "name.PRT"},
      {"name.txt", 2, 0x02, 0, "name.txt.prt"},
      {"x.prt", 0, 0x100, 2, "x.prt"},
      {"x.ckp", 0, 0x100, 1, "x.ckp"},
      {"x.nothing", 0, 0x100, 0, "x.nothing"},
      {"x", 2, 0x100 | 0x02, 2, "x.prt"},
  };
  for (const auto& c : cases) {
    Result r = spec(c.in, c.type, c.flags);
    EXPECT_EQ(r.status, c.status) << "'" << c.in << "' " << c.flags;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out1, c.out) << "'" << c.in << "' " << c.flags;
    }
  }
}

TEST_F(CfiSpec, CaseOptions) {
  CFI__state().options |= CFI_OPTION_UPPER;
  // The default directory keeps its case; only the given name and the extension are raised.
  EXPECT_EQ(ok("abc", 2, 0x01 | 0x02), "/work/ABC.PRT");
  EXPECT_EQ(ok("/Work/Sub", 600, 0), "/Work/Sub");  // type 600: a directory, case kept
  // This is the same directory type without the 500 that keeps case.
  EXPECT_EQ(ok("/Work/Sub", 100, 0), "/WORK/SUB");
  EXPECT_EQ(ok("", 600, 0x01), "/work");  // 0x20 from the type: the start alone
  CFI__state().options = CFI_OPTION_HIGHNM;
  EXPECT_EQ(ok("/a/b/name", 2, 0x02), "/a/b/NAME.PRT");
  CFI__state().options = CFI_OPTION_LOWNAM;
  EXPECT_EQ(ok("/A/B/NAME", 0, 0), "/A/B/name");
  CFI__state().options = CFI_OPTION_LOWER;
  EXPECT_EQ(ok("/A/B/NAME", 2, 0x02), "/a/b/name.prt");
}

TEST_F(CfiSpec, CheckingSwitch) {
  CFI_enable_character_checking(false);
  EXPECT_FALSE(CFI_is_character_checking_enable());
  EXPECT_EQ(ok("a\\b", 0, 0), "a\\b");
  EXPECT_EQ(CFI_ask_character_valid('\\'), CFI_char_valid);
  CFI_enable_character_checking(true);
  EXPECT_TRUE(CFI_is_character_checking_enable());
  EXPECT_EQ(spec("a\\b", 0, 0).status, -5);
}

TEST_F(CfiSpec, MultibyteSettingSkipsCheckingAndCaseOptions) {
  setenv("MB_CHARS", "1", 1);
  // Set before the first parse, which clears the option when it works out the multibyte answer.
  CFI__state().options |= CFI_OPTION_UPPER;
  EXPECT_EQ(ok("a|b", 0, 0), "a|b");
  EXPECT_EQ(CFI__state().options & CFI_OPTION_UPPER, 0u);
  EXPECT_EQ(ok("abc", 0, 0), "abc");
  unsetenv("MB_CHARS");
  EXPECT_EQ(ok("a|b", 0, 0), "a|b") << "decided once, on the first parse";
}

TEST_F(CfiSpec, Limits) {
  const std::string c129(129, 'c');
  const std::string c128(128, 'c');
  EXPECT_EQ(spec(c129.c_str(), 0, 0).status, -188);
  EXPECT_EQ(ok(c128.c_str(), 0, 0), c128);
  EXPECT_EQ(CFI_enhance_filelength_limits(), 0);
  EXPECT_EQ(CFI__state().component_limit, 132);
  EXPECT_EQ(CFI__state().spec_limit, 256);
  EXPECT_EQ(ok(c129.c_str(), 0, 0), c129);
  EXPECT_EQ(spec(std::string(133, 'c').c_str(), 0, 0).status, -188);
  CFI__state().directories_set_up = true;
  // Put back to 128 so that a refused call which still wrote 132 would be noticed.
  CFI__state().component_limit = 128;
  EXPECT_EQ(CFI_enhance_filelength_limits(), 1020039);
  EXPECT_EQ(CFI__state().component_limit, 128);
  // The whole name: 256 characters fit, 257 do not.
  std::string path;
  while (path.size() < 256) path += "/" + std::string(99, 'p');
  // The pieces of 99 characters stay under the component limit, so only the limit of the whole
  // name can fail here.
  EXPECT_EQ(spec(path.substr(0, 257).c_str(), 0, 0).status, -5);
  EXPECT_EQ(ok(path.substr(0, 256).c_str(), 0, 0), path.substr(0, 256));
  // A component that is never over 260, whatever the limit.
  CFI__state().component_limit = 1000;
  // The stored 1000 is clamped to 260. So 261 characters break the component limit, while 260 pass
  // it and then exceed the 256 allowed for the whole name.
  EXPECT_EQ(spec(std::string(261, 'c').c_str(), 0, 0).status, -188);
  EXPECT_EQ(spec(std::string(260, 'c').c_str(), 0, 0).status, -5) << "longer than the name limit";
}

TEST_F(CfiSpec, ExtensionNeedsRoom) {
  // 128 - 3 = 125 characters of name take ".prt"; 126 are too long.
  std::string with_extension(125, 'n');
  with_extension += ".prt";
  EXPECT_EQ(ok(std::string(125, 'n').c_str(), 2, 0x02), with_extension);
  EXPECT_EQ(spec(std::string(126, 'n').c_str(), 2, 0x02).status, -188);
}

TEST_F(CfiSpec, SplitAndMerge) {
  Result r = spec("/dir/name.prt", 2, 0x08 | 0x02);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out1, "/dir");
  EXPECT_EQ(r.out2, "name.prt");
  r = spec("/dir/name", 2, 0x08 | 0x02);
  EXPECT_EQ(r.out2, "name.prt");
  r = spec("/name", 0, 0x08);
  EXPECT_EQ(r.out1, "/");
  EXPECT_EQ(r.out2, "name");
  EXPECT_EQ(ok("/dir", 2, 0x10 | 0x02, "x"), "/dir/x.prt");
  EXPECT_EQ(ok("/dir/", 2, 0x10 | 0x02, "x"), "/dir/x.prt");
  // An empty directory adds no slash, or the name would land in the root.
  EXPECT_EQ(ok("", 2, 0x10 | 0x02, "x"), "x.prt");
  EXPECT_EQ(spec("/dir", 2, 0x10, std::string(129, 'm').c_str()).status, -188);
  // A null merge name is reported as too long, with the same code as the 129 characters above.
  EXPECT_EQ(spec("/dir", 2, 0x10, nullptr).status, -188);
  EXPECT_EQ(spec("/dir", 2, 0x10, "a|b").status, -5);
  EXPECT_EQ(spec("/d*r", 2, 0x10 | 0x40, "x").status, -5) << "wildcard before the name";
  // In the merged name the wildcard is in the last component and so allowed; 1 reports it.
  EXPECT_EQ(spec("/dir", 2, 0x10 | 0x40, "x*").status, 1);

  char* out1 = nullptr;
  // A split needs out2 for the name, and every parse needs out1; both calls are refused before
  // anything is written.
  EXPECT_EQ(CFI_udsetspec("a", 0, 0x08, &out1, nullptr), -5);
  EXPECT_EQ(CFI_udsetspec("a", 0, 0, nullptr, nullptr), -5);
}

// A caller frees what the outputs hold after a failure: they must never be left holding the
// caller's own strings (the merge name, or whatever *out1 held before the call).
TEST_F(CfiSpec, FailureLeavesNoCallerStringInTheOutputs) {
  const std::string long_name(129, 'm');
  // SM never allocated this variable, so a pointer to it left in an output would be passed to
  // SM_free by a caller cleaning up.
  char before = 'x';
  for (const char* merge : {long_name.c_str(), static_cast<const char*>(nullptr)}) {
    char* out1 = &before;
    char* out2 = const_cast<char*>(merge);
    EXPECT_EQ(CFI_udsetspec("/dir", 2, 0x08 | 0x10, &out1, &out2), -188);
    EXPECT_EQ(out1, nullptr);
    EXPECT_EQ(out2, nullptr) << "split and merge: the merge name must not come back";
    out1 = &before;
    out2 = const_cast<char*>(merge);
    EXPECT_EQ(CFI_udsetspec("/dir", 2, 0x10, &out1, &out2), -188);
    EXPECT_EQ(out1, nullptr);
    EXPECT_EQ(out2, merge) << "merge alone only reads the name";
  }
  char* out = &before;
  // Here run does the freeing, which works only because the parser has already replaced the
  // pointer to before with null.
  EXPECT_EQ(CFI_merge_filespec("/dir", long_name.c_str(), 2, &out), 1020188);
  EXPECT_EQ(out, nullptr);
}

TEST_F(CfiSpec, PublicOperations) {
  char* dir = nullptr;
  char* name = nullptr;
  // The type is taken modulo 1000, so 1002 is type 2 and adds \".prt\".
  EXPECT_EQ(CFI_split_filespec("/dir/name", 1002, &dir, &name), 0);
  EXPECT_STREQ(dir, "/dir");
  EXPECT_STREQ(name, "name.prt");
  SM_free(dir);
  SM_free(name);
  EXPECT_EQ(CFI_split_filespec("/dir/name", 2, nullptr, &name), 0);
  EXPECT_STREQ(name, "name.prt");
  SM_free(name);
  EXPECT_EQ(CFI_split_filespec("/dir/a|b", 2, &dir, &name), 1020005);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(name, nullptr);

  char* out = nullptr;
  EXPECT_EQ(CFI_merge_filespec("/dir", "x", 2, &out), 0);
  EXPECT_STREQ(out, "/dir/x.prt");
  SM_free(out);
  // The parser's 1 for a wildcard comes out as 0 from a public operation.
  EXPECT_EQ(CFI_merge_wildcard("/dir", "*", 2, &out), 0);
  EXPECT_STREQ(out, "/dir/*.prt");
  SM_free(out);
  EXPECT_EQ(CFI_merge_filespec("/dir", "*", 2, &out), 1020005);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CFI_split_wildcard("/dir/*", 2, &dir, &name), 0);
  EXPECT_STREQ(name, "*.prt");
  SM_free(dir);
  SM_free(name);

  EXPECT_EQ(CFI_add_extension("a", 2, &out), 0);
  EXPECT_STREQ(out, "a.prt");
  SM_free(out);
  EXPECT_EQ(CFI_remove_extension("a.PRT", 2, &out), 0);
  EXPECT_STREQ(out, "a");
  SM_free(out);
  EXPECT_EQ(CFI_remove_extension("a.igs", -1, &out), 0);
  EXPECT_STREQ(out, "a");
  SM_free(out);
  EXPECT_EQ(CFI_expand_filename("sub/x", 2, &out), 0);
  EXPECT_STREQ(out, "/work/sub/x.prt");
  SM_free(out);
  EXPECT_EQ(CFI_resolve_link("/a/../b", 0, &out), 0);
  EXPECT_STREQ(out, "/b");
  SM_free(out);
  EXPECT_EQ(CFI_get_simple_name("/dir/name.prt", 2, &name), 0);
  EXPECT_STREQ(name, "name");
  SM_free(name);
  EXPECT_EQ(CFI_ask_directory("/dir//", 0, &dir), 0) << "the empty name is refused after the split";
  EXPECT_STREQ(dir, "/dir");
  SM_free(dir);
  // The bad character is met before the split, so no directory has been stored and the error
  // stands.
  EXPECT_EQ(CFI_ask_directory("/d|r/x", 0, &dir), 1020005);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(CFI_form_global_filespec("x", 2, &out), 0);
  EXPECT_STREQ(out, "/global/x.prt");
  SM_free(out);
  EXPECT_EQ(CFI_form_global_filespec("x", 2, nullptr), 1020121);

  EXPECT_EQ(CFI_validate_file_specification("/a/b", 0), 0);
  EXPECT_EQ(CFI_validate_file_specification("/a/*", 0), 1020005);
  EXPECT_EQ(CFI_validate_wildcard_specification("/a/*", 0), 0);
  // The root leaves no component for a file name, yet it is complete as a directory.
  EXPECT_EQ(CFI_validate_file_specification("/", 0), 1020005);
  EXPECT_EQ(CFI_validate_directory_specification("/", 0), 0);
  EXPECT_EQ(CFI_validate_file_specification(std::string(200, 'x').c_str(), 0), 1020188);
}

int replacement_calls = 0;
int replacement(const char*, int type, int flags, char**, char**) {
  ++replacement_calls;
  // The sum shows that both arguments arrive unchanged: 3 and 0x10 give 19.
  return type + flags;
}

TEST_F(CfiSpec, ReplacementRoutine) {
  CFI_replace_set_spec_routine(replacement);
  char* out = nullptr;
  // The parser would answer -5 to a merge without out2, so 19 can only come from the replacement.
  EXPECT_EQ(CFI_udsetspec("anything", 3, 0x10, &out, nullptr), 3 + 0x10);
  EXPECT_EQ(replacement_calls, 1);
  CFI_replace_set_spec_routine(nullptr);
  EXPECT_EQ(CFI_udsetspec("a", 0, 0, &out, nullptr), 0);
  SM_free(out);
  EXPECT_EQ(replacement_calls, 1);
}

TEST_F(CfiSpec, NullSpecIsAssertionUnderChecking) {
  char* out = nullptr;
  EXPECT_EQ(CFI_udsetspec(nullptr, 0, 0, &out, nullptr), -5);
  // With checking on, the same call throws before the parser is reached, and the message quotes
  // the failed condition.
  MACH__checking_level = 1;
  std::string message;
  try {
    CFI_udsetspec(nullptr, 0, 0, &out, nullptr);
  } catch (Kez::Error::Exception& ex) {
    message = ex.askSyslogMessage();
  }
  EXPECT_NE(message.find("file != NULL"), std::string::npos);
}

TEST_F(CfiSpec, CharacterClasses) {
  // Covers each byte value from 0 to 255. The colon has a type of its own here although the parser
  // accepts it in names.
  for (int c = 0; c < 256; ++c) {
    CFI_char_type_t want;
    if (c == '/')
      want = CFI_char_separator;
    else if (c == ':')
      want = CFI_char_colon;
    else if (c == '*' || c == '?')
      want = CFI_char_wildcard;
    else if (c < 0x20 || c >= 0x7f || std::strchr("\"<>`|\\", c) != nullptr)
      want = CFI_char_invalid;
    else
      want = CFI_char_valid;
    EXPECT_EQ(CFI_ask_character_valid(c), want) << c;
  }
  // The valid characters written out, as users read them.
  for (char c : std::string(" !#$%&'()+,-.;=@[]^_{}~0123456789azAZ"))
    EXPECT_EQ(CFI_ask_character_valid(c), CFI_char_valid) << c;
}

TEST_F(CfiSpec, ReplaceInvalidCharacters) {
  // The nine special characters each have their own letter; the control character, DEL and 0xff
  // share the underscore, and the space, dot and colon stay.
  char name[] = "\"*/<>?`|\\\x01\x7f\xff ok.a:b";
  CFI_replace_invalid_characters(name);
  EXPECT_STREQ(name, "DASLGQROB___ ok.a:b");
  MACH__checking_level = 1;
  char again[] = "a*b";
  CFI_replace_invalid_characters(again);  // every replacement is valid: no assertion
  EXPECT_STREQ(again, "aAb");
}

TEST_F(CfiSpec, SmallHelpers) {
  char* s = CFI_append_delimiter("/a");
  EXPECT_STREQ(s, "/a/");
  SM_free(s);
  s = CFI_append_delimiter("/a/");
  EXPECT_STREQ(s, "/a/");
  SM_free(s);
  s = CFI_append_delimiter(nullptr);
  EXPECT_STREQ(s, "/");
  // The copy is transient, whereas the parser hands out persistent ones.
  EXPECT_TRUE(SM_is_transient(s));
  SM_free(s);
  const char* path = "/a/b/c.prt";
  // Index 5 is the \"c\" after the last slash. Comparing pointers shows that the result lies
  // inside path.
  EXPECT_EQ(CFI_ask_os_leaf(path), path + 5);
  EXPECT_EQ(CFI_ask_os_leaf("c.prt"), std::string("c.prt"));
  EXPECT_STREQ(CFI_ask_os_leaf("a\\b"), "a\\b");
  char name[] = "MiXeD.PRT1";
  foldwn(name);
  EXPECT_STREQ(name, "mixed.prt1");
}

// "." and ".." of absolute paths against posixpath.normpath.
TEST_F(CfiSpec, DotResolutionMatchesNormpath) {
  // No path starts with exactly two slashes, which normpath would keep while the parser reduces
  // them to one.
  const std::vector<std::string> paths = {"/a/b/c",
                                          "/a/./b",
                                          "/a/../b",
                                          "/a/b/..",
                                          "/a/b/../..",
                                          "/../a",
                                          "/a/../../b",
                                          "/./.",
                                          "/a//b/./../c",
                                          "/x/y/z/../../w",
                                          "/a/b/c/../../../..",
                                          "/.a/..b/...",
                                          "/a/./b/../c",
                                          "/a/b/.",
                                          "/.",
                                          "/a/../b/../c/.."};
  const auto want = python_lines(
      "import sys, posixpath\nfor l in sys.stdin: print(posixpath.normpath(l.rstrip(\"\\n\")))",
      paths);
  ASSERT_EQ(want.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(ok(paths[i].c_str(), 0, 0x01 | 0x20), want[i]) << paths[i];
}

TEST_F(CfiSpec, WildcardMatchingMatchesFnmatch) {
  // No pattern uses brackets, which fnmatch reads as character sets, and no string holds a tab,
  // which separates the two fields sent to Python.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"", "a"},     {"*", ""},          {"*", "abc"},
      {"a*", "ABC"},    {"a*", "b"},   {"*.prt", "x.PRT"}, {"*.prt", "x.prt1"},
      {"?", ""},        {"?", "a"},    {"a?c", "abc"},     {"a?c", "ac"},
      {"a*c", "abbc"},  {"a*c", "ac"}, {"a*b*c", "axbyc"}, {"a*b*c", "axbyd"},
      {"**", "x"},      {"*a", "aaa"}, {"A.B", "a.b"},     {"x*", "x"},
      {"*x*", "abxcd"}, {"?*", ""},    {"abc", "abcd"},    {"abc*", "abc"}};
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.first + "\t" + c.second);
  // Both sides are lowered because the matcher ignores case while fnmatchcase does not.
  const auto want = python_lines(
      "import sys, fnmatch\nfor l in sys.stdin:\n p, n = l.rstrip(\"\\n\").split(\"\\t\")\n "
      "print(int(fnmatch.fnmatchcase(n.lower(), p.lower())))",
      lines);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(CFI__match_wildcard(cases[i].first.c_str(), cases[i].second.c_str()), want[i] == "1")
        << "'" << cases[i].first << "' '" << cases[i].second << "'";
}

}  // namespace
