// The world's name tables: interning strings in the string table, distinct and repeated, and
// lookups by name in a set of 10^5 strings, each against std::unordered_set<std::string> doing
// the same (counter "ratio": ours over baseline).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/om.h"
#include "kelp/om/sets/om_set_private.h"
#include "testkit/om/fixture_world.h"

namespace {

constexpr int kNames = 100000;

const std::vector<std::string>& names() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kNames; ++i) v.push_back("attribute_name_" + std::to_string(i * 7919));
    return v;
  }();
  return all;
}

// Interns the 10^5 names one by one (arg 0: each new; arg 1: each already present), releasing
// the fresh ones after every round so that the table starts each round as it was.
void BM_InternString(benchmark::State& state) {
  testkit::om::start_fixture_world_once();
  const bool repeated = state.range(0) == 1;
  const std::vector<std::string>& all = names();
  std::vector<OM_string_s*> held;
  if (repeated)
    for (const std::string& n : all) {
      OM_string_s* s = OM__intern_string(n.c_str());
      ++s->reference_count;
      held.push_back(s);
    }
  std::vector<OM_string_s*> fresh;
  std::unordered_set<std::string> theirs;
  if (repeated) theirs.insert(all.begin(), all.end());
  size_t i = 0, j = 0;
  zr_bench::compare(
      state, kNames,
      [&] {
        OM_string_s* s = OM__intern_string(all[i].c_str());
        if (!repeated) {
          ++s->reference_count;
          fresh.push_back(s);
        }
        if (++i == all.size()) {
          i = 0;
          for (OM_string_s* f : fresh) OM__release_string(f);
          fresh.clear();
        }
        return s != nullptr;
      },
      [&] {
        benchmark::DoNotOptimize(theirs.insert(all[j]));
        if (++j == all.size()) {
          j = 0;
          if (!repeated) theirs.clear();
        }
        return true;
      });
  for (OM_string_s* s : held) OM__release_string(s);
}
BENCHMARK(BM_InternString)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Looks names up in a string set of 10^5 members, half of them present.
void BM_LookupInStringSet(benchmark::State& state) {
  testkit::om::start_fixture_world_once();
  const std::vector<std::string>& all = names();
  OM_set_s* set = OM_create_string_set(nullptr);
  std::unordered_set<std::string> theirs;
  for (int k = 0; k < kNames; ++k) {
    OM_insert_into_string_set(set, OM_create_string(all[k].c_str()));
    theirs.insert(all[k]);
  }
  std::vector<std::string> keys;
  for (int k = 0; k < kNames; ++k) keys.push_back(k % 2 == 0 ? all[k] : all[k] + "_absent");
  size_t i = 0, j = 0;
  zr_bench::compare(
      state, 4096,
      [&] {
        benchmark::DoNotOptimize(OM_2hash_set_lookup(set, keys[i++ % keys.size()].c_str()));
        return true;
      },
      [&] {
        benchmark::DoNotOptimize(theirs.find(keys[j++ % keys.size()]));
        return true;
      });
}
BENCHMARK(BM_LookupInStringSet);

}  // namespace

BENCHMARK_MAIN();
