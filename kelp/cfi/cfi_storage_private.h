#ifndef KELP_CFI_CFI_STORAGE_PRIVATE_H
#define KELP_CFI_CFI_STORAGE_PRIVATE_H

/* Structured-storage files and their read-only byte source: inside the file interface only. */

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kelp/cfi/cfi.h"
#include "platform/cfb/cfb.h"

/* One open file, storage or stream. Nodes live in the persistent area. */
struct CFI__struct_store_s {
  char* name; /* a root's: the file name as given; else the element name */
  cfb::Storage* istorage;
  cfb::Stream* istream;
  CFI__struct_store_s* next;     /* next sibling; for a root the next open root */
  CFI__struct_store_s* children; /* first open child */
  uint32_t base_pos;             /* stream position at open; positions count from here */
  int32_t cfi_chan;              /* channel that carries the stream, -1 when none */
  bool writable;                 /* false for option 'R' */
  int failed;                    /* of a root: the code of a write that failed, see below */
};

/* The first open root; the others follow through next. */
CFI__struct_store_s* CFI__ss_tree();

/* A root opened for update in the engine's transacted mode: nothing reaches the file until the
   root's commit, which CFI_close_storage makes. */
CFI__struct_store_s* CFI__open_storage_file_transacted(const char* fspec);
/* Drops every change of a root opened with CFI__open_storage_file_transacted and closes it with
   everything still open below it (no stream may be lent to a channel); the node is freed. 0 or
   the public code of the engine's revert. */
int CFI__revert_storage_file(CFI__struct_store_s* root);

/* Marks the storage file that node belongs to as failed with code (the first failure stays):
   nothing more of it is committed. A close of any writable node of the file then gives that
   code instead of committing, and the close of its root drops every change since its last
   commit, so the file keeps what it held. */
void CFI__fail_storage_file(CFI__struct_store_s* node, int code);

/* The public code of a compound-file status; the action names the step in the log lines that
   some statuses write. Never raises. */
int CFI__convert_error_code(cfb::Status status, const char* action);

/* The channel bridge's operations on a stream: they never raise, and return 0 or a public code
   (a failure writes a trace line). */
int CFI__read_from_stream(CFI__struct_store_s* stream, uint32_t n, void* buffer, uint32_t* got);
int CFI__write_to_stream(CFI__struct_store_s* stream, uint32_t n, const void* data,
                         uint32_t* written);
int CFI__set_stream_absolute_pos(CFI__struct_store_s* stream, uint32_t position,
                                 uint32_t* new_position);
int CFI__ask_stream_current_pos(CFI__struct_store_s* stream, uint32_t* position);

/* A read-only byte source over a file, read with pread: the source the engine opens a compound
   file on when its own open runs out of memory. It takes no address space for the file, so a
   file that another process cuts short cannot fault the reader: the bytes that went missing
   give STG_E_READFAULT instead. */
class NoLockBytes final : public cfb::LockBytes {
 public:
  NoLockBytes() = default;

  /* STG_E_FILENOTFOUND, STG_E_ACCESSDENIED or E_FAIL when the file cannot be opened. */
  cfb::Status open(const char* path);

  cfb::Status read_at(uint64_t offset, void* buf, uint32_t count, uint32_t* read) override;
  cfb::Status write_at(uint64_t offset, const void* buf, uint32_t count,
                       uint32_t* written) override;
  cfb::Status flush() override;
  cfb::Status set_size(uint64_t size) override;
  cfb::Status lock_region(uint64_t offset, uint64_t length, uint32_t lock_type) override;
  cfb::Status unlock_region(uint64_t offset, uint64_t length, uint32_t lock_type) override;
  cfb::Status stat(cfb::StatStg* out, uint32_t flag) override;

  /* Identity of the open file, for the engine's share rule. */
  cfb::FileId file_id() const { return id_; }
  /* The size read with the times; reads that end short of it mean the file shrank. */
  uint64_t kept_size() const { return size_; }

 protected:
  ~NoLockBytes() override;

 private:
  void read_attributes();

  std::string name_;
  uint64_t size_ = 0;
  cfb::FileTime mtime_ = 0, atime_ = 0, ctime_ = 0;
  int fd_ = -1;
  cfb::FileId id_;
};

/* Whether the read fallback may be taken: ZRII_DONT_USE_ILB, read once, turns it off. */
bool CFI__read_fallback_on();
/* Tests: the fallback switch is read again from the environment at the next open. */
void CFI__reset_fallback_switch();

#endif
