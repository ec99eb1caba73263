/*
 * Exercises the block storage manager through its public calls and internal queries, over a
 * substitute system layer that counts requests and can be told to refuse them. One fixture starts
 * the module before the test body; the other leaves the start to the test, because the environment
 * variables under test must be set first. Both stop the module as often as it was started. Results
 * are checked against the system layer's counters, the module's own tables and the process's real
 * mappings. Out-of-memory handlers and the monitor are plain functions, so they pass what they saw
 * to the tests through namespace-level variables.
 */
#include "kelp/sm/bsm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm_test_support.h"

namespace {

// Serves both as the unit BSM_alloc_block rounds to and as the largest size the region cache
// keeps, so tests that must reach the system on release use blocks above it.
constexpr size_t MB = 1048576;

// Starts the module over the substitute system layer, with no environment variable set by the
// fixture itself.
class BsmTest : public ::testing::Test {
 protected:
  // The layer goes in before the start, so that requests made by the start itself already pass
  // through it.
  void SetUp() override {
    os_.install();
    ASSERT_EQ(0, BSM_init_module());
  }
  // Starts nest, and a test may leave the module started twice or not at all, so the count decides
  // how many stops are needed.
  void TearDown() override {
    while (BSM__ask_start_count() > 0) BSM_exit_module();
  }
  smtest::FakeOs os_;
};

// The records are sized by the real structures: the 32-bit figures 16 (block record) and 96
// (pool record) become sizeof on this build, and each table grows by one granule of records.
TEST_F(BsmTest, RecordOverheadsFollowTheRealRecordSizes) {
  // With 32-byte block records one step is 2048 records; with 96-byte pool records it is 682.
  EXPECT_EQ(65536 / int(sizeof(BSM_block_s)), BSM__ask_block_table_step());
  EXPECT_EQ(65536 / int(sizeof(BSM_pool_s)), BSM__ask_pool_table_step());
  EXPECT_EQ(sizeof(void*) == 8 ? 32u : 16u, sizeof(BSM_block_s));
  EXPECT_EQ(96u, sizeof(BSM_pool_s));

  BSM_statistics_s s0;
  BSM_ask_statistics(&s0);
  // The static one-record pool table is not charged as overhead, so a fresh start shows 0.
  EXPECT_EQ(0u, s0.overhead);
  const int pool = BSM_create_pool("records");
  // The first pool grows the static one-record table by one step.
  BSM_ask_statistics(&s0);
  // Overhead counts records, not the granule they lie in: 682 records of 96 bytes make 65472, not
  // 65536.
  EXPECT_EQ(uint64_t(BSM__ask_pool_table_step()) * sizeof(BSM_pool_s), s0.overhead);
  BSM_pool_statistics ps;
  ASSERT_EQ(0, BSM_ask_pool_statistics(pool, &ps));
  EXPECT_EQ(sizeof(BSM_pool_s), ps.overhead);

  int status;
  void* a = BSM_pool_alloc(pool, 8192, &status);
  ASSERT_NE(nullptr, a);
  void* b = BSM_pool_alloc(pool, 4096, &status);
  ASSERT_NE(nullptr, b);
  BSM_ask_pool_statistics(pool, &ps);
  // A pool is charged its own record and one for each block it holds: 96 + 2 * 32 = 160 on a
  // 64-bit build.
  EXPECT_EQ(sizeof(BSM_pool_s) + 2 * sizeof(BSM_block_s), ps.overhead);
  EXPECT_EQ(2u, ps.n_blocks);
  EXPECT_EQ(8192u + 4096u, ps.n_bytes);

  BSM_statistics_s s;
  BSM_ask_statistics(&s);
  // The first block brought in one step of the block table. The pool table's step is already part
  // of s0.
  EXPECT_EQ(s0.overhead + uint64_t(BSM__ask_block_table_step()) * sizeof(BSM_block_s), s.overhead);
  EXPECT_EQ(8192u + 4096u, s.bytes_in_use);
  EXPECT_EQ(2u, s.n_allocs);

  EXPECT_EQ(0, BSM_free(a));
  BSM_ask_pool_statistics(pool, &ps);
  // Releasing a block takes its record off the pool's overhead at once, while the two maxima below
  // keep their peak.
  EXPECT_EQ(sizeof(BSM_pool_s) + sizeof(BSM_block_s), ps.overhead);
  EXPECT_EQ(8192u + 4096u, ps.max_n_bytes);
  EXPECT_EQ(2u, ps.max_n_blocks);
  EXPECT_EQ(1u, ps.n_frees);
}

// Covers both sides of the rounding: an exact multiple stays as it is, one byte more takes another
// megabyte, and a request for 0 still gets a whole one.
TEST_F(BsmTest, AllocBlockRoundsToWholeMegabytes) {
  struct {
    unsigned size;
    unsigned actual;
  } cases[] = {{0, MB}, {1, MB}, {MB, MB}, {MB + 1, 2 * MB}, {3 * MB - 1, 3 * MB}};
  for (const auto& c : cases) {
    unsigned actual = 0;
    int status = -1;
    void* p = BSM_alloc_block(c.size, &actual, &status);
    ASSERT_NE(nullptr, p) << c.size;
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.actual, actual) << c.size;
    int index;
    // The last byte of the rounded size must belong to the default pool, 0, which shows that the
    // record covers the whole block and not just the requested part.
    EXPECT_EQ(0, BSM_pool_locate(static_cast<char*>(p) + actual - 1, &index));
    EXPECT_EQ(actual, BSM__find_block(p)->size);
    EXPECT_EQ(0, BSM_free(p));
  }
  // Both start with values the failing call must overwrite.
  unsigned actual = 7;
  int status = 0;
  // Rounded up to whole megabytes this would be 4294967296, one more than a 32-bit unsigned can
  // return in actual.
  EXPECT_EQ(nullptr, BSM_alloc_block(0xFFFFFFFFu, &actual, &status));
  EXPECT_EQ(BSM_status_no_memory, status);
  EXPECT_EQ(0u, actual);
}

