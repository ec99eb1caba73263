#include "kelp/sm/sm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/sm/sm_private.h"
#include "kelp/sm/sm_test_support.h"
#include "testkit/kelp_test.h"

namespace {

using smtest::recording_handler;
using smtest::reports;

// The tests look at (and damage) bytes no caller owns, which the sanitizer build poisons.
SM__UNSEEN int32_t word(const void* base, ptrdiff_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}
SM__UNSEEN void* pointer_at(const void* base, ptrdiff_t offset) {
  void* v;
  std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}
SM__UNSEEN unsigned char byte_at(const void* base, ptrdiff_t offset) {
  return static_cast<const unsigned char*>(base)[offset];
}
SM__UNSEEN void poke(void* base, ptrdiff_t offset, unsigned char value) {
  static_cast<unsigned char*>(base)[offset] = value;
}
// Byte by byte: a call of memcpy would be checked by the sanitizer's own interceptor.
SM__UNSEEN void poke_bytes(void* base, ptrdiff_t offset, const void* bytes, size_t n) {
  volatile unsigned char* to = static_cast<unsigned char*>(base) + offset;
  for (size_t i = 0; i < n; ++i) to[i] = static_cast<const unsigned char*>(bytes)[i];
}
SM__UNSEEN bool bytes_are(const void* base, ptrdiff_t from, ptrdiff_t to, unsigned char value) {
  for (ptrdiff_t i = from; i < to; ++i)
    if (static_cast<const unsigned char*>(base)[i] != value) return false;
  return true;
}

// The re-derived figures: the links of a transient block are two pointers, and the smallest
// block holds a size word, two free-list pointers and a trailer.
constexpr size_t L = 2 * sizeof(void*);
constexpr size_t M = 8 + 2 * sizeof(void*);
size_t block_of(size_t n) {
  const size_t r = (n + 8 + 7) / 8 * 8;
  return r < M ? M : r;
}

// A storage manager with a handler that records reports instead of raising them.
class SmTest : public ::testing::Test {
 protected:
  void start(int level) {
    // The machine module's start resets the level, so it starts first.
    MACH_init_module();
    MACH__checking_level = level;
    reports.clear();
    ASSERT_TRUE(SM_init(recording_handler));
  }
  void SetUp() override { start(0); }
  void TearDown() override {
    while (SM__is_started()) SM_exit();
    MACH__checking_level = 0;
  }
  static const SM__area_s& area(int id) { return *SM__ask_area_record(id); }
  static int last_code() { return reports.empty() ? 0 : reports.back().code; }
  static uint64_t pool_blocks(int id) {
    BSM_pool_statistics ps{};
    BSM_ask_pool_statistics(SM_ask_bsm_pool(id), &ps);
    return ps.n_blocks;
  }
};

class SmCheckedTest : public SmTest {
 protected:
  void SetUp() override { start(1); }
};

TEST_F(SmTest, SmallestBlocksFollowThePointerSize) {
  EXPECT_EQ(L, SM__LINK_BYTES);
  EXPECT_EQ(M, SM__MIN_BLOCK);
  EXPECT_EQ(16u, L);  // 8 with 4-byte pointers
  EXPECT_EQ(24u, M);  // 16 with 4-byte pointers
  void* t = SM_alloc(1);
  void* q = SM_alloc_persistent(1);
  ASSERT_NE(nullptr, t);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(block_of(1 + L), area(0).block_bytes);  // 32 (24 with 4-byte pointers)
  EXPECT_EQ(32u, area(0).block_bytes);
  EXPECT_EQ(block_of(1), area(1).block_bytes);  // 24 (16 with 4-byte pointers)
  EXPECT_EQ(24u, area(1).block_bytes);
  EXPECT_EQ(1, SM_length(t));
  EXPECT_EQ(1, SM_length(q));
  EXPECT_EQ(1u, area(0).requested);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t) % 8);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(q) % 8);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SmTest, ZeroAndOversizedRequests) {
  EXPECT_EQ(nullptr, SM_alloc(0));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(nullptr, SM_alloc(0x80000000u));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(SM_err_bad_size, reports[0].code);
  EXPECT_EQ(int(0x80000000u), reports[0].value);
  EXPECT_EQ(nullptr, SM_alloc_persistent(size_t(-1)));
  EXPECT_EQ(SM_err_bad_size, last_code());
}

// The product of count and size: 0x10000 x 0x10001 wrapped to 64 KB with 32-bit sizes, and
// would have handed out a block far too small; a product of 2^31 or more, or one that wraps,
// is a bad size.
TEST_F(SmTest, CallocProductsThatOverflowAreBadSizes) {
  struct {
    size_t count, size;
  } cases[] = {
      {0x10000, 0x10001}, {0x10000, 0x8000}, {SIZE_MAX / 2, 3}, {size_t(1) << 32, size_t(1) << 31}};
  for (const auto& c : cases) {
    reports.clear();
    EXPECT_EQ(nullptr, SM_calloc(c.count, c.size));
    EXPECT_EQ(nullptr, SM_calloc_persistent(c.count, c.size));
    void* p = SM_alloc_persistent(8);
    EXPECT_EQ(nullptr, SM_crealloc_persistent(p, c.count, c.size));
    ASSERT_EQ(3u, reports.size());
    for (const auto& r : reports) EXPECT_EQ(SM_err_bad_size, r.code);
    EXPECT_EQ(8, SM_length(p));
    SM_free(p);
  }
  auto* z = static_cast<unsigned char*>(SM_calloc(7, 9));
  ASSERT_NE(nullptr, z);
  EXPECT_EQ(63, SM_length(z));
  EXPECT_TRUE(bytes_are(z, 0, 63, 0));
}

