// The tag table on the reader's road: dereferencing tags at checking level 0, and making the
// tags of a large file (its sub-file-id index doubling as it grows), outside and inside an undo
// markpoint, against a standard hash map doing the same in the same run (counter "ratio": time
// of the tag manager over the map's).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"
#include "kelp/tag/tag.h"
#include "kelp/undo/undo.h"

namespace {

int objects[1024];

unsigned char start() {
  static const unsigned char dm = [] {
    MACH_init_module();
    SM_init_module();
    TAG_init_module();
    MACH__checking_level = 0;
    return TAG_register_data_manager("OM", TAG_file, TAG_id_type_b);
  }();
  return dm;
}

void BM_AskPointerOfTag(benchmark::State& state) {
  const unsigned char dm = start();
  TAG_file_s* file = TAG_establish_file(dm, "lookups");
  constexpr int kTags = 4096;
  static std::vector<unsigned> tags;
  std::unordered_map<unsigned, void*> map;
  if (tags.empty())
    for (int i = 0; i < kTags; ++i)
      tags.push_back(TAG_create_tag_for_pointer(file, unsigned(i), 0, &objects[i % 1024]));
  for (int i = 0; i < kTags; ++i) map[tags[size_t(i)]] = &objects[i % 1024];
  size_t i = 0, j = 0;
  zr_bench::compare(
      state, 4096,
      [&] {
        void* p = TAG_ask_pointer_of_tag(tags[i++ & (kTags - 1)]);
        benchmark::DoNotOptimize(p);
        return p != nullptr;
      },
      [&] {
        void* p = map.find(tags[j++ & (kTags - 1)])->second;
        benchmark::DoNotOptimize(p);
        return p != nullptr;
      });
}
BENCHMARK(BM_AskPointerOfTag);

// 10^5 tags in one new file, taken away again afterwards (by deleting them, or by rolling the
// markpoint back) so that every iteration starts from the same tables.
void make_tags(benchmark::State& state, bool in_markpoint) {
  const unsigned char dm = start();
  constexpr unsigned kTags = 100000;
  std::unordered_map<unsigned, void*> map;
  zr_bench::compare(
      state, 1,
      [&] {
        const int markpoint = in_markpoint ? TAG_place_undo_mark(dm) : 0;
        TAG_file_s* file = TAG_establish_file(dm, "large");
        for (unsigned i = 0; i < kTags; ++i)
          TAG_create_tag_for_pointer(file, i, 0, &objects[i & 1023]);
        if (TAG_ask_num_tags_in_file(file) != int(kTags)) return false;
        if (in_markpoint) return TAG_undo(dm, markpoint) == 0;
        std::vector<unsigned> tags;
        tags.reserve(kTags);
        TAG_apply_to_tags_in_file(
            file,
            [](unsigned tag, void* d) {
              static_cast<std::vector<unsigned>*>(d)->push_back(tag);
              return false;
            },
            &tags);
        for (unsigned tag : tags) TAG_delete_tag(tag);
        TAG_delete_file(file);
        return true;
      },
      [&] {
        map.clear();
        for (unsigned i = 0; i < kTags; ++i) map.emplace(i + 1, &objects[i & 1023]);
        std::vector<unsigned> keys;
        keys.reserve(kTags);
        for (const auto& [k, v] : map) keys.push_back(k);
        for (unsigned k : keys) map.erase(k);
        return map.empty();
      });
}

void BM_CreateTagsOutsideMarkpoint(benchmark::State& state) { make_tags(state, false); }
void BM_CreateTagsInsideMarkpoint(benchmark::State& state) { make_tags(state, true); }
BENCHMARK(BM_CreateTagsOutsideMarkpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateTagsInsideMarkpoint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
