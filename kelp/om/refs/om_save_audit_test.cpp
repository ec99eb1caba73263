// The save audit trail with the clock's "now" pinned: adding, events, purging, the walk's users,
// the time sort, undo, and the cookies against glibc's own generator.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "kelp/clock/clock.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_meta_schema_table.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/dictionary/om_schema_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/refs/om_save_audit.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world_test.h"

namespace {

using testkit::caught;

struct Row {
  std::string program, user;
  int time, version;
  unsigned max_id;
  int machine;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.program << "," << r.user << "," << r.time << "," << r.version << ","
            << r.max_id << "," << r.machine << "}";
}

class SaveAuditTest : public testkit::om::MetaWorldTest {
 protected:
  static constexpr long long kNow = 1700000000;
  void SetUp() override {
    // Pinned before the boot: its root objects draw the first cookies.
    CLOCK__set_now(&kNow);
    MetaWorldTest::SetUp();
    program_ = MACH_ask_program_name();
  }
  void TearDown() override {
    MACH_set_program_name(program_.c_str());
    CLOCK__set_now(nullptr);
    MetaWorldTest::TearDown();
  }
  OM_root_object_s* new_root() {
    return OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "audit"));
  }
  static std::vector<Row> walk(OM_root_object_s* root) {
    std::vector<Row> rows;
    OM_for_all_save_audit_entries(
        root,
        [](const char* p, const char* u, int t, int v, unsigned m, int mc, void* d) {
          ((std::vector<Row>*)d)->push_back({p, u, t, v, m, mc});
          return false;
        },
        &rows);
    return rows;
  }
  // Fields of an entry through its attribute's offset.
  template <typename T>
  static T& field(OM_object_s* entry, int attribute_id) {
    return *(T*)((char*)entry + OM_ask_attribute_offset(OM_save_audit_trail_entry_c, attribute_id));
  }
  template <typename T>
  static T& trail_field(OM_object_s* trail, int attribute_id) {
    return *(T*)((char*)trail + OM_ask_attribute_offset(OM_save_audit_trail_c, attribute_id));
  }
  static std::vector<OM_object_s*> sorted(OM_root_object_s* root) {
    auto* v = (OM_untyped_pointer_vla_s*)root->sorted_entries;
    if (v == nullptr) return {};
    return {(OM_object_s**)v->values, (OM_object_s**)v->values + v->number_of_elements};
  }
  // Another entry of the running program: the root's version moves on.
  static void add_at_version(OM_root_object_s* root, int version) {
    OM__log_if_unlogged((OM_object_s*)root);
    root->version = (int16_t)version;
    OM_add_save_audit_entry(root);
  }
  std::string program_;
};

TEST_F(SaveAuditTest, ANewRootRecordsOneSaveOfTheRunningProgram) {
  OM_root_object_s* root = new_root();
  const std::vector<Row> rows = walk(root);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((Row{program_, MACH_ask_username(), (int)kNow, 1, root->next_object_id - 1,
                 MACH_ask_local_machine()}),
            rows[0]);
  ASSERT_EQ(1u, sorted(root).size());
  EXPECT_NE(0, field<int32_t>(sorted(root)[0], ATT_magic_cookie));
  // Adding again without new objects adds nothing.
  OM_add_save_audit_entry(root);
  EXPECT_EQ(rows, walk(root));
  EXPECT_EQ(1u, sorted(root).size());
}

TEST_F(SaveAuditTest, TheMetaSchemasRootHasNoTrail) {
  const OM_root_object_s* meta = OM_ask_root_object(OM__ask_meta_schema());
  ASSERT_NE(nullptr, meta);
  EXPECT_EQ(nullptr, meta->save_audit);
}

TEST_F(SaveAuditTest, AnotherProgramVersionGetsANewTrailInFront) {
  OM_root_object_s* root = new_root();
  MACH_set_program_name("other program 2.0");
  OM_add_save_audit_entry(root);
  const std::vector<Row> rows = walk(root);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("other program 2.0", rows[0].program);
  EXPECT_EQ(program_, rows[1].program);
  // The new trail's first entry stores its user; the older trail keeps its own.
  EXPECT_EQ(MACH_ask_username(), rows[0].user);
  EXPECT_EQ(2u, sorted(root).size());
}

