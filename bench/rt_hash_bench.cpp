// Run-time hash tables at 10^5 keys: adding (with the growth that a table sized for few keys
// goes through), finding present and missing keys, for int and string keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/rt_hash/rt_hash.h"
#include "kelp/sm/sm.h"

namespace {

// Times filling and probing hash tables of 100000 keys. Int and string tables come from different
// create calls, and each is deleted by the matching call, in the add loops with the clock paused.
// The find benchmarks fill their table once before timing, then look up one key per iteration,
// cycling through the key range.
constexpr int n_keys = 100000;

void start() {
  // The static's initializer runs these calls once, however many benchmarks call start().
  static const bool started = [] {
    MACH_init_module();
    SM_init_module();
    RT_HASH_init_module();
    return true;
  }();
  (void)started;
}

std::vector<std::string> names() {
  std::vector<std::string> v;
  v.reserve(n_keys);
  // The longest name, OM_class_99999, takes 15 bytes with its terminator.
  char text[32];
  for (int i = 0; i < n_keys; ++i) {
    std::snprintf(text, sizeof text, "OM_class_%d", i);
    v.emplace_back(text);
  }
  return v;
}

// range(0): the expected keys the table is created for (1: it grows all the way).
void BM_add_int_keys(benchmark::State& state) {
  start();
  for (auto _ : state) {
    RT_HASH_table_s* t = RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr,
                                              nullptr, int(state.range(0)), 1);
    for (int k = 0; k < n_keys; ++k) RT_HASH_add_key(t, &k, &k);
    state.PauseTiming();
    RT_HASH_delete_table(t);
    state.ResumeTiming();
  }
  // Each iteration adds 100000 keys, so the reported rate is keys per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * n_keys);
}
BENCHMARK(BM_add_int_keys)->Arg(1)->Arg(n_keys)->Unit(benchmark::kMillisecond);

void BM_find_int_keys(benchmark::State& state) {
  start();
  // Created for one expected key, so the lookups run on a table that was filled far past its
  // initial size.
  RT_HASH_table_s* t =
      RT_HASH_create_table(RT_HASH_key_int, RT_HASH_data_int, nullptr, nullptr, nullptr, 1, 1);
  for (int k = 0; k < n_keys; ++k) RT_HASH_add_key(t, &k, &k);
  int key = 0;
  int data = 0;
  const int offset = int(state.range(0));  // 0: present keys, n_keys: missing ones
  for (auto _ : state) {
    // With offset 100000 the keys run from 100000 to 199999, none of which was added.
    const int k = offset + key;
    benchmark::DoNotOptimize(RT_HASH_find_key(t, &k, &data));
    key = key + 1 == n_keys ? 0 : key + 1;
  }
  RT_HASH_delete_table(t);
}
BENCHMARK(BM_find_int_keys)->Arg(0)->Arg(n_keys);

void BM_add_string_keys(benchmark::State& state) {
  start();
  // Built before the loop so that formatting is not timed; it outlives the tables, so the key
  // pointers stay valid while a table is in use.
  const std::vector<std::string> keys = names();
  for (auto _ : state) {
    RT_HASH_table_s* t = RT_HASH_create_table_area(RT_HASH_key_string, RT_HASH_data_int, nullptr,
                                                   nullptr, nullptr, n_keys, 1);
    for (int i = 0; i < n_keys; ++i) RT_HASH_add_key(t, keys[size_t(i)].c_str(), &i);
    state.PauseTiming();
    RT_HASH_delete_table_area(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n_keys);
}
BENCHMARK(BM_add_string_keys)->Unit(benchmark::kMillisecond);

void BM_find_string_keys(benchmark::State& state) {
  start();
  const std::vector<std::string> keys = names();
  RT_HASH_table_s* t = RT_HASH_create_table_area(RT_HASH_key_string, RT_HASH_data_int, nullptr,
                                                 nullptr, nullptr, n_keys, 1);
  for (int i = 0; i < n_keys; ++i) RT_HASH_add_key(t, keys[size_t(i)].c_str(), &i);
  size_t i = 0;
  int data = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(RT_HASH_find_key(t, keys[i].c_str(), &data));
    // Wraps from 99999 to 0, so the index stays inside keys however many iterations run.
    i = i + 1 == keys.size() ? 0 : i + 1;
  }
  RT_HASH_delete_table_area(t);
}
BENCHMARK(BM_find_string_keys);

}  // namespace

BENCHMARK_MAIN();
