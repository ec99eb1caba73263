// Sets held by tag: 10^5 insertions, each set growing from empty, into an object of the class
// OM_tag_set (its tag-level insert) and into a two-function tag set of OM_create_tag_set.
// Making and deleting the set is not timed.
#include <benchmark/benchmark.h>

#include <vector>

#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_tag_set_class.h"
#include "kelp/om/methods/om_cascade_private.h"
#include "kelp/om/methods/om_methodic_private.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/om/sets/om_tag_set.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world.h"

namespace {

// Both benchmarks insert the same list of tags, made once by tags(), into a set that is new in
// each iteration. The clock is stopped while the set is created, checked and deleted, which leaves
// only the insert loop timed. They differ in how an insert is reached: one calls through a
// function pointer taken from the set object, the other calls OM_insert_into_tag_set directly.
constexpr int kTags = 100000;

const std::vector<unsigned>& tags() {
  static std::vector<unsigned>* t = [] {
    testkit::om::boot_meta_world();
    OM_init_module();
    const int thing = OM_create_class(nullptr, OM_tagged_object_c, "BenchTagged");
    OM_initialise_class(thing);
    TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "bench_tag_sets");
    OM_root_object_s* root = OM_create_root_object(nullptr, file);
    auto* out = new std::vector<unsigned>;
    for (int i = 0; i < kTags; ++i) {
      auto* o = OM_create_object(thing);
      OM_init_tagged_object((OM_tagged_object_s*)o, root);
      out->push_back(OM_ask_object_tag(o));
    }
    return out;
  }();
  return *t;
}

void BM_TagSetClassInsert(benchmark::State& state) {
  const std::vector<unsigned>& all = tags();
  for (auto _ : state) {
    state.PauseTiming();
    OM_set_s* set = OM__create_tag_set_object(nullptr);
    using Insert = bool (*)(OM_set_s*, unsigned);
    // The slot is looked up once per set while the clock is stopped, so the loop pays for the call
    // through the pointer but not for finding it.
    const Insert insert =
        kelp::om::slot_as<Insert>(OM__public_slot(set, OM_tag_set_insert_tag_slot));
    state.ResumeTiming();
    for (unsigned t : all) insert(set, t);
    state.PauseTiming();
    // The size matches only if every tag was distinct and was kept. A mismatch ends the benchmark
    // with an error, so no time is reported for incomplete work.
    if (OM_sizeof_set(set) != kTags) return state.SkipWithError("members lost");
    OM_delete_object(set);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_TagSetClassInsert)->Unit(benchmark::kMillisecond);

void BM_TwoFunctionTagSetInsert(benchmark::State& state) {
  const std::vector<unsigned>& all = tags();
  for (auto _ : state) {
    state.PauseTiming();
    OM_set_s* set = OM_create_tag_set(nullptr);
    state.ResumeTiming();
    for (unsigned t : all) OM_insert_into_tag_set(set, t);
    state.PauseTiming();
    if (OM_sizeof_set(set) != kTags) return state.SkipWithError("members lost");
    OM_delete_object(set);
    state.ResumeTiming();
  }
  // Items are single insertions, so 5 iterations count as 500000.
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_TwoFunctionTagSetInsert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
