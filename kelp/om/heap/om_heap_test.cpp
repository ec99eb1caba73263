// The object heap: list choice and splitting re-derived for the real smallest block, merging,
// cells, chunks, the iterator, pointer validation, corruption reports and running out of memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <string>

#include "kelp/om/heap/om_heap_fixture.h"
#include "kelp/sm/bsm_private.h"
#include "testkit/kelp_test.h"

using namespace omtest;
using testkit::raised_quietly;

namespace {

class HeapTest : public BootedHeapTest {
 protected:
  std::string log_since_start() { return testkit::text_since(log_, &read_); }
  static std::string pointer_text(const char* format, const void* p, const void* q = nullptr) {
    char text[256];
    std::snprintf(text, sizeof text, format, p, q);
    return text;
  }
  static int free_blocks() { return (int)walk(1).size(); }

  // Starts again with an empty heap.
  static void fresh_heap() {
    OM__shutdown_heap();
    OM__boot_heap();
  }

  // A free block of exactly s bytes between two live guards, so that nothing merges with it.
  // In a fresh heap the three blocks are cut from the chunk one after the other.
  OM_object_s* free_block_of(int s) {
    alloc_fixed();
    OM_object_s* x = alloc_sized(s);
    alloc_fixed();
    free_sized(x);
    EXPECT_EQ(OM_not_in_use, x->isa);
    EXPECT_EQ(s, (int)OM__free_block_size(x));
    return x;
  }

  long read_ = 0;
};

TEST_F(HeapTest, SmallestBlockAndCellComeFromTheRealStructures) {
  // A free block holds a header, two links and its size, and repeats the size in its last word.
  const size_t fields = offsetof(OM__free_block_s, size) + sizeof(int32_t);
  EXPECT_EQ(round8(fields + sizeof(int32_t)), M);
  EXPECT_EQ(2 * sizeof(void*) + 16, M);  // the pointer-sized links: 32 on LP64
  // A cell holds either cell class.
  EXPECT_EQ(round8(std::max(sizeof(OM_stub_s), sizeof(OM_stub_reference_s))), C);
  EXPECT_EQ(size_t{131072} / C, (size_t)OM__CELLS_PER_CHUNK);
}

// Which list a request is served from, with the smallest block M in place of the 16-byte block of
// 4-byte links: a block s is accepted when it is s or at least s + M, list 33 is searched when
// s + M <= 65536 or s = 65536, small lists from k + M/8.
TEST_F(HeapTest, RequestsAreServedFromTheListTheirRoundedSizeSelects) {
  struct Case {
    int n;           // requested bytes
    int placed;      // a free block of this size is put on its list first
    bool taken;      // the request takes that block
  };
  const int m = (int)M;
  const Case cases[] = {
      {1, m, true},                             // 1 byte takes the smallest block
      {256, 256, true},                         // list 32
      {257, 264, true},                         // 264 on list 33
      {257, 264 + m - 8, false},                // neither s nor s + M
      {257, 264 + m, true},                     // split, the rest at least M
      {65536, 65536, true},                     // s = 65536 searches list 33
      {65521, 65528, false},                    // 65528 + M > 65536: list 34
      {65505, 65512, false},                    // 65512 + M > 65536: list 34
      {65536 - m - 7, 65536 - m, true},         // 65504 + M = 65536: list 33
      {40, 40 + m - 8, false},                  // a smaller list would leave less than M
      {40, 40 + m, true},                       // list k + M/8, split
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " placed " << c.placed);
    fresh_heap();
    OM_object_s* placed = free_block_of(c.placed);
    const uint64_t held = OM__heap.held_bytes;
    OM_object_s* got = alloc_sized(c.n);
    EXPECT_EQ(c.taken, got == placed);
    EXPECT_EQ(block_for((uint64_t)c.n), OM__heap.held_bytes - held);
    if (c.taken && c.placed > (int)block_for(c.n)) {
      auto* rest = (OM_object_s*)((char*)placed + block_for(c.n));
      EXPECT_EQ(OM_not_in_use, rest->isa);
      EXPECT_EQ(c.placed - (int)block_for(c.n), (int)OM__free_block_size(rest));
    }
    EXPECT_EQ(0, OM_check_storage());
  }
  for (int k = 0; k < (int)(M / 8); ++k) {
    const OM__free_block_s* list = &OM__heap.free_lists[k];
    EXPECT_EQ(list, list->next) << "list " << k << " holds blocks smaller than the smallest";
  }
}

