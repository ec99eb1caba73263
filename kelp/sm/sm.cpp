// The storage manager: areas over block-storage pools, blocks with boundary tags on 34 free
// lists, the transient chain, checking fills and guards.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelp/mach/mach.h"
#include "kelp/sm/sm_private.h"

void* SM__newest_mark = nullptr;
int SM__mark_counter = 0;

namespace {

// Blocks are 8-byte aligned; every basic type the system stores must be content with that.
static_assert(8 % alignof(double) == 0 && 8 % alignof(void*) == 0 && 8 % alignof(long long) == 0 &&
                  8 % alignof(int64_t) == 0,
              "storage manager blocks are aligned to 8 bytes");

constexpr size_t L0 = SM__LINK_BYTES;
constexpr size_t M = SM__MIN_BLOCK;
constexpr size_t P = sizeof(void*);
constexpr uint64_t exact_lists_mask = (uint64_t(1) << SM__EXACT_LISTS) - 1;
constexpr uint64_t big_list_bit = uint64_t(1) << SM__BIG_LIST;
constexpr size_t one_mb = 1048576;
// The largest chunk whose single free block still has a size word that fits 31 bits.
constexpr size_t max_chunk = size_t(1) << 31;
// List 33 is searched for an exact fit among this many blocks first.
constexpr int exact_search_depth = 25;
// The most failed exact searches in a row that a walk of the whole of list 33 waits for.
constexpr uint32_t max_walk_after = uint32_t(1) << 20;

// ---- Words inside blocks ----
// Chunks are untyped memory written as words, pointers and bytes in turn, so every access
// goes through memcpy, which compiles to a plain load or store.

SM__UNSEEN inline int32_t get32(const char* a) {
  int32_t v;
  std::memcpy(&v, a, sizeof v);
  return v;
}
SM__UNSEEN inline void put32(char* a, int32_t v) { std::memcpy(a, &v, sizeof v); }
SM__UNSEEN inline char* getp(const char* a) {
  char* v;
  std::memcpy(&v, a, sizeof v);
  return v;
}
SM__UNSEEN inline void putp(char* a, const void* v) { std::memcpy(a, &v, sizeof v); }

// A fill of bytes no caller owns, which stay poisoned in the sanitizer build.
inline void fill_unseen(char* p, int value, size_t n) {
  SM__SHOW(p, n);
  std::memset(p, value, n);
  SM__HIDE(p, n);
}

inline size_t block_size(size_t n) {
  const size_t r = (n + 8 + 7) & ~size_t(7);
  return r < M ? M : r;
}
inline int32_t trailer_of(int area) { return SM__TRAILER_BASE - area; }
// The stored length of an allocated block from its (negative) size word.
inline size_t stored_length(int32_t sw) { return size_t(0u - uint32_t(sw)); }
inline int list_of(uint32_t w) {
  const uint32_t k = w / 8;
  return k < SM__EXACT_LISTS ? int(k) : SM__BIG_LIST;
}

// Transient links: newer at p + R - 8 - L, older at p + R - 8 - L/2.
inline char* newer_slot(char* p, size_t R) { return p + R - 8 - L0; }
inline char* older_slot(char* p, size_t R) { return p + R - 8 - L0 / 2; }

// ---- Module state ----

SM__list_head_s static_heads[2][SM__N_LISTS];
// clang-format off
SM__area_s static_areas[2] = {
    {static_heads[0], 0, 0, 0, 0, 0, -1, int(L0), 0, 0, 0, 0, false, true, true, true, nullptr, 0,
     {}, false},
    {static_heads[1], 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, false, false, true, true, nullptr, 0, {},
     false},
};
// clang-format on

SM__area_s* areas = static_areas;
int area_count = 2;
int area_capacity = 2;

SM_error_handler_t error_handler = nullptr;
int management_pool = -1;
int start_count = 0;
bool start_failed = false;
unsigned session = 0;
char* transient_head = nullptr;  // the newest transient block
bool opt_check = false;
bool opt_pad = false;
bool opt_fill = false;
bool check_on_free = false;
// The four switches above as one word, so that an allocation or a free tests them all with one
// load: any bit set sends it down the checking path.
enum : unsigned { any_check = 1, any_pad = 2, any_fill = 4, any_check_on_free = 8 };
unsigned checks = 0;
void note_options() {
  checks = (opt_check ? any_check : 0u) | (opt_pad ? any_pad : 0u) | (opt_fill ? any_fill : 0u) |
           (check_on_free ? any_check_on_free : 0u);
}

// Head blocks of named areas are carved one after another from chunks of the management pool.
char* carve_next = nullptr;
char* carve_end = nullptr;

inline bool area_used(int area) { return area >= 0 && area < area_count && areas[area].in_use; }
inline int area_of_trailer(int32_t t) { return SM__TRAILER_BASE - t; }

inline int report_value(size_t size) { return size > UINT32_MAX ? -1 : int(uint32_t(size)); }

void empty_lists(SM__area_s& a) {
  for (int k = 0; k < SM__N_LISTS; ++k) a.heads[k].next = a.heads[k].prev = &a.heads[k];
  a.nonempty = 0;
  a.big = SM__big_aid_s{};
}

// ---- Free lists ----

// Failed exact searches in a row that earn a walk of the whole of list 33.
inline uint32_t walk_after(const SM__big_aid_s& b) { return b.walk_after < 2 ? 2 : b.walk_after; }
// A walk that found the size it looked for, or learnt an absence that did not save as many
// steps of exact searches as the walk cost, makes the next walk wait for twice as many failed
// searches: walks cost at most about what they save.
inline void wait_longer(SM__big_aid_s& b) {
  if (walk_after(b) < max_walk_after) b.walk_after = walk_after(b) * 2;
}

// A block of size word w joins list 33, in front or second: the size may no longer be taken
// for absent, and a clear run grows by the block or ends at it (no run, nothing to keep).
inline void big_list_gains(SM__area_s& a, uint32_t w, bool second) {
  if (a.big.clear != 0) {
    if (w == a.big.clear_size)
      a.big.clear = second ? 1 : 0;
    else
      a.big.clear++;
  }
  if (w != a.big.absent) [[likely]]
    return;
  a.big.absent = 0;
  if (a.big.skipped * uint64_t(exact_search_depth) >= a.big.walked)
    a.big.walk_after = 2;
  else
    wait_longer(a.big);
}

inline void list_unlink(SM__area_s& a, char* p, int k) {
  char* next = getp(p);
  char* prev = getp(p + P);
  putp(prev, next);      // prev->next
  putp(next + P, prev);  // next->prev
  // Both the head: p was the list's only block.
  if (next == prev) a.nonempty &= ~(uint64_t(1) << k);
  if (k == SM__BIG_LIST && a.big.clear != 0) a.big.clear--;
}

inline void list_push_front(SM__area_s& a, char* p, int k) {
  char* head = reinterpret_cast<char*>(&a.heads[k]);
  char* first = static_cast<char*>(a.heads[k].next);
  putp(p, first);
  putp(p + P, head);
  putp(first + P, p);
  a.heads[k].next = p;
  a.nonempty |= uint64_t(1) << k;
}

// Lists 1 to 32 take blocks at the front. List 33 keeps the smaller of its first two blocks
// in front: a block goes first when the list is empty or its first block is at least as large,
// else second.
inline void list_insert(SM__area_s& a, char* p, uint32_t w) {
  const int k = list_of(w);
  if (k == SM__BIG_LIST) {
    char* first = static_cast<char*>(a.heads[k].next);
    const bool behind =
        first != reinterpret_cast<char*>(&a.heads[k]) && uint32_t(get32(first - 4)) < w;
    big_list_gains(a, w, behind);
    if (behind) {
      char* second = getp(first);
      putp(p, second);
      putp(p + P, first);
      putp(second + P, p);
      putp(first, p);
      return;
    }
  }
  list_push_front(a, p, k);
}

// With the check option, every block taken from or put on a free list is validated.
inline bool free_block_ok(const char* p) {
  return !opt_check || SM__validate_block(p, SM__ACCEPT_FREE) == 0;
}

void not_started_report() {
  SM__report(start_failed ? SM_err_init_failed : SM_err_not_initialised, nullptr, 0);
}

// ---- Chunks ----

// The pool allocations run the out-of-memory handlers, which may create or free areas and so
// move the area table or free this very area: the record is looked up afresh after each.
bool grow_area(int area, size_t need) {
  if (start_count == 0) {
    not_started_report();
    return false;
  }
  const int pool = areas[area].pool;
  // Still the area that asked, with the pool it had.
  auto same_area = [&] { return area_used(area) && areas[area].pool == pool; };
  char* c = nullptr;
  size_t chunk = 0;
  int status = 0;
  if (areas[area].cur_chunk == 0) {
    const size_t rounded = (need + one_mb - 1) / one_mb * one_mb;
    if (need <= max_chunk && rounded <= max_chunk) {
      unsigned actual = 0;
      c = static_cast<char*>(BSM_pool_alloc_block(pool, unsigned(need), &actual, &status));
      chunk = actual;
    }
  } else {
    size_t cur = areas[area].cur_chunk;
    const size_t min_chunk = areas[area].min_chunk;
    const BSM_pool_statistics* ps = BSM__pool_counters(pool);
    while (cur < one_mb && ps != nullptr && ps->n_bytes > 16 * uint64_t(cur)) {
      cur *= 2;
      if (cur > one_mb) cur = one_mb;
    }
    areas[area].cur_chunk = cur;
    for (;;) {
      chunk = (need + cur - 1) / cur * cur;
      if (chunk > max_chunk) return false;
      c = static_cast<char*>(BSM_pool_alloc(pool, chunk, &status));
      if (c != nullptr || !same_area()) break;
      if (status == BSM_status_low_memory || cur <= min_chunk) return false;
      cur /= 2;
      if (cur < min_chunk) cur = min_chunk;
      areas[area].cur_chunk = cur;
      if (need > cur) return false;
    }
  }
  if (c == nullptr || chunk > max_chunk || !same_area()) {
    if (c != nullptr) BSM_free(c);
    return false;
  }
  SM__area_s& a = areas[area];
  const uint32_t w = uint32_t((chunk - 16) & ~size_t(7));
  char* p = c + 8;
  SM__HIDE(c, chunk);
  put32(c, SM__CHUNK_MARKER);
  put32(p - 4, int32_t(w));
  put32(p + w, int32_t(w));
  put32(p + w + 4, SM__CHUNK_MARKER);
  big_list_gains(a, w, false);
  list_push_front(a, p, SM__BIG_LIST);
  return true;
}

// The chunk that a merged free block fills wholly, or null. The end marker is recognised by
// its place as well as its value: an allocated block of stored length 234567 carries the same
// word as its size word.
char* whole_chunk(char* p, size_t R) {
  if (get32(p - 8) != SM__CHUNK_MARKER || get32(p + R - 4) != SM__CHUNK_MARKER) return nullptr;
  const BSM_block_s* b = BSM__find_block(p - 8);
  if (b == nullptr || b->start != reinterpret_cast<uintptr_t>(p - 8) || b->start + 8 + R != b->end)
    return nullptr;
  return p - 8;
}

// ---- Allocation core ----

// List 33: the first block whose size word is at least `atleast` or exactly w.
char* search_big(SM__area_s& a, uint32_t w, size_t atleast) {
  if (!(a.nonempty & big_list_bit)) return nullptr;
  char* head = reinterpret_cast<char*>(&a.heads[SM__BIG_LIST]);
  for (char* b = static_cast<char*>(a.heads[SM__BIG_LIST].next); b != head; b = getp(b)) {
    const uint32_t s = uint32_t(get32(b - 4));
    if (s == w || s >= atleast) return b;
  }
  return nullptr;
}

// The first block of size word w among the first exact_search_depth blocks of list 33. A size
// known to be absent from the whole list skips the search: it could not succeed.
char* search_big_exact(SM__area_s& a, uint32_t w) {
  if (!(a.nonempty & big_list_bit)) return nullptr;
  if (w == a.big.absent) {
    a.big.skipped++;
    return nullptr;
  }
  if (w == a.big.clear_size && a.big.clear >= uint64_t(exact_search_depth)) return nullptr;
  char* head = reinterpret_cast<char*>(&a.heads[SM__BIG_LIST]);
  uint64_t seen = 0;
  char* b = static_cast<char*>(a.heads[SM__BIG_LIST].next);
  for (; b != head && seen < uint64_t(exact_search_depth); b = getp(b), ++seen)
    if (uint32_t(get32(b - 4)) == w) return b;
  // A long list: the size may lie beyond the depth. The same size failing again and again earns
  // a walk of the rest of the list; a short one was seen whole for free.
  uint64_t walked = 0;
  if (b != head) {
    // Its front is clear of the size: until that changes, the search has nothing to look at.
    a.big.clear_size = w;
    a.big.clear = seen;
    if (w != a.big.missed) {
      a.big.missed = w;
      a.big.misses = 0;
    }
    if (++a.big.misses < walk_after(a.big)) return nullptr;
    a.big.misses = 0;
    for (; b != head; b = getp(b), ++seen) {
      if (uint32_t(get32(b - 4)) == w) {
        wait_longer(a.big);
        return nullptr;
      }
    }
    walked = seen;
  }
  a.big.absent = w;
  a.big.walked = walked;
  a.big.skipped = 0;
  return nullptr;
}

// An allocated block of u requested bytes and size R joins the area's figures.
inline void count_alloc(SM__area_s& a, size_t u, size_t R) {
  a.allocs++;
  a.requested += u;
  if (a.max_requested < a.requested) a.max_requested = a.requested;
  a.block_bytes += R;
}

// Unlinks the first block of exact list k, which is not empty.
inline char* list_pop_front(SM__area_s& a, int k) {
  char* head = reinterpret_cast<char*>(&a.heads[k]);
  char* p = static_cast<char*>(a.heads[k].next);
  char* next = getp(p);
  a.heads[k].next = next;
  putp(next + P, head);
  if (next == head) a.nonempty &= ~(uint64_t(1) << k);
  return p;
}

// Takes a block for stored length n (n includes the link bytes); null after 903 or a failed
// check. `requested` is the size the caller asked for, for the report.
char* take_block(int area, size_t n, size_t requested) {
  const size_t R = block_size(n);
  const uint32_t w = uint32_t(R - 8);
  const uint32_t k = w / 8;
  SM__area_s* a = &areas[area];
  char* p = nullptr;
  int list = SM__BIG_LIST;
  if (k < SM__EXACT_LISTS) {
    if (a->nonempty & (uint64_t(1) << k)) {
      list = int(k);
    } else {
      // A block from a larger exact list must leave a remainder of at least M.
      const uint32_t from = k + 1 + uint32_t((M - 8) / 8);
      const uint64_t candidates =
          from < SM__EXACT_LISTS ? a->nonempty & exact_lists_mask & ~((uint64_t(1) << from) - 1)
                                 : 0;
      if (candidates != 0) list = __builtin_ctzll(candidates);
    }
    if (list != SM__BIG_LIST) p = static_cast<char*>(a->heads[list].next);
  }
  if (p == nullptr) {
    // Every block on list 33 is larger than an exact list's size: no exact fit to look for.
    if (k >= SM__EXACT_LISTS) p = search_big_exact(*a, w);
    if (p == nullptr) p = search_big(*a, w, R + M - 8);
    if (p == nullptr) {
      if (!grow_area(area, R + M + 8)) {
        if (start_count != 0) SM__report(SM_err_out_of_memory, nullptr, report_value(requested));
        return nullptr;
      }
      a = &areas[area];
      p = search_big(*a, w, R + M - 8);
      if (p == nullptr) {
        SM__report(SM_err_out_of_memory, nullptr, report_value(requested));
        return nullptr;
      }
    }
  }
  if (!free_block_ok(p)) return nullptr;
  const uint32_t s = uint32_t(get32(p - 4));
  list_unlink(*a, p, list_of(s));
  if (s != w) {
    char* rest = p + R;
    const uint32_t rw = uint32_t(s - R);
    put32(rest - 4, int32_t(rw));
    put32(rest + rw, int32_t(rw));
    if (opt_check && SM__validate_block(rest, SM__ACCEPT_FREE) != 0) return nullptr;
    list_insert(*a, rest, rw);
  }
  put32(p - 4, -int32_t(n));
  put32(p + R - 8, trailer_of(area));
  count_alloc(*a, n - size_t(a->link_bytes), R);
  return p;
}

inline void chain_push(char* p, size_t R) {
  putp(newer_slot(p, R), nullptr);
  putp(older_slot(p, R), transient_head);
  if (transient_head != nullptr) {
    const size_t hr = block_size(stored_length(get32(transient_head - 4)));
    putp(newer_slot(transient_head, hr), p);
  }
  transient_head = p;
}

inline size_t transient_block_size(const char* p) {
  return block_size(stored_length(get32(p - 4)));
}

void chain_unlink(char* p, size_t R) {
  char* newer = getp(newer_slot(p, R));
  char* older = getp(older_slot(p, R));
  if (newer != nullptr)
    putp(older_slot(newer, transient_block_size(newer)), older);
  else
    transient_head = older;
  if (older != nullptr) putp(newer_slot(older, transient_block_size(older)), newer);
}

void free_block_full(int area, void* ptr, bool general);

// Registers a new block with its area's tracking pool. A registration that fails (the tracking
// area cannot grow) raises, and no caller would ever hold the block: it goes back first.
void register_block(int area, char* p) {
  try {
    RSRCTRK_alloc_resource(areas[area].tracking, p);
  } catch (...) {
    free_block_full(area, p, false);
    throw;
  }
}

// What every public allocation does after the core.
inline void* finish_alloc(SM__area_s& a, int area, char* p, size_t u, size_t n, size_t R) {
  if (area == SM_transient_area) chain_push(p, R);
  SM__SHOW(p, u);
  if (opt_pad) fill_unseen(p + u, SM__FILL_PAD, R - n - 8);
  if (opt_fill) std::memset(p, SM__FILL_NEW, u);
  if (a.tracking != nullptr && a.tracking_allowed) register_block(area, p);
  return p;
}

// Every allocation but the inlined one's common case: sizes out of range, checks, tracking,
// and blocks that have to be searched for or split.
__attribute__((noinline)) void* alloc_full(int area, size_t u) {
  if (u == 0) return nullptr;
  if (u >= SM__MAX_REQUEST) {
    SM__report(SM_err_bad_size, nullptr, report_value(u));
    return nullptr;
  }
  const size_t n = u + size_t(areas[area].link_bytes);
  char* p = take_block(area, n, u);
  return p == nullptr ? nullptr : finish_alloc(areas[area], area, p, u, n, block_size(n));
}

// Inlined into each public allocation, so that the area's number is a constant there. Without
// checks or tracking, the exact fit at the front of its list needs none of the search; what it
// does is what alloc_full would do with that block.
__attribute__((always_inline)) inline void* alloc_in(int area, size_t u) {
  SM__area_s& a = areas[area];
  const size_t n = u + size_t(a.link_bytes);
  const size_t R = block_size(n);
  const uint32_t k = uint32_t(R - 8) / 8;
  // u - 1 rules out 0 and 2^31 and more in one test.
  if (u - 1 < size_t(SM__MAX_REQUEST) - 1 && checks == 0 && a.tracking == nullptr &&
      k < SM__EXACT_LISTS && ((a.nonempty >> k) & 1) != 0) [[likely]] {
    char* p = list_pop_front(a, int(k));
    put32(p - 4, -int32_t(n));
    put32(p + R - 8, trailer_of(area));
    count_alloc(a, u, R);
    if (area == SM_transient_area) chain_push(p, R);
    SM__SHOW(p, u);
    return p;
  }
  return alloc_full(area, u);
}

// Checks an area argument of the named-area operations: 920 unknown, 921 for 0 and 1 when
// system areas are refused.
bool named_area_ok(int area, bool refuse_system) {
  if (refuse_system && (area == SM_transient_area || area == SM_persistent_area)) {
    SM__report(SM_err_system_area, nullptr, area);
    return false;
  }
  if (!area_used(area)) {
    SM__report(SM_err_bad_area, nullptr, area);
    return false;
  }
  return true;
}

// count x size; an overflowing product is as bad a size as one of 2^31 or more.
bool product(size_t count, size_t size, size_t* result) {
  size_t r;
  const bool overflow = __builtin_mul_overflow(count, size, &r);
  if (overflow || r >= SM__MAX_REQUEST) {
    SM__report(SM_err_bad_size, nullptr, overflow ? -1 : report_value(r));
    return false;
  }
  *result = r;
  return true;
}

// ---- Freeing ----

// area: the area the block must lie in (SM_any_area is none); general: the general free of a
// block of any area, allowed only in areas whose general free is enabled. The inlined form (Fast)
// takes the common case alone, a free without checks, reports, tracking or a chunk that could fall
// wholly free; at the first sign of anything else, before it has changed a thing, it hands the free
// to the full form.
template <bool Fast>
__attribute__((always_inline)) inline void free_block_as(int area, void* ptr, bool general) {
  if (ptr == nullptr) return;
  const unsigned c = checks;
  if (c != 0) {
    if (Fast) return free_block_full(area, ptr, general);
    if ((c & any_check_on_free) && SM_validate_all() != 0) return;
    if ((c & any_check) &&
        SM__validate_block(ptr, SM__ACCEPT_FREE | SM__ACCEPT_ALLOCATED | SM__ADDRESS_IS_901) != 0)
      return;
  }
  char* p = static_cast<char*>(ptr);
  const int32_t sw = get32(p - 4);
  if (sw > 0) {
    if (Fast) return free_block_full(area, ptr, general);
    SM__report(SM_err_already_free, p, 0);
    return;
  }
  const size_t n = stored_length(sw);
  size_t R = block_size(n);
  const int32_t trailer = get32(p + R - 8);
  const int block_area = area_of_trailer(trailer);
  if (!area_used(block_area)) {
    if (Fast) return free_block_full(area, ptr, general);
    SM__report(SM_err_bad_trailer, p, trailer);
    return;
  }
  if (!general && block_area != area) {
    if (Fast) return free_block_full(area, ptr, general);
    SM__report(SM_err_free_in_wrong_area, p, area);
    return;
  }
  SM__area_s& a = areas[block_area];
  if (general && !a.general_free) {
    if (Fast) return free_block_full(area, ptr, general);
    SM__report(SM_err_free_disabled, p, block_area);
    return;
  }
  char* next = p + R;
  const int32_t nsw = get32(next - 4);
  const int32_t psw = get32(p - 8);
  // The merged block's start: only behind a chunk's start marker can it fill its chunk.
  const char* start = psw > 0 ? p - (size_t(psw) + 8) : p;
  if (Fast && (a.tracking != nullptr || get32(start - 8) == SM__CHUNK_MARKER))
    return free_block_full(area, ptr, general);
  // The neighbours it merges with are validated before anything changes: a damaged one stops the
  // free with the block still allocated, counted and in its chain.
  if (c & any_check) {
    if (nsw > 0 && SM__validate_block(next, SM__ACCEPT_FREE) != 0) return;
    if (psw > 0 && SM__validate_block(p - (size_t(psw) + 8), SM__ACCEPT_FREE) != 0) return;
  }
  if (block_area == SM_transient_area) {
    if (c & any_check) {
      char* newer = getp(newer_slot(p, R));
      char* older = getp(older_slot(p, R));
      if (newer != nullptr && SM__validate_block(newer, SM__ACCEPT_ALLOCATED) != 0) return;
      if (older != nullptr && SM__validate_block(older, SM__ACCEPT_ALLOCATED) != 0) return;
    }
    chain_unlink(p, R);
  }
  a.frees++;
  a.requested -= n - size_t(a.link_bytes);
  a.block_bytes -= R;
  if (!Fast && a.tracking != nullptr) RSRCTRK_free_resource(a.tracking, p);

  put32(p - 4, int32_t(R - 8));
  put32(p + R - 8, int32_t(R - 8));
  // Only the freed bytes take the fill: a neighbour it merges with was filled when it was freed,
  // and a chunk's untouched free rest (up to a megabyte) need not be written for it.
  char* const freed = p;
  const size_t freed_bytes = R - 8;

  // Merge with free neighbours; each absorbed neighbour brings its size word + 8.
  if (nsw > 0) {
    list_unlink(a, next, list_of(uint32_t(nsw)));
    R += size_t(nsw) + 8;
  }
  if (psw > 0) {
    char* prev = p - (size_t(psw) + 8);
    list_unlink(a, prev, list_of(uint32_t(psw)));
    R += size_t(psw) + 8;
    p = prev;
  }
  put32(p - 4, int32_t(R - 8));
  put32(p + R - 8, int32_t(R - 8));
  SM__HIDE(p, R - 8);

  char* chunk = Fast ? nullptr : whole_chunk(p, R);
  if (chunk != nullptr) {
    const BSM_pool_statistics* ps = BSM__pool_counters(a.pool);
    if (block_area == SM_transient_area && ps != nullptr && ps->n_blocks == 1) {
      a.kept_chunks++;
    } else {
      // A chunk that goes back to the system is filled only if the system refused it: the
      // fill would touch, and so have the kernel supply, every page of a chunk about to go.
      BSM_free(chunk);
      if (BSM__find_block(chunk) == nullptr) return;
      // Refused: the chunk stays in the pool, kept like area 0's last one, and its block
      // goes to its list below, so that the area uses it again.
      a.kept_chunks++;
    }
  }
  if (c & any_fill) fill_unseen(freed, SM__FILL_FREED, freed_bytes);
  if ((c & any_check) && SM__validate_block(p, SM__ACCEPT_FREE) != 0) return;
  list_insert(a, p, uint32_t(R - 8));
}

__attribute__((noinline)) void free_block_full(int area, void* ptr, bool general) {
  free_block_as<false>(area, ptr, general);
}

inline void free_block(int area, void* ptr, bool general) {
  free_block_as<true>(area, ptr, general);
}

// ---- Resizing ----

enum class in_place { done, not_possible, failed };

// Resizes p in place to stored length n2 when the block or its free neighbour allows it. A free
// neighbour that fails validation stops the resize (failed): it is not a reason to move.
in_place resize_in_place(SM__area_s& a, char* p, size_t n, size_t n2) {
  const size_t R = block_size(n);
  const size_t R2 = block_size(n2);
  const size_t L = size_t(a.link_bytes);
  char* newer = nullptr;
  char* older = nullptr;
  if (L != 0) {
    newer = getp(newer_slot(p, R));
    older = getp(older_slot(p, R));
  }
  if (R2 != R) {
    char* next = p + R;
    const int32_t nsw = get32(next - 4);
    if (nsw <= 0) {
      if (R2 + M > R) return in_place::not_possible;
      char* tail = p + R2;
      const uint32_t tw = uint32_t(R - R2 - 8);
      put32(tail - 4, int32_t(tw));
      put32(tail + tw, int32_t(tw));
      if (opt_fill) fill_unseen(tail, SM__FILL_FREED, tw);
      if (opt_check && SM__validate_block(tail, SM__ACCEPT_FREE) != 0) return in_place::failed;
      list_insert(a, tail, tw);
    } else {
      const size_t total = R + size_t(nsw) + 8;
      if (total != R2 && total < R2 + M) return in_place::not_possible;
      if (opt_check && SM__validate_block(next, SM__ACCEPT_FREE) != 0) return in_place::failed;
      list_unlink(a, next, list_of(uint32_t(nsw)));
      if (total != R2) {
        // Written here from the words of the neighbour validated above: nothing to validate.
        char* rest = p + R2;
        const uint32_t rw = uint32_t(total - R2 - 8);
        put32(rest - 4, int32_t(rw));
        put32(rest + rw, int32_t(rw));
        list_insert(a, rest, rw);
      }
    }
  }
  put32(p - 4, -int32_t(n2));
  put32(p + R2 - 8, trailer_of(a.id));
  if (L != 0) {
    putp(newer_slot(p, R2), newer);
    putp(older_slot(p, R2), older);
  }
  // The caller owns exactly the new length; the rest of the old and the new extent is not
  // theirs (the split-off tail, the pad, the links).
  SM__HIDE(p - 4, (R > R2 ? R : R2));
  SM__SHOW(p, n2 - L);
  if (opt_pad) fill_unseen(p + (n2 - L), SM__FILL_PAD, R2 - n2 - 8);
  a.requested = a.requested - (n - L) + (n2 - L);
  if (a.max_requested < a.requested) a.max_requested = a.requested;
  a.block_bytes = a.block_bytes - R + R2;
  return in_place::done;
}

void* realloc_in(int area, void* ptr, size_t u) {
  // The full allocation and free: the inlined ones would only crowd the resize.
  if (ptr == nullptr) return alloc_full(area, u);
  if (u == 0) {
    free_block_full(area, ptr, false);
    return nullptr;
  }
  if (u >= SM__MAX_REQUEST) {
    SM__report(SM_err_bad_size, nullptr, report_value(u));
    return nullptr;
  }
  char* p = static_cast<char*>(ptr);
  if (opt_check &&
      SM__validate_block(p, SM__ACCEPT_FREE | SM__ACCEPT_ALLOCATED | SM__ADDRESS_IS_901) != 0)
    return nullptr;
  const int32_t sw = get32(p - 4);
  if (sw > 0) {
    SM__report(SM_err_free_block, p, 0);
    return nullptr;
  }
  const size_t n = stored_length(sw);
  const size_t R = block_size(n);
  if (get32(p + R - 8) != trailer_of(area)) {
    SM__report(SM_err_wrong_area, p, area);
    return nullptr;
  }
  SM__area_s& a = areas[area];
  const size_t L = size_t(a.link_bytes);
  const in_place resized = resize_in_place(a, p, n, u + L);
  if (resized == in_place::failed) return nullptr;
  if (resized == in_place::done) {
    if (a.tracking != nullptr && a.tracking_allowed) {
      RSRCTRK_free_resource(a.tracking, p);
      RSRCTRK_alloc_resource(a.tracking, p);
    }
    return p;
  }
  char* q = static_cast<char*>(alloc_full(area, u));
  if (q == nullptr) return nullptr;
  if (area == SM_transient_area) SM_attach_to_same_mark(q, p);
  const size_t old_u = n - L;
  std::memcpy(q, p, old_u < u ? old_u : u);
  free_block_full(area, p, false);
  return q;
}

void* crealloc_in(int area, void* p, size_t count, size_t size) {
  size_t u;
  if (!product(count, size, &u)) return nullptr;
  const int old = p == nullptr ? 0 : SM_length(p);
  if (old < 0) return nullptr;
  char* q = static_cast<char*>(realloc_in(area, p, u));
  if (q != nullptr && u > size_t(old)) std::memset(q + old, 0, u - size_t(old));
  return q;
}

// The area of an allocated block for the queries, or -1 after a report.
int query_area(const void* ptr) {
  const char* p = static_cast<const char*>(ptr);
  if (opt_check && SM__validate_block(p, SM__ACCEPT_ALLOCATED | SM__ADDRESS_IS_901) != 0) return -1;
  const int32_t sw = get32(p - 4);
  if (sw > 0) {
    SM__report(SM_err_free_block, p, 0);
    return -1;
  }
  const int32_t trailer = get32(p + block_size(stored_length(sw)) - 8);
  const int area = area_of_trailer(trailer);
  if (!area_used(area)) {
    SM__report(SM_err_bad_trailer, p, trailer);
    return -1;
  }
  return area;
}

// ---- Areas ----

SM__list_head_s* carve_heads() {
  const size_t need = sizeof(SM__list_head_s) * SM__N_LISTS;
  if (carve_next == nullptr || size_t(carve_end - carve_next) < need) {
    size_t chunk = size_t(MACH_ask_allocation_size());
    while (chunk < 16384) chunk += size_t(MACH_ask_allocation_size());
    int status;
    char* c = static_cast<char*>(BSM_pool_alloc(management_pool, chunk, &status));
    if (c == nullptr) return nullptr;
    // A handler that ran for this allocation may have carved a fresh chunk of its own.
    if (carve_next != nullptr && size_t(carve_end - carve_next) >= need) {
      BSM_free(c);
    } else {
      carve_next = c;
      carve_end = c + chunk;
    }
  }
  auto* heads = reinterpret_cast<SM__list_head_s*>(carve_next);
  carve_next += need;
  return heads;
}

bool grow_area_table() {
  const int capacity = area_count * 2;
  const size_t granule = size_t(MACH_ask_allocation_size());
  const size_t bytes = (sizeof(SM__area_s) * size_t(capacity) + granule - 1) / granule * granule;
  int status;
  auto* table = static_cast<SM__area_s*>(BSM_pool_alloc(management_pool, bytes, &status));
  if (table == nullptr) return false;
  // A handler that ran for this allocation may have grown the table, or filled it past this
  // size: the caller looks again.
  if (area_count < area_capacity || capacity <= area_count) {
    BSM_free(table);
    return true;
  }
  // Only the records: the rest of the granule is never read, and clearing it would only
  // touch its pages.
  std::memset(static_cast<void*>(table), 0, sizeof(SM__area_s) * size_t(capacity));
  std::memcpy(static_cast<void*>(table), areas, sizeof(SM__area_s) * size_t(area_count));
  if (areas != static_areas) BSM_free(areas);
  areas = table;
  area_capacity = capacity;
  return true;
}

void setup_area(SM__area_s& a, int id, int pool, int link_bytes, size_t min_chunk,
                size_t cur_chunk) {
  a.max_requested = a.requested = a.block_bytes = a.allocs = a.frees = 0;
  a.pool = pool;
  a.link_bytes = link_bytes;
  a.id = id;
  a.min_chunk = min_chunk;
  a.cur_chunk = cur_chunk;
  a.kept_chunks = 0;
  a.in_use = true;
  a.transient = id == SM_transient_area;
  a.general_free = true;
  a.tracking_allowed = true;
  a.tracking = nullptr;
  empty_lists(a);
}

void stop_tracking(SM__area_s& a) {
  if (a.tracking != nullptr) RSRCTRK_delete_pool(a.tracking);
  a.tracking = nullptr;
}

void start_tracking(int area) {
  if (areas[area].tracking != nullptr) return;
  // The pool brings an area of its own, which may move the area table.
  RSRCTRK_pool_struct_s* pool = RSRCTRK_create_pool(BSM_ask_pool_name(areas[area].pool), false, 10);
  areas[area].tracking = pool;
}

void apply_options(const SM__options_s& o) {
  opt_check = o.check;
  opt_pad = o.check && o.pad;
  opt_fill = o.check && o.fill;
  note_options();
  if (o.tracking == 1 && areas[SM_transient_area].tracking_allowed)
    start_tracking(SM_transient_area);
  else if (o.tracking == 0)
    stop_tracking(areas[SM_transient_area]);
}

// Undoes a start that failed half-way.
void abandon_start() {
  for (int i = 0; i < 2; ++i) {
    if (static_areas[i].in_use) BSM_free_pool(static_areas[i].pool, true);
    static_areas[i].in_use = false;
    static_areas[i].pool = -1;
  }
  if (management_pool >= 0) BSM_free_pool(management_pool, true);
  management_pool = -1;
  BSM_exit_module();
}

}  // namespace

