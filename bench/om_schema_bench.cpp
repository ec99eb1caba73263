// Loading a schema of about 2,100 objects (classes of ten int attributes, whose offset table
// passes the reader's buffer) through the schema search: from a directory place and from a
// structured-storage place, each read as an old schema under undo marks that are undone outside
// the timing. A read of the same bytes from the plain file gives the scale.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/om_meta.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"
#include "testkit/files.h"
#include "testkit/om/meta_world.h"
#include "testkit/omfile/schema_file.h"
#include "testkit/partfile/compound_cfi.h"

namespace {

namespace of = testkit::omfile;

struct Places {
  testkit::TempDir temp{"schemabench"};
  std::string directory;
  std::string storage_file;
  std::string bytes;
};

Places& places() {
  static Places made;
  static bool ready = [] {
    testkit::om::start_meta_world_once();
    CONV_init_module();
    CFI_initialize();
    MACH__checking_level = 0;
    made.bytes = of::schema_file_bytes(of::generated_schema(of::kGeneratedSchemaObjects));
    made.directory = made.temp.path("dir");
    testkit::run_ok("mkdir -p " + testkit::shell_quoted(made.directory));
    testkit::spit(made.directory + "/gen_1.om_sch", made.bytes);
    made.storage_file = made.temp.path("om_schemas.schs");
    testkit::partfile::write_compound_tree_cfi(made.storage_file, {{"gen/1", made.bytes}});
    return true;
  }();
  (void)ready;
  return made;
}

void load(benchmark::State& state, const std::string& place) {
  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int setting = UNDO_set_markpoint();
  CONV_set_schema_directory(place.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const int markpoint = UNDO_set_markpoint();
    const int objects = OM_place_undo_mark();
    TAG_undo_mark_set(dm);
    state.ResumeTiming();
    benchmark::DoNotOptimize(CONV_read_old_schema("GEN", 1));
    state.PauseTiming();
    OM_undo(objects);
    UNDO_to_markpoint(markpoint, nullptr, nullptr);
    state.ResumeTiming();
  }
  UNDO_to_markpoint(setting, nullptr, nullptr);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)places().bytes.size());
}

void BM_LoadFromDirectory(benchmark::State& state) { load(state, places().directory); }
void BM_LoadFromStorageFile(benchmark::State& state) { load(state, places().storage_file); }
BENCHMARK(BM_LoadFromDirectory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadFromStorageFile)->Unit(benchmark::kMillisecond);

// The file's bytes read with read(2), for scale.
void BM_ReadPlainBytes(benchmark::State& state) {
  const std::string path = places().directory + "/gen_1.om_sch";
  std::vector<char> buffer(places().bytes.size());
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buffer.data(), buffer.size()));
    close(fd);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)places().bytes.size());
}
BENCHMARK(BM_ReadPlainBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
