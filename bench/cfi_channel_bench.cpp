// Reading a 64 MB file sequentially through a binary channel (fm1103) in 4 KiB and 64 KiB
// requests, beside the same reads with pread, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

void ChannelRead(benchmark::State& state) {
  const int request = static_cast<int>(state.range(0));
  std::vector<char> buffer(static_cast<size_t>(request));
  for (auto _ : state) {
    int chan = -1;
    if (CFI_open_file(file().path.c_str(), 1, 0, 1, &chan) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    int status = 0;
    for (int64_t at = 0; at < kSize; at += request) {
      fm1103(&chan, &request, buffer.data(), &status);
      if (status != 0) break;
    }
    benchmark::DoNotOptimize(buffer.data());
    CFI_close_file(&chan, 0);
    if (status != 0) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void PlainPread(benchmark::State& state) {
  const size_t request = static_cast<size_t>(state.range(0));
  std::vector<char> buffer(request);
  for (auto _ : state) {
    const int fd = ::open(file().path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int64_t at = 0; at < kSize; at += static_cast<int64_t>(request))
      if (pread(fd, buffer.data(), request, at) != static_cast<ssize_t>(request)) break;
    benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(ChannelRead)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainPread)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