// ---- Start and stop ----

bool SM_init(SM_error_handler_t handler) {
  if (start_count++ > 0) return false;
  start_failed = false;
  areas = static_areas;
  area_count = 2;
  area_capacity = 2;
  check_on_free = false;
  note_options();
  carve_next = carve_end = nullptr;
  error_handler = handler;
  MACH_init_module();
  bool ok = BSM_init_module() == BSM_status_ok;
  if (ok) {
    management_pool = BSM_create_pool("SM management area");
    ok = management_pool >= 0;
    if (!ok) BSM_exit_module();
  }
  const size_t granule = size_t(MACH_ask_allocation_size());
  if (ok) {
    const int p0 = BSM_create_pool("SM system transient area");
    if (p0 >= 0) setup_area(static_areas[0], 0, p0, int(L0), granule, one_mb);
    const int p1 = p0 >= 0 ? BSM_create_pool("SM system persistent area") : -1;
    if (p1 >= 0) setup_area(static_areas[1], 1, p1, 0, granule, one_mb);
    ok = p0 >= 0 && p1 >= 0;
    if (!ok) abandon_start();
  }
  if (!ok) {
    start_failed = true;
    start_count = 0;
    if (error_handler == nullptr) {
      std::fputs("ERROR: Storage Manager initialisation failed\n", stderr);
      std::fflush(stderr);
    } else {
      SM__report(SM_err_init_failed, nullptr, 0);
    }
    return false;
  }
  transient_head = nullptr;
  SM__newest_mark = nullptr;
  SM__mark_counter = 0;
  ++session;
  SM__options_s o{MACH__checking_level > 0, MACH__checking_level > 0, MACH__checking_level > 0, -1};
  SM__parse_options(std::getenv("SM_OPTIONS"), &o);
  apply_options(o);
  return true;
}

