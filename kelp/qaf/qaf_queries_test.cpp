// Folders by name: existence with its details, listing the streams of a storage, and the
// transacted state of a part (discard, the transaction file's name, save-as and the copy of
// one part's folders into another's transacted changes), over part files made by gsf and read
// back with olefile.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/clock/clock.h"
#include "kelp/mach/mach.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/qaf/qaf_meta_private.h"
#include "kelp/qaf/qaf_queries_private.h"
#include "kelp/qaf/qaf_testutil.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using qaf_test::kPartStream;
using qaf_test::QafTest;
using qaf_test::Tree;

const Tree kOld = {
    {kPartStream, "part data"},
    {"ZR_UDF/x", "udf"},
    {"QV_DATA/x", "qv"},
    {"Spreadsheets/x", "sheets"},
    {"DFA/data", "features"},
    {"images/gif", "GIF89a old"},
    {"images/preview", "old preview"},
    {"images/drawings/s1/preview", "sheet one"},
    {"images/drawings/s2", "sheet two"},
    {"images/zz", "last"},
    {"images/b", "b"},
    {"qafmetadata", "<meta/>"},
    {"Drawing QAF/Stream 1", "annotations"},
};

std::vector<std::string> without_clsid(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.rfind("CLSID ", 0) != 0) out.push_back(l);
  return out;
}

class Queries : public QafTest {
 protected:
  void SetUp() override {
    QafTest::SetUp();
    ERROR_set_traceback(false);
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
    part_ = path("a.prt");
    qaf_test::write_old_file(part_, kOld);
  }
  // {status, exists, details}
  std::vector<int> exists(const std::string& part, const char* location) {
    int found = -1, details = -1;
    const int status = QAF_does_folder_exist(part.c_str(), location, &found, &details);
    int again = -1;
    EXPECT_EQ(status, QAF_does_folder_exist(part.c_str(), location, &again, nullptr));
    EXPECT_EQ(found, again);
    return {status, found, details};
  }
  std::vector<std::string> streams(const std::string& part, const char* location,
                                   int* status = nullptr) {
    int n = -1;
    char** names = (char**)1;
    const int s = QAF_ask_streams_in_folder(part.c_str(), location, &n, &names);
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_EQ(0, s);
    }
    return qaf_test::take_names(n, names);
  }
  std::string part_;
};

