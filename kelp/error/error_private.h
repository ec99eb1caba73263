#ifndef KELP_ERROR_ERROR_PRIVATE_H
#define KELP_ERROR_ERROR_PRIVATE_H

/* Inside the library only: shared by the error module's sources and reachable from its tests.
   Nothing here is exported. */

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kelp/error/error.h"

/* Routines that find their caller through their own return address must stay real calls. */
#if defined(__clang__)
#define ERROR__OWN_FRAME __attribute__((noinline))
#else
#define ERROR__OWN_FRAME __attribute__((noinline, noclone))
#endif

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
/* Whether the error module may install signal handlers (ERROR_set_signals_enabled). */
bool ERROR__ask_signals_enabled(void);

/* Storage of the process-wide tables of the system services that live until their module
   stops for good: the decoder ranges here and the callback reasons and registrations
   (kelp/callback). Every such table is allocated and freed through these only; they lie in
   the storage manager's persistent area while it runs, so each is taken under its module's
   SM__Hold (kelp/sm/sm_private.h), and a module that finds its hold lapsed starts afresh
   through ERROR__drop_tables, which frees what is still there and forgets the rest. Failure
   raises (the allocation-failure handler's error 903); it never returns NULL for a size above
   0. ERROR__free_table ignores NULL and lets go of blocks of an area already freed. */
#ifdef __cplusplus
class SM__Hold;
void* ERROR__alloc_table(size_t size, SM__Hold* owner);
void ERROR__free_table(void* table);
void ERROR__drop_tables(SM__Hold* owner);
#endif

/* Start hooks of the trace-back server and of the signal handlers; the error module's start
   calls them when signals are enabled. */
void ERROR__start_trace_back_server(void);
void ERROR__install_signal_handlers(void);
/* Writes text to the system log once it is open: at once when it is, else when it opens (the
   start hooks run before the log exists). */
void ERROR__note_at_log_open(const char* text);

/* ---- Trace back ---- */

/* ERROR_trace_back for the machinery around it: the walk starts at the frame whose return
   address is from (the wrapper's own return address), so the wrapper is not shown either. */
void ERROR__trace_back_from(FILE* stream, uintptr_t from);
/* The file name of the module that holds address ("libkelp.so"); false when none does. */
bool ERROR__module_file_name(const void* address, char* name, size_t size);
/* Leaving a signal handler by a throw skips the kernel's restore of the interrupted floating-point
   environment; this puts back its control words (masks, rounding) with the status cleared. */
void ERROR__restore_fp_control(const struct ucontext_t* context);
/* Writes the frames of a stack captured elsewhere (a signal handler's backtrace with the
   interrupted program counter pc): the frames from pc on, as ERROR_trace_back does. */
void ERROR__write_captured_stack(FILE* stream, void* const* frames, int count, uintptr_t pc);

/* Reads up to size bytes at offset of some file; returns the bytes read, or -1. */
typedef long (*ERROR__read_fn_t)(void* source, uint64_t offset, void* buffer, size_t size);
/* The file name in the .gnu_debuglink section of the 64-bit little-endian ELF file of file_size
   bytes behind read, into name (name_size bytes, cut); false when there is none or the file is
   not such an ELF file. Every offset and size is checked against file_size. */
bool ERROR__elf_debuglink(ERROR__read_fn_t read, void* source, uint64_t file_size, char* name,
                          size_t name_size);

/* ---- Trace-back server ---- */

/* Longest request line, without its line end. */
#define ERROR__TRACEBACK_REQUEST_MAX 255
/* The request FIFO's and the reply FIFO's names inside the server's directory. */
#define ERROR__TRACEBACK_FIFO "ZRII_traceback"
#define ERROR__TRACEBACK_REPLY_FIFO "ZRII_traceback_reply"
/* A request: one line (a line end at its end is allowed) of 1 to ERROR__TRACEBACK_REQUEST_MAX
   bytes naming a plain file: no "/", no NUL, not "." or "..". True with the name in name
   (ERROR__TRACEBACK_REQUEST_MAX + 1 bytes); false for anything else. */
bool ERROR__traceback_request_name(const char* data, size_t size, char* name);
/* The server's directory while it runs, else NULL. */
const char* ERROR__ask_trace_back_server_directory(void);
/* The trace-back output for another thread: locked (stream lock included) until the unlock, so
   that the output cannot change or close meanwhile. */
FILE* ERROR__lock_trace_output(void);
void ERROR__unlock_trace_output(FILE* stream);

/* ---- Signals ---- */

/* Whether access faults and illegal instructions become exceptions. */
bool ERROR__hard_signals_handled(int mode, int checking_level, bool debugger);
/* A tracer (debugger) is attached to the process. */
bool ERROR__debugger_attached(void);

/* The thread recorded by CPUTHREAD_init_module; false before. */
bool CPUTHREAD__ask_main_thread(pthread_t* thread);

/* Tests and benchmarks only: makes stream the log stream (NULL: none); returns the previous. */
FILE* ERROR__set_log_stream(FILE* stream);

/* |code| as the exceptions keep it; INT_MIN, which has no positive int, becomes INT_MAX. */
int ERROR__absolute_code(int code);

ZR_END_C

#ifdef __cplusplus
#include <string>

/* A text from outside (a value, a path, a name from a file) may be of any length, but a message
   holds ERROR_MESSAGE_MAX bytes and may quote two such texts. A text longer than
   ERROR__message_text_limit bytes is shown by its head, cut on a character boundary, and its
   full length ("... (N bytes)"), so a message always fits whole and never hides a cut. NULL is
   shown as "(null)". */
constexpr size_t ERROR__message_text_limit = 256;
std::string ERROR__text_in_message(const char* text, size_t length);
std::string ERROR__text_in_message(const char* text);
/* The note that follows a cut text's head: "... (N bytes)". */
std::string ERROR__note_of_cut(size_t length);
#endif

#endif