bool SM_exit(void) {
  if (start_count == 0) return false;
  if (--start_count > 0) return false;
  // Tracking pools live in areas of their own, possibly of lower ids: all go before any area.
  for (int i = 0; i < area_count; ++i)
    if (areas[i].in_use) stop_tracking(areas[i]);
  for (int i = 0; i < area_count; ++i) {
    SM__area_s& a = areas[i];
    if (!a.in_use) continue;
    BSM_free_pool(a.pool, true);
    a.in_use = false;
  }
  // The table returns to its two static records; the grown one lies in the management pool.
  static_areas[0].in_use = static_areas[1].in_use = false;
  for (int i = 0; i < 2; ++i) {
    static_areas[i].pool = -1;
    static_areas[i].tracking = nullptr;
    empty_lists(static_areas[i]);
  }
  areas = static_areas;
  area_count = 2;
  area_capacity = 2;
  carve_next = carve_end = nullptr;
  BSM_free_pool(management_pool, true);
  management_pool = -1;
  transient_head = nullptr;
  SM__newest_mark = nullptr;
  BSM_exit_module();
  return true;
}

SM_error_handler_t SM_change_error_handler(SM_error_handler_t handler) {
  SM_error_handler_t previous = error_handler;
  error_handler = handler;
  return previous;
}

