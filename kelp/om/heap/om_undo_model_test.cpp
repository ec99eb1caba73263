// Undo marks against a model: a seeded run of creations, writes, frees, marks, roll-backs,
// removals and compression switches over heap objects and cells. The model keeps the bytes of
// every live object at each mark; every roll-back must give back exactly those objects at the
// same addresses with the same bytes, and the heap's walk, check and counters must agree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kelp/om/heap/om_heap_fixture.h"
#include "kelp/om/heap/om_undo.h"
#include "testkit/long_run.h"

using namespace omtest;

namespace {

// om_flags bits that marks and the heap's neighbours own: they may differ after a roll-back.
constexpr uint16_t kVolatileFlags =
    OM__logged_flag | OM__allocated_in_mark_flag | OM__alt_logged_flag | OM_prev_block_is_free_flag;

using Bytes = std::vector<unsigned char>;
using World = std::map<OM_object_s*, Bytes>;

struct Mark {
  int id;
  World snapshot;
};

class UndoModel : public BootedHeapTest {
 protected:
  void SetUp() override {
    BootedHeapTest::SetUp();
    const char* env = std::getenv("OM_UNDO_MODEL_SEED");
    seed_ = env != nullptr ? (unsigned)std::strtoul(env, nullptr, 10) : std::random_device{}();
    std::printf("undo model seed %u (set OM_UNDO_MODEL_SEED to repeat)\n", seed_);
    rng_.seed(seed_);
  }

  static Bytes bytes_of(const OM_object_s* o) {
    const size_t n = (o->om_flags & OM_cell_object_flag) != 0 ? C : (size_t)OM__sizeof_object(o);
    return Bytes((const unsigned char*)o, (const unsigned char*)o + n);
  }

  void create() {
    OM_object_s* o;
    if (rng_() % 5 == 0) {
      o = OM__alloc_cell(rng_() % 2 ? kStub : kStubReference);
    } else {
      // Mostly small, now and then larger than a backup unit.
      const int n = rng_() % 40 == 0 ? 17000 + (int)(rng_() % 20000) : 8 + (int)(rng_() % 300);
      o = alloc_sized(n);
    }
    ASSERT_EQ(0u, live_.count(o)) << "handed out twice";
    // New objects carry their mark's flags already: writing them copies nothing.
    scribble(o, false);
    live_[o] = bytes_of(o);
  }

  // Writes random bytes, and zero runs so that compressed copies have something to save.
  void scribble(OM_object_s* o, bool log) {
    if (log) OM__log_if_unlogged(o);
    const bool cell = (o->om_flags & OM_cell_object_flag) != 0;
    const size_t from = cell ? sizeof(OM_object_s) : 8;
    const size_t n = cell ? C : (size_t)OM__sizeof_object(o);
    unsigned char* p = (unsigned char*)o;
    const int writes = 1 + (int)(rng_() % 6);
    for (int w = 0; w < writes && from < n; ++w) {
      const size_t at = from + rng_() % (n - from);
      const size_t len = std::min<size_t>(n - at, 1 + rng_() % 40);
      const bool zeros = rng_() % 2 == 0;
      for (size_t i = 0; i < len; ++i) p[at + i] = zeros ? 0 : (unsigned char)(rng_() % 256);
    }
  }

  OM_object_s* pick() {
    auto it = live_.begin();
    std::advance(it, rng_() % live_.size());
    return it->first;
  }

  void write() {
    if (live_.empty()) return;
    OM_object_s* o = pick();
    scribble(o, true);
    live_[o] = bytes_of(o);
  }

  void release() {
    if (live_.empty()) return;
    OM_object_s* o = pick();
    const bool cell = (o->om_flags & OM_cell_object_flag) != 0;
    OM__free(o, cell ? (int)C : OM__sizeof_object(o), false);
    live_.erase(o);
  }

  void place() {
    const int id = OM_place_undo_mark();
    ASSERT_GT(id, marks_.empty() ? 0 : marks_.back().id);
    marks_.push_back({id, live_});
  }

  // Rolls back to a random live mark: all of it, or keeping the mark.
  void roll_back(bool keep) {
    if (marks_.empty()) {
      EXPECT_FALSE(keep ? OM_undo_to_after_mark(0) : OM_undo(0));
      return;
    }
    const size_t i = rng_() % marks_.size();
    // Id 0 names the current mark, which may be a removed one waiting on disk.
    const bool current = i + 1 == marks_.size() && rng_() % 3 == 0 &&
                         OM__ask_current_mark()->h.id == marks_[i].id;
    const int id = current ? 0 : marks_[i].id;
    ASSERT_TRUE(keep ? OM_undo_to_after_mark(id) : OM_undo(id)) << "mark " << marks_[i].id;
    live_ = marks_[i].snapshot;
    marks_.resize(keep ? i + 1 : i);
    ++rollbacks_;
    check("after roll-back");
    if (keep) {
      EXPECT_TRUE(OM_is_at_undo_mark());
    }
  }

