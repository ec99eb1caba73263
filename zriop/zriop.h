#ifndef ZRIOP_ZRIOP_H
#define ZRIOP_ZRIOP_H

/* The part reader's interface for a host.

   A host calls ZRIOP_init_module first and ZRIOP_exit_module last, from one thread at a time.
   Every function that returns an int returns a status: 0 for success, one of the codes below,
   or a code of a lower module passed on unchanged. No exception leaves these functions: a
   failure raised inside the library ends at the outermost interface call and comes back as
   its code. A null stream, buffer, output pointer, file name or URI gives ZRIOP_err_bad_argument
   and changes nothing.

   With ZRIOP_JOURNAL set when the library starts, every outermost call is written to that file
   ("-": the standard output), its entry line first and its result indented by four blanks.
   ZRIOP_DEBUG keeps the system log after every run and turns trace back and error signals on. */

#include "kelp/cstream/cstream.h"
#include "kelp/zr_export.h"

/* Status codes of the interface. */
#define ZRIOP_err_end_of_stream 400001
#define ZRIOP_err_kernel_version_unreadable 400002
#define ZRIOP_err_no_read 400003
#define ZRIOP_err_no_write 400004
#define ZRIOP_err_cannot_open 400005
#define ZRIOP_err_no_control 400006
#define ZRIOP_err_control_not_supported 400007
#define ZRIOP_err_no_seek 400010
#define ZRIOP_err_file_not_found 400012
#define ZRIOP_err_bad_argument 400013
#define ZRIOP_err_no_such_body 400014
#define ZRIOP_err_kernel_not_available 400015
#define ZRIOP_err_unknown_property 400016
#define ZRIOP_err_not_a_part_file 400017
/* A failure of the modelling kernel comes back as the kernel's own code plus this. */
#define ZRIOP_KERNEL_ERROR_OFFSET 820000

ZR_BEGIN_C

/* Start and stop. The start returns 0, or the code of the step that failed; the host goes on
   running either way, and ZRIOP_exit_module stops whatever was started. After the stop, the
   library may be started again; every stream, buffer and string it handed out is gone. */
ZR_EXPORT int ZRIOP_init_module(void);
ZR_EXPORT void ZRIOP_exit_module(void);
/* Trace back of ordinary errors into the system log; error signals (faults raised as errors). */
ZR_EXPORT void ZRIOP_set_tracebacks(int on);
ZR_EXPORT void ZRIOP_set_signals_enabled(int on);

/* Byte streams: five callbacks and a data pointer. A missing callback gives ZRIOP_err_no_read,
   ZRIOP_err_no_write, ZRIOP_err_no_seek or ZRIOP_err_no_control; a read at the end of the
   data gives ZRIOP_err_end_of_stream. The streams belong to the host until they are closed. */
ZR_EXPORT int ZRIOP_stream_create(CSTREAM_read_fn_t read, CSTREAM_write_fn_t write,
                                  CSTREAM_close_fn_t close, CSTREAM_seek_fn_t seek,
                                  CSTREAM_control_fn_t control, void* data, CSTREAM_s** stream);
/* The close callback's status; the stream is gone in every case. */
ZR_EXPORT int ZRIOP_stream_close(CSTREAM_s* stream);
/* A negative count, or a null buffer with a count above 0, gives ZRIOP_err_bad_argument. */
ZR_EXPORT int ZRIOP_stream_read(CSTREAM_s* stream, int count, void* buffer, int* got);
ZR_EXPORT int ZRIOP_stream_write(CSTREAM_s* stream, int count, const void* buffer, int* written);
/* origin 0 from the start, 1 from the current position, 2 from the end. */
ZR_EXPORT int ZRIOP_stream_seek(CSTREAM_s* stream, int offset, int origin, int* position);
ZR_EXPORT int ZRIOP_stream_control(CSTREAM_s* stream, int code, int value, void* pointer);
/* The size of the data (control code 2). */
ZR_EXPORT int ZRIOP_stream_size(CSTREAM_s* stream, int* size);
/* One line of at most max - 1 bytes into line, always terminated. A line ends after its newline;
   a carriage return before that newline is dropped unless it is all the line holds. The last
   line of a stream may lack its newline: it comes back with status 0, and the next call gives
   ZRIOP_err_end_of_stream. max below 2 gives ZRIOP_err_bad_argument. */
ZR_EXPORT int ZRIOP_stream_get_line(CSTREAM_s* stream, int max, char* line);
/* A stream over a file opened with the C library's fopen(name, mode); ZRIOP_err_cannot_open
   when it cannot be opened. Its seek moves the file position (ZRIOP_err_bad_argument for an
   unknown origin, a failing seek or a position beyond an int); it has no control operation. */
ZR_EXPORT int ZRIOP_fopen(const char* name, const char* mode, CSTREAM_s** stream);

/* Memory buffers and streams over them, with the stream module's own codes: 10005 an unknown
   control code, 10006 a buffer that still has streams open on it, 10007 a seek outside the
   buffer. Control code 1 with a value other than 0 destroys the buffer with its last stream. */
ZR_EXPORT int ZRIOP_create_memory_buffer(CSTREAM_memory_buffer_s** buffer);
ZR_EXPORT int ZRIOP_destroy_memory_buffer(CSTREAM_memory_buffer_s* buffer);
ZR_EXPORT int ZRIOP_create_memory_stream(CSTREAM_memory_buffer_s* buffer, CSTREAM_s** stream);

/* File URIs. A file name becomes "file://" and its absolute form, every byte but letters, digits,
   "$-_.+!*'(),?:@&=" and "/" written as "%" and two lower-case hex digits; the result is 0 or
   the file interface's code for a name it cannot expand. A URI gives back a file name when it
   is "file:" with one slash or three or more, or two slashes and the host "localhost" or none,
   and a path; escapes of either case are decoded, "#" ends the name. Anything else, a bad
   escape or an escape of the byte 0 gives 1. The output is null unless the status is 0; free
   it with ZRIOP_free. */
ZR_EXPORT int ZRIOP_local_file_to_uri(const char* file, char** uri);
ZR_EXPORT int ZRIOP_uri_to_local_file(const char* uri, char** file);
ZR_EXPORT void ZRIOP_free(void* p);

ZR_END_C

#endif