TEST_F(HeapTest, AnExactBlockOnALargeListIsTakenWhole) {
  OM_object_s* placed = free_block_of(1000);
  auto* next = (OM_object_s*)((char*)placed + 1000);
  ASSERT_NE(0, next->om_flags & OM_prev_block_is_free_flag);
  const int before = free_blocks();
  EXPECT_EQ(placed, alloc_sized(1000));
  EXPECT_EQ(before - 1, free_blocks());
  EXPECT_EQ(0, next->om_flags & OM_prev_block_is_free_flag);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(HeapTest, FreedNeighboursMergeInBothDirections) {
  struct Order {
    const char* name;
    int order[3];  // which of a, b, c is freed when (-1: kept)
  };
  const Order orders[] = {
      {"following", {1, 0, -1}},   // b, then a absorbs it
      {"preceding", {0, 1, -1}},   // a, then b joins it
      {"both sides", {0, 2, 1}},   // a and c, then b joins both
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    fresh_heap();
    alloc_fixed();
    OM_object_s* blocks[3] = {alloc_sized(48), alloc_sized(64), alloc_sized(80)};
    OM_object_s* guard = alloc_fixed();
    int span = 0;
    for (int i : o.order) {
      if (i < 0) continue;
      free_sized(blocks[i]);
      span += (int)block_for(48 + 16 * i);
      EXPECT_EQ(0, OM_check_storage());
    }
    EXPECT_EQ(OM_not_in_use, blocks[0]->isa);
    EXPECT_EQ(span, (int)OM__free_block_size(blocks[0]));
    if (o.order[2] >= 0) {
      EXPECT_NE(0, guard->om_flags & OM_prev_block_is_free_flag);
    }
  }
}

TEST_F(HeapTest, FreeingTwiceOrALockedObjectIsRefusedWithItsText) {
  OM_object_s* x = alloc_sized(40);
  alloc_fixed();
  free_sized(x);
  std::string message;
  EXPECT_EQ(OM__code_already_free, raised_quietly([&] { OM__free(x, 40, false); }, &message));
  EXPECT_NE(std::string::npos,
            message.find(pointer_text("Attempt object &%p is already free", x)));

  OM_object_s* locked = alloc_fixed();
  locked->om_flags |= OM_locked_flag;
  EXPECT_EQ(OM__code_free_locked,
            raised_quietly([&] { OM__free(locked, kFixedSize, false); }, &message));
  EXPECT_NE(std::string::npos,
            message.find(pointer_text("Attempt to free locked object &%p", locked)));
  EXPECT_EQ(kFixed, locked->isa);  // still there

  // A roll-back frees what it must.
  OM__free(locked, kFixedSize, true);
  EXPECT_EQ(OM_not_in_use, locked->isa);
  EXPECT_EQ(0, OM_check_storage());
}

TEST_F(HeapTest, AFreeBlockSizeIsAskedOfFreeBlocksOnly) {
  OM_object_s* live = alloc_fixed();
  OM_object_s* freed = alloc_sized(80);
  alloc_fixed();
  free_sized(freed);
  EXPECT_EQ(80u, OM__free_block_size(freed));
  MACH__checking_level = 1;
  std::string message;
  EXPECT_EQ(ERROR_code_internal, raised_quietly([&] { OM__free_block_size(live); }, &message));
  EXPECT_NE(std::string::npos, message.find("fb->isa == OM_not_in_use"));
  EXPECT_EQ(80u, OM__free_block_size(freed));
}

TEST_F(HeapTest, CellsComeInOneChunkThatTrimmingReturns) {
  BSM_pool_statistics pool;
  OM_object_s* cell = OM__alloc_cell(kStub);
  EXPECT_EQ(kStub, cell->isa);
  EXPECT_EQ(OM_cell_object_flag, cell->om_flags);
  for (size_t i = 4; i < C; ++i) EXPECT_EQ(0, ((unsigned char*)cell)[i]);
  ASSERT_EQ(1, OM__heap.cell_chunks.count);
  EXPECT_EQ(131072u, OM__heap.cell_chunks.entries[0].size);
  EXPECT_EQ((size_t)OM__CELLS_PER_CHUNK - 1, walk(1).size());
  EXPECT_TRUE(OM__is_in_stub_space(cell));
  EXPECT_EQ((int)C, OM_ask_object_system_size(cell));

  // A live cell keeps its chunk.
  OM__trim_storage();
  EXPECT_EQ(1, OM__heap.cell_chunks.count);
  OM__free(cell, (int)C, false);
  EXPECT_EQ(OM_not_in_use, cell->isa);
  EXPECT_EQ(OM__code_already_free, raised_quietly([&] { OM__free(cell, (int)C, false); }));
  ASSERT_EQ(0, BSM_ask_pool_statistics(OM__heap.main_pool, &pool));
  const uint64_t bytes = pool.n_bytes;
  OM__trim_storage();
  EXPECT_EQ(0, OM__heap.cell_chunks.count);
  ASSERT_EQ(0, BSM_ask_pool_statistics(OM__heap.main_pool, &pool));
  EXPECT_EQ(bytes - 131072, pool.n_bytes);
  // And the next cell takes a new chunk.
  OM__alloc_cell(kStubReference);
  EXPECT_EQ(1, OM__heap.cell_chunks.count);
}

// A chunk holds the block, the first block's offset and the end block (12 bytes), and enough
// room that the block is taken whole or split into at least the smallest block.
TEST_F(HeapTest, ALargeRequestTakesAChunkOfWholeMegabytes) {
  const uint64_t mb = BSM_ask_block_size();
  const uint64_t overhead = OM__CHUNK_OVERHEAD + M;
  const int n_exact = (int)(2 * mb - overhead);      // fills two megabytes exactly
  const int n_over = n_exact + 1;                    // one more rounds to the next 8
  for (int n : {(int)(mb + mb / 2), n_exact, n_over}) {
    SCOPED_TRACE(n);
    const int before = OM__heap.object_chunks.count;
    alloc_sized(n);
    ASSERT_EQ(before + 1, OM__heap.object_chunks.count);
    const uint64_t want = (round8((uint64_t)n) + overhead + mb - 1) / mb * mb;
    uint64_t found = 0;
    for (int i = 0; i < OM__heap.object_chunks.count; ++i)
      if (OM__heap.object_chunks.entries[i].size == want) ++found;
    EXPECT_LE(1u, found);
  }
  EXPECT_EQ(0, OM_check_storage());
  // Trimming returns the chunks that hold nothing any more.
  for (OM_object_s* o : walk(0)) free_sized(o);
  OM__trim_storage();
  EXPECT_EQ(0, OM__heap.object_chunks.count);
  EXPECT_EQ(0u, OM__heap.object_chunks.total);
}

TEST_F(HeapTest, TheIteratorYieldsLiveFreeOrAllBlocks) {
  OM_object_s* a = alloc_fixed();
  OM_object_s* b = alloc_sized(100);
  OM_object_s* c = alloc_fixed();
  OM_object_s* cell = OM__alloc_cell(kStub);
  free_sized(b);
  const std::vector<OM_object_s*> live = walk(0);
  const std::vector<OM_object_s*> free = walk(1);
  const std::vector<OM_object_s*> all = walk(2);
  EXPECT_EQ(3u, live.size());
  for (OM_object_s* o : {a, c, cell}) EXPECT_NE(live.end(), std::find(live.begin(), live.end(), o));
  // b, the rest of the chunk after c, and the free cells.
  EXPECT_EQ(2u + OM__CELLS_PER_CHUNK - 1, free.size());
  EXPECT_NE(free.end(), std::find(free.begin(), free.end(), b));
  EXPECT_EQ(live.size() + free.size(), all.size());
  for (OM_object_s* o : free) EXPECT_EQ(OM_not_in_use, o->isa);
}

TEST_F(HeapTest, ValidPointersAreLiveObjectsOfInstantiableClassesAndLiveCells) {
  OM_object_s* object = alloc_sized(64);
  OM_object_s* abstract = alloc_fixed();
  abstract->isa = kAbstract;
  OM_object_s* no_record = alloc_fixed();
  no_record->isa = kNoRecord;
  OM_object_s* freed = alloc_sized(64);
  alloc_fixed();
  free_sized(freed);
  OM_object_s* stub = OM__alloc_cell(kStub);
  OM_object_s* stub_reference = OM__alloc_cell(kStubReference);
  OM_object_s* free_cell = OM__alloc_cell(kStub);
  OM__free(free_cell, (int)C, false);
  int outside = 0;
  const struct {
    const char* name;
    const void* p;
    bool valid;
  } cases[] = {
      {"object", object, true},
      {"stub", stub, true},
      {"stub reference", stub_reference, true},
      {"null", nullptr, false},
      {"free block", freed, false},
      {"inside a free block", (char*)freed + 16, false},
      {"misaligned", (char*)object + 4, false},
      {"outside every chunk", &outside, false},
      {"inside a cell", (char*)stub + 8, false},
      {"free cell", free_cell, false},
      {"uninstantiable class", abstract, false},
      {"no class record", no_record, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, OM_valid_pointer(c.p)) << c.name;
}

// Whether memory is free is the heap's own record: a block merged into the free block before
// it keeps its old header, and a freed cell or block taken again is an object again.
TEST_F(HeapTest, FreeMemoryIsKnownForFreedMergedAndReusedBlocks) {
  alloc_fixed();
  OM_object_s* a = alloc_sized(48);
  OM_object_s* b = alloc_sized(64);
  OM_object_s* c = alloc_sized(80);
  OM_object_s* d = alloc_sized(96);
  OM_object_s* guard = alloc_fixed();
  const auto at = [](const void* p, size_t offset) { return (const char*)p + offset; };
  const auto free_throughout = [&](const void* from, size_t n) {
    for (size_t i = 0; i < n; i += 4) {
      EXPECT_TRUE(OM__lies_in_free_memory(at(from, i))) << i;
      EXPECT_FALSE(OM_valid_pointer(at(from, i))) << i;
    }
  };
  for (const OM_object_s* o : {a, b, c, d, guard}) {
    EXPECT_TRUE(OM_valid_pointer(o));
    EXPECT_FALSE(OM__lies_in_free_memory(o));
    EXPECT_FALSE(OM__lies_in_free_memory(at(o, block_for(OM__sizeof_object(o)) - 1)));
  }

  // Freed alone: every byte of its block, its own header included.
  free_sized(b);
  free_throughout(b, block_for(64));
  EXPECT_TRUE(OM_valid_pointer(a));
  EXPECT_TRUE(OM_valid_pointer(c));
  EXPECT_EQ(block_for(48), OM__readable_heap_bytes(a, SIZE_MAX));
  // Asked for less: what is asked for while it lies within taken units, up to the free block
  // after it however far beyond.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{8}, block_for(48) - 1, block_for(48),
                         block_for(48) + 1, block_for(48) + 8, block_for(48) + block_for(64)})
    EXPECT_EQ(std::min(n, block_for(48)), OM__readable_heap_bytes(a, n)) << n;
  for (const size_t n : {size_t{1}, block_for(48) - 9, block_for(48) - 8, block_for(48) - 7})
    EXPECT_EQ(std::min(n, block_for(48) - 8), OM__readable_heap_bytes(at(a, 8), n)) << n;
  EXPECT_EQ(0u, OM__readable_heap_bytes(b, SIZE_MAX));
  EXPECT_EQ(0u, OM__readable_heap_bytes(at(b, 40), 8));
  EXPECT_TRUE(OM__heap_header_readable(b));
  EXPECT_FALSE(OM__heap_header_readable(at(b, 8)));

  // c merges into b before it, and a into b after it: neither header stands at a block's start.
  free_sized(c);
  free_sized(a);
  EXPECT_EQ(0, OM_check_storage());
  free_throughout(a, block_for(48) + block_for(64) + block_for(80));
  EXPECT_TRUE(OM__heap_header_readable(a));
  EXPECT_FALSE(OM__heap_header_readable(b));
  EXPECT_FALSE(OM__heap_header_readable(c));
  EXPECT_TRUE(OM_valid_pointer(d));
  EXPECT_EQ(block_for(96) + block_for(kFixedSize), OM__readable_heap_bytes(d, SIZE_MAX));
  for (const size_t n : {block_for(96), block_for(96) + 1, block_for(96) + block_for(kFixedSize),
                         block_for(96) + block_for(kFixedSize) + 1})
    EXPECT_EQ(std::min(n, block_for(96) + block_for(kFixedSize)), OM__readable_heap_bytes(d, n))
        << n;

  // Taken again from the front of the merged block: the new object is live, the rest still free.
  OM_object_s* again = alloc_sized(48 + 64);
  ASSERT_EQ(a, again);
  EXPECT_TRUE(OM_valid_pointer(again));
  EXPECT_FALSE(OM__lies_in_free_memory(again));
  EXPECT_FALSE(OM__lies_in_free_memory(at(again, block_for(48) + block_for(64) - 1)));
  EXPECT_EQ(block_for(48) + block_for(64), OM__readable_heap_bytes(again, SIZE_MAX));
  free_throughout(c, block_for(80));
  EXPECT_TRUE(OM__heap_header_readable(c));

  // Cells: a freed cell is free memory until it is taken again.
  OM_object_s* stub = OM__alloc_cell(kStub);
  OM_object_s* kept = OM__alloc_cell(kStubReference);
  OM__free(stub, (int)C, false);
  EXPECT_TRUE(OM__lies_in_free_memory(stub));
  EXPECT_TRUE(OM__lies_in_free_memory(at(stub, C - 1)));
  EXPECT_FALSE(OM_valid_pointer(stub));
  EXPECT_EQ(0u, OM__readable_heap_bytes(stub, C));
  EXPECT_FALSE(OM__lies_in_free_memory(kept));
  EXPECT_EQ(C, OM__readable_heap_bytes(kept, SIZE_MAX));
  EXPECT_EQ(stub, OM__alloc_cell(kStub));
  EXPECT_TRUE(OM_valid_pointer(stub));
  EXPECT_FALSE(OM__lies_in_free_memory(stub));

  // Outside the heap nothing is free memory, and a chunk returned takes its record along.
  int outside = 0;
  EXPECT_FALSE(OM__lies_in_free_memory(&outside));
  EXPECT_FALSE(OM__lies_in_free_memory(nullptr));
  for (OM_object_s* o : {again, d, guard}) free_sized(o);
  OM__free(stub, (int)C, false);
  OM__free(kept, (int)C, false);
  for (OM_object_s* o : walk(0)) free_sized(o);
  OM__trim_storage();
  EXPECT_EQ(0, OM__heap.object_chunks.count);
  EXPECT_EQ(0, OM__heap.cell_chunks.count);
  EXPECT_FALSE(OM__lies_in_free_memory(b));
  EXPECT_FALSE(OM__lies_in_free_memory(stub));
}

