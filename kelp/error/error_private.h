#ifndef KELP_ERROR_ERROR_PRIVATE_H
#define KELP_ERROR_ERROR_PRIVATE_H

/* Inside the library only: shared by the error module's sources and reachable from its tests.
   Nothing here is exported. */

#include <stdio.h>

#include "kelp/error/error.h"

ZR_BEGIN_C

/* Terminate and allocation-failure handlers. Install keeps the handlers found, restore puts them
   back; the error module's start and stop call the pair. Both may be called more than once. */
void ERROR__install_handlers(void);
void ERROR__restore_handlers(void);
void ERROR__terminate_handler(void);
void ERROR__new_handler(void);

/* Writes a trace back of the current stack to the system log (to the standard error stream,
   with a warning, before the log exists) and flushes it. A nested call writes only a line. */
void ERROR__trace_back_into_log(void);

/* Counts that the system log keeps. */
int ERROR__ask_note_count(void);
int ERROR__ask_assertion_failure_count(void);

/* Tests and benchmarks only: makes stream the log stream (NULL: none); returns the previous. */
FILE* ERROR__set_log_stream(FILE* stream);

/* |code| as the exceptions keep it; INT_MIN, which has no positive int, becomes INT_MAX. */
int ERROR__absolute_code(int code);

ZR_END_C

#endif
