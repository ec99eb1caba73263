// The dictionary: building the meta schema from an empty heap; the superclass test once its
// bit vectors are built, against a plain table of the same answers; and the attribute lookup
// of every attribute of every meta class, against a dense table built for the same answer
// (counter "ratio": ours over baseline).
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "kelp/sm/sm.h"
#include "testkit/om/meta_world.h"

namespace {

using namespace testkit::om;

void BM_BuildMetaSchema(benchmark::State& state) {
  MACH_init_module();
  SM_init(nullptr);
  OM__set_class_hooks(nullptr);
  for (auto _ : state) {
    OM__boot_heap();
    build_meta_world();
    benchmark::DoNotOptimize(OM_ask_world());
    state.PauseTiming();
    OM__shutdown_heap();
    clear_meta_world();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildMetaSchema)->Unit(benchmark::kMillisecond);

void BM_IsSubclass(benchmark::State& state) {
  start_meta_world_once();
  const int n = OM_ask_number_of_classes();
  std::vector<std::pair<int, int>> pairs;
  std::vector<char> table((size_t)n * (size_t)n);
  for (int c = 1; c < n; ++c)
    for (int s = 1; s < n; ++s) {
      pairs.emplace_back(c, s);
      // The first call builds the vectors; the timed calls find them built.
      table[(size_t)c * (size_t)n + (size_t)s] = OM_is_subclass(c, s);
    }
  size_t i = 0, j = 0;
  int hits = 0;
  zr_bench::compare(
      state, (int64_t)pairs.size(),
      [&] {
        const auto& p = pairs[i];
        hits += OM_is_subclass(p.first, p.second);
        if (++i == pairs.size()) i = 0;
        return true;
      },
      [&] {
        const auto& p = pairs[j];
        hits += table[(size_t)p.first * (size_t)n + (size_t)p.second];
        if (++j == pairs.size()) j = 0;
        return true;
      });
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_IsSubclass);

void BM_AskAttributeP(benchmark::State& state) {
  start_meta_world_once();
  const int n_classes = OM_ask_number_of_classes();
  const int n_ids = OM_ask_world()->number_of_attribute_ids;
  std::vector<std::pair<int, int>> pairs;
  std::vector<OM_attribute_s*> table((size_t)n_classes * (size_t)n_ids);
  for (int c = 1; c < n_classes; ++c) {
    const OM_pointer_vla_s* flat = OM__class_table[c]->flat_attributes;
    for (int k = 0; flat != nullptr && k < flat->number_of_elements; ++k) {
      auto* a = (OM_attribute_s*)flat->values[k];
      pairs.emplace_back(c, a->id);
      table[(size_t)c * (size_t)n_ids + (size_t)a->id] = a;
    }
  }
  size_t i = 0, j = 0;
  zr_bench::compare(
      state, (int64_t)pairs.size(),
      [&] {
        const auto& p = pairs[i];
        benchmark::DoNotOptimize(OM_ask_attribute_p(p.first, p.second));
        if (++i == pairs.size()) i = 0;
        return true;
      },
      [&] {
        const auto& p = pairs[j];
        benchmark::DoNotOptimize(table[(size_t)p.first * (size_t)n_ids + (size_t)p.second]);
        if (++j == pairs.size()) j = 0;
        return true;
      });
  state.counters["lookups"] = (double)pairs.size();
}
BENCHMARK(BM_AskAttributeP);

}  // namespace

BENCHMARK_MAIN();