TEST_F(Queries, ExistenceDetailsFollowThePartTheTransactionFileAndTheDeletes) {
  qaf_test::transacted_write(part_, "images/new", "new");      // only in the transaction file
  qaf_test::transacted_write(part_, "images/preview", "new");  // in both
  qaf_test::transacted_delete(part_, "images/drawings");
  struct Case {
    const char* location;
    int exists, details;
  } cases[] = {
      {"images/gif", 1, 1},
      {"images/new", 1, 1 | 2},
      {"images/preview", 1, 1 | 4},
      {"images", 1, 1 | 4},
      {"images/drawings", 0, 8},
      {"images/drawings/s1/preview", 0, 8},
      {"images/none", 0, 0},
      {"images/gif/x", 0, 0},  // a stream before the last component
      {"Drawing QAF/Stream 1", 1, 1},
      {"/images//gif/", 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ((std::vector<int>{0, c.exists, c.details}), exists(part_, c.location)) << c.location;
}

TEST_F(Queries, APartThatIsMissingOrPlainHasNoFolders) {
  const std::string plain = path("plain.prt");
  testkit::spit(plain, "not a compound file at all, but long enough to be looked at........");
  for (const std::string& p : {path("missing.prt"), plain}) {
    EXPECT_EQ((std::vector<int>{0, 0, 0}), exists(p, "images")) << p;
    int s = -1;
    EXPECT_TRUE(streams(p, "images", &s).empty());
    EXPECT_EQ(0, s);
  }
  // A part with a file map whose transaction file is not created yet reads the part alone.
  qaf_test::transacted_delete(part_, "Drawing QAF");
  EXPECT_EQ((std::vector<int>{0, 1, 1}), exists(part_, "images/gif"));
  EXPECT_EQ((std::vector<int>{0, 0, 8}), exists(part_, "Drawing QAF"));
  int found = 7;
  EXPECT_EQ(3315007, QAF_does_folder_exist(nullptr, "x", &found, nullptr));
  EXPECT_EQ(0, found);
  EXPECT_EQ(3315006, QAF_does_folder_exist(part_.c_str(), nullptr, &found, nullptr));
}

// A plain part has no folders: a transacted delete is refused as a write of one is, and leaves
// neither a file map nor the file changed.
TEST_F(Queries, ATransactedDeleteOfAPlainPartIsRefused) {
  const std::string plain = path("plain.prt");
  const std::string bytes = "not a compound file at all, but long enough to be looked at........";
  testkit::spit(plain, bytes);
  for (const char* location : {"images", "images/gif", "qafmetadata"}) {
    SCOPED_TRACE(location);
    EXPECT_EQ(QAF_err_not_structured_storage, QAF_delete_folder(plain.c_str(), location));
    EXPECT_EQ(nullptr, QAF_ask_transactions_filename(plain.c_str()));
    EXPECT_EQ(bytes, testkit::slurp(plain));
  }
}

TEST_F(Queries, StreamsAreListedInTheStorageOrderAsLocationSlashName) {
  // In the order the file's directory lists them: shorter names first, storages left out.
  EXPECT_EQ((std::vector<std::string>{"images/b", "images/zz", "images/gif", "images/preview"}),
            streams(part_, "images"));
  struct Case {
    const char* location;
    std::vector<std::string> names;
  } cases[] = {
      {"images/drawings/s1", {"images/drawings/s1/preview"}},
      {"Drawing QAF", {"Drawing QAF/Stream 1"}},
      {"images/drawings/", {"images/drawings//s2"}},
      {"", {"/qafmetadata"}},
      {"images/preview", {}},  // a stream: nothing to list
      {"images/none", {}},
      {"images/preview/x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.names, streams(part_, c.location)) << c.location;
  // Only a part file is looked at.
  const std::string other = path("a.dat");
  qaf_test::write_old_file(other, kOld);
  EXPECT_TRUE(streams(other, "images").empty());
  int n = -1;
  char** names = (char**)1;
  EXPECT_EQ(3315006, QAF_ask_streams_in_folder(part_.c_str(), nullptr, &n, &names));
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, names);
}

TEST_F(Queries, PathWalkTellsMissingFromFailedAndClosesWhatItOpened) {
  bool found = true;
  EXPECT_EQ(0, QAF__ask_path_exists(path("missing.prt").c_str(), "images", &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(0, QAF__ask_path_exists(part_.c_str(), "images/drawings/s1/preview", &found));
  EXPECT_TRUE(found);
  // Nothing stays open: the file can be opened for writing at once.
  CFI__struct_store_s* root = CFI_open_storage_file(part_.c_str(), "W");
  ASSERT_NE(nullptr, root);
  // While the file is held for writing by someone else, the walk reports the failure.
  EXPECT_NE(0, QAF__ask_path_exists(part_.c_str(), "images", &found));
  EXPECT_FALSE(found);
  EXPECT_EQ(0, CFI_close_storage(root));
}

TEST_F(Queries, InAHostFailuresOfTheOneShotOperationsArePassedOn) {
  // The file held for writing elsewhere cannot be opened again.
  CFI__struct_store_s* held = CFI_open_storage_file(part_.c_str(), "W");
  ASSERT_NE(nullptr, held);
  int n = -1;
  char** names = (char**)1;
  EXPECT_NE(0, testkit::raised([&] {
                 QAF_ask_streams_in_folder(part_.c_str(), "Drawing QAF", &n, &names);
               }).code);
  EXPECT_EQ(0, n);
  EXPECT_EQ(nullptr, names);
  EXPECT_NE(0, testkit::raised([&] { QAF_delete_folder_immediate(part_.c_str(), "images"); }).code);
  EXPECT_NE(0, testkit::raised([&] { QAF_copy_storage_data(part_.c_str(), path("b.prt").c_str()); })
                   .code);
  // The existence walk never passes a failure on: it is the status.
  int found = -1;
  int status = -1;
  EXPECT_EQ(0, testkit::raised([&] {
                 status = QAF_does_folder_exist(part_.c_str(), "images", &found, nullptr);
               }).code);
  EXPECT_NE(0, status);
  EXPECT_EQ(0, CFI_close_storage(held));
}

TEST_F(Queries, DiscardDeletesTheTransactionFileAndTheNextWriteGetsANewOne) {
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part_.c_str()));
  EXPECT_EQ(0, QAF_discard_transacted_data(part_.c_str()));
  qaf_test::transacted_write(part_, "images/gif", "new gif");
  const char* name = QAF_ask_transactions_filename(part_.c_str());
  ASSERT_NE(nullptr, name);
  const std::string first = name;
  EXPECT_TRUE(testkit::exists(first));
  EXPECT_EQ(0, QAF_discard_transacted_data(part_.c_str()));
  EXPECT_FALSE(testkit::exists(first));
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part_.c_str()));
  EXPECT_EQ((std::vector<int>{0, 1, 1}), exists(part_, "images/gif"));
  qaf_test::transacted_write(part_, "images/gif", "newer gif");
  name = QAF_ask_transactions_filename(part_.c_str());
  ASSERT_NE(nullptr, name);
  EXPECT_NE(first, name);
  EXPECT_EQ(3315007, QAF_discard_transacted_data(nullptr));
  // The name is there as soon as the map is, before any data.
  const std::string b = path("b.prt");
  qaf_test::transacted_delete(b, "images");
  ASSERT_NE(nullptr, QAF_ask_transactions_filename(b.c_str()));
}

TEST_F(Queries, SaveAsCarriesTheTransactedChangesToTheNewNameWhereAWriteCommitsThem) {
  qaf_test::transacted_write(part_, "Drawing QAF/Stream 2", "second");
  const std::string temp = QAF_ask_transactions_filename(part_.c_str());
  const std::string b = path("b.prt");
  QAF_prepare_for_saveas(part_.c_str(), b.c_str());
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part_.c_str()));
  ASSERT_NE(nullptr, QAF_ask_transactions_filename(b.c_str()));
  EXPECT_EQ(temp, QAF_ask_transactions_filename(b.c_str()));
  QAF_copy_storage_data(part_.c_str(), b.c_str());
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(b.c_str(), 2, 3);
  ASSERT_NE(nullptr, pfs);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  const Tree got = qaf_test::read_tree(b);
  // "Drawing QAF" had changes of its own; its untouched streams come along with them.
  EXPECT_EQ(1u, got.count("Drawing QAF/Stream 2"));
  for (const char* location :
       {"images/gif", "images/drawings/s1/preview", "qafmetadata", "Drawing QAF/Stream 1"}) {
    ASSERT_EQ(1u, got.count(location)) << location;
    EXPECT_EQ(kOld.at(location), got.at(location));
  }
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(b.c_str()));
  EXPECT_FALSE(testkit::exists(temp));
  // The old part is as it was.
  EXPECT_EQ(kOld, qaf_test::read_tree(part_));
}

