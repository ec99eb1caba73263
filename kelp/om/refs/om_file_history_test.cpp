// File histories: the judgement of a newly read object against a reference, checked against an
// oracle over hand-made save entries; counts, sets, agreement, forks and merging.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/refs/om_file_history_private.h"
#include "kelp/om/refs/om_stub_fixture.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag_groups.h"
#include "testkit/kelp_test.h"

namespace om_stub_test {
namespace {

using testkit::caught;
// Internal errors are recognised by this code; the tests below check the message as well, because
// the code alone does not tell one internal error from another.
constexpr int kHistoryInternal = 65;

// One save entry of a root. max_id is the highest object id in use at that save, so it decides
// which save created an object. A history made from these values keeps only time and cookie.
struct Save {
  int32_t time;
  int32_t cookie;
  uint32_t max_id;
  uint16_t version;
};

// Writes an attribute at its schema offset. Exactly sizeof value bytes are copied, so T must have
// the width of the stored field; callers pass uint16_t or int16_t for the versions. The object is
// logged before its bytes change.
template <class T>
void put(void* object, int class_id, int attribute_id, T value) {
  OM__log_if_unlogged((OM_object_s*)object);
  std::memcpy((char*)object + OM_ask_attribute_offset(class_id, attribute_id), &value, sizeof value);
}

// Two sides are set against each other here: the save entries of target_root_, filled by
// set_saves, and a separate history, filled by history_of. Tests alter one copy of the saves to
// make the sides part ways. Neither function puts a history into a root's set.
class FileHistory : public StubTest {
 public:
  void SetUp() override {
    StubTest::SetUp();
    // Needed besides the plain holder class because only versioned objects carry the major version
    // that a reference is compared with.
    versioned_ = OM_create_class(nullptr, OM_versioned_object_c, "HistoryTarget");
    OM_initialise_class(versioned_);
    target_file_ = TAG_create_file(OM_ask_tag_data_manager_id(), "target_file");
    target_root_ = OM_create_root_object(nullptr, target_file_);
  }

  // The root's save entries, oldest first.
  void set_saves(OM_root_object_s* root, const std::vector<Save>& saves) {
    OM_set_array_length(root, ATT_sorted_entries, (int)saves.size(), 0, nullptr);
    // Read after the length is set, since setting it can make or replace the array.
    auto* v = (OM_untyped_pointer_vla_s*)root->sorted_entries;
    for (size_t i = 0; i < saves.size(); ++i) {
      void* e = OM_create_object(OM_save_audit_trail_entry_c);
      const int c = OM_save_audit_trail_entry_c;
      put(e, c, ATT_save_time, saves[i].time);
      put(e, c, ATT_magic_cookie, saves[i].cookie);
      put(e, c, ATT_max_object_id, saves[i].max_id);
      put(e, c, ATT_version, saves[i].version);
      OM__log_if_unlogged((OM_object_s*)v);
      v->values[i] = e;
    }
  }
  // Save i (from 0) has time 1000 + i, cookie 100 + i, highest id 10 * (i + 1) and version i + 1.
  // So object id 35 was created by save 3, whose highest id is 40 and whose version is 4. The
  // expected numbers in the tests below rest on this pattern.
  static std::vector<Save> rising(int n) {
    std::vector<Save> saves;
    for (int i = 0; i < n; ++i)
      saves.push_back({1000 + i, 100 + i, (uint32_t)(10 * (i + 1)), (uint16_t)(i + 1)});
    return saves;
  }

  // A target in the target root with the object id and, when versioned, the major version.
  void* target(unsigned id, int major = -1) {
    // A negative major picks a tagged class without versions; 0 is still a versioned object. The
    // initialising call below has to match the class chosen here.
    void* t = OM_create_object(major >= 0 ? versioned_ : c_.holder);
    if (major >= 0)
      OM_init_versioned_object((OM_versioned_object_s*)t, target_root_);
    else
      OM_init_tagged_object((OM_tagged_object_s*)t, target_root_);
    // The id is forced because its place among the max_id values is what selects the creating
    // save.
    OM_force_set_object_id(t, id);
    // The cast matters: put copies as many bytes as its argument has, and an int would overwrite
    // what follows the field.
    if (major >= 0) put(t, OM_versioned_object_c, ATT_major_version, (int16_t)major);
    OM_ask_object_tag(t);
    return t;
  }

