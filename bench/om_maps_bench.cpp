// The object manager's start from cold: the boot with the meta schema, then the schemas
// "OM_maps", "OM_BASIC" and "OM_RESOLVE_RULE" with their 32 classes and 45 attributes. The stop
// between starts is not timed; the boot and stop alone are in om_boot_bench.
//
// The hash set: 10^5 insertions into a set that grows from empty, and 10^5 lookups in the full
// set. Maps: 10^5 inserts, then 10^5 lookups, into a new int, string, object and tag map, and a
// bimap's reverse lookups. Making and deleting the map is not timed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kelp/om/dictionary/om_root.h"
#include "kelp/om/maps/om_basic_schema.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/om/maps/om_map_private.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_hash_set.h"
#include "kelp/om/sets/om_oset.h"
#include "kelp/tag/tag.h"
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

constexpr int kEntries = 100000;

// Started once, with 10^5 tagged objects and their tags and 10^5 texts to use as keys.
struct Keys {
  std::vector<OM_object_s*> objects;
  std::vector<unsigned> tags;
  std::vector<std::string> texts;
};

const Keys& keys() {
  static Keys* k = [] {
    testkit::om::boot_meta_world();
    OM_init_module();
    const int thing = OM_create_class(nullptr, OM_tagged_object_c, "BenchThing");
    OM_initialise_class(thing);
    TAG_file_s* file = TAG_create_file(OM_ask_tag_data_manager_id(), "bench_maps");
    OM_root_object_s* root = OM_create_root_object(nullptr, file);
    auto* keys = new Keys;
    for (int i = 0; i < kEntries; ++i) {
      auto* o = OM_create_object(thing);
      OM_init_tagged_object((OM_tagged_object_s*)o, root);
      keys->objects.push_back(o);
      keys->tags.push_back(OM_ask_object_tag(o));
      keys->texts.push_back("key " + std::to_string(i * 7919));
    }
    return keys;
  }();
  return *k;
}

constexpr int kMembers = kEntries;

const std::vector<OM_object_s*>& members() { return keys().objects; }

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
template <class K>
K key_of(int i);
template <>
int key_of<int>(int i) {
  return i * 31 - 7;
}
template <>
const char* key_of<const char*>(int i) {
  return keys().texts[(size_t)i].c_str();
}
template <>
OM_object_s* key_of<OM_object_s*>(int i) {
  return keys().objects[(size_t)i];
}
template <>
unsigned key_of<unsigned>(int i) {
  return keys().tags[(size_t)i];
}

template <class K, class V>
void run_map(benchmark::State& state, const int* class_id, V value) {
  keys();
  using Insert = void (*)(OM_index_for_map_s*, K, V);
  using Lookup = V (*)(OM_index_for_map_s*, K);
  for (auto _ : state) {
    state.PauseTiming();
    OM_index_for_map_s* m = om_map::create(*class_id, nullptr);
    const auto insert = om_map::pub<Insert>(m, OM_map_insert_slot);
    const auto lookup = om_map::pub<Lookup>(m, OM_map_lookup_slot);
    state.ResumeTiming();
    for (int i = 0; i < kEntries; ++i) insert(m, key_of<K>(i), value);
    for (int i = 0; i < kEntries; ++i) benchmark::DoNotOptimize(lookup(m, key_of<K>(i)));
    state.PauseTiming();
    if (m->size != kEntries) return state.SkipWithError("the map lost entries");
    OM_delete_object(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kEntries);
}

void BM_IntMap(benchmark::State& state) { run_map<int, int>(state, &OM_int_map_c, 5); }
void BM_StringIntMap(benchmark::State& state) {
  run_map<const char*, int>(state, &OM_string_int_map_c, 5);
}
void BM_ObjectMap(benchmark::State& state) {
  run_map<OM_object_s*, OM_object_s*>(state, &OM_object_map_c, key_of<OM_object_s*>(0));
}
void BM_TagMap(benchmark::State& state) { run_map<unsigned, unsigned>(state, &OM_tag_map_c, 5u); }
BENCHMARK(BM_IntMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringIntMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjectMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagMap)->Unit(benchmark::kMillisecond);

// 10^5 reverse lookups in an int bimap of 10^5 pairs.
void BM_IntBimapReverseLookups(benchmark::State& state) {
  keys();
  OM_index_for_map_s* m = OM_create_int_object_bimap(nullptr);
  using Insert = void (*)(OM_index_for_map_s*, int, OM_object_s*);
  using Backwards = int (*)(OM_index_for_map_s*, OM_object_s*);
  for (int i = 0; i < kEntries; ++i)
    om_map::pub<Insert>(m, OM_map_insert_slot)(m, i, key_of<OM_object_s*>(i));
  const auto backwards = om_map::pub<Backwards>(m, OM_map_lookup_backwards_slot);
  for (auto _ : state)
    for (int i = 0; i < kEntries; ++i)
      benchmark::DoNotOptimize(backwards(m, key_of<OM_object_s*>(i)));
  if (backwards(m, key_of<OM_object_s*>(17)) != 17) state.SkipWithError("wrong reverse key");
  state.SetItemsProcessed(state.iterations() * kEntries);
  OM_delete_object(m);
}
BENCHMARK(BM_IntBimapReverseLookups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
