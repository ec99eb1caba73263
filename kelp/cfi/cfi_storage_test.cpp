/*
 * Drives the structured storage calls of the file interface against real compound files in a test
 * directory and checks results, raised codes, log text and file bytes. The tests share a fixture
 * that keeps up to three open nodes, a root, its storage "sub" and the stream "s" in it, which
 * must be closed from the stream upwards. Many tests arm a failure in the cfb engine just before
 * the call under test and then look at which code and message come out. Others hand the finished
 * file to olefile, gsf or olecfinfo, so that the format is judged by readers that share no code
 * with the writer. At the end of a test the tree of open nodes must be empty.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_files_testutil.h"
#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/error/error.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/text/text.h"
#include "kelp/text/text_private.h"
#include "platform/cfb/cfb.h"
#include "testkit/kelp_test.h"

namespace {

using namespace cfi_files;
namespace inject = cfb::testonly;
using Op = cfb::testonly::Op;

// Stamped on the root in PartFilePatternReadsBackEverywhere, where olefile must print it as
// B3C91E61-60FA-11D1-8AD9-0800362FB302. The first three fields are therefore compared as numbers
// and the last eight bytes in the order given here.
constexpr UUID_t kPartClass = {
    0xB3C91E61, 0x60FA, 0x11D1, {0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02}};

// Repeatable test bytes: equal arguments give equal strings, so a test can rebuild what it
// expects.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  // 31 * 256 is a multiple of 256, so without the xor the bytes would repeat every 256 positions
  // and a block read from the wrong place could go unnoticed. With seed 7, byte 0 is 7 and byte 1
  // is 38, but byte 256 is 7 ^ 1 = 6.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 8));
  return s;
}

void require_olefile() {
  // The exit status of the import is the whole check; stderr is dropped, so the message below is
  // what tells the user which package to install.
  ASSERT_EQ(0, std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null"))
      << "/usr/bin/python3 cannot import olefile: install the Debian package python3-olefile";
}

// Runs a Python script on the file with olefile in strict mode; its standard output.
std::string olefile(const std::string& file, const std::string& body) {
  // The prelude leaves the opened file in o and has sys and hashlib imported, which the bodies
  // rely on. DEFECT_INCORRECT makes olefile raise on a malformed structure instead of reading past
  // it.
  const std::string script =
      "import sys, hashlib, olefile\n"
      "o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)\n" +
      body;
  // Script and path are quoted as one shell word each, so the quotes and newlines in the script
  // survive and the path arrives as sys.argv[1]. Callers compare the result without a final
  // newline.
  return run_ok("/usr/bin/python3 -c " + shell_quoted(script) + " " + shell_quoted(file));
}

// A null node pointer means "not open". A test that closes one of the three nodes itself must also
// null its pointer, or close_all would close it a second time.
class Storage : public cfi_files::FilesTest {
 protected:
  void TearDown() override {
    // Clears the armed failures first, so that one a test did not use up cannot strike the next
    // test.
    inject::reset();
    EXPECT_EQ(nullptr, CFI__ss_tree()) << "a test left a node open";
    cfi_files::FilesTest::TearDown();
  }

  // A new file "t.cfs" with the stream "s" in the storage "sub", both left open for writing.
  void make_open(const std::string& data = "") {
    file_ = path("t.cfs");
    root_ = CFI_open_storage_file(file_.c_str(), "N");
    sub_ = CFI_open_storage(root_, "sub", "N");
    stream_ = CFI_open_stream(sub_, "s", "N");
    // With empty data there is no write: the stream exists and has no bytes. Otherwise the
    // position is left behind the last byte written, at 10 after "0123456789".
    if (!data.empty()) {
      EXPECT_EQ(data.size(),
                CFI_write_to_stream(stream_, static_cast<unsigned>(data.size()), data.data()));
    }
  }
  // Goes from the child to the parent because a storage with an open child refuses to close. Each
  // close must return 0, so this also checks that the commits went through; tests that expect a
  // failing close call it directly instead.
  void close_all() {
    if (stream_ != nullptr) {
      EXPECT_EQ(0, CFI_close_stream(stream_));
    }
    if (sub_ != nullptr) {
      EXPECT_EQ(0, CFI_close_storage(sub_));
    }
    if (root_ != nullptr) {
      EXPECT_EQ(0, CFI_close_storage(root_));
    }
    // Makes a second call harmless and lets make_open or open_for_update start over. file_ stays
    // set, since the closed file is usually opened again.
    stream_ = sub_ = root_ = nullptr;
  }
  // A closed file as make_open leaves it.
  void make_file(const std::string& data) {
    make_open(data);
    close_all();
  }

  // What "sub/s" of the file holds.
  std::string read_sub_s() const {
    // Uses local nodes, so the fixture's pointers are untouched. No root may hold the file for
    // writing at this point, or the open is refused.
    CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "R");
    CFI__struct_store_s* sub = CFI_open_storage(root, "sub", "R");
    CFI__struct_store_s* s = CFI_open_stream(sub, "s", "R");
    // At most 64 bytes come back; longer contents would be cut to that.
    char buf[64] = {};
    const unsigned n = CFI_read_from_stream(s, sizeof buf, buf);
    CFI_close_stream(s);
    CFI_close_storage(sub);
    CFI_close_storage(root);
    return std::string(buf, n);
  }
  // The root, "sub" and "s" of the file opened for update, "s" rewritten with data.
  void open_for_update(const std::string& data) {
    root_ = CFI_open_storage_file(file_.c_str(), "W");
    sub_ = CFI_open_storage(root_, "sub", "W");
    stream_ = CFI_open_stream(sub_, "s", "W");
    // The new text is as long as the one it replaces, 12 characters for both "old contents" and
    // "NEW CONTENTS", so a later read shows either the old state or the new one and no mixture.
    EXPECT_EQ(data.size(),
              CFI_write_to_stream(stream_, static_cast<unsigned>(data.size()), data.data()));
  }
  // The storage manager stopped and started again, and the file interface with it: the nodes
  // open before are the earlier run's.
  void restart() {
    while (SM__is_started()) SM_exit_module();
    SM_init_module();
    ASSERT_EQ(0, CFI_initialize());
    // The pointers belong to the run that just ended. Left set, they would make close_all hand
    // stale nodes to the new run.
    stream_ = sub_ = root_ = nullptr;
  }

  // Set by make_open and read by read_sub_s and open_for_update, which therefore need a make_open
  // or make_file before them.
  std::string file_;
  CFI__struct_store_s* root_ = nullptr;
  CFI__struct_store_s* sub_ = nullptr;
  CFI__struct_store_s* stream_ = nullptr;
};

/* ---- options, opens and the tree ---- */

TEST_F(Storage, OptionsTakeTheirFirstCharacterOnly) {
  make_file("abc");
  // "Read" and "RT" must behave as plain "R": what follows the first character is ignored.
  for (const char* ok : {"R", "Read", "RT"}) {
    CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), ok);
    EXPECT_EQ(0, CFI_close_storage(root)) << ok;
  }
  // The letters are case sensitive, so "r" and "w" are as invalid as "X", and an empty string
  // offers no letter at all.
  for (const char* bad : {"r", "", "X", "w"}) {
    // The log's write position serves as a cheap check for silence: if it is the same after the
    // call, no record was written.
    const long before = std::ftell(log_);
    std::string message;
    EXPECT_EQ(1021255,
              testkit::raised_quietly([&] { CFI_open_storage_file(file_.c_str(), bad); }, &message))
        << bad;
    EXPECT_EQ("Invalid options '" + std::string(bad) + "'", message);
    EXPECT_EQ(before, std::ftell(log_)) << "quiet";
    EXPECT_EQ(nullptr, CFI__ss_tree());
  }
}

