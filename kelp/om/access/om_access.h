// Room kelp/om/access/ of the object manager: typed attribute access, the rules its families share
// and every family, from numbers and texts to pointers, tags, arrays and optional attributes.
#ifndef KELP_OM_OM_ACCESS_H
#define KELP_OM_OM_ACCESS_H

/* Typed access to the attributes of objects: each family reads and writes the attribute types
   of its kind, checking the attribute's class, type and shape, walking subscripts through fixed
   and variable dimensions, keeping optional attributes in holders, testing constrained values
   and logging the object for undo before the first write. Subscripts are a count and an array,
   or in the v-forms the count and then the subscripts themselves (at most 32). Every failure
   is raised; none is returned. Included by kelp/om/om.h. */

#include "kelp/om/om.h"

ZR_BEGIN_C

/* ---- Integers: int, short and byte attributes, values passed as int ----

   A short keeps the low 16 bits of the value and reads back sign-extended; a byte keeps the low
   8 bits and reads back from 0 to 255. The set forms return the value given. */

ZR_EXPORT int OM_ask_int(const void* object, int attribute_id);
ZR_EXPORT int OM_set_int(void* object, int attribute_id, int value);
ZR_EXPORT int OM_ask_int_elem(const void* object, int attribute_id, int n_subscripts,
                              const int* subscripts);
ZR_EXPORT int OM_set_int_elem(void* object, int attribute_id, int value, int n_subscripts,
                              const int* subscripts);
ZR_EXPORT int OM_vask_int_elem(const void* object, int attribute_id, int n_subscripts, ...);
ZR_EXPORT int OM_vset_int_elem(void* object, int attribute_id, int value, int n_subscripts, ...);
/* Elements start .. start + n - 1 of a one-dimensional attribute. */
ZR_EXPORT void OM_ask_ints(const void* object, int attribute_id, int start, int n, int* values);
ZR_EXPORT void OM_set_ints(void* object, int attribute_id, int start, int n, const int* values);
/* In the variable dimension the subscripts select, replaces n_delete elements from start by the
   n_add values. */
ZR_EXPORT void OM_replace_int_elems(void* object, int attribute_id, int start, int n_delete,
                                    int n_add, const int* values, int n_subscripts,
                                    const int* subscripts);
ZR_EXPORT void OM_vreplace_int_elems(void* object, int attribute_id, int start, int n_delete,
                                     int n_add, const int* values, int n_subscripts, ...);
/* n_values consecutive elements from the subscripted one on; in a fixed array a run carries
   into the next row. */
ZR_EXPORT void OM__ask_int_elems(const void* object, int attribute_id, int n_values,
                                 int n_subscripts, const int* subscripts, int* values);
ZR_EXPORT void OM__set_int_elems(void* object, int attribute_id, int n_values, const int* values,
                                 int n_subscripts, const int* subscripts);

/* ---- Reals: double and float attributes, values passed as double ----

   A float keeps the value rounded to the nearest float and reads back widened. */

ZR_EXPORT double OM_ask_real(const void* object, int attribute_id);
ZR_EXPORT double OM_set_real(void* object, int attribute_id, double value);
ZR_EXPORT double OM_ask_real_elem(const void* object, int attribute_id, int n_subscripts,
                                  const int* subscripts);
ZR_EXPORT double OM_set_real_elem(void* object, int attribute_id, double value, int n_subscripts,
                                  const int* subscripts);
ZR_EXPORT double OM_vask_real_elem(const void* object, int attribute_id, int n_subscripts, ...);
ZR_EXPORT double OM_vset_real_elem(void* object, int attribute_id, double value,
                                   int n_subscripts, ...);
ZR_EXPORT void OM_ask_reals(const void* object, int attribute_id, int start, int n,
                            double* values);
ZR_EXPORT void OM_set_reals(void* object, int attribute_id, int start, int n,
                            const double* values);
ZR_EXPORT void OM_replace_real_elems(void* object, int attribute_id, int start, int n_delete,
                                     int n_add, const double* values, int n_subscripts,
                                     const int* subscripts);
ZR_EXPORT void OM_vreplace_real_elems(void* object, int attribute_id, int start, int n_delete,
                                      int n_add, const double* values, int n_subscripts, ...);
ZR_EXPORT void OM__ask_real_elems(const void* object, int attribute_id, int n_values,
                                  int n_subscripts, const int* subscripts, double* values);
ZR_EXPORT void OM__set_real_elems(void* object, int attribute_id, int n_values,
                                  const double* values, int n_subscripts, const int* subscripts);

/* ---- Logicals: one byte, 0 or 1 ----

   The element forms address one element; messages name "class:attribute". */

