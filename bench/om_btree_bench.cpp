// Ordered sets: 10^5 inserts into a new b-tree set, lookups of every member, and removes of
// every member, each beside std::set of the same keys for scale.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/access/om_value_limits.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_b2tree_set.h"
#include "testkit/om/meta_world.h"

namespace {

// Each benchmark works on one shared vector of int value objects, built on first use. The b-tree
// side stores pointers to those objects and orders them through two comparison callbacks, while
// the std::set side stores the plain ints read from them, in the same sequence. Inserts and
// removes are timed in separate benchmarks for the two containers; lookups run both sides within
// one benchmark through zr_bench::compare. Because the objects outlive the sets, a tree can be
// emptied and another filled from the same members.
constexpr int kMembers = 100000;

int key_of(const void* member) { return ((const OM_int_value_s*)member)->value; }
// The key here is a bare int, whereas object_compare gets an object on both sides. The two must
// give the same order, or a lookup would descend past members that an insert had placed. Comparing
// rather than subtracting avoids int overflow for keys far apart.
int lookup_compare(const void* key, const void* member) {
  const int a = *(const int*)key, b = key_of(member);
  return a < b ? -1 : a > b ? 1 : 0;
}
int object_compare(const void* object, const void* member) {
  const int a = key_of(object), b = key_of(member);
  return a < b ? -1 : a > b ? 1 : 0;
}

// The members, int value objects whose keys come in a shuffled order.
const std::vector<OM_object_s*>& members() {
  static std::vector<OM_object_s*> v;
  // An empty vector means not built yet, so the objects are made once and later calls return the
  // same vector.
  if (v.empty()) {
    testkit::om::start_meta_world_once();
    std::vector<int> keys(kMembers);
    for (int i = 0; i < kMembers; ++i) keys[i] = i;
    // The fixed seed repeats the same order from run to run, so timings of the same build can be
    // compared.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(44));
    for (int k : keys) v.push_back((OM_object_s*)OM_create_int_value(nullptr, k));
  }
  return v;
}

OM_set_s* new_set() {
  const auto fn = [](const char* name, int (*f)(const void*, const void*)) {
    // The cast goes through the generic void (*)(void) type on its way to the declared function
    // type; a function cast this way must be called through its real signature.
    return OM_function_s{OM_declare_function(name, (OM_function_fn_t)(void (*)(void))f), nullptr};
  };
  return OM_create_b2tree_set(nullptr, fn("bench_lookup_compare", lookup_compare),
                              fn("bench_object_compare", object_compare));
}

OM_set_s* filled_set() {
  OM_set_s* set = new_set();
  for (OM_object_s* o : members()) OM_b2tree_set_insert(set, o);
  return set;
}

void BM_B2treeInsert(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  for (auto _ : state) {
    OM_set_s* set = new_set();
    for (OM_object_s* o : v) OM_b2tree_set_insert(set, o);
    benchmark::DoNotOptimize(set->size);
    state.PauseTiming();
    // The tree is emptied with the clock stopped, so only creation and inserts count.
    OM_b2tree_set_remove_all(set);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_B2treeInsert)->Unit(benchmark::kMillisecond);

void BM_StdSetInsert(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  for (auto _ : state) {
    std::set<int> set;
    for (OM_object_s* o : v) set.insert(key_of(o));
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_StdSetInsert)->Unit(benchmark::kMillisecond);

void BM_B2treeLookup(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  OM_set_s* set = filled_set();
  std::set<int> baseline;
  for (OM_object_s* o : v) baseline.insert(key_of(o));
  // Each side has its own cursor, so both walk the whole member list in the same order however
  // their calls are interleaved. After member 99999 a cursor wraps to 0.
  size_t i = 0, j = 0;
  int found = 0;
  zr_bench::compare(
      state, kMembers,
      [&] {
        const int key = key_of(v[i]);
        found += OM_b2tree_set_lookup(set, &key) != nullptr ? 1 : 0;
        if (++i == v.size()) i = 0;
        return true;
      },
      [&] {
        found += (int)baseline.count(key_of(v[j]));
        if (++j == v.size()) j = 0;
        return true;
      });
  benchmark::DoNotOptimize(found);
  OM_b2tree_set_remove_all(set);
}
BENCHMARK(BM_B2treeLookup);

void BM_B2treeRemove(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  for (auto _ : state) {
    state.PauseTiming();
    // The timed loop drains the set, so each iteration needs a full one, built while the clock is
    // stopped. Members then leave in the shuffled order in which they came, not by ascending key.
    OM_set_s* set = filled_set();
    state.ResumeTiming();
    for (OM_object_s* o : v) OM_b2tree_set_remove(set, o);
    benchmark::DoNotOptimize(set->size);
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_B2treeRemove)->Unit(benchmark::kMillisecond);

void BM_StdSetRemove(benchmark::State& state) {
  const std::vector<OM_object_s*>& v = members();
  for (auto _ : state) {
    state.PauseTiming();
    std::set<int> set;
    for (OM_object_s* o : v) set.insert(key_of(o));
    state.ResumeTiming();
    for (OM_object_s* o : v) set.erase(key_of(o));
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * kMembers);
}
BENCHMARK(BM_StdSetRemove)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
