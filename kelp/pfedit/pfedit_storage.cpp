// Compound part files: the part bytes in stream "ZR_PART" of storage "ZR_PART" ("ZR_UDF" for
// user-defined features) of a structured-storage file, read through a channel over that
// stream; opened for reading, for update in place, or written as a new version that replaces
// the file at its close. A close that writes leaves the file as it was or complete: an update
// runs on a transacted root, a new version goes to a temporary file that is renamed over the
// target, and a new file that fails is deleted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_channel_private.h"
#include "kelp/cfi/cfi_private.h"
#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/pfedit/pfedit.h"
#include "kelp/pfedit/pfedit_private.h"
#include "kelp/qaf/qaf_pfedit_private.h"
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

// What a writer holds on the target of a temporary file, by the target's record: its claim on
// an existing file (-1 for none), the lock on the temporary file, and whether no file was
// there, so that the close publishes the temporary file without ever replacing one.
struct TargetHold {
  int claim = -1;
  int temporary = -1;  // the lock on the temporary file
  bool fresh = false;
};
std::map<const PFEDIT_storage_s*, TargetHold> holds;

void let_go(const PFEDIT_storage_s* target) {
  const auto it = holds.find(target);
  if (it == holds.end()) return;
  CFI__release_claim(it->second.claim);
  CFI__release_claim(it->second.temporary);
  holds.erase(it);
}

// Takes the claim on an existing target before anything is written, as the plain path does.
void claim_target(PFEDIT_storage_s* target) {
  int fd = -1;
  const int ier = CFI__claim_file(target->file_name, &fd);
  if (ier < 0)
    ERROR_raise(ERROR_line, CFI__PUBLIC(ier), "Can not write '%s'", target->file_name);
  holds[target].claim = fd;
}

// Raises a failed file-layer step of the temporary name with the file layer's status as code.
void check_name_step(int status, const char* format, const char* name) {
  if (status != 0) ERROR_raise(ERROR_line, status, format, name);
}

// The temporary file's name in the target's directory. The engine's create replaces whatever
// holds a name, so the name is first taken as a new regular file of this process (never
// through a link); its lock, kept in *lock for as long as the file is written, tells later
// writers that it is in use.
char* reserve_temporary_name(const char* target, mode_t perm, int* lock) {
  char* dir = nullptr;
  char* leaf = nullptr;
  check_name_step(CFI_split_filespec(target, 0, &dir, &leaf), "Can not get directory from '%s'",
                  target);
  SM_free(leaf);
  std::string made;
  const int fd = CFI__create_replacement(dir != nullptr ? dir : "", &made, O_WRONLY, perm);
  SM_free(dir);
  if (fd < 0) ERROR_raise(ERROR_line, CFI__PUBLIC(fd), "Can not get temporary filename");
  *lock = fd;
  return SM_string_copy_persistent(made.c_str());
}

// A record for the temporary file that will replace target, which it owns from then on. On
// failure the temporary file is gone again and target is still the caller's. A new file gets
// the permissions a file created under its name would have.
PFEDIT_storage_s* open_temporary_file(PFEDIT_storage_s* target) {
  PFEDIT__trace("open_temporary_file");
  PFEDIT_storage_s* pfs = init_storage(target->file_name, target->file_type);
  pfs->write_file = target;
  bool reserved = false;
  try {
    const auto held = holds.find(target);
    const bool fresh = held != holds.end() && held->second.fresh;
    char* name = reserve_temporary_name(target->file_name, fresh ? 0666 : 0600,
                                        &holds[target].temporary);
    SM_free(pfs->file_name);
    pfs->file_name = name;
    reserved = true;
    PFEDIT__trace("\ttemporary file: '%s'", pfs->file_name);
    pfs->file_storage = CFI_open_storage_file(pfs->file_name, pfs->mode);
    open_storage_and_stream(pfs);
  } catch (...) {
    close_nodes(pfs);
    if (reserved) unlink(pfs->file_name);
    pfs->write_file = nullptr;
    free_storage(pfs);
    throw;
  }
  return pfs;
}

