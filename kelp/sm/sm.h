#ifndef KELP_SM_SM_H
#define KELP_SM_SM_H

/* The storage manager: storage areas laid over block-storage pools. Area 0 is transient (its
   blocks are chained by age, so marks free them in groups), area 1 persistent, and further
   areas belong to the modules that create them. Whoever receives a block frees it.

   Failures are reported to the installed error handler (code, address, value), after which
   the operation returns null, -1 or nothing. The system's handler (SM_init_module) raises
   them, so to callers every failure is an error. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/sm/bsm.h"
#include "kelp/zr_export.h"

#define SM_transient_area 0
#define SM_persistent_area 1
/* Any area, where an operation checks an area. */
#define SM_any_area (-2)

/* Error codes (texts in the storage manager's decoder table). */
#define SM_error_base 900
#define SM_error_count 50
#define SM_err_invalid_address 901
#define SM_err_bad_size 902
#define SM_err_out_of_memory 903
#define SM_err_already_free 904
#define SM_err_bad_mark 905
#define SM_err_bad_trailer 906
#define SM_err_overwritten 907
#define SM_err_free_block 908
#define SM_err_bad_type 909
#define SM_err_persistent_block 910
#define SM_err_transient_block 911
#define SM_err_bad_state 912
#define SM_err_zero_size 913
#define SM_err_corrupted 914
#define SM_err_not_initialised 915
#define SM_err_init_failed 916
#define SM_err_extra_transient 917
#define SM_err_extra_persistent 918
#define SM_err_free_chain_corrupt 919
#define SM_err_bad_area 920
#define SM_err_system_area 921
#define SM_err_wrong_area 922
#define SM_err_bad_option 923
#define SM_err_assertion 924
#define SM_err_free_disabled 925
#define SM_err_free_in_wrong_area 926

ZR_BEGIN_C

typedef enum SM_option_e { SM_option_check = 0, SM_option_pad = 1, SM_option_fill = 2 } SM_option_t;

typedef enum SM_type_e {
  SM_type_invalid = 0,
  SM_type_persistent = 1, /* any area but 0 */
  SM_type_transient = 2,
  SM_type_null = 3,
  SM_type_all = 4 /* where a type selects areas */
} SM_type_t;

typedef enum SM_state_e { SM_state_allocated = 1, SM_state_free = 2, SM_state_both = 3 } SM_state_t;

typedef void (*SM_error_handler_t)(int code, const void* address, int value);

/* Start and stop. SM_init/SM_exit nest; SM_init_module/SM_exit_module wrap them for the system
   with the error handler that raises, the decoder table and the out-of-memory report. A start
   that fails (the management pool or a start-up reservation refused) raises 916 through the
   handler and leaves nothing started. */
ZR_EXPORT bool SM_init(SM_error_handler_t handler);
ZR_EXPORT bool SM_exit(void);
ZR_EXPORT void SM_init_module(void);
ZR_EXPORT void SM_exit_module(void);
ZR_EXPORT SM_error_handler_t SM_change_error_handler(SM_error_handler_t handler);

/* Options: check validates every block touched, pad fills and checks pad bytes with 0x55,
   fill writes 0xF5 into new and 0xF9 into freed blocks. Pad and fill are off while check is. */
ZR_EXPORT bool SM_ask_option(SM_option_t option);
ZR_EXPORT void SM_set_option(SM_option_t option, bool on);

/* Areas */
ZR_EXPORT int SM_create_area(const char* name, size_t initial_size);
ZR_EXPORT void SM_free_area(int area);
ZR_EXPORT void SM_free_all_in_area(int area);
ZR_EXPORT void SM_enable_general_free(int area, bool on);
ZR_EXPORT const char* SM_ask_area_name(int area);
ZR_EXPORT int SM_ask_bsm_pool(int area);
ZR_EXPORT int SM_next_area(int area); /* -2 starts and ends */

/* Resource tracking of the blocks of an area. */
ZR_EXPORT void SM_start_resource_tracking(int area);
ZR_EXPORT void SM_stop_resource_tracking(int area);
ZR_EXPORT bool SM_ask_resource_tracking(int area);
ZR_EXPORT bool SM_ask_tracking_allowed(int area);
ZR_EXPORT void SM_area_forbid_tracking(int area);

/* Allocation. Sizes of 2^31 or more report 902 and give null; a size of 0 gives null. Blocks
   are 8-byte aligned. A count x size product that overflows counts as too large. */
