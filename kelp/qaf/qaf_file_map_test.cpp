// File maps, transaction-file names and the temporary directory, and the storage-node tree as
// the maps record transacted writes and deletes.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/qaf/qaf_testutil.h"
#include "testkit/files.h"

namespace {

using qaf_test::QafTest;

// The last four characters are read as a base-36 number, step is added and the sum is written
// back, so a tail "000z" with step 1 gives 35 + 1 = 36 and comes out as "0010". The leaf must have
// at least four characters, and the last four must be digits or lower-case letters.
std::string next_leaf(const std::string& leaf, int step) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string head = leaf.substr(0, leaf.size() - 4);
  int v = 0;
  for (char c : leaf.substr(leaf.size() - 4)) v = v * 36 + (int)(std::strchr(digits, c) - digits);
  v += step;
  // Exactly four digits are written back, the lowest first from the right; a carry beyond the
  // fourth is dropped, so "zzzz" plus 1 becomes "0000".
  std::string tail(4, '0');
  for (int k = 3; k >= 0; --k) {
    tail[k] = digits[v % 36];
    v /= 36;
  }
  return head + tail;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST_F(QafTest, AMapIsMadeOnceWithItsTransactionFileNameReservedEmptyAndPrivate) {
  const std::string part = path("a.prt");
  // Asking without establish must make neither a map nor a file; it only reports that none is
  // there yet.
  EXPECT_EQ(nullptr, QAF__ask_file_map(part.c_str(), false, nullptr));
  bool created = false;
  QAF_file_map_s* map = QAF__ask_file_map(part.c_str(), true, &created);
  ASSERT_NE(nullptr, map);
  EXPECT_TRUE(created);
  // The second call finds the stored map and reserves nothing; created is true from the first
  // call, so the check after this also proves that it is reset.
  EXPECT_EQ(map, QAF__ask_file_map(part.c_str(), true, &created));
  EXPECT_FALSE(created);
  const std::string temp = QAF__file_map_temp_filename(map);
  EXPECT_EQ(tmp_ + "/", temp.substr(0, tmp_.size() + 1));
  EXPECT_EQ(12u, leaf_of(temp).size());
  // The claim's name is the leaf followed by ".<process id>.qaftx", so a leaf free of dots keeps
  // the parts of that name apart.
  EXPECT_EQ(std::string::npos, leaf_of(temp).find('.'));
  struct stat st;
  ASSERT_EQ(0, lstat(temp.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask takes in the set-id and sticky bits as well, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0, st.st_size);
  // An empty regular file is merely a reserved name; the first byte written turns the answer to
  // true.
  EXPECT_FALSE(QAF__transaction_file_created(temp.c_str()));
  testkit::spit(temp, "x");
  EXPECT_TRUE(QAF__transaction_file_created(temp.c_str()));
  EXPECT_STREQ(temp.c_str(), QAF__root_ask_transactions_filename(QAF_ask_module_root(), part.c_str()));
}

TEST_F(QafTest, ANameSomeoneElseHoldsIsPassedOverAndLeftAlone) {
  // The probe uses up one name, and the test relies on later names counting up from it by one:
  // steps 1 and 2 are occupied below, so the reservation has to land on step 3.
  char* probe = nullptr;
  ASSERT_EQ(0, CFI_create_unique_filename(&probe));
  const std::string leaf = probe;
  SM_free(probe);
  const std::string victim = path("victim");
  testkit::spit(victim, "precious");
  // O_EXCL fails with EEXIST on a link even when its target exists, so the reservation moves on to
  // the next name and never opens the victim through it.
  ASSERT_EQ(0, symlink(victim.c_str(), (tmp_ + "/" + next_leaf(leaf, 1)).c_str()));
  testkit::spit(tmp_ + "/" + next_leaf(leaf, 2), "planted");
  QAF_file_map_s* map = QAF__ask_file_map(path("a.prt").c_str(), true, nullptr);
  EXPECT_EQ(tmp_ + "/" + next_leaf(leaf, 3), QAF__file_map_temp_filename(map));
  EXPECT_EQ("precious", testkit::slurp(victim));
  EXPECT_EQ("planted", testkit::slurp(tmp_ + "/" + next_leaf(leaf, 2)));
}

TEST_F(QafTest, PartsOfOneLeafNameInTwoDirectoriesHaveTwoMaps) {
  ASSERT_EQ(0, mkdir(path("one").c_str(), 0700));
  ASSERT_EQ(0, mkdir(path("two").c_str(), 0700));
  QAF_file_map_s* a = QAF__ask_file_map(path("one/a.prt").c_str(), true, nullptr);
  QAF_file_map_s* b = QAF__ask_file_map(path("two/a.prt").c_str(), true, nullptr);
  EXPECT_NE(a, b);
  // Another spelling of the same path has to find the same map; the count of two below shows that
  // it added no third.
  EXPECT_EQ(a, QAF__ask_file_map(path("one/./a.prt").c_str(), false, nullptr));
  QAF_file_map_s** maps = nullptr;
  EXPECT_EQ(2, QAF__root_ask_file_maps(QAF_ask_module_root(), &maps));
  // The array of maps belongs to the caller, the maps in it do not.
  SM_free(maps);
}

TEST_F(QafTest, NoMapsBeforeTheFirstAndARenamedMapIsFoundUnderItsNewName) {
  // Starts as a non-null pointer, so that the null found afterwards must have been stored by the
  // call.
  QAF_file_map_s** maps = (QAF_file_map_s**)this;
  EXPECT_EQ(0, QAF__root_ask_file_maps(QAF_ask_module_root(), &maps));
  EXPECT_EQ(nullptr, maps);
  QAF_file_map_s* map = QAF__ask_file_map(path("old.prt").c_str(), true, nullptr);
  // The map object stays the same and only the name it is found under changes, so its tree and
  // transaction file name stay with it.
  QAF__file_map_rename(map, path("new.prt").c_str());
  EXPECT_EQ(nullptr, QAF__ask_file_map(path("old.prt").c_str(), false, nullptr));
  EXPECT_EQ(map, QAF__ask_file_map(path("new.prt").c_str(), false, nullptr));
}

TEST_F(QafTest, DeletingAMapTakesItsTreeAndEntryAndLeavesItsTransactionFile) {
  QAF_file_map_s* map = QAF__ask_file_map(path("a.prt").c_str(), true, nullptr);
  QAF__file_map_set_node_status(map, "images/preview", QAF_NODE_MODIFIED);
  QAF_ss_node_s* root = QAF__file_map_root(map);
  QAF_ss_node_s* images = QAF__ss_node_find_child(root, "images");
  ASSERT_NE(nullptr, images);
  const std::string temp = QAF__file_map_temp_filename(map);
  const OM_object_s* preview = QAF__ss_node_find_child(images, "preview");
  ASSERT_TRUE(OM_valid_pointer(preview));
  // Deleting the object alone leaves the transaction file on disk; QAF__discard_file_map is the
  // call that removes the file too.
  OM_delete_object(map);
  EXPECT_FALSE(OM_valid_pointer(root));
  EXPECT_FALSE(OM_valid_pointer(images));
  EXPECT_FALSE(OM_valid_pointer(preview));
  EXPECT_EQ(nullptr, QAF__ask_file_map(path("a.prt").c_str(), false, nullptr));
  EXPECT_TRUE(testkit::exists(temp));
}

// A set makes comparisons independent of the order readdir gives; a directory that cannot be
// opened yields an empty set.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  closedir(d);
  return names;
}

// A writer killed while its transaction file exists leaves it, with the claim that names the
// writer; the next transaction file made in that directory removes both. What cannot be proved
// a dead writer's stays: a claim whose process lives, a transaction file without a claim, other
// names, a claim that is a link, and a dead claim's transaction file that is a link.
TEST_F(QafTest, ADeadWritersTransactionFileGoesAtTheNextReservationAndNothingElseDoes) {
  // The child sends its transaction file's name through this pipe, since the parent cannot know
  // which name was reserved.
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Made in the child, so the claim carries the child's process id and its lock is held by the
    // child's descriptor.
    QAF_file_map_s* map = QAF__ask_file_map(path("dead.prt").c_str(), true, nullptr);
    const std::string temp = map != nullptr ? QAF__file_map_temp_filename(map) : "";
    testkit::spit(temp, "transacted data");
    const std::string line = temp + "\n";
    if (write(pipe_fds[1], line.data(), line.size()) != (ssize_t)line.size()) _exit(2);
    // Stays alive with the claim locked until SIGKILL, which leaves no chance for cleanup.
    for (;;) pause();
  }
  // With the parent's write end closed, the read loop meets end of file if the child dies before
  // writing; otherwise it would wait for ever.
  close(pipe_fds[1]);
  std::string dead_temp;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') dead_temp += c;
  close(pipe_fds[0]);
  ASSERT_EQ(0, kill(child, SIGKILL));
  int wstatus = 0;
  // The child has to be reaped before the next reservation: until then its process id still exists
  // and the writer would not count as gone.
  ASSERT_EQ(child, waitpid(child, &wstatus, 0));
  ASSERT_TRUE(WIFSIGNALED(wstatus));
  ASSERT_FALSE(dead_temp.empty());
  const std::string dead_leaf = leaf_of(dead_temp);
  const std::string dead_pid = std::to_string(child);
  const std::string dead_claim = dead_leaf + "." + dead_pid + ".qaftx";
  // Both files must have survived the kill, or their absence later would prove nothing.
  ASSERT_EQ((std::set<std::string>{dead_leaf, dead_claim}), files_in(tmp_));

