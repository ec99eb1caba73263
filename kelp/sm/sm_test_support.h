#ifndef KELP_SM_SM_TEST_SUPPORT_H
#define KELP_SM_SM_TEST_SUPPORT_H

// Test doubles for the block storage manager's operating-system table, an independent reader
// of /proc/self/maps, and an error handler that records what the storage manager reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelp/sm/bsm_private.h"

namespace smtest {

// What the storage manager reported to recording_handler, oldest first; a test clears it.
struct Report {
  int code;
  const void* address;
  int value;
};
extern std::vector<Report> reports;
void recording_handler(int code, const void* address, int value);

// Forwards to the Linux table, counting calls; each kind of call can be refused. With a
// synthetic space, the highest address and the walk describe it instead of the process.
struct FakeOs {
  int allocs = 0;    // system allocations asked for (refused or not)
  int releases = 0;  // system releases asked for
  int reserves = 0;
  bool refuse_alloc = false;
  bool refuse_release = false;
  size_t refuse_release_above = 0;  // with refuse_release: only regions larger than this
  int reserve_budget = -1;          // reservations that succeed before refusals (-1: all)
  std::vector<std::pair<void*, size_t>> reserved;

  bool synthetic = false;
  uintptr_t synthetic_highest = 0;
  // Used regions [start, end) of the synthetic space, sorted; the gaps are free.
  std::vector<std::pair<uintptr_t, uintptr_t>> synthetic_used;

  // Installs this double as the table (one at a time).
  void install();
  static void uninstall();
  ~FakeOs();
};

// A synthetic 4 GiB space in which exactly `free_bytes` are free, in one region at the top.
void make_synthetic_4gib(FakeOs& os, uintptr_t free_bytes);

struct Mapping {
  uintptr_t start;
  uintptr_t end;
  std::string perms;
};

// Parsed separately from the module's own reader.
std::vector<Mapping> read_proc_maps();
// The mapping that contains address, or one with start == end == 0.
Mapping mapping_at(const void* address);

}  // namespace smtest

#endif
