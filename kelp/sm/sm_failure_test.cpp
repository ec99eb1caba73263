// The storage manager on the paths that fail: handlers that run while memory is refused and do
// something of their own, damage found with the checks on, a failure part way through a call,
// and what a class memory area keeps across a stop and start.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rsrctrk/rsrctrk_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "kelp/sm/sm_test_support.h"
#include "kelp/sm/smarea.h"
#include "kelp/text/text.h"
#include "testkit/kelp_test.h"

namespace smfail {

using Kez::Memory::CppMemory;
using Kez::Memory::SMArea;
using smtest::reports;

SM__UNSEEN int32_t get_word(const void* base, ptrdiff_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}
SM__UNSEEN void put_word(void* base, ptrdiff_t offset, int32_t value) {
  volatile unsigned char* to = static_cast<unsigned char*>(base) + offset;
  for (size_t i = 0; i < sizeof value; ++i) to[i] = reinterpret_cast<unsigned char*>(&value)[i];
}

uint64_t pool_blocks_of(int area) {
  BSM_pool_statistics ps{};
  BSM_ask_pool_statistics(SM_ask_bsm_pool(area), &ps);
  return ps.n_blocks;
}
uint64_t pool_bytes_of(int area) {
  BSM_pool_statistics ps{};
  BSM_ask_pool_statistics(SM_ask_bsm_pool(area), &ps);
  return ps.n_bytes;
}
uint64_t live_in(int area) {
  const SM__area_s* a = SM__ask_area_record(area);
  return a == nullptr ? 0 : a->allocs - a->frees;
}
size_t codes_of(int code) {
  size_t n = 0;
  for (const auto& r : reports) n += r.code == code ? 1 : 0;
  return n;
}

// A storage manager whose handler records reports and returns.
class Returning : public ::testing::Test {
 protected:
  void start(int level) {
    MACH_init_module();
    MACH__checking_level = level;
    reports.clear();
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    ASSERT_TRUE(SM_init(smtest::recording_handler));
  }
  void SetUp() override { start(1); }
  void TearDown() override {
    while (SM__is_started()) SM_exit();
    MACH__checking_level = 0;
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
  }
  FILE* log_ = nullptr;
};

// The system's storage manager: every report raises.
class Raising : public testkit::LoggedStorageTest {
 protected:
  void TearDown() override {
    for (unsigned h : handles_) BSM_unregister_out_of_memory_handler(h);
    os_.refuse_alloc = false;
    testkit::LoggedStorageTest::TearDown();
  }
  void add_handler(BSM_out_of_memory_fn_t fn) {
    unsigned h = 0;
    ASSERT_EQ(0, BSM_register_out_of_memory_handler(fn, &h));
    handles_.push_back(h);
  }
  std::vector<unsigned> handles_;
  smtest::FakeOs os_;
};

// ---- Damage seen with the checks on ----

// The creation site of a damaged block is written to the log and its text freed; that free must
// not validate everything again, which would find the same block and recurse.
TEST_F(Returning, DamagedTrackedBlockIsReportedOnceWithCheckOnFree) {
  const int area = SM_create_area("tracked", 65536);
  SM_start_resource_tracking(area);
  void* p = SM_alloc_in_area(area, 24);
  ASSERT_NE(nullptr, p);
  put_word(p, 24, 12345);  // the trailer
  const int tracker = SM__ask_area_record(area)->tracking->area;
  const uint64_t records = live_in(tracker);
  SM_set_check_on_free(true);
  reports.clear();
  EXPECT_EQ(SM_err_bad_trailer, SM_validate(p));
  EXPECT_EQ(1u, reports.size());
  reports.clear();
  EXPECT_EQ(SM_err_bad_trailer, SM_validate_all());
  EXPECT_EQ(1u, reports.size());
  // The creation site went to the log twice, and its text went back each time.
  EXPECT_NE(std::string::npos, testkit::stream_text(log_).find("\n  "));
  EXPECT_EQ(records, live_in(tracker));
  SM_set_check_on_free(false);
  put_word(p, 24, SM__TRAILER_BASE - area);
  reports.clear();
  EXPECT_EQ(0, SM_validate_all());
  EXPECT_TRUE(reports.empty());
}

TEST_F(Raising, DamagedTrackedBlockRaisesOneSevereErrorWithCheckOnFree) {
  SM_set_option(SM_option_check, true);
  const int area = SM_create_area("tracked", 65536);
  SM_start_resource_tracking(area);
  void* p = SM_alloc_in_area(area, 24);
  put_word(p, 24, 12345);
  SM_set_check_on_free(true);
  EXPECT_EQ(SM_err_bad_trailer, testkit::raised_quietly([&] { SM_validate(p); }));
  EXPECT_EQ(SM_err_bad_trailer, testkit::raised_quietly([&] { SM_validate_all(); }));
  SM_set_check_on_free(false);
  put_word(p, 24, SM__TRAILER_BASE - area);
}

// Regions with an unreadable page in front of each, so that a read before a chunk traps.
void* guarded_alloc(size_t size, bool) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* base =
      mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  mprotect(base, page, PROT_NONE);
  return static_cast<char*>(base) + page;
}
int guarded_release(void* address, size_t size) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return munmap(static_cast<char*>(address) - page, size + page);
}

