// Run-time hash tables at every size from empty to a few dozen keys: lookups, adds, deletes and
// data changes between the steps of a walk, growth and shrink one key at a time, and the storage
// refusing each allocation of every operation in turn. After each run the table holds exactly
// the keys it should, the storage validates clean, and nothing is left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/sm/sm.h"
#include "testkit/kelp_test.h"
#include "testkit/refusing_storage.h"

namespace {

constexpr int kLargest = 40;

void start(int level) {
  MACH_init_module();
  MACH__checking_level = level;
  SM_init_module();
  MACH__checking_level = level;
  SM_set_option(SM_option_check, level >= 1);
  RT_HASH_init_module();
}

int64_t live_blocks(int area) {
  SM_statistics_s s;
  SM_ask_area_statistics(area, &s);
  return int64_t(s.persistent_allocs - s.persistent_frees) +
         int64_t(s.transient_allocs - s.transient_frees);
}

int rt_hash_area() {
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a))
    if (std::string(SM_ask_area_name(a)) == "RT_HASH_AREA") return a;
  return -1;
}

int areas_in_use() {
  int n = 0;
  for (int a = SM_next_area(-2); a != -2; a = SM_next_area(a)) ++n;
  return n;
}

// A table of int keys and data, in the shared area or in an area of its own.
RT_HASH_table_s* make_table(int expected, bool own_area = false) {
  return (own_area ? RT_HASH_create_table_area : RT_HASH_create_table)(
      RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr, expected, 1);
}

void delete_table(RT_HASH_table_s* t, bool own_area) {
  if (own_area)
    RT_HASH_delete_table_area(t);
  else
    RT_HASH_delete_table(t);
}

// The next lookup regrows the table when it is loaded enough to grow at all.
void on_the_edge_of_growth(RT_HASH_table_s* t) {
  t->total_accesses = 1;
  t->total_comparisons = 1000;
  t->variance_exceeded = 10;
}

// The table holds exactly `keys`, each with its data, and a whole walk sees each once.
void expect_holds(RT_HASH_table_s* t, const std::map<int, int>& keys, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(int(keys.size()), RT_HASH_ask_number_of_keys(t));
  for (const auto& [k, v] : keys) {
    int d = -1;
    EXPECT_EQ(1, RT_HASH_find_key(t, &k, &d)) << k;
    EXPECT_EQ(v, d) << k;
  }
  std::map<int, int> seen;
  RT_HASH_rewind_table(t);
  int key, data, end = 0;
  for (RT_HASH_get_next(t, &key, &data, &end); end == 0; RT_HASH_get_next(t, &key, &data, &end))
    seen[key] += 1;
  EXPECT_EQ(keys.size(), seen.size());
  for (const auto& [k, n] : seen) {
    EXPECT_EQ(1, n) << k;
    EXPECT_EQ(1u, keys.count(k)) << k;
  }
  EXPECT_EQ(0, SM_validate_all());
}

enum class Between { find_present, find_missing, add, delete_current, delete_ahead, delete_seen,
                     change_data };
const char* name_of(Between b) {
  switch (b) {
    case Between::find_present: return "find a present key";
    case Between::find_missing: return "find a missing key";
    case Between::add: return "add a key";
    case Between::delete_current: return "delete the walk's key";
    case Between::delete_ahead: return "delete a key not yet walked";
    case Between::delete_seen: return "delete a key walked";
    case Between::change_data: return "change data";
  }
  return "";
}

class RtHashSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::tmpfile();
    ERROR__set_log_stream(log_);
    start(0);
  }
  void TearDown() override {
    refusing_storage::disarm();
    ERROR__set_log_stream(nullptr);
    std::fclose(log_);
    MACH__checking_level = 0;
  }
  FILE* log_ = nullptr;
};

