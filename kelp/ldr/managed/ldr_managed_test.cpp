// Managed libraries: the managed search path, the load up to the missing runtime, the answers
// for a handle that cannot exist, and the way the loader reports all of it.
#include <fenv.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/ldr/ldr.h"
#include "kelp/ldr/ldr_private.h"
#include "kelp/ldr/ldr_test_util.h"
#include "kelp/ldr/managed/ldr_managed.h"
#include "kelp/sm/sm.h"
#include "kelp/zrfpe/zrfpe.h"
#include "testkit/kelp_test.h"

namespace fs = std::filesystem;

namespace {

// Has to match, character for character, the text LDR__managed_load hands out when both files are
// found.
const char kNotLoadable[] = "Cannot load mscoree.dll";

// Each test gets its own temporary directory and starts without the environment variables that
// steer a search. The directory goes when the fixture is destroyed, which is after TearDown has
// moved the process out of it.
class ManagedTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    // Variables belong to the whole process and TearDown does not clear them, so what an earlier
    // test set has to be removed here.
    for (const char* v :
         {"ZRII_MANAGED_DLL_PATH", "ZRII_ROOT_DIR", "ZRII_LIB_PATH", "ZRII_SHARE", "ZRII_BASE_DIR"})
      unsetenv(v);
    ERROR_set_traceback(true);
  }
  void TearDown() override {
    // cwd_ is filled only by enter(), so a test that never changed directory skips this.
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    LoggedStorageTest::TearDown();
  }

  // A file of the given bytes (made with its directories), and its path.
  std::string file(const std::string& relative, const std::string& bytes = "x") {
    const std::string path = tmp_.path() + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    ldrtest::write_bytes(path, bytes);
    return path;
  }

  void enter(const std::string& dir) {
    // Only the first call records the directory, so after several calls TearDown still returns to
    // where the test began.
    if (cwd_.empty()) cwd_ = fs::current_path().string();
    ASSERT_EQ(chdir(dir.c_str()), 0) << dir;
  }

  // A null value unsets the variable, which the search path treats differently from setting it to
  // "".
  static void set(const char* name, const char* value) {
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

  std::string log_text() { return testkit::stream_text(log_); }

  ldrtest::TempDir tmp_;
  std::string cwd_;
};

// LDR_find_managed_dll as a std::string, "" when nothing is found.
std::string find(const char* name) {
  char* found = LDR_find_managed_dll(name);
  const std::string text = found != nullptr ? found : "";
  SM_free(found);
  return text;
}

std::string search_path() {
  char* path = LDR__managed_search_path();
  const std::string text = path != nullptr ? path : "<none>";
  SM_free(path);
  return text;
}

// The callback counts and then, through the comma operator, returns 0, because any other value
// would end the iteration early.
int loaded_objects() {
  int n = 0;
  dl_iterate_phdr(
      [](struct dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; }, &n);
  return n;
}

// Serves by its address: the test checks that this same function is still installed after the
// search.
bool host_suppressor(int) { return false; }

// ---- The managed search path ----

TEST_F(ManagedTest, SearchPathIsOwnPathThenRootManaged) {
  // What counts for the own path is whether it is set, not whether it has text. That is why ""
  // with root "/r" gives ";/r/managed": the separator is added after an empty first part.
  const struct {
    const char* own;
    const char* root;
    const char* path;
  } rows[] = {
      {nullptr, nullptr, "<none>"},
      {"/a;/b", nullptr, "/a;/b"},
      {nullptr, "/r", "/r/managed"},
      {"/a", "/r", "/a;/r/managed"},
      {"", "/r", ";/r/managed"},
      {"", nullptr, ""},
      // An empty root names no installation: "/managed" would be the top of the file system.
      {"/a", "", "/a"},
      {nullptr, "", "<none>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.own != nullptr ? row.own : "unset") + " | " +
                 (row.root != nullptr ? row.root : "unset"));
    set("ZRII_MANAGED_DLL_PATH", row.own);
    set("ZRII_ROOT_DIR", row.root);
    EXPECT_EQ(search_path(), row.path);
  }
}

