// Ordered sets: inserting 10^5 objects into a new ordered set, and looking each of them up,
// against std::unordered_set of the same addresses (counter "ratio": ours over baseline).
#include <benchmark/benchmark.h>

#include <unordered_set>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_oset.h"
#include "testkit/om/meta_world.h"

namespace {

// Both benchmarks draw on one list of objects that members() makes on first use and keeps for the
// life of the process. The insert benchmark times filling a new ordered set on each pass, creation
// of the set included. The lookup benchmark fills one set beforehand and then compares membership
// tests, one object per call, in insertion order.
constexpr int kMembers = 100000;

const std::vector<OM_object_s*>& members() {
  static std::vector<OM_object_s*> v;
  if (v.empty()) {
    testkit::om::start_meta_world_once();
    const int klass = OM_create_class(nullptr, OM_storable_object_c, "oset_bench_member");
    for (int i = 0; i < kMembers; ++i) v.push_back(OM_create_object(klass));
  }
  return v;
}

void BM_OsetInsert(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  for (auto _ : state) {
    OM_oset_s* oset = OM_create_oset();
    for (OM_object_s* o : v) OM_insert_into_oset(oset, o);
    benchmark::DoNotOptimize(oset->size);
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_OsetInsert)->Unit(benchmark::kMillisecond);

void BM_OsetLookup(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  OM_oset_s* oset = OM_create_oset();
  for (OM_object_s* o : v) OM_insert_into_oset(oset, o);
  const std::unordered_set<OM_object_s*> baseline(v.begin(), v.end());
  size_t i = 0, j = 0;
  // Both callbacks add to found, which is consumed after the comparison, so the compiler cannot
  // drop either lookup as unused.
  int found = 0;
  zr_bench::compare(
      state, kMembers,
      [&] {
        found += OM_is_member_of_oset(oset, v[i]) ? 1 : 0;
        // Wraps after the last member, index 99999, so the callback may run more than kMembers
        // times.
        if (++i == v.size()) i = 0;
        return true;
      },
      [&] {
        found += (int)baseline.count(v[j]);
        if (++j == v.size()) j = 0;
        return true;
      });
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_OsetLookup);

}  // namespace

BENCHMARK_MAIN();
