// The address-space map and the low-memory gate.
//
// Units of 64 KB are believed free unless known to be in use. A flat bitmap over a 2^47-byte
// user space would take 2^31 bits, so the map holds the units in use as ordered, merged ranges
// instead; the gaps between them are the units believed free.

#include <algorithm>
#include <cstdint>
#include <map>

#include "kelp/sm/bsm_private.h"

namespace {

using unit_t = uintptr_t;

constexpr unit_t unit_shift = 16;
static_assert((uintptr_t(1) << unit_shift) == BSM__UNIT);
// One past the last unit of the whole address space.
constexpr unit_t units_end = (UINTPTR_MAX >> unit_shift) + 1;

// start unit -> end unit (exclusive) of the units in use, merged so that no two touch.
std::map<unit_t, unit_t>& used_ranges() {
  static std::map<unit_t, unit_t> ranges;
  return ranges;
}

bool map_built = false;
uintptr_t highest = 0;  // one past the last user byte once the map is built
int set_percent = 10;
int current_percent = 10;
uintptr_t threshold_bytes = 0;
uintptr_t largest_size = 0;
uintptr_t largest_start = 0;

BSM_low_memory_fn_t low_memory_handler = nullptr;
bool handling_locked = false;
bool handler_running = false;

void recompute_threshold() { threshold_bytes = (highest / 100) * uintptr_t(current_percent); }

// The units that a region touches.
void units_of(uintptr_t address, uintptr_t size, unit_t* first, unit_t* end) {
  *first = address >> unit_shift;
  const uintptr_t last = size == 0 ? address : address + (size - 1);
  *end = last < address ? units_end : (last >> unit_shift) + 1;
}

// Both markings make the one node they may need before they change the map, so that a refusal
// of the C++ heap leaves the map as it was.
void mark_used(unit_t first, unit_t end) {
  if (first >= end) return;
  auto& m = used_ranges();
  auto lo = m.upper_bound(first);
  if (lo != m.begin() && std::prev(lo)->second >= first) --lo;
  unit_t merged_first = first;
  unit_t merged_end = end;
  auto hi = lo;
  for (; hi != m.end() && hi->first <= merged_end; ++hi) {
    merged_first = std::min(merged_first, hi->first);
    merged_end = std::max(merged_end, hi->second);
  }
  if (lo != hi && lo->first == merged_first) {
    lo->second = merged_end;
    m.erase(std::next(lo), hi);
    return;
  }
  m.emplace_hint(lo, merged_first, merged_end);
  m.erase(lo, hi);
}

void mark_free(unit_t first, unit_t end) {
  if (first >= end) return;
  auto& m = used_ranges();
  auto it = m.upper_bound(first);
  if (it != m.begin()) --it;
  // The range that reaches past the end keeps its tail.
  auto after = m.lower_bound(end);
  if (after != m.begin() && std::prev(after)->second > end)
    m.emplace_hint(after, end, std::prev(after)->second);
  while (it != m.end() && it->first < end) {
    if (it->second <= first) {
      ++it;
    } else if (it->first < first) {
      it->second = first;
      ++it;
    } else {
      it = m.erase(it);
    }
  }
}

bool mark_region_used(const BSM__region_s* region, void*) {
  if (region->state != BSM__region_free) {
    unit_t first, end;
    units_of(region->base, region->size, &first, &end);
    mark_used(first, end);
  }
  return true;
}

void ensure_map() {
  if (!map_built) BSM__build_map();
}

struct survey_state {
  bool summing;
  uintptr_t total;
};

bool survey_region(const BSM__region_s* region, void* data) {
  auto* s = static_cast<survey_state*>(data);
  if (region->state != BSM__region_free || region->size < BSM__UNIT) return true;
  const uintptr_t end = region->base + region->size;
  const uintptr_t part_start = (region->base + (BSM__UNIT - 1)) & ~uintptr_t(BSM__UNIT - 1);
  if (part_start < region->base || end <= part_start) return true;
  const uintptr_t part = (end - part_start) & ~uintptr_t(BSM__UNIT - 1);
  if (part == 0) return true;
  if (part > largest_size) {
    largest_size = part;
    largest_start = part_start;
  }
  if (s->summing) s->total += part;
  return true;
}

// Surveys [start, end): the free parts in whole units, the largest remembered.
void survey(uintptr_t start, uintptr_t end, survey_state* s) {
  if (start >= end) return;
  const BSM__os_table_s* os = BSM__ask_os_table();
  if (os->walk == nullptr) {
    // Without a walk the whole range counts as one free region.
    BSM__region_s r{start, end - start, BSM__region_free, {0, 0, 0, 0, 0}, ""};
    survey_region(&r, s);
    return;
  }
  os->walk(start, end, survey_region, s);
}

void maybe_restore_percent(uintptr_t free_bytes) {
  if (free_bytes / 4 > threshold_bytes && current_percent < set_percent) {
    current_percent = current_percent * 2 > set_percent ? set_percent : current_percent * 2;
    recompute_threshold();
  }
}

}  // namespace