  void remove() {
    if (marks_.empty()) return;
    const size_t i = rng_() % marks_.size();
    OM_remove_undo_mark(marks_[i].id);
    marks_.erase(marks_.begin() + (long)i);
    check("after removal");
  }

  void compress() {
    if (marks_.empty()) return;
    const int id = marks_[rng_() % marks_.size()].id;
    OM_set_markpoint_compressed(id, rng_() % 2 == 0);
    if (OM__find_mark(id)->h.on_disk) ++disk_marks_;
  }

  void check(const char* when) {
    SCOPED_TRACE(std::string(when) + ", seed " + std::to_string(seed_) + ", step " +
                 std::to_string(step_));
    uint64_t in_use = 0;
    for (const auto& [o, want] : live_) {
      const Bytes have((const unsigned char*)o, (const unsigned char*)o + want.size());
      Bytes a = have;
      Bytes b = want;
      // om_flags lies in bytes 2 and 3.
      for (Bytes* v : {&a, &b}) {
        uint16_t flags;
        std::memcpy(&flags, v->data() + 2, 2);
        flags &= (uint16_t)~kVolatileFlags;
        std::memcpy(v->data() + 2, &flags, 2);
      }
      ASSERT_EQ(b, a) << "object &" << (void*)o << " of " << want.size() << " bytes";
      in_use += want.size();
    }
    const std::vector<OM_object_s*> seen = walk(0);
    ASSERT_EQ(live_.size(), seen.size());
    for (OM_object_s* o : seen) ASSERT_EQ(1u, live_.count(o)) << "stray object &" << (void*)o;
    EXPECT_EQ(0, OM_check_storage());
    EXPECT_EQ(0, OM__check_undo_trees());
    OM_statistics_s s;
    OM_ask_statistics(&s);
    EXPECT_EQ(in_use, s.nbytes_in_use);
    EXPECT_EQ((int)marks_.size(), s.n_rollbacks_possible);
    EXPECT_EQ(marks_.empty() ? -1 : marks_.back().id, OM_ask_latest_undo_mark());
  }

  void run(int steps) {
    for (step_ = 0; step_ < steps && !HasFatalFailure(); ++step_) {
      const unsigned r = rng_() % 100;
      if (r < 25)
        create();
      else if (r < 55)
        write();
      else if (r < 67)
        release();
      else if (r < 77)
        place();
      else if (r < 83)
        roll_back(false);
      else if (r < 87)
        roll_back(true);
      else if (r < 93)
        remove();
      else
        compress();
      // The heap stays small enough to keep every snapshot cheap.
      while (live_.size() > 400 && !HasFatalFailure()) release();
    }
    check("at the end");
    while (!marks_.empty()) roll_back(false);
  }

  unsigned seed_ = 0;
  std::mt19937 rng_;
  World live_;
  std::vector<Mark> marks_;
  int step_ = 0;
  int rollbacks_ = 0;
  int disk_marks_ = 0;
};

TEST_F(UndoModel, RandomMarksRollBackToTheirSnapshots) {
  run(testkit::sweep(2500, 60000));
  EXPECT_GT(rollbacks_, 20);
}

TEST_F(UndoModel, RandomMarksRollBackToTheirSnapshotsWithDiskMarks) {
  // Under memory pressure a mark asked to compress moves its copies to a file; removing such a
  // mark, or the one after it, leaves it dead until it is the oldest.
  ASSERT_EQ(nullptr, std::getenv("OM_DONT_USE_DISK_MARKS"));
  BSM_set_memory_pressure_mode(BSM_memory_pressure_always);
  run(testkit::sweep(2000, 40000));
  BSM_set_memory_pressure_mode(BSM_memory_pressure_never);
  EXPECT_GT(disk_marks_, 0);
}

TEST_F(UndoModel, RandomMarksRollBackToTheirSnapshotsWhileChecking) {
  // Under checking the heap checks every block it touches and fills freed memory.
  MACH__checking_level = 1;
  run(testkit::sweep(800, 20000));
}

}  // namespace
