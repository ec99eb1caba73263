// Marks, moving blocks between mark groups, the string helpers and the transient leak check.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/sm/sm_test_support.h"
#include "testkit/kelp_test.h"

namespace {

using smtest::recording_handler;
using smtest::Report;
using smtest::reports;

// The mark record: an int id and two links, at the real pointer size (24 bytes on LP64 where
// 32-bit builds had 12).
struct MarkRecord {
  // Must match the order and types of Mark in sm_utils.cpp, which is private to that source:
  // ChainModel::check copies a mark's bytes over this record and reads the id from it.
  int id;
  void* older;
  void* newer;
};
constexpr uint64_t mark_bytes = sizeof(MarkRecord);

// A transient block of u bytes takes two link pointers more; blocks are rounded up to 8 with 8
// bytes of size word and trailer, and hold at least a size word, two free-list links and a
// trailer.
constexpr size_t utils_block_of(size_t u) {
  // With 8-byte pointers a mark of 24 bytes gives n = 40, and 40 + 8 is already a multiple of 8,
  // so its block takes 48 bytes, above the minimum of 24.
  const size_t n = u + 2 * sizeof(void*);
  const size_t r = (n + 8 + 7) / 8 * 8;
  return r < 8 + 2 * sizeof(void*) ? 8 + 2 * sizeof(void*) : r;
}

// Dereferences the record without a test, so the transient area must exist. The result is a
// reference to live counters: save a value before an operation to compare it afterwards.
const SM__area_s& transient() { return *SM__ask_area_record(SM_transient_area); }

using testkit::caught;
using testkit::Raised;

// Installs recording_handler, so that a refused call leaves a report to inspect and the test goes
// on. Tests that compare literal ids count on the fresh SM_init to start the mark ids at 1.
class SmMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    MACH_init_module();
    MACH__checking_level = 0;
    reports.clear();
    ASSERT_TRUE(SM_init(recording_handler));
  }
  void TearDown() override {
    SM_exit();
    MACH__checking_level = 0;
  }
  // Drains the reports: each call returns the codes recorded since the last clearing, so an
  // expectation covers just the steps before it.
  static std::vector<int> codes() {
    std::vector<int> c;
    for (const Report& r : reports) c.push_back(r.code);
    reports.clear();
    return c;
  }
};

// ---- Marks ----

TEST_F(SmMarks, ConsecutiveIdsAndFreeingAnOlderMarkDropsTheNewer) {
  const int first = SM_set_mark();
  const int second = SM_set_mark();
  EXPECT_EQ(1, first);
  EXPECT_EQ(first + 1, second);
  SM_alloc(10);
  // The chain is first, second, the 10 bytes. Freeing runs from the head down to first, so the
  // second mark goes as well, and no mark is left for the lookups below to find.
  SM_free_to_mark(first);
  EXPECT_TRUE(codes().empty());
  SM_free_to_mark(second);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(SM_err_bad_mark, reports[0].code);
  EXPECT_EQ(second, reports[0].value);
  reports.clear();
  SM_free_to_mark(first);  // and so is the freed one itself
  EXPECT_EQ(std::vector<int>{SM_err_bad_mark}, codes());
  EXPECT_EQ(first + 2, SM_set_mark());  // ids keep counting
  EXPECT_EQ(0, SM_validate_all());
}

