// The storage-stream and external folders through the folder interface, in a host: the open
// options by mode, the sharing of storage files, storages and streams between open folders,
// transacted copies, append and replace, and the product-data manager's parts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/qaf/qaf_commit_testutil.h"
#include "kelp/qaf/qaf_testutil.h"
#include "platform/cfb/cfb.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace qaf_test {
namespace {

using testkit::slurp;

// The fixture gives each test a part file with one part stream and three folders below images.
// Tests act on it through the folder interface and then check the bytes with read_tree,
// ole_listings or slurp, which look at the file itself and not at an open folder.
class FoldersTest : public QafTest {
 protected:
  void SetUp() override {
    QafTest::SetUp();
    // Writes record their times in the metadata document, through the run-time XML library.
    setenv("ZRII_LIB_PATH", ZRXML_LIB_DIR, 1);
    part_ = path("part.prt");
    write_old_file(part_, {{kPartStream, "part data"},
                           {"images/preview", "PREVIEW"},
                           {"images/gif", "GIF89a"},
                           {"images/drawings/s1", "sheet one"}});
  }

  // The out pointer starts as a non-null dummy, so a failing open passes only if it really clears
  // the pointer. The checks here do not stop the test, and an expected failure hands back null,
  // which such callers ignore.
  QAF_folder_s* open(const char* location, const char* mode, int expect = 0) {
    QAF_folder_s* folder = reinterpret_cast<QAF_folder_s*>(1);
    EXPECT_EQ(expect, QAF_open_folder(part_.c_str(), location, mode, &folder))
        << location << " " << mode;
    if (expect != 0) {
      EXPECT_EQ(nullptr, folder);
    }
    return folder;
  }
  static std::string data(QAF_folder_s* folder) { return folder_data(folder); }
  static bool is_new(QAF_folder_s* folder) { return QAF__folder_is_new(folder); }

