// Part-file streams: opening and closing a part file, its header and partition table, the
// queries over them, the validation of a whole file, and the module's error table.

#include "kelp/pfedit/pfedit.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/rdebug/rdebug.h"
#include "kelp/sm/sm.h"

namespace {

const ERROR_code_message_s kCodeTable[] = {
    {PFEDIT_err_corrupt, "Part file is corrupt"},
    {PFEDIT_err_not_a_part_file, "File supplied is not a valid part file"},
    {PFEDIT_err_too_old, "Part file is too old for this operation"},
    {PFEDIT_err_not_supported, "Operation not supported for this part file"},
    {0, nullptr},
};

const char kMagic[6] = {'Z', 'R', 'I', 'I', ' ', ' '};
constexpr int kOffFlags = 426;

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

uint16_t local_u16(const unsigned char* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

uint32_t local_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void swap_header_word(PFEDIT_stream_s* stream, int offset) {
  const uint16_t v = swap16(local_u16(stream->header + offset));
  memcpy(stream->header + offset, &v, 2);
}

// Keeps the in-memory table growing ten entries at a time.
void append_partition(PFEDIT_stream_s* stream, int id, int type, int64_t offset) {
  if (stream->n_partitions == stream->partitions_room) {
    const int room = stream->partitions_room + 10;
    stream->partitions = static_cast<PFEDIT_partition_s*>(SM_realloc_persistent(
        stream->partitions, static_cast<size_t>(room) * sizeof(PFEDIT_partition_s)));
    stream->partitions_room = room;
  }
  PFEDIT_partition_s* p = &stream->partitions[stream->n_partitions++];
  p->id = id;
  p->type = type;
  p->offset = static_cast<int32_t>(offset);
  p->reserved = 0;
  p->new_offset = 0;
}

// Whether an edit-copy keeps the header's flags as they are, asked once per process: a copy
// is otherwise marked in bit 0 of the flags word.
bool copies_keep_flags() {
  static const bool keep = getenv("ZRII_ZRMGR_ALLOW_PFM_IMPORT_EXPORT") != nullptr;
  return keep;
}

// The header as read goes to the output of an edit-copy, marked unless the process allows
// exact copies; the in-memory copy keeps the stored flags.
void write_header_copy(PFEDIT_stream_s* stream) {
  unsigned char out[PFEDIT_HEADER_SIZE];
  memcpy(out, stream->header, sizeof out);
  if (!copies_keep_flags()) {
    const uint16_t flags = static_cast<uint16_t>(PFEDIT__file_u16(stream, out + kOffFlags) | 1u);
    const uint16_t stored = stream->byte_swapped ? swap16(flags) : flags;
    memcpy(out + kOffFlags, &stored, 2);
  }
  PFEDIT__write(stream, sizeof out, out);
}

[[noreturn]] void bad_directory() { PFEDIT__raise_corrupt(ERROR_line, "bad directory header"); }

// A directory block: a count of at most five words; words it does not hold read as 0.
struct DirectoryBlock {
  int count = 0;
  int16_t w[5] = {0, 0, 0, 0, 0};
  int64_t end = 0;
};

DirectoryBlock read_directory_block(PFEDIT_stream_s* stream, int64_t at) {
  DirectoryBlock b;
  if (!PFEDIT__inside(stream, at, 2)) bad_directory();
  unsigned char raw[10];
  PFEDIT__read_at(stream, at, 2, raw);
  b.count = static_cast<int16_t>(PFEDIT__file_u16(stream, raw));
  if (b.count < 0 || b.count > 5) bad_directory();
  b.end = at + 2 + 2 * static_cast<int64_t>(b.count);
  if (!PFEDIT__inside(stream, at, b.end - at)) bad_directory();
  if (b.count > 0) PFEDIT__read_at(stream, at + 2, 2 * b.count, raw);
  for (int i = 0; i < b.count; ++i)
    b.w[i] = static_cast<int16_t>(PFEDIT__file_u16(stream, raw + 2 * i));
  return b;
}

int64_t halves(int16_t high, int16_t low) {
  return (static_cast<int64_t>(static_cast<uint16_t>(high)) << 16) | static_cast<uint16_t>(low);
}

// Old files list their partitions in a chain of directory blocks. Each next block must lie
// after the end of the current one and inside the part, so the walk always ends.
void read_old_directory(PFEDIT_stream_s* stream) {
  if (stream->outchan != -1 && MACH__checking_level > 0)
    ERROR_assertion_failed(ERROR_line, "stream->outchan == -1");
  unsigned char raw[2];
  PFEDIT__read_at(stream, PFEDIT_HEADER_SIZE, 2, raw);
  const int count = static_cast<int16_t>(PFEDIT__file_u16(stream, raw));
  if (count < 0) bad_directory();
  const int64_t units_end = PFEDIT_HEADER_SIZE + 2 + 2 * static_cast<int64_t>(count);
  if (count > 0) {
    // Read, not checked against the size first: a file that ends here fails as the end of file.
    PFEDIT__read_at(stream, PFEDIT_HEADER_SIZE + 2, 2, raw);
    const int units = static_cast<int16_t>(PFEDIT__file_u16(stream, raw));
    if (units != 1 && units != 2) ERROR_internal(ERROR_line, "Invalid units for part %d", units);
    const int16_t word = static_cast<int16_t>(units);
    memcpy(stream->header + PFEDIT__OFF_UNITS, &word, 2);
  }
  append_partition(stream, 0, PART_PARTITION_PART_DATA, units_end);

  int64_t at = halves(
      static_cast<int16_t>(PFEDIT__file_u16(stream, stream->header + PFEDIT__OFF_FIRST_DIR_HIGH)),
      static_cast<int16_t>(PFEDIT__file_u16(stream, stream->header + PFEDIT__OFF_FIRST_DIR_LOW)));
  if (at == 0) return;
  if (at < units_end) bad_directory();
  while (at != 0) {
    const DirectoryBlock b = read_directory_block(stream, at);
    if (!(b.w[0] == PART_PARTITION_ASSEMBLY && b.w[3] == 0))
      append_partition(stream, stream->n_partitions, b.w[0], b.end);
    const int64_t next = halves(b.w[1], b.w[2]);
    if (next != 0 && next < b.end) bad_directory();
    at = next;
  }
}

// Whether bytes [from, from + n) of a plain part are all data: a sparse file may claim a table
// of millions of entries that is nothing but a hole, which no writer leaves. A part inside a
// compound file is bounded by its stream's sectors instead.
bool stored_as_data(PFEDIT_stream_s* stream, int64_t from, int64_t n) {
  if (stream->in_storage != nullptr || n <= 0) return true;
  const FM_file_control_s* block = CFI__find_channel(stream->inchan);
  const CFI__stream_s* s = block != nullptr ? CFI__ask_stream(block->stream) : nullptr;
  if (s == nullptr || s->bridge != nullptr) return true;
  const int fd = s->fd >= 0 ? s->fd : s->fp != nullptr ? fileno(s->fp) : -1;
  if (fd < 0) return true;
  // The channel keeps its own idea of the file offset: it is put back.
  const off_t was = lseek(fd, 0, SEEK_CUR);
  const off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (was >= 0) lseek(fd, was, SEEK_SET);
  return hole < 0 || hole >= from + n;
}

// Entries are read this many at a time.
constexpr int kTableBlock = 4096;

void read_table(PFEDIT_stream_s* stream) {
  unsigned char raw[12];
  PFEDIT__read_at(stream, PFEDIT_HEADER_SIZE, 12, raw);
  const bool out = stream->outchan != -1;
  if (out) PFEDIT__write(stream, 12, raw);
  memcpy(&stream->index_format, raw, 4);
  memcpy(&stream->table_reserved, raw + 8, 4);
  const int n = static_cast<int32_t>(PFEDIT__file_u32(stream, raw + 4));
  // The count comes from the file: its entries must be there, as data, before any is kept.
  const int64_t first = PFEDIT_HEADER_SIZE + 12;
  if (n < 0 || !PFEDIT__inside(stream, first, 16 * static_cast<int64_t>(n)) ||
      !stored_as_data(stream, first, 16 * static_cast<int64_t>(n)))
    PFEDIT__raise_corrupt(ERROR_line, "bad partition table: %d entries", n);
  // The table grows with the entries read, never by the count alone.
  const int first_room = n > 0 ? std::min(n, kTableBlock) : 1;
  stream->partitions = static_cast<PFEDIT_partition_s*>(
      SM_alloc_persistent(sizeof(PFEDIT_partition_s) * static_cast<size_t>(first_room)));
  stream->partitions_room = first_room;
  stream->n_partitions = 0;
  if (out) stream->table_position = static_cast<int>(stream->out_position);
  std::vector<unsigned char> block(16 * static_cast<size_t>(first_room));
  for (int done = 0; done < n;) {
    const int k = std::min(n - done, kTableBlock);
    PFEDIT__read_at(stream, first + 16 * static_cast<int64_t>(done), 16 * k, block.data());
    if (out) PFEDIT__write(stream, 16 * k, block.data());
    if (done + k > stream->partitions_room) {
      const int room = std::min(n, std::max(done + k, 2 * stream->partitions_room));
      stream->partitions = static_cast<PFEDIT_partition_s*>(SM_realloc_persistent(
          stream->partitions, static_cast<size_t>(room) * sizeof(PFEDIT_partition_s)));
      stream->partitions_room = room;
    }
    for (int i = 0; i < k; ++i) {
      const unsigned char* e = block.data() + 16 * static_cast<size_t>(i);
      PFEDIT_partition_s* p = &stream->partitions[done + i];
      p->id = static_cast<int32_t>(PFEDIT__file_u32(stream, e));
      p->type = static_cast<int32_t>(PFEDIT__file_u32(stream, e + 4));
      p->offset = static_cast<int32_t>(PFEDIT__file_u32(stream, e + 8));
      p->reserved = static_cast<int32_t>(PFEDIT__file_u32(stream, e + 12));
      p->new_offset = 0;
    }
    done += k;
    stream->n_partitions = done;
  }
  stream->n_partitions = n;
}

PFEDIT_stream_s* open_stream(const char* file, int mode) {
  if (file == nullptr) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "filename != NULL");
    ERROR_internal(ERROR_line, "no part file name");
  }
  // Only a regular file holds a part: a FIFO or a device opened for reading would wait for
  // bytes that may never come, and a directory has none.
  struct stat st {};
  if (stat(file, &st) == 0 && !S_ISREG(st.st_mode))
    ERROR_raise(ERROR_line, PFEDIT_err_not_a_part_file, "%s is not a regular file", file);
  const bool storage = PFEDIT__is_storage_file(file);
  PFEDIT__trace("open_part_file '%s' %d %d", file, mode, storage ? 1 : 0);
  auto* stream = static_cast<PFEDIT_stream_s*>(SM_alloc_persistent(sizeof(PFEDIT_stream_s)));
  memset(stream, 0, sizeof *stream);
  stream->inchan = -1;
  stream->outchan = -1;
  stream->table_position = -1;
  stream->kd_header_length = -1;
  stream->part_size = -1;
  if (storage) {
    try {
      stream->in_storage = PFEDIT_open_storage_file(file, 2, mode);
      stream->inchan = PFEDIT_ask_storage_file_id(stream->in_storage);
    } catch (...) {
      if (stream->in_storage != nullptr) PFEDIT_close_storage_file(stream->in_storage, true);
      SM_free(stream);
      throw;
    }
  } else {
    int chan = -1;
    const int status = CFI_open_file(file, mode, 2, 1, &chan);
    if (status != 0) {
      SM_free(stream);
      PFEDIT__raise_cfi(ERROR_line, status, "can not open %s", file);
    }
    stream->inchan = chan;
  }
  return stream;
}

