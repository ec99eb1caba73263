// Freeing to a mark, the way the object reader gives back what one read allocated: 10^5
// transient blocks of object sizes, freed in one call, against the same blocks freed one by one,
// newest first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

void start() {
  static const bool started = [] {
    MACH_init_module();
    SM_init_module();
    return true;
  }();
  (void)started;
}

// The blocks of one read, allocated outside the timing; the two ways of giving them back are
// timed side by side (counter "ratio": freeing to the mark over freeing singly).
void BM_free_to_mark(benchmark::State& state) {
  start();
  const int blocks = int(state.range(0));
  std::vector<void*> all(static_cast<size_t>(blocks));
  using clock = std::chrono::steady_clock;
  double to_mark_s = 0, singly_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int mark = SM_set_mark();
    for (int i = 0; i < blocks; ++i) SM_alloc(size_t(16 + (i * 37) % 200));
    state.ResumeTiming();
    const auto t0 = clock::now();
    SM_free_to_mark(mark);
    const auto t1 = clock::now();
    state.PauseTiming();
    for (int i = 0; i < blocks; ++i) all[size_t(i)] = SM_alloc(size_t(16 + (i * 37) % 200));
    state.ResumeTiming();
    const auto t2 = clock::now();
    for (int i = blocks - 1; i >= 0; --i) SM_free(all[size_t(i)]);
    const auto t3 = clock::now();
    to_mark_s += std::chrono::duration<double>(t1 - t0).count();
    singly_s += std::chrono::duration<double>(t3 - t2).count();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * blocks);
  if (singly_s > 0) state.counters["ratio"] = to_mark_s / singly_s;
}
BENCHMARK(BM_free_to_mark)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