// The test hooks of the folder-data seam; null in production.
PFEDIT__commit_folder_data_fn_t commit_hook = nullptr;
PFEDIT__release_folder_data_fn_t release_hook = nullptr;

// The code of whatever run raises, or 0.
template <class F>
int caught(F run) {
  try {
    run();
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    const int code = ex.askCode();
    ex.doDefaultEndAction(ERROR_recover_default);
    return code;
  }
  return 0;
}

// The folder commit of a close, under the catch: a failure becomes the status.
int commit_for_close(PFEDIT_storage_s* pfs) {
  int status = 0;
  const int code = caught([&] {
    PFEDIT_storage_s* target = pfs->write_file;
    if (target == nullptr) {
      status = PFEDIT__commit_folder_data(pfs->file_name, nullptr, pfs->file_storage,
                                          pfs->mode[0] == 'W');
    } else if (target->plain_target) {
      status = PFEDIT__commit_folder_data(target->file_name, nullptr, pfs->file_storage, false);
    } else {
      // The target is only the source of what the new version keeps: read, never written.
      target->file_storage = CFI_open_storage_file(target->file_name, "R");
      status = PFEDIT__commit_folder_data(target->file_name, target->file_storage,
                                          pfs->file_storage, false);
    }
  });
  return code != 0 ? code : status;
}

// Closes and frees the target behind a temporary file. It was opened only as the source of the
// commit, so nothing of it is committed again.
void close_target(PFEDIT_storage_s* pfs) {
  PFEDIT_storage_s* target = pfs->write_file;
  pfs->write_file = nullptr;
  close_nodes(target);
  let_go(target);
  free_storage(target);
}

// Puts the temporary file in the place of its target, or under its name where no file was; on
// failure the temporary file stays, being the only copy of the new version. The claim on the
// target holds through the rename.
void replace_original_file(PFEDIT_storage_s* pfs) {
  const std::string target = pfs->write_file->file_name;
  PFEDIT__trace("replace_original_file '%s' '%s'", target.c_str(), pfs->file_name);
  const auto held = holds.find(pfs->write_file);
  const bool fresh = held != holds.end() && held->second.fresh;
  const int status = fresh ? CFI__publish_file(target.c_str(), pfs->file_name, true)
                           : CFI__replace_file(target.c_str(), pfs->file_name, true);
  close_target(pfs);
  if (status != 0) {
    const int n = status < 0 ? -status : status - 380000;
    ERROR_raise(ERROR_line, 640000 + n, "Can not replace file '%s' with temporary file '%s'",
                target.c_str(), pfs->file_name);
  }
  PFEDIT__release_folder_data(target.c_str());
}

void delete_temp_file(PFEDIT_storage_s* pfs) {
  PFEDIT__trace("delete_temp_file");
  close_target(pfs);
  if (CFI_delete_file(pfs->file_name, 0) != 0)
    ERROR_note(ERROR_line, "Can not delete temporary file '%s'", pfs->file_name);
}

// Copies every child of from whose name the output storage lacks; with only_part_storages,
// only the part's own storages among them.
void copy_storages(CFI__struct_store_s* from, CFI__struct_store_s* to,
                   bool only_part_storages = false) {
  PFEDIT__trace("copy_storages &%p &%p", static_cast<void*>(from), static_cast<void*>(to));
  UF_CFI_stg_stats_s* have = nullptr;
  UF_CFI_stg_stats_s* items = nullptr;
  try {
    const int n_have = CFI_ask_storage_contents(to, &have);
    const int n_items = CFI_ask_storage_contents(from, &items);
    for (int i = 0; i < n_items; ++i) {
      bool skip = false;
      for (int j = 0; j < n_have && !skip; ++j) skip = strcmp(items[i].name, have[j].name) == 0;
      if (only_part_storages && !QAF__is_part_storage(items[i].name)) skip = true;
      if (!skip) CFI_copy_storage_element(from, items[i].name, to, items[i].name, false);
    }
  } catch (...) {
    SM_free(have);
    SM_free(items);
    throw;
  }
  SM_free(have);
  SM_free(items);
}

}  // namespace