bool SM_ask_option(SM_option_t option) {
  switch (option) {
    case SM_option_check:
      return opt_check;
    case SM_option_pad:
      return opt_pad;
    case SM_option_fill:
      return opt_fill;
  }
  SM__report(SM_err_bad_option, nullptr, int(option));
  return false;
}

void SM_set_option(SM_option_t option, bool on) {
  switch (option) {
    case SM_option_check:
      opt_check = on;
      break;
    case SM_option_pad:
      opt_pad = on;
      break;
    case SM_option_fill:
      opt_fill = on;
      break;
    default:
      SM__report(SM_err_bad_option, nullptr, int(option));
      return;
  }
  if (!opt_check) opt_pad = opt_fill = false;
  note_options();
}

// ---- Areas ----

int SM_create_area(const char* name, size_t initial_size) {
  if (start_count == 0) {
    not_started_report();
    return -1;
  }
  // The first chunk is the initial size rounded up to the granularity, and no chunk may pass
  // max_chunk: a larger area could be created but never serve a block.
  if (initial_size > max_chunk) {
    SM__report(SM_err_bad_size, nullptr, report_value(initial_size));
    return -1;
  }
  // The slot is taken before anything that can run an out-of-memory handler (the table's
  // growth, the head block, the pool), and only by index: a handler that creates an area takes
  // another slot, and may move the table.
  int slot = -1;
  for (int i = 2; i < area_count; ++i) {
    if (!areas[i].in_use && !areas[i].reserved) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    while (area_count == area_capacity) {
      if (!grow_area_table()) {
        SM__report(SM_err_out_of_memory, nullptr, int(sizeof(SM__area_s)));
        return -1;
      }
    }
    slot = area_count;
    areas[slot] = SM__area_s{};
    ++area_count;
  }
  // However the creation ends (a handler may raise), the slot is free again unless in use.
  struct Reservation {
    int slot;
    explicit Reservation(int s) : slot(s) { areas[slot].reserved = true; }
    ~Reservation() {
      if (slot < area_count) areas[slot].reserved = false;
    }
  } reservation(slot);
  if (areas[slot].heads == nullptr) {
    SM__list_head_s* heads = carve_heads();
    if (heads == nullptr) {
      SM__report(SM_err_out_of_memory, nullptr, int(sizeof(SM__list_head_s) * SM__N_LISTS));
      return -1;
    }
    areas[slot].heads = heads;
  }
  const int pool = BSM_create_pool(name);
  if (pool < 0) {
    SM__report(SM_err_out_of_memory, nullptr, int(sizeof(BSM_pool_s)));
    return -1;
  }
  const size_t granule = size_t(MACH_ask_allocation_size());
  const size_t chunk = (initial_size + granule - 1) / granule * granule;
  setup_area(areas[slot], slot, pool, 0, chunk, chunk);
  return slot;
}

