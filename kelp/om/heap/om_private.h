// Room kelp/om/heap/ of the object manager: the object heap and objects, the world record,
// traversal, undo marks, deletion and unloading, leak tracking, the function registry, error codes.
#ifndef KELP_OM_OM_PRIVATE_H
#define KELP_OM_OM_PRIVATE_H

/* Inside the library only: the object heap's record and layout, the hooks through which it asks
   about classes and undo marks, and the module-private entry points. */

#include <stddef.h>
#include <stdint.h>

#include "kelp/om/om.h"
#include "kelp/sm/bsm.h"

/* Codes the heap and the registry raise. */
#define OM__code_heap_corrupt 580011
#define OM__code_out_of_space 580012
#define OM__code_inconsistent_function 580075
#define OM__code_not_initialised 580076
#define OM__code_no_rollback_space 580077
#define OM__code_function_name_too_long 580081
#define OM__code_function_not_declared 580124
#define OM__code_free_locked 580126
#define OM__code_already_free 580129
#define OM__code_bad_alloc_size 580504
#define OM__code_bad_check_pointer 580015

/* Bits of om_flags that undo marks and traversals own; the heap only clears or sets them. */
#define OM__traversal_mark_flag 0x0001
#define OM__logged_flag 0x0004
#define OM__allocated_in_mark_flag 0x0008
#define OM__watched_flag 0x0400

ZR_BEGIN_C

/* A free block, and a free cell up to its links. The size is repeated in the block's last four
   bytes, which a following block reaches when its OM_prev_block_is_free_flag is set. */
typedef struct OM__free_block_s {
  int16_t isa;
  uint16_t om_flags;
  struct OM__free_block_s* next;
  struct OM__free_block_s* prev;
  int32_t size;
} OM__free_block_s;

/* Object alignment and offset of the first block in a chunk. */
#define OM__ALIGNMENT 8
/* The guard word at offset 4 of every object chunk. */
#define OM__CHUNK_GUARD (-765432)
/* Bytes of a free block that hold its fields: the boundary tag may follow at once. */
#define OM__FREE_BLOCK_FIELDS (offsetof(OM__free_block_s, size) + sizeof(int32_t))
/* The smallest block: the fields of a free block and its boundary tag. */
#define OM__MIN_BLOCK (((OM__FREE_BLOCK_FIELDS + sizeof(int32_t)) + 7) & ~(size_t)7)
/* A cell holds either cell class. */
#define OM__CELL_SIZE                                                                          \
  (((sizeof(OM_stub_s) > sizeof(OM_stub_reference_s) ? sizeof(OM_stub_s)                       \
                                                      : sizeof(OM_stub_reference_s)) +         \
    7) &                                                                                       \
   ~(size_t)7)
#define OM__CELL_CHUNK_SIZE 131072
#define OM__CELLS_PER_CHUNK (OM__CELL_CHUNK_SIZE / OM__CELL_SIZE)
/* Bytes of a chunk outside its blocks: the first block's offset and the end block. */
#define OM__CHUNK_OVERHEAD 12
#define OM__N_FREE_LISTS 35
#define OM__SMALL_LIST_MAX 32    /* lists up to here hold one size each, 8 times the index */
#define OM__MEDIUM_BLOCK_MAX 65536 /* largest block of list 33 */

/* A chunk's free map holds a bit per 8-byte unit of an object chunk, or per cell of a cell
   chunk, set while that unit or cell is free. */
typedef struct OM__chunk_s {
  uintptr_t start;
  size_t size;
  uint64_t* free_map;
} OM__chunk_s;

/* Chunks sorted by start address. */
typedef struct OM__chunk_table_s {
  OM__chunk_s* entries;
  size_t total; /* bytes */
  int count;
  int capacity;
} OM__chunk_table_s;

typedef struct OM__heap_s {
  bool initialised;
  int main_pool;
  int rollback_pool;
  OM__free_block_s free_lists[OM__N_FREE_LISTS]; /* sentinels */
  OM__free_block_s cell_free_list;              /* sentinel */
  OM__chunk_table_s cell_chunks;
  OM__chunk_table_s object_chunks;
  uint64_t requested_bytes;
  uint64_t held_bytes;
  uint64_t n_allocs;
  uint64_t n_frees;
  uint64_t n_cell_allocs;
  uint64_t n_cell_frees;
  int n_marks_set;
  int n_rollbacks;
  int alignment;
  unsigned oom_handle;
  bool oom_registered;
} OM__heap_s;

/* The one heap; zeroed by the boot. */
extern OM__heap_s OM__heap;

/* ---- Boot and shutdown (called by the object manager's boot and shutdown) ---- */

void OM__boot_heap(void);
void OM__shutdown_heap(void);
void OM__init_function_registry(void);
void OM__exit_function_registry(void);
/* The function that names declared without a function stand for. */
OM_function_fn_t OM__function_placeholder(void);
/* Whether name is the name of a registry entry, by address: a function value of a damaged
   object may hold any pointer, which is never read unless it is one of these. */
bool OM__is_registered_function_name(const char* name);

/* The families of two-function hash sets and the roles their four functions play. A set read
   from a file names its functions; it is given them only when all four serve one family, each
   in its own role, so that no function is called on values of another type. A name may serve
   several families and several roles. */
typedef enum OM__function_family_e {
  OM__family_host = 0, /* everything declared through OM_declare_function, in any role */
  OM__family_class_names,
  OM__family_attribute_names,
  OM__family_schema_names,
  OM__family_strings,
  OM__family_utf8_strings,
  OM__family_tag_sets,
  OM__family_identity_sets,
  OM__family_file_histories,
  OM__family_count
} OM__function_family_t;

