// The product-data manager's interface: named-reference names, the export of a managed part's
// modified known folders at commit through fake callbacks, and the registry key of its parts.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/qaf/qaf_testutil.h"
#include "testkit/cfb_builder.h"
#include "testkit/files.h"

namespace {

using qaf_test::kPartStream;
using qaf_test::QafTest;
using qaf_test::Tree;

// Saves a part through a fake managing system and checks what that system is handed, what is left
// on disk and which result comes back. The callbacks are plain function pointers, so the fake
// keeps its record and its chosen answer in globals that SetUp resets before each test. A save
// builds an old part, queues transacted writes and commits; the callback captures the exported
// file on the spot. Checks that leave lasting flags run in a child process. The closing tests read
// streams directly, with no manager involved.
TEST(NamedReference, NamesAsTheLocationsGiveThem) {
  SM_init_module();
  // In the general rule slashes and blanks become underscores. A drawing followed by a further
  // part takes the sheet name alone: "images/drawings/Sheet 1/preview" gives dwg_Sheet_1.qaf.
  // "images/drawings/s1" has nothing after the sheet, so it falls back to the general rule.
  const std::pair<const char*, const char*> rows[] = {
      {"images/preview", "images_preview.qaf"},
      {"images/gif", "images_gif.qaf"},
      {"qafmetadata", "qafmetadata.qaf"},
      {"images/drawings/Sheet 1/preview", "dwg_Sheet_1.qaf"},
      {"images/drawings/a\\b c/preview/x", "dwg_a_b_c.qaf"},
      {"images/drawings/s1", "images_drawings_s1.qaf"},
      {"images/model_views3", "images_model_views3.qaf"},
      {"images/model_views/v 1", "images_model_views_v_1.qaf"},
  };
  for (const auto& [location, want] : rows) {
    char* name = QAF_ask_name_of_named_reference(location);
    EXPECT_STREQ(want, name) << location;
    SM_free(name);
  }
  SM_exit_module();
}

// What the fake manager saw.
struct Call {
  std::string filename, type, local, content;
  int kind = 0;
  bool existed = false;
};
std::vector<Call> g_calls;
int g_import_result = 0;
std::string g_managed;

bool is_managed(const char* filename) { return g_managed == filename; }
// The path needs a slash, since the name starts one past the last one: "/d/managed.prt" gives
// "velt:managed.prt". The prefix sets the manager's name apart from the file's own.
char* base_name(const char* filename) {
  return SM_string_copy(("velt:" + std::string(std::strrchr(filename, '/') + 1)).c_str());
}
int import_cb(const char* filename, const char* type, int kind, const char* local) {
  Call c{filename, type, local, testkit::slurp(local), kind, testkit::exists(local)};
  g_calls.push_back(c);
  return g_import_result;
}

class ZrmgrTest : public QafTest {
 protected:
  void SetUp() override {
    QafTest::SetUp();
    g_calls.clear();
    g_import_result = 0;
    part_ = path("managed.prt");
    g_managed = part_;
    // Value-initialised, so a callback that is not assigned is null.
    QAF_zrmgr_interface_s cb{};
    cb.is_zrmgr_filename = is_managed;
    cb.ask_base_name = base_name;
    cb.import_qaf_data_cb = import_cb;
    QAF_set_zrmgr_interface(cb);
  }
  // A save of the managed part with transacted writes of these locations.
  int save(const std::vector<std::pair<std::string, std::string>>& writes, int* raised = nullptr,
           std::string* message = nullptr) {
    qaf_test::write_old_file(part_, {{kPartStream, "p"}, {"images/gif", "old"}});
    for (const auto& [location, bytes] : writes) qaf_test::transacted_write(part_, location, bytes);
    CFI__struct_store_s* source = CFI_open_storage_file(part_.c_str(), "R");
    CFI__struct_store_s* write = CFI_open_storage_file(path("out.prt").c_str(), "N");
    // Stays -1 when the commit raises, as the assignment is then never reached.
    int status = -1;
    const auto r =
        testkit::raised([&] { status = QAF_commit_transacted_data(part_.c_str(), source, write); });
    const int code = r.code;
    if (message != nullptr) *message = r.message;
    CFI_close_storage(write);
    CFI_close_storage(source);
    if (raised != nullptr)
      *raised = code;
    else
      EXPECT_EQ(0, code);
    return status;
  }
  // Looks only for the names listed here. images_other.qaf is among them because that is the name
  // an unknown folder would get if it were exported by mistake.
  std::vector<std::string> qaf_files() {
    std::vector<std::string> out;
    for (const char* name : {"images_preview.qaf", "images_gif.qaf", "qafmetadata.qaf",
                             "images_model_views3.qaf", "images_other.qaf", "dwg_Sheet_1.qaf"})
      if (testkit::exists(path(name))) out.push_back(name);
    return out;
  }
  std::string part_;
};

TEST_F(ZrmgrTest, AManagedPartsFileMapIsKeyedByTheManagersBaseName) {
  QAF_file_map_s* map = QAF__ask_file_map(part_.c_str(), true, nullptr);
  auto* registry = (OM_string_object_map_s*)OM_ask_pointer(QAF_ask_module_root(), ATT_file_maps__QAF982);
  char** keys = nullptr;
  OM_object_s** values = nullptr;
  ASSERT_EQ(1, OM_string_object_map_sm_flatten(registry, &keys, &values));
  EXPECT_STREQ("velt:managed.prt", keys[0]);
  EXPECT_EQ(map, values[0]);
  // Flattening hands over the key strings and both arrays; the map in values[0] still belongs to
  // the registry and is not freed.
  SM_free(keys[0]);
  SM_free(keys);
  SM_free(values);
}

TEST_F(ZrmgrTest, EachModifiedKnownFolderIsExportedWhileTheCallbackRuns) {
  const std::string preview(3000, 'P');
  EXPECT_EQ(0, save({{"images/preview", preview},
                     {"qafmetadata", "<meta/>"},
                     {"images/model_views3", "mv"},
                     {"images/other", "not known"},
                     {"images/drawings/Sheet 1/preview", "sheet"}}));
  // Five writes give four calls: images/other is not a known folder. The images/gif stream of the
  // old part is not exported either, since this save did not write it.
  ASSERT_EQ(4u, g_calls.size());
  std::map<std::string, Call> by_local;
  for (const Call& c : g_calls) by_local[c.local.substr(c.local.rfind('/') + 1)] = c;
  const struct {
    const char* leaf;
    const std::string* content;
    std::string literal;
    const char* type;
    int kind;
  } want[] = {
      {"images_preview.qaf", &preview, "", "ZR-QuickAccess-Binary", 2},
      {"qafmetadata.qaf", nullptr, "<meta/>", "ZR-QuickAccess-Text", 1},
      {"images_model_views3.qaf", nullptr, "mv", "ZR-QuickAccess-Binary", 2},
      {"dwg_Sheet_1.qaf", nullptr, "sheet", "ZR-QuickAccess-Binary", 2},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.leaf);
    // Checked first, because operator[] would insert an empty Call for a missing name.
    ASSERT_EQ(1u, by_local.count(w.leaf));
    const Call& c = by_local[w.leaf];
    EXPECT_EQ(part_, c.filename);
    EXPECT_EQ(path(w.leaf), c.local);
    EXPECT_TRUE(c.existed);
    EXPECT_EQ(w.content != nullptr ? *w.content : w.literal, c.content);
    EXPECT_EQ(w.type, c.type);
    EXPECT_EQ(w.kind, c.kind);
  }
  EXPECT_TRUE(qaf_files().empty());
}

