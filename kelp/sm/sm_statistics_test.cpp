// Statistics, histograms, top allocators, the block-storage report with the address space, and
// memory pressure. Reports are compared with texts written out here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"
#include "testkit/kelp_test.h"

namespace {

using Kez::Error::Exception;

using testkit::raised_quietly;
using testkit::stream_text;

// Adds report() to the logged-storage fixture, whose log_ stream several tests read back. Tests
// note the log's length first and compare just the text written after that point.
class StatisticsTest : public testkit::LoggedStorageTest {
 protected:
  // What a report function writes, through fprintf into a file of its own.
  template <class F>
  static std::string report(F f) {
    // Each call writes to a fresh temporary file, so the text returned holds nothing but what f
    // wrote, and the log stays out of it.
    FILE* file = std::tmpfile();
    f(file);
    std::string text = stream_text(file);
    std::fclose(file);
    return text;
  }
};

/* ---- counters ---- */

TEST_F(StatisticsTest, HalvesAndAreas) {
  // The totals cover every area, including those that existed before this test, so the checks
  // compare differences between two snapshots rather than absolute values.
  SM_statistics_s before;
  SM_ask_statistics(&before);
  const int a = SM_create_area("Counted A", 1000);
  const int b = SM_create_area("Counted B", 1000);
  void* t = SM_alloc(10);
  // This block is freed before area b allocates anything. Area a peaks at 100 and b at 50, yet the
  // two are never in use together, which is what separates the sum of peaks from the peak of the
  // sum.
  void* p = SM_alloc_in_area(a, 100);
  SM_free(p);
  p = SM_alloc_in_area(b, 50);
  SM_free(p);
  // Stays allocated across the snapshot: it supplies the 24 persistent bytes, the third allocation
  // without a matching free, and leaves b's peak at 50.
  void* kept = SM_alloc_in_area(b, 24);
  SM_statistics_s after;
  SM_ask_statistics(&after);
  EXPECT_EQ(before.transient_bytes_in_use + 10, after.transient_bytes_in_use);
  EXPECT_EQ(before.persistent_bytes_in_use + 24, after.persistent_bytes_in_use);
  EXPECT_EQ(before.persistent_allocs + 3, after.persistent_allocs);
  EXPECT_EQ(before.persistent_frees + 2, after.persistent_frees);
  // The sum of the areas' peaks (100 + 50), not the peak of the sum (100).
  EXPECT_EQ(before.persistent_max_bytes_in_use + 150, after.persistent_max_bytes_in_use);
  EXPECT_GT(after.persistent_bytes_from_BSM, before.persistent_bytes_from_BSM);

  SM_statistics_s area;
  SM_ask_area_statistics(b, &area);
  EXPECT_EQ(24u, area.persistent_bytes_in_use);
  // Area b saw two allocations, of 50 and 24 bytes; the one of 100 belongs to area a.
  EXPECT_EQ(2u, area.persistent_allocs);
  EXPECT_EQ(0u, area.transient_allocs);
  SM_ask_area_statistics(SM_transient_area, &area);
  EXPECT_EQ(0u, area.persistent_allocs);
  EXPECT_EQ(after.transient_bytes_in_use, area.transient_bytes_in_use);
  // The struct still holds the transient area's figures, at least the 10 bytes of t, so the zero
  // checked next shows that the failing call cleared it before raising.
  EXPECT_EQ(SM_err_bad_area, raised_quietly([&] { SM_ask_area_statistics(77, &area); }));
  EXPECT_EQ(0u, area.transient_bytes_in_use);  // zeroed
  SM_free(kept);
  SM_free(t);
}

// The expected figures come from a snapshot taken just before the report, so nothing between the
// two may allocate or free storage-manager memory, or the numbers would differ.
TEST_F(StatisticsTest, StatisticsPartLabelsInOrder) {
  SM_statistics_s s;
  SM_ask_statistics(&s);
  const std::string text =
      report([](FILE* f) { SM__custom_print_statistics_part(f, std::fprintf); });
  auto line = [](const char* label, uint64_t v) {
    return std::string("# ") + label + " " + std::to_string(v) + "\n";
  };
  std::string want = "Storage manager statistics\n==========================\n";
  want += line("persistent max bytes in use", s.persistent_max_bytes_in_use) +
          line("persistent bytes in use", s.persistent_bytes_in_use) +
          line("persistent bytes with overhead", s.persistent_bytes_with_overhead) +
          line("persistent max bytes from BSM", s.persistent_max_bytes_from_BSM) +
          line("persistent bytes from BSM", s.persistent_bytes_from_BSM) +
          line("persistent allocs", s.persistent_allocs) +
          line("persistent frees", s.persistent_frees) +
          line("transient max bytes in use", s.transient_max_bytes_in_use) +
          line("transient bytes in use", s.transient_bytes_in_use) +
          line("transient bytes with overhead", s.transient_bytes_with_overhead) +
          line("transient max bytes from BSM", s.transient_max_bytes_from_BSM) +
          line("transient bytes from BSM", s.transient_bytes_from_BSM) +
          line("transient allocs", s.transient_allocs) + line("transient frees", s.transient_frees);
  want += "Area 0 SM system transient area\n======================\n";
  // Position 0 means the report opens with the totals, and that the heading of area 0 follows them
  // directly.
  EXPECT_EQ(0u, text.find(want)) << text;
  // Area 1 with allocations shows six persistent lines, without the peak of bytes in use.
  const size_t area1 = text.find("Area 1 SM system persistent area\n======================\n");
  ASSERT_NE(std::string::npos, area1);
  // Cutting the text at area 1 keeps the totals out of the search; they contain the "persistent
  // max bytes in use" label that must be missing here.
  const std::string rest = text.substr(area1);
  if (s.persistent_allocs != 0) {
    EXPECT_EQ(std::string::npos, rest.find("# persistent max bytes in use"));
    // The blank after the label makes a value follow it directly.
    EXPECT_NE(std::string::npos, rest.find("# persistent bytes in use "));
  }
}

/* ---- histograms ---- */

TEST_F(StatisticsTest, BadTypeAndStateLeaveMaxAtMinusOne) {
  const int limits[] = {0, 8};
  // Starts with non-zero counts, and max with 0, so the checks show that the failing call itself
  // wrote the zeros and the -1, which reads as UINT64_MAX in an unsigned variable.
  uint64_t counts[2] = {5, 5};
  uint64_t max = 0;
  EXPECT_EQ(SM_err_bad_type, raised_quietly([&] {
              SM_ask_current_usage(2, limits, counts, &max, SM_type_null, SM_state_both);
            }));
  EXPECT_EQ(UINT64_MAX, max);
  EXPECT_EQ(0u, counts[0] + counts[1]);
  EXPECT_EQ(SM_err_bad_state, raised_quietly([&] {
              SM_ask_current_usage(2, limits, counts, &max, SM_type_all, SM_state_t(4));
            }));
  EXPECT_EQ(UINT64_MAX, max);
  EXPECT_EQ(SM_err_bad_area, raised_quietly([&] {
              SM_ask_area_current_usage(55, 2, limits, counts, &max, SM_state_both);
            }));
}

TEST_F(StatisticsTest, EmptyHistogramsPrintTheRangeZeroToZero) {
  // With no blocks, each of the four histograms, fine and coarse for memory in use and then for
  // free memory, shrinks to a single range ending at the maximum, 0. The fine and coarse texts
  // therefore look the same.
  const int area = SM_create_area("Empty", 1000);
  const std::string text =
      report([&](FILE* f) { SM_custom_print_area_statistics(f, std::fprintf, area); });
  EXPECT_EQ(
      "Empty in use memory\n"
      "      0-      0:    0\n"
      "\n"
      "Empty in use memory\n"
      "      0-      0:    0\n"
      "\n"
      "Empty free memory\n"
      "      0-      0:    0\n"
      "\n"
      "Empty free memory\n"
      "      0-      0:    0\n"
      "\n",
      text);
}

TEST_F(StatisticsTest, FineAndCoarseHistogramsOfKnownBlocks) {
  const int area = SM_create_area("Known", 1000);
  for (size_t size : {1, 5, 8, 100, 300}) ASSERT_NE(nullptr, SM_alloc_in_area(area, size));
  // Each limit is the lower bound of its entry: sizes 4 to 7, 8 to 99, and 100 upwards. The last
  // entry has no upper bound, so 300 is counted there.
  const int limits[] = {4, 8, 100};
  uint64_t counts[3];
  uint64_t max = 0;
  SM_ask_area_current_usage(area, 3, limits, counts, &max, SM_state_allocated);
  EXPECT_EQ(300u, max);
  EXPECT_EQ(1u, counts[0]);  // 5 (1 is below the first limit)
  EXPECT_EQ(1u, counts[1]);  // 8
  EXPECT_EQ(2u, counts[2]);  // 100 and 300

  const std::string text =
      report([&](FILE* f) { SM_custom_print_area_statistics(f, std::fprintf, area); });
  // The fine histogram: 63 entries of four bytes, four to a line, then the last up to max.
  const std::string fine_start =
      "Known in use memory\n"
      "      0-      3:    1       4-      7:    1       8-     11:    1      12-     15:    0 \n"
      "     16-     19:    0      20-     23:    0      24-     27:    0      28-     31:    0 \n";
  // The line with the block of 100 bytes, which falls in 100-103.
  const std::string fine_end =
      "     96-     99:    0     100-    103:    1     104-    107:    0     108-    111:    0 \n";
  // The 63 narrow entries cover 0 to 251. The 64th begins at 252 and stretches to the largest
  // block, 300, which it counts. As the last entry of the histogram it has no trailing blank.
  const std::string fine_last =
      "    240-    243:    0     244-    247:    0     248-    251:    0     252-    300:    1\n"
      "\n";
  // From 4 upwards the ranges double in width, and the last one is cut at the maximum: 256-300
  // instead of 256-511. The sizes 1, 5, 8, 100 and 300 each land in a different range.
  const std::string coarse =
      "Known in use memory\n"
      "      0-      3:    1       4-      7:    1       8-     15:    1      16-     31:    0 \n"
      "     32-     63:    0      64-    127:    1     128-    255:    0     256-    300:    1\n"
      "\n";
  ASSERT_EQ(0u, text.find(fine_start)) << text;
  EXPECT_NE(std::string::npos, text.find(fine_end));
  const size_t coarse_at = text.find(coarse);
  ASSERT_NE(std::string::npos, coarse_at) << text;
  // The coarse histogram must begin right where the fine one ends, with no other text between
  // them.
  EXPECT_EQ(coarse_at, text.find(fine_last) + fine_last.size());
  // 15 full lines of four 22-byte entries (two of them in fine_start), then the last line.
  EXPECT_EQ(fine_start.size() + 13 * (4 * 22 + 1), text.find(fine_last));
  EXPECT_NE(std::string::npos, text.find("Known free memory\n", coarse_at));
}

/* ---- byte formatting ---- */

TEST(Statistics, CountsAndBytesFormatting) {
  // The unit changes at 10,240 bytes and again above 102,400kb. Larger units drop the remainder:
  // 104857600 + 1024 bytes are 102,401kb, a little over 100Mb, and print as 100Mb.
  const std::pair<uint64_t, const char*> bytes[] = {
      {0, "0b"},
      {512, "512b"},
      {10239, "10239b"},
      {10240, "10kb"},
      {uint64_t(12345) * 1024, "12,345kb"},
      {104857600, "102,400kb"},
      {104857600 + 1024, "100Mb"},
      {uint64_t(1) << 47, "134,217,728Mb"},
  };
  // Large enough for the longest count: UINT64_MAX has 20 digits and 6 commas, 27 bytes with the
  // terminator.
  char buffer[32];
  for (const auto& [value, text] : bytes)
    EXPECT_STREQ(text, BSM__format_bytes(value, buffer, sizeof buffer)) << value;
  const std::pair<uint64_t, const char*> counts[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& [value, text] : counts)
    EXPECT_STREQ(text, BSM__format_count(value, buffer, sizeof buffer)) << value;
  // Right-aligned in its buffer; a value that does not fit starts with "?".
  char small[6];
  // "123" and its terminator take four of the six bytes, so the text starts at offset 2. Callers
  // must use the returned pointer, not the start of the buffer.
  EXPECT_EQ(small + 2, BSM__format_count(123, small, sizeof small));
  EXPECT_EQ(small, BSM__format_count(1234, small, sizeof small));
  EXPECT_STREQ("1,234", small);
  // "12,345" would need seven bytes with its terminator. The low-order characters are kept and the
  // first byte becomes the "?" mark.
  const char* cut = BSM__format_count(12345, small, sizeof small);
  EXPECT_EQ(small, cut);
  EXPECT_STREQ("?,345", cut);
}

/* ---- top allocators ---- */

template <int N>
__attribute__((noinline)) void* alloc_at_site(int area, size_t n) {
  void* p = SM_alloc_in_area(area, n);
  // Work placed after the call keeps the compiler from turning it into a tail jump, which would
  // take this function's frame off the stack. Together with noinline this gives each N a call site
  // of its own.
  __asm__ volatile("" ::: "memory");
  return p;
}

// Expands the indices 0 to N-1 into pointers to as many distinct functions, so that a loop can
// allocate from many different sites.
template <size_t... I>
std::vector<void* (*)(int, size_t)> site_table(std::index_sequence<I...>) {
  return {&alloc_at_site<int(I)>...};
}

TEST_F(StatisticsTest, TopAllocatorsBySizeThenBlocksThenText) {
  const int area = SM_create_area("Top", 1000);
  // Tracking starts before the first allocation, so that every block below is recorded with its
  // site.
  SM_start_resource_tracking(area);
  const auto sites = site_table(std::make_index_sequence<5>());
  // Sites 0 and 2 both reach 300 bytes, with 3 and 2 blocks, so the block count decides their
  // order. Sites 3 and 4 tie on both figures, which leaves the text to decide.
  for (int i = 0; i < 3; ++i) sites[0](area, 100);
  sites[1](area, 500);
  for (int i = 0; i < 2; ++i) sites[2](area, 150);
  sites[3](area, 40);
  sites[4](area, 40);
  // More entries than the five sites, so the unused ones can be checked as well.
  SM_track_frame_s frames[7];
  SM_ask_top_allocators_in_area(7, frames, area);
  // The two 40-byte rows name no site, because their order depends on the text of the call stacks;
  // that order is checked after the loop.
  const struct {
    int blocks, bytes;
    const char* site;
  } want[] = {{1, 500, "alloc_at_site<1>"},
              {3, 300, "alloc_at_site<0>"},
              {2, 300, "alloc_at_site<2>"},
              {1, 40, nullptr},
              {1, 40, nullptr},
              {0, 0, nullptr}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].blocks, frames[i].n_blocks);
    EXPECT_EQ(want[i].bytes, frames[i].n_bytes);
    if (want[i].site != nullptr) {
      ASSERT_NE(nullptr, frames[i].site);
      EXPECT_NE(nullptr, std::strstr(frames[i].site, want[i].site)) << frames[i].site;
    }
  }
  EXPECT_EQ(nullptr, frames[5].site);
  // Equal bytes and blocks: the text in descending byte order.
  EXPECT_GT(std::strcmp(frames[3].site, frames[4].site), 0);
  // The site texts belong to the caller, who releases them with SM_free. Unused entries hold a
  // null site and are passed to it too.
  for (SM_track_frame_s& f : frames) SM_free(f.site);

  // The report of the same sites, to the log.
  SM_ask_top_allocators_in_area(7, frames, area);
  std::string want_text =
      "\n****************************\n* Reporting top allocators *\n"
      "****************************\n\n";
  for (SM_track_frame_s& f : frames) {
    // Entries are sorted by size, so the first one with no bytes marks the end of the list.
    if (f.n_bytes == 0) break;
    std::string site = f.site;
    // Indents each line of the site by four blanks: "a\nb\n" becomes "    a\n    b\n".
    for (size_t at = 0, end; (end = site.find('\n', at)) != std::string::npos; at = end + 1)
      want_text += "    " + site.substr(at, end - at) + "\n";
    want_text +=
        " " + std::to_string(f.n_blocks) + " blocks (" + std::to_string(f.n_bytes) + " bytes)\n\n";
  }
  for (SM_track_frame_s& f : frames) SM_free(f.site);
  want_text +=
      "\n****************************\n* End top allocators report*\n"
      "****************************\n\n";
  const size_t before = stream_text(log_).size();
  SM_lprint_top_allocators_in_area(area);
  EXPECT_EQ(want_text, stream_text(log_).substr(before));

  // Forgetting the live resources starts the reports afresh.
  SM_zero_area_allocators(area);
  SM_ask_top_allocators_in_area(7, frames, area);
  EXPECT_EQ(0, frames[0].n_bytes);
  EXPECT_EQ(SM_err_bad_type, raised_quietly([] { SM_zero_allocators(SM_type_null); }));
}