typedef enum OM__function_role_e {
  OM__role_lookup_compare = 0,
  OM__role_object_compare,
  OM__role_key_hash,
  OM__role_object_hash,
  OM__role_count
} OM__function_role_t;

/* Declares as OM_declare_function does, and lets the name serve the family in the role. */
const char* OM__declare_family_function(const char* name, OM_function_fn_t fn,
                                        OM__function_family_t family, OM__function_role_t role);
/* The same, as the function value that a set made by the system holds. */
OM_function_s OM__family_function(const char* name, void (*fn)(void), OM__function_family_t family,
                                  OM__function_role_t role);
/* The function of the name when it is declared and serves the family in the role; else null. */
OM_function_fn_t OM__lookup_family_function(const char* name, OM__function_family_t family,
                                            OM__function_role_t role);
/* The families (bit 1 << family) that all four names serve, each in the role of its place
   (lookup compare, object compare, key hash, object hash); 0 when none, or a name is null or
   not declared. */
uint32_t OM__function_families_of(const char* const names[OM__role_count]);

/* ---- Allocation ---- */

void* OM__alloc(OM__heap_s* area, int n);
void* OM__alloc_in_main_area(int n);
OM_object_s* OM__alloc_cell(int class_id);
void OM__free(void* object, int n, bool rolling_back);
bool OM__is_in_stub_space(const void* p);
/* True when p is where an object header may stand inside the heap's storage, so that its
   class id and flags can be read, whatever they hold: in a cell, or in an object chunk outside
   free blocks or at a free block's own start. */
bool OM__heap_header_readable(const void* p);
/* True when p lies where a live object could begin (aligned in a chunk, outside free memory),
   whatever its class id says: its header may be read, for a report of what is wrong with it. */
bool OM__lies_at_object_place(const void* p);
/* True when p lies in a free block of an object chunk (its header included) or in a free
   cell, as the chunk's free map records it. */
bool OM__lies_in_free_memory(const void* p);
/* How many of the n bytes from p a reader of a possibly damaged object may touch: those before
   the end of p's object chunk or cell and before the first free memory after p. A live block's
   end is known only from its own header, which damage may have changed; this is the bound that
   holds whatever the header says. 0 outside the heap and in free memory. */
size_t OM__readable_heap_bytes(const void* p, size_t n);
unsigned OM__free_block_size(const OM_object_s* block);
/* Returns every chunk that holds nothing, and the cell chunks when no cell is live. */
void OM__trim_storage(void);
/* Raises 580011 (or the internal errors) when the block at p is damaged. */
void OM__check_block(const void* p);
void OM__init_object_iterator(OM_object_iterator_s* iterator, OM_type_t type, OM_state_t state);
OM_object_s* OM__next_object_iterator(OM_object_iterator_s* iterator);
/* The heap's out-of-memory report, registered with the block storage manager at boot. */
void OM__out_of_memory_dump(BSM_out_of_memory_info_t* info);

/* ---- What the heap asks about classes ----

   The class records do not exist yet; one table answers for them, and tests install classes of
   their own. */
typedef struct OM__class_hooks_s {
  /* A class record exists for the id. */
  bool (*valid_class)(int class_id);
  /* The class may have instances. */
  bool (*instantiable)(int class_id);
  /* Class ids from 0 below this bound may appear in the heap. */
  int (*class_id_limit)(void);
  /* The size of an object that is not a cell. */
  int (*sizeof_object)(const OM_object_s* object);
  /* Ids of the two cell classes. */
  int stub_class;
  int stub_reference_class;
} OM__class_hooks_s;

/* Installs hooks (null: the answers of the world's class records) and returns the previous
   ones. */
const OM__class_hooks_s* OM__set_class_hooks(const OM__class_hooks_s* hooks);
const OM__class_hooks_s* OM__ask_class_hooks(void);
/* The object's size in bytes; a cell's is the cell size. */
int OM__sizeof_object(const OM_object_s* object);
/* Whether the world object exists: until it does, running out of memory is severe. */
bool OM__world_exists(void);

/* ---- Undo marks ----

   No undo mark exists yet; these are where the heap tells the current mark what it did. */
/* True while the heap is booted in the running storage manager. */
bool OM__heap_is_running(void);
/* Undo marks that exist now. */
int OM__count_marks(void);
/* Re-creating freed objects at their old addresses during a roll-back: begin indexes the free
   blocks by address, with room for up to n re-created objects; OM__force_alloc cuts the block or
   cell at the address out of free memory, and end drops the index. */
void OM__force_alloc_begin(int n);
void OM__force_alloc(OM_object_s* at, int n, bool cell);
void OM__force_alloc_end(void);
/* Boot and shutdown of the undo marks, from the heap's. */
void OM__boot_marks(void);
void OM__shutdown_marks(void);
/* True while an undo mark is current. */
bool OM__mark_is_current(void);
/* Records a block or cell taken under the current mark; false when the mark cannot. */
bool OM__mark_record_alloc(OM_object_s* object, int n);
/* The heap's allocation, on a running heap: records the block or cell in the current mark.
   0 when no mark is current, 1 when it was recorded, -1 when the mark has no space for it. */
int OM__mark_note_alloc(OM_object_s* object);
/* Records an object freed under the current mark (not during a roll-back). */
void OM__mark_record_free(OM_object_s* object, int n);
/* Reserves rollback space for the main pool's new size; false when refused. */
bool OM__mark_reserve_rollback(void);
/* Cuts the rollback pool back to its allowance. */
void OM__mark_trim_rollback(void);

ZR_END_C

#endif
