// Resource tracking: live resources hashed by address into buckets of records that carry the
// registration's return addresses. Pools, bucket arrays and records all lie in the pool's own
// storage area.
#include "kelp/rsrctrk/rsrctrk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "kelp/error/error.h"
#include "kelp/error/error_private.h"
#include "kelp/mach/mach.h"
#include "kelp/rsrctrk/rsrctrk_private.h"
#include "kelp/sm/sm.h"
#include "kelp/undo/undo.h"

// One block holds this header and its return addresses, so its size depends on the depth of the
// pool. A live record hangs in exactly one bucket chain. In an undoable pool, an unlinked record
// stays allocated so that an undo handler can link it again.
struct RSRCTRK__record_s {
  RSRCTRK__record_s* next;
  // The undo handlers get only the record as their data and reach the pool through this field.
  RSRCTRK_pool_struct_s* pool;
  const void* address;
  // then pool->depth return addresses
};

namespace {

constexpr int out_of_memory = SM_err_out_of_memory;

void** stack_of(RSRCTRK__record_s* record) { return reinterpret_cast<void**>(record + 1); }

// Every operation checks its pool first.
void check(RSRCTRK_pool_struct_s* pool, const char* operation) {
  // The next test reads the pool, so this report must not return.
  if (pool == nullptr) ERROR_internal(ERROR_line, "%s called with a null pool", operation);
  if (pool->deleted)
    ERROR_internal(ERROR_line, "%s called on deleted pool %s &%p", operation, pool->name,
                   static_cast<void*>(pool));
}

void* allocate(RSRCTRK_pool_struct_s* pool, size_t size) {
  // A storage manager may answer with null instead of raising, so null is turned into the same
  // out-of-memory error here.
  void* p = SM_alloc_in_area(pool->area, size);
  if (p == nullptr)
    ERROR_raise(ERROR_line, out_of_memory, "Out of memory in RSRCTRK pool %s", pool->name);
  return p;
}

RSRCTRK__record_s** bucket_of(RSRCTRK_pool_struct_s* pool, const void* address) {
  // The index depends on the current bucket_count. After a change of the count, a record is found
  // again only once it has been linked anew.
  return &pool->buckets[MACH_hash_address(address, unsigned(pool->bucket_count))];
}

// The link that points at the record of address, or null when it is not live.
RSRCTRK__record_s** find(RSRCTRK_pool_struct_s* pool, const void* address) {
  // Returning the link rather than the record lets RSRCTRK_free_resource unlink it without a
  // second walk, whether it heads the chain or not.
  for (RSRCTRK__record_s** link = bucket_of(pool, address); *link != nullptr; link = &(*link)->next)
    if ((*link)->address == address) return link;
  return nullptr;
}

void push_front(RSRCTRK__record_s* record) {
  RSRCTRK__record_s** bucket = bucket_of(record->pool, record->address);
  record->next = *bucket;
  *bucket = record;
}

void double_buckets(RSRCTRK_pool_struct_s* pool) {
  const int old_count = pool->bucket_count;
  RSRCTRK__record_s** old = pool->buckets;
  // The new array is allocated before the pool is touched, so a failure here leaves the old table
  // in use. It comes zeroed, which makes each new chain empty.
  void* fresh = SM_calloc_in_area(pool->area, size_t(old_count) * 2, sizeof(RSRCTRK__record_s*));
  if (fresh == nullptr)
    ERROR_raise(ERROR_line, out_of_memory, "Out of memory in RSRCTRK pool %s", pool->name);
  // Array and count must both be switched before the loop, because push_front picks the bucket
  // from the pool's current values.
  pool->buckets = static_cast<RSRCTRK__record_s**>(fresh);
  pool->bucket_count = old_count * 2;
  for (int i = 0; i < old_count; ++i) {
    for (RSRCTRK__record_s* r = old[i]; r != nullptr;) {
      // push_front overwrites r->next, so the rest of the old chain has to be remembered first.
      RSRCTRK__record_s* next = r->next;
      push_front(r);
      r = next;
    }
  }
  SM_free_in_area(pool->area, old);
}

/* ---- undo ---- */

void undo_creation(void* data) { SM_free_area(static_cast<RSRCTRK_pool_struct_s*>(data)->area); }

// The bucket is worked out afresh, since the table may have doubled after the registration. The
// record is matched by identity, and live drops only if it was still linked.
void undo_registration(void* data) {
  auto* record = static_cast<RSRCTRK__record_s*>(data);
  RSRCTRK_pool_struct_s* pool = record->pool;
  for (RSRCTRK__record_s** link = bucket_of(pool, record->address); *link != nullptr;
       link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      --pool->live;
      break;
    }
  }
  SM_free_in_area(pool->area, record);
}

