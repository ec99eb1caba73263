// The read fallback's byte source: a compound file read with pread. A mapped view would save a
// copy, but a page of it that another process cuts from the file ends the reader with SIGBUS;
// pread reports the same loss as a short read, which the source turns into a read fault.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/env/env.h"

namespace {

using cfb::Status;

int fallback_switch = -1;  // -1 not read yet, 0 off, 1 on

cfb::FileTime file_time(const struct statx_timestamp& ts) {
  const int64_t seconds = ts.tv_sec + 11644473600LL;
  if (seconds < 0) return 0;
  return static_cast<cfb::FileTime>(seconds) * 10000000u + ts.tv_nsec / 100u;
}

}  // namespace

bool CFI__read_fallback_on() {
  if (fallback_switch < 0) fallback_switch = ENV_translate_variable("ZRII_DONT_USE_ILB") ? 0 : 1;
  return fallback_switch == 1;
}

void CFI__reset_fallback_switch() { fallback_switch = -1; }

NoLockBytes::~NoLockBytes() {
  if (fd_ >= 0) ::close(fd_);
}

Status NoLockBytes::open(const char* path) {
  name_ = path;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return cfb::STG_E_FILENOTFOUND;
    if (errno == EACCES || errno == EPERM) return cfb::STG_E_ACCESSDENIED;
    return cfb::E_FAIL;
  }
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) id_ = cfb::FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  read_attributes();
  return cfb::S_OK;
}

void NoLockBytes::read_attributes() {
  struct statx sx {};
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME, &sx) !=
      0)
    return;
  size_ = sx.stx_size;
  mtime_ = file_time(sx.stx_mtime);
  atime_ = file_time(sx.stx_atime);
  ctime_ = (sx.stx_mask & STATX_BTIME) != 0 ? file_time(sx.stx_btime) : mtime_;
}

Status NoLockBytes::read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) {
  uint32_t local = 0;
  if (read == nullptr) read = &local;
  *read = 0;
  if (fd_ < 0) return cfb::E_FAIL;
  auto* out = static_cast<char*>(buf);
  while (*read < count) {
    const uint64_t at = offset + *read;
    if (at > uint64_t(INT64_MAX) - (count - *read)) break;  // no file reaches that far
    const ssize_t r = ::pread(fd_, out + *read, count - *read, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    // A failed read is a failure, with what arrived before it counted.
    if (r < 0) return cfb::STG_E_READFAULT;
    if (r == 0) break;
    *read += static_cast<uint32_t>(r);
  }
  // Short before the size the file had at the open: another process cut it under the reader,
  // and the bytes the caller relies on are gone. Short after it is the ordinary end of the file.
  if (*read < count && offset + *read < size_) return cfb::STG_E_READFAULT;
  return cfb::S_OK;
}

Status NoLockBytes::write_at(uint64_t, const void*, uint32_t, uint32_t* written) {
  if (written != nullptr) *written = 0;
  return cfb::E_NOTIMPL;
}

Status NoLockBytes::flush() { return cfb::S_OK; }

Status NoLockBytes::set_size(uint64_t) { return cfb::E_NOTIMPL; }

Status NoLockBytes::lock_region(uint64_t, uint64_t, uint32_t) { return cfb::S_OK; }

Status NoLockBytes::unlock_region(uint64_t, uint64_t, uint32_t) { return cfb::S_OK; }

Status NoLockBytes::stat(cfb::StatStg* out, uint32_t) {
  if (out == nullptr) return cfb::STG_E_INVALIDPARAMETER;
  if (size_ == 0 && fd_ >= 0) read_attributes();
  out->type = cfb::STGTY_LOCKBYTES;
  out->size = size_;
  out->mtime = mtime_;
  out->ctime = ctime_;
  out->atime = atime_;
  out->locks_supported = cfb::LOCKTYPE_WRITE | cfb::LOCKTYPE_EXCLUSIVE | cfb::LOCKTYPE_ONLYONCE;
  return cfb::S_OK;
}
