// The object manager coming up and its methods:
// - a boot and shutdown cycle: the services the object manager rests on, the meta schema and
//   its tables, from nothing and back to nothing;
// - a cascading dispatch after its first call (the cache is built): calling a class's three own
//   parts through the dispatcher's cache, against calling the same three functions from a plain
//   array (counter "ratio": ours over baseline).
#include <benchmark/benchmark.h>

#include <array>

#include "bench/bench_compare.h"
#include "kelp/om/dictionary/om_boot.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/om.h"
#include "testkit/om/fixture_world.h"
#include "testkit/om/meta_world.h"

namespace {

// Registered first, so that it runs before the fixture world below takes the heap.
void BM_BootShutdownCycle(benchmark::State& state) {
  for (auto _ : state) {
    testkit::om::boot_meta_world();
    if (OM_ask_world() == nullptr) return state.SkipWithError("the boot made no world");
    OM_shutdown_module();
  }
}
BENCHMARK(BM_BootShutdownCycle)->Unit(benchmark::kMillisecond);

using testkit::om::kPlain;
using testkit::om::kRich;

constexpr int kCalls = 100000;

volatile int parts_run = 0;
void* own_part_root() { parts_run = parts_run + 1; return nullptr; }
void* own_part_plain() { parts_run = parts_run + 2; return nullptr; }
void* own_part_rich() { parts_run = parts_run + 3; return nullptr; }

// Descriptors of OM_methodic_object, fx_plain and fx_rich, static data as in class modules;
// each class has an own part in the private descriptor's delete pair.
template <int Public, int Private>
struct Blocks {
  std::array<void*, Public> pub{};
  std::array<void*, 4> prot{};
  std::array<void*, Private> priv{};
  std::array<void*, 4> init{};
  void build(int class_id, int superclass_id, OM_function_fn_t own_part) {
    const int w = (int)sizeof(void*);
    OM_init_class_descriptor(class_id, superclass_id, Public * w, pub.data(), 4 * w, prot.data(),
                             Private * w, priv.data(), 4 * w, init.data(), 0, nullptr);
    priv[OM_private_delete_slot + 1] = (void*)own_part;
  }
};
Blocks<116, 15> root;
Blocks<120, 15> plain;
Blocks<120, 15> rich;

// The dispatcher's cache.
int n_parts = -1;
OM_function_fn_t* parts = nullptr;

void dispatch(OM_public_class_descriptor_s* descriptor) {
  if (n_parts <= 0)
    OM_init_cascading_method(descriptor, OM_descriptor_offset(OM_private_descriptor_word),
                             OM_descriptor_offset(OM_private_delete_slot + 1),
                             OM_methodic_object_c, true, &n_parts, &parts);
  for (int i = 0; i < n_parts; ++i) parts[i]();
}

void BM_CascadingDispatchAfterFirstCall(benchmark::State& state) {
  testkit::om::start_fixture_world_once();
  static bool built = false;
  if (!built) {
    // The fixture's stand-in descriptor makes way for a real one.
    ((OM_class_s*)OM_ask_world()->class_index->values[kPlain])->class_descriptor = nullptr;
    root.build(OM_methodic_object_c, 0, own_part_root);
    plain.build(kPlain, OM_methodic_object_c, own_part_plain);
    rich.build(kRich, kPlain, own_part_rich);
    built = true;
  }
  auto* descriptor = reinterpret_cast<OM_public_class_descriptor_s*>(rich.pub.data());
  dispatch(descriptor);  // the first call builds the cache
  if (n_parts != 3) return state.SkipWithError("the cache does not hold three parts");
  const std::array<OM_function_fn_t, 3> plain_array = {own_part_rich, own_part_plain,
                                                       own_part_root};
  zr_bench::compare(
      state, kCalls,
      [&] {
        dispatch(descriptor);
        return true;
      },
      [&] {
        for (OM_function_fn_t f : plain_array) f();
        return true;
      });
}
BENCHMARK(BM_CascadingDispatchAfterFirstCall);

}  // namespace

BENCHMARK_MAIN();
