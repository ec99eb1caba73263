// Undo marks on the reader's road, each against what the same work costs without a mark in the
// same run (counter "ratio": time with the mark over time without):
// - copying 10^5 objects before their first write (OM__log) against copying their bytes to a
//   plain buffer;
// - placing a mark, allocating 10^5 objects under it and rolling it back, against allocating and
//   freeing the same objects with no mark.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_heap_testutil.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kObjects = 100000;
constexpr int kSize = 64;

void start() { omtest::start_heap_once(); }

std::vector<OM_object_s*>& objects() {
  static std::vector<OM_object_s*> made = [] {
    std::vector<OM_object_s*> v;
    for (int i = 0; i < kObjects; ++i) {
      OM_object_s* o = omtest::alloc_sized(kSize);
      std::memset((char*)o + 8, i & 0xFF, kSize - 8);
      v.push_back(o);
    }
    return v;
  }();
  return made;
}

void BM_LogObjects(benchmark::State& state) {
  start();
  std::vector<OM_object_s*>& all = objects();
  std::vector<unsigned char> plain((size_t)kObjects * kSize);
  const bool compressed = state.range(0) != 0;
  zr_bench::compare(
      state, 1,
      [&] {
        const int m = OM_place_undo_mark();
        if (compressed) OM_set_markpoint_compressed(m, true);
        for (OM_object_s* o : all) OM__log_if_unlogged(o);
        OM_remove_undo_mark(m);
        return true;
      },
      [&] {
        unsigned char* to = plain.data();
        for (OM_object_s* o : all) {
          std::memcpy(to, o, kSize);
          to += kSize;
        }
        benchmark::DoNotOptimize(plain.data());
        return true;
      });
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_LogObjects)->Arg(0)->Arg(1)->ArgName("compressed")->Unit(benchmark::kMillisecond);

void BM_MarkOverAllocations(benchmark::State& state) {
  start();
  objects();
  std::vector<OM_object_s*> made((size_t)kObjects);
  zr_bench::compare(
      state, 1,
      [&] {
        OM_place_undo_mark();
        for (int i = 0; i < kObjects; ++i) omtest::alloc_sized(kSize);
        return OM_undo(0);
      },
      [&] {
        for (int i = 0; i < kObjects; ++i) made[(size_t)i] = omtest::alloc_sized(kSize);
        for (OM_object_s* o : made) OM__free(o, kSize, false);
        return true;
      });
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_MarkOverAllocations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
