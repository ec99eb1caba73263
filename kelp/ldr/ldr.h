#ifndef KELP_LDR_LDR_H
#define KELP_LDR_LDR_H

/* The loader of shared libraries.

   Libraries are loaded by name while the system runs. Each load of a new name makes one image
   record with a reference count; further loads of the same name and mode count up, unloads
   count down, and the last unload frees the library. The file found is classified first
   (LDR_ask_library_type): native ELF shared objects are loaded with dlopen, Java files go to
   the Java component and managed assemblies to the managed component.

   Names. A module (mode 0) "name" is looked for as "name.so" and then "libname.so"; a plain
   library (mode 1) as "name" and then "libname.so"; the "lib" form is tried only for a name
   without '/' that neither starts with "lib" nor ends in ".so". Mode 2 takes a path as given.

   Where a file is looked for (modes 0 and 1), in this order, the first that exists winning:
     1. an absolute name (leading '/') alone;
     2. the directory of the running program;
     3. the path list, by default "$ZRII_LIB_PATH" (mode 0) or "$ZRII_SHARE" (mode 1): a text
        that is expanded ($NAME, ${NAME}) and split at ';' (':' is legal in paths), each
        segment being expanded and split again, at most eight lists deep; empty segments are
        skipped;
     4. for a module with a sub-directory, "$ZRII_BASE_DIR/<sub-directory>/"; an unset or empty
        ZRII_BASE_DIR finds nothing.
   Candidates have at most LDR_PATH_MAX characters. A relative directory of the path list or
   base, and a relative mode-2 name, are taken from the current directory when searched; the
   current directory is searched for nothing else. Every candidate handed to dlopen holds a
   '/', so the dynamic linker never searches paths of its own.

   Failures give an outcome (LDR_success_t); a caller that asks for it (flag 4) gets them
   raised as the loader's codes 3600001 to 3600028. */

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* The longest candidate path and failure reason, without the terminator. */
#define LDR_PATH_MAX 1023
#define LDR_REASON_MAX 1023

/* The loader's error codes: LDR_ERROR_BASE + outcome. */
#define LDR_ERROR_BASE 3600000
#define LDR_ERROR_COUNT 5000

/* LDR_load_imageEx flags. */
#define LDR_FLAG_DIAGNOSE 1     /* explain an invalid library in the system log */
#define LDR_FLAG_SUBDIRECTORY 2 /* a module name may carry "<sub-directory>/" */
#define LDR_FLAG_RAISE 4        /* raise the failure instead of only giving the outcome */

/* Search modes. */
#define LDR_MODE_MODULE 0
#define LDR_MODE_LIBRARY 1
#define LDR_MODE_PATH 2
#define LDR_MODE_ANY (-1) /* for the look-ups: any recorded mode */

ZR_BEGIN_C

/* The outcome of a load; a failure v is the error LDR_ERROR_BASE + v. */
typedef enum LDR_success_e {
  LDR_success = 0,
  LDR_invalid_library = 1,
  LDR_symbol_not_found = 2,
  LDR_out_of_memory = 3,
  LDR_library_not_found = 4,
  LDR_exception_loading = 5,
  LDR_invalid_search_mode = 6,
  LDR_invalid_handle = 7,
  LDR_managed_exception = 8,
  LDR_not_supported = 9,
  LDR_managed_runtime_not_loadable = 10,
  LDR_insufficient_permission = 11,
  LDR_configuration_problem = 12,
  LDR_jvm_not_initialized = 13,
  LDR_java_class_not_found = 14,
  LDR_java_no_execute_method = 15,
  LDR_java_gc_failed = 16,
  LDR_jvm_library_dir_not_set = 17,
  LDR_jvm_library_not_found = 18,
  LDR_java_version_unsupported = 19,
  LDR_java_classpath_in_options = 20,
  LDR_java_option_malformed = 21,
  LDR_java_option_quote = 22,
  LDR_java_signal_handlers = 23,
  LDR_java_exception = 24,
  LDR_java_not_enabled = 25,
  LDR_java_file_unrecognised = 28
} LDR_success_t;

/* What kind of library a file holds. */
typedef enum LDR_library_type_e {
  LDR_type_executable = 0,     /* a program, not a shared library */
  LDR_type_native = 1,         /* a native shared library */
  LDR_type_managed = 2,        /* managed code only */
  LDR_type_managed_mixed = 3,  /* managed and native code */
  LDR_type_native_windows = 4, /* Windows native code, which this platform cannot run */
  LDR_type_java_archive = 5,   /* a name ending ".jar" */
  LDR_type_java_class = 6,     /* a name ending ".class" and the bytes CA FE BA BE */
  LDR_type_unknown = 7         /* unknown or unreadable */
} LDR_library_type_t;

/* How LDR_invoke calls an entry point. */
typedef enum LDR_proctype_e {
  LDR_proctype_void = 0, /* void entry(void); the result is 0 */
  LDR_proctype_text = 1, /* void entry(const char* text, int* result, int length) */
  LDR_proctype_int = 2   /* int entry(void) */
} LDR_proctype_t;

