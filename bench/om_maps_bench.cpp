// The object manager's start from cold: the boot with the meta schema, then the schemas
// "OM_maps", "OM_BASIC" and "OM_RESOLVE_RULE" with their 32 classes and 45 attributes. The stop
// between starts is not timed; the boot and stop alone are in om_boot_bench.
#include <benchmark/benchmark.h>

#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "testkit/om/meta_world.h"

namespace {

void BM_InitModuleCold(benchmark::State& state) {
  // The first boot of the process opens the system log; later ones find it open.
  testkit::om::boot_meta_world();
  OM_exit_module();
  for (auto _ : state) {
    OM_init_module();
    if (OM_root_object_group_c <= 0) return state.SkipWithError("the start made no OM_BASIC");
    state.PauseTiming();
    OM_exit_module();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitModuleCold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
