// The one open-addressing rule that every persistent table of the object manager follows: the
// two-function hash set, the hash set and each map index. Slots, probe steps and the growth and
// shrink thresholds must agree between them, since tables are rebuilt from saved slot arrays.
#pragma once

#include <climits>
#include <cstdint>

#include "kelp/error/error.h"
#include "kelp/om/heap/om_private.h"

constexpr int OM__open_min_space = 16;

// True for a slot count a table may hold: a power of two of at least 16 that an int can index.
inline bool OM__open_valid_space(int64_t space) {
  return space >= OM__open_min_space && space <= INT_MAX / 2 + 1 && (space & (space - 1)) == 0;
}

// The smallest power of two at or above the wanted number of slots, and at least 16.
inline int OM__open_space_for(int64_t wanted) {
  int64_t space = OM__open_min_space;
  while (space < wanted) space *= 2;
  if (space > INT_MAX / 2)
    ERROR_raise(ERROR_line, OM__code_out_of_space, "Hash table of %lld slots is beyond the heap",
                (long long)wanted);
  return (int)space;
}

inline uint32_t OM__open_first_slot(uint32_t h, int space) { return h & (uint32_t)(space - 1); }

// Odd, so that a probe visits every slot within `space` steps.
inline uint32_t OM__open_step(uint32_t h, int space) {
  return ((h / (uint32_t)space) & (uint32_t)(space - 1)) | 1u;
}

inline uint32_t OM__open_next(uint32_t slot, uint32_t step, int space) {
  return (slot + step) & (uint32_t)(space - 1);
}

// Before an insertion: rebuild when one more used slot would pass 80 percent.
inline bool OM__open_must_grow(int64_t count, int space) { return (count + 1) * 100 / space > 80; }

// After a removal: rebuild when deleted marks outnumber the live members.
inline bool OM__open_may_shrink(int64_t count, int64_t size, int space) {
  return space > OM__open_min_space && count > 2 * size;
}

// The member count a rebuild makes room for, and the slot count it then takes.
inline int64_t OM__open_rebuild_target(int64_t size) { return 2 * size - 1; }
inline int OM__open_rebuild_space(int64_t target, int64_t size) {
  return OM__open_space_for(target > size ? target : size);
}
