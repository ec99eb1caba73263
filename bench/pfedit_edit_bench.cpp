// The edit-copy of a part file of about 256 MiB, mostly compressed kernel partitions with a few
// object-manager partitions whose names grow and shrink, against a plain copy of the same bytes
// through the same file layer: read in 8192-byte pieces from one channel and written to another
// opened for writing, replaced at its close like the edit's output. The counter "ratio" is the
// edit's time over the plain copy's. The part file is made once, outside the timed loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_edit_fixtures.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"

namespace {

namespace fx = pfedit_edit_fixtures;

constexpr int64_t kFileSize = 256ll << 20;
constexpr size_t kKernelData = 4u << 20;

struct Fixture {
  std::string dir, path, edit_out, copy_out;
  int64_t size = 0;
  PFEDIT_options_s options{};
  bool ok = false;

  Fixture() {
    MACH_init_module();
    SM_init_module();
    ERROR_set_traceback(false);
    ERROR__set_log_stream(std::fopen("/dev/null", "w"));
    RDEBUG_init_module();
    if (CFI_initialize() != 0) return;
    PFEDIT_init_module();
    char tmpl[] = "/tmp/pfedit_edit_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    path = dir + "/big.prt";
    edit_out = dir + "/edited.prt";
    copy_out = dir + "/copied.prt";

    // Object-manager partitions at the start, in the middle and at the end; kernel partitions
    // of 4 MiB of text each, compressed, in between, as many as make the size.
    const fx::Variant v;
    const std::vector<fx::Om> oms = fx::names_before();
    const fx::pf::Partition kernel = fx::pf::kernel_partition(
        10, 1, "**PART-HEADER**\nSCH=SCH_3100_1\n", fx::pf::filler_text(kKernelData, 7), 1);
    fx::pf::PartFile probe;
    probe.partitions = {kernel};
    const int64_t kernel_bytes = static_cast<int64_t>(probe.build().size()) - 540 - 12 - 16;
    const int count = static_cast<int>(kFileSize / kernel_bytes) + 1;
    fx::pf::PartFile f;
    for (int i = 0; i < count; ++i) {
      if (i == 0 || i == count / 2 || i == count - 1) {
        const size_t which = i == 0 ? 0 : i == count / 2 ? 1 : 2;
        f.partitions.push_back(fx::pf::prefixed_partition(i == 0 ? 1 : 3, 1000 + i,
                                                          fx::om_bytes(oms[which], v)));
      }
      fx::pf::Partition k = kernel;
      k.id = i;
      f.partitions.push_back(k);
    }
    const std::string bytes = f.build();
    size = static_cast<int64_t>(bytes.size());
    fx::pf::write_file(path, bytes);

    PFEDIT_init_options(&options);
    PFEDIT_add_name_pair(&options.name_pairs, "bracket", "bracket_xyz");
    PFEDIT_add_name_pair(&options.name_pairs, "bolt", "bolt_m8");
    PFEDIT_add_name_pair(&options.name_pairs, "washer_big", "wsh");
    PFEDIT_add_name_pair(&options.directory_pairs, "/old/dir", "/new/dir/2");
    ok = PFEDIT_edit_part_file(&options, path.c_str(), edit_out.c_str()) == 6;
  }
  ~Fixture() {
    unlink(path.c_str());
    unlink(edit_out.c_str());
    unlink(copy_out.c_str());
    rmdir(dir.c_str());
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

bool edit_copy(const Fixture& f) {
  try {
    return PFEDIT_edit_part_file(&f.options, f.path.c_str(), f.edit_out.c_str()) == 6;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return false;
  }
}

bool plain_copy(const Fixture& f) {
  int in = -1, out = -1;
  if (CFI_open_file(f.path.c_str(), CFI_MODE_READ, 2, 1, &in) != 0) return false;
  if (CFI_open_file(f.copy_out.c_str(), CFI_MODE_WRITE, 2, 1, &out) != 0) {
    CFI_close_file(&in, 0);
    return false;
  }
  std::vector<char> buffer(PFEDIT_BUFFER_SIZE);
  int status = 0;
  for (int64_t left = f.size; left > 0 && status == 0;) {
    const int n = static_cast<int>(left < PFEDIT_BUFFER_SIZE ? left : PFEDIT_BUFFER_SIZE);
    fm1103(&in, &n, buffer.data(), &status);
    if (status == 0) fm1203(&out, &n, buffer.data(), &status);
    left -= n;
  }
  const int closed_in = CFI_close_file(&in, 0);
  const int closed_out = CFI_close_file(&out, status == 0 ? 0 : 1);
  return status == 0 && closed_in == 0 && closed_out == 0;
}

void EditCopyAgainstPlainCopy(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("cannot make or edit the part file");
    return;
  }
  zr_bench::compare(state, 1, [&] { return edit_copy(f); }, [&] { return plain_copy(f); });
  state.counters["file_MiB"] = static_cast<double>(f.size) / (1024.0 * 1024.0);
}
BENCHMARK(EditCopyAgainstPlainCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
