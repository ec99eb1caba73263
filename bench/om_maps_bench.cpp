// The object manager's start from cold: the boot with the meta schema, then the schemas
// "OM_maps", "OM_BASIC" and "OM_RESOLVE_RULE" with their 32 classes and 45 attributes. The stop
// between starts is not timed; the boot and stop alone are in om_boot_bench. Then the hash set:
// 10^5 insertions into a set that grows from empty, and 10^5 lookups in the full set.
#include <benchmark/benchmark.h>

#include <vector>

#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/om/om_hash_set.h"
#include "kelp/om/om_oset.h"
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

constexpr int kMembers = 100000;

// A started object manager with kMembers objects to put in sets, made once per process.
const std::vector<OM_object_s*>& members() {
  static std::vector<OM_object_s*> objects;
  if (objects.empty()) {
    testkit::om::boot_meta_world();
    OM_exit_module();
    OM_init_module();
    const int thing = OM_create_class(nullptr, OM_tagged_object_c, "BenchSetMember");
    OM_initialise_class(thing);
    for (int i = 0; i < kMembers; ++i) objects.push_back(OM_create_object(thing));
  }
  return objects;
}

void BM_HashSetInsert(benchmark::State& state) {
  const std::vector<OM_object_s*>& objects = members();
  for (auto _ : state) {
    state.PauseTiming();
    OM_set_s* set = OM_create_set(nullptr);
    state.ResumeTiming();
    for (OM_object_s* o : objects) OM_insert_into_set(set, o);
    state.PauseTiming();
    if (OM_sizeof_set(set) != kMembers) return state.SkipWithError("members lost");
    OM_delete_object(set);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_HashSetInsert)->Unit(benchmark::kMillisecond);

void BM_HashSetLookup(benchmark::State& state) {
  const std::vector<OM_object_s*>& objects = members();
  OM_set_s* set = OM_create_set(nullptr);
  for (OM_object_s* o : objects) OM_insert_into_set(set, o);
  for (auto _ : state) {
    int found = 0;
    for (OM_object_s* o : objects) found += OM_is_member_of_set(set, o) ? 1 : 0;
    if (found != kMembers) return state.SkipWithError("members not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
  OM_delete_object(set);
}
BENCHMARK(BM_HashSetLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
