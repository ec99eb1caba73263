/*
 * Checks how a library tells file types apart: by extension, full extension, four-character code,
 * URI text and, when the name says nothing, by what is on disk. Type numbers are row indexes into
 * one table, so the tests first pin down that table and its sorted extension index, then the
 * lookups built on them, and finally the yes/no predicates that take a file name. The fixture sets
 * up the modules and resets the library state before each test. The checking level and the
 * replaceable name parser are shared across the process, so a test that changes either must see it
 * put back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

class CfiFileType : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    CFI__reset_state();
    CFI__register_error_table();
  }
  // FullExtensions raises the level to 1, at which a null argument raises an error. Other tests
  // expect a null to give a plain return value, so the level has to go back to 0 even when a test
  // fails half way.
  void TearDown() override { MACH__checking_level = 0; }
  // Takes ownership of the string: it is copied and then released with SM_free, so the pointer
  // must not be used afterwards. A null comes back as "(null)", which keeps it distinct from a
  // legitimately empty result.
  static std::string take(char* s) {
    std::string out = s != nullptr ? s : "(null)";
    if (s != nullptr) SM_free(s);
    return out;
  }
};

struct Raised {
  int code = 0;
  std::string message;
};
// Turns an exception into a value that can be compared. When nothing is raised the code is 0 and
// the message is empty, so a search for expected text in it fails as it should. Other exception
// types are not caught here and end the test as a failure.
Raised raised(const std::function<void()>& f) {
  try {
    f();
  } catch (Kez::Error::Exception& ex) {
    return {ex.askCode(), ex.askSyslogMessage()};
  }
  return {};
}

// Facts of the table that a slip in copying it would break.
TEST_F(CfiFileType, TableFacts) {
  // Rows with an empty full extension are left out of both counts. 126 repeating and 14 differing
  // rows make 140, so 73 of the 213 rows have none. Adding a row or changing its extension means
  // updating these totals and perhaps the set of differing rows.
  int repeating = 0, differing = 0;
  std::set<int> differ;
  for (int t = 0; t < CFI__NUM_FILE_TYPES; ++t) {
    const CFI__file_type_s& row = CFI__file_types[t];
    if (row.full_extension[0] == '\0') continue;
    if (std::strcmp(row.full_extension, row.extension) == 0) {
      ++repeating;
    } else {
      ++differing;
      differ.insert(t);
    }
  }
  EXPECT_EQ(CFI__NUM_FILE_TYPES, 213);
  EXPECT_EQ(repeating, 126);
  EXPECT_EQ(differing, 14);
  EXPECT_EQ(differ,
            (std::set<int>{0, 108, 119, 124, 125, 127, 128, 132, 138, 139, 155, 156, 207, 208}));
  for (int t = 0; t < CFI__NUM_FILE_TYPES; ++t) {
    const std::string code = CFI__file_types[t].code;
    // The exceptions to the four-character rule: four codes have three characters, and "RPCIII "
    // has seven, its trailing blank included. ByReferenceForms shows what callers get for them.
    if (code == "EXR" || code == "HDR" || code == "CMP" || code == "LWI") continue;
    if (code == "RPCIII ") continue;
    EXPECT_EQ(code.size(), 4u) << t << " '" << code << "'";
  }
  EXPECT_STREQ(CFI__file_types[32].code, "EXR");
  EXPECT_STREQ(CFI__file_types[123].code, "HDR");
  EXPECT_STREQ(CFI__file_types[188].code, "CMP");
  EXPECT_STREQ(CFI__file_types[204].code, "LWI");
  EXPECT_STREQ(CFI__file_types[205].code, "RPCIII ");
  // Row 150: binary, nothing to find it by.
  EXPECT_EQ(CFI__file_types[150].kind, CFI_file_kind_binary);
  EXPECT_STREQ(CFI__file_types[150].extension, "");
  EXPECT_STREQ(CFI__file_types[150].description, "");
  // A few rows read back in full.
  EXPECT_STREQ(CFI__file_types[2].description, "Part Files");
  EXPECT_STREQ(CFI__file_types[163].extension, "PLMXML");
  EXPECT_EQ(CFI__file_types[100].kind, CFI_file_kind_directory);
  EXPECT_STREQ(CFI__file_types[212].description, "Default Layout Files (XML)");
}

TEST_F(CfiFileType, IndexIsCSortOfExtensions) {
  int count = 0;
  // The index holds type numbers, one per distinct non-empty extension, arranged by the extension
  // they lead to. Rows sharing an extension therefore add a single entry, which is why the count
  // is compared with the size of a set.
  const int* index = CFI__ask_extension_index(&count);
  std::string ours, input;
  std::set<std::string> unique;
  for (int t = 0; t < CFI__NUM_FILE_TYPES; ++t)
    if (CFI__file_types[t].extension[0] != '\0') unique.insert(CFI__file_types[t].extension);
  for (const std::string& e : unique) input += e + "\n";
  for (int i = 0; i < count; ++i) ours += std::string(CFI__file_types[index[i]].extension) + "\n";
  ASSERT_EQ(access("/usr/bin/sort", X_OK), 0) << "install the Debian package coreutils";
  char file[] = "/tmp/cfi_extXXXXXX";
  const int fd = mkstemp(file);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // LC_ALL=C makes sort compare plain bytes. Under another locale, punctuation and letter case
  // could be weighed differently and the order would no longer be comparable with the index.
  FILE* pipe = popen((std::string("LC_ALL=C /usr/bin/sort ") + file).c_str(), "r");
  std::string sorted;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) sorted.append(chunk, got);
  // pclose waits for sort to finish and returns its exit status, so the input file is removed only
  // once sort is done with it.
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(file);
  EXPECT_EQ(ours, sorted);
  EXPECT_EQ(count, static_cast<int>(unique.size()));
}

TEST_F(CfiFileType, DuplicateExtensionsNameLowestType) {
  // Extensions are given without the dot, and letter case is ignored: "PRT", "prt" and "Prt" all
  // give 2. The whole text has to match, so "prt.1" and "catproductx" give 0, the same answer as
  // for unknown, empty or null input.
  const struct {
    const char* ext;
    int type;
  } cases[] = {{"PRT", 2},     {"EXP", 13},  {"STP", 33},  {"IGS", 37},         {"DXF", 41},
               {"STL", 78},    {"DWG", 151}, {"ASM", 141}, {"HTML", 172},       {"VRN", 5},
               {"VRX", 6},     {"prt", 2},   {"Prt", 2},   {"prt.1", 0},        {"", 0},
               {"nothing", 0}, {"*", 169},   {"x_t", 116}, {"catproduct", 197}, {"catproductx", 0},
               {"plmxml", 163}};
  for (const auto& c : cases) EXPECT_EQ(CFI_get_file_type_from_extension(c.ext), c.type) << c.ext;
  EXPECT_EQ(CFI_get_file_type_from_extension(nullptr), 0);
}

TEST_F(CfiFileType, FullExtensions) {
  EXPECT_EQ(take(CFI_ask_full_extension(124)), "WRL.GZ");
  EXPECT_EQ(take(CFI_ask_full_extension(1)), "CKP");
  EXPECT_EQ(take(CFI_ask_full_extension(4)), "");
  // 213 equals CFI__NUM_FILE_TYPES, one past the last row, and yields an empty string rather than
  // an error. The range condition quoted at the end of this test also admits that value.
  EXPECT_EQ(take(CFI_ask_full_extension(213)), "");
  EXPECT_EQ(CFI_ask_type_from_full_extension("wrl.gz"), 124);
  EXPECT_EQ(CFI_ask_type_from_full_extension("macro"), 108);
  EXPECT_EQ(CFI_ask_type_from_full_extension("PRT"), 2);
  // The full extension is compared as a whole, so "PRT" and "PRT.*" lead to different types, 2 and
  // 207.
  EXPECT_EQ(CFI_ask_type_from_full_extension("PRT.*"), 207);
  EXPECT_EQ(CFI_ask_type_from_full_extension("*"), 169) << "row 0 is never searched";
  EXPECT_EQ(CFI_ask_type_from_full_extension(""), 0);
  EXPECT_EQ(CFI_ask_type_from_full_extension(nullptr), 0);
  // From here on the same null that gave 0 just above raises an error naming the failed condition.
  MACH__checking_level = 1;
  EXPECT_NE(raised([] { CFI_ask_type_from_full_extension(nullptr); }).message.find("ext != NULL"),
            std::string::npos);
  EXPECT_NE(raised([] {
              take(CFI_ask_full_extension(-1));
            }).message.find("type >= 0 && type <= CFI__NUM_FILE_TYPES"),
            std::string::npos);
}

TEST_F(CfiFileType, DescriptiveNames) {
  EXPECT_EQ(take(CFI_ask_descriptive_name(1)), "CKP File");
  EXPECT_EQ(take(CFI_ask_descriptive_name(2)), "Part Files");
  EXPECT_EQ(take(CFI_ask_descriptive_name(108)), "Macro Files");
  // Type 4 has an empty full extension, yet its name is not empty: the blank before "File"
  // remains. A non-empty name is thus no sign that the type has an extension.
  EXPECT_EQ(take(CFI_ask_descriptive_name(4)), " File");
}

TEST_F(CfiFileType, ByReferenceForms) {
  const struct {
    int type;
    const char* code;
  } codes[] = {{0, "    "},  {4, "TEXT"},   {80, "ZR  "}, {2, "PART"},   {105, "ZR  "},
               {32, "EXR"},  {205, "RPCI"}, {10, "TEXT"}, {213, "????"}, {-1, "????"}};
  for (const auto& c : codes) {
    char code[5] = "xxxx";
    fm1870(&c.type, code);
    EXPECT_EQ(std::string(code, 4), std::string(c.code, 4)) << c.type;
  }
  // A code handed out finds its type again, the three-character codes with their NUL.
  const struct {
    int type;
    const char code[5];
  } returned[] = {{32, "EXR"}, {123, "HDR"}, {204, "LWI"}, {2, "PART"}, {205, "RPCI"}, {4, "TEXT"}};
  for (const auto& c : returned) {
    char code[4];
    fm1870(&c.type, code);
    EXPECT_EQ(std::memcmp(code, c.code, 4), 0) << c.type;
    // 0 is a real answer, meaning no type found, so the variable starts at -7 to show that the
    // call wrote to it.
    int type = -7;
    fm1871(code, &type);
    EXPECT_EQ(type, c.type) << c.code;
  }
  // The round trip is checked by code and not by type, because rows can share a code: types 4 and
  // 10 both hand out "TEXT", which leads back to 4.
  for (int t = 1; t < CFI__NUM_FILE_TYPES; ++t) {
    char code[4];
    fm1870(&t, code);
    if (std::memcmp(code, "ZR  ", 4) == 0) continue;
    int type = -7;
    fm1871(code, &type);
    // The first row of that code (a text row hands out TEXT, which is its own code).
    EXPECT_EQ(std::memcmp(CFI__file_types[type].code, code, 4), 0) << t;
  }
  // Codes match regardless of letter case, and a number padded with leading blanks is read as a
  // type, so "  12" gives 12. A blank between digits, as in "1 2 ", gives 0, and so does "0300",
  // which lies above the last type, 212.
  const struct {
    const char* code;
    int type;
  } types[] = {{"0098", 98}, {"part", 2}, {"PART", 2},  {"zzzz", 0}, {"0300", 0},
               {"  12", 12}, {"1 2 ", 0}, {"STEP", 33}, {"EXR", 32}, {"T150", 150}};
  for (const auto& c : types) {
    char code[4];
    // Fills the four bytes exactly: a three-character code brings its NUL along, a four-character
    // one goes without. A literal shorter than three characters would leave the end of the buffer
    // unset.
    std::memcpy(code, c.code, std::strlen(c.code) < 4 ? std::strlen(c.code) + 1 : 4);
    int type = -7;
    fm1871(code, &type);
    EXPECT_EQ(type, c.type) << c.code;
  }
  // Types outside the table, here 213 and -3, give kind 0. Row 100, the directory row, gives 3.
  for (const auto& c :
       std::vector<std::pair<int, int>>{{2, 1}, {4, 2}, {100, 3}, {213, 0}, {-3, 0}}) {
    int kind = -1;
    fm1872(&c.first, &kind);
    EXPECT_EQ(kind, c.second) << c.first;
  }
}

TEST_F(CfiFileType, GetFileType) {
  int type = -1;
  // A known extension settles the type by itself; this path is not created by the test.
  EXPECT_EQ(CFI_get_file_type("/x/y.exp", &type), 0);
  EXPECT_EQ(type, 13);
  EXPECT_TRUE(CFI_is_catia_export_file("/x/y.exp"));
  char dir[] = "/tmp/cfi_ftXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  EXPECT_EQ(CFI_get_file_type(dir, &type), 0);
  EXPECT_EQ(type, 100);
  const std::string missing = std::string(dir) + "/missing";
  // With no extension to go by, the file itself is consulted. A missing one returns -1 and sets
  // the type to 0, while an existing file with an unknown extension returns 0 with type 0, so only
  // the return value separates the two.
  EXPECT_EQ(CFI_get_file_type(missing.c_str(), &type), -1);
  EXPECT_EQ(type, 0);
  const std::string plain = std::string(dir) + "/plain.unknown";
  FILE* f = std::fopen(plain.c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(CFI_get_file_type(plain.c_str(), &type), 0);
  EXPECT_EQ(type, 0);
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(plain.c_str());
  rmdir(dir);
  EXPECT_EQ(CFI_get_file_type(nullptr, &type), -5);
}

// The replacement is a plain function with no context argument, so the test steers its result
// through this variable.
int replacement_result = 0;
// Stands in for the name parser and checks the fixed arguments it is called with: type 500 and
// flags 0x182. It hands out two newly allocated strings and does not free them, leaving that to
// the caller.
int filetype_replacement(const char*, int type, int flags, char** out1, char** out2) {
  EXPECT_EQ(type, 500);
  EXPECT_EQ(flags, 0x02 | 0x80 | 0x100);
  *out1 = SM_string_copy_persistent("one");
  *out2 = SM_string_copy_persistent("two");
  return replacement_result;
}

TEST_F(CfiFileType, GetFileTypeThroughReplacement) {
  CFI_replace_set_spec_routine(filetype_replacement);
  int type = -1;
  // The parser's result is read three ways: a positive value is the type and the call returns 0,
  // -5 is passed on as the return value, and 0 means undecided, so the file is looked at and its
  // absence gives -1.
  replacement_result = 37;
  EXPECT_EQ(CFI_get_file_type("/no/such.prt", &type), 0);
  EXPECT_EQ(type, 37);
  replacement_result = -5;
  EXPECT_EQ(CFI_get_file_type("/no/such.prt", &type), -5);
  replacement_result = 0;
  EXPECT_EQ(CFI_get_file_type("/no/such.prt", &type), -1) << "on to the attributes";
  CFI_replace_set_spec_routine(nullptr);
}

// A parser that knows leaf names only, as some installations have.
int leaf_only_parser(const char* name, int, int, char**, char**) {
  // Refusing any name with a separator means a predicate can succeed only if it hands over the
  // bare leaf. Both output pointers are left untouched.
  if (std::strpbrk(name, "/\\") != nullptr) return -5;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? CFI_get_file_type_from_extension(dot + 1) : 0;
}

TEST_F(CfiFileType, LeafPredicatesLookAfterTheLastSlashOrElseTheLastBackslash) {
  using Predicate = bool (*)(const char*);
  // For "/models\\wheel.jt" the leaf is "models\\wheel.jt", which still holds a backslash, so the
  // parser returns -5 and the predicate says false. "C:\\models\\wheel.prt" does reach the parser
  // as a leaf, but gives type 2.
  const struct {
    Predicate fn;
    const char* name;
    bool answer;
  } cases[] = {
      {CFI_is_jt_file, "/models/wheel.jt", true},
      {CFI_is_jt_file, "C:\\models\\wheel.jt", true},
      {CFI_is_halvard_file, "/lib/bracket.par", true},
      {CFI_is_halvard_file, "D:\\lib\\bracket.par", true},
      {CFI_is_korvadine_file, "//server/share/body.x_t", true},
      {CFI_is_korvadine_file, "\\\\server\\share\\body.x_t", true},
      // A slash comes first: what follows the last one is the leaf, backslash and all.
      {CFI_is_jt_file, "/models\\wheel.jt", false},
      {CFI_is_jt_file, "C:\\models\\wheel.prt", false},
  };
  CFI_replace_set_spec_routine(leaf_only_parser);
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.fn(c.name)) << c.name;
  CFI_replace_set_spec_routine(nullptr);
}

TEST_F(CfiFileType, Uris) {
  const struct {
    const char* name;
    int type;
  } cases[] = {
      {"/a/b.par#PLMXML(HA1)", 106},
      {"/a/b.PAR#PLMXML(HA1)", 106},
      {"b.asm#PLMXML(HA)", 141},
      {"b.pwd#PLMXML(HA)", 142},
      {"b.psm#PLMXML(HA)", 107},
      {"x#PLMXML(XPK1)", 154},
      {"x#PLMXML(DV)", 154},
      {"x#eXT(XPK)", 154},
      {"x#other", 0},
      {"x.prt", 0},
  };
  // With HA or HA1 in the parentheses, the extension before the '#' picks the type: par gives 106,
  // psm 107, asm 141 and pwd 142. XPK, XPK1 and DV give 154 whatever precedes them. Text after the
  // '#' in another form gives 0 without an error.
  for (const auto& c : cases) EXPECT_EQ(CFI__file_type_of_uri(c.name), c.type) << c.name;
  int type = 0;
  EXPECT_EQ(CFI_get_file_type("/a/b.par#PLMXML(HA1)", &type), 0);
  EXPECT_EQ(type, 106);
  EXPECT_TRUE(CFI_is_halvard_file("/a/b.par#PLMXML(HA1)"));

  Raised r = raised([] { CFI__file_type_of_uri("/a/b.doc#PLMXML(HA1)"); });
  EXPECT_EQ(r.code, 1020201);
  EXPECT_EQ(r.message, "/a/b.doc#PLMXML(HA1) - Unrecognized Halvard URI");
  // The name before the '#' is too short to hold a dot and a three-letter extension; it must end
  // in the same error as an unknown extension.
  r = raised([] { CFI__file_type_of_uri("ab#PLMXML(HA1)"); });
  EXPECT_EQ(r.message, "ab#PLMXML(HA1) - Unrecognized Halvard URI");
  r = raised([] { CFI__file_type_of_uri("/a/b.par#PLMXML(ZZ)"); });
  EXPECT_EQ(r.code, 1020201);
  EXPECT_EQ(r.message, "/a/b.par#PLMXML(ZZ) - Unrecognized URI");
  // The error passes through CFI_get_file_type as an exception and is not turned into a negative
  // return value, so callers handling URIs must be ready for both.
  r = raised([] {
    int t = 0;
    CFI_get_file_type("/a/b.doc#PLMXML(HA1)", &t);
  });
  EXPECT_EQ(r.code, 1020201);
  EXPECT_STREQ(CFI_decode_error(1020201), "The URI references an unrecognized file type.");
}

TEST_F(CfiFileType, Predicates) {
  using Predicate = bool (*)(const char*);
  const struct {
    Predicate fn;
    const char* name;
    std::set<int> types;
  } cases[] = {
      {CFI_is_afu_file, "afu", {201}},
      {CFI_is_pellox_file, "pellox", {154}},
      {CFI_is_catia_export_file, "catia_export", {153, 13}},
      {CFI_is_catiav5_file, "catiav5", {196, 197}},
      {CFI_is_catia_file, "catia", {152, 153, 13}},
      {CFI_is_dxf_file, "dxf", {41}},
      {CFI_is_dwg_file, "dwg", {151}},
      {CFI_is_iges_file, "iges", {37}},
      {CFI_is_step_file, "step", {33}},
      {CFI_is_ap214_step_file, "ap214", {165}},
      {CFI_is_halvard_file, "halvard", {106, 107, 141, 142}},
      {CFI_is_korvadine_file, "korvadine", {116, 127, 128, 131}},
      {CFI_is_jt_file, "jt", {133}},
      {CFI_is_part_file_type_for_open,
       "for_open",
       {2, 98, 106, 107, 141, 142, 112, 133, 152, 154, 37, 33, 41, 151, 190, 199, 163, 196, 197}},
  };
  // Each type reachable by its extension (the lowest type of an extension wins, so a type
  // sharing its extension with a lower one is reached only through that one).
  for (const auto& c : cases) {
    // Each predicate is tried against every reachable type, so it must reject the types not listed
    // for it as well as accept those that are. A new type with its own extension is covered
    // without further changes here.
    for (int t = 1; t < CFI__NUM_FILE_TYPES; ++t) {
      // Type 169 has "*" as its extension, which is no ordinary file ending.
      if (CFI__file_types[t].extension[0] == '\0' || t == 169) continue;
      const int reached = CFI_get_file_type_from_extension(CFI__file_types[t].extension);
      if (reached != t) continue;
      const std::string name = std::string("/p/file.") + CFI__file_types[t].extension;
      EXPECT_EQ(c.fn(name.c_str()), c.types.count(t) == 1) << c.name << " " << name;
    }
    // CFI_get_file_type reports a null name and a missing file as negative values; a predicate
    // must turn both into false.
    EXPECT_FALSE(c.fn(nullptr)) << c.name;
    EXPECT_FALSE(c.fn("/no/such/file")) << c.name;
  }
  // Unlike the predicates above, this one takes a type number, not a file name.
  EXPECT_TRUE(CFI_is_part_file_type(2));
  EXPECT_TRUE(CFI_is_part_file_type(190));
  EXPECT_TRUE(CFI_is_part_file_type(199));
  EXPECT_FALSE(CFI_is_part_file_type(3));
}

}  // namespace