bool PFEDIT__is_storage_file(const char* name) { return CFI_is_storage_file(name); }

PFEDIT_storage_s* PFEDIT__open_storage_without_old_folders(const char* file, int file_type) {
  PFEDIT_storage_s* pfs = PFEDIT_open_storage_file(file, file_type, CFI_MODE_WRITE);
  // The old file may be another part altogether: its folders are not the new version's.
  if (pfs->write_file != nullptr) pfs->write_file->plain_target = true;
  return pfs;
}

void PFEDIT__copy_part_storages(PFEDIT_storage_s* input, PFEDIT_storage_s* output) {
  PFEDIT__trace("PFEDIT_copy_remaining_storages");
  copy_storages(input->part_storage, output->part_storage);
  copy_storages(input->file_storage, output->file_storage, true);
}

// The transacted folder data of a part are kept by the quick-access folders. A commit keeps the
// data; the release drops it once the written file is in place.
int PFEDIT__commit_folder_data(const char* filename, CFI__struct_store_s* source,
                               CFI__struct_store_s* write, bool in_place) {
  if (commit_hook != nullptr) return commit_hook(filename, source, write, in_place);
  return QAF__commit_for_close(filename, source, write, in_place);
}

void PFEDIT__release_folder_data(const char* filename) {
  if (release_hook != nullptr) {
    release_hook(filename);
    return;
  }
  QAF__release_transacted_data(filename);
}

void PFEDIT__set_folder_data_hooks(PFEDIT__commit_folder_data_fn_t commit,
                                   PFEDIT__release_folder_data_fn_t release) {
  commit_hook = commit;
  release_hook = release;
}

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
        pfs->mode[0] = 'R';
        pfs->file_storage = CFI_open_storage_file(file, pfs->mode);
        open_storage_and_stream(pfs);
        break;
      case CFI_MODE_UPDATE:
        // Transacted, so that a close that fails or is aborted leaves the file as it was.
        pfs->mode[0] = 'W';
        pfs->file_storage = CFI__open_storage_file_transacted(file);
        open_storage_and_stream(pfs);
        break;
      case CFI_MODE_WRITE: {
        // Every version is written under a temporary name and published whole at the close,
        // a new file too, so that a writer killed part way leaves the old file or none.
        struct stat link {};
        struct stat there {};
        const bool named = lstat(file, &link) == 0;
        if (named && stat(file, &there) != 0) {
          // A dangling link is refused, as the plain path refuses it: the file it names is
          // not made behind the caller's back.
          const int ier = CFI__probe_access(file, 'w');
          ERROR_raise(ERROR_line, CFI__PUBLIC(ier < 0 ? ier : -1), "Can not write '%s'", file);
        }
        if (named) {
          claim_target(pfs);
          if (CFI_is_storage_file(file))
            pfs->mode[0] = 'W';
          else
            pfs->plain_target = true;
        } else {
          holds[pfs].fresh = true;
          pfs->plain_target = true;
        }
        PFEDIT_storage_s* temporary = open_temporary_file(pfs);
        return temporary;
      }
      default:
        ERROR_internal(ERROR_line, "Unsupported CFI mode '%d'", mode);
    }
  } catch (...) {
    // Whatever opened before the failure is closed again, so the file is not left held; a
    // mode 5 root goes without its changes, a file made here goes.
    if (pfs->mode[0] == 'W' && pfs->file_storage != nullptr) {
      pfs->current_stream = pfs->part_storage = nullptr;
      CFI__revert_storage_file(pfs->file_storage);
      pfs->file_storage = nullptr;
    }
    close_nodes(pfs);
    let_go(pfs);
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
    const int file_id = pfs->file_id;
    pfs->file_id = -1;
    try {
      CFI_release_stream_fileid(pfs->current_stream, file_id);
    } catch (...) {
      // The channel's last bytes never reached the stream: the file is not whole, so it is
      // closed as aborted (no half-written new file, no temporary file, no changed original)
      // and the flush's failure is the one reported.
      try {
        PFEDIT_close_storage_file(pfs, true);
      } catch (Kez::Error::Exception& ex) {
        ERROR_CATCH_START(ex, ERROR_recover_quiet);
        ex.doDefaultEndAction(ERROR_recover_quiet);
      }
      throw;
    }
  }
  int status = 0;
  if (!abort && write) status = commit_for_close(pfs);
  const bool temporary = pfs->write_file != nullptr;
  const bool update = !temporary && pfs->mode[0] == 'W';
  if (update && (abort || status != 0) && pfs->file_storage != nullptr) {
    // Nothing of a failed or aborted update reaches the file.
    pfs->current_stream = pfs->part_storage = nullptr;
    const int s = CFI__revert_storage_file(pfs->file_storage);
    pfs->file_storage = nullptr;
    if (status == 0 && !abort) status = s;
  }
  const int closed = close_nodes(pfs);
  if (status == 0) status = closed;
  if (temporary) {
    if (!abort && status == 0) {
      try {
        replace_original_file(pfs);
      } catch (...) {
        free_storage(pfs);
        throw;
      }
    } else {
      delete_temp_file(pfs);
    }
  } else if (pfs->mode[0] == 'N') {
    // A new file that did not close whole would stand under the part's name half written.
    if (abort || status != 0)
      CFI_delete_file(pfs->file_name, 0);
    else
      PFEDIT__release_folder_data(pfs->file_name);
  } else if (update && !abort && status == 0) {
    PFEDIT__release_folder_data(pfs->file_name);
  }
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