  // Makes a history of target_file_ that has no root and no references yet. The two arrays run in
  // parallel, element i of both describing save i. A test that wants another file replaces file_id
  // afterwards, before the history goes into a set keyed by it.
  OM_file_history_s* history_of(const std::vector<Save>& saves) {
    auto* h = (OM_file_history_s*)OM_create_object(OM_file_history_c);
    const int n = (int)saves.size();
    OM_set_array_length(h, ATT_save_time, n, 0, nullptr);
    OM_set_array_length(h, ATT_magic_cookie, n, 0, nullptr);
    for (int i = 0; i < n; ++i) {
      h->save_time->values[i] = saves[i].time;
      h->magic_cookie->values[i] = saves[i].cookie;
    }
    OM__log_if_unlogged((OM_object_s*)h);
    h->file_id = target_file_;
    return h;
  }

  int versioned_ = 0;
  TAG_file_s* target_file_ = nullptr;
  OM_root_object_s* target_root_ = nullptr;
};

// The library reads histories through the C struct, while put and OM_set_array_length go by schema
// offsets. Should the two layouts drift apart, a value written one way would be read from the
// wrong place the other way.
TEST_F(FileHistory, TheRecordMatchesTheClassLayout) {
  const int c = OM_file_history_c;
  EXPECT_EQ((int)offsetof(OM_file_history_s, save_time), OM_ask_attribute_offset(c, ATT_save_time));
  EXPECT_EQ((int)offsetof(OM_file_history_s, magic_cookie),
            OM_ask_attribute_offset(c, ATT_magic_cookie));
  EXPECT_EQ((int)offsetof(OM_file_history_s, file_id), OM_ask_attribute_offset(c, ATT_file_id));
  EXPECT_EQ((int)offsetof(OM_file_history_s, root_object),
            OM_ask_attribute_offset(c, ATT_root_object));
  EXPECT_EQ((int)offsetof(OM_file_history_s, reference_count),
            OM_ask_attribute_offset(c, ATT_reference_count));
  // The size catches a field added at the end of only one of the layouts, which the offsets above
  // would miss.
  EXPECT_EQ((int)sizeof(OM_file_history_s), OM_ask_class_of_class_id(c)->size);
}

// The oracle: the creating save is the first whose highest id reaches the id; the lineage looks
// at 5 saves from it (clamped to the history) down; versions are looked up linearly.
int expected_state(const std::vector<Save>& file, const std::vector<Save>& hist, unsigned id,
                   int version, int major) {
  const int n = (int)file.size();
  // Version 0 asks for none in particular, and a negative major stands for a class without
  // versions; both count as the same version.
  const bool same = version == 0 || major < 0 || major == version;
  // An id above the last save's highest belongs to an object newer than every save. Answering here
  // also keeps the search below inside the file.
  if (id > file[n - 1].max_id) return 0;
  // Reaching the id is enough: with highest ids 10, 20, 30, 40, id 10 gives save 0 and id 35 gives
  // save 3.
  int c = 0;
  while (file[c].max_id < id) ++c;
  const int h = (int)hist.size();
  // For id 75 the creating save is 7 and saves 7, 6, 5, 4 and 3 are compared, so a fork at save 3
  // is noticed and one at save 2 is not. The clamp to h - 1 starts a shorter history at its own
  // last save.
  for (int k = std::min(c, h - 1), looked = 0; k >= 0 && looked < 5; --k, ++looked) {
    if (hist[k].cookie != file[k].cookie) return 0;
    // Equal cookies of 0 identify nothing, so the save times decide instead.
    if (hist[k].cookie == 0 && hist[k].time != file[k].time) return 0;
  }
  // The version is looked at only after the lineage, so a fork among the compared saves answers 0
  // whatever the versions are.
  if (version == 0) return 2;
  if (!same) return 1;
  // The object did not exist yet at such a version, so there is no later save to compare: id 55
  // comes from save 5 with version 6, and version 2 is below that.
  if ((unsigned)version < file[c].version) return 2;
  if ((unsigned)version > file[n - 1].version) return 1;
  // The version is not above the last save's by now, so the search stops at the first save that
  // reaches it.
  int s = c;
  while (s < n - 1 && file[s].version < (unsigned)version) ++s;
  // Answers for save entries whose version numbers skip; rising() numbers them without gaps.
  if (file[s].version != (unsigned)version) return 2;
  if (s >= h) return 1;
  // Compares the one save that made the version, which may lie well after the creating save and so
  // outside the lineage check.
  return file[s].cookie == hist[s].cookie ? 2 : 1;
}

// Both bisections, over 1, 2 and 9 saves, every object id and every history that parts from
// the file at one save.
TEST_F(FileHistory, EvaluatingAReferenceAgreesWithTheOracleOverEverySaveAndId) {
  for (int n : {1, 2, 9}) {
    const std::vector<Save> file = rising(n);
    set_saves(target_root_, file);
    // Fork -1 leaves the history identical to the file.
    for (int fork = -1; fork < n; ++fork) {
      std::vector<Save> hist = file;
      // Adding 1000 keeps the cookie nonzero and unlike any other in the file, so exactly one save
      // differs.
      if (fork >= 0) hist[fork].cookie += 1000;
      OM_file_history_s* h = history_of(hist);
      // The range runs past the last highest id, 10 * n, so objects newer than every save are
      // covered too.
      for (unsigned id = 1; id <= 10u * n + 5; id += 3) {
        for (int version : {0, 1, n / 2 + 1, n, n + 1}) {
          // The target's major version equals the one asked for, which lets the version's own save
          // decide; differing versions are left to the edge cases below.
          const int major = version == 0 ? 2 : version;
          SCOPED_TRACE("saves " + std::to_string(n) + " fork " + std::to_string(fork) + " id " +
                       std::to_string(id) + " version " + std::to_string(version));
          // The same ids come round for every version and fork, so each target is undone before
          // the next is made. The history was made before the mark and survives.
          const int mark = OM_place_undo_mark();
          void* t = target(id, major);
          EXPECT_EQ(expected_state(file, hist, id, version, major),
                    (int)OM__evaluate_ref_state(nullptr, h, version, t));
          ASSERT_TRUE(OM_undo(mark));
        }
      }
    }
  }
}

// In the last row id 35 comes from save 3, and the lineage check over saves 3 to 0 passes. Version
// 8 is save 7, where the history differs, so the answer is 1 and not 0.
TEST_F(FileHistory, TheEdgeCasesOfEvaluatingAReference) {
  const std::vector<Save> file = rising(9);
  set_saves(target_root_, file);
  struct Row {
    const char* what;
    unsigned id;
    int version;
    int major;  // -1: a tagged class without versions
    int fork;   // a save where the history parts from the file; -1 none
    bool with_history;
    int expected;
  } rows[] = {
      {"newer than every save", 91, 0, 3, -1, true, 0},
      {"lineage agrees for 5 saves back, not the 6th", 75, 0, 3, 2, true, 2},
      {"lineage differs within 5 saves", 75, 0, 3, 3, true, 0},
      {"version 0 resolves whatever the target's version", 35, 0, 7, -1, true, 2},
      {"a tagged class without versions is the same version", 35, 6, -1, -1, false, 2},
      {"another version without a history", 35, 6, 5, -1, false, 1},
      {"a version below the creating save's", 55, 2, 2, -1, true, 2},
      {"a version above the last save's", 35, 12, 12, -1, true, 1},
      {"the version's save parts from the history", 35, 8, 8, 7, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Save> hist = file;
    // The file's cookies run from 100 to 108, so 0 differs from whichever one it replaces.
    if (row.fork >= 0) hist[row.fork].cookie = 0;
    const int mark = OM_place_undo_mark();
    void* t = target(row.id, row.major);
    // Made after the mark, so the undo takes the history away together with the target.
    OM_file_history_s* h = row.with_history ? history_of(hist) : nullptr;
    EXPECT_EQ(row.expected, (int)OM__evaluate_ref_state(nullptr, h, row.version, t));
    ASSERT_TRUE(OM_undo(mark));
  }
  // A null target is another object, while a stub as target counts as the same one even with a
  // version asked for and no history.
  EXPECT_EQ(0, (int)OM__evaluate_ref_state(nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(2, (int)OM__evaluate_ref_state(nullptr, nullptr, 3, stub_with_tag()));
}

// A reference from the same group as the referenced file resolves before the versions count;
// two files in no group are in the same one. Version 12 is above the last save's, which answers
// 1 once the versions count.
TEST_F(FileHistory, AReferenceFromTheSameGroupResolvesBeforeVersionsAreLookedAt) {
  const std::vector<Save> file = rising(9);
  set_saves(target_root_, file);
  OM_file_history_s* h = history_of(file);
  // The major version matches the 12 asked for, so an answer of 1 comes from the missing save and
  // not from differing versions.
  void* t = target(35, 12);
  OM_object_s* from = holder();
  auto* fileless = (OM_object_s*)OM_create_object(c_.holder);
  OM_init_tagged_object((OM_tagged_object_s*)fileless, OM_create_root_object(nullptr, nullptr));
  TAG_file_group_s* family = TAG_establish_group("family");
  struct Row {
    const char* what;
    TAG_file_s* joins;  // the file that joins the family before the row; none when NULL
    OM_object_s* referencing;
    int expected;
  };
  const Row rows[] = {
      {"both files in no group", nullptr, from, 2},
      {"a referencing root without a file", nullptr, fileless, 1},
      {"no referencing object", nullptr, nullptr, 1},
      {"the referencing file in a group, the target's in none", file_, from, 1},
      {"both in the family", target_file_, from, 2},
  };
  // The rows build on each other: a file that joins the family stays in it. The referencing file
  // joins in the fourth row and the target's in the fifth, so only then are both in one group;
  // reordering the rows changes the answers.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.joins != nullptr) TAG_set_group_of_file(row.joins, family);
    EXPECT_EQ(row.expected, (int)OM__evaluate_ref_state(row.referencing, h, 12, t));
  }
}

TEST_F(FileHistory, ATargetWithoutARootOrSavesIsAnInternalError) {
  OM_file_history_s* h = history_of(rising(2));
  void* t = target(5, 1);
  // The root is emptied while still attached to the target, to reach the check of the entries; the
  // target is detached from it further down for the other error.
  OM_set_array_length(target_root_, ATT_sorted_entries, 0, 0, nullptr);
  const auto no_saves = caught([&] { OM__evaluate_ref_state(nullptr, h, 1, t); });
  EXPECT_EQ(kHistoryInternal, no_saves.code);
  char text[160];
  std::snprintf(text, sizeof text,
                "Root object &%p of evaluate ref state object &%p has no sorted entries",
                (void*)target_root_, t);
  EXPECT_NE(std::string::npos, no_saves.message.find(text)) << no_saves.message;
  OM_set_root_object(t, nullptr);
  const auto no_root = caught([&] { OM__evaluate_ref_state(nullptr, h, 1, t); });
  EXPECT_EQ(kHistoryInternal, no_root.code);
  std::snprintf(text, sizeof text, "evaluate ref state object &%p has no root object", t);
  EXPECT_NE(std::string::npos, no_root.message.find(text)) << no_root.message;
}

TEST_F(FileHistory, CountsLeaveABeingUnloadedHistoryAloneAndTheLastReleaseDeletesIt) {
  OM_file_history_s* h = history_of(rising(3));
  // Null means the set had no history of this file and took this one.
  EXPECT_EQ(nullptr, OM__add_referenced_save_history(root_, h));
  EXPECT_EQ(root_, h->root_object);
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  // Both references share one history, and each adds one to its count.
  OM__make_stub_reference(a, offset(c_.ptr), stub, 2, att(c_.ptr), h, false);
  OM__make_stub_reference(a, offset(c_.ptr2), stub, 0, att(c_.ptr2), h, false);
  EXPECT_EQ(2, h->reference_count);

  OM__log_if_unlogged((OM_object_s*)h);
  h->reference_count = OM__FILE_HISTORY_BEING_UNLOADED;
  OM__release_file_history(h);
  EXPECT_EQ(OM__FILE_HISTORY_BEING_UNLOADED, h->reference_count);
  // The real count is put back, since with the marker in place the releases below would leave the
  // history alone and it would never be deleted.
  h->reference_count = 2;

  const int histories = instances(OM_file_history_c);
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr2));
  EXPECT_EQ(1, h->reference_count);
  // Starting from -1 shows an output that was not written, as 0 is a valid answer for both.
  int version = -1, time = -1;
  OM_ask_stub_ref_vers_and_time(stub, a, offset(c_.ptr), &version, &time);
  EXPECT_EQ(2, version);
  // Version 2 is the second save, element 1 of the history, hence 1000 + 1.
  EXPECT_EQ(1001, time);
  OM_delete_stub_reference_from(stub, a, offset(c_.ptr));
  EXPECT_EQ(histories - 1, instances(OM_file_history_c));
  // The set must lose its entry along with the object, or a later lookup would return a deleted
  // history.
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(root_->referenced_save_histories, target_file_));
}

TEST_F(FileHistory, CopyingAHistoryToARootThatHasOneForTheFileIsAnInternalError) {
  OM_file_history_s* h = history_of(rising(3));
  // The source is in no set itself, so the first copy finds the place for the file free.
  OM_file_history_s* copy = OM__copy_file_history_to_root(root_, h, target_file_);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(root_, copy->root_object);
  EXPECT_EQ(3, copy->magic_cookie->number_of_elements);
  EXPECT_EQ(102, copy->magic_cookie->values[2]);
  EXPECT_EQ(1002, copy->save_time->values[2]);
  EXPECT_EQ(copy, (OM_file_history_s*)OM_2hash_set_lookup(root_->referenced_save_histories,
                                                          target_file_));
  // The set already holds the copy here, so a null history is answered before the check for a
  // duplicate.
  EXPECT_EQ(nullptr, OM__copy_file_history_to_root(root_, nullptr, target_file_));
  const auto e = caught([&] { OM__copy_file_history_to_root(root_, h, target_file_); });
  EXPECT_EQ(kHistoryInternal, e.code);
  EXPECT_NE(std::string::npos, e.message.find("already exists in root_object")) << e.message;
}

TEST_F(FileHistory, AHistoryOfARootCopiesItsSaves) {
  set_saves(target_root_, rising(4));
  OM_file_history_s* h = OM__create_file_history_of_root(target_root_, target_file_);
  ASSERT_EQ(4, h->save_time->number_of_elements);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(1000 + i, h->save_time->values[i]);
    EXPECT_EQ(100 + i, h->magic_cookie->values[i]);
  }
  EXPECT_EQ(target_file_, h->file_id);
  // The new history is only built from the root; belonging to a root comes with being put in its
  // set.
  EXPECT_EQ(nullptr, h->root_object);
}

