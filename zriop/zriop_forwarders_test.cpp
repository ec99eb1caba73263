// The drawing and annotation exports against the drawing module's own functions, on part files
// that the library wrote itself, with the part reader never started.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cgm/cgm.h"
#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/qaf/qaf.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

const char kAnnotations[] = "PMI QAF/Ann3DData";
const char kDamaged[] = "\x78\x01garbage";  // a zlib header, then no valid deflate data

// The five operations; the assignments below also hold the exports to the callees' signatures.
struct Drawings {
  int (*ask_plmxml_data)(const char*, char**);
  int (*free_plmxml_data)(char*);
  int (*ask_sheets)(const char*, char***);
  bool (*ask_info)(const char*, const char*, int, CGM_DRAWING_data_s*);
  void (*free_info)(CGM_DRAWING_data_s*);
};
const Drawings kCallees{ZRPLMXML_ANN3D_ask_plmxml_data, ZRPLMXML_ANN3D_free_plmxml_data,
                        CGM_DRAWING_ask_cgm_drawing_sheets, CGM_DRAWING_ask_cgm_drawing_info,
                        CGM_DRAWING_free_cgm_drawing_data};
const Drawings kExports{ZRIOP_ANN3D_ask_plmxml_data, ZRIOP_ANN3D_free_plmxml_data,
                        ZRIOP_DRAWING_ask_cgm_drawing_sheets, ZRIOP_DRAWING_ask_cgm_drawing_info,
                        ZRIOP_DRAWING_free_cgm_drawing_data};

std::string cgm(const std::string& tag, size_t n) {
  std::string s = "BEGMF '" + tag + "';\n";
  for (unsigned i = 0; s.size() < n; ++i) s += static_cast<char>((i * 37 + tag.size()) & 0xFF);
  s.resize(n);
  return s;
}

const std::string kFront = cgm("front", 700);
const std::string kPlan = cgm("plan", 5000);
const std::string kXml = "<PLMXML>" + std::string(3000, 'p') + "</PLMXML>";

char* transient_copy(const std::string& s) {
  char* p = static_cast<char*>(SM_alloc(static_cast<unsigned>(s.size())));
  std::memcpy(p, s.data(), s.size());
  return p;
}

// Writes the part's own stream, which also takes the folders written so far into the file.
void write_part_stream(const std::string& file) {
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(file.c_str(), 2, 3);
  ASSERT_NE(nullptr, pfs);
  ASSERT_EQ(9u, CFI_write_to_stream(pfs->current_stream, 9, "part data"));
  ASSERT_EQ(0, PFEDIT_close_storage_file(pfs, false));
}

void write_folder(const std::string& file, const char* location, const std::string& bytes) {
  QAF_folder_s* folder = nullptr;
  ASSERT_EQ(0, QAF_open_folder(file.c_str(), location, "NT", &folder));
  ASSERT_EQ(0, QAF_write_data(folder, static_cast<int>(bytes.size()), bytes.data()));
  ASSERT_EQ(0, QAF_close_folder(folder));
}

// A part file with two sheets, "Front" named inside its stream and "Plan" in its location,
// written by the drawing writer, and the annotation data in its compressed form through the
// folder interface. Damaged: the named-inside sheet and the annotations hold bytes that do not
// inflate.
void make_part(const std::string& file, bool damaged) {
  ASSERT_EQ(0, QAF_init_module());
  write_part_stream(file);
  if (damaged) {
    write_folder(file, "Drawing QAF/StreamA1", kDamaged);
    write_folder(file, kAnnotations, kDamaged);
  } else {
    const std::string front = std::string("\x05\0\0\0", 4) + "Front" + kFront;
    CGM_DRAWING_data_stream_s list[2] = {
        {0, nullptr, SM_string_copy("Front"), SM_string_copy("Drawing QAF/StreamA1"),
         {static_cast<int>(front.size()), transient_copy(front)}},
        {0, nullptr, nullptr, SM_string_copy("Drawing QAF/Stream2 Plan"),
         {static_cast<int>(kPlan.size()), transient_copy(kPlan)}},
    };
    CGM_DRAWING_sheets_s sheets{0, SM_string_copy(file.c_str()), 2, list};
    CGM_DRAWING_write_cgm_data_in_qaf(&sheets);
    for (auto& s : list) CGM_DRAWING_free_cgm_data_stream(&s);
    SM_free(sheets.filename);

    CGM_DRAWING_data_s xml{static_cast<int>(kXml.size()), transient_copy(kXml)};
    char* compressed = nullptr;
    const int n = CGM_DRAWING_compress_cgm_data(&xml, &compressed);
    ASSERT_GT(n, 0);
    write_folder(file, kAnnotations, std::string(compressed, static_cast<size_t>(n)));
    SM_free(compressed);
    SM_free(xml.data);
  }
  write_part_stream(file);
  ASSERT_EQ(0, QAF_exit_module());
}