void SM_free_area(int area) {
  if (!named_area_ok(area, true)) return;
  SM__area_s& a = areas[area];
  stop_tracking(a);
  BSM_free_pool(a.pool, true);
  a.in_use = false;
  a.pool = -1;
  empty_lists(a);
}

void SM_free_all_in_area(int area) {
  if (!named_area_ok(area, true)) return;
  SM__area_s& a = areas[area];
  if (a.tracking != nullptr) RSRCTRK_empty_pool(a.tracking);
  empty_lists(a);
  a.frees = a.allocs;
  a.requested = 0;
  a.block_bytes = 0;
  a.kept_chunks = 0;
  BSM_pool_iterator_s it;
  BSM_pool_init_iterator(a.pool, &it);
  if (BSM_pool_next_iterator(&it)) BSM_pool_free_rest(&it);
  a.cur_chunk = a.min_chunk;
}

void SM_enable_general_free(int area, bool on) {
  if (!named_area_ok(area, true)) return;
  areas[area].general_free = on;
}

const char* SM_ask_area_name(int area) {
  if (!named_area_ok(area, false)) return nullptr;
  return BSM_ask_pool_name(areas[area].pool);
}

int SM_ask_bsm_pool(int area) {
  if (!named_area_ok(area, false)) return -1;
  return areas[area].pool;
}