  std::string part_;
};

// ---- Open options by mode ----

TEST_F(FoldersTest, AReadingModeRefusesWhatIsMissingAndOpensNothing) {
  // The file is rewritten without images, so the four cases miss at different depths: images at
  // the first component, other/y at the last one, and other/y/z in the middle. In each, walk_path
  // finds no child in a reading mode and returns before creating or opening that element.
  write_old_file(part_, {{kPartStream, "part data"}, {"other/x", "x"}});
  const std::string before = slurp(part_);
  struct Case {
    const char* location;
    const char* mode;
  };
  for (const Case& c : {Case{"images/preview", "R"}, Case{"images/preview", "RT"},
                        Case{"other/y", "R"}, Case{"other/y/z", "RT"}}) {
    open(c.location, c.mode, QAF_err_folder_not_found);
  }
  // A stream where a storage should be is the file layer's failure, passed on in a host.
  QAF_folder_s* f = nullptr;
  // The failure's code is not among those that init_failed turns into a status, so the half-made
  // folder is closed and the exception goes on to the caller.
  EXPECT_THROW(QAF_open_folder(part_.c_str(), "other/x/deeper", "R", &f), Kez::Error::Exception);
  EXPECT_EQ(nullptr, f);
  // With a null third argument the call serves only to count the folders still open on the file.
  EXPECT_EQ(0, QAF__root_ask_open_folders(QAF_ask_module_root(), part_.c_str(), nullptr));
  EXPECT_EQ(before, slurp(part_));
  // Nothing of the file stays open: it can be opened for writing at once.
  CFI_close_storage(CFI_open_storage_file(part_.c_str(), "W"));
}

TEST_F(FoldersTest, WritingCreatesTheMissingStoragesAndStream) {
  // The walk opens images and drawings with "W" because they are there, then creates new and the
  // stream s2 with "N" because they are not. Only the last component decides is_new, so a new
  // stream in an old storage would count as new too.
  QAF_folder_s* f = open("images/drawings/new/s2", "W");
  EXPECT_TRUE(is_new(f));
  EXPECT_EQ("", data(f));
  ASSERT_EQ(0, QAF_write_data(f, 3, "abc"));
  ASSERT_EQ(0, QAF_close_folder(f));
  // As olefile reads the file: the new storage and stream beside the old elements.
  Tree expected = {{kPartStream, "part data"},
                   {"images/preview", "PREVIEW"},
                   {"images/gif", "GIF89a"},
                   {"images/drawings/s1", "sheet one"},
                   {"images/drawings/new/s2", "abc"}};
  std::vector<std::string> want = listing(expected);
  want.push_back("CLSID ");  // gsf gives the root no class, and a folder write keeps it so
  // The metadata document holds the time of the write: its bytes are checked elsewhere.
  std::vector<std::string> got;
  const auto listings = ole_listings({part_});
  // Searching backwards from position 0 is a prefix test: only the entry of the metadata stream
  // itself is dropped, and a line that merely contains the word further on is still compared.
  for (const std::string& line : listings.at(part_))
    if (line.rfind("F qafmetadata ", 0) != 0) got.push_back(line);
  EXPECT_EQ(want, got);
}

TEST_F(FoldersTest, WOpensAnExistingStreamWithItsDataAndNRecreatesItEmpty) {
  QAF_folder_s* w = open("images/preview", "W");
  EXPECT_FALSE(is_new(w));
  EXPECT_EQ("PREVIEW", data(w));
  ASSERT_EQ(0, QAF_close_folder(w));
  QAF_folder_s* n = open("images/preview", "N");
  // An emptied folder is not a new one: walk_path sets is_new from whether the element was there
  // before the open, and images/preview was, although "N" then recreated its stream without data.
  EXPECT_FALSE(is_new(n));
  EXPECT_EQ("", data(n));
  ASSERT_EQ(0, QAF_close_folder(n));
  // Nothing was written through the folder, so the open alone emptied the stream and the close
  // committed that.
  EXPECT_EQ("", read_tree(part_).at("images/preview"));
  EXPECT_EQ("GIF89a", read_tree(part_).at("images/gif"));
}

TEST_F(FoldersTest, AppendAddsAtTheEndAndWriteReplaces) {
  QAF_folder_s* f = open("images/drawings/s9", "W");
  ASSERT_EQ(0, QAF_write_data(f, 5, "01234"));
  // The append asks the stream for its size, 5, and writes the three bytes from there, giving 8 in
  // all. The position left behind by the earlier write plays no part.
  ASSERT_EQ(0, QAF_append_data(f, 3, "abc"));
  EXPECT_EQ("01234abc", data(f));
  // A null pointer is accepted here because the data check asks for bytes only when the length is
  // above zero.
  ASSERT_EQ(0, QAF_append_data(f, 0, nullptr));
  EXPECT_EQ("01234abc", data(f));
  // The stream is cut to size 0 before the new bytes go in. Without that, writing two bytes over
  // eight would leave the tail "234abc" behind them.
  ASSERT_EQ(0, QAF_write_data(f, 2, "xy"));
  EXPECT_EQ("xy", data(f));
  ASSERT_EQ(0, QAF_close_folder(f));
  EXPECT_EQ("xy", read_tree(part_).at("images/drawings/s9"));
}

// A direct write reaches the part file only when the folder's close commits it: a commit that
// fails is the close's failure, never a success, and the folder is let go all the same.
TEST_F(FoldersTest, ACloseWhoseCommitFailsIsNoSuccess) {
  namespace inject = cfb::testonly;
  // The stream's commit alone, then every commit of the close: the first failure is reported.
  for (const int failing : {1, 10}) {
    SCOPED_TRACE(failing);
    QAF_folder_s* f = open("images/drawings/big", "W");
    ASSERT_EQ(0, QAF_write_data(f, 3, "abc"));
    // Armed only after the write, so that the failures fall on the commits made by the close. With
    // 1 the storages still commit after the stream has failed; with 10 the later failures must not
    // replace the first one kept.
    inject::fail_next(inject::Op::commit, failing, cfb::STG_E_MEDIUMFULL);
    int closed = 0;
    // In a host the failure passes on.
    EXPECT_EQ(1021112, testkit::raised_quietly([&] { closed = QAF_close_folder(f); }));
    // The close raised instead of returning, so the assignment never ran and the variable still
    // has its starting value.
    EXPECT_EQ(0, closed);
    inject::reset();
    EXPECT_EQ(0, QAF__root_ask_open_folders(QAF_ask_module_root(), part_.c_str(), nullptr));
  }
}

// A direct write that fails (a full disk: a file-size limit, or the disk refusing the stream's
// write and taking the later ones) returns its failure; the close reports it too instead of
// committing what the write left, and the file keeps the folder's old bytes and every other
// folder, as olefile reads it.
TEST_F(FoldersTest, AFailedDirectWriteIsNotCommittedByTheClose) {
  namespace inject = cfb::testonly;
  const Tree before = read_tree(part_);
  const std::vector<std::string> listed = ole_listings({part_}).at(part_);
  // A listing that had failed already would compare equal to a later failed one and prove nothing,
  // so the starting listing must be a real one.
  ASSERT_NE(listed, std::vector<std::string>{"ERROR"});
  // The size is the base of the first case's limit: it leaves 1 MiB (1 << 20) beyond the present
  // file, while save writes 3 MiB (3 << 20), which cannot fit.
  const long size = static_cast<long>(slurp(part_).size());
  struct Failure {
    const char* what;
    long file_limit;  // 0: none
    // Called inside save, after the folder is open, so that an injected failure meets the write
    // under test and not the open.
    std::function<void()> arm;
  } const failures[] = {
      {"file-size limit", size + (1 << 20), [] {}},
      {"the stream's first write", 0,
       [] { inject::fail_next(inject::Op::write, 1, cfb::STG_E_MEDIUMFULL); }},
  };
  for (const Failure& failure : failures) {
    // Both direct modes are tried because they start differently: "W" keeps the old stream until
    // the write cuts it, while "N" has already recreated it empty at the open. The old bytes must
    // survive in the file either way.
    for (const char* mode : {"W", "N"}) {
      SCOPED_TRACE(std::string(failure.what) + ", mode " + mode);
      // 0 when the write and the close both failed.
      const auto save = [&] {
        // The lambda runs in a child process, so its outcome travels as a number. Apart from 0, it
        // names the step that went wrong: 10 for an open that failed, 11 for a write that claimed
        // success, 12 for a close that did.
        QAF_folder_s* f = nullptr;
        if (QAF_open_folder(part_.c_str(), "images/preview", mode, &f) != 0) return 10;
        const std::string big(3 << 20, 'x');
        inject::reset();
        failure.arm();
        int written = 0;
        const int raised = testkit::raised_quietly(
            [&] { written = QAF_write_data(f, static_cast<int>(big.size()), big.data()); });
        // The injection is taken away before the close. In the injected case the close can then
        // fail only because the failed write marked the storage file through
        // CFI__fail_storage_file, which is the behaviour under test.
        inject::reset();
        if (raised == 0 && written == 0) return 11;
        int closed = 0;
        const int close_raised = testkit::raised_quietly([&] { closed = QAF_close_folder(f); });
        return close_raised != 0 || closed != 0 ? 0 : 12;
      };
      EXPECT_EQ(0, failure.file_limit != 0
                       ? testkit::in_child_with_file_limit(failure.file_limit, save)
                       : testkit::in_child(save));
      // Two separate readers must agree: read_tree compares names and bytes, and the olefile
      // listing shows that the file is still a well-formed compound file to an outside program.
      EXPECT_EQ(before, read_tree(part_));
      EXPECT_EQ(listed, ole_listings({part_}).at(part_));
    }
  }
}

// A transacted write that fails is no change of the folder: the part written later keeps the
// folder's old bytes rather than what the failed write left of the copy.
TEST_F(FoldersTest, AFailedTransactedWriteLeavesTheFolderToTheOldFile) {
  namespace inject = cfb::testonly;
  QAF_folder_s* f = open("images/preview", "WT");
  EXPECT_EQ("PREVIEW", data(f));
  // Only one write fails, and it is armed after the open so that copying the old data into the
  // transaction file succeeds. The write that restore_stream makes to put "PREVIEW" back therefore
  // goes through.
  inject::fail_next(inject::Op::write, 1, cfb::STG_E_MEDIUMFULL);
  int written = 0;
  const int raised = testkit::raised_quietly([&] { written = QAF_write_data(f, 3, "new"); });
  inject::reset();
  EXPECT_TRUE(raised != 0 || written != 0);
  ASSERT_EQ(0, QAF_close_folder(f));
  const std::string out = path("out.prt");
  // These lines play the part of a save: the old part is the source and a fresh compound file the
  // target. The test opens both and closes both, since the commit leaves them open.
  CFI__struct_store_s* source = CFI_open_storage_file(part_.c_str(), "R");
  CFI__struct_store_s* write = CFI_open_storage_file(out.c_str(), "N");
  EXPECT_EQ(0, QAF_commit_transacted_data(part_.c_str(), source, write));
  EXPECT_EQ(0, CFI_close_storage(write));
  EXPECT_EQ(0, CFI_close_storage(source));
  EXPECT_EQ("PREVIEW", read_tree(out).at("images/preview"));
}

TEST_F(FoldersTest, BadDataIsRefusedWithoutTouchingTheStream) {
  QAF_folder_s* f = open("images/preview", "W");
  // The two calls cover both halves of the rule, a negative length and a positive length without
  // data. QAF__sstg_write_data checks this ahead of cutting the stream, so a refused call cannot
  // cost the folder its old bytes.
  EXPECT_EQ(CFI_err_bad_parameter, QAF_write_data(f, -1, "x"));
  EXPECT_EQ(CFI_err_bad_parameter, QAF_append_data(f, 4, nullptr));
  EXPECT_EQ("PREVIEW", data(f));
  ASSERT_EQ(0, QAF_close_folder(f));
}

TEST_F(FoldersTest, AComponentOf31CharactersIsAcceptedAnd32IsAnInternalError) {
  const std::string ok31(31, 'a');
  const std::string bad32(32, 'b');
  QAF_folder_s* f = open(("images/" + ok31).c_str(), "W");
  ASSERT_EQ(0, QAF_write_data(f, 1, "1"));
  ASSERT_EQ(0, QAF_close_folder(f));
  EXPECT_EQ("1", read_tree(part_).at("images/" + ok31));
  // The long name stands once as a storage and once as the stream. walk_path measures all
  // components before it opens the first, so even a bad last component leaves no storages created
  // on the way to it.
  for (const std::string& loc : {bad32 + "/x", "images/" + bad32}) {
    QAF_folder_s* g = nullptr;
    bool raised = false;
    try {
      QAF_open_folder(part_.c_str(), loc.c_str(), "W", &g);
    } catch (Kez::Error::Exception& ex) {
      raised = true;
      // The text is checked because other internal errors would raise the same exception type.
      EXPECT_NE(nullptr, std::strstr(ex.askSyslogMessage(), "exceeds storage name length"))
          << ex.askSyslogMessage();
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
    EXPECT_TRUE(raised) << loc;
    EXPECT_EQ(nullptr, g);
  }
  // The refused opens left nothing open and created nothing.
  EXPECT_EQ(0, QAF__root_ask_open_folders(QAF_ask_module_root(), part_.c_str(), nullptr));
  EXPECT_EQ(0u, read_tree(part_).count("images/" + bad32));
}

// ---- Sharing ----

TEST_F(FoldersTest, TwoReadersShareOneStreamAndTheSecondOutlivesTheFirst) {
  QAF_folder_s* a = open("images/preview", "R");
  QAF_folder_s* b = open("images/preview", "R");
  // Starts as true so that the check below shows the lookup setting it to false for a reading
  // folder, instead of leaving it alone.
  bool w = true;
  CFI__struct_store_s* sa = QAF__sstg_ask_open_stream(a, "images/preview", &w);
  EXPECT_FALSE(w);
  EXPECT_EQ(sa, QAF__sstg_ask_open_stream(b, "images/preview", &w));
  EXPECT_EQ(QAF__folder_root_storage(a), QAF__folder_root_storage(b));
  // Closing the first reader must not close the shared stream, storages or root. Its close looks
  // through the other open folders of the file, finds the second one holding the same pointers and
  // skips them.
  ASSERT_EQ(0, QAF_close_folder(a));
  EXPECT_EQ("PREVIEW", data(b));
  ASSERT_EQ(0, QAF_close_folder(b));
  // Everything closed with the last folder.
  CFI_close_storage(CFI_open_storage_file(part_.c_str(), "W"));
}

TEST_F(FoldersTest, AReaderBesideAWriterSharesTheWritersStream) {
  QAF_folder_s* w = open("images/preview", "W");
  ASSERT_EQ(0, QAF_write_data(w, 3, "new"));
  // A reader may join the writer's stream because its own option is "R". It then sees "new" at
  // once, before anything has been committed to the file.
  QAF_folder_s* r = open("images/preview", "R");
  EXPECT_EQ("new", data(r));
  bool writable = false;
  EXPECT_EQ(QAF__sstg_ask_open_stream(w, "images/preview", &writable),
            QAF__sstg_ask_open_stream(r, "images/preview", &writable));
  // The reader still holds the stream, so the writer's close leaves it open and uncommitted. It is
  // the reader's close that closes the stream and commits the writer's bytes, which is why the
  // file is checked only after that.
  ASSERT_EQ(0, QAF_close_folder(w));
  EXPECT_EQ("new", data(r));
  ASSERT_EQ(0, QAF_close_folder(r));
  EXPECT_EQ("new", read_tree(part_).at("images/preview"));
}

TEST_F(FoldersTest, ASecondWriterOfAStreamIsRefusedInEveryWritingMode) {
  struct Case {
    const char* first;
    const char* second;
  };
  for (const Case& c : {Case{"W", "W"}, Case{"W", "N"}, Case{"WT", "WT"},
                        Case{"WT", "NT"}, Case{"NT", "WT"}}) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    QAF_folder_s* first = open("images/gif", c.first);
    // walk_path finds the location's stream already open and refuses any option other than "R".
    // The clash is by stream: the next open shares the root and the images storage with the first
    // folder and still succeeds.
    open("images/gif", c.second, QAF_err_folder_open_for_write);
    // Another stream of the same storage file is no clash.
    QAF_folder_s* other = open("images/drawings/s1", c.second);
    ASSERT_EQ(0, QAF_close_folder(other));
    ASSERT_EQ(0, QAF_close_folder(first));
  }
  // Only images/gif is compared. In the round with "W" and then "N" the other folder was opened
  // with "N", which emptied images/drawings/s1 in the part file itself.
  EXPECT_EQ("GIF89a", read_tree(part_).at("images/gif"));
}

TEST_F(FoldersTest, StorageLookupsNameWholeComponentsAboveTheStream) {
  QAF_folder_s* f = open("images/drawings/s1", "W");
  CFI__struct_store_s* drawings = QAF__folder_open_storage(f, "images/drawings");
  ASSERT_NE(nullptr, drawings);
  char* name = CFI_ask_storage_name(drawings);
  EXPECT_STREQ("drawings", name);
  SM_free(name);
  CFI__struct_store_s* images = QAF__folder_open_storage(f, "images");
  ASSERT_NE(nullptr, images);
  EXPECT_NE(images, drawings);
  // Paths are compared component by component, so a partial name finds nothing. The full location
  // finds nothing either: it has 3 components, and the folder holds just 3 storages (root, images,
  // drawings) at indices 0 to 2, so index 3 does not exist.
  EXPECT_EQ(nullptr, QAF__folder_open_storage(f, "images/draw"));
  EXPECT_EQ(nullptr, QAF__folder_open_storage(f, "images/drawings/s1"));
  EXPECT_EQ(nullptr, QAF__folder_open_storage(f, "other"));
  // A second folder below the same storages takes them from the first.
  QAF_folder_s* g = open("images/drawings/s2", "W");
  // The same pointer, not a second handle on the same storage: the walk asks the module root for
  // an open storage of that path before it opens one.
  EXPECT_EQ(drawings, QAF__folder_open_storage(g, "images/drawings"));
  // Both storages stay open here because the second folder holds them, so its write and its close
  // below still work.
  ASSERT_EQ(0, QAF_close_folder(f));
  ASSERT_EQ(0, QAF_write_data(g, 2, "s2"));
  ASSERT_EQ(0, QAF_close_folder(g));
  EXPECT_EQ("s2", read_tree(part_).at("images/drawings/s2"));
}

TEST_F(FoldersTest, AHijackedRootStaysOpenForItsOwner) {
  CFI__struct_store_s* lent = CFI_open_storage_file(part_.c_str(), "W");
  int status = -1;
  QAF_folder_s* h =
      QAF__sstg_folder_open_with_storage(lent, part_.c_str(), "images/preview", "W", &status);
  ASSERT_EQ(0, status);
  // Opening with a lent storage neither registers the folder nor walks the path, so it holds a
  // root and no stream. It is registered by hand, so that the next open can find the lent root
  // through the module root.
  QAF__root_add_open_folder(QAF_ask_module_root(), h);
  EXPECT_TRUE(QAF__folder_hijacked(h));
  // A folder opened beside it takes the lent root and is hijacked too.
  QAF_folder_s* f = open("images/drawings/s3", "W");
  // The mark is inherited because the shared root comes back as not closable. Without it, the
  // close of this second folder would close a storage that belongs to the host.
  EXPECT_TRUE(QAF__folder_hijacked(f));
  EXPECT_EQ(lent, QAF__folder_root_storage(f));
  ASSERT_EQ(0, QAF_write_data(f, 2, "s3"));
  ASSERT_EQ(0, QAF_close_folder(f));
  ASSERT_EQ(0, QAF_close_folder(h));
  // The host still writes through its storage and closes it itself.
  CFI__struct_store_s* s = CFI_open_stream(lent, "host", "N");
  CFI_write_to_stream(s, 4, "host");
  CFI_close_stream(s);
  // The closes of both folders stop short of index 0 for a hijacked root, so the storage is still
  // the host's to close. This close settles in the file what the folder and the host wrote.
  ASSERT_EQ(0, CFI_close_storage(lent));
  const Tree tree = read_tree(part_);
  EXPECT_EQ("host", tree.at("host"));
  EXPECT_EQ("s3", tree.at("images/drawings/s3"));
}

// ---- Transacted folders ----

TEST_F(FoldersTest, WTStartsAsACopyOfThePartFilesFolder) {
  QAF_folder_s* f = open("images/preview", "WT");
  // The transaction file had no such stream, so the walk first marks the folder as new; copying
  // the seven bytes from the part file then clears the mark.
  EXPECT_FALSE(is_new(f));
  EXPECT_EQ("PREVIEW", data(f));
  ASSERT_EQ(0, QAF_append_data(f, 1, "!"));
  ASSERT_EQ(0, QAF_close_folder(f));
  QAF_folder_s* g = open("images/new", "WT");
  // The part file has no such folder. The copy treats that as nothing to copy and not as a
  // failure, so the open succeeds and the folder stays new.
  EXPECT_TRUE(is_new(g));
  EXPECT_EQ("", data(g));
  ASSERT_EQ(0, QAF_close_folder(g));
  // The part file is untouched; the transaction file holds the copy.
  EXPECT_EQ("PREVIEW", read_tree(part_).at("images/preview"));
  const char* temp = QAF__root_ask_transactions_filename(QAF_ask_module_root(), part_.c_str());
  ASSERT_NE(nullptr, temp);
  EXPECT_EQ("PREVIEW!", read_tree(temp).at("images/preview"));
}

TEST_F(FoldersTest, RTReadsThePartFileUntilATransactedWriteAndThenTheCopy) {
  QAF_folder_s* r = open("images/gif", "RT");
  EXPECT_EQ("GIF89a", data(r));
  ASSERT_EQ(0, QAF_close_folder(r));
  QAF_folder_s* w = open("images/gif", "WT");
  ASSERT_EQ(0, QAF_write_data(w, 4, "GIF2"));
  ASSERT_EQ(0, QAF_close_folder(w));
  r = open("images/gif", "RT");
  EXPECT_EQ("GIF2", data(r));
  ASSERT_EQ(0, QAF_close_folder(r));
  // A plain "R" still goes to the part file after the transacted write, so the old and the new
  // bytes can be read side by side.
  r = open("images/gif", "R");
  EXPECT_EQ("GIF89a", data(r));
  ASSERT_EQ(0, QAF_close_folder(r));
  // A location that the tree does not hold still reads the part file.
  r = open("images/preview", "RT");
  EXPECT_EQ("PREVIEW", data(r));
  ASSERT_EQ(0, QAF_close_folder(r));
}

// A map whose transaction file holds nothing yet (the empty reservation, or none at all): a
// transacted writer creates the file; a transacted reader finds nothing there.
TEST_F(FoldersTest, ATransactedOpenCreatesTheTransactionFileWhenTheMapHasNone) {
  for (bool remove_reservation : {false, true}) {
    SCOPED_TRACE(remove_reservation ? "no file" : "empty reservation");
    QAF_file_map_s* map = QAF__ask_file_map(part_.c_str(), true, nullptr);
    const std::string temp = QAF__file_map_temp_filename(map);
    if (remove_reservation) {
      ASSERT_EQ(0, unlink(temp.c_str()));
    }
    // The node is recorded as modified while the transaction file holds nothing. A transacted
    // reader then follows the record and must report the folder missing, not fall back to the
    // "GIF89a" of the part file.
    QAF__file_map_set_node_status(map, "images/gif", QAF_NODE_MODIFIED);
    open("images/gif", "RT", QAF_err_folder_not_found);
    QAF_folder_s* f = open("images/gif", "NT");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, QAF_write_data(f, 3, "nt!"));
    ASSERT_EQ(0, QAF_close_folder(f));
    EXPECT_EQ("nt!", read_tree(temp).at("images/gif"));
    QAF_folder_s* r = open("images/gif", "RT");
    EXPECT_EQ("nt!", data(r));
    ASSERT_EQ(0, QAF_close_folder(r));
    // Drops the map with its record, so that the next round starts again from a map of its own.
    QAF__discard_file_map(map);
  }
}

