#ifndef KELP_CALLBACK_CALLBACK_H
#define KELP_CALLBACK_CALLBACK_H

/* Named callback reasons.

   One module announces an event and any number of others react to it without knowing each
   other: the announcing module adds a reason by name and gets its number, the others register
   functions with data of their own for that number, and the announcing module calls the list.
   Misuse raises an ordinary error (codes CALLBACK_error_base and up) and changes nothing.

   Changing a list while it is called is safe:
   - a registration removed during CALLBACK_call_list (by CALLBACK_remove_function,
     CALLBACK_remove_function_udata, CALLBACK_remove_reason or CALLBACK_exit) is not called
     afterwards in that call; its memory is given back when the outermost CALLBACK_call_list
     returns, so the call never touches freed memory;
   - a registration added during the call is first called by the next call of the list. */

#include "kelp/zr_export.h"

#define CALLBACK_error_base 750000
#define CALLBACK_error_count 5000
#define CALLBACK_err_name_too_long 750000
#define CALLBACK_err_empty_name 750001
#define CALLBACK_err_name_in_use 750002
#define CALLBACK_err_invalid_reason 750003
#define CALLBACK_err_reason_removed 750004
#define CALLBACK_err_null_function 750005
#define CALLBACK_err_invalid_registration 750006
#define CALLBACK_err_corrupt_registration 750007
#define CALLBACK_err_reason_not_available 750008

/* Longest reason name, without the terminator. */
#define CALLBACK_MAX_NAME 31

ZR_BEGIN_C

typedef void (*CALLBACK_fn_t)(int reason, const void* call_data, void* user_data);

/* One registration. The list of a reason starts with the newest. */
typedef struct CALLBACK_registered_fn_s {
  CALLBACK_fn_t function;
  void* user_data;
  struct CALLBACK_registered_fn_s* next; /* the registration made before this one */
  int reason_number;
} CALLBACK_registered_fn_s;

/* Registers the error table; later calls do nothing. */
ZR_EXPORT void CALLBACK_init(void);
/* Frees every reason and registration and removes the error table. */
ZR_EXPORT void CALLBACK_exit(void);

/* A new reason's number (from 1), or the old number of a removed reason of that name, which
   comes back without registrations. */
ZR_EXPORT int CALLBACK_add_reason(const char* name);
/* Frees the reason's registrations; the name keeps its number. */
ZR_EXPORT void CALLBACK_remove_reason(int reason);
/* The number of the reason with that name, removed or not; 0 when there is none. */
ZR_EXPORT int CALLBACK_ask_reason_number(const char* name);
/* Copies the name into buffer, which holds CALLBACK_MAX_NAME + 1 bytes; returns buffer. */
ZR_EXPORT char* CALLBACK_ask_reason_name(int reason, char* buffer);

/* The same function and data may be registered more than once. */
ZR_EXPORT CALLBACK_registered_fn_s* CALLBACK_add_function(int reason, CALLBACK_fn_t fn,
                                                          void* user_data);
/* Nothing for NULL. */
ZR_EXPORT void CALLBACK_remove_function(CALLBACK_registered_fn_s* registration);
/* Removes the newest registration of fn with user_data; nothing when there is none. */
ZR_EXPORT void CALLBACK_remove_function_udata(int reason, CALLBACK_fn_t fn, void* user_data);

/* Calls every registration of the reason with (reason, call_data, its user data), the oldest
   first. A function that raises ends the call. */
ZR_EXPORT void CALLBACK_call_list(int reason, const void* call_data);

ZR_END_C

#endif