// A save under a name that has transacted changes of its own replaces that part: its changes
// go with their transaction file, and the renamed map is the name's only one.
TEST_F(Queries, SaveAsOverANameWithChangesOfItsOwnDropsThem) {
  const std::string b = path("b.prt");
  qaf_test::transacted_write(b, "images/gif", "b's own");
  const std::string b_temp = QAF_ask_transactions_filename(b.c_str());
  ASSERT_TRUE(testkit::exists(b_temp));
  qaf_test::transacted_write(part_, "Drawing QAF/Stream 2", "second");
  const std::string temp = QAF_ask_transactions_filename(part_.c_str());
  std::string message;
  EXPECT_EQ(0, testkit::raised_quietly(
                   [&] { QAF_prepare_for_saveas(part_.c_str(), b.c_str()); }, &message))
      << message;
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part_.c_str()));
  EXPECT_EQ(temp, QAF_ask_transactions_filename(b.c_str()));
  EXPECT_TRUE(testkit::exists(temp));
  EXPECT_FALSE(testkit::exists(b_temp));
  QAF_file_map_s** maps = nullptr;
  EXPECT_EQ(1, QAF__root_ask_file_maps(QAF_ask_module_root(), &maps));
  SM_free(maps);
  EXPECT_EQ(1, OM_ask_world()->object_counts->values[QAF_file_map_c]);
}