TEST_F(ZrmgrTest, AnImportFailureIsTheResultAndAfter3315012NoOtherIsTried) {
  // Runs in a child because a failed import is remembered for the rest of the process. Each step
  // has its own return code, so the result tells which one failed; 0 means all passed.
  const int rc = testkit::in_child([&] {
    QAF__reset_zrmgr_flags();
    g_import_result = 77;
    // An ordinary code such as 77 becomes the save's result unchanged and does not stop the next
    // save from trying.
    if (save({{"images/preview", "a"}}) != 77) return 10;
    g_import_result = QAF_err_zrmgr_import_failed;
    if (save({{"images/preview", "b"}}) != QAF_err_zrmgr_import_failed) return 11;
    const size_t calls = g_calls.size();
    g_import_result = 0;
    // The callback would now succeed, but the remembered failure is returned without asking it,
    // which the unchanged call count shows.
    if (save({{"images/preview", "c"}, {"images/gif", "d"}}) != QAF_err_zrmgr_import_failed) return 12;
    if (g_calls.size() != calls) return 13;
    if (!qaf_files().empty()) return 14;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(ZrmgrTest, DisabledNamedReferencesWriteNothing) {
  const int rc = testkit::in_child([&] {
    QAF__reset_zrmgr_flags();
    // Has to be set before the first save, which makes the lookup; the child keeps the setting and
    // the remembered answer away from the other tests.
    setenv("ZRII_DISABLE_QAF_NAMED_REFS", "", 1);
    if (save({{"images/preview", "a"}}) != 0) return 10;
    unsetenv("ZRII_DISABLE_QAF_NAMED_REFS");  // looked up once: stays off
    if (save({{"images/preview", "b"}}) != 0) return 11;
    if (!g_calls.empty() || !qaf_files().empty()) return 12;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST_F(ZrmgrTest, WithoutTheImportCallbackLevel0ContinuesAndLevel1Raises) {
  QAF_zrmgr_interface_s cb{};
  cb.is_zrmgr_filename = is_managed;
  cb.ask_base_name = base_name;
  QAF_set_zrmgr_interface(cb);
  long at = 0;
  // Moves at to the present end of the log, so the next call returns only what the save adds.
  testkit::text_since(log_, &at);
  EXPECT_EQ(0, save({{"images/preview", "a"}}));
  const std::string log = testkit::text_since(log_, &at);
  EXPECT_NE(std::string::npos, log.find("Failed to save folder images/preview in file " + part_)) << log;
  EXPECT_NE(std::string::npos, log.find("Allowing save processing to continue")) << log;
  EXPECT_TRUE(qaf_files().empty());
  // The level is process-wide, so it goes back to 0 straight after the save and before the checks.
  // The save helper catches the raise, so the reset is reached.
  MACH__checking_level = 1;
  int raised = 0;
  save({{"images/preview", "b"}}, &raised);
  MACH__checking_level = 0;
  EXPECT_EQ(ERROR_code_internal, raised);
  EXPECT_TRUE(qaf_files().empty());
  // The failed save keeps the transacted data.
  EXPECT_NE(nullptr, QAF__ask_file_map(part_.c_str(), false, nullptr));
}

TEST_F(ZrmgrTest, AFileOfTheNamedReferencesNameIsNeverTouched) {
  const std::string mine = path("images_preview.qaf");
  testkit::spit(mine, "the user's own file");
  const std::string victim = path("victim");
  testkit::spit(victim, "precious");
  // A link in place of the file: an export that simply opened the name for writing would follow it
  // and overwrite victim.
  ASSERT_EQ(0, symlink(victim.c_str(), path("images_gif.qaf").c_str()));
  long at = 0;
  testkit::text_since(log_, &at);
  // Unlike a missing callback, a name already taken is the save's result even at level 0, and it
  // is returned, not raised.
  EXPECT_EQ(QAF_err_named_reference_file, save({{"images/preview", "a"}}));
  const std::string log = testkit::text_since(log_, &at);
  EXPECT_NE(std::string::npos, log.find("Failed to create named reference file: " + mine)) << log;
  EXPECT_NE(std::string::npos, log.find("While saving file: " + part_)) << log;
  EXPECT_EQ("the user's own file", testkit::slurp(mine));
  EXPECT_TRUE(g_calls.empty());
  MACH__checking_level = 1;
  int raised = 0;
  std::string message;
  save({{"images/gif", "b"}}, &raised, &message);
  MACH__checking_level = 0;
  EXPECT_EQ(QAF_err_named_reference_file, raised);
  // The raise carries the code's own text; the path is in the log lines before it.
  EXPECT_EQ("Failed to create quick access named reference file", message);
  EXPECT_EQ("precious", testkit::slurp(victim));
  // lstat describes the link itself, where stat would follow it to victim.
  struct stat st;
  ASSERT_EQ(0, lstat(path("images_gif.qaf").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("the user's own file", testkit::slurp(mine));
}

// A stream the transaction file lacks fails the export after its file was made: the file and
// its descriptor both go.
TEST_F(ZrmgrTest, AFailedExportClosesAndDeletesTheFileItMade) {
  // The count includes ".", ".." and the directory's own descriptor. These three are in both
  // counts, so only the difference matters.
  const auto open_descriptors = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d) != nullptr) ++n;
      closedir(d);
    }
    return n;
  };
  qaf_test::write_old_file(part_, {{kPartStream, "p"}, {"images/gif", "old"}});
  CFI__struct_store_s* storage = CFI_open_storage_file(part_.c_str(), "R");
  const int before = open_descriptors();
  // Level 0: logged and let pass.
  EXPECT_EQ(0, ZRMGR__qaf_import_data(storage, part_.c_str(), "none", "images/preview"));
  EXPECT_EQ(before, open_descriptors());
  EXPECT_TRUE(qaf_files().empty());
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(0, CFI_close_storage(storage));
}

TEST_F(ZrmgrTest, UnmanagedPartsExportNothing) {
  // g_managed still matches the part, so removing the interface alone is what stops the export.
  QAF_clear_zrmgr_interface();
  EXPECT_EQ(0, save({{"images/preview", "a"}}));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(qaf_files().empty());
}

// ---- Reading a stream whole ----

TEST_F(QafTest, AStreamIsReadWholeAndAnEmptyOneGivesNoBlock) {
  const std::string f = path("s.cfb");
  CFI__struct_store_s* root = CFI_open_storage_file(f.c_str(), "N");
  CFI__struct_store_s* s = CFI_open_stream(root, "big", "N");
  std::string bytes(3 << 20, '\0');
  // i * 7 repeats every 256 bytes, so i / 4096 is added to tell neighbouring blocks apart: byte 0
  // is 0, while byte 4096 is 28672 + 1, which is 1 in the low 8 bits.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 7 + i / 4096);
  CFI_write_to_stream(s, (unsigned)bytes.size(), bytes.data());
  CFI_close_stream(s);
  CFI_close_stream(CFI_open_stream(root, "empty", "N"));
  CFI_close_storage(root);
  root = CFI_open_storage_file(f.c_str(), "R");
  s = CFI_open_stream(root, "big", "R");
  char* data = nullptr;
  ASSERT_EQ((int)bytes.size(), QAF__read_stream_data(s, &data));
  EXPECT_TRUE(std::string(data, bytes.size()) == bytes);
  SM_free(data);
  CFI_close_stream(s);
  s = CFI_open_stream(root, "empty", "R");
  // Any non-null marker will do: finding it unchanged shows that an empty stream leaves the output
  // pointer alone, so there is nothing to free.
  data = (char*)this;
  EXPECT_EQ(0, QAF__read_stream_data(s, &data));
  EXPECT_EQ((char*)this, data);
  CFI_close_stream(s);
  CFI_close_storage(root);
}

}  // namespace

namespace {

// Hand-laid files whose stream says more than the file holds: the read reports a disk error
// (or the engine's refusal of the stream) and never hands back the missing bytes.
TEST_F(QafTest, AStreamShorterThanItsSizeIsADiskErrorAndAHugeSizeIsRefused) {
  const std::string data(4096 + 1000, 'd');
  for (const char* which : {"cut", "huge"}) {
    SCOPED_TRACE(which);
    testkit::CfbImage img(3);
    testkit::CfbEntry e;
    e.name = u"s";
    e.start = img.put_regular(data);
    e.size = data.size();
    const uint32_t index = img.add_entry(e);
    img.set_children(0, {index});
    img.layout();
    // 0x90000000 is 2415919104, above the int maximum of 2147483647, so this length could not be
    // returned as an int.
    if (std::string(which) == "huge") img.entries[index].size = 0x90000000u;
    // The stream moves to sectors after the tables, so that its tail is the file's last sector.
    img.entries[index].start = img.put_regular(data);
    std::string bytes = img.bytes();
    // The directory entry still claims 5096 bytes, but the last sector is now 300 bytes short.
    if (std::string(which) == "cut") bytes.resize(bytes.size() - 300);
    const std::string f = path(std::string(which) + ".cfb");
    testkit::spit(f, bytes);
    int code = testkit::raised([&] {
      CFI__struct_store_s* root = CFI_open_storage_file(f.c_str(), "R");
      // Stays null if the open itself is refused, so the handler closes only a stream that was
      // opened.
      CFI__struct_store_s* s = nullptr;
      try {
        s = CFI_open_stream(root, "s", "R");
        char* out = nullptr;
        QAF__read_stream_data(s, &out);
        SM_free(out);
      } catch (...) {
        if (s != nullptr) CFI_close_stream(s);
        CFI_close_storage(root);
        throw;
      }
      CFI_close_stream(s);
      CFI_close_storage(root);
    }).code;
    // The cut file has one exact code; the huge size may be refused at the open or at the read, so
    // a range is accepted.
    if (std::string(which) == "cut")
      EXPECT_EQ(1021030, code);
    else
      EXPECT_TRUE(code == 1021273 || (code > 1021000 && code < 1021515)) << code;
  }
}

}  // namespace