TEST_F(SmCheckedTest, WordsAroundAFreshPersistentBlock) {
  // Checking level 1 switches check, pad and fill on.
  EXPECT_TRUE(SM_ask_option(SM_option_check));
  EXPECT_TRUE(SM_ask_option(SM_option_pad));
  EXPECT_TRUE(SM_ask_option(SM_option_fill));
  const int a = SM_create_area("bytes", 65536);
  auto* p = static_cast<unsigned char*>(SM_alloc_in_area(a, 5));
  ASSERT_NE(nullptr, p);
  const size_t R = block_of(5);  // 24
  EXPECT_EQ(24u, R);
  // The chunk: one 64 KB block-storage block, the block first in it.
  const BSM_block_s* chunk = BSM__find_block(p);
  ASSERT_NE(nullptr, chunk);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) - 8, chunk->start);
  EXPECT_EQ(65536u, chunk->size);
  EXPECT_EQ(-234567, word(p, -8));                       // start marker
  EXPECT_EQ(-5, word(p, -4));                            // size word -n
  EXPECT_TRUE(bytes_are(p, 0, 5, 0xF5));                 // fill
  EXPECT_TRUE(bytes_are(p, 5, ptrdiff_t(R) - 8, 0x55));  // pad
  EXPECT_EQ(-345678 - a, word(p, ptrdiff_t(R) - 8));     // trailer
  // The rest of the chunk is one free block up to the end marker.
  const int32_t rest = word(p, ptrdiff_t(R) - 4);
  EXPECT_EQ(int32_t(65536 - 16 - R), rest);
  EXPECT_EQ(rest, word(p, ptrdiff_t(R) + rest));                      // its trailer
  EXPECT_EQ(-234567, word(reinterpret_cast<void*>(chunk->end), -4));  // end marker
}

TEST_F(SmCheckedTest, WordsAroundATransientBlockAndItsLinks) {
  auto* a = static_cast<unsigned char*>(SM_alloc(1));
  auto* b = static_cast<unsigned char*>(SM_alloc(3));
  ASSERT_NE(nullptr, b);
  const size_t R = block_of(1 + L);  // 32
  EXPECT_EQ(-int32_t(1 + L), word(a, -4));
  EXPECT_EQ(0xF5, a[0]);
  EXPECT_TRUE(bytes_are(a, 1, ptrdiff_t(R - 8 - L), 0x55));
  // Newer link at p + R - 8 - L, older at p + R - 8 - L/2.
  EXPECT_EQ(b, pointer_at(a, ptrdiff_t(R - 8 - L)));
  EXPECT_EQ(nullptr, pointer_at(a, ptrdiff_t(R - 8 - L / 2)));
  EXPECT_EQ(-345678, word(a, ptrdiff_t(R) - 8));
  const size_t RB = block_of(3 + L);
  EXPECT_EQ(nullptr, pointer_at(b, ptrdiff_t(RB - 8 - L)));
  EXPECT_EQ(a, pointer_at(b, ptrdiff_t(RB - 8 - L / 2)));
  EXPECT_EQ(b, SM__ask_transient_head());
}

TEST_F(SmCheckedTest, WordsOfAFreedBlock) {
  void* a = SM_alloc_persistent(40);
  auto* b = static_cast<unsigned char*>(SM_alloc_persistent(40));
  void* c = SM_alloc_persistent(40);
  ASSERT_NE(nullptr, c);
  const size_t R = block_of(40);  // 48
  SM_free(b);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(int32_t(R - 8), word(b, -4));
  EXPECT_EQ(int32_t(R - 8), word(b, ptrdiff_t(R) - 8));
  // The free-list links occupy the first two pointers; every other byte up to the trailer is
  // the freed fill.
  EXPECT_TRUE(bytes_are(b, 2 * sizeof(void*), ptrdiff_t(R) - 8, 0xF9));
  EXPECT_EQ(&SM__ask_area_record(1)->heads[(R - 8) / 8], pointer_at(b, sizeof(void*)));
  EXPECT_EQ(SM_err_free_block, SM_validate(b));
  SM_free(a);
  SM_free(c);
}

// A freed block takes the fill up to its trailer; a free neighbour it merges with keeps its
// bytes, which its own free filled already: a chunk's free rest is not written again for every
// block freed beside it.
TEST_F(SmCheckedTest, OnlyTheFreedBytesTakeTheFill) {
  void* guard = SM_alloc_persistent(40);
  auto* a = static_cast<unsigned char*>(SM_alloc_persistent(40));
  auto* b = static_cast<unsigned char*>(SM_alloc_persistent(40));
  void* c = SM_alloc_persistent(40);
  ASSERT_NE(nullptr, c);
  const ptrdiff_t R = ptrdiff_t(block_of(40));
  SM_free(a);
  poke(a, 20, 0x11);
  SM_free(b);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0x11, byte_at(a, 20));
  EXPECT_TRUE(bytes_are(b, 0, R - 8, 0xF9));
  EXPECT_EQ(int32_t(2 * R - 8), word(a, -4));
  EXPECT_EQ(0, SM_validate_all());
  SM_free(c);
  SM_free(guard);
}

// A chunk that falls wholly free goes back to the system without its fill; one whose release
// the system refuses stays with the block storage manager and its area, on a free list, and
// reads 0xF9 behind its links like any freed block.
TEST_F(SmCheckedTest, AChunkWhoseReleaseIsRefusedIsStillFilled) {
  const size_t n = 2 * 1048576;  // larger than the region the block storage manager keeps back
  auto* p = static_cast<unsigned char*>(SM_alloc_persistent(n));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(1u, pool_blocks(1));
  BSM__os_table_s refusing = *BSM__ask_default_os_table();
  refusing.release = [](void*, size_t) { return -1; };
  const BSM__os_table_s* previous = BSM__set_os_table(&refusing);
  SM_free(p);
  BSM__set_os_table(previous);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(1u, pool_blocks(1));
  EXPECT_TRUE(bytes_are(p, 2 * sizeof(void*), ptrdiff_t(n), 0xF9));

  // The refused chunk stays usable: it serves the next request and goes back with its free.
  void* q = SM_alloc_persistent(n);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(static_cast<void*>(p), q);
  EXPECT_EQ(1u, pool_blocks(1));
  SM_free(q);
  EXPECT_EQ(0u, pool_blocks(1));
}

