// Compound-file engine: storages and streams inside one file (version 3 with 512-byte sectors,
// version 4 with 4096-byte sectors), read and written, over a file, memory or a byte source of
// the caller. Statuses are HRESULT-style values with the platform's numbers, so a caller that
// converts them by facility and low bits keeps working.
//
// Handles are reference counted: every create or open hands out one reference, release() drops
// it. A handle whose element was destroyed, or whose parent was released, is reverted: every call
// on it answers STG_E_REVERTED except add_ref() and release().
#ifndef PLATFORM_CFB_CFB_H
#define PLATFORM_CFB_CFB_H

#include <cstdint>
#include <string>
#include <string_view>

#include "kelp/zr_export.h"

namespace cfb {

using Status = int32_t;

constexpr Status make_status(uint32_t v) { return static_cast<Status>(v); }

constexpr Status S_OK = 0;
constexpr Status S_FALSE = 1;
constexpr Status E_NOTIMPL = make_status(0x80004001u);
constexpr Status E_FAIL = make_status(0x80004005u);
constexpr Status STG_E_INVALIDFUNCTION = make_status(0x80030001u);
constexpr Status STG_E_FILENOTFOUND = make_status(0x80030002u);
constexpr Status STG_E_PATHNOTFOUND = make_status(0x80030003u);
constexpr Status STG_E_TOOMANYOPENFILES = make_status(0x80030004u);
constexpr Status STG_E_ACCESSDENIED = make_status(0x80030005u);
constexpr Status STG_E_INSUFFICIENTMEMORY = make_status(0x80030008u);
constexpr Status STG_E_WRITEFAULT = make_status(0x8003001Du);
constexpr Status STG_E_READFAULT = make_status(0x8003001Eu);
constexpr Status STG_E_SHAREVIOLATION = make_status(0x80030020u);
constexpr Status STG_E_LOCKVIOLATION = make_status(0x80030021u);
constexpr Status STG_E_FILEALREADYEXISTS = make_status(0x80030050u);
constexpr Status STG_E_INVALIDPARAMETER = make_status(0x80030057u);
constexpr Status STG_E_MEDIUMFULL = make_status(0x80030070u);
constexpr Status STG_E_INVALIDHEADER = make_status(0x800300FBu);
constexpr Status STG_E_INVALIDNAME = make_status(0x800300FCu);
constexpr Status STG_E_INVALIDFLAG = make_status(0x800300FFu);
constexpr Status STG_E_REVERTED = make_status(0x80030102u);
constexpr Status STG_E_OLDFORMAT = make_status(0x80030104u);
constexpr Status STG_E_DOCFILECORRUPT = make_status(0x80030109u);
constexpr Status STG_E_DOCFILETOOLARGE = make_status(0x80030111u);
// Network failures of the file system (ENETDOWN, ECONNRESET, ESTALE and the like).
constexpr Status STATUS_UNEXP_NET_ERR = make_status(0x8007003Bu);

constexpr bool failed(Status s) { return s < 0; }

// Access, share and creation modes (the platform's STGM values).
constexpr uint32_t STGM_READ = 0x0;
constexpr uint32_t STGM_WRITE = 0x1;
constexpr uint32_t STGM_READWRITE = 0x2;
constexpr uint32_t STGM_SHARE_EXCLUSIVE = 0x10;
constexpr uint32_t STGM_SHARE_DENY_WRITE = 0x20;
constexpr uint32_t STGM_SHARE_DENY_READ = 0x30;
constexpr uint32_t STGM_SHARE_DENY_NONE = 0x40;
constexpr uint32_t STGM_CREATE = 0x1000;
constexpr uint32_t STGM_TRANSACTED = 0x10000;
constexpr uint32_t STGM_PRIORITY = 0x40000;

// Element types of StatStg::type.
constexpr uint32_t STGTY_STORAGE = 1;
constexpr uint32_t STGTY_STREAM = 2;
constexpr uint32_t STGTY_LOCKBYTES = 3;

// stat() flags.
constexpr uint32_t STATFLAG_DEFAULT = 0;
constexpr uint32_t STATFLAG_NONAME = 1;

// Seek origins.
constexpr uint32_t STREAM_SEEK_SET = 0;
constexpr uint32_t STREAM_SEEK_CUR = 1;
constexpr uint32_t STREAM_SEEK_END = 2;

// move_element_to() flags.
constexpr uint32_t STGMOVE_MOVE = 0;
constexpr uint32_t STGMOVE_COPY = 1;

// Lock kinds a byte source supports (StatStg::locks_supported) and lock_region() takes.
constexpr uint32_t LOCKTYPE_WRITE = 1;
constexpr uint32_t LOCKTYPE_EXCLUSIVE = 2;
constexpr uint32_t LOCKTYPE_ONLYONCE = 4;

// Sector sizes of create_storage_file(): version 3 and version 4 files.
constexpr uint32_t SECTOR_SIZE_V3 = 512;
constexpr uint32_t SECTOR_SIZE_V4 = 4096;

// A class identifier, laid out like the platform's GUID.
struct Clsid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  friend bool operator==(const Clsid&, const Clsid&) = default;
};

