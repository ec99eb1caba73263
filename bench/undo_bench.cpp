// Undo on the object reader's road: the copy-before-write before every logged write, the roll
// back that discards a part's objects, and the set-and-roll-back cycle around each read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "kelp/undo/undo_private.h"

namespace {

constexpr int kRegions = 100000;
constexpr int kRegionBytes = 16;

void start() {
  static const bool started = [] {
    MACH__checking_level = 0;
    SM_init_module();
    // The reuse of markpoints at the limit is logged; the log is not what is measured.
    ERROR__set_log_stream(std::fopen("/dev/null", "w"));
    UNDO_init_module();
    return true;
  }();
  (void)started;
}

// Regions spread over one persistent block, as objects lie in the object heap.
unsigned char* arena() {
  static unsigned char* bytes = [] {
    start();
    auto* b = static_cast<unsigned char*>(SM_alloc_persistent(size_t(kRegions) * kRegionBytes * 2));
    std::memset(b, 0, size_t(kRegions) * kRegionBytes * 2);
    return b;
  }();
  return bytes;
}

void roll_back_everything() {
  while (UNDO_ask_latest_markpoint() > 0)
    UNDO_to_markpoint(UNDO_ask_latest_markpoint(), nullptr, nullptr);
}

// The bytes were saved under the latest markpoint already: one hash, one bucket walk, nothing
// allocated. 10^5 saved regions fill the 1024 buckets to about a hundred each.
void BM_SaveBytesAlreadySaved(benchmark::State& state) {
  unsigned char* a = arena();
  UNDO_set_markpoint();
  for (int i = 0; i < kRegions; ++i) UNDO_save_bytes(a + i * kRegionBytes, kRegionBytes);
  int i = 0;
  for (auto _ : state) {
    UNDO_save_bytes(a + i * kRegionBytes, kRegionBytes);
    if (++i == kRegions) i = 0;
  }
  roll_back_everything();
}
BENCHMARK(BM_SaveBytesAlreadySaved);

// New bytes beside 10^5 saved ones: the walk, a block and a record.
void BM_SaveBytesNew(benchmark::State& state) {
  unsigned char* a = arena();
  UNDO_set_markpoint();
  for (int i = 0; i < kRegions; ++i) UNDO_save_bytes(a + i * kRegionBytes, kRegionBytes);
  UNDO_set_markpoint();
  int i = 0;
  for (auto _ : state) {
    UNDO_save_bytes(a + (kRegions + i) * kRegionBytes, kRegionBytes);
    if (++i == kRegions) {
      state.PauseTiming();
      UNDO_to_markpoint(UNDO_ask_latest_markpoint(), nullptr, nullptr);
      UNDO_set_markpoint();
      i = 0;
      state.ResumeTiming();
    }
  }
  roll_back_everything();
}
BENCHMARK(BM_SaveBytesNew);

// A roll back of 10^5 saved-bytes records.
void BM_RollBack100k(benchmark::State& state) {
  unsigned char* a = arena();
  for (auto _ : state) {
    state.PauseTiming();
    const int id = UNDO_set_markpoint();
    for (int i = 0; i < kRegions; ++i) {
      UNDO_save_bytes(a + i * kRegionBytes, kRegionBytes);
      a[i * kRegionBytes] = static_cast<unsigned char>(id);
    }
    state.ResumeTiming();
    UNDO_to_markpoint(id, nullptr, nullptr);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRegions);
}
BENCHMARK(BM_RollBack100k)->Unit(benchmark::kMillisecond);

// Setting a markpoint and rolling back to it reuses the slot: no new slot is allocated.
void BM_SetAndRollBackCycle(benchmark::State& state) {
  unsigned char* a = arena();
  UNDO_set_markpoint();
  UNDO_to_markpoint(UNDO_ask_latest_markpoint(), nullptr, nullptr);
  const int slots = UNDO_ask_markpoint_count();
  for (auto _ : state) {
    const int id = UNDO_set_markpoint();
    UNDO_save_bytes(a, kRegionBytes);
    UNDO_to_markpoint(id, nullptr, nullptr);
  }
  state.counters["new_slots"] = UNDO_ask_markpoint_count() - slots;
}
BENCHMARK(BM_SetAndRollBackCycle);

}  // namespace

BENCHMARK_MAIN();
