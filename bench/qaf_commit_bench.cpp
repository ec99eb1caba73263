// The commit of transacted folder data into a new part file: an old file of 200 folders of
// 256 KiB, 20 of them (10%) rewritten in the transaction file, committed into a new file;
// against copying the same 200 folders with the file layer alone. Making the transacted data
// and deleting the written file are not timed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelp/callback/callback.h"
#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/om/maps/om_init.h"
#include "kelp/qaf/qaf.h"
#include "kelp/qaf/qaf_pfedit_private.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"
#include "testkit/om/meta_world.h"

namespace {

// Times two ways of filling a new storage file from the same old one: a commit that merges in
// transacted streams, and a folder-by-folder copy. Both benchmarks share one World, built on first
// use, which keeps the paths and the transaction file's bytes in memory. Each commit round first
// writes those bytes to the file map's temporary file and marks the matching nodes, and afterwards
// releases the transacted data.
constexpr int kFolders = 200;
// Has to divide kFolders for the count to hold: the stride is 200 / 20 = 10, giving f000, f010 up
// to f190, while 30 would give stride 6 and 34 folders.
constexpr int kModified = 20;
constexpr unsigned kFolderBytes = 256 * 1024;

std::string folder_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d", i);
  return name;
}

struct World {
  std::string dir, old_file, out_file, transaction_bytes;
};

// Writes one stream into each chosen folder, closing it before its storage; root stays open for
// the caller to close. The fill byte tells old data ('o') from transacted data ('n').
void write_folders(CFI__struct_store_s* root, int n, int stride, char fill) {
  const std::string bytes(kFolderBytes, fill);
  for (int i = 0; i < n; i += stride) {
    CFI__struct_store_s* storage = CFI_open_storage(root, folder_name(i).c_str(), "N");
    CFI__struct_store_s* stream = CFI_open_stream(storage, "data", "N");
    CFI_write_to_stream(stream, kFolderBytes, bytes.data());
    CFI_close_stream(stream);
    CFI_close_storage(storage);
  }
}

World& world() {
  static World w = [] {
    World made;
    char tmpl[] = "/tmp/qaf_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    made.dir = tmpl;
    made.old_file = made.dir + "/old.prt";
    made.out_file = made.dir + "/new.prt";
    testkit::om::start_meta_world_once();
    if (CFI_initialize() != 0) std::abort();
    OM_init_module();
    // Set before QAF_init_module_zr so that the directory is in place whenever the module looks it
    // up.
    setenv("ZRII_QAF_TMP_DIR", made.dir.c_str(), 1);
    QAF_init_module_zr();
    CFI__struct_store_s* root = CFI_open_storage_file(made.old_file.c_str(), "N");
    write_folders(root, kFolders, 1, 'o');
    CFI_close_storage(root);
    const std::string t = made.dir + "/transaction.cfb";
    root = CFI_open_storage_file(t.c_str(), "N");
    write_folders(root, kFolders, kFolders / kModified, 'n');
    CFI_close_storage(root);
    // Read after the storage is closed, so the bytes are those of the finished file.
    FILE* f = std::fopen(t.c_str(), "rb");
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) made.transaction_bytes.append(buffer, n);
    std::fclose(f);
    unlink(t.c_str());
    return made;
  }();
  // Registered after w is built, so at exit the handler runs before w is destroyed and its paths
  // are still valid. Registering it inside w's initializer would reverse that order.
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      unlink(world().old_file.c_str());
      unlink(world().out_file.c_str());
      rmdir(world().dir.c_str());
    });
    return true;
  }();
  (void)cleaned_at_exit;
  return w;
}

void BM_CommitTransactedData(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    QAF_file_map_s* map = QAF__ask_file_map(w.old_file.c_str(), true, nullptr);
    FILE* f = std::fopen(QAF__file_map_temp_filename(map), "wb");
    std::fwrite(w.transaction_bytes.data(), 1, w.transaction_bytes.size(), f);
    std::fclose(f);
    // Uses the stride of the transaction file, so the marked nodes are the streams it holds:
    // f000/data, f010/data and so on.
    for (int i = 0; i < kFolders; i += kFolders / kModified)
      QAF__file_map_set_node_status(map, (folder_name(i) + "/data").c_str(), QAF_NODE_MODIFIED);
    state.ResumeTiming();
    CFI__struct_store_s* source = CFI_open_storage_file(w.old_file.c_str(), "R");
    CFI__struct_store_s* write = CFI_open_storage_file(w.out_file.c_str(), "N");
    if (QAF__commit_for_close(w.old_file.c_str(), source, write, false) != 0)
      return state.SkipWithError("the commit failed");
    // Both closes are timed, so work that the file layer leaves until then is counted.
    CFI_close_storage(write);
    CFI_close_storage(source);
    state.PauseTiming();
    QAF__release_transacted_data(w.old_file.c_str());
    unlink(w.out_file.c_str());
    state.ResumeTiming();
  }
  // Counts all 200 folders, 52,428,800 bytes a round, not just the 20 rewritten, so the rate
  // compares directly with the plain copy's.
  state.SetBytesProcessed(state.iterations() * (int64_t)kFolders * kFolderBytes);
}
BENCHMARK(BM_CommitTransactedData)->Unit(benchmark::kMillisecond);

void BM_CopyFoldersWithTheFileLayer(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    CFI__struct_store_s* source = CFI_open_storage_file(w.old_file.c_str(), "R");
    CFI__struct_store_s* write = CFI_open_storage_file(w.out_file.c_str(), "N");
    for (int i = 0; i < kFolders; ++i)
      CFI_copy_storage_element(source, folder_name(i).c_str(), write, folder_name(i).c_str(), false);
    CFI_close_storage(write);
    CFI_close_storage(source);
    state.PauseTiming();
    unlink(w.out_file.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t)kFolders * kFolderBytes);
}
BENCHMARK(BM_CopyFoldersWithTheFileLayer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
