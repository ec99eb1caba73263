// Reading a 64 MB stream of a version 3 and a version 4 compound file, sequentially in 4 KiB and
// 1 MiB requests and at random 4 KiB offsets, beside the same reads of a plain file with pread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cfb/cfb.h"

namespace {

constexpr uint64_t kSize = 64ull << 20;

struct Files {
  std::string dir, v3, v4, plain;
  Files() {
    char tmpl[] = "/tmp/cfb_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    v3 = dir + "/v3.cfb";
    v4 = dir + "/v4.cfb";
    plain = dir + "/plain.bin";
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 9));
    for (auto [path, ss] : {std::pair{v3, 512u}, std::pair{v4, 4096u}}) {
      cfb::Storage* root = nullptr;
      cfb::create_storage_file(path, 0x1012, ss, &root);
      cfb::Stream* s = nullptr;
      root->create_stream(u"data", 0x1012, &s);
      for (uint64_t at = 0; at < kSize; at += data.size()) {
        uint32_t n;
        s->write(data.data(), uint32_t(data.size()), &n);
      }
      s->release();
      root->release();
    }
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t at = 0; at < kSize; at += data.size()) {
      if (::write(fd, data.data(), data.size()) != ssize_t(data.size())) break;
    }
    ::close(fd);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& files() {
  static Files f;
  return f;
}

// Offsets of the random pattern: the same for the engine and for pread.
std::vector<uint64_t> random_offsets() {
  std::vector<uint64_t> v(4096);
  uint64_t x = 88172645463325252ull;
  for (auto& o : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    o = (x % (kSize / 4096)) * 4096;
  }
  return v;
}

void engine(benchmark::State& state, bool v4, bool random) {
  const std::string& path = v4 ? files().v4 : files().v3;
  const uint32_t chunk = uint32_t(state.range(0));
  cfb::Storage* root = nullptr;
  if (cfb::open_storage_file(path, 0x40040, &root) != cfb::S_OK) {
    state.SkipWithError("open failed");
    return;
  }
  cfb::Stream* s = nullptr;
  root->open_stream(u"data", 0x10, &s);
  std::vector<char> buf(chunk);
  std::vector<uint64_t> offs = random_offsets();
  size_t next = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    uint32_t n = 0;
    uint64_t pos;
    if (random) {
      s->seek(int64_t(offs[next++ % offs.size()]), cfb::STREAM_SEEK_SET, &pos);
    } else if (bytes % kSize == 0) {
      s->seek(0, cfb::STREAM_SEEK_SET, &pos);
    }
    s->read(buf.data(), chunk, &n);
    bytes += n;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
  s->release();
  root->release();
}

void plain(benchmark::State& state, bool random) {
  const uint32_t chunk = uint32_t(state.range(0));
  int fd = ::open(files().plain.c_str(), O_RDONLY);
  std::vector<char> buf(chunk);
  std::vector<uint64_t> offs = random_offsets();
  size_t next = 0;
  uint64_t pos = 0, bytes = 0;
  for (auto _ : state) {
    if (random) pos = offs[next++ % offs.size()];
    ssize_t n = ::pread(fd, buf.data(), chunk, off_t(pos));
    if (n <= 0) n = 0;
    pos = random ? pos : (pos + uint64_t(n)) % kSize;
    bytes += uint64_t(n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
  ::close(fd);
}

void BM_cfb_v3_sequential(benchmark::State& s) { engine(s, false, false); }
void BM_cfb_v4_sequential(benchmark::State& s) { engine(s, true, false); }
void BM_pread_sequential(benchmark::State& s) { plain(s, false); }
void BM_cfb_v3_random(benchmark::State& s) { engine(s, false, true); }
void BM_cfb_v4_random(benchmark::State& s) { engine(s, true, true); }
void BM_pread_random(benchmark::State& s) { plain(s, true); }

}  // namespace

BENCHMARK(BM_cfb_v3_sequential)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_cfb_v4_sequential)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_pread_sequential)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_cfb_v3_random)->Arg(4096);
BENCHMARK(BM_cfb_v4_random)->Arg(4096);
BENCHMARK(BM_pread_random)->Arg(4096);

BENCHMARK_MAIN();
