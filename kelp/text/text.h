#ifndef KELP_TEXT_TEXT_H
#define KELP_TEXT_TEXT_H

/* Texts: every user-visible string of the system, held as NUL-terminated UTF-8 of 1 to 3
   bytes a character in a block of the text memory that guards it with pad bytes. A text
   belongs to whoever receives it and is freed with TEXT_free. Plain C strings at the system's
   boundary are in the session code set, the code set of the process's locale.

   Failures are raised (codes 1510000 on); most checks act at checking level 1 or more, and at
   level 0 an operation gives its neutral result instead. */

#include <stdarg.h>
#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/rsrctrk/rsrctrk.h"
#include "kelp/zr_export.h"

/* Error codes (texts in the module's decoder table). */
#define TEXT_error_base 1510000
#define TEXT_error_count 5000
#define TEXT_err_no_translation 1510000
#define TEXT_err_invalid_lead 1510001
#define TEXT_err_lead_too_long 1510002
#define TEXT_err_non_ascii_replace 1510003
#define TEXT_err_locale_unsupported 1510004
#define TEXT_err_buffer_overwritten 1510005
#define TEXT_err_null_pointer 1510006
#define TEXT_err_extract_past_end 1510007
#define TEXT_err_not_freed 1510008
#define TEXT_err_invalid_character 1510010
#define TEXT_err_invalid_structure 1510011
#define TEXT_err_invalid_operation 1510012
#define TEXT_err_invalid_sjis 1510013
#define TEXT_err_invalid_unicode 1510014
#define TEXT_err_invalid_input 1510015
#define TEXT_err_past_end 1510016
#define TEXT_err_not_character_start 1510017
#define TEXT_err_invalid_big5 1510018
#define TEXT_err_invalid_ksc5601 1510019
#define TEXT_err_invalid_gb2312 1510020
#define TEXT_err_ascii_8bit 1510021

ZR_BEGIN_C

/* Handled as a pointer: it addresses the first byte of the UTF-8. */
typedef struct TEXT_s TEXT_s;
typedef TEXT_s* TEXT_p_t;

/* A list of texts; the list owns them. The array is persistent storage. */
typedef struct TEXT_lines_s {
  int count;
  TEXT_s** lines;
} TEXT_lines_s;

/* Code sets, 0 to 21; -1 an unsupported one, -2 not yet chosen (the object manager's). */
typedef enum TEXT_cs_codeset_e {
  TEXT_CODESET_NOT_INITIALIZED = -2,
  TEXT_CODESET_UNSUPPORTED = -1,
  TEXT_CODESET_ASCII = 0,
  TEXT_CODESET_CP850 = 1,
  TEXT_CODESET_EUC = 2,
  TEXT_CODESET_SJIS = 3,
  TEXT_CODESET_ISO8859_4 = 4,
  TEXT_CODESET_ISO8859_5 = 5,
  TEXT_CODESET_ISO8859_8 = 6,
  TEXT_CODESET_BIG5 = 7,
  TEXT_CODESET_LATIN1_8 = 8,
  TEXT_CODESET_ISO8859_2 = 9,
  TEXT_CODESET_LATIN1_10 = 10,
  TEXT_CODESET_LATIN1_11 = 11,
  TEXT_CODESET_KSC5601 = 12,
  TEXT_CODESET_GB2312 = 13,
  TEXT_CODESET_CP1251 = 14,
  TEXT_CODESET_CP1255 = 15,
  TEXT_CODESET_CP1250 = 16,
  TEXT_CODESET_CP1252 = 17,
  TEXT_CODESET_ISO8859_15 = 18,
  TEXT_CODESET_CP1253 = 19,
  TEXT_CODESET_ISO8859_7 = 20,
  TEXT_CODESET_UTF8 = 21
} TEXT_cs_codeset_t;

#define TEXT_CODESET_COUNT 22