// A released region of up to 1 MB is held back, and the next request of the same size gets it. The
// unchanged counters prove that the system was not asked.
TEST_F(BsmTest, ReleasedSmallRegionIsReusedWithoutASystemCall) {
  int status;
  void* p = BSM_os_alloc(65536, &status);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, BSM_os_free(p, 65536));
  // Taken after the release, so the comparison covers just the allocation that follows.
  const int allocs = os_.allocs, releases = os_.releases;
  EXPECT_EQ(p, BSM_os_alloc(65536, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(allocs, os_.allocs);
  EXPECT_EQ(releases, os_.releases);

  // Another size first gives the cached region back to the system.
  EXPECT_EQ(0, BSM_os_free(p, 65536));
  void* q = BSM_os_alloc(4096, &status);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(allocs + 1, os_.allocs);
  EXPECT_EQ(releases + 1, os_.releases);
  void* cached;
  size_t cached_size;
  BSM__ask_cached_region(&cached, &cached_size);
  // A size of 0 marks the cache as empty.
  EXPECT_EQ(0u, cached_size);

  // Regions above 1 MB are never cached.
  BSM_os_free(q, 4096);
  const int before = os_.releases;
  void* big = BSM_os_alloc(MB + 4096, &status);
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(0, BSM_os_free(big, MB + 4096));
  EXPECT_EQ(before + 2, os_.releases);  // the cached 4 KB and the big one
}

// The oracle is the kernel's own list of mappings, read apart from the module's reader.
TEST_F(BsmTest, ProcMapsShowsRegionsWhileHeldAndNotAfterRelease) {
  int status;
  const int pool = BSM_create_pool("oracle");
  // Above the cache limit, so the release below has to unmap the memory at once.
  void* p = BSM_pool_alloc(pool, 2 * MB, &status);
  ASSERT_NE(nullptr, p);
  smtest::Mapping m = smtest::mapping_at(p);
  ASSERT_NE(0u, m.end);
  // At least, not exactly: the kernel may join neighbouring mappings with equal permissions into
  // one entry.
  EXPECT_GE(m.end, reinterpret_cast<uintptr_t>(p) + 2 * MB);
  EXPECT_EQ("rw-p", m.perms);
  EXPECT_FALSE(BSM__map_is_unit_free(reinterpret_cast<uintptr_t>(p)));
  EXPECT_EQ(0, BSM_free(p));
  EXPECT_EQ(0u, smtest::mapping_at(p).end);
  // The second megabyte is looked up as well, so a release that unmapped just the first part would
  // show.
  EXPECT_EQ(0u, smtest::mapping_at(static_cast<char*>(p) + MB).end);
  EXPECT_TRUE(BSM__map_is_unit_free(reinterpret_cast<uintptr_t>(p)));

  // A small region stays mapped in the cache until the next system call.
  void* s = BSM_pool_alloc(pool, 65536, &status);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(0, BSM_free(s));
  EXPECT_NE(0u, smtest::mapping_at(s).end);
  void* t = BSM_os_alloc(8192, &status);
  EXPECT_EQ(0u, smtest::mapping_at(s).end);
  BSM_os_free(t, 8192);
}

// Looks up the first and the last address of each record, since an error in the search over the
// sorted table would show first at the edges.
TEST_F(BsmTest, TableStaysSortedAndLocatesEveryAddress) {
  int status;
  const int pool = BSM_create_pool("sorted");
  std::vector<void*> held;
  for (int i = 0; i < 40; ++i) {
    // Sizes cycle from 4096 to 20480 bytes, so the records differ in length.
    void* p = BSM_pool_alloc(pool, size_t(4096) * (1 + i % 5), &status);
    ASSERT_NE(nullptr, p);
    held.push_back(p);
  }
  int count;
  const BSM_block_s* table = BSM__ask_block_table(&count);
  ASSERT_EQ(40, count);
  for (int i = 1; i < count; ++i) EXPECT_LT(table[i - 1].start, table[i].start);
  for (int i = 0; i < count; ++i) {
    int index;
    EXPECT_EQ(pool, BSM_pool_locate(reinterpret_cast<void*>(table[i].start), &index));
    EXPECT_EQ(i, index);
    // end is exclusive: end - 1 is the last address that belongs to the block.
    EXPECT_EQ(pool, BSM_pool_locate(reinterpret_cast<void*>(table[i].end - 1), &index));
    EXPECT_TRUE(BSM_valid_address(reinterpret_cast<void*>(table[i].end - 1)));
  }
  // Preset to a wrong value, because a failed lookup must set the index to -1 and not leave it
  // alone.
  int index = 5;
  EXPECT_EQ(-1, BSM_pool_locate(nullptr, &index));
  EXPECT_EQ(-1, index);
  // A release takes the start of a block only. An address inside one is refused, and so is the
  // address of a local variable below.
  EXPECT_EQ(BSM_status_no_block, BSM_free(static_cast<char*>(held[0]) + 8));
  EXPECT_EQ(BSM_status_no_block, BSM_free(&count));
}

TEST_F(BsmTest, PoolsIterateAndFreeFromTheCurrentBlock) {
  // -2 both starts the iteration and ends it; with just the default pool, the step after 0 is
  // already the end.
  EXPECT_EQ(0, BSM_next_pool(-2));
  EXPECT_EQ(-2, BSM_next_pool(0));
  const int a = BSM_create_pool("a");
  const int b = BSM_create_pool(nullptr);
  EXPECT_EQ(1, a);
  EXPECT_EQ(2, b);
  EXPECT_STREQ("", BSM_ask_pool_name(b));
  EXPECT_STREQ("BSM default pool", BSM_ask_pool_name(0));
  EXPECT_EQ(nullptr, BSM_ask_pool_name(99));
  EXPECT_EQ(a, BSM_next_pool(0));
  EXPECT_EQ(b, BSM_next_pool(a));
  EXPECT_EQ(-2, BSM_next_pool(b));

  int status;
  for (int i = 0; i < 4; ++i) ASSERT_NE(nullptr, BSM_pool_alloc(a, 8192, &status));
  // A block of another pool in the same table: the iterator over a must pass over it, and freeing
  // from a must leave it alone.
  ASSERT_NE(nullptr, BSM_pool_alloc(b, 8192, &status));
  BSM_pool_iterator_s it;
  EXPECT_EQ(0, BSM_pool_init_iterator(a, &it));
  // A fresh iterator stands before the first block, so it has to be advanced once before its start
  // is read.
  EXPECT_EQ(-1, it.index);
  std::vector<uintptr_t> seen;
  while (BSM_pool_next_iterator(&it)) seen.push_back(reinterpret_cast<uintptr_t>(it.start));
  ASSERT_EQ(4u, seen.size());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);

  // From the second block on, the current one included.
  BSM_pool_init_iterator(a, &it);
  BSM_pool_next_iterator(&it);
  BSM_pool_next_iterator(&it);
  // The iterator stands on the second of four blocks, so three are released and seen[0] is the one
  // left.
  BSM_pool_free_rest(&it);
  BSM_pool_statistics ps;
  BSM_ask_pool_statistics(a, &ps);
  EXPECT_EQ(1u, ps.n_blocks);
  EXPECT_EQ(seen[0], BSM__find_block(reinterpret_cast<void*>(seen[0]))->start);
  BSM_ask_pool_statistics(b, &ps);
  EXPECT_EQ(1u, ps.n_blocks);

  // Pool 0 cannot be freed, and keeps its blocks.
  void* z = BSM_alloc(4096, &status);
  EXPECT_EQ(BSM_status_bad_pool, BSM_free_pool(0, true));
  EXPECT_TRUE(BSM_valid_address(z));
  EXPECT_EQ(BSM_status_bad_pool, BSM_free_pool(42, false));

  EXPECT_EQ(0, BSM_free_pool(a, true));
  // The freed slot has lost its name and refuses statistics and allocations until a new pool takes
  // it.
  EXPECT_EQ(nullptr, BSM_ask_pool_name(a));
  EXPECT_EQ(BSM_status_bad_pool, BSM_ask_pool_statistics(a, &ps));
  EXPECT_EQ(nullptr, BSM_pool_alloc(a, 4096, &status));
  EXPECT_EQ(BSM_status_bad_pool, status);
  EXPECT_EQ(a, BSM_create_pool("again"));  // the lowest free slot
}