ZR_EXPORT void* SM_alloc(size_t size);
ZR_EXPORT void* SM_alloc_persistent(size_t size);
ZR_EXPORT void* SM_alloc_in_area(int area, size_t size);
ZR_EXPORT void* SM_calloc(size_t count, size_t size);
ZR_EXPORT void* SM_calloc_persistent(size_t count, size_t size);
ZR_EXPORT void* SM_calloc_in_area(int area, size_t count, size_t size);
ZR_EXPORT void* SM_memalign(int area, size_t alignment, size_t size);
ZR_EXPORT void* SM_realloc(void* p, size_t size);
ZR_EXPORT void* SM_realloc_persistent(void* p, size_t size);
ZR_EXPORT void* SM_realloc_in_area(int area, void* p, size_t size);
ZR_EXPORT void* SM_crealloc(void* p, size_t count, size_t size);
ZR_EXPORT void* SM_crealloc_persistent(void* p, size_t count, size_t size);
ZR_EXPORT void* SM_crealloc_in_area(int area, void* p, size_t count, size_t size);
ZR_EXPORT void* SM_copy_to_area(const void* p, int area);
ZR_EXPORT void* SM_move_to_area(void* p, int area);

/* Freeing. Null is ignored. */
ZR_EXPORT void SM_free(void* p);
ZR_EXPORT void SM_free_in_area(int area, void* p);

/* Moves transient block p in the transient chain to sit right after transient block q (on its
   newer side), so that p is freed with q's mark group. Null p does nothing. */
ZR_EXPORT void SM_attach_to_same_mark(void* p, const void* q);

/* Marks free transient blocks in groups: a mark's group is its own block and every transient
   block newer than it, so freeing to a mark frees the groups of later marks too. Ids count
   from 1 over the storage manager's run; an unknown id reports 905. The mark records are
   hidden from the byte statistics. */
/* The new mark's id, or -1 when its block could not be allocated. */
ZR_EXPORT int SM_set_mark(void);
ZR_EXPORT void SM_free_to_mark(int id);
/* Frees every transient block and drops every mark; ids go on counting. */
ZR_EXPORT void SM_free_all_transient(void);
/* Moves p into the mark's group, where SM_free_to_mark(id) and older marks free it. */
ZR_EXPORT void SM_attach_to_mark(void* p, int id);
/* Moves p just before the mark's block: SM_free_to_mark(id) keeps it, the next older mark
   frees it. 908 for a free block, 910 for a block that is not transient; null does nothing. */
ZR_EXPORT void SM_attach_to_previous_mark(void* p, int id);

/* Strings in storage. Area 0 is the transient area, 1 the persistent one, any other number a
   named area. NULL misuse raises an internal error. */
/* A copy of s (strlen(s) + 1 bytes); null for null. */
ZR_EXPORT char* SM_string_copy(const char* s);
ZR_EXPORT char* SM_string_copy_persistent(const char* s);
ZR_EXPORT char* SM_string_copy_in_area(int area, const char* s);
/* n + 1 bytes: up to n bytes of s, zeros up to n when s is shorter, a NUL at n. A null s
   with n = 0 gives null; with n > 0 it is an internal error. */
ZR_EXPORT char* SM_string_ncopy(const char* s, int n);
ZR_EXPORT char* SM_string_ncopy_persistent(const char* s, int n);
ZR_EXPORT char* SM_string_ncopy_in_area(int area, const char* s, int n);
/* Appends at most n bytes of t to the storage string s, resized in its own area (it may
   move). t may point into s. */