  const std::string victim = path("victim");
  testkit::spit(victim, "precious");
  // The parent process is alive while the test runs and is not this process, so its id stands for
  // another live writer. Nobody locks this claim, so the living process alone has to protect it.
  const std::string live = "live0000aaaa." + std::to_string(getppid()) + ".qaftx";
  testkit::spit(tmp_ + "/live0000aaaa", "a live writer's");
  testkit::spit(tmp_ + "/" + live, "");
  testkit::spit(tmp_ + "/old00000aaaa", "an older writer's");
  // Carries the dead process id but ends in ".qaf" instead of ".qaftx", so it is no claim.
  testkit::spit(tmp_ + "/other0000aaa." + dead_pid + ".qaf", "another name");
  testkit::spit(tmp_ + "/link0000aaaa", "behind a linked claim");
  // The claim itself is a link here, so both it and the file it names stay.
  ASSERT_EQ(0, symlink(victim.c_str(), (tmp_ + "/link0000aaaa." + dead_pid + ".qaftx").c_str()));
  // Here the claim is a regular file of a dead writer but the transaction file is a link: the
  // claim goes, while remove_claimed_transaction_file leaves the link because lstat-style checking
  // sees no regular file.
  ASSERT_EQ(0, symlink(victim.c_str(), (tmp_ + "/to00000aaaaa").c_str()));
  testkit::spit(tmp_ + "/to00000aaaaa." + dead_pid + ".qaftx", "");
  // The snapshot less the three names erased below is what has to survive the sweep.
  std::set<std::string> kept = files_in(tmp_);
  kept.erase(dead_leaf);
  kept.erase(dead_claim);
  kept.erase("to00000aaaaa." + dead_pid + ".qaftx");

