// Typed access at checking 0 against a plain structure access beside it for scale (counter
// "ratio": ours over baseline): int and pointer reads, writes with no undo mark (unlogged) and under one mark
// (the first write logs, the rest find the object logged), and element-wise appends through
// OM_set_int_elem to a variable array.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "testkit/om/meta_world.h"

namespace {

struct Plain {
  int16_t isa;
  uint16_t om_flags;
  int32_t value;
};

struct Bench {
  int klass = 0;
  int value = 0;
  int values = 0;
  int pointer = 0;
  OM_object_s* object = nullptr;
};

// Builds the class, its attributes and one object on the first call; a null object marks the set
// as not yet built. Every benchmark here shares that object, so a value one of them leaves behind
// is still there for the next.
Bench& bench() {
  static Bench b;
  if (b.object == nullptr) {
    testkit::om::start_meta_world_once();
    MACH__checking_level = 0;
    b.klass = OM_create_class(nullptr, OM_storable_object_c, "bench_access");
    const int variable[] = {-1};
    b.value = OM_create_attribute(b.klass, "value", OM_int_type, 0, nullptr, 0, -1);
    b.values = OM_create_attribute(b.klass, "values", OM_int_type, 1, variable, 0, -1);
    b.pointer = OM_create_attribute(b.klass, "pointer", OM_pointer_type, 0, nullptr, 0, -1);
    b.object = OM_create_object(b.klass);
  }
  return b;
}

void BM_AskInt(benchmark::State& state) {
  Bench& b = bench();
  // Volatile makes each baseline call a real load; otherwise the compiler could fold the constant
  // 7 into the sum.
  volatile Plain plain{0, 0, 7};
  OM_set_int(b.object, b.value, 7);
  int sum = 0;
  zr_bench::compare(
      state, 1000, [&] { sum += OM_ask_int(b.object, b.value); return true; },
      [&] { sum += plain.value; return true; });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AskInt);

void BM_SetInt(benchmark::State& state) {
  Bench& b = bench();
  const bool under_mark = state.range(0) != 0;
  // Placed once, before the timed loop, so at most the first write of the whole run pays for
  // logging.
  const int mark = under_mark ? OM_place_undo_mark() : 0;
  volatile Plain plain{0, 0, 0};
  int n = 0;
  zr_bench::compare(
      state, 1000, [&] { OM_set_int(b.object, b.value, ++n); return true; },
      [&] { plain.value = ++n; return true; });
  if (under_mark) OM_remove_undo_mark(mark);
  state.SetLabel(under_mark ? "logged once" : "unlogged");
}
BENCHMARK(BM_SetInt)->Arg(0)->Arg(1);

void BM_AskPointer(benchmark::State& state) {
  Bench& b = bench();
  // The object points at itself because the timed read counts a null result as a failure, which
  // would stop the benchmark.
  OM_set_pointer(b.object, b.pointer, b.object);
  volatile Plain plain{0, 0, 7};
  void* last = nullptr;
  int sum = 0;
  zr_bench::compare(
      state, 1000, [&] { last = OM_ask_pointer(b.object, b.pointer); return last != nullptr; },
      [&] { sum += plain.value; return true; });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AskPointer);

void BM_SetPointer(benchmark::State& state) {
  Bench& b = bench();
  const bool under_mark = state.range(0) != 0;
  const int mark = under_mark ? OM_place_undo_mark() : 0;
  // Writes alternate between the two: n = 1 picks null, n = 2 the object. Both sides advance n,
  // but by 1000 per batch, so each of our batches starts on an odd n, with null.
  OM_object_s* targets[2] = {b.object, nullptr};
  volatile Plain plain{0, 0, 0};
  int n = 0;
  zr_bench::compare(
      state, 1000, [&] { OM_set_pointer(b.object, b.pointer, targets[++n & 1]); return true; },
      [&] { plain.value = ++n; return true; });
  if (under_mark) OM_remove_undo_mark(mark);
  state.SetLabel(under_mark ? "logged once" : "unlogged");
}
BENCHMARK(BM_SetPointer)->Arg(0)->Arg(1);

void BM_AppendWithSetIntElem(benchmark::State& state) {
  Bench& b = bench();
  const int length = (int)state.range(0);
  std::vector<int> vector;
  int n = 0;
  // The batch equals the length, so each iteration times one complete fill from empty, the reset
  // included. With 1000, indexes 0 to 999 are written and the last call empties the array again.
  zr_bench::compare(
      state, length,
      [&] {
        OM_set_int_elem(b.object, b.values, n, 1, &n);
        if (++n == length) {
          OM_set_array_length(b.object, b.values, 0, 0, nullptr);
          n = 0;
        }
        return true;
      },
      [&] {
        vector.push_back((int)vector.size());
        if ((int)vector.size() == length) {
          benchmark::DoNotOptimize(vector.data());
          // Swapping with an empty vector gives up the capacity, which clear() would keep, so the
          // next fill pays for its growth again.
          std::vector<int>().swap(vector);
        }
        return true;
      });
  state.counters["length"] = length;
}
BENCHMARK(BM_AppendWithSetIntElem)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