TEST_F(HeapTest, StatisticsCountBlocksCellsAndPools) {
  OM_object_s* a = alloc_sized(9);
  alloc_sized(300);
  OM__alloc_cell(kStub);
  free_sized(a);
  OM_statistics_s st;
  std::memset(&st, 0xAB, sizeof st);
  OM_ask_statistics(&st);
  EXPECT_EQ(300u + C, st.nbytes_in_use);
  EXPECT_EQ(block_for(300) + C, st.nbytes_with_overhead);
  EXPECT_EQ(3u, st.n_allocs);
  EXPECT_EQ(1u, st.n_frees);
  EXPECT_EQ(BSM_ask_block_size() + 131072u, st.nbytes_from_os);
  EXPECT_EQ(nullptr, st.object_counts);
  // Growing the area by one chunk reserves rollback space for half the main pool's size.
  EXPECT_EQ(BSM_ask_block_size() / 2, st.nbytes_from_os_for_rollback);
  EXPECT_EQ(0, st.n_rollmarks_set);
  EXPECT_EQ(0, st.n_rollbacks_done);
  EXPECT_EQ(0, st.n_rollbacks_possible);
  EXPECT_EQ(1, st.valid);
}

TEST_F(HeapTest, RequestsOutsideTheSizeFieldAreRefusedBeforeAnyBlockIsTaken) {
  // n < 1 is the caller's fault; a request whose block cannot be described by the signed 32-bit
  // size field is refused as out of space instead of wrapping to a small block.
  std::string message;
  for (int n : {0, -1, INT_MIN}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(OM__code_bad_alloc_size,
              raised_quietly([&] { OM__alloc_in_main_area(n); }, &message));
    EXPECT_NE(std::string::npos, message.find("non-positive arg to OM__alloc - " + std::to_string(n)));
  }
  // The largest chunk is 2 GiB; its block holds the request, the chunk's 12 bytes and at least
  // the smallest block more.
  const int first_refused = (int)((uint64_t{1} << 31) - OM__CHUNK_OVERHEAD - M) / 8 * 8 + 1;
  for (int n : {INT_MAX, INT_MAX - 7, first_refused}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(OM__code_out_of_space, raised_quietly([&] { OM__alloc_in_main_area(n); }, &message));
    EXPECT_NE(std::string::npos, message.find("no memory available to initialise OM"));
  }
  EXPECT_EQ(0, OM__heap.object_chunks.count);
  EXPECT_EQ(0u, OM__heap.n_allocs);
}

