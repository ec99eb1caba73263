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

/* A file name as a counted string. */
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
   may hold NULL or a string the caller frees. With CFI_SPEC_MERGE, *out2 is read, not set,
   unless CFI_SPEC_SPLIT is given too: with CFI_SPEC_SPLIT, *out2 is always set, on failure too,
   and never left holding the merge name handed in. */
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
/* Component limit 132 and whole-name limit 256; 1020039 once the default directories have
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

/* ---- Channels, channel input and output, start-up and user settings ---------------------- */

/* Counted strings of the by-reference entry points (FSPEC is above). Like FSPEC, each has room
   for a terminator after its longest text. */
#define CFI_LINE_MAX_LENGTH 132
#define CFI_FNAME_MAX_LENGTH 132
typedef struct CFI_line_s {
  uint32_t length;
  char text[CFI_LINE_MAX_LENGTH + 1];
} LINE;
typedef LINE C_LINE;
typedef struct CFI_fname_s {
  uint32_t length;
  char text[CFI_FNAME_MAX_LENGTH + 1];
} FNAME;

/* The privilege of a manager of the installation. */
#define CFI_PRIV_MANAGER 7

/* Access modes. Adding 100 skips the machine-format conversion. */
#define CFI_MODE_READ 1
#define CFI_MODE_CREATE 2
#define CFI_MODE_WRITE 3 /* an existing file is replaced at a close with keep */
#define CFI_MODE_APPEND 4
#define CFI_MODE_UPDATE 5
#define CFI_MODE_PRINT 6
#define CFI_MODE_SCRATCH 7

/* Bits of CFI_header_s.h_flg. */
#define CFI_HDR_OWNER 0x01
#define CFI_HDR_CLASS 0x02
#define CFI_HDR_STATUS 0x04
#define CFI_HDR_SIZE 0x08
#define CFI_HDR_DATES 0x10
#define CFI_HDR_DESCRIPTION 0x20
#define CFI_HDR_CUSTOMER 0x40
#define CFI_HDR_MACHINE 0x80

typedef struct CFI_counted16_s {
  uint32_t length;
  char text[17];
} CFI_counted16_s;

/* The header record of a file. */
typedef struct CFI_header_s {
  char* h_nam; /* persistent string or NULL */
  int h_fmt;   /* file type of the extension, 100 a directory */
  int h_flg;
  int h_rec;
  uint32_t h_len;
  int h_sts;
  CFI_counted16_s h_own;
  CFI_counted16_s h_cls; /* protection as three octal digits */
  CFI_date_t h_cdt, h_mdt, h_adt;
  int h_mch;
  int h_res[3];
  LINE h_dsc;
  LINE h_cus;
} CFI_header_s;

typedef int (*CFI_print_fn_t)(void* stream, const char* format, ...);

/* Public codes. format 2 text lines, 3 records by number, anything else binary. The names
   "<0", "<1" and "<2" stand for the standard streams, which are C streams: a binary or record
   channel, which transfers through a descriptor of its own, is refused on them (1020121). */
ZR_EXPORT int CFI_open_file(const char* name, int mode, int type, int format, int* chan);
ZR_EXPORT int CFI_open_record_file(const char* name, int mode, int type, int record_length,
                                   int* chan);
/* Text lines in the user's locale (LC_CTYPE of the environment). */
ZR_EXPORT int CFI_open_iti_text(const char* name, int mode, int type, int* chan);
ZR_EXPORT int CFI_open_file_try_lower_name(const char* name, int mode, int type, int format,
                                           int* chan);
/* Disposition 0 keeps, anything else discards; *chan becomes -1 unless the channel was not
   open (1020014). */
ZR_EXPORT int CFI_close_file(int* chan, int disposition);
ZR_EXPORT void CFI_print_channel_users(void* stream, CFI_print_fn_t print);
/* Puts new_file in the place of existing, keeping existing's mode, owner and access ACL.
   Internal status. */
