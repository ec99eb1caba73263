// The transacted state of a part (its node tree, transaction file and file map) against what a
// user was promised: what "RT" and "WT" see, what a save writes, after failed writes, opens,
// copies and commits, deletes, saves under a new name, and parts reached under two names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "kelp/error/error.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_edit_fixtures.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/qaf/qaf_testutil.h"
#include "platform/cfb/cfb.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace qaf_test {
namespace {

namespace inject = cfb::testonly;

constexpr int kMediumFull = 1021112;

class Transacted : public QafTest {
 protected:
  void SetUp() override {
    QafTest::SetUp();
    // Writes record their times in the metadata document, through the run-time XML library.
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
  }
  void TearDown() override {
    inject::reset();
    QafTest::TearDown();
  }

  QAF_folder_s* open(const std::string& part, const char* location, const char* mode,
                     int expect = 0) {
    QAF_folder_s* folder = nullptr;
    EXPECT_EQ(expect, QAF_open_folder(part.c_str(), location, mode, &folder))
        << location << " " << mode;
    return folder;
  }
  static std::string data(QAF_folder_s* folder) { return folder_data(folder); }
  // What "RT" gives: the status and the bytes.
  std::pair<int, std::string> read_rt(const std::string& part, const char* location) {
    QAF_folder_s* folder = nullptr;
    const int status = QAF_open_folder(part.c_str(), location, "RT", &folder);
    if (status != 0) return {status, ""};
    std::string bytes = data(folder);
    EXPECT_EQ(0, QAF_close_folder(folder));
    return {0, bytes};
  }
  void write(const std::string& part, const char* location, const char* mode,
             const std::string& bytes) {
    QAF_folder_s* folder = open(part, location, mode);
    ASSERT_NE(nullptr, folder);
    EXPECT_EQ(0, QAF_write_data(folder, (int)bytes.size(), bytes.data()));
    EXPECT_EQ(0, QAF_close_folder(folder));
  }
  // The commit of the part's transacted data into a new file, the part as its source; the
  // code raised (0 for none) and what the new file holds.
  int commit_into(const std::string& part, const std::string& out) {
    CFI__struct_store_s* source = CFI_open_storage_file(part.c_str(), "R");
    CFI__struct_store_s* target = CFI_open_storage_file(out.c_str(), "N");
    int status = -1;
    const int code = testkit::raised_quietly(
        [&] { status = QAF_commit_transacted_data(part.c_str(), source, target); });
    EXPECT_EQ(0, CFI_close_storage(target));
    EXPECT_EQ(0, CFI_close_storage(source));
    return code != 0 ? code : status;
  }
  Tree commit_new(const std::string& part) {
    const std::string out = path("out" + std::to_string(++outs_) + ".prt");
    EXPECT_EQ(0, commit_into(part, out));
    return read_tree(out);
  }
  static std::string at(const Tree& tree, const char* location) {
    const auto it = tree.find(location);
    return it == tree.end() ? "(none)" : it->second;
  }
  // A save of the part by the part-file layer, a new version written in place of the old.
  static void save(const std::string& part) {
    PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(part.c_str(), 2, 3);
    ASSERT_NE(nullptr, pfs);
    const std::string bytes = "new part data";
    ASSERT_EQ(bytes.size(), CFI_write_to_stream(pfs->current_stream, (unsigned)bytes.size(),
                                                bytes.data()));
    EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
  }

  int outs_ = 0;
};

// A failed commit leaves the transacted state as it was: untouched folders still read from the
// part, and a second commit writes everything.
TEST_F(Transacted, AFailedCommitLeavesTheTreeAsItWas) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"},
                        {"images/preview", "PREVIEW"},
                        {"images/gif", "GIF89a"},
                        {"notes", "NOTES"}});
  write(part, "images/gif", "WT", "new gif");
  inject::fail_next(inject::Op::create_element, 1, cfb::STG_E_MEDIUMFULL);
  EXPECT_EQ(kMediumFull, commit_into(part, path("failed.prt")));
  inject::reset();
  ASSERT_NE(nullptr, QAF_ask_transactions_filename(part.c_str()));
  EXPECT_EQ(std::make_pair(0, std::string("PREVIEW")), read_rt(part, "images/preview"));
  EXPECT_EQ(std::make_pair(0, std::string("NOTES")), read_rt(part, "notes"));
  EXPECT_EQ(std::make_pair(0, std::string("new gif")), read_rt(part, "images/gif"));
  const Tree out = commit_new(part);
  EXPECT_EQ("PREVIEW", at(out, "images/preview"));
  EXPECT_EQ("NOTES", at(out, "notes"));
  EXPECT_EQ("new gif", at(out, "images/gif"));
}

