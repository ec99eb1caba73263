#include "kelp/rm/rm.h"

#include <cerrno>
#include <climits>
#include <cstdint>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"

namespace {

// Raised for a whence this table cannot answer. No module registers its range, so it has no
// decoded text; the message says what was asked.
constexpr int kBadWhence = 630025;

// File-layer statuses the functions treat apart.
constexpr int kEndOfFile = -23;
constexpr int kUnexpectedEnd = -157;

constexpr int64_t kLastPosition = UINT32_MAX;

// The section being read or written. Positions are the channel's, kept in 64 bits so that no
// sum of a position and an offset wraps before it is checked.
int channel = -1;
int64_t start = 0;    // position of the count word
int64_t current = 0;  // position of the next byte
int64_t maximum = 0;  // just after the last byte of the section, or the furthest written
bool writing = false;
int last_error = 0;

int errno_of(int ier) {
  switch (ier) {
    case -14:
      return EBADF;
    case -120:
      return ENOSPC;
    case -9:
    case -10:
    case -11:
      return EACCES;
    default:
      return EIO;
  }
}

// The state after the line naming the failing step, then errno; always -1.
int failed_with(int error) {
  ERROR_lprintf("start cfi offset %u\n", (unsigned)start);
  ERROR_lprintf("current cfi offset %u\n", (unsigned)current);
  ERROR_lprintf("maximum cfi offset %u\n", (unsigned)maximum);
  ERROR_lprintf("writing %d\n", writing ? 1 : 0);
  ERROR_lprintf("static fd %d\n", channel);
  ERROR_lprintf("errno %d\n", last_error);
  last_error = error;
  errno = error;
  return -1;
}

int failed(int ier) { return failed_with(errno_of(ier)); }

int refused() {
  errno = EINVAL;
  return -1;
}

// The channel position as the file layer takes it: the unsigned position in an int.
int channel_position(int64_t position) { return (int)(uint32_t)position; }

int move_channel(int64_t position) {
  const int at = channel_position(position);
  int status = 0;
  fm1311a(&channel, &at, &status);
  return status;
}

bool ends_well(int status) { return status == 0 || status == kEndOfFile || status == kUnexpectedEnd; }

// A section position from base and offset, or -1 when it is outside the channel's positions.
int64_t position_at(int64_t base, long offset) {
  int64_t target = 0;
  if (__builtin_add_overflow(base, (int64_t)offset, &target)) return -1;
  return target < 0 || target > kLastPosition ? -1 : target;
}

}  // namespace

void RM_set_cfi_file(int chan) { channel = chan; }

int RM_ask_cfi_file(void) { return channel; }

void RM_set_om_io_functions(void) {
  OM_set_io_functions(RM_cfi_open, RM_cfi_read, RM_cfi_write, RM_cfi_close, RM_cfi_seek);
}

int RM_cfi_open(const char*, OM_io_direction_t direction) {
  last_error = 0;
  writing = direction != OM_io_read;
  int position = 0;
  int status = 0;
  fm1310a(&channel, &position, &status);
  if (status < 0) {
    ERROR_lprintf("%d: FM1310A - read file position - failed ier = %d\n", 1, status);
    return failed(status);
  }
  start = (uint32_t)position;
  current = maximum = start;
  unsigned char word[4] = {0, 0, 0, 0};
  const int four = 4;
  if (writing) {
    fm1203(&channel, &four, word, &status);
    if (status < 0) {
      ERROR_lprintf("%d: FM1203 - write 4 byte count - failed ier = %d\n", 3, status);
      return failed(status);
    }
    current = maximum = start + 4;
    return 0;
  }
  fm1103(&channel, &four, word, &status);
  if (status < 0) {
    ERROR_lprintf("%d: FM1103 - read start count - failed ier = %d\n", 2, status);
    return failed(status);
  }
  const int32_t count = (int32_t)((uint32_t)word[0] << 24 | (uint32_t)word[1] << 16 |
                                  (uint32_t)word[2] << 8 | (uint32_t)word[3]);
  current = maximum = start + 4;
  // A count from the file that is negative, or runs the section past the last position a
  // channel has, describes no section: nothing of it is read.
  if (count < 0 || current + count > kLastPosition) {
    ERROR_lprintf("%d: FM1103 - read start count - bad count = %d\n", 2, count);
    return failed_with(EIO);
  }
  maximum = current + count;
  return 0;
}

