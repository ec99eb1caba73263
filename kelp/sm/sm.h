#ifndef KELP_SM_SM_H
#define KELP_SM_SM_H

/* The storage manager: storage areas laid over block-storage pools. Area 0 is transient (its
   blocks are chained by age, so marks free them in groups), area 1 persistent, and further
   areas belong to the modules that create them. Whoever receives a block frees it.

   Failures are reported to the installed error handler (code, address, value), after which
   the operation returns null, -1 or nothing. The system's handler (SM_init_module) raises
   them, so to callers every failure is an error. */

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

/* Reports (the memory statistics write these; until then they write nothing). */
ZR_EXPORT void SM_custom_print_statistics(FILE* file, BSM_print_fn_t print);
ZR_EXPORT void SM_lprint_top_allocators_in_area(int area);

ZR_END_C

#endif
