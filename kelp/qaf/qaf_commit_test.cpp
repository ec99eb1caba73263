// The commit of transacted folder data into a part file being written: a new file from the old
// one (as a save under the part's name through a temporary file does), the part file updated in
// place, and the exported commit; every result read back by Debian's olefile.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/qaf/qaf_pfedit_private.h"
#include "kelp/qaf/qaf_testutil.h"
#include "testkit/files.h"

namespace {

using qaf_test::kPartStream;
using qaf_test::QafTest;
using qaf_test::Tree;

// In a delete, bytes is ignored; the tables below leave it empty.
struct Op {
  bool write;  // else delete
  std::string location;
  std::string bytes;
};

// The ole listings end with a CLSID line that qaf_test::listing never produces, so it has to go
// before the two can be compared.
std::vector<std::string> without_clsid(std::vector<std::string> lines) {
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("CLSID ", 0) == 0; }),
              lines.end());
  return lines;
}

// What the commit writes into a new file: the part's own storages are left to the part-file
// layer.
Tree without_part(Tree tree) {
  // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
  // forward only when an entry stays.
  for (auto it = tree.begin(); it != tree.end();) {
    // Only the topmost name decides: "DFA/data" gives "DFA". For a location without a slash find
    // returns npos and substr keeps the whole name, so "qafmetadata" is tested as it stands.
    const std::string top = it->first.substr(0, it->first.find('/'));
    if (QAF__is_part_storage(top.c_str()))
      it = tree.erase(it);
    else
      ++it;
  }
  return tree;
}

// Both helpers call the internal commit, which leaves the map and the transaction file in place; a
// test that wants them gone has to call QAF__release_transacted_data itself.
class CommitTest : public QafTest {
 protected:
  // The part written anew into out from the old file at part, keeping the transacted data.
  int commit_new(const std::string& part, const std::string& out) {
    CFI__struct_store_s* source = CFI_open_storage_file(part.c_str(), "R");
    CFI__struct_store_s* write = CFI_open_storage_file(out.c_str(), "N");
    // Starting at -1 lets a commit that raises show up in the caller's check of the status as
    // well, since the assignment in the lambda is then never reached.
    int status = -1;
    const int code = testkit::raised([&] { status = QAF__commit_for_close(part.c_str(), source, write, false); }).code;
    // The closes come after raised() has caught any error, so both storages are closed even when
    // the commit fails, and the output is complete before a test reads it.
    EXPECT_EQ(0, CFI_close_storage(write));
    EXPECT_EQ(0, CFI_close_storage(source));
    EXPECT_EQ(0, code);
    return status;
  }
  // The part file updated in place.
  int commit_in_place(const std::string& part) {
    CFI__struct_store_s* write = CFI_open_storage_file(part.c_str(), "W");
    int status = -1;
    // No source storage is passed: the old elements are already in the storage being written, and
    // the last argument tells the commit so.
    const int code = testkit::raised([&] { status = QAF__commit_for_close(part.c_str(), nullptr, write, true); }).code;
    EXPECT_EQ(0, CFI_close_storage(write));
    EXPECT_EQ(0, code);
    return status;
  }
  // The order of the operations counts. A write after a delete of the storage above it leaves only
  // the new stream there, while the opposite order leaves nothing.
  void apply(const std::string& part, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      if (op.write)
        qaf_test::transacted_write(part, op.location, op.bytes);
      else
        qaf_test::transacted_delete(part, op.location);
    }
  }
};

// The shapes the cases need are all here: streams at the top and up to three storages deep, a
// storage (s1) beside a stream (s2) under the same parent, and the part's own ZR_PART and DFA,
// which make the expected new file differ from the expected in-place one.
const Tree kOld = {
    {kPartStream, "part data"},
    {"images/gif", "GIF89a old"},
    {"images/preview", "old preview"},
    {"images/drawings/s1/preview", "sheet one"},
    {"images/drawings/s2", "sheet two"},
    {"qafmetadata", "<meta/>"},
    {"Drawing QAF/Stream1", "annotations"},
    {"DFA/data", "features"},
};

// The ops go through the library while expect makes the same change by hand on a copy of kOld, so
// the two results are reached independently.
struct CommitCase {
  const char* name;
  std::vector<Op> ops;
  std::function<void(Tree*)> expect;  // from kOld
};

