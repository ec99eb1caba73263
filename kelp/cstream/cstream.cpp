/*
 * Implements a stream as a record of callbacks plus a data pointer, and supplies one set of
 * callbacks that works on a buffer held as a chain of fixed-size blocks. The public calls check
 * the record and forward to its callbacks. Each memory stream keeps its own block, byte and
 * position, while the chain, its length and the open count sit in the buffer that the streams
 * share. Writes grow the chain on demand, seeks resolve a position by walking it, and closing
 * drops the count that guards destruction.
 */
#include "kelp/cstream/cstream.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelp/cstream/cstream_private.h"
#include "kelp/sm/sm.h"

namespace {

using Block = CSTREAM_memory_block_s;
using MemoryStream = CSTREAM__memory_stream_s;

constexpr int kData = CSTREAM_BLOCK_DATA_SIZE;

// Sets just the link; the data bytes stay as allocated. Reads stop at the buffer's length, so
// bytes not yet written are not handed out.
Block* new_block() {
  auto* block = static_cast<Block*>(SM_alloc_persistent(CSTREAM__block_size()));
  block->next = nullptr;
  return block;
}

/* Finds the block and byte of the stream's position by walking the chain. A position that is a
   whole number of blocks stands at the end of the block before it, so that a seek to the end of a
   full last block needs no block that does not exist yet. Returns false when the chain is
   shorter than the position needs (it never is while the buffer's length is right). */
bool locate(MemoryStream* s) {
  Block* block = s->buffer->first_block;
  if (block == nullptr) {
    s->block = nullptr;
    s->byte = 0;
    return s->position == 0;
  }
  // Subtracting 1 puts a block boundary at the end of the earlier block: position 8188 gives index
  // 0 and byte 8188, while 8189 gives index 1 and byte 1. Position 0 is split off because it has
  // no earlier block.
  int index = s->position == 0 ? 0 : (s->position - 1) / kData;
  for (int i = 0; i < index; ++i) {
    if (block->next == nullptr) return false;
    block = block->next;
  }
  s->block = block;
  s->byte = s->position - index * kData;
  return true;
}

// Copies up to n bytes, one block at a time, and stops early at the buffer's length. A short read
// succeeds with the smaller count; end of data is returned only when nothing was copied.
int memory_read(void* data, int n, void* buffer, int* n_read) {
  auto* s = static_cast<MemoryStream*>(data);
  if (n <= 0) return CSTREAM_err_end_of_data;
  if (buffer == nullptr) return CSTREAM_err_bad_parameter;
  // A stream that stood on an empty buffer has no block until it seeks or writes, and reads
  // nothing, even where another stream has written since: hosts rely on that end.
  if (s->block == nullptr) return CSTREAM_err_end_of_data;
  auto* out = static_cast<unsigned char*>(buffer);
  int copied = 0;
  const int length = s->buffer->length;
  while (copied < n && s->position < length) {
    // The step to the next block waits until more bytes are wanted, so a stream may rest at the
    // end of a block and later follow a link that another stream has added.
    if (s->byte == kData) {
      if (s->block->next == nullptr) break;
      s->block = s->block->next;
      s->byte = 0;
    }
    int chunk = n - copied;
    if (chunk > kData - s->byte) chunk = kData - s->byte;
    if (chunk > length - s->position) chunk = length - s->position;
    std::memcpy(out + copied, s->block->data + s->byte, static_cast<size_t>(chunk));
    copied += chunk;
    s->byte += chunk;
    s->position += chunk;
  }
  if (copied == 0) return CSTREAM_err_end_of_data;
  if (n_read != nullptr) *n_read = copied;
  return 0;
}

// Overwrites from the stream's position and extends the chain where it ends. With byte 8187 and n
// 10, the first pass copies 1 byte, the second moves to the next block and copies 9.
int memory_write(void* data, int n, const void* buffer, int* n_written) {
  auto* s = static_cast<MemoryStream*>(data);
  if (n <= 0) {
    if (n_written != nullptr) *n_written = n;
    return 0;
  }
  if (buffer == nullptr) return CSTREAM_err_bad_parameter;
  // The length and every position are ints: refuse rather than wrap into a negative block.
  if (static_cast<int64_t>(s->position) + n > INT_MAX) return CSTREAM_err_too_big;
  CSTREAM_memory_buffer_s* mb = s->buffer;
  if (mb->first_block == nullptr) {
    mb->first_block = new_block();
    s->block = mb->first_block;
    // The chain was empty, so the length is 0 and the stream can only be at position 0.
    s->byte = 0;
  } else if (s->block == nullptr && !locate(s)) {
    return CSTREAM_err_bad_seek;
  }
  const auto* in = static_cast<const unsigned char*>(buffer);
  int done = 0;
  while (done < n) {
    if (s->byte == kData) {
      // A block is added only when a byte is waiting for it, so writing exactly 8188 bytes to an
      // empty buffer leaves one block.
      if (s->block->next == nullptr) s->block->next = new_block();
      s->block = s->block->next;
      s->byte = 0;
    }
    int chunk = n - done;
    if (chunk > kData - s->byte) chunk = kData - s->byte;
    std::memcpy(s->block->data + s->byte, in + done, static_cast<size_t>(chunk));
    done += chunk;
    s->byte += chunk;
    s->position += chunk;
    // Kept current block by block, so a failed allocation leaves a consistent buffer.
    if (s->position > mb->length) mb->length = s->position;
  }
  if (n_written != nullptr) *n_written = n;
  return 0;
}

int memory_seek(void* data, int offset, int whence, int* position) {
  auto* s = static_cast<MemoryStream*>(data);
  // Held in 64 bits so that position or length plus any int offset cannot overflow before the
  // range check.
  int64_t target;
  switch (whence) {
    case 0:
      target = offset;
      break;
    case 1:
      target = static_cast<int64_t>(s->position) + offset;
      break;
    case 2:
      target = static_cast<int64_t>(s->buffer->length) + offset;
      break;
    default:
      return CSTREAM_err_bad_seek;
  }
  // The end itself is a valid target but nothing beyond it is, so a later write cannot leave a gap
  // of unwritten bytes.
  if (target < 0 || target > s->buffer->length) return CSTREAM_err_bad_seek;
  const int old_position = s->position;
  s->position = static_cast<int>(target);
  if (!locate(s)) {
    // A failed seek leaves the stream where it was, with block and byte resolved again from the
    // old position.
    s->position = old_position;
    locate(s);
    return CSTREAM_err_bad_seek;
  }
  if (position != nullptr) *position = s->position;
  return 0;
}

int memory_control(void* data, int operation, int value, void* out) {
  auto* s = static_cast<MemoryStream*>(data);
  switch (operation) {
    case CSTREAM_control_destroy_on_last_close:
      s->buffer->destroy_on_last_close = value != 0;
      return 0;
    case CSTREAM_control_ask_length:
      if (out == nullptr) return CSTREAM_err_bad_parameter;
      *static_cast<int*>(out) = s->buffer->length;
      return 0;
    default:
      return CSTREAM_err_unknown_control;
  }
}

// Drops this stream's claim on the buffer before testing for the last close, since
// CSTREAM_destroy_memory_buffer refuses while the count is above zero. The stream state is freed
// in either case, but the buffer survives unless its flag is set.
int memory_close(void* data) {
  auto* s = static_cast<MemoryStream*>(data);
  CSTREAM_memory_buffer_s* mb = s->buffer;
  --mb->open_streams;
  if (mb->destroy_on_last_close && mb->open_streams <= 0) {
    mb->open_streams = 0;
    CSTREAM_destroy_memory_buffer(mb);
  }
  SM_free(s);
  return 0;
}

}  // namespace