ZR_EXPORT char* SM_string_nappend(char* s, const char* t, int n);
/* A null t gives s unchanged. */
ZR_EXPORT char* SM_string_append(char* s, const char* t);
/* The formatted text in a new block; a format error gives "STR_vsnprintf failed". */
ZR_EXPORT char* SM_sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
ZR_EXPORT char* SM_sprintf_persistent(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
ZR_EXPORT char* SM_sprintf_in_area(int area, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
ZR_EXPORT char* SM_vsprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
ZR_EXPORT char* SM_vsprintf_persistent(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
ZR_EXPORT char* SM_vsprintf_in_area(int area, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

/* The transient leak check: with transient bytes in use, reports them and the top transient
   allocators, logs "Transient memory bytes in use %lu. Should be 0" and, when checking, fails
   an assertion. Live marks count as nothing. */
ZR_EXPORT void SM_check_no_transient_memory_in_use(void);

/* Queries */
ZR_EXPORT int SM_length(const void* p);
ZR_EXPORT SM_type_t SM_ask_type(const void* p);
ZR_EXPORT int SM_ask_area(const void* p);
ZR_EXPORT bool SM_is_transient(const void* p);

/* Validation */
ZR_EXPORT int SM_validate(const void* p);
ZR_EXPORT int SM_validate_all(void);
ZR_EXPORT void SM_set_check_on_free(bool on);
ZR_EXPORT bool SM_ask_check_on_free(void);

/* Statistics. The persistent half sums every used area but 0 (its peaks are the sum of the
   areas' peaks, not the peak of the sum); the transient half is area 0. Bytes in use are the
   bytes callers asked for; with overhead, the blocks' full sizes; from BSM, what the areas'
   pools hold. */
typedef struct SM_statistics_s {
  uint64_t persistent_bytes_in_use;
  uint64_t persistent_bytes_with_overhead;
  uint64_t persistent_bytes_from_BSM;
  uint64_t persistent_allocs;
  uint64_t persistent_frees;
  uint64_t persistent_max_bytes_in_use;
  uint64_t persistent_max_bytes_from_BSM;
  uint64_t transient_bytes_in_use;
  uint64_t transient_bytes_with_overhead;
  uint64_t transient_bytes_from_BSM;
  uint64_t transient_allocs;
  uint64_t transient_frees;
  uint64_t transient_max_bytes_in_use;
  uint64_t transient_max_bytes_from_BSM;
} SM_statistics_s;

/* One allocation site of the top-allocator queries: its live blocks, their summed SM_length,
   and the site's text (the receiver frees it with SM_free; null in an empty frame). */
typedef struct SM_track_frame_s {
  int n_blocks;
  int n_bytes;
  char* site;
} SM_track_frame_s;

ZR_EXPORT void SM_ask_statistics(SM_statistics_s* statistics);
/* Both halves zeroed, the area's half filled (transient for area 0); 920 for an unknown area. */
ZR_EXPORT void SM_ask_area_statistics(int area, SM_statistics_s* statistics);
/* A histogram of block sizes (the caller's length of allocated blocks, the size of free ones):
   counts[i] counts the blocks whose size lies in [limits[i], limits[i + 1]) (the last bucket is
   open), limits ascending; blocks below limits[0] are not counted. max: the largest size seen
   (0 when none matched), or UINT64_MAX after 909 (type not 1, 2, 4) or 912 (state not 1 to 3).
   The area form walks one area (920 for an unknown one). */
ZR_EXPORT void SM_ask_current_usage(int n, const int* limits, uint64_t* counts, uint64_t* max,
                                    SM_type_t type, SM_state_t state);
ZR_EXPORT void SM_ask_area_current_usage(int area, int n, const int* limits, uint64_t* counts,
                                         uint64_t* max, SM_state_t state);
/* The n sites holding the most live bytes in the areas whose tracking is on (selected by type,
   or one area): by bytes, then blocks, then text, all descending; at most 200 sites per area. */
ZR_EXPORT void SM_ask_top_allocators(int n, SM_track_frame_s* frames, SM_type_t type);
ZR_EXPORT void SM_ask_top_allocators_in_area(int n, SM_track_frame_s* frames, int area);
/* Forgets the live resources of the selected areas' tracking, so later reports start afresh. */
ZR_EXPORT void SM_zero_allocators(SM_type_t type);
ZR_EXPORT void SM_zero_area_allocators(int area);

/* Reports: through a print function of the form of fprintf, to the standard output, or to the
   standard output and then the system log ("print"), or to the log alone ("lprint"). */
ZR_EXPORT void SM_custom_print_statistics(FILE* file, BSM_print_fn_t print);
ZR_EXPORT void SM_print_statistics(void);
/* The histograms of one area. */
ZR_EXPORT void SM_custom_print_area_statistics(FILE* file, BSM_print_fn_t print, int area);
ZR_EXPORT void SM_print_terse_statistics(void);
/* 200 sites each. */
ZR_EXPORT void SM_print_top_allocators(SM_type_t type);
ZR_EXPORT void SM_lprint_top_allocators(SM_type_t type);
ZR_EXPORT void SM_print_top_allocators_in_area(int area);
ZR_EXPORT void SM_lprint_top_allocators_in_area(int area);
/* At most 200 sites of area 0, with the transient bytes in use. */
ZR_EXPORT void SM_print_top_transient_users(int n);

ZR_END_C

#endif