TEST_F(StatisticsTest, AtMostTwoHundredSitesPerArea) {
  const int area = SM_create_area("Capped", 1000);
  SM_start_resource_tracking(area);
  // One site more than the limit of 200, each with a single one-byte block.
  const auto sites = site_table(std::make_index_sequence<201>());
  for (auto site : sites) site(area, 1);
  std::vector<SM_track_frame_s> frames(300);
  SM_ask_top_allocators_in_area(300, frames.data(), area);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(1, frames[size_t(i)].n_blocks) << i;
    EXPECT_NE(nullptr, frames[size_t(i)].site) << i;
  }
  // With entry 199 filled and entry 200 empty, exactly 200 sites were reported although the array
  // has room for 300.
  EXPECT_EQ(0, frames[200].n_blocks);
  EXPECT_EQ(nullptr, frames[200].site);
  for (SM_track_frame_s& f : frames) SM_free(f.site);
  // By type: the persistent areas with tracking on, here only this one.
  SM_ask_top_allocators(300, frames.data(), SM_type_persistent);
  EXPECT_EQ(1, frames[199].n_blocks);
  EXPECT_EQ(0, frames[200].n_blocks);
  for (SM_track_frame_s& f : frames) SM_free(f.site);
}

TEST_F(StatisticsTest, TopTransientUsersWithTrackingOffShowOnlyTheFrame) {
  // The report is expected to show a total of 10, so this must be the one transient block in use
  // when it runs.
  void* p = SM_alloc(10);
  const size_t before = stream_text(log_).size();
  ::testing::internal::CaptureStdout();
  SM_print_top_transient_users(5);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  const std::string want =
      "\n"
      "*******************************************\n"
      "* Reporting top users of Transient Memory\n"
      "* (These are often memory leaks!!)\n"
      "* Total transient bytes in use: 10 \n"
      "*******************************************\n"
      "\n"
      "***************************************\n"
      "* End top transient allocators report\n"
      "***************************************\n"
      "\n";
  EXPECT_EQ(want, screen);
  // The same text goes to standard output and to the log.
  EXPECT_EQ(want, stream_text(log_).substr(before));
  // Freed before the terse line is printed, which expects 0 transient bytes.
  SM_free(p);

  ::testing::internal::CaptureStdout();
  SM_print_terse_statistics();
  SM_statistics_s s;
  SM_ask_statistics(&s);
  EXPECT_EQ("Storage manager, bytes in use: " + std::to_string(s.persistent_bytes_in_use) +
                " persistent 0 transient\n",
            ::testing::internal::GetCapturedStdout());
}