// The record may go to another bucket than the one it left, if the table has doubled since. Its
// address and stack were kept, so only the link and the count need restoring.
void undo_unregistration(void* data) {
  auto* record = static_cast<RSRCTRK__record_s*>(data);
  push_front(record);
  ++record->pool->live;
}

void undo_deletion(void* data) { static_cast<RSRCTRK_pool_struct_s*>(data)->deleted = false; }

void free_pool_area(void* data) { SM_free_area(static_cast<RSRCTRK_pool_struct_s*>(data)->area); }

// Takes a record out of the live set (it is already unlinked).
void retire(RSRCTRK_pool_struct_s* pool, RSRCTRK__record_s* record) {
  --pool->live;
  if (!pool->undoable) {
    SM_free_in_area(pool->area, record);
    return;
  }
  // Kept until the markpoint is discarded for good, so that a roll back can put it back.
  UNDO_set_handler(record, undo_unregistration, nullptr);
  // With no markpoint set, this call can free the record at once, so neither this function nor its
  // callers may touch the record afterwards.
  UNDO_set_delayed_call(record, SM_free, nullptr);
}

std::string site_line(const void* address) {
  char module[ERROR_SYMBOL_MODULE_SIZE];
  char file[ERROR_SYMBOL_FILE_SIZE];
  char routine[ERROR_SYMBOL_ROUTINE_SIZE];
  int line = 0;
  // A return address: the call lies just before it.
  const void* call = static_cast<const char*>(address) - 1;
  ERROR_wnt_get_symbol_info(call, module, file, routine, &line, nullptr);
  // The 32 spare bytes cover the punctuation, the question marks, a line number of up to 11
  // characters and the terminating null.
  char text[ERROR_SYMBOL_ROUTINE_SIZE + ERROR_SYMBOL_FILE_SIZE + 32];
  if (routine[0] != '\0' && file[0] != '\0') {
    std::snprintf(text, sizeof text, "%s (%s:%d)\n", routine, file, line);
  } else if (routine[0] != '\0') {
    std::snprintf(text, sizeof text, "%s (???:%d)\n", routine, line);
  } else if (file[0] != '\0') {
    std::snprintf(text, sizeof text, "??? (%s:%d)\n", file, line);
  } else {
    char name[ERROR_LIBRARY_NAME_SIZE];
    // With neither routine nor file known, the module's file name is the best left to show.
    if (!ERROR__module_file_name(call, name, sizeof name)) std::strcpy(name, "???");
    std::snprintf(text, sizeof text, "%s\n", name);
  }
  return text;
}

}  // namespace

