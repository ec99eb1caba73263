/*
 * Serves the object manager's open, read, close and seek calls from strings held in memory, and
 * refuses writes. The constructor swaps static functions into the I/O table and publishes the
 * object through a file-level pointer, which is how functions without a context find their state.
 * An open binds a fresh handle to a stored file and its starting position; reads and seeks move
 * that position, and a close drops the handle. Calls are counted before a fault is tested, so
 * failed ones count too.
 */
#include "testkit/om/memory_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testkit::om {

namespace {
MemoryIo* active = nullptr;
}

MemoryIo::MemoryIo() {
  OM_ask_io_functions(&old_open_, &old_read_, &old_write_, &old_close_, &old_seek_);
  OM_set_io_functions(open_fn, read_fn, write_fn, close_fn, seek_fn);
  active = this;
}

MemoryIo::~MemoryIo() {
  OM_set_io_functions(old_open_, old_read_, old_write_, old_close_, old_seek_);
  if (active == this) active = nullptr;
}

void MemoryIo::add(const std::string& name, std::string data, long base) {
  if (base < 0) base = 0;
  // With base 4 and data "ab" the content is 6 bytes long and an open starts at position 4.
  files_[name] = {std::string((size_t)base, '\xA5') + data, base};
}

int MemoryIo::open_handles() const { return (int)streams_.size(); }

int MemoryIo::open_fn(const char* name, OM_io_direction_t direction) {
  MemoryIo& io = *active;
  ++io.opens;
  io.opened.emplace_back(name != nullptr ? name : "");
  if (io.fail_open || direction != OM_io_read || name == nullptr) return -1;
  auto it = io.files_.find(name);
  if (it == io.files_.end()) return -1;
  const int handle = io.next_handle_++;
  // Map nodes keep their address when other names are added, so the stream can point at the stored
  // string.
  io.streams_[handle] = {&it->second.first, it->second.second};
  return handle;
}

int MemoryIo::read_fn(int handle, void* buffer, unsigned count) {
  MemoryIo& io = *active;
  ++io.reads;
  if (io.fail_read_from > 0 && io.reads >= io.fail_read_from) {
    errno = io.read_errno;
    return -1;
  }
  auto it = io.streams_.find(handle);
  if (it == io.streams_.end()) {
    errno = EBADF;
    return -1;
  }
  Stream& s = it->second;
  const long size = (long)s.data->size();
  // A seek may leave the position past the end: size 10 and position 12 give 0 bytes, not a
  // negative count.
  long n = std::min<long>((long)count, std::max<long>(0, size - s.position));
  if (io.max_read > 0) n = std::min<long>(n, io.max_read);
  if (n > 0) std::memcpy(buffer, s.data->data() + s.position, (size_t)n);
  s.position += n;
  io.bytes_read += n;
  return (int)n;
}

int MemoryIo::write_fn(int, const void*, unsigned) {
  errno = EBADF;
  return -1;
}

int MemoryIo::close_fn(int handle) {
  MemoryIo& io = *active;
  ++io.closes;
  io.streams_.erase(handle);
  return io.fail_close ? -1 : 0;
}

long MemoryIo::seek_fn(int handle, long offset, int whence) {
  MemoryIo& io = *active;
  ++io.seeks;
  io.seek_log.emplace_back(offset, whence);
  auto it = io.streams_.find(handle);
  if (it == io.streams_.end()) return -1;
  // Answered before the fault test and without moving the stream, though it counts as a seek.
  if (whence == OM_io_seek_physical_base) return io.physical_base;
  if (io.fail_seek_from > 0 && io.seeks >= io.fail_seek_from) return -1;
  Stream& s = it->second;
  long target;
  if (whence == 0)
    target = offset;
  else if (whence == 1)
    target = s.position + offset;
  else
    return -1;
  if (target < 0) return -1;
  s.position = target;
  // Only the answer is skewed; the stream itself stands at target.
  return io.skew_seek > 0 && io.seeks == io.skew_seek ? target + io.seek_skew : target;
}

}  // namespace testkit::om
