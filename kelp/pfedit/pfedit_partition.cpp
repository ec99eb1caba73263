// Partition streams: one partition of an open part file read as a byte stream, kernel data
// inflated when compressed; the file's first kernel header; partition keys and lookups.

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr uint32_t kCompressedBit = 0x80000000u;
constexpr int kPrefixSize = 8;
constexpr int kTrailerSize = 12;
// Skipped bytes of compressed data are inflated into this much scratch at a time.
constexpr uint32_t kScratchSize = 16384;
// Compressed data are read this much at a time, into a buffer kept beside the inflater. Small
// refills would cost an inflate call each, and every call copies what it produced into the
// inflater's window; reads ending on a 512-byte boundary let the channel read straight into
// the buffer rather than through its own.
constexpr int64_t kInputSize = 256 << 10;
constexpr int64_t kInputAlignment = 512;

bool is_kernel_type(int type) { return type == 2 || type == 10 || type == 13 || type == 14; }

bool has_kernel_prefix(int type) { return is_kernel_type(type) || type == 12; }

struct KernelPrefix {
  bool compressed = false;
  int64_t h = 0;
  int64_t d = 0;
};

// Reads the 8-byte prefix at offset and checks that the whole partition (prefix, header text,
// data and, when compressed, the trailer) lies inside the part.
KernelPrefix read_kernel_prefix(PFEDIT_stream_s* stream, int64_t offset) {
  if (!PFEDIT__inside(stream, offset, kPrefixSize))
    PFEDIT__raise_corrupt(ERROR_line, "partition at %lld outside the part",
                          static_cast<long long>(offset));
  unsigned char raw[kPrefixSize];
  PFEDIT__read_at(stream, offset, kPrefixSize, raw);
  const uint32_t w0 = PFEDIT__file_u32(stream, raw);
  KernelPrefix p;
  p.compressed = (w0 & kCompressedBit) != 0;
  p.h = w0 & ~kCompressedBit;
  p.d = PFEDIT__file_u32(stream, raw + 4);
  if (!PFEDIT__inside(stream, offset, kPrefixSize + p.h + p.d + (p.compressed ? kTrailerSize : 0)))
    PFEDIT__raise_corrupt(ERROR_line, "partition at %lld runs past the end of the part",
                          static_cast<long long>(offset));
  return p;
}

// The inflater and its input buffer share one block: the buffer follows the z_stream.
struct Inflater {
  z_stream z;
  int64_t room;
  unsigned char input[1];
};

Inflater* inflater_of(PFEDIT_partition_stream_s* ps) { return reinterpret_cast<Inflater*>(ps->z); }

void start_inflater(PFEDIT_partition_stream_s* ps) {
  // No more room than the stored data can fill: most partitions are small.
  const int64_t room = std::max<int64_t>(1, std::min(kInputSize, ps->end - ps->position));
  auto* in = static_cast<Inflater*>(
      SM_alloc_persistent(offsetof(Inflater, input) + static_cast<size_t>(room)));
  if (in == nullptr) ERROR_internal(ERROR_line, "no memory for the decompressor");
  memset(&in->z, 0, sizeof in->z);
  in->room = room;
  if (inflateInit(&in->z) != Z_OK) {
    SM_free(in);
    ERROR_internal(ERROR_line, "failed to initialise decompressor");
  }
  ps->z = &in->z;
}

void end_inflater(PFEDIT_partition_stream_s* ps) {
  if (ps->z != nullptr) {
    inflateEnd(ps->z);
    SM_free(inflater_of(ps));
    ps->z = nullptr;
  }
}

// Moves compressed input into the inflater; false when the stored data are used up.
bool refill(PFEDIT_partition_stream_s* ps) {
  if (ps->position >= ps->end) return false;
  Inflater* in = inflater_of(ps);
  int64_t c = std::min(in->room, ps->end - ps->position);
  const int64_t tail = (ps->position + c) % kInputAlignment;
  if (c == in->room && tail < c) c -= tail;
  PFEDIT__read_at(ps->owner, ps->position, static_cast<int>(c), in->input);
  ps->position += c;
  in->z.next_in = in->input;
  in->z.avail_in = static_cast<uInt>(c);
  return true;
}