TEST_F(FileHistory, HistoriesAgreeOnTheirCommonSaves) {
  std::vector<Save> base = rising(5);
  std::vector<Save> forked = base;
  forked[3].cookie = 7;
  std::vector<Save> zero_cookie = base;
  zero_cookie[1].cookie = 0;
  // Copied from zero_cookie so that both have cookie 0 at save 1 and only the times, 1001 and 5,
  // tell them apart.
  std::vector<Save> zero_other_time = zero_cookie;
  zero_other_time[1].time = 5;
  OM_file_history_s* a = history_of(base);
  OM_file_history_s* f = history_of(forked);
  OM_file_history_s* z = history_of(zero_cookie);
  OM_file_history_s* zt = history_of(zero_other_time);
  OM_file_history_s* short_one = history_of(rising(2));
  EXPECT_TRUE(OM__file_histories_agree(nullptr, a, 5));
  EXPECT_TRUE(OM__file_histories_agree(a, a, 5));
  EXPECT_FALSE(OM__file_histories_agree(a, f, 5));
  EXPECT_TRUE(OM__file_histories_agree(a, f, 3));  // the fork is beyond n
  EXPECT_TRUE(OM__file_histories_agree(a, f, 0));
  // Five saves are asked for but the shorter history has two, and only those are compared.
  EXPECT_TRUE(OM__file_histories_agree(a, short_one, 5));
  EXPECT_TRUE(OM__file_histories_agree(z, z, 5));
  EXPECT_FALSE(OM__file_histories_agree(z, zt, 5));
  // Cookie 101 against 0 disagrees although the times are equal: times count only when both
  // cookies are 0.
  EXPECT_FALSE(OM__file_histories_agree(a, z, 5));
}

