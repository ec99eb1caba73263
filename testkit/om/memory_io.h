// An I/O table for the object manager that serves files from memory, for the reader's tests,
// fuzz target and benchmarks. It counts what the reader asks of it and can be told to fail:
// short reads, a seek that answers another position, a read error with an errno, an open or a
// close that fails.
//
// The table's functions take no context, so one MemoryIo is installed at a time; it puts the
// functions it found back when it goes.
#ifndef TESTKIT_OM_MEMORY_IO_H
#define TESTKIT_OM_MEMORY_IO_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelp/om/dictionary/om_io.h"

namespace testkit::om {

class MemoryIo {
 public:
  // Installs the memory functions in the I/O table.
  MemoryIo();
  ~MemoryIo();
  MemoryIo(const MemoryIo&) = delete;
  MemoryIo& operator=(const MemoryIo&) = delete;

  // A file of that name holding data. With base > 0 the data follows base bytes of filler and
  // an open leaves the position at the data's first byte, as a stream inside a larger one does.
  void add(const std::string& name, std::string data, long base = 0);

  // ---- Faults ----
  // Each read hands over at most this many bytes (0: as many as asked).
  int max_read = 0;
  // The read with this number (1 for the first) and every later one fails with read_errno.
  int fail_read_from = 0;
  int read_errno = 5;  // EIO
  // The seek with this number (1 for the first) answers its position plus seek_skew.
  int skew_seek = 0;
  long seek_skew = 0;
  // Every seek fails from this one on (1 for the first).
  int fail_seek_from = 0;
  // Answer to whence 99: the position of the data in the physical file, or below 1 for none.
  long physical_base = -1;
  bool fail_open = false;
  bool fail_close = false;

  // ---- Counts ----
  int opens = 0, reads = 0, seeks = 0, closes = 0;
  long bytes_read = 0;
  // (offset, whence) of every seek, in order.
  std::vector<std::pair<long, int>> seek_log;
  // Names opened, in order.
  std::vector<std::string> opened;
  // Handles still open.
  int open_handles() const;

 private:
  struct Stream {
    const std::string* data = nullptr;  // whole content, filler included
    long position = 0;
  };
  static int open_fn(const char* name, OM_io_direction_t direction);
  static int read_fn(int handle, void* buffer, unsigned count);
  static int write_fn(int handle, const void* bytes, unsigned count);
  static int close_fn(int handle);
  static long seek_fn(int handle, long offset, int whence);

  std::map<std::string, std::pair<std::string, long>> files_;  // content, base
  std::map<int, Stream> streams_;
  int next_handle_ = 3;
  OM_io_open_fn_t old_open_ = nullptr;
  OM_io_read_fn_t old_read_ = nullptr;
  OM_io_write_fn_t old_write_ = nullptr;
  OM_io_close_fn_t old_close_ = nullptr;
  OM_io_seek_fn_t old_seek_ = nullptr;
};

}  // namespace testkit::om

#endif