TEST_F(SaveAuditTest, AnEventHasNoTimeNorCookieAndIsNotSorted) {
  OM_root_object_s* root = new_root();
  OM_add_save_audit_entry_event(root, "converted");
  const std::vector<Row> rows = walk(root);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("converted", rows[0].program);
  EXPECT_EQ(0, rows[0].time);
  OM_object_s* trail = root->save_audit;
  OM_object_s* event = trail_field<OM_object_s*>(trail, ATT_saves);
  EXPECT_EQ(0, field<int32_t>(event, ATT_magic_cookie));
  const std::vector<OM_object_s*> s = sorted(root);
  ASSERT_EQ(1u, s.size());
  EXPECT_NE(event, s[0]);
  EXPECT_EQ(OM__ask_newest_save_entry(root, false), s[0]);
}

TEST_F(SaveAuditTest, CookiesAreNeverZero) {
  OM_root_object_s* root = new_root();
  for (int v = 2; v < 200; ++v) add_at_version(root, v);
  const std::vector<OM_object_s*> s = sorted(root);
  ASSERT_EQ(199u, s.size());
  for (OM_object_s* e : s) EXPECT_NE(0, field<int32_t>(e, ATT_magic_cookie));
}

// Run in a process of its own, so that the first cookie is the first draw after the seeding.
// The boot's root objects with a save audit trail (those of the later schemas and of the
// back-pointer manager) draw first, in the order they were made, and a new root after them.
TEST_F(SaveAuditTest, TheFirstCookieIsGlibcsFirstDrawAfterSeedingWithNow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OM_root_object_s* made = new_root();
        // The world lists its roots newest first.
        std::vector<int> cookies;
        for (OM_root_object_s* r = OM_next_root_object(nullptr); r != nullptr;
             r = OM_next_root_object(r)) {
          const std::vector<OM_object_s*> entries = sorted(r);
          if (!entries.empty())
            cookies.insert(cookies.begin(), field<int32_t>(entries[0], ATT_magic_cookie));
        }
        srand48((long)kNow);
        bool same = cookies.size() >= 2 && made == OM_next_root_object(nullptr);
        for (int cookie : cookies) {
          long draw = 0;
          while (draw == 0) draw = lrand48();
          std::fprintf(stderr, "cookie %d glibc %ld\n", cookie, draw);
          same = same && cookie == (int)draw;
        }
        std::exit(same ? 0 : 1);
      },
      testing::ExitedWithCode(0), "cookie");
}

TEST_F(SaveAuditTest, PurgeRemovesOnlyAnEntryThatRecordsNoNewObjects) {
  OM_root_object_s* root = new_root();
  OM_purge_duplicate_save_audit(root);  // a single entry stays
  EXPECT_EQ(1u, walk(root).size());

  add_at_version(root, 5);  // same highest object id: a duplicate
  ASSERT_EQ(2u, walk(root).size());
  EXPECT_EQ(5, root->version);
  OM_purge_duplicate_save_audit(root);
  EXPECT_EQ(1u, walk(root).size());
  EXPECT_EQ(1u, sorted(root).size());
  EXPECT_EQ(1, root->version);  // the newest entry's left

  OM_alloc_object_id(root);  // a new object since
  add_at_version(root, 6);
  OM_purge_duplicate_save_audit(root);
  EXPECT_EQ(2u, walk(root).size());
  EXPECT_EQ(6, root->version);
}

TEST_F(SaveAuditTest, PurgingTheLastEntryOfATrailDropsTheTrail) {
  OM_root_object_s* root = new_root();
  MACH_set_program_name("second");
  OM_add_save_audit_entry(root);
  ASSERT_EQ(2u, walk(root).size());
  OM_object_s* older = trail_field<OM_object_s*>(root->save_audit, ATT_next);
  OM_purge_duplicate_save_audit(root);
  EXPECT_EQ(older, root->save_audit);
  EXPECT_EQ(1u, walk(root).size());
  EXPECT_EQ(program_, walk(root)[0].program);
}