TEST_F(FileHistory, TheForkIsTheFirstSaveWhereHistoryAndFilePartWays) {
  set_saves(target_root_, rising(6));
  std::vector<Save> hist = rising(6);
  hist[2].cookie = 0;
  OM_file_history_s* h = history_of(hist);
  // Major version 5 allows saves 0 to 4 to be compared, and the first difference is at save 2.
  EXPECT_EQ(2, OM_ask_fork_vers_from_history(target(5, 5), h));
  EXPECT_EQ(0, OM_ask_fork_vers_from_history(target(6, 2), h));  // looks at saves 0 and 1 only
  EXPECT_EQ(0, OM_ask_fork_vers_from_history(target(7, 5), nullptr));
  EXPECT_EQ(0, OM_ask_fork_vers_from_history(target(8, 5), history_of(rising(6))));
}

TEST_F(FileHistory, TheTimeOfAReferencedVersionStaysWithinTheHistory) {
  OM_file_history_s* h = history_of(rising(3));
  struct Row {
    int version;
    int time;
  } rows[] = {{0, 0}, {1, 1000}, {3, 1002}, {4, 0}, {-1, 0}};
  // Versions count from 1 and elements from 0, so version 3 reads element 2, time 1002; 0, 4 and
  // -1 fall outside the three saves.
  for (const Row& row : rows) EXPECT_EQ(row.time, OM_ask_refd_time_from_history(h, row.version));
  EXPECT_EQ(0, OM_ask_refd_time_from_history(nullptr, 1));
  // The class is checked before any field is read, so an object of another class gives 0.
  EXPECT_EQ(0, OM_ask_refd_time_from_history((OM_file_history_s*)holder(), 1));
}

