// The object heap against a model: a seeded run of allocations and frees of sizes biased to the
// list boundaries, with cells mixed in. Every live block keeps its own pattern, and the heap's
// own walk, check and counters agree with the model after every batch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "kelp/om/heap/om_heap_fixture.h"
#include "testkit/kelp_test.h"

using namespace omtest;

namespace {

struct Live {
  int n;       // requested bytes
  bool cell;
  unsigned char pattern;
};

class HeapModel : public BootedHeapTest {
 protected:
  // Sizes at and around every boundary the lists have, and now and then a large one.
  int pick_size() {
    const int m = (int)M;
    const int boundaries[] = {1, m - 7, m, m + 1, 256, 257, 65497, 65504, 65505, 65521, 65528, 65536};
    switch (rng_() % 8) {
      case 0:
      case 1:
        return boundaries[rng_() % (sizeof boundaries / sizeof boundaries[0])];
      case 2:
        return 65497 + (int)(rng_() % 40);
      case 3:
        return rng_() % 50 == 0 ? (1 << 20) + 1 + (int)(rng_() % (3 << 20)) : 1 + (int)(rng_() % 4000);
      default:
        return 1 + (int)(rng_() % 300);
    }
  }

  void fill(OM_object_s* o, const Live& l) {
    const size_t from = l.cell ? sizeof(OM_object_s) : 8;
    const size_t to = l.cell ? C : std::max<size_t>((size_t)l.n, 8);
    std::memset((char*)o + from, l.pattern, to - from);
  }

  bool intact(OM_object_s* o, const Live& l) {
    const size_t from = l.cell ? sizeof(OM_object_s) : 8;
    const size_t to = l.cell ? C : std::max<size_t>((size_t)l.n, 8);
    for (size_t i = from; i < to; ++i)
      if (((unsigned char*)o)[i] != l.pattern) return false;
    return true;
  }

  void allocate() {
    Live l{0, rng_() % 6 == 0, (unsigned char)(rng_() % 251 + 1)};
    OM_object_s* o;
    if (l.cell) {
      o = OM__alloc_cell(rng_() % 2 ? kStub : kStubReference);
      l.n = (int)C;
    } else {
      l.n = pick_size();
      // The size word needs 8 bytes of request; the block is never below M anyway.
      o = alloc_sized(std::max(l.n, 8));
      l.n = std::max(l.n, 8);
    }
    ASSERT_EQ(0u, (uintptr_t)o % 8);
    ASSERT_EQ(0u, model_.count(o)) << "handed out twice";
    fill(o, l);
    model_[o] = l;
  }

  void release() {
    if (model_.empty()) return;
    auto it = model_.begin();
    std::advance(it, rng_() % model_.size());
    ASSERT_TRUE(intact(it->first, it->second));
    OM__free(it->first, it->second.n, false);
    model_.erase(it);
  }

  void check_against_model() {
    ASSERT_EQ(0, OM_check_storage()) << testkit::stream_text(log_);
    uint64_t requested = 0, held = 0, cells = 0;
    for (const auto& [o, l] : model_) {
      ASSERT_TRUE(intact(o, l)) << "pattern of a live block changed";
      ASSERT_TRUE(OM_valid_pointer(o));
      if (l.cell) {
        ++cells;
      } else {
        requested += (uint64_t)l.n;
        held += block_for((uint64_t)l.n);
      }
    }
    const auto live = walk(0);
    ASSERT_EQ(model_.size(), live.size());
    for (OM_object_s* o : live) ASSERT_EQ(1u, model_.count(o));
    // Every byte of every object chunk is a block: live, free or the chunk's own overhead.
    uint64_t free_bytes = 0, free_cells = 0;
    for (OM_object_s* o : walk(1)) {
      if (OM__is_in_stub_space(o))
        ++free_cells;
      else
        free_bytes += OM__free_block_size(o);
    }
    uint64_t block_bytes = 0;
    for (int i = 0; i < OM__heap.object_chunks.count; ++i)
      block_bytes += (OM__heap.object_chunks.entries[i].size - OM__CHUNK_OVERHEAD) & ~uint64_t{7};
    ASSERT_EQ(block_bytes, held + free_bytes);
    ASSERT_EQ((uint64_t)OM__heap.cell_chunks.count * OM__CELLS_PER_CHUNK, cells + free_cells);

    OM_statistics_s st;
    OM_ask_statistics(&st);
    ASSERT_EQ(requested + cells * C, st.nbytes_in_use);
    ASSERT_EQ(held + cells * C, st.nbytes_with_overhead);
    ASSERT_EQ(allocs_, st.n_allocs);
    ASSERT_EQ(allocs_ - model_.size(), st.n_frees);
    ASSERT_EQ(OM__heap.object_chunks.total + OM__heap.cell_chunks.total, st.nbytes_from_os);
    for (int k = 0; k < (int)(M / 8); ++k)
      ASSERT_EQ(&OM__heap.free_lists[k], OM__heap.free_lists[k].next) << "list " << k;
  }

  void run(unsigned seed, int batches, int per_batch) {
    rng_.seed(seed);
    for (int b = 0; b < batches; ++b) {
      // Phases that grow and shrink the heap, so that merges and list 34 are exercised.
      const unsigned alloc_percent = (b / 4) % 2 == 0 ? 65 : 35;
      for (int i = 0; i < per_batch; ++i) {
        if (rng_() % 100 < alloc_percent) {
          allocate();
          ++allocs_;
        } else {
          release();
        }
        if (HasFatalFailure()) return;
      }
      check_against_model();
      if (HasFatalFailure()) return;
    }
    while (!model_.empty()) release();
    check_against_model();
    OM__trim_storage();
    EXPECT_EQ(0, OM__heap.object_chunks.count);
    EXPECT_EQ(0, OM__heap.cell_chunks.count);
  }

  std::mt19937 rng_;
  std::map<OM_object_s*, Live> model_;
  uint64_t allocs_ = 0;
};

// OM_HEAP_SEED replays one seed.
TEST_F(HeapModel, RandomSequencesAgreeWithTheModel) {
  std::vector<unsigned> seeds = {1, 2, 3, 20261216};
  if (const char* s = std::getenv("OM_HEAP_SEED")) seeds = {(unsigned)std::strtoul(s, nullptr, 10)};
  for (unsigned seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay with OM_HEAP_SEED=" << seed << ")");
    run(seed, 24, 150);
    if (HasFatalFailure()) return;
    OM__shutdown_heap();
    OM__boot_heap();
    model_.clear();
    allocs_ = 0;
  }
}

// The same with the block check on every block the allocator touches.
TEST_F(HeapModel, RandomSequencesPassTheBlockCheck) {
  MACH__checking_level = 1;
  run(77, 8, 100);
  MACH__checking_level = 0;
}

}  // namespace
