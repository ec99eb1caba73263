// Compound part files: the part bytes in stream "ZR_PART" of storage "ZR_PART" ("ZR_UDF" for
// user-defined features) of a structured-storage file, read through a channel over that
// stream; opened for reading or for update in place.

#include <cstring>

#include "kelp/cfi/cfi.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kUdfType = 98;

// {B3C91E61-60FA-11D1-8AD9-0800362FB302}
const UUID_t kStorageClass = {
    0xB3C91E61u, 0x60FA, 0x11D1, {0x8A, 0xD9, 0x08, 0x00, 0x36, 0x2F, 0xB3, 0x02}};

const char* part_name(const PFEDIT_storage_s* pfs) {
  return pfs->file_type == kUdfType ? "ZR_UDF" : "ZR_PART";
}

PFEDIT_storage_s* init_storage(const char* file, int file_type) {
  PFEDIT__trace("init_storage");
  auto* pfs = static_cast<PFEDIT_storage_s*>(SM_alloc_persistent(sizeof(PFEDIT_storage_s)));
  memset(pfs, 0, sizeof *pfs);
  pfs->file_name = SM_string_copy_persistent(file);
  pfs->mode[0] = 'N';
  pfs->file_type = file_type;
  pfs->file_id = -1;
  return pfs;
}

void free_storage(PFEDIT_storage_s* pfs) {
  PFEDIT__trace("free_storage");
  if (MACH__checking_level > 0) {
    if (pfs->write_file != nullptr) ERROR_assertion_failed(ERROR_line, "pfs->write_file == NULL");
    if (pfs->file_id != -1) ERROR_assertion_failed(ERROR_line, "pfs->file_id == -1");
    if (pfs->current_stream != nullptr)
      ERROR_assertion_failed(ERROR_line, "pfs->current_stream == NULL");
    if (pfs->part_storage != nullptr)
      ERROR_assertion_failed(ERROR_line, "pfs->part_storage == NULL");
    if (pfs->file_storage != nullptr)
      ERROR_assertion_failed(ERROR_line, "pfs->file_storage == NULL");
  }
  SM_free(pfs->file_name);
  SM_free(pfs);
}

void open_storage_and_stream(PFEDIT_storage_s* pfs) {
  PFEDIT__trace("open_storage_and_stream");
  if (pfs->mode[0] == 'N' || pfs->mode[0] == 'W')
    CFI_set_storage_class(pfs->file_storage, &kStorageClass);
  pfs->part_storage = CFI_open_storage(pfs->file_storage, part_name(pfs), pfs->mode);
  pfs->current_stream = CFI_open_stream(pfs->part_storage, part_name(pfs), pfs->mode);
}

// Releases the channel and closes stream, part storage and root, whatever is open; the first
// failing close's code.
int close_nodes(PFEDIT_storage_s* pfs) {
  int status = 0;
  if (pfs->file_id != -1) {
    CFI_release_stream_fileid(pfs->current_stream, pfs->file_id);
    pfs->file_id = -1;
  }
  if (pfs->current_stream != nullptr) {
    const int s = CFI_close_stream(pfs->current_stream);
    if (status == 0) status = s;
    pfs->current_stream = nullptr;
  }
  if (pfs->part_storage != nullptr) {
    const int s = CFI_close_storage(pfs->part_storage);
    if (status == 0) status = s;
    pfs->part_storage = nullptr;
  }
  if (pfs->file_storage != nullptr) {
    const int s = CFI_close_storage(pfs->file_storage);
    if (status == 0) status = s;
    pfs->file_storage = nullptr;
  }
  return status;
}

}  // namespace

bool PFEDIT__is_storage_file(const char* name) { return CFI_is_storage_file(name); }

// The transacted folder data of a part are committed by the quick-access folders, which are
// not part of this library yet: nothing is transacted.
int PFEDIT__commit_folder_data(PFEDIT_storage_s*) { return 0; }

extern "C" {

PFEDIT_storage_s* PFEDIT_open_storage_file(const char* file, int file_type, int mode) {
  if (file == nullptr) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "file != NULL");
    ERROR_internal(ERROR_line, "no storage file name");
  }
  if (MACH__checking_level > 0 && file_type != kUdfType && !CFI_is_part_file_type(file_type))
    ERROR_assertion_failed(ERROR_line,
                           "file_type == CFI_UDF_TYPE || CFI_is_part_file_type(file_type)");
  PFEDIT__trace("PFEDIT_open_storage_file: '%s' %d mode %d", file, file_type, mode);
  PFEDIT_storage_s* pfs = init_storage(file, file_type);
  try {
    switch (mode) {
      case CFI_MODE_READ:
      case CFI_MODE_UPDATE:
        pfs->mode[0] = mode == CFI_MODE_READ ? 'R' : 'W';
        pfs->file_storage = CFI_open_storage_file(file, pfs->mode);
        open_storage_and_stream(pfs);
        break;
      default:
        ERROR_internal(ERROR_line, "Unsupported CFI mode '%d'", mode);
    }
  } catch (...) {
    // Whatever opened before the failure is closed again, so the file is not left held.
    close_nodes(pfs);
    free_storage(pfs);
    throw;
  }
  return pfs;
}

int PFEDIT_close_storage_file(PFEDIT_storage_s* pfs, bool abort) {
  if (pfs == nullptr) {
    if (MACH__checking_level > 0) ERROR_assertion_failed(ERROR_line, "pfs != NULL");
    return 0;
  }
  const bool write = pfs->mode[0] != 'R';
  PFEDIT__trace("PFEDIT_close_storage_file write %d abort %d", write ? 1 : 0, abort ? 1 : 0);
  if (pfs->file_id != -1) {
    CFI_release_stream_fileid(pfs->current_stream, pfs->file_id);
    pfs->file_id = -1;
  }
  int status = 0;
  if (!abort && write) {
    try {
      status = PFEDIT__commit_folder_data(pfs);
    } catch (Kez::Error::Exception& ex) {
      ERROR_CATCH_START(ex, ERROR_recover_default);
      status = ex.askCode();
      ex.doDefaultEndAction(ERROR_recover_default);
    }
  }
  const int closed = close_nodes(pfs);
  if (status == 0) status = closed;
  free_storage(pfs);
  return status;
}

int PFEDIT_ask_storage_file_id(PFEDIT_storage_s* pfs) {
  PFEDIT__trace("PFEDIT_ask_storage_file_id");
  if (pfs->file_id == -1)
    pfs->file_id = CFI_convert_stream_to_fileid(pfs->current_stream, pfs->file_type);
  return pfs->file_id;
}

struct CFI__struct_store_s* PFEDIT_ask_storage(PFEDIT_storage_s* pfs) {
  PFEDIT__trace("PFEDIT_ask_stroage");
  return pfs->file_storage;
}

}  // extern "C"