[[noreturn]] void short_data(PFEDIT_partition_stream_s* ps) {
  PFEDIT__raise_corrupt(ERROR_line, "compressed data end before %lld bytes",
                        static_cast<long long>(ps->size));
}

// What inflate said of one call: the stream's end is noted; data it cannot take (a damaged
// block, a wrong checksum, a dictionary the format never uses) are a corrupt part, and only a
// failure of the inflater itself is an internal error.
void check_inflate(PFEDIT_partition_stream_s* ps, int ret) {
  if (ret == Z_STREAM_END) {
    ps->z_ended = true;
  } else if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
    PFEDIT__raise_corrupt(ERROR_line, "decompression failure %d", ret);
  } else if (ret != Z_OK) {
    ERROR_internal(ERROR_line, "decompression failure %d", ret);
  }
}

// Inflates into out until it is full or the zlib stream ends; the count produced.
uint32_t inflate_into(PFEDIT_partition_stream_s* ps, unsigned char* out, uint32_t room) {
  z_stream* z = ps->z;
  z->next_out = out;
  z->avail_out = room;
  while (z->avail_out > 0 && !ps->z_ended) {
    if (z->avail_in == 0 && !refill(ps)) short_data(ps);
    check_inflate(ps, inflate(z, Z_NO_FLUSH));
  }
  return room - z->avail_out;
}

// Once the data have delivered the whole size, the zlib stream must end there too: its end is
// where its checksum is checked, so stored data that run out before it are damage, not success.
void expect_stream_end(PFEDIT_partition_stream_s* ps) {
  unsigned char probe[1];
  z_stream* z = ps->z;
  while (!ps->z_ended) {
    if (z->avail_in == 0 && !refill(ps))
      PFEDIT__raise_corrupt(ERROR_line, "compressed data end before their stream ends");
    z->next_out = probe;
    z->avail_out = 1;
    const int ret = inflate(z, Z_NO_FLUSH);
    if (z->avail_out == 0)
      PFEDIT__raise_corrupt(ERROR_line, "compressed data inflate beyond %lld bytes",
                            static_cast<long long>(ps->size));
    check_inflate(ps, ret);
  }
}

// Delivers up to want data bytes of a compressed partition into buffer (skipped when null).
int64_t read_compressed(PFEDIT_partition_stream_s* ps, int64_t want, char* buffer) {
  unsigned char scratch[kScratchSize];
  int64_t produced = 0;
  while (produced < want && !ps->z_ended) {
    const int64_t left = want - produced;
    uint32_t room;
    unsigned char* out;
    if (buffer != nullptr) {
      room = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
      out = reinterpret_cast<unsigned char*>(buffer + produced);
    } else {
      room = static_cast<uint32_t>(std::min<int64_t>(left, kScratchSize));
      out = scratch;
    }
    produced += inflate_into(ps, out, room);
  }
  if (produced < want) short_data(ps);
  return produced;
}

PFEDIT_partition_stream_s* new_partition_stream(PFEDIT_stream_s* stream) {
  auto* ps = static_cast<PFEDIT_partition_stream_s*>(
      SM_alloc_persistent(sizeof(PFEDIT_partition_stream_s)));
  memset(ps, 0, sizeof *ps);
  ps->owner = stream;
  ps->header_next = ps->buffer;
  return ps;
}

void open_length_prefixed(PFEDIT_partition_stream_s* ps, int64_t offset) {
  PFEDIT_stream_s* stream = ps->owner;
  if (!PFEDIT__inside(stream, offset, 4))
    PFEDIT__raise_corrupt(ERROR_line, "partition at %lld outside the part",
                          static_cast<long long>(offset));
  unsigned char raw[4];
  PFEDIT__read_at(stream, offset, 4, raw);
  const int64_t length = PFEDIT__big_u32(raw);
  if (!PFEDIT__inside(stream, offset + 4, length))
    PFEDIT__raise_corrupt(ERROR_line, "partition at %lld runs past the end of the part",
                          static_cast<long long>(offset));
  ps->start = ps->position = ps->data_start = offset + 4;
  ps->end = ps->start + length;
  ps->size = length;
}

