#ifndef KELP_MACH_MACH_H
#define KELP_MACH_MACH_H

/* Machine facts: the checking level, who and where we run, sizes, the basic-type table, the
   machine table of data representations and the address utilities. */

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Basic type codes 0..MACH_type_max; the object manager's attribute types 0 to 11 are these. */
#define MACH_type_logical 0
#define MACH_type_char 1
#define MACH_type_short 2
#define MACH_type_int 3
#define MACH_type_pointer 4
#define MACH_type_float 5
#define MACH_type_double 6
#define MACH_type_byte 7
#define MACH_type_date 8
#define MACH_type_tag 9
#define MACH_type_max 11

/* Rows of the machine table; files store the row number. */
#define MACH_machine_count 20

/* Field values of MACH_representation_s. */
#define MACH_big_endian 0
#define MACH_little_endian 1
#define MACH_real_ieee 0
#define MACH_real_vax 1
#define MACH_real_ibm 2
#define MACH_chars_ascii 0
#define MACH_chars_ebcdic 1

ZR_BEGIN_C

typedef struct MACH_representation_s {
  int byte_order;            /* MACH_big_endian or MACH_little_endian */
  int float_representation;  /* MACH_real_ieee, MACH_real_vax (F) or MACH_real_ibm */
  int double_representation; /* MACH_real_ieee, MACH_real_vax (D) or MACH_real_ibm */
  int character_set;         /* MACH_chars_ascii or MACH_chars_ebcdic */
} MACH_representation_s;

/* 0 customer mode, 1 assertions and validation everywhere, 2 also the costly checks. Read
   directly by every module, so it stays a plain int. */
extern ZR_EXPORT int MACH__checking_level;
extern ZR_EXPORT int MACH__checking_performance;

/* Checking level */
ZR_EXPORT void MACH_set_checking_from_env(const char* name);
ZR_EXPORT void MACH_set_checking_performance_from_env(const char* name);

/* Identification: each answer lives in a module buffer for the life of the process. */
ZR_EXPORT const char* MACH_ask_username(void);
ZR_EXPORT const char* MACH_ask_program_name(void);
ZR_EXPORT void MACH_set_program_name(const char* name);
ZR_EXPORT const char* MACH_ask_nodename(void);
ZR_EXPORT const char* MACH_ask_machine(void);
ZR_EXPORT const char* MACH_ask_os_name(void);
ZR_EXPORT const char* MACH_ask_os_version(void);
ZR_EXPORT const char* MACH_ask_os_symbol(void);
ZR_EXPORT const char* MACH_ask_machine_name(void);

/* Sizes */
ZR_EXPORT int MACH_ask_number_of_processors(void);
ZR_EXPORT int MACH_ask_page_size(void);
ZR_EXPORT int MACH_ask_allocation_size(void);
ZR_EXPORT unsigned long MACH_ask_physical_memory(void);
ZR_EXPORT void MACH_ask_swap_details(unsigned long* total_kb, unsigned long* free_kb, bool* flag);
ZR_EXPORT int MACH_ask_max_alignment(void);

/* Machine table */
ZR_EXPORT int MACH_ask_local_machine(void);
ZR_EXPORT int MACH_ask_local_byte_order(void);
ZR_EXPORT const MACH_representation_s* MACH_ask_local_representation(void);
ZR_EXPORT const MACH_representation_s* MACH_ask_machine_representation(int machine);
/* Makes source -> target the one current conversion; true when any field differs, so that
   values need converting. Readers save the previous pair with MACH_get_conversion and put it
   back when they are done. */
ZR_EXPORT bool MACH_set_conversion(const MACH_representation_s* source,
                                   const MACH_representation_s* target);
ZR_EXPORT void MACH_get_conversion(MACH_representation_s* source, MACH_representation_s* target);

/* In-place conversion by the current conversion. Integers are reversed when the byte orders
   differ; characters go through the ASCII/EBCDIC tables when the character sets differ (the
   string form up to its NUL). A real that cannot be converted becomes zero, with a note in the
   system log for infinities and NaNs, VAX reserved operands, exponents out of the target's
   range and unknown representation codes; nothing here raises. A NULL pointer or a count of 0
   or less does nothing. */
ZR_EXPORT void MACH_convert_short(unsigned char* p);
ZR_EXPORT void MACH_convert_int(unsigned char* p);
ZR_EXPORT void MACH_convert_int64(unsigned char* p);
ZR_EXPORT void MACH_convert_shorts(int n, unsigned char* p);
ZR_EXPORT void MACH_convert_ints(int n, unsigned char* p);
ZR_EXPORT void MACH_convert_int64s(int n, unsigned char* p);
ZR_EXPORT void MACH_convert_char(unsigned char* p);
ZR_EXPORT void MACH_convert_chars(int n, unsigned char* p);
ZR_EXPORT void MACH_convert_string(unsigned char* p);
ZR_EXPORT void MACH_convert_float(unsigned char* p);
ZR_EXPORT void MACH_convert_double(unsigned char* p);
ZR_EXPORT void MACH_convert_floats(int n, unsigned char* p);
ZR_EXPORT void MACH_convert_doubles(int n, unsigned char* p);

/* Classes of a real held in the local representation. */
typedef enum MACH_real_classification_e {
  MACH_real_unclassifiable = 0,
  MACH_real_negative_infinity = 1,
  MACH_real_normal = 2, /* a normal number or zero */
  MACH_real_positive_infinity = 3,
  MACH_real_nan = 4, /* or a VAX reserved operand */
  MACH_real_denormal = 5
} MACH_real_classification_t;

/* NULL is MACH_real_unclassifiable. */
ZR_EXPORT MACH_real_classification_t MACH_classify_double(const double* p);
ZR_EXPORT MACH_real_classification_t MACH_classify_float(const float* p);
/* True for normal numbers, zeros and denormals; a denormal is written to the system log when
   checking is on. */
ZR_EXPORT bool MACH_is_valid_double(const double* p);

/* Address utilities */
ZR_EXPORT unsigned MACH_hash_address(const void* p, unsigned n);
ZR_EXPORT unsigned MACH_hash_address_unbounded(const void* p);
ZR_EXPORT bool MACH_test_alignment(const void* p, int alignment);
ZR_EXPORT bool MACH_is_address_on_stack(const void* p);
ZR_EXPORT bool MACH_is_out_of_scope(const void* frame, const void* p);

/* Module start */
ZR_EXPORT void MACH_init_module(void);

/* Inside the library only. */
int MACH__ask_type_alignment(int type); /* 0 for a code without a type */
int MACH__ask_type_size(int type);
int MACH__ask_min_alignment(void);
const char* MACH__ask_machine_tag(int machine); /* four characters, NULL outside 0..19 */
/* The suite part of the OS version: each named suite in mask, appended while it fits in size
   bytes; the first character turns into '?' when one did not fit. */
void MACH__format_suite_text(unsigned mask, char* text, size_t size);
/* Classifies a real of size 4 or 8 whose bytes, read in the local byte order, give bits, as if
   representation (MACH_real_ieee, ...) were the local one. */
MACH_real_classification_t MACH__classify_bits(unsigned long long bits, int size,
                                               int representation);

ZR_END_C

#endif
