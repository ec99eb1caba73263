// Drawing sheets and annotation data in part files that Debian's gsf made, their streams
// compressed by Python's zlib; the CGM-file converter and the folder writer, checked with cmp
// and olefile. Each test runs in its own process and, as a drawing reader does, starts nothing
// itself unless it writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cgm/cgm.h"
#include "kelp/cgm/cgm_private.h"
#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_testutil.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "testkit/partfile/partfile.h"

namespace {

using testkit::run_ok;
using testkit::shell_quoted;
using testkit::slurp;
using testkit::spit;

const char kPython[] = "/usr/bin/python3";
// An address no allocator returns, put in the out parameter before a call. Finding it there
// afterwards shows that the call did not write the parameter, which a null start value could not
// show.
char** const kUntouched = reinterpret_cast<char**>(0x1);

// A static inside the function is built on first use. The list is shared by the tests of a
// process, so a test that counts notes clears it or installs the handler late.
std::vector<std::string>& notes() {
  static std::vector<std::string> v;
  return v;
}

// The signature is the one ERROR_set_note_handler takes. Notes are formatted at once, because the
// va_list is valid just during the call; text beyond 1023 characters is cut.
void keep_note(const char*, int, const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  notes().push_back(text);
}

// The bytes of a little-endian 32-bit word, or any four bytes.
std::string bytes4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  // Built from a character list and not from a C string, which would end at the first zero byte:
  // bytes4(5, 0, 0, 0) must be four bytes long.
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

// CGM-like bytes of a sheet, binary included.
std::string cgm(const std::string& tag, size_t n = 300) {
  // The tag appears both in the text and in the byte pattern, so two sheets with different tags
  // differ and a mixed-up lookup shows. For "front" the text takes 15 bytes, then come 5, 42, 79
  // and so on. As 37 is odd, 256 steps pass through all byte values, zero included.
  std::string s = "BEGMF '" + tag + "';\n";
  for (unsigned i = 0; s.size() < n; ++i) s += static_cast<char>((i * 37 + tag.size()) & 0xFF);
  // Cuts the text itself when n is smaller than it; cgm(tag, 0) is empty.
  s.resize(n);
  return s;
}

// Must stay the same, character for character, as the format in CGM__sheet_name_length, leading
// newline included. A byte beyond the end of the data is given as -1.
std::string structure_note(int b0, int b1, int b2, int b3) {
  char text[200];
  std::snprintf(text, sizeof text,
                "\nCGM Drawing data structure error, data[0]=%d, data[1]=%d, data[2]=%d, data[3]=%d\n",
                b0, b1, b2, b3);
  return text;
}

using Streams = std::vector<std::pair<std::string, std::string>>;

// Python's compressed forms of each text followed by the end text, made in dir.
std::vector<std::string> python_forms(const std::string& dir, const std::vector<std::string>& plains) {
  // Without Python the list is empty. make_part loops over the forms, not over its streams, so the
  // part then holds just its own stream and the raw ones.
  if (!testkit::have(kPython, "python3")) return {};
  auto path = [&](const std::string& leaf) { return dir + "/" + leaf; };
  // The files are numbered from zero on each call, so a second call in the same directory
  // overwrites them. That does no harm, as the forms are read back before the return.
  for (size_t i = 0; i < plains.size(); ++i) spit(path("plain" + std::to_string(i)), plains[i]);
  // The end text is part of what is compressed, since the readers expect it after the data. Its
  // newline is written with two backslashes so that Python sees an escape; a real line break would
  // split the bytes literal.
  spit(path("forms.py"),
       "import sys, zlib\nd, n = sys.argv[1], int(sys.argv[2])\n"
       "for i in range(n):\n"
       "    p = open('%s/plain%d' % (d, i), 'rb').read()\n"
       "    open('%s/form%d' % (d, i), 'wb').write(zlib.compress(p + b'" +
           std::string("Drawing CGM end of compressed file sign\\n") + "', 6))\n");
  run_ok(std::string(kPython) + " " + shell_quoted(path("forms.py")) + " " + shell_quoted(dir) + " " +
         std::to_string(plains.size()));
  std::vector<std::string> forms;
  for (size_t i = 0; i < plains.size(); ++i) forms.push_back(slurp(path("form" + std::to_string(i))));
  return forms;
}

// A part file dir/leaf by gsf with the part's stream and these (location, uncompressed bytes)
// streams, each compressed by Python; raw streams are stored as they are.
std::string make_part(const std::string& dir, const std::string& leaf, const Streams& streams,
                      const Streams& raw = {}) {
  // The plain texts keep the order of the streams, because the forms are matched to their
  // locations by index alone.
  std::vector<std::string> plains;
  for (const auto& s : streams) plains.push_back(s.second);
  const std::vector<std::string> forms = python_forms(dir, plains);
  Streams tree{{"ZR_PART/ZR_PART", "part data"}};
  for (size_t i = 0; i < forms.size(); ++i) tree.emplace_back(streams[i].first, forms[i]);
  // Raw streams skip the compression, which is how the tests plant data that does not inflate.
  tree.insert(tree.end(), raw.begin(), raw.end());
  const std::string p = dir + "/" + leaf;
  testkit::partfile::write_compound_tree_gsf(p, tree);
  return p;
}

// The sheet's bytes through the lookup; "<none>" when it is not found.
std::string info(const std::string& part, const std::string& sheet, int row) {
  // Starts from a rubbish length and pointer, so that the checks in the failure branch prove that
  // the lookup resets both and does not merely leave them.
  CGM_DRAWING_data_s data{-7, reinterpret_cast<char*>(0x1)};
  if (!CGM_DRAWING_ask_cgm_drawing_info(part.c_str(), sheet.c_str(), row, &data)) {
    EXPECT_EQ(0, data.length);
    EXPECT_EQ(nullptr, data.data);
    return "<none>";
  }
  std::string bytes(data.data != nullptr ? data.data : "", static_cast<size_t>(data.length));
  // The call returns early for length 0, but the lookup has left the pointer null in that case, so
  // the check after it holds either way.
  CGM_DRAWING_free_cgm_drawing_data(&data);
  EXPECT_EQ(nullptr, data.data);
  return bytes;
}


// Gives each test its own directory for part files and for the temporary files of the folders
// module, and ends that module afterwards. Tests that call just the converter or the writer start
// the module themselves, since neither of those calls QAF_init_module.
class Drawing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    setenv("TMPDIR", dir_.name().c_str(), 1);
    setenv("ZRII_QAF_TMP_DIR", dir_.name().c_str(), 1);
    unsetenv("QAF_DEBUG");
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
  }
  void TearDown() override {
    // Runs while dir_ still exists, because members are destroyed after TearDown; the module's
    // temporary files lie in that directory.
    EXPECT_EQ(0, QAF_exit_module());
    unsetenv("TMPDIR");
  }
  std::string path(const std::string& leaf) const { return dir_.path(leaf); }

  std::string part(const std::string& leaf, const Streams& streams, const Streams& raw = {}) {
    return make_part(dir_.name(), leaf, streams, raw);
  }

  testkit::TempDir dir_{"cgm_drawing"};
};

