#ifndef KELP_STR_STR_H
#define KELP_STR_STR_H

/* String helpers: case-insensitive comparisons through tables of the module's own, leaf-name
   comparisons, wildcard matching, a tokeniser that keeps empty tokens, strip and digit tests,
   a bounded formatter that always reports the full length the output needs (the C99 rule) and
   always terminates what it writes, and the object manager's hash functions.

   Strings are NUL-terminated bytes; nothing here knows about UTF-8. The case tables hold the C
   library's tolower/toupper of every byte as they were when STR_init_module last ran (the
   "C" locale's until the first start). */

#include <stdarg.h>
#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* "0123456789abcdef", and the value 0 to 15 of each of those characters (every other byte
   0): tags are written and read as hexadecimal text with these. */
extern ZR_EXPORT const char STR_hex_digits[17];
extern ZR_EXPORT const unsigned char STR_hex_digit_values[256];

/* Builds the case tables from the current locale and probes the C library's formatter. Calling
   it again rebuilds the tables. */
ZR_EXPORT void STR_init_module(void);

/* Comparisons: negative, 0 or positive as strcmp. Bytes are upper-cased through the table and
   differences are taken as signed bytes, so bytes 0x80 and above sort before ASCII. A NULL
   string sorts before every string and equals NULL. */
ZR_EXPORT int STR_compare_i(const char* a, const char* b);
/* At most n bytes; n below 1 gives 0. */
ZR_EXPORT int STR_ncompare_i(const char* a, const char* b, int n);
/* Two names that both begin with "%UL=" compare case-sensitively as unsigned bytes (-1, 0 or
   1); otherwise STR_compare_i. */
ZR_EXPORT int STR_compare_leaf_i(const char* a, const char* b);
/* Both "%UL=" names and n above 4: strncmp; otherwise STR_ncompare_i. */
ZR_EXPORT int STR_ncompare_leaf_i(const char* a, const char* b, int n);

/* True when the whole string matches the pattern. any_sequence matches any run of characters
   (the empty one included), any_one exactly one character; escape (unless NUL) makes the next
   pattern character literal, and a pattern that ends in a lone escape matches nothing. The _i
   form compares the other characters through the upper-case table. NULL matches nothing. */
ZR_EXPORT bool STR_compare_wildcard(char escape, char any_sequence, char any_one,
                                    const char* pattern, const char* string);
ZR_EXPORT bool STR_compare_wildcard_i(char escape, char any_sequence, char any_one,
                                      const char* pattern, const char* string);

/* One byte (c taken as unsigned char) through the tables. */
ZR_EXPORT int STR_tolower(int c);
ZR_EXPORT int STR_toupper(int c);
/* Copy src with its terminator into dest (strlen(src) + 1 bytes) through a table. */
ZR_EXPORT void STR_copy_lc(char* dest, const char* src);
ZR_EXPORT void STR_copy_uc(char* dest, const char* src);

/* The last place where sub occurs in string (overlapping occurrences count), or NULL. An empty
   sub occurs last at the terminator. NULL arguments give NULL. */
ZR_EXPORT char* STR_find_last_occurrence(const char* string, const char* sub);
/* Reentrant tokeniser that keeps empty tokens: starts at string, or at *save when string is
   NULL; cuts at the first byte that is in delimiters and leaves *save after it (NULL when
   there is none). NULL when both string and *save are NULL. */
ZR_EXPORT char* STR_token_r(char* string, const char* delimiters, char** save);
/* A new transient string (the caller frees it) holding s without leading and trailing white
   space; NULL for NULL or a string of white space only. */
ZR_EXPORT char* STR_strip_ending_whitespace(const char* s);
/* Sets *out to NULL; when s without leading and trailing white space is a non-empty run of
   decimal digits, sets *out to a new transient copy of those digits (the caller frees it) and
   gives true. */
ZR_EXPORT bool STR_is_all_digits(const char* s, char** out);
/* True when every byte before the terminator is below 128; false for NULL. */
ZR_EXPORT bool STR_is_ascii(const char* s);

/* Formats into buffer, writing at most size bytes, terminated when size >= 1. Returns the
   length the complete output needs (without the terminator), or a negative value on a format
   error. A NULL buffer or a size of 0 formats into a scratch buffer of the call, so the result
   still gives the needed length. At checking level 1 or more a cut output is reported as an
   assertion failure (which raises an internal error unless an assertion handler takes it). */
ZR_EXPORT int STR_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZR_EXPORT int STR_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/* The object manager's hashes; arithmetic modulo 2^32. */
/* h = h * 27 + c over the bytes taken as signed; 0 for "" (and NULL). */
ZR_EXPORT unsigned OM_hash_string(const char* s);
/* The same over the bytes lower-cased through the table and taken unsigned. */
ZR_EXPORT unsigned OM_hash_string_i(const char* s);
/* OM_hash_string over at most n bytes; 0 for n <= 0. */
ZR_EXPORT unsigned OM_hash_string_n(const char* s, int n);
/* "%UL=" names case-sensitively, others as OM_hash_string_i. */
ZR_EXPORT unsigned OM_hash_string_leaf_i(const char* s);
/* v * 0x9E3779B7. */
ZR_EXPORT unsigned OM_hash_int(int v);
/* (upper 32 bits XOR lower 32 bits of d's IEEE bits) * 0x9E3779B7. */
ZR_EXPORT unsigned OM_hash_double(double d);
/* The address hash of the object (MACH_hash_address_unbounded). */
ZR_EXPORT unsigned OM_hash_identity(const void* object);

/* Inside the library only. */

/* STR_vsnprintf without the truncation report, for callers that format once to learn the size
   they need. */
int STR__vsnprintf_quiet(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
/* Whether the C library reports the full length of a cut output (the start's probe). */
bool STR__ask_c99(void);

ZR_END_C

#endif