// Below a storage the target's transaction changed, the elements it does not know are carried
// over all the same; only the deleted one stays out.
TEST_F(Queries, CopySkipsThePartsOwnStoragesAndWhatTheTargetKnows) {
  if (!testkit::have("/usr/bin/python3", "python3")) return;
  const std::string b = path("b.prt");
  // A map made by a delete has no transaction file yet: the copy creates it.
  qaf_test::transacted_delete(b, "images/old");
  const std::string temp = QAF_ask_transactions_filename(b.c_str());
  ASSERT_FALSE(QAF__transaction_file_created(temp.c_str()));
  QAF_copy_storage_data(part_.c_str(), b.c_str());
  const auto ole = qaf_test::ole_listings({temp});
  Tree want;
  for (const char* location :
       {"qafmetadata", "Drawing QAF/Stream 1", "images/gif", "images/preview",
        "images/drawings/s1/preview", "images/drawings/s2", "images/zz", "images/b"})
    want[location] = kOld.at(location);
  EXPECT_EQ(qaf_test::listing(want), without_clsid(ole.at(temp)));
  EXPECT_TRUE(QAF__file_map_is_path_deleted(QAF__ask_file_map(b.c_str(), false, nullptr),
                                            "images/old"));
  QAF_file_map_s* map = QAF__ask_file_map(b.c_str(), false, nullptr);
  ASSERT_NE(nullptr, map);
  EXPECT_TRUE(QAF__file_map_has_path(map, "Drawing QAF/Stream 1"));
  EXPECT_TRUE(QAF__file_map_has_path(map, "qafmetadata"));
  EXPECT_FALSE(QAF__file_map_has_path(map, "DFA"));
  EXPECT_EQ((std::vector<int>{0, 1, 2 | 1}), exists(b, "Drawing QAF/Stream 1"));
  // A missing source copies nothing and raises nothing.
  QAF_copy_storage_data(path("missing.prt").c_str(), b.c_str());
  EXPECT_EQ(qaf_test::listing(want), without_clsid(qaf_test::ole_listings({temp}).at(temp)));
}

// ---- Through the folders: metadata, deletes and lent storages ----

// The bytes of a folder as a reader of the mode sees them; "" for none.
std::string folder_bytes(const std::string& part, const char* location, const char* mode = "RT") {
  QAF_folder_s* f = nullptr;
  if (QAF_open_folder(part.c_str(), location, mode, &f) != 0) return "";
  int length = 0;
  char* data = nullptr;
  EXPECT_EQ(0, QAF_ask_data(f, &length, &data));
  std::string out(data != nullptr ? data : "", (size_t)length);
  SM_free(data);
  EXPECT_EQ(0, QAF_close_folder(f));
  return out;
}

int write_folder(const std::string& part, const char* location, const char* mode,
                 const std::string& bytes) {
  QAF_folder_s* f = nullptr;
  int status = QAF_open_folder(part.c_str(), location, mode, &f);
  if (status != 0) return status;
  status = QAF_write_data(f, (int)bytes.size(), bytes.data());
  EXPECT_EQ(0, QAF_close_folder(f));
  return status;
}