TEST_F(FoldersTest, AFailedTransactedOpenDeletesTheMapItMade) {
  // Forty characters exceed the limit of 31. The name is measured only in walk_path, after the
  // root of the transaction file has been opened, so there is already something to clean up.
  const std::string bad(40, 'c');
  QAF_folder_s* f = nullptr;
  try {
    QAF_open_folder(part_.c_str(), ("x/" + bad).c_str(), "WT", &f);
    ADD_FAILURE() << "no error raised";
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
  }
  // Its transaction file, created before the failure, went with it.
  EXPECT_EQ(nullptr, QAF__ask_file_map(part_.c_str(), false, nullptr));
  // The -A option also lists names that begin with a dot, so a hidden leftover would fail the test
  // too.
  EXPECT_EQ("", testkit::run_ok("ls -A " + testkit::shell_quoted(tmp_)));
}

// ---- The interface ----

TEST_F(FoldersTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    const char* filename;
    const char* location;
    const char* mode;
    int code;
  };
  const char* p = part_.c_str();
  // The order of the checks is mode, location, file name: with all three null the mode is
  // reported, and with a good mode the location is. Modes must match exactly, so lower case, a
  // further letter or a trailing blank is refused.
  for (const Case& c : {Case{nullptr, nullptr, nullptr, QAF_err_invalid_mode},
                        Case{p, "images/gif", "r", QAF_err_invalid_mode},
                        Case{p, "images/gif", "Rt", QAF_err_invalid_mode},
                        Case{p, "images/gif", "RTX", QAF_err_invalid_mode},
                        Case{p, "images/gif", "", QAF_err_invalid_mode},
                        Case{p, "images/gif", "W ", QAF_err_invalid_mode},
                        Case{nullptr, nullptr, "R", QAF_err_invalid_location},
                        Case{nullptr, "images/gif", "R", QAF_err_invalid_filename}}) {
    QAF_folder_s* f = reinterpret_cast<QAF_folder_s*>(1);
    EXPECT_EQ(c.code, QAF_open_folder(c.filename, c.location, c.mode, &f)) << c.mode;
    EXPECT_EQ(nullptr, f);
  }
  // Closing a null folder is a success that does nothing, so a caller need not test the pointer
  // first.
  EXPECT_EQ(0, QAF_close_folder(nullptr));
}