// Uses the offset of data, not sizeof, so no tail padding is counted: 8 + 8188 = 8196 with 8-byte
// pointers.
size_t CSTREAM__block_size(void) { return offsetof(CSTREAM_memory_block_s, data) + kData; }

int CSTREAM_create(CSTREAM_read_fn_t read, CSTREAM_write_fn_t write, CSTREAM_close_fn_t close,
                   CSTREAM_seek_fn_t seek, CSTREAM_control_fn_t control, void* data,
                   CSTREAM_s** stream) {
  if (stream == nullptr) return CSTREAM_err_bad_parameter;
  auto* s = static_cast<CSTREAM_s*>(SM_alloc_persistent(sizeof(CSTREAM_s)));
  s->read = read;
  s->write = write;
  s->close = close;
  s->seek = seek;
  s->control = control;
  s->data = data;
  *stream = s;
  return 0;
}

int CSTREAM_read(CSTREAM_s* stream, int n, void* buffer, int* n_read) {
  // Cleared before any check, so a refused call also reports 0 bytes.
  if (n_read != nullptr) *n_read = 0;
  if (stream == nullptr) return CSTREAM_err_bad_parameter;
  if (stream->read == nullptr) return CSTREAM_err_no_read_callback;
  return stream->read(stream->data, n, buffer, n_read);
}