TEST_F(Storage, MissingFileIsQuietAndNoStorageFile) {
  const std::string missing = path("none.cfs");
  std::string message;
  EXPECT_EQ(
      CFI_err_file_not_found,
      testkit::raised_quietly([&] { CFI_open_storage_file(missing.c_str(), "R"); }, &message));
  EXPECT_EQ("Structured storage failed opening storage file " + missing, message);
  EXPECT_EQ(std::string::npos, log_text().find("Structured storage failed"));
  EXPECT_EQ(nullptr, CFI__ss_tree());

  // Gives the query below a file that exists but has the wrong format. Missing file, wrong format
  // and null name must all answer false without raising.
  spit(path("plain.txt"), "just some text, no compound file\n");
  make_file("x");
  EXPECT_FALSE(CFI_is_storage_file(missing.c_str()));
  EXPECT_FALSE(CFI_is_storage_file(path("plain.txt").c_str()));
  EXPECT_FALSE(CFI_is_storage_file(nullptr));
  EXPECT_TRUE(CFI_is_storage_file(file_.c_str()));
  // A plain file is no compound file for the open either.
  EXPECT_NE(
      0, testkit::raised_quietly([&] { CFI_open_storage_file(path("plain.txt").c_str(), "R"); }));
}

TEST_F(Storage, ReadersShareAFileThatWritersHoldAlone) {
  make_file(pattern(3000));
  const std::string before = slurp(file_);
  CFI__struct_store_s* r1 = CFI_open_storage_file(file_.c_str(), "R");
  CFI__struct_store_s* r2 = CFI_open_storage_file(file_.c_str(), "R");
  // Roots are appended to the tree: the first one opened stays the head and the second becomes its
  // next sibling, although both name the same file.
  ASSERT_EQ(r1, CFI__ss_tree());
  ASSERT_EQ(r2, r1->next);
  char* name = CFI_ask_storage_name(r2);
  EXPECT_STREQ(file_.c_str(), name);
  SM_free(name);
  // The engine's share rule keeps writers and creators off a file that is being read.
  for (const char* option : {"W", "N"}) {
    EXPECT_EQ(1021032,
              testkit::raised_quietly([&] { CFI_open_storage_file(file_.c_str(), option); }))
        << option;
  }
  // Matters above all for the refused "N": creating must not empty the file before the share rule
  // has been checked.
  EXPECT_EQ(before, slurp(file_));
  EXPECT_EQ(0, CFI_close_storage(r1));
  EXPECT_EQ(0, CFI_close_storage(r2));

  // A file open for writing is refused by the tree before the engine is asked: the injected
  // failure is still waiting for the next real open afterwards.
  CFI__struct_store_s* w = CFI_open_storage_file(file_.c_str(), "W");
  inject::fail_next(Op::open_file, 1, cfb::STG_E_ACCESSDENIED);
  for (const char* option : {"R", "W"}) {
    testkit::Raised r = testkit::raised([&] { CFI_open_storage_file(file_.c_str(), option); });
    EXPECT_EQ(1021256, r.code) << option;
    EXPECT_EQ("Structured storage failed opening file as file already open " + file_, r.message);
  }
  EXPECT_EQ(0, CFI_close_storage(w));
  // With the writer closed, the same open gets past the tree and reaches the engine, where it uses
  // up the armed failure. Access denied ends in 5 and comes out as 1021005, which proves that the
  // two refusals above never asked the engine.
  EXPECT_EQ(1021005, testkit::raised_quietly([&] { CFI_open_storage_file(file_.c_str(), "R"); }));
}

TEST_F(Storage, ElementsOpenAndCloseInTreeOrder) {
  make_open("0123456789");
  CFI__struct_store_s* other = CFI_open_stream(sub_, "t", "N");
  EXPECT_EQ(root_->children, sub_);
  EXPECT_EQ(sub_->children, stream_);
  EXPECT_EQ(stream_->next, other);
  // The state of a stream that is not lent to a channel: cfi_chan is -1 until
  // CFI_convert_stream_to_fileid sets it.
  EXPECT_EQ(0, stream_->base_pos);
  EXPECT_EQ(-1, stream_->cfi_chan);
  char* name = CFI_ask_stream_name(other);
  EXPECT_STREQ("t", name);
  SM_free(name);
  // The first child goes: its sibling becomes the first.
  EXPECT_EQ(0, CFI_close_stream(stream_));
  stream_ = nullptr;
  // The parent's children pointer must move on to the remaining sibling, or it would point at the
  // closed node. After the last close it is null, which is what lets the parent close.
  EXPECT_EQ(sub_->children, other);
  EXPECT_EQ(0, CFI_close_stream(other));
  EXPECT_EQ(nullptr, sub_->children);
  close_all();
}

TEST_F(Storage, ClosingAStorageWithAnOpenChildIsRefused) {
  make_open();
  // At level 1 the precondition itself fails and the error quotes its expression; at level 0 the
  // same call has to be refused by an ordinary error code. Both paths are tested because the level
  // changes which one runs.
  MACH__checking_level = 1;
  testkit::Raised r = testkit::caught([&] { CFI_close_storage(sub_); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("item->children == NULL")) << r.message;
  MACH__checking_level = 0;
  // Unchecked, the call is still refused rather than leave the child behind.
  EXPECT_EQ(CFI_err_bad_parameter, testkit::raised_quietly([&] { CFI_close_storage(sub_); }));
  EXPECT_EQ(CFI_err_bad_parameter, testkit::raised_quietly([&] { CFI_close_storage(nullptr); }));
  // close_all nulls sub_, so the address is kept here for the call after it.
  CFI__struct_store_s* gone = sub_;
  close_all();
  // A node that was closed is no longer accepted.
  EXPECT_EQ(CFI_err_bad_parameter, testkit::raised_quietly([&] { CFI_close_storage(gone); }));
}

// A transacted root: nothing reaches the file before the root's close commits; a revert drops
// every change and closes whatever is still open below the root.
TEST_F(Storage, TransactedRootCommitsAtCloseOrReverts) {
  make_file("old bytes");
  const std::string before = slurp(file_);
  auto read_s = [&] { return read_sub_s(); };
  // The revert round must come first. It leaves "old bytes" in place, so before still describes
  // the file in the second round, and the kept round then leaves "new bytes", which the failed
  // commit at the end of the test relies on.
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    CFI__struct_store_s* root = CFI__open_storage_file_transacted(file_.c_str());
    CFI__struct_store_s* sub = CFI_open_storage(root, "sub", "W");
    CFI__struct_store_s* s = CFI_open_stream(sub, "s", "W");
    EXPECT_EQ(9u, CFI_write_to_stream(s, 9, "new bytes"));
    // Left open on purpose. In the revert round it is, with sub, what the revert has to close; in
    // the kept round it is the root's second child and is reached through sub's next pointer.
    CFI_open_stream(root, "more", "N");
    // The element commits only publish at the root.
    EXPECT_EQ(0, CFI_close_stream(s));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary files.
    EXPECT_TRUE(before == slurp(file_));
    if (keep) {
      EXPECT_EQ(0, CFI_close_stream(root->children->next));
      EXPECT_EQ(0, CFI_close_storage(sub));
      EXPECT_EQ(0, CFI_close_storage(root));
      EXPECT_EQ("new bytes", read_s());
    } else {
      EXPECT_EQ(0, CFI__revert_storage_file(root));
      // An empty tree shows that the revert closed sub and "more" as well as the root; neither was
      // closed by the test.
      EXPECT_EQ(nullptr, CFI__ss_tree());
      EXPECT_TRUE(before == slurp(file_));
      EXPECT_EQ("old bytes", read_s());
    }
  }
  // Only an open root is taken.
  EXPECT_EQ(CFI_err_bad_parameter,
            testkit::raised_quietly([&] { CFI__revert_storage_file(nullptr); }));
  // A failed root commit leaves the committed state.
  CFI__struct_store_s* root = CFI__open_storage_file_transacted(file_.c_str());
  // The delete exists only in the transaction, so when its commit fails "sub" must still be there
  // with the bytes of the round before.
  CFI_delete_element(root, "sub");
  inject::fail_next(Op::commit, 1, cfb::STG_E_MEDIUMFULL);
  // Although the close reports an error, the node is gone: no second close follows, and the
  // fixture's check for an empty tree still has to pass.
  EXPECT_NE(0, CFI_close_storage(root));
  EXPECT_EQ("new bytes", read_s());
}