void PFEDIT_copy_remaining_storages(PFEDIT_storage_s* instore, PFEDIT_storage_s* outstore) {
  if (instore == nullptr || outstore == nullptr) {
    if (MACH__checking_level > 0)
      ERROR_assertion_failed(ERROR_line,
                             instore == nullptr ? "instore != NULL" : "outstore != NULL");
    ERROR_internal(ERROR_line, "no storage to copy");
  }
  PFEDIT__trace("PFEDIT_copy_remaining_storages");
  copy_storages(instore->part_storage, outstore->part_storage);
  copy_storages(instore->file_storage, outstore->file_storage);
}

int PFEDIT_get_part_file_header(const char* file, int mask, CFI_header_s* header) {
  PFEDIT__trace("PFEDIT_get_part_file header '%s' mask %d", file, mask);
  int status = CFI_get_file_header(file, 0, mask, header);
  if (status != 0) return CFI__status_of_public(status);
  if (MACH__checking_level > 0 && !CFI_is_part_file_type(header->h_fmt) &&
      header->h_fmt != kUdfType)
    ERROR_assertion_failed(
        ERROR_line, "CFI_is_part_file_type (header->h_fmt) || header->h_fmt == CFI_UDF_TYPE");
  status = caught([&] {
    PFEDIT_stream_s* stream = PFEDIT_open_part(file);
    const int s = CFI_get_part_file_header(stream->inchan, mask, header);
    PFEDIT_close_stream(stream);
    if (s != 0) ERROR_exception(ERROR_line, s, "can not read the header of %s", file);
  });
  return CFI__status_of_public(status);
}

int PFEDIT_set_part_file_header(const char* file, int mask, const CFI_header_s* header) {
  PFEDIT__trace("PFEDIT_set_part_file_header '%s' mask %d", file, mask);
  int type = 0;
  const int err = CFI_get_file_type(file, &type);
  if (MACH__checking_level > 0 && !(err == 0 && (CFI_is_part_file_type(type) || type == kUdfType)))
    ERROR_assertion_failed(ERROR_line,
                           "(err == 0) && (CFI_is_part_file_type(type) || type == CFI_UDF_TYPE )");
  int status = CFI_set_file_header(file, 0, mask, header);
  if (status != 0) return CFI__status_of_public(status);
  status = caught([&] {
    PFEDIT_stream_s* stream = PFEDIT_modify_part(file);
    const int s = CFI_set_part_file_header(stream->inchan, mask, header);
    if (s != 0) {
      PFEDIT__abandon_stream(stream);
      ERROR_exception(ERROR_line, s, "can not write the header of %s", file);
    }
    PFEDIT_close_stream(stream);
  });
  return CFI__status_of_public(status);
}

}  // extern "C"