TEST_F(BsmTest, PoolTableGrowsByOneStepOfRecords) {
  const int step = BSM__ask_pool_table_step();
  BSM_statistics_s s0;
  BSM_ask_statistics(&s0);
  // Pool 0 holds the first record, so step - 1 new pools fill the table exactly.
  for (int i = 1; i < step; ++i) ASSERT_EQ(i, BSM_create_pool("p"));
  BSM_statistics_s s1;
  BSM_ask_statistics(&s1);
  EXPECT_EQ(s0.overhead + uint64_t(step) * sizeof(BSM_pool_s), s1.overhead);
  int count;
  BSM__ask_pool_table(&count);
  EXPECT_EQ(step, count);
  // One pool more than the table holds: its id is the old capacity, and the table gains a second
  // step of records.
  EXPECT_EQ(step, BSM_create_pool("next"));
  BSM__ask_pool_table(&count);
  EXPECT_EQ(2 * step, count);
  BSM_statistics_s s2;
  BSM_ask_statistics(&s2);
  EXPECT_EQ(s1.overhead + uint64_t(step) * sizeof(BSM_pool_s), s2.overhead);
}

// Starts are counted. The inner stop leaves both blocks in the table; the last one releases them
// and goes back to the single static pool record with its counters cleared.
TEST_F(BsmTest, LastStopReturnsToTheStaticPoolTable) {
  ASSERT_EQ(0, BSM_init_module());  // nested
  int status;
  const int pool = BSM_create_pool("gone");
  ASSERT_NE(nullptr, BSM_pool_alloc(pool, 8192, &status));
  ASSERT_NE(nullptr, BSM_alloc(8192, &status));
  BSM_exit_module();
  int count;
  BSM__ask_block_table(&count);
  EXPECT_EQ(2, count);  // an inner stop releases nothing
  BSM_exit_module();
  const BSM_pool_s* pools = BSM__ask_pool_table(&count);
  EXPECT_EQ(1, count);
  EXPECT_TRUE(pools[0].in_use);
  EXPECT_EQ(0u, pools[0].stats.n_allocs);
  EXPECT_EQ(0u, pools[0].stats.n_blocks);
  BSM_statistics_s s;
  BSM_ask_statistics(&s);
  EXPECT_EQ(0u, s.bytes_in_use);
  EXPECT_EQ(0u, s.overhead);
  BSM__ask_block_table(&count);
  EXPECT_EQ(0, count);
  ASSERT_EQ(0, BSM_init_module());
  // Id 1 is free again, so nothing of the pool created before the stop survived in the table.
  EXPECT_EQ(1, BSM_create_pool("again"));
}