// What each operation gives, as text; blocks are freed through the same side.
using Ask = std::function<std::string(const Drawings&, const std::string& file)>;

std::string annotations(const Drawings& d, const std::string& file) {
  char* data = reinterpret_cast<char*>(0x1);
  const int n = d.ask_plmxml_data(file.c_str(), &data);
  std::string out = std::to_string(n) + (data == nullptr ? " null" : "");
  if (n > 0 && data != nullptr) out += " " + std::string(data, static_cast<size_t>(n));
  if (data != nullptr && data != reinterpret_cast<char*>(0x1)) out += " free " + std::to_string(d.free_plmxml_data(data));
  return out;
}

std::string sheets(const Drawings& d, const std::string& file) {
  char** names = nullptr;
  const int n = d.ask_sheets(file.c_str(), &names);
  std::string out = std::to_string(n);
  for (int i = 0; i < n && names != nullptr; ++i) {
    out += std::string(" [") + (names[i] != nullptr ? names[i] : "null") + "]";
    SM_free(names[i]);
  }
  SM_free(names);
  return out;
}

std::string info(const Drawings& d, const std::string& file, const char* sheet, int row) {
  CGM_DRAWING_data_s data{-7, reinterpret_cast<char*>(0x1)};
  const bool found = d.ask_info(file.c_str(), sheet, row, &data);
  std::string out = std::string(found ? "true " : "false ") + std::to_string(data.length);
  if (found) out += " " + std::string(data.data, static_cast<size_t>(data.length));
  d.free_info(&data);
  out += data.data == nullptr && data.length == 0 ? " cleared" : " kept";
  return out;
}

class Forwarders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.name().empty());
    setenv("TMPDIR", dir_.name().c_str(), 1);
    setenv("ZRII_QAF_TMP_DIR", dir_.name().c_str(), 1);
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
  }
  void TearDown() override { EXPECT_EQ(0, QAF_exit_module()); }
  // The system log that the drawing functions' own start opened.
  static std::string logText() {
    const char* name = ERROR_ask_system_log();
    return name != nullptr && testkit::exists(name) ? testkit::slurp(name) : "";
  }

  testkit::TempDir dir_{"zriop_forwarders"};
};

TEST_F(Forwarders, EachGivesWhatItsCalleeGives) {
  const std::string part = dir_.path("drawn.prt");
  make_part(part, false);
  const std::string none = dir_.path("absent.prt");
  const std::string from_front =
      "true " + std::to_string(kFront.size()) + " " + kFront + " cleared";
  const struct {
    const char* what;
    Ask ask;
    std::string expected;
  } rows[] = {
      {"annotations, freed", annotations,
       std::to_string(kXml.size()) + " " + kXml + " free 0"},
      {"annotations of no file", [&](const Drawings& d, const std::string&) { return annotations(d, none); },
       "0 null"},
      {"sheets", sheets, "2 [Front] [Plan]"},
      {"sheets of no file", [&](const Drawings& d, const std::string&) { return sheets(d, none); }, "0"},
      {"named inside, any case", [](const Drawings& d, const std::string& f) { return info(d, f, "FRONT", 0); },
       from_front},
      {"named in the location", [](const Drawings& d, const std::string& f) { return info(d, f, "plan", 0); },
       "true " + std::to_string(kPlan.size()) + " " + kPlan + " cleared"},
      {"no such sheet", [](const Drawings& d, const std::string& f) { return info(d, f, "Side", 0); },
       "false 0 cleared"},
      {"no such row", [](const Drawings& d, const std::string& f) { return info(d, f, "Front", 2); },
       "false 0 cleared"},
      {"row 1 is empty", [](const Drawings& d, const std::string& f) { return info(d, f, "Front", 1); },
       "false 0 cleared"},
      {"freeing a null block", [](const Drawings& d, const std::string&) {
         d.free_info(nullptr);
         return std::to_string(d.free_plmxml_data(nullptr));
       },
       "0"},
  };
  // Every block handed out goes back: the storage manager's live bytes are as before.
  auto live = [] {
    SM_statistics_s s{};
    SM_ask_statistics(&s);
    return s.transient_bytes_in_use + s.persistent_bytes_in_use;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string direct = row.ask(kCallees, part);
    EXPECT_EQ(row.expected, direct);
    const uint64_t before = live();
    EXPECT_EQ(direct, row.ask(kExports, part));
    EXPECT_EQ(before, live());
    EXPECT_EQ(0, ZRIOP__ask_depth());
  }
  const std::string log = logText();
  EXPECT_EQ(std::string::npos, log.find("ended error")) << log;
}

