// A seeded random sequence of storage operations checked against a model of the live blocks.
// The seed comes from SM_MODEL_SEED when set, and every failure names it. By default a short
// run with the crowding limits scaled down takes the same paths; the label long runs the sweep.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_map>
#include <random>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "testkit/long_run.h"

namespace {

std::vector<int> problems;
void record(int code, const void*, int) { problems.push_back(code); }

struct Block {
  int area;
  size_t length;
  unsigned char pattern;
};

// How much the model holds before it only frees and reallocates, and how large it lets the
// live set grow before a large request turns small.
struct Limits {
  size_t blocks;
  size_t crowded_bytes;
  size_t large_bytes;
};

// Every path of a step and every kind of size; a run must take each at least once.
enum Case {
  small_size,
  edge_size,
  medium_size,
  chunk_size,
  large_size,
  large_turned_small,
  alloc_op,
  calloc_op,
  realloc_op,
  memalign_op,
  free_op,
  free_in_area_op,
  free_all_op,
  free_area_op,
  crowded_step,
  case_count
};
const char* const case_names[case_count] = {
    "small size",       "edge size",          "medium size", "chunk size",
    "large size",       "large turned small", "alloc",       "calloc",
    "realloc",          "memalign",           "free",        "free in area",
    "free all in area", "free area",          "crowded step"};

class Model {
 public:
  Model(uint64_t seed, Limits limits) : rng_(seed), limits_(limits) {}