std::vector<int> handler_calls;
// Copies of the handlers' argument, so a test can read them after the failing call has returned.
std::vector<BSM_out_of_memory_info_t> handler_infos;
// The handler signature has no room for user data, so the number it records is part of the
// function itself.
template <int N>
void recording_handler(BSM_out_of_memory_info_t* info) {
  handler_calls.push_back(N);
  handler_infos.push_back(*info);
}
void* spare_block = nullptr;
// Releases the spare block on its first run and nothing on later ones; clearing the pointer keeps
// it from releasing the same block twice.
void freeing_handler(BSM_out_of_memory_info_t*) {
  if (spare_block != nullptr) BSM_free(spare_block);
  spare_block = nullptr;
}

// Fills the handler table to its limit, thins it out and then provokes a failure to see which
// handlers run and in what order.
TEST_F(BsmTest, OutOfMemoryHandlersKeepOrderAndAreBounded) {
  BSM_out_of_memory_fn_t fns[] = {recording_handler<0>, recording_handler<1>, recording_handler<2>};
  std::vector<unsigned> handles;
  for (int i = 0; i < BSM_MAX_OUT_OF_MEMORY_HANDLERS; ++i) {
    unsigned h = 0;
    ASSERT_EQ(0, BSM_register_out_of_memory_handler(fns[i % 3], &h));
    handles.push_back(h);
  }
  EXPECT_EQ(1u, handles.front());
  // Preset so that the check below proves a refused registration sets the handle to 0.
  unsigned h = 77;
  EXPECT_EQ(BSM_status_handlers_full, BSM_register_out_of_memory_handler(fns[0], &h));
  EXPECT_EQ(0u, h);
  // Keep the first three, drop the others; then drop the middle one.
  for (size_t i = 3; i < handles.size(); ++i) BSM_unregister_out_of_memory_handler(handles[i]);
  BSM_unregister_out_of_memory_handler(handles[1]);
  // An unknown handle is passed over and must not disturb the handlers that remain.
  BSM_unregister_out_of_memory_handler(9999);
  ASSERT_EQ(0, BSM_register_out_of_memory_handler(fns[1], &h));
  EXPECT_EQ(handles.back() + 1, h);  // never reused

  handler_calls.clear();
  os_.refuse_alloc = true;
  int status;
  EXPECT_EQ(nullptr, BSM_os_alloc(5 * MB, &status));
  EXPECT_EQ(BSM_status_no_memory, status);
  // Handler 1 was dropped and registered again, so it now runs last: the order is that of
  // registration, not of slots or numbers.
  EXPECT_EQ((std::vector<int>{0, 2, 1}), handler_calls);
  ASSERT_FALSE(handler_infos.empty());
  EXPECT_EQ(BSM_status_no_memory, handler_infos.back().status);
  EXPECT_EQ(5 * MB, handler_infos.back().size);
  EXPECT_TRUE(handler_infos.back().large);
}