std::vector<std::string> meta_folders(const std::string& part, int* status = nullptr) {
  int n = -1;
  char** names = (char**)1;
  const int s = QAF_meta_ask_folders(part.c_str(), &n, &names);
  if (status != nullptr) {
    *status = s;
  } else {
    EXPECT_EQ(0, s);
  }
  return qaf_test::take_names(n, names);
}

class Folders : public Queries {
 protected:
  void SetUp() override {
    Queries::SetUp();
    // The part as gsf made it, without a metadata folder.
    bare_ = path("bare.prt");
    Tree tree = kOld;
    tree.erase("qafmetadata");
    qaf_test::write_old_file(bare_, tree);
  }
  std::string xpath(const std::string& doc, const std::string& expr) {
    const std::string file = path("doc.xml");
    testkit::spit(file, doc);
    return testkit::run_line("/usr/bin/xmllint --xpath " + testkit::shell_quoted(expr) + " " +
                             file + " 2>/dev/null");
  }
  std::string bare_;
};

TEST_F(Folders, AWriteRecordsItsTimesInUtcAndAReaderFindsThem) {
  if (!testkit::have("/usr/bin/xmllint", "libxml2-utils")) return;
  const int before = CLOCK_gmt();
  ASSERT_EQ(0, write_folder(bare_, "images/new", "WT", "new"));
  ASSERT_EQ(0, write_folder(bare_, "images/gif", "NT", "gif"));
  const int after = CLOCK_gmt();
  EXPECT_EQ((std::vector<std::string>{"images/new", "images/gif"}), meta_folders(bare_));
  QAF_folder_stats_s* stats = nullptr;
  ASSERT_EQ(0, QAF_meta_ask_folder_stats(bare_.c_str(), "images/new", &stats));
  ASSERT_NE(nullptr, stats);
  EXPECT_STREQ("images/new", stats->location);
  EXPECT_LE(before, stats->create_time);
  EXPECT_GE(after, stats->modify_time);
  EXPECT_EQ(stats->create_time, stats->modify_time);
  const std::string doc = folder_bytes(bare_, "qafmetadata");
  EXPECT_EQ("2", xpath(doc, "count(/folderContents/folderProperties)"));
  EXPECT_EQ(testkit::run_ok("date -u -d @" + std::to_string(stats->modify_time) +
                            " +%Y-%m-%dT%H:%M:%S"),
            xpath(doc, "string(//folderProperties[@location='images/new']/modifyTime)"));
  QAF_meta_free_stats(stats);
  // An existing stream written for the first time gets a modify time only.
  ASSERT_EQ(0, write_folder(bare_, "images/preview", "WT", "p"));
  ASSERT_EQ(0, QAF_meta_ask_folder_stats(bare_.c_str(), "images/preview", &stats));
  ASSERT_NE(nullptr, stats);
  EXPECT_EQ(0, stats->create_time);
  EXPECT_LE(before, stats->modify_time);
  QAF_meta_free_stats(stats);
  // No entry is no error.
  stats = (QAF_folder_stats_s*)1;
  EXPECT_EQ(0, QAF_meta_ask_folder_stats(bare_.c_str(), "images/none", &stats));
  EXPECT_EQ(nullptr, stats);
  // Nothing reached the part file itself.
  EXPECT_EQ(0u, qaf_test::read_tree(bare_).count("qafmetadata"));
}

