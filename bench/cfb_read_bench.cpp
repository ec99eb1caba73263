// Reading a 64 MB stream of a version 3 and a version 4 compound file, sequentially in 4 KiB and
// 1 MiB requests and at random 4 KiB offsets, beside the same reads of a plain file with pread
// in the same run; and opening a version 3 file with a 1 GiB stream beside one with a 1 MiB
// stream. Counter "ratio" is the time of the first over its baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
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

// One open stream of a compound file and one descriptor of the plain file, read side by side.
struct Readers {
  cfb::Storage* root = nullptr;
  cfb::Stream* stream = nullptr;
  int fd = -1;
  Readers(bool v4) {
    if (cfb::open_storage_file(v4 ? files().v4 : files().v3, cfb::STGM_PRIORITY | cfb::STGM_SHARE_DENY_NONE,
                               &root) == cfb::S_OK)
      root->open_stream(u"data", cfb::STGM_SHARE_EXCLUSIVE, &stream);
    fd = ::open(files().plain.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Readers() {
    if (stream != nullptr) stream->release();
    if (root != nullptr) root->release();
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return stream != nullptr && fd >= 0; }
};

// Reads of chunk bytes, sequential (wrapping at the end) or at the random offsets, through the
// engine against pread of the same bytes of the plain file (counter "ratio": engine time over
// pread time).
void engine_against_pread(benchmark::State& state, bool v4, bool random) {
  const uint32_t chunk = uint32_t(state.range(0));
  Readers r(v4);
  if (!r.ok()) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<char> buf(chunk);
  const std::vector<uint64_t> offs = random_offsets();
  size_t next_engine = 0, next_plain = 0;
  uint64_t at_engine = 0, at_plain = 0;
  auto step = [&](size_t& next, uint64_t& at) {
    if (random) at = offs[next++ % offs.size()];
    const uint64_t here = at;
    at = random ? at : (at + chunk) % kSize;
    return here;
  };
  // About 8 MiB per side and iteration.
  const int64_t batch = std::max<int64_t>(1, (8 << 20) / chunk);
  zr_bench::compare(
      state, batch,
      [&] {
        const uint64_t here = step(next_engine, at_engine);
        uint64_t pos;
        uint32_t n = 0;
        if (random || here == 0) r.stream->seek(int64_t(here), cfb::STREAM_SEEK_SET, &pos);
        const bool ok = r.stream->read(buf.data(), chunk, &n) == cfb::S_OK && n == chunk;
        benchmark::DoNotOptimize(buf.data());
        return ok;
      },
      [&] {
        const uint64_t here = step(next_plain, at_plain);
        const bool ok = ::pread(r.fd, buf.data(), chunk, off_t(here)) == ssize_t(chunk);
        benchmark::DoNotOptimize(buf.data());
        return ok;
      });
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * batch * chunk);
}

void BM_cfb_v3_sequential(benchmark::State& s) { engine_against_pread(s, false, false); }
void BM_cfb_v4_sequential(benchmark::State& s) { engine_against_pread(s, true, false); }
void BM_cfb_v3_random(benchmark::State& s) { engine_against_pread(s, false, true); }
void BM_cfb_v4_random(benchmark::State& s) { engine_against_pread(s, true, true); }

// A version 3 file written byte by byte: one stream "data" of size bytes in contiguous sectors
// after the FAT, the DIFAT sectors and the directory, with the stream's sectors left as a hole
// of the file. Only the FAT (8 MB for 1 GiB) is real data, so the file is made in moments
// whatever its size. An open reads the DIFAT and the FAT's entries of the FAT's own sectors (128
// KB of the 1 GiB file), and of the stream's chain only what it walks and the read needs.
bool write_sparse_v3(const std::string& path, uint64_t size) {
  constexpr uint32_t kSector = 512, kPer = kSector / 4;
  constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatSect = 0xFFFFFFFD,
                     kDifSect = 0xFFFFFFFC;
  const uint64_t data = (size + kSector - 1) / kSector;
  uint64_t fat = 1, difat = 0;
  for (;;) {  // the FAT must also cover its own sectors, the DIFAT's and the directory's
    const uint64_t total = fat + difat + 1 + data;
    const uint64_t need_fat = (total + kPer - 1) / kPer;
    const uint64_t need_difat = need_fat > 109 ? (need_fat - 109 + kPer - 2) / (kPer - 1) : 0;
    if (need_fat == fat && need_difat == difat) break;
    fat = need_fat;
    difat = need_difat;
  }
  const uint64_t dir = fat + difat, first_data = dir + 1;
  std::vector<uint32_t> table(fat * kPer, kFree);
  for (uint64_t i = 0; i < fat; ++i) table[i] = kFatSect;
  for (uint64_t i = 0; i < difat; ++i) table[fat + i] = kDifSect;
  table[dir] = kEnd;
  for (uint64_t i = 0; i < data; ++i)
    table[first_data + i] = i + 1 == data ? kEnd : uint32_t(first_data + i + 1);

  std::string out(kSector * (1 + first_data), '\0');
  auto put16 = [&](size_t at, uint16_t v) { out[at] = char(v), out[at + 1] = char(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = char(v >> (8 * k));
  };
  const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(&out[0], magic, 8);
  put16(24, 0x3E);
  put16(26, 3);
  put16(28, 0xFFFE);
  put16(30, 9);
  put16(32, 6);
  put32(44, uint32_t(fat));
  put32(48, uint32_t(dir));
  put32(56, 4096);
  put32(60, kEnd);
  put32(68, difat > 0 ? uint32_t(fat) : kEnd);
  put32(72, uint32_t(difat));
  for (uint64_t i = 0; i < 109; ++i) put32(76 + 4 * i, i < fat ? uint32_t(i) : kFree);
  auto sector = [&](uint64_t s) { return size_t(kSector * (1 + s)); };
  for (uint64_t i = 0; i < fat * kPer; ++i) put32(sector(0) + 4 * i, table[i]);
  for (uint64_t d = 0; d < difat; ++d) {
    for (uint64_t k = 0; k < kPer - 1; ++k) {
      const uint64_t f = 109 + d * (kPer - 1) + k;
      put32(sector(fat + d) + 4 * k, f < fat ? uint32_t(f) : kFree);
    }
    put32(sector(fat + d) + 4 * (kPer - 1), d + 1 < difat ? uint32_t(fat + d + 1) : kEnd);
  }
  auto entry = [&](int e, std::u16string_view name, int type, uint32_t child, uint32_t start,
                   uint32_t length) {
    const size_t at = sector(dir) + 128 * size_t(e);
    for (size_t k = 0; k < name.size(); ++k) put16(at + 2 * k, name[k]);
    put16(at + 64, name.empty() ? 0 : uint16_t(2 * (name.size() + 1)));
    out[at + 66] = char(type);
    out[at + 67] = 1;  // black
    put32(at + 68, kFree);
    put32(at + 72, kFree);
    put32(at + 76, child);
    put32(at + 116, start);
    put32(at + 120, length);
  };
  entry(0, u"Root Entry", 5, 1, kEnd, 0);
  entry(1, u"data", 2, kFree, uint32_t(first_data), uint32_t(size));
  entry(2, u"", 0, kFree, 0, 0);
  entry(3, u"", 0, kFree, 0, 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, out.data(), out.size()) == ssize_t(out.size()) &&
                  ::ftruncate(fd, off_t(kSector * (1 + first_data + data))) == 0;
  ::close(fd);
  return ok;
}

// Opening the 1 GiB sparse file and reading 4 KiB of its stream against the same for a 1 MiB
// one made the same way (counter "ratio": the large file's time over the small one's).
void BM_cfb_v3_open_1GiB_against_1MiB(benchmark::State& state) {
  const std::string large = files().dir + "/sparse_1g.cfb", small = files().dir + "/sparse_1m.cfb";
  if (!write_sparse_v3(large, 1ull << 30) || !write_sparse_v3(small, 1ull << 20)) {
    state.SkipWithError("cannot write the sparse files");
    return;
  }
  std::vector<char> buf(4096);
  auto open_and_read = [&](const std::string& path) {
    cfb::Storage* root = nullptr;
    if (cfb::open_storage_file(path, cfb::STGM_SHARE_DENY_WRITE, &root) != cfb::S_OK) return false;
    cfb::Stream* s = nullptr;
    uint32_t n = 0;
    const bool ok = root->open_stream(u"data", cfb::STGM_SHARE_EXCLUSIVE, &s) == cfb::S_OK &&
                    s->read(buf.data(), uint32_t(buf.size()), &n) == cfb::S_OK && n == buf.size();
    if (s != nullptr) s->release();
    root->release();
    benchmark::DoNotOptimize(buf.data());
    return ok;
  };
  zr_bench::compare(
      state, 1, [&] { return open_and_read(large); }, [&] { return open_and_read(small); });
  ::unlink(large.c_str());
  ::unlink(small.c_str());
}

}  // namespace

BENCHMARK(BM_cfb_v3_sequential)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_cfb_v4_sequential)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_cfb_v3_random)->Arg(4096);
BENCHMARK(BM_cfb_v4_random)->Arg(4096);
BENCHMARK(BM_cfb_v3_open_1GiB_against_1MiB)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