TEST_F(BsmTest, FailedAllocationIsTriedAgainOnlyWhenHandlersFreedBlocks) {
  unsigned h;
  ASSERT_EQ(0, BSM_register_out_of_memory_handler(freeing_handler, &h));
  int status;
  // Above 1 MB, so the handler's release returns the memory to the system instead of parking it in
  // the cache.
  spare_block = BSM_alloc(2 * MB, &status);
  ASSERT_NE(nullptr, spare_block);

  const int before = os_.allocs;
  os_.refuse_alloc = true;
  EXPECT_EQ(nullptr, BSM_os_alloc(3 * MB, &status));
  EXPECT_EQ(BSM_status_no_memory, status);
  // Refused attempts are counted too, which makes the retry visible although both attempts fail.
  EXPECT_EQ(before + 2, os_.allocs);  // a block was freed: one retry

  const int again = os_.allocs;
  EXPECT_EQ(nullptr, BSM_os_alloc(3 * MB, &status));
  EXPECT_EQ(again + 1, os_.allocs);  // nothing freed: no retry

  BSM_statistics_s s;
  BSM_ask_statistics(&s);
  // The spare block was the one block held, so its release brings the bytes in use back to 0.
  EXPECT_EQ(0u, s.bytes_in_use);
}

// A handler that makes a net allocation each time it runs: the system gives it what it asks
// for, and refuses again afterwards.
smtest::FakeOs* allocating_os = nullptr;
std::vector<void*> handler_blocks;
// The refusal is still lifted when this returns, so the retry of the failed request succeeds as
// well. The test relies on that when it expects a block after a single handler run.
void allocating_handler(BSM_out_of_memory_info_t*) {
  allocating_os->refuse_alloc = false;
  int status;
  void* p = BSM_alloc(4096, &status);
  if (p != nullptr) handler_blocks.push_back(p);
}