void open_kernel(PFEDIT_partition_stream_s* ps, int64_t offset) {
  PFEDIT_stream_s* stream = ps->owner;
  const KernelPrefix p = read_kernel_prefix(stream, offset);
  if (p.h >= PFEDIT_BUFFER_SIZE) {
    if (MACH__checking_level > 0)
      ERROR_assertion_failed(ERROR_line, "kd_header[0] < sizeof(pstream->buffer)");
    PFEDIT__raise_corrupt(ERROR_line, "kernel header of %lld bytes", static_cast<long long>(p.h));
  }
  ps->start = ps->position = offset + kPrefixSize;
  if (p.h == 0) {
    if (stream->kd_header_length < 0) PFEDIT__find_first_kernel_header(stream);
    if (stream->kd_header_length == 0)
      PFEDIT__raise_corrupt(ERROR_line, "no kernel header for the partition at %lld",
                            static_cast<long long>(offset));
    memcpy(ps->buffer, stream->kd_header, static_cast<size_t>(stream->kd_header_length));
    ps->header_left = stream->kd_header_length;
  } else {
    PFEDIT__read_at(stream, ps->position, static_cast<int>(p.h), ps->buffer);
    ps->position += p.h;
    ps->header_left = static_cast<int>(p.h);
  }
  ps->data_start = ps->position;
  ps->end = offset + kPrefixSize + p.h + p.d;
  if (ps->header_left > 0 && ps->buffer[ps->header_left - 1] == '+') --ps->header_left;
  ps->header_length = ps->header_left;
  int64_t data_size = p.d;
  if (p.compressed) {
    unsigned char trailer[kTrailerSize];
    PFEDIT__read_at(stream, ps->end, kTrailerSize, trailer);
    data_size = PFEDIT__big_u32(trailer + 4);
  }
  ps->size = ps->header_left + data_size;
  if (ps->size > INT_MAX)
    PFEDIT__raise_corrupt(ERROR_line, "partition at %lld is larger than 2 GiB",
                          static_cast<long long>(offset));
  if (p.compressed) {
    ps->compressed = true;
    start_inflater(ps);
  }
}

}  // namespace

void PFEDIT__find_first_kernel_header(PFEDIT_stream_s* stream) {
  // Until a usable header turns up, none is found; a first header too long for the cache is
  // no usable header either.
  stream->kd_header_length = 0;
  for (int i = 0; i < stream->n_partitions; ++i) {
    const PFEDIT_partition_s& e = stream->partitions[i];
    if (!has_kernel_prefix(e.type)) continue;
    const KernelPrefix p = read_kernel_prefix(stream, e.offset);
    if (p.h == 0) continue;
    if (p.h > PFEDIT_KD_HEADER_MAX) {
      if (MACH__checking_level > 0)
        ERROR_assertion_failed(ERROR_line, "kd_header[0] <= sizeof(stream->kd_header)");
      return;
    }
    PFEDIT__read_at(stream, static_cast<int64_t>(e.offset) + kPrefixSize, static_cast<int>(p.h),
                    stream->kd_header);
    stream->kd_header_length = static_cast<int>(p.h);
    return;
  }
}

