// Reading a 64 MB file sequentially through a binary channel (fm1103) in 4 KiB and 64 KiB
// requests, beside the same reads with pread, in the same run (counter "ratio": channel time
// over pread time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/cfi/cfi.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int64_t kSize = 64ll << 20;

struct File {
  std::string dir, path;
  File() {
    MACH_init_module();
    SM_init_module();
    CFI_initialize();
    char tmpl[] = "/tmp/cfi_channel_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/data.bin";
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 9));
    FILE* f = fopen(path.c_str(), "wb");
    for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size()))
      fwrite(block.data(), 1, block.size(), f);
    fclose(f);
  }
  ~File() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

const File& file() {
  static File f;
  return f;
}

// Reads the whole file in requests of the given size through a channel; false on a failure.
bool channel_read(int request, std::vector<char>& buffer) {
  int chan = -1;
  if (CFI_open_file(file().path.c_str(), 1, 0, 1, &chan) != 0) return false;
  int status = 0;
  for (int64_t at = 0; at < kSize; at += request) {
    fm1103(&chan, &request, buffer.data(), &status);
    if (status != 0) break;
  }
  benchmark::DoNotOptimize(buffer.data());
  CFI_close_file(&chan, 0);
  return status == 0;
}

bool plain_pread(size_t request, std::vector<char>& buffer) {
  const int fd = ::open(file().path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (int64_t at = 0; at < kSize && ok; at += static_cast<int64_t>(request))
    ok = pread(fd, buffer.data(), request, at) == static_cast<ssize_t>(request);
  benchmark::DoNotOptimize(buffer.data());
  ::close(fd);
  return ok;
}

void ChannelReadAgainstPread(benchmark::State& state) {
  const int request = static_cast<int>(state.range(0));
  std::vector<char> buffer(static_cast<size_t>(request));
  zr_bench::compare(
      state, 1, [&] { return channel_read(request, buffer); },
      [&] { return plain_pread(static_cast<size_t>(request), buffer); });
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(ChannelReadAgainstPread)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