int SM_next_area(int area) {
  int i = area == -2 ? 0 : area + 1;
  if (i < 0) i = 0;
  for (; i < area_count; ++i)
    if (areas[i].in_use) return i;
  return -2;
}

void SM_start_resource_tracking(int area) {
  if (!area_used(area) || !areas[area].tracking_allowed) {
    SM__report(SM_err_bad_area, nullptr, area);
    return;
  }
  start_tracking(area);
}

void SM_stop_resource_tracking(int area) {
  if (!named_area_ok(area, false)) return;
  stop_tracking(areas[area]);
}

bool SM_ask_resource_tracking(int area) {
  if (!named_area_ok(area, false)) return false;
  return areas[area].tracking != nullptr;
}

bool SM_ask_tracking_allowed(int area) {
  if (!named_area_ok(area, false)) return false;
  return areas[area].tracking_allowed;
}

void SM_area_forbid_tracking(int area) {
  if (!named_area_ok(area, false)) return;
  areas[area].tracking_allowed = false;
}

// ---- Allocation ----

void* SM_alloc(size_t size) { return alloc_in(SM_transient_area, size); }

void* SM_alloc_persistent(size_t size) { return alloc_in(SM_persistent_area, size); }

void* SM_alloc_in_area(int area, size_t size) {
  if (area == SM_transient_area) {
    SM__report(SM_err_system_area, nullptr, area);
    return nullptr;
  }
  if (!area_used(area)) {
    SM__report(SM_err_bad_area, nullptr, area);
    return nullptr;
  }
  return alloc_in(area, size);
}