// A transacted write or append that fails leaves the transaction file's copy as the call found
// it, so the bytes of an earlier write are neither read back nor saved as anything else.
TEST_F(Transacted, AFailedTransactedWriteKeepsTheEarlierWrite) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"}, {"images/preview", "PREVIEW"}});
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "write");
    QAF_folder_s* f = open(part, "images/preview", "WT");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, QAF_write_data(f, 5, "first"));
    inject::fail_next(inject::Op::write, 1, cfb::STG_E_MEDIUMFULL);
    EXPECT_EQ(kMediumFull, testkit::raised_quietly([&] {
                append ? QAF_append_data(f, 6, "second") : QAF_write_data(f, 6, "second");
              }));
    inject::reset();
    EXPECT_EQ("first", data(f));
    EXPECT_EQ(0, QAF_close_folder(f));
    EXPECT_EQ(std::make_pair(0, std::string("first")), read_rt(part, "images/preview"));
    EXPECT_EQ("first", at(commit_new(part), "images/preview"));
  }
}

// What a failed transacted write or a failed copy of a "WT" open left in the transaction file is
// not the folder: the next "WT" folder starts from the part's bytes, as "RT" reads them.
TEST_F(Transacted, AFailedWriteOrCopyLeavesTheNextWTFolderACopyOfThePart) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"}, {"images/preview", "PREVIEW"}});
  struct Case {
    const char* name;
    std::function<void()> fail;
  } cases[] = {
      {"failed write",
       [&] {
         QAF_folder_s* f = open(part, "images/preview", "WT");
         ASSERT_NE(nullptr, f);
         inject::fail_next(inject::Op::write, 1, cfb::STG_E_MEDIUMFULL);
         EXPECT_EQ(kMediumFull, testkit::raised_quietly([&] { QAF_write_data(f, 3, "xyz"); }));
         inject::reset();
         EXPECT_EQ(0, QAF_close_folder(f));
       }},
      {"failed copy",
       [&] {
         QAF_folder_s* f = nullptr;
         inject::fail_next(inject::Op::write, 1, cfb::STG_E_MEDIUMFULL);
         EXPECT_EQ(kMediumFull, testkit::raised_quietly([&] {
                     QAF_open_folder(part.c_str(), "images/preview", "WT", &f);
                   }));
         inject::reset();
         EXPECT_EQ(nullptr, f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(part, "images/drawings/s1", "WT", "sheet");
    c.fail();
    EXPECT_EQ(std::make_pair(0, std::string("PREVIEW")), read_rt(part, "images/preview"));
    QAF_folder_s* w = open(part, "images/preview", "WT");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ("PREVIEW", data(w));
    EXPECT_FALSE(QAF__folder_is_new(w));
    ASSERT_EQ(0, QAF_append_data(w, 1, "!"));
    ASSERT_EQ(0, QAF_close_folder(w));
    const Tree out = commit_new(part);
    EXPECT_EQ("PREVIEW!", at(out, "images/preview"));
    EXPECT_EQ("sheet", at(out, "images/drawings/s1"));
  }
}

// A new folder whose first write failed is not there, for the existence query as for "RT" and
// the save, though the transaction file holds its empty stream.
TEST_F(Transacted, ANewFolderWhoseWriteFailedDoesNotExist) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"}, {"images/gif", "GIF89a"}});
  QAF_folder_s* f = open(part, "images/new", "WT");
  ASSERT_NE(nullptr, f);
  inject::fail_next(inject::Op::write, 1, cfb::STG_E_MEDIUMFULL);
  EXPECT_EQ(kMediumFull, testkit::raised_quietly([&] { QAF_write_data(f, 3, "xyz"); }));
  inject::reset();
  EXPECT_EQ(0, QAF_close_folder(f));
  int exists = -1, details = -1;
  ASSERT_EQ(0, QAF_does_folder_exist(part.c_str(), "images/new", &exists, &details));
  EXPECT_EQ(0, exists);
  EXPECT_EQ(0, details);
  EXPECT_EQ(QAF_err_folder_not_found, read_rt(part, "images/new").first);
  EXPECT_EQ(0u, commit_new(part).count("images/new"));
}

// A "WT" open that fails with a status, not raised, leaves no file map and no transaction file
// behind, as a raised failure does.
TEST_F(Transacted, AWTOpenThatFailsWithAStatusLeavesNoMap) {
  const std::string a = path("a.prt");
  write_old_file(a, {{kPartStream, "part data"}, {"images/gif", "A's gif"}});
  CFI__struct_store_s* held = CFI_open_storage_file(path("./a.prt").c_str(), "W");
  QAF_folder_s* f = reinterpret_cast<QAF_folder_s*>(1);
  EXPECT_EQ(1021032, QAF_open_folder(a.c_str(), "images/gif", "WT", &f));
  EXPECT_EQ(nullptr, f);
  EXPECT_EQ(0, CFI_close_storage(held));
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(a.c_str()));
  EXPECT_EQ("", testkit::run_ok("ls -A " + testkit::shell_quoted(tmp_)));
  QAF_folder_s* w = open(a, "images/gif", "WT");
  ASSERT_NE(nullptr, w);
  EXPECT_EQ("A's gif", data(w));
  EXPECT_EQ(0, QAF_close_folder(w));
}