/* The run-time environment of the host; the loader only asks it and sets it to 2 while it
   loads, unless it is 1. Other values are the host's own. */
typedef int RTENV_ENV_e;
typedef RTENV_ENV_e (*LDR_ask_env_fn_t)(void);
typedef void (*LDR_set_env_fn_t)(RTENV_ENV_e env);

/* A printf-like function for the explanations (ERROR_lprintf will do). */
typedef int (*LDR_print_fn_t)(const char* format, ...);
/* Maps a method name for a Java or managed library. */
typedef const char* (*LDR_name_fn_t)(const char* name);
/* What ldr_load gives: the entry point, to be cast to its real type. */
typedef int (*ldr_entry_t)(void);

/* One loaded library, in the persistent area. */
typedef struct LDR_image_s {
  struct LDR_image_s* next;
  struct LDR_image_s* prev;
  void* handle; /* dlopen handle, or the Java or managed component's handle */
  int reference_count;
  int search_mode; /* mode 2 is recorded as 0 */
  LDR_library_type_t library_type;
  char name[]; /* as the caller asked for it, not the path found */
} LDR_image_s;

/* Loading */

/* See the top of this file. flags: LDR_FLAG_*. outcome may be NULL. */
ZR_EXPORT LDR_image_s* LDR_load_imageEx(const char* name, int mode, const char* path_list,
                                        int flags, LDR_success_t* outcome);
/* Flags 15 (diagnose, sub-directories, raise). */
ZR_EXPORT LDR_image_s* LDR_load_image(const char* name, int mode);
/* Flags 10: never raises, writes no diagnosis. */
ZR_EXPORT LDR_image_s* LDR_load_user_image(const char* name, int mode, LDR_success_t* outcome);
/* Loads a module (mode 0, flags 15) and calls entry(&version). A non-native library is
   unloaded and raises 1020001; a version below expected_version or of other thousands raises
   1020189 (the library stays loaded). Returns what the entry returns. */
ZR_EXPORT int LDR_load_module(const char* name, const char* entry, int expected_version);

/* The older interface. ldr_load clears the failure reason and the outcome; while disabled it
   gives an entry that returns 0. Native libraries only; outcome 4 when the file is not found,
   2 when the entry is missing. */
ZR_EXPORT ldr_entry_t ldr_load(const char* library, const char* entry, LDR_success_t* outcome);
ZR_EXPORT void ldr_enable(bool on);
ZR_EXPORT bool ldr_is_enabled(void);
ZR_EXPORT void* ldr_load_module(const char* name, void* table); /* does nothing, NULL */
/* Unload the mode-0 image of that name, if any, with force. */
ZR_EXPORT void ldr_unload(const char* name);
ZR_EXPORT void ldr_unload_module(const char* name);

/* Look-ups; the newest image first. */
ZR_EXPORT LDR_image_s* LDR_find_image_by_name(const char* name, int mode);
ZR_EXPORT int LDR_ask_image_count(int mode);
ZR_EXPORT LDR_image_s* LDR_ask_nth_image(int n, int mode);
ZR_EXPORT const char* LDR_ask_nth_image_name(int n, int mode);
ZR_EXPORT bool LDR_has_loaded_images_of_type(LDR_library_type_t type);
ZR_EXPORT bool LDR_is_native(const LDR_image_s* image);
ZR_EXPORT bool LDR_is_java(const LDR_image_s* image);

/* Entry points */

/* The export, or NULL (also for a non-native image). */
ZR_EXPORT void* LDR_find_symbol_tol(LDR_image_s* image, const char* name);
/* The export; raises 1020190 when the image is not native or the export is missing. */
ZR_EXPORT void* LDR_find_symbol(LDR_image_s* image, const char* name);
ZR_EXPORT const char* LDR_map_function_name(LDR_library_type_t type, const char* name);
ZR_EXPORT void LDR_register_managed_name_fn(LDR_name_fn_t fn);
ZR_EXPORT void LDR_register_java_name_fn(LDR_name_fn_t fn);
/* Whether the library offers the method; *error_text (may be NULL) receives a transient text
   of the Java or managed component, or NULL. */
ZR_EXPORT bool LDR_check_method(LDR_image_s* image, const char* name, char** error_text);
/* Calls the method (see LDR_proctype_t); a missing native export gives 0, an unknown proctype
   1105017. Errors of the library become code 67. */
ZR_EXPORT int LDR_invoke(LDR_image_s* image, const char* name, int proctype, const char* text);
/* Managed libraries only; an internal error for any other. */
ZR_EXPORT int LDR_invoke_string(LDR_image_s* image, const char* name, const char* text,
                                char** result);
ZR_EXPORT LDR_success_t LDR_invoke_string_array(LDR_image_s* image, const char* name, int count,
                                                const char* const* texts, int* result_count,
                                                char*** results);

/* One reference less; the last one, or force, unloads the library and frees the record. NULL is
   ignored; a record that is not loaded raises 3600007. */
ZR_EXPORT void LDR_unload_image(LDR_image_s* image, int force);

/* The failure reason of the last failed step, or NULL. */
ZR_EXPORT const char* LDR_ask_failure_reason(void);
/* Prints the reason, when there is one, and forgets it. */
ZR_EXPORT void ldr_perror(LDR_print_fn_t print);