void* SM_calloc(size_t count, size_t size) {
  size_t u;
  if (!product(count, size, &u)) return nullptr;
  void* p = SM_alloc(u);
  if (p != nullptr) std::memset(p, 0, u);
  return p;
}

void* SM_calloc_persistent(size_t count, size_t size) {
  size_t u;
  if (!product(count, size, &u)) return nullptr;
  void* p = SM_alloc_persistent(u);
  if (p != nullptr) std::memset(p, 0, u);
  return p;
}

void* SM_calloc_in_area(int area, size_t count, size_t size) {
  size_t u;
  if (!product(count, size, &u)) return nullptr;
  void* p = SM_alloc_in_area(area, u);
  if (p != nullptr) std::memset(p, 0, u);
  return p;
}

void* SM_memalign(int area, size_t alignment, size_t size) {
  if (!named_area_ok(area, true)) return nullptr;
  if (size >= SM__MAX_REQUEST) {
    SM__report(SM_err_bad_size, nullptr, report_value(size));
    return nullptr;
  }
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > (size_t(1) << 30)) {
    SM__report(SM_err_bad_size, nullptr, report_value(alignment));
    return nullptr;
  }
  if (size == 0) return nullptr;
  SM__area_s* a = &areas[area];
  const size_t n = size;
  const size_t R = block_size(n);
  const size_t w = R - 8;
  // The gap in front of block q that aligns it: 0, or at least M so it can be a free block.
  auto gap_of = [&](const char* q) {
    size_t g = (alignment - reinterpret_cast<uintptr_t>(q) % alignment) % alignment;
    if (g != 0)
      while (g < M) g += alignment;
    return g;
  };
  auto find = [&]() -> char* {
    if (!(a->nonempty & big_list_bit)) return nullptr;
    char* head = reinterpret_cast<char*>(&a->heads[SM__BIG_LIST]);
    for (char* b = static_cast<char*>(a->heads[SM__BIG_LIST].next); b != head; b = getp(b)) {
      const size_t s = uint32_t(get32(b - 4));
      const size_t g = gap_of(b);
      if (s >= w + g + M || s == w + g) return b;
    }
    return nullptr;
  };
  char* q = find();
  if (q == nullptr) {
    const size_t grown_w = w + 2 * (alignment > M ? alignment : M);
    if (!grow_area(area, grown_w + 8 + M + 8)) {
      if (start_count != 0) SM__report(SM_err_out_of_memory, nullptr, report_value(size));
      return nullptr;
    }
    a = &areas[area];
    q = static_cast<char*>(a->heads[SM__BIG_LIST].next);
    const size_t s = uint32_t(get32(q - 4));
    const size_t g = gap_of(q);
    if (!(s >= w + g + M || s == w + g)) {
      SM__report(SM_err_out_of_memory, nullptr, report_value(size));
      return nullptr;
    }
  }
  if (!free_block_ok(q)) return nullptr;
  const size_t s = uint32_t(get32(q - 4));
  list_unlink(*a, q, SM__BIG_LIST);
  // The gap and the tail are cut from the block validated above and written here: they go on
  // their lists without a validation of their own.
  const size_t g = gap_of(q);
  char* p = q + g;
  if (g != 0) {
    put32(q - 4, int32_t(g - 8));
    put32(q + g - 8, int32_t(g - 8));
    if (list_of(uint32_t(g - 8)) == SM__BIG_LIST) big_list_gains(*a, uint32_t(g - 8), false);
    list_push_front(*a, q, list_of(uint32_t(g - 8)));
  }
  const size_t tail = s + 8 - g - R;
  if (tail != 0) {
    char* t = p + R;
    put32(t - 4, int32_t(tail - 8));
    put32(t + tail - 8, int32_t(tail - 8));
    if (list_of(uint32_t(tail - 8)) == SM__BIG_LIST) big_list_gains(*a, uint32_t(tail - 8), false);
    list_push_front(*a, t, list_of(uint32_t(tail - 8)));
  }
  put32(p - 4, -int32_t(n));
  put32(p + R - 8, trailer_of(area));
  count_alloc(*a, n, R);
  SM__SHOW(p, n);
  if (opt_pad) fill_unseen(p + n, SM__FILL_PAD, R - n - 8);
  return p;
}

void* SM_realloc(void* p, size_t size) { return realloc_in(SM_transient_area, p, size); }

void* SM_realloc_persistent(void* p, size_t size) {
  return realloc_in(SM_persistent_area, p, size);
}

void* SM_realloc_in_area(int area, void* p, size_t size) {
  if (area == SM_transient_area) {
    SM__report(SM_err_system_area, nullptr, area);
    return nullptr;
  }
  if (!area_used(area)) {
    SM__report(SM_err_bad_area, nullptr, area);
    return nullptr;
  }
  return realloc_in(area, p, size);
}

void* SM_crealloc(void* p, size_t count, size_t size) {
  return crealloc_in(SM_transient_area, p, count, size);
}

