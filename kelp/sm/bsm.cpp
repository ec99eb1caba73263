// The block storage manager: regions from the operating system, recorded in one table sorted
// by address together with the pool that owns each, with global and per-pool counters.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelp/mach/mach.h"
#include "kelp/sm/bsm_private.h"

namespace {

constexpr size_t block_granule = BSM_BLOCK_SIZE;
// Released regions up to this size are kept back for one call.
constexpr size_t cache_limit = 1048576;

BSM_pool_s static_pool_table[1] = {{"BSM default pool", 1, {}}};

BSM_pool_s* pools = static_pool_table;
int pool_count = 1;
int pool_capacity = 1;

BSM_block_s* blocks = nullptr;
int block_count = 0;
int block_capacity = 0;
uintptr_t highest_end = 0;

BSM_statistics_s stats{};

void* cached_address = nullptr;
size_t cached_size = 0;

struct oom_entry {
  unsigned handle;
  BSM_out_of_memory_fn_t fn;
};
oom_entry oom_handlers[BSM_MAX_OUT_OF_MEMORY_HANDLERS];
int oom_count = 0;
unsigned next_oom_handle = 1;
bool oom_running = false;

BSM_monitor_fn_t monitor = nullptr;

uint64_t pseudo_vm_limit = 0;
size_t page_size = 4096;
size_t granularity = 65536;
int block_step = int(65536 / sizeof(BSM_block_s));
int pool_step = int(65536 / sizeof(BSM_pool_s));
int start_count = 0;

// Start-up reservations are made once per process and kept for the whole run.
bool reserved_for_run = false;

bool valid_pool(int pool) { return pool >= 0 && pool < pool_count && pools[pool].in_use; }

uint64_t add_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Releases a region to the system and frees its units in the map; false when refused.
bool system_release(void* address, size_t size) {
  // The addresses may be mapped again by anyone: they leave unpoisoned.
  SM__SHOW(address, size);
  if (BSM__ask_os_table()->release(address, size) != 0) return false;
  BSM__map_mark_free(reinterpret_cast<uintptr_t>(address), size);
  return true;
}

// Gives the cached region back to the system; 102 when the system refused (the region is then
// lost to the cache either way).
int release_cached() {
  if (cached_size == 0) return BSM_status_ok;
  int status = BSM_status_ok;
  SM__SHOW(cached_address, cached_size);
  if (BSM__ask_os_table()->release(cached_address, cached_size) != 0)
    status = BSM_status_release_failed;
  // Gone from the cache before the map is told, which may meet a refusal of the C++ heap.
  const uintptr_t released = reinterpret_cast<uintptr_t>(cached_address);
  const size_t released_size = cached_size;
  cached_address = nullptr;
  cached_size = 0;
  BSM__map_mark_free(released, released_size);
  return status;
}

// The release behind BSM_os_free. *disposed tells whether this region left the caller's hands
// (released or cached): the status may report a refusal of the previously cached region.
int os_free(void* address, size_t size, bool* disposed) {
  int status = release_cached();
  if (size <= cache_limit) {
    // Nobody owns a cached region: a use of it after the free traps in the sanitizer build.
    SM__HIDE(address, size);
    cached_address = address;
    cached_size = size;
    *disposed = true;
    return status;
  }
  if (!system_release(address, size)) {
    *disposed = false;
    return BSM_status_release_failed;
  }
  *disposed = true;
  return BSM_status_ok;
}

int attempt_alloc(size_t size, void** result) {
  *result = nullptr;
  if (pseudo_vm_limit != 0 &&
      add_saturated(add_saturated(size, stats.overhead), stats.bytes_in_use) > pseudo_vm_limit)
    return BSM_status_no_memory;
  if (!BSM__low_memory_gate()) return BSM_status_low_memory;
  void* p = BSM__ask_os_table()->alloc(size, size >= block_granule);
  if (p == nullptr) return BSM_status_no_memory;
  try {
    BSM__map_mark_used(reinterpret_cast<uintptr_t>(p), size);
  } catch (...) {
    BSM__ask_os_table()->release(p, size);
    throw;
  }
  SM__SHOW(p, size);
  *result = p;
  return BSM_status_ok;
}

void run_oom_handlers(int status, size_t size) {
  if (oom_running) return;
  // The mark is cleared however the handlers end: one that raises passes its error on, and
  // the next failure runs the handlers again.
  struct Running {
    Running() { oom_running = true; }
    ~Running() { oom_running = false; }
  } running;
  BSM_out_of_memory_info_t info{status, size, size > BSM_LARGE_REQUEST};
  // A handler may unregister itself or others; walk a copy.
  oom_entry copy[BSM_MAX_OUT_OF_MEMORY_HANDLERS];
  const int n = oom_count;
  std::memcpy(copy, oom_handlers, sizeof(oom_entry) * size_t(n));
  for (int i = 0; i < n; ++i) copy[i].fn(&info);
}

// The allocation below may run out-of-memory handlers, and a handler may allocate (and so add
// records, or grow the table itself): the new size is weighed against the table as it is once
// the allocation has returned.
int grow_block_table() {
  const int capacity = block_capacity + block_step;
  const size_t bytes = size_t(capacity) * sizeof(BSM_block_s);
  int status;
  void* table = BSM_os_alloc(bytes, &status);
  if (table == nullptr) return status;
  if (capacity <= block_capacity) {
    // A handler grew the table meanwhile.
    BSM_os_free(table, bytes);
    return BSM_status_ok;
  }
  if (block_count > 0) std::memcpy(table, blocks, size_t(block_count) * sizeof(BSM_block_s));
  if (blocks != nullptr) BSM_os_free(blocks, size_t(block_capacity) * sizeof(BSM_block_s));
  stats.overhead += uint64_t(capacity - block_capacity) * sizeof(BSM_block_s);
  blocks = static_cast<BSM_block_s*>(table);
  block_capacity = capacity;
  return BSM_status_ok;
}

// Room for one more record, checked again after every call that can run a handler.
int make_room_for_record() {
  while (block_count >= block_capacity) {
    const int status = grow_block_table();
    if (status != BSM_status_ok) return status;
  }
  return BSM_status_ok;
}

// The first record whose start is not below address.
int lower_bound(uintptr_t address) {
  int lo = 0, hi = block_count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (blocks[mid].start < address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The record that contains address, or -1.
int locate(uintptr_t address) {
  if (block_count == 0 || address >= highest_end) return -1;
  // The last record whose start is not above the address.
  int lo = 0, hi = block_count;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (blocks[mid].start <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  const int i = lo - 1;
  if (i < 0 || address >= blocks[i].end) return -1;
  return i;
}

void* pool_alloc(int pool, size_t size, int* status) {
  int st = BSM_status_ok;
  void* p = nullptr;
  if (!valid_pool(pool)) {
    st = BSM_status_bad_pool;
  } else if ((st = make_room_for_record()) != BSM_status_ok) {
    // the status says why
  } else if ((p = BSM_os_alloc(size, &st)) != nullptr && !valid_pool(pool)) {
    // A handler that ran for this region freed the pool.
    BSM_os_free(p, size);
    p = nullptr;
    st = BSM_status_bad_pool;
  } else if (p != nullptr && (st = make_room_for_record()) != BSM_status_ok) {
    // Handlers that ran for this region filled the table, and it cannot grow.
    BSM_os_free(p, size);
    p = nullptr;
  } else if (p != nullptr) {
    // Out-of-memory handlers may have added or freed records meanwhile; insert into the table
    // as it is.
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const int i = lower_bound(start);
    std::memmove(blocks + i + 1, blocks + i, size_t(block_count - i) * sizeof(BSM_block_s));
    blocks[i] = BSM_block_s{start, start + size, size, pool};
    ++block_count;
    highest_end = blocks[block_count - 1].end;

    stats.n_allocs++;
    stats.bytes_in_use += size;
    if (stats.max_bytes_in_use < stats.bytes_in_use) stats.max_bytes_in_use = stats.bytes_in_use;
    if (stats.watermark < stats.bytes_in_use) stats.watermark = stats.bytes_in_use;
    BSM_pool_statistics& ps = pools[pool].stats;
    ps.n_allocs++;
    ps.n_blocks++;
    if (ps.max_n_blocks < ps.n_blocks) ps.max_n_blocks = ps.n_blocks;
    ps.n_bytes += size;
    if (ps.max_n_bytes < ps.n_bytes) ps.max_n_bytes = ps.n_bytes;
    ps.overhead += sizeof(BSM_block_s);
    if (monitor != nullptr) monitor(pool);
  }
  if (status != nullptr) *status = st;
  return p;
}

// Releases record i. The counters change only once the region has left our hands, so a
// refused release leaves the record and the statistics in agreement.
int release_block(int i) {
  const BSM_block_s b = blocks[i];
  bool disposed = false;
  const int status = os_free(reinterpret_cast<void*>(b.start), b.size, &disposed);
  if (!disposed) return status;
  stats.n_frees++;
  stats.bytes_in_use -= b.size;
  BSM_pool_statistics& ps = pools[b.pool].stats;
  ps.n_frees++;
  ps.n_blocks--;
  ps.n_bytes -= b.size;
  ps.overhead -= sizeof(BSM_block_s);
  std::memmove(blocks + i, blocks + i + 1, size_t(block_count - i - 1) * sizeof(BSM_block_s));
  --block_count;
  highest_end = block_count > 0 ? blocks[block_count - 1].end : 0;
  if (monitor != nullptr) monitor(b.pool);
  return status;
}

// Releases the pool's blocks from the end of the table down to index first.
int release_pool_blocks(int pool, int first) {
  int status = BSM_status_ok;
  for (int i = block_count - 1; i >= first && i >= 0; --i) {
    if (i >= block_count || blocks[i].pool != pool) continue;
    const int st = release_block(i);
    if (st != BSM_status_ok) status = st;
  }
  return status;
}

bool grow_pool_table() {
  const BSM_pool_s* before = pools;
  const bool is_static = pools == static_pool_table;
  const int capacity = is_static ? pool_step : pool_count + pool_step;
  int status;
  void* table = BSM_os_alloc(size_t(capacity) * sizeof(BSM_pool_s), &status);
  if (table == nullptr) return false;
  if (pools != before) {
    // A handler that ran for this allocation grew the table itself.
    BSM_os_free(table, size_t(capacity) * sizeof(BSM_pool_s));
    return true;
  }
  auto* t = static_cast<BSM_pool_s*>(table);
  std::memcpy(t, pools, size_t(pool_count) * sizeof(BSM_pool_s));
  for (int i = pool_count; i < capacity; ++i) std::memset(&t[i], 0, sizeof(BSM_pool_s));
  if (!is_static) BSM_os_free(pools, size_t(pool_capacity) * sizeof(BSM_pool_s));
  pools = t;
  pool_capacity = capacity;
  pool_count = capacity;
  stats.overhead += uint64_t(pool_step) * sizeof(BSM_pool_s);
  return true;
}

void reset_to_static_pools() {
  std::memset(&static_pool_table[0].stats, 0, sizeof(BSM_pool_statistics));
  static_pool_table[0].in_use = 1;
  pools = static_pool_table;
  pool_count = 1;
  pool_capacity = 1;
}

std::vector<void*>& run_reservations() {
  static std::vector<void*> regions;
  return regions;
}

// Reserves what BSM_RESERVE asks for in 1 MB regions; 101 when the system refuses one.
int reserve_at_start(const char* text) {
  uint64_t remaining = BSM__parse_number(text, true);
  std::vector<void*> made;
  while (remaining != 0) {
    void* p = BSM__ask_os_table()->reserve(block_granule);
    if (p == nullptr) {
      std::fprintf(stderr, "Memory reservation: BSM_RESERVE: reserve memory failed %lu\n",
                   static_cast<unsigned long>(remaining));
      std::fflush(stderr);
      // The start fails, so what this attempt reserved goes back.
      for (void* r : made) BSM__ask_os_table()->release(r, block_granule);
      BSM__forget_largest_free_region();
      return BSM_status_no_memory;
    }
    made.push_back(p);
    BSM__map_mark_used(reinterpret_cast<uintptr_t>(p), block_granule);
    if (remaining <= block_granule) break;
    remaining -= block_granule;
  }
  BSM__forget_largest_free_region();
  auto& kept = run_reservations();
  kept.insert(kept.end(), made.begin(), made.end());
  return BSM_status_ok;
}

unsigned round_to_granule(unsigned size, bool* too_large) {
  uint64_t s = size == 0 ? block_granule : size;
  s = (s + block_granule - 1) / block_granule * block_granule;
  *too_large = s > UINT32_MAX;
  return *too_large ? 0 : unsigned(s);
}

}  // namespace

uint64_t BSM__parse_number(const char* text, bool suffixes) {
  if (text == nullptr) return 0;
  const char* s = text;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  if (*s == '+') ++s;
  unsigned base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
      ((s[2] >= '0' && s[2] <= '9') || (s[2] >= 'a' && s[2] <= 'f') ||
       (s[2] >= 'A' && s[2] <= 'F'))) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  bool saturated = false;
  for (;; ++s) {
    unsigned d;
    const char c = *s;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      break;
    if (d >= base) break;
    if (value > (UINT64_MAX - d) / base)
      saturated = true;
    else
      value = value * base + d;
  }
  if (saturated) return UINT64_MAX;
  if (suffixes) {
    uint64_t factor = 1;
    if (*s == 'M' || *s == 'm')
      factor = 1048576;
    else if (*s == 'K' || *s == 'k')
      factor = 1024;
    if (factor != 1) value = value > UINT64_MAX / factor ? UINT64_MAX : value * factor;
  }
  return value;
}

int BSM_init_module(void) {
  if (start_count++ > 0) return BSM_status_ok;
  pseudo_vm_limit = BSM__parse_number(std::getenv("BSM_PSEUDO_VM_LIMIT"), false);
  page_size = size_t(MACH_ask_page_size());
  granularity = size_t(MACH_ask_allocation_size());
  block_step = int(granularity / sizeof(BSM_block_s));
  pool_step = int(granularity / sizeof(BSM_pool_s));
  if (BSM__ask_highest_address() == 0) BSM__build_map();
  const char* reserve = std::getenv("BSM_RESERVE");
  if (reserve != nullptr && !reserved_for_run) {
    const int status = reserve_at_start(reserve);
    if (status != BSM_status_ok) {
      start_count = 0;
      return status;
    }
    reserved_for_run = true;
  }
  return BSM_status_ok;
}

void BSM_exit_module(void) {
  if (start_count == 0) return;
  if (--start_count > 0) return;
  for (int i = block_count - 1; i >= 0; --i) release_block(i);
  if (blocks != nullptr) BSM_os_free(blocks, size_t(block_capacity) * sizeof(BSM_block_s));
  blocks = nullptr;
  block_count = 0;
  block_capacity = 0;
  highest_end = 0;
  if (pools != static_pool_table) BSM_os_free(pools, size_t(pool_capacity) * sizeof(BSM_pool_s));
  reset_to_static_pools();
  stats = BSM_statistics_s{};
}

int BSM_create_pool(const char* name) {
  // The table's growth runs out-of-memory handlers, which may create pools of their own: the
  // free slot is looked for again afterwards.
  int slot = -1;
  while (slot < 0) {
    for (int i = 0; i < pool_count; ++i) {
      if (!pools[i].in_use) {
        slot = i;
        break;
      }
    }
    if (slot < 0 && !grow_pool_table()) return -1;
  }
  BSM_pool_s& p = pools[slot];
  std::memset(&p, 0, sizeof p);
  if (name != nullptr) std::snprintf(p.name, sizeof p.name, "%s", name);
  p.in_use = 1;
  p.stats.overhead = sizeof(BSM_pool_s);
  return slot;
}

int BSM_free_pool(int pool, bool release_slot) {
  if (pool == 0 || !valid_pool(pool)) return BSM_status_bad_pool;
  const int status = release_pool_blocks(pool, 0);
  // A block whose release was refused still names the pool, so its slot stays taken.
  if (release_slot && pools[pool].stats.n_blocks == 0) pools[pool].in_use = 0;
  return status;
}

const char* BSM_ask_pool_name(int pool) { return valid_pool(pool) ? pools[pool].name : nullptr; }

int BSM_next_pool(int pool) {
  int i = pool == -2 ? 0 : pool + 1;
  if (i < 0) i = 0;
  for (; i < pool_count; ++i)
    if (pools[i].in_use) return i;
  return -2;
}

int BSM_ask_pool_statistics(int pool, BSM_pool_statistics* out) {
  if (!valid_pool(pool)) return BSM_status_bad_pool;
  if (out != nullptr) *out = pools[pool].stats;
  return BSM_status_ok;
}

void BSM_ask_statistics(BSM_statistics_s* out) {
  if (out != nullptr) *out = stats;
}

uint64_t BSM_reset_watermark(void) {
  const uint64_t old = stats.watermark;
  stats.watermark = stats.bytes_in_use;
  return old;
}

void* BSM_alloc(size_t size, int* status) { return pool_alloc(0, size, status); }

void* BSM_pool_alloc(int pool, size_t size, int* status) { return pool_alloc(pool, size, status); }

void* BSM_pool_alloc_block(int pool, unsigned size, unsigned* actual, int* status) {
  bool too_large;
  const unsigned rounded = round_to_granule(size, &too_large);
  if (actual != nullptr) *actual = 0;
  if (too_large) {
    if (status != nullptr) *status = BSM_status_no_memory;
    return nullptr;
  }
  void* p = pool_alloc(pool, rounded, status);
  if (p != nullptr && actual != nullptr) *actual = rounded;
  return p;
}

void* BSM_alloc_block(unsigned size, unsigned* actual, int* status) {
  return BSM_pool_alloc_block(0, size, actual, status);
}

int BSM_free(void* address) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  const int i = lower_bound(a);
  if (i >= block_count || blocks[i].start != a) return BSM_status_no_block;
  return release_block(i);
}

int BSM_pool_locate(const void* address, int* index) {
  const int i = locate(reinterpret_cast<uintptr_t>(address));
  if (index != nullptr) *index = i;
  return i < 0 ? -1 : blocks[i].pool;
}

bool BSM_valid_address(const void* address) {
  return locate(reinterpret_cast<uintptr_t>(address)) >= 0;
}

int BSM_pool_init_iterator(int pool, BSM_pool_iterator_s* iterator) {
  *iterator = BSM_pool_iterator_s{pool, -1, nullptr, 0};
  return 0;
}

bool BSM_pool_next_iterator(BSM_pool_iterator_s* iterator) {
  for (int i = iterator->index + 1; i < block_count; ++i) {
    if (blocks[i].pool == iterator->pool) {
      iterator->index = i;
      iterator->start = reinterpret_cast<void*>(blocks[i].start);
      iterator->size = blocks[i].size;
      return true;
    }
  }
  iterator->index = block_count;
  iterator->start = nullptr;
  iterator->size = 0;
  return false;
}

void BSM_pool_free_rest(BSM_pool_iterator_s* iterator) {
  if (!valid_pool(iterator->pool)) return;
  release_pool_blocks(iterator->pool, iterator->index < 0 ? 0 : iterator->index);
}

size_t BSM_ask_block_size(void) { return block_granule; }

void* BSM_os_alloc(size_t size, int* status) {
  if (cached_size != 0 && cached_size == size) {
    void* p = cached_address;
    cached_address = nullptr;
    cached_size = 0;
    SM__SHOW(p, size);
    if (status != nullptr) *status = BSM_status_ok;
    return p;
  }
  release_cached();
  int st = BSM_status_no_memory;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t live = stats.n_allocs - stats.n_frees;
    void* p;
    st = attempt_alloc(size, &p);
    if (st == BSM_status_ok) {
      if (status != nullptr) *status = st;
      return p;
    }
    run_oom_handlers(st, size);
    if (st == BSM_status_low_memory || live == stats.n_allocs - stats.n_frees) break;
  }
  if (status != nullptr) *status = st;
  return nullptr;
}