TEST_F(SmMarks, MarksAreHiddenFromTheByteStatistics) {
  // Raise the peak first, so that the mark's own block would show if it counted.
  SM_free(SM_alloc(100));
  const uint64_t requested = transient().requested;
  const uint64_t peak = transient().max_requested;
  const uint64_t block_bytes = transient().block_bytes;
  const uint64_t allocs = transient().allocs;
  const int mark = SM_set_mark();
  // SM_set_mark allocates its record like any block, then takes 24 bytes off requested and puts
  // back the peak it saved before allocating.
  EXPECT_EQ(requested, transient().requested);
  EXPECT_EQ(peak, transient().max_requested);
  EXPECT_EQ(block_bytes + utils_block_of(mark_bytes), transient().block_bytes);  // still a block
  EXPECT_EQ(allocs + 1, transient().allocs);
  void* p = SM_alloc(10);
  EXPECT_EQ(requested + 10, transient().requested);
  SM_free_to_mark(mark);
  // SM_free_to_mark first adds the hidden 24 bytes back, because SM_free will subtract the
  // record's full size; without that the unsigned count would wrap.
  EXPECT_EQ(requested, transient().requested);
  EXPECT_EQ(peak, transient().max_requested);
  EXPECT_EQ(block_bytes, transient().block_bytes);
  EXPECT_EQ(0, SM_validate_all());
  (void)p;

  // A mark set on an empty area leaves the peak at 0.
  SM_exit();
  // The 100 bytes above have raised the peak for good, so checking for a peak of 0 needs a new
  // start.
  ASSERT_TRUE(SM_init(recording_handler));
  SM_set_mark();
  EXPECT_EQ(0u, transient().requested);
  EXPECT_EQ(0u, transient().max_requested);
}

TEST_F(SmMarks, AttachToPreviousMarkSurvivesItsMark) {
  const int one = SM_set_mark();
  const int two = SM_set_mark();
  ASSERT_EQ(2, two);
  void* p = SM_alloc(16);
  void* q = SM_alloc(16);
  std::memset(p, 0x5A, 16);
  // Oldest first, the chain goes from one, two, p, q to one, p, two, q. Freeing to two then takes
  // q and two, and p's 16 bytes now belong to the group of mark one.
  SM_attach_to_previous_mark(p, two);
  SM_free_to_mark(two);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(SM_type_transient, SM_ask_type(p));  // kept, and intact
  EXPECT_EQ(0x5A, static_cast<unsigned char*>(p)[15]);
  EXPECT_EQ(uint64_t(16), transient().requested);
  SM_free_to_mark(one);
  EXPECT_EQ(0u, transient().requested);
  EXPECT_EQ(nullptr, SM__ask_transient_head());
  (void)q;
}

TEST_F(SmMarks, AttachToMarkJoinsItsGroupOnly) {
  void* early = SM_alloc(8);
  const int one = SM_set_mark();
  const int two = SM_set_mark();
  void* late = SM_alloc(8);
  // Attaching puts a block just newer than the mark. From early, one, two, late the two calls lead
  // to one, late, early, two, so freeing to two removes that mark alone.
  SM_attach_to_mark(early, one);  // now freed by mark 1, not by mark 2
  SM_attach_to_mark(late, one);
  SM_free_to_mark(two);
  EXPECT_EQ(SM_type_transient, SM_ask_type(early));
  EXPECT_EQ(SM_type_transient, SM_ask_type(late));
  SM_free_to_mark(one);
  EXPECT_EQ(nullptr, SM__ask_transient_head());
  EXPECT_TRUE(codes().empty());
}

TEST_F(SmMarks, ReallocThatMovesKeepsTheGroup) {
  void* outside = SM_alloc(8);
  const int mark = SM_set_mark();
  void* p = SM_alloc(8);
  void* blocker = SM_alloc(8);  // no room to grow in place
  // The chain becomes outside, p, mark, blocker. The moved block has to take over p's place in it;
  // linked in as a new head, it would be freed with the mark.
  SM_attach_to_previous_mark(p, mark);
  void* moved = SM_realloc(p, 4000);
  // A resize in place would prove nothing about relinking, so the test insists on a move.
  ASSERT_NE(p, moved);
  SM_free_to_mark(mark);
  EXPECT_EQ(SM_type_transient, SM_ask_type(moved));
  EXPECT_EQ(moved, SM__ask_transient_head());
  EXPECT_EQ(outside, SM__ask_older(moved));
  EXPECT_TRUE(codes().empty());
  (void)blocker;
}