ZR_EXPORT int CFI_replace_file(const char* existing, const char* new_file);

/* Text lines (format 2). *line is a new transient string. */
ZR_EXPORT int CFI_read_line(int chan, char** line);
ZR_EXPORT int CFI_write_line(int chan, const char* line);

/* Texts (kelp/text). Lines of a locale text channel (format 6): 1020198 when a line does not
   convert in the user's locale. Characters of a binary channel: n bytes rounded up to a multiple
   of 4 move, the first n make the text; *count receives 0. */
struct TEXT_s;
ZR_EXPORT int CFI_read_iti_line(int chan, struct TEXT_s** text);
ZR_EXPORT int CFI_write_iti_line(int chan, struct TEXT_s* text);
ZR_EXPORT int CFI_read_iti_chars(int chan, int n, struct TEXT_s** text, int* count);
ZR_EXPORT int CFI_write_iti_chars(int chan, int n, struct TEXT_s* text);

/* Start and end. Each start reads ZRII_OPTION, the default directories' variables and
   ZRII_MACHINE_FORMAT again. */
ZR_EXPORT int CFI_initialize(void);
ZR_EXPORT int CFI_get_default_directory(int n, char** dir);
ZR_EXPORT int CFI_set_default_directory(int n, const char* dir);
/* ZRII_TMP_DIR, cached; NULL when not set. Not to be freed. */
ZR_EXPORT const char* CFI_ask_temporary_directory(void);
ZR_EXPORT int CFI_create_unique_filename(char** name);

/* By-reference entry points: every argument by address, the internal status last. A counted
   string handed in whose length passes its type's room gives -37 and does nothing. */
ZR_EXPORT void fm1000(const FSPEC* name, const int* mode, const int* type, int* status);
ZR_EXPORT void fm1010(const FSPEC* name, const int* mode, const int* type, int* status);
ZR_EXPORT void fm1020(const FSPEC* name, const int* mode, const int* type, int* status);
ZR_EXPORT void fm1030(const FSPEC* name, const int* mode, const int* type, const int* reclen,
                      int* status);
