// Listing the component instances of an assembly of n instances (each with its own component
// file, a name, a reference set and a transform) from a plain part file, every output asked
// for; the objects read are undone inside each listing. And the use test of the same assembly,
// counting every instance of one part. Memory: the storage-manager blocks left after a round
// (there should be none).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/mach/mach.h"
#include "kelp/opl/opl.h"
#include "kelp/sm/sm.h"
#include "testkit/files.h"
#include "testkit/om/meta_world.h"
#include "testkit/partfile/partfile.h"
#include "testkit/schemas/opl_schemas.h"

namespace {

namespace sc = testkit::schemas;
namespace pf = testkit::partfile;

testkit::TempDir& temp() {
  static testkit::TempDir dir{"oplbench"};
  return dir;
}

void start_once() {
  static bool started = [] {
    testkit::om::start_meta_world_once();
    CFI_initialize();
    MACH__checking_level = 0;
    const std::string schemas = temp().path("schemas");
    mkdir(schemas.c_str(), 0700);
    sc::write_opl_schemas(schemas);
    OPL_init_with_schema_dir(schemas.c_str());
    return true;
  }();
  (void)started;
}

// The part file of an assembly of n instances of n / 2 parts (each used twice).
std::string assembly_file(int n) {
  const std::string file = temp().path("A" + std::to_string(n) + ".prt");
  sc::Assembly a;
  for (int i = 0; i < n; ++i) {
    sc::Instance in;
    in.component = sc::component_ref("P" + std::to_string(i / 2) + ".prt", "%ZRMGR%P");
    in.name = "instance " + std::to_string(i);
    in.reference_set_name = "MODEL";
    in.transform = sc::counting_transform(i);
    a.instances.push_back(in);
  }
  pf::PartFile f;
  f.partitions.push_back(pf::prefixed_partition(6, 1, sc::assembly_file(a).finish()));
  testkit::spit(file, f.build());
  return file;
}

int64_t live_blocks() {
  SM_statistics_s s;
  SM_ask_statistics(&s);
  return (int64_t)(s.persistent_allocs - s.persistent_frees + s.transient_allocs -
                   s.transient_frees);
}

void BM_ListInstances(benchmark::State& state) {
  start_once();
  const int n = (int)state.range(0);
  const std::string file = assembly_file(n);
  int64_t before = live_blocks();
  for (auto _ : state) {
    int count = 0;
    const char** names = nullptr;
    const char** specs = nullptr;
    OPL_instance_data_s* data = nullptr;
    if (OPL_list_instances(file.c_str(), &count, &names, &specs, &data) != 0 || count != n) {
      state.SkipWithError("listing failed");
      return;
    }
    for (int i = 0; i < count; ++i) {
      SM_free((void*)names[i]);
      SM_free((void*)specs[i]);
      SM_free(data[i].handle);
      SM_free(data[i].name);
      SM_free(data[i].reference_set_name);
    }
    SM_free(names);
    SM_free(specs);
    SM_free(data);
    if (state.iterations() == 0) before = live_blocks();
  }
  state.counters["instances/s"] =
      benchmark::Counter((double)n * (double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["blocks_left"] = (double)(live_blocks() - before);
}
BENCHMARK(BM_ListInstances)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_IsUsedCountingAll(benchmark::State& state) {
  start_once();
  const int n = (int)state.range(0);
  const std::string file = assembly_file(n);
  for (auto _ : state) {
    int status = 0;
    if (OPL_is_used(file.c_str(), "P0", true, &status) != 2) {
      state.SkipWithError("use test failed");
      return;
    }
  }
  state.counters["instances/s"] =
      benchmark::Counter((double)n * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IsUsedCountingAll)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