// The environment module raises for an unset ZRII_ROOT_DIR; asking for the path must neither
// report that in the log nor leave the host's suppressor replaced.
TEST_F(ManagedTest, UnsetRootIsNeitherReportedNorRaised) {
  ERROR_set_error_suppressor(host_suppressor);
  char* found = nullptr;
  const testkit::Raised r = testkit::raised([&] { found = LDR_find_managed_dll("x.dll"); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(log_text(), "");
  // Setting a suppressor returns the one it replaces, so this line both reads what the search left
  // installed and takes it out again.
  EXPECT_EQ(ERROR_set_error_suppressor(nullptr), host_suppressor);
}

// The list built below comes out as ";T/a;;T/b/;;T/r/managed", with T for the temporary directory.
// It covers empty entries at the start and in the middle, which are skipped, and a directory that
// already ends in '/', which must not get a second one.
TEST_F(ManagedTest, FindsRegularFilesInPathOrder) {
  const std::string t = tmp_.path();
  file("a/x.dll");
  file("b/x.dll");
  file("b/y.dll");
  file("b/dir.dll");
  fs::create_directories(t + "/a/dir.dll");
  file("r/managed/x.dll");
  file("r/managed/z.dll");
  file("c/w.dll");
  set("ZRII_MANAGED_DLL_PATH", (";" + t + "/a;;" + t + "/b/;").c_str());
  set("ZRII_ROOT_DIR", (t + "/r").c_str());
  // The rows with a relative name containing '/' are resolved against this directory, so it has to
  // be entered before they run.
  enter(t);

  const struct {
    const char* name;
    std::string found;
  } rows[] = {
      {"x.dll", t + "/a/x.dll"},  // the own path before the installation's
      {"y.dll", t + "/b/y.dll"},
      {"z.dll", t + "/r/managed/z.dll"},
      {"dir.dll", t + "/b/dir.dll"},  // a directory of that name is passed over
      {"missing.dll", ""},
      {"w.dll", ""},  // the current directory is not on the path
      {"", ""},
      {nullptr, ""},
      // A name with '/' is taken as it stands, relative ones from the current directory.
      {"c/w.dll", t + "/c/w.dll"},
      {"./c/../b/y.dll", t + "/b/y.dll"},
      {"r/x.dll", ""},
      {"/no/such/x.dll", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name != nullptr ? row.name : "null");
    EXPECT_EQ(find(row.name), row.found);
  }
  const std::string absolute = t + "/b/y.dll";
  EXPECT_EQ(find(absolute.c_str()), absolute);
  // A directory is refused when named by its full path too, not only when met along the search
  // path.
  EXPECT_EQ(find((t + "/a/dir.dll").c_str()), "");
}

TEST_F(ManagedTest, RelativeDirectoriesGiveFullPaths) {
  file("d/m.dll");
  set("ZRII_MANAGED_DLL_PATH", "d");
  enter(tmp_.path());
  // The front of the result comes from getcwd, which gives a path without symbolic links. The
  // comparison therefore relies on the temporary directory being reached without one.
  EXPECT_EQ(find("m.dll"), tmp_.path() + "/d/m.dll");
}

TEST_F(ManagedTest, FullPathsBeyond260CharactersAreNotFound) {
  const std::string t = tmp_.path();
  // Directories whose full path with "/m.dll" has 260 and 261 characters.
  const size_t pad = 260 - t.size() - std::string("/").size() - std::string("/m.dll").size();
  // For a temporary path of 20 characters pad is 260 - 20 - 1 - 6 = 233. The bound keeps a single
  // directory name within what file systems commonly accept, and also catches the unsigned
  // subtraction wrapping round when the temporary path is too long.
  ASSERT_LT(pad, 250u);
  const std::string at_limit = t + "/" + std::string(pad, 'p');
  const std::string beyond = t + "/" + std::string(pad + 1, 'q');
  // file() puts the temporary directory in front again, so that part and its '/' are cut off
  // first.
  file(at_limit.substr(t.size() + 1) + "/m.dll");
  file(beyond.substr(t.size() + 1) + "/m.dll");
  ASSERT_EQ((at_limit + "/m.dll").size(), 260u);

  set("ZRII_MANAGED_DLL_PATH", (beyond + ";" + at_limit).c_str());
  // The entry that is too long comes first, so this shows that it is passed over and the search
  // goes on to the next.
  EXPECT_EQ(find("m.dll"), at_limit + "/m.dll");
  set("ZRII_MANAGED_DLL_PATH", beyond.c_str());
  EXPECT_EQ(find("m.dll"), "");
  // A name containing '/' skips the search path but goes through the same length check.
  EXPECT_EQ(find((beyond + "/m.dll").c_str()), "");
  EXPECT_EQ(find((at_limit + "/m.dll").c_str()), at_limit + "/m.dll");
}

// ---- The managed load ----

TEST_F(ManagedTest, LoadStopsWhereTheRuntimeWouldBeLoaded) {
  const std::string t = tmp_.path();
  const std::string loader = file("managed/ManagedLoader.dll");
  const std::string library = file("lib/assembly.dll");
  // Never created, so the second row gets past the managed loader and fails on the library.
  const std::string missing = t + "/lib/missing.dll";
  const struct {
    const char* what;
    bool loader_on_path;
    std::string path;
    LDR_success_t outcome;
    const char* error_text;
    std::string log;
  } rows[] = {
      {"no managed loader", false, library, LDR_configuration_problem, nullptr,
       "ManagedLoader.dll not found\n"},
      {"no library", true, missing, LDR_library_not_found, nullptr,
       "Using " + loader + " to load managed DLL\n" + missing + " not found\n"},
      {"both found", true, library, LDR_managed_runtime_not_loadable, kNotLoadable,
       "Using " + loader + " to load managed DLL\nTrying to load " + library + "\n"},
  };
  // Position in the log up to which earlier rows have been compared, so that each row sees only
  // the lines it caused.
  long read = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    set("ZRII_ROOT_DIR", row.loader_on_path ? t.c_str() : nullptr);
    // Starts as a non-null address so that the check for nullptr below proves the load cleared it,
    // even on the paths that fail early.
    void* handle = &read;
    char* error_text = nullptr;
    EXPECT_EQ(LDR__managed_load(row.path.c_str(), &handle, &error_text), row.outcome);
    EXPECT_EQ(handle, nullptr);
    if (row.error_text == nullptr) {
      EXPECT_EQ(error_text, nullptr);
    } else {
      EXPECT_STREQ(error_text, row.error_text);
    }
    SM_free(error_text);
    EXPECT_EQ(testkit::text_since(log_, &read), row.log);
  }
}

TEST_F(ManagedTest, FailedLoadLeavesFloatingPointAndLibrariesAlone) {
  file("managed/ManagedLoader.dll");
  const std::string library = file("assembly.dll");
  set("ZRII_ROOT_DIR", tmp_.path().c_str());
  // Taken before the load as the baseline for the last check: an equal count afterwards means no
  // shared object was left loaded.
  const int objects = loaded_objects();
  // Traps on and an unusual rounding: what the runtime's binding would have reset.
  ZRFPE_force_note_flag(1);
  fesetround(FE_UPWARD);
  const int traps = fegetexcept();
  // With no trap enabled, the comparison after the load would hold without proving anything.
  ASSERT_NE(traps, 0);

  char* error_text = nullptr;
  void* handle = nullptr;
  const LDR_success_t outcome = LDR__managed_load(library.c_str(), &handle, &error_text);

  // The state is read straight after the load and then put back before the checks, so that their
  // own code does not run with traps on and rounding upward. Setting the note flag returns its
  // previous value, which is how it is read.
  const int traps_after = fegetexcept();
  const int rounding_after = fegetround();
  const int flag_after = ZRFPE_force_note_flag(0);
  fesetround(FE_TONEAREST);
  EXPECT_EQ(outcome, LDR_managed_runtime_not_loadable);
  SM_free(error_text);
  EXPECT_EQ(traps_after, traps);
  EXPECT_EQ(rounding_after, FE_UPWARD);
  EXPECT_EQ(flag_after, 1);
  EXPECT_EQ(loaded_objects(), objects);
}

// ---- Handles ----

TEST_F(ManagedTest, NullHandleAnswers) {
  EXPECT_FALSE(LDR__managed_check(nullptr, "Run"));
  // result, count and out all start with values other than the expected ones, so the checks show
  // that the calls really wrote to them.
  int result = 5;
  char* text = LDR__managed_invoke(nullptr, "Run", "argument", &result);
  EXPECT_STREQ(text, "Invalid handle");
  EXPECT_EQ(result, 0);
  SM_free(text);
  const char* const in[] = {"a", "b"};
  int count = 3;
  // Any non-null address will do here; it is only compared, never followed.
  char** out = reinterpret_cast<char**>(&count);
  EXPECT_EQ(LDR__managed_invoke_array(nullptr, "Run", 2, in, &count, &out), LDR_invalid_handle);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, nullptr);
  // Both outputs may be null, and the answer stays the same.
  EXPECT_EQ(LDR__managed_invoke_array(nullptr, "Run", 0, nullptr, nullptr, nullptr),
            LDR_invalid_handle);
  LDR__managed_unload(nullptr);
}