/* ---- block storage report, address space and pressure ---- */

struct Region {
  // The end is exclusive, so neighbouring regions share a boundary value.
  uintptr_t base, end;
  BSM__region_state_t state;
  const char* perms;
  std::string path;
};
// Kept at namespace scope because synthetic_walk has no parameter for it; the data argument
// belongs to whoever asked for the walk.
std::vector<Region> synthetic_space;

// Stands in for the walk over the real address space. It visits the regions in the order listed,
// cut to the range from..to, with to exclusive.
bool synthetic_walk(uintptr_t from, uintptr_t to, BSM__region_fn_t fn, void* data) {
  for (const Region& r : synthetic_space) {
    if (r.end <= from || r.base >= to) continue;
    BSM__region_s region{};
    // Cuts the region to the range asked for: with from at 0x20000, the region 0x10000-0x30000 is
    // handed over as base 0x20000 and size 0x10000.
    region.base = r.base < from ? from : r.base;
    region.size = (r.end > to ? to : r.end) - region.base;
    region.state = r.state;
    std::strncpy(region.perms, r.perms, 4);
    // Points into synthetic_space, so the pointer holds only until that vector changes.
    region.path = r.path.c_str();
    // A false result from the callback ends the walk early, which still counts as success.
    if (!fn(&region, data)) break;
  }
  return true;
}
// The last address itself, not one past it: 4 GiB less one.
uintptr_t synthetic_highest() { return (uintptr_t(1) << 32) - 1; }