// A size word whose length is shorter than a transient block's links is damage in itself: the
// pad check would otherwise start in front of the block.
TEST(SmDamagedSizeWord, ShorterThanTheLinksIsFoundWithoutReadingOutsideTheBlock) {
  BSM__os_table_s guarded = *BSM__ask_default_os_table();
  guarded.alloc = guarded_alloc;
  guarded.release = guarded_release;
  BSM__set_os_table(&guarded);
  MACH_init_module();
  MACH__checking_level = 1;
  reports.clear();
  ASSERT_TRUE(SM_init(smtest::recording_handler));
  ASSERT_TRUE(SM_ask_option(SM_option_pad));
  for (int32_t length : {-4, -1, -15}) {
    SCOPED_TRACE(length);
    void* p = SM_alloc(1);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(SM__CHUNK_MARKER, get_word(p, -8));  // the first block of its chunk
    // The damaged length gives a 24-byte block, whose trailer lies where the older link was.
    const int32_t older = get_word(p, 16);
    put_word(p, -4, length);
    put_word(p, 16, SM__TRAILER_BASE);
    reports.clear();
    EXPECT_EQ(SM_err_corrupted, SM_validate(p));
    EXPECT_EQ(1u, reports.size());
    put_word(p, -4, -int32_t(1 + SM__LINK_BYTES));
    put_word(p, 16, older);
    SM_free_all_transient();
  }
  while (SM__is_started()) SM_exit();
  BSM__set_os_table(nullptr);
  MACH__checking_level = 0;
}

// ---- Out-of-memory handlers that do something of their own ----

smtest::FakeOs* refusing_os = nullptr;
int nested_area = -1;
void* nested_block = nullptr;
// Lets the system give memory again, then creates an area and allocates in it.
void creating_handler(BSM_out_of_memory_info_t*) {
  if (refusing_os != nullptr) refusing_os->refuse_alloc = false;
  if (nested_area >= 0) return;
  nested_area = SM_create_area("nested module", 65536);
  if (nested_area >= 0) nested_block = SM_alloc_in_area(nested_area, 8);
}

// Runs f while the system refuses memory and creating_handler is registered.
template <class F>
void with_creating_handler(F f) {
  smtest::FakeOs os;
  os.install();
  refusing_os = &os;
  unsigned h = 0;
  ASSERT_EQ(0, BSM_register_out_of_memory_handler(creating_handler, &h));
  os.refuse_alloc = true;
  f();
  BSM_unregister_out_of_memory_handler(h);
  refusing_os = nullptr;
}