// A copy of the folders that fails part way leaves a target whose queries and save agree: every
// child reported is written.
TEST_F(Transacted, ACopyThatFailsPartWayReportsWhatTheSaveWrites) {
  const std::string a = path("a.prt");
  write_old_file(a, {{kPartStream, "part data"}, {"a1", "A1"}, {"images/preview", "P"}});
  struct Case {
    const char* name;
    int code;
    std::function<void()> arm;
    std::function<void()> disarm;
  };
  QAF_folder_s* reader = nullptr;
  const Case cases[] = {
      {"the listing of images refused", kMediumFull,
       [] { inject::fail_next(inject::Op::open_element, 1, cfb::STG_E_MEDIUMFULL); },
       [] { inject::reset(); }},
      {"images/preview open for reading", 1021005,
       [&] { reader = open(a, "images/preview", "R"); },
       [&] { EXPECT_EQ(0, QAF_close_folder(reader)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = path("b.prt");
    write_old_file(b, {{kPartStream, "part data"}});
    c.arm();
    EXPECT_EQ(c.code, testkit::raised_quietly([&] { QAF_copy_storage_data(a.c_str(), b.c_str()); }));
    c.disarm();
    int exists = -1, details = -1;
    ASSERT_EQ(0, QAF_does_folder_exist(b.c_str(), "a1", &exists, &details));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(3, details);
    EXPECT_EQ("A1", at(commit_new(b), "a1"));
    EXPECT_EQ(0, QAF_discard_transacted_data(b.c_str()));
  }
}

// A folder deleted in the transaction, itself or with a storage above it, is gone for "RT" and
// "WT" too: no reading of the part's old bytes, no copy of them into a new folder.
TEST_F(Transacted, ADeletedFolderIsNeitherReadNorCopiedBack) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"}, {"images/gif", "GIF89a"}});
  for (const char* deleted : {"images", "images/gif"}) {
    SCOPED_TRACE(deleted);
    ASSERT_EQ(0, QAF_delete_folder(part.c_str(), deleted));
    int exists = -1, details = -1;
    ASSERT_EQ(0, QAF_does_folder_exist(part.c_str(), "images/gif", &exists, &details));
    EXPECT_EQ(0, exists);
    EXPECT_EQ(8, details);
    EXPECT_EQ(QAF_err_folder_not_found, read_rt(part, "images/gif").first);
    QAF_folder_s* w = open(part, "images/gif", "WT");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ("", data(w));
    EXPECT_TRUE(QAF__folder_is_new(w));
    EXPECT_EQ(0, QAF_close_folder(w));
    EXPECT_EQ(0, QAF_discard_transacted_data(part.c_str()));
  }
}

// Below a storage deleted and written again, what was not written again is gone for the
// existence query too, as it is for the save.
TEST_F(Transacted, WhatADeletedAndRewrittenStorageDropsDoesNotExist) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"},
                        {"images/preview", "PREVIEW"},
                        {"images/gif", "GIF89a"}});
  ASSERT_EQ(0, QAF_delete_folder(part.c_str(), "images"));
  write(part, "images/preview", "NT", "new preview");
  struct Case {
    const char* location;
    int exists, details;
  } cases[] = {{"images/gif", 0, 8}, {"images/preview", 1, 1 | 4}};
  for (const Case& c : cases) {
    int exists = -1, details = -1;
    ASSERT_EQ(0, QAF_does_folder_exist(part.c_str(), c.location, &exists, &details));
    EXPECT_EQ(c.exists, exists) << c.location;
    EXPECT_EQ(c.details, details) << c.location;
  }
  const Tree out = commit_new(part);
  EXPECT_EQ(0u, out.count("images/gif"));
  EXPECT_EQ("new preview", at(out, "images/preview"));
}