// Merging moves the histories; a file the target root has a history of already keeps it, and
// the stub references switch to it.
TEST_F(FileHistory, MergingSwitchesStubReferencesToTheHistoryAlreadyPresent) {
  OM_root_object_s* other_root =
      OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "merged"));
  // kept and moved are both histories of target_file_, which makes them collide when the sets are
  // merged.
  OM_file_history_s* kept = history_of(rising(3));
  OM_file_history_s* moved = history_of(rising(3));
  TAG_file_s* third = TAG_create_file(OM_ask_tag_data_manager_id(), "third");
  OM_file_history_s* lone = history_of(rising(2));
  OM__log_if_unlogged((OM_object_s*)lone);
  // file_id is the key of the set, so it is changed before the history is added.
  lone->file_id = third;
  OM__add_referenced_save_history(root_, kept);
  OM__add_referenced_save_history(other_root, moved);
  OM__add_referenced_save_history(other_root, lone);
  OM_stub_s* stub = stub_with_tag(target_file_);
  OM_object_s* a = holder();
  // Two references hold moved and one holds kept, so after the merge kept must count 1 + 2 = 3.
  OM__make_stub_reference(a, offset(c_.ptr), stub, 0, att(c_.ptr), moved, false);
  OM__make_stub_reference(a, offset(c_.ptr2), stub, 0, att(c_.ptr2), moved, false);
  OM__make_stub_reference(a, offset(c_.peer), stub, 0, att(c_.peer), kept, false);
  const int histories = instances(OM_file_history_c);

  OM__merge_referenced_save_histories(root_, other_root);
  // Only moved goes away, once its references have switched; lone changes its root and lives on.
  EXPECT_EQ(histories - 1, instances(OM_file_history_c));
  EXPECT_EQ(3, kept->reference_count);
  for (int id : {c_.ptr, c_.ptr2, c_.peer})
    EXPECT_EQ(kept, OM__ask_stub_reference(stub, a, offset(id))->file_ref_history);
  EXPECT_EQ(lone, (OM_file_history_s*)OM_2hash_set_lookup(root_->referenced_save_histories, third));
  EXPECT_EQ(root_, lone->root_object);
  EXPECT_EQ(nullptr, OM_2hash_set_lookup(other_root->referenced_save_histories, third));
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));
}

