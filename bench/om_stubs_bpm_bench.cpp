// Back pointers and stub references at checking 0: Two-Way stores that record and drop back
// pointers through the back-pointer manager.
#include <benchmark/benchmark.h>

#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/om_root.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world.h"

namespace {

constexpr int kStores = 100000;
constexpr int kTargets = 1000;

struct TwoWay {
  int klass = 0;
  int peer = 0;
  std::vector<OM_object_s*> referencing;
  std::vector<OM_object_s*> targets;
};

TwoWay& two_way() {
  static TwoWay b;
  if (b.klass == 0) {
    testkit::om::start_meta_world_once();
    MACH__checking_level = 0;
    b.klass = OM_create_class(nullptr, OM_tagged_object_c, "bench_two_way");
    b.peer = OM_create_attribute(b.klass, "bench_peer", OM_pointer_type, 0, nullptr,
                                 OM_two_way_property, -1);
    OM_initialise_class(b.klass);
    OM_root_object_s* root =
        OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "bench"));
    const auto make = [&] {
      OM_object_s* o = OM_create_object(b.klass);
      OM_init_tagged_object((OM_tagged_object_s*)o, root);
      return o;
    };
    for (int i = 0; i < kStores; ++i) b.referencing.push_back(make());
    for (int i = 0; i < kTargets; ++i) {
      b.targets.push_back(make());
      OM_ask_object_tag(b.targets.back());
    }
  }
  return b;
}

// 10^5 stores of a Two-Way pointer to one of 1000 objects, then the 10^5 stores of null that
// remove the back pointers again; items are stores.
void BM_TwoWayStoresAndRemovals(benchmark::State& state) {
  TwoWay& b = two_way();
  for (auto _ : state) {
    for (int i = 0; i < kStores; ++i)
      OM_set_pointer(b.referencing[i], b.peer, b.targets[i % kTargets]);
    for (int i = 0; i < kStores; ++i) OM_set_pointer(b.referencing[i], b.peer, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kStores);
}
BENCHMARK(BM_TwoWayStoresAndRemovals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