// The table and its overhead agree, and every record lies inside the table.
void expect_block_table_sound() {
  int count;
  BSM__ask_block_table(&count);
  const int capacity = BSM__ask_block_table_capacity();
  EXPECT_LE(count, capacity);
  BSM_statistics_s s;
  BSM_ask_statistics(&s);
  // Holds while no pool has been created: the static pool table costs nothing, so the whole
  // overhead comes from the block table.
  EXPECT_EQ(uint64_t(capacity) * sizeof(BSM_block_s), s.overhead);
}

// Driven to the table's boundary from both sides: one record short of full (the retry after
// the handler must find room again), and full (the table's own growth runs the handler).
TEST_F(BsmTest, AHandlerThatAllocatesNeverOverfillsTheBlockTable) {
  unsigned h;
  ASSERT_EQ(0, BSM_register_out_of_memory_handler(allocating_handler, &h));
  allocating_os = &os_;
  for (const int short_of_full : {1, 0}) {
    SCOPED_TRACE(short_of_full);
    std::vector<void*> held;
    int status;
    // The first block brings the table into being; before it there is no capacity to fill up to.
    held.push_back(BSM_alloc(4096, &status));
    // Read anew in each round, since the round before may have made the table grow.
    const int capacity = BSM__ask_block_table_capacity();
    int count;
    BSM__ask_block_table(&count);
    // With 2048 records the first round stops at 2047: the handler's block takes the last record
    // and the request's own needs the table to grow. The second round fills it, so that the growth
    // itself meets the refusal.
    while (count < capacity - short_of_full) {
      // The comma expression stores the block and then tests it, so each allocation is checked as
      // it is made.
      ASSERT_NE(nullptr, (held.push_back(BSM_alloc(4096, &status)), held.back()));
      BSM__ask_block_table(&count);
    }
    handler_blocks.clear();
    os_.refuse_alloc = true;
    void* p = BSM_alloc(8192, &status);
    os_.refuse_alloc = false;
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, handler_blocks.size());
    expect_block_table_sound();
    for (void* b : handler_blocks) EXPECT_EQ(b, BSM__find_block(b) ? b : nullptr);
    EXPECT_NE(nullptr, BSM__find_block(p));
    EXPECT_EQ(0, BSM_free(p));
    // Both sets of blocks are released so that the next round fills the table from empty.
    for (void* b : handler_blocks) EXPECT_EQ(0, BSM_free(b));
    for (void* b : held) EXPECT_EQ(0, BSM_free(b));
    expect_block_table_sound();
  }
  // The layer belongs to the fixture and goes away with it, so the pointer must not outlive the
  // test.
  allocating_os = nullptr;
}

int monitored_pool = -5;
int monitor_calls = 0;
void monitor(int pool) {
  monitored_pool = pool;
  ++monitor_calls;
}

// Registering returns the previous monitor: null at first, then the one installed here when it is
// taken out again.
TEST_F(BsmTest, MonitorSeesEveryAllocationAndRelease) {
  EXPECT_EQ(nullptr, BSM_register_monitor(monitor));
  const int pool = BSM_create_pool("watched");
  int status;
  void* p = BSM_pool_alloc(pool, 4096, &status);
  EXPECT_EQ(1, monitor_calls);
  EXPECT_EQ(pool, monitored_pool);
  BSM_free(p);
  EXPECT_EQ(2, monitor_calls);
  EXPECT_EQ(monitor, BSM_register_monitor(nullptr));
}