// An operation is {write, location, bytes}. When adding a case, expect must describe the whole
// tree after all operations, with the part's own storages still in it; the test strips those for
// the new file.
std::vector<CommitCase> commit_cases() {
  return {
      {"no map: every folder copied", {}, [](Tree*) {}},
      {"delete images", {{false, "images", ""}},
       [](Tree* t) { qaf_test::model_delete(t, "images"); }},
      {"delete images/gif keeps the rest of images", {{false, "images/gif", ""}},
       [](Tree* t) { t->erase("images/gif"); }},
      {"write images/preview rebuilds images", {{true, "images/preview", "new preview"}},
       [](Tree* t) { (*t)["images/preview"] = "new preview"; }},
      {"a storage whose every child was deleted is not written",
       {{false, "images/drawings/s1", ""}, {false, "images/drawings/s2", ""}},
       [](Tree* t) { qaf_test::model_delete(t, "images/drawings"); }},
      {"delete and write again drops the old children",
       {{false, "images/drawings", ""}, {true, "images/drawings/s3", "three"}},
       [](Tree* t) {
         // This takes out s1/preview and s2, so s3 ends up as the only child of images/drawings.
         qaf_test::model_delete(t, "images/drawings");
         (*t)["images/drawings/s3"] = "three";
       }},
      {"a new top-level folder", {{true, "Drawing QAF/Stream2", "more"}},
       [](Tree* t) { (*t)["Drawing QAF/Stream2"] = "more"; }},
      {"an empty stream", {{true, "qafmetadata", ""}}, [](Tree* t) { (*t)["qafmetadata"] = ""; }},
      {"a stream written where the old file has a storage",
       {{true, "images/drawings/s1", "a stream now"}},
       [](Tree* t) {
         // The old entry is keyed "images/drawings/s1/preview". Without this delete the model
         // would hold s1 both as a stream and as a storage, which no file can.
         qaf_test::model_delete(t, "images/drawings/s1");
         (*t)["images/drawings/s1"] = "a stream now";
       }},
      {"a storage written where the old file has a stream",
       {{true, "images/gif/inner", "inside"}},
       [](Tree* t) {
         // Erasing the single key is enough, as images/gif is a stream with nothing below it.
         t->erase("images/gif");
         (*t)["images/gif/inner"] = "inside";
       }},
      {"the fuzz target's changes",
       {{false, "images", ""}, {false, "Drawing QAF", ""}, {false, "ZR_PART/ZR_PART", ""},
        {true, "images/preview", "p"}, {true, "images/drawings/s1", "s"},
        {true, "images/gif/inner", "i"}, {true, "qafmetadata", "m"}},
       [](Tree* t) {
         // The delete of ZR_PART/ZR_PART has no counterpart in the model: the part stream is
         // expected to survive the update in place, and without_part drops it from the tree wanted
         // of the new file.
         qaf_test::model_delete(t, "images");
         // Nothing is written below Drawing QAF afterwards, so the whole storage has to be absent
         // from both results.
         qaf_test::model_delete(t, "Drawing QAF");
         (*t)["images/preview"] = "p";
         (*t)["images/drawings/s1"] = "s";
         (*t)["images/gif/inner"] = "i";
         (*t)["qafmetadata"] = "m";
       }},
      // Sequences where marking the path modified would bring deleted elements back.
      {"a delete below a deleted storage deletes nothing more",
       {{false, "images", ""}, {false, "images/preview", ""}},
       [](Tree* t) { qaf_test::model_delete(t, "images"); }},
      {"a second write after a delete still drops the old elements",
       {{false, "images", ""}, {true, "images/preview", "p"}, {true, "images/gif", "g"}},
       [](Tree* t) {
         // images/drawings is the telltale here: neither write names it, so it must stay gone,
         // with s1 and s2, after the second write as well as the first.
         qaf_test::model_delete(t, "images");
         (*t)["images/preview"] = "p";
         (*t)["images/gif"] = "g";
       }},
      {"a write below two deleted storages",
       {{false, "images/drawings", ""}, {false, "images", ""}, {true, "images/drawings/s3", "t"}},
       [](Tree* t) {
         // Deleting images covers images/drawings too, so one model step stands for both deletes;
         // s3 is then all that is left below images.
         qaf_test::model_delete(t, "images");
         (*t)["images/drawings/s3"] = "t";
       }},
      {"a storage written anew below a dropped one has no old elements",
       {{false, "images", ""}, {true, "images/drawings/s2", "two"}},
       [](Tree* t) {
         // s2 comes back with the new bytes "two" instead of "sheet two", and s1, which was not
         // written again, must not reappear beside it.
         qaf_test::model_delete(t, "images");
         (*t)["images/drawings/s2"] = "two";
       }},
  };
}

