// The object heap: boundary-tag blocks on 35 segregated free lists inside chunks of the
// "OM model data" pool, and fixed cells for the two stub classes in chunks of their own.

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_vla_private.h"
#include "kelp/om/check/om_reports_private.h"
#include "kelp/om/dictionary/om_class_private.h"
#include "kelp/om/heap/om_delete_private.h"
#include "kelp/om/heap/om_leak_track_private.h"
#include "kelp/om/heap/om_object_private.h"
#include "kelp/om/heap/om_private.h"
#include "kelp/om/heap/om_undo.h"
#include "kelp/om/methods/om_descriptor_private.h"
#include "kelp/om/om.h"
#include "kelp/sm/bsm.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm.h"
#include "kelp/sm/sm_private.h"

OM__heap_s OM__heap;

namespace {

constexpr size_t kMin = OM__MIN_BLOCK;
constexpr size_t kCell = OM__CELL_SIZE;
constexpr int kMaxCheckErrors = 100;
constexpr int kFirstChunkTableCapacity = 32;
// The largest chunk whose one free block still fits the signed 32-bit size field.
constexpr uint64_t kMaxChunk = (uint64_t)INT32_MAX + 1;

// Every object starts at a multiple of the heap's alignment, which must serve every basic type.
static_assert(OM__ALIGNMENT % alignof(double) == 0 && OM__ALIGNMENT % alignof(int64_t) == 0 &&
                  OM__ALIGNMENT % alignof(void*) == 0,
              "object alignment must be a multiple of every basic type's alignment");
static_assert(kMin % OM__ALIGNMENT == 0 && kCell % OM__ALIGNMENT == 0);
static_assert(OM__CHUNK_OVERHEAD >= OM__ALIGNMENT + (int)sizeof(int32_t));


inline uint64_t round8(uint64_t n) { return (n + 7) & ~(uint64_t)7; }

inline char* bytes(const void* p) { return (char*)p; }
inline OM__free_block_s* as_free(const void* p) { return (OM__free_block_s*)p; }
inline OM_object_s* as_object(const void* p) { return (OM_object_s*)p; }
inline int32_t* tag_of(const void* block, int32_t size) {
  return (int32_t*)(bytes(block) + size - (int)sizeof(int32_t));
}
inline int32_t prev_size_of(const void* block) { return *(const int32_t*)(bytes(block) - 4); }

int list_index(size_t s) {
  if (s <= OM__SMALL_LIST_MAX * 8) return (int)(s / 8);
  return s <= OM__MEDIUM_BLOCK_MAX ? OM__SMALL_LIST_MAX + 1 : OM__SMALL_LIST_MAX + 2;
}

bool list_empty(const OM__free_block_s* sentinel) { return sentinel->next == sentinel; }

void list_reset(OM__free_block_s* sentinel) {
  sentinel->isa = OM_not_in_use;
  sentinel->om_flags = OM_locked_flag;
  sentinel->next = sentinel->prev = sentinel;
  sentinel->size = 0;
}

void link_after(OM__free_block_s* at, OM__free_block_s* b) {
  b->prev = at;
  b->next = at->next;
  at->next->prev = b;
  at->next = b;
}

void unlink(OM__free_block_s* b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

// A stray write into free memory must trap in the sanitizer build; only the fields and the
// boundary tag stay addressable.
void poison_free_block(OM__free_block_s* b, int32_t size) {
  char* from = bytes(b) + OM__FREE_BLOCK_FIELDS;
  char* to = bytes(b) + size - (int)sizeof(int32_t);
  if (to > from) SM__HIDE(from, (size_t)(to - from));
}

void poison_free_cell(OM__free_block_s* c) {
  const size_t links = offsetof(OM__free_block_s, prev) + sizeof(void*);
  SM__HIDE(bytes(c) + links, kCell - links);
}

void unpoison(void* p, size_t n) { SM__SHOW(p, n); }

// Lays out a free block with its boundary tag; the caller links it.
void make_free(void* p, int32_t size, uint16_t prev_free) {
  OM__free_block_s* b = as_free(p);
  unpoison(b, (size_t)size);
  b->isa = OM_not_in_use;
  b->om_flags = (uint16_t)(OM_locked_flag | prev_free);
  b->size = size;
  *tag_of(b, size) = size;
  poison_free_block(b, size);
}

// make_free for a block whose memory the sanitizer already sees as that of a free block laid
// out at p with this size, except in [from, to): only there is the view changed. A chunk's free
// rest is a megabyte; laying it out whole for every block cut from it or freed beside it would
// cost more than the rest of an allocation.
void make_free_over(void* p, int32_t size, uint16_t prev_free, const char* from, const char* to) {
  OM__free_block_s* b = as_free(p);
  constexpr uintptr_t a = OM__ALIGNMENT;
  char* first = std::max(bytes(b), bytes(from) - (uintptr_t)from % a);
  char* last = std::min(bytes(b) + size, bytes(to) + (a - (uintptr_t)to % a) % a);
  if (first < last) unpoison(first, (size_t)(last - first));
  b->isa = OM_not_in_use;
  b->om_flags = (uint16_t)(OM_locked_flag | prev_free);
  b->size = size;
  *tag_of(b, size) = size;
  char* hide_from = std::max(first, bytes(b) + OM__FREE_BLOCK_FIELDS);
  char* hide_to = std::min(last, bytes(b) + size - (int)sizeof(int32_t));
  if (hide_to > hide_from) SM__HIDE(hide_from, (size_t)(hide_to - hide_from));
}

// Large lists keep the smaller of the two newest candidates at the head.
void push_free(OM__free_block_s* b) {
  const int k = list_index((size_t)b->size);
  OM__free_block_s* sentinel = &OM__heap.free_lists[k];
  OM__free_block_s* first = sentinel->next;
  if (k > OM__SMALL_LIST_MAX && first != sentinel && first->size < b->size)
    link_after(first, b);
  else
    link_after(sentinel, b);
}

OM__free_block_s* first_fit(int k, size_t s) {
  OM__free_block_s* sentinel = &OM__heap.free_lists[k];
  for (OM__free_block_s* b = sentinel->next; b != sentinel; b = b->next) {
    const size_t size = (size_t)b->size;
    if (size == s || size >= s + kMin) return b;
  }
  return nullptr;
}

// ---- Free maps ----
// Whether an address is free memory is answered from the chunk's map, never from the memory
// itself: a freed object merged into the block before it keeps its old header, and what lies
// inside a free block is whatever was written there last.

constexpr size_t kUnit = OM__ALIGNMENT;

size_t map_words(size_t bits) { return (bits + 63) / 64; }

bool map_bit(const uint64_t* map, size_t i) { return ((map[i / 64] >> (i % 64)) & 1) != 0; }

void map_set(uint64_t* map, size_t from, size_t to, bool free) {
  while (from < to) {
    const size_t bit = from % 64;
    const size_t n = std::min<size_t>(64 - bit, to - from);
    const uint64_t bits = (n == 64 ? ~(uint64_t)0 : (((uint64_t)1 << n) - 1)) << bit;
    if (free)
      map[from / 64] |= bits;
    else
      map[from / 64] &= ~bits;
    from += n;
  }
}

// The first set bit in [from, to), or to.
size_t map_first_set(const uint64_t* map, size_t from, size_t to) {
  while (from < to) {
    const uint64_t bits = map[from / 64] >> (from % 64);
    if (bits != 0) return std::min<size_t>(to, from + (size_t)__builtin_ctzll(bits));
    from += 64 - from % 64;
  }
  return to;
}

// ---- Chunk tables ----

int find_chunk(const OM__chunk_table_s* t, const void* p) {
  const uintptr_t a = (uintptr_t)p;
  int lo = 0;
  int hi = t->count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const OM__chunk_s& c = t->entries[mid];
    if (a < c.start)
      hi = mid - 1;
    else if (a - c.start >= c.size)
      lo = mid + 1;
    else
      return mid;
  }
  return -1;
}

void insert_chunk(OM__chunk_table_s* t, uintptr_t start, size_t size, uint64_t* free_map) {
  int i = t->count;
  while (i > 0 && t->entries[i - 1].start > start) {
    t->entries[i] = t->entries[i - 1];
    --i;
  }
  t->entries[i] = {start, size, free_map};
  ++t->count;
  t->total += size;
}

void remove_chunk(OM__chunk_table_s* t, int i) {
  t->total -= t->entries[i].size;
  SM_free(t->entries[i].free_map);
  std::memmove(&t->entries[i], &t->entries[i + 1],
               sizeof(OM__chunk_s) * (size_t)(t->count - i - 1));
  --t->count;
}

void free_chunk_table(OM__chunk_table_s* t) {
  for (int i = 0; i < t->count; ++i) {
    BSM_free((void*)t->entries[i].start);
    SM_free(t->entries[i].free_map);
  }
  if (t->entries != nullptr) SM_free(t->entries);
  *t = OM__chunk_table_s{};
}

const OM__chunk_s* chunk_of(const OM__chunk_table_s* t, const void* p) {
  const int i = find_chunk(t, p);
  return i < 0 ? nullptr : &t->entries[i];
}

// The object chunk of the last block taken or freed: runs of allocations stay in one chunk.
// Only a hint, checked against the table as it is now.
int last_object_chunk = 0;

const OM__chunk_s* object_chunk_of(const void* p) {
  const OM__chunk_table_s* t = &OM__heap.object_chunks;
  const int hint = last_object_chunk;
  if (hint < t->count && (uintptr_t)p - t->entries[hint].start < t->entries[hint].size)
    return &t->entries[hint];
  const int i = find_chunk(t, p);
  if (i < 0) return nullptr;
  last_object_chunk = i;
  return &t->entries[i];
}

// The unit of an object chunk, or the cell of a cell chunk, that p lies in.
size_t unit_of(const OM__chunk_s& c, const void* p) { return ((uintptr_t)p - c.start) / kUnit; }
size_t cell_of(const OM__chunk_s& c, const void* p) { return ((uintptr_t)p - c.start) / kCell; }

// Records the s bytes of an object chunk from block as free or taken.
void mark_block(const void* block, uint64_t s, bool free) {
  const OM__chunk_s* c = object_chunk_of(block);
  if (c == nullptr) return;
  const size_t u = unit_of(*c, block);
  map_set(c->free_map, u, u + (size_t)(s / kUnit), free);
}

void mark_cell(const void* cell, bool free) {
  const OM__chunk_s* c = chunk_of(&OM__heap.cell_chunks, cell);
  if (c == nullptr) return;
  const size_t i = cell_of(*c, cell);
  map_set(c->free_map, i, i + 1, free);
}

bool free_cell(const OM__chunk_s& c, const void* p) {
  const size_t i = cell_of(c, p);
  return i < OM__CELLS_PER_CHUNK && map_bit(c.free_map, i);
}

[[noreturn]] void raise_out_of_space(uint64_t n) {
  if (OM__world_exists())
    ERROR_raise(ERROR_line, OM__code_out_of_space, "OM out of space trying to allocate %lu",
                (unsigned long)n);
  ERROR_severe(ERROR_line, OM__code_out_of_space, "no memory available to initialise OM");
}

// A chunk of exactly z bytes from the main pool, entered in the table with a free map of the
// given number of bits, all clear.
void* take_chunk(OM__chunk_table_s* t, size_t z, size_t map_bits, uint64_t n) {
  if (t->count == t->capacity) {
    const int capacity = t->capacity == 0 ? kFirstChunkTableCapacity : t->capacity * 2;
    t->entries = (OM__chunk_s*)(t->entries == nullptr
                                    ? SM_alloc_persistent(sizeof(OM__chunk_s) * (size_t)capacity)
                                    : SM_realloc_persistent(
                                          t->entries, sizeof(OM__chunk_s) * (size_t)capacity));
    t->capacity = capacity;
  }
  int status = 0;
  void* chunk = BSM_pool_alloc(OM__heap.main_pool, z, &status);
  if (chunk == nullptr || status != BSM_status_ok) raise_out_of_space(n);
  uint64_t* map = nullptr;
  try {
    map = (uint64_t*)SM_calloc_persistent(map_words(map_bits), sizeof(uint64_t));
  } catch (...) {
    BSM_free(chunk);
    throw;
  }
  if (map == nullptr) {
    BSM_free(chunk);
    raise_out_of_space(n);
  }
  insert_chunk(t, (uintptr_t)chunk, z, map);
  return chunk;
}

// The chunk size that holds a block of s bytes: one free block s long or at least the smallest
// block longer, so that it can be taken.
uint64_t chunk_size_for(uint64_t s) {
  const uint64_t unit = BSM_ask_block_size();
  const uint64_t need = s + OM__CHUNK_OVERHEAD + kMin;
  return (need + unit - 1) / unit * unit;
}

void grow_main_area(uint64_t s, uint64_t n) {
  if (OM__heap.alignment == 0)
    ERROR_raise(ERROR_line, OM__code_not_initialised, "The OM is not correctly initialised");
  const uint64_t z = chunk_size_for(s);
  char* chunk = (char*)take_chunk(&OM__heap.object_chunks, (size_t)z, (size_t)z / kUnit, n);
  *(int32_t*)(chunk + 4) = OM__CHUNK_GUARD;
  const int32_t size = (int32_t)((z - OM__CHUNK_OVERHEAD) & ~(uint64_t)7);
  OM_object_s* end = as_object(chunk + OM__ALIGNMENT + size);
  end->isa = OM_end_of_chunk;
  end->om_flags = OM_prev_block_is_free_flag;
  OM__free_block_s* b = as_free(chunk + OM__ALIGNMENT);
  make_free(b, size, 0);
  mark_block(b, (uint64_t)size, true);
  link_after(&OM__heap.free_lists[OM__N_FREE_LISTS - 1], b);
  if (!OM__mark_reserve_rollback())
    ERROR_raise(ERROR_line, OM__code_no_rollback_space, "Can not guarantee space for one rollback");
}

void check_if_checking(const void* p) {
  if (MACH__checking_level > 0) OM__check_block(p);
}

// ---- Check-error printer ----

struct CheckCount {
  int n = 0;
};

void check_error(CheckCount* count, const char* format, ...) __attribute__((format(printf, 2, 3)));
void check_error(CheckCount* count, const char* format, ...) {
  char text[ERROR_MESSAGE_MAX + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ERROR_lprintf("CHECK ERROR: %s\n", text);
  if (++count->n >= kMaxCheckErrors)
    ERROR_raise(ERROR_line, OM__code_heap_corrupt,
                "Too many OM memory check errors (stopped at %d)", kMaxCheckErrors);
}

// The chunk tables are storage-manager memory and the pools die with the block storage manager
// it runs on: after a stop of the storage manager the heap forgets all of it, unread, and waits
// for the next boot.
SM__Hold hold;

bool heap_running() {
  if (OM__heap.initialised && hold.lapsed()) {
    // The handler table outlives the block storage manager's stops; the report must not be
    // registered twice by the next boot.
    if (OM__heap.oom_registered) BSM_unregister_out_of_memory_handler(OM__heap.oom_handle);
    std::memset(&OM__heap, 0, sizeof OM__heap);
    hold.drop();
    OM__reset_traversal_marks();
    OM__forget_resized_vlas();
    OM__forget_world_deletion_list();
  }
  return OM__heap.initialised;
}

[[noreturn]] void raise_not_initialised() {
  ERROR_raise(ERROR_line, OM__code_not_initialised, "The OM is not correctly initialised");
}

int cell_count_live() {
  return (int)(OM__heap.n_cell_allocs - OM__heap.n_cell_frees);
}

}  // namespace

// ---- Boot and shutdown ----

void OM__boot_heap(void) {
  if (heap_running()) return;
  OM__forget_cascading_caches();
  // The alignment is also checked when this is compiled; a machine table that disagrees means
  // the library was built for another machine.
  const int max_alignment = MACH_ask_max_alignment();
  if (max_alignment > 0 && OM__ALIGNMENT % max_alignment != 0)
    ERROR_raise(ERROR_line, OM__code_not_initialised, "The OM is not correctly initialised");
  std::memset(&OM__heap, 0, sizeof OM__heap);
  for (OM__free_block_s& list : OM__heap.free_lists) list_reset(&list);
  list_reset(&OM__heap.cell_free_list);
  OM__heap.main_pool = BSM_create_pool("OM model data");
  if (OM__heap.main_pool < 0)
    ERROR_raise(ERROR_line, OM__code_not_initialised, "Failed to allocate BSM pool for main area");
  OM__heap.rollback_pool = BSM_create_pool("OM rollback data");
  if (OM__heap.rollback_pool < 0) {
    BSM_free_pool(OM__heap.main_pool, true);
    OM__heap.main_pool = 0;
    ERROR_raise(ERROR_line, OM__code_not_initialised,
                "Failed to allocate BSM pool for rollback area");
  }
  OM__heap.alignment = OM__ALIGNMENT;
  OM__heap.initialised = true;
  hold.take();
  OM__heap.oom_registered =
      BSM_register_out_of_memory_handler(OM__out_of_memory_dump, &OM__heap.oom_handle) ==
      BSM_status_ok;
  OM__boot_marks();
}

void OM__shutdown_heap(void) {
  if (!heap_running()) return;
  OM__shutdown_marks();
  if (OM__heap.oom_registered) BSM_unregister_out_of_memory_handler(OM__heap.oom_handle);
  free_chunk_table(&OM__heap.object_chunks);
  free_chunk_table(&OM__heap.cell_chunks);
  BSM_free_pool(OM__heap.main_pool, true);
  BSM_free_pool(OM__heap.rollback_pool, true);
  std::memset(&OM__heap, 0, sizeof OM__heap);
  hold.drop();
  // The world and every marked object lived in the heap.
  OM__set_world(nullptr);
  OM__free_superclass_vectors();
  OM__reset_traversal_marks();
  OM__forget_resized_vlas();
  OM__forget_world_deletion_list();
  OM__forget_cascading_caches();
}

// ---- Allocation ----

void* OM__alloc(OM__heap_s* area, int n) {
  if (n < 1)
    ERROR_severe(ERROR_line, OM__code_bad_alloc_size,
                 "Internal error: non-positive arg to OM__alloc - %d", n);
  if (area == nullptr || !heap_running() || !area->initialised) raise_not_initialised();
  // In 64 bits, so that a request near the top of the range cannot wrap to a small block.
  const uint64_t s = std::max<uint64_t>(round8((uint64_t)n), kMin);
  // A chunk is the block with its overhead rounded up to whole blocks of the block storage
  // manager, so only a block that near the limit can need one too large.
  if (s + OM__CHUNK_OVERHEAD + kMin + BSM_BLOCK_SIZE > kMaxChunk && chunk_size_for(s) > kMaxChunk)
    raise_out_of_space((uint64_t)n);
  const int k = (int)std::min<uint64_t>(s / 8, OM__SMALL_LIST_MAX + 1);

  OM__free_block_s* b = nullptr;
  if (k <= OM__SMALL_LIST_MAX && !list_empty(&area->free_lists[k])) b = area->free_lists[k].next;
  // A smaller list would leave a remainder below the smallest block.
  for (int j = k + (int)(kMin / 8); b == nullptr && j <= OM__SMALL_LIST_MAX; ++j)
    if (!list_empty(&area->free_lists[j])) b = area->free_lists[j].next;
  if (b == nullptr) {
    const bool medium = s + kMin <= OM__MEDIUM_BLOCK_MAX || s == OM__MEDIUM_BLOCK_MAX;
    if (medium) b = first_fit(OM__SMALL_LIST_MAX + 1, s);
    if (b == nullptr) b = first_fit(OM__SMALL_LIST_MAX + 2, s);
  }
  if (b == nullptr) {
    grow_main_area(s, (uint64_t)n);
    b = first_fit(OM__SMALL_LIST_MAX + 2, s);
    if (b == nullptr)
      ERROR_raise(ERROR_line, OM__code_bad_alloc_size, "OM out of space trying to allocate %d", n);
  }
  check_if_checking(b);
  // The mark records the block before it is taken, so that a refusal leaves the heap as it was.
  const int noted = OM__mark_note_alloc(as_object(b));
  if (noted < 0)
    ERROR_raise(ERROR_line, OM__code_no_rollback_space, "Can not guarantee space for one rollback");
  const bool in_mark = noted > 0;

  unlink(b);
  const int32_t size = b->size;
  if ((uint64_t)size > s) {
    // The rest lies inside b: past its own fields it is free memory already.
    OM__free_block_s* rest = as_free(bytes(b) + s);
    make_free_over(rest, (int32_t)(size - (int32_t)s), 0, bytes(rest),
                   bytes(rest) + OM__FREE_BLOCK_FIELDS);
    push_free(rest);
  } else {
    as_object(bytes(b) + size)->om_flags &= (uint16_t)~OM_prev_block_is_free_flag;
  }
  unpoison(b, (size_t)s);
  mark_block(b, s, false);
  OM_object_s* object = as_object(b);
  object->om_flags &= OM_prev_block_is_free_flag;
  area->requested_bytes += (uint64_t)n;
  area->held_bytes += s;
  ++area->n_allocs;

  if (in_mark) object->om_flags |= OM__logged_flag | OM__allocated_in_mark_flag;
  return object;
}

void* OM__alloc_in_main_area(int n) { return OM__alloc(&OM__heap, n); }

OM_object_s* OM__alloc_cell(int class_id) {
  if (!heap_running()) raise_not_initialised();
  OM__free_block_s* list = &OM__heap.cell_free_list;
  if (list_empty(list)) {
    char* chunk = (char*)take_chunk(&OM__heap.cell_chunks, OM__CELL_CHUNK_SIZE,
                                    OM__CELLS_PER_CHUNK, kCell);
    map_set(chunk_of(&OM__heap.cell_chunks, chunk)->free_map, 0, OM__CELLS_PER_CHUNK, true);
    // Pushed from the last, so cells are handed out in address order.
    for (size_t i = OM__CELLS_PER_CHUNK; i-- > 0;) {
      OM__free_block_s* c = as_free(chunk + i * kCell);
      c->isa = OM_not_in_use;
      c->om_flags = OM_locked_flag | OM_cell_object_flag;
      link_after(list, c);
      poison_free_cell(c);
    }
  }
  OM__free_block_s* c = list->next;
  check_if_checking(c);
  const int noted = OM__mark_note_alloc(as_object(c));
  if (noted < 0)
    ERROR_raise(ERROR_line, OM__code_no_rollback_space, "Can not guarantee space for one rollback");
  const bool in_mark = noted > 0;
  unlink(c);
  unpoison(c, kCell);
  mark_cell(c, false);
  std::memset(c, 0, kCell);
  OM_object_s* cell = as_object(c);
  cell->isa = (int16_t)class_id;
  cell->om_flags = OM_cell_object_flag;
  ++OM__heap.n_cell_allocs;
  if (in_mark) cell->om_flags |= OM__logged_flag | OM__allocated_in_mark_flag;
  // Stubs and stub references leak like any object, so a tracked class registers them too; a
  // refused registration gives the cell back rather than lose it.
  if (MACH__checking_level > 0) {
    const OM_class_s* klass = OM__live_class(class_id);
    if (klass != nullptr && (klass->state & OM_class_leak_tracked) != 0) {
      try {
        OM__track_object(cell, klass, 1);
      } catch (...) {
        OM__free(cell, (int)kCell, false);
        throw;
      }
    }
  }
  return cell;
}

void OM__free(void* p, int n, bool rolling_back) {
  if (!heap_running()) raise_not_initialised();
  OM_object_s* object = as_object(p);
  // A roll-back checks its blocks before it frees any: an object's check reads its class, which
  // the same roll-back may free first.
  if (!rolling_back) check_if_checking(object);
  if (!rolling_back && (object->om_flags & OM_locked_flag) != 0) {
    if (object->isa == OM_not_in_use)
      ERROR_raise(ERROR_line, OM__code_already_free, "Attempt object &%p is already free", p);
    ERROR_raise(ERROR_line, OM__code_free_locked, "Attempt to free locked object &%p", p);
  }
  if ((object->om_flags & OM__watched_flag) != 0) {
    // A roll-back that frees a watched object tells the handler, while the object is whole.
    if (rolling_back) {
      OM_watch_handler_fn_t h = OM__watch_handler();
      if (h != nullptr) h(object, OM_watch_roll_back_and_free);
    }
    object->om_flags &= (uint16_t)~OM__watched_flag;
    ERROR_lprintf("OM_WATCH: Unwatching object &%p\n", p);
  }
  if ((object->om_flags & OM__traversal_mark_flag) != 0) {
    object->om_flags &= (uint16_t)~OM__traversal_mark_flag;
    --OM__number_of_traversal_marks;
  }
  if (!rolling_back && OM__mark_is_current()) OM__mark_record_free(object, n);

  if (OM__is_in_stub_space(object)) {
    if (!rolling_back) OM__untrack_freed_object(object);
    OM__free_block_s* c = as_free(object);
    c->isa = OM_not_in_use;
    c->om_flags = OM_locked_flag | OM_cell_object_flag;
    link_after(&OM__heap.cell_free_list, c);
    poison_free_cell(c);
    mark_cell(c, true);
    ++OM__heap.n_cell_frees;
    return;
  }

  const uint64_t s = std::max<uint64_t>(round8((uint64_t)std::max(n, 1)), kMin);
  ++OM__heap.n_frees;
  OM__heap.requested_bytes -= (uint64_t)n;
  OM__heap.held_bytes -= s;
  if (MACH__checking_level > 0) std::memset(bytes(object) + 4, 0xFB, (size_t)s - 4);

  char* start = bytes(object);
  int64_t size = (int64_t)s;
  uint16_t prev_free = 0;
  if ((object->om_flags & OM_prev_block_is_free_flag) != 0) {
    OM__free_block_s* before = as_free(start - prev_size_of(start));
    check_if_checking(before);
    unlink(before);
    size += before->size;
    prev_free = before->om_flags & OM_prev_block_is_free_flag;
    start = bytes(before);
  }
  OM_object_s* after = as_object(bytes(object) + s);
  // What changes its look: the object, the tag of a free block before it and the fields of one
  // after it; the rest of those two is free memory already.
  const char* changed_from = bytes(object);
  const char* changed_to = bytes(object) + s;
  if (start != bytes(object)) changed_from -= sizeof(int32_t);
  if (after->isa == OM_not_in_use) {
    unlink(as_free(after));
    size += as_free(after)->size;
    changed_to += OM__FREE_BLOCK_FIELDS;
  }
  make_free_over(start, (int32_t)size, prev_free, changed_from, changed_to);
  // Its neighbours were free already.
  mark_block(object, s, true);
  as_object(start + size)->om_flags |= OM_prev_block_is_free_flag;
  push_free(as_free(start));
}

bool OM__heap_is_running(void) { return heap_running(); }

// ---- Re-creation at an old address ----

namespace {

// Free blocks by address while a roll-back re-creates objects: the block holding an address is
// found by a binary search.
struct ForceIndex {
  OM__free_block_s** blocks = nullptr;
  int count = 0;
  int capacity = 0;
};
ForceIndex force_index;

int force_index_find(uintptr_t a) {
  int lo = 0;
  int hi = force_index.count - 1;
  int found = -1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    if ((uintptr_t)force_index.blocks[mid] <= a) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

}  // namespace

void OM__force_alloc_begin(int n) {
  OM__force_alloc_end();
  if (n <= 0 || !heap_running()) return;
  int count = 0;
  for (const OM__free_block_s& sentinel : OM__heap.free_lists)
    for (const OM__free_block_s* b = sentinel.next; b != &sentinel; b = b->next) ++count;
  // Each re-creation may split one block in two.
  const int capacity = count + n;
  force_index.blocks =
      (OM__free_block_s**)SM_alloc_persistent(sizeof(OM__free_block_s*) * (size_t)capacity);
  force_index.capacity = capacity;
  for (OM__free_block_s& sentinel : OM__heap.free_lists)
    for (OM__free_block_s* b = sentinel.next; b != &sentinel; b = b->next)
      force_index.blocks[force_index.count++] = b;
  std::sort(force_index.blocks, force_index.blocks + force_index.count);
}

void OM__force_alloc_end(void) {
  if (force_index.blocks != nullptr && hold.current()) SM_free(force_index.blocks);
  force_index = ForceIndex{};
}

void OM__force_alloc(OM_object_s* at, int n, bool cell) {
  if (!heap_running()) raise_not_initialised();
  if (cell) {
    const OM__chunk_s* chunk = chunk_of(&OM__heap.cell_chunks, at);
    if (chunk == nullptr || ((uintptr_t)at - chunk->start) % kCell != 0 ||
        !free_cell(*chunk, at) || at->isa != OM_not_in_use)
      ERROR_severe(ERROR_line, 580502, "Force alloc could not find block &%p (size %d) fp &%p\n",
                   (void*)at, n, (void*)nullptr);
    OM__free_block_s* c = as_free(at);
    unlink(c);
    unpoison(c, kCell);
    mark_cell(c, false);
    c->om_flags = OM_cell_object_flag;
    ++OM__heap.n_cell_allocs;
    return;
  }
  const uint64_t s = std::max<uint64_t>(round8((uint64_t)std::max(n, 1)), kMin);
  const uintptr_t a = (uintptr_t)at;
  const int i = force_index_find(a);
  OM__free_block_s* b = i < 0 ? nullptr : force_index.blocks[i];
  if (b == nullptr || a + s > (uintptr_t)b + (uint64_t)b->size)
    ERROR_severe(ERROR_line, 580502, "Force alloc could not find block &%p (size %d) fp &%p\n",
                 (void*)at, n, (void*)b);
  const uint64_t before = a - (uintptr_t)b;
  const uint64_t after = (uintptr_t)b + (uint64_t)b->size - (a + s);
  const char* small = nullptr;
  if (before == 0 && after != 0 && after < kMin)
    small = "Force alloc trying to leave block too small";
  else if (after == 0 && before != 0 && before < kMin)
    small = "Force alloc trying to leave block too small (4)";
  else if (before != 0 && before < kMin)
    small = "Force alloc trying to leave block too small (2)";
  else if (after != 0 && after < kMin)
    small = "Force alloc trying to leave block too small (3)";
  if (small != nullptr) ERROR_severe(ERROR_line, 580501, "%s", small);

  unlink(b);
  const uint16_t prev_free = b->om_flags & OM_prev_block_is_free_flag;
  const int32_t size = b->size;
  int at_index = i;
  if (before > 0) {
    make_free(b, (int32_t)before, prev_free);
    push_free(b);
    ++at_index;
  } else {
    std::memmove(&force_index.blocks[i], &force_index.blocks[i + 1],
                 sizeof(OM__free_block_s*) * (size_t)(force_index.count - i - 1));
    --force_index.count;
  }
  OM_object_s* next = as_object(bytes(b) + size);
  if (after > 0) {
    OM__free_block_s* rest = as_free(bytes(at) + s);
    make_free(rest, (int32_t)after, 0);
    push_free(rest);
    std::memmove(&force_index.blocks[at_index + 1], &force_index.blocks[at_index],
                 sizeof(OM__free_block_s*) * (size_t)(force_index.count - at_index));
    force_index.blocks[at_index] = rest;
    ++force_index.count;
  } else {
    next->om_flags &= (uint16_t)~OM_prev_block_is_free_flag;
  }
  unpoison(at, (size_t)s);
  mark_block(at, s, false);
  at->om_flags = before > 0 ? OM_prev_block_is_free_flag : prev_free;
  OM__heap.requested_bytes += (uint64_t)n;
  OM__heap.held_bytes += s;
  ++OM__heap.n_allocs;
}

bool OM__is_in_stub_space(const void* p) {
  return heap_running() && find_chunk(&OM__heap.cell_chunks, p) >= 0;
}

unsigned OM__free_block_size(const OM_object_s* block) {
  if (MACH__checking_level > 0 && block->isa != OM_not_in_use)
    ERROR_assertion_failed(ERROR_line, "fb->isa == OM_not_in_use");
  return (unsigned)as_free(block)->size;
}

int OM_ask_object_system_size(const OM_object_s* object) {
  const int n = OM__sizeof_object(object);
  return (int)std::max<uint64_t>(round8((uint64_t)std::max(n, 1)), kMin);
}

namespace {

enum class Place { none, object_chunk, cell };

// Where p could begin an object, whatever its class id says.
Place place_of(const void* p) {
  if (p == nullptr || !heap_running()) return Place::none;
  const uintptr_t a = (uintptr_t)p;
  if (const OM__chunk_s* c = chunk_of(&OM__heap.object_chunks, p)) {
    if (a % OM__heap.alignment != 0 || a < c->start + OM__ALIGNMENT) return Place::none;
    // Inside a free block nothing is an object, whatever its bytes say.
    if (map_bit(c->free_map, unit_of(*c, p))) return Place::none;
    return Place::object_chunk;
  }
  const OM__chunk_s* c = chunk_of(&OM__heap.cell_chunks, p);
  if (c == nullptr || (a - c->start) % kCell != 0 || free_cell(*c, p) ||
      cell_of(*c, p) >= OM__CELLS_PER_CHUNK)
    return Place::none;
  return Place::cell;
}

}  // namespace

bool OM__lies_at_object_place(const void* p) { return place_of(p) != Place::none; }

bool OM_valid_pointer(const void* p) {
  const Place place = place_of(p);
  if (place == Place::none) return false;
  const OM__class_hooks_s* hooks = OM__ask_class_hooks();
  const int isa = as_object(p)->isa;
  if (place == Place::object_chunk)
    return isa >= 0 && hooks->valid_class(isa) && hooks->instantiable(isa);
  return isa >= 0 && (isa == hooks->stub_class || isa == hooks->stub_reference_class);
}

bool OM__lies_in_free_memory(const void* p) {
  if (p == nullptr || !heap_running()) return false;
  if (const OM__chunk_s* c = chunk_of(&OM__heap.object_chunks, p))
    return map_bit(c->free_map, unit_of(*c, p));
  const OM__chunk_s* c = chunk_of(&OM__heap.cell_chunks, p);
  return c != nullptr && free_cell(*c, p);
}

size_t OM__readable_heap_bytes(const void* p, size_t n) {
  if (p == nullptr || !heap_running()) return 0;
  const uintptr_t a = (uintptr_t)p;
  uintptr_t end = 0;
  if (const OM__chunk_s* c = chunk_of(&OM__heap.object_chunks, p)) {
    // Up to the first free unit at or after p, or the chunk's end. Only the units that hold the
    // n bytes asked for are looked at: the map of a chunk that is mostly taken would otherwise
    // be walked to its end for every short read.
    const size_t units = c->size / kUnit;
    const size_t offset = a - c->start;
    const size_t to = n >= c->size - offset ? units : (offset + n + kUnit - 1) / kUnit;
    end = c->start + map_first_set(c->free_map, unit_of(*c, p), std::min(to, units)) * kUnit;
    if (end == c->start + units * kUnit) end = c->start + c->size;
  } else {
    const OM__chunk_s* cells = chunk_of(&OM__heap.cell_chunks, p);
    if (cells == nullptr || free_cell(*cells, p)) return 0;
    end = std::min<uintptr_t>(cells->start + (cell_of(*cells, p) + 1) * kCell,
                              cells->start + cells->size);
  }
  return end > a ? std::min<size_t>(n, end - a) : 0;
}

bool OM__heap_header_readable(const void* p) {
  if (p == nullptr || !heap_running()) return false;
  const uintptr_t a = (uintptr_t)p;
  if (const OM__chunk_s* c = chunk_of(&OM__heap.object_chunks, p)) {
    if (a % OM__heap.alignment != 0 || a < c->start + OM__ALIGNMENT) return false;
    // Free blocks are always merged, so a free unit after a taken one starts a free block.
    const size_t u = unit_of(*c, p);
    return !map_bit(c->free_map, u) || !map_bit(c->free_map, u - 1);
  }
  const OM__chunk_s* c = chunk_of(&OM__heap.cell_chunks, p);
  return c != nullptr && (a - c->start) % kCell == 0 && cell_of(*c, p) < OM__CELLS_PER_CHUNK;
}

// ---- Iteration, statistics and checks ----

void OM__init_object_iterator(OM_object_iterator_s* it, OM_type_t type, OM_state_t state) {
  it->pool = OM__heap.main_pool;
  it->current = nullptr;
  it->type = type;
  it->state = state;
  if (!heap_running() || BSM_pool_init_iterator(it->pool, &it->pool_iterator) != 0)
    it->pool_iterator = BSM_pool_iterator_s{it->pool, INT_MAX, nullptr, 0};
}

OM_object_s* OM__next_object_iterator(OM_object_iterator_s* it) {
  if (!heap_running()) return nullptr;
  BSM_pool_iterator_s& pi = it->pool_iterator;
  for (;;) {
    if (it->current == nullptr) {
      if (!BSM_pool_next_iterator(&pi)) return nullptr;
      it->current = as_object(OM__is_in_stub_space(pi.start) ? bytes(pi.start)
                                                             : bytes(pi.start) + OM__ALIGNMENT);
    } else if (OM__is_in_stub_space(pi.start)) {
      const size_t i = (size_t)(bytes(it->current) - bytes(pi.start)) / kCell + 1;
      it->current = i < OM__CELLS_PER_CHUNK ? as_object(bytes(pi.start) + i * kCell) : nullptr;
      if (it->current == nullptr) continue;
    } else {
      const int size = it->current->isa == OM_not_in_use ? as_free(it->current)->size
                                                         : OM_ask_object_system_size(it->current);
      it->current = as_object(bytes(it->current) + size);
      if (it->current->isa == OM_end_of_chunk) {
        it->current = nullptr;
        continue;
      }
    }
    const bool free = it->current->isa == OM_not_in_use;
    if (it->state == 2 || (it->state == 1) == free) return it->current;
  }
}

void OM_ask_statistics(OM_statistics_s* st) {
  *st = OM_statistics_s{};
  heap_running();
  const uint64_t cells = (uint64_t)cell_count_live() * kCell;
  st->nbytes_in_use = OM__heap.requested_bytes + cells;
  st->nbytes_with_overhead = OM__heap.held_bytes + cells;
  st->n_allocs = OM__heap.n_allocs + OM__heap.n_cell_allocs;
  st->n_frees = OM__heap.n_frees + OM__heap.n_cell_frees;
  const OM_world_s* world = OM_ask_world();
  st->object_counts =
      world != nullptr && world->object_counts != nullptr ? world->object_counts->values : nullptr;
  if (OM__heap.initialised) {
    BSM_pool_statistics pool;
    if (BSM_ask_pool_statistics(OM__heap.main_pool, &pool) == 0) st->nbytes_from_os = pool.n_bytes;
    if (BSM_ask_pool_statistics(OM__heap.rollback_pool, &pool) == 0)
      st->nbytes_from_os_for_rollback = pool.n_bytes;
  }
  st->n_rollmarks_set = OM__heap.n_marks_set;
  st->n_rollbacks_done = OM__heap.n_rollbacks;
  st->n_rollbacks_possible = OM__count_marks();
  st->valid = 1;
}

int OM_check_storage(void) {
  CheckCount count;
  if (!heap_running()) return 0;
  const OM__chunk_table_s& t = OM__heap.object_chunks;
  for (int i = 0; i < t.count; ++i) {
    char* const chunk_end = (char*)t.entries[i].start + t.entries[i].size;
    OM_object_s* b = as_object((char*)t.entries[i].start + OM__ALIGNMENT);
    if ((b->om_flags & OM_prev_block_is_free_flag) != 0)
      check_error(&count, "OM_prev_block_is_free_flag is set in first object &%p", (void*)b);
    while (b->isa != OM_end_of_chunk) {
      const bool free = b->isa == OM_not_in_use;
      const int size = free ? as_free(b)->size : OM_ask_object_system_size(b);
      // A size that leaves the chunk cannot be followed; the rest of the chunk is unknown.
      if (size < (int)sizeof(int32_t) || size % 8 != 0 ||
          size > chunk_end - bytes(b) - (int)sizeof(OM_object_s)) {
        check_error(&count, "Block &%p of %d bytes runs past the end of its chunk", (void*)b,
                    size);
        break;
      }
      OM_object_s* next = as_object(bytes(b) + size);
      const bool next_flag = (next->om_flags & OM_prev_block_is_free_flag) != 0;
      if (free && !next_flag)
        check_error(&count,
                    "Object &%p is free but OM_prev_block_is_free_flag is clear in next object &%p",
                    (void*)b, (void*)next);
      if (!free && next_flag)
        check_error(&count,
                    "Object &%p is allocated but OM_prev_block_is_free_flag is set in next "
                    "object &%p",
                    (void*)b, (void*)next);
      if (free && (b->om_flags & OM_prev_block_is_free_flag) != 0)
        check_error(&count, "Free block &%p is not merged with adjacent previous free-block",
                    (void*)b);
      if (free && *tag_of(b, size) != size)
        check_error(&count, "Object &%p has inconsistent lengths: %d and %d", (void*)b, size,
                    *tag_of(b, size));
      if (free && size < (int)kMin)
        check_error(&count, "Free block &%p is too small: %d bytes", (void*)b, size);
      b = next;
    }
  }
  return count.n;
}

void OM__check_block(const void* p) {
  heap_running();
  const OM_object_s* o = as_object(p);
  const OM__class_hooks_s* hooks = OM__ask_class_hooks();
  if (find_chunk(&OM__heap.object_chunks, p) >= 0) {
    const int isa = o->isa;
    const int limit = hooks->class_id_limit();
    const bool free = isa == OM_not_in_use;
    if (!free && (isa < 0 || isa >= limit))
      ERROR_raise(ERROR_line, OM__code_heap_corrupt, "OM object trampled at &%p isa %d", p, isa);
    if (free && *tag_of(o, as_free(o)->size) != as_free(o)->size)
      ERROR_raise(ERROR_line, OM__code_heap_corrupt,
                  "OM free-block &%p has inconsistent lengths - %d and %d", p, as_free(o)->size,
                  *tag_of(o, as_free(o)->size));
    if (!free && !hooks->valid_class(isa))
      ERROR_raise(ERROR_line, OM__code_heap_corrupt, "OM object trampled at &%p isa %d, class is invalid",
                  p, isa);
    const int size = free ? as_free(o)->size : OM_ask_object_system_size(o);
    const OM_object_s* next = as_object(bytes(o) + size);
    const int next_isa = next->isa;
    if (next_isa != OM_end_of_chunk && next_isa != OM_not_in_use &&
        (next_isa < 0 || next_isa >= limit))
      ERROR_internal(ERROR_line, "Next object &%p (%d bytes after &%p) has invalid class-id %d",
                     (const void*)next, size, p, next_isa);
    if (((next->om_flags & OM_prev_block_is_free_flag) != 0) != free)
      ERROR_internal(ERROR_line,
                     "Object &%p is %s, but OM_prev_block_is_free_flag in next object &%p "
                     "disagrees",
                     p, free ? "free" : "allocated", (const void*)next);
    return;
  }
  if (find_chunk(&OM__heap.cell_chunks, p) >= 0) {
    if ((o->om_flags & OM_cell_object_flag) == 0)
      ERROR_raise(ERROR_line, OM__code_heap_corrupt, "Address and flags (%d) disagree for OM object &%p",
                  o->om_flags, p);
    if (o->isa != OM_not_in_use && o->isa != hooks->stub_class &&
        o->isa != hooks->stub_reference_class)
      ERROR_raise(ERROR_line, OM__code_heap_corrupt,
                  "Object &%p is a stub object by address but its class %d says otherwise", p,
                  o->isa);
    return;
  }
  ERROR_raise(ERROR_line, -OM__code_bad_check_pointer, "check given bad pointer &%p", p);
}

// ---- Trimming and the out-of-memory report ----

void OM__trim_storage(void) {
  if (!heap_running()) return;
  OM__chunk_table_s& t = OM__heap.object_chunks;
  for (int i = t.count - 1; i >= 0; --i) {
    char* chunk = (char*)t.entries[i].start;
    OM__free_block_s* b = as_free(chunk + OM__ALIGNMENT);
    if (b->isa != OM_not_in_use || as_object(bytes(b) + b->size)->isa != OM_end_of_chunk) continue;
    unlink(b);
    BSM_free(chunk);
    remove_chunk(&t, i);
  }
  if (cell_count_live() == 0 && OM__heap.cell_chunks.count > 0) {
    OM__chunk_table_s& cells = OM__heap.cell_chunks;
    for (int i = 0; i < cells.count; ++i) {
      BSM_free((void*)cells.entries[i].start);
      SM_free(cells.entries[i].free_map);
    }
    cells.count = 0;
    cells.total = 0;
    list_reset(&OM__heap.cell_free_list);
  }
  OM__mark_trim_rollback();
}

void OM__out_of_memory_dump(BSM_out_of_memory_info_t* info) {
  (void)info;
  if (!heap_running()) return;
  // The brief report allocates nothing; a heap too damaged to scan still gets its chains.
  if (OM__world_exists()) {
    try {
      OM__log_brief_statistics();
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  }
  for (int k = 0; k < OM__N_FREE_LISTS; ++k) {
    const OM__free_block_s* sentinel = &OM__heap.free_lists[k];
    int length = 0;
    int64_t total = 0;
    int min = INT32_MAX;
    int max = 0;
    for (const OM__free_block_s* b = sentinel->next; b != sentinel; b = b->next) {
      ++length;
      total += b->size;
      min = std::min(min, (int)b->size);
      max = std::max(max, (int)b->size);
    }
    ERROR_lprintf("Chain %d: length %d size %d min %d max %d\n", k, length,
                  (int)std::min<int64_t>(total, INT32_MAX), min, max);
  }
}
