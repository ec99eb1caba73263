// Appending element by element to one variable-length array, against std::vector push_back
// (counter "ratio": ours over baseline). The array is grown to the argument's length and then
// emptied, so the time per append stays flat across lengths only if appends are amortised
// constant.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "testkit/om/fixture_world.h"

namespace {

void BM_AppendToOneVla(benchmark::State& state) {
  testkit::om::start_fixture_world_once();
  const int length = (int)state.range(0);
  OM_variable_object_s* vla = nullptr;
  std::vector<int> vector;
  int n = 0;
  zr_bench::compare(
      state, length,
      [&] {
        vla = OM__adjust_vla(nullptr, OM_int_vla_c, vla, n, 0, 1);
        ((OM_int_vla_s*)vla)->values[n] = n;
        if (++n == length) {
          vla = OM__adjust_vla(nullptr, OM_int_vla_c, vla, 0, n, 0);
          n = 0;
        }
        return true;
      },
      [&] {
        vector.push_back((int)vector.size());
        if ((int)vector.size() == length) {
          benchmark::DoNotOptimize(vector.data());
          std::vector<int>().swap(vector);
        }
        return true;
      });
  state.counters["length"] = length;
}
BENCHMARK(BM_AppendToOneVla)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
