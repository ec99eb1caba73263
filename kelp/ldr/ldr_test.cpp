// The loader: search, reference counts, entry points, failures and their texts, with small
// libraries built for the tests and copied into temporary directories.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"
#include "kelp/ldr/ldr_test_util.h"
#include "kelp/mach/mach.h"
#include "testkit/kelp_test.h"

namespace fs = std::filesystem;

namespace {

// ErrorTable compares this with the text of code 3600025 through EXPECT_STREQ, so each line break
// counts, the one after the last sentence included.
const char kJavaText[] =
    "This executable cannot run java programs.\n"
    "Use the version of this executable in which java is enabled.\n"
    "For example, use zrgraf_java.aix instead of zrgraf.aix.\n"
    "For more information, see the Ht Open for Java Programmer's Guide.\n";

// GoogleTest builds a new fixture object for each test, so each gets its own tmp_. Loader state is
// another matter: several tests end with images still loaded, while others expect
// LDR_ask_image_count(-1) to be 0, so a test needs a loader whose list starts empty. No method
// here unloads images.
class LdrTest : public testkit::LoggedStorageTest {
 protected:
  // The override has to call the base class's SetUp itself. The three variables are then removed
  // because they steer the file search: a value inherited from the shell running the tests could
  // make a library turn up that a test expects to be missing.
  void SetUp() override {
    LoggedStorageTest::SetUp();
    for (const char* v : {"ZRII_LIB_PATH", "ZRII_SHARE", "ZRII_BASE_DIR"}) unsetenv(v);
  }

  // A copy of a test library in dir (made when missing), under name.
  static std::string plant(const std::string& dir, const std::string& name = "libldrt.so",
                           const char* from = LDRT_LIB) {
    // Makes missing parents too and accepts a directory that is already there, so a test may plant
    // several files in one place.
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    // Without overwrite_existing, copy_file throws when the target exists. The result is an
    // independent file, so the same library planted in two directories can be told apart by path.
    fs::copy_file(from, path, fs::copy_options::overwrite_existing);
    return path;
  }

  // Gives the log as a whole. A test that wants just the lines added since some point uses
  // testkit::text_since with a position instead.
  std::string log_text() { return testkit::stream_text(log_); }