// FILETIME: 100-nanosecond units since 1601-01-01 UTC.
using FileTime = uint64_t;

struct StatStg {
  std::u16string name;  // empty with STATFLAG_NONAME
  uint32_t type = 0;    // STGTY_*
  uint64_t size = 0;    // streams and byte sources
  FileTime mtime = 0;
  FileTime ctime = 0;
  FileTime atime = 0;
  uint32_t mode = 0;  // the mode the handle was opened with; 0 in enumerations
  uint32_t locks_supported = 0;
  Clsid clsid;
  uint32_t state_bits = 0;
};

// A byte source under a compound file (the platform's lock bytes). Reference counted: it is
// made with one reference, and destroyed when release() drops the last one. A storage opened on
// a source holds its own reference until the storage is released.
class ZR_EXPORT LockBytes {
 public:
  uint32_t add_ref();
  uint32_t release();

  // Reads up to count bytes at offset; *read is what was delivered (short only at the end).
  virtual Status read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) = 0;
  virtual Status write_at(uint64_t offset, const void* buf, uint32_t count, uint32_t* written) = 0;
  virtual Status flush() = 0;
  virtual Status set_size(uint64_t size) = 0;
  virtual Status lock_region(uint64_t offset, uint64_t length, uint32_t lock_type);
  virtual Status unlock_region(uint64_t offset, uint64_t length, uint32_t lock_type);
  virtual Status stat(StatStg* out, uint32_t flag) = 0;

  LockBytes(const LockBytes&) = delete;
  LockBytes& operator=(const LockBytes&) = delete;

 protected:
  LockBytes() = default;
  virtual ~LockBytes();

 private:
  uint32_t refs_ = 1;
};

// A byte source over memory; contents() shows the bytes (for tests and tools).
class ZR_EXPORT MemoryLockBytes : public LockBytes {
 public:
  static MemoryLockBytes* create(const void* data = nullptr, size_t size = 0);
  const std::string& contents() const { return bytes_; }

  Status read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) override;
  Status write_at(uint64_t offset, const void* buf, uint32_t count, uint32_t* written) override;
  Status flush() override;
  Status set_size(uint64_t size) override;
  Status stat(StatStg* out, uint32_t flag) override;

 private:
  MemoryLockBytes() = default;
  std::string bytes_;
};

// A byte source over a file (pread, pwrite, fsync). writable opens it read-write; create makes
// the file when it is missing (it is never truncated here).
ZR_EXPORT Status open_file_lock_bytes(const std::string& path, bool writable, bool create,
                                      LockBytes** out);

class Stream;
class Storage;

class ZR_EXPORT EnumStatStg {
 public:
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;
  // Fetches up to count records; S_FALSE when fewer than count were left (the batch that ends
  // the enumeration).
  virtual Status next(uint32_t count, StatStg* out, uint32_t* fetched) = 0;
  virtual Status skip(uint32_t count) = 0;
  virtual Status reset() = 0;

 protected:
  virtual ~EnumStatStg() = default;
};

class ZR_EXPORT Stream {
 public:
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;
  virtual Status read(void* buf, uint32_t count, uint32_t* read) = 0;
  // Writes all of count bytes or fails; *written is what actually reached the stream.
  virtual Status write(const void* buf, uint32_t count, uint32_t* written) = 0;
  virtual Status seek(int64_t move, uint32_t origin, uint64_t* new_pos) = 0;
  virtual Status set_size(uint64_t size) = 0;
  virtual Status stat(StatStg* out, uint32_t flag) = 0;
  virtual Status commit(uint32_t flags) = 0;
  virtual Status revert() = 0;