extern "C" {

RSRCTRK_pool_struct_s* RSRCTRK_create_pool(const char* name, bool undoable, int depth) {
  if (name == nullptr) name = "";
  // Depth is forced into 0 to RSRCTRK_MAX_DEPTH: 40 becomes 32 and -1 becomes 0. The fixed array
  // in RSRCTRK_alloc_resource relies on the upper bound.
  if (depth > RSRCTRK_MAX_DEPTH) depth = RSRCTRK_MAX_DEPTH;
  if (depth < 0) depth = 0;
  char area_name[RSRCTRK_NAME_MAX + 16];
  std::snprintf(area_name, sizeof area_name, "RSRCTRK %.*s", RSRCTRK_NAME_MAX, name);
  const int area = SM_create_area(area_name, RSRCTRK__AREA_SIZE);
  if (area < 0) ERROR_raise(ERROR_line, out_of_memory, "No storage area for RSRCTRK pool %s", name);
  // The tracker never tracks itself.
  SM_area_forbid_tracking(area);
  RSRCTRK_pool_struct_s* pool = nullptr;
  void* buckets = nullptr;
  // The allocations fail with a null from a storage manager whose handler returns, and raise
  // from one whose handler raises: either way the new area goes again.
  try {
    pool =
        static_cast<RSRCTRK_pool_struct_s*>(SM_alloc_in_area(area, sizeof(RSRCTRK_pool_struct_s)));
    // A failed pool allocation leaves buckets null as well, so the single test below covers both
    // failures.
    buckets = pool != nullptr
                  ? SM_calloc_in_area(area, RSRCTRK__INITIAL_BUCKETS, sizeof(RSRCTRK__record_s*))
                  : nullptr;
  } catch (...) {
    SM_free_area(area);
    throw;
  }
  if (buckets == nullptr) {
    SM_free_area(area);
    ERROR_raise(ERROR_line, out_of_memory, "Out of memory in RSRCTRK pool %s", name);
  }
  // Clears live and deleted, and must come before the fields are filled in.
  std::memset(pool, 0, sizeof *pool);
  std::snprintf(pool->name, sizeof pool->name, "%.*s", RSRCTRK_NAME_MAX, name);
  pool->area = area;
  pool->depth = depth;
  pool->bucket_count = RSRCTRK__INITIAL_BUCKETS;
  pool->buckets = static_cast<RSRCTRK__record_s**>(buckets);
  pool->undoable = undoable;
  // Set last, when the pool is complete: its undo frees the whole area, including the pool record
  // itself.
  if (undoable) UNDO_set_handler(pool, undo_creation, nullptr);
  return pool;
}

void RSRCTRK_delete_pool(RSRCTRK_pool_struct_s* pool) {
  check(pool, "RSRCTRK_delete_pool");
  if (!pool->undoable) {
    // The pool record lies in this area, so the caller's pointer is dead after this.
    SM_free_area(pool->area);
    return;
  }
  // The mark must be set before the delayed call, which may free the pool at once when there is no
  // markpoint.
  pool->deleted = true;
  UNDO_set_handler(pool, undo_deletion, nullptr);
  UNDO_set_delayed_call(pool, free_pool_area, nullptr);
}

void RSRCTRK_alloc_resource(RSRCTRK_pool_struct_s* pool, const void* address) {
  check(pool, "RSRCTRK_alloc_resource");
  if (find(pool, address) != nullptr)
    ERROR_internal(ERROR_line, "Attempt to register resource &%p twice for RSRCTRK pool %s",
                   address, pool->name);
  // Growth is decided before the new record exists. With 2048 buckets, the registration that finds
  // 8192 live records doubles the table to 4096.
  if (pool->live >= 4 * pool->bucket_count) double_buckets(pool);
  auto* record = static_cast<RSRCTRK__record_s*>(
      allocate(pool, sizeof(RSRCTRK__record_s) + sizeof(void*) * size_t(pool->depth)));
  record->pool = pool;
  record->address = address;
  void** stack = stack_of(record);
  // Unfilled entries must be null, because readers stop at the first null and the stack lookup may
  // fail or come back short.
  for (int i = 0; i < pool->depth; ++i) stack[i] = nullptr;
  if (pool->depth > 0) {
    // The first address is this function's return into its caller, which registers for
    // someone else: that someone's site is what counts.
    void* addresses[RSRCTRK_MAX_DEPTH + 1];
    int count = 0;
    // One address more than the depth is requested to make up for the skipped one. With depth 3,
    // addresses[1] to addresses[3] land in stack[0] to stack[2].
    if (ERROR_get_stack(nullptr, pool->depth + 1, &count, addresses))
      for (int i = 1; i < count; ++i) stack[i - 1] = addresses[i];
  }
  push_front(record);
  ++pool->live;
  if (pool->undoable) UNDO_set_handler(record, undo_registration, nullptr);
}

void RSRCTRK_free_resource(RSRCTRK_pool_struct_s* pool, const void* address) {
  check(pool, "RSRCTRK_free_resource");
  RSRCTRK__record_s** link = find(pool, address);
  if (link == nullptr) return;
  RSRCTRK__record_s* record = *link;
  *link = record->next;
  retire(pool, record);
}

bool RSRCTRK_active_resource(RSRCTRK_pool_struct_s* pool, const void* address) {
  check(pool, "RSRCTRK_active_resource");
  return find(pool, address) != nullptr;
}

void RSRCTRK_empty_pool(RSRCTRK_pool_struct_s* pool) {
  check(pool, "RSRCTRK_empty_pool");
  for (int i = 0; i < pool->bucket_count; ++i) {
    RSRCTRK__record_s* r = pool->buckets[i];
    // The whole chain is detached first, as retire expects records that are already unlinked. In
    // an undoable pool each record gets its own undo handler.
    pool->buckets[i] = nullptr;
    while (r != nullptr) {
      RSRCTRK__record_s* next = r->next;
      retire(pool, r);
      r = next;
    }
  }
  pool->live = 0;
}

void RSRCTRK_for_all_live_resources(RSRCTRK_pool_struct_s* pool, RSRCTRK_resource_fn_t fn,
                                    void* data) {
  check(pool, "RSRCTRK_for_all_live_resources");
  // The pool is checked before this, so a deleted pool is reported even when fn is null.
  if (fn == nullptr) return;
  for (int i = 0; i < pool->bucket_count; ++i) {
    for (RSRCTRK__record_s* r = pool->buckets[i]; r != nullptr;) {
      RSRCTRK__record_s* next = r->next;
      fn(pool, r->address, data);
      r = next;
    }
  }
}

void RSRCTRK_ask_creation_site(RSRCTRK_pool_struct_s* pool, const void* address, char** text) {
  check(pool, "RSRCTRK_ask_creation_site");
  if (text == nullptr) return;
  *text = nullptr;
  RSRCTRK__record_s** link = find(pool, address);
  if (link == nullptr) return;
  std::string site;
  void** stack = stack_of(*link);
  if (pool->depth == 0) {
    site = "No traceback asked for\n";
  } else if (stack[0] == nullptr) {
    site = "No traceback found";
  } else {
    // The depth bound is needed because a completely filled stack has no null to end it.
    for (int i = 0; i < pool->depth && stack[i] != nullptr; ++i) site += site_line(stack[i]);
  }
  // The text outlives this call in the pool's area, so deleting the pool frees it too if the
  // caller has not.
  char* copy = static_cast<char*>(allocate(pool, site.size() + 1));
  std::memcpy(copy, site.c_str(), site.size() + 1);
  *text = copy;
}

void** RSRCTRK__recorded_stack(RSRCTRK_pool_struct_s* pool, const void* address) {
  // Skips check, so a null pool gives null instead of an error. The result points into the record
  // itself, and writes through it change what RSRCTRK_ask_creation_site reports.
  RSRCTRK__record_s** link = pool != nullptr ? find(pool, address) : nullptr;
  return link != nullptr ? stack_of(*link) : nullptr;
}

void RSRCTRK_print_live_resources(RSRCTRK_pool_struct_s* pool, FILE* file) {
  check(pool, "RSRCTRK_print_live_resources");
  if (file == nullptr) return;
  for (int i = 0; i < pool->bucket_count; ++i) {
    for (RSRCTRK__record_s* r = pool->buckets[i]; r != nullptr; r = r->next) {
      char* site = nullptr;
      RSRCTRK_ask_creation_site(pool, r->address, &site);
      std::fprintf(file, "Live resource &%p\n", r->address);
      std::fputs("--------------------\n", file);
      std::fprintf(file, "%s", site != nullptr ? site : "");
      std::fputs("\n", file);
      // Each text is released before the next is made, so printing a large pool does not fill its
      // area.
      SM_free(site);
    }
  }
}

}  // extern "C"