TEST_F(SmTest, BlockFreedBetweenTwoFreeBlocksMergesAllThree) {
  void* guard0 = SM_alloc_persistent(8);
  void* a = SM_alloc_persistent(100);
  void* b = SM_alloc_persistent(200);
  void* c = SM_alloc_persistent(300);
  void* guard1 = SM_alloc_persistent(8);
  ASSERT_NE(nullptr, guard1);
  SM_free(a);
  SM_free(c);
  SM_free(b);
  const int32_t merged = word(a, -4);
  EXPECT_EQ(int32_t(block_of(100) + block_of(200) + block_of(300) - 8), merged);
  EXPECT_EQ(
      int32_t(block_of(100) - 8) + int32_t(block_of(200) - 8) + int32_t(block_of(300) - 8) + 16,
      merged);
  EXPECT_EQ(0, SM_validate_all());
  SM_free(guard0);
  SM_free(guard1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SmCheckedTest, OverwritingPadOrTrailerIsFound) {
  auto* p = static_cast<unsigned char*>(SM_alloc_persistent(5));  // three pad bytes
  poke(p, 5, 'x');
  reports.clear();
  EXPECT_EQ(SM_err_overwritten, SM_validate(p));
  SM_free(p);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(SM_err_overwritten, reports.back().code);
  EXPECT_EQ(p, reports.back().address);
  poke(p, 5, 0x55);
  SM_free(p);

  // The last pad byte counts while the pad option is on, and not while it is off.
  auto* q = static_cast<unsigned char*>(SM_alloc_persistent(3));
  poke(q, ptrdiff_t(block_of(3)) - 9, 0);
  EXPECT_EQ(SM_err_overwritten, SM_validate(q));
  SM_set_option(SM_option_pad, false);
  EXPECT_EQ(0, SM_validate(q));

  // Without pad bytes, the first byte past the caller's length is the trailer.
  auto* r = static_cast<unsigned char*>(SM_alloc_persistent(16));
  ASSERT_EQ(block_of(16), 16 + 8u);
  poke(r, 16, byte_at(r, 16) ^ 1);
  reports.clear();
  EXPECT_EQ(SM_err_bad_trailer, SM_validate(r));
  SM_free(r);
  EXPECT_EQ(SM_err_bad_trailer, reports.back().code);
}

TEST_F(SmTest, MisusedFreesAreReported) {
  void* p = SM_alloc_persistent(10);
  void* keep = SM_alloc_persistent(100);  // keeps the chunk, and p's block stays free
  SM_free(p);
  SM_free(p);
  EXPECT_EQ(SM_err_already_free, last_code());
  void* q = SM_alloc_persistent(1000);
  SM_free_in_area(0, q);
  EXPECT_EQ(SM_err_free_in_wrong_area, last_code());
  EXPECT_EQ(q, reports.back().address);
  EXPECT_EQ(0, reports.back().value);
  const int a = SM_create_area("nofree", 0);
  void* r = SM_alloc_in_area(a, 10);
  SM_enable_general_free(a, false);
  SM_free(r);
  EXPECT_EQ(SM_err_free_disabled, last_code());
  EXPECT_EQ(a, reports.back().value);
  reports.clear();
  SM_free_in_area(a, r);
  SM_free(nullptr);
  SM_free_in_area(5, nullptr);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(SM_err_free_block, (SM_length(p), last_code()));
  EXPECT_EQ(-1, SM_length(p));
  EXPECT_EQ(SM_type_invalid, SM_ask_type(p));
  EXPECT_EQ(-1, SM_ask_area(p));
  EXPECT_EQ(SM_type_null, SM_ask_type(nullptr));
  EXPECT_EQ(-2, SM_ask_area(nullptr));
  EXPECT_EQ(0, SM_length(nullptr));
  SM_free(keep);
}

TEST_F(SmTest, NamedAreasGiveEveryChunkBackAndAreaZeroKeepsOne) {
  const int a = SM_create_area("named", 65536);
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(SM_alloc_in_area(a, 1000));
  EXPECT_GT(pool_blocks(a), 1u);
  for (void* p : blocks) SM_free(p);
  EXPECT_EQ(0u, pool_blocks(a));

  blocks.clear();
  for (int i = 0; i < 3000; ++i) blocks.push_back(SM_alloc(1000));
  EXPECT_GT(pool_blocks(0), 1u);
  for (void* p : blocks) SM_free(p);
  EXPECT_EQ(1u, pool_blocks(0));
  EXPECT_EQ(nullptr, SM__ask_transient_head());
  EXPECT_EQ(0, SM_validate_all());
  EXPECT_TRUE(reports.empty());
}

TEST_F(SmTest, ReallocMovesATransientBlockIntoItsOldPlaceInTheChain) {
  char* a = static_cast<char*>(SM_alloc(16));
  char* b = static_cast<char*>(SM_alloc(16));  // blocks a from growing in place
  char* c = static_cast<char*>(SM_alloc(16));
  std::memcpy(a, "0123456789abcdef", 16);
  char* a2 = static_cast<char*>(SM_realloc(a, 4000));
  ASSERT_NE(nullptr, a2);
  EXPECT_NE(a, a2);
  EXPECT_EQ(0, std::memcmp(a2, "0123456789abcdef", 16));
  EXPECT_EQ(4000, SM_length(a2));
  // Chain from the newest: c, b, a2.
  EXPECT_EQ(c, SM__ask_transient_head());
  EXPECT_EQ(b, SM__ask_older(c));
  EXPECT_EQ(a2, SM__ask_older(b));
  EXPECT_EQ(nullptr, SM__ask_older(a2));
  EXPECT_EQ(b, SM__ask_newer(a2));
  EXPECT_TRUE(reports.empty());
}

TEST_F(SmTest, ResizeInPlaceGrowsIntoAFreeNeighbourAndShrinks) {
  char* p = static_cast<char*>(SM_alloc_persistent(100));
  char* q = static_cast<char*>(SM_alloc_persistent(400));
  char* guard = static_cast<char*>(SM_alloc_persistent(8));
  std::memset(p, 'p', 100);
  SM_free(q);
  // Absorbs the free neighbour and keeps the rest free.
  EXPECT_EQ(p, SM_realloc_persistent(p, 200));
  EXPECT_EQ(200, SM_length(p));
  EXPECT_TRUE(bytes_are(p, 0, 100, 'p'));
  EXPECT_EQ(block_of(200) + block_of(8), area(1).block_bytes);
  // Absorbs it whole.
  const size_t whole = block_of(100) + block_of(400);
  EXPECT_EQ(p, SM_realloc_persistent(p, whole - 8));
  EXPECT_EQ(int(whole - 8), SM_length(p));
  // Shrinks, leaving a free tail.
  EXPECT_EQ(p, SM_realloc_persistent(p, 50));
  EXPECT_EQ(block_of(50) + block_of(8), area(1).block_bytes);
  EXPECT_EQ(58u, area(1).requested);
  // A shrink that would leave less than the smallest block cannot happen in place.
  char* r = static_cast<char*>(SM_alloc_persistent(40));
  char* guard2 = static_cast<char*>(SM_alloc_persistent(8));
  EXPECT_NE(r, SM_realloc_persistent(r, 32));
  EXPECT_EQ(0, SM_validate_all());
  SM_free(guard);
  SM_free(guard2);
  EXPECT_TRUE(reports.empty());
}

TEST_F(SmTest, ReallocEdges) {
  void* p = SM_realloc_persistent(nullptr, 10);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(SM_persistent_area, SM_ask_area(p));
  EXPECT_EQ(nullptr, SM_realloc(p, 20));  // not a transient block
  EXPECT_EQ(SM_err_wrong_area, last_code());
  EXPECT_EQ(nullptr, SM_realloc_persistent(p, 0));
  EXPECT_EQ(SM_err_free_block, (SM_realloc_persistent(p, 5), last_code()));
  auto* c = static_cast<unsigned char*>(SM_crealloc(nullptr, 4, 4));
  std::memset(c, 0xAB, 16);
  c = static_cast<unsigned char*>(SM_crealloc(c, 8, 4));
  EXPECT_TRUE(bytes_are(c, 0, 16, 0xAB));
  EXPECT_TRUE(bytes_are(c, 16, 32, 0));
  EXPECT_EQ(nullptr, SM_realloc_in_area(0, c, 8));
  EXPECT_EQ(SM_err_system_area, last_code());
}

TEST_F(SmTest, MemalignPlacesBlocksOnTheBoundary) {
  const int a = SM_create_area("aligned", 0);
  for (size_t alignment : {size_t(8), size_t(16), size_t(64), size_t(4096), size_t(65536)}) {
    void* p = SM_memalign(a, alignment, 100);
    ASSERT_NE(nullptr, p) << alignment;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment);
    EXPECT_EQ(100, SM_length(p));
    EXPECT_EQ(0, SM_validate_all());
  }
  reports.clear();
  EXPECT_EQ(nullptr, SM_memalign(0, 64, 10));
  EXPECT_EQ(SM_err_system_area, last_code());
  EXPECT_EQ(nullptr, SM_memalign(1, 64, 10));
  EXPECT_EQ(SM_err_system_area, last_code());
  EXPECT_EQ(nullptr, SM_memalign(77, 64, 10));
  EXPECT_EQ(SM_err_bad_area, last_code());
  EXPECT_EQ(nullptr, SM_memalign(a, 64, size_t(-1)));
  EXPECT_EQ(SM_err_bad_size, last_code());
  EXPECT_EQ(nullptr, SM_memalign(a, 48, 10));
  EXPECT_EQ(SM_err_bad_size, last_code());
  SM_free_all_in_area(a);
  EXPECT_EQ(0u, pool_blocks(a));
}