/* Start and switches. The module starts once and is never stopped. */
ZR_EXPORT void TEXT_init_module(void);
ZR_EXPORT int TEXT_ask_locale_index(void);
ZR_EXPORT bool TEXT_is_multibyte_locale(void);
ZR_EXPORT void TEXT_error_raise_error(bool on);
ZR_EXPORT bool TEXT_ask_raise_error(void);
ZR_EXPORT void TEXT_set_scramble(int on);

/* Creation */
ZR_EXPORT TEXT_s* TEXT_create_string(const char* utf8);
ZR_EXPORT bool TEXT_create_string_quiet(TEXT_s** result, const char* utf8);
ZR_EXPORT TEXT_s* TEXT_init_string(const char* s);
ZR_EXPORT bool TEXT_init_string_quiet(TEXT_s** result, const char* s);
ZR_EXPORT TEXT_s* TEXT_init_char(char c, int n);
ZR_EXPORT TEXT_s* TEXT_copy(const TEXT_s* t);

/* Freeing */
ZR_EXPORT void TEXT_free(TEXT_s* t);
/* n addresses of TEXT_s* variables. */
ZR_EXPORT void TEXT_free_list(int n, ...);
ZR_EXPORT void TEXT_free_locale(char* s);
ZR_EXPORT void TEXT_free_lines(TEXT_lines_s* lines);

/* Export */
ZR_EXPORT const char* TEXT_to_utf8(const TEXT_s* t);
ZR_EXPORT int TEXT_to_locale(char** result, TEXT_s* t);
ZR_EXPORT int TEXT_to_locale_sized(char** result, TEXT_s* t, int max_bytes);
ZR_EXPORT unsigned short* TEXT_to_utf16(TEXT_s* t);
ZR_EXPORT void TEXT_strcpy(char* buffer, TEXT_s* t);
ZR_EXPORT int TEXT_strncpy(char* buffer, TEXT_s* t, int n);

/* Code points (0-terminated) to a new text; the bytes written. */
ZR_EXPORT int TEXT_cs_unicode_to_utf8(unsigned* codes, TEXT_s** result);

/* Measuring */
ZR_EXPORT int TEXT_strlen(TEXT_s* t);
ZR_EXPORT int TEXT_count_characters(TEXT_s* t);
ZR_EXPORT int TEXT_count_substrings(TEXT_s* t, TEXT_s* sub);
ZR_EXPORT bool TEXT_is_null_text(TEXT_s* t);
ZR_EXPORT bool TEXT_is_ascii(TEXT_s* t, int* first);
ZR_EXPORT unsigned TEXT_to_rune(TEXT_s* t);

/* Moving: pointers into the same text. */
ZR_EXPORT TEXT_s* TEXT_skip_characters(TEXT_s* t, int n);
ZR_EXPORT TEXT_s* TEXT_skip_bytes(TEXT_s* t, int n);

/* Cutting and extracting */
ZR_EXPORT int TEXT_truncate(TEXT_s** result, TEXT_s* t, int n_bytes);
ZR_EXPORT int TEXT_null_terminate(TEXT_s* t, int len);
ZR_EXPORT void TEXT_terminate_chars(TEXT_s* t, int n_chars);
ZR_EXPORT bool TEXT_extract_characters(TEXT_s** result, TEXT_s* t, int skip, int count);
ZR_EXPORT TEXT_s* TEXT_extract_between(TEXT_s* a, TEXT_s* b);
ZR_EXPORT void TEXT_strip_spaces(TEXT_s* t);
ZR_EXPORT TEXT_s* TEXT_remove_ascii_substrings(TEXT_s* t, const char* s);

/* Searching */
ZR_EXPORT bool TEXT_first_in_set(TEXT_s** pos, TEXT_s* t, const char* set);
ZR_EXPORT bool TEXT_first_not_in_set(TEXT_s** pos, TEXT_s* t, const char* set);
ZR_EXPORT bool TEXT_find_string(TEXT_s** pos, TEXT_s* t, TEXT_s* sub);
ZR_EXPORT bool TEXT_find_string_i(TEXT_s** pos, TEXT_s* t, TEXT_s* sub);

