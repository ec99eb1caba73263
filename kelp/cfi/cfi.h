#ifndef KELP_CFI_CFI_H
#define KELP_CFI_CFI_H

/* The file interface.

   Status convention: internally a signed ier, 0 or positive for success (some operations return
   a count, a file type or a flag this way), -1 down to CFI_ERRLST for a failure; every exported
   CFI_ function returns the public code, 0 or 1020000 - ier. Structured-storage failures have
   public codes 1021001 to 1021514 (ier -1001 to -1514). Every code has a message in the table
   that the file interface registers with the error decoders for 1020000 to 1024999.

   File specifications are POSIX paths: "/" is the only separator and the root. Every name that
   reaches the file interface goes through one parser, CFI_udsetspec, which puts a default
   directory in front, checks characters and lengths, resolves "." and "..", folds letter case as
   the installation's options say, adds or removes a file type's extension and splits or merges
   directory and file name. Strings handed back are the caller's: free them with SM_free. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/clock/clock.h" /* CFI_date_t of file headers */
#include "kelp/zr_export.h"

/* Counted strings of the by-reference entry points: a 32-bit unsigned length, then the
   characters. A counted string handed in is not terminated; one handed back may be, so the
   room has a place for a terminator after the longest text. */
#define CFI_FSPEC_MAX_LENGTH 257

/* The lowest internal failure of the file interface itself. */
#define CFI_ERRLST (-188)
/* Public code = CFI_ERROR_BASE - ier. */
#define CFI_ERROR_BASE 1020000
#define CFI_ERROR_COUNT 5000

/* Public codes named elsewhere in the system. */
#define CFI_err_file_not_found 1020001
#define CFI_err_file_exists 1020004
#define CFI_err_invalid_file_name 1020005
#define CFI_err_end_of_file 1020023
#define CFI_err_already_initialized 1020039
#define CFI_err_unknown_system_error 1020059
#define CFI_err_bad_parameter 1020121
#define CFI_err_out_of_memory 1020122
#define CFI_err_invalid_request 1020123
#define CFI_err_parameter_too_big 1020143
#define CFI_err_name_too_long 1020188
#define CFI_err_unrecognized_uri 1020201

/* File types are 0 to 212; 100 is a directory. */
#define CFI_FILE_TYPE_DIRECTORY 100

/* Flag bits of CFI_udsetspec. */
#define CFI_SPEC_ABSOLUTE 0x001      /* default directory in front, "." and ".." resolved */
#define CFI_SPEC_ADD_EXTENSION 0x002 /* the type's extension when the name lacks it */
#define CFI_SPEC_REMOVE_EXTENSION 0x004
#define CFI_SPEC_SPLIT 0x008 /* directory to the first output, file name to the second */
#define CFI_SPEC_MERGE 0x010 /* the second output holds a file name to append */
#define CFI_SPEC_DIRECTORY 0x020
#define CFI_SPEC_WILDCARDS 0x040   /* wildcards allowed in the last component */
#define CFI_SPEC_PREFIX 0x080      /* a leading prefix character selects a default directory */
#define CFI_SPEC_RETURN_TYPE 0x100 /* the result is the type the extension names */
#define CFI_SPEC_KEEP_CASE 0x200

/* Option bits of the installation (ZRII_OPTION). */
#define CFI_OPTION_INITIALISED 0x04
#define CFI_OPTION_UPPER 0x40
#define CFI_OPTION_LOWER 0x80
#define CFI_OPTION_HIGHNM 0x100
#define CFI_OPTION_LOWNAM 0x200

ZR_BEGIN_C

/* A file specification as a counted string. */
typedef struct CFI_fspec_s {
  uint32_t length;
  char text[CFI_FSPEC_MAX_LENGTH + 1];
} FSPEC;

/* The answers of CFI_ask_character_valid. */
typedef enum CFI_char_type_e {
  CFI_char_invalid = 0,
  CFI_char_separator = 1,
  CFI_char_colon = 2,
  CFI_char_wildcard = 3,
  CFI_char_valid = 4
} CFI_char_type_t;

/* The kinds of file in the file-type table. */
typedef enum CFI_file_kind_e {
  CFI_file_kind_binary = 0,
  CFI_file_kind_text = 1,
  CFI_file_kind_directory = 2
} CFI_file_kind_t;

/* Error codes */

/* A static text (not to be freed), or NULL for a code of 0 to 1019999 that is not the last
   remembered system error. -59 gives the C library's text of that system error. A negative code
   is looked up as 1020000 - code, then as -code; an unknown code gives "CFI error: unknown error
   code" and a note in the system log. */
ZR_EXPORT const char* CFI_decode_error(int code);
/* The same as a new transient string, or NULL. */
ZR_EXPORT char* CFI_get_error_text(int code);

/* File specifications */

typedef int (*CFI_udsetspec_fn_t)(const char* spec, int type, int flags, char** out1, char** out2);

/* Returns an internal status: a negative ier on failure (-5 "Invalid file name", -188 a name
   too long); otherwise 1 when the last component held a wildcard, the file type the extension
   names with CFI_SPEC_RETURN_TYPE, else 0. Outputs are new persistent strings; on failure they
   may hold NULL or a string the caller frees. With CFI_SPEC_MERGE, *out2 is read, not set. */
