#ifndef KELP_CONV_CONV_STORAGE_INPUT_H
#define KELP_CONV_CONV_STORAGE_INPUT_H

/* Schema files read out of one structured-storage file (such as "om_schemas.schs"): one storage
   per schema, named after it, and in it one stream per version, named by the version. Installed
   as the object manager's input functions, they let the object-file reader read a stream as it
   reads a file: the name opened is a transmit name ("ts_12.om_sch" opens storage "ts", stream
   "12").

   At most 16 streams are open at once, used as a stack. Each open stream keeps the storage file
   it was opened in, so a nested read served by another storage file reads that file; a storage
   file is opened once per path and closed with its last stream. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h" /* ZR_BEGIN_C */

ZR_BEGIN_C

/* Keeps a copy of the path for the next opens and installs the input functions below (no
   write function). */
void CONV__ss_set_storage_file(const char* path);
/* Whether the file layer opens the path as a directory. */
bool CONV__ss_is_directory(const char* path);
/* Whether the file layer reports the path absent (its directory included). */
bool CONV__ss_file_absent(const char* path);
/* Installs the default input and output functions again. */
void CONV__ss_restore_io(void);

/* The descriptor, or -1 with errno: 23 when 16 streams are open, 2 for no kept path, a name
   without "_" before its last ".", or a storage file, storage or stream that cannot be opened.
   Nothing changes on a failure. */
int CONV__ss_open(const char* name, int direction);
/* Bytes read (0 at the end), or -1 with errno 9 for a bad descriptor and 5 for a failed read. */
int CONV__ss_read(int descriptor, void* buffer, unsigned count);
/* Origin 0 moves to the offset, origin 1 by the offset ((0, 1) asks the position); the new
   position. Origin 99 answers 0: a stream has no single place in the physical file. -1 with
   errno 9 for a bad descriptor, 22 for a target outside 0 to 4294967295 and 5 for a failed
   move. Any other origin is an internal error. */
long CONV__ss_seek(int descriptor, long offset, int origin);
/* 0, or -1 with errno 9 for a bad descriptor. Streams close in the reverse order of opening
   (else an internal error); the last close forgets the kept path. */
int CONV__ss_close(int descriptor);

ZR_END_C

#endif