// Each case runs on two identical part files, a for the new file and b for the update in place,
// because the in-place commit changes the file it starts from. The results are gathered and handed
// to olefile together after the loop.
TEST_F(CommitTest, EachCaseWritesTheModelsTreeNewAndInPlace) {
  std::vector<std::string> files;
  std::vector<Tree> wants;
  int k = 0;
  for (const CommitCase& c : commit_cases()) {
    SCOPED_TRACE(c.name);
    const std::string a = path("a" + std::to_string(k) + ".prt");
    const std::string b = path("b" + std::to_string(k) + ".prt");
    const std::string out = path("a" + std::to_string(k) + ".out");
    ++k;
    qaf_test::write_old_file(a, kOld);
    qaf_test::write_old_file(b, kOld);
    apply(a, c.ops);
    apply(b, c.ops);
    Tree want = kOld;
    c.expect(&want);
    EXPECT_EQ(0, commit_new(a, out));
    EXPECT_EQ(0, commit_in_place(b));
    // The transacted data stays until the file is in place.
    if (!c.ops.empty()) {
      // Passing false asks for an existing map without making one. The case with no operations
      // never got a map, which is why it is left out here.
      QAF_file_map_s* map = QAF__ask_file_map(a.c_str(), false, nullptr);
      ASSERT_NE(nullptr, map);
      EXPECT_TRUE(testkit::exists(QAF__file_map_temp_filename(map)));
      // The name is copied while the map still exists; after the release the lookup gives null and
      // the name could no longer be asked for.
      const std::string temp = QAF__file_map_temp_filename(map);
      QAF__release_transacted_data(a.c_str());
      EXPECT_EQ(nullptr, QAF__ask_file_map(a.c_str(), false, nullptr));
      EXPECT_FALSE(testkit::exists(temp));
    }
    // files and wants grow in step, so index i in the loop below pairs a file with its tree.
    // Always push to both.
    files.push_back(out);
    wants.push_back(without_part(want));
    files.push_back(b);
    wants.push_back(want);
  }
  // One call for all files starts Python once instead of once per case.
  const auto ole = qaf_test::ole_listings(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    // A file the script did not report would make at() throw, so its presence is asserted first.
    ASSERT_EQ(1u, ole.count(files[i]));
    EXPECT_EQ(qaf_test::listing(wants[i]), without_clsid(ole.at(files[i])));
  }
}

// Writing the part file through the part-file layer commits its transacted folders, a new
// version and an update in place alike, and releases them once the file is in place.
TEST_F(CommitTest, WritingThePartFileCommitsItsFoldersAndReleasesThem) {
  // Each mode gets a part file of its own, so the second round starts from kOld and without a map
  // left by the first.
  for (const int mode : {3, 5}) {
    SCOPED_TRACE(mode);
    const std::string a = path("written" + std::to_string(mode) + ".prt");
    qaf_test::write_old_file(a, kOld);
    apply(a, {{true, "images/preview", "new preview"}, {false, "Drawing QAF", ""}});
    QAF_file_map_s* map = QAF__ask_file_map(a.c_str(), false, nullptr);
    ASSERT_NE(nullptr, map);
    // Taken before the close, since by the time that returns the map is expected to be gone.
    const std::string temp = QAF__file_map_temp_filename(map);
    PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(a.c_str(), 2, mode);
    ASSERT_NE(nullptr, pfs);
    EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
    const Tree got = qaf_test::read_tree(a);
    Tree want = kOld;
    want["images/preview"] = "new preview";
    qaf_test::model_delete(&want, "Drawing QAF");
    // The part's own storages are the part-file layer's to write.
    for (const auto& [location, bytes] : without_part(want)) {
      // Only the wanted locations are looked up, not the trees compared whole, because what the
      // part-file layer puts into its own storages is not modelled here.
      ASSERT_EQ(1u, got.count(location)) << location;
      EXPECT_EQ(bytes, got.at(location)) << location;
    }
    // The loop above would not notice a stream too many, so the deleted one is checked by name.
    EXPECT_EQ(0u, got.count("Drawing QAF/Stream1"));
    EXPECT_EQ(nullptr, QAF__ask_file_map(a.c_str(), false, nullptr));
    EXPECT_FALSE(testkit::exists(temp));
  }
}