// The chunk rule serves chunks of at most 2 GiB: a larger initial size (and SIZE_MAX, which
// would wrap to 0 when rounded) is refused with the size error instead of an area that can
// never serve a block.
TEST_F(SmTest, AreaInitialSizesTheChunkRuleCannotServeAreRefused) {
  const size_t two_gib = size_t(1) << 31;
  struct Row {
    size_t size;
    bool created;
  };
  const Row rows[] = {
      {two_gib, true}, {two_gib + 1, false}, {3 * (size_t(1) << 30), false}, {SIZE_MAX, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    reports.clear();
    const int a = SM_create_area("sized", r.size);
    if (r.created) {
      EXPECT_GE(a, 2);
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(two_gib, area(a).min_chunk);
      SM_free_area(a);
    } else {
      EXPECT_EQ(-1, a);
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ(SM_err_bad_size, reports[0].code);
    }
  }
}

TEST_F(SmTest, AreasAreCreatedNamedReusedAndFreed) {
  EXPECT_STREQ("SM system transient area", SM_ask_area_name(0));
  EXPECT_STREQ("SM system persistent area", SM_ask_area_name(1));
  std::vector<int> ids;
  for (int i = 0; i < 10; ++i)
    ids.push_back(SM_create_area(("area " + std::to_string(i)).c_str(), 1000));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(i + 2, ids[i]);
    EXPECT_EQ(("area " + std::to_string(i)), SM_ask_area_name(ids[i]));
    void* p = SM_alloc_in_area(ids[i], 10);
    EXPECT_EQ(ids[i], SM_ask_area(p));
    EXPECT_EQ(SM_type_persistent, SM_ask_type(p));
  }
  EXPECT_EQ(65536u, area(ids[0]).min_chunk);
  SM_free_area(ids[3]);
  EXPECT_EQ(nullptr, SM_ask_area_name(ids[3]));
  EXPECT_EQ(SM_err_bad_area, last_code());
  EXPECT_EQ(ids[4], SM_next_area(ids[2]));
  EXPECT_EQ(0, SM_next_area(-2));
  EXPECT_EQ(-2, SM_next_area(ids[9]));
  EXPECT_EQ(ids[3], SM_create_area("again", 0));
  EXPECT_EQ(0u, area(ids[3]).cur_chunk);
  reports.clear();
  SM_free_area(0);
  SM_free_area(1);
  SM_free_all_in_area(1);
  SM_enable_general_free(0, true);
  SM_free_area(99);
  ASSERT_EQ(5u, reports.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SM_err_system_area, reports[i].code);
  EXPECT_EQ(SM_err_bad_area, reports[4].code);
  EXPECT_EQ(-1, SM_ask_bsm_pool(99));
  EXPECT_EQ(nullptr, SM_alloc_in_area(0, 8));
  EXPECT_EQ(SM_err_system_area, last_code());

  // Tracking: on, off and forbidden.
  EXPECT_FALSE(SM_ask_resource_tracking(ids[0]));
  SM_start_resource_tracking(ids[0]);
  EXPECT_TRUE(SM_ask_resource_tracking(ids[0]));
  SM_stop_resource_tracking(ids[0]);
  EXPECT_FALSE(SM_ask_resource_tracking(ids[0]));
  SM_area_forbid_tracking(ids[0]);
  EXPECT_FALSE(SM_ask_tracking_allowed(ids[0]));
  reports.clear();
  SM_start_resource_tracking(ids[0]);
  EXPECT_EQ(SM_err_bad_area, last_code());
  EXPECT_FALSE(SM_ask_resource_tracking(ids[0]));
}