// A managed record can only come from elsewhere; the loader still routes it here, and nothing
// behind its handle is touched.
TEST_F(ManagedTest, LoaderCallsOnAManagedRecord) {
  LDR_register_managed_name_fn([](const char*) -> const char* { return "Mapped"; });
  for (LDR_library_type_t type : {LDR_type_managed, LDR_type_managed_mixed}) {
    SCOPED_TRACE(type);
    LDR_image_s* image = LDR__new_image("assembly.dll", 0, type);
    // The record serves as its own handle: a non-null value, so the answers below cannot come from
    // a test for null.
    image->handle = image;
    LDR__link_image(image);
    EXPECT_FALSE(LDR_check_method(image, "Run"));
    // LDR_invoke hands back no text, so the answer of LDR__managed_invoke surfaces as a raised
    // error with that text as its message.
    const testkit::Raised r = testkit::raised([&] { LDR_invoke(image, "Run", 1, "t"); });
    EXPECT_EQ(r.code, 67);
    EXPECT_EQ(r.message, "Invalid handle");
    char* text = nullptr;
    // Here the same answer counts as a normal result: the return value is the 0 that
    // LDR__managed_invoke stores, and only the text tells of the invalid handle.
    EXPECT_EQ(LDR_invoke_string(image, "Run", "t", &text), 0);
    EXPECT_STREQ(text, "Invalid handle");
    SM_free(text);
    int count = 1;
    char** texts = nullptr;
    EXPECT_EQ(LDR_invoke_string_array(image, "Run", 0, nullptr, &count, &texts),
              LDR_invalid_handle);
    EXPECT_EQ(count, 0);
    // Unloading has to take the record out of the loader's list, or the second type would start
    // with one image already counted.
    LDR_unload_image(image, 0);
    EXPECT_EQ(LDR_ask_image_count(-1), 0);
  }
}