TEST_F(SmMarks, AttachReportsAndNulls) {
  const int mark = SM_set_mark();
  void* persistent = SM_alloc_persistent(8);
  void* t = SM_alloc(8);
  void* freed = SM_alloc(64);
  SM_alloc(8);  // keeps the freed block from merging away
  SM_free(freed);

  // A null block is dropped before the mark is looked up, so these calls report nothing.
  SM_attach_to_mark(nullptr, mark);
  SM_attach_to_previous_mark(nullptr, mark);
  SM_attach_to_same_mark(nullptr, t);
  EXPECT_TRUE(codes().empty());

  struct Row {
    std::function<void()> call;
    int code;
    const void* address;
    int value;
  };
  // An unknown mark is reported before the block is looked at. For the other rows the address
  // names the offending block, which in the last row is the target and not the block to be moved.
  const Row rows[] = {
      {[&] { SM_attach_to_mark(t, 99); }, SM_err_bad_mark, nullptr, 99},
      {[&] { SM_attach_to_previous_mark(t, 99); }, SM_err_bad_mark, nullptr, 99},
      {[&] { SM_attach_to_previous_mark(freed, mark); }, SM_err_free_block, freed, 0},
      {[&] { SM_attach_to_previous_mark(persistent, mark); }, SM_err_persistent_block, persistent,
       0},
      {[&] { SM_attach_to_mark(freed, mark); }, SM_err_free_block, freed, 0},
      {[&] { SM_attach_to_mark(persistent, mark); }, SM_err_persistent_block, persistent, 0},
      {[&] { SM_attach_to_same_mark(t, persistent); }, SM_err_persistent_block, persistent, 0},
  };
  for (const Row& r : rows) {
    reports.clear();
    r.call();
    // Exactly one report: for a free block SM_ask_type makes it and movable adds none, while for a
    // persistent block movable makes it.
    ASSERT_EQ(1u, reports.size()) << r.code;
    EXPECT_EQ(r.code, reports[0].code);
    EXPECT_EQ(r.address, reports[0].address);
    EXPECT_EQ(r.value, reports[0].value);
  }
  reports.clear();
  // The refused calls must have left the chain and the blocks as they were.
  EXPECT_EQ(0, SM_validate_all());
}

TEST_F(SmMarks, CheckOptionValidatesFirst) {
  SM_set_option(SM_option_check, true);
  const int mark = SM_set_mark();
  void* p = SM_alloc(8);
  char local[32] = {};
  SM_attach_to_previous_mark(local + 8, mark);  // not a block at all
  // With the option on, validation comes before the type query and ends the call. The test leaves
  // open which code is reported and how often.
  ASSERT_FALSE(reports.empty());
  reports.clear();
  // A valid block passes the same checks, also on its neighbours. The mark is the oldest entry
  // here, so there is no older block to validate, and p ends up as the oldest.
  SM_attach_to_previous_mark(p, mark);
  EXPECT_TRUE(codes().empty());
  SM_free_to_mark(mark);
  EXPECT_EQ(SM_type_transient, SM_ask_type(p));
  EXPECT_EQ(0, SM_validate_all());
}

TEST_F(SmMarks, FreeAllTransient) {
  void* persistent = SM_alloc_persistent(8);
  SM_alloc(8);
  const int one = SM_set_mark();
  SM_alloc(100);
  SM_set_mark();
  SM_alloc(3);
  // User blocks hold 8 + 100 + 3 = 111 bytes. The two marks add 48 back before the freeing starts,
  // and the five frees then bring 159 down to exactly 0.
  SM_free_all_transient();
  EXPECT_EQ(nullptr, SM__ask_transient_head());
  EXPECT_EQ(0u, transient().requested);
  EXPECT_EQ(0u, transient().block_bytes);
  // Marks are hidden from the requested bytes but not from these counts, so both sides include
  // them.
  EXPECT_EQ(transient().allocs, transient().frees);
  EXPECT_EQ(SM_type_persistent, SM_ask_type(persistent));
  SM_free_to_mark(one);
  EXPECT_EQ(std::vector<int>{SM_err_bad_mark}, codes());
  EXPECT_EQ(one + 2, SM_set_mark());
  SM_free_all_transient();
  SM_free_all_transient();  // an empty chain is fine
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(0, SM_validate_all());
}