// The rows -1 and 2 lie just outside the table on either side and must give null, not a
// neighbouring pointer.
TEST(DrawingRows, TheRowTable) {
  EXPECT_STREQ("Drawing QAF", CGM_DRAWING_ask_qaf_root(0));
  EXPECT_STREQ("Drawing QAF/Stream", CGM_DRAWING_ask_qaf_folder(0));
  EXPECT_STREQ("Drawing QAF Original", CGM_DRAWING_ask_qaf_root(1));
  EXPECT_STREQ("Drawing QAF Original/Stream", CGM_DRAWING_ask_qaf_folder(1));
  for (int row : {-1, 2}) {
    EXPECT_EQ(nullptr, CGM_DRAWING_ask_qaf_root(row));
    EXPECT_EQ(nullptr, CGM_DRAWING_ask_qaf_folder(row));
  }
}

// The drawing road: list the sheets of a part, then fetch each one's CGM bytes.
TEST_F(Drawing, SheetsAreListedNamedAndFetched) {
  // The character after the 18 of "Drawing QAF/Stream" decides where the name is. In "Stream1
  // Front view" it is '1', so the name follows the first white space and keeps its own space;
  // "Stream3" has no white space and gets an empty name. In "StreamA1" it is 'A', so the name is
  // read from the data.
  const struct {
    const char* location;
    // For a named-inside sheet: four length bytes, the name, then the CGM bytes. 0, 0, 0, 5 reads
    // as 83886080 in little-endian order, which is over 31, and as the first byte is zero the last
    // one, 5, is taken.
    std::string content;  // before compression
    // Null and "" differ: a location without a name gives "", while a data header with length 0 or
    // a bad length gives a null entry.
    const char* name;     // nullptr: a null entry
    // StreamA3 reads 288, falls back to its first byte, 32, and is still over 31. StreamA4 has two
    // bytes, so the other two are noted as -1. StreamA5 claims 10 characters where 6 follow.
    // StreamA6 has length 0, which is valid and gives no note.
    std::string note;     // the structure note, if any
    // Left empty for the sheets with a null name, which the lookup loop below skips, and for
    // StreamA7, which has no CGM bytes.
    std::string cgm;      // what the lookup gives
  } cases[] = {
      {"Drawing QAF/Stream1 Front view", cgm("front"), "Front view", "", cgm("front")},
      {"Drawing QAF/Stream3", cgm("three"), "", "", cgm("three")},
      {"Drawing QAF/STREAM4 Upper case", cgm("upper"), "Upper case", "", cgm("upper")},
      {"Drawing QAF/StreamA1", bytes4(5, 0, 0, 0) + "Plan1" + cgm("plan"), "Plan1", "", cgm("plan")},
      {"Drawing QAF/StreamA2", bytes4(0, 0, 0, 5) + "Elev2" + cgm("elev"), "Elev2", "", cgm("elev")},
      {"Drawing QAF/StreamA3", bytes4(0x20, 1, 0, 0) + "Wrong" + cgm("x"), nullptr,
       structure_note(32, 1, 0, 0), ""},
      {"Drawing QAF/StreamA4", std::string("\x05\x00", 2), nullptr, structure_note(5, 0, -1, -1), ""},
      {"Drawing QAF/StreamA5", bytes4(10, 0, 0, 0) + "short!", nullptr,
       structure_note(10, 0, 0, 0), ""},
      {"Drawing QAF/StreamA6", bytes4(0, 0, 0, 0) + cgm("nameless"), nullptr, "", ""},
      {"Drawing QAF/StreamA7", bytes4(3, 0, 0, 0) + "Top", "Top", "", ""},
      // A name ends at a zero byte; the CGM bytes still start after all n bytes.
      {"Drawing QAF/StreamA9", bytes4(5, 0, 0, 0) + std::string("Ab\0cd", 5) + cgm("nul"), "Ab", "",
       cgm("nul")},
  };
  std::vector<std::pair<std::string, std::string>> streams;
  for (const auto& c : cases) streams.emplace_back(c.location, c.content);
  // Beside them: a stream without the prefix, a storage's stream, and the other row.
  streams.emplace_back("Drawing QAF/Preview", "not a sheet");
  // The listing must not go down into the Views storage. The filter below drops just the Preview
  // stream, so this one would make the sizes differ, 12 against 11.
  streams.emplace_back("Drawing QAF/Views/Stream9 Nine", cgm("nine"));
  streams.emplace_back("Drawing QAF Original/Stream2 Plan", cgm("original plan"));
  streams.emplace_back("Drawing QAF Original/StreamA8", bytes4(4, 0, 0, 0) + "Orig" + cgm("orig"));
  const std::string p = part("sheets.prt", streams);

  char** sheets = kUntouched;
  const int n = CGM_DRAWING_ask_cgm_drawing_sheets(p.c_str(), &sheets);
  // Sheets without a usable name are counted too, so the result is the number of locations, not of
  // names.
  ASSERT_EQ(static_cast<int>(std::size(cases)), n);
  ASSERT_NE(kUntouched, sheets);
  // The array has exactly one pointer for each sheet and no null at its end; a caller must go by
  // the count, the more so as entries may be null.
  EXPECT_EQ(static_cast<int64_t>(n * sizeof(char*)), SM_length(sheets));
  // In the order the folders list the streams.
  int listed = 0;
  // The order of the streams comes from the file and need not be that of the table, so the test
  // asks for it by the same call the listing uses. The caller frees both the strings and the
  // array.
  char** locations = nullptr;
  ASSERT_EQ(0, QAF_ask_streams_in_folder(p.c_str(), "Drawing QAF", &listed, &locations));
  std::vector<std::string> order;
  for (int i = 0; i < listed; ++i) {
    if (std::string(locations[i]) != "Drawing QAF/Preview") order.push_back(locations[i]);
    SM_free(locations[i]);
  }
  SM_free(locations);
  ASSERT_EQ(static_cast<size_t>(n), order.size());
  std::vector<std::string> want_notes;
  for (int i = 0; i < n; ++i) {
    // Finds the table row by location, since index i follows the file's order.
    const auto* c = &cases[0];
    while (order[i] != c->location) ++c;
    SCOPED_TRACE(c->location);
    if (c->name == nullptr) {
      EXPECT_EQ(nullptr, sheets[i]);
    } else {
      ASSERT_NE(nullptr, sheets[i]);
      EXPECT_STREQ(c->name, sheets[i]);
    }
    if (!c->note.empty()) want_notes.push_back(c->note);
    SM_free(sheets[i]);
  }
  SM_free(sheets);
  // The notes went to the log of the standalone start.
  const std::string log = slurp(ERROR_ask_system_log());
  // The log was read before the lookups below on purpose: they read the same headers again and
  // would add more notes to it.
  for (const std::string& note : want_notes) EXPECT_NE(std::string::npos, log.find(note)) << note;
  size_t count = 0;
  // Moving on by one after a hit keeps find from returning the same place again.
  for (size_t at = 0; (at = log.find("CGM Drawing data structure error", at)) != std::string::npos; ++at) ++count;
  // Equal counts show that the three bad headers were noted once each and that the zero length of
  // StreamA6 was not noted.
  EXPECT_EQ(want_notes.size(), count) << log;

  // Each named sheet comes back without its name header, whatever the case of the name.
  for (const auto& c : cases) {
    // Null names cannot be asked for, and the empty one gets its own check after the loop.
    if (c.name == nullptr || *c.name == '\0') continue;
    SCOPED_TRACE(c.location);
    // For StreamA1 the data is 4 + 5 + 300 bytes, and the lookup hands back the last 300.
    EXPECT_EQ(c.cgm, info(p, c.name, 0));
    std::string changed = c.name;
    // Turns the case of each letter around, "Front view" into "fRONT VIEW"; digits and spaces stay
    // as they are.
    for (char& ch : changed) ch = static_cast<char>(islower(ch) ? toupper(ch) : tolower(ch));
    EXPECT_EQ(c.cgm, info(p, changed, 0));
  }
  // An empty name finds the first sheet named empty in its location.
  EXPECT_EQ(cgm("three"), info(p, "", 0));
  // Nine lies in an inner storage and Wrong sits behind a bad length, so neither is a name the
  // lookup can match.
  EXPECT_EQ("<none>", info(p, "Nine", 0));
  EXPECT_EQ("<none>", info(p, "Wrong", 0));
  // The other row.
  EXPECT_EQ(cgm("original plan"), info(p, "plan", 1));
  // In row 1 the mark is looked for after the longer prefix, at index 27, so "StreamA8" counts as
  // named inside here too.
  EXPECT_EQ(cgm("orig"), info(p, "ORIG", 1));
  EXPECT_EQ("<none>", info(p, "Orig", 0));
  EXPECT_EQ("<none>", info(p, "Front view", 1));
  // Row 2 is refused before the file is looked at.
  EXPECT_EQ("<none>", info(p, "Front view", 2));
}

