#ifndef KELP_CSTREAM_CSTREAM_PRIVATE_H
#define KELP_CSTREAM_CSTREAM_PRIVATE_H

#include "kelp/cstream/cstream.h"

ZR_BEGIN_C

/* A block of a memory buffer: the link, then CSTREAM_BLOCK_DATA_SIZE data bytes. Allocated at
   exactly that size, without the tail padding a struct would get. */
struct CSTREAM_memory_block_s {
  CSTREAM_memory_block_s* next;
  unsigned char data[];
};

/* The data of a memory stream. block is NULL until the stream has resolved its place in the
   chain; byte may equal CSTREAM_BLOCK_DATA_SIZE (the stream stands at the end of block). */
typedef struct CSTREAM__memory_stream_s {
  CSTREAM_memory_buffer_s* buffer;
  CSTREAM_memory_block_s* block;
  int byte;
  int position;
} CSTREAM__memory_stream_s;

/* The bytes allocated for one block. */
size_t CSTREAM__block_size(void);

ZR_END_C

#endif
