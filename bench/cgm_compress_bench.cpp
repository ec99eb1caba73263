// Compressing 8 MiB of clear-text CGM into the compressed form of drawing data, and back,
// beside zlib's one-call compress2 (level 1) and uncompress of the same bytes (the data and the
// end text) in the same run. Deflate and inflate dominate both sides, so the ratio (counter
// "ratio", ours over zlib) shows what the stepwise feeding, the output room found by growing
// and the move into a block of the exact size add. zlib's side writes into memory that the C
// library hands back call after call; ours gets new storage-manager blocks each call, whose pages
// are new to the process, and where page faults are dear (a virtual machine) they are most of
// the difference.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "kelp/cgm/cgm.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

constexpr size_t kDataSize = 8u << 20;

// Element lines with coordinates and attributes, as a drawing sheet's clear-text CGM has them.
std::string cgm_text() {
  std::string s = "BEGMF 'sheet 1';\nMFVERSION 1;\nBEGPIC 'Front view';\nBEGPICBODY;\n";
  s.reserve(kDataSize + 256);
  uint32_t x = 12345;
  char line[160];
  while (s.size() < kDataSize) {
    x = x * 1664525u + 1013904223u;
    const int n = std::snprintf(line, sizeof line,
                                "LINECOLR %u;\nLINE (%u.%03u,%u.%03u) (%u.%03u,%u.%03u);\n",
                                (x >> 28) % 8, (x >> 20) % 420, (x >> 4) % 1000,
                                (x >> 12) % 297, x % 997, (x >> 8) % 420, (x >> 16) % 1000,
                                (x >> 2) % 297, (x >> 24) % 1000);
    s.append(line, static_cast<size_t>(n));
  }
  s.resize(kDataSize);
  return s;
}

struct Fixture {
  std::string data;
  std::string with_end;  // what zlib's side compresses: the data and the end text
  std::string form;      // our compressed form
  Fixture() {
    MACH_init_module();
    SM_init_module();
    ERROR_set_traceback(false);
    ERROR__set_log_stream(std::fopen("/dev/null", "w"));
    data = cgm_text();
    with_end = data + CGM_DRAWING_END_TEXT;
    CGM_DRAWING_data_s block{static_cast<int>(data.size()), data.data()};
    char* out = nullptr;
    const int n = CGM_DRAWING_compress_cgm_data(&block, &out);
    if (n > 0) form.assign(out, static_cast<size_t>(n));
    SM_free(out);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void CompressAgainstCompress2(benchmark::State& state) {
  Fixture& f = fixture();
  CGM_DRAWING_data_s block{static_cast<int>(f.data.size()), f.data.data()};
  std::vector<Bytef> room(compressBound(static_cast<uLong>(f.with_end.size())));
  zr_bench::compare(
      state, 1,
      [&] {
        char* out = nullptr;
        const int n = CGM_DRAWING_compress_cgm_data(&block, &out);
        SM_free(out);
        return n > 0;
      },
      [&] {
        uLongf length = room.size();
        return compress2(room.data(), &length, reinterpret_cast<const Bytef*>(f.with_end.data()),
                         static_cast<uLong>(f.with_end.size()), 1) == Z_OK;
      });
  state.counters["form_MiB"] = static_cast<double>(f.form.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}
BENCHMARK(CompressAgainstCompress2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void UncompressAgainstUncompress(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.form.empty()) return state.SkipWithError("cannot compress the data");
  zr_bench::compare(
      state, 1,
      [&] {
        char* out = nullptr;
        const int n = CGM_DRAWING_uncompress_cgm_data(f.form.data(),
                                                      static_cast<int>(f.form.size()), &out);
        SM_free(out);
        return n == static_cast<int>(f.data.size());
      },
      [&] {
        // zlib is told the exact size; ours has to find it out. Both give a new block, whose
        // pages are new to the process each time.
        uLongf length = f.with_end.size();
        std::unique_ptr<Bytef[]> room(new Bytef[length]);
        return uncompress(room.get(), &length, reinterpret_cast<const Bytef*>(f.form.data()),
                          static_cast<uLong>(f.form.size())) == Z_OK &&
               length == f.with_end.size();
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}
BENCHMARK(UncompressAgainstUncompress)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
