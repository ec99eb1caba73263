#ifndef KELP_SM_BSM_PRIVATE_H
#define KELP_SM_BSM_PRIVATE_H

/* Inside the library only: the block storage manager's records, its operating-system layer and
   the address-space map, shared with the storage manager and reachable from the tests. */

#include <stddef.h>
#include <stdint.h>

#include "kelp/sm/bsm.h"

/* The address-space map counts in units of this size. */
#define BSM__UNIT 65536u

/* In the sanitizer build the storage managers tell AddressSanitizer which bytes a caller owns:
   free blocks, the pads, size words, trailers and links, and released chunks are poisoned, so a
   stray read or write traps at once. The storage managers' own accesses to those bytes go
   through SM__UNSEEN functions (the word accessors, validation, the walks) or unpoison around a
   fill. In any other build all of it compiles to nothing. */
#if defined(__SANITIZE_ADDRESS__)
#define SM__POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SM__POISONING 1
#endif
#endif
#ifdef SM__POISONING
#include <sanitizer/asan_interface.h>
#define SM__UNSEEN __attribute__((no_sanitize_address))
#define SM__HIDE(p, n) __asan_poison_memory_region((p), (n))
#define SM__SHOW(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define SM__UNSEEN
#define SM__HIDE(p, n) ((void)(p), (void)(n))
#define SM__SHOW(p, n) ((void)(p), (void)(n))
#endif

ZR_BEGIN_C

typedef struct BSM_pool_s {
  char name[BSM_POOL_NAME_SIZE];
  unsigned char in_use;
  BSM_pool_statistics stats;
} BSM_pool_s;

/* One live region. */
typedef struct BSM_block_s {
  uintptr_t start;
  uintptr_t end; /* start + size */
  size_t size;
  int pool;
} BSM_block_s;

/* ---- Operating-system layer ----

   Every system call of the block storage manager goes through one table, so a test can count
   the calls, refuse them or describe an address space of its own. */

typedef enum BSM__region_state_e {
  BSM__region_free = 0,      /* nothing mapped */
  BSM__region_committed = 1, /* mapped with some access */
  BSM__region_reserved = 2   /* mapped without access */
} BSM__region_state_t;

typedef struct BSM__region_s {
  uintptr_t base;
  uintptr_t size;
  BSM__region_state_t state;
  char perms[5];    /* as the system lists them ("rw-p"); empty for a free region */
  const char* path; /* the mapped file or pseudo name; "" when anonymous or free */
} BSM__region_s;

/* Returns false to stop the walk. */
typedef bool (*BSM__region_fn_t)(const BSM__region_s* region, void* data);

typedef struct BSM__os_table_s {
  /* A committed read/write region of size bytes; high asks for a place high in the address
     space. Null when refused. */
  void* (*alloc)(size_t size, bool high);
  /* 0, or non-zero when the system refused. */
  int (*release)(void* address, size_t size);
  /* Address space of size bytes, reserved without committing. Null when refused. */
  void* (*reserve)(size_t size);
  /* The last byte of the user address space. */
  uintptr_t (*highest_user_address)(void);
  /* Calls fn, in ascending order, for every region (free or not) that ends above from and
     starts below to, clipped to [from, to). False when the space cannot be described. */
  bool (*walk)(uintptr_t from, uintptr_t to, BSM__region_fn_t fn, void* data);
} BSM__os_table_s;

/* The Linux table: mmap, munmap, PROT_NONE|MAP_NORESERVE reservations, 2^47, /proc/self/maps. */
const BSM__os_table_s* BSM__ask_default_os_table(void);
/* Installs a table (null: the Linux one) and returns the one in force. Install before the
   first start, since the start builds the address-space map. */
const BSM__os_table_s* BSM__set_os_table(const BSM__os_table_s* table);
const BSM__os_table_s* BSM__ask_os_table(void);

/* ---- Address-space map and low memory ---- */