void* SM_crealloc_persistent(void* p, size_t count, size_t size) {
  return crealloc_in(SM_persistent_area, p, count, size);
}

void* SM_crealloc_in_area(int area, void* p, size_t count, size_t size) {
  if (area == SM_transient_area) {
    SM__report(SM_err_system_area, nullptr, area);
    return nullptr;
  }
  if (!area_used(area)) {
    SM__report(SM_err_bad_area, nullptr, area);
    return nullptr;
  }
  return crealloc_in(area, p, count, size);
}

void* SM_copy_to_area(const void* p, int area) {
  const int length = SM_length(p);
  if (length <= 0) return nullptr;
  void* q = SM_alloc_in_area(area, size_t(length));
  if (q != nullptr) std::memcpy(q, p, size_t(length));
  return q;
}

void* SM_move_to_area(void* p, int area) {
  void* q = SM_copy_to_area(p, area);
  if (q != nullptr) SM_free(p);
  return q;
}

// ---- Freeing ----

void SM_free(void* p) { free_block(SM_any_area, p, true); }

void SM_free_in_area(int area, void* p) { free_block(area, p, false); }

void SM_attach_to_same_mark(void* ptr, const void* target) {
  if (ptr == nullptr) return;
  char* p = static_cast<char*>(ptr);
  char* q = const_cast<char*>(static_cast<const char*>(target));
  const unsigned bits = SM__ACCEPT_ALLOCATED | SM__ADDRESS_IS_901;
  if (opt_check) {
    if (SM__validate_block(p, bits | SM__ACCEPT_FREE) != 0) return;
    if (q != nullptr && SM__validate_block(q, bits) != 0) return;
  }
  const int32_t sw = get32(p - 4);
  if (sw > 0) {
    SM__report(SM_err_free_block, p, 0);
    return;
  }
  const size_t R = block_size(stored_length(sw));
  if (get32(p + R - 8) != trailer_of(SM_transient_area)) {
    SM__report(SM_err_persistent_block, p, 0);
    return;
  }
  if (q == nullptr || get32(q - 4) > 0 ||
      get32(q + transient_block_size(q) - 8) != trailer_of(SM_transient_area)) {
    SM__report(SM_err_persistent_block, q, 0);
    return;
  }
  if (p == q) return;
  if (opt_check) {
    char* links[] = {getp(newer_slot(p, R)), getp(older_slot(p, R)),
                     getp(newer_slot(q, transient_block_size(q)))};
    for (char* l : links)
      if (l != nullptr && SM__validate_block(l, SM__ACCEPT_ALLOCATED) != 0) return;
  }
  SM__chain_move(p, q, true);
}

// ---- Queries ----

int SM_length(const void* p) {
  if (p == nullptr) return 0;
  const int area = query_area(p);
  if (area < 0) return -1;
  const size_t n = stored_length(get32(static_cast<const char*>(p) - 4));
  return int(n - size_t(areas[area].link_bytes));
}

SM_type_t SM_ask_type(const void* p) {
  if (p == nullptr) return SM_type_null;
  const int area = query_area(p);
  if (area < 0) return SM_type_invalid;
  return area == SM_transient_area ? SM_type_transient : SM_type_persistent;
}

int SM_ask_area(const void* p) {
  if (p == nullptr) return -2;
  return query_area(p);
}

bool SM_is_transient(const void* p) {
  if (start_count == 0 || !areas[SM_transient_area].in_use) return false;
  return BSM_pool_locate(p, nullptr) == areas[SM_transient_area].pool;
}

// ---- Inside the library ----

bool SM__is_started(void) { return start_count > 0; }

bool SM__ask_start_failed(void) { return start_failed; }

unsigned SM__ask_session(void) { return session; }

SM__area_s* SM__ask_area_record(int area) { return area_used(area) ? &areas[area] : nullptr; }

int SM__ask_area_count(void) { return area_count; }

// Validation asks this for every block it checks.
int SM__area_of_pool(int pool) {
  for (int i = 0; i < area_count; ++i)
    if (areas[i].in_use && areas[i].pool == pool) return i;
  return -1;
}

void* SM__ask_transient_head(void) { return transient_head; }

void* SM__ask_newer(const void* p) {
  char* b = const_cast<char*>(static_cast<const char*>(p));
  return getp(newer_slot(b, transient_block_size(b)));
}

void* SM__ask_older(const void* p) {
  char* b = const_cast<char*>(static_cast<const char*>(p));
  return getp(older_slot(b, transient_block_size(b)));
}

void SM__chain_move(void* ptr, void* target, bool newer_side) {
  char* p = static_cast<char*>(ptr);
  char* q = static_cast<char*>(target);
  if (p == q) return;
  const size_t R = transient_block_size(p);
  chain_unlink(p, R);
  const size_t RQ = transient_block_size(q);
  if (newer_side) {
    char* qn = getp(newer_slot(q, RQ));
    putp(newer_slot(q, RQ), p);
    putp(older_slot(p, R), q);
    putp(newer_slot(p, R), qn);
    if (qn != nullptr)
      putp(older_slot(qn, transient_block_size(qn)), p);
    else
      transient_head = p;
  } else {
    char* qo = getp(older_slot(q, RQ));
    putp(older_slot(q, RQ), p);
    putp(newer_slot(p, R), q);
    putp(older_slot(p, R), qo);
    if (qo != nullptr) putp(newer_slot(qo, transient_block_size(qo)), p);
  }
}

void SM__report(int code, const void* address, int value) {
  if (error_handler != nullptr) {
    error_handler(code, address, value);
    return;
  }
  if (code == SM_err_not_initialised)
    std::fputs("ERROR: Storage Manager called when not initialised\n", stderr);
  else if (code == SM_err_init_failed)
    std::fputs("ERROR: Storage Manager initialisation failed\n", stderr);
  else
    return;
  // Without a handler nobody would hear of the failure, and callers would go on with the null
  // they got: raise it as the system's handler does.
  std::fflush(stderr);
  SM__ask_system_error_handler()(code, address, value);
}

int SM__ask_option_flags(void) {
  return (opt_check ? 1 : 0) | (opt_pad ? 2 : 0) | (opt_fill ? 4 : 0);
}

size_t SM__block_size(size_t n) { return block_size(n); }

void SM__parse_options(const char* text, SM__options_s* o) {
  if (text == nullptr) return;
  bool sense = true;
  for (const char* s = text; *s != '\0'; ++s) {
    switch (*s) {
      case '+':
        sense = true;
        continue;
      case '-':
        sense = false;
        continue;
      case 'C':
      case 'c':
        o->check = sense;
        break;
      case 'F':
      case 'f':
        o->fill = sense;
        break;
      case 'P':
      case 'p':
        o->pad = sense;
        break;
      case 'T':
      case 't':
        o->tracking = sense ? 1 : 0;
        sense = true;
        continue;
      default:
        continue;
    }
    sense = true;
    if (!o->check) o->pad = o->fill = false;
  }
}

bool SM_ask_check_on_free(void) { return check_on_free; }

void SM_set_check_on_free(bool on) {
  check_on_free = on;
  note_options();
}
