// The world's diagnostics over a world of 10^5 objects: the world checker, the verification of
// what hangs from the world, and the special statistics report (into a sink).
#include <benchmark/benchmark.h>

#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/check/om_reports.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world.h"

namespace {

// One static world is built on first use and shared by the three benchmarks. Each calls world()
// before its timed loop, so construction stays out of the figures. The checks take no argument and
// work on the global state that world() has set up, while the report is steered by an options
// struct whose print callback discards the text.
constexpr int kObjects = 100000;

// 10^5 tagged objects in one file, chained from the file head through next, each with a value
// and an owned part every tenth.
struct World {
  int item = 0, part = 0, next = 0, value = 0, sub = 0;
  bool made = false;
};

// The order matters: the meta world and module start first, the classes get their attributes
// before OM_initialise_class, and only then are instances made. The made flag is set last, once
// the chain is complete.
World& world() {
  static World w;
  if (w.made) return w;
  testkit::om::start_meta_world_once();
  OM_init_module();
  MACH__checking_level = 0;
  w.item = OM_create_class(nullptr, OM_tagged_object_c, "bench_check_item");
  w.part = OM_create_class(nullptr, OM_subobject_c, "bench_check_part");
  w.next = OM_create_attribute(w.item, "next_item", OM_pointer_type, 0, nullptr, 0, -1);
  w.value = OM_create_attribute(w.item, "value", OM_double_type, 0, nullptr, 0, -1);
  w.sub = OM_create_attribute(w.item, "sub", OM_pointer_type, 0, nullptr, OM_subobject_property, -1);
  OM_initialise_class(w.item);
  OM_initialise_class(w.part);
  OM_root_object_s* home =
      OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "check home"));
  OM_object_s* previous = nullptr;
  for (int i = 0; i < kObjects; ++i) {
    OM_object_s* o = OM_create_object(w.item);
    OM_init_tagged_object((OM_tagged_object_s*)o, home);
    OM_set_real(o, w.value, i * 0.5);
    // Objects 0, 10, ... 99990 get a part, which adds 10000 objects to the chain's 100000. The
    // item rates below count the chain alone.
    if (i % 10 == 0) OM_set_pointer(o, w.sub, OM_create_object(w.part));
    // Object 0 becomes the file head; object 1 is then stored in object 0's next, and so on. The
    // last object's next is never set.
    if (previous == nullptr)
      OM_set_file_head(home, o);
    else
      OM_set_pointer(previous, w.next, o);
    previous = o;
  }
  w.made = true;
  return w;
}

// Ignores its arguments and formats nothing, so the report's timing includes no text output.
int sink(void*, const char*, ...) { return 0; }

void BM_CheckWorld(benchmark::State& state) {
  world();
  for (auto _ : state) OM_check_world();
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_CheckWorld)->Unit(benchmark::kMillisecond);

void BM_VerifyWorld(benchmark::State& state) {
  world();
  for (auto _ : state) OM_verify_world();
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_VerifyWorld)->Unit(benchmark::kMillisecond);

void BM_SpecialStatistics(benchmark::State& state) {
  world();
  OM_special_print_options_s options;
  OM_init_special_print_options(&options);
  options.destination = nullptr;
  // Replaces whatever print function the init call left, so it has to come after that call.
  options.print = sink;
  for (auto _ : state) OM_special_print_statistics(&options);
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_SpecialStatistics)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
