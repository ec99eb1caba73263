#ifndef KELP_SM_BSM_H
#define KELP_SM_BSM_H

/* The block storage manager: whole regions of memory from the operating system, each recorded
   with the pool that owns it. It never raises: every operation reports a status (0 success). */

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <stdio.h>

#include "kelp/zr_export.h"

/* Statuses */
#define BSM_status_ok 0
#define BSM_status_no_memory 101      /* refused by the system or over the pseudo limit */
#define BSM_status_release_failed 102 /* the system refused to release a region */
#define BSM_status_no_block 103       /* BSM_free: no block starts at the address */
#define BSM_status_bad_pool 104       /* bad or unused pool id, or pool 0 to BSM_free_pool */
#define BSM_status_low_memory 106     /* the low-memory handler refused the allocation */
#define BSM_status_handlers_full 108  /* 32 out-of-memory handlers are registered */

/* The granule of the *_block allocations. */
#define BSM_BLOCK_SIZE 1048576
/* Requests above this are "large" for the out-of-memory handlers. */
#define BSM_LARGE_REQUEST 4194304
#define BSM_MAX_OUT_OF_MEMORY_HANDLERS 32
#define BSM_POOL_NAME_SIZE 32

ZR_BEGIN_C

/* The seven counters of a pool. */
typedef struct BSM_pool_statistics_s {
  uint64_t n_allocs;     /* blocks ever allocated */
  uint64_t n_frees;      /* blocks ever released */
  uint64_t n_bytes;      /* bytes in the pool's blocks now */
  uint64_t max_n_bytes;  /* peak of n_bytes */
  uint64_t n_blocks;     /* blocks now */
  uint64_t max_n_blocks; /* peak of n_blocks */
  uint64_t overhead;     /* the pool record and one block record per block */
} BSM_pool_statistics;

typedef struct BSM_statistics_s {
  uint64_t n_allocs;
  uint64_t n_frees;
  uint64_t bytes_in_use;
  uint64_t overhead; /* the block table and grown pool tables */
  uint64_t max_bytes_in_use;
  uint64_t watermark; /* a peak that BSM_reset_watermark restarts */
} BSM_statistics_s;

typedef struct BSM_pool_iterator_s {
  int pool;
  int index; /* -1 before the first block */
  void* start;
  size_t size;
} BSM_pool_iterator_s;

typedef struct BSM_out_of_memory_info_s {
  int status;  /* 101 or 106 */
  size_t size; /* bytes requested */
  bool large;  /* size > BSM_LARGE_REQUEST */
} BSM_out_of_memory_info_t;

typedef struct BSM_low_memory_info_s {
  int threshold_percent;
} BSM_low_memory_info_t;

typedef void (*BSM_out_of_memory_fn_t)(BSM_out_of_memory_info_t* info);
typedef void (*BSM_monitor_fn_t)(int pool);
/* Returns 0 to let the allocation go ahead, anything else to refuse it. */
typedef int (*BSM_low_memory_fn_t)(BSM_low_memory_info_t* info);
/* The form of fprintf, for the reports. */
typedef int (*BSM_print_fn_t)(FILE* file, const char* format, ...);

/* Start and stop nest; only the first start and the last stop act. The start returns 0, or the
   status of a failed BSM_RESERVE reservation (then nothing is started). */
ZR_EXPORT int BSM_init_module(void);
ZR_EXPORT void BSM_exit_module(void);

/* Pools */
ZR_EXPORT int BSM_create_pool(const char* name); /* -1 on failure */
ZR_EXPORT int BSM_free_pool(int pool, bool release_slot);
ZR_EXPORT const char* BSM_ask_pool_name(int pool);
ZR_EXPORT int BSM_next_pool(int pool); /* -2 starts and ends */
ZR_EXPORT int BSM_ask_pool_statistics(int pool, BSM_pool_statistics* stats);
ZR_EXPORT void BSM_ask_statistics(BSM_statistics_s* stats);
ZR_EXPORT uint64_t BSM_reset_watermark(void);

/* Blocks. The *_block forms round up to whole megabytes (0 gives one) and say what they took. */
ZR_EXPORT void* BSM_alloc(size_t size, int* status);
ZR_EXPORT void* BSM_alloc_block(unsigned size, unsigned* actual, int* status);
ZR_EXPORT void* BSM_pool_alloc(int pool, size_t size, int* status);
ZR_EXPORT void* BSM_pool_alloc_block(int pool, unsigned size, unsigned* actual, int* status);
ZR_EXPORT int BSM_free(void* address);
ZR_EXPORT int BSM_pool_locate(const void* address, int* index);
ZR_EXPORT bool BSM_valid_address(const void* address);
ZR_EXPORT int BSM_pool_init_iterator(int pool, BSM_pool_iterator_s* iterator);
ZR_EXPORT bool BSM_pool_next_iterator(BSM_pool_iterator_s* iterator);
/* Releases the iterator's current block (included) and every later block of its pool. */
ZR_EXPORT void BSM_pool_free_rest(BSM_pool_iterator_s* iterator);
ZR_EXPORT size_t BSM_ask_block_size(void);

/* Operating-system regions, with the one-region release cache. */
ZR_EXPORT void* BSM_os_alloc(size_t size, int* status);
ZR_EXPORT int BSM_os_free(void* address, size_t size);

/* Out-of-memory handlers (called in registration order before a failed allocation is tried
   again) and the monitor (called after every block allocation and release). */
ZR_EXPORT int BSM_register_out_of_memory_handler(BSM_out_of_memory_fn_t fn, unsigned* handle);
ZR_EXPORT void BSM_unregister_out_of_memory_handler(unsigned handle);
ZR_EXPORT BSM_monitor_fn_t BSM_register_monitor(BSM_monitor_fn_t fn);

/* Low memory: a gate before every operating-system allocation, driven by a survey of free
   address space against a threshold in percent of the user address space. */
ZR_EXPORT void BSM_set_low_memory_threshold(int percent);
ZR_EXPORT BSM_low_memory_fn_t BSM_register_low_memory_handler(BSM_low_memory_fn_t fn);
ZR_EXPORT bool BSM_lock_low_memory_handling(bool lock);
ZR_EXPORT bool BSM_check_for_low_memory(bool run_handlers);

/* The counters, every used pool's counters and a survey of the address space, through a print
   function of the form of fprintf; the second form to the standard output. */
ZR_EXPORT void BSM_custom_print_statistics(FILE* file, BSM_print_fn_t print);
ZR_EXPORT void BSM_print_statistics(void);

/* total: the highest user address; used: reserved bytes and read-only or executable image bytes
   (both surveyed once, at the first call) plus the process's private bytes (anonymous resident
   and swapped), or 0 when those cannot be had. */
ZR_EXPORT void BSM_get_process_address_usage(uint64_t* total, uint64_t* used);

/* Memory pressure, which decides whether the data saved for undo may be compressed. */
typedef enum BSM_memory_pressure_mode_e {
  BSM_memory_pressure_never = 0, /* the mode after start */
  BSM_memory_pressure_measure = 1,
  BSM_memory_pressure_always = 2
} BSM_memory_pressure_mode_t;

ZR_EXPORT BSM_memory_pressure_mode_t BSM_set_memory_pressure_mode(BSM_memory_pressure_mode_t mode);
/* The first time it answers true, "++++ The system is under memory pressure" goes to the log. */
ZR_EXPORT bool BSM_under_memory_pressure(void);

ZR_END_C

#endif