// Replacing a file with a new one that fails keeps the new one when asked to: its data may
// exist nowhere else.
// A file marked failed keeps what it held, whether its nodes are closed one by one or let go
// by a restart of the storage manager.
TEST_F(Storage, AFailedFileIsCommittedNeitherByItsClosesNorByARestart) {
  make_file("old contents");
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "restart" : "closes");
    open_for_update("NEW CONTENTS");
    // The mark is set through the stream, yet the closes of the stream, the storage and the root
    // all return its code. It therefore applies to the file as a whole and not to one node.
    CFI__fail_storage_file(stream_, 1021029);
    if (restarted) {
      restart();
    } else {
      EXPECT_EQ(1021029, CFI_close_stream(stream_));
      EXPECT_EQ(1021029, CFI_close_storage(sub_));
      EXPECT_EQ(1021029, CFI_close_storage(root_));
      stream_ = sub_ = root_ = nullptr;
    }
    EXPECT_EQ("old contents", read_sub_s());
  }
  // A file not marked is committed by the restart as its closes would.
  open_for_update("NEW CONTENTS");
  // The control for the loop above: the same restart without the mark must publish the new text,
  // so the old text seen there is due to the mark and not to the restart.
  restart();
  EXPECT_EQ("NEW CONTENTS", read_sub_s());
}

// A file that a root holds for writing is no other writer's: a copy onto it, its delete and a
// replacing open are refused as a second root would be, and what the root writes reaches the
// file under its name.
TEST_F(Storage, AFileHeldForWritingIsNeitherReplacedNorDeleted) {
  const std::string plain = path("plain");
  spit(plain, "plain bytes");
  struct Row {
    const char* what;
    std::function<int()> call;
  };
  // The calls capture by reference and read file_ only when they run, so the table can be built
  // before make_file sets the path.
  const std::vector<Row> rows = {
      {"copy onto it",
       [&] {
         int outcome = -1;
         return CFI_copy_file(plain.c_str(), file_.c_str(), 1, 0, 0, &outcome);
       }},
      {"delete", [&] { return CFI_delete_file(file_.c_str(), 0); }},
      {"replacing open", [&] {
         int chan = -1;
         const int code = CFI_open_file(file_.c_str(), 3, 0, 1, &chan);
         // Needed in the control loop, where the open succeeds: the channel must not stay open
         // when the next test step uses the file.
         if (code == 0) CFI_close_file(&chan, 0);
         return code;
       }}};
  make_file("old contents");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    open_for_update("NEW CONTENTS");
    // Three different routes have to end in the same sharing refusal, 1021032.
    EXPECT_EQ(1021032, row.call());
    close_all();
    // If a refused call had swapped or unlinked the file on the way, the root would have gone on
    // writing to a file no longer reachable under this name.
    EXPECT_EQ("NEW CONTENTS", read_sub_s());
    // The root's text has just been committed, so the starting contents are put back for the next
    // row.
    make_file("old contents");
  }
  // Control: once the root is closed, each goes through.
  file_ = path("t.cfs");
  // The file is made anew in each round because the calls that now succeed replace or remove it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make_file("old contents");
    EXPECT_EQ(0, row.call());
  }
}

TEST_F(Storage, FailedReplaceKeepsTheNewFileOnlyWhenAsked) {
  const std::string target = path("target");
  // A directory that is not empty cannot be replaced by renaming a plain file onto it, which gives
  // a dependable failure without injection.
  ASSERT_EQ(0, mkdir(target.c_str(), 0755));
  spit(target + "/inside", "x");
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    const std::string fresh = path("fresh");
    spit(fresh, "new");
    // The plain call and the one with the flag must both fail with a negative result; they differ
    // only in what becomes of the new file, which is written again in each round.
    EXPECT_LT(keep ? CFI__replace_file(target.c_str(), fresh.c_str(), true)
                   : CFI_replace_file(target.c_str(), fresh.c_str()),
              0);
    // access returns 0 if the new file survived and -1 if it was removed.
    EXPECT_EQ(keep ? 0 : -1, access(fresh.c_str(), F_OK));
  }
}

TEST_F(Storage, CommitOnlyWhatWasOpenedForWriting) {
  make_file("abc");
  CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "R");
  // Armed before a close that must not commit. If the reader's close did commit, it would fail
  // here and the failure would be missing further down.
  inject::fail_next(Op::commit, 1, cfb::STG_E_MEDIUMFULL);
  EXPECT_EQ(0, CFI_close_storage(root));  // no commit: the failure is still pending
  root = CFI_open_storage_file(file_.c_str(), "W");
  CFI__struct_store_s* sub = CFI_open_storage(root, "sub", "W");
  CFI__struct_store_s* s = CFI_open_stream(sub, "s", "W");
  // Closing the stream is the first commit after the failure was armed and so takes it. 1021112
  // comes from the 0x70 = 112 at the end of the engine's status.
  EXPECT_EQ(1021112, CFI_close_stream(s));  // the failed commit, and the node is gone
  EXPECT_EQ(nullptr, sub->children);
  // Works because the stream was unlinked in spite of its error; a node left behind would block
  // this close and the root's.
  EXPECT_EQ(0, CFI_close_storage(sub));
  EXPECT_EQ(0, CFI_close_storage(root));
}

/* ---- streams ---- */

TEST_F(Storage, StreamPositionsAndSizes) {
  make_open("0123456789");
  EXPECT_EQ(10u, CFI_ask_stream_current_pos(stream_));
  EXPECT_EQ(0u, CFI_set_stream_absolute_pos(stream_, 0));
  EXPECT_EQ(4u, CFI_set_stream_relative_pos(stream_, 4));
  char buf[32] = {};
  // From position 4 of 10 only 6 bytes are left, though 32 are asked for. A short read is a normal
  // result and raises nothing; at the end the count is 0.
  EXPECT_EQ(6u, CFI_read_from_stream(stream_, sizeof buf, buf));  // past the end: what is there
  EXPECT_STREQ("456789", buf);
  EXPECT_EQ(0u, CFI_read_from_stream(stream_, sizeof buf, buf));
  // The stream is cut below its current position, so the test seeks back to 0 before it reads the
  // 3 bytes that remain.
  CFI_set_stream_size(stream_, 3);
  EXPECT_EQ(0u, CFI_set_stream_absolute_pos(stream_, 0));
  EXPECT_EQ(3u, CFI_read_from_stream(stream_, sizeof buf, buf));
  // Moving beyond the end must not grow the stream: the size asked for below is still 3.
  EXPECT_EQ(20u, CFI_set_stream_absolute_pos(stream_, 20));  // beyond the end is allowed
  UF_CFI_stg_stats_s st;
  // Filling the record with a pattern makes sure that the zero times below were written by the
  // call and are not left over.
  std::memset(&st, 0x55, sizeof st);
  CFI_ask_stream_stats(stream_, &st);
  EXPECT_EQ(CFI_STG_KIND_STREAM, st.kind);
  EXPECT_STREQ("s", st.name);
  EXPECT_EQ(3u, st.size);
  EXPECT_EQ(0, st.created);
  EXPECT_EQ(0, st.modified);
  EXPECT_EQ(0, st.accessed);
  close_all();
}

