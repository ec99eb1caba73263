// Ours against a baseline inside one benchmark, so that a single run gives the ratio that the
// targets are stated in. Both sides run alternately in every iteration, so that a burst of load
// from elsewhere on the machine falls on both alike.
#ifndef ZR_BENCH_BENCH_COMPARE_H
#define ZR_BENCH_BENCH_COMPARE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace zr_bench {

// Calls ours() and then baseline() batch times each per iteration and reports their times per
// call in nanoseconds ("ours_ns", "baseline_ns") and "ratio", ours over baseline (below 1 is
// faster than the baseline). A side that answers false stops the benchmark with an error. A
// batch of many calls keeps the clock's own cost out of operations of a few nanoseconds.
template <class Ours, class Baseline>
void compare(benchmark::State& state, int64_t batch, Ours&& ours, Baseline&& baseline) {
  using clock = std::chrono::steady_clock;
  double ours_s = 0, baseline_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int64_t i = 0; i < batch; ++i) {
      if (!ours()) return state.SkipWithError("ours failed");
    }
    const auto t1 = clock::now();
    for (int64_t i = 0; i < batch; ++i) {
      if (!baseline()) return state.SkipWithError("baseline failed");
    }
    const auto t2 = clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    baseline_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  if (calls == 0 || baseline_s == 0) return;
  state.counters["ours_ns"] = ours_s / calls * 1e9;
  state.counters["baseline_ns"] = baseline_s / calls * 1e9;
  state.counters["ratio"] = ours_s / baseline_s;
}

}  // namespace zr_bench

#endif