ZR_EXPORT bool OM_ask_logical(const void* object, int attribute_id);
ZR_EXPORT bool OM_set_logical(void* object, int attribute_id, bool value);
ZR_EXPORT bool OM_ask_logical_elem(const void* object, int attribute_id, int n_subscripts,
                                   const int* subscripts);
ZR_EXPORT bool OM_set_logical_elem(void* object, int attribute_id, bool value, int n_subscripts,
                                   const int* subscripts);
ZR_EXPORT bool OM_vask_logical_elem(const void* object, int attribute_id, int n_subscripts, ...);
ZR_EXPORT bool OM_vset_logical_elem(void* object, int attribute_id, bool value, int n_subscripts,
                                    ...);
ZR_EXPORT void OM_ask_logicals(const void* object, int attribute_id, int start, int n,
                               bool* values);
ZR_EXPORT void OM_set_logicals(void* object, int attribute_id, int start, int n,
                               const bool* values);
ZR_EXPORT void OM_replace_logical_elems(void* object, int attribute_id, int start, int n_delete,
                                        int n_add, const bool* values, int n_subscripts,
                                        const int* subscripts);
ZR_EXPORT void OM_vreplace_logical_elems(void* object, int attribute_id, int start,
                                         int n_delete, int n_add, const bool* values,
                                         int n_subscripts, ...);

/* ---- Dates: the 8-byte date_s, copied whole and never checked but against bounds ---- */

ZR_EXPORT date_s OM_ask_date(const void* object, int attribute_id);
ZR_EXPORT date_s OM_set_date(void* object, int attribute_id, date_s value);
ZR_EXPORT date_s OM_ask_date_elem(const void* object, int attribute_id, int n_subscripts,
                                  const int* subscripts);
ZR_EXPORT date_s OM_set_date_elem(void* object, int attribute_id, date_s value, int n_subscripts,
                                  const int* subscripts);
ZR_EXPORT date_s OM_vask_date_elem(const void* object, int attribute_id, int n_subscripts, ...);
ZR_EXPORT date_s OM_vset_date_elem(void* object, int attribute_id, date_s value,
                                   int n_subscripts, ...);
ZR_EXPORT void OM_ask_dates(const void* object, int attribute_id, int start, int n,
                            date_s* values);
ZR_EXPORT void OM_set_dates(void* object, int attribute_id, int start, int n,
                            const date_s* values);
ZR_EXPORT void OM_replace_date_elems(void* object, int attribute_id, int start, int n_delete,
                                     int n_add, const date_s* values, int n_subscripts,
                                     const int* subscripts);
ZR_EXPORT void OM_vreplace_date_elems(void* object, int attribute_id, int start, int n_delete,
                                      int n_add, const date_s* values, int n_subscripts, ...);

/* ---- Functions: a registered name and the function's pointer ----

   A read whose value has a name and no pointer looks the pointer up in the function registry
   and keeps it in the field (logged for undo); a name not registered reads with a null pointer
   and is looked up again next time. Writes store both halves as given. */

ZR_EXPORT OM_function_s OM_ask_function(const void* object, int attribute_id);
ZR_EXPORT OM_function_s OM_set_function(void* object, int attribute_id, OM_function_s value);
ZR_EXPORT OM_function_s OM_ask_function_elem(const void* object, int attribute_id,
                                             int n_subscripts, const int* subscripts);
ZR_EXPORT OM_function_s OM_set_function_elem(void* object, int attribute_id, OM_function_s value,
                                             int n_subscripts, const int* subscripts);
ZR_EXPORT OM_function_s OM_vask_function_elem(const void* object, int attribute_id,
                                              int n_subscripts, ...);
ZR_EXPORT OM_function_s OM_vset_function_elem(void* object, int attribute_id,
                                              OM_function_s value, int n_subscripts, ...);
ZR_EXPORT void OM_ask_functions(const void* object, int attribute_id, int start, int n,
                                OM_function_s* values);
ZR_EXPORT void OM_set_functions(void* object, int attribute_id, int start, int n,
                                const OM_function_s* values);
ZR_EXPORT void OM_replace_function_elems(void* object, int attribute_id, int start,
                                         int n_delete, int n_add, const OM_function_s* values,
                                         int n_subscripts, const int* subscripts);
ZR_EXPORT void OM_vreplace_function_elems(void* object, int attribute_id, int start,
                                          int n_delete, int n_add, const OM_function_s* values,
                                          int n_subscripts, ...);