// The start of an object-manager partition: its length, "OM", header format 1, a byte order
// and a version of 2 to 7. Lengths of 32 or less pass unchecked; a partition that runs past
// the part would not open, so it does not pass.
bool om_partition_starts_well(PFEDIT_stream_s* stream, int64_t offset) {
  unsigned char raw[11];
  PFEDIT__read_at(stream, offset, 4, raw);
  const uint32_t length = PFEDIT__big_u32(raw);
  if (!PFEDIT__inside(stream, offset + 4, length)) return false;
  if (length <= 32) return true;
  PFEDIT__read_at(stream, offset + 4, 11, raw);
  if (raw[0] != 'O' || raw[1] != 'M') return false;
  if (raw[2] != 1) return false;
  const uint32_t version =
      raw[3] == 0 ? PFEDIT__big_u32(raw + 7)
                  : (static_cast<uint32_t>(raw[7]) | static_cast<uint32_t>(raw[8]) << 8 |
                     static_cast<uint32_t>(raw[9]) << 16 | static_cast<uint32_t>(raw[10]) << 24);
  return version >= 2 && version <= 7;
}

bool is_om_type_in_table(int type) {
  return !(type == 2 || type == 5 || type == 10 || type == 12 || type == 13 || type == 14);
}

bool is_om_type_in_directory(int type) { return type == 1 || type == 3 || type == 4 || type == 6; }

