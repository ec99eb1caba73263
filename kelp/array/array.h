#ifndef KELP_ARRAY_ARRAY_H
#define KELP_ARRAY_ARRAY_H

/* Growable record arrays: a small record that owns a block of elements in a storage area and
   grows in steps of a fixed number of elements. An array can be written to a binary channel
   with its elements and read back.

   Area -1 is the persistent area, 0 the transient area, any other number a storage area.

   The file form is 16 bytes: length, chunk and capacity as little-endian 32-bit integers, then
   4 zero bytes (reading ignores them), followed by length x element size bytes of elements. */

#include <stdint.h>

#include "kelp/zr_export.h"

#define ARRAY_persistent_area (-1)
/* Bytes of the record in a file. */
#define ARRAY_FILE_RECORD_SIZE 16

ZR_BEGIN_C

typedef struct ARRAY_char_s {
  int32_t length;   /* elements in use */
  int32_t chunk;    /* growth step in elements, above 0 */
  int32_t capacity; /* elements allocated, a multiple of chunk */
  char* data;       /* NULL when capacity is 0 */
} ARRAY_char_t;

/* Sets the length, growing or shrinking the elements to new_length rounded up to the chunk.
   Contents up to the smaller size are kept; nothing is cleared. A length of 0 frees them. A
   capacity or byte count of 2^31 or more (or a negative length or size) is reported as the
   storage manager reports a bad size (902) and leaves the array as it was; a chunk that is not
   positive is an internal error. Returns 0, or -121 when array is NULL. */
ZR_EXPORT int ARRAY_chg_siz_area(int area, ARRAY_char_t* array, int new_length, int element_size);
/* Internal status of the writes (0 on success); -121 for a NULL array, a negative element size
   or an array whose length does not fit its capacity. */
ZR_EXPORT int ARRAY_write_area(int area, const ARRAY_char_t* array, int element_size, int chan);
/* Internal status of the reads. The record is checked before anything is allocated: a record
   that no array can have written, or whose elements are not in the file, gives -38 and leaves
   the array untouched. -1 when the elements cannot be allocated; -121 for a NULL array or a
   negative element size. A record of length 0 gives an empty array (capacity 0, data NULL). The array's earlier
   elements are not freed: pass an empty array. */
ZR_EXPORT int ARRAY_read_area(int area, ARRAY_char_t* array, int element_size, int chan);

ZR_END_C

#endif