TEST_F(SmTest, CopyAndMoveBetweenAreas) {
  const int a = SM_create_area("copies", 0);
  void* keep = SM_alloc_in_area(a, 100);  // keeps the chunk after the move
  char* p = static_cast<char*>(SM_alloc_persistent(12));
  std::memcpy(p, "hello world", 12);
  char* q = static_cast<char*>(SM_copy_to_area(p, a));
  EXPECT_STREQ("hello world", q);
  EXPECT_EQ(a, SM_ask_area(q));
  char* r = static_cast<char*>(SM_move_to_area(q, 1));
  EXPECT_STREQ("hello world", r);
  EXPECT_EQ(1, SM_ask_area(r));
  EXPECT_EQ(SM_err_free_block, SM_validate(q));
  EXPECT_EQ(nullptr, SM_copy_to_area(p, 0));
  EXPECT_EQ(SM_err_system_area, last_code());
  SM_free(keep);
}

TEST_F(SmTest, AttachToSameMarkMovesWithinTheChainOnly) {
  void* a = SM_alloc(8);
  void* b = SM_alloc(8);
  void* c = SM_alloc(8);
  SM_attach_to_same_mark(c, a);  // chain newest first: b, c, a
  EXPECT_EQ(b, SM__ask_transient_head());
  EXPECT_EQ(c, SM__ask_older(b));
  EXPECT_EQ(a, SM__ask_older(c));
  EXPECT_EQ(c, SM__ask_newer(a));
  SM_attach_to_same_mark(a, b);  // a, b, c
  EXPECT_EQ(a, SM__ask_transient_head());
  EXPECT_EQ(nullptr, SM__ask_older(c));
  EXPECT_TRUE(reports.empty());
  SM_attach_to_same_mark(nullptr, a);
  EXPECT_TRUE(reports.empty());

  void* p = SM_alloc_persistent(8);
  SM_attach_to_same_mark(p, a);
  EXPECT_EQ(SM_err_persistent_block, last_code());
  EXPECT_EQ(p, reports.back().address);
  SM_attach_to_same_mark(a, p);
  EXPECT_EQ(SM_err_persistent_block, last_code());
  EXPECT_EQ(p, reports.back().address);
  SM_free(b);
  SM_attach_to_same_mark(b, a);
  EXPECT_EQ(SM_err_free_block, last_code());
  EXPECT_EQ(0, SM_validate_all());
}

// Blocks of the given sizes, one after the other in a new area of its own.
std::vector<void*> blocks_in_new_area(const char* name, std::initializer_list<size_t> sizes,
                                      int* area) {
  *area = SM_create_area(name, 1 << 20);
  std::vector<void*> v;
  for (size_t s : sizes) v.push_back(SM_alloc_in_area(*area, s));
  return v;
}

TEST_F(SmTest, BigListKeepsTheSmallerOfItsFirstTwoInFront) {
  int a;
  // Free blocks of 1000, 600 and 2000 bytes separated by live guards.
  const std::vector<void*> v = blocks_in_new_area("big", {1000, 8, 600, 8, 2000, 8}, &a);
  SM_free(v[0]);
  SM_free(v[2]);
  SM_free(v[4]);
  const SM__list_head_s& head = SM__ask_area_record(a)->heads[SM__BIG_LIST];
  // The chunk's remainder came first; each insertion keeps the smaller of the first two ahead.
  const char* first = static_cast<const char*>(head.next);
  const char* second = static_cast<const char*>(pointer_at(first, 0));
  EXPECT_LE(word(first, -4), word(second, -4));
  EXPECT_EQ(v[2], first);
  // An exact fit among the first blocks is preferred to a larger one.
  void* again = SM_alloc_in_area(a, 2000);
  EXPECT_EQ(v[4], again);
  EXPECT_EQ(0, SM_validate_all());
}