// The transient chain against a model of it: user blocks and marks in chain order, oldest
// first. Every operation of the marks is drawn at random; after each batch the real chain
// must be the model's, and the byte counts its sums.
class ChainModel {
 public:
  // The seed fixes the whole sequence of operations, so that a failure can be replayed.
  explicit ChainModel(uint64_t seed) : rng_(seed) {}

  // A full check walks the whole chain, so it runs once per batch; looking for reports after each
  // step still names the operation that caused one.
  void run(int operations, int batch) {
    for (int i = 0; i < operations; ++i) {
      step();
      ASSERT_TRUE(reports.empty()) << "report " << reports.front().code << " at operation " << i;
      if ((i + 1) % batch == 0) {
        check();
        // A failed ASSERT in check returns from check only, so the loop has to ask for it in order
        // to stop.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    check();
  }

 private:
  struct Entry {
    void* block;  // null for a mark
    // SM_set_mark returns just the id, so the model has no address for a mark; for a user block
    // this is 0.
    int mark;
    size_t length;
  };

  // Uniform in 0 to n - 1. n must not be 0, where n - 1 would wrap, so callers make sure that a
  // list is not empty before picking from it.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::vector<size_t> block_positions() const {
    std::vector<size_t> at;
    for (size_t i = 0; i < chain_.size(); ++i)
      if (chain_[i].block != nullptr) at.push_back(i);
    return at;
  }
  std::vector<size_t> mark_positions() const {
    std::vector<size_t> at;
    for (size_t i = 0; i < chain_.size(); ++i)
      if (chain_[i].block == nullptr) at.push_back(i);
    return at;
  }
  size_t position_of_mark(int id) const {
    for (size_t i = 0; i < chain_.size(); ++i)
      if (chain_[i].block == nullptr && chain_[i].mark == id) return i;
    return SIZE_MAX;
  }
  // Moves the entry at from to sit just before position to (positions of the chain before
  // the move).
  void move(size_t from, size_t to) {
    const Entry e = chain_[from];
    chain_.erase(chain_.begin() + ptrdiff_t(from));
    // Erasing shifts the later entries down by one. In A B C D, move(0, 3) erases A, lowers to to
    // 2 and gives B C A D; move(3, 1) needs no correction and gives A D B C.
    if (to > from) --to;
    chain_.insert(chain_.begin() + ptrdiff_t(to), e);
  }

  void step() {
    // With blocks and marks present, the shares in percent are 8 set mark, 42 alloc, 10 realloc,
    // 12 free, 8 free to mark, 8 for each attach to a mark, 3 attach to a block and 1 free all.
    // Without marks, 8 to 11 set one too, and the three mark operations fall through to attaching
    // to a block.
    const uint64_t op = pick(100);
    // Positions hold for the chain before this step; each branch changes the chain after its last
    // use of them.
    const std::vector<size_t> blocks = block_positions();
    const std::vector<size_t> marks = mark_positions();
    if (op < 8 || (op < 12 && marks.empty())) {
      const int id = SM_set_mark();
      ASSERT_GT(id, 0);
      chain_.push_back(Entry{nullptr, id, 0});
    } else if (op < 50 || blocks.empty()) {
      // Mostly 1 to 200 bytes, but about one request in ten draws from 1 to 5000, to mix block
      // sizes. With no user blocks this branch also catches the higher numbers, so the branches
      // below can pick a block without testing.
      const size_t n = 1 + pick(pick(10) == 0 ? 5000 : 200);
      void* p = SM_alloc(n);
      ASSERT_NE(nullptr, p);
      chain_.push_back(Entry{p, 0, n});
    } else if (op < 60) {  // a realloc keeps its place, moved or not
      const size_t at = blocks[pick(blocks.size())];
      const size_t n = 1 + pick(3000);
      void* p = SM_realloc(chain_[at].block, n);
      ASSERT_NE(nullptr, p);
      chain_[at].block = p;
      chain_[at].length = n;
    } else if (op < 72) {
      const size_t at = blocks[pick(blocks.size())];
      SM_free(chain_[at].block);
      chain_.erase(chain_.begin() + ptrdiff_t(at));
    } else if (op < 80 && !marks.empty()) {  // free to a mark: it and everything newer
      const size_t at = marks[pick(marks.size())];
      SM_free_to_mark(chain_[at].mark);
      // Cutting at the mark's own position drops the mark together with everything newer.
      chain_.resize(at);
    } else if (op < 88 && !marks.empty()) {  // just newer than the mark
      const size_t from = blocks[pick(blocks.size())];
      const size_t mark = marks[pick(marks.size())];
      SM_attach_to_mark(chain_[from].block, chain_[mark].mark);
      // For a block at 0 and a mark at 2 this is move(0, 3): the mark slides down to 1 and the
      // block lands at 2, right behind it. A block already there stays.
      if (from != mark + 1) move(from, mark + 1);
    } else if (op < 96 && !marks.empty()) {  // just older than the mark
      const size_t from = blocks[pick(blocks.size())];
      const size_t mark = marks[pick(marks.size())];
      SM_attach_to_previous_mark(chain_[from].block, chain_[mark].mark);
      // For a block at 3 and a mark at 1 the block lands at 1 and pushes the mark to 2. A block
      // directly before the mark keeps its place.
      move(from, mark);
    } else if (op < 99) {  // just newer than another block
      const size_t from = blocks[pick(blocks.size())];
      const size_t to = blocks[pick(blocks.size())];
      SM_attach_to_same_mark(chain_[from].block, chain_[to].block);
      // Both picks may be the same block; attaching a block to itself must leave the chain
      // unchanged.
      if (from != to) move(from, to + 1);
    } else {
      SM_free_all_transient();
      chain_.clear();
    }
  }

  void check() {
    // Comes first because the walk below follows the links and relies on the chain being intact.
    ASSERT_EQ(0, SM_validate_all());
    // The real chain, newest first, read back to front.
    std::vector<void*> real;
    for (void* p = SM__ask_transient_head(); p != nullptr; p = SM__ask_older(p)) real.push_back(p);
    // Equal lengths keep the index into real within range in the loop below.
    ASSERT_EQ(chain_.size(), real.size());
    uint64_t requested = 0;
    std::set<void*> user;
    for (const Entry& e : chain_)
      if (e.block != nullptr) user.insert(e.block);
    for (size_t i = 0; i < chain_.size(); ++i) {
      // The model runs oldest first and real newest first, so i = 0 pairs the last entry with the
      // chain head.
      const Entry& e = chain_[chain_.size() - 1 - i];
      if (e.block != nullptr) {
        ASSERT_EQ(e.block, real[i]) << "chain position " << i;
        ASSERT_EQ(int(e.length), SM_length(e.block));
        requested += e.length;
      } else {
        // Since a mark's address is unknown, the block must first prove to be none of the user
        // blocks; then its bytes are read as a mark and the id compared.
        ASSERT_EQ(0u, user.count(real[i])) << "a mark expected at chain position " << i;
        MarkRecord m;
        std::memcpy(&m, real[i], sizeof m);
        ASSERT_EQ(e.mark, m.id);
      }
    }
    // Sums user blocks only, so a mark that leaked into the byte count, or was added back twice,
    // shows up here.
    ASSERT_EQ(requested, transient().requested);
    // Every entry, mark or block, is one allocation not yet freed. A realloc must therefore leave
    // the difference between the two counters unchanged.
    ASSERT_EQ(chain_.size(), transient().allocs - transient().frees);
  }

  std::mt19937_64 rng_;
  std::vector<Entry> chain_;
};

uint64_t model_seed() {
  const char* s = std::getenv("SM_MODEL_SEED");
  // Base 0 accepts decimal as well as 0x notation. With the variable unset, the fixed default
  // makes every run draw the same operations.
  return s != nullptr ? std::strtoull(s, nullptr, 0) : 20260512;
}

void run_chain_model(bool checked) {
  MACH_init_module();
  MACH__checking_level = 1;
  reports.clear();
  ASSERT_TRUE(SM_init(recording_handler));
  SM_set_option(SM_option_check, checked);
  const uint64_t s = model_seed();
  // Adds the seed to any failure message below, ready to be set in the environment for a replay.
  SCOPED_TRACE("SM_MODEL_SEED=" + std::to_string(s));
  ChainModel model(s);
  // A fatal failure in the model returns to this point, so the storage manager is still shut down
  // for the next test.
  model.run(40000, 500);
  SM_exit();
  MACH__checking_level = 0;
}

// Both runs use the same seed and so the same operations; a failure in just one of them tells the
// validating paths from the plain ones.
TEST(SmMarkModel, RandomMarksChecked) { run_chain_model(true); }

TEST(SmMarkModel, RandomMarksUnchecked) { run_chain_model(false); }

// ---- Strings ----

class SmStrings : public ::testing::Test {
 protected:
  // No recording handler here: errors are raised, and the tests that expect one catch it with
  // caught.
  void SetUp() override {
    MACH_init_module();
    SM_init_module();
    // Areas 0 and 1 are the transient and the persistent one; this third one takes the default
    // branch of alloc_for and realloc_for.
    named_ = SM_create_area("strings", 0);
  }
  void TearDown() override { SM_exit_module(); }
  int named_ = -1;
};

TEST_F(SmStrings, CopiesInEveryArea) {
  for (int area : {0, 1, named_}) {
    char* c = SM_string_copy_in_area(area, "hello");
    EXPECT_STREQ("hello", c);
    EXPECT_EQ(6, SM_length(c));
    EXPECT_EQ(area, SM_ask_area(c));
    SM_free(c);
    // A counted copy takes n + 1 bytes however short the source is: 5 + 1 = 6 here, with zeros
    // after "abc". That is why the bytes are compared as memory, not as a string.
    char* n = SM_string_ncopy_in_area(area, "abc", 5);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(6, SM_length(n));
    EXPECT_EQ(0, std::memcmp(n, "abc\0\0\0", 6));
    EXPECT_EQ(area, SM_ask_area(n));
    SM_free(n);
  }
  char* t = SM_string_copy("x");
  EXPECT_EQ(SM_type_transient, SM_ask_type(t));
  char* p = SM_string_copy_persistent("x");
  EXPECT_EQ(SM_type_persistent, SM_ask_type(p));
  char* cut = SM_string_ncopy("abcdef", 2);
  EXPECT_STREQ("ab", cut);
  EXPECT_EQ(3, SM_length(cut));
  // A count of 0 on a real string still gives a block, holding just the terminator; a null source
  // with count 0 gives null.
  char* pn = SM_string_ncopy_persistent("abcdef", 0);
  EXPECT_STREQ("", pn);
  EXPECT_EQ(nullptr, SM_string_copy(nullptr));
  EXPECT_EQ(nullptr, SM_string_ncopy(nullptr, 0));
  SM_free(t);
  SM_free(p);
  SM_free(cut);
  SM_free(pn);
}

TEST_F(SmStrings, AppendingGrowsInTheStringsOwnArea) {
  for (int area : {0, 1, named_}) {
    char* s = SM_string_copy_in_area(area, "abc");
    // The source is the string being resized, so the append has to copy from the block's new
    // address. Each later self-append depends on the same rule.
    s = SM_string_append(s, s);  // doubles
    EXPECT_STREQ("abcabc", s);
    // In "abcabc" offset 4 is "bc"; the limit of 10 is cut to those 2 bytes, which gives 8
    // characters.
    s = SM_string_nappend(s, s + 4, 10);  // a tail of itself
    EXPECT_STREQ("abcabcbc", s);
    // Offset 8 is the terminator, which still counts as inside the string, with nothing to add.
    s = SM_string_nappend(s, s + 8, 3);  // its own terminator: nothing
    EXPECT_STREQ("abcabcbc", s);
    s = SM_string_nappend(s, "xyz", 2);
    EXPECT_STREQ("abcabcbcxy", s);
    const std::string big(5000, 'q');
    s = SM_string_append(s, big.c_str());  // has to move
    EXPECT_EQ("abcabcbcxy" + big, std::string(s));
    s = SM_string_append(s, s);
    // 10 characters and 5000 make 5010, doubled to 10020.
    EXPECT_EQ(2 * (10 + big.size()), std::strlen(s));
    EXPECT_EQ(area, SM_ask_area(s));
    // Nothing to append returns the same pointer without a resize.
    EXPECT_EQ(s, SM_string_append(s, nullptr));
    EXPECT_EQ(s, SM_string_nappend(s, nullptr, 0));
    SM_free(s);
  }
}

// Every negative count is a bad size (902), -1 too, which used to wrap to a request of 0.
TEST_F(SmStrings, NegativeCountsAreABadSize) {
  for (int area : {0, 1, named_})
    for (int n : {-1, -2, INT_MIN}) {
      // The sign is tested before the count is turned into a size, so nothing is allocated for
      // these calls.
      const Raised e = caught([&] { SM_string_ncopy_in_area(area, "abc", n); });
      EXPECT_EQ(SM_err_bad_size, e.code) << area << " " << n;
    }
  EXPECT_EQ(SM_err_bad_size, caught([] { SM_string_ncopy("abc", -1); }).code);
  EXPECT_EQ(SM_err_bad_size, caught([] { SM_string_ncopy_persistent("abc", -1); }).code);
}

TEST_F(SmStrings, NullMisuseIsAnInternalError) {
  struct Row {
    std::function<void()> call;
    const char* message;
  };
  // The last row's error is raised before any resize, so s remains a valid block and can be freed
  // at the end.
  char* s = SM_string_copy("s");
  const Row rows[] = {
      {[] { SM_string_ncopy(nullptr, 3); }, "Attempting to copy 3 bytes of a NULL pointer"},
      {[] { SM_string_ncopy_persistent(nullptr, 1); },
       "Attempting to copy 1 bytes of a NULL pointer"},
      {[] { SM_string_nappend(nullptr, "t", 1); }, "String to append cannot be NULL"},
      {[] { SM_string_append(nullptr, "t"); }, "String to append cannot be NULL"},
      {[&] { SM_string_nappend(s, nullptr, 4); }, "Attempting to append 4 bytes of a NULL pointer"},
  };
  for (const Row& r : rows) {
    const Raised e = caught(r.call);
    EXPECT_EQ(ERROR_code_internal, e.code) << r.message;
    EXPECT_EQ(r.message, e.message);
  }
  SM_free(s);
}

TEST_F(SmStrings, FormattedAroundTheTrialBuffer) {
  // The trial buffer has 256 bytes. At 255 characters the text and its terminator just fit and the
  // trial is copied; at 256 the trial is cut to 255, the lengths differ, and the text is formatted
  // again into a block of 257.
  for (int area : {0, 1, named_})
    for (size_t length : {0, 1, 254, 255, 256, 257, 1000}) {
      const std::string text(length, char('a' + length % 26));
      char* s = area == 0   ? SM_sprintf("%s", text.c_str())
                : area == 1 ? SM_sprintf_persistent("%s", text.c_str())
                            : SM_sprintf_in_area(area, "%s", text.c_str());
      ASSERT_NE(nullptr, s);
      EXPECT_EQ(text, std::string(s)) << area << "/" << length;
      EXPECT_EQ(int(length + 1), SM_length(s));
      EXPECT_EQ(area, SM_ask_area(s));
      SM_free(s);
    }
  char* mixed = SM_sprintf("%d-%s-%5.2f", 42, "x", 2.5);
  EXPECT_STREQ("42-x- 2.50", mixed);
  SM_free(mixed);
  // Formatting that the C library refuses gives a fixed text.
  char* failed = SM_sprintf_in_area(named_, "%ls", L"\x100");
  // Depends on a locale that cannot represent this wide character, such as the "C" locale a
  // program starts in. The fixed text is an ordinary block of the requested area and is freed like
  // one.
  EXPECT_STREQ("STR_vsnprintf failed", failed);
  EXPECT_EQ(named_, SM_ask_area(failed));
  SM_free(failed);
}

TEST_F(SmStrings, FormattedWithAnEmbeddedNul) {
  char* s = SM_sprintf("ab%cde", 0);
  // Formatting needs 5 characters, but strlen of the trial stops at 2. That mismatch sends even a
  // short text to the second formatting, which keeps the bytes after the NUL; copying the trial as
  // a string would lose them.
  EXPECT_EQ(6, SM_length(s));
  EXPECT_EQ(0, std::memcmp(s, "ab\0de", 6));
  SM_free(s);
}

// ---- Leak check ----

std::vector<std::string> assertions;
// Returning false lets the failed assertion pass, so the check returns normally and the test can
// look at what was recorded.
bool let_pass(const char* file, int, const char* text) {
  assertions.push_back(std::string(file) + ": " + text);
  return false;
}

TEST(SmLeakCheck, TransientBytesInUseAreReported) {
  MACH_init_module();
  SM_init_module();
  std::FILE* log = std::tmpfile();
  ERROR__set_log_stream(log);
  SM_set_mark();
  // The mark's bytes are hidden from requested, so the check finds 0 and returns before logging.
  SM_check_no_transient_memory_in_use();  // a mark is no leak
  void* p = SM_alloc(10);
  SM_check_no_transient_memory_in_use();  // logged, no assertion without checking
  MACH__checking_level = 1;
  ERROR_set_assertion_handler(let_pass);
  SM_check_no_transient_memory_in_use();
  ERROR_set_assertion_handler(nullptr);
  // The log must be detached before the file is closed, and the later checks must not write to it.
  ERROR__set_log_stream(nullptr);
  // Switching a stream from writing to reading needs a reposition in between.
  std::rewind(log);
  std::string text(8192, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), log));
  std::fclose(log);
  // Once for each check that found the 10 bytes, the reports of the statistics around them.
  const std::string line = "Transient memory bytes in use 10. Should be 0\n";
  int lines = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  // The checks at level 0 and level 1 each logged the line; the one that found only the mark did
  // not.
  EXPECT_EQ(2, lines);
  ASSERT_EQ(1u, assertions.size());
  EXPECT_EQ("kelp/sm/sm_utils: sm_stats.transient_bytes_in_use == 0", assertions[0]);
  // Level 1 is still set but the handler is gone, so the same assertion is now raised as an
  // internal error.
  const Raised r = caught([] { SM_check_no_transient_memory_in_use(); });
  EXPECT_EQ(ERROR_code_internal, r.code);
  EXPECT_EQ("Assertion failed: sm_stats.transient_bytes_in_use == 0", r.message);
  SM_free(p);
  // Still at level 1, so any byte left in use would raise here; the mark, which is still set, must
  // not count.
  SM_check_no_transient_memory_in_use();
  MACH__checking_level = 0;
  SM_exit_module();
}

}  // namespace