extern "C" {

PFEDIT_partition_stream_s* PFEDIT_partition_open(PFEDIT_stream_s* stream, int index) {
  PFEDIT__read_partition_table(stream);
  if (!PFEDIT__check_index(stream, index, false)) return nullptr;
  const PFEDIT_partition_s& e = stream->partitions[index];
  PFEDIT_partition_stream_s* ps = new_partition_stream(stream);
  try {
    if (is_kernel_type(e.type))
      open_kernel(ps, e.offset);
    else
      open_length_prefixed(ps, e.offset);
  } catch (...) {
    end_inflater(ps);
    SM_free(ps);
    throw;
  }
  return ps;
}

int PFEDIT_partition_read(PFEDIT_partition_stream_s* ps, int n, void* buffer) {
  const int64_t request = static_cast<uint32_t>(n);
  char* out = static_cast<char*>(buffer);
  const int64_t k = std::min<int64_t>(ps->header_left, request);
  if (k > 0) {
    if (out != nullptr) memcpy(out, ps->header_next, static_cast<size_t>(k));
    ps->header_left -= static_cast<int>(k);
    ps->header_next += k;
  }
  const int64_t r = request - k;
  int64_t delivered = k;
  if (r > 0) {
    if (ps->compressed) {
      const int64_t left = ps->size - ps->logical_position - k;
      delivered += read_compressed(ps, std::min(r, left), out != nullptr ? out + k : nullptr);
    } else {
      const int64_t c = std::min(r, ps->end - ps->position);
      if (c > 0 && out != nullptr)
        PFEDIT__read_at(ps->owner, ps->position, static_cast<int>(c), out + k);
      ps->position += c;
      delivered += c;
    }
  }
  ps->logical_position += delivered;
  if (ps->compressed && ps->logical_position == ps->size) expect_stream_end(ps);
  return static_cast<int>(delivered);
}

int PFEDIT_partition_seek(PFEDIT_partition_stream_s* ps, int offset, int whence) {
  int64_t delta;
  if (whence == 0)
    delta = static_cast<int64_t>(offset) - ps->logical_position;
  else if (whence == 1)
    delta = offset;
  else
    ERROR_internal(ERROR_line, "bad whence %d", whence);
  if (delta >= 0) {
    while (delta > 0) {
      const int chunk = static_cast<int>(std::min<int64_t>(delta, INT_MAX));
      const int got = PFEDIT_partition_read(ps, chunk, nullptr);
      if (got == 0) break;
      delta -= got;
    }
    return static_cast<int>(ps->logical_position);
  }
  const int64_t target = ps->logical_position + delta;
  if (ps->compressed || target < 0)
    ERROR_internal(ERROR_line, "can not seek backwards, delta %d", static_cast<int>(delta));
  if (target < ps->header_length) {
    ps->header_left = ps->header_length - static_cast<int>(target);
    ps->header_next = ps->buffer + target;
    ps->position = ps->data_start;
  } else {
    ps->header_left = 0;
    ps->header_next = ps->buffer + ps->header_length;
    ps->position = ps->data_start + (target - ps->header_length);
  }
  ps->logical_position = target;
  return static_cast<int>(target);
}

int PFEDIT_partition_size(PFEDIT_partition_stream_s* ps) { return static_cast<int>(ps->size); }

void PFEDIT_partition_close(PFEDIT_partition_stream_s* ps) {
  if (ps == nullptr) return;
  end_inflater(ps);
  SM_free(ps);
}

char* PFEDIT_ask_partition_key(PFEDIT_stream_s* stream, int index) {
  PFEDIT__read_partition_table(stream);
  PFEDIT__check_index(stream, index, true);
  const PFEDIT_partition_s& e = stream->partitions[index];
  char key[65];
  switch (e.type) {
    case PART_PARTITION_ASSEMBLY:
      snprintf(key, sizeof key, "KDASSY");
      break;
    case PART_PARTITION_BODY:
      snprintf(key, sizeof key, "BODY%d", e.id);
      break;
    case PART_PARTITION_SHEET:
      snprintf(key, sizeof key, "SHEET%d", e.id);
      break;
    case PART_PARTITION_TOOL:
      snprintf(key, sizeof key, "TOOL%d", e.id);
      break;
    default:
      key[0] = '\0';
      break;
  }
  return SM_string_copy(key);
}

int PFEDIT_partition_lookup(PFEDIT_stream_s* stream, const char* key) {
  PFEDIT__read_partition_table(stream);
  if (key == nullptr) return -1;
  for (int i = 0; i < stream->n_partitions; ++i) {
    char* k = PFEDIT_ask_partition_key(stream, i);
    const bool same = strcmp(k, key) == 0;
    SM_free(k);
    if (same) return i;
  }
  return -1;
}

int PFEDIT_partition_lookup_by_id(PFEDIT_stream_s* stream, int id) {
  PFEDIT__read_partition_table(stream);
  for (int i = 0; i < stream->n_partitions; ++i)
    if (stream->partitions[i].id == id) return i;
  return -1;
}

}  // extern "C"