  // The sweep runs inside reserve_transaction_file, before the new name is taken.
  QAF_file_map_s* map = QAF__ask_file_map(path("next.prt").c_str(), true, nullptr);
  ASSERT_NE(nullptr, map);
  const std::string temp = QAF__file_map_temp_filename(map);
  const std::string own_claim = leaf_of(temp) + "." + std::to_string(getpid()) + ".qaftx";
  kept.insert(leaf_of(temp));
  kept.insert(own_claim);
  // Comparing the whole set catches a file removed wrongly as well as one left behind.
  EXPECT_EQ(kept, files_in(tmp_));
  // Two links lead to this file, so intact contents show that neither was followed for writing.
  EXPECT_EQ("precious", testkit::slurp(victim));
  EXPECT_EQ("a live writer's", testkit::slurp(tmp_ + "/live0000aaaa"));

  // The writer's own claim goes with its transaction file.
  QAF__discard_file_map(map);
  kept.erase(leaf_of(temp));
  kept.erase(own_claim);
  EXPECT_EQ(kept, files_in(tmp_));
}

// ---- The temporary directory, chosen once per process: each case in a process of its own ----

struct TempDirCase {
  const char* name;
  // Whether each variable is set for the case; false removes it from the environment.
  bool qaf_var, tmp_var;
  const char* want;  // "qaf", "tmp" or "" for the current directory
};

