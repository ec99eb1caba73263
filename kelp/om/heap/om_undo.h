#ifndef KELP_OM_OM_UNDO_H
#define KELP_OM_OM_UNDO_H

/* Inside the library only: the records of undo marks, laid out in the 16 KB rollback units of the
   "OM rollback data" pool, and the copy-before-write rule every writer of a field follows. */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kelp/om/heap/om_private.h"
#include "kelp/om/om.h"

/* Bits of om_flags that undo marks own beside those of om_private.h. */
#define OM__sm_copy_flag 0x0010
#define OM__alt_logged_flag 0x1000
#define OM__locked_flag OM_locked_flag

#define OM__code_sm_copy 580014
#define OM__code_path_limit 580045
#define OM__code_no_such_mark 580046
#define OM__code_deleted_object 580057
#define OM__code_locked_write 580125
#define OM__code_freed_write 580128
#define OM__code_force_alloc_small 580501
#define OM__code_force_alloc_missing 580502
#define OM__code_merge_corrupt 580503
#define OM__code_undo_corrupt 580504

ZR_BEGIN_C

/* Every unit of undo information is this long, and every record below fills one. */
#define OM__ROLLBACK_UNIT 16384
#define OM__N_ALLOC_TREES 1024
#define OM__N_LOG_TREES 512
/* The deepest AVL path an allocation tree may have, and the deepest red-black path. */
#define OM__AVL_PATH_MAX 50
#define OM__RB_PATH_MAX 129

/* Keys hide the address from a stray pointer scan; a pointer-wide pattern, so that every
   address maps to a distinct key. The freed allocation entry carries the pattern itself. */
#define OM__KEY_PATTERN ((uintptr_t)0xAAAAAAAAAAAAAAAAull)

/* Bits of a log entry's flags word; bits 3 and up hold the zero map's length in bytes. */
#define OM__LOG_FREED 0x1u
#define OM__LOG_CELL 0x2u
#define OM__LOG_RED 0x4u
#define OM__LOG_MAP_SHIFT 3

typedef struct OM__log_entry_s {
  struct OM__log_entry_s* left;
  struct OM__log_entry_s* right;
  uintptr_t key;
  uint32_t flags;
  uint32_t length; /* stored bytes: the zero map and the non-zero bytes, or the raw copy */
} OM__log_entry_s;

struct OM__alloc_block_s;

typedef struct OM__alloc_entry_s {
  struct OM__alloc_entry_s* left;
  struct OM__alloc_entry_s* right;
  uintptr_t key;
  uintptr_t block_and_balance; /* the entry's block; AVL balance in the two low bits */
} OM__alloc_entry_s;

typedef struct OM__alloc_block_head_s {
  struct OM__alloc_block_s* next;
  int32_t flagged; /* objects of this block whose flags come from the mark */
  int32_t used;
  /* To an entry's size: units start on a page, so no entry then lies across two cache lines and
     a walk down a tree touches one line a node. The unit holds as many entries either way. */
  unsigned char pad[sizeof(OM__alloc_entry_s) - sizeof(void*) - 2 * sizeof(int32_t)];
} OM__alloc_block_head_s;

#define OM__ALLOC_ENTRIES_PER_UNIT \
  ((OM__ROLLBACK_UNIT - sizeof(OM__alloc_block_head_s)) / sizeof(OM__alloc_entry_s))

typedef struct OM__alloc_block_s {
  OM__alloc_block_head_s head;
  OM__alloc_entry_s entries[OM__ALLOC_ENTRIES_PER_UNIT];
} OM__alloc_block_s;

typedef struct OM__log_block_head_s {
  struct OM__log_block_s* next;
  int64_t used;
} OM__log_block_head_s;

#define OM__LOG_ENTRIES_PER_UNIT \
  ((OM__ROLLBACK_UNIT - sizeof(OM__log_block_head_s)) / sizeof(OM__log_entry_s))

typedef struct OM__log_block_s {
  OM__log_block_head_s head;
  OM__log_entry_s entries[OM__LOG_ENTRIES_PER_UNIT];
} OM__log_block_s;