/* Comparing */
ZR_EXPORT bool TEXT_is_equal(TEXT_s* a, TEXT_s* b);
ZR_EXPORT bool TEXT_compare_ascii(TEXT_s* t, const char* s);
ZR_EXPORT bool TEXT_compare_ascii_characters(TEXT_s* t, const char* s, int n);
ZR_EXPORT bool TEXT_compare_i(TEXT_s* a, TEXT_s* b);
ZR_EXPORT bool TEXT_compare_characters_i(TEXT_s* a, TEXT_s* b, int n);
ZR_EXPORT int TEXT_strcmp(TEXT_s* a, TEXT_s* b);
ZR_EXPORT int TEXT_strcmp_i(TEXT_s* a, TEXT_s* b);
ZR_EXPORT int TEXT_strncmp(TEXT_s* a, TEXT_s* b, int n);

/* Changing */
ZR_EXPORT TEXT_s* TEXT_append(TEXT_s* dest, TEXT_s* src);
ZR_EXPORT bool TEXT_replace_ascii(TEXT_s* t, char c);
ZR_EXPORT TEXT_s* TEXT_to_lower(TEXT_s* t);
ZR_EXPORT TEXT_s* TEXT_to_upper(TEXT_s* t);

/* Numbers */
ZR_EXPORT int TEXT_atoi(TEXT_s* t);
ZR_EXPORT double TEXT_atof(TEXT_s* t);
ZR_EXPORT double TEXT_validate_double(TEXT_s* t, bool* ok);

/* Lines */
ZR_EXPORT void TEXT_init_lines(int n, const TEXT_s* const* texts, TEXT_lines_s* lines);
ZR_EXPORT void TEXT_copy_lines(const TEXT_lines_s* from, TEXT_lines_s* to);
ZR_EXPORT bool TEXT_lines_are_equal(const TEXT_lines_s* a, const TEXT_lines_s* b);
ZR_EXPORT TEXT_s* TEXT_lines_append_text(TEXT_s* separator, TEXT_lines_s* lines);
ZR_EXPORT void TEXT_lines_wrap_text(int width, const TEXT_s* t, TEXT_lines_s* lines);

/* Formatting: C conversions as printf takes them, plus %T for a TEXT_s argument (width and
   precision counted in characters). */
ZR_EXPORT TEXT_s* TEXT_format_string(const char* format, ...);
ZR_EXPORT TEXT_s* TEXT_vsformat_string(const char* format, va_list args);

/* Code sets */
ZR_EXPORT TEXT_cs_codeset_t TEXT_cs_get_codeset(char** name);
ZR_EXPORT unsigned TEXT_get_windows_code_page(void);
ZR_EXPORT void TEXT_cs_print_codeset(void);
ZR_EXPORT TEXT_s* TEXT_cs_convert_to_utf8(const char* s, int codeset, int* status);
ZR_EXPORT char* TEXT_cs_convert_to_codeset(TEXT_s* t, int max_bytes, int codeset, int* status);
ZR_EXPORT unsigned char* TEXT_cs_init_om_string(const char* s, int* status);
ZR_EXPORT TEXT_s* TEXT_cs_scramble(TEXT_s* t);
ZR_EXPORT TEXT_s* TEXT_cs_descramble(TEXT_s* t);
typedef unsigned char* (*TEXT_cs_korean_convert_fn_t)(char* utf8);
ZR_EXPORT void TEXT_cs_set_korean_conversion(void (*install)(TEXT_cs_korean_convert_fn_t convert));

/* Text memory */
ZR_EXPORT bool TEXT_mm_validate_string(TEXT_s* t);
ZR_EXPORT bool TEXT_mm_validate_all(void);
ZR_EXPORT bool TEXT_mm_validate_freed(void);
ZR_EXPORT void TEXT_mm_mark_persistent(void* t);
ZR_EXPORT void TEXT_mm_mark_all_persistent(void);
/* Called for each live text by TEXT_mm_validate_freed; data points at its bool result. */
ZR_EXPORT void TEXT_mm_init_warn_fn(RSRCTRK_resource_fn_t warn);

ZR_END_C

#endif
