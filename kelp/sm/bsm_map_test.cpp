// The address-space map and the low-memory gate, on the real space and on a synthetic 4 GiB one
// (on the real 2^47-byte space the threshold is about 14 TB, so the gate never refuses there).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kelp/sm/bsm.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm_test_support.h"

namespace {

constexpr uintptr_t kMapMB = 1048576;
constexpr uintptr_t GiB = uintptr_t(1) << 30;
constexpr uintptr_t four_gib = uintptr_t(1) << 32;

std::vector<int> percents_seen;
int refuse(BSM_low_memory_info_t* info) {
  percents_seen.push_back(info->threshold_percent);
  return 1;
}
int allow(BSM_low_memory_info_t* info) {
  percents_seen.push_back(info->threshold_percent);
  return 0;
}

class LowMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    percents_seen.clear();
    // The map is built from a space with 3 GiB free at the top.
    smtest::make_synthetic_4gib(os_, 3 * GiB);
    os_.install();
    ASSERT_EQ(0, BSM_init_module());
  }
  void TearDown() override {
    BSM_register_low_memory_handler(nullptr);
    while (BSM__ask_start_count() > 0) BSM_exit_module();
  }
  // What the system reports as free from now on; the map keeps what it believed.
  void leave_free(uintptr_t bytes) { os_.synthetic_used = {{0, four_gib - bytes}}; }

  smtest::FakeOs os_;
};

TEST_F(LowMemoryTest, ThresholdIsTenPercentOfTheSpace) {
  EXPECT_EQ(four_gib, BSM__ask_highest_address());  // the last address plus one
  EXPECT_EQ(10, BSM__ask_current_threshold_percent());
  EXPECT_EQ((four_gib / 100) * 10, BSM__ask_threshold_bytes());
  EXPECT_FALSE(BSM__map_is_unit_free(0));
  EXPECT_FALSE(BSM__map_is_unit_free(GiB - 1));
  EXPECT_TRUE(BSM__map_is_unit_free(GiB));
  EXPECT_TRUE(BSM__map_is_unit_free(four_gib - 1));
  EXPECT_FALSE(BSM__map_is_unit_free(four_gib));  // above the user space
  // Releases never free units above the user space.
  BSM__map_mark_free(four_gib - 65536, 2 * 65536);
  EXPECT_FALSE(BSM__map_is_unit_free(four_gib));
}

TEST_F(LowMemoryTest, WithoutAHandlerTheGateNeverRefuses) {
  leave_free(kMapMB);
  EXPECT_TRUE(BSM_check_for_low_memory(false));
  EXPECT_FALSE(BSM_check_for_low_memory(true));
  int status;
  void* p = BSM_os_alloc(4096, &status);
  EXPECT_NE(nullptr, p);
  BSM_os_free(p, 4096);
}

TEST_F(LowMemoryTest, RefusingHandlerHalvesThePercentUntilTheGateIsOff) {
  leave_free(16 * kMapMB);  // below even 1 % of 4 GiB
  BSM_register_low_memory_handler(refuse);
  const int expected[] = {10, 5, 2, 1};
  for (int percent : expected) {
    int status = 0;
    EXPECT_EQ(nullptr, BSM_os_alloc(4096, &status)) << percent;
    EXPECT_EQ(BSM_status_low_memory, status);
    if (percent / 2 != 0) {
      EXPECT_EQ((four_gib / 100) * uintptr_t(percent / 2), BSM__ask_threshold_bytes());
    }
  }
  EXPECT_EQ(std::vector<int>(std::begin(expected), std::end(expected)), percents_seen);
  EXPECT_EQ(0, BSM__ask_current_threshold_percent());
  int status;
  void* p = BSM_os_alloc(4096, &status);
  EXPECT_NE(nullptr, p);
  EXPECT_EQ(4u, percents_seen.size());  // not called at 0
  BSM_os_free(p, 4096);
}

TEST_F(LowMemoryTest, PlentyOfFreeSpaceDoublesThePercentBack) {
  leave_free(16 * kMapMB);
  BSM_register_low_memory_handler(allow);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(BSM_check_for_low_memory(true));
  EXPECT_EQ(1, BSM__ask_current_threshold_percent());  // 10, 5, 2, 1

  leave_free(3 * GiB);
  const int expected[] = {2, 4, 8, 10, 10};
  for (int percent : expected) {
    EXPECT_FALSE(BSM_check_for_low_memory(false));
    EXPECT_EQ(percent, BSM__ask_current_threshold_percent());
  }
  uintptr_t start, size;
  BSM__ask_largest_free_region(&start, &size);
  EXPECT_EQ(four_gib - 3 * GiB, start);
  EXPECT_EQ(3 * GiB, size);
}

