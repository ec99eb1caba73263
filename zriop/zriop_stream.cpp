/*
 * Puts the interface's byte-stream calls on top of the CSTREAM module and supplies the callbacks
 * that make a stdio FILE one of its streams. A call is journalled by a ZRIOP__Call, does its
 * checks and its work in a lambda run by ZRIOP__guard, and then records the result. Arguments are
 * checked before the stream module is reached, so a bad one moves no data. Stream operations
 * translate the module's status into the interface's codes, while the memory buffer functions
 * return it as it is. Lines are read a byte at a time through the same path as ordinary reads, so
 * nothing after the line is consumed.
 */
#include <climits>
#include <cstdio>

#include "kelp/cfi/cfi.h"
#include "kelp/cstream/cstream.h"
#include "kelp/sm/sm.h"
#include "zriop/zriop.h"
#include "zriop/zriop_private.h"

namespace {

// How the guard treats a raised error. It matches how the function treats a returned status:
// translated for stream operations, raw for the memory buffer functions.
constexpr ZRIOP__on_raise kTranslate = ZRIOP__on_raise::translate;
constexpr ZRIOP__on_raise kRaw = ZRIOP__on_raise::raw;

/* The C library reports a failed transfer without a code of its own; the file interface's
   "Disk I/O system error" says what happened. */
constexpr int kIoError = 1020029;

// A short read is a success, and the end is reported only by a read that brings nothing: asking
// for 16 bytes of an 11-byte file gives 0 with 11 bytes, and the next call gives
// ZRIOP_err_end_of_stream.
int stdio_read(void* data, int count, void* buffer, int* got) {
  auto* file = static_cast<FILE*>(data);
  if (count < 0) return ZRIOP_err_bad_argument;
  const size_t n = std::fread(buffer, 1, static_cast<size_t>(count), file);
  if (got != nullptr) *got = static_cast<int>(n);
  if (n > 0) return 0;
  if (std::feof(file)) return ZRIOP_err_end_of_stream;
  // A read that fails is not an empty success, or the caller would read on for ever.
  if (std::ferror(file)) return kIoError;
  return 0;
}

// A partial write is a failure, but the count still tells how many bytes were taken. Since stdio
// buffers, a full disk may show only in a later write or in the close.
int stdio_write(void* data, int count, const void* buffer, int* written) {
  auto* file = static_cast<FILE*>(data);
  if (count < 0) return ZRIOP_err_bad_argument;
  const size_t n = std::fwrite(buffer, 1, static_cast<size_t>(count), file);
  if (written != nullptr) *written = static_cast<int>(n);
  return n == static_cast<size_t>(count) ? 0 : kIoError;
}

// fclose ends the FILE even when it fails, so the close must not be tried again.
int stdio_close(void* data) {
  // Buffered bytes are written here; losing them must not look like success.
  return std::fclose(static_cast<FILE*>(data)) == 0 ? 0 : kIoError;
}

int stdio_seek(void* data, int offset, int origin, int* position) {
  // Moves the file: answering 0 and staying put would report a seek that did nothing as done.
  auto* file = static_cast<FILE*>(data);
  // Indexed by origin: 0 is the start, 1 the current position, 2 the end. The range check below
  // must come before the lookup.
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) return ZRIOP_err_bad_argument;
  // Taken before moving, so that the seek can be undone. A file that cannot tell its position,
  // such as a pipe, is refused here.
  const off_t before = ftello(file);
  if (before < 0) return ZRIOP_err_bad_argument;
  if (fseeko(file, offset, whence[origin]) != 0) return ZRIOP_err_bad_argument;
  const off_t after = ftello(file);
  // Positions are reported as int, so a seek beyond INT_MAX cannot be answered even though the
  // file itself could go there.
  if (after < 0 || after > INT_MAX) {
    // Not a position the caller can be told: stay where we were.
    fseeko(file, before, SEEK_SET);
    return ZRIOP_err_bad_argument;
  }
  if (position != nullptr) *position = static_cast<int>(after);
  return 0;
}

/* A transfer's count goes out only through a pointer the caller gave; n keeps it for the
   journal. */
int read_status(CSTREAM_s* stream, int count, void* buffer, int* got, int* n) {
  // A null buffer is allowed only for a count of 0. Nothing is written to got when an argument is
  // refused.
  if (stream == nullptr || got == nullptr || count < 0 || (buffer == nullptr && count > 0))
    return ZRIOP_err_bad_argument;
  *got = 0;
  // The count is passed on whatever the status, so bytes that arrived before a failure are not
  // lost to the caller. n must hold 0 on entry, in case the module never sets it.
  const int status = ZRIOP__translate_error(CSTREAM_read(stream, count, buffer, n));
  *got = *n;
  return status;
}

