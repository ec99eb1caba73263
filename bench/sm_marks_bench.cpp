// Freeing to a mark, the way the object reader gives back what one read allocated: 10^5
// transient blocks of object sizes, freed in one call.
#include <benchmark/benchmark.h>

#include <cstdlib>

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

void BM_free_to_mark(benchmark::State& state) {
  start();
  const int blocks = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const int mark = SM_set_mark();
    for (int i = 0; i < blocks; ++i) SM_alloc(size_t(16 + (i * 37) % 200));
    state.ResumeTiming();
    SM_free_to_mark(mark);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * blocks);
}
BENCHMARK(BM_free_to_mark)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same blocks freed one by one, newest first, for scale.
void BM_free_singly(benchmark::State& state) {
  start();
  const int blocks = int(state.range(0));
  void** all = static_cast<void**>(std::malloc(sizeof(void*) * size_t(blocks)));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < blocks; ++i) all[i] = SM_alloc(size_t(16 + (i * 37) % 200));
    state.ResumeTiming();
    for (int i = blocks - 1; i >= 0; --i) SM_free(all[i]);
  }
  std::free(all);
  state.SetItemsProcessed(int64_t(state.iterations()) * blocks);
}
BENCHMARK(BM_free_singly)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