// Three ways of having no sheets: a compound file without the folder, a file that is no compound
// file, and no file at all.
TEST_F(Drawing, PartsWithoutSheetsListNoneAndFindNothing) {
  const std::string bare = part("bare.prt", {{"images/preview", "png"}});
  const std::string plain = path("plain.prt");
  spit(plain, std::string(2048, 'p'));
  for (const std::string& p : {bare, plain, path("absent.prt")}) {
    SCOPED_TRACE(p);
    char** sheets = kUntouched;
    EXPECT_EQ(0, CGM_DRAWING_ask_cgm_drawing_sheets(p.c_str(), &sheets));
    // With no sheets the listing returns before it writes the pointer, while its exception
    // handlers set it to null. An untouched pointer therefore also shows that nothing was raised.
    EXPECT_EQ(kUntouched, sheets);
    EXPECT_EQ("<none>", info(p, "Front view", 0));
    EXPECT_EQ("<none>", info(p, "", 0));
  }
}

// A sheet whose data does not inflate is counted without a name; the sheet beside it is still
// listed and found, so the part does not read as one without drawings.
TEST_F(Drawing, ADamagedNamedInsideSheetIsListedWithoutAName) {
  // The first two bytes are a valid zlib header, so the failure comes from the deflate data behind
  // it. The space starts a stored block whose length fields do not match.
  const std::string p = part("damaged.prt", {{"Drawing QAF/Stream1 Front", cgm("front")}},
                             {{"Drawing QAF/StreamA2", "\x78\x9c not deflate data at all"}});
  char** sheets = kUntouched;
  ASSERT_EQ(2, CGM_DRAWING_ask_cgm_drawing_sheets(p.c_str(), &sheets));
  ASSERT_NE(nullptr, sheets);
  // The test does not rely on the order of the two streams; it takes whichever entry has a name as
  // the sound sheet.
  const bool front_first = sheets[0] != nullptr;
  EXPECT_STREQ("Front", sheets[front_first ? 0 : 1]);
  EXPECT_EQ(nullptr, sheets[front_first ? 1 : 0]);
  for (int i = 0; i < 2; ++i) SM_free(sheets[i]);
  SM_free(sheets);
  CGM_DRAWING_data_s data{0, nullptr};
  // The lookup has to pass over the damaged sheet when that one comes first, since its name cannot
  // be read.
  EXPECT_TRUE(CGM_DRAWING_ask_cgm_drawing_info(p.c_str(), "front", 0, &data));
  CGM_DRAWING_free_cgm_drawing_data(&data);
}

