#ifndef KELP_RT_HASH_RT_HASH_H
#define KELP_RT_HASH_RT_HASH_H

/* Run-time hash tables: keys of one fixed kind mapped to data of one fixed kind, both copied
   into the table's own storage, so callers may pass stack buffers. Tables grow by doubling
   their slots when lookups keep walking long chains, can be walked in slot order or sorted by
   a comparator, answer which point keys lie within a ball, and report statistics.

   Failures are raised (codes 1470001 to 1470011); misuse is an internal error. Tables are
   process-wide and unsynchronised. */

#include "kelp/zr_export.h"

/* Codes; the texts are in the module's decoder table. */
#define RT_HASH_error_base 1470000
#define RT_HASH_error_count 5000
#define RT_HASH_err_cannot_create 1470001
#define RT_HASH_err_cannot_delete 1470002
#define RT_HASH_err_existing_key 1470003
#define RT_HASH_err_missing_key 1470004
#define RT_HASH_err_corrupt_table 1470005
#define RT_HASH_err_valid_table 1470006 /* what the statistics reports return */
#define RT_HASH_err_key_too_long 1470007
#define RT_HASH_err_no_comparator 1470008
#define RT_HASH_err_not_initialised 1470009
#define RT_HASH_err_not_3d_keys 1470010
#define RT_HASH_err_data_length 1470011

/* The longest string key, without its terminator. */
#define RT_HASH_MAX_STRING_KEY 255

ZR_BEGIN_C

/* Key kinds. The bytes a key occupies: string up to 256 (the text and its terminator), int
   4, three floats 12, three doubles 24, pointer sizeof(void*), tag 4, four tags 16. */
typedef enum RT_HASH_key_e {
  RT_HASH_key_string = 0,
  RT_HASH_key_int = 1,
  RT_HASH_key_3float = 2,
  RT_HASH_key_3double = 3,
  RT_HASH_key_pointer = 4,
  RT_HASH_key_tag = 5,
  RT_HASH_key_4tags = 6
} RT_HASH_key_t;

/* Data kinds. Sizes: int 4, unsigned 4, double 8, float 4, pointer sizeof(void*), three
   floats 12, three doubles 24. */
typedef enum RT_HASH_data_e {
  RT_HASH_data_int = 0,
  RT_HASH_data_unsigned = 1,
  RT_HASH_data_double = 2,
  RT_HASH_data_float = 3,
  RT_HASH_data_pointer = 4,
  RT_HASH_data_3float = 5,
  RT_HASH_data_3double = 6
} RT_HASH_data_t;

/* Where reports go: standard output or the system log. */
typedef enum RT_HASH_output_e {
  RT_HASH_output_stdout = 0,
  RT_HASH_output_syslog = 1
} RT_HASH_output_t;

/* How much a report holds: the summary, also the slots, also every entry. */
typedef enum RT_HASH_output_qty_e {
  RT_HASH_output_summary = 0,
  RT_HASH_output_slots = 1,
  RT_HASH_output_entries = 2
} RT_HASH_output_qty_t;

typedef struct RT_HASH_table_s RT_HASH_table_s;
typedef struct RT_HASH_node_s RT_HASH_node_s; /* an entry */

/* 0 for equal keys, else a sign for their order. The sorted walk hands it pointers to records
   whose key lies at their start. */
typedef int (*RT_HASH_compare_fn_t)(const void* key_a, const void* key_b);
/* Called for each entry that leaves the table, deleted singly or with the table. */
typedef void (*RT_HASH_entry_fn_t)(RT_HASH_table_s* table, void* key, void* data, void* user_data);
/* Called for each entry of a walk with copies of its key and data; 1 goes on. */
typedef int (*RT_HASH_iterate_fn_t)(RT_HASH_table_s* table, void* key, void* data, void* user);

struct RT_HASH_table_s {
  int key_type;
  int key_size;
  int data_type;
  int data_size;
  RT_HASH_compare_fn_t compare;
  RT_HASH_entry_fn_t entry_callback;
  void* user_data;
  int desired_comparisons; /* keys per slot asked for; the yardstick of growth */
  int total_comparisons;
  int total_accesses;
  int variance_exceeded; /* growth tests passed since the last regrowth */
  int n_slots;
  int n_keys;
  RT_HASH_node_s** slots;
  RT_HASH_node_s* walk_node; /* the entry RT_HASH_get_next returned last */
  int walk_slot;             /* and its slot; -1 after a rewind */
  int rehashing;
  int times_rehashed;
  int double_precision; /* always 14; reported only */
  int area;             /* the storage area of the table, its slots and its entries */
  unsigned changes;     /* counts adds and deletes, so a walk notices a change under it */
  int iterating;        /* RT_HASH_iterate_table calls under way */
  int stepping;         /* 1 from a rewind or a step of RT_HASH_get_next until it ends */
};

