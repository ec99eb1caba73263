// Loading a schema of about 2,100 objects (classes of ten int attributes, whose offset table
// passes the reader's buffer) through the schema search: from a directory place and from a
// structured-storage place, each read as an old schema under undo marks that are undone outside
// the timing. A read of the same bytes from the plain file gives the scale. And reading a data
// file of 10^5 objects saved under TS version 1 with TS version 2 current, so that every value
// goes through the schema converter.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelp/bpm/bpm.h"
#include "kelp/cfi/cfi.h"
#include "kelp/conv/conv.h"
#include "kelp/conv/conv_classes.h"
#include "kelp/conv/conv_convert.h"
#include "kelp/mach/mach.h"
#include "kelp/om/om.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/file/om_read.h"
#include "kelp/tag/tag.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"
#include "testkit/files.h"
#include "testkit/om/memory_io.h"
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

// ---- Conversion ----

char* copy_as_utf8(OM_root_object_s*, const char* text) { return SM_string_copy(text); }

constexpr int kPairs = 50000;  // a part and a holder each: 10^5 objects

// Parts and holders, each referred to by another so that a whole read keeps them: holder i holds
// part i, part i's old_ref is holder i + 1, and the root the first holder.
of::TsData conversion_data() {
  of::TsData data;
  for (int i = 0; i < kPairs; ++i) {
    of::TsPart part;
    part.count = i % 1000;
    part.weight = 0.5 * i;
    part.remark = i;
    part.label = "part";
    part.old_note = i;
    part.old_ref = i + 1 < kPairs ? kPairs + i + 1 : -1;
    part.old_text = "old";
    part.sub_file_id = (uint32_t)(2 + i);
    data.parts.push_back(part);
    of::TsHolder holder;
    holder.part = i;
    holder.values = {i % 1000, -(i % 1000)};
    holder.names = {"a", "b"};
    holder.sub_file_id = (uint32_t)(2 + kPairs + i);
    data.holders.push_back(holder);
  }
  return data;
}

struct Conversion {
  testkit::TempDir temp{"convbench"};
  std::string bytes;
  testkit::om::MemoryIo* io = nullptr;
};

Conversion& conversion() {
  static Conversion made;
  static bool ready = [] {
    places();  // the world and the modules
    BPM_init_module();
    OM_set_string_conversion_fn(copy_as_utf8);
    of::write_ts_schemas(made.temp.name());
    CONV_set_schema_directory(made.temp.name().c_str());
    CONV_read_current_schema("TS", 2);
    made.bytes = of::ts_data_file(conversion_data()).finish();
    made.io = new testkit::om::MemoryIo();
    made.io->add("part", made.bytes);
    return true;
  }();
  (void)ready;
  return made;
}

void BM_ReadVersion1DataAgainstVersion2(benchmark::State& state) {
  conversion();
  const unsigned char dm = OM_ask_tag_data_manager_id();
  for (auto _ : state) {
    state.PauseTiming();
    const int markpoint = UNDO_set_markpoint();
    const int objects = OM_place_undo_mark();
    TAG_undo_mark_set(dm);
    TAG_file_s* file = TAG_create_file(dm, "part");
    state.ResumeTiming();
    benchmark::DoNotOptimize(OM_read_file(file, "part"));
    state.PauseTiming();
    OM_undo(objects);
    UNDO_to_markpoint(markpoint, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)state.iterations() * 2 * kPairs);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)conversion().bytes.size());
}
BENCHMARK(BM_ReadVersion1DataAgainstVersion2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