// Until the class of inter-part resolve rules exists nothing is one, and the rule hooks ask
// real objects only.
TEST_F(FileHistory, WithoutMultipleRevisionsNoReferenceUsesAResolveRule) {
  // The answers below depend on the class not existing, so the test stops here if it does.
  ASSERT_EQ(0, OM_ip_resolve_rule_c);
  EXPECT_FALSE(OM__is_ip_resolve_rule(holder()));
  EXPECT_FALSE(OM__is_ip_resolve_rule(nullptr));
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  OM_stub_reference_s* ref = refer(a, c_.ptr, stub);
  EXPECT_FALSE(OM_reference_uses_ip_resolve_rule(ref, stub));
  EXPECT_EQ(nullptr, OM_ask_stubref_resolve_rule(ref));
  EXPECT_EQ(nullptr, OM_invoke_ask_stubref_resolve_rule(ref));
}

TEST_F(FileHistory, AStubReferenceKeepsTheResolveRuleSetOnIt) {
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  OM_stub_reference_s* ref = refer(a, c_.ptr, stub);
  OM_object_s* rule = holder();  // a methodic object without the rule's methods
  OM_set_stubref_resolve_rule(ref, rule);
  EXPECT_EQ(rule, OM_ask_stubref_resolve_rule(ref));
  // Clearing goes the same way as setting, with a previous rule to leave and no new one to join.
  OM_set_stubref_resolve_rule(ref, nullptr);
  EXPECT_EQ(nullptr, OM_ask_stubref_resolve_rule(ref));
  EXPECT_EQ(0, OM__check_stub(stub, nullptr));
}