/* ---- Strings: string attributes and one-dimensional char arrays as text ----

   A read hands out the text where it is kept: valid while the attribute keeps its value, never
   to be changed or freed; an unset value reads as "", never null. A string attribute keeps a
   string object, shared through the world's table when the attribute is interned; a null text
   unsets it. A char array keeps the bytes and their NUL, and a null text is the empty one; one
   read as text must hold a NUL (580051). */

ZR_EXPORT const char* OM_ask_string(const void* object, int attribute_id);
ZR_EXPORT const char* OM_set_string(void* object, int attribute_id, const char* text);
ZR_EXPORT int OM_ask_string_length(const void* object, int attribute_id);
/* Copies of OM_ask_string in new transient and persistent storage-manager blocks, which the
   caller frees. */
ZR_EXPORT char* OM_ask_string_sm(const void* object, int attribute_id);
ZR_EXPORT char* OM_ask_string_sm_persistent(const void* object, int attribute_id);
/* One element of a string array, or with one subscript fewer one row of a char array (its
   last dimension); a write into a variable dimension never lengthens it, and a row takes the
   text and its NUL. */
ZR_EXPORT const char* OM_ask_string_elem(const void* object, int attribute_id, int n_subscripts,
                                         const int* subscripts);
ZR_EXPORT const char* OM_vask_string_elem(const void* object, int attribute_id,
                                          int n_subscripts, ...);
ZR_EXPORT const char* OM_set_string_elem(void* object, int attribute_id, const char* text,
                                         int n_subscripts, const int* subscripts);
ZR_EXPORT const char* OM_vset_string_elem(void* object, int attribute_id, const char* text,
                                          int n_subscripts, ...);
/* Elements of a one-dimensional string array, or rows of a two-dimensional char array. A write
   tests every text against a bounded attribute's limits and every row's length before it
   changes anything; all n new strings are made before any element changes. */
ZR_EXPORT void OM_ask_strings(const void* object, int attribute_id, int start, int n,
                              const char** texts);
ZR_EXPORT void OM_set_strings(void* object, int attribute_id, int start, int n,
                              const char* const* texts);
/* New strings, shared when the attribute is interned (never in an optional attribute's holder),
   replace elements of a variable string array; the removed ones are let go. */
ZR_EXPORT void OM_replace_string_elems(void* object, int attribute_id, int start, int n_delete,
                                       int n_add, const char* const* texts, int n_subscripts,
                                       const int* subscripts);
ZR_EXPORT void OM_vreplace_string_elems(void* object, int attribute_id, int start,
                                        int n_delete, int n_add, const char* const* texts,
                                        int n_subscripts, ...);

/* ---- Characters ----

   OM_ask_char_elem addresses a char array's element, or with one subscript more a character of
   a string attribute's text. A run of characters (OM_ask_chars, OM_set_chars) lies in a
   one-dimensional char array or a simple string, and carries no NUL; a string keeps its length
   and a shared one is never edited (580147). */

ZR_EXPORT char OM_ask_char(const void* object, int attribute_id);
ZR_EXPORT char OM_set_char(void* object, int attribute_id, char c);
ZR_EXPORT char OM_ask_char_elem(const void* object, int attribute_id, int n_subscripts,
                                const int* subscripts);
ZR_EXPORT char OM_vask_char_elem(const void* object, int attribute_id, int n_subscripts, ...);
/* A char array's element, replaced in place or appended at the end of a variable last
   dimension; or a character of an unshared string's text, which keeps its length. */
ZR_EXPORT char OM_set_char_elem(void* object, int attribute_id, char c, int n_subscripts,
                                const int* subscripts);
ZR_EXPORT char OM_vset_char_elem(void* object, int attribute_id, char c, int n_subscripts, ...);
ZR_EXPORT void OM_ask_chars(const void* object, int attribute_id, int start, int n, char* buffer);
/* A variable char array has the characters from start on overwritten and the rest appended. */
ZR_EXPORT void OM_set_chars(void* object, int attribute_id, int start, int n,
                            const char* characters);
ZR_EXPORT void OM_replace_char_elems(void* object, int attribute_id, int start, int n_delete,
                                     int n_add, const char* values, int n_subscripts,
                                     const int* subscripts);
ZR_EXPORT void OM_vreplace_char_elems(void* object, int attribute_id, int start, int n_delete,
                                      int n_add, const char* values, int n_subscripts, ...);

/* ---- Texts: utf8_string attributes, values passed as texts of the text module ----

   A read hands out the string object's own characters: valid while the attribute keeps its
   value, never to be changed or freed; an unset value reads as an empty text, never null. A
   write copies the text's UTF-8 bytes, shared through the world's table when the attribute is
   interned; a null text unsets. Messages name "class:attribute". */