  void run(int operations, int batch, bool every_case) {
    named_[0] = SM_create_area("model A", 65536);
    named_[1] = SM_create_area("model B", 0);
    for (int i = 0; i < operations; ++i) {
      step();
      ASSERT_TRUE(problems.empty()) << "report " << problems.front() << " at operation " << i;
      if ((i + 1) % batch == 0) {
        check();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    check();
    finish();
    for (int c = 0; c < case_count && every_case; ++c)
      EXPECT_NE(0, seen_[c]) << "never took: " << case_names[c];
  }

 private:
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // Sizes lean toward the exact lists and their edges, list 33, a whole chunk and > 1 MB.
  size_t size() {
    const uint64_t r = pick(1000);
    const Case kind = r < 450                             ? small_size
                      : r < 550                           ? edge_size
                      : r < 960                           ? medium_size
                      : r < 990                           ? chunk_size
                      : live_bytes_ > limits_.large_bytes ? large_turned_small
                                                          : large_size;
    ++seen_[kind];
    if (r < 450) return 1 + pick(264);
    if (r < 550) {
      static const size_t edges[] = {240, 248, 256, 257, 264, 265, 272, 280};
      return edges[pick(8)];
    }
    if (r < 900) return 265 + pick(4000);
    if (r < 960) return 4096 + pick(60000);
    if (r < 990) return 65536 - 64 + pick(128);  // around a whole chunk of a small area
    if (live_bytes_ > limits_.large_bytes) return 1 + pick(100);
    return (1u << 20) + pick(1u << 19);
  }

  int any_area() {
    const uint64_t r = pick(4);
    return r < 2 ? int(r) : named_[r - 2];
  }

  unsigned char next_pattern() { return static_cast<unsigned char>(1 + pick(254)); }

  void remember(void* p, int area, size_t length) {
    ASSERT_NE(nullptr, p);
    const unsigned char pattern = next_pattern();
    std::memset(p, pattern, length);
    blocks_[p] = Block{area, length, pattern};
    place_[p] = order_.size();
    order_.push_back(p);
    live_bytes_ += length;
  }

  // The blocks are picked by the order they were made in, never by their addresses, so that a
  // seed takes the same path wherever the chunks were mapped.
  void unlist(void* p) {
    const size_t at = place_.at(p);
    order_[at] = order_.back();
    place_[order_[at]] = at;
    order_.pop_back();
    place_.erase(p);
  }

  void forget(std::map<void*, Block>::iterator it) {
    live_bytes_ -= it->second.length;
    unlist(it->first);
    blocks_.erase(it);
  }

  std::map<void*, Block>::iterator random_block() {
    return blocks_.find(order_[pick(order_.size())]);
  }

  void* alloc_in(int area, size_t n) {
    if (area == 0) return SM_alloc(n);
    if (area == 1) return SM_alloc_persistent(n);
    return SM_alloc_in_area(area, n);
  }

  void step() {
    const uint64_t op = pick(100);
    const bool crowded = blocks_.size() > limits_.blocks || live_bytes_ > limits_.crowded_bytes;
    if (crowded) ++seen_[crowded_step];
    if (blocks_.empty() || (op < 35 && !crowded)) {  // alloc
      ++seen_[alloc_op];
      const int area = any_area();
      const size_t n = size();
      remember(alloc_in(area, n), area, n);
    } else if (op < 40 && !crowded) {  // calloc
      ++seen_[calloc_op];
      const int area = any_area();
      const size_t count = 1 + pick(16), each = 1 + pick(200);
      void* p = area == 0   ? SM_calloc(count, each)
                : area == 1 ? SM_calloc_persistent(count, each)
                            : SM_calloc_in_area(area, count, each);
      ASSERT_NE(nullptr, p);
      for (size_t i = 0; i < count * each; ++i)
        ASSERT_EQ(0, static_cast<unsigned char*>(p)[i]) << "calloc byte " << i;
      remember(p, area, count * each);
    } else if (op < 55) {  // realloc: grow or shrink, in place or moving
      ++seen_[realloc_op];
      auto it = random_block();
      const Block b = it->second;
      void* old = it->first;
      size_t n = pick(3) == 0 ? size() : b.length + (pick(2) ? pick(600) : 0);
      if (pick(3) == 0 && b.length > 1) n = 1 + pick(b.length - 1);
      void* p = b.area == 0   ? SM_realloc(old, n)
                : b.area == 1 ? SM_realloc_persistent(old, n)
                              : SM_realloc_in_area(b.area, old, n);
      ASSERT_NE(nullptr, p);
      const size_t kept = n < b.length ? n : b.length;
      for (size_t i = 0; i < kept; ++i)
        ASSERT_EQ(b.pattern, static_cast<unsigned char*>(p)[i]) << "realloc kept byte " << i;
      forget(it);
      remember(p, b.area, n);
    } else if (op < 60 && !crowded) {  // memalign
      ++seen_[memalign_op];
      const int area = named_[pick(2)];
      const size_t alignment = size_t(8) << pick(10);
      const size_t n = 1 + pick(3000);
      void* p = SM_memalign(area, alignment, n);
      ASSERT_NE(nullptr, p);
      ASSERT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment);
      remember(p, area, n);
    } else if (op < 85) {  // free
      ++seen_[free_op];
      auto it = random_block();
      SM_free(it->first);
      forget(it);
    } else if (op < 95) {  // free in the block's own area
      ++seen_[free_in_area_op];
      auto it = random_block();
      SM_free_in_area(it->second.area, it->first);
      forget(it);
    } else if (op < 97) {  // free everything of a named area
      ++seen_[free_all_op];
      const int area = named_[pick(2)];
      SM_free_all_in_area(area);
      drop_area(area);
    } else {  // free a named area and create another
      ++seen_[free_area_op];
      const int which = int(pick(2));
      SM_free_area(named_[which]);
      drop_area(named_[which]);
      named_[which] = SM_create_area(which == 0 ? "model A" : "model B", pick(2) ? 0 : 65536);
      ASSERT_GE(named_[which], 2);
    }
  }

  void drop_area(int area) {
    // The survivors keep their order, whatever the addresses of those that go.
    std::vector<void*> kept;
    for (void* p : order_)
      if (blocks_.at(p).area != area) kept.push_back(p);
    order_ = kept;
    place_.clear();
    for (size_t i = 0; i < order_.size(); ++i) place_[order_[i]] = i;
    for (auto it = blocks_.begin(); it != blocks_.end();)
      if (it->second.area == area) {
        live_bytes_ -= it->second.length;
        it = blocks_.erase(it);
      } else {
        ++it;
      }
  }

  void check() {
    ASSERT_EQ(0, SM_validate_all());
    std::map<int, uint64_t> requested, count;
    std::vector<unsigned char> expected;
    for (const auto& [p, b] : blocks_) {
      ASSERT_EQ(int(b.length), SM_length(p));
      ASSERT_EQ(b.area, SM_ask_area(p));
      ASSERT_EQ(b.area == 0 ? SM_type_transient : SM_type_persistent, SM_ask_type(p));
      expected.assign(b.length, b.pattern);
      ASSERT_EQ(0, std::memcmp(p, expected.data(), b.length)) << "bytes of " << p;
      requested[b.area] += b.length;
      count[b.area]++;
    }
    for (int area : {0, 1, named_[0], named_[1]}) {
      const SM__area_s* a = SM__ask_area_record(area);
      ASSERT_NE(nullptr, a);
      ASSERT_EQ(requested[area], a->requested) << "area " << area;
      ASSERT_EQ(count[area], a->allocs - a->frees) << "area " << area;
      check_big_absent(*a);
    }
  }

  // A size that list 33 takes for absent lets an allocation skip the exact-fit search: were a
  // block of that size on the list, the allocation could take another block than it should.
  SM__UNSEEN static void check_big_absent(const SM__area_s& a) {
    if (a.big.absent == 0) return;
    const char* head = reinterpret_cast<const char*>(&a.heads[SM__BIG_LIST]);
    for (const char* b = static_cast<const char*>(a.heads[SM__BIG_LIST].next); b != head;) {
      int32_t w;
      std::memcpy(&w, b - 4, sizeof w);
      ASSERT_NE(a.big.absent, uint32_t(w)) << "area " << a.id << ", block " << b;
      std::memcpy(&b, b, sizeof b);
    }
  }

  void finish() {
    for (const auto& [p, b] : blocks_) SM_free(p);
    blocks_.clear();
    order_.clear();
    place_.clear();
    ASSERT_TRUE(problems.empty());
    ASSERT_EQ(0, SM_validate_all());
    for (int area : {named_[0], named_[1]}) {
      BSM_pool_statistics ps;
      ASSERT_EQ(0, BSM_ask_pool_statistics(SM_ask_bsm_pool(area), &ps));
      EXPECT_EQ(0u, ps.n_blocks) << "area " << area;
    }
    BSM_pool_statistics ps;
    BSM_ask_pool_statistics(SM_ask_bsm_pool(0), &ps);
    EXPECT_EQ(1u, ps.n_blocks);
    BSM_ask_pool_statistics(SM_ask_bsm_pool(1), &ps);
    EXPECT_EQ(0u, ps.n_blocks);
  }

  std::mt19937_64 rng_;
  Limits limits_;
  int seen_[case_count] = {};
  std::map<void*, Block> blocks_;
  std::vector<void*> order_;
  std::unordered_map<void*, size_t> place_;
  size_t live_bytes_ = 0;
  int named_[2] = {-1, -1};
};

uint64_t seed() {
  const char* s = std::getenv("SM_MODEL_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 0) : 20260412;
}

void run_model(const char* options) {
  if (options != nullptr) setenv("SM_OPTIONS", options, 1);
  MACH_init_module();
  MACH__checking_level = 1;
  problems.clear();
  ASSERT_TRUE(SM_init(record));
  ASSERT_EQ(options == nullptr, SM_ask_option(SM_option_check));
  ASSERT_EQ(options == nullptr, SM_ask_option(SM_option_fill));
  const uint64_t s = seed();
  SCOPED_TRACE("SM_MODEL_SEED=" + std::to_string(s));
  const bool full = testkit::long_run();
  Model model(s, full ? Limits{3000, 64u << 20, 48u << 20} : Limits{25, 1u << 20, 128u << 10});
  // The sweep's live set seldom grows to its limits; the short run's limits are small enough
  // that it reaches them, and it must.
  model.run(full ? 100000 : 6000, full ? 1000 : 100, !full);
  SM_exit();
  MACH__checking_level = 0;
}

TEST(SmModel, CheckedPaddedAndFilled) { run_model(nullptr); }

TEST(SmModel, AllCheckingOff) { run_model("-C"); }

}  // namespace