TEST_F(QafTest, TheTemporaryDirectoryIsChosenFromTheVariablesInTurn) {
  const std::string other = path("other");
  ASSERT_EQ(0, mkdir(other.c_str(), 0700));
  const TempDirCase cases[] = {
      {"ZRII_QAF_TMP_DIR first", true, true, "qaf"},
      {"ZRII_TMP_DIR next", false, true, "tmp"},
      {"else the current directory", false, false, ""},
  };
  for (const TempDirCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment, the working directory and the chosen directory are all process-wide, so
    // each case changes them in a child. The return code tells which step failed.
    const int rc = testkit::in_child([&] {
      // A choice already made in this process would otherwise be returned without looking at the
      // variables.
      QAF__forget_temp_dir();
      if (c.qaf_var) setenv("ZRII_QAF_TMP_DIR", tmp_.c_str(), 1); else unsetenv("ZRII_QAF_TMP_DIR");
      if (c.tmp_var) setenv("ZRII_TMP_DIR", other.c_str(), 1); else unsetenv("ZRII_TMP_DIR");
      if (chdir(dir_.c_str()) != 0) return 10;
      const std::string want = std::string(c.want) == "qaf" ? tmp_ : std::string(c.want) == "tmp" ? other : "";
      // For the current directory the answer is the empty string, although write access is checked
      // on ".".
      if (want != QAF_ask_temp_dir()) return 11;
      QAF_file_map_s* map = QAF__ask_file_map(path("a.prt").c_str(), true, nullptr);
      const std::string temp = QAF__file_map_temp_filename(map);
      const std::string where = want.empty() ? "" : want + "/";
      // The name must be the directory plus one leaf with no further slash; for the current
      // directory it is a bare leaf.
      if (temp.substr(0, where.size()) != where || temp.find('/', where.size()) != std::string::npos)
        return 12;
      // A bare leaf is resolved against dir_, the directory the child changed to.
      if (!testkit::exists(want.empty() ? dir_ + "/" + temp : temp)) return 13;
      // Kept: a later change of the variables changes nothing.
      setenv("ZRII_QAF_TMP_DIR", "/nonexistent", 1);
      // Reading the variables again would give "/nonexistent" or raise an error, so the old answer
      // proves that the choice was kept.
      if (want != QAF_ask_temp_dir()) return 14;
      return 0;
    });
    EXPECT_EQ(0, rc);
  }
}

