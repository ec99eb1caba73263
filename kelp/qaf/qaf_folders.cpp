// The two kinds of quick-access folder: a storage-stream folder keeps its data as one stream of
// a compound file (the part file, the part's transaction file or the manager's data file), and
// shares that file's storages and streams with the other open folders of the same file; an
// external folder reads a plain file that the product-data manager names.

#include <climits>
#include <cstring>
#include <string>

#include "kelp/cfi/cfi.h"
#include "kelp/cfi/cfi_storage_private.h"
#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "kelp/om/access/om_pointer.h"
#include "kelp/om/om.h"
#include "kelp/qaf/qaf_private.h"
#include "kelp/sm/sm.h"

namespace {

constexpr int kFileTooLarge = 1021273;
constexpr int kSharingViolation = 1021032;
constexpr int kNotStorageFile = 1021080;
constexpr int kElementGone = 1021258;

bool is_mode(const char* mode, const char* what) {
  return mode != nullptr && std::strcmp(mode, what) == 0;
}
bool reading_mode(const char* mode) { return is_mode(mode, "R") || is_mode(mode, "RT"); }
bool writing_mode(const char* mode) {
  return is_mode(mode, "W") || is_mode(mode, "WT") || is_mode(mode, "N") || is_mode(mode, "NT");
}

// The file layer's option for an element, by the folder's mode and whether it is there.
const char* element_option(const char* mode, bool present, bool stream) {
  if (reading_mode(mode)) return "R";
  if (is_mode(mode, "W") || is_mode(mode, "WT")) return present ? "W" : "N";
  if (is_mode(mode, "N") || is_mode(mode, "NT")) return stream || !present ? "N" : "W";
  ERROR_internal(ERROR_line, "unexpected mode %s", mode != nullptr ? mode : "(null)");
}
const char* root_option(const char* mode, bool new_file) {
  if (reading_mode(mode)) return "R";
  if (writing_mode(mode)) return new_file ? "N" : "W";
  ERROR_internal(ERROR_line, "unexpected mode %s", mode != nullptr ? mode : "(null)");
}

int n_storages(QAF_folder_s* self) {
  return OM_ask_array_length(self, ATT_path_storages__QAF4286, 0, nullptr);
}
CFI__struct_store_s* storage_at(QAF_folder_s* self, int i) {
  return (CFI__struct_store_s*)OM_vask_pointer_elem(self, ATT_path_storages__QAF4286, 1, i);
}
void push_storage(QAF_folder_s* self, CFI__struct_store_s* storage) {
  void* value = storage;
  OM_replace_pointer_elems(self, ATT_path_storages__QAF4286, n_storages(self), 0, 1, &value, 0,
                           nullptr);
}
CFI__struct_store_s* stream_of(QAF_folder_s* self) {
  return (CFI__struct_store_s*)OM_ask_pointer(self, ATT_stream__QAF1680);
}
const char* mode_of(QAF_folder_s* self) { return OM_ask_string(self, ATT_mode__QAF9167); }
const char* location_of(QAF_folder_s* self) { return OM_ask_string(self, ATT_location__QAF2845); }
const char* storage_file_of(QAF_folder_s* self) {
  return OM_ask_string(self, ATT_temp_filename__QAF682);
}

// The other open storage-stream folders of the folder's storage file.
struct Others {
  QAF_folder_s** folders = nullptr;
  int n = 0;
  explicit Others(QAF_folder_s* self) {
    QAF_module_root_s* root = QAF_ask_module_root();
    if (root == nullptr) return;
    QAF_folder_s** all = nullptr;
    const int count = QAF__root_ask_open_folders(root, storage_file_of(self), &all);
    if (count <= 0) return;
    folders = all;
    for (int i = 0; i < count; ++i)
      if (all[i] != self && OM_is_subclass(((OM_object_s*)all[i])->isa, QAF_sstg_folder_c))
        folders[n++] = all[i];
  }
  ~Others() { SM_free(folders); }
  Others(const Others&) = delete;
  Others& operator=(const Others&) = delete;
  bool hold_stream(CFI__struct_store_s* stream) const {
    for (int i = 0; i < n; ++i)
      if (stream_of(folders[i]) == stream) return true;
    return false;
  }
  bool hold_storage(CFI__struct_store_s* storage) const {
    for (int i = 0; i < n; ++i) {
      const int m = n_storages(folders[i]);
      for (int k = 0; k < m; ++k)
        if (storage_at(folders[i], k) == storage) return true;
    }
    return false;
  }
};

// Joins the first n components with '/'.
std::string join(char** parts, int n) {
  std::string path;
  for (int i = 0; i < n; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// The folder starts as a copy of the part file's own data at its location.
int copy_original_stream_data(QAF_folder_s* self, bool* copied) {
  *copied = false;
  const char* filename = OM_ask_string(self, ATT_filename__QAF2067);
  const char* location = location_of(self);
  QAF_folder_s* original = nullptr;
  char* data = nullptr;
  try {
    int status = QAF_open_folder(filename, location, "R", &original);
    if (status == QAF_err_folder_not_found || status == CFI_err_file_not_found ||
        status == QAF_err_not_structured_storage) {
      if (QAF__tracing())
        QAF__trace("\tfolder %s not found in original file because of error %d (%s)\n",
                 location, status,
                 QAF_decode_error(status) != nullptr ? QAF_decode_error(status) : "");
      return 0;
    }
    if (status != 0) return status;
    int length = 0;
    status = QAF__folder_read(original, &length, &data);
    if (status == 0 && length > 0) {
      QAF__sstg_write_data(self, length, data, false);
      *copied = true;
    }
    SM_free(data);
    data = nullptr;
    QAF_folder_s* done = original;
    original = nullptr;
    const int closed = QAF_close_folder(done);
    return status != 0 ? status : closed;
  } catch (Kez::Error::Exception& ex) {
    SM_free(data);
    if (original != nullptr) QAF__folder_close_and_delete(original);
    if (QAF__tracing()) QAF__trace("copy_original_stream_data: error code %d\n", ex.askCode());
    throw;
  }
}

// Opens or creates the location's storages and stream below the root storage.
int walk_path(QAF_folder_s* self) {
  const char* mode = mode_of(self);
  const char* location = location_of(self);
  const char* storage_file = storage_file_of(self);
  char** parts = nullptr;
  const int n = QAF__split_path(location, &parts);
  struct Free {
    int n;
    char** parts;
    ~Free() { QAF__free_path(n, parts); }
  } free_parts{n, parts};
  for (int i = 0; i < n; ++i)
    if (std::strlen(parts[i]) > CFI_SSNAME_LEN)
      ERROR_internal(ERROR_line, "storage element %s exceeds storage name length", parts[i]);
  QAF_module_root_s* root = QAF__establish_module_root();
  for (int i = 0; i < n; ++i) {
    const int have = n_storages(self);
    if (have <= 0) {
      if (MACH__checking_level > 0) ERROR_internal(ERROR_line, "assertion failed: i > 0");
      ERROR_internal(ERROR_line, "folder %s has no root storage", location);
    }
    CFI__struct_store_s* parent = storage_at(self, have - 1);
    const bool present = CFI_ask_if_storage_child_exists(parent, parts[i], nullptr);
    if (!present && reading_mode(mode)) return QAF_err_folder_not_found;
    const bool last = i == n - 1;
    if (!last) {
      const std::string path = join(parts, i + 1);
      CFI__struct_store_s* storage = QAF__root_ask_open_storage(root, storage_file, path.c_str());
      if (storage == nullptr)
        storage = CFI_open_storage(parent, parts[i], element_option(mode, present, false));
      push_storage(self, storage);
      continue;
    }
    bool writable = false;
    const char* option = element_option(mode, present, true);
    CFI__struct_store_s* shared = QAF__root_ask_open_stream(root, storage_file, location, &writable);
    CFI__struct_store_s* stream = nullptr;
    if (shared != nullptr) {
      if (option[0] != 'R') return QAF_err_folder_open_for_write;
      stream = shared;
    } else {
      stream = CFI_open_stream(parent, parts[i], option);
    }
    OM_set_pointer(self, ATT_stream__QAF1680, stream);
    OM_set_logical(self, ATT_is_new__QAF3871, !present);
    if (is_mode(mode, "WT")) {
      // What the transaction holds of the folder is decided by its node tree, as "RT" decides:
      // a stream the tree does not record is what a failed write or copy left, and a deleted
      // folder starts empty instead of as the part's old bytes.
      QAF_file_map_s* map =
          QAF__ask_file_map(OM_ask_string(self, ATT_filename__QAF2067), false, nullptr);
      const bool dropped = map != nullptr && QAF__file_map_drops_path(map, location);
      const bool recorded = map != nullptr && QAF__file_map_has_path(map, location);
      if (dropped || !recorded) {
        OM_set_logical(self, ATT_is_new__QAF3871, true);
        if (present) CFI_set_stream_size(stream, 0);
      }
      if (!dropped && !recorded) {
        bool copied = false;
        const int status = copy_original_stream_data(self, &copied);
        if (copied) OM_set_logical(self, ATT_is_new__QAF3871, false);
        if (status != 0) return status;
      }
    }
  }
  return 0;
}

// The storage file of an open: shared with an open folder when one holds it.
CFI__struct_store_s* open_root(const char* filename, const char* storage_filename, bool zrmgr,
                               const char* option, bool* closable) {
  if (!zrmgr) return QAF__open_storage_file(storage_filename, option, closable);
  *closable = true;
  QAF_module_root_s* root = QAF_ask_module_root();
  if (root != nullptr) {
    CFI__struct_store_s* shared = QAF__root_ask_shared_storage_file(root, filename, closable);
    if (shared != nullptr) return shared;
  }
  if (QAF__ask_if_zrmgr_filename(filename))
    return QAF__open_storage_file(storage_filename, option, closable);
  return CFI_open_storage_file(filename, option);
}

// A failure inside an init: the codes the caller expects come back as the status (a file that
// is no compound file as itself, for the open to map by mode); anything else closes the
// half-made folder and goes on.
int init_failed(QAF_folder_s* folder, Kez::Error::Exception& ex, const char* where) {
  const int code = ex.askCode();
  if (QAF__tracing()) QAF__trace("%s: error code %d\n", where, code);
  if (code == CFI_err_file_not_found || code == CFI_err_invalid_file_name ||
      code == kSharingViolation || code == kNotStorageFile) {
    ERROR_CATCH_START(ex, ERROR_recover_quiet);
    ex.doDefaultEndAction(ERROR_recover_quiet);
    return code;
  }
  try {
    QAF__folder_close_and_delete(folder);
  } catch (Kez::Error::Exception& inner) {
    ERROR_CATCH_START(inner, ERROR_recover_quiet);
    inner.doDefaultEndAction(ERROR_recover_quiet);
  }
  throw;
}

// Puts a transacted copy back as a failed write found it: the bytes before it (a write) or its
// old size (an append). When that fails too the first failure is the one reported.
void restore_stream(CFI__struct_store_s* stream, unsigned size, const char* bytes, int length) {
  try {
    CFI_set_stream_size(stream, bytes != nullptr ? 0 : size);
    if (bytes != nullptr && length > 0) {
      CFI_set_stream_absolute_pos(stream, 0);
      CFI_write_to_stream(stream, (unsigned)length, bytes);
    }
    CFI_set_stream_absolute_pos(stream, 0);
  } catch (Kez::Error::Exception& inner) {
    ERROR_CATCH_START(inner, ERROR_recover_quiet);
    inner.doDefaultEndAction(ERROR_recover_quiet);
  }
}

}  // namespace

// ---- QAF_sstg_folder ----

QAF_folder_s* QAF__sstg_folder_open(const char* filename, const char* storage_filename,
                                    bool zrmgr, bool new_file, const char* location,
                                    const char* mode, int* status) {
  *status = 0;
  QAF_folder_s* folder = OM_create_object(QAF_sstg_folder_c);
  QAF__folder_init(folder, filename, storage_filename, location, mode);
  try {
    bool closable = true;
    CFI__struct_store_s* root =
        open_root(filename, storage_filename, zrmgr, root_option(mode, new_file), &closable);
    push_storage(folder, root);
    // Marked before the walk, so that a failing walk never closes a root lent to its owner.
    if (!closable) {
      if (QAF__tracing())
        QAF__trace("Marking folder %s filename %s as hijacked\n", location, storage_filename);
      OM_set_logical(folder, ATT_hijacked__QAF8975, true);
    }
    *status = walk_path(folder);
  } catch (Kez::Error::Exception& ex) {
    *status = init_failed(folder, ex, "QAF_sstg_folder__init__open");
  }
  return folder;
}

QAF_folder_s* QAF__sstg_folder_open_with_storage(CFI__struct_store_s* storage,
                                                 const char* filename, const char* location,
                                                 const char* mode, int* status) {
  *status = 0;
  QAF_folder_s* folder = OM_create_object(QAF_sstg_folder_c);
  QAF__folder_init(folder, filename, filename, location, mode);
  push_storage(folder, storage);
  OM_set_logical(folder, ATT_hijacked__QAF8975, true);
  if (QAF__tracing())
    QAF__trace("open_with_storage: marking filename %s, folder %s as hijacked\n", filename,
                  location);
  return folder;
}

void QAF__sstg_close_folder(QAF_folder_s* self) {
  const Others others(self);
  // A close commits what was written: its failure is kept, every other close still done, and
  // the first failure raised at the end.
  int failed = 0;
  const auto keep = [&failed](int status) {
    if (failed == 0) failed = status;
  };
  CFI__struct_store_s* stream = stream_of(self);
  if (stream != nullptr && !others.hold_stream(stream)) {
    OM_set_pointer(self, ATT_stream__QAF1680, nullptr);
    // A stream whose element was deleted under it (an immediate delete of the folder itself)
    // has nothing left to commit.
    const int closed = CFI_close_stream(stream);
    if (closed != kElementGone) keep(closed);
  }
  const bool hijacked = OM_ask_logical(self, ATT_hijacked__QAF8975);
  // Children before their storage; what another folder still uses stays open.
  for (int i = n_storages(self) - 1; i >= 0; --i) {
    if (i == 0 && hijacked) break;
    CFI__struct_store_s* storage = storage_at(self, i);
    if (storage == nullptr || others.hold_storage(storage)) continue;
    OM_vset_pointer_elem(self, ATT_path_storages__QAF4286, nullptr, 1, i);
    keep(CFI_close_storage(storage));
  }
  if (OM_ask_logical(self, ATT_from_db__QAF7063))
    QAF__zrmgr_close_part_data_file(OM_ask_string(self, ATT_filename__QAF2067));
  if (failed != 0)
    ERROR_raise(ERROR_line, failed, "Committing folder %s into %s failed", location_of(self),
                storage_file_of(self));
}

CFI__struct_store_s* QAF__sstg_ask_open_stream(QAF_folder_s* self, const char* location,
                                               bool* writable) {
  CFI__struct_store_s* stream = stream_of(self);
  const char* own = location_of(self);
  if (stream == nullptr || own == nullptr || location == nullptr || std::strcmp(own, location) != 0)
    return nullptr;
  *writable = writing_mode(mode_of(self));
  return stream;
}

CFI__struct_store_s* QAF__sstg_ask_open_storage(QAF_folder_s* self, const char* path) {
  char** asked = nullptr;
  const int n = QAF__split_path(path, &asked);
  if (MACH__checking_level > 0 && n <= 0) {
    QAF__free_path(n, asked);
    ERROR_internal(ERROR_line, "assertion failed: num_tokens > 0");
  }
  CFI__struct_store_s* result = nullptr;
  if (n > 0 && stream_of(self) != nullptr) {
    char** own = nullptr;
    const int m = QAF__split_path(location_of(self), &own);
    bool leading = n <= m;
    for (int i = 0; leading && i < n; ++i) leading = std::strcmp(asked[i], own[i]) == 0;
    QAF__free_path(m, own);
    if (leading && n_storages(self) > n) {
      result = storage_at(self, n);
      char* name = CFI_ask_storage_name(result);
      const bool same = name != nullptr && std::strcmp(name, asked[n - 1]) == 0;
      SM_free(name);
      if (!same) {
        QAF__free_path(n, asked);
        ERROR_internal(ERROR_line, "problem with storage path for folder %s (&%p)",
                       location_of(self), (void*)self);
      }
    }
  }
  QAF__free_path(n, asked);
  return result;
}

int QAF__sstg_write_data(QAF_folder_s* self, int length, const void* data, bool append) {
  CFI__struct_store_s* stream = stream_of(self);
  if (stream == nullptr) {
    if (MACH__checking_level > 0) ERROR_internal(ERROR_line, "assertion failed: self->stream != NULL");
    ERROR_internal(ERROR_line, "folder %s has no stream to write", location_of(self));
  }
  if (length < 0 || (length > 0 && data == nullptr))
    ERROR_raise(ERROR_line, CFI_err_bad_parameter, "Bad data of length %d for folder %s", length,
                location_of(self));
  unsigned at = 0;
  if (append) {
    UF_CFI_stg_stats_s stats;
    CFI_ask_stream_stats(stream, &stats);
    // Stream sizes and positions are 32-bit: an append past that is refused whole.
    if ((uint64_t)stats.size + (uint64_t)length > (uint64_t)UINT_MAX)
      ERROR_raise(ERROR_line, kFileTooLarge, "Appending %d bytes to a stream of %u bytes", length,
                  (unsigned)stats.size);
    at = stats.size;
  }
  const char* mode = mode_of(self);
  const bool direct = is_mode(mode, "W") || is_mode(mode, "N");
  // A transacted copy may already hold an earlier write that the save and "RT" take: a failed
  // write puts back what the stream held before it.
  char* before = nullptr;
  int before_length = 0;
  if (!direct && !append) before_length = QAF__read_stream_data(stream, &before);
  try {
    if (!append) CFI_set_stream_size(stream, 0);
    CFI_set_stream_absolute_pos(stream, at);
    if (length > 0) CFI_write_to_stream(stream, (unsigned)length, data);
  } catch (Kez::Error::Exception& ex) {
    // A direct write goes into the folder's file itself: what a failed one left of the stream
    // must never be committed, by this folder's close or another's.
    if (direct) CFI__fail_storage_file(stream, ex.askCode());
    if (!direct) restore_stream(stream, at, before, before_length);
    SM_free(before);
    throw;
  }
  SM_free(before);
  CFI_set_stream_absolute_pos(stream, 0);
  return 0;
}

int QAF__sstg_read_data(QAF_folder_s* self, int* length, char** data) {
  *length = 0;
  *data = nullptr;
  CFI__struct_store_s* stream = stream_of(self);
  if (stream != nullptr) *length = QAF__read_stream_data(stream, data);
  return 0;
}

CFI__struct_store_s* QAF__sstg_ask_root_storage(QAF_folder_s* self) {
  return n_storages(self) > 0 ? storage_at(self, 0) : nullptr;
}

bool QAF__sstg_ask_hijacked(QAF_folder_s* self) {
  return OM_ask_logical(self, ATT_hijacked__QAF8975);
}

void QAF__sstg_set_from_db(QAF_folder_s* self, bool value) {
  OM_set_logical(self, ATT_from_db__QAF7063, value);
}

// ---- QAF_external_folder ----

QAF_folder_s* QAF__external_folder_open(const char* filename, const char* storage_filename,
                                        const char* location, const char* mode, int* status) {
  *status = 0;
  QAF_folder_s* folder = OM_create_object(QAF_external_folder_c);
  QAF__folder_init(folder, filename, storage_filename, location, mode);
  bool binary = false;
  QAF__is_known_folder(location, &binary);
  char* file = QAF__zrmgr_ask_folder_file(filename, location, binary);
  if (file == nullptr) {
    if (QAF__tracing())
      QAF__trace("Did not find folder %s for file %s in Velt\n", location, filename);
    *status = QAF_err_folder_not_found;
    return folder;
  }
  OM_set_string(folder, ATT_ext_filename__QAF4629, file);
  if (QAF__tracing())
    QAF__trace("Using file %s for new folder %s for Velt part %s\n", file, location, filename);
  SM_free(file);
  return folder;
}

void QAF__external_close_folder(QAF_folder_s* self) {
  const char* file = OM_ask_string(self, ATT_ext_filename__QAF4629);
  if (file == nullptr || file[0] == '\0') return;
  char* copy = SM_string_copy(OM_ask_string(self, ATT_filename__QAF2067));
  try {
    QAF__zrmgr_release_folder_file(location_of(self), &copy);
  } catch (...) {
    SM_free(copy);
    throw;
  }
  SM_free(copy);
  OM_set_string(self, ATT_ext_filename__QAF4629, nullptr);
}

int QAF__external_write_data(QAF_folder_s*, int, const void*, bool) {
  ERROR_internal(ERROR_line, "external folders cannot be written into");
}

int QAF__external_read_data(QAF_folder_s* self, int* length, char** data) {
  *length = 0;
  *data = nullptr;
  const char* file = OM_ask_string(self, ATT_ext_filename__QAF4629);
  if (file == nullptr) return 0;
  bool binary = false;
  QAF__is_known_folder(location_of(self), &binary);
  int chan = -1;
  const int opened = CFI_open_file(file, CFI_MODE_READ, 0, binary ? 1 : 2, &chan);
  if (opened != 0) return opened;
  int result = 0;
  std::string text;
  char* block = nullptr;
  try {
    if (binary) {
      static const int kSizeCode = 6;
      int size = 0, status = 0;
      fm1440(&chan, &kSizeCode, &size, &status);
      if (status < 0) {
        result = status;
      } else if (size < 0) {
        // The channel states sizes as int: a file past that cannot be handed back whole.
        result = kFileTooLarge;
      } else if (size > 0) {
        block = (char*)SM_alloc((size_t)size);
        // All or nothing: a file that shrank under the read fails whole.
        fm1103(&chan, &size, block, &status);
        if (status < 0) {
          result = status;
        } else {
          *data = block;
          *length = size;
          block = nullptr;
        }
      }
    } else {
      for (;;) {
        char* line = nullptr;
        const int status = CFI_read_line(chan, &line);
        if (status != 0) {
          SM_free(line);
          if (status != CFI_err_end_of_file) result = status;
          break;
        }
        text += line;
        SM_free(line);
      }
      if (result == 0 && text.size() > (size_t)INT_MAX) result = kFileTooLarge;
      if (result == 0 && !text.empty()) {
        *data = SM_string_ncopy(text.data(), (int)text.size());
        *length = (int)text.size();
      }
    }
  } catch (...) {
    SM_free(block);
    CFI_close_file(&chan, 0);
    throw;
  }
  SM_free(block);
  CFI_close_file(&chan, 0);
  return result;
}
