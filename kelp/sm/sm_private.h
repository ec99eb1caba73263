#ifndef KELP_SM_SM_PRIVATE_H
#define KELP_SM_SM_PRIVATE_H

/* Inside the library only: the storage manager's block format, area records, validation and
   block walk, shared by its sources (and the marks) and reachable from the tests.

   Block format. Size words, trailers and chunk markers are 32-bit words; links are pointers.
   For a request of u bytes in an area with link bytes L (area 0: two pointers, others: 0) the
   stored length is n = u + L and the block size R = n + 8 rounded up to 8, at least
   SM__MIN_BLOCK. Relative to the caller's pointer p (8-byte aligned):
     p - 4            size word: -n allocated, R - 8 free
     p .. p + u - 1   the caller's bytes, then R - n - 8 pad bytes
     p + R - 8 - L    area 0: the link to the next newer transient block
     p + R - 8 - L/2  area 0: the link to the next older one
     p + R - 8        trailer: -345678 - area allocated, R - 8 free
     p + R - 4        the next block's size word, or the chunk end marker
   A free block keeps its free-list links at p (next) and p + sizeof(void*) (previous). A chunk
   (one block-storage block) holds the start marker, then blocks back to back, then the end
   marker in the last size-word slot. */

#include <stddef.h>
#include <stdint.h>

#include "kelp/rsrctrk/rsrctrk.h"
#include "kelp/sm/bsm_private.h"
#include "kelp/sm/sm.h"

#define SM__LINK_BYTES (2 * sizeof(void*))    /* L of area 0 */
#define SM__MIN_BLOCK (8 + 2 * sizeof(void*)) /* M */
#define SM__TRAILER_BASE (-345678)
#define SM__CHUNK_MARKER (-234567)
#define SM__N_LISTS 34
#define SM__BIG_LIST 33
#define SM__EXACT_LISTS 33 /* lists below this hold blocks of one size */
#define SM__MAX_REQUEST 0x80000000u
#define SM__FILL_NEW 0xF5
#define SM__FILL_FREED 0xF9
#define SM__FILL_PAD 0x55

/* Validation acceptance bits. */
#define SM__ACCEPT_FREE 1
#define SM__ACCEPT_ALLOCATED 2
#define SM__ADDRESS_IS_901 4

ZR_BEGIN_C

typedef struct SM__list_head_s {
  void* next;
  void* prev;
} SM__list_head_s;

/* A search aid for list 33 like nonempty: no block of size word absent is on it (0: nothing
   known). Learnt by seeing the whole list, forgotten when a block of that size joins it. The
   rest decides when a failing exact search earns a walk of the whole list. */
typedef struct SM__big_aid_s {
  uint32_t absent;
  uint32_t missed;     /* size word of the last exact search that failed on a long list */
  uint32_t misses;     /* failed searches for missed in a row */
  uint32_t walk_after; /* failed searches in a row that earn a walk (below 2: 2) */
  uint64_t walked;     /* blocks seen by the walk that learnt absent */
  uint64_t skipped;    /* exact searches skipped since */
  /* The first clear blocks of list 33 have no size word clear_size (clear_size means nothing
     while clear is 0): an exact search for it that could only look at those fails unseen. A
     failed search of a long list sets the run to the blocks it saw; every block that leaves
     the list takes one off, every one that enters adds one (one of that size ends the run
     there). */
  uint32_t clear_size;
  uint64_t clear;
} SM__big_aid_s;

typedef struct SM__area_s {
  SM__list_head_s* heads; /* SM__N_LISTS circular lists */
  uint64_t max_requested; /* peak of requested */
  uint64_t requested;     /* bytes callers asked for, in live blocks */
  uint64_t block_bytes;   /* full block sizes of live blocks */
  uint64_t allocs;
  uint64_t frees;
  int pool;
  int link_bytes;
  int id;
  size_t min_chunk;
  size_t cur_chunk;
  uint64_t kept_chunks;
  bool in_use;
  bool transient;
  bool general_free;
  bool tracking_allowed;
  RSRCTRK_pool_struct_s* tracking;
  uint64_t nonempty; /* bit k: list k holds blocks (a search aid; the lists are the truth) */
  SM__big_aid_s big;
  /* Taken by a creation under way, not in use yet: a handler that creates an area meanwhile
     takes another slot. */
  bool reserved;
} SM__area_s;

