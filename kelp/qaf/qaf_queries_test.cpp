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
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/qaf/qaf_queries_private.h"
#include "kelp/qaf/qaf_testutil.h"
#include "testkit/files.h"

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
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(names[i]);
      SM_free(names[i]);
    }
    if (n == 0) {
      EXPECT_EQ(nullptr, names);
    }
    SM_free(names);
    return out;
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
  // "Drawing QAF" had changes of its own, so it comes from them alone.
  EXPECT_EQ(1u, got.count("Drawing QAF/Stream 2"));
  EXPECT_EQ(0u, got.count("Drawing QAF/Stream 1"));
  for (const char* location : {"images/gif", "images/drawings/s1/preview", "qafmetadata"}) {
    ASSERT_EQ(1u, got.count(location)) << location;
    EXPECT_EQ(kOld.at(location), got.at(location));
  }
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(b.c_str()));
  EXPECT_FALSE(testkit::exists(temp));
  // The old part is as it was.
  EXPECT_EQ(kOld, qaf_test::read_tree(part_));
}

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
  for (const char* location : {"qafmetadata", "Drawing QAF/Stream 1"})
    want[location] = kOld.at(location);
  EXPECT_EQ(qaf_test::listing(want), without_clsid(ole.at(temp)));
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

}  // namespace