TEST_F(FoldersTest, APlainPartFileIsNoCompoundFileInEachMode) {
  const std::string plain = path("plain.prt");
  testkit::spit(plain, "this is not a compound file");
  struct Case {
    const char* mode;
    int code;
  };
  // One cause gives three answers. The init hands back the file layer's code 1021080 as it is, and
  // the open maps it by mode: "R" sees a missing folder, the direct writing modes a file of the
  // wrong kind, and "RT" the code itself.
  for (const Case& c : {Case{"R", QAF_err_folder_not_found}, Case{"W", QAF_err_not_structured_storage},
                        Case{"N", QAF_err_not_structured_storage}, Case{"RT", 1021080}}) {
    QAF_folder_s* f = reinterpret_cast<QAF_folder_s*>(1);
    EXPECT_EQ(c.code, QAF_open_folder(plain.c_str(), "images/preview", c.mode, &f)) << c.mode;
    EXPECT_EQ(nullptr, f);
  }
  // Even "N" leaves the file alone: the mode creates the folder's stream anew, never an existing
  // part file.
  EXPECT_EQ("this is not a compound file", slurp(plain));
  // A missing part file reads as a missing folder.
  QAF_folder_s* f = nullptr;
  EXPECT_EQ(QAF_err_folder_not_found,
            QAF_open_folder(path("absent.prt").c_str(), "images/preview", "R", &f));
}