typedef struct SM__options_s {
  bool check;
  bool pad;
  bool fill;
  int tracking; /* -1 unchanged, 0 stop, 1 start tracking of area 0 */
} SM__options_s;

/* Module state that the marks share. */
extern void* SM__newest_mark;
extern int SM__mark_counter;

bool SM__is_started(void);
bool SM__ask_start_failed(void);
/* Counts the storage manager's runs (first starts that succeeded); 0 before the first. */
unsigned SM__ask_session(void);
/* The handler that SM_init_module installs (it raises every report). */
SM_error_handler_t SM__ask_system_error_handler(void);

/* The record of a used area, or null (no report). */
SM__area_s* SM__ask_area_record(int area);
int SM__ask_area_count(void);
/* The used area whose pool is pool, or -1. */
int SM__area_of_pool(int pool);
/* The newest block of the transient chain, or null. */
void* SM__ask_transient_head(void);
void* SM__ask_newer(const void* p);
void* SM__ask_older(const void* p);
/* Moves transient block p next to transient block target in the chain: on its newer side, or
   with newer_side false on its older side. No checks. */
void SM__chain_move(void* p, void* target, bool newer_side);
/* Calls the error handler (915 and 916 go to standard error without one). */
void SM__report(int code, const void* address, int value);
int SM__ask_option_flags(void); /* bit 0 check, 1 pad, 2 fill */

/* The block size for a stored length n. */
size_t SM__block_size(size_t n);

/* SM_OPTIONS, applied to the flags given. */
void SM__parse_options(const char* text, SM__options_s* options);

/* Validation of one block with acceptance bits: 0 or the code reported. */
int SM__validate_block(const void* p, unsigned bits);

/* The block walk over the chosen areas, chunk by chunk in address order. */
typedef struct SM__walk_s {
  int area; /* a single area, or -2 for the areas of the type */
  SM_type_t type;
  SM_state_t state;
  int current_area;
  BSM_pool_iterator_s it;
  char* p;         /* the next block's pointer in the current chunk, null before one */
  char* chunk_end; /* end of the current chunk */
  bool done;
  bool damaged; /* a size word led outside its chunk */
} SM__walk_s;
/* 0, or 909 / 912 (reported) for a bad type or state. */
int SM__walk_start(SM__walk_s* walk, int area, SM_type_t type, SM_state_t state);
/* The next block whose state matches, or null at the end. */
void* SM__walk_next(SM__walk_s* walk);

/* The out-of-memory report: whether this failure also gets the storage manager's statistics
   (once per run, not for large requests, not for a low-memory refusal). */
bool SM__oom_report_wants_details(const BSM_out_of_memory_info_t* info);
/* The statistics part of SM_custom_print_statistics, without the histograms. */
void SM__custom_print_statistics_part(FILE* file, BSM_print_fn_t print);

ZR_END_C

#ifdef __cplusplus
/* The one rule for a module that keeps storage-manager memory across calls (a table, a list,
   an area): a stop of the storage manager releases everything of its run, whichever module
   stops it last, so the module takes that memory under an SM__Hold, which records the run.
   On its first use in a later run, or while none runs, lapsed() answers true and the module
   starts afresh: it forgets what it kept without reading or freeing it. A module whose rules
   require a new start answers its "not initialised" error while current() is false instead. */
class SM__Hold {
 public:
  /* Whether memory taken under this hold belongs to the running storage manager. */
  bool current() const {
    return m_session != 0 && SM__is_started() && m_session == SM__ask_session();
  }
  /* Whether memory was taken under this hold in a run that has ended. */
  bool lapsed() const { return m_session != 0 && !current(); }
  /* Records the running storage manager's run; call it on taking memory from it. */
  void take() { m_session = SM__is_started() ? SM__ask_session() : 0; }
  /* The module keeps nothing of the storage manager's any more. */
  void drop() { m_session = 0; }

 private:
  unsigned m_session = 0;
};

/* Process-wide tables of the system services (the error module's decoder ranges, the
   callback tables) live in the persistent area while the storage manager runs, else on the
   C++ heap. Never null for a running manager: a failure is raised by the system's handler.
   A table taken from the storage manager is taken under the owner's hold. A table of an
   earlier run of the storage manager is not freed again: it went with its area. */
void* SM__alloc_system_table(size_t size, SM__Hold* owner);
void SM__free_system_table(void* table);
/* Starting afresh: frees the owner's tables that are still there, forgets the others, and
   drops the hold. */
void SM__drop_system_tables(SM__Hold* owner);
#endif

#endif