// An allocation whose size list 33 was seen not to hold skips the exact-fit search, until a
// block of that size joins the list: then the exact fit is taken again before a larger block
// that lies ahead of it.
TEST_F(SmTest, ExactFitIsFoundAgainAfterItsSizeWasSeenAbsent) {
  int a;
  const std::vector<void*> v = blocks_in_new_area("absent", {1000, 8, 300, 8, 3000, 8}, &a);
  SM_free(v[2]);
  // The list is the 300-byte block and the chunk's remainder: no 1000-byte block, seen whole.
  void* from_remainder = SM_alloc_in_area(a, 1000);
  ASSERT_NE(nullptr, from_remainder);
  EXPECT_NE(0u, SM__ask_area_record(a)->big.absent);
  // Freed between live guards, the 1000- and the 3000-byte blocks join the list unmerged, each
  // behind the 300-byte block at the front: the 3000 bytes come first.
  SM_free(v[0]);
  SM_free(v[4]);
  EXPECT_EQ(0u, SM__ask_area_record(a)->big.absent);
  EXPECT_EQ(v[0], SM_alloc_in_area(a, 1000));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// The block the allocation rule names for a size word w on list 33: an exact fit among its first
// 25 blocks, else the first block that is an exact fit or leaves a whole block over.
const void* block_the_rule_names(const SM__area_s& a, uint32_t w) {
  const void* head = &a.heads[SM__BIG_LIST];
  int seen = 0;
  for (const void* b = a.heads[SM__BIG_LIST].next; b != head; b = pointer_at(b, 0), ++seen) {
    if (seen == 25) break;
    if (uint32_t(word(b, -4)) == w) return b;
  }
  for (const void* b = a.heads[SM__BIG_LIST].next; b != head; b = pointer_at(b, 0)) {
    const uint32_t s = uint32_t(word(b, -4));
    if (s == w || s >= w + M) return b;
  }
  return nullptr;
}

// Allocations of a few sizes on list 33, freed in random order among live guards, so that the
// list grows long, sizes recur and fail in a row: every allocation takes exactly the block
// that the rule names, whatever the list 33 search aids have learnt.
TEST_F(SmTest, BigListAllocationsTakeTheBlockTheRuleNames) {
  const int a = SM_create_area("rule", 1 << 20);
  std::mt19937 rng(5);
  const size_t sizes[] = {300, 304, 1000, 1008, 2000, 4000};
  std::vector<void*> live;
  int checked = 0;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || (live.size() < 300 && rng() % 2 == 0)) {
      const size_t n = sizes[rng() % 6];
      const uint32_t w = uint32_t(block_of(n) - 8);
      const void* named = block_the_rule_names(area(a), w);
      void* p = SM_alloc_in_area(a, n);
      ASSERT_NE(nullptr, p);
      if (named != nullptr) {
        ASSERT_EQ(named, p) << "step " << step;
        ++checked;
      }
      live.push_back(p);
      ASSERT_NE(nullptr, SM_alloc_in_area(a, 8));  // a guard, never freed
    } else {
      const size_t i = rng() % live.size();
      SM_free(live[i]);
      live[i] = live.back();
      live.pop_back();
    }
  }
  EXPECT_GT(checked, 5000);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// A size whose block lies deep in list 33 while a larger block ahead serves it: once a search
