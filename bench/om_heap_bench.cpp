// The object heap on the reader's road: objects from the exact-size lists, from list 33 over a
// fragmented heap, and stub cells, against glibc's malloc and free doing the same in the same run
// (counter "ratio": time of the heap over malloc's).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_heap_testutil.h"
#include "kelp/sm/sm.h"

namespace {

void start() { omtest::start_heap_once(); }

// Free blocks of many list-33 sizes between live ones, as after a long read; the same shape in
// malloc's heap for the baseline.
struct Fragmented {
  std::vector<OM_object_s*> ours;
  std::vector<void*> theirs;
  Fragmented() {
    std::mt19937 rng(11);
    std::vector<OM_object_s*> o;
    std::vector<void*> t;
    for (int i = 0; i < 20000; ++i) {
      const int n = 264 + (int)(rng() % 4000);
      o.push_back(omtest::alloc_sized(n));
      t.push_back(std::malloc((size_t)n));
    }
    for (size_t i = 0; i < o.size(); ++i) {
      if (i % 2 == 0) {
        omtest::free_sized(o[i]);
        std::free(t[i]);
      } else {
        ours.push_back(o[i]);
        theirs.push_back(t[i]);
      }
    }
  }
  ~Fragmented() {
    for (void* p : theirs) std::free(p);
  }
};

// A burst of allocations then their frees, of sizes the generator gives.
template <class Sizes>
void alloc_free(benchmark::State& state, Sizes sizes) {
  start();
  constexpr int kBurst = 64;
  OM_object_s* ours[kBurst];
  void* theirs[kBurst];
  int sizes_now[kBurst];
  zr_bench::compare(
      state, 1,
      [&] {
        for (int i = 0; i < kBurst; ++i) {
          sizes_now[i] = sizes(i);
          ours[i] = (OM_object_s*)OM__alloc_in_main_area(sizes_now[i]);
          ours[i]->isa = omtest::kSized;
        }
        for (int i = 0; i < kBurst; ++i) OM__free(ours[i], sizes_now[i], false);
        return true;
      },
      [&] {
        for (int i = 0; i < kBurst; ++i) {
          theirs[i] = std::malloc((size_t)sizes(i));
          benchmark::DoNotOptimize(theirs[i]);
        }
        for (int i = 0; i < kBurst; ++i) std::free(theirs[i]);
        return true;
      });
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_ExactLists(benchmark::State& state) {
  alloc_free(state, [](int i) { return 8 + (i * 24) % 249; });
}
BENCHMARK(BM_ExactLists);

void BM_List33Fragmented(benchmark::State& state) {
  start();
  static Fragmented fragmented;
  alloc_free(state, [](int i) { return 264 + (i * 997) % 4000; });
}
BENCHMARK(BM_List33Fragmented);

void BM_Cells(benchmark::State& state) {
  start();
  constexpr int kBurst = 64;
  OM_object_s* ours[kBurst];
  void* theirs[kBurst];
  zr_bench::compare(
      state, 1,
      [&] {
        for (int i = 0; i < kBurst; ++i) ours[i] = OM__alloc_cell(omtest::kStub);
        for (int i = 0; i < kBurst; ++i) OM__free(ours[i], (int)omtest::C, false);
        return true;
      },
      [&] {
        for (int i = 0; i < kBurst; ++i) {
          theirs[i] = std::calloc(1, omtest::C);
          benchmark::DoNotOptimize(theirs[i]);
        }
        for (int i = 0; i < kBurst; ++i) std::free(theirs[i]);
        return true;
      });
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Cells);

}  // namespace

BENCHMARK_MAIN();
