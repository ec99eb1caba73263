#ifndef KELP_ERROR_ERROR_H
#define KELP_ERROR_ERROR_H

/* Raising and catching errors.

   Every failure inside the system is raised, not returned: a module calls one of the front
   ends below with its source place, an error code and a printf-style message, and the front
   end throws one of the Kez::Error exceptions (C++ only). Recovery follows one pattern:

     try {
       ...
     } catch (Kez::Error::Exception& ex) {
       ERROR_CATCH_START(ex, ERROR_recover_default);
       const int code = ex.askCode();
       ... clean up ...
       ex.doDefaultEndAction(ERROR_recover_default);
       return code;
     }

   The start action records where the exception was caught; the end action decides by the
   recovery kind and the class whether the exception ends there, is thrown on or is kept as the
   callback exception. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Front ends and the fatal stop never return. */
#ifdef __cplusplus
#define ERROR_NORETURN [[noreturn]]
#else
#define ERROR_NORETURN _Noreturn
#endif

/* The caller's source place, for the front ends: ERROR_raise(ERROR_line, code, "...", ...). */
#define ERROR_line __FILE__, __LINE__

/* Codes with a fixed meaning to the error module itself. */
#define ERROR_code_interrupt 2
#define ERROR_code_signal 8
#define ERROR_code_internal 65
#define ERROR_code_user_abort 66
/* Never stopped by a start action except with ERROR_recover_catch_all; raised only by hosts. */
#define ERROR_code_unstoppable 895008
/* The start could not open any system log, or not write its header (ERROR_init_module). */
#define ERROR_code_log_not_opened 60
#define ERROR_code_log_not_written 61

/* Bounds of the system log and of the error module's tables. */
#define ERROR_LOG_NAME_MAX 254
#define ERROR_MAX_OUT_OF_MEMORY_CODES 10
#define ERROR_MAX_COLLAPSE_ROUTINES 5

/* The longest log message an exception keeps, without the terminator. */
#define ERROR_MESSAGE_MAX 999
/* ERROR_ask_last_error writes at most these many bytes (terminator included) into its
   buffers: longer file names are cut there; messages never reach the bound. */
#define ERROR_LAST_ERROR_FILE_SIZE 1024
#define ERROR_LAST_ERROR_MESSAGE_SIZE (ERROR_MESSAGE_MAX + 1)

ZR_BEGIN_C

/* How a catch site ends an exception (Kez::Error::Exception::doDefaultEndAction). The
   system's own catch sites use ERROR_recover_default, or ERROR_recover_deferred when they
   throw the exception on themselves after their clean-up. */
typedef enum ERROR_recover_type_e {
  ERROR_recover_default = 0,        /* errors end here, escapes are thrown on */
  ERROR_recover_escape = 1,         /* errors and escapes end here */
  ERROR_recover_quiet = 2,          /* ends here */
  ERROR_recover_quiet_3 = 3,        /* ends here */
  ERROR_recover_escape_4 = 4,       /* as ERROR_recover_escape */
  ERROR_recover_callback = 5,       /* kept as the callback exception, thrown later */
  ERROR_recover_event_dispatch = 6, /* logged as a missing protection, thrown on */
  ERROR_recover_rethrow = 7,        /* thrown on */
  ERROR_recover_deferred = 8,       /* ends here; the catch site throws a copy on later */
  ERROR_recover_catch_all = 9       /* ends here, even ERROR_code_unstoppable */
} ERROR_recover_type_t;

typedef enum ERROR_exception_type_e {
  ERROR_exception_none = 0,
  ERROR_exception_escape = 1,
  ERROR_exception_error = 2
} ERROR_exception_type_t;

/* Called with the code and data of every error (not escape) that is thrown. */
typedef struct ERROR_debug_handler_s {
  void (*fn)(int code, void* data); /* may be NULL */
  void* data;
} ERROR_debug_handler_s;

typedef bool (*ERROR_suppressor_fn_t)(int code);
typedef void (*ERROR_raise_handler_fn_t)(int code);