TEST_F(QafTest, ADirectoryThatCannotBeWrittenGives3315009OnceAndStaysChosen) {
  const std::string locked = path("locked");
  ASSERT_EQ(0, mkdir(locked.c_str(), 0755));
  // The unprivileged user taken on below must be able to pass through dir_ to reach the locked
  // directory.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
  const int rc = testkit::in_child([&] {
    // Root passes write checks whatever the mode, so the child gives up its rights. The group goes
    // first, because after setuid it may no longer be changed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
    QAF__forget_temp_dir();
    setenv("ZRII_QAF_TMP_DIR", locked.c_str(), 1);
    std::string message;
    const int code = testkit::raised_quietly([] { QAF_ask_temp_dir(); }, &message);
    if (code != QAF_err_invalid_temp_dir) return 21;
    if (message.find("Must have write permission to directory " + locked) == std::string::npos) return 22;
    // The directory is recorded as chosen before its access is checked, so the second call returns
    // it without raising again.
    if (locked != QAF_ask_temp_dir()) return 23;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

// ---- The node tree ----

std::string tree_text(QAF_ss_node_s* node, int depth = 0) {
  // The given node itself is not shown; each child gives "name=status", indented two spaces a
  // level, with its own children following it.
  std::string out;
  for (QAF_ss_node_s* c = QAF__ss_node_children(node); c != nullptr; c = QAF__ss_node_next(c)) {
    out += std::string(2 * depth, ' ') + QAF__ss_node_name(c) + "=" +
           std::to_string(QAF__ss_node_status(c)) + "\n";
    out += tree_text(c, depth + 1);
  }
  return out;
}

struct StatusCase {
  const char* name;
  // Locations with their statuses, applied in order to one map: 0 is not modified, 1 deleted, 2
  // modified, 3 ignored and 4 deleted but written again.
  std::vector<std::pair<const char*, int>> steps;
  const char* tree;  // children most recent first
};

TEST_F(QafTest, SetNodeStatusMarksPathsAsATableSays) {
  // In the third case, writing images/gif gives 2 to both nodes, and deleting images sets both to
  // 1. Writing images/preview then turns images into 4 and adds preview as 2, while gif keeps its
  // 1, so the old elements stay dropped.
  const StatusCase cases[] = {
      {"write", {{"images/preview", 2}}, "images=2\n  preview=2\n"},
      {"delete marks the path modified and the subtree deleted",
       {{"images/drawings/s1", 2}, {"images/drawings", 1}},
       "images=2\n  drawings=1\n    s1=1\n"},
      {"write under a deleted storage makes it 4",
       {{"images/gif", 2}, {"images", 1}, {"images/preview", 2}},
       "images=4\n  preview=2\n  gif=1\n"},
      {"a second delete leaves a deleted node deleted",
       {{"images", 1}, {"images", 1}}, "images=1\n"},
      {"a status other than 2 or 3 below a deleted node leaves it deleted",
       {{"a/b", 1}, {"a/b/c", 0}}, "a=0\n  b=1\n    c=0\n"},
      {"empty components are skipped", {{"//images///gif/", 2}}, "images=2\n  gif=2\n"},
      {"a delete below a deleted storage changes nothing",
       {{"images", 1}, {"images/preview", 1}}, "images=1\n"},
      {"writes and deletes below a 4 keep it 4",
       {{"images", 1}, {"images/preview", 2}, {"images/gif", 2}, {"images/preview", 1}},
       "images=4\n  gif=2\n  preview=1\n"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    QAF_file_map_s* map = QAF__ask_file_map(path(std::string(c.name).substr(0, 8) + ".prt").c_str(), true, nullptr);
    for (const auto& [location, status] : c.steps) QAF__file_map_set_node_status(map, location, status);
    EXPECT_EQ(c.tree, tree_text(QAF__file_map_root(map)));
    // Each case starts from a new map, so no status carries over from the one before.
    OM_delete_object(map);
  }
}

TEST_F(QafTest, HasPathAndIsPathDeletedWalkFromTheRoot) {
  QAF_file_map_s* map = QAF__ask_file_map(path("a.prt").c_str(), true, nullptr);
  // A new map has no root node until the first status is set, and both questions must answer false
  // then.
  EXPECT_FALSE(QAF__file_map_has_path(map, "images"));
  EXPECT_FALSE(QAF__file_map_is_path_deleted(map, "images"));
  QAF__file_map_set_node_status(map, "images/preview", 2);
  QAF__file_map_set_node_status(map, "images/drawings", 1);
  EXPECT_TRUE(QAF__file_map_has_path(map, "images/preview"));
  EXPECT_FALSE(QAF__file_map_has_path(map, "images/gif"));
  // s1 was never recorded; the walk stops at the deleted drawings above it, so everything below a
  // deleted storage counts as deleted.
  EXPECT_TRUE(QAF__file_map_is_path_deleted(map, "images/drawings/s1"));
  EXPECT_FALSE(QAF__file_map_is_path_deleted(map, "images/preview"));
  // images is only modified and gif is missing below it, so the walk ends in null, which does not
  // count as deleted.
  EXPECT_FALSE(QAF__file_map_is_path_deleted(map, "images/gif"));
}

TEST_F(QafTest, CollapseDeletedDeletesAStorageWhoseEveryChildIsDeleted) {
  QAF_ss_node_s* root = QAF__ss_node_create(nullptr);
  bool added = false;
  QAF_ss_node_s* images = QAF__ss_node_find_or_add_child(root, "images", &added);
  EXPECT_TRUE(added);
  EXPECT_EQ(images, QAF__ss_node_find_or_add_child(root, "images", &added));
  EXPECT_FALSE(added);
  // An ignored child keeps the root from collapsing, so the result for the root and the change to
  // images can be told apart.
  QAF_ss_node_s* part = QAF__ss_node_find_or_add_child(root, "ZR_PART", nullptr);
  QAF__ss_node_set_status(part, QAF_NODE_IGNORE, false);
  QAF__ss_node_set_status(images, QAF_NODE_MODIFIED, false);
  QAF_ss_node_s* gif = QAF__ss_node_find_or_add_child(images, "gif", nullptr);
  QAF_ss_node_s* preview = QAF__ss_node_find_or_add_child(images, "preview", nullptr);
  QAF__ss_node_set_status(gif, QAF_NODE_DELETED, false);
  QAF__ss_node_set_status(preview, QAF_NODE_NOT_MODIFIED, false);
  // One child of images is not deleted yet, so images must keep its status.
  EXPECT_FALSE(QAF__ss_node_collapse_deleted(root));
  EXPECT_EQ(QAF_NODE_MODIFIED, QAF__ss_node_status(images));
  QAF__ss_node_set_status(preview, QAF_NODE_DELETED, false);
  EXPECT_FALSE(QAF__ss_node_collapse_deleted(root));  // ZR_PART is ignored, never deleted
  // The false result speaks for the root only; storages below it are collapsed all the same.
  EXPECT_EQ(QAF_NODE_DELETED, QAF__ss_node_status(images));
  OM_delete_object(root);
}

TEST_F(QafTest, PrintWritesOneLineANodeIndentedByDepth) {
  QAF_ss_node_s* root = QAF__ss_node_create(nullptr);
  QAF_ss_node_s* a = QAF__ss_node_find_or_add_child(root, "a", nullptr);
  QAF__ss_node_set_status(a, QAF_NODE_MODIFIED, false);
  // The value 9 lies outside the range QAF__file_map_set_node_status accepts under checking, so it
  // is set on the node directly to reach the printer's fallback text.
  const std::pair<const char*, int> kids[] = {{"s0", 0}, {"s1", 1}, {"s3", 3}, {"s4", 4}, {"s9", 9}};
  for (const auto& [name, status] : kids)
    QAF__ss_node_set_status(QAF__ss_node_find_or_add_child(a, name, nullptr), status, false);
  QAF__ss_node_set_status(QAF__ss_node_find_or_add_child(QAF__ss_node_find_child(a, "s4"), "deep", nullptr), 2, false);
  long at = 0;
  // Moves the offset past what the log already holds, so the later read returns just the printed
  // tree.
  testkit::text_since(log_, &at);
  QAF__ss_node_print(root);
  // Children come out newest first, from s9 down to s0. The root has an empty name and, never
  // having been given a status, prints as uninitted.
  EXPECT_EQ(" store='' [uninitted]\n"
            "    store='a' [modified]\n"
            "        store='s9' [unknown?]\n"
            "        store='s4' [delete non-modified]\n"
            "            store='deep' [modified]\n"
            "        store='s3' [ignored]\n"
            "        store='s1' [deleted]\n"
            "        store='s0' [not modified]\n",
            testkit::text_since(log_, &at));
  OM_delete_object(root);
}

}  // namespace