TEST_F(SaveAuditTest, TheWalkInheritsUsersAndElseSaysUnknownUser) {
  OM_root_object_s* root = new_root();
  add_at_version(root, 2);
  add_at_version(root, 3);
  OM_object_s* newest = trail_field<OM_object_s*>(root->save_audit, ATT_saves);
  EXPECT_EQ(nullptr, field<OM_string_s*>(newest, ATT_user));  // same user: not stored
  for (const Row& r : walk(root)) EXPECT_EQ(MACH_ask_username(), r.user);
  // A trail with no user anywhere.
  OM_object_s* oldest =
      field<OM_object_s*>(field<OM_object_s*>(newest, ATT_previous_save), ATT_previous_save);
  OM_string_s* user = field<OM_string_s*>(oldest, ATT_user);
  ASSERT_NE(nullptr, user);
  field<OM_string_s*>(oldest, ATT_user) = nullptr;
  for (const Row& r : walk(root)) EXPECT_EQ("Unknown User", r.user);
  field<OM_string_s*>(oldest, ATT_user) = user;
}

// Times from a file may be anywhere in the int range: compared with <, a difference would
// overflow. Equal times keep the order of the trails.
TEST_F(SaveAuditTest, TheSortAscendsOverTheWholeIntRangeAndKeepsEqualTimesInOrder) {
  OM_root_object_s* root = new_root();
  for (int v = 2; v <= 7; ++v) add_at_version(root, v);
  MACH_set_program_name("second");
  add_at_version(root, 8);
  // Trail order, newest first: versions 8 | 7 6 5 4 3 2 1.
  const struct {
    int version, time;
  } times[] = {{8, INT_MAX}, {7, 0},   {6, INT_MIN}, {5, -1},
               {4, 100},     {3, 100}, {2, INT_MAX}, {1, -1}};
  for (OM_object_s* t = root->save_audit; t != nullptr; t = trail_field<OM_object_s*>(t, ATT_next))
    for (OM_object_s* e = trail_field<OM_object_s*>(t, ATT_saves); e != nullptr;
         e = field<OM_object_s*>(e, ATT_previous_save))
      for (const auto& row : times)
        if (row.version == field<int16_t>(e, ATT_version))
          field<int32_t>(e, ATT_save_time) = row.time;
  OM__sort_save_audit_trails(root);
  const std::vector<OM_object_s*> s = sorted(root);
  ASSERT_EQ(8u, s.size());
  std::vector<std::pair<int, int>> got;
  for (OM_object_s* e : s) {
    got.emplace_back(field<int32_t>(e, ATT_save_time), field<int16_t>(e, ATT_version));
    EXPECT_EQ(0, field<int32_t>(e, ATT_magic_cookie));
  }
  // Equal times in trail order (newest first): -1 for 5 before 1; 100 for 4 before 3; INT_MAX
  // for 8 (newer trail) before 2.
  const std::vector<std::pair<int, int>> expected = {
      {INT_MIN, 6}, {-1, 5}, {-1, 1}, {0, 7}, {100, 4}, {100, 3}, {INT_MAX, 8}, {INT_MAX, 2}};
  EXPECT_EQ(expected, got);
  // The new trails: the walk lists them newest first, one per run of a program.
  const std::vector<Row> rows = walk(root);
  ASSERT_EQ(8u, rows.size());
  EXPECT_EQ(program_, rows[0].program);
  EXPECT_EQ(2, rows[0].version);
  EXPECT_EQ("second", rows[1].program);
  EXPECT_EQ(8, rows[1].version);
  // Each new entry was passed its old entry's own user, "" for one that inherited it; only
  // version 1 and the other program's first entry had their own. Walk order: 2 | 8 | 3 4 7 1 5 6.
  const std::string user = MACH_ask_username();
  const std::vector<std::string> users = {"", user, "", "", "", user, "", ""};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(users[i], rows[i].user) << i;
  // With its cookie gone, the entry of time 0 is no save any more.
  OM__rebuild_sorted_save_entries(root);
  std::vector<OM_object_s*> saves = s;
  saves.erase(saves.begin() + 3);
  EXPECT_EQ(saves, sorted(root));
}