bool validate(PFEDIT_stream_s* stream) {
  PFEDIT__read_header(stream);
  PFEDIT__read_partition_table(stream);
  const bool table = stream->has_partition_table;
  for (int i = 0; i < stream->n_partitions; ++i) {
    const PFEDIT_partition_s& p = stream->partitions[i];
    // Reading forward to an entry's offset fails past the end of the part, whatever its type.
    if (!PFEDIT__inside(stream, p.offset, 0)) return false;
    const bool om = table ? is_om_type_in_table(p.type) : is_om_type_in_directory(p.type);
    // Each partition is checked at its own offset, also one that lies behind what was read
    // before it: in a table out of order, or with entries that overlap, the bytes where reading
    // stands are another partition's, and checking them there would judge the wrong bytes.
    if (om && !om_partition_starts_well(stream, p.offset)) return false;
  }
  return true;
}

}  // namespace

/* ---- module-private steps ---- */

bool PFEDIT__tracing() {
  return MACH__checking_level >= 1 && RDEBUG_ask_flag("PFEDIT", 1) == RDEBUG_ON;
}

void PFEDIT__trace(const char* format, ...) {
  if (!PFEDIT__tracing()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ERROR_lprintf("%s\n", line);
  printf("%s\n", line);
  fflush(stdout);
}

void PFEDIT__raise_cfi(const char* file, int line, int status, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const int code = status < 0 ? CFI_ERROR_BASE - status : status;
  ERROR_raise(file, line, code, "cfi error %d - %s", status, text);
}

void PFEDIT__raise_corrupt(const char* file, int line, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ERROR_raise(file, line, PFEDIT_err_corrupt, "%s", text);
}

int64_t PFEDIT__part_size(PFEDIT_stream_s* stream) {
  if (stream->part_size < 0) {
    const int item = 6;
    int value = 0;
    int status = 0;
    fm1440(&stream->inchan, &item, &value, &status);
    if (status != 0) PFEDIT__raise_cfi(ERROR_line, status, "CFI_INQUIRE failed");
    stream->part_size = static_cast<uint32_t>(value);
  }
  return stream->part_size;
}

bool PFEDIT__inside(PFEDIT_stream_s* stream, int64_t position, int64_t length) {
  return position >= 0 && length >= 0 && position + length <= PFEDIT__part_size(stream);
}

void PFEDIT__write(PFEDIT_stream_s* stream, int n, const void* buffer) {
  if (n <= 0) return;
  if (stream->out_position + n > INT32_MAX)
    PFEDIT__raise_cfi(ERROR_line, -143, "failed to write %d bytes - %d", n, -143);
  int status = 0;
  fm1203(&stream->outchan, &n, buffer, &status);
  if (status != 0) PFEDIT__raise_cfi(ERROR_line, status, "failed to write %d bytes - %d", n, status);
  stream->out_position += n;
}

void PFEDIT__write_at(PFEDIT_stream_s* stream, int64_t position, int n, const void* buffer) {
  const int64_t end = stream->out_position;
  auto seek = [stream](int64_t to) {
    const int at = static_cast<int>(to);
    int status = 0;
    fm1311a(&stream->outchan, &at, &status);
    if (status != 0) PFEDIT__raise_cfi(ERROR_line, status, "CFI_SET_POSITION2 %d failed", at);
  };
  if (position < 0 || position + n > end)
    ERROR_internal(ERROR_line, "rewrite of %d bytes at %lld outside the %lld written", n,
                   static_cast<long long>(position), static_cast<long long>(end));
  seek(position);
  stream->out_position = position;
  PFEDIT__write(stream, n, buffer);
  seek(end);
  stream->out_position = end;
}

void PFEDIT__abandon_stream(PFEDIT_stream_s* stream) {
  if (stream == nullptr) return;
  // The failure being reported is the one that matters: what the closes say is let go.
  auto quietly = [](auto close) {
    try {
      close();
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
  };
  auto close_side = [&](PFEDIT_storage_s* storage, int* chan, int disposition) {
    if (storage != nullptr) {
      // Aborted, so that nothing of a failed update in place reaches the file.
      quietly([&] { PFEDIT_close_storage_file(storage, true); });
    } else if (*chan != -1) {
      int status = 0;
      fm1400(chan, &disposition, &status);
    }
  };
  close_side(stream->in_storage, &stream->inchan, 0);
  close_side(stream->out_storage, &stream->outchan, 1);
  SM_free(stream->partitions);
  SM_free(stream);
}

void PFEDIT__read_at(PFEDIT_stream_s* stream, int64_t position, int n, void* buffer) {
  // The file layer's positions stop at INT_MAX; anything beyond is past every part.
  if (position < 0 || position > INT32_MAX)
    PFEDIT__raise_cfi(ERROR_line, -121, "CFI_SET_POSITION2 %lld failed",
                      static_cast<long long>(position));
  const int at = static_cast<int>(position);
  int status = 0;
  fm1311a(&stream->inchan, &at, &status);
  if (status != 0) PFEDIT__raise_cfi(ERROR_line, status, "CFI_SET_POSITION2 %d failed", at);
  fm1103(&stream->inchan, &n, buffer, &status);
  if (status != 0) PFEDIT__raise_cfi(ERROR_line, status, "failed to read %d bytes - %d", n, status);
}

uint16_t PFEDIT__file_u16(const PFEDIT_stream_s* stream, const unsigned char* p) {
  const uint16_t v = local_u16(p);
  return stream->byte_swapped ? swap16(v) : v;
}

uint32_t PFEDIT__file_u32(const PFEDIT_stream_s* stream, const unsigned char* p) {
  const uint32_t v = local_u32(p);
  return stream->byte_swapped ? __builtin_bswap32(v) : v;
}

uint32_t PFEDIT__big_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int16_t PFEDIT__header_word(const PFEDIT_stream_s* stream, int offset) {
  return static_cast<int16_t>(local_u16(stream->header + offset));
}

void PFEDIT__read_header(PFEDIT_stream_s* stream) {
  if (stream->header_read) return;
  try {
    PFEDIT__read_at(stream, 0, PFEDIT_HEADER_SIZE, stream->header);
  } catch (Kez::Error::Exception& ex) {
    if (ex.askCode() != CFI_err_end_of_file) throw;
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    ERROR_raise(ERROR_line, PFEDIT_err_not_a_part_file, "not a part file");
  }
  if (memcmp(stream->header + PFEDIT__OFF_MAGIC, kMagic, sizeof kMagic) != 0)
    ERROR_raise(ERROR_line, PFEDIT_err_not_a_part_file, "not a part file");
  // A file of the other byte order shows its release, read in local order, above 255.
  stream->byte_swapped = PFEDIT__header_word(stream, PFEDIT__OFF_RELEASE) > 255;
  if (stream->outchan != -1) write_header_copy(stream);
  if (stream->byte_swapped) swap_header_word(stream, PFEDIT__OFF_RELEASE);
  if (PFEDIT__header_word(stream, PFEDIT__OFF_RELEASE) < PFEDIT__MIN_RELEASE)
    ERROR_raise(ERROR_line, PFEDIT_err_too_old, "PFEDIT does not work on pre V10.3 part files");
  if (stream->byte_swapped) {
    for (int offset : {PFEDIT__OFF_UNITS, PFEDIT__OFF_STATUS, PFEDIT__OFF_DESCRIPTION_LENGTH,
                       PFEDIT__OFF_CUSTOMER_LENGTH, PFEDIT__OFF_CODESET, PFEDIT__OFF_HINTS})
      swap_header_word(stream, offset);
  }
  memcpy(stream->uid, stream->header + PFEDIT__OFF_UID, PFEDIT_UID_SIZE);
  stream->uid[PFEDIT_UID_SIZE] = '\0';
  stream->header_read = true;
  stream->has_partition_table = PFEDIT__header_word(stream, PFEDIT__OFF_UNITS) != 0;
}

void PFEDIT__read_partition_table(PFEDIT_stream_s* stream) {
  if (stream->partitions != nullptr) return;
  PFEDIT__read_header(stream);
  try {
    if (stream->has_partition_table)
      read_table(stream);
    else
      read_old_directory(stream);
  } catch (...) {
    // A table that failed half way is no table: the next query reads it again.
    SM_free(stream->partitions);
    stream->partitions = nullptr;
    stream->partitions_room = 0;
    stream->n_partitions = 0;
    throw;
  }
  if (stream->partitions == nullptr) {
    stream->partitions =
        static_cast<PFEDIT_partition_s*>(SM_alloc_persistent(sizeof(PFEDIT_partition_s)));
    stream->partitions_room = 1;
  }
}

bool PFEDIT__check_index(PFEDIT_stream_s* stream, int index, bool refuse) {
  if (index >= 0 && index < stream->n_partitions) return true;
  if (MACH__checking_level > 0)
    ERROR_assertion_failed(ERROR_line, "index >= 0 && index < stream->n_partitions");
  if (refuse)
    ERROR_internal(ERROR_line, "partition index %d outside the table of %d", index,
                   stream->n_partitions);
  return false;
}

PFEDIT_header_info_s* PFEDIT__build_header_info(PFEDIT_stream_s* stream) {
  auto clamp = [](int n) { return n < 0 ? 0 : n > PFEDIT_TEXT_MAX ? PFEDIT_TEXT_MAX : n; };
  const int dlen = clamp(PFEDIT__header_word(stream, PFEDIT__OFF_DESCRIPTION_LENGTH));
  const int clen = clamp(PFEDIT__header_word(stream, PFEDIT__OFF_CUSTOMER_LENGTH));
  const size_t size =
      sizeof(PFEDIT_header_info_s) + static_cast<size_t>(dlen) + 1 + static_cast<size_t>(clen) + 1;
  auto* info = static_cast<PFEDIT_header_info_s*>(SM_alloc(size));
  char* text = reinterpret_cast<char*>(info) + sizeof(PFEDIT_header_info_s);
  info->description = text;
  memcpy(text, stream->header + PFEDIT__OFF_DESCRIPTION, static_cast<size_t>(dlen));
  text[dlen] = '\0';
  info->customer_area = text + dlen + 1;
  memcpy(info->customer_area, stream->header + PFEDIT__OFF_CUSTOMER, static_cast<size_t>(clen));
  info->customer_area[clen] = '\0';
  info->release = PFEDIT__header_word(stream, PFEDIT__OFF_RELEASE);
  switch (PFEDIT__header_word(stream, PFEDIT__OFF_UNITS)) {
    case 1:
      info->units = PART_UNITS_MM;
      break;
    case 2:
      info->units = PART_UNITS_INCH;
      break;
    default:
      info->units = PART_UNITS_UNKNOWN;
      break;
  }
  info->status = PFEDIT__header_word(stream, PFEDIT__OFF_STATUS);
  info->codeset = PFEDIT__header_word(stream, PFEDIT__OFF_CODESET);
  info->file_contents_hints = PFEDIT__header_word(stream, PFEDIT__OFF_HINTS);
  for (int i = 0; i < 3; ++i)
    info->extra_words[i] = PFEDIT__header_word(stream, PFEDIT__OFF_EXTRA + 2 * i);
  info->extra_words[3] = info->extra_words[2];
  return info;
}

/* ---- exported operations ---- */

extern "C" {

void PFEDIT_init_module(void) {
  if (ERROR_ask_base(PFEDIT_err_corrupt) != PFEDIT_ERROR_BASE)
    ERROR_register_decoder_fn(PFEDIT_ERROR_BASE, PFEDIT_ERROR_COUNT, ERROR_decode_in_table,
                              kCodeTable);
  RDEBUG_register_token("PFEDIT");
}

PFEDIT_stream_s* PFEDIT_open_part(const char* file) { return open_stream(file, CFI_MODE_READ); }

PFEDIT_stream_s* PFEDIT_modify_part(const char* file) { return open_stream(file, CFI_MODE_UPDATE); }

void PFEDIT_close_stream(PFEDIT_stream_s* stream) {
  if (stream == nullptr) return;
  int channel_status = 0;
  int storage_status = 0;
  auto close_side = [&](PFEDIT_storage_s* storage, int chan) {
    if (storage != nullptr) {
      const int s = PFEDIT_close_storage_file(storage, false);
      if (storage_status == 0) storage_status = s;
    } else if (chan != -1) {
      const int keep = 0;
      int s = 0;
      fm1400(&chan, &keep, &s);
      if (channel_status == 0) channel_status = s;
    }
  };
  try {
    close_side(stream->in_storage, stream->inchan);
  } catch (...) {
    // The output of an edit-copy is then not complete: it goes.
    stream->in_storage = nullptr;
    stream->inchan = -1;
    PFEDIT__abandon_stream(stream);
    throw;
  }
  try {
    if (stream->outchan != -1) close_side(stream->out_storage, stream->outchan);
  } catch (...) {
    // A replace that failed at the close; the record is gone with it.
    SM_free(stream->partitions);
    SM_free(stream);
    throw;
  }
  SM_free(stream->partitions);
  SM_free(stream);
  if (channel_status != 0) PFEDIT__raise_cfi(ERROR_line, channel_status, "trouble closing");
  // A storage that failed to close may not have kept its bytes: raised like a channel's.
  if (storage_status != 0) PFEDIT__raise_cfi(ERROR_line, storage_status, "trouble closing");
}

const char* PFEDIT_ask_uid(PFEDIT_stream_s* stream) {
  PFEDIT__read_header(stream);
  return stream->uid;
}

PFEDIT_header_info_s* PFEDIT_ask_header_info(PFEDIT_stream_s* stream) {
  PFEDIT__read_header(stream);
  if (!stream->has_partition_table) PFEDIT__read_partition_table(stream);
  return PFEDIT__build_header_info(stream);
}

int PFEDIT_ask_partition_count(PFEDIT_stream_s* stream) {
  PFEDIT__read_partition_table(stream);
  return stream->n_partitions;
}

PART_partition_type_t PFEDIT_ask_partition_type(PFEDIT_stream_s* stream, int index) {
  PFEDIT__read_partition_table(stream);
  PFEDIT__check_index(stream, index, true);
  return static_cast<PART_partition_type_t>(stream->partitions[index].type);
}

int PFEDIT_ask_partition_id(PFEDIT_stream_s* stream, int index) {
  PFEDIT__read_partition_table(stream);
  if (!PFEDIT__check_index(stream, index, false)) return -1;
  return stream->partitions[index].id;
}

int PFEDIT_ask_stream_file_id(PFEDIT_stream_s* stream) { return stream->inchan; }

bool PFEDIT_validate_file(const char* file) {
  PFEDIT__trace("PFEDIT_validate_file '%s'", file != nullptr ? file : "");
  PFEDIT_stream_s* stream = nullptr;
  bool ok = false;
  try {
    stream = PFEDIT_open_part(file);
    ok = validate(stream);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    ok = false;
  }
  if (stream != nullptr) {
    try {
      PFEDIT_close_stream(stream);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
      ok = false;
    }
  }
  PFEDIT__trace("leaving PFEDIT_validate_file: %s", ok ? "true" : "false");
  return ok;
}

int PFEDIT_get_part_header_info(const char* file, PFEDIT_header_info_s** info) {
  PFEDIT__trace("PFEDIT_get_part_header_info '%s'", file != nullptr ? file : "");
  PFEDIT_stream_s* stream = PFEDIT_open_part(file);
  try {
    *info = PFEDIT_ask_header_info(stream);
  } catch (...) {
    PFEDIT_close_stream(stream);
    throw;
  }
  PFEDIT_close_stream(stream);
  return 0;
}

}  // extern "C"