// The variables are set before the base SetUp runs, so that whatever it starts already sees
// multiple revisions enabled.
class FileHistoryMultipleRevisions : public FileHistory {
 public:
  void SetUp() override {
    setenv("ZRII_ENABLE_MULTIREVS", "1", 1);
    unsetenv("ZRII_DISABLE_MULTIREVS");
    FileHistory::SetUp();
  }
};

TEST_F(FileHistoryMultipleRevisions, AReferenceFromAnythingButARuleUsesOne) {
  OM_stub_s* stub = stub_with_tag();
  OM_object_s* a = holder();
  OM_stub_reference_s* ref = refer(a, c_.ptr, stub);
  EXPECT_TRUE(OM_reference_uses_ip_resolve_rule(ref, stub));
}

TEST_F(FileHistoryMultipleRevisions, HistoriesOfOneStrippedFileAgree) {
  // The two names differ only after "%MRN=", so stripped of that part they are the same file.
  TAG_file_s* r1 = TAG_create_file(OM_ask_tag_data_manager_id(), "part%MRN=A");
  TAG_file_s* r2 = TAG_create_file(OM_ask_tag_data_manager_id(), "part%MRN=B");
  std::vector<Save> forked = rising(3);
  // The fork is at the very first save, so comparing the saves alone could not give agreement.
  forked[0].cookie = 1;
  OM_file_history_s* a = history_of(rising(3));
  OM_file_history_s* b = history_of(forked);
  OM__log_if_unlogged((OM_object_s*)a);
  // With unrelated files the saves decide and the fork shows; the same two histories agree below
  // once only their files have changed.
  a->file_id = TAG_create_file(OM_ask_tag_data_manager_id(), "elsewhere");
  EXPECT_FALSE(OM__file_histories_agree(a, b, 3));
  OM__log_if_unlogged((OM_object_s*)a);
  OM__log_if_unlogged((OM_object_s*)b);
  a->file_id = r1;
  b->file_id = r2;
  EXPECT_TRUE(OM__file_histories_agree(a, b, 3));
}

}  // namespace
}  // namespace om_stub_test