ZR_EXPORT int CFI_udsetspec(const char* spec, int type, int flags, char** out1, char** out2);

/* Public codes; types are taken modulo 1000. On failure the outputs are NULL. */
ZR_EXPORT int CFI_split_filespec(const char* spec, int type, char** dir, char** name);
ZR_EXPORT int CFI_merge_filespec(const char* dir, const char* name, int type, char** spec);
ZR_EXPORT int CFI_split_wildcard(const char* spec, int type, char** dir, char** name);
ZR_EXPORT int CFI_merge_wildcard(const char* dir, const char* name, int type, char** spec);
ZR_EXPORT int CFI_add_extension(const char* name, int type, char** out);
/* A type of -1 is first replaced by the type CFI_get_file_type finds for the name. */
ZR_EXPORT int CFI_remove_extension(const char* name, int type, char** out);
ZR_EXPORT int CFI_expand_filename(const char* name, int type, char** out);
/* As CFI_expand_filename: links are not followed. */
ZR_EXPORT int CFI_resolve_link(const char* name, int type, char** out);
ZR_EXPORT int CFI_get_simple_name(const char* spec, int type, char** name);
/* 0 whenever a directory part was formed, even if the name part was refused. */
ZR_EXPORT int CFI_ask_directory(const char* spec, int type, char** dir);
/* The name placed in the global directory; 1020121 when spec is NULL. */
ZR_EXPORT int CFI_form_global_filespec(const char* name, int type, char** spec);
ZR_EXPORT int CFI_validate_file_specification(const char* spec, int type);
ZR_EXPORT int CFI_validate_directory_specification(const char* spec, int type);
ZR_EXPORT int CFI_validate_wildcard_specification(const char* spec, int type);

/* A new transient copy of path ending in "/"; NULL gives "/". */
ZR_EXPORT char* CFI_append_delimiter(const char* path);
/* A pointer into path just after its last "/", or path itself. */
ZR_EXPORT const char* CFI_ask_os_leaf(const char* path);
/* CFI_char_valid for every character while checking is off or multibyte names are on;
   otherwise the class of c: "/" separator, ":" colon, "*" "?" wildcard, valid or invalid (the
   backslash included). */
ZR_EXPORT CFI_char_type_t CFI_ask_character_valid(int c);
/* Rewrites every character that is not valid, in place: control characters and bytes from 0x7F
   become "_", and " * / < > ? ` | \ become D A S L G Q R O B. */
ZR_EXPORT void CFI_replace_invalid_characters(char* name);
ZR_EXPORT void CFI_enable_character_checking(bool on);
ZR_EXPORT bool CFI_is_character_checking_enable(void);
/* Component limit 132 and specification limit 256; 1020039 once the default directories have
   been set up (nothing changes then). */
ZR_EXPORT int CFI_enhance_filelength_limits(void);
/* While fn is installed, CFI_udsetspec passes every call on to it. NULL removes it. */
ZR_EXPORT void CFI_replace_set_spec_routine(CFI_udsetspec_fn_t fn);
/* Lower-cases every upper-case letter, in place. */
ZR_EXPORT void foldwn(char* name);

/* File types */

/* 0 when no type has this extension (without the dot, any case) or it is longer than 10. */
ZR_EXPORT int CFI_get_file_type_from_extension(const char* ext);
/* New transient strings. */
ZR_EXPORT char* CFI_ask_full_extension(int type);
ZR_EXPORT int CFI_ask_type_from_full_extension(const char* ext);
ZR_EXPORT char* CFI_ask_descriptive_name(int type);
/* By-reference forms: four characters of code (not terminated); the type of four code
   characters; the kind plus 1. */
ZR_EXPORT void fm1870(const int* type, char* code);
ZR_EXPORT void fm1871(const char* code, int* type);
ZR_EXPORT void fm1872(const int* type, int* kind);

/* Internal status; *type is the type of the name: from a URI, the extension, or 100 for a
   directory. An unrecognised "#PLMXML(" URI raises the severe error 1020201. */
ZR_EXPORT int CFI_get_file_type(const char* name, int* type);
ZR_EXPORT bool CFI_is_afu_file(const char* name);
ZR_EXPORT bool CFI_is_pellox_file(const char* name);
ZR_EXPORT bool CFI_is_catia_export_file(const char* name);
ZR_EXPORT bool CFI_is_catiav5_file(const char* name);
ZR_EXPORT bool CFI_is_catia_file(const char* name);
ZR_EXPORT bool CFI_is_dxf_file(const char* name);
ZR_EXPORT bool CFI_is_dwg_file(const char* name);
ZR_EXPORT bool CFI_is_iges_file(const char* name);
ZR_EXPORT bool CFI_is_step_file(const char* name);
ZR_EXPORT bool CFI_is_ap214_step_file(const char* name);
ZR_EXPORT bool CFI_is_halvard_file(const char* name);
ZR_EXPORT bool CFI_is_korvadine_file(const char* name);
ZR_EXPORT bool CFI_is_jt_file(const char* name);
ZR_EXPORT bool CFI_is_part_file_type_for_open(const char* name);
/* Types 2, 190 and 199. */
ZR_EXPORT bool CFI_is_part_file_type(int type);

ZR_END_C

#endif