TEST_F(SaveAuditTest, RebuildingSortedEntriesLeavesEventsOut) {
  OM_root_object_s* root = new_root();
  add_at_version(root, 2);
  OM_add_save_audit_entry_event(root, "event");
  add_at_version(root, 3);
  const std::vector<OM_object_s*> before = sorted(root);
  ASSERT_EQ(3u, before.size());
  OM_set_array_length(root, ATT_sorted_entries, 0, 0, nullptr);
  OM__rebuild_sorted_save_entries(root);
  EXPECT_EQ(before, sorted(root));
}

TEST_F(SaveAuditTest, StampingAndTheNewestEntryOperations) {
  OM_root_object_s* root = new_root();
  OM_object_s* entry = OM__ask_newest_save_entry(root, false);
  const long long later = kNow + 60;
  CLOCK__set_now(&later);
  OM_alloc_object_id(root);
  OM__stamp_save_entry(root);
  EXPECT_EQ((int)later, field<int32_t>(entry, ATT_save_time));
  EXPECT_EQ((int)root->next_object_id - 1, field<int32_t>(entry, ATT_max_object_id));
  root->version = 4;
  const auto r = caught([&] { OM__stamp_save_entry(root); });
  EXPECT_NE(std::string::npos, r.message.find("Entry version 1 != root_object->version 4"))
      << r.message;
  OM__update_save_entry_version(root);
  EXPECT_EQ(4, field<int16_t>(entry, ATT_version));
  OM__clear_save_audit(root);
  EXPECT_EQ(nullptr, root->save_audit);
  EXPECT_TRUE(sorted(root).empty());
  EXPECT_EQ(nullptr, OM__ask_newest_save_entry(root, true));
  OM__update_save_entry_max_object_id(root);  // nothing to update
  EXPECT_NE(std::string::npos, caught([&] {
                                 OM__ask_newest_save_entry(root, false);
                               }).message.find("Could not find save entry for root object"));
  EXPECT_NE(std::string::npos, caught([&] { OM__clear_save_audit(root); }).message.find("is NULL"));
}

// A trail that is not the single entry the clear expects names which way it is wrong.
TEST_F(SaveAuditTest, ClearingATrailOfOtherThanOneEntryNamesTheCase) {
  OM_root_object_s* root = new_root();
  OM_object_s* trail = root->save_audit;
  OM_object_s* entry = trail_field<OM_object_s*>(trail, ATT_saves);
  trail_field<OM_object_s*>(trail, ATT_saves) = nullptr;
  std::string message = caught([&] { OM__clear_save_audit(root); }).message;
  EXPECT_NE(std::string::npos, message.find("has no entry")) << message;
  EXPECT_EQ(std::string::npos, message.find("more than one")) << message;
  EXPECT_EQ(trail, root->save_audit);
  trail_field<OM_object_s*>(trail, ATT_saves) = entry;
  add_at_version(root, 2);
  message = caught([&] { OM__clear_save_audit(root); }).message;
  EXPECT_NE(std::string::npos, message.find("has more than one entry")) << message;
}

TEST_F(SaveAuditTest, AnUndoRemovesEveryChange) {
  OM_root_object_s* root = new_root();
  add_at_version(root, 2);
  const std::vector<Row> before = walk(root);
  const std::vector<OM_object_s*> sorted_before = sorted(root);
  OM_object_s* trail = root->save_audit;
  const int mark = OM_place_undo_mark();
  add_at_version(root, 3);
  OM_add_save_audit_entry_event(root, "event");
  MACH_set_program_name("third");
  OM_add_save_audit_entry(root);
  OM__sort_save_audit_trails(root);
  OM_purge_duplicate_save_audit(root);
  ASSERT_TRUE(OM_undo(mark));
  EXPECT_EQ(trail, root->save_audit);
  EXPECT_EQ(before, walk(root));
  EXPECT_EQ(sorted_before, sorted(root));
}

}  // namespace