// A transacted delete that fails starts no transaction.
TEST_F(Transacted, AFailedDeleteLeavesNoMap) {
  const std::string part = path("part.prt");
  write_old_file(part, {{kPartStream, "part data"}, {"images/gif", "GIF89a"}});
  inject::fail_next(inject::Op::commit, 1, cfb::STG_E_MEDIUMFULL);
  EXPECT_EQ(kMediumFull,
            testkit::raised_quietly([&] { QAF_delete_folder(part.c_str(), "images/gif"); }));
  inject::reset();
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(part.c_str()));
  EXPECT_EQ("", testkit::run_ok("ls -A " + testkit::shell_quoted(tmp_)));
  EXPECT_EQ(std::make_pair(0, std::string("GIF89a")), read_rt(part, "images/gif"));
}

// The part's own storage names mean the part's own storages only at the root: below it they are
// folders like any other, saved untouched or as written.
TEST_F(Transacted, APartStorageNameBelowTheRootIsAFolder) {
  for (const char* name : {"DFA", "Spreadsheets", "ZR_PART"}) {
    for (const bool written : {false, true}) {
      SCOPED_TRACE(std::string(name) + (written ? " written" : " untouched"));
      const std::string part = path("part.prt");
      const std::string nested = std::string("images/drawings/") + name;
      write_old_file(part, {{kPartStream, "part data"},
                            {"images/drawings/s1", "sheet one"},
                            {nested, "nested sheet"}});
      write(part, "images/drawings/s1", "WT", "sheet two");
      if (written) write(part, nested.c_str(), "WT", "written");
      const Tree out = commit_new(part);
      EXPECT_EQ("sheet two", at(out, "images/drawings/s1"));
      EXPECT_EQ(written ? "written" : "nested sheet", at(out, nested.c_str()));
      EXPECT_EQ(0u, out.count(kPartStream));
    }
  }
}