std::string self_path() {
  char path[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it. On failure the result is an
  // empty path.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  return path;
}

// Zero makes fake_private_bytes report failure, as a source that cannot measure would.
uint64_t fake_private = 0;
bool fake_private_bytes(uint64_t* bytes) {
  *bytes = fake_private;
  return fake_private != 0;
}

TEST(Statistics, BlockStorageReportOverASyntheticAddressSpace) {
  constexpr uintptr_t K = 1024;
  // The regions cover 4 GiB without gaps. The executable's own path makes two of them images,
  // 128kb + 32kb = 160kb. The file that is not loaded counts as mapped, while the reserved region
  // and the heap make up the private 1,024kb + 64kb = 1,088kb.
  synthetic_space = {
      {0, 0x10000, BSM__region_free, "", ""},
      {0x10000, 0x30000, BSM__region_committed, "r-xp", self_path()},
      {0x30000, 0x38000, BSM__region_committed, "rw-p", self_path()},
      {0x38000, 0x50000, BSM__region_free, "", ""},
      {0x50000, 0x150000, BSM__region_reserved, "---p", ""},
      {0x150000, 0x160000, BSM__region_committed, "rw-s", "/tmp/data.bin"},
      {0x160000, 0x170000, BSM__region_committed, "rw-p", "[heap]"},
      {0x170000, uintptr_t(1) << 32, BSM__region_free, "", ""},
  };
  // Starts from a copy of the default table, so the entries not replaced here keep working. The
  // copy is local and must be uninstalled before the test returns.
  BSM__os_table_s table = *BSM__ask_default_os_table();
  table.highest_user_address = synthetic_highest;
  table.walk = synthetic_walk;
  const BSM__os_table_s* previous = BSM__set_os_table(&table);

  FILE* file = std::tmpfile();
  BSM_custom_print_statistics(file, std::fprintf);
  const std::string text = stream_text(file);
  std::fclose(file);
  // The free regions add up to 4,192,992kb, or 4,094.7Mb, and print as 4,094Mb because the
  // fraction is dropped. The zero counters require block storage to be unused when the report
  // runs.
  EXPECT_EQ(
      "Basic Storage Manager statistics\n"
      "================================\n"
      "bytes in use: 0 (max 0), n_allocs: 0, n_frees: 0, overhead: 0 \n"
      "\n"
      "Pool BSM default pool, id 0\n"
      "============================\n"
      "n_allocs: 0, n_frees: 0, n_bytes: 0 (max 0), n_blocks: 0 (max 0), overhead: 0\n"
      "\n"
      "Windows address space information\n"
      "=================================\n"
      "     4  commit regions containing 288kb\n"
      "     1 reserve regions containing 1,024kb\n"
      "     3    free regions containing 4,094Mb (max block 4,094Mb)\n"
      "                usable free space 4,094Mb\n"
      "4,096Mb of address space\n"
      "     2   image regions containing 160kb\n"
      "     1  mapped regions containing 64kb\n"
      "     2 private regions containing 1,088kb\n",
      text);

  // The usage query: reserved and read-only or executable image bytes, measured once, and the
  // private bytes of each call.
  BSM__set_private_bytes_source(fake_private_bytes);
  // Drops any earlier measurement, so that the next query walks the synthetic regions.
  BSM__forget_address_usage();
  fake_private = 10 * K * K;
  uint64_t total = 0, used = 0;
  BSM_get_process_address_usage(&total, &used);
  EXPECT_EQ((uint64_t(1) << 32) - 1, total);
  // 1,024kb reserved, 128kb of executable image and 10Mb private. The writable image region of
  // 32kb is not added.
  EXPECT_EQ(0x100000u + 0x20000u + fake_private, used);
  synthetic_space.clear();  // not walked again
  fake_private = 20 * K * K;
  BSM_get_process_address_usage(&total, &used);
  EXPECT_EQ(0x100000u + 0x20000u + fake_private, used);
  fake_private = 0;
  BSM_get_process_address_usage(&total, &used);
  // When the private bytes cannot be read, usage is given as 0 rather than as the cached part
  // alone. The pressure rule treats 0 as unmeasured.
  EXPECT_EQ(0u, used);
  // Both hooks are process-wide, so they are put back for the tests that follow.
  BSM__set_private_bytes_source(nullptr);
  BSM__set_os_table(previous);
}

// The real address space: every region of a loaded ELF file is an image, whatever name the
// loader knows it by (libc is /lib/... to the loader and /usr/lib/... in the list on a merged
// /usr). The expectation is read from the list's own device and inode fields: the files that
// have executable code mapped, and the vDSO.
TEST(Statistics, RegionsOfLoadedLibrariesAreImagesInTheRealProcess) {
  struct Line {
    uint64_t start, end;
    std::string perms, device, path;
    unsigned long inode;
  };
  // The whole list is read before any line is judged, because a file's executable mapping may come
  // after its other mappings.
  std::vector<Line> lines;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  ASSERT_NE(nullptr, maps);
  char text[PATH_MAX + 256];
  while (std::fgets(text, sizeof text, maps) != nullptr) {
    Line l;
    char perms[8], device[32];
    int path_at = 0;
    unsigned long long offset = 0;
    // The count is 6 because %n is not included in it. The blank before %n also skips the newline,
    // so a line without a path leaves path_at at the end of the text and the path empty.
    ASSERT_EQ(6, std::sscanf(text, "%" SCNx64 "-%" SCNx64 " %7s %llx %31s %lu %n", &l.start, &l.end,
                             perms, &offset, device, &l.inode, &path_at))
        << text;
    l.perms = perms;
    l.device = device;
    l.path = text + path_at;
    if (!l.path.empty() && l.path.back() == '\n') l.path.pop_back();
    lines.push_back(l);
  }
  std::fclose(maps);
  std::vector<std::pair<std::string, unsigned long>> executable_files;
  for (const Line& l : lines)
    if (l.inode != 0 && l.perms[2] == 'x') executable_files.emplace_back(l.device, l.inode);
  uint64_t expected = 0, c_library = 0;
  for (const Line& l : lines) {
    // Mappings above the highest user address are left out of the expected sum.
    if (l.start > BSM__ask_default_os_table()->highest_user_address()) continue;
    bool image = l.path == "[vdso]";
    for (const auto& file : executable_files)
      image = image || (l.inode != 0 && file == std::make_pair(l.device, l.inode));
    if (!image) continue;
    expected += l.end - l.start;
    if (l.path.find("/libc.so") != std::string::npos) c_library += l.end - l.start;
  }
  // Makes sure that the C library was recognised, since it is the file whose names may differ;
  // without it the comparison below would not cover that case.
  ASSERT_NE(0u, c_library);
  BSM__address_space_s survey;
  // The survey runs after the list was read, so no library may be loaded or unloaded in between.
  // Growth of the heap does no harm, as just image bytes are compared.
  ASSERT_TRUE(BSM__survey_address_space(&survey));
  EXPECT_EQ(expected, survey.image_bytes);
}

TEST(Statistics, PressureRule) {
  constexpr uint64_t G = uint64_t(1) << 30;
  // Each row isolates one condition. With 1000 as the physical size, the 1.5 limit is out of reach
  // and the percentage decides; with 6, the limit is 9, while 10 of 100 is far below 80 %. A used
  // value of 0 switches to comparing block storage with physical memory.
  const struct {
    uint64_t total, used, physical, bsm;
    bool pressure;
  } rows[] = {
      {4 * G, 3 * G, 4 * G, 0, false},         // 75 %
      {4 * G, 3 * G + G / 4, 4 * G, 0, true},  // 81.25 %, taken as 81
      {100, 80, 1000, 0, false},               // 80 %
      {100, 81, 1000, 0, true},                // 81 %
      {100, 10, 6, 0, true},                   // more than 1.5 times the physical memory
      {100, 9, 6, 0, false},                   // exactly 1.5 times
      {100, 0, 6, 6, false},                   // unmeasured: block storage within physical
      {100, 0, 6, 7, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(r.pressure, BSM__pressure_rule(r.total, r.used, r.physical, r.bsm))
        << r.total << " " << r.used << " " << r.physical << " " << r.bsm;
}

TEST_F(StatisticsTest, AlwaysUnderPressureLogsTheLineOnce) {
  // The setter returns the mode it replaces, so this also checks that the test starts in the never
  // mode.
  EXPECT_EQ(BSM_memory_pressure_never, BSM_set_memory_pressure_mode(BSM_memory_pressure_always));
  const size_t before = stream_text(log_).size();
  EXPECT_TRUE(BSM_under_memory_pressure());
  // The second call still answers true but must add nothing to the log.
  EXPECT_TRUE(BSM_under_memory_pressure());
  EXPECT_EQ("++++ The system is under memory pressure\n", stream_text(log_).substr(before));
  // Returns to the never mode, so that later tests do not run under forced pressure.
  EXPECT_EQ(BSM_memory_pressure_always, BSM_set_memory_pressure_mode(BSM_memory_pressure_never));
  EXPECT_FALSE(BSM_under_memory_pressure());
}

}  // namespace
