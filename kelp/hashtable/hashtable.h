#ifndef KELP_HASHTABLE_HASHTABLE_H
#define KELP_HASHTABLE_HASHTABLE_H

/* A small hash table with a fixed number of buckets, mapping a key of one to three 32-bit words
   to a pointer. The caller owns the table record; the table allocates only the entry arrays of
   its buckets, in persistent storage. One iteration cursor: one iteration at a time. A stored
   null value looks like an absent key and like the end of an iteration. */

#include <stdint.h>

#include "kelp/zr_export.h"

#define HASHTABLE_NUM_BUCKETS 1009
#define HASHTABLE_GROWTH_STEP 6
#define HASHTABLE_MAX_KEY_WORDS 3

ZR_BEGIN_C

typedef struct HASHTABLE_entry_s {
  void* value;
  uint32_t key[HASHTABLE_MAX_KEY_WORDS]; /* only the first key-length words count */
} HASHTABLE_entry_s;

typedef struct HASHTABLE_bucket_s {
  int count;
  int step;
  int capacity;
  HASHTABLE_entry_s* entries; /* NULL until the first entry */
} HASHTABLE_bucket_s;

typedef struct HASHTABLE_s {
  int key_length;
  HASHTABLE_bucket_s buckets[HASHTABLE_NUM_BUCKETS];
  int cursor_bucket;
  int cursor_position;
} HASHTABLE_t;

/* Empties every bucket. A key length outside 1 to 3 is an internal error. The size hint is not
   used. */
ZR_EXPORT void HASHTABLE_new(HASHTABLE_t* table, int key_length, int size);
/* Replaces the value of a present key, else appends an entry to the end of its bucket. */
ZR_EXPORT void HASHTABLE_set_elt(HASHTABLE_t* table, const uint32_t* key, void* value);
/* NULL when absent. */
ZR_EXPORT void* HASHTABLE_elt(HASHTABLE_t* table, const uint32_t* key);
/* Later entries of the bucket move down one place; an absent key is ignored. */
ZR_EXPORT void HASHTABLE_del_elt(HASHTABLE_t* table, const uint32_t* key);
ZR_EXPORT int HASHTABLE_size(const HASHTABLE_t* table);
/* Values bucket by bucket and, within a bucket, in insertion order; NULL at the end. */
ZR_EXPORT void* HASHTABLE_first_val(HASHTABLE_t* table);
ZR_EXPORT void* HASHTABLE_next_val(HASHTABLE_t* table);
/* The same, also copying the entry's key words into key (key-length words). */
ZR_EXPORT void* HASHTABLE_first_key_val(HASHTABLE_t* table, uint32_t* key);
ZR_EXPORT void* HASHTABLE_next_key_val(HASHTABLE_t* table, uint32_t* key);
/* Frees every entry array and empties the buckets; the table can be filled again. */
ZR_EXPORT void HASHTABLE_delete(HASHTABLE_t* table);

/* Inside the library only: the bucket of a key of n words. */
int HASHTABLE__bucket_of(const uint32_t* key, int n);

ZR_END_C

#endif
