#ifndef KELP_RSRCTRK_RSRCTRK_H
#define KELP_RSRCTRK_RSRCTRK_H

/* Resource tracking: per pool, the set of live resources (any addresses a module chooses) with
   the call stack at each one's registration. Everything of a pool lies in a storage area of its
   own ("RSRCTRK <name>", never tracked itself), so deleting the pool frees it all at once.

   An undoable pool records every change with the undo module: rolling back to a markpoint
   restores the pool as it was then. Misuse (a resource registered twice, any operation on a
   deleted pool) is an internal error. */

#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Longest pool name kept, and the deepest stack recorded. */
#define RSRCTRK_NAME_MAX 32
#define RSRCTRK_MAX_DEPTH 32

ZR_BEGIN_C

typedef struct RSRCTRK_pool_struct_s RSRCTRK_pool_struct_s;

typedef void (*RSRCTRK_resource_fn_t)(RSRCTRK_pool_struct_s* pool, const void* address, void* data);

/* depth: return addresses recorded per resource (above 32 taken as 32). The name is cut to 32
   characters. */
ZR_EXPORT RSRCTRK_pool_struct_s* RSRCTRK_create_pool(const char* name, bool undoable, int depth);
ZR_EXPORT void RSRCTRK_delete_pool(RSRCTRK_pool_struct_s* pool);
ZR_EXPORT void RSRCTRK_alloc_resource(RSRCTRK_pool_struct_s* pool, const void* address);
/* An address that is not live is ignored. */
ZR_EXPORT void RSRCTRK_free_resource(RSRCTRK_pool_struct_s* pool, const void* address);
ZR_EXPORT bool RSRCTRK_active_resource(RSRCTRK_pool_struct_s* pool, const void* address);
ZR_EXPORT void RSRCTRK_empty_pool(RSRCTRK_pool_struct_s* pool);
/* Bucket by bucket, each from its newest record; fn must not change the pool. */
ZR_EXPORT void RSRCTRK_for_all_live_resources(RSRCTRK_pool_struct_s* pool, RSRCTRK_resource_fn_t fn,
                                              void* data);
/* *text: the recorded stack, one line per return address ("function (file:line)"), in the
   pool's area (free it with SM_free); null when the address is not live. */
ZR_EXPORT void RSRCTRK_ask_creation_site(RSRCTRK_pool_struct_s* pool, const void* address,
                                         char** text);
ZR_EXPORT void RSRCTRK_print_live_resources(RSRCTRK_pool_struct_s* pool, FILE* file);

ZR_END_C

#endif