TEST_F(LowMemoryTest, ZeroThresholdSwitchesTheGateOff) {
  leave_free(kMapMB);
  BSM_register_low_memory_handler(refuse);
  BSM_set_low_memory_threshold(0);
  int status;
  void* p = BSM_os_alloc(4096, &status);
  EXPECT_NE(nullptr, p);
  EXPECT_TRUE(percents_seen.empty());
  BSM_os_free(p, 4096);

  BSM_set_low_memory_threshold(20);
  EXPECT_EQ((four_gib / 100) * 20, BSM__ask_threshold_bytes());
  EXPECT_TRUE(BSM_check_for_low_memory(true));
  EXPECT_FALSE(BSM_lock_low_memory_handling(true));
  EXPECT_FALSE(BSM_check_for_low_memory(true));  // locked: always allowed
  EXPECT_TRUE(BSM_lock_low_memory_handling(false));
}

TEST_F(LowMemoryTest, FreeSpaceIsCountedInWholeUnitsFromAUnitBoundary) {
  // A free region that starts 4 KB into a unit and is 3 units long gives 2 whole units.
  os_.synthetic_used = {{0, GiB + 4096}, {GiB + 3 * 65536 + 4096, four_gib}};
  BSM__forget_largest_free_region();
  BSM_set_low_memory_threshold(1);
  EXPECT_TRUE(BSM_check_for_low_memory(false));
  uintptr_t start, size;
  BSM__ask_largest_free_region(&start, &size);
  EXPECT_EQ(GiB + 65536, start);
  EXPECT_EQ(2 * 65536u, size);
}

TEST(AddressSpaceMap, RealSpaceEndsAtTwoToTheFortySeven) {
  ASSERT_EQ(0, BSM_init_module());
  EXPECT_EQ(uintptr_t(1) << 47, BSM__ask_highest_address());
  EXPECT_EQ(((uintptr_t(1) << 47) / 100) * 10, BSM__ask_threshold_bytes());
  // This function's code and stack are mapped, so their units are in use.
  int local = 0;
  EXPECT_FALSE(BSM__map_is_unit_free(reinterpret_cast<uintptr_t>(&local)));
  EXPECT_FALSE(BSM_check_for_low_memory(false));
  uintptr_t start, size;
  BSM__ask_largest_free_region(&start, &size);
  EXPECT_GT(size, BSM__ask_threshold_bytes());
  EXPECT_EQ(0u, start % 65536);
  BSM_exit_module();
}

struct Collected {
  std::vector<BSM__region_s> regions;
};
bool collect(const BSM__region_s* r, void* data) {
  static_cast<Collected*>(data)->regions.push_back(*r);
  return true;
}

TEST(AddressSpaceMap, WalkCoversTheRangeAndAgreesWithTheKernelList) {
  const uintptr_t top = uintptr_t(1) << 47;
  // Allocations between the two reads may change the list, so a few tries are allowed.
  int mismatches = -1;
  for (int attempt = 0; attempt < 5 && mismatches != 0; ++attempt) {
    Collected c;
    c.regions.reserve(100000);
    ASSERT_TRUE(BSM__ask_default_os_table()->walk(0, top, collect, &c));
    ASSERT_FALSE(c.regions.empty());
    uintptr_t cursor = 0;
    for (const auto& r : c.regions) {
      EXPECT_EQ(cursor, r.base);
      cursor = r.base + r.size;
    }
    EXPECT_EQ(top, cursor);
    mismatches = 0;
    for (const auto& m : smtest::read_proc_maps()) {
      if (m.start >= top) continue;
      bool found = false;
      for (const auto& r : c.regions)
        if (r.base == m.start && r.base + r.size == m.end && m.perms == r.perms &&
            r.state == (m.perms == "---p" ? BSM__region_reserved : BSM__region_committed))
          found = true;
      if (!found) ++mismatches;
    }
  }
  EXPECT_EQ(0, mismatches);
}

}  // namespace
