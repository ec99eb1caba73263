#ifndef KELP_CSTREAM_CSTREAM_H
#define KELP_CSTREAM_CSTREAM_H

/* Byte streams and memory buffers.

   A stream is five callbacks and a data pointer, so that a file, a partition of a part file and
   a memory buffer all read and write alike. A memory buffer is a chain of fixed blocks in
   persistent storage; any number of memory streams may be open on one buffer, each with its own
   position, and the buffer can be told to destroy itself when the last of them closes. Every
   operation returns a status (0 for success); nothing is raised. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

/* Status codes. */
#define CSTREAM_err_no_read_callback 10001
#define CSTREAM_err_no_write_callback 10002
#define CSTREAM_err_no_seek_callback 10003
#define CSTREAM_err_no_control_callback 10004
#define CSTREAM_err_unknown_control 10005
#define CSTREAM_err_streams_open 10006
#define CSTREAM_err_bad_seek 10007
/* The file interface's "End of file on read". */
#define CSTREAM_err_end_of_data 1020023
/* The file interface's "Bad parameter": a null stream or output. */
#define CSTREAM_err_bad_parameter 1020121
/* The file interface's "Parameter too big": a write that would carry the length past INT_MAX. */
#define CSTREAM_err_too_big 1020143

/* Data bytes of one memory-buffer block; a block is a link to the next block and these bytes. */
#define CSTREAM_BLOCK_DATA_SIZE 8188

/* Control operations of a memory stream. */
#define CSTREAM_control_destroy_on_last_close 1 /* value != 0 sets it */
#define CSTREAM_control_ask_length 2            /* out: int* */

ZR_BEGIN_C

typedef int (*CSTREAM_read_fn_t)(void* data, int n, void* buffer, int* n_read);
typedef int (*CSTREAM_write_fn_t)(void* data, int n, const void* buffer, int* n_written);
typedef int (*CSTREAM_close_fn_t)(void* data);
typedef int (*CSTREAM_seek_fn_t)(void* data, int offset, int whence, int* position);
typedef int (*CSTREAM_control_fn_t)(void* data, int operation, int value, void* out);

/* Persistent storage; made by CSTREAM_create, freed by CSTREAM_close. */
typedef struct CSTREAM_s {
  CSTREAM_read_fn_t read;
  CSTREAM_write_fn_t write;
  CSTREAM_close_fn_t close;
  CSTREAM_seek_fn_t seek;
  CSTREAM_control_fn_t control;
  void* data;
} CSTREAM_s;

typedef struct CSTREAM_memory_block_s CSTREAM_memory_block_s;

/* Persistent storage. */
typedef struct CSTREAM_memory_buffer_s {
  CSTREAM_memory_block_s* first_block; /* NULL while the buffer is empty */
  int open_streams;
  int length;
  bool destroy_on_last_close;
} CSTREAM_memory_buffer_s;

/* 0. */
ZR_EXPORT int CSTREAM_create(CSTREAM_read_fn_t read, CSTREAM_write_fn_t write,
                             CSTREAM_close_fn_t close, CSTREAM_seek_fn_t seek,
                             CSTREAM_control_fn_t control, void* data, CSTREAM_s** stream);
/* *n_read (*n_written) is 0 unless the callback sets it. */
ZR_EXPORT int CSTREAM_read(CSTREAM_s* stream, int n, void* buffer, int* n_read);
ZR_EXPORT int CSTREAM_write(CSTREAM_s* stream, int n, const void* buffer, int* n_written);
/* whence 0 from the start, 1 from the current position, 2 from the end. */
ZR_EXPORT int CSTREAM_seek(CSTREAM_s* stream, int offset, int whence, int* position);
ZR_EXPORT int CSTREAM_control(CSTREAM_s* stream, int operation, int value, void* out);
/* Calls the close callback (when there is one), frees the record and returns the callback's
   status (0 without one). The stream must not be used afterwards. */
ZR_EXPORT int CSTREAM_close(CSTREAM_s* stream);

ZR_EXPORT int CSTREAM_create_memory_buffer(CSTREAM_memory_buffer_s** buffer);
/* CSTREAM_err_streams_open while a stream is open on it (nothing is freed). */
ZR_EXPORT int CSTREAM_destroy_memory_buffer(CSTREAM_memory_buffer_s* buffer);
/* A stream at position 0 of the buffer. */
ZR_EXPORT int CSTREAM_create_memory_stream(CSTREAM_memory_buffer_s* buffer, CSTREAM_s** stream);

ZR_END_C

#endif
