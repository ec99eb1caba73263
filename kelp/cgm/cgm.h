#ifndef KELP_CGM_CGM_H
#define KELP_CGM_CGM_H

/* Drawing sheets and 3D annotation data are kept in quick-access folders in a compressed form:
   one zlib stream, made at compression level 1, of the data block followed by the 40-byte end
   text CGM_DRAWING_END_TEXT. Any zlib inflates it to the data and the end text; readers drop the
   last 40 inflated bytes without comparing them.

   Each call works on a record of its own, so calls may nest or run on several threads. */

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* The end text compressed after the data, and its length (the line feed included). */
#define CGM_DRAWING_END_TEXT "Drawing CGM end of compressed file sign\n"
#define CGM_DRAWING_END_TEXT_LENGTH 40

/* A data block: length bytes at data, a transient block owned by the record. */
typedef struct CGM_DRAWING_data_s {
  int length;
  char* data;
} CGM_DRAWING_data_s;

/* The compressed form of data->length bytes at data->data: its length, and the form in a new
   transient block of that length plus one byte (the last byte not set) at *compressed. Any
   block compresses, an empty one too. A failure (a null record or result pointer, a negative
   length, a form too long for an int, or a zlib failure) is logged and gives 0 and a null
   *compressed; it is not raised. */
ZR_EXPORT int CGM_DRAWING_compress_cgm_data(CGM_DRAWING_data_s* data, char** compressed);

/* The data of the compressed form of length bytes at compressed: its length, and the data in a
   new transient block of that length plus one byte (the last byte not set) at *data. Null
   input, a length of 0 or below, or a first byte of 0 give 0 and a null *data. A form that
   inflates to fewer than 40 bytes gives 0 and a null *data as well.
   Failures are raised with zlib's status (its absolute value) as the code and the text
   "Failed attempt to uncompress data.", *data null: a stream that is damaged (3) or needs a
   dictionary (2), input that ends before the stream does (5), a result longer than an int
   block can hold (5), and a null data pointer (2). A failed start of the inflater raises
   "Failed to setup uncompression stream". */
ZR_EXPORT int CGM_DRAWING_uncompress_cgm_data(const char* compressed, int length, char** data);

ZR_END_C

#endif
