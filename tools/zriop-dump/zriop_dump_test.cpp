// zriop-dump: the names it writes under, its table of meanings, and the sample's bodies refiled
// through the stand-in kernel and read back by it.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/zrtestkernel.h"
#include "testkit/files.h"

// The program's own functions, its main renamed out of the way of the test framework's.
#define main zriop_dump_main
#include "tools/zriop-dump/zriop_dump.cpp"
#undef main

namespace {

const std::string kSample = std::string(ZR_SOURCE_DIR) + "/testdata/sample/sample.prt";

TEST(ZriopDump, NamesFromPartDataStayInsideTheOutputDirectory) {
  const struct {
    const char* key;
    const char* name;
  } cases[] = {
      {"BODY10", "BODY10"},   {"SHEET30", "SHEET30"}, {"a/b", "a_b"},
      {"/etc/x", "_etc_x"},   {"../../x", ".._.._x"}, {"..", "__"},
      {"/", "_"},             {"...", "..."},         {"a..b", "a..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, safe_name(c.key)) << c.key;

  // A key holding '/' lands in the output directory, not beside it or below it.
  testkit::TempDir dir("zriop_dump");
  Options o;
  o.out = dir.path("out");
  ASSERT_EQ(0, std::system(("mkdir " + testkit::shell_quoted(o.out)).c_str()));
  for (const char* key : {"../escape", "sub/x"})
    EXPECT_TRUE(write_file(o, safe_name(key) + ".xt", "data")) << key;
  EXPECT_EQ("data", testkit::slurp(dir.path("out/.._escape.xt")));
  EXPECT_EQ("data", testkit::slurp(dir.path("out/sub_x.xt")));
  EXPECT_FALSE(testkit::exists(dir.path("escape.xt")));
  EXPECT_FALSE(testkit::exists(dir.path("out/sub")));

  // The document is named after the part's leaf, less its extension.
  EXPECT_EQ("sample", leaf_stem("sample.prt"));
  EXPECT_EQ("a.b", leaf_stem("a.b.prt"));
  EXPECT_EQ(".prt", leaf_stem(".prt"));
  EXPECT_EQ("part", leaf_stem("part"));
  EXPECT_EQ("__", safe_name(leaf_stem("...")));

}

// The list of an earlier run removes only files of the kinds the program writes, inside the
// output directory, whatever lines it was made to hold; then the list itself goes.
TEST(ZriopDump, EarlierRunsListRemovesOnlyItsOwnKindsOfFile) {
  testkit::TempDir dir("zriop_dump_list");
  const std::string out = dir.path("out");
  ASSERT_EQ(0, std::system(("mkdir -p " + testkit::shell_quoted(out + "/sub.xt")).c_str()));
  const struct {
    const char* line;
    bool removed;
  } cases[] = {
      {"BODY10.xt", true},   {"sample.plmxml", true}, {"notes.txt", false},
      {".xt", false},        {"sub.xt", false},       {"../beside.xt", false},
      {"zriop-dump.list", false},
  };
  std::string list;
  for (const auto& c : cases) {
    list += std::string(c.line) + "\n";
    const std::string path = out + "/" + c.line;
    if (std::string(c.line) != "sub.xt" && std::string(c.line) != "zriop-dump.list")
      testkit::spit(path, "x");
  }
  testkit::spit(out + "/zriop-dump.list", list);
  forget_earlier_output(out);
  for (const auto& c : cases) {
    if (std::string(c.line) == "zriop-dump.list") continue;
    EXPECT_EQ(!c.removed, testkit::exists(out + "/" + c.line)) << c.line;
  }
  EXPECT_TRUE(testkit::exists(dir.path("beside.xt")));
  EXPECT_FALSE(testkit::exists(out + "/zriop-dump.list"));
  forget_earlier_output(dir.path("none"));  // no directory, no list: nothing happens
}

TEST(ZriopDump, MeaningOfEveryCode) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {400001, "end of stream"},
      {400002, "the body's saved kernel version cannot be read"},
      {400005, "the file cannot be opened"},
      {400008, "failure of the library"},
      {400011, "failure of the library"},
      {400012, "file not found"},
      {400013, "bad argument"},
      {400014, "no such body or partition"},
      {400015, "the modelling kernel is not available"},
      {400017, "not a part file"},
      {400018, "the modelling kernel gave a code outside its range"},
      {400019, "failure of the library"},
      {400000, "failure of the library"},
      {580044, "the part's object data cannot be read"},
      {820000, "kernel failure 0"},
      {820708, "kernel failure 708"},
      {869999, "kernel failure 49999"},
      {870000, "failure of the library"},
      {-1, "failure of the library"},
      // The lower modules' ranges that a host meets, each told apart.
      {780013, "failure reading the part-data schemas"},
      {1780001, "the part file is damaged or cannot be read"},
      {1020001, "failure of the file layer"},
      {65, "internal failure of the library"},
      {585000, "failure of the library"},
      {66, "failure of the library"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, meaning(c.code)) << c.code;
}

class Kernel : public ::testing::Test {
 protected:
  // Runs the program on the sample with the stand-in kernel; its exit status.
  int run(const std::string& extra) {
    int status = -1;
    output_ = testkit::run(std::string(ZRIOP_DUMP) + " --kernel " + ZRTESTKERNEL_LIB + extra +
                               " --out " + testkit::shell_quoted(dir_.path("out")) + " " +
                               testkit::shell_quoted(kSample) + " 2>&1",
                           &status);
    return status;
  }

  // The stand-in kernel's dump of a file the program wrote.
  std::string dump(const std::string& leaf) {
    const std::string data = testkit::slurp(dir_.path("out/" + leaf));
    EXPECT_FALSE(data.empty()) << leaf;
    char* text = nullptr;
    EXPECT_EQ(0, zrtestkernel_dump(data.data(), data.size(), &text)) << zrtestkernel_message();
    const std::string out = text != nullptr ? text : "";
    zrtestkernel_free(text);
    return out;
  }

  testkit::TempDir dir_{"zriop_dump_kernel"};
  std::string output_;
};

TEST_F(Kernel, RefiledBodiesCarryColoursAndIdentities) {
  ASSERT_EQ(0, run("")) << output_;
  // Saved at 13.2, written at 13.0, the version the saved one maps to.
  const std::string one = dump("BODY10.xt");
  for (const char* line :
       {"schema SCH_1300000_1\n", "body 10\n", "attrib MONIKER/BODY_ID_ATTRIB r=10 s=\"ZRIOP\"\n",
        // face 11 has its body's colour (green), face 12 its own (grey)
        "face 11\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=1\nattrib VKL/RIDU_COLOUR r=0,1,0\n"
        "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=1 s=\"\"\n",
        "face 12\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=2\nattrib VKL/RIDU_COLOUR r=0.5,0.5,0.5\n"
        "attrib MONIKER/MONIKER_DATA_ATTRIB i=0 i=2 s=\"\"\n"})
    EXPECT_NE(std::string::npos, one.find(line)) << line << one;
  // The compressed body (blue) and the sheet (red).
  const std::string two = dump("BODY20.xt");
  EXPECT_NE(std::string::npos, two.find("face 21\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=3\n"
                                        "attrib VKL/RIDU_COLOUR r=0,0,1\n"))
      << two;
  EXPECT_NE(std::string::npos, two.find("attrib MONIKER/BODY_ID_ATTRIB r=20")) << two;
  const std::string sheet = dump("SHEET30.xt");
  EXPECT_NE(std::string::npos, sheet.find("face 31\nattrib ZR2/CMOD_FACR_ATTRIBUTE i=7 i=4\n"
                                          "attrib VKL/RIDU_COLOUR r=1,0,0\n"))
      << sheet;
  EXPECT_NE(std::string::npos, sheet.find("attrib MONIKER/BODY_ID_ATTRIB r=30")) << sheet;
}

TEST_F(Kernel, AskedVersionIsWritten) {
  ASSERT_EQ(0, run(" --version 120")) << output_;
  for (const char* leaf : {"BODY10.xt", "BODY20.xt", "SHEET30.xt"}) {
    const std::string text = dump(leaf);
    EXPECT_EQ(0u, text.find("schema SCH_1200000_1\n")) << leaf << text;
  }
}

}  // namespace