/* Builds the map and the threshold (the first start of the block storage manager). */
void BSM__build_map(void);
/* Marks the units of a region in use or free. */
void BSM__map_mark_used(uintptr_t address, uintptr_t size);
void BSM__map_mark_free(uintptr_t address, uintptr_t size);
bool BSM__map_is_unit_free(uintptr_t address);
/* The stored highest address (one past the last user byte), 0 before the map is built. */
uintptr_t BSM__ask_highest_address(void);
/* The remembered largest free region is forgotten. */
void BSM__forget_largest_free_region(void);
void BSM__ask_largest_free_region(uintptr_t* start, uintptr_t* size);
int BSM__ask_current_threshold_percent(void);
uintptr_t BSM__ask_threshold_bytes(void);
/* Whether memory is low (may adapt the threshold). */
bool BSM__memory_is_low(void);
/* The gate: true when an allocation may go ahead now. */
bool BSM__low_memory_gate(void);

/* ---- Records and helpers ---- */

/* The block record that contains the address, or null. */
const BSM_block_s* BSM__find_block(const void* address);
/* Every block record in table order; stops when fn returns false. */
void BSM__for_each_block(bool (*fn)(const BSM_block_s* block, void* data), void* data);
const BSM_block_s* BSM__ask_block_table(int* count);
const BSM_pool_s* BSM__ask_pool_table(int* count);
/* The pool's counters without copying, null for a bad or unused pool. */
const BSM_pool_statistics* BSM__pool_counters(int pool);
/* Growth steps in records, derived from the allocation granularity and the record sizes. */
int BSM__ask_block_table_step(void);
int BSM__ask_block_table_capacity(void);
int BSM__ask_pool_table_step(void);
uint64_t BSM__ask_pseudo_vm_limit(void);
/* The cached released region (size 0: none). */
void BSM__ask_cached_region(void** address, size_t* size);
int BSM__ask_start_count(void);

/* ---- Statistics ---- */

/* Regions of the address space by state and by type: image (mappings of loaded ELF files),
   mapped (other files), private (anonymous). */
typedef struct BSM__address_space_s {
  unsigned committed_regions, reserved_regions, free_regions;
  uint64_t committed_bytes, reserved_bytes, free_bytes;
  unsigned image_regions, mapped_regions, private_regions;
  uint64_t image_bytes, mapped_bytes, private_bytes;
  uint64_t largest_free;             /* the largest free region */
  uint64_t usable_free;              /* free space in whole granules (BSM__UNIT) */
  uint64_t image_read_or_exec_bytes; /* image bytes without write access */
} BSM__address_space_s;
/* Walks the address space of the operating-system table; false when it cannot be walked. */
bool BSM__survey_address_space(BSM__address_space_s* survey);

/* Digits with a comma between groups of three, right-aligned in buffer: returns the first
   character; a value that does not fit starts with "?" at buffer. */
const char* BSM__format_count(uint64_t value, char* buffer, size_t size);
/* Below 10240 "512b"; else kilobytes, or megabytes above 102400 kilobytes: "12,345kb", "100Mb". */
const char* BSM__format_bytes(uint64_t value, char* buffer, size_t size);
/* Whether the figures mean memory pressure (bytes throughout). */
bool BSM__pressure_rule(uint64_t total, uint64_t used, uint64_t physical, uint64_t bsm_in_use);
/* The process's private bytes; false when they cannot be had. Tests replace the source (null: the
   system's) and forget what the first usage query measured. */
typedef bool (*BSM__private_bytes_fn_t)(uint64_t* bytes);
BSM__private_bytes_fn_t BSM__set_private_bytes_source(BSM__private_bytes_fn_t fn);
void BSM__forget_address_usage(void);

/* The start-up number syntax: an unsigned number whose base comes from its prefix (0x hex, 0
   octal, else decimal); with suffixes, M or m multiplies by 1048576 and K or k by 1024. A text
   that does not start with a number gives 0; results saturate at UINT64_MAX. */
uint64_t BSM__parse_number(const char* text, bool suffixes);

ZR_END_C

#endif