int CSTREAM_write(CSTREAM_s* stream, int n, const void* buffer, int* n_written) {
  if (n_written != nullptr) *n_written = 0;
  if (stream == nullptr) return CSTREAM_err_bad_parameter;
  if (stream->write == nullptr) return CSTREAM_err_no_write_callback;
  return stream->write(stream->data, n, buffer, n_written);
}

int CSTREAM_seek(CSTREAM_s* stream, int offset, int whence, int* position) {
  if (stream == nullptr) return CSTREAM_err_bad_parameter;
  if (stream->seek == nullptr) return CSTREAM_err_no_seek_callback;
  return stream->seek(stream->data, offset, whence, position);
}

int CSTREAM_control(CSTREAM_s* stream, int operation, int value, void* out) {
  if (stream == nullptr) return CSTREAM_err_bad_parameter;
  if (stream->control == nullptr) return CSTREAM_err_no_control_callback;
  return stream->control(stream->data, operation, value, out);
}

int CSTREAM_close(CSTREAM_s* stream) {
  if (stream == nullptr) return CSTREAM_err_bad_parameter;
  // The callback runs while the record still exists, because it needs data; the record is then
  // freed even if the callback reports an error.
  const int status = stream->close != nullptr ? stream->close(stream->data) : 0;
  SM_free(stream);
  return status;
}

int CSTREAM_create_memory_buffer(CSTREAM_memory_buffer_s** buffer) {
  if (buffer == nullptr) return CSTREAM_err_bad_parameter;
  auto* mb =
      static_cast<CSTREAM_memory_buffer_s*>(SM_alloc_persistent(sizeof(CSTREAM_memory_buffer_s)));
  mb->first_block = nullptr;
  mb->open_streams = 0;
  mb->length = 0;
  mb->destroy_on_last_close = false;
  *buffer = mb;
  return 0;
}

int CSTREAM_destroy_memory_buffer(CSTREAM_memory_buffer_s* buffer) {
  if (buffer == nullptr) return 0;
  if (buffer->open_streams > 0) return CSTREAM_err_streams_open;
  for (Block* block = buffer->first_block; block != nullptr;) {
    // The link must be read before the block that holds it is freed.
    Block* next = block->next;
    SM_free(block);
    block = next;
  }
  SM_free(buffer);
  return 0;
}

int CSTREAM_create_memory_stream(CSTREAM_memory_buffer_s* buffer, CSTREAM_s** stream) {
  if (buffer == nullptr || stream == nullptr) return CSTREAM_err_bad_parameter;
  auto* s = static_cast<MemoryStream*>(SM_alloc_persistent(sizeof(MemoryStream)));
  s->buffer = buffer;
  // Null when the buffer is still empty; such a stream gets its block from its first successful
  // seek or its first write.
  s->block = buffer->first_block;
  s->byte = 0;
  s->position = 0;
  // Counted before the record is made; CSTREAM_create fails only on a null stream, which was ruled
  // out above.
  ++buffer->open_streams;
  return CSTREAM_create(memory_read, memory_write, memory_close, memory_seek, memory_control, s,
                        stream);
}
