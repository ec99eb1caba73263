#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_private.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"

namespace {

using namespace cfi_files;

class DirMapTest : public cfi_files::FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    unsetenv("ZRII_DIRECTORY_MAP_FILE");
  }
  void TearDown() override {
    unsetenv("ZRII_DIRECTORY_MAP_FILE");
    FilesTest::TearDown();
  }
  // Points the variable at a map file holding text.
  std::string use_map(const std::string& text) {
    const std::string file = path("dirs.map");
    spit(file, text);
    setenv("ZRII_DIRECTORY_MAP_FILE", file.c_str(), 1);
    return file;
  }
  static int open_channels() {
    int n = 0;
    for (int i = 0; i < CFI__channel_count(); ++i) n += CFI__find_channel(i) != nullptr;
    return n;
  }
  // The mapped name, or "(null)".
  static std::string mapped(const char* name) {
    char* out = CFI_map_directory_name(name);
    if (out == nullptr) return "(null)";
    std::string s = out;
    SM_free(out);
    return s;
  }
};

TEST_F(DirMapTest, MapsByCaseInsensitivePrefixNewestLineFirst) {
  use_map(
      "# machines of the old site\n"
      "! another comment /a /b /c\n"
      "\n"
      "   \t \n"
      "/net/parts /local/parts\n"
      "/net/old /first\n"
      "\t/NET/old   '/second'  \n"
      "\"/q\" ''\n");
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"/NET/parts/a/b", "/local/parts/a/b"},
      {"/net/parts", "/local/parts"},
      {"/net/parts/", "/local/parts/"},
      {"/net/partsX", "(null)"},
      {"/net/old/x", "/second/x"},  // the later of two lines for one prefix
      {"/q/z", "/z"},               // an empty replacement
      {"/Q", ""},
      {"/other/dir", "(null)"},
      {"net/parts/a", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, mapped(c.name)) << c.name;
  EXPECT_EQ("(null)", mapped(nullptr));

  // An empty prefix applies to every absolute name, below the newer lines.
  CFI__forget_directory_map();
  use_map("'' \"/top\"\n/net/parts /local\n");
  EXPECT_EQ("/top/other/dir", mapped("/other/dir"));
  EXPECT_EQ("/top", mapped(""));
  EXPECT_EQ("/local/a", mapped("/net/parts/a"));
}

TEST_F(DirMapTest, NoVariableOrAnEmptyFileMapsNothing) {
  EXPECT_EQ("(null)", mapped("/net/parts/a"));
  EXPECT_EQ("(null)", mapped("/"));

  CFI__forget_directory_map();
  use_map("");
  EXPECT_EQ("(null)", mapped("/net/parts/a"));
}

// A line is read up to 132 characters: whatever lies beyond is never seen.
TEST_F(DirMapTest, LinesAreCutAt132Characters) {
  std::string line = "/net/parts /local/parts";
  line.append(132 - line.size(), ' ');
  line += "extra";
  use_map(line + "\n");
  EXPECT_EQ("/local/parts/a", mapped("/net/parts/a"));

  CFI__forget_directory_map();
  const std::string to = "/" + std::string(140, 'x');
  use_map("/n " + to + "\n");
  EXPECT_EQ("/" + std::string(128, 'x') + "/a", mapped("/n/a"));
}

TEST_F(DirMapTest, LoadFailuresAreRaisedWithTheirTexts) {
  struct Case {
    const char* text;
    int line;
  };
  const Case bad_lines[] = {
      {"/only\n", 1},      {"# c\n\n/a /b\n/x /y /z\n", 4},  // three names
      {"'/a /b\n", 1},                                       // a blank before the closing quote
      {"/a \"/b\n", 1},                                      // no closing quote at the end
      {"/a '/b'x\n", 1},                                     // text right after a closing quote
      {"'/a'/b /c\n", 1},                                    // no blank between the names
      {"'' /ok\n\"\n", 2},  // an empty quoted name is a name; a lone quote is not
  };
  for (const Case& c : bad_lines) {
    CFI__forget_directory_map();
    const std::string file = use_map(c.text);
    const testkit::Raised r = testkit::raised([] { CFI_map_directory_name("/a"); });
    EXPECT_EQ(ERROR_code_internal, r.code) << c.text;
    EXPECT_NE(std::string::npos, r.message.find("bad line format on line " +
                                                std::to_string(c.line) + " of \"" + file + "\""))
        << c.text << r.message;
    EXPECT_EQ(0, open_channels()) << c.text;
  }

  CFI__forget_directory_map();
  const std::string missing = path("none.map");
  setenv("ZRII_DIRECTORY_MAP_FILE", missing.c_str(), 1);
  testkit::Raised r = testkit::raised([] { CFI_map_directory_name("/a"); });
  EXPECT_EQ(CFI_err_file_not_found, r.code);
  EXPECT_NE(std::string::npos, r.message.find("trouble opening \"" + missing + "\"")) << r.message;

  CFI__forget_directory_map();
  setenv("ZRII_DIRECTORY_MAP_FILE", dir_.c_str(), 1);  // opens, but no line can be read
  r = testkit::raised([] { CFI_map_directory_name("/a"); });
  EXPECT_EQ(CFI_err_unknown_system_error, r.code);
  EXPECT_NE(std::string::npos, r.message.find("Trouble reading \"" + dir_ + "\"")) << r.message;
  EXPECT_EQ(0, open_channels());

  CFI__forget_directory_map();
  const std::string too_long = "/" + std::string(256, 'm');
  setenv("ZRII_DIRECTORY_MAP_FILE", too_long.c_str(), 1);
  r = testkit::raised([] { CFI_map_directory_name("/a"); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("map file name \"" + too_long + "\" is too long"))
      << r.message;
}

TEST_F(DirMapTest, AFailedLoadIsNotRetriedAndKeepsNoLines) {
  const std::string file = use_map("/net/parts /local/parts\n/bad line here\n");
  EXPECT_NE(0, testkit::raised([] { CFI_map_directory_name("/net/parts/a"); }).code);
  // The lines before the bad one are not used, and the mended file is not read again.
  spit(file, "/net/parts /local/parts\n");
  EXPECT_EQ(0, testkit::raised([] { EXPECT_EQ("(null)", mapped("/net/parts/a")); }).code);
  EXPECT_EQ(0, testkit::raised([] { EXPECT_EQ("(null)", mapped("/net/parts/b")); }).code);
}

TEST_F(DirMapTest, TheMapIsReadOnce) {
  const std::string file = use_map("/net/parts /local/parts\n");
  EXPECT_EQ("/local/parts/a", mapped("/net/parts/a"));
  spit(file, "/net/parts /elsewhere\n");
  EXPECT_EQ("/local/parts/a", mapped("/net/parts/a"));
}

}  // namespace