TEST_F(FoldersTest, AFolderOpenedForReadingRefusesWrites) {
  for (const char* mode : {"R", "RT"}) {
    QAF_folder_s* f = open("images/preview", mode);
    EXPECT_EQ(QAF_err_mode_not_supported, QAF_write_data(f, 1, "x"));
    EXPECT_EQ(QAF_err_mode_not_supported, QAF_append_data(f, 1, "x"));
    EXPECT_EQ("PREVIEW", data(f));
    ASSERT_EQ(0, QAF_close_folder(f));
  }
  EXPECT_EQ("PREVIEW", read_tree(part_).at("images/preview"));
  // Neither reading with "RT" nor a refused write may start a transaction, so there must be no map
  // for the part.
  EXPECT_EQ(nullptr, QAF__ask_file_map(part_.c_str(), false, nullptr));
}

TEST_F(FoldersTest, TracesAndTimingsAppearWithTheTokensOnAtLevel1) {
  // The tokens exist only when the start ran at level 1 or more.
  MACH__checking_level = 1;
  RDEBUG_init_module();
  RDEBUG_register_token("qaf");
  RDEBUG_register_token("qaf_timer");
  RDEBUG_set_flag("qaf", RDEBUG_ON);
  RDEBUG_set_flag("qaf_timer", RDEBUG_ON);
  testing::internal::CaptureStdout();
  QAF_folder_s* f = open("images/preview", "W");
  ASSERT_EQ(0, QAF_write_data(f, 1, "x"));
  data(f);
  ASSERT_EQ(0, QAF_close_folder(f));
  open("images/none", "R", QAF_err_folder_not_found);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line :
       {"QAF_open_folder: filename '", "', folder 'images/preview', mode 'W'\n",
        "\tQAF_open_folder: folder &", "QAF_open_folder (filename ",
        "QAF_write_data: filename '", "QAF_write_data (filename ", "QAF_ask_data: filename '",
        "QAF_ask_data (filename ", "length = 1, CPU time: ", "QAF_close_folder: filename '",
        "QAF_close_folder: CPU time: ", "\tQAF_open_folder failed: error code 3315002\n"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  // Off at level 0.
  MACH__checking_level = 0;
  testing::internal::CaptureStdout();
  // The two flags are still on, so the silence shows that level 0 alone turns the output off.
  QAF_close_folder(open("images/preview", "R"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// ---- Times in the metadata document ----

TEST_F(FoldersTest, WritesRecordTheirTimesAndANewFolderItsCreation) {
  // The clock is read before the first write and after the last close, so that the recorded times
  // can be checked as a range and not as exact values.
  const int before = CLOCK_gmt();
  QAF_folder_s* f = open("images/drawings/s5", "W");
  ASSERT_EQ(0, QAF_write_data(f, 2, "s5"));
  ASSERT_EQ(0, QAF_close_folder(f));
  QAF_folder_s* g = open("images/preview", "W");
  ASSERT_EQ(0, QAF_append_data(g, 1, "!"));
  ASSERT_EQ(0, QAF_close_folder(g));
  const int after = CLOCK_gmt();
  QAF_folder_stats_s* stats = nullptr;
  ASSERT_EQ(0, QAF_meta_ask_folder_stats(part_.c_str(), "images/drawings/s5", &stats));
  ASSERT_NE(nullptr, stats);
  EXPECT_GE(stats->modify_time, before);
  EXPECT_LE(stats->modify_time, after);
  EXPECT_EQ(stats->modify_time, stats->create_time);
  QAF_meta_free_stats(stats);
  // An existing stream gets only its modify time.
  ASSERT_EQ(0, QAF_meta_ask_folder_stats(part_.c_str(), "images/preview", &stats));
  ASSERT_NE(nullptr, stats);
  // Zero means that no creation time is recorded: the stream was in the file before this write,
  // and the write does not invent a time for it.
  EXPECT_EQ(0, stats->create_time);
  EXPECT_GE(stats->modify_time, before);
  QAF_meta_free_stats(stats);
  // As the stored document says it, checked by xmllint.
  const std::string doc = read_tree(part_).at("qafmetadata");
  const std::string file = path("meta.xml");
  testkit::spit(file, doc);
  // One entry for each of the two folders written, and none for the folders that were left alone.
  EXPECT_EQ("2", testkit::run_ok("xmllint --xpath 'count(//folderProperties)' " +
                                 testkit::shell_quoted(file)));
}

TEST_F(FoldersTest, RefusedWritesAndWritesOfTheMetadataItselfRecordNothing) {
  for (const char* mode : {"R", "RT"}) {
    QAF_folder_s* f = open("images/gif", mode);
    EXPECT_EQ(QAF_err_mode_not_supported, QAF_write_data(f, 1, "x"));
    ASSERT_EQ(0, QAF_close_folder(f));
  }
  EXPECT_EQ(0u, read_tree(part_).count("qafmetadata"));
  const std::string doc = "<?xml version=\"1.0\"?>\n<folderContents/>\n";
  // Writing the metadata folder must not set off the recording of a time, since that would change
  // the document just stored. The exact bytes have to come back.
  QAF_folder_s* m = open("qafmetadata", "W");
  ASSERT_EQ(0, QAF_write_data(m, (int)doc.size(), doc.data()));
  ASSERT_EQ(0, QAF_close_folder(m));
  EXPECT_EQ(doc, read_tree(part_).at("qafmetadata"));
}

TEST_F(FoldersTest, TransactedWritesRecordTheirTimesInTheTransactionFile) {
  QAF_folder_s* f = open("images/drawings/s7", "NT");
  ASSERT_EQ(0, QAF_write_data(f, 2, "s7"));
  ASSERT_EQ(0, QAF_close_folder(f));
  EXPECT_EQ(0u, read_tree(part_).count("qafmetadata"));
  QAF_folder_stats_s* stats = nullptr;
  // The question names the part, yet the answer comes from its transaction, since the part file
  // itself has no metadata stream.
  ASSERT_EQ(0, QAF_meta_ask_folder_stats(part_.c_str(), "images/drawings/s7", &stats));
  ASSERT_NE(nullptr, stats);
  EXPECT_NE(0, stats->create_time);
  QAF_meta_free_stats(stats);
}

// ---- Managed parts ----

struct Calls {
  // Each callback adds one entry with its own number in brackets, so one comparison checks which
  // calls were made, their arguments and their order.
  std::vector<std::string> log;
  std::string data_file;
  bool from_db = false;
  std::string folder_file;
};
// The callbacks below capture nothing, so they reach the record of the running test through this
// pointer. It is set only between the fixture's SetUp and TearDown.
Calls* g_calls = nullptr;

QAF_zrmgr_interface_s fake_manager() {
  QAF_zrmgr_interface_s m{};
  m.is_zrmgr_filename = [](const char* f) { return std::strstr(f, "managed") != nullptr; };
  m.ask_base_name = [](const char* f) { return SM_string_copy(f); };
  m.ask_folder_file = [](const char* f, const char* loc, bool binary) -> char* {
    g_calls->log.push_back(std::string("[1] ") + loc + (binary ? " binary" : " text"));
    (void)f;
    // An empty setting plays a manager that has no such file. A real name goes out as a fresh
    // copy, because the folder's open frees what it receives.
    return g_calls->folder_file.empty() ? nullptr : SM_string_copy(g_calls->folder_file.c_str());
  };
  m.release_folder_file = [](const char* loc, int one, char** f) {
    g_calls->log.push_back(std::string("[4] ") + loc + " " + std::to_string(one) + " " + *f);
  };
  m.ask_part_data_file = [](int zero, const char* f, char** data_file, bool* from_db) {
    g_calls->log.push_back("[5] " + std::to_string(zero) + " " + f);
    // Without a data file the out pointer is left as the caller set it, which stands for a part
    // the manager has no data for.
    if (!g_calls->data_file.empty()) *data_file = SM_string_copy(g_calls->data_file.c_str());
    *from_db = g_calls->from_db;
  };
  m.close_part_data_file = [](int a, int b, const char* f) {
    g_calls->log.push_back("[6] " + std::to_string(a) + std::to_string(b) + " " + f);
  };
  return m;
}

class ManagedTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    g_calls = &calls_;
    QAF_set_zrmgr_interface(fake_manager());
    // This is only a name: the tests put no file there, so whatever is read for this part must
    // have come through the manager.
    managed_ = path("managed.prt");
  }
  void TearDown() override {
    g_calls = nullptr;
    FoldersTest::TearDown();
  }
  Calls calls_;
  std::string managed_;
};

TEST_F(ManagedTest, KnownFoldersReadTheManagersPlainFiles) {
  const std::string bin = path("preview.bin");
  // The length is given because the data has a zero byte as the seventh of its 8, where a plain C
  // string would end. The binary read must return all 8 and not stop there.
  testkit::spit(bin, std::string("\x89PNG\r\n\0\x01", 8));
  calls_.folder_file = bin;
  QAF_folder_s* f = nullptr;
  ASSERT_EQ(0, QAF_open_folder(managed_.c_str(), "images/preview", "R", &f));
  int length = 0;
  char* bytes = nullptr;
  ASSERT_EQ(0, QAF_ask_data(f, &length, &bytes));
  EXPECT_EQ(std::string("\x89PNG\r\n\0\x01", 8), std::string(bytes, (size_t)length));
  SM_free(bytes);
  // This goes in below the mode check of the public write, so it reaches the external folder's own
  // write, which raises whatever the data is.
  EXPECT_THROW(QAF__folder_write(f, 1, "x", false), Kez::Error::Exception);
  ASSERT_EQ(0, QAF_close_folder(f));
  // Text: the lines without their ends.
  const std::string txt = path("meta.txt");
  testkit::spit(txt, "ab\ncd\n");
  calls_.folder_file = txt;
  ASSERT_EQ(0, QAF_open_folder(managed_.c_str(), "qafmetadata", "RT", &f));
  ASSERT_EQ(0, QAF_ask_data(f, &length, &bytes));
  // The file has 6 bytes, but the text read joins the lines without putting the two line ends
  // back, which leaves 4.
  EXPECT_EQ(4, length);
  EXPECT_EQ("abcd", std::string(bytes, (size_t)length));
  SM_free(bytes);
  ASSERT_EQ(0, QAF_close_folder(f));
  // Each open asks for the file once and each close releases it once; reading the data does not
  // involve the manager. The release is given the part's name, not the name of the plain file.
  EXPECT_EQ((std::vector<std::string>{"[1] images/preview binary",
                                      "[4] images/preview 1 " + managed_, "[1] qafmetadata text",
                                      "[4] qafmetadata 1 " + managed_}),
            calls_.log);
  // An unknown file is a missing folder.
  calls_.folder_file.clear();
  EXPECT_EQ(QAF_err_folder_not_found,
            QAF_open_folder(managed_.c_str(), "images/gif", "R", &f));
  EXPECT_EQ(nullptr, f);
}

TEST_F(ManagedTest, OtherFoldersComeFromTheDataFileAndClosingTellsTheManager) {
  // The fixture's part file now plays the manager's data file. This folder is not read from a
  // plain file, so its bytes come from a stream in that compound file.
  write_old_file(part_, {{kPartStream, "part data"}, {"3d/notes", "notes"}});
  calls_.data_file = part_;
  calls_.from_db = true;
  QAF_folder_s* f = nullptr;
  ASSERT_EQ(0, QAF_open_folder(managed_.c_str(), "3d/notes", "RT", &f));
  EXPECT_EQ("notes", data(f));
  ASSERT_EQ(0, QAF_close_folder(f));
  // Both calls carry the managed name, although the bytes came from another file: the close uses
  // the name the folder was opened with, not that of its storage file.
  EXPECT_EQ((std::vector<std::string>{"[5] 0 " + managed_, "[6] 00 " + managed_}), calls_.log);
  // Without from_db nothing is reported at close.
  calls_.log.clear();
  calls_.from_db = false;
  ASSERT_EQ(0, QAF_open_folder(managed_.c_str(), "3d/notes", "R", &f));
  ASSERT_EQ(0, QAF_close_folder(f));
  EXPECT_EQ((std::vector<std::string>{"[5] 0 " + managed_}), calls_.log);
  // No data file: a missing folder.
  calls_.data_file.clear();
  EXPECT_EQ(QAF_err_folder_not_found,
            QAF_open_folder(managed_.c_str(), "other/thing", "R", &f));
}

TEST_F(ManagedTest, DirectWritesOfAManagedPartAreRefused) {
  for (const char* mode : {"W", "N"}) {
    QAF_folder_s* f = reinterpret_cast<QAF_folder_s*>(1);
    EXPECT_EQ(QAF_err_direct_edit_of_zrmgr_part,
              QAF_open_folder(managed_.c_str(), "images/preview", mode, &f));
    EXPECT_EQ(nullptr, f);
  }
  // An empty log shows that the refusal comes before the manager is asked for anything, so nothing
  // has to be released.
  EXPECT_TRUE(calls_.log.empty());
}

}  // namespace
}  // namespace qaf_test