int BSM_os_free(void* address, size_t size) {
  bool disposed;
  return os_free(address, size, &disposed);
}

int BSM_register_out_of_memory_handler(BSM_out_of_memory_fn_t fn, unsigned* handle) {
  if (oom_count >= BSM_MAX_OUT_OF_MEMORY_HANDLERS || fn == nullptr) {
    if (handle != nullptr) *handle = 0;
    return BSM_status_handlers_full;
  }
  oom_handlers[oom_count++] = oom_entry{next_oom_handle, fn};
  if (handle != nullptr) *handle = next_oom_handle;
  ++next_oom_handle;
  return BSM_status_ok;
}

void BSM_unregister_out_of_memory_handler(unsigned handle) {
  for (int i = 0; i < oom_count; ++i) {
    if (oom_handlers[i].handle == handle) {
      std::memmove(oom_handlers + i, oom_handlers + i + 1,
                   sizeof(oom_entry) * size_t(oom_count - i - 1));
      --oom_count;
      return;
    }
  }
}

BSM_monitor_fn_t BSM_register_monitor(BSM_monitor_fn_t fn) {
  BSM_monitor_fn_t previous = monitor;
  monitor = fn;
  return previous;
}

const BSM_block_s* BSM__find_block(const void* address) {
  const int i = locate(reinterpret_cast<uintptr_t>(address));
  return i < 0 ? nullptr : &blocks[i];
}

void BSM__for_each_block(bool (*fn)(const BSM_block_s* block, void* data), void* data) {
  for (int i = 0; i < block_count; ++i)
    if (!fn(&blocks[i], data)) return;
}

const BSM_block_s* BSM__ask_block_table(int* count) {
  if (count != nullptr) *count = block_count;
  return blocks;
}

const BSM_pool_s* BSM__ask_pool_table(int* count) {
  if (count != nullptr) *count = pool_count;
  return pools;
}

const BSM_pool_statistics* BSM__pool_counters(int pool) {
  return valid_pool(pool) ? &pools[pool].stats : nullptr;
}

int BSM__ask_block_table_step(void) { return block_step; }
int BSM__ask_block_table_capacity(void) { return block_capacity; }
int BSM__ask_pool_table_step(void) { return pool_step; }
uint64_t BSM__ask_pseudo_vm_limit(void) { return pseudo_vm_limit; }

void BSM__ask_cached_region(void** address, size_t* size) {
  if (address != nullptr) *address = cached_address;
  if (size != nullptr) *size = cached_size;
}

int BSM__ask_start_count(void) { return start_count; }
