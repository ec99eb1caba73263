#ifndef KELP_OM_OM_H
#define KELP_OM_OM_H

/* The object manager: the object heap every object lives in, and the registry that maps the
   names of functions stored in files to the functions of the running program. */

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/sm/bsm.h"
#include "kelp/zr_export.h"

ZR_BEGIN_C

/* ---- Objects ---- */

/* Class ids of blocks that are not objects. */
#define OM_not_in_use (-2)
#define OM_end_of_chunk (-3)

/* Bits of om_flags that the heap gives a meaning to. */
#define OM_prev_block_is_free_flag 0x8000
#define OM_locked_flag 0x0800 /* also set in every free block and free cell */
#define OM_cell_object_flag 0x0020

/* The header every object starts with. */
typedef struct OM_object_s {
  int16_t isa;
  uint16_t om_flags;
} OM_object_s;

typedef struct OM_file_history_s OM_file_history_s;
typedef struct OM_attribute_s OM_attribute_s;
typedef struct OM_method_descriptor_s OM_method_descriptor_s;
typedef struct OM_stub_reference_s OM_stub_reference_s;

/* A placeholder for an object that is not in memory (a cell object). */
typedef struct OM_stub_s {
  int16_t isa;
  uint16_t om_flags;
  OM_method_descriptor_s* om_method_descriptor;
  OM_object_s* root_object;
  int32_t save_label;
  uint32_t tag;
  struct OM_stub_s* next;
  struct OM_stub_s* prev;
  OM_stub_reference_s* referencers;
  int32_t object_class;
} OM_stub_s;

/* One field that points to a stub, a node of the stub's red-black tree (a cell object). */
struct OM_stub_reference_s {
  int16_t isa;
  uint16_t om_flags;
  OM_stub_reference_s* left;
  OM_stub_reference_s* right;
  OM_object_s* object;
  OM_file_history_s* file_ref_history;
  OM_attribute_s* attribute;
  OM_object_s* resolve_rule;
  int32_t offset;
  int32_t version;
};

ZR_END_C

#include "kelp/om/dictionary/om_meta.h"
#include "kelp/om/dictionary/om_schema.h"

ZR_BEGIN_C

/* ---- Object heap ---- */

typedef struct OM_statistics_s {
  uint64_t nbytes_in_use;        /* requested by live objects, live cells included */
  uint64_t nbytes_with_overhead; /* held by live objects after rounding, cells included */
  uint64_t nbytes_from_os;       /* held by the model-data pool */
  uint64_t n_allocs;
  uint64_t n_frees;
  int* object_counts; /* live instances per class id; null while no world exists */
  uint64_t nbytes_from_os_for_rollback;
  int n_rollmarks_set;
  int n_rollbacks_done;
  int n_rollbacks_possible; /* undo marks that exist now */
  int valid;                /* 1 once filled */
} OM_statistics_s;

typedef int OM_type_t;
/* What an object iterator yields: 0 live objects and cells, 1 free blocks and free cells,
   2 both. */
typedef int OM_state_t;

typedef struct OM_object_iterator_s {
  int pool;
  BSM_pool_iterator_s pool_iterator;
  OM_object_s* current; /* null before the first block of a chunk */
  OM_type_t type;
  OM_state_t state;
} OM_object_iterator_s;

/* True when p is a live object of an instantiable class, or a live stub or stub reference. */
ZR_EXPORT bool OM_valid_pointer(const void* p);
/* The bytes the object occupies in the heap. */
ZR_EXPORT int OM_ask_object_system_size(const OM_object_s* object);
ZR_EXPORT void OM_ask_statistics(OM_statistics_s* statistics);
/* Walks every object chunk and writes each inconsistency to the system log; returns how many it
   found. The hundredth raises 580011. */
ZR_EXPORT int OM_check_storage(void);

/* ---- Function registry ---- */

typedef void* (*OM_function_fn_t)(void);

/* A function value: the registered name and the function (null while not resolved). */
typedef struct OM_function_s {
  const char* name;
  OM_function_fn_t function;
} OM_function_s;

/* The array of function values (a variable-length array class). */
typedef struct OM_function_vla_s {
  int16_t isa;
  uint16_t om_flags;
  int32_t number_of_elements;
  OM_function_s values[];
} OM_function_vla_s;

/* Registers fn under name (at most 31 characters) and returns the registry's copy of the name;
   580075 when the name already stands for another function, 580081 for a long name. */
ZR_EXPORT const char* OM_declare_function(const char* name, OM_function_fn_t fn);
/* Null when the name is unknown or declared by name only. */
ZR_EXPORT OM_function_fn_t OM_lookup_function(const char* name);
/* 580124 when the name is unknown or declared by name only. */
ZR_EXPORT OM_function_s OM_lookup_function_t(const char* name);
/* The registry's one copy of the name, entered by name only when new. */
ZR_EXPORT const char* OM_lookup_unique_function_name(const char* name);

