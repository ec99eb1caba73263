// The string module's hot paths: the object manager's string hash, and wildcard matching on
// patterns that would make a matcher that tries every split take exponential time.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>

#include "bench/bench_compare.h"
#include "kelp/str/str.h"

namespace {

void BM_OM_hash_string(benchmark::State& state) {
  const std::string text(size_t(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(OM_hash_string(text.c_str()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OM_hash_string)->Arg(8)->Arg(27)->Arg(256);

void BM_OM_hash_string_i(benchmark::State& state) {
  const std::string text(size_t(state.range(0)), 'K');
  for (auto _ : state) benchmark::DoNotOptimize(OM_hash_string_i(text.c_str()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OM_hash_string_i)->Arg(27);

// stars: how many "*a" groups stand before the final b; the string has no b.
std::string star_pattern(int stars) {
  std::string p;
  for (int i = 0; i < stars; ++i) p += "*a";
  return p + "*b";
}

void BM_wildcard_no_match(benchmark::State& state) {
  const std::string pattern = star_pattern(int(state.range(0)));
  const std::string text(200, 'a');
  for (auto _ : state)
    benchmark::DoNotOptimize(STR_compare_wildcard('\\', '*', '?', pattern.c_str(), text.c_str()));
}
BENCHMARK(BM_wildcard_no_match)->Arg(1)->Arg(4)->Arg(12);

// A file-name match against the C library's matcher on the same name (counter "ratio": ours
// over fnmatch).
void BM_wildcard_file_name(benchmark::State& state) {
  zr_bench::compare(
      state, 1000,
      [] {
        benchmark::DoNotOptimize(
            STR_compare_wildcard_i('\\', '*', '?', "*part_??.prt", "/work/assembly/Part_07.PRT"));
        return true;
      },
      [] {
        benchmark::DoNotOptimize(
            fnmatch("*part_??.prt", "/work/assembly/Part_07.PRT", FNM_CASEFOLD));
        return true;
      });
}
BENCHMARK(BM_wildcard_file_name);

}  // namespace

BENCHMARK_MAIN();