TEST_F(Folders, StoredMetadataThatIsNotOursFailsTheWriteAndStaysAsItWas) {
  // kOld's "qafmetadata" holds "<meta/>": a document, but not ours.
  for (int level : {0, 1}) {
    MACH__checking_level = level;
    const std::string part = path("meta" + std::to_string(level) + ".prt");
    qaf_test::write_old_file(part, kOld);
    EXPECT_EQ(3340000, write_folder(part, "images/gif", "W", "gif")) << level;
    EXPECT_EQ("gif", qaf_test::read_tree(part).at("images/gif"));
    EXPECT_EQ("<meta/>", qaf_test::read_tree(part).at("qafmetadata"));
    int s = 0;
    EXPECT_TRUE(meta_folders(part, &s).empty());
    EXPECT_EQ(3340000, s);
    QAF_folder_stats_s* stats = (QAF_folder_stats_s*)1;
    EXPECT_EQ(3340000, QAF_meta_ask_folder_stats(part.c_str(), "images/gif", &stats));
    EXPECT_EQ(nullptr, stats);
    // A stream that does not parse at all gives the parser's status.
    ASSERT_EQ(0, write_folder(part, "qafmetadata", "W", "<folderContents><x"));
    const int parsed = write_folder(part, "images/gif", "W", "again");
    EXPECT_NE(0, parsed);
    EXPECT_NE(3340000, parsed);
    EXPECT_EQ("<folderContents><x", qaf_test::read_tree(part).at("qafmetadata"));
  }
  MACH__checking_level = 0;
}

TEST_F(Folders, FoldersOfABookmarkOrAPartWithoutMetadata) {
  // A bookmark is never opened: a missing one gives no folders either.
  int s = -1;
  EXPECT_TRUE(meta_folders(path("missing.bkm"), &s).empty());
  EXPECT_EQ(0, s);
  EXPECT_TRUE(meta_folders(bare_, &s).empty());
  EXPECT_EQ(3315002, s);
  const std::string plain = path("plain.prt");
  testkit::spit(plain, std::string(600, 'x'));
  EXPECT_TRUE(meta_folders(plain, &s).empty());
  EXPECT_NE(0, s);
}

TEST_F(Folders, ATransactedDeleteDropsTheMetadataByComponentAndHidesTheFolderUntilSaved) {
  for (const char* location : {"images/pre", "images/preview", "images/drawings/s2", "images/gif"})
    ASSERT_EQ(0, write_folder(bare_, location, "WT", location)) << location;
  EXPECT_EQ(0, QAF_delete_folder(bare_.c_str(), "images/pre"));
  EXPECT_EQ((std::vector<std::string>{"images/preview", "images/drawings/s2", "images/gif"}),
            meta_folders(bare_));
  EXPECT_EQ(0, QAF_delete_folder(bare_.c_str(), "images/drawings/"));
  EXPECT_EQ((std::vector<std::string>{"images/preview", "images/gif"}), meta_folders(bare_));
  EXPECT_EQ((std::vector<int>{0, 0, 8}), exists(bare_, "images/drawings/s1/preview"));
  EXPECT_EQ((std::vector<int>{0, 1, 1 | 4}), exists(bare_, "images/preview"));
  // The part file still holds the folder.
  EXPECT_EQ(1u, qaf_test::read_tree(bare_).count("images/drawings/s1/preview"));
  EXPECT_EQ(3315007, QAF_delete_folder(nullptr, "x"));
  EXPECT_EQ(3315006, QAF_delete_folder(bare_.c_str(), nullptr));
}

TEST_F(Folders, AnImmediateDeleteTakesTheElementNowAndCreatesNothingWhenItIsMissing) {
  const std::string before = testkit::slurp(part_);
  // Missing along the way: 3315002 and the file as it was, byte for byte.
  for (const char* location : {"images/none/x", "none/x", "images/drawings/s3", "images/gif/x"}) {
    EXPECT_EQ(3315002, QAF_delete_folder_immediate(part_.c_str(), location)) << location;
    EXPECT_TRUE(before == testkit::slurp(part_)) << location;
  }
  EXPECT_EQ(0, QAF_delete_folder_immediate(part_.c_str(), "images/drawings/s2"));
  EXPECT_EQ(0, QAF_delete_folder_immediate(part_.c_str(), "Drawing QAF"));
  Tree want = kOld;
  want.erase("images/drawings/s2");
  want.erase("Drawing QAF/Stream 1");
  EXPECT_EQ(want, qaf_test::read_tree(part_));
  // Neither the metadata nor any node tree is touched.
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part_.c_str()));
  EXPECT_EQ("<meta/>", qaf_test::read_tree(part_).at("qafmetadata"));
  EXPECT_EQ(3315006, QAF_delete_folder_immediate(part_.c_str(), nullptr));
}