/* ---- Revision names ---- */

/* A file name may carry a revision: the leaf name, the separator "%MRN=", then the revision. */
ZR_EXPORT bool OM_has_mr_revision(const char* name);
/* A new transient copy of the separator; the caller frees it. */
ZR_EXPORT char* OM_ask_revision_separator(void);
/* A new transient copy of the name before the last separator (the whole name without one),
   and in *revision_out, when given, a new transient copy of what follows that separator (NULL
   without one). NULL for a NULL name. The caller frees both. */
ZR_EXPORT char* OM_ask_stripped_leaf_and_revision(const char* name, char** revision_out);
/* Decided at the first call and kept for the process: on when ZRII_ENABLE_MULTIREVS is set and
   ZRII_DISABLE_MULTIREVS is not; when on, the system log says so once. */
ZR_EXPORT bool OM_ask_multiple_revisions_supported(void);

/* ---- Undo marks ---- */

/* What a watched or locked object is going through. */
typedef enum OM_watch_action_e {
  OM_watch_write = 0,
  OM_watch_free = 1,
  OM_watch_roll_back = 2,
  OM_watch_roll_back_and_free = 3
} OM_watch_action_t;

typedef void (*OM_watch_handler_fn_t)(OM_object_s* object, OM_watch_action_t action);

/* Places a mark and returns its id (from 1 upwards). */
ZR_EXPORT int OM_place_undo_mark(void);
/* Rolls back to the state when the mark was placed and removes it and every newer mark; 0 is
   the current mark. False, changing nothing, when id names no live mark. */
ZR_EXPORT bool OM_undo(int id);
/* As OM_undo, but the mark stays, empty, as the current mark. */
ZR_EXPORT bool OM_undo_to_after_mark(int id);
/* Removes a mark without rolling back: what it recorded joins the next older mark. 580046 when
   id names no live mark. */
ZR_EXPORT void OM_remove_undo_mark(int id);
/* Returns the previous importance; an important mark is never dropped to make room. */
ZR_EXPORT bool OM_set_undo_mark_importance(int id, bool important);
ZR_EXPORT bool OM_ask_undo_mark_importance(int id);
ZR_EXPORT bool OM_is_valid_undo_mark(int id);
/* True with no mark, or when the current mark has recorded nothing. */
ZR_EXPORT bool OM_is_at_undo_mark(void);
/* The newest live mark, -1 when none. */
ZR_EXPORT int OM_ask_latest_undo_mark(void);
/* Whether copies taken from now on are compressed; returns the previous setting. Asked to
   compress under memory pressure, the mark moves its copies to a file of its own and answers true
   from then on. */
ZR_EXPORT bool OM_set_markpoint_compressed(int id, bool compress);
/* The directory of mark files (at most 220 characters); a "/" is appended when missing. Until a
   host sets one, mark files go to a private directory made for them, removed at shutdown. */
ZR_EXPORT void OM_set_markpoint_directory(const char* directory);
/* Tells every methodic object allocated in the mark, and not freed since, that an undo would take
   it away: public method 77 of its descriptor, once per object. A dead mark, or one told
   already, is left alone; a newer live mark that has freed objects is an internal error. 580046
   when id names no mark. */
ZR_EXPORT void OM_notify_on_undo_allocate(int id);

ZR_EXPORT void OM_lock_object(OM_object_s* object);
ZR_EXPORT void OM_unlock_object(OM_object_s* object);
ZR_EXPORT bool OM_is_object_locked(const OM_object_s* object);
ZR_EXPORT void OM_watch_object(OM_object_s* object);
ZR_EXPORT void OM_unwatch_object(OM_object_s* object);
ZR_EXPORT bool OM_is_object_watched(const OM_object_s* object);
/* Returns the previous handler; null is allowed and then nothing is called. */
ZR_EXPORT OM_watch_handler_fn_t OM_set_watch_handler(OM_watch_handler_fn_t handler);

ZR_END_C

#include "kelp/om/dictionary/om_class.h"
#include "kelp/om/dictionary/om_layout.h"
#include "kelp/om/heap/om_delete.h"
#include "kelp/om/access/om_opt_att.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/methods/om_descriptor.h"
#include "kelp/om/methods/om_methodic.h"
#include "kelp/om/dictionary/om_io.h"
#include "kelp/om/file/om_read.h"
#include "kelp/om/access/om_access.h"
#include "kelp/om/dictionary/om_class_queries.h"
#include "kelp/om/access/om_tag_access.h"
#include "kelp/om/refs/om_reference.h"
#include "kelp/om/refs/om_ref_handlers.h"
#include "kelp/om/maps/om_map.h"
#include "kelp/om/check/om_print.h"
#include "kelp/om/refs/om_special_tag.h"
#include "kelp/om/dictionary/om_schema_conversion.h"
#include "kelp/om/check/om_reports.h"

#endif