// At every size and with a regrowth due at every step, a step-by-step walk with one change
// between its steps sees every key that stays exactly once, never a key twice, and never a key
// deleted before it was reached; the table is whole afterwards.
TEST_F(RtHashSweep, ChangesBetweenTheStepsOfAWalk) {
  const Between kinds[] = {Between::find_present, Between::find_missing,  Between::add,
                           Between::delete_current, Between::delete_ahead, Between::delete_seen,
                           Between::change_data};
  for (int n = 0; n <= kLargest; ++n)
    for (const Between between : kinds) {
      SCOPED_TRACE(std::to_string(n) + " keys, " + name_of(between));
      RT_HASH_table_s* t = make_table(1);
      std::map<int, int> keys;
      for (int k = 0; k < n; ++k) {
        RT_HASH_add_key(t, &k, &k);
        keys[k] = k;
      }
      const std::map<int, int> at_start = keys;
      std::set<int> deleted_unseen, seen_set;
      std::vector<int> seen;
      int next_new = 1000;
      RT_HASH_rewind_table(t);
      int key, data, end = 0;
      for (int step = 0;; ++step) {
        ASSERT_LT(step, 4 * kLargest) << "the walk does not end";
        on_the_edge_of_growth(t);
        RT_HASH_get_next(t, &key, &data, &end);
        if (end != 0) break;
        seen.push_back(key);
        seen_set.insert(key);
        const int present = keys.begin() != keys.end() ? keys.begin()->first : 0;
        const int missing = -1 - step;
        switch (between) {
          case Between::find_present:
            RT_HASH_is_key_present(t, &present);
            break;
          case Between::find_missing:
            RT_HASH_find_key(t, &missing, nullptr);
            break;
          case Between::add: {
            const int k = next_new++;
            RT_HASH_add_key(t, &k, &k);
            keys[k] = k;
            break;
          }
          case Between::delete_current:
            RT_HASH_delete_key(t, &key);
            keys.erase(key);
            break;
          case Between::delete_ahead:
            for (const auto& [k, v] : keys)
              if (!seen_set.count(k)) {
                const int doomed = k;
                RT_HASH_delete_key(t, &doomed);
                keys.erase(doomed);
                deleted_unseen.insert(doomed);
                break;
              }
            break;
          case Between::delete_seen:
            if (seen.size() >= 2 && keys.count(seen[seen.size() - 2])) {
              const int doomed = seen[seen.size() - 2];
              RT_HASH_delete_key(t, &doomed);
              keys.erase(doomed);
            }
            break;
          case Between::change_data: {
            const int d = key + 500;
            RT_HASH_change_data(t, &key, &d);
            keys[key] = d;
            break;
          }
        }
      }
      EXPECT_EQ(seen.size(), seen_set.size()) << "a key was walked twice";
      for (const auto& [k, v] : at_start) {
        if (!deleted_unseen.count(k)) {
          EXPECT_EQ(1u, seen_set.count(k)) << "key " << k << " missed";
        }
      }
      for (int k : deleted_unseen) EXPECT_EQ(0u, seen_set.count(k)) << "deleted key " << k;
      expect_holds(t, keys, "after the walk");
      RT_HASH_delete_table(t);
    }
}

int look_up_during_iteration(RT_HASH_table_s* t, void* key, void*, void* user) {
  static_cast<std::vector<int>*>(user)->push_back(*static_cast<int*>(key));
  on_the_edge_of_growth(t);
  RT_HASH_is_key_present(t, key);
  return 1;
}

// The same with lookups from inside RT_HASH_iterate_table.
TEST_F(RtHashSweep, LookupsDuringAnIteration) {
  for (int n = 0; n <= kLargest; ++n) {
    SCOPED_TRACE(std::to_string(n) + " keys");
    RT_HASH_table_s* t = make_table(1);
    std::map<int, int> keys;
    for (int k = 0; k < n; ++k) {
      RT_HASH_add_key(t, &k, &k);
      keys[k] = k;
    }
    std::vector<int> seen;
    RT_HASH_iterate_table(t, look_up_during_iteration, &seen);
    std::sort(seen.begin(), seen.end());
    std::vector<int> all;
    for (const auto& [k, v] : keys) all.push_back(k);
    EXPECT_EQ(all, seen);
    expect_holds(t, keys, "after the iteration");
    RT_HASH_delete_table(t);
  }
}

// Growth one key at a time to the largest size and shrink one key at a time back to empty,
// with a regrowth due before every change, in a shared area and in an area of the table's own;
// the table's storage goes back whole.
TEST_F(RtHashSweep, GrowthAndShrinkAtEachSize) {
  for (const bool own_area : {false, true})
    for (const int expected : {1, 7, 64}) {
      SCOPED_TRACE(std::string(own_area ? "own area, " : "shared area, ") +
                   std::to_string(expected) + " expected");
      const int shared = rt_hash_area();
      const int64_t before = live_blocks(shared);
      const int areas_before = areas_in_use();
      RT_HASH_table_s* t = make_table(expected, own_area);
      std::map<int, int> keys;
      for (int k = 0; k < kLargest; ++k) {
        on_the_edge_of_growth(t);
        RT_HASH_add_key(t, &k, &k);
        keys[k] = k;
        expect_holds(t, keys, "grown to " + std::to_string(k + 1));
      }
      for (int k = kLargest - 1; k >= 0; k -= 2) {  // every other key, then the rest
        on_the_edge_of_growth(t);
        RT_HASH_delete_key(t, &k);
        keys.erase(k);
      }
      for (int k = 0; k < kLargest; k += 2) {
        on_the_edge_of_growth(t);
        RT_HASH_delete_key(t, &k);
        keys.erase(k);
        expect_holds(t, keys, "shrunk to " + std::to_string(keys.size()));
      }
      delete_table(t, own_area);
      EXPECT_EQ(before, live_blocks(shared));
      EXPECT_EQ(areas_before, areas_in_use());
    }
}

