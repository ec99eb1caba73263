// A seeded random walk over tags, tag files, marks, markpoints set without a tag mark and roll
// backs, checked after every step against a plain model of what the tag manager must hold and of
// the events it must raise.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelp/tag/tag_test_support.h"

namespace {

using tagtest::Event;
using testkit::caught;

int model_objects[64];
const char* const group_names[4] = {"g0", "g1", "g2", "g3"};

struct MTag {
  void* object;
  TAG_file_s* file;
  // Kept as drawn even for a database file, where the tag manager itself reports 0.
  unsigned sub_file_id;
};

// The defaults are what a new file must report: no user string, -1 as integer data and no group.
struct MFile {
  unsigned char dm;
  std::string name;
  std::string user_string;  // "" for none
  int iuser_data = -1;
  TAG_file_group_s* group = nullptr;
};

// Everything a roll back restores. It is copied whole into each mark and assigned back later,
// which relies on a file keeping its address when its deletion is undone.
struct World {
  std::map<unsigned, MTag> tags;
  std::map<TAG_file_s*, MFile> files;
  std::set<unsigned> deleted;  // deletions not undone: never handed out again without reuse
};

enum Bit { created, deleted };

struct Mark {
  int markpoint;
  World at_set;  // the world when the mark was placed
  // The creations and deletions since this mark, oldest first; each still owes a permanent or an
  // undone event.
  std::vector<std::pair<unsigned, Bit>> records;
};

struct Param {
  bool reallocate;
  int checking;
};

void PrintTo(const Param& p, std::ostream* os) {
  *os << (p.reallocate ? "Reallocating" : "NotReallocating") << "Checking" << p.checking;
}

// Each step makes one random change in the tag manager, repeats it in world_ and adds the events
// it should raise to expected_; check() then compares both sides. A step calls follow() before its
// change, so that the model begins a new tag mark where the tag manager does.
class TagModel : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    // Storage comes up before the tag module that allocates from it, and TearDown takes them down
    // in the reverse order. The recorder lives only while the tag module runs.
    SM_init_module();
    MACH__checking_level = GetParam().checking;
    TAG_init_module();
    if (!GetParam().reallocate) TAG_dont_reallocate_tags();
    dms_ = {TAG_register_data_manager("OM", TAG_file, TAG_id_type_b),
            TAG_register_data_manager("SC", TAG_file, TAG_id_type_b),
            TAG_register_data_manager("DB", TAG_database, TAG_id_type_b)};
    recorder_ = new tagtest::EventRecorder;
  }
  void TearDown() override {
    delete recorder_;
    TAG_exit_module();
    SM_exit_module();
    MACH__checking_level = 0;
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }

  // Gives 0 to n - 1, so n must not be 0; callers leave early when there is nothing to pick from.
  // The engine's output is fixed by the C++ standard, and a plain remainder keeps the draws the
  // same on every library.
  unsigned rand(unsigned n) { return unsigned(rng_() % n); }

  bool is_database(unsigned char dm) const { return dm == dms_[2]; }

  TAG_file_s* random_file() {
    if (world_.files.empty()) return nullptr;
    auto it = world_.files.begin();
    std::advance(it, rand(unsigned(world_.files.size())));
    return it->first;
  }

  int tags_in(TAG_file_s* f) const {
    int n = 0;
    for (const auto& [tag, t] : world_.tags) n += t.file == f;
    return n;
  }

  TAG_file_s* file_named(unsigned char dm, const std::string& name) const {
    for (const auto& [p, f] : world_.files)
      if (f.dm == dm && f.name == name) return p;
    return nullptr;
  }

  // The events of a change that no markpoint can take back come at once.
  void expect_change(int event, int permanent, unsigned tag) {
    expected_.emplace_back(event, tag);
    if (marks_.empty()) expected_.emplace_back(permanent, tag);
  }

  // The tag must still be in world_, as operator[] would otherwise add an empty entry. That is why
  // delete_tag() asks before it erases.
  unsigned char dm_of(unsigned tag) { return world_.files[world_.tags[tag].file].dm; }

  // A data manager's tag mark: the one placed with a markpoint, or the one its first change
  // begins once another markpoint is the latest (a bare one, or an older one after a roll back
  // or a forget). Within one, a tag made and deleted again leaves no record.
  void follow(unsigned char dm) {
    const int latest = marks_.empty() ? -1 : marks_.back().markpoint;
    // A data manager not seen before starts at -1, the value that also stands for no markpoint, so
    // nothing begins while there are no marks.
    const auto mark = mark_of_dm_.try_emplace(dm, -1).first;
    if (mark->second == latest) return;
    // Tags made earlier no longer count as made in this mark. If a tag is made under one markpoint
    // and deleted after a bare one, the deletion gets a record of its own, and undoing it brings
    // the tag back.
    created_in_mark_[dm].clear();
    mark->second = latest;
  }

  void note_created(unsigned char dm, unsigned tag) {
    expect_change(TAG_EVENT_CREATED, TAG_EVENT_CREATE_PERMANENT, tag);
    if (marks_.empty()) return;
    marks_.back().records.emplace_back(tag, created);
    created_in_mark_[dm].insert(tag);
  }

  void note_deleted(unsigned char dm, unsigned tag) {
    expect_change(TAG_EVENT_DELETED, TAG_EVENT_DELETE_PERMANENT, tag);
    if (marks_.empty()) return;
    auto& records = marks_.back().records;
    // Made and deleted within one tag mark, so the creation record goes and no deletion record is
    // added: neither a later commit nor a roll back raises an event for the tag. The search finds
    // the record because follow() has run, so the set speaks of the latest mark.
    if (created_in_mark_[dm].erase(tag) > 0) {
      records.erase(std::find(records.begin(), records.end(), std::make_pair(tag, created)));
      return;
    }
    records.emplace_back(tag, deleted);
  }

  // Once no markpoint can undo these changes, each record turns into its permanent event.
  void commit(const Mark& mark) {
    for (const auto& [tag, bit] : mark.records)
      expected_.emplace_back(bit == created ? TAG_EVENT_CREATE_PERMANENT : TAG_EVENT_DELETE_PERMANENT,
                             tag);
  }

  // ---- Steps ----

  void create_tag() {
    TAG_file_s* f = random_file();
    if (f == nullptr) return;
    const MFile& mf = world_.files[f];
    // A database file takes one tag at most.
    if (is_database(mf.dm) && tags_in(f) > 0) return;
    unsigned sub = 0;
    // Draws again until the id is free in this file, as duplicates are not allowed by default. The
    // loop ends as long as the file has fewer than 400 tags.
    for (bool used = true; used;) {
      sub = rand(400);
      used = false;
      for (const auto& [tag, t] : world_.tags) used = used || (t.file == f && t.sub_file_id == sub);
    }
    void* object = rand(5) == 0 ? nullptr : &model_objects[rand(64)];
    follow(mf.dm);
    const unsigned tag = TAG_create_tag_for_pointer(f, sub, 0, object);
    ASSERT_EQ(0u, world_.tags.count(tag)) << "tag " << tag << " handed out twice";
    if (!GetParam().reallocate) {
      // The set is part of World, so a roll back past a deletion also takes the tag out of it.
      ASSERT_EQ(0u, world_.deleted.count(tag)) << "deleted tag " << tag << " reused";
    }
    ever_.insert(tag);
    world_.tags[tag] = MTag{object, f, sub};
    note_created(mf.dm, tag);
  }

  void delete_tag() {
    if (world_.tags.empty()) return;
    auto it = world_.tags.begin();
    std::advance(it, rand(unsigned(world_.tags.size())));
    const unsigned tag = it->first;
    const unsigned char dm = dm_of(tag);
    follow(dm);
    TAG_delete_tag(tag);
    world_.tags.erase(it);
    world_.deleted.insert(tag);
    note_deleted(dm, tag);
  }

  // A new pointer raises no event and leaves no record; a roll back restores the old one through
  // the saved world.
  void set_pointer() {
    if (world_.tags.empty()) return;
    auto it = world_.tags.begin();
    std::advance(it, rand(unsigned(world_.tags.size())));
    void* object = &model_objects[rand(64)];
    follow(dm_of(it->first));
    TAG_set_tag_pointer(it->first, object);
    it->second.object = object;
  }

  void make_file(bool establish) {
    const unsigned char dm = dms_[rand(3)];
    // Twelve names for each of three data managers make clashes frequent, so both the found and
    // the refused paths are taken.
    const std::string name = "f" + std::to_string(rand(12));
    TAG_file_s* existing = file_named(dm, name);
    if (establish) {
      TAG_file_s* f = TAG_establish_file(dm, name.c_str());
      if (existing != nullptr) {
        EXPECT_EQ(existing, f) << name;
        return;
      }
      // Only reached when a file is really made: finding an existing one changes nothing and
      // begins no tag mark.
      follow(dm);
      world_.files[f] = MFile{dm, name, "", -1, nullptr};
      return;
    }
    if (existing != nullptr) {
      EXPECT_EQ(590015, caught([&] { TAG_create_file(dm, name.c_str()); }).code);
      return;
    }
    follow(dm);
    world_.files[TAG_create_file(dm, name.c_str())] = MFile{dm, name, "", -1, nullptr};
  }

  void rename_file() {
    TAG_file_s* f = random_file();
    if (f == nullptr) return;
    MFile& mf = world_.files[f];
    const std::string name = "f" + std::to_string(rand(12));
    // Comes before the clash test because a refused rename, too, begins the tag mark.
    // delete_file() does the same for a file that still has tags.
    follow(mf.dm);
    TAG_file_s* other = file_named(mf.dm, name);
    // Giving a file its own name again is not a clash and goes through.
    if (other != nullptr && other != f) {
      EXPECT_EQ(590015, caught([&] { TAG_set_filename(f, name.c_str()); }).code);
      return;
    }
    TAG_set_filename(f, name.c_str());
    mf.name = name;
  }

  void delete_file() {
    TAG_file_s* f = random_file();
    if (f == nullptr) return;
    follow(world_.files[f].dm);
    if (tags_in(f) > 0) {
      EXPECT_EQ(ERROR_code_internal, caught([&] { TAG_delete_file(f); }).code);
      return;
    }
    TAG_delete_file(f);
    world_.files.erase(f);
  }

  void set_attributes() {
    TAG_file_s* f = random_file();
    if (f == nullptr) return;
    MFile& mf = world_.files[f];
    switch (rand(3)) {
      case 0: {
        // The same text again changes nothing.
        const std::string text = "user " + std::to_string(rand(5));
        // Compared before the model takes the new text, or the two would never differ.
        if (text != mf.user_string) follow(mf.dm);
        mf.user_string = text;
        TAG_set_user_string_of_file_id(f, mf.user_string.c_str());
        break;
      }
      case 1:
        follow(mf.dm);
        mf.iuser_data = int(rand(1000));
        TAG_set_iuser_data_of_file_id(f, mf.iuser_data);
        break;
      default:
        // A file that already has a group keeps it, so groups are only ever set once per file
        // here.
        if (mf.group != nullptr) break;
        // Established when first needed: a group goes when its last file does.
        mf.group = TAG_establish_group(group_names[rand(4)]);
        follow(mf.dm);
        TAG_set_group_of_file(f, mf.group);
        break;
    }
  }

  // A markpoint with a tag mark for every data manager, or bare, without any.
  void place_mark(bool bare) {
    // At the limit the undo module commits the oldest markpoint to make room.
    if (marks_.size() == size_t(UNDO_ask_markpoint_limit())) {
      // These events are expected before the new mark is set, since setting it is what pushes the
      // oldest one out. Later marks keep their own records and need no change.
      commit(marks_.front());
      marks_.erase(marks_.begin());
    }
    const int markpoint = bare ? UNDO_set_markpoint() : tagtest::place_mark();
    // Real markpoints are above 0, so none can be mistaken for the -1 that means none.
    ASSERT_GT(markpoint, 0);
    marks_.push_back(Mark{markpoint, world_, {}});
    if (bare) return;
    for (unsigned char dm : dms_) {
      mark_of_dm_[dm] = markpoint;
      created_in_mark_[dm].clear();
    }
  }

  // Rolls back to a markpoint, or to just after it, keeping it for more changes and another
  // roll back.
  void roll_back(bool keep) {
    if (marks_.empty()) return;
    const size_t k = rand(unsigned(marks_.size()));
    // Goes from the newest mark down to k itself; with three marks and k = 0 it visits 2, 1 and 0.
    // Testing before the decrement keeps the unsigned index from wrapping.
    for (size_t i = marks_.size(); i-- > k;)
      for (auto r = marks_[i].records.rbegin(); r != marks_[i].records.rend(); ++r)
        expected_.emplace_back(r->second == created ? TAG_EVENT_CREATE_UNDONE : TAG_EVENT_DELETE_UNDONE,
                               r->first);
    if (keep) {
      ASSERT_EQ(0, UNDO_to_after_markpoint(marks_[k].markpoint, nullptr, nullptr));
    } else {
      // One data manager is named, yet the whole world goes back, the files and tags of the other
      // two included.
      ASSERT_EQ(0, TAG_undo(dms_[0], marks_[k].markpoint));
    }
    world_ = marks_[k].at_set;
    // With four marks and k = 1, two stay when the markpoint is kept and one when it is not.
    marks_.resize(keep ? k + 1 : k);
    if (!keep) return;
    // The kept markpoint starts over: what its tag marks recorded is undone.
    marks_.back().records.clear();
    // The markpoint number stays the same, so follow() would see no change and keep the undone
    // tags in the sets; they are emptied here instead.
    created_in_mark_.clear();
  }

  void drop_mark() {
    if (marks_.empty()) return;
    const size_t k = rand(unsigned(marks_.size()));
    ASSERT_EQ(0, UNDO_forget_markpoint(marks_[k].markpoint));
    // With no older markpoint left to undo them, the changes become permanent. Otherwise they pass
    // to the next older mark, appended so that the records stay in order of time. A creation there
    // and a deletion here then both remain and raise one event each.
    if (k == 0) {
      commit(marks_[0]);
    } else {
      auto& older = marks_[k - 1].records;
      older.insert(older.end(), marks_[k].records.begin(), marks_[k].records.end());
    }
    marks_.erase(marks_.begin() + long(k));
  }

  // ---- Checks ----

  void check() {
    const testkit::Raised v = caught([] { TAG_validate_world(false); });
    ASSERT_EQ(0, v.code) << v.message;
    for (const auto& [tag, t] : world_.tags) {
      ASSERT_TRUE(TAG_allocated_tag(tag)) << tag;
      EXPECT_EQ(t.object, TAG_ask_pointer_of_tag(tag)) << tag;
      EXPECT_EQ(t.file, TAG_ask_file_id_of_tag(tag)) << tag;
      const bool database = is_database(world_.files[t.file].dm);
      EXPECT_EQ(database ? 0u : t.sub_file_id, TAG_ask_sub_file_id_of_tag(tag)) << tag;
      // The last argument is a version, which the lookup ignores, so any number will do.
      EXPECT_EQ(tag, TAG_ask_tag_of_handle_info_tol(t.file, t.sub_file_id, 7)) << tag;
      EXPECT_EQ(world_.files[t.file].group, TAG_ask_group_of_tag(tag)) << tag;
    }
    // Covers deleted tags and also those whose creation was undone, which world_ no longer
    // mentions.
    for (unsigned tag : ever_)
      if (world_.tags.count(tag) == 0) {
        EXPECT_FALSE(TAG_allocated_tag(tag)) << tag;
      }
    size_t listed = 0;
    for (unsigned char dm : dms_) {
      int n = 0;
      TAG_file_s** list = nullptr;
      TAG_list_file_ids_of_dm(dm, &n, &list);
      listed += size_t(n);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(1u, world_.files.count(list[i])) << "a file the model does not know";
        EXPECT_EQ(dm, world_.files[list[i]].dm);
      }
      SM_free(list);
    }
    // Each listed file is known to the model, so equal totals show that none is missing either.
    EXPECT_EQ(world_.files.size(), listed);
    for (const auto& [p, f] : world_.files) {
      EXPECT_EQ(p, TAG_ask_file_id_of_filename_tol(f.dm, f.name.c_str())) << f.name;
      EXPECT_STREQ(f.name.c_str(), TAG_ask_filename_of_file_id(p));
      const char* user = TAG_ask_user_string_of_file_id(p);
      EXPECT_EQ(f.user_string, user != nullptr ? user : "") << f.name;
      EXPECT_EQ(f.iuser_data, TAG_ask_iuser_data_of_file_id(p)) << f.name;
      EXPECT_EQ(f.group, TAG_ask_group_of_file(p)) << f.name;
      EXPECT_EQ(tags_in(p), TAG_ask_num_tags_in_file(p)) << f.name;
      EXPECT_EQ(f.dm, TAG_ask_dm_of_file_id(p));
    }
    std::vector<Event> got = recorder_->take();
    // Both sides are sorted because the order within a step is not compared. Repeated events still
    // count, as the lists keep duplicates.
    std::sort(got.begin(), got.end());
    std::sort(expected_.begin(), expected_.end());
    EXPECT_EQ(expected_, got);
    expected_.clear();
  }

  void run(unsigned seed, int steps) {
    rng_.seed(seed);
    std::printf("tag model seed %u (TAG_MODEL_SEED=%u repeats it)\n", seed, seed);
    for (int step = 0; step < steps && !HasFatalFailure(); ++step) {
      // Out of 100 draws about 30 create a tag and 15 delete one, so the world tends to grow; 10
      // set a mark, 8 roll back and 7 forget a mark.
      const unsigned op = rand(100);
      if (op < 30)
        create_tag();
      else if (op < 45)
        delete_tag();
      else if (op < 50)
        set_pointer();
      else if (op < 56)
        make_file(true);
      else if (op < 60)
        make_file(false);
      else if (op < 64)
        rename_file();
      else if (op < 69)
        delete_file();
      else if (op < 75)
        set_attributes();
      else if (op < 81)
        place_mark(false);
      else if (op < 85)
        place_mark(true);
      else if (op < 91)
        roll_back(false);
      else if (op < 93)
        roll_back(true);
      else
        drop_mark();
      // A failed ASSERT only leaves the step function it stands in, so the loop has to look for it
      // before going on.
      if (HasFatalFailure()) break;
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      check();
      // Stops at the first difference, since later steps would only repeat it.
      if (HasFailure()) {
        ADD_FAILURE() << "model and tag manager part at step " << step << " of seed " << seed;
        break;
      }
    }
  }

  FILE* log_ = nullptr;
  std::vector<unsigned char> dms_;
  tagtest::EventRecorder* recorder_ = nullptr;
  std::mt19937_64 rng_;
  World world_;
  std::vector<Mark> marks_;
  // The markpoint in which each data manager's current tag mark began, -1 for none; follow()
  // compares it with the latest one.
  std::map<unsigned char, int> mark_of_dm_;
  std::map<unsigned char, std::set<unsigned>> created_in_mark_;
  // Every tag handed out in the run; unlike world_, it is not rolled back.
  std::set<unsigned> ever_;
  std::vector<Event> expected_;
};

TEST_P(TagModel, AgreesWithThePlainModelAfterEveryStep) {
  // The four parameter sets add 0, 1, 2 and 3, so each walks a different path.
  unsigned seed = 20261216u + (GetParam().reallocate ? 0 : 1) + 2u * unsigned(GetParam().checking);
  // Base 0 lets the variable be decimal or, with 0x, hexadecimal. The given seed then serves all
  // four parameter sets.
  if (const char* text = std::getenv("TAG_MODEL_SEED")) seed = unsigned(std::strtoul(text, nullptr, 0));
  run(seed, 1500);
}

INSTANTIATE_TEST_SUITE_P(Reallocation, TagModel,
                         ::testing::Values(Param{true, 0}, Param{false, 0}, Param{true, 1},
                                           Param{false, 1}),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.reallocate ? "Reallocating"
                                                                    : "NotReallocating") +
                                  (info.param.checking ? "Checked" : "");
                         });

}  // namespace