// Reads up to and including a newline, or max - 1 bytes, and always terminates the line when it
// has room for that. length must not be null; it excludes the terminator.
int get_line(CSTREAM_s* stream, int max, char* line, int* length) {
  *length = 0;
  if (line == nullptr) return ZRIOP_err_bad_argument;
  // A line needs room for one byte and the terminator. With max 1 only the terminator fits, and
  // with 0 or less nothing may be written.
  if (max < 2) {
    if (max == 1) line[0] = '\0';
    return ZRIOP_err_bad_argument;
  }
  if (stream == nullptr) {
    line[0] = '\0';
    return ZRIOP_err_bad_argument;
  }
  int n = 0;
  int status = 0;
  // Stops one short of max to keep the terminator's place. A longer line is not an error: its rest
  // comes with the next call, so "ab\n" with max 2 comes as "a", "b" and "\n".
  while (n < max - 1) {
    char c = 0;
    int got = 0;
    status = read_status(stream, 1, &c, &got, &got);
    // A stream that answers success with no byte has ended too.
    if (status == 0 && got == 0) status = ZRIOP_err_end_of_stream;
    // A failure other than the end keeps its code, and the bytes read so far are still terminated
    // below.
    if (status != 0) break;
    line[n++] = c;
    if (c == '\n') break;
  }
  // The last line of a stream need not end in a newline.
  if (status == ZRIOP_err_end_of_stream && n > 0) status = 0;
  // Turns a closing CR LF into a single newline: "ab\r\n" has n = 4 and becomes "ab\n" with n = 3.
  // A line of only CR LF has n = 2 and keeps both bytes.
  if (status == 0 && n >= 3 && line[n - 1] == '\n' && line[n - 2] == '\r') {
    line[n - 2] = '\n';
    --n;
  }
  line[n] = '\0';
  *length = n;
  return status;
}

}  // namespace

// Any of the callbacks may be null; the matching operation then reports that it is missing. The
// output is set only on success, and made stays null in the journal otherwise.
int ZRIOP_stream_create(CSTREAM_read_fn_t read, CSTREAM_write_fn_t write, CSTREAM_close_fn_t close,
                        CSTREAM_seek_fn_t seek, CSTREAM_control_fn_t control, void* data,
                        CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP_stream_create %p %p %p %p %p %p", reinterpret_cast<void*>(read),
                   reinterpret_cast<void*>(write), reinterpret_cast<void*>(close),
                   reinterpret_cast<void*>(seek), reinterpret_cast<void*>(control), data);
  CSTREAM_s* made = nullptr;
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (stream == nullptr) return ZRIOP_err_bad_argument;
    const int created = CSTREAM_create(read, write, close, seek, control, data, &made);
    if (created == 0) *stream = made;
    return ZRIOP__translate_error(created);
  });
  call.result("%p => %d", static_cast<void*>(made), status);
  return status;
}

int ZRIOP_stream_close(CSTREAM_s* stream) {
  ZRIOP__Call call("ZRIOP_stream_close %p", static_cast<void*>(stream));
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (stream == nullptr) return ZRIOP_err_bad_argument;
    return ZRIOP__translate_error(CSTREAM_close(stream));
  });
  call.result("=> %d", status);
  return status;
}

int ZRIOP_stream_read(CSTREAM_s* stream, int count, void* buffer, int* got) {
  ZRIOP__Call call("ZRIOP_stream_read %p %d %p", static_cast<void*>(stream), count, buffer);
  int n = 0;
  const int status =
      ZRIOP__guard(call, kTranslate, [&] { return read_status(stream, count, buffer, got, &n); });
  call.result("%d => %d", n, status);
  return status;
}

// As with reading, written is set even when the transfer fails, so a caller can tell how much of
// the buffer went out.
int ZRIOP_stream_write(CSTREAM_s* stream, int count, const void* buffer, int* written) {
  ZRIOP__Call call("ZRIOP_stream_write %p %d %p", static_cast<void*>(stream), count, buffer);
  int n = 0;
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (stream == nullptr || written == nullptr || count < 0 || (buffer == nullptr && count > 0))
      return ZRIOP_err_bad_argument;
    *written = 0;
    const int status = ZRIOP__translate_error(CSTREAM_write(stream, count, buffer, &n));
    *written = n;
    return status;
  });
  call.result("%d => %d", n, status);
  return status;
}

// Unlike the transfer counts, position is written only on success; a failed seek leaves the
// caller's value alone.
int ZRIOP_stream_seek(CSTREAM_s* stream, int offset, int origin, int* position) {
  ZRIOP__Call call("ZRIOP_stream_seek %p %d %d", static_cast<void*>(stream), offset, origin);
  int where = 0;
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (stream == nullptr || position == nullptr) return ZRIOP_err_bad_argument;
    const int status = ZRIOP__translate_error(CSTREAM_seek(stream, offset, origin, &where));
    if (status == 0) *position = where;
    return status;
  });
  call.result("%d => %d", where, status);
  return status;
}

