// The object-file reader's input layer: two buffered streams over the one open handle, typed
// reads in the writer's representation, the offset buffer and the paged sub-file-id table.

#include <cerrno>
#include <climits>
#include <cstring>

#include "kelp/error/error.h"
#include "kelp/om/file/om_file_load_private.h"
#include "kelp/om/file/om_file_private.h"
#include "kelp/om/sets/om_set.h"
#include "kelp/sm/sm.h"

namespace {

// Keeps two independent read positions, one per buffer, over a single handle. In each buffer,
// position is the data offset just past the bytes last filled and left counts the unread ones, so
// the next byte lies at position - left. The typed readers go through OM__file_read_bytes, which
// calls OM__file_fill when a buffer runs dry; OM__file_move shifts a cursor or seeks. The shared
// field following names the buffer whose position the handle stands at, and code that moves the
// handle elsewhere sets it to -1. OM__file_start_offsets must run before offset lookups, and
// OM__file_read_sub_file_ids before id lookups.
const char* const buffer_names[2] = {"main", "offset"};

OM__file_buffer_s& buffer_of(OM_read_data_s* data, int b) {
  if (b != OM__main_buffer && b != OM__offset_buffer)
    ERROR_internal(ERROR_line, "Unknown buffer %d", b);
  return data->buffers[b];
}

OM_io_read_fn_t io_read() {
  OM_io_read_fn_t fn = nullptr;
  OM_ask_io_functions(nullptr, &fn, nullptr, nullptr, nullptr);
  return fn;
}

OM_io_seek_fn_t io_seek() {
  OM_io_seek_fn_t fn = nullptr;
  OM_ask_io_functions(nullptr, nullptr, nullptr, nullptr, &fn);
  return fn;
}

// A read of count bytes straight from the handle, with the fill's failures.
int read_from_handle(OM_read_data_s* data, void* into, long count) {
  // Cleared first so that the number in the message cannot be left over from an earlier call.
  errno = 0;
  const int n = io_read()(data->handle, into, (unsigned)count);
  if (n < 0) ERROR_raise(ERROR_line, OM__code_read_failed, "Error whilst reading file, errno %d", errno);
  if (n == 0) ERROR_raise(ERROR_line, OM__code_end_of_file, "Unexpected end of file whilst reading");
  if (n > count) ERROR_internal(ERROR_line, "read of %ld bytes gave %d", count, n);
  // May be fewer bytes than asked for: callers either accept a short read or loop.
  return n;
}

// Data positions are offsets from base; a sum past what a long holds is no position.
long absolute(const OM_read_data_s* data, long position) {
  long at = 0;
  if (position < 0 || __builtin_add_overflow(data->base, position, &at)) return -1;
  return at;
}

// A number of buffer b in the writer's representation, converted to the local one.
template <typename T>
T read_converted(OM_read_data_s* data, int b, void (*convert)(unsigned char*)) {
  // The conversion works on raw bytes, and memcpy then forms the value, so a T never holds a
  // foreign byte order and no aligned source is needed.
  unsigned char bytes[sizeof(T)];
  OM__file_read_bytes(data, b, bytes, sizeof bytes);
  if (data->conversion_needed) convert(bytes);
  T v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace

void OM__file_init_input(OM_read_data_s* data) {
  data->handle = -1;
  data->base = 0;
  for (OM__file_buffer_s& buffer : data->buffers) {
    buffer = OM__file_buffer_s{};
    buffer.size = OM__buffer_size;
    // -1 means the buffer has no place in the data yet: a move or a fill of it raises and the
    // diagnostics pass it by. OM__file_start_offsets gives the offset buffer its place.
    buffer.position = -1;
  }
  // The handle stands at position 0 after open; the main buffer reads on from there.
  data->buffers[OM__main_buffer].position = 0;
  data->following = OM__main_buffer;
  data->current_object = -1;
}

// Returns the value it checked, so a read can be wrapped in the call. Zero passes; only a negative
// count is refused.
int OM__file_check_count(int value, const char* field) {
  if (value < 0)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %s is %d", field, value);
  return value;
}

// Checks that n more bytes exist without consuming any, by reading just the last of them. At
// position 100 with 20 bytes left, n = 50 probes the byte at 149; n = 20 returns at once because
// the buffer already holds them. The main buffer's own fields stay as they are.
void OM__file_check_available(OM_read_data_s* data, long n, const char* field) {
  const OM__file_buffer_s& buffer = data->buffers[OM__main_buffer];
  if (n <= buffer.left) return;
  long last = 0;
  // An overflowing sum becomes -1, which absolute refuses, so an absurd n ends as an end-of-file
  // error.
  if (__builtin_add_overflow(OM__file_position(data, OM__main_buffer), n - 1, &last))
    last = -1;
  const long at = absolute(data, last);
  // The probe moves the handle: the next fill of either buffer seeks first.
  data->following = -1;
  unsigned char byte = 0;
  errno = 0;
  // A position that cannot be reached counts as zero bytes read, the same as a position beyond the
  // end.
  const int got = at < 0 || io_seek()(data->handle, at, 0) != at ? 0 : io_read()(data->handle, &byte, 1);
  if (got < 0) ERROR_raise(ERROR_line, OM__code_read_failed, "Error whilst reading file, errno %d", errno);
  if (got == 0)
    ERROR_raise(ERROR_line, OM__code_end_of_file,
                "Unexpected end of file whilst reading: %s of %ld is more than the data holds",
                field, n);
}

// Replaces the buffer's contents with the next bytes of the data. Call it only when left is 0:
// position is then the next byte to read, whereas unread bytes would be overwritten and lost.
void OM__file_fill(OM_read_data_s* data, int b) {
  OM__file_buffer_s& buffer = buffer_of(data, b);
  // When the handle already stands at this buffer's position, sequential fills need no seek.
  // Alternating between the two buffers costs a seek at each switch.
  if (data->following != b) {
    const long target = absolute(data, buffer.position);
    if (target < 0 || io_seek()(data->handle, target, 0) != target)
      ERROR_raise(ERROR_line, OM__code_seek_failed, "seek to buffer %d failed", b);
    data->following = b;
  }
  if (buffer.memory == nullptr) buffer.memory = (unsigned char*)SM_alloc((size_t)buffer.size);
  const int n = read_from_handle(data, buffer.memory, buffer.size);
  // A short read is enough. From position 8192, a read of 4096 bytes gives position 12288 and left
  // 4096, so the next byte is still 8192, and the handle stands at the new position.
  buffer.position += n;
  buffer.left = n;
  buffer.filled = n;
  buffer.cursor = 0;
}

// Reads n bytes across as many fills as needed: with 4 bytes left and n = 10, it copies 4, fills,
// then copies 6 if the fill brought that many. A null destination skips the bytes. The loop ends
// because a fill that gets nothing raises.
void OM__file_read_bytes(OM_read_data_s* data, int b, void* destination, long n) {
  OM__file_buffer_s& buffer = buffer_of(data, b);
  auto* into = (unsigned char*)destination;
  while (n > 0) {
    if (buffer.left == 0) OM__file_fill(data, b);
    const long take = n < buffer.left ? n : buffer.left;
    if (into != nullptr) {
      std::memcpy(into, buffer.memory + buffer.cursor, (size_t)take);
      into += take;
    }
    buffer.cursor += (int)take;
    buffer.left -= (int)take;
    n -= take;
  }
}

// The data offset of the next unread byte, not of the handle: position 4096 with 96 bytes left
// gives 4000.
long OM__file_position(const OM_read_data_s* data, int b) {
  const OM__file_buffer_s& buffer = data->buffers[b];
  return buffer.position - buffer.left;
}

// Moves buffer b by k bytes from its next unread byte. With cursor 100 and left 50, any k from
// -100 to 50 only shifts the cursor; beyond that it seeks and drops the contents.
void OM__file_move(OM_read_data_s* data, int b, long k) {
  OM__file_buffer_s& buffer = buffer_of(data, b);
  if (buffer.position >= 0 && ((k >= 0 && k <= buffer.left) || (k < 0 && -k <= buffer.cursor))) {
    buffer.cursor += (int)k;
    buffer.left -= (int)k;
    return;
  }
  // Stays -1 for a buffer without a place; that case, a sum that overflows and a negative target
  // all fall through to the error at the end.
  long target = -1;
  if (buffer.position >= 0 && !__builtin_add_overflow(buffer.position - buffer.left, k, &target) &&
      target >= 0) {
    const long at = absolute(data, target);
    const long answer = at < 0 ? -1 : io_seek()(data->handle, at, 0);
    // A negative answer is a refused seek and falls through to the last error; a different
    // position than asked is reported separately here.
    if (answer >= 0 && answer != at)
      ERROR_raise(ERROR_line, OM__code_seek_failed, "seek to buffer %d failed", b);
    if (answer >= 0) {
      // The fill that the next read makes reads on from here without another seek.
      data->following = b;
      // With nothing left, position itself is the next byte, so the next read fills from the
      // target.
      buffer.position = target;
      buffer.left = 0;
      buffer.cursor = 0;
      buffer.filled = 0;
      return;
    }
  }
  ERROR_raise(ERROR_line, OM__code_read_failed, "Seek of buffer %d by offset %ld failed", b, k);
}

// The byte is taken as signed, so 0xff gives -1. A single byte has no order to convert.
int OM__file_read_int8(OM_read_data_s* data) {
  unsigned char byte = 0;
  OM__file_read_bytes(data, OM__main_buffer, &byte, 1);
  return (int)(signed char)byte;
}

int OM__file_read_int16(OM_read_data_s* data) {
  return read_converted<int16_t>(data, OM__main_buffer, MACH_convert_short);
}

int OM__file_read_int32(OM_read_data_s* data) {
  return read_converted<int32_t>(data, OM__main_buffer, MACH_convert_int);
}

float OM__file_read_float(OM_read_data_s* data) {
  return read_converted<float>(data, OM__main_buffer, MACH_convert_float);
}

double OM__file_read_double(OM_read_data_s* data) {
  return read_converted<double>(data, OM__main_buffer, MACH_convert_double);
}

void OM__file_skip_int32(OM_read_data_s* data) { OM__file_read_bytes(data, OM__main_buffer, nullptr, 4); }

// Conversion runs once over the whole text after it has arrived, however many fills it took.
void OM__file_read_chars(OM_read_data_s* data, char* destination, long n) {
  OM__file_read_bytes(data, OM__main_buffer, destination, n);
  if (data->conversion_needed && destination != nullptr && n > 0)
    MACH_convert_chars((int)n, (unsigned char*)destination);
}

// Reads up to a zero byte, which is consumed but not stored. The zero is tested on the raw byte,
// before conversion.
OM_string_s* OM__file_read_c_string(OM_read_data_s* data) {
  char text[256];
  int n = 0;
  for (;;) {
    unsigned char c = 0;
    OM__file_read_bytes(data, OM__main_buffer, &c, 1);
    if (c == 0) break;
    // Tested after the terminator, so 255 characters followed by a zero pass and a 256th character
    // raises. That leaves the last element of text for the closing zero.
    if (n == 255) ERROR_raise(ERROR_line, OM__code_string_too_long, "missaved string too long");
    text[n++] = (char)c;
  }
  if (data->conversion_needed && n > 0) MACH_convert_chars(n, (unsigned char*)text);
  text[n] = '\0';
  return OM_create_string(text);
}

// Returns an SM_alloc block with a closing zero added; a length of 0 gives an empty string in a
// one-byte block. Nothing here keeps the pointer, so the block passes to the caller.
char* OM__file_read_counted_chars(OM_read_data_s* data, const char* field) {
  const long length = OM__file_check_count(OM__file_read_int32(data), field);
  // Grown as the bytes arrive, doubling up to the length, so that a length beyond the data
  // costs no more than the data.
  constexpr long chunk = 65536;
  long capacity = (length < chunk ? length : chunk) + 1;
  auto* text = (char*)SM_alloc((size_t)capacity);
  long have = 0;
  while (have < length) {
    const long take = length - have < chunk ? length - have : chunk;
    // For a length of 200000 the capacity goes 65537, 131073, 200001, the extra byte being for the
    // closing zero. One doubling is enough each time, since capacity - 1 is at least one chunk and
    // have never exceeds it.
    if (have + take + 1 > capacity) {
      const long doubled = 2 * (capacity - 1);
      capacity = (doubled < length ? doubled : length) + 1;
      text = (char*)SM_realloc(text, (size_t)capacity);
    }
    OM__file_read_bytes(data, OM__main_buffer, text + have, take);
    have += take;
  }
  if (data->conversion_needed && length > 0) MACH_convert_chars((int)length, (unsigned char*)text);
  text[length] = '\0';
  return text;
}

// Call with the main buffer at the first byte of the offset table and n_objects set. It places the
// offset buffer over the table and leaves the main buffer just after it.
void OM__file_start_offsets(OM_read_data_s* data) {
  OM__file_buffer_s& main = data->buffers[OM__main_buffer];
  OM__file_buffer_s& offsets = data->buffers[OM__offset_buffer];
  // Four bytes per object; 4L does the product in long, where an int could overflow.
  const long table_bytes = 4L * data->n_objects;
  data->offsets_position = OM__file_position(data, OM__main_buffer);
  // A small table gets a buffer of its own size, 40 bytes for 10 objects; an empty one still gets
  // 4 so the size is never 0.
  offsets.size = table_bytes < OM__buffer_size ? (int)(table_bytes > 0 ? table_bytes : 4)
                                               : OM__buffer_size;
  offsets.memory = (unsigned char*)SM_alloc((size_t)offsets.size);
  // Table bytes the main buffer already holds are copied instead of read again. With 10 objects
  // and 24 bytes left, 24 are copied and the offset buffer's next fill starts 24 bytes into the
  // table.
  long primed = main.left < offsets.size ? main.left : offsets.size;
  if (primed > table_bytes) primed = table_bytes;
  if (primed > 0) std::memcpy(offsets.memory, main.memory + main.cursor, (size_t)primed);
  offsets.filled = (int)primed;
  offsets.left = (int)primed;
  offsets.cursor = 0;
  offsets.position = data->offsets_position + primed;
  // Must follow the copy: a move beyond the buffer resets the cursor and left that the copy relies
  // on.
  OM__file_move(data, OM__main_buffer, table_bytes);
}

// Reads entry i through the offset buffer, so the main buffer's position is not disturbed. With
// the table at 1000, entry 3 lies at 1012; after reading it the buffer stands at 1016, so asking
// for entry 4 next is a move by 0.
long OM__file_object_offset(OM_read_data_s* data, long i) {
  if (i < 0 || i >= data->n_objects)
    ERROR_internal(ERROR_line, "object index %ld outside of file", i);
  const long at = data->offsets_position + 4 * i;
  OM__file_move(data, OM__offset_buffer, at - OM__file_position(data, OM__offset_buffer));
  return read_converted<int32_t>(data, OM__offset_buffer, MACH_convert_int);
}

void OM__file_read_sub_file_ids(OM_read_data_s* data) {
  const int s = OM__file_check_count(OM__file_read_int32(data), "the number of sub-file ids");
  // Bounds the count by the object count before it sizes the allocation below.
  if (s > data->n_objects)
    ERROR_raise(ERROR_line, OM__code_corrupt,
                "Corrupt data found when loading an OM file: %d sub-file ids for %d objects", s,
                data->n_objects);
  OM__file_buffer_s& main = data->buffers[OM__main_buffer];
  data->n_sub_file_ids = s;
  data->sub_file_ids_position = OM__file_position(data, OM__main_buffer);
  // Room for the full table even when only part is read now, so a page loaded later goes to its
  // final index.
  data->sub_file_ids = (unsigned*)SM_calloc(s > 0 ? (size_t)s : 1, sizeof(unsigned));
  // Whole ids only: 4098 bytes left hold 1024 ids, and the 2 spare bytes are passed over by the
  // move below.
  const long held = main.left / 4;
  const bool partial = !data->full_load && !data->preprocess_stubs;
  if (partial && held < s) {
    // What buffer 0 already holds is kept; the rest waits in pages until a lookup needs it.
    OM__file_read_bytes(data, OM__main_buffer, data->sub_file_ids, held * 4);
    data->n_sub_file_ids_in_memory = (int)held;
    // Rounded up so that a last, partly filled page counts: with 100 ids to a page, 250 waiting
    // ids make 3 pages.
    data->n_pages = (int)((s - held + OM__sub_file_id_page - 1) / OM__sub_file_id_page);
    data->page_loaded = (unsigned char*)SM_calloc((size_t)data->n_pages, 1);
    OM__file_move(data, OM__main_buffer, 4L * (s - held));
  } else {
    OM__file_read_bytes(data, OM__main_buffer, data->sub_file_ids, 4L * s);
    data->n_sub_file_ids_in_memory = s;
    data->n_pages = 0;
  }
  // Converts only the ids read here; each page is converted when it is loaded, so none is
  // converted twice.
  if (data->conversion_needed && data->n_sub_file_ids_in_memory > 0)
    MACH_convert_ints(data->n_sub_file_ids_in_memory, (unsigned char*)data->sub_file_ids);
}

// Returns id k, first loading its page if needed. An index outside the table raises, as does one
// past the ids in memory when the table has no pages.
unsigned OM__file_sub_file_id(OM_read_data_s* data, long k) {
  if (k >= 0 && k < data->n_sub_file_ids_in_memory) return data->sub_file_ids[k];
  if (k < 0 || data->n_pages == 0 || k >= data->n_sub_file_ids) {
    if (data->format < 7 && data->negative_count && !data->load_classes_pre_v7)
      ERROR_raise(ERROR_line, OM__code_bad_format,
                  "Fell off end of sub_file_id table - should load_classes_pre_v7 be set?");
    ERROR_internal(ERROR_line, "Fell off end of sub_file_id table");
  }
  // Pages count from the first id not read at the start. With 40 ids in memory, 100 to a page and
  // 290 in all, k = 190 is on page 1, which covers ids 140 to 239.
  const long page = (k - data->n_sub_file_ids_in_memory) / OM__sub_file_id_page;
  if (data->page_loaded[page] == 0) {
    const long first = data->n_sub_file_ids_in_memory + page * OM__sub_file_id_page;
    long count = data->n_sub_file_ids - first;
    if (count > OM__sub_file_id_page) count = OM__sub_file_id_page;
    const long at = absolute(data, data->sub_file_ids_position + 4 * first);
    if (at < 0 || io_seek()(data->handle, at, 0) != at)
      ERROR_raise(ERROR_line, OM__code_read_failed, "Seek of buffer to offset %ld failed",
                  data->sub_file_ids_position + 4 * first);
    // The page is read straight from the handle, past both buffers, so whichever buffer fills next
    // must seek back to its own position.
    data->following = -1;
    auto* into = (unsigned char*)(data->sub_file_ids + first);
    long have = 0;
    while (have < 4 * count) have += read_from_handle(data, into + have, 4 * count - have);
    if (data->conversion_needed) MACH_convert_ints((int)count, into);
    // Set only after the whole page is read and converted: if a read raises, the page stays
    // unmarked and a later lookup loads it again.
    data->page_loaded[page] = 1;
  }
  return data->sub_file_ids[k];
}

// Prints the read stack, the bytes around each buffer's cursor and the extent of the object being
// read. It does nothing without an open handle.
void OM__file_write_diagnostics(OM_read_data_s* data) {
  if (data->handle < 0) return;
  OM__print_read_stack(data);
  // An answer below 1 makes the positions print relative to the object data; otherwise it is added
  // to them.
  const long base = io_seek()(data->handle, 0, OM_io_seek_physical_base);
  for (int b = 0; b < 2; ++b) {
    const OM__file_buffer_s& buffer = data->buffers[b];
    if (buffer.memory == nullptr || buffer.position < 0 || buffer.left == 0) {
      ERROR_lprintf("OM_read_file: Cannot print diagnostics for %s buffer\n", buffer_names[b]);
      continue;
    }
    const long at = buffer.position - buffer.left;
    if (base < 1)
      ERROR_lprintf("OM_read_file: %s buffer currently at %ld (0x%lx) relative to start of OM data\n",
                    buffer_names[b], at, (unsigned long)at);
    else
      ERROR_lprintf(
          "OM_read_file: %s buffer currently at %ld (0x%lx) relative to start of physical file\n",
          buffer_names[b], base + at, (unsigned long)(base + at));
    // At most 64 bytes: 32 before the cursor when 32 follow it, else as many as fit beside
    // what follows.
    int before, after_shown;
    // With cursor 10 and 100 bytes left it shows 10 before and 54 after; with cursor 100 and 10
    // left, 54 before and 10 after.
    if (buffer.left >= 32) {
      before = buffer.cursor < 32 ? buffer.cursor : 32;
      after_shown = buffer.left < 64 - before ? buffer.left : 64 - before;
    } else {
      after_shown = buffer.left;
      before = buffer.cursor < 64 - after_shown ? buffer.cursor : 64 - after_shown;
    }
    // Two hex digits for each of at most 64 bytes, plus the dots, the separator and the closing
    // zero: 135 characters at most, within 144.
    char line[64 * 2 + 16];
    int n = 0;
    n += std::snprintf(line + n, sizeof line - (size_t)n, "...");
    for (int i = buffer.cursor - before; i < buffer.cursor; ++i)
      n += std::snprintf(line + n, sizeof line - (size_t)n, "%02x", buffer.memory[i]);
    n += std::snprintf(line + n, sizeof line - (size_t)n, " * ");
    for (int i = buffer.cursor; i < buffer.cursor + after_shown; ++i)
      n += std::snprintf(line + n, sizeof line - (size_t)n, "%02x", buffer.memory[i]);
    ERROR_lprintf("%s...\n", line);
  }
  if (data->current_object >= 0 && data->current_object < data->n_objects &&
      data->buffers[OM__offset_buffer].memory != nullptr) {
    // The offset lookups may read the file and raise; the exception is ended here, so it does not
    // replace the failure being reported.
    try {
      const long start = OM__file_object_offset(data, data->current_object);
      // The last record ends where the file reference table begins.
      const long next = data->current_object + 1 < data->n_objects
                            ? OM__file_object_offset(data, data->current_object + 1)
                            : data->files_offset;
      const long shift = base < 1 ? 0 : base;
      ERROR_lprintf(
          "This object started at %ld (0x%08lx) in the file, next object at %ld (0x%08lx)\n",
          shift + start, (unsigned long)(shift + start), shift + next,
          (unsigned long)(shift + next));
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_quiet);
      ex.doDefaultEndAction(ERROR_recover_quiet);
    }
  }
}
