#ifndef KELP_CGM_CGM_H
#define KELP_CGM_CGM_H

/* Drawing sheets and 3D annotation data are kept in quick-access folders in a compressed form:
   one zlib stream, made at compression level 1, of the data block followed by the 40-byte end
   text CGM_DRAWING_END_TEXT. Any zlib inflates it to the data and the end text; readers drop the
   last 40 inflated bytes without comparing them.

   Each call works on a record of its own, so calls may nest or run on several threads. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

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
   "Failed to setup uncompression stream". The stream is inflated to its end and its checksum
   before the data's block is made, so a damaged form costs no block, and the block is exactly
   as long as the data the form holds. */
ZR_EXPORT int CGM_DRAWING_uncompress_cgm_data(const char* compressed, int length, char** data);

/* ---- Drawing sheets and 3D annotations ----

   A part file carries its drawing sheets as CGM data, one stream per sheet directly inside a
   root storage of the row table, and its 3D annotation data in the folder
   "PMI QAF/Ann3DData"; every folder holds its bytes in the compressed form above.

   A sheet stream whose location has an upper-case 'A' right after the row's prefix is named
   inside: its data begins with the name length n (32 bits, little-endian) and the n bytes of the
   name, then the CGM bytes. Any other sheet is named in its location: the name is the text after
   the first white-space character at or after the end of the prefix
   ("Drawing QAF/Stream1 Front view" is Front view), empty without one. */

/* One sheet to write. lead is not used by these operations. */
typedef struct CGM_DRAWING_data_stream_s {
  int lead;
  char* cgm_filename; /* the CGM file to read */
  char* sheet_name;
  char* location; /* the sheet's folder location */
  CGM_DRAWING_data_s block;
} CGM_DRAWING_data_stream_s;

/* The sheets of one part. lead is not used by these operations. */
typedef struct CGM_DRAWING_sheets_s {
  int lead;
  char* filename; /* the part file */
  int num_sheets;
  CGM_DRAWING_data_stream_s* sheets;
} CGM_DRAWING_sheets_s;

/* Rows 0 and 1: the root storage ("Drawing QAF", "Drawing QAF Original") and the stream prefix
   ("Drawing QAF/Stream", "Drawing QAF Original/Stream"); NULL for any other row. */
ZR_EXPORT const char* CGM_DRAWING_ask_qaf_root(int row);
ZR_EXPORT const char* CGM_DRAWING_ask_qaf_folder(int row);

/* The sheet names of row 0 in the order the part file lists its streams: a new transient array
   of new transient strings at *sheets, and their count. An entry is NULL when a named-inside
   sheet could not be read or carries no name (a length of 0, outside 0..31 in either byte order,
   or more than the stream holds: the last two with the note "CGM Drawing data structure error,
   ..."). A damaged sheet (its data do not inflate) is counted with a NULL entry and the note
   "CGM Drawing sheet '<location>' is damaged, error code <code>"; the other sheets are listed
   as they are, so a count above 0 with NULL entries tells damage from absence. No sheets: 0
   and *sheets as it was; a failure: 0 and *sheets NULL. The quick-access folders are started
   standalone first. */
ZR_EXPORT int CGM_DRAWING_ask_cgm_drawing_sheets(const char* filename, char*** sheets);
/* Whether a sheet of that name (compared ignoring case) is in the row; then *data holds its CGM
   bytes (the name header removed) in a new transient block, else it is (0, NULL). A damaged
   named-inside sheet is passed over with its note, as by the listing. */
ZR_EXPORT bool CGM_DRAWING_ask_cgm_drawing_info(const char* filename, const char* sheet, int row,
                                                CGM_DRAWING_data_s* data);
/* With a length above 0: the block freed, the record (0, NULL). A length of 0 leaves it alone. */
ZR_EXPORT void CGM_DRAWING_free_cgm_drawing_data(CGM_DRAWING_data_s* data);

/* Reads the file sheet->cgm_filename into sheet->block, with the name header in front when
   sheet_name is set and location has an 'A' at position 18, and then deletes the file. False,
   with the block (0, NULL), when the file is not there (it is not touched) or cannot be opened,
   sized or read (it is kept). */
ZR_EXPORT bool CGM_DRAWING_convert_to_cgm_data_block(CGM_DRAWING_data_stream_s* sheet);
/* Writes each sheet's block, compressed, as the new data of its folder (opened "NT", through the
   part's transaction file). A sheet that fails at any step is left out with a note naming its
   location and the code; the others are written. */
ZR_EXPORT void CGM_DRAWING_write_cgm_data_in_qaf(CGM_DRAWING_sheets_s* sheets);
/* Frees cgm_filename, sheet_name, location and the block's data; the record is the caller's. */
ZR_EXPORT void CGM_DRAWING_free_cgm_data_stream(CGM_DRAWING_data_stream_s* sheet);

/* The annotation bytes of the part file in a new transient block at *data, and their length;
   0 and *data NULL when there are none or the folder does not open. A damaged folder raises
   the decompression failure to the caller. The quick-access folders are started standalone
   first. */
ZR_EXPORT int ZRPLMXML_ANN3D_ask_plmxml_data(const char* filename, char** data);
/* Frees the block when not NULL; 0. */
ZR_EXPORT int ZRPLMXML_ANN3D_free_plmxml_data(char* data);

ZR_END_C

#endif