/* Front ends. None returns. */

/* Throws by the absolute code: 0 and 65 an internal error (Severe, code 65), 8 a Signal, 66 a
   user abort (Standard, never reported), any other an ordinary error (Standard). An ordinary
   error is reported in the system log when the trace-back flag is on (ERROR_set_traceback);
   a negative code forces the report. INT_MIN, which has no positive int, is kept as INT_MAX. */
ERROR_NORETURN ZR_EXPORT void ERROR_raise(const char* file, int line, int code, const char* format,
                                          ...) __attribute__((format(printf, 4, 5)));
ERROR_NORETURN ZR_EXPORT void ERROR_vraise(const char* file, int line, int code, const char* format,
                                           va_list args) __attribute__((format(printf, 4, 0)));
/* As ERROR_raise, but an ordinary error with a positive code is not reported. */
ERROR_NORETURN ZR_EXPORT void ERROR_exception(const char* file, int line, int code,
                                              const char* format, ...)
    __attribute__((format(printf, 4, 5)));
/* A Severe error with this code (not forced to 65). */
ERROR_NORETURN ZR_EXPORT void ERROR_severe(const char* file, int line, int code, const char* format,
                                           ...) __attribute__((format(printf, 4, 5)));
/* A Severe error with code 65. */
ERROR_NORETURN ZR_EXPORT void ERROR_internal(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ERROR_NORETURN ZR_EXPORT void ERROR_user_abort(const char* file, int line);
ERROR_NORETURN ZR_EXPORT void ERROR_escape(const char* file, int line, int code);

/* Handlers */

/* fn(code) true keeps an exception quiet; NULL removes it. Returns the previous one. */
ZR_EXPORT ERROR_suppressor_fn_t ERROR_set_error_suppressor(ERROR_suppressor_fn_t fn);
/* Appends fn to the functions called with the code of every raise; returns fn. */
ZR_EXPORT ERROR_raise_handler_fn_t ERROR_set_raise_handler(ERROR_raise_handler_fn_t fn);
/* Removes the first occurrence of fn; an internal error when there is none. */
ZR_EXPORT void ERROR_cancel_raise_handler(ERROR_raise_handler_fn_t fn);
/* Returns the previous debug handler. */
ZR_EXPORT ERROR_debug_handler_s ERROR_set_debug_handler(const ERROR_debug_handler_s* handler);

/* The last exception thrown. The queries marked (*) raise the internal error "Invalid exception
   pointer for this function." when there is none or it is an escape. */
ZR_EXPORT bool ERROR_is_last_failure(void);
ZR_EXPORT bool ERROR_is_last_failure_acknowledged(void); /* (*) */
ZR_EXPORT int ERROR_ask_last_failure_code(void);         /* (*) */
/* (*) file and message must hold ERROR_LAST_ERROR_FILE_SIZE and ERROR_LAST_ERROR_MESSAGE_SIZE
   bytes; a longer file name is cut. NULL pointers are skipped. */
ZR_EXPORT void ERROR_ask_last_error(char* file, int* line, char* message);
/* (*) The same with the caller's buffer sizes; each string is cut to fit and terminated when
   its size is at least 1. */
ZR_EXPORT void ERROR_ask_last_error_sized(char* file, size_t file_size, int* line, char* message,
                                          size_t message_size);
ZR_EXPORT ERROR_exception_type_t ERROR_ask_exception_type_fn(void);
ZR_EXPORT void ERROR_acknowledge_handled_fn(void);
/* Throws the last exception again; a fatal stop when there is none. */
ERROR_NORETURN ZR_EXPORT void ERROR_reraise_fn(void);

/* Recovery points

   For code that cannot catch: the caller owns a recovery point, sets it, runs the work to
   protect through ERROR_run_protected, asks the point whether a failure returned to it, ends
   that failure and cancels the point:

     ERROR_handler_s point;
     ERROR_set_handler(&point);
     if (!ERROR_run_protected(work, data)) {
       const int code = ERROR_ask_failure_code(&point);
       ... clean up ...
       ERROR_acknowledge_handled(&point);
     }
     ERROR_cancel_handler(&point);

   ERROR_run_protected catches what the work raises (after the catch site's start action) and
   hands its code to the handler of the innermost point, ERROR__default_handler, which records it
   there and stops the failure. The work's frames are unwound as by any catch; nothing jumps over
   them. Points set inside the work and still set when it ends, however it ends, are abandoned
   with its frames (their records are not read again), so a failure returns to the point that
   was innermost when the work began. Points nest; a raise with no point set, or outside
   ERROR_run_protected, is an ordinary exception. Points are kept per process, as all of the
   error module's state, and never in storage-manager memory. */

/* Takes a failure's code for the innermost point. */
typedef void (*ERROR_handler_fn_t)(int code);

/* A recovery point. The caller owns the record; the fields are the error module's, readable. */
typedef struct ERROR_handler_s {
  struct ERROR_handler_s* outer; /* the point set before this one while it is set */
  ERROR_handler_fn_t handler;    /* ERROR__default_handler once set */
  int code;                      /* the code of the failure that returned here, else 0 */
  bool acknowledged;             /* that failure was ended by ERROR_acknowledge_handled */
} ERROR_handler_s;

typedef void (*ERROR_protected_fn_t)(void* data);

/* Clears the point and makes it the innermost. A null point, or one already set, is an
   internal error. */
ZR_EXPORT void ERROR_set_handler(ERROR_handler_s* point);
/* Removes the innermost point, which must be this one (else an internal error and nothing
   changes). A failure not yet ended stays unacknowledged (an ordinary error counts as an error,
   an escape goes no further); the point keeps its code. End the failure before cancelling. */
ZR_EXPORT void ERROR_cancel_handler(ERROR_handler_s* point);
/* Runs work(data). True when it returned; false when it raised a failure, which then has returned
   to the innermost point. With no point set, an internal error and the work does not run. An
   exception other than the system's own passes on. */
ZR_EXPORT bool ERROR_run_protected(ERROR_protected_fn_t work, void* data);
/* The code of the failure that returned to the point; 0 when none did (or for a null point). */
ZR_EXPORT int ERROR_ask_failure_code(const ERROR_handler_s* point);
/* Ends the point's failure as a catch site's default end action does: an ordinary error is
   acknowledged (handled) and ends, an internal or signal error ends, an escape is thrown on from
   here. Nothing when no failure is waiting. */
ZR_EXPORT void ERROR_acknowledge_handled(ERROR_handler_s* point);
/* The handler every point installs: records code on the innermost point. Called by
   ERROR_run_protected; with no point set it does nothing. */
ZR_EXPORT void ERROR__default_handler(int code);

/* notes written; errors = hard errors + unacknowledged ordinary errors; hard errors = signal
   and severe errors + assertion failures taken by an assertion handler. NULLs are skipped. */
ZR_EXPORT void ERROR_ask_statistics(int* notes, int* errors, int* hard_errors);
ZR_EXPORT int ERROR_ask_count_of_signal_errors(void);
ZR_EXPORT int ERROR_ask_signal_code(void);

/* Error codes and decoders

   Codes 1 to 67 belong to the error module itself. Every other module registers its range of
   codes at its start, usually with ERROR_decode_in_table over a constant table, and removes it
   at its stop. Decoding is only needed to print a message, so lookups are linear. */

/* One row of a module's message table; a table ends with a row whose code is 0. */
typedef struct ERROR_code_message_s {
  int code;
  const char* message;
} ERROR_code_message_s;

/* Gives the text of code, or NULL when it has none; data is what the range was registered
   with. */
typedef const char* (*ERROR_decoder_fn_t)(int code, const void* data);

/* Appends the range base .. base + count - 1. A range registered twice stays twice and the
   first answers. At checking level 1 or more a count above 5000 (except at base 820000) and an
   overlap with a range of another base are assertion failures. */
ZR_EXPORT void ERROR_register_decoder_fn(int base, int count, ERROR_decoder_fn_t decoder,
                                         const void* data);
/* Removes the first range with exactly this base and count; nothing when there is none. */
ZR_EXPORT void ERROR_unregister_decoder_fn(int base, int count);
/* Forgets every range and empties the out-of-memory list. */
ZR_EXPORT void ERROR_reset_all_decoder_fns(void);
/* The text of a code, or NULL: codes 1 to 67 from the error module's own table, any other
   from the first range holding it whose decoder gives a text. */
ZR_EXPORT const char* ERROR_decode(int code);
/* The decoder for a table of ERROR_code_message_s: the first row with the code. */
ZR_EXPORT const char* ERROR_decode_in_table(int code, const void* table);
/* The base of the first range holding code; 0 for codes 1 to 67 and codes in no range. */
ZR_EXPORT int ERROR_ask_base(int code);
/* Marks a code as meaning "out of memory" (at most ERROR_MAX_OUT_OF_MEMORY_CODES codes). */
ZR_EXPORT void ERROR_register_out_of_memory_code(int code);
ZR_EXPORT bool ERROR_is_out_of_memory_code(int code);

/* The error module's start and stop, and the system log

   The module starts in two steps: without a log (as early as possible, so that raising works
   while other modules start), then with the log once its name is known. The log is one text
   file per run that records the machine, every note, assertion failure, reported exception
   and fatal stop, and a closing line; every write is flushed, so the file is complete at any
   moment. At the stop it is kept or deleted by the keep policy. */

typedef enum ERROR_log_file_status_e {
  ERROR_log_file_none = 0, /* no log to close: the stop does nothing */
  ERROR_log_file_keep = 1, /* set when the log opens */
  ERROR_log_file_keep_if_notes_or_errors = 2,
  ERROR_log_file_keep_if_errors = 3,
  ERROR_log_file_keep_any = 0x7fffffff /* any value but 0, 2 and 3 keeps the log */
} ERROR_log_file_status_t;

typedef enum ERROR_java_status_e { ERROR_java_ok = 0 } ERROR_java_status_t;

/* Starts the module without a log; nothing once started. */
ZR_EXPORT void ERROR_init_module_no_log_file(void);
/* Starts the module (when needed) and opens the log, truncating a file of that name. When no
   log can be opened (neither the name set nor "system_log" in the working directory), or its
   header cannot be written, explains why on the standard error stream and raises
   ERROR_code_log_not_opened or ERROR_code_log_not_written: the host goes on running. A file the
   module could not open is never deleted. */
ZR_EXPORT void ERROR_init_module(void);
/* Closes the log and keeps or deletes it by the keep policy. Does nothing before a start or
   when the policy is ERROR_log_file_none. Also runs at process exit. Only the file the module
   opened is ever deleted: a regular file still under the log's name. */
ZR_EXPORT void ERROR_exit_module(void);
/* Whether the start installs the signal handlers, the trace-back server and the terminate and
   allocation-failure handlers (default true). Returns the previous value. */
ZR_EXPORT bool ERROR_set_signals_enabled(bool on);
ZR_EXPORT bool ERROR_disable_exit_handler(void);                        /* returns true */
ZR_EXPORT ERROR_java_status_t ERROR_install_java_signal_handlers(void); /* returns 0 */

/* The log's name (default "system_log"): 1 to ERROR_LOG_NAME_MAX characters, set before the
   log opens; otherwise ignored. */
ZR_EXPORT void ERROR_set_system_log(const char* name);
ZR_EXPORT const char* ERROR_ask_system_log(void);
/* The log stream: the log, or the standard error stream once output went there, or NULL. */
ZR_EXPORT FILE* ERROR_ask_system_log_stream(void);
/* Sets the keep policy and asks for the summary of notes and errors on the standard error
   stream at the stop (at checking level 1 or more). */
ZR_EXPORT void ERROR_set_log_file_status(ERROR_log_file_status_t status);
ZR_EXPORT ERROR_log_file_status_t ERROR_ask_log_file_status(void);

/* Writes to the system log and flushes; before the log exists, to the standard error stream
   with a warning. Returns the characters written. A failed write rewinds the log to just
   after its header (cutting off what follows) and writes a banner there. */
ZR_EXPORT int ERROR_lprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The local time as text (asctime form and time-zone name), in a static buffer of 64 bytes. */
ZR_EXPORT const char* ERROR_timestamp(void);
/* Whether ERROR_raise reports ordinary errors, and notes add, a trace back (default true; the
   environment variable TRACEBACK = "ON"/"on" or "OFF"/"off" sets it at the start). */
ZR_EXPORT void ERROR_set_traceback(bool on);
ZR_EXPORT bool ERROR_ask_traceback(void);
/* A trace back of the current stack into the log. */
ZR_EXPORT void ERROR_trace_back_to_log(void);
/* Copies the log from n bytes before its current position (from its start when it is nearer)
   to its end onto stream, and leaves the log where it was. */
ZR_EXPORT void ERROR_log_file_to_stream(long n, FILE* stream);
/* The last 4000 bytes of the log onto the standard output. */
ZR_EXPORT void ERROR_log_file_to_stdout(void);

/* Notes: recorded in the log and counted; they stop nothing. */

/* Called first for every note, with the note's own arguments. */
typedef void (*ERROR_note_handler_fn_t)(const char* file, int line, const char* format,
                                        va_list args);
/* Decides about an assertion failure once it is recorded: true turns it into the internal
   error "Assertion handler requested internal error for: <text>", false lets the caller go on
   (the failure then counts as an error). */
typedef bool (*ERROR_assertion_handler_fn_t)(const char* file, int line, const char* text);
typedef void (*ERROR_collapse_fn_t)(void);

/* A note; with a trace back only at checking level 1 or more (and the trace-back flag on). */
ZR_EXPORT void ERROR_note(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZR_EXPORT void ERROR_vnote(const char* file, int line, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
/* A note with a trace back whenever the trace-back flag is on. */
ZR_EXPORT void ERROR_note_traceback(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZR_EXPORT void ERROR_set_note_handler(ERROR_note_handler_fn_t fn);
ZR_EXPORT void ERROR_cancel_note_handler(void);

/* Nothing at checking level 0. Otherwise, without an assertion handler, the internal error
   "Assertion failed: <text>" raised at file and line; with one, a record in the log and the
   handler's decision; it returns only when the handler lets the failure pass. */
ZR_EXPORT void ERROR_assertion_failed(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* NULL removes the handler. Returns the previous one. */
ZR_EXPORT ERROR_assertion_handler_fn_t ERROR_set_assertion_handler(ERROR_assertion_handler_fn_t fn);

/* Fatal stop: records the message, keeps the log, runs the collapse routines (the last
   registered first) and ends the process with status 1. */
ERROR_NORETURN ZR_EXPORT void ERROR_collapse(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ERROR_NORETURN ZR_EXPORT void ERROR_vcollapse(const char* file, int line, const char* format,
                                              va_list args) __attribute__((format(printf, 3, 0)));
/* At most ERROR_MAX_COLLAPSE_ROUTINES; one more is an internal error and is not kept. */
ZR_EXPORT void ERROR_set_collapse_routine(ERROR_collapse_fn_t fn);

/* Trace back

   One line per frame, "[%2d] %08lX %-60s (%s)": the frame number from 1, the code address, the
   source file's base name and a backslash when known, the routine, " Line %d" when the line is
   known and " +0x%x" when the address is not the routine's start, and the module's base name.
   At most ERROR_MAX_TRACE_FRAMES frames; the trace-back machinery itself is never shown. Names
   come from the dynamic and ELF symbol tables of the loaded modules, files and lines from their
   debug information when they have any. */
#define ERROR_MAX_TRACE_FRAMES 999
/* Buffer sizes (terminator included) of the symbol queries. */
#define ERROR_ROUTINE_NAME_SIZE 256
#define ERROR_SYMBOL_MODULE_SIZE 32
#define ERROR_SYMBOL_FILE_SIZE 256
#define ERROR_SYMBOL_ROUTINE_SIZE 1024
#define ERROR_LIBRARY_NAME_SIZE 256
#define ERROR_DEBUG_NAME_SIZE 256

/* Writes the current stack to stream, or to the trace-back output when stream is NULL (the
   standard error stream until the system log opens, then the log). After ERROR_save_context the
   walk starts at that context's program counter instead, and the context is used up. */
ZR_EXPORT void ERROR_trace_back(FILE* stream);
ZR_EXPORT void ERROR_trace_set_output(FILE* stream);

/* A processor context for the next trace back: code 0 or 1 for a requested trace back, else the
   fault's code; the context is the one a signal handler receives (ucontext_t). The trace back
   starts at the context's program counter whatever the code: that is the faulting routine
   itself, so no frame above it has to be skipped. */
struct ucontext_t;
typedef struct ERROR_context_s {
  int code;
  const struct ucontext_t* context;
} ERROR_context_s;
/* Returns the context saved before; NULL clears it. The record must outlive its use. */
ZR_EXPORT const ERROR_context_s* ERROR_save_context(const ERROR_context_s* context);

/* Up to n return addresses of the caller's stack, the caller's own return address first; the
   stream is ignored. False (count 0) when the stack cannot be walked. */
ZR_EXPORT bool ERROR_get_stack(FILE* stream, int n, int* count, void** addresses);
/* Called by F: the return address into F's caller, or NULL. */
ZR_EXPORT void* ERROR_address_of_caller(void);
/* The routine's name, or "%s! %08lX" (the source file's base name, else the module's, and the
   address) when no symbol is known, in ERROR_ROUTINE_NAME_SIZE bytes. 1 when the name stays
   empty, else 0. */
ZR_EXPORT int ERROR_routine_name(const void* address, char* name);
ZR_EXPORT int ERROR_special_routine_name(const void* address, char* name);
/* As ERROR_routine_name; with a symbol, " Line %d" (line known) and " +0x%x" (not the start)
   follow, each only while 16 of the bytes remain. */
ZR_EXPORT int ERROR_ask_detailed_routine_name(const void* address, char* name);
/* Everything known of an address; each output may be NULL. module: the module's base name up to
   its first "." (ERROR_SYMBOL_MODULE_SIZE); file: the source file's base name without
   directory or extension (ERROR_SYMBOL_FILE_SIZE); routine: ERROR_SYMBOL_ROUTINE_SIZE; line 0
   and displacement 0 when unknown. */
ZR_EXPORT void ERROR_wnt_get_symbol_info(const void* address, char* module, char* file,
                                         char* routine, int* line, int* displacement);
/* The n-th loaded module (from 1, the program first, in the loader's order): its file name
   (ERROR_LIBRARY_NAME_SIZE bytes), the start of its loaded segments and the first address
   behind them. False when there are fewer modules. */
ZR_EXPORT bool ERROR_get_shared_library_range(int n, uintptr_t* start, uintptr_t* end, char* name);
/* The loader tells that the module list changed; both return true. */
ZR_EXPORT bool ERROR_note_module_loaded(const void* module);
ZR_EXPORT bool ERROR_shared_library_unloaded(void);
/* The debug signature of the loaded module that holds the address module: its base and size,
   the five 32-bit words of its 20-byte GNU build id (the id's bytes in order, the first byte
   most significant; zeros without one), and the base name of its separate debug file
   (ERROR_DEBUG_NAME_SIZE bytes) when it differs from the module's own, else empty. */
ZR_EXPORT void ERROR_GetPdbSignature(const void* module, uint64_t* base, unsigned long* size,
                                     unsigned long signature[5], char* debug_name);
/* Undecorates a C++ symbol name into out (size bytes). True when it was decorated; otherwise
   the input is copied (cut to size - 1 characters) and the result is false. */
ZR_EXPORT bool ERROR_cxx_demangle(const char* decorated, char* out, unsigned size);

/* Signals

   Faults and interrupts become Kez::Error::Signal exceptions with these codes and the message
   "General Fault Exception". The handlers are installed by the error module's start when
   signals are enabled and stay until the process ends. An abort (SIGABRT, code 22) is never
   raised: the C library aborts when its own state is broken, so the handler writes the record
   "++++ Fatal system exception: signal 22 Abort ..." to the standard error stream and the log
   and ends the process by SIGABRT. */
#define ERROR_signal_code_interrupt 2
#define ERROR_signal_code_illegal 4
#define ERROR_signal_code_floating_point 8
#define ERROR_signal_code_access 11 /* SIGSEGV and SIGBUS */
#define ERROR_signal_code_terminate 15
#define ERROR_signal_code_abort 22 /* SIGABRT */

/* 1 (the default) turns access faults and illegal instructions into exceptions; with any other
   mode, at checking level 1 or more, they are logged with a trace back and end the process. */
typedef enum ERROR_signal_mode_e {
  ERROR_signal_mode_fatal = 0,
  ERROR_signal_mode_exception = 1
} ERROR_signal_mode_t;
typedef void (*ERROR_signal_resetter_t)(void);
/* The host's decision for a signal (its code above): 0 continues as if nothing happened, any
   other value raises. */
typedef int (*ERROR_signal_action_t)(int signal);

ZR_EXPORT void ERROR_set_signal_mode(ERROR_signal_mode_t mode);
ZR_EXPORT void ERROR_set_signal_resetter(ERROR_signal_resetter_t fn);
ZR_EXPORT void ERROR_set_signal_handler(ERROR_signal_action_t fn);
ZR_EXPORT ERROR_signal_action_t ERROR_ask_signal_handler(void);
/* Marks the next breakpoint as expected and stops in the debugger (SIGTRAP). */
ZR_EXPORT void ERROR_enter_debugger(void);
/* For hosts that filter faults by code: an unexpected breakpoint code (0x80000003) is an
   internal error; the result is 0 (go on searching). */
ZR_EXPORT int ERROR_filter_exception(unsigned code, const ERROR_context_s* context);
ZR_EXPORT long zrUnhandledExceptionFilter(const ERROR_context_s* context); /* returns 0 */

/* The main thread: recorded once by the error module's start. */
ZR_EXPORT void CPUTHREAD_init_module(void);
/* False until CPUTHREAD_init_module has run. */
ZR_EXPORT bool CPUTHREAD_is_main_thread(void);

ZR_END_C

#ifdef __cplusplus

#include <exception>
#include <string>

/* The first call in every catch clause of the recovery pattern: records the catch site. */
#define ERROR_CATCH_START(ex, kind) (ex).doDefaultStartAction(__FILE__, __LINE__, (kind))

namespace Kez::Error {

/* The root of everything the front ends throw. Catch it by reference. Recovery kinds are ints
   so that a wrong kind reaches the end action's own check. */
class ZR_EXPORT Exception : public std::exception {
 public:
  Exception();
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  const char* what() const noexcept override;
  virtual void doDefaultStartAction(const char* file, int line, int kind);
  virtual void doDefaultEndAction(int kind);
  virtual void acknowledge();
  virtual ERROR_exception_type_t askType() const;
  [[noreturn]] virtual void throwException();
  virtual Exception* makeCopy() const = 0;
  [[noreturn]] virtual void doThrow() const = 0;
  virtual const char* askLeaderLine() const = 0;
  virtual void doErrorEndAction();
  virtual void doEscapeEndAction();
  virtual void doCallbackEndAction();

  int askCode() const;
  const char* askFileName() const;
  int askLineNumber() const;
  const char* askSyslogMessage() const;
  const char* askUserMessage() const;
  bool isAcknowledged() const;
  /* Throws the exception being handled again; only inside a catch clause. */
  [[noreturn]] void reThrow();

  static Exception* askLastException();
  static bool hasCallbackException();
  static void throwCallbackException();
  static void reset();
  static ERROR_suppressor_fn_t setSuppressor(ERROR_suppressor_fn_t fn);
  static ERROR_raise_handler_fn_t setRaiseHandler(ERROR_raise_handler_fn_t fn);
  static void cancelRaiseHandler(ERROR_raise_handler_fn_t fn);
  static ERROR_debug_handler_s setDebugHandler(const ERROR_debug_handler_s& handler);

 protected:
  Exception(const char* file, int line, int code, bool report, const char* message);
  Exception(const char* file, int line, int code, bool report, const char* format, va_list args)
      __attribute__((format(printf, 6, 0)));

  bool isSuppressed() const;
  void setAcknowledge();
  void validate() const;
  void doTraceback(bool report);

  static Exception* pThrownException;
  static Exception* pCallbackException;
  static bool bCallbackException;
  static ERROR_suppressor_fn_t pfnAskErrorSuppression;
  static ERROR_debug_handler_s tDebugHandler;

 private:
  void printLeaderLine() const;
  void initialize();

  bool bAcknowledged;
  bool bSuppressed;
  int nCode;
  std::string sFileName;
  int nLineNumber;
  std::string sLogMessage;
};

class ZR_EXPORT Escape : public Exception {
 public:
  Escape(const Escape& other);
  Escape& operator=(const Escape& other);
  ~Escape() override;

  void acknowledge() override;
  ERROR_exception_type_t askType() const override;
  Exception* makeCopy() const override;
  [[noreturn]] void doThrow() const override;
  const char* askLeaderLine() const override;
  void doErrorEndAction() override;
  void doEscapeEndAction() override;

  [[noreturn]] static void raise(const char* file, int line, int code);

 private:
  Escape(const char* file, int line, int code);
};

class ZR_EXPORT Severe : public Exception {
 public:
  Severe(const Severe& other);
  Severe& operator=(const Severe& other);
  ~Severe() override;

  Exception* makeCopy() const override;
  [[noreturn]] void doThrow() const override;
  const char* askLeaderLine() const override;

  [[noreturn]] static void raise(const char* file, int line, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  [[noreturn]] static void vraise(const char* file, int line, int code, const char* format,
                                  va_list args) __attribute__((format(printf, 4, 0)));
  static int askCountRaises();

 private:
  Severe(const char* file, int line, int code, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));
  static int nCountRaises;
  friend class Exception;
};

class ZR_EXPORT Signal : public Exception {
 public:
  Signal(const Signal& other);
  Signal& operator=(const Signal& other);
  ~Signal() override;

  Exception* makeCopy() const override;
  [[noreturn]] void doThrow() const override;
  const char* askLeaderLine() const override;

  [[noreturn]] static void raise(const char* file, int line, int code, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  [[noreturn]] static void vraise(const char* file, int line, int code, const char* format,
                                  va_list args) __attribute__((format(printf, 4, 0)));
  static int askCountRaises();

 private:
  Signal(const char* file, int line, int code, const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));
  static int nCountRaises;
  friend class Exception;
};

class ZR_EXPORT Standard : public Exception {
 public:
  Standard(const Standard& other);
  Standard& operator=(const Standard& other);
  ~Standard() override;

  void acknowledge() override;
  [[noreturn]] void throwException() override;
  Exception* makeCopy() const override;
  [[noreturn]] void doThrow() const override;
  const char* askLeaderLine() const override;

  [[noreturn]] static void raise(const char* file, int line, int code, bool report,
                                 const char* format, ...) __attribute__((format(printf, 5, 6)));
  [[noreturn]] static void vraise(const char* file, int line, int code, bool report,
                                  const char* format, va_list args)
      __attribute__((format(printf, 5, 0)));
  static int askCountUnAcknowledged();

 private:
  Standard(const char* file, int line, int code, bool report, const char* format, va_list args)
      __attribute__((format(printf, 6, 0)));
  static int nCountUnAcknowledged;
  friend class Exception;
};

}  // namespace Kez::Error

#endif /* __cplusplus */

#endif