class HeapBoot : public testkit::LoggedStorageTest {};

TEST_F(HeapBoot, AllocatingBeforeBootIsRefused) {
  EXPECT_EQ(OM__code_not_initialised, raised_quietly([] { OM__alloc_in_main_area(8); }));
  EXPECT_EQ(OM__code_not_initialised, raised_quietly([] { OM__alloc_cell(kStub); }));
  EXPECT_FALSE(OM_valid_pointer(&OM__heap));
}

// The block storage manager refusing a chunk: no world exists yet, so it is the severe form, and
// the heap's report of its chains was written on the way.
TEST_F(HeapTest, ARefusedChunkIsSevereBeforeTheWorldExists) {
  alloc_fixed();  // list 34 now holds the rest of one chunk
  BSM__os_table_s refusing = *BSM__ask_default_os_table();
  refusing.alloc = [](size_t, bool) -> void* { return nullptr; };
  const BSM__os_table_s* previous = BSM__set_os_table(&refusing);
  std::string message;
  const int code = raised_quietly([] { alloc_sized(5 * (int)BSM_ask_block_size()); }, &message);
  BSM__set_os_table(previous);
  EXPECT_EQ(OM__code_out_of_space, code);
  EXPECT_NE(std::string::npos, message.find("no memory available to initialise OM"));
  const std::string log = log_since_start();
  for (int k = 0; k < OM__N_FREE_LISTS; ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "Chain %d: length ", k);
    EXPECT_NE(std::string::npos, log.find(line)) << k;
  }
  EXPECT_NE(std::string::npos, log.find("Chain 0: length 0 size 0 min 2147483647 max 0\n"));
  EXPECT_EQ(1, OM__heap.object_chunks.count);
  EXPECT_EQ(0, OM_check_storage());
}

