#ifndef KELP_ERROR_ERROR_PRIVATE_H
#define KELP_ERROR_ERROR_PRIVATE_H

/* Inside the library only: shared by the error module's sources and reachable from its tests.
   Nothing here is exported. */

#include <stddef.h>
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
int ERROR__ask_rewind_count(void);
/* 0 not started, 1 started without the log, 2 started with the log. */
int ERROR__ask_module_state(void);

/* Storage of the process-wide tables of the system services that live until their module
   stops for good: the decoder ranges here and the callback reasons and registrations
   (kelp/callback). Every such table is allocated and freed through this pair only, so that
   moving them into the storage manager's persistent area is one change here. Failure raises
   (the allocation-failure handler's error 903); it never returns NULL for a size above 0.
   ERROR_reset_all_decoder_fns and CALLBACK_exit hand their blocks back through
   ERROR__free_table; NULL is ignored. Mind the order at the storage manager's last stop: it
   frees its persistent area and then calls ERROR_reset_all_decoder_fns, so once the tables
   live in that area ERROR__free_table must let go of blocks of an area already freed. */
void* ERROR__alloc_table(size_t size);
void ERROR__free_table(void* table);

/* Start hooks of the trace-back server and of the signal handlers; the error module's start
   calls them when signals are enabled. */
void ERROR__start_trace_back_server(void);
void ERROR__install_signal_handlers(void);

/* Tests and benchmarks only: makes stream the log stream (NULL: none); returns the previous. */
FILE* ERROR__set_log_stream(FILE* stream);

/* |code| as the exceptions keep it; INT_MIN, which has no positive int, becomes INT_MAX. */
int ERROR__absolute_code(int code);

ZR_END_C

#endif
