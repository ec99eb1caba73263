// The I/O table, the filing-function table and the reader settings.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/dictionary/om_io_private.h"

namespace {

// The C library counts in size_t and ssize_t; the table's functions in unsigned and int. A
// request is cut to what an int result can report, so a large count is a short transfer, never
// a negative "error".
int default_read(int handle, void* buffer, unsigned count) {
  return (int)::read(handle, buffer, count > (unsigned)INT_MAX ? (size_t)INT_MAX : count);
}

int default_write(int handle, const void* bytes, unsigned count) {
  return (int)::write(handle, bytes, count > (unsigned)INT_MAX ? (size_t)INT_MAX : count);
}

int default_close(int handle) { return ::close(handle); }

long default_seek(int handle, long offset, int whence) {
  return (long)::lseek(handle, (off_t)offset, whence);
}

constexpr OM_io_functions_s default_io = {OM_unix_open, default_read, default_write, default_close,
                                          default_seek};

// Holds the defaults from load time: a reader may run before any boot.
constinit OM_io_functions_s io_table = default_io;

constexpr int first_filing_type = MACH_type_max + 1;
constexpr int n_filing_types = OM_type_max_used - MACH_type_max;

struct FilingSlot {
  OM_filing_write_fn_t write;
  OM_filing_read_fn_t read;
};
FilingSlot filing_table[n_filing_types];

OM_convert_objects_fn_t convert_objects_fn = nullptr;

// A type outside the table would index past it, so it is refused whatever the checking level.
FilingSlot& filing_slot(int type) {
  if (type <= MACH_type_max || type > OM_type_max_used) {
    if (MACH__checking_level > 0)
      ERROR_assertion_failed(ERROR_line, "type > MACH_type_max && type <= OM_type_max_used");
    ERROR_raise(ERROR_line, OM__code_bad_filing_type, "Invalid attribute type %d for filing",
                type);
  }
  return filing_table[type - first_filing_type];
}

// Calling through an empty slot would end the process; the caller gets 580095 instead.
void check_filing_function(bool present, const char* kind, int type) {
  if (present) return;
  if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "function != NULL");
  ERROR_raise(ERROR_line, OM__code_no_filing_function, "No %s filing function for type %d", kind,
              type);
}

}  // namespace

void OM_set_io_functions(OM_io_open_fn_t open, OM_io_read_fn_t read, OM_io_write_fn_t write,
                         OM_io_close_fn_t close, OM_io_seek_fn_t seek) {
  io_table = {open, read, write, close, seek};
}

void OM_ask_io_functions(OM_io_open_fn_t* open, OM_io_read_fn_t* read, OM_io_write_fn_t* write,
                         OM_io_close_fn_t* close, OM_io_seek_fn_t* seek) {
  if (open != nullptr) *open = io_table.open;
  if (read != nullptr) *read = io_table.read;
  if (write != nullptr) *write = io_table.write;
  if (close != nullptr) *close = io_table.close;
  if (seek != nullptr) *seek = io_table.seek;
}

void OM_set_default_io_functions(void) { io_table = default_io; }

int OM_unix_open(const char* name, OM_io_direction_t direction) {
  if (direction != OM_io_read && direction != OM_io_write)
    ERROR_raise(ERROR_line, OM__code_bad_io_option, "Invalid option %d to OM_unix_open",
                direction);
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if (direction == OM_io_read) return ::open(name, O_RDONLY | O_CLOEXEC);
  return ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void OM_set_filing_fns_of_type(int type, OM_filing_write_fn_t write, OM_filing_read_fn_t read) {
  filing_slot(type) = {write, read};
}

void OM_ask_filing_fns_of_type(int type, OM_filing_write_fn_t* write, OM_filing_read_fn_t* read) {
  const FilingSlot& slot = filing_slot(type);
  if (write != nullptr) *write = slot.write;
  if (read != nullptr) *read = slot.read;
}

void OM__clear_filing_fns(void) {
  for (FilingSlot& slot : filing_table) slot = {nullptr, nullptr};
}

void OM__call_filing_write_fn(int type, const void* value, OM_filing_put_fn_t put,
                              void* put_data) {
  const FilingSlot& slot = filing_slot(type);
  check_filing_function(slot.write != nullptr, "write", type);
  slot.write(value, put, put_data);
}

void OM__call_filing_read_fn(int type, const OM_object_s* object, int offset, void* field,
                             OM_read_typed_item_fn_t read_item, void* reader_state) {
  const FilingSlot& slot = filing_slot(type);
  check_filing_function(slot.read != nullptr, "read", type);
  slot.read(object, offset, field, read_item, reader_state);
}

void OM_register_convert_objects_fn(OM_convert_objects_fn_t fn) { convert_objects_fn = fn; }

OM_convert_objects_fn_t OM__ask_convert_objects_fn(void) { return convert_objects_fn; }
