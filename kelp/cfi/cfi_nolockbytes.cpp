// The read fallback's byte source: a compound file read through one small mapped window at a
// time, or with plain reads where mapping a file is unwise (network file systems).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"

namespace {

using cfb::Status;

bool plain_reads_forced = false;
int fallback_switch = -1;  // -1 not read yet, 0 off, 1 on

// File systems whose pages may change under a mapping without notice to this host.
bool on_network_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFE534D42u:  // SMB2
    case 0xFF534D42u:  // CIFS
      return true;
    default:
      return false;
  }
}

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

void CFI__force_plain_reads(bool on) { plain_reads_forced = on; }

NoLockBytes::~NoLockBytes() {
  unmap_view();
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
  if (plain_reads_forced || on_network_file_system(fd_)) return cfb::S_OK;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) granularity_ = static_cast<uint64_t>(page);
  read_attributes();
  // Only a regular file with bytes in it can be mapped; anything else is read plainly.
  mapping_ = S_ISREG(st.st_mode) && size_ > 0;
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

void NoLockBytes::unmap_view() {
  if (view_ != nullptr) ::munmap(view_, view_length_);
  view_ = nullptr;
  view_length_ = 0;
}

Status NoLockBytes::map_view(uint64_t base) {
  // The size is read again first: touching a mapped page past the end of a file that another
  // process has cut short would end the process.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  if (base >= size_) return cfb::S_OK;
  const uint64_t length = std::min(view_size(), size_ - base);
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(base));
  if (view == MAP_FAILED) {
    ERROR_lprintf("Map failed %d\n", errno);
    return cfb::E_FAIL;
  }
  view_ = view;
  view_base_ = base;
  view_length_ = length;
  return cfb::S_OK;
}

Status NoLockBytes::read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) {
  uint32_t local = 0;
  if (read == nullptr) read = &local;
  *read = 0;
  if (fd_ < 0) return cfb::E_FAIL;
  auto* out = static_cast<char*>(buf);
  if (!mapping_) {
    if (offset != position_) position_ = offset;
    while (*read < count) {
      const ssize_t r = ::pread(fd_, out + *read, count - *read, static_cast<off_t>(position_));
      if (r < 0 && errno == EINTR) continue;
      // A failed read is a failure, with what arrived before it counted.
      if (r < 0) return cfb::STG_E_READFAULT;
      if (r == 0) break;
      *read += static_cast<uint32_t>(r);
      position_ += static_cast<uint64_t>(r);
    }
    return cfb::S_OK;
  }
  if (count == 0) return cfb::S_OK;
  while (*read < count) {
    // The view stays while reads fall inside it; otherwise the next one starts at the offset
    // rounded down to the granularity.
    if (view_ != nullptr && (offset < view_base_ || offset >= view_base_ + view_length_))
      unmap_view();
    if (view_ == nullptr) {
      const Status s = map_view(offset - offset % granularity_);
      if (cfb::failed(s)) return s;
      if (view_ == nullptr) break;  // at or past the end of the file
    }
    const uint64_t end = view_base_ + view_length_;
    if (offset >= end) break;
    const uint64_t n = std::min<uint64_t>(count - *read, end - offset);
    std::memcpy(out + *read, static_cast<const char*>(view_) + (offset - view_base_), n);
    offset += n;
    *read += static_cast<uint32_t>(n);
    position_ = view_base_;
  }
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