int ZRIOP_stream_control(CSTREAM_s* stream, int code, int value, void* pointer) {
  ZRIOP__Call call("ZRIOP_stream_control %p %d %p", static_cast<void*>(stream), value, pointer);
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (stream == nullptr) return ZRIOP_err_bad_argument;
    return ZRIOP__translate_error(CSTREAM_control(stream, code, value, pointer));
  });
  call.result("=> %d", status);
  return status;
}

// There is no size operation of its own: the length is asked for through the stream's control
// callback, so a stream without one, such as a file from ZRIOP_fopen, gives ZRIOP_err_no_control.
int ZRIOP_stream_size(CSTREAM_s* stream, int* size) {
  ZRIOP__Call call("ZRIOP_stream_size %p", static_cast<void*>(stream));
  int length = 0;
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (stream == nullptr || size == nullptr) return ZRIOP_err_bad_argument;
    const int status = ZRIOP__translate_error(
        CSTREAM_control(stream, CSTREAM_control_ask_length, 0, static_cast<void*>(&length)));
    if (status == 0) *size = length;
    return status;
  });
  call.result("%d => %d", length, status);
  return status;
}

// The form that also gives the length, for lines that may hold zero bytes. It is journalled under
// the public name, so the public function must not open a journal entry itself.
int ZRIOP__stream_get_line(CSTREAM_s* stream, int max, char* line, int* length) {
  ZRIOP__Call call("ZRIOP_stream_get_line %p %d", static_cast<void*>(stream), max);
  const int status =
      ZRIOP__guard(call, kTranslate, [&] { return get_line(stream, max, line, length); });
  call.result("=> %d", status);
  return status;
}

int ZRIOP_stream_get_line(CSTREAM_s* stream, int max, char* line) {
  int length = 0;
  return ZRIOP__stream_get_line(stream, max, line, &length);
}

// The file's control callback is null, which is why such a stream has no size.
int ZRIOP_fopen(const char* name, const char* mode, CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP_fopen %s %s", name != nullptr ? name : "(null)",
                   mode != nullptr ? mode : "(null)");
  CSTREAM_s* made = nullptr;
  const int status = ZRIOP__guard(call, kTranslate, [&] {
    if (name == nullptr || mode == nullptr || stream == nullptr) return ZRIOP_err_bad_argument;
    FILE* file = std::fopen(name, mode);
    if (file == nullptr) return ZRIOP_err_cannot_open;
    // Until the stream exists nobody else owns the FILE, so it is closed here when the creation
    // raises, and the error goes on to the guard.
    try {
      CSTREAM_create(stdio_read, stdio_write, stdio_close, stdio_seek, nullptr, file, &made);
    } catch (...) {
      std::fclose(file);
      throw;
    }
    *stream = made;
    return 0;
  });
  call.result("%p => %d", static_cast<void*>(made), status);
  return status;
}

int ZRIOP_create_memory_buffer(CSTREAM_memory_buffer_s** buffer) {
  ZRIOP__Call call("ZRIOP_create_memory_buffer");
  CSTREAM_memory_buffer_s* made = nullptr;
  const int status = ZRIOP__guard(call, kRaw, [&] {
    if (buffer == nullptr) return ZRIOP_err_bad_argument;
    const int status = CSTREAM_create_memory_buffer(&made);
    if (status == 0) *buffer = made;
    return status;
  });
  call.result("%p => %d", static_cast<void*>(made), status);
  return status;
}

// Refused with the stream module's own code while a stream on the buffer is open; close the
// streams first.
int ZRIOP_destroy_memory_buffer(CSTREAM_memory_buffer_s* buffer) {
  ZRIOP__Call call("ZRIOP_destroy_memory_buffer %p", static_cast<void*>(buffer));
  const int status = ZRIOP__guard(call, kRaw, [&] {
    if (buffer == nullptr) return ZRIOP_err_bad_argument;
    return CSTREAM_destroy_memory_buffer(buffer);
  });
  call.result("=> %d", status);
  return status;
}

// The stream works on the caller's buffer, and several streams may share one.
int ZRIOP_create_memory_stream(CSTREAM_memory_buffer_s* buffer, CSTREAM_s** stream) {
  ZRIOP__Call call("ZRIOP_create_memory_stream %p", static_cast<void*>(buffer));
  CSTREAM_s* made = nullptr;
  const int status = ZRIOP__guard(call, kRaw, [&] {
    if (buffer == nullptr || stream == nullptr) return ZRIOP_err_bad_argument;
    const int status = CSTREAM_create_memory_stream(buffer, &made);
    if (status == 0) *stream = made;
    return status;
  });
  call.result("%p => %d", static_cast<void*>(made), status);
  return status;
}