/* Starts the module once per run of the storage manager (which must be running). */
ZR_EXPORT void RT_HASH_init_module(void);

/* A table for about expected_keys keys, with expected_keys / desired_comparisons + 1 slots;
   both counts must be at least 1. The _area form gives the table a storage area of its own. */
ZR_EXPORT RT_HASH_table_s* RT_HASH_create_table(RT_HASH_key_t key_type, RT_HASH_data_t data_type,
                                                RT_HASH_compare_fn_t compare,
                                                RT_HASH_entry_fn_t entry_callback, void* user_data,
                                                int expected_keys, int desired_comparisons);
ZR_EXPORT RT_HASH_table_s* RT_HASH_create_table_area(
    RT_HASH_key_t key_type, RT_HASH_data_t data_type, RT_HASH_compare_fn_t compare,
    RT_HASH_entry_fn_t entry_callback, void* user_data, int expected_keys, int desired_comparisons);
/* Call the entry callback for every entry and free the table; a table that is not live
   raises 1470002. */
ZR_EXPORT void RT_HASH_delete_table(RT_HASH_table_s* table);
ZR_EXPORT void RT_HASH_delete_table_area(RT_HASH_table_s* table);

/* Keys. A string key of more than 255 characters raises 1470007. */
/* 1470003 when the key is present. */
ZR_EXPORT void RT_HASH_add_key(RT_HASH_table_s* table, const void* key, const void* data);
/* Adds, or replaces the data of a present key. */
ZR_EXPORT void RT_HASH_add_key_quietly(RT_HASH_table_s* table, const void* key, const void* data);
/* 1470004 when the key is missing. */
ZR_EXPORT void RT_HASH_change_data(RT_HASH_table_s* table, const void* key, const void* data);
ZR_EXPORT void RT_HASH_delete_key(RT_HASH_table_s* table, const void* key);
/* A missing key changes nothing. */
ZR_EXPORT void RT_HASH_delete_key_quietly(RT_HASH_table_s* table, const void* key);
/* 1 with the data copied to data_out (when not NULL) for a present key, else 0. */
ZR_EXPORT int RT_HASH_find_key(RT_HASH_table_s* table, const void* key, void* data_out);
/* 1470011 when length is below the table's data size. */
ZR_EXPORT int RT_HASH_find_key_check_data_len(RT_HASH_table_s* table, const void* key,
                                              void* data_out, int length);
ZR_EXPORT int RT_HASH_is_key_present(RT_HASH_table_s* table, const void* key);

/* Walks. The callback must not add or delete keys: that is an internal error once it
   returns. The sorted walk needs a comparator (1470008). */
ZR_EXPORT void RT_HASH_iterate_table(RT_HASH_table_s* table, RT_HASH_iterate_fn_t callback,
                                     void* user);
ZR_EXPORT void RT_HASH_iterate_sorted_table(RT_HASH_table_s* table, RT_HASH_iterate_fn_t callback,
                                            void* user);
/* One entry at a time: key_out holds the key (256 bytes for string keys), data_out the data;
 *end becomes 1 when no entry is left. Restart with a rewind after adding keys. */
ZR_EXPORT void RT_HASH_rewind_table(RT_HASH_table_s* table);
ZR_EXPORT void RT_HASH_get_next(RT_HASH_table_s* table, void* key_out, void* data_out, int* end);

ZR_EXPORT RT_HASH_key_t RT_HASH_ask_key_type(const RT_HASH_table_s* table);
ZR_EXPORT RT_HASH_data_t RT_HASH_ask_data_type(const RT_HASH_table_s* table);
ZR_EXPORT int RT_HASH_ask_number_of_keys(const RT_HASH_table_s* table);

/* The point keys of a three-double table within radius of centre: *points becomes a block
   of *count (x, y, z) triples that the caller frees with SM_free (NULL for none). Another key
   kind raises 1470010 unless the table is empty. */
ZR_EXPORT void RT_HASH_ask_3d_ball(RT_HASH_table_s* table, double radius, const double centre[3],
                                   int* count, double** points);

/* Reports; both return 1470006. */
ZR_EXPORT int RT_HASH_print_statistics(const RT_HASH_table_s* table, RT_HASH_output_t where,
                                       RT_HASH_output_qty_t quantity);
ZR_EXPORT int RT_HASH_print_all_statistics(RT_HASH_output_t where, RT_HASH_output_qty_t quantity);

/* Inside the library only. */

/* The 32-bit effective key of a string, int, pointer, tag or four-tag key, before the
   reduction; and the slot of any key in a table of n_slots. */
unsigned RT_HASH__effective_key(int key_type, const void* key);
int RT_HASH__slot_of(int key_type, const void* key, int n_slots);
/* The storage area "RT_HASH_AREA", or -1 before the start. */
int RT_HASH__ask_area(void);

ZR_END_C

#endif
