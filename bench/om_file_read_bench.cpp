// A whole read of a file of 100000 objects, end to end through OM_read_file: a root object and
// tagged objects that each hold a number, a string and a pointer to the next one (a forward
// reference). Plain and compact encodings, in this machine's byte order and swapped; a memcpy
// of the same bytes gives the scale. Each read runs under undo marks, undone outside the timing.
//
// Two kinds of storage under the read. Cold: the read's undo is the last mark, so the heap
// gives its chunks and the rollback space back to the system (trimming), and every read lands
// in memory the system hands out anew; on a machine where a fresh page is dear this is mostly
// the cost of those pages. Warm: an older mark is held for the whole run, as a modelling
// session holds one, so the heap keeps what an undo frees and the next read reuses it; this is
// the reader's own work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/tag/tag.h"
#include "testkit/om/memory_io.h"
#include "testkit/om/meta_world.h"
#include "testkit/omfile/omfile.h"

namespace {

using namespace testkit::omfile;

constexpr int kObjects = 100000;

// The item's stored attributes, in the order the class layout gives them.
std::vector<std::string> item_order;

void make_schema() {
  static bool made = [] {
    OM_schema_s* schema = OM_create_schema("B", 1);
    const int item = OM_create_class(schema, OM_tagged_object_c, "B_item");
    OM_create_attribute(item, "value", OM_int_type, 0, nullptr, 0, -1);
    OM_create_attribute(item, "name", OM_string_type, 0, nullptr, 0, -1);
    OM_create_attribute(item, "next", OM_pointer_type, 0, nullptr, 0, -1);
    OM_initialise_class(item);
    const OM_class_s* k = OM_ask_class_of_class_id(item);
    for (int i = 0; i < k->flat_attributes->number_of_elements; ++i) {
      const auto* a = (const OM_attribute_s*)k->flat_attributes->values[i];
      if ((a->properties & (OM_transient_property | OM_optional_property | OM_classvar_property)) != 0)
        continue;
      const std::string name = OM_ask_string_chars(a->name);
      if (name == "value" || name == "name" || name == "next") item_order.push_back(name);
    }
    return true;
  }();
  (void)made;
}

std::string file_bytes(bool compact, ByteOrder order) {
  File f;
  f.order = order;
  if (compact) f.flags |= kCompact;
  f.classes = {class_entry("OM", 1, "OM_object", 0), class_entry("OM", 1, "OM_tagged_object", 0, 0),
               class_entry("OM", 1, "OM_root_object", 1, 1),
               class_entry("B", 1, "B_item", kObjects - 1, 1)};
  Root root;
  root.file_head = 1;
  root.name = "part";
  root.next_object_id = kObjects + 10;
  f.records.push_back({0, root_values(root)});
  f.sub_file_ids.push_back(1);
  for (int i = 1; i < kObjects; ++i) {
    std::vector<Value> values;
    for (const std::string& name : item_order) {
      if (name == "value") values.push_back(att_int(i));
      if (name == "name") values.push_back(ref_string("item"));
      if (name == "next") values.push_back(index(i + 1 < kObjects ? i + 1 : -1));
    }
    f.records.push_back({i, values});
    f.sub_file_ids.push_back(10 + i);
  }
  return f.finish();
}

ByteOrder native() {
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? ByteOrder::little : ByteOrder::big;
}
ByteOrder swapped() { return native() == ByteOrder::little ? ByteOrder::big : ByteOrder::little; }

void read(benchmark::State& state, bool compact, ByteOrder order, bool warm) {
  testkit::om::start_meta_world_once();
  MACH__checking_level = 0;
  make_schema();
  testkit::om::MemoryIo io;
  const std::string bytes = file_bytes(compact, order);
  io.add("part", bytes);
  const unsigned char dm = OM_ask_tag_data_manager_id();
  const int held_tags = warm ? TAG_place_undo_mark(dm) : 0;
  const int held_objects = warm ? OM_place_undo_mark() : 0;
  // An unimportant mark would be the first to go when a read runs short of rollback space.
  if (warm) OM_set_undo_mark_importance(held_objects, true);
  for (auto _ : state) {
    state.PauseTiming();
    const int tags = TAG_place_undo_mark(dm);
    const int objects = OM_place_undo_mark();
    TAG_file_s* file = TAG_create_file(dm, "part");
    state.ResumeTiming();
    benchmark::DoNotOptimize(OM_read_file(file, "part"));
    state.PauseTiming();
    OM_undo(objects);
    TAG_undo(dm, tags);
    state.ResumeTiming();
  }
  if (warm) {
    OM_undo(held_objects);
    TAG_undo(dm, held_tags);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
  state.counters["objects_per_second"] =
      benchmark::Counter((double)state.iterations() * kObjects, benchmark::Counter::kIsRate);
}

void BM_ReadPlainNative(benchmark::State& state) { read(state, false, native(), false); }
void BM_ReadPlainSwapped(benchmark::State& state) { read(state, false, swapped(), false); }
void BM_ReadCompactNative(benchmark::State& state) { read(state, true, native(), false); }
void BM_ReadCompactSwapped(benchmark::State& state) { read(state, true, swapped(), false); }
void BM_ReadPlainNativeWarm(benchmark::State& state) { read(state, false, native(), true); }
void BM_ReadPlainSwappedWarm(benchmark::State& state) { read(state, false, swapped(), true); }
void BM_ReadCompactNativeWarm(benchmark::State& state) { read(state, true, native(), true); }
void BM_ReadCompactSwappedWarm(benchmark::State& state) { read(state, true, swapped(), true); }
BENCHMARK(BM_ReadPlainNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainSwapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompactNative)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompactSwapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainNativeWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainSwappedWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompactNativeWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompactSwappedWarm)->Unit(benchmark::kMillisecond);

// The same bytes copied, for scale.
void BM_Memcpy(benchmark::State& state) {
  const std::string bytes = file_bytes(false, native());
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