// A handler that creates an area moves the area table while an area grows.
TEST_F(Returning, AreaGrowsWhileAHandlerMovesTheAreaTable) {
  const int grower = SM_create_area("grower", 3 * 65536);
  const int filler = SM_create_area("filler", 65536);
  ASSERT_EQ(4, SM__ask_area_count());
  void* p = nullptr;
  with_creating_handler([&] { p = SM_alloc_in_area(grower, 100); });
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(grower, SM_ask_area(p));
  EXPECT_EQ(1u, pool_blocks_of(grower));
  EXPECT_EQ(1u, live_in(grower));
  ASSERT_GT(nested_area, filler);
  EXPECT_EQ(nested_area, SM_ask_area(nested_block));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// An area created by a handler while another is being created gets an id of its own.
TEST_F(Returning, AreaCreatedByAHandlerDuringACreationGetsItsOwnId) {
  for (int i = 2; i <= 121; ++i) ASSERT_EQ(i, SM_create_area("filler", 4096));
  // So that the region the block storage keeps back cannot serve the next chunk.
  int status;
  void* region = BSM_os_alloc(3 * 65536, &status);
  BSM_os_free(region, 3 * 65536);
  int outer = -1;
  with_creating_handler([&] { outer = SM_create_area("outer module", 65536); });
  ASSERT_GE(outer, 2);
  ASSERT_GE(nested_area, 2);
  EXPECT_NE(outer, nested_area);
  EXPECT_STREQ("outer module", SM_ask_area_name(outer));
  EXPECT_STREQ("nested module", SM_ask_area_name(nested_area));
  EXPECT_NE(SM_ask_bsm_pool(outer), SM_ask_bsm_pool(nested_area));
  EXPECT_EQ(nested_area, SM_ask_area(nested_block));
  void* q = SM_alloc_in_area(outer, 8);
  EXPECT_EQ(outer, SM_ask_area(q));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

void raising_handler(BSM_out_of_memory_info_t*) {
  ERROR_raise(ERROR_line, 4711, "handler gave up");
}
int counted = 0;
void counting_handler(BSM_out_of_memory_info_t*) { ++counted; }

// However a handler ends, the handlers run again for the next failure.
TEST_F(Raising, AHandlerThatRaisesLeavesTheHandlersArmed) {
  os_.install();
  add_handler(raising_handler);
  os_.refuse_alloc = true;
  int status = 0;
  EXPECT_EQ(4711, testkit::raised_quietly([&] { BSM_os_alloc(5 << 20, &status); }));
  BSM_unregister_out_of_memory_handler(handles_.back());
  handles_.pop_back();
  add_handler(counting_handler);
  counted = 0;
  EXPECT_EQ(nullptr, BSM_os_alloc(5 << 20, &status));
  EXPECT_EQ(BSM_status_no_memory, status);
  EXPECT_EQ(1, counted);
}

// A named area with tracking whose tracking area cannot grow: allocations until one raises.
// Gives the code raised and the blocks handed out.
struct Exhausted {
  int code = 0;
  uint64_t handed_out = 0;
};
Exhausted exhaust_tracked_area(int area, smtest::FakeOs& os) {
  Exhausted e;
  if (SM_alloc_in_area(area, 16) != nullptr) ++e.handed_out;
  os.refuse_alloc = true;
  for (int i = 0; i < 100000 && e.code == 0; ++i) {
    e.code = testkit::raised_quietly([&] {
      if (SM_alloc_in_area(area, 16) != nullptr) ++e.handed_out;
    });
  }
  os.refuse_alloc = false;
  return e;
}

// The system's report cannot allocate the creation sites of a tracked area that cannot grow; it
// leaves them out instead of raising, and the handlers after it run.
TEST_F(Raising, TheSystemsReportNeverStopsTheHandlersAfterIt) {
  os_.install();
  add_handler(counting_handler);
  const int area = SM_create_area("tracked", 4 << 20);
  SM_start_resource_tracking(area);
  counted = 0;
  const Exhausted e = exhaust_tracked_area(area, os_);
  EXPECT_EQ(SM_err_out_of_memory, e.code);
  EXPECT_GE(counted, 1);
  EXPECT_NE(std::string::npos, testkit::stream_text(log_).find("Storage manager statistics"));
  // And the next failure runs the handlers again.
  counted = 0;
  os_.refuse_alloc = true;
  EXPECT_EQ(SM_err_out_of_memory, testkit::raised_quietly([&] { SM_alloc_persistent(3 << 20); }));
  os_.refuse_alloc = false;
  EXPECT_EQ(1, counted);
}

// An allocation whose tracking record cannot be made gives its block back.
TEST_F(Raising, ABlockWhoseRegistrationFailsGoesBack) {
  os_.install();
  const int area = SM_create_area("tracked", 4 << 20);
  SM_start_resource_tracking(area);
  const Exhausted e = exhaust_tracked_area(area, os_);
  EXPECT_EQ(SM_err_out_of_memory, e.code);
  EXPECT_GT(e.handed_out, 1u);
  EXPECT_EQ(e.handed_out, live_in(area));
  EXPECT_EQ(0, SM_validate_all());
}

// Tracking that cannot start for want of memory leaves no area of its own behind.
TEST_F(Raising, TrackingThatCannotStartLeavesNoArea) {
  os_.install();
  const int area = SM_create_area("tracked later", 65536);
  // Not from the region the block storage keeps back.
  int status = 0;
  BSM_os_free(BSM_os_alloc(3 * 65536 + 4096, &status), 3 * 65536 + 4096);
  os_.refuse_alloc = true;
  EXPECT_EQ(SM_err_out_of_memory,
            testkit::raised_quietly([&] { SM_start_resource_tracking(area); }));
  os_.refuse_alloc = false;
  EXPECT_FALSE(SM_ask_resource_tracking(area));
  for (int a = SM_next_area(-2); a >= 0; a = SM_next_area(a))
    EXPECT_EQ(std::string::npos, std::string(SM_ask_area_name(a)).find("RSRCTRK")) << a;
  SM_start_resource_tracking(area);
  EXPECT_TRUE(SM_ask_resource_tracking(area));
  EXPECT_EQ(0, SM_validate_all());
}

// The text memory of a new run whose first chunk of small blocks was refused: the next text
// gets one.
TEST_F(Raising, TextMemoryWhoseFirstChunkWasRefusedTriesAgain) {
  os_.install();
  TEXT_init_module();
  SM_exit_module();
  SM_init_module();
  // The area table and the head blocks grow here, so that the text area needs no request.
  SM_create_area("first after the restart", 4096);
  int status = 0;
  BSM_os_free(BSM_os_alloc(3 * 65536 + 4096, &status), 3 * 65536 + 4096);
  os_.refuse_alloc = true;
  EXPECT_NE(0, testkit::raised_quietly([] { TEXT_create_string("a"); }));
  os_.refuse_alloc = false;
  TEXT_s* t = nullptr;
  EXPECT_EQ(0, testkit::raised_quietly([&] { t = TEXT_create_string("a"); }));
  ASSERT_NE(nullptr, t);
  EXPECT_STREQ("a", TEXT_to_utf8(t));
  TEXT_free(t);
}

// ---- A failure part way through a call ----

// A resize whose free neighbour fails validation stops there: it does not go on as a move.
TEST_F(Returning, ResizeStopsAtADamagedFreeNeighbour) {
  char* a = static_cast<char*>(SM_alloc_persistent(24));
  char* b = static_cast<char*>(SM_alloc_persistent(24));
  char* c = static_cast<char*>(SM_alloc_persistent(24));
  ASSERT_EQ(a + 32, b);
  ASSERT_EQ(b + 32, c);
  SM_free(b);
  put_word(b, 24, 4711);  // b's trailer
  reports.clear();
  EXPECT_EQ(nullptr, SM_realloc_persistent(a, 56));
  EXPECT_EQ(1u, reports.size());
  EXPECT_EQ(1u, codes_of(SM_err_bad_trailer));
  EXPECT_EQ(24, SM_length(a));
  EXPECT_EQ(2u, live_in(SM_persistent_area));
  put_word(b, 24, 24);
  reports.clear();
  EXPECT_EQ(0, SM_validate_all());
  SM_free(a);
  SM_free(c);
  EXPECT_TRUE(reports.empty());
}

// A free whose merge neighbour fails validation stops before it changes anything.
TEST_F(Returning, FreeStopsAtADamagedFreeNeighbour) {
  char* a = static_cast<char*>(SM_alloc_persistent(24));
  char* b = static_cast<char*>(SM_alloc_persistent(24));
  char* c = static_cast<char*>(SM_alloc_persistent(24));
  ASSERT_EQ(a + 32, b);
  SM_free(b);
  put_word(b, 24, 4711);
  reports.clear();
  SM_free(a);
  EXPECT_EQ(1u, reports.size());
  EXPECT_EQ(1u, codes_of(SM_err_bad_trailer));
  reports.clear();
  EXPECT_EQ(24, SM_length(a));
  EXPECT_EQ(2u, live_in(SM_persistent_area));
  put_word(b, 24, 24);
  EXPECT_EQ(0, SM_validate_all());
  SM_free(a);
  SM_free(c);
  EXPECT_TRUE(reports.empty());
}

// A block whose release the system refuses stays usable: it goes to its list.
TEST_F(Returning, AChunkWhoseReleaseIsRefusedIsUsedAgain) {
  const int area = SM_create_area("refused", 2 << 20);
  void* p = SM_alloc_in_area(area, 1000);
  ASSERT_NE(nullptr, p);
  smtest::FakeOs os;
  os.install();
  os.refuse_release = true;
  os.refuse_release_above = 1 << 20;
  SM_free_in_area(area, p);
  EXPECT_EQ(1u, pool_blocks_of(area));  // the chunk stays
  os.refuse_release = false;
  EXPECT_EQ(0, SM_validate_all());
  void* q = SM_alloc_in_area(area, 1000);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(1u, pool_blocks_of(area));
  EXPECT_EQ(uint64_t(2) << 20, pool_bytes_of(area));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// SM_any_area is not an area: freeing in it is freeing in the wrong area.
TEST_F(Returning, FreeInTheAnyAreaValueIsTheWrongArea) {
  void* p = SM_alloc_persistent(16);
  reports.clear();
  SM_free_in_area(SM_any_area, p);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(SM_err_free_in_wrong_area, reports[0].code);
  EXPECT_EQ(SM_any_area, reports[0].value);
  EXPECT_EQ(16, SM_length(p));
  EXPECT_EQ(1u, live_in(SM_persistent_area));
}

// ---- The block storage's tables while a handler runs ----

class BlockStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.install();
    ASSERT_EQ(0, BSM_init_module());
  }
  void TearDown() override {
    BSM_unregister_out_of_memory_handler(handle_);
    while (BSM__ask_start_count() > 0) BSM_exit_module();
  }
  void add_handler(BSM_out_of_memory_fn_t fn) {
    ASSERT_EQ(0, BSM_register_out_of_memory_handler(fn, &handle_));
  }
  smtest::FakeOs os_;
  unsigned handle_ = 0;
};

int nested_pool = -1;
void pool_creating_handler(BSM_out_of_memory_info_t*) {
  refusing_os->refuse_alloc = false;
  if (nested_pool >= 0) return;
  nested_pool = BSM_create_pool("nested pool");
  // A block more: the failed request is tried again.
  int status;
  BSM_pool_alloc(nested_pool, 4096, &status);
}

// A pool created by a handler while the pool table grows gets a slot of its own.
TEST_F(BlockStorage, PoolCreatedByAHandlerWhileThePoolTableGrowsGetsItsOwnSlot) {
  ASSERT_EQ(1, BSM_create_pool("first"));
  for (int i = 2; i < BSM__ask_pool_table_step(); ++i) ASSERT_EQ(i, BSM_create_pool("filler"));
  refusing_os = &os_;
  add_handler(pool_creating_handler);
  os_.refuse_alloc = true;
  const int outer = BSM_create_pool("outer pool");
  refusing_os = nullptr;
  ASSERT_GE(outer, 1);
  ASSERT_GE(nested_pool, 1);
  EXPECT_NE(outer, nested_pool);
  EXPECT_STREQ("outer pool", BSM_ask_pool_name(outer));
  EXPECT_STREQ("nested pool", BSM_ask_pool_name(nested_pool));
}

int doomed_pool = -1;
void pool_freeing_handler(BSM_out_of_memory_info_t*) {
  refusing_os->refuse_alloc = false;
  BSM_free_pool(doomed_pool, true);
}

// A region obtained for a pool that a handler freed meanwhile is not recorded for it.
TEST_F(BlockStorage, RegionForAPoolAHandlerFreedIsGivenBack) {
  doomed_pool = BSM_create_pool("doomed");
  int status = -1;
  ASSERT_NE(nullptr, BSM_pool_alloc(doomed_pool, 65536, &status));
  refusing_os = &os_;
  add_handler(pool_freeing_handler);
  os_.refuse_alloc = true;
  EXPECT_EQ(nullptr, BSM_pool_alloc(doomed_pool, 3 * 65536, &status));
  refusing_os = nullptr;
  EXPECT_EQ(BSM_status_bad_pool, status);
  int count = 0;
  BSM__ask_block_table(&count);
  EXPECT_EQ(0, count);
  BSM_statistics_s s{};
  BSM_ask_statistics(&s);
  EXPECT_EQ(0u, s.bytes_in_use);
}

// ---- Class memory areas across a stop and start ----

using Kept = testkit::LoggedStorageTest;

TEST_F(Kept, TheSharedAreaIsMadeAfreshAfterARefusedAttempt) {
  CppMemory::free(CppMemory::allocate(8));
  SM_exit_module();
  EXPECT_EQ(SM_err_not_initialised, testkit::raised_quietly([] { CppMemory::allocate(8); }));
  SM_init_module();
  void* p = CppMemory::allocate(8);
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("C++ Memory Area", SM_ask_area_name(SM_ask_area(p)));
  CppMemory::free(p);
}

TEST_F(Kept, AnAreaOfAnEarlierRunNeitherAllocatesNorFrees) {
  auto* owner = new SMArea("Outlived", 1024);
  SM_exit_module();
  SM_init_module();
  const int other = SM_create_area("Someone else", 1024);
  ASSERT_EQ(owner->askArea(), other);
  void* theirs = SM_alloc_in_area(other, 8);
  EXPECT_EQ(SM_err_bad_area, testkit::raised_quietly([&] { owner->allocate(8); }));
  EXPECT_EQ(1u, live_in(other));
  EXPECT_THROW(owner->free(theirs), SMArea::bad_pointer);
  EXPECT_EQ(8, SM_length(theirs));
  EXPECT_EQ(1u, live_in(other));
  delete owner;
  EXPECT_EQ(8, SM_length(theirs));
}

}  // namespace smfail
