// Whole-reference operations. Link sets: adding 10^5 objects to a new link set, asking each
// for membership, and removing them all again, with std::unordered_set of the same addresses
// beside them (counter "ratio": ours over baseline). Stubs: resolving one stub that 10^4 fields
// refer to, each reference judged and rewritten to the object read.
#include <benchmark/benchmark.h>

#include <unordered_set>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/om.h"
#include "kelp/om/refs/om_link_set.h"
#include "kelp/om/refs/om_ref_handlers_private.h"
#include "kelp/om/refs/om_stub_private.h"
#include "testkit/om/meta_world.h"

namespace {

// Two fixtures, each built on first use, serve all the benchmarks here. The three link-set
// benchmarks work on the links of one shared owner, so each leaves that set empty when it ends and
// the next can start from nothing. The stub benchmark makes a new stub for each iteration, points
// every holder's field at it off the clock, and times only the call that resolves it.
constexpr int kMembers = 100000;

struct LinkSetWorld {
  int attribute = 0;
  OM_object_s* owner = nullptr;
  std::vector<OM_object_s*> members;
};

const LinkSetWorld& link_set_world() {
  static LinkSetWorld w;
  // A null owner marks the fixture as not yet built, so the classes and objects are made once
  // however many benchmarks ask for them.
  if (w.owner == nullptr) {
    testkit::om::start_meta_world_once();
    const int owner = OM_create_class(nullptr, OM_storable_object_c, "refs_bench_owner");
    const int member = OM_create_class(nullptr, OM_storable_object_c, "refs_bench_member");
    w.attribute = OM_create_attribute(owner, "links", OM_relation_type, 0, nullptr, 0, -1);
    OM_initialise_class(owner);
    OM_initialise_class(member);
    w.owner = OM_create_object(owner);
    for (int i = 0; i < kMembers; ++i) w.members.push_back(OM_create_object(member));
  }
  return w;
}

void BM_LinkSetAdd(benchmark::State& state) {
  const LinkSetWorld& w = link_set_world();
  for (auto _ : state) {
    for (OM_object_s* o : w.members) OM_add_link(w.owner, w.attribute, o);
    benchmark::DoNotOptimize(OM_ask_link_count(w.owner, w.attribute));
    // Emptying the set is kept out of the timing, but it has to happen before the next pass, which
    // would otherwise add members that are already linked.
    state.PauseTiming();
    OM_remove_all_links(w.owner, w.attribute);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_LinkSetAdd)->Unit(benchmark::kMillisecond);

void BM_LinkSetHas(benchmark::State& state) {
  const LinkSetWorld& w = link_set_world();
  // Every member is linked before the comparison starts, so each lookup on either side is a hit;
  // the cost of a miss is not measured.
  for (OM_object_s* o : w.members) OM_add_link(w.owner, w.attribute, o);
  const std::unordered_set<OM_object_s*> baseline(w.members.begin(), w.members.end());
  size_t i = 0, j = 0;
  int found = 0;
  zr_bench::compare(
      state, kMembers,
      [&] {
        found += OM_has_link(w.owner, w.attribute, w.members[i]) ? 1 : 0;
        if (++i == w.members.size()) i = 0;
        return true;
      },
      [&] {
        found += (int)baseline.count(w.members[j]);
        if (++j == w.members.size()) j = 0;
        return true;
      });
  benchmark::DoNotOptimize(found);
  OM_remove_all_links(w.owner, w.attribute);
}
BENCHMARK(BM_LinkSetHas);

void BM_LinkSetRemove(benchmark::State& state) {
  const LinkSetWorld& w = link_set_world();
  for (auto _ : state) {
    state.PauseTiming();
    // The timed loop below removes every link, so each pass needs the set refilled first, off the
    // clock.
    for (OM_object_s* o : w.members) OM_add_link(w.owner, w.attribute, o);
    state.ResumeTiming();
    // Every removal leaves a tombstone; the set is rebuilt smaller as they pile up.
    for (OM_object_s* o : w.members) OM_remove_link(w.owner, w.attribute, o);
    benchmark::DoNotOptimize(OM_ask_link_count(w.owner, w.attribute));
  }
  OM_remove_all_links(w.owner, w.attribute);
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_LinkSetRemove)->Unit(benchmark::kMillisecond);

constexpr int kStubReferences = 10000;

struct StubWorld {
  int attribute = 0;
  std::vector<OM_object_s*> referencing;
  OM_object_s* read = nullptr;
};

const StubWorld& stub_world() {
  static StubWorld w;
  if (w.read == nullptr) {
    testkit::om::start_meta_world_once();
    const int holder = OM_create_class(nullptr, OM_storable_object_c, "refs_bench_stub_holder");
    w.attribute = OM_create_attribute(holder, "target", OM_pointer_type, 0, nullptr, 0, -1);
    OM_initialise_class(holder);
    for (int i = 0; i < kStubReferences; ++i) w.referencing.push_back(OM_create_object(holder));
    // This is one more holder, kept out of referencing, so its own field is not pointed at the
    // stub. It is assigned last, and being non-null tells later calls that the fixture is
    // complete.
    w.read = OM_create_object(holder);
  }
  return w;
}

void BM_ResolveStub(benchmark::State& state) {
  const StubWorld& w = stub_world();
  for (auto _ : state) {
    state.PauseTiming();
    OM_stub_s* stub = OM__create_inter_file_stub(0);
    // Overwrites the pointers to w.read that the previous pass left in these fields, so that each
    // pass resolves the full number of references.
    for (OM_object_s* o : w.referencing) OM_set_unloaded_pointer(o, w.attribute, stub, 0);
    state.ResumeTiming();
    OM__resolve_stub_references(stub, w.read, true);
    benchmark::DoNotOptimize(OM_ask_pointer(w.referencing.back(), w.attribute));
  }
  // Items are references, not resolve calls: 3 iterations count as 30000 items.
  state.SetItemsProcessed(state.iterations() * kStubReferences);
}
BENCHMARK(BM_ResolveStub)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