TEST_F(Folders, ALentStorageServesTheFoldersAndOutlivesThem) {
  CFI__struct_store_s* root = CFI_open_storage_file(part_.c_str(), "R");
  ASSERT_NE(nullptr, root);
  QAF_folder_s* lent = QAF_notify_open_cfi_storage(root, part_.c_str());
  ASSERT_NE(nullptr, lent);
  EXPECT_EQ("GIF89a old", folder_bytes(part_, "images/gif", "R"));
  int n = 0;
  char** names = nullptr;
  EXPECT_EQ(0, QAF_ask_streams_in_folder(part_.c_str(), "images/drawings", &n, &names));
  ASSERT_EQ(1, n);
  EXPECT_STREQ("images/drawings/s2", names[0]);
  SM_free(names[0]);
  SM_free(names);
  QAF_notify_close_cfi_storage(lent);
  // The host's storage is still open and its own.
  EXPECT_TRUE(CFI_ask_if_storage_child_exists(root, "images", nullptr));
  EXPECT_EQ(0, CFI_close_storage(root));
  EXPECT_EQ(nullptr, QAF_notify_open_cfi_storage(nullptr, part_.c_str()));
  QAF_notify_close_cfi_storage(nullptr);
}

TEST_F(Folders, EndToEndTransactedWritesAndDeletesReachThePartWhenItIsWritten) {
  if (!testkit::have("/usr/bin/xmllint", "libxml2-utils")) return;
  ASSERT_EQ(0, write_folder(bare_, "images/preview", "WT", "new preview"));
  ASSERT_EQ(0, write_folder(bare_, "images/drawings/s3", "WT", "sheet three"));
  ASSERT_EQ(0, QAF_delete_folder(bare_.c_str(), "images/drawings"));
  ASSERT_EQ(0, write_folder(bare_, "images/drawings/s4", "NT", "sheet four"));
  ASSERT_EQ(0, write_folder(bare_, "Drawing QAF/Stream 1", "NT", "new annotations"));
  const std::string temp = QAF_ask_transactions_filename(bare_.c_str());
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(bare_.c_str(), 2, 3);
  ASSERT_NE(nullptr, pfs);
  EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  EXPECT_FALSE(testkit::exists(temp));
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(bare_.c_str()));
  Tree want = kOld;
  want.erase("images/drawings/s1/preview");
  want.erase("images/drawings/s2");
  want["images/preview"] = "new preview";
  want["images/drawings/s4"] = "sheet four";
  want["Drawing QAF/Stream 1"] = "new annotations";
  const Tree got = qaf_test::read_tree(bare_);
  want["qafmetadata"] = got.count("qafmetadata") ? got.at("qafmetadata") : "";
  // The part's own storages are the part-file layer's to write; the folders are compared.
  auto folders_only = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      const std::string path = l.substr(2);
      const std::string top = path.substr(0, path.find('/'));
      if (l.rfind("CLSID ", 0) != 0 && !QAF__is_part_storage(top.c_str())) out.push_back(l);
    }
    return out;
  };
  EXPECT_EQ(folders_only(qaf_test::listing(want)),
            folders_only(qaf_test::ole_listings({bare_}).at(bare_)));
  // The metadata names exactly the folders written and still there.
  const std::string doc = want["qafmetadata"];
  EXPECT_EQ("3", xpath(doc, "count(/folderContents/folderProperties)"));
  EXPECT_EQ((std::vector<std::string>{"images/preview", "images/drawings/s4", "Drawing QAF/Stream 1"}),
            meta_folders(bare_));
}

}  // namespace
