/*
 * Exercises the table of named file groups, above all how its changes behave under undo, and the
 * eight-digit text form of a tag. The fixture starts the undo module, resets the groups and notes
 * how many persistent blocks are live, and after a test it commits, drops the groups and expects
 * that count again. In between, tests compare the blocks held with the figure blocks_for computes,
 * so a leaked or missing record, name, file node or bucket array shows up as a wrong count. Bucket
 * placement is checked against a Python program, and a random run of changes against a model that
 * is copied at each markpoint. The deletion callback and the tests share one vector, which has to
 * be cleared before a step whose deletions are to be judged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/tag/tag_groups.h"
#include "kelp/tag/tag_groups_private.h"
#include "kelp/undo/undo.h"
#include "testkit/files.h"
#include "testkit/kelp_test.h"

namespace {

using testkit::caught;

// Stand-ins for the tag core's files: only their addresses matter to a group.
struct FakeFile {
  int n;
};
// Indexes 0 to 15 are valid and file() does not check them; the seeded test stays in range by
// drawing with pick(16).
FakeFile fake_files[16];
TAG_file_s* file(int i) { return reinterpret_cast<TAG_file_s*>(&fake_files[i]); }

// Persistent blocks a world of groups holds: the bucket array, each group's record and name,
// and a node per file.
uint64_t blocks_for(int groups, int files) {
  // The bucket array is counted from the table as it stands now, so call this after the change
  // being judged. With a table in place, 97 groups and no files give 1 + 2 * 97 + 0 = 195; with no
  // table, groups or files the result is 0.
  int n_buckets = 0, n_groups = 0;
  TAG__ask_group_table(&n_buckets, &n_groups);
  return (n_buckets > 0 ? 1 : 0) + 2 * uint64_t(groups) + uint64_t(files);
}

// The group call hands over an array that the caller has to free, so it is copied and released
// here. A group without files gives count 0 and a null array, which makes an empty range and an
// empty vector.
std::vector<TAG_file_s*> files_of(const TAG_file_group_s* group) {
  int count = -1;
  TAG_file_s** files = nullptr;
  TAG_ask_files_in_group(group, &count, &files);
  std::vector<TAG_file_s*> out(files, files + count);
  SM_free(files);
  return out;
}

// Filled by record_deletion and read by the tests. The pointers serve for comparison alone, since
// the storage behind them can be gone by the time they are looked at.
std::vector<TAG_file_group_s*> deleted;
void record_deletion(TAG_file_group_s* group) {
  // Still to be found by name while it is told.
  EXPECT_EQ(group, TAG_ask_group_of_name(TAG_ask_group_name(group)));
  deleted.push_back(group);
}

// Makes every change so far permanent.
void commit_all() {
  // The newest markpoint is asked for afresh on each round, until none is left. If forgetting one
  // fails, the assertion returns from here; otherwise the same id would come back without end.
  for (int id = UNDO_ask_latest_markpoint(); id > 0; id = UNDO_ask_latest_markpoint())
    ASSERT_EQ(0, UNDO_forget_markpoint(id));
}

class GroupsTest : public testkit::LoggedStorageTest {
 protected:
  void SetUp() override {
    LoggedStorageTest::SetUp();
    UNDO_init_module();
    TAG__reset_file_groups();
    deleted.clear();
    // Taken after the undo module and the groups are set up, so that blocks they already hold
    // belong to the base and held() starts from 0.
    base_ = testkit::live_blocks(SM_persistent_area);
  }
  void TearDown() override {
    // Markpoints hold on to old names, arrays and removed nodes, so they must be decided before
    // the groups are dropped and the blocks counted. The undo module has to be running for that,
    // hence its exit comes after the count.
    commit_all();
    TAG__drop_file_groups();
    EXPECT_EQ(base_, testkit::live_blocks(SM_persistent_area)) << "the groups leaked storage";
    UNDO_exit_module();
    // The level is a global that the misuse test raises, so it is put back here for whichever test
    // runs next.
    MACH__checking_level = 0;
    LoggedStorageTest::TearDown();
  }
  // Persistent blocks held beyond what the test started with.
  uint64_t held() const { return testkit::live_blocks(SM_persistent_area) - base_; }

  uint64_t base_ = 0;
};

// The table has no buckets until a group exists. It then takes up to three quarters of its bucket
// count: 128 * 3 / 4 = 96 groups fit, and the 97th brings 256 buckets.
TEST_F(GroupsTest, TheFirstGroupMakes128BucketsAndThe97thDoublesThem) {
  int n_buckets = -1, n_groups = -1;
  TAG__ask_group_table(&n_buckets, &n_groups);
  EXPECT_EQ(0, n_buckets);
  EXPECT_EQ(0, n_groups);
  std::vector<TAG_file_group_s*> groups;
  for (int i = 0; i < 97; ++i) {
    groups.push_back(TAG_establish_group(("group " + std::to_string(i)).c_str()));
    TAG__ask_group_table(&n_buckets, &n_groups);
    EXPECT_EQ(i < 96 ? 128 : 256, n_buckets) << "after group " << i + 1;
    EXPECT_EQ(i + 1, n_groups);
  }
  // A group's bucket depends on the bucket count, so finding all the names again shows that the
  // growth carried the older groups over.
  for (int i = 0; i < 97; ++i)
    EXPECT_EQ(groups[i], TAG_ask_group_of_name(("group " + std::to_string(i)).c_str()));
  // No markpoint is live, so the array of 128 is not kept for undo and the count is 1 + 2 * 97 =
  // 195.
  EXPECT_EQ(blocks_for(97, 0), held());
}

TEST_F(GroupsTest, UndoOfTheGrowthRestoresTheOldTableAndFreesTheNewOne) {
  // Brings the table right up to its limit before the markpoint, so that the growth itself falls
  // under the undo.
  for (int i = 0; i < 96; ++i) TAG_establish_group(("g" + std::to_string(i)).c_str());
  const int mark = UNDO_set_markpoint();
  TAG_establish_group("the 97th");
  int n_buckets = 0, n_groups = 0;
  TAG__ask_group_table(&n_buckets, &n_groups);
  ASSERT_EQ(256, n_buckets);
  // Both arrays are held until the markpoint is decided.
  EXPECT_EQ(blocks_for(97, 0) + 1, held());
  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  TAG__ask_group_table(&n_buckets, &n_groups);
  EXPECT_EQ(128, n_buckets);
  EXPECT_EQ(96, n_groups);
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("the 97th"));
  // Looks up each older name, because a roll back that restored the array but not the chains
  // hanging from it would still report the right counts.
  for (int i = 0; i < 96; ++i) {
    TAG_file_group_s* g = TAG_ask_group_of_name(("g" + std::to_string(i)).c_str());
    ASSERT_NE(nullptr, g) << i;
  }
  EXPECT_EQ(blocks_for(96, 0), held());

  // Committed, the old array goes.
  UNDO_set_markpoint();
  // The roll back took the table down to 96 groups, so this establish grows it a second time, now
  // to be committed.
  TAG_establish_group("the 97th");
  commit_all();
  TAG__ask_group_table(&n_buckets, &n_groups);
  EXPECT_EQ(256, n_buckets);
  EXPECT_EQ(blocks_for(97, 0), held());
}

TEST_F(GroupsTest, EstablishFindsByExactNameAndStartsWithoutFilesOrData) {
  TAG_file_group_s* a = TAG_establish_group("Assembly");
  EXPECT_EQ(a, TAG_establish_group("Assembly"));
  TAG_file_group_s* lower = TAG_establish_group("assembly");
  EXPECT_NE(a, lower);
  // The empty string is a name like any other and can be looked up.
  TAG_file_group_s* empty = TAG_establish_group("");
  EXPECT_EQ(empty, TAG_ask_group_of_name(""));
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("Assembl"));
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("Assembly "));
  EXPECT_STREQ("Assembly", TAG_ask_group_name(a));
  EXPECT_EQ(nullptr, TAG_ask_group_user_data(a));
  int count = -1;
  // Starts as a pointer that is not null, so the null expected below must have been written by the
  // call.
  TAG_file_s** files = reinterpret_cast<TAG_file_s**>(&count);
  TAG_ask_files_in_group(a, &count, &files);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, files);
  // The group keeps its own copy of the name.
  std::string name = "copied";
  TAG_file_group_s* copied = TAG_establish_group(name.c_str());
  name[0] = 'X';
  EXPECT_STREQ("copied", TAG_ask_group_name(copied));
  // Establishing "Assembly" twice made one group, which leaves four: 1 + 2 * 4 = 9 blocks.
  EXPECT_EQ(blocks_for(4, 0), held());
}

TEST_F(GroupsTest, UndoOfAnEstablishRemovesTheGroupAndFreesIt) {
  const int mark = UNDO_set_markpoint();
  TAG_file_group_s* g = TAG_establish_group("undone");
  // Any non-null address would do as user data; the cast is there because the parameter is not a
  // pointer to const.
  TAG_set_group_user_data(g, const_cast<int*>(&mark));
  TAG__add_file_to_group(g, file(1));
  TAG_set_group_name(g, "renamed");
  // One array, two blocks for the group, one file node and the replaced name make 1 + 2 + 1 + 1 =
  // 5.
  EXPECT_EQ(blocks_for(1, 1) + 1, held());  // the first name waits for the commit
  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("undone"));
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("renamed"));
  int n_buckets = -1, n_groups = -1;
  TAG__ask_group_table(&n_buckets, &n_groups);
  // The bucket array was itself made after the markpoint, so the roll back takes it away too and
  // leaves no table rather than an empty one.
  EXPECT_EQ(0, n_buckets);
  EXPECT_EQ(0, n_groups);
  EXPECT_EQ(0u, held());
  EXPECT_TRUE(deleted.empty());

  // Committed, it stays.
  UNDO_set_markpoint();
  TAG_file_group_s* kept = TAG_establish_group("kept");
  commit_all();
  EXPECT_EQ(kept, TAG_ask_group_of_name("kept"));
  EXPECT_EQ(blocks_for(1, 0), held());
}

TEST_F(GroupsTest, RenameMovesTheGroupAndUndoPutsItBack) {
  TAG_file_group_s* g = TAG_establish_group("old name");
  int data = 7;
  TAG_set_group_user_data(g, &data);
  TAG__add_file_to_group(g, file(1));
  TAG_establish_group("neighbour");
  const int old_bucket = TAG__ask_group_bucket(g);

  const int mark = UNDO_set_markpoint();
  TAG_set_group_name(g, "new name");
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("old name"));
  EXPECT_EQ(g, TAG_ask_group_of_name("new name"));
  EXPECT_STREQ("new name", TAG_ask_group_name(g));
  // Holds because these two names hash apart: by the formula in the Python test, "old name" lands
  // in bucket 124 of 128 and "new name" in bucket 59. Other names could share a bucket and fail
  // here without any error in the rename.
  EXPECT_NE(old_bucket, TAG__ask_group_bucket(g));
  EXPECT_EQ(&data, TAG_ask_group_user_data(g));
  EXPECT_EQ(std::vector<TAG_file_s*>{file(1)}, files_of(g));
  // Two groups and one file need 1 + 4 + 1 = 6 blocks, and the old name kept for undo is the
  // seventh.
  EXPECT_EQ(blocks_for(2, 1) + 1, held());  // both names until the markpoint is decided

  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  EXPECT_EQ(g, TAG_ask_group_of_name("old name"));
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("new name"));
  EXPECT_STREQ("old name", TAG_ask_group_name(g));
  EXPECT_EQ(old_bucket, TAG__ask_group_bucket(g));
  EXPECT_EQ(blocks_for(2, 1), held());

  // Committed, the old name goes.
  UNDO_set_markpoint();
  TAG_set_group_name(g, "new name");
  commit_all();
  EXPECT_EQ(g, TAG_ask_group_of_name("new name"));
  EXPECT_EQ(blocks_for(2, 1), held());
  // A rename to its own name changes nothing.
  TAG_set_group_name(g, "new name");
  EXPECT_EQ(g, TAG_ask_group_of_name("new name"));
}

TEST_F(GroupsTest, FilesListNewestFirstAndUndoRestoresEveryRemovalAndAddition) {
  TAG_file_group_s* g = TAG_establish_group("files");
  for (int i = 1; i <= 3; ++i) TAG__add_file_to_group(g, file(i));
  const std::vector<TAG_file_s*> all = {file(3), file(2), file(1)};
  EXPECT_EQ(all, files_of(g));
  int count = -1;
  // A null array pointer asks for the count alone.
  TAG_ask_files_in_group(g, &count, nullptr);
  EXPECT_EQ(3, count);

  // Each case starts from files 3, 2, 1 and gives the order expected after its change. A file that
  // is removed and added back goes to the front, not to its former place. The lambdas capture
  // nothing, as they must to convert to plain function pointers, so the group comes in as an
  // argument.
  const struct {
    const char* what;
    void (*change)(TAG_file_group_s*);
    std::vector<TAG_file_s*> after;
  } cases[] = {
      {"remove the middle", [](TAG_file_group_s* g) { TAG__remove_file_from_group(g, file(2)); },
       {file(3), file(1)}},
      {"remove the newest", [](TAG_file_group_s* g) { TAG__remove_file_from_group(g, file(3)); },
       {file(2), file(1)}},
      {"remove the oldest", [](TAG_file_group_s* g) { TAG__remove_file_from_group(g, file(1)); },
       {file(3), file(2)}},
      {"add one", [](TAG_file_group_s* g) { TAG__add_file_to_group(g, file(4)); },
       {file(4), file(3), file(2), file(1)}},
      {"two removals",
       [](TAG_file_group_s* g) {
         TAG__remove_file_from_group(g, file(1));
         TAG__remove_file_from_group(g, file(3));
       },
       {file(2)}},
      {"remove and add back",
       [](TAG_file_group_s* g) {
         TAG__remove_file_from_group(g, file(2));
         TAG__add_file_to_group(g, file(2));
       },
       {file(2), file(3), file(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int mark = UNDO_set_markpoint();
    c.change(g);
    EXPECT_EQ(c.after, files_of(g));
    ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
    // The order must come back as well as the files, since the next case starts from this same
    // list.
    EXPECT_EQ(all, files_of(g));
    EXPECT_EQ(blocks_for(1, 3), held());
  }
  // Committed removals free their nodes.
  UNDO_set_markpoint();
  TAG__remove_file_from_group(g, file(2));
  commit_all();
  EXPECT_EQ(blocks_for(1, 2), held());
  EXPECT_TRUE(deleted.empty());
}

TEST_F(GroupsTest, RemovingTheOnlyFileDeletesTheGroupOnceAndUndoBringsItBack) {
  TAG_register_delete_group_fn(record_deletion);
  TAG_file_group_s* g = TAG_establish_group("single");
  int data = 1;
  TAG_set_group_user_data(g, &data);
  TAG__add_file_to_group(g, file(5));
  TAG__add_file_to_group(g, file(6));
  // The group still has file 5, so this removal must not delete it.
  TAG__remove_file_from_group(g, file(6));
  EXPECT_TRUE(deleted.empty());

  const int mark = UNDO_set_markpoint();
  // The group leaves the table at once, but its storage stays until the markpoint is decided. That
  // is why the roll back can bring it back at the same address, and why g can be used again
  // afterwards.
  TAG__remove_file_from_group(g, file(5));
  EXPECT_EQ(std::vector<TAG_file_group_s*>{g}, deleted);
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("single"));
  int n_buckets = 0, n_groups = -1;
  TAG__ask_group_table(&n_buckets, &n_groups);
  EXPECT_EQ(0, n_groups);

  ASSERT_EQ(0, UNDO_to_markpoint(mark, nullptr, nullptr));
  EXPECT_EQ(g, TAG_ask_group_of_name("single"));
  EXPECT_EQ(&data, TAG_ask_group_user_data(g));
  EXPECT_EQ(std::vector<TAG_file_s*>{file(5)}, files_of(g));
  EXPECT_EQ(blocks_for(1, 1), held());

  // Without a markpoint the storage goes at once.
  deleted.clear();
  TAG__remove_file_from_group(g, file(5));
  // The group's storage is gone by now, so g may be compared but not read.
  EXPECT_EQ(std::vector<TAG_file_group_s*>{g}, deleted);
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("single"));
  // Deleting the last group leaves the bucket array in place, so one block is still held here, not
  // zero.
  EXPECT_EQ(blocks_for(0, 0), held());
  TAG_register_delete_group_fn(nullptr);
}

TEST_F(GroupsTest, AStopDeletesEveryGroupWithoutTellingAndLetsTheTableGo) {
  TAG_register_delete_group_fn(record_deletion);
  TAG_file_group_s* a = TAG_establish_group("a");
  TAG__add_file_to_group(a, file(1));
  TAG__add_file_to_group(a, file(2));
  TAG_establish_group("without files");
  // With the two groups above this makes 122, more than the 96 that 128 buckets take, so the stop
  // has to clear a table that has grown. It also puts file 3 into 120 groups at once.
  for (int i = 0; i < 120; ++i)
    TAG__add_file_to_group(TAG_establish_group(("many " + std::to_string(i)).c_str()), file(3));
  TAG__drop_file_groups();
  EXPECT_TRUE(deleted.empty());
  // Unlike the deletion of the last group, a stop gives up the bucket array as well.
  EXPECT_EQ(0u, held());
  int n_buckets = -1, n_groups = -1;
  TAG__ask_group_table(&n_buckets, &n_groups);
  EXPECT_EQ(0, n_buckets);
  EXPECT_EQ(0, n_groups);
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("a"));
  // The function stays cleared for the next start.
  TAG__reset_file_groups();
  TAG__add_file_to_group(TAG_establish_group("b"), file(1));
  // Removing the only file deletes the group, which would add to the vector if a callback were
  // still registered.
  TAG__remove_file_from_group(TAG_ask_group_of_name("b"), file(1));
  EXPECT_TRUE(deleted.empty());
}

TEST_F(GroupsTest, MisusesOfGroupsAreInternalErrorsUnderChecking) {
  TAG_file_group_s* empty = TAG_establish_group("empty");
  TAG_file_group_s* full = TAG_establish_group("full");
  TAG__add_file_to_group(full, file(1));
  TAG_file_group_s* other = TAG_establish_group("other");
  TAG__add_file_to_group(other, file(2));
  FakeFile not_a_group{};
  auto* foreign = reinterpret_cast<TAG_file_group_s*>(&not_a_group);

  // One misuse, the checking level it runs under, and a part of the message it should raise.
  struct Case {
    const char* what;
    int checking;
    std::function<void()> call;
    const char* message;  // nullptr: nothing raised
  };
  // Null arguments are refused even at level 0. The last two cases repeat the first two at level
  // 0, where the same misuse passes without an error and without effect.
  const Case cases[] = {
      {"no files", 1, [&] { TAG__remove_file_from_group(empty, file(1)); },
       "which has no files"},
      {"not its file", 1, [&] { TAG__remove_file_from_group(full, file(2)); },
       "does not contain tag file"},
      {"free with files", 1, [&] { TAG__free_file_group(full); },
       "which does not have a NULL file list"},
      {"rename onto another", 1, [&] { TAG_set_group_name(full, "other"); },
       "Assertion failed: find_group(name) == NULL"},
      {"not a group", 1, [&] { TAG_ask_group_name(foreign); }, "not in the group table"},
      {"null group", 0, [&] { TAG_set_group_user_data(nullptr, nullptr); },
       "called with a NULL tag file group"},
      {"null name", 0, [&] { TAG_establish_group(nullptr); }, "called with a NULL group name"},
      {"no files unchecked", 0, [&] { TAG__remove_file_from_group(empty, file(1)); }, nullptr},
      {"not its file unchecked", 0, [&] { TAG__remove_file_from_group(full, file(2)); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MACH__checking_level = c.checking;
    const testkit::Raised r = testkit::raised([&] { c.call(); });
    // Lowered before the outcome is judged, so that the lookups after the loop run unchecked.
    MACH__checking_level = 0;
    if (c.message == nullptr) {
      EXPECT_EQ(0, r.code);
    } else {
      EXPECT_EQ(65, r.code);
      EXPECT_NE(std::string::npos, r.message.find(c.message)) << r.message;
    }
  }
  // Nothing changed.
  EXPECT_EQ(std::vector<TAG_file_s*>{file(1)}, files_of(full));
  EXPECT_TRUE(files_of(empty).empty());
  EXPECT_EQ(full, TAG_ask_group_of_name("full"));
  // Three groups and two files: 1 + 6 + 2 = 9 blocks, so neither the refused nor the ignored calls
  // took or freed storage.
  EXPECT_EQ(blocks_for(3, 2), held());
}

TEST_F(GroupsTest, AGroupPointerIsRefusedUnreadWhenNoGroupExists) {
  TAG_file_group_s* g = TAG_establish_group("gone");
  TAG__add_file_to_group(g, file(1));
  // With no markpoint live this frees the group at once and leaves g dangling. The two calls below
  // therefore have to be refused because the table is empty, before anything is read through g.
  TAG__remove_file_from_group(g, file(1));
  EXPECT_EQ(65, caught([&] { TAG_ask_group_name(g); }).code);
  EXPECT_EQ(65, caught([&] { TAG__add_file_to_group(g, file(1)); }).code);
}

// 300 names, with bytes above 127 (negative as signed characters) and names long enough to
// overflow 32 bits many times over.
std::vector<std::string> placement_names() {
  std::vector<std::string> names = {"a", "A", "\xe9l\xe9ment", "\xff", "\x80\x7f", "~~~~",
                                    std::string(200, 'Z'), std::string(77, '\xc3'), "g r o u p"};
  // Adds 291 names to the nine above. The multiples of 7919 differ from one another, so no two
  // names are equal and 300 names make 300 groups.
  for (int i = 0; names.size() < 300; ++i)
    names.push_back((i % 3 == 0 ? "/work/assy/part_" : i % 3 == 1 ? "Group\xa7" : "rev%MRN=") +
                    std::to_string(i * 7919));
  return names;
}

TEST_F(GroupsTest, GroupsLieInTheBucketPythonComputesForTheirNames) {
  // Without Python the test ends here and counts as passed.
  if (!testkit::have("/usr/bin/python3", "python3")) return;
  const std::vector<std::string> names = placement_names();
  std::vector<TAG_file_group_s*> groups;
  for (const std::string& name : names) groups.push_back(TAG_establish_group(name.c_str()));
  int n_buckets = 0, n_groups = 0;
  TAG__ask_group_table(&n_buckets, &n_groups);
  ASSERT_EQ(512, n_buckets);  // grown at the 97th and the 193rd
  ASSERT_EQ(300, n_groups);

  testkit::TempDir dir("tag_groups");
  // The names travel as hex digits, one line each, so that spaces and bytes above 127 reach Python
  // unchanged.
  std::string hex;
  for (const std::string& name : names) {
    // The bytes must be unsigned here: a negative char would print as "ffffffe9" and be cut to
    // "ff" by the buffer of three, where "e9" is wanted.
    for (unsigned char c : name) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    hex += "\n";
  }
  testkit::spit(dir.path("names"), hex);
  // Bytes above 127 count as negative and the sum wraps at 32 bits. The name "a" gives 97, so
  // bucket 97 of 512; a single byte 0xff gives -1, which wraps to 4294967295 and falls in bucket
  // 511. The slice drops the empty piece after the last newline.
  testkit::spit(dir.path("buckets.py"),
                "import sys\n"
                "n = int(sys.argv[2])\n"
                "for line in open(sys.argv[1]).read().split('\\n')[:-1]:\n"
                "    h = 0\n"
                "    for b in bytes.fromhex(line):\n"
                "        h = (h * 27 + (b - 256 if b > 127 else b)) & 0xffffffff\n"
                "    print(h % n)\n");
  const std::string out = testkit::run_ok("/usr/bin/python3 " + dir.path("buckets.py") + " " +
                                          dir.path("names") + " 512");
  std::istringstream in(out);
  std::vector<int> chains(512, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    int want = -1;
    ASSERT_TRUE(in >> want) << "python gave " << i << " buckets";
    // Python prints one bucket per input line in the order of the names, so index i matches both
    // lists.
    EXPECT_EQ(want, TAG__ask_group_bucket(groups[i])) << "name " << i;
    ++chains[size_t(want)];
  }
  // Several names share buckets, so the chains are walked too.
  EXPECT_GT(*std::max_element(chains.begin(), chains.end()), 1);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(groups[i], TAG_ask_group_of_name(names[i].c_str())) << i;
}

// A seeded sequence of changes (establish, rename, user data, files in and out, deletion by
// the last file), markpoints, roll backs and commits against a model that keeps a
// copy of the world at each live markpoint.
struct ModelGroup {
  std::vector<int> files;  // newest first
  void* data = nullptr;
};
using World = std::map<std::string, ModelGroup>;

// An assertion that fails in here returns from this function alone, so the caller has to look for
// failures itself.
void expect_world(const World& world, uint64_t held, int step) {
  int n_buckets = 0, n_groups = 0;
  TAG__ask_group_table(&n_buckets, &n_groups);
  ASSERT_EQ(int(world.size()), n_groups) << "step " << step;
  int files = 0;
  for (const auto& [name, model] : world) {
    TAG_file_group_s* g = TAG_ask_group_of_name(name.c_str());
    ASSERT_NE(nullptr, g) << name << " at step " << step;
    EXPECT_STREQ(name.c_str(), TAG_ask_group_name(g));
    EXPECT_EQ(model.data, TAG_ask_group_user_data(g)) << name << " at step " << step;
    std::vector<TAG_file_s*> want;
    for (int f : model.files) want.push_back(file(f));
    EXPECT_EQ(want, files_of(g)) << name << " at step " << step;
    files += int(model.files.size());
  }
  // A lower bound, because live markpoints may hold further blocks for undo.
  EXPECT_LE(blocks_for(int(world.size()), files), held) << "step " << step;
}

TEST_F(GroupsTest, ASeededSequenceAgreesWithItsModelThroughUndoAndCommit) {
  // TAG_GROUPS_SEED replays one seed.
  const char* fixed = std::getenv("TAG_GROUPS_SEED");
  const unsigned seed =
      fixed != nullptr ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  // Printed up front, so that a run which crashes can still be replayed.
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TAG_GROUPS_SEED=" +
               std::to_string(seed) + ")");
  std::mt19937 rng(seed);
  // The argument must be above 0, since it is a divisor. any_group passes the size of the world,
  // which is why its callers first check that the world is not empty.
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  World world;
  // Each entry pairs a markpoint's id with a full copy of the model as it was when the markpoint
  // was set.
  std::vector<std::pair<int, World>> marks;  // live markpoints, oldest first
  std::vector<TAG_file_group_s*> told;
  TAG_register_delete_group_fn(record_deletion);
  deleted.clear();
  auto name_of = [](int i) { return "n" + std::to_string(i); };
  auto any_group = [&]() -> std::string {
    auto it = world.begin();
    std::advance(it, pick(int(world.size())));
    return it->first;
  };
  std::set<int> sizes;  // the table sizes the sequence went through
  for (int step = 0; step < 3000; ++step) {
    const int op = pick(10);
    if (op <= 2) {  // establish, with a file most of the time so that it lives on
      const std::string name = name_of(pick(300));
      TAG_file_group_s* g = TAG_establish_group(name.c_str());
      // Adds an empty model group if the name is new and leaves an existing one as it is, just as
      // an establish does.
      world[name];
      if (pick(4) != 0) {
        const int f = pick(16);
        if (std::find(world[name].files.begin(), world[name].files.end(), f) ==
            world[name].files.end()) {
          TAG__add_file_to_group(g, file(f));
          world[name].files.insert(world[name].files.begin(), f);
        }
      }
    } else if (op == 3 && !world.empty()) {  // rename to a free name
      const std::string from = any_group();
      const std::string to = name_of(pick(300));
      if (world.count(to) == 0) {
        TAG_set_group_name(TAG_ask_group_of_name(from.c_str()), to.c_str());
        world[to] = world[from];
        world.erase(from);
      }
    } else if (op == 4 && !world.empty()) {  // user data
      const std::string name = any_group();
      void* data = &fake_files[pick(16)];
      TAG_set_group_user_data(TAG_ask_group_of_name(name.c_str()), data);
      world[name].data = data;
    } else if (op == 5 && !world.empty()) {  // remove a file; the last one deletes the group
      const std::string name = any_group();
      ModelGroup& m = world[name];
      if (!m.files.empty()) {
        TAG_file_group_s* g = TAG_ask_group_of_name(name.c_str());
        const size_t at = size_t(pick(int(m.files.size())));
        const int f = m.files[at];
        // The model is changed first, so that its file list tells whether the group is expected to
        // be deleted.
        m.files.erase(m.files.begin() + long(at));
        deleted.clear();
        TAG__remove_file_from_group(g, file(f));
        if (m.files.empty()) {
          EXPECT_EQ(std::vector<TAG_file_group_s*>{g}, deleted) << "step " << step;
          // Comes last, because m refers into this entry.
          world.erase(name);
        } else {
          EXPECT_TRUE(deleted.empty()) << "step " << step;
        }
      }
    } else if (op == 6) {
      const int id = UNDO_set_markpoint();
      // The model records a markpoint only if one was really set.
      if (id > 0) {
        // At the limit the oldest markpoint is reused.
        if (int(marks.size()) == UNDO_ask_markpoint_limit()) marks.erase(marks.begin());
        marks.push_back({id, world});
      }
    } else if (op == 7 && !marks.empty()) {  // roll back to a live markpoint
      const size_t at = size_t(pick(int(marks.size())));
      ASSERT_EQ(0, UNDO_to_markpoint(marks[at].first, nullptr, nullptr)) << "step " << step;
      world = marks[at].second;
      // The markpoint rolled back to is used up together with the newer ones: with five live,
      // going back to index 2 leaves those at 0 and 1.
      marks.resize(at);
    } else if (op == 8 && !marks.empty()) {  // forget one: its changes join the older one
      const size_t at = size_t(pick(int(marks.size())));
      ASSERT_EQ(0, UNDO_forget_markpoint(marks[at].first));
      // The copies at the other markpoints stay right, because forgetting one changes no group.
      marks.erase(marks.begin() + long(at));
    }
    expect_world(world, held(), step);
    int n_buckets = 0, n_groups = 0;
    TAG__ask_group_table(&n_buckets, &n_groups);
    sizes.insert(n_buckets);
    // Stops at the first step that disagrees; later steps would only repeat the failure.
    if (HasFatalFailure() || HasFailure()) return;
  }
  EXPECT_EQ(1u, sizes.count(256)) << "the table never grew";
  commit_all();
  int files = 0;
  for (const auto& entry : world) files += int(entry.second.files.size());
  // With all markpoints committed nothing is held for undo, so the lower bound checked at each
  // step becomes an exact count.
  EXPECT_EQ(blocks_for(int(world.size()), files), held());
  TAG_register_delete_group_fn(nullptr);
}

// Uses no fixture, so the storage manager has not been started when the group is asked for.
TEST(GroupsWithoutStorage, AnEstablishRaisesTheStorageManagersCodeAndKeepsNothing) {
  FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  EXPECT_EQ(SM_err_not_initialised, caught([] { TAG_establish_group("nowhere"); }).code);
  EXPECT_EQ(nullptr, TAG_ask_group_of_name("nowhere"));
  int n_buckets = -1, n_groups = -1;
  TAG__ask_group_table(&n_buckets, &n_groups);
  EXPECT_EQ(0, n_buckets);
  EXPECT_EQ(0, n_groups);
  // The stream is detached before it is closed, so that later errors are not written to a closed
  // file.
  ERROR__set_log_stream(nullptr);
  std::fclose(log);
}

TEST(TextualTag, WritesEightLowerCaseDigits) {
  const struct {
    unsigned tag;
    const char* text;
  } cases[] = {{0, "00000000"}, {42, "0000002a"}, {0xABCDEF01u, "abcdef01"},
               {0xFFFFFFFFu, "ffffffff"}, {0x10000000u, "10000000"}};
  for (const auto& c : cases) {
    // Eight digits and the terminator take nine bytes; the tenth is a guard that must keep its
    // 'x'.
    char buffer[10];
    std::memset(buffer, 'x', sizeof buffer);
    // Compares addresses: the function returns the buffer it was given.
    EXPECT_EQ(buffer, TAG_textual_tag(c.tag, buffer));
    EXPECT_STREQ(c.text, buffer);
    EXPECT_EQ('x', buffer[9]) << "wrote past the 9 bytes";
    unsigned back = 0;
    EXPECT_TRUE(TAG_tag_from_text(c.text, &back)) << c.text;
    EXPECT_EQ(c.tag, back);
  }
}

TEST(TextualTag, ReadsOnlyExactlyEightLowerCaseDigits) {
  // Covers wrong lengths, upper case, and signs, blanks and prefixes that a general number reader
  // would accept. The characters '/' and ':' lie just outside '0' to '9' in ASCII.
  const char* const refused[] = {
      "0000002A", "000002a", "00000002a", "", "0000 02a", "-000002a", "0x00002a",
      "g0000000", "0000002a\n", " 0000002a", "ABCDEF01", "0000002/", "0000002:"};
  for (const char* text : refused) {
    // A value no refused text may overwrite.
    unsigned tag = 77;
    EXPECT_FALSE(TAG_tag_from_text(text, &tag)) << '"' << text << '"';
    EXPECT_EQ(77u, tag) << text;
  }
  unsigned tag = 77;
  EXPECT_FALSE(TAG_tag_from_text(nullptr, &tag));
  EXPECT_TRUE(TAG_tag_from_text("0000002a", &tag));
  EXPECT_EQ(42u, tag);
}

}  // namespace