// After a restart of the storage manager the heap has nothing of the earlier run; the next boot
// starts an empty heap with one out-of-memory report.
TEST_F(HeapTest, ABootAfterAStorageManagerRestartStartsAfresh) {
  OM_object_s* kept = alloc_fixed();
  SM_exit_module();
  SM_init_module();
  EXPECT_FALSE(OM_valid_pointer(kept));
  EXPECT_EQ(OM__code_not_initialised, raised_quietly([] { alloc_fixed(); }));
  OM__boot_heap();
  EXPECT_EQ(0, OM__heap.object_chunks.count);
  EXPECT_EQ(0u, OM__heap.n_allocs);
  BSM__os_table_s refusing = *BSM__ask_default_os_table();
  refusing.alloc = [](size_t, bool) -> void* { return nullptr; };
  const BSM__os_table_s* previous = BSM__set_os_table(&refusing);
  log_since_start();
  const int code = raised_quietly([] { alloc_fixed(); });
  BSM__set_os_table(previous);
  EXPECT_EQ(OM__code_out_of_space, code);
  const std::string log = log_since_start();
  int reports = 0;
  for (size_t at = 0; (at = log.find("Chain 34: ", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(1, reports) << log;
}

TEST_F(HeapTest, TheOutOfMemoryReportWritesEveryChain) {
  OM_object_s* small = alloc_sized(256);
  alloc_fixed();
  OM_object_s* big = alloc_sized(70000);
  alloc_fixed();
  free_sized(small);
  free_sized(big);
  log_since_start();
  OM__out_of_memory_dump(nullptr);
  const std::string log = log_since_start();
  int lines = 0;
  for (size_t at = 0; (at = log.find("Chain ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(OM__N_FREE_LISTS, lines);
  EXPECT_NE(std::string::npos, log.find("Chain 1: length 0 size 0 min 2147483647 max 0\n"));
  EXPECT_NE(std::string::npos, log.find("Chain 32: length 1 size 256 min 256 max 256\n"));
  // The chunk's one block less what was cut from its front.
  const int chunk_block = (int)((BSM_ask_block_size() - OM__CHUNK_OVERHEAD) & ~size_t{7});
  const int rest = chunk_block - 256 - 70000 - 2 * (int)block_for(kFixedSize);
  const int low = std::min(70000, rest), high = std::max(70000, rest);
  char line[128];
  std::snprintf(line, sizeof line, "Chain 34: length 2 size %d min %d max %d\n", low + high, low,
                high);
  EXPECT_NE(std::string::npos, log.find(line)) << log;
}

// ---- Corruption ----

struct Damage {
  const char* name;
  // Damages a heap of guards around a few blocks; returns the line expected in the log.
  std::string (*apply)(OM_object_s* a, OM_object_s* b, OM_object_s* freed, OM_object_s* after);
};

TEST_F(HeapTest, CheckStorageReportsEachInconsistency) {
  const Damage damages[] = {
      {"first block flagged",
       [](OM_object_s* a, OM_object_s*, OM_object_s*, OM_object_s*) {
         a->om_flags |= OM_prev_block_is_free_flag;
         return pointer_text("OM_prev_block_is_free_flag is set in first object &%p", a);
       }},
      {"free block, next unflagged",
       [](OM_object_s*, OM_object_s*, OM_object_s* freed, OM_object_s* after) {
         after->om_flags &= ~OM_prev_block_is_free_flag;
         return pointer_text(
             "Object &%p is free but OM_prev_block_is_free_flag is clear in next object &%p",
             freed, after);
       }},
      {"allocated block, next flagged",
       [](OM_object_s* a, OM_object_s* b, OM_object_s*, OM_object_s*) {
         b->om_flags |= OM_prev_block_is_free_flag;
         return pointer_text(
             "Object &%p is allocated but OM_prev_block_is_free_flag is set in next object &%p",
             a, b);
       }},
      {"free block not merged",
       [](OM_object_s*, OM_object_s*, OM_object_s* freed, OM_object_s*) {
         freed->om_flags |= OM_prev_block_is_free_flag;
         return pointer_text("Free block &%p is not merged with adjacent previous free-block", freed);
       }},
      {"boundary tag differs",
       [](OM_object_s*, OM_object_s*, OM_object_s* freed, OM_object_s*) {
         const int size = (int)OM__free_block_size(freed);
         *(int32_t*)((char*)freed + size - 4) = 8;
         char line[128];
         std::snprintf(line, sizeof line, "Object &%p has inconsistent lengths: %d and 8",
                       (void*)freed, size);
         return std::string(line);
       }},
      {"free block too small",
       [](OM_object_s*, OM_object_s* b, OM_object_s*, OM_object_s*) {
         // b (a 2M block) becomes a free block of 16 and an object of M bytes.
         auto* small = (OM__free_block_s*)b;
         small->isa = OM_not_in_use;
         small->om_flags = OM_locked_flag;
         small->size = 16;
         *(int32_t*)((char*)b + 12) = 16;
         auto* rest = (OM_object_s*)((char*)b + 16);
         rest->isa = kSized;
         rest->om_flags = OM_prev_block_is_free_flag;
         const int32_t n = (int32_t)(2 * M - 16);
         std::memcpy((char*)rest + 4, &n, sizeof n);
         char line[128];
         std::snprintf(line, sizeof line, "Free block &%p is too small: 16 bytes", (void*)b);
         return std::string(line);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    OM__shutdown_heap();
    OM__boot_heap();
    OM_object_s* a = alloc_fixed();
    OM_object_s* b = alloc_sized((int)(2 * M));
    OM_object_s* freed = alloc_sized(48);
    OM_object_s* after = alloc_fixed();
    free_sized(freed);
    ASSERT_EQ(0, OM_check_storage());
    unpoison_heap();
    log_since_start();
    const std::string want = d.apply(a, b, freed, after);
    EXPECT_LE(1, OM_check_storage());
    const std::string log = log_since_start();
    EXPECT_NE(std::string::npos, log.find("CHECK ERROR: " + want + "\n")) << log;
  }
}

TEST_F(HeapTest, TheHundredthCheckErrorStopsTheCheck) {
  std::vector<OM_object_s*> objects;
  for (int i = 0; i < 150; ++i) objects.push_back(alloc_fixed());
  // Each flagged block after a live one is one finding.
  for (int i = 1; i <= 120; ++i) objects[i]->om_flags |= OM_prev_block_is_free_flag;
  log_since_start();
  std::string message;
  EXPECT_EQ(OM__code_heap_corrupt, raised_quietly([] { OM_check_storage(); }, &message));
  EXPECT_NE(std::string::npos, message.find("Too many OM memory check errors (stopped at 100)"));
  const std::string log = log_since_start();
  int lines = 0;
  for (size_t at = 0; (at = log.find("CHECK ERROR: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(100, lines);
  for (int i = 1; i <= 120; ++i) objects[i]->om_flags &= ~OM_prev_block_is_free_flag;
}

// Each case damages a fresh heap, says what the check must report and what call runs into it.
struct BlockDamage {
  std::string want;
  std::function<void()> act;
};

TEST_F(HeapTest, TheBlockCheckRaisesOnDamageAtCheckingLevelOne) {
  static int outside = 0;
  const struct {
    const char* name;
    int code;
    BlockDamage (*setup)();
  } cases[] = {
      {"class id out of range", OM__code_heap_corrupt,
       []() -> BlockDamage {
         OM_object_s* o = alloc_fixed();
         o->isa = 1000;
         return {pointer_text("OM object trampled at &%p isa 1000", o),
                 [o] { OM__free(o, kFixedSize, false); }};
       }},
      {"class without a record", OM__code_heap_corrupt,
       []() -> BlockDamage {
         OM_object_s* o = alloc_fixed();
         o->isa = kNoRecord;
         return {pointer_text("OM object trampled at &%p isa 4, class is invalid", o),
                 [o] { OM__free(o, kFixedSize, false); }};
       }},
      {"free block with a bad tag", OM__code_heap_corrupt,
       []() -> BlockDamage {
         alloc_fixed();
         OM_object_s* x = alloc_sized(200);
         alloc_fixed();
         free_sized(x);
         unpoison_heap();
         *(int32_t*)((char*)x + 196) = 8;
         return {pointer_text("OM free-block &%p has inconsistent lengths - 200 and 8", x),
                 [] { OM__alloc_in_main_area(200); }};
       }},
      {"next block of no class", ERROR_code_internal,
       []() -> BlockDamage {
         OM_object_s* o = alloc_fixed();
         OM_object_s* next = alloc_fixed();
         next->isa = 99;
         char line[160];
         std::snprintf(line, sizeof line,
                       "Next object &%p (%d bytes after &%p) has invalid class-id 99",
                       (void*)next, (int)block_for(kFixedSize), (void*)o);
         return {line, [o] { OM__free(o, kFixedSize, false); }};
       }},
      {"next block's flag disagrees", ERROR_code_internal,
       []() -> BlockDamage {
         OM_object_s* o = alloc_fixed();
         OM_object_s* next = alloc_fixed();
         next->om_flags |= OM_prev_block_is_free_flag;
         return {pointer_text("Object &%p is allocated, but OM_prev_block_is_free_flag in next "
                              "object &%p disagrees",
                              o, next),
                 [o] { OM__free(o, kFixedSize, false); }};
       }},
      {"cell without its flag", OM__code_heap_corrupt,
       []() -> BlockDamage {
         OM_object_s* cell = OM__alloc_cell(kStub);
         cell->om_flags = 0;
         return {pointer_text("Address and flags (0) disagree for OM object &%p", cell),
                 [cell] { OM__free(cell, (int)C, false); }};
       }},
      {"cell of another class", OM__code_heap_corrupt,
       []() -> BlockDamage {
         OM_object_s* cell = OM__alloc_cell(kStub);
         cell->isa = kFixed;
         return {pointer_text(
                     "Object &%p is a stub object by address but its class 1 says otherwise",
                     cell),
                 [cell] { OM__free(cell, (int)C, false); }};
       }},
      {"pointer outside the heap", OM__code_bad_check_pointer,
       []() -> BlockDamage {
         return {pointer_text("check given bad pointer &%p", &outside),
                 [] { OM__check_block(&outside); }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OM__shutdown_heap();
    OM__boot_heap();
    MACH__checking_level = 0;
    const BlockDamage damage = c.setup();
    MACH__checking_level = 1;
    std::string message;
    EXPECT_EQ(c.code, std::abs(raised_quietly(damage.act, &message)));
    EXPECT_NE(std::string::npos, message.find(damage.want)) << message;
    MACH__checking_level = 0;
    // The damaged heap is not shut down in the usual way: its chunks go with their pool.
    unpoison_heap();
  }
}

#ifdef SM__POISONING
TEST_F(HeapTest, AWriteIntoFreeMemoryTraps) {
  alloc_fixed();
  OM_object_s* x = alloc_sized(256);
  alloc_fixed();
  free_sized(x);
  OM_object_s* cell = OM__alloc_cell(kStub);
  OM__free(cell, (int)C, false);
  EXPECT_DEATH(((volatile char*)x)[100] = 1, "use-after-poison");
  EXPECT_DEATH(((volatile char*)cell)[C - 8] = 1, "use-after-poison");
  // The fields that hold the lists stay addressable.
  EXPECT_EQ(256, (int)OM__free_block_size(x));
}

// Which bytes of [p, p + n) the sanitizer refuses, as '.' (addressable) and 'x' (poisoned).
std::string poisoned_bytes(const void* p, size_t n) {
  std::string look(n, '.');
  for (size_t i = 0; i < n; ++i)
    if (__asan_address_is_poisoned((const char*)p + i)) look[i] = 'x';
  return look;
}

// A free block of the size as a block laid out afresh looks: its fields and the eight bytes
// holding its tag addressable, everything between them poisoned.
std::string free_block_look(size_t size) {
  std::string look(size, '.');
  const size_t fields = offsetof(OM__free_block_s, size) + sizeof(int32_t);
  for (size_t i = fields; i + 8 < size; ++i) look[i] = 'x';
  return look;
}

TEST_F(HeapTest, FreeBlocksCutAndMergedLookAsIfLaidOutAfresh) {
  // Blocks cut one after the other from the chunk's free rest, of sizes whose remainders and
  // merges reach the smallest block and blocks one word longer.
  const int sizes[] = {24, 32, 40, 24, 64, 32, 200, 24, 40, 24};
  std::vector<OM_object_s*> blocks;
  for (const int n : sizes) blocks.push_back(alloc_sized(n));
  const auto check_all = [&](const char* stage) {
    for (OM_object_s* b : walk(1))
      EXPECT_EQ(free_block_look(OM__free_block_size(b)), poisoned_bytes(b, OM__free_block_size(b)))
          << stage << ": free block at offset " << (const char*)b - (const char*)blocks[0];
    for (OM_object_s* o : walk(0)) {
      const size_t n = block_for(OM__sizeof_object(o));
      EXPECT_EQ(std::string(n, '.'), poisoned_bytes(o, n)) << stage;
    }
  };
  check_all("cut");
  free_sized(blocks[1]);  // alone
  check_all("freed alone");
  free_sized(blocks[2]);  // onto the free block before it
  check_all("merged backwards");
  free_sized(blocks[4]);  // alone, then the one before it joins both sides
  free_sized(blocks[3]);
  check_all("merged both ways");
  free_sized(blocks[9]);  // onto the chunk's free rest after it
  check_all("merged forwards");
  free_sized(blocks[7]);  // a smallest block between two live ones, then both neighbours
  free_sized(blocks[6]);
  free_sized(blocks[8]);
  check_all("merged into the rest");
  // Blocks cut again from merged ones: an exact fit and a split.
  blocks[1] = alloc_sized((int)block_for(sizes[1]) + (int)block_for(sizes[2]));
  blocks[2] = alloc_sized(24);
  check_all("cut again");
}
#endif

}  // namespace
