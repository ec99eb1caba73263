#ifndef KELP_UNDO_UNDO_PRIVATE_H
#define KELP_UNDO_UNDO_PRIVATE_H

/* Inside the library only: the undo module's structures and state, shared by its sources and
   reachable from its tests. */

#include <stddef.h>

#include "kelp/undo/undo.h"

#define UNDO_SAVED_BYTES_BUCKETS 1024

ZR_BEGIN_C

/* Any function; cast back to the kind's own type before a call. */
typedef void (*UNDO__fn_t)(void);

typedef struct UNDO_record_s {
  struct UNDO_record_s* next; /* next older record */
  struct UNDO_record_s* prev; /* next newer record */
  UNDO__fn_t function;
  void (*remover)(void*);
  void* data;
  UNDO_record_kind_t kind;
  void* caller; /* code address of the registration's caller, or null */
} UNDO_record_s;

typedef struct UNDO_markpoint_s {
  int id; /* -1: a free slot */
  char* name;
  UNDO_record_s* records; /* newest first */
  struct UNDO_markpoint_s* older;
  struct UNDO_markpoint_s* newer;
} UNDO_markpoint_s;

/* The saved bytes follow the header directly, at (char*)block + sizeof(UNDO_saved_bytes_s). */
typedef struct UNDO_saved_bytes_s {
  void* address;
  struct UNDO_saved_bytes_s* older_save;
  struct UNDO_saved_bytes_s* next; /* in the bucket's chain */
  int length;
  int markpoint_id;
} UNDO_saved_bytes_s;

typedef struct UNDO_context_s {
  UNDO_markpoint_s* latest;
  int markpoint_limit; /* -1: not in use */
  int slot_count;
  int last_id;
  void* database_result;
  int target_id;
  UNDO_markpoint_s* current_slot;
  UNDO_record_s* current_record;
  bool backing;
  UNDO_record_s* pending_db_handlers; /* newest first */
  UNDO_record_s* db_abort_handlers;   /* newest first */
  UNDO_database_routine_t database_routine;
  UNDO_saved_bytes_s* saved_bytes[UNDO_SAVED_BYTES_BUCKETS];
} UNDO_context_s;

typedef struct UNDO__module_s {
  UNDO_context_s contexts[UNDO_MAX_CONTEXTS];
  int contexts_created;
  int stack[UNDO_CONTEXT_STACK_SIZE];
  int stack_depth;
  UNDO_context_s* current_context;
  UNDO_error_routine_t error_routine;
  UNDO_error_handler_t error_handler;
  int start_count;
  int area;
  bool debugger_attached;
} UNDO__module_s;

extern UNDO__module_s UNDO__module;

/* Handed to the database routine during a roll back. */
bool UNDO__run_db_handlers(void);
/* The function and remover of saved-bytes records. */
void UNDO__restore_saved_bytes(void* block);
void UNDO__unhash_saved_bytes(void* block);

/* Shared by the module's sources. */
void UNDO__report(const char* message);
/* The error handler's answer for a code caught inside a run (the code without a handler). */
int UNDO__handle_error(int code);
void* UNDO__alloc(size_t size);
void UNDO__free(void* block);
/* Whether the context has a live markpoint to record into. */
bool UNDO__has_live_markpoint(const UNDO_context_s* context);
/* Discards a detached list for good, oldest first, with the context backing. An error that the
   handler does not absorb abandons the rest, which is then freed without running. */
void UNDO__flush_list(UNDO_context_s* context, UNDO_record_s* list);
/* Frees a detached list without running anything (saved-bytes blocks leave their table). */
void UNDO__abandon_list(UNDO_record_s* list);
/* Takes a saved-bytes block out of whichever context's table holds it; false when none does. */
bool UNDO__unhash_block(UNDO_saved_bytes_s* block);
/* Calls a record's function by its kind; null for the kinds whose function returns nothing. */
void* UNDO__call_function(const UNDO_record_s* record);
/* The oldest record of a list, or null. */
UNDO_record_s* UNDO__list_tail(UNDO_record_s* list);
/* Forgetting markpoint M into the older markpoint O: M's saved bytes that O holds already are
   dropped from *list, the others are relabelled as O's. */
void UNDO__reconcile_saved_bytes(UNDO_record_s** list, const UNDO_markpoint_s* older);

/* The message of UNDO_assert_no_uncommitted_db, cut to size by design. */
void UNDO__format_uncommitted_message(char* buffer, size_t size, const char* setter,
                                      const char* function);

/* The UNDO area (for the tests and benchmarks). */
int UNDO__ask_area(void);

ZR_END_C

/* Runs a record's function and/or remover, catching what they raise: true when nothing was
   raised (*result, when given, is the function's value), else false with *answer the error
   handler's answer. An escape is thrown on. */
bool UNDO__run_record(UNDO_record_s* record, bool function, bool remover, int* answer,
                      void** result = nullptr);

/* Sets a context backing for a scope; at the end, however it is left, the previous flag comes
   back and no record or slot is current any more. */
class UNDO__Backing {
 public:
  explicit UNDO__Backing(UNDO_context_s* context) : context_(context), previous_(context->backing) {
    context->backing = true;
  }
  ~UNDO__Backing() {
    context_->backing = previous_;
    context_->current_record = nullptr;
    context_->current_slot = nullptr;
  }
  UNDO__Backing(const UNDO__Backing&) = delete;
  UNDO__Backing& operator=(const UNDO__Backing&) = delete;

 private:
  UNDO_context_s* context_;
  bool previous_;
};

#endif