TEST_F(Storage, ReadOnlyStreamRefusesWrites) {
  make_file("abc");
  root_ = CFI_open_storage_file(file_.c_str(), "R");
  sub_ = CFI_open_storage(root_, "sub", "R");
  stream_ = CFI_open_stream(sub_, "s", "R");
  // The refusal comes as access denied, 1021005, and the message gives the stream's own name
  // without the storage or the file.
  testkit::Raised r = testkit::raised([&] { CFI_write_to_stream(stream_, 1, "x"); });
  EXPECT_EQ(1021005, r.code);
  EXPECT_EQ("Structured storage failed writing to stream s", r.message);
  close_all();
}

TEST_F(Storage, ShortWriteIsAWriteError) {
  make_open();
  // The armed write takes only half of what it is given, 5 of 10 here and 2 of 4 below. A count
  // that falls short must become a write error, or the missing bytes would be lost silently.
  inject::short_write_next(1);
  testkit::Raised r = testkit::raised([&] { CFI_write_to_stream(stream_, 10, "0123456789"); });
  EXPECT_EQ(1021029, r.code);
  EXPECT_EQ("Structured storage failed writing to stream s", r.message);
  EXPECT_NE(std::string::npos, log_text().find("IStream_Write returned count 5 not 10"));
  inject::short_write_next(1);
  // The start value 99 can't be mistaken for a result. The variant that returns its code still
  // reports how many bytes were written.
  uint32_t written = 99;
  EXPECT_EQ(1021029, CFI__write_to_stream(stream_, 4, "abcd", &written));
  EXPECT_EQ(2u, written);
  close_all();
}

/* ---- statuses ---- */

TEST_F(Storage, StatusesMapToFileInterfaceCodes) {
  make_file("abc");
  struct Case {
    uint32_t status;
    Op op;
    int code;
    const char* log;  // a log line the conversion writes, or null
  };
  // A storage status 0x8003xxxx becomes 1021000 plus its low 16 bits: 0x800300FC ends in 252 and
  // gives 1021252. The rows also hold the exceptions: 8 is out of memory in both the 0x8003 and
  // the 0x8007 group, and 2 means "file not found" only when a file is opened. The remaining
  // 0x8007 rows and 0x80004005 get a general code and leave the system's text in the log.
  const Case cases[] = {
      {0x80030008u, Op::open_element, CFI_err_out_of_memory, nullptr},
      {0x80030002u, Op::open_element, 1021002, nullptr},
      {0x80030002u, Op::open_file, CFI_err_file_not_found, nullptr},
      {0x800300FCu, Op::open_element, 1021252, nullptr},
      {0x80030050u, Op::open_element, 1021080, nullptr},
      {0x80070008u, Op::open_element, CFI_err_out_of_memory, nullptr},
      {0x8007003Bu, Op::open_element, 1020200,
       "Win OS Error: 8007003b: An unexpected network error occurred.\n"},
      {0x80070005u, Op::open_element, 1020199, "Win OS Error: 80070005: Input/output error\n"},
      {0x80004005u, Op::open_file, 1020199, "Win OS Error: 80004005: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const long from_here = std::ftell(log_);
    // The operation decides where the failure strikes: open_file stops the root itself, while
    // open_element lets the root open and fails at "sub".
    inject::fail_next(c.op, 1, cfb::make_status(c.status));
    const int code = testkit::raised_quietly([&] {
      CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "R");
      // For the element cases the root is already open when the exception comes, so it is closed
      // before the exception goes on; otherwise the tree would not be empty at the end of the
      // test.
      try {
        CFI_open_storage(root, "sub", "R");
      } catch (...) {
        CFI_close_storage(root);
        throw;
      }
    });
    EXPECT_EQ(c.code, code);
    // Only the text written since this case began is searched, so a line from an earlier case
    // cannot satisfy or spoil it.
    long at = from_here;
    const std::string written = testkit::text_since(log_, &at);
    if (c.log != nullptr) {
      EXPECT_NE(std::string::npos, written.find(c.log)) << written;
    } else {
      EXPECT_EQ(std::string::npos, written.find("Win OS Error")) << written;
    }
  }
}