void BSM__build_map(void) {
  auto& m = used_ranges();
  m.clear();
  const BSM__os_table_s* os = BSM__ask_os_table();
  uintptr_t top = os->highest_user_address();
  if (top == UINTPTR_MAX) {
    highest = top;
    mark_used(units_end - 1, units_end);
  } else {
    highest = top + 1;
    mark_used(highest >> unit_shift, units_end);
  }
  recompute_threshold();
  if (os->walk != nullptr) os->walk(0, highest, mark_region_used, nullptr);
  largest_size = 0;
  largest_start = 0;
  map_built = true;
}

void BSM__map_mark_used(uintptr_t address, uintptr_t size) {
  unit_t first, end;
  units_of(address, size, &first, &end);
  mark_used(first, end);
}

void BSM__map_mark_free(uintptr_t address, uintptr_t size) {
  unit_t first, end;
  units_of(address, size, &first, &end);
  // Units above the user space stay in use whatever is released there.
  const unit_t top = highest >> unit_shift;
  if (map_built && end > top) end = top;
  mark_free(first, end);
}

bool BSM__map_is_unit_free(uintptr_t address) {
  const unit_t u = address >> unit_shift;
  const auto& m = used_ranges();
  auto it = m.upper_bound(u);
  if (it == m.begin()) return true;
  --it;
  return u >= it->second;
}

uintptr_t BSM__ask_highest_address(void) { return highest; }

void BSM__forget_largest_free_region(void) {
  largest_size = 0;
  largest_start = 0;
}

void BSM__ask_largest_free_region(uintptr_t* start, uintptr_t* size) {
  if (start != nullptr) *start = largest_start;
  if (size != nullptr) *size = largest_size;
}

int BSM__ask_current_threshold_percent(void) { return current_percent; }

uintptr_t BSM__ask_threshold_bytes(void) { return threshold_bytes; }

bool BSM__memory_is_low(void) {
  ensure_map();
  if (largest_size > threshold_bytes) {
    const uintptr_t start = largest_start;
    const uintptr_t end = largest_start + largest_size;
    largest_size = 0;
    largest_start = 0;
    survey_state s{false, 0};
    survey(start, end, &s);
    if (largest_size > threshold_bytes) {
      maybe_restore_percent(largest_size);
      return false;
    }
  }
  largest_size = 0;
  largest_start = 0;
  survey_state s{true, 0};
  const auto& m = used_ranges();
  unit_t position = 0;
  for (;;) {
    // The next run of free units at or after position: up to the next range in use.
    auto it = m.upper_bound(position);
    if (it != m.begin()) {
      auto prev = std::prev(it);
      if (prev->second > position) position = prev->second;
    }
    if (position >= units_end) break;
    it = m.lower_bound(position);
    const unit_t run_end = it == m.end() ? units_end : it->first;
    if (run_end <= position) break;
    const uintptr_t run_start_address = position << unit_shift;
    const uintptr_t run_end_address =
        run_end >= units_end ? UINTPTR_MAX : uintptr_t(run_end) << unit_shift;
    survey(run_start_address, run_end_address, &s);
    if (run_end_address >= highest) break;
    position = run_end;
  }
  maybe_restore_percent(s.total);
  return s.total < threshold_bytes;
}

bool BSM__low_memory_gate(void) {
  if (handling_locked || current_percent == 0 || low_memory_handler == nullptr || handler_running)
    return true;
  if (!BSM__memory_is_low()) return true;
  handler_running = true;
  BSM_low_memory_info_t info{current_percent};
  const int refused = low_memory_handler(&info);
  current_percent /= 2;
  if (current_percent != 0) recompute_threshold();
  handler_running = false;
  return refused == 0;
}

void BSM_set_low_memory_threshold(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  set_percent = percent;
  current_percent = percent;
  if (percent != 0) recompute_threshold();
}

BSM_low_memory_fn_t BSM_register_low_memory_handler(BSM_low_memory_fn_t fn) {
  BSM_low_memory_fn_t previous = low_memory_handler;
  low_memory_handler = fn;
  return previous;
}

bool BSM_lock_low_memory_handling(bool lock) {
  const bool previous = handling_locked;
  handling_locked = lock;
  return previous;
}

bool BSM_check_for_low_memory(bool run_handlers) {
  if (!run_handlers) return BSM__memory_is_low();
  ensure_map();
  return !BSM__low_memory_gate();
}
