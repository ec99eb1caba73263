// Cost of raising and catching one error: quiet (suppressed) and reported into the log.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"

namespace {

int raise_and_catch(bool reported) {
  try {
    if (reported) ERROR_raise(ERROR_line, -1234, "reported %d", 1);
    ERROR_exception(ERROR_line, 1234, "quiet %d", 1);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    if (reported) ex.acknowledge();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  }
  return 0;
}

void BM_RaiseSuppressed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(raise_and_catch(false));
}
BENCHMARK(BM_RaiseSuppressed);

// The log is /dev/null, so this measures formatting and the records, not a disk.
void BM_RaiseReported(benchmark::State& state) {
  FILE* sink = std::fopen("/dev/null", "w");
  FILE* previous = ERROR__set_log_stream(sink);
  for (auto _ : state) benchmark::DoNotOptimize(raise_and_catch(true));
  ERROR__set_log_stream(previous);
  std::fclose(sink);
}
BENCHMARK(BM_RaiseReported);

}  // namespace

BENCHMARK_MAIN();