 protected:
  virtual ~Stream() = default;
};

class ZR_EXPORT Storage {
 public:
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;
  virtual Status create_stream(std::u16string_view name, uint32_t mode, Stream** out) = 0;
  virtual Status open_stream(std::u16string_view name, uint32_t mode, Stream** out) = 0;
  virtual Status create_storage(std::u16string_view name, uint32_t mode, Storage** out) = 0;
  virtual Status open_storage(std::u16string_view name, uint32_t mode, Storage** out) = 0;
  virtual Status enum_elements(EnumStatStg** out) = 0;
  virtual Status destroy_element(std::u16string_view name) = 0;
  virtual Status rename_element(std::u16string_view old_name, std::u16string_view new_name) = 0;
  // Copies (STGMOVE_COPY) or moves (STGMOVE_MOVE) an element into dest, of this file or another.
  virtual Status move_element_to(std::u16string_view name, Storage* dest,
                                 std::u16string_view new_name, uint32_t flags) = 0;
  virtual Status set_class(const Clsid& clsid) = 0;
  virtual Status set_state_bits(uint32_t bits, uint32_t mask) = 0;
  virtual Status stat(StatStg* out, uint32_t flag) = 0;
  virtual Status commit(uint32_t flags) = 0;
  virtual Status revert() = 0;
  // Of a root open for writing: drops every change since the last commit, in direct mode too,
  // whose writes go to sectors that the committed file does not use; the file reads as it was
  // committed and a later commit or release writes nothing of what was dropped. Other
  // storages give STG_E_INVALIDFUNCTION.
  virtual Status discard() { return STG_E_INVALIDFUNCTION; }

 protected:
  virtual ~Storage() = default;
};

// Identity of a file for the share rule of root opens.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Creates a compound file at path. Without STGM_CREATE an existing file is
// STG_E_FILEALREADYEXISTS; with it the file is replaced, once the share rule allows it.
// sector_size is 512 (version 3) or 4096 (version 4).
ZR_EXPORT Status create_storage_file(const std::string& path, uint32_t mode, uint32_t sector_size,
                                     Storage** out);
ZR_EXPORT Status open_storage_file(const std::string& path, uint32_t mode, Storage** out);
ZR_EXPORT Status open_storage_on_lock_bytes(LockBytes* source, uint32_t mode, Storage** out,
                                            const FileId* id = nullptr);
ZR_EXPORT Status create_storage_on_lock_bytes(LockBytes* source, uint32_t mode,
                                              uint32_t sector_size, Storage** out);
// S_OK when the file starts with the compound-file signature, S_FALSE when it does not or is
// no regular file (a FIFO, a device or a directory is never read), STG_E_FILENOTFOUND when it
// is missing.
ZR_EXPORT Status is_storage_file(const std::string& path);

// Text of a status: the errno text (strerror) for 0x8007xxxx values, a short description else.
ZR_EXPORT std::string status_text(Status status);
// The status of a failed system call.
ZR_EXPORT Status status_from_errno(int err, bool writing);

ZR_EXPORT std::string to_utf8(std::u16string_view s);
ZR_EXPORT std::u16string from_utf8(std::string_view s);

// The format's name order: shorter names first, then code units compared after Unicode's simple
// upper-case mapping of each code unit.
ZR_EXPORT int compare_names(std::u16string_view a, std::u16string_view b);

// Fault injection, for tests only: nothing in production calls these, the shared library does
// not export them (tests link the static archive), and the state is process-wide.
namespace testonly {
enum class Op {
  open_file,       // open_storage_file, open_storage_on_lock_bytes
  create_file,     // create_storage_file, create_storage_on_lock_bytes
  open_element,    // open_stream, open_storage
  create_element,  // create_stream, create_storage
  read,
  write,
  set_size,
  commit,
  count_
};
// The next count calls of op answer status without doing anything.
void fail_next(Op op, int count, Status status);
// The next count stream writes write only half of what they are given and report that count
// with S_OK.
void short_write_next(int count);
// The k-th write_at (counting from 1 from now) of the engine's own byte sources fails with
// status and writes nothing; with sticky, every later one fails too (a crash).
void fail_write_at(uint64_t k, Status status, bool sticky);
// Number of write_at calls of the engine's own byte sources since the last reset().
uint64_t write_at_count();
void reset();
}  // namespace testonly

}  // namespace cfb

#endif