TEST_F(Drawing, AnnotationsPresentAbsentAndDamaged) {
  const std::string xml = "<PLMXML>" + std::string(3000, 'a') + "</PLMXML>";
  const std::string with = part("with.prt", {{"PMI QAF/Ann3DData", xml}});
  const std::string without = part("without.prt", {{"images/preview", "png"}});
  // After the zlib header, 'g' is 0x67, whose low three bits give a block type that deflate does
  // not allow. The letter also ends the escape before it; a hexadecimal digit there would become
  // part of it.
  const std::string damaged = part("damaged.prt", {}, {{"PMI QAF/Ann3DData", "\x78\x01garbage"}});

  char* data = reinterpret_cast<char*>(0x1);
  const int n = ZRPLMXML_ANN3D_ask_plmxml_data(with.c_str(), &data);
  ASSERT_EQ(static_cast<int>(xml.size()), n);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(xml, std::string(data, static_cast<size_t>(n)));
  EXPECT_EQ(0, ZRPLMXML_ANN3D_free_plmxml_data(data));
  EXPECT_EQ(0, ZRPLMXML_ANN3D_free_plmxml_data(nullptr));

  data = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(0, ZRPLMXML_ANN3D_ask_plmxml_data(without.c_str(), &data));
  EXPECT_EQ(nullptr, data);

  data = reinterpret_cast<char*>(0x1);
  // Unlike the sheet functions, this reader does not catch what read_folder raises, so damaged
  // data reaches the caller while an absent folder gives 0.
  const testkit::Raised r = testkit::raised([&] { ZRPLMXML_ANN3D_ask_plmxml_data(damaged.c_str(), &data); });
  EXPECT_EQ(3, r.code);  // zlib's data error
  EXPECT_NE(std::string::npos, r.message.find("Failed attempt to uncompress data.")) << r.message;
  // The parameter is cleared first and set just after a complete read, so the caller has nothing
  // to free after a failure.
  EXPECT_EQ(nullptr, data);
}