// ---- Through the loader ----

TEST_F(ManagedTest, PeImagesFailToLoadWithTheFrameworkMessage) {
  // The managed loader is found through ZRII_MANAGED_DLL_PATH here, as ZRII_ROOT_DIR stays unset.
  file("managed/ManagedLoader.dll");
  set("ZRII_MANAGED_DLL_PATH", (tmp_.path() + "/managed").c_str());
  const struct {
    const char* fixture;
    LDR_library_type_t type;
  } rows[] = {
      {"il_only.dll", LDR_type_managed},
      {"mixed.dll", LDR_type_managed_mixed},
      {"pe32_dll.dll", LDR_type_native_windows},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fixture);
    const std::string path =
        file(std::string("lib/") + row.fixture,
             ldrtest::read_bytes(std::string(LDRT_FIXTURES "/") + row.fixture));
    // The type has to be right before the load means anything. All three types, the native Windows
    // one included, are expected to end in the same managed load.
    ASSERT_EQ(LDR_ask_library_type(path.c_str()), row.type);

    LDR_success_t outcome = LDR_success;
    // The two entry points report one failure differently: this one returns null and fills
    // outcome, while LDR_load_image raises an error carrying the reason.
    EXPECT_EQ(LDR_load_user_image(path.c_str(), 2, &outcome), nullptr);
    EXPECT_EQ(outcome, LDR_managed_runtime_not_loadable);
    EXPECT_STREQ(LDR_ask_failure_reason(), kNotLoadable);

    const testkit::Raised r = testkit::raised([&] { LDR_load_image(path.c_str(), 2); });
    EXPECT_EQ(r.code, 3600010);
    EXPECT_EQ(r.message, "Dynamic loading of " + path + " library failed: " + kNotLoadable);
    EXPECT_EQ(LDR_ask_image_count(-1), 0);
    // Searched rather than compared whole, because the log keeps growing from row to row; the path
    // in the line is what ties it to this one.
    EXPECT_NE(log_text().find("Trying to load " + path + "\n"), std::string::npos);
  }
  const std::string text = ERROR_decode(3600010);
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(text.rfind("Could not load the .NET Framework.\n"
                       "Please ensure that this is correctly installed.\n"
                       "See the current Ht Release Notes and\n",
                       0),
            0u)
      << text;
  // The prefix already holds three line breaks, so whatever follows it must stay on one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// Neither search variable is set, so there is no path to look along and the load ends before it
// considers the library, although that file exists.
TEST_F(ManagedTest, LoaderReportsAMissingManagedLoader) {
  const std::string path = file("il_only.dll", ldrtest::read_bytes(LDRT_FIXTURES "/il_only.dll"));
  LDR_success_t outcome = LDR_success;
  EXPECT_EQ(LDR_load_user_image(path.c_str(), 2, &outcome), nullptr);
  EXPECT_EQ(outcome, LDR_configuration_problem);
  // LDR__managed_load leaves error_text null on this path, and the loader puts this wording in its
  // place, here and in the raised message.
  EXPECT_STREQ(LDR_ask_failure_reason(), "No error message");
  EXPECT_NE(log_text().find("ManagedLoader.dll not found\n"), std::string::npos);
  const testkit::Raised r = testkit::raised([&] { LDR_load_image(path.c_str(), 2); });
  EXPECT_EQ(r.code, 3600012);
  EXPECT_EQ(r.message, "Dynamic loading of " + path + " library failed: No error message");
  EXPECT_STREQ(ERROR_decode(3600012), "Configuration problem, expected files are missing");
}

}  // namespace