struct TEXT_s;
ZR_EXPORT const struct TEXT_s* OM_ask_text(const void* object, int attribute_id);
ZR_EXPORT const struct TEXT_s* OM_set_text(void* object, int attribute_id,
                                           const struct TEXT_s* text);
ZR_EXPORT const struct TEXT_s* OM_ask_text_elem(const void* object, int attribute_id,
                                                int n_subscripts, const int* subscripts);
ZR_EXPORT const struct TEXT_s* OM_set_text_elem(void* object, int attribute_id,
                                                const struct TEXT_s* text, int n_subscripts,
                                                const int* subscripts);
ZR_EXPORT const struct TEXT_s* OM_vask_text_elem(const void* object, int attribute_id,
                                                 int n_subscripts, ...);
ZR_EXPORT const struct TEXT_s* OM_vset_text_elem(void* object, int attribute_id,
                                                 const struct TEXT_s* text, int n_subscripts,
                                                 ...);
ZR_EXPORT void OM_ask_texts(const void* object, int attribute_id, int start, int n,
                            const struct TEXT_s** texts);
/* All n new values are made before any element changes: a failure leaves the array as it was. */
ZR_EXPORT void OM_set_texts(void* object, int attribute_id, int start, int n,
                            const struct TEXT_s* const* texts);
/* The new elements are unshared strings of the texts' bytes, whether the attribute is interned
   or not; the removed ones are let go. */
ZR_EXPORT void OM_replace_text_elems(void* object, int attribute_id, int start, int n_delete,
                                     int n_add, const struct TEXT_s* const* texts,
                                     int n_subscripts, const int* subscripts);
ZR_EXPORT void OM_vreplace_text_elems(void* object, int attribute_id, int start, int n_delete,
                                      int n_add, const struct TEXT_s* const* texts,
                                      int n_subscripts, ...);

/* ---- Array shape, for every type ----

   The dimension addressed is number n_subscripts (counting from 0), below the subscripted
   entries of the dimensions before it. */

/* Its current extent: the fixed extent, or the entries a variable dimension holds now; 0 for an
   absent optional attribute. */
ZR_EXPORT int OM_ask_array_length(const void* object, int attribute_id, int n_subscripts,
                                  const int* subscripts);
ZR_EXPORT int OM_vask_array_length(const void* object, int attribute_id, int n_subscripts, ...);
/* Resizes a variable dimension, new entries zero; 580018 for a fixed one. Length 0 of an
   optional attribute removes it. */
ZR_EXPORT void OM_set_array_length(void* object, int attribute_id, int length, int n_subscripts,
                                   const int* subscripts);
ZR_EXPORT void OM_vset_array_length(void* object, int attribute_id, int length,
                                    int n_subscripts, ...);
/* Removes count entries from start of a variable dimension; the entries after them move down. */
ZR_EXPORT void OM_remove_elems(void* object, int attribute_id, int start, int count,
                               int n_subscripts, const int* subscripts);
ZR_EXPORT void OM_vremove_elems(void* object, int attribute_id, int start, int count,
                                int n_subscripts, ...);
/* Moves the count entries from start so that they begin at new_start; the entries between
   shift by count to make room. Fixed and variable dimensions alike. */
ZR_EXPORT void OM_reorder_elems(void* object, int attribute_id, int start, int count,
                                int new_start, int n_subscripts, const int* subscripts);
ZR_EXPORT void OM_vreorder_elems(void* object, int attribute_id, int start, int count,
                                 int new_start, int n_subscripts, ...);

/* ---- Run-time codes ----

   A class's table of codes for its attributes. A non-zero code also makes an optional number
   array grow one entry of its first dimension at a time. */

/* Adds the pair (rtc, attribute) to the class's table and gives the attribute the code; 580039
   for an invalid class with checking on, and the attribute lookup's refusals. */
ZR_EXPORT void OM_set_att_of_rtc(int class_id, int attribute_id, int rtc);
/* The attribute of the first pair added with the code; null when none. */
ZR_EXPORT OM_attribute_s* OM_ask_att_of_rtc(int class_id, int rtc);

/* ---- The replace worker every family but pointers shares ----

   value_type is the family's: 3 integers, 6 reals, 0 logicals, 8 dates, 1 chars, 13 strings
   (values: const char* texts), 16 texts (values: TEXT_s pointers). 580069 when the family
   does not fit the attribute's type. */
ZR_EXPORT void OM__replace_elems(void* object, int attribute_id, int value_type, int start,
                                 int n_delete, int n_add, const void* values, int n_subscripts,
                                 const int* subscripts);

ZR_END_C

#endif