// The block is above the cache limit, so its release must go to the system, which refuses it.
// Block, counters and pool slot have to stay as they were so that a later release can still
// succeed.
TEST_F(BsmTest, RefusedReleaseKeepsTheRecordAndTheCounters) {
  int status;
  const int pool = BSM_create_pool("stuck");
  void* p = BSM_pool_alloc(pool, 2 * MB, &status);
  ASSERT_NE(nullptr, p);
  BSM_statistics_s before;
  BSM_ask_statistics(&before);
  os_.refuse_release = true;
  os_.refuse_release_above = MB;
  EXPECT_EQ(BSM_status_release_failed, BSM_free(p));
  EXPECT_TRUE(BSM_valid_address(p));
  BSM_statistics_s after;
  BSM_ask_statistics(&after);
  EXPECT_EQ(before.bytes_in_use, after.bytes_in_use);
  EXPECT_EQ(before.n_frees, after.n_frees);
  EXPECT_EQ(BSM_status_release_failed, BSM_free_pool(pool, true));
  EXPECT_STREQ("stuck", BSM_ask_pool_name(pool));  // the slot still owns the block
  os_.refuse_release = false;
  // The same call that failed above now goes through, because the record of the block was kept.
  EXPECT_EQ(0, BSM_free_pool(pool, true));
  EXPECT_EQ(nullptr, BSM_ask_pool_name(pool));
}

// The first reset returns the peak of 8192. It restarts the mark from the bytes in use, by then 0,
// which the second reset shows.
TEST_F(BsmTest, WatermarkRestarts) {
  int status;
  void* p = BSM_alloc(8192, &status);
  BSM_free(p);
  EXPECT_EQ(8192u, BSM_reset_watermark());
  EXPECT_EQ(0u, BSM_reset_watermark());
  EXPECT_EQ(MB, BSM_ask_block_size());
}

