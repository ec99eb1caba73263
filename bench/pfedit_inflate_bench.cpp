// Reading a compressed body partition of about 64 MiB of transmit-like text to its end through
// PFEDIT_partition_read in 64 KiB requests, beside zlib's own inflate of the same compressed
// bytes from memory into the same 64 KiB chunks, in the same run. Inflate dominates both, so the
// ratio of the times per delivered byte (counter "ratio", reader over zlib) shows what the
// partition stream and its channel refills add. The part is read once as a plain file and once
// as a compound part file (the same bytes as stream ZR_PART of storage ZR_PART of a version 4
// file), where the channel reads through the compound-file engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"
#include "platform/cfb/cfb.h"
#include "testkit/partfile/partfile.h"

namespace {

constexpr size_t kTextSize = 64u << 20;
constexpr int kRequest = 64 << 10;

// Lines shaped like a transmit file's body: node numbers, class ids and real values.
std::string kernel_text() {
  std::string text;
  text.reserve(kTextSize + 256);
  uint32_t x = 12345;
  char line[160];
  for (int node = 1; text.size() < kTextSize; ++node) {
    x = x * 1664525u + 1013904223u;
    const int n = std::snprintf(
        line, sizeof line, "%u %d %d %d %u +%.15g %.15g %.15g ?\n", (x >> 27) + 10, node, node + 1,
        node - 1, (x >> 9) % 4096, static_cast<double>(x % 100000) / 64.0,
        -static_cast<double>((x >> 7) % 3000) / 8.0, static_cast<double>((x >> 3) % 777) * 1e-3);
    text.append(line, static_cast<size_t>(n));
  }
  text.resize(kTextSize);
  return text;
}

bool write_compound(const std::string& path, const std::string& bytes) {
  constexpr uint32_t kCreate = 0x1012;  // read-write, exclusive, create
  cfb::Storage* root = nullptr;
  if (cfb::create_storage_file(path, kCreate, 4096, &root) != cfb::S_OK) return false;
  cfb::Storage* part = nullptr;
  cfb::Stream* stream = nullptr;
  uint32_t written = 0;
  const bool ok = root->create_storage(u"ZR_PART", kCreate, &part) == cfb::S_OK &&
                  part->create_stream(u"ZR_PART", kCreate, &stream) == cfb::S_OK &&
                  stream->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written) ==
                      cfb::S_OK &&
                  written == bytes.size();
  if (stream != nullptr) stream->release();
  if (part != nullptr) part->release();
  root->release();
  return ok;
}

struct Fixture {
  std::string dir, path, compound_path;
  std::string compressed;  // the zlib stream as stored in the partition
  int64_t partition_size = 0;
  bool ok = false;

  Fixture() {
    MACH_init_module();
    SM_init_module();
    ERROR_set_traceback(false);
    ERROR__set_log_stream(std::fopen("/dev/null", "w"));
    RDEBUG_init_module();
    if (CFI_initialize() != 0) return;
    PFEDIT_init_module();
    char tmpl[] = "/tmp/pfedit_inflate_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    path = dir + "/big.prt";

    const std::string header = "**PART-HEADER**\nSCH=SCH_3100_1\nUSFLD_SIZE=0\n";
    testkit::partfile::PartFile f;
    f.partitions = {testkit::partfile::kernel_partition(10, 1, header, kernel_text(), 6)};
    testkit::partfile::Layout lay;
    const std::string bytes = f.build(&lay);
    const size_t from = lay.offsets[0] + 8 + header.size();
    compressed = bytes.substr(from, bytes.size() - from - 12);
    partition_size = static_cast<int64_t>(header.size() + kTextSize);
    testkit::partfile::write_file(path, bytes);
    compound_path = dir + "/big_compound.prt";
    if (!write_compound(compound_path, bytes)) return;
    ok = true;
  }
  ~Fixture() {
    unlink(path.c_str());
    unlink(compound_path.c_str());
    rmdir(dir.c_str());
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

int64_t read_partition(const std::string& path, std::vector<char>& buffer) {
  int64_t total = -1;
  try {
    PFEDIT_stream_s* stream = PFEDIT_open_part(path.c_str());
    PFEDIT_partition_stream_s* p = PFEDIT_partition_open(stream, 0);
    total = 0;
    for (int got; (got = PFEDIT_partition_read(p, kRequest, buffer.data())) > 0;) total += got;
    PFEDIT_partition_close(p);
    PFEDIT_close_stream(stream);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return -1;
  }
  return total;
}

int64_t inflate_memory(const std::string& compressed, std::vector<char>& buffer) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return -1;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = kRequest;
    rc = inflate(&z, Z_NO_FLUSH);
  }
  const int64_t total = static_cast<int64_t>(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? total : -1;
}

void InflatePartitionAgainstZlib(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string& path = state.range(0) != 0 ? f.compound_path : f.path;
  if (!f.ok) {
    state.SkipWithError("cannot make the part file");
    return;
  }
  std::vector<char> buffer(kRequest);
  double reader_s = 0, zlib_s = 0;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    const int64_t through_reader = read_partition(path, buffer);
    const auto t1 = clock::now();
    const int64_t through_zlib = inflate_memory(f.compressed, buffer);
    const auto t2 = clock::now();
    benchmark::DoNotOptimize(buffer.data());
    if (through_reader != f.partition_size || through_zlib != static_cast<int64_t>(kTextSize)) {
      state.SkipWithError("short read");
      return;
    }
    reader_s += std::chrono::duration<double>(t1 - t0).count();
    zlib_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = 1024.0 * 1024.0;
  const double reader_rate = n * static_cast<double>(f.partition_size) / reader_s;
  const double zlib_rate = n * static_cast<double>(kTextSize) / zlib_s;
  state.counters["reader_MiB/s"] = reader_rate / mib;
  state.counters["zlib_MiB/s"] = zlib_rate / mib;
  state.counters["ratio"] = zlib_rate / reader_rate;
  state.counters["compressed_MiB"] = static_cast<double>(f.compressed.size()) / mib;
}
// Argument 0: a plain part file; 1: a compound part file.
BENCHMARK(InflatePartitionAgainstZlib)
    ->ArgName("compound")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