TEST_F(Storage, SuccessWithInformationIsANote) {
  EXPECT_EQ(0, CFI__convert_error_code(cfb::S_OK, "closing stream"));
  // The top bit is clear, so the status is a success that carries information. It returns 0 but is
  // noted under the text of 1021512, which is 1021000 plus 0x200 = 512.
  EXPECT_EQ(0, CFI__convert_error_code(cfb::make_status(0x00030200u), "opening stream"));
  // A small positive number from a name conversion takes the same path and is logged in
  // hexadecimal: 84 is 0x54.
  EXPECT_EQ(0, CFI__convert_error_code(84, "converting name"));
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find(std::string(CFI_decode_error(1021512)) +
                                        "\nWarning from opening stream: 0x30200"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Warning from converting name: 0x54")) << log;
}

TEST_F(Storage, ExpectedFailuresLeaveNoLogRecord) {
  make_file("abc");
  root_ = CFI_open_storage_file(file_.c_str(), "W");
  struct Case {
    uint32_t status;
    int code;
    bool quiet;
  };
  // The codes again follow 1021000 plus the last byte, 0x13 = 19 giving 1021019. What differs is
  // the last column: all rows raise, but only the last two may leave a record in the log.
  const Case cases[] = {
      {0x80030002u, 1021002, true}, {0x80030003u, 1021003, true},  {0x80030005u, 1021005, true},
      {0x80030013u, 1021019, true}, {0x80030020u, 1021032, true},  {0x80030050u, 1021080, true},
      {0x800300FCu, 1021252, true}, {0x80030070u, 1021112, false}, {0x800300FBu, 1021251, false},
  };
  for (const Case& c : cases) {
    const long from_here = std::ftell(log_);
    // The failure comes from the engine, so it does not matter that no stream "q" exists; the
    // status alone decides code and silence.
    inject::fail_next(Op::open_element, 1, cfb::make_status(c.status));
    std::string message;
    EXPECT_EQ(c.code, testkit::raised_quietly([&] { CFI_open_stream(root_, "q", "R"); }, &message));
    EXPECT_EQ("Structured storage failed opening stream q", message);
    long at = from_here;
    const std::string written = testkit::text_since(log_, &at);
    // Compares two truth values, so it fails both when a quiet code is logged and when a loud one
    // is not.
    EXPECT_EQ(c.quiet, written.find("Structured storage failed") == std::string::npos)
        << c.code << ": " << written;
  }
  EXPECT_EQ(0, CFI_close_storage(root_));
  root_ = nullptr;
}

TEST_F(Storage, FailuresNameTheirStep) {
  make_open("0123456789");
  struct Case {
    Op op;
    std::function<void()> call;
    std::string message;
  };
  // One row for each engine operation that a call can fail in. The message is the part after
  // "Structured storage failed ", which must name the step and the element or file.
  const Case cases[] = {
      {Op::create_element, [&] { CFI_open_storage(root_, "new", "N"); }, "opening storage new"},
      {Op::open_element, [&] { CFI_open_stream(sub_, "s2", "W"); }, "opening stream s2"},
      {Op::read,
       [&] {
         char b[4];
         CFI_read_from_stream(stream_, 4, b);
       },
       "reading from stream s"},
      {Op::write, [&] { CFI_write_to_stream(stream_, 1, "x"); }, "writing to stream s"},
      {Op::set_size, [&] { CFI_set_stream_size(stream_, 1); }, "setting stream size s"},
      {Op::create_file, [&] { CFI_open_storage_file(path("other.cfs").c_str(), "N"); },
       "opening storage file " + path("other.cfs")},
  };
  for (const Case& c : cases) {
    // The status is the same for all rows, so the code is too and only the message can tell them
    // apart. For the absent "s2" this also shows that the armed failure comes before the lookup,
    // which would give 1021002.
    inject::fail_next(c.op, 1, cfb::STG_E_MEDIUMFULL);
    testkit::Raised r = testkit::raised(c.call);
    EXPECT_EQ(1021112, r.code) << c.message;
    EXPECT_EQ("Structured storage failed " + c.message, r.message);
  }
  // The closes still return 0: a failed read, write or resize does not by itself mark the file as
  // failed.
  close_all();
}

TEST_F(Storage, OverLongNamesAreInvalidAtEveryLevel) {
  make_open();
  const std::string longest(CFI_SSNAME_LEN, 'a');
  const std::string too_long(CFI_SSNAME_LEN + 1, 'a');
  // The limit is inclusive: a name of exactly CFI_SSNAME_LEN characters is accepted, and one more
  // is refused by the four calls below.
  CFI__struct_store_s* ok = CFI_open_stream(sub_, longest.c_str(), "N");
  EXPECT_EQ(0, CFI_close_stream(ok));
  const long before = std::ftell(log_);
  EXPECT_EQ(1021252,
            testkit::raised_quietly([&] { CFI_open_stream(sub_, too_long.c_str(), "N"); }));
  EXPECT_EQ(1021252,
            testkit::raised_quietly([&] { CFI_open_storage(sub_, too_long.c_str(), "N"); }));
  EXPECT_EQ(1021252, testkit::raised_quietly([&] { CFI_delete_element(sub_, too_long.c_str()); }));
  // Here the name of the new element is too long and not that of the source. "s" is still open at
  // this point, so the name must be judged before the source is.
  EXPECT_EQ(1021252, testkit::raised_quietly([&] {
              CFI_copy_storage_element(sub_, "s", root_, too_long.c_str(), false);
            }));
  EXPECT_EQ(before, std::ftell(log_)) << "quiet";
  // With checking on, the same length is caught by the precondition, whose expression appears in
  // the message instead of the file interface's code.
  MACH__checking_level = 1;
  testkit::Raised r = testkit::caught([&] { CFI_open_stream(sub_, too_long.c_str(), "N"); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_NE(std::string::npos, r.message.find("strlen(sname) <= CFI_SSNAME_LEN")) << r.message;
  MACH__checking_level = 0;
  close_all();
}

TEST_F(Storage, NamesThatCannotBeConvertedAreNotedAndEmpty) {
  make_open();
  // In: a byte sequence that is no character of the session code set.
  std::string message;
  // The byte 0xFF occurs in neither ASCII nor UTF-8. The raised message still carries the name as
  // the caller gave it.
  EXPECT_EQ(1021252,
            testkit::raised_quietly([&] { CFI_open_stream(sub_, "a\xFF", "N"); }, &message));
  EXPECT_EQ("Structured storage failed opening stream a\xFF", message);
  EXPECT_NE(std::string::npos, log_text().find("Warning from converting stream name: 0x54"));
  // Out: a name of another writer whose bytes do not fit the record (20 characters of two bytes
  // each in UTF-8, none at all in ASCII) is listed empty after a note.
  cfb::Stream* raw = nullptr;
  // Created through the engine directly, since the file interface would have to convert the name
  // from the session's code set first.
  ASSERT_EQ(cfb::S_OK,
            root_->istorage->create_stream(std::u16string(20, u'\u00E9'),
                                           cfb::STGM_SHARE_EXCLUSIVE | cfb::STGM_READWRITE, &raw));
  // The stream was opened for exclusive use, so it is given back before the storage is listed.
  raw->release();
  UF_CFI_stg_stats_s* list = nullptr;
  ASSERT_EQ(2, CFI_ask_storage_contents(root_, &list));
  // The list has two entries, "sub" and the stream just made. Counting the empty names avoids
  // relying on their order, and the count of 2 shows that the entry is neither dropped nor fatal
  // to the listing.
  int empty = 0;
  for (int i = 0; i < 2; ++i) empty += list[i].name[0] == '\0';
  EXPECT_EQ(1, empty);
  SM_free(list);
  const std::string log = log_text();
  // Which note appears depends on the session's code set: 0x22 when the converted name is too long
  // for the record, 0x54 when it has no conversion.
  EXPECT_TRUE(log.find("Warning from converting name: 0x22") != std::string::npos ||
              log.find("Warning from converting name: 0x54") != std::string::npos)
      << log;
  close_all();
}

// Names of the characters 1 to 127 read and write alike in the code sets that keep them as
// they are, the two that need no conversion and one that goes through its table.
TEST_F(Storage, AsciiNamesAreTheSameInEveryCodeSetThatKeepsThem) {
  make_open();
  // Covers both ends of the range, 1 and 127, some control characters, characters that are special
  // in paths or shells, and a name of the greatest length.
  const std::vector<std::string> names = {"\x01", "tab\tand\x1f", "~ {}[]<>|?*\"'`\x7f",
                                          std::string(CFI_SSNAME_LEN, 'z'), "Az09.-_=+@#$%^&"};
  // The code set is a global that other tests share, so it has to be put back before the test
  // ends.
  const int saved = TEXT__session_codeset;
  for (const int codeset : {TEXT_CODESET_ASCII, TEXT_CODESET_UTF8, TEXT_CODESET_CP1252}) {
    TEXT__session_codeset = codeset;
    // A storage of its own for each code set, named after its number, so that the names of one
    // round do not collide with those of the next.
    CFI__struct_store_s* in = CFI_open_storage(root_, std::to_string(codeset).c_str(), "N");
    for (const std::string& name : names)
      EXPECT_EQ(0, CFI_close_stream(CFI_open_stream(in, name.c_str(), "N")));
    for (const std::string& name : names) {
      int kind = -1;
      EXPECT_TRUE(CFI_ask_if_storage_child_exists(in, name.c_str(), &kind))
          << codeset << " " << name;
      EXPECT_EQ(CFI_STG_KIND_STREAM, kind);
    }
    // "\x01" is present and "\x02" is not, so control characters must be compared by value and not
    // be treated alike.
    EXPECT_FALSE(CFI_ask_if_storage_child_exists(in, "\x02", nullptr));
    // Each name as the engine holds it, one character to a code unit.
    for (const std::string& name : names) {
      cfb::Stream* raw = nullptr;
      // Building the UTF-16 name by widening each char is correct only because the characters are
      // all below 128. Going to the engine directly shows what is stored, which a wrong conversion
      // undone on the way back would hide.
      EXPECT_EQ(cfb::S_OK,
                in->istorage->open_stream(std::u16string(name.begin(), name.end()),
                                          cfb::STGM_SHARE_EXCLUSIVE | cfb::STGM_READ, &raw))
          << codeset << " " << name;
      if (raw != nullptr) raw->release();
    }
    UF_CFI_stg_stats_s* list = nullptr;
    ASSERT_EQ((int)names.size(), CFI_ask_storage_contents(in, &list));
    std::vector<std::string> listed;
    for (size_t i = 0; i < names.size(); ++i) listed.push_back(list[i].name);
    SM_free(list);
    // Both sides are sorted because the order of the listing is not part of what is tested.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, listed) << codeset;
    EXPECT_EQ(0, CFI_close_storage(in));
  }
  TEXT__session_codeset = saved;
  close_all();
}

/* ---- elements of a storage ---- */

TEST_F(Storage, EmptyStorageListsNothing) {
  make_open();
  CFI__struct_store_s* empty = CFI_open_storage(root_, "empty", "N");
  // Starts as a pointer that is not null, so that the null below must have been stored by the
  // call. An empty storage returns no block, and there is nothing to free.
  UF_CFI_stg_stats_s* list = reinterpret_cast<UF_CFI_stg_stats_s*>(&list);
  EXPECT_EQ(0, CFI_ask_storage_contents(empty, &list));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(0, CFI_close_storage(empty));
  close_all();
}

TEST_F(Storage, ChildrenAreFoundByExactName) {
  make_open("abc");
  CFI__struct_store_s* inner = CFI_open_storage(sub_, "Inner", "N");
  EXPECT_EQ(0, CFI_close_storage(inner));
  int kind = -1;
  EXPECT_TRUE(CFI_ask_if_storage_child_exists(sub_, "s", &kind));
  EXPECT_EQ(CFI_STG_KIND_STREAM, kind);
  EXPECT_TRUE(CFI_ask_if_storage_child_exists(sub_, "Inner", &kind));
  EXPECT_EQ(CFI_STG_KIND_STORAGE, kind);
  EXPECT_TRUE(CFI_ask_if_storage_child_exists(sub_, "Inner", nullptr));
  // Reset so that the two misses below can show that kind is left alone when no child is found.
  // They differ from the existing "Inner" and "s" in case only.
  kind = -1;
  EXPECT_FALSE(CFI_ask_if_storage_child_exists(sub_, "inner", &kind));
  EXPECT_FALSE(CFI_ask_if_storage_child_exists(sub_, "S", &kind));
  EXPECT_EQ(-1, kind);
  close_all();
}

TEST_F(Storage, CopyMoveAndDelete) {
  make_open("payload");
  // The source must be closed before the whole storage "sub" is copied, since copying an open
  // element is refused.
  EXPECT_EQ(0, CFI_close_stream(stream_));
  EXPECT_EQ(0, CFI_close_storage(sub_));
  stream_ = sub_ = nullptr;
  CFI__struct_store_s* dest = CFI_open_storage(root_, "dest", "N");
  CFI_copy_storage_element(root_, "sub", dest, "subcopy", false);  // a whole storage
  sub_ = CFI_open_storage(root_, "sub", "W");
  CFI_copy_storage_element(sub_, "s", dest, "copy", false);
  // The last argument turns the copy into a move, after which the source is gone from sub.
  CFI_copy_storage_element(sub_, "s", dest, "moved", true);
  EXPECT_FALSE(CFI_ask_if_storage_child_exists(sub_, "s", nullptr));
  CFI_delete_element(dest, "copy");
  EXPECT_EQ(1021002, testkit::raised_quietly([&] { CFI_delete_element(dest, "copy"); }));
  std::string message;
  // The source was moved away above, so it is missing now. The message names the source "s" and
  // not the target "x".
  EXPECT_EQ(1021002, testkit::raised_quietly(
                         [&] { CFI_copy_storage_element(sub_, "s", dest, "x", false); }, &message));
  EXPECT_EQ("Structured storage failed copying a stream or storage s", message);
  // An open element cannot be copied.
  EXPECT_EQ(1021005, testkit::raised_quietly(
                         [&] { CFI_copy_storage_element(root_, "dest", sub_, "y", false); }));
  EXPECT_EQ(0, CFI_close_storage(dest));
  close_all();
  require_olefile();
  // listdir gives streams only, so the emptied "sub" does not show up. The asserts in the script
  // check the contents, and one that fails makes the whole run fail.
  EXPECT_EQ("[['dest', 'moved'], ['dest', 'subcopy', 's']]",
            olefile(file_,
                    "print(sorted(o.listdir()))\n"
                    "assert o.openstream('dest/moved').read() == b'payload'\n"
                    "assert o.openstream('dest/subcopy/s').read() == b'payload'\n"));
}

// A file of another writer: gsf writes real modification times into its stream entries.
TEST_F(Storage, ListsTwentyChildrenOfAnotherWriter) {
  require_tool("/usr/bin/gsf", "libgsf-bin");
  require_olefile();
  std::string names;
  // File i holds i * 37 bytes, so the twenty sizes differ and can be worked out from the name
  // alone: item03 has 111.
  for (int i = 1; i <= 20; ++i) {
    char leaf[16];
    std::snprintf(leaf, sizeof leaf, "item%02d", i);
    spit(path(leaf), pattern(static_cast<size_t>(i * 37), static_cast<unsigned>(i)));
    names += std::string(" ") + leaf;
  }
  const std::string ole = path("twenty.ole");
  // Runs inside the directory so that the entries get bare names such as "item01" without a path.
  run_ok("cd " + shell_quoted(dir_) + " && gsf createole twenty.ole" + names + " >/dev/null 2>&1");
  CFI__struct_store_s* root = CFI_open_storage_file(ole.c_str(), "R");
  UF_CFI_stg_stats_s* list = nullptr;
  const int count = CFI_ask_storage_contents(root, &list);
  ASSERT_EQ(20, count);
  // The block has room for 32 records although 20 are used, so its length must not be taken for
  // the number of entries; the returned count is the one to use.
  EXPECT_EQ(static_cast<int>(32 * sizeof(UF_CFI_stg_stats_s)), SM_length(list));
  // gsf list: "f  <date> <time>  <size> <name>" per stream.
  const std::string listing = run_ok("gsf list " + shell_quoted(ole));
  // The other writer times its streams; streams are listed without times all the same.
  const std::string times =
      olefile(ole,
              "print(sum(1 for e in o.listdir() if o.getmtime(e[0])))\n");
  EXPECT_EQ("20", times);
  for (int i = 0; i < count; ++i) {
    const UF_CFI_stg_stats_s& e = list[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(CFI_STG_KIND_STREAM, e.kind);
    // The blank before the size and the newline after the name make it an exact match, so 37
    // cannot be found inside a longer number. A newline is added because the listing comes without
    // its last one.
    EXPECT_NE(std::string::npos,
              (listing + "\n").find(" " + std::to_string(e.size) + " " + e.name + "\n"))
        << listing;
    // Skips the four letters of "item" and reads the number behind them, from which the size
    // follows.
    const int n = std::atoi(e.name + 4);
    EXPECT_EQ(static_cast<uint32_t>(n * 37), e.size);
    EXPECT_EQ(0, e.created);
    EXPECT_EQ(0, e.modified);
  }
  SM_free(list);
  EXPECT_EQ(0, CFI_close_storage(root));
}

TEST_F(Storage, StorageTimesAgreeWithAnIndependentReader) {
  require_olefile();
  make_open("abc");
  close_all();
  root_ = CFI_open_storage_file(file_.c_str(), "R");
  UF_CFI_stg_stats_s* list = nullptr;
  ASSERT_EQ(1, CFI_ask_storage_contents(root_, &list));
  EXPECT_EQ(CFI_STG_KIND_STORAGE, list[0].kind);
  EXPECT_STREQ("sub", list[0].name);
  // olefile returns times without a zone. They are marked as UTC before the conversion, as they
  // would otherwise be read as local time; a missing time becomes 0, as in the list.
  const std::string times =
      olefile(file_,
              "import datetime\n"
              "u = lambda t: int(t.replace(tzinfo=datetime.timezone.utc).timestamp()) if t else 0\n"
              "print(u(o.getctime('sub')), u(o.getmtime('sub')))\n");
  EXPECT_EQ(std::to_string(list[0].created) + " " + std::to_string(list[0].modified), times);
  // Guards against both readers agreeing on 0 and shows that the value counts seconds in Unix
  // time.
  EXPECT_GT(list[0].modified, 1700000000);
  SM_free(list);
  EXPECT_EQ(0, CFI_close_storage(root_));
  root_ = nullptr;
}

// Times are listed for storages only: a stream whose directory entry another writer gave
// times (2020-01-01 here, bytes 100 to 115 of the entry) reads 0.
TEST_F(Storage, StreamsAreListedWithoutTimes) {
  make_file("abc");
  std::string bytes = slurp(file_);
  // The entry of "s": its UTF-16 name, the name's length 4 and the stream type 2.
  const std::string name("s\0\0\0", 4);
  size_t entry = std::string::npos;
  // Directory entries are 128 bytes long and start at multiples of 128, so stepping through the
  // whole file finds the entry without following the sector chains. Checking name, length and type
  // together keeps stream data from being taken for an entry.
  for (size_t at = 0; at + 128 <= bytes.size(); at += 128)
    if (bytes.compare(at, 4, name) == 0 && bytes[at + 64] == 4 && bytes[at + 65] == 0 &&
        bytes[at + 66] == 2)
      entry = at;
  ASSERT_NE(std::string::npos, entry);
  // Directory times count units of 100 ns from the start of 1601. 11644473600 is the number of
  // seconds from there to the Unix epoch, and 10000000 units make a second.
  const uint64_t filetime = (1577836800ull + 11644473600ull) * 10000000ull;
  // The creation time starts at byte 100 and the modification time at 108. Each is stored with its
  // lowest byte first, so k = 0 writes the low 8 bits.
  for (size_t field : {100u, 108u})
    for (int k = 0; k < 8; ++k)
      bytes[entry + field + static_cast<size_t>(k)] = static_cast<char>(filetime >> (8 * k));
  spit(file_, bytes);
  root_ = CFI_open_storage_file(file_.c_str(), "R");
  sub_ = CFI_open_storage(root_, "sub", "R");
  UF_CFI_stg_stats_s* list = nullptr;
  ASSERT_EQ(1, CFI_ask_storage_contents(sub_, &list));
  EXPECT_EQ(CFI_STG_KIND_STREAM, list[0].kind);
  EXPECT_EQ(0, list[0].created);
  EXPECT_EQ(0, list[0].modified);
  SM_free(list);
  close_all();
}

/* ---- the part-file pattern, checked by independent readers ---- */

TEST_F(Storage, PartFilePatternReadsBackEverywhere) {
  require_olefile();
  require_tool("/usr/bin/gsf", "libgsf-bin");
  require_tool("/usr/bin/olecfinfo", "libolecf-utils");
  const std::string file = path("part.prt");
  const std::string data = pattern(5000);
  spit(path("expected.bin"), data);

  CFI__struct_store_s* root = CFI_open_storage_file(file.c_str(), "N");
  CFI_set_storage_class(root, &kPartClass);
  CFI__struct_store_s* storage = CFI_open_storage(root, "ZR_PART", "N");
  CFI__struct_store_s* stream = CFI_open_stream(storage, "ZR_PART", "N");
  // From here on the stream is used through a channel number, and it must be released before the
  // stream can be closed.
  int chan = CFI_convert_stream_to_fileid(stream, 2);
  FM_file_control_s* cb = CFI__find_channel(chan);
  ASSERT_NE(nullptr, cb);
  // The channel carries the name of the compound file, not that of the stream inside it.
  EXPECT_STREQ(file.c_str(), cb->name);
  EXPECT_EQ(2, cb->file_type);
  int status = 0;
  // Two writes that together make the 5000 bytes; the second continues at offset 1000 and runs
  // across the channel's 4096-byte buffer.
  const int first = 1000, second = 4000;
  fm1203(&chan, &first, data.data(), &status);
  EXPECT_EQ(0, status);
  fm1203(&chan, &second, data.data() + first, &status);
  EXPECT_EQ(0, status);
  CFI_release_stream_fileid(stream, chan);
  EXPECT_EQ(-1, stream->cfi_chan);
  EXPECT_EQ(0, CFI_close_stream(stream));
  EXPECT_EQ(0, CFI_close_storage(storage));
  EXPECT_EQ(0, CFI_close_storage(root));

  // md5sum prints the 32 hexadecimal digits followed by a file name, which is cut off.
  const std::string md5 = run_ok("md5sum < " + shell_quoted(path("expected.bin"))).substr(0, 32);
  EXPECT_EQ("4096\nB3C91E61-60FA-11D1-8AD9-0800362FB302\n" + md5,
            olefile(file,
                    "print(o.sector_size)\nprint(o.root.clsid)\n"
                    "print(hashlib.md5(o.openstream('ZR_PART/ZR_PART').read()).hexdigest())\n"));
  run_ok("gsf cat " + shell_quoted(file) + " ZR_PART/ZR_PART > " + shell_quoted(path("gsf.bin")));
  EXPECT_EQ(data, slurp(path("gsf.bin")));
  const std::string info = run_ok("olecfinfo " + shell_quoted(file));
  EXPECT_NE(std::string::npos, info.find("Sector size\t\t: 4096")) << info;

  root = CFI_open_storage_file(file.c_str(), "R");
  storage = CFI_open_storage(root, "ZR_PART", "R");
  stream = CFI_open_stream(storage, "ZR_PART", "R");
  chan = CFI_convert_stream_to_fileid(stream, 2);
  // The channel knows the stream's length as soon as it is converted, before anything is read.
  EXPECT_EQ(5000u, CFI__find_channel(chan)->file_size);
  std::string back(5000, '\0');
  const int a = 3000, b = 2000, one = 1;
  fm1103(&chan, &a, &back[0], &status);
  EXPECT_EQ(0, status);
  fm1103(&chan, &b, &back[3000], &status);  // crosses the channel's 4096-byte buffer
  EXPECT_EQ(0, status);
  EXPECT_EQ(data, back);
  char extra = 0;
  // The 5000 bytes are used up, so one more byte must report the end of the file through the
  // status argument instead of raising.
  fm1103(&chan, &one, &extra, &status);
  EXPECT_EQ(CFI__IER_EOF, status);
  CFI_release_stream_fileid(stream, chan);
  EXPECT_EQ(0, CFI_close_stream(stream));
  EXPECT_EQ(0, CFI_close_storage(storage));
  EXPECT_EQ(0, CFI_close_storage(root));
}

/* ---- the channel bridge ---- */

TEST_F(Storage, LentStreamIsTheChannelsUntilReleased) {
  make_open("0123456789");
  const int chan = CFI_convert_stream_to_fileid(stream_, 0);
  MACH__checking_level = 1;
  char buf[16] = {};
  // While a channel has the stream, its position and buffered bytes belong to the channel. Direct
  // access or a close would get out of step with them, so the four calls are refused.
  for (auto call : std::vector<std::function<void()>>{
           [&] { CFI_read_from_stream(stream_, 4, buf); },
           [&] { CFI_write_to_stream(stream_, 1, "x"); },
           [&] { CFI_set_stream_absolute_pos(stream_, 0); },
           [&] { CFI_close_stream(stream_); },
       }) {
    testkit::Raised r = testkit::caught(call);
    EXPECT_EQ(ERROR_code_internal, r.code);
    EXPECT_NE(std::string::npos, r.message.find("stream->cfi_chan == -1")) << r.message;
  }
  MACH__checking_level = 0;
  // The ordinary close refuses a lent channel and leaves it open.
  int c = chan;
  EXPECT_EQ(1020185, testkit::raised_quietly([&] { CFI_close_file(&c, 0); }));
  const int n = 4;
  int status = 0;
  // Position 2 and 4 bytes: "ABCD" replaces "2345", and "0123456789" becomes "01ABCD6789".
  const int at = 2;
  fm1311a(&chan, &at, &status);
  EXPECT_EQ(0, status);
  fm1203(&chan, &n, "ABCD", &status);
  EXPECT_EQ(0, status);
  CFI_release_stream_fileid(stream_, chan);
  EXPECT_EQ(nullptr, CFI__find_channel(chan));
  // The release leaves the stream usable again, and the bytes written through the channel have to
  // be visible in a direct read.
  EXPECT_EQ(0u, CFI_set_stream_absolute_pos(stream_, 0));
  EXPECT_EQ(10u, CFI_read_from_stream(stream_, sizeof buf, buf));
  EXPECT_EQ("01ABCD6789", std::string(buf, 10));
  close_all();
}

TEST_F(Storage, ReadFaultReachesTheChannel) {
  make_file(pattern(3000));
  root_ = CFI_open_storage_file(file_.c_str(), "R");
  sub_ = CFI_open_storage(root_, "sub", "R");
  stream_ = CFI_open_stream(sub_, "s", "R");
  const int chan = CFI_convert_stream_to_fileid(stream_, 0);
  inject::fail_next(Op::read, 1, cfb::STG_E_READFAULT);
  char buf[100];
  const int n = 100;
  int status = 0;
  fm1103(&chan, &n, buf, &status);
  // Channel calls report errors as negative offsets from CFI_ERROR_BASE: -1030 stands for 1021030,
  // the code that the direct read below returns.
  EXPECT_EQ(-1030, status);
  EXPECT_EQ(1021030, CFI_ERROR_BASE - status);
  CFI_release_stream_fileid(stream_, chan);
  inject::fail_next(Op::read, 1, cfb::STG_E_READFAULT);
  // Starts at 7 so that the 0 below shows that the count is set on failure too.
  uint32_t got = 7;
  EXPECT_EQ(1021030, CFI__read_from_stream(stream_, 10, buf, &got));
  EXPECT_EQ(0u, got);
  close_all();
}

TEST_F(Storage, FailedFlushStillGivesTheStreamBack) {
  make_open();
  const int chan = CFI_convert_stream_to_fileid(stream_, 0);
  const int n = 10;
  int status = 0;
  fm1203(&chan, &n, "0123456789", &status);
  EXPECT_EQ(0, status);
  // The write above succeeded because the 10 bytes were still in the channel's buffer. The failure
  // first strikes when the release flushes them.
  inject::fail_next(Op::write, 1, cfb::STG_E_WRITEFAULT);
  testkit::Raised r = testkit::raised([&] { CFI_release_stream_fileid(stream_, chan); });
  EXPECT_EQ(1021029, r.code);
  EXPECT_EQ("Could not flush channel " + std::to_string(chan), r.message);
  // In spite of the error the stream is no longer lent and the channel is gone. Otherwise the
  // stream could never be closed, and close_all would fail.
  EXPECT_EQ(-1, stream_->cfi_chan);
  EXPECT_EQ(nullptr, CFI__find_channel(chan));
  close_all();
}

/* ---- traces ---- */

TEST_F(Storage, TracesFollowTheDebugToken) {
  MACH__checking_level = 1;
  RDEBUG_init_module();  // the storage manager started unchecked: the tokens start now
  make_file("abc");      // token off: nothing
  EXPECT_EQ(std::string::npos, log_text().find("CFI_open_storage_file"));
  RDEBUG_set_flag("structured_storage", RDEBUG_ON);
  // Traces go to the standard output as well as to the log, so both are collected and searched for
  // the same lines.
  testing::internal::CaptureStdout();
  CFI__struct_store_s* root = CFI_open_storage_file(file_.c_str(), "W");
  EXPECT_TRUE(CFI_ask_if_storage_child_exists(root, "sub", nullptr));
  EXPECT_FALSE(CFI_is_storage_file(path("none").c_str()));
  CFI__struct_store_s* sub = CFI_open_storage(root, "sub", "R");
  CFI__struct_store_s* s = CFI_open_stream(sub, "s", "R");
  // Provides the error trace expected below. The missing file opened at the end provides the line
  // with 0x80030002.
  inject::fail_next(Op::read, 1, cfb::STG_E_READFAULT);
  char buf[4];
  uint32_t got = 0;
  EXPECT_EQ(1021030, CFI__read_from_stream(s, 4, buf, &got));
  EXPECT_EQ(0, CFI_close_stream(s));
  EXPECT_EQ(0, CFI_close_storage(sub));
  EXPECT_EQ(0, CFI_close_storage(root));
  EXPECT_EQ(1020001,
            testkit::raised_quietly([&] { CFI_open_storage_file(path("none").c_str(), "R"); }));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string log = log_text();
  // Entries ending in "&" stop there because what follows identifies a node and changes from run
  // to run.
  for (const std::string& line : std::vector<std::string>{
           "CFI_open_storage_file '" + file_ + "' 'W'\n",
           "open_storage_file '" + file_ + "' mode 18\n",
           "CFI_open_storage_file return &",
           "find_in_enum returned 1 &",
           "CFI_ask_if_storage_child_exists: storage '" + file_ + "', child 'sub': exists = y\n",
           "CFI_is_storage_file '" + path("none") + "' FALSE\n",
           "CFI_close_storage &",
           "convert_error_code 0x80030002\n",
           "CFI__read_from_stream error 1021030\n",
           "CFI_open_stream return &",
       }) {
    EXPECT_NE(std::string::npos, out.find(line)) << line;
    EXPECT_NE(std::string::npos, log.find(line)) << line;
  }
  MACH__checking_level = 0;
}

/* ---- the engine's seed corpus ---- */

// Lists and reads everything below a storage; failures are caught, as a careful caller does.
void walk(CFI__struct_store_s* storage, int depth) {
  UF_CFI_stg_stats_s* list = nullptr;
  int count = 0;
  // A storage that cannot be listed is skipped, since damaged files are part of the corpus and
  // must end in an error code and not in a crash.
  if (testkit::raised_quietly([&] { count = CFI_ask_storage_contents(storage, &list); }) != 0)
    return;
  // The entries are copied and the list is freed at once, so no block stays allocated while the
  // walk descends. For an empty storage the pointer is null and the count 0, which gives an empty
  // vector.
  std::vector<UF_CFI_stg_stats_s> entries(list, list + count);
  if (list != nullptr) SM_free(list);
  for (const UF_CFI_stg_stats_s& e : entries) {
    // An empty name is one that could not be converted, so the entry cannot be opened by name.
    if (e.name[0] == '\0') continue;
    // Storages at depth 8 are no longer entered, which ends the recursion even if a damaged
    // directory leads back to itself.
    if (e.kind == CFI_STG_KIND_STORAGE && depth < 8) {
      CFI__struct_store_s* child = nullptr;
      if (testkit::raised_quietly([&] { child = CFI_open_storage(storage, e.name, "R"); }) == 0) {
        walk(child, depth + 1);
        CFI_close_storage(child);
      }
    } else if (e.kind == CFI_STG_KIND_STREAM) {
      CFI__struct_store_s* s = nullptr;
      if (testkit::raised_quietly([&] { s = CFI_open_stream(storage, e.name, "R"); }) == 0) {
        char buf[4096];
        testkit::raised_quietly([&] {
          // Stops at the first short block and after 64 blocks at the latest, 256 KiB, so a false
          // size in a damaged entry cannot keep the loop running.
          for (int i = 0; i < 64 && CFI_read_from_stream(s, sizeof buf, buf) == sizeof buf; ++i) {
          }
        });
        // Runs whether or not the reads failed; a stream left open would keep its storage from
        // closing.
        CFI_close_stream(s);
      }
    }
  }
}

TEST_F(Storage, EngineSeedCorpusThroughBothSources) {
  const std::string corpus = std::string(ZR_SOURCE_DIR) + "/fuzz/corpus/cfb_read";
  DIR* d = opendir(corpus.c_str());
  ASSERT_NE(nullptr, d) << corpus;
  std::vector<std::string> seeds;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') seeds.push_back(corpus + "/" + e->d_name);
  closedir(d);
  // Without seeds the loop would do nothing, so an empty directory is reported here.
  ASSERT_FALSE(seeds.empty());
  int opened = 0;
  for (const std::string& seed : seeds) {
    for (bool fallback : {false, true}) {
      SCOPED_TRACE(seed + (fallback ? " through the fallback" : ""));
      // The armed failure uses up the first attempt to open the file, so an open that still
      // succeeds has gone through the other source.
      if (fallback) inject::fail_next(Op::open_file, 1, cfb::STG_E_INSUFFICIENTMEMORY);
      CFI__struct_store_s* root = nullptr;
      // Damaged seeds may be refused; the test asks only that this happens by a raised code.
      if (testkit::raised_quietly([&] { root = CFI_open_storage_file(seed.c_str(), "R"); }) != 0)
        continue;
      // A seed counts once for each way it opens, so one that opens both ways adds 2.
      ++opened;
      walk(root, 0);
      EXPECT_EQ(0, CFI_close_storage(root));
    }
  }
  EXPECT_GE(opened, 6);  // the undamaged seeds open both ways
}

}  // namespace
