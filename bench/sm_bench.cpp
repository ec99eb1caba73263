// The storage manager on the object reader's road: small blocks in the transient and the
// persistent area, against glibc's malloc, realloc and free doing the same in the same run
// (counter "ratio": time of the storage manager over malloc's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/bsm.h"
#include "kelp/sm/sm.h"

namespace {

void start() {
  static const bool started = [] {
    MACH_init_module();
    return SM_init(nullptr);
  }();
  (void)started;
}

enum Allocator { transient = 0, persistent = 1, c_heap = 2 };

void* get(int allocator, size_t n) {
  switch (allocator) {
    case transient:
      return SM_alloc(n);
    case persistent:
      return SM_alloc_persistent(n);
    default:
      return std::malloc(n);
  }
}

void put(int allocator, void* p) {
  if (allocator == c_heap)
    std::free(p);
  else
    SM_free(p);
}

// Leaves free blocks of many sizes between live ones, as a long read does.
std::vector<void*> fragment(int allocator) {
  std::mt19937 rng(7);
  std::vector<void*> all;
  for (int i = 0; i < 20000; ++i) all.push_back(get(allocator, 8 + rng() % 600));
  std::vector<void*> kept;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 2 == 0)
      put(allocator, all[i]);
    else
      kept.push_back(all[i]);
  }
  return kept;
}

const char* area_label(int allocator) { return allocator == transient ? "area 0" : "area 1"; }

// One allocation and its free, of a size on an exact list (<= 264) or on list 33, each among
// the free blocks that fragment() leaves, against malloc and free in the same state.
void BM_alloc_free(benchmark::State& state) {
  start();
  const int allocator = int(state.range(0));
  const size_t n = size_t(state.range(1));
  std::vector<void*> kept = fragment(allocator);
  std::vector<void*> kept_c = fragment(c_heap);
  zr_bench::compare(
      state, 1000,
      [&] {
        void* p = get(allocator, n);
        benchmark::DoNotOptimize(p);
        put(allocator, p);
        return p != nullptr;
      },
      [&] {
        void* p = get(c_heap, n);
        benchmark::DoNotOptimize(p);
        put(c_heap, p);
        return p != nullptr;
      });
  for (void* p : kept) put(allocator, p);
  for (void* p : kept_c) put(c_heap, p);
  state.SetLabel(area_label(allocator));
}
BENCHMARK(BM_alloc_free)->ArgsProduct({{transient, persistent}, {16, 64, 256, 1000, 8000}});

// The reader's pattern: a burst of 1024 small objects of mixed sizes, then all freed in
// another order.
void BM_burst(benchmark::State& state) {
  start();
  const int allocator = int(state.range(0));
  std::mt19937 rng(11);
  std::vector<size_t> sizes(1024);
  for (size_t& s : sizes) s = 8 + rng() % 200;
  std::vector<void*> blocks(sizes.size());
  auto burst = [&](int which) {
    for (size_t i = 0; i < sizes.size(); ++i) blocks[i] = get(which, sizes[i]);
    for (size_t i = 0; i < sizes.size(); ++i) put(which, blocks[(i * 613) % sizes.size()]);
    return true;
  };
  zr_bench::compare(
      state, 1, [&] { return burst(allocator); }, [&] { return burst(c_heap); });
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sizes.size()));
  state.SetLabel(area_label(allocator));
}
BENCHMARK(BM_burst)->Arg(transient)->Arg(persistent);

// A block grown 64 bytes at a time up to 64 KB, as growing arrays do.
void BM_realloc_growth(benchmark::State& state) {
  start();
  const int allocator = int(state.range(0));
  auto grow = [&](int which) {
    void* p = nullptr;
    for (size_t n = 64; n <= 65536; n += 64) {
      p = which == transient    ? SM_realloc(p, n)
          : which == persistent ? SM_realloc_persistent(p, n)
                                : std::realloc(p, n);
      if (p == nullptr) return false;
      static_cast<char*>(p)[n - 1] = 1;
    }
    put(which, p);
    return true;
  };
  zr_bench::compare(
      state, 1, [&] { return grow(allocator); }, [&] { return grow(c_heap); });
  state.SetLabel(area_label(allocator));
}
BENCHMARK(BM_realloc_growth)->Arg(transient)->Arg(persistent);

// Finding the block of an address among 10^4 blocks, against a binary search of the blocks'
// sorted start addresses.
void BM_pool_locate(benchmark::State& state) {
  start();
  const int pool = BSM_create_pool("locate");
  std::vector<char*> blocks;
  for (int i = 0; i < 10000; ++i) {
    int status;
    blocks.push_back(static_cast<char*>(BSM_pool_alloc(pool, 4096, &status)));
  }
  std::mt19937 rng(3);
  std::vector<const void*> probes(4096);
  for (auto& p : probes) p = blocks[rng() % blocks.size()] + rng() % 4096;
  std::vector<std::uintptr_t> starts;
  for (char* b : blocks) starts.push_back(reinterpret_cast<std::uintptr_t>(b));
  std::sort(starts.begin(), starts.end());
  size_t i = 0, j = 0;
  zr_bench::compare(
      state, int64_t(probes.size()),
      [&] {
        int index;
        const bool found = BSM_pool_locate(probes[i], &index) >= 0;
        benchmark::DoNotOptimize(index);
        i = (i + 1) & (probes.size() - 1);
        return found;
      },
      [&] {
        const auto at = std::upper_bound(starts.begin(), starts.end(),
                                         reinterpret_cast<std::uintptr_t>(probes[j]));
        benchmark::DoNotOptimize(at);
        j = (j + 1) & (probes.size() - 1);
        return at != starts.begin();
      });
  BSM_free_pool(pool, true);
}
BENCHMARK(BM_pool_locate);

}  // namespace

BENCHMARK_MAIN();