// A sheet record for the converter and the writer, its texts transient copies.
CGM_DRAWING_data_stream_s sheet_of(const char* file, const char* name, const char* location) {
  CGM_DRAWING_data_stream_s s{};
  s.cgm_filename = file != nullptr ? SM_string_copy(file) : nullptr;
  s.sheet_name = name != nullptr ? SM_string_copy(name) : nullptr;
  s.location = location != nullptr ? SM_string_copy(location) : nullptr;
  // Rubbish that the converter must replace even when it fails. CGM_DRAWING_free_cgm_data_stream
  // frees this pointer whatever the length, so a record has to pass through the converter or be
  // given a real block before it is released.
  s.block = {-3, reinterpret_cast<char*>(0x1)};
  return s;
}

TEST_F(Drawing, TheConverterReadsTheFileWithTheNameHeaderAndDeletesIt) {
  ASSERT_EQ(0, QAF_init_module());
  // A header is added when there is a sheet name and the location has 'A' at index 18. "Drawing
  // QAF/Stream" ends just before that index, and in "Drawing QAF Original/StreamA1" it falls on
  // the small 'a' of Original, so neither gets one.
  const struct {
    // Sizes around the 5120-byte piece: 5121 needs a second read of one byte, starting at record
    // 10, and 12000 takes three reads, at records 0, 10 and 20.
    size_t size;
    const char* name;
    const char* location;
    bool header;
  } cases[] = {
      {0, nullptr, nullptr, false},
      {5120, "Front", "Drawing QAF/StreamA1", true},
      {5121, "Front", "Drawing QAF/StreamA1", true},
      {12000, "Elevation", "Drawing QAF/StreamAx", true},
      {0, "Empty", "Drawing QAF/StreamA1", true},
      {5121, nullptr, "Drawing QAF/StreamA1", false},
      {5120, "Front", "Drawing QAF/Stream1 Front", false},
      {100, "Orig", "Drawing QAF Original/StreamA1", false},
      {100, "Edge", "Drawing QAF/Stream", false},
      {100, "Short", "Drawing QAF/Strea", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string file = path("c" + std::to_string(i) + ".cgm");
    const std::string bytes = cgm("sheet " + std::to_string(i), c.size);
    spit(file, bytes);
    // A second copy to compare with, because a successful conversion deletes the file it was
    // given.
    spit(file + ".orig", bytes);
    CGM_DRAWING_data_stream_s s = sheet_of(file.c_str(), c.name, c.location);
    ASSERT_TRUE(CGM_DRAWING_convert_to_cgm_data_block(&s));
    EXPECT_FALSE(testkit::exists(file));
    std::string header;
    if (c.header) {
      const std::string name = c.name;
      header = bytes4(static_cast<unsigned char>(name.size()), 0, 0, 0) + name;
    }
    // For 5121 bytes and the name Front this is 4 + 5 + 5121 = 5130.
    ASSERT_EQ(static_cast<int>(header.size() + c.size), s.block.length);
    if (s.block.length == 0) {
      // An empty file without a header still succeeds and is deleted, but no block is allocated
      // for it.
      EXPECT_EQ(nullptr, s.block.data);
    } else {
      const std::string block(s.block.data, static_cast<size_t>(s.block.length));
      EXPECT_EQ(testkit::hex(header), testkit::hex(block.substr(0, header.size())));
      spit(file + ".out", block.substr(header.size()));
      run_ok("cmp " + shell_quoted(file + ".orig") + " " + shell_quoted(file + ".out"));
    }
    CGM_DRAWING_free_cgm_data_stream(&s);
    EXPECT_EQ(nullptr, s.block.data);
  }
}

// Whatever keeps the file from being read leaves it where it was, as it was.
TEST_F(Drawing, TheConverterKeepsAFileItCouldNotRead) {
  ASSERT_EQ(0, QAF_init_module());
  // Lets other users pass through the directory, so that the child, once it has given up root,
  // fails on the file's own mode and not on the path to it.
  ASSERT_EQ(0, chmod(dir_.name().c_str(), 0755));
  const std::string bytes = cgm("kept", 6000);
  // The result in a child: 0 false with an empty block, 1 true, 2 false with a block left.
  auto convert_in_child = [&](const std::string& file, const std::function<bool()>& before) {
    // A child process, because the changed user and the refused system call would otherwise stay
    // in force for the rest of the test.
    return testkit::in_child([&] {
      // A code of its own for a failed preparation, so that it cannot pass for the converter's
      // refusal, which is 0.
      if (!before()) return 3;
      CGM_DRAWING_data_stream_s s = sheet_of(file.c_str(), "Kept", "Drawing QAF/StreamA1");
      const bool ok = CGM_DRAWING_convert_to_cgm_data_block(&s);
      if (ok) return 1;
      return s.block.length == 0 && s.block.data == nullptr ? 0 : 2;
    });
  };
  const std::string unreadable = path("unreadable.cgm");
  spit(unreadable, bytes);
  ASSERT_EQ(0, chmod(unreadable.c_str(), 0));
  EXPECT_EQ(0, convert_in_child(unreadable, [] {
    // Root ignores the file mode, so the child becomes user 65534. The group goes first: without
    // root the process may no longer change it. For another user mode 0 is enough.
    return geteuid() != 0 || (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0);
  }));
  EXPECT_EQ(bytes, slurp(unreadable));

  const std::string failing = path("failing.cgm");
  spit(failing, bytes);
  // The file opens, and then its reads fail. The converter deletes the file after a complete read,
  // so it must still be there.
  EXPECT_EQ(0, convert_in_child(failing, [] { return testkit::refuse_system_call(SYS_pread64, EIO); }));
  EXPECT_EQ(bytes, slurp(failing));

  // A size an int cannot hold.
  const std::string huge = path("huge.cgm");
  spit(huge, "x");
  // Extending the file this way writes no data. 3 << 30 is 3221225472, above the largest int,
  // 2147483647.
  ASSERT_EQ(0, truncate(huge.c_str(), 3LL << 30));
  CGM_DRAWING_data_stream_s s = sheet_of(huge.c_str(), nullptr, nullptr);
  EXPECT_FALSE(CGM_DRAWING_convert_to_cgm_data_block(&s));
  EXPECT_EQ(0, s.block.length);
  EXPECT_EQ(nullptr, s.block.data);
  struct stat st;
  ASSERT_EQ(0, stat(huge.c_str(), &st));
  EXPECT_EQ(3LL << 30, st.st_size);
  CGM_DRAWING_free_cgm_data_stream(&s);

  // Not a file: nothing is touched.
  const std::string folder = path("folder.cgm");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  for (const std::string& f : {folder, path("absent.cgm")}) {
    // Both are turned down by the check for a file, after the block has been reset, which is why
    // the record can be released.
    CGM_DRAWING_data_stream_s t = sheet_of(f.c_str(), "x", "Drawing QAF/StreamA1");
    EXPECT_FALSE(CGM_DRAWING_convert_to_cgm_data_block(&t));
    EXPECT_EQ(nullptr, t.block.data);
    CGM_DRAWING_free_cgm_data_stream(&t);
  }
  EXPECT_TRUE(testkit::exists(folder));
}

TEST_F(Drawing, WrittenSheetsReadBackBeforeAndAfterThePartIsWritten) {
  const std::string p = part("written.prt", {{"Drawing QAF/StreamA1", bytes4(4, 0, 0, 0) + "Old1" + cgm("old1")},
                                             {"Drawing QAF/Stream2 Plan", cgm("old plan")}});
  ASSERT_EQ(0, QAF_init_module());
  const std::string file = path("new1.cgm");
  const std::string new1 = cgm("new sheet one", 7000);
  spit(file, new1);
  // The last part has 40 characters, more than the 31 that a name in a compound file may have, so
  // opening this folder for writing fails.
  const std::string too_long = "Drawing QAF/" + std::string(40, 'x');
  // Two sheets replace streams of the part, one fails and one is new. The failing one stands
  // before the last, so that the last shows the writer going on after a failure.
  CGM_DRAWING_data_stream_s list[] = {
      sheet_of(file.c_str(), "New1", "Drawing QAF/StreamA1"),
      sheet_of(nullptr, nullptr, "Drawing QAF/Stream2 Plan"),
      sheet_of(nullptr, nullptr, too_long.c_str()),
      sheet_of(nullptr, "Three", "Drawing QAF/StreamA3"),
  };
  ASSERT_TRUE(CGM_DRAWING_convert_to_cgm_data_block(&list[0]));
  const std::string plan = cgm("new plan", 900);
  const std::string three = bytes4(5, 0, 0, 0) + "Three" + cgm("three");
  for (auto [i, bytes] : {std::pair<int, const std::string*>{1, &plan}, {2, &plan}, {3, &three}}) {
    list[i].block.length = static_cast<int>(bytes->size());
    // Taken from the storage manager, because CGM_DRAWING_free_cgm_data_stream gives the block
    // back to it at the end.
    list[i].block.data = static_cast<char*>(SM_alloc(bytes->size()));
    std::memcpy(list[i].block.data, bytes->data(), bytes->size());
  }
  CGM_DRAWING_sheets_s sheets{0, SM_string_copy(p.c_str()), 4, list};
  // Installed just before the writer runs, so the count below covers its notes alone.
  ERROR_set_note_handler(keep_note);
  CGM_DRAWING_write_cgm_data_in_qaf(&sheets);
  ASSERT_EQ(1u, notes().size());
  EXPECT_NE(std::string::npos, notes()[0].find(too_long)) << notes()[0];
  QAF_folder_s* f = nullptr;
  // Repeats the failing open to learn its code, so that the test does not fix a number that
  // belongs to the folders module.
  const int code = QAF_open_folder(p.c_str(), too_long.c_str(), "NT", &f);
  ASSERT_NE(0, code);
  EXPECT_NE(std::string::npos, notes()[0].find("error code " + std::to_string(code))) << notes()[0];

  // The transaction is what a reader sees before the part is written.
  EXPECT_EQ(new1, info(p, "new1", 0));
  EXPECT_EQ(plan, info(p, "Plan", 0));
  // The old name lay in the data of StreamA1 and went with it when the folder was rewritten.
  EXPECT_EQ("<none>", info(p, "Old1", 0));

  // Writing the part's own stream and closing the storage puts the pending folder changes into the
  // file. The lookups after it, and olefile, then read them from there.
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(p.c_str(), 2, 3);
  ASSERT_NE(nullptr, pfs);
  ASSERT_EQ(9u, CFI_write_to_stream(pfs->current_stream, 9, "part data"));
  ASSERT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  EXPECT_EQ(new1, info(p, "NEW1", 0));
  EXPECT_EQ(plan, info(p, "plan", 0));
  EXPECT_EQ(cgm("three"), info(p, "three", 0));

  // Debian's olefile sees the streams, and Python's zlib inflates them to header, name and CGM.
  ASSERT_TRUE(testkit::have(kPython, "python3"));
  // The last 40 bytes cut off are the end text, its newline included; the assertion before that
  // makes sure they are there.
  spit(path("dump.py"),
       "import sys, zlib, olefile\n"
       "o = olefile.OleFileIO(sys.argv[1])\n"
       "for i, s in enumerate(['Drawing QAF/StreamA1', 'Drawing QAF/Stream2 Plan', 'Drawing QAF/StreamA3']):\n"
       "    d = zlib.decompress(o.openstream(s).read())\n"
       "    assert d.endswith(b'Drawing CGM end of compressed file sign\\n')\n"
       "    open('%s/dump%d' % (sys.argv[2], i), 'wb').write(d[:-40])\n"
       "print(sorted('/'.join(e) for e in o.listdir()))\n");
  const std::string listing = run_ok(std::string(kPython) + " " + shell_quoted(path("dump.py")) + " " +
                                     shell_quoted(p) + " " + shell_quoted(dir_.name()));
  // The folder that could not be opened must not have left a stream behind.
  EXPECT_EQ(std::string::npos, listing.find("xxxx")) << listing;
  EXPECT_EQ(testkit::hex(bytes4(4, 0, 0, 0) + "New1" + new1), testkit::hex(slurp(path("dump0"))));
  EXPECT_EQ(plan, slurp(path("dump1")));
  EXPECT_EQ(three, slurp(path("dump2")));

  // The array itself is a local one, so just its records' contents and the copied file name are
  // given back.
  for (auto& s : list) CGM_DRAWING_free_cgm_data_stream(&s);
  SM_free(sheets.filename);
}

// The pointer is to a local variable, which must not reach the storage manager; the length of 0 is
// what holds the call back.
TEST(DrawingData, FreeingARecordOfLengthZeroLeavesIt) {
  char byte = 0;
  CGM_DRAWING_data_s empty{0, &byte};
  CGM_DRAWING_free_cgm_drawing_data(&empty);
  EXPECT_EQ(&byte, empty.data);
  CGM_DRAWING_free_cgm_drawing_data(nullptr);
}

// The name header of a named-inside sheet, byte by byte.
TEST(DrawingHeader, NameLengthsInEitherByteOrder) {
  ERROR_set_note_handler(keep_note);
  // A length over 31 gets one more chance: the last byte if the first is zero, else the first if
  // the last is zero. With 0, 0, 0, 32 that gives 32, still too long. Four bytes of 0xFF read as
  // 4294967295, held in 64 bits so it does not turn negative, and neither end is zero.
  const struct {
    std::string data;
    int n;
  } cases[] = {
      {bytes4(5, 0, 0, 0) + "Plan1", 5},
      {bytes4(0, 0, 0, 5) + "Plan1", 5},
      {bytes4(31, 0, 0, 0) + std::string(31, 'n'), 31},
      {bytes4(0, 0, 0, 31) + std::string(31, 'n'), 31},
      {bytes4(0, 0, 0, 0), 0},
      {bytes4(3, 0, 0, 0) + "abc" + "cgm", 3},
      {bytes4(32, 0, 0, 0) + std::string(40, 'n'), -1},
      {bytes4(0, 0, 0, 32) + std::string(40, 'n'), -1},
      {bytes4(0x20, 1, 0, 0) + std::string(40, 'n'), -1},
      {bytes4(0xFF, 0xFF, 0xFF, 0xFF) + std::string(40, 'n'), -1},
      {bytes4(10, 0, 0, 0) + "short!", -1},
      {std::string("\x05\x00", 2), -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testkit::hex(c.data));
    notes().clear();
    EXPECT_EQ(c.n, CGM__sheet_name_length(c.data.data(), static_cast<int>(c.data.size())));
    // Length 0 is a valid answer without a note; just -1 comes with one.
    EXPECT_EQ(c.n < 0 ? 1u : 0u, notes().size());
  }
  notes().clear();
  // Bytes from 128 up must be noted as positive numbers, because -1 stands for a byte that is not
  // there.
  CGM__sheet_name_length(bytes4(0xFF, 0x80, 0, 0x20).data(), 4);
  EXPECT_EQ(std::vector<std::string>{structure_note(255, 128, 0, 32)}, notes());
}

// Inside a host that started the folders, their failures are raised: the readers still answer
// "nothing there", and only damaged annotation data reaches the caller.
class HostedDrawing : public qaf_test::QafTest {};

TEST_F(HostedDrawing, ReadersAnswerAsStandalone) {
  const std::string p = make_part(path("."), "hosted.prt", {{"Drawing QAF/Stream1 Front", cgm("front")}},
                                  {{"PMI QAF/Ann3DData", "\x78\x01garbage"}});
  const std::string bare = make_part(path("."), "bare.prt", {{"images/preview", "png"}});
  char** sheets = kUntouched;
  ASSERT_EQ(1, CGM_DRAWING_ask_cgm_drawing_sheets(p.c_str(), &sheets));
  EXPECT_EQ((std::vector<std::string>{"Front"}), qaf_test::take_names(1, sheets));
  EXPECT_EQ(cgm("front"), info(p, "FRONT", 0));
  EXPECT_EQ("<none>", info(p, "Back", 0));
  sheets = kUntouched;
  // The pointer is not checked here: if the folders raise for an absent file, the handler sets it
  // to null, whereas a plain "no sheets" leaves it untouched.
  EXPECT_EQ(0, CGM_DRAWING_ask_cgm_drawing_sheets(path("absent.prt").c_str(), &sheets));
  EXPECT_EQ("<none>", info(path("absent.prt"), "Front", 0));

  char* data = reinterpret_cast<char*>(0x1);
  // Code 0 means that nothing was raised, so a part without annotations stays a normal answer
  // inside a host as well.
  EXPECT_EQ(0, testkit::raised([&] { EXPECT_EQ(0, ZRPLMXML_ANN3D_ask_plmxml_data(bare.c_str(), &data)); }).code);
  EXPECT_EQ(nullptr, data);
  data = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(3, testkit::raised([&] { ZRPLMXML_ANN3D_ask_plmxml_data(p.c_str(), &data); }).code);
  EXPECT_EQ(nullptr, data);
}

}  // namespace
