// Objects on the reader's road: creating fixed-size instances, against malloc and a zeroing
// memset of the same size, and the attribute lookup every typed access makes, against two plain
// array indexings of a table built for the same answer (counter "ratio": ours over baseline).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"
#include "testkit/om/fixture_world.h"

namespace {

using namespace testkit::om;

// Creates a batch of instances and frees them again, so that the heap stays small.
void BM_CreateObject(benchmark::State& state) {
  start_fixture_world_once();
  const int class_id = (int)state.range(0);
  const int size = class_id == kRich ? (int)sizeof(Rich) : (int)sizeof(Plain);
  constexpr int kBatch = 1000;
  std::vector<OM_object_s*> ours(kBatch);
  std::vector<void*> theirs(kBatch);
  int i = 0, j = 0;
  zr_bench::compare(
      state, kBatch,
      [&] {
        ours[i] = OM_create_object(class_id);
        if (++i == kBatch) {
          for (OM_object_s* o : ours) {
            // The by-reference label of kRich is an object of its own.
            if (o->isa == kRich) {
              OM_string_s* label = ((Rich*)o)->label;
              OM__free(label, OM__sizeof_object((OM_object_s*)label), false);
              --OM_ask_world()->object_counts->values[OM_string_c];
            }
            OM__free(o, OM__sizeof_object(o), false);
            --OM_ask_world()->object_counts->values[class_id];
          }
          i = 0;
        }
        return true;
      },
      [&] {
        theirs[j] = std::malloc((size_t)size);
        std::memset(theirs[j], 0, (size_t)size);
        benchmark::DoNotOptimize(theirs[j]);
        if (++j == kBatch) {
          for (void* p : theirs) std::free(p);
          j = 0;
        }
        return true;
      });
}
BENCHMARK(BM_CreateObject)->Arg(kPlain)->Arg(kRich);

// The lookup over the attributes of the fixture's classes, own and inherited.
void BM_AskAttributeP(benchmark::State& state) {
  start_fixture_world_once();
  struct Pair {
    int klass;
    int attribute;
  };
  const std::vector<Pair> pairs = {{kPlain, kAttCount}, {kRich, kAttSlot},   {kRich, kAttIsa},
                                   {kRich, kAttCount},  {21, kAttObjectCounts}, {18, kAttValues},
                                   {16, kAttValues},    {kVariable, kAttValues}};
  std::vector<std::vector<OM_attribute_s*>> table(kNumberOfClasses,
                                                  std::vector<OM_attribute_s*>(kNumberOfAttributeIds));
  for (const Pair& p : pairs) table[p.klass][p.attribute] = OM_ask_attribute_p(p.klass, p.attribute);
  size_t k = 0, m = 0;
  zr_bench::compare(
      state, 4096,
      [&] {
        const Pair& p = pairs[k++ % pairs.size()];
        benchmark::DoNotOptimize(OM_ask_attribute_p(p.klass, p.attribute));
        return true;
      },
      [&] {
        const Pair& p = pairs[m++ % pairs.size()];
        benchmark::DoNotOptimize(table[p.klass][p.attribute]);
        return true;
      });
}
BENCHMARK(BM_AskAttributeP);

}  // namespace

BENCHMARK_MAIN();