ZR_EXPORT void fm1100(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1100a(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1101(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1102(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1103(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1104(const int* chan, const int* n, void* buffer, int* status);
/* On entry string->length is the room for the characters: -37 above the string's 257. */
ZR_EXPORT void fm1105a(const int* chan, FSPEC* string, int* status);
ZR_EXPORT void fm1106(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1107(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1109(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1110(const int* chan, int* length, char* buffer, int* status);
ZR_EXPORT void fm1120(const int* chan, const int* record, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1130(const int* chan, int* length, void* buffer, int* status);
ZR_EXPORT void fm1200(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1200a(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1201(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1202(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1203(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1204(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1205(const int* chan, const FSPEC* string, int* status);
ZR_EXPORT void fm1206(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1207(const int* chan, const int* n, const void* buffer, int* status);
ZR_EXPORT void fm1210(const int* chan, const int* n, const char* text, int* status);
ZR_EXPORT void fm1211(const int* chan, int* status);
ZR_EXPORT void fm1220(const int* chan, const int* record, const int* n, const void* buffer,
                      int* status);
ZR_EXPORT void fm1221(const int* chan, const int* record, const int* n, const void* buffer,
                      int* status);
ZR_EXPORT void fm1230(const int* chan, const void* record, const int* n, int* status);
ZR_EXPORT void fm1300(const int* chan, const int* n, int* status);
ZR_EXPORT void fm1300a(const int* chan, const int* n, int* status);
ZR_EXPORT void fm1301(const int* chan, const int* n, int* status);
ZR_EXPORT void fm1302(const int* chan, const int* n, int* status);
ZR_EXPORT void fm1303(const int* chan, const int* n, int* status);
ZR_EXPORT void fm1307(const int* chan, const int* n, int* status);
ZR_EXPORT void fm1310(const int* chan, int pair[2], int* status);
ZR_EXPORT void fm1310a(const int* chan, int* position, int* status);
ZR_EXPORT void fm1311(const int* chan, const int pair[2], int* status);
ZR_EXPORT void fm1311a(const int* chan, const int* position, int* status);
ZR_EXPORT void fm1320(const int* chan, int* status);
ZR_EXPORT void fm1400(int* chan, const int* disposition, int* status);
ZR_EXPORT void fm1410(void);
ZR_EXPORT void fm1420(const int* chan, int* status);
ZR_EXPORT void fm1430(const int* chan, const int* records, int* status);
ZR_EXPORT void fm1440(const int* chan, const int* code, int* value, int* status);
ZR_EXPORT void fm1441(const int* chan, const int* code, const int* value, int* status);
ZR_EXPORT void fm1811(FNAME* name, int* status);
ZR_EXPORT void fm1900(int* status);
ZR_EXPORT void fm1901(int* status);
ZR_EXPORT void fm1920(const int* code, void* value, int* status);
ZR_EXPORT void fm1921(const int* code, const int* value, int* status);
ZR_EXPORT void fm1925(const int* privilege, int* status);

/* ---- File attributes, directory listings, copying, renaming and deleting ------------------ */

/* Kinds of file system. FAT32 is never told apart from FAT, and nothing answers "usb". */
typedef enum CFI_file_system_type_e {
  CFI_file_system_unknown = 0,
  CFI_file_system_nfs = 1,
  CFI_file_system_ntfs = 2,
  CFI_file_system_fat = 3,
  CFI_file_system_fat32 = 4,
  CFI_file_system_cd = 5,
  CFI_file_system_unix = 6,
  CFI_file_system_minix = 7,
  CFI_file_system_usb = 8
} CFI_file_system_type_t;

/* Attributes. Names are formed with the type's extension and the prefix directories; types are
   taken modulo 1000; public codes. The protection word holds four classes of four bits (system,
   owner, group, world from the lowest; read 0x1, write 0x2, execute 0x4, delete 0x8), mapped
   onto the mode bits with write and delete standing for each other. */
/* h_nam is the leaf name, a persistent string: free it with CFI_free_file_header. */
ZR_EXPORT int CFI_get_file_header(const char* name, int type, int mask, CFI_header_s* header);
ZR_EXPORT void CFI_free_file_header(CFI_header_s* header);
/* Only the class (an octal mode up to 07777; anything else 1020121) can be set; owner and
   machine give 1020123. */
ZR_EXPORT int CFI_set_file_header(const char* name, int type, int mask, const CFI_header_s* header);
/* owner[0] the group id, owner[1] the user id. */
ZR_EXPORT int CFI_ask_owner(const char* name, int type, int owner[2]);
/* Owners cannot be changed: 1020123. */
ZR_EXPORT int CFI_modify_owner(const char* name, int type, const int owner[2]);
/* The owner's account name as a new persistent string; NULL when it has none. */
ZR_EXPORT char* CFI_ask_owner_name(const char* path);
ZR_EXPORT int CFI_ask_file_protection(const char* name, int type, int* protection);
/* mode = (mode | bits of set) & ~bits of clear. */
ZR_EXPORT int CFI_modify_file_protection(const char* name, int type, int set, int clear);
/* dates[0] creation (birth, else modification), [1] modification, [2] access, in seconds. */
ZR_EXPORT int CFI_ask_file_dates(const char* name, int type, int64_t dates[3]);
/* Sets the modification time to dates[1] and the access time to dates[2]. */
ZR_EXPORT int CFI_set_file_dates(const char* name, int type, const int64_t dates[3]);
/* Always 0; the kind of the file system that holds path or its nearest existing ancestor. */
ZR_EXPORT int CFI_ask_file_system_type(const char* path, CFI_file_system_type_t* kind);
/* A static text; "???" for a kind outside 0 to 8. Always 0. */
ZR_EXPORT int CFI_ask_file_system_type_string(int kind, const char** text);
/* Runs a command through the shell: never pass it outside text. *result is the exit status,
   or 128 + the signal that ended the shell; 1020059 with errno in *result when no shell runs. */
ZR_EXPORT int CFI_system(const char* command, int* result);

/* Directory listings: format-5 channels, closed with CFI_close_file. Listing flags: 0x0400
   directories always listed (patterns apply to files only), 0x0800 a pattern argument is
   given, 0x1000 the last component of dir is the pattern, 0x2000 names only (no attributes),
   0x4000 dot names listed too, 0x8000 the end is 1 instead of 2 (sub-listings). */
#define CFI_LIST_DIRECTORIES 0x0400
#define CFI_LIST_PATTERN 0x0800
#define CFI_LIST_LAST_IS_PATTERN 0x1000
#define CFI_LIST_NAMES_ONLY 0x2000
#define CFI_LIST_DOT_NAMES 0x4000
#define CFI_LIST_SUBLISTING 0x8000
/* Called for part files (type 2) of a listing that reads attributes, with the entry's full
   formed name and the mask 0xF4; its status is the read's result. */
typedef int (*CFI_directory_filter_fn_t)(const char* spec, int mask, CFI_header_s* header);
ZR_EXPORT int CFI_open_directory(const char* dir, int flags, const char* pattern, int* chan);
/* Lists the sub-directory named by header->h_nam; closed with its parent at the latest. */
ZR_EXPORT int CFI_open_subdirectory(int chan, const CFI_header_s* header, int* newchan);
/* 0 and the entry (header->h_nam is replaced: free the last with CFI_free_file_header), 1 or 2
   at the end (sticky), else a public code; 1020014 for a channel that is no listing. An error
   raised by the filter is caught and its code returned. */
ZR_EXPORT int CFI_read_next_directory_entry(int chan, CFI_directory_filter_fn_t filter,
                                            CFI_header_s* header);
/* *spec a new persistent string: the listing's directory with header->h_nam, or the directory
   itself when h_nam is NULL. */
ZR_EXPORT int CFI_read_fullspec(int chan, const CFI_header_s* header, char** spec);
ZR_EXPORT void fm1161(int chan, const CFI_header_s* header, FSPEC* spec, int* status);
/* 0 exists, 1 absent (or NULL), 1020042 its directory absent too, else a public code. */
ZR_EXPORT int CFI_ask_file_exist(const char* name);
ZR_EXPORT bool CFI_is_file(const char* name);
/* 0 a directory, 1 absent (or NULL), 1020006 an existing file, else a public code. */
ZR_EXPORT int CFI_ask_directory_exist(const char* name);
ZR_EXPORT bool CFI_is_directory(const char* name);
/* Internal statuses: 0 exists, 1 absent, else negative. */
ZR_EXPORT void fm1500(const FSPEC* name, const int* type, int* status);
/* *result 100 for an existing directory, else the type the extension names (0 none). */
ZR_EXPORT void fm1810(const FSPEC* name, const int* type, int* result, int* status);
/* True when path exists and, with mask bit 0x2, may be written. A refusal is false with
   status 0; other failures false with a public code. */
ZR_EXPORT bool CFI_is_access_permitted(const char* path, int mask, int* status);
ZR_EXPORT bool CFI_query_file_permissions(const char* name, int type, int mask, int* status);
/* status 0 permitted, 1 refused, else a negative internal status. */
ZR_EXPORT void fm1555a(const FSPEC* name, const int* type, const int* mask, int* status);
ZR_EXPORT int CFI_create_directory(const char* name);

/* Whole files; public codes. A name that fails with the type is tried once more without it.
   Delete removes a file, a symbolic link itself or an empty directory. Rename never replaces an
   existing target (1020004); a new name without a directory stays in the old name's one. */
ZR_EXPORT int CFI_delete_file(const char* name, int type);
ZR_EXPORT void fm1510(const FSPEC* name, const int* type, int* status);
ZR_EXPORT int CFI_rename_file(const char* name, int type, const char* new_name);
ZR_EXPORT void fm1520(const FSPEC* name, const int* type, const FSPEC* new_name, int* status);
/* mode: 0 new destination, 1 replace, 2 only when the destination is older, 3 new with only the
   class copied; bit 0x20 deletes the source afterwards. *outcome 0 copied, 1 not copied
   (destination not older), 2 class not set, 3 source not deleted. */
ZR_EXPORT int CFI_copy_file(const char* from, const char* to, int mode, int from_type, int to_type,
                            int* outcome);

/* ---- Structured-storage files ------------------------------------------------------------

   Compound files: a root storage (the file), storages inside it and streams. Every open
   element is a node handed out by the open functions and passed back to every other function;
   a storage's children are closed before the storage. Options: only the first character
   counts: 'R' opens for reading, 'W' opens for reading and writing, 'N' creates (replacing).
   Failures are raised with public codes (1021001 to 1021514 for the compound-file statuses);
   only the closes return a status. Counts, positions and sizes are unsigned 32-bit, positions
   counted from the stream's position when it was opened. */

/* The longest storage or stream name, in characters. */
#define CFI_SSNAME_LEN 31

/* Kinds of UF_CFI_stg_stats_s. */
#define CFI_STG_KIND_STORAGE 0
#define CFI_STG_KIND_STREAM 1

/* A 16-byte identifier; stored in binary as the class of a storage. */
typedef struct UUID_s {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} UUID_t;

/* An open file, storage or stream. */
typedef struct CFI__struct_store_s CFI__struct_store_s;

/* The statistics of one element. Times are seconds since 1970-01-01 UTC, filled for storages
   only (0 for streams and unknown times). */
typedef struct UF_CFI_stg_stats_s {
  int32_t kind; /* CFI_STG_KIND_STORAGE or CFI_STG_KIND_STREAM */
  char name[CFI_SSNAME_LEN + 1];
  uint32_t size; /* low 32 bits of the element's size */
  int32_t created;
  int32_t modified;
  int32_t accessed;
} UF_CFI_stg_stats_s;

/* Opening and closing. A file open for writing cannot be opened again (1021256); a file open
   for reading cannot be opened for writing or replaced (1021032). A missing file raises
   1020001. */
ZR_EXPORT CFI__struct_store_s* CFI_open_storage_file(const char* fspec, const char* options);
ZR_EXPORT CFI__struct_store_s* CFI_open_storage(CFI__struct_store_s* parent, const char* name,
                                                const char* options);
ZR_EXPORT CFI__struct_store_s* CFI_open_stream(CFI__struct_store_s* parent, const char* name,
                                               const char* options);
/* Commit a writable node, release it and free it, even when the commit fails; the commit's
   public code (0 when nothing was committed). */
ZR_EXPORT int CFI_close_storage(CFI__struct_store_s* storage);
ZR_EXPORT int CFI_close_stream(CFI__struct_store_s* stream);

/* Stream input and output; a stream lent to a channel must be taken back first. */
/* The count read: short only at the end of the stream. */
ZR_EXPORT unsigned CFI_read_from_stream(CFI__struct_store_s* stream, unsigned n, void* buffer);
/* The count written (n); a short write raises 1021029. */
ZR_EXPORT unsigned CFI_write_to_stream(CFI__struct_store_s* stream, unsigned n, const void* data);
ZR_EXPORT unsigned CFI_ask_stream_current_pos(CFI__struct_store_s* stream);
/* Each gives the new position. */
ZR_EXPORT unsigned CFI_set_stream_absolute_pos(CFI__struct_store_s* stream, unsigned position);
ZR_EXPORT unsigned CFI_set_stream_relative_pos(CFI__struct_store_s* stream, unsigned n);
ZR_EXPORT void CFI_set_stream_size(CFI__struct_store_s* stream, unsigned size);

/* Elements of a storage. */
/* The number of direct children; *list a new transient array of their statistics (NULL when
   there are none), freed by the caller with SM_free. */
ZR_EXPORT int CFI_ask_storage_contents(CFI__struct_store_s* storage, UF_CFI_stg_stats_s** list);
ZR_EXPORT void CFI_ask_stream_stats(CFI__struct_store_s* stream, UF_CFI_stg_stats_s* stats);
/* Names compare byte for byte; kind (may be NULL) receives the child's kind. */
ZR_EXPORT bool CFI_ask_if_storage_child_exists(CFI__struct_store_s* storage, const char* name,
                                               int* kind);
/* Copies, or with move moves, the element name of from into to as new_name. */
ZR_EXPORT void CFI_copy_storage_element(CFI__struct_store_s* from, const char* name,
                                        CFI__struct_store_s* to, const char* new_name, bool move);
/* A stream, or a storage with everything in it. */
ZR_EXPORT void CFI_delete_element(CFI__struct_store_s* storage, const char* name);
ZR_EXPORT void CFI_set_storage_class(CFI__struct_store_s* storage, const UUID_t* id);
/* New transient copies of the node's name (a root's is its file name). */
ZR_EXPORT char* CFI_ask_storage_name(CFI__struct_store_s* node);
ZR_EXPORT char* CFI_ask_stream_name(CFI__struct_store_s* node);
/* True exactly when the named file is a compound file. */
ZR_EXPORT bool CFI_is_storage_file(const char* fspec);

/* Lends an open stream to a new buffered binary channel of the given file type, whose
   positions count from the stream's base; the stream cannot be used directly until the
   channel is given back with CFI_release_stream_fileid (which flushes it). CFI_close_file
   refuses such a channel (1020185). */
ZR_EXPORT int CFI_convert_stream_to_fileid(CFI__struct_store_s* stream, int type);
ZR_EXPORT void CFI_release_stream_fileid(CFI__struct_store_s* stream, int channel);

/* ---- Directory map file ---------------------------------------------------------------- */

/* The local name of a directory recorded on another machine, through the map file that
   ZRII_DIRECTORY_MAP_FILE names: a new transient string, or NULL when no line applies or there
   is no map. The first call loads the map and raises any failure to read it; a map that failed
   is not read again and maps nothing. Lines are "from to"; the newest line whose from text
   begins name (letter case aside) up to a "/" or the end wins. */
ZR_EXPORT char* CFI_map_directory_name(const char* name);

/* ---- By-reference entry points ------------------------------------------------------------ */

/* Every argument by address except where a channel is said to go by value; the internal status
   last: 0, the channel for the opens, or a negative ier (a public code of 1020189 and above
   passes unchanged). A counted string handed in whose length passes its type's room gives -37
   and does nothing; one handed back is cut at its room and terminated. */
ZR_EXPORT void fm1060(const FSPEC* dir, const int* flags, const FSPEC* pattern, int* status);
ZR_EXPORT void fm1061(int chan, const CFI_header_s* header, int* status);
ZR_EXPORT void fm1530(const FSPEC* name, const int* unused, int* status);
ZR_EXPORT void fm1552(const FSPEC* name, const int* type, int owner[2], int* status);
ZR_EXPORT void fm1553(const FSPEC* name, const int* type, const int owner[2], int* status);
ZR_EXPORT void fm1554(const FSPEC* name, const int* type, int* protection, int* status);
ZR_EXPORT void fm1555(const FSPEC* name, const int* type, const int* set, const int* clear,
                      int* status);
/* which 1 creation, 2 modification, 3 access, in seconds; anything else -121. */
ZR_EXPORT void fm1555b(const FSPEC* name, const int* type, const int* which, int64_t* value,
                       int* status);
ZR_EXPORT void fm1600(const int* which, FSPEC* dir, int* status);
ZR_EXPORT void fm1610(const int* which, const FSPEC* dir, int* status);
/* Validate a file name, a directory name or a wildcard name. */
ZR_EXPORT void fm1800(const FSPEC* name, const int* type, int* status);
ZR_EXPORT void fm1801(const FSPEC* name, const int* type, int* status);
ZR_EXPORT void fm1802(const FSPEC* name, const int* type, int* status);
ZR_EXPORT void fm1820(const FSPEC* name, const int* type, FSPEC* out, int* status);
ZR_EXPORT void fm1821(const FSPEC* name, const int* type, FSPEC* out, int* status);
ZR_EXPORT void fm1830(const FSPEC* name, const int* type, FSPEC* out, int* status);
ZR_EXPORT void fm1831(const FSPEC* name, const int* type, FSPEC* out, int* status);
ZR_EXPORT void fm1840(const FNAME* name, const int* type, FSPEC* out, int* status);
ZR_EXPORT void fm1850(const FSPEC* spec, const int* type, FNAME* name, int* status);
ZR_EXPORT void fm1860(const FSPEC* dir, const int* type, const FNAME* name, FSPEC* out,
                      int* status);
/* When the name part is refused, dir still receives the directory part and name is empty. */
ZR_EXPORT void fm1861(const FSPEC* spec, const int* type, FSPEC* dir, FNAME* name, int* status);
/* The message of a code, cut at 132 characters; empty when there is none. */
ZR_EXPORT void fm1930(const int* code, C_LINE* text);
/* Sets the debug number and the second, 16-bit, debug value directly. */
ZR_EXPORT void fm1940(const int* number, const int* value);

/* ---- Child programs ------------------------------------------------------------------------ */

/* How CFI_spawn starts a child. Options 1 and 2 start it in a session of its own. Minimised,
   new console and no window have no meaning without a windowing system and are ignored. */
typedef struct CFI_spawn_options_s {
  bool start_and_forget; /* no record kept, no pid returned */
  bool no_wait;          /* the child is kept as running */
  bool minimised;
  bool new_console;
  bool no_window;
} CFI_spawn_options_s;

/* Called with 0 before a blocking wait for a child and with 1 after it. */
typedef void (*CFI_zr_events_fn_t)(int when);

/* The argument vector persists between starts; each value reaches the child as one argument,
   unchanged (no shell, no quotes). It holds 127 arguments: one more is not stored and marks
   the vector overfull, so that the next start fails with 1020121 until the vector is emptied
   (fm2310). */
ZR_EXPORT void CFI_add_argument(const char* value);
/* "-name", or "-name:value" */
ZR_EXPORT void CFI_add_switch_argument(const char* name, const char* value);
ZR_EXPORT void CFI_add_filename_argument(const char* value);
ZR_EXPORT void CFI_add_filename_switch_argument(const char* name, const char* value);

/* kind 1: name in the directory ZRII_ROOT_DIR names (1020001 when it is not set); 3 and 4:
   name as given; 5: an editor, name or else ZRII_EDITOR or else "notepad"; others 1020121.
   *program is a new transient string. flag has no effect. */
ZR_EXPORT int CFI_spawn_format_program_name(const char* name, int kind, int flag, char** program);
ZR_EXPORT void CFI_spawn_initialize_options(CFI_spawn_options_s* options);
/* Starts program (a path, or a bare name looked up in PATH only) with the argument vector,
   leaving the child only descriptors 0 to 2. Waited for unless option 1 or 2 is set: *result
   1 for exit 0, -2 for another exit, -1 when a signal ended it. 1020059 when it cannot be
   started. */
ZR_EXPORT int CFI_spawn(const char* program, const CFI_spawn_options_s* options, int* pid,
                        int* result);
ZR_EXPORT void CFI_register_zr_events_func(CFI_zr_events_fn_t routine);
/* 1020178 (running true, exit code 0) for a pid that is not our child. exit_code is the exit
   status, or 128 + the signal that ended the child. */
ZR_EXPORT int CFI_ask_child_status(int pid, bool* running, int* exit_code);

/* By-reference forms; internal statuses. kind: program kind + 100 * style (0 wait, 1 start and
   forget, 2 do not wait). The arguments string is not used: fill the vector first. */
ZR_EXPORT void fm2300(const int* kind, const FNAME* program, const C_LINE* arguments, int* pid,
                      int* result, int* status);
ZR_EXPORT void fm2301(const int* pid, int* status);
ZR_EXPORT void fm2310(int* status);
ZR_EXPORT void fm2320(const int* unused, const C_LINE* argument, int* status);
ZR_EXPORT void fm2330(const C_LINE* name, const C_LINE* value, int* status);
/* pid 0 waits for every running child. */
ZR_EXPORT void fm2340(const int* pid, int* result, int* status);
/* pid 0: status = the number of children still running. */
ZR_EXPORT void fm2341(const int* pid, int* status);
ZR_EXPORT void fm2342(const FNAME* name, int* status);
/* Return-status files, kept in a private directory of the user ($XDG_RUNTIME_DIR/zrii, else
   $TMPDIR or /tmp, then /zrii-<euid>): the child hands text back, the parent reads it once.
   On entry text->length of fm2351 is the room for the text (-37 above 132). */
ZR_EXPORT void fm2350(const C_LINE* text, int* status);
ZR_EXPORT void fm2351(const int* pid, C_LINE* text, int* status);
ZR_EXPORT void fm2360(const FNAME* name, int* status);
ZR_EXPORT void fm2361(const FSPEC* program, int* status);
ZR_EXPORT void fm2370(int* pid, int* status);

/* ---- Machine-format files and old-style part-file headers ---------------------------------- */

/* Files of types 21, 86, 26, 95 and 97 are converted by the program "zr2mcon" (kind 1) when
   ZRII_MACHINE_FORMAT, as the file interface's last start (CFI_initialize) read it, names a
   machine whose representation differs from the local one: opened for reading, a converted copy
   in a private temporary directory is read; written, the file is converted at close, except
   after a discarding close of modes 2, 3 and 7. Adding 100 to a mode or disposition skips the
   conversion. */

/* Binary transfers of n values converted between big-endian IEEE (machine 4) and the local
   representation. Writes convert the caller's array in place, and it stays converted. */
ZR_EXPORT void fm1101u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1104u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1106u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1102u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1107u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1201u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1204u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1206u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1202u(const int* chan, const int* n, void* buffer, int* status);
ZR_EXPORT void fm1207u(const int* chan, const int* n, void* buffer, int* status);

/* Fields of the old-style header of the file open on a binary channel, in the representation
   its machine code declares: CFI_HDR_MACHINE (read only: writing gives 1020123), CFI_HDR_STATUS,
   CFI_HDR_DESCRIPTION, CFI_HDR_CUSTOMER, CFI_HDR_DATES. 1020150 for no such header, 1020183 for
   a version below 11, 1020182 for a machine code that is valid in neither byte order, 1020143
   for a text length outside 0 to 132, 1020181 when a transfer fails. The channel's position is
   kept. */
ZR_EXPORT int CFI_get_part_file_header(int chan, int mask, CFI_header_s* header);
ZR_EXPORT int CFI_set_part_file_header(int chan, int mask, const CFI_header_s* header);
/* The four-character tag of a machine (not terminated); machine - 64 when machine is no row,
   "????" when neither is. */
ZR_EXPORT void fm1873(const int* machine, char* name);
/* The first machine whose tag begins with name (over the shorter length); -182 for none. */
ZR_EXPORT void fm1874(const C_LINE* name, int* machine, int* status);

/* ---- end of child programs and machine-format files ---------------------------------------- */

ZR_END_C

#endif
