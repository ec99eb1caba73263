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
ZR_EXPORT bool MACH_set_conversion(const MACH_representation_s* source,
                                   const MACH_representation_s* target);
ZR_EXPORT void MACH_get_conversion(MACH_representation_s* source, MACH_representation_s* target);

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

ZR_END_C

#endif