// The prefix picks the base: 0x for hexadecimal, a leading 0 for octal, so 010 is 8 and 09 stops
// at once with 0. K and M count only when suffixes are allowed, and trailing text is ignored. Too
// large a value ends at UINT64_MAX: 17592186044416M is 2^44 * 2^20 = 2^64, one past the range.
TEST(BsmNumberSyntax, PrefixesAndSuffixes) {
  struct {
    const char* text;
    bool suffixes;
    uint64_t value;
  } cases[] = {
      {"0x100000", false, 0x100000},
      {"1048576", false, 1048576},
      {"010", false, 8},
      {"3M", true, 3 * MB},
      {"3m", true, 3 * MB},
      {"2k", true, 2048},
      {"2K", false, 2},
      {"0x10K", true, 16 * 1024},
      {"12x", true, 12},
      {"", true, 0},
      {"abc", true, 0},
      {" +7", false, 7},
      {"-7", false, 0},
      {"09", false, 0},
      {"0x", false, 0},
      {"99999999999999999999", false, UINT64_MAX},
      {"17592186044416M", true, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, BSM__parse_number(c.text, c.suffixes)) << c.text;
  EXPECT_EQ(0u, BSM__parse_number(nullptr, true));
}

// Each test runs in a process of its own, so the environment is read afresh by the start.
class BsmEnvTest : public ::testing::Test {
 protected:
  // The module is stopped first, then the variables are removed so that they cannot steer a later
  // start.
  void TearDown() override {
    while (BSM__ask_start_count() > 0) BSM_exit_module();
    unsetenv("BSM_PSEUDO_VM_LIMIT");
    unsetenv("BSM_RESERVE");
  }
  // Not installed by the fixture: each test does so itself, after setting its variable and before
  // the start.
  smtest::FakeOs os_;
};

TEST_F(BsmEnvTest, PseudoLimitRefusesAfterTheHandlersRan) {
  setenv("BSM_PSEUDO_VM_LIMIT", "0x100000", 1);
  os_.install();
  ASSERT_EQ(0, BSM_init_module());
  EXPECT_EQ(0x100000u, BSM__ask_pseudo_vm_limit());
  unsigned h;
  handler_calls.clear();
  ASSERT_EQ(0, BSM_register_out_of_memory_handler(recording_handler<7>, &h));
  int status;
  // The first block also brings the block table (its overhead) in.
  void* p = BSM_alloc(512 * 1024, &status);
  ASSERT_NE(nullptr, p);
  BSM_statistics_s s;
  BSM_ask_statistics(&s);
  // The limit covers table overhead as well as blocks. With 32-byte records that leaves 1048576 -
  // 65536 - 524288 = 458752 bytes.
  const size_t room = 0x100000 - s.overhead - s.bytes_in_use;
  const int before = os_.allocs;
  EXPECT_EQ(nullptr, BSM_alloc(room + 1, &status));
  EXPECT_EQ(BSM_status_no_memory, status);
  EXPECT_EQ(before, os_.allocs);  // refused without asking the system
  // One run of the handler: it released nothing, so the request is not tried again.
  ASSERT_EQ(1u, handler_calls.size());
  EXPECT_EQ(BSM_status_no_memory, handler_infos.back().status);
  // A request that reaches the limit exactly is still granted; one byte more was refused above.
  EXPECT_NE(nullptr, BSM_alloc(room, &status));
}

TEST_F(BsmEnvTest, ReserveThreeMegabytesMapsThreeInaccessibleRegions) {
  setenv("BSM_RESERVE", "3M", 1);
  os_.install();
  ASSERT_EQ(0, BSM_init_module());
  EXPECT_EQ(3, os_.reserves);
  ASSERT_EQ(3u, os_.reserved.size());
  for (const auto& [p, size] : os_.reserved) {
    EXPECT_EQ(MB, size);
    const smtest::Mapping m = smtest::mapping_at(p);
    // No access at all: the regions hold address space without giving usable memory, and the
    // address map below counts them as taken.
    EXPECT_EQ("---p", m.perms);
    EXPECT_FALSE(BSM__map_is_unit_free(reinterpret_cast<uintptr_t>(p)));
  }
  // Kept for the run: neither a stop nor a new start changes them.
  BSM_exit_module();
  ASSERT_EQ(0, BSM_init_module());
  EXPECT_EQ(3, os_.reserves);
  EXPECT_EQ("---p", smtest::mapping_at(os_.reserved[0].first).perms);
}

// One byte over a whole megabyte is rounded up to a second region.
TEST_F(BsmEnvTest, ReserveJustOverOneMegabyteTakesTwo) {
  setenv("BSM_RESERVE", "1048577", 1);
  os_.install();
  ASSERT_EQ(0, BSM_init_module());
  EXPECT_EQ(2, os_.reserves);
}

// The other side of that rounding: an exact multiple must not cost an extra region.
TEST_F(BsmEnvTest, ReserveExactlyOneMegabyteTakesOne) {
  setenv("BSM_RESERVE", "1048576", 1);
  os_.install();
  ASSERT_EQ(0, BSM_init_module());
  EXPECT_EQ(1, os_.reserves);
}

// The layer grants two of the four regions. The start must then fail as a whole, report it on
// stderr and unmap the two it had already obtained.
TEST_F(BsmEnvTest, RefusedReservationFailsTheStartAndGivesTheRegionsBack) {
  setenv("BSM_RESERVE", "4M", 1);
  os_.reserve_budget = 2;
  os_.install();
  testing::internal::CaptureStderr();
  EXPECT_EQ(BSM_status_no_memory, BSM_init_module());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("BSM_RESERVE: reserve memory failed 2097152"));
  // A failed start does not count, so the fixture has nothing to stop and the next call is again a
  // first start.
  EXPECT_EQ(0, BSM__ask_start_count());
  ASSERT_EQ(2u, os_.reserved.size());
  for (const auto& [p, size] : os_.reserved) EXPECT_EQ(0u, smtest::mapping_at(p).end);
  // The process goes on, and a later start tries again.
  os_.reserve_budget = -1;
  EXPECT_EQ(0, BSM_init_module());
}

}  // namespace
