/*
 * Puts a counting and refusing layer between the storage manager and the operating system. The
 * table's functions have no context argument, so they find their settings and counters through the
 * shared pointer current: install must come before the first call through the table, and uninstall
 * clears the pointer again. Allocation, release and reservation count the call, may refuse it and
 * otherwise forward to the default table. The highest address and the walk forward too, unless a
 * synthetic space is set, which they then describe from its sorted list of used regions.
 */
#include "kelp/sm/sm_test_support.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace smtest {

std::vector<Report> reports;
void recording_handler(int code, const void* address, int value) {
  reports.push_back({code, address, value});
}

namespace {

FakeOs* current = nullptr;

void* fake_alloc(size_t size, bool high) {
  current->allocs++;
  if (current->refuse_alloc) return nullptr;
  return BSM__ask_default_os_table()->alloc(size, high);
}

int fake_release(void* address, size_t size) {
  current->releases++;
  // With a limit of 4096, releasing 4096 bytes is forwarded and 8192 refused; the initial limit of
  // 0 refuses every nonzero size.
  if (current->refuse_release && size > current->refuse_release_above) return -1;
  return BSM__ask_default_os_table()->release(address, size);
}

void* fake_reserve(size_t size) {
  current->reserves++;
  // A budget of 2 grants two attempts and then stays at 0, refusing; a negative one skips both
  // tests.
  if (current->reserve_budget == 0) return nullptr;
  if (current->reserve_budget > 0) current->reserve_budget--;
  void* p = BSM__ask_default_os_table()->reserve(size);
  if (p != nullptr) current->reserved.emplace_back(p, size);
  return p;
}

uintptr_t fake_highest() {
  return current->synthetic ? current->synthetic_highest
                            : BSM__ask_default_os_table()->highest_user_address();
}

bool fake_walk(uintptr_t from, uintptr_t to, BSM__region_fn_t fn, void* data) {
  if (!current->synthetic) return BSM__ask_default_os_table()->walk(from, to, fn, data);
  const uintptr_t top = current->synthetic_highest + 1;
  if (to > top) to = top;
  auto visit = [&](uintptr_t s, uintptr_t e, BSM__region_state_t state) {
    // Regions outside the range answer true, which continues the walk; false comes only from fn
    // and stops it.
    if (e <= from || s >= to || e <= s) return true;
    BSM__region_s r{};
    r.base = s < from ? from : s;
    r.size = (e > to ? to : e) - r.base;
    r.state = state;
    r.path = "";
    return fn(&r, data);
  };
  // End of the last used region: sorted input is what makes each gap [cursor, s) free.
  uintptr_t cursor = 0;
  for (const auto& [s, e] : current->synthetic_used) {
    if (s > cursor && !visit(cursor, s, BSM__region_free)) return true;
    if (!visit(s, e, BSM__region_committed)) return true;
    cursor = e;
  }
  if (cursor < top) visit(cursor, top, BSM__region_free);
  return true;
}

const BSM__os_table_s fake_table = {fake_alloc, fake_release, fake_reserve, fake_highest,
                                    fake_walk};

}  // namespace

void FakeOs::install() {
  current = this;
  BSM__set_os_table(&fake_table);
}

void FakeOs::uninstall() {
  BSM__set_os_table(nullptr);
  current = nullptr;
}

FakeOs::~FakeOs() {
  // A double that is no longer the current one must not remove its successor's table.
  if (current == this) uninstall();
}

void make_synthetic_4gib(FakeOs& os, uintptr_t free_bytes) {
  os.synthetic = true;
  os.synthetic_highest = (uintptr_t(1) << 32) - 1;
  os.synthetic_used.clear();
  const uintptr_t top = uintptr_t(1) << 32;
  if (free_bytes < top) os.synthetic_used.emplace_back(0, top - free_bytes);
}

std::vector<Mapping> read_proc_maps() {
  std::vector<Mapping> result;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long s = 0, e = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &s, &e, perms) == 3)
      result.push_back({uintptr_t(s), uintptr_t(e), perms});
  }
  return result;
}

Mapping mapping_at(const void* address) {
  const auto a = reinterpret_cast<uintptr_t>(address);
  for (const auto& m : read_proc_maps())
    if (a >= m.start && a < m.end) return m;
  return {0, 0, ""};
}

}  // namespace smtest
