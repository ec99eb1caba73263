#ifndef KELP_RDEBUG_RDEBUG_H
#define KELP_RDEBUG_RDEBUG_H

/* Debug tokens: named on/off switches that modules consult before writing diagnostics or
   running costly checks. They exist only at checking level 1 or more, or, for the tokens whose
   names begin with "performance", under performance checking; a customer run asks nothing of
   the table. A developer switches tokens on by listing them, separated by blanks or commas, in
   the environment variable ZRII_DEBUG. */

#include "kelp/zr_export.h"

#define RDEBUG_OFF 0
#define RDEBUG_ON 1
/* The answer for a token that is inactive, or asked before any token was switched on. */
#define RDEBUG_INACTIVE 2

ZR_BEGIN_C

/* Starts the module once per run of the storage manager, and only when checking or
   performance checking is on: creates the token table, registers the built-in tokens and
   switches on those that ZRII_DEBUG names. */
ZR_EXPORT void RDEBUG_init_module(void);
/* Keeps list for later registrations and switches on (registering them first) the tokens it
   names. NULL does nothing. */
ZR_EXPORT void RDEBUG_init_debug_flags(const char* list);
/* Registers an active token, off unless the kept lists name it. NULL does nothing. */
ZR_EXPORT void RDEBUG_register_token(const char* name);
/* value must be RDEBUG_ON or RDEBUG_OFF; an unregistered token raises 1470004. */
ZR_EXPORT void RDEBUG_set_flag(const char* name, int value);
/* RDEBUG_ON, RDEBUG_OFF, or RDEBUG_INACTIVE for an inactive token and for every token while
   none has been switched on. An unregistered token is RDEBUG_INACTIVE when quiet is non-zero,
   else an internal error. Callers compare the answer with RDEBUG_ON. */
ZR_EXPORT int RDEBUG_ask_flag(const char* name, char quiet);
/* The names of the registered tokens whose value is value, in case-insensitive order: *list
   becomes one transient block of the name pointers followed by the names; the result is the
   count. A count of 0 still gives a block when tokens are registered; NULL only when checking
   is off or no token is registered. Free it with RDEBUG_free_list. */
ZR_EXPORT int RDEBUG_get_list(char*** list, int value);
ZR_EXPORT void RDEBUG_free_list(char*** list);
/* 1 when ZRII_DEBUG holds "RT_HASH" (read once), anything else when hash debugging is off. */
ZR_EXPORT int RDEBUG_ask_hash_debug(void);

ZR_END_C

#endif
