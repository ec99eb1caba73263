#ifndef KELP_UNDO_UNDO_H
#define KELP_UNDO_UNDO_H

/* Undo: markpoints and the records that take changes back.

   A caller sets a markpoint; every module that then changes undoable memory registers a record
   with the current context (a handler, a copy of the bytes it is about to overwrite, a checker,
   a delayed call, a database handler). Rolling back to the markpoint runs the records newest
   first; forgetting it makes the changes permanent, or hands the records on to the next older
   markpoint. Everything the module keeps lies in the "UNDO area".

   Misuse never raises: it is reported through the error routine (when one is set) and the call
   returns its documented value. An error raised by a record's function or remover is caught and
   handed to the error handler, whose answer 1 lets the run go on. An escape is thrown on, but
   the module is left usable: not backing, and with a consistent ring. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Return codes of the roll-back family (no decoder table: callers test the numbers). */
#define UNDO_code_bad_markpoint 420001       /* the markpoint cannot be used */
#define UNDO_code_checker_refused 420002     /* a checker refused; the reason is its result */
#define UNDO_code_database_refused 420003    /* the database routine refused */
#define UNDO_code_backing_failed 420004      /* already backing, or an error not absorbed */
#define UNDO_code_no_database_routine 420005 /* committed database handlers, no routine */

/* Contexts and the depth of the context stack. */
#define UNDO_MAX_CONTEXTS 3
#define UNDO_CONTEXT_STACK_SIZE 32
/* The markpoint limit of a new context. */
#define UNDO_DEFAULT_MARKPOINT_LIMIT 10

ZR_BEGIN_C

typedef enum UNDO_record_kind_e {
  UNDO_record_handler = 0,
  UNDO_record_db_handler = 1,
  UNDO_record_db_abort_handler = 2,
  UNDO_record_delayed_call = 3,
  UNDO_record_checker = 4,
  UNDO_record_absolute_handler = 5,
  UNDO_record_absolute_checker = 6
} UNDO_record_kind_t;

typedef void (*UNDO_error_routine_t)(char* message);
typedef int (*UNDO_error_handler_t)(int code);
typedef bool (*UNDO_database_routine_t)(bool (*run)(void));

/* Module and contexts. The start also starts the storage manager (without an error handler). */
ZR_EXPORT void UNDO_init_module(void);
ZR_EXPORT void UNDO_exit_module(void);
/* -1 when all three contexts are in use. */
ZR_EXPORT int UNDO_create_context(void);
ZR_EXPORT void UNDO_push_context(int context);
ZR_EXPORT void UNDO_pop_context(void);
ZR_EXPORT void UNDO_forget_context(int context);

/* Hooks; each returns the previous one (null, and nothing changes, while backing). */
ZR_EXPORT UNDO_error_routine_t UNDO_change_error_routine(UNDO_error_routine_t routine);
ZR_EXPORT UNDO_error_handler_t UNDO_change_error_handler(UNDO_error_handler_t handler);
ZR_EXPORT UNDO_database_routine_t UNDO_change_database_routine(UNDO_database_routine_t routine);

/* Markpoints of the current context. */
ZR_EXPORT int UNDO_set_markpoint(void);
ZR_EXPORT int UNDO_forget_markpoint(int id);
ZR_EXPORT int UNDO_to_markpoint(int id, void* (**function)(void), void** reason);
ZR_EXPORT int UNDO_to_after_markpoint(int id, void* (**function)(void), void** reason);
ZR_EXPORT int UNDO_could_i_go_to_markpoint(int id, void* (**function)(void), void** reason);
ZR_EXPORT bool UNDO_sure_to_go_to_markpoint(int id);
ZR_EXPORT int UNDO_set_markpoint_limit(int limit);
ZR_EXPORT int UNDO_ask_markpoint_limit(void);
ZR_EXPORT int UNDO_ask_markpoint_count(void);
ZR_EXPORT int UNDO_ask_latest_markpoint(void);
ZR_EXPORT bool UNDO_ask_markpoint_exists(int id);
/* Newest first; both arrays are transient blocks (SM_alloc) that the caller frees. The names
   are the markpoints' own strings. */
ZR_EXPORT void UNDO_ask_available_markpoints(int* count, int** ids, char*** names);
ZR_EXPORT void UNDO_set_markpoint_name(const char* name);
ZR_EXPORT void UNDO_reset_markpoint_name(const char* name);
ZR_EXPORT bool UNDO_ask_am_i_at_markpoint(void);
ZR_EXPORT bool UNDO_is_backing(void);
ZR_EXPORT void UNDO_who_was_responsible(void* (**caller)(void));

/* Records. The remover may be null; SM_free is accepted as remover for a persistent block. */
ZR_EXPORT void UNDO_set_handler(void* data, void (*function)(void*), void (*remover)(void*));
ZR_EXPORT void UNDO_set_db_handler(void* data, void* (*function)(void*), void (*remover)(void*));
ZR_EXPORT void UNDO_set_db_abort_handler(void* data, void* (*function)(void*),
                                         void (*remover)(void*));
ZR_EXPORT void UNDO_set_delayed_call(void* data, void (*function)(void*), void (*remover)(void*));
ZR_EXPORT void UNDO_set_checker(void* data, void* (*function)(void*), void (*remover)(void*));
ZR_EXPORT void UNDO_set_absolute_handler(void* data, void (*function)(void*),
                                         void (*remover)(void*));
ZR_EXPORT void UNDO_set_absolute_checker(void* data, void* (*function)(void*),
                                         void (*remover)(void*));

/* Copy-before-write: a roll back restores the length bytes at address. A null address or a
   length of 0 or less saves nothing and is reported. */
ZR_EXPORT void UNDO_save_bytes(void* address, int length);

/* Database handlers are committed or cancelled as a group. */
ZR_EXPORT void UNDO_commit_db_handlers(void);
ZR_EXPORT void UNDO_cancel_db_handlers(void);
ZR_EXPORT void UNDO_assert_no_uncommitted_db(void);

ZR_END_C

#endif