// A save under a new name takes every folder of the old part that the transaction did not
// touch, also beside a transacted folder, whether or not a file of the new name was there.
TEST_F(Transacted, ASaveAsKeepsTheOldPartsUntouchedFolders) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "over an existing part" : "a new file");
    const std::string a = path("a.prt");
    const std::string b = path("b.prt");
    write_old_file(a, {{kPartStream, "part data"},
                       {"images/preview", "A's preview"},
                       {"images/gif", "A's gif"},
                       {"Drawing QAF/Stream 1", "A's sheet 1"}});
    if (existing) {
      write_old_file(b, {{kPartStream, "B's part"},
                         {"images/preview", "B's preview"},
                         {"Drawing QAF/Stream 1", "B's sheet 1"}});
    } else {
      ::unlink(b.c_str());
    }
    write(a, "images/gif", "WT", "A's new gif");
    write(a, "Drawing QAF/Stream 2", "NT", "A's sheet 2");
    QAF_prepare_for_saveas(a.c_str(), b.c_str());
    QAF_copy_storage_data(a.c_str(), b.c_str());
    PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(b.c_str(), 2, 3);
    ASSERT_NE(nullptr, pfs);
    EXPECT_EQ(0, PFEDIT_close_storage_file(pfs, false));
    const Tree got = read_tree(b);
    EXPECT_EQ("A's preview", at(got, "images/preview"));
    EXPECT_EQ("A's new gif", at(got, "images/gif"));
    EXPECT_EQ("A's sheet 1", at(got, "Drawing QAF/Stream 1"));
    EXPECT_EQ("A's sheet 2", at(got, "Drawing QAF/Stream 2"));
    EXPECT_EQ(nullptr, QAF_ask_transactions_filename(b.c_str()));
  }
}

// An edit-copy over its own input saves the part's transaction whole, as a save does: the
// transacted write and the transacted delete both reach the file, and the part's own storages
// and the part storage's other elements go with the copy.
TEST_F(Transacted, AnEditOverItsOwnInputSavesTheTransactionWhole) {
  namespace fx = pfedit_edit_fixtures;
  const std::string a = path("a.prt");
  fx::pf::write_compound_gsf(a, fx::part_file(fx::names_before(), fx::Variant{}).build(),
                             "ZR_PART",
                             {{"images/preview", "A's preview"},
                              {"images/gif", "A's gif"},
                              {"Drawing QAF/Stream 1", "A's sheet 1"},
                              {"ZR_PART/notes", "notes"},
                              {"ZR_UDF/x", "udf"}});
  write(a, "images/gif", "WT", "A's new gif");
  ASSERT_EQ(0, QAF_delete_folder(a.c_str(), "images/preview"));
  int changes = -1;
  EXPECT_EQ(0, testkit::raised_quietly(
                   [&] { changes = PFEDIT_edit_part_file(nullptr, a.c_str(), a.c_str()); }));
  EXPECT_EQ(0, changes);
  const Tree got = read_tree(a);
  EXPECT_EQ(0u, got.count("images/preview"));
  EXPECT_EQ("A's new gif", at(got, "images/gif"));
  EXPECT_EQ("A's sheet 1", at(got, "Drawing QAF/Stream 1"));
  EXPECT_EQ("notes", at(got, "ZR_PART/notes"));
  EXPECT_EQ("udf", at(got, "ZR_UDF/x"));
  EXPECT_EQ(1u, got.count(kPartStream));
  EXPECT_EQ(nullptr, QAF_ask_transactions_filename(a.c_str()));
}

// One part file reached under two names, one through a symbolic link to its directory, has one
// file map: what is written under one name is read and saved under the other.
TEST_F(Transacted, OnePartReachedThroughASymbolicLinkHasOneMap) {
  ASSERT_EQ(0, ::mkdir(path("real").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(path("real").c_str(), path("linked").c_str()));
  const std::string real = path("real/part.prt");
  const std::string linked = path("linked/part.prt");
  write_old_file(real, {{kPartStream, "part data"}, {"images/preview", "OLD"}});
  write(linked, "images/preview", "WT", "NEW");
  EXPECT_EQ(std::make_pair(0, std::string("NEW")), read_rt(real, "images/preview"));
  QAF_file_map_s* map = QAF__ask_file_map(linked.c_str(), false, nullptr);
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(map, QAF__ask_file_map(real.c_str(), false, nullptr));
  save(real);
  EXPECT_EQ("NEW", at(read_tree(real), "images/preview"));
  EXPECT_EQ(nullptr, QAF__ask_file_map(linked.c_str(), false, nullptr));
}

}  // namespace
}  // namespace qaf_test
