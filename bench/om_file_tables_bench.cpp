// The object-file reader's steps up to the object records, on a file of 100000 objects: the
// header, the tables, class resolution and the layout, the offset table and the sub-file ids.
// - whole: every offset and sub-file id looked up, as a whole read reaches every record;
// - partial: a by-class read that looks up a run of 100 objects in the middle of the file, as
//   the objects of one class are, so that only the part of the offset table and the sub-file-id
//   page it touches are read (counter "bytes_read": what the reads took from the stream per
//   run, against 800 kB for the whole).
#include <benchmark/benchmark.h>

#include "kelp/mach/mach.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/heap/om_private.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"
#include "testkit/omfile/omfile.h"

namespace {

using namespace testkit::omfile;

constexpr int kObjects = 100000;

const std::string& file_bytes() {
  static const std::string bytes = [] {
    File f;
    f.classes = {class_entry("OM", 1, "OM_root_object", 1),
                 class_entry("OM", 1, "OM_tagged_object", kObjects - 1)};
    for (int i = 0; i < kObjects; ++i) {
      f.records.push_back({i, {i8(i & 0x7F)}});
      f.sub_file_ids.push_back(1 + i);
    }
    return f.finish();
  }();
  return bytes;
}

void run(benchmark::State& state, const OM__file_tables_request_s& request) {
  testkit::om::start_meta_world_once();
  MACH__checking_level = 0;
  testkit::om::MemoryIo io;
  io.add("part", file_bytes());
  long bytes = 0;
  for (auto _ : state) {
    const long before = io.bytes_read;
    OM__file_tables_dump_s dump;
    OM__read_file_tables(request, &dump);
    benchmark::DoNotOptimize(dump.sub_file_ids.data());
    bytes = io.bytes_read - before;
  }
  state.counters["bytes_read"] = (double)bytes;
}

void BM_TablesWhole(benchmark::State& state) {
  OM__file_tables_request_s request;
  request.name = "part";
  run(state, request);
}
BENCHMARK(BM_TablesWhole)->Unit(benchmark::kMillisecond);

void BM_TablesPartial(benchmark::State& state) {
  OM__file_tables_request_s request;
  request.name = "part";
  request.by_class = true;
  request.classes = &OM_root_object_c;
  request.n_classes = -1;
  request.all_offsets = false;
  request.all_sub_file_ids = false;
  // The objects of one class: a run of 100 in the middle of the file.
  for (long k = 50000; k < 50100; ++k) {
    request.offset_lookups.push_back(k);
    request.sub_file_id_lookups.push_back(k);
  }
  run(state, request);
}
BENCHMARK(BM_TablesPartial)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
