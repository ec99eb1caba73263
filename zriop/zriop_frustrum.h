#ifndef ZRIOP_ZRIOP_FRUSTRUM_H
#define ZRIOP_ZRIOP_FRUSTRUM_H

/* The library's side of a modelling-kernel exchange: the callbacks through which the kernel
   opens, reads, writes and closes its "files", the text header ahead of its data, and the
   sessions that install those callbacks around an exchange.

   A kernel file is either a byte stream of the library, named "stream:" and its handle in
   lower-case hexadecimal, or a disk file opened for reading. Only a handle the library has
   registered here is a stream; any other such name is an ordinary file name. */

#include <stddef.h>

#include "kelp/cstream/cstream.h"
#include "kelp/zr_export.h"
#include "zriop/zriop_qb.h"

/* Fail codes of the callbacks. */
#define ZRIOP_KF_ok 0
#define ZRIOP_KF_name_too_long 1
#define ZRIOP_KF_cannot_open 2
#define ZRIOP_KF_not_writable 3
#define ZRIOP_KF_end_of_stream 4
#define ZRIOP_KF_no_file 10
#define ZRIOP_KF_short_write 12
#define ZRIOP_KF_read_failed 13
#define ZRIOP_KF_close_failed 14
#define ZRIOP_KF_no_memory 15
#define ZRIOP_KF_unset 99

/* Guises and formats that the kernel names. */
#define ZRIOP_GUISE_transmit 4
#define ZRIOP_GUISE_schema 6
#define ZRIOP_GUISE_debug_report 10
#define ZRIOP_FORMAT_binary 1
#define ZRIOP_FORMAT_text 2

#define ZRIOP_MAX_OPEN_FILES 32
#define ZRIOP_FILE_NAME_ROOM 256
/* "stream:" and at most 16 hexadecimal digits of a pointer, and the terminator. */
#define ZRIOP_STREAM_NAME_ROOM 32

ZR_BEGIN_C

/* One open kernel file. The stream belongs to the record; it is null once a close was tried. */
typedef struct file_s {
  struct file_s* next;
  struct file_s* prev;
  int strid;
  int guise;
  int format;
  int access;
  char name[ZRIOP_FILE_NAME_ROOM];
  char key[ZRIOP_FILE_NAME_ROOM];
  CSTREAM_s* stream;
} file_s;

/* What a session changed in the kernel, to be put back at its end. */
typedef struct session_data_s {
  QB_SESSION_frustrum_s original_frustrum;
  bool started_kernel;
} session_data_s;

/* The kernel's name for a stream: "stream:" and the handle in lower-case hexadecimal. */
void ZRIOP__kernel_stream_name(const CSTREAM_s* stream, char name[ZRIOP_STREAM_NAME_ROOM]);
/* Makes the stream openable by the kernel under its name; an open hands it to the kernel's
   file, which closes it, and takes it off the list. */
void ZRIOP__register_kernel_stream(CSTREAM_s* stream);
/* Takes a stream off the list; one that is not there is ignored. */
void ZRIOP__unregister_kernel_stream(const CSTREAM_s* stream);
/* After a kernel call: a stream offered for it that the kernel never opened is taken off the
   list and closed; one it opened and left open is closed through its file, whose record goes.
   Call it before any new stream is made, while an address still means the offered stream.
   Whether it closed the stream. */
bool ZRIOP__close_kernel_stream(CSTREAM_s* stream);

/* The session around one exchange: the kernel's fail code of its start (stop). The start gives
   no record when the kernel could not be started; the stop frees the record. */
int ZRIOP__start_session(struct ZRIOP_QB_interface_s* qbif, session_data_s** session);
int ZRIOP__stop_session(struct ZRIOP_QB_interface_s* qbif, session_data_s* session);

/* The callbacks, in the kernel's calling form. */
void FSTART(int* ifail);
void FABORT(int* ifail);
void FSTOP(int* ifail);
void FMALLO(int* nbytes, char** memory, int* ifail);
void FMFREE(int* nbytes, char** memory, int* ifail);
void FFOPRD(int* guise, int* format, const char* name, int* namlen, int* skiphd, int* strid,
            int* ifail);
void FFOPWR(int* guise, int* format, const char* name, int* namlen, const char* pd2hdr,
            int* pd2len, int* strid, int* ifail);
void FFCLOS(int* guise, int* strid, int* action, int* ifail);
void FFREAD(int* guise, int* strid, int* nmax, char* buffer, int* nactual, int* ifail);
void FFWRIT(int* guise, int* strid, int* nchars, const char* buffer, int* ifail);
void* allocate_memory(size_t size);
void free_memory(void* pointer);

/* The open files (tests): the count, and the record of a stream id or null. */
int ZRIOP__count_open_files(void);
file_s* ZRIOP__find_open_file(int strid);

/* ---- The text header ---- */

/* The three fixed lines, 80 characters and a newline each, built on the first call. */
void setup_header(void);
const char* ZRIOP__header_line(int which); /* 0 preamble 1, 1 preamble 2, 2 the end line */
const char* guise_string(int guise);
const char* format_string(int format);
/* The whole header on the file's stream; the kernel's part-2 text is pd2len characters. */
void write_header(file_s* file, const char* pd2hdr, int pd2len, int* ifail);
/* The XML declaration in place of a header. */
void write_xml_declaration(file_s* file, int* ifail);
/* Reads past a header; a stream without one loses its first line. */
void skip_header(file_s* file, int* ifail);

ZR_END_C

#endif