// Unlike QAF__commit_for_close, which the fixture uses, the exported function also releases the
// map and the transaction file after a successful commit.
TEST_F(CommitTest, TheExportedCommitReleasesTheTransactedDataAndANullWriteStorageDoesNothing) {
  const std::string a = path("a.prt"), out = path("a.out");
  qaf_test::write_old_file(a, kOld);
  qaf_test::transacted_write(a, "images/gif", "new gif");
  QAF_file_map_s* map = QAF__ask_file_map(a.c_str(), false, nullptr);
  const std::string temp = QAF__file_map_temp_filename(map);
  // With no storage to write to, the call still returns 0, and the same map must be found
  // afterwards, so the pending data is not lost.
  EXPECT_EQ(0, QAF_commit_transacted_data(a.c_str(), nullptr, nullptr));
  EXPECT_EQ(map, QAF__ask_file_map(a.c_str(), false, nullptr));
  CFI__struct_store_s* source = CFI_open_storage_file(a.c_str(), "R");
  CFI__struct_store_s* write = CFI_open_storage_file(out.c_str(), "N");
  EXPECT_EQ(0, QAF_commit_transacted_data(a.c_str(), source, write));
  EXPECT_EQ(0, CFI_close_storage(write));
  EXPECT_EQ(0, CFI_close_storage(source));
  EXPECT_EQ(nullptr, QAF__ask_file_map(a.c_str(), false, nullptr));
  EXPECT_FALSE(testkit::exists(temp));
  // Everything in kOld that was not touched is copied from source, so the new file holds more than
  // the one written stream.
  Tree want = without_part(kOld);
  want["images/gif"] = "new gif";
  EXPECT_EQ(want, qaf_test::read_tree(out));
}

// A map whose transaction file was never created (a delete whose metadata update failed, or
// only deletes): its deletes are committed; modified marks without data keep the old bytes.
TEST_F(CommitTest, AMapWithoutItsTransactionFileCommitsItsDeletes) {
  // The two cases differ only in whether the reserved temporary file still exists when the commit
  // runs; the expected result is the same.
  const struct {
    const char* name;
    bool remove_reservation;
  } cases[] = {{"the empty reservation", false}, {"no file at all", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = path(std::string("a") + (c.remove_reservation ? "1" : "0") + ".prt");
    const std::string out = a + ".out";
    qaf_test::write_old_file(a, kOld);
    // A transacted delete only marks the map and writes no data, so the temporary file stays the
    // empty reservation.
    qaf_test::transacted_delete(a, "images/gif");
    QAF_file_map_s* map = QAF__ask_file_map(a.c_str(), false, nullptr);
    // The mark claims new data that was never written. The commit has to fall back on the old
    // stream, so qafmetadata must come out as "<meta/>".
    QAF__file_map_set_node_status(map, "qafmetadata", QAF_NODE_MODIFIED);
    const std::string temp = QAF__file_map_temp_filename(map);
    if (c.remove_reservation) {
      // The unlink must succeed, which also shows that the reservation was there after nothing but
      // a delete.
      ASSERT_EQ(0, unlink(temp.c_str()));
    }
    CFI__struct_store_s* source = CFI_open_storage_file(a.c_str(), "R");
    CFI__struct_store_s* write = CFI_open_storage_file(out.c_str(), "N");
    int status = -1;
    EXPECT_EQ(0, testkit::raised([&] { status = QAF_commit_transacted_data(a.c_str(), source, write); }).code);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, CFI_close_storage(write));
    EXPECT_EQ(0, CFI_close_storage(source));
    Tree want = without_part(kOld);
    // Only images/gif goes; qafmetadata stays in the wanted tree despite its modified mark.
    want.erase("images/gif");
    EXPECT_EQ(want, qaf_test::read_tree(out));
    EXPECT_FALSE(testkit::exists(temp));
  }
}

