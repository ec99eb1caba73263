// Byte sources, statuses, names, the share rule of root opens and the test-only fault hooks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <new>

#include "platform/cfb/cfb_internal.h"

namespace cfb {

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Fault injection (tests only)

namespace {
// Armed faults, held once per process and shared by the setters in testonly and the hooks in
// detail. A default-built value injects nothing, which is why reset() only has to assign a fresh
// one.
struct Faults {
  int count[int(testonly::Op::count_)] = {};
  Status status[int(testonly::Op::count_)] = {};
  int short_writes = 0;
  uint64_t writes = 0;
  // Ordinal of the write to fail, counted from 1; 0 turns this fault off while writes keeps
  // counting.
  uint64_t fail_at = 0;
  Status fail_status = S_OK;
  bool sticky = false;
  bool tripped = false;
};
Faults& faults() {
  static Faults f;
  return f;
}
}  // namespace

namespace testonly {
// Each testonly_check() for op uses up one armed failure, so count 2 gives two failures and then
// S_OK. A second call for the same op replaces what was left instead of adding to it.
void fail_next(Op op, int count, Status status) {
  faults().count[int(op)] = count;
  faults().status[int(op)] = status;
}
void short_write_next(int count) { faults().short_writes = count; }
// The counter restarts here, so k is relative to this call. With k = 3 two writes pass and the
// third fails; later ones pass again unless sticky is set, which keeps them failing until the next
// call here or reset().
void fail_write_at(uint64_t k, Status status, bool sticky) {
  Faults& f = faults();
  f.writes = 0;
  f.fail_at = k;
  f.fail_status = status;
  f.sticky = sticky;
  f.tripped = false;
}
uint64_t write_at_count() { return faults().writes; }
void reset() { faults() = Faults{}; }
}  // namespace testonly

namespace detail {
Status testonly_check(testonly::Op op) {
  Faults& f = faults();
  if (f.count[int(op)] > 0) {
    --f.count[int(op)];
    return f.status[int(op)];
  }
  return S_OK;
}
bool testonly_short_write() {
  Faults& f = faults();
  if (f.short_writes > 0) {
    --f.short_writes;
    return true;
  }
  return false;
}
Status testonly_on_write_at() {
  Faults& f = faults();
  // Counted before the test for an armed fault, so write_at_count() also works in a run that
  // injects nothing.
  ++f.writes;
  if (f.fail_at == 0) return S_OK;
  // By now writes has moved past fail_at and the equality below no longer matches, so tripped is
  // what carries a sticky fault forward.
  if (f.tripped && f.sticky) return f.fail_status;
  if (f.writes == f.fail_at) {
    f.tripped = true;
    return f.fail_status;
  }
  return S_OK;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Statuses

Status status_from_errno(int err, bool writing) {
  // Several errno values fold into one status, so the original errno cannot be recovered from
  // those. The writing argument matters for EIO alone.
  switch (err) {
    case ENOENT:
      return STG_E_FILENOTFOUND;
    case ENOTDIR:
      return STG_E_PATHNOTFOUND;
    case EMFILE:
    case ENFILE:
      return STG_E_TOOMANYOPENFILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return STG_E_ACCESSDENIED;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    case EIO:
      return writing ? STG_E_WRITEFAULT : STG_E_READFAULT;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return STG_E_MEDIUMFULL;
    case EEXIST:
      return STG_E_FILEALREADYEXISTS;
    case ENAMETOOLONG:
      // The platform refuses an over-long name as a name it cannot take.
      return STG_E_INVALIDNAME;
    case EAGAIN:
      return STG_E_LOCKVIOLATION;
    case ENETDOWN:
    case ENETRESET:
    case ECONNRESET:
    case EHOSTDOWN:
    case ESTALE:
      return STATUS_UNEXP_NET_ERR;
    default:
      // Keeps the errno in the low 16 bits, where status_text() finds it again: EINVAL, 22 on
      // Linux, becomes 0x80070016.
      return make_status(0x80070000u | (uint32_t(err) & 0xFFFFu));
  }
}

std::string status_text(Status s) {
  if ((uint32_t(s) & 0xFFFF0000u) == 0x80070000u) {
    // Tested before the low half is taken for an errno, since this status has a text of its own.
    if (s == STATUS_UNEXP_NET_ERR) return "An unexpected network error occurred.";
    char buf[256];
    int err = int(uint32_t(s) & 0xFFFFu);
    // The GNU strerror_r returns its text, which may or may not be in buf.
    const char* t = strerror_r(err, buf, sizeof buf);
    return t;
  }
  switch (s) {
    case S_OK:
      return "Success";
    case S_FALSE:
      return "Success (false)";
    case E_NOTIMPL:
      return "Not implemented";
    case E_FAIL:
      return "Unspecified failure";
    case STG_E_INVALIDFUNCTION:
      return "Invalid function";
    case STG_E_FILENOTFOUND:
      return "File or element not found";
    case STG_E_PATHNOTFOUND:
      return "Path not found";
    case STG_E_TOOMANYOPENFILES:
      return "Too many open files";
    case STG_E_ACCESSDENIED:
      return "Access denied";
    case STG_E_INSUFFICIENTMEMORY:
      return "Out of memory";
    case STG_E_WRITEFAULT:
      return "Write fault";
    case STG_E_READFAULT:
      return "Read fault";
    case STG_E_SHAREVIOLATION:
      return "Share violation";
    case STG_E_LOCKVIOLATION:
      return "Lock violation";
    case STG_E_FILEALREADYEXISTS:
      return "Already exists, or not a compound file";
    case STG_E_INVALIDPARAMETER:
      return "Invalid parameter";
    case STG_E_MEDIUMFULL:
      return "No space left";
    case STG_E_INVALIDHEADER:
      return "Invalid compound-file header";
    case STG_E_INVALIDNAME:
      return "Invalid name";
    case STG_E_INVALIDFLAG:
      return "Invalid flag";
    case STG_E_REVERTED:
      return "The element was reverted";
    case STG_E_OLDFORMAT:
      return "Unsupported compound-file version";
    case STG_E_DOCFILECORRUPT:
      return "Compound file is corrupt";
    case STG_E_DOCFILETOOLARGE:
      return "Stream too large for this file version";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "Status 0x%08x", uint32_t(s));
      return buf;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Names and text

std::string to_utf8(std::u16string_view s) {
  // Pairs of surrogates are joined into one code point and a lone surrogate becomes U+FFFD, so the
  // result is well-formed UTF-8 whatever the input holds. The reserve is a lower bound; non-ASCII
  // text grows past it.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
      // The extra ++i skips the low half, which would otherwise come out as a second character.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string from_utf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = uint8_t(s[i]);
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      // A stray continuation byte or an impossible lead byte costs one replacement character, and
      // decoding resumes at the next byte.
      out += char16_t(0xFFFD);
      ++i;
      continue;
    }
    // The length test comes first so that the loop never reads past the end when a sequence is cut
    // short.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      uint8_t cb = uint8_t(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Besides broken sequences this refuses values above U+10FFFF, encoded surrogates and overlong
    // forms: C0 80 decodes to 0 with len 2, so it is not accepted as a NUL.
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || (len == 2 && c < 0x80) ||
        (len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) {
      out += char16_t(0xFFFD);
      // Advances one byte, not len, so that a valid character right after a bad lead byte is kept.
      // A truncated E2 82 therefore yields two replacement characters.
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose upper ten bits give D83D and
      // lower ten DE00.
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += len;
  }
  return out;
}

// Length decides before any text is looked at, so "Z" sorts before "AA". Names of equal length
// compare unit by unit after upper_unit(), and 0 means equal under that folding, not identical.
// The order of sibling trees rests on this, so a change here makes existing directories
// unsearchable.
int compare_names(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = upper_unit(a[i]), y = upper_unit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace detail {
// Length is counted in UTF-16 units, so a character outside the BMP takes two of the 31.
bool valid_name(std::u16string_view name) {
  if (name.empty() || name.size() > 31) return false;
  for (char16_t c : name) {
    if (c == 0 || c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
  }
  return true;
}

// Writes exactly 16 bytes at p, the fields at offsets 0, 4, 6 and 8. The layout must stay in step
// with get_clsid().
void put_clsid(uint8_t* p, const Clsid& c) {
  put32(p, c.data1);
  put16(p + 4, c.data2);
  put16(p + 6, c.data3);
  std::memcpy(p + 8, c.data4, 8);
}

Clsid get_clsid(const uint8_t* p) {
  Clsid c;
  c.data1 = get32(p);
  c.data2 = get16(p + 4);
  c.data3 = get16(p + 6);
  std::memcpy(c.data4, p + 8, 8);
  return c;
}

FileTime filetime_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Converts Unix time to 100 ns ticks since 1601; the constant is the distance from 1601 to 1970.
  // One second past the Unix epoch gives 116444736010000000.
  return uint64_t(ts.tv_sec) * 10000000ull + uint64_t(ts.tv_nsec) / 100 + 116444736000000000ull;
}
}  // namespace detail

namespace {
FileTime to_filetime(const struct statx_timestamp& t) {
  // An all-zero timestamp stays 0 instead of turning into the tick count of 1970.
  if (t.tv_sec == 0 && t.tv_nsec == 0) return 0;
  return uint64_t(t.tv_sec) * 10000000ull + t.tv_nsec / 100 + 116444736000000000ull;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte sources

LockBytes::~LockBytes() = default;

uint32_t LockBytes::add_ref() { return ++refs_; }

// The count is kept in a local because the member is gone once delete has run. Callers must not
// touch the object after a return of 0.
uint32_t LockBytes::release() {
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

// By default a region lock succeeds without locking anything; FileLockBytes overrides both calls
// with real locks.
Status LockBytes::lock_region(uint64_t, uint64_t, uint32_t) { return S_OK; }
Status LockBytes::unlock_region(uint64_t, uint64_t, uint32_t) { return S_OK; }

// Returns nullptr when memory runs out, for the object or for its copy of the data. With size 0
// the data pointer is not looked at, so it may be null.
MemoryLockBytes* MemoryLockBytes::create(const void* data, size_t size) {
  auto* m = new (std::nothrow) MemoryLockBytes();
  if (m == nullptr) return nullptr;
  try {
    if (size > 0) m->bytes_.assign(static_cast<const char*>(data), size);
  } catch (const std::bad_alloc&) {
    delete m;
    return nullptr;
  }
  return m;
}

// Reading at or past the end is no error: the result is S_OK with a short or zero count, so
// callers have to check *read. With 10 bytes held, 8 asked for at offset 6 yield 4.
Status MemoryLockBytes::read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) {
  uint32_t got = 0;
  if (offset < bytes_.size()) {
    got = uint32_t(std::min<uint64_t>(count, bytes_.size() - offset));
    std::memcpy(buf, bytes_.data() + offset, got);
  }
  if (read) *read = got;
  return S_OK;
}

Status MemoryLockBytes::write_at(uint64_t offset, const void* buf, uint32_t count,
                                 uint32_t* written) {
  if (written) *written = 0;
  Status f = testonly_on_write_at();
  if (failed(f)) return f;
  // The offset is checked first, so the subtraction cannot wrap, and the sum below stays within
  // 2^40.
  if (offset > (uint64_t(1) << 40) || count > (uint64_t(1) << 40) - offset) return STG_E_MEDIUMFULL;
  try {
    // A write past the end fills the gap with zero bytes.
    if (offset + count > bytes_.size()) bytes_.resize(offset + count, '\0');
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::memcpy(bytes_.data() + offset, buf, count);
  if (written) *written = count;
  return S_OK;
}

Status MemoryLockBytes::flush() { return S_OK; }

Status MemoryLockBytes::set_size(uint64_t size) {
  if (size > (uint64_t(1) << 40)) return STG_E_MEDIUMFULL;
  try {
    bytes_.resize(size, '\0');
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

Status MemoryLockBytes::stat(StatStg* out, uint32_t) {
  if (out == nullptr) return STG_E_INVALIDPARAMETER;
  *out = StatStg{};
  out->type = STGTY_LOCKBYTES;
  out->size = bytes_.size();
  return S_OK;
}

namespace {
class FileLockBytes : public LockBytes {
 public:
  FileLockBytes(int fd, bool writable, std::string path)
      : fd_(fd), writable_(writable), path_(std::move(path)) {}
  int fd() const { return fd_; }

  // Loops because pread may return less than asked. S_OK with a short count means end of file, and
  // on failure *read still tells how many bytes arrived before it.
  Status read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) override {
    uint32_t got = 0;
    while (got < count) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + got, count - got, off_t(offset + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        if (read) *read = got;
        return status_from_errno(errno, false);
      }
      if (r == 0) break;
      got += uint32_t(r);
    }
    if (read) *read = got;
    return S_OK;
  }

  Status write_at(uint64_t offset, const void* buf, uint32_t count, uint32_t* written) override {
    if (written) *written = 0;
    // Refused before the fault hook runs, so writes on a read-only source are not counted by
    // write_at_count().
    if (!writable_) return STG_E_ACCESSDENIED;
    Status f = testonly_on_write_at();
    if (failed(f)) return f;
    uint32_t done = 0;
    while (done < count) {
      ssize_t r =
          ::pwrite(fd_, static_cast<const char*>(buf) + done, count - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        if (written) *written = done;
        return status_from_errno(errno, true);
      }
      // No progress without an error is turned into a failure; looping on it might never end.
      if (r == 0) {
        if (written) *written = done;
        return STG_E_WRITEFAULT;
      }
      done += uint32_t(r);
    }
    if (written) *written = done;
    return S_OK;
  }

  Status flush() override {
    // A read-only source has written nothing, so there is nothing to sync and callers may flush
    // without asking first.
    if (!writable_) return S_OK;
    if (::fsync(fd_) != 0) return status_from_errno(errno, true);
    return S_OK;
  }

  Status set_size(uint64_t size) override {
    if (!writable_) return STG_E_ACCESSDENIED;
    if (::ftruncate(fd_, off_t(size)) != 0) return status_from_errno(errno, true);
    return S_OK;
  }

  // A read-only descriptor can only hold a shared lock; that still keeps writers out.
  Status lock_region(uint64_t offset, uint64_t length, uint32_t) override {
    return region(offset, length, writable_ ? F_WRLCK : F_RDLCK);
  }
  Status unlock_region(uint64_t offset, uint64_t length, uint32_t) override {
    return region(offset, length, F_UNLCK);
  }

  Status stat(StatStg* out, uint32_t flag) override {
    if (out == nullptr) return STG_E_INVALIDPARAMETER;
    *out = StatStg{};
    struct statx sx {};
    // Queries the descriptor instead of the path, so the answer concerns the opened file even
    // after a rename. The name reported below is still the path given at open.
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
      return status_from_errno(errno, false);
    out->type = STGTY_LOCKBYTES;
    out->size = sx.stx_size;
    out->mtime = to_filetime(sx.stx_mtime);
    out->atime = to_filetime(sx.stx_atime);
    // ctime means creation time here, not the Unix inode change time. Where the file system
    // records no birth time, the modification time stands in.
    out->ctime = (sx.stx_mask & STATX_BTIME) ? to_filetime(sx.stx_btime) : out->mtime;
    out->locks_supported = LOCKTYPE_WRITE | LOCKTYPE_EXCLUSIVE | LOCKTYPE_ONLYONCE;
    if (!(flag & STATFLAG_NONAME)) out->name = from_utf8(path_);
    return S_OK;
  }

 private:
  // Private, so that objects end through release() and not by a direct delete or by leaving a
  // scope. The descriptor is owned and closes with the object.
  ~FileLockBytes() override { ::close(fd_); }
  Status region(uint64_t offset, uint64_t length, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(length);
    // The lock belongs to the open file description, not to the process, and the call does not
    // wait. A length of 0 reaches to the end of the file however far it grows.
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      // fcntl may report a conflict as either value; without this test EACCES would come out as
      // STG_E_ACCESSDENIED.
      if (errno == EAGAIN || errno == EACCES) return STG_E_LOCKVIOLATION;
      return status_from_errno(errno, false);
    }
    return S_OK;
  }
  int fd_;
  bool writable_;
  std::string path_;
};
}  // namespace

Status open_file_lock_bytes(const std::string& path, bool writable, bool create, LockBytes** out) {
  if (out == nullptr) return STG_E_INVALIDPARAMETER;
  *out = nullptr;
  int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // Saved at once because the stat() below may overwrite errno.
    int err = errno;
    if (err == ENOENT) {
      // A missing directory on the way is a path failure, not a missing file.
      std::string dir =
          path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
      struct stat st {};
      // For "a/b/c.bin" this checks "a/b". A bare name or one directly under "/" leaves dir empty
      // and is reported as a missing file.
      if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) return STG_E_PATHNOTFOUND;
    }
    return status_from_errno(err, writable);
  }
  struct stat st {};
  // open() accepts a directory for reading, so directories have to be turned away here.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return STG_E_ACCESSDENIED;
  }
  auto* lb = new (std::nothrow) FileLockBytes(fd, writable, path);
  if (lb == nullptr) {
    ::close(fd);
    return STG_E_INSUFFICIENTMEMORY;
  }
  *out = lb;
  return S_OK;
}

namespace detail {
// Gives -1 for a source that is not a file, which share_acquire() takes as "no cross-process
// lock". The descriptor stays owned by the source and must not be closed by the caller.
int file_lock_bytes_fd(LockBytes* lb) {
  auto* f = dynamic_cast<FileLockBytes*>(lb);
  return f ? f->fd() : -1;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Share rule of root opens: within the process by the open modes, across processes by an OFD
// lock over the whole file (shared while every open only reads, exclusive otherwise).

namespace detail {
// One granted open. The registry keeps a pointer to it, so it must be given back through
// share_release(), which unlinks and deletes it.
struct ShareToken {
  std::pair<uint64_t, uint64_t> key;
  uint32_t access;
  uint32_t share;
};
}  // namespace detail

namespace {
// State of one file, keyed by device and inode so that different paths to it meet. The opens in
// the list share a single OFD lock, and an entry stays in the registry only while it has opens.
struct ShareEntry {
  int lock_fd = -1;
  short lock_type = F_UNLCK;
  std::list<ShareToken*> opens;
};
std::map<std::pair<uint64_t, uint64_t>, ShareEntry>& share_registry() {
  static std::map<std::pair<uint64_t, uint64_t>, ShareEntry> r;
  return r;
}
bool reads(uint32_t access) { return access != STGM_WRITE; }
bool writes(uint32_t access) { return access != STGM_READ; }
// Tells whether an open with this share mode tolerates another open with this access. Read-write
// access counts as both reading and writing, so either denial refuses it.
bool allows(uint32_t share, uint32_t access) {
  bool deny_read = share == STGM_SHARE_DENY_READ || share == STGM_SHARE_EXCLUSIVE;
  bool deny_write = share == STGM_SHARE_DENY_WRITE || share == STGM_SHARE_EXCLUSIVE;
  return !(reads(access) && deny_read) && !(writes(access) && deny_write);
}
bool ofd_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
}  // namespace

namespace detail {
Status share_acquire(const FileId& id, uint32_t mode, int fd, ShareToken** out) {
  *out = nullptr;
  auto& reg = share_registry();
  auto key = std::make_pair(id.dev, id.ino);
  // Mode 0x12 splits into access 2 and share 0x10; 0x40040 gives 0 and 0x40, its priority bit
  // falling outside both masks.
  uint32_t access = mode & 3;
  uint32_t share = mode & 0x70;
  auto it = reg.find(key);
  if (it != reg.end()) {
    for (ShareToken* o : it->second.opens) {
      // Checked both ways, as either side may forbid the other: a reader that denies writing
      // blocks a later writer, and an open writer blocks a later reader that denies writing.
      if (!allows(o->share, access) || !allows(share, o->access)) return STG_E_SHAREVIOLATION;
    }
  }
  ShareEntry& e = reg[key];
  bool any_writer = writes(access);
  for (ShareToken* o : e.opens) any_writer = any_writer || writes(o->access);
  short need = any_writer ? F_WRLCK : F_RDLCK;
  // The lock changes hands only when none is held yet or a shared one must become exclusive;
  // otherwise the new open is covered by the one in place.
  if (fd >= 0 && (e.lock_fd < 0 || (need == F_WRLCK && e.lock_type != F_WRLCK))) {
    // A duplicate shares the opener's file description, so the lock outlives the opener's own
    // descriptor for as long as the registry holds this one.
    int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (nfd < 0) {
      // reg[key] above may have just created the entry; failing must not leave an empty one
      // behind.
      if (e.opens.empty()) reg.erase(key);
      return status_from_errno(errno, false);
    }
    if (e.lock_fd >= 0) {
      // Our own shared lock would conflict with the exclusive one on the new description.
      ofd_lock(e.lock_fd, F_UNLCK);
    }
    // An exclusive lock needs a descriptor open for writing, so a reader takes a shared one even
    // if a writer is already registered.
    short take = writes(access) ? need : F_RDLCK;
    if (!ofd_lock(nfd, take)) {
      ::close(nfd);
      // Asks for the previous lock again, since the opens already registered still rely on it.
      if (e.lock_fd >= 0) ofd_lock(e.lock_fd, e.lock_type);
      if (e.opens.empty()) reg.erase(key);
      return STG_E_SHAREVIOLATION;
    }
    if (e.lock_fd >= 0) ::close(e.lock_fd);
    e.lock_fd = nfd;
    e.lock_type = take;
  }
  auto* t = new ShareToken{key, access, share};
  e.opens.push_back(t);
  *out = t;
  return S_OK;
}

void share_release(ShareToken* t) {
  if (t == nullptr) return;
  auto& reg = share_registry();
  auto it = reg.find(t->key);
  if (it != reg.end()) {
    ShareEntry& e = it->second;
    e.opens.remove(t);
    if (e.opens.empty()) {
      // An OFD lock lasts until the last descriptor of its description is closed, so it also
      // depends on the opener closing its own.
      if (e.lock_fd >= 0) ::close(e.lock_fd);
      reg.erase(it);
    } else if (e.lock_type == F_WRLCK && e.lock_fd >= 0) {
      bool any_writer = false;
      for (ShareToken* o : e.opens) any_writer = any_writer || writes(o->access);
      // Once the last writer has gone the lock is weakened, letting readers in other processes in.
      // lock_type changes only if the call succeeded, so it keeps matching what is held.
      if (!any_writer && ofd_lock(e.lock_fd, F_RDLCK)) e.lock_type = F_RDLCK;
    }
  }
  delete t;
}
}  // namespace detail

}  // namespace cfb
