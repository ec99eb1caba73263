// Cost of the address hash that the resource tracker, undo's saved-bytes table and the object
// manager's identity and tag tables put on every lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kelp/mach/mach.h"

namespace {

std::vector<const void*> addresses(std::uintptr_t base) {
  std::vector<const void*> out(4096);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = reinterpret_cast<const void*>(base + i * 24);
  }
  return out;
}

void BM_hash_address(benchmark::State& state) {
  const auto in = addresses(static_cast<std::uintptr_t>(state.range(0)));
  const unsigned buckets = static_cast<unsigned>(state.range(1));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MACH_hash_address(in[i], buckets));
    i = (i + 1) & (in.size() - 1);
  }
}
// Heap-like addresses above 4 GiB and low ones; a power-of-two and a prime bucket count.
BENCHMARK(BM_hash_address)
    ->Args({0x10000000, 1024})
    ->Args({0x10000000, 65521})
    ->Args({0x7f0012340000, 1024})
    ->Args({0x7f0012340000, 65521});

void BM_hash_address_unbounded(benchmark::State& state) {
  const auto in = addresses(0x7f0012340000);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MACH_hash_address_unbounded(in[i]));
    i = (i + 1) & (in.size() - 1);
  }
}
BENCHMARK(BM_hash_address_unbounded);

}  // namespace

BENCHMARK_MAIN();