int RM_cfi_read(int, void* buffer, unsigned count) {
  if (current >= maximum || count == 0) return 0;
  int64_t take = maximum - current;
  if ((int64_t)count < take) take = count;
  if (take > INT_MAX) take = INT_MAX;
  const int n = (int)take;
  int status = 0;
  fm1103(&channel, &n, buffer, &status);
  if (status == kEndOfFile) return 0;
  if (status < 0) {
    ERROR_lprintf("%d: FM1103 - read %d bytes - failed ier = %d\n", 4, n, status);
    return failed(status);
  }
  current += n;
  return n;
}

int RM_cfi_write(int, const void* bytes, unsigned count) {
  if (last_error == ENOSPC) {
    errno = ENOSPC;
    return -1;
  }
  // The result and the file layer's count are ints: a larger write cannot be reported.
  if (count > (unsigned)INT_MAX) return refused();
  if (count == 0) return 0;
  const int n = (int)count;
  int status = 0;
  fm1203(&channel, &n, bytes, &status);
  if (status == kEndOfFile) return 0;
  if (status < 0) {
    ERROR_lprintf("%d: FM1203 failed ier = %d\n", 5, status);
    return failed(status);
  }
  current += n;
  if (current > maximum) maximum = current;
  return n;
}

int RM_cfi_close(int) {
  // The count stays the placeholder 0, so the section reads as empty rather than as whole.
  if (last_error == ENOSPC) {
    errno = ENOSPC;
    return -1;
  }
  int status = 0;
  if (writing) {
    status = move_channel(start);
    if (!ends_well(status)) {
      ERROR_lprintf("%d: FM1311A - seek to %u - ier = %d\n", 6, (unsigned)start, status);
      return failed(status);
    }
    const uint32_t count = (uint32_t)(maximum - start - 4);
    const unsigned char word[4] = {(unsigned char)(count >> 24), (unsigned char)(count >> 16),
                                   (unsigned char)(count >> 8), (unsigned char)count};
    const int four = 4;
    fm1203(&channel, &four, word, &status);
    if (status < 0) {
      ERROR_lprintf("%d: FM1203 - write 4 byte count - ier = %d\n", 7, status);
      return failed(status);
    }
  }
  status = move_channel(maximum);
  if (!ends_well(status)) {
    ERROR_lprintf("%d: FM1311A - seek to %u - ier = %d\n", 8, (unsigned)maximum, status);
    return failed(status);
  }
  return 0;
}

long RM_cfi_seek(int, long offset, int whence) {
  const int64_t first = start + 4;
  int64_t target = 0;
  switch (whence) {
    case 0:
      if (offset < 0) return refused();
      target = position_at(first, offset);
      break;
    case 1:
      if (offset == 0) return (long)(current - first);
      target = position_at(current, offset);
      // Never before the section's first byte: the count word and what precedes it are not
      // the object manager's to read or overwrite.
      if (target >= 0 && target < first) target = -1;
      break;
    case 2:
      ERROR_raise(ERROR_line, kBadWhence, "SEEK_END not implemented");
    case OM_io_seek_physical_base:
      target = position_at(first, offset);
      return target < 0 ? refused() : (long)target;
    default:
      ERROR_raise(ERROR_line, kBadWhence, "Invalid whence argument %d", whence);
  }
  if (target < 0) return refused();
  const int status = move_channel(target);
  if (status < 0) {
    ERROR_lprintf("%d: FM1311A - seek to %u - ier = %d\n", 9, (unsigned)target, status);
    return failed(status);
  }
  current = target;
  if (writing && current > maximum) maximum = current;
  return whence == 0 ? offset : (long)(current - first);
}