typedef struct OM__backup_block_head_s {
  struct OM__backup_block_s* next;
  uint64_t used;
} OM__backup_block_head_s;

#define OM__BACKUP_BYTES_PER_UNIT (OM__ROLLBACK_UNIT - sizeof(OM__backup_block_head_s))

typedef struct OM__backup_block_s {
  OM__backup_block_head_s head;
  unsigned char data[OM__BACKUP_BYTES_PER_UNIT];
} OM__backup_block_s;

/* The fixed fields of a mark record, before its inline log entries. */
typedef struct OM__mark_head_s {
  struct OM__mark_s* newer;
  struct OM__mark_s* older;
  OM__alloc_block_s* alloc_block; /* the block being filled; the chain starts with it */
  OM__alloc_entry_s* alloc_free;  /* freed entries, chained through left */
  OM__alloc_entry_s* alloc_trees[OM__N_ALLOC_TREES];
  OM__log_block_s* log_last;
  OM__log_block_s* log_first;
  OM__backup_block_s* backup_last;
  OM__backup_block_s* backup_first;
  OM__log_entry_s* log_trees[OM__N_LOG_TREES];
  int32_t units_held; /* the record and its log and backup units */
  int32_t alloc_units;
  int32_t n_alloc;
  int32_t n_flagged;
  int32_t n_live;
  int32_t n_freed;
  int32_t id;
  int32_t n_inline;
  uint64_t file_bytes; /* bytes of copies in the mark's file */
  bool unimportant;
  bool flags_current;
  bool compressed;
  bool notified;
  bool on_disk;     /* the mark keeps its copies in its file */
  bool file_exists; /* the mark's file has been created */
  bool dead;        /* removed, waiting to become the oldest to be discarded */
} OM__mark_head_s;

#define OM__INLINE_LOG_ENTRIES \
  ((OM__ROLLBACK_UNIT - sizeof(OM__mark_head_s)) / sizeof(OM__log_entry_s))

typedef struct OM__mark_s {
  OM__mark_head_s h;
  OM__log_entry_s inline_log[OM__INLINE_LOG_ENTRIES];
} OM__mark_s;

/* Copy-before-write: copies the object into the current mark before its first write there;
   returns 0. */
int OM__log(OM_object_s* object);

/* The test made before every write of an object's field. */
static inline OM_object_s* OM__log_if_unlogged(OM_object_s* object) {
  if ((object->om_flags & OM__logged_flag) == 0) OM__log(object);
  return object;
}

/* The handler a boot starts with: notes every action, refuses writes to locked and freed
   objects. */
OM_watch_handler_fn_t OM__default_watch_handler(void);
/* The handler told of watched objects now (the default one until one is set; null for none). */
OM_watch_handler_fn_t OM__watch_handler(void);

/* ---- For tests ---- */

/* The current mark, null when none; and a mark by id. */
OM__mark_s* OM__ask_current_mark(void);
OM__mark_s* OM__find_mark(int id);
/* The log entry of the object in the mark's log trees, null when none. */
OM__log_entry_s* OM__find_log_entry(OM__mark_s* mark, const void* object);
/* Copies the stored form of a log entry (in log order within its mark) to out, which holds
   entry->length bytes. */
void OM__read_stored_copy(OM__mark_s* mark, const OM__log_entry_s* entry, void* out);
/* The name of the mark's file; false when no directory could be had. */
bool OM__mark_file_name(const OM__mark_s* mark, char* out, size_t size);
/* The offset of the entry's stored copy among the mark's copies, in log order. */
uint64_t OM__stored_copy_offset(OM__mark_s* mark, const OM__log_entry_s* entry);
/* The private directory made for mark files, "" when none. */
const char* OM__ask_private_mark_directory(void);
/* Rollback units reserved and in use. */
int OM__ask_rollback_units_reserved(void);
/* What breaks the rules of the marks' allocation (AVL) and log (red-black) trees: key order,
   balance, colours, entry counts. 0 for sound trees. */
int OM__check_undo_trees(void);
/* The id the next mark placed gets less one. */
void OM__set_mark_id_counter(int id);
int OM__ask_rollback_units_in_use(void);

ZR_END_C

#endif
