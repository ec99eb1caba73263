// The part reader against the number of bodies: kit parts of 1,000 and 8,000 bodies, each
// collected, asked every body's key and type and every group, and closed. A reader linear in
// its bodies takes the same time per body at both sizes (per_body_growth near 1). Then every
// body link of the 1,000-body part's PLMXML document followed through one context, against one
// collection and export of every body (links_over_dump): a context that collects each part once
// costs little more than the export itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/zrtestkernel.h"
#include "testkit/partdata/partdata.h"
#include "testkit/partfile/partfile.h"
#include "zriop/zriop.h"
#include "zriop/zriop_qb.h"

namespace {

namespace pd = testkit::partdata;
namespace pf = testkit::partfile;
using Clock = std::chrono::steady_clock;

const std::string& directory() {
  static const std::string dir = [] {
    char name[] = "/tmp/zriop_scale_XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  return dir;
}

void start() {
  static const bool started = [] {
    if (ZRIOP_init_module() != 0) return false;
    const std::string schemas = directory() + "/schemas";
    const std::string kd = directory() + "/kd";
    if (mkdir(schemas.c_str(), 0700) != 0 || mkdir(kd.c_str(), 0700) != 0) return false;
    pd::write_part_schemas(schemas);
    pf::write_file(kd + "/sch_1203000_1.sch_txt", "schema line\n");
    ZRIOP_QB_interface_s table{};
    zrtestkernel_table(&table);
    return ZRIOP_set_zr_schema_directory(schemas.c_str()) == 0 &&
           ZRIOP_set_kd_schema_directory(kd.c_str()) == 0 &&
           ZRIOP_set_korvadine_functions(&table) == 0;
  }();
  if (!started) std::abort();
}

// A part of n bodies on eight layers, every body partition holding the stand-in kernel's data.
const std::string& kit_part(int n) {
  static std::map<int, std::string> made;
  if (const auto it = made.find(n); it != made.end()) return it->second;
  start();
  pd::Part p;
  p.leaf = "scale" + std::to_string(n) + ".prt";
  for (int i = 1; i <= n; ++i) {
    pd::Solid s;
    s.body_id = i;
    s.entity = 0;
    s.layer = static_cast<int16_t>(1 + i % 8);
    p.solids.push_back(s);
  }
  pf::PartFile f = pd::part_file(p);
  std::vector<pf::Partition> kernel;
  for (int i = 1; i <= n; ++i) {
    const std::string description = "schema SCH_1203000_1\nbody " + std::to_string(i) +
                                    "\nface " + std::to_string(10 * i + 1) + "\n";
    void* data = nullptr;
    size_t size = 0;
    if (zrtestkernel_build(description.c_str(), 0, &data, &size) != 0) std::abort();
    const std::string bytes(static_cast<const char*>(data), size);
    zrtestkernel_free(data);
    const size_t kd = bytes.find("\nKD") + 1;
    kernel.push_back(pf::kernel_partition(10, i, bytes.substr(0, kd), bytes.substr(kd)));
  }
  f.partitions.insert(f.partitions.begin() + 1, kernel.begin(), kernel.end());
  const std::string path = directory() + "/" + p.leaf;
  pf::write_file(path, f.build());
  return made.emplace(n, path).first->second;
}

std::string drain(CSTREAM_s* stream) {
  std::string out;
  char buffer[8192];
  int got = 0;
  while (ZRIOP_stream_read(stream, sizeof buffer, buffer, &got) == 0) out.append(buffer, got);
  ZRIOP_stream_close(stream);
  return out;
}

// Open, collect, every body's key and type, every group, close: false on any failure.
bool query_all(const std::string& path) {
  ZRIOP_part_s* part = nullptr;
  if (ZRIOP_open_part(path.c_str(), &part) != 0) return false;
  int value = 0, bodies = 0, groups = 0;
  bool ok = ZRIOP_ask_int_property(part, 2, &value) == 0 &&
            ZRIOP_ask_body_count(part, &bodies) == 0 && ZRIOP_ask_group_count(part, &groups) == 0;
  for (int b = 0; ok && b < bodies; ++b) {
    char key[64];
    int type = 0;
    ok = ZRIOP_ask_body_key(part, b, key) == 0 && ZRIOP_ask_body_type(part, b, &type) == 0;
  }
  for (int g = 0; ok && g < groups; ++g) {
    char name[64];
    int n = 0;
    ok = ZRIOP_ask_group_name(part, g, name) == 0 && ZRIOP_ask_group_body_count(part, g, &n) == 0;
    for (int i = 0; ok && i < n; ++i) {
      int body = 0;
      ok = ZRIOP_ask_group_body_index(part, g, i, &body) == 0;
    }
  }
  ZRIOP_close_part(part);
  return ok;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PerBodyGrowth(benchmark::State& state) {
  const std::string& small = kit_part(1000);
  const std::string& large = kit_part(8000);
  double small_s = 0, large_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!query_all(small)) return state.SkipWithError("1,000 bodies failed");
    small_s += seconds_since(t0);
    t0 = Clock::now();
    if (!query_all(large)) return state.SkipWithError("8,000 bodies failed");
    large_s += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_1000"] = small_s / n * 1e3;
  state.counters["ms_8000"] = large_s / n * 1e3;
  state.counters["per_body_growth"] = (large_s / 8000) / (small_s / 1000);
}
BENCHMARK(BM_PerBodyGrowth)->Unit(benchmark::kMillisecond)->Iterations(2);

// One collection and the kernel stream of every body, as a dump exports them.
bool export_all(const std::string& path) {
  ZRIOP_part_s* part = nullptr;
  if (ZRIOP_open_part(path.c_str(), &part) != 0) return false;
  int bodies = 0;
  bool ok = ZRIOP_ask_body_count(part, &bodies) == 0;
  for (int b = 0; ok && b < bodies; ++b) {
    CSTREAM_s* stream = nullptr;
    ok = ZRIOP_open_korvadine_stream(part, b, 0, &stream) == 0 && !drain(stream).empty();
  }
  ZRIOP_close_part(part);
  return ok;
}

// The document's body links ("file:" URIs with an XT fragment).
std::vector<std::string> links(const std::string& path) {
  const ZRIOP_context_spec_s spec{1, path.c_str()};
  ZRIOP_context_s* context = nullptr;
  std::vector<std::string> found;
  if (ZRIOP_create_context(&spec, &context) != 0) return found;
  CSTREAM_s* stream = nullptr;
  const std::string doc = ZRIOP_ask_ext_stream(context, nullptr, &stream) == 0 ? drain(stream) : "";
  ZRIOP_destroy_context(context);
  const std::string marker = "location=\"";
  for (size_t at = doc.find(marker); at != std::string::npos; at = doc.find(marker, at)) {
    at += marker.size();
    const std::string uri = doc.substr(at, doc.find('"', at) - at);
    if (uri.find("#PLMXML(ZRPrt-doc/XT/") != std::string::npos) found.push_back(uri);
  }
  return found;
}

// The argument: how many links to follow (0: all); the time of all is scaled from them.
void BM_LinksOverDump(benchmark::State& state) {
  const std::string& path = kit_part(1000);
  const std::vector<std::string> all = links(path);
  if (all.empty()) return state.SkipWithError("no body links");
  const size_t follow =
      state.range(0) > 0 ? std::min<size_t>(state.range(0), all.size()) : all.size();
  double links_s = 0, dump_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const ZRIOP_context_spec_s spec{1, path.c_str()};
    ZRIOP_context_s* context = nullptr;
    if (ZRIOP_create_context(&spec, &context) != 0) return state.SkipWithError("no context");
    for (size_t i = 0; i < follow; ++i) {
      CSTREAM_s* stream = nullptr;
      if (ZRIOP_ask_xt_stream(context, all[i].c_str(), &stream) != 0) {
        ZRIOP_destroy_context(context);
        return state.SkipWithError("a link failed");
      }
      drain(stream);
    }
    ZRIOP_destroy_context(context);
    links_s += seconds_since(t0) * static_cast<double>(all.size()) / static_cast<double>(follow);
    t0 = Clock::now();
    if (!export_all(path)) return state.SkipWithError("the export failed");
    dump_s += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["links"] = static_cast<double>(all.size());
  state.counters["followed"] = static_cast<double>(follow);
  state.counters["links_ms"] = links_s / n * 1e3;
  state.counters["dump_ms"] = dump_s / n * 1e3;
  state.counters["links_over_dump"] = links_s / dump_s;
}
BENCHMARK(BM_LinksOverDump)->Arg(50)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