/* Hooks and start */
ZR_EXPORT void LMLDR__register_ask_env_fp(LDR_ask_env_fn_t fn);
ZR_EXPORT void LMLDR__register_set_env_fp(LDR_set_env_fn_t fn);
/* Registers the loader's error texts with the decoders (once). */
ZR_EXPORT void LDR_init_error_table(void);

/* ".so"; "so"; and the 3 extensions "so", "jar", "class" of loadable modules. */
ZR_EXPORT const char* LDR_get_default_ext(void);
ZR_EXPORT const char* LDR_get_native_library_extension(void);
ZR_EXPORT int LDR_get_loadable_module_extensions(const char* const** extensions);

/* Library files */

/* Classifies the file; 7 when it cannot be opened or read. Prints nothing. */
ZR_EXPORT LDR_library_type_t LDR_ask_library_type(const char* path);
/* Explains through print why the library at path failed to load: the loader's failure reason
   when it holds one, else what the file looks like. */
ZR_EXPORT void LDR_check_image(const char* path, LDR_print_fn_t print);

/* Managed libraries. There is no managed runtime on this platform: a managed load finds the
   managed loader and the library on the managed search path and then answers outcome 10
   ("Cannot load mscoree.dll"), so no managed image ever exists.

   The managed search path is a ';' list: $ZRII_MANAGED_DLL_PATH, then $ZRII_ROOT_DIR/managed
   when ZRII_ROOT_DIR is set and not empty. */
#define LDR_MANAGED_PATH_MAX 260

/* The full path of the regular file name in the first directory of the managed search path
   that holds it (empty segments skipped), as a new transient text (SM_free), or NULL. A name
   holding '/' is not searched for: it is checked as it stands. A relative directory or name is
   taken from the current directory. Paths longer than LDR_MANAGED_PATH_MAX characters are
   never found. */
ZR_EXPORT char* LDR_find_managed_dll(const char* name);

/* Java programs. A ".class" or ".jar" file handed to the loader runs in one Java virtual
   machine inside the process, started on first need from the library "jvm" (jvm.so, then
   libjvm.so) in the directory $ZRII_JVM_LIBRARY_DIR and never destroyed. Its class path is
   the interface jars found in the ';' list $ZRII_JAVA_LIB_PATH (default $ZRII_ROOT_DIR),
   joined by ':', then $ZRII_CLASSPATH_PRELOAD as it stands; $ZRII_JVM_OPTIONS adds options.
   A program is run, checked and unloaded from the thread that loaded it: any other thread
   gets 3600013 and the virtual machine is not called. Error texts are transient (SM_free).
   The machine installs signal handlers of its own and relies on them: a host switches the
   system's signal handling off (ERROR_set_signals_enabled) before the machine starts. */

/* The virtual machine (a JavaVM*): started on the first call, raising the loader's codes when
   it cannot be; the same one afterwards. */
ZR_EXPORT void* LDR_start_jvm(void);
/* The virtual machine, or NULL before it is started. */
ZR_EXPORT void* LDR_get_jvm(void);
/* Loads the program's class: 0 with *handle set, or an outcome with *error_text. Never raises
   an ordinary error; escapes pass on. */
ZR_EXPORT LDR_success_t LDR_load_java_class(const char* path, const char* unused, void** handle,
                                            char** error_text);
/* Calls the static method (proctype as LDR_proctype_t): NULL, or an error text; *result is the
   method's int, 3600015 when there is no such method, 1105017 for an unknown proctype. A handle
   that is not the component's gives "Invalid library handle". */
ZR_EXPORT char* LDR_run_java_method(const char* path, void* handle, const char* method,
                                    int proctype, const char* text, int* result);
/* Non-zero when the method exists with a usable signature; a pending Java exception's text,
   or the reason the method could not be looked for, goes to *error_text. */
ZR_EXPORT int LDR_check_java_method(void* handle, const char* method, char** error_text);
/* Runs the garbage collector and frees the handle; a Java exception raises 67 with its text.
   NULL and handles that are not the component's are ignored. */
ZR_EXPORT void LDR_unload_java_program(void* handle);
/* The program path while a method with a text array runs, else NULL. */
ZR_EXPORT const char* LDR_ask_path_of_java_program_running(void);

/* Checks of the settings: 0, or the loader's code. LDR_check_zrii_jvm_options gives the
   refused option in *option (a transient text, NULL when none; option may be NULL). */
ZR_EXPORT int LDR_check_zrii_jvm_library(const char* directory);
ZR_EXPORT int LDR_check_zrii_classpath(const char* text);
ZR_EXPORT int LDR_check_zrii_jvm_options(const char* text, char** option);
/* Raises 3600023 when the error module cannot install what the virtual machine needs. */
ZR_EXPORT void LDR_install_java_signal_handlers(void);

ZR_END_C

#ifdef __cplusplus
/* LDR_check_method without the error text. */
inline bool LDR_check_method(LDR_image_s* image, const char* name) {
  return LDR_check_method(image, name, nullptr);
}
#endif

#endif