// The storage manager's handler of a host that goes on after a refusal: the call returns null.
void handler_that_returns(int, const void*, int) {}

// Each allocation of each operation refused in turn, at every size, under the storage manager's
// own handler and under one that returns: the operation succeeds or
// gives the storage's code (or the table module's code for a table it could not make), and
// the table holds what it held, or the change when that succeeded.
TEST_F(RtHashSweep, EveryAllocationRefusedInTurn) {
  struct Op {
    const char* name;
    // Runs the operation on t (after arm()); records in keys what it changed.
    std::function<void(RT_HASH_table_s* t, std::map<int, int>& keys)> run;
  };
  const Op ops[] = {
      {"add",
       [](RT_HASH_table_s* t, std::map<int, int>& keys) {
         const int k = 5000;
         RT_HASH_add_key(t, &k, &k);
         keys[k] = k;
       }},
      {"add quietly",
       [](RT_HASH_table_s* t, std::map<int, int>& keys) {
         const int k = 5001;
         RT_HASH_add_key_quietly(t, &k, &k);
         keys[k] = k;
       }},
      {"is present", [](RT_HASH_table_s* t, std::map<int, int>&) {
         const int k = 0;
         RT_HASH_is_key_present(t, &k);
       }},
      {"delete", [](RT_HASH_table_s* t, std::map<int, int>& keys) {
         if (keys.empty()) return;
         const int k = keys.begin()->first;
         RT_HASH_delete_key(t, &k);
         keys.erase(k);
       }},
      {"sorted iteration", [](RT_HASH_table_s* t, std::map<int, int>&) {
         RT_HASH_iterate_sorted_table(
             t, [](RT_HASH_table_s*, void*, void*, void*) { return 1; }, nullptr);
       }},
  };
  for (const bool handler_returns : {false, true})
  for (const Op& op : ops)
    for (int n = 0; n <= kLargest; n += 3) {
      SCOPED_TRACE(std::string(op.name) + ", " + std::to_string(n) + " keys" +
                   (handler_returns ? ", handler returns" : ""));
      const SM_error_handler_t previous =
          handler_returns ? SM_change_error_handler(handler_that_returns) : nullptr;
      for (long at = 1;; ++at) {
        ASSERT_LT(at, 50);
        const int shared = rt_hash_area();
        const int64_t before = live_blocks(shared);
        RT_HASH_table_s* t = RT_HASH_create_table(
            RT_HASH_key_int, RT_HASH_data_int,
            [](const void* a, const void* b) {
              const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
              return x < y ? -1 : x > y ? 1 : 0;
            },
            nullptr, nullptr, 1, 1);
        std::map<int, int> keys;
        for (int k = 0; k < n; ++k) {
          RT_HASH_add_key(t, &k, &k);
          keys[k] = k;
        }
        on_the_edge_of_growth(t);
        std::map<int, int> changed = keys;
        refusing_storage::arm(at);
        const int code = testkit::raised_quietly([&] { op.run(t, changed); });
        refusing_storage::disarm();
        const bool refused = refusing_storage::refused;
        EXPECT_TRUE(code == 0 || code == SM_err_out_of_memory ||
                    (handler_returns && code == RT_HASH_err_cannot_create))
            << "refusal " << at << ": " << code;
        expect_holds(t, code == 0 ? changed : keys, "refusal " + std::to_string(at));
        RT_HASH_delete_table(t);
        EXPECT_EQ(before, live_blocks(shared)) << "refusal " << at;
        if (!refused) break;
      }
      if (handler_returns) SM_change_error_handler(previous);
    }
}

// Making a table with each of its allocations refused leaves nothing behind.
TEST_F(RtHashSweep, CreationRefusedInTurn) {
  for (const bool own_area : {false, true})
    for (long at = 1;; ++at) {
      SCOPED_TRACE(std::string(own_area ? "own area, " : "shared area, ") + "refusal " +
                   std::to_string(at));
      ASSERT_LT(at, 20);
      const int shared = rt_hash_area();
      const int64_t before = live_blocks(shared);
      const int areas_before = areas_in_use();
      RT_HASH_table_s* t = nullptr;
      refusing_storage::arm(at);
      const int code = testkit::raised_quietly([&] {
        t = make_table(10, own_area);
      });
      refusing_storage::disarm();
      const bool refused = refusing_storage::refused;
      EXPECT_TRUE(code == 0 || code == SM_err_out_of_memory || code == RT_HASH_err_cannot_create)
          << code;
      EXPECT_EQ(code == 0, t != nullptr);
      if (t != nullptr) {
        expect_holds(t, {}, "made");
        delete_table(t, own_area);
      }
      EXPECT_EQ(before, live_blocks(shared));
      EXPECT_EQ(areas_before, areas_in_use());
      EXPECT_EQ(0, SM_validate_all());
      if (!refused) break;
    }
}

}  // namespace