  ldrtest::TempDir tmp_;
};

// The file the image was loaded from, as the dynamic linker names it.
std::string origin(LDR_image_s* image) {
  // Takes the address of ldrt_int and lets dladdr say which file it is mapped from, so this works
  // just for libraries that export that symbol. A null image, a missing symbol or a failed dladdr
  // gives "", which makes a comparison of paths fail cleanly instead of crashing the test.
  void* address = LDR_find_symbol_tol(image, "ldrt_int");
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// LDR_find_symbol raises 1020190 for a missing name, so callers use the result without a null
// test. The cast is unchecked: T has to match the function's real signature in the library, or the
// call through it is undefined.
template <class T>
T entry(LDR_image_s* image, const char* name) {
  return reinterpret_cast<T>(LDR_find_symbol(image, name));
}

// ---- Reference counts and modes ----

TEST_F(LdrTest, SameNameTwiceCountsAndUnloadsAtZero) {
  // Passed as an explicit path list, so the search variables cleared in SetUp play no part here.
  const std::string dir = tmp_.path() + "/a";
  plant(dir);
  // Starts as a failure value, so that LDR_success below proves the loader wrote it.
  LDR_success_t outcome = LDR_invalid_library;
  LDR_image_s* first = LDR_load_imageEx("ldrt", 0, dir.c_str(), 0, &outcome);
  ASSERT_NE(first, nullptr) << LDR_ask_failure_reason();
  EXPECT_EQ(outcome, LDR_success);
  EXPECT_STREQ(first->name, "ldrt");
  EXPECT_EQ(first->library_type, LDR_type_native);
  // The same name in the same mode is answered with the record already in the list, and its count
  // goes from 1 to 2. Each successful load therefore needs its own unload.
  EXPECT_EQ(LDR_load_imageEx("ldrt", 0, dir.c_str(), 0, &outcome), first);
  EXPECT_EQ(first->reference_count, 2);
  LDR_unload_image(first, 0);
  // An ASSERT and not an EXPECT: if the first unload had already removed the record, the next line
  // would read freed memory.
  ASSERT_EQ(LDR_ask_image_count(-1), 1);
  EXPECT_EQ(first->reference_count, 1);
  LDR_unload_image(first, 0);
  EXPECT_EQ(LDR_ask_image_count(-1), 0);

  LDR_image_s* again = LDR_load_imageEx("ldrt", 0, dir.c_str(), 0, &outcome);
  ASSERT_NE(again, nullptr);
  LDR_load_imageEx("ldrt", 0, dir.c_str(), 0, &outcome);
  // The count is 2 here. A second argument of 1 removes the image whatever its count, where 0
  // would have brought it down to 1.
  LDR_unload_image(again, 1);
  EXPECT_EQ(LDR_ask_image_count(-1), 0);
}

// Mode 2 takes the name as a path and searches nowhere. The record it makes carries search_mode 0,
// so a later look-up must ask for mode 0, or for -1, which matches whatever the mode; asking for 2
// finds nothing.
TEST_F(LdrTest, PathModeIsRecordedAsModuleMode) {
  const std::string path = plant(tmp_.path());
  LDR_success_t outcome;
  LDR_image_s* first = LDR_load_imageEx(path.c_str(), 2, nullptr, 0, &outcome);
  ASSERT_NE(first, nullptr) << LDR_ask_failure_reason();
  EXPECT_EQ(first->search_mode, 0);
  EXPECT_EQ(LDR_find_image_by_name(path.c_str(), 0), first);
  EXPECT_EQ(LDR_find_image_by_name(path.c_str(), -1), first);
  EXPECT_EQ(LDR_find_image_by_name(path.c_str(), 2), nullptr);
  // Unlike a load by name in mode 0, a second load by path does not share the first record. There
  // are now two records with a count of 1 each, and a caller has to unload both.
  LDR_image_s* second = LDR_load_imageEx(path.c_str(), 2, nullptr, 0, &outcome);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(LDR_ask_image_count(0), 2);
  EXPECT_EQ(first->reference_count, 1);
}

// Modes 0, 1 and 2 exist; 3, -1 and 99 lie just outside or far from them. Flags 15 include the bit
// 4 that makes other failures raise, yet a bad mode is reported through the outcome alone, with a
// null image.
TEST_F(LdrTest, InvalidModesGiveOutcomeSixEvenWhenAskedToRaise) {
  const std::string dir = tmp_.path();
  plant(dir);
  // Loaded beforehand so that the name is already in the list. A bad mode must be refused before
  // that record is found and counted, which the reference count of 1 at the end confirms.
  ASSERT_NE(LDR_load_imageEx("ldrt", 0, dir.c_str(), 0, nullptr), nullptr);
  for (int mode : {3, -1, 99}) {
    SCOPED_TRACE(mode);
    LDR_success_t outcome = LDR_success;
    LDR_image_s* image = nullptr;
    const testkit::Raised r =
        testkit::raised([&] { image = LDR_load_imageEx("ldrt", mode, dir.c_str(), 15, &outcome); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(outcome, LDR_invalid_search_mode);
  }
  EXPECT_EQ(LDR_find_image_by_name("ldrt", 0)->reference_count, 1);
}

// The same failure reaches the caller in two ways: LDR_load_user_image returns null and sets the
// outcome, while LDR_load_image and LDR_load_module raise. The raised code is the error base
// 3600000 plus 4, and its message names the library, unlike the general text that ERROR_decode
// gives.
TEST_F(LdrTest, MissingLibrary) {
  LDR_success_t outcome = LDR_success;
  LDR_image_s* image = nullptr;
  EXPECT_EQ(testkit::raised([&] { image = LDR_load_user_image("nosuch", 0, &outcome); }).code, 0);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(outcome, LDR_library_not_found);

  const testkit::Raised r = testkit::raised([] { LDR_load_image("nosuch", 0); });
  EXPECT_EQ(r.code, 3600004);
  EXPECT_EQ(r.message, "No such file - nosuch");
  EXPECT_STREQ(ERROR_decode(3600004), "Library not found");
  EXPECT_EQ(testkit::raised([] { LDR_load_module("nosuch", "entry", 1); }).code, 3600004);

  // A null or empty name counts as an invalid library, not as one that was looked for and not
  // found.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(LDR_load_user_image(name, 0, &outcome), nullptr);
    EXPECT_EQ(outcome, LDR_invalid_library);
  }
}

// ---- Where libraries are looked for ----

TEST_F(LdrTest, PathListOrder) {
  // dir1, an empty segment, then a variable whose value is a list of dir2 and dir3.
  const struct {
    // Numbers of the directories that receive a copy; found is the number of the one that must
    // win. With copies in 2 and 3, directory 1 has no match, the empty segment adds nothing, and
    // the variable expands to "two;three", so 2 is found.
    std::vector<int> copies;
    int found;  // 0: none
  } cases[] = {{{1, 2, 3}, 1}, {{2, 3}, 2}, {{3}, 3}, {{1, 3}, 1}, {{}, 0}};
  for (const auto& c : cases) {
    ldrtest::TempDir t;
    // The empty entry at index 0 lets the directory numbers 1 to 3 serve as indexes.
    const std::string d[] = {"", t.path() + "/one", t.path() + "/two", t.path() + "/three"};
    // All three directories exist in every case, so a miss comes from the absent file and not from
    // an absent directory.
    for (int i = 1; i <= 3; ++i) fs::create_directories(d[i]);
    for (int i : c.copies) plant(d[i]);
    setenv("LDRT_SECOND", (d[2] + ";" + d[3]).c_str(), 1);
    setenv("ZRII_LIB_PATH", (d[1] + ";;$LDRT_SECOND").c_str(), 1);
    LDR_success_t outcome;
    LDR_image_s* image = LDR_load_user_image("ldrt", 0, &outcome);
    if (c.found == 0) {
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(outcome, LDR_library_not_found);
      continue;
    }
    ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
    EXPECT_EQ(origin(image), d[c.found] + "/libldrt.so");
    // The next case loads the same name. Were this image still in the list, the loader would
    // return it without searching, and the case that expects nothing would fail.
    LDR_unload_image(image, 1);
  }
}

// Mode 0 searches the directories of ZRII_LIB_PATH and mode 1 those of ZRII_SHARE. Each directory
// holds one file, so a load that succeeds in the wrong mode shows that the two lists were mixed
// up.
TEST_F(LdrTest, PathListVariablesPerMode) {
  const std::string lib_dir = tmp_.path() + "/lib";
  const std::string share_dir = tmp_.path() + "/share";
  plant(lib_dir);
  plant(share_dir, "plain.bin");
  setenv("ZRII_LIB_PATH", lib_dir.c_str(), 1);
  setenv("ZRII_SHARE", share_dir.c_str(), 1);
  LDR_success_t outcome;
  // A module gets ".so" and then the "lib" form; a plain library only the "lib" form.
  EXPECT_NE(LDR_load_user_image("ldrt", 0, &outcome), nullptr);
  // "ldrt" is loaded in mode 0 at this point, but records are matched by name and mode together,
  // so mode 1 searches the share directory, which holds plain.bin alone.
  EXPECT_EQ(LDR_load_user_image("ldrt", 1, &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_library_not_found);
  LDR_image_s* plain = LDR_load_user_image("plain.bin", 1, &outcome);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(origin(plain), share_dir + "/plain.bin");
  // A name that already starts with "lib" or ends in ".so" gets no "lib" form.
  plant(lib_dir, "libliba.so");
  // The two planted names are what the "lib" form would produce: "liba" would become libliba.so
  // and "x.so" would become libx.so.so. Both loads failing proves that the form was not tried,
  // while "libliba" finds its file by the added ".so" alone.
  plant(lib_dir, "libx.so.so");
  EXPECT_EQ(LDR_load_user_image("liba", 0, &outcome), nullptr);
  EXPECT_EQ(LDR_load_user_image("x.so", 0, &outcome), nullptr);
  EXPECT_NE(LDR_load_user_image("libliba", 0, &outcome), nullptr);
}

// The first directory of the list holds a library that would load, and still nothing is found: one
// unset variable makes the whole list useless, not just its own segment.
TEST_F(LdrTest, AnUnsetNameInTheListFindsNothing) {
  plant(tmp_.path());
  unsetenv("LDRT_UNSET");
  LDR_success_t outcome;
  EXPECT_EQ(LDR_load_imageEx("ldrt", 0, (tmp_.path() + ";$LDRT_UNSET").c_str(), 0, &outcome),
            nullptr);
  EXPECT_EQ(outcome, LDR_library_not_found);
  EXPECT_EQ(LDR_load_imageEx("ldrt", 0, "", 0, &outcome), nullptr);
}

// Each variable's value is a list naming the next one; "$$" keeps a reference for the next
// expansion, so every variable is one list deeper.
TEST_F(LdrTest, ListsNestAtMostEightDeep) {
  const std::string dir = tmp_.path();
  plant(dir);
  for (int depth : {7, 8, 9}) {
    SCOPED_TRACE(depth);
    // For depth 8 this makes V1 to V7 point to the next variable, and V8 is then set to the
    // directory. That loads; at depth 9 the directory lies one list too deep. Rising depths
    // overwrite the values of the round before, so no stale directory is left along the chain.
    for (int k = 1; k < depth; ++k)
      setenv(("LDRT_V" + std::to_string(k)).c_str(),
             ("$$LDRT_V" + std::to_string(k + 1) + ";").c_str(), 1);
    setenv(("LDRT_V" + std::to_string(depth)).c_str(), dir.c_str(), 1);
    LDR_success_t outcome;
    LDR_image_s* image = LDR_load_imageEx("ldrt", 0, "$$LDRT_V1;", 0, &outcome);
    EXPECT_EQ(image != nullptr, depth <= 8);
    // A loaded image would answer the next depth from the list, and depth 9 would then seem to
    // succeed.
    if (image != nullptr) LDR_unload_image(image, 1);
  }
}

// A directory of exactly length characters below base.
std::string deep_dir(const std::string& base, size_t length) {
  // Grows the path by one component at a time, each a slash and at most 200 letters, which stays
  // below the 255 bytes Linux file systems allow for a name. From a base of 30 characters to a
  // length of 300, the first round adds 201 and the second 69.
  std::string dir = base;
  while (dir.size() < length) {
    const size_t part = std::min<size_t>(200, length - dir.size() - 1);
    dir += "/" + std::string(part, 'd');
    if (part == 0) dir.pop_back();
  }
  return dir;
}

// Both sides of the length limit are tried, for a path put together by the search and for one
// given in mode 2. The leaf has 11 characters, so the directory has 1012 for a total of 1023 and
// 1013 for 1024.
TEST_F(LdrTest, CandidatesUpTo1023Characters) {
  const size_t leaf = std::strlen("/libldrt.so");
  for (size_t total : {1023u, 1024u}) {
    SCOPED_TRACE(total);
    const std::string dir = deep_dir(tmp_.path() + "/" + std::to_string(total), total - leaf);
    ASSERT_EQ(dir.size() + leaf, total);
    // The copy exists in both rounds, since the system itself allows longer paths. At 1024
    // characters it is therefore the loader that refuses, not the file system.
    plant(dir);
    LDR_success_t outcome;
    LDR_image_s* image = LDR_load_imageEx("ldrt", 0, dir.c_str(), 0, &outcome);
    EXPECT_EQ(image != nullptr, total == 1023u);
    // The same limit for a path as given.
    const std::string path = dir + "/libldrt.so";
    LDR_image_s* by_path = LDR_load_imageEx(path.c_str(), 2, nullptr, 0, &outcome);
    EXPECT_EQ(by_path != nullptr, total == 1023u);
    // In the round of 1024 both pointers are null, which LDR_unload_image accepts quietly, as
    // UnloadingWhatIsNotLoaded checks.
    LDR_unload_image(image, 1);
    LDR_unload_image(by_path, 1);
  }
}

// A library of the same name is planted in the directory of ZRII_LIB_PATH, so both places could
// answer and the origin shows which was asked first. Both paths go through canonical because one
// file can be spelled in several ways.
TEST_F(LdrTest, ProgramDirectoryComesFirst) {
  const std::string dir = tmp_.path();
  plant(dir, "libldrt_exedir.so");
  setenv("ZRII_LIB_PATH", dir.c_str(), 1);
  LDR_success_t outcome;
  LDR_image_s* image = LDR_load_user_image("ldrt_exedir", 0, &outcome);
  ASSERT_NE(image, nullptr) << LDR_ask_failure_reason();
  EXPECT_EQ(fs::canonical(origin(image)), fs::canonical(LDRT_EXEDIR));
}

// LDR_load_image looks below ZRII_BASE_DIR: a bare name in its "zrii" sub-directory, a name with a
// directory part in the directory it names. The "lib" prefix goes before the last part, so
// "pkg/ldrt" becomes pkg/libldrt.so, while the record keeps the name as the caller gave it.
TEST_F(LdrTest, BaseDirectoryWithSubDirectories) {
  const std::string base = tmp_.path() + "/base";
  plant(base + "/zrii");
  plant(base + "/pkg");
  setenv("ZRII_BASE_DIR", base.c_str(), 1);
  LDR_image_s* image = LDR_load_image("ldrt", 0);
  EXPECT_EQ(origin(image), base + "/zrii/libldrt.so");
  LDR_image_s* sub = LDR_load_image("pkg/ldrt", 0);
  EXPECT_EQ(origin(sub), base + "/pkg/libldrt.so");
  EXPECT_STREQ(sub->name, "pkg/ldrt");
  // Without the sub-directory flag the base is not searched.
  LDR_success_t outcome;
  EXPECT_EQ(LDR_load_imageEx("other/ldrt", 0, nullptr, 0, &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_library_not_found);

  // A relative base is taken from the current directory when searched.
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  setenv("ZRII_BASE_DIR", "base", 1);
  // Removes the record first, so that the load below searches again with the new base instead of
  // returning the old image.
  LDR_unload_image(image, 1);
  image = LDR_load_image("ldrt", 0);
  EXPECT_EQ(origin(image), base + "/zrii/libldrt.so");
}

// The planted files cover the forms a search could try here: the bare name, the name with ".so",
// the "lib" form, and the "zrii" sub-directory. If an unset or empty base were taken for the
// current directory, one of the loads would succeed.
TEST_F(LdrTest, CurrentDirectoryIsSearchedOnlyWhenNamed) {
  const std::string cwd = tmp_.path();
  plant(cwd);
  plant(cwd, "ldrt.so");
  plant(cwd, "ldrt");
  plant(cwd + "/zrii");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // A null pointer stands for an unset variable and "" for one that is set but empty; both must
  // mean that there is no base directory.
  for (const char* base : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(base == nullptr ? "unset base" : "empty base");
    if (base == nullptr)
      unsetenv("ZRII_BASE_DIR");
    else
      setenv("ZRII_BASE_DIR", base, 1);
    for (int mode : {0, 1}) {
      for (const char* name : {"ldrt", "libldrt.so", "zrii/ldrt"}) {
        SCOPED_TRACE(name);
        LDR_success_t outcome;
        EXPECT_EQ(LDR_load_user_image(name, mode, &outcome), nullptr);
        EXPECT_EQ(outcome, LDR_library_not_found);
      }
    }
  }
  LDR_success_t outcome;
  LDR_image_s* listed = LDR_load_imageEx("ldrt", 0, ".", 0, &outcome);
  ASSERT_NE(listed, nullptr);
  // libldrt.so and the bare ldrt are there as well, so this also fixes the order for a module: the
  // ".so" form is tried before the "lib" form.
  EXPECT_EQ(origin(listed), cwd + "/./ldrt.so");
  LDR_image_s* given = LDR_load_imageEx("libldrt.so", 2, nullptr, 0, &outcome);
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(origin(given), cwd + "/libldrt.so");
}

// ---- Modules and versions ----

TEST_F(LdrTest, ModuleVersions) {
  // With 500 expected, 500 and 999 pass while 499 and 1000 are refused, so a version can be too
  // new as well as too old. The message says "Old version" in both cases.
  plant(tmp_.path());
  setenv("ZRII_LIB_PATH", tmp_.path().c_str(), 1);
  const struct {
    int version;
    bool accepted;
  } cases[] = {{499, false}, {500, true}, {999, true}, {1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    LDR_image_s* image = LDR_load_image("ldrt", 0);
    // Sets the version inside the loaded library. It works because LDR_load_module below finds
    // this same image by name instead of loading a fresh copy, which also explains the count of 2
    // afterwards.
    entry<void (*)(int)>(image, "ldrt_set_version")(c.version);
    int value = 0;
    const testkit::Raised r =
        testkit::raised([&] { value = LDR_load_module("ldrt", "ldrt_module_entry", 500); });
    if (c.accepted) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(value, 7);
    } else {
      EXPECT_EQ(r.code, 1020189);
      EXPECT_EQ(r.message, "Old version (" + std::to_string(c.version) +
                               ") of ldrt found.  Expected version 500");
    }
    // Refused or not, the module stays loaded.
    EXPECT_EQ(image->reference_count, 2);
    // The count is 2, so the image is forced out; the next version then begins with a new load.
    LDR_unload_image(image, 1);
  }
  const testkit::Raised r = testkit::raised([] { LDR_load_module("ldrt", "ldrt_no_entry", 1); });
  EXPECT_EQ(r.code, 1020190);
  EXPECT_EQ(r.message, "Symbol ldrt_no_entry not found");
}

// ---- Entry points ----

TEST_F(LdrTest, InvokeByProctype) {
  plant(tmp_.path());
  LDR_image_s* image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
  ASSERT_NE(image, nullptr);
  const struct {
    const char* name;
    int proctype;
    const char* text;
    int result;
  } cases[] = {
      {"ldrt_text", 1, nullptr, 1000},    {"ldrt_text", 1, "", 0},
      {"ldrt_text", 1, "abcd", 4},        {"ldrt_int", 2, nullptr, 42},
      {"ldrt_int", 0, nullptr, 0},        {"ldrt_void", 0, nullptr, 0},
      {"ldrt_missing", 2, nullptr, 0},    {"ldrt_int", 3, nullptr, 1105017},
      {"ldrt_int", -1, nullptr, 1105017},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.proctype));
    EXPECT_EQ(LDR_invoke(image, c.name, c.proctype, c.text), c.result);
  }
  // Reads a counter kept in the library. It stands at 1 although ldrt_text ran three times, which
  // fits the one ldrt_void row; that row's result of 0 would not by itself show that the entry
  // ran.
  EXPECT_EQ(entry<int (*)()>(image, "ldrt_calls")(), 1);
}

// LDR_invoke turns what a library throws into a raised error. A standard exception becomes code 67
// with its own text, a thrown integer becomes 67 with a fixed text since it carries none, and an
// error raised by the system keeps its code and message, here 4711.
TEST_F(LdrTest, ExceptionsFromALibrary) {
  plant(tmp_.path());
  LDR_image_s* image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
  ASSERT_NE(image, nullptr);
  const struct {
    const char* name;
    int code;
    const char* message;
  } cases[] = {
      {"ldrt_throw_std", 67, "library says no"},
      {"ldrt_throw_int", 67, "Caught non-standard exception"},
      {"ldrt_throw_system", 4711, "raised inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::Raised r = testkit::raised([&] { LDR_invoke(image, c.name, 0, nullptr); });
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(LdrTest, SymbolsAreTheLibrarysOwn) {
  plant(tmp_.path());
  LDR_image_s* image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(LDR_find_symbol_tol(image, "ldrt_int"), nullptr);
  // The C library is a dependency, not part of the library.
  EXPECT_EQ(LDR_find_symbol_tol(image, "malloc"), nullptr);
  EXPECT_EQ(LDR_find_symbol_tol(image, nullptr), nullptr);
  EXPECT_EQ(LDR_find_symbol_tol(nullptr, "ldrt_int"), nullptr);
  const testkit::Raised r = testkit::raised([&] { LDR_find_symbol(image, "ldrt_missing"); });
  EXPECT_EQ(r.code, 1020190);
  EXPECT_EQ(r.message, "Symbol ldrt_missing not found");
  EXPECT_TRUE(LDR_check_method(image, "ldrt_int"));
  // A non-null start value that is never dereferenced; finding null afterwards proves that
  // LDR_check_method wrote to it.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_FALSE(LDR_check_method(image, "ldrt_missing", &text));
  EXPECT_EQ(text, nullptr);

  // Only with checking on does a missing entry leave a line in the log.
  long read = 0;
  // Moves the position past what loading has already logged, so that the later calls return new
  // text alone.
  testkit::text_since(log_, &read);
  LDR_find_symbol_tol(image, "ldrt_missing");
  EXPECT_EQ(testkit::text_since(log_, &read), "");
  // A global switch of the program, not a setting of this image. It is raised after the silent
  // look-up so that both behaviours are seen with the same symbol.
  MACH__checking_level = 1;
  LDR_find_symbol_tol(image, "ldrt_missing");
  EXPECT_EQ(testkit::text_since(log_, &read),
            "Entry ldrt_missing not found, perhaps it is a mangling problem?\n");
}

// Calling the text invokes on a native image is an error of the calling program, so they raise the
// internal code and do not return a failure. The message is searched for its telling part, which
// leaves the words around it free to change.
TEST_F(LdrTest, TextInvokesNeedAManagedLibrary) {
  plant(tmp_.path());
  LDR_image_s* image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
  ASSERT_NE(image, nullptr);
  char* result = nullptr;
  int count = 0;
  char** results = nullptr;
  const testkit::Raised a = testkit::raised([&] { LDR_invoke_string(image, "m", "t", &result); });
  EXPECT_EQ(a.code, ERROR_code_internal);
  EXPECT_NE(a.message.find("LDR_invoke_string called on wrong library type"), std::string::npos);
  const testkit::Raised b =
      testkit::raised([&] { LDR_invoke_string_array(image, "m", 0, nullptr, &count, &results); });
  EXPECT_EQ(b.code, ERROR_code_internal);
}

// A Java image, as the Java component will make them: the loader's side of it.
TEST_F(LdrTest, JavaImages) {
  // The record is built by hand because LDR_load_java_class gives no handle in this build. A new
  // record has a count of 1 and belongs to no list; until it is linked, the queries by type and
  // the unload could not find it.
  LDR_image_s* image = LDR__new_image("prog.jar", 0, LDR_type_java_archive);
  image->handle = image;  // any non-null handle
  LDR__link_image(image);
  EXPECT_TRUE(LDR_is_java(image));
  EXPECT_FALSE(LDR_is_native(image));
  EXPECT_TRUE(LDR_has_loaded_images_of_type(LDR_type_java_archive));
  EXPECT_EQ(LDR_find_symbol_tol(image, "main"), nullptr);
  const testkit::Raised r = testkit::raised([&] { LDR_find_symbol(image, "main"); });
  EXPECT_EQ(r.code, 1020190);
  EXPECT_EQ(r.message, "Cannot lookup symbol in non-native library");
  EXPECT_FALSE(LDR_check_method(image, "main"));
  // The component's error text is raised as an error of an external library; a handle it did
  // not make is never used.
  const testkit::Raised i = testkit::raised([&] { LDR_invoke(image, "main", 1, "x"); });
  EXPECT_EQ(i.code, 67);
  EXPECT_EQ(i.message, "Invalid library handle");
  LDR_unload_image(image, 0);
  EXPECT_EQ(LDR_ask_image_count(-1), 0);
}

TEST_F(LdrTest, MethodNamesMapByType) {
  // The lambdas capture nothing, as they must to convert to plain function pointers. The order
  // matters: the managed type is first asked with no function registered, when the name comes back
  // unchanged, and then again after the second registration. Native names pass through unchanged
  // even though a Java function is set.
  LDR_register_java_name_fn([](const char*) -> const char* { return "javaName"; });
  EXPECT_STREQ(LDR_map_function_name(LDR_type_native, "f"), "f");
  EXPECT_STREQ(LDR_map_function_name(LDR_type_java_class, "f"), "javaName");
  EXPECT_STREQ(LDR_map_function_name(LDR_type_managed, "f"), "f");
  LDR_register_managed_name_fn([](const char*) -> const char* { return "ManagedName"; });
  EXPECT_STREQ(LDR_map_function_name(LDR_type_managed_mixed, "f"), "ManagedName");
}

// ---- Failures to load ----

TEST_F(LdrTest, LoadedLibraryIsLoggedWithItsSignature) {
  const std::string path = plant(tmp_.path());
  ASSERT_NE(LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr), nullptr);
  const std::string log = log_text();
  EXPECT_NE(log.find("Successfully loaded dynamic module " + path + "\n"), std::string::npos)
      << log;

  int status = 0;
  // readelf gives a second, independent reading of the build ID that the loader writes to the log
  // as the module's signature.
  const std::string notes = ldrtest::run("readelf -n " + path + " 2>&1", &status);
  ASSERT_EQ(status, 0) << "install the Debian package binutils: " << notes;
  const size_t at = notes.find("Build ID: ");
  ASSERT_NE(at, std::string::npos) << notes;
  // Skips the 10 characters of "Build ID: " and takes 40 hexadecimal digits, the length of a
  // 20-byte ID. The check on the next line fails if the ID is shorter, because other characters
  // would then be caught in the piece.
  const std::string id = notes.substr(at + 10, 40);
  ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << notes;
  std::string words;
  // Splits the ID into five groups of eight digits and prints each as a number, so leading zeros
  // vanish: "00ab12cd" becomes "ab12cd". Comparing with the raw digits would fail for such an ID.
  for (int i = 0; i < 5; ++i) {
    char word[32];
    std::snprintf(word, sizeof word, "%s%lx", i == 0 ? "" : "-",
                  std::stoul(id.substr(8 * size_t(i), 8), nullptr, 16));
    words += word;
  }
  // "<base> <size> <five words>", the base and size in hexadecimal.
  const std::string lead = "\nModule signature = ";
  const size_t line = log.find(lead);
  ASSERT_NE(line, std::string::npos) << log;
  // The lead starts with a line break, so line is the position of the break before the text;
  // searching from line + 1 finds the one that ends it. The length is what remains after taking
  // off the start and the lead.
  const std::string fields =
      log.substr(line + lead.size(), log.find('\n', line + 1) - line - lead.size());
  char base[32], size[32], rest[256];
  // The widths leave room for the closing zero in each buffer. Five words of up to 8 digits with
  // four hyphens make at most 44 characters and contain no blank, so one %s takes them whole.
  ASSERT_EQ(std::sscanf(fields.c_str(), "%31[0-9a-f] %31[0-9a-f] %255s", base, size, rest), 3)
      << fields;
  EXPECT_EQ(std::string(rest), words) << log;
  // The base address is parsed but not compared, since it can differ from run to run.
  EXPECT_NE(std::strtoull(size, nullptr, 16), 0u);
}

// Routines of a library loaded after the trace back has looked at the modules get their names.
TEST_F(LdrTest, TraceBackKnowsLoadedLibraries) {
  char name[ERROR_ROUTINE_NAME_SIZE];
  // This first look-up makes the trace back read the list of modules before the library is there;
  // its result is ignored. Without it the test could pass even if a list read earlier were never
  // refreshed.
  ERROR_routine_name(reinterpret_cast<const void*>(&LDR_ask_image_count), name);
  plant(tmp_.path());
  LDR_image_s* image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
  ASSERT_NE(image, nullptr);
  ERROR_routine_name(LDR_find_symbol(image, "ldrt_int"), name);
  EXPECT_STREQ(name, "ldrt_int");
}

TEST_F(LdrTest, LibraryTheDynamicLinkerRefuses) {
  plant(tmp_.path(), "libldrt_undefined.so", LDRT_UNDEFINED);
  setenv("ZRII_LIB_PATH", tmp_.path().c_str(), 1);
  LDR_success_t outcome;
  EXPECT_EQ(LDR_load_user_image("ldrt_undefined", 0, &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_invalid_library);
  ASSERT_NE(LDR_ask_failure_reason(), nullptr);
  // Copied into a string because the failing load further down sets the reason again, and the text
  // is still needed after the reason has been cleared.
  const std::string reason = LDR_ask_failure_reason();
  EXPECT_NE(reason.find("undefined symbol: ldrt_nowhere"), std::string::npos) << reason;
  EXPECT_EQ(LDR_ask_image_count(-1), 0);
  // LDR_load_user_image leaves the explanation to its caller and logs nothing, whereas
  // LDR_load_image below both raises and logs the reason under the path that was tried.
  EXPECT_EQ(log_text(), "");

  const testkit::Raised r = testkit::raised([] { LDR_load_image("ldrt_undefined", 0); });
  EXPECT_EQ(r.code, 3600001);
  EXPECT_EQ(r.message, "Invalid library - ldrt_undefined: " + reason);
  const std::string path = tmp_.path() + "/libldrt_undefined.so";
  EXPECT_NE(log_text().find("\nThe reason " + path + " failed to load was:\n" + reason + "\n"),
            std::string::npos)
      << log_text();

  ldrtest::recorded().clear();
  // Prints the held reason and clears it, so the second call adds nothing and the recorded text
  // stays as it was.
  ldr_perror(ldrtest::record);
  EXPECT_EQ(ldrtest::recorded(), reason);
  EXPECT_EQ(LDR_ask_failure_reason(), nullptr);
  ldr_perror(ldrtest::record);
  EXPECT_EQ(ldrtest::recorded(), reason);
}

// The search goes by name and finds the file; its contents are what disqualify it. The outcome is
// therefore an invalid library and not a missing one, and the reason is the loader's own wording
// instead of a message from the dynamic linker.
TEST_F(LdrTest, TextFileNamedLikeALibrary) {
  const std::string path = tmp_.path() + "/libtext.so";
  ldrtest::write_bytes(path, "not a library\n");
  setenv("ZRII_LIB_PATH", tmp_.path().c_str(), 1);
  LDR_success_t outcome;
  EXPECT_EQ(LDR_load_user_image("text", 0, &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_invalid_library);
  EXPECT_STREQ(LDR_ask_failure_reason(), "Invalid library type");
  const testkit::Raised r = testkit::raised([] { LDR_load_image("text", 0); });
  EXPECT_EQ(r.code, 3600001);
  EXPECT_EQ(r.message, "Invalid library - text: Invalid library type");
  EXPECT_NE(
      log_text().find("\nThe reason " + path + " failed to load was:\nInvalid library type\n"),
      std::string::npos)
      << log_text();
}

TEST_F(LdrTest, JavaAndManagedLibrariesCannotLoadHere) {
  const std::string dir = tmp_.path();
  ldrtest::write_bytes(dir + "/prog.jar", "PK\x03\x04");
  plant(dir, "assembly.dll", LDRT_FIXTURES "/il_only.dll");
  plant(dir, "windows.dll", LDRT_FIXTURES "/pe32_dll.dll");
  setenv("ZRII_SHARE", dir.c_str(), 1);
  // Without a virtual-machine library directory no Java program can start.
  unsetenv("ZRII_JVM_LIBRARY_DIR");
  // The texts must be registered before ERROR_decode is used: until then it returns null, from
  // which no std::string may be built.
  LDR_init_error_table();
  const std::string jvm_text =
      std::string(ERROR_decode(3600018)) + "The current value of ZRII_JVM_LIBRARY_DIR is (null)\n";
  LDR_success_t outcome;
  EXPECT_EQ(LDR_load_user_image("prog.jar", 1, &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_jvm_library_not_found);
  EXPECT_EQ(LDR_ask_failure_reason(), jvm_text);
  // Flag 4 turns the failure into a raised error whose message puts the library's name before the
  // same reason text. The outcome pointer may then be null.
  const testkit::Raised j =
      testkit::raised([] { LDR_load_imageEx("prog.jar", 1, nullptr, 4, nullptr); });
  EXPECT_EQ(j.code, 3600018);
  EXPECT_EQ(j.message, "Dynamic loading of prog.jar library failed: " + jvm_text);

  // The managed loader is found; the runtime it needs is not.
  ldrtest::write_bytes(dir + "/ManagedLoader.dll", "");
  setenv("ZRII_MANAGED_DLL_PATH", dir.c_str(), 1);
  // The second file is a native Windows library, yet it takes the same way through the managed
  // loader and fails with the same outcome and reason.
  for (const char* name : {"assembly.dll", "windows.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LDR_load_user_image(name, 1, &outcome), nullptr);
    EXPECT_EQ(outcome, LDR_managed_runtime_not_loadable);
    EXPECT_STREQ(LDR_ask_failure_reason(), "Cannot load mscoree.dll");
  }
  const testkit::Raised m =
      testkit::raised([] { LDR_load_imageEx("assembly.dll", 1, nullptr, 4, nullptr); });
  EXPECT_EQ(m.code, 3600010);
  EXPECT_EQ(m.message, "Dynamic loading of assembly.dll library failed: Cannot load mscoree.dll");
  EXPECT_EQ(LDR_ask_image_count(-1), 0);
}

// ---- The older interface ----

TEST_F(LdrTest, OlderInterface) {
  const std::string dir = tmp_.path();
  plant(dir);
  ldrtest::write_bytes(dir + "/libtext.so", "text\n");
  setenv("ZRII_SHARE", dir.c_str(), 1);
  LDR_success_t outcome = LDR_invalid_library;

  // While loading is disabled, ldr_load reports success and returns a function that can be called
  // and gives 0. Callers thus need no special case, and the image count shows that nothing was
  // loaded.
  ldr_enable(false);
  EXPECT_FALSE(ldr_is_enabled());
  ldr_entry_t nothing = ldr_load("ldrt", "ldrt_int", &outcome);
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(nothing(), 0);
  EXPECT_EQ(outcome, LDR_success);
  EXPECT_EQ(LDR_ask_image_count(-1), 0);
  ldr_enable(true);

  ldr_entry_t answer = ldr_load("ldrt", "ldrt_int", &outcome);
  ASSERT_NE(answer, nullptr) << LDR_ask_failure_reason();
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(outcome, LDR_success);
  // The library was found through ZRII_SHARE, but its record is kept under mode 0, so look-ups
  // must ask for that mode.
  EXPECT_NE(LDR_find_image_by_name("ldrt", 0), nullptr);
  EXPECT_EQ(ldr_load("ldrt", "ldrt_calls", &outcome)(), 0);
  // Two successful ldr_load calls leave the count at 1, unlike LDR_load_imageEx, which adds one
  // for each load. This is why the single ldr_unload below is enough.
  EXPECT_EQ(LDR_find_image_by_name("ldrt", 0)->reference_count, 1);

  EXPECT_EQ(ldr_load("ldrt", "ldrt_missing", &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_symbol_not_found);
  EXPECT_EQ(ldr_load("nosuch", "f", &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_library_not_found);
  EXPECT_STREQ(LDR_ask_failure_reason(), "Cannot find image 'nosuch'");
  EXPECT_EQ(ldr_load("text", "f", &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_invalid_library);
  // The 7 is the number of the type found for a plain text file, so reordering the type
  // enumeration changes this message.
  EXPECT_EQ(std::string(LDR_ask_failure_reason()),
            "Non-native library type 7 for " + dir + "/libtext.so");

  EXPECT_EQ(ldr_load_module("ldrt", nullptr), nullptr);
  ldr_unload("ldrt");
  EXPECT_EQ(LDR_ask_image_count(-1), 0);
  // The image has gone by now; unloading a module that is not loaded must pass without an error.
  ldr_unload_module("ldrt");
}

// ---- Look-ups, unloading, hooks ----

TEST_F(LdrTest, ListOrderAndLookups) {
  const std::string dir = tmp_.path();
  plant(dir);
  plant(dir, "libsecond.so");
  setenv("ZRII_LIB_PATH", dir.c_str(), 1);
  setenv("ZRII_SHARE", dir.c_str(), 1);
  // LDR_load_image files this one under mode 0 and the next under mode 1. New records go to the
  // front of the list, so index 0 is the latest load. With a mode given, the index counts just the
  // images of that mode, which makes the older one number 0 for mode 0.
  LDR_image_s* first = LDR_load_image("ldrt", 0);
  LDR_image_s* second = LDR_load_image("second", 1);
  EXPECT_EQ(LDR_ask_image_count(-1), 2);
  EXPECT_EQ(LDR_ask_image_count(0), 1);
  EXPECT_EQ(LDR_ask_image_count(1), 1);
  EXPECT_EQ(LDR_ask_image_count(2), 0);
  EXPECT_EQ(LDR_ask_nth_image(0, -1), second);
  EXPECT_EQ(LDR_ask_nth_image(1, -1), first);
  EXPECT_EQ(LDR_ask_nth_image(2, -1), nullptr);
  EXPECT_EQ(LDR_ask_nth_image(-1, -1), nullptr);
  EXPECT_EQ(LDR_ask_nth_image(0, 0), first);
  // Compares pointers, not text: the name returned is the record's own string and must not be used
  // after the image is unloaded.
  EXPECT_EQ(LDR_ask_nth_image_name(0, 1), second->name);
  EXPECT_EQ(LDR_ask_nth_image_name(1, 1), nullptr);
  EXPECT_EQ(LDR_find_image_by_name("second", 0), nullptr);
  EXPECT_EQ(LDR_find_image_by_name("SECOND", 1), nullptr);
  EXPECT_TRUE(LDR_has_loaded_images_of_type(LDR_type_native));
  EXPECT_FALSE(LDR_has_loaded_images_of_type(LDR_type_java_class));
  EXPECT_TRUE(LDR_is_native(first));
  EXPECT_FALSE(LDR_is_java(first));
  LDR_unload_image(second, 0);
  EXPECT_EQ(LDR_ask_nth_image(0, -1), first);
  // Taking the front record out must leave the other with no neighbour on either side, or a later
  // walk of the list would reach freed memory.
  EXPECT_EQ(first->prev, nullptr);
  EXPECT_EQ(first->next, nullptr);
}

TEST_F(LdrTest, UnloadingWhatIsNotLoaded) {
  EXPECT_EQ(testkit::raised([] { LDR_unload_image(nullptr, 1); }).code, 0);
  // Zeroed memory, aligned so that it may be read as a record, that the loader never made. Even a
  // forced unload has to refuse it with 3600007, while a null image is ignored.
  alignas(LDR_image_s) char fake[sizeof(LDR_image_s) + 8] = {};
  const testkit::Raised r =
      testkit::raised([&] { LDR_unload_image(reinterpret_cast<LDR_image_s*>(fake), 1); });
  EXPECT_EQ(r.code, 3600007);
  EXPECT_STREQ(ERROR_decode(3600007), "Invalid library handle");
}

// At namespace scope because the registered hook is a plain function pointer and cannot capture a
// local vector.
std::vector<int> env_calls;

TEST_F(LdrTest, RunTimeEnvironmentHooks) {
  plant(tmp_.path());
  const struct {
    // The hook's answer for the current environment, and the switches expected during one load. In
    // environment 3 the loader switches to 2 and then back to 3; in 2 it makes the same two calls,
    // both with 2; in 1 there is a single call with 1.
    RTENV_ENV_e current;
    std::vector<int> sets;
  } cases[] = {{3, {2, 3}}, {1, {1}}, {2, {2, 2}}};
  LMLDR__register_set_env_fp([](RTENV_ENV_e e) { env_calls.push_back(e); });
  // Without a way to ask, nothing is switched.
  LDR_image_s* image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
  EXPECT_TRUE(env_calls.empty());
  LDR_unload_image(image, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    // Static so that the lambda can read it without a capture. It is assigned separately because
    // it is shared by all the cases, while an initialiser would run just once.
    static RTENV_ENV_e current;
    current = c.current;
    LMLDR__register_ask_env_fp([]() -> RTENV_ENV_e { return current; });
    env_calls.clear();
    image = LDR_load_imageEx("ldrt", 0, tmp_.path().c_str(), 0, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(env_calls, c.sets);
    // Forces the image out so that the next case loads anew. Switches made by the unload do not
    // count, since the calls are cleared before each load.
    LDR_unload_image(image, 1);
  }
}

// ---- Texts ----

TEST_F(LdrTest, ErrorTable) {
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {3600001, "Invalid attempt to load library"},
      {3600002, "Symbol not found in library"},
      {3600003, "Out of memory loading dynamic library"},
      {3600004, "Library not found"},
      {3600005, "Exception while loading library"},
      {3600006, "Invalid library type"},
      {3600007, "Invalid library handle"},
      {3600008, "Exception while invoking method in managed code"},
      {3600009, "Operation not supported on this platform"},
      {3600011,
       "Insufficient permission to load library.\nIf your installation is on a network drive\nyou "
       "may need to adjust .NET security settings.\nSee the current Ht Release Notes for more "
       "information.\n"},
      {3600012, "Configuration problem, expected files are missing"},
      {3600013, "Can't initialize the Java Virtual Machine (JVM)"},
      {3600014, "Can't find the specified Java class"},
      {3600015,
       "The specified class has no Execute method, or the Execute method does not have the "
       "correct signature"},
      {3600016, "Can't run the Java garbage collector"},
      {3600017,
       "The environment variable ZRII_JVM_LIBRARY_DIR is not set.  Cannot execute Java program "
       "until this variable is set."},
      {3600018,
       "Could not locate the Java Virtual Machine (JVM) library.\nTo correct this, first check "
       "whether the Java Runtime Environment is correctly installed.\nThen, set "
       "ZRII_JVM_LIBRARY_DIR to the directory where the Java Virtual Machine (JVM) library is "
       "located.  This can be done\nby changing the value using the Override Java Parameters "
       "command or by changing the value in the\nzrii_env file.  If you change the value in the "
       "zrii_env file, a restart is required in order for the\nchange to take affect.  For more "
       "information, see the Ht Open for Java Programmer's Guide.\n"},
      {3600019,
       "Unsupported java version.\nThe version of Java Runtime Environment (JRE) being used does "
       "not meet the minimum system requirements for this software.\nTo correct this, set "
       "ZRII_JVM_LIBRARY_DIR to point to a version of the JRE that meets the minimum system "
       "requirements.\nTo see which versions of the JRE meet the system requirements, look at "
       "the release notes for this software."},
      {3600020, "To set the classpath, use ZRII_CLASSPATH instead of using ZRII_JVM_OPTIONS."},
      {3600021,
       "A Java Virtual Machine (JVM) option is malformed.  Please check the syntax of the "
       "ZRII_JVM_OPTIONS."},
      {3600022,
       "A Java Virtual Machine (JVM) option has a mismatched quote.  Please check the syntax of "
       "the ZRII_JVM_OPTIONS."},
      {3600023,
       "Cannot install signal handlers after starting JVM.\nThe most likely cause of this is "
       "that you did not add libjsig to LD_PRELOAD\nCheck whether libjsig has been added to the "
       "LD_PRELOAD environment variable"},
      {3600024, "A java exception was encountered."},
      {3600025, kJavaText},
      {3600028, "Cannot recognise the contents of the Java file."},
  };
  // Holds just as long as nothing in the process has registered the loader's texts, so this check
  // must come before the first LDR_init_error_table. The second call of it shows that repeating
  // the registration does no harm.
  EXPECT_EQ(ERROR_decode(3600001), nullptr);
  LDR_init_error_table();
  LDR_init_error_table();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(ERROR_decode(row.code), row.text);
  }
  // Numbers 26 and 27 lie inside the table's range but have no text and must decode to null, not
  // to a neighbour's text. The base look-up shows that 3604999 still belongs to 3600000.
  EXPECT_EQ(ERROR_decode(3600026), nullptr);
  EXPECT_EQ(ERROR_decode(3600027), nullptr);
  EXPECT_EQ(ERROR_ask_base(3604999), 3600000);

  // Four lines; the last one asks for help without naming anyone.
  const std::string dotnet = ERROR_decode(3600010);
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The last line
  // is then checked by its ending: " for assistance." has 16 characters, and a longer line is
  // required so that something comes before it.
  EXPECT_EQ(dotnet.rfind("Could not load the .NET Framework.\nPlease ensure that this is correctly "
                         "installed.\nSee the current Ht Release Notes and\n",
                         0),
            0u);
  const std::string last = dotnet.substr(dotnet.rfind('\n') + 1);
  EXPECT_TRUE(last.size() > 16 && last.substr(last.size() - 16) == " for assistance.") << last;
  EXPECT_EQ(last.find("http"), std::string::npos);
}

TEST_F(LdrTest, Extensions) {
  // The first form has the dot and can be appended to a name as it is; the second, like the
  // entries of the list below, has none.
  EXPECT_STREQ(LDR_get_default_ext(), ".so");
  EXPECT_STREQ(LDR_get_native_library_extension(), "so");
  const char* const* list = nullptr;
  // An ASSERT, because the lines after it index the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(LDR_get_loadable_module_extensions(&list), 3);
  EXPECT_STREQ(list[0], "so");
  EXPECT_STREQ(list[1], "jar");
  EXPECT_STREQ(list[2], "class");
}

}  // namespace