// One sheet whose stream is cut to a byte hides none of the others: it is counted with a null
// name and a note, the others are listed and found, and the part is not taken for one without
// drawings.
TEST_F(Forwarders, ADamagedSheetHidesNoOther) {
  const std::string part = dir_.path("drawn.prt");
  make_part(part, false);
  ASSERT_EQ(0, QAF_init_module());
  write_folder(part, "Drawing QAF/StreamA0", "x");
  write_part_stream(part);
  ASSERT_EQ(0, QAF_exit_module());
  for (const Drawings* d : {&kCallees, &kExports}) {
    const std::string listed = sheets(*d, part);
    EXPECT_EQ(0u, listed.rfind("3 ", 0)) << listed;
    for (const char* entry : {"[Front]", "[Plan]", "[null]"})
      EXPECT_NE(std::string::npos, listed.find(entry)) << listed;
    EXPECT_EQ("true " + std::to_string(kFront.size()) + " " + kFront + " cleared",
              info(*d, part, "Front", 0));
    EXPECT_EQ("true " + std::to_string(kPlan.size()) + " " + kPlan + " cleared",
              info(*d, part, "Plan", 0));
  }
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("CGM Drawing sheet 'Drawing QAF/StreamA0' is damaged"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("ended error")) << log;
}

// Turns the decompression failure into an escape, which the drawing module's own catch sites
// pass on.
void escape_on_data_error(int code) {
  if (code == 3) ERROR_escape(ERROR_line, ERROR_code_interrupt);
}

TEST_F(Forwarders, ARaiseEndsAtTheExportWithItsCodeInTheLog) {
  const std::string part = dir_.path("damaged.prt");
  make_part(part, true);

  // The annotation reader raises the decompression failure to its caller; the export gives 0.
  EXPECT_EQ(3, testkit::raised([&] { annotations(kCallees, part); }).code);
  EXPECT_EQ("0 null", annotations(kExports, part));
  EXPECT_EQ(0, ZRIOP__ask_depth());
  std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("ZRIOP_ANN3D_ask_plmxml_data ended error 3 (")) << log;

  // An escape passes the drawing module's catch sites; the exports end it and give nothing.
  ERROR_set_raise_handler(escape_on_data_error);
  int escaped = 0;
  try {
    sheets(kCallees, part);
  } catch (Kez::Error::Escape& ex) {
    escaped = ex.askCode();
  }
  EXPECT_EQ(ERROR_code_interrupt, escaped);
  EXPECT_EQ("0", sheets(kExports, part));
  EXPECT_EQ("false 0 cleared", info(kExports, part, "Front", 0));
  ERROR_cancel_raise_handler(escape_on_data_error);
  EXPECT_EQ(0, ZRIOP__ask_depth());
  log = logText();
  for (const char* function : {"ZRIOP_DRAWING_ask_cgm_drawing_sheets", "ZRIOP_DRAWING_ask_cgm_drawing_info"})
    EXPECT_NE(std::string::npos, log.find(std::string(function) + " ended error 2 (")) << log;
  // A failure the drawing module ends itself is its answer, passed on as it is.
  EXPECT_EQ("false 0 cleared", info(kExports, part, "Front", 0));
}

// Started with a journal, the part reader journals its own calls but not these.
TEST_F(Forwarders, WriteNoJournalLine) {
  const std::string part = dir_.path("drawn.prt");
  make_part(part, false);
  const std::string journal = dir_.path("journal.txt");
  setenv("ZRIOP_JOURNAL", journal.c_str(), 1);
  ASSERT_EQ(0, ZRIOP_init_module());
  EXPECT_EQ(std::to_string(kXml.size()) + " " + kXml + " free 0", annotations(kExports, part));
  EXPECT_EQ("2 [Front] [Plan]", sheets(kExports, part));
  EXPECT_EQ("true " + std::to_string(kPlan.size()) + " " + kPlan + " cleared",
            info(kExports, part, "Plan", 0));
  ZRIOP_exit_module();
  unsetenv("ZRIOP_JOURNAL");
  const std::string lines = testkit::slurp(journal);
  EXPECT_NE(std::string::npos, lines.find("ZRIOP_exit_module")) << lines;
  EXPECT_EQ(std::string::npos, lines.find("DRAWING")) << lines;
  EXPECT_EQ(std::string::npos, lines.find("ANN3D")) << lines;
}

// Each standalone start of the folders is a run of its own: a host that stops them, drops the
// directory of its transaction files and starts them again over another one writes there,
// not into the directory an earlier run took.
TEST(ForwarderRuns, ARestartTakesTheTransactionDirectoryAfresh) {
  setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testkit::TempDir dir("zriop_forwarder_runs");
    setenv("TMPDIR", dir.name().c_str(), 1);
    setenv("ZRII_QAF_TMP_DIR", dir.name().c_str(), 1);
    const std::string part = dir.path("drawn.prt");
    make_part(part, false);
    EXPECT_EQ(std::to_string(kXml.size()) + " " + kXml + " free 0", annotations(kExports, part));
    EXPECT_EQ("2 [Front] [Plan]", sheets(kExports, part));
    EXPECT_EQ(0, QAF_exit_module());
  }
  unsetenv("ZRII_QAF_TMP_DIR");
  unsetenv("TMPDIR");
}

}  // namespace