// A failed commit must lose nothing: the map and the file stay, so the caller can try again once
// the cause is gone.
TEST_F(CommitTest, AFailingCommitKeepsTheMapAndTheTransactionFile) {
  const std::string a = path("a.prt"), out = path("a.out");
  qaf_test::write_old_file(a, kOld);
  qaf_test::transacted_write(a, "images/gif", "new gif");
  QAF_file_map_s* map = QAF__ask_file_map(a.c_str(), false, nullptr);
  const std::string temp = QAF__file_map_temp_filename(map);
  // Kept to undo the damage below. The 600 bytes of 'x' are longer than the 512-byte header of a
  // compound file but do not begin with its signature.
  const std::string saved = testkit::slurp(temp);
  // The transaction file damaged: not a compound file any more.
  testkit::spit(temp, std::string(600, 'x'));
  CFI__struct_store_s* source = CFI_open_storage_file(a.c_str(), "R");
  CFI__struct_store_s* write = CFI_open_storage_file(out.c_str(), "N");
  const int code = testkit::raised([&] { QAF_commit_transacted_data(a.c_str(), source, write); }).code;
  EXPECT_NE(0, code);
  // The results of these closes are left unchecked, since the test makes no claim about an output
  // whose commit failed.
  CFI_close_storage(write);
  CFI_close_storage(source);
  EXPECT_EQ(map, QAF__ask_file_map(a.c_str(), false, nullptr));
  EXPECT_TRUE(testkit::exists(temp));
  // Repaired, the same data commits.
  testkit::spit(temp, saved);
  // Both storages were closed after the failure, so the second try opens them afresh and does not
  // go on from the half-written output.
  source = CFI_open_storage_file(a.c_str(), "R");
  write = CFI_open_storage_file(out.c_str(), "N");
  EXPECT_EQ(0, QAF_commit_transacted_data(a.c_str(), source, write));
  CFI_close_storage(write);
  CFI_close_storage(source);
  EXPECT_EQ("new gif", qaf_test::read_tree(out).at("images/gif"));
}

// File a holds just the part's own ZR_PART and DFA and must give false; the images storage added
// in b is enough to give true.
TEST_F(CommitTest, UnloadedStoragesAreChildrenOtherThanThePartsOwn) {
  const std::string a = path("a.prt"), b = path("b.prt");
  qaf_test::write_old_file(a, {{kPartStream, "x"}, {"DFA/data", "y"}});
  qaf_test::write_old_file(b, {{kPartStream, "x"}, {"DFA/data", "y"}, {"images/gif", "z"}});
  CFI__struct_store_s* sa = CFI_open_storage_file(a.c_str(), "R");
  CFI__struct_store_s* sb = CFI_open_storage_file(b.c_str(), "R");
  EXPECT_FALSE(QAF_ask_has_unloaded_storages(sa));
  EXPECT_TRUE(QAF_ask_has_unloaded_storages(sb));
  CFI_close_storage(sa);
  CFI_close_storage(sb);
}

// The tree starts with only images and images/preview; the sync has to add a node for each other
// element it meets in the old file, with a status that depends on where the element sits.
TEST_F(CommitTest, SyncWithAGsfTreeMarksWhatTheOldFileHolds) {
  const std::string a = path("a.prt");
  qaf_test::write_old_file(a, kOld);
  QAF_ss_node_s* root = QAF__ss_node_create(nullptr);
  bool added = false;
  QAF_ss_node_s* images = QAF__ss_node_find_or_add_child(root, "images", &added);
  // Under a parent with this status, old elements the tree did not know come out as 1 (gif,
  // drawings); directly below the root they come out as 0, or 3 for the part's own storages.
  QAF__ss_node_set_status(images, QAF_NODE_DELETE_NON_MODIFIED, false);
  QAF__ss_node_set_status(QAF__ss_node_find_or_add_child(images, "preview", nullptr), 2, false);
  CFI__struct_store_s* s = CFI_open_storage_file(a.c_str(), "R");
  QAF__ss_node_sync_with_storage(root, s, false);
  CFI_close_storage(s);
  const std::pair<const char*, int> want[] = {
      {"ZR_PART", 3}, {"DFA", 3}, {"qafmetadata", 0}, {"Drawing QAF", 0}, {"images", 2}};
  for (const auto& [name, status] : want) {
    QAF_ss_node_s* n = QAF__ss_node_find_child(root, name);
    ASSERT_NE(nullptr, n) << name;
    EXPECT_EQ(status, QAF__ss_node_status(n)) << name;
    // images had a child before the sync. The other top-level storages get a bare node: the sync
    // does not go down into them.
    if (std::string(name) != "images") {
      EXPECT_EQ(nullptr, QAF__ss_node_children(n)) << name;
    }
  }
  // preview had its status before the sync and keeps it, although the old file holds a stream of
  // that name.
  EXPECT_EQ(2, QAF__ss_node_status(QAF__ss_node_find_child(images, "preview")));
  EXPECT_EQ(1, QAF__ss_node_status(QAF__ss_node_find_child(images, "gif")));
  QAF_ss_node_s* drawings = QAF__ss_node_find_child(images, "drawings");
  EXPECT_EQ(1, QAF__ss_node_status(drawings));
  // The old drawings storage holds s1 and s2, yet no nodes are made for them; the status of
  // drawings stands for all that is below it.
  EXPECT_EQ(nullptr, QAF__ss_node_children(drawings));
  OM_delete_object(root);
}

