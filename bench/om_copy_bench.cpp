// Copying: a deep copy of a tree of 10^4 owned objects into another file, and OM_copy_objects
// of 10^4 members that point at one another. Each copy is made under an undo mark that is
// undone outside the timing, so that every iteration starts from the same heap.
#include <benchmark/benchmark.h>

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_copy.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/tag/tag.h"
#include "testkit/om/meta_world.h"

namespace {

// Both benchmarks draw on one static fixture: an owned tree for the deep copy and a set of chained
// members for the set copy. It is built before the first undo mark is placed, so undoing a copy
// leaves the sources in place for the next iteration. Marks are placed and undone in pairs, one
// pair per iteration.
constexpr int kBranches = 100;  // 1 + 100 + 100 * 99 = 10^4 + 1 objects

struct Bench {
  int top_class = 0, node_class = 0, member_class = 0;
  int top_kids = 0, node_kids = 0, next = 0;
  OM_root_object_s* home = nullptr;
  OM_root_object_s* away = nullptr;
  OM_object_s* tree = nullptr;
  OM_set_s* members = nullptr;
};

// The array must have its length before elements are stored. Each element is addressed by a list
// of indices, here a single one, hence the count 1 and the address of k.
void give_kids(OM_object_s* owner, int attribute, int n, int node_class) {
  OM_set_array_length(owner, attribute, n, 0, nullptr);
  for (int k = 0; k < n; ++k) {
    OM_object_s* kid = OM_create_object(node_class);
    OM_set_pointer_elem(owner, attribute, kid, 1, &k);
  }
}

Bench& bench() {
  static Bench b;
  // The tree pointer doubles as the built flag; the rest of the fixture is filled in during the
  // same first call.
  if (b.tree != nullptr) return b;
  testkit::om::start_meta_world_once();
  OM_init_module();
  MACH__checking_level = 0;
  // A dimension of -1 leaves the array length to each object, which is why the top can hold 100
  // kids and each node below it 99.
  const int variable[] = {-1};
  b.top_class = OM_create_class(nullptr, OM_tagged_object_c, "bench_copy_top");
  b.node_class = OM_create_class(nullptr, OM_subobject_c, "bench_copy_node");
  b.member_class = OM_create_class(nullptr, OM_tagged_object_c, "bench_copy_member");
  b.top_kids = OM_create_attribute(b.top_class, "top_kids", OM_pointer_type, 1, variable,
                                   OM_subobject_property, -1);
  b.node_kids = OM_create_attribute(b.node_class, "node_kids", OM_pointer_type, 1, variable,
                                    OM_subobject_property, -1);
  b.next = OM_create_attribute(b.member_class, "next_member", OM_pointer_type, 0, nullptr, 0, -1);
  // Runs after all attributes have been added and before any instance is created.
  for (int id : {b.top_class, b.node_class, b.member_class}) OM_initialise_class(id);
  b.home = OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "copy home"));
  b.away = OM_create_root_object(nullptr, TAG_create_file(OM_ask_tag_data_manager_id(), "copy away"));

  b.tree = OM_create_object(b.top_class);
  OM_init_tagged_object((OM_tagged_object_s*)b.tree, b.home);
  give_kids(b.tree, b.top_kids, kBranches, b.node_class);
  for (int k = 0; k < kBranches; ++k) {
    // Reads back each kid that give_kids stored and gives it 99 leaves of its own; the leaves'
    // node_kids stay unset.
    auto* node = (OM_object_s*)OM_ask_pointer_elem(b.tree, b.top_kids, 1, &k);
    give_kids(node, b.node_kids, kBranches - 1, b.node_class);
  }

  b.members = OM_create_set(nullptr);
  OM_object_s* previous = nullptr;
  for (int i = 0; i < 10000; ++i) {
    OM_object_s* m = OM_create_object(b.member_class);
    OM_init_tagged_object((OM_tagged_object_s*)m, b.home);
    // Links the previous member to this one, so member 0 points at member 1 and each target is
    // itself in the set. Member 9999 points at nothing.
    if (previous != nullptr) OM_set_pointer(previous, b.next, m);
    OM_insert_into_set(b.members, m);
    previous = m;
  }
  return b;
}

void BM_DeepCopyTree(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    // Placed before the copy so that the undo below takes the copy away again; the cost of placing
    // it is inside the timing.
    const int mark = OM_place_undo_mark();
    benchmark::DoNotOptimize(OM_deep_copy_object(b.tree, b.away));
    state.PauseTiming();
    OM_undo(mark);
    state.ResumeTiming();
  }
  // 1 + 100 * 100 = 10001, the same total as one top, 100 nodes and 9900 leaves.
  state.SetItemsProcessed(state.iterations() * (1 + kBranches * kBranches));
}
BENCHMARK(BM_DeepCopyTree)->Unit(benchmark::kMillisecond);

void BM_CopyObjects(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const int mark = OM_place_undo_mark();
    OM_copy_objects(b.members, nullptr, nullptr, nullptr, nullptr);
    state.PauseTiming();
    OM_undo(mark);
    state.ResumeTiming();
  }
  // Must match the number of members that bench() creates.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CopyObjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