// has seen the first 25 blocks without it, alloc and free cycles leave those blocks as they
// were and the search is not made again; each allocation still takes the block the rule names,
// and a block of that size joining the list in front is taken at once.
TEST_F(SmTest, ExactSearchOfAClearFrontOfList33IsNotRepeated) {
  const int a = SM_create_area("clear", 1 << 20);
  auto alloc = [&](size_t n) {
    void* p = SM_alloc_in_area(a, n);
    EXPECT_NE(nullptr, SM_alloc_in_area(a, 8));  // a guard, never freed
    return p;
  };
  void* deep = alloc(1000);
  void* spare = alloc(1000);
  std::vector<void*> front;
  for (int i = 0; i < 30; ++i) front.push_back(alloc(600));
  void* large = alloc(3000);
  SM_free(deep);
  for (void* p : front) SM_free(p);
  SM_free(large);
  const uint32_t w = uint32_t(block_of(1000) - 8);
  for (int i = 0; i < 100; ++i) {
    const void* named = block_the_rule_names(area(a), w);
    void* p = SM_alloc_in_area(a, 1000);
    ASSERT_EQ(named, p) << "cycle " << i;
    EXPECT_NE(deep, p);
    SM_free(p);
  }
  EXPECT_EQ(w, area(a).big.clear_size);
  EXPECT_GE(area(a).big.clear, 25u);
  // Behind the 600-byte block in front, the spare is among the first 25 and an exact fit.
  SM_free(spare);
  EXPECT_LT(area(a).big.clear, 25u);
  EXPECT_EQ(block_the_rule_names(area(a), w), spare);
  EXPECT_EQ(spare, SM_alloc_in_area(a, 1000));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// Blocks of an exact list come back last freed first, in both system areas, and a long run of
// allocations and frees there leaves every figure of the area where it was but the counts.
TEST_F(SmTest, ExactListsHandBackTheLastFreedBlockFirst) {
  for (int id : {SM_transient_area, SM_persistent_area}) {
    SCOPED_TRACE(id);
    auto get = [&](size_t n) { return id == 0 ? SM_alloc(n) : SM_alloc_persistent(n); };
    std::vector<void*> blocks;
    for (size_t n : {16, 16, 16, 40, 40, 200}) {
      blocks.push_back(get(n));
      ASSERT_NE(nullptr, get(8));  // a guard, never freed
    }
    for (void* p : blocks) SM_free(p);
    EXPECT_EQ(blocks[2], get(16));
    EXPECT_EQ(blocks[1], get(16));
    EXPECT_EQ(blocks[4], get(40));
    SM_free(blocks[2]);
    SM_free(blocks[1]);
    SM_free(blocks[4]);

    const SM__area_s before = area(id);
    void* head = SM__ask_transient_head();
    for (int i = 0; i < 10000; ++i) {
      const size_t n = i % 3 == 0 ? 16 : i % 3 == 1 ? 40 : 200;
      void* p = get(n);
      ASSERT_NE(nullptr, p);
      ASSERT_EQ(int(n), SM_length(p));
      std::memset(p, 0x33, n);
      SM_free(p);
    }
    EXPECT_EQ(before.allocs + 10000, area(id).allocs);
    EXPECT_EQ(before.frees + 10000, area(id).frees);
    EXPECT_EQ(before.requested, area(id).requested);
    EXPECT_EQ(before.block_bytes, area(id).block_bytes);
    EXPECT_EQ(std::max(before.max_requested, before.requested + 200), area(id).max_requested);
    EXPECT_EQ(head, SM__ask_transient_head());
    // Each cycle took the front block and put it back in front.
    EXPECT_EQ(blocks[1], get(16));
    EXPECT_EQ(blocks[2], get(16));
    EXPECT_EQ(blocks[0], get(16));
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// Options switched on after the start reach allocations and frees that an exact list serves:
// the taken block is validated and filled, the freed one filled, and check-on-free validates
// everything first.
TEST_F(SmTest, OptionsSetLaterReachBlocksOfTheExactLists) {
  auto* p = static_cast<unsigned char*>(SM_alloc_persistent(40));
  void* guard = SM_alloc_persistent(8);
  void* q = SM_alloc_persistent(40);
  ASSERT_NE(nullptr, SM_alloc_persistent(8));
  const ptrdiff_t R = ptrdiff_t(block_of(40));
  SM_free(p);
  EXPECT_FALSE(bytes_are(p, 2 * sizeof(void*), R - 8, 0xF9));

  // A damaged trailer of the free block on the list.
  const unsigned char was = byte_at(p, R - 8);
  poke(p, R - 8, was ^ 1);
  SM_set_option(SM_option_check, true);
  EXPECT_EQ(nullptr, SM_alloc_persistent(40));
  EXPECT_EQ(SM_err_bad_trailer, last_code());
  reports.clear();
  SM_set_check_on_free(true);
  SM_free(q);
  EXPECT_EQ(SM_err_bad_trailer, last_code());
  EXPECT_EQ(40, SM_length(q));  // still allocated: the free stopped at the validation
  poke(p, R - 8, was);
  SM_set_check_on_free(false);
  reports.clear();

  SM_set_option(SM_option_fill, true);
  SM_free(q);
  EXPECT_TRUE(bytes_are(q, 2 * sizeof(void*), R - 8, 0xF9));
  auto* again = static_cast<unsigned char*>(SM_alloc_persistent(40));
  EXPECT_EQ(q, again);
  EXPECT_TRUE(bytes_are(again, 0, 40, 0xF5));
  SM_free(again);
  SM_free(guard);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, SM_validate_all());
}

// With tracking on, a block that an exact list serves is registered, and its free forgets it.
TEST_F(SmTest, TrackingSeesBlocksOfTheExactLists) {
  void* p = SM_alloc_persistent(40);
  ASSERT_NE(nullptr, SM_alloc_persistent(8));
  SM_free(p);
  SM_start_resource_tracking(SM_persistent_area);
  void* again = SM_alloc_persistent(40);
  EXPECT_EQ(p, again);
  SM_track_frame_s frame{};
  SM_ask_top_allocators_in_area(1, &frame, SM_persistent_area);
  EXPECT_EQ(1, frame.n_blocks);
  EXPECT_EQ(40, frame.n_bytes);
  SM_free(frame.site);
  SM_free(again);
  SM_ask_top_allocators_in_area(1, &frame, SM_persistent_area);
  EXPECT_EQ(0, frame.n_blocks);
  SM_free(frame.site);
  SM_stop_resource_tracking(SM_persistent_area);
  EXPECT_TRUE(reports.empty());
}

TEST(SmOptions, LettersSetFlagsInOrder) {
  struct {
    const char* text;
    SM__options_s start;
    SM__options_s expected;
  } cases[] = {
      {"-C", {true, true, true, -1}, {false, false, false, -1}},
      {"-F", {true, true, true, -1}, {true, true, false, -1}},
      {"+T", {false, false, false, -1}, {false, false, false, 1}},
      {"-t", {false, false, false, -1}, {false, false, false, 0}},
      {"cPf", {false, false, false, -1}, {true, true, true, -1}},
      {"Pf", {false, false, false, -1}, {false, false, false, -1}},
      {"xyz", {true, false, true, -1}, {true, false, true, -1}},
      {"-x C", {true, true, true, -1}, {false, false, false, -1}},
      {"-Cc", {true, true, true, -1}, {true, false, false, -1}},
      {"-TT", {false, false, false, -1}, {false, false, false, 1}},
      {"", {true, false, false, -1}, {true, false, false, -1}},
  };
  for (const auto& c : cases) {
    SM__options_s o = c.start;
    SM__parse_options(c.text, &o);
    EXPECT_EQ(c.expected.check, o.check) << c.text;
    EXPECT_EQ(c.expected.pad, o.pad) << c.text;
    EXPECT_EQ(c.expected.fill, o.fill) << c.text;
    EXPECT_EQ(c.expected.tracking, o.tracking) << c.text;
  }
}

TEST(SmOptions, EnvironmentIsReadAtStart) {
  setenv("SM_OPTIONS", "-F+T", 1);
  MACH_init_module();
  MACH__checking_level = 1;
  ASSERT_TRUE(SM_init(recording_handler));
  EXPECT_TRUE(SM_ask_option(SM_option_check));
  EXPECT_TRUE(SM_ask_option(SM_option_pad));
  EXPECT_FALSE(SM_ask_option(SM_option_fill));
  EXPECT_TRUE(SM_ask_resource_tracking(0));
  reports.clear();
  SM_set_option(SM_option_check, false);
  EXPECT_FALSE(SM_ask_option(SM_option_pad));
  SM_set_option(SM_option_fill, true);
  EXPECT_FALSE(SM_ask_option(SM_option_fill));
  SM_set_option(static_cast<SM_option_t>(3), true);
  EXPECT_EQ(SM_err_bad_option, reports.back().code);
  EXPECT_EQ(3, reports.back().value);
  SM_exit();
  MACH__checking_level = 0;
  unsetenv("SM_OPTIONS");
}

TEST(SmStart, NothingWorksBeforeTheStartOrAfterTheStop) {
  EXPECT_EQ(SM_err_not_initialised, SM_validate(&reports));
  EXPECT_EQ(SM_err_not_initialised, SM_validate_all());
  // Without a handler: the message, then the error raised, never a null to go on with.
  for (const auto& use : std::vector<std::function<void()>>{
           [] { SM_alloc(10); }, [] { SM_alloc_persistent(10); },
           [] { SM_create_area("early", 0); }, [] { SM_string_copy("early"); }}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(SM_err_not_initialised, testkit::caught(use).code);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.rfind("ERROR: Storage Manager called when not initialised\n", 0)) << err;
  }
  reports.clear();
  ASSERT_TRUE(SM_init(recording_handler));
  EXPECT_FALSE(SM_init(recording_handler));
  EXPECT_FALSE(SM_exit());
  EXPECT_TRUE(SM_exit());
  EXPECT_FALSE(SM_exit());
  EXPECT_EQ(nullptr, SM_alloc(10));
  EXPECT_EQ(SM_err_not_initialised, reports.back().code);
  EXPECT_EQ(nullptr, SM_alloc_persistent(10));
  EXPECT_EQ(0, BSM__ask_start_count());
}

// A pointer into the middle of a block never validates; what it reports depends on the bytes
// that its "size word" would be.
TEST_F(SmTest, ValidationOfPointersThatAreNotBlocks) {
  char* p = static_cast<char*>(SM_alloc_persistent(64));
  void* keep = SM_alloc_persistent(8);
  struct {
    unsigned char fill;
    int code;
  } cases[] = {{0x00, SM_err_zero_size}, {0x41, SM_err_free_block}, {0xC3, SM_err_invalid_address}};
  for (const auto& c : cases) {
    std::memset(p, c.fill, 64);  // the caller's bytes, read as a block's header
    EXPECT_EQ(c.code, SM_validate(p + 16)) << int(c.fill);
  }
  EXPECT_EQ(SM_err_invalid_address, SM_validate(p + 3));
  alignas(8) char local[16] = {};
  EXPECT_EQ(SM_err_invalid_address, SM_validate(local + 8));
  EXPECT_EQ(0, SM_validate(p));
  SM_free(p);
  EXPECT_EQ(SM_err_free_block, SM_validate(p));
  SM_free(keep);
}

TEST_F(SmTest, FullValidationFindsABrokenFreeList) {
  void* a = SM_alloc_persistent(40);
  void* b = SM_alloc_persistent(40);
  void* c = SM_alloc_persistent(40);
  ASSERT_NE(nullptr, c);
  SM_free(b);
  EXPECT_EQ(0, SM_validate_all());
  void* saved = pointer_at(b, sizeof(void*));
  void* bogus = nullptr;
  poke_bytes(b, sizeof(void*), &bogus, sizeof bogus);
  reports.clear();
  EXPECT_EQ(SM_err_free_chain_corrupt, SM_validate_all());
  poke_bytes(b, sizeof(void*), &saved, sizeof saved);
  EXPECT_EQ(0, SM_validate_all());
  // A block that claims to be free while still counted as live.
  const int32_t sw = word(a, -4);
  const int32_t free_word = int32_t(block_of(40) - 8);
  poke_bytes(a, -4, &free_word, 4);
  reports.clear();
  EXPECT_NE(0, SM_validate_all());
  poke_bytes(a, -4, &sw, 4);
  EXPECT_EQ(0, SM_validate_all());
}

TEST_F(SmTest, BlockOfTheEndMarkersLengthIsNotTakenForAChunkEnd) {
  // A stored length of 234567 gives the size word -234567, the chunk markers' value.
  const int a = SM_create_area("marker", 1 << 20);
  void* p = SM_alloc_in_area(a, 1000);
  void* q = SM_alloc_in_area(a, 234567);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(-234567, word(q, -4));
  void* r = SM_alloc_in_area(a, 100);
  ASSERT_NE(nullptr, r);
  SM_free(p);
  EXPECT_TRUE(BSM_valid_address(q));
  EXPECT_EQ(0, SM_validate_all());
  EXPECT_EQ(234567, SM_length(q));
  EXPECT_TRUE(reports.empty());
}

#ifdef SM__POISONING
// In the sanitizer build a stray access traps at once, in every kind of area and whatever pad
// the length leaves: a write one byte past a block, and a read after the free.
void start_checked(int level) {
  MACH_init_module();
  MACH__checking_level = level;
  SM_init_module();
}
char* block_in(int kind, size_t n) {
  if (kind == 0) return static_cast<char*>(SM_alloc(n));
  if (kind == 1) return static_cast<char*>(SM_alloc_persistent(n));
  return static_cast<char*>(SM_alloc_in_area(SM_create_area("poisoned", 0), n));
}

TEST(SmPoisoningDeathTest, AWriteOneBytePastABlockTraps) {
  for (int level : {0, 1})
    for (int kind : {0, 1, 2})
      for (size_t n : {size_t(1), size_t(8), size_t(13), size_t(16), size_t(100)}) {
        SCOPED_TRACE(std::to_string(level) + " " + std::to_string(kind) + " " + std::to_string(n));
        EXPECT_DEATH(
            {
              start_checked(level);
              volatile char* p = block_in(kind, n);
              p[n] = 1;
            },
            "AddressSanitizer: use-after-poison");
      }
}

TEST(SmPoisoningDeathTest, AReadAfterFreeTraps) {
  for (int level : {0, 1})
    for (int kind : {0, 1, 2})
      for (size_t n : {size_t(8), size_t(100), size_t(70000)}) {
        SCOPED_TRACE(std::to_string(level) + " " + std::to_string(kind) + " " + std::to_string(n));
        EXPECT_DEATH(
            {
              start_checked(level);
              char* keep = block_in(kind, 32);  // the chunk stays
              volatile char* p = block_in(kind, n);
              SM_free(const_cast<char*>(p));
              std::printf("%d\n", p[n / 2] + (keep != nullptr));
            },
            "AddressSanitizer: use-after-poison");
      }
}

// What the caller owns stays usable to the last byte, through growth and shrinking in place.
TEST(SmPoisoning, EveryByteACallerOwnsIsUsable) {
  start_checked(1);
  for (int kind : {0, 1})
    for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(64), size_t(1000)}) {
      char* p = block_in(kind, n);
      std::memset(p, 'a', n);
      p = static_cast<char*>(kind == 0 ? SM_realloc(p, n + 5) : SM_realloc_persistent(p, n + 5));
      std::memset(p, 'b', n + 5);
      p = static_cast<char*>(kind == 0 ? SM_realloc(p, 1) : SM_realloc_persistent(p, 1));
      p[0] = 'c';
      SM_free(p);
    }
  EXPECT_EQ(0, SM_validate_all());
  SM_exit_module();
}
#endif

}  // namespace