// ---- The model: random transacted writes and deletes over a small set of locations ----

TEST_F(CommitTest, RandomWritesAndDeletesGiveTheModelsTreeNewAndInPlace) {
  // The order matters: the first six are streams and the last three storages, and the index below
  // relies on it. No stream location lies below another, so a write never has to replace a storage
  // by a stream or the reverse.
  const char* const locations[] = {"images/gif", "images/preview", "images/drawings/s1",
                                   "images/drawings/s2", "qafmetadata", "Drawing QAF/Stream1",
                                   "images", "images/drawings", "Drawing QAF"};
  const Tree old = {{kPartStream, "part"},           {"images/gif", "g0"},
                    {"images/drawings/s1", "d1"},    {"qafmetadata", "m0"},
                    {"Drawing QAF/Stream1", "q0"}};
  // The fixed seed gives the same sequence on every run, so a failing run can be repeated. An
  // added or removed rng call changes all that follow.
  std::mt19937 rng(4711);
  std::vector<std::string> files;
  std::vector<Tree> wants;
  for (int run = 0; run < 24; ++run) {
    const std::string a = path("m" + std::to_string(run) + ".prt");
    const std::string b = path("n" + std::to_string(run) + ".prt");
    const std::string out = a + ".out";
    qaf_test::write_old_file(a, old);
    qaf_test::write_old_file(b, old);
    Tree model = old;
    // Between one and eight operations, so no run is without a map.
    const int n_ops = 1 + (int)(rng() % 8);
    std::string trace;
    for (int i = 0; i < n_ops; ++i) {
      // Writes go to stream locations only; deletes to any.
      const bool write = rng() % 3 != 0;
      // A write draws from indexes 0 to 5, a delete from 0 to 8; a delete drawing 7 takes the
      // whole of images/drawings.
      const std::string loc = locations[rng() % (write ? 6 : 9)];
      // Run and operation number make the bytes differ between operations, so stale data is
      // noticed: run 2, operation 1 writes "r2o1" and then 0 to 699 times 'b'.
      const std::string bytes = "r" + std::to_string(run) + "o" + std::to_string(i) +
                                std::string(rng() % 700, (char)('a' + i));
      trace += (write ? " W " : " D ") + loc;
      for (const std::string& part : {a, b}) {
        if (write)
          qaf_test::transacted_write(part, loc, bytes);
        else
          qaf_test::transacted_delete(part, loc);
      }
      if (write)
        qaf_test::model_write(&model, loc, bytes);
      else
        qaf_test::model_delete(&model, loc);
    }
    // Set only now, when the trace lists all operations, so a mismatch below names the sequence
    // that led to it.
    SCOPED_TRACE("run " + std::to_string(run) + ":" + trace);
    EXPECT_EQ(0, commit_new(a, out));
    EXPECT_EQ(0, commit_in_place(b));
    QAF__release_transacted_data(a.c_str());
    QAF__release_transacted_data(b.c_str());
    // The results are read here through the library's own reader and once more by olefile after
    // the loop, so an error shared by the library's writer and reader would still show.
    EXPECT_EQ(without_part(model), qaf_test::read_tree(out));
    EXPECT_EQ(model, qaf_test::read_tree(b));
    files.push_back(out);
    wants.push_back(without_part(model));
    files.push_back(b);
    wants.push_back(model);
  }
  const auto ole = qaf_test::ole_listings(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ASSERT_EQ(1u, ole.count(files[i]));
    EXPECT_EQ(qaf_test::listing(wants[i]), without_clsid(ole.at(files[i])));
  }
}

}  // namespace
