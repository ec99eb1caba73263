// The kernel's reads and writes through the library's file callbacks: 10^4 text lines of 80
// characters read a line at a time, the same bytes read in 4 KiB binary requests, and the lines
// written as text. Text reads and writes share one line buffer that grows to the longest line,
// so their cost per byte should stay near the binary one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "zriop/zriop.h"
#include "zriop/zriop_frustrum.h"

namespace {

constexpr int kLines = 10000;

const std::string& lines() {
  static const std::string data = [] {
    std::string d;
    for (int i = 0; i < kLines; ++i) d += std::string(79, static_cast<char>('a' + i % 26)) + "\n";
    return d;
  }();
  return data;
}

void start() {
  static const bool started = ZRIOP_init_module() == 0;
  if (!started) std::abort();
}

// A memory stream holding the lines, offered to the kernel: its name.
std::string source() {
  CSTREAM_memory_buffer_s* buffer = nullptr;
  CSTREAM_s* stream = nullptr;
  int n = 0;
  ZRIOP_create_memory_buffer(&buffer);
  ZRIOP_create_memory_stream(buffer, &stream);
  ZRIOP_stream_control(stream, CSTREAM_control_destroy_on_last_close, 1, nullptr);
  ZRIOP_stream_write(stream, static_cast<int>(lines().size()), lines().data(), &n);
  ZRIOP_stream_seek(stream, 0, 0, &n);
  ZRIOP__register_kernel_stream(stream);
  char name[ZRIOP_STREAM_NAME_ROOM];
  ZRIOP__kernel_stream_name(stream, name);
  return name;
}

void read_all(benchmark::State& state, int format, int nmax) {
  start();
  std::vector<char> buffer(static_cast<size_t>(nmax));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = source();
    state.ResumeTiming();
    int guise = ZRIOP_GUISE_transmit, namlen = static_cast<int>(name.size()), skiphd = 0;
    int strid = 0, ifail = 0;
    FFOPRD(&guise, &format, name.data(), &namlen, &skiphd, &strid, &ifail);
    size_t total = 0;
    while (ifail == 0) {
      int n = nmax, got = 0;
      FFREAD(&guise, &strid, &n, buffer.data(), &got, &ifail);
      total += static_cast<size_t>(got);
    }
    if (total != lines().size()) state.SkipWithError("short read");
    int action = 1;
    FFCLOS(&guise, &strid, &action, &ifail);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}

void BM_TextLines(benchmark::State& state) { read_all(state, ZRIOP_FORMAT_text, 256); }
void BM_BinaryChunks(benchmark::State& state) { read_all(state, ZRIOP_FORMAT_binary, 4096); }

void BM_TextWrites(benchmark::State& state) {
  start();
  for (auto _ : state) {
    state.PauseTiming();
    CSTREAM_memory_buffer_s* buffer = nullptr;
    CSTREAM_s* stream = nullptr;
    ZRIOP_create_memory_buffer(&buffer);
    ZRIOP_create_memory_stream(buffer, &stream);
    ZRIOP_stream_control(stream, CSTREAM_control_destroy_on_last_close, 1, nullptr);
    ZRIOP__register_kernel_stream(stream);
    char name[ZRIOP_STREAM_NAME_ROOM];
    ZRIOP__kernel_stream_name(stream, name);
    state.ResumeTiming();
    int guise = ZRIOP_GUISE_transmit, format = ZRIOP_FORMAT_text;
    int namlen = static_cast<int>(std::strlen(name)), pd2len = 0, strid = 0, ifail = 0;
    FFOPWR(&guise, &format, name, &namlen, "", &pd2len, &strid, &ifail);
    for (int i = 0; i < kLines && ifail == 0; ++i) {
      int n = 80;
      FFWRIT(&guise, &strid, &n, lines().data() + 80 * i, &ifail);
    }
    if (ifail != 0) state.SkipWithError("write failed");
    int action = 1;
    FFCLOS(&guise, &strid, &action, &ifail);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}

BENCHMARK(BM_TextLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextWrites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
