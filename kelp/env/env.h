#ifndef KELP_ENV_ENV_H
#define KELP_ENV_ENV_H

/* Configuration variables.

   Every module reads its configuration through ENV_translate_variable, which merges what
   environment files define with the process environment: a locked definition beats the process
   environment, the process environment beats an unlocked definition. Nothing inside the
   library loads environment files; a host does, with ENV_zr_init or ENV_load_file.

   Environment files hold lines NAME=value (the first definition of a name wins), '$NAME' and
   '${NAME}' references, double or single quotes, and the directives #if, #else, #endif and
   #include. A file is committed whole or not at all. Loading errors are raised; the setting
   functions return codes. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Error codes; the decoder table covers the 5000 codes from ENV_error_base on. */
#define ENV_error_base 1035000
#define ENV_error_count 5000
#define ENV_err_no_translation 1035000
#define ENV_err_buffer_too_small 1035001
#define ENV_err_if_without_endif 1035002
#define ENV_err_extra_endif 1035003
#define ENV_err_include_loop 1035004
#define ENV_err_include_missing 1035005
#define ENV_err_not_initialised 1035006
#define ENV_err_cannot_set 1035007
#define ENV_err_no_env_file 1035008
#define ENV_err_null_pointer 1035009
#define ENV_err_no_root_dir 1035010
#define ENV_err_no_close_brace 1035011
#define ENV_err_no_close_quote 1035012
/* Raised for an #else without #if; it has no text in the table. */
#define ENV_err_else_without_if 1035013

ZR_BEGIN_C

typedef enum ENV_lock_filter_e {
  ENV_unlocked_variables = 0,
  ENV_locked_variables = 1,
  ENV_all_variables = 2,
  ENV_process_environment = 3
} ENV_lock_filter_t;

typedef struct ENV_version_s {
  int major_version;
  int minor_version;
  int sub_minor_version;
  int build_number;
  char short_product_name[30];
  char version_text[30];      /* "<short name> 4" */
  char full_version_text[30]; /* "<short name> 4.0.0.25" */
  char manager_product_name[30];
} ENV_version_s;

/* A root of the registry. There is no registry on this platform; the type only keeps the
   entry point's shape. */
typedef struct ENV_registry_key_s* ENV_registry_key_t;

/* The printf-like function ENV_print_filtered writes through (printf itself will do). */
typedef int (*ENV_print_fn_t)(const char* format, ...);
/* Chooses the process-environment variables ENV_print_filtered prints. */
typedef bool (*ENV_filter_fn_t)(const char* name);

/* Registers the error texts; with checking on and the debug token "arch_env" on, takes the
   name of a variable to watch from ZRII_ENV_WATCH. Only the first call acts. */
ZR_EXPORT void ENV_init_module(void);

/* The value of name, or NULL. The answer points into module or process storage: do not free or
   change it. An unset ZRII_ROOT_DIR raises ENV_err_no_root_dir. */
ZR_EXPORT const char* ENV_translate_variable(const char* name);

/* ENV_translate_variable for callers of counted strings: an int length followed directly by
   the characters. The value goes into result as such a counted string plus a terminator, in
   room for capacity characters counting the terminator. *status: 0; ENV_err_no_translation
   (length 0); ENV_err_buffer_too_small when the value and its terminator do not fit (the first
   capacity - 1 characters are kept), and for a capacity of 0 or less (nothing written). */
ZR_EXPORT void env_ftn_translate_variable(const void* name, int capacity, void* result,
                                          int* status);

/* A new transient string with every '$NAME' and '${NAME}' replaced by its value (the
   translation, else a definition of the file being loaded), repeatedly, and every '$$' turned
   into '$'. *status: 0, or ENV_err_no_translation when a name had no value (the reference is
   dropped). NULL for a '${' without '}', and, with ENV_err_no_translation, when the
   replacements that insert text do not come to an end within ENV_EXPAND_MAX_SUBSTITUTIONS
   (removing the reference to a name without a value is not counted) or the text would
   grow beyond ENV_EXPAND_MAX_LENGTH. The caller frees the result (SM_free). */
#define ENV_EXPAND_MAX_SUBSTITUTIONS 100
#define ENV_EXPAND_MAX_LENGTH (1 << 20)
ZR_EXPORT char* ENV_expand_name(const char* text, int* status);

/* Sets a variable of the process environment (copied). 0, ENV_err_null_pointer or
   ENV_err_cannot_set. An empty value sets an empty variable. */
ZR_EXPORT int ENV_set_variable(const char* name, const char* value);
/* Defines a locked configuration variable ahead of every other definition; the process
   environment is not touched. 0, ENV_err_null_pointer, or ENV_err_cannot_set when the name
   already has a locked definition (nothing changes) or is empty or holds "=". */
ZR_EXPORT int ENV_set_process_variable(const char* name, const char* value);
/* Always NULL (no registry); with checking on, a note names what was asked for. */
ZR_EXPORT char* ENV_translate_registry_variable(ENV_registry_key_t root, const char* key,
                                                const char* value_name);

/* Loads an environment file as unlocked definitions: 0, or ENV_err_no_env_file when it cannot
   be opened (or is not a regular file). Errors in the file are raised and commit nothing. */
ZR_EXPORT int ENV_load_file(const char* path);
/* The standard start, once per process: the version variables, the master file
   $ZRII_ROOT_DIR/zrii_env.master (locked), then the first environment file that loads of
   $ZRII_ENV_FILE, ./zrii_env.dat, $HOME/zrii_env.dat and $ZRII_ROOT_DIR/zrii_env.dat. A load
   that raises counts as a failed load. Returns the status of the last load tried. */
ZR_EXPORT int ENV_zr_init(void);
/* Writes to the system log where the locked (1), unlocked (0) or all (2) definitions came
   from; each text is reported once. */
ZR_EXPORT void ENV_output_location(ENV_lock_filter_t which);
/* Prints the configuration variables of the kind which, or the process environment (3,
   through filter when one is given), through print (printf when NULL). Values of names holding
   "password" in any case are printed as "******". */
ZR_EXPORT void ENV_print_filtered(ENV_filter_fn_t filter, ENV_print_fn_t print,
                                  ENV_lock_filter_t which);
/* Every configuration variable with its translation, to standard output. */
ZR_EXPORT void ENV_print_all(void);

/* The product version. */
ZR_EXPORT void ENV_ask_version(ENV_version_s* version);
ZR_EXPORT const char* ENV_ask_version_string(void); /* "V4.0.0.25" */
ZR_EXPORT void ENV_ask_old_version(int* major_version, int* minor_version, int* sub_minor_version,
                                   int* build_number);
ZR_EXPORT const char* ENV_ask_old_version_string(void); /* "V22.0.0.25" */
ZR_EXPORT void ENV_print_version(void);

ZR_END_C

#endif
